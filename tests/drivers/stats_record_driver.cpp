// Records N calls into a configuration directory through a real stats
// recorder, then releases it (teardown drains the queue). Used by the tests
// that run several recording processes at once.
//
//   stats_record_driver <config_dir> <count>     (count < 0: until killed)
// Prints "<state> <dropped>" when done (state: recording or disabled).
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <chrono>

#include "host/stats/recorder.hpp"

int main(int argc, char** argv) {
  namespace rec = quillmere::host::stats::recorder;
  if (argc != 3) {
    std::cerr << "usage: stats_record_driver <config_dir> <count>\n";
    return 2;
  }
  const long count = std::strtol(argv[2], nullptr, 10);
  auto recorder = rec::StatsRecorder::start(argv[1]);
  const bool recording = recorder->state() == rec::StatsRecorder::State::Recording;
  // A negative count records until the process is killed.
  for (long i = 0; count < 0 || i < count; ++i) {
    if (count < 0 && i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rec::CallRecord call("driver_tool_" + std::to_string(i % 7));
    call.profile_id = "driver";
    recorder->record(std::move(call));
  }
  // Let the writer catch up before the bounded teardown, so that a loaded
  // machine does not turn the one-second bound into lost rows.
  for (int i = 0; i < 2000 && recorder->queued() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::cout << (recording ? "recording" : "disabled") << std::endl;
  recorder.reset();
  return 0;
}

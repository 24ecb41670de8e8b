// Records N calls into a configuration directory through a real stats
// recorder, then releases it (teardown drains the queue). Used by the tests
// that run several recording processes at once.
//
//   stats_record_driver <config_dir> <count>     (count < 0: until killed)
//   stats_record_driver <config_dir> full-disk   (logs on standard error)
//   stats_record_driver <config_dir> stays-full  (as above)
// Prints "<state> <dropped>" when done (state: recording or disabled).
//
// full-disk: no file of the process may grow (RLIMIT_FSIZE 0) while two
// batches of 5 rows are recorded and the writer retries for a while; then
// the limit is lifted and 3 more rows are recorded.
//
// stays-full: files may be overwritten but not grown past the size of the
// counter of unsaved rows (the room a full disk leaves in blocks already
// held) while 5 rows are recorded, one of them with a commit hook; the
// process then ends without its teardown, as a killed one would. Prints
// "<dropped> <hook ran: 0 or 1>".
//
// full-at-start: as stays-full, but the disk is full before the recorder
// starts (its journal made by an earlier run), and 3 rows are recorded.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <chrono>

#include "common/log.hpp"
#include "host/stats/recorder.hpp"

namespace {

namespace rec = quillmere::host::stats::recorder;

bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int full_disk(const char* config_dir) {
  ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
  quillmere::common::log::install(std::nullopt);
  auto recorder = rec::StatsRecorder::start(config_dir);
  if (recorder->state() != rec::StatsRecorder::State::Recording) return 3;
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit none = saved;
  none.rlim_cur = 0;
  if (::setrlimit(RLIMIT_FSIZE, &none) != 0) return 4;
  for (std::uint64_t batch = 1; batch <= 2; ++batch) {
    for (int i = 0; i < 5; ++i) recorder->record(rec::CallRecord("lost"));
    if (!wait_for([&] { return recorder->dropped() >= 5 * batch; })) return 5;
  }
  // The writer keeps retrying the drop counter meanwhile; let it try a few times.
  std::this_thread::sleep_for(std::chrono::milliseconds(4 * rec::kIdleFlush));
  if (::setrlimit(RLIMIT_FSIZE, &saved) != 0) return 4;
  for (int i = 0; i < 3; ++i) recorder->record(rec::CallRecord("kept"));
  wait_for([&] { return recorder->queued() == 0; });
  std::cout << "recording " << recorder->dropped() << std::endl;
  recorder.reset();
  return 0;
}

bool limit_growth_to_counter(const char* config_dir) {
  std::error_code ec;
  const auto room = std::filesystem::file_size(std::filesystem::path(config_dir) / "stats" / "unsaved-rows", ec);
  if (ec) return false;
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = room;
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

int full_at_start(const char* config_dir) {
  ::signal(SIGXFSZ, SIG_IGN);
  quillmere::common::log::install(std::nullopt);
  rec::StatsRecorder::start(config_dir).reset();  // the journal, made while there is room
  if (!limit_growth_to_counter(config_dir)) return 4;
  auto recorder = rec::StatsRecorder::start(config_dir);
  for (int i = 0; i < 3; ++i) recorder->record(rec::CallRecord("lost"));
  if (recorder->state() == rec::StatsRecorder::State::Recording &&
      !wait_for([&] { return recorder->dropped() >= 3; }))
    return 5;
  std::cout << "done" << std::endl;
  ::_exit(0);
}

int stays_full(const char* config_dir) {
  ::signal(SIGXFSZ, SIG_IGN);
  quillmere::common::log::install(std::nullopt);
  auto recorder = rec::StatsRecorder::start(config_dir);
  if (recorder->state() != rec::StatsRecorder::State::Recording) return 3;
  std::error_code ec;
  const auto room = std::filesystem::file_size(std::filesystem::path(config_dir) / "stats" / "unsaved-rows", ec);
  if (ec) return 6;
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = room;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 4;
  std::atomic<bool> hook_ran{false};
  for (int i = 0; i < 4; ++i) recorder->record(rec::CallRecord("lost"));
  rec::CallRecord planned("lost_planned");
  planned.once_committed = [&hook_ran] { hook_ran = true; };
  recorder->record(std::move(planned));
  if (!wait_for([&] { return recorder->dropped() >= 5; })) return 5;
  std::cout << recorder->dropped() << " " << (hook_ran ? 1 : 0) << std::endl;
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: stats_record_driver <config_dir> <count>|full-disk\n";
    return 2;
  }
  if (std::strcmp(argv[2], "full-disk") == 0) return full_disk(argv[1]);
  if (std::strcmp(argv[2], "stays-full") == 0) return stays_full(argv[1]);
  if (std::strcmp(argv[2], "full-at-start") == 0) return full_at_start(argv[1]);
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

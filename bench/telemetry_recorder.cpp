// Timings of telemetry's two hot spots: `Recorder::observe`, which runs after
// every tool call (1,000,000 observations over 50 tool names, on 1 and on 8
// threads; median and p99 per call, target: a single-thread median of at
// most 1 us), and `build_body` on the worst-case day map (31 days of 256
// error classes per action, together over the cap; median, target 50 ms).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/envelope.hpp"
#include "telemetry/recorder.hpp"

namespace {

namespace fs = std::filesystem;
namespace rec = quillmere::telemetry::recorder;
namespace env = quillmere::telemetry::envelope;
using Clock = std::chrono::steady_clock;

constexpr int kObservations = 1'000'000;

// Sorts `v` in place and takes the element at the truncated rank, without interpolation: for 15
// samples and p = 0.5 the index is 0.5 * 14 = 7, the middle one. `v` must not be empty, because
// `size() - 1` would wrap around, and `p` must lie between 0 and 1.
double percentile(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void bench_observe(int threads) {
  const fs::path dir = fs::temp_directory_path() / ("quillmere-telemetry-bench-" + std::to_string(::getpid()));
  // The clock is a constant, so the passing of real time during the run does not change what is
  // recorded.
  rec::Recorder recorder(dir, [] { return std::int64_t{1'769'817'600}; });
  std::vector<rec::Observation> calls(50);
  for (int i = 0; i < 50; ++i) {
    calls[i].action = "tool_" + std::to_string(i);
    calls[i].elapsed = std::chrono::milliseconds(i * 7);
    calls[i].is_error = i % 10 == 0;
    if (calls[i].is_error) calls[i].error_class = "plugin_timeout";
  }
  // Sized before any thread starts, so the vector never reallocates under the references the
  // threads hold. Each thread appends to its own slot and needs no lock; the recorder alone is
  // shared, which makes the 8-thread figure include contention on it.
  std::vector<std::vector<double>> per_thread(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      auto& out = per_thread[t];
      // 1,000,000 divides evenly by both thread counts in use (125,000 each for 8); another count
      // could drop a remainder.
      const int n = kObservations / threads;
      out.reserve(n);
      for (int k = 0; k < n; ++k) {
        const auto start = Clock::now();
        // The offset `t` starts each thread on a different tool, so the threads do not walk the 50
        // names in step.
        recorder.observe(calls[(k + t) % 50]);
        out.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
      }
    });
  // The samples may be read, and the directory removed, only once every thread has finished.
  for (auto& th : pool) th.join();
  std::vector<double> all;
  for (auto& v : per_thread) all.insert(all.end(), v.begin(), v.end());
  const double median = percentile(all, 0.5), p99 = percentile(all, 0.99);
  std::printf("Recorder::observe, %d thread(s): median %.0f ns, p99 %.0f ns per call%s\n", threads, median, p99,
              threads == 1 ? (median <= 1000 ? "  (target <= 1000 ns: met)" : "  (target <= 1000 ns: MISSED)") : "");
  fs::remove_all(dir);
}

void bench_build_body() {
  rec::DayMap days;
  for (int d = 0; d < 31; ++d) {
    auto& day = days[rec::day_key(1'769'817'600 - std::int64_t{d} * 86400)];
    for (int a = 0; a < 4; ++a) {
      const std::string action = "action_" + std::to_string(a);
      day.actions[action].calls = 1000;
      auto& classes = day.errors_by_class[action];
      // 300 distinct names per action, with counts 1 to 300, push each action beyond 256 classes.
      for (int c = 0; c < 300; ++c) classes["class_" + std::to_string(c)] = static_cast<std::uint64_t>(c + 1);
    }
    day.latency.le50 = 10;
    day.approval.approved = 3;
    day.unknown_action_attempts = 1;
  }
  env::HostSnapshot snap{"0.7.6", {}, env::EnvelopeLocale::en};
  for (int p = 0; p < 64; ++p) snap.plugins.push_back({"plugin-" + std::to_string(p), "1.2"});
  std::vector<double> ms;
  std::size_t carried = 0;
  // An odd number of runs gives a true middle sample. Every run gets the same snapshot and day
  // map, and `carried` keeps the last run's value.
  for (int run = 0; run < 15; ++run) {
    const auto start = Clock::now();
    const auto batch = env::build_body("3f2504e0-4f89-41d3-9a0c-0305e82c3301", snap, days, "2026-01-31", env::kBodyCap);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    carried = batch.carry_over.size();
  }
  const double median = percentile(ms, 0.5);
  std::printf("build_body, 31 days x 4 actions x 256+ classes (%zu days carried over): median %.2f ms%s\n", carried,
              median, median <= 50 ? "  (target <= 50 ms: met)" : "  (target <= 50 ms: MISSED)");
}

}  // namespace

int main() {
  bench_observe(1);
  bench_observe(8);
  bench_build_body();
}

// The stats recorder's two costs:
//   - what a caller pays for StatsRecorder::record (4 threads x 250,000
//     records; median and p99 per call). Target: <= 2 us median, no wait on I/O.
//   - what the writer commits: rows/s through insert_batch in 100-row batches.
//     Target: >= 50,000 rows/s, so the queue does not overflow under
//     sustained calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "host/stats/recorder.hpp"
#include "host/stats/store.hpp"

namespace {

namespace rec = quillmere::host::stats::recorder;
namespace st = quillmere::host::stats::store;
namespace fs = std::filesystem;

fs::path fresh_dir(const char* tag) {
  fs::path p = fs::temp_directory_path() / ("quillmere-bench-" + std::string(tag) + "-" + std::to_string(::getpid()));
  fs::remove_all(p);
  return p;
}

std::shared_ptr<rec::StatsRecorder> g_recorder;
std::mutex g_samples_mutex;
std::vector<std::int64_t> g_samples;

void BM_RecordCaller(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_recorder = rec::StatsRecorder::start(fresh_dir("record"));
    std::lock_guard<std::mutex> g(g_samples_mutex);
    g_samples.clear();
  }
  std::vector<std::int64_t> mine;
  mine.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    rec::CallRecord call("psa_tickets");
    call.plugin = "psa";
    call.action = "list";
    call.profile_id = "ops";
    call.set_params_json(R"({"status":"open","limit":25})");
    call.set_result_sample("a small result text", 19);
    const auto t0 = std::chrono::steady_clock::now();
    g_recorder->record(std::move(call));
    const auto t1 = std::chrono::steady_clock::now();
    mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
  }
  {
    std::lock_guard<std::mutex> g(g_samples_mutex);
    g_samples.insert(g_samples.end(), mine.begin(), mine.end());
  }
  // Counters of all threads are summed; one thread reports the shared figure.
  if (state.thread_index() == 0) state.counters["dropped"] = static_cast<double>(g_recorder->dropped());
}

// Reports median and p99 of every sample after all threads are done.
void report_record_percentiles() {
  if (g_samples.empty()) return;
  std::sort(g_samples.begin(), g_samples.end());
  const auto at = [&](double q) { return g_samples[static_cast<std::size_t>(q * (g_samples.size() - 1))]; };
  std::printf("record(): %zu calls, median %lld ns, p99 %lld ns, max %lld ns, dropped %llu\n", g_samples.size(),
              static_cast<long long>(at(0.5)), static_cast<long long>(at(0.99)),
              static_cast<long long>(g_samples.back()), static_cast<unsigned long long>(g_recorder->dropped()));
  g_recorder.reset();
}

void BM_WriterThroughput(benchmark::State& state) {
  const fs::path dir = fresh_dir("writer");
  auto store = st::open_journal(dir);
  if (!store) {
    state.SkipWithError(store.error().text().c_str());
    return;
  }
  std::vector<st::JournalRow> batch;
  for (int i = 0; i < 100; ++i) {
    st::JournalRow r;
    r.ts_ms = 1'780'000'000'000 + i;
    r.duration_ms = 12;
    r.session_id = "0123456789abcdef0123456789abcdef";
    r.tool = "psa_tickets";
    r.action = "list";
    r.plugin = "psa";
    r.outcome = "ok";
    r.params_json = R"({"status":"open","limit":25})";
    r.result_bytes = 19;
    r.result_sample = "a small result text";
    r.profile_id = "ops";
    batch.push_back(r);
  }
  std::int64_t rows = 0;
  for (auto _ : state) {
    auto n = st::insert_batch(**store, batch, st::SessionStamp{batch[0].session_id, 1}, 0);
    if (!n) state.SkipWithError(n.error().text().c_str());
    rows += static_cast<std::int64_t>(batch.size());
  }
  state.SetItemsProcessed(rows);
  store->reset();
  fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_RecordCaller)->Threads(4)->Iterations(250000)->UseRealTime();
BENCHMARK(BM_WriterThroughput)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  report_record_percentiles();
  benchmark::Shutdown();
  fs::remove_all(fresh_dir("record"));
  return 0;
}

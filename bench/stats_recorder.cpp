// The stats recorder's costs:
//   - what a caller pays for StatsRecorder::record (4 threads x 250,000
//     records; median and p99 per call). Target: <= 2 us median, no wait on I/O.
//   - what the writer thread spends per row on the real path (queue, batches,
//     session stamps, commits, checkpoints) while 200,000 calls are recorded
//     as fast as it takes them, on a journal that keeps growing: writer CPU
//     us/row and rows/s. Target: <= 8 us/row, >= 50,000 rows/s, nothing dropped.
//   - the reference, measured in the same run: the same rows inserted into the
//     same schema by a plain SQLite loop (one prepared statement, a
//     transaction per 100 rows, SQLite's default cache and checkpointing).
//   - insert_batch on its own in 100-row batches (rows/s).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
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

double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  const auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// A served call as the journal sees it: five tools in turn, a clock that moves
// on, small arguments and result samples, now and then an error.
constexpr const char* kTools[] = {"quillmere_calc", "psa_tickets", "rmm_devices", "psa_contacts", "docs_search"};

void fill_call(rec::CallRecord& call, std::int64_t i) {
  call.ts_ms = 1'780'000'000'000 + i / 8;
  call.started -= std::chrono::milliseconds(i % 13);
  call.plugin = i % 5 == 0 ? std::nullopt : std::optional<std::string>("psa");
  call.action = "list";
  call.profile_id = "ops";
  if (i % 50 == 0) {
    call.is_error = true;
    call.error_class = "timeout";
  }
  call.set_params_json(R"({"status":"open","limit":25})");
  call.set_result_sample("a small result text", 19);
}

st::JournalRow journal_row(std::int64_t i) {
  st::JournalRow r;
  r.ts_ms = 1'780'000'000'000 + i / 8;
  r.duration_ms = i % 13;
  r.session_id = "0123456789abcdef0123456789abcdef";
  r.tool = kTools[i % 5];
  r.action = "list";
  if (i % 5 != 0) r.plugin = "psa";
  r.outcome = i % 50 == 0 ? "error" : "ok";
  if (i % 50 == 0) r.error_class = "timeout";
  r.params_json = R"({"status":"open","limit":25})";
  r.result_bytes = 19;
  r.result_sample = "a small result text";
  r.profile_id = "ops";
  return r;
}

std::shared_ptr<rec::StatsRecorder> g_recorder;
std::mutex g_samples_mutex;
std::vector<std::int64_t> g_samples;
std::uint64_t g_record_dropped = 0;

void BM_RecordCaller(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_recorder = rec::StatsRecorder::start(fresh_dir("record"));
    std::lock_guard<std::mutex> g(g_samples_mutex);
    g_samples.clear();
  }
  std::vector<std::int64_t> mine;
  mine.reserve(static_cast<std::size_t>(state.max_iterations));
  std::int64_t i = 0;
  for (auto _ : state) {
    rec::CallRecord call(kTools[i % 5]);
    fill_call(call, i++);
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
  if (state.thread_index() == 0) {
    g_record_dropped = g_recorder->dropped();
    state.counters["dropped"] = static_cast<double>(g_record_dropped);
  }
}

// Reports median and p99 of every sample after all threads are done.
void report_record_percentiles() {
  if (g_samples.empty()) return;
  std::sort(g_samples.begin(), g_samples.end());
  const auto at = [&](double q) { return g_samples[static_cast<std::size_t>(q * (g_samples.size() - 1))]; };
  std::printf("record(): %zu calls, median %lld ns, p99 %lld ns, max %lld ns, dropped %llu\n", g_samples.size(),
              static_cast<long long>(at(0.5)), static_cast<long long>(at(0.99)),
              static_cast<long long>(g_samples.back()), static_cast<unsigned long long>(g_record_dropped));
}

// A recorder on a fresh journal and the CPU clocks it is measured by: the
// writer's CPU is the process's less the calling thread's.
struct MeasuredWriter {
  explicit MeasuredWriter(const char* tag) : dir(fresh_dir(tag)), recorder(rec::StatsRecorder::start(dir)) {}
  ~MeasuredWriter() { fs::remove_all(dir); }
  // False (and the benchmark marked failed) when the recorder does not record.
  bool recording(benchmark::State& state) {
    if (recorder->state() == rec::StatsRecorder::State::Recording) return true;
    state.SkipWithError(recorder->disabled_reason().c_str());
    return false;
  }
  // Drains and closes the journal; the writer's CPU seconds since the start.
  double finish() {
    const double caller = cpu_seconds(RUSAGE_THREAD) - caller0;
    recorder.reset();
    return cpu_seconds(RUSAGE_SELF) - process0 - caller;
  }
  fs::path dir;
  std::shared_ptr<rec::StatsRecorder> recorder;
  double process0 = cpu_seconds(RUSAGE_SELF);
  double caller0 = cpu_seconds(RUSAGE_THREAD);
};

constexpr std::int64_t kWriterRows = 200'000;

// The whole recording path: calls are offered as fast as the writer takes
// them (the caller backs off while 2,000 rows wait, so nothing is dropped),
// and the writer's CPU is the process's less the calling thread's.
void BM_WriterPath(benchmark::State& state) {
  g_recorder.reset();  // the caller benchmark's writer must not run meanwhile
  for (auto _ : state) {
    MeasuredWriter w("writer-path");
    if (!w.recording(state)) return;
    auto& recorder = w.recorder;
    const auto wall0 = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < kWriterRows; ++i) {
      while (recorder->queued() >= 2000) std::this_thread::sleep_for(std::chrono::microseconds(200));
      rec::CallRecord call(kTools[i % 5]);
      fill_call(call, i);
      recorder->record(std::move(call));
    }
    const std::uint64_t dropped = recorder->dropped();
    const double writer = w.finish();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    state.counters["writer_us_per_row"] = writer * 1e6 / kWriterRows;
    state.counters["rows_per_s"] = kWriterRows / wall;
    state.counters["dropped"] = static_cast<double>(dropped);
  }
}

// The same path at a steady offered rate (rows/s as the argument), as a
// serving loop under a given load produces them: what the writer costs per
// row when it is not behind.
void BM_WriterPaced(benchmark::State& state) {
  g_recorder.reset();
  const std::int64_t rate = state.range(0);
  const std::int64_t rows = rate * 3;  // three seconds of calls
  for (auto _ : state) {
    MeasuredWriter w("writer-paced");
    if (!w.recording(state)) return;
    auto& recorder = w.recorder;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::int64_t> record_ns;  // what the caller spends in record()
    record_ns.reserve(static_cast<std::size_t>(rows));
    // Calls come in groups of 10 at the offered rate.
    for (std::int64_t i = 0; i < rows; ++i) {
      if (i % 10 == 0) {
        const auto due = start + std::chrono::nanoseconds(i * 1'000'000'000 / rate);
        std::this_thread::sleep_until(due);
      }
      rec::CallRecord call(kTools[i % 5]);
      fill_call(call, i);
      const auto t0 = std::chrono::steady_clock::now();
      recorder->record(std::move(call));
      record_ns.push_back(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    }
    const std::uint64_t dropped = recorder->dropped();
    const double writer = w.finish();
    std::sort(record_ns.begin(), record_ns.end());
    state.counters["record_ns_median"] = static_cast<double>(record_ns[record_ns.size() / 2]);
    state.counters["record_ns_p99"] = static_cast<double>(record_ns[record_ns.size() * 99 / 100]);
    state.counters["writer_us_per_row"] = writer * 1e6 / static_cast<double>(rows);
    state.counters["writer_core_share"] = writer / 3.0;
    state.counters["dropped"] = static_cast<double>(dropped);
  }
}

// The reference: a plain loop over SQLite's C interface on the same schema.
void BM_ReferenceSqlite(benchmark::State& state) {
  for (auto _ : state) {
    const fs::path dir = fresh_dir("reference");
    {
      auto created = st::open_journal(dir);  // the same schema and indexes
      if (!created) {
        state.SkipWithError(created.error().text().c_str());
        return;
      }
    }
    sqlite3* db = nullptr;
    if (::sqlite3_open((dir / "stats" / "journal.db").c_str(), &db) != SQLITE_OK) {
      state.SkipWithError("open");
      return;
    }
    ::sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    ::sqlite3_prepare_v2(db,
                         "INSERT INTO calls (ts_ms, duration_ms, gate_ms, session_id, tool, action, plugin, outcome, "
                         "error_class, gated, approval, params_json, result_bytes, result_sample, result_truncated, "
                         "profile_id) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)",
                         -1, &ins, nullptr);
    const auto text = [&](int at, const std::optional<std::string>& v) {
      if (v) {
        ::sqlite3_bind_text(ins, at, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
      } else {
        ::sqlite3_bind_null(ins, at);
      }
    };
    const double cpu0 = cpu_seconds(RUSAGE_THREAD);
    const auto wall0 = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < kWriterRows; ++i) {
      if (i % 100 == 0) ::sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      const st::JournalRow r = journal_row(i);
      ::sqlite3_bind_int64(ins, 1, r.ts_ms);
      ::sqlite3_bind_int64(ins, 2, r.duration_ms);
      ::sqlite3_bind_int64(ins, 3, r.gate_ms);
      text(4, r.session_id);
      text(5, r.tool);
      text(6, r.action);
      text(7, r.plugin);
      text(8, r.outcome);
      text(9, r.error_class);
      ::sqlite3_bind_int(ins, 10, r.gated);
      text(11, r.approval);
      text(12, r.params_json);
      ::sqlite3_bind_int64(ins, 13, r.result_bytes);
      text(14, r.result_sample);
      ::sqlite3_bind_int(ins, 15, r.result_truncated);
      text(16, r.profile_id);
      if (::sqlite3_step(ins) != SQLITE_DONE) state.SkipWithError(::sqlite3_errmsg(db));
      ::sqlite3_reset(ins);
      if (i % 100 == 99) ::sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    ::sqlite3_finalize(ins);
    ::sqlite3_close(db);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    state.counters["us_per_row"] = (cpu_seconds(RUSAGE_THREAD) - cpu0) * 1e6 / kWriterRows;
    state.counters["rows_per_s"] = kWriterRows / wall;
    fs::remove_all(dir);
  }
}

void BM_InsertBatch(benchmark::State& state) {
  const fs::path dir = fresh_dir("writer");
  auto store = st::open_journal(dir);
  if (!store) {
    state.SkipWithError(store.error().text().c_str());
    return;
  }
  std::vector<st::JournalRow> batch;
  std::int64_t next = 0;
  std::int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    batch.clear();
    for (int i = 0; i < 100; ++i) batch.push_back(journal_row(next++));
    state.ResumeTiming();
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
BENCHMARK(BM_WriterPath)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriterPaced)->Arg(5'000)->Arg(20'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceSqlite)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertBatch)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  report_record_percentiles();
  g_recorder.reset();
  benchmark::Shutdown();
  fs::remove_all(fresh_dir("record"));
  return 0;
}

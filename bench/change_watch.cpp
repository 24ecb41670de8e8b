// What a cache pays to learn whether a file changed, for a file five
// directories down (like a profile under the configuration directory):
//   - a stat per look (what every cached file cost before the change watch);
//   - a look through the change watch while nothing changes (one read of
//     the inotify queue that finds it empty);
//   - five files in one look, and the same five stat'ed;
//   - five files asked one at a time through a request's look (what a tool
//     call does: one read for all), and through a look each (one read each);
//   - looks from 8 threads at once (the HTTP transport's pool);
//   - a look, and a request's look at five files, on an event loop that
//     reads the queue whenever it is readable (the HTTP transport's and the
//     gateway's loops): no read while nothing changes.
// `reads/look` is the reads of the queue per iteration.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/file_identity.hpp"
#include "host/change_watch.hpp"
#include "host/change_watch_loop.hpp"

namespace {

namespace fs = std::filesystem;
namespace cw = quillmere::host::change_watch;
namespace asio = boost::asio;

struct Tree {
  fs::path root;
  std::vector<fs::path> files;
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "change-watch-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    const fs::path dir = root / "config" / "profiles" / "nested";
    fs::create_directories(dir);
    for (const char* name : {"p0.toml", "p1.toml", "p2.toml", "p3.toml", "p4.toml"}) {
      files.push_back(dir / name);
      std::ofstream(files.back()) << "id = 1\n";
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void count_reads(benchmark::State& state, const cw::Watcher& w, std::uint64_t before) {
  state.counters["reads/look"] =
      benchmark::Counter(static_cast<double>(w.reads_made() - before), benchmark::Counter::kAvgIterations);
}

// Runs `body` on an event loop that reads `w`'s queue when it is readable,
// after the files were looked at twice (watched from then on).
template <class Body>
void on_a_reading_loop(benchmark::State& state, cw::Watcher& w, Body body) {
  asio::io_context loop(1);
  if (!cw::read_on(loop.get_executor(), w)) {
    state.SkipWithError("no inotify instance");
    return;
  }
  w.identities(tree().files);
  w.identities(tree().files);
  loop.poll();  // the wait armed, what the looks above queued read
  const std::uint64_t reads = w.reads_made();
  asio::post(loop, [&] { body(); });
  loop.poll();
  count_reads(state, w, reads);
}

void BM_StatPerLook(benchmark::State& state) {
  const fs::path& f = tree().files[0];
  for (auto _ : state) benchmark::DoNotOptimize(quillmere::common::file_identity(f));
}
BENCHMARK(BM_StatPerLook)->ThreadRange(1, 8)->UseRealTime();

void BM_WatchedLook(benchmark::State& state) {
  static cw::Watcher w;
  const fs::path& f = tree().files[0];
  w.identity(f);
  w.identity(f);
  const std::uint64_t reads = w.reads_made();
  for (auto _ : state) benchmark::DoNotOptimize(w.identity(f));
  if (state.thread_index() == 0) count_reads(state, w, reads);
}
BENCHMARK(BM_WatchedLook)->ThreadRange(1, 8)->UseRealTime();

void BM_WatchedLookOnAReadingLoop(benchmark::State& state) {
  cw::Watcher w;
  const fs::path& f = tree().files[0];
  on_a_reading_loop(state, w, [&] {
    for (auto _ : state) benchmark::DoNotOptimize(w.identity(f));
  });
}
BENCHMARK(BM_WatchedLookOnAReadingLoop);

void BM_StatFiveFiles(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& f : tree().files) benchmark::DoNotOptimize(quillmere::common::file_identity(f));
}
BENCHMARK(BM_StatFiveFiles);

void BM_WatchedFiveFilesOneLook(benchmark::State& state) {
  cw::Watcher w;
  w.identities(tree().files);
  w.identities(tree().files);
  for (auto _ : state) benchmark::DoNotOptimize(w.identities(tree().files));
}
BENCHMARK(BM_WatchedFiveFilesOneLook);

void BM_WatchedFiveFilesALookEach(benchmark::State& state) {
  cw::Watcher w;
  w.identities(tree().files);
  w.identities(tree().files);
  for (auto _ : state)
    for (const auto& f : tree().files) benchmark::DoNotOptimize(w.identity(f));
}
BENCHMARK(BM_WatchedFiveFilesALookEach);

void BM_WatchedFiveFilesThroughARequestsLook(benchmark::State& state) {
  cw::Watcher w;
  w.identities(tree().files);
  w.identities(tree().files);
  const std::uint64_t reads = w.reads_made();
  for (auto _ : state) {
    cw::Look look(w);
    for (const auto& f : tree().files) benchmark::DoNotOptimize(look.identity(f));
  }
  count_reads(state, w, reads);
}
BENCHMARK(BM_WatchedFiveFilesThroughARequestsLook);

void BM_WatchedFiveFilesThroughARequestsLookOnAReadingLoop(benchmark::State& state) {
  cw::Watcher w;
  on_a_reading_loop(state, w, [&] {
    for (auto _ : state) {
      cw::Look look(w);
      for (const auto& f : tree().files) benchmark::DoNotOptimize(look.identity(f));
    }
  });
}
BENCHMARK(BM_WatchedFiveFilesThroughARequestsLookOnAReadingLoop);

}  // namespace

BENCHMARK_MAIN();

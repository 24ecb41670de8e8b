// What a cache pays to learn whether a file changed, for a file five
// directories down (like a profile under the configuration directory):
//   - a stat per look (what every cached file cost before the change watch);
//   - a look through the change watch while nothing changes (one read of
//     the inotify queue that finds it empty);
//   - five files in one look, and the same five stat'ed;
//   - five files asked one at a time through a request's look (what a tool
//     call does: one read for all), and through a look each (one read each);
//   - looks from 8 threads at once (the HTTP transport's pool).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/file_identity.hpp"
#include "host/change_watch.hpp"

namespace {

namespace fs = std::filesystem;
namespace cw = quillmere::host::change_watch;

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
  for (auto _ : state) benchmark::DoNotOptimize(w.identity(f));
}
BENCHMARK(BM_WatchedLook)->ThreadRange(1, 8)->UseRealTime();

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
  for (auto _ : state) {
    cw::Look look(w);
    for (const auto& f : tree().files) benchmark::DoNotOptimize(look.identity(f));
  }
}
BENCHMARK(BM_WatchedFiveFilesThroughARequestsLook);

}  // namespace

BENCHMARK_MAIN();

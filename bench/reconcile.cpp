// The first fleet reconcile of a host context over 12 and 24 installed test
// plugins (wall time), beside one plugin's spawn alone: spawns overlap, so a
// reconcile should cost about one or two handshakes, not their sum.
// Prints the median of five runs of each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "host/artifact_key.hpp"
#include "host/context.hpp"
#include "host/store.hpp"
#include "tests/support/plugin_package.hpp"
#include "tests/support/tempdir.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ctx = quillmere::host::context;
using SteadyClock = std::chrono::steady_clock;

namespace {

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.stopped()) io.restart();
    io.run_one();
  }
  return f.get();
}

class NoClock final : public ctx::Clock {
 public:
  std::int64_t now() const override { return 1'700'000'000; }
};

// Milliseconds of one first reconcile over `plugins` installed plugins.
double first_reconcile_ms(std::size_t plugins) {
  quillmere::test::TempDir dir;
  const std::string body = quillmere::test::read_file(QUILLMERE_TEST_PLUGIN);
  for (std::size_t i = 0; i < plugins; ++i) {
    quillmere::test::PackageSpec p;
    p.id = "bench" + std::to_string(100 + i);
    p.body = body;
    p.tools = R"([{"name":"tool_)" + p.id + R"(","risk_class":"READ"}])";
    const fs::path pkg = dir.path() / "packages" / p.id;
    quillmere::test::write_package(pkg, p);
    if (!quillmere::host::store::install_from_dir(quillmere::host::store::store_root(dir.path()), pkg,
                                                  quillmere::host::artifact_key::trusted_artifact_keys(), {})) {
      std::fprintf(stderr, "install failed\n");
      std::exit(1);
    }
  }
  fs::create_directories(dir.path() / "profile-data" / "bench");
  quillmere::test::write_file(dir.path() / "profile-data" / "bench" / "scenario.json", R"({"frame_log":""})");
  quillmere::host::profile::Profile profile;
  profile.id = "bench";
  asio::io_context io;  // outlives every pipe of the plugins
  auto context = ctx::HostContext::build(dir.path(), profile, std::make_shared<NoClock>());
  context->plugin_config_source = nullptr;  // no keychain in a benchmark
  const auto start = SteadyClock::now();
  run(io, context->reconcile_plugins());
  const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
  if (quillmere::host::loader::registry::list_entries(context->loader).size() != plugins) {
    std::fprintf(stderr, "not every plugin loaded\n");
    std::exit(1);
  }
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  for (std::size_t n : {std::size_t{1}, std::size_t{12}, std::size_t{24}}) {
    std::vector<double> runs;
    for (int k = 0; k < 5; ++k) runs.push_back(first_reconcile_ms(n));
    std::printf("first reconcile of %2zu test plugins: median %.1f ms\n", n, median(runs));
  }
}

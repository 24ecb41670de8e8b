// Where a tool call's time goes, against the test plugin:
//  - 10,000 sequential READ calls through the whole dispatch and recording
//    (`context::dispatch_and_record`) beside 10,000 bare `plugins::loader::call`s to
//    the same child; the difference of the medians is the dispatch's own cost;
//  - the first fleet reconcile of 1, 12 and 24 installed test plugins (wall
//    time, median of five): spawns overlap, so 12 or 24 should cost about one
//    or two handshakes, not their sum.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "host/artifact_key.hpp"
#include "host/context/context.hpp"
#include "host/plugins/loader/loader.hpp"
#include "host/plugins/store/store.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/plugin_package.hpp"
#include "tests/support/tempdir.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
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

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

// A configuration directory with `plugins` installed test plugins, each with
// one READ tool `tool_<id>`, and a context over it (no keychain).
std::shared_ptr<ctx::HostContext> fleet(const fs::path& dir, std::size_t plugins) {
  const std::string body = quillmere::test::read_file(QUILLMERE_TEST_PLUGIN);
  for (std::size_t i = 0; i < plugins; ++i) {
    quillmere::test::PackageSpec p;
    p.id = "bench" + std::to_string(100 + i);
    p.body = body;
    p.tools = R"([{"name":"tool_)" + p.id + R"(","risk_class":"READ"}])";
    const fs::path pkg = dir / "packages" / p.id;
    quillmere::test::write_package(pkg, p);
    if (!quillmere::host::plugins::store::install_from_dir(quillmere::host::plugins::store::store_root(dir), pkg,
                                                  quillmere::host::artifact_key::trusted_artifact_keys(), {}))
      fail("install failed");
  }
  fs::create_directories(dir / "profile-data" / "bench");
  quillmere::test::write_file(dir / "profile-data" / "bench" / "scenario.json", R"({"frame_log":""})");
  quillmere::host::profile::Profile profile;
  profile.id = "bench";
  auto context = ctx::HostContext::build(dir, profile, std::make_shared<NoClock>());
  context->plugin_config_source = nullptr;
  return context;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() * 99 / 100];
}

void per_call() {
  constexpr int kCalls = 10'000;
  constexpr int kWarmup = 200;
  quillmere::test::TempDir dir;
  asio::io_context io;  // outlives every pipe of the plugin
  auto context = fleet(dir.path(), 1);
  run(io, context->reconcile_plugins());
  if (!context->loader.contains("bench100")) fail("the plugin did not load");

  auto time_calls = [&](auto one) {
    std::vector<double> us;
    us.reserve(kCalls);
    for (int i = 0; i < kWarmup + kCalls; ++i) {
      const auto start = SteadyClock::now();
      one(i);
      const double d = std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count();
      if (i >= kWarmup) us.push_back(d);
    }
    return us;
  };
  const auto dispatched = time_calls([&](int i) {
    auto r = run(io, ctx::dispatch_and_record(context, "tool_bench100", json::object{{"q", i}}, {}));
    if (ctx::result_error_class(r)) fail("a dispatched call failed");
  });
  const auto bare = time_calls([&](int i) {
    auto r = run(io, quillmere::host::plugins::loader::call(context->loader, "bench100", "tool_bench100", json::object{{"q", i}},
                                                   std::nullopt, nullptr, nullptr));
    if (!r) fail("a bare call failed");
  });
  std::printf("%d READ calls through dispatch_and_record: median %.1f us, p99 %.1f us\n", kCalls, median(dispatched),
              p99(dispatched));
  std::printf("%d bare plugins::loader::call:                   median %.1f us, p99 %.1f us\n", kCalls, median(bare), p99(bare));
  std::printf("the dispatch's own cost:                  median %.1f us, p99 %.1f us\n",
              median(dispatched) - median(bare), p99(dispatched) - p99(bare));
}

// Milliseconds of one first reconcile over `plugins` installed plugins.
double first_reconcile_ms(std::size_t plugins) {
  quillmere::test::TempDir dir;
  asio::io_context io;
  auto context = fleet(dir.path(), plugins);
  const auto start = SteadyClock::now();
  run(io, context->reconcile_plugins());
  const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
  if (quillmere::host::plugins::loader::registry::list_entries(context->loader).size() != plugins)
    fail("not every plugin loaded");
  return ms;
}

}  // namespace

int main() {
  per_call();
  for (std::size_t n : {std::size_t{1}, std::size_t{12}, std::size_t{24}}) {
    std::vector<double> runs;
    for (int k = 0; k < 5; ++k) runs.push_back(first_reconcile_ms(n));
    std::printf("first reconcile of %2zu test plugins: median %.1f ms\n", n, median(runs));
  }
}

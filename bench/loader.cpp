// Plugin loader figures against the test plugin:
//   - 10,000 sequential tool calls host -> plugin -> host on one running
//     plugin (target: median at most 50 us);
//   - spawn-to-ready: hashing, starting, `hello` and `describe`, over repeated spawns.
// Prints median and p99 of each.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "host/plugins/loader/loader.hpp"
#include "tests/support/build_paths.hpp"

namespace asio = boost::asio;
namespace ld = quillmere::host::plugins::loader;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Drives the context on the calling thread until the coroutine has finished, then hands back its
// result; an exception thrown inside the coroutine comes out of get().
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  // The future is only polled, with a zero wait. A blocking wait would hang, since no other thread
  // runs the context.
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // A context that runs out of work stops, and run_one() then returns at once without doing
    // anything until restart() is called.
    if (io.stopped()) io.restart();
    io.run_one();
  }
  return f.get();
}

// Takes the samples by value, so sorting leaves the caller's order alone. At least one sample is
// required. With 100 samples the median is index 50 and p99 is index 99, the largest; with 10,000
// they are indexes 5000 and 9900.
void report(const char* what, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  const double median = us[us.size() / 2];
  const double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  std::printf("%-40s n=%zu  median %.1f us  p99 %.1f us\n", what, us.size(), median, p99);
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path dir = fs::temp_directory_path() / ("quillmere-bench-loader-" + std::to_string(::getpid()));
  fs::create_directories(dir / "profile-data" / "bench");
  // The temporary stream is destroyed at the end of this statement, so the scenario is flushed and
  // closed before a plugin starts.
  std::ofstream(dir / "profile-data" / "bench" / "scenario.json") << R"({"tools":["echo"]})";

  ld::PluginSpec spec;
  spec.id = "acme";
  spec.version = "1.0.0";
  spec.abi_version = 1;
  spec.min_host_version = "0.1.0";
  spec.tools.push_back({"echo", "READ", false});
  spec.artifact_sha256 = ld::sha256_file_hex(QUILLMERE_TEST_PLUGIN).value_or("");

  asio::io_context io;
  {
    // The enclosing block destroys the loader while the context still exists and before the
    // directory is removed.
    ld::PluginLoader loader;
    loader.with_env(ld::child_env(dir, false, "bench"));

    std::vector<double> spawn_us;
    for (int k = 0; k < 100; ++k) {
      const auto t0 = Clock::now();
      auto r = run(io, ld::spawn_verified(loader, spec, QUILLMERE_TEST_PLUGIN, "0.7.6", nullptr));
      // The clock is read before the result is checked, so error handling stays out of the sample.
      // A failed spawn ends the program before its sample could reach a report.
      spawn_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (!r) {
        std::fprintf(stderr, "spawn failed: %s\n", r.error().text().c_str());
        return 1;
      }
    }
    report("spawn-to-ready (hash, start, hello, describe)", spawn_us);

    const boost::json::value args = boost::json::parse(R"({"company_id":42,"query":"acme"})");
    std::vector<double> call_us;
    call_us.reserve(10000);
    for (int k = 0; k < 100; ++k)  // warm-up
      (void)run(io, ld::call(loader, "acme", "echo", args, std::nullopt, nullptr, nullptr));
    for (int k = 0; k < 10000; ++k) {
      const auto t0 = Clock::now();
      auto r = run(io, ld::call(loader, "acme", "echo", args, std::nullopt, nullptr, nullptr));
      call_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (!r) {
        std::fprintf(stderr, "call failed: %s\n", r.error().text().c_str());
        return 1;
      }
    }
    report("sequential call round trip", call_us);
  }
  fs::remove_all(dir);
  return 0;
}

#pragma once
// The dispatch tests' fixture: a host context over a temporary signed store
// of test plugins, an io_context to drive its coroutines, the plugins'
// frame logs and a monotonic clock the tests can move forward.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "host/artifact_key.hpp"
#include "host/plugins/store/store.hpp"
#include "tests/host/context/fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/plugin_package.hpp"

namespace quillmere::test {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace ctx = quillmere::host::context;
namespace store = quillmere::host::plugins::store;
using quillmere::host::approval::BrokerOutcome;
using namespace std::chrono_literals;

inline constexpr const char* kTools = R"([
  {"name":"a_read","risk_class":"READ"},
  {"name":"a_write","risk_class":"WRITE"},
  {"name":"a_plan","risk_class":"WRITE","effect_plan_required":true},
  {"name":"a_intense","risk_class":"INTENSE","effect_plan_required":true},
  {"name":"a_other","risk_class":"READ"}
])";

class Dispatch : public ::testing::Test {
 protected:
  asio::io_context io;
  ContextFixture f;
  std::shared_ptr<ctx::HostContext> c;
  fs::path data;
  // Added to the monotonic clock self-heal reads, to let back-offs pass.
  std::atomic<std::int64_t> skew_s{0};
  // Applied to a new context before its first spawn (deadlines, caps).
  std::function<void(ctx::HostContext&)> tune;

  void SetUp() override {
    data = f.dir / "profile-data" / "ops";
    fs::create_directories(data);
  }
  void TearDown() override { c.reset(); }

  template <typename T>
  T run(asio::awaitable<T> a) {
    auto fut = asio::co_spawn(io, std::move(a), asio::use_future);
    return wait(fut);
  }

  // Drives the io_context until `fut` is ready.
  template <typename T>
  T wait(std::future<T>& fut) {
    while (fut.wait_for(0s) != std::future_status::ready) pump();
    return fut.get();
  }
  // Runs at most one handler, waiting up to 10 ms for one.
  void pump() {
    if (io.stopped()) io.restart();
    io.run_one_for(10ms);
  }

  void scenario(const std::string& text) { quillmere::test::write_file(data / "scenario.json", text); }
  void policy(const std::string& text) { quillmere::test::write_file(f.dir / "approval.toml", text); }

  void install(const std::string& id, const std::string& tools = kTools) {
    quillmere::test::PackageSpec p;
    p.id = id;
    p.body = quillmere::test::read_file(QUILLMERE_TEST_PLUGIN);
    p.tools = tools;
    const fs::path src = f.dir / ("src-" + id);
    quillmere::test::write_package(src, p);
    auto r = store::install_from_dir(store::store_root(f.dir.path()), src,
                                     quillmere::host::artifact_key::trusted_artifact_keys(), {});
    ASSERT_TRUE(r) << r.error().text();
  }

  void start(quillmere::host::profile::Profile p = ContextFixture::default_profile(),
             std::vector<std::string> plugins = {"alpha"}) {
    c = f.make(std::move(p));
    c->monotonic = [this] { return std::chrono::steady_clock::now() + std::chrono::seconds(skew_s.load()); };
    if (tune) tune(*c);
    for (const auto& id : plugins) ASSERT_TRUE(run(c->ensure_plugin_alive(id))) << id;
  }

  ctx::CallToolResult call(const std::string& tool, json::value args = json::object(), ctx::RequestContext rc = {}) {
    return run(ctx::dispatch_and_record(c, tool, std::move(args), std::move(rc)));
  }

  // The frames a plugin received after its handshake.
  std::vector<json::object> frames(const std::string& id) {
    std::vector<json::object> out;
    const fs::path log = data / ("frames-" + id + ".log");
    if (!fs::exists(log)) return out;
    std::istringstream in(quillmere::test::read_file(log));
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse(line).as_object();
      if (v.at("verb") != "hello" && v.at("verb") != "describe") out.push_back(std::move(v));
    }
    return out;
  }

  // The verbs of the frames a plugin received after its handshake.
  std::vector<std::string> verbs(const std::string& id) {
    std::vector<std::string> out;
    const fs::path log = data / ("frames-" + id + ".log");
    if (!fs::exists(log)) return out;
    std::istringstream in(quillmere::test::read_file(log));
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse(line).as_object();
      std::string verb(v.at("verb").as_string());
      if (verb != "hello" && verb != "describe") out.push_back(verb);
    }
    return out;
  }

  static std::optional<std::string> cls(const ctx::CallToolResult& r) { return ctx::result_error_class(r); }
  static std::string text(const ctx::CallToolResult& r) { return ctx::result_text(r); }
};

}  // namespace quillmere::test

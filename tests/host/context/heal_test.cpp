// Self-heal against real test-plugin children on a monotonic clock the test
// moves by hand: the back-off schedule of a plugin that crashes at every
// start, the hold a fresh heal puts on the next respawn, and racing callers
// that share one respawn.
#include <gtest/gtest.h>

#include "tests/host/context/dispatch_fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace ctx = quillmere::host::context;
using quillmere::test::Dispatch;
using namespace std::chrono_literals;

class Heal : public Dispatch {
 protected:
  const std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> now_ms{0};

  void SetUp() override {
    Dispatch::SetUp();
    install("alpha");
    tune = [this](ctx::HostContext& h) {
      h.monotonic = [this] { return base + std::chrono::milliseconds(now_ms.load()); };
    };
  }
  void at(std::int64_t ms) { now_ms = ms; }
  std::size_t starts() {
    const fs::path log = data / "starts.log";
    if (!fs::exists(log)) return 0;
    const std::string text = quillmere::test::read_file(log);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  void crash_from_now_on() { scenario(R"({"start_log":")" + (data / "starts.log").string() + R"(","crash_at_start":true})"); }
  bool alive() { return run(c->ensure_plugin_alive("alpha")); }
  // The plugin is gone and its tools with it, as after an eviction.
  void kill() { c->deregister_plugin_tools("alpha"); }
};

TEST_F(Heal, ACrashingPluginBacksOffThenRetriesEveryThirtySeconds) {
  at(0);
  start();  // loaded at 0
  crash_from_now_on();
  kill();
  // Found dead at 10 s: up long enough, so the back-off starts again from 0.5 s.
  std::int64_t t = 10'000;
  const std::int64_t backoffs[] = {500, 1'000, 2'000, 4'000, 8'000, 16'000, 30'000, 30'000, 30'000};
  for (std::int64_t wait : backoffs) {
    const std::size_t before = starts();
    at(t);
    EXPECT_FALSE(alive()) << "attempt at " << t;
    EXPECT_EQ(starts(), before + 1) << "attempt at " << t;
    // Not before the back-off has passed, however often it is asked.
    at(t + wait - 1);
    EXPECT_FALSE(alive());
    EXPECT_FALSE(alive());
    EXPECT_EQ(starts(), before + 1) << "held back before " << t + wait;
    t += wait;
  }
}

TEST_F(Heal, AFreshHealHoldsTheNextRespawn) {
  at(0);
  start();
  kill();
  at(10'000);
  ASSERT_TRUE(alive());  // healed at 10 s with failures = 1: next attempt from 10.5 s
  kill();
  at(10'200);
  EXPECT_FALSE(alive());
  at(10'499);
  EXPECT_FALSE(alive());
  at(10'500);
  EXPECT_TRUE(alive());
}

// Two callers that find the plugin dead share one respawn; when it fails,
// the second gets false at once instead of a second attempt.
TEST_F(Heal, RacingCallersShareOneRespawn) {
  scenario(R"({"start_log":")" + (data / "starts.log").string() + R"("})");
  at(0);
  start();
  ASSERT_EQ(starts(), 1u);
  struct Row {
    const char* name;
    bool crash;
    bool alive;
  };
  const Row rows[] = {{"heals", false, true}, {"crashes", true, false}};
  std::int64_t t = 0;
  for (const auto& row : rows) {
    if (row.crash) crash_from_now_on();
    kill();
    t += 60'000;
    at(t);
    const std::size_t before = starts();
    auto first = asio::co_spawn(io, c->ensure_plugin_alive("alpha"), asio::use_future);
    auto second = asio::co_spawn(io, c->ensure_plugin_alive("alpha"), asio::use_future);
    EXPECT_EQ(wait(first), row.alive) << row.name;
    EXPECT_EQ(wait(second), row.alive) << row.name;
    EXPECT_EQ(starts(), before + 1) << row.name;
  }
}

// Calls of a dead plugin's tools arriving together are checked, wait for the
// one respawn and then run.
TEST_F(Heal, ConcurrentCallsOfAnEvictedToolWaitForOneRespawn) {
  scenario(R"({"start_log":")" + (data / "starts.log").string() + R"("})");
  at(0);
  start();
  at(60'000);
  auto died = call("a_read", json::object{{"behave", "die"}});
  EXPECT_TRUE(cls(died));
  ASSERT_EQ(starts(), 2u);  // the liveness check healed it at once
  c->loader.remove_entry("alpha");
  run(c->evict_plugin("alpha"));  // back-off still running: evicted, not respawned
  ASSERT_FALSE(c->loader.contains("alpha"));
  ASSERT_TRUE(c->evicted_tools.contains("a_read"));
  at(120'000);
  std::vector<std::future<ctx::CallToolResult>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(asio::co_spawn(io, ctx::dispatch_and_record(c, "a_read", json::object{{"i", i}}, {}),
                                   asio::use_future));
  for (auto& fut : calls) EXPECT_EQ(cls(wait(fut)), std::nullopt);
  EXPECT_EQ(starts(), 3u);
  EXPECT_TRUE(c->evicted_tools.empty());
}

}  // namespace

// The abuse limiter on an injected clock: the fixed window opened by the
// first allowed request, refusals that are not counted, separate buckets and
// clients, the sweep above 10,000 entries, a limit of 0 and a poisoned store.
#include <gtest/gtest.h>

#include <thread>

#include "host/gateway/oauth_abuse.hpp"

namespace ab = quillmere::host::gateway::oauth_abuse;
using namespace std::chrono_literals;

namespace {

struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  ab::Clock clock() {
    return [this] { return now; };
  }
};

TEST(OAuthAbuse, FixedWindowOpenedByTheFirstAllowedRequest) {
  // Each step: advance the clock, charge `requests` times, expect how many pass.
  struct Step {
    std::chrono::seconds advance;
    int requests;
    int allowed;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"limit then refused", {{0s, 15, 15}, {0s, 1, 0}}},
      // Hammering through the window is refused and does not move it: the
      // window ends 300 s after its first request, not after the last one.
      {"refusals do not extend the window", {{0s, 1, 1}, {10s, 199, 14}, {289s, 5, 0}, {1s, 16, 15}}},
      {"just before the end", {{0s, 15, 15}, {299s, 1, 0}, {1s, 1, 1}}},
      // Requests spread over the window count in the window the first opened.
      {"spread requests", {{0s, 5, 5}, {200s, 10, 10}, {99s, 1, 0}, {1s, 1, 1}, {299s, 14, 14}, {0s, 1, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ab::AbuseLimiter limiter(clock.clock());
    for (const auto& step : c.steps) {
      clock.now += step.advance;
      int allowed = 0;
      for (int i = 0; i < step.requests; ++i)
        allowed += ab::check(limiter, ab::kLoginBucket, "203.0.113.9", ab::kLoginLimit, ab::kLoginWindow) ? 1 : 0;
      EXPECT_EQ(allowed, step.allowed) << "after +" << step.advance.count() << "s";
    }
  }
}

TEST(OAuthAbuse, BucketsAndClientsCountApart) {
  FakeClock clock;
  ab::AbuseLimiter limiter(clock.clock());
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(ab::check(limiter, ab::kTokenBucket, "10.0.0.1", 2, 60s));
  EXPECT_FALSE(ab::check(limiter, ab::kTokenBucket, "10.0.0.1", 2, 60s));
  EXPECT_TRUE(ab::check(limiter, ab::kRegisterBucket, "10.0.0.1", 2, 60s)) << "another bucket";
  EXPECT_TRUE(ab::check(limiter, ab::kTokenBucket, "10.0.0.2", 2, 60s)) << "another client";
  EXPECT_TRUE(ab::check(limiter, ab::kTokenBucket, "::1", 2, 60s));
  // The key separates bucket and client, so shifting text between them makes
  // a different key.
  EXPECT_TRUE(ab::check(limiter, "oauth:token1", "0.0.0.1", 2, 60s));
  EXPECT_TRUE(ab::check(limiter, "oauth:token1", "0.0.0.1", 2, 60s));
  EXPECT_EQ(limiter.size(), 5u);
}

TEST(OAuthAbuse, SweepAboveTenThousandEntriesUsesTwiceTheCallersWindow) {
  FakeClock clock;
  ab::AbuseLimiter limiter(clock.clock());
  // A login entry opened 250 s before the sweep (inside its own 300 s window).
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(ab::check(limiter, ab::kLoginBucket, "198.51.100.7", 15, 300s));
  EXPECT_FALSE(ab::check(limiter, ab::kLoginBucket, "198.51.100.7", 15, 300s));
  clock.now += 130s;
  for (int i = 0; i < 9999; ++i)
    ASSERT_TRUE(ab::check(limiter, ab::kMcpFailBucket, "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                          120, 60s));
  EXPECT_EQ(limiter.size(), 10000u);
  clock.now += 120s;
  // 10,000 entries: no sweep yet, the fresh entry makes 10,001.
  ASSERT_TRUE(ab::check(limiter, ab::kTokenBucket, "192.0.2.1", 60, 60s));
  EXPECT_EQ(limiter.size(), 10001u);
  // Now a 60 s check sweeps every entry 120 s old or older, of any bucket: the
  // 9,999 mcp_fail entries (exactly 120 s) and the 250 s old login entry.
  ASSERT_TRUE(ab::check(limiter, ab::kTokenBucket, "192.0.2.2", 60, 60s));
  EXPECT_EQ(limiter.size(), 2u);
  EXPECT_TRUE(ab::check(limiter, ab::kLoginBucket, "198.51.100.7", 15, 300s)) << "the login count starts afresh";
}

TEST(OAuthAbuse, SweepWithAHugeWindowSaturates) {
  FakeClock clock;
  ab::AbuseLimiter limiter(clock.clock());
  for (int i = 0; i <= 10000; ++i) ASSERT_TRUE(ab::check(limiter, "b", std::to_string(i), 1, 1s));
  clock.now += 1000h;
  // Twice the largest window does not overflow into a negative age limit.
  EXPECT_TRUE(ab::check(limiter, "b", "new", 1, std::chrono::nanoseconds::max()));
  EXPECT_EQ(limiter.size(), 10002u);
}

TEST(OAuthAbuse, ClockGoingBackwardsCountsAsAgeZero) {
  FakeClock clock;
  ab::AbuseLimiter limiter(clock.clock());
  EXPECT_TRUE(ab::check(limiter, "b", "c", 1, 60s));
  clock.now -= 1h;
  EXPECT_FALSE(ab::check(limiter, "b", "c", 1, 60s));
}

TEST(OAuthAbuse, FailsClosed) {
  FakeClock clock;
  ab::AbuseLimiter limiter(clock.clock());
  EXPECT_FALSE(ab::check(limiter, "b", "c", 0, 60s)) << "limit 0";
  EXPECT_EQ(limiter.size(), 0u) << "a limit of 0 touches no entry";
  EXPECT_TRUE(ab::check(limiter, "b", "c", 5, 60s));
  limiter.poison();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(ab::check(limiter, "b", "c", 5, 60s));
    EXPECT_FALSE(ab::check(limiter, "b", "fresh", 5, 60s));
    clock.now += 1h;
  }
  EXPECT_EQ(limiter.size(), 1u);
}

// A clock that throws once: the failure happens while the store's lock is
// held, which poisons it for good.
TEST(OAuthAbuse, FailureWhileHoldingTheLockPoisonsIt) {
  bool fail = false;
  ab::AbuseLimiter limiter([&] {
    if (fail) throw std::runtime_error("clock broke");
    return std::chrono::steady_clock::time_point{};
  });
  EXPECT_TRUE(ab::check(limiter, "b", "c", 5, 60s));
  fail = true;
  EXPECT_FALSE(ab::check(limiter, "b", "c", 5, 60s));
  fail = false;
  EXPECT_FALSE(ab::check(limiter, "b", "c", 5, 60s));
}

TEST(OAuthAbuse, ConcurrentChecksNeverAllowMoreThanTheLimit) {
  ab::AbuseLimiter limiter;
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i)
        if (ab::check(limiter, ab::kMcpFailBucket, "10.9.9.9", ab::kMcpFailLimit, 3600s)) ++allowed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), static_cast<int>(ab::kMcpFailLimit));
}

}  // namespace

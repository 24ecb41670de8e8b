/*
 * Checks the request throttling and the enrolment lockout of the manage server against a clock
 * moved by hand, so nothing here has to sleep. The limiters read time through a callback, and the
 * tests alternate calls with steps of that clock. Tokens are counted per key in a table of bounded
 * size, while the lockout counts failures per address inside the same limits object.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "host/manage/server.hpp"

namespace {

namespace s = quillmere::host::manage::server;
using namespace std::chrono_literals;

// A monotonic clock the test moves by hand.
struct LimitsFakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  // The callback keeps a pointer to this object, so the clock must outlive the limiter that uses
  // it and stay at the same address.
  s::MonoClock fn() {
    return [this] { return now; };
  }
};

int takes(s::RateLimiter& l, std::string_view key, int n) {
  int ok = 0;
  for (int i = 0; i < n; ++i) ok += l.take(key) ? 1 : 0;
  return ok;
}

TEST(ManageLimits, BucketsGiveTheirBurstThenTheirRate) {
  struct Case {
    const char* which;
    int burst;
    std::chrono::milliseconds one_token;
  };
  for (const Case c : {Case{"peer", 30, 1000ms}, Case{"operator", 250, 67ms}, Case{"enroll", 5, 3001ms}}) {
    LimitsFakeClock clock;
    s::ManageLimits limits(clock.fn());
    s::RateLimiter& l = std::string_view(c.which) == "peer" ? limits.peer
                        : std::string_view(c.which) == "operator" ? limits.op
                                                                  : limits.enroll;
    SCOPED_TRACE(c.which);
    EXPECT_EQ(takes(l, "k", c.burst + 1), c.burst);
    EXPECT_TRUE(l.take("other"));  // keys are independent
    // One token's time must buy one take and no more: after 67 ms the operator bucket passes one
    // call and refuses the next.
    clock.now += c.one_token;
    EXPECT_TRUE(l.take("k"));
    EXPECT_FALSE(l.take("k"));
    // A long silence refills to the burst, never beyond.
    clock.now += 1h;
    // At one token per 1000 ms an hour would earn peer 3600 tokens, yet 35 tries yield 30.
    EXPECT_EQ(takes(l, "k", c.burst + 5), c.burst);
  }
}

TEST(ManageLimits, ClockGoingBackwardsAddsNothing) {
  LimitsFakeClock clock;
  s::RateLimiter l(60, 1, clock.fn());
  EXPECT_TRUE(l.take("k"));
  clock.now -= 10s;
  EXPECT_FALSE(l.take("k"));
}

TEST(ManageLimits, FullTableEvictsLeastRecentlySeen) {
  LimitsFakeClock clock;
  s::RateLimiter l(60, 1, clock.fn());
  for (std::size_t i = 0; i < s::kMaxKeys; ++i) {
    // Distinct times make the eviction order certain. k1 must also stay empty to the end, so
    // kMaxKeys milliseconds has to be shorter than one token's refill.
    clock.now += 1ms;
    std::string key = "k";
    key += std::to_string(i);
    ASSERT_TRUE(l.take(key));
  }
  clock.now += 1ms;
  EXPECT_FALSE(l.take("k1"));  // k1 is now the most recent; k0 the oldest
  // The refused take above still renewed k1, so this insertion pushes out k0, and k0's return then
  // pushes out k2.
  EXPECT_TRUE(l.take("new"));
  EXPECT_EQ(l.keys(), s::kMaxKeys);
  EXPECT_TRUE(l.take("k0"));   // evicted, so it comes back full
  EXPECT_FALSE(l.take("k1"));  // still held, still empty
}

TEST(ManageLimits, FailureInsideTheLockPoisonsForGood) {
  bool fail = false;
  s::RateLimiter l(60, 30, [&] {
    if (fail) throw std::runtime_error("clock");
    return std::chrono::steady_clock::time_point{};
  });
  // This leaves 29 tokens for k and a full bucket for other, so the refusals below can't come from
  // empty buckets.
  EXPECT_TRUE(l.take("k"));
  fail = true;
  EXPECT_FALSE(l.take("k"));
  fail = false;
  EXPECT_FALSE(l.take("k"));
  EXPECT_FALSE(l.take("other"));
}

TEST(ManageLimits, EnrolmentLockout) {
  struct Step {
    enum Kind { fail, succeed, wait, expect_open, expect_locked } kind;
    std::chrono::seconds wait_for{0};
  };
  using K = Step::Kind;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  auto fails = [](int n) { return std::vector<Step>(static_cast<std::size_t>(n), Step{K::fail}); };
  auto join = [](std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The lock ends at exactly 900 s, not before. A failure that is 900 s old no longer counts, so 7
  // old ones plus 1 new one stay below the limit of 8.
  const Case cases[] = {
      {"eight failures lock for 900 s",
       join({fails(7), {{K::expect_open}}, fails(1),
             {{K::expect_locked}, {K::wait, 899s}, {K::expect_locked}, {K::wait, 1s}, {K::expect_open}}})},
      {"old failures age out", join({fails(7), {{K::wait, 900s}}, fails(1), {{K::expect_open}}})},
      {"a success clears the count", join({fails(7), {{K::succeed}}, fails(7), {{K::expect_open}}})},
      {"after a lockout the count starts from zero",
       join({fails(8), {{K::wait, 900s}, {K::expect_open}}, fails(7), {{K::expect_open}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LimitsFakeClock clock;
    s::ManageLimits limits(clock.fn());
    for (const auto& st : c.steps) {
      switch (st.kind) {
        case K::fail: s::enroll_record_failure(limits, "127.0.0.1"); break;
        case K::succeed: s::enroll_clear_failures(limits, "127.0.0.1"); break;
        case K::wait: clock.now += st.wait_for; break;
        case K::expect_open: EXPECT_TRUE(s::enroll_check_lockout(limits, "127.0.0.1")); break;
        case K::expect_locked: EXPECT_FALSE(s::enroll_check_lockout(limits, "127.0.0.1")); break;
      }
    }
    EXPECT_TRUE(s::enroll_check_lockout(limits, "::1"));  // another address is its own key
  }
}

}  // namespace

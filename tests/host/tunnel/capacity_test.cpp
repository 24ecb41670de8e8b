// The tunnel's admission budgets: the two budget sets, the token buckets, the
// per-subject limiter with its 256-subject bound, and the permit pools. Time
// is a hand-driven instant; nothing sleeps.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "host/tunnel/capacity.hpp"

namespace {

namespace tn = quillmere::host::tunnel;
namespace cap = quillmere::host::tunnel::capacity;
using namespace std::chrono_literals;

// A clock the test moves by hand.
struct CapacityFakeClock {
  tn::MonoInstant now = tn::MonoInstant{} + 1000h;
  tn::MonoClock fn() {
    return [this] { return now; };
  }
};

enum class Budget { PreAuth, Subject, InFlight, Connections };

// How many requests pass back to back from a fresh start, and how long until
// one more passes after the first refusal (permit pools refill by release).
TEST(TunnelBudgetSets, BurstThenRefusalThenRecovery) {
  struct Case {
    const char* name;
    tn::BudgetFigures figures;
    Budget budget;
    int passing;                              // the next one is refused
    std::chrono::nanoseconds still_refused;   // after this wait, still refused
    // After this wait (from the refusal, a hair past the refill interval:
    // the refill adds up in floating point), one passes.
    std::chrono::nanoseconds passes_after;
  };
  const std::vector<Case> cases = {
      {"default pre-auth: 11th token refused, 1 s later one passes", tn::kDefaultBudgets, Budget::PreAuth, 10,
       900ms, 1001ms},
      {"relaxed pre-auth: 101st token refused, 0.1 s later one passes", tn::kRelaxedBudgets, Budget::PreAuth, 100,
       90ms, 101ms},
      {"default subject: 6th request refused, 2 s later one passes", tn::kDefaultBudgets, Budget::Subject, 5,
       1900ms, 2001ms},
      {"relaxed subject: 51st request refused, 0.2 s later one passes", tn::kRelaxedBudgets, Budget::Subject, 50,
       190ms, 201ms},
      {"default in flight: 5th refused until one is released", tn::kDefaultBudgets, Budget::InFlight, 4, 1h, 0s},
      {"relaxed in flight: 17th refused until one is released", tn::kRelaxedBudgets, Budget::InFlight, 16, 1h, 0s},
      {"default connections: 16", tn::kDefaultBudgets, Budget::Connections, 16, 1h, 0s},
      {"relaxed connections: 32", tn::kRelaxedBudgets, Budget::Connections, 32, 1h, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapacityFakeClock clock;
    auto budgets = cap::new_budgets(c.figures, clock.fn());
    std::vector<tn::Permits::Permit> held;
    auto attempt = [&]() -> bool {
      switch (c.budget) {
        case Budget::PreAuth:
          return cap::take_preauth_token(*budgets);
        case Budget::Subject:
          return cap::take_subject_token(budgets->subjects, "alice", clock.now);
        case Budget::InFlight:
        case Budget::Connections: {
          auto& pool = c.budget == Budget::InFlight ? budgets->in_flight : budgets->connections;
          auto permit = pool.try_take();
          if (!permit) return false;
          held.push_back(std::move(*permit));
          return true;
        }
      }
      return false;
    };
    for (int i = 0; i < c.passing; ++i) ASSERT_TRUE(attempt()) << "request " << i + 1;
    EXPECT_FALSE(attempt()) << "request " << c.passing + 1;
    const auto refused_at = clock.now;
    clock.now = refused_at + c.still_refused;
    EXPECT_FALSE(attempt()) << "too early";
    if (c.budget == Budget::InFlight || c.budget == Budget::Connections) held.pop_back();
    clock.now = refused_at + c.passes_after;
    EXPECT_TRUE(attempt()) << "after the wait";
    EXPECT_FALSE(attempt()) << "only one came back";
  }
}

TEST(TunnelBudgetSets, FixedCapAndDurationsInBothSets) {
  for (const auto& figures : {tn::kDefaultBudgets, tn::kRelaxedBudgets}) {
    auto budgets = cap::new_budgets(figures);
    EXPECT_EQ(budgets->header_cap, 16384u);
    EXPECT_EQ(budgets->header_read_timeout, 5s);
    EXPECT_EQ(budgets->body_completion_timeout, 15s);
    EXPECT_EQ(budgets->connection_lifetime, 60s);
    EXPECT_EQ(budgets->in_flight.total(), figures.in_flight_permits);
    EXPECT_EQ(budgets->connections.total(), figures.connection_permits);
  }
}

TEST(TunnelBudgetSets, RelaxedVariableValues) {
  struct Case {
    std::optional<std::string> value;
    bool relaxed;
  };
  const std::vector<Case> cases = {
      {"1", true},      {"true", true},    {"TRUE", true},  {"Yes", true},     {"yEs", true},
      {std::nullopt, false}, {"", false},  {"0", false},    {"01", false},     {" 1", false},
      {"true ", false}, {"on", false},     {"y", false},    {"yes\n", false},  {"truest", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(cap::relaxed_requested(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt),
              c.relaxed);
  }
}

// The serve reads the variable itself: the in-flight ceiling shows which set it chose.
TEST(TunnelBudgetSets, ServeChoosesTheSetFromTheEnvironment) {
  const std::string name(tn::kRelaxedVariable);
  const char* saved = std::getenv(name.c_str());
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv(name.c_str(), "YES", 1);
  EXPECT_EQ(tn::dogfood_relaxed()->in_flight.total(), 16u);
  ::setenv(name.c_str(), "no", 1);
  EXPECT_EQ(tn::dogfood_relaxed()->in_flight.total(), 4u);
  ::unsetenv(name.c_str());
  EXPECT_EQ(tn::dogfood_relaxed()->in_flight.total(), 4u);
  if (restore) ::setenv(name.c_str(), restore->c_str(), 1);
}

TEST(TunnelBucket, TakeArithmetic) {
  const tn::MonoInstant t0 = tn::MonoInstant{} + 1000h;
  struct Step {
    std::chrono::nanoseconds at;  // from t0
    bool passes;
    double tokens_after;
  };
  struct Case {
    const char* name;
    std::uint32_t per_minute;
    std::uint32_t burst;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a long idle refills only up to the burst", 60, 2,
       {{0s, true, 1}, {0s, true, 0}, {1h, true, 1}, {1h, true, 0}}},
      {"a refused take keeps the refill it saw", 30, 1,
       {{0s, true, 0}, {1s, false, 0.5}, {2s, true, 0}}},
      {"a clock that goes back refills nothing", 60, 1, {{10s, true, 0}, {5s, false, 0}}},
      {"fractions of a second count", 60, 1,
       {{0s, true, 0}, {250ms, false, 0.25}, {999ms, false, 0.999}, {1001ms, true, 0}}},
      {"a zero burst refuses everything", 60, 0, {{0s, false, 0}, {1h, false, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bucket = cap::new_bucket(c.per_minute, c.burst, t0);
    EXPECT_EQ(bucket.tokens, static_cast<double>(c.burst));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      EXPECT_EQ(cap::take_token(bucket, t0 + step.at), step.passes);
      EXPECT_NEAR(bucket.tokens, step.tokens_after, 1e-9);
    }
  }
}

// A full map forgets the least recently seen subject, which then starts over
// with a full bucket; a subject seen recently keeps its spent bucket.
TEST(TunnelSubjectLimiter, EvictsTheLeastRecentlySeenAtTheBound) {
  struct Case {
    const char* name;
    bool alice_seen_again;  // a refused request just before the map overflows
    bool alice_starts_over;
  };
  const std::vector<Case> cases = {
      {"alice oldest: forgotten", false, true},
      {"alice seen again: the next oldest goes", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tn::SubjectLimiter limiter(30, 5);
    auto now = tn::MonoInstant{} + 1000h;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(cap::take_subject_token(limiter, "alice", now));
    ASSERT_FALSE(cap::take_subject_token(limiter, "alice", now));
    for (std::size_t i = 1; i < tn::kMaxSubjects; ++i) {
      now += 1ms;
      ASSERT_TRUE(cap::take_subject_token(limiter, "subject-" + std::to_string(i), now));
    }
    ASSERT_EQ(limiter.entries.size(), tn::kMaxSubjects);
    if (c.alice_seen_again) {
      now += 1ms;
      ASSERT_FALSE(cap::take_subject_token(limiter, "alice", now));
    }
    now += 1ms;
    ASSERT_TRUE(cap::take_subject_token(limiter, "newcomer", now));
    EXPECT_EQ(limiter.entries.size(), tn::kMaxSubjects);
    EXPECT_EQ(limiter.entries.contains("alice"), c.alice_seen_again);
    EXPECT_EQ(limiter.entries.contains("subject-1"), !c.alice_seen_again);
    // Within the same millisecond: a forgotten alice has her whole burst again.
    int passed = 0;
    while (passed < 10 && cap::take_subject_token(limiter, "alice", now)) ++passed;
    EXPECT_EQ(passed, c.alice_starts_over ? 5 : 0);
    EXPECT_EQ(limiter.entries.size(), tn::kMaxSubjects);
  }
}

TEST(TunnelSubjectLimiter, SubjectsHaveSeparateBucketsComparedByBytes) {
  tn::SubjectLimiter limiter(30, 1);
  const auto now = tn::MonoInstant{} + 1000h;
  EXPECT_TRUE(cap::take_subject_token(limiter, "alice", now));
  EXPECT_FALSE(cap::take_subject_token(limiter, "alice", now));
  EXPECT_TRUE(cap::take_subject_token(limiter, "Alice", now));
  EXPECT_TRUE(cap::take_subject_token(limiter, std::string_view("alice\0", 6), now));
}

TEST(TunnelPermits, ReleaseWaitAndClose) {
  tn::Permits pool(2);
  auto a = pool.try_take();
  auto b = pool.try_take();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(pool.try_take());
  EXPECT_EQ(pool.available(), 0u);

  // Waiters are served in order as permits come back.
  std::vector<int> served;
  std::vector<tn::Permits::Permit> kept;
  pool.take_when_free([&](tn::Permits::Permit p) { served.push_back(1); kept.push_back(std::move(p)); });
  pool.take_when_free([&](tn::Permits::Permit p) { served.push_back(2); kept.push_back(std::move(p)); });
  EXPECT_TRUE(served.empty());
  a->release();
  EXPECT_EQ(served, std::vector<int>({1}));
  a->release();  // twice is harmless
  EXPECT_EQ(served, std::vector<int>({1}));
  b.reset();  // dropping releases
  EXPECT_EQ(served, std::vector<int>({1, 2}));
  EXPECT_EQ(pool.available(), 0u);

  // A waiter that drops its permit gives it straight back.
  pool.take_when_free([](tn::Permits::Permit) {});
  kept.pop_back();
  EXPECT_EQ(pool.available(), 1u);
  pool.take_when_free([&](tn::Permits::Permit p) { served.push_back(3); kept.push_back(std::move(p)); });
  EXPECT_EQ(served, std::vector<int>({1, 2, 3}));

  // A closed pool hands out nothing and drops its waiters; a permit held
  // across the close is still released safely.
  pool.take_when_free([&](tn::Permits::Permit) { served.push_back(4); });
  pool.close();
  kept.clear();
  EXPECT_EQ(served, std::vector<int>({1, 2, 3}));
  EXPECT_FALSE(pool.try_take());
  EXPECT_EQ(pool.available(), 0u);
}

TEST(TunnelPermits, PermitOutlivesItsPool) {
  std::optional<tn::Permits::Permit> permit;
  {
    tn::Permits pool(1);
    permit = pool.try_take();
    ASSERT_TRUE(permit);
  }
  permit.reset();  // no use of a destroyed pool
}

}  // namespace

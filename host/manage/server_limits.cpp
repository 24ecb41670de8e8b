// The manage plane's token buckets and enrolment lockout.
#include <algorithm>

#include "host/manage/server.hpp"

namespace quillmere::host::manage::server {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;
// Used twice: how long one failure keeps counting, and how long a lock lasts once it is set.
constexpr auto kLockoutWindow = std::chrono::seconds(900);
constexpr std::size_t kLockoutThreshold = 8;

// Runs `update` under `mu`; an exception leaving it poisons the guarded table.
template <typename F>
auto guarded(std::mutex& mu, bool& poisoned, F update, decltype(update()) refused) {
  std::lock_guard lock(mu);
  // Nothing resets the flag, so after one exception `take` and `check` return false for the rest
  // of the object's life, and recording or clearing a failure does nothing.
  if (poisoned) return refused;
  try {
    return update();
  } catch (...) {
    poisoned = true;
    return refused;
  }
}

}  // namespace

RateLimiter::RateLimiter(std::uint32_t per_minute, std::uint32_t burst, MonoClock clock)
    : per_minute_(per_minute), burst_(burst), clock_(std::move(clock)) {}

bool RateLimiter::take(std::string_view key) {
  return guarded(
      mu_, poisoned_,
      [&] {
        const TimePoint now = clock_();
        auto it = buckets_.find(key);
        if (it == buckets_.end()) {
          // The table holds at most 512 keys. A new key beyond that pushes out the one seen
          // longest ago, found by a scan of the whole map; if that key returns, it starts again
          // with a full bucket.
          if (buckets_.size() >= kMaxKeys) {
            auto oldest = std::min_element(buckets_.begin(), buckets_.end(), [](const auto& a, const auto& b) {
              return a.second.last_seen < b.second.last_seen;
            });
            buckets_.erase(oldest);
          }
          TokenBucket b;
          b.capacity = burst_;
          b.rate = per_minute_ / 60.0;
          b.tokens = b.capacity;
          b.last_refill = now;
          b.last_seen = now;
          it = buckets_.emplace(std::string(key), b).first;
        }
        TokenBucket& b = it->second;
        // Updated for refused takes too, so a key that keeps asking counts as recently seen and is
        // not the one evicted.
        b.last_seen = now;
        const double elapsed =
            now > b.last_refill ? std::chrono::duration<double>(now - b.last_refill).count() : 0.0;
        b.last_refill = now;
        // With 60 per minute and a burst of 30 the rate is 1 token a second: an empty bucket asked
        // after 2.5 s holds 2.5 tokens, and a take leaves 1.5. Fractions carry over, and the total
        // stops at 30 however long the key was idle.
        b.tokens = std::min(b.tokens + elapsed * b.rate, b.capacity);
        if (b.tokens >= 1.0) {
          b.tokens -= 1.0;
          return true;
        }
        return false;
      },
      false);
}

std::size_t RateLimiter::keys() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

EnrollLockout::EnrollLockout(MonoClock clock) : clock_(std::move(clock)) {}

bool EnrollLockout::check(std::string_view peer_ip) {
  return guarded(
      mu_, poisoned_,
      [&] {
        const TimePoint now = clock_();
        auto it = entries_.find(peer_ip);
        // Recorded failures without a lock do not refuse the peer.
        if (it == entries_.end() || !it->second.locked_until) return true;
        if (now < *it->second.locked_until) return false;
        it->second.locked_until.reset();
        it->second.failures.clear();
        return true;
      },
      false);
}

void EnrollLockout::record_failure(std::string_view peer_ip) {
  guarded(
      mu_, poisoned_,
      [&] {
        const TimePoint now = clock_();
        auto it = entries_.find(peer_ip);
        if (it == entries_.end()) {
          if (entries_.size() >= kMaxKeys) entries_.erase(entries_.begin());
          it = entries_.emplace(std::string(peer_ip), Entry{}).first;
        }
        auto& failures = it->second.failures;
        // A failure exactly 900 s old is dropped.
        std::erase_if(failures, [&](TimePoint t) { return t <= now && now - t >= kLockoutWindow; });
        failures.push_back(now);
        // Failures at 0, 100, up to 700 s make eight, so the last one locks the peer until 1600 s.
        // The list is emptied, so counting starts from zero after the lock.
        if (failures.size() >= kLockoutThreshold) {
          it->second.locked_until = now + kLockoutWindow;
          failures.clear();
        }
        // The value is ignored; `guarded` needs a return type that matches its `refused` argument.
        return true;
      },
      false);
}

void EnrollLockout::clear(std::string_view peer_ip) {
  guarded(
      mu_, poisoned_,
      [&] {
        auto it = entries_.find(peer_ip);
        if (it != entries_.end()) entries_.erase(it);
        return true;
      },
      false);
}

// Each pair is the rate per minute, then the burst: `enroll` allows 5 at once, then one every 3
// seconds. The members have separate locks and tables, so a take from one costs nothing in
// another.
ManageLimits::ManageLimits(MonoClock clock)
    : peer(60, 30, clock), op(900, 250, clock), enroll(20, 5, clock), lockout(clock) {}

bool limiter_take(RateLimiter& limiter, std::string_view key) { return limiter.take(key); }
bool peer_rate_check(ManageLimits& limits, std::string_view peer_ip) { return limits.peer.take(peer_ip); }
bool rate_check(ManageLimits& limits, std::string_view operator_id) { return limits.op.take(operator_id); }
bool enroll_rate_check(ManageLimits& limits, std::string_view peer_ip) { return limits.enroll.take(peer_ip); }
bool enroll_check_lockout(ManageLimits& limits, std::string_view peer_ip) { return limits.lockout.check(peer_ip); }
void enroll_record_failure(ManageLimits& limits, std::string_view peer_ip) { limits.lockout.record_failure(peer_ip); }
void enroll_clear_failures(ManageLimits& limits, std::string_view peer_ip) { limits.lockout.clear(peer_ip); }

}  // namespace quillmere::host::manage::server

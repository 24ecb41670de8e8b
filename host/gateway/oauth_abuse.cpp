/*
 * Counts requests per bucket and client in a hash map and answers each with allow or refuse. A
 * call to check joins both names into one key, sweeps old entries if the map has grown large, then
 * opens, restarts or increments that key's window. The map and the poisoned flag live in State
 * behind one mutex, and the clock is read while it is held. An exception in that section sets the
 * flag, which nothing here clears.
 */
#include "host/gateway/oauth_abuse.hpp"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/log.hpp"
#include "common/random.hpp"

namespace quillmere::host::gateway::oauth_abuse {

namespace {

constexpr std::string_view kTarget = "quillmere_host::gateway::oauth_abuse";
using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// SipHash-2-4 under a per-limiter random key: client keys come from the
// network, so the map's hash must not be predictable.
struct KeyedHash {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;

  // b must stay between 1 and 63, since shifting a 64-bit value by 64 is undefined; the callers
  // pass 13 to 32.
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

  std::size_t operator()(const std::string& text) const {
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
    auto round = [&] {
      v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
      v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
      v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
      v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t m = 0;
      // Assembles the block little-endian whatever the host's byte order: p[i + 7] goes in first
      // and ends up in the top byte.
      for (int j = 7; j >= 0; --j) m = (m << 8) | p[i + j];
      v3 ^= m;
      round();
      round();
      v0 ^= m;
    }
    // The final block holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes
    // below it. An 11-byte text leaves 3 bytes here, in bits 0 to 23.
    std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
    for (std::size_t j = 0; i + j < n; ++j) last |= static_cast<std::uint64_t>(p[i + j]) << (8 * j);
    v3 ^= last;
    round();
    round();
    v0 ^= last;
    v2 ^= 0xff;
    for (int r = 0; r < 4; ++r) round();
    return static_cast<std::size_t>(v0 ^ v1 ^ v2 ^ v3);
  }
};

KeyedHash random_hash() {
  KeyedHash h;
  unsigned char key[16] = {};
  if (!common::fill_random(key, sizeof key)) {
    // No entropy source: a key from the clock still varies per process.
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::memcpy(key, &now, sizeof now);
  }
  std::memcpy(&h.k0, key, 8);
  std::memcpy(&h.k1, key + 8, 8);
  return h;
}

struct AbuseWindow {
  TimePoint window_start;
  std::uint32_t count = 0;
};

// A start later than now counts as age zero, so a clock that steps back does not end a window.
Duration age(TimePoint now, TimePoint start) { return start > now ? Duration::zero() : now - start; }

Duration doubled(std::chrono::nanoseconds window) {
  const Duration w = std::chrono::duration_cast<Duration>(window);
  // Checked before multiplying because signed overflow is undefined; a huge window saturates
  // instead.
  if (w > Duration::max() / 2) return Duration::max();
  return w * 2;
}

}  // namespace

struct AbuseLimiter::State {
  // The map keeps its own copy of the hash, so the key stays the same through every rehash.
  explicit State(Clock c) : clock(std::move(c)), entries(16, random_hash()) {}
  Clock clock;
  std::mutex mu;
  bool poisoned = false;  // guarded by mu
  std::unordered_map<std::string, AbuseWindow, KeyedHash> entries;
};

AbuseLimiter::AbuseLimiter() : AbuseLimiter(Clock([] { return std::chrono::steady_clock::now(); })) {}
AbuseLimiter::AbuseLimiter(Clock clock) : state_(std::make_unique<State>(std::move(clock))) {}
AbuseLimiter::~AbuseLimiter() = default;

std::size_t AbuseLimiter::size() const {
  std::lock_guard lock(state_->mu);
  return state_->entries.size();
}

void AbuseLimiter::poison() {
  std::lock_guard lock(state_->mu);
  state_->poisoned = true;
}

void log_rate_limited(std::string_view bucket, std::string_view client, bool over_limit) {
  std::vector<common::log::Field> fields{{"class", "oauth_rate_limited"}, {"bucket", bucket}, {"peer", client}};
  if (over_limit)
    common::log::warn(kTarget, "oauth: rate limited", std::move(fields));
  else
    common::log::debug(kTarget, "oauth: rate limited (fail-closed)", std::move(fields));
}

bool check(AbuseLimiter& limiter, std::string_view bucket, std::string_view client, std::uint32_t limit,
           std::chrono::nanoseconds window) {
  // Must come before the lookup: a new or expired entry is admitted without comparing against
  // limit, so a limit of 0 would let the first request through.
  if (limit == 0) {
    log_rate_limited(bucket, client, false);
    return false;
  }
  AbuseLimiter::State& s = *limiter.state_;
  bool fail_closed = false;
  {
    // Taken outside the try, so the catch block still holds mu when it sets poisoned.
    std::unique_lock lock(s.mu);
    if (s.poisoned) {
      fail_closed = true;
    } else {
      try {
        std::string key;
        key.reserve(bucket.size() + 1 + client.size());
        // The NUL separator keeps pairs apart that would otherwise join to the same text, such as
        // "ab" with "c" and "a" with "bc".
        key.append(bucket).push_back('\0');
        key.append(client);
        // Sweeping before the find means no iterator or reference into the map is held while
        // entries are erased.
        if (s.entries.size() > kSweepAbove) {
          const TimePoint now = s.clock();
          const Duration stale = doubled(window);
          std::erase_if(s.entries, [&](const auto& e) { return age(now, e.second.window_start) >= stale; });
        }
        const TimePoint now = s.clock();
        const Duration w = std::chrono::duration_cast<Duration>(window);
        auto it = s.entries.find(key);
        if (it == s.entries.end()) {
          s.entries.emplace(std::move(key), AbuseWindow{now, 1});
          return true;
        }
        AbuseWindow& entry = it->second;
        // The end is exclusive: with a 300-second window opened at 0, a request at 299 still
        // counts in it and one at 300 starts a new one.
        if (age(now, entry.window_start) >= w) {
          entry.window_start = now;
          entry.count = 1;
          return true;
        }
        // count stops at limit, so it cannot overflow. With a limit of 15, the 15th request raises
        // it from 14 to 15 and the 16th is refused, leaving window_start alone, so retries do not
        // prolong the wait.
        if (entry.count < limit) {
          ++entry.count;
          return true;
        }
        log_rate_limited(bucket, client, true);
        return false;
      } catch (...) {
        // The store may be half-changed: it stays refused for good.
        s.poisoned = true;
        fail_closed = true;
      }
    }
  }
  // Reached with mu already released, so this logging does not hold up other checks.
  if (fail_closed) log_rate_limited(bucket, client, false);
  return false;
}

}  // namespace quillmere::host::gateway::oauth_abuse

#pragma once
// The gateway's in-memory abuse limiter: how often one client (the TCP peer's
// IP address text, never a forwarding header) may hit a bucket — sign-in,
// token, registration, user plane, failed bearer checks — in a fixed window.
// The window opens with the first allowed request and does not slide;
// refused requests are not counted. A limiter that cannot decide refuses.
// One store per gateway process, shared by every connection; nothing is
// written to disk.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace quillmere::host::gateway::oauth_abuse {

// The buckets, with the limits and windows their callers pass.
inline constexpr std::string_view kTokenBucket = "oauth:token";
inline constexpr std::string_view kRegisterBucket = "oauth:register";
inline constexpr std::string_view kLoginBucket = "oauth:login";
inline constexpr std::string_view kMcpFailBucket = "oauth:mcp_fail";
inline constexpr std::string_view kUserFailBucket = "oauth:user_fail";
inline constexpr std::string_view kUserEnrollBucket = "oauth:user_enroll";
inline constexpr std::uint32_t kTokenLimit = 60;
inline constexpr std::chrono::seconds kTokenWindow{60};
inline constexpr std::uint32_t kRegisterLimit = 20;
inline constexpr std::chrono::seconds kRegisterWindow{3600};
inline constexpr std::uint32_t kLoginLimit = 15;
inline constexpr std::chrono::seconds kLoginWindow{300};
inline constexpr std::uint32_t kMcpFailLimit = 120;
inline constexpr std::chrono::seconds kMcpFailWindow{60};
inline constexpr std::uint32_t kUserFailLimit = 120;
inline constexpr std::chrono::seconds kUserFailWindow{60};
inline constexpr std::uint32_t kUserEnrollLimit = 15;
inline constexpr std::chrono::seconds kUserEnrollWindow{300};

// Above this many entries every check first sweeps entries older than twice
// its own window, of every bucket.
inline constexpr std::size_t kSweepAbove = 10000;

// The monotonic clock the limiter reads; injectable for tests.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

class AbuseLimiter {
 public:
  AbuseLimiter();  // the steady clock
  explicit AbuseLimiter(Clock clock);
  ~AbuseLimiter();
  AbuseLimiter(const AbuseLimiter&) = delete;
  AbuseLimiter& operator=(const AbuseLimiter&) = delete;

  // Entries held (bucket and client pairs).
  std::size_t size() const;
  // Marks the store's lock as poisoned, as an operation failing while holding
  // it does: every later check refuses.
  void poison();

  struct State;

 private:
  friend bool check(AbuseLimiter&, std::string_view, std::string_view, std::uint32_t, std::chrono::nanoseconds);
  std::unique_ptr<State> state_;
};

// True: the request may proceed (and was counted). False: refuse — over the
// limit, a limit of 0, or a poisoned store. Blocks only on the store's lock.
bool check(AbuseLimiter& limiter, std::string_view bucket, std::string_view client, std::uint32_t limit,
           std::chrono::nanoseconds window);

// The limiter's log event (target `quillmere_host::gateway::oauth_abuse`,
// class `oauth_rate_limited`): a warning over the limit, a debug line when
// failing closed.
void log_rate_limited(std::string_view bucket, std::string_view client, bool over_limit);

}  // namespace quillmere::host::gateway::oauth_abuse

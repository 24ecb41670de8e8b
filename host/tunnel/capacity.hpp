#pragma once
// The remote tunnel's admission budgets: one set per serve, shared by the
// serve task, every connection and every request, never stored.
//
// - connection permits: one per open connection (the serve task waits for one
//   before each accept);
// - in-flight permits: one per authenticated `/mcp` request until its
//   response is ready (only tried: a request with no free permit is refused,
//   never queued);
// - the pre-authentication bucket: every request that presents a bearer token
//   spends one token before the token is verified, so verification (which may
//   fetch the provider's documents) runs at a bounded rate across all callers;
// - the per-subject limiter: one bucket per verified, admitted subject, at most
//   256 subjects, the least recently seen forgotten first;
// - the fixed header cap and the header, body and lifetime durations.
//
// The buckets refill continuously (rate per second = per-minute figure / 60)
// up to their burst and start full. Every operation takes the instant it acts
// at, or reads the budgets' clock, so tests drive time by hand. Nothing here
// touches the network or Asio.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::host::tunnel {

using MonoInstant = std::chrono::steady_clock::time_point;
using MonoClock = std::function<MonoInstant()>;

// A token bucket; every figure is a double.
struct TunnelBucket {
  double capacity = 0;  // the burst
  double rate = 0;      // tokens per second
  double tokens = 0;
  MonoInstant last_refill{};
};

// A counting semaphore whose permits release themselves when dropped. A
// permit keeps the pool's state alive, so it may outlive the pool object.
class Permits {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();
    explicit operator bool() const { return state_ != nullptr; }
    // Gives the permit back now (no-op when already given back).
    void release();

   private:
    friend class Permits;
    struct State;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit Permits(std::size_t count);
  Permits(const Permits&) = delete;
  Permits& operator=(const Permits&) = delete;

  // A free permit now, or nothing (none free, or the pool is closed).
  std::optional<Permit> try_take();
  // Calls `ready` with a permit as soon as one is free: at once (on this
  // thread) when one is free now, else on the thread that releases one, in
  // the order of the waits. A closed pool drops the waiter without a call.
  void take_when_free(std::function<void(Permit)> ready);
  // Refuses every later take and drops the waiting callbacks.
  void close();

  std::size_t total() const;
  std::size_t available() const;

 private:
  std::shared_ptr<Permit::State> state_;
};

// Per-subject request buckets. Keys are token subjects that passed
// verification and the subject check; an ordered map keeps every lookup
// logarithmic whatever subjects a provider mints.
struct SubjectLimiter {
  struct Entry {
    TunnelBucket bucket;
    MonoInstant last_seen{};
  };
  SubjectLimiter(std::uint32_t per_minute, std::uint32_t burst) : per_minute(per_minute), burst(burst) {}

  std::mutex mutex;  // held only for the lookup and the bucket arithmetic
  std::uint32_t per_minute;
  std::uint32_t burst;
  std::map<std::string, Entry, std::less<>> entries;
};

inline constexpr std::size_t kMaxSubjects = 256;
inline constexpr std::uint64_t kHeaderCap = 16384;
inline constexpr std::chrono::seconds kHeaderReadTimeout{5};
inline constexpr std::chrono::seconds kBodyCompletionTimeout{15};
inline constexpr std::chrono::seconds kConnectionLifetime{60};
inline constexpr std::size_t kBodyLimit = 1048576;

struct TunnelBudgets {
  TunnelBudgets(std::size_t connection_permits, std::size_t in_flight_permits, std::uint32_t preauth_per_minute,
                std::uint32_t preauth_burst, std::uint32_t subject_per_minute, std::uint32_t subject_burst,
                MonoClock clock);
  TunnelBudgets(const TunnelBudgets&) = delete;
  TunnelBudgets& operator=(const TunnelBudgets&) = delete;

  MonoClock clock;
  SubjectLimiter subjects;
  std::mutex preauth_mutex;
  TunnelBucket preauth;
  std::uint64_t header_cap = kHeaderCap;
  Permits connections;
  Permits in_flight;
  std::chrono::seconds header_read_timeout = kHeaderReadTimeout;
  std::chrono::seconds body_completion_timeout = kBodyCompletionTimeout;
  std::chrono::seconds connection_lifetime = kConnectionLifetime;

  MonoInstant now() const { return clock(); }
};

// The six figures of a budget set.
struct BudgetFigures {
  std::uint32_t connection_permits;
  std::uint32_t in_flight_permits;
  std::uint32_t preauth_per_minute;
  std::uint32_t preauth_burst;
  std::uint32_t subject_per_minute;
  std::uint32_t subject_burst;
};
inline constexpr BudgetFigures kDefaultBudgets{16, 4, 60, 10, 30, 5};
inline constexpr BudgetFigures kRelaxedBudgets{32, 16, 600, 100, 300, 50};

inline constexpr std::string_view kRelaxedVariable = "QUILLMERE_TUNNEL_DOGFOOD_RELAXED";

namespace capacity {

// A full bucket created at `now`.
TunnelBucket new_bucket(std::uint32_t per_minute, std::uint32_t burst, MonoInstant now);
// Refills by the time since the last refill (none when `now` is not later),
// capped at the capacity, then takes one token when at least one is there.
// A refused take keeps the refill and moves `last_refill` to `now`.
bool take_token(TunnelBucket& bucket, MonoInstant now);

// Budgets with those figures, the fixed header cap and durations, and a full
// pre-authentication bucket. The clock defaults to the steady clock.
std::shared_ptr<TunnelBudgets> new_budgets(std::size_t connection_permits, std::size_t in_flight_permits,
                                           std::uint32_t preauth_per_minute, std::uint32_t preauth_burst,
                                           std::uint32_t subject_per_minute, std::uint32_t subject_burst,
                                           MonoClock clock = {});
std::shared_ptr<TunnelBudgets> new_budgets(const BudgetFigures& figures, MonoClock clock = {});

// Whether `subject` may make one more request at `now`. A new subject gets a
// full bucket; when 256 subjects are already held, the one seen least
// recently (the first found among equal instants) is forgotten first.
bool take_subject_token(SubjectLimiter& limiter, std::string_view subject, MonoInstant now);

// One token of the shared pre-authentication bucket at the budgets' clock.
bool take_preauth_token(TunnelBudgets& budgets);

// The relaxed set is chosen by "1" exactly, or "true" or "yes" in any ASCII
// case (nothing trimmed); anything else, or no variable, is the default set.
bool relaxed_requested(std::optional<std::string_view> value);

}  // namespace capacity

// The budgets of one serve: the relaxed set when QUILLMERE_TUNNEL_DOGFOOD_RELAXED
// asks for it, else the default set.
std::shared_ptr<TunnelBudgets> dogfood_relaxed();

}  // namespace quillmere::host::tunnel

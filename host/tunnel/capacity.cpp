/*
 * Keeps the tunnel's two kinds of limit: counted permits, and token buckets that refill with time.
 * A pool and its permits share one `State`, so giving a permit back reaches the counter or the
 * oldest waiter without going through the pool object. The bucket arithmetic itself takes no lock;
 * `take_subject_token` and `take_preauth_token` hold the mutex that guards their bucket around it.
 * Waiting callbacks are both called and destroyed outside the pool's lock, because either may come
 * back into the same pool.
 */
#include "host/tunnel/capacity.hpp"

#include <cstdlib>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace quillmere::host::tunnel {

// ---- permits -----------------------------------------------------------------------------------

struct Permits::Permit::State {
  mutable std::mutex mutex;
  std::size_t total = 0;
  std::size_t free = 0;
  bool closed = false;
  // Holds entries only while `free` is 0: a wait is queued only then, and a release serves a
  // waiter instead of raising `free`. So `try_take` can't overtake the queue.
  std::deque<std::function<void(Permit)>> waiters;
};

Permits::Permit& Permits::Permit::operator=(Permit&& other) noexcept {
  // Without this check, a self-assignment would give back the permit it is meant to keep.
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Permits::Permit::~Permit() { release(); }

// Also runs from the destructor and the noexcept assignment, so a waiter's callback must not
// throw: an exception escaping there ends the process.
void Permits::Permit::release() {
  if (!state_) return;
  // The local pointer empties this permit first, making a second release a no-op, and keeps the
  // mutex alive until the lock on it is gone.
  auto state = std::move(state_);
  state_.reset();
  // A freed permit goes to the oldest waiter, called outside the lock.
  std::function<void(Permit)> next;
  {
    std::lock_guard lock(state->mutex);
    if (!state->closed && !state->waiters.empty()) {
      next = std::move(state->waiters.front());
      state->waiters.pop_front();
    } else {
      ++state->free;
    }
  }
  // The permit passes on without touching `free`, so no other taker can slip in between. If the
  // callback drops it at once, its destructor serves the next waiter, nested on this same stack.
  if (next) next(Permit(std::move(state)));
}

Permits::Permits(std::size_t count) : state_(std::make_shared<Permit::State>()) {
  state_->total = count;
  state_->free = count;
}

std::optional<Permits::Permit> Permits::try_take() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed || state_->free == 0) return std::nullopt;
  --state_->free;
  return Permit(state_);
}

void Permits::take_when_free(std::function<void(Permit)> ready) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    if (state_->free == 0) {
      state_->waiters.push_back(std::move(ready));
      return;
    }
    // Counted under the lock, but `ready` is called after it: the mutex is not recursive, and the
    // callback may use this pool.
    --state_->free;
  }
  ready(Permit(state_));
}

void Permits::close() {
  std::deque<std::function<void(Permit)>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->waiters);
  }
  // Destroyed outside the lock: a waiter may own permits of its own.
}

std::size_t Permits::total() const {
  std::lock_guard lock(state_->mutex);
  return state_->total;
}

std::size_t Permits::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed ? 0 : state_->free;
}

// ---- budgets -----------------------------------------------------------------------------------

TunnelBudgets::TunnelBudgets(std::size_t connection_permits, std::size_t in_flight_permits,
                             std::uint32_t preauth_per_minute, std::uint32_t preauth_burst,
                             std::uint32_t subject_per_minute, std::uint32_t subject_burst, MonoClock c)
    : clock(c ? std::move(c) : MonoClock([] { return std::chrono::steady_clock::now(); })),
      subjects(subject_per_minute, subject_burst),
      preauth(capacity::new_bucket(preauth_per_minute, preauth_burst, clock())),
      connections(connection_permits),
      in_flight(in_flight_permits) {}

namespace capacity {

// With the default subject figures, 30 per minute and a burst of 5, this gives 0.5 tokens per
// second and 5 tokens to start with.
TunnelBucket new_bucket(std::uint32_t per_minute, std::uint32_t burst, MonoInstant now) {
  TunnelBucket bucket;
  bucket.capacity = static_cast<double>(burst);
  bucket.rate = static_cast<double>(per_minute) / 60.0;
  bucket.tokens = bucket.capacity;
  bucket.last_refill = now;
  return bucket;
}

bool take_token(TunnelBucket& bucket, MonoInstant now) {
  double elapsed = 0;
  if (now > bucket.last_refill) {
    const auto span = now - bucket.last_refill;
    // Whole seconds and the remainder are converted separately: 1.5 s becomes 1 plus 500000000 /
    // 1e9.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(span - whole);
    elapsed = static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
  }
  bucket.last_refill = now;
  double available = bucket.tokens + elapsed * bucket.rate;
  if (available > bucket.capacity) available = bucket.capacity;
  if (available >= 1.0) {
    bucket.tokens = available - 1.0;
    return true;
  }
  // Keeping the fraction lets frequent callers still earn a token. At 0.5 per second, 0.2 tokens
  // become 0.7 after 1 s (refused) and 1.2 after another (taken, leaving 0.2).
  bucket.tokens = available;
  return false;
}

std::shared_ptr<TunnelBudgets> new_budgets(std::size_t connection_permits, std::size_t in_flight_permits,
                                           std::uint32_t preauth_per_minute, std::uint32_t preauth_burst,
                                           std::uint32_t subject_per_minute, std::uint32_t subject_burst,
                                           MonoClock clock) {
  return std::make_shared<TunnelBudgets>(connection_permits, in_flight_permits, preauth_per_minute, preauth_burst,
                                         subject_per_minute, subject_burst, std::move(clock));
}

std::shared_ptr<TunnelBudgets> new_budgets(const BudgetFigures& f, MonoClock clock) {
  return new_budgets(f.connection_permits, f.in_flight_permits, f.preauth_per_minute, f.preauth_burst,
                     f.subject_per_minute, f.subject_burst, std::move(clock));
}

bool take_subject_token(SubjectLimiter& limiter, std::string_view subject, MonoInstant now) {
  std::lock_guard lock(limiter.mutex);
  auto it = limiter.entries.find(subject);
  if (it == limiter.entries.end()) {
    // Entries are dropped only here, when a new subject meets a full map; the scan is linear but
    // bounded by `kMaxSubjects`. A forgotten subject that returns starts again with a full bucket.
    if (limiter.entries.size() >= kMaxSubjects) {
      auto oldest = limiter.entries.begin();
      for (auto scan = limiter.entries.begin(); scan != limiter.entries.end(); ++scan) {
        if (scan->second.last_seen < oldest->second.last_seen) oldest = scan;
      }
      limiter.entries.erase(oldest);
    }
    SubjectLimiter::Entry entry{new_bucket(limiter.per_minute, limiter.burst, now), now};
    it = limiter.entries.emplace(std::string(subject), entry).first;
  }
  // Updated before the take, so a refused request also counts as seen and keeps its drained bucket
  // from looking idle.
  it->second.last_seen = now;
  return take_token(it->second.bucket, now);
}

bool take_preauth_token(TunnelBudgets& budgets) {
  const auto now = budgets.now();
  std::lock_guard lock(budgets.preauth_mutex);
  return take_token(budgets.preauth, now);
}

bool relaxed_requested(std::optional<std::string_view> value) {
  if (!value) return false;
  if (*value == "1") return true;
  const std::string lower = common::ascii_lower(*value);
  return lower == "true" || lower == "yes";
}

}  // namespace capacity

std::shared_ptr<TunnelBudgets> dogfood_relaxed() {
  // `getenv` needs a terminated string, which a `string_view` doesn't promise, hence the
  // temporary.
  const char* raw = std::getenv(std::string(kRelaxedVariable).c_str());
  const bool relaxed =
      capacity::relaxed_requested(raw ? std::optional<std::string_view>(raw) : std::nullopt);
  return capacity::new_budgets(relaxed ? kRelaxedBudgets : kDefaultBudgets);
}

}  // namespace quillmere::host::tunnel

/*
 * Counts observations in memory per UTC day and passes them to the spool together with the consent
 * epoch. The counters are guarded by day_mu_ and the remembered epoch by epoch_mu_; the two locks
 * are never held together here. A flush writes its batch just when the epoch on disk still equals
 * the remembered one, and otherwise drops it. The first consent observation may run on its own
 * thread, which the destructor waits for.
 */
#include "telemetry/recorder.hpp"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "common/log.hpp"
#include "telemetry/consent.hpp"
#include "telemetry/spool.hpp"

namespace quillmere::telemetry::recorder {

namespace {

constexpr std::string_view kTarget = "quillmere_telemetry::recorder";

}  // namespace

// Names missing here are created with zero counters and then added to. All sums saturate, so a
// merge cannot wrap a counter.
void DayAggregates::merge_from(const DayAggregates& other) {
  for (const auto& [name, c] : other.actions) {
    auto& t = actions[name];
    t.calls = sat_add(t.calls, c.calls);
    t.errors = sat_add(t.errors, c.errors);
    t.gated_calls = sat_add(t.gated_calls, c.gated_calls);
  }
  for (const auto& [name, classes] : other.errors_by_class) {
    auto& t = errors_by_class[name];
    for (const auto& [cls, n] : classes) t[cls] = sat_add(t[cls], n);
  }
  latency.le50 = sat_add(latency.le50, other.latency.le50);
  latency.le200 = sat_add(latency.le200, other.latency.le200);
  latency.le1000 = sat_add(latency.le1000, other.latency.le1000);
  latency.le5000 = sat_add(latency.le5000, other.latency.le5000);
  latency.gt5000 = sat_add(latency.gt5000, other.latency.gt5000);
  approval.approved = sat_add(approval.approved, other.approval.approved);
  approval.denied = sat_add(approval.denied, other.approval.denied);
  approval.expired = sat_add(approval.expired, other.approval.expired);
  unknown_action_attempts = sat_add(unknown_action_attempts, other.unknown_action_attempts);
}

// Plain byte comparisons keep the result independent of the locale. "a_1" passes, while "_a", "A1"
// and "a-1" do not.
bool name_in_shape(std::string_view name, std::size_t limit) {
  if (name.empty() || name.size() > limit) return false;
  if (name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name.substr(1))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::string day_key(std::int64_t secs) {
  using namespace std::chrono;
  std::int64_t days = secs / 86400;
  // Integer division rounds toward zero, so times before 1970 need one day less: for -1 the
  // quotient is 0 and the remainder -1, which gives day -1.
  if (secs % 86400 < 0) --days;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  const int y = static_cast<int>(ymd.year());
  // Years that do not fit four digits get a fixed key, so the result is one that parse_day_key
  // accepts.
  if (!ymd.ok() || y < 0 || y > 9999) return "1970-01-01";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", y, static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// Returns days since 1970-01-01, so two results can be subtracted to get a distance in days. The
// length and digits must match exactly, and the calendar check refuses dates such as 30 February.
std::optional<std::int64_t> parse_day_key(std::string_view key) {
  if (key.size() != 10 || key[4] != '-' || key[7] != '-') return std::nullopt;
  int v[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8}, lens[3] = {4, 2, 2};
  for (int i = 0; i < 3; ++i)
    for (std::size_t k = 0; k < lens[i]; ++k) {
      const char c = key[starts[i] + k];
      if (c < '0' || c > '9') return std::nullopt;
      v[i] = v[i] * 10 + (c - '0');
    }
  using namespace std::chrono;
  const year_month_day ymd{year{v[0]}, month{static_cast<unsigned>(v[1])}, day{static_cast<unsigned>(v[2])}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd}.time_since_epoch().count();
}

// Entries leave from the front of the map. Day keys are padded with zeros, so their text order is
// also their date order.
void trim_days(DayMap& days) {
  while (days.size() > kMaxDays) days.erase(days.begin());
}

// ---- Recorder ---------------------------------------------------------------------------------

Recorder::Recorder(std::filesystem::path config_dir, Clock clock)
    : config_dir_(std::move(config_dir)), clock_(std::move(clock)) {
  // Gives the first flush an epoch to compare with; without a usable ledger it is empty.
  recorded_epoch_ = consent::epoch_of(consent::read_ledger(config_dir_));
  (void)refused();
}

// A true result from refuse_linked_telemetry_dir means the directory can be used, so the sense is
// reversed here. The atomic exchange lets a single caller give the warning even when several
// threads arrive at once.
bool Recorder::refused() {
  if (refuse_linked_telemetry_dir(config_dir_)) return false;
  // Said once per process: the process goes on serving, without telemetry.
  if (!warned_link_.exchange(true))
    common::log::warn(kTarget, "telemetry: the directory is a symbolic link; refusing to use it, no telemetry is recorded",
                      {{"path", telemetry_dir(config_dir_).string()}});
  return true;
}

void Recorder::observe(const Observation& o) {
  // Tested before the day is looked up, so a bad name cannot create an empty day.
  if (!name_in_shape(o.action, kActionNameLimit)) {
    common::log::debug(kTarget, "telemetry: dropped an observation with an out-of-shape action name");
    return;
  }
  const std::string day = day_key(clock_());
  std::lock_guard lock(day_mu_);
  DayAggregates& d = days_[day];
  auto it = d.actions.find(o.action);
  if (it == d.actions.end()) it = d.actions.emplace(o.action, ActionCounters{}).first;
  ActionCounters& a = it->second;
  a.calls = sat_add(a.calls, 1);
  if (o.is_error) a.errors = sat_add(a.errors, 1);
  if (o.gated) a.gated_calls = sat_add(a.gated_calls, 1);
  // A class name that is missing or out of shape is left out while the error itself stays counted,
  // so the classes can add up to less than errors.
  if (o.is_error && o.error_class && name_in_shape(*o.error_class, kClassNameLimit)) {
    auto& classes = d.errors_by_class[o.action];
    auto& n = classes[*o.error_class];
    n = sat_add(n, 1);
  }
  if (o.has_latency) {
    // Time spent at the gate is taken off, and a gate longer than the whole call gives zero. 1230
    // ms with 1000 ms at the gate leaves 230, which falls in le1000. Fractions are cut, so 50.9 ms
    // still counts as le50.
    const auto latency = o.gate > o.elapsed ? std::chrono::nanoseconds{0} : o.elapsed - o.gate;
    const auto m = std::chrono::duration_cast<std::chrono::milliseconds>(latency).count();
    std::uint64_t& bucket = m <= 50     ? d.latency.le50
                            : m <= 200  ? d.latency.le200
                            : m <= 1000 ? d.latency.le1000
                            : m <= 5000 ? d.latency.le5000
                                        : d.latency.gt5000;
    bucket = sat_add(bucket, 1);
  }
  if (o.gated) {
    switch (o.verdict) {
      case Verdict::Approved: d.approval.approved = sat_add(d.approval.approved, 1); break;
      case Verdict::Denied: d.approval.denied = sat_add(d.approval.denied, 1); break;
      case Verdict::Expired: d.approval.expired = sat_add(d.approval.expired, 1); break;
      case Verdict::None: break;
    }
  }
  trim_days(days_);
}

void Recorder::observe_unknown_action() {
  const std::string day = day_key(clock_());
  std::lock_guard lock(day_mu_);
  auto& d = days_[day];
  d.unknown_action_attempts = sat_add(d.unknown_action_attempts, 1);
  trim_days(days_);
}

void Recorder::flush(std::int64_t now) {
  if (refused()) {
    // Counts gathered so far are dropped, since they cannot be stored while the directory is
    // refused.
    std::lock_guard lock(day_mu_);
    days_.clear();
    return;
  }
  // Comes before the ledger is read, so a change of the switch since the last flush is already
  // reflected in the epoch compared below.
  consent::advance_observation(config_dir_, now);
  const std::optional<std::string> stamp = consent::epoch_of(consent::read_ledger(config_dir_));
  DayMap batch;
  {
    std::lock_guard lock(day_mu_);
    // The swap takes the counts and leaves an empty map in one short locked step, so observe is
    // not held up by the file work.
    batch.swap(days_);
  }
  // Read again after the swap, so a change of epoch while the batch was being taken is noticed as
  // well.
  const std::optional<std::string> current = consent::epoch_of(consent::read_ledger(config_dir_));
  bool changed;
  {
    std::lock_guard lock(epoch_mu_);
    // The new epoch is remembered even when the batch is dropped. If A was remembered and the
    // ledger now says B, this batch is lost, but the next one is written as long as B still
    // stands.
    changed = recorded_epoch_ != current;
    recorded_epoch_ = current;
  }
  if (changed) {
    common::log::debug(kTarget, "telemetry: consent epoch changed since these observations were recorded — discarded");
    return;
  }
  if (batch.empty()) return;
  spool::write_delta(config_dir_, day_key(clock_()), batch, stamp);
}

// The thread uses this object, and destroying a std::thread that is still joinable ends the
// process, so it must be joined first.
Recorder::~Recorder() { await_consent_at_start(); }

// Call await_consent_at_start before calling this again, because assigning over a joinable
// std::thread ends the process.
void Recorder::observe_consent_at_start(std::int64_t now) {
  if (refused()) return;
  const auto observe = [this, now] {
    consent::advance_observation(config_dir_, now);
    std::optional<std::string> current = consent::epoch_of(consent::read_ledger(config_dir_));
    std::lock_guard lock(epoch_mu_);
    recorded_epoch_ = std::move(current);
  };
  try {
    start_observation_ = std::thread(observe);
  } catch (const std::system_error&) {
    // If no thread can be started, the observation runs here and the caller waits for it.
    observe();
  }
}

void Recorder::await_consent_at_start() {
  // The test makes repeated calls harmless, including the one from the destructor and the case
  // where no thread was started.
  if (start_observation_.joinable()) start_observation_.join();
}

DayMap Recorder::counted() const {
  // The copy is made under the lock, so the caller can read it while new observations arrive.
  std::lock_guard lock(day_mu_);
  return days_;
}

}  // namespace quillmere::telemetry::recorder

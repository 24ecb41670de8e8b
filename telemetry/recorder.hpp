#pragma once
// Per-day call counters and the recorder that fills them in a serving
// process. The recorder counts whatever it is told; consent acts through the
// epoch stamp at flush time and at upload.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "telemetry/telemetry.hpp"

namespace quillmere::telemetry::recorder {

inline constexpr std::uint64_t kCounterMax = UINT64_MAX;
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kCounterMax - b ? kCounterMax : a + b; }

struct ActionCounters {
  std::uint64_t calls = 0;
  std::uint64_t errors = 0;
  std::uint64_t gated_calls = 0;
  bool operator==(const ActionCounters&) const = default;
};

struct LatencyBuckets {
  std::uint64_t le50 = 0;
  std::uint64_t le200 = 0;
  std::uint64_t le1000 = 0;
  std::uint64_t le5000 = 0;
  std::uint64_t gt5000 = 0;
  bool operator==(const LatencyBuckets&) const = default;
};

struct ApprovalCounters {
  std::uint64_t approved = 0;
  std::uint64_t denied = 0;
  std::uint64_t expired = 0;
  bool operator==(const ApprovalCounters&) const = default;
};

using ClassCounts = std::map<std::string, std::uint64_t, std::less<>>;

struct DayAggregates {
  std::map<std::string, ActionCounters, std::less<>> actions;
  std::map<std::string, ClassCounts, std::less<>> errors_by_class;
  LatencyBuckets latency;
  ApprovalCounters approval;
  std::uint64_t unknown_action_attempts = 0;

  // Adds every counter of `other` (saturating).
  void merge_from(const DayAggregates& other);
  bool operator==(const DayAggregates&) const = default;
};

// Day key ("%Y-%m-%d", UTC) -> counts; ascending keys are chronological.
using DayMap = std::map<std::string, DayAggregates, std::less<>>;

inline constexpr std::size_t kMaxDays = 31;
inline constexpr std::size_t kActionNameLimit = 128;
inline constexpr std::size_t kClassNameLimit = 64;

// 1..limit bytes, `[a-z][a-z0-9_]*`.
bool name_in_shape(std::string_view name, std::size_t limit);
// The UTC date of `secs`; 1970-01-01 when the date has no four-digit year.
std::string day_key(std::int64_t secs);
// Days since 1970-01-01 of a well-formed day key (exactly 10 bytes, a real
// calendar date); nothing otherwise.
std::optional<std::int64_t> parse_day_key(std::string_view key);
// Drops the oldest days until at most 31 remain.
void trim_days(DayMap& days);

enum class Verdict { None, Approved, Denied, Expired };

// One finished tool call.
struct Observation {
  std::chrono::nanoseconds elapsed{0};
  std::chrono::nanoseconds gate{0};
  std::string action;
  std::optional<std::string> error_class;
  bool is_error = false;
  bool gated = false;
  bool has_latency = true;
  Verdict verdict = Verdict::None;
};

class Recorder {
 public:
  // The recorded epoch starts at the ledger's current epoch.
  explicit Recorder(std::filesystem::path config_dir, Clock clock = system_now);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void observe(const Observation& observation);
  void observe_unknown_action();
  // Moves the counts out and writes them as one delta stamped with the
  // current epoch, or drops them when the epoch changed since they began.
  void flush(std::int64_t now);

  // A copy of what has been counted since the last flush.
  DayMap counted() const;

  // The consent observation of a serving process's start, on a thread of
  // its own so that the start does not wait for it: it takes the consent
  // lock like every observation, counts itself in the ledger and carries out
  // a change of the switch nobody has observed yet. The recorder then takes
  // the epoch that observation left in force, so what it counted meanwhile
  // counts there, as if the observation had come before it. When no thread
  // can be started the observation runs on the caller's. Called once.
  void observe_consent_at_start(std::int64_t now);
  // Waits for that observation; the destructor does too.
  void await_consent_at_start();
  ~Recorder();

 private:
  std::filesystem::path config_dir_;
  Clock clock_;
  mutable std::mutex day_mu_;
  DayMap days_;
  std::mutex epoch_mu_;
  std::optional<std::string> recorded_epoch_;
  std::thread start_observation_;
  std::atomic<bool> warned_link_{false};
  // True (after one warning per process) while the telemetry directory is a
  // symbolic link: then nothing is observed, spooled or uploaded.
  bool refused();
};

}  // namespace quillmere::telemetry::recorder

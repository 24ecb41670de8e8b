#pragma once
// The upload envelope: the merge and cleanup of spooled day maps, the
// upload window, the 65536-byte cap with carry-over, the four event classes
// and the header.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "telemetry/recorder.hpp"

namespace quillmere::telemetry::envelope {

using recorder::DayAggregates;
using recorder::DayMap;

enum class EnvelopeLocale { fr, en, other };
std::string_view locale_text(EnvelopeLocale l);

struct EnvelopePlugin {
  std::string id;
  std::string version_major_minor;
  bool operator==(const EnvelopePlugin&) const = default;
};

// What the host supplies for one envelope.
struct HostSnapshot {
  std::string product_version;
  std::vector<EnvelopePlugin> plugins;
  EnvelopeLocale locale = EnvelopeLocale::other;
};

struct EnvelopeEvent {
  std::string cls;  // "e2".."e5"
  std::string day;
  // e2
  std::string action;
  recorder::ActionCounters counters;
  std::vector<std::pair<std::string, std::uint64_t>> errors_by_class;  // ascending names
  // e3, e4, e5
  recorder::LatencyBuckets latency;
  recorder::ApprovalCounters approval;
  std::uint64_t unknown_action_attempts = 0;
};

struct UploadEnvelope {
  std::string schema = "telemetry-1";
  std::string telemetry_id;
  std::string product_version;
  std::string os;
  std::string arch;
  EnvelopeLocale locale = EnvelopeLocale::other;
  std::vector<EnvelopePlugin> plugins;
  std::vector<EnvelopeEvent> events;
};

struct EnvelopeBatch {
  UploadEnvelope envelope;
  DayMap carry_over;
  std::uint64_t out_of_window_days = 0;
  std::uint64_t oversized_days = 0;
};

inline constexpr std::size_t kBodyCap = 65536;
inline constexpr std::size_t kMaxPlugins = 64;
inline constexpr std::size_t kMaxClassesPerAction = 256;

void merge_day_map(DayMap& into, const DayMap& delta);
void clean_day_map(DayMap& days);
bool in_upload_window(std::string_view day, std::string_view today);
std::vector<EnvelopeEvent> events_for_days(const DayMap& days, const std::vector<std::string>& keys);
UploadEnvelope assemble_envelope(std::string_view install_id, const HostSnapshot& snapshot,
                                 std::vector<EnvelopeEvent> events);
EnvelopeBatch build_body(std::string_view install_id, const HostSnapshot& snapshot, const DayMap& days,
                         std::string_view today, std::size_t cap);
// The measured form: compact, members in the envelope's own order.
std::string envelope_text(const UploadEnvelope& envelope);
// The value handed to the sender: members in ascending key order.
boost::json::value envelope_to_value(const UploadEnvelope& envelope);
std::pair<std::uint32_t, std::uint32_t> version_major_minor(std::string_view version);
bool plugin_id_in_shape(std::string_view id);
std::uint64_t total_calls(const DayMap& days);

}  // namespace quillmere::telemetry::envelope

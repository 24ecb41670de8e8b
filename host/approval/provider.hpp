#pragma once
// The approval provider contract: what every way of asking a person (terminal,
// desktop dialog, biometric helper, paired phone) implements, the verdict
// frame each of them hands back with its byte cap and reader, the errors a
// provider reports instead, the tier rule, and the reason normaliser.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/record.hpp"
#include "host/approval/payload.hpp"
#include "host/approval/policy.hpp"

namespace quillmere::host::approval {

using Deadline = std::chrono::steady_clock::time_point;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Sets the flag and wakes every provider sleeping between its polls, so a
// withdrawn call's request is withdrawn at once rather than at its next poll.
void cancel_now(const CancelFlag& cancel);
// Sleeps for `d`, or less when `cancel` is set (by `cancel_now`)
// meanwhile; true when it is set.
bool sleep_unless_cancelled(const CancelFlag& cancel, std::chrono::steady_clock::duration d);

enum class Decision { approved, denied };
std::string_view decision_name(Decision d);

// The verdict record every provider returns.
struct VerdictFrame {
  std::string nonce;
  std::string payload_hash;
  Decision decision = Decision::denied;
  std::optional<std::string> reason;
  bool operator==(const VerdictFrame&) const = default;
};

inline constexpr std::size_t kVerdictFrameCap = 65536;

// Compact JSON, members in the order nonce, payload_hash, decision, reason.
std::string verdict_frame_json(const VerdictFrame& frame);
// The frame as a JSON object (same member order), for records that embed it.
boost::json::object verdict_frame_object(const VerdictFrame& frame);
// Reads a frame out of a parsed JSON node: unknown members ignored, a null
// reason is absent, a decision other than approved/denied is an error.
std::expected<VerdictFrame, common::record::RecordError> verdict_frame_from_node(const common::record::Node& node);

struct VerdictFrameError {
  enum class Kind { Oversized, NotOneObject };
  Kind kind = Kind::NotOneObject;
  std::string text() const;
};

// At most 65536 bytes holding exactly one frame object and trailing white space.
std::expected<VerdictFrame, VerdictFrameError> verdict_frame_from_file(std::string_view bytes);

struct ProviderError {
  enum class Kind { Unavailable, Failed, FramingViolation, Expired };
  Kind kind = Kind::Failed;
  std::string detail;
  VerdictFrameError frame_error{};

  static ProviderError unavailable(std::string detail) { return {Kind::Unavailable, std::move(detail), {}}; }
  static ProviderError failed(std::string detail) { return {Kind::Failed, std::move(detail), {}}; }
  static ProviderError framing(VerdictFrameError e) { return {Kind::FramingViolation, {}, e}; }
  static ProviderError expired() { return {Kind::Expired, {}, {}}; }
  std::string text() const;
};

using ProviderResult = std::expected<VerdictFrame, ProviderError>;

// The failure detail of a ceremony whose call was cancelled while it waited.
inline constexpr std::string_view kCancelledBeforeAnswer =
    "the caller cancelled this request before the operator answered";

class ApprovalProvider {
 public:
  virtual ~ApprovalProvider() = default;
  virtual ProviderKind kind() const = 0;
  // A readiness check that prompts nobody; the text says what is missing.
  virtual std::expected<void, std::string> preflight() const = 0;
  virtual ProviderResult request(const payload::RenderPayload& payload, std::string_view canonical,
                                 Deadline deadline) const = 0;
  // Stops waiting once `cancel` is raised (the call was cancelled by its
  // client or cut off by its server's shutdown), withdrawing what it asked
  // and failing with kCancelledBeforeAnswer. A provider that cannot stop
  // does what `request` does.
  virtual ProviderResult request_cancellable(const payload::RenderPayload& payload, std::string_view canonical,
                                             Deadline deadline, const CancelFlag& cancel) const {
    (void)cancel;
    return request(payload, canonical, deadline);
  }
  // The call that `frame` answered was withdrawn before it ran (its server
  // stopped as the verdict came); a provider that keeps a history says so.
  virtual void verdict_withdrawn(const VerdictFrame& frame) const { (void)frame; }
};

// Whether the tier rule lets `kind` confirm a call of `risk`.
bool tier_allows(ProviderKind kind, RiskClass risk, bool allow_desktop_for_intense);

struct ReasonTooLong {
  std::size_t count = 0;
  std::string text() const;  // "reason is {} Unicode scalars, over the 500 cap"
};
inline constexpr std::size_t kReasonCap = 500;
// NFC, trimmed of Unicode white space; empty is absent; over 500 scalars refused.
std::expected<std::optional<std::string>, ReasonTooLong> normalize_reason(const std::optional<std::string>& reason);

// 16 bytes from the entropy source as 32 lower-case hex digits; nothing when
// the source fails. Tests may replace the source.
std::optional<std::string> draw_nonce();
std::string nonce_hex(const unsigned char* bytes, std::size_t n);
using EntropySource = bool (*)(unsigned char* out, std::size_t n);
// Fills `out` completely from the OS (partial reads continued, EINTR retried).
bool os_entropy(unsigned char* out, std::size_t n);
// Replaces the source used by draw_nonce and the mobile request id (tests).
void set_entropy_source_for_test(EntropySource source);
bool fill_entropy(unsigned char* out, std::size_t n);

}  // namespace quillmere::host::approval

#pragma once
// The render payload: the one record every approval ceremony shows and every
// verdict approves (bound by its `payload_hash`, SHA-256 of its canonical
// JSON), the gated call it is built from, the redacted parameter preview, and
// the freezing of a plugin's effect plan before it may be approved.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/record.hpp"
#include "host/approval/policy.hpp"

namespace quillmere::host::approval {

// What the dispatch hands to the gate for one tool call.
// A sub-action of a batch plan that would be gated as a call of its own: its
// plugin, its tool, the arguments it is called with, and the tool as it is
// now (what a standing approval must have been given for to reach it).
struct GatedSubAction {
  std::string plugin;
  std::string action;
  boost::json::value args;
  ToolSubject subject;
};

// What the provider that answered a call does when the call is withdrawn
// after its verdict came (the phone's history then says that the verdict was
// withdrawn): left here by the gate, run by the dispatch when it withdraws a
// call whose gate had taken a verdict. Runs at most once.
class AfterWithdrawal {
 public:
  void set(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
  }
  void run() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      fn.swap(fn_);
    }
    if (fn) fn();
  }

 private:
  std::mutex mu_;
  std::function<void()> fn_;
};

struct GatedCall {
  std::string plugin;
  std::string action;
  std::string summary;
  std::optional<std::string> risk_label;
  boost::json::value args;
  std::optional<boost::json::value> effect_plan;  // the frozen plan
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<AfterWithdrawal> after_withdrawal = std::make_shared<AfterWithdrawal>();
  RiskClass risk_class = RiskClass::write;
  // Whether the tool's calls must carry an effect plan (with `risk_class`,
  // the subject a standing approval must have been given for to reach it).
  bool effect_plan_required = false;
  ToolSubject subject() const { return ToolSubject{risk_class, effect_plan_required}; }
  // For a batch plan, its sub-actions that are gated as calls of their own: a
  // shortcut (learned policy, quiet window) approves the batch only when it
  // approves each of them as well.
  std::vector<GatedSubAction> gated_sub_actions;
};

// Secret-looking members blanked as "[REDACTED]" (member names only, any depth).
boost::json::value redact_secret_params(const boost::json::value& value);
// Whether any member at any depth has a secret-looking name (what
// `redact_secret_params` would blank); reads without copying.
bool has_secret_params(const boost::json::value& value);
// Appends to `out` what redact_secret_params blanks: every string (not
// empty) and number (as its JSON text) under a secret-looking member, so
// that text repeating them (a result that echoes an argument) is masked too.
void add_secret_param_values(const boost::json::value& value, std::vector<std::string>& out);
// Redacted canonical JSON of the arguments, display-safe and truncated.
std::string params_preview(const boost::json::value& arguments);

}  // namespace quillmere::host::approval

namespace quillmere::host::approval::payload {

struct RemoteProposer {
  std::string subject;
  std::string issuer;
  bool operator==(const RemoteProposer&) const = default;
};

struct RenderPayload {
  std::string nonce;
  std::string plugin;
  std::string action;
  std::string risk_class;
  std::optional<std::string> risk_label;
  std::string summary;
  std::optional<boost::json::value> effect_plan;
  std::string params_preview;
  std::string params_hash;
  std::int64_t expires_at = 0;
  std::optional<RemoteProposer> remote_proposer;
  std::optional<std::string> profile_id;
  std::optional<std::string> identity_id;
  std::optional<std::string> identity_display_name;
  std::optional<std::string> identity_kind;

  bool operator==(const RenderPayload&) const = default;

  // Reads a payload from JSON text; refuses unknown and duplicate members.
  static std::expected<RenderPayload, common::record::RecordError> from_json(std::string_view text);
};

std::expected<RenderPayload, common::record::RecordError> parse_render_payload(const boost::json::value& value);
// The JSON object (absent optional fields omitted), members in declaration order.
boost::json::value render_payload_json(const RenderPayload& payload);
std::string render_payload_canonical(const RenderPayload& payload);
// 64 lower-case hex digits, no prefix.
std::string payload_hash(const RenderPayload& payload);
// Exact byte comparison with `expected` (no case folding, no prefix stripping).
bool payload_hash_matches(const RenderPayload& payload, std::string_view expected);
std::string canonical_digest(const boost::json::value& value);

// Why an effect plan may not be frozen.
struct PlanReject {
  enum class Kind { Invalid, TooLarge };
  Kind kind = Kind::Invalid;
  std::string_view class_name() const {
    return kind == Kind::Invalid ? "effect_plan_invalid" : "effect_plan_too_large";
  }
  std::string_view error_class() const { return class_name(); }
};
std::string plan_reject_message(const PlanReject& reject, std::string_view tool_name);

inline constexpr std::size_t kMaxPlanBytes = 16384;

// The plan unchanged when it is display-stable and at most 16384 bytes of
// canonical JSON; stability is tested first.
std::expected<boost::json::value, PlanReject> freeze_effect_plan(const boost::json::value& plan);
// The display copy of a plan for the payload: the plan made display-safe
// (nothing is redacted), a placeholder when too large.
std::optional<boost::json::value> display_effect_plan(const std::optional<boost::json::value>& plan);

// The broker's filling of a payload for a gated call. The identity fields
// come from the profile's actor when a configuration directory and a
// non-empty profile id are known.
RenderPayload build_render_payload(const GatedCall& call, std::string nonce, std::int64_t request_timeout_secs,
                                   const std::optional<std::filesystem::path>& config_dir,
                                   std::string_view profile_id);

}  // namespace quillmere::host::approval::payload

#pragma once
// The approval gate: the gate entry decides from the effective policy whether
// a tool call runs unchecked, is refused outright, or goes to the broker; the
// broker tries the shortcuts that need no person (session grant, learned
// policy, quiet window) and otherwise runs one ceremony with the active
// provider under a fixed deadline, accepting only a verdict bound to the
// request. Every way it cannot decide ends in a refusal.
//
// The approval component around it: the install policy `approval.toml`
// (policy) and the per-profile overlays under `approval/overlays/` (overlay);
// the providers that ask a person (provider): the terminal and the desktop
// dialog through the spool `approvals/` (spool), the biometric helper
// (helper_provider) and the paired phone (mobile_provider), whose requests,
// verdicts, devices, history and session grants live in the mobile store
// `mobile_app/` (mobile_store, grants), served to phones by the app surface
// `/v1/app/` (app_surface); learned policies and quiet windows under
// `approval/` (learned_policies, quiet_windows, store_files); effect plans
// (payload, batch_plan); the management confirmation of a change that makes
// the host less safe (ceremony); and the gating journal
// `approval-gating-journal.jsonl`. Outside this folder, the dispatch keeps the
// effect journal `effect-journal/` (host/context/effect_journal.hpp) and the hazard
// latch `hazard-latch/` (host/context/hazard_latch.hpp); the `approval` and
// `approvals` commands live in host/approval/cli/.
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/approval/payload.hpp"
#include "host/approval/policy.hpp"
#include "host/approval/provider.hpp"

namespace quillmere::host::approval {

struct BrokerOutcome {
  enum class Kind { Approved, ApprovedByGrant, Refused, Expired };
  Kind kind = Kind::Refused;
  std::string grant_id;
  std::string message;
  std::string error_class;
  static BrokerOutcome refused(std::string error_class, std::string message) {
    return {Kind::Refused, {}, std::move(message), std::move(error_class)};
  }
};

struct GateOutcome {
  enum class Kind { Proceed, ApprovedByGrant, Refused };
  Kind kind = Kind::Proceed;
  std::string grant_id;
  std::string message;
  std::string error_class;
  std::string_view class_name() const { return error_class; }
};

// The one operation the dispatch needs of the broker; safe from many threads.
class ApprovalGate {
 public:
  virtual ~ApprovalGate() = default;
  virtual BrokerOutcome decide(const GatedCall& call, std::optional<ProviderKind> provider,
                               bool allow_desktop_for_intense) = 0;
};

class ApprovalBroker final : public ApprovalGate {
 public:
  // The broker with its fixed settings: the two spool providers given, the
  // biometric helper beside the executable, a mobile provider with no profile.
  ApprovalBroker(std::shared_ptr<ApprovalProvider> cli_confirm, std::shared_ptr<ApprovalProvider> app_dialog);

  BrokerOutcome decide(const GatedCall& call, std::optional<ProviderKind> provider,
                       bool allow_desktop_for_intense) override;

  void record_refusal();
  void clear_refusals();

  // Settings (the builder and tests set them before the first decision).
  std::string profile_id;
  std::optional<std::filesystem::path> mobile_dir;
  std::optional<std::filesystem::path> config_dir;
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(120);
  std::chrono::steady_clock::duration refusal_window = std::chrono::seconds(60);
  std::size_t cooldown_threshold = 10;
  std::array<std::shared_ptr<ApprovalProvider>, 4> providers;

 private:
  std::mutex refusals_mu_;
  std::deque<std::chrono::steady_clock::time_point> refusals_;
  bool refusals_broken_ = false;
  std::atomic<bool> in_flight_{false};
};

// `<config>/approvals` spool providers (50 ms polls), the mobile provider of
// the profile, session grants under `<config>/mobile_app`. Never fails.
std::shared_ptr<ApprovalBroker> build_broker(const std::filesystem::path& state_dir,
                                             const std::filesystem::path& config_dir, std::string_view profile_id);

// The gate entry. Blocks for as long as a ceremony takes.
GateOutcome gate_tool_call(RiskClass risk_class, Posture posture, std::optional<ProviderKind> provider,
                           const ActionRules* policy, ApprovalGate& broker, const GatedCall& call,
                           bool allow_desktop_for_intense);
GateOutcome gate_tool_call(const EffectivePolicy& policy, ApprovalGate& broker, const GatedCall& call);

// The refusal the posture gives a call before any provider or shortcut is
// consulted (a maintenance window opened outside a configured posture, a
// change while the policy file is missing), or nothing.
std::optional<GateOutcome> posture_refusal(Posture posture, RiskClass risk_class, const GatedCall& call);

}  // namespace quillmere::host::approval

namespace quillmere::host::approval::broker {

inline constexpr std::string_view kLogTarget = "quillmere_host::approval::broker";

std::string policy_missing_message();
std::string nonce_hex(const unsigned char* bytes, std::size_t n);

}  // namespace quillmere::host::approval::broker

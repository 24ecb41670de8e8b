/*
 * Decides whether a tool call may run. gate_tool_call applies the posture and the action rules
 * first; a call that is still gated goes to ApprovalBroker::decide, which makes its early
 * refusals, then looks for a standing approval (session grant, learned policy, quiet window), and
 * asks the active provider last. Nonce, canonical payload and hash are made once per decision, and
 * the provider's verdict has to carry the same nonce and hash. Decisions on one broker share a
 * mutex-guarded list of recent refusals and an atomic in-flight mark. A standing approval that
 * cannot be loaded or checked approves nothing; the decision moves on to the next step.
 */
#include "host/approval/broker.hpp"

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "host/approval/given_for.hpp"
#include "host/approval/grant_sig.hpp"
#include "host/approval/grants.hpp"
#include "host/approval/helper_provider.hpp"
#include "host/approval/learned_policies.hpp"
#include "host/approval/mobile_provider.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/approval/quiet_windows.hpp"
#include "host/approval/spool.hpp"
#include "host/clock.hpp"
#include "host/command_hint.hpp"

namespace quillmere::host::approval {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// These texts become the message of a refusal. The error class that goes with each is chosen where
// the refusal is returned, so a text and its class have to be kept in step by hand.
constexpr std::string_view kNoProvider =
    "Approval is configured but no usable provider is enrolled, so gated actions are denied. Ask the user to "
    "enroll a provider (or repair the approval policy) in the Quillmere app or CLI.";
constexpr std::string_view kCooldown =
    "The operator has refused or ignored several recent approval requests, so further requests are paused "
    "briefly. Stop retrying; ask the user how they want to proceed.";
constexpr std::string_view kPending =
    "Another approval request from this session is already awaiting the operator. Wait for it to resolve before "
    "retrying.";
constexpr std::string_view kNoEntropy =
    "The approval request could not be constructed (no OS entropy for the request nonce). The call was denied.";
constexpr std::string_view kBlocked =
    "The approval provider returned a verdict bound to a different request (nonce/payload mismatch). The call was "
    "blocked.";
// Used by gate_tool_call, not by decide: an expired ceremony leaves decide as the kind Expired
// with no text or class of its own.
constexpr std::string_view kTimeout =
    "Approval request expired after 120 s. The operator did not respond. Re-run the call to request approval "
    "again, or ask the user to adjust their approval policy in the Quillmere app.";
constexpr std::string_view kSecurityTierRequired =
    "Opening a maintenance / alert-suppression window (`rmm_maintenance_window` op:\"open\") requires a Configured "
    "Security-tier approval provider (Touch ID / Windows Hello / os_biometric). Under Unconfigured or ExplicitOff "
    "approval posture this open is refused fail-closed. Configure approval with a Security-tier provider, then "
    "retry. `op:\"close\"` and `rmm_maintenance_query` remain available in every posture.";

// The suffix is joined directly after "is not eligible", so a non-empty one has to bring its own
// leading space, as the app_dialog one does.
std::string tier_message(std::string_view provider, std::string_view suffix) {
  return "INTENSE actions require a security-tier approval provider (os_biometric or mobile_app); the active "
         "provider '" +
         std::string(provider) + "' is not eligible" + std::string(suffix) +
         ". Enable \"Allow Desktop for all actions\" in the Quillmere app Approval method screen to use Quillmere "
         "Desktop for INTENSE, or switch the active method to biometric / Mobile.";
}

std::string unavailable_message(std::string_view provider, std::string_view detail) {
  return "The active approval provider '" + std::string(provider) + "' is unavailable (" + std::string(detail) +
         "), so this gated action is denied. The user can repair or switch the provider in the Quillmere app — the "
         "broker never falls back to a weaker provider.";
}

std::string failed_message(std::string_view error_text) {
  return "The approval ceremony could not complete (" + std::string(error_text) +
         "); the call was denied. Re-run to request approval again.";
}

// The call's client cancelled it before anyone was asked: no prompt, no
// shortcut spent on it.
constexpr std::string_view kCancelledBeforePrompt = "the caller cancelled this request before the operator was asked";

// A call without a cancel flag can never count as cancelled. The flag is read afresh each time, so
// a later check can see a cancellation that an earlier one did not.
bool cancelled(const GatedCall& call) { return call.cancel && call.cancel->load(); }

std::string denied_message(RiskClass risk) {
  return "The operator denied this " + std::string(risk_class_name(risk)) +
         " action. Do not retry; ask the user how they want to proceed.";
}

// Releases the in-flight mark on every way out of a decision.
struct InFlightMark {
  // Stays null until this decision has taken the mark itself. A decision turned away because
  // another holds the mark therefore releases nothing when it returns.
  std::atomic<bool>* flag = nullptr;
  ~InFlightMark() {
    if (flag) flag->store(false);
  }
};

// Whether an rmm maintenance-window call may proceed outside a configured posture.
bool maintenance_open_refused(const GatedCall& call) {
  // The plugin name is compared without regard to ASCII case, the action name exactly.
  if (common::ascii_lower(call.plugin) != "rmm" || call.action != "rmm_maintenance_window") return false;
  const auto* args = call.args.if_object();
  // Arguments that do not state a readable op count as an open: a non-object, a missing op and a
  // non-string op all give true.
  if (!args) return true;
  const auto* op = args->if_contains("op");
  if (!op || !op->is_string()) return true;
  const std::string_view trimmed = common::trim_unicode_ws(op->as_string());
  // Blank text counts as an open too. " Open " is trimmed and lowered to "open" and gives true;
  // "close" gives false.
  return trimmed.empty() || common::ascii_lower(trimmed) == "open";
}

}  // namespace

ApprovalBroker::ApprovalBroker(std::shared_ptr<ApprovalProvider> cli_confirm,
                               std::shared_ptr<ApprovalProvider> app_dialog) {
  // The slot numbers are the integer values of ProviderKind, since decide indexes the array with
  // the cast enum. Reordering either side alone would send requests to the wrong provider.
  providers[0] = std::move(cli_confirm);
  providers[1] = std::move(app_dialog);
  providers[2] = std::make_shared<HelperProvider>(biometric_helper_path());
  // Built with an empty path and profile only to fill the slot; build_broker replaces it with one
  // bound to the real config directory.
  providers[3] = std::make_shared<MobileProvider>(fs::path(), std::string());
}

// Adds the time of one refusal; old entries are not dropped here but by the cooldown check in
// decide. If the list cannot grow, the refusal would go uncounted, so the broken flag is set
// instead and the exception does not reach the caller.
void ApprovalBroker::record_refusal() {
  std::lock_guard lock(refusals_mu_);
  if (refusals_broken_) return;
  try {
    refusals_.push_back(Clock::now());
  } catch (...) {
    refusals_broken_ = true;
  }
}

// Any approval, by a person or by a shortcut, ends the run of refusals. The broken flag is left
// set, so a broker that once failed to record a refusal keeps refusing with the cooldown error for
// the rest of its life.
void ApprovalBroker::clear_refusals() {
  std::lock_guard lock(refusals_mu_);
  if (!refusals_broken_) refusals_.clear();
}

// The steps run in order and the first one to return settles the call. An active provider is
// required even for calls a grant, policy or window would approve, because that check comes before
// all the shortcuts. Only a mismatched verdict and an operator's denial are recorded as refusals;
// the other refusals do not feed the cooldown.
BrokerOutcome ApprovalBroker::decide(const GatedCall& call, std::optional<ProviderKind> provider_kind,
                                     bool allow_desktop_for_intense) {
  // 1. An active provider.
  if (!provider_kind || !providers[static_cast<int>(*provider_kind)])
    return BrokerOutcome::refused("approval_unavailable", std::string(kNoProvider));
  const ApprovalProvider& provider = *providers[static_cast<int>(*provider_kind)];
  if (cancelled(call)) return BrokerOutcome::refused("approval_failed", failed_message(kCancelledBeforePrompt));

  // 2. Cooldown.
  {
    std::lock_guard lock(refusals_mu_);
    if (refusals_broken_) return BrokerOutcome::refused("approval_cooldown", std::string(kCooldown));
    // Entries are appended in time order on a steady clock, so dropping from the front until one
    // is inside the window is enough. With a threshold of 3, for example, three refusals within
    // the window pause the next call, and it passes again once the oldest has aged out.
    const auto now = Clock::now();
    while (!refusals_.empty() && refusals_.front() < now - refusal_window) refusals_.pop_front();
    if (refusals_.size() >= cooldown_threshold)
      return BrokerOutcome::refused("approval_cooldown", std::string(kCooldown));
  }

  // 3. One security-tier request at a time.
  InFlightMark mark;
  if (is_security_tier(*provider_kind)) {
    // The exchange tests and sets the mark in one operation, so of two simultaneous calls just one
    // goes on. The loser is refused at once instead of queueing.
    bool expected = false;
    if (!in_flight_.compare_exchange_strong(expected, true))
      return BrokerOutcome::refused("approval_pending", std::string(kPending));
    // Set only after the exchange succeeded. From here each return, and an exception too, frees
    // the mark through the destructor, which covers the whole ceremony.
    mark.flag = &in_flight_;
  }

  // 4. Nonce.
  auto nonce = draw_nonce();
  // Without a nonce no verdict could be tied to this request, so the call ends before a payload is
  // built or a shortcut tried.
  if (!nonce) return BrokerOutcome::refused("approval_failed", std::string(kNoEntropy));

  // 5. The payload.
  const auto timeout_secs = std::chrono::duration_cast<std::chrono::seconds>(request_timeout).count();
  // The payload gets the timeout in whole seconds, cut down: 1500 ms would be given as 1. The
  // nonce is moved in, so p.nonce is its only holder from here on.
  const payload::RenderPayload p =
      payload::build_render_payload(call, std::move(*nonce), timeout_secs, config_dir, profile_id);
  // This exact text goes to the provider and is what the hash covers. Changing p after this point
  // would leave the verdict bound to a payload that differs from it.
  const std::string canonical = payload::render_payload_canonical(p);
  const std::string hash = common::canonical::sha256_hex(canonical);

  // 6. Session grants.
  const bool batch = call.effect_plan && call.effect_plan->is_object() && call.effect_plan->as_object().contains("batch");
  // A batch is never approved by a grant, whose match looks at the carrying call alone. Both
  // directories are needed: one holds the grants, the other opens the device store.
  if (!batch && mobile_dir && config_dir) {
    const std::string target = grant_target(call.args);
    auto matched = match_session_grant(*mobile_dir, call.plugin, call.action, target, profile_id);
    // A grant approves a tool only while it is no riskier than it was armed for.
    if (matched && *matched &&
        covered_reaches((**matched).given_for, action_key(call.plugin, call.action), call.subject())) {
      const GrantRecord& grant = **matched;
      // A matching grant is not enough by itself. The device that issued it must still be on
      // record, not revoked and without an inactive owner; otherwise device stays empty and the
      // decision goes on to the next shortcut.
      auto store = mobile_store::open(*config_dir);
      std::optional<mobile_store::DeviceRecord> device;
      if (store)
        if (auto found = mobile_store::find_device(*store, grant.device_id);
            found && *found && !(*found)->revoked_at && !mobile_store::inactive_owner(*store, **found))
          device = std::move(**found);
      if (device) {
        // Only the key of the device named in the grant is offered, so a signature made by another
        // enrolled device does not verify.
        const std::vector<DeviceKey> keys{{device->device_id, device->public_key_spki_b64}};
        if (grant_sig::verify_grant(keys, grant, grant.signature_b64)) {
          // The last condition before approval: both the call and the value it returns have to be
          // true. Either failing leaves the grant unused and the call still undecided.
          auto consumed = grant_clock_floor(*mobile_dir, grant.grant_id, keys, &grant_sig::verify_stored_grant);
          if (consumed && *consumed) {
            (void)append_grant_history(*config_dir, GrantAutoApproval{call.plugin, call.action, target,
                                                                       grant.grant_id, profile_id, p.nonce, hash,
                                                                       call.plugin + ":" + call.action,
                                                                       clock::now_rfc3339()});
            // The result of the history append is discarded, so a failed write does not take back
            // the approval.
            clear_refusals();
            return BrokerOutcome{BrokerOutcome::Kind::ApprovedByGrant, grant.grant_id, {}, {}};
          }
        }
      }
    }
  }

  // 7-8. Learned policies and quiet windows. A batch plan runs its
  // sub-actions as calls of their own, so a shortcut approves it only when it
  // would approve the carrying call and each gated sub-action as single
  // calls; any other batch goes to the ceremony, which shows every
  // sub-action.
  if (config_dir) {
    // Each shortcut reaches a tool only while the tool is no riskier than it
    // was given for (approval_reaches).
    const auto every_call = [&](const auto& approves) {
      if (!approves(std::string_view(call.plugin), std::string_view(call.action), call.args, call.subject()))
        return false;
      // The carrying call is tested first, then each gated sub-action, and one miss fails the
      // whole call. Different policies or windows may cover different parts: one can match the
      // carrying call and another a sub-action. A call with no gated sub-actions is decided by the
      // first test alone.
      for (const auto& sub : call.gated_sub_actions)
        if (!approves(std::string_view(sub.plugin), std::string_view(sub.action), sub.args, sub.subject)) return false;
      return true;
    };
    // Learned policies are looked up by identity, so a call with none, or an empty one, skips
    // them. Quiet windows below are still tried.
    if (p.identity_id && !p.identity_id->empty()) {
      // The payload's profile wins over the broker's own; when neither is known the query carries
      // no profile.
      std::optional<std::string_view> policy_profile;
      if (p.profile_id) policy_profile = *p.profile_id;
      else if (!profile_id.empty()) policy_profile = profile_id;
      if (auto policies = load_learned_policies(*config_dir)) {
        // Holds views into the loaded policies, so it must not outlive them.
        std::vector<std::string_view> matched;
        const auto learned = [&](std::string_view plugin, std::string_view action, const json::value& args,
                                 const ToolSubject& now) {
          const auto query = learned_policy_query(*p.identity_id, policy_profile, plugin, action, args);
          // The first policy that both matches and still reaches the tool's present risk is taken.
          // One that matches but no longer reaches it is passed over, and a later policy can still
          // approve.
          for (const auto& policy : *policies)
            if (match_learned_policy(policy, query) && approval_reaches(policy.given_for, now)) {
              matched.push_back(policy.id);
              return true;
            }
          return false;
        };
        if (every_call(learned)) {
          // The carrying call is tested first, so front() exists here and names the policy that
          // matched it; ids matched for sub-actions are not logged.
          common::log::info(broker::kLogTarget, "learned approval policy matched; auto-approving",
                            {{"policy_id", std::string(matched.front())},
                             {"identity", *p.identity_id},
                             {"plugin", call.plugin},
                             {"action", call.action},
                             {"sub_actions", std::to_string(call.gated_sub_actions.size())}});
          clear_refusals();
          return BrokerOutcome{BrokerOutcome::Kind::Approved, {}, {}, {}};
        }
      }
    }

    const std::string window_profile = p.profile_id ? *p.profile_id : profile_id;
    // Windows are matched within a profile, so without one this step is skipped.
    if (!window_profile.empty()) {
      if (auto windows = load_quiet_windows(*config_dir)) {
        // Wall-clock time, unlike the steady clock used for cooldown and deadline. It is read
        // once, so the carrying call and its sub-actions are judged at the same moment.
        const auto now = static_cast<std::int64_t>(clock::unix_now());
        // Left empty when the call has no identity, which does not rule out quiet windows as it
        // does learned policies.
        std::optional<std::string_view> identity;
        if (p.identity_id && !p.identity_id->empty()) identity = *p.identity_id;
        std::vector<std::string_view> matched;
        // The caller's own windows and the profile-wide ones.
        const auto quiet = [&](std::string_view plugin, std::string_view action, const json::value&,
                               const ToolSubject& subject) {
          for (const auto& w : *windows)
            if (match_quiet_window(w, now, window_profile, identity, plugin, action) &&
                covered_reaches(w.given_for, action_key(plugin, action), subject)) {
              matched.push_back(w.id);
              return true;
            }
          return false;
        };
        if (every_call(quiet)) {
          common::log::info(broker::kLogTarget, "quiet window active; auto-approving without ceremony",
                            {{"quiet_id", std::string(matched.front())},
                             {"plugin", call.plugin},
                             {"action", call.action},
                             {"sub_actions", std::to_string(call.gated_sub_actions.size())}});
          clear_refusals();
          return BrokerOutcome{BrokerOutcome::Kind::Approved, {}, {}, {}};
        }
      }
    }
  }

  // 9. Tier rule.
  if (call.risk_class == RiskClass::intense && !may_approve_intense(*provider_kind, allow_desktop_for_intense)) {
    // Reached only by an intense call that no shortcut approved, since those return earlier. The
    // operator toggle can lift the rule for app_dialog; the text for cli_confirm offers no such
    // suffix.
    if (*provider_kind == ProviderKind::cli_confirm)
      return BrokerOutcome::refused("approval_provider_tier", tier_message("cli_confirm", ""));
    if (*provider_kind == ProviderKind::app_dialog && !allow_desktop_for_intense)
      return BrokerOutcome::refused(
          "approval_provider_tier",
          tier_message("app_dialog", " (Desktop blocked for INTENSE until the operator toggle is on)"));
  }

  // 10. Ceremony, unless the call was cancelled while it waited to be gated.
  if (cancelled(call)) return BrokerOutcome::refused("approval_failed", failed_message(kCancelledBeforePrompt));
  // The deadline starts here and not at the top of decide, so time spent on grants, policies and
  // windows is not taken from the operator's time to answer.
  const Deadline deadline = Clock::now() + request_timeout;
  auto result = provider.request_cancellable(p, canonical, deadline, call.cancel);

  // 11. The result.
  const std::string name(provider_name(*provider_kind));
  if (!result) {
    // A provider that fails has not given a refusal by the operator, so none of these cases
    // touches the refusal list.
    const ProviderError& e = result.error();
    switch (e.kind) {
      case ProviderError::Kind::Unavailable:
        return BrokerOutcome::refused("approval_unavailable", unavailable_message(name, e.detail));
      case ProviderError::Kind::Expired:
        return BrokerOutcome{BrokerOutcome::Kind::Expired, {}, {}, {}};
      default:
        return BrokerOutcome::refused("approval_failed", failed_message(e.text()));
    }
  }
  // Checked before the decision is read, so an approval meant for another request cannot pass.
  // Both values must match, and a mismatch counts toward the cooldown like a denial.
  if (result->nonce != p.nonce || result->payload_hash != hash) {
    record_refusal();
    return BrokerOutcome::refused("approval_blocked", std::string(kBlocked));
  }
  // Should the call be withdrawn before it acts on this verdict, its
  // provider is told.
  call.after_withdrawal->set(
      [answered = providers[static_cast<int>(*provider_kind)], frame = *result] { answered->verdict_withdrawn(frame); });
  // Tested after the withdrawal callback is set, so a denied verdict has one too. The callback
  // holds its own shared pointer to the provider and a copy of the frame, so it does not depend on
  // this function's locals.
  if (result->decision == Decision::denied) {
    record_refusal();
    return BrokerOutcome::refused("approval_denied", denied_message(call.risk_class));
  }
  clear_refusals();
  return BrokerOutcome{BrokerOutcome::Kind::Approved, {}, {}, {}};
}

std::shared_ptr<ApprovalBroker> build_broker(const fs::path& state_dir, const fs::path& config_dir,
                                             std::string_view profile_id) {
  std::optional<fs::path> mobile_dir;
  // If the directory cannot be prepared, mobile_dir stays empty and decide skips session grants;
  // the broker is still built and the other shortcuts still work.
  if (auto dir = mobile_store::ensure_dir(config_dir)) mobile_dir = *dir;
  auto broker = std::make_shared<ApprovalBroker>(
      std::make_shared<SpoolProvider>(ProviderKind::cli_confirm, state_dir, std::chrono::milliseconds(50)),
      std::make_shared<SpoolProvider>(ProviderKind::app_dialog, state_dir, std::chrono::milliseconds(50)));
  broker->providers[3] =
      std::make_shared<MobileProvider>(config_dir, std::string(profile_id), std::chrono::milliseconds(100));
  broker->profile_id = std::string(profile_id);
  broker->mobile_dir = mobile_dir;
  broker->config_dir = config_dir;
  return broker;
}

// Settles what the posture alone can refuse, without a broker or a provider. An empty result means
// no objection, not an approval: under a configured posture the action rules still have to be
// consulted.
std::optional<GateOutcome> posture_refusal(Posture posture, RiskClass risk_class, const GatedCall& call) {
  using K = GateOutcome::Kind;
  switch (posture) {
    case Posture::unconfigured:
    case Posture::explicit_off:
      if (maintenance_open_refused(call))
        return GateOutcome{K::Refused, {}, std::string(kSecurityTierRequired), "security_tier_required"};
      return std::nullopt;
    case Posture::configured_file_missing:
      // With the policy file missing there are no rules to judge by, so reads pass and every other
      // risk class is refused.
      if (risk_class == RiskClass::read) return std::nullopt;
      return GateOutcome{K::Refused, {}, broker::policy_missing_message(), "approval_policy_missing"};
    default:
      return std::nullopt;
  }
}

GateOutcome gate_tool_call(RiskClass risk_class, Posture posture, std::optional<ProviderKind> provider,
                           const ActionRules* policy, ApprovalGate& broker, const GatedCall& call,
                           bool allow_desktop_for_intense) {
  using K = GateOutcome::Kind;
  // Must come before the early return below, which lets through whatever is left in these three
  // postures. Swapped, a maintenance open or a non-read call without its policy file would run.
  if (auto refused = posture_refusal(posture, risk_class, call)) return std::move(*refused);
  if (posture == Posture::unconfigured || posture == Posture::explicit_off ||
      posture == Posture::configured_file_missing)
    return {};
  // An action the rules do not gate returns the same empty outcome as an approved one, and the
  // broker is never asked.
  if (!action_is_gated(posture, policy, call.plugin, call.action, ToolSubject{risk_class, call.effect_plan_required}))
    return {};
  BrokerOutcome outcome = broker.decide(call, provider, allow_desktop_for_intense);
  switch (outcome.kind) {
    case BrokerOutcome::Kind::Approved: return {};
    // Kept apart from a plain approval so that the grant's id reaches the caller.
    case BrokerOutcome::Kind::ApprovedByGrant: return {K::ApprovedByGrant, std::move(outcome.grant_id), {}, {}};
    case BrokerOutcome::Kind::Expired: return {K::Refused, {}, std::string(kTimeout), "approval_timeout"};
    case BrokerOutcome::Kind::Refused: break;
  }
  return {K::Refused, {}, std::move(outcome.message), std::move(outcome.error_class)};
}

// Unpacks the effective policy for the overload above. The rules are passed as a raw pointer, so
// the policy has to stay alive until the decision returns, ceremony included.
GateOutcome gate_tool_call(const EffectivePolicy& policy, ApprovalGate& broker, const GatedCall& call) {
  return gate_tool_call(call.risk_class, policy.posture, policy.provider, policy.actions.get(), broker, call,
                        policy.allow_desktop_for_intense);
}

}  // namespace quillmere::host::approval

namespace quillmere::host::approval::broker {

std::string policy_missing_message() {
  return "Approval was configured on this install, but the approval policy file (approval.toml) is missing — it "
         "may have been deleted, half-restored, or mangled by file sync. Refusing to silently reopen to the "
         "wide-open default. Restore approval.toml from backup or reconfigure approval in the Quillmere app to "
         "resume gating, or run `" + program_command("approval reset") +
         "` to intentionally clear the configured marker and return to the wide-open default.";
}

std::string nonce_hex(const unsigned char* bytes, std::size_t n) { return approval::nonce_hex(bytes, n); }

}  // namespace quillmere::host::approval::broker

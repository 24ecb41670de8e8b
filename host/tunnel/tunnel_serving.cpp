// The serving side of the tunnel's policy: loading the profile a tunnel
// serves, the policy as the host context's dispatch reaches it, and the outer
// check every remote tools/call passes before the dispatch sees it.
#include <boost/json.hpp>

#include "common/log.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/change_watch.hpp"
#include "host/context/context.hpp"
#include "host/tunnel/propose.hpp"
#include "host/tunnel/tunnel.hpp"
#include "host/version.hpp"

namespace quillmere::host::tunnel {

namespace fs = std::filesystem;
namespace json = boost::json;

// ---- the serving profile ---------------------------------------------------------------------------

std::expected<RemoteServingProfile, RemoteStartError> load_serving_profile(const fs::path& config_dir,
                                                                          std::string_view profile_id,
                                                                          const std::vector<RemoteVerifyKey>& keys) {
  using K = RemoteStartError::Kind;
  // The text travels only with ProfileUnavailable; the other refusals made here carry just their
  // kind.
  const auto refuse = [](K kind, std::string value = {}) {
    return std::unexpected(RemoteStartError{kind, std::move(value), 0});
  };
  // The steps run from resolving the profile, through its runnable check, block, ports and
  // signature, to the marker, and the first failure decides which error the caller sees.
  auto p = profile::resolve_profile(std::string(profile_id), config_dir);
  if (!p) return refuse(K::ProfileUnavailable, p.error().text());
  if (auto runnable = profile::check_runnable(*p, config_dir); !runnable)
    return refuse(K::ProfileUnavailable, runnable.error().text());
  if (!p->remote) return refuse(K::NoRemoteBlock);
  // The profile's own HTTP port goes into the port check next to the tunnel's; without an HTTP
  // block there is none to compare.
  const std::optional<std::uint16_t> own_http = p->http ? p->http->port : std::nullopt;
  if (auto checked = check_ports(config_dir, p->id, *p->remote, own_http); !checked)
    return std::unexpected(checked.error());
  // The policy that is served comes out of this verification, not from the parsed block, so
  // subjects and exposure below are the verified ones.
  auto policy = verify_remote_policy(config_dir, p->id, *p->remote, keys);
  if (!policy) {
    // Every verification failure reaches the caller as the same NotSigned; the class and detail
    // that tell them apart are kept in this log entry.
    common::log::warn(kLogTarget, "the [remote] block does not verify",
                      {{"profile", p->id}, {"class", std::string(policy.error().class_name())},
                       {"detail", policy.error().detail}});
    return refuse(K::NotSigned);
  }
  // `disable` removes the marker, but a later `subjects` or `expose` edit
  // signs the block again: without the marker the block is not served.
  std::error_code ec;
  // With the error code overload a failed lookup returns false instead of throwing, so a marker
  // that cannot be examined counts as absent and the profile is not served.
  if (!fs::exists(remote_enabled_path(config_dir, p->id), ec)) return refuse(K::NotEnabled);
  RemoteServingProfile out;
  out.port = p->remote->port;
  // Empty lists do not refuse the start; they are passed on as flags. Both flags, and the port
  // above, must be read before the moves below empty their sources.
  out.subjects_empty = (*policy)->subjects.empty();
  out.exposure_empty = (*policy)->exposure.empty();
  out.policy = std::move(*policy);
  out.profile = std::move(*p);
  return out;
}

// ---- the policy as the dispatch reaches it ---------------------------------------------------------

namespace {

// Inside a class derived from the context's interface, `RemotePolicy` names
// that interface.
using VerifiedPolicy = RemotePolicy;

// Adapts the verified policy to the interface the host context calls. The policy is shared and
// const, so the answers about exposure and pins stay the same for the life of the object; the
// pending proposals are the one part that submissions change.
class TunnelContextPolicy final : public context::RemotePolicy {
 public:
  explicit TunnelContextPolicy(std::shared_ptr<const VerifiedPolicy> policy) : policy_(std::move(policy)) {}

  // No value means the tool has no entry. Any mode other than propose is reported as Read, the
  // narrower of the two.
  std::optional<context::ExposureMode> exposure(std::string_view tool) const override {
    const auto it = policy_->exposure.find(std::string(tool));
    if (it == policy_->exposure.end()) return std::nullopt;
    return it->second.mode == profile::ExposeMode::propose ? context::ExposureMode::Propose
                                                           : context::ExposureMode::Read;
  }

  // Turns the four results of check_constraint into the three kinds the context knows. A missing
  // entry is kept apart as Other, because outer_check reports it as not exposed and not as a
  // constraint failure.
  context::ExposureCheck exposure_argument_check(std::string_view tool, const json::value& arguments) const override {
    using Kind = context::ExposureCheck::Kind;
    switch (check_constraint(*policy_, tool, arguments)) {
      case ConstraintCheck::Satisfied: return {Kind::Pass, {}};
      case ConstraintCheck::NoSuchEntry: return {Kind::Other, "no exposure entry"};
      case ConstraintCheck::NotObject: return {Kind::ConstraintViolation, "arguments are not a JSON object"};
      case ConstraintCheck::Unsatisfied: break;
    }
    return {Kind::ConstraintViolation, "a pin is not satisfied"};
  }

  std::optional<std::string> pin_mismatch(std::string_view tool, std::string_view artifact_digest,
                                          const json::value& input_schema) const override {
    const auto it = policy_->exposure.find(std::string(tool));
    // A tool without an entry yields a text, not an empty optional, so it cannot be taken for a
    // tool whose pins agree.
    if (it == policy_->exposure.end()) return std::string("no exposure entry");
    return exposure_pin_mismatch(it->second, artifact_digest, input_schema);
  }

  bool remote_write_allowed_for(const fs::path& config_dir, const profile::Profile& profile) const override {
    return propose::remote_write_allowed_for(config_dir, profile.id);
  }

  // The configuration directory is taken as the parent of the store's root: /cfg/mobile_app gives
  // /cfg. The root must not end in a separator, since parent_path would then strip only that and
  // give /cfg/mobile_app.
  std::expected<context::CallToolResult, context::ProposalRefusal> submit_remote_proposal(
      const approval::mobile_store::MobileStore& store, std::string_view tool, const json::value& arguments,
      std::string_view caller_label, std::string_view subject, const profile::Profile& profile) override {
    // The store lives at <config>/mobile_app of the one configuration directory.
    const fs::path config_dir = store.root.parent_path();
    // Issuer, sequence and exposure come from the verified policy, while the tool, arguments,
    // label and subject come from the call. The pending list is a member, so successive
    // submissions through this object see the same one.
    auto submitted = propose::submit_remote_proposal(store, config_dir, policy_->exposure, tool, arguments, profile.id,
                                                     caller_label, policy_->issuer, pending_, subject,
                                                     policy_->sequence);
    // The proposal code and the context have separate refusal types, so the class and message are
    // copied across here; refuse_remote_write_off converts the other way.
    if (!submitted)
      return std::unexpected(context::ProposalRefusal{submitted.error().error_class, submitted.error().message});
    return std::move(submitted->result);
  }

  std::string refuse_remote_write_off(const context::ProposalRefusal& refusal) const override {
    return propose::refuse_not_exposed(propose::ProposalRefusal{refusal.code, refusal.message}).message;
  }

 private:
  std::shared_ptr<const VerifiedPolicy> policy_;
  // The serve's proposals that wait for the phone, by subject.
  propose::PendingProposals pending_;
};

}  // namespace

// Each call builds a new adapter with its own empty pending list, so two adapters made from one
// policy do not see each other's waiting proposals.
std::shared_ptr<context::RemotePolicy> context_policy(std::shared_ptr<const RemotePolicy> policy) {
  return std::make_shared<TunnelContextPolicy>(std::move(policy));
}

// ---- the outer check -------------------------------------------------------------------------------

namespace {

// The class and message go into the result sent to the caller; the log class can name a more exact
// reason. The views point at string literals, so copies stay valid.
struct RefusalText {
  std::string_view error_class;
  std::string_view message;
  std::string_view log_class;
};

// Shared by several rows so that the caller gets the same answer for an unlisted tool, a tightened
// approval and a pin mismatch; only the log class separates the last two from the first.
constexpr std::string_view kNotExposed = "this tool is not exposed on the remote surface";

// Indexed by RemoteRefusal::Kind.
constexpr RefusalText kRefusals[kRemoteRefusalCount] = {
    {"tool_not_exposed", kNotExposed, "tool_not_exposed"},
    {"tool_not_read_only", "the remote surface routes only READ-classified operations", "tool_not_read_only"},
    {"tool_not_exposed", kNotExposed, "tool_not_exposed"},
    {"tool_constraint_unsatisfied", "the call does not satisfy the exposed tenant constraint",
     "tool_constraint_unsatisfied"},
    {"tool_not_exposed", kNotExposed, "remote_read_approval_tightened"},
    {"remote_policy_absent", "remote exposure policy is not configured", "remote_policy_absent"},
    {"tool_not_exposed", kNotExposed, "exposure_pin_mismatch"},
};

// The kind is used directly as an index, so the enumerators and the table rows must keep the same
// order and a new kind needs its row at the same position.
const RefusalText& text_of(RemoteRefusal::Kind kind) { return kRefusals[static_cast<int>(kind)]; }

}  // namespace

std::string_view RemoteRefusal::error_class() const { return text_of(kind).error_class; }
std::string_view RemoteRefusal::message() const { return text_of(kind).message; }
std::string_view RemoteRefusal::log_class() const { return text_of(kind).log_class; }

// For callers with no look of their own to pass in: a fresh one is used for this single check and
// then dropped.
std::optional<RemoteRefusal> outer_check(context::HostContext& c, std::string_view tool,
                                         const json::value& arguments) {
  change_watch::Look look;
  return outer_check(c, tool, arguments, look);
}

// Returns nothing when the call may go on to the dispatch, otherwise the first refusal met. The
// order runs from the policy and the entry, through the tool and its pin, to the risk and finally
// the arguments, so a tool that is not exposed is refused before its arguments are looked at.
std::optional<RemoteRefusal> outer_check(context::HostContext& c, std::string_view tool, const json::value& arguments,
                                         change_watch::Look& look) {
  using K = RemoteRefusal::Kind;
  // Its own reference for the whole check.
  const std::shared_ptr<context::RemotePolicy> policy = c.remote_policy;
  if (!policy) return RemoteRefusal{K::NoPolicy};
  const auto mode = policy->exposure(tool);
  if (!mode) return RemoteRefusal{K::NotExposed};
  const auto risk = c.remote_tool_lookup(tool);
  if (!risk) return RemoteRefusal{K::Unknown};
  // Served only while the plugin that answers it is the one its entry was
  // signed for: another package of the plugin may take other arguments.
  if (!c.remote_tool_pinned(tool)) return RemoteRefusal{K::PinMismatch};
  // A read tool passes unless remote_tool_risk returns a value for it. Any other tool needs both a
  // propose entry and remote writes allowed for the profile: a write tool listed with mode read
  // ends as NotReadOnly, while a read tool listed as propose passes this step.
  if (*risk == approval::RiskClass::read) {
    if (c.remote_tool_risk(tool, look)) return RemoteRefusal{K::ApprovalTightened};
  } else if (*mode != context::ExposureMode::Propose || !policy->remote_write_allowed_for(c.config_dir, c.profile)) {
    return RemoteRefusal{K::NotReadOnly};
  }
  switch (policy->exposure_argument_check(tool, arguments).kind) {
    case context::ExposureCheck::Kind::Other: return RemoteRefusal{K::NotExposed};
    case context::ExposureCheck::Kind::ConstraintViolation: return RemoteRefusal{K::ConstraintUnsatisfied};
    case context::ExposureCheck::Kind::Pass: break;
  }
  // The context has the last word on the arguments, after the signed pins; its refusal looks the
  // same to the caller as an unsatisfied pin.
  if (!c.remote_tool_entry(tool, arguments)) return RemoteRefusal{K::ConstraintUnsatisfied};
  return std::nullopt;
}

// Leaves out the log class, so the more exact reason does not reach the remote caller.
json::object outer_refusal_result(const RemoteRefusal& refusal) {
  return context::refusal_result(refusal.error_class(), refusal.message());
}

json::object tunnel_implementation() {
  return json::object{{"name", "quillmere-tunnel"}, {"version", HOST_VERSION}};
}

}  // namespace quillmere::host::tunnel

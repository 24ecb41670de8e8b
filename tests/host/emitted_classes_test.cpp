// Every error class the host itself emits must be in the embedded registry;
// an unlisted class would be recorded as `plugin_unknown_class`.
#include <gtest/gtest.h>

#include "host/error_classes.hpp"
#include "host/connect/agentic_install_cli.hpp"
#include "host/connect/connect_cli.hpp"
#include "demo-pack/demo_pack.hpp"
#include "host/approval/app_surface.hpp"
#include "host/approval/ceremony.hpp"
#include "host/approval/configured_marker.hpp"
#include "host/approval/grants.hpp"
#include "host/approval/payload.hpp"
#include "host/approval/policy_writer.hpp"
#include "host/bundled_token.hpp"
#include "host/context/calc.hpp"
#include "host/approval/cli/approval_posture.hpp"
#include "host/http_transport/http_transport.hpp"
#include "host/identity/identity.hpp"
#include "host/identity/identity_cli.hpp"
#include "host/plugins/config/interactive_config.hpp"
#include "host/secrets/install_secrets.hpp"
#include "host/secrets/keychain.hpp"
#include "host/plugins/loader/loader_error.hpp"
#include "host/mcp/mrtr.hpp"
#include "host/plugins/config/plugin_config.hpp"
#include "host/profile/profile.hpp"
#include "host/profile/profile_cli.hpp"
#include "host/plugins/store/recall.hpp"
#include "host/plugins/store/registry_client.hpp"
#include "host/replica/replica_cli.hpp"
#include "host/plugins/store/store.hpp"
#include "host/settings.hpp"
#include "host/setup/setup_cli.hpp"
#include "host/ui_cli.hpp"
#include "host/context/skills.hpp"
#include "host/stats/store.hpp"
#include "host/access_audit/access_log.hpp"
#include "host/local_oauth/grants.hpp"
#include "telemetry/config.hpp"
#include "host/manage/audit.hpp"
#include "host/manage/exec.hpp"
#include "host/manage/files.hpp"
#include "host/manage/mdns.hpp"
#include "host/manage/process.hpp"
#include "host/manage/server.hpp"
#include "host/manage/manage_cli.hpp"
#include "host/tunnel/oidc.hpp"
#include "host/gateway/config.hpp"
#include "host/tunnel/propose.hpp"
#include "host/user_plane/user_plane.hpp"
#include "host/tunnel/tunnel.hpp"
#include "host/tunnel/server.hpp"

namespace {

namespace qh = quillmere::host;

// Calls `f(kind)` for every value 0..count-1 of an enumeration.
template <typename Kind, typename F>
void each_kind(int count, F f) {
  // Kinds must be numbered from 0 without gaps: a count of 3 visits 0, 1 and 2 and nothing more. A
  // count written as a literal at the call has to grow with its enumeration, because this loop
  // cannot notice an enumerator beyond it.
  for (int i = 0; i < count; ++i) f(static_cast<Kind>(i));
}

// Names are collected from error objects, from constants and from literals, then looked up
// together in one loop at the end, so a new class has to be added before that loop. A literal does
// not follow a rename in the host: it has to be changed here as well.
TEST(EmittedClasses, AreAllRegistered) {
  // Holds owning strings, so a name handed back as a view into an error object stays valid after
  // the lambda's local object is gone. Repeats are kept and do no harm: a name collected twice is
  // looked up twice.
  std::vector<std::string> emitted;
  // The kind goes first and the other five fields stay empty. This form depends on the order of
  // the struct's fields, unlike the blocks that assign `kind` by name.
  each_kind<qh::settings::SettingsError::Kind>(6, [&](auto k) {
    qh::settings::SettingsError e{k, {}, {}, {}, {}, {}};
    emitted.emplace_back(e.class_name());
  });
  // The object is default-constructed and only its kind is set, so `class_name()` has to give a
  // registered name with no detail filled in.
  each_kind<qh::http_transport::TransportConfigError::Kind>(5, [&](auto k) {
    qh::http_transport::TransportConfigError e;
    e.kind = k;
    emitted.emplace_back(e.class_name());
  });
  each_kind<qh::http_transport::TransportTokenError::Kind>(3, [&](auto k) {
    qh::http_transport::TransportTokenError e;
    e.kind = k;
    emitted.emplace_back(e.class_name());
  });
  // The largest literal count in this test: 23 visits, for the values 0 to 22.
  each_kind<qh::profile::ProfileError::Kind>(23, [&](auto k) {
    qh::profile::ProfileError e;
    e.kind = k;
    emitted.emplace_back(e.class_name());
  });
  // A reason rather than an error type, yet its class name has to pass the same registry check.
  each_kind<qh::profile::NotRunnableReason::Kind>(5, [&](auto k) {
    qh::profile::NotRunnableReason r;
    r.kind = k;
    emitted.emplace_back(r.class_name());
  });
  each_kind<qh::profile::ResolveError::Kind>(5, [&](auto k) {
    qh::profile::ResolveError e;
    e.kind = k;
    emitted.emplace_back(e.class_name());
  });
  each_kind<qh::identity::IdentityError::Kind>(21, [&](auto k) {
    qh::identity::IdentityError e;
    e.kind = k;
    emitted.emplace_back(e.class_name());
  });
  // `identity_class` is filled on all four visits, although it matters only where the kind passes
  // it through. It must be set before `class_name()` runs: an empty name is not a known class and
  // would fail the final check.
  each_kind<qh::profile::profile_cli::ProfileCliError::Kind>(4, [&](auto k) {
    qh::profile::profile_cli::ProfileCliError e;
    e.kind = k;
    e.identity_class = "not_found";  // an identity error passes its own class through
    emitted.emplace_back(e.class_name());
  });
  each_kind<qh::secrets::keychain::KeychainError::Kind>(5, [&](auto k) {
    qh::secrets::keychain::KeychainError e;
    e.kind = k;
    emitted.emplace_back(e.class_name());
  });
  // This loop and the next read the host's own lists, so an entry added to either list is checked
  // without a change here.
  for (auto cls : qh::identity::identity_cli::kOwnClasses) emitted.emplace_back(cls);
  for (auto cls : qh::approval::cli::kApprovalCliErrorClasses) emitted.emplace_back(cls);
  // `store_class` needs a value that is itself registered, because for a store failure that string
  // is the name that gets collected and looked up.
  each_kind<qh::bundled_token::LocalTokenError::Kind>(9, [&](auto k) {
    qh::bundled_token::LocalTokenError e;
    e.kind = k;
    e.store_class = "corrupt";  // an identity-store failure passes its own class through
    emitted.emplace_back(e.class_name());
  });
  // Only the kind is given; any further field takes its default. Both values, 0 and 1, are
  // visited.
  each_kind<qh::approval::payload::PlanReject::Kind>(2, [&](auto k) {
    emitted.emplace_back(qh::approval::payload::PlanReject{k}.class_name());
  });
  // One default-constructed object stands for the type, so the name it gives in that state is the
  // one checked.
  emitted.emplace_back(qh::approval::SentinelError{}.class_name());
  // The zero and the empty field are fillers: only the kind changes between the three visits.
  each_kind<qh::approval::GrantToolError::Kind>(3, [&](auto k) {
    emitted.emplace_back(qh::approval::GrantToolError{k, 0, {}}.class_name());
  });
  // The refusals of the gate entry, the broker and the management confirmation.
  for (const char* cls : {"approval_unavailable", "approval_cooldown", "approval_pending", "approval_failed",
                          "approval_provider_tier", "approval_blocked", "approval_denied", "approval_timeout",
                          "approval_policy_missing", "security_tier_required", "confirm_failed", "confirm_timeout",
                          "confirm_blocked", "confirm_denied"})
    emitted.emplace_back(cls);
  // Only the Unavailable outcome is asked for its name here; the four `confirm_` names are covered
  // by the literals just above.
  emitted.emplace_back(
      qh::approval::ceremony::ConfirmOutcome{qh::approval::ceremony::ConfirmOutcome::Kind::Unavailable, {}, {}}
          .class_name());
  each_kind<qh::access_audit::AccessAuditError::Kind>(3, [&](auto k) {
    qh::access_audit::AccessAuditError e;
    e.kind = k;
    emitted.emplace_back(e.class_name());
  });
  each_kind<qh::stats::store::StatsStoreError::Kind>(3, [&](auto k) {
    qh::stats::store::StatsStoreError e;
    e.kind = k;
    emitted.emplace_back(e.class_name());
  });
  // This is the plugin store's `StoreError`. `qh::manage` has another type of the same name with
  // its own line further down, so the two counts, 10 and 2, are unrelated.
  each_kind<qh::plugins::store::StoreError::Kind>(10, [&](auto k) {
    qh::plugins::store::StoreError e;
    e.kind = k;
    emitted.emplace_back(e.class_name());
  });
  // This type and the next are not walked by kind: each adds the single name of a
  // default-constructed object.
  emitted.emplace_back(qh::plugins::store::ManifestLoadError{}.class_name());
  emitted.emplace_back(qh::plugins::store::recall::AdvisoryError{}.class_name());
  // Covers the registry client's error objects; the literals after it cover the names of the
  // commands on top, which have no error object here.
  each_kind<qh::plugins::store::registry_client::RegistryError::Kind>(8, [&](auto k) {
    qh::plugins::store::registry_client::RegistryError e{k, {}, {}};
    emitted.emplace_back(e.class_name());
  });
  // The registry side of `plugin install` and `catalog`.
  for (const char* cls : {"registry_channel_refused", "not_in_catalog", "version_not_in_catalog", "package_too_large",
                          "stale_recall_state", "recall_state_unverified"})
    emitted.emplace_back(cls);
  // `profile tools` against the installed tool surface.
  for (const char* cls : {"builtin_not_allowlistable", "unknown_tool_id", "tool_installed_not_served",
                          "tool_not_on_plugin", "forbidden_tool_listed", "tool_belongs_to_other_plugin"})
    emitted.emplace_back(cls);
  each_kind<qh::approval::policy_writer::PolicyWriteError::Kind>(4, [&](auto k) {
    qh::approval::policy_writer::PolicyWriteError e;
    e.kind = k;
    emitted.emplace_back(e.class_name());
  });
  // This name stands again among the tool-call dispatch results below; either entry alone keeps it
  // checked.
  emitted.emplace_back("batch_dispatch_failed");
  // The early return leaves only the lambda, so `each_kind` goes on with the next value.
  // CallFailed adds nothing because its class comes from the plugin and is no fixed host name to
  // look up.
  each_kind<qh::plugins::loader::LoaderError::Kind>(18, [&](auto k) {
    if (k == qh::plugins::loader::LoaderError::Kind::CallFailed) return;  // the plugin's own class
    qh::plugins::loader::LoaderError e;
    e.kind = k;
    emitted.emplace_back(e.class_name());
  });
  // `plugin config` refusals and connection-test outcomes.
  for (const char* cls : {"config_exists", "invalid_credentials", "schema_unavailable", "config_withheld",
                          "no_test_available", "credentials_rejected", "vendor_unavailable", "vendor_rejected",
                          "config_missing"})
    emitted.emplace_back(cls);
  emitted.emplace_back(qh::plugins::config::interactive_config::ConfigPromptError{}.class_name());
  // `plugin action` outcomes.
  for (const char* cls : {"bad_arguments", "no_profile", "not_installed", "plugin_disabled", "not_loadable",
                          "manifest_verification_failed", "unknown_action", "not_read_only", "plugin_load_failed",
                          "timeout", "plugin_error"})
    emitted.emplace_back(cls);
  each_kind<qh::plugins::config::plugin_config::PluginCredentialError::Kind>(5, [&](auto k) {
    qh::plugins::config::plugin_config::PluginCredentialError e;
    e.kind = k;
    emitted.emplace_back(e.class_name());
  });
  // Asked for its name with no detail set, so the default state of the error must already give a
  // registered class.
  emitted.emplace_back(qh::plugins::config::plugin_config::DeliveryError{}.class_name());
  each_kind<qh::secrets::install_secrets::InstallSecretsError::Kind>(3, [&](auto k) {
    qh::secrets::install_secrets::InstallSecretsError e;
    e.kind = k;
    emitted.emplace_back(e.class_name());
  });
  // The plaintext export's refusals.
  for (const char* cls : {"confirmation_required", "destination_not_gitignored", "destination_exists",
                          "keychain_unavailable", "key_collision"})
    emitted.emplace_back(cls);
  // `confirmation_required` also stands in the export list above and again near the end. Each
  // group keeps its own full list, so one can change without uncovering another.
  for (const char* cls : {"usage", "confirmation_required", "set_default_retired", "cancelled"})
    emitted.emplace_back(cls);
  // A refused multi-round request state, whatever its kind.
  each_kind<qh::manage::StoreError::Kind>(2, [&](auto k) { emitted.emplace_back(qh::manage::StoreError{k, {}}.class_name()); });
  // The temporary error lives until the end of the statement, by which time `emplace_back` has
  // copied its name into the vector.
  each_kind<qh::manage::ServeError::Kind>(7, [&](auto k) { emitted.emplace_back(qh::manage::ServeError{k, {}, {}}.class_name()); });
  // This type and the three after it are each checked through one default-constructed object. If
  // one of them gains kinds with names of their own, it needs an `each_kind` call instead.
  emitted.emplace_back(qh::manage::audit::AuditOpenError{}.class_name());
  emitted.emplace_back(qh::manage::audit::AuditWriteError{}.class_name());
  emitted.emplace_back(qh::manage::mdns::MdnsError{}.class_name());
  emitted.emplace_back(qh::manage::manage_cli::TtlError{}.class_name());
  each_kind<qh::manage::exec::ExecError::Kind>(4, [&](auto k) { emitted.emplace_back(qh::manage::exec::ExecError{k, {}}.class_name()); });
  emitted.emplace_back(qh::manage::files::FileError{}.class_name());
  each_kind<qh::manage::process::ProcessError::Kind>(2, [&](auto k) { emitted.emplace_back(qh::manage::process::ProcessError{k, {}}.class_name()); });
  // Kinds that share one name are fine here: the repeats are simply looked up again.
  each_kind<qh::mcp::mrtr::MrtrError::Kind>(5, [&](auto k) { emitted.emplace_back(qh::mcp::mrtr::MrtrError{k}.class_name()); });
  // Refusals of device verdicts (and the reject notes that carry them).
  for (const char* cls : {"contract_version_unsupported", "unauthorized", "wrong_profile", "binding_mismatch",
                          "signature_invalid", "unavailable", "device_revoked", "not_found", "conflict", "expired",
                          "bad_request"})
    emitted.emplace_back(qh::approval::app_surface::Reject{400, cls, {}}.class_name());
  // The app surface's own replies: frame, grant arming and the remote-proposal branch.
  for (const char* cls : {"login_enrollment_required", "device_admin_retired", "payload_too_large",
                          "device_not_activated", "grant_expired", "grant_ttl_too_long", "grant_no_calls",
                          "grant_cap_too_high", "verdict_invalid", "remote_write_off",
                          "remote_write_no_mobile_approver"})
    emitted.emplace_back(qh::approval::app_surface::Reject{400, cls, {}}.class_name());
  // The same three kinds were already collected with the approval errors above. If the enumeration
  // grows, both counts have to change.
  each_kind<qh::approval::GrantToolError::Kind>(3, [&](auto k) {
    emitted.emplace_back(qh::approval::GrantToolError{k, 0, {}}.class_name());
  });
  each_kind<qh::approval::mobile_store::EnrollError::Kind>(6, [&](auto k) {
    emitted.emplace_back(qh::approval::mobile_store::EnrollError{k, {}}.class_name());
  });
  // Containment of raw-hatch requests.
  for (const char* cls : {"param_invalid", "param_missing", "permission_denied", "endpoint_unknown"})
    emitted.emplace_back(cls);
  // The tool-call dispatch, its results and the remote ceiling.
  for (const char* cls :
       {"unknown_tool", "tool_not_in_profile", "approval_hazard_latched", "internal_error", "effect_plan_invalid",
        "effect_plan_too_large", "effect_plan_missing", "effect_pending_write_failed", "effect_integrity_violation",
        "effect_drift", "batch_dispatch_failed", "request_cancelled", "approval_failed", "unknown_after_timeout",
        "plugin_timeout", "plugin_unavailable", "plugin_busy", "plugin_error", "needs_input", "invalid_arguments",
        "tool_not_exposed", "tool_not_read_only", "tool_constraint_unsatisfied", "unavailable", "not_found"})
    emitted.emplace_back(cls);
  // The calculator's refusals, and the skill drift check.
  for (const char* expression : {"1/0", "9999999999999999999999999999 * 10", "2^3"}) {
    // The names come from actual calculator runs, so what is checked is the class `run_calc`
    // returns for a division by zero, a product with a very large factor and the `^` operator.
    auto r = qh::context::calc::run_calc(boost::json::object{{"operation", "expression"}, {"expression", expression}});
    // Has to come before `error()`, which may be read only when the result holds no value. If the
    // calculator accepted one of these expressions, the whole test would end here and the registry
    // loop at the bottom would not run.
    ASSERT_FALSE(r.has_value()) << expression;
    emitted.emplace_back(r.error().class_name());
  }
  emitted.emplace_back(qh::context::skills::SkillIntegrityError{}.class_name());
  // This type lives in `quillmere::common`, outside the host namespace, so the `qh` alias does not
  // reach it.
  emitted.emplace_back(quillmere::common::IoError{}.class_name());
  // The local OAuth server's grant log lines.
  emitted.emplace_back(qh::local_oauth::kClassRefreshReuse);
  // Using the constant ties the check to the string the server defines: after a rename, the new
  // name is the one looked up.
  emitted.emplace_back(qh::local_oauth::kClassInvalidGrant);
  each_kind<quillmere::demo_pack::DemoPackError::Kind>(6, [&](auto k) {
    emitted.emplace_back(quillmere::demo_pack::DemoPackError{k, {}, {}}.class_name());
  });
  // The telemetry switch write.
  for (auto k : {quillmere::telemetry::config::WriteConfigError::Kind::WriteError,
                 quillmere::telemetry::config::WriteConfigError::Kind::ConsentChangeIncomplete})
    emitted.emplace_back(quillmere::telemetry::config::WriteConfigError{k, {}}.class_name());
  // The demo plugins' refusals.
  for (const char* cls : {"param_invalid", "not_found", "vendor_unavailable", "cancelled"}) emitted.emplace_back(cls);
  // The replica purge's refusals.
  for (auto cls : {qh::replica::replica_cli::kConfirmationRequired, qh::replica::replica_cli::kStoreLocked,
                   qh::replica::replica_cli::kStoreLockFailed})
    emitted.emplace_back(cls);
  // Bearer-token refusals: the logged detail and what the caller gets.
  each_kind<qh::tunnel::oidc::RejectDetail>(qh::tunnel::oidc::kRejectDetailCount,
                                            [&](auto d) { emitted.emplace_back(qh::tunnel::oidc::log_class(d)); });
  // These kinds are named one by one, so their numeric values do not matter, but a further kind
  // has to be added to the list by hand.
  for (auto k : {qh::tunnel::oidc::TokenError::Kind::Invalid, qh::tunnel::oidc::TokenError::Kind::IdpUnreachable})
    emitted.emplace_back(qh::tunnel::oidc::TokenError{k}.class_name());
  emitted.emplace_back(qh::tunnel::oidc::FetchError{}.class_name());
  // `of(k)` builds the error from its kind, so the name checked is that of an error made by this
  // factory, not of one whose kind was assigned afterwards.
  each_kind<qh::gateway::server::GatewayConfigError::Kind>(11, [&](auto k) {
    emitted.emplace_back(qh::gateway::server::GatewayConfigError::of(k).class_name());
  });
  each_kind<qh::gateway::server::GatewayWorkerError::Kind>(5, [&](auto k) {
    qh::gateway::server::GatewayWorkerError e;
    e.kind = k;
    emitted.emplace_back(e.class_name());
  });
  // Every refusal code of the user plane is its class.
  each_kind<qh::user_plane::ErrorCode>(qh::user_plane::kErrorCodeCount, [&](auto k) {
    // The status stays 400 on each visit, so the code alone decides which name is added. The
    // number of visits is `kErrorCodeCount`, which has to keep up with the enumeration.
    emitted.emplace_back(qh::user_plane::UserPlaneError{400, k, {}}.class_name());
  });
  // The gateway abuse limiter's log class.
  emitted.emplace_back("oauth_rate_limited");
  // The tunnel's start refusals and its signature checks.
  each_kind<qh::tunnel::RemoteStartError::Kind>(qh::tunnel::kRemoteStartErrorCount, [&](auto k) {
    emitted.emplace_back(qh::tunnel::RemoteStartError{k, {}, 0}.class_name());
  });
  // Listed by name like the token error kinds above: four entries, and no count to maintain.
  for (auto k : {qh::tunnel::RemoteVerifyError::Kind::Unsigned, qh::tunnel::RemoteVerifyError::Kind::BadSignature,
                 qh::tunnel::RemoteVerifyError::Kind::OtherInstallation, qh::tunnel::RemoteVerifyError::Kind::Superseded})
    emitted.emplace_back(qh::tunnel::RemoteVerifyError{k, {}}.class_name());
  // The outer check of a remote call (wire and log classes) and the proposal refusals.
  each_kind<qh::tunnel::RemoteRefusal::Kind>(qh::tunnel::kRemoteRefusalCount, [&](auto k) {
    // Each refusal adds two entries: kind 0 adds its `error_class()` and then its `log_class()`.
    // The two may differ, so a registered wire name does not prove that the logged one is
    // registered.
    emitted.emplace_back(qh::tunnel::RemoteRefusal{k}.error_class());
    emitted.emplace_back(qh::tunnel::RemoteRefusal{k}.log_class());
  });
  // The name is read from the object this function returns, while the two proposal names after it
  // are literals.
  emitted.emplace_back(qh::tunnel::propose::remote_write_off_text().class_name());
  emitted.emplace_back("remote_write_no_mobile_approver");
  emitted.emplace_back("tool_not_propose_eligible");
  // The tunnel's serve task cannot bind its port.
  for (bool in_use : {true, false}) emitted.emplace_back(qh::tunnel::ServeBindError{0, in_use, {}}.class_name());
  // Client connection: every ConnectError, the confirmation refusal, and
  // agentic-install's errors.
  each_kind<qh::connect::connect_cli::ConnectError::Kind>(qh::connect::connect_cli::ConnectError::kKinds, [&](auto k) {
    // `kKinds` belongs to the error type itself, so the number of visits follows whatever the type
    // states.
    emitted.emplace_back(qh::connect::connect_cli::ConnectError{k, {}}.class_name());
  });
  emitted.emplace_back("confirmation_required");
  // Eight visits, for the values 0 to 7; the count is a literal, unlike the one for `ConnectError`
  // above.
  each_kind<qh::connect::agentic_install_cli::AgenticInstallError::Kind>(8, [&](auto k) {
    emitted.emplace_back(qh::connect::agentic_install_cli::AgenticInstallError{k, {}}.class_name());
  });
  // Setup and the desktop app launcher.
  for (auto cls : {qh::setup::setup_cli::kSetupIncomplete, qh::setup::setup_cli::kIoError, qh::ui_cli::kSpawnFailed,
                   qh::ui_cli::kAppNotFound, qh::ui_cli::kUnsupportedPlatform})
    emitted.emplace_back(cls);
  // The one registry check of the test. `EXPECT_TRUE` carries on after a failure and prints the
  // name, so a single run shows every unregistered class; one collected three times is reported
  // three times.
  for (const auto& cls : emitted) EXPECT_TRUE(qh::error_classes::is_known(cls)) << cls;
}

}  // namespace

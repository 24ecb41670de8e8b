/*
 * Runs the `approval` command: picks the handler for the parsed subcommand and implements status,
 * configure and reset itself. run_approval_family hands app-serve to its own runner and passes the
 * rest to run_approval_entry, which builds the configured marker and the policy cache for one
 * config directory. run_approval then decides whether a biometric helper path is needed, and
 * run_approval_with_helper switches to the handler. Handlers share the cache, the marker and the
 * two output streams in Sinks, and end through finish with an exit code. Status reads the policy,
 * while configure and reset change the marker and leave approval.toml as it is.
 */
#include "host/approval/cli/approval_entry.hpp"

#include <CLI/CLI.hpp>

#include <ostream>

#include <boost/json.hpp>

#include "common/text.hpp"
#include "host/approval/broker.hpp"
#include "host/approval/helper_provider.hpp"
#include "host/approval/overlay.hpp"
#include "host/approval/cli/approval_cli.hpp"
#include "host/approval/cli/approval_actions.hpp"
#include "host/approval/cli/approval_devices.hpp"
#include "host/approval/cli/approval_edit.hpp"
#include "host/approval/cli/approval_grants.hpp"
#include "host/approval/cli/approval_hazard.hpp"
#include "host/approval/cli/approval_learned_policy.hpp"
#include "host/approval/cli/approval_override.hpp"
#include "host/approval/cli/approval_pair.hpp"
#include "host/approval/cli/approval_quiet.hpp"
#include "host/approval/cli/approval_rate.hpp"
#include "host/approval/cli/approval_remote_write.hpp"
#include "host/approval/cli/approval_requests.hpp"
#include "host/approval/cli/approval_test.hpp"
#include "host/clock.hpp"
#include "host/command_hint.hpp"
#include "host/secrets/keychain.hpp"

namespace quillmere::host::approval::cli {

namespace json = boost::json;
namespace fs = std::filesystem;
using Sub = ApprovalCommand::Sub;

// The cache holds the marker by shared pointer and the handlers get a reference to that same
// object, so policy loading and the marker commands work on one sentinel. Both are locals here and
// live until run_approval has returned.
RunResult run_approval_entry(const ApprovalCommand& command, const fs::path& config_dir, std::ostream& out,
                             std::ostream& err) {
  auto marker = std::make_shared<approval::ConfiguredMarker>(config_dir / approval::kMarkerFileName);
  approval::PolicyCache source(approval::policy_path(config_dir), marker, approval::accept_every_rule());
  Sinks sinks{out, err};
  return run_approval(command, config_dir, source, *marker, sinks);
}

RunResult run_approval(const ApprovalCommand& command, const fs::path& config_dir, approval::PolicyCache& source,
                       const approval::ConfiguredMarker& marker, Sinks& sinks) {
  // The biometric helper runs for confirmations and for the smoke test of its provider.
  const bool confirms = command.sub == Sub::edit || command.sub == Sub::overlay || command.sub == Sub::override_rows ||
                        command.sub == Sub::remote_write || command.sub == Sub::test;
  // Subcommands outside the list above get an empty helper path. The list has to match the cases
  // in run_approval_with_helper that pass `helper` on: a new case that confirms through the helper
  // but is not listed would be handed the empty path. Status is not listed because it looks the
  // helper up itself, and then only to report on it.
  return run_approval_with_helper(command, config_dir, source, marker,
                                  confirms ? approval::biometric_helper_path() : fs::path(), sinks);
}

RunResult run_approval_with_helper(const ApprovalCommand& command, const fs::path& config_dir,
                                   approval::PolicyCache& source, const approval::ConfiguredMarker& marker,
                                   const fs::path& helper, Sinks& sinks) {
  switch (command.sub) {
    case Sub::status: return run_approval_status(command.status, config_dir, source, marker, sinks);
    case Sub::configure: return run_approval_configure(command.configure.json, config_dir, marker, sinks);
    case Sub::reset: return run_approval_reset(command.reset.json, marker, sinks);
    case Sub::edit:
      return run_approval_edit(command.edit, config_dir, source, marker, helper, sinks);
    case Sub::overlay: return run_approval_overlay(command.overlay, config_dir, source, helper, sinks);
    case Sub::hazard: return run_approval_hazard(command.hazard, config_dir, sinks);
    case Sub::override_rows:
      return run_approval_override(command.override_rows, config_dir, source, helper, sinks);
    case Sub::actions: return run_approval_actions(command.actions.json, config_dir, source, sinks);
    case Sub::requests: return run_approval_requests(config_dir, command.requests, sinks);
    case Sub::grants: return run_approval_grants(command.grants, config_dir, sinks);
    case Sub::remote_write:
      return run_approval_remote_write(command.remote_write, config_dir, source, helper, sinks);
    case Sub::learned_policy: return run_approval_learned_policy(command.learned_policy, config_dir, sinks);
    case Sub::quiet:
      // The clock is read at dispatch and passed as an argument, so the handler is given its
      // notion of now from here.
      return run_approval_quiet(command.quiet, config_dir, static_cast<std::int64_t>(clock::unix_now()), sinks);
    case Sub::rate: return run_approval_rate(command.rate, RatingRunnerSettings{}, sinks);
    case Sub::test: return run_approval_test(command.test, config_dir, helper, sinks);
    case Sub::pair: return run_approval_pair(command.pair, config_dir, sinks);
    case Sub::devices: return run_approval_devices(command.devices, config_dir, sinks);
    // An unset subcommand is a routing mistake rather than a user error, so it ends with code 2,
    // where a failed configure or reset ends with 1.
    case Sub::none:
      sinks.err << "internal error: `approval` subcommands must be routed via run_approval\n";
      return finish(sinks, 2);
    default:
      // app-serve runs on the runtime: the family row routes it, never this body.
      sinks.err << "internal error: `approval " << approval_word(command.sub)
                << "` must be routed through the command table\n";
      return finish(sinks, 2);
  }
}

// ---- status ----------------------------------------------------------------------

namespace {

// An absent name becomes an explicit JSON null, so the key stays in the object and a reader can
// tell "not set" from a name.
json::value name_or_null(std::optional<std::string_view> name) {
  return name ? json::value(json::string(*name)) : json::value(nullptr);
}

// Not every posture maps to a level. For one that does not, the result is empty, which the JSON
// form shows as null and the text form as "-".
std::optional<std::string_view> mode_name(const approval::EffectivePolicy& p) {
  auto level = approval::posture_level(p.posture);
  if (!level) return std::nullopt;
  return approval::level_name(*level);
}

// The provider is withheld when the posture has no level, even if the policy still carries one, so
// mode and provider do not contradict each other: with no mode to show, the provider reads null or
// "-" as well.
std::optional<std::string_view> provider_of(const approval::EffectivePolicy& p) {
  if (!approval::posture_level(p.posture) || !p.provider) return std::nullopt;
  return approval::provider_name(*p.provider);
}

// Keeps three states apart: null means the overlay does not set the value, while false means it
// sets it to false.
json::value opt_bool(std::optional<bool> v) { return v ? json::value(*v) : json::value(nullptr); }

// Shows the overlay's own fields before merging, so null here means the profile sets nothing for
// that field. The merged result appears separately in the top-level fields of the status object.
json::object overlay_json(const approval::Overlay& o) {
  json::object r;
  r["allow_desktop_for_intense"] = opt_bool(o.allow_desktop_for_intense);
  r["corrupt"] = o.corrupt;
  r["mode"] = name_or_null(o.mode ? std::optional(approval::level_name(*o.mode)) : std::nullopt);
  r["provider"] = name_or_null(o.provider ? std::optional(approval::provider_name(*o.provider)) : std::nullopt);
  r["remote_write"] =
      name_or_null(o.remote_write ? std::optional(approval::remote_write_name(*o.remote_write)) : std::nullopt);
  return r;
}

}  // namespace

RunResult run_approval_status(const ApprovalStatusArgs& args, const fs::path& config_dir,
                              approval::PolicyCache& source, const approval::ConfiguredMarker& marker,
                              Sinks& sinks) {
  // The install-wide policy is kept unmerged beside `effective`, because the report prints both
  // and counts the override rows of each.
  const approval::EffectivePolicy global = approval::load_policy_cached(source);
  const std::optional<std::string_view> profile =
      args.profile ? std::optional<std::string_view>(*args.profile) : std::nullopt;
  // The id is used exactly as typed: one that cannot name an overlay file
  // reads as a corrupt overlay.
  std::optional<approval::Overlay> overlay;
  // Without a profile, `effective` stays a copy of the global policy, so everything below can read
  // `effective` for both scopes. With one, it is replaced by the merge of the global policy and
  // that profile's overlay, using the cache's own rule verifier.
  approval::EffectivePolicy effective = global;
  if (profile) {
    overlay = approval::load_overlay_in_force(config_dir, *profile);
    effective = approval::merge_overlay(global, *overlay, source.verifier());
  }
  static const approval::ActionRules kNoRules;
  // A policy may carry no rule set at all; the static empty set stands in so the counts below come
  // out as 0 without a null check. `rows` refers into `effective`, which must therefore not be
  // reassigned after this line.
  const approval::ActionRules& rows = effective.actions ? *effective.actions : kNoRules;
  const std::size_t row_count = rows.size();
  const std::size_t global_rows = global.actions ? global.actions->size() : 0;
  const std::size_t malformed = approval::count_malformed_rules(rows);
  const std::size_t loosening = approval::count_ungated_action_rules(rows);
  // Strict posture does not by itself cancel rows that ungate an action, so they are pointed out.
  // With strict and 2 such rows this is true; with strict and 0 rows, or with 2 rows under another
  // posture, it is false.
  const bool strict_loosening = effective.posture == approval::Posture::strict && loosening > 0;
  const bool sentinel = marker.is_configured();
  // Holds either a verified helper or the reason there is none. The error text goes into
  // os_biometric_reason, or in brackets after "unavailable", so a missing helper is reported and
  // does not fail the command.
  const auto helper = approval::verify_helper_path(approval::biometric_helper_path());
  const std::string_view state = approval::posture_state_word(effective.posture);
  // A policy file that exists but cannot be used reads as STRICT without its
  // rows: the operator is told so rather than shown a clean, empty policy.
  const std::optional<std::string> unusable = approval::policy_file_problem(approval::policy_path(config_dir));

  // The JSON form returns before any text is printed and writes no warnings to err. What the text
  // form warns about has to be readable from fields instead: `corrupt` inside `overlay`,
  // `override_malformed`, `policy_file` and `state`.
  if (args.json) {
    json::object o;
    o["allow_desktop_for_intense"] = effective.allow_desktop_for_intense;
    o["global"] = json::object{{"mode", name_or_null(mode_name(global))},
                               {"provider", name_or_null(provider_of(global))},
                               {"state", approval::posture_state_word(global.posture)}};
    o["loosening_rows"] = loosening;
    o["mode"] = name_or_null(mode_name(effective));
    o["os_biometric_available"] = helper.has_value();
    o["os_biometric_reason"] = helper ? json::value(nullptr) : json::value(json::string(helper.error()));
    o["overlay"] = overlay ? json::value(overlay_json(*overlay)) : json::value(nullptr);
    o["override_count"] = row_count;
    o["override_count_global"] = global_rows;
    o["override_malformed"] = malformed;
    o["override_scope"] = profile ? "merged" : "global";
    // False when the policy file has a problem. The row counts above are still written in that
    // case, so a reader should check this field before relying on them.
    o["overrides_in_force"] = !unusable;
    o["policy_file"] =
        unusable ? json::value(json::object{
                       {"readable", false},
                       {"problem", *unusable},
                       {"message", approval::policy_unreadable_message(approval::policy_path(config_dir), *unusable)}})
                 : json::value(json::object{{"readable", true}});
    o["profile"] = name_or_null(profile);
    o["provider"] = name_or_null(provider_of(effective));
    o["scope"] = profile ? "profile" : "global";
    o["sentinel_configured"] = sentinel;
    o["state"] = state;
    o["strict_loosening_rows_apply"] = strict_loosening;
    sinks.out << json_line(o);
    return finish(sinks, 0);
  }

  if (!profile) {
    sinks.out << "Approval policy state: " << state << "\n";
  } else {
    // The profile id is whatever was typed, so it is escaped before it reaches the terminal.
    sinks.out << "Approval policy (effective for profile " << common::escape_for_terminal(*profile) << "):\n";
    sinks.out << "  effective state:    " << state << "\n";
    sinks.out << "  effective mode:     " << mode_name(effective).value_or("-") << "\n";
    sinks.out << "  effective provider: " << provider_of(effective).value_or("-") << "\n";
    sinks.out << "  global mode:        " << mode_name(global).value_or("-") << "\n";
    sinks.out << "  global provider:    " << provider_of(global).value_or("-") << "\n";
    // `overlay` holds a value here because it is filled under the same `profile` condition as this
    // branch.
    if (overlay->corrupt)
      sinks.err << "Warning: profile overlay is CORRUPT — effective posture is fail-closed strict until repaired "
                   "(approval/overlays/<profile>.toml).\n";
  }
  sinks.out << "Configured sentinel:   " << (sentinel ? "present" : "absent") << "\n";
  sinks.out << "Biometrics helper:     " << (helper ? std::string("available") : "unavailable (" + helper.error() + ")")
            << "\n";
  // An unusable file is tested first, for both scopes, since a row count would suggest that the
  // rows apply.
  if (unusable)
    sinks.out << "Per-action overrides:  NOT IN FORCE — approval.toml cannot be used (" << *unusable << ")\n";
  else if (!profile)
    sinks.out << "Per-action overrides:  " << row_count
              << " install-wide (see `" << command_in(config_dir, "approval override list") << "`)\n";
  else
    // An id that is no profile's is named by a placeholder, so nothing the
    // terminal or the shell reads comes from it.
    sinks.out << "Per-action overrides:  " << row_count << " effective for " << common::escape_for_terminal(*profile)
              << " (" << global_rows << " install-wide). See `"
              << command_in(config_dir, "approval override list --profile " +
                                            (profile_slug_ok(*profile) ? std::string(*profile) : "<profile>"))
              << "`\n";
  if (strict_loosening)
    sinks.out << "strict: " << loosening
              << " durable loosening row(s) still apply — review via `"
              << command_in(config_dir, "approval override list") << "`\n";
  if (effective.posture == approval::Posture::configured_file_missing)
    sinks.err << approval::broker::policy_missing_message() << "\n";
  if (unusable)
    sinks.err << "Warning: " << approval::policy_unreadable_message(approval::policy_path(config_dir), *unusable)
              << "\n";
  if (malformed > 0)
    sinks.err << "Warning: " << malformed
              << " override row(s) are corrupt and read RESTRICTIVE (gated). Re-set or clear them via `"
              << command_in(config_dir, "approval override") << "`.\n";
  // Status ends with 0 even after warnings about a corrupt overlay, a missing policy or malformed
  // rows. A script has to look at the reported fields, not the exit code.
  return finish(sinks, 0);
}

// ---- configure and reset ------------------------------------------------------------

RunResult run_approval_configure(bool json, const fs::path& config_dir, const approval::ConfiguredMarker& marker,
                                 Sinks& sinks) {
  // The marker may only be set for a policy that exists and parses, since a set marker makes a
  // later missing file fail closed. The file is therefore classified first, and the absent and
  // unusable classes leave with code 1 before the marker is touched.
  const fs::path path = approval::policy_path(config_dir);
  switch (approval::read_policy_file(path)) {
    case approval::PolicyFileClass::absent:
      sinks.err << "No approval policy found at " << path.string()
                << ". Write an approval policy first (choose a mode with `"
                << command_in(config_dir, "approval edit --mode strict")
                << "` — or `write_and_intense`, `intense_only` — or explicit off with `"
                << command_in(config_dir, "approval edit --off") << "`), then re-run `"
                << command_in(config_dir, "approval configure") << "`. Nothing was changed.\n";
      return finish(sinks, 1);
    case approval::PolicyFileClass::unusable:
      sinks.err << "The approval policy at " << path.string()
                << " is present but unparseable (or declares no mode). It is treated as STRICT at dispatch, but "
                   "nothing was configured — fix the policy file first (valid TOML with a `mode`, or `state = "
                   "\"off\"`), then re-run `"
                << command_in(config_dir, "approval configure") << "`.\n";
      return finish(sinks, 1);
    // Explicit off is a valid policy, but the marker must not stay behind it: with the marker
    // still set, deleting the file later would fail closed instead of returning to the open
    // default. Configure therefore clears the marker here and ends with 0.
    case approval::PolicyFileClass::off: {
      if (auto c = approval::remove_configured_marker(marker); !c) {
        sinks.err << "Could not clear the approval sentinel: " << c.error().text() << ".\n";
        return finish(sinks, 1);
      }
      if (json)
        sinks.out << "{\"action\":\"explicit_off_sentinel_cleared\",\"status\":\"ok\"}\n";
      else
        sinks.out << "Approval is explicitly OFF — the configured sentinel was cleared. A missing approval.toml will "
                     "return to the wide-open default.\n";
      return finish(sinks, 0);
    }
    // The one class that leaves the switch and goes on to write the marker.
    case approval::PolicyFileClass::configured: break;
  }
  // The result names where the sentinel was stored, keychain or local marker file, and that
  // decides the wording below.
  auto recorded = approval::write_configured_marker(marker);
  if (!recorded) {
    sinks.err << "Could not record the approval sentinel: " << recorded.error().text() << ". Nothing was changed.\n";
    return finish(sinks, 1);
  }
  if (json) {
    sinks.out << "{\"action\":\"configured\",\"sentinel\":\"" << approval::backing_word(*recorded)
              << "\",\"status\":\"ok\"}\n";
  } else {
    sinks.out << "Approval configured — the keychain sentinel is set. A later missing approval.toml will now fail "
                 "closed rather than reopen.\n";
    // The weaker backing still counts as success, so the exit code stays 0 and only this warning
    // tells the operator. The JSON form carries the same fact in its `sentinel` field.
    if (*recorded == approval::SentinelBacking::marker_only)
      sinks.err << "Warning: the OS keychain was unavailable (e.g. headless Linux with no secret-service). The "
                   "sentinel was recorded in a LOCAL marker file in the config dir instead — this degrades to "
                   "protecting only against the policy file being deleted, not a wipe of the whole config dir.\n";
  }
  return finish(sinks, 0);
}

// Takes no config directory because it does not look at the policy file: the marker is cleared
// whether or not a policy exists. A policy that is present stays as it is; what changes is how its
// later absence is read.
RunResult run_approval_reset(bool json, const approval::ConfiguredMarker& marker, Sinks& sinks) {
  // The success line is printed only after the removal has succeeded, so a failure yields an error
  // and code 1, with nothing on the normal output.
  if (auto c = approval::remove_configured_marker(marker); !c) {
    sinks.err << "Could not clear the approval sentinel: " << c.error().text() << ".\n";
    return finish(sinks, 1);
  }
  if (json)
    sinks.out << "{\"action\":\"reset\",\"status\":\"ok\"}\n";
  else
    sinks.out << "Approval sentinel cleared. An absent approval.toml now returns to the wide-open default (state U) "
                 "instead of failing closed.\n";
  return finish(sinks, 0);
}

// ---- the family row ------------------------------------------------------------------

void define_approval_family(CLI::App& cmd, ApprovalCommand& args) { define_approval(cmd, args); }

// app-serve has to be caught before run_approval_entry, because the switch further down answers it
// with an internal error. It gets the whole run environment, while the other subcommands need just
// the config directory and the two streams.
host::cli::Outcome run_approval_family(const ApprovalCommand& args, host::cli::RunEnv& env) {
  if (args.sub == Sub::app_serve) return approval::cli::approval_cli::run_app_serve(args.app_serve, env);
  return run_approval_entry(args, env.config_dir(), env.out, env.err);
}

}  // namespace quillmere::host::cli

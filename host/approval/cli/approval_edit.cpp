/*
 * Changes and shows the approval policy, both the install-wide one and the sparse overlay of a
 * single profile. run_approval_edit sends a command to edit_profile, edit_toggle or edit_target,
 * and run_approval_overlay to overlay_show or overlay_clear. The paths that write share one order:
 * check the arguments, work out whether the change loosens the posture, get a confirmation if it
 * does, write, and journal the transition. Postures are computed from the shared PolicyCache, and
 * a planned overlay can be passed in to see its effect before it is written.
 */
#include "host/approval/cli/approval_edit.hpp"

#include <ostream>

#include <boost/json.hpp>

#include "common/file.hpp"
#include "common/json_pretty.hpp"
#include "common/text.hpp"
#include "host/approval/helper_provider.hpp"
#include "host/approval/overlay.hpp"
#include "host/approval/policy_writer.hpp"
#include "host/approval/cli/approval_grants.hpp"
#include "host/command_hint.hpp"
#include "host/profile/profile.hpp"

namespace quillmere::host::approval::cli {

namespace json = boost::json;
namespace fs = std::filesystem;
using approval::ChangeClass;
using approval::ProviderKind;

namespace {

// The confirmations of the four writing paths all carry this one purpose, whichever command asked.
constexpr std::string_view kLoosenPurpose = "approval_policy_loosen";

// Prints the text as it is, so a caller must end it with its own newline. Status 2 marks a command
// that was refused for its arguments.
RunResult usage(Sinks& sinks, std::string_view text) {
  sinks.err << text;
  return finish(sinks, 2);
}

// "true", "yes", "on", "1" / "false", "no", "off", "0", exactly.
std::optional<bool> parse_switch(std::string_view v) {
  // Other text, such as `True` or an empty value, gives nothing, so a caller can refuse it instead
  // of taking it for false.
  if (v == "true" || v == "yes" || v == "on" || v == "1") return true;
  if (v == "false" || v == "no" || v == "off" || v == "0") return false;
  return std::nullopt;
}

// False for os_biometric, for mobile_app and when no provider was named. The callers hand the
// result to confirm_posture_loosening.
bool convenience(std::optional<ProviderKind> p) {
  return p && (*p == ProviderKind::cli_confirm || *p == ProviderKind::app_dialog);
}

// Keeps a missing value in the JSON as null rather than leaving the key out. The text is copied,
// so the view need not outlive the call.
json::value text_or_null(std::optional<std::string_view> v) {
  return v ? json::value(json::string(*v)) : json::value(nullptr);
}

json::value ceremony_json(const std::optional<std::string>& c) {
  return c ? json::value(json::string(*c)) : json::value(nullptr);
}

// Needs args.profile to be set, which run_approval_edit has checked. All flags are parsed into one
// edit before the profile or its overlay is looked at, so one bad flag stops the whole command and
// no half of it is written.
RunResult edit_profile(const EditArgs& args, const fs::path& config_dir, approval::PolicyCache& source,
                       const fs::path& helper, Sinks& sinks) {
  const std::string& id = *args.profile;
  if (args.off || args.unconfigure)
    return usage(sinks,
                 "--profile cannot use --off or --unconfigure (those are install-global only). To return a profile "
                 "field to the install default, use `" +
                     command_in(config_dir, "approval overlay clear --profile <id> --confirm [--field <name>]") +
                     "`. Nothing was changed.\n");
  if (!args.mode && !args.provider && !args.allow_desktop_for_intense)
    return usage(sinks,
                 "With --profile, pass --mode and/or --provider and/or --allow-desktop-for-intense <true|false> to set "
                 "sparse overlay fields. Nothing was changed.\n");
  // Carries just the fields named on the command line. With `--mode strict` alone, provider and
  // allow_desktop_for_intense get no entry, which is different from an entry that clears them.
  approval::OverlayEdit edit;
  if (args.mode) {
    auto level = approval::parse_level(*args.mode);
    if (!level)
      return usage(sinks, "Unknown mode " + quote_arg(*args.mode) +
                              ". Valid modes: strict, write_and_intense, intense_only. Nothing was changed.\n");
    edit.mode = approval::FieldEdit<approval::GatekeepingLevel>::set(*level);
  }
  std::optional<ProviderKind> provider;
  if (args.provider) {
    provider = approval::parse_provider_kind(*args.provider);
    if (!provider)
      return usage(sinks, "Unknown provider " + quote_arg(*args.provider) +
                              ". Valid providers: cli_confirm, app_dialog, os_biometric, mobile_app. Nothing was "
                              "changed.\n");
    edit.provider = approval::FieldEdit<ProviderKind>::set(*provider);
  }
  if (args.allow_desktop_for_intense) {
    auto v = parse_switch(*args.allow_desktop_for_intense);
    if (!v)
      return usage(sinks, "Invalid --allow-desktop-for-intense " + quote_arg(*args.allow_desktop_for_intense) +
                              ". Use true or false.\n");
    edit.allow_desktop_for_intense = approval::FieldEdit<bool>::set(*v);
  }
  // A returned value is the exit status to stop with; nothing returned means that the edit may go
  // on.
  if (auto stop = check_overlay_profile(config_dir, id, args.json, sinks)) return finish(sinks, *stop);

  // Comparing an empty optional with a value is false, so this runs only when --provider named
  // os_biometric. It comes before the confirmation, so that nobody is asked to confirm a method
  // this machine cannot use.
  if (provider == ProviderKind::os_biometric) {
    if (auto h = approval::verify_helper_path(helper); !h) {
      sinks.err << "os_biometric is unavailable on this machine (" << h.error() << "). Nothing was changed.\n";
      return finish(sinks, 1);
    }
  }
  // Taken before the overlay is loaded and handed to the write below. In the other order, a change
  // to the file between the two steps would be in the digest but not in the posture that the
  // operator is asked about.
  const auto digest = approval::overlay_file_digest(config_dir, id);
  const EffectivePosture before = effective_posture(source, id);
  // The edit is applied to a copy in memory, and `after` is computed from that copy, so the class
  // of the change is known while the file is still untouched.
  const approval::Overlay edited = approval::apply_overlay_edit(approval::load_overlay_in_force(config_dir, id), edit);
  const EffectivePosture after = effective_posture(source, id, &edited);
  const ChangeClass change = approval::classify_posture_change(before, after);
  Confirmation confirmation;
  // Only a loosening needs the operator's confirmation. For a tightening or neutral change the
  // Confirmation stays as it was built, and the write follows directly.
  if (change == ChangeClass::loosen) {
    const std::string prompt = "Loosen approval policy for user profile " + id + " (effective mode " +
                               posture_mode_text(before) + " → " + posture_mode_text(after) + ", method " +
                               posture_provider_text(before) + " → " + posture_provider_text(after) + ")";
    confirmation = confirm_posture_loosening(helper, kLoosenPurpose, prompt, convenience(provider), args.json, sinks);
    // The confirmation either sets an exit status to stop with or lets the edit go on. The sinks
    // are tested after it, so output that failed while the operator was being asked ends the
    // command before anything is written.
    if (confirmation.stop) return finish(sinks, *confirmation.stop);
    if (!sinks_ok(sinks)) return finish(sinks, 1);
  }
  auto written = approval::write_profile_overlay(config_dir, id, edit, digest);
  if (!written) {
    sinks.err << "Could not write profile overlay: " << written.error() << ". Nothing was changed.\n";
    return finish(sinks, 1);
  }
  // Computed again from what was written rather than taken from `after`, so that the journal and
  // the report show the posture now in force.
  const EffectivePosture applied = effective_posture(source, id);
  journal_posture_transition(config_dir, id, "edit", change, confirmation.ceremony, before, applied, sinks);
  if (args.json) {
    json::object o;
    o["after"] = posture_json(applied);
    o["before"] = posture_json(before);
    o["ceremony"] = ceremony_json(confirmation.ceremony);
    o["change_class"] = approval::change_class_name(change);
    o["overlay_path"] = written->string();
    o["profile"] = id;
    o["scope"] = "profile";
    o["status"] = "ok";
    sinks.out << json_line(o);
  } else {
    sinks.out << "Profile overlay updated for " << id << " → " << written->string()
              << " (effective mode=" << posture_mode_text(applied) << ", provider=" << posture_provider_text(applied)
              << ")\n";
    // The warning goes to the error stream and is given in text mode only; with --json,
    // change_class tells the same.
    if (change == ChangeClass::loosen)
      sinks.err << "Warning: this LOOSENED the approval posture of profile " << id << ".\n";
  }
  return finish(sinks, 0);
}

// Sets the one install-wide switch and needs args.allow_desktop_for_intense to be set. It is
// reached only without --profile, because with a profile the same flag is an overlay field.
RunResult edit_toggle(const EditArgs& args, const fs::path& config_dir, approval::PolicyCache& source,
                      const fs::path& helper, Sinks& sinks) {
  if (args.mode || args.off || args.unconfigure || args.provider)
    return usage(sinks,
                 "--allow-desktop-for-intense is a stand-alone toggle (do not combine with --mode / --off / "
                 "--unconfigure / --provider). Nothing was changed.\n");
  if (!args.confirm) return usage(sinks, "Refusing to change the Desktop-for-INTENSE toggle without --confirm.\n");
  const auto value = parse_switch(*args.allow_desktop_for_intense);
  if (!value)
    return usage(sinks, "Invalid --allow-desktop-for-intense " + quote_arg(*args.allow_desktop_for_intense) +
                            ". Use true or false.\n");
  const EffectivePosture before = effective_posture(source, std::nullopt);
  // The planned posture is the current one with a single field changed, so the class depends on
  // the switch alone: setting it to the value it already has leaves `before` and `after` equal.
  EffectivePosture after = before;
  after.policy.allow_desktop_for_intense = *value;
  const ChangeClass change = approval::classify_posture_change(before, after);
  Confirmation confirmation;
  if (change == ChangeClass::loosen) {
    confirmation = confirm_posture_loosening(
        helper, kLoosenPurpose,
        "Loosen approval policy: let Quillmere Desktop approve INTENSE actions (install defaults: applies to every "
        "user profile without its own override)",
        false, args.json, sinks);
    // Both exits come before the write, so a declined confirmation or a failed sink leaves the
    // policy file as it was.
    if (confirmation.stop) return finish(sinks, *confirmation.stop);
    if (!sinks_ok(sinks)) return finish(sinks, 1);
  }
  const fs::path path = approval::policy_path(config_dir);
  if (auto w = approval::policy_writer::set_desktop_for_intense(path, *value); !w) {
    using Kind = approval::policy_writer::PolicyWriteError::Kind;
    // Texts of the Io and LockUnusable kinds are shown as they are. Other kinds are put behind a
    // lead-in that names the policy file, so that the operator knows which file is meant.
    const std::string message = w.error().kind == Kind::Io || w.error().kind == Kind::LockUnusable
                                    ? w.error().text()
                                    : "could not write the approval policy at " + path.string() + ": " + w.error().text();
    if (args.json)
      sinks.out << json_line(error_object("write_failed", message));
    else
      sinks.err << message << "\n";
    return finish(sinks, 1);
  }
  // The last posture is read after the write, so the journal records what the file now gives and
  // not what was planned.
  journal_posture_transition(config_dir, std::nullopt, "edit", change, confirmation.ceremony, before,
                             effective_posture(source, std::nullopt), sinks);
  if (args.json) {
    json::object o;
    o["allow_desktop_for_intense"] = *value;
    o["ceremony"] = ceremony_json(confirmation.ceremony);
    o["change_class"] = approval::change_class_name(change);
    o["scope"] = "global";
    o["status"] = "ok";
    sinks.out << json_line(o);
  } else {
    sinks.out << "allow_desktop_for_intense = " << (*value ? "true" : "false") << " (Desktop may"
              << (*value ? "" : " not") << " gate INTENSE).\n";
  }
  return finish(sinks, 0);
}

// Moves the whole install to one of three states: a mode, off or unconfigured. The change is
// planned first, then confirmed if it loosens, then committed, and the plan made at the start is
// the one that gets committed.
RunResult edit_target(const EditArgs& args, const fs::path& config_dir, approval::PolicyCache& source,
                      const approval::ConfiguredMarker& marker, const fs::path& helper, Sinks& sinks) {
  // Counts the targets so that none and several are refused by one test: `--mode strict --off`
  // gives 2 and a bare command gives 0.
  const int targets = (args.mode ? 1 : 0) + (args.off ? 1 : 0) + (args.unconfigure ? 1 : 0);
  if (targets != 1)
    return usage(sinks,
                 "Choose exactly one target posture: --mode <strict|write_and_intense|intense_only> (state C), --off "
                 "(state X), or --unconfigure (state U). Nothing was changed.\n");
  if (args.provider && !args.mode)
    return usage(sinks,
                 "--provider is only valid together with --mode (it names the active provider for state C). Nothing "
                 "was changed.\n");
  using Intent = approval::policy_writer::PostureIntent;
  // Exactly one target is set by now, so without --off this is either --unconfigure or --mode. In
  // the second case the value is only a placeholder, which the parsed level replaces below.
  Intent intent = args.off ? Intent::off() : Intent::unconfigure();
  if (args.mode) {
    auto level = approval::parse_level(*args.mode);
    if (!level)
      return usage(sinks, "Unknown mode " + quote_arg(*args.mode) +
                              ". Valid modes: strict, write_and_intense, intense_only. Nothing was changed.\n");
    intent = Intent::set(*level);
  }
  std::optional<ProviderKind> provider;
  if (args.provider) {
    provider = approval::parse_provider_kind(*args.provider);
    if (!provider)
      return usage(sinks, "Unknown provider " + quote_arg(*args.provider) +
                              ". Valid providers: cli_confirm, app_dialog, os_biometric. Nothing was changed.\n");
  }

  // The posture and provider in force go into the plan, which needs them to tell a loosening from
  // a tightening. Planning must come before the confirmation, because plan->change_class decides
  // whether one is needed.
  const approval::EffectivePolicy current = approval::load_policy_cached(source);
  const fs::path path = approval::policy_path(config_dir);
  auto plan = approval::policy_writer::plan_posture_edit(path, intent, provider, current.posture, current.provider);
  if (!plan) {
    sinks.err << "Could not read the current approval policy: " << plan.error().text() << ". Nothing was changed.\n";
    return finish(sinks, 1);
  }
  // Tested after planning but before the operator is asked, so an unusable helper ends the edit
  // with the policy still in place.
  if (provider == ProviderKind::os_biometric) {
    if (auto h = approval::verify_helper_path(helper); !h) {
      const std::string message = "os_biometric is unavailable on this machine (" + h.error() +
                                  "). Choose Quillmere Desktop (app_dialog) or another available method. Nothing was "
                                  "changed.";
      if (args.json)
        sinks.err << json_line(error_object("provider_unavailable", message));
      else
        sinks.err << "Refused: " << message << "\n";
      return finish(sinks, 1);
    }
  }
  Confirmation confirmation;
  if (plan->change_class == ChangeClass::loosen) {
    // Names the target in the operator's words: `--mode intense_only` reads `mode intense_only`,
    // while --off and --unconfigure have fixed wording.
    const std::string target = args.mode ? "mode " + *args.mode
                               : args.off ? std::string("disabled (off)")
                                          : std::string("unconfigured (wide-open)");
    const std::string prompt = "Loosen approval policy to " + target +
                               " (install defaults: applies to every user profile without its own override)";
    confirmation = confirm_posture_loosening(helper, kLoosenPurpose, prompt, args.mode && convenience(provider),
                                             args.json, sinks);
    if (confirmation.stop) return finish(sinks, *confirmation.stop);
    if (!sinks_ok(sinks)) return finish(sinks, 1);
  }
  bool dropped = false;
  // The old text has to be looked at before the commit replaces it, or lost override rows could no
  // longer be noticed. A file that cannot be read leaves the flag false. With --unconfigure the
  // check is not made.
  if (!args.unconfigure) {
    if (auto text = common::read_whole_file(path)) dropped = detect_dropped_override_rows(*text);
  }
  // Must be taken before the commit: the callback below runs once the new policy is in place, when
  // the old posture can no longer be computed from the file.
  const EffectivePosture before = effective_posture(source, std::nullopt);
  // The journal line follows the policy file at once: the sentinel that comes
  // next is a keychain call, which can take long enough for the process to be
  // stopped in it, and a placed policy must never be left without its line.
  auto outcome = approval::policy_writer::commit_posture_edit(*plan, marker, [&] {
    // Here the posture is computed afresh inside the commit, so it is the new one, next to the
    // `before` captured above.
    journal_posture_transition(config_dir, std::nullopt, "edit", plan->change_class, confirmation.ceremony, before,
                               effective_posture(source, std::nullopt), sinks);
  });
  if (!outcome) {
    if (args.json)
      sinks.err << json_line(error_object(outcome.error().class_name(), outcome.error().text()));
    else
      sinks.err << outcome.error().text() << "\n";
    return finish(sinks, 1);
  }

  // strict sounds as if everything were gated, yet ungated action rules and active session grants
  // still let calls through. They are collected for this posture alone, and the policy is loaded
  // again so that the count reflects the file just written.
  const bool strict = outcome->new_posture == approval::Posture::strict;
  std::size_t loosening = 0;
  json::array grants;
  if (strict) {
    const auto policy = approval::load_policy_cached(source);
    if (policy.actions) loosening = approval::count_ungated_action_rules(*policy.actions);
    grants = active_grant_rows(config_dir);
  }
  // A posture without a level has no mode name. The provider name is then dropped as well, even if
  // the outcome holds one, so that a provider is not reported without a mode.
  const auto level = approval::posture_level(outcome->new_posture);
  const std::optional<std::string_view> mode_name =
      level ? std::optional<std::string_view>(approval::level_name(*level)) : std::nullopt;
  const std::optional<std::string_view> provider_name =
      level && outcome->provider ? std::optional<std::string_view>(approval::provider_name(*outcome->provider))
                                 : std::nullopt;
  // Follows from the flag alone: --mode sets the sentinel, --off and --unconfigure clear it.
  const bool sentinel_set = args.mode.has_value();
  if (args.json) {
    json::object o;
    o["active_grants"] = grants;
    o["change_class"] = approval::change_class_name(outcome->change_class);
    o["dropped_corrupt_override_rows"] = dropped;
    o["loosening_rows"] = loosening;
    o["mode"] = text_or_null(mode_name);
    o["no_change"] = outcome->no_op;
    o["provider"] = text_or_null(provider_name);
    o["sentinel"] = sentinel_set ? "set" : "cleared";
    // Null when the sentinel was cleared, and also when it was set but the outcome names no
    // backing.
    o["sentinel_backing"] = sentinel_set && outcome->backing
                                ? json::value(json::string(approval::backing_word(*outcome->backing)))
                                : json::value(nullptr);
    o["state"] = approval::posture_state_word(outcome->new_posture);
    o["status"] = "ok";
    // These two keys are true only under strict and only when there is something to report. The
    // count and the grant array stay zero and empty in other postures, because they were not
    // collected.
    o["strict_active_grants_apply"] = strict && !grants.empty();
    o["strict_loosening_rows_apply"] = strict && loosening > 0;
    sinks.out << json_line(o);
    return finish(sinks, 0);
  }
  sinks.out << "Approval policy written — state " << approval::posture_state_word(outcome->new_posture);
  if (mode_name) {
    if (provider_name)
      sinks.out << " (mode " << *mode_name << ", provider " << *provider_name << ")";
    else
      sinks.out << " (mode " << *mode_name << ", no provider)";
  }
  sinks.out << ". Sentinel " << (sentinel_set ? "set" : "cleared") << ".\n";
  if (outcome->change_class == ChangeClass::loosen)
    sinks.err << "Warning: this LOOSENED your approval policy (less gating than before). Review it with `"
              << command_in(config_dir, "approval status") << "`.\n";
  if (strict && loosening > 0)
    sinks.out << "strict: " << loosening
              << " durable loosening row(s) still apply — review via `"
              << command_in(config_dir, "approval override list") << "`\n";
  if (strict && !grants.empty()) {
    sinks.out << "strict: " << grants.size()
              << " active session grant(s) STILL auto-approve matching calls — strict does not suspend them. Review "
                 "via `"
              << command_in(config_dir, "approval grants") << "`; revoke via the phone or `"
              << command_in(config_dir, "approval devices revoke --device <device>") << "`.\n";
    // The rows are plain JSON, so a field may be missing or of another type. A grant without a
    // text id prints as `?`, and one without tools prints `null`, rather than ending the listing
    // with an error.
    for (const auto& g : grants) {
      const auto& row = g.as_object();
      const auto* id = row.if_contains("grant_id");
      const auto* tools = row.if_contains("tools");
      sinks.out << "  grant " << (id && id->is_string() ? std::string(id->as_string()) : std::string("?"))
                << " — tools " << (tools ? common::to_sorted_compact_json(*tools) : std::string("null")) << "\n";
    }
  }
  if (dropped)
    sinks.err << "Warning: the previous approval.toml was unparseable and could NOT be preserved — it was replaced, "
                 "and any per-action override rows it contained were DROPPED. Re-create needed overrides with `"
              << command_in(config_dir, "approval override set") << "`.\n";
  // An empty backing does not equal marker_only, so the warning appears only when the outcome says
  // that the marker file is all there is.
  if (sentinel_set && outcome->backing == approval::SentinelBacking::marker_only)
    sinks.err << "Warning: the OS keychain was unavailable — the sentinel was recorded in a LOCAL marker file only "
                 "(degraded; protects against the policy file being deleted, not a wipe of the whole config dir).\n";
  return finish(sinks, 0);
}

// ---- overlay ------------------------------------------------------------------------

std::string bool_or_inherit(std::optional<bool> v) { return v ? (*v ? " true" : " false") : " (inherit)"; }

// Reads and reports without changing anything. The effective posture is computed with the loaded
// overlay and the global one without a profile, so the operator can compare the two.
RunResult overlay_show(const host::cli::ProfileJsonArgs& args, const fs::path& config_dir, approval::PolicyCache& source,
                       Sinks& sinks) {
  const std::string id(common::trim_unicode_ws(args.profile));
  // The id is checked before a path is built from it, so that a value with slashes or dots cannot
  // lead out of the overlay directory. The pattern allows 1 + 31 = 32 characters at most.
  if (!profile_slug_ok(id))
    return usage(sinks, "Invalid --profile " + quote_arg(id) + ". Expected slug [a-z0-9][a-z0-9-]{0,31}.\n");
  const approval::Overlay overlay = approval::load_overlay_in_force(config_dir, id);
  const fs::path path = approval::overlay_path(config_dir, id);
  const EffectivePosture effective = effective_posture(source, id, &overlay);
  const EffectivePosture global = effective_posture(source, std::nullopt);
  // Stays false both when the profile is missing and when the profile store cannot be opened.
  bool exists = false;
  if (auto store = profile::ProfileStore::open(config_dir)) exists = store->load(id).has_value();
  std::error_code ec;
  // The error_code form does not throw: a path that cannot be examined counts as absent.
  const bool present = fs::exists(path, ec);

  if (args.json) {
    json::object actions;
    // In the JSON each action key maps to an object rather than a bare boolean.
    for (const auto& [key, gated] : overlay.actions) actions[key] = json::object{{"gated", gated}};
    json::object o;
    o["corrupt"] = overlay.corrupt;
    o["effective"] = posture_json(effective);
    o["global"] = posture_json(global);
    o["overlay"] = json::object{
        {"actions", actions},
        {"allow_desktop_for_intense",
         overlay.allow_desktop_for_intense ? json::value(*overlay.allow_desktop_for_intense) : json::value(nullptr)},
        {"mode", text_or_null(overlay.mode ? std::optional(approval::level_name(*overlay.mode)) : std::nullopt)},
        {"provider",
         text_or_null(overlay.provider ? std::optional(approval::provider_name(*overlay.provider)) : std::nullopt)},
        {"remote_write", text_or_null(overlay.remote_write
                                          ? std::optional(approval::remote_write_name(*overlay.remote_write))
                                          : std::nullopt)}};
    o["overlay_path"] = path.string();
    o["overlay_present"] = present;
    o["profile"] = id;
    o["profile_exists"] = exists;
    sinks.out << json_line(o);
    return finish(sinks, 0);
  }
  sinks.out << "Overlay for profile " << id << ": " << path.string() << "\n";
  sinks.out << "  present:            " << (present ? "yes" : "no (full inherit)") << "\n";
  sinks.out << "  mode:               " << (overlay.mode ? approval::level_name(*overlay.mode) : "(inherit)") << "\n";
  sinks.out << "  provider:           " << (overlay.provider ? approval::provider_name(*overlay.provider) : "(inherit)")
            << "\n";
  sinks.out << "  remote_write:       "
            << (overlay.remote_write ? approval::remote_write_name(*overlay.remote_write) : "(inherit)") << "\n";
  // The value brings its own leading space, because this label has no padding after its colon.
  sinks.out << "  desktop for INTENSE:" << bool_or_inherit(overlay.allow_desktop_for_intense) << "\n";
  sinks.out << "  action rows:        " << overlay.actions.size() << "\n";
  // The keys come from the overlay file, so they are escaped before they reach the terminal.
  for (const auto& [key, gated] : overlay.actions)
    sinks.out << "    " << common::escape_for_terminal(key) << "  " << (gated ? "gated" : "free") << "\n";
  sinks.out << "Effective: mode=" << posture_mode_text(effective) << " provider=" << posture_provider_text(effective)
            << " remote_write=" << approval::remote_write_name(effective.remote_write)
            << " desktop_for_intense=" << (effective.policy.allow_desktop_for_intense ? "true" : "false") << "\n";
  // Stale and corrupt overlays are warnings here and leave the status at 0. With --json the same
  // facts are in profile_exists and corrupt.
  if (!exists)
    sinks.err << "Warning: no instance profile " << quote_arg(id)
              << " on this install. This is a STALE overlay. Clear it with `"
              << command_in(config_dir, "approval overlay clear --profile " + shell_word(id) + " --confirm") << "`.\n";
  if (overlay.corrupt)
    sinks.err << "Warning: this overlay is CORRUPT. The effective posture for " << id
              << " is fail-closed strict until it is repaired or cleared.\n";
  return finish(sinks, 0);
}

// The edit that clears one named field, or nothing for an unknown name.
std::optional<approval::OverlayEdit> field_clear(std::string_view field) {
  // An action is named by its full key: `actions.mail:send` has the 8-character prefix cut off and
  // clears `mail:send`, while `actions.mail` has no colon and is refused. An empty optional in the
  // actions map marks the row for removal.
  approval::OverlayEdit edit;
  if (field == "mode")
    edit.mode = approval::FieldEdit<approval::GatekeepingLevel>::clear();
  else if (field == "provider")
    edit.provider = approval::FieldEdit<ProviderKind>::clear();
  else if (field == "remote_write")
    edit.remote_write = approval::FieldEdit<approval::RemoteWrite>::clear();
  else if (field == "allow_desktop_for_intense")
    edit.allow_desktop_for_intense = approval::FieldEdit<bool>::clear();
  else if (field.starts_with("actions.") && field.substr(8).find(':') != std::string_view::npos)
    edit.actions[std::string(field.substr(8))] = std::nullopt;
  else
    return std::nullopt;
  return edit;
}

// Clears one field, or the whole overlay when --field is missing. Clearing can loosen the posture
// just as an edit can, so it goes through the same classification, confirmation and journal.
RunResult overlay_clear(const OverlayClearArgs& args, const fs::path& config_dir, approval::PolicyCache& source,
                        const fs::path& helper, Sinks& sinks) {
  if (!args.confirm)
    return usage(sinks, "`approval overlay clear` requires --confirm (operator-presence gate). Nothing was changed.\n");
  const std::string id(common::trim_unicode_ws(args.profile));
  if (!profile_slug_ok(id))
    return usage(sinks, "Invalid --profile " + quote_arg(id) + ". Expected slug [a-z0-9][a-z0-9-]{0,31}.\n");
  // Taken before the overlay is loaded, as in edit_profile, and used when a single field is
  // cleared.
  const auto digest = approval::overlay_file_digest(config_dir, id);
  const approval::Overlay overlay = approval::load_overlay_in_force(config_dir, id);
  const fs::path path = approval::overlay_path(config_dir, id);
  std::error_code ec;
  // Clearing what is not there is a success with `no_change` set, so the command can be repeated.
  if (!fs::exists(path, ec)) {
    if (args.json)
      sinks.out << json_line(json::object{
          {"no_change", true}, {"overlay_path", path.string()}, {"profile", id}, {"status", "ok"}});
    else
      sinks.out << "No overlay for profile " << id << ": nothing to clear.\n";
    return finish(sinks, 0);
  }
  approval::OverlayEdit edit;
  // Without --field this stays a default-built Overlay, which stands for full inheritance, and
  // `after` is then the posture the profile has with no overlay of its own.
  approval::Overlay next;
  if (args.field) {
    auto e = field_clear(*args.field);
    if (!e)
      return usage(sinks, "Unknown --field " + quote_arg(*args.field) +
                              ". Valid fields: mode, provider, remote_write, allow_desktop_for_intense, "
                              "actions.<plugin:action>. Nothing was changed.\n");
    edit = *e;
    next = approval::apply_overlay_edit(overlay, edit);
  }
  // Both overlays are passed in explicitly, so the comparison rests on the copy loaded above and
  // on the planned one. If that copy says strict and the install default is intense_only, clearing
  // mode is a loosening.
  const EffectivePosture before = effective_posture(source, id, &overlay);
  const EffectivePosture after = effective_posture(source, id, &next);
  const ChangeClass change = approval::classify_posture_change(before, after);
  Confirmation confirmation;
  if (change == ChangeClass::loosen) {
    const std::string prompt = "Loosen approval policy for user profile " + id + ": clear " +
                               (args.field ? *args.field : std::string("every field")) +
                               " (back to the install default)";
    confirmation = confirm_posture_loosening(helper, kLoosenPurpose, prompt, false, args.json, sinks);
    if (confirmation.stop) return finish(sinks, *confirmation.stop);
    if (!sinks_ok(sinks)) return finish(sinks, 1);
  }
  std::optional<std::string> failure;
  // The whole overlay is cleared by removing its file, a single field by writing the edit with the
  // digest taken earlier. Both failures end up in one message.
  if (!args.field) {
    if (auto r = approval::remove_profile_overlay(config_dir, id); !r) failure = r.error();
  } else if (auto r = approval::write_profile_overlay(config_dir, id, edit, digest); !r) {
    failure = r.error();
  }
  if (failure) {
    sinks.err << "Could not clear the overlay: " << *failure << ". Nothing was changed.\n";
    return finish(sinks, 1);
  }
  journal_posture_transition(config_dir, id, "overlay_clear", change, confirmation.ceremony, before, after, sinks);
  // Looked up again because the file may be gone or still there after the clear, depending on
  // which way was taken.
  const bool present = fs::exists(path, ec);
  if (args.json) {
    json::object o;
    o["after"] = posture_json(after);
    o["before"] = posture_json(before);
    o["ceremony"] = ceremony_json(confirmation.ceremony);
    o["change_class"] = approval::change_class_name(change);
    o["cleared"] = args.field ? *args.field : std::string("overlay");
    o["overlay_path"] = path.string();
    o["overlay_present"] = present;
    o["profile"] = id;
    o["scope"] = "profile";
    o["status"] = "ok";
    sinks.out << json_line(o);
  } else {
    sinks.out << "Cleared " << (args.field ? *args.field : std::string("the whole overlay")) << " for profile " << id
              << " (effective mode=" << posture_mode_text(after) << " provider=" << posture_provider_text(after)
              << ").\n";
    if (change == ChangeClass::loosen)
      sinks.err << "Warning: this clear LOOSENED the approval posture of profile " << id
                << " (the cleared field was tighter than the install default).\n";
  }
  return finish(sinks, 0);
}

}  // namespace

// The order of the tests matters: with --profile, --allow-desktop-for-intense is an overlay field,
// and only without it is the flag the install-wide toggle. Whatever is left must name a target
// posture, which edit_target checks.
RunResult run_approval_edit(const EditArgs& args, const fs::path& config_dir, approval::PolicyCache& source,
                            const approval::ConfiguredMarker& marker, const fs::path& helper, Sinks& sinks) {
  if (args.profile) return edit_profile(args, config_dir, source, helper, sinks);
  if (args.allow_desktop_for_intense) return edit_toggle(args, config_dir, source, helper, sinks);
  return edit_target(args, config_dir, source, marker, helper, sinks);
}

// Any sub-command other than show is handled as clear, so a new Sub value needs its own test
// before the last line.
RunResult run_approval_overlay(const OverlayArgs& args, const fs::path& config_dir, approval::PolicyCache& source,
                               const fs::path& helper, Sinks& sinks) {
  if (args.sub == OverlayArgs::Sub::show) return overlay_show(args.show, config_dir, source, sinks);
  return overlay_clear(args.clear, config_dir, source, helper, sinks);
}

}  // namespace quillmere::host::cli

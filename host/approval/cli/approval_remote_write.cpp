/*
 * Shows and changes the remote write posture, install-wide or for one profile. `show` only reads:
 * it reports the posture in force next to the state of the mobile approver gate. `set` passes its
 * gates first, then works out the posture before and after the edit, asks for a confirmation if
 * the change loosens it, writes, and journals the change. That order matters, because each refusal
 * has to come before the write and the journal entry after it.
 */
#include "host/approval/cli/approval_remote_write.hpp"

#include <CLI/CLI.hpp>

#include <ostream>

#include <boost/json.hpp>

#include "common/text.hpp"
#include "host/approval/overlay.hpp"
#include "host/tunnel/propose.hpp"

namespace quillmere::host::approval::cli {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace propose = tunnel::propose;
using approval::ChangeClass;
using approval::RemoteWrite;

// The callbacks and options refer to `args`, which must therefore outlive the parse of `cmd`.
void define_remote_write(CLI::App& cmd, RemoteWriteArgs& args) {
  cmd.require_subcommand(1);
  CLI::App* show = cmd.add_subcommand("show", "Show `remote_write` posture + mobile_app enrollment gate status");
  show->set_help_flag("-h,--help", "Print help");
  show->callback([&args] { args.sub = RemoteWriteArgs::Sub::show; });
  show->add_option("--profile", args.show.profile, "When set, count enrolled devices for this profile only")
      ->option_text("<PROFILE>");
  show->add_flag("--json", args.show.json);

  CLI::App* set = cmd.add_subcommand(
      "set",
      "Set `remote_write` to `off` or `propose` (requires `--confirm`). `propose` fails closed without active "
      "`mobile_app` + ≥1 enrolled iPhone");
  set->set_help_flag("-h,--help", "Print help");
  set->footer(
      "**Asymmetric, like every posture write:** `off → propose` LOOSENS the effective posture, so it also completes "
      "the security-tier native confirmation (Touch ID / Windows Hello) before anything is written — fail-closed if "
      "that ceremony cannot run. The tightening direction `propose → off` is always free. `--confirm` remains "
      "required in BOTH directions (operator-presence gate, never silent).");
  set->callback([&args] { args.sub = RemoteWriteArgs::Sub::set; });
  set->add_option("--mode", args.set.mode, "Target posture: `off` (safe default) or `propose`")
      ->required()
      ->option_text("<MODE>");
  set->add_option("--profile", args.set.profile,
                  "Profile used for the enrollment gate when enabling `propose`. When omitted, any non-revoked device "
                  "on the host satisfies the gate")
      ->option_text("<PROFILE>");
  set->add_flag("--confirm", args.set.confirm, "Operator-presence gate (required for any set)");
  set->add_flag("--json", args.set.json);
}

namespace {

constexpr std::string_view kLoosenPurpose = "approval_policy_loosen";

// Keeps an absent value apart from an empty one: no value becomes null, an empty string becomes
// "".
json::value text_or_null(const std::optional<std::string>& v) {
  return v ? json::value(json::string(*v)) : json::value(nullptr);
}

RunResult show(const RemoteWriteShowArgs& args, const fs::path& config_dir, Sinks& sinks) {
  const RemoteWrite global = propose::remote_write_is_propose(config_dir) ? RemoteWrite::propose : RemoteWrite::off;
  // A blank --profile names no overlay; the enrollment count still uses the
  // text as typed.
  const RemoteWrite effective =
      args.profile ? approval::effective_remote_write(config_dir, *args.profile) : global;
  const auto gate = propose::assess_mobile_approver(config_dir, view(args.profile));
  if (args.json) {
    // The keys are added in alphabetical order, and a Boost.JSON object keeps insertion order, so
    // put a new key in its alphabetical place. `profile` is null when none was given.
    json::object o;
    o["admits_propose"] = gate.ready();
    o["enrolled_devices"] = gate.active_devices;
    o["profile"] = text_or_null(args.profile);
    o["provider_is_mobile_app"] = gate.mobile_app_active;
    o["remote_write"] = approval::remote_write_name(effective);
    o["remote_write_global"] = approval::remote_write_name(global);
    o["scope"] = args.profile ? "profile" : "global";
    sinks.out << json_line(o);
    return finish(sinks, 0);
  }
  sinks.out << "remote_write     : " << approval::remote_write_name(effective) << "\n";
  // The install-wide value gets a line of its own only with a profile, since without one it equals
  // the line above.
  if (args.profile) sinks.out << "remote_write_global: " << approval::remote_write_name(global) << "\n";
  sinks.out << "provider mobile  : " << (gate.mobile_app_active ? "yes (mobile_app)" : "no") << "\n";
  sinks.out << "enrolled phones  : " << gate.active_devices;
  if (args.profile) sinks.out << " (profile " << *args.profile << ")";
  sinks.out << "\n";
  sinks.out << "propose allowed  : " << (gate.ready() ? "yes" : "no (pair iPhone + set mobile_app active)") << "\n";
  return finish(sinks, 0);
}

// Exit 2 stands for a missing --confirm or an unknown mode, 1 for an unready gate or a failed
// write. The profile check and the confirmation supply their own exit codes through `stop`.
RunResult set(const RemoteWriteSetArgs& args, const fs::path& config_dir, approval::PolicyCache& source,
              const fs::path& helper, Sinks& sinks) {
  // The operator-presence gate comes before anything else, a bad mode included.
  if (!args.confirm) {
    sinks.err << "`approval remote-write set` requires --confirm (operator-presence gate).\n";
    return finish(sinks, 2);
  }
  const auto mode = approval::parse_remote_write(args.mode);
  if (!mode) {
    sinks.err << "unknown --mode " << quote_arg(args.mode) << "; expected off or propose\n";
    return finish(sinks, 2);
  }
  // Only `propose` needs a ready phone. `off` skips the gate, so the posture can be tightened on a
  // host with no enrolled device.
  if (*mode == RemoteWrite::propose) {
    const auto gate = propose::assess_mobile_approver(config_dir, view(args.profile));
    if (!gate.ready()) {
      sinks.err << propose::mobile_approver_missing_message(gate) << "\n";
      return finish(sinks, 1);
    }
  }
  if (args.profile)
    if (auto stop = check_overlay_profile(config_dir, *args.profile, args.json, sinks)) return finish(sinks, *stop);

  // The same edit serves the preview and the write, so the change that is classified and confirmed
  // is the one that reaches the overlay. Only `remote_write` is set in it.
  approval::OverlayEdit edit;
  edit.remote_write = approval::FieldEdit<RemoteWrite>::set(*mode);
  std::optional<approval::Digest> digest;
  EffectivePosture before, after;
  if (args.profile) {
    const std::string& id = *args.profile;
    // Taken before the overlay is loaded and handed to the write later. If the file changes after
    // this point, even while the confirmation is open, the digest no longer describes it.
    digest = approval::overlay_file_digest(config_dir, id);
    before = effective_posture(source, id);
    const approval::Overlay edited = approval::apply_overlay_edit(approval::load_overlay_in_force(config_dir, id), edit);
    // The edited overlay is passed in memory, so the resulting posture is known while the file is
    // still untouched.
    after = effective_posture(source, id, &edited);
  } else {
    before = effective_posture(source, std::nullopt);
    // An install-wide change alters one field, so the posture after it is a copy with that field
    // replaced. From off to propose, `before` holds off and `after` holds propose.
    after = before;
    after.remote_write = *mode;
  }
  const ChangeClass change = approval::classify_posture_change(before, after);
  const std::string mode_name(approval::remote_write_name(*mode));
  const std::string target = args.profile ? "user profile " + *args.profile
                                          : "install defaults (every profile without its own override)";
  Confirmation confirmation;
  // Any other kind of change leaves `confirmation` as constructed, with no prompt shown.
  if (change == ChangeClass::loosen) {
    confirmation = confirm_posture_loosening(helper, kLoosenPurpose,
                                             "Loosen remote WRITE posture to " + mode_name + " for " + target, false,
                                             args.json, sinks);
    // A set `stop` means the confirmation did not go through; returning here leaves the stored
    // posture as it was.
    if (confirmation.stop) return finish(sinks, *confirmation.stop);
  }
  // Filled only in the profile branch. The output code below dereferences it under the same test
  // of args.profile, so keep the two conditions alike.
  std::optional<fs::path> written;
  if (args.profile) {
    auto w = approval::write_profile_overlay(config_dir, *args.profile, edit, digest);
    if (!w) {
      sinks.err << w.error() << "\n";
      return finish(sinks, 1);
    }
    written = *w;
  } else if (auto w = propose::set_remote_write_posture(config_dir, *mode == RemoteWrite::propose); !w) {
    sinks.err << w.error() << "\n";
    return finish(sinks, 1);
  }
  // Runs only after a successful write, so a refused or failed change leaves no entry for a
  // transition that did not happen.
  journal_posture_transition(config_dir, view(args.profile), "remote_write", change, confirmation.ceremony, before,
                             after, sinks);
  if (args.json) {
    json::object o;
    o["ceremony"] = text_or_null(confirmation.ceremony);
    o["change_class"] = approval::change_class_name(change);
    // Unlike in `show`, the profile keys are left out of an install-wide result instead of being
    // null.
    if (args.profile) {
      o["overlay_path"] = written->string();
      o["profile"] = *args.profile;
    }
    o["remote_write"] = mode_name;
    o["scope"] = args.profile ? "profile" : "global";
    o["status"] = "ok";
    sinks.out << json_line(o);
  } else if (args.profile) {
    sinks.out << "remote_write set to " << mode_name << " for profile " << *args.profile << " (" << written->string()
              << ")\n";
  } else {
    sinks.out << "remote_write set to " << mode_name << "\n";
  }
  return finish(sinks, 0);
}

}  // namespace

RunResult run_approval_remote_write(const RemoteWriteArgs& args, const fs::path& config_dir,
                                    approval::PolicyCache& source, const fs::path& helper, Sinks& sinks) {
  // `show` gets neither the policy cache nor the helper, as it classifies and confirms nothing.
  if (args.sub == RemoteWriteArgs::Sub::show) return show(args.show, config_dir, sinks);
  return set(args.set, config_dir, source, helper, sinks);
}

}  // namespace quillmere::host::cli

/*
 * Sets, clears and lists per-action gating rows, either install-wide or in one profile's overlay.
 * A set or clear passes through common checks of the policy state, the key and the action's risk,
 * and then goes to install_flow or overlay_flow. Both flows work out whether the change loosens
 * gating, ask for a confirmation if it does, write the row and then journal the transition.
 * Throughout, an optional bool carries the row: true gates, false frees, and empty means the row
 * is cleared. Listing changes nothing and needs no configured policy.
 */
#include "host/approval/cli/approval_override.hpp"

#include <chrono>
#include <ostream>

#include <boost/json.hpp>

#include "common/text.hpp"

#include "host/approval/ceremony.hpp"
#include "host/approval/gating_journal.hpp"
#include "host/approval/grants.hpp"
#include "host/approval/helper_provider.hpp"
#include "host/approval/overlay.hpp"
#include "host/approval/policy_writer.hpp"
#include "host/command_hint.hpp"
#include "host/manage/exec.hpp"

namespace quillmere::host::approval::cli {

namespace json = boost::json;
namespace fs = std::filesystem;
using approval::ChangeClass;

// Maps each installed tool's `plugin:action` key to its risk class. A lookup has three outcomes
// that callers keep apart: no entry means that no installed plugin declares the action, an entry
// with an empty class means the action is forbidden, and otherwise the class is known. If two
// tools share a key, the later one wins.
RiskIndex risk_index(const fs::path& config_dir) {
  RiskIndex index;
  for (auto& tool : approval::store_installed_tools(config_dir))
    index.insert_or_assign(approval::action_key(tool.plugin_id, tool.tool), tool.risk_class);
  return index;
}

namespace {

constexpr std::string_view kOverrideLoosenPurpose = "approval_override_loosen";

// Prints the refusal and hands `status` back unchanged, so a caller can report and return in one
// expression. In JSON mode `cls` gives scripts a stable word to test; in text mode only the
// message is shown.
int refusal(bool json, std::string_view cls, std::string_view message, int status, Sinks& sinks) {
  if (json)
    sinks.err << json_line(error_object(cls, message));
  else
    sinks.err << message << "\n";
  return status;
}

// Empty becomes JSON null, which keeps "no row" distinct from a row that says false.
json::value opt_bool(std::optional<bool> v) { return v ? json::value(*v) : json::value(nullptr); }
json::value opt_text(const std::optional<std::string>& v) {
  return v ? json::value(json::string(*v)) : json::value(nullptr);
}

// An empty value means that the row was cleared. What applies afterwards differs by scope: an
// overlay row gives way to the install row or class default, an install row to the default alone.
std::string_view gated_label(std::optional<bool> v, bool overlay) {
  if (!v) return overlay ? "reverted to the install row / class default" : "reverted to default";
  return *v ? "gated (will prompt)" : "free (auto-approved)";
}

// The two halves of an action key; split_key fills it only from a key that passed the check.
struct Key {
  std::string plugin;
  std::string action;
};
// The one rule of an action key, as a phone's or the user plane's is checked.
std::optional<Key> split_key(std::string_view key) {
  // This check has to come before the split. With no colon, `find` gives npos, and both `substr`
  // calls would then return the whole text, since npos + 1 wraps to 0.
  if (approval::action_key_refusal(key)) return std::nullopt;
  // The split is at the first colon: `psa:psa_ticket_reply` gives plugin `psa` and action
  // `psa_ticket_reply`.
  auto colon = key.find(':');
  return Key{std::string(key.substr(0, colon)), std::string(key.substr(colon + 1))};
}

// Nothing when approval.toml is configured; else the refusal's status.
std::optional<int> require_configured(const fs::path& config_dir, bool json, Sinks& sinks) {
  // Each unconfigured state has its own error class and remedy, and all of them give status 1. The
  // message is already printed when a status comes back, so the caller only has to stop.
  switch (approval::read_policy_file(approval::policy_path(config_dir))) {
    case approval::PolicyFileClass::configured: return std::nullopt;
    case approval::PolicyFileClass::absent:
      return refusal(json, "not_configured",
                     "Per-action gating overrides require a configured approval policy (state C). Approval is not "
                     "configured. Configure it first with `" +
                         command_in(config_dir, "approval edit --mode <strict|write_and_intense|intense_only>") + "`.",
                     1, sinks);
    case approval::PolicyFileClass::off:
      return refusal(json, "approval_off",
                     "Approval is explicitly OFF (state X) — per-action overrides are inert while off. Re-enable a "
                     "mode first with `" + command_in(config_dir, "approval edit --mode <…>") + "`.",
                     1, sinks);
    case approval::PolicyFileClass::unusable:
      return refusal(json, "policy_unparseable",
                     "The approval policy at approval.toml is present but unparseable (or declares no mode). Nothing "
                     "was changed. Fix the file (a valid `mode = \"…\"`) or re-run `" +
                         command_in(config_dir, "approval edit --mode <…>") + "` before setting overrides.",
                     1, sinks);
  }
  return std::nullopt;
}

std::string loosen_needs_confirm_text(std::string_view key) {
  return "Loosening gating for " + std::string(key) +
         " (making a gated action auto-approve, or clearing a tightening row) is a security-sensitive change — it "
         "requires a native confirmation (Touch ID / Windows Hello): where such a prompt exists, re-run with "
         "--confirm. This build has none (its `quillmere-biometric` approves nothing). " +
         loosen_through_manage_plane_text() + " Tightening is free.";
}

// Plans first and writes last: the plan tells whether anything changes and in which direction, and
// a loosening is confirmed before the policy file is touched. Each return before
// write_action_rules leaves the file as it was.
RunResult install_flow(const Key& key, std::optional<bool> gated, bool confirm, bool json, const fs::path& config_dir,
                       const fs::path& helper, const std::optional<std::string>& warning, Sinks& sinks) {
  const std::string k = approval::action_key(key.plugin, key.action);
  // The time is taken once and used again for the journal entry below, so the row and its entry
  // carry the same `set_at`.
  approval::policy_writer::OverrideRequest request{key.plugin, key.action, now_seconds_text(), std::nullopt, gated, std::nullopt};
  auto plan = approval::policy_writer::plan_action_overrides(approval::policy_path(config_dir), request);
  if (!plan) {
    if (json)
      sinks.err << json_line(error_object("plan_io", plan.error().text()));
    else
      sinks.err << "Could not plan the override: " << plan.error().text() << ". Nothing was changed.\n";
    return finish(sinks, 1);
  }
  // Only a clear stops here. A set that changes nothing goes on to the write, and its JSON result
  // reports that through `no_change`.
  if (!gated && plan->no_op) {
    if (json)
      sinks.out << json_line(json::object{{"key", k}, {"no_change", true}, {"status", "ok"}});
    else
      sinks.out << "No override for " << k << " — nothing to clear.\n";
    return finish(sinks, 0);
  }
  // Stays empty for a change that is not a loosening; the row and the journal then record no
  // ceremony.
  std::optional<std::string> ceremony;
  if (plan->change_class == ChangeClass::loosen) {
    // Without `--confirm` a loosening is refused before any prompt is opened, so a script that
    // forgot the flag fails at once and does not wait for a person.
    if (!confirm) return finish(sinks, refusal(json, "loosen_needs_confirm", loosen_needs_confirm_text(k), 1, sinks));
    // In a verified child of the manage plane no local prompt is opened, and the ceremony is
    // recorded as `manage_client`.
    if (manage::verified_plane_child()) {
      ceremony = "manage_client";
    } else {
      // The person has 120 seconds to answer. Any outcome other than Confirmed, whatever its kind,
      // ends the command with 1 and nothing written.
      approval::HelperProvider provider(helper);
      auto outcome = approval::ceremony::confirm_posture_change(
          provider, kOverrideLoosenPurpose, "Loosen approval gating for " + k + " (auto-approve this action)",
          std::chrono::steady_clock::now() + std::chrono::seconds(120));
      if (outcome.kind != approval::ceremony::ConfirmOutcome::Kind::Confirmed) {
        if (json)
          sinks.err << json_line(error_object("confirm_refused", outcome.message));
        else
          sinks.err << "Refused: " << outcome.message << " Nothing was changed.\n";
        return finish(sinks, 1);
      }
      ceremony = "os_biometric";
    }
  }
  // Has to be set before the write, because the plan's request is what the writer receives.
  plan->request.ceremony = ceremony;
  auto outcome = approval::policy_writer::write_action_rules(*plan);
  if (!outcome) return finish(sinks, refusal(json, outcome.error().class_name(), outcome.error().text(), 1, sinks));
  // Journaled only after the write succeeded, so the journal does not claim a change that failed.
  // If the journal itself fails, the row is already in force: the command warns and still ends
  // with 0.
  if (auto j = approval::gating_journal::record_override(
          config_dir, "global", outcome->key, gated ? "set" : "clear", outcome->previous, gated, plan->change_class,
          ceremony ? std::optional<std::string_view>(*ceremony) : std::nullopt, request.set_at);
      !j)
    sinks.err << "Warning: the transition could not be journaled (" << j.error().text() << ").\n";
  // In JSON mode the warning travels inside the object, so a script that reads only `out` still
  // sees it; in text mode it goes to `err`.
  if (json) {
    json::object o;
    o["change_class"] = approval::change_class_name(plan->change_class);
    o["key"] = outcome->key;
    o["new_gated"] = opt_bool(gated);
    o["no_change"] = outcome->no_op;
    o["old_gated"] = opt_bool(outcome->previous);
    o["status"] = "ok";
    if (warning) o["warning"] = *warning;
    sinks.out << json_line(o);
  } else {
    sinks.out << "Override for " << outcome->key << " → " << gated_label(gated, false) << ".\n";
    if (warning) sinks.err << "Warning: " << *warning << "\n";
    if (plan->change_class == ChangeClass::loosen)
      sinks.err << "Warning: this LOOSENED gating for " << outcome->key << " (less gating than before).\n";
  }
  return finish(sinks, 0);
}

// The profile counterpart of install_flow. It has no ready plan, so it compares the profile's
// effective posture before and after the edit to learn whether the change loosens. The
// confirmation again comes before the write and the journal after it.
RunResult overlay_flow(const std::string& profile, const std::string& key, std::optional<bool> gated, bool confirm,
                       bool json, const fs::path& config_dir, approval::PolicyCache& source, const fs::path& helper,
                       const std::optional<std::string>& warning, Sinks& sinks) {
  if (auto stop = check_overlay_profile(config_dir, profile, json, sinks)) return finish(sinks, *stop);
  // Taken before the overlay is read and handed to the write with the edit. Taken after the read,
  // it could describe a newer file than the one judged here.
  const auto digest = approval::overlay_file_digest(config_dir, profile);
  const approval::Overlay overlay = approval::load_overlay_in_force(config_dir, profile);
  const auto row = overlay.actions.find(key);
  // Empty means that the overlay has no row for the key, which differs from a row that says false.
  const std::optional<bool> previous = row == overlay.actions.end() ? std::nullopt : std::optional<bool>(row->second);
  // A freeing row that no longer reaches its tool (the tool's class rose or
  // its plan requirement was dropped) is given again as a new loosening.
  bool regive = false;
  // `gated == false` holds only for an explicit false; an empty optional, meaning a clear, does
  // not match. So only the repeat of a freeing row is tested here.
  if (previous == gated && gated == false) {
    const auto installed = approval::installed_subjects(config_dir);
    if (auto now = installed.find(key); now != installed.end()) {
      // `given` is the tool as it was when the row was given. It stays empty if the overlay
      // recorded none, and approval_reaches then judges without it.
      std::optional<approval::ToolSubject> given;
      if (auto g = overlay.given_for.find(key); g != overlay.given_for.end()) given = g->second;
      regive = !approval::approval_reaches(given, now->second);
    }
  }
  // A row a person loosened with their phone is theirs, put back when their
  // hold on the profile ends; the operator setting it, even to the value it
  // has, makes it the profile's to keep. That is judged against the row as
  // it stands once the loosening ends: keeping it loose is a loosening.
  const bool adopts = overlay.loosened.contains(key);
  // An equal value is not enough to stop early. Setting true over true ends here, as does clearing
  // a row that does not exist (empty equals empty). Setting false over false goes on if the row no
  // longer reaches its tool or was loosened by a person.
  if (previous == gated && !regive && !adopts) {
    if (json)
      sinks.out << json_line(json::object{
          {"key", key}, {"no_change", true}, {"profile", profile}, {"scope", "profile"}, {"status", "ok"}});
    else
      sinks.out << "Overlay row " << key << " for " << profile << " already set: nothing to do.\n";
    return finish(sinks, 0);
  }
  approval::OverlayEdit edit;
  // On a clear the key is still put in the edit, with an empty value, so that the edit names the
  // row to remove.
  edit.actions[key] = gated;
  const approval::Overlay next = approval::apply_overlay_edit(overlay, edit);
  const approval::Overlay operator_left =
      adopts ? approval::with_loosenings_ended(
                   [&] {
                     // The copy keeps only this key's loosening, so ending "all" of them ends just
                     // this one. Loosenings of other keys stay as they are on both sides of the
                     // comparison; ending them too would make `before` stricter for rows this
                     // command does not touch.
                     approval::Overlay only = overlay;
                     only.loosened = {{key, overlay.loosened.find(key)->second}};
                     return only;
                   }(),
                   [](std::string_view) { return true; })
             : overlay;
  const EffectivePosture before = effective_posture(source, profile, &operator_left);
  const EffectivePosture after = effective_posture(source, profile, &next);
  // A row that is given again has the same value before and after, so a comparison could miss it;
  // `regive` therefore sets the class directly. Otherwise the two postures decide, and an adopted
  // row is compared with its state once the loosening has ended.
  const ChangeClass change = regive ? ChangeClass::loosen : approval::classify_posture_change(before, after);
  // Stays empty unless the change loosens, so `ceremony` is null in the output and absent in the
  // journal for a tightening.
  Confirmation confirmation;
  if (change == ChangeClass::loosen) {
    if (!confirm)
      return finish(sinks, refusal(json, "loosen_needs_confirm", loosen_needs_confirm_text(key), 1, sinks));
    confirmation = confirm_posture_loosening(
        helper, kOverrideLoosenPurpose,
        "Loosen approval gating for " + key + " on user profile " + profile + " (auto-approve this action for that user)",
        false, json, sinks);
    // A set `stop` is the exit status to return; nothing has been written at this point.
    if (confirmation.stop) return finish(sinks, *confirmation.stop);
  }
  auto written = approval::write_profile_overlay(config_dir, profile, edit, digest);
  if (!written) {
    sinks.err << "Could not write profile overlay: " << written.error() << ". Nothing was changed.\n";
    return finish(sinks, 1);
  }
  const auto& ceremony = confirmation.ceremony;
  // `previous` is the row as it stood in the overlay, not the state used for the comparison.
  // Adopting a row that a person had freed is thus journaled as false to false with class loosen.
  if (auto j = approval::gating_journal::record_override(
          config_dir, approval::gating_journal::scope_for(profile), key, gated ? "set" : "clear", previous, gated,
          change, ceremony ? std::optional<std::string_view>(*ceremony) : std::nullopt, now_seconds_text());
      !j)
    sinks.err << "Warning: the transition could not be journaled (" << j.error().text() << ").\n";
  if (json) {
    json::object o;
    o["ceremony"] = opt_text(ceremony);
    o["change_class"] = approval::change_class_name(change);
    o["key"] = key;
    o["new_gated"] = opt_bool(gated);
    o["old_gated"] = opt_bool(previous);
    o["overlay_path"] = written->string();
    o["profile"] = profile;
    o["scope"] = "profile";
    o["status"] = "ok";
    if (warning) o["warning"] = *warning;
    sinks.out << json_line(o);
  } else {
    sinks.out << "Overlay row " << key << " for profile " << profile << " → " << gated_label(gated, true) << ".\n";
    if (warning) sinks.err << "Warning: " << *warning << "\n";
    if (change == ChangeClass::loosen)
      sinks.err << "Warning: this LOOSENED gating for " << key << " on profile " << profile << ".\n";
  }
  return finish(sinks, 0);
}

// ---- list ---------------------------------------------------------------------------

RunResult list_rows(const OverrideListArgs& args, const fs::path& config_dir, approval::PolicyCache& source,
                    const RiskIndex& risks, const approval::EffectivePolicy& install, Sinks& sinks) {
  // Without a profile the install policy is shown and `overlay` stays empty; with one, the
  // effective policy of that profile replaces it, and the overlay is loaded only to tell where
  // each row comes from.
  approval::EffectivePolicy shown = install;
  approval::Overlay overlay;
  if (args.profile) {
    shown = approval::effective_policy_for_profile(source, *args.profile);
    overlay = approval::load_overlay_in_force(config_dir, *args.profile);
  }
  const auto level = approval::posture_level(shown.posture);
  // Gives the reference something lasting to bind to when the policy has no action rules, so the
  // code below sees an empty map and needs no null check.
  static const approval::ActionRules kNone;
  const approval::ActionRules& rules = shown.actions ? *shown.actions : kNone;

  json::array rows;
  std::string lines;
  for (const auto& [key, rule] : rules) {
    // A stored key may lack a colon. `psa` alone is then shown as plugin `psa` with an empty
    // action, and its risk is looked up under `psa:`.
    const auto colon = key.find(':');
    const std::string plugin = colon == std::string::npos ? key : key.substr(0, colon);
    const std::string action = colon == std::string::npos ? std::string() : key.substr(colon + 1);
    std::optional<approval::RiskClass> risk;
    if (auto it = risks.find(plugin + ":" + action); it != risks.end()) risk = it->second;
    // Both stay empty when the posture has no level or the tool's risk is unknown or forbidden;
    // the row is then shown as `inert`, with nulls in JSON.
    std::optional<bool> effective;
    std::optional<std::string_view> source_word;
    if (level && risk) {
      // `d` is what the class alone would give: under intense_only just intense tools are gated,
      // under any other level everything except read. For a write tool under intense_only `d` is
      // false, so a row with gated true is `tightened`; for an intense tool `d` is true, so a row
      // with gated false is `loosened`.
      const bool d = *level == approval::GatekeepingLevel::intense_only ? *risk == approval::RiskClass::intense
                                                                         : *risk != approval::RiskClass::read;
      // A malformed or unverified row gates whatever value it holds, and a row without a value
      // takes the default. For a read tool a malformed row gives `e` true against `d` false and is
      // shown as `tightened`.
      const bool e = rule.malformed || rule.unverified ? true : rule.gated.value_or(d);
      effective = e;
      source_word = e == d ? "default" : e ? "tightened" : "loosened";
    }
    // Only tells where the row comes from; the value shown is taken from the effective policy
    // either way.
    const bool from_overlay = args.profile && overlay.actions.contains(key);
    json::object o;
    o["action"] = action;
    o["ceremony"] = opt_text(rule.ceremony);
    o["effective_gated"] = opt_bool(effective);
    o["gated"] = opt_bool(rule.gated);
    o["key"] = key;
    o["malformed"] = rule.malformed;
    o["plugin"] = plugin;
    o["provenance"] = from_overlay ? "overlay" : "global";
    o["risk_class"] = risk ? json::value(json::string(approval::risk_class_name(*risk))) : json::value(nullptr);
    o["set_at"] = opt_text(rule.set_at);
    o["source"] = source_word ? json::value(json::string(*source_word)) : json::value(nullptr);
    o["window_eligible"] = opt_bool(rule.window_eligible);
    rows.push_back(std::move(o));
    // The text lines are gathered in the same pass as the JSON rows and printed only after the
    // heading, so both forms show the same rows in the same order.
    lines += "  " + key + "  " + (effective ? (*effective ? "gated" : "free") : "inert") + " (" +
             std::string(source_word.value_or("inert")) + ")" +
             (args.profile ? std::string("  [") + (from_overlay ? "overlay" : "global") + "]" : std::string()) +
             (rule.malformed ? "  [CORRUPT→gated]" : "") + "\n";
  }
  const std::size_t malformed = approval::count_malformed_rules(rules);
  if (args.json) {
    json::object o;
    o["malformed_count"] = malformed;
    o["overlay_corrupt"] = args.profile && overlay.corrupt;
    o["override_count"] = rules.size();
    o["overrides"] = std::move(rows);
    o["profile"] = args.profile ? json::value(json::string(*args.profile)) : json::value(nullptr);
    o["scope"] = args.profile ? "profile" : "global";
    o["state"] = approval::posture_state_word(shown.posture);
    sinks.out << json_line(o);
    return finish(sinks, 0);
  }
  if (rules.empty()) {
    sinks.out << "No per-action gating overrides.\n";
    return finish(sinks, 0);
  }
  if (args.profile)
    sinks.out << "Per-action gating (effective for profile " << *args.profile << ", " << rules.size() << " row(s)):\n";
  else
    sinks.out << "Per-action gating overrides (" << rules.size() << "):\n";
  sinks.out << lines;
  // Goes to `err`, which leaves `out` with the rows alone. The status stays 0: a corrupt row is
  // reported but does not make the listing fail.
  if (malformed > 0)
    sinks.err << "Warning: " << malformed
              << " override row(s) are corrupt and read RESTRICTIVE (gated). Re-set or clear them.\n";
  if (args.profile && overlay.corrupt)
    sinks.err << "Warning: this profile's overlay is CORRUPT. Its effective posture is fail-closed strict until "
                 "repaired.\n";
  return finish(sinks, 0);
}

}  // namespace

RunResult run_approval_override(const OverrideArgs& args, const fs::path& config_dir, approval::PolicyCache& source,
                                const fs::path& helper, Sinks& sinks) {
  // Read once and shared: the listing needs it for the default of each row, a set for the
  // forbidden and unknown checks below.
  const RiskIndex risks = risk_index(config_dir);
  const approval::EffectivePolicy install = approval::load_policy_cached(source);
  // Leaves before require_configured, so rows can be listed while the policy is off or missing.
  if (args.sub == OverrideArgs::Sub::list) return list_rows(args.list, config_dir, source, risks, install, sinks);

  const bool setting = args.sub == OverrideArgs::Sub::set;
  // From here on set and clear share one path; these names pick the matching half of `args`, and
  // `typed` keeps the operator's spelling for the messages.
  const std::string& typed = setting ? args.set.key : args.clear.key;
  const bool json = setting ? args.set.json : args.clear.json;
  const bool confirm = setting ? args.set.confirm : args.clear.confirm;
  const auto& profile = setting ? args.set.profile : args.clear.profile;
  if (auto stop = require_configured(config_dir, json, sinks)) return finish(sinks, *stop);
  // A key that is not UTF-8 would be stored lossily (and then not found
  // again): it is refused before anything is written.
  const auto key = common::is_valid_utf8(typed) ? split_key(typed) : std::nullopt;
  // Status 2 marks a badly formed argument; the other refusals here give 1. `quote_arg` is given
  // the text as typed, since no valid key exists to show.
  if (!key)
    return finish(sinks, refusal(json, "invalid_key",
                                 "Invalid override key " + quote_arg(typed) +
                                     ". Use \"<plugin>:<action>\", e.g. \"psa:psa_ticket_reply\".",
                                 2, sinks));
  const std::string k = approval::action_key(key->plugin, key->action);
  if (setting) {
    // The entry exists but has no risk class, which is how risk_index marks a forbidden action.
    // Only a set is refused: a clear may still remove a row that was stored for such an action.
    if (auto it = risks.find(k); it != risks.end() && !it->second)
      return finish(sinks, refusal(json, "forbidden_action",
                                   typed + " is a FORBIDDEN action — it is never exposed or routable, so an override "
                                           "is meaningless. Refusing to write it.",
                                   1, sinks));
  }
  // A row for an action no installed plugin declares is kept (the plugin may
  // come later) but gates nothing until then: the operator is told so.
  std::optional<std::string> warning;
  if (setting && !risks.contains(k))
    warning = "no installed plugin declares the action " + k +
              ", so this row changes nothing until such an action is installed (check the key against `" +
              command_in(config_dir, "approval actions") + "`).";
  // For a clear the value is empty, and that alone tells the two flows below to remove the row.
  const std::optional<bool> gated = setting ? std::optional<bool>(args.set.gated) : std::nullopt;
  // The profile decides the scope: with one, only that profile's overlay is edited, otherwise the
  // install policy. The key has passed the same checks in both cases.
  if (profile) return overlay_flow(*profile, k, gated, confirm, json, config_dir, source, helper, warning, sinks);
  return install_flow(*key, gated, confirm, json, config_dir, helper, warning, sinks);
}

}  // namespace quillmere::host::cli

/*
 * Builds and prints the per-profile view: which plugins a profile can really use, where their
 * credentials stand, and which approval settings apply to it. `build_posture` and
 * `approval_posture` gather plain data, and the render and JSON functions turn that data into
 * output without reading any state. `report_profile` does this for one profile and `run` for each
 * one in the store, where a profile that fails to resolve becomes an entry of the report. Both end
 * in `finish`, which flushes the streams and turns an earlier write failure into the result. The
 * exit status is 0 only if each plugin row shown is effective and no profile was refused.
 */
#include "host/doctor/doctor_profile.hpp"

#include <algorithm>
#include <map>
#include <ostream>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/text.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/approval/overlay.hpp"
#include "host/approval/policy.hpp"
#include "host/artifact_key.hpp"
#include "host/command_hint.hpp"
#include "host/plugins/config/plugin_config.hpp"
#include "host/profile/profile_tools.hpp"
#include "host/plugins/store/store.hpp"
#include "host/tunnel/propose.hpp"

namespace quillmere::host::doctor::doctor_profile {

namespace json = boost::json;
namespace pc = plugins::config::plugin_config;
using doctor::doctor_runtime::DemoModeState;

namespace {

constexpr std::string_view kPostureOnly = "Posture only — zero vendor I/O, zero plugin spawns.";
// Fixed text: no test record is looked up anywhere in this view, and `posture_json` likewise
// writes `available` as false each time.
constexpr std::string_view kConfigTestLine =
    "Config-test staleness: no record — `plugin config test <id>` has not been run yet, or this host does not persist "
    "test results.";
constexpr std::string_view kConfigTestNote =
    "no `plugin config test` record is persisted on this host yet — doctor never infers auth-fail by calling a vendor";
// Goes into the JSON only; the text form says "(per-profile scoped)" on each plugin row.
constexpr std::string_view kCredentialScopeNote =
    "credential presence is scoped per routing/composition profile (keychain service names include the profile id) "
    "— each profile has its own credentials";
// A function and not a constant, because the command it suggests is built for the given
// configuration directory.
std::string no_profiles_text(const fs::path& config_dir) {
  return "No profiles yet — create one with `" + command_in(config_dir, "profile create <id>") + "`.";
}

// Display names, paths and error texts may hold anything: escape them on a terminal line.
std::string shown(std::string_view text) { return common::escape_for_terminal(text); }

// Keeps the member in the object with a null value, so readers find the same set of keys whether
// or not the value is set.
json::value string_or_null(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

// Pads but never cuts: `padded("abc", 16)` adds 13 spaces, while an id of 20 characters stays
// whole and pushes the rest of its row to the right. The width counts bytes.
std::string padded(std::string_view text, std::size_t width) {
  std::string s(text);
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

std::string_view bool_word(bool b) { return b ? "true" : "false"; }

// Flushes both streams: the status, or the first failed write.
RunResult finish(std::ostream& out, std::ostream& err, int status) {
  // Flushed before the test because a buffered stream may notice a failed write only now. A stream
  // stays in its failed state, so this one test also covers the earlier writes whose results were
  // not looked at.
  out.flush();
  err.flush();
  if (!out || !err) return std::unexpected(common::last_io_error());
  return status;
}

// The id appears in the explanation and not in the command, because `plugin install` is shown
// taking a path.
std::string not_installed_note(const fs::path& config_dir, std::string_view plugin_id) {
  return "allowlisted but not installed — `" + command_in(config_dir, "plugin install <path>") + "` (" +
         std::string(plugin_id) +
         " loads zero tools until it is installed)";
}

std::string disabled_note(const fs::path& config_dir, std::string_view plugin_id) {
  return "installed but disabled — `" + command_in(config_dir, "plugin enable " + shell_word(plugin_id)) +
         "` (a disabled plugin loads zero tools)";
}

// For a plugin that would load but whose tools the profile's allowlist shuts out. Both ids are
// quoted for the shell, as they stand inside a command to be pasted; `<a,b>` is for the operator
// to fill in.
std::string amber_note(const fs::path& config_dir, std::string_view plugin_id, std::string_view profile_id) {
  const std::string p(plugin_id);
  return "0 effective tools — this profile's tool allowlist admits none of " + p +
         "'s installed tools, so it serves nothing. Widen the allowlist (`" +
         command_in(config_dir, "profile tools " + shell_word(profile_id) + " --plugin " + shell_word(p) +
                                    " --set <a,b>") +
         "` or `--clear`) or drop " + p + " from the profile.";
}

// The verdict column of a plugin row.
std::string_view verdict(const PluginPostureRow& row) {
  // Tested first, so a plugin that cannot load is DEGRADED whatever else is known about it.
  if (!row.effective) return "DEGRADED";
  if (row.amber) return "AMBER";
  return "effective";
}

// For plugins that are not config eligible. Only the existence of the item is known, so the best
// answer is `presence_only` and never `configured`.
CredentialState from_presence(const pc::KeychainPresence& item) {
  switch (item.state) {
    case pc::Presence::present: return {CredentialPosture::presence_only, {}, {}};
    case pc::Presence::absent: return {CredentialPosture::missing, {}, {}};
    case pc::Presence::unavailable: return {CredentialPosture::unavailable, item.error, {}};
  }
  // Reached only by a value outside the enumerators; it is treated as "cannot tell", not as
  // "missing".
  return {CredentialPosture::unavailable, item.error, {}};
}

// Finds one plugin's state in the item that holds the key names of several plugins. A failure to
// read the item applies to each plugin alike; after that the plugin's own entry decides. With keys
// `{a: [token], b: []}`, `a` is `configured`, `b` is `malformed` and `c`, which has no entry, is
// `missing`.
CredentialState from_consolidated(const pc::StoredKeyNames& stored, std::string_view plugin_id) {
  switch (stored.kind) {
    case pc::StoredKeyNames::Kind::unavailable:
      // The message is copied into the third field only when a lock refused the read. That field
      // is the one the text form prints under the plugin's row, so other reasons show as the word
      // `unavailable` alone.
      return {CredentialPosture::unavailable, stored.message, stored.lock_refused ? stored.message : std::string()};
    case pc::StoredKeyNames::Kind::malformed: return {CredentialPosture::malformed, {}, {}};
    case pc::StoredKeyNames::Kind::keys: break;
  }
  const auto it = stored.keys.find(std::string(plugin_id));
  if (it == stored.keys.end()) return {CredentialPosture::missing, {}, {}};
  return {it->second.empty() ? CredentialPosture::malformed : CredentialPosture::configured, {}, {}};
}

json::object plugin_row_json(const PluginPostureRow& row) {
  return json::object{
      {"amber", string_or_null(row.amber)},
      {"config_eligible", row.config_eligible},
      {"credential", json::object{{"posture", posture_word(row.credential.posture)}, {"scope", "per_profile"}}},
      {"drift", string_or_null(row.drift)},
      {"effective", row.effective},
      {"enabled", row.enabled},
      {"id", row.id},
      {"installed", row.installed},
  };
}

std::string value_or_dash(const std::optional<std::string>& v) { return v ? *v : std::string("-"); }

// Corrupt is tested before present, since a damaged overlay file normally exists too and would
// otherwise be shown as merely "present".
std::string overlay_state_word(const ApprovalPosture& a) {
  if (a.overlay_corrupt) return "CORRUPT";
  if (a.overlay_present) return "present";
  return "absent — full inherit";
}

// Steps of one profile's text shared by `--profile` and `--all-profiles`:
// heading, approval posture, plugin rows and the config-test line.
void render_profile_text(const ProfilePosture& p, const ApprovalPosture& approval, const ApprovalDefaults* defaults,
                         std::ostream& out) {
  out << "Quillmere doctor — profile " << p.id;
  if (p.display_name) out << " (" << shown(*p.display_name) << ")";
  out << "\n" << kPostureOnly << "\n\n";
  // Null in the view of all profiles, which prints these install-wide values once at its top.
  if (defaults) {
    render_approval_defaults(*defaults, out);
    out << "\n";
  }
  render_approval_posture(approval, out);
  out << "\n";
  // `build_posture` replaces an empty allowlist with the installed plugins, so there are no rows
  // only if nothing is installed either.
  if (p.plugins.empty()) {
    out << "Plugins: (empty allowlist)\n";
  } else {
    out << "Plugins (allowlist ∩ installed ∩ enabled):\n";
    for (const auto& row : p.plugins) {
      // The verdict column is 10 wide because the longest word, "effective", has 9 letters.
      out << "  " << padded(row.id, 16) << " " << padded(verdict(row), 10) << " credential: "
          << posture_word(row.credential.posture) << " (per-profile scoped)\n";
      if (!row.credential.lock_refusal.empty()) out << "      ! " << shown(row.credential.lock_refusal) << "\n";
      // At most one of the next two lines appears: `build_posture` sets `drift` only on rows that
      // are not effective and `amber` only on rows that are.
      if (row.drift) out << "      -> " << *row.drift << "\n";
      if (row.amber) out << "      ! " << *row.amber << "\n";
    }
  }
  out << "\n" << kConfigTestLine << "\n";
}

// Stands in the `profiles` array in place of a posture. It has `error` and no `healthy` member,
// and that is how a reader tells the two apart.
json::object failed_profile_json(std::string_view id, const profile::ResolveError& e) {
  return json::object{{"error", resolve_error_class(e)}, {"message", e.text()}, {"profile", json::object{{"id", id}}}};
}

}  // namespace

// ---- what the view knows -----------------------------------------------------------------------------------

std::string_view posture_word(CredentialPosture posture) {
  switch (posture) {
    case CredentialPosture::configured: return "configured";
    case CredentialPosture::presence_only: return "presence_only";
    case CredentialPosture::malformed: return "malformed";
    case CredentialPosture::missing: return "missing";
    case CredentialPosture::unavailable: return "unavailable";
  }
  return "unavailable";
}

bool ProfilePosture::healthy() const {
  // Looks at `effective` alone. A row with an amber note or a missing credential still counts as
  // healthy, and so does a profile with no rows, because `all_of` is true for an empty range.
  return std::all_of(plugins.begin(), plugins.end(), [](const PluginPostureRow& r) { return r.effective; });
}

std::string_view resolve_error_class(const profile::ResolveError& error) { return error.class_name(); }
std::string_view profile_error_class(const profile::ProfileError& error) { return error.class_name(); }

std::expected<ProfilePosture, profile::ResolveError> build_posture(const fs::path& config_dir,
                                                                   std::string_view profile_id) {
  // Two gates come before any plugin is looked at: the profile must resolve, and it must be
  // runnable. The second failure is wrapped as a `ResolveError`, so callers handle a single error
  // type.
  auto resolved = profile::resolve_profile(std::string(profile_id), config_dir);
  if (!resolved) return std::unexpected(resolved.error());
  if (auto gate = profile::check_runnable(*resolved, config_dir); !gate)
    return std::unexpected(profile::ResolveError::not_runnable(gate.error()));
  // Refers into `resolved`, which therefore has to stay alive and unmoved until the posture is
  // returned.
  const profile::Profile& prof = *resolved;

  const fs::path store_root = plugins::store::store_root(config_dir);
  const auto keys = artifact_key::trusted_artifact_keys();
  const auto recall_blocks = plugins::store::recall::load_config_recall_state(config_dir).blocks;
  // One map answers two questions: an id that is present is installed, and its value says whether
  // it is enabled.
  std::map<std::string, bool, std::less<>> enabled_by_id;
  for (const auto& inv : plugins::store::inventory(store_root, keys)) enabled_by_id[inv.id] = inv.enabled;

  // An empty allowlist admits every installed plugin: each is reported as
  // one the list names would be.
  const auto refusals = plugins::store::load_refusals(store_root, keys, recall_blocks);
  const std::vector<std::string> admitted =
      prof.plugins.empty() ? plugins::store::list_plugin_ids(store_root) : prof.plugins;
  // Runs parallel to `admitted`, with the same index for the same plugin. It is filled in a pass
  // of its own because the credential item is read before the rows are built, and only if at least
  // one plugin needs it.
  std::vector<bool> eligible;
  bool any_eligible = false;
  for (const auto& id : admitted) {
    eligible.push_back(pc::config_status(config_dir, id).config_eligible);
    any_eligible = any_eligible || eligible.back();
  }
  // The consolidated item is read once, for every eligible plugin; only key
  // names come back, the values are wiped by the reader.
  pc::StoredKeyNames consolidated;
  // If this is skipped, `consolidated` keeps its default value and is never consulted, since only
  // eligible rows use it below.
  if (any_eligible) consolidated = pc::credential_presence(prof.id);

  // Read once for all rows; it supplies each plugin's installed tools for the amber check.
  const auto surface = profile::profile_tools::installed_tool_surface(config_dir);

  ProfilePosture posture;
  posture.id = prof.id;
  posture.display_name = prof.display_name;
  for (std::size_t i = 0; i < admitted.size(); ++i) {
    PluginPostureRow row;
    row.id = admitted[i];
    const auto it = enabled_by_id.find(row.id);
    row.installed = it != enabled_by_id.end();
    row.enabled = row.installed && it->second;
    // A first answer that the refusal check below can only turn from true to false. Working
    // through one plugin: installed and enabled gives true, a refusal for its id then makes it
    // false, and the tool check is skipped.
    row.effective = row.installed && row.enabled;
    row.config_eligible = eligible[i];
    // Eligible plugins share the item read above, while each of the others has its own item looked
    // up here by plugin and profile.
    row.credential = row.config_eligible ? from_consolidated(consolidated, row.id)
                                         : from_presence(pc::profile_item_exists(row.id, prof.id));
    if (!row.installed)
      row.drift = not_installed_note(config_dir, row.id);
    else if (!row.enabled)
      row.drift = disabled_note(config_dir, row.id);
    // Installed and enabled is not enough: the store may still refuse to
    // run it (below its floor, its active version gone, an executable that
    // cannot run, a recall).
    if (row.effective) {
      if (auto refusal = refusals.find(row.id); refusal != refusals.end()) {
        row.effective = false;
        // `drift` is still empty at this point, because an effective row passed both tests above,
        // so no earlier note is overwritten.
        row.drift = "installed and enabled but not loadable — " + refusal->second.advice;
      }
    }
    // Tested again because the refusal check may just have cleared it; a plugin that cannot load
    // gets no advice about its allowlist.
    if (row.effective) {
      // A null result means that no tool rows are known for the plugin, and then nothing is said
      // about them.
      if (const auto* tools = profile::profile_tools::plugin_status_rows(surface, row.id)) {
        // One admitted tool is enough to avoid the note. A plugin whose tool list is empty gets
        // it, as `any_of` is false for an empty range.
        const bool admits_any = std::any_of(tools->tools.begin(), tools->tools.end(), [&](const std::string& t) {
          return profile::profile_allows_tool(prof, row.id, t);
        });
        if (!admits_any) row.amber = amber_note(config_dir, row.id, prof.id);
      }
    }
    posture.plugins.push_back(std::move(row));
  }
  return posture;
}

// Gathers the approval settings in force for one profile and, for each of them, whether the value
// comes from the profile's overlay or from the install policy. It reports no error of its own: a
// corrupt overlay becomes a flag and a source label.
ApprovalPosture approval_posture(const fs::path& config_dir, std::string_view profile_id) {
  namespace ap = approval;
  // The install policy and the profile's effective policy are both taken through this one cache
  // object.
  auto cache = ap::PolicyCache::for_config_dir(config_dir);
  const ap::EffectivePolicy base = ap::load_policy_cached(*cache);
  const ap::EffectivePolicy effective = ap::effective_policy_for_profile(*cache, profile_id);
  const ap::Overlay overlay = ap::load_overlay_in_force(config_dir, profile_id);

  ApprovalPosture a;
  a.state = std::string(ap::posture_state_word(effective.posture));
  const bool configured = a.state == "configured";
  // Mode and provider stay unset in any other state, and are then shown as null or as a dash. The
  // two settings after this block are filled in whatever the state.
  if (configured) {
    if (auto level = ap::posture_level(effective.posture)) a.mode = std::string(ap::level_name(*level));
    if (effective.provider) a.provider = std::string(ap::provider_name(*effective.provider));
  }
  a.allow_desktop_for_intense = effective.allow_desktop_for_intense;
  a.remote_write = std::string(ap::remote_write_name(ap::effective_remote_write(config_dir, overlay)));

  // A corrupt overlay cannot be credited with a value, and the install policy is not what applies
  // either, so each source is given its own label.
  if (overlay.corrupt) {
    a.mode_source = a.provider_source = a.remote_write_source = a.allow_desktop_for_intense_source = kSourceCorrupt;
  } else {
    // The merge ignores the overlay's posture settings unless the install
    // policy is at a configured level: a setting it ignores is not where the
    // value in force comes from.
    const bool merged = ap::posture_level(base.posture).has_value();
    // A source is the overlay only if both hold. If the overlay sets `mode` and the install policy
    // has a level, the source is the overlay; if the install policy has none, the same setting is
    // credited to the global policy.
    auto source = [&](bool set) { return std::string(set && merged ? kSourceOverlay : kSourceGlobal); };
    a.mode_source = source(overlay.mode.has_value());
    a.provider_source = source(overlay.provider.has_value());
    a.allow_desktop_for_intense_source = source(overlay.allow_desktop_for_intense.has_value());
    // Does not depend on `merged`: the remote-write value above is worked out from the overlay
    // directly and not through the merged policy.
    a.remote_write_source = std::string(overlay.remote_write ? kSourceOverlay : kSourceGlobal);
  }

  a.overlay_path = ap::overlay_path(config_dir, profile_id);
  std::error_code ec;
  // Presence is recorded apart from corruption, as the report shows both. A path that cannot be
  // examined counts as absent and does not throw.
  a.overlay_present = fs::exists(a.overlay_path, ec);
  a.overlay_corrupt = overlay.corrupt;

  // Opening the store may create its directories and prune stale entries; a
  // store that cannot be opened or read counts no phone.
  if (auto store = ap::mobile_store::open(config_dir)) {
    if (auto devices = ap::mobile_store::load_devices(*store))
      a.phone_count = static_cast<std::size_t>(std::count_if(devices->begin(), devices->end(), [&](const auto& d) {
        // Both conditions are needed. Of three devices, one revoked and one belonging to another
        // profile, the count is 1.
        return d.profile_id == profile_id && !d.revoked_at;
      }));
  }
  return a;
}

// The install-wide counterpart of `approval_posture`: it reads no overlay, so its values need no
// source labels. Mode and provider follow the same rule of being set only in the state
// "configured".
ApprovalDefaults approval_defaults(const fs::path& config_dir) {
  namespace ap = approval;
  auto cache = ap::PolicyCache::for_config_dir(config_dir);
  const ap::EffectivePolicy policy = ap::load_policy_cached(*cache);
  ApprovalDefaults d;
  d.state = std::string(ap::posture_state_word(policy.posture));
  if (d.state == "configured") {
    if (auto level = ap::posture_level(policy.posture)) d.mode = std::string(ap::level_name(*level));
    if (policy.provider) d.provider = std::string(ap::provider_name(*policy.provider));
  }
  // The install setting is a yes or no, so only these two words can appear here.
  d.remote_write = tunnel::propose::remote_write_is_propose(config_dir) ? "propose" : "off";
  d.allow_desktop_for_intense = policy.allow_desktop_for_intense;
  return d;
}

// ---- rendering ---------------------------------------------------------------------------------------------

json::object approval_posture_json(const ApprovalPosture& a) {
  // Under `effective`, each setting stands next to a `_source` member saying where it comes from;
  // `state` has none, as it describes the policy as a whole.
  return json::object{
      {"effective",
       json::object{
           {"allow_desktop_for_intense", a.allow_desktop_for_intense},
           {"allow_desktop_for_intense_source", a.allow_desktop_for_intense_source},
           {"mode", string_or_null(a.mode)},
           {"mode_source", a.mode_source},
           {"provider", string_or_null(a.provider)},
           {"provider_source", a.provider_source},
           {"remote_write", a.remote_write},
           {"remote_write_source", a.remote_write_source},
           {"state", a.state},
       }},
      {"overlay",
       json::object{{"corrupt", a.overlay_corrupt}, {"path", a.overlay_path.string()}, {"present", a.overlay_present}}},
      {"phone_count", a.phone_count},
  };
}

json::object approval_defaults_json(const ApprovalDefaults& d) {
  return json::object{
      {"allow_desktop_for_intense", d.allow_desktop_for_intense},
      {"mode", string_or_null(d.mode)},
      {"provider", string_or_null(d.provider)},
      {"remote_write", d.remote_write},
      {"state", d.state},
  };
}

// Holds only what belongs to one profile. Install-wide data is added by the callers:
// `render_profile` puts it into this same object, while `run` writes it once beside the array of
// profiles.
json::object posture_json(const ProfilePosture& p, const ApprovalPosture& approval) {
  json::array plugins;
  for (const auto& row : p.plugins) plugins.emplace_back(plugin_row_json(row));
  return json::object{
      {"approval", approval_posture_json(approval)},
      {"config_test", json::object{{"available", false}, {"note", kConfigTestNote}}},
      {"credential_scope_note", kCredentialScopeNote},
      {"healthy", p.healthy()},
      {"plugins", std::move(plugins)},
      {"profile", json::object{{"display_name", string_or_null(p.display_name)}, {"id", p.id}}},
  };
}

void render_approval_defaults(const ApprovalDefaults& d, std::ostream& out) {
  out << "Approval defaults (install):\n"
      << "  state:        " << d.state << "\n"
      << "  mode:         " << value_or_dash(d.mode) << "\n"
      << "  provider:     " << value_or_dash(d.provider) << "\n"
      << "  remote_write: " << d.remote_write << "\n"
      << "  allow_desktop_for_intense: " << bool_word(d.allow_desktop_for_intense) << "\n";
}

void render_approval_posture(const ApprovalPosture& a, std::ostream& out) {
  // Escaped once and used twice, in the overlay line and in the repair hint, so both show the same
  // text.
  const std::string path = shown(a.overlay_path.string());
  out << "Approval posture (effective for this profile):\n"
      << "  state:        " << a.state << "\n"
      << "  mode:         " << value_or_dash(a.mode) << " (" << a.mode_source << ")\n"
      << "  provider:     " << value_or_dash(a.provider) << " (" << a.provider_source << ")\n"
      << "  remote_write: " << a.remote_write << " (" << a.remote_write_source << ")\n"
      << "  allow_desktop_for_intense: " << bool_word(a.allow_desktop_for_intense) << " ("
      << a.allow_desktop_for_intense_source << ")\n"
      << "  overlay:      " << path << " (" << overlay_state_word(a) << ")\n";
  if (a.overlay_corrupt)
    out << "      ! overlay is CORRUPT for this profile — every field above is fail-closed strict until repaired (edit "
           "or clear `"
        << path << "`)\n";
  out << "  phones (active, non-revoked): " << a.phone_count << "\n";
}

// `defaults` and `demo` are optional: a null pointer leaves that part out of both formats.
void render_profile(const ProfilePosture& p, const ApprovalPosture& approval, const ApprovalDefaults* defaults,
                    const DemoModeState* demo, bool json, std::ostream& out) {
  if (json) {
    json::object o = posture_json(p, approval);
    if (defaults) o["approval_defaults"] = approval_defaults_json(*defaults);
    if (demo) o["data_mode"] = doctor::doctor_runtime::demo_mode_json(*demo);
    doctor::doctor_runtime::write_json_line(out, o);
    return;
  }
  render_profile_text(p, approval, defaults, out);
  // The result is dropped on purpose. A failed write leaves its mark on the stream, and the caller
  // sees it in `finish`.
  if (demo) (void)doctor::doctor_runtime::render_demo_mode(*demo, false, out);
}

// Under JSON the error goes to `out`, so that a program finds its answer on the stream it already
// reads; the text form uses `err`. Both give status 1.
RunResult report_store_error(const profile::ProfileError& error, bool json, std::ostream& out, std::ostream& err) {
  if (json)
    doctor::doctor_runtime::write_json_line(
        out, json::object{{"error", profile_error_class(error)}, {"message", error.text()}, {"status", "error"}});
  else
    err << shown(error.text()) << "\n";
  return finish(out, err, 1);
}

// ---- the commands ------------------------------------------------------------------------------------------

RunResult report_profile(const fs::path& config_dir, std::string_view profile_id, bool json, std::ostream& out,
                         std::ostream& err) {
  const DemoModeState demo = doctor::doctor_runtime::demo_state(config_dir);
  auto posture = build_posture(config_dir, profile_id);
  // A refusal ends the command before any approval state is read. The JSON object carries a
  // `status` member, which a posture object does not have.
  if (!posture) {
    const auto& e = posture.error();
    if (json)
      doctor::doctor_runtime::write_json_line(
          out, json::object{{"error", resolve_error_class(e)}, {"message", e.text()}, {"status", "error"}});
    else
      err << shown(e.text()) << "\n";
    return finish(out, err, 1);
  }
  const ApprovalDefaults defaults = approval_defaults(config_dir);
  // Uses the id of the resolved profile, not the text of the argument.
  const ApprovalPosture approval = approval_posture(config_dir, posture->id);
  render_profile(*posture, approval, &defaults, &demo, json, out);
  // Status 1 also for a report that was printed in full but has a plugin that is not effective.
  return finish(out, err, posture->healthy() ? 0 : 1);
}

// Errors of the store itself end the command, because without the list there is nothing to report
// on. Errors of a single profile are kept in its entry and the others are still shown.
RunResult run(const fs::path& config_dir, bool json, std::ostream& out, std::ostream& err) {
  auto store = profile::ProfileStore::open(config_dir);
  if (!store) return report_store_error(store.error(), json, out, err);
  auto ids = store->list();
  if (!ids) return report_store_error(ids.error(), json, out, err);

  // Holds either a posture or the reason for the refusal, so a refused profile keeps its place in
  // the order of the list.
  struct Entry {
    std::string id;
    std::expected<ProfilePosture, profile::ResolveError> posture;
  };
  std::vector<Entry> entries;
  bool healthy = true;
  for (const auto& id : *ids) {
    auto posture = build_posture(config_dir, id);
    // The order of the operands matters: `posture` is tested before it is dereferenced. One
    // refused or degraded profile makes the whole result unhealthy, and no later profile can undo
    // that.
    healthy = healthy && posture && posture->healthy();
    entries.push_back(Entry{id, std::move(posture)});
  }
  const DemoModeState demo = doctor::doctor_runtime::demo_state(config_dir);
  // Install-wide like the demo state, so it is read once for the whole report and not once for
  // each profile.
  const ApprovalDefaults defaults = approval_defaults(config_dir);

  if (json) {
    json::array profiles;
    // The approval posture is read only for profiles that resolved; a refused one carries its
    // error alone.
    for (const auto& e : entries)
      profiles.emplace_back(e.posture ? posture_json(*e.posture, approval_posture(config_dir, e.id))
                                      : failed_profile_json(e.id, e.posture.error()));
    doctor::doctor_runtime::write_json_line(out, json::object{{"approval_defaults", approval_defaults_json(defaults)},
                                                      {"data_mode", doctor::doctor_runtime::demo_mode_json(demo)},
                                                      {"healthy", healthy},
                                                      {"profiles", std::move(profiles)}});
    return finish(out, err, healthy ? 0 : 1);
  }

  // The underline is 31 characters because the title has 31. The dash takes three bytes in UTF-8,
  // so the byte length of the title, 33, would make the line too long.
  out << "Quillmere doctor — all profiles\n" << std::string(31, '=') << "\n";
  (void)doctor::doctor_runtime::render_demo_mode(demo, false, out);
  out << "\n";
  render_approval_defaults(defaults, out);
  // An empty store is no failure: `healthy` is still true, so the hint is printed and the status
  // is 0.
  if (entries.empty()) out << "\n" << no_profiles_text(config_dir) << "\n";
  // Each block starts with a blank line. A refusal is written to `out`, in the profile's place in
  // the report, and the loop goes on with the next one.
  for (const auto& e : entries) {
    out << "\n";
    if (e.posture)
      render_profile_text(*e.posture, approval_posture(config_dir, e.id), nullptr, out);
    else
      out << "Quillmere doctor — profile " << e.id << "\n"
          << "REFUSED: " << shown(e.posture.error().text()) << "\n";
  }
  return finish(out, err, healthy ? 0 : 1);
}

}  // namespace quillmere::host::doctor::doctor_profile

/*
 * Writes the report on the whole installation, one section after another, to a single stream. Each
 * section function defined here reads its own state, chooses between one JSON line and a text
 * block, and returns what `rt::finish_section` says about the stream. `run` calls these functions
 * and those of other modules through one function-pointer type, and stops at the first section
 * that returns an error. The sections hand no data to each other, so their order matters to the
 * reader of the report and not to the results. Findings never change the exit status: a warning is
 * text, and only a failed write becomes an error.
 */
#include "host/doctor/doctor.hpp"

#include <cerrno>
#include <ostream>
#include <string>

#include <boost/json.hpp>

#include "common/text.hpp"

#include "host/approval/suppression_ledger.hpp"
#include "host/approval/cli/approval_grants.hpp"
#include "host/approval/cli/approval_decide.hpp"
#include "host/command_hint.hpp"
#include "host/connect/connect_cli.hpp"
#include "host/doctor/doctor_runtime.hpp"
#include "host/context/effect_journal.hpp"
#include "host/http_transport/http_transport.hpp"
#include "host/http_transport/http_transport_cli.hpp"
#include "host/identity/identity.hpp"
#include "host/identity/identity_traces.hpp"
#include "host/context/skills.hpp"
#include "host/stats/stats_cli.hpp"
#include "host/telemetry/telemetry_cli.hpp"
#include "host/tunnel/tunnel.hpp"
#include "host/tunnel/tunnel_cli.hpp"
#include "host/profile/profile.hpp"

namespace quillmere::host::doctor {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace rt = doctor::doctor_runtime;

namespace {

// Names the manifest that the skill files are compared with: the `baseline` member, the prefix of
// the JSON parse error and the OK line all take it from here.
constexpr std::string_view kBaseline = "embedded";
// Used for the existence test and for the name shown in the report. The two counts come from
// approval functions that are given only the configuration directory, so this name has to stay
// that of the file they read.
constexpr std::string_view kLedgerFile = "suppression_ledger.jsonl";

// Keeps the order of the input. An empty vector becomes an empty array, not null, so the member is
// an array in either case.
json::array string_array(const std::vector<std::string>& items) {
  json::array out;
  out.reserve(items.size());
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

// Wraps a value under one key, and nests: `single("a", single("b", v))` gives `{"a":{"b":v}}`. The
// value is taken by value and moved into place, so callers pass a finished array with `std::move`.
json::object single(std::string_view key, json::value value) {
  json::object o;
  o[key] = std::move(value);
  return o;
}

}  // namespace

// ---- effect-plan integrity -------------------------------------------------------------------------------

WriteResult effect_integrity_section(const fs::path& config_dir, bool json, std::ostream& out) {
  // Read once, before the format is chosen, so that both formats describe the same list. The
  // section only reports; clearing an entry is left to the `effect-journal ack` command it prints.
  const auto effects = context::effect_journal::list(config_dir / "effect-journal");
  if (json) {
    // Written for an empty list too. This differs from the sections below that write nothing at
    // all when they have nothing to tell.
    rt::write_json_line(out,
                        single("effect_integrity", single("unresolved_pending", context::effect_journal::outcome_json(effects))));
    return rt::finish_section(out);
  }
  rt::write_title(out, "Effect-plan integrity");
  if (effects.empty()) {
    out << "OK — no unresolved effect-plan dispatches.\n";
    return rt::finish_section(out);
  }
  // An entry here says that the outcome is unknown, not that the action failed. Hence the text
  // asks for a check at the vendor before the entry is cleared: repeating an action that did run
  // would carry it out twice.
  out << "WARNING — " << effects.size()
      << " unresolved effect-plan dispatch(es). A crash/timeout occurred between executing the action and recording "
         "its outcome; the effect MAY OR MAY NOT have run. Verify each vendor-side, then clear with:\n`"
      << quillmere::host::command_in(config_dir, "effect-journal ack --dispatch-id <id> --confirm")
      << "`\n";
  for (const auto& effect : effects) {
    out << "  - " << context::effect_journal::unresolved_summary(effect) << "\n";
    out << "      plan_digest=" << effect.plan_digest << "  count=" << effect.count << "\n";
  }
  return rt::finish_section(out);
}

// ---- owed profile releases -------------------------------------------------------------------------------

// Written only when a release is owed: a reassignment or delete that ended
// between its change of the profile and the release of its earlier people.
WriteResult owed_releases_section(const fs::path& config_dir, bool json, std::ostream& out) {
  const fs::path dir = config_dir / "profiles";
  const auto ids = identity::profiles_owing_a_release(dir);
  // Success with nothing written, in both formats. A program reading the JSON lines has to take a
  // missing `owed_releases` line as "none owed".
  if (ids.empty()) return {};
  if (json) {
    json::array rows;
    for (const auto& id : ids)
      rows.push_back(json::object{{"profile", id}, {"summary", identity::owed_release_summary(dir, id)}});
    rt::write_json_line(out, single("owed_releases", std::move(rows)));
    return rt::finish_section(out);
  }
  rt::write_title(out, "Owed profile releases");
  out << "WARNING — " << ids.size()
      << " profile release(s) still owed: a reassignment or delete ended before it released the profile's earlier "
         "people.\n";
  // The summary is escaped for the terminal only. The JSON row carries the same text unescaped,
  // because JSON strings have their own quoting.
  for (const auto& id : ids) out << "  - " << common::escape_for_terminal(identity::owed_release_summary(dir, id)) << "\n";
  return rt::finish_section(out);
}

// ---- links to a deleted owner ------------------------------------------------------------------------

// Written only when there is one: an agent whose human owner was deleted (or
// created again: that identity does not own it), an instance whose template
// was deleted (or created again: it is not its parent). Nothing follows such
// a link; the lines say so and how to mend it.
WriteResult unowned_links_section(const fs::path& config_dir, bool json, std::ostream& out) {
  // The arrays and `lines` are filled in step: each finding adds one JSON object and one text
  // line. That is why `lines` alone decides whether there is a section, and why its size is the
  // total: two agents and one instance give 3.
  json::array agents, children;
  std::vector<std::string> lines;
  // A store that does not open, or a list that cannot be read, adds no finding and does not stop
  // the section; the profiles below are still examined.
  if (auto ids = identity::IdentityStore::open(config_dir)) {
    for (const auto& id : ids->list().value_or(std::vector<std::string>{})) {
      auto agent = ids->load_record(id);
      // Records that do not load are passed over here, since `unreadable_identities_section`
      // reports them. Identities of other kinds are skipped because only an agent's owner is
      // examined.
      if (!agent || agent->kind != identity::IdentityKind::agent) continue;
      auto state = identity::owner_state(*ids, *agent);
      // If the state of the owner cannot be determined, nothing is claimed about it. Past this
      // line the state is known and is not `owned`, so the text below only has to tell `gone` from
      // the rest.
      if (!state || *state == identity::OwnerState::owned) continue;
      const std::string owner = agent->owner_identity_id.value_or("");
      agents.push_back(json::object{{"agent", id}, {"owner", owner}, {"owner_state", identity::to_string(*state)}});
      // The id goes into a command meant to be pasted into a shell, hence `shell_word`; `<human>`
      // is for the operator to fill in. Escaping for the terminal comes later, on the whole line,
      // when it is printed.
      lines.push_back("agent " + id + " is owned by nobody: its owner " + owner +
                      (*state == identity::OwnerState::gone ? " was deleted"
                                                            : " was deleted and that id is another identity now") +
                      "; its profiles are not served — `" +
                      quillmere::host::command_in(config_dir, "identity set-owner " +
                                                                  quillmere::host::shell_word(id) + " --owner <human>") +
                      "`");
    }
  }
  if (auto profiles = profile::ProfileStore::open(config_dir, false)) {
    for (const auto& id : profiles->list().value_or(std::vector<std::string>{})) {
      auto child = profiles->load(id);
      // Only a profile that names a parent can have a broken link to one; a profile that does not
      // load is skipped.
      if (!child || !child->parent_id) continue;
      auto parent = profile::parent_of(*profiles, *child);
      if (parent) continue;
      const auto kind = parent.error().kind;
      // Just these two kinds mean that the link leads nowhere. With another error the parent may
      // well exist, and listing the profile under "deleted" would be a false statement.
      if (kind != profile::ProfileError::Kind::ParentReplaced && kind != profile::ProfileError::Kind::ParentNotFound)
        continue;
      children.push_back(json::object{{"profile", id},
                                      {"parent_id", *child->parent_id},
                                      {"parent_state", parent.error().class_name()}});
      // Unlike the agent lines, which are composed above, this one is the error's own text.
      lines.push_back(parent.error().text());
    }
  }
  if (lines.empty()) return {};
  if (json) {
    rt::write_json_line(out, single("unowned_links", json::object{{"agents", std::move(agents)},
                                                                 {"instances", std::move(children)}}));
    return rt::finish_section(out);
  }
  rt::write_title(out, "Links to deleted owners");
  out << "WARNING — " << lines.size()
      << " agent(s) or instance(s) name an owner or template that was deleted; nothing reaches them through it.\n";
  for (const auto& line : lines) out << "  - " << common::escape_for_terminal(line) << "\n";
  return rt::finish_section(out);
}

// ---- identity files that cannot be read -------------------------------------------------------------------

// Written only when there is one: an entry at an identity's name that is no
// identity a command can read (a symbolic link, which is never followed, a
// FIFO, a directory, a file it may not read, a broken record), as `identity
// list` and `identity show` name it. Nothing acts for such an id.
WriteResult unreadable_identities_section(const fs::path& config_dir, bool json, std::ostream& out) {
  // Without a store there are no names to check, so the section is left out. A list that cannot be
  // read ends the same way, through the empty vector that `value_or` supplies.
  auto store = identity::IdentityStore::open(config_dir);
  if (!store) return {};
  json::array rows;
  std::vector<std::string> lines;
  for (const auto& id : store->list().value_or(std::vector<std::string>{})) {
    auto loaded = store->load_record(id);
    // An id that was listed but is not found when loaded, for instance because it was removed in
    // between, is no unreadable entry and is left out.
    if (loaded || loaded.error().kind == identity::IdentityError::Kind::NotFound) continue;
    // `error` carries the class name of the error and `message` its text, so a program can match
    // on the first without parsing the second. The text form shows only the message, after the id.
    rows.push_back(json::object{{"error", loaded.error().class_name()}, {"id", id}, {"message", loaded.error().text()}});
    lines.push_back(id + ": " + loaded.error().text());
  }
  if (lines.empty()) return {};
  if (json) {
    rt::write_json_line(out, single("unreadable_identities", std::move(rows)));
    return rt::finish_section(out);
  }
  rt::write_title(out, "Identity files that cannot be read");
  out << "WARNING — " << lines.size()
      << " entr(y/ies) at an identity's name cannot be read; nothing acts for that id until it is removed or "
         "replaced by a regular file (`" << program_command("identity list") << "` names them too).\n";
  for (const auto& line : lines) out << "  - " << common::escape_for_terminal(line) << "\n";
  return rt::finish_section(out);
}

// ---- remote tunnels ---------------------------------------------------------------------------------------

// Written only when a profile's remote tunnel is enabled: its state as
// `transport tunnel status` gives it, and the exposure entries it does not
// serve (a list of another installation or an older one, a plugin or schema
// other than the one an entry was signed for).
WriteResult remote_tunnels_section(const fs::path& config_dir, bool json, std::ostream& out) {
  auto store = profile::ProfileStore::open(config_dir, false);
  if (!store) return {};
  auto ids = store->list();
  if (!ids) return {};
  // Fetched once, ahead of the loop, so that each profile's tunnel is judged against the same
  // keys.
  const auto keys = tunnel::remote_config_verify_key();
  std::vector<std::pair<std::string, tunnel::TunnelState>> rows;
  for (const auto& id : *ids) {
    std::error_code ec;
    // The overload with an error code does not throw. It returns false when the path cannot be
    // examined, and such a profile is then treated like one whose tunnel is not enabled.
    if (!fs::exists(tunnel::remote_enabled_path(config_dir, id), ec)) continue;
    rows.emplace_back(id, tunnel::tunnel_state(config_dir, id, keys));
  }
  if (rows.empty()) return {};
  if (json) {
    json::array list;
    for (const auto& [id, st] : rows) {
      // `refused_entries` is present for each listed profile and is an empty array when nothing
      // was refused.
      json::array refused;
      for (const auto& [tool, why] : st.refused) refused.push_back(json::object{{"reason", why}, {"tool", tool}});
      list.push_back(json::object{
          {"detail", st.detail}, {"profile", id}, {"refused_entries", std::move(refused)}, {"state", st.state}});
    }
    rt::write_json_line(out, single("remote_tunnels", std::move(list)));
    return rt::finish_section(out);
  }
  rt::write_title(out, "Remote tunnels");
  for (const auto& [id, st] : rows) {
    // OK needs both conditions. A tunnel in state `enabled-verified` with one refused entry is a
    // WARNING: it gets no detail line, because the state itself is fine, but it does get one "not
    // served" line for that entry.
    const bool ok = st.state == "enabled-verified" && st.refused.empty();
    out << (ok ? "OK" : "WARNING") << " — " << common::escape_for_terminal(id) << ": " << st.state << "\n";
    if (st.state != "enabled-verified") out << "  " << common::escape_for_terminal(st.detail) << "\n";
    for (const auto& [tool, why] : st.refused)
      out << "  not served: " << common::escape_for_terminal(tool) << " (" << why
          << "); publish or add the entry again for the installed plugin\n";
  }
  return rt::finish_section(out);
}

// ---- skill-file integrity --------------------------------------------------------------------------------

WriteResult skill_integrity_section(const fs::path& config_dir, bool json, std::ostream& out) {
  // Runs the other overload on the compiled-in manifest, so both give the same output for the same
  // manifest text.
  return skill_integrity_section(config_dir, context::skills::embedded_skill_manifest(), json, out);
}

// Works in three steps: parse the manifest, look for the directory, compare the two. Each step can
// end the section, and the JSON differs with it: an `error` member alone if the manifest or the
// directory cannot be read, `deployed` false if there is no directory, and the three file lists
// after a comparison. A reader has to look for `error` before the other members.
WriteResult skill_integrity_section(const fs::path& config_dir, std::string_view manifest_text, bool json,
                                    std::ostream& out) {
  // The common end of the JSON branches, so that each of them only has to supply its members.
  auto emit = [&](json::object fields) {
    rt::write_json_line(out, single("skill_integrity", std::move(fields)));
    return rt::finish_section(out);
  };
  // Parsed before the directory is looked at: with no baseline there is nothing to compare,
  // whether or not skills are deployed.
  auto manifest = context::skills::parse_skill_manifest(manifest_text);
  if (!manifest) {
    if (json) return emit(json::object{{"error", std::string(kBaseline) + ": " + manifest.error()}});
    rt::write_title(out, "Skill-file integrity");
    out << "ERROR — skill hash baseline unreadable: " << manifest.error() << "\n";
    return rt::finish_section(out);
  }

  const fs::path managed = config_dir / "skills";
  std::error_code ec;
  // `fs::status` follows symbolic links, so a link whose target is missing counts as not deployed.
  // The error-code overload keeps a failure from throwing, and the test below accepts any error as
  // well as `not_found`.
  const fs::file_status st = fs::status(managed, ec);
  if (ec || st.type() == fs::file_type::not_found) {  // above all: no managed skill directory
    if (json) return emit(json::object{{"baseline", kBaseline}, {"deployed", false}, {"managed_dir", managed.string()}});
    rt::write_title(out, "Skill-file integrity");
    out << "Skills not deployed — no managed skill directory at " << managed.string() << ".\n";
    return rt::finish_section(out);
  }

  // An error here means that the comparison could not be made. It is kept apart from drift, which
  // is a successful comparison that found differences.
  auto drift = context::skills::check_skill_drift(*manifest, managed);
  if (!drift) {
    if (json) return emit(json::object{{"error", drift.error().text()}});
    rt::write_title(out, "Skill-file integrity");
    out << "WARNING — could not read the managed skill directory: " << drift.error().text() << "\n";
    return rt::finish_section(out);
  }
  if (json)
    return emit(json::object{{"baseline", kBaseline},
                             {"deployed", true},
                             {"managed_dir", managed.string()},
                             {"manifest_files", manifest->size()},
                             {"missing", string_array(drift->missing)},
                             {"modified", string_array(drift->modified)},
                             // The drift check calls them unknown; the report's key stays `orphan`.
                             {"orphan", string_array(drift->unknown)}});
  rt::write_title(out, "Skill-file integrity");
  // The number printed is the count of manifest entries, not of files found on disk. With no drift
  // each of those entries was found unchanged.
  if (drift->clean()) {
    out << "OK — " << manifest->size() << " managed skill file(s) verified against the skill hash baseline ("
        << kBaseline << ").\n";
    return rt::finish_section(out);
  }
  out << "WARNING — skill-file drift vs the release hash manifest (the installer re-verifies at the next "
         "deploy/update):\n";
  for (const auto& f : drift->modified) out << "  modified: " << f << "\n";
  for (const auto& f : drift->missing) out << "  missing:  " << f << "\n";
  for (const auto& f : drift->unknown) out << "  unknown:  " << f << "\n";
  return rt::finish_section(out);
}

// ---- alert suppressions (host ledger) ---------------------------------------------------------------------

WriteResult alert_suppressions_section(const fs::path& config_dir, bool json, std::ostream& out) {
  // The total and the open count come from two separate calls, and the section only puts them side
  // by side.
  const std::size_t ledgered = approval::read_suppression_ledger(config_dir);
  const std::size_t open = approval::open_suppression_count(config_dir);
  std::error_code ec;
  // Reported apart from the counts because a missing ledger and an empty one both count 0 records.
  // An error from the test reads as "not present".
  const bool present = fs::exists(config_dir / kLedgerFile, ec);
  if (json) {
    rt::write_json_line(out, single("suppression_ledger", json::object{{"file", kLedgerFile},
                                                                        {"ledgered", ledgered},
                                                                        {"open_or_requested", open},
                                                                        {"present", present}}));
    return rt::finish_section(out);
  }
  rt::write_title(out, "Alert suppressions (host ledger)");
  // The text form gives a missing ledger and an empty one the same line; only JSON tells them
  // apart. With 5 records of which 2 are open it prints "2 open-or-requested / 5 ledgered
  // record(s)" and then the NOTE; with 0 open the NOTE is left out.
  if (present && ledgered != 0) {
    out << open << " open-or-requested / " << ledgered << " ledgered record(s) (" << kLedgerFile << ")\n";
    if (open != 0)
      out << "  NOTE: open suppressions mute RMM→PSA alerting for their scope. Audit with `rmm_maintenance_query`; "
             "close stale windows via the curated tool once shipped (or the Asio console).\n";
  } else {
    out << "0 open / ledger empty\n";
  }
  return rt::finish_section(out);
}

// ---- HTTP/SSE transport -----------------------------------------------------------------------------------

WriteResult http_transport_section(const fs::path& config_dir, bool json, std::ostream& out) {
  constexpr std::string_view kTitle = "HTTP/SSE transport";
  // Nothing further can be checked if this fails, since the port to probe comes from the file. The
  // JSON of this section is flat and names itself in a `section` member, also in the error case,
  // where the sections above put their data under a key of their own.
  auto config = http_transport::load_transport_config(config_dir);
  if (!config) {
    if (json) {
      rt::write_json_line(out, json::object{{"error", config.error().text()}, {"section", "http_transport"}});
      return rt::finish_section(out);
    }
    rt::write_title(out, kTitle);
    out << "error: " << config.error().text() << "\n";
    return rt::finish_section(out);
  }
  // Probed even if the transport is disabled, so `running` states what was found on the port and
  // not what the configuration asks for.
  const bool running = http_transport::probe_health(config->port);
  // Without a transport profile there is no token to look for, whatever
  // marker files lie in the directory.
  http_transport::TokenPresence token;
  if (auto profile = http_transport::http_transport_cli::resolve_transport_profile(*config, config_dir))
    token = http_transport::token_presence(config_dir, *profile);
  // Unknown while the keychain cannot be read: not said to be missing.
  const bool token_set =
      token.state == http_transport::TokenState::set || token.state == http_transport::TokenState::unreadable;
  const bool enabled = config->enabled;
  // A disabled transport is healthy whatever the probe found; an enabled one is healthy only while
  // it answers. `remediate` below is the exact opposite: of the four combinations, only enabled
  // and not running gives `healthy` false and `remediate` true.
  const bool healthy = enabled ? running : true;
  const bool remediate = enabled && !running;
  // `transport http serve` serves the profile named in transport.toml and
  // refuses to start without one: then the profile is named on its line.
  const bool profile_bound = config->profile && !common::trim_unicode_ws(*config->profile).empty();
  // A profile name made only of white space counts as no name, so the command then includes
  // `--profile <id>` for the operator to fill in.
  const std::string remediation = quillmere::host::command_in(
      config_dir, profile_bound ? "transport http serve" : "transport http serve --profile <id>");
  if (json) {
    // `remediation` is null, not absent, when there is nothing to mend. `token_set` is true for an
    // unreadable keychain as well, so a reader who needs the difference must use `token_state`.
    rt::write_json_line(out, json::object{{"enabled", enabled},
                                          {"healthy", healthy},
                                          {"port", config->port},
                                          {"remediation", remediate ? json::value(remediation) : json::value(nullptr)},
                                          {"running", running},
                                          {"section", "http_transport"},
                                          {"token_set", token_set},
                                          {"token_state", http_transport::token_state_name(token.state)}});
    return rt::finish_section(out);
  }
  auto b = [](bool v) { return v ? "true" : "false"; };
  rt::write_title(out, kTitle);
  out << "enabled:   " << b(enabled) << "\n";
  out << "port:      " << config->port << "\n";
  out << "running:   " << b(running) << "\n";
  out << "token:     " << http_transport::token_state_text(token, config_dir) << "\n";
  // The order of the tests carries meaning: once `remediate` is false, `enabled` implies that the
  // probe succeeded, and that is what lets the second branch say "listening". The closing newline
  // stands after the conditional block, so it is written on each platform, with or without the
  // launchd hint.
  if (remediate)
    out << "WARNING:   enabled but not running — MCP HTTP clients get 502.\n"
        << "remediation: " << remediation
#if defined(__APPLE__)
        << "   (or install the launchd watchdog)"
#endif
        << "\n";
  else if (enabled)
    out << "status:    OK — listening on 127.0.0.1:" << config->port << "\n";
  else
    out << "status:    disabled (stdio-only)\n";
  return rt::finish_section(out);
}

// ---- the report -------------------------------------------------------------------------------------------

std::expected<int, common::IoError> run(const fs::path& config_dir, bool json, std::ostream& out) {
  // JSON output has no heading, because each of its lines has to parse by itself. The heading is
  // checked like a section, so a stream that is already broken ends the command before any state
  // is read.
  if (!json) {
    out << "Quillmere doctor\n================\n\n";
    if (auto written = rt::finish_section(out); !written) return std::unexpected(written.error());
  }
  using Section = WriteResult (*)(const fs::path&, bool, std::ostream&);
  // Sections 1 to 11, in report order.
  constexpr Section kBeforeClients[] = {
      &effect_integrity_section,
      &owed_releases_section,
      &unowned_links_section,
      &unreadable_identities_section,
      &remote_tunnels_section,
      &skill_integrity_section,
      &stats::stats_cli::journal_doctor_section,
      &telemetry::telemetry_cli::telemetry_status_report,
      &approval::cli::approval_overrides_summary,
      &approval::cli::approval_grants_summary,
      &alert_suppressions_section,
      &http_transport_section,
      &rt::trust_anchor_section,
      &rt::registry_channel_section,
      &rt::port_owner_section,
  };
  // `skill_integrity_section` is overloaded; the element type of the array selects the version
  // with three parameters. A function added to the table must have exactly this signature, and its
  // place in the table is its place in the report.
  for (Section section : kBeforeClients)
    if (auto written = section(config_dir, json, out); !written) return std::unexpected(written.error());
  // The client configs are located from the environment, read just before that section.
  const connect::connect_cli::ClientEnv client_env = connect::connect_cli::client_env_paths();
  // Takes the client paths in place of the configuration directory, so it does not fit the table's
  // signature. It is called by itself here, between the two loops, to keep its place in the
  // report.
  if (auto written = rt::client_drift_section(client_env, json, out); !written) return std::unexpected(written.error());
  for (Section section : {&rt::gateway_map_section, &rt::demo_mode_section})
    if (auto written = section(config_dir, json, out); !written) return std::unexpected(written.error());
  // Reached when each write succeeded, also if sections printed warnings; a script has to read the
  // report itself to learn of problems.
  return 0;
}

}  // namespace quillmere::host::doctor

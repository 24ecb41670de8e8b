/*
 * Runs the operator's telemetry verbs and renders the telemetry state for `status` and for the
 * doctor. `define` records the chosen verb through parser callbacks, `run` hands over the
 * configuration directory and the streams, and `run_telemetry` either changes the switch or prints
 * a report. Reports start from one TelemetryStatus filled by `gather_status`; the text and JSON
 * renderers read only that record, so new facts must be gathered there first. Output goes through
 * a flush check, so a stream failure comes back as an IoError and not as an exit status.
 */
#include "host/telemetry/telemetry_cli.hpp"

#include <CLI/CLI.hpp>

#include <ostream>

#include <boost/json.hpp>

#include "host/command_hint.hpp"
#include "telemetry/config.hpp"
#include "telemetry/envelope.hpp"
#include "telemetry/ids.hpp"
#include "telemetry/recorder.hpp"
#include "telemetry/spool.hpp"
#include "telemetry/telemetry.hpp"

namespace quillmere::host::telemetry::telemetry_cli {

namespace {

namespace tel = quillmere::telemetry;
namespace json = boost::json;
using common::IoError;
using tel::consent::ConsentState;

// `set_switch` compares the start of a write error's message with this text, so the two wordings
// must stay identical; if they drift apart, the operator is told that the setting could not be
// written although it was.
constexpr std::string_view kWriteFailurePrefix = "the telemetry setting was written, but the change could not be completed";

// The flush forces buffered text out before the stream state is tested; without it a full disk or
// closed pipe could go unnoticed until after success was reported.
std::expected<void, IoError> flushed(std::ostream& out) {
  out.flush();
  if (!out) return std::unexpected(common::last_io_error());
  return {};
}

std::expected<void, IoError> put(std::ostream& out, std::string_view text) {
  out << text;
  return flushed(out);
}

std::string in_force_label(const TelemetryStatus& s) { return s.enabled ? "ON" : "OFF (local-only)"; }

// An absent value becomes an explicit null, so the key stays in the object and readers can rely on
// it.
json::value text_or_null(const std::optional<std::string>& v) {
  if (v) return json::value(*v);
  return nullptr;
}

json::value owed_json(const TelemetryStatus& s) {
  if (!s.owed_transition) return nullptr;
  json::object o;
  o["detail"] = tel::consent::reason_detail(s.owed_transition->reason);
  o["reason"] = tel::consent::reason_name(s.owed_transition->reason);
  o["to_enabled"] = s.owed_transition->to_enabled;
  return o;
}

// Null means that the setting could not be read, which a consumer must not take for false.
json::value requested_json(const TelemetryStatus& s) {
  if (s.requested_enabled == Requested::Unreadable) return nullptr;
  return json::value(s.requested_enabled == Requested::On);
}

// Members in ascending key order: boost keeps insertion order.
json::object common_members(const TelemetryStatus& s, bool full) {
  json::object o;
  o["consent"] = tel::consent::state_name(s.consent);
  o["destination_host"] = text_or_null(s.destination_host);
  o["discarded_out_of_window_days"] = s.discarded_out_of_window_days;
  o["discarded_oversized_days"] = s.discarded_oversized_days;
  // `full` adds four members for `status` that the doctor leaves out. Each conditional insertion
  // stands at its alphabetical place, so a new key must be inserted at its own place and not
  // appended. The day is given only for a delayed consent; otherwise it is null, because the field
  // starts at 0 and would print as a real day.
  if (full)
    o["earliest_upload_day"] = s.consent == ConsentState::delayed
                                   ? json::value(tel::recorder::day_key(s.earliest_upload))
                                   : json::value(nullptr);
  o["enabled"] = s.enabled;
  o["endpoint_problem"] = text_or_null(s.endpoint_problem);
  o["local_calls"] = s.local_calls;
  if (full) o["local_unknown_actions"] = s.local_unknown_actions;
  o["next_attempt_day"] = text_or_null(s.next_attempt_day);
  o["observation_seq"] = s.observation_seq;
  o["owed_transition"] = owed_json(s);
  o["pending_bytes"] = s.pending_bytes;
  o["pending_days"] = s.pending_days;
  if (full) o["pending_files"] = s.pending_files;
  o["requested_enabled"] = requested_json(s);
  if (full) o["telemetry_id"] = text_or_null(s.telemetry_id);
  return o;
}

// Fills the label to 16 columns: "State" gets 11 spaces, "ACTION NEEDED" gets 3. A longer label
// would be cut by the resize, and one of exactly 16 characters would touch its value, so labels
// must stay shorter.
std::string pad(std::string_view label) {
  std::string out(label);
  out.resize(16, ' ');
  return out;
}

// Has the width used in `pad`, so that continuation lines start under the value column; change the
// two together.
const std::string kIndent(16, ' ');

}  // namespace

// The callbacks keep a reference to `c` and run during parsing, so the record must outlive the
// parser's use of `cmd`.
void define(CLI::App& cmd, TelemetryCommand& c) {
  cmd.require_subcommand(1);
  auto* on = cmd.add_subcommand(
      "on",
      "Turn product telemetry ON. Re-enabling after an opt-out mints a FRESH anonymous install id and delays the first "
      "upload by a randomized 3-7 days, so the two consent epochs are not trivially linkable");
  on->callback([&c] { c.verb = TelemetryCommand::Verb::On; });
  auto* off = cmd.add_subcommand(
      "off",
      "Turn product telemetry OFF — local-only, effective immediately. THIS command is the ceremony: it purges the "
      "install id and the pending upload queue; local counting continues. Hand-editing `config.toml` instead changes "
      "what transmits from the next host start, but purges and rotates nothing");
  off->callback([&c] { c.verb = TelemetryCommand::Verb::Off; });
  auto* status = cmd.add_subcommand(
      "status", "Show the channel state, this install's anonymous id, what is pending, and the counters recorded locally");
  cli::JsonFlag::define(*status, c.status_flag);
  // The parser fills `status_flag`, but `run_telemetry` looks at `json`, so the flag is copied
  // over here. The other two verbs leave `json` false and answer in text.
  status->callback([&c] {
    c.verb = TelemetryCommand::Verb::Status;
    c.json = c.status_flag.json;
  });
  cmd.description(
      "The three consent verbs. Deliberately no `set <key> <value>` form: the switch is a single boolean the operator "
      "owns, and the ingest endpoint override is config-file only (an env or CLI override would put it outside this "
      "same never-MCP-mutable surface)");
  for (auto* sub : {on, off, status}) sub->set_help_flag("-h,--help", "Print help");
}

cli::Outcome run(const TelemetryCommand& command, cli::RunEnv& env) {
  return run_telemetry(command, env.config_dir(), env.out, env.err);
}

// Pieces that cannot be had keep the record's defaults, so a damaged or empty directory still
// gives a report: without an endpoint there is no destination host, and a spool that cannot be
// listed counts 0 files.
TelemetryStatus gather_status(const fs::path& dir) {
  // Every value below comes from one read of the configuration.
  const tel::config::ReadOnce read_once(dir);
  TelemetryStatus s;
  const auto ledger = tel::consent::read_ledger(dir);
  const auto endpoint = tel::config::read_endpoint(dir);
  const tel::recorder::DayMap peeked = tel::spool::peek_pending(dir);
  const tel::ids::CadenceState cadence = tel::ids::read_cadence(dir);
  // Every state but `disabled` counts as enabled, including delayed, pending and unprovable
  // consent. Those hold an upload back, which the "Next upload" line explains, but they do not
  // turn the switch off.
  s.enabled = tel::consent::consent_state(dir, tel::system_now()).first != ConsentState::disabled;
  switch (tel::config::read_requested(dir)) {
    case tel::config::RequestedSetting::On: s.requested_enabled = Requested::On; break;
    case tel::config::RequestedSetting::Off: s.requested_enabled = Requested::Off; break;
    case tel::config::RequestedSetting::Absent:
      // Without a setting in the file the last observed state stands for the request: no ledger
      // gives On, a ledger with `observed_enabled` false gives Off. Deleting the line after an
      // opt-out therefore does not read as a request for On.
      s.requested_enabled = !ledger || ledger->observed_enabled ? Requested::On : Requested::Off;
      break;
    case tel::config::RequestedSetting::Unreadable: s.requested_enabled = Requested::Unreadable; break;
  }
  s.telemetry_id = tel::ids::read_install_id(dir);
  if (endpoint) s.destination_host = endpoint->host;
  // The problem arrives as an int that may also be `kNoProblem`, so that value is ruled out before
  // the cast to the enum.
  if (const int p = tel::config::endpoint_problem(dir); p != tel::endpoint::kNoProblem)
    s.endpoint_problem = std::string(tel::endpoint::problem_text(static_cast<tel::endpoint::EndpointProblem>(p)));
  s.pending_bytes = tel::spool::pending_bytes(dir);
  if (const auto listed = tel::spool::list_pending(dir)) s.pending_files = listed->size();
  s.pending_days = peeked.size();
  s.local_calls = tel::envelope::total_calls(peeked);
  for (const auto& [day, d] : peeked) s.local_unknown_actions = tel::recorder::sat_add(s.local_unknown_actions, d.unknown_action_attempts);
  if (cadence.next_attempt_at) s.next_attempt_day = tel::recorder::day_key(*cadence.next_attempt_at);
  s.discarded_out_of_window_days = cadence.discarded_out_of_window_days;
  s.discarded_oversized_days = cadence.discarded_oversized_days;
  s.observation_seq = ledger ? ledger->observation_seq : 0;
  std::tie(s.consent, s.earliest_upload) = tel::consent::consent_state(dir, tel::system_now());
  // A record that is present but cannot be read must not vanish from the report. It is shown as an
  // interrupted change towards off, which still brings up the ACTION NEEDED lines.
  if (auto owed = tel::consent::read_owed(dir))
    s.owed_transition = OwedTransition{owed->to_enabled, owed->reason};
  else if (tel::consent::owed_present(dir))
    s.owed_transition = OwedTransition{false, tel::consent::TransitionReason::interrupted};
  return s;
}

// Compares what the operator asked for with what is in force. Off requested while still enabled
// gives "OFF requested - not yet in force (still ON)"; off requested and disabled gives "OFF
// (local-only)". An unreadable request is handled first, because the comparison below would take
// it for Off.
std::string state_label(const TelemetryStatus& s) {
  const std::string in_force = in_force_label(s);
  if (s.requested_enabled == Requested::Unreadable) return in_force + " (requested value unreadable)";
  const bool agrees = (s.requested_enabled == Requested::On) == s.enabled;
  // Agreement alone is not enough: an unfinished transition keeps the long form even when both
  // values match.
  if (agrees && !s.owed_transition) return in_force;
  return std::string(s.requested_enabled == Requested::On ? "ON" : "OFF") + " requested - not yet in force (still " +
         in_force + ")";
}

std::string status_text(const TelemetryStatus& s) {
  std::string t = "Product telemetry\n-----------------\n";
  t += pad("State") + state_label(s) + "\n";
  if (s.owed_transition) {
    t += pad("ACTION NEEDED") + "Turning telemetry " + (s.owed_transition->to_enabled ? "on" : "off") +
         " did not finish: " + std::string(tel::consent::reason_detail(s.owed_transition->reason)) + ".\n";
    t += kIndent + "Nothing is being sent until it does. It retries on its own;\n";
    t += kIndent + "if it persists, check whether another program is holding\n";
    t += kIndent + "files open under this directory.\n";
  }
  t += pad("Install id") + s.telemetry_id.value_or("none yet") + "\n";
  // The destination and any endpoint problem matter only while sending is possible, so both are
  // left out when telemetry is off.
  if (s.enabled) {
    t += pad("Sends to") + s.destination_host.value_or("nowhere (no ingest endpoint configured)") + "\n";
    if (s.endpoint_problem) t += kIndent + "configured endpoint REFUSED: " + *s.endpoint_problem + "\n";
  }
  t += pad("Pending") + std::to_string(s.pending_bytes) + " byte(s) in " + std::to_string(s.pending_files) +
       " file(s), " + std::to_string(s.pending_days) + " day(s)\n";
  // Files in the queue without a single call or unknown tool name in the readable days are taken
  // as left over from an earlier consent epoch. With 2 files, 0 calls and 1 unknown name the note
  // is not printed.
  if (s.pending_files != 0 && s.local_calls == 0 && s.local_unknown_actions == 0) {
    t += kIndent + "(queued under a superseded consent epoch: it will\n";
    t += kIndent + "never be sent, and is discarded at the next upload)\n";
  }
  t += pad("Your usage") + std::to_string(s.local_calls) + " call(s) recorded locally\n";
  if (s.local_unknown_actions != 0)
    t += kIndent + std::to_string(s.local_unknown_actions) + " unrecognised tool name(s) attempted\n";
  // The two discard counters are tested separately because their advice differs: one points to the
  // clock, the other rules it out. When both are non-zero, two "Discarded" lines appear.
  if (s.discarded_out_of_window_days != 0)
    t += pad("Discarded") + std::to_string(s.discarded_out_of_window_days) +
         " day(s) dropped as out-of-date. Check this machine's clock.\n";
  if (s.discarded_oversized_days != 0)
    t += pad("Discarded") + std::to_string(s.discarded_oversized_days) + " day(s) too large to send. Not a clock problem.\n";
  // The first matching branch wins, so the order matters. Disabled comes first, then the consent
  // states that hold uploads back, and only then the stored attempt day; testing that day earlier
  // would promise an upload that consent still blocks.
  if (!s.enabled) {
    t += pad("Next upload") + "never. Nothing leaves this machine.\n";
  } else if (s.consent == ConsentState::delayed) {
    t += pad("Next upload") + "not before " + tel::recorder::day_key(s.earliest_upload) + "\n";
  } else if (s.consent == ConsentState::transition_pending) {
    t += pad("Next upload") + "not for 3 to 7 days. Consent changed, so a new\n";
    t += kIndent + "anonymous id and a randomized delay start at the next check.\n";
  } else if (s.consent == ConsentState::unprovable) {
    t += pad("Next upload") + "blocked: the current consent state could not be confirmed.\n";
  } else if (s.next_attempt_day) {
    t += pad("Next upload") + "on or after " + *s.next_attempt_day + "\n";
  } else {
    t += pad("Next upload") + "when the next batch is due\n";
  }
  t += "\n";
  t += "Collected: tool names, call counts, error classes, latency buckets, approval counts.\n";
  t += "Never collected: tool arguments, results, customer or tenant data, licence identity.\n";
  t += "Change it with `quillmere telemetry on` / `quillmere telemetry off`.\n";
  t += "Editing the config file by hand changes what transmits from the next\n";
  t += "host start; it does not purge or rotate. Run `quillmere telemetry off`\n";
  t += "to purge and rotate.\n";
  return t;
}

std::string status_json(const TelemetryStatus& s) { return json::serialize(common_members(s, true)) + "\n"; }

// Nests the shorter member set under one "telemetry" key, while `status_json` puts the full set at
// the top level.
std::string doctor_json(const TelemetryStatus& s) {
  json::object o;
  o["telemetry"] = common_members(s, false);
  return json::serialize(o) + "\n";
}

// A shorter form of `status_text`: it starts with a blank line to set it off from text before it,
// and leaves out the install id, the file count and the next upload.
std::string doctor_text(const TelemetryStatus& s) {
  std::string t = "\nProduct telemetry\n-----------------\n";
  t += state_label(s) + ": " + std::to_string(s.local_calls) + " call(s) recorded locally, " +
       std::to_string(s.pending_bytes) + " byte(s) pending over " + std::to_string(s.pending_days) + " day(s)\n";
  if (s.owed_transition)
    t += std::string("ACTION NEEDED: turning telemetry ") + (s.owed_transition->to_enabled ? "on" : "off") +
         " did not finish (" + std::string(tel::consent::reason_detail(s.owed_transition->reason)) +
         "). Nothing is being sent until it does.\n";
  if (s.enabled) {
    t += "Sends to " + s.destination_host.value_or("nowhere (no ingest endpoint configured)") + "\n";
    if (s.endpoint_problem) t += "Configured endpoint REFUSED: " + *s.endpoint_problem + "\n";
  } else {
    t += "Nothing leaves this machine. `quillmere telemetry status` for detail.\n";
  }
  if (s.discarded_out_of_window_days != 0)
    t += std::to_string(s.discarded_out_of_window_days) +
         " day(s) of counters were dropped as out-of-date. Check this machine's clock.\n";
  if (s.discarded_oversized_days != 0)
    t += std::to_string(s.discarded_oversized_days) + " day(s) of counters were too large to send. Not a clock problem.\n";
  return t;
}

std::expected<int, IoError> set_switch(const fs::path& dir, bool on, std::ostream& out, std::ostream& err) {
  // Must be read before `write_config`, which replaces the setting; afterwards an earlier opt-out
  // could no longer be told from a switch that was already on.
  const bool was_disabled = tel::config::explicitly_disabled(dir);
  const std::int64_t now = tel::system_now();
  auto r = tel::config::write_config(dir, on, static_cast<std::uint64_t>(now));
  if (!r) {
    const std::string& text = r.error().message;
    // Both the kind and the wording must match. Then the setting is already on disk and the
    // message is printed as it stands, since putting "Could not write" before it would be untrue.
    const bool after_write = r.error().kind == tel::config::WriteConfigError::Kind::ConsentChangeIncomplete &&
                             text.starts_with(kWriteFailurePrefix);
    // A failed change gives status 1 once its message is out; if even the message cannot be
    // written, the stream error takes the place of the status.
    if (auto w = put(err, commands_named_in(dir, after_write ? text + "\n"
                                                             : "Could not write the telemetry setting: " + text + "\n"));
        !w)
      return std::unexpected(w.error());
    return 1;
  }
  std::string t;
  if (on) {
    t = "Product telemetry is ON.\n"
        "  Sent: tool names, call counts, error classes, latency buckets, approval counts.\n"
        "  Never sent: tool arguments, results, customer or tenant data, licence identity.\n";
    // Said only after an explicit opt-out. Running `on` a second time finds no such opt-out and
    // prints just the three lines above.
    if (was_disabled)
      t += "\n  A new anonymous install id was created, and nothing collected before now\n"
           "  will be sent. The first upload is delayed by a few days on purpose.\n";
  } else {
    t = "Product telemetry is OFF (local-only).\n"
        "  Nothing leaves this machine. Counters keep accumulating locally so\n"
        "  `quillmere telemetry status` and `quillmere doctor` still show your own usage.\n"
        "  The anonymous install id and everything queued for upload were deleted.\n";
  }
  // By now the switch has been changed, so an error returned here concerns only the confirmation;
  // the caller must not conclude that the old setting still holds.
  if (auto w = put(out, commands_named_in(dir, t)); !w) return std::unexpected(w.error());
  return 0;
}

std::expected<int, IoError> run_telemetry(const TelemetryCommand& c, const fs::path& dir, std::ostream& out,
                                          std::ostream& err) {
  switch (c.verb) {
    case TelemetryCommand::Verb::On: return set_switch(dir, true, out, err);
    case TelemetryCommand::Verb::Off: return set_switch(dir, false, out, err);
    case TelemetryCommand::Verb::Status:
    case TelemetryCommand::Verb::None: {
      const TelemetryStatus s = gather_status(dir);
      // `Status` and `None` share this path, so a command without a verb reports and changes
      // nothing. Only the text form goes through `commands_named_in`; the JSON line is written
      // exactly as serialized.
      if (auto w = put(out, c.json ? status_json(s) : commands_named_in(dir, status_text(s))); !w)
        return std::unexpected(w.error());
      return 0;
    }
  }
  return 0;
}

// The only failure is a stream failure: a refused endpoint or an unfinished transition appears in
// the report but is no error to the caller.
std::expected<void, IoError> telemetry_status_report(const fs::path& dir, bool json_flag, std::ostream& out) {
  const TelemetryStatus s = gather_status(dir);
  return put(out, json_flag ? doctor_json(s) : commands_named_in(dir, doctor_text(s)));
}

}  // namespace quillmere::host::telemetry::telemetry_cli

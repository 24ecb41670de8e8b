// The MCP client configs section: which executable the AI clients'
// configuration files launch as their host entry, compared with this one. A
// client whose entry names an older copy of the host respawns that old
// generation on demand, however often it is killed.
#include <algorithm>
#include <ostream>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/text.hpp"
#include "host/command_hint.hpp"
#include "host/connect/connect_cli.hpp"
#include "host/doctor/doctor_runtime.hpp"

namespace quillmere::host::doctor::doctor_runtime {

namespace json = boost::json;

namespace {

constexpr std::string_view kTitle = "MCP client configs";
constexpr std::string_view kNoCommand = "(no command)";

// `text` followed by spaces up to `width` characters (UTF-8 code points).
std::string pad_right(std::string text, std::size_t width) {
  std::size_t chars = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++chars;
  // Text already at or over the width comes back whole, never cut. Counting code points keeps
  // columns straight: "é" is the two bytes C3 A9, only the first is counted, so padding it to 4
  // adds three spaces.
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

// The view points into the row's own string when there is a command, so the row must outlive the
// result.
std::string_view command_or_none(const ClientEntryRow& row) {
  return row.command ? std::string_view(*row.command) : kNoCommand;
}

// "{client} ({path}) entry `{server}` -> {command}", several joined by "; ".
std::string describe_rows(const std::vector<ClientEntryRow>& rows) {
  std::string out;
  for (const auto& row : rows) {
    if (!out.empty()) out += "; ";
    out += row.client_id + " (" + row.config_path.string() + ") entry `" + row.server_name + "` -> " +
           std::string(command_or_none(row));
  }
  return out;
}

json::array rows_json(const std::vector<ClientEntryRow>& rows) {
  json::array out;
  for (const auto& row : rows) {
    json::object o;
    o["client_id"] = row.client_id;
    // Null keeps an entry without a command apart from one whose command is an empty string.
    o["command"] = row.command ? json::value(*row.command) : json::value(nullptr);
    o["config_path"] = row.config_path.string();
    o["label"] = row.label;
    o["server_name"] = row.server_name;
    out.push_back(std::move(o));
  }
  return out;
}

std::string_view status_label(const ClientDriftVerdict& verdict) {
  // What is neither healthy nor drifted falls through to UNKNOWN, so a check that could not be
  // made is not shown as a pass. The labels share one width of 11 characters, which keeps the text
  // after them aligned.
  if (verdict.healthy()) return "status:    ";
  if (verdict.kind == ClientDriftVerdict::Kind::drifted) return "WARNING:   ";
  return "UNKNOWN:   ";
}

}  // namespace

std::string_view ClientDriftVerdict::name() const {
  switch (kind) {
    case Kind::no_entries: return "no_entries";
    case Kind::all_current: return "all_current";
    case Kind::drifted: return "drifted";
    case Kind::unverifiable: return "unverifiable";
    case Kind::probe_unavailable: return "probe_unavailable";
  }
  // Reached only if `kind` holds a value outside the enumerators; it is then named as a probe that
  // could not run.
  return "probe_unavailable";
}

// Yields one row per host entry, not per client: a client with two entries gives two rows, one
// with none gives no row. A client whose config path does not resolve is left out.
std::vector<ClientEntryRow> client_entry_rows(const connect::connect_cli::ClientEnv& path_env) {
  std::vector<ClientEntryRow> rows;
  for (const auto& adapter : connect::connect_cli::client_table()) {
    auto path = connect::connect_cli::resolve_config_path(adapter, path_env);
    if (!path) continue;
    for (auto& entry : connect::connect_cli::list_host_entries(adapter, path_env))
      rows.push_back(ClientEntryRow{std::string(adapter.id), std::string(adapter.display_name), *path,
                                    std::move(entry.server_name), std::move(entry.command)});
  }
  return rows;
}

namespace {

ClientDriftReport analyse_client_drift_rows(const std::optional<fs::path>& this_binary, std::vector<ClientEntryRow> rows) {
  using Kind = ClientDriftVerdict::Kind;
  // The rows move into the report before they are examined, so from here on they are read through
  // `report.entries`. The verdict gets copies of the rows it concerns, which leaves the full list
  // intact for rendering.
  ClientDriftReport report{{}, std::move(rows), this_binary, {}};
  // Tested before the binary path: with nothing to compare, an unknown path of our own does not
  // matter and the verdict stays no_entries.
  if (report.entries.empty()) {
    report.verdict.kind = Kind::no_entries;
    return report;
  }
  if (!this_binary) {
    report.verdict.kind = Kind::probe_unavailable;
    report.verdict.reason = "the path of the running binary is unknown, so no comparison is possible";
    return report;
  }
  std::vector<ClientEntryRow> drifted, unverifiable;
  for (const auto& row : report.entries) {
    // A command without an absolute path is looked up through the client's
    // PATH when it spawns, which this process cannot reproduce.
    if (!row.command || !row.command->starts_with('/'))
      unverifiable.push_back(row);
    else if (!same_binary(fs::path(*row.command), *this_binary))
      drifted.push_back(row);
  }
  // Drift outranks unverifiable, and the verdict then carries the drifted rows only. Take three
  // entries: one launching this binary, one with a bare command name, one with the absolute path
  // of another file. The verdict is drifted with one row; the bare command is still found in
  // `report.entries`. Without the third entry it would be unverifiable, again with one row.
  if (!drifted.empty()) {
    report.verdict.kind = Kind::drifted;
    report.verdict.rows = std::move(drifted);
  } else if (!unverifiable.empty()) {
    report.verdict.kind = Kind::unverifiable;
    report.verdict.rows = std::move(unverifiable);
  } else {
    report.verdict.kind = Kind::all_current;
  }
  return report;
}

}  // namespace

std::vector<SkippedClientRow> skipped_client_rows(const connect::connect_cli::ClientEnv& path_env) {
  std::vector<SkippedClientRow> out;
  for (const auto& adapter : connect::connect_cli::client_table()) {
    auto skipped = connect::connect_cli::skipped_client_file(adapter, path_env);
    if (!skipped) continue;
    // Several clients can resolve to the same file. It is reported once, under the first client in
    // table order, so the message does not repeat it.
    if (std::any_of(out.begin(), out.end(), [&](const auto& r) { return r.config_path == skipped->path; })) continue;
    out.push_back(SkippedClientRow{std::string(adapter.id), skipped->path, skipped->size, skipped->limit});
  }
  return out;
}

ClientDriftReport analyse_client_drift(const std::optional<fs::path>& this_binary, std::vector<ClientEntryRow> rows,
                                       std::vector<SkippedClientRow> skipped) {
  ClientDriftReport report = analyse_client_drift_rows(this_binary, std::move(rows));
  report.skipped = std::move(skipped);
  // A file that was not read may hold an entry for another binary, so a healthy verdict cannot
  // stand beside one. Only the kind changes: `verdict.rows` stays empty, which is how
  // entries_message recognises this case. A verdict that was already unhealthy, such as drifted,
  // is kept.
  if (!report.skipped.empty() && report.verdict.healthy()) report.verdict.kind = ClientDriftVerdict::Kind::unverifiable;
  return report;
}

namespace {

// Words the verdict on the entries alone; client_drift_message adds the skipped files. An empty
// result is valid and means the skipped files are the whole story.
std::string entries_message(const ClientDriftReport& report) {
  const std::string self = display_path_or_unknown(report.own_exe);
  const auto& v = report.verdict;
  // Unverifiable for skipped files alone: they say it.
  if (v.kind == ClientDriftVerdict::Kind::unverifiable && v.rows.empty()) return {};
  switch (v.kind) {
    case ClientDriftVerdict::Kind::no_entries:
      return "no known MCP client config declares a Quillmere entry";
    case ClientDriftVerdict::Kind::all_current:
      return "OK - " + std::to_string(report.entries.size()) + " client entry(ies) launch this binary (" + self + ")";
    case ClientDriftVerdict::Kind::drifted:
      return "CLIENT CONFIG DRIFT - " + std::to_string(v.rows.size()) +
             " known client config(s) launch a DIFFERENT binary than this one (" + self + "): " + describe_rows(v.rows) +
             ". A stale config does not merely fail: the client respawns that old binary on demand, including seconds "
             "after you kill it, which is how the 2026-07-27 diagnosis kept resetting itself. Remedy: re-point each one "
             "with `" + quillmere::host::program_command("connect <client> --profile <id> --yes") +
             "` (it rewrites `command` to the running binary's absolute path), then restart that client so it stops "
             "respawning the old generation.";
    case ClientDriftVerdict::Kind::unverifiable:
      return "could not check " + std::to_string(v.rows.size()) + " client entry(ies): " + describe_rows(v.rows) +
             ". A command with no absolute path is resolved through PATH at spawn time, so it cannot be compared with "
             "this binary (" + self + "). Pin it with `" +
             quillmere::host::program_command("connect <client> --profile <id> --yes") +
             "`, which writes the absolute path.";
    case ClientDriftVerdict::Kind::probe_unavailable:
      return "could not check which binary the client configs launch: " + v.reason;
  }
  return {};
}

}  // namespace

std::string client_drift_message(const ClientDriftReport& report) {
  std::string out = entries_message(report);
  for (const auto& s : report.skipped) {
    // Joins sentences without doubling the full stop. The drift text ends in "." and gets a space;
    // the text ending in "no comparison is possible" gets ". " instead. With no entries text,
    // nothing is put in front and the message opens with "The".
    if (!out.empty()) out += out.ends_with('.') ? " " : ". ";
    out += "The " + s.client_id + " file " + connect::connect_cli::skipped_client_file_text({s.config_path, s.size, s.limit});
  }
  return out;
}

WriteResult render_client_drift(const ClientDriftReport& report, bool json, std::ostream& out) {
  // Built once, so both output forms carry the same wording. JSON takes it unescaped by the
  // terminal helper, since the serializer does its own quoting; the text form escapes it when
  // printing.
  const std::string message = client_drift_message(report);
  if (json) {
    const bool drifted = report.verdict.kind == ClientDriftVerdict::Kind::drifted;
    json::object doc;
    doc["entries"] = rows_json(report.entries);
    doc["healthy"] = report.verdict.healthy();
    doc["message"] = message;
    doc["own_exe"] = report.own_exe ? json::value(report.own_exe->string()) : json::value(nullptr);
    doc["section"] = "client_config_drift";
    json::array skipped;
    for (const auto& s : report.skipped)
      skipped.push_back(json::object{{"client_id", s.client_id},
                                     {"config_path", s.config_path.string()},
                                     {"limit", s.limit},
                                     {"reason", "too_large"},
                                     {"size", s.size}});
    doc["skipped"] = std::move(skipped);
    // `verdict.rows` also holds the unverifiable rows, so it may be copied here only for drift.
    // Otherwise entries that merely could not be checked would be listed as stale; `stale` is an
    // empty array for them.
    doc["stale"] = drifted ? rows_json(report.verdict.rows) : json::array();
    doc["unknown"] = report.verdict.unknown();
    doc["verdict"] = report.verdict.name();
    write_json_line(out, doc);
    return finish_section(out);
  }
  // Client files are outside input: their texts are shown terminal-safe.
  using common::escape_for_terminal;
  write_title(out, kTitle);
  out << "this binary: " << escape_for_terminal(display_path_or_unknown(report.own_exe)) << "\n";
  for (const auto& row : report.entries) {
    // Escaping comes before padding because it can lengthen the text, and the width has to fit
    // what is displayed. The 19 spaces on the second line are the 2 of indent, 16 of client id and
    // 1 separator, which puts the path under the server name.
    out << "  " << pad_right(row.client_id, 16) << " " << pad_right(escape_for_terminal(row.server_name), 20)
        << " -> " << escape_for_terminal(command_or_none(row)) << "\n"
        << std::string(19, ' ') << escape_for_terminal(row.config_path.string()) << "\n";
  }
  for (const auto& s : report.skipped)
    out << "  " << pad_right(s.client_id, 16) << " (not read: " << s.size << " bytes, over the " << s.limit
        << "-byte limit)\n"
        << std::string(19, ' ') << escape_for_terminal(s.config_path.string()) << "\n";
  // The message embeds commands, server names and paths from the client files, so it is escaped as
  // a whole.
  out << status_label(report.verdict) << escape_for_terminal(message) << "\n";
  return finish_section(out);
}

WriteResult client_drift_section(const connect::connect_cli::ClientEnv& path_env, bool json, std::ostream& out) {
  // Entries and skipped files are gathered in two passes over the same client table, and the
  // verdict needs both: the rows alone would not show that a file was left unread.
  const auto report = analyse_client_drift(this_binary_path(), client_entry_rows(path_env), skipped_client_rows(path_env));
  return render_client_drift(report, json, out);
}

}  // namespace quillmere::host::doctor::doctor_runtime

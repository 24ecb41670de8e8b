// The doctor's MCP client configs section: which host entries the clients'
// files hold, and whether each launches this very executable.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sstream>

#include "host/command_hint.hpp"
#include "host/connect/connect_cli.hpp"
#include "host/doctor/doctor_runtime.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace dr = quillmere::host::doctor::doctor_runtime;
using quillmere::host::connect::connect_cli::ClientEnv;
using quillmere::test::TempDir;
using quillmere::test::write_file;
using DoctorClientsKind = dr::ClientDriftVerdict::Kind;

// A stand-in "this binary" and the five ways a client entry can name a host:
// the file itself, a symbolic link and a hard link to it, a copy of it, a
// path that no longer exists, and a bare program name.
struct Binaries {
  // The paths below all lie in this directory, so they are of use only while the fixture lives.
  TempDir dir;
  fs::path self, symlink, hardlink, copy, gone;
  const std::string bare = "quillmere";

  Binaries() {
    write_file(dir / "current/quillmere", "#!/bin/sh\n");
    // `canonical` needs an existing file, so the write comes first. It also resolves links in the
    // temporary path itself, which gives `self` the form that a resolved link to it will have.
    self = fs::canonical(dir / "current/quillmere");
    fs::create_directories(dir / "sym");
    fs::create_symlink(self, dir / "sym/quillmere");
    symlink = dir / "sym/quillmere";
    fs::create_directories(dir / "hard");
    // A hard link is a second name for the same file. Resolving links never leads from one name to
    // the other, so only a comparison of file identity can match them.
    fs::create_hard_link(self, dir / "hard/quillmere");
    hardlink = dir / "hard/quillmere";
    // The same bytes as `self` in a separate file: the verdict must rest on identity, not on
    // content.
    write_file(dir / "old/quillmere", "#!/bin/sh\n");
    copy = dir / "old/quillmere";
    // Neither the file nor its directory is created, so this path leads nowhere.
    gone = dir / "removed/quillmere";
  }
};

// Client, label and config path are fixed, so a test varies just the server name and the command.
// A null command means that the entry has none, which is kept apart from an empty string.
dr::ClientEntryRow row(std::string server, std::optional<std::string> command) {
  return {"cursor", "Cursor", "/home/op/.cursor/mcp.json", std::move(server), std::move(command)};
}

std::vector<std::string> doctor_clients_names(const std::vector<dr::ClientEntryRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.server_name);
  return out;
}

// ---- collecting the rows ----------------------------------------------------------------------

// Each JSON servers table: five host entries plus two that are not the host's.
std::string servers_json(const Binaries& b) {
  // Both the program and its arguments decide whether an entry is the host's. Missing arguments,
  // an empty list and a list starting with `serve` all qualify, while `other-mode` launches the
  // same binary with `catalog` and does not. Paths are inserted unescaped, so they must hold no
  // quotes or backslashes.
  return "{\"a-current\":{\"command\":\"" + b.self.string() + "\",\"args\":[\"serve\",\"--profile\",\"p\"]}," +
         "\"b-link\":{\"command\":\"" + b.symlink.string() + "\"}," + "\"c-copy\":{\"command\":\"" +
         b.copy.string() + "\",\"args\":[]}," + "\"d-gone\":{\"command\":\"" + b.gone.string() + "\"}," +
         "\"e-bare\":{\"command\":\"" + b.bare + "\"}," + "\"node-tool\":{\"command\":\"node\"}," +
         "\"other-mode\":{\"command\":\"" + b.self.string() + "\",\"args\":[\"catalog\"]}}";
}

TEST(DoctorClientRows, OverrideListsEveryEntryUnderEveryClientOfItsFormat) {
  Binaries b;
  const std::string servers = servers_json(b);
  // The same table goes under both keys, so each JSON client finds it whichever key it reads.
  write_file(b.dir / "all.json", "{\"mcpServers\":" + servers + ",\"servers\":" + servers + "}");
  ClientEnv env;
  // This directory is never created: with the override set, the rows come from `all.json`.
  env.home = (b.dir / "home").string();
  env.config_path_override = (b.dir / "all.json").string();

  const auto rows = dr::client_entry_rows(env);
  // Every JSON client reads the one file (vscode under `servers`); codex reads
  // it as TOML and finds nothing.
  const std::vector<std::pair<std::string, std::string>> json_clients = {
      {"claude-desktop", "Claude Desktop"}, {"claude-code", "Claude Code"}, {"lm-studio", "LM Studio"},
      {"cursor", "Cursor"},                {"windsurf", "Windsurf"},       {"vscode", "VS Code"}};
  // Six clients times five host entries make 30 rows, and the two foreign entries add none. The
  // assertion stops the test before the loops index into a shorter list.
  ASSERT_EQ(rows.size(), json_clients.size() * 5);
  // Commands are expected exactly as written in the file. The link keeps its own path and the bare
  // name stays bare, since resolving them is left to the drift analysis.
  const std::vector<std::pair<std::string, std::string>> entries = {{"a-current", b.self.string()},
                                                                    {"b-link", b.symlink.string()},
                                                                    {"c-copy", b.copy.string()},
                                                                    {"d-gone", b.gone.string()},
                                                                    {"e-bare", b.bare}};
  for (std::size_t c = 0; c < json_clients.size(); ++c)
    for (std::size_t e = 0; e < entries.size(); ++e) {
      // Rows are grouped by client, with the entries in the same order inside each group. Client 2
      // with entry 3 is row 2 * 5 + 3 = 13, the `d-gone` entry of `lm-studio`.
      const auto& r = rows[c * 5 + e];
      EXPECT_EQ(r.client_id, json_clients[c].first);
      EXPECT_EQ(r.label, json_clients[c].second);
      EXPECT_EQ(r.config_path, b.dir / "all.json");
      EXPECT_EQ(r.server_name, entries[e].first);
      EXPECT_EQ(r.command, entries[e].second);
    }

  // The same entries in a TOML file are codex's alone.
  std::string toml;
  // TOML allows hyphens in bare keys, so the entry names need no quotes in the table header.
  for (const auto& [name, command] : entries)
    toml += "[mcp_servers." + name + "]\ncommand = \"" + command + "\"\n";
  toml += "[mcp_servers.node-tool]\ncommand = \"node\"\n";
  write_file(b.dir / "config.toml", toml);
  env.config_path_override = (b.dir / "config.toml").string();
  const auto codex = dr::client_entry_rows(env);
  // The override points the JSON clients at this file as well, so a total of five also shows that
  // they find nothing in it.
  ASSERT_EQ(codex.size(), 5u);
  for (std::size_t e = 0; e < entries.size(); ++e) {
    EXPECT_EQ(codex[e].client_id, "codex");
    EXPECT_EQ(codex[e].label, "Codex CLI");
    EXPECT_EQ(codex[e].server_name, entries[e].first);
    EXPECT_EQ(codex[e].command, entries[e].second);
  }
}

TEST(DoctorClientRows, WithoutOverrideEachClientReadsItsOwnFileAndBadFilesAddNothing) {
  Binaries b;
  const fs::path home = b.dir / "home";
  write_file(home / ".cursor/mcp.json", "{\"mcpServers\":{\"quillmere\":{\"command\":\"/opt/q/quillmere\"}}}");
  // Three kinds of bad file follow: text that does not parse, a servers member of the wrong type,
  // and a directory where a file should be. Each may cost its own client its rows, but not stop
  // the others.
  write_file(home / ".claude.json", "{\"mcpServers\": not json");
  write_file(home / ".lmstudio/mcp.json", "{\"mcpServers\":[]}");
  fs::create_directories(home / ".codex/config.toml");  // a directory cannot be read as a file
  ClientEnv env;
  env.home = home.string();
  const auto rows = dr::client_entry_rows(env);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (dr::ClientEntryRow{"cursor", "Cursor", home / ".cursor/mcp.json", "quillmere",
                                         std::string("/opt/q/quillmere")}));
  // No config file exists under this home. A missing file counts as no entries, just like a bad
  // one.
  env.home = (b.dir / "empty").string();
  EXPECT_TRUE(dr::client_entry_rows(env).empty());
}

// ---- the verdict ------------------------------------------------------------------------------------

TEST(DoctorClientDrift, VerdictTable) {
  Binaries b;
  const auto current = row("a-current", b.self.string());
  const auto link = row("b-link", b.symlink.string());
  const auto hard = row("h-hard", b.hardlink.string());
  const auto copy = row("c-copy", b.copy.string());
  const auto gone = row("d-gone", b.gone.string());
  const auto bare = row("e-bare", b.bare);
  // It has a slash but is not absolute, so it is judged like a bare name.
  const auto relative = row("f-relative", "bin/quillmere");
  // An empty command and a missing one are different rows but lead to the same verdict.
  const auto empty = row("g-empty", std::string());
  const auto absent = row("i-absent", std::nullopt);
  struct Case {
    std::string what;
    std::vector<dr::ClientEntryRow> rows;
    // When false, the analysis is given no path for the running binary.
    bool self_known;
    DoctorClientsKind kind;
    std::vector<std::string> named;  // the rows the verdict carries
  };
  // Drift outranks the other findings: in the first row `c-copy` and `d-gone` are named while
  // `e-bare` is not, although alone it would make the verdict `unverifiable`. An empty list gives
  // `no_entries` even when the running binary is unknown, so emptiness is settled before the
  // missing path matters.
  const std::vector<Case> cases = {
      {"the five kinds of entry", {current, link, copy, gone, bare}, true, DoctorClientsKind::drifted, {"c-copy", "d-gone"}},
      {"the binary and its links", {current, link, hard}, true, DoctorClientsKind::all_current, {}},
      {"a bare name", {bare}, true, DoctorClientsKind::unverifiable, {"e-bare"}},
      {"names without an absolute path", {current, relative, empty, absent}, true, DoctorClientsKind::unverifiable,
       {"f-relative", "g-empty", "i-absent"}},
      {"a deleted path", {gone}, true, DoctorClientsKind::drifted, {"d-gone"}},
      {"no entries", {}, true, DoctorClientsKind::no_entries, {}},
      {"no entries, this binary unknown", {}, false, DoctorClientsKind::no_entries, {}},
      {"entries, this binary unknown", {current}, false, DoctorClientsKind::probe_unavailable, {}},
  };
  for (const auto& k : cases) {
    const std::optional<fs::path> self = k.self_known ? std::optional(b.self) : std::nullopt;
    const auto report = dr::analyse_client_drift(self, k.rows);
    EXPECT_EQ(report.verdict.kind, k.kind) << k.what;
    // The names are compared in order, so the verdict must keep the order of the input rows.
    EXPECT_EQ(doctor_clients_names(report.verdict.rows), k.named) << k.what;
    // The report keeps the full input whatever the verdict, which lets the output list healthy
    // entries next to the drifted ones.
    EXPECT_EQ(report.entries, k.rows) << k.what;
    EXPECT_EQ(report.own_exe, self) << k.what;
  }
}

// ---- messages and output ---------------------------------------------------------------------------

TEST(DoctorClientDrift, Messages) {
  // Nothing creates this file, so on a machine without it the identical path text must be enough
  // for the two matching entries below to count as current.
  const fs::path self = "/opt/quillmere/bin/quillmere";
  const auto drifted = row("old", "/usr/local/bin/quillmere");
  const auto bare = row("bare", "quillmere");
  const auto none = row("none", std::nullopt);
  struct Case {
    std::optional<fs::path> self;
    std::vector<dr::ClientEntryRow> rows;
    std::string message;
  };
  // The drift message counts just the drifted row and leaves `bare` out, in line with drift
  // outranking the rest. Without drift both uncheckable rows are listed, joined by a semicolon,
  // and a missing command is shown as `(no command)`.
  const std::vector<Case> cases = {
      {self, {}, "no known MCP client config declares a Quillmere entry"},
      {self, {row("a", self.string()), row("b", self.string())},
       "OK - 2 client entry(ies) launch this binary (/opt/quillmere/bin/quillmere)"},
      {self, {drifted, bare},
       "CLIENT CONFIG DRIFT - 1 known client config(s) launch a DIFFERENT binary than this one "
       "(/opt/quillmere/bin/quillmere): cursor (/home/op/.cursor/mcp.json) entry `old` -> /usr/local/bin/quillmere. A "
       "stale config does not merely fail: the client respawns that old binary on demand, including seconds after you "
       "kill it, which is how the 2026-07-27 diagnosis kept resetting itself. Remedy: re-point each one with "
       "`quillmere connect <client> --profile <id> --yes` (it rewrites `command` to the running binary's absolute "
       "path), then restart that client so it stops respawning the old generation."},
      {self, {bare, none},
       "could not check 2 client entry(ies): cursor (/home/op/.cursor/mcp.json) entry `bare` -> quillmere; cursor "
       "(/home/op/.cursor/mcp.json) entry `none` -> (no command). A command with no absolute path is resolved through "
       "PATH at spawn time, so it cannot be compared with this binary (/opt/quillmere/bin/quillmere). Pin it with "
       "`quillmere connect <client> --profile <id> --yes`, which writes the absolute path."},
      {std::nullopt, {bare},
       "could not check which binary the client configs launch: the path of the running binary is unknown, so no "
       "comparison is possible"},
  };
  // The command lines name this program by its path.
  for (const auto& k : cases)
    EXPECT_EQ(dr::client_drift_message(dr::analyse_client_drift(k.self, k.rows)),
              quillmere::host::commands_named(k.message));
}

TEST(DoctorClientDrift, TextLayout) {
  Binaries b;
  // The names are picked for the layout: a plain one, one with a two-byte letter, and one holding
  // a raw escape character that could clear a terminal if it were printed as it stands.
  const std::vector<dr::ClientEntryRow> rows = {
      {"claude-desktop", "Claude Desktop", "/cfg/claude.json", "quillmere", b.copy.string()},
      {"vscode", "VS Code", "/cfg/mcp.json", "quillmère-serveur", std::nullopt},
      {"codex", "Codex CLI", "/cfg/config.toml", "evil\x1b[2J", b.self.string()},
  };
  std::ostringstream out;
  ASSERT_TRUE(dr::render_client_drift(dr::analyse_client_drift(b.self, rows), false, out));
  const std::string self = b.self.string();
  EXPECT_EQ(out.str(),
            "\nMCP client configs\n------------------\n"
            "this binary: " + self + "\n"
            "  claude-desktop   quillmere            -> " + b.copy.string() + "\n"
            "                   /cfg/claude.json\n"
            "  vscode           quillmère-serveur    -> (no command)\n"
            "                   /cfg/mcp.json\n"
            "  codex            evil\\u{1b}[2J        -> " + self + "\n"
            "                   /cfg/config.toml\n"
            "WARNING:   " + dr::client_drift_message(dr::analyse_client_drift(b.self, rows)) + "\n");

  struct Case {
    std::optional<fs::path> self;
    std::vector<dr::ClientEntryRow> rows;
    std::string label;
  };
  // The drifted case above carries the `WARNING:` label. These are the other verdicts: `status:`
  // for no entries and for all current, `UNKNOWN:` for the two where no comparison could be made.
  for (const auto& k : std::vector<Case>{{b.self, {}, "status:    no known"},
                                         {b.self, {row("a", self)}, "status:    OK - 1"},
                                         {b.self, {row("a", "quillmere")}, "UNKNOWN:   could not check 1"},
                                         {std::nullopt, {row("a", self)}, "UNKNOWN:   could not check which"}}) {
    std::ostringstream o;
    ASSERT_TRUE(dr::render_client_drift(dr::analyse_client_drift(k.self, k.rows), false, o));
    // The line break in front makes sure that the label starts a line of its own.
    EXPECT_NE(o.str().find("\n" + k.label), std::string::npos) << o.str();
    if (!k.self) {
      EXPECT_NE(o.str().find("this binary: (unknown path)\n"), std::string::npos);
    }
  }
}

TEST(DoctorClientDrift, JsonLine) {
  Binaries b;
  const auto current = row("a-current", b.self.string());
  const auto copy = row("c-copy", b.copy.string());
  const auto absent = row("i-absent", std::nullopt);
  // Renders the report as JSON and returns both the raw text and the parsed object, because the
  // text alone shows member order while the object is easier to compare.
  auto line = [](const dr::ClientDriftReport& report) {
    std::ostringstream out;
    EXPECT_TRUE(dr::render_client_drift(report, true, out));
    const std::string s = out.str();
    // The first line break must also be the last character, so that a reader can take one line as
    // one record.
    EXPECT_EQ(s.find('\n'), s.size() - 1) << s;
    return std::pair(s, json::parse(s).as_object());
  };
  // Builds the expected form of a row. A missing command must appear as null rather than being
  // left out.
  auto row_json = [](const dr::ClientEntryRow& r) {
    return json::value{{"client_id", r.client_id},
                       {"command", r.command ? json::value(*r.command) : json::value(nullptr)},
                       {"config_path", r.config_path.string()},
                       {"label", r.label},
                       {"server_name", r.server_name}};
  };

  const auto drifted = dr::analyse_client_drift(b.self, {current, copy, absent});
  auto [text, doc] = line(drifted);
  // Comparing parsed objects ignores member order, so the start of the raw text is checked
  // separately: `entries` comes first, and `client_id` comes first within a row.
  EXPECT_EQ(text.rfind("{\"entries\":[{\"client_id\":", 0), 0u) << text;
  // `absent` could not be compared either, yet it shows up under `entries` alone and `unknown`
  // stays false, because drift decides the verdict. Just the copied binary is listed as `stale`.
  EXPECT_EQ(doc, (json::object{{"entries", json::array{row_json(current), row_json(copy), row_json(absent)}},
                               {"healthy", false},
                               {"message", dr::client_drift_message(drifted)},
                               {"own_exe", b.self.string()},
                               {"section", "client_config_drift"},
                               {"skipped", json::array()},
                               {"stale", json::array{row_json(copy)}},
                               {"unknown", false},
                               {"verdict", "drifted"}}));

  struct Case {
    std::optional<fs::path> self;
    std::vector<dr::ClientEntryRow> rows;
    bool healthy, unknown;
    std::string verdict;
  };
  // Here `healthy` and `unknown` are opposites. The drifted report above is the exception, with
  // both of them false.
  for (const auto& k : std::vector<Case>{{b.self, {}, true, false, "no_entries"},
                                         {b.self, {current}, true, false, "all_current"},
                                         {b.self, {absent}, false, true, "unverifiable"},
                                         {std::nullopt, {current}, false, true, "probe_unavailable"}}) {
    auto [s, d] = line(dr::analyse_client_drift(k.self, k.rows));
    EXPECT_EQ(d.at("healthy"), k.healthy) << s;
    EXPECT_EQ(d.at("unknown"), k.unknown) << s;
    EXPECT_EQ(d.at("verdict"), json::value(k.verdict)) << s;
    // Even for `unverifiable` this list is empty, although the verdict itself carries those rows:
    // `stale` is kept for drift.
    EXPECT_EQ(d.at("stale"), json::array()) << s;
    // The member is present in either case and becomes null when the running binary is unknown.
    EXPECT_EQ(d.at("own_exe"), k.self ? json::value(k.self->string()) : json::value(nullptr)) << s;
  }
}

TEST(DoctorClientDrift, FailedWriteIsReturned) {
  std::ostringstream out;
  // With `badbit` set the stream refuses all output, as it would after a real write error.
  out.setstate(std::ios::badbit);
  // Without entries or a known binary there is still a heading or a JSON line to print, so the
  // failure can only come from the stream. Both formats must return it instead of dropping it.
  EXPECT_FALSE(dr::render_client_drift(dr::analyse_client_drift(std::nullopt, {}), false, out));
  EXPECT_FALSE(dr::render_client_drift(dr::analyse_client_drift(std::nullopt, {}), true, out));
}

}  // namespace

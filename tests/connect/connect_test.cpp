// Client connection: the client table, the host's entry, planning, and the
// guarded write with its backups, verification, restore and journal.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <sstream>

#include "common/canonical.hpp"
#include "host/command_hint.hpp"
#include "host/connect/connect_cli.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace cc = quillmere::host::connect::connect_cli;
namespace cj = quillmere::host::connect::client_json;
namespace fs = std::filesystem;
using quillmere::test::mode_of;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;
using Kind = cc::ConnectError::Kind;

// Only the text of this path matters here: it is the `command` the expected entries show, and its
// file name is what marks an entry as the host's.
const fs::path kExe = "/usr/local/bin/quillmere";

// Home and program path point into the temporary folder, so a developer's real client files and
// installed programs do not affect the result. `config_dir` is a fixed text instead, because it
// appears word for word in expected entries.
cc::ClientEnv env_for(const TempDir& dir) {
  cc::ClientEnv env;
  env.home = (dir / "home").string();
  env.config_dir = "/home/user/.quillmere";
  env.path = (dir / "bin").string();
  return env;
}

// ---- the table -------------------------------------------------------------------------------

TEST(ClientTable, ExpandsTemplatesAndResolvesPaths) {
  cc::ClientEnv none;
  // With no home set, the path falls back to the current directory.
  EXPECT_EQ(*cc::resolve_config_path(*cc::find_adapter("claude-code"), none), fs::path("./.claude.json"));
  cc::ClientEnv h;
  h.home = "/h";
  // Without an APPDATA value its place is taken by the usual folder under home; once set, the
  // value is used as given.
  EXPECT_EQ(cc::expand_template(cc::find_adapter("vscode")->windows_path, h), "/h/AppData/Roaming/Code/User/mcp.json");
  h.appdata = "/ad";
  // Each placeholder is replaced wherever it occurs, as plain text: the result keeps doubled
  // slashes and is not normalised.
  EXPECT_EQ(cc::expand_template("{APPDATA}/x/{HOME}/{HOME}", h), "/ad/x//h//h");
  // Lookup is by exact id, letter case included.
  EXPECT_FALSE(cc::find_adapter("Cursor"));
  ASSERT_EQ(cc::client_table().size(), 7u);

  TempDir dir;
  cc::ClientEnv o;
  // An override replaces the path of every client alike. Detection still asks whether that file
  // exists, so no client is found before it is written and each one is found after.
  o.config_path_override = (dir / "one.json").string();
  for (const auto& row : cc::detect_adapters(o)) EXPECT_FALSE(row.detected) << row.id;
  write_file(dir / "one.json", "{}");
  for (const auto& a : cc::client_table()) EXPECT_EQ(*cc::resolve_config_path(a, o), dir / "one.json");
  for (const auto& row : cc::detect_adapters(o)) EXPECT_TRUE(row.detected) << row.id;
}

// Three signs make a client count as present. Here `codex` is found by its settings folder though
// no file is in it, and `vscode` by a program named `code` on the path; the rest have none.
TEST(ClientTable, DetectsByFileDirectoryOrProgram) {
  TempDir dir;
  auto env = env_for(dir);
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "home/.codex");
  write_file(dir / "bin/code", "");  // not executable: still counts
  env.path = "::" + (dir / "bin").string();
  std::map<std::string, bool> got;
  for (const auto& row : cc::detect_adapters(env)) got[row.id] = row.detected;
  EXPECT_EQ(got, (std::map<std::string, bool>{{"claude-desktop", false}, {"claude-code", false}, {"lm-studio", false},
                                              {"cursor", false}, {"windsurf", false}, {"vscode", true}, {"codex", true}}));
  // Empty elements never stand for the current directory.
  ASSERT_EQ(::chdir((dir / "bin").c_str()), 0);
  // The current directory now holds `code`, so reading an empty path element the way a shell does
  // would find it and fail the check.
  env.path = "::";
  for (const auto& row : cc::detect_adapters(env)) {
    if (row.id == "vscode") {
      EXPECT_FALSE(row.detected);
    }
  }
  // The working directory belongs to the whole process; later tests should not start inside this
  // test's temporary folder.
  ASSERT_EQ(::chdir("/"), 0);
}

// ---- errors ----------------------------------------------------------------------------------

TEST(ConnectErrors, TextsCodesAndStatuses) {
  struct Case {
    cc::ConnectError error;
    std::string code;
    int status;
    std::string text;
  };
  // The arguments are filled into each message by position, so their order is part of the
  // contract: for a foreign entry it is verb, entry name, file, then the participle used in the
  // closing advice. The runs of spaces inside two of the texts belong to the messages and are
  // compared as they stand.
  const std::vector<Case> cases = {
      {{Kind::UnknownClient, {"nope", cc::known_client_ids()}}, "unknown_client", 2,
       "unknown MCP client adapter 'nope' — known adapters: claude-desktop, claude-code, lm-studio, cursor, windsurf, "
       "vscode, codex"},
      {{Kind::InvalidProfileId, {"Bad"}}, "invalid_profile_id", 2,
       "invalid agent profile id 'Bad': must match the profile slug shape          ([a-z0-9][a-z0-9-]{0,31}). Fix the "
       "id, or create the profile with          `" + quillmere::host::program_command("profile create <id>") +
           "` before the client spawns serve."},
      {{Kind::InvalidServerName, {"a.b"}}, "invalid_server_name", 2,
       "invalid MCP server name 'a.b': must start with a letter or digit and contain only          letters, digits, "
       "hyphens, or underscores (1–64 chars)."},
      {{Kind::ForeignEntry, {"remove", "q", "/f", "removed"}}, "foreign_entry", 1,
       "refusing to remove the MCP server entry 'q' in /f: it doesn't look like a Quillmere-managed entry "
       "(unrecognized command/args shape), and touching an unrelated client's entry would be data loss. Re-run with "
       "--force if you are certain this entry should be removed, or choose a different --name."},
      {{Kind::UnsupportedPlatform, {"codex", "plan9"}}, "unsupported_platform", 1,
       "adapter 'codex' has no config path for this platform (plan9)"},
      {{Kind::ProfileNotRunnable, {"ops", "why"}}, "profile_not_runnable", 2,
       "profile ops is not runnable for connect: why"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.class_name(), c.code);
    EXPECT_EQ(c.error.exit_status(), c.status) << c.code;
    EXPECT_EQ(c.error.text(), c.text);
  }
  // Usage errors end with 2, file failures with 1.
  std::map<std::string, int> statuses;
  // Walks the kinds by number with no arguments, so a kind's code and status must not depend on
  // its arguments. Two kinds sharing a code would collapse into one map entry and make the count
  // below fall short.
  for (int k = 0; k < cc::ConnectError::kKinds; ++k) {
    cc::ConnectError e{static_cast<Kind>(k), {}};
    statuses[std::string(e.class_name())] = e.exit_status();
  }
  EXPECT_EQ(statuses.size(), 18u);
  // A code that no kind has would be inserted by the lookup with status 0, so a misspelt name
  // fails here too.
  for (const char* two : {"unknown_client", "ephemeral_path", "invalid_profile_id", "invalid_server_name",
                          "profile_required", "profile_not_runnable"})
    EXPECT_EQ(statuses[two], 2) << two;
  EXPECT_EQ(statuses["client_folder_locked"], 1);
  EXPECT_EQ(statuses["unsupported_toml_form"], 1);
}

// The flag picks the stream as well as the form: JSON goes to `out` as one line, plain text to
// `err`, and the other stream stays empty. The exit status is the same kind of answer in both.
TEST(ConnectErrors, ReportAsJsonOrText) {
  const cc::ConnectError bad{Kind::BadJson, {"/f.json", "expected value at line 1 column 1"}};
  std::ostringstream out, err;
  EXPECT_EQ(*cc::report_error(bad, true, out, err), 1);
  EXPECT_EQ(out.str(),
            "{\"error\":\"bad_json\",\"message\":\"/f.json does not contain valid JSON: expected value at line 1 column "
            "1 Fix the file's JSON by hand, or restore it from a `.bak-quillmere-*` backup, then re-run "
            "connect.\",\"status\":\"error\"}\n");
  EXPECT_EQ(err.str(), "");
  std::ostringstream out2, err2;
  EXPECT_EQ(*cc::report_error({Kind::BackupFailed, {"/f", "boom"}}, false, out2, err2), 1);
  EXPECT_EQ(out2.str(), "");
  EXPECT_EQ(err2.str(), "could not back up /f: boom Nothing was changed.\n");
}

// ---- the entry ---------------------------------------------------------------------------------

TEST(HostEntry, NamesAndProfiles) {
  struct Case {
    std::optional<std::string> profile, name;
    std::string want;  // the name, or the error code
  };
  // An explicit name wins over the one derived from the profile, and with neither the bare host
  // name is used. The length limit is met from both sides, 64 accepted and 65 refused. An empty
  // name is a name that was given, hence an error and not the default.
  for (const Case& c : {Case{"work", std::nullopt, "quillmere-work"}, Case{std::nullopt, std::nullopt, "quillmere"},
                        Case{"work", "x", "x"}, Case{"w", std::string(64, 'a'), std::string(64, 'a')},
                        Case{"w", std::string(65, 'a'), "invalid_server_name"}, Case{"w", "-a", "invalid_server_name"},
                        Case{"w", "_a", "invalid_server_name"}, Case{"w", "a.b", "invalid_server_name"},
                        Case{"w", "a b", "invalid_server_name"}, Case{"w", "", "invalid_server_name"}}) {
    auto n = cc::server_name(c.profile, c.name);
    EXPECT_EQ(n ? *n : std::string(n.error().class_name()), c.want);
  }
  TempDir dir;
  // Checks the slug's shape only: 32 characters pass and 33 do not, and a profile nobody has
  // created yet is accepted.
  for (const auto& [profile, want] : std::vector<std::pair<std::string, std::string>>{
           {std::string(32, 'a'), std::string(32, 'a')}, {std::string(33, 'a'), "invalid_profile_id"},
           {"Work", "invalid_profile_id"}, {"-w", "invalid_profile_id"}, {"not-yet-created", "not-yet-created"}}) {
    auto p = cc::require_profile(profile, dir.path());
    EXPECT_EQ(p ? *p : std::string(p.error().class_name()), want) << profile;
  }
  // No profile was given and there is no settings file to supply one; the message must end by
  // telling the person how to list profiles.
  auto none = cc::require_profile(std::nullopt, dir.path());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text().ends_with("`" + quillmere::host::program_command("profile list") + "`."))
      << none.error().text();
  // Without an explicit profile the default in the settings file is used.
  write_file(dir / "settings.toml", "default_profile = \"ops\"\n");
  EXPECT_EQ(*cc::require_profile(std::nullopt, dir.path()), "ops");
  write_file(dir / "settings.toml", "default_profile = [\n");
  auto broken = cc::require_profile(std::nullopt, dir.path());
  ASSERT_FALSE(broken);
  // A settings file that cannot be parsed still ends in an error, and its message says why the
  // default could not be read instead of claiming there was none.
  EXPECT_NE(broken.error().text().find(" (could not read settings: "), std::string::npos);
}

TEST(HostEntry, RecognisesEntriesThatLaunchTheHost) {
  struct Case {
    std::string entry;
    bool launches;
  };
  // The decision takes the command's file name, ignoring its folder, letter case and an `.exe`
  // ending, then the arguments. Missing or empty arguments are accepted; otherwise they must be an
  // array starting with `serve`. So `quillmere-cli` fails on the name, `run` on the argument, and
  // the string "serve" because it is not an array.
  for (const Case& c : {Case{R"({"command":"/opt/x/Quillmere.EXE","args":["serve"]})", true},
                        Case{R"({"command":"/opt/x/quillmere-cli","args":["serve"]})", false},
                        Case{R"({"command":"quillmere-host"})", true},
                        Case{R"({"command":"/q/quillmere","args":[]})", true},
                        Case{R"({"command":"/q/quillmere","args":["run"]})", false},
                        Case{R"({"command":"/q/quillmere","args":"serve"})", false},
                        Case{R"({"command":7})", false}, Case{R"({"args":["serve"]})", false},
                        Case{R"(["quillmere"])", false}}) {
    auto v = cj::parse(c.entry);
    ASSERT_TRUE(v);
    EXPECT_EQ(cc::entry_launches_host(*v), c.launches) << c.entry;
  }
  // Entry by entry: `b` ends after `--profile` and so names none; `a` and `d` give two and the
  // first counts; `e` has an empty value, read as none; in `f` the option comes after `--`; in `g`
  // the longer option name must not match by prefix. `c` launches another program and is left out.
  // The result is sorted by name although `b` comes first in the input.
  auto servers = cj::parse(
      R"({"b":{"command":"quillmere","args":["serve","--profile"]},"a":{"command":"quillmere","args":["serve","--profile","x","--profile","y"]},"c":{"command":"node"},)"
      R"("d":{"command":"quillmere","args":["serve","--profile=w","--profile","v"]},"e":{"command":"quillmere","args":["serve","--profile="]},)"
      R"("f":{"command":"quillmere","args":["serve","--","--profile","u"]},"g":{"command":"quillmere","args":["serve","--profiles=t"]}})");
  ASSERT_TRUE(servers);
  // The profile is read as serve reads its options: the first `--profile`,
  // whose value follows it or its equals sign, and none after `--`.
  EXPECT_EQ(cc::json_registered_entries(*servers->object()),
            (std::vector<cc::RegisteredEntry>{{"a", "x", "quillmere"},
                                              {"b", std::nullopt, "quillmere"},
                                              {"d", "w", "quillmere"},
                                              {"e", std::nullopt, "quillmere"},
                                              {"f", std::nullopt, "quillmere"},
                                              {"g", std::nullopt, "quillmere"}}));
}

TEST(HostEntry, EphemeralLocations) {
  const char* old = std::getenv("TMPDIR");
  // Copied at once, because changing the variable may invalidate the pointer `getenv` returned.
  // Later `old` is only asked whether it was null.
  const std::string saved = old ? old : "";
  ::unsetenv("TMPDIR");
  // With the variable unset, `/tmp` is the temporary directory.
  EXPECT_TRUE(cc::ephemeral_reason("/tmp/x/quillmere"));
  // The match is by whole path component: `/tmpdata` merely starts with the same letters.
  EXPECT_FALSE(cc::ephemeral_reason("/tmpdata/bin/quillmere"));
  // A package runner's cache is recognised by its own folder name, wherever it lies, and the
  // reason names the tool.
  EXPECT_NE(cc::ephemeral_reason("/home/u/.npm/_npx/1/quillmere")->find("npx"), std::string::npos);
  ::setenv("TMPDIR", "/scratch/t/", 1);
  // The message shows the variable's value as it was set, trailing slash included, and that slash
  // does not spoil the match.
  EXPECT_EQ(*cc::ephemeral_reason("/scratch/t/a/quillmere"),
            "this path is under the OS temp directory (/scratch/t/), which is not a stable install location");
  // A set variable replaces the default; `/tmp` is no longer treated as temporary. The check after
  // this one shows that a variable set to an empty text also counts as set.
  EXPECT_FALSE(cc::ephemeral_reason("/tmp/quillmere"));
  ::setenv("TMPDIR", "", 1);
  EXPECT_FALSE(cc::ephemeral_reason("/tmp/quillmere"));
  // An unset variable and an empty one behave differently above, so the earlier state is restored
  // exactly, unset included.
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

// No home is set: the snippet is printed for a person to paste and needs no client file. The
// compact writer sorts the keys, so the comparison does not depend on the order in which the entry
// was built.
TEST(HostEntry, SnippetDocument) {
  TempDir dir;
  cc::ClientEnv env;
  env.config_dir = "/home/user/.quillmere";
  auto doc = cc::snippet_json(kExe, env, dir.path(), std::string("work"), std::nullopt);
  ASSERT_TRUE(doc);
  EXPECT_EQ(cj::compact(cj::from_boost(*doc)),
            R"({"mcpServers":{"quillmere-work":{"args":["serve","--profile","work"],"command":"/usr/local/bin/quillmere","env":{"QUILLMERE_CONFIG_DIR":"/home/user/.quillmere"},"type":"stdio"}}})");
}

// ---- planning and writing ----------------------------------------------------------------------

class ConnectWrite : public ::testing::Test {
 protected:
  // Declared first because `env` and `config` are built from it, and members are initialised in
  // the order of their declaration.
  TempDir dir;
  cc::ClientEnv env = env_for(dir);
  fs::path config = dir / "config";

  // The clock and the two hooks are global to the process. A test that stops at a failed ASSERT
  // skips its own reset, and a hook left behind would refer to locals that are gone.
  void TearDown() override {
    cc::testing::set_clock(nullptr);
    cc::testing::set_before_verify(nullptr);
    cc::testing::set_before_place(nullptr);
  }

  // Plans with the fixture's paths and, unless told otherwise, the profile whose entry is named
  // `quillmere-work`. A failed plan marks the test failed and yields an empty one, since a
  // function returning a value cannot use ASSERT.
  cc::RegisterPlan plan(std::string_view client, bool force = false, std::string profile = "work") {
    auto p = cc::plan_register(client, kExe, env, config, profile, std::nullopt, force);
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    return p ? *p : cc::RegisterPlan{};
  }
  // Looks in the folder of the path it is given, so for a linked client file pass the link to find
  // its backups. The folder must exist, or the iterator throws. Sorted, because a directory is
  // listed in no fixed order.
  std::vector<std::string> backups_of(const fs::path& file) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
      if (e.path().filename().string().starts_with(file.filename().string() + ".bak-quillmere-"))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // One JSON object per line. No journal yet gives an empty list; a line that does not parse
  // throws and fails the test.
  std::vector<boost::json::object> journal() {
    std::vector<boost::json::object> out;
    std::istringstream in(fs::exists(config / "connect_journal.jsonl") ? read_file(config / "connect_journal.jsonl") : "");
    for (std::string line; std::getline(in, line);) out.push_back(boost::json::parse(line).as_object());
    return out;
  }
};

TEST_F(ConnectWrite, NewClaudeDesktopFileIsTheSixteenLines) {
  const fs::path file = dir / "home/.config/Claude/claude_desktop_config.json";
  auto p = plan("claude-desktop");
  // The plan records what the file was when it was read, and a missing file has its own mark
  // instead of a digest. The journal below writes that mark as null.
  EXPECT_EQ(p.prior_hash, "absent");
  EXPECT_FALSE(p.already_registered);
  auto out = cc::write_register(p, config);
  ASSERT_TRUE(out) << out.error().text();
  // There was no earlier file, so there is nothing to back up.
  EXPECT_FALSE(out->backup_path);
  EXPECT_EQ(read_file(file),
            "{\n  \"mcpServers\": {\n    \"quillmere-work\": {\n      \"args\": [\n        \"serve\",\n        "
            "\"--profile\",\n        \"work\"\n      ],\n      \"command\": \"/usr/local/bin/quillmere\",\n      \"env\": "
            "{\n        \"QUILLMERE_CONFIG_DIR\": \"/home/user/.quillmere\"\n      },\n      \"type\": \"stdio\"\n    }\n  "
            "}\n}\n");
  // A new client file is readable by its owner only.
  EXPECT_EQ(mode_of(file), 0600u);
  const auto j = journal();
  ASSERT_EQ(j.size(), 1u);
  std::vector<std::string> keys;
  // Boost's JSON object keeps members in the order they were parsed, so this checks the order in
  // the journal line as well as the names.
  for (const auto& m : j[0]) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"client", "path", "backup_file", "prior_hash", "new_hash", "timestamp",
                                            "action"}));
  EXPECT_TRUE(j[0].at("backup_file").is_null());
  EXPECT_TRUE(j[0].at("prior_hash").is_null());
  EXPECT_EQ(j[0].at("action"), "connect");
  // JSON digests are over the compact form, not the bytes on disk.
  EXPECT_NE(j[0].at("new_hash").as_string(), quillmere::common::canonical::sha256_hex(read_file(file)));
  // Planning again over the file just written finds an equal entry, which shows that the writer
  // and the comparison agree on its shape.
  EXPECT_TRUE(plan("claude-desktop").already_registered);
}

TEST_F(ConnectWrite, NewCodexFileIsTheSixLines) {
  const fs::path file = dir / "home/.codex/config.toml";
  // The client's folder does not exist beforehand; the write has to create it.
  auto out = cc::write_register(plan("codex"), config);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(read_file(file),
            "[mcp_servers]\n\n[mcp_servers.quillmere-work]\ncommand = \"/usr/local/bin/quillmere\"\n"
            "args = [\"serve\", \"--profile\", \"work\"]\nenv = { QUILLMERE_CONFIG_DIR = \"/home/user/.quillmere\" }\n");
  EXPECT_EQ(mode_of(file), 0600u);
  // A TOML journal digest is the digest of the bytes written.
  EXPECT_EQ(journal().back().at("new_hash").as_string(), quillmere::common::canonical::sha256_hex(read_file(file)));
}

// A TOML client file above its cap is refused as too large before it is
// parsed, and left as it is; one at the cap is still read.
TEST_F(ConnectWrite, ATomlClientFileAboveItsCapIsRefusedUnread) {
  const fs::path file = dir / "home/.codex/config.toml";
  fs::create_directories(file.parent_path());
  constexpr std::size_t kCap = std::size_t{1} << 20;
  // Two characters, 61 more and a newline make 64 bytes. That divides the cap evenly, 1048576 / 64
  // = 16384 lines, so the loop stops exactly at the cap and not past it.
  const std::string line = "# " + std::string(61, 'x') + "\n";  // 64 bytes
  std::string at_cap;
  while (at_cap.size() < kCap) at_cap += line;
  write_file(file, at_cap);
  // Exactly at the cap is still accepted; one newline more, written below, is the smallest file
  // over it.
  EXPECT_TRUE(cc::plan_register("codex", kExe, env, config, "work", std::nullopt, false));
  EXPECT_EQ(cc::skipped_client_file(*cc::find_adapter("codex"), env), std::nullopt);
  write_file(file, at_cap + "\n");
  // The listing and doctor name it, with its size, instead of showing nothing.
  EXPECT_EQ(cc::skipped_client_file(*cc::find_adapter("codex"), env), (cc::SkippedClientFile{file, kCap + 1, kCap}));
  EXPECT_EQ(cc::skipped_client_file(*cc::find_adapter("cursor"), env), std::nullopt) << "a JSON client's own file";
  auto refused = cc::plan_register("codex", kExe, env, config, "work", std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("too large"), std::string::npos) << refused.error().text();
  // The size is unchanged, so the refusal wrote nothing to the file.
  EXPECT_EQ(fs::file_size(file), kCap + 1);
}

TEST_F(ConnectWrite, PlanningDecisions) {
  const fs::path file = dir / "home/.cursor/mcp.json";
  fs::create_directories(file.parent_path());
  struct Case {
    const char* name;
    std::string content;
    bool force;
    std::string want;  // "new", "registered", "replace" or an error code
  };
  // Must equal, member for member, the entry that planning builds for profile `work`; the two
  // equality cases below rest on it.
  const std::string mine =
      R"({"args":["serve","--profile","work"],"command":"/usr/local/bin/quillmere","env":{"QUILLMERE_CONFIG_DIR":"/home/user/.quillmere"},"type":"stdio"})";
  // Force matters only for an entry of another program. An entry that launches the host may be
  // replaced without it, even with another profile or an extra member, and an equal one is
  // reported as registered with or without it. Force does not help where the document itself has
  // the wrong shape. The blank case includes a Unicode space (E2 80 83), not just ASCII blanks.
  for (const Case& c : {
           Case{"Empty", "", false, "new"},
           Case{"Blank", " \n\t\xE2\x80\x83\n", false, "new"},
           Case{"Equal", R"({"mcpServers":{"quillmere-work":)" + mine + "}}", false, "registered"},
           Case{"EqualWithForce", R"({"mcpServers":{"quillmere-work":)" + mine + "}}", true, "registered"},
           Case{"OtherProfile", R"({"mcpServers":{"quillmere-work":{"command":"/old/quillmere","args":["serve","--profile","old"]}}})", false, "replace"},
           Case{"ExtraMember", R"({"mcpServers":{"quillmere-work":{"args":["serve","--profile","work"],"command":"/usr/local/bin/quillmere","env":{"QUILLMERE_CONFIG_DIR":"/home/user/.quillmere"},"type":"stdio","timeout":3}}})", false, "replace"},
           Case{"Foreign", R"({"mcpServers":{"quillmere-work":{"command":"node","args":["x.js"]}}})", false, "foreign_entry"},
           Case{"ForeignForced", R"({"mcpServers":{"quillmere-work":{"command":"node"}}})", true, "replace"},
           Case{"Comment", "{\n  // x\n}", false, "bad_json"},
           // A document or servers member of another kind is refused, never replaced.
           Case{"ServersArray", R"({"mcpServers":[{"command":"x"}]})", true, "bad_json"},
           Case{"ServersNull", R"({"mcpServers":null})", false, "bad_json"},
           Case{"TopLevelString", R"("text")", false, "bad_json"},
           Case{"TopLevelArray", "[1,2]", true, "bad_json"},
       }) {
    write_file(file, c.content);
    auto p = cc::plan_register("cursor", kExe, env, config, std::string("work"), std::nullopt, c.force);
    // `new` and `replace` both mean that a plan was made and the entry is not registered yet; the
    // label is taken from the case.
    const std::string got = !p                          ? std::string(p.error().class_name())
                            : p->already_registered     ? "registered"
                            : c.want == "new"           ? "new"
                                                        : "replace";
    EXPECT_EQ(got, c.want) << c.name;
  }
  // The file is valid JSON in both cases, so the message has to say which part has the wrong kind,
  // and no parse position follows.
  for (const auto& [content, what] : std::vector<std::pair<std::string, std::string>>{
           {R"({"mcpServers":[1]})", "`mcpServers` exists but is not a JSON object"},
           {"[1,2]", "the top-level value is not a JSON object"}}) {
    write_file(file, content);
    auto refused = cc::plan_register("cursor", kExe, env, config, std::string("work"), std::nullopt, false);
    ASSERT_FALSE(refused) << content;
    EXPECT_EQ(refused.error().text(), file.string() + " does not contain valid JSON: " + what);
  }
  write_file(file, R"({"mcpServers":{"quillmere-work":{"command":"node"}}})");
  auto foreign = cc::plan_register("cursor", kExe, env, config, std::string("work"), std::nullopt, false);
  ASSERT_FALSE(foreign);
  // The wording follows the action: registering speaks of overwriting, where removal speaks of
  // removing.
  EXPECT_NE(foreign.error().text().find("refusing to overwrite"), std::string::npos);
  EXPECT_NE(foreign.error().text().find("should be overwritten"), std::string::npos);
}

// A TOML entry under the host's name that is not the host's is refused
// without --force, whether it is a standard table, an inline table or
// dotted keys.
TEST_F(ConnectWrite, TomlForeignEntriesInEveryForm) {
  const fs::path file = dir / "home/.codex/config.toml";
  fs::create_directories(file.parent_path());
  struct Case {
    const char* name;
    std::string content;
    bool force;
    std::string want;  // "registered", "replace" or an error code
  };
  // Each form is first read as an entry and then judged by the rule used for JSON: does it launch
  // the host? A plain string cannot, so it is foreign as well. The inline entry with an old path
  // to the host does, and may be replaced without force.
  for (const Case& c : {
           Case{"Table", "[mcp_servers.quillmere-work]\ncommand = \"node\"\n", false, "foreign_entry"},
           Case{"Inline", "[mcp_servers]\nquillmere-work = { command = \"node\", args = [\"x.js\"] }\n", false,
                "foreign_entry"},
           Case{"Dotted", "[mcp_servers]\nquillmere-work.command = \"node\"\n", false, "foreign_entry"},
           Case{"PlainValue", "[mcp_servers]\nquillmere-work = \"node\"\n", false, "foreign_entry"},
           Case{"InlineForced", "[mcp_servers]\nquillmere-work = { command = \"node\" }\n", true, "replace"},
           Case{"InlineOfTheHost",
                "[mcp_servers]\nquillmere-work = { command = \"/old/quillmere\", args = [\"serve\"] }\n", false,
                "replace"},
           // Valid TOML whose servers key is an array of tables: said as such.
           Case{"ArrayOfTables", "[[mcp_servers]]\nname = \"a\"\n", false, "unsupported_toml_form"},
       }) {
    write_file(file, c.content);
    auto p = cc::plan_register("codex", kExe, env, config, std::string("work"), std::nullopt, c.force);
    const std::string got = !p ? std::string(p.error().class_name()) : p->already_registered ? "registered" : "replace";
    EXPECT_EQ(got, c.want) << c.name;
    if (!p) {
      // A refusal in planning comes before any write, so the file must be byte for byte what the
      // case wrote.
      EXPECT_EQ(read_file(file), c.content) << c.name;
      if (c.want == "unsupported_toml_form")
        EXPECT_NE(p.error().text().find("an array of tables (`[[mcp_servers]]`)"), std::string::npos) << p.error().text();
    }
  }
}

// The write compares the file's digest with the plan's. For JSON both are taken over the compact
// form, so new spacing and member order are no change. For TOML they are taken over the bytes, so
// a single letter is.
TEST_F(ConnectWrite, LayoutAndOrderDoNotChangeTheJsonDigest) {
  const fs::path file = dir / "home/.cursor/mcp.json";
  fs::create_directories(file.parent_path());
  write_file(file, R"({"b":1,"mcpServers":{"x":{"command":"y"}}})");
  auto p = plan("cursor");
  write_file(file, "{\n    \"mcpServers\" : { \"x\" : { \"command\" : \"y\" } },\n    \"b\" : 1\n}\n");
  auto out = cc::write_register(p, config);
  ASSERT_TRUE(out) << out.error().text();
  // The result lists the servers already there, without the one just added.
  EXPECT_EQ(out->other_servers, std::vector<std::string>{"x"});
  // A TOML file changed by one byte is refused, with no backup and no journal line.
  const fs::path toml = dir / "home/.codex/config.toml";
  fs::create_directories(toml.parent_path());
  write_file(toml, "[mcp_servers.a]\ncommand = \"a\"\n");
  auto tp = plan("codex");
  write_file(toml, "[mcp_servers.a]\ncommand = \"b\"\n");
  auto refused = cc::write_register(tp, config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().class_name(), "concurrent_modification");
  EXPECT_TRUE(backups_of(toml).empty());
  // The one line comes from the JSON write above; the refused TOML write added none.
  EXPECT_EQ(journal().size(), 1u);
}

// A client rewriting its own file after the first digest check, up to the
// moment before the rename, is met by the last check: the run refuses, the
// client's bytes stay, and neither a backup, a temporary nor a journal line
// is left behind. Registration and removal, JSON and TOML alike. An empty
// file truncated again in place is a rewrite caught before its write, not
// the empty file the plan was made from: the client's content is on its way.
TEST_F(ConnectWrite, AClientWriteJustBeforeTheRenameIsNeverReverted) {
  struct Case {
    const char* name;
    const char* client;
    const char* file;
    std::string before, clients_write;
    bool removal;
    bool by_rename;  // the client renames a new file over its own, as editors do
  };
  const Case cases[] = {
      {"json registration", "cursor", "home/.cursor/mcp.json", R"({"mcpServers":{"a":{"command":"a"}}})",
       R"({"mcpServers":{"a":{"command":"a"},"b":{"command":"b"}}})", false, false},
      {"json registration, an empty file truncated again", "cursor", "home/.cursor/mcp.json", "", "", false, false},
      {"toml registration, an empty file truncated again", "codex", "home/.codex/config.toml", "", "", false, false},
      {"json registration, renamed over", "cursor", "home/.cursor/mcp.json", R"({"mcpServers":{"a":{"command":"a"}}})",
       R"({"mcpServers":{"a":{"command":"a"},"b":{"command":"b"}}})", false, true},
      {"toml registration", "codex", "home/.codex/config.toml", "[mcp_servers.a]\ncommand = \"a\"\n",
       "[mcp_servers.a]\ncommand = \"a\"\n\n[mcp_servers.b]\ncommand = \"b\"\n", false, false},
      {"toml removal", "codex", "home/.codex/config.toml",
       "[mcp_servers.quillmere-work]\ncommand = \"/q/quillmere\"\nargs = [\"serve\", \"--profile\", \"work\"]\n",
       "model = \"m\"\n[mcp_servers.quillmere-work]\ncommand = \"/q/quillmere\"\nargs = [\"serve\", \"--profile\", "
       "\"work\"]\n",
       true, false},
      {"toml removal, renamed over", "codex", "home/.codex/config.toml",
       "[mcp_servers.quillmere-work]\ncommand = \"/q/quillmere\"\nargs = [\"serve\", \"--profile\", \"work\"]\n",
       "model = \"m\"\n[mcp_servers.quillmere-work]\ncommand = \"/q/quillmere\"\nargs = [\"serve\", \"--profile\", "
       "\"work\"]\n",
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / c.file;
    // Removes what an earlier case left, so the listing of the folder at the end shows this run's
    // files alone.
    fs::remove_all(dir / "home");
    fs::create_directories(file.parent_path());
    write_file(file, c.before);
    // Settled long ago: only what the client does below is under way.
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
    // The journal lies in the config folder, outside the `home` just removed, and carries over
    // between cases. The check is therefore that its length does not change.
    const auto lines = journal().size();
    int calls = 0;
    // The hook plays the client: it runs after the plan was checked and before the new file is put
    // in place. Counting the calls proves it ran, so a refusal for some earlier reason cannot pass
    // for this one.
    cc::testing::set_before_place([&](const fs::path& p) {
      ++calls;
      // Writing in place keeps the same file under the path, while the rename below puts a
      // different file there. Both must be noticed, so the check cannot rest on only one of
      // content or file identity.
      if (!c.by_rename) return write_file(p, c.clients_write);
      const fs::path theirs = p.parent_path() / "client-new";
      write_file(theirs, c.clients_write);
      fs::rename(theirs, p);
    });
    // Starts as success. Registration and removal return different results, and just the error is
    // copied here so that both can be checked by the same lines.
    std::expected<void, cc::ConnectError> out;
    if (c.removal) {
      // The outer value tells whether planning worked, the inner one whether there is anything to
      // remove; both are needed before the double dereference.
      auto p = cc::plan_remove(c.client, env, std::string("work"), std::nullopt, false);
      ASSERT_TRUE(p && *p);
      if (auto r = cc::write_remove(**p, config); !r) out = std::unexpected(r.error());
    } else if (auto r = cc::write_register(plan(c.client), config); !r) {
      out = std::unexpected(r.error());
    }
    cc::testing::set_before_place(nullptr);
    EXPECT_EQ(calls, 1);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().class_name(), "concurrent_modification");
    EXPECT_NE(out.error().text().find("while this command was writing it"), std::string::npos) << out.error().text();
    EXPECT_EQ(read_file(file), c.clients_write);
    // Lists the whole folder, so a leftover backup or temporary under any name shows up.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(file.parent_path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{file.filename().string()});
    EXPECT_EQ(journal().size(), lines);
  }
  // A run with --yes asked nothing: the refusal says the change came while it wrote.
  const fs::path file = dir / "home/.cursor/mcp.json";
  write_file(file, R"({"mcpServers":{}})");
  cc::testing::set_before_place([&](const fs::path& p) { write_file(p, R"({"mcpServers":{"theirs":{}}})"); });
  // Empty on purpose: a run that tried to ask would find no answer here.
  std::istringstream in;
  std::ostringstream out, err;
  const auto status = cc::connect("cursor", true, true, config, kExe, env, false, in, out, err, std::string("work"),
                                  std::nullopt, false);
  cc::testing::set_before_place(nullptr);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1) << out.str();
  EXPECT_NE(out.str().find("while this command was writing it"), std::string::npos) << out.str();
  // The refusal must not speak of a confirmation this run did not ask for; the other wording
  // belongs to runs that did ask.
  EXPECT_EQ(out.str().find("confirmation"), std::string::npos) << out.str();
}

TEST_F(ConnectWrite, BackupsNeverReplaceEarlierOnesAndKeepTheModeBits) {
  const fs::path file = dir / "home/.cursor/mcp.json";
  fs::create_directories(file.parent_path());
  write_file(file, R"({"mcpServers":{"other":{"command":"x","env":{"KEY":"sk-secret"}}}})");
  ::chmod(file.c_str(), 0640);
  // A clock before 1970: every stamp is "0-0".
  cc::testing::set_clock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(-5)); });
  // Two profiles give two entry names, so the second run has something to write and makes a backup
  // of its own.
  ASSERT_TRUE(cc::write_register(plan("cursor", false, "one"), config));
  const std::string first = read_file(file);
  ASSERT_TRUE(cc::write_register(plan("cursor", false, "two"), config));
  const auto names = backups_of(file);
  // Both runs get the stamp "0-0", so the second finds the name taken and adds "-1". It must not
  // overwrite the first, which is the only copy of the file from before either run.
  ASSERT_EQ(names, (std::vector<std::string>{"mcp.json.bak-quillmere-0-0", "mcp.json.bak-quillmere-0-0-1"}));
  EXPECT_EQ(read_file(file.parent_path() / names[0]), R"({"mcpServers":{"other":{"command":"x","env":{"KEY":"sk-secret"}}}})");
  // The second backup holds what the first run wrote, so the backups form a chain of states.
  EXPECT_EQ(read_file(file.parent_path() / names[1]), first);
  // The file and its backups keep the client's 0640: neither widened, which could expose the key
  // inside, nor narrowed to the 0600 that new files get.
  for (const auto& n : names) EXPECT_EQ(mode_of(file.parent_path() / n), 0640u) << n;
  EXPECT_EQ(mode_of(file), 0640u);
  for (const auto& line : journal()) EXPECT_EQ(line.at("timestamp"), 0);
}

// A failed check restores the backup only over this run's own bytes. The
// client file is a link: a hook that points it elsewhere makes the check
// fail while the file written still holds what this run wrote.
TEST_F(ConnectWrite, FailureTable) {
  const fs::path file = dir / "home/.cursor/mcp.json";
  const fs::path target = dir / "dotfiles/mcp.json";
  const fs::path elsewhere = dir / "dotfiles/elsewhere.json";
  const std::string original = R"({"mcpServers":{"a":{"command":"a"}}})";
  const std::string spoiled = "{\"mcpServers\":{}}";
  using Hook = std::function<void(const fs::path&, const std::optional<fs::path>&)>;
  // Writes through the link, so the target no longer holds this run's bytes and a restore would
  // destroy somebody's change.
  const Hook spoil = [&](const fs::path& p, const std::optional<fs::path>&) { write_file(p, spoiled); };
  // Afterwards the path leads to a file without the entry, so the check fails, while the first
  // target still holds exactly what this run wrote. That is the condition for restoring it.
  const Hook relink = [&](const fs::path& p, const std::optional<fs::path>&) {
    fs::remove(p);
    fs::create_symlink(elsewhere, p);
  };
  struct Case {
    const char* name;
    bool existed;
    Hook hook;
    std::string ends_with;   // of the error text
    std::string file_after;  // of the link's first target: "original", "written" or "spoiled"
  };
  // Two questions decide the outcome: does the file written still hold this run's bytes, and is
  // there a readable backup? Spoiled bytes are kept either way, and the text names the backup if
  // one exists. Untouched bytes are restored, or left as written when the backup cannot be read.
  for (const Case& c : {
           Case{"AnotherChangeIsKept", true, spoil,
                " was not restored over that change — inspect the file, and restore it from that backup if the "
                "change is unwanted.",
                "spoiled"},
           Case{"NothingToRestore", false, spoil,
                "No backup was available to restore from (the file did not exist before this write) — inspect it "
                "manually.",
                "spoiled"},
           Case{"RestoredFromBackup", true, relink, ".", "original"},
           Case{"RestoreFails", true,
                [&](const fs::path& p, const std::optional<fs::path>& b) {
                  relink(p, b);
                  fs::remove(*b);
                  fs::create_directory(*b);  // the backup is gone: the restore cannot read it
                },
                " — restore it manually from that backup.", "written"},
       }) {
    fs::remove_all(dir / "home");
    fs::remove_all(dir / "dotfiles");
    fs::create_directories(file.parent_path());
    fs::create_directories(target.parent_path());
    write_file(elsewhere, "{}");
    // Without this the link leads nowhere, which planning treats as a file that does not exist
    // yet; the write then creates the link's target.
    if (c.existed) write_file(target, original);
    fs::create_symlink(target, file);
    const auto before_lines = journal().size();
    cc::testing::set_before_verify(c.hook);
    auto out = cc::write_register(plan("cursor"), config);
    cc::testing::set_before_verify(nullptr);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().class_name(), "verify_failed") << c.name;
    EXPECT_TRUE(out.error().text().ends_with(c.ends_with)) << c.name << ": " << out.error().text();
    const std::string after = read_file(target);
    if (c.file_after == "written")
      EXPECT_NE(after.find("quillmere-work"), std::string::npos) << c.name;
    else
      EXPECT_EQ(after, c.file_after == "original" ? original : spoiled) << c.name;
    // The restore must go to the file that was written, not to wherever the path leads by now.
    EXPECT_EQ(read_file(elsewhere), "{}") << c.name;
    // A write that failed its check is not journaled, even where its bytes stayed in the file.
    EXPECT_EQ(journal().size(), before_lines) << c.name;
    if (std::string(c.name) == "RestoredFromBackup") {
      // The backup lies beside the link, not beside the target in `dotfiles`.
      const auto b = backups_of(file);
      ASSERT_EQ(b.size(), 1u);
      EXPECT_NE(out.error().text().find("The original file was automatically restored from the backup at " +
                                        (file.parent_path() / b[0]).string() + "."),
                std::string::npos);
    }
  }
}

// Planning lets this plain value pass, unlike an array of tables, and the write refuses it. By
// then the backup has been made; it is kept, and the client's file is unchanged.
TEST_F(ConnectWrite, NonTableServersKeyLeavesABackup) {
  const fs::path file = dir / "home/.codex/config.toml";
  fs::create_directories(file.parent_path());
  write_file(file, "mcp_servers = 3\n");
  auto out = cc::write_register(plan("codex"), config);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().class_name(), "bad_toml");
  EXPECT_TRUE(out.error().text().ends_with("`mcp_servers` exists but is not a TOML table")) << out.error().text();
  EXPECT_EQ(read_file(file), "mcp_servers = 3\n");
  EXPECT_EQ(backups_of(file).size(), 1u);
}

TEST_F(ConnectWrite, SymlinkedFileIsEditedAtItsTarget) {
  const fs::path real = dir / "dotfiles/claude.json";
  const fs::path link = dir / "home/.config/Claude/claude_desktop_config.json";
  fs::create_directories(real.parent_path());
  fs::create_directories(link.parent_path());
  write_file(real, R"({"mcpServers":{}})");
  // The link is relative and resolves from its own folder: up from `Claude`, `.config` and `home`
  // to the temporary folder, then into `dotfiles`.
  fs::create_symlink("../../../dotfiles/claude.json", link);
  auto out = cc::write_register(plan("claude-desktop"), config);
  ASSERT_TRUE(out) << out.error().text();
  // The new content has to reach the target without the rename replacing the link by a plain file.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_NE(read_file(real).find("quillmere-work"), std::string::npos);
  ASSERT_TRUE(out->backup_path);
  // Backup and journal go by the path the client uses, the link, although the bytes land at its
  // target.
  EXPECT_EQ(out->backup_path->parent_path(), link.parent_path());
  EXPECT_EQ(journal().back().at("path").as_string(), link.string());
}

// A write that fails (here its new file cannot be filled: a file-size
// limit, as a full disk would do) leaves the client's file as it was and no
// backup of it that nobody names.
TEST_F(ConnectWrite, AWriteThatFailsLeavesNoBackupBehind) {
  const fs::path file = dir / "home/.cursor/mcp.json";
  fs::create_directories(file.parent_path());
  // Over 3000 bytes, so the new file, which must carry this entry along, cannot fit into the 1024
  // allowed below.
  const std::string theirs = R"({"mcpServers":{"theirs":{"command":"node","args":[")" + std::string(3000, 'a') + R"("]}}})";
  write_file(file, theirs);
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Going over the file-size limit raises this signal, which ends the process by default. When it
  // is ignored, the write fails with an error the code can report.
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  // Lowered only once the hook runs, so the steps before it work under the normal limit. Just the
  // soft limit changes, because a process may raise that again up to the hard one without special
  // rights.
  cc::testing::set_before_place([&](const fs::path&) {
    struct rlimit small = before;
    small.rlim_cur = 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
  });
  // Limit and signal handler are put back right after this call and before any ASSERT can leave
  // the test, since both apply to the whole process.
  auto out = cc::write_register(plan("cursor"), config);
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, previous);
  cc::testing::set_before_place(nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().class_name(), "write_failed") << out.error().text();
  EXPECT_EQ(read_file(file), theirs);
  EXPECT_EQ(backups_of(file), std::vector<std::string>{});
  // Neither a backup nor a half-written temporary may stay beside the client's file.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(file.parent_path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"mcp.json"});
}

TEST_F(ConnectWrite, ANonRegularFileIsRefusedBeforeAnyRead) {
  const fs::path fifo = dir / "home/.cursor/mcp.json";
  fs::create_directories(fifo.parent_path());
  // Opening a pipe for reading would wait for a writer that does not come, so the kind of file
  // must be checked first. A mistake here shows as a test that hangs.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto p = cc::plan_register("cursor", kExe, env, config, std::string("work"), std::nullopt, false);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "could not read " + fifo.string() + ": not a regular file");
  // Listing entries meets the same pipe; it reports none instead of blocking or failing.
  EXPECT_TRUE(cc::inspect_client_config(*cc::find_adapter("cursor"), env).empty());
}

TEST_F(ConnectWrite, RemovalPlansAndWrites) {
  const fs::path file = dir / "home/.codex/config.toml";
  fs::create_directories(file.parent_path());
  const std::string text =
      "# mine\n[mcp_servers]\n\n[mcp_servers.other]\ncommand = \"x\"\n\n[mcp_servers.quillmere-work]\n"
      "command = \"/q/quillmere\"\nargs = [\"serve\", \"--profile\", \"work\"]\n";
  write_file(file, text);
  // An entry that is not there is no error: the call succeeds and holds no plan. That is true for
  // a name derived from a profile and for one given outright.
  EXPECT_FALSE(*cc::plan_remove("codex", env, std::string("nobody"), std::nullopt, false));
  EXPECT_FALSE(*cc::plan_remove("codex", env, std::nullopt, std::string("missing"), false));
  // `other` exists but does not launch the host, so removing it needs force, just as overwriting
  // it would.
  auto foreign = cc::plan_remove("codex", env, std::nullopt, std::string("other"), false);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().class_name(), "foreign_entry");
  auto p = cc::plan_remove("codex", env, std::string("work"), std::nullopt, false);
  ASSERT_TRUE(p && *p);
  auto backup = cc::write_remove(**p, config);
  ASSERT_TRUE(backup) << backup.error().text();
  // The entry goes together with the blank line before it; the comment, the parent's header and
  // the other server keep their bytes.
  EXPECT_EQ(read_file(file), "# mine\n[mcp_servers]\n\n[mcp_servers.other]\ncommand = \"x\"\n");
  // The backup is the whole file as it was, byte for byte, which is what makes a removal
  // reversible by hand.
  EXPECT_EQ(read_file(*backup), text);
  const auto j = journal().back();
  EXPECT_EQ(j.at("action"), "disconnect");
  EXPECT_FALSE(j.at("backup_file").is_null());
  EXPECT_FALSE(j.at("prior_hash").is_null());
}

}  // namespace

namespace {

// A confirmation read from a terminal the person answers only after
// `meanwhile` ran: what another run does while this one waits on its prompt.
class AnswerAfter : public std::streambuf {
 public:
  // `answer` must not be empty, because the first read hands out its first character. It should
  // end with a newline, so that a line read completes.
  AnswerAfter(std::function<void()> meanwhile, std::string answer)
      : meanwhile_(std::move(meanwhile)), answer_(std::move(answer)) {}

 protected:
  // The stream calls this when its buffer is empty, which first happens when the prompt starts to
  // read. That is after planning and before the write, exactly where `meanwhile_` has to run. The
  // second call reports the end of input.
  int_type underflow() override {
    if (!answered_) {
      answered_ = true;
      meanwhile_();
      // The buffer points into `answer_` itself, so the string must not change while the stream is
      // in use.
      setg(answer_.data(), answer_.data(), answer_.data() + answer_.size());
      return traits_type::to_int_type(answer_.front());
    }
    return traits_type::eof();
  }

 private:
  std::function<void()> meanwhile_;
  std::string answer_;
  bool answered_ = false;
};

}  // namespace

// A run that asked for confirmation carries out the plan that was
// confirmed: whatever changed the file while it asked (another run of this
// host included) makes it refuse, leaving the file as the other run made it.
TEST_F(ConnectWrite, AConfirmedRunRefusesWhatChangedWhileItAsked) {
  const fs::path file = dir / "home/.cursor/mcp.json";
  fs::create_directories(file.parent_path());
  cc::ClientEnv elsewhere = env;
  // The same client and profile give the same entry name but a different entry, so a check by name
  // alone would miss this change.
  elsewhere.config_dir = "/home/user/other";
  struct Case {
    const char* name;
    bool removal;                  // `disconnect --profile work`, else `connect --profile work`
    std::function<void()> before;  // the file before this run plans
    std::function<void()> meanwhile;
    std::vector<std::string> servers_after;
  };
  const auto other_connect = [&](std::string profile, const cc::ClientEnv& e) {
    // `profile` is copied because it is a parameter and ends with this call, while the returned
    // function runs later. `e` refers to an object of the test or the fixture, which is still
    // alive then.
    return [&, profile] {
      ASSERT_TRUE(cc::write_register(*cc::plan_register("cursor", kExe, e, config, profile, std::nullopt, false), config));
    };
  };
  const auto other_disconnect = [&](std::string profile) {
    return [&, profile] {
      // Plans and writes in one go, as a complete second run would; an ASSERT in here leaves this
      // function only, not the test.
      ASSERT_TRUE(cc::write_remove(**cc::plan_remove("cursor", env, profile, std::nullopt, false), config));
    };
  };
  // In the first and third cases the run's own entry is not touched at all, and it still refuses:
  // any change to the document since the plan counts. The last case would end as the person
  // wanted, but the confirmed plan no longer fits the file.
  const Case cases[] = {
      {"connect while another profile is connected", false, [] {}, other_connect("ops", env), {"quillmere-ops"}},
      {"connect while another directory takes the name", false, [] {}, other_connect("work", elsewhere),
       {"quillmere-work"}},
      {"disconnect while another profile is connected", true, other_connect("work", env), other_connect("ops", env),
       {"quillmere-ops", "quillmere-work"}},
      {"disconnect while the entry is removed", true, other_connect("work", env), other_disconnect("work"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty servers object; `before` then brings the file to the state
    // this run plans from.
    write_file(file, R"({"mcpServers":{}})");
    c.before();
    AnswerAfter answer(c.meanwhile, "y\n");
    std::istream in(&answer);
    std::ostringstream out, err;
    // The calls ask for JSON output and allow a prompt, so the error arrives on `out` as a
    // document and the answer is read from `in`.
    const auto status =
        c.removal ? cc::disconnect("cursor", false, true, config, env, true, in, out, err, std::string("work"),
                                   std::nullopt, false)
                  : cc::connect("cursor", false, true, config, kExe, env, true, in, out, err, std::string("work"),
                                std::nullopt, false);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1) << out.str();
    EXPECT_EQ(boost::json::parse(out.str()).at("error"), "concurrent_modification") << out.str();
    EXPECT_NE(out.str().find("while this command was waiting for confirmation or writing it"), std::string::npos)
        << out.str();
    std::vector<std::string> names;
    const auto after = boost::json::parse(read_file(file));
    for (const auto& [name, entry] : after.at("mcpServers").as_object()) names.emplace_back(name);
    // Names are read in file order. `quillmere-ops` was added last but comes first, because the
    // writer sorts the members.
    EXPECT_EQ(names, c.servers_after) << read_file(file);
  }
}

// The sweep under the folder's lock removes a stopped run's temporary only
// when a file there already holds the same bytes (the client's file or a
// backup); one holding a whole client file that nothing else holds (the
// client's previous file, swapped out just before the run was killed)
// becomes an owner-only backup. An empty or blank temporary, and one cut
// short, hold no file the client had: removed, never kept as a backup.
TEST_F(ConnectWrite, TheSweepKeepsATemporaryHoldingWhatNoFileHolds) {
  const fs::path folder = dir / "home" / ".cursor";
  const fs::path file = folder / "mcp.json";
  const std::string current = R"({"mcpServers":{"a":{"command":"a"}}})";
  const std::string previous = "{\n  \"mcpServers\": {\n    \"old\": {\"command\": \"b\"}\n  }\n}\n";
  const std::string previous_toml = "[mcp_servers.old]\ncommand = \"b\"\n";
  write_file(file, current);
  write_file(fs::path(file.string() + ".bak-quillmere-1-1"), "backed up");
  // A child that exits at once and is waited for leaves a process id with nothing running under
  // it. The temporaries named after it then look like those of a stopped run, whereas the test's
  // own id would mark them as in use.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  // `_exit` skips the exit handlers and buffered output copied from the parent, which would
  // otherwise run or print twice.
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  // The name holds the id of the process that made the file and 16 more characters; here one
  // repeated digit tells the cases apart.
  const auto temporary = [&](char digit) {
    return folder / (".quillmere-tmp-" + std::to_string(gone) + "-" + std::string(16, digit));
  };
  // The cut versions stop after 20 bytes. For the JSON that is just behind the opening of
  // `mcpServers`, with both braces unclosed; for the TOML it is two letters into `command`, a key
  // without a value. Neither parses, which is how a partial file is told from a whole one.
  const std::pair<char, std::string> left[] = {
      {'1', current},                            // the client's file: removed
      {'2', "backed up"},                        // a backup: removed
      {'3', previous},                           // kept
      {'4', previous_toml},                      // kept
      {'5', ""},                                 // empty: removed
      {'6', " \n\t\n"},                          // blank: removed
      {'7', previous.substr(0, 20)},             // cut short: removed
      {'8', previous_toml.substr(0, 20)},        // cut short: removed
  };
  for (const auto& [digit, bytes] : left) {
    // Made readable by everybody next, so that the owner-only check below proves the sweep
    // tightened the mode and did not just keep it.
    write_file(temporary(digit), bytes);
    ::chmod(temporary(digit).c_str(), 0644);
  }
  {
    // Taking the lock is what runs the sweep; the block releases it again before the results are
    // read.
    auto held = cc::lock_client_folder(folder, file);
    ASSERT_TRUE(held && *held);
  }
  for (const auto& [digit, bytes] : left) EXPECT_FALSE(fs::exists(temporary(digit))) << digit;
  std::vector<std::string> kept;
  for (const auto& name : backups_of(file)) {
    const fs::path b = folder / name;
    // Skips the backup the test made itself, which the sweep did not create.
    if (name.ends_with("-1-1")) continue;
    kept.push_back(read_file(b));
    EXPECT_EQ(fs::status(b).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  }
  std::sort(kept.begin(), kept.end());
  // Sorted by content, the TOML text comes first because `[` is a lower byte than `{`. It is kept
  // although this client's file is JSON: a whole document in either format is worth saving.
  EXPECT_EQ(kept, (std::vector<std::string>{previous_toml, previous}));
  EXPECT_EQ(read_file(file), current);
}

// The versions of the client's file an undone exchange left are kept as
// backups (owner-only) and named in the refusal.
TEST_F(ConnectWrite, TheVersionsAnUndoneWriteLeftAreKeptAndNamed) {
  const fs::path file = dir / "home" / ".cursor" / "mcp.json";
  write_file(file, "{}");
  // Makes a temporary beside the client's file, with a name ending in `n`, and returns its path.
  const auto left = [&](char n, const std::string& bytes) {
    const fs::path p = file.parent_path() / (".quillmere-tmp-1-" + std::string(15, '0') + n);
    write_file(p, bytes);
    return p;
  };
  // One version and two give different sentences, so both are run.
  for (const std::vector<std::string>& versions :
       {std::vector<std::string>{"theirs"}, std::vector<std::string>{"theirs", "mine too"}}) {
    // Clears the backups of the round before, so that the listing below holds this round's alone.
    for (const auto& name : backups_of(file)) fs::remove(file.parent_path() / name);
    std::vector<fs::path> temporaries;
    // The digit follows the number already made, so the first name ends in 1 and the second in 2.
    for (const auto& v : versions) temporaries.push_back(left(static_cast<char>('1' + temporaries.size()), v));
    const std::string note = cc::undone_write_note(file, temporaries);
    std::vector<std::string> kept;
    std::string names;
    for (const auto& name : backups_of(file)) {
      const fs::path b = file.parent_path() / name;
      kept.push_back(read_file(b));
      // Builds the expected list from the sorted backup names. Since `kept` must equal `versions`
      // in order, the backups have to sort in the order the temporaries were passed.
      names += (names.empty() ? "" : " and ") + b.string();
      EXPECT_EQ(fs::status(b).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    }
    EXPECT_EQ(kept, versions);
    // The temporaries are gone once their content is kept, so a later sweep does not meet them
    // again.
    for (const auto& t : temporaries) EXPECT_FALSE(fs::exists(t));
    EXPECT_EQ(note, " (your client also wrote to " + file.string() + " meanwhile; " +
                        (versions.size() == 1 ? "a version it wrote is kept at " : "the versions it wrote are kept at ") +
                        names + ")");
  }
  // With nothing left over the note is empty, so it can be added to a message without a condition.
  EXPECT_EQ(cc::undone_write_note(file, {}), "");
}

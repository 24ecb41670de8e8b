// End-to-end tests of the command line against the built executable.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <boost/json.hpp>

#include <future>
#include <thread>

#include "host/cli.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

using quillmere::test::ProcessOptions;
using quillmere::test::ProcessResult;
using quillmere::test::read_file;
using quillmere::test::run_process;
using quillmere::test::run_quillmere;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// Two tests compare this with the whole of standard error using EXPECT_EQ, one for a bare launch
// on a terminal and one for `tui`. A changed word or newline in the program's notice therefore
// fails both.
constexpr const char* kNotice =
    "The interactive TUI is no longer maintained.\nUse `quillmere --help` for operator commands.\nUse `quillmere "
    "serve` to run the stdio MCP server on a terminal.\nUse the Quillmere desktop app for day-to-day management.\n";

// This is searched for as a substring, because the program logs it behind an `ERROR
// quillmere_host: ` prefix. It serves three purposes below: the expected refusal, the text that
// must be absent when a profile was named, and the probe event for the log filter.
constexpr const char* kServeRefusal =
    "cannot start MCP server: `serve` requires an explicit `--profile <id>` (stdio) or `transport http serve "
    "--profile <id>` / a `profile` key in transport.toml (HTTP). `default_profile` is NOT consulted for serve";

TEST(RootCommand, HelpListsVisibleSubcommandsInOrder) {
  TempDir dir;
  for (const char* flag : {"--help", "-h"}) {
    auto r = run_quillmere({flag}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.empty());
    EXPECT_NE(r.out.find("Quillmere host — no subcommand runs the stdio MCP server when not a TTY"), std::string::npos);
    // The order of this list is itself checked: moving a command in the help output fails the test
    // just as removing it does.
    const std::vector<std::string> visible = {
        "approvals", "approve", "deny", "plugin", "doctor", "effect-journal", "demo", "approval",
        "connect", "disconnect", "agentic-install", "settings", "profile", "identity", "serve", "stats",
        "replica", "transport", "manage", "ui", "catalog", "setup", "telemetry"};
    // Searching from the heading keeps the introductory text above it from satisfying a match.
    std::size_t pos = r.out.find("Subcommands:");
    ASSERT_NE(pos, std::string::npos) << r.out;
    for (const auto& name : visible) {
      // The newline and two spaces in front and the space behind match a whole entry name. Without
      // the trailing space, "approval" could be found inside the "approvals" entry.
      auto at = r.out.find("\n  " + name + " ", pos);
      ASSERT_NE(at, std::string::npos) << name << " missing or out of order in:\n" << r.out;
      // The next search starts one character past this match, so it cannot find the same entry
      // again. A name that is listed, but before its predecessor, is then not found and fails the
      // assertion.
      pos = at + 1;
    }
    // `tui` and `secrets-broker` are kept out of the listing only; the next test checks that both
    // still parse and have help.
    EXPECT_EQ(r.out.find("\n  tui "), std::string::npos);
    EXPECT_EQ(r.out.find("secrets-broker"), std::string::npos);
    EXPECT_NE(r.out.find("only \"find and start the other process.\""), std::string::npos);
  }
}

TEST(RootCommand, HiddenCommandsStillHaveHelp) {
  TempDir dir;
  for (const char* cmd : {"tui", "secrets-broker"}) {
    auto r = run_quillmere({cmd, "--help"}, dir.path());
    EXPECT_EQ(r.status, 0) << cmd << r.err;
    EXPECT_FALSE(r.out.empty());
  }
}

TEST(RootCommand, ParseFailuresGoToStderrWithStatus2) {
  TempDir dir;
  // "Serve" and "serv" are here because command words match exactly, with neither case folding nor
  // abbreviation. Step 256 is refused by the parser, whereas steps 0 and 10 in InlineRefusals
  // parse and are refused by the command with its own message.
  const std::vector<std::vector<std::string>> cases = {
      {"--version"}, {"-V"},          {"help"},         {"Serve"},          {"serv"},
      {"--json", "ui"}, {"tui", "--json"}, {"settings", "help"}, {"setup", "--step", "256"},
      {"settings", "get"}, {"settings", "frobnicate"}, {"profile", "show"}, {"profile", "help"},
      // A flag takes no value.
      {"settings", "list", "--json=false"}, {"settings", "get", "locale", "--json=0"}, {"profile", "list", "--json=false"},
      {"ui", "--json=no"}};
  for (const auto& args : cases) {
    auto r = run_quillmere(args, dir.path());
    // The joined words only label a failure, since one loop body serves the whole table.
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(r.status, 2) << joined << r.err;
    EXPECT_TRUE(r.out.empty()) << joined << r.out;
    EXPECT_FALSE(r.err.empty()) << joined;
  }
}

TEST(RootCommand, FamiliesThatNeedASubcommandPrintHelpOnStderr) {
  TempDir dir;
  for (const char* cmd : {"identity", "agentic-install", "settings", "profile"}) {
    auto r = run_quillmere({cmd}, dir.path());
    EXPECT_EQ(r.status, 2) << cmd;
    EXPECT_TRUE(r.out.empty()) << cmd;
    // The space after the command name requires the complete word, so the usage line of a longer
    // name would not match.
    EXPECT_NE(r.err.find("Usage: quillmere " + std::string(cmd) + " "), std::string::npos) << cmd << r.err;
  }
}

// Every usage line, with help or with a parse error, starts with the program.
TEST(RootCommand, UsageLinesStartWithTheProgram) {
  TempDir dir;
  // The usage shown is that of the deepest command recognised. `settings get` without its key
  // reports `settings get`, while `settings frobnicate` got no further than `settings` and reports
  // that.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"settings", "get"}, "Usage: quillmere settings get "},
      {{"settings", "frobnicate"}, "Usage: quillmere settings "},
      {{"profile", "show"}, "Usage: quillmere profile show "},
      {{"setup", "--step", "256"}, "Usage: quillmere setup "},
  };
  for (const auto& [args, usage] : cases) {
    auto r = run_quillmere(args, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(usage), std::string::npos) << r.err;
  }
  // A subcommand named on the command line has its help option, nested ones
  // included; a family's help lists every subcommand.
  const std::vector<std::pair<std::vector<std::string>, std::string>> helps = {
      {{"settings", "get", "--help"}, "Usage: quillmere settings get "},
      {{"profile", "list", "-h"}, "Usage: quillmere profile list "},
      {{"profile", "template", "create", "--help"}, "Usage: quillmere profile template create "},
      {{"profile", "--help"}, "Usage: quillmere profile "}};
  for (const auto& [args, usage] : helps) {
    auto help = run_quillmere(args, dir.path());
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find(usage), std::string::npos) << help.out;
  }
  // The help is fetched once and searched for each subcommand from the beginning, so unlike the
  // root listing this checks presence and not order.
  const auto family = run_quillmere({"profile", "--help"}, dir.path()).out;
  for (const char* sub : {"list", "show", "template", "fork", "resync"})
    EXPECT_NE(family.find(std::string("\n  ") + sub + " "), std::string::npos) << sub << family;
}

TEST(Entry, BareLaunchOnATerminalPrintsTheNotice) {
  TempDir dir;
  ProcessOptions opts;
  // With no arguments, the terminal decides what happens. Here the notice is printed; the test on
  // serving without a profile runs the same empty argument list with `stdin_data` set and no pty,
  // and gets the serve refusal.
  opts.pty = true;
  auto r = run_quillmere({}, dir.path(), opts);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, kNotice);
  EXPECT_TRUE(r.out.empty()) << r.out;
}

TEST(Entry, TuiPrintsTheNotice) {
  TempDir dir;
  // No pty is requested, so the notice for `tui` does not depend on a terminal, unlike the one for
  // a bare launch.
  auto r = run_quillmere({"tui"}, dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, kNotice);
  EXPECT_TRUE(r.out.empty());
}

TEST(Entry, ServingWithoutAProfileIsRefusedEvenWithADefault) {
  TempDir dir;
  // The file names a default profile so that a serve mode falling back to it would show up here as
  // a missing refusal.
  write_file(dir / "settings.toml", "default_profile = \"default\"\n");
  // The empty list and `serve` must be refused alike, because a launch without a subcommand and
  // without a terminal is a serve mode too.
  const std::vector<std::vector<std::string>> cases = {{}, {"serve"}};
  for (const auto& args : cases) {
    ProcessOptions opts;
    opts.stdin_data = "";
    auto r = run_quillmere(args, dir.path(), opts);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(kServeRefusal), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ERROR quillmere_host: "), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << "stdout is reserved for protocol messages: " << r.out;
  }
}

TEST(Entry, InlineRefusals) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The first case passes both flags but expects only `--list` to be named, which fixes the order
  // of the two checks. Steps 0 and 10 sit just outside the valid range of 1 to 9 on either side.
  const std::vector<Case> cases = {
      {{"disconnect", "--list", "--snippet"}, "`--list` is only valid on `quillmere connect`, not `disconnect`.\n"},
      {{"disconnect", "--snippet"}, "`--snippet` is only valid on `quillmere connect`, not `disconnect`.\n"},
      {{"setup", "--step", "10"}, "unknown setup step 10 (valid range: 1-9)\n"},
      {{"setup", "--step", "0"}, "unknown setup step 0 (valid range: 1-9)\n"},
  };
  for (const auto& c : cases) {
    auto r = run_quillmere(c.args, dir.path());
    EXPECT_EQ(r.status, 2) << c.err;
    // The whole of standard error is compared, so these refusals carry no log prefix, unlike the
    // serve refusals.
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(Entry, ServeWithAnUnusableProfileIsRefused) {
  TempDir dir;
  // No profile is created in this directory, so neither id can be found there. Each must come back
  // in the message, which tells the operator which id was rejected.
  const std::vector<std::string> profiles = {"ghost", "Bad_Id"};
  for (const auto& id : profiles) {
    ProcessOptions opts;
    opts.stdin_data = "";
    auto r = run_quillmere({"serve", "--profile", id}, dir.path(), opts);
    EXPECT_EQ(r.status, 2) << id << r.err;
    EXPECT_NE(r.err.find(" ERROR quillmere_host: cannot start MCP server: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(id), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kServeRefusal), std::string::npos) << "an explicit profile is not a missing one";
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

// The log filter of a serve mode, seen through the serve-profile refusal (an
// ERROR event of target quillmere_host).
TEST(Entry, LogFilterDecidesWhatAServeModeWrites) {
  TempDir dir;
  struct Case {
    std::optional<std::string> filter;  // nothing: unset
    bool logged;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {"", false},  // set but empty: a filter without directives lets nothing through
      {"error", true},
      {"off", false},
      {"quillmere_host=off", false},
      {"quillmere_host::context=trace", false},  // a more specific target does not match the parent
      {"quillmere_host=off,bad directive=", true},  // one unparsable directive: the default filter
      {"\xff", true},                                // not UTF-8: the default filter
  };
  for (const auto& c : cases) {
    ProcessOptions opts;
    opts.stdin_data = "";
    // The variable is set only when the case holds a value. An empty string still counts as one,
    // which is what separates the first two cases: unset logs the refusal, set but empty hides it.
    if (c.filter) opts.env["QUILLMERE_LOG"] = *c.filter;
    auto r = run_quillmere({"serve"}, dir.path(), opts);
    SCOPED_TRACE(c.filter.value_or("(unset)"));
    // The status stays 2 whether or not the message is logged: the filter controls what is
    // written, not whether the launch is refused.
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.empty()) << r.out;
    if (c.logged) {
      EXPECT_NE(r.err.find(kServeRefusal), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "no colour codes";
    } else {
      EXPECT_TRUE(r.err.empty()) << r.err;
    }
  }
}

TEST(Entry, SetupTuiNoteOnlyOnATerminal) {
  TempDir dir;
  const std::string note = "note: the setup TUI skin is no longer maintained; using the plain-text walk.\n";
  for (bool terminal : {true, false}) {
    ProcessOptions opts;
    opts.pty = terminal;
    SCOPED_TRACE(terminal ? "terminal" : "pipes");
    // On a terminal the walk is left at its first question; through pipes it
    // runs offline to its end without asking.
    auto r = terminal ? run_quillmere({"setup", "--tui"}, dir.path(), opts, {{"to leave the wizard now)", "q\n"}})
                      : run_quillmere({"setup", "--tui", "--offline"}, dir.path(), opts);
    // One comparison covers both directions. On a terminal the note must be the very first thing
    // on standard error, at offset 0; through pipes it must not be there.
    EXPECT_EQ(r.err.find(note) == 0, terminal) << r.err;
    // `--status` wins over the walk, so the note is never shown with it.
    auto status = run_quillmere({"setup", "--tui", "--status"}, dir.path(), opts);
    // The shorter "note:" is searched for here, so a reworded note would be caught as well.
    EXPECT_EQ(status.err.find("note:"), std::string::npos) << status.err;
  }
}

// Every command word of the table, hidden families and nested subcommands
// included, with the words that reach it.
void command_paths(const CLI::App& app, const std::vector<std::string>& path,
                   std::vector<std::pair<std::vector<std::string>, const CLI::App*>>& out) {
  // The filter accepts everything on purpose. Called without one, CLI11's `get_subcommands`
  // returns only the subcommands met while parsing, and this tree has parsed nothing, so the walk
  // would find no words.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    // The path is copied for each subcommand, so siblings do not inherit each other's names.
    auto words = path;
    words.push_back(sub->get_name());
    // A command is recorded before its children, so `settings` comes ahead of `settings get`. The
    // stored pointers lead into the caller's tree, which must outlive the list.
    out.emplace_back(words, sub);
    command_paths(*sub, words, out);
  }
}

// No command answers with a stand-in: each word of the table has help of its
// own, and run bare in an empty configuration directory (no keychain, no
// reachable registry, nothing on standard input) each answers through its own
// runner. A word still running after two seconds is serving or waiting, which
// is its runner too; a stand-in answers at once. The words run a few at a
// time, each in a configuration directory of its own: most of the time is
// spent waiting on the serving words.
TEST(Entry, EveryCommandWordHasItsOwnRunner) {
  // The tree is built in this process from the host's own command table, so a command added there
  // is covered without editing the test.
  CLI::App root{"quillmere"};
  // What `define` returns is owned here, so it lasts as long as the tree whose subcommands are
  // inspected at the end of the test.
  std::vector<std::unique_ptr<quillmere::host::cli::FamilyArgs>> records;
  for (const auto& family : quillmere::host::cli::commands()) {
    CLI::App* sub = root.add_subcommand(std::string(family.word), std::string(family.help));
    if (family.define != nullptr) records.push_back(family.define(*sub));
  }
  std::vector<std::pair<std::vector<std::string>, const CLI::App*>> paths;
  command_paths(root, {}, paths);
  // More paths than top-level words proves that the walk went down into nested subcommands;
  // otherwise the loops below could pass while covering only the families.
  ASSERT_GT(paths.size(), quillmere::host::cli::commands().size());

  TempDir dir;
  // Several threads run this at once. It only reads the shared `paths` and `dir` and builds its
  // own options and argument list, so it needs no lock.
  auto bare_run = [&](std::size_t i) {
    ProcessOptions opts;
    opts.env = {{"QUILLMERE_CONFIG_DIR", (dir.path() / ("cfg-" + std::to_string(i))).string()},
                {"HOME", dir.path().string()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillmere-bus"},
                {"QUILLMERE_REGISTRY_BASE", "http://127.0.0.1:9"}};
    // `timeout` sends a termination signal after two seconds and a kill one second later if the
    // process ignores it, so a serving word holds its batch for about three seconds at the most.
    std::vector<std::string> argv = {"/usr/bin/timeout", "-k", "1", "2", quillmere::test::quillmere_bin()};
    argv.insert(argv.end(), paths[i].first.begin(), paths[i].first.end());
    return run_process(argv, opts);
  };
  // Results are stored under the index of their path, so the checks below can pair `bare[i]` with
  // `paths[i]` in whatever order the processes finish.
  std::vector<ProcessResult> bare(paths.size());
  constexpr std::size_t kAtOnce = 8;
  // With 20 paths the batches would start at 0, 8 and 16, and `std::min` would cut the last one to
  // four runs.
  for (std::size_t first = 0; first < paths.size(); first += kAtOnce) {
    std::vector<std::future<ProcessResult>> batch;
    for (std::size_t i = first; i < std::min(first + kAtOnce, paths.size()); ++i)
      batch.push_back(std::async(std::launch::async, bare_run, i));
    // `get` blocks until its run is done, so the next batch starts only when the slowest run of
    // this one has ended. It also rethrows here an exception raised in the thread.
    for (std::size_t k = 0; k < batch.size(); ++k) bare[first + k] = batch[k].get();
  }
  // The exit status is deliberately not checked: a word stopped by `timeout` reports a failure
  // status although it reached its own runner.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto& [words, app] = paths[i];
    std::string line;
    for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
    SCOPED_TRACE(line);
    EXPECT_FALSE(app->get_description().empty());
    // The help text is produced in this process from the same tree and does not come from the bare
    // runs.
    EXPECT_NE(quillmere::host::cli::help_text(*app).find("Usage:"), std::string::npos);
    for (const char* stand_in : {"not available in this build", "not built yet", "not implemented"}) {
      EXPECT_EQ(bare[i].out.find(stand_in), std::string::npos) << bare[i].out;
      EXPECT_EQ(bare[i].err.find(stand_in), std::string::npos) << bare[i].err;
    }
  }
  // Nor is a stand-in's answer left in the host's code.
  const std::filesystem::path host_dir = std::filesystem::path(SKILLS_SOURCE_DIR).parent_path() / "host";
  // This reads the source tree through a path fixed at compile time, so the test needs the
  // checkout to be present when it runs.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(host_dir)) {
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp") continue;
    EXPECT_EQ(read_file(entry.path()).find("not available in this build"), std::string::npos) << entry.path();
  }
}

TEST(Entry, RunnerWriteFailureIsAnErrorWithStatus1) {
  TempDir dir;
  // On Linux each write to `/dev/full` fails with "no space left on device". The shell is there
  // for the redirection, and standard error stays captured so the message can be checked.
  auto r = run_process({"/bin/sh", "-c", quillmere::test::quillmere_bin() + " settings list > /dev/full"},
                       ProcessOptions{{{"QUILLMERE_CONFIG_DIR", dir.path().string()}}, std::nullopt, false});
  EXPECT_EQ(r.status, 1);
  // `rfind` with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the message free.
  EXPECT_EQ(r.err.rfind("Error: No space left on device", 0), 0u) << r.err;
  // Help that cannot be written is the same failure.
  for (const char* args : {" --help", " -h", " settings --help"}) {
    auto h = run_process({"/bin/sh", "-c", quillmere::test::quillmere_bin() + args + " > /dev/full"},
                         ProcessOptions{{{"QUILLMERE_CONFIG_DIR", dir.path().string()}}, std::nullopt, false});
    EXPECT_EQ(h.status, 1) << args;
    EXPECT_EQ(h.err.rfind("Error: No space left on device", 0), 0u) << args << h.err;
  }
}

// Declared ahead because the next test needs it, while the definition stands with the settings
// tests.
boost::json::value json_line(const std::string& out);

// A stored value cannot drive the operator's terminal or fake lines: human
// output escapes control characters; JSON output is unchanged.
TEST(Entry, HumanOutputEscapesControlCharacters) {
  TempDir dir;
  // The literal is split after `\x07` because a hexadecimal escape takes in all the hex digits
  // that follow, and "b" would become part of it. The bytes E2 80 AE are the UTF-8 form of U+202E,
  // which reverses the direction of displayed text.
  const std::string hostile = "a\x1b]0;pwned\x07" "b\nfake line\xE2\x80\xAE" "z";
  const std::string shown = "a\\u{1b}]0;pwned\\u{7}b\\nfake line\\u{202e}z";
  // The setup must succeed, as the checks below read this value back. It also shows that escaping
  // happens on output: the value is accepted and stored as given.
  ASSERT_EQ(run_quillmere({"settings", "set", "member", hostile}, dir.path()).status, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"settings", "get", "member"}, {"settings", "list"}}) {
    auto r = run_quillmere(args, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  }
  auto json = run_quillmere({"settings", "get", "member", "--json"}, dir.path());
  EXPECT_EQ(json_line(json.out).at("value"), boost::json::value(hostile));

  ASSERT_EQ(run_quillmere({"profile", "create", "p", "--display-name", hostile}, dir.path()).status, 0);
  // `rename` is included because it receives the hostile name as an argument, so an answer that
  // echoed it would have to escape it too.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"profile", "show", "p"}, {"profile", "list"}, {"profile", "rename", "p", "--display-name", hostile}}) {
    auto r = run_quillmere(args, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    // This looks for a real newline before the words. The escaped form has a backslash and an "n"
    // there, so it does not match.
    EXPECT_EQ(r.out.find("\nfake line"), std::string::npos) << r.out;
  }
  auto shown_json = run_quillmere({"profile", "show", "p", "--json"}, dir.path());
  EXPECT_EQ(json_line(shown_json.out).at("display_name"), boost::json::value(hostile));
}

// ---- settings ----------------------------------------------------------------

boost::json::value json_line(const std::string& out) {
  // The first newline must also be the last character, which makes the answer exactly one line.
  // These are EXPECT checks because gtest's ASSERT macros need a function returning void. `parse`
  // throws on text that is not JSON, which fails the calling test.
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line expected: " << out;
  return boost::json::parse(out);
}

TEST(SettingsCommand, FreshDirectory) {
  TempDir dir;
  // The configuration directory is a child that does not exist yet, so the last check can tell
  // whether a read created it.
  auto cfg = dir / "cfg";
  auto list = run_quillmere({"settings", "list"}, cfg);
  EXPECT_EQ(list.status, 0);
  // Names are padded to ten columns plus a space: "locale" gets five spaces, while "registry_env",
  // at twelve characters, overflows the column and gets one. The rows follow a fixed order here,
  // whereas the JSON keys below are alphabetical.
  EXPECT_EQ(list.out,
            "locale     (not set)\nmember     (not set)\ntimezone   (not set)\nreplica    (not set)\nregistry_env "
            "(not set)\n");
  auto json = run_quillmere({"settings", "list", "--json"}, cfg);
  EXPECT_EQ(json.out, "{\"locale\":null,\"member\":null,\"registry_env\":null,\"replica\":null,\"timezone\":null}\n");
  auto get = run_quillmere({"settings", "get", "locale"}, cfg);
  EXPECT_EQ(get.out, "locale is not set.\n");
  EXPECT_FALSE(std::filesystem::exists(cfg)) << "reading must not create the directory";
}

TEST(SettingsCommand, SetGetListRoundTrip) {
  TempDir dir;
  struct Case {
    std::string key, value, stored;
  };
  // Values are normalised before they are stored: "FR" becomes "fr" and "PRODUCTION" becomes
  // "prod". A member name keeps its outer spaces, although one made only of spaces is refused in
  // the next test.
  const std::vector<Case> cases = {{"locale", "FR", "fr"},
                                   {"registry_env", "PRODUCTION", "prod"},
                                   {"member", " Jo Tremblay ", " Jo Tremblay "},
                                   {"replica", "OFF", "off"},
                                   {"timezone", "America/Montreal", "America/Montreal"}};
  for (const auto& c : cases) {
    auto set = run_quillmere({"settings", "set", c.key, c.value, "--json"}, dir.path());
    ASSERT_EQ(set.status, 0) << set.err;
    auto v = json_line(set.out);
    EXPECT_EQ(v.at("key"), boost::json::value(c.key));
    EXPECT_EQ(v.at("status"), "ok");
    EXPECT_EQ(v.at("value"), boost::json::value(c.stored));
    // A separate process reads the value back, so it must have reached the disk.
    auto get = run_quillmere({"settings", "get", c.key}, dir.path());
    EXPECT_EQ(get.out, c.key + " = " + c.stored + "\n");
  }
  // The cases share one file, so this final listing proves that no later `set` dropped a key
  // written earlier.
  auto list = run_quillmere({"settings", "list", "--json"}, dir.path());
  EXPECT_EQ(list.out,
            "{\"locale\":\"fr\",\"member\":\" Jo Tremblay \",\"registry_env\":\"prod\",\"replica\":\"off\","
            "\"timezone\":\"America/Montreal\"}\n");
  EXPECT_EQ(quillmere::test::mode_of(dir / "settings.toml"), 0600u);
}

TEST(SettingsCommand, Refusals) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string cls, message;
  };
  // "Locale" is an unknown key although the value "FR" is accepted: values are case-folded, key
  // names are not. `default_profile` can stand in the same file but is not a setting these
  // commands handle.
  const std::vector<Case> cases = {
      {{"get", "default_profile"},
       "unknown_key",
       "unknown setting 'default_profile' — known settings: locale, member, timezone, replica, registry_env"},
      {{"set", "Locale", "fr"},
       "unknown_key",
       "unknown setting 'Locale' — known settings: locale, member, timezone, replica, registry_env"},
      {{"set", "locale", "fr-CA"}, "invalid_value", "invalid value for 'locale' (\"fr-CA\"): must be 'fr' or 'en'"},
      {{"set", "member", "  "}, "invalid_value", "invalid value for 'member' (\"  \"): must not be empty"},
      {{"set", "registry_env", "qa"},
       "invalid_value",
       "invalid value for 'registry_env' (\"qa\"): must be one of prod, staging, dev (each channel is a different "
       "plugin-signing trust root)"},
      {{"set", "replica", "disabled"},
       "invalid_value",
       "invalid value for 'replica' (\"disabled\"): must be 'on' or 'off' (the replica-cache kill-switch)"},
  };
  // Each refusal is run twice. Without `--json` the message goes to standard error and standard
  // output stays empty; with it, the same message and its class come as one JSON line on standard
  // output. Both exit with 1.
  for (const auto& c : cases) {
    std::vector<std::string> args{"settings"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto human = run_quillmere(args, dir.path());
    EXPECT_EQ(human.status, 1);
    EXPECT_EQ(human.err, c.message + "\n");
    EXPECT_TRUE(human.out.empty());
    args.push_back("--json");
    auto json = run_quillmere(args, dir.path());
    EXPECT_EQ(json.status, 1);
    auto v = json_line(json.out);
    EXPECT_EQ(v.at("error"), boost::json::value(c.cls));
    EXPECT_EQ(v.at("message"), boost::json::value(c.message));
    EXPECT_EQ(v.at("status"), "error");
  }
  // Checked once after the loop, this covers all the cases together, since they share the
  // directory.
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.toml")) << "a refused set writes nothing";
}

// A file the TOML library cannot read safely (a dotted key that walks
// through an empty array) is a read error like any other, never a crash.
TEST(SettingsCommand, BrokenFileIsReportedAndLeftAlone) {
  struct Case {
    std::string broken;
    std::string named;  // in the message
  };
  // Each case breaks the file in another way: a key that is not known, a dotted key through an
  // array, and a table header through an array. The last two must name the line and column of the
  // offending key.
  const std::vector<Case> cases = {
      {"locale = \"fr\"\ncolour = \"blue\"\n", "colour"},
      {"o=[]\no.g=[]", "at line 2 column 1"},  // at the key that walks through the array
      {"locale = \"fr\"\n[t]\nlist = []\n[t.list.x]\n", "at line 4 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broken);
    TempDir dir;
    write_file(dir / "settings.toml", c.broken);
    // The argument list is taken by value because the body adds the family word in front and
    // `--json` at the end.
    for (std::vector<std::string> args : {std::vector<std::string>{"get", "locale"}, {"list"}, {"set", "locale", "en"}}) {
      args.insert(args.begin(), "settings");
      args.push_back("--json");
      auto r = run_quillmere(args, dir.path());
      EXPECT_EQ(r.status, 1) << r.err;
      auto v = json_line(r.out);
      EXPECT_EQ(v.at("error"), "parse_error");
      const std::string msg(v.at("message").as_string());
      EXPECT_EQ(msg.rfind((dir / "settings.toml").string() + " is not valid TOML: ", 0), 0u) << msg;
      EXPECT_NE(msg.find(c.named), std::string::npos) << msg;
    }
    auto list = run_quillmere({"settings", "list"}, dir.path());
    EXPECT_EQ(list.status, 1) << list.err;
    EXPECT_NE(list.err.find((dir / "settings.toml").string()), std::string::npos) << list.err;
    // `doctor` may report a problem (1) or none (0), but it must finish; death by a signal or a
    // usage error gives another status.
    auto doctor = run_quillmere({"doctor", "--json"}, dir.path());
    EXPECT_TRUE(doctor.status == 0 || doctor.status == 1) << doctor.status << doctor.err;
    // The runs above include a `set`, so this shows that a file which cannot be parsed is not
    // overwritten.
    EXPECT_EQ(read_file(dir / "settings.toml"), c.broken);
  }
}

TEST(SettingsCommand, UnknownKeyAgainstABrokenFile) {
  // `get` refuses an unknown key without reading the file; `set` takes the
  // lock and loads first, so the file's own error wins.
  TempDir dir;
  write_file(dir / "settings.toml", "locale = [\n");
  struct Case {
    std::vector<std::string> args;
    std::string cls;
  };
  const std::vector<Case> cases = {
      {{"settings", "get", "colour", "--json"}, "unknown_key"},
      {{"settings", "set", "colour", "blue", "--json"}, "parse_error"},
      {{"settings", "set", "locale", "fr", "--json"}, "parse_error"},
  };
  for (const auto& c : cases) {
    auto r = run_quillmere(c.args, dir.path());
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(json_line(r.out).at("error"), boost::json::value(c.cls)) << c.args[1];
  }
  EXPECT_EQ(read_file(dir / "settings.toml"), "locale = [\n");

  // With nothing to load, `set` of an unknown key still creates the directory
  // and the lock file before refusing, and writes no settings.
  auto fresh = dir / "fresh";
  auto r = run_quillmere({"settings", "set", "colour", "blue"}, fresh);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "unknown setting 'colour' — known settings: locale, member, timezone, replica, registry_env\n");
  EXPECT_TRUE(std::filesystem::exists(fresh / "settings.toml.lock"));
  EXPECT_FALSE(std::filesystem::exists(fresh / "settings.toml"));
}

TEST(SettingsCommand, FailuresNameTheFailingPath) {
  TempDir dir;
  // The obstacles are of the wrong file type: a plain file where a directory is needed, and
  // directories in place of the lock and settings files. Unlike permission bits, they also stop a
  // run as root.
  write_file(dir / "plain", "x");
  std::filesystem::create_directories(dir / "locked" / "settings.toml.lock");
  std::filesystem::create_directories(dir / "dir-file" / "settings.toml");
  struct Case {
    std::filesystem::path config_dir;
    std::vector<std::string> args;
    std::string cls, prefix;
  };
  // The last case is a `set` that reports `read_error`, because the file is loaded before anything
  // is written. The first names the directory that could not be made, not the settings file inside
  // it.
  const std::vector<Case> cases = {
      {dir / "plain" / "cfg", {"set", "locale", "fr"}, "write_error",
       "could not write " + (dir / "plain" / "cfg").string() + ": "},
      {dir / "locked", {"set", "locale", "fr"}, "write_error",
       "could not write " + (dir / "locked" / "settings.toml.lock").string() + ": "},
      {dir / "dir-file", {"list"}, "read_error",
       "could not read " + (dir / "dir-file" / "settings.toml").string() + ": "},
      {dir / "dir-file", {"set", "member", "m"}, "read_error",
       "could not read " + (dir / "dir-file" / "settings.toml").string() + ": "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"settings"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto human = run_quillmere(args, c.config_dir);
    EXPECT_EQ(human.status, 1) << c.prefix;
    EXPECT_EQ(human.err.rfind(c.prefix, 0), 0u) << human.err;
    // The system's own wording is left unchecked; only our prefix and the marker of an operating
    // system error are fixed.
    EXPECT_NE(human.err.find("(os error "), std::string::npos) << human.err;
    EXPECT_TRUE(human.out.empty()) << human.out;
    args.push_back("--json");
    auto json = run_quillmere(args, c.config_dir);
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json_line(json.out).at("error"), boost::json::value(c.cls)) << c.prefix;
  }
}

TEST(SettingsCommand, HumanSetAnswerShowsTheStoredForm) {
  TempDir dir;
  auto r = run_quillmere({"settings", "set", "locale", "FR"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "locale = fr\n");
  EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST(SettingsCommand, EmptyConfigDirIsTheWorkingDirectory) {
  TempDir dir;
  const std::string bin = quillmere::test::quillmere_bin();
  ProcessOptions opts{{{"QUILLMERE_CONFIG_DIR", ""}}, std::nullopt, false};
  // The shell changes directory first, so an empty QUILLMERE_CONFIG_DIR leads into the temporary
  // directory and not to wherever the tests were started.
  const std::string cd = "cd '" + dir.path().string() + "' && ";
  auto set = run_process({"/bin/sh", "-c", cd + bin + " settings set replica Off"}, opts);
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "replica = off\n");
  EXPECT_EQ(read_file(dir / "settings.toml"), "replica = \"off\"\n");
  auto get = run_process({"/bin/sh", "-c", cd + bin + " settings get replica"}, opts);
  EXPECT_EQ(get.out, "replica = off\n");
}

TEST(SettingsCommand, OperatorCommandsNeverLog) {
  TempDir dir;
  ProcessOptions opts;
  // In a serve mode a filter this wide would let events through; an operator command must keep
  // standard error empty regardless.
  opts.env["QUILLMERE_LOG"] = "trace";
  write_file(dir / "settings.toml", "replica = \"off\"\n");
  auto r = run_quillmere({"settings", "get", "replica"}, dir.path(), opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST(SettingsCommand, ConcurrentSetsLoseNothing) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"locale", "en"}, {"member", "m1"}, {"timezone", "UTC"}, {"replica", "on"}, {"registry_env", "dev"}};
  for (int round = 0; round < 5; ++round) {
    // Only the settings file is removed, so rounds after the first start with the lock file
    // already present.
    std::filesystem::remove(dir / "settings.toml");
    std::vector<std::thread> threads;
    // The key and value are copied into each closure by init-capture, because structured bindings
    // could not be captured directly before C++20.
    for (const auto& [k, v] : writes)
      threads.emplace_back([&, k = k, v = v] {
        auto r = run_quillmere({"settings", "set", k, v}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
      });
    for (auto& t : threads) t.join();
    // A `set` loads the whole file, changes one key and saves it. If two overlapped without the
    // lock, the later save would write back a copy lacking the other's key, and that key would
    // show as null here.
    auto list = run_quillmere({"settings", "list", "--json"}, dir.path());
    EXPECT_EQ(list.out,
              "{\"locale\":\"en\",\"member\":\"m1\",\"registry_env\":\"dev\",\"replica\":\"on\",\"timezone\":\"UTC\"}\n");
  }
}

}  // namespace

namespace {

TEST(SecretsBrokerCommand, HiddenButUsable) {
  TempDir dir;
  auto help = run_quillmere({"secrets-broker", "--help"}, dir.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("serve"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("migrate"), std::string::npos) << help.out;

  // Without `--confirm` the migration is refused with the usage status 2, so a mistyped command
  // changes nothing by itself.
  auto unconfirmed = run_quillmere({"secrets-broker", "migrate"}, dir.path());
  EXPECT_EQ(unconfirmed.status, 2);
  EXPECT_NE(unconfirmed.err.find("Re-run with --confirm."), std::string::npos) << unconfirmed.err;

  // Without a verb the command's help goes to standard error.
  auto bare = run_quillmere({"secrets-broker"}, dir.path());
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  // The usage here opens with a backtick before the program name, unlike the `Usage: quillmere`
  // lines checked for the other families.
  EXPECT_NE(bare.err.find("Usage: `quillmere secrets-broker serve --profile <id>"), std::string::npos) << bare.err;
  EXPECT_NE(bare.err.find("migrate"), std::string::npos) << bare.err;
}

}  // namespace

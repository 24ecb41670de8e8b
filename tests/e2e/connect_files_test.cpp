// `connect` and `agentic-install` through the built binary on one client
// file: runs racing on it, client documents of a shape it must not merge
// into, numbers it must keep, and the local transport's bearer.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "tests/support/process.hpp"
#include "tests/support/sockets.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere::test::ProcessOptions;
using quillmere::test::ProcessResult;
using quillmere::test::read_file;
using quillmere::test::run_quillmere;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// HOME, the configuration directory and the temporary directory of their
// own. `connect` refuses to register a binary under the temporary directory,
// and the binary under test may itself live under /tmp: the runs' TMPDIR is
// one that cannot hold it, wherever the tree is checked out.
struct ConnectWorld {
  TempDir dir;
  ConnectWorld() { fs::create_directories(tmp()); }
  fs::path home() const { return dir / "home"; }
  fs::path cfg(int n = 0) const { return dir / ("cfg" + std::to_string(n)); }
  fs::path tmp() const { return dir / "tmp"; }
  fs::path cursor_file() const { return home() / ".cursor/mcp.json"; }
  ProcessResult q(const std::vector<std::string>& args, int cfg_n = 0) const {
    ProcessOptions o;
    o.env["HOME"] = home().string();
    o.env["TMPDIR"] = tmp().string();
    return run_quillmere(args, cfg(cfg_n).string(), o);
  }
  // What the client's directory holds besides the client file and the backups.
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(cursor_file().parent_path())) {
      const std::string name = e.path().filename().string();
      if (name != cursor_file().filename() && name.find(".bak-quillmere-") == std::string::npos) out.push_back(name);
    }
    return out;
  }
  // A run from the working directory `cwd` with QUILLMERE_CONFIG_DIR set to
  // `config_dir` as given (relative, or spelled in any way), its standard
  // error going to `err_file` when one is named.
  ProcessResult q_from(const fs::path& cwd, const std::string& config_dir, const std::vector<std::string>& args,
                       const std::optional<fs::path>& err_file = std::nullopt) const {
    ProcessOptions o;
    o.env["HOME"] = home().string();
    o.env["TMPDIR"] = tmp().string();
    o.env["QUILLMERE_CONFIG_DIR"] = config_dir;
    std::vector<std::string> argv{"/bin/sh", "-c",
                                  err_file ? "cd \"$0\" && exec \"$@\" 2>\"$ERR_FILE\"" : "cd \"$0\" && exec \"$@\"",
                                  cwd.string(), quillmere::test::quillmere_bin()};
    if (err_file) o.env["ERR_FILE"] = err_file->string();
    argv.insert(argv.end(), args.begin(), args.end());
    return quillmere::test::run_process(argv, o);
  }
  boost::json::object servers() const {
    return boost::json::parse(read_file(cursor_file())).at("mcpServers").as_object();
  }
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    if (!fs::exists(cursor_file().parent_path())) return out;
    for (const auto& e : fs::directory_iterator(cursor_file().parent_path()))
      if (e.path().filename().string().find(".bak-quillmere-") != std::string::npos)
        out.push_back(e.path().filename().string());
    return out;
  }
};

// Runs that report `registered` leave their entry in the file, however many
// run at once and whichever configuration directory each uses; each run
// that waited for another builds on its change. An `agentic-install` into the same file
// meanwhile takes the same lock, reads the file under it and loses nothing
// either. Their lock leaves
// nothing beside the client's file: its directory gains only the backups.
TEST(ConnectProcesses, EveryRegisteredEntryIsOnDisk) {
  constexpr int kRuns = 6;
  for (int round = 0; round < 8; ++round) {
    ConnectWorld w;
    write_file(w.cursor_file(), R"({"mcpServers":{"theirs":{"command":"x"}}})");
    std::vector<ProcessResult> results(kRuns);
    ProcessResult agentic;
    std::vector<std::thread> runs;
    for (int k = 0; k < kRuns; ++k)
      runs.emplace_back([&, k] {
        results[k] = w.q({"connect", "cursor", "--profile", "p" + std::to_string(k), "--yes", "--json"}, k % 2);
      });
    runs.emplace_back([&] {
      agentic = w.q({"agentic-install", "install", "--client", "cursor", "--url", "https://mcp.example.test/mcp",
                     "--yes", "--json"});
    });
    for (auto& t : runs) t.join();
    const auto doc = boost::json::parse(read_file(w.cursor_file())).as_object();
    const auto& servers = doc.at("mcpServers").as_object();
    EXPECT_TRUE(servers.contains("theirs")) << "round " << round;
    EXPECT_EQ(agentic.status, 0) << agentic.out << agentic.err;
    EXPECT_TRUE(servers.contains("quillmere")) << "round " << round << ": agentic-install reported written, not in "
                                               << boost::json::serialize(servers);
    for (int k = 0; k < kRuns; ++k) {
      const auto& r = results[k];
      const auto answer = boost::json::parse(r.out).as_object();
      const std::string name = "quillmere-p" + std::to_string(k);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(answer.at("action"), "registered") << r.out;
      EXPECT_TRUE(servers.contains(name)) << "round " << round << ": " << name << " reported registered, not in "
                                          << boost::json::serialize(servers);
    }
    EXPECT_EQ(w.strays(), std::vector<std::string>{}) << "round " << round;
  }
}

// A document, or servers member, that is not an object is refused with the
// member named; nothing is written and no backup made.
TEST(ConnectProcesses, RefusesToMergeIntoWhatIsNotAnObject) {
  struct Case {
    std::string content;
    std::string names;
  };
  for (const Case& c : {Case{R"({"mcpServers":[{"command":"x"}]})", "`mcpServers` exists but is not a JSON object"},
                        Case{R"("text")", "the top-level value is not a JSON object"},
                        Case{"[1,2]", "the top-level value is not a JSON object"}}) {
    ConnectWorld w;
    write_file(w.cursor_file(), c.content);
    const auto r = w.q({"connect", "cursor", "--profile", "work", "--yes"});
    EXPECT_EQ(r.status, 1) << c.content << ": " << r.out << r.err;
    EXPECT_NE(r.err.find(w.cursor_file().string() + " does not contain valid JSON: " + c.names), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("registered"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(w.cursor_file()), c.content);
    EXPECT_TRUE(w.backups().empty()) << c.content;
  }
}

// Values outside the host's entry keep their text, numbers included.
TEST(ConnectProcesses, KeepsEveryNumberAsWritten) {
  ConnectWorld w;
  const std::string numbers = "[1234567890123456850245451776,1.0,1E2,-0,0.1,123456789012345678901234567890]";
  write_file(w.cursor_file(), R"({"limits":)" + numbers + R"(,"mcpServers":{}})");
  const auto r = w.q({"connect", "cursor", "--profile", "work", "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string flat;
  for (char ch : read_file(w.cursor_file()))
    if (ch != ' ' && ch != '\n') flat += ch;
  EXPECT_NE(flat.find(R"("limits":)" + numbers), std::string::npos) << flat;
}

// Another process holding the client folder's lock (a stuck run, or any
// program that locks that folder) is waited for a bounded time with a word on
// standard error, then each command refuses with its own class, naming the
// folder, and writes nothing.
TEST(ConnectProcesses, AHeldFolderLockIsWaitedForThenRefused) {
  ConnectWorld w;
  ASSERT_EQ(w.q({"connect", "cursor", "--profile", "work", "--yes"}).status, 0);
  const std::string before = read_file(w.cursor_file());
  const fs::path folder = w.cursor_file().parent_path();
  const int held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const std::vector<std::vector<std::string>> runs = {
      {"connect", "cursor", "--profile", "other", "--yes", "--json"},
      {"connect", "cursor", "--profile", "other", "--yes"},
      {"disconnect", "cursor", "--profile", "work", "--yes", "--json"},
      {"agentic-install", "install", "--client", "cursor", "--url", "http://127.0.0.1:9/mcp", "--yes", "--json"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0] + (args.back() == "--json" ? " --json" : ""));
    const auto r = w.q(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Waiting for the lock on " + folder.string()), std::string::npos) << r.err;
    const std::string said = r.out + r.err;
    EXPECT_NE(said.find(folder.string() + " stayed locked by another process"), std::string::npos) << said;
    if (args[0] != "agentic-install" && args.back() == "--json")
      EXPECT_EQ(boost::json::parse(r.out).at("error"), "client_folder_locked") << r.out;
    EXPECT_EQ(read_file(w.cursor_file()), before);
  }
  EXPECT_EQ(w.strays(), std::vector<std::string>{});
  ::close(held);
  const auto after = w.q({"connect", "cursor", "--profile", "other", "--yes"});
  EXPECT_EQ(after.status, 0) << after.out << after.err;
}

// `disconnect <client>` without `--profile` removes the one entry of this
// host in the client, and refuses to guess among several, naming them.
TEST(ConnectProcesses, DisconnectWithoutAProfileFindsTheEntry) {
  ConnectWorld w;
  ASSERT_EQ(w.q({"connect", "cursor", "--profile", "work", "--yes"}).status, 0);
  ASSERT_EQ(w.q({"connect", "cursor", "--profile", "other", "--yes"}).status, 0);
  const auto several = w.q({"disconnect", "cursor", "--yes"});
  EXPECT_EQ(several.status, 2) << several.out << several.err;
  EXPECT_NE(several.err.find("quillmere-work (profile work)"), std::string::npos) << several.err;
  EXPECT_NE(several.err.find("--profile <id>"), std::string::npos) << several.err;
  ASSERT_EQ(w.q({"disconnect", "cursor", "--profile", "other", "--yes"}).status, 0);
  const auto one = w.q({"disconnect", "cursor", "--yes", "--json"});
  ASSERT_EQ(one.status, 0) << one.out << one.err;
  EXPECT_EQ(boost::json::parse(one.out).at("action"), "removed") << one.out;
  const auto servers = boost::json::parse(read_file(w.cursor_file())).at("mcpServers").as_object();
  EXPECT_TRUE(servers.empty()) << read_file(w.cursor_file());
  const auto none = w.q({"disconnect", "cursor", "--yes"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_NE(none.out.find("nothing to do"), std::string::npos) << none.out;
}

// Without `--profile`, only entries serving this run's configuration
// directory are candidates: another directory's entry is named, never removed,
// and does not make this directory's own entry ambiguous.
TEST(ConnectProcesses, DisconnectWithoutAProfileLeavesOtherDirectoriesEntries) {
  ConnectWorld w;
  ASSERT_EQ(w.q({"connect", "cursor", "--profile", "work", "--yes"}, 1).status, 0);
  const auto elsewhere = w.q({"disconnect", "cursor", "--yes"}, 2);
  ASSERT_EQ(elsewhere.status, 0) << elsewhere.out << elsewhere.err;
  EXPECT_NE(elsewhere.out.find("nothing removed"), std::string::npos) << elsewhere.out;
  EXPECT_NE(elsewhere.out.find("quillmere-work (profile work, " + w.cfg(1).string() + ")"), std::string::npos)
      << elsewhere.out;
  const auto json = w.q({"disconnect", "cursor", "--yes", "--json"}, 2);
  ASSERT_EQ(json.status, 0) << json.out << json.err;
  const auto doc = boost::json::parse(json.out);
  EXPECT_EQ(doc.at("action"), "not_registered") << json.out;
  EXPECT_EQ(doc.at("other_config_dirs").at(0).at("config_dir").as_string(), w.cfg(1).string()) << json.out;
  EXPECT_TRUE(boost::json::parse(read_file(w.cursor_file())).at("mcpServers").as_object().contains("quillmere-work"));

  ASSERT_EQ(w.q({"connect", "cursor", "--profile", "other", "--yes"}, 2).status, 0);
  const auto own = w.q({"disconnect", "cursor", "--yes"}, 2);
  ASSERT_EQ(own.status, 0) << own.out << own.err;
  const auto servers = boost::json::parse(read_file(w.cursor_file())).at("mcpServers").as_object();
  EXPECT_TRUE(servers.contains("quillmere-work")) << read_file(w.cursor_file());
  EXPECT_FALSE(servers.contains("quillmere-other")) << read_file(w.cursor_file());

  // An entry naming no directory (written by hand) serves the default one,
  // `.quillmere` under the home: only a run of that directory removes it.
  auto file = boost::json::parse(read_file(w.cursor_file())).as_object();
  file["mcpServers"].as_object()["quillmere-hand"] = boost::json::object{
      {"command", quillmere::test::quillmere_bin()}, {"args", boost::json::array{"serve", "--profile", "hand"}}};
  write_file(w.cursor_file(), boost::json::serialize(file));
  const auto kept = w.q({"disconnect", "cursor", "--yes"}, 2);
  ASSERT_EQ(kept.status, 0) << kept.out << kept.err;
  EXPECT_NE(kept.out.find("quillmere-hand (profile hand, " + (w.home() / ".quillmere").string() + ")"),
            std::string::npos)
      << kept.out;
  // Each entry is named with the line that removes it, which works as printed
  // (confirmed ahead, as no terminal asks) from another directory with
  // nothing on PATH.
  const std::string hand_line =
      quillmere::test::quillmere_line((w.home() / ".quillmere").string(), "disconnect cursor --profile hand");
  for (const auto& line : {quillmere::test::quillmere_line(w.cfg(1).string(), "disconnect cursor --profile work"),
                           hand_line})
    EXPECT_NE(kept.out.find("`" + line + "`"), std::string::npos) << kept.out;
  ProcessOptions in_home;
  in_home.env["HOME"] = w.home().string();
  in_home.env["TMPDIR"] = w.tmp().string();
  in_home.env["PATH"] = (w.tmp() / "nobin").string();
  const auto by_default = quillmere::test::run_process({"/bin/sh", "-c", "cd / && " + hand_line + " --yes"}, in_home);
  ASSERT_EQ(by_default.status, 0) << by_default.out << by_default.err;
  const auto left = boost::json::parse(read_file(w.cursor_file())).at("mcpServers").as_object();
  EXPECT_FALSE(left.contains("quillmere-hand")) << read_file(w.cursor_file());
  EXPECT_TRUE(left.contains("quillmere-work")) << read_file(w.cursor_file());
}

// Runs of this host from several configuration directories that wait for
// one another on the client folder's lock each plan from the file as the
// previous one left it: every one succeeds, and the file holds what all of
// them did. The test holds the lock until each run is waiting for it.
TEST(ConnectProcesses, RunsThatWaitedForTheFolderLockBuildOnEachOther) {
  ConnectWorld w;
  ASSERT_EQ(w.q({"connect", "cursor", "--profile", "one", "--yes"}, 1).status, 0);
  ASSERT_EQ(w.q({"connect", "cursor", "--profile", "three", "--yes"}, 3).status, 0);
  const fs::path folder = w.cursor_file().parent_path();
  const int held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  struct Run {
    int cfg;
    std::vector<std::string> args;
    std::string action;
  };
  const std::vector<Run> runs = {
      {1, {"disconnect", "cursor", "--yes", "--json"}, "removed"},
      {2, {"connect", "cursor", "--profile", "two", "--yes", "--json"}, "registered"},
      {3, {"disconnect", "cursor", "--yes", "--json"}, "removed"},
  };
  std::vector<ProcessResult> results(runs.size());
  std::vector<std::thread> threads;
  const auto waiting = [&](const fs::path& err) {
    return fs::exists(err) && read_file(err).find("Waiting for the lock on " + folder.string()) != std::string::npos;
  };
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const fs::path err = w.dir / ("err" + std::to_string(k));
    threads.emplace_back(
        [&, k, err] { results[k] = w.q_from(w.dir.path(), w.cfg(runs[k].cfg).string(), runs[k].args, err); });
    // Each run is let go only once all of them have planned and wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!waiting(err) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(waiting(err)) << "run " << k << " never waited for the lock";
  }
  ::close(held);
  for (auto& t : threads) t.join();
  for (std::size_t k = 0; k < runs.size(); ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(results[k].status, 0) << results[k].out << read_file(w.dir / ("err" + std::to_string(k)));
    EXPECT_EQ(std::string(boost::json::parse(results[k].out).at("action").as_string()), runs[k].action) << results[k].out;
  }
  std::vector<std::string> names;
  for (const auto& [name, entry] : w.servers()) names.emplace_back(name);
  EXPECT_EQ(names, std::vector<std::string>{"quillmere-two"}) << read_file(w.cursor_file());
}

// An entry names its configuration directory absolutely, and `disconnect`
// without `--profile` compares directories where they lead: a relative
// QUILLMERE_CONFIG_DIR is the run's working directory's, a trailing
// separator, "." or ".." steps or a link to the same directory name it
// whether it exists or not, a ".." after a link leads beside the link's
// target (not where its spelling does), and an entry naming a relative directory
// (resolved from the client's own working directory) is not taken as this
// run's. A relative directory whose working directory is gone is refused.
TEST(ConnectProcesses, ConfigurationDirectoriesAreComparedInOneForm) {
  ConnectWorld w;
  const fs::path d = w.dir.path();
  fs::create_directories(d / "other");
  fs::create_directories(d / "sub");
  fs::create_directories(w.cfg(1));
  fs::create_symlink(w.cfg(1), d / "link1");
  // "w/lnk/../a" is "a" (beside "w"), not "w/a".
  fs::create_directories(d / "w/a");
  fs::create_directories(d / "real");
  fs::create_symlink(d / "real", d / "w/lnk");

  // Registered from a relative directory: the entry names it absolutely, and
  // the same relative spelling from elsewhere is another directory.
  const auto rel = w.q_from(d, "cfg1", {"connect", "cursor", "--profile", "rel", "--yes", "--json"});
  ASSERT_EQ(rel.status, 0) << rel.out << rel.err;
  EXPECT_EQ(w.servers().at("quillmere-rel").at("env").at("QUILLMERE_CONFIG_DIR").as_string(), w.cfg(1).string());
  const auto from_other = w.q_from(d / "other", "cfg1", {"disconnect", "cursor", "--yes", "--json"});
  ASSERT_EQ(from_other.status, 0) << from_other.out << from_other.err;
  EXPECT_EQ(boost::json::parse(from_other.out).at("action"), "not_registered") << from_other.out;
  EXPECT_TRUE(w.servers().contains("quillmere-rel"));
  const auto trailing = w.q_from(d / "sub", "../cfg1/", {"connect", "cursor", "--profile", "rel", "--yes", "--json"});
  ASSERT_EQ(trailing.status, 0) << trailing.out << trailing.err;
  EXPECT_EQ(boost::json::parse(trailing.out).at("action"), "already_registered") << trailing.out;

  // A relative directory under a working directory that was removed has no
  // absolute form: nothing is written for it.
  for (const auto& [given, named] : {std::pair<std::string, std::string>{"cfg1", "the configuration directory cfg1 is relative to it"},
                                     {"", "QUILLMERE_CONFIG_DIR is empty, so the configuration directory is the working directory"},
                                     {".", "QUILLMERE_CONFIG_DIR is ., so the configuration directory is the working directory"}}) {
    SCOPED_TRACE("QUILLMERE_CONFIG_DIR=" + given);
    const std::string before = read_file(w.cursor_file());
    ProcessOptions o;
    o.env["HOME"] = w.home().string();
    o.env["TMPDIR"] = w.tmp().string();
    o.env["QUILLMERE_CONFIG_DIR"] = given;
    fs::create_directories(d / "gone");
    const auto gone = quillmere::test::run_process(
        {"/bin/sh", "-c", "cd \"$0\" && rmdir \"$0\" && exec \"$@\"", (d / "gone").string(),
         quillmere::test::quillmere_bin(), "connect", "cursor", "--profile", "gone", "--yes", "--json"},
        o);
    EXPECT_EQ(gone.status, 1) << gone.out << gone.err;
    EXPECT_EQ(boost::json::parse(gone.out).at("error"), "read_error") << gone.out;
    const std::string message(boost::json::parse(gone.out).at("message").as_string());
    EXPECT_NE(message.find("(" + named + ")"), std::string::npos) << message;
    EXPECT_EQ(message.find("  "), std::string::npos) << message;
    EXPECT_EQ(read_file(w.cursor_file()), before);
  }

  struct Case {
    const char* name;
    std::string entry_dir;  // as written in the client's file
    std::string run_dir;    // QUILLMERE_CONFIG_DIR of the run, from `d`
    bool removed;
  };
  const std::string nope = (d / "nope").string();
  const Case cases[] = {
      {"trailing separator in the entry, missing directory", nope + "/", nope, true},
      {"trailing separator in the run, missing directory", nope, nope + "/", true},
      {"dot-dot in the entry", (d / "sub/../cfg1").string(), w.cfg(1).string(), true},
      {"relative run", w.cfg(1).string(), "sub/../cfg1", true},
      {"link to the same directory", (d / "link1").string(), w.cfg(1).string(), true},
      {"relative entry", "cfg1", w.cfg(1).string(), false},
      {"empty entry", "", w.cfg(1).string(), false},
      {"another directory", w.cfg(2).string(), w.cfg(1).string(), false},
      {"dot-dot to another directory", (w.cfg(1) / "../cfg2").string(), w.cfg(1).string(), false},
      {"dot-dot after a link in the entry, run from its lexical form", (d / "w/lnk/../a").string(),
       (d / "w/a").string(), false},
      {"dot-dot after a link in the entry, run from where it leads", (d / "w/lnk/../a").string(), (d / "a").string(),
       true},
      {"dot-dot after a link in the run", (d / "a").string(), "w/lnk/../a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::json::object entry{{"command", quillmere::test::quillmere_bin()},
                              {"args", boost::json::array{"serve", "--profile", "work"}},
                              {"env", boost::json::object{{"QUILLMERE_CONFIG_DIR", c.entry_dir}}}};
    write_file(w.cursor_file(),
               boost::json::serialize(boost::json::object{{"mcpServers", {{"quillmere-work", entry}}}}));
    const auto r = w.q_from(d, c.run_dir, {"disconnect", "cursor", "--yes", "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(boost::json::parse(r.out).at("action"), c.removed ? "removed" : "not_registered") << r.out;
    EXPECT_EQ(w.servers().contains("quillmere-work"), !c.removed);
  }

  // A run through "w/lnk/../a" keeps its state in "a" whether or not that
  // exists yet, and its entry names "a"; a run from "w/a" replacing an
  // entry that names "w/lnk/../a" says it replaces another directory's.
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "a exists" : "a does not exist yet");
    fs::remove(w.cursor_file());
    const auto r = w.q_from(d / "w", "lnk/../a", {"connect", "cursor", "--profile", "p", "--yes", "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(w.servers().at("quillmere-p").at("env").at("QUILLMERE_CONFIG_DIR").as_string(), (d / "a").string());
    EXPECT_TRUE(fs::exists(d / "a/connect_journal.jsonl"));
    EXPECT_FALSE(fs::exists(d / "w/a/connect_journal.jsonl"));
  }
  boost::json::object entry{{"command", quillmere::test::quillmere_bin()},
                            {"args", boost::json::array{"serve", "--profile", "p"}},
                            {"env", boost::json::object{{"QUILLMERE_CONFIG_DIR", (d / "w/lnk/../a").string()}}}};
  write_file(w.cursor_file(), boost::json::serialize(boost::json::object{{"mcpServers", {{"quillmere-p", entry}}}}));
  const auto over = w.q_from(d, (d / "w/a").string(), {"connect", "cursor", "--profile", "p", "--yes", "--json"});
  ASSERT_EQ(over.status, 0) << over.out << over.err;
  EXPECT_EQ(boost::json::parse(over.out).at("replaced_config_dir").as_string(), (d / "w/lnk/../a").string())
      << over.out;
}

// A TOML client's entry is seen in every form it can be written in, and its
// profile however serve would read it: `connect --list` lists it, and
// `disconnect`, with `--profile` or without, removes it (with every line of
// it) and nothing else.
TEST(ConnectProcesses, TomlEntriesInEveryFormAreSeenByListAndDisconnect) {
  const std::string bin = quillmere::test::quillmere_bin();
  const std::string keep = "model = \"m\"\n\n[mcp_servers.theirs]\ncommand = \"node\"\n";
  struct Case {
    const char* name;
    std::string entry;  // appended to `keep`
  };
  const Case cases[] = {
      {"standard table", "\n[mcp_servers.quillmere-work]\ncommand = \"" + bin + "\"\nargs = [\"serve\", \"--profile\", \"work\"]\n"},
      {"dotted keys", "quillmere-work.command = \"" + bin + "\"\nquillmere-work.args = [\"serve\", \"--profile\", \"work\"]\n"},
      {"inline table", "quillmere-work = { command = \"" + bin + "\", args = [\"serve\", \"--profile\", \"work\"] }\n"},
      {"sub-table env", "\n[mcp_servers.quillmere-work]\ncommand = \"" + bin +
                            "\"\nargs = [\"serve\", \"--profile=work\"]\n\n[mcp_servers.quillmere-work.env]\nX = \"y\"\n"},
      {"profile after an equals sign", "quillmere-work.command = \"" + bin + "\"\nquillmere-work.args = [\"serve\", \"--profile=work\"]\n"},
  };
  for (const auto& c : cases) {
    for (const bool with_profile : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (with_profile ? ", --profile work" : ", no --profile"));
      ConnectWorld w;
      const fs::path file = w.home() / ".codex/config.toml";
      // Dotted keys and inline tables sit in the `[mcp_servers]` table itself.
      const bool in_parent = c.entry.front() != '\n';
      const std::string text = keep + (in_parent ? "\n[mcp_servers]\n" : "") + c.entry;
      write_file(file, text);
      ProcessOptions o;
      o.env["HOME"] = w.home().string();
      o.env["TMPDIR"] = w.tmp().string();
      const fs::path default_dir = w.home() / ".quillmere";
      const auto list = run_quillmere({"connect", "--list", "--profile", "work", "--json"}, default_dir.string(), o);
      ASSERT_EQ(list.status, 0) << list.out << list.err;
      const auto rows = boost::json::parse(list.out).as_array();
      ASSERT_EQ(rows.size(), 1u) << list.out;
      EXPECT_EQ(rows.at(0).at("id"), "codex");
      EXPECT_EQ(rows.at(0).at("entries").at(0).at("server_name"), "quillmere-work") << list.out;
      std::vector<std::string> args{"disconnect", "codex", "--yes", "--json"};
      if (with_profile) args.insert(args.end(), {"--profile", "work"});
      const auto r = run_quillmere(args, default_dir.string(), o);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(boost::json::parse(r.out).at("action"), "removed") << r.out;
      const std::string after = read_file(file);
      EXPECT_EQ(after.find("quillmere-work"), std::string::npos) << after;
      EXPECT_EQ(after.find("--profile"), std::string::npos) << after;
      EXPECT_NE(after.find(keep), std::string::npos) << after;
    }
  }
}

// A servers table written at the top level as dotted keys or as one inline
// table: its entries are listed like any others, and `connect` and
// `disconnect`, which cannot splice that form, refuse naming it and leave
// the file as it was.
TEST(ConnectProcesses, AServersTableAtTheTopLevelIsReadAndNamedWhenItCannotBeEdited) {
  const std::string bin = quillmere::test::quillmere_bin();
  const std::string entry = "{ command = \"" + bin + "\", args = [\"serve\", \"--profile\", \"work\"] }";
  struct Case {
    const char* name;
    std::string text;
    const char* form;  // in the refusal
  };
  const Case cases[] = {
      {"dotted keys", "model = \"m\"\nmcp_servers.quillmere-work = " + entry + "\nmcp_servers.theirs.command = \"node\"\n",
       "written as dotted keys"},
      {"inline table", "mcp_servers = { quillmere-work = " + entry + ", theirs = { command = \"node\" } }\n",
       "written inline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectWorld w;
    const fs::path file = w.home() / ".codex/config.toml";
    write_file(file, c.text);
    ProcessOptions o;
    o.env["HOME"] = w.home().string();
    o.env["TMPDIR"] = w.tmp().string();
    const std::string default_dir = (w.home() / ".quillmere").string();
    const auto list = run_quillmere({"connect", "--list", "--profile", "work", "--json"}, default_dir, o);
    ASSERT_EQ(list.status, 0) << list.out << list.err;
    const auto rows = boost::json::parse(list.out).as_array();
    ASSERT_EQ(rows.size(), 1u) << list.out;
    EXPECT_EQ(rows.at(0).at("entries").at(0).at("server_name"), "quillmere-work") << list.out;
    const std::vector<std::vector<std::string>> runs = {
        {"disconnect", "codex", "--yes", "--json"},
        {"disconnect", "codex", "--profile", "work", "--yes", "--json"},
        {"connect", "codex", "--profile", "work", "--yes", "--json"},
        {"connect", "codex", "--profile", "other", "--yes", "--json"},
    };
    for (const auto& args : runs) {
      SCOPED_TRACE(args.front() + " " + args.at(2));
      const auto r = run_quillmere(args, default_dir, o);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      const auto doc = boost::json::parse(r.out);
      EXPECT_EQ(doc.at("error"), "unsupported_toml_form") << r.out;
      const std::string message(doc.at("message").as_string());
      EXPECT_NE(message.find(c.form), std::string::npos) << message;
      EXPECT_NE(message.find("[mcp_servers.<name>]"), std::string::npos) << message;
      EXPECT_EQ(read_file(file), c.text);
    }
  }
}

// `disconnect --profile <id>` removes the entry `connect --list --profile
// <id>` shows, whatever its name; with several, the one serving the run's
// configuration directory. An entry named in a way this host never writes
// is named and left alone instead of failing the run.
TEST(ConnectProcesses, DisconnectRemovesWhatTheListingShowsAndNamesWhatItLeaves) {
  const std::string bin = quillmere::test::quillmere_bin();
  struct Entry {
    std::string name, profile_arg;
    int cfg;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::vector<std::string> args;  // after `disconnect cursor --yes --json`
    const char* action;
    std::vector<std::string> left;
    std::vector<std::string> skipped;
  };
  const Case cases[] = {
      {"another name, --profile", {{"custom", "--profile=w", 0}, {"theirs", "--profile=x", 0}}, {"--profile", "w"},
       "removed", {"theirs"}, {}},
      {"two of the profile, one serving this directory",
       {{"custom", "--profile=w", 1}, {"custom2", "--profile=w", 0}}, {"--profile", "w"}, "removed", {"custom"}, {}},
      {"a hand-written name beside this directory's entry", {{"a.b", "--profile=w", 0}, {"quillmere-x", "--profile=x", 0}},
       {}, "removed", {"a.b"}, {"a.b"}},
      {"only a hand-written name", {{"a.b", "--profile=w", 0}}, {}, "not_registered", {"a.b"}, {"a.b"}},
      {"only a hand-written name, --profile", {{"a.b", "--profile=w", 0}}, {"--profile", "w"}, "not_registered",
       {"a.b"}, {"a.b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectWorld w;
    boost::json::object servers;
    for (const auto& e : c.entries)
      servers[e.name] = {{"command", bin},
                         {"args", boost::json::array{"serve", boost::json::string(e.profile_arg)}},
                         {"env", {{"QUILLMERE_CONFIG_DIR", w.cfg(e.cfg).string()}}}};
    write_file(w.cursor_file(), boost::json::serialize(boost::json::object{{"mcpServers", servers}}));
    std::vector<std::string> args{"disconnect", "cursor", "--yes", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = w.q(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto doc = boost::json::parse(r.out).as_object();
    EXPECT_EQ(doc.at("action"), c.action) << r.out;
    std::vector<std::string> skipped;
    if (const auto* s = doc.if_contains("skipped_entries"))
      for (const auto& n : s->as_array()) skipped.emplace_back(n.as_string());
    EXPECT_EQ(skipped, c.skipped) << r.out;
    std::vector<std::string> left;
    for (const auto& [k, v] : w.servers()) left.emplace_back(k);
    EXPECT_EQ(left, c.left);
  }
}

// A journal that cannot be written after the client file was: the error
// says the file was changed and where the backup of its earlier content is.
// A FIFO there is refused without waiting for a reader (the run holds the
// client folder's lock meanwhile).
TEST(ConnectProcesses, AJournalFailureAfterTheWriteSaysTheFileWasChanged) {
  struct Journal {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  for (const Journal& j : {
           Journal{"a directory", [](const fs::path& p) { fs::create_directories(p); }},
           Journal{"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
       }) {
  ConnectWorld w;
  write_file(w.cursor_file(), R"({"mcpServers":{"theirs":{"command":"node"}}})");
  fs::create_directories(w.cfg());
  j.make(w.cfg() / "connect_journal.jsonl");  // cannot be written
  for (const std::string verb : {"connect", "disconnect"}) {
    SCOPED_TRACE(std::string(j.name) + ", " + verb);
    const auto r = w.q({verb, "cursor", "--profile", "work", "--yes", "--json"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const auto doc = boost::json::parse(r.out);
    EXPECT_EQ(doc.at("error"), "journal_failed") << r.out;
    const std::string message(doc.at("message").as_string());
    EXPECT_NE(message.find(w.cursor_file().string() + " was changed all the same"), std::string::npos) << message;
    const auto backups = w.backups();
    ASSERT_FALSE(backups.empty());
    bool named = false;
    for (const auto& b : backups)
      named = named || message.find((w.cursor_file().parent_path() / b).string()) != std::string::npos;
    EXPECT_TRUE(named) << message;
    EXPECT_EQ(w.servers().contains("quillmere-work"), verb == "connect");
  }
  }
}

// A run killed at its first write (the copy for its backup: the shell's
// file-size limit lets no file of it grow past 0 or 512 bytes, and the
// kernel ends it with SIGXFSZ there) leaves no backup, empty or cut short,
// and the client's file as it was. The next run removes what it left (not
// keeping it as a backup) and leaves one whole backup of its own. Through a
// link, whose backups lie beside it in a folder of their own, too.
TEST(ConnectProcesses, ARunKilledAtItsFirstWriteLeavesNoBackup) {
  for (const std::string blocks : {"0", "1"})
  for (const bool linked : {false, true})
  for (const std::string verb : {"connect", "disconnect"}) {
    SCOPED_TRACE(verb + ", limit " + blocks + (linked ? ", through a link" : ""));
    ConnectWorld w;
    // Bigger than the limit, other servers' keys in it.
    const std::string theirs =
        R"({"mcpServers":{"theirs":{"command":"node","env":{"TOKEN":")" + std::string(4000, 't') +
        R"("}},"quillmere-work":{"command":")" + quillmere::test::quillmere_bin() +
        R"(","args":["serve","--profile","work"],"env":{"QUILLMERE_CONFIG_DIR":")" + w.cfg().string() + R"("}}}})";
    const fs::path real = linked ? w.dir / "dotfiles/mcp.json" : w.cursor_file();
    write_file(real, theirs);
    if (linked) {
      fs::create_directories(w.cursor_file().parent_path());
      fs::create_symlink(real, w.cursor_file());
    }
    const std::vector<std::string> args{verb, "cursor", "--profile", verb == "connect" ? "other" : "work", "--yes",
                                        "--json"};
    ProcessOptions o;
    o.env["HOME"] = w.home().string();
    o.env["TMPDIR"] = w.tmp().string();
    o.env["QUILLMERE_CONFIG_DIR"] = w.cfg().string();
    std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -c 0 && ulimit -f \"$0\" && exec \"$@\"", blocks,
                                  quillmere::test::quillmere_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto killed = quillmere::test::run_process(argv, o);
    ASSERT_EQ(killed.status, 128 + SIGXFSZ) << killed.out << killed.err;
    EXPECT_EQ(read_file(real), theirs);
    EXPECT_EQ(w.backups(), std::vector<std::string>{});
    // What it did leave is a temporary of its own, which no later look
    // takes for a backup.
    EXPECT_EQ(w.strays().size(), 1u);

    const auto next = w.q(args);
    ASSERT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(next.err.find("is kept at"), std::string::npos) << next.err;
    const auto backups = w.backups();
    ASSERT_EQ(backups.size(), 1u);
    const fs::path backup = w.cursor_file().parent_path() / backups.front();
    EXPECT_EQ(read_file(backup), theirs);
    EXPECT_EQ(boost::json::parse(next.out).at("backup_path").as_string(), backup.string()) << next.out;
    EXPECT_EQ(w.strays(), std::vector<std::string>{});
    for (const auto& e : fs::directory_iterator(real.parent_path()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".quillmere-tmp-")) << e.path();
  }
}

// A client rewriting its file in place truncates it and writes its content
// a moment later: an empty file changed a moment ago is waited for (saying
// so) and read once it has content, while one that has stayed empty is read
// as a document with no servers straight away. `disconnect` waits as
// `connect` does before it decides there is nothing to remove.
TEST(ConnectProcesses, AFreshlyEmptiedFileIsWaitedForBeforeItIsRead) {
  for (const std::string verb : {"connect", "disconnect"})
  for (const bool fresh : {true, false}) {
    SCOPED_TRACE(verb + (fresh ? ", emptied a moment ago" : ", empty for a while"));
    ConnectWorld w;
    boost::json::object servers{{"theirs", {{"command", "node"}}}};
    if (verb == "disconnect")
      servers["quillmere-work"] = {{"command", quillmere::test::quillmere_bin()},
                                   {"args", {"serve", "--profile", "work"}},
                                   {"env", {{"QUILLMERE_CONFIG_DIR", w.cfg().string()}}}};
    const std::string theirs = boost::json::serialize(boost::json::object{{"mcpServers", servers}});
    write_file(w.cursor_file(), "");
    // A change time ahead of the clock keeps the file "a moment ago" however
    // long the run takes to start; one long past has it settled.
    fs::last_write_time(w.cursor_file(),
                        fs::file_time_type::clock::now() + (fresh ? std::chrono::hours(1) : -std::chrono::hours(1)));
    const fs::path err = w.dir / "err";
    ProcessResult result;
    std::thread run([&] {
      result = w.q_from(w.dir.path(), w.cfg().string(), {verb, "cursor", "--profile", "work", "--yes", "--json"},
                        err);
    });
    const auto waiting = [&] {
      return fs::exists(err) && read_file(err).find("Waiting for " + w.cursor_file().string() + " to get its content") !=
                                    std::string::npos;
    };
    if (fresh) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!waiting() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ASSERT_TRUE(waiting()) << "the run never waited for the file";
      // In place, into the same file, as the client does.
      std::ofstream(w.cursor_file(), std::ios::in | std::ios::out) << theirs;
    }
    run.join();
    ASSERT_EQ(result.status, 0) << result.out << read_file(err);
    EXPECT_EQ(waiting(), fresh) << read_file(err);
    if (verb == "disconnect" && !fresh) {
      EXPECT_EQ(boost::json::parse(result.out).at("action"), "not_registered") << result.out;
      EXPECT_EQ(read_file(w.cursor_file()), "");
      continue;
    }
    std::vector<std::string> names;
    for (const auto& [name, entry] : w.servers()) names.emplace_back(name);
    const std::vector<std::string> expected =
        verb == "disconnect" ? std::vector<std::string>{"theirs"}
        : fresh              ? std::vector<std::string>{"quillmere-work", "theirs"}
                             : std::vector<std::string>{"quillmere-work"};
    EXPECT_EQ(names, expected);
  }
}

// A configuration directory that can never hold the journal (a file, a
// path through a file, or through a link that leads nowhere) is refused,
// naming it, before the client's file is touched.
TEST(ConnectProcesses, AnUnusableConfigurationDirectoryIsRefusedBeforeAnyWrite) {
  ConnectWorld w;
  const fs::path d = w.dir.path();
  write_file(d / "afile", "x");
  fs::create_symlink(d / "nowhere", d / "dangling");
  const std::string theirs = R"({"mcpServers":{"theirs":{"command":"node"}}})";
  for (const std::string dir : {(d / "afile").string(), (d / "afile/sub").string(), (d / "dangling/../cfg").string(),
                                (d / "dangling/cfg").string()}) {
    for (const std::string verb : {"connect", "disconnect"}) {
      SCOPED_TRACE(verb + " with " + dir);
      write_file(w.cursor_file(),
                 R"({"mcpServers":{"theirs":{"command":"node"},"quillmere-work":{"command":")" +
                     quillmere::test::quillmere_bin() + R"(","args":["serve","--profile","work"],"env":{"QUILLMERE_CONFIG_DIR":")" +
                     dir + R"("}}}})");
      const std::string before = read_file(w.cursor_file());
      const auto r = w.q_from(d, dir, {verb, "cursor", "--profile", "work", "--force", "--yes", "--json"});
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      const auto doc = boost::json::parse(r.out);
      EXPECT_EQ(doc.at("error"), "read_error") << r.out;
      EXPECT_NE(std::string(doc.at("message").as_string()).find("the configuration directory " + dir),
                std::string::npos)
          << r.out;
      EXPECT_EQ(read_file(w.cursor_file()), before);
      EXPECT_EQ(w.strays(), std::vector<std::string>{}) << r.out;
    }
  }
}

// A same-named entry that served another configuration directory is
// replaced with the run saying so, before and after.
TEST(ConnectProcesses, ReplacingAnEntryOfAnotherConfigurationDirectoryIsSaid) {
  ConnectWorld w;
  ASSERT_EQ(w.q({"connect", "cursor", "--profile", "work", "--yes"}, 1).status, 0);
  const auto r = w.q({"connect", "cursor", "--profile", "work", "--yes"}, 2);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("serving configuration directory " + w.cfg(1).string()), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("now uses " + w.cfg(2).string()), std::string::npos) << r.out;
  const auto json = w.q({"connect", "cursor", "--profile", "work", "--yes", "--json"}, 1);
  ASSERT_EQ(json.status, 0) << json.out << json.err;
  EXPECT_EQ(boost::json::parse(json.out).at("replaced_config_dir").as_string(), w.cfg(2).string()) << json.out;
}

// A run killed while writing leaves its temporary beside the client's file,
// a whole copy of it: the next `connect`, `disconnect` or `agentic-install`
// in that folder removes it, and only it (a running process's temporary, a
// link named like one and its target, a file elsewhere given a temporary's
// name as a second name, stay, their bits untouched).
TEST(ConnectProcesses, AKilledRunsTemporaryIsRemovedByTheNextRun) {
  ConnectWorld w;
  fs::create_directories(w.home() / ".cursor");
  write_file(w.dir / "outside", "theirs");
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const fs::path folder = w.cursor_file().parent_path();
  const auto temp = [&](pid_t pid, char last) {
    return folder / (".quillmere-tmp-" + std::to_string(pid) + "-0123456789abcde" + std::string(1, last));
  };
  const std::vector<std::vector<std::string>> runs = {
      {"connect", "cursor", "--profile", "work", "--yes", "--json"},
      {"disconnect", "cursor", "--profile", "work", "--yes", "--json"},
      {"agentic-install", "install", "--client", "cursor", "--url", "http://127.0.0.1:9/mcp", "--yes"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args.front());
    write_file(temp(gone, 'f'), R"({"mcpServers":{"theirs":{"env":{"TOKEN":"secret"}}}})");
    ::chmod(temp(gone, 'f').c_str(), 0644);
    write_file(temp(::getpid(), 'e'), "a running writer's");
    fs::create_symlink(w.dir / "outside", temp(gone, 'd'));
    ::chmod((w.dir / "outside").c_str(), 0644);
    fs::create_hard_link(w.dir / "outside", temp(gone, 'h'));
    // A run stopped between naming its backup and removing the temporary
    // name leaves one file under both: only the temporary name goes.
    write_file(folder / "mcp.json.bak-quillmere-stopped", "backup");
    fs::create_hard_link(folder / "mcp.json.bak-quillmere-stopped", temp(gone, 'b'));
    const auto r = w.q(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp(gone, 'f'))));
    EXPECT_TRUE(fs::exists(temp(::getpid(), 'e')));
    EXPECT_TRUE(fs::is_symlink(temp(gone, 'd')));
    EXPECT_TRUE(fs::exists(temp(gone, 'h')));
    EXPECT_EQ(read_file(w.dir / "outside"), "theirs");
    EXPECT_EQ(fs::status(w.dir / "outside").permissions(), static_cast<fs::perms>(0644));
    EXPECT_FALSE(fs::exists(temp(gone, 'b')));
    EXPECT_EQ(read_file(folder / "mcp.json.bak-quillmere-stopped"), "backup");
    fs::remove(folder / "mcp.json.bak-quillmere-stopped");
    fs::remove(temp(::getpid(), 'e'));
    fs::remove(temp(gone, 'd'));
    fs::remove(temp(gone, 'h'));
  }
}

// What a stopped run's temporary holds decides what the next run makes of
// it: a whole client file that no file there holds (the client's previous
// file, swapped out just before the run was stopped) is kept as a backup
// and named; an empty or blank one, or one cut short, holds no file the
// client had and is removed, never presented as a backup.
TEST(ConnectProcesses, ATemporaryLeftEmptyOrCutShortIsRemovedNotKeptAsABackup) {
  const std::string previous = "{\n  \"mcpServers\": {\n    \"old\": {\n      \"command\": \"node\"\n    }\n  }\n}\n";
  struct Left {
    const char* name;
    std::string bytes;
    bool kept;
  };
  const Left lefts[] = {
      {"empty", "", false},
      {"blank", "\n  \n", false},
      {"cut short", previous.substr(0, previous.size() / 2), false},
      {"whole", previous, true},
  };
  const std::vector<std::vector<std::string>> runs = {
      {"connect", "cursor", "--profile", "work", "--yes", "--json"},
      {"agentic-install", "install", "--client", "cursor", "--url", "http://127.0.0.1:9/mcp", "--yes"},
  };
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  for (const auto& args : runs)
    for (const auto& left : lefts) {
      SCOPED_TRACE(args.front() + ", " + left.name);
      ConnectWorld w;
      const std::string theirs = R"({"mcpServers":{"theirs":{"command":"node"}}})";
      write_file(w.cursor_file(), theirs);
      const fs::path temporary =
          w.cursor_file().parent_path() / (".quillmere-tmp-" + std::to_string(gone) + "-0123456789abcdef");
      write_file(temporary, left.bytes);
      const auto r = w.q(args);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_FALSE(fs::exists(temporary));
      std::vector<std::string> held;
      for (const auto& b : w.backups()) held.push_back(read_file(w.cursor_file().parent_path() / b));
      std::vector<std::string> expected;
      if (left.kept) expected.push_back(left.bytes);
      if (args.front() == "connect") expected.push_back(theirs);  // the run's own
      std::sort(held.begin(), held.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(held, expected);
      EXPECT_EQ(r.err.find("holds what no file there holds; it is kept at") != std::string::npos, left.kept) << r.err;
    }
}

// A backup copy cut short by a stopped run, in a comment or between the
// digits of a number, still parses as TOML: it is a cut copy of the file in
// place all the same, holds nothing of its own and is removed, not kept.
TEST(ConnectProcesses, ACutCopyOfTheFileInPlaceIsRemovedThoughItParses) {
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string theirs =
      "[mcp_servers.theirs]\ncommand = \"node\"\nlimit = 1234567890123\n# kept for later: a long comment\n"
      "[mcp_servers.secretsrv]\ncommand = \"x\"\n";
  for (const std::string cut_before : {"4567890123", "long comment"}) {
    SCOPED_TRACE(cut_before);
    ConnectWorld w;
    const fs::path file = w.home() / ".codex/config.toml";
    fs::create_directories(file.parent_path());
    write_file(file, theirs);
    const fs::path temporary = file.parent_path() / (".quillmere-tmp-" + std::to_string(gone) + "-0123456789abcdef");
    write_file(temporary, theirs.substr(0, theirs.find(cut_before)));
    const auto r = w.q({"connect", "codex", "--profile", "work", "--yes", "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(r.err.find("holds what no file there holds"), std::string::npos) << r.err;
    std::vector<std::string> backups;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
      if (e.path().filename().string().find(".bak-quillmere-") != std::string::npos)
        backups.push_back(read_file(e.path()));
    EXPECT_EQ(backups, std::vector<std::string>{theirs});  // the run's own
  }
}

// A change that would take a TOML client file past the size it may have is
// refused before anything is written, rather than written and then found
// unreadable by the run's own check and by every later run: the file stays
// as it was, with no backup left behind. A loop of links at the client's
// file is named as what it is.
TEST(ConnectProcesses, AChangePastTheTomlSizeCapOrALinkLoopIsRefusedUnwritten) {
  ConnectWorld w;
  const fs::path file = w.home() / ".codex/config.toml";
  fs::create_directories(file.parent_path());
  std::string near = "[mcp_servers.theirs]\ncommand = \"node\"\n# ";
  near += std::string((std::size_t{1} << 20) - near.size() - 40, 'x') + "\n";
  write_file(file, near);
  const auto r = w.q({"connect", "codex", "--profile", "work", "--yes", "--json"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("write_failed"), std::string::npos) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("a TOML client file may hold; nothing was written"), std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(read_file(file), near);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(file.parent_path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"config.toml"});

  // agentic-install reads and writes the same file within the same bound: a
  // larger file is refused before it is read.
  {
    const fs::path big = file.parent_path() / "big";
    write_file(big, "");
    fs::resize_file(big, std::size_t{1} << 29);  // sparse: nothing is written
    const fs::path real = file.parent_path() / "config.toml.real";
    fs::rename(file, real);
    fs::rename(big, file);
    const auto refused =
        w.q({"agentic-install", "install", "--client", "codex", "--url", "http://127.0.0.1:9/mcp", "--yes", "--json"});
    EXPECT_NE((refused.out + refused.err).find("file is too large (536870912 bytes; the limit is 1048576)"),
              std::string::npos)
        << refused.out << refused.err;
    fs::remove(file);
    fs::rename(real, file);
  }
  // agentic-install writes the same file within the same bound.
  const auto installed =
      w.q({"agentic-install", "install", "--client", "codex", "--url", "http://127.0.0.1:9/mcp", "--yes", "--json"});
  EXPECT_NE((installed.out + installed.err).find("a TOML client file may hold; nothing was written"), std::string::npos)
      << installed.out << installed.err;
  EXPECT_EQ(read_file(file), near);

  fs::remove(file);
  fs::create_symlink("loop-b", file.parent_path() / "loop-a");
  fs::create_symlink("loop-a", file.parent_path() / "loop-b");
  fs::create_symlink("loop-a", file);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"connect", "codex", "--profile", "work", "--yes", "--json"},
        std::vector<std::string>{"agentic-install", "install", "--client", "codex", "--url", "http://127.0.0.1:9/mcp",
                                 "--yes", "--json"}}) {
    SCOPED_TRACE(args.front());
    const auto loop = w.q(args);
    EXPECT_NE((loop.out + loop.err).find("could not read " + file.string() + ": Too many levels of symbolic links"),
              std::string::npos)
        << loop.out << loop.err;
  }
}

// The local transport's URL is written as before, and the output says the
// tool must send the bearer and where to read it.
TEST(AgenticInstallProcess, LocalTransportUrlExplainsTheBearer) {
  ConnectWorld w;
  fs::create_directories(w.home() / ".cursor");
  const std::string url = "http://127.0.0.1:9090/mcp";
  const auto text = w.q({"agentic-install", "install", "--client", "cursor", "--url", url, "--yes"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(boost::json::parse(read_file(w.cursor_file())),
            boost::json::parse(R"({"mcpServers":{"quillmere":{"url":"http://127.0.0.1:9090/mcp"}}})"));
  EXPECT_TRUE(text.out.starts_with("cursor: written\nnote: " + url + " is this host's local HTTP transport"))
      << text.out;
  EXPECT_NE(text.out.find("`Authorization: Bearer <token>`"), std::string::npos) << text.out;
  const std::string token_line =
      quillmere::test::quillmere_line(w.cfg(0).string(), "transport http token show --reveal");
  EXPECT_NE(text.out.find("`" + token_line + "`"), std::string::npos) << text.out;
  const auto json = w.q({"agentic-install", "install", "--client", "cursor", "--url", url, "--yes", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto auth = boost::json::parse(json.out).at("auth").as_object();
  EXPECT_EQ(auth.at("header"), "Authorization: Bearer <token>");
  EXPECT_EQ(auth.at("token_command"), boost::json::value(token_line));
  // Another port than the transport's is somebody else's server: no note.
  const auto other = w.q({"agentic-install", "install", "--client", "cursor", "--url", "http://127.0.0.1:9/mcp",
                          "--yes", "--json"});
  EXPECT_FALSE(boost::json::parse(other.out).as_object().contains("auth")) << other.out;
}

}  // namespace

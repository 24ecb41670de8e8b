// `quillmere replica` as a whole process: the command line, purges against a
// running replica-capable plugin started through the real loader, edits of
// replica.toml racing each other and an outside flock, and the purge prompt
// on a terminal. Outside tools check the results: sqlite3, flock(1) and
// Python's tomllib.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <thread>

#include "host/artifact_key.hpp"
#include "host/plugins/store/store.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/plugin_package.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace qh = quillmere::host;
using quillmere::test::ProcessOptions;
using quillmere::test::ProcessResult;
using quillmere::test::read_file;
using quillmere::test::run_process;
using quillmere::test::run_quillmere;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// Waits up to ten seconds for `ready`.
template <typename F>
bool replica_cli_eventually(F ready) {
  // The condition is tested before each sleep, so one that already holds costs no waiting.
  for (int i = 0; i < 500; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class ReplicaE2e : public ::testing::Test {
 protected:
  TempDir cfg;

  ProcessResult replica(std::vector<std::string> args, ProcessOptions opts = {}) {
    // The group name is put in front here, so the tests pass what follows it, starting with an
    // option or a subcommand.
    args.insert(args.begin(), "replica");
    return run_quillmere(args, cfg.path().string(), std::move(opts));
  }
  // The document Python's TOML reader makes of a file, as JSON.
  json::value toml_as_json(const fs::path& file) {
    // The path travels as an argument and not inside the script, so no character in it needs
    // quoting.
    auto r = run_process({"/usr/bin/python3", "-c",
                          "import json, sys, tomllib\n"
                          "print(json.dumps(tomllib.load(open(sys.argv[1], 'rb'))))",
                          file.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // After a failed read the result is null, which makes the caller's comparison fail. Parsing
    // the empty output would throw instead.
    return r.status == 0 ? json::parse(r.out) : json::value();
  }
};

TEST_F(ReplicaE2e, CommandLineShapes) {
  // A group without its subcommand prints its help as a usage error.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"config"}}) {
    auto r = replica(args);
    EXPECT_EQ(r.status, 2);
    // The help goes to standard error in this case, so a program that reads standard output gets
    // nothing it could take for a result.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
  }
  auto help = replica({"--help"});
  EXPECT_NE(help.out.find("Local replica cache: inspect per-plugin stores and erase them (read-only except purge; "
                          "never reachable over MCP)"),
            std::string::npos)
      << help.out;
  EXPECT_EQ(replica({"config", "set-ttl"}).status, 2);  // --ttl is required

  // One setting and one store file, so the documents compared below have something to show.
  write_file(cfg / "replica.toml", "default_ttl_secs = 600\n");
  write_file(cfg / "replica" / "psa.db", "x");
  // `--json` anywhere within `replica` gives the same document.
  for (const auto& [before, after] :
       {std::pair<std::vector<std::string>, std::vector<std::string>>{{"--json", "status"}, {"status", "--json"}},
        {{"--json", "config", "get"}, {"config", "get", "--json"}},
        {{"--json", "config", "get"}, {"config", "--json", "get"}}}) {
    auto a = replica(before);
    auto b = replica(after);
    EXPECT_EQ(a.status, 0) << a.err;
    // The text itself is compared, so even a difference in key order or spacing would fail.
    EXPECT_EQ(a.out, b.out);
    EXPECT_NO_THROW(json::parse(a.out)) << a.out;
  }
  // The purge needs an explicit --yes without a terminal, also when only standard output is one.
  auto piped = replica({"purge", "--all", "--json"});
  EXPECT_EQ(piped.status, 2);
  EXPECT_EQ(json::parse(piped.out).at("error"), "confirmation_required");
  ProcessOptions pty;
  pty.pty = true;
  // The shell takes standard input from /dev/null while the terminal stays on standard output. The
  // program's path is passed as $0, which keeps it out of the script text.
  auto out_only = run_process({"/bin/sh", "-c", "exec \"$0\" replica purge --all </dev/null", quillmere::test::quillmere_bin()},
                              [&] {
                                // The environment is set by hand because run_process, unlike
                                // run_quillmere, is not given the configuration directory.
                                ProcessOptions o = pty;
                                o.env["QUILLMERE_CONFIG_DIR"] = cfg.path().string();
                                o.env["HOME"] = cfg.path().string();
                                return o;
                              }());
  EXPECT_EQ(out_only.status, 2);
  EXPECT_NE((out_only.out + out_only.err).find("Refusing to purge without confirmation"), std::string::npos)
      << out_only.out << out_only.err;
  // Both refusals above must have left the store alone.
  EXPECT_TRUE(fs::exists(cfg / "replica" / "psa.db"));
}

// A dangling link at replica.toml reads as no settings, but an edit does
// not replace it with a file of its own: refused, as settings.toml is.
TEST_F(ReplicaE2e, ADanglingLinkAtTheConfigurationIsNotReplaced) {
  TempDir elsewhere;
  // The target lies in a directory of its own, so a write that followed the link would show up
  // there.
  fs::create_symlink(elsewhere / "absent.toml", cfg / "replica.toml");
  for (const std::vector<std::string>& edit :
       {std::vector<std::string>{"config", "set-ttl", "--ttl", "15m"},
        std::vector<std::string>{"config", "disable", "--plugin", "psa"}}) {
    auto r = replica(edit);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE((r.out + r.err).find("dangling symbolic link"), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(fs::is_symlink(cfg / "replica.toml"));
    EXPECT_FALSE(fs::exists(elsewhere / "absent.toml"));
  }
  // Reading still works with the link in place, so the refusals above concern writing alone.
  EXPECT_EQ(replica({"config", "get", "--json"}).status, 0);
}

TEST_F(ReplicaE2e, PromptOnATerminal) {
  struct Case {
    std::string typed;  // on the terminal; ^D at the start of a line ends the input
    bool confirms;
  };
  // Blanks around the answer and its case do not matter, and y or yes confirms. Part of a word, an
  // empty line and the end of input all count as no.
  const Case cases[] = {{" Yes \n", true}, {"Y\n", true},  {"yes\n", true}, {"ye\n", false},
                        {"n\n", false},    {"\n", false}, {"\x04", false}};
  for (const auto& c : cases) {
    // Written again for each case, since a confirmed purge has removed it.
    write_file(cfg / "replica" / "psa.db", "x");
    ProcessOptions opts;
    opts.pty = true;
    opts.stdin_data = c.typed;
    auto r = run_quillmere({"replica", "purge", "--plugin", "psa"}, cfg.path().string(), opts);
    // Declining is a normal end with status 0. What tells the two outcomes apart is the file and
    // the message.
    EXPECT_EQ(r.status, 0) << c.typed << r.out << r.err;
    // The question goes to standard error, which keeps it out of the result on standard output. It
    // is compared up to the question mark.
    EXPECT_EQ(r.err.substr(0, r.err.find('?')), "Delete the local replica cache for psa") << r.err;
    EXPECT_EQ(fs::exists(cfg / "replica" / "psa.db"), !c.confirms) << c.typed;
    EXPECT_NE(r.out.find(c.confirms ? "purged (1 file(s) removed)." : "cancelled — nothing changed."),
              std::string::npos)
        << c.typed << r.out << r.err;
  }
}

TEST_F(ReplicaE2e, EditsAreReadableTomlAndNeverLoseEachOther) {
  // Both edits wait behind an outside flock on the lock file, then land one after the other.
  std::thread holder([&] {
    // flock holds the lock for as long as the shell runs. The shell creates held to say that the
    // lock is taken, then waits for go; $0 is the configuration directory.
    run_process({"/usr/bin/flock", (cfg / "replica.toml.lock").string(), "sh", "-c",
                 "touch \"$0/held\"; while [ ! -e \"$0/go\" ]; do sleep 0.02; done", cfg.path().string()});
  });
  // The edits may start only once the lock is held, or one of them could take it first and finish.
  ASSERT_TRUE(replica_cli_eventually([&] { return fs::exists(cfg / "held"); }));
  ProcessResult a, b;
  std::thread ta([&] { a = replica({"config", "set-ttl", "--plugin", "psa", "--ttl", "1h"}); });
  std::thread tb([&] { b = replica({"config", "set-ttl", "--plugin", "rmm", "--ttl", "2h"}); });
  // Gives both edits time to reach the lock. One that ignored it would have written the file by
  // now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(cfg / "replica.toml")) << "an edit went ahead of the held lock";
  // Ends the shell's loop, which lets flock exit and release the lock to the waiting edits.
  write_file(cfg / "go", "");
  holder.join();
  ta.join();
  tb.join();
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.status, 0) << b.err;
  // One hour is 3600 seconds and two are 7200. Both entries survive only if the later edit reads
  // the file after it gets the lock; with an older copy it would write the first one away.
  EXPECT_EQ(toml_as_json(cfg / "replica.toml"),
            json::parse(R"({"datasets":{"psa":{"ttl_secs":3600},"rmm":{"ttl_secs":7200}}})"));

  struct Step {
    std::vector<std::string> args;
    std::string document;
  };
  // Each step starts from the file the one before it left. 15m becomes 900 with the blanks
  // trimmed. Clearing the TTL of psa keeps its enabled value, while rmm then has nothing left and
  // its table disappears.
  const Step steps[] = {
      {{"config", "set-ttl", "--ttl", " 15m "}, R"({"default_ttl_secs":900,"datasets":{"psa":{"ttl_secs":3600},"rmm":{"ttl_secs":7200}}})"},
      {{"config", "disable", "--plugin", "psa"},
       R"({"default_ttl_secs":900,"datasets":{"psa":{"enabled":false,"ttl_secs":3600},"rmm":{"ttl_secs":7200}}})"},
      {{"config", "clear-ttl", "--plugin", "psa"},
       R"({"default_ttl_secs":900,"datasets":{"psa":{"enabled":false},"rmm":{"ttl_secs":7200}}})"},
      {{"config", "clear-ttl", "--plugin", "rmm"}, R"({"default_ttl_secs":900,"datasets":{"psa":{"enabled":false}}})"},
      {{"config", "clear-ttl"}, R"({"datasets":{"psa":{"enabled":false}}})"},
      {{"config", "enable", "--plugin", "psa"}, R"({"datasets":{"psa":{"enabled":true}}})"},
  };
  for (const auto& s : steps) {
    auto r = replica(s.args);
    // Stops at the first failure, because the later documents build on this one.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(toml_as_json(cfg / "replica.toml"), json::parse(s.document)) << s.args.front();
  }

  // The global switch writes settings.toml only; the posture then shows it,
  // and the environment variable decides over it.
  const std::string before = read_file(cfg / "replica.toml");
  // Without --plugin the switch is the global one, so the per-plugin file must stay as it was.
  ASSERT_EQ(replica({"config", "disable"}).status, 0);
  EXPECT_EQ(read_file(cfg / "replica.toml"), before);
  EXPECT_EQ(run_quillmere({"settings", "get", "replica"}, cfg.path().string()).out.find("off") != std::string::npos,
            true);
  EXPECT_NE(replica({"status"}).out.find("Replica cache : DISABLED by setting (`replica = \"off\"`)\n"),
            std::string::npos);
  // The setting is already off at this point. With the variable set as well, the status has to
  // name the environment as the reason.
  ProcessOptions env;
  env.env["QUILLMERE_REPLICA_DISABLED"] = "1";
  auto both = replica({"status", "--json"}, env);
  EXPECT_EQ(json::parse(both.out).at("disabled_reason"), "env");
  EXPECT_NE(replica({"status"}, env).out.find("Replica cache : DISABLED by env (QUILLMERE_REPLICA_DISABLED)\n"),
            std::string::npos);

  // A damaged file stops every edit, byte for byte unchanged, with status 1.
  write_file(cfg / "replica.toml", "[datasets.psa]\nfoo = 1\n");
  // The list includes config get, so reading a damaged file is an error too and does not fall back
  // to defaults.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"config", "get"}, {"config", "set-ttl", "--ttl", "1h"}, {"config", "clear-ttl"},
        {"config", "enable", "--plugin", "rmm"}}) {
    auto r = replica(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("unknown field `foo`, expected `enabled` or `ttl_secs`"), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_file(cfg / "replica.toml"), "[datasets.psa]\nfoo = 1\n");
  // The global switch still works beside the damaged file, as it is kept in settings.toml.
  EXPECT_EQ(replica({"config", "enable"}).status, 0);
}

// Adds a profile and an installed plugin that opens a replica store. The store path belongs to the
// profile and not to the shared replica directory, so the tests can check both places.
class RunningPlugin : public ReplicaE2e {
 protected:
  fs::path data;   // the profile's state root, the plugin's configuration directory
  fs::path store;  // its store

  void SetUp() override {
    write_file(cfg / "profiles" / "p.toml", "");
    data = cfg / "profile-data" / "p";
    fs::create_directories(data);
    store = data / "replica" / "rmm.db";
    // The package directory lasts until the end of SetUp. What the tests start later is the copy
    // in the plugin store.
    TempDir pkg;
    quillmere::test::PackageSpec spec;
    spec.id = "rmm";
    spec.executable = "rmm-plugin";
    spec.body = read_file(QUILLMERE_REPLICA_TEST_PLUGIN);
    spec.tools = R"([{"name":"hold","risk_class":"READ"},{"name":"ping","risk_class":"READ"}])";
    quillmere::test::write_package(pkg / "rmm", spec);
    // Installs through the library with the trusted keys, so the package goes through the same
    // store code as a real one.
    auto installed = qh::plugins::store::install_from_dir(qh::plugins::store::store_root(cfg.path()), pkg / "rmm",
                                                 qh::artifact_key::trusted_artifact_keys(), {});
    ASSERT_TRUE(installed) << installed.error().text();
  }
  ProcessResult action(const std::string& tool) {
    return run_quillmere({"plugin", "action", "rmm", tool, "--profile", "p", "--json"}, cfg.path().string());
  }
};

TEST_F(RunningPlugin, PurgeWaitsForTheStoreToBeFree) {
  ProcessResult held;
  // The hold call does not return while the plugin keeps its store open, so it needs a thread of
  // its own.
  std::thread background([&] { held = action("hold"); });
  // Both files are awaited: the first gives the process to kill, and the -wal file shows that the
  // database is open and in use.
  ASSERT_TRUE(replica_cli_eventually([&] { return fs::exists(data / "rmm.pid") && fs::exists(fs::path(store.string() + "-wal")); }));
  const pid_t pid = std::stoi(read_file(data / "rmm.pid"));
  // The plugin holds its lock: flock(1) cannot take it.
  EXPECT_EQ(run_process({"/usr/bin/flock", "-n", (data / "replica" / "rmm.db.lock").string(), "true"}).status, 1);

  // The status is read while the plugin holds its lock, so listing the stores must not wait for
  // it. The size counts the database file without its -wal and -shm files.
  auto status = json::parse(replica({"status", "--json"}).out);
  const auto& stores = status.at("stores").as_array();
  ASSERT_EQ(stores.size(), 1u) << status;
  EXPECT_EQ(stores[0].at("path"), json::value(store.string()));
  EXPECT_EQ(stores[0].at("plugin_id"), "rmm");
  EXPECT_EQ(stores[0].at("size_bytes").to_number<std::uint64_t>(), fs::file_size(store));

  // This store is free, but --all has to leave it as well. One locked store stops the purge before
  // anything is removed, so no half-done purge is left.
  write_file(cfg / "replica" / "psa.db", "free");
  auto refused = replica({"purge", "--all", "--yes", "--json"});
  EXPECT_EQ(refused.status, 2);
  // Compared as objects, so the order of the keys does not matter here.
  EXPECT_EQ(json::parse(refused.out),
            (json::object{{"error", "store_locked"},
                          {"message", "refusing to purge " + store.string() +
                                          ": the replica store is active or locked; stop the process holding it and "
                                          "retry"},
                          {"status", "error"}}));
  EXPECT_TRUE(fs::exists(cfg / "replica" / "psa.db"));
  EXPECT_TRUE(fs::exists(store));

  // SIGKILL leaves the plugin no chance to close the database, so the -wal and -shm files stay
  // behind. The kernel drops its lock when the process ends.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The result of the held call may be read only after the join. It must report failure, since its
  // plugin died before answering.
  background.join();
  EXPECT_NE(held.status, 0);
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_TRUE(fs::exists(store.string() + suffix)) << suffix;

  auto purged = replica({"purge", "--all", "--yes", "--json"});
  ASSERT_EQ(purged.status, 0) << purged.out << purged.err;
  const auto v = json::parse(purged.out);
  // The plain file counts as one, and the store of the plugin as three: the database, its -wal and
  // its -shm. The lock file is not counted.
  EXPECT_EQ(v.at("targets"), (json::array{json::object{{"files_removed", 1}, {"path", (cfg / "replica" / "psa.db").string()}},
                                          json::object{{"files_removed", 3}, {"path", store.string()}}}));
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(store.string() + suffix)) << suffix;
  // The lock file stays on purpose. If it were removed, one process could hold the old file while
  // another locked a new one of the same name.
  EXPECT_TRUE(fs::exists(data / "replica" / "rmm.db.lock"));
  // A new database at the same path must start clean. sqlite3 prints wal for the journal mode and
  // then 1 for the single row.
  auto fresh = run_process({"/usr/bin/sqlite3", store.string(), "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1); SELECT count(*) FROM t;"});
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(fresh.out, "wal\n1\n");
}

TEST_F(RunningPlugin, AStoreMadeOutsideAnyPluginIsPurged) {
  // A WAL store that sqlite3 made and no plugin holds, in the profile's state root.
  fs::create_directories(data / "replica");
  auto made = run_process({"/usr/bin/sqlite3", store.string(), "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);"});
  ASSERT_EQ(made.status, 0) << made.err;
  auto r = replica({"purge", "--plugin", "rmm", "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The number of files is left open, because sqlite3 usually removes the -wal and -shm files
  // itself when it closes the database.
  EXPECT_NE(r.out.find(store.string() + " — purged ("), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(store));
}

TEST_F(RunningPlugin, TheGlobalSwitchReachesTheNextPluginStart) {
  // The plugin first has to report a store while the switch is on, or the later false would say
  // nothing about the switch.
  auto on = action("ping");
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(json::parse(on.out).at("result").at("store"), true);
  // Clears what the first start made, so any store file found at the end must come from the
  // second.
  ASSERT_EQ(replica({"purge", "--plugin", "rmm", "--yes"}).status, 0);

  ASSERT_EQ(replica({"config", "disable"}).status, 0);
  auto off = action("ping");
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(json::parse(off.out).at("result").at("store"), false);
  // The plugin's own answer is not enough: the disk has to show that the second start created no
  // store.
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(store.string() + suffix)) << suffix;
}

}  // namespace

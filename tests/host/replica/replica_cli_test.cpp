// The `replica` runner against a configuration directory: status, the purge
// with its argument checks, confirmation and lock discipline, and `config`.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <sstream>

#include "host/command_hint.hpp"
#include "host/replica/replica_cli.hpp"
#include "replica/store.hpp"
#include "tests/support/env.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace rcli = quillmere::host::replica::replica_cli;
using quillmere::test::EnvVar;
using quillmere::test::mode_of;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// Result of one run. A status of -1 is no exit code of the runner: it marks a run that returned an
// error instead of a status.
struct ReplicaCliRan {
  int status = -1;
  std::string out;
  std::string err;
};

// Fixture that gives each test its own configuration directory, so stores, replica.toml and
// settings.toml never carry over between tests. Inside a single test they do persist from run to
// run, and several tests build on that.
class ReplicaCli : public ::testing::Test {
 protected:
  TempDir dir;
  // An empty directory is expected to report ENABLED (default-ON), so a value of this variable
  // inherited from the calling shell must not reach the runner.
  EnvVar env{"QUILLMERE_REPLICA_DISABLED", nullptr};

  // Runs one command against the fixture directory with string streams in place of the terminal.
  // `typed` is the whole of standard input, so the default empty string means end of input at the
  // first read; `interactive` alone tells the runner whether a person can answer.
  ReplicaCliRan exec(rcli::ReplicaArgs args, bool interactive = false, const std::string& typed = "") {
    std::istringstream in(typed);
    std::ostringstream out, err;
    auto r = rcli::run_replica(args, dir.path(), interactive, in, out, err);
    // The streamed text is evaluated only when the expectation fails, so error() is never called
    // on a successful result.
    EXPECT_TRUE(r) << r.error().text();
    return ReplicaCliRan{r ? *r : -1, out.str(), err.str()};
  }
  // `plugin` and `all` are independent so that the refused combinations, neither or both, can be
  // built as well.
  static rcli::ReplicaArgs purge(std::optional<std::string> plugin, bool all, bool yes, bool json = false) {
    rcli::ReplicaArgs a;
    a.command = rcli::ReplicaCommand::Purge;
    a.json = json;
    a.purge = rcli::ReplicaPurgeArgs{std::move(plugin), all, yes};
    return a;
  }
  // Puts the same plugin into both argument blocks, so one helper serves the TTL commands and the
  // toggles. No plugin means the global setting. The plugin is copied into the first block because
  // the second still needs it; only `ttl` may be moved.
  static rcli::ReplicaArgs config(rcli::ReplicaConfigCommand which, std::optional<std::string> plugin = {},
                                 std::string ttl = {}, bool json = false) {
    rcli::ReplicaArgs a;
    a.command = rcli::ReplicaCommand::Config;
    a.json = json;
    a.config.command = which;
    a.config.set_ttl = rcli::SetTtlArgs{std::move(ttl), plugin};
    a.config.toggle = rcli::DatasetToggleArgs{plugin};
    return a;
  }
  // Only names the path and creates nothing, which lets tests check that a command left the
  // directory absent.
  fs::path replica() const { return dir / "replica"; }
};

TEST_F(ReplicaCli, StatusTextAndJson) {
  // Default-constructed arguments select the status command in text form.
  rcli::ReplicaArgs status;
  auto empty = exec(status);
  EXPECT_EQ(empty.out, "Quillmere replica — status\n==========================\nReplica cache : ENABLED (default-ON)\n"
                       "Directory : " + replica().string() + "\n\nThere are no replica stores on disk yet.\n");
  status.json = true;
  // Both sides are parsed before comparing, so key order and spacing do not matter here, unlike in
  // the exact text comparison above.
  EXPECT_EQ(json::parse(exec(status).out),
            json::parse(R"({"dir":")" + replica().string() + R"(","disabled_reason":null,"enabled":true,"stores":[]})"));

  // Stores of the configuration directory and of every profile's state root;
  // side files, lock files and a bare ".db" are not stores.
  write_file(replica() / "psa.db", std::string(1048576, 'x'));
  for (const char* name : {"psa.db-wal", "psa.db.lock", ".db", "notes.txt"}) write_file(replica() / name, "");
  const fs::path p = dir / "profile-data" / "p" / "replica";
  // Seven files now exist, but only three are stores: psa.db in each of the two roots and this
  // rmm.db. The zero-length psa.db counts too and is listed with 0 B.
  write_file(p / "rmm.db", "abc");
  write_file(p / "psa.db", "");
  // Switching the cache off changes the headline only; stores already on disk must still be
  // listed.
  write_file(dir / "settings.toml", "replica = \"off\"\n");
  status.json = false;
  auto text = exec(status);
  EXPECT_NE(text.out.find("Replica cache : DISABLED by setting (`replica = \"off\"`)\n"), std::string::npos);
  // Rows are ordered by plugin and then by path, so the profile's psa.db comes before the other
  // one ("profile-data" sorts before "replica"). Sizes are plain byte counts, never scaled.
  EXPECT_NE(text.out.find("\nPlugin                   Size  Path\n"
                          "psa                       0 B  " + (p / "psa.db").string() + "\n"
                          "psa                 1048576 B  " + (replica() / "psa.db").string() + "\n"
                          "rmm                       3 B  " + (p / "rmm.db").string() + "\n"),
            std::string::npos)
      << text.out;
  status.json = true;
  const auto v = json::parse(exec(status).out);
  EXPECT_EQ(v.at("disabled_reason"), "setting");
  EXPECT_EQ(v.at("stores").as_array().size(), 3u);
  // Index 2 relies on the same order as the text table: two psa stores, then rmm.
  EXPECT_EQ(v.at("stores").at(2), (json::object{{"path", (p / "rmm.db").string()}, {"plugin_id", "rmm"}, {"size_bytes", 3}}));

  // Settings that cannot be read: the posture fails closed and the command still succeeds.
  write_file(dir / "settings.toml", "replica = ");
  auto broken = exec(status);
  EXPECT_EQ(broken.status, 0);
  EXPECT_EQ(json::parse(broken.out).at("disabled_reason"), "settings_error");
  EXPECT_EQ(json::parse(broken.out).at("enabled"), false);
}

// Every case passes the confirmation flag, so status 2 can only come from the argument checks and
// not from a missing confirmation.
TEST_F(ReplicaCli, PurgeArgumentErrors) {
  const std::string kInvalid =
      "invalid --plugin id: use a plugin identifier (lowercase letters, digits, `_` or `-`) — not a path";
  struct Case {
    std::optional<std::string> plugin;
    bool all;
    std::string message;
  };
  // An empty id counts as given and is invalid, which differs from no id at all in the first case.
  // The others break the allowed alphabet: capitals in "PSA", dots and a slash in "../psa", a dot
  // in "psa.db".
  const Case cases[] = {
      {std::nullopt, false, "specify one of --plugin <id> or --all"},
      {"psa", true, "--plugin and --all are mutually exclusive; choose one"},
      {"", false, kInvalid},
      {"PSA", false, kInvalid},
      {"../psa", false, kInvalid},
      {"psa.db", false, kInvalid},
  };
  for (const auto& c : cases) {
    auto r = exec(purge(c.plugin, c.all, true));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quillmere replica: " + c.message + "\n");
    // In JSON form the error moves to standard output and loses the "quillmere replica: " prefix,
    // so a script reads a single stream.
    auto j = exec(purge(c.plugin, c.all, true, true));
    EXPECT_EQ(j.status, 2);
    EXPECT_EQ(j.out, json::serialize(json::object{{"message", c.message}, {"status", "error"}}) + "\n");
  }
  // Refused arguments must leave no trace: a purge that got as far as locking would have created
  // the directory.
  EXPECT_FALSE(fs::exists(replica()));
}

TEST_F(ReplicaCli, PurgeNeedsConfirmation) {
  const std::string kRefusal =
      "Refusing to purge without confirmation in a non-interactive shell (no TTY). Re-run interactively, or pass "
      "--yes if you are scripting this deliberately.";
  // Without a terminal: refused whatever is on disk (here nothing).
  auto r = exec(purge(std::nullopt, true, false));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "quillmere replica purge: " + kRefusal + "\n");
  // The JSON refusal carries a fixed `error` code besides the message, so callers need not match
  // on the wording.
  auto j = exec(purge("psa", false, false, true));
  EXPECT_EQ(j.status, 2);
  EXPECT_EQ(json::parse(j.out),
            (json::object{{"error", "confirmation_required"}, {"message", kRefusal}, {"status", "error"}}));

  write_file(replica() / "psa.db", "x");
  struct Case {
    std::string typed;
    bool confirms;
  };
  // Case and surrounding blanks are ignored, and a final newline is optional. A partial word such
  // as "ye" does not confirm, and neither do an empty line or end of input, so the default is
  // always to keep the store.
  const Case cases[] = {{" Yes \n", true}, {"Y\n", true}, {"yes", true}, {"ye\n", false},
                        {"n\n", false},    {"\n", false}, {"", false}};
  for (const auto& c : cases) {
    // Written again on each pass because a confirmed purge deletes it, and the next case needs a
    // store to keep or lose.
    write_file(replica() / "psa.db", "x");
    auto answer = exec(purge("psa", false, false), true, c.typed);
    // Declining is a normal outcome with status 0, while being unable to ask at all gives 2.
    EXPECT_EQ(answer.status, 0);
    // The prompt goes to standard error, which keeps standard output parseable when the JSON form
    // asks the same question below.
    EXPECT_EQ(answer.err, "Delete the local replica cache for psa? Stores rebuild from the vendor. [y/N] ");
    EXPECT_EQ(fs::exists(replica() / "psa.db"), !c.confirms) << c.typed;
    if (!c.confirms) {
      EXPECT_EQ(answer.out, "quillmere replica purge: cancelled — nothing changed.\n");
    }
  }
  auto cancelled = exec(purge(std::nullopt, true, false, true), true, "no\n");
  EXPECT_EQ(cancelled.out, "{\"status\":\"cancelled\"}\n");
  EXPECT_EQ(cancelled.err, "Delete the local replica cache for all plugins? Stores rebuild from the vendor. [y/N] ");
}

TEST_F(ReplicaCli, PurgeAllCollectsStoresOfEveryRoot) {
  // Two targets arise in this root: psa with two files, and rmm from its -shm file alone, since a
  // leftover side file is enough to name a store. "Psa.db" is no valid id because of the capital,
  // so it is ignored.
  for (const char* name : {"psa.db", "psa.db-wal", "rmm.db-shm", "Psa.db", "notes.txt"}) write_file(replica() / name, "x");
  // A link is neither followed nor removed, even though its name looks like a store.
  fs::create_symlink(replica() / "psa.db", replica() / "x.db");
  const fs::path p = dir / "profile-data" / "p" / "replica";
  write_file(p / "rmm.db-journal", "x");
  auto r = exec(purge(std::nullopt, true, true, true));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto v = json::parse(r.out);
  // The total is the sum of the targets: 2 + 1 + 1 = 4. Targets come root by root with the
  // configuration directory first, not in the plugin order of the status listing, and the array
  // comparison depends on that.
  EXPECT_EQ(v, (json::object{{"files_removed", 4},
                             {"scope", "all plugins"},
                             {"status", "ok"},
                             {"targets", json::array{json::object{{"files_removed", 2}, {"path", (replica() / "psa.db").string()}},
                                                     json::object{{"files_removed", 1}, {"path", (replica() / "rmm.db").string()}},
                                                     json::object{{"files_removed", 1}, {"path", (p / "rmm.db").string()}}}}}));
  // The lock files were created by the purge itself and stay behind afterwards; they are not
  // included in the count of 4.
  for (const char* kept : {"Psa.db", "notes.txt", "psa.db.lock", "rmm.db.lock"}) EXPECT_TRUE(fs::exists(replica() / kept)) << kept;
  // The link's target has just been purged, so exists() would follow it and report false;
  // is_symlink() looks at the link itself.
  EXPECT_TRUE(fs::is_symlink(replica() / "x.db"));
  EXPECT_FALSE(fs::exists(replica() / "psa.db-wal"));
  EXPECT_FALSE(fs::exists(p / "rmm.db-journal"));

  // Nothing left but the lock files: nothing to purge; a named plugin's targets each say so.
  EXPECT_EQ(exec(purge(std::nullopt, true, true)).out, "No replica stores on disk — nothing to purge.\n");
  // A named plugin gets one line per root that has a replica directory, including the profile's,
  // which never held a psa store.
  EXPECT_EQ(exec(purge("psa", false, true)).out,
            (replica() / "psa.db").string() + " — nothing to purge (no store on disk).\n" + (p / "psa.db").string() +
                " — nothing to purge (no store on disk).\n");
  // A directory with no replica folder at all. exec() is tied to the fixture's directory, so the
  // runner is called directly.
  TempDir bare;
  std::istringstream in;
  std::ostringstream out, err;
  ASSERT_EQ(*rcli::run_replica(purge(std::nullopt, true, true), bare.path(), false, in, out, err), 0);
  EXPECT_EQ(out.str(), "No replica stores on disk — nothing to purge.\n");
  // A new stream is needed because `out` still holds the text of the previous run.
  std::ostringstream jout;
  ASSERT_EQ(*rcli::run_replica(purge(std::nullopt, true, true, true), bare.path(), false, in, jout, err), 0);
  EXPECT_EQ(jout.str(), R"({"files_removed":0,"scope":"all plugins","status":"ok","targets":[]})" "\n");
  // With --all there are no targets here, hence nothing to lock, so the directory is not created.
  // A named plugin behaves differently, as the next test shows.
  EXPECT_FALSE(fs::exists(bare / "replica"));
}

TEST_F(ReplicaCli, PurgeOfOnePluginCoversEveryProfileAndCreatesItsLock) {
  // "foo" is well formed but not a replica-capable plugin. Purge checks only the form of the id,
  // whereas setting a TTL for "foo" is refused.
  auto r = exec(purge("foo", false, true));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, (replica() / "foo.db").string() + " — nothing to purge (no store on disk).\n");
  // Owner-only modes for the directory and the lock. This must be checked before the test writes
  // anything into replica() itself, or it would measure a directory the helper made.
  EXPECT_EQ(mode_of(replica()), 0700u);
  EXPECT_EQ(mode_of(replica() / "foo.db.lock"), 0600u);

  write_file(dir / "profile-data" / "a" / "replica" / "psa.db", "x");
  write_file(dir / "profile-data" / "a" / "replica" / "psa.db-wal", "x");
  fs::create_directories(dir / "profile-data" / "b");  // no replica directory: not a target
  auto two = exec(purge("psa", false, true));
  // The main store and its -wal file make the count of 2. The configuration directory is reported
  // first even though it has no psa store.
  EXPECT_EQ(two.out, (replica() / "psa.db").string() + " — nothing to purge (no store on disk).\n" +
                         (dir / "profile-data" / "a" / "replica" / "psa.db").string() +
                         " — purged (2 file(s) removed).\n");
  EXPECT_FALSE(fs::exists(dir / "profile-data" / "b" / "replica"));
}

TEST_F(ReplicaCli, ALockHeldAnywhereStopsTheWholePurge) {
  write_file(replica() / "psa.db", "x");
  const fs::path p = dir / "profile-data" / "p" / "replica";
  write_file(p / "rmm.db", "x");
  auto lock = quillmere::replica::open_store_lock(p / "rmm.db");
  ASSERT_TRUE(lock);
  // flock() locks belong to the open file description, so this one conflicts with the runner's own
  // descriptor although both are in the same process. LOCK_NB makes a conflict fail at once
  // instead of hanging the test.
  ASSERT_EQ(::flock(lock->fd(), LOCK_EX | LOCK_NB), 0);
  const std::string message = "refusing to purge " + (p / "rmm.db").string() +
                              ": the replica store is active or locked; stop the process holding it and retry";
  // The confirmation flag is set and still does not override a held lock.
  auto r = exec(purge(std::nullopt, true, true));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "quillmere replica purge: " + message + "\n");
  auto j = exec(purge(std::nullopt, true, true, true));
  EXPECT_EQ(json::parse(j.out), (json::object{{"error", "store_locked"}, {"message", message}, {"status", "error"}}));
  // psa.db was free to purge and comes first in target order, yet it survives: all locks must be
  // held before the first file is removed, so a refusal never leaves a half-done purge.
  EXPECT_TRUE(fs::exists(replica() / "psa.db"));
  EXPECT_TRUE(fs::exists(p / "rmm.db"));
  // The refusal released the psa lock it had taken.
  auto psa = quillmere::replica::open_store_lock(replica() / "psa.db");
  EXPECT_EQ(::flock(psa->fd(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(ReplicaCli, ConfigGetShowsTheUnionOfEntriesAndStores) {
  using C = rcli::ReplicaConfigCommand;
  auto none = exec(config(C::Get));
  EXPECT_EQ(none.out, "Quillmere replica — config\n==========================\nReplica cache : ENABLED (default-ON)\n"
                      "Directory     : " + replica().string() +
                          "\nDefault TTL   : (unset — per-dataset plugin policy applies)\n\n"
                          "No per-dataset overrides set and no stores on disk yet.\n");
  EXPECT_EQ(json::parse(exec(config(C::Get, {}, {}, true)).out),
            json::parse(R"({"datasets":[],"default_ttl_secs":null,"dir":")" + replica().string() +
                        R"(","disabled_reason":null,"enabled":true})"));

  // psa has an entry but no store, and rmm below has a store but no entry. Each must yield a row:
  // psa shows "absent", and rmm shows the defaults, enabled with an inherited TTL.
  write_file(dir / "replica.toml", "default_ttl_secs = 3600\n[datasets.psa]\nenabled = false\nttl_secs = 900\n");
  // An empty file in a profile's root is enough to count as present.
  write_file(dir / "profile-data" / "p" / "replica" / "rmm.db", "");
  auto rows = exec(config(C::Get));
  EXPECT_NE(rows.out.find("Default TTL   : 3600s\n\n"
                          "Plugin           Enabled         TTL  Store\n"
                          "psa              no             900s  absent\n"
                          "rmm              yes       (inherit)  present\n"),
            std::string::npos)
      << rows.out;
  const auto v = json::parse(exec(config(C::Get, {}, {}, true)).out);
  EXPECT_EQ(v.at("datasets"), json::parse(R"([{"enabled":false,"plugin":"psa","store_present":false,"ttl_secs":900},)"
                                          R"({"enabled":true,"plugin":"rmm","store_present":true,"ttl_secs":null}])"));
  // The default is reported on its own and not merged into the rows: rmm keeps a null TTL even
  // though 3600 is set.
  EXPECT_EQ(v.at("default_ttl_secs"), 3600);
}

TEST_F(ReplicaCli, ConfigChangesAndTheirRefusals) {
  // The erase it points to names this program by its path, in this directory.
  const std::string purge = quillmere::host::command_in(dir.path(), "replica purge");
  using C = rcli::ReplicaConfigCommand;
  const std::string n1 = std::string(rcli::kNoteConfig);
  struct Case {
    rcli::ReplicaArgs args;
    int status;
    std::string out;  // human output, or the error on standard error
    std::string file; // replica.toml afterwards ("-": absent)
  };
  // The cases run in order on one directory, so each expected file builds on the one before. "15m"
  // is 15 * 60 = 900, and a bare "59" is seconds, one below the minimum. Clearing with no file
  // present creates an empty one. Clearing psa's only key drops its table, while rmm's table stays
  // because `enabled` is still set. Enabling writes `enabled = true` rather than removing the key.
  const Case cases[] = {
      {config(C::SetTtl, {}, "59"), 2,
       "quillmere replica config: invalid TTL \"59\": too small — minimum is 60s (1 minute)\n", "-"},
      {config(C::SetTtl, "foo", "1h"), 2,
       "quillmere replica config: plugin \"foo\" has no replica cache — replica-capable plugins: psa, rmm\n", "-"},
      {config(C::Enable, "PSA"), 2,
       "quillmere replica config: invalid --plugin id \"PSA\": use a plugin identifier (lowercase letters, digits, "
       "`_` or `-`)\n",
       "-"},
      {config(C::ClearTtl), 0,
       "Cleared the global default replica TTL override (datasets now inherit their plugin policy unless overridden) "
       "— " + n1 + ".\n",
       ""},
      {config(C::SetTtl, {}, "15m"), 0, "Set the global default replica TTL to 900s — " + n1 + ".\n",
       "default_ttl_secs = 900\n"},
      {config(C::SetTtl, "psa", "1h"), 0, "Set psa dataset TTL to 3600s — " + n1 + ".\n",
       "default_ttl_secs = 900\n\n[datasets.psa]\nttl_secs = 3600\n"},
      {config(C::ClearTtl, "psa"), 0,
       "Cleared the psa dataset TTL override (it now inherits the default or plugin policy) — " + n1 + ".\n",
       "default_ttl_secs = 900\n"},
      {config(C::Disable, "rmm"), 0,
       "Disabled the rmm dataset — " + n1 + ". Store on disk left intact (use `" + purge + "` to erase).\n",
       "default_ttl_secs = 900\n\n[datasets.rmm]\nenabled = false\n"},
      {config(C::SetTtl, "rmm", "2h"), 0, "Set rmm dataset TTL to 7200s — " + n1 + ".\n",
       "default_ttl_secs = 900\n\n[datasets.rmm]\nenabled = false\nttl_secs = 7200\n"},
      {config(C::ClearTtl, "rmm"), 0,
       "Cleared the rmm dataset TTL override (it now inherits the default or plugin policy) — " + n1 + ".\n",
       "default_ttl_secs = 900\n\n[datasets.rmm]\nenabled = false\n"},
      {config(C::Enable, "rmm"), 0,
       "Enabled the rmm dataset — " + n1 + ". Store on disk left intact (use `" + purge + "` to erase).\n",
       "default_ttl_secs = 900\n\n[datasets.rmm]\nenabled = true\n"},
  };
  for (const auto& c : cases) {
    auto r = exec(c.args);
    EXPECT_EQ(r.status, c.status);
    // Successful messages are read from standard output and refusals from standard error.
    EXPECT_EQ(c.status == 0 ? r.out : r.err, c.out);
    if (c.file == "-")
      EXPECT_FALSE(fs::exists(dir / "replica.toml")) << c.out;
    else
      EXPECT_EQ(read_file(dir / "replica.toml"), c.file) << c.out;
  }
  auto j = exec(config(C::SetTtl, "psa", "15m", true));
  // Compared as serialized text, so the key order is part of the expectation.
  EXPECT_EQ(j.out, json::serialize(json::object{{"note", n1}, {"plugin", "psa"}, {"scope", "plugin"}, {"status", "ok"},
                                                {"ttl_secs", 900}}) + "\n");
  auto bad = exec(config(C::SetTtl, {}, "x", true));
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(json::parse(bad.out).at("status"), "error");
}

TEST_F(ReplicaCli, ADamagedFileStopsEveryEditButNotTheGlobalSwitch) {
  using C = rcli::ReplicaConfigCommand;
  // This line is well-formed TOML; it is the unknown key that makes the file unacceptable.
  // Stopping there means an edit cannot rewrite the file and silently lose a key it does not
  // understand.
  const std::string damaged = "allow_synced_dir = true\n";
  write_file(dir / "replica.toml", damaged);
  // Get is included because reading applies the same strict check as editing.
  const rcli::ReplicaArgs edits[] = {config(C::Get), config(C::SetTtl, {}, "1h"), config(C::ClearTtl),
                                    config(C::ClearTtl, "psa"), config(C::Enable, "psa"), config(C::Disable, "rmm")};
  for (const auto& a : edits) {
    auto r = exec(a);
    // An unreadable file gives status 1, distinct from the 2 used for refused arguments.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("quillmere replica config: " + (dir / "replica.toml").string() +
                                  " is not valid TOML: unknown field `allow_synced_dir`"))
        << r.err;
  }
  EXPECT_EQ(read_file(dir / "replica.toml"), damaged);

  // Without a plugin the toggle writes settings.toml and does not depend on replica.toml, so the
  // cache can still be switched off while that file is damaged.
  auto off = exec(config(C::Disable));
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.out, "Disabled the replica cache globally — " + std::string(rcli::kNoteSwitch) + ".\n");
  EXPECT_EQ(read_file(dir / "settings.toml"), "replica = \"off\"\n");
  auto on = exec(config(C::Enable, {}, {}, true));
  EXPECT_EQ(json::parse(on.out), (json::object{{"enabled", true}, {"note", rcli::kNoteSwitch}, {"scope", "global"},
                                               {"status", "ok"}}));
  EXPECT_EQ(read_file(dir / "settings.toml"), "replica = \"on\"\n");
  EXPECT_EQ(read_file(dir / "replica.toml"), damaged);

  // Settings that cannot be changed: status 2 in both forms.
  write_file(dir / "settings.toml", "replica = ");
  auto refused = exec(config(C::Disable));
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(refused.err.starts_with("quillmere replica config: ")) << refused.err;
}

TEST_F(ReplicaCli, FailedOutputIsTheError) {
  std::istringstream in;
  std::ostringstream out, err;
  // Every write to `out` now fails. The runner must return an error rather than a status, which is
  // why this test bypasses exec(), where an error counts as a test failure.
  out.setstate(std::ios::badbit);
  EXPECT_FALSE(rcli::run_replica(rcli::ReplicaArgs{}, dir.path(), false, in, out, err));
}

}  // namespace

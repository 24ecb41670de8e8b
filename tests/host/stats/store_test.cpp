// The call journal file: creation, migration, batch writes, purge, locking.
#include <gtest/gtest.h>

#include "host/stats/store.hpp"
#include "tests/host/stats/stats_fixture.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace st = quillmere::host::stats::store;
using quillmere::test::mode_of;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;
using quillmere::test::stats::LockHolder;
using quillmere::test::stats::row;
using quillmere::test::stats::sqlite;

// Exercises the journal through its store functions and checks the outcome from outside, by
// running SQL on the same file, so the assertions cover what reached the disk and not just what
// the store reports. A test makes a temporary config directory, opens the journal in its stats
// subdirectory, writes with insert_batch, upsert_session or purge, and then queries calls,
// sessions and meta. Cases about old or damaged files plant the file first and open it afterwards.
// The helper here records a failed open as a non-fatal failure and returns null, so it takes an
// ASSERT on the pointer to stop the test.
std::unique_ptr<st::JournalStore> stats_store_open_ok(const std::filesystem::path& cfg) {
  auto s = st::open_journal(cfg);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
  return s ? std::move(*s) : nullptr;
}

TEST(JournalStore, FreshOpenCreatesTheWholeSchemaPrivately) {
  TempDir t;
  auto s = stats_store_open_ok(t / "cfg");
  const auto db = t / "cfg" / "stats" / "journal.db";
  EXPECT_EQ(s->path(), db);
  EXPECT_EQ(mode_of(t / "cfg" / "stats"), 0700u);
  EXPECT_EQ(mode_of(db), 0600u);
  // SQLite creates and removes the two side files as it needs them, so their mode is checked when
  // they exist and their absence is no failure.
  for (const auto& side : {"journal.db-wal", "journal.db-shm"}) {
    if (std::filesystem::exists(t / "cfg" / "stats" / side)) {
      EXPECT_EQ(mode_of(t / "cfg" / "stats" / side), 0600u);
    }
  }
  // Column order matters: the first twelve are those of the old layout and the last seven are the
  // added ones. ALTER TABLE appends at the end, so a migrated file comes out in this same order.
  EXPECT_EQ(sqlite(db, "SELECT group_concat(name, ',') FROM pragma_table_info('calls')"),
            "id,ts_ms,duration_ms,gate_ms,session_id,tool,action,plugin,outcome,error_class,gated,approval,"
            "params_json,result_bytes,result_sample,result_truncated,profile_id,dispatch_id,identity_incarnation\n");
  // WAL mode is stored in the database file itself, which is why a separate connection can see it.
  EXPECT_EQ(sqlite(db, "PRAGMA journal_mode"), "wal\n");
  // SQLite names its automatic indexes with a sqlite_ prefix, so this filter leaves them out of
  // the list.
  EXPECT_EQ(sqlite(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name"),
            "idx_calls_dispatch\nidx_calls_gated\nidx_calls_outcome\nidx_calls_plugin\nidx_calls_session\nidx_calls_tool\n"
            "idx_calls_tool_action\n"
            "idx_calls_tool_latency\nidx_calls_tool_outcome\nidx_calls_ts\n");
  EXPECT_EQ(sqlite(db, "SELECT key FROM meta ORDER BY key"), "created_ms\ndropped_records\nschema_version\n");
  // Sorted by key, dropped_records comes before schema_version: 0 drops, then version 3.
  EXPECT_EQ(sqlite(db, "SELECT value FROM meta WHERE key IN ('schema_version', 'dropped_records') ORDER BY key"),
            "0\n3\n");
  // Two layers: the outer result says whether the read worked, the inner optional whether the key
  // exists. A missing key would become "" below and fail the comparison.
  auto v = st::meta_value(*s, "schema_version");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value_or(""), "3");
}

// A journal written by an older release: twelve columns and an old version mark.
void make_legacy(const std::filesystem::path& cfg, const std::optional<std::string>& version) {
  // SQLite creates a missing file but not a missing directory.
  std::filesystem::create_directories(cfg / "stats");
  // This layout has neither indexes nor a sessions table. The created_ms of 42 and the single row
  // are there so that a test can tell a migrated file from one that was built anew.
  std::string sql =
      "CREATE TABLE calls (id INTEGER PRIMARY KEY AUTOINCREMENT, ts_ms INTEGER NOT NULL, duration_ms INTEGER NOT "
      "NULL, gate_ms INTEGER NOT NULL DEFAULT 0, session_id TEXT NOT NULL, tool TEXT NOT NULL, action TEXT, plugin "
      "TEXT, outcome TEXT NOT NULL CHECK (outcome IN ('ok','error')), error_class TEXT, gated INTEGER NOT NULL "
      "DEFAULT 0, approval TEXT CHECK (approval IN ('approved','denied','expired') OR approval IS NULL));"
      "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "INSERT INTO meta VALUES ('created_ms', '42');"
      "INSERT INTO calls (ts_ms, duration_ms, session_id, tool, outcome) VALUES (5, 1, 'old', 'legacy_tool', 'ok');";
  // Without a version the row is left out entirely, which gives a file with no version mark. The
  // text goes into the SQL unescaped, so it must not contain a quote.
  if (version) sql += "INSERT INTO meta VALUES ('schema_version', '" + *version + "');";
  sqlite(cfg / "stats" / "journal.db", sql);
}

TEST(JournalStore, MigratesOlderFilesAndRespectsNewerVersions) {
  struct Case {
    std::optional<std::string> version;
    std::string expected;
  };
  // A lower version, one that is not a number and a missing one all end up as 3, while 7 is higher
  // than 3 and stays. The checks in the loop are the same for each case, so the file marked 7 also
  // gains the missing columns and indexes.
  for (const Case& c : {Case{"2", "3"}, Case{"abc", "3"}, Case{std::nullopt, "3"}, Case{"7", "7"}}) {
    TempDir t;
    make_legacy(t / "cfg", c.version);
    auto s = stats_store_open_ok(t / "cfg");
    ASSERT_TRUE(s);
    const auto db = t / "cfg" / "stats" / "journal.db";
    EXPECT_EQ(sqlite(db, "SELECT value FROM meta WHERE key = 'schema_version'"), c.expected + "\n");
    EXPECT_EQ(sqlite(db, "SELECT value FROM meta WHERE key = 'created_ms'"), "42\n") << "never rewritten";
    // 12 old columns plus 7 added ones.
    EXPECT_EQ(sqlite(db, "SELECT count(*) FROM pragma_table_info('calls')"), "19\n");
    // The report indexes are added to the old file, and the reports read them.
    EXPECT_EQ(sqlite(db, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_calls_%'"),
              "10\n");
    // A covering index answers the query by itself, without reading the table rows, which hold the
    // bulky parameters and samples.
    EXPECT_NE(sqlite(db, "EXPLAIN QUERY PLAN SELECT plugin, COUNT(*) FROM calls GROUP BY plugin")
                  .find("COVERING INDEX idx_calls_plugin"),
              std::string::npos);
    // The gated calls, newest first, from their own index: no walk of the others.
    const std::string gated = sqlite(db, "EXPLAIN QUERY PLAN SELECT id FROM calls WHERE gated = 1 ORDER BY ts_ms DESC, "
                                         "id DESC LIMIT 50");
    EXPECT_NE(gated.find("idx_calls_gated"), std::string::npos) << gated;
    // A temporary B-tree in the plan would mean a separate sort. Without one, the index already
    // delivers the rows in the requested order and LIMIT 50 can stop early.
    EXPECT_EQ(gated.find("TEMP B-TREE"), std::string::npos) << gated;
    // Rows from before a column read as without it: no identity stamp either.
    EXPECT_EQ(sqlite(db, "SELECT quote(params_json), quote(result_bytes), result_truncated, quote(profile_id), "
                         "quote(identity_incarnation) FROM calls"),
              "NULL|NULL|0|NULL|NULL\n");
    // The store works with whatever version it found.
    auto n = st::insert_batch(*s, {row(6, "new_tool")}, std::nullopt, 0);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 1u);
  }
}

TEST(JournalStore, PartiallyMigratedFileGetsOnlyTheMissingColumns) {
  TempDir t;
  make_legacy(t / "cfg", "2");
  const auto db = t / "cfg" / "stats" / "journal.db";
  // Two of the seven columns exist although the version still says 2, as after a migration that
  // stopped midway. SQLite refuses to add a column twice, so the open has to go by the columns
  // present and not by the version alone.
  sqlite(db, "ALTER TABLE calls ADD COLUMN params_json TEXT; ALTER TABLE calls ADD COLUMN result_bytes INTEGER;");
  ASSERT_TRUE(stats_store_open_ok(t / "cfg"));
  // cid counts from 0, so 12 is the first column after the old twelve.
  EXPECT_EQ(sqlite(db, "SELECT group_concat(name, ',') FROM pragma_table_info('calls') WHERE cid >= 12"),
            "params_json,result_bytes,result_sample,result_truncated,profile_id,dispatch_id,identity_incarnation\n");
}

TEST(JournalStore, BatchSkipsRefusedRowsAndSanitisesClasses) {
  TempDir t;
  auto s = stats_store_open_ok(t / "cfg");
  auto good = row(100, "a");
  good.error_class = "timeout";
  auto bad = row(101, "b");
  bad.outcome = "maybe";  // CHECK refuses it
  auto long_class = row(102, "c");
  // An over-long class and an unregistered one are both replaced, and their rows are kept. A bad
  // outcome, in contrast, costs the row.
  long_class.error_class = std::string(65, 'x');
  auto unknown = row(103, "d");
  unknown.error_class = "not_a_registered_class";
  auto full = row(104, "e");
  full.action = "list";
  full.plugin = "psa";
  full.gated = true;
  full.approval = "denied";
  full.params_json = R"({"a":1})";
  full.result_bytes = 77;
  full.result_sample = "out";
  full.result_truncated = true;
  full.profile_id = "ops";
  auto n = st::insert_batch(*s, {good, bad, long_class, unknown, full}, std::nullopt, 0);
  ASSERT_TRUE(n) << n.error().text();
  // Five rows went in and one was refused. The count is of rows stored, and the refusal does not
  // roll back its neighbours.
  EXPECT_EQ(*n, 4u);
  const auto db = s->path();
  // quote() puts text in quotes and prints NULL bare, so a missing class cannot be mistaken for an
  // empty one. Tool b is absent.
  EXPECT_EQ(sqlite(db, "SELECT tool, quote(error_class) FROM calls ORDER BY id"),
            "a|'timeout'\nc|'plugin_unknown_class'\nd|'plugin_unknown_class'\ne|NULL\n");
  EXPECT_EQ(sqlite(db, "SELECT action, plugin, gated, approval, params_json, result_bytes, result_sample, "
                       "result_truncated, profile_id FROM calls WHERE tool = 'e'"),
            "list|psa|1|denied|{\"a\":1}|77|out|1|ops\n");
}

TEST(JournalStore, SessionAndDropCountersMoveOnlyWithTheirBatch) {
  TempDir t;
  auto s = stats_store_open_ok(t / "cfg");
  ASSERT_TRUE(st::upsert_session(*s, "s1", 1000, 1000, std::nullopt, 4242u));
  // The second call for the same id differs in each value, but the query below shows that just
  // last_ms moves, from 1000 to 2000. Start, client and pid stay as first written, even though the
  // client was still NULL.
  ASSERT_TRUE(st::upsert_session(*s, "s1", 5, 2000, std::string("client"), 1u));
  const auto db = s->path();
  EXPECT_EQ(sqlite(db, "SELECT session_id, started_ms, last_ms, quote(client), pid FROM sessions"),
            "s1|1000|2000|NULL|4242\n");

  // No rows, a drop count: only the counter moves.
  ASSERT_TRUE(st::insert_batch(*s, {}, std::nullopt, 5));
  // No rows, nothing to add: an empty transaction.
  ASSERT_TRUE(st::insert_batch(*s, {}, std::nullopt, 0));
  // The stamp moves last_ms from 2000 to 3000, and the counter reaches 5 + 0 + 2 = 7: drop counts
  // are added, not overwritten.
  ASSERT_TRUE(st::insert_batch(*s, {row(1, "t")}, st::SessionStamp{"s1", 3000}, 2));
  EXPECT_EQ(sqlite(db, "SELECT value FROM meta WHERE key = 'dropped_records'"), "7\n");
  EXPECT_EQ(sqlite(db, "SELECT last_ms FROM sessions"), "3000\n");
  // An unknown session is not created by a batch.
  ASSERT_TRUE(st::insert_batch(*s, {row(2, "t", "s2")}, st::SessionStamp{"s2", 4000}, 0));
  EXPECT_EQ(sqlite(db, "SELECT count(*) FROM sessions"), "1\n");
}

TEST(JournalStore, LockedJournalFailsTheWholeBatchAfterTheBusyTimeout) {
  TempDir t;
  auto s = stats_store_open_ok(t / "cfg");
  {
    // 3 outlasts the store's wait for a lock and 0.5 further down does not. The busy timeout has
    // to stay between the two, or one half of this test fails.
    LockHolder lock(s->path(), 3);
    auto n = st::insert_batch(*s, {row(1, "a"), row(2, "b")}, std::nullopt, 9);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().is_busy()) << n.error().text();
    EXPECT_TRUE(n.error().text().starts_with("stats: sqlite error: ")) << n.error().text();
  }
  EXPECT_EQ(sqlite(s->path(), "SELECT count(*) FROM calls"), "0\n");
  // The 9 drops share the transaction with the rows, so a failed batch leaves both untouched and
  // the caller can hand in the same count again without counting it twice.
  EXPECT_EQ(sqlite(s->path(), "SELECT value FROM meta WHERE key = 'dropped_records'"), "0\n");
  // A short lock is waited out and the batch lands.
  {
    LockHolder lock(s->path(), 0.5);
    auto n = st::insert_batch(*s, {row(1, "a"), row(2, "b")}, std::nullopt, 0);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 2u);
  }
}

TEST(JournalStore, PurgeScopes) {
  TempDir t;
  auto s = stats_store_open_ok(t / "cfg");
  ASSERT_TRUE(st::upsert_session(*s, "s1", 1, 1, std::nullopt, std::nullopt));
  ASSERT_TRUE(st::upsert_session(*s, "s2", 1, 1, std::nullopt, std::nullopt));
  ASSERT_TRUE(st::insert_batch(*s, {row(10, "a", "s1"), row(20, "b", "s1"), row(30, "c", "s2")}, std::nullopt, 3));
  const auto db = s->path();

  ASSERT_TRUE(st::purge(*s, {st::PurgeScope::Before{20}}));
  EXPECT_EQ(sqlite(db, "SELECT group_concat(ts_ms) FROM calls"), "20,30\n") << "the bound itself is kept";
  // The bound 31 removes 20 and 30, so both sessions are now without calls. The new row at 40
  // belongs to s1, which leaves s2 as the one empty session for the next purge.
  ASSERT_TRUE(st::purge(*s, {st::PurgeScope::Before{31}}));
  ASSERT_TRUE(st::insert_batch(*s, {row(40, "d", "s1")}, std::nullopt, 0));
  ASSERT_TRUE(st::purge(*s, {st::PurgeScope::EmptySessions{}}));
  EXPECT_EQ(sqlite(db, "SELECT group_concat(session_id) FROM sessions"), "s1\n");
  ASSERT_TRUE(st::purge(*s, {st::PurgeScope::All{}}));
  EXPECT_EQ(sqlite(db, "SELECT (SELECT count(*) FROM calls) || '/' || (SELECT count(*) FROM sessions)"), "0/0\n");
  // Even the full purge keeps the drop counter from the first batch.
  EXPECT_EQ(sqlite(db, "SELECT value FROM meta WHERE key = 'dropped_records'"), "3\n");
  // Ids are never reused.
  ASSERT_TRUE(st::insert_batch(*s, {row(50, "e")}, std::nullopt, 0));
  // Four rows were stored before, so the next id is 5. AUTOINCREMENT remembers the highest id
  // handed out; a plain integer key would start again at 1 in an emptied table.
  EXPECT_EQ(sqlite(db, "SELECT id FROM calls"), "5\n");
}

TEST(JournalStore, OpenFailures) {
  TempDir t;
  // Read-only open of a missing journal fails and creates nothing.
  auto ro = st::open_readonly(t / "cfg");
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().kind, st::StatsStoreError::Kind::Sqlite);
  EXPECT_FALSE(std::filesystem::exists(t / "cfg"));

  // A synced folder is refused before anything is created.
  auto synced = st::open_journal(t / "Dropbox" / "cfg");
  // Nothing exists at this path yet, so the refusal must come from the folder name in it.
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().kind, st::StatsStoreError::Kind::Placement);
  EXPECT_EQ(synced.error().class_name(), "synced_dir");
  EXPECT_EQ(synced.error().text(), synced.error().placement.text());
  EXPECT_FALSE(std::filesystem::exists(t / "Dropbox"));

  // A damaged file is reported and left exactly as it was.
  std::string junk;
  // Computed bytes give the same file on each run. They start with 13 and 7932 & 0xFF = 252, which
  // is not how a SQLite header begins.
  for (int i = 0; i < 8192; ++i) junk += static_cast<char>((i * 7919 + 13) & 0xFF);
  write_file(t / "bad" / "stats" / "journal.db", junk);
  auto bad = st::open_journal(t / "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().class_name(), "sqlite_error");
  EXPECT_EQ(read_file(t / "bad" / "stats" / "journal.db"), junk);
}

// The journal's write-ahead log taken by name from under the writer's open
// connection: another connection (another process's) then finds the WAL
// index counting pages the file at the name lacks, and fails with an I/O
// error for as long as the writer keeps the old log open. The writer's next
// batch notices, copies its log back into the journal, reopens and lands; the
// other connection then opens and writes; no committed row is lost.
TEST(JournalStore, ALogTakenFromUnderTheWriterIsCopiedBackAndTheJournalServesAgain) {
  // Each way of displacing the log gets its own directory and journal, so one case cannot affect
  // the next.
  for (const auto& moved : quillmere::test::stats::log_displacements()) {
    TempDir t;
    auto writer = stats_store_open_ok(t / "cfg");
    ASSERT_TRUE(writer);
    // Three batches of two rows, with times 0 to 5: six rows in total.
    for (int b = 0; b < 3; ++b)
      ASSERT_TRUE(st::insert_batch(*writer, {row(2 * b, "a"), row(2 * b + 1, "b")}, std::nullopt, 0));
    // SQLite finds the log by adding -wal to the database's full file name.
    const std::filesystem::path wal = writer->path().string() + "-wal";
    ASSERT_GT(std::filesystem::file_size(wal), 0u) << "the rows wait in the log";
    moved.run(wal);
    auto n = st::insert_batch(*writer, {row(100, "after")}, std::nullopt, 0);
    ASSERT_TRUE(n) << moved.what << ": " << n.error().text();
    // The writer stays open here, so the second connection has to work beside it and not merely
    // after it.
    auto other = st::open_journal(t / "cfg");
    ASSERT_TRUE(other) << moved.what << ": " << other.error().text();
    auto m = st::insert_batch(**other, {row(101, "other")}, std::nullopt, 0);
    ASSERT_TRUE(m) << moved.what << ": " << m.error().text();
    // 6 rows from before, 1 from the writer and 1 from the other connection make 8.
    EXPECT_EQ(sqlite(writer->path(), "SELECT count(*) FROM calls; PRAGMA integrity_check"), "8\nok\n") << moved.what;
  }
}

TEST(JournalStore, PoisonedLockRefusesEveryLaterOperation) {
  TempDir t;
  auto s = stats_store_open_ok(t / "cfg");
  try {
    // The guard lives inside the try block, so unwinding destroys it while the exception is in
    // flight. That is what poisons the lock; a guard released normally would not.
    auto g = s->lock();
    ASSERT_TRUE(g);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto n = st::insert_batch(*s, {row(1, "a")}, std::nullopt, 0);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, st::StatsStoreError::Kind::LockPoisoned);
  EXPECT_EQ(n.error().text(), "stats: journal connection lock poisoned");
  EXPECT_EQ(n.error().class_name(), "lock_poisoned");
  EXPECT_FALSE(st::purge(*s, {st::PurgeScope::All{}}));
  EXPECT_FALSE(st::meta_value(*s, "schema_version"));
  // The poison belongs to this store object, not to the file, so a separate connection still reads
  // the journal and finds that the refused batch wrote nothing.
  EXPECT_EQ(sqlite(s->path(), "SELECT count(*) FROM calls"), "0\n");
}

TEST(JournalStore, ParseI64) {
  EXPECT_EQ(st::parse_i64("+12"), 12);
  EXPECT_EQ(st::parse_i64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(st::parse_i64("9223372036854775807"), INT64_MAX);
  // The long number is INT64_MAX + 1 and must be refused, not wrapped. The others show that a sign
  // needs digits, that spaces are not trimmed, and that "0x10" does not pass as the 0 it starts
  // with.
  for (const char* bad : {"", "+", "abc", "9223372036854775808", " 1", "1 ", "0x10"})
    EXPECT_FALSE(st::parse_i64(bad)) << bad;
}

}  // namespace

// The access audit log: rows as sqlite3 reads them, paging, the summary, the
// client address rules and text limits.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "host/access_audit/access_log.hpp"
#include "tests/host/stats/stats_fixture.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace aa = quillmere::host::access_audit;
using quillmere::test::mode_of;
using quillmere::test::TempDir;
using quillmere::test::stats::sqlite;

std::unique_ptr<aa::AccessLog> open_ok(const std::filesystem::path& cfg) {
  auto log = aa::AccessLog::open(cfg);
  EXPECT_TRUE(log) << (log ? "" : log.error().text());
  return log ? std::move(*log) : nullptr;
}

TEST(AccessLog, RowsAreStoredTrimmedAndClipped) {
  TempDir t;
  auto log = open_ok(t / "cfg");
  const auto db = t / "cfg" / "access_audit" / "access.db";
  EXPECT_EQ(mode_of(t / "cfg" / "access_audit"), 0700u);
  EXPECT_EQ(mode_of(db), 0600u);
  EXPECT_EQ(sqlite(db, "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(sqlite(db, "SELECT group_concat(name) FROM pragma_table_info('events')"),
            "id,ts_ms,identity_id,event,ip,user_agent,detail,outcome\n");
  EXPECT_EQ(sqlite(db, "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = 'index' AND "
                       "name LIKE 'idx_%' ORDER BY name)"),
            "idx_access_events_identity,idx_access_events_kind,idx_access_events_ts\n");

  auto id = aa::insert_event(*log, aa::AccessEventKind::LoginOk, std::string(" alice "),
                             {std::string("203.0.113.9"), std::string(300, 'u')}, std::string("oauth authorize complete"),
                             "ok");
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, 1);
  ASSERT_TRUE(aa::insert_event(*log, aa::AccessEventKind::TotpReset, std::string("   "), {}, std::string("  "), "  "));
  ASSERT_TRUE(aa::insert_event(*log, aa::AccessEventKind::LoginFail, std::nullopt, {std::string("10.0.0.1"), std::string(256, 'v')},
                               std::string("identity not found"), "error"));
  EXPECT_EQ(sqlite(db, "SELECT id, quote(identity_id), event, quote(ip), quote(length(user_agent)), quote(detail), outcome "
                       "FROM events ORDER BY id"),
            "1|'alice'|login_ok|'203.0.113.9'|256|'oauth authorize complete'|ok\n"
            "2|NULL|totp_reset|NULL|NULL|NULL|ok\n"
            "3|NULL|login_fail|'10.0.0.1'|256|'identity not found'|error\n");
  EXPECT_EQ(sqlite(db, "SELECT substr(user_agent, 255) FROM events WHERE id = 1"), "u\xE2\x80\xA6\n");
  EXPECT_EQ(sqlite(db, "SELECT user_agent = printf('%.256c', 'v') FROM events WHERE id = 3"), "1\n");
}

TEST(AccessLog, ListingPagesNewestFirst) {
  TempDir t;
  auto log = open_ok(t / "cfg");
  const auto db = t / "cfg" / "access_audit" / "access.db";
  sqlite(db,
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
         "INSERT INTO events (ts_ms, identity_id, event) SELECT (i + 1) / 2, CASE WHEN i % 3 = 0 THEN 'bob' ELSE 'alice' END, "
         "CASE WHEN i % 2 = 0 THEN 'login_ok' ELSE 'mcp_access' END FROM n;");
  auto page = [&](aa::AccessEventQuery q) { return log->list_events(q).value(); };
  EXPECT_EQ(page({}).size(), 50u);
  EXPECT_EQ(page({.limit = -3}).size(), 50u);
  EXPECT_EQ(page({.limit = 1000}).size(), 500u);
  auto first = page({.limit = 2});
  EXPECT_EQ(first[0].ts_ms, first[1].ts_ms);
  EXPECT_GT(first[0].id, first[1].id) << "same time: the higher id first";
  EXPECT_EQ(page({.limit = 1, .offset = -5})[0].id, first[0].id);
  EXPECT_EQ(page({.limit = 2, .offset = 1})[0].id, first[1].id);
  for (const auto& e : page({.identity_id = "bob", .event = "login_ok", .limit = 500})) {
    EXPECT_EQ(e.identity_id, "bob");
    EXPECT_EQ(e.event, "login_ok");
  }
  EXPECT_EQ(page({.identity_id = "bob", .event = "login_ok", .limit = 500}).size(), 100u);
  EXPECT_TRUE(page({.identity_id = " bob"}).empty()) << "list filters are not trimmed";
}

TEST(AccessLog, SummaryOfOneIdentity) {
  TempDir t;
  auto log = open_ok(t / "cfg");
  const auto db = t / "cfg" / "access_audit" / "access.db";
  sqlite(db,
         "INSERT INTO events (ts_ms, identity_id, event, ip, user_agent) VALUES "
         "(10, 'alice', 'login_ok', '1.1.1.1', 'ua1'), (30, 'alice', 'login_ok', '2.2.2.2', 'ua2'),"
         "(20, 'alice', 'login_fail', '', NULL), (40, 'alice', 'mcp_access', '2.2.2.2', 'ua2'),"
         "(50, 'bob', 'mcp_access', '9.9.9.9', 'x');");
  auto s = log->summary("  alice ");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->identity_id, "alice");
  EXPECT_EQ(s->login_ok_total, 2);
  EXPECT_EQ(s->login_fail_total, 1);
  EXPECT_EQ(s->mcp_access_total, 1);
  EXPECT_EQ(s->last_login_ms, 30);
  EXPECT_EQ(s->last_login_ip, "2.2.2.2");
  EXPECT_EQ(s->last_login_ua, "ua2");
  EXPECT_EQ(s->last_mcp_ms, 40);
  EXPECT_EQ(s->distinct_ips, 2);
  EXPECT_EQ(s->distinct_user_agents, 2);
  auto none = log->summary("carol");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->login_ok_total + none->login_fail_total + none->mcp_access_total + none->distinct_ips, 0);
  EXPECT_FALSE(none->last_login_ms);
  EXPECT_FALSE(none->last_mcp_ip);
}

TEST(AccessLog, ClientAddress) {
  using H = aa::Headers;
  struct Case {
    std::string peer;
    H headers;
    std::string expected;
  };
  const std::string long_hop(129, '1');
  const Case cases[] = {
      // Behind a local proxy the forwarding headers name the client.
      {"127.0.0.1:5000", {{"X-Forwarded-For", " 198.51.100.7 , 10.0.0.1"}}, "198.51.100.7"},
      {"127.0.0.1:5000", {{"x-forwarded-for", ",198.51.100.7"}, {"x-real-ip", "198.51.100.8"}}, "198.51.100.8"},
      {"[::1]:443", {{"x-forwarded-for", long_hop}, {"cf-connecting-ip", "198.51.100.9"}}, "198.51.100.9"},
      {"127.0.0.1", {{"x-forwarded-for", "198.51.100.7\xC3\xA9"}}, "127.0.0.1"},
      {"127.0.0.1", {{"x-real-ip", "first"}, {"x-real-ip", "second"}}, "first"},
      // A remote client cannot choose the address that is recorded.
      {"203.0.113.5:40000", {{"x-forwarded-for", "127.0.0.1"}, {"x-real-ip", "1.2.3.4"}}, "203.0.113.5:40000"},
      {"  ", {}, "unknown"},
      {"", {{"x-forwarded-for", "1.2.3.4"}}, "unknown"},
  };
  for (const auto& k : cases) EXPECT_EQ(aa::client_ip(k.peer, k.headers), k.expected) << k.peer;

  EXPECT_TRUE(aa::is_loopback_peer("127.8.9.10:1"));
  EXPECT_TRUE(aa::is_loopback_peer("::ffff:127.0.0.1"));
  EXPECT_FALSE(aa::is_loopback_peer("128.0.0.1"));
  EXPECT_FALSE(aa::is_loopback_peer("localhost"));

  auto c = aa::client_from_headers("10.1.1.1:9", {{"User-Agent", "  curl/8  "}});
  EXPECT_EQ(c.ip, "10.1.1.1:9");
  EXPECT_EQ(c.user_agent, "curl/8");
  EXPECT_FALSE(aa::client_from_headers("10.1.1.1", {{"user-agent", "bad\x01"}}).user_agent);
  EXPECT_FALSE(aa::client_from_headers("10.1.1.1", {{"user-agent", "   "}}).user_agent);
}

TEST(AccessLog, ClipText) {
  EXPECT_EQ(aa::clip_text("  abc  ", 3), "abc");
  EXPECT_EQ(aa::clip_text("abcd", 3), "ab\xE2\x80\xA6");
  EXPECT_EQ(aa::clip_text("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3), "\xC3\xA9\xC3\xA9\xE2\x80\xA6");
  EXPECT_EQ(aa::clip_text("\xE2\x80\x83", 5), "") << "Unicode white space is trimmed";
}

TEST(AccessLog, FailuresNeverReachTheWriter) {
  TempDir t;
  // A synced folder: the placement refuses, the record is dropped with a warning.
  aa::record(t / "Dropbox" / "cfg", aa::AccessEventKind::McpAccess, std::string("alice"), {}, std::nullopt, "ok");
  EXPECT_FALSE(std::filesystem::exists(t / "Dropbox"));
  auto refused = aa::AccessLog::open(t / "Dropbox" / "cfg");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().class_name(), "synced_dir");

  aa::record(t / "cfg", aa::AccessEventKind::TokenIssued, std::string("alice"), {}, std::string("client-1"), "ok");
  EXPECT_EQ(sqlite(t / "cfg" / "access_audit" / "access.db", "SELECT event, detail FROM events"),
            "token_issued|client-1\n");

  auto log = open_ok(t / "cfg");
  log->poison();
  auto r = aa::insert_event(*log, aa::AccessEventKind::LoginOk, std::nullopt, {}, std::nullopt, "ok");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "access_audit: lock poisoned");
  EXPECT_EQ(r.error().class_name(), "lock_poisoned");
  EXPECT_FALSE(log->list_events({}));
}

// Another connection holding the log's write lock past the busy wait: a
// committed record says it was not written, through the running writer and
// without one; once the lock is gone it is written again.
TEST(AccessLog, ACommittedRecordReportsALogItCouldNotWrite) {
  TempDir t;
  const auto cfg = t / "cfg";
  const auto db = cfg / "access_audit" / "access.db";
  ASSERT_TRUE(aa::AccessLog::open(cfg));
  for (const bool with_writer : {true, false}) {
    auto writer = with_writer ? aa::BatchedWriter::start(cfg) : nullptr;
    ASSERT_EQ(writer != nullptr, with_writer);
    const std::string who = with_writer ? "queued" : "direct";
    {
      SQLite::Database holder(db.string(), SQLite::OPEN_READWRITE);
      holder.exec("BEGIN IMMEDIATE");
      EXPECT_FALSE(aa::record_committed(cfg, aa::AccessEventKind::LoginOk, who, {}, std::string("oauth"), "ok")) << who;
      holder.exec("ROLLBACK");
    }
    EXPECT_TRUE(aa::record_committed(cfg, aa::AccessEventKind::TokenIssued, who, {}, std::string("oauth"), "ok")) << who;
    EXPECT_EQ(sqlite(db, "SELECT group_concat(event, ',') FROM events WHERE identity_id = '" + who + "'"),
              "token_issued\n")
        << who;
  }
}

// A reservation takes the log's write lock before anything is spent: while
// another connection holds it, none is had; one held keeps every other writer
// out until it ends; its rows are written only by its commit; a `record` made
// on the reserving thread meanwhile (with or without a running writer) is
// written once the reservation ends rather than waiting on its own lock.
TEST(AccessLog, AReservationHoldsTheWriteLockAndWritesOnlyWhatItCommits) {
  TempDir t;
  const auto cfg = t / "cfg";
  const auto db = cfg / "access_audit" / "access.db";
  ASSERT_TRUE(aa::AccessLog::open(cfg));
  const auto events_of = [&](const std::string& who) {
    return sqlite(db, "SELECT group_concat(event, ',') FROM (SELECT event FROM events WHERE identity_id = '" + who +
                          "' ORDER BY id)");
  };
  {
    SQLite::Database holder(db.string(), SQLite::OPEN_READWRITE);
    holder.exec("BEGIN IMMEDIATE");
    EXPECT_FALSE(aa::Reservation::take(cfg));
    holder.exec("ROLLBACK");
  }
  for (const bool with_writer : {true, false}) {
    auto writer = with_writer ? aa::BatchedWriter::start(cfg) : nullptr;
    const std::string who = with_writer ? "queued" : "direct";
    {
      auto dropped = aa::Reservation::take(cfg);
      ASSERT_TRUE(dropped) << dropped.error().text();
      ASSERT_TRUE(dropped->add(aa::AccessEventKind::LoginOk, who, {}, std::string("dropped"), "ok"));
    }
    auto rows = aa::Reservation::take(cfg);
    ASSERT_TRUE(rows) << rows.error().text();
    SQLite::Database other(db.string(), SQLite::OPEN_READWRITE);
    EXPECT_THROW(other.exec("BEGIN IMMEDIATE"), SQLite::Exception) << who;
    ASSERT_TRUE(rows->add(aa::AccessEventKind::PasswordChanged, who, {}, std::string("first"), "ok"));
    aa::record(cfg, aa::AccessEventKind::TokenRevoked, who, {}, std::string("meanwhile"), "ok");
    ASSERT_TRUE(rows->add(aa::AccessEventKind::LoginOk, who, {}, std::string("second"), "ok"));
    ASSERT_TRUE(rows->commit());
    EXPECT_FALSE(rows->held());
    if (writer) writer->flush();
    EXPECT_EQ(events_of(who), "password_changed,login_ok,token_revoked\n") << who;
  }
}

// The log's write-ahead log taken by name from under the running writer's
// connection: a sign-in's reservation (a connection of its own) finds the WAL
// index counting pages the file at the name lacks and meets an I/O error, at
// most once: it has the writer copy its log back and close it. The next
// reservation serves, the writer writes again, nothing committed is lost.
TEST(AccessLog, ALogTakenFromUnderTheWriterIsCopiedBackAndSignInsServeAgain) {
  for (const auto& moved : quillmere::test::stats::log_displacements()) {
    TempDir t;
    const auto cfg = t / "cfg";
    const auto db = cfg / "access_audit" / "access.db";
    auto writer = aa::BatchedWriter::start(cfg);
    ASSERT_TRUE(writer);
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(writer->queue(aa::AccessEventKind::McpAccess, std::string("before"), {}, std::nullopt, "ok"));
    writer->flush();
    ASSERT_TRUE(aa::record_committed(cfg, aa::AccessEventKind::LoginOk, std::string("before"), {}, std::nullopt, "ok"));
    std::filesystem::path wal = db;
    wal += "-wal";
    ASSERT_GT(std::filesystem::file_size(wal), 0u) << "the rows wait in the log";
    moved.run(wal);
    bool served = false;
    for (int use = 0; use < 2 && !served; ++use) {
      auto rows = aa::Reservation::take(cfg);
      served = rows && rows->add(aa::AccessEventKind::LoginOk, std::string("after"), {}, std::nullopt, "ok") &&
               rows->commit();
    }
    EXPECT_TRUE(served) << moved.what;
    EXPECT_TRUE(aa::record_committed(cfg, aa::AccessEventKind::TokenIssued, std::string("after"), {}, std::nullopt, "ok"))
        << moved.what;
    EXPECT_EQ(sqlite(db, "SELECT identity_id, count(*) FROM events GROUP BY identity_id ORDER BY identity_id; "
                         "PRAGMA integrity_check"),
              "after|2\nbefore|51\nok\n")
        << moved.what;
  }
}

TEST(AccessLog, BatchedWriterKeepsEveryEventThroughAStop) {
  TempDir t;
  const auto cfg = t / "cfg";
  const auto db = cfg / "access_audit" / "access.db";
  constexpr int kThreads = 4, kEach = 50;
  {
    auto writer = aa::BatchedWriter::start(cfg);
    ASSERT_TRUE(writer);
    EXPECT_FALSE(aa::BatchedWriter::start(cfg)) << "one writer per directory";
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; ++n)
      threads.emplace_back([&, n] {
        for (int i = 0; i < kEach; ++i)
          aa::record(cfg, aa::AccessEventKind::McpAccess, "id-" + std::to_string(n), {std::string(" 10.0.0.1 "), {}},
                     std::string("POST /mcp"), "ok");
      });
    for (auto& th : threads) th.join();
    writer->flush();
    EXPECT_EQ(sqlite(db, "SELECT count(*), count(DISTINCT identity_id), min(ip), max(ip) FROM events"),
              std::to_string(kThreads * kEach) + "|4|10.0.0.1|10.0.0.1\n");
    // Straight to the writer, over several batches: every event, in the
    // order queued (the insert is prepared once and reused).
    std::string expected;
    for (int i = 0; i < 600; ++i) {
      if (i == 300) writer->flush();
      ASSERT_TRUE(writer->queue(aa::AccessEventKind::McpAccess, std::string("seq"), {}, "n" + std::to_string(i), "ok"));
      expected += "n" + std::to_string(i) + (i + 1 < 600 ? "," : "\n");
    }
    writer->flush();
    EXPECT_EQ(sqlite(db, "SELECT group_concat(detail, ',') FROM (SELECT detail FROM events WHERE identity_id = 'seq' "
                         "ORDER BY id)"),
              expected);
    // What a sign-in or a token answer records is committed before the call
    // returns, with no flush: a process killed after answering has kept it.
    for (const auto kind : {aa::AccessEventKind::LoginOk, aa::AccessEventKind::TokenIssued}) {
      EXPECT_TRUE(aa::record_committed(cfg, kind, std::string("signed-in"), {}, std::string("oauth"), "ok"));
      EXPECT_EQ(sqlite(db, "SELECT group_concat(event, ',') FROM (SELECT event FROM events WHERE identity_id = "
                         "'signed-in' ORDER BY id)"),
                kind == aa::AccessEventKind::LoginOk ? "login_ok\n" : "login_ok,token_issued\n");
    }
    // Queued and not flushed (through either door): the stop writes them.
    for (int i = 0; i < kEach; ++i)
      aa::record(cfg, aa::AccessEventKind::LoginFail, std::string("late"), {}, std::nullopt, "bad_password");
    EXPECT_TRUE(aa::record_queued(cfg, aa::AccessEventKind::LoginFail, std::string("late"), {}, std::nullopt,
                                  "bad_password"));
  }
  EXPECT_EQ(sqlite(db, "SELECT count(*) FROM events WHERE identity_id = 'late' AND outcome = 'bad_password'"),
            std::to_string(kEach + 1) + "\n");
  // With no writer, the queue-only door records nothing and says so.
  EXPECT_FALSE(aa::record_queued(cfg, aa::AccessEventKind::McpAccess, std::string("none"), {}, std::nullopt, "ok"));
  EXPECT_EQ(sqlite(db, "SELECT count(*) FROM events WHERE identity_id = 'none'"), "0\n");
  // With no writer running, an event is written at once.
  aa::record(cfg, aa::AccessEventKind::TokenRevoked, std::string("after"), {}, std::nullopt, "ok");
  EXPECT_EQ(sqlite(db, "SELECT event FROM events WHERE identity_id = 'after'"), "token_revoked\n");
}

}  // namespace

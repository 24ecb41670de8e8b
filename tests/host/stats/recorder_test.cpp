// The stats recorder: rows reach the journal from the writer thread, nothing
// blocks the caller, and every row handed over is either written or counted.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "host/stats/query.hpp"
#include "host/stats/recorder.hpp"
#include "tests/host/stats/stats_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace rec = quillmere::host::stats::recorder;
namespace st = quillmere::host::stats::store;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;
using quillmere::test::stats::LockHolder;
using quillmere::test::stats::sqlite;

std::filesystem::path db_of(const TempDir& t) { return t / "cfg" / "stats" / "journal.db"; }

std::int64_t count_rows(const std::filesystem::path& db) { return std::stoll(sqlite(db, "SELECT count(*) FROM calls")); }
// The rows lost as doctor counts them: the journal's own counter and the
// one beside it for failures the journal could not count.
std::int64_t dropped_records(const std::filesystem::path& db) {
  return std::stoll(sqlite(db, "SELECT value FROM meta WHERE key = 'dropped_records'")) +
         static_cast<std::int64_t>(st::unsaved_rows(db.parent_path().parent_path()));
}

TEST(StatsRecorder, RecordsLandWithEveryFieldAndOneSessionRow) {
  TempDir t;
  std::string session;
  {
    auto r = rec::StatsRecorder::start(t / "cfg");
    ASSERT_EQ(r->state(), rec::StatsRecorder::State::Recording);
    session = r->session_id();
    rec::CallRecord call("psa_tickets");
    call.action = "list";
    call.plugin = "psa";
    call.gated = true;
    call.gate_ms = 40;
    call.approval = "approved_grant";
    call.is_error = true;
    call.error_class = rec::sanitize_error_class("timeout");
    call.profile_id = "ops";
    call.set_params_json(R"({"q":"x"})");
    call.set_result_sample("result text", 11);
    call.started -= std::chrono::milliseconds(50);  // the call began earlier
    r->record(std::move(call));
    for (const char* approval : {"approved", "denied", "expired"}) {
      rec::CallRecord c("gated_tool");
      c.gated = true;
      c.approval = approval;
      r->record(std::move(c));
    }
    r->record(rec::CallRecord("plain"));
    // A gate time beyond the call's own duration is bounded by it.
    rec::CallRecord overlong("overlong");
    overlong.gated = true;
    overlong.gate_ms = 3'600'000;
    r->record(std::move(overlong));
  }
  const auto db = db_of(t);
  EXPECT_EQ(sqlite(db, "SELECT gate_ms <= duration_ms AND duration_ms < 3600000 FROM calls WHERE tool = 'overlong'"),
            "1\n");
  EXPECT_EQ(sqlite(db, "SELECT session_id, tool, action, plugin, outcome, error_class, gated, gate_ms, approval, "
                       "params_json, result_bytes, result_sample, result_truncated, profile_id FROM calls WHERE id = 1"),
            session + "|psa_tickets|list|psa|error|timeout|1|40|approved|{\"q\":\"x\"}|11|result text|0|ops\n");
  EXPECT_GE(std::stoll(sqlite(db, "SELECT duration_ms FROM calls WHERE id = 1")), 50) << "gate time included";
  EXPECT_EQ(sqlite(db, "SELECT group_concat(quote(approval)) FROM calls WHERE id > 1 AND tool <> 'overlong'"),
            "'approved','denied','expired',NULL\n");
  EXPECT_EQ(sqlite(db, "SELECT outcome, gate_ms, gated FROM calls WHERE tool = 'plain'"), "ok|0|0\n");
  EXPECT_EQ(sqlite(db, "SELECT session_id, pid, quote(client), last_ms >= started_ms FROM sessions"),
            session + "|" + std::to_string(::getpid()) + "|NULL|1\n");
  EXPECT_EQ(dropped_records(db), 0);
}

TEST(StatsRecorder, SessionIdIs32HexDigitsAndUnique) {
  const auto a = rec::make_session_id();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, rec::make_session_id());
}

TEST(StatsRecorder, UnusableJournalDisablesRecordingAndLeavesTheFileAlone) {
  TempDir t;
  std::string junk(16384, '\0');
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 2654435761u) >> 13);
  write_file(db_of(t), junk);
  {
    auto r = rec::StatsRecorder::start(t / "cfg");
    EXPECT_EQ(r->state(), rec::StatsRecorder::State::Disabled);
    EXPECT_TRUE(r->disabled_reason().starts_with("stats: sqlite error: ")) << r->disabled_reason();
    for (int i = 0; i < 10; ++i) r->record(rec::CallRecord("t"));
    EXPECT_EQ(r->dropped(), 0u) << "a disabled recorder counts nothing";
  }
  EXPECT_EQ(read_file(db_of(t)), junk);

  auto synced = rec::StatsRecorder::start(t / "OneDrive" / "cfg");
  EXPECT_EQ(synced->state(), rec::StatsRecorder::State::Disabled);
  EXPECT_NE(synced->disabled_reason().find("synced folder"), std::string::npos);
}

TEST(StatsRecorder, QueueIsBoundedAndDrainsAfterTheSenderCloses) {
  rec::RowQueue q(4096);
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(q.try_push(st::JournalRow{}));
  EXPECT_FALSE(q.try_push(st::JournalRow{})) << "the 4097th unconsumed row is refused";
  st::JournalRow out;
  EXPECT_EQ(q.try_pop(out), rec::RowQueue::Pop::Row);
  EXPECT_TRUE(q.try_push(st::JournalRow{}));
  q.close_sender();
  int drained = 0;
  while (q.pop_wait(out, std::chrono::milliseconds(1)) == rec::RowQueue::Pop::Row) ++drained;
  EXPECT_EQ(drained, 4096);
  EXPECT_EQ(q.pop_wait(out, std::chrono::milliseconds(1)), rec::RowQueue::Pop::Closed);

  rec::RowQueue gone(4);
  gone.close_receiver();
  EXPECT_FALSE(gone.try_push(st::JournalRow{}));
  rec::RowQueue idle(4);
  EXPECT_EQ(idle.pop_wait(out, std::chrono::milliseconds(5)), rec::RowQueue::Pop::Empty);
}

// The writer's batches: a full batch is taken at once, a partial one once its
// oldest row has waited out the linger or the sender has gone.
TEST(StatsRecorder, BatchesAreTakenFullOrWhenTheirRowsHaveWaitedEnough) {
  using std::chrono::milliseconds;
  const auto forever = std::chrono::duration_cast<milliseconds>(std::chrono::hours(1));
  rec::RowQueue q(4096);
  std::vector<st::JournalRow> batch;
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(q.try_push(st::JournalRow{}));
  EXPECT_EQ(q.take_batch(batch, 100, forever, std::nullopt), rec::RowQueue::Pop::Row);
  EXPECT_EQ(batch.size(), 100u);
  batch.clear();
  EXPECT_EQ(q.take_batch(batch, 100, forever, std::nullopt), rec::RowQueue::Pop::Row);
  EXPECT_EQ(batch.size(), 100u) << "rows left behind are not held for another linger";
  batch.clear();
  EXPECT_EQ(q.take_batch(batch, 100, milliseconds(20), std::nullopt), rec::RowQueue::Pop::Row);
  EXPECT_EQ(batch.size(), 50u);
  batch.clear();
  EXPECT_EQ(q.take_batch(batch, 100, forever, milliseconds(5)), rec::RowQueue::Pop::Empty);

  // A row offered while the writer waits wakes it; the sender's end releases the partial batch.
  std::thread sender([&] {
    q.try_push(st::JournalRow{});
    q.close_sender();
  });
  std::size_t got = 0;
  while (q.take_batch(batch, 100, forever, std::nullopt) == rec::RowQueue::Pop::Row) got = batch.size();
  sender.join();
  EXPECT_EQ(got, 1u);
}

// A backlog is taken in batches, oldest first: no batch holds more rows than
// the batch size, whatever is queued behind it.
TEST(StatsRecorder, BacklogIsTakenInOrderInBatchesOfAtMostTheBatchSize) {
  const auto forever = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(1));
  struct Case {
    std::size_t queued, batch;
    std::vector<std::size_t> takes;
  };
  const Case cases[] = {
      {4096, 1024, {1024, 1024, 1024, 1024}},
      {1000, 300, {300, 300, 300, 100}},
      {250, 100, {100, 100, 50}},
      {60, 100, {60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.queued << " queued, batches of " << c.batch);
    rec::RowQueue q(4096);
    for (std::size_t i = 0; i < c.queued; ++i) {
      st::JournalRow r;
      r.ts_ms = static_cast<std::int64_t>(i);
      ASSERT_TRUE(q.try_push(std::move(r)));
    }
    q.close_sender();
    std::vector<std::size_t> takes;
    std::int64_t next = 0;
    std::vector<st::JournalRow> batch;
    while (q.take_batch(batch, c.batch, forever, std::nullopt) == rec::RowQueue::Pop::Row) {
      takes.push_back(batch.size());
      for (const auto& r : batch) ASSERT_EQ(r.ts_ms, next++);
      batch.clear();
    }
    EXPECT_EQ(takes, c.takes);
  }
}

// A journal held by another connection while the queue fills up to its
// capacity: the writer waits the lock out, writes the backlog in order, and a
// stop right after the last row still writes every row.
TEST(StatsRecorder, FullQueueBehindABusyJournalIsWrittenInOrderAtStop) {
  TempDir t;
  constexpr std::int64_t kRows = static_cast<std::int64_t>(rec::kQueueCapacity);
  std::string session;
  {
    auto r = rec::StatsRecorder::start(t / "cfg");
    ASSERT_EQ(r->state(), rec::StatsRecorder::State::Recording);
    session = r->session_id();
    LockHolder lock(db_of(t), 0.3);
    for (std::int64_t i = 0; i < kRows; ++i) {
      rec::CallRecord call("t" + std::to_string(i % 7));
      call.ts_ms = i + 1;
      call.set_params_json("{\"n\":" + std::to_string(i) + "}");
      r->record(std::move(call));
    }
    EXPECT_EQ(r->dropped(), 0u);
  }
  // The stop waits at most one second; on a loaded machine the writer may
  // finish after it, so wait for the rows rather than for the stop.
  const auto db = db_of(t);
  for (int i = 0; i < 200 && count_rows(db) < kRows; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count_rows(db), kRows);
  EXPECT_EQ(dropped_records(db), 0);
  // Rows are numbered in the order they were written.
  EXPECT_EQ(sqlite(db, "SELECT count(*) FROM calls WHERE ts_ms IS NOT id OR tool IS NOT 't' || ((id - 1) % 7) "
                       "OR params_json IS NOT '{\"n\":' || (id - 1) || '}'"),
            "0\n");
  EXPECT_EQ(sqlite(db, "SELECT count(*), max(last_ms) >= min(started_ms) FROM sessions WHERE session_id = '" +
                           session + "'"),
            "1|1\n");
}

TEST(StatsRecorder, QuietBatchIsWrittenWithoutTeardown) {
  TempDir t;
  auto r = rec::StatsRecorder::start(t / "cfg");
  for (int i = 0; i < 99; ++i) r->record(rec::CallRecord("t"));
  std::int64_t seen = 0;
  for (int i = 0; i < 100 && seen < 99; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = count_rows(db_of(t));
  }
  EXPECT_EQ(seen, 99);
}

// A serving run's end closes the recorder while something else (a call left
// running) still holds it: what was recorded is in the journal when `close`
// returns, and a record that comes with the close or after it is counted as
// unsaved, never lost without a trace.
TEST(StatsRecorder, CloseWritesWhatWasRecordedAndCountsWhatComesAfter) {
  TempDir t;
  auto r = rec::StatsRecorder::start(t / "cfg");
  ASSERT_EQ(r->state(), rec::StatsRecorder::State::Recording);
  for (int i = 0; i < 3; ++i) r->record(rec::CallRecord("before"));
  // Recorders on other threads race the close.
  std::atomic<int> raced{0};
  std::vector<std::thread> others;
  for (int k = 0; k < 4; ++k)
    others.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        r->record(rec::CallRecord("racing"));
        ++raced;
      }
    });
  r->close();
  EXPECT_GE(count_rows(db_of(t)), 3) << "the queued rows are written by the close, not by a later release";
  for (auto& th : others) th.join();
  r->record(rec::CallRecord("after"));
  r->close();  // once only
  EXPECT_EQ(r->state(), rec::StatsRecorder::State::Closing);
  EXPECT_EQ(std::stoll(sqlite(db_of(t), "SELECT count(*) FROM calls WHERE tool = 'after'")), 0);
  EXPECT_EQ(count_rows(db_of(t)) + dropped_records(db_of(t)), 3 + raced.load() + 1);
}

// A close held up by a journal another process keeps locked: past its bound
// the rows the writer has not taken yet are counted at once (the process may
// end right after), so at most the writer's one batch in hand is not yet
// accounted for when the close returns.
TEST(StatsRecorder, CloseHeldUpByALockedJournalCountsTheRowsLeftQueued) {
  TempDir t;
  auto r = rec::StatsRecorder::start(t / "cfg");
  ASSERT_EQ(r->state(), rec::StatsRecorder::State::Recording);
  LockHolder lock(db_of(t), 4);  // the journal was made by the start
  constexpr int kRows = 3 * static_cast<int>(rec::kBatchRows);
  for (int i = 0; i < kRows; ++i) r->record(rec::CallRecord("held"));
  r->close();
  EXPECT_GE(static_cast<std::int64_t>(st::unsaved_rows(t / "cfg")), kRows - static_cast<std::int64_t>(rec::kBatchRows));
}

// Mend of the flush rule: a batch that fails is counted as dropped, so every
// record handed to a recording recorder is either a row or a counted drop.
TEST(StatsRecorder, EveryRecordIsWrittenOrCountedEvenWhileTheJournalIsLocked) {
  TempDir t;
  constexpr int kRecords = 6000;
  {
    auto r = rec::StatsRecorder::start(t / "cfg");
    ASSERT_EQ(r->state(), rec::StatsRecorder::State::Recording);
    {
      // Held far longer than queueing the records takes even on a loaded
      // machine; a caller that waited on the lock would finish after it.
      LockHolder lock(db_of(t), 5);
      const std::string tools[] = {"t0", "t1", "t2", "t3", "t4"};
      for (int i = 0; i < kRecords; ++i) r->record(rec::CallRecord(tools[i % 5]));
      // The caller never waits on the locked journal.
      EXPECT_TRUE(lock.still_held()) << "the records were queued only once the journal was unlocked";
      EXPECT_GT(r->dropped(), 0u);
    }
    for (int i = 0; i < 10; ++i) r->record(rec::CallRecord("after"));
    // The teardown bound is one second; on a loaded machine the backlog may
    // need longer, so the test lets the writer catch up first.
    for (int i = 0; i < 2000 && r->queued() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(count_rows(db_of(t)) + dropped_records(db_of(t)), kRecords + 10);
  EXPECT_EQ(count_rows(db_of(t)) > 0, true);
}

TEST(StatsRecorder, ShortLockIsWaitedOut) {
  TempDir t;
  {
    auto r = rec::StatsRecorder::start(t / "cfg");
    LockHolder lock(db_of(t), 0.5);
    for (int i = 0; i < 300; ++i) r->record(rec::CallRecord("t"));
    lock.wait();
  }
  EXPECT_EQ(count_rows(db_of(t)), 300);
  EXPECT_EQ(dropped_records(db_of(t)), 0);
}

// A journal that cannot be written (a full disk) is reported once, not at
// every retry, and its recovery once with what was lost meanwhile; the drops
// reach the journal when writes work again.
TEST(StatsRecorder, FailingJournalIsReportedOnceAndItsRecoveryOnce) {
  TempDir t;
  const auto run = quillmere::test::run_process({QUILLMERE_STATS_DRIVER, (t / "cfg").string(), "full-disk"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "recording 10\n");
  const auto lines_with = [&](std::string_view text) {
    std::vector<std::string> found;
    std::size_t at = 0;
    while (at < run.err.size()) {
      std::size_t nl = run.err.find('\n', at);
      if (nl == std::string::npos) nl = run.err.size();
      std::string line = run.err.substr(at, nl - at);
      if (line.find(text) != std::string::npos) found.push_back(line);
      at = nl + 1;
    }
    return found;
  };
  const auto failed = lines_with("stats: batch flush failed");
  ASSERT_EQ(failed.size(), 1u) << run.err;
  EXPECT_NE(failed[0].find("rows=5"), std::string::npos) << failed[0];
  const auto recovered = lines_with("stats: batch flush recovered");
  ASSERT_EQ(recovered.size(), 1u) << run.err;
  EXPECT_NE(recovered[0].find("dropped=10"), std::string::npos) << recovered[0];
  EXPECT_EQ(count_rows(db_of(t)), 3);
  EXPECT_EQ(dropped_records(db_of(t)), 10);
}

// A disk that stays full: the rows lost are counted beside the journal (an
// overwrite in place needs no room), so doctor's and `stats`' dropped count
// shows them after the process is gone; a lost row's commit hook never runs.
TEST(StatsRecorder, RowsLostToADiskThatStaysFullAreCountedAfterTheProcessEnds) {
  TempDir t;
  const auto run = quillmere::test::run_process({QUILLMERE_STATS_DRIVER, (t / "cfg").string(), "stays-full"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "5 0\n");
  EXPECT_EQ(count_rows(db_of(t)), 0);
  const auto status = quillmere::host::stats::query::journal_status(t / "cfg");
  EXPECT_EQ(status.dropped_records, 5);
  EXPECT_EQ(st::unsaved_rows(t / "cfg"), 5u);

  // A disk already full when the recorder starts: each row is counted too.
  TempDir at_start;
  const auto full = quillmere::test::run_process({QUILLMERE_STATS_DRIVER, (at_start / "cfg").string(), "full-at-start"});
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(quillmere::host::stats::query::journal_status(at_start / "cfg").dropped_records, 3);
}

// Whatever stands where the lost-row counter belongs, reading it never waits
// (a FIFO there once hung doctor) and a counter that cannot be read is named
// in the journal's status rather than shown as no loss.
TEST(StatsRecorder, AnUnreadableLostRowCounterIsReportedWithoutWaiting) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const std::vector<Case> cases = {
      {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"directory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
      {"garbage", [](const std::filesystem::path& p) { write_file(p, std::string(21, 'x')); }},
      {"short", [](const std::filesystem::path& p) { write_file(p, "7\n"); }},
      {"beyond a signed count", [](const std::filesystem::path& p) { write_file(p, "18446744073709551615\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    rec::StatsRecorder::start(t / "cfg").reset();  // the journal and its counter
    const auto counter = t / "cfg" / "stats" / "unsaved-rows";
    std::filesystem::remove(counter);
    c.make(counter);
    EXPECT_EQ(st::read_unsaved_rows(t / "cfg"), std::nullopt);
    EXPECT_FALSE(st::add_unsaved_rows(db_of(t), 1));
    const auto status = quillmere::host::stats::query::journal_status(t / "cfg");
    EXPECT_NE(status.status.find("counter unreadable"), std::string::npos) << status.status;
  }
  TempDir none;
  EXPECT_EQ(st::read_unsaved_rows(none / "cfg"), 0u) << "no counter is no loss";

  // The counter stops at the largest count doctor can show.
  TempDir full;
  rec::StatsRecorder::start(full / "cfg").reset();
  ASSERT_TRUE(st::add_unsaved_rows(db_of(full), 9223372036854775806u));
  EXPECT_TRUE(st::add_unsaved_rows(db_of(full), 5));
  EXPECT_EQ(st::read_unsaved_rows(full / "cfg"), 9223372036854775807u);
}

// Whatever keeps the journal from being placed or opened, each row the
// recorder could not save is counted beside it (its commit hook never runs);
// where even the counter cannot be kept (the stats directory is not a
// directory of this user's own), the journal's status says rows may have been
// lost instead of showing no loss, and nothing is written through a link.
TEST(StatsRecorder, EveryRowThatCouldNotBeSavedIsCountedOrSaidToBeLost) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path& stats, const fs::path& outside)> make;
    bool countable;
  };
  const std::vector<Case> cases = {
      {"journal a directory", [](const fs::path& d, const fs::path&) { fs::create_directories(d / "journal.db"); }, true},
      {"journal a dangling link",
       [](const fs::path& d, const fs::path& o) {
         fs::create_directories(d);
         fs::create_symlink(o / "missing", d / "journal.db");
       },
       true},
      {"journal a FIFO",
       [](const fs::path& d, const fs::path&) {
         fs::create_directories(d);
         ASSERT_EQ(::mkfifo((d / "journal.db").c_str(), 0600), 0);
       },
       true},
      {"journal another's hard link",
       [](const fs::path& d, const fs::path& o) {
         fs::create_directories(d);
         fs::create_hard_link(o / "theirs", d / "journal.db");
       },
       true},
      {"journal not a database",
       [](const fs::path& d, const fs::path&) { write_file(d / "journal.db", std::string(4096, 'x')); }, true},
      {"stats a FIFO", [](const fs::path& d, const fs::path&) { ASSERT_EQ(::mkfifo(d.c_str(), 0600), 0); }, false},
      {"stats a file", [](const fs::path& d, const fs::path&) { write_file(d, "x"); }, false},
      {"stats a link", [](const fs::path& d, const fs::path& o) { fs::create_directory_symlink(o, d); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path outside = t / "outside";
    write_file(outside / "theirs", "their bytes");
    fs::create_directories(t / "cfg");
    c.make(t / "cfg" / "stats", outside);
    bool ran = false;
    {
      auto r = rec::StatsRecorder::start(t / "cfg");
      ASSERT_EQ(r->state(), rec::StatsRecorder::State::Disabled);
      for (int i = 0; i < 2; ++i) {
        rec::CallRecord call("planned");
        call.once_committed = [&ran] { ran = true; };
        r->record(std::move(call));
      }
    }
    EXPECT_FALSE(ran);
    const auto status = quillmere::host::stats::query::journal_status(t / "cfg");
    EXPECT_TRUE(status.status.starts_with("degraded: ")) << status.status;
    if (c.countable) {
      EXPECT_EQ(st::read_unsaved_rows(t / "cfg"), 2u);
      EXPECT_EQ(status.dropped_records, 2);
      EXPECT_TRUE(status.dropped_complete);
    } else {
      EXPECT_FALSE(status.dropped_complete);
      EXPECT_NE(status.status.find("rows may have been lost"), std::string::npos) << status.status;
    }
    EXPECT_EQ(read_file(outside / "theirs"), "their bytes");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  }
}

// What waits for a row (a plan-mandatory call's pending record) runs once the
// row is committed, and never when the row is not: a journal that cannot be
// opened leaves the hook unrun and counts the lost row beside it.
TEST(StatsRecorder, CommitHooksRunOnceTheRowIsCommitted) {
  TempDir t;
  auto r = rec::StatsRecorder::start(t / "cfg");
  ASSERT_EQ(r->state(), rec::StatsRecorder::State::Recording);
  auto rows_when_run = std::make_shared<std::atomic<std::int64_t>>(-1);
  rec::CallRecord call("planned");
  const auto db = db_of(t);
  call.once_committed = [rows_when_run, db] { *rows_when_run = count_rows(db); };
  r->record(std::move(call));
  for (int i = 0; i < 2000 && *rows_when_run < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(*rows_when_run, 1) << "run after the commit, which another connection sees";

  TempDir bad;
  write_file(db_of(bad), std::string(4096, 'x'));
  auto disabled = rec::StatsRecorder::start(bad / "cfg");
  ASSERT_EQ(disabled->state(), rec::StatsRecorder::State::Disabled);
  bool ran = false;
  rec::CallRecord unrecorded("planned");
  unrecorded.once_committed = [&ran] { ran = true; };
  disabled->record(std::move(unrecorded));
  EXPECT_FALSE(ran) << "no row was committed";
  EXPECT_EQ(st::unsaved_rows(bad / "cfg"), 1u);
}

TEST(StatsRecorder, SeveralProcessesRecordIntoOneFreshJournal) {
  TempDir t;
  const std::string cfg = (t / "cfg").string();
  std::vector<pid_t> kids;
  for (int i = 0; i < 4; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::execl(QUILLMERE_STATS_DRIVER, QUILLMERE_STATS_DRIVER, cfg.c_str(), "10000", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto db = db_of(t);
  EXPECT_EQ(count_rows(db) + dropped_records(db), 40000);
  EXPECT_EQ(sqlite(db, "SELECT count(*) FROM sessions"), "4\n");
  EXPECT_EQ(sqlite(db, "PRAGMA integrity_check"), "ok\n");
}

TEST(StatsRecorder, KilledWriterLeavesASoundJournal) {
  TempDir t;
  const std::string cfg = (t / "cfg").string();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(QUILLMERE_STATS_DRIVER, QUILLMERE_STATS_DRIVER, cfg.c_str(), "-1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Killed on every path out of this test, so no recorder outlives it.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};
  // Let batches commit, then kill the process in the middle of its stream.
  for (int i = 0; i < 400; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!std::filesystem::exists(db_of(t))) continue;
    // The file exists a moment before its tables do.
    std::int64_t rows = 0;
    try {
      rows = count_rows(db_of(t));
    } catch (const std::exception&) {
      continue;
    }
    if (rows > 500) break;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  reaper.pid = -1;
  EXPECT_EQ(sqlite(db_of(t), "PRAGMA integrity_check"), "ok\n");
  const auto before = count_rows(db_of(t));
  EXPECT_GT(before, 0);
  {
    auto r = rec::StatsRecorder::start(t / "cfg");
    ASSERT_EQ(r->state(), rec::StatsRecorder::State::Recording);
    r->record(rec::CallRecord("after_restart"));
  }
  EXPECT_EQ(count_rows(db_of(t)), before + 1);
}

TEST(CallRecord, ArgumentsAndSamplesAreCutAtCharacterBoundaries) {
  const std::string ascii(70000, 'a');
  // "é" is two bytes: the boundary at 65536 falls inside one of them.
  const std::string multi = std::string(65535, 'a') + "\xC3\xA9" + std::string(100, 'b');

  rec::CallRecord c("t");
  c.set_params_json("");
  EXPECT_FALSE(c.params_json);
  c.set_params_json(ascii);
  EXPECT_EQ(*c.params_json, std::string(65536, 'a') + "\xE2\x80\xA6[truncated]");
  c.set_params_json(multi);
  EXPECT_EQ(*c.params_json, std::string(65535, 'a') + "\xE2\x80\xA6[truncated]");
  c.set_params_json(std::string(65536, 'x'));
  EXPECT_EQ(c.params_json->size(), 65536u);

  rec::CallRecord r("t");
  r.set_result_sample("", 12);
  EXPECT_EQ(r.result_bytes, 12);
  EXPECT_FALSE(r.result_sample);
  r.set_result_sample(ascii, 70000);
  EXPECT_EQ(r.result_sample->size(), 65536u);
  EXPECT_TRUE(r.result_truncated);
  EXPECT_EQ(r.result_bytes, 70000);
  r.set_result_sample(multi, 1);
  EXPECT_EQ(*r.result_sample, std::string(65535, 'a'));
  r.set_result_sample("short", 5);
  EXPECT_EQ(*r.result_sample, "short");
  EXPECT_FALSE(r.result_truncated);
}

TEST(CallRecord, ErrorClassesAreCheckedAgainstTheRegistry) {
  EXPECT_EQ(rec::sanitize_error_class("timeout"), "timeout");
  EXPECT_EQ(rec::sanitize_error_class("made_up_class"), "plugin_unknown_class");
  EXPECT_EQ(rec::sanitize_error_class(std::string(65, 'a')), "plugin_unknown_class");
}

}  // namespace

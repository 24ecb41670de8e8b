// One upload attempt and the worker, with a fake sender and clock: consent,
// the endpoint, the lock, the cadence and what happens to the spool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include <boost/json.hpp>

#include "telemetry/consent.hpp"
#include "telemetry/ids.hpp"
#include "telemetry/spool.hpp"
#include "telemetry/upload.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace up = quillmere::telemetry::upload;
namespace consent = quillmere::telemetry::consent;
namespace ids = quillmere::telemetry::ids;
namespace spool = quillmere::telemetry::spool;
namespace rec = quillmere::telemetry::recorder;
namespace env = quillmere::telemetry::envelope;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;

constexpr std::int64_t kUploadNow = 1'769'817'600;  // 2026-01-31

// Stands in for the helper runner: it records the address, limit and body of each job and gives a
// preset answer. The mutex is needed because the worker sends from a thread of its own while the
// test reads the count.
struct FakeSender : up::JobSender {
  std::mutex mu;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> calls;
  std::vector<std::string> bodies;
  std::expected<std::uint16_t, std::string> answer = 202;
  std::function<void()> during;
  std::expected<std::uint16_t, std::string> run_fetch_job(const std::string& base_url, const json::value& body,
                                                          std::chrono::milliseconds limit) override {
    {
      // The lock ends with this block, before during() runs, so that hook may call count() without
      // deadlocking.
      std::lock_guard g(mu);
      calls.emplace_back(base_url, limit);
      bodies.push_back(json::serialize(body));
    }
    if (during) during();
    return answer;
  }
  std::size_t count() {
    std::lock_guard g(mu);
    return calls.size();
  }
};

// An installation whose epoch allows uploads, with an endpoint and one
// pending delta of the current epoch.
struct Allowed {
  TempDir dir;
  // Shared so that several contexts made from one installation add to the same list of calls.
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
  Allowed(bool with_endpoint = true) {
    write_file(dir / "telemetry/config.toml",
               with_endpoint ? "[telemetry]\nenabled = true\nendpoint = \"https://127.0.0.1:9/v1/telemetry\"\n"
                             : "[telemetry]\nenabled = true\n");
    // The last member of the ledger lies seven days back here. The fresh-epoch case below puts it
    // a day ahead, and then nothing is sent.
    write_file(dir / "telemetry/consent-epoch.json",
               consent::encode_ledger({5, 1, "epoch-a", 1, true, std::nullopt, kUploadNow - 7 * 86400}));
    rec::DayMap m;
    m["2026-01-30"].actions["get_ticket"].calls = 3;
    // The epoch must match the ledger's "epoch-a", or the spool reader would not take the delta as
    // current.
    spool::write_delta(dir.path(), "2026-01-30", m, "epoch-a");
  }
  up::UploadContext context() { return up::UploadContext::make(dir.path(), sender, [] { return kUploadNow; }); }
  std::size_t pending() { return spool::list_pending(dir.path())->size(); }
  void once() { up::upload_once(context(), env::HostSnapshot{"0.7.6", {}, env::EnvelopeLocale::other}, kUploadNow, 60s); }
};

// Sets a file's modification time relative to now; a negative age dates it ahead.
void set_age(const fs::path& p, std::int64_t seconds_ago) {
  // Ages count from the real file clock and not from kUploadNow, because the upload lock is judged
  // against real time even when the attempt runs on the fake clock.
  const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago);
  fs::last_write_time(p, when);
}

TEST(UploadAttempt, TheAnswerDecidesWhatHappensToTheSpool) {
  const struct {
    std::expected<std::uint16_t, std::string> answer;
    bool deleted;
  } cases[] = {{202, true}, {422, false}, {503, false}, {std::unexpected(std::string("fetch helper not present")), false}};
  // Of these answers just 202 empties the spool. After a 422, a 503 or a runner error the counts
  // stay for a later attempt.
  for (const auto& c : cases) {
    Allowed a;
    a.sender->answer = c.answer;
    a.once();
    ASSERT_EQ(a.sender->count(), 1u);
    // The sender gets the endpoint without its path, since the job adds /v1/telemetry itself.
    EXPECT_EQ(a.sender->calls[0].first, "https://127.0.0.1:9");
    EXPECT_EQ(a.pending(), c.deleted ? 0u : 1u);
    const auto next = ids::read_cadence(a.dir.path()).next_attempt_at;
    ASSERT_TRUE(next);
    // The next attempt lies 18 hours ahead plus up to 12 more: 64800 + 0..43200 seconds. It is set
    // after failures too, so a server in trouble is not asked again at once.
    EXPECT_GE(*next, kUploadNow + 64800);
    EXPECT_LT(*next, kUploadNow + 64800 + 43201);
    EXPECT_FALSE(fs::exists(a.dir / "telemetry/upload.lock"));
    // No id was stored beforehand, so the attempt created one, and the body must carry that same
    // id.
    const auto id = ids::read_install_id(a.dir.path());
    ASSERT_TRUE(id);
    EXPECT_NE(a.sender->bodies[0].find("\"telemetry_id\":\"" + *id + "\""), std::string::npos);
    EXPECT_NE(a.sender->bodies[0].find("\"action\":\"get_ticket\""), std::string::npos);
  }
}

TEST(UploadAttempt, NothingIsSentWithoutEverythingInPlace) {
  // Each case takes a working installation and breaks one thing, so the missing send can be put
  // down to that alone.
  const struct {
    const char* name;
    std::function<void(Allowed&)> prepare;
  } cases[] = {
      {"no endpoint", [](Allowed& a) {
         write_file(a.dir / "telemetry/config.toml", "[telemetry]\nenabled = true\n");
       }},
      {"switched off", [](Allowed& a) {
         write_file(a.dir / "telemetry/config.toml",
                    "[telemetry]\nenabled = false\nendpoint = \"https://127.0.0.1:9/v1/telemetry\"\n");
       }},
      {"a fresh epoch", [](Allowed& a) {
         write_file(a.dir / "telemetry/consent-epoch.json",
                    consent::encode_ledger({5, 1, "epoch-a", 1, true, std::nullopt, kUploadNow + 86400}));
       }},
      {"an owed marker", [](Allowed& a) { write_file(a.dir / "telemetry/consent-epoch.owed", "garbage"); }},
      {"nothing pending", [](Allowed& a) { spool::purge(a.dir.path()); }},
      // Well under the hour, so that no second ticking by meanwhile makes it
      // stale; the exact boundary is ALockIsStaleFrom3601WholeSecondsOn.
      {"the lock held most of an hour", [](Allowed& a) {
         write_file(a.dir / "telemetry/upload.lock", "1-00");
         set_age(a.dir / "telemetry/upload.lock", 3000);
       }},
      {"the lock dated ahead", [](Allowed& a) {
         write_file(a.dir / "telemetry/upload.lock", "1-00");
         set_age(a.dir / "telemetry/upload.lock", -600);
       }},
  };
  for (const auto& c : cases) {
    Allowed a;
    c.prepare(a);
    a.once();
    EXPECT_EQ(a.sender->count(), 0u) << c.name;
    // A skipped attempt sets no next time, so uploading can go ahead as soon as the obstacle is
    // gone.
    EXPECT_FALSE(ids::read_cadence(a.dir.path()).next_attempt_at) << c.name;
  }
}

TEST(UploadAttempt, ALockIsStaleFrom3601WholeSecondsOn) {
  // Plain numbers are used here because a real file would age during the test. 3600 seconds is
  // still held and 3601 is stale. A time ahead of now counts as held, so a clock set back does not
  // break a running attempt's lock.
  constexpr std::int64_t now = 1'800'000'000;
  const struct {
    std::int64_t mtime;
    bool stale;
  } cases[] = {{now, false}, {now - 3600, false}, {now - 3601, true}, {now - 86400, true}, {now + 600, false},
               {0, true}};
  for (const auto& c : cases) EXPECT_EQ(up::upload_lock_stale(c.mtime, now), c.stale) << now - c.mtime;
}

TEST(UploadAttempt, AStaleLockIsTakenOverAndAReplacedLockIsLeftAlone) {
  Allowed stale;
  write_file(stale.dir / "telemetry/upload.lock", "1-00");
  // Exactly on the stale side of the boundary: time that passes meanwhile just makes the lock
  // older.
  set_age(stale.dir / "telemetry/upload.lock", 3601);
  stale.once();
  EXPECT_EQ(stale.sender->count(), 1u);
  EXPECT_FALSE(fs::exists(stale.dir / "telemetry/upload.lock"));

  Allowed replaced;
  // The hook runs during the send, while the attempt holds its lock.
  replaced.sender->during = [&] {
    const std::string token = read_file(replaced.dir / "telemetry/upload.lock");
    EXPECT_TRUE(token.starts_with(std::to_string(::getpid()) + "-")) << token;
    // 17 is the hyphen plus 16 more characters after the process id.
    EXPECT_EQ(token.size(), std::to_string(::getpid()).size() + 17);
    EXPECT_EQ(quillmere::test::mode_of(replaced.dir / "telemetry/upload.lock"), 0600u);
    // Another process has taken over the lock. On its way out the attempt finds a token that is
    // not its own and must leave the file, or it would release someone else's lock.
    write_file(replaced.dir / "telemetry/upload.lock", "2-ffffffffffffffff");
  };
  replaced.once();
  EXPECT_EQ(read_file(replaced.dir / "telemetry/upload.lock"), "2-ffffffffffffffff");
}

TEST(UploadAttempt, AConsentChangeWhilePreparingStopsTheSend) {
  Allowed a;
  auto ctx = a.context();
  // The hook runs when the batch is ready but not yet sent. The counts belong to epoch-a and the
  // ledger now names epoch-b, so consent has to be read again after this point.
  ctx.before_send_check = [&] {
    write_file(a.dir / "telemetry/consent-epoch.json",
               consent::encode_ledger({5, 2, "epoch-b", 2, true, std::nullopt, kUploadNow - 86400}));
  };
  up::upload_once(ctx, env::HostSnapshot{}, kUploadNow, 60s);
  EXPECT_EQ(a.sender->count(), 0u);
  // The abandoned attempt leaves the file in the spool and sets no next time, but it still
  // releases its lock.
  EXPECT_EQ(a.pending(), 1u);
  EXPECT_FALSE(ids::read_cadence(a.dir.path()).next_attempt_at);
  EXPECT_FALSE(fs::exists(a.dir / "telemetry/upload.lock"));
}

TEST(UploadAttempt, TwoProcessesThatReadTheSameSpoolSendItOnce) {
  Allowed a;
  auto first = a.context();
  auto second = a.context();
  // The second attempt runs to its end between the first one's spool read and
  // its lock.
  first.after_spool_read = [&] { up::upload_once(second, env::HostSnapshot{}, kUploadNow, 60s); };
  up::upload_once(first, env::HostSnapshot{}, kUploadNow, 60s);
  EXPECT_EQ(a.sender->count(), 1u);
  EXPECT_EQ(a.pending(), 0u);
}

TEST(UploadAttempt, OldDaysAreCountedAndDroppedWithoutSending) {
  Allowed a;
  // Clears the recent delta from the set-up, so that the old days alone remain.
  spool::purge(a.dir.path());
  rec::DayMap m;
  m["2025-11-01"].actions["t"].calls = 1;
  m["2025-11-02"].actions["t"].calls = 1;
  // The two days lie 91 and 90 days before kUploadNow, and both are out of the window. They share
  // one file, so the count of 2 below is of days and not of files.
  spool::write_delta(a.dir.path(), "2025-11-02", m, "epoch-a");
  a.once();
  EXPECT_EQ(a.sender->count(), 0u);
  EXPECT_EQ(a.pending(), 0u);
  const auto c = ids::read_cadence(a.dir.path());
  EXPECT_EQ(c.discarded_out_of_window_days, 2u);
  // Dropping old days is not an attempt, so it does not postpone the next one.
  EXPECT_FALSE(c.next_attempt_at);
}

TEST(UploadWorker, CyclesFlushAndAttemptOnlyWhenDue) {
  for (const bool due : {false, true}) {
    Allowed a;
    if (!due) {
      // The next time lies 1000 seconds ahead of the fixed clock and so is not reached during the
      // test. In the other round there is no stored time, which counts as due.
      ASSERT_TRUE(ids::write_cadence(a.dir.path(), {kUploadNow + 1000, 0, 0}));
    }
    auto recorder = std::make_shared<rec::Recorder>(a.dir.path(), [] { return kUploadNow; });
    rec::Observation o;
    o.action = "list_tickets";
    recorder->observe(o);
    up::WorkerOptions opts;
    opts.wait = 5ms;
    // Two waits of 5 ms make a cycle, so several cycles fit into the test.
    opts.waits_per_cycle = 2;
    opts.make_context = [&](const fs::path&) { return a.context(); };
    {
      auto w = up::start_worker(a.dir.path(), recorder, [] { return env::HostSnapshot{}; }, opts);
      ASSERT_TRUE(w);
      // Waits up to about a second for a cycle to flush the recorder. The 50 ms after it leave
      // room for further cycles, in which a wrong second send would show.
      for (int k = 0; k < 200 && recorder->counted().size() == 1; ++k) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(50ms);
    }
    // The flush happens in both rounds: the stored time holds back the upload and not the writing
    // of counts to disk.
    EXPECT_TRUE(recorder->counted().empty());
    EXPECT_EQ(a.sender->count(), due ? 1u : 0u) << due;  // once due, the next time lies a day ahead
  }
}

TEST(UploadWorker, AStopMakesOneShortAttemptAndAGoneHostNone) {
  for (const bool host_alive : {true, false}) {
    Allowed a;
    up::WorkerOptions opts;
    // So long a wait that no regular cycle comes due, which leaves stop() as the cause of the one
    // send.
    opts.wait = 10min;
    opts.make_context = [&](const fs::path&) { return a.context(); };
    // The worker also runs without a recorder. An empty snapshot tells it that the host is gone,
    // and then the stop sends nothing.
    auto w = up::start_worker(a.dir.path(), nullptr,
                              [host_alive]() -> std::optional<env::HostSnapshot> {
                                if (!host_alive) return std::nullopt;
                                return env::HostSnapshot{};
                              },
                              opts);
    ASSERT_TRUE(w);
    w->stop();
    // Read directly after stop(), so the last attempt must be finished when stop() returns.
    ASSERT_EQ(a.sender->count(), host_alive ? 1u : 0u);
    if (host_alive) {
      // The attempt made on stopping gets a limit of 3 seconds, so a slow server does not hold up
      // the shutdown for long.
      EXPECT_EQ(a.sender->calls[0].second, 3s);
    }
  }
}

}  // namespace

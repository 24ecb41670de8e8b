// Day aggregates and the recorder: what one call counts, the day limit and
// the discard of counts that straddle a consent change.
#include <gtest/gtest.h>

#include <atomic>

#include "telemetry/consent.hpp"
#include "telemetry/recorder.hpp"
#include "telemetry/spool.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace rec = quillmere::telemetry::recorder;
namespace consent = quillmere::telemetry::consent;
namespace spool = quillmere::telemetry::spool;
using namespace std::chrono_literals;
using quillmere::test::TempDir;
using quillmere::test::write_file;

constexpr std::int64_t kDay = 1'769'817'600;  // 2026-01-31T00:00:00Z

TEST(DayAggregates, KeysShapesTrimAndSaturation) {
  // Both ends of a day are covered. Second -1 needs division that rounds down: rounding toward
  // zero would put it in 1970-01-01 instead of 1969-12-31.
  const std::pair<std::int64_t, const char*> keys[] = {
      {0, "1970-01-01"}, {86399, "1970-01-01"}, {86400, "1970-01-02"}, {kDay, "2026-01-31"}, {-1, "1969-12-31"}};
  for (const auto& [s, k] : keys) EXPECT_EQ(rec::day_key(s), k) << s;
  // A time too far ahead for a date falls back to the first day instead of overflowing.
  EXPECT_EQ(rec::day_key(INT64_MAX), "1970-01-01");

  // The limit is inclusive: 128 characters pass and 129 fail, and likewise 64 and 65. Empty names,
  // capitals, hyphens, dots and a leading digit are refused, while digits and underscores further
  // on are accepted.
  const struct {
    std::string name;
    std::size_t limit;
    bool in_shape;
  } names[] = {
      {std::string(128, 'a'), 128, true}, {std::string(129, 'a'), 128, false}, {"", 128, false},
      {"getTicket", 128, false},           {"get-ticket", 128, false},          {"get.ticket", 128, false},
      {"9tickets", 128, false},            {"get_ticket_2", 128, true},         {std::string(64, 'c'), 64, true},
      {std::string(65, 'c'), 64, false},
  };
  for (const auto& n : names) EXPECT_EQ(rec::name_in_shape(n.name, n.limit), n.in_shape) << n.name;

  rec::DayMap days;
  // Indexing alone inserts an empty aggregate, which makes 32 days from 2026-01-31 on. Keys of the
  // form YYYY-MM-DD sort as text in date order, so begin() is the oldest day and the one trimming
  // removes.
  for (int d = 0; d < 32; ++d) days[rec::day_key(kDay + d * 86400)];
  rec::trim_days(days);
  EXPECT_EQ(days.size(), 31u);
  EXPECT_EQ(days.begin()->first, "2026-02-01");
  // At exactly 31 days a second trim changes nothing.
  rec::trim_days(days);
  EXPECT_EQ(days.size(), 31u);

  rec::DayAggregates a, b;
  // The merge has to stop at UINT64_MAX where adding 1 would wrap to 0, and it has to create the
  // error class that is so far present in b alone.
  a.actions["x"].calls = UINT64_MAX;
  b.actions["x"].calls = 1;
  b.errors_by_class["x"]["boom"] = 2;
  b.latency.gt5000 = 1;
  a.merge_from(b);
  EXPECT_EQ(a.actions["x"].calls, UINT64_MAX);
  EXPECT_EQ(a.errors_by_class["x"]["boom"], 2u);
  EXPECT_EQ(a.latency.gt5000, 1u);
}

// Builds a successful, ungated observation. The default of 10 ms falls in the lowest latency
// bucket, which the totals further down rely on.
rec::Observation call(std::string action, std::chrono::nanoseconds elapsed = 10ms) {
  rec::Observation o;
  o.action = std::move(action);
  o.elapsed = elapsed;
  return o;
}

TEST(Recorder, EachCallLandsInItsCounters) {
  TempDir dir;
  rec::Recorder r(dir.path(), [] { return kDay; });
  // Latency buckets by whole milliseconds of (elapsed - gate time).
  const struct {
    std::chrono::nanoseconds elapsed;
    std::chrono::nanoseconds gate;
    // A pointer to member lets each row name its counter. The whole bucket set is compared, so a
    // count that also landed in a second bucket would fail.
    std::uint64_t rec::LatencyBuckets::*bucket;
  } buckets[] = {
      {50ms + 900us, 0ms, &rec::LatencyBuckets::le50}, {51ms, 0ms, &rec::LatencyBuckets::le200},
      {200ms, 0ms, &rec::LatencyBuckets::le200},       {1000ms, 0ms, &rec::LatencyBuckets::le1000},
      {5000ms, 0ms, &rec::LatencyBuckets::le5000},     {5001ms, 0ms, &rec::LatencyBuckets::gt5000},
      {10ms, 9s, &rec::LatencyBuckets::le50},          {6200ms, 1200ms, &rec::LatencyBuckets::le5000},
  };
  // 50.9 ms is cut to 50 and stays in le50, while 51 goes to le200. A gate time of 9 s against 10
  // ms elapsed must count as zero, not as a negative or wrapped number. 6200 - 1200 = 5000 ms is
  // the last value that le5000 takes.
  for (const auto& b : buckets) {
    TempDir d;
    rec::Recorder one(d.path(), [] { return kDay; });
    auto o = call("t", b.elapsed);
    o.gate = b.gate;
    one.observe(o);
    rec::LatencyBuckets want;
    want.*(b.bucket) = 1;
    EXPECT_EQ(one.counted().at("2026-01-31").latency, want) << b.elapsed.count();
  }

  auto err = call("get_ticket");
  err.is_error = true;
  err.error_class = "plugin_timeout";
  r.observe(err);
  // One character over the limit for a class name: the call and its error still count, but no
  // class is recorded. That is why get_ticket ends with three errors and two class entries.
  err.error_class = std::string(65, 'c');
  r.observe(err);
  auto cancelled = call("get_ticket");
  cancelled.is_error = true;
  cancelled.error_class = "request_cancelled";
  cancelled.has_latency = false;
  r.observe(cancelled);
  auto not_error = call("get_ticket");
  // An error class on a call that is not an error must leave both the error count and the classes
  // alone.
  not_error.error_class = "ignored";
  r.observe(not_error);
  auto gated = call("close_ticket");
  gated.gated = true;
  gated.verdict = rec::Verdict::Approved;
  r.observe(gated);
  auto ungated = call("close_ticket");
  ungated.verdict = rec::Verdict::Denied;  // not gated: no approval counted
  r.observe(ungated);
  // A name out of shape drops the whole observation, latency included, so no badly formed name
  // becomes a key in the aggregates.
  for (const char* bad : {"", "Get", "get-ticket", "1get"}) r.observe(call(bad));
  r.observe(call(std::string(129, 'a')));
  // Attempts at unknown actions have a counter of their own that takes no name, so they add no
  // entry to actions.
  r.observe_unknown_action();

  const auto days = r.counted();
  ASSERT_EQ(days.size(), 1u);
  const auto& d = days.at("2026-01-31");
  ASSERT_EQ(d.actions.size(), 2u);
  // The counters are calls, errors and gated calls: four observations, three of them errors, none
  // gated.
  EXPECT_EQ(d.actions.at("get_ticket"), (rec::ActionCounters{4, 3, 0}));
  EXPECT_EQ(d.actions.at("close_ticket"), (rec::ActionCounters{2, 0, 1}));
  EXPECT_EQ(d.errors_by_class.size(), 1u);
  EXPECT_EQ(d.errors_by_class.at("get_ticket"), (rec::ClassCounts{{"plugin_timeout", 1}, {"request_cancelled", 1}}));
  // Five calls at 10 ms: the two with a class set and latency kept, the one that was no error, and
  // the gated and the ungated close_ticket.
  EXPECT_EQ(d.latency.le50, 5u);  // the cancelled call has no latency
  EXPECT_EQ(d.approval, (rec::ApprovalCounters{1, 0, 0}));
  EXPECT_EQ(d.unknown_action_attempts, 1u);
}

TEST(Recorder, CountsOnAThirtySecondDayDropTheOldest) {
  TempDir dir;
  // The recorder asks for the time on each observation, so moving this variable moves the day that
  // a call is counted under.
  std::atomic<std::int64_t> now{kDay};
  rec::Recorder r(dir.path(), [&] { return now.load(); });
  for (int d = 0; d < 32; ++d) {
    now = kDay + d * 86400;
    // No flush or explicit trim follows: observing on the 32nd day must by itself drop 2026-01-31.
    r.observe(call("t"));
  }
  const auto days = r.counted();
  EXPECT_EQ(days.size(), 31u);
  EXPECT_EQ(days.begin()->first, "2026-02-01");
}

TEST(Recorder, AFlushAfterAConsentChangeDiscardsExactlyOnce) {
  TempDir dir;
  // This opens the first epoch, so that the change of config below has one to replace.
  ASSERT_EQ(consent::advance_observation(dir.path(), kDay), consent::ConsentState::delayed);
  rec::Recorder r(dir.path(), [] { return kDay; });
  r.flush(kDay);  // nothing counted: no file, not even the spool directory
  EXPECT_FALSE(std::filesystem::exists(spool::pending_dir(dir.path())));

  r.observe(call("t"));
  // The call above was counted before this change. The flush must drop it, because it can be
  // assigned to neither the old epoch nor the new one.
  write_file(dir / "telemetry/config.toml", "[telemetry]\nenabled = false\n");
  r.flush(kDay);  // the observation inside it rotates the epoch
  EXPECT_TRUE(spool::list_pending(dir.path())->empty());
  EXPECT_TRUE(r.counted().empty());

  // A second call shows that the discard happens once. It is spooled although the config now says
  // disabled: the switch holds back the upload, not the local file.
  r.observe(call("t"));
  r.flush(kDay);
  auto files = *spool::list_pending(dir.path());
  ASSERT_EQ(files.size(), 1u);
  auto delta = spool::decode_delta(quillmere::test::read_file(files[0]));
  ASSERT_TRUE(delta);
  // The delta carries the epoch that the first flush opened, which is what later lets the spool
  // reader accept it.
  EXPECT_EQ(delta->epoch_id, consent::current_epoch_id(dir.path()));
  EXPECT_EQ(delta->days.at("2026-01-31").actions.at("t").calls, 1u);
}

// A serving process's start observes consent on a thread of its own: the
// observation still counts itself once per start and carries out a change
// made while nothing ran, and what the recorder counted before it finished
// is kept in the epoch it left in force, not dropped as another epoch's.
TEST(Recorder, TheStartObservationRunsBesideTheStartAndKeepsWhatWasCounted) {
  TempDir dir;
  {
    rec::Recorder r(dir.path(), [] { return kDay; });
    r.observe_consent_at_start(kDay);
    r.observe(call("t"));
    // The observation runs on another thread, so the ledger may not exist until this wait returns.
    r.await_consent_at_start();
    const auto first = consent::read_ledger(dir.path());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->epoch_seq, 1u);
    EXPECT_EQ(first->observation_seq, 1u);
    r.flush(kDay);
    const auto files = *spool::list_pending(dir.path());
    ASSERT_EQ(files.size(), 1u);
    const auto delta = spool::decode_delta(quillmere::test::read_file(files[0]));
    ASSERT_TRUE(delta);
    // The call was observed while the start observation might still have been running. It has to
    // carry the epoch which that observation left in force.
    EXPECT_EQ(delta->epoch_id, first->epoch_id);
    EXPECT_EQ(delta->days.at("2026-01-31").actions.at("t").calls, 1u);
  }
  // Read after the first recorder is gone, so no thread of its own can still change the ledger.
  const auto before = *consent::read_ledger(dir.path());
  {
    rec::Recorder r(dir.path(), [] { return kDay; });
    r.observe_consent_at_start(kDay);  // nobody waits: the recorder does when it goes
  }
  const auto after = *consent::read_ledger(dir.path());
  // One more start adds one observation. The epoch stays, since the config did not change between
  // the two starts.
  EXPECT_EQ(after.observation_seq, before.observation_seq + 1);
  EXPECT_EQ(after.epoch_id, before.epoch_id);

  // Written while no recorder exists, so the next start has to notice the change: the ledger then
  // records disabled and the epoch number goes up by one.
  write_file(dir / "telemetry/config.toml", "[telemetry]\nenabled = false\n");
  {
    rec::Recorder r(dir.path(), [] { return kDay; });
    r.observe_consent_at_start(kDay);
  }
  const auto off = *consent::read_ledger(dir.path());
  EXPECT_FALSE(off.observed_enabled);
  EXPECT_EQ(off.epoch_seq, before.epoch_seq + 1);
}

}  // namespace

namespace {

TEST(DayAggregates, DayKeysMatchDate) {
  // The expected text comes from the date program, so a mistake in the calendar arithmetic is not
  // repeated in the test. The values include 2000-02-29, a leap day in a century year, and the
  // last second of 2100-02-28, in a century year without one.
  for (const std::int64_t s : {std::int64_t{0}, std::int64_t{951782400}, std::int64_t{4107542399}, kDay + 86399}) {
    auto r = quillmere::test::run_process({"/usr/bin/date", "-u", "-d", "@" + std::to_string(s), "+%F"});
    ASSERT_EQ(r.status, 0) << r.err;
    // date ends its line with a newline, which is added to the key before comparing.
    EXPECT_EQ(rec::day_key(s) + "\n", r.out) << s;
  }
}

}  // namespace

// Journal queries, day buckets, the activity calendar and the aggregates.
#include <gtest/gtest.h>

#include <ctime>

#include "host/stats/query.hpp"
#include "tests/host/stats/stats_fixture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace q = quillmere::host::stats::query;
namespace st = quillmere::host::stats::store;
using namespace std::chrono;
using quillmere::test::TempDir;
using quillmere::test::write_file;
using quillmere::test::stats::row;
using quillmere::test::stats::ScopedTz;
using quillmere::test::stats::sqlite;

using Pair = std::pair<std::int64_t, std::int64_t>;

q::Day D(int y, unsigned m, unsigned d) { return sys_days{year{y} / month{m} / day{d}}; }

// Members are destroyed in reverse order: the guard gives up its lock first, then the store goes,
// and last the directory that holds the database. Keep that order when adding fields.
struct Journal {
  TempDir t;
  std::unique_ptr<st::JournalStore> store;
  Journal() { store = std::move(*st::open_journal(t / "cfg")); }
  // The tests add their rows and sessions before the first db() call, because from then on the
  // lock stays held.
  void add(std::vector<st::JournalRow> rows) { ASSERT_TRUE(st::insert_batch(*store, rows, std::nullopt, 0)); }
  // Holds the store's lock from the first use to the end of the test.
  SQLite::Database& db() {
    // Only the first call takes the lock; later calls in the same test reuse the guard instead of
    // locking again.
    if (!guard) guard.emplace(std::move(*store->lock()));
    return guard->db();
  }
  std::optional<st::Locked> guard;
};

st::JournalRow with_profile(st::JournalRow r, std::optional<std::string> p) {
  r.profile_id = std::move(p);
  return r;
}

st::JournalRow with_stamp(st::JournalRow r, std::string p, std::optional<std::string> stamp) {
  r.profile_id = std::move(p);
  r.identity_incarnation = std::move(stamp);
  return r;
}

TEST(StatsQuery, ProfileRestrictionIsOneBoundParameter) {
  // No value means no restriction, while an empty list becomes "[]" and matches nothing. The two
  // must not be confused, or a caller allowed no profiles would see every call.
  EXPECT_FALSE(q::profiles_param(std::nullopt));
  EXPECT_EQ(q::profiles_param(std::vector<std::string>{}), "[]");
  EXPECT_EQ(q::profiles_param(std::vector<std::string>{"a", "b\"c"}), R"(["a","b\"c"])");

  Journal j;
  // Ids follow insertion order: "ops" owns rows 1, 5 and 6 (unstamped, "aa", "bb"), "dev" row 2,
  // row 3 has no profile, and row 4's profile is a piece of SQL.
  j.add({with_profile(row(1, "t", "s1"), "ops"), with_profile(row(2, "t", "s1"), "dev"),
         with_profile(row(3, "t", "s2"), std::nullopt), with_profile(row(4, "t", "s3"), "x') OR 1=1 --"),
         with_stamp(row(5, "t", "s1"), "ops", "aa"), with_stamp(row(6, "t", "s1"), "ops", "bb")});
  // s1 and s2 have both a session row and calls, s3 has a call but no session row, and s4 a
  // session row but no call. Only the first two are listed below.
  ASSERT_TRUE(st::upsert_session(*j.store, "s1", 0, 10, std::nullopt, std::nullopt));
  ASSERT_TRUE(st::upsert_session(*j.store, "s2", 0, 10, std::nullopt, std::nullopt));
  ASSERT_TRUE(st::upsert_session(*j.store, "s4", 0, 10, std::nullopt, std::nullopt));  // no call at all
  auto& db = j.db();
  auto count = [&](q::Profiles p) {
    q::CallFilter f;
    f.profiles = std::move(p);
    return q::list_calls(db, f)->size();
  };
  EXPECT_EQ(count(std::nullopt), 6u);
  EXPECT_EQ(count(std::vector<std::string>{}), 0u);
  // A bare id matches whatever the stamp: rows 1, 5 and 6.
  EXPECT_EQ(count(std::vector<std::string>{"ops"}), 3u);
  EXPECT_EQ(count(std::vector<std::string>{"ops", "dev"}), 4u);
  // `<profile>:<stamp>`: the profile's calls for that identity's creation
  // only; `<profile>:` those recorded without a stamp.
  const std::pair<std::vector<std::string>, std::size_t> keyed[] = {
      {{"ops:aa"}, 1u}, {{"ops:bb", "ops:aa"}, 2u}, {{"ops:"}, 1u}, {{"ops:cc"}, 0u},
      {{"ops:aa", "dev:"}, 2u}, {{"dev:aa"}, 0u}, {{":aa"}, 0u},
  };
  // For example, {"ops:aa", "dev:"} gives rows 5 and 2, while "dev:aa" gives none because row 2
  // carries no stamp.
  for (const auto& [entries, n] : keyed) EXPECT_EQ(count(entries), n) << entries.front();
  EXPECT_EQ(count(std::vector<std::string>{"x') OR 1=1 --"}), 1u) << "ids are data, never statement text";
  EXPECT_EQ(q::call_timestamps(db, std::vector<std::string>{})->size(), 0u);

  auto sessions = q::list_sessions(db, std::vector<std::string>{"dev"}, std::nullopt);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].session_id, "s1");
  // Session s1 holds four calls, but only row 2 is from "dev": the restriction applies to the
  // count as well as to the choice of sessions.
  EXPECT_EQ((*sessions)[0].calls, 1);
  EXPECT_EQ(q::list_sessions(db, std::nullopt, std::nullopt)->size(), 2u) << "sessions without calls are not listed";
  EXPECT_EQ(q::list_sessions(db, std::nullopt, q::Page{1, 1})->size(), 1u);
}

TEST(StatsQuery, CallBrowserFiltersPagesAndDetail) {
  Journal j;
  // The three rows get ids 1, 2 and 3 in this order. The last two share timestamp 200, so only the
  // id can settle their order.
  auto a = row(100, "alpha", "s1");
  a.plugin = "psa";
  auto b = row(200, "beta", "s2");
  b.outcome = "error";
  b.error_class = "timeout";
  b.gated = true;
  b.approval = "denied";
  b.params_json = R"({"x":1})";
  b.result_sample = "sample";
  b.result_bytes = 6;
  b.result_truncated = true;
  auto c = row(200, "gamma", "s1");
  j.add({a, b, c});
  auto& db = j.db();
  // Reduces a result to its ids, so each check compares both which rows matched and their order.
  auto ids = [&](q::CallFilter f) {
    std::vector<std::int64_t> out;
    auto rows = q::list_calls(db, f);
    for (const auto& r : *rows) out.push_back(r.id);
    return out;
  };
  EXPECT_EQ(ids({}), (std::vector<std::int64_t>{3, 2, 1})) << "newest first, same ts by descending id";
  // Both time bounds are inclusive: rows at exactly 200 pass `since`, and the row at exactly 100
  // passes `until` below.
  EXPECT_EQ(ids({.since = 200}), (std::vector<std::int64_t>{3, 2}));
  EXPECT_EQ(ids({.until = 100}), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(ids({.tool = "alpha"}), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(ids({.plugin = "psa"}), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(ids({.error_class = "timeout"}), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(ids({.errors_only = true}), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(ids({.session = "s1"}), (std::vector<std::int64_t>{3, 1}));
  EXPECT_EQ(ids({.gated = true}), (std::vector<std::int64_t>{2}));
  // The full order is 3, 2, 1; skipping one and taking one leaves 2.
  EXPECT_EQ(ids({.limit = 1, .offset = 1}), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(ids({.offset = 10}), (std::vector<std::int64_t>{}));
  // Filters that match nothing, alone or together (each matches something).
  EXPECT_EQ(ids({.tool = "missing"}), (std::vector<std::int64_t>{}));
  EXPECT_EQ(ids({.error_class = "never_seen"}), (std::vector<std::int64_t>{}));
  // Filters are joined with AND: "alpha" is row 1 and "timeout" is row 2, so no row satisfies
  // both.
  EXPECT_EQ(ids({.tool = "alpha", .error_class = "timeout"}), (std::vector<std::int64_t>{}));
  EXPECT_EQ(ids({.tool = "beta", .errors_only = true, .session = "s1"}), (std::vector<std::int64_t>{}));
  EXPECT_EQ(ids({.since = 150, .tool = "alpha"}), (std::vector<std::int64_t>{}));
  EXPECT_EQ(ids({.tool = "gamma", .session = "s1", .profiles = std::vector<std::string>{"none"}}),
            (std::vector<std::int64_t>{}));
  EXPECT_EQ(ids({.tool = "beta", .error_class = "timeout", .errors_only = true, .session = "s2", .gated = true}),
            (std::vector<std::int64_t>{2}));

  auto d = q::call_detail(db, 2);
  // Two layers: the outer value says the query worked, the inner one that the row exists. For the
  // missing id 99 below, the outer is set and the inner is empty.
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->tool, "beta");
  EXPECT_EQ((*d)->params_json, R"({"x":1})");
  EXPECT_EQ((*d)->result_bytes, 6);
  EXPECT_TRUE((*d)->result_truncated);
  EXPECT_EQ((*d)->approval, "denied");
  EXPECT_FALSE(*q::call_detail(db, 99));

  auto gated = q::recent_gated_calls(db, 5, std::nullopt);
  ASSERT_TRUE(gated);
  ASSERT_EQ(gated->size(), 1u);
  EXPECT_EQ((*gated)[0].params_json, R"({"x":1})");
}

TEST(StatsQuery, JournalStatus) {
  TempDir t;
  // Asking for the status of a new configuration also creates the journal; the loop below edits
  // that same file.
  auto fresh = q::journal_status(t / "cfg");
  EXPECT_EQ(fresh.status, "recording");
  EXPECT_EQ(fresh.rows, 0);
  EXPECT_GT(fresh.size_bytes, 0u);
  EXPECT_EQ(fresh.path, (t / "cfg" / "stats" / "journal.db").string());
  // The counter is stored as text. A leading plus is accepted, while text that is no number, or a
  // number too large for 64 bits, reads as 0 rather than failing the status.
  for (auto [stored, expected] : {std::pair{"+12", 12}, {"abc", 0}, {"99999999999999999999", 0}}) {
    sqlite(t / "cfg" / "stats" / "journal.db",
           std::string("UPDATE meta SET value = '") + stored + "' WHERE key = 'dropped_records'");
    EXPECT_EQ(q::journal_status(t / "cfg").dropped_records, expected) << stored;
  }
  // The folder name in the path is enough for the journal to be refused. The refusal comes back as
  // status text with zero rows, not as an exception.
  auto degraded = q::journal_status(t / "Dropbox" / "cfg");
  EXPECT_TRUE(degraded.status.starts_with("degraded: replica: refusing")) << degraded.status;
  EXPECT_EQ(degraded.rows, 0);
}

TEST(StatsDays, DayOfMatchesTheSystemDateCommandInSeveralZones) {
  // Includes the millisecond before the epoch and both sides of 2024-03-31 01:00 UTC, when Berlin
  // moves to summer time.
  const std::int64_t instants[] = {0, -1, 1'700'000'000'000, 1'711'846'799'999, 1'711'846'800'000,
                                   1'711'933'200'000, 1'730'000'000'123, -86'400'001};
  // The first argument chooses UTC when true and the process's local zone when false.
  EXPECT_EQ(*q::day_of(true, 0), D(1970, 1, 1));
  EXPECT_EQ(*q::day_of(true, -1), D(1969, 12, 31));
  for (const char* zone : {"UTC", "Asia/Tokyo", "America/New_York", "Europe/Berlin"}) {
    // Sets the zone for this process; the child process gets it separately through its
    // environment. Both must name the same zone for the comparison to mean anything.
    ScopedTz tz(zone);
    for (std::int64_t ms : instants) {
      // Rounds down, also below zero: -1 ms gives -((1 + 999) / 1000) = -1 second. Plain division
      // would give 0 and put the instant on the wrong day.
      const std::int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
      quillmere::test::ProcessOptions opts;
      opts.env["TZ"] = zone;
      std::string at = "@";
      at.append(std::to_string(secs));
      auto r = quillmere::test::run_process({"/usr/bin/date", "-d", at, "+%F"}, opts);
      EXPECT_EQ(q::format_day(*q::day_of(false, ms)) + "\n", r.out) << zone << " " << ms;
    }
  }
  // East of UTC an instant before UTC midnight is already the next local day;
  // west of it an instant after UTC midnight is still the previous one.
  const std::int64_t before_midnight = 1'704'067'199'000;  // 2023-12-31 23:59:59Z
  {
    ScopedTz tz("Asia/Tokyo");
    // Tokyo is nine hours ahead, so this instant is 08:59:59 on 1 January there.
    EXPECT_EQ(*q::day_of(false, before_midnight), D(2024, 1, 1));
  }
  {
    ScopedTz tz("America/New_York");
    // Two seconds later it is 00:00:01 UTC, which is 19:00:01 on 31 December in New York.
    EXPECT_EQ(*q::day_of(false, before_midnight + 2000), D(2023, 12, 31));
  }
  // An instant outside the range of representable days yields no value instead of a wrapped date.
  EXPECT_FALSE(q::day_of(true, INT64_MAX));
  EXPECT_FALSE(q::day_of(false, INT64_MIN));
}

TEST(StatsDays, Streaks) {
  const q::Day today = D(2026, 7, 9);
  // The pair holds the current streak first and the longest one second.
  auto run = [&](std::set<q::Day> s) { return q::streaks(s, today); };
  EXPECT_EQ(run({}), Pair(0, 0));
  EXPECT_EQ(run({today, today - days{1}}).first, 2);
  // A day without activity so far does not end the streak: yesterday and the day before still
  // count as 2. With yesterday missing too, as in the next check, the current streak is 0.
  EXPECT_EQ(run({today - days{1}, today - days{2}}).first, 2);
  EXPECT_EQ(run({today - days{2}}), Pair(0, 1));
  const q::Day d = D(2026, 1, 1);
  EXPECT_EQ(run({d, d + days{1}, d + days{2}, d + days{5}}).second, 3);
}

TEST(StatsDays, CalendarLevelsWindowAndHeatmap) {
  Journal j;
  const q::Day last = D(2026, 7, 9);  // a Thursday
  // Milliseconds of the given UTC hour on that day. Rows are placed at noon, well away from either
  // day boundary.
  auto at = [](q::Day d, int hour) {
    return static_cast<std::int64_t>(sys_seconds{d}.time_since_epoch().count() + hour * 3600) * 1000;
  };
  std::vector<st::JournalRow> rows;
  auto add = [&](q::Day d, int n) {
    for (int i = 0; i < n; ++i) rows.push_back(row(at(d, 12), "t"));
  };
  add(last, 10);
  add(last - days{1}, 3);
  add(last - days{2}, 2);
  add(last - days{3}, 1);
  // Neither this day nor the one 365 days back may feed the thresholds, which are expected to come
  // from the counts 1, 2, 3 and 10 alone.
  add(last + days{1}, 5);    // after the window
  add(last - days{365}, 5);  // before it
  j.add(rows);
  auto cal = q::activity_calendar(j.db(), true, last, std::nullopt);
  ASSERT_TRUE(cal);
  ASSERT_EQ(cal->days.size(), 365u);
  // The window includes its last day, so 365 days reach back to `last` - 364 and the row at `last`
  // - 365 just misses it.
  EXPECT_EQ(cal->days.front().date, last - days{364});
  EXPECT_EQ(cal->thresholds, (std::array<std::int64_t, 3>{1, 2, 3}));
  std::vector<int> levels;
  // The last four cells hold the counts 1, 2, 3 and 10. Against thresholds 1, 2, 3 a count equal
  // to a threshold stays at that level, and 10 exceeds them all, giving 4.
  for (std::size_t i = 361; i < 365; ++i) levels.push_back(cal->days[i].level);
  EXPECT_EQ(levels, (std::vector<int>{1, 2, 3, 4}));

  const std::string map = q::render_heatmap(*cal);
  std::vector<std::string> lines;
  // The `<=` makes a trailing newline show up as an extra empty line, so the count of nine also
  // proves that the map ends without one.
  for (std::size_t p = 0, n; p <= map.size(); p = n + 1) {
    n = map.find('\n', p);
    if (n == std::string::npos) n = map.size();
    lines.push_back(map.substr(p, n - p));
  }
  ASSERT_EQ(lines.size(), 9u);
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx); the shading
  // marks take two or three bytes each.
  auto chars = [](const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  // Four label columns and 53 week columns: 4 blank cells and 365 days make 369 cells, which need
  // 53 columns of seven. The eight lines are the month header and the weekdays.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(chars(lines[i]), 57u) << i;
  EXPECT_EQ(lines[8], "    Less \xC2\xB7\xE2\x96\x91\xE2\x96\x92\xE2\x96\x93\xE2\x96\x88 More");
  EXPECT_TRUE(lines[1].starts_with("Mon "));
  EXPECT_TRUE(lines[3].starts_with("Wed "));
  // The window starts on Friday 2025-07-11: four leading empty cells.
  EXPECT_EQ(lines[1].substr(4, 1), " ");
  // Thursday's row ends with the last day, level 4.
  EXPECT_TRUE(lines[4].ends_with("\xE2\x96\x88")) << lines[4];
  EXPECT_EQ(lines[0].substr(0, 6), "    J ") << "July starts the header, then blanks until August";

  // A window without calls still has all its days, at level 0 and with no thresholds. The text
  // checked last is for a calendar that has no days at all.
  q::ActivityCalendar empty_window = *q::activity_calendar(j.db(), true, D(2020, 1, 1), std::nullopt);
  EXPECT_FALSE(empty_window.thresholds);
  for (const auto& c : empty_window.days) EXPECT_EQ(c.level, 0);
  EXPECT_EQ(q::render_heatmap(q::ActivityCalendar{}), "(no data yet)");
}

// A row whose gate time exceeds its duration (written before the recorder
// bounded one by the other) reads as latency 0, in its place in the order.
TEST(StatsAggregates, LatencyNeverReadsBelowZero) {
  Journal j;
  auto r = [&](std::int64_t ts, std::string tool, std::int64_t dur, std::int64_t gate) {
    auto x = row(ts, std::move(tool), "s1");
    x.duration_ms = dur;
    x.gate_ms = gate;
    return x;
  };
  // Latency is duration less gate time, held at 0 or above. The rows of "w" give 0, 10 and 30, so
  // the median is 10 and the 95th percentile 30.
  j.add({r(1, "v", 3, 2000), r(2, "w", 3, 2000), r(3, "w", 10, 0), r(4, "w", 50, 20)});
  auto tools = q::tool_stats(j.db(), std::nullopt, std::nullopt);
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 2u);
  ASSERT_EQ((*tools)[0].tool, "w");
  EXPECT_EQ((*tools)[0].p50_ms, 10);
  EXPECT_EQ((*tools)[0].p95_ms, 30);
  EXPECT_EQ((*tools)[1].p50_ms, 0);
  EXPECT_EQ((*tools)[1].p95_ms, 0);
}

TEST(StatsAggregates, OverviewAndBreakdowns) {
  Journal j;
  const q::Day today = D(2026, 7, 9);
  const std::int64_t t0 = static_cast<std::int64_t>(sys_seconds{today}.time_since_epoch().count()) * 1000;
  // Giving an error class also sets the outcome to "error", so the two fields never disagree in
  // these rows.
  auto r = [&](std::int64_t ts, std::string tool, std::optional<std::string> plugin, std::int64_t dur,
               std::optional<std::string> cls = std::nullopt, std::optional<std::string> action = std::nullopt) {
    auto x = row(ts, std::move(tool), "s1");
    x.plugin = std::move(plugin);
    x.duration_ms = dur;
    if (cls) {
      x.outcome = "error";
      x.error_class = cls;
    }
    x.action = std::move(action);
    return x;
  };
  std::vector<st::JournalRow> rows;
  // Durations run from 10 to 80 and the first four calls time out: hence 50 percent errors, the
  // fourth value 40 as median and the eighth, 80, as 95th percentile. Timed-out calls count
  // towards latency.
  for (int i = 1; i <= 8; ++i) rows.push_back(r(t0 + i, "b_tool", "plugin-rmm", i * 10, i <= 4 ? std::optional<std::string>("timeout") : std::nullopt, "list"));
  for (int i = 1; i <= 8; ++i) rows.push_back(r(t0 - 86400000 + i, "A_tool", "screenconnect", 5));
  rows.push_back(r(t0 - 3 * 86400000, "cancelled_only", std::nullopt, 99, "request_cancelled"));
  rows.push_back(r(t0 - 3 * 86400000, "cased", "PSA", 1));
  j.add(rows);
  // One millisecond short of two minutes, to show that the session length is cut down to whole
  // minutes: 1, not 2.
  ASSERT_TRUE(st::upsert_session(*j.store, "s1", 0, 119'999, std::nullopt, std::nullopt));
  auto& db = j.db();

  auto o = q::overview(db, true, t0 + 5000, std::nullopt);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->total_calls, 18);
  EXPECT_EQ(o->top_tool, "A_tool") << "ties go to the byte-order first name";
  EXPECT_EQ(o->sessions, 1);
  // Calls fall on today, yesterday and three days ago. The gap between the last two keeps both
  // streaks at 2.
  EXPECT_EQ(o->active_days, 3u);
  EXPECT_EQ(o->most_active_day, today) << "ties go to the later day";
  EXPECT_EQ(o->longest_session_minutes, 1);
  EXPECT_EQ(o->streak_current, 2);
  EXPECT_EQ(o->streak_record, 2);

  auto tools = q::tool_stats(db, std::nullopt, std::nullopt);
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 4u);
  // Most calls first, then by byte order of the name, where uppercase "A" precedes lowercase "b".
  EXPECT_EQ((*tools)[0].tool, "A_tool");
  EXPECT_EQ((*tools)[1].tool, "b_tool");
  EXPECT_EQ((*tools)[1].error_pct, 50.0);
  EXPECT_EQ((*tools)[1].p50_ms, 40);
  EXPECT_EQ((*tools)[1].p95_ms, 80);
  const auto& cancelled = (*tools)[2];
  EXPECT_EQ(cancelled.tool, "cancelled_only");
  EXPECT_EQ(cancelled.errors, 1);
  // The tool's one call was cancelled: it counts as an error but gives no latency, so the
  // percentiles are absent rather than 0 or 99.
  EXPECT_FALSE(cancelled.p50_ms);
  EXPECT_FALSE(cancelled.p95_ms);

  auto actions = q::top_actions(db, std::nullopt, 10, std::nullopt);
  ASSERT_TRUE(actions);
  // A call without an action is shown with a dash in its place, so it still forms a row of its
  // own.
  EXPECT_EQ((*actions)[0], (q::CountRow{"A_tool/\xE2\x80\x94", 8}));
  EXPECT_EQ((*actions)[1], (q::CountRow{"b_tool/list", 8}));

  auto classes = q::error_classes(db, std::nullopt, std::nullopt);
  EXPECT_EQ(*classes, (std::vector<q::CountRow>{{"timeout", 4}, {"request_cancelled", 1}}));

  auto doms = q::domains(db, std::nullopt, std::nullopt);
  // The plugins of "A_tool" and "b_tool" share one bucket, 8 + 8 = 16; the call without a plugin
  // and the one from "PSA" stay outside it.
  EXPECT_EQ(*doms, (std::vector<q::CountRow>{{"RMM/SC", 16}, {"Meta", 1}, {"Other", 1}}));
  EXPECT_TRUE(q::tool_stats(db, t0 + 1'000'000, std::nullopt)->empty());

  // With no profile allowed even the session length is 0, although the 119,999 ms session is still
  // stored: session figures must respect the restriction too.
  auto none = q::overview(db, true, t0, std::vector<std::string>{});
  EXPECT_EQ(none->total_calls, 0);
  EXPECT_FALSE(none->top_tool);
  EXPECT_EQ(none->longest_session_minutes, 0);
  EXPECT_EQ(none->streak_record, 0);
}

}  // namespace

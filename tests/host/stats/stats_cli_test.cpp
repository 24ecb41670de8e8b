// The `stats` command's runner: reports (byte-exact for a fixture journal),
// validation, time arguments, the identity filter, purge and export.
#include <gtest/gtest.h>

#include <set>

#include <boost/json.hpp>

#include <sstream>

#include "common/canonical.hpp"
#include "host/stats/store.hpp"
#include "host/stats/stats_cli.hpp"
#include "tests/host/stats/stats_fixture.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace stc = quillmere::host::stats::stats_cli;
namespace st = quillmere::host::stats::store;
using quillmere::test::mode_of;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;
using quillmere::test::stats::row;
using quillmere::test::stats::ScopedTz;
using quillmere::test::stats::sqlite;
using Sub = stc::StatsArgs::Sub;

// 2026-07-09 12:00:00 UTC, a Thursday.
constexpr std::int64_t kStatsCliNow = 1'783'598'400'000;
// A fixed 24 hours. It equals a calendar day only where the offset does not change, as in UTC.
constexpr std::int64_t kDay = 86'400'000;

// What one run produced. A status of -1 means that the runner returned an error instead of an exit
// status; refused arguments are different, they come back as status 2.
struct Output {
  int status = -1;
  std::string out;
  std::string err;
};

// A command line with its own temporary configuration directory. The journal persists between runs
// of the same object, so a test can change it with one command and look at it with the next.
struct Cli {
  TempDir t;
  std::filesystem::path cfg() const { return t / "cfg"; }
  // Lines for the confirmation prompt. A run starts again at the first one, whatever an earlier
  // run consumed.
  std::vector<std::string> answers;
  bool interactive = false;

  // Runs the command at a fixed time, so that reports and relative cutoffs don't depend on the
  // clock. Once the answers are used up, the reader returns an empty optional, which stands for
  // end of input and is not the same as an empty line.
  Output run(const stc::StatsArgs& args, std::int64_t now = kStatsCliNow) {
    std::ostringstream out, err;
    std::size_t next = 0;
    stc::LineReader reader = [&]() -> std::expected<std::optional<std::string>, quillmere::common::IoError> {
      if (next < answers.size()) return std::optional<std::string>(answers[next++]);
      return std::optional<std::string>{};
    };
    auto r = stc::run_stats(args, cfg(), now, interactive, reader, out, err);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return {r.value_or(-1), out.str(), err.str()};
  }

  // The fixture journal of the golden reports.
  void fill() {
    // The handle is local, so it is released before a test runs a command that opens the journal
    // itself.
    auto s = std::move(*st::open_journal(cfg()));
    // 125 minutes between start and end give the longest session in the reports. This session has
    // no client, which the session list shows as a dash.
    ASSERT_TRUE(st::upsert_session(*s, "a1b2c3d4e5f6a7b8", kStatsCliNow - 2 * kDay, kStatsCliNow - 2 * kDay + 125 * 60000,
                                   std::nullopt, 100u));
    ASSERT_TRUE(st::upsert_session(*s, "\xC3\xA9t\xC3\xA9-session", kStatsCliNow - kDay, kStatsCliNow - kDay + 5 * 60000,
                                   std::string("desk"), 101u));
    auto r1 = row(kStatsCliNow - 2 * kDay, "psa_tickets", "a1b2c3d4e5f6a7b8");
    r1.action = "list";
    r1.plugin = "psa";
    r1.duration_ms = 120;
    r1.profile_id = "ops";
    // 900 ms with 800 ms at the gate leave 100 ms, the value that the tool percentiles use; lists
    // of calls still show 900.
    auto r2 = row(kStatsCliNow - 2 * kDay + 1000, "psa_tickets", "a1b2c3d4e5f6a7b8");
    r2.action = "update";
    r2.plugin = "psa";
    r2.duration_ms = 900;
    r2.gate_ms = 800;
    r2.gated = true;
    r2.approval = "approved";
    r2.outcome = "error";
    r2.error_class = "timeout";
    r2.profile_id = "ops";
    // The session id starts with two-byte letters, which shows whether the shortened id in the
    // call list is cut by characters or in the middle of one.
    auto r3 = row(kStatsCliNow - kDay, "rmm_devices", "\xC3\xA9t\xC3\xA9-session");
    r3.plugin = "plugin-rmm";
    r3.duration_ms = 45;
    r3.profile_id = "dev";
    // The escape character in the name tests the terminal output. The call has no action, and no
    // profile is set on it here.
    auto r4 = row(kStatsCliNow - 3600'000, "quillmere_status\x1b[31m", "\xC3\xA9t\xC3\xA9-session");
    r4.duration_ms = 3;
    // In a fresh journal these rows get the ids 1 to 4 in this order. Tests ask for calls 2 and 3
    // by id and expect the next inserted call to be 5.
    ASSERT_TRUE(st::insert_batch(*s, {r1, r2, r3, r4}, std::nullopt, 0));
  }
};

// Arguments as they are with no options given; `Sub::none` selects the overview.
stc::StatsArgs args(Sub sub = Sub::none) {
  stc::StatsArgs a;
  a.sub = sub;
  return a;
}

// Repeats a whole string, not a char, because the heatmap cells are characters of several bytes in
// UTF-8.
std::string times(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The middle dot marks a heatmap day without calls and also stands in for the weekday names that
// are not printed.
const std::string kDot = "\xC2\xB7";

// Compares whole outputs, so spacing, order and rounding are all fixed. With the zone set to UTC,
// the result does not depend on the machine's own zone.
TEST(StatsCli, GoldenOverviewToolsAndCallsPage) {
  ScopedTz tz("UTC");
  Cli c;
  c.fill();
  // The grid covers 365 days in 53 week columns and ends on Thursday 2026-07-09. Thursday
  // therefore has 53 cells and the other weekdays 52: Monday to Wednesday have a blank in the
  // first column, before the range starts, and Friday to Sunday a blank in the last, after it
  // ends.
  const std::string d52 = times(kDot, 52), d51 = times(kDot, 51);
  // Tuesday has two calls and gets the dark cell; Wednesday and Thursday have one each and get the
  // light one.
  const std::string light = "\xE2\x96\x91", dark = "\xE2\x96\x93";
  const std::string overview =
      "Quillmere stats \xE2\x80\x94 overview (local days)\n"
      "========================================\n"
      "\n"
      "    J   A   S    O   N   D    J   F   M    A   M   J    J\n"
      "Mon  " + d52 + "\n" +
      kDot + "    " + d51 + dark + "\n" +
      "Wed  " + d51 + light + "\n" +
      kDot + "   " + d52 + light + "\n" +
      "Fri " + d52 + " \n" +
      kDot + "   " + d52 + " \n" +
      kDot + "   " + d52 + " \n" +
      "    Less \xC2\xB7\xE2\x96\x91\xE2\x96\x92\xE2\x96\x93\xE2\x96\x88 More\n"
      "\n"
      "All-time\n"
      "--------\n"
      "Total calls     : 4\n"
      "Top tool        : psa_tickets\n"
      "Sessions        : 2\n"
      "Active days     : 3\n"
      "Most active day : 2026-07-07\n"
      "Longest session : 125 min\n"
      "Streak          : current 3, record 3\n"
      "\n"
      "By domain\n"
      "---------\n"
      "PSA        2\n"
      "Meta       1\n"
      "RMM/SC     1\n";
  // The calls fall on 7, 8 and 9 July, three days in a row up to today, so the current streak and
  // the record are both 3.
  auto o = c.run(args());
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, overview);

  // Stored texts reach the terminal with their control characters escaped.
  const std::string tools =
      "Quillmere stats \xE2\x80\x94 tools\n"
      "=======================\n"
      "\n"
      "Tool                           Calls         Errors      p50      p95\n"
      "psa_tickets                        2          1 (50.0%)   100ms   120ms\n"
      "quillmere_status\\u{1b}[31m         1          0 ( 0.0%)     3ms     3ms\n"
      "rmm_devices                        1          0 ( 0.0%)    45ms    45ms\n"
      "\n"
      "Top actions\n"
      "-----------\n"
      "psa_tickets/list                         1\n"
      "psa_tickets/update                       1\n"
      "quillmere_status\\u{1b}[31m/\xE2\x80\x94             1\n"
      "rmm_devices/\xE2\x80\x94                            1\n"
      "\n"
      "Error classes\n"
      "-------------\n"
      "timeout                      1\n";
  // The net latencies of psa_tickets are 100 and 120 ms: p50 is the lower, p95 the upper, with no
  // interpolation between them. Without taking off the gate time, 900 would appear here. Tools
  // with equal counts are listed by name.
  EXPECT_EQ(c.run(args(Sub::tools)).out, tools);

  const std::string calls =
      "Ts (local/UTC)       Tool/Action                        Outcome             Dur(ms)  G  Session\n"
      "2026-07-09 11:00:00  quillmere_status\\u{1b}[31m         ok                        3     \xC3\xA9t\xC3\xA9-sess\n"
      "2026-07-08 12:00:00  rmm_devices                        ok                       45     \xC3\xA9t\xC3\xA9-sess\n"
      "2026-07-07 12:00:01  psa_tickets/update                 error:timeout           900  G  a1b2c3d4\n"
      "2026-07-07 12:00:00  psa_tickets/list                   ok                      120     a1b2c3d4\n";
  // Newest call first. The duration column keeps the full 900 ms including the gate, and session
  // ids are cut to eight characters, not bytes: the accented one takes ten bytes for its eight.
  EXPECT_EQ(c.run(args(Sub::calls)).out, calls);
}

TEST(StatsCli, JsonDocumentsAreOneSortedLine) {
  ScopedTz tz("UTC");
  Cli c;
  auto a = args(Sub::calls);
  a.json = true;
  // No journal exists yet, and the command still answers with a complete document that shows the
  // default limit of 50.
  EXPECT_EQ(c.run(a).out, "{\"calls\":[],\"count\":0,\"limit\":50,\"offset\":0}\n");
  c.fill();
  // Only call 2 is gated, so the filter finds it although two newer calls exist. Duration and gate
  // time appear as separate raw values.
  a.calls.limit = 1;
  a.calls.gated = true;
  EXPECT_EQ(c.run(a).out,
            "{\"calls\":[{\"action\":\"update\",\"approval\":\"approved\",\"duration_ms\":900,\"error_class\":"
            "\"timeout\",\"gate_ms\":800,\"gated\":true,\"id\":2,\"outcome\":\"error\",\"plugin\":\"psa\","
            "\"session_id\":\"a1b2c3d4e5f6a7b8\",\"tool\":\"psa_tickets\",\"ts\":\"2026-07-07 12:00:01\",\"ts_ms\":"
            "1783425601000}],\"count\":1,\"limit\":1,\"offset\":0}\n");
  auto tools = args(Sub::tools);
  tools.json = true;
  // Boost.JSON writes doubles in exponent form, so the 5E1 below comes from serializing again in
  // this test. The two searches after it check the command's own text, where the value is 50.0 and
  // a zero keeps its decimal.
  auto t = boost::json::parse(c.run(tools).out).as_object();
  EXPECT_EQ(boost::json::serialize(t.at("tools").as_array()[0]),
            R"({"calls":2,"error_pct":5E1,"errors":1,"p50_ms":100,"p95_ms":120,"tool":"psa_tickets"})");
  EXPECT_NE(c.run(tools).out.find("\"error_pct\":50.0,"), std::string::npos);
  EXPECT_NE(c.run(tools).out.find("\"error_pct\":0.0,"), std::string::npos);
  auto ov = args();
  ov.json = true;
  const std::string line = c.run(ov).out;
  // The single newline is the one that ends the document, so a consumer can read it as one line.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  auto doc = boost::json::parse(line).as_object();
  EXPECT_EQ(doc.at("basis"), "local");
  EXPECT_EQ(doc.at("all_time").at("most_active_day"), "2026-07-07");
  // Days without calls are listed as well, so the length stays 365 however few days are active.
  EXPECT_EQ(doc.at("heatmap").at("days").as_array().size(), 365u);
  // The active days have 1, 1 and 2 calls, and the thresholds are computed from those alone;
  // counting the empty days would push them to zero.
  EXPECT_EQ(doc.at("heatmap").at("thresholds"), boost::json::parse("[1,1,2]"));
  EXPECT_TRUE(line.starts_with("{\"all_time\":{\"active_days\":3,\"longest_session_minutes\":125,")) << line;

  auto detail = args(Sub::calls);
  detail.json = true;
  detail.calls.id = 2;
  detail.calls.limit = 0;  // ignored with --id
  auto d = c.run(detail);
  EXPECT_EQ(d.status, 0);
  EXPECT_NE(d.out.find("\"params_json\":null,\"plugin\":\"psa\",\"result_bytes\":0,\"result_sample\":null,"
                       "\"result_truncated\":false,"),
            std::string::npos)
      << d.out;
  // An unknown id gives status 2 in both forms. The JSON error goes to the output stream, the
  // plain message to the error stream.
  detail.calls.id = 99;
  auto missing = c.run(detail);
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "{\"error\":\"not_found\",\"id\":99,\"status\":\"error\"}\n");
  detail.json = false;
  EXPECT_EQ(c.run(detail).err, "quillmere stats: no call with id 99\n");

  // A limit of 1 picks the session that started last. Its five minutes come from the session row:
  // the second of its two calls was made almost a day after the recorded end and does not stretch
  // it.
  auto sessions = args(Sub::sessions);
  sessions.json = true;
  sessions.sessions.limit = 1;
  EXPECT_EQ(c.run(sessions).out,
            "{\"count\":1,\"limit\":1,\"offset\":0,\"sessions\":[{\"calls\":2,\"client\":\"desk\",\"duration_minutes\":"
            "5,\"last_ms\":1783512300000,\"session_id\":\"\xC3\xA9t\xC3\xA9-session\",\"started\":\"2026-07-08 "
            "12:00:00\",\"started_ms\":1783512000000}]}\n");
}

TEST(StatsCli, CallDetailAndSessionList) {
  ScopedTz tz("UTC");
  Cli c;
  c.fill();
  {
    // The block releases this handle before the command opens the journal.
    auto s = std::move(*st::open_journal(c.cfg()));
    auto r = row(kStatsCliNow, "gated_tool", "a1b2c3d4e5f6a7b8");
    // Gated but without an approval value, so the detail shows the Approval line with a dash. Call
    // 3 is not gated and has no such line at all.
    r.gated = true;
    r.params_json = R"({"a":"b"})";
    // The CRLF must end a line without a visible carriage return, while the bell character inside
    // the second line must come out escaped.
    r.result_sample = "line one\r\nline\x07 two";
    r.result_bytes = 99999;
    // The flag adds the note after the size. The size itself is the recorded number of bytes, not
    // the length of the stored sample.
    r.result_truncated = true;
    ASSERT_TRUE(st::insert_batch(*s, {r}, std::nullopt, 0));
  }
  auto a = args(Sub::calls);
  a.calls.id = 5;
  EXPECT_EQ(c.run(a).out,
            "Call #5  gated_tool\n"
            "  Time    : 2026-07-09 12:00:00\n"
            "  Status  : ok\n"
            "  Latency : 10 ms (gate 0 ms)\n"
            "  Size    : 99999 bytes (sample truncated)\n"
            "  Approval: \xE2\x80\x94\n"
            "  Params  : {\"a\":\"b\"}\n"
            "  Output  :\n"
            "    line one\n"
            "    line\\u{7} two\n");
  a.calls.id = 3;
  EXPECT_EQ(c.run(a).out,
            "Call #3  rmm_devices\n"
            "  Time    : 2026-07-08 12:00:00\n"
            "  Status  : ok\n"
            "  Latency : 45 ms (gate 0 ms)\n"
            "  Size    : 0 bytes\n"
            "  Params  : \xE2\x80\x94\n"
            "  Output  :\n"
            "    \xE2\x80\x94\n");

  // There are exactly two sessions, yet a limit of 2 prints the hint: a full page is enough for
  // it, hence "may exist". With a limit of 3 the page is not full and the hint is gone.
  auto s = args(Sub::sessions);
  s.sessions.limit = 2;
  EXPECT_EQ(c.run(s).out,
            "Started (local/UTC)    Duration   Calls Client\n"
            "2026-07-08 12:00:00        5 min       2 desk\n"
            "2026-07-07 12:00:00      125 min       3 \xE2\x80\x94\n"
            "(showing 2 - more may exist, see --offset)\n");
  s.sessions.limit = 3;
  EXPECT_EQ(c.run(s).out.find("(showing"), std::string::npos);
}

// Checks that bad arguments end with status 2 in both output forms and leave no trace on disk, so
// a mistyped command does not create a journal.
TEST(StatsCli, RefusalsComeBeforeTheJournalIsOpened) {
  struct Case {
    stc::StatsArgs args;
    std::string message;
  };
  // Builds the arguments for one case by applying a small edit to the defaults, so a case shows
  // only what makes it invalid.
  auto with = [](Sub sub, auto edit) {
    auto a = args(sub);
    edit(a);
    return a;
  };
  const Case cases[] = {
      {with(Sub::purge, [](auto&) {}), "specify one of --older-than <days>, --before <date>, --all, or --empty-sessions"},
      {with(Sub::purge, [](auto& a) { a.purge.all = a.purge.empty_sessions = true; }),
       "--older-than, --before, --all and --empty-sessions are mutually exclusive"},
      {with(Sub::purge, [](auto& a) { a.purge.older_than_days = -1; }), "--older-than must not be negative"},
      {with(Sub::calls, [](auto& a) { a.calls.limit = 0; }), "--limit must be a positive integer"},
      {with(Sub::sessions, [](auto& a) { a.sessions.offset = -1; }), "--offset must not be negative"},
      {with(Sub::tools, [](auto& a) { a.tools.since = "5w"; }),
       "invalid time '5w': expected a relative duration (e.g. '24h', '7d', '30m') or an absolute date 'YYYY-MM-DD'"},
      {with(Sub::export_, [](auto& a) { a.include_owned_agents = true; }),
       "--include-owned-agents requires --identity <id>"},
  };
  for (const auto& k : cases) {
    // A new directory for each case, so the check at the end can't see a journal left by an
    // earlier one.
    Cli c;
    auto human = c.run(k.args);
    EXPECT_EQ(human.status, 2);
    EXPECT_EQ(human.out, "");
    EXPECT_EQ(human.err, "quillmere stats: " + k.message + "\n");
    auto j = k.args;
    j.json = true;
    auto machine = c.run(j);
    EXPECT_EQ(machine.status, 2);
    // The message is quoted by the project's own JSON writer, because some of the texts contain
    // quotes or angle brackets.
    std::string expected = "{\"message\":";
    quillmere::common::canonical::append_json_string(expected, k.message);
    EXPECT_EQ(machine.out, expected + ",\"status\":\"error\"}\n");
    // Checked after both runs, so it covers the plain and the JSON form.
    EXPECT_FALSE(std::filesystem::exists(c.cfg() / "stats")) << k.message;
  }
}

// Covers relative durations, absolute dates and the ends of the 64-bit range. Parsing is in UTC
// here; the zone cases have their own test.
TEST(StatsCli, TimeArguments) {
  ScopedTz tz("UTC");
  struct Case {
    const char* text;
    bool end_of_day;
    std::int64_t expected;
  };
  // Relative forms allow surrounding blanks and a plus sign, and the end-of-day flag does not move
  // them ("7d"). For a date the flag gives the last millisecond of that day, which for 9999-12-31
  // has to work although the next midnight falls in year 10000. A huge count stops at the lowest
  // 64-bit value.
  const Case ok[] = {
      {"0h", false, kStatsCliNow},
      {"24h", false, kStatsCliNow - kDay},
      {" 24h\t", false, kStatsCliNow - kDay},
      {"+24h", false, kStatsCliNow - kDay},
      {"30m", false, kStatsCliNow - 30 * 60000},
      {"10s", false, kStatsCliNow - 10000},
      {"7d", true, kStatsCliNow - 7 * kDay},
      {"2026-07-09", false, 1'783'555'200'000},
      {"2026-07-09", true, 1'783'555'200'000 + kDay - 1},
      {"9999-12-31", true, 253'402'300'799'999},
      {"9223372036854775807d", false, INT64_MIN},
  };
  for (const auto& k : ok) {
    auto r = stc::parse_time_arg(k.text, kStatsCliNow, true, k.end_of_day);
    ASSERT_TRUE(r) << k.text << ": " << r.error();
    EXPECT_EQ(*r, k.expected) << k.text;
  }
  // Blanks that are fine around a duration are refused around a date. Also refused are a negative
  // count, a missing number, an unknown or non-ASCII unit, a month without its leading zero, a day
  // that the month does not have and a blank inside the duration.
  for (const char* bad : {"-5h", "h", "5w", "5\xC3\xA9", "2026-7-09", " 2026-07-09", "2026-02-30", "", "5 h"}) {
    auto r = stc::parse_time_arg(bad, kStatsCliNow, true, false);
    ASSERT_FALSE(r) << bad;
    // One message serves all of these, and it repeats the input unchanged, including the leading
    // blank.
    EXPECT_EQ(r.error(), std::string("invalid time '") + bad +
                             "': expected a relative duration (e.g. '24h', '7d', '30m') or an absolute date "
                             "'YYYY-MM-DD'");
  }
  // The product of days and milliseconds would overflow, so the result stops at the minimum. As a
  // cutoff this is earlier than any call, which the purge test relies on.
  EXPECT_EQ(stc::days_before(kStatsCliNow, INT64_MAX), INT64_MIN);
  EXPECT_EQ(stc::days_before(kStatsCliNow, 0), kStatsCliNow);
}

// The current time passed here is 0, which shows that an absolute date does not depend on it.
TEST(StatsCli, AbsoluteDatesFollowTheLocalZone) {
  {
    ScopedTz tz("Asia/Tokyo");
    // Tokyo is nine hours ahead, so its midnight comes nine hours before the UTC one.
    EXPECT_EQ(*stc::parse_time_arg("2026-07-09", 0, false, false), 1'783'555'200'000 - 9 * 3600'000);
    EXPECT_EQ(*stc::parse_time_arg("2026-07-09", 0, true, false), 1'783'555'200'000);
  }
  {
    // Berlin: the spring change happens at 02:00, so midnight exists.
    ScopedTz tz("Europe/Berlin");
    // The day has only 23 hours: it starts at 23:00 UTC on the 30th and ends at 22:00 UTC on the
    // 31st. Adding 24 hours to its start would give an end one hour too late.
    EXPECT_EQ(*stc::parse_time_arg("2024-03-31", 0, false, true), 1'711'922'400'000 - 1);  // next midnight is CEST
  }
  {
    // Santiago skips midnight on its spring change: the UTC midnight is used.
    ScopedTz tz("America/Santiago");
    EXPECT_EQ(*stc::parse_time_arg("2024-09-08", 0, false, false), 1'725'753'600'000);
  }
}

// Checks the small formatting helpers at their limits: times outside the calendar, times before
// 1970, a missing latency and text with control characters.
TEST(StatsCli, TimestampsAndTerminalSafety) {
  {
    ScopedTz tz("America/New_York");
    EXPECT_EQ(stc::format_ts(1'783'555'200'000, true), "2026-07-09 00:00:00");
    EXPECT_EQ(stc::format_ts(1'783'555'200'000, false), "2026-07-08 20:00:00");
  }
  // Too large for a calendar date, so a placeholder is returned instead of a wrong or wrapped
  // date.
  EXPECT_EQ(stc::format_ts(INT64_MAX, true), "?");
  // One millisecond before 1970 belongs to the second before it. Dividing toward zero would give
  // 1970-01-01 00:00:00.
  EXPECT_EQ(stc::format_ts(-1, true), "1969-12-31 23:59:59");
  EXPECT_EQ(stc::latency_text(15), "15ms");
  EXPECT_EQ(stc::latency_text(std::nullopt), "\xE2\x80\x94");
  // The one rule of human output: a client name can neither drive the
  // terminal, nor fake a line, nor turn the rest of it around.
  EXPECT_EQ(stc::terminal_safe("a\x1b[2Jb\xC2\x9B" "c\xFF\xC3\xA9\n\xE2\x80\xAEx"),
            "a\\u{1b}[2Jb\\u{9b}c\xEF\xBF\xBD\xC3\xA9\\n\\u{202e}x");
}

// One call at 21:00 on 8 July in New York, which is already 9 July in UTC, must change its day
// with the flag while the journal stays the same.
TEST(StatsCli, UtcFlagMovesAnInstantBetweenDays) {
  ScopedTz tz("America/New_York");
  Cli c;
  {
    auto s = std::move(*st::open_journal(c.cfg()));
    ASSERT_TRUE(st::insert_batch(*s, {row(1'783'558'800'000, "t")}, std::nullopt, 0));  // 2026-07-09 01:00Z
  }
  auto local = args();
  local.json = true;
  auto utc = local;
  utc.utc = true;
  EXPECT_EQ(boost::json::parse(c.run(local).out).at("all_time").at("most_active_day"), "2026-07-08");
  EXPECT_EQ(boost::json::parse(c.run(utc).out).at("all_time").at("most_active_day"), "2026-07-09");
  EXPECT_EQ(boost::json::parse(c.run(utc).out).at("basis"), "utc");
}

// The journal stores profile ids only. Which identity a profile belongs to is read from the
// configuration at query time, so these files can be written after the calls.
TEST(StatsCli, IdentityFilter) {
  Cli c;
  c.fill();
  // Alice owns the profile ops and the agent bot, and bot owns dev. The fixture has two calls
  // under ops and one under dev, hence 2 for alice, 3 with her agents and 1 for bot. The call to
  // which the fixture gives no profile is in none of these counts.
  write_file(c.cfg() / "identities" / "alice.toml", "kind = \"human\"\ndisplay_name = \"Alice\"\n");
  write_file(c.cfg() / "identities" / "bot.toml", "kind = \"agent\"\nowner_identity_id = \"alice\"\n");
  write_file(c.cfg() / "profiles" / "ops.toml", "identity_id = \"alice\"\n");
  write_file(c.cfg() / "profiles" / "dev.toml", "identity_id = \"bot\"\n");
  auto a = args(Sub::calls);
  a.json = true;
  a.identity = "alice";
  auto count = [&](const stc::StatsArgs& x) { return boost::json::parse(c.run(x).out).at("count").as_int64(); };
  EXPECT_EQ(count(a), 2);
  a.include_owned_agents = true;
  EXPECT_EQ(count(a), 3);
  a.identity = "bot";
  a.include_owned_agents = false;
  EXPECT_EQ(count(a), 1);

  // An unknown identity has to be an error. An empty list would look like an identity without
  // calls.
  a.identity = "ghost";
  auto missing = c.run(a);
  EXPECT_EQ(missing.status, 2);
  auto doc = boost::json::parse(missing.out).as_object();
  EXPECT_EQ(doc.at("error"), "identity_filter");
  EXPECT_EQ(doc.at("status"), "error");
  // A missing identity is reported even for purge; an existing one is refused there.
  auto purge = args(Sub::purge);
  purge.purge.all = purge.purge.yes = true;
  purge.identity = "ghost";
  // Shows the order of the two checks: the identity is looked up first, so the error must not be
  // the one about unsupported commands.
  EXPECT_EQ(c.run(purge).err.find("not supported"), std::string::npos);
  purge.identity = "alice";
  EXPECT_EQ(c.run(purge).err, "quillmere stats: --identity is not supported on stats purge/export (list/query only)\n");
  // The refused purge had both `--all` and `--yes`, so this shows that the identity check comes
  // before any deletion.
  EXPECT_EQ(sqlite(c.cfg() / "stats" / "journal.db", "SELECT count(*) FROM calls"), "4\n");
}

// The steps build on each other: the row count goes from 4 to 2, to 1 and to 0, so moving a step
// changes the numbers expected after it.
TEST(StatsCli, PurgeConfirmsOnATerminalAndCancelsElsewhere) {
  Cli c;
  c.fill();
  const auto db = c.cfg() / "stats" / "journal.db";
  auto purge = args(Sub::purge);
  purge.purge.all = true;

  // Without a terminal there is nobody to ask, so the purge is cancelled. This counts as a normal
  // outcome, with status 0 and no prompt.
  auto cancelled = c.run(purge);  // not interactive, no --yes
  EXPECT_EQ(cancelled.status, 0);
  EXPECT_EQ(cancelled.out, "quillmere stats purge: cancelled \xE2\x80\x94 nothing changed.\n");
  c.interactive = true;
  // Anything but a clear yes cancels, including an empty line, which takes the default shown as
  // the capital N. The prompt goes to the error stream and leaves the output stream to the result.
  for (const char* answer : {"n", "", "maybe"}) {
    c.answers = {answer};
    auto r = c.run(purge);
    EXPECT_EQ(r.err, "Delete ALL stats journal rows? [y/N] ");
    EXPECT_NE(r.out.find("cancelled"), std::string::npos) << answer;
  }
  // End of input on a terminal cancels as well; it is a separate case from the empty line above.
  c.answers.clear();  // end of input
  EXPECT_NE(c.run(purge).out.find("cancelled"), std::string::npos);
  EXPECT_EQ(sqlite(db, "SELECT count(*) FROM calls"), "4\n");

  auto older = args(Sub::purge);
  older.purge.older_than_days = 1;
  // Blanks around the answer and its case don't matter.
  c.answers = {"  YES "};
  auto r = c.run(older);
  EXPECT_EQ(r.err, "Delete stats journal rows older than 1 day(s)? [y/N] ");
  EXPECT_EQ(r.out, "quillmere stats purge: done.\n");
  // The two calls from two days ago are gone. The one from exactly one day ago sits on the cutoff
  // and stays, so the comparison is strict.
  EXPECT_EQ(sqlite(db, "SELECT count(*) FROM calls"), "2\n");

  // A cutoff beyond the range deletes nothing instead of wrapping around.
  c.interactive = false;
  older.purge.older_than_days = INT64_MAX;
  older.purge.yes = true;
  older.json = true;
  EXPECT_EQ(c.run(older).out, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(sqlite(db, "SELECT count(*) FROM calls"), "2\n");

  // The date means the start of that day: the call at noon on the 8th goes, the one at 11:00 on
  // the 9th stays.
  auto before = args(Sub::purge);
  before.purge.before = "2026-07-09";
  before.purge.yes = true;
  ASSERT_EQ(c.run(before).status, 0);
  EXPECT_EQ(sqlite(db, "SELECT count(*) FROM calls"), "1\n");

  purge.purge.yes = true;
  ASSERT_EQ(c.run(purge).status, 0);
  // No calls are left by now, so any session still stored counts as empty and is removed by this
  // step.
  auto empty = args(Sub::purge);
  empty.purge.empty_sessions = true;
  empty.purge.yes = true;
  ASSERT_EQ(c.run(empty).status, 0);
  EXPECT_EQ(sqlite(db, "SELECT (SELECT count(*) FROM calls) || '/' || (SELECT count(*) FROM sessions)"), "0/0\n");
  // The purges delete calls and sessions but keep the journal's own bookkeeping rows.
  EXPECT_EQ(sqlite(db, "SELECT count(*) FROM meta"), "3\n");
}

// A file that is not a database must lead to status 2 with an explanation, in the form that the
// caller asked for.
TEST(StatsCli, UnavailableJournal) {
  Cli c;
  // A full block of one repeated byte, which has no SQLite header.
  write_file(c.cfg() / "stats" / "journal.db", std::string(4096, '\x5a'));
  auto r = c.run(args());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("quillmere stats: journal unavailable \xE2\x80\x94 stats: sqlite error: ")) << r.err;
  auto j = args(Sub::tools);
  j.json = true;
  auto jr = c.run(j);
  EXPECT_EQ(jr.status, 2);
  EXPECT_EQ(boost::json::parse(jr.out).at("status"), "error");
  // The failed commands must leave the file as it was and must not replace it with a fresh
  // journal.
  EXPECT_EQ(read_file(c.cfg() / "stats" / "journal.db"), std::string(4096, '\x5a'));
}

// A name that no tool answered to is whatever a client sent (a customer's
// email, a password): the export counts such names and their calls and
// writes none of them. A name a tool answered to once stays, cut to a bound.
TEST(StatsCli, ExportCountsUnknownToolNamesWithoutWritingThem) {
  ScopedTz tz("UTC");
  Cli c;
  c.fill();
  // 204 characters in 404 bytes. The two-byte letters make a cut in the middle of a character
  // visible.
  const std::string long_name = "psa_" + times("\xC3\xA9", 200);
  {
    auto s = std::move(*st::open_journal(c.cfg()));
    struct Call {
      std::string tool;
      std::optional<std::string> error_class;
      std::optional<std::string> action;
    };
    const std::vector<Call> calls = {
        {"ana@example.com", "unknown_tool", std::nullopt},
        {"ana@example.com", "unknown_tool", std::nullopt},
        {"078-05-1120", "unknown_tool", std::nullopt},
        {"hunter2-" + times("x", 5000), "unknown_tool", std::nullopt},
        // The remote surface refuses a name it does not expose before any lookup.
        {"carol@corp.example", "tool_not_exposed", std::nullopt},
        // Known once, unknown later (its plugin removed): a product name.
        {"rmm_devices", "unknown_tool", std::nullopt},
        {long_name, std::nullopt, "list"},
    };
    // The type is taken from the helper `row`, so this test need not name it.
    std::vector<decltype(row(0, ""))> rows;
    for (const auto& call : calls) {
      // The session is one the fixture already has, so these calls add no new session.
      auto r = row(kStatsCliNow - 60'000, call.tool, "a1b2c3d4e5f6a7b8");
      if (call.error_class) {
        r.outcome = "error";
        r.error_class = call.error_class;
      }
      r.action = call.action;
      rows.push_back(std::move(r));
    }
    ASSERT_TRUE(st::insert_batch(*s, rows, std::nullopt, 0));
  }
  const auto out = c.t / "export.json";
  auto a = args(Sub::export_);
  a.export_.out = out.string();
  ASSERT_EQ(c.run(a).status, 0);
  const std::string text = read_file(out);
  // Searches for the beginnings of the names, so a shortened copy would be found too.
  for (const std::string_view leaked : {"ana@example", "078-05-1120", "hunter2", "carol@corp"})
    EXPECT_EQ(text.find(leaked), std::string::npos) << leaked;
  auto doc = boost::json::parse(text).as_object();
  // Two calls to one name and one to each of three others make 5 calls and 4 names. The failed
  // rmm_devices call is not among them, because the fixture has a successful call to that tool.
  EXPECT_EQ(doc.at("unknown_tools"), boost::json::parse(R"({"calls":5,"names":4})"));
  // The most called name is a client's: the top tool named is a product one.
  EXPECT_EQ(doc.at("all_time").at("top_tool"), "psa_tickets");
  std::set<std::string> tools;
  for (const auto& t : doc.at("tools").as_array()) tools.insert(std::string(t.at("tool").as_string()));
  // Four bytes, 60 letters of two bytes and an ellipsis of three make 127 bytes. One more letter
  // would make 129.
  const std::string cut = "psa_" + times("\xC3\xA9", 60) + "\xE2\x80\xA6";
  EXPECT_TRUE(tools.contains("rmm_devices"));
  EXPECT_TRUE(tools.contains(cut)) << text;
  EXPECT_EQ(tools.size(), 4u);  // psa_tickets, rmm_devices, quillmere_status…, the long name
  // The size check in the loop would also pass if the long name were missing from the list, so
  // this flag makes sure that its shortened label was seen.
  bool label_cut = false;
  for (const auto& t : doc.at("top_actions").as_array()) {
    const std::string label(t.at("label").as_string());
    // `size` counts bytes, so the bound holds for the encoded text and not for the number of
    // characters.
    EXPECT_LE(label.size(), 128u) << label;
    label_cut = label_cut || label.starts_with("psa_\xC3\xA9");
  }
  EXPECT_TRUE(label_cut);
}

// Checks the file itself first: its mode, its layout and what it contains. The second half goes
// through destinations that must be refused.
TEST(StatsCli, ExportWritesANewPrivateFileOnly) {
  ScopedTz tz("UTC");
  Cli c;
  c.fill();
  const auto out = c.t / "export.json";
  auto a = args(Sub::export_);
  a.export_.out = out.string();
  a.json = true;
  auto r = c.run(a);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string expected = "{\"classification\":\"metadata_only_pseudonymous\",\"path\":";
  quillmere::common::canonical::append_json_string(expected, out.string());
  EXPECT_EQ(r.out, expected + ",\"status\":\"ok\"}\n");
  // Readable and writable by the owner only.
  EXPECT_EQ(mode_of(out), 0600u);
  const std::string text = read_file(out);
  // Unlike the one-line JSON reports, the exported file is indented.
  EXPECT_TRUE(text.starts_with("{\n  \"all_time\": {\n    \"active_days\": 3,\n")) << text.substr(0, 80);
  EXPECT_TRUE(text.ends_with("}\n"));
  auto doc = boost::json::parse(text).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : doc) keys.emplace_back(kv.key());
  // Boost.JSON keeps members in the order they were parsed, so this fixes both the set of keys and
  // their order in the file. A new key has to be added here as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"all_time", "basis", "classification", "content_contract", "domains",
                                            "error_classes", "generated_ms", "heatmap", "kind", "schema_version",
                                            "tools", "top_actions", "unknown_tools"}));
  EXPECT_EQ(doc.at("kind"), "quillmere.stats.metadata_export");
  EXPECT_EQ(doc.at("generated_ms"), kStatsCliNow);
  EXPECT_EQ(doc.at("content_contract").at("excludes").as_array().size(), 11u);
  // Searches for the first eight characters, the form shown in the call list, so a shortened id
  // would be noticed too.
  EXPECT_EQ(text.find("a1b2c3d4"), std::string::npos) << "no session identifiers";
  EXPECT_EQ(text.find("desk"), std::string::npos) << "no client names";

  // A destination that exists is never replaced.
  auto again = c.run(a);
  EXPECT_EQ(again.status, 2);
  std::string refusal = "invalid --out " + out.string() + ": destination already exists; choose a new path";
  expected = "{\"message\":";
  quillmere::common::canonical::append_json_string(expected, refusal);
  EXPECT_EQ(again.out, expected + ",\"status\":\"error\"}\n");
  // The refused second export must leave the first file byte for byte as it was.
  EXPECT_EQ(read_file(out), text);

  a.json = false;
  struct Case {
    std::string out;
    std::string message;
  };
  write_file(c.t / "plain-file", "x");
  // The link's target does not exist, so a check that follows links would report the destination
  // as free.
  std::filesystem::create_symlink(c.t / "nowhere", c.t / "dangling");
  // A second route into the journal's directory. The destination has to be resolved before it is
  // compared with the journal's paths.
  std::filesystem::create_symlink(c.cfg() / "stats", c.t / "stats-link");
  // The first four name no file. The journal itself already exists, but the message expected for
  // it is about the journal, so that check comes before the one for existing files.
  const Case cases[] = {
      {"", "destination must name a file"},
      {".", "destination must name a file"},
      {"..", "destination must name a file"},
      {"/", "destination must name a file"},
      {(c.t / "missing" / "x.json").string(), "destination parent " + (c.t / "missing").string() +
                                                   " must already exist and resolve safely: No such file or directory"},  // + the OS's code
      {(c.t / "plain-file" / "x.json").string(), "destination parent is not a directory"},
      {(c.cfg() / "stats" / "journal.db").string(), "destination resolves to the stats journal or a WAL/SHM sidecar"},
      {(c.t / "stats-link" / "journal.db-wal").string(),
       "destination resolves to the stats journal or a WAL/SHM sidecar"},
      {(c.t / "dangling").string(), "destination is a symlink; refusing to replace it"},
  };
  for (const auto& k : cases) {
    a.export_.out = k.out;
    auto x = c.run(a);
    EXPECT_EQ(x.status, 2) << k.out;
    // Only the start is compared, because the message for the missing parent goes on with the
    // system's error code.
    EXPECT_TRUE(x.err.starts_with("quillmere stats: invalid --out " + k.out + ": " + k.message)) << x.err;
    EXPECT_TRUE(x.err.ends_with("\n"));
  }
  // Writing through the dangling link would have created its target.
  EXPECT_FALSE(std::filesystem::exists(c.t / "nowhere"));
}

// Exporting before anything was recorded is not an error: the command creates the journal and
// writes a complete document with zeros and empty lists.
TEST(StatsCli, FreshDirectoryExportsZeros) {
  Cli c;
  // The parent directory must exist beforehand, since the export does not create it.
  std::filesystem::create_directories(c.t / "out");
  auto a = args(Sub::export_);
  a.utc = true;
  a.export_.out = (c.t / "out" / "e.json").string();
  auto r = c.run(a);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "quillmere stats export: wrote metadata-only, pseudonymous JSON to " + a.export_.out + "\n");
  auto doc = boost::json::parse(read_file(c.t / "out" / "e.json")).as_object();
  EXPECT_EQ(doc.at("basis"), "utc");
  EXPECT_EQ(doc.at("all_time").at("total_calls"), 0);
  // With no active day there is nothing to compute thresholds from, so the value is null and not a
  // list of zeros.
  EXPECT_TRUE(doc.at("heatmap").at("thresholds").is_null());
  EXPECT_TRUE(doc.at("tools").as_array().empty());
  EXPECT_TRUE(std::filesystem::exists(c.cfg() / "stats" / "journal.db"));
}

// Checks the journal's part of the doctor report as text and as JSON.
TEST(StatsCli, DoctorSection) {
  Cli c;
  c.fill();
  std::ostringstream human, machine;
  ASSERT_TRUE(stc::journal_doctor_section(c.cfg(), false, human));
  const std::string path = (c.cfg() / "stats" / "journal.db").string();
  // The start and the end are compared separately because the file size between them can vary.
  EXPECT_TRUE(human.str().starts_with("\nStats journal\n-------------\n" + path +
                                      " \xE2\x80\x94 recording \xE2\x80\x94 4 row(s), "))
      << human.str();
  EXPECT_TRUE(human.str().ends_with(" byte(s), 0 dropped\n"));
  ASSERT_TRUE(stc::journal_doctor_section(c.cfg(), true, machine));
  // The section is a complete JSON document of its own, with its values under the key
  // stats_journal.
  auto doc = boost::json::parse(machine.str()).as_object();
  EXPECT_EQ(doc.at("stats_journal").at("state"), "recording");
  EXPECT_EQ(doc.at("stats_journal").at("rows"), 4);
}

}  // namespace

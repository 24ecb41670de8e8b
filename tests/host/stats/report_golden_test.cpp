// The `stats` reports over a generated journal of 30,000 calls, compared
// byte for byte with the reports the straightforward queries gave: in zones
// with half-hour offsets and daylight-saving changes, with and without a
// profile restriction. The reference keeps the SHA-256 of each section
// (golden_reports.txt); regenerate it only from a build whose reports are
// known good, with QUILLMERE_STATS_GOLDEN_WRITE=<directory> (the directory
// also receives the full texts, for a diff).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "common/canonical.hpp"
#include "host/stats/query.hpp"
#include "host/stats/store.hpp"
#include "host/stats/stats_cli.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/host/stats/stats_fixture.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace sc = quillmere::host::stats::stats_cli;
namespace st = quillmere::host::stats::store;
namespace q = quillmere::host::stats::query;
namespace fs = std::filesystem;
using quillmere::test::TempDir;
using quillmere::test::stats::ScopedTz;
using quillmere::test::stats::sqlite;
using Sub = sc::StatsArgs::Sub;

// 2026-07-09 12:00:00 UTC.
constexpr std::int64_t kNow = 1'783'598'400'000;

fs::path golden_file() { return fs::path(QUILLMERE_SOURCE_DIR) / "tests" / "host" / "stats" / "golden_reports.txt"; }

// 30,000 calls spread over a year and a day before `kNow` (every hour of it
// sees a few), 300 sessions (some without calls, many starting at the same
// instant), three profiles and
// none, errors, cancellations, gate time above the duration, and a few calls
// on each side of local midnights and the daylight-saving changes.
void fill(const fs::path& cfg) {
  // Opening the journal first creates the tables that the raw SQL below inserts into. The handle
  // is a temporary, dropped before `sqlite` runs.
  ASSERT_TRUE(st::open_journal(cfg));
  const fs::path db = st::journal_path(cfg);
  const std::string now = std::to_string(kNow);
  // All values come from integer arithmetic on the row number, so a run rebuilds the same journal.
  // The multiplier scatters calls over 31622400000 ms (366 days): i = 1 lands about 30.7 days
  // before now, i = 12 wraps around to about 2.7 days. An error need not have a class: i = 29 is
  // an error with none, i = 58 a cancellation, i = 493 a timeout because that test comes first.
  // The edge calls run from 60 minutes before an instant to 57.5 after it, 2.5 minutes apart, and
  // j = 24 hits it exactly. Changing any constant here changes the digests.
  sqlite(db,
         "BEGIN;"
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 29999) "
         "INSERT INTO calls (ts_ms, duration_ms, gate_ms, session_id, tool, action, plugin, outcome, error_class, "
         "gated, approval, params_json, result_bytes, result_sample, result_truncated, profile_id) "
         "SELECT " + now + " - ((i * 2654435761) % 31622400000), "
         "(i * 7919) % 2000, CASE WHEN i % 5 = 0 THEN (i * 31) % 300 ELSE 0 END, "
         "'session-' || ((i * 13) % 280), "
         "'tool_' || ((i * i) % 23), "
         "CASE WHEN i % 3 = 0 THEN NULL ELSE 'action_' || (i % 7) END, "
         "CASE i % 10 WHEN 0 THEN 'psa' WHEN 1 THEN 'psa-time' WHEN 2 THEN 'rmm' WHEN 3 THEN 'plugin-screenconnect' "
         "WHEN 4 THEN 'cpq' WHEN 5 THEN 'x360' WHEN 6 THEN 'sentinelone' WHEN 7 THEN 'custom' ELSE NULL END, "
         "CASE WHEN i % 17 = 0 OR i % 29 = 0 THEN 'error' ELSE 'ok' END, "
         "CASE WHEN i % 17 = 0 THEN 'timeout' WHEN i % 29 = 0 AND i % 2 = 0 THEN 'request_cancelled' ELSE NULL END, "
         "i % 11 = 0, CASE WHEN i % 11 = 0 THEN 'approved' ELSE NULL END, '{}', 10, 'ok', 0, "
         "CASE i % 4 WHEN 0 THEN 'ops' WHEN 1 THEN 'dev' WHEN 2 THEN 'ops' ELSE NULL END "
         "FROM n;"
         // Around the instants where local days and offsets change.
         "WITH RECURSIVE m(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM m WHERE j < 47), "
         "edges(e) AS (VALUES (1774746000000), (1761440400000), (1775314800000), (1759593600000), (1783549800000), "
         "(1783547100000), (1783549800000 - 86400000), (1773554400000)) "
         "INSERT INTO calls (ts_ms, duration_ms, gate_ms, session_id, tool, outcome, profile_id) "
         "SELECT e + (j - 24) * 150000 + (j % 3) * 7, j * 3, 0, 'session-edge', 'tool_edge', 'ok', "
         "CASE WHEN j % 2 = 0 THEN 'ops' ELSE 'edge' END FROM edges, m;"
         "WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < 299) "
         "INSERT INTO sessions (session_id, started_ms, last_ms, client, pid) "
         "SELECT 'session-' || i, " + now + " - 31622400000 + (i % 40) * 3600000, " + now +
         " - (i * 7777777), CASE WHEN i % 2 = 0 THEN 'desk' ELSE NULL END, i FROM s;"
         "INSERT INTO sessions (session_id, started_ms, last_ms, client, pid) VALUES ('session-edge', " +
         now + " - 40000000000, " + now + ", 'edge', 1);"
         "COMMIT;");
}

// Puts the status and both streams into one text, so a changed exit code or a stray message on the
// error stream alters the digest too. The reader reports end of input at once and the run is not
// interactive, so nothing can wait for an answer.
std::string run(const fs::path& cfg, sc::StatsArgs a) {
  std::ostringstream out, err;
  sc::LineReader reader = []() -> std::expected<std::optional<std::string>, quillmere::common::IoError> {
    return std::optional<std::string>{};
  };
  auto r = sc::run_stats(a, cfg, kNow, false, reader, out, err);
  EXPECT_TRUE(r.has_value());
  return "status " + std::to_string(r.value_or(-1)) + "\n" + out.str() + err.str();
}

// Writes a missing percentile as "-", which keeps it apart from a real 0.
std::string opt(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "-"; }

// The query layer's answers under a profile restriction, one line each.
std::string restricted(const fs::path& cfg, bool utc, const q::Profiles& profiles) {
  auto store = st::open_journal(cfg);
  EXPECT_TRUE(store);
  // The connection is reached through this guard, so the guard stays in scope until the last query
  // has returned.
  auto g = (*store)->lock();
  auto& db = g->db();
  std::ostringstream o;
  // The `value()` calls throw if a query fails, so the test stops there instead of hashing a
  // partial text.
  auto ov = q::overview(db, utc, kNow, profiles).value();
  o << "overview " << ov.total_calls << ' ' << ov.top_tool.value_or("-") << ' ' << ov.sessions << ' '
    << ov.active_days << ' ' << (ov.most_active_day ? q::format_day(*ov.most_active_day) : "-") << ' '
    << ov.longest_session_minutes << ' ' << ov.streak_current << ' ' << ov.streak_record << '\n';
  // One pass without a lower bound and one over the last 30 days (2592000000 ms).
  for (std::optional<std::int64_t> since : {std::optional<std::int64_t>{}, std::optional<std::int64_t>(kNow - 2592000000)}) {
    const auto tools = q::tool_stats(db, since, profiles).value();
    for (const auto& t : tools)
      o << "tool " << t.tool << ' ' << t.calls << ' ' << t.errors << ' ' << opt(t.p50_ms) << ' ' << opt(t.p95_ms)
        << '\n';
    // Rows are written in the order the query returns them, so the order among equal counts is
    // part of what the digest fixes.
    const auto actions = q::top_actions(db, since, 10, profiles).value();
    for (const auto& [label, n] : actions) o << "action " << label << ' ' << n << '\n';
    const auto classes = q::error_classes(db, since, profiles).value();
    for (const auto& [label, n] : classes) o << "class " << label << ' ' << n << '\n';
    const auto domains = q::domains(db, since, profiles).value();
    for (const auto& [label, n] : domains) o << "domain " << label << ' ' << n << '\n';
  }
  const auto sessions = q::list_sessions(db, profiles, std::nullopt).value();
  for (const auto& s : sessions)
    o << "session " << s.session_id << ' ' << s.started_ms << ' ' << s.last_ms << ' ' << s.client.value_or("-") << ' '
      << s.calls << '\n';
  const auto cal = q::activity_calendar(db, utc, *q::day_of(utc, kNow), profiles).value();
  // Days without calls are left out; the remaining lines fix the date, the count and the level of
  // each active day.
  for (const auto& c : cal.days)
    if (c.count) o << "day " << q::format_day(c.date) << ' ' << c.count << ' ' << c.level << '\n';
  return o.str();
}

using Sections = std::vector<std::pair<std::string, std::string>>;

// Gives 22 sections for the current zone: eight command outputs and three profile restrictions,
// first with local days, then with `--utc`. The order matters, because the reference is compared
// line by line.
Sections reports(const fs::path& cfg, const fs::path& scratch) {
  Sections out;
  auto section = [&](const std::string& name, const std::string& text) { out.emplace_back(name, text); };
  for (bool utc : {false, true}) {
    const std::string basis = utc ? " --utc" : "";
    auto a = [&](Sub sub, bool json) {
      sc::StatsArgs x;
      x.sub = sub;
      x.json = json;
      x.utc = utc;
      return x;
    };
    section("stats" + basis, run(cfg, a(Sub::none, false)));
    section("stats --json" + basis, run(cfg, a(Sub::none, true)));
    section("stats tools" + basis, run(cfg, a(Sub::tools, false)));
    section("stats tools --json" + basis, run(cfg, a(Sub::tools, true)));
    auto since = a(Sub::tools, true);
    since.tools.since = "30d";
    section("stats tools --json --since 30d" + basis, run(cfg, since));
    section("stats sessions" + basis, run(cfg, a(Sub::sessions, false)));
    auto page = a(Sub::sessions, true);
    page.sessions.limit = 7;
    page.sessions.offset = 3;
    section("stats sessions --json --limit 7 --offset 3" + basis, run(cfg, page));
    // The export refuses a destination that exists, so the local and the UTC run need separate
    // files; the caller adds a directory for each zone.
    const fs::path file = scratch / (utc ? "export-utc.json" : "export.json");
    auto exp = a(Sub::export_, true);
    exp.export_.out = file.string();
    // The returned text is dropped because it names the output path, which lies in a temporary
    // directory. The section holds the written file instead.
    run(cfg, exp);
    std::ifstream in(file);
    section("stats export" + basis, std::string(std::istreambuf_iterator<char>(in), {}));
    // The three restrictions are one id, several ids (`fill` stores no profile called "none"), and
    // an empty list, which is still a restriction and not the same as passing no list.
    for (const q::Profiles& p : {q::Profiles{std::vector<std::string>{"ops"}},
                                 q::Profiles{std::vector<std::string>{"dev", "edge", "none"}},
                                 q::Profiles{std::vector<std::string>{}}}) {
      std::string name = "profiles";
      for (const auto& id : *p) name += " " + id;
      section(name + basis, restricted(cfg, utc, p));
    }
  }
  return out;
}

// Runs the reports in five zones over one journal, so only the zone differs between passes. Five
// zones with 22 sections give 110 digest lines. Setting the environment variable, even to an empty
// value, turns the run into a write run.
TEST(StatsGolden, ReportsOverAGeneratedJournalAreUnchanged) {
  TempDir t;
  const fs::path cfg = t / "cfg";
  fill(cfg);
  const char* write_to = std::getenv("QUILLMERE_STATS_GOLDEN_WRITE");
  std::string digests;
  // Kolkata is 5:30 ahead of UTC, St. John's has a half-hour offset with a one-hour
  // daylight-saving change, and Lord Howe shifts by only 30 minutes, so code that assumes whole
  // hours gives other days here.
  for (const char* zone : {"UTC", "Europe/Berlin", "Asia/Kolkata", "America/St_Johns", "Australia/Lord_Howe"}) {
    ScopedTz tz(zone);
    // A zone name such as "Europe/Berlin" contains a slash and becomes two nested directories,
    // hence `create_directories`.
    const fs::path scratch = t / "out" / zone;
    fs::create_directories(scratch);
    for (const auto& [name, text] : reports(cfg, scratch)) {
      digests += std::string(zone) + "\t" + name + "\t" + quillmere::common::canonical::sha256_hex(text) + "\n";
      if (write_to) {
        std::string file = std::string(zone) + " " + name;
        // The slash in the zone would otherwise point into a subdirectory: the text goes to a file
        // such as "Europe_Berlin stats tools --json". The target directory has to exist already.
        std::replace(file.begin(), file.end(), '/', '_');
        std::ofstream(fs::path(write_to) / file, std::ios::binary) << text;
      }
    }
  }
  // A write run replaces the reference and ends as skipped, so it can't be mistaken for a passed
  // comparison.
  if (write_to) {
    std::ofstream(golden_file(), std::ios::binary) << digests;
    GTEST_SKIP() << "reference written";
  }
  std::ifstream in(golden_file(), std::ios::binary);
  ASSERT_TRUE(in) << golden_file();
  std::istringstream want_lines(std::string(std::istreambuf_iterator<char>(in), {})), got_lines(digests);
  std::string want, got;
  // A changed digest only records a failure, so one run lists all sections that differ. Running
  // out of produced lines stops the test, since no pairs are left to compare.
  while (std::getline(want_lines, want)) {
    ASSERT_TRUE(std::getline(got_lines, got)) << "missing: " << want;
    EXPECT_EQ(got, want);
  }
  // Catches sections added to `reports` without regenerating the reference.
  EXPECT_FALSE(std::getline(got_lines, got)) << "extra: " << got;
}

}  // namespace

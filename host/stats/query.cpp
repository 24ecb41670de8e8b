#include "host/stats/query.hpp"

#include <algorithm>
#include <limits>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/stat.h>

#include <ctime>
#include <map>

#include "common/canonical.hpp"
#include "common/file.hpp"
#include "common/text.hpp"

namespace quillmere::host::stats::query {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Runs the statement work of one query; an SQLite failure becomes its error.
template <typename F>
auto sql(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const SQLite::Exception&) {
    return std::unexpected(store::from_current_exception());
  }
}

void bind_text(SQLite::Statement& st, int index, const std::optional<std::string>& v) {
  if (v) {
    st.bind(index, *v);
  } else {
    st.bind(index);
  }
}

void bind_int(SQLite::Statement& st, int index, std::optional<std::int64_t> v) {
  if (v) {
    st.bind(index, static_cast<std::int64_t>(*v));
  } else {
    st.bind(index);
  }
}

std::optional<std::string> opt_text(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

std::int64_t i64(const SQLite::Column& c) { return static_cast<std::int64_t>(c.getInt64()); }

CallRow read_call_row(SQLite::Statement& st) {
  CallRow r;
  r.id = i64(st.getColumn(0));
  r.ts_ms = i64(st.getColumn(1));
  r.duration_ms = i64(st.getColumn(2));
  r.gate_ms = i64(st.getColumn(3));
  r.session_id = st.getColumn(4).getString();
  r.tool = st.getColumn(5).getString();
  r.action = opt_text(st.getColumn(6));
  r.plugin = opt_text(st.getColumn(7));
  r.outcome = st.getColumn(8).getString();
  r.error_class = opt_text(st.getColumn(9));
  r.gated = st.getColumn(10).getInt64() != 0;
  r.approval = opt_text(st.getColumn(11));
  return r;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

constexpr Day kFirstDay = sys_days{year{-32767} / January / 1};
constexpr Day kLastDay = sys_days{year{32767} / December / 31};

constexpr const char* kCancelled = "request_cancelled";

}  // namespace

// ---- shared pieces ---------------------------------------------------------------------------

std::optional<std::string> profiles_param(const Profiles& profiles) {
  if (!profiles) return std::nullopt;
  std::string out = "[";
  for (std::size_t i = 0; i < profiles->size(); ++i) {
    if (i > 0) out += ',';
    common::canonical::append_json_string(out, common::utf8_lossy((*profiles)[i]));
  }
  out += ']';
  return out;
}

std::string profile_clause(std::string_view placeholder, std::string_view column) {
  // An entry is a profile id, or `<profile id>:<identity stamp>` (nothing
  // after the colon for an identity without one): the calls the profile made
  // while it acted for that identity. Profile ids hold no colon, so each
  // entry matches one way only.
  std::string stamp(column);
  stamp.replace(stamp.rfind("profile_id"), std::string_view("profile_id").size(), "identity_incarnation");
  const std::string each = " IN (SELECT value FROM json_each(" + std::string(placeholder) + "))";
  std::string out = "(";
  out += placeholder;
  out += " IS NULL OR (";
  out += column;
  out += " IS NOT NULL AND (";
  out += column;
  out += each;
  out += " OR ";
  out += std::string(column) + " || ':' || ifnull(" + stamp + ", '')" + each;
  out += ")))";
  return out;
}

namespace {

// The profile restriction as an extra condition, or nothing when every
// profile counts: a statement without it can read a narrower index (or just
// count the table's b-tree) instead of testing a constant on every row.
std::string and_profiles(const Profiles& profiles, std::string_view placeholder, std::string_view column) {
  return profiles ? " AND " + profile_clause(placeholder, column) : std::string();
}

std::string where_profiles(const Profiles& profiles, std::string_view placeholder, std::string_view column) {
  return profiles ? " WHERE " + profile_clause(placeholder, column) : std::string();
}

void bind_profiles(SQLite::Statement& st, int index, const Profiles& profiles) {
  if (profiles) bind_text(st, index, profiles_param(profiles));
}

}  // namespace

// ---- lists and single records ----------------------------------------------------------------

Result<std::int64_t> row_count(store::JournalStore& store) {
  return store::guarded([&]() -> Result<std::int64_t> {
    auto g = store.lock();
    if (!g) return std::unexpected(g.error());
    return sql([&]() -> Result<std::int64_t> {
      SQLite::Statement st(g->db(), "SELECT COUNT(*) FROM calls");
      st.executeStep();
      return i64(st.getColumn(0));
    });
  });
}

JournalStatus journal_status(const fs::path& config_dir) {
  JournalStatus s;
  const fs::path path = store::journal_path(config_dir);
  s.path = common::utf8_lossy(path.string());
  // Placed first: the counter beside the journal is made there when it can be,
  // also when the journal itself cannot be placed or opened.
  auto opened = store::open_journal(config_dir);
  // Rows lost while the journal could not count them itself (a full disk, a
  // journal that cannot be placed or opened). A counter that is not there
  // now could not be made, so rows lost meanwhile went uncounted.
  std::optional<std::uint64_t> counted;
  if (common::entry_exists(path.parent_path() / store::kUnsavedRowsFileName))
    counted = store::read_unsaved_rows(config_dir);
  s.dropped_complete = counted.has_value();
  const auto unsaved = static_cast<std::int64_t>(
      std::min<std::uint64_t>(counted.value_or(0), std::numeric_limits<std::int64_t>::max()));
  s.dropped_records = unsaved;
  if (!opened) {
    s.status = "degraded: " + opened.error().text();
    if (!counted) s.status += "; lost-row counter unreadable (stats/unsaved-rows): rows may have been lost uncounted";
    return s;
  }
  auto& journal = **opened;
  if (auto n = row_count(journal)) s.rows = *n;
  if (auto v = store::meta_value(journal, "dropped_records"); v && *v) {
    if (auto parsed = store::parse_i64(**v))
      if (__builtin_add_overflow(*parsed, unsaved, &s.dropped_records))
        s.dropped_records = std::numeric_limits<std::int64_t>::max();
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) s.size_bytes = static_cast<std::uint64_t>(st.st_size);
  s.status = "recording";
  if (!counted) s.status += "; lost-row counter unreadable (stats/unsaved-rows): lost rows may be missing from dropped";
  return s;
}

Result<std::vector<CallRow>> list_calls(SQLite::Database& db, const CallFilter& f) {
  return sql([&]() -> Result<std::vector<CallRow>> {
    const auto bind_filter = [&](SQLite::Statement& st) {
      bind_int(st, 1, f.since);
      bind_int(st, 2, f.until);
      bind_text(st, 3, f.tool);
      bind_text(st, 4, f.plugin);
      bind_text(st, 5, f.error_class);
      st.bind(6, f.errors_only ? 1 : 0);
      bind_text(st, 7, f.session);
      st.bind(8, f.gated ? 1 : 0);
      bind_text(st, 11, profiles_param(f.profiles));
    };
    // The listing walks the calls newest first and stops at its page, which
    // for a filter that matches nothing is the whole journal. Whether any
    // call matches is asked first with only the filters given, so that an
    // equality on an indexed column is answered from its index (errors only
    // from the outcome index: a journal with no error at all).
    if (f.tool || f.plugin || f.error_class || f.session || f.errors_only || f.gated) {
      std::string probe = "SELECT 1 FROM calls WHERE ";
      if (f.since) probe += "ts_ms >= ?1 AND ";
      if (f.until) probe += "ts_ms <= ?2 AND ";
      if (f.tool) probe += "tool = ?3 AND ";
      if (f.plugin) probe += "plugin = ?4 AND ";
      // The outcome index leads with the outcome: naming both of its values
      // (all the table admits) lets an error class alone be looked up there.
      if (f.errors_only) {
        probe += "outcome = 'error' AND ";
      } else if (f.error_class) {
        probe += "outcome IN ('ok', 'error') AND ";
      }
      if (f.error_class) probe += "error_class = ?5 AND ";
      if (f.session) probe += "session_id = ?7 AND ";
      if (f.gated) probe += "gated = 1 AND ";
      probe += profile_clause("?11", "profile_id") + " LIMIT 1";
      SQLite::Statement any(db, probe);
      bind_filter(any);
      if (!any.executeStep()) return std::vector<CallRow>{};
    }
    const std::string text =
        "SELECT id, ts_ms, duration_ms, gate_ms, session_id, tool, action, plugin, outcome, error_class, gated, "
        "approval FROM calls WHERE (?1 IS NULL OR ts_ms >= ?1) AND (?2 IS NULL OR ts_ms <= ?2) AND (?3 IS NULL OR "
        "tool = ?3) AND (?4 IS NULL OR plugin = ?4) AND (?5 IS NULL OR error_class = ?5) AND (?6 = 0 OR outcome = "
        "'error') AND (?7 IS NULL OR session_id = ?7) AND (?8 = 0 OR gated = 1) AND " +
        // Written out when asked for, so that the gated calls' own index
        // (which holds only them) can give the page.
        std::string(f.gated ? "gated = 1 AND " : "") + profile_clause("?11", "profile_id") +
        " ORDER BY ts_ms DESC, id DESC LIMIT ?9 OFFSET ?10";
    SQLite::Statement st(db, text);
    bind_filter(st);
    st.bind(9, static_cast<std::int64_t>(f.limit));
    st.bind(10, static_cast<std::int64_t>(f.offset));
    std::vector<CallRow> rows;
    while (st.executeStep()) rows.push_back(read_call_row(st));
    return rows;
  });
}

Result<std::optional<CallDetail>> call_detail(SQLite::Database& db, std::int64_t id) {
  return sql([&]() -> Result<std::optional<CallDetail>> {
    SQLite::Statement st(db,
                         "SELECT id, ts_ms, duration_ms, gate_ms, session_id, tool, action, plugin, outcome, "
                         "error_class, gated, approval, params_json, result_bytes, result_sample, result_truncated "
                         "FROM calls WHERE id = ?1");
    st.bind(1, static_cast<std::int64_t>(id));
    if (!st.executeStep()) return std::optional<CallDetail>{};
    CallDetail d;
    static_cast<CallRow&>(d) = read_call_row(st);
    d.params_json = opt_text(st.getColumn(12));
    d.result_bytes = st.getColumn(13).isNull() ? 0 : i64(st.getColumn(13));
    d.result_sample = opt_text(st.getColumn(14));
    d.result_truncated = st.getColumn(15).getInt64() != 0;
    return std::optional<CallDetail>(std::move(d));
  });
}

Result<std::vector<SessionRow>> list_sessions(SQLite::Database& db, const Profiles& profiles, std::optional<Page> page) {
  return sql([&]() -> Result<std::vector<SessionRow>> {
    // The calls are counted per session first (in the order of the session
    // index), then joined to the sessions: the same rows, in the same order,
    // as grouping the joined rows.
    std::string text =
        "SELECT s.session_id, s.started_ms, s.last_ms, s.client, c.calls FROM sessions s INNER JOIN (SELECT "
        "session_id, COUNT(*) AS calls FROM calls" +
        where_profiles(profiles, "?1", "profile_id") +
        " GROUP BY session_id) c ON c.session_id = s.session_id ORDER BY s.started_ms DESC";
    if (page) text += " LIMIT ?2 OFFSET ?3";
    SQLite::Statement st(db, text);
    bind_profiles(st, 1, profiles);
    if (page) {
      st.bind(2, static_cast<std::int64_t>(page->limit));
      st.bind(3, static_cast<std::int64_t>(page->offset));
    }
    std::vector<SessionRow> rows;
    while (st.executeStep()) {
      SessionRow r;
      r.session_id = st.getColumn(0).getString();
      r.started_ms = i64(st.getColumn(1));
      r.last_ms = i64(st.getColumn(2));
      r.client = opt_text(st.getColumn(3));
      r.calls = i64(st.getColumn(4));
      rows.push_back(std::move(r));
    }
    return rows;
  });
}

Result<std::vector<GatedCallRow>> recent_gated_calls(SQLite::Database& db, std::int64_t limit,
                                                     const Profiles& profiles) {
  return sql([&]() -> Result<std::vector<GatedCallRow>> {
    SQLite::Statement st(db,
                         "SELECT id, ts_ms, tool, plugin, outcome, error_class, gated, approval, params_json FROM calls "
                         "WHERE gated = 1 AND " +
                             profile_clause("?2", "profile_id") + " ORDER BY ts_ms DESC, id DESC LIMIT ?1");
    st.bind(1, static_cast<std::int64_t>(limit));
    bind_text(st, 2, profiles_param(profiles));
    std::vector<GatedCallRow> rows;
    while (st.executeStep()) {
      GatedCallRow r;
      r.id = i64(st.getColumn(0));
      r.ts_ms = i64(st.getColumn(1));
      r.tool = st.getColumn(2).getString();
      r.plugin = opt_text(st.getColumn(3));
      r.outcome = st.getColumn(4).getString();
      r.error_class = opt_text(st.getColumn(5));
      r.gated = st.getColumn(6).getInt64() != 0;
      r.approval = opt_text(st.getColumn(7));
      r.params_json = opt_text(st.getColumn(8));
      rows.push_back(std::move(r));
    }
    return rows;
  });
}

Result<std::vector<std::int64_t>> call_timestamps(SQLite::Database& db, const Profiles& profiles) {
  return sql([&]() -> Result<std::vector<std::int64_t>> {
    SQLite::Statement st(db, "SELECT ts_ms FROM calls WHERE (?1 IS NULL OR ts_ms >= ?1) AND " +
                                 profile_clause("?2", "profile_id") + " ORDER BY ts_ms");
    st.bind(1);
    bind_text(st, 2, profiles_param(profiles));
    std::vector<std::int64_t> out;
    while (st.executeStep()) out.push_back(i64(st.getColumn(0)));
    return out;
  });
}

// ---- days -----------------------------------------------------------------------------------------

bool day_in_range(Day d) { return d >= kFirstDay && d <= kLastDay; }

std::optional<Day> day_of(bool utc, std::int64_t ts_ms) {
  const std::int64_t secs = floor_div(ts_ms, 1000);
  const std::int64_t day_number = floor_div(secs, 86400);
  if (day_number < kFirstDay.time_since_epoch().count() - 1 || day_number > kLastDay.time_since_epoch().count() + 1)
    return std::nullopt;
  Day d{days{day_number}};
  if (!utc) {
    const std::int64_t second_of_day = secs - day_number * 86400;
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
    d += days{floor_div(second_of_day + local.tm_gmtoff, 86400)};
  }
  if (!day_in_range(d)) return std::nullopt;
  return d;
}

std::pair<std::int64_t, std::int64_t> streaks(const std::set<Day>& set, Day today) {
  if (set.empty()) return {0, 0};
  std::int64_t record = 1, run = 1;
  std::optional<Day> prev;
  for (Day d : set) {
    if (prev) {
      run = (d == *prev + days{1}) ? run + 1 : 1;
      record = std::max(record, run);
    }
    prev = d;
  }
  std::int64_t current = 0;
  std::optional<Day> start;
  if (set.contains(today)) {
    start = today;
  } else if (set.contains(today - days{1})) {
    start = today - days{1};
  }
  if (start) {
    for (Day d = *start; set.contains(d); d -= days{1}) ++current;
  }
  return {current, record};
}

namespace {

// The UTC offset in force at an instant, in seconds.
std::optional<long> local_offset(std::int64_t ts_ms) {
  const std::time_t t = static_cast<std::time_t>(floor_div(ts_ms, 1000));
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
  return local.tm_gmtoff;
}

// The one day every instant of [first, last] falls on, when there is one: both
// ends on the same day under the same UTC offset (so no offset change inside
// moves an instant between them to another day).
std::optional<Day> uniform_day(bool utc, std::int64_t first, std::int64_t last) {
  const auto a = day_of(utc, first);
  const auto b = day_of(utc, last);
  if (!a || !b || *a != *b) return std::nullopt;
  if (!utc) {
    const auto oa = local_offset(first);
    const auto ob = local_offset(last);
    if (!oa || !ob || *oa != *ob) return std::nullopt;
  }
  return a;
}

}  // namespace

Result<DayCounts> day_counts(SQLite::Database& db, bool utc, const Profiles& profiles) {
  // Counted an hour at a time on the timestamp index, skipping empty hours;
  // only an hour that straddles a local midnight or an offset change (zones
  // with half-hour offsets, daylight-saving changes) has its calls' instants
  // read one by one.
  constexpr std::int64_t kHour = 3'600'000;
  return sql([&]() -> Result<DayCounts> {
    const std::string restrict = and_profiles(profiles, "?3", "profile_id");
    SQLite::Statement next(db, "SELECT ts_ms FROM calls WHERE ts_ms >= ?1" + restrict + " ORDER BY ts_ms LIMIT 1");
    SQLite::Statement count(db, "SELECT COUNT(*) FROM calls WHERE ts_ms >= ?1 AND ts_ms <= ?2" + restrict);
    SQLite::Statement stamps(db, "SELECT ts_ms FROM calls WHERE ts_ms >= ?1 AND ts_ms <= ?2" + restrict);
    const auto param = profiles_param(profiles);
    for (SQLite::Statement* st : {&next, &count, &stamps})
      if (profiles) bind_text(*st, 3, param);
    DayCounts out;
    std::int64_t from = INT64_MIN;
    for (;;) {
      next.reset();
      next.bind(1, static_cast<std::int64_t>(from));
      if (!next.executeStep()) break;
      const std::int64_t ts = i64(next.getColumn(0));
      std::int64_t first = 0;
      if (__builtin_mul_overflow(floor_div(ts, kHour), kHour, &first) || first < from) first = from;
      const std::int64_t last = first > INT64_MAX - (kHour - 1) ? INT64_MAX : first + kHour - 1;
      if (auto d = uniform_day(utc, first, last)) {
        count.reset();
        count.bind(1, static_cast<std::int64_t>(first));
        count.bind(2, static_cast<std::int64_t>(last));
        count.executeStep();
        out[*d] += i64(count.getColumn(0));
      } else {
        stamps.reset();
        stamps.bind(1, static_cast<std::int64_t>(first));
        stamps.bind(2, static_cast<std::int64_t>(last));
        while (stamps.executeStep()) {
          if (auto d = day_of(utc, i64(stamps.getColumn(0)))) ++out[*d];
        }
      }
      if (last == INT64_MAX) break;
      from = last + 1;
    }
    return out;
  });
}

Result<ActivityCalendar> activity_calendar(SQLite::Database& db, bool utc, Day last_day, const Profiles& profiles) {
  auto per_day = day_counts(db, utc, profiles);
  if (!per_day) return std::unexpected(per_day.error());
  return activity_calendar(*per_day, last_day);
}

ActivityCalendar activity_calendar(const DayCounts& per_day, Day last_day) {
  const Day first_day = last_day - days{364};
  std::map<Day, std::int64_t> counts(per_day.lower_bound(first_day), per_day.upper_bound(last_day));
  ActivityCalendar cal;
  if (!counts.empty()) {
    std::vector<std::int64_t> active;
    for (const auto& [d, c] : counts) active.push_back(c);
    std::sort(active.begin(), active.end());
    const std::size_t v = active.size();
    auto rank = [&](std::size_t num, std::size_t den) { return active[(v * num + den - 1) / den - 1]; };
    cal.thresholds = std::array<std::int64_t, 3>{rank(1, 4), rank(1, 2), rank(3, 4)};
  }
  cal.days.reserve(365);
  for (Day d = first_day; d <= last_day; d += days{1}) {
    DayCell cell{d, 0, 0};
    if (auto it = counts.find(d); it != counts.end()) cell.count = it->second;
    if (cell.count > 0) {
      const auto& q = *cal.thresholds;
      cell.level = cell.count <= q[0] ? 1 : cell.count <= q[1] ? 2 : cell.count <= q[2] ? 3 : 4;
    }
    cal.days.push_back(cell);
  }
  return cal;
}

std::string render_heatmap(const ActivityCalendar& calendar) {
  if (calendar.days.empty()) return "(no data yet)";
  static constexpr const char* kGlyphs[] = {"\xC2\xB7", "\xE2\x96\x91", "\xE2\x96\x92", "\xE2\x96\x93",
                                            "\xE2\x96\x88"};
  static constexpr const char* kLabels[] = {"Mon ", "\xC2\xB7   ", "Wed ", "\xC2\xB7   ",
                                            "Fri ", "\xC2\xB7   ", "\xC2\xB7   "};
  static constexpr char kMonths[] = "JFMAMJJASOND";
  std::vector<const DayCell*> cells;
  const unsigned lead = weekday{calendar.days.front().date}.iso_encoding() - 1;
  cells.assign(lead, nullptr);
  for (const auto& c : calendar.days) cells.push_back(&c);
  while (cells.size() % 7 != 0) cells.push_back(nullptr);
  std::size_t columns = cells.size() / 7;
  std::size_t first_col = columns > 60 ? columns - 60 : 0;

  std::string out = "    ";
  std::optional<unsigned> last_month;
  for (std::size_t col = first_col; col < columns; ++col) {
    const DayCell* first = nullptr;
    for (std::size_t r = 0; r < 7 && !first; ++r) first = cells[col * 7 + r];
    if (!first) {
      out += ' ';
      continue;
    }
    const unsigned m = static_cast<unsigned>(year_month_day{first->date}.month());
    if (last_month && *last_month == m) {
      out += ' ';
    } else {
      out += kMonths[m - 1];
      last_month = m;
    }
  }
  for (std::size_t row = 0; row < 7; ++row) {
    out += '\n';
    out += kLabels[row];
    for (std::size_t col = first_col; col < columns; ++col) {
      const DayCell* c = cells[col * 7 + row];
      out += c ? kGlyphs[std::min<unsigned>(c->level, 4)] : " ";
    }
  }
  out += "\n    Less ";
  for (const char* g : kGlyphs) out += g;
  out += " More";
  return out;
}

std::string format_day(Day d) {
  const year_month_day ymd{d};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// ---- aggregates ------------------------------------------------------------------------------------

Result<Overview> overview(SQLite::Database& db, bool utc, std::int64_t now_ms, const Profiles& profiles) {
  auto per_day = day_counts(db, utc, profiles);
  if (!per_day) return std::unexpected(per_day.error());
  return overview(db, utc, now_ms, profiles, *per_day);
}

Result<Overview> overview(SQLite::Database& db, bool utc, std::int64_t now_ms, const Profiles& profiles,
                          const DayCounts& per_day) {
  auto counted = sql([&]() -> Result<Overview> {
    Overview o;
    const auto param = profiles_param(profiles);
    {
      // One pass over the tool index gives the total and the top tool (the
      // most calls; of equal counts the first name in byte order).
      SQLite::Statement st(db, "SELECT tool, COUNT(*) FROM calls" + where_profiles(profiles, "?1", "profile_id") +
                                   " GROUP BY tool");
      bind_profiles(st, 1, profiles);
      std::int64_t best = 0;
      while (st.executeStep()) {
        const std::int64_t n = i64(st.getColumn(1));
        o.total_calls += n;
        std::string tool = st.getColumn(0).getString();
        if (!o.top_tool || n > best || (n == best && tool < *o.top_tool)) {
          best = n;
          o.top_tool = std::move(tool);
        }
      }
    }
    if (profiles) {
      SQLite::Statement st(db, "SELECT COUNT(*) FROM (SELECT DISTINCT session_id FROM calls WHERE " +
                                   profile_clause("?1", "profile_id") + ")");
      bind_text(st, 1, param);
      st.executeStep();
      o.sessions = i64(st.getColumn(0));
    } else {
      // Every call counts: the distinct sessions are walked on the session
      // index, one seek each.
      SQLite::Statement first(db, "SELECT session_id FROM calls ORDER BY session_id LIMIT 1");
      SQLite::Statement next(db, "SELECT session_id FROM calls WHERE session_id > ?1 ORDER BY session_id LIMIT 1");
      if (first.executeStep()) {
        std::string at = first.getColumn(0).getString();
        for (o.sessions = 1;; ++o.sessions) {
          next.reset();
          next.bind(1, at);
          if (!next.executeStep()) break;
          at = next.getColumn(0).getString();
        }
      }
    }
    {
      SQLite::Statement st(db,
                           "SELECT MAX(s.last_ms - s.started_ms) FROM sessions s WHERE (?1 IS NULL OR EXISTS ( SELECT "
                           "1 FROM calls c WHERE c.session_id = s.session_id AND " +
                               profile_clause("?1", "c.profile_id") + " ))");
      bind_text(st, 1, param);
      st.executeStep();
      if (!st.getColumn(0).isNull()) o.longest_session_minutes = i64(st.getColumn(0)) / 60000;
    }
    return o;
  });
  if (!counted) return counted;
  Overview o = std::move(*counted);
  o.active_days = per_day.size();
  std::int64_t best = 0;
  std::set<Day> active;
  for (const auto& [d, c] : per_day) {
    active.insert(d);
    if (c >= best) {  // ascending days: a later day wins a tie
      best = c;
      o.most_active_day = d;
    }
  }
  if (auto today = day_of(utc, now_ms)) {
    auto [current, record] = streaks(active, *today);
    o.streak_current = current;
    o.streak_record = record;
  } else {
    o.streak_record = streaks(active, Day{}).second;
  }
  return o;
}

namespace {

std::int64_t percentile_offset(std::int64_t n, std::int64_t numerator, std::int64_t denominator) {
  const std::int64_t rank = (n * numerator + denominator - 1) / denominator;
  return rank < 1 ? 0 : rank - 1;
}

std::string latency_statement(std::string_view limit_clause) {
  // A row written before the recorder bounded the gate time by the duration
  // may hold more gate than duration; its latency reads as 0. The clamp keeps
  // the order the latency index gives.
  return "SELECT MAX(duration_ms - gate_ms, 0) FROM calls WHERE tool = ?1 AND (?2 IS NULL OR ts_ms >= ?2) AND "
         "(error_class IS NULL OR error_class <> ?4) AND " +
         profile_clause("?5", "profile_id") + " ORDER BY (duration_ms - gate_ms) " + std::string(limit_clause);
}

// (p50, p95) of one tool from a single ordered read.
Result<std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>> percentile_pair(
    SQLite::Database& db, const std::string& tool, std::optional<std::int64_t> since, std::int64_t n,
    const Profiles& profiles) {
  using Pair = std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>;
  if (n < 1) return Pair{};
  const std::int64_t o50 = percentile_offset(n, 1, 2);
  const std::int64_t o95 = percentile_offset(n, 19, 20);
  return sql([&]() -> Result<Pair> {
    SQLite::Statement st(db, latency_statement("LIMIT ?3"));
    st.bind(1, tool);
    bind_int(st, 2, since);
    st.bind(3, static_cast<std::int64_t>(std::max(o50, o95) + 1));
    st.bind(4, kCancelled);
    bind_text(st, 5, profiles_param(profiles));
    Pair out;
    for (std::int64_t i = 0; st.executeStep(); ++i) {
      if (i == o50) out.first = i64(st.getColumn(0));
      if (i == o95) out.second = i64(st.getColumn(0));
    }
    return out;
  });
}

}  // namespace

Result<std::optional<std::int64_t>> latency_percentile(SQLite::Database& db, std::string_view tool,
                                                       std::optional<std::int64_t> since, std::int64_t n,
                                                       std::int64_t numerator, std::int64_t denominator,
                                                       const Profiles& profiles) {
  if (n < 1) return std::optional<std::int64_t>{};
  const std::int64_t offset = percentile_offset(n, numerator, denominator);
  return sql([&]() -> Result<std::optional<std::int64_t>> {
    SQLite::Statement st(db, latency_statement("LIMIT 1 OFFSET ?3"));
    st.bind(1, std::string(tool));
    bind_int(st, 2, since);
    st.bind(3, static_cast<std::int64_t>(offset));
    st.bind(4, kCancelled);
    bind_text(st, 5, profiles_param(profiles));
    if (!st.executeStep()) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(i64(st.getColumn(0)));
  });
}

Result<std::vector<ToolStats>> tool_stats(SQLite::Database& db, std::optional<std::int64_t> since,
                                          const Profiles& profiles) {
  std::vector<std::pair<ToolStats, std::int64_t>> rows;  // stats, eligible count
  auto grouped = sql([&]() -> Result<void> {
    SQLite::Statement st(db,
                         "SELECT tool, COUNT(*), SUM(CASE WHEN outcome = 'error' THEN 1 ELSE 0 END), SUM(CASE WHEN "
                         "error_class IS NULL OR error_class <> ?2 THEN 1 ELSE 0 END) FROM calls WHERE (?1 IS NULL OR "
                         "ts_ms >= ?1)" +
                             and_profiles(profiles, "?3", "profile_id") + " GROUP BY tool ORDER BY COUNT(*) DESC, tool");
    bind_int(st, 1, since);
    st.bind(2, kCancelled);
    bind_profiles(st, 3, profiles);
    while (st.executeStep()) {
      ToolStats t;
      t.tool = st.getColumn(0).getString();
      t.calls = i64(st.getColumn(1));
      t.errors = i64(st.getColumn(2));
      rows.emplace_back(std::move(t), i64(st.getColumn(3)));
    }
    return {};
  });
  if (!grouped) return std::unexpected(grouped.error());
  std::vector<ToolStats> out;
  out.reserve(rows.size());
  for (auto& [t, n] : rows) {
    // Both percentiles come from one ordered read of the tool's latencies:
    // the rows at the two ranks are those the single-rank statement of
    // `latency_percentile` would return.
    auto both = percentile_pair(db, t.tool, since, n, profiles);
    if (!both) return std::unexpected(both.error());
    t.p50_ms = both->first;
    t.p95_ms = both->second;
    t.error_pct = t.calls > 0 ? static_cast<double>(t.errors) / static_cast<double>(t.calls) * 100.0 : 0.0;
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<CountRow>> top_actions(SQLite::Database& db, std::optional<std::int64_t> since, std::int64_t limit,
                                          const Profiles& profiles, const std::set<std::string>* leave_out) {
  return sql([&]() -> Result<std::vector<CountRow>> {
    // Grouped by (tool, action) in the order of their index, then by label
    // here: two pairs may make one label ("a/b" + "c", "a" + "b/c").
    SQLite::Statement st(db, "SELECT tool, action, COUNT(*) FROM calls WHERE (?1 IS NULL OR ts_ms >= ?1)" +
                                 and_profiles(profiles, "?2", "profile_id") + " GROUP BY tool, action");
    bind_int(st, 1, since);
    bind_profiles(st, 2, profiles);
    std::map<std::string, std::int64_t> totals;
    while (st.executeStep()) {
      std::string label = st.getColumn(0).getString();
      if (leave_out != nullptr && leave_out->contains(label)) continue;
      label += '/';
      label += st.getColumn(1).isNull() ? std::string("\xE2\x80\x94") : st.getColumn(1).getString();
      totals[std::move(label)] += i64(st.getColumn(2));
    }
    std::vector<CountRow> out(totals.begin(), totals.end());
    std::stable_sort(out.begin(), out.end(), [](const CountRow& a, const CountRow& b) { return a.second > b.second; });
    // A negative limit is no limit, as in SQL.
    if (limit >= 0 && out.size() > static_cast<std::uint64_t>(limit)) out.resize(static_cast<std::size_t>(limit));
    return out;
  });
}

Result<std::set<std::string>> unknown_tool_names(SQLite::Database& db) {
  return sql([&]() -> Result<std::set<std::string>> {
    // A name a tool answered to has a call that reached a plugin or one that
    // succeeded (a built-in). Any other refusal is no sign of a tool: the
    // remote surface refuses a name it does not expose, whatever it is,
    // before anything looks it up.
    SQLite::Statement st(db,
                         "SELECT tool FROM calls GROUP BY tool HAVING SUM(CASE WHEN plugin IS NOT NULL OR outcome = 'ok' "
                         "THEN 1 ELSE 0 END) = 0");
    std::set<std::string> out;
    while (st.executeStep()) out.insert(st.getColumn(0).getString());
    return out;
  });
}

Result<std::vector<CountRow>> error_classes(SQLite::Database& db, std::optional<std::int64_t> since,
                                            const Profiles& profiles) {
  return sql([&]() -> Result<std::vector<CountRow>> {
    SQLite::Statement st(db,
                         "SELECT COALESCE(error_class, 'unclassified'), COUNT(*) FROM calls WHERE outcome = 'error' "
                         "AND (?1 IS NULL OR ts_ms >= ?1)" +
                             and_profiles(profiles, "?2", "profile_id") +
                             " GROUP BY error_class ORDER BY COUNT(*) DESC, error_class");
    bind_int(st, 1, since);
    bind_profiles(st, 2, profiles);
    std::vector<CountRow> out;
    while (st.executeStep()) out.emplace_back(st.getColumn(0).getString(), i64(st.getColumn(1)));
    return out;
  });
}

Result<std::vector<CountRow>> domains(SQLite::Database& db, std::optional<std::int64_t> since,
                                      const Profiles& profiles) {
  return sql([&]() -> Result<std::vector<CountRow>> {
    SQLite::Statement st(db, "SELECT plugin, COUNT(*) FROM calls WHERE (?1 IS NULL OR ts_ms >= ?1)" +
                                 and_profiles(profiles, "?2", "profile_id") + " GROUP BY plugin");
    bind_int(st, 1, since);
    bind_profiles(st, 2, profiles);
    std::map<std::string, std::int64_t> totals;
    while (st.executeStep()) totals[domain_of(opt_text(st.getColumn(0)))] += i64(st.getColumn(1));
    std::vector<CountRow> out(totals.begin(), totals.end());
    std::stable_sort(out.begin(), out.end(), [](const CountRow& a, const CountRow& b) { return a.second > b.second; });
    return out;
  });
}

std::string domain_of(const std::optional<std::string>& plugin) {
  if (!plugin) return "Meta";
  const std::string& p = *plugin;
  if (p == "psa" || p == "psa-time" || p == "plugin-psa" || p == "plugin-psa-time") return "PSA";
  if (p == "rmm" || p == "screenconnect" || p == "plugin-rmm" || p == "plugin-screenconnect") return "RMM/SC";
  if (p == "cpq" || p == "plugin-cpq") return "CPQ";
  if (p == "x360" || p == "plugin-x360") return "x360";
  if (p == "sentinelone" || p == "plugin-sentinelone") return "S1";
  return "Other";
}

}  // namespace quillmere::host::stats::query

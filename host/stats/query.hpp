#pragma once
// Read-only queries over the call journal: the call browser, call detail,
// sessions, recent gated calls, the journal status; day buckets, streaks and
// the 365-day activity calendar with its text heatmap; the overview and the
// per-tool, action, error-class and domain breakdowns.
//
// Every query but `row_count` and `journal_status` takes the connection of a
// `JournalStore` whose lock the caller holds. Profile ids reach SQLite only as
// one bound JSON array parameter, expanded by `json_each`.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/stats/store.hpp"

namespace quillmere::host::stats::query {

using store::Result;
using store::StatsStoreError;
using Profiles = std::optional<std::vector<std::string>>;

// A calendar day (proleptic Gregorian), as days since 1970-01-01.
using Day = std::chrono::sys_days;

struct CallFilter {
  std::optional<std::int64_t> since{};
  std::optional<std::int64_t> until{};
  std::optional<std::string> tool{};
  std::optional<std::string> plugin{};
  std::optional<std::string> error_class{};
  bool errors_only = false;
  std::optional<std::string> session{};
  bool gated = false;
  std::int64_t limit = 50;
  std::int64_t offset = 0;
  Profiles profiles{};
};

struct CallRow {
  std::int64_t id = 0;
  std::int64_t ts_ms = 0;
  std::int64_t duration_ms = 0;
  std::int64_t gate_ms = 0;
  std::string session_id;
  std::string tool;
  std::optional<std::string> action;
  std::optional<std::string> plugin;
  std::string outcome;
  std::optional<std::string> error_class;
  bool gated = false;
  std::optional<std::string> approval;
};

struct CallDetail : CallRow {
  std::optional<std::string> params_json;
  std::int64_t result_bytes = 0;
  std::optional<std::string> result_sample;
  bool result_truncated = false;
};

struct GatedCallRow {
  std::int64_t id = 0;
  std::int64_t ts_ms = 0;
  std::string tool;
  std::optional<std::string> plugin;
  std::string outcome;
  std::optional<std::string> error_class;
  bool gated = true;
  std::optional<std::string> approval;
  std::optional<std::string> params_json;
};

struct SessionRow {
  std::string session_id;
  std::int64_t started_ms = 0;
  std::int64_t last_ms = 0;
  std::optional<std::string> client;
  std::int64_t calls = 0;
};

struct Page {
  std::int64_t limit = 50;
  std::int64_t offset = 0;
};

struct JournalStatus {
  std::string path;
  std::string status;  // "recording" or "degraded: <reason>"
  std::int64_t rows = 0;
  std::uint64_t size_bytes = 0;
  std::int64_t dropped_records = 0;
  // False when the lost-row counter could not be read (or made): rows may
  // have been lost beyond `dropped_records`.
  bool dropped_complete = true;
};

struct DayCell {
  Day date;
  std::int64_t count = 0;
  std::uint8_t level = 0;
};

struct ActivityCalendar {
  std::vector<DayCell> days;
  std::optional<std::array<std::int64_t, 3>> thresholds;
};

struct Overview {
  std::int64_t total_calls = 0;
  std::optional<std::string> top_tool;
  std::int64_t sessions = 0;
  std::uint64_t active_days = 0;
  std::optional<Day> most_active_day;
  std::int64_t longest_session_minutes = 0;
  std::int64_t streak_current = 0;
  std::int64_t streak_record = 0;
};

struct ToolStats {
  std::string tool;
  std::int64_t calls = 0;
  std::int64_t errors = 0;
  double error_pct = 0;
  std::optional<std::int64_t> p50_ms;
  std::optional<std::int64_t> p95_ms;
};

using CountRow = std::pair<std::string, std::int64_t>;  // (label | error_class | domain, calls)

// ---- shared pieces ---------------------------------------------------------------------

// NULL (nothing) for no restriction, else the ids as a compact JSON array.
std::optional<std::string> profiles_param(const Profiles& profiles);
// The restriction to the profiles bound as `placeholder` (`column` names
// the row's profile id). An entry is a profile id, or `<profile id>:<stamp>`
// for the calls it made while it acted for the identity of that creation
// stamp (`<profile id>:` for an identity without one: rows written before
// the journal kept stamps).
std::string profile_clause(std::string_view placeholder, std::string_view column);

// ---- lists and single records -----------------------------------------------------------

Result<std::int64_t> row_count(store::JournalStore& store);
JournalStatus journal_status(const std::filesystem::path& config_dir);
Result<std::vector<CallRow>> list_calls(SQLite::Database& db, const CallFilter& filter);
Result<std::optional<CallDetail>> call_detail(SQLite::Database& db, std::int64_t id);
Result<std::vector<SessionRow>> list_sessions(SQLite::Database& db, const Profiles& profiles,
                                              std::optional<Page> page);
Result<std::vector<GatedCallRow>> recent_gated_calls(SQLite::Database& db, std::int64_t limit,
                                                     const Profiles& profiles);
Result<std::vector<std::int64_t>> call_timestamps(SQLite::Database& db, const Profiles& profiles);

// ---- days ---------------------------------------------------------------------------------

// The first and last day that has a calendar date here (years -32767..32767).
bool day_in_range(Day d);
// The day of an instant on the UTC or the local basis; nothing for an instant
// without a calendar date.
std::optional<Day> day_of(bool utc, std::int64_t ts_ms);
// (current, record) runs of consecutive days.
std::pair<std::int64_t, std::int64_t> streaks(const std::set<Day>& days, Day today);
// Calls per day on the basis (instants without a calendar date left out).
using DayCounts = std::map<Day, std::int64_t>;
Result<DayCounts> day_counts(SQLite::Database& db, bool utc, const Profiles& profiles);
Result<ActivityCalendar> activity_calendar(SQLite::Database& db, bool utc, Day last_day, const Profiles& profiles);
// The same from counts already taken (the overview shares them).
ActivityCalendar activity_calendar(const DayCounts& per_day, Day last_day);
std::string render_heatmap(const ActivityCalendar& calendar);
// "YYYY-MM-DD".
std::string format_day(Day d);

// ---- aggregates ---------------------------------------------------------------------------

Result<Overview> overview(SQLite::Database& db, bool utc, std::int64_t now_ms, const Profiles& profiles);
Result<Overview> overview(SQLite::Database& db, bool utc, std::int64_t now_ms, const Profiles& profiles,
                          const DayCounts& per_day);
Result<std::vector<ToolStats>> tool_stats(SQLite::Database& db, std::optional<std::int64_t> since,
                                          const Profiles& profiles);
Result<std::optional<std::int64_t>> latency_percentile(SQLite::Database& db, std::string_view tool,
                                                       std::optional<std::int64_t> since, std::int64_t n,
                                                       std::int64_t numerator, std::int64_t denominator,
                                                       const Profiles& profiles);
// `leave_out`: tools whose actions are not counted (before the limit).
Result<std::vector<CountRow>> top_actions(SQLite::Database& db, std::optional<std::int64_t> since, std::int64_t limit,
                                          const Profiles& profiles, const std::set<std::string>* leave_out = nullptr);
// The names no call found a tool under: none of their calls reached a plugin
// or succeeded (refused as unknown, or as not exposed remotely). They are
// whatever a client sent.
Result<std::set<std::string>> unknown_tool_names(SQLite::Database& db);
Result<std::vector<CountRow>> error_classes(SQLite::Database& db, std::optional<std::int64_t> since,
                                            const Profiles& profiles);
Result<std::vector<CountRow>> domains(SQLite::Database& db, std::optional<std::int64_t> since,
                                      const Profiles& profiles);
std::string domain_of(const std::optional<std::string>& plugin);

}  // namespace quillmere::host::stats::query

#pragma once
// The `stats` command family: the overview with its heatmap, `tools`, the
// `calls` browser and call detail, `sessions`, the guarded `purge`/`reset`
// and the metadata-only `export`, each as human text or one compact JSON line;
// and the doctor's "Stats journal" section.
//
// Exit statuses: 0 success (a cancelled purge included), 2 a refusal, an
// unavailable journal or a call id that does not exist. A failing query, a
// poisoned journal lock or a failing stream comes back as an I/O error, which
// the root command reports.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/error.hpp"
#include "host/cli.hpp"
#include "host/stats/query.hpp"
#include "host/stats/store.hpp"

namespace CLI {
class App;
}

namespace quillmere::host::stats::stats_cli {

using common::IoError;
using RunResult = std::expected<int, IoError>;

// ---- arguments ------------------------------------------------------------------------

struct StatsToolsArgs {
  std::optional<std::string> since;
};

struct StatsCallsArgs {
  std::optional<std::int64_t> id;
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<std::string> tool;
  std::optional<std::string> plugin;
  std::optional<std::string> error_class;
  bool errors_only = false;
  std::optional<std::string> session;
  bool gated = false;
  std::int64_t limit = 50;
  std::int64_t offset = 0;
};

struct StatsSessionsArgs {
  std::int64_t limit = 50;
  std::int64_t offset = 0;
};

struct StatsPurgeArgs {
  std::optional<std::int64_t> older_than_days;
  std::optional<std::string> before;
  bool all = false;
  bool empty_sessions = false;
  bool yes = false;
};

struct StatsExportArgs {
  std::string out;
};

struct StatsArgs {
  enum class Sub { none, tools, calls, sessions, purge, export_ };
  bool utc = false;
  bool json = false;
  std::optional<std::string> identity;
  bool include_owned_agents = false;
  Sub sub = Sub::none;
  StatsToolsArgs tools;
  StatsCallsArgs calls;
  StatsSessionsArgs sessions;
  StatsPurgeArgs purge;
  StatsExportArgs export_;
};

// Adds the options of `stats` (global within its tree: before or after the
// subcommand) and its five subcommands to `cmd`.
void define(CLI::App& cmd, StatsArgs& args);

// ---- running ------------------------------------------------------------------------------

// Reads one line of standard input: the line without its line feed, nothing at
// end of input, or the read failure.
using LineReader = std::function<std::expected<std::optional<std::string>, IoError>()>;

RunResult run_stats(const StatsArgs& args, const std::filesystem::path& config_dir, std::int64_t now_ms,
                    bool interactive, const LineReader& read_line, std::ostream& out, std::ostream& err);
// The family row's runner: the current time read once, the terminal test, a
// line reader on standard input.
cli::Outcome run(const StatsArgs& args, cli::RunEnv& env);

RunResult run_export(const std::filesystem::path& config_dir, bool utc, std::int64_t now_ms, const std::string& out_path,
                     bool json, std::ostream& out, std::ostream& err);

// A relative duration (`24h`, `7d`, `30m`, `10s`) back from `now_ms`, or an
// absolute date `YYYY-MM-DD` at its midnight on the day basis (with
// `end_of_day`, the last millisecond of that day). Results below the signed
// 64-bit range saturate at its minimum. Errors are the message to show.
std::expected<std::int64_t, std::string> parse_time_arg(std::string_view text, std::int64_t now_ms, bool utc,
                                                        bool end_of_day);
// `now_ms` minus `days` whole days, saturating at the signed 64-bit minimum.
std::int64_t days_before(std::int64_t now_ms, std::int64_t days);

// Opens (creating) the journal, or reports "journal unavailable — …" and gives 2.
struct OpenFailure {
  std::optional<int> status;  // 2 after the report
  std::optional<IoError> io;  // the report could not be written
};
std::expected<std::unique_ptr<stats::store::JournalStore>, OpenFailure> open_journal_or_report(
    const std::filesystem::path& config_dir, bool json, std::ostream& out, std::ostream& err);
// Writes a refusal (JSON on `out`, or "quillmere stats: …" on `err`); gives 2.
RunResult report_error(std::string_view message, bool json, std::ostream& out, std::ostream& err);
IoError store_error_to_io(const stats::store::StatsStoreError& e);

// ---- rendering ----------------------------------------------------------------------------------

// "%Y-%m-%d %H:%M:%S" in UTC or local time; "?" for an instant without a date.
std::string format_ts(std::int64_t ms, bool utc);
std::string latency_text(std::optional<std::int64_t> ms);
// A stored text as human output shows it: the one terminal escaping rule of
// human output (`common::escape_for_terminal`); client names and parameters
// are what a remote client sent.
std::string terminal_safe(std::string_view text);

boost::json::value calls_json(const std::vector<stats::query::CallRow>& rows, bool utc);
boost::json::value tools_json(const std::vector<stats::query::ToolStats>& rows);
boost::json::value top_actions_json(const std::vector<stats::query::CountRow>& rows);
boost::json::value error_classes_json(const std::vector<stats::query::CountRow>& rows);
boost::json::value domains_json(const std::vector<stats::query::CountRow>& rows);
boost::json::value all_time_json(const stats::query::Overview& o);
boost::json::value heatmap_json(const stats::query::ActivityCalendar& cal);

// JSON text with object keys in ascending byte order: one compact line, or
// indented by two spaces per level.
std::string json_text(const boost::json::value& v, bool indented);

// The doctor's "Stats journal" section.
std::expected<void, IoError> journal_doctor_section(const std::filesystem::path& config_dir, bool json,
                                                    std::ostream& out);

}  // namespace quillmere::host::stats::stats_cli

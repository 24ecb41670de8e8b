/*
 * Implements the `stats` commands: declares their options, checks the parsed values, then queries,
 * purges or exports the call journal and prints human tables or JSON. `define` binds the options
 * to a StatsArgs, `run` supplies the clock and the stdin reader, and `run_stats` takes a command
 * through a fixed order: identity filter, value checks, opening the journal, then the purge prompt
 * or the queries. Bad arguments, an unknown call id and a journal that cannot be opened are
 * reported and give status 2, while query, purge and stream failures come back as an IoError.
 * Output ends in Io::finish, which flushes both streams so that a failed write is not taken for
 * success.
 */
#include "host/stats/stats_cli.hpp"

#include <CLI/CLI.hpp>
#include <boost/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <set>

#include "common/canonical.hpp"
#include "common/text.hpp"
#include "host/atomic_file.hpp"
#include "host/identity/identity_bindings.hpp"
#include "host/stats/recorder.hpp"

namespace quillmere::host::stats::stats_cli {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace q = stats::query;
namespace st = stats::store;
using namespace std::chrono;

namespace {

// Three bytes but one character, so a column that pads it has to count characters, not bytes.
constexpr std::string_view kDash = "\xE2\x80\x94";  // the absent-value mark

// ---- command line ------------------------------------------------------------------------

// Integer options take one decimal signed 64-bit value (the parser's own
// conversion would also read `010` as octal and `0x10` as hexadecimal).
CLI::Validator decimal_i64() {
  return CLI::Validator(
      [](std::string& v) -> std::string {
        auto n = st::parse_i64(v);
        // A validator signals failure by returning a non-empty text, which becomes the parser's
        // error message; the empty string at the end means the value was accepted.
        if (!n) return "Value " + v + " is not a signed 64-bit decimal integer";
        // The option's text is rewritten in place before the parser converts it. std::to_string
        // writes plain decimal without leading zeros, so the library's own conversion never sees a
        // prefix it could read as another base.
        v = std::to_string(*n);
        return {};
      },
      "", "decimal_i64");
}

// ---- text helpers --------------------------------------------------------------------------

std::size_t char_count(std::string_view s) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so each character counts
  // once, at its lead byte: the three-byte dash counts as 1. The result is a number of characters,
  // not of terminal columns.
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Text already at or over `width` comes back whole, so a long name pushes the later columns to the
// right instead of being cut.
std::string pad_right(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t n = char_count(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// Puts the fill first, for right-aligned numbers; as in pad_right, text that is too wide is kept
// whole.
std::string pad_left(std::string_view s, std::size_t width) {
  const std::size_t n = char_count(s);
  std::string out;
  if (n < width) out.append(width - n, ' ');
  out += s;
  return out;
}

std::string center(std::string_view s, std::size_t width) {
  const std::size_t n = char_count(s);
  // Also guards the unsigned subtraction below, which would wrap round to a huge fill if `n` were
  // larger than `width`.
  if (n >= width) return std::string(s);
  // An odd remainder goes to the right: empty text in width 3 gets 1 space before and 2 after,
  // while `G` gets 1 on each side.
  const std::size_t left = (width - n) / 2;
  std::string out(left, ' ');
  out += s;
  out.append(width - n - left, ' ');
  return out;
}

// The first `n` characters of a text.
std::string first_chars(std::string_view s, std::size_t n) {
  // The stop is tested only at a lead byte, so the last character kept has all its bytes. For
  // `aéb` with n = 2 the scan counts `a` and `é`, passes the second byte of `é` uncounted and
  // stops at `b` with i = 3.
  std::size_t i = 0, seen = 0;
  while (i < s.size()) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) break;
      ++seen;
    }
    ++i;
  }
  return std::string(s.substr(0, i));
}

std::string tool_action(const std::string& tool, const std::optional<std::string>& action) {
  return action ? tool + "/" + *action : tool;
}

// An absent value is written as null instead of leaving its key out, so a reader finds the same
// keys in each row.
json::value opt_json(const std::optional<std::string>& v) { return v ? json::value(*v) : json::value(nullptr); }
json::value opt_json(const std::optional<std::int64_t>& v) { return v ? json::value(*v) : json::value(nullptr); }

// Recursive writer behind json_text. Object members are sorted by key, so the order in which the
// code builds an object never shows in the output. `depth` is the nesting level of `v` itself and
// matters only for indentation.
void write_json(const json::value& v, bool indented, int depth, std::string& out) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(d) * 2, ' ');
  };
  switch (v.kind()) {
    case json::kind::string:
      common::canonical::append_json_string(out, common::utf8_lossy(v.get_string()));
      return;
    case json::kind::array: {
      const auto& a = v.get_array();
      // Empty containers stay `[]` or `{}` in both forms; without this the indented form would
      // spread the two brackets over separate lines.
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out += ',';
        if (indented) newline(depth + 1);
        write_json(a[i], indented, depth + 1, out);
      }
      // Elements sit one level deeper than the container, but the closing bracket goes back to the
      // container's own level.
      if (indented) newline(depth);
      out += ']';
      return;
    }
    case json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      std::vector<const json::key_value_pair*> members;
      // Only pointers are sorted, so no value is copied. They stay valid because the object is not
      // changed while it is being written.
      for (const auto& kv : o) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += '{';
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out += ',';
        first = false;
        if (indented) newline(depth + 1);
        common::canonical::append_json_string(out, common::utf8_lossy(kv->key()));
        out += indented ? ": " : ":";
        write_json(kv->value(), indented, depth + 1, out);
      }
      if (indented) newline(depth);
      out += '}';
      return;
    }
    default:
      // Numbers, booleans and null: the canonical writer's forms (a double
      // keeps a fractional part; a non-finite one is null).
      out += common::canonical::to_canonical_json(v);
      return;
  }
}

// ---- output ------------------------------------------------------------------------------------

class Io {
 public:
  // Keeps references to the two streams, which must outlive this object.
  Io(bool json, std::ostream& out, std::ostream& err) : json_(json), out_(out), err_(err) {}
  bool json() const { return json_; }
  std::ostream& out() { return out_; }
  std::ostream& err() { return err_; }
  // Writes the compact form, so a document takes exactly one line and can be read line by line.
  void doc(const json::value& v) { out_ << json_text(v, false) << '\n'; }
  void line(std::string_view s) { out_ << s << '\n'; }
  // The last step of a command. Buffered text can fail as late as the flush, so the stream states
  // are looked at only afterwards, and `status` is returned only when both streams are still good.
  RunResult finish(int status) {
    out_.flush();
    err_.flush();
    // A stream does not keep the cause of its failure. errno is the best hint left, and EIO stands
    // in when it is 0, so that the error never carries a success code.
    if (!out_ || !err_) return std::unexpected(IoError::from_errno(errno ? errno : EIO));
    return status;
  }

 private:
  bool json_;
  std::ostream& out_;
  std::ostream& err_;
};

// ---- day helpers ----------------------------------------------------------------------------------

std::optional<q::Day> parse_date(std::string_view s) {
  // The length and both dashes are checked first, which also makes the fixed indexes below valid.
  // Short forms such as `2026-7-1` are refused here.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // The eight digit positions. Without this check atoi would accept a sign or leading blanks and
  // quietly stop at the first other character.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  const int y = std::atoi(std::string(s.substr(0, 4)).c_str());
  const unsigned m = static_cast<unsigned>(std::atoi(std::string(s.substr(5, 2)).c_str()));
  const unsigned d = static_cast<unsigned>(std::atoi(std::string(s.substr(8, 2)).c_str()));
  const year_month_day ymd{year{y}, month{m}, day{d}};
  // Digits alone do not make a date: 2026-02-30 passes the checks above and is refused here.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

// The day count is widened to 64 bits before the multiplication, which would soon overflow an int:
// 1970-01-02 is day 1 and gives 86,400,000.
std::int64_t utc_midnight_ms(q::Day d) {
  return static_cast<std::int64_t>(d.time_since_epoch().count()) * 86'400'000;
}

// Local midnight of a day; UTC midnight when local midnight is missing (a
// transition skips it) or ambiguous (it happens twice).
std::int64_t local_midnight_ms(q::Day d) {
  const year_month_day ymd{d};
  // Holds the distinct instants that really read as local midnight of this day. On an ordinary day
  // the accepted guesses below give the same instant, and the set folds them into one.
  std::set<std::time_t> found;
  // mktime is asked three times: with daylight saving unknown, off and on. When midnight happens
  // twice, the guesses for off and on can each find one of the two instants.
  for (int isdst : {-1, 0, 1}) {
    std::tm tm{};
    // A std::tm counts years from 1900 and months from 0, so 2026-07-09 becomes 126, 6, 9.
    tm.tm_year = static_cast<int>(ymd.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    tm.tm_isdst = isdst;
    const std::time_t t = std::mktime(&tm);
    // mktime shifts a time that does not exist, or that has the wrong daylight flag, to another
    // valid one instead of failing. Converting back and comparing each field keeps only the
    // results that are truly 00:00:00 of the requested day.
    std::tm back{};
    if (::localtime_r(&t, &back) == nullptr) continue;
    if (back.tm_year == static_cast<int>(ymd.year()) - 1900 &&
        back.tm_mon == static_cast<int>(static_cast<unsigned>(ymd.month())) - 1 &&
        back.tm_mday == static_cast<int>(static_cast<unsigned>(ymd.day())) && back.tm_hour == 0 && back.tm_min == 0 &&
        back.tm_sec == 0)
      found.insert(t);
  }
  // No entry means midnight was skipped, two mean it occurred twice. Either way there is no single
  // local answer, so the UTC instant is used.
  if (found.size() != 1) return utc_midnight_ms(d);
  return static_cast<std::int64_t>(*found.begin()) * 1000;
}

std::int64_t midnight_ms(q::Day d, bool utc) { return utc ? utc_midnight_ms(d) : local_midnight_ms(d); }

// ---- JSON documents ---------------------------------------------------------------------------------

json::object call_object(const q::CallRow& r, bool utc) {
  // Shared by the list and by the single-call view, which adds the captured parameters and result
  // to it. `ts` is text in the chosen zone, while `ts_ms` is the stored number and does not depend
  // on `--utc`.
  return json::object{{"action", opt_json(r.action)},
                      {"approval", opt_json(r.approval)},
                      {"duration_ms", r.duration_ms},
                      {"error_class", opt_json(r.error_class)},
                      {"gate_ms", r.gate_ms},
                      {"gated", r.gated},
                      {"id", r.id},
                      {"outcome", r.outcome},
                      {"plugin", opt_json(r.plugin)},
                      {"session_id", r.session_id},
                      {"tool", r.tool},
                      {"ts", format_ts(r.ts_ms, utc)},
                      {"ts_ms", r.ts_ms}};
}

// `key` names the member that holds the row's label, so one shape serves top actions, error
// classes and domains alike.
json::array count_rows_json(const std::vector<q::CountRow>& rows, std::string_view key) {
  json::array a;
  for (const auto& [label, calls] : rows) a.push_back(json::object{{"calls", calls}, {key, label}});
  return a;
}

json::object status_doc(std::string_view status) { return json::object{{"status", status}}; }

// ---- human reports -------------------------------------------------------------------------------------

void render_overview(Io& io, bool utc, const q::Overview& o, const q::ActivityCalendar& cal,
                     const std::vector<q::CountRow>& doms) {
  std::ostream& out = io.out();
  out << "Quillmere stats \xE2\x80\x94 overview (" << (utc ? "utc" : "local") << " days)\n";
  out << std::string(40, '=') << "\n\n";
  out << q::render_heatmap(cal) << "\n";
  out << "\nAll-time\n" << std::string(8, '-') << "\n";
  out << "Total calls     : " << o.total_calls << "\n";
  // Names read from the journal go through terminal_safe before they reach a terminal; here and in
  // the tables below the JSON output gets the plain value instead.
  out << "Top tool        : " << (o.top_tool ? terminal_safe(*o.top_tool) : std::string(kDash)) << "\n";
  out << "Sessions        : " << o.sessions << "\n";
  out << "Active days     : " << o.active_days << "\n";
  out << "Most active day : " << (o.most_active_day ? q::format_day(*o.most_active_day) : std::string(kDash)) << "\n";
  out << "Longest session : " << o.longest_session_minutes << " min\n";
  out << "Streak          : current " << o.streak_current << ", record " << o.streak_record << "\n";
  out << "\nBy domain\n" << std::string(9, '-') << "\n";
  // The placeholder replaces the rows: with nothing in `doms` the loop below prints nothing.
  if (doms.empty()) out << "(no data yet)\n";
  for (const auto& [domain, calls] : doms) out << pad_right(domain, 10) << " " << calls << "\n";
}

void render_tools(Io& io, const std::vector<q::ToolStats>& tools, const std::vector<q::CountRow>& actions,
                  const std::vector<q::CountRow>& classes) {
  std::ostream& out = io.out();
  out << "Quillmere stats \xE2\x80\x94 tools\n" << std::string(23, '=') << "\n\n";
  out << pad_right("Tool", 28) << " " << pad_left("Calls", 7) << " " << pad_left("Errors", 14) << " "
      << pad_left("p50", 8) << " " << pad_left("p95", 8) << "\n";
  if (tools.empty()) out << "(no data yet)\n";
  for (const auto& t : tools) {
    char pct[32];
    // One decimal, padded to four places: 2.5 prints as ` 2.5` and 12.34 as `12.3`. 100.0 needs
    // five places and moves the rest of its line by one.
    std::snprintf(pct, sizeof pct, "%.1f", t.error_pct);
    out << pad_right(terminal_safe(t.tool), 28) << " " << pad_left(std::to_string(t.calls), 7) << " "
        << pad_left(std::to_string(t.errors), 10) << " (" << pad_left(pct, 4) << "%) " << pad_left(latency_text(t.p50_ms), 7)
        << " " << pad_left(latency_text(t.p95_ms), 7) << "\n";
  }
  out << "\nTop actions\n" << std::string(11, '-') << "\n";
  if (actions.empty()) out << "(no data yet)\n";
  for (const auto& [label, calls] : actions) out << pad_right(terminal_safe(label), 40) << " " << calls << "\n";
  out << "\nError classes\n" << std::string(13, '-') << "\n";
  if (classes.empty()) out << "(none)\n";
  for (const auto& [cls, calls] : classes) out << pad_right(terminal_safe(cls), 28) << " " << calls << "\n";
}

void render_calls(Io& io, const std::vector<q::CallRow>& rows, bool utc) {
  std::ostream& out = io.out();
  // The widths 20, 34, 18, 8 and 3 are repeated in the row loop and have to be changed in both
  // places. A formatted time takes 19 characters, or a lone `?` when it cannot be shown.
  out << pad_right("Ts (local/UTC)", 20) << " " << pad_right("Tool/Action", 34) << " " << pad_right("Outcome", 18)
      << " " << pad_left("Dur(ms)", 8) << " " << center("G", 3) << " Session\n";
  if (rows.empty()) out << "(no matching calls)\n";
  for (const auto& r : rows) {
    // The class is joined to the outcome only for an error that has one; an error without a class
    // prints just `error`. A joined text longer than its 18 columns is not cut.
    const std::string outcome = (r.outcome == "error" && r.error_class) ? "error:" + *r.error_class : r.outcome;
    // Escaping comes before padding, so the width is counted on what is printed. The session id
    // goes the other way, cut to 8 characters and then escaped, so that an escape is never cut in
    // half. The whole id is in the `--json` form.
    out << pad_right(format_ts(r.ts_ms, utc), 20) << " " << pad_right(terminal_safe(tool_action(r.tool, r.action)), 34)
        << " " << pad_right(terminal_safe(outcome), 18) << " " << pad_left(std::to_string(r.duration_ms), 8) << " "
        << center(r.gated ? "G" : "", 3) << " " << terminal_safe(first_chars(r.session_id, 8)) << "\n";
  }
}

void render_detail(Io& io, const q::CallDetail& d, bool utc) {
  std::ostream& out = io.out();
  out << "Call #" << d.id << "  " << terminal_safe(tool_action(d.tool, d.action)) << "\n";
  out << "  Time    : " << format_ts(d.ts_ms, utc) << "\n";
  out << "  Status  : " << terminal_safe(d.outcome)
      << (d.error_class ? " (" + terminal_safe(*d.error_class) + ")" : std::string()) << "\n";
  // The gate's wait is already part of the duration and is not to be added to it: 900 ms with a
  // gate of 700 ms means 200 ms were spent outside the gate.
  out << "  Latency : " << d.duration_ms << " ms (gate " << d.gate_ms << " ms)\n";
  out << "  Size    : " << d.result_bytes << " bytes" << (d.result_truncated ? " (sample truncated)" : "") << "\n";
  // Printed only for gated calls, so a dash here means that the call was gated but has no verdict
  // stored.
  if (d.gated) out << "  Approval: " << (d.approval ? terminal_safe(*d.approval) : std::string(kDash)) << "\n";
  out << "  Params  : " << (d.params_json ? terminal_safe(*d.params_json) : std::string(kDash)) << "\n";
  out << "  Output  :\n";
  // No sample stored prints a dash, which keeps it apart from a sample that is present but empty,
  // for which nothing follows the heading.
  if (!d.result_sample) {
    out << "    " << kDash << "\n";
    return;
  }
  const std::string& s = *d.result_sample;
  std::size_t start = 0;
  // The sample is split first and each line escaped on its own, so its line breaks remain layout
  // and each line gets the indent. `a\r\n\nb` prints `a`, an empty line and `b`; a newline at the
  // very end adds no extra line, because `start` then equals the size.
  while (start < s.size()) {
    std::size_t end = s.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = s.size();
    std::string_view line(s.data() + start, end - start);
    // Only a carriage return directly before a newline belongs to the line ending. One at the end
    // of an unterminated last line is part of the text and is left for the escaping.
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out << "    " << terminal_safe(line) << "\n";
    // On the last line this is one past the size, which ends the loop.
    start = end + 1;
  }
}

void render_sessions(Io& io, const std::vector<q::SessionRow>& rows, std::int64_t limit, bool utc) {
  std::ostream& out = io.out();
  out << pad_right("Started (local/UTC)", 20) << " " << pad_left("Duration", 10) << " " << pad_left("Calls", 7)
      << " Client\n";
  if (rows.empty()) out << "(no sessions yet)\n";
  for (const auto& r : rows) {
    // Integer division drops the started minute: 119,999 ms shows as 1 min. The `duration_minutes`
    // of the JSON form is computed the same way.
    out << pad_right(format_ts(r.started_ms, utc), 20) << " " << pad_left(std::to_string((r.last_ms - r.started_ms) / 60000), 7)
        << " min " << pad_left(std::to_string(r.calls), 7) << " "
        << (r.client ? terminal_safe(*r.client) : std::string(kDash)) << "\n";
  }
  // A full page is the only sign of further rows, as no total is queried. Exactly 50 sessions with
  // a limit of 50 print this line too, hence `may`.
  if (static_cast<std::int64_t>(rows.size()) == limit)
    out << "(showing " << limit << " - more may exist, see --offset)\n";
}

// ---- the export's destination ---------------------------------------------------------------------

struct Destination {
  // The parent directory in canonical form joined with the file name, so no symlink is left in the
  // directory part.
  fs::path resolved;
};

std::string os_error(int err) { return IoError::from_errno(err).text(); }

// Decides where the export may be written and returns the path to use, or a reason that the caller
// puts into its message. It splits off the file name, resolves the parent directory, compares that
// with the journal's directory and finally requires that nothing exists under the name.
std::expected<Destination, std::string> check_destination(const std::string& out, const fs::path& config_dir) {
  // Components: repeated and trailing separators ignored; `.` counts only at
  // the very start of the path.
  const bool absolute = !out.empty() && out.front() == '/';
  std::vector<std::string> parts;
  // `<=` lets the last component be taken: with no further slash `j` becomes the size, and `i = j
  // + 1` then ends the loop. `a//b/./c/` gives a, b, c, while `./x` gives `.` and x.
  for (std::size_t i = 0; i <= out.size();) {
    std::size_t j = out.find('/', i);
    if (j == std::string::npos) j = out.size();
    std::string part = out.substr(i, j - i);
    if (!part.empty() && (part != "." || i == 0)) parts.push_back(std::move(part));
    i = j + 1;
  }
  // Refuses an empty text, `/`, `.` and paths that end in `..`, none of which leaves a name for a
  // new file.
  if (parts.empty() || parts.back() == "." || parts.back() == "..") return std::unexpected("destination must name a file");
  const std::string name = parts.back();
  parts.pop_back();
  std::string dir = absolute ? "/" : "";
  // The slash is added only between components, since an absolute path already starts with one:
  // `/a/b/out.json` gives the directory `/a/b`.
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) dir += '/';
    dir += parts[k];
  }
  // A bare file name such as `out.json` has no directory part and means the current directory.
  if (dir.empty()) dir = ".";

  // Resolves symlinks and `..`, so that the comparison with the journal's directory below works on
  // real locations. It fails when the directory does not exist; nothing is created here. The
  // buffer is allocated by realpath and must be freed.
  char* canon = ::realpath(dir.c_str(), nullptr);
  if (!canon) {
    return std::unexpected("destination parent " + common::utf8_lossy(dir) + " must already exist and resolve safely: " +
                           os_error(errno));
  }
  const fs::path canon_dir(canon);
  std::free(canon);
  struct stat sb {};
  if (::stat(canon_dir.c_str(), &sb) != 0) return std::unexpected(os_error(errno));
  // realpath also succeeds on a regular file, so `notes.txt/out`, with notes.txt a file, gets this
  // far and is stopped here.
  if (!S_ISDIR(sb.st_mode)) return std::unexpected("destination parent is not a directory");
  const fs::path resolved = canon_dir / name;

  const fs::path journal_dir = config_dir / st::kStoreDirName;
  char* jcanon = ::realpath(journal_dir.c_str(), nullptr);
  // When the journal's directory cannot be resolved the export is refused, because the comparison
  // below could not be made.
  if (!jcanon) return std::unexpected("could not resolve the stats journal directory: " + os_error(errno));
  const fs::path canon_journal(jcanon);
  std::free(jcanon);
  // Both sides are canonical, so a destination that reaches the journal's directory through a
  // symlink or through `..` still compares equal. Other names in that directory are allowed.
  if (canon_dir == canon_journal && (name == "journal.db" || name == "journal.db-wal" || name == "journal.db-shm"))
    return std::unexpected("destination resolves to the stats journal or a WAL/SHM sidecar");

  struct stat lb {};
  // lstat looks at the name itself without following it. With stat, a symlink to a missing target
  // would report ENOENT and pass for a free name.
  if (::lstat(resolved.c_str(), &lb) == 0) {
    if (S_ISLNK(lb.st_mode)) return std::unexpected("destination is a symlink; refusing to replace it");
    return std::unexpected("destination already exists; choose a new path");
  }
  // Only ENOENT shows that the name is free. Any other failure, such as a denied search, leaves
  // that unknown and refuses the path.
  if (errno != ENOENT) return std::unexpected(os_error(errno));
  return Destination{resolved};
}

}  // namespace

// ---- command line ---------------------------------------------------------------------------

void define(CLI::App& cmd, StatsArgs& a) {
  using Sub = StatsArgs::Sub;
  // The options and callbacks below store straight into `a`, so it has to outlive the parse, not
  // just this call.
  cmd.add_flag("--utc", a.utc, "Bucket days by UTC instead of OS-local time (default: OS-local time)");
  cmd.add_flag("--json", a.json, std::string(cli::kJsonHelp));
  cmd.add_option("--identity", a.identity,
                 "Restrict stats to the calls instance profiles made while bound to this identity as created now "
                 "(not an earlier identity of the id). Fail- closed if the identity is missing. Journal rows without "
                 "`profile_id` (pre-v3), or without the identity's stamp, are excluded under this filter unless the "
                 "identity has no stamp either")
      ->option_text("IDENTITY");
  cmd.add_flag("--include-owned-agents", a.include_owned_agents,
               "With `--identity` on a human: also include profiles of agent identities this human owns "
               "(`owner_identity_id`). No-op for agent identities");

  // Gives each subcommand the same setup. The callback runs during the parse, after this lambda
  // has returned, so `which` is captured by value, while `a` refers to the caller's object.
  auto sub = [&](const char* word, const std::string& help, Sub which) {
    CLI::App* s = cmd.add_subcommand(word, help);
    s->set_help_flag("-h,--help", "Print help");
    s->fallthrough();  // the four options above may follow the subcommand
    s->callback([&a, which] { a.sub = which; });
    return s;
  };

  auto* tools = sub("tools",
                    "Per-tool Calls/Errors(n,%)/p50/p95, plus the top tool/action pairs and the error-class breakdown",
                    Sub::tools);
  tools->add_option("--since", a.tools.since,
                    "Only include calls at/after this time — a relative duration (`24h`, `7d`, `30m`, `10s`) or an "
                    "absolute date (`2026-07-01`, midnight under the active day basis)")
      ->option_text("SINCE");

  auto* calls = sub("calls",
                    "The journal browser: newest-first, filterable, paginated pages of every dispatched call — \"see "
                    "all the calls, easily\"",
                    Sub::calls);
  calls->add_option("--id", a.calls.id,
                    "Fetch the FULL detail of ONE call by its row id (the `id` field from a `stats calls --json` row): "
                    "every field plus the captured params + result sample + result size. When set, every other "
                    "filter/paging flag is ignored")
      ->option_text("ID")
      ->transform(decimal_i64());
  calls->add_option("--since", a.calls.since,
                    "Only calls at/after this time (relative duration or absolute date — see `stats tools --since`; an "
                    "absolute date means that day's midnight)")
      ->option_text("SINCE");
  calls->add_option("--until", a.calls.until,
                    "Only calls at/before this time (same formats as `--since`). An absolute date is INCLUSIVE of that "
                    "whole day: `--until 2026-07-09` keeps everything through the last millisecond of 2026-07-09")
      ->option_text("UNTIL");
  calls->add_option("--tool", a.calls.tool, "Only this tool")->option_text("TOOL");
  calls->add_option("--plugin", a.calls.plugin, "Only this plugin id")->option_text("PLUGIN");
  calls->add_option("--error-class", a.calls.error_class, "Only this error class")->option_text("ERROR_CLASS");
  calls->add_flag("--errors-only", a.calls.errors_only, "Only calls whose outcome was an error");
  calls->add_option("--session", a.calls.session, "Only this session id")->option_text("SESSION");
  calls->add_flag("--gated", a.calls.gated, "Only calls that went through an approval-gate ceremony");
  // default_str only sets the default shown in the help. The value in force is the one `a` holds
  // before the parse, so the two have to be changed together.
  calls->add_option("--limit", a.calls.limit, "Page size (default 50)")
      ->option_text("LIMIT")
      ->default_str("50")
      ->transform(decimal_i64());
  calls->add_option("--offset", a.calls.offset, "Page offset (default 0)")
      ->option_text("OFFSET")
      ->default_str("0")
      ->transform(decimal_i64());

  auto* sessions = sub("sessions", "Session list: start (local/UTC), duration, call count, client", Sub::sessions);
  sessions->add_option("--limit", a.sessions.limit, "Page size (default 50)")
      ->option_text("LIMIT")
      ->default_str("50")
      ->transform(decimal_i64());
  sessions->add_option("--offset", a.sessions.offset, "Page offset (default 0)")
      ->option_text("OFFSET")
      ->default_str("0")
      ->transform(decimal_i64());

  auto* purge = sub("purge",
                    "Purge/reset journal rows (the journal keeps everything by default). `reset` is an alias over this "
                    "exact implementation, not a second destructive path",
                    Sub::purge);
  // Both words set Sub::purge, so run_stats cannot tell them apart and applies the same checks and
  // the same prompt.
  purge->alias("reset");
  // The parser does not enforce that the four selectors exclude one another. run_stats counts
  // them, so that the refusal goes through report_error and takes the JSON form under `--json`.
  purge->add_option("--older-than", a.purge.older_than_days,
                    "Delete `calls` rows older than this many days (`sessions`/`meta` are left alone). Mutually "
                    "exclusive with `--all`/`--before`")
      ->option_text("OLDER_THAN_DAYS")
      ->transform(decimal_i64());
  purge->add_option("--before", a.purge.before,
                    "Delete `calls` rows BEFORE this absolute date (`YYYY-MM-DD`, the day's midnight under the active "
                    "day basis). Mutually exclusive with `--all`/`--older-than`. (The app's reset-before-a-date.)")
      ->option_text("BEFORE");
  purge->add_flag("--all", a.purge.all,
                  "Delete every `calls`/`sessions` row (`meta` — schema identity — is kept). Mutually exclusive with "
                  "`--older-than`/`--before`");
  purge->add_flag("--empty-sessions", a.purge.empty_sessions,
                  "Delete only the `sessions` rows that carry no call at all (`calls` is never touched). The cleanup "
                  "path for a crash-looping agent that left one session row per restart. Mutually exclusive with the "
                  "three others. There is no broader sessions-only flag: the session views start from `sessions`, so "
                  "deleting a session that carries calls would hide those calls from analytics without deleting them.");
  // Two spellings of one flag stored in one field. Without it a purge that cannot ask is
  // cancelled.
  purge->add_flag("--yes,--confirm", a.purge.yes,
                  "Skip the confirmation prompt (required for non-interactive/CI use). `--confirm` is the explicit "
                  "app/automation spelling; `--yes` remains the established CLI spelling. Both reach this one guard");

  auto* exp = sub("export",
                  "Write a metadata-only, pseudonymous aggregate export as JSON. Contains product tool/action names (at "
                  "most 128 bytes each; names no tool answered to are only counted), "
                  "closed outcomes/error classes, timing aggregates, and day buckets — never args/results/result "
                  "sizes, vendor or tenant data, session/client identifiers, or operator/LLM text",
                  Sub::export_);
  exp->footer("`quillmere stats export --out <path>`");
  exp->add_option("--out", a.export_.out,
                  "Required destination for the metadata-only JSON export. Written atomically with owner-only "
                  "permissions when creating a new file")
      ->option_text("OUT")
      ->required();
}

// ---- time arguments -------------------------------------------------------------------------------

std::int64_t days_before(std::int64_t now_ms, std::int64_t days) {
  // 7 days give a span of 604,800,000 ms. Beyond 106,751,991,167 days the product no longer fits
  // 64 bits, and the result becomes the earliest possible instant, so a purge bound set that far
  // back has no rows before it.
  std::int64_t span = 0, out = 0;
  if (__builtin_mul_overflow(days, std::int64_t{86'400'000}, &span) || __builtin_sub_overflow(now_ms, span, &out))
    return INT64_MIN;
  return out;
}

// Tries the relative form (a number and a unit) first and the absolute date second, and returns
// milliseconds since the epoch or a text for the user. `end_of_day` affects dates only; a relative
// value is one instant either way.
std::expected<std::int64_t, std::string> parse_time_arg(std::string_view text, std::int64_t now_ms, bool utc,
                                                        bool end_of_day) {
  const std::string_view trimmed = common::trim_unicode_ws(text);
  // Leaves at least one character in front of the unit, so a lone `h` goes on to the date check.
  if (char_count(trimmed) >= 2) {
    const char unit = trimmed.back();
    std::int64_t scale = 0;
    switch (unit) {
      case 'h': scale = 3'600'000; break;
      case 'm': scale = 60'000; break;
      case 's': scale = 1'000; break;
      case 'd': scale = 86'400'000; break;
      default: break;
    }
    if (scale != 0) {
      // A negative or unreadable number, such as `-3h` or `1.5h`, is not reported here: it falls
      // through to the date check, whose message names both accepted forms. `24h` gives 24 ×
      // 3,600,000 = 86,400,000 ms before now.
      if (auto n = st::parse_i64(trimmed.substr(0, trimmed.size() - 1)); n && *n >= 0) {
        std::int64_t span = 0, out = 0;
        // A duration too large for 64 bits is taken as reaching back to the earliest instant, as
        // in days_before, instead of being an error.
        if (__builtin_mul_overflow(*n, scale, &span) || __builtin_sub_overflow(now_ms, span, &out)) return INT64_MIN;
        return out;
      }
    }
  }
  auto day = parse_date(text);
  if (!day) {
    return std::unexpected("invalid time '" + std::string(text) +
                           "': expected a relative duration (e.g. '24h', '7d', '30m') or an absolute date "
                           "'YYYY-MM-DD'");
  }
  if (!end_of_day) return midnight_ms(*day, utc);
  // The last millisecond of the day is found from the next day's midnight, not by adding 24 hours,
  // because a local day can last 23 or 25 hours. In UTC, 1970-01-01 gives 86,400,000 - 1 =
  // 86,399,999.
  return midnight_ms(*day + days{1}, utc) - 1;
}

// ---- shared reporting -------------------------------------------------------------------------------

RunResult report_error(std::string_view message, bool json, std::ostream& out, std::ostream& err) {
  Io io(json, out, err);
  // With `--json` the error is a document on `out`, where a caller already reads the results;
  // otherwise it is a line on `err` and `out` stays empty.
  if (json) {
    io.doc(json::object{{"message", message}, {"status", "error"}});
  } else {
    err << "quillmere stats: " << message << "\n";
  }
  // Status 2 marks a reported error. If the report itself could not be written, finish returns the
  // stream error in its place.
  return io.finish(2);
}

// The store's own error kind is not kept: callers see a general I/O error with the store's text.
IoError store_error_to_io(const st::StatsStoreError& e) { return IoError::custom(std::errc::io_error, e.text()); }

// Opens the journal or tells the user why it could not. By the time a failure is returned the
// message is already out, so the caller must only pass the result on, not print again.
std::expected<std::unique_ptr<st::JournalStore>, OpenFailure> open_journal_or_report(const fs::path& config_dir,
                                                                                      bool json, std::ostream& out,
                                                                                      std::ostream& err) {
  auto opened = st::open_journal(config_dir);
  if (opened) return std::move(*opened);
  Io io(json, out, err);
  if (json) {
    io.doc(json::object{{"message", opened.error().text()}, {"status", "error"}});
  } else {
    err << "quillmere stats: journal unavailable \xE2\x80\x94 " << opened.error().text() << "\n";
  }
  auto done = io.finish(2);
  // Exactly one of the two members is set: `status` when the report was written, `io` when writing
  // it failed. Callers test `io` first and dereference `status` otherwise.
  OpenFailure f;
  if (done) {
    f.status = *done;
  } else {
    f.io = done.error();
  }
  return std::unexpected(std::move(f));
}

// ---- rendering helpers -----------------------------------------------------------------------------------

std::string format_ts(std::int64_t ms, bool utc) {
  // Rounds down, also before the epoch, where plain division would round towards zero: -1 ms
  // becomes second -1, not 0. Adding 1 before negating keeps the smallest 64-bit value from
  // overflowing.
  const std::int64_t secs = ms >= 0 ? ms / 1000 : -((-(ms + 1)) / 1000) - 1;
  const std::int64_t day_number = secs >= 0 ? secs / 86400 : -((-(secs + 1)) / 86400) - 1;
  // The int range is tested first because the day type may not hold a larger count; only then is
  // the day built and checked. An instant outside the range prints as `?` instead of failing the
  // whole report.
  if (day_number > INT_MAX || day_number < INT_MIN || !q::day_in_range(q::Day{days{day_number}})) return "?";
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if ((utc ? ::gmtime_r(&t, &tm) : ::localtime_r(&t, &tm)) == nullptr) return "?";
  char buf[64];
  // strftime returns 0 when the text does not fit, and the buffer's contents are then unspecified.
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) return "?";
  return buf;
}

std::string latency_text(std::optional<std::int64_t> ms) {
  return ms ? std::to_string(*ms) + "ms" : std::string(kDash);
}

std::string terminal_safe(std::string_view text) { return common::escape_for_terminal(text); }

json::value calls_json(const std::vector<q::CallRow>& rows, bool utc) {
  json::array a;
  for (const auto& r : rows) a.push_back(call_object(r, utc));
  return a;
}

json::value tools_json(const std::vector<q::ToolStats>& rows) {
  json::array a;
  for (const auto& t : rows) {
    // JSON has no form for infinity or NaN, so a percentage that is not finite is written as null.
    a.push_back(json::object{{"calls", t.calls},
                             {"error_pct", std::isfinite(t.error_pct) ? json::value(t.error_pct) : json::value(nullptr)},
                             {"errors", t.errors},
                             {"p50_ms", opt_json(t.p50_ms)},
                             {"p95_ms", opt_json(t.p95_ms)},
                             {"tool", t.tool}});
  }
  return a;
}

json::value top_actions_json(const std::vector<q::CountRow>& rows) { return count_rows_json(rows, "label"); }
json::value error_classes_json(const std::vector<q::CountRow>& rows) { return count_rows_json(rows, "error_class"); }
json::value domains_json(const std::vector<q::CountRow>& rows) { return count_rows_json(rows, "domain"); }

json::value all_time_json(const q::Overview& o) {
  return json::object{
      {"active_days", o.active_days},
      {"longest_session_minutes", o.longest_session_minutes},
      {"most_active_day", o.most_active_day ? json::value(q::format_day(*o.most_active_day)) : json::value(nullptr)},
      {"sessions", o.sessions},
      {"streak_current", o.streak_current},
      {"streak_record", o.streak_record},
      {"top_tool", opt_json(o.top_tool)},
      {"total_calls", o.total_calls}};
}

json::value heatmap_json(const q::ActivityCalendar& cal) {
  json::array days_json;
  for (const auto& c : cal.days)
    days_json.push_back(json::object{{"count", c.count}, {"date", q::format_day(c.date)}, {"level", c.level}});
  // Stays null when the calendar has no thresholds; otherwise it is an array of exactly three
  // values.
  json::value thresholds = nullptr;
  if (cal.thresholds) thresholds = json::array{(*cal.thresholds)[0], (*cal.thresholds)[1], (*cal.thresholds)[2]};
  return json::object{{"days", std::move(days_json)}, {"thresholds", std::move(thresholds)}};
}

// Adds no newline at the end; the callers append it themselves.
std::string json_text(const json::value& v, bool indented) {
  std::string out;
  write_json(v, indented, 0, out);
  return out;
}

// Prints the journal's condition as a section of a larger report. A journal in a bad state is part
// of what is reported, not an error of this function: only a failed write to `out` returns one.
std::expected<void, IoError> journal_doctor_section(const fs::path& config_dir, bool json, std::ostream& out) {
  const q::JournalStatus s = q::journal_status(config_dir);
  if (json) {
    out << json_text(json::object{{"stats_journal", json::object{{"dropped_records", s.dropped_records},
                                                                  {"path", s.path},
                                                                  {"rows", s.rows},
                                                                  {"size_bytes", s.size_bytes},
                                                                  {"state", s.status}}}},
                     false)
        << "\n";
  } else {
    out << "\nStats journal\n" << std::string(13, '-') << "\n";
    out << s.path << " \xE2\x80\x94 " << s.status << " \xE2\x80\x94 " << s.rows << " row(s), " << s.size_bytes
        << " byte(s), ";
    // Without `dropped_complete` the counter may not cover all losses, so the text calls the
    // number what was counted, not the total.
    if (s.dropped_complete)
      out << s.dropped_records << " dropped\n";
    else
      out << "rows may have been lost (" << s.dropped_records << " dropped counted)\n";
  }
  out.flush();
  if (!out) return std::unexpected(IoError::from_errno(errno ? errno : EIO));
  return {};
}

// ---- the export ------------------------------------------------------------------------------------------

// The most bytes of a tool name or action label the export writes.
constexpr std::size_t kExportNameMax = 128;

// A name as the export writes it: whole up to kExportNameMax bytes, else cut
// at a character boundary and marked with an ellipsis.
std::string export_name(std::string_view name) {
  // The limit includes the ellipsis: an ASCII name of 200 bytes keeps its first 125 and gets the
  // three-byte mark, 128 in all. When the cut falls inside a character, that character is dropped
  // whole and the result is shorter.
  if (name.size() <= kExportNameMax) return std::string(name);
  std::size_t cut = kExportNameMax - 3;  // room for the ellipsis
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return common::utf8_lossy(name.substr(0, cut)) + "\xE2\x80\xA6";
}

// Runs the export from start to end: open the journal, check the destination, query under the
// lock, build the document, write the file, then report it. Success is printed only after the file
// has been written.
RunResult run_export(const fs::path& config_dir, bool utc, std::int64_t now_ms, const std::string& out_path, bool json,
                     std::ostream& out, std::ostream& err) {
  // Opened before the destination is checked, because that check has to resolve the journal's
  // directory.
  auto journal = open_journal_or_report(config_dir, json, out, err);
  if (!journal) {
    if (journal.error().io) return std::unexpected(*journal.error().io);
    return *journal.error().status;
  }
  // For messages and the JSON reply only. The file itself is located from the unchanged
  // `out_path`, whose bytes need not be valid UTF-8.
  const std::string shown = common::utf8_lossy(out_path);
  auto dest = check_destination(out_path, config_dir);
  if (!dest) return report_error("invalid --out " + shown + ": " + dest.error(), json, out, err);

  const auto today = q::day_of(utc, now_ms).value_or(q::Day{});
  q::Overview o;
  std::vector<q::ToolStats> tools;
  std::vector<q::CountRow> doms, actions, classes;
  q::ActivityCalendar cal;
  std::int64_t unknown_calls = 0;
  std::size_t unknown_names = 0;
  // All queries run under one lock, so the parts of the export describe the same journal. The lock
  // ends with this body, before the document is built and written. The outer variables are filled
  // only after the last query has succeeded.
  auto queried = st::guarded([&]() -> st::Result<void> {
    auto g = (*journal)->lock();
    if (!g) return std::unexpected(g.error());
    auto& db = g->db();
    // Fetched first because both top_actions and the sorting of the tools below need the set.
    auto unknown = q::unknown_tool_names(db);
    if (!unknown) return std::unexpected(unknown.error());
    // The overview and the calendar are computed from this one result, so their days agree.
    auto per_day = q::day_counts(db, utc, std::nullopt);
    if (!per_day) return std::unexpected(per_day.error());
    auto ov = q::overview(db, utc, now_ms, std::nullopt, *per_day);
    if (!ov) return std::unexpected(ov.error());
    auto ts = q::tool_stats(db, std::nullopt, std::nullopt);
    if (!ts) return std::unexpected(ts.error());
    auto ds = q::domains(db, std::nullopt, std::nullopt);
    if (!ds) return std::unexpected(ds.error());
    auto ta = q::top_actions(db, std::nullopt, 10, std::nullopt, &*unknown);
    if (!ta) return std::unexpected(ta.error());
    auto ec = q::error_classes(db, std::nullopt, std::nullopt);
    if (!ec) return std::unexpected(ec.error());
    auto ca = std::optional<q::ActivityCalendar>(q::activity_calendar(*per_day, today));
    o = std::move(*ov);
    // Names no tool answered to are a client's text: they are counted, never
    // written.
    unknown_names = unknown->size();
    // Counters and lists are reset before they are filled, so running this body again would not
    // add anything up twice.
    unknown_calls = 0;
    tools.clear();
    // Splits the tools in two. With `find` at 5 calls and two unknown names at 2 and 1, `tools`
    // keeps `find` and `unknown_calls` becomes 3. The order of the kept tools is not changed,
    // which the choice of the top tool below relies on.
    for (auto& t : *ts) {
      if (unknown->contains(t.tool)) {
        unknown_calls += t.calls;
      } else {
        t.tool = export_name(t.tool);
        tools.push_back(std::move(t));
      }
    }
    // The top tool of the overview is one of these: the first, as both order
    // by calls and then by name.
    o.top_tool = tools.empty() ? std::nullopt : std::optional<std::string>(tools.front().tool);
    doms = std::move(*ds);
    actions = std::move(*ta);
    for (auto& row : actions) row.first = export_name(row.first);
    classes = std::move(*ec);
    cal = std::move(*ca);
    return {};
  });
  // Nothing has been written to the destination yet, so a failed query leaves no file behind.
  if (!queried) return std::unexpected(store_error_to_io(queried.error()));

  // json_text sorts the members, so their order here has no effect on the file. The content
  // contract is fixed text, not derived from the data: whoever adds a field has to check it
  // against both lists.
  json::object doc{
      {"all_time", all_time_json(o)},
      {"basis", utc ? "utc" : "local"},
      {"classification", "metadata_only_pseudonymous"},
      {"content_contract",
       json::object{{"contains", json::array{"product_tool_and_closed_action_names", "closed_outcomes_and_error_classes",
                                             "aggregate_durations_and_counts", "day_buckets"}},
                    {"excludes", json::array{"arguments", "argument_hashes", "argument_keys", "results", "result_sizes",
                                             "vendor_text", "tenant_identifiers", "llm_text", "session_identifiers",
                                             "client_names", "unknown_tool_names"}}}},
      {"domains", domains_json(doms)},
      {"error_classes", error_classes_json(classes)},
      {"generated_ms", now_ms},
      {"heatmap", heatmap_json(cal)},
      {"kind", "quillmere.stats.metadata_export"},
      {"schema_version", 3},
      {"tools", tools_json(tools)},
      {"top_actions", top_actions_json(actions)},
      {"unknown_tools", json::object{{"calls", unknown_calls}, {"names", unknown_names}}}};
  // The file is indented and ends in a newline, unlike the one-line documents printed to the
  // terminal.
  const std::string bytes = json_text(doc, true) + "\n";
  // Linked into place, never renamed over it: a file that appeared at the
  // destination since the checks is kept and the export refused.
  if (auto w = host::atomic_file::write_new_atomic(dest->resolved, bytes); !w) {
    // Uses the wording of check_destination, so a file that turns up after the check reads as the
    // same refusal as one that was there before.
    if (w.error().code == std::errc::file_exists)
      return report_error("invalid --out " + shown + ": destination already exists; choose a new path", json, out, err);
    return report_error("could not write metadata-only export to " + shown + ": " + w.error().text(), json, out, err);
  }
  Io io(json, out, err);
  if (json) {
    // Built by hand with its keys already in sorted order, as json_text would write them. The path
    // still goes through the string writer, which adds the quotes and escapes.
    std::string line = "{\"classification\":\"metadata_only_pseudonymous\",\"path\":";
    common::canonical::append_json_string(line, shown);
    line += ",\"status\":\"ok\"}";
    io.line(line);
  } else {
    io.line("quillmere stats export: wrote metadata-only, pseudonymous JSON to " + shown);
  }
  return io.finish(0);
}

// ---- the runner -------------------------------------------------------------------------------------------

RunResult run_stats(const StatsArgs& a, const fs::path& config_dir, std::int64_t now_ms, bool interactive,
                    const LineReader& read_line, std::ostream& out, std::ostream& err) {
  using Sub = StatsArgs::Sub;
  Io io(a.json, out, err);
  const bool utc = a.utc;

  // 1. The identity filter.
  q::Profiles profiles;
  if (a.identity) {
    // Each profile's calls made while it acted for this identity (or its
    // agent) as created now: never an earlier holder of the id's.
    auto ids = identity::held_profiles_of_identity(config_dir, *a.identity, a.include_owned_agents);
    // A failed lookup ends the command. Going on would leave `profiles` unset and show the calls
    // of all profiles as if they were this identity's.
    if (!ids) {
      if (a.json) {
        io.doc(json::object{{"error", "identity_filter"}, {"message", ids.error().text()}, {"status", "error"}});
      } else {
        err << "quillmere stats: " << ids.error().text() << "\n";
      }
      return io.finish(2);
    }
    // Set even when no profile follows: an identity without profiles is passed on as an empty
    // filter, not as the absence of one.
    profiles.emplace();
    // Each entry joins the profile id and the identity's stamp with a colon. Profile `p1` with
    // stamp `s` gives `p1:s`, and `p1:` when there is no stamp.
    for (const auto& held : *ids) profiles->push_back(held.profile_id + ":" + held.identity_stamp.value_or(""));
  } else if (a.include_owned_agents) {
    return report_error("--include-owned-agents requires --identity <id>", a.json, out, err);
  }
  // 2. Purge and export always cover every profile.
  if (profiles && (a.sub == Sub::purge || a.sub == Sub::export_))
    return report_error("--identity is not supported on stats purge/export (list/query only)", a.json, out, err);

  // Export opens the journal itself and needs none of the checks below, but it has to come after
  // the refusal of `--identity` above.
  if (a.sub == Sub::export_) return run_export(config_dir, utc, now_ms, a.export_.out, a.json, out, err);

  // 3. Validation before the journal is opened.
  std::optional<std::int64_t> since, until;
  // `All` is only a starting value. The purge checks below replace it for the other selectors, so
  // it stands for `--all` alone; a new selector must set its own scope.
  st::PurgeScope scope{st::PurgeScope::All{}};
  std::string question;
  if (a.sub == Sub::tools && a.tools.since) {
    auto t = parse_time_arg(*a.tools.since, now_ms, utc, false);
    if (!t) return report_error(t.error(), a.json, out, err);
    since = *t;
  }
  // A lookup by id ignores the filters and paging, so a bad `--since` or `--limit` beside it is
  // not reported.
  if (a.sub == Sub::calls && !a.calls.id) {
    if (a.calls.since) {
      auto t = parse_time_arg(*a.calls.since, now_ms, utc, false);
      if (!t) return report_error(t.error(), a.json, out, err);
      since = *t;
    }
    if (a.calls.until) {
      // The last argument makes an absolute date include its whole day; `--since` passes false and
      // starts at that day's midnight.
      auto t = parse_time_arg(*a.calls.until, now_ms, utc, true);
      if (!t) return report_error(t.error(), a.json, out, err);
      until = *t;
    }
    if (a.calls.limit < 1) return report_error("--limit must be a positive integer", a.json, out, err);
    if (a.calls.offset < 0) return report_error("--offset must not be negative", a.json, out, err);
  }
  if (a.sub == Sub::sessions) {
    if (a.sessions.limit < 1) return report_error("--limit must be a positive integer", a.json, out, err);
    if (a.sessions.offset < 0) return report_error("--offset must not be negative", a.json, out, err);
  }
  if (a.sub == Sub::purge) {
    const auto& p = a.purge;
    // Exactly one selector gets past the two checks below, which is why the last branch can take
    // `--empty-sessions` for granted.
    const int selectors = (p.older_than_days ? 1 : 0) + (p.before ? 1 : 0) + (p.all ? 1 : 0) + (p.empty_sessions ? 1 : 0);
    if (selectors == 0)
      return report_error("specify one of --older-than <days>, --before <date>, --all, or --empty-sessions", a.json,
                          out, err);
    if (selectors > 1)
      return report_error("--older-than, --before, --all and --empty-sessions are mutually exclusive", a.json, out, err);
    if (p.older_than_days) {
      if (*p.older_than_days < 0) return report_error("--older-than must not be negative", a.json, out, err);
      // 30 days set the bound 2,592,000,000 ms before now. The instant is fixed here, so time
      // spent at the prompt does not move it.
      scope = {st::PurgeScope::Before{days_before(now_ms, *p.older_than_days)}};
      question = "Delete stats journal rows older than " + std::to_string(*p.older_than_days) + " day(s)?";
    } else if (p.before) {
      // The bound is the start of the named day, so with `2026-07-09` the rows of that day itself
      // are kept.
      auto t = parse_time_arg(*p.before, now_ms, utc, false);
      if (!t) return report_error(t.error(), a.json, out, err);
      scope = {st::PurgeScope::Before{*t}};
      question = "Delete stats journal rows before " + *p.before + "?";
    } else if (p.all) {
      question = "Delete ALL stats journal rows?";
    } else {
      scope = {st::PurgeScope::EmptySessions{}};
      question = "Delete the stats journal session rows that carry no call?";
    }
  }

  // 4. The journal (created when missing).
  auto journal = open_journal_or_report(config_dir, a.json, out, err);
  if (!journal) {
    // The user has already been told why the journal did not open; only the outcome is passed on.
    if (journal.error().io) return std::unexpected(*journal.error().io);
    return *journal.error().status;
  }
  st::JournalStore& store = **journal;

  if (a.sub == Sub::purge) {
    if (!a.purge.yes) {
      // Stays false when nobody can be asked, so a purge without `--yes` in a script changes
      // nothing and is reported as cancelled.
      bool confirmed = false;
      if (interactive) {
        // The question goes to `err`, which keeps `out` free for the result and lets `--json`
        // output be parsed. The flush is needed because no newline ends the prompt.
        err << question << " [y/N] ";
        err.flush();
        auto answer = read_line();
        if (!answer) return std::unexpected(answer.error());
        // No value means the input ended before an answer, which counts as a refusal.
        if (*answer) {
          // After trimming and lower-casing only `y` and `yes` agree; an empty line and any other
          // word decline, as the capital N in the prompt announces.
          const std::string word = common::ascii_lower(common::trim_unicode_ws(**answer));
          confirmed = word == "y" || word == "yes";
        }
      }
      if (!confirmed) {
        if (a.json) {
          io.doc(status_doc("cancelled"));
        } else {
          io.line("quillmere stats purge: cancelled \xE2\x80\x94 nothing changed.");
        }
        // Declining is a normal end with status 0. A script tells it from a finished purge by the
        // status `cancelled`, not by the exit code.
        return io.finish(0);
      }
    }
    if (auto done = st::purge(store, scope); !done) return std::unexpected(store_error_to_io(done.error()));
    if (a.json) {
      io.doc(status_doc("ok"));
    } else {
      io.line("quillmere stats purge: done.");
    }
    return io.finish(0);
  }

  // 5. Queries under the lock, rendering after it.
  auto locked = st::guarded([&]() -> st::Result<st::Locked> { return store.lock(); });
  if (!locked) return std::unexpected(store_error_to_io(locked.error()));
  // Held in an optional so that each case can release the lock with `reset` as soon as its last
  // query is done. `db` belongs to the lock and must not be used after that; the results are
  // separate values and may be.
  std::optional<st::Locked> g(std::move(*locked));
  auto& db = g->db();
  // An early return through this helper also drops the lock, since `g` is destroyed on the way
  // out.
  auto fail = [&](const st::StatsStoreError& e) -> RunResult { return std::unexpected(store_error_to_io(e)); };

  switch (a.sub) {
    case Sub::none: {
      // Falls back to 1970-01-01 when the clock's instant has no valid day.
      const auto today = q::day_of(utc, now_ms).value_or(q::Day{});
      auto per_day = q::day_counts(db, utc, profiles);
      if (!per_day) return fail(per_day.error());
      auto o = q::overview(db, utc, now_ms, profiles, *per_day);
      if (!o) return fail(o.error());
      const auto cal = std::optional<q::ActivityCalendar>(q::activity_calendar(*per_day, today));
      auto doms = q::domains(db, std::nullopt, profiles);
      if (!doms) return fail(doms.error());
      g.reset();
      if (a.json) {
        io.doc(json::object{{"all_time", all_time_json(*o)},
                            {"basis", utc ? "utc" : "local"},
                            {"domains", domains_json(*doms)},
                            {"heatmap", heatmap_json(*cal)}});
      } else {
        render_overview(io, utc, *o, *cal, *doms);
      }
      return io.finish(0);
    }
    case Sub::tools: {
      auto tools = q::tool_stats(db, since, profiles);
      if (!tools) return fail(tools.error());
      // Takes at most ten pairs. Unlike the export, it passes no set of unknown names.
      auto actions = q::top_actions(db, since, 10, profiles);
      if (!actions) return fail(actions.error());
      auto classes = q::error_classes(db, since, profiles);
      if (!classes) return fail(classes.error());
      g.reset();
      if (a.json) {
        io.doc(json::object{{"error_classes", error_classes_json(*classes)},
                            {"tools", tools_json(*tools)},
                            {"top_actions", top_actions_json(*actions)}});
      } else {
        render_tools(io, *tools, *actions, *classes);
      }
      return io.finish(0);
    }
    case Sub::calls: {
      if (a.calls.id) {
        auto d = q::call_detail(db, *a.calls.id);
        if (!d) return fail(d.error());
        g.reset();
        // Two levels of absence: the outer result failed if the query did, while an empty inner
        // value means that the query worked and no row has this id.
        if (!*d) {
          if (a.json) {
            io.doc(json::object{{"error", "not_found"}, {"id", *a.calls.id}, {"status", "error"}});
          } else {
            err << "quillmere stats: no call with id " << *a.calls.id << "\n";
          }
          return io.finish(2);
        }
        const q::CallDetail& c = **d;
        if (a.json) {
          // Starts from the fields of the list view and adds the captured texts, the size and the
          // truncation flag, which the list leaves out.
          json::object o = call_object(c, utc);
          o["params_json"] = opt_json(c.params_json);
          o["result_bytes"] = c.result_bytes;
          o["result_sample"] = opt_json(c.result_sample);
          o["result_truncated"] = c.result_truncated;
          io.doc(o);
        } else {
          render_detail(io, c, utc);
        }
        return io.finish(0);
      }
      q::CallFilter f;
      f.since = since;
      f.until = until;
      f.tool = a.calls.tool;
      f.plugin = a.calls.plugin;
      f.error_class = a.calls.error_class;
      f.errors_only = a.calls.errors_only;
      f.session = a.calls.session;
      f.gated = a.calls.gated;
      f.limit = a.calls.limit;
      f.offset = a.calls.offset;
      f.profiles = profiles;
      auto rows = q::list_calls(db, f);
      if (!rows) return fail(rows.error());
      g.reset();
      if (a.json) {
        // `count` is the number of rows on this page, not of all matches. A count equal to `limit`
        // is the sign to ask again with a larger offset.
        io.doc(json::object{{"calls", calls_json(*rows, utc)},
                            {"count", static_cast<std::int64_t>(rows->size())},
                            {"limit", a.calls.limit},
                            {"offset", a.calls.offset}});
      } else {
        render_calls(io, *rows, utc);
      }
      return io.finish(0);
    }
    case Sub::sessions: {
      auto rows = q::list_sessions(db, profiles, q::Page{a.sessions.limit, a.sessions.offset});
      if (!rows) return fail(rows.error());
      g.reset();
      if (a.json) {
        json::array list;
        for (const auto& r : *rows) {
          list.push_back(json::object{{"calls", r.calls},
                                      {"client", opt_json(r.client)},
                                      {"duration_minutes", (r.last_ms - r.started_ms) / 60000},
                                      {"last_ms", r.last_ms},
                                      {"session_id", r.session_id},
                                      {"started", format_ts(r.started_ms, utc)},
                                      {"started_ms", r.started_ms}});
        }
        io.doc(json::object{{"count", static_cast<std::int64_t>(rows->size())},
                            {"limit", a.sessions.limit},
                            {"offset", a.sessions.offset},
                            {"sessions", std::move(list)}});
      } else {
        render_sessions(io, *rows, a.sessions.limit, utc);
      }
      return io.finish(0);
    }
    // Purge and export have already returned above, so neither arrives here.
    default:
      break;
  }
  return io.finish(0);
}

cli::Outcome run(const StatsArgs& args, cli::RunEnv& env) {
  // The clock is read once and handed down, so relative times, purge bounds and today's date all
  // refer to the same instant.
  const std::int64_t now_ms = stats::recorder::now_unix_ms();
  // Separates three outcomes for the purge prompt: a line, a read error, and the plain end of
  // input, which is returned as an empty value and not as an error. Passing the reader in lets
  // run_stats work without touching stdin itself.
  LineReader reader = []() -> std::expected<std::optional<std::string>, IoError> {
    std::string line;
    if (std::getline(std::cin, line)) return std::optional<std::string>(std::move(line));
    if (std::cin.bad()) return std::unexpected(IoError::from_errno(errno ? errno : EIO));
    return std::optional<std::string>{};
  };
  return run_stats(args, env.config_dir(), now_ms, env.interactive(), reader, env.out, env.err);
}

}  // namespace quillmere::host::stats::stats_cli

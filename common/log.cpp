/*
 * Turns levelled events into single stderr lines and, for events marked `mcp_log`, into small JSON
 * records queued for an MCP client. `emit` loads the one pipeline pointer, asks the filter about
 * the stderr line, and separately runs `mcp_layer_observe`, so an event the filter hides can still
 * be forwarded. A forwarded record must pass the gate's minimum level, then its rate window, then
 * the bounded channel, and is dropped where one refuses. `install` finishes the pipeline before
 * publishing its pointer. Messages from spdlog's default logger re-enter through `emit`, while
 * stderr output uses a separate logger and so does not loop back.
 */
#include "common/log.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

#include <boost/json.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <utf8proc.h>

namespace quillmere::common::log {

namespace {

// ---- small text helpers ------------------------------------------------------

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only, independent of the locale, so `INFO` equals `info` but accented
// letters must match byte for byte.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A level word of a directive: nothing when the word is not a level; `off`
// gives a word whose level is empty.
struct LevelWord {
  std::optional<Level> level;
};

std::optional<LevelWord> parse_level_word(std::string_view w) {
  if (iequals(w, "trace")) return LevelWord{Level::trace};
  if (iequals(w, "debug")) return LevelWord{Level::debug};
  if (iequals(w, "info")) return LevelWord{Level::info};
  if (iequals(w, "warn")) return LevelWord{Level::warn};
  if (iequals(w, "error")) return LevelWord{Level::error};
  // The outer optional is filled and the inner one empty, so callers see a valid word that lets
  // nothing through.
  if (iequals(w, "off")) return LevelWord{std::nullopt};
  return std::nullopt;
}

// Targets are module paths; anything that looks like span narrowing or holds
// spaces or `=` is not a target we can honour.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (is_ascii_space(c) || c == '=' || c == '[' || c == ']' || c == '{' || c == '}' ||
        c == ',' || c == '"')
      return false;
  }
  return true;
}

// True when `prefix` is `target` itself or a leading run of its `::` segments.
bool target_matches(std::string_view prefix, std::string_view target) {
  // A bare level has an empty target; matching everything at length 0 makes it the fallback for
  // targets no longer directive names.
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  if (target.size() == prefix.size()) return true;
  // A prefix such as `a::` already ends on a segment boundary. Without the trailing colons the
  // rest must start with `::`, so `a::b` covers `a::b::c` but not `a::bc`.
  if (prefix.ends_with("::")) return true;
  return target.substr(prefix.size()).starts_with("::");
}

void append_escaped_char(std::string& out, unsigned char c) {
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      char buf[8];
      // Two hex digits cover a whole byte, so the result is four characters plus the terminator:
      // 0x1b becomes `\x1b`.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
    }
  }
}

// The parameter is unsigned so that UTF-8 bytes from 0x80 up are not taken for negative values
// below 0x20 and escaped.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Free text (messages, targets) written raw, except that control bytes are
// escaped so an event stays one line and carries no terminal sequences.
void append_plain(std::string& out, std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (is_control(c))
      append_escaped_char(out, c);
    else
      out += ch;
  }
}

// Quotes a value only when it would be ambiguous in `name=value` form. A backslash alone does not
// call for quotes: `a\b` is written as it stands, while `a b\c` becomes `"a b\\c"`.
void append_string_value(std::string& out, std::string_view s) {
  // An empty string is written as `""`, so the field does not look as if its value were lost.
  bool quote = s.empty();
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (is_ascii_space(ch) || is_control(c) || ch == '"') {
      quote = true;
      break;
    }
  }
  if (!quote) {
    out += s;
    return;
  }
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (is_control(c)) {
      append_escaped_char(out, c);
    } else {
      out += ch;
    }
  }
  out += '"';
}

void append_double(std::string& out, double d) {
  char buf[64];
  // The shortest round-trip text of a double needs at most 24 characters, so it fits the buffer
  // and the error code needs no check. 12.0 is written `12`, and the non-finite values as `nan`
  // and `inf`.
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, res.ptr);
}

void append_value(std::string& out, const FieldValue& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          append_double(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_string_value(out, x);
        } else {
          // Only the two 64-bit integer alternatives reach this branch; bool is taken out earlier
          // because `to_string` would print it as 0 or 1.
          out += std::to_string(x);
        }
      },
      v);
}

// Each text is five characters wide, so targets line up in the log whatever the level.
const char* level_text(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
  }
  return "ERROR";
}

// Days since 1970-01-01 to a proleptic Gregorian civil date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths follow one formula. Traced for 1970-01-01: z = 719468, era 4, doe 135080, yoe 369, doy
  // 306, mp 10, which gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
  z += 719468;
  // An era is 400 years, or 146097 days. The shift for negative z makes the truncating division
  // round down, which keeps `doe` within 0..146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, hence the added 1.
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

// Plain division rounds toward zero. Rounding down keeps the remainder non-negative for times
// before 1970: -1 divided by 1000000 gives -1, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The steady clock drives the rate window, so setting the system time neither stretches nor cuts
// it. Line stamps use `unix_micros_now` instead.
std::int64_t steady_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t unix_micros_now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Fields with other names, `mcp_log` included, stay out of the forwarded record. A name added here
// becomes visible to the MCP client.
bool is_allowed_mcp_field(std::string_view name) {
  return name == "event" || name == "phase" || name == "count" || name == "outcome" ||
         name == "risk_class" || name == "duration_bucket";
}

boost::json::value to_json(const FieldValue& v) {
  return std::visit(
      [](const auto& x) -> boost::json::value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, double>) {
          // JSON has no form for NaN or infinity, so they are sent as null.
          if (!std::isfinite(x)) return nullptr;
          return x;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return boost::json::string(x);
        } else {
          return x;
        }
      },
      v);
}

bool valid_utf8(std::string_view s) {
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto n = static_cast<utf8proc_ssize_t>(s.size());
  while (n > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t used = utf8proc_iterate(p, n, &cp);
    // A negative result marks an ill-formed sequence. Stopping on zero as well means each pass of
    // the loop makes progress.
    if (used <= 0) return false;
    p += used;
    n -= used;
  }
  return true;
}

// ---- the installed pipeline -----------------------------------------------------

struct Pipeline {
  explicit Pipeline(Filter f) : filter(std::move(f)) {}
  // Not changed once the pipeline is published, which is why logging threads read it without a
  // lock.
  Filter filter;
  McpLogGate gate{steady_nanos};
  std::shared_ptr<spdlog::logger> stderr_logger;
};

// Set once by `install` and never cleared: the pipeline lives until exit and
// is deliberately never destroyed, so threads still logging at exit are safe.
std::atomic<Pipeline*> g_pipeline{nullptr};
std::once_flag g_install_once;

spdlog::level::level_enum to_spdlog(std::optional<Level> l) {
  if (!l) return spdlog::level::off;
  switch (*l) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
  }
  return spdlog::level::off;
}

// Carries messages logged through spdlog's default logger (used by some
// libraries and small helpers) into the structured pipeline.
class BridgeSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  // The base class uses a null mutex, so no lock is held here while `emit` runs; the stderr sink
  // does its own locking.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    Level level = Level::error;
    switch (msg.level) {
      case spdlog::level::trace: level = Level::trace; break;
      case spdlog::level::debug: level = Level::debug; break;
      case spdlog::level::info: level = Level::info; break;
      case spdlog::level::warn: level = Level::warn; break;
      case spdlog::level::off: return;
      // spdlog's critical level has no counterpart here and is logged as an error.
      default: level = Level::error; break;
    }
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    // The bridge logger is installed with an empty name, so its messages get this target and a
    // directive such as `spdlog=warn` steers them.
    if (target.empty()) target = "spdlog";
    // No fields are passed, so a bridged message carries no `mcp_log` mark and goes to stderr
    // only.
    emit(level, target, std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

// The most verbose level any directive lets through (nothing: all off).
std::optional<Level> most_verbose(const Filter& f) {
  std::optional<Level> best;
  for (const auto& d : f.directives) {
    // Lower enum values are more verbose, and `off` directives are skipped: `warn,a=debug` gives
    // debug.
    if (d.max_verbosity && (!best || *d.max_verbosity < *best)) best = d.max_verbosity;
  }
  return best;
}

}  // namespace

// ---- Filter --------------------------------------------------------------------

std::optional<Filter> Filter::parse(std::string_view text) {
  // Empty items are skipped, so an empty text or one of commas alone yields a filter without
  // directives, which lets nothing through.
  Filter f;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) continue;

    Directive d;
    std::size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      std::string_view target = trim(item.substr(0, eq));
      std::string_view word = trim(item.substr(eq + 1));
      auto level = parse_level_word(word);
      // One bad item rejects the whole text; `install` then keeps the default filter rather than
      // applying half of what was asked.
      if (!level || !valid_target(target)) return std::nullopt;
      d.target = std::string(target);
      d.max_verbosity = level->level;
    } else if (auto level = parse_level_word(item)) {
      // Level words are tried before targets, so a bare `debug` sets the general level and is not
      // read as a target of that name.
      d.max_verbosity = level->level;
    } else {
      if (!valid_target(item)) return std::nullopt;
      d.target = std::string(item);
      // A target without a level lets through everything beneath it.
      d.max_verbosity = Level::trace;
    }
    f.directives.push_back(std::move(d));
  }
  return f;
}

Filter Filter::default_info() {
  Filter f;
  f.directives.push_back(Directive{"", Level::info});
  return f;
}

// Finds the single deciding directive, then compares levels. With `info,a=debug,a::b=off`, a debug
// event of `a::x` passes, one of `a::b::c` is refused at any level, and one of `z` needs info or
// higher.
bool Filter::allows(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    if (!target_matches(d.target, target)) continue;
    // Longest target wins; of equally specific directives the later one does.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  if (!best || !best->max_verbosity) return false;
  return level >= *best->max_verbosity;
}

// ---- MCP forwarding ------------------------------------------------------------

std::uint8_t mcp_index(Level level) {
  // Trace and debug share index 0, and warn skips to 3 because index 2, notice, has no `Level` of
  // its own.
  switch (level) {
    case Level::trace: return 0;
    case Level::debug: return 0;
    case Level::info: return 1;
    case Level::warn: return 3;
    case Level::error: return 4;
  }
  return 4;
}

// `mu` guards all the other members. The callback sits behind a shared pointer so that a sender
// can copy it under the lock and still run it after the lock is released, even if it has been
// replaced meanwhile.
struct LogChannel::State {
  std::mutex mu;
  std::deque<McpLogRecord> queue;
  bool closed = false;
  std::shared_ptr<std::function<void()>> notify;
};

// Copies of a `LogChannel` share this state, so they act as one channel.
std::shared_ptr<LogChannel::State> LogChannel::make_state() { return std::make_shared<State>(); }

bool LogChannel::try_send(McpLogRecord record) {
  std::shared_ptr<std::function<void()>> notify;
  {
    std::lock_guard lock(state_->mu);
    // When the queue is full the new record is refused and the waiting ones are kept.
    if (state_->closed || state_->queue.size() >= kCapacity) return false;
    state_->queue.push_back(std::move(record));
    notify = state_->notify;
  }
  // Runs after the lock is released, so the callback may itself call `try_receive` or `closed` on
  // this channel.
  if (notify && *notify) (*notify)();
  return true;
}

// Closing does not discard waiting records, so they can still be drained. An empty result means
// nothing is queued now; only `closed` tells whether more can come.
std::optional<McpLogRecord> LogChannel::try_receive() {
  std::lock_guard lock(state_->mu);
  if (state_->queue.empty()) return std::nullopt;
  McpLogRecord r = std::move(state_->queue.front());
  state_->queue.pop_front();
  return r;
}

void LogChannel::close() {
  std::shared_ptr<std::function<void()>> notify;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    notify = state_->notify;
  }
  // A receiver waiting for records learns of the close the same way.
  if (notify && *notify) (*notify)();
}

bool LogChannel::closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

// Does not call `fn` for records already queued. The previous callback may still run once after
// this returns, when a sender copied it just before.
void LogChannel::set_notify(std::function<void()> fn) {
  auto p = std::make_shared<std::function<void()>>(std::move(fn));
  std::lock_guard lock(state_->mu);
  state_->notify = std::move(p);
}

// `window_mu` guards `window_start` and `count`, and `sender_mu` guards `sender`; the code never
// holds both at once.
struct McpLogGate::Impl {
  static constexpr std::int64_t kWindowNanos = 1'000'000'000;
  static constexpr std::uint32_t kPerWindow = 50;

  Clock clock;
  std::mutex window_mu;
  std::int64_t window_start = 0;
  std::uint32_t count = 0;

  std::mutex sender_mu;
  std::shared_ptr<LogChannel> sender;

  // Until the client chooses a level, only warn and error events are forwarded.
  std::atomic<std::uint8_t> client_min_level{3};  // warning
};

McpLogGate::McpLogGate(Clock clock) : impl_(std::make_unique<Impl>()) {
  impl_->clock = clock ? std::move(clock) : Clock(steady_nanos);
  impl_->window_start = impl_->clock();
}

McpLogGate::~McpLogGate() = default;

void McpLogGate::offer(McpLogRecord record) {
  {
    std::lock_guard lock(impl_->window_mu);
    const std::int64_t now = impl_->clock();
    // The window opens with the first record that arrives a second or more after the last opening,
    // and that record counts as 1. After 50 records the 51st is dropped. A place is used up even
    // if no channel is installed or the channel refuses.
    if (now - impl_->window_start >= Impl::kWindowNanos) {
      impl_->window_start = now;
      impl_->count = 1;
    } else if (impl_->count >= Impl::kPerWindow) {
      return;
    } else {
      ++impl_->count;
    }
  }
  // The sender lock only guards the slot; the send itself (and the channel's
  // wake-up callback) runs outside every gate lock, so a callback that logs
  // cannot deadlock against this gate.
  std::shared_ptr<LogChannel> channel;
  {
    std::lock_guard lock(impl_->sender_mu);
    channel = impl_->sender;
  }
  if (channel) (void)channel->try_send(std::move(record));
}

// A null channel detaches the client: later offers are dropped and the previous channel is closed.
void McpLogGate::install_sender(std::shared_ptr<LogChannel> channel) {
  std::shared_ptr<LogChannel> previous;
  {
    std::lock_guard lock(impl_->sender_mu);
    previous = std::exchange(impl_->sender, std::move(channel));
    // Installing the channel already in place must not close it.
    if (previous == impl_->sender) previous.reset();
  }
  // Closing runs the channel's callback, so it waits until `sender_mu` is free; a callback that
  // logs would otherwise lock it again through `offer`.
  if (previous) previous->close();
}

// Relaxed order is enough because the value protects no other data. It is stored unclamped, and
// anything above 4 stops forwarding, as `mcp_index` goes no higher.
void McpLogGate::set_client_min_level(std::uint8_t mcp_level) {
  impl_->client_min_level.store(mcp_level, std::memory_order_relaxed);
}

std::uint8_t McpLogGate::client_min_level() const {
  return impl_->client_min_level.load(std::memory_order_relaxed);
}

void mcp_layer_observe(McpLogGate& gate, Level level, std::string_view target,
                       const std::vector<Field>& fields) {
  // The forwarding layer's own filter: debug and up, never trace.
  if (level < Level::debug) return;
  const std::uint8_t index = mcp_index(level);
  if (index < gate.client_min_level()) return;

  bool marked = false;
  for (const auto& f : fields) {
    if (f.name == "mcp_log") {
      // Only a bool marks the event; the string "true" or the number 1 does not. With several bool
      // marks the last one decides.
      if (const bool* b = std::get_if<bool>(&f.value)) marked = *b;
    }
  }
  if (!marked) return;

  // The map supplies the sorted key order of the record. Its views and pointers borrow from
  // `fields`, which outlives them.
  std::map<std::string_view, const FieldValue*> chosen;  // later fields replace earlier ones
  for (const auto& f : fields) {
    if (is_allowed_mcp_field(f.name)) chosen[f.name] = &f.value;
  }
  boost::json::object data;
  for (const auto& [name, value] : chosen) data.emplace(name, to_json(*value));

  // The message text is not part of the record, and a marked event without allowed fields is still
  // offered, as `{}`.
  gate.offer(McpLogRecord{std::string(target), index, boost::json::serialize(data)});
}

// ---- The pipeline ----------------------------------------------------------------

std::string format_line(std::int64_t unix_micros, Level level, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields) {
  // Rounding down gives -1 microsecond as second -1 plus 999999 microseconds, stamped
  // 1969-12-31T23:59:59.999999Z.
  const std::int64_t secs = floor_div(unix_micros, 1'000'000);
  const auto micros = static_cast<unsigned>(unix_micros - secs * 1'000'000);
  const std::int64_t days = floor_div(secs, 86'400);
  const auto sod = static_cast<unsigned>(secs - days * 86'400);
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);

  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04lld-%02u-%02uT%02u:%02u:%02u.%06uZ",
                static_cast<long long>(year), month, day, sod / 3600, sod / 60 % 60, sod % 60,
                micros);

  std::string out;
  // An estimate that saves reallocations; longer fields simply make the string grow.
  out.reserve(64 + target.size() + message.size() + fields.size() * 24);
  out += stamp;
  out += ' ';
  out += level_text(level);
  out += ' ';
  append_plain(out, target);
  out += ':';
  if (!message.empty()) {
    out += ' ';
    append_plain(out, message);
  }
  // Fields keep the caller's order and repeated names are all printed, unlike in the MCP record. A
  // full line reads `1970-01-01T00:00:00.000000Z  INFO a::b: ready count=3`.
  for (const auto& f : fields) {
    out += ' ';
    append_plain(out, f.name);
    out += '=';
    append_value(out, f.value);
  }
  return out;
}

// Later calls do nothing, so the first caller's filter stays in force for the whole process.
void install(std::optional<std::string> filter_text) {
  std::call_once(g_install_once, [&] {
    Filter filter = Filter::default_info();
    if (filter_text && valid_utf8(*filter_text)) {
      if (auto parsed = Filter::parse(*filter_text)) filter = std::move(*parsed);
    }

    auto* p = new Pipeline(std::move(filter));
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    // `format_line` has already written the time, level and target, so the sink adds only the line
    // break.
    sink->set_pattern("%v");
    p->stderr_logger = std::make_shared<spdlog::logger>("quillmere", std::move(sink));
    // The filter has decided before this logger is reached, so it must accept every line; flushing
    // each one leaves nothing buffered if the process dies.
    p->stderr_logger->set_level(spdlog::level::trace);
    p->stderr_logger->flush_on(spdlog::level::trace);
    const auto facade_level = to_spdlog(most_verbose(p->filter));
    // The release store pairs with the acquire loads elsewhere: a thread that sees the pointer
    // also sees the finished filter, gate and logger. Keep it after the setup above and before the
    // bridge is installed, whose messages need the pipeline.
    g_pipeline.store(p, std::memory_order_release);

    // spdlog's default logger feeds the same pipeline; its own level follows
    // the most verbose level the filter could let through.
    auto bridge = std::make_shared<spdlog::logger>("", std::make_shared<BridgeSink>());
    // Lets spdlog drop hopeless messages early; `emit` still applies the filter for each target.
    bridge->set_level(facade_level);
    spdlog::set_default_logger(std::move(bridge));
  });
}

bool installed() { return g_pipeline.load(std::memory_order_acquire) != nullptr; }

// Says nothing about MCP forwarding, so skipping `emit` when this is false would also lose records
// meant for the client.
bool shows(Level level, std::string_view target) {
  Pipeline* p = g_pipeline.load(std::memory_order_acquire);
  return p != nullptr && p->filter.allows(level, target);
}

// Once non-null, the pointer stays valid until the process exits.
McpLogGate* gate() {
  Pipeline* p = g_pipeline.load(std::memory_order_acquire);
  return p ? &p->gate : nullptr;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields) {
  Pipeline* p = g_pipeline.load(std::memory_order_acquire);
  if (!p) return;
  if (p->filter.allows(level, target)) {
    std::string line = format_line(unix_micros_now(), level, target, message, fields);
    // The level given here is a fixed one, as the real level is already in the text. Passing a
    // string view rather than a format string keeps braces in a message literal.
    p->stderr_logger->log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
  }
  // Outside the filter check on purpose: forwarding depends on the mark and the client's level,
  // not on the stderr filter.
  mcp_layer_observe(p->gate, level, target, fields);
}

}  // namespace quillmere::common::log

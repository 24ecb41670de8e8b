#include "host/plugins/loader/loader_drain.hpp"

#include <cstring>
#include <limits>

#include "common/redact.hpp"
#include "common/text.hpp"

namespace quillmere::host::plugins::loader {

namespace {

void add_sat(std::uint64_t& total, std::uint64_t n) {
  total = n > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max() : total + n;
}

}  // namespace

StderrDrain::StderrDrain(std::string plugin_id, const std::vector<std::string>& secrets, Sink sink, Clock clock)
    : plugin_(std::move(plugin_id)), sink_(std::move(sink)), clock_(std::move(clock)) {
  for (const auto& s : secrets) common::push_owned(secrets_, s);
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  window_start_ = clock_();
  line_.reserve(256);
}

void StderrDrain::emit(common::log::Level level, std::string_view message, std::vector<common::log::Field> fields) {
  if (sink_) {
    sink_(level, message, std::move(fields));
  } else {
    common::log::emit(level, kLoaderTarget, message, std::move(fields));
  }
}

void StderrDrain::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    const std::size_t len = nl ? static_cast<const char*>(nl) - bytes.data() : bytes.size();
    const std::size_t room = line_.size() < kLineCap ? kLineCap - line_.size() : 0;
    const std::size_t keep = len < room ? len : room;
    line_.append(bytes.data(), keep);
    if (len > keep) {
      truncated_ = true;
      add_sat(window_dropped_, len - keep);
      add_sat(bytes_dropped_, len - keep);
    }
    if (!nl) break;
    end_line();
    bytes.remove_prefix(len + 1);
  }
  window_test();
}

void StderrDrain::end_line() {
  if (line_.empty() && !truncated_) return;
  window_test();
  std::string text = common::utf8_lossy(line_);
  if (truncated_) text += kTruncationMarker;
  const std::uint64_t len = text.size();
  if (window_bytes_ + len > kWindowByteCap) {
    add_sat(window_dropped_, len);
    add_sat(bytes_dropped_, len);
  } else {
    add_sat(window_bytes_, len);
    if (truncated_) add_sat(lines_truncated_, 1);
    emit(common::log::Level::info, common::redact_known_values(text, secrets_), {{"plugin", plugin_}});
  }
  line_.clear();
  truncated_ = false;
}

void StderrDrain::window_test() {
  const auto now = clock_();
  if (now - window_start_ < kWindow) return;
  if (window_dropped_ != 0)
    emit(common::log::Level::warn, "child stderr exceeded caps this window \u2014 output throttled",
         {{"plugin", plugin_}, {"bytes_dropped", window_dropped_}});
  window_start_ = now;
  window_bytes_ = 0;
  window_dropped_ = 0;
}

void StderrDrain::finish() {
  if (!line_.empty() || truncated_) end_line();
  if (window_dropped_ != 0)
    emit(common::log::Level::warn, "child stderr exceeded caps this window \u2014 output throttled",
         {{"plugin", plugin_}, {"bytes_dropped", window_dropped_}});
  window_dropped_ = 0;
  if (lines_truncated_ != 0 || bytes_dropped_ != 0)
    emit(common::log::Level::warn, "child stderr exceeded caps \u2014 output was truncated/throttled",
         {{"plugin", plugin_}, {"lines_truncated", lines_truncated_}, {"bytes_dropped", bytes_dropped_}});
}

}  // namespace quillmere::host::plugins::loader

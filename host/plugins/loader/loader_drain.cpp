#include "host/plugins/loader/loader_drain.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "common/redact.hpp"
#include "common/text.hpp"

namespace quillmere::host::plugins::loader {

namespace {

void add_sat(std::uint64_t& total, std::uint64_t n) {
  total = n > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max() : total + n;
}

}  // namespace

StderrDrain::StderrDrain(std::string plugin_id, const std::vector<std::string>& secrets, Sink sink, Clock clock)
    : plugin_(std::move(plugin_id)), mask_(secrets), sink_(std::move(sink)), clock_(std::move(clock)) {
  needles_ = common::secret_forms(secrets);
  // A secret that ends (or starts) with a line feed shows without it where
  // it ends the output; each of its lines is masked wherever it shows, so a
  // line cut at the intake cap leaves no part of it behind either.
  const std::size_t forms = needles_.size();
  for (std::size_t k = 0; k < forms; ++k) {
    const std::string form = needles_[k];
    if (form.find('\n') == std::string::npos) continue;
    const std::size_t first = form.find_first_not_of("\r\n");
    if (first == std::string::npos) continue;
    const std::string trimmed = form.substr(first, form.find_last_not_of("\r\n") + 1 - first);
    std::vector<std::string> extra{trimmed};
    for (std::size_t at = 0; at <= trimmed.size();) {
      std::size_t nl = trimmed.find('\n', at);
      if (nl == std::string::npos) nl = trimmed.size();
      std::string_view piece(trimmed.data() + at, nl - at);
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      if (piece.size() >= common::kShortestMaskableValue) extra.emplace_back(piece);
      at = nl + 1;
    }
    for (auto& e : extra)
      if (std::find(needles_.begin(), needles_.end(), e) == needles_.end()) needles_.push_back(std::move(e));
  }
  for (const auto& n : needles_) {
    longest_ = std::max(longest_, n.size());
    if (n.find('\n') != std::string::npos) multiline_.push_back(n);
  }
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
  // A line is read this far past the cap, so that a secret starting before
  // the cap is masked whole before the line is cut: also in the encodings
  // the mask decodes but no listed form spells out (`\xHH` escapes, HTML
  // references, hexadecimal, base64), each at most kEncodedGrowth times the
  // longest listed form.
  const std::uint64_t intake_cap = kLineCap + kEncodedGrowth * longest_;
  while (!bytes.empty()) {
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    const std::size_t len = nl ? static_cast<const char*>(nl) - bytes.data() : bytes.size();
    const std::size_t room = line_.size() < intake_cap ? intake_cap - line_.size() : 0;
    const std::size_t keep = len < room ? len : room;
    line_.append(bytes.data(), keep);
    add_sat(received_, len);
    if (!nl) break;
    end_line();
    bytes.remove_prefix(len + 1);
  }
  window_test();
}

std::size_t StderrDrain::safe_end(std::string_view text) const {
  // The earliest trailing piece that may begin a secret form: the rest of
  // that form was never read, so masking cannot hide it.
  std::size_t end = text.size();
  for (std::size_t s = text.size() > longest_ ? text.size() - longest_ : 0; s < text.size() && end == text.size(); ++s) {
    const std::string_view tail = text.substr(s);
    for (const auto& n : needles_)
      if (n.size() > tail.size() && std::string_view(n).starts_with(tail)) {
        end = s;
        break;
      }
  }
  // A whole form that runs over the new end would leave its first part
  // behind unmasked: the end moves back to where it starts.
  for (bool moved = true; moved && end > 0;) {
    moved = false;
    for (const auto& n : needles_) {
      if (n.empty() || n.size() > text.size()) continue;
      const std::size_t from = end + 1 > n.size() ? end + 1 - n.size() : 0;
      for (std::size_t q = from; q < end && q + n.size() > end; ++q)
        if (text.compare(q, n.size(), n) == 0) {
          end = q;
          moved = true;
          break;
        }
      if (moved) break;
    }
  }
  return end;
}

void StderrDrain::end_line() {
  // A line cut at the intake ends where no secret can have been cut short;
  // masking shortens the text, so what follows would slide back under the cap.
  if (received_ > line_.size()) line_.resize(safe_end(line_));
  held_.push_back({std::move(line_), received_});
  line_.clear();
  received_ = 0;
  release(false);
}

void StderrDrain::release(bool all) {
  if (held_.empty()) return;
  std::string text;
  std::vector<std::size_t> starts;
  for (const auto& h : held_) {
    if (!starts.empty()) text += '\n';
    starts.push_back(text.size());
    text += h.text;
  }
  auto line_of = [&](std::size_t pos) {
    return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin()) - 1;
  };
  std::size_t count = held_.size();
  if (!all) {
    // The text ends with a secret's lines up to one of its line feeds: the
    // rest of it may follow, so its first line waits.
    for (const auto& n : multiline_)
      for (std::size_t k = n.find('\n'); k != std::string::npos; k = n.find('\n', k + 1))
        if (k > 0 && k <= text.size() && text.ends_with(std::string_view(n).substr(0, k)))
          count = std::min(count, line_of(text.size() - k));
    // A whole secret that runs from a line to go into one that waits holds
    // its first line too.
    auto spanning = [&](std::size_t boundary) -> std::optional<std::size_t> {
      for (const auto& n : multiline_)
        for (std::size_t at = text.find(n); at != std::string::npos && at <= boundary; at = text.find(n, at + 1))
          if (at + n.size() > boundary) return at;
      return std::nullopt;
    };
    while (count > 0 && count < held_.size()) {
      // starts[count] - 1: the line feed that ends the last line to go.
      const auto at = spanning(starts[count] - 1);
      if (!at) break;
      count = line_of(*at);
    }
  }
  if (count == 0) return;
  const std::size_t end = count < held_.size() ? starts[count] - 1 : text.size();
  const std::string masked = mask_.apply(std::string_view(text).substr(0, end));
  std::vector<std::string> lines;
  for (std::size_t at = 0;;) {
    const std::size_t nl = masked.find('\n', at);
    lines.emplace_back(masked, at, nl == std::string::npos ? std::string::npos : nl - at);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  std::uint64_t lost = 0;  // cut at the intake
  for (std::size_t k = 0; k < count; ++k) add_sat(lost, held_[k].received - held_[k].text.size());
  if (lines.size() == count) {
    for (std::size_t k = 0; k < count; ++k) log_line(std::move(lines[k]), held_[k].received - held_[k].text.size());
  } else {
    // A secret spanning lines became one marker: what the intake cut goes
    // with the last line.
    for (std::size_t k = 0; k < lines.size(); ++k) log_line(std::move(lines[k]), k + 1 == lines.size() ? lost : 0);
  }
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(count));
}

void StderrDrain::log_line(std::string masked, std::uint64_t intake_lost) {
  if (masked.empty() && intake_lost == 0) return;
  window_test();
  std::string text = common::utf8_lossy(masked);
  std::uint64_t lost = intake_lost;
  if (text.size() > kLineCap) {
    std::size_t at = kLineCap;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    add_sat(lost, text.size() - at);
    text.resize(at);
  }
  const bool truncated = lost != 0;
  if (truncated) {
    text += kTruncationMarker;
    add_sat(window_dropped_, lost);
    add_sat(bytes_dropped_, lost);
  }
  const std::uint64_t len = text.size();
  if (window_bytes_ + len > kWindowByteCap) {
    add_sat(window_dropped_, len);
    add_sat(bytes_dropped_, len);
  } else {
    add_sat(window_bytes_, len);
    if (truncated) add_sat(lines_truncated_, 1);
    emit(common::log::Level::info, text, {{"plugin", plugin_}});
  }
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
  if (!line_.empty() || received_ != 0) end_line();
  release(true);
  if (window_dropped_ != 0)
    emit(common::log::Level::warn, "child stderr exceeded caps this window \u2014 output throttled",
         {{"plugin", plugin_}, {"bytes_dropped", window_dropped_}});
  window_dropped_ = 0;
  if (lines_truncated_ != 0 || bytes_dropped_ != 0)
    emit(common::log::Level::warn, "child stderr exceeded caps \u2014 output was truncated/throttled",
         {{"plugin", plugin_}, {"lines_truncated", lines_truncated_}, {"bytes_dropped", bytes_dropped_}});
}

}  // namespace quillmere::host::plugins::loader

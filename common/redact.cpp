#include "common/redact.hpp"

#include <algorithm>

namespace quillmere::common {

std::string redact_known_values(std::string_view text, const std::vector<std::string>& values) {
  struct Needle {
    std::string_view value;
    std::size_t next;  // the first occurrence not yet behind the cursor, or npos
  };
  std::vector<Needle> needles;
  for (const auto& v : values) {
    if (v.empty()) continue;
    std::size_t at = text.find(v);
    if (at == std::string_view::npos) continue;
    if (v.size() < kShortestMaskableValue) return std::string(kRedactedMarker);
    needles.push_back({v, at});
  }
  if (needles.empty()) return std::string(text);  // untouched

  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0;
  for (;;) {
    std::size_t start = std::string_view::npos;
    std::size_t end = 0;
    for (const auto& n : needles) {
      if (n.next == std::string_view::npos) continue;
      if (n.next < start) {
        start = n.next;
        end = n.next + n.value.size();
      } else if (n.next == start) {
        end = std::max(end, n.next + n.value.size());
      }
    }
    if (start == std::string_view::npos) break;
    // Widen the span over every occurrence that overlaps it, and move each
    // value's next occurrence past the span. A search starts where a match
    // would still reach past the span's end, so each one found widens it.
    for (bool widened = true; widened;) {
      widened = false;
      for (auto& n : needles) {
        while (n.next != std::string_view::npos && n.next < end) {
          const std::size_t len = n.value.size();
          if (n.next + len > end) {
            end = n.next + len;
            widened = true;
          }
          n.next = text.find(n.value, end - len + 1);
        }
      }
    }
    out.append(text, cursor, start - cursor);
    out += kRedactedMarker;
    cursor = end;
  }
  out.append(text, cursor, std::string_view::npos);
  return out;
}

void push_owned(std::vector<std::string>& values, std::string_view value) {
  if (!value.empty()) values.emplace_back(value);
}

}  // namespace quillmere::common

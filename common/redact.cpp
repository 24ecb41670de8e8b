#include "common/redact.hpp"

#include <algorithm>

namespace quillmere::common {

std::string redact_known_values(std::string_view text, const std::vector<std::string>& values) {
  std::string working(text);
  if (values.empty()) return working;

  std::vector<const std::string*> order;
  order.reserve(values.size());
  for (const auto& v : values)
    if (!v.empty()) order.push_back(&v);
  std::stable_sort(order.begin(), order.end(),
                   [](const std::string* a, const std::string* b) { return a->size() > b->size(); });

  for (const std::string* value : order) {
    std::size_t at = working.find(*value);
    if (at == std::string::npos) continue;  // untouched: no copy
    std::string next;
    next.reserve(working.size());
    std::size_t from = 0;
    while (at != std::string::npos) {
      next.append(working, from, at - from);
      next += kRedactedMarker;
      from = at + value->size();
      at = working.find(*value, from);
    }
    next.append(working, from, std::string::npos);
    working = std::move(next);
  }
  return working;
}

void push_owned(std::vector<std::string>& values, std::string_view value) {
  if (!value.empty()) values.emplace_back(value);
}

}  // namespace quillmere::common

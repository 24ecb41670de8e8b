#pragma once
// Replaces known secret values in text before it is logged or stored.
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::common {

inline constexpr std::string_view kRedactedMarker = "***redacted***";

// Every occurrence of every non-empty listed value becomes the marker; longer
// values are applied first (stable for equal lengths), each once, in turn.
std::string redact_known_values(std::string_view text, const std::vector<std::string>& values);

// Appends a copy of `value` unless it is empty.
void push_owned(std::vector<std::string>& values, std::string_view value);

}  // namespace quillmere::common

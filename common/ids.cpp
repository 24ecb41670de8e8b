/*
 * Checks ids against a lower-case ASCII alphabet, a length cap and a stricter rule for the first
 * byte.
 */
#include "common/ids.hpp"

#include <algorithm>

namespace quillmere::common {

namespace {
bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
}  // namespace

bool is_valid_slug(std::string_view id) {
  // Emptiness is tested first because front() on an empty view is undefined.
  if (id.empty() || id.size() > 32 || !lower_or_digit(id.front())) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return lower_or_digit(c) || c == '-'; });
}

bool is_valid_plugin_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || !lower_or_digit(id.front())) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return lower_or_digit(c) || c == '_' || c == '-'; });
}

}  // namespace quillmere::common

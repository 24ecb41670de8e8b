/*
 * Maps the accepted spellings of a registry channel to one canonical word.
 */
#include "host/registry_client.hpp"

#include "common/text.hpp"

namespace quillmere::host::registry_client {

std::optional<std::string> parse_channel(std::string_view text) {
  // Normalising first lets the comparisons stay exact: " Stage " becomes "stage" and gives
  // "staging".
  const std::string v = common::ascii_lower(common::trim_unicode_ws(text));
  if (v == "prod" || v == "stable" || v == "production") return "prod";
  if (v == "staging" || v == "stage" || v == "test" || v == "testing") return "staging";
  if (v == "dev" || v == "local" || v == "development") return "dev";
  return std::nullopt;
}

}  // namespace quillmere::host::registry_client

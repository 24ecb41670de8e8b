/*
 * Sorts any text into one of two tiers, so a misspelt or unknown tier lands on "convenience".
 */
#include "host/local_oauth/mod.hpp"

#include "common/text.hpp"

namespace quillmere::host::local_oauth {

std::string normalize_login_assurance(std::string_view text) {
  return common::ascii_lower(common::trim_unicode_ws(text)) == "security" ? "security" : "convenience";
}

std::string default_login_assurance() { return "convenience"; }

}  // namespace quillmere::host::local_oauth

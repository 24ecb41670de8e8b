/*
 * Lets an environment variable turn the replica off but never on: a caller's false comes back as
 * false whatever the variable holds.
 */
#include "replica/kill_switch.hpp"

#include <cstdlib>
#include <string_view>

#include "common/text.hpp"

namespace quillmere::replica {

bool apply_env_kill_switch(bool enabled) {
  const char* raw = std::getenv("QUILLMERE_REPLICA_DISABLED");
  // A value that is not valid UTF-8 counts as unset.
  if (raw == nullptr || !common::is_valid_utf8(raw)) return enabled;
  const std::string_view value = common::trim_unicode_ws(raw);
  if (value.empty() || value == "0" || common::ascii_lower(value) == "false") return enabled;
  return false;
}

}  // namespace quillmere::replica

#pragma once
// The host's built-in tools as registry entries.
#include <map>
#include <string>

#include "host/context.hpp"

namespace quillmere::host::registry {

// Adds `quillmere_calc`, `quillmere_meta` and `quillmere_status` (READ, answered
// by the host, input schema {"type":"object"}) to a tools map.
void with_builtins(std::map<std::string, context::RegistryEntry>& tools);

}  // namespace quillmere::host::registry

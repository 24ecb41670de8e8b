#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::host::registry_client {

// Canonical registry channel (`prod`, `staging`, `dev`) for an alias: trims
// Unicode whitespace, lower-cases ASCII. Nothing for any other text.
std::optional<std::string> parse_channel(std::string_view text);

}  // namespace quillmere::host::registry_client

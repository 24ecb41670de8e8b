#pragma once
// Identifier rules of the plugin store that other components share.
#include <string_view>

namespace quillmere::host::plugins::store {

// Plugin id rule: 1 to 64 bytes; the first `a`-`z` or `0`-`9`, every further
// byte `a`-`z`, `0`-`9`, `_` or `-`.
bool is_valid_plugin_id(std::string_view id);

}  // namespace quillmere::host::plugins::store

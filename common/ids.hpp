#pragma once
// Identifier rules shared by every store.
#include <string_view>

namespace quillmere::common {

// Identity and profile ids: `[a-z0-9][a-z0-9-]{0,31}` (1 to 32 bytes, ASCII).
bool is_valid_slug(std::string_view id);
// Plugin ids: 1 to 64 bytes, the first `a`-`z` or `0`-`9`, the rest `a`-`z`,
// `0`-`9`, `_` or `-`.
bool is_valid_plugin_id(std::string_view id);

}  // namespace quillmere::common

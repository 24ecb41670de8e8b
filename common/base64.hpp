#pragma once
// Standard base64 (alphabet with "+" and "/", "=" padding), strict on input:
// the length is a multiple of four, padding only at the very end, and the
// bits below the last encoded byte are zero, so every byte string has
// exactly one accepted text.
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::common {

std::string base64_encode(std::string_view bytes);
// Nothing when `text` is not the canonical padded encoding of some bytes.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace quillmere::common

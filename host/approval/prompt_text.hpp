#pragma once
// The plain-text rendering of a render payload for a person at a terminal:
// one labelled line per field, long values wrapped at 79 columns behind the
// continuation bar "       | ".
#include <cstddef>
#include <string>
#include <string_view>

#include "host/approval/payload.hpp"

namespace quillmere::host::approval {

// Terminal columns of one character (controls 0, East Asian wide 2, ambiguous 1).
int display_width(char32_t c);
std::string wrap_prompt_value(std::string_view text, std::size_t start_column);
std::string render_prompt_text(const payload::RenderPayload& payload);

}  // namespace quillmere::host::approval

#pragma once
// The host context's tool-call helpers that other components share.
#include <string>
#include <string_view>
#include <utility>

namespace quillmere::host::context {

// Messages longer than this many characters are cut to kKeptChars.
inline constexpr std::size_t kMaxMessageChars = 4000;
inline constexpr std::size_t kKeptChars = 3952;

// Refines a plugin's error class and message: one leading "handler failed: ",
// "invalid arguments: ", "unknown tool: " or "effect drift: " is cut from the
// message; a leading word of lower-case letters, digits and underscores
// (starting with a letter) before ": " becomes the class; a message of more
// than 4000 characters is cut to its first 3952, written as
// "{kept}… [truncated {n} chars]". Returns (class, message).
std::pair<std::string, std::string> refine_error_message(std::string_view error_class, std::string_view message);

}  // namespace quillmere::host::context

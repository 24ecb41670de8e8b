/*
 * Turns a plugin's raw error text into a class and a bounded message. The wrapper phrase is cut
 * first, so that a class word behind it can be found. The length is dealt with last and counted in
 * UTF-8 characters, so that the cut falls between two of them.
 */
#include "host/context.hpp"

#include <array>

namespace quillmere::host::context {

namespace {

constexpr std::array<std::string_view, 4> kLeadingPhrases{"handler failed: ", "invalid arguments: ", "unknown tool: ",
                                                          "effect drift: "};

bool is_class_word(std::string_view word) {
  if (word.empty() || word[0] < 'a' || word[0] > 'z') return false;
  for (char c : word)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The number of UTF-8 characters of `text` (a continuation byte never starts one).
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The byte offset at which character number `chars` begins.
std::size_t byte_offset_of_char(std::string_view text, std::size_t chars) {
  // In "aéb" character 2 begins at byte 3, since é takes two bytes; past the last character the
  // size is returned.
  std::size_t seen = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) {
      if (seen == chars) return k;
      ++seen;
    }
  }
  return text.size();
}

}  // namespace

std::pair<std::string, std::string> refine_error_message(std::string_view error_class, std::string_view message) {
  for (auto phrase : kLeadingPhrases) {
    if (message.starts_with(phrase)) {
      message.remove_prefix(phrase.size());
      break;
    }
  }
  std::string cls(error_class);
  // The class word also stays in the message: "handler failed: not_found: no row" gives
  // ("not_found", "not_found: no row").
  if (auto colon = message.find(": "); colon != std::string_view::npos && is_class_word(message.substr(0, colon)))
    cls = std::string(message.substr(0, colon));
  std::string msg(message);
  const std::size_t chars = char_count(msg);
  // 5000 characters keep 3952 and report 1048 as truncated; the difference of 48 leaves room for
  // the suffix.
  if (chars > kMaxMessageChars) {
    const std::size_t cut = byte_offset_of_char(msg, kKeptChars);
    msg = msg.substr(0, cut) + "\u2026 [truncated " + std::to_string(chars - kKeptChars) + " chars]";
  }
  return {std::move(cls), std::move(msg)};
}

}  // namespace quillmere::host::context

/*
 * Prepares text supplied by others for an approval display: characters that would be invisible or
 * misleading are spelled out, and long text is cut with a note of what was left out. Escaping
 * works on strings or on whole JSON values, and repairs invalid UTF-8 before looking at
 * characters. Truncation counts characters rather than bytes and does no escaping itself, so
 * callers escape first when the limits should apply to the visible form.
 */
#include "host/approval/display_text.hpp"

#include <boost/json.hpp>
#include <utf8proc.h>

#include "common/text.hpp"

namespace quillmere::host::approval {

namespace json = boost::json;

namespace {

// Calls f(code point, bytes) for every scalar value of valid UTF-8 text.
template <typename F>
void each_char(std::string_view text, F f) {
  std::size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                    static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    // An undecodable byte is passed on as U+FFFD and skipped alone, so the loop always advances.
    const std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 1;
    f(static_cast<char32_t>(n > 0 ? cp : 0xFFFD), text.substr(i, len));
    i += len;
  }
}

// Writes at least four digits: 0x1B becomes "001B" and 0x1F600 stays "1F600". The do-while gives
// zero a digit as well.
void append_hex(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[c & 0xF]);
    c >>= 4;
  } while (c != 0);
  while (digits.size() < 4) digits.insert(digits.begin(), '0');
  out += digits;
}

}  // namespace

std::string escape_for_display(std::string_view input) {
  // Declared outside the branch because `input` may point into it for the rest of the function.
  std::string lossy;
  if (!common::is_valid_utf8(input)) {
    lossy = common::utf8_lossy(input);
    input = lossy;
  }
  std::string out;
  out.reserve(input.size());
  // Printable ASCII and newlines are kept as they are: runs of them are
  // copied whole, and only the rest is read character by character.
  const auto plain = [](char c) { return (c >= 0x20 && c < 0x7F) || c == '\n'; };
  std::size_t run = 0;
  while (run < input.size() && plain(input[run])) ++run;
  if (run == input.size()) {
    out.append(input);
    return out;
  }
  out.append(input.substr(0, run));
  input.remove_prefix(run);
  // "a\r\nb" becomes "a\nb", "a\rb" becomes "a<U+000D>b", and in "\r\r\n" only the first CR is
  // shown.
  char32_t held_cr = 0;  // a CR waits to see whether a LF follows
  each_char(input, [&](char32_t c, std::string_view bytes) {
    // A CR that ends a line before its LF moves nothing a reader sees: it
    // goes. Any other CR is shown.
    if (held_cr != 0 && c != '\n') out += "<U+000D>";
    held_cr = 0;
    if (c == '\r') {
      held_cr = c;
    } else if (c == '\t' || c == '\n') {
      out += static_cast<char>(c);
    } else if (common::is_unprintable(c)) {
      out += "<U+";
      append_hex(out, c);
      out += '>';
    } else {
      out += bytes;
    }
  });
  // A CR at the very end has no LF after it, and the loop has no further character on which to
  // show it.
  if (held_cr != 0) out += "<U+000D>";
  return out;
}

// Rebuilds the value recursively, escaping object keys as well as strings; numbers, booleans and
// null are returned unchanged. If two keys become equal once escaped, the later value stands.
json::value escape_json_for_display(const json::value& value) {
  switch (value.kind()) {
    case json::kind::string:
      return json::string(escape_for_display(value.get_string()));
    case json::kind::array: {
      json::array out;
      out.reserve(value.get_array().size());
      for (const auto& item : value.get_array()) out.push_back(escape_json_for_display(item));
      return out;
    }
    case json::kind::object: {
      json::object out;
      out.reserve(value.get_object().size());
      for (const auto& kv : value.get_object()) out[escape_for_display(kv.key())] = escape_json_for_display(kv.value());
      return out;
    }
    default:
      return value;
  }
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é", two bytes long,
// counts as one.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Lines are cut before characters, and the character count covers only the lines kept. For 18
// lines of 60 characters, 16 lines remain with 975 characters including newlines, so the note says
// "175 more chars, 2 more lines". The note itself comes on top of the limits.
std::string truncate_for_display(std::string_view text) {
  constexpr std::size_t kMaxLines = 16, kMaxChars = 800;
  std::size_t more_lines = 0;
  std::string_view kept = text;
  std::size_t pieces = 1, cut_at = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    // `pieces` starts at 1, so this is the sixteenth newline, which ends the last line kept. A
    // trailing newline counts as starting one more, empty line.
    if (pieces == kMaxLines && cut_at == std::string_view::npos) cut_at = i;
    ++pieces;
  }
  if (pieces > kMaxLines) {
    kept = text.substr(0, cut_at);
    more_lines = pieces - kMaxLines;
  }
  std::size_t more_chars = 0;
  const std::size_t chars = char_count(kept);
  if (chars > kMaxChars) {
    std::size_t seen = 0, i = 0;
    for (; i < kept.size(); ++i) {
      if ((static_cast<unsigned char>(kept[i]) & 0xC0) != 0x80) {
        // Stops at the first byte of character 801, so the cut never splits a multi-byte
        // character.
        if (seen == kMaxChars) break;
        ++seen;
      }
    }
    kept = kept.substr(0, i);
    more_chars = chars - kMaxChars;
  }
  std::string out(kept);
  if (more_lines == 0 && more_chars == 0) return out;
  const auto plural = [](std::size_t n) { return n == 1 ? "" : "s"; };
  out += "…(truncated, ";
  if (more_chars) out += std::to_string(more_chars) + " more char" + plural(more_chars);
  if (more_chars && more_lines) out += ", ";
  if (more_lines) out += std::to_string(more_lines) + " more line" + plural(more_lines);
  out += ")";
  return out;
}

}  // namespace quillmere::host::approval

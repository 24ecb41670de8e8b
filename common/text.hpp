#pragma once
// Small text helpers shared by every component.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::common {

// True for characters with the Unicode White_Space property.
bool is_unicode_ws(char32_t c);
// `text` without leading and trailing Unicode White_Space (UTF-8; invalid
// sequences are left in place and end the trimming).
std::string_view trim_unicode_ws(std::string_view text);
// ASCII letters lower-cased, every other byte unchanged.
std::string ascii_lower(std::string_view text);
// The text between double quotes with backslash escapes (\" \\ \n \r \t \0,
// \u{..} for other control characters and for format, separator, private-use,
// unassigned and combining characters), as error messages show values.
// Ill-formed UTF-8 is shown as U+FFFD.
std::string debug_quote(std::string_view text);
// The one rule of what text shown to a person may not hold as it is: the
// control characters (C0, DEL, C1), the line and paragraph separators and
// the invisible format characters (bidirectional controls, zero-width
// characters, the byte order mark, tags) and the other characters a text
// shows as nothing (variation selectors, the combining grapheme joiner,
// Hangul fillers). Every surface writes these as a visible escape.
bool is_unprintable(char32_t c);
// The door rule of a name that comes from outside the operator's command
// line (a credential key, an action id, a device label sent through the user
// plane, by a phone or by a plugin): what is wrong with it, or nothing. A
// name is well-formed UTF-8 of 1 to `max_bytes` bytes, holds no is_unprintable
// character, does not begin or end with white space and does not begin with a
// combining mark.
std::optional<std::string> name_refusal(std::string_view name, std::size_t max_bytes);
// `text` made safe for a terminal line, the one rule of every human output
// that shows a stored value: every is_unprintable character is written as
// \n, \r, \t, \0 or \u{..}, so a value can neither drive the terminal nor
// fake lines nor hide; ill-formed UTF-8 is shown as U+FFFD. Everything else
// is unchanged.
std::string escape_for_terminal(std::string_view text);
// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);
// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD (one per
// maximal ill-formed subpart).
std::string utf8_lossy(std::string_view text);

// The text as a TOML basic string: in double quotes, with backslash escapes
// for quotes, backslashes and control characters. Nothing for invalid UTF-8.
std::optional<std::string> toml_basic_string(std::string_view text);

// The UTF-8 sequence starting at byte `i` of `text` (i < size): its code
// point and length when well-formed; otherwise not ok, with `len` the length
// of the maximal ill-formed subpart (one U+FFFD's worth).
struct DecodedChar {
  char32_t cp = 0;
  std::size_t len = 1;
  bool ok = false;
};
DecodedChar decode_utf8_at(std::string_view text, std::size_t i);

// Appends the UTF-8 encoding of one code point (the caller has checked it is
// a scalar value).
void append_utf8(std::uint32_t cp, std::string& out);

}  // namespace quillmere::common

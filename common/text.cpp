/*
 * Checks, trims, quotes and escapes UTF-8 text. Most functions here walk the text with
 * decode_utf8_at: decode at byte i, look at ok and cp, then advance by len, which is at least 1
 * even for ill-formed input, so the walk ends. is_unprintable is shared by name_refusal and
 * escape_for_terminal, so a character the first refuses is one the second shows as an escape. No
 * function keeps state between calls.
 */
#include "common/text.hpp"

#include <algorithm>

#include <utf8proc.h>

namespace quillmere::common {

// The lead byte gives the number of continuation bytes and the range of the second one; each
// further byte then shifts in six bits. E2 82 AC goes 0x2, 0x82, 0x20AC and ends with len 3. s[i]
// is read without a bounds check, so i must be below s.size().
DecodedChar decode_utf8_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // After E0 a second byte below A0 would spell a code point under U+0800, which has a shorter
    // form; after ED one above 9F would spell a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    // Likewise F0 followed by less than 90 would fall under U+10000, and F4 followed by more than
    // 8F would pass U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, C0, C1, or F5 and above: the defaults give len 1 and not ok.
    return {};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {0, k, false};
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    // k counts the bytes accepted so far, lead included, and leaves out the offending one, which
    // is then decoded afresh: E2 82 41 gives len 2 and the `A` is kept.
    if (b < min || b > max) return {0, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Characters shown as \u{..} inside a quoted value: everything that is not
// printable on its own (controls, format characters, separators other than the
// plain space, private use, unassigned) and the combining characters that would
// otherwise attach to the preceding quote or backslash.
bool needs_unicode_escape(char32_t c) {
  const auto* prop = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
  switch (prop->category) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
      return true;
    case UTF8PROC_CATEGORY_ZS:
      return c != U' ';
    case UTF8PROC_CATEGORY_SK:
      return false;  // emoji skin-tone modifiers extend clusters but print fine
    default:
      // Catches the characters that extend a grapheme cluster although their category is not
      // listed above, such as some spacing marks.
      return prop->boundclass == UTF8PROC_BOUNDCLASS_EXTEND;
  }
}

}  // namespace

bool is_unprintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // C0, DEL, C1
  if (c == 0x2028 || c == 0x2029) return true;             // line and paragraph separators
  // The format characters (invisible; bidirectional controls among them)
  // and the other characters a text shows as nothing (default ignorable:
  // the combining grapheme joiner, the Hangul fillers, variation selectors,
  // the Mongolian free variation selectors, tags and their reserved block).
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kFormat[] = {
      {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
      {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE0FFF},
  };
  // Both ends of a range belong to it.
  for (const auto& r : kFormat)
    if (c >= r.lo && c <= r.hi) return true;
  return false;
}

// The result is the end of a sentence, to be put after whatever the caller calls the name. The
// order of the checks matters: the first character is decoded only once the name is known not to
// be empty, and the later steps use cp without looking at ok because the UTF-8 check has passed.
std::optional<std::string> name_refusal(std::string_view name, std::size_t max_bytes) {
  if (name.empty()) return "is empty";
  if (name.size() > max_bytes) return "is longer than " + std::to_string(max_bytes) + " bytes";
  if (!is_valid_utf8(name)) return "is not UTF-8";
  // Trimming returns a view into the name, so a shorter view means white space was cut from one
  // end.
  if (trim_unicode_ws(name).size() != name.size()) return "begins or ends with white space";
  // A mark with no character of the name to sit on would sit on whatever a
  // listing prints before the name.
  const DecodedChar first = decode_utf8_at(name, 0);
  // `e` followed by U+0301 passes, while U+0301 as the first character is refused.
  if (const auto* prop = utf8proc_get_property(static_cast<utf8proc_int32_t>(first.cp));
      prop->category == UTF8PROC_CATEGORY_MN || prop->category == UTF8PROC_CATEGORY_MC ||
      prop->category == UTF8PROC_CATEGORY_ME)
    return "begins with a combining mark";
  for (std::size_t i = 0; i < name.size();) {
    const DecodedChar d = decode_utf8_at(name, i);
    if (is_unprintable(d.cp)) return "holds a control or invisible character";
    i += d.len;
  }
  return std::nullopt;
}

bool is_unicode_ws(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Trims from the front by decoding forwards, then from the back by finding the start of the last
// sequence. Text that is white space throughout gives an empty view. The result points into s and
// lives no longer than its bytes.
std::string_view trim_unicode_ws(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const DecodedChar d = decode_utf8_at(s, begin);
    if (!d.ok || !is_unicode_ws(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the lead byte of the last sequence (at most four bytes).
    std::size_t lead = end - 1;
    while (lead > begin && end - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    const DecodedChar d = decode_utf8_at(s, lead);
    // The sequence must end exactly at `end`. For 20 80 the step back passes the stray 80 and
    // lands on the space, whose len is 1, so the lengths disagree and both bytes stay.
    if (!d.ok || lead + d.len != end || !is_unicode_ws(d.cp)) break;
    end = lead;
  }
  return s.substr(begin, end - begin);
}

// The bytes of a multi-byte UTF-8 sequence are 0x80 or above, so they fall outside A to Z and the
// text stays as well-formed as it was.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const DecodedChar d = decode_utf8_at(s, i);
    if (!d.ok) return false;
    i += d.len;
  }
  return true;
}

// The result can be longer than the input, since one bad byte becomes the three bytes of U+FFFD;
// the reserve is a first guess, not a limit.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const DecodedChar d = decode_utf8_at(s, i);
    if (d.ok)
      out.append(s.substr(i, d.len));
    else
      out.append(kReplacement);
    i += d.len;
  }
  return out;
}

std::string debug_quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const DecodedChar d = decode_utf8_at(s, i);
    // Kept because i moves on before the escapes are chosen, and the unchanged case below copies
    // the original bytes from here.
    const std::size_t at = i;
    i += d.len;
    if (!d.ok) {
      out.append(kReplacement);
      continue;
    }
    // `continue` inside the switch goes on with the outer loop, so a character written here skips
    // the tests below.
    switch (d.cp) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (d.cp >= 0x20 && d.cp < 0x7F) {
      out += static_cast<char>(d.cp);
    } else if (needs_unicode_escape(d.cp)) {
      std::string digits;
      // Digits are put in front, lowest four bits first, without leading zeros: U+001B gives `1b`.
      // Zero would give no digits at all, but U+0000 has already been written as \0.
      for (char32_t v = d.cp; v != 0; v >>= 4) digits.insert(digits.begin(), kHex[v & 0xF]);
      out += "\\u{" + digits + "}";
    } else {
      out.append(s.substr(at, d.len));
    }
  }
  out += '"';
  return out;
}

// Unlike debug_quote, this adds no quotes, leaves `"` and the backslash as they are, and lets
// combining marks through unless is_unprintable lists them.
std::string escape_for_terminal(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x7F; };
  // Printable ASCII is the common case and comes back as a plain copy, without decoding.
  if (std::all_of(s.begin(), s.end(), [&](char c) { return plain(static_cast<unsigned char>(c)); })) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const DecodedChar d = decode_utf8_at(s, i);
    const std::size_t at = i;
    i += d.len;
    if (!d.ok) {
      out.append(kReplacement);
      continue;
    }
    switch (d.cp) {
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (is_unprintable(d.cp)) {
      std::string digits;
      for (char32_t v = d.cp; v != 0; v >>= 4) digits.insert(digits.begin(), kHex[v & 0xF]);
      out += "\\u{" + digits + "}";
    } else {
      out.append(s.substr(at, d.len));
    }
  }
  return out;
}

// A TOML basic string ("..." with escapes); nothing for invalid UTF-8.
std::optional<std::string> toml_basic_string(std::string_view text) {
  // Checked first because the loop below copies bytes from 0x80 up without decoding them.
  if (!is_valid_utf8(text)) return std::nullopt;
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    // Unsigned, so that bytes from 0x80 up do not compare as negative and fall under the `c <
    // 0x20` test.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// The size of the code point picks one to four bytes, and each byte after the first carries six
// bits: U+20AC becomes E2 82 AC. It is the reverse of decode_utf8_at, but does no checking of its
// own.
void append_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace quillmere::common

/*
 * Turns JSON values into text with one fixed spelling, hashes that text, and reads JSON strictly
 * into Boost values. Canonical output sorts object keys and brings strings and keys to NFC, while
 * the pretty form keeps the stored order and spelling. One recursive writer serves both canonical
 * forms; a flag passed down through it decides whether an integral double is written like an
 * integer. The digests are SHA-256 over that text, so any change to the writer's output changes
 * them too.
 */
#include "common/canonical.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

#include <boost/json.hpp>
#include <openssl/evp.h>
#include <utf8proc.h>

#include "common/json_parse.hpp"

namespace quillmere::common::canonical {

namespace {

namespace json = boost::json;

bool all_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::int16_t combining_class(utf8proc_int32_t cp) { return utf8proc_get_property(cp)->combining_class; }

// NFC of `text`, or nothing when it is not well-formed UTF-8. The steps of
// utf8proc_map with the same options, except the canonical reordering:
// utf8proc sorts combining marks by swapping neighbours, which takes time
// quadratic in a run's length, so a long run of marks from outside would hold
// the thread for seconds. Each run of non-starters is sorted stably by its
// combining classes here, which gives the same order.
std::optional<std::string> try_nfc(std::string_view text) {
  // ASCII text is already in NFC, so the common case costs a scan and a copy.
  if (all_ascii(text)) return std::string(text);
  constexpr auto kOptions = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE);
  std::vector<utf8proc_int32_t> cps;
  cps.reserve(text.size() + 1);
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  int boundclass = UTF8PROC_BOUNDCLASS_START;
  for (utf8proc_ssize_t at = 0; at < size;) {
    utf8proc_int32_t cp = -1;
    const utf8proc_ssize_t used = utf8proc_iterate(bytes + at, size - at, &cp);
    // Ill-formed UTF-8 ends the whole conversion; no partly normalized text is returned.
    if (used <= 0 || cp < 0) return std::nullopt;
    at += used;
    // A canonical decomposition has at most four code points.
    utf8proc_int32_t parts[8];
    const utf8proc_ssize_t n = utf8proc_decompose_char(cp, parts, 8, kOptions, &boundclass);
    // A result above 8 is the size the decomposition would have needed, in which case `parts` must
    // not be copied.
    if (n < 0 || n > 8) return std::nullopt;
    cps.insert(cps.end(), parts, parts + n);
  }
  const auto by_class = [](utf8proc_int32_t a, utf8proc_int32_t b) { return combining_class(a) < combining_class(b); };
  // Code points of class 0 are never moved and bound the runs between them. Within a run, marks of
  // equal class keep their order, because that order is part of the text's meaning; this is why
  // the sort has to be stable.
  for (std::size_t k = 0; k < cps.size();) {
    if (combining_class(cps[k]) == 0) {
      ++k;
      continue;
    }
    std::size_t end = k + 1;
    while (end < cps.size() && combining_class(cps[end]) != 0) ++end;
    if (end - k > 1)
      std::stable_sort(cps.begin() + static_cast<std::ptrdiff_t>(k), cps.begin() + static_cast<std::ptrdiff_t>(end),
                       by_class);
    k = end;
  }
  // Composition and encoding in place; the encoder needs one spare byte.
  const auto length = static_cast<utf8proc_ssize_t>(cps.size());
  cps.push_back(0);
  // Composes and then writes UTF-8 over the same buffer, so from here on `cps` holds bytes and
  // `written` counts bytes. `length` was taken before the spare element was added and leaves it
  // out.
  const utf8proc_ssize_t written = utf8proc_reencode(cps.data(), length, kOptions);
  if (written < 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(cps.data()), static_cast<std::size_t>(written));
}

// The NFC form of a string as JSON text carries it. JSON text is UTF-8, so a
// string built in code with ill-formed bytes (never one that was read: the
// reader refuses those) has them replaced by U+FFFD first.
std::string json_text(std::string_view text) {
  if (is_valid_utf8(text)) return nfc_normalize(text);
  return nfc_normalize(utf8_lossy(text));
}

void write_string(std::string_view text, std::string& out) {
  if (all_ascii(text)) {
    append_json_string(out, text);
  } else {
    append_json_string(out, json_text(text));
  }
}

// An integral double within the range of the 64-bit integers, as the integer
// it equals (-0 as 0); nothing for any other double. The reader keeps only
// numbers a double holds exactly, so this integer is the number that was sent.
std::optional<std::string> integral_text(double d) {
  constexpr double kInt64Min = -9223372036854775808.0;  // -2^63
  constexpr double kUint64End = 18446744073709551616.0;  // 2^64
  // The upper limit is excluded because 2^64 does not fit an unsigned 64-bit integer, and the
  // lower one is allowed because -2^63 fits a signed one. Outside these limits the casts below
  // would be undefined. So 1000.0 gives "1000", while 1.5 and 2^64 give nothing.
  if (!std::isfinite(d) || std::trunc(d) != d || d < kInt64Min || d >= kUint64End) return std::nullopt;
  if (d == 0) return std::string("0");
  if (d < 0) return std::to_string(static_cast<std::int64_t>(d));
  return std::to_string(static_cast<std::uint64_t>(d));
}

// Appends the canonical text of `v` to `out` without spaces. `by_value` affects doubles only: when
// set, 1.0 is written "1", exactly like the integer 1. It must be passed on unchanged in each
// recursive call, or nested numbers would follow another rule than outer ones.
void write_value(const json::value& v, std::string& out, bool by_value) {
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      return;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case json::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case json::kind::double_: {
      const double d = v.get_double();
      // JSON has no spelling for infinity or NaN, so both become null and share their text, and
      // hence their digest, with a real null.
      if (!std::isfinite(d)) {
        out += "null";
      } else if (auto integer = by_value ? integral_text(d) : std::nullopt) {
        out += *integer;
      } else {
        detail::format_double(d, detail::DoubleStyle::Canonical, out);
      }
      return;
    }
    case json::kind::string:
      write_string(v.get_string(), out);
      return;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += ',';
        first = false;
        write_value(item, out, by_value);
      }
      out += ']';
      return;
    }
    case json::kind::object: {
      const auto& obj = v.get_object();
      struct Member {
        std::string key;  // NFC
        std::string_view raw;
        const json::value* value;
      };
      // `raw` and `value` point into the object being written, so they are valid only while `v` is
      // unchanged. Only the NFC key is a copy of its own.
      std::vector<Member> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back({json_text(kv.key()), kv.key(), &kv.value()});
      // Keys equal after NFC keep the byte order of their stored forms.
      std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
        // `std::string` compares bytes as unsigned, which for UTF-8 is also code point order. Two
        // keys that become equal after NFC are both written, and the tie-break keeps the result
        // independent of insertion order.
        if (a.key != b.key) return a.key < b.key;
        return a.raw < b.raw;
      });
      out += '{';
      bool first = true;
      for (const auto& m : members) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, m.key);
        out += ':';
        write_value(*m.value, out, by_value);
      }
      out += '}';
      return;
    }
  }
}

json::value to_boost(record::Node&& node) { return record::to_json_value(node); }

// Indents by two spaces per level. Strings are not normalized and keys are not sorted, so this
// text is for display and cannot stand in for the canonical form.
void write_pretty(const json::value& v, std::size_t indent, std::string& out) {
  const auto newline = [&out](std::size_t n) {
    out += '\n';
    out.append(n * 2, ' ');
  };
  switch (v.kind()) {
    case json::kind::string: {
      const std::string_view text = v.get_string();
      // Well-formed text passes as stored; only ill-formed values go through the lossy
      // replacement.
      if (is_valid_utf8(text)) {
        append_json_string(out, text);
      } else {
        append_json_string(out, utf8_lossy(text));
      }
      return;
    }
    case json::kind::array: {
      const auto& arr = v.get_array();
      // Without this case an empty array would be split over two lines.
      if (arr.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t k = 0; k < arr.size(); ++k) {
        if (k) out += ',';
        newline(indent + 1);
        write_pretty(arr[k], indent + 1, out);
      }
      newline(indent);
      out += ']';
      return;
    }
    case json::kind::object: {
      const auto& obj = v.get_object();
      if (obj.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& kv : obj) {
        if (!first) out += ',';
        first = false;
        newline(indent + 1);
        append_json_string(out, kv.key());
        out += ": ";
        write_pretty(kv.value(), indent + 1, out);
      }
      newline(indent);
      out += '}';
      return;
    }
    default:
      // Only null, booleans and numbers reach this branch, so the canonical writer adds no sorting
      // or compact nesting to pretty output.
      write_value(v, out, false);
      return;
  }
}

}  // namespace

void write_canonical_json(const boost::json::value& value, std::string& out) { write_value(value, out, false); }

std::string to_canonical_json(const boost::json::value& value) {
  std::string out;
  write_value(value, out, false);
  return out;
}

std::string to_canonical_json_by_value(const boost::json::value& value) {
  std::string out;
  write_value(value, out, true);
  return out;
}

// Hashes the by-value form, so {"n":1} and {"n":1.0} get the same digest. It is not
// interchangeable with `canonical_digest`, which leaves doubles to the double formatter.
std::string value_digest(const boost::json::value& value) { return sha256_hex(to_canonical_json_by_value(value)); }

// True when at least one double, at any depth, equals a 64-bit integer: exactly the values on
// which the two canonical writers take different branches. [1, 2.5] gives false and [1, {"a":2.0}]
// gives true. The search stops at the first hit.
bool spells_numbers_apart(const boost::json::value& value) {
  switch (value.kind()) {
    case json::kind::double_: return integral_text(value.get_double()).has_value();
    case json::kind::array:
      return std::ranges::any_of(value.get_array(), [](const json::value& item) { return spells_numbers_apart(item); });
    case json::kind::object:
      return std::ranges::any_of(value.get_object(),
                                 [](const json::key_value_pair& kv) { return spells_numbers_apart(kv.value()); });
    default: return false;
  }
}

std::string to_pretty_json(const boost::json::value& value) {
  std::string out;
  write_pretty(value, 0, out);
  out += '\n';
  return out;
}

std::string canonical_digest(const boost::json::value& value) { return sha256_hex(to_canonical_json(value)); }

// Writes the digest as 64 lowercase hex digits, high half of each byte first, without the
// "sha256:" prefix.
std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int k = 0; k < len; ++k) {
    out += kHex[md[k] >> 4];
    out += kHex[md[k] & 0xF];
  }
  return out;
}

// Accepts exactly 71 characters: the lowercase prefix and 64 hex digits in either case. The digits
// come back lowercase and without the prefix, so they compare directly with the output of
// `sha256_hex`.
std::optional<std::string> parse_sha256_digest(std::string_view text) {
  constexpr std::string_view kPrefix = "sha256:";
  if (text.size() != kPrefix.size() + 64 || !text.starts_with(kPrefix)) return std::nullopt;
  std::string digits;
  digits.reserve(64);
  for (char c : text.substr(kPrefix.size())) {
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c >= 'a' && c <= 'f') {
      digits += c;
    } else if (c >= 'A' && c <= 'F') {
      digits += static_cast<char>(c - 'A' + 'a');
    } else {
      return std::nullopt;
    }
  }
  return digits;
}

// `plain` marks the start of the stretch not yet copied, and text is copied only when an escape
// interrupts it. For a"b the quote at index 1 flushes "a", writes the escape and sets `plain` to
// 2; the append after the loop adds "b". Bytes from 0x80 up pass through unchecked, so callers see
// to valid UTF-8 themselves.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const unsigned char c = static_cast<unsigned char>(text[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, k - plain);
    plain = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

std::string nfc_normalize(std::string_view text) {
  // Text that is not well-formed UTF-8 has no normal form; it is kept as given.
  auto nfc = try_nfc(text);
  return nfc ? std::move(*nfc) : std::string(text);
}

// Ill-formed UTF-8 gives false, although `nfc_normalize` returns such text unchanged. Comparing a
// text with its `nfc_normalize` result is therefore not an equivalent test.
bool is_nfc(std::string_view text) {
  const auto nfc = try_nfc(text);
  return nfc && *nfc == text;
}

// `detail` holds the bare key for a duplicate and the complete message otherwise.
std::string StrictJsonError::text() const {
  if (kind == Kind::DuplicateKey) return "duplicate object key \"" + detail + "\"";
  return detail;
}

std::expected<boost::json::value, StrictJsonError> from_str_strict(std::string_view text) {
  auto tree = detail::parse_json_tree(text);
  if (!tree) {
    auto& f = tree.error();
    // A duplicate key is reported without its position; `text()` adds the wording around the key.
    if (f.duplicate_key) return std::unexpected(StrictJsonError{StrictJsonError::Kind::DuplicateKey, f.message});
    std::string message = f.message;
    // The parser may give no position, and then the message stays as it is.
    if (f.pos)
      message += " at line " + std::to_string(f.pos->line) + " column " + std::to_string(f.pos->column);
    return std::unexpected(StrictJsonError{StrictJsonError::Kind::Malformed, std::move(message)});
  }
  return to_boost(std::move(*tree));
}

}  // namespace quillmere::common::canonical

#pragma once
// One byte-exact JSON form for everything that is hashed or signed, the
// SHA-256 helpers, the `sha256:` digest text, NFC helpers and the strict JSON
// reader that refuses duplicate object members.
//
// Note: keys sort by their NFC form compared as UTF-8 bytes, and numbers keep
// the form they were read in (5 stays 5, 5.0 stays 5.0). This is deliberately
// not RFC 8785; peers that verify our signatures rely on these exact bytes.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace quillmere::common::canonical {

// Appends the canonical bytes of `value` to `out`.
void write_canonical_json(const boost::json::value& value, std::string& out);
std::string to_canonical_json(const boost::json::value& value);
// `value` indented by two blanks per level, members in their stored order,
// empty arrays and objects as `[]` and `{}`, ending with a line break. For
// state files that people read; strings are written as given (not NFC).
std::string to_pretty_json(const boost::json::value& value);

// Hex SHA-256 of the canonical bytes (64 lower-case digits, no prefix).
std::string canonical_digest(const boost::json::value& value);

// The canonical bytes with numbers by value, for what binds a call to its
// arguments or its effect (the hazard latch key, the comparison of an
// approved effect with the executed one): numerically equal numbers are one
// text, whatever spelling they arrived in, as a plugin receives them. A
// double that is an integer within the 64-bit integer range is written as
// that integer (1.0, 1e0 and 10e-1 as 1; -0 as 0; 1e18 as 1000000000000000000);
// other doubles and all integers as the canonical form writes them, so a
// value without such a double has the same bytes and digest in both forms.
// The JSON reader keeps only numbers a double holds exactly (above 2^53 an
// integer stays an integer and a decimal it cannot hold is refused), so two
// texts are equal exactly when the numbers are.
std::string to_canonical_json_by_value(const boost::json::value& value);
std::string value_digest(const boost::json::value& value);
// True when the two forms differ for `value` (it holds an integral double).
bool spells_numbers_apart(const boost::json::value& value);
std::string sha256_hex(std::string_view bytes);

// The 64 digits in lower case when `text` is exactly "sha256:" + 64 hex digits.
std::optional<std::string> parse_sha256_digest(std::string_view text);

// Appends `text` as a quoted JSON string with the canonical escaping, as
// given (no NFC): for callers that serialise without a JSON value in between.
void append_json_string(std::string& out, std::string_view text);

std::string nfc_normalize(std::string_view text);
bool is_nfc(std::string_view text);

struct StrictJsonError {
  enum class Kind { DuplicateKey, Malformed };
  Kind kind;
  std::string detail;  // the repeated key, or the reader's full message
  std::string text() const;
  std::string_view class_name() const {
    return kind == Kind::DuplicateKey ? "duplicate_key" : "malformed_json";
  }
};

std::expected<boost::json::value, StrictJsonError> from_str_strict(std::string_view text);

}  // namespace quillmere::common::canonical

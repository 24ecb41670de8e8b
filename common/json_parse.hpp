#pragma once
// The one JSON reader under both the strict value reader (canonical.hpp) and
// the record reader (record.hpp). Internal to quillmere_common.
//
// It builds a record::Node tree. Positions follow the reader's convention of
// "where reading stopped": a line (1-based) and the number of bytes of that
// line consumed so far, so a fault at a byte names that byte's column and a
// fault at the end of the text names the last byte read (column 0 for an
// empty line). Scalar values carry the position of their last byte, arrays
// and objects the position just before their opening bracket, object keys the
// position of their closing quotation mark and arrays and objects additionally
// the position of their closing bracket in `end`.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/record.hpp"

namespace quillmere::common::detail {

inline constexpr int kJsonMaxDepth = 127;

struct JsonFault {
  // The reader's message without position; for a repeated key, the key itself.
  std::string message;
  std::optional<record::Pos> pos;
  bool duplicate_key = false;
};

// Reads exactly one JSON value surrounded by optional whitespace. Object keys
// must be unique (compared in NFC after escapes are resolved); the
// check runs after the member's value has been read. At most kJsonMaxDepth
// nested arrays and objects. Literals without fraction or exponent become
// Int/UInt when they fit (Int preferred; "-0" is the double -0.0), every other
// literal a Float.
// How a repeated object key is treated:
//  Refuse   - a fault naming the key (keys compared in NFC, as above);
//  Keep     - kept as separate members, left to the record layer, which
//             refuses them only for the keys a record lists;
//  KeepLast - one member per key compared byte for byte (no normalisation):
//             it stays where the key first occurred and takes the last value,
//             as browsers' and most clients' readers do.
// (The client-connection commands read AI clients' configuration files
// with KeepLast.)
enum class Duplicates { Refuse, Keep, KeepLast };
std::expected<record::Node, JsonFault> parse_json_tree(std::string_view text, Duplicates duplicates);
// Refuse, or Keep with `allow_duplicate_keys`.
std::expected<record::Node, JsonFault> parse_json_tree(std::string_view text, bool allow_duplicate_keys = false);

enum class DoubleStyle {
  Canonical,  // fixed for decimal exponents -5..15, else "1e+16" / "1.5e-7"
  Compact,    // the same, but "1e16" (no plus sign)
  Fixed,      // always fixed notation, keeping a ".0" on integral values
};

// Appends the shortest digits that read back to `d` (which must be finite).
void format_double(double d, DoubleStyle style, std::string& out);

}  // namespace quillmere::common::detail

#pragma once
// Indented JSON text for files people read: two spaces per level, one member
// per line, ": " after names, "[]" and "{}" for empty containers, members in
// the value's own order, no trailing newline. Strings are escaped like the
// canonical form but not normalised.
#include <string>

#include <boost/json/fwd.hpp>

namespace quillmere::common {

std::string to_pretty_json(const boost::json::value& value);

// Compact JSON with object members sorted by the bytes of their names at
// every depth, strings as given (not normalised), integers in decimal and
// other numbers in their shortest round-trip form.
std::string to_sorted_compact_json(const boost::json::value& value);

// A finite double in the shortest form that reads back to it, as the compact
// writers above put it: plain notation with at least one fractional digit for
// magnitudes from 1e-5 up to 1e16 ("12.0", "0.1"), else exponent notation
// without '+' or padding ("1e16", "1.5e-7").
std::string compact_double(double d);

}  // namespace quillmere::common

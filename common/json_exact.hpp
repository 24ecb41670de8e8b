#pragma once
// The reader of JSON that arrives from outside and is handed on: JSON-RPC
// messages on every transport, tool arguments, plugin frames. It builds a
// boost::json::value, but unlike boost::json::parse:
//  - every number that is not an integer is read correctly rounded, and one
//    whose double does not denote the decimal value that was sent (the
//    shortest form that reads back to the double differs in value from the
//    text) is refused, so an amount reaches a plugin exactly as sent;
//  - an integer beyond the 64-bit forms follows the same rule, and "-0" is
//    the double -0.0 (integers are never turned into floats silently);
//  - a number beyond the double range (1e400, and 1e-400, which would read
//    as zero) is refused instead of becoming infinity or zero;
//  - an object that names a member twice, at any depth, is refused (names
//    compared in NFC, as the strict record reader compares them); a name
//    that is not ASCII is refused as a syntax fault when it is longer than
//    16 KiB or holds more than 30 combining marks in a row;
//  - a zero is zero whatever its exponent (0e2147483648).
// Everything else (syntax, depth limit, UTF-8) is boost::json's own reading.
#include <expected>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace quillmere::common::json_exact {

struct ReadError {
  enum class Kind {
    Syntax,           // not JSON at all
    OutOfRange,       // a number beyond the double range
    Inexact,          // a number a double cannot hold as sent
    DuplicateMember,  // an object names a member twice
  };
  Kind kind = Kind::Syntax;
  // The reader's text: boost::json's message for a syntax fault (or the
  // refusal of a member name), else "number out of range", "number cannot
  // be held exactly" or "duplicate object member name".
  std::string message;
  const std::string& text() const { return message; }
  std::string_view class_name() const;
};

// Exactly one JSON value, white space around it allowed.
std::expected<boost::json::value, ReadError> read(std::string_view text);

// How one number literal reads (the text is a valid JSON number that is not
// a 64-bit integer). Sets `out` to the correctly rounded double.
enum class NumberFit { Exact, OutOfRange, Inexact };
NumberFit read_double(std::string_view literal, double& out);

}  // namespace quillmere::common::json_exact

#pragma once
// The JSON documents of AI clients' configuration files: read strictly, kept
// faithfully and written back in one layout.
//
// - A repeated member keeps its last value.
// - Keys and strings are never normalised; object members are ordered by the
//   bytes of their names at every level.
// - A number read from a file keeps the text it was read with, so a rewrite
//   never changes a number's value or its spelling (a double's shortest form
//   can name another decimal than the one in the file).
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/record.hpp"

namespace quillmere::host::connect::client_json {

struct Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;  // std::string orders by bytes

struct Number {
  enum class Kind { Int, UInt, Float };
  Kind kind = Kind::Int;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  // The text of a number read from a file, written back as read; empty for
  // a number made in the program, which is written in the writer's form.
  std::string literal;
  // Equal values: integers by value, fractions by the exact decimal their
  // text (or double) stands for, so "1.0" equals "1.00" and "0.1" is not the
  // double nearest to it.
  bool operator==(const Number& other) const;
};

struct Value {
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> v = nullptr;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v(b) {}
  Value(Number n) : v(std::move(n)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Object o) : v(std::move(o)) {}

  bool is_object() const { return std::holds_alternative<Object>(v); }
  bool is_array() const { return std::holds_alternative<Array>(v); }
  bool is_string() const { return std::holds_alternative<std::string>(v); }
  const Object* object() const { return std::get_if<Object>(&v); }
  Object* object() { return std::get_if<Object>(&v); }
  const Array* array() const { return std::get_if<Array>(&v); }
  const std::string* string() const { return std::get_if<std::string>(&v); }
  // The member `key` of an object; nothing for other kinds or a missing key.
  const Value* find(std::string_view key) const;

  // Full JSON equality: same kinds, equal numbers, strings, arrays element by
  // element and objects with the same names and equal values.
  bool operator==(const Value& other) const = default;
};

// Strict JSON: one value, no comments, no trailing commas. The fault carries
// the reader's description and, where known, the 1-based line and column.
std::expected<Value, common::record::RecordError> parse(std::string_view text);

// Compact text (no white space), members by bytes of their names.
std::string compact(const Value& value);
// Two spaces per level, one member or element per line, ": " after names,
// "{}" and "[]" for empty containers; no final newline.
std::string pretty(const Value& value);

Value from_boost(const boost::json::value& value);
boost::json::value to_boost(const Value& value);

// True when the decimal number `literal` (JSON number syntax) equals `d` exactly.
bool double_holds_exactly(std::string_view literal, double d);

}  // namespace quillmere::host::connect::client_json

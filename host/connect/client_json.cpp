/*
 * Turns the text of a client's JSON file into a `Value` tree and back, and compares the numbers in
 * it exactly. `parse` has the shared reader build a node tree whose offsets point into the text,
 * and `from_node` copies it, slicing each number's spelling out of that text. `compact` and
 * `pretty` share one recursive writer, which prefers the kept spelling over the numeric fields.
 * Equality of fractions and `double_holds_exactly` both go through `Decimal`, a normal form that
 * makes equal values compare equal field by field. The Boost conversions carry values only: a
 * number's spelling is lost in `to_boost` and empty after `from_boost`.
 */
#include "host/connect/client_json.hpp"

#include <boost/json.hpp>

#include <cmath>
#include <cstdio>

#include "common/json_parse.hpp"
#include "common/json_pretty.hpp"

namespace quillmere::host::connect::client_json {

namespace rec = common::record;
namespace json = boost::json;

const Value* Value::find(std::string_view key) const {
  const Object* o = object();
  if (o == nullptr) return nullptr;
  // The map's comparator takes only `std::string`, hence the copy of the key. The pointer returned
  // goes into this value's own map and lasts only as long as that member does.
  auto it = o->find(std::string(key));
  return it == o->end() ? nullptr : &it->second;
}

namespace {

// A decimal number as significant digits (no leading or trailing zeros) and
// the power of ten of the last digit; no digits for zero.
struct Decimal {
  bool negative = false;
  std::string digits;
  long exp10 = 0;
  // Memberwise comparison is enough because `decimal_of` gives each nonzero value exactly one
  // form.
  bool operator==(const Decimal&) const = default;
};

// Collects all digits as if there were no point and corrects the exponent afterwards. "1.50e2"
// gives digits "150", two of them fractional, so the exponent is 2 - 2 = 0; stripping the trailing
// zero leaves "15" and exponent 1, that is 15 * 10 = 150.
Decimal decimal_of(std::string_view lit) {
  Decimal d;
  std::size_t k = 0;
  if (k < lit.size() && (lit[k] == '-' || lit[k] == '+')) d.negative = lit[k++] == '-';
  long frac_digits = 0;
  bool in_frac = false;
  for (; k < lit.size() && lit[k] != 'e' && lit[k] != 'E'; ++k) {
    if (lit[k] == '.') {
      in_frac = true;
      continue;
    }
    d.digits += lit[k];
    if (in_frac) ++frac_digits;
  }
  long exp = 0;
  if (k < lit.size()) {
    ++k;
    bool neg = false;
    if (k < lit.size() && (lit[k] == '+' || lit[k] == '-')) neg = lit[k++] == '-';
    // Capping at each step keeps `exp * 10` from overflowing a 64-bit `long` however many exponent
    // digits the text has.
    for (; k < lit.size(); ++k) exp = std::min<long>(exp * 10 + (lit[k] - '0'), 1'000'000'000L);
    if (neg) exp = -exp;
  }
  d.exp10 = exp - frac_digits;
  const auto first = d.digits.find_first_not_of('0');
  // Zero keeps its sign but loses its exponent, so "0.00" and "0e5" have the same form. Callers
  // decide whether the sign of a zero matters.
  if (first == std::string::npos) {
    d.digits.clear();
    d.exp10 = 0;
    return d;
  }
  d.digits.erase(0, first);
  // A nonzero digit is known to remain here, so `back()` is never called on an empty string.
  while (d.digits.back() == '0') {
    d.digits.pop_back();
    ++d.exp10;
  }
  return d;
}

// The exact binary value of a finite double in decimal: glibc prints it when
// asked for enough digits (a double has at most 767 significant ones).
std::string exact_text(double d) {
  char buf[1100];
  // One digit before the point and 800 after it cover every significant digit; the zeros that pad
  // the rest are stripped by `decimal_of`. Sign, point and exponent bring the text to under 820
  // characters, well inside the buffer.
  std::snprintf(buf, sizeof buf, "%.800e", d);
  return buf;
}

void write_string(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // Without the cast, a platform with signed `char` would see UTF-8 bytes from 0x80 up as
    // negative, and the `c < 0x20` test would escape them. As it is they pass through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// The literal wins over the numeric fields, so code that changes `i`, `u` or `f` of a number read
// from a file must also clear `literal`, or the old text is written.
void write_number(const Number& n, std::string& out) {
  if (!n.literal.empty()) {
    out += n.literal;
    return;
  }
  switch (n.kind) {
    case Number::Kind::Int: out += std::to_string(n.i); return;
    case Number::Kind::UInt: out += std::to_string(n.u); return;
    case Number::Kind::Float: out += common::compact_double(n.f); return;
  }
}

// `indent` is the level of the line the value starts on, or -1 for compact output, which is handed
// down unchanged. Members and elements go one level deeper and the closing bracket returns to
// `indent`; an empty container gets no line breaks.
void write(const Value& v, std::string& out, int indent) {
  const bool pretty = indent >= 0;
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Number>) {
          write_number(x, out);
        } else if constexpr (std::is_same_v<T, std::string>) {
          write_string(x, out);
        } else if constexpr (std::is_same_v<T, Array>) {
          out += '[';
          bool first = true;
          for (const auto& item : x) {
            if (!first) out += ',';
            first = false;
            if (pretty) newline(indent + 1);
            write(item, out, pretty ? indent + 1 : -1);
          }
          if (pretty && !x.empty()) newline(indent);
          out += ']';
        } else {
          out += '{';
          bool first = true;
          // The map iterates in byte order of the names, which is where the fixed member order of
          // the output comes from.
          for (const auto& [key, item] : x) {
            if (!first) out += ',';
            first = false;
            if (pretty) newline(indent + 1);
            write_string(key, out);
            out += pretty ? ": " : ":";
            write(item, out, pretty ? indent + 1 : -1);
          }
          if (pretty && !x.empty()) newline(indent);
          out += '}';
        }
      },
      v.v);
}

// The offsets are only meaningful in the very text the tree was read from.
std::string source_text(const rec::Node& n, std::string_view text) {
  return std::string(text.substr(n.src_begin, n.src_end - n.src_begin));
}

Value from_node(const rec::Node& n, std::string_view text) {
  switch (n.kind) {
    case rec::Node::Kind::Null: return nullptr;
    case rec::Node::Kind::Bool: return n.b;
    case rec::Node::Kind::Int: return Number{Number::Kind::Int, n.i, 0, 0, source_text(n, text)};
    case rec::Node::Kind::UInt: return Number{Number::Kind::UInt, 0, n.u, 0, source_text(n, text)};
    case rec::Node::Kind::Float: return Number{Number::Kind::Float, 0, 0, n.f, source_text(n, text)};
    case rec::Node::Kind::String:
    // JSON has no date type, so a datetime node becomes its text.
    case rec::Node::Kind::Datetime: return n.s;
    case rec::Node::Kind::Array: {
      Array a;
      a.reserve(n.items.size());
      for (const auto& item : n.items) a.push_back(from_node(item, text));
      return a;
    }
    case rec::Node::Kind::Table: {
      Object o;
      for (const auto& [key, member] : n.members) o.insert_or_assign(key, from_node(member, text));
      return o;
    }
  }
  return nullptr;
}

// The exact decimal a fraction stands for: its text when it was read, else
// its double's binary value; nothing for an infinity or a NaN made here.
std::optional<Decimal> exact_decimal(const Number& n) {
  if (!n.literal.empty()) return decimal_of(n.literal);
  if (!std::isfinite(n.f)) return std::nullopt;
  return decimal_of(exact_text(n.f));
}

}  // namespace

bool Number::operator==(const Number& o) const {
  // An integer never equals a fraction here, so 1 and 1.0 differ; `Int` and `UInt`, however, are
  // compared with each other by value.
  const bool int_a = kind != Kind::Float, int_b = o.kind != Kind::Float;
  if (int_a != int_b) return false;
  if (int_a) {
    // The signs are settled before anything is cast to unsigned; otherwise -1 would turn into 2^64
    // - 1 and equal the largest `UInt`.
    const bool neg_a = kind == Kind::Int && i < 0, neg_b = o.kind == Kind::Int && o.i < 0;
    if (neg_a != neg_b) return false;
    if (neg_a) return i == o.i;
    const std::uint64_t a = kind == Kind::Int ? static_cast<std::uint64_t>(i) : u;
    const std::uint64_t b = o.kind == Kind::Int ? static_cast<std::uint64_t>(o.i) : o.u;
    return a == b;
  }
  // Two numbers made in the program compare as doubles, so infinities can be equal and NaN equals
  // nothing. Once either side has text, both go through their exact decimals.
  if (literal.empty() && o.literal.empty()) return f == o.f;
  const auto a = exact_decimal(*this), b = exact_decimal(o);
  if (!a || !b) return false;
  // Zero has no sign here, as -0.0 == 0.0 for doubles.
  if (a->digits.empty() && b->digits.empty()) return true;
  // "1e2" and "100.0" both reduce to digit "1" with exponent 2 and are equal.
  return *a == *b;
}

bool double_holds_exactly(std::string_view literal, double d) {
  if (!std::isfinite(d)) return false;
  const Decimal want = decimal_of(literal);
  // A literal too small for a double, such as "1e-400", still has digits and so is not held by 0.
  // Unlike in `Number::operator==`, the sign of zero counts.
  if (d == 0) return want.digits.empty() && want.negative == std::signbit(d);
  return decimal_of(exact_text(d)) == want;
}

// GCC 12 at -O3 reports the destruction of the moved-from Value below as a
// delete of an object that was never allocated (a false positive of its
// -Wfree-nonheap-object after inlining the variant's destructor).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
std::expected<Value, rec::RecordError> parse(std::string_view text) {
  auto node = common::detail::parse_json_tree(text, common::detail::Duplicates::KeepLast);
  if (!node) return std::unexpected(rec::RecordError{std::move(node.error().message), node.error().pos});
  // The result owns copies of its strings and literals, so `text` need not outlive it.
  return from_node(*node, text);
}
#pragma GCC diagnostic pop

std::string compact(const Value& value) {
  std::string out;
  write(value, out, -1);
  return out;
}

std::string pretty(const Value& value) {
  std::string out;
  write(value, out, 0);
  return out;
}

Value from_boost(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return nullptr;
    case json::kind::bool_: return v.get_bool();
    case json::kind::int64: return Number{Number::Kind::Int, v.get_int64(), 0, 0, {}};
    case json::kind::uint64: return Number{Number::Kind::UInt, 0, v.get_uint64(), 0, {}};
    case json::kind::double_: return Number{Number::Kind::Float, 0, 0, v.get_double(), {}};
    case json::kind::string: return std::string(v.get_string());
    case json::kind::array: {
      Array a;
      for (const auto& item : v.get_array()) a.push_back(from_boost(item));
      return a;
    }
    case json::kind::object: {
      Object o;
      // Members move from the Boost object's own order into byte order of their names.
      for (const auto& m : v.get_object()) o.insert_or_assign(std::string(m.key()), from_boost(m.value()));
      return o;
    }
  }
  return nullptr;
}

json::value to_boost(const Value& value) {
  return std::visit(
      [](const auto& x) -> json::value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x;
        } else if constexpr (std::is_same_v<T, Number>) {
          // Each integer kind maps to its own Boost kind, so the full signed and unsigned 64-bit
          // ranges survive. A fraction passes on only `f`, the double, which may differ from the
          // decimal in `literal`.
          if (x.kind == Number::Kind::Int) return x.i;
          if (x.kind == Number::Kind::UInt) return x.u;
          return x.f;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return json::string(x);
        } else if constexpr (std::is_same_v<T, Array>) {
          json::array a;
          for (const auto& item : x) a.push_back(to_boost(item));
          return a;
        } else {
          json::object o;
          for (const auto& [k, item] : x) o[k] = to_boost(item);
          return o;
        }
      },
      value.v);
}

}  // namespace quillmere::host::connect::client_json

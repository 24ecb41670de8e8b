/*
 * Reads one JSON text into a record::Node tree by recursive descent, and turns doubles back into
 * decimal text. A single cursor moves forward through the text, and the reading steps share it
 * together with the line count, the nesting depth and one fault slot. A step that fails fills the
 * slot and returns false, and its callers return at once, so the first fault is the one reported.
 * Arrays and objects call back into the general value step for their children. The double writer
 * is independent of the parser and works from the shortest digits that std::to_chars gives.
 */
#include "common/json_parse.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "common/canonical.hpp"

namespace quillmere::common::detail {

using record::Node;
using record::Pos;

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is not a hex digit, which hex4() tests for before it uses the
// result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at s[i] (a non-ASCII lead byte), or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only encode ASCII in two bytes. Continuation
  // bytes and 0xF5 upwards fall through to 0 as well.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // The length must be checked before the later bytes are read, as a sequence may be cut off by
  // the end of the text. With the narrowed ranges, E0 80 80 fails on its second byte because 0x80
  // is below 0xA0.
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return len;
}

// Serves one run() over one text: the cursor is not reset and a fault is moved out. It holds a
// view, so the text must outlive it. Each reading method starts with i_ on the first byte of its
// token and, on success, leaves it just past the last.
class Parser {
 public:
  Parser(std::string_view text, Duplicates duplicates) : s_(text), duplicates_(duplicates) {}

  std::expected<Node, JsonFault> run() {
    Node root;
    if (!value(root)) return std::unexpected(std::move(fault_));
    skip_ws();
    // value() stops after the first complete value, so "1 2" and "nullx" are refused here and not
    // in the step that read the value.
    if (i_ < s_.size()) {
      fail_at(i_, "trailing characters");
      return std::unexpected(std::move(fault_));
    }
    return root;
  }

 private:
  std::string_view s_;
  Duplicates duplicates_ = Duplicates::Refuse;
  std::size_t i_ = 0;  // bytes consumed
  // line_ and line_start_ change only in skip_ws(). That suffices because a raw newline cannot be
  // part of an accepted token: inside a string it is refused as a control character.
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  int depth_ = 0;
  JsonFault fault_;

  bool eof() const { return i_ >= s_.size(); }

  // Position after the first `idx` bytes of the text (idx <= i_ + 1).
  Pos position_of(std::size_t idx) const {
    Pos p{line_, 0};
    std::size_t start = line_start_;
    // Looks at the bytes between the cursor and idx, so a fault at a newline counts that newline.
    // For a string broken by one after "ab, i_ is 3 and idx is 4, which gives the next line and
    // column 0.
    for (std::size_t k = i_; k < idx; ++k)
      if (s_[k] == '\n') {
        ++p.line;
        start = k + 1;
      }
    p.column = idx - start;
    return p;
  }
  Pos position() const { return position_of(i_); }

  // A fault at the byte at `idx`, or at the end of the text.
  bool fail_at(std::size_t idx, std::string message) {
    fault_.message = std::move(message);
    // The faulty byte counts as read, hence the + 1, while min() keeps a fault at the end of the
    // text on its last byte. In "[1 2]" the missing comma is noticed at index 3 and reported as
    // column 4; "tru" ends at column 3.
    fault_.pos = position_of(std::min(s_.size(), idx + 1));
    return false;
  }
  // For faults found after the offending text has been consumed, such as a bad surrogate escape or
  // a number out of range: the position is the cursor itself, with no further byte counted.
  bool fail_here(std::string message) {
    fault_.message = std::move(message);
    fault_.pos = position();
    return false;
  }

  void skip_ws() {
    while (i_ < s_.size() && is_ws(s_[i_])) {
      if (s_[i_] == '\n') line_start_ = i_ + 1, ++line_;
      ++i_;
    }
  }

  bool value(Node& out) {
    skip_ws();
    if (eof()) return fail_at(i_, "EOF while parsing a value");
    // src_begin and src_end form a half-open byte range in the text, taken after the white space
    // is skipped, so it covers the value alone.
    out.src_begin = i_;
    if (!value_at(out)) return false;
    out.src_end = i_;
    return true;
  }

  // Needs a byte at i_, which value() has checked. The first byte alone decides the kind, so no
  // step has to back up.
  bool value_at(Node& out) {
    switch (s_[i_]) {
      case 'n':
        out.kind = Node::Kind::Null;
        return ident("null", out);
      case 't':
        out.kind = Node::Kind::Bool;
        out.b = true;
        return ident("true", out);
      case 'f':
        out.kind = Node::Kind::Bool;
        out.b = false;
        return ident("false", out);
      case '"':
        out.kind = Node::Kind::String;
        if (!string(out.s)) return false;
        out.pos = position();
        return true;
      case '[':
        return array(out);
      case '{':
        return object(out);
      default:
        if (s_[i_] == '-' || is_digit(s_[i_])) return number(out);
        return fail_at(i_, "expected value");
    }
  }

  bool ident(std::string_view word, Node& out) {
    // The caller has already matched the first letter, so comparison starts at the second.
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (eof()) return fail_at(i_, "EOF while parsing a value");
      if (s_[i_] != word[k]) return fail_at(i_, "expected ident");
      ++i_;
    }
    out.pos = position();
    return true;
  }

  // Returns true even when there are no digits; callers must test count to refuse "1." or "1e".
  bool digits_after(std::size_t& count) {
    count = 0;
    while (!eof() && is_digit(s_[i_])) ++i_, ++count;
    return true;
  }

  bool number(Node& out) {
    const std::size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (eof()) return fail_at(i_, "EOF while parsing a value");
    if (s_[i_] == '0') {
      ++i_;
      // A leading zero must stand alone: "0", "0.5" and "0e1" pass, "01" does not.
      if (!eof() && is_digit(s_[i_])) return fail_at(i_, "invalid number");
    } else if (is_digit(s_[i_])) {
      while (!eof() && is_digit(s_[i_])) ++i_;
    } else {
      return fail_at(i_, "invalid number");
    }
    const std::size_t int_end = i_;
    bool is_integer = true;
    if (!eof() && s_[i_] == '.') {
      is_integer = false;
      ++i_;
      std::size_t n;
      digits_after(n);
      if (n == 0) return fail_at(i_, eof() ? "EOF while parsing a value" : "invalid number");
    }
    if (!eof() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_integer = false;
      ++i_;
      if (!eof() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      std::size_t n;
      digits_after(n);
      if (n == 0) return fail_at(i_, eof() ? "EOF while parsing a value" : "invalid number");
    }
    const std::string_view literal = s_.substr(start, i_ - start);
    out.pos = position();

    if (is_integer) {
      // The magnitude is read without its sign, so that 9223372036854775808 fits the unsigned form
      // and can still become the lowest int64 when a minus stood before it.
      const std::string_view mag = s_.substr(negative ? start + 1 : start, int_end - start - (negative ? 1 : 0));
      std::uint64_t u = 0;
      auto r = std::from_chars(mag.data(), mag.data() + mag.size(), u);
      if (r.ec == std::errc{}) {
        if (!negative) {
          if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            out.kind = Node::Kind::Int;
            out.i = static_cast<std::int64_t>(u);
          } else {
            out.kind = Node::Kind::UInt;
            out.u = u;
          }
          return true;
        }
        // A negative magnitude may reach 2^63, one more than a positive Int. Subtracting from 0 in
        // unsigned arithmetic avoids negating a signed value that has no positive counterpart.
        if (u != 0 && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          out.kind = Node::Kind::Int;
          out.i = static_cast<std::int64_t>(0 - u);
          return true;
        }
        // "-0" and integers beyond the 64-bit forms are read as doubles.
      }
    }
    out.kind = Node::Kind::Float;
    double d = 0;
    // The whole literal is converted, sign included, so "-0" gives -0.0.
    auto r = std::from_chars(literal.data(), literal.data() + literal.size(), d);
    // from_chars reports overflow and underflow with the same code and leaves d unset, so the
    // decimal exponent has to tell them apart: 1e400 is refused, -1e-400 becomes -0.0.
    if (r.ec == std::errc::result_out_of_range) {
      if (significant_exponent(literal) > 0) return fail_here("number out of range");
      d = negative ? -0.0 : 0.0;  // underflow reads as zero
    }
    out.f = d;
    return true;
  }

  // Decimal exponent of the first significant digit of a number literal.
  static long significant_exponent(std::string_view lit) {
    std::size_t k = lit.front() == '-' ? 1 : 0;
    long int_digits = 0;
    long first = std::numeric_limits<long>::min();
    long pos = 0;  // digits seen in the mantissa
    bool in_fraction = false;
    for (; k < lit.size() && lit[k] != 'e' && lit[k] != 'E'; ++k) {
      if (lit[k] == '.') {
        in_fraction = true;
        continue;
      }
      if (!in_fraction) ++int_digits;
      if (lit[k] != '0' && first == std::numeric_limits<long>::min()) first = pos;
      ++pos;
    }
    // A mantissa of zeros has no significant digit. The lowest long sends number() to its zero
    // branch however large the written exponent is.
    if (first == std::numeric_limits<long>::min()) return std::numeric_limits<long>::min();
    long exp = 0;
    if (k < lit.size()) {
      ++k;
      bool neg = false;
      if (lit[k] == '+' || lit[k] == '-') neg = lit[k++] == '-';
      // Clamping after each digit keeps the exponent bounded however many digits it is written
      // with.
      for (; k < lit.size(); ++k) exp = std::min<long>(exp * 10 + (lit[k] - '0'), 1'000'000'000L);
      if (neg) exp = -exp;
    }
    // For 0.001e400 there is one integer digit and the first non-zero digit has index 3, so the
    // result is 1 - 1 - 3 + 400 = 397. For 123e-400 it is 3 - 1 - 0 - 400 = -398.
    return int_digits - 1 - first + exp;
  }

  // Reads a string token starting at its opening quotation mark.
  bool string(std::string& out) {
    ++i_;  // opening quote
    while (true) {
      // Plain ASCII is gathered as a run and appended in one go; the loop stops at the bytes that
      // need a decision: quote, backslash, control character or non-ASCII.
      std::size_t run = i_;
      while (run < s_.size()) {
        const unsigned char c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(s_.data() + i_, run - i_);
      i_ = run;
      if (eof()) return fail_at(i_, "EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return fail_at(i_, "control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        const std::size_t len = utf8_sequence(s_, i_);
        if (len == 0) return fail_at(i_, "invalid unicode code point");
        out.append(s_.data() + i_, len);
        i_ += len;
        continue;
      }
      // Escape.
      ++i_;
      if (eof()) return fail_at(i_, "EOF while parsing a string");
      const char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t unit;
          if (!hex4(unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (eof()) return fail_at(i_, "EOF while parsing a string");
            if (s_[i_] != '\\') return fail_at(i_, "unexpected end of hex escape");
            ++i_;
            if (eof()) return fail_at(i_, "EOF while parsing a string");
            if (s_[i_] != 'u') return fail_at(i_, "unexpected end of hex escape");
            ++i_;
            std::uint32_t low;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(unit, out);
          break;
        }
        default:
          return fail_at(i_ - 1, "invalid escape");
      }
    }
  }

  // Reads exactly four digits, upper or lower case; "00e9" builds 0, 0, 14, 233. On failure the
  // cursor stays on the offending character, so the fault names it.
  bool hex4(std::uint32_t& unit) {
    unit = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return fail_at(i_, "EOF while parsing a string");
      const int h = hex_value(s_[i_]);
      if (h < 0) return fail_at(i_, "invalid escape");
      unit = unit * 16 + static_cast<std::uint32_t>(h);
      ++i_;
    }
    return true;
  }

  bool enter() {
    // Arrays and objects share this count, which bounds the recursion and so the stack: level 127
    // is read, level 128 is refused at its opening bracket. A failed parse never lowers depth_, as
    // it ends there.
    if (++depth_ > kJsonMaxDepth) return fail_at(i_, "recursion limit exceeded");
    return true;
  }

  bool array(Node& out) {
    out.kind = Node::Kind::Array;
    out.pos = position();
    if (!enter()) return false;
    ++i_;
    bool first = true;
    while (true) {
      skip_ws();
      if (eof()) return fail_at(i_, "EOF while parsing a list");
      if (s_[i_] == ']') break;
      // From the second item on a comma is required, and a bracket right after it is a trailing
      // comma. In "[,1]" the comma reaches value() and fails as "expected value".
      if (!first) {
        if (s_[i_] != ',') return fail_at(i_, "expected `,` or `]`");
        ++i_;
        skip_ws();
        if (eof()) return fail_at(i_, "EOF while parsing a value");
        if (s_[i_] == ']') return fail_at(i_, "trailing comma");
      }
      first = false;
      out.items.emplace_back();
      if (!value(out.items.back())) return false;
    }
    ++i_;
    out.end = position();
    --depth_;
    return true;
  }

  bool object(Node& out) {
    out.kind = Node::Kind::Table;
    out.pos = position();
    if (!enter()) return false;
    ++i_;
    // The NFC form of every key read so far: keys that are equal once
    // normalised are one key to the canonical writer, so they are duplicates.
    std::vector<std::string> norm;
    // Keys already read, as indices into `norm` (used once the object grows).
    struct KeyHash {
      // The set holds indices and looks the keys up through this pointer, so a key must be in norm
      // before its index is inserted. Pointing at the vector itself keeps this valid when norm
      // reallocates.
      const std::vector<std::string>* n;
      std::size_t operator()(std::size_t k) const { return std::hash<std::string>{}((*n)[k]); }
    };
    struct KeyEq {
      const std::vector<std::string>* n;
      bool operator()(std::size_t a, std::size_t b) const { return (*n)[a] == (*n)[b]; }
    };
    std::unordered_set<std::size_t, KeyHash, KeyEq> seen(0, KeyHash{&norm}, KeyEq{&norm});
    // Up to this many members, a plain scan replaces hashing; beyond it, lookups stay fast for
    // large objects.
    constexpr std::size_t kLinearLimit = 16;
    std::unordered_map<std::string, std::size_t> by_key;  // KeepLast, once the object grows
    bool first = true;
    while (true) {
      skip_ws();
      if (eof()) return fail_at(i_, "EOF while parsing an object");
      if (s_[i_] == '}') break;
      if (!first) {
        if (s_[i_] != ',') return fail_at(i_, "expected `,` or `}`");
        ++i_;
        skip_ws();
        if (eof()) return fail_at(i_, "EOF while parsing a value");
        if (s_[i_] == '}') return fail_at(i_, "trailing comma");
      }
      if (s_[i_] != '"') return fail_at(i_, "key must be a string");
      first = false;
      std::string key;
      if (!string(key)) return false;
      const Pos key_at = position();
      skip_ws();
      if (eof()) return fail_at(i_, "EOF while parsing an object");
      if (s_[i_] != ':') return fail_at(i_, "expected `:`");
      ++i_;
      if (duplicates_ == Duplicates::KeepLast) {
        // Byte-wise lookup of an earlier member of the same key.
        std::size_t earlier = out.members.size();
        if (out.members.size() < kLinearLimit) {
          for (std::size_t k = 0; k < out.members.size() && earlier == out.members.size(); ++k)
            if (out.members[k].first == key) earlier = k;
        } else {
          // Filled once, when a key arrives with 16 members present; later new keys are added one
          // by one below.
          if (by_key.empty())
            for (std::size_t k = 0; k < out.members.size(); ++k) by_key.emplace(out.members[k].first, k);
          if (auto it = by_key.find(key); it != by_key.end()) earlier = it->second;
        }
        Node v;
        if (!value(v)) return false;
        if (earlier < out.members.size()) {
          // Key position and order stay those of the first occurrence: {"a":1,"b":2,"a":3} yields
          // a = 3, then b = 2.
          out.members[earlier].second = std::move(v);
          continue;
        }
        // Must come before the append, which moves key away and changes the size used as its
        // index.
        if (!by_key.empty()) by_key.emplace(key, out.members.size());
        out.members.emplace_back(std::move(key), std::move(v));
        out.key_pos.emplace_back(key_at);
        continue;
      }
      out.members.emplace_back(std::move(key), Node{});
      out.key_pos.emplace_back(key_at);
      if (!value(out.members.back().second)) return false;

      // The member is complete; refuse it when its key was already present.
      if (duplicates_ == Duplicates::Keep) continue;
      const std::size_t idx = out.members.size() - 1;
      const std::string& written = out.members[idx].first;
      norm.push_back(is_ascii(written) ? written : canonical::nfc_normalize(written));
      bool repeated = false;
      if (idx < kLinearLimit) {
        for (std::size_t k = 0; k < idx && !repeated; ++k) repeated = norm[k] == norm[idx];
      } else {
        // The first 16 keys were compared by scanning and are known to differ, so they are entered
        // together when the 17th arrives. From then on a failed insert means a repeat.
        if (seen.empty())
          for (std::size_t k = 0; k < idx; ++k) seen.insert(k);
        repeated = !seen.insert(idx).second;
      }
      if (repeated) {
        // The key is reported as the member holds it, with escapes resolved but not normalised;
        // duplicate_key tells the caller that message is a key and not a sentence.
        fault_.message = out.members[idx].first;
        fault_.pos = key_at;
        fault_.duplicate_key = true;
        return false;
      }
    }
    ++i_;
    out.end = position();
    --depth_;
    return true;
  }
};

}  // namespace

std::expected<Node, JsonFault> parse_json_tree(std::string_view text, Duplicates duplicates) {
  return Parser(text, duplicates).run();
}

std::expected<Node, JsonFault> parse_json_tree(std::string_view text, bool allow_duplicate_keys) {
  return Parser(text, allow_duplicate_keys ? Duplicates::Keep : Duplicates::Refuse).run();
}

void format_double(double d, DoubleStyle style, std::string& out) {
  // Both zeros compare equal to 0, so the sign bit has to tell them apart.
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back to d; the longest such
  // text has 24 characters, well within the buffer.
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // "-d.ddde-XX"
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading plus sign, which to_chars writes for exponents of zero
  // and above.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  const int n = static_cast<int>(digits.size());
  if (style == DoubleStyle::Fixed || (exp >= -5 && exp <= 15)) {
    // The value is d.ddd times 10^exp. Digits "15" give 0.00015 for exp -4 (three zeros inserted),
    // 1500.0 for exp 3 (two zeros appended) and 1.5 for exp 0 (split after the first digit).
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else if (n <= exp + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exp + 1 - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exp + 1));
      out += '.';
      out.append(digits, static_cast<std::size_t>(exp + 1));
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  if (exp < 0)
    out += '-';
  else if (style == DoubleStyle::Canonical)
    out += '+';
  // Going through an int drops the zero padding of the exponent, so 1.5e-07 is written as 1.5e-7.
  out += std::to_string(exp < 0 ? -exp : exp);
}

}  // namespace quillmere::common::detail

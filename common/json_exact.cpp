#include "common/json_exact.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <utf8proc.h>

#include "common/canonical.hpp"

namespace quillmere::common::json_exact {

namespace json = boost::json;

namespace {

constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kInexact = "number cannot be held exactly";
constexpr std::string_view kDuplicate = "duplicate object member name";

// The decimal value of a number literal as 0.D x 10^exp, D its significant
// digits (no leading or trailing zeros; none for zero).
struct Significand {
  bool negative = false;
  int count = 0;
  char digits[17] = {};
  long exp = 0;
};

// False when the literal has more than 17 significant digits: no double's
// shortest form has that many, so such a text never denotes a double exactly.
bool significand(std::string_view lit, Significand& s) {
  std::size_t k = 0;
  if (k < lit.size() && lit[k] == '-') {
    s.negative = true;
    ++k;
  }
  long int_digits = 0;
  long position = 0;  // mantissa digits seen
  long first = -1;    // position of the first non-zero digit
  int zeros = 0;      // zeros seen after the last non-zero digit
  bool fraction = false;
  for (; k < lit.size() && lit[k] != 'e' && lit[k] != 'E'; ++k) {
    const char c = lit[k];
    if (c == '.') {
      fraction = true;
      continue;
    }
    if (!fraction) ++int_digits;
    if (c == '0') {
      if (first >= 0) ++zeros;
    } else {
      if (first < 0) first = position;
      if (s.count + zeros + 1 > 17) return false;
      for (; zeros > 0; --zeros) s.digits[s.count++] = '0';
      s.digits[s.count++] = c;
    }
    ++position;
  }
  if (first < 0) return true;  // zero, whatever its exponent
  long exp = 0;
  if (k < lit.size()) {
    ++k;
    bool neg = false;
    if (k < lit.size() && (lit[k] == '+' || lit[k] == '-')) neg = lit[k++] == '-';
    for (; k < lit.size(); ++k) exp = std::min<long>(exp * 10 + (lit[k] - '0'), 1'000'000'000L);
    if (neg) exp = -exp;
  }
  s.exp = int_digits - first + exp;
  return true;
}

bool same(const Significand& a, const Significand& b) {
  return a.negative == b.negative && a.count == b.count && (a.count == 0 || a.exp == b.exp) &&
         std::string_view(a.digits, a.count) == std::string_view(b.digits, b.count);
}

bool is_ascii(std::string_view s) {
  unsigned char any = 0;
  for (char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// ---- member names -----------------------------------------------------------
// Names are compared in NFC, so one that is not in NFC is normalised first. A
// name that is not ASCII is refused when it is longer than a name has reason
// to be, or when it holds more than 30 non-starters in a row (the limit of
// stream-safe text, UAX #15): the composition of such a run is work that
// grows with the run and that no real name asks for.
constexpr std::size_t kMaxNameBytes = 16 * 1024;
constexpr int kMaxNonStarters = 30;
constexpr std::string_view kNameTooLong = "object member name too long";
constexpr std::string_view kNameNotStreamSafe = "object member name has more than 30 combining marks in a row";

// The code points whose NFC quick-check value is not Yes, from utf8proc's
// data: those that do not come back from NFC alone (No), and those that a
// canonical composition can take after another code point (Maybe): the last
// of each primary composite's decomposition, and the Hangul vowels and final
// consonants. Below U+0300 nothing is either.
struct QuickCheck {
  std::unordered_set<utf8proc_int32_t> no, maybe;
};

const QuickCheck& quick_check() {
  static const QuickCheck q = [] {
    QuickCheck out;
    for (utf8proc_int32_t cp = 0; cp <= 0x10FFFF; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      const auto* prop = utf8proc_get_property(cp);
      if (prop->decomp_seqindex == UINT16_MAX || prop->decomp_type != 0) continue;  // no canonical decomposition
      utf8proc_uint8_t one[4];
      const auto size = static_cast<std::size_t>(utf8proc_encode_char(cp, one));
      const std::string_view text(reinterpret_cast<const char*>(one), size);
      if (canonical::nfc_normalize(text) != text) {
        out.no.insert(cp);
        continue;
      }
      utf8proc_int32_t parts[8];
      const auto n = utf8proc_decompose_char(cp, parts, 8, UTF8PROC_DECOMPOSE, nullptr);
      if (n >= 2 && n <= 8) out.maybe.insert(parts[n - 1]);
    }
    for (utf8proc_int32_t cp = 0x1161; cp <= 0x1175; ++cp) out.maybe.insert(cp);
    // utf8proc also takes U+11A7, the base of the final consonants, after a
    // syllable.
    for (utf8proc_int32_t cp = 0x11A7; cp <= 0x11C2; ++cp) out.maybe.insert(cp);
    return out;
  }();
  return q;
}

enum class NameForm { Nfc, Other, NotStreamSafe };

// Whether a name is surely in NFC (the quick check answers Yes), may not be,
// or has too long a run of non-starters in its canonical decomposition.
NameForm name_form(std::string_view name) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  const auto size = static_cast<utf8proc_ssize_t>(name.size());
  bool nfc = true;
  int run = 0;
  int last_class = 0;
  for (utf8proc_ssize_t at = 0; at < size;) {
    utf8proc_int32_t cp = -1;
    const auto used = utf8proc_iterate(bytes + at, size - at, &cp);
    if (used <= 0 || cp < 0) return NameForm::Other;
    at += used;
    if (cp < 0x300) {  // starters that nothing composes with
      run = 0;
      last_class = 0;
      continue;
    }
    utf8proc_int32_t parts[8];
    const auto n = utf8proc_decompose_char(cp, parts, 8, UTF8PROC_DECOMPOSE, nullptr);
    if (n < 1 || n > 8) return NameForm::Other;
    for (utf8proc_ssize_t k = 0; k < n; ++k) run = utf8proc_get_property(parts[k])->combining_class != 0 ? run + 1 : 0;
    if (run > kMaxNonStarters) return NameForm::NotStreamSafe;
    const int cls = utf8proc_get_property(cp)->combining_class;
    if (cls != 0 && last_class > cls) nfc = false;
    last_class = cls;
    if (nfc && (quick_check().maybe.contains(cp) || quick_check().no.contains(cp))) nfc = false;
  }
  return nfc ? NameForm::Nfc : NameForm::Other;
}

// The member names of the open objects, in one arena; an object past a few
// members also gets a hash set of its names' indices. Kept per thread and
// reused, so reading a message allocates for the value alone.
struct Name {
  std::size_t offset;
  std::size_t size;
};
struct Scratch;
struct NameHash {
  const Scratch* s;
  std::size_t operator()(std::size_t k) const;
};
struct NameEq {
  const Scratch* s;
  bool operator()(std::size_t a, std::size_t b) const;
};
using NameSet = std::unordered_set<std::size_t, NameHash, NameEq>;
struct Frame {
  std::size_t first;  // index of the object's first name
  std::unique_ptr<NameSet> set;
};
struct Scratch {
  std::string arena;
  std::vector<Name> names;
  std::vector<Frame> frames;
  std::string key;
  std::string number;
  std::string normal;

  std::string_view name(std::size_t k) const { return std::string_view(arena).substr(names[k].offset, names[k].size); }
  void clear() {
    arena.clear();
    names.clear();
    frames.clear();
    key.clear();
    number.clear();
    // A very large message does not keep its buffers for the thread's life.
    constexpr std::size_t kKeep = 64 * 1024;
    if (arena.capacity() > kKeep) std::string().swap(arena);
    if (names.capacity() > kKeep / sizeof(Name)) std::vector<Name>().swap(names);
    if (number.capacity() > kKeep) std::string().swap(number);
    if (key.capacity() > kKeep) std::string().swap(key);
  }
};
std::size_t NameHash::operator()(std::size_t k) const { return std::hash<std::string_view>{}(s->name(k)); }
bool NameEq::operator()(std::size_t a, std::size_t b) const { return s->name(a) == s->name(b); }

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Builds the value on a value_stack from the parser's events, reading numbers
// exactly and refusing repeated member names.
class Handler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  json::value_stack st;
  std::optional<ReadError> fault;

  Handler(json::storage_ptr sp, unsigned char* buffer, std::size_t size)
      : st(std::move(sp), buffer, size), s_(scratch()) {
    s_.clear();
  }
  ~Handler() { s_.clear(); }
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    s_.frames.push_back(Frame{s_.names.size(), nullptr});
    return true;
  }
  bool on_object_end(std::size_t n, json::error_code&) {
    s_.names.resize(s_.frames.back().first);
    s_.arena.resize(s_.names.empty() ? 0 : s_.names.back().offset + s_.names.back().size);
    s_.frames.pop_back();
    st.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    s_.key.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    std::string_view name(s.data(), s.size());
    if (!s_.key.empty()) {
      s_.key.append(name);
      name = s_.key;
    }
    if (!is_ascii(name)) {
      if (name.size() > kMaxNameBytes) return fail(ReadError::Kind::Syntax, kNameTooLong, ec);
      const NameForm form = name_form(name);
      if (form == NameForm::NotStreamSafe) return fail(ReadError::Kind::Syntax, kNameNotStreamSafe, ec);
      if (form == NameForm::Other) {
        s_.normal = canonical::nfc_normalize(name);
        name = s_.normal;
      }
    }
    const bool fresh = remember(name);
    s_.key.clear();
    if (!fresh) return fail(ReadError::Kind::DuplicateMember, kDuplicate, ec);
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    s_.number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view s, json::error_code&) {
    // "-0" is the double -0.0, as every other reader of the system reads it.
    if (i == 0 && literal(s).front() == '-') {
      st.push_double(-0.0);
    } else {
      st.push_int64(i);
    }
    s_.number.clear();
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    st.push_uint64(u);
    s_.number.clear();
    return true;
  }
  bool on_double(double, json::string_view s, json::error_code& ec) {
    double d = 0;
    const NumberFit fit = read_double(literal(s), d);
    s_.number.clear();
    if (fit == NumberFit::OutOfRange) return fail(ReadError::Kind::OutOfRange, kOutOfRange, ec);
    if (fit == NumberFit::Inexact) return fail(ReadError::Kind::Inexact, kInexact, ec);
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  static constexpr std::size_t kLinearNames = 16;

  // Records a member name (in NFC) of the innermost object; false when it
  // was there.
  bool remember(std::string_view raw) {
    Frame& f = s_.frames.back();
    auto& names = s_.names;
    const std::size_t count = names.size() - f.first;
    if (!f.set && count < kLinearNames) {
      const char* arena = s_.arena.data();
      for (std::size_t k = f.first; k < names.size(); ++k)
        if (names[k].size == raw.size() && std::memcmp(arena + names[k].offset, raw.data(), raw.size()) == 0)
          return false;
      names.push_back(Name{s_.arena.size(), raw.size()});
      s_.arena.append(raw);
      return true;
    }
    if (!f.set) {
      f.set = std::make_unique<NameSet>(64, NameHash{&s_}, NameEq{&s_});
      for (std::size_t k = f.first; k < names.size(); ++k) f.set->insert(k);
    }
    names.push_back(Name{s_.arena.size(), raw.size()});
    s_.arena.append(raw);
    if (!f.set->insert(names.size() - 1).second) {
      names.pop_back();
      return false;
    }
    return true;
  }

  std::string_view literal(json::string_view last) {
    if (s_.number.empty()) return std::string_view(last.data(), last.size());
    s_.number.append(last.data(), last.size());
    return s_.number;
  }

  bool fail(ReadError::Kind kind, std::string_view message, json::error_code& ec) {
    fault = ReadError{kind, std::string(message)};
    // Any error code stops the parser; the fault above is what is reported.
    ec = json::error::exception;
    return false;
  }

  Scratch& s_;
};

// Whether `literal` is a JSON number (-?0(.0+)?[eE][+-]?digits) whose
// mantissa is zero; its exponent starts at `e`. Anything else is left as it
// is, so the text reads as badly as it did.
bool is_zero_with_exponent(std::string_view literal, std::size_t e) {
  std::size_t k = literal.front() == '-' ? 1 : 0;
  if (k >= e || literal[k] != '0') return false;
  if (++k < e) {
    if (literal[k] != '.' || k + 1 == e) return false;
    while (++k < e)
      if (literal[k] != '0') return false;
  }
  k = e + 1;
  if (k < literal.size() && (literal[k] == '+' || literal[k] == '-')) ++k;
  if (k == literal.size()) return false;
  for (; k < literal.size(); ++k)
    if (literal[k] < '0' || literal[k] > '9') return false;
  return true;
}

// The parser refuses an exponent beyond the int range before a number
// reaches the handler, yet a zero is zero whatever its exponent. The text
// with the exponent of every zero that has one written as 0, or nothing when
// no number is such a zero. Outside strings only number literals hold digits.
std::optional<std::string> zero_exponents_dropped(std::string_view text) {
  std::string out;
  bool changed = false;
  std::size_t copied = 0;
  const std::size_t n = text.size();
  const auto in_number = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  for (std::size_t k = 0; k < n;) {
    if (text[k] == '"') {
      for (++k; k < n && text[k] != '"'; ++k)
        if (text[k] == '\\') ++k;
      ++k;
      continue;
    }
    if (text[k] != '-' && (text[k] < '0' || text[k] > '9')) {
      ++k;
      continue;
    }
    const std::size_t begin = k;
    while (k < n && in_number(text[k])) ++k;
    const std::string_view literal = text.substr(begin, k - begin);
    const std::size_t e = literal.find_first_of("eE");
    if (e == std::string_view::npos || !is_zero_with_exponent(literal, e)) continue;
    out.append(text.substr(copied, begin + e + 1 - copied));
    out += '0';
    copied = k;
    changed = true;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string_view ReadError::class_name() const {
  switch (kind) {
    case Kind::Syntax: return "malformed_json";
    case Kind::OutOfRange: return "number_out_of_range";
    case Kind::Inexact: return "number_inexact";
    case Kind::DuplicateMember: return "duplicate_key";
  }
  return "malformed_json";
}

NumberFit read_double(std::string_view lit, double& out) {
  const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  Significand sent;
  const bool short_enough = significand(lit, sent);
  if (r.ec == std::errc::result_out_of_range || !std::isfinite(out)) return NumberFit::OutOfRange;
  if (r.ec != std::errc{} || r.ptr != lit.data() + lit.size()) return NumberFit::Inexact;
  if (!short_enough) return NumberFit::Inexact;
  if (out == 0) return sent.count == 0 ? NumberFit::Exact : NumberFit::OutOfRange;
  // Up to 15 significant digits a normal double always gives the decimal back.
  if (sent.count <= 15 && std::isnormal(out)) return NumberFit::Exact;
  // The shortest digits in scientific form: the plain form writes a large
  // whole number with all the digits of its exact binary value instead.
  char buf[32];
  const auto w = std::to_chars(buf, buf + sizeof buf, out, std::chars_format::scientific);
  Significand shortest;
  significand(std::string_view(buf, static_cast<std::size_t>(w.ptr - buf)), shortest);
  return same(sent, shortest) ? NumberFit::Exact : NumberFit::Inexact;
}

namespace {

std::expected<json::value, ReadError> read_once(std::string_view text, bool& exponent_overflow) {
  unsigned char temp[BOOST_JSON_STACK_BUFFER_SIZE];
  json::basic_parser<Handler> p(json::parse_options{}, json::storage_ptr(), temp, sizeof temp);
  p.handler().st.reset();
  json::error_code ec;
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = json::error::extra_data;
  if (ec) {
    if (p.handler().fault) return std::unexpected(std::move(*p.handler().fault));
    if (ec == json::error::exponent_overflow) {
      exponent_overflow = true;
      return std::unexpected(ReadError{ReadError::Kind::OutOfRange, std::string(kOutOfRange)});
    }
    return std::unexpected(ReadError{ReadError::Kind::Syntax, ec.message()});
  }
  return p.handler().st.release();
}

}  // namespace

std::expected<json::value, ReadError> read(std::string_view text) {
  bool exponent_overflow = false;
  auto value = read_once(text, exponent_overflow);
  if (!exponent_overflow) return value;
  // Read once more with the exponents of zeros tamed; an overflow left then
  // is a number beyond the double range.
  const auto tamed = zero_exponents_dropped(text);
  if (!tamed) return value;
  exponent_overflow = false;
  return read_once(*tamed, exponent_overflow);
}

}  // namespace quillmere::common::json_exact

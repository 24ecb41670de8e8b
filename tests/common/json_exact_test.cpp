#include "common/json_exact.hpp"
#include "common/canonical.hpp"
#include "common/json_parse.hpp"
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <utf8proc.h>

namespace json = boost::json;
namespace jx = quillmere::common::json_exact;
using JxKind = jx::ReadError::Kind;

namespace {

// The value read, written back in its shortest form ("i:" int64, "u:"
// uint64, "d:" double), or the refusal's class.
std::string exact_outcome(std::string_view text) {
  auto v = jx::read(text);
  if (!v) return std::string(v.error().class_name());
  char buf[40];
  switch (v->kind()) {
    case json::kind::int64: return "i:" + std::to_string(v->get_int64());
    case json::kind::uint64: return "u:" + std::to_string(v->get_uint64());
    case json::kind::double_: {
      auto r = std::to_chars(buf, buf + sizeof buf, v->get_double());
      return "d:" + std::string(buf, r.ptr);
    }
    default: return json::serialize(*v);
  }
}

}  // namespace

TEST(JsonExact, NumbersAreReadAsSentOrRefused) {
  struct Case {
    std::string_view text;
    std::string_view expect;
  };
  const Case cases[] = {
      // Integers keep their 64-bit forms; beyond them only a value a double
      // holds exactly is taken.
      {"9223372036854775807", "i:9223372036854775807"},
      {"9223372036854775809", "u:9223372036854775809"},
      {"18446744073709551615", "u:18446744073709551615"},
      {"-9223372036854775808", "i:-9223372036854775808"},
      {"18446744073709551616", "number_inexact"},
      {"-9223372036854775809", "number_inexact"},
      {"100000000000000000000", "d:1e+20"},
      // Correctly rounded (boost::json alone gives ...965e-143 here).
      {"1.3927926388013963e-143", "d:1.3927926388013963e-143"},
      {"0.1", "d:0.1"},
      {"0.30000000000000004", "d:0.30000000000000004"},
      {"-0", "d:-0"},
      {"-0.0e7", "d:-0"},
      {"5e-324", "d:5e-324"},
      {"1.7976931348623157e308", "d:1.7976931348623157e+308"},
      // Two-decimal amounts: 15 digits always fit, 16 only sometimes.
      {"9999999999999.99", "d:9999999999999.99"},
      {"12345678901234.57", "d:12345678901234.57"},
      {"99999999999999.99", "number_inexact"},
      {"0.10000000000000000555", "number_inexact"},
      {"1.00000000000000000000", "d:1"},
      // Beyond the double range either way.
      {"1e999", "number_out_of_range"},
      {"1e400", "number_out_of_range"},
      {"-1e400", "number_out_of_range"},
      {"1e-400", "number_out_of_range"},
      {"1.7976931348623159e308", "number_out_of_range"},
      {"1e99999999999999999999", "number_out_of_range"},
      {"1e2147483648", "number_out_of_range"},
      {"-1e-2147483649", "number_out_of_range"},
      // A zero is zero whatever its exponent, in any place of the document.
      {"0e2147483648", "d:0"},
      {"-0.000e-99999999999", "d:-0"},
      {R"({"a":"0e99999999999","b":[0E+99999999999]})", R"({"a":"0e99999999999","b":[0E0]})"},
      {"[0e2147483648,1e2147483648]", "number_out_of_range"},
      // Only a zero that is a number is read as zero: the rest reads as before.
      {"[0e2147483648,0e]", "malformed_json"},
      {"[0e2147483648,0e5e5]", "malformed_json"},
      {"[0e2147483648,00e5]", "malformed_json"},
      {"[0e2147483648,0.e5]", "malformed_json"},
      {"[0e2147483648,-0-0e5]", "malformed_json"},
      // Whole numbers between 10^16 and 10^22 are judged by their shortest
      // digits: JavaScript's form of 1.2345678901234567e20 is taken, a text
      // with more digits than the shortest form is not.
      {"1.234567890123456e19", "d:12345678901234561024"},
      {"123456789012345670000", "d:123456789012345667584"},
      {"9.0979769324741e16", "d:90979769324740992"},
      {"90979769324740992.0", "number_inexact"},
      {"12345678901234567890123", "number_inexact"},
  };
  for (const auto& c : cases) EXPECT_EQ(exact_outcome(c.text), c.expect) << c.text;
}

TEST(JsonExact, RandomAmountsArriveAsSentOrAreRefused) {
  // Any amount taken is the very decimal that was sent.
  std::mt19937_64 rng(47);
  int refused = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t cents = rng() % 100'000'000'000'000'000ULL;  // below 10^15 units
    std::string text = std::to_string(cents / 100) + "." + std::to_string(cents % 100 / 10) + std::to_string(cents % 10);
    auto v = jx::read(text);
    if (!v) {
      EXPECT_EQ(v.error().kind, JxKind::Inexact) << text;
      EXPECT_GE(text.size(), 17u) << "15 significant digits always fit: " << text;
      ++refused;
      continue;
    }
    // The shortest form that reads back to the double is the sent decimal
    // (less the fraction's trailing zeros).
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, v->get_double(), std::chars_format::fixed);
    std::string sent = text;
    while (sent.back() == '0') sent.pop_back();
    if (sent.back() == '.') sent.pop_back();
    EXPECT_EQ(std::string(buf, r.ptr), sent) << text;
  }
  EXPECT_GT(refused, 0);
}

TEST(JsonExact, RepeatedMembersAreRefusedAtAnyDepth) {
  struct Case {
    std::string_view text;
    bool refused;
  };
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const std::string wide_dup = wide + "\"k7\":0}";
  wide.back() = '}';
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","method":"initialize"})", true},
      {R"({"a":{"b":[{"c":1,"c":2}]}})", true},
      {R"({"\u00e9":1,"e\u0301":2})", true},  // equal once normalised
      {R"({"a":1,"\u0061":2})", true},         // equal once unescaped
      {wide_dup, true},
      {wide, false},
      {R"({"a":{"b":1},"b":{"a":2},"c":[{"a":1},{"a":2}]})", false},
  };
  for (const auto& c : cases) {
    auto v = jx::read(c.text);
    EXPECT_EQ(!v, c.refused) << c.text;
    if (!v) {
      EXPECT_EQ(v.error().kind, JxKind::DuplicateMember) << c.text;
      EXPECT_EQ(v.error().message, "duplicate object member name");
    }
  }
  EXPECT_EQ(jx::read("[1,").error().kind, JxKind::Syntax);
  EXPECT_EQ(jx::read("{} x").error().kind, JxKind::Syntax);
}

// What the host writes for a double (its compact and canonical forms, and
// boost::json's) is read back by its own reader as the same double, and so
// is JavaScript's way of writing a whole number below 10^21: the shortest
// digits followed by zeros (below 2^64 such a text is an integer, read as
// the integer it says).
TEST(JsonExact, WrittenDoublesReadBackAsTheSameNumber) {
  namespace detail = quillmere::common::detail;
  std::mt19937_64 rng(91);
  const auto check = [](double d) {
    std::vector<std::string> texts;
    for (auto style : {detail::DoubleStyle::Compact, detail::DoubleStyle::Canonical}) {
      std::string out;
      detail::format_double(d, style, out);
      texts.push_back(out);
    }
    texts.push_back(json::serialize(json::value(d)));
    const double whole = std::fabs(d);
    if (whole >= 0x1p64 && whole < 1e21 && whole == std::floor(whole)) {
      char buf[40];
      const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
      const std::string sci(buf, r.ptr);
      std::string digits;
      for (char c : sci.substr(0, sci.find('e'))) if (c != '.') digits += c;
      const int exp = std::stoi(sci.substr(sci.find('e') + 1));
      const std::size_t sign = d < 0 ? 1 : 0;
      texts.push_back(digits + std::string(static_cast<std::size_t>(exp + 1) - (digits.size() - sign), '0'));
    }
    for (const auto& text : texts) {
      auto v = jx::read(text);
      ASSERT_TRUE(v.has_value()) << text << ": " << v.error().message;
      ASSERT_TRUE(v->is_double()) << text;
      EXPECT_EQ(v->get_double(), d) << text;
    }
  };
  for (int i = 0; i < 100000; ++i) {
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d) && d != 0) check(d);
    // Whole numbers where the plain form and the shortest digits part ways.
    const double whole = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 24) + 1);
    check(i % 2 ? whole : -whole);
  }
  check(9.0979769324740992e16);
  check(1.234567890123456e19);
  check(5e-324);
}

// Member names are compared in NFC; a name that is not ASCII and longer than
// 16 KiB, or that holds more than 30 combining marks in a row, is refused
// before any normalisation.
TEST(JsonExact, MemberNamesAreComparedInNfcWithinBounds) {
  const auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t k = 0; k < n; ++k) out += piece;
    return out;
  };
  const std::string acute = "\xCC\x81", grave_below = "\xCC\x96";  // classes 230 and 220
  const auto object = [](const std::string& a, const std::string& b) {
    return "{\"" + a + "\":1,\"" + b + "\":2}";
  };
  struct Case {
    const char* name;
    std::string text;
    std::string outcome;  // "" taken, else the refusal's message
  };
  const std::string duplicate = "duplicate object member name";
  const std::string marks = "object member name has more than 30 combining marks in a row";
  const std::string too_long = "object member name too long";
  const std::vector<Case> cases = {
      {"marks_in_either_order", object("a" + acute + grave_below, "a" + grave_below + acute), duplicate},
      {"composed_and_decomposed", object("\xC3\xA9", "e" + acute), duplicate},
      {"hangul_syllable_and_jamo", object("\xEA\xB0\x80", "\xE1\x84\x80\xE1\x85\xA1"), duplicate},
      {"angstrom_sign", object("\xE2\x84\xAB", "\xC3\x85"), duplicate},
      {"kelvin_sign", object("K", "\xE2\x84\xAA"), duplicate},
      {"distinct", object("\xC3\xA9", "e"), ""},
      {"thirty_marks", object("a" + repeat(acute, 30), "b"), ""},
      {"thirty_one_marks", object("a" + repeat(acute, 31), "b"), marks},
      {"marks_from_decompositions", object(repeat("\xCD\x84", 16), "b"), marks},  // U+0344 is two marks
      {"marks_split_by_a_starter", object(repeat("a" + repeat(acute, 30), 100), "b"), ""},
      {"sixty_four_kib_of_marks", object("a" + repeat(acute + grave_below, 16 * 1024), "b"), too_long},
      {"sixteen_kib_of_marks", object("a" + repeat(acute + grave_below, 4 * 1024 - 1), "b"), marks},
      {"long_name", object(repeat("\xC3\xA9", 8 * 1024 + 1), "b"), too_long},
      {"long_ascii_name", object(repeat("x", 64 * 1024), "b"), ""},
      {"nested", "{\"a\":{\"" + repeat(acute, 31) + "\":1}}", marks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = jx::read(c.text);
    EXPECT_EQ(v ? std::string() : v.error().message, c.outcome);
    if (!v) {
      EXPECT_EQ(v.error().kind, c.outcome == duplicate ? JxKind::DuplicateMember : JxKind::Syntax);
    }
  }
}

// The reader's quick check only skips the normalisation of a name that is
// in NFC: every code point, and its canonical decomposition, are the same name
// as their NFC form.
TEST(JsonExact, NamesOutOfNfcAreAlwaysNormalised) {
  namespace canonical = quillmere::common::canonical;
  const auto utf8 = [](std::uint32_t cp) {
    std::string out;
    quillmere::common::append_utf8(cp, out);
    return out;
  };
  int changed = 0;
  for (std::uint32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string one = utf8(cp);
    utf8proc_int32_t parts[8];
    const auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), parts, 8, UTF8PROC_DECOMPOSE, nullptr);
    ASSERT_TRUE(n >= 1 && n <= 8) << std::hex << cp;
    std::string decomposed;
    for (utf8proc_ssize_t k = 0; k < n; ++k) quillmere::common::append_utf8(static_cast<std::uint32_t>(parts[k]), decomposed);
    for (const std::string& form : {one, decomposed}) {
      const std::string nfc = canonical::nfc_normalize(form);
      if (nfc == form) continue;
      ++changed;
      EXPECT_FALSE(jx::read("{\"" + form + "\":1,\"" + nfc + "\":2}").has_value()) << std::hex << cp;
    }
  }
  // Hangul: a syllable and a final consonant, as utf8proc composes them.
  for (std::uint32_t t = 0x11A7; t <= 0x11C2; ++t) {
    const std::string pair = utf8(0xAC00) + utf8(t);
    EXPECT_FALSE(jx::read("{\"" + pair + "\":1,\"" + canonical::nfc_normalize(pair) + "\":2}").has_value()) << std::hex << t;
  }
  EXPECT_GT(changed, 2000);
}

#include "common/json_exact.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <random>

#include <boost/json.hpp>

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

#pragma once
// Ids and argument numbers a client may send, for the process tests of the
// transports: each is either handed to the plugin and echoed back with the
// very value that was sent, or refused -32700 before anything runs.
#include <cmath>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "common/json_exact.hpp"

namespace quillmere::test::numbers {

struct Case {
  std::string_view literal;
  bool taken;
};

inline constexpr Case kArguments[] = {
    {"9223372036854775809", true},      // 2^63 + 1
    {"18446744073709551615", true},     // 2^64 - 1
    {"1.3927926388013963e-143", true},  // needs correct rounding
    {"0.1", true},
    {"-0", true},
    {"12345678901234.57", true},  // two-decimal amounts near 10^14
    {"99999999999999.98", true},
    {"99999999999999.99", false},     // no double holds it
    {"18446744073709551616", false},  // 2^64
    {"1e400", false},
    {"1e999", false},
    // Whole doubles between 10^16 and 10^22, judged by their shortest digits.
    {"123456789012345670000", true},  // JavaScript's form of 1.2345678901234567e20
    {"90979769324740992.0", false},   // its double's shortest form is 9.0979769324741e16
};

inline constexpr Case kIds[] = {
    {"9223372036854775809", true},
    {"1.5", true},
    {"\"call-7\"", true},
    {"1e400", false},
    {"18446744073709551616", false},
    {"1.234567890123456e19", true},
    {"9.0979769324741e16", true},
    {"90979769324740992.0", false},
    {"-0e2147483648", true},
};

// The value of a literal as the host reads it.
inline boost::json::value value_of(std::string_view literal) { return *common::json_exact::read(literal); }

// Same kind, same value, and the same sign of a zero.
inline bool same_number(const boost::json::value& a, const boost::json::value& b) {
  if (a.kind() != b.kind() || a != b) return false;
  return !a.is_double() || std::signbit(a.get_double()) == std::signbit(b.get_double());
}

// A tools/call of the fixture's echo tool with `{"x": <literal>}`.
inline std::string echo_call(std::string_view id, std::string_view literal) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"method":"tools/call","params":{"name":"echo","arguments":{"x":)" + std::string(literal) + "}}}";
}

// `args.x` of an echo answer (its text content holds the plugin's result).
inline boost::json::value echoed_x(const boost::json::value& answer) {
  const auto& text = answer.at("result").at("content").at(0).at("text").as_string();
  auto result = common::json_exact::read(std::string_view(text));
  if (!result) return nullptr;
  const auto* args = result->as_object().if_contains("args");
  if (!args || !args->is_object() || !args->as_object().contains("x")) return nullptr;
  return args->as_object().at("x");
}

}  // namespace quillmere::test::numbers

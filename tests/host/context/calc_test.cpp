// The exact-decimal calculator: its arithmetic, argument refusals, output
// rounding and expression language. Expected decimal texts were computed once
// with Python's decimal module (quantize with the named rounding, half to even
// for the last step of an inexact result) and are written here as data.
#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "common/json_pretty.hpp"
#include "host/context/calc.hpp"

namespace {

namespace calc = quillmere::host::context::calc;
namespace json = boost::json;

// Spliced into several refusals below, so names and order must match the message exactly.
const std::string kOps =
    "`expression`, `aggregate`, `weighted_sum`, `percent_of`, `percent_change`, `margin`, `round`";
// The same text is expected whether an expression, an aggregate or a weighted sum overflows.
const std::string kOverflow =
    "The computation exceeds Decimal's representable range (~28-29 significant digits). Split the calculation into "
    "smaller steps.";
const std::string kExprExample = "Example: {\"operation\": \"expression\", \"expression\": \"(12.5 + 7) * 2\"}";

// Turns a success or a refusal into one string, so a table row can expect either. Members are
// sorted while printing, which hides the order they are held in; ResultMembersAreHeldInNameOrder
// checks that separately.
std::string run_value(const json::value& args) {
  auto r = calc::run_calc(args);
  if (!r) return r.error().error_class + ": " + r.error().message;
  return quillmere::common::to_sorted_compact_json(*r);
}
// The JSON reader comes first here: a bare 12.50 reaches the calculator as the double 12.5, while
// a quoted "12.50" keeps its zero.
std::string run(std::string_view args) { return run_value(json::parse(args)); }

// The `result` text of an expression, or "class: message".
std::string expr(std::string_view expression) {
  // The object is built directly instead of parsed from text, so tabs, control characters and
  // non-ASCII letters arrive without JSON escaping.
  auto r = calc::run_calc(json::object{{"operation", "expression"}, {"expression", expression}});
  if (!r) return r.error().error_class + ": " + r.error().message;
  return std::string(r->at("result").as_string());
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Results are compared as text, so the number of fractional digits counts as much as the value:
// "2.5" and "2.50" are different answers.
TEST(Calc, ExpressionsEvaluateExactly) {
  // A quotient keeps at least the scale left after subtracting the divisor's from the dividend's:
  // 10.00 / 4 is 2.50, while 10 / 4 grows to 2.5. Products add their scales up to 28, so 0.25
  // times 1e-27 is 25 at scale 29 and drops to 2 at scale 28. Literals stop at 28 digits, so the
  // largest coefficient is reached through "* 10": adding 0.5 to ...330 has no room for the
  // fraction and rounds to the even ...330, adding 1.5 gives ...332, and adding 6 overflows.
  const std::pair<std::string, std::string> cases[] = {
      {"(12.5 + 7) * 2", "39.0"},
      {"1 / 3", "0.3333333333333333333333333333"},
      {"2 / 3", "0.6666666666666666666666666667"},  // last digit rounded
      {"-2 / 3", "-0.6666666666666666666666666667"},
      {"100 / 3", "33.333333333333333333333333333"},  // scale 27: 28 fractional digits do not fit
      {"1 / 7", "0.1428571428571428571428571429"},
      {"10 / 4", "2.5"},
      {"10.00 / 4", "2.50"},
      {"1234567.89 / 0.03", "41152263"},  // even at scale 0
      {"1 / .0000000000000000000000000003", "3333333333333333333333333333.3"},
      {"7922816251426433759354395033 / 0.3", "26409387504754779197847983443"},
      {".0000000000000000000000000001 / 3", "0"},  // rounds to zero, trailing zeros dropped
      {"1\t+2\n", "3"},
      {"8 - 2 - 1", "5"},
      {"8 / 2 / 2", "2"},
      {"--3", "3"},
      {"- 3", "-3"},
      {"2*-3", "-6"},
      {"-(1+2)", "-3"},
      {"- - -(2)", "-2"},
      {"5.", "5"},
      {".5", "0.5"},
      {"-0", "0"},
      {"-0.00", "0.00"},
      {"0 - 0.00", "0.00"},
      {"80.00 - 80.00", "0.00"},
      {"1.1 * 1.1", "1.21"},
      {"-0.5 * 0", "0"},
      {".0000000000000000000000000001", "0.0000000000000000000000000001"},  // scale 28
      {"0.12345678901234 * 0.123456789012345", "0.0152415787532380518366173373"},  // scale 29 -> 28
      {"0.25 * 0.000000000000000000000000001", "0.0000000000000000000000000002"},  // midpoint to even
      {"0.35 * 0.000000000000000000000000001", "0.0000000000000000000000000004"},
      {"0.00000000000001 * 0.000000000000001", "0.0000000000000000000000000000"},
      // 2^96 - 1 is the largest coefficient; the fraction gives way first.
      {"7922816251426433759354395033 * 10 + 5", "79228162514264337593543950335"},
      {"1.1 * 7922816251426433759354395033", "8715097876569077135289834536"},
      {"1.15 * 7922816251426433759354395033", "9111238689140398823257554288"},
      {"7922816251426433759354395033 * 10 + 0.5", "79228162514264337593543950330"},
      {"7922816251426433759354395033 * 10 + 1.5", "79228162514264337593543950332"},
      {".0000000000000000000000000001 + 7922816251426433759354395033", "7922816251426433759354395033.0"},
      {"7922816251426433759354395033 * 10 + 6", "calc_overflow: " + kOverflow},
      {"9999999999999999999999999999 * 10", "calc_overflow: " + kOverflow},
      {"-9999999999999999999999999999 * 10", "calc_overflow: " + kOverflow},
      {"1/0", "calc_domain_error: Division by zero."},
      {"1/0.00", "calc_domain_error: Division by zero."},
      {"0/0", "calc_domain_error: Division by zero."},
      {"1/0 + (", "calc_domain_error: Division by zero."},  // raised when performed, before the syntax error
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(expr(e), want) << e;
}

// Positions count from 0. Which refusal wins matters: a character outside the grammar is named as
// such even where an operator was due, so "2^3" differs from "2 3".
TEST(Calc, ExpressionRefusals) {
  // Blanks are skipped before the position is taken, so three spaces alone report 3, the end of
  // the text.
  auto e5 = [](int pos) {
    return "param_invalid: Expected a number, `(`, or unary `-` at position " + std::to_string(pos) +
           ". Example: \"(12.5 + 7) * 2\"";
  };
  // The offending character is quoted whole, even when it takes several bytes in UTF-8.
  auto e4 = [](std::string c, int pos) {
    return "param_invalid: Character `" + c + "` at position " + std::to_string(pos) +
           " is not allowed in a quillmere_calc expression. The grammar has NO identifiers, functions, or names "
           "\u2014 only decimal literals and `+ - * / ( )`. " +
           kExprExample;
  };
  // The rest is quoted as written, trailing blanks included: "1 ) \t" yields ") \t" at position 2.
  auto e11 = [](int pos, std::string rest) {
    return "param_invalid: Unexpected trailing input at position " + std::to_string(pos) + ": `" + rest + "`";
  };
  // Carries no position, and is also the answer when something other than a closing parenthesis
  // follows, as in "(1+2 3".
  const std::string e7 = "param_invalid: Unbalanced parentheses: expected `)`. Example: \"(12.5 + 7) * 2\"";
  // In "1.2.3" the literal ends before the second point, which leaves ".3" as trailing input. The
  // digit limit counts leading zeros: one before the point and 28 after it make 29, while the same
  // value written without the first zero is accepted in the test above.
  const std::pair<std::string, std::string> cases[] = {
      {"+5", e5(0)},
      {"", e5(0)},
      {"   ", e5(3)},
      {"1+", e5(2)},
      {"()", e5(1)},
      {"-", e5(1)},
      {"2 3", e11(2, "3")},
      {"1.2.3", e11(3, ".3")},
      {"1)", e11(1, ")")},
      {"1 ) \t", e11(2, ") \t")},
      {"(1+2", e7},
      {"(1+2 3", e7},
      {"2^3", e4("^", 1)},
      {"1,000", e4(",", 1)},
      {"1\u00a0+ 2", e4("\u00a0", 1)},  // white space, but not one of the four
      {"\u20ac5 + x", e4("\u20ac", 0)},
      {"1 + \u00e9", e4("\u00e9", 4)},
      {"1\v+2", e4("\v", 1)},
      {"0.0000000000000000000000000001",
       "param_invalid: Literal `0.0000000000000000000000000001` has 29 digits; the max is 28 significant digits per "
       "literal."},
      {".", "param_invalid: Could not parse literal `.`: Invalid decimal: no digits found"},
      {"1 + . * 2", "param_invalid: Could not parse literal `.`: Invalid decimal: no digits found"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(expr(e), want) << e;

  // A missing expression and one of the wrong type get different messages; only the first carries
  // an example.
  EXPECT_EQ(run(R"({"operation":"expression"})"), "param_invalid: `expression` is required for operation `expression`. " + kExprExample);
  EXPECT_EQ(run(R"({"operation":"expression","expression":12})"), "param_invalid: `expression` must be a string.");
}

TEST(Calc, ExpressionCaps) {
  const std::string e3 = "param_invalid: Expression exceeds 1000 characters.";
  const std::string e6 = "param_invalid: Expression exceeds the max parenthesis depth (32). Simplify the expression.";
  const std::string e9 =
      "param_invalid: Expression has more than 256 numeric literals; split the calculation into multiple calls.";
  // One digit, 997 blanks and "+1" make exactly 1000 characters, so blanks count towards the cap;
  // a single blank more is refused.
  const std::string thousand = "1" + std::string(997, ' ') + "+1";
  ASSERT_EQ(thousand.size(), 1000u);
  EXPECT_EQ(expr(thousand), "2");
  EXPECT_EQ(expr(thousand + " "), e3);
  EXPECT_EQ(expr(std::string(1001, '^')), e3);  // the length is checked before the characters

  // The accepted and refused inputs differ by one level, which pins the limit at exactly 32.
  EXPECT_EQ(expr(repeat("(", 32) + "7" + repeat(")", 32)), "7");
  EXPECT_EQ(expr(repeat("(", 33) + "7" + repeat(")", 33)), e6);
  EXPECT_EQ(expr(repeat("-(", 32) + "7" + repeat(")", 32)), "7");  // unary minus adds no depth
  // A long run of unary minus signs within the byte cap: no deep recursion.
  EXPECT_EQ(expr(std::string(999, '-') + "1"), "-1");

  // 255 times "1+" and a last "1" are 256 literals in 511 characters. The 257th brings the text to
  // 513, still far below the length cap, so the refusal can only come from the literal count.
  const std::string sum256 = repeat("1+", 255) + "1";
  EXPECT_EQ(expr(sum256), "256");
  EXPECT_EQ(expr(sum256 + "+1"), e9);
}

// Expects the whole result object, so echoed operands, counts and the rounding note are checked
// together with the number.
TEST(Calc, OperationsAndTheirResultObjects) {
  // Sums keep the largest scale, so 1.0, 1.00 and 3.5 add up to 5.50; of equal values the first is
  // given as minimum. percent_change divides by the signed start: from -0.5 to 0 is 0.5 / -0.5,
  // hence -100. Rounding to 3 places adds zeros only while the coefficient fits:
  // 792281625142643375935439503 takes two, but with .5 at the end it takes none. Operands of other
  // operations are not read, a null decimals counts as absent, and the expression is echoed with
  // its blanks.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"operation":"percent_of","percent":47,"of":12847})",
       R"({"of":"12847","operation":"percent_of","percent":"47","result":"6038.09"})"},
      {R"({"operation":"percent_of","percent":47,"of":12847,"decimals":2})",
       R"({"of":"12847","operation":"percent_of","percent":"47","result":"6038.09","rounding_applied":{"decimals":2,"mode":"half_up"}})"},
      {R"({"operation":"percent_of","percent":" 47 ","of":12.50,"decimals":0,"rounding":"floor"})",
       R"({"of":"12.5","operation":"percent_of","percent":"47","result":"5","rounding_applied":{"decimals":0,"mode":"floor"}})"},
      {R"({"operation":"aggregate","values":["1.0","1.00","3.5"]})",
       R"({"operation":"aggregate","result":{"count":3,"max":"3.5","mean":"1.8333333333333333333333333333","min":"1.0","sum":"5.50"},"values_count":3})"},
      {R"({"operation":"aggregate","values":["3.50","1","3.5","1.0"],"decimals":1})",
       R"({"operation":"aggregate","result":{"count":4,"max":"3.5","mean":"2.3","min":"1.0","sum":"9.0"},"rounding_applied":{"decimals":1,"mode":"half_up"},"values_count":4})"},
      {R"({"operation":"aggregate","values":[-5, "-5.000", 2]})",
       R"({"operation":"aggregate","result":{"count":3,"max":"2","mean":"-2.6666666666666666666666666667","min":"-5","sum":"-8.000"},"values_count":3})"},
      {R"({"operation":"weighted_sum","values":["1.5","2"],"weights":["10.00",3]})",
       R"({"operation":"weighted_sum","result":"21.000","values_count":2,"weights_count":2})"},
      {R"({"operation":"percent_change","from":80,"to":100})",
       R"({"from":"80","operation":"percent_change","result":"25.00","to":"100"})"},
      {R"({"operation":"percent_change","from":"-0.5","to":0})",
       R"({"from":"-0.5","operation":"percent_change","result":"-100","to":"0"})"},
      {R"({"operation":"margin","cost":80,"price":100})",
       R"({"cost":"80","operation":"margin","price":"100","result":{"margin_pct":"20.0","markup_pct":"25.00","profit":"20"}})"},
      {R"({"operation":"margin","cost":"80.00","price":"80.00"})",
       R"({"cost":"80.00","operation":"margin","price":"80.00","result":{"margin_pct":"0","markup_pct":"0","profit":"0.00"}})"},
      {R"({"operation":"round","value":"2.345","decimals":2})",
       R"({"operation":"round","result":"2.35","rounding_applied":{"decimals":2,"mode":"half_up"}})"},
      {R"({"operation":"round","value":"1.2","decimals":3})",
       R"({"operation":"round","result":"1.200","rounding_applied":{"decimals":3,"mode":"half_up"}})"},
      {R"({"operation":"round","value":"2.5","values":"junk","decimals":0})",
       R"({"operation":"round","result":"3","rounding_applied":{"decimals":0,"mode":"half_up"}})"},
      {R"({"operation":"round","values":["2.345","-2.345",7],"decimals":2,"rounding":"half_even"})",
       R"({"operation":"round","result":["2.34","-2.34","7.00"],"rounding_applied":{"decimals":2,"mode":"half_even"},"values_count":3})"},
      {R"({"operation":"round","value":"-0.004","decimals":2})",
       R"({"operation":"round","result":"0.00","rounding_applied":{"decimals":2,"mode":"half_up"}})"},
      // Zero-extension stops where the coefficient would leave 96 bits.
      {R"({"operation":"round","value":"792281625142643375935439503.5","decimals":3,"rounding":"half_even"})",
       R"({"operation":"round","result":"792281625142643375935439503.5","rounding_applied":{"decimals":3,"mode":"half_even"}})"},
      {R"({"operation":"round","value":"792281625142643375935439503","decimals":3})",
       R"({"operation":"round","result":"792281625142643375935439503.00","rounding_applied":{"decimals":3,"mode":"half_up"}})"},
      {R"({"operation":"expression","expression":"10 / 3","decimals":null,"rounding":"ceil","value":"not read"})",
       R"(param_invalid: `rounding` has no effect without `decimals` (0-10). Supply both together, or omit both for an exact, unrounded result. Example: {"operation": "percent_of", "percent": 47, "of": 12847, "decimals": 2, "rounding": "half_up"})"},
      {R"({"operation":"expression","expression":" 10 / 3 ","decimals":4,"rounding":"ceil","value":[1]})",
       R"({"expression":" 10 / 3 ","operation":"expression","result":"3.3334","rounding_applied":{"decimals":4,"mode":"ceil"}})"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(run(args), want) << args;
}

// The tool's answer shows the result's members in the order they are held:
// name order at every depth, including a rounding note added after the rest.
TEST(Calc, ResultMembersAreHeldInNameOrder) {
  // Each input asks for rounding, so the note added last has to end up in its sorted place. The
  // aggregate and margin cases also hold nested objects.
  const char* cases[] = {
      R"({"operation":"aggregate","values":["3.50","1"],"decimals":1})",
      R"({"operation":"margin","cost":80,"price":100,"decimals":2})",
      R"({"operation":"round","values":["2.345",7],"decimals":2})",
      R"({"operation":"expression","expression":"1/3","decimals":2,"rounding":"floor"})",
  };
  for (const char* args : cases) {
    auto r = calc::run_calc(json::parse(args));
    ASSERT_TRUE(r) << args;
    // serialize prints members in the order held and the other printer sorts them, so equal texts
    // mean that the held order is already sorted.
    EXPECT_EQ(json::serialize(*r), quillmere::common::to_sorted_compact_json(*r)) << args;
  }
}

// Calls round_to directly, without the zero-extension seen in the `round` operation: 2.3 at two
// places stays "2.3", while `round` turns 1.2 at three places into "1.200".
TEST(Calc, RoundingModes) {
  struct Case {
    const char* value;
    calc::Rounding mode;
    const char* want;
  };
  using R = calc::Rounding;
  // Half-even looks at the digit before an exact midpoint: 2.345 goes to 2.34 and 2.355 to 2.36,
  // but 2.3451 lies past the midpoint and goes up. Floor and ceil follow the number line, not the
  // size of the number, so -2.341 floors to -2.35 and -2.349 ceils to -2.34. A negative value that
  // rounds to zero loses its sign, and 9.995 carries into a new digit.
  const Case cases[] = {
      {"2.345", R::HalfUp, "2.35"},    {"-2.345", R::HalfUp, "-2.35"},  {"2.344", R::HalfUp, "2.34"},
      {"2.345", R::HalfEven, "2.34"},  {"2.355", R::HalfEven, "2.36"},  {"2.3451", R::HalfEven, "2.35"},
      {"2.349", R::Floor, "2.34"},     {"-2.341", R::Floor, "-2.35"},   {"2.341", R::Ceil, "2.35"},
      {"-2.349", R::Ceil, "-2.34"},    {"2.3", R::Floor, "2.3"},        {"-0.001", R::Ceil, "0.00"},
      {"9.995", R::HalfUp, "10.00"},   {"0.0000000000000000000000000005", R::HalfEven, "0.00"},
  };
  for (const auto& c : cases) {
    const auto d = calc::Decimal::parse(c.value);
    // Stops the test before the dereference below, which is not allowed on a failed parse.
    ASSERT_TRUE(d.has_value()) << c.value;
    EXPECT_EQ(calc::round_to(*d, 2, c.mode).to_string(), c.want) << c.value << " " << calc::rounding_name(c.mode);
  }
}

TEST(Calc, ArgumentRefusals) {
  // Listed in the order the message prints them, which is not alphabetical.
  const std::string valid_args =
      "operation, expression, values, weights, value, percent, of, from, to, cost, price, decimals, rounding";
  // The refused value is shown as JSON text, so a string keeps its quotes and 2.0 keeps its
  // fraction.
  auto m3 = [](std::string v) { return "param_invalid: `decimals` must be an integer 0-10, got " + v + "."; };
  // The label names the argument, with an index for list elements such as values[1]; the text is
  // the operand as written for strings and as printed by the JSON writer for bare numbers.
  auto m12 = [](std::string label, std::string text) {
    return "param_invalid: `" + label + "` value `" + text +
           "` is not a plain decimal number (digits, at most one `.`, optional leading `-`, \u226428 digits \u2014 no "
           "scientific notation, currency symbols, or thousands separators). Example: \"1234.56\".";
  };
  // Expected both when rounding comes without decimals and when rounding is null: a null rounding
  // still counts as given, unlike a null decimals.
  const std::string m6 =
      R"(param_invalid: `rounding` has no effect without `decimals` (0-10). Supply both together, or omit both for an exact, unrounded result. Example: {"operation": "percent_of", "percent": 47, "of": 12847, "decimals": 2, "rounding": "half_up"})";
  // With several unknown arguments, the one named is the first in byte order: "Values" comes
  // before "zz" although it was written later, as capitals sort first. Integers must be written as
  // such, so decimals 2.0 is refused. The 28-digit limit includes leading zeros and also bars the
  // largest 96-bit value as an operand, so the aggregate overflow is reached by adding
  // 7922816251426433759354395033 eleven times; ten times would still fit. When cost and price are
  // both zero, the price is reported.
  const std::pair<std::string, std::string> cases[] = {
      {"null", "param_invalid: quillmere_calc requires an object argument with an `operation` field. Valid operations: " +
                   kOps + R"(. Example: {"operation": "percent_of", "percent": 47, "of": 12847})"},
      {"[1]", "param_invalid: quillmere_calc requires an object argument with an `operation` field. Valid operations: " +
                  kOps + R"(. Example: {"operation": "percent_of", "percent": 47, "of": 12847})"},
      {R"({"operation":"expression","expression":"1+1","extra":1})",
       "param_invalid: Unknown argument `extra`. Valid arguments: " + valid_args + "."},
      {R"({"zz":1,"operation":"expression","Values":[],"expression":"1"})",
       "param_invalid: Unknown argument `Values`. Valid arguments: " + valid_args + "."},
      {R"({"operation":"round","value":1,"decimals":11})", m3("11")},
      {R"({"operation":"round","value":1,"decimals":-1})", m3("-1")},
      {R"({"operation":"round","value":1,"decimals":2.0})", m3("2.0")},
      {R"({"operation":"round","value":1,"decimals":2.5})", m3("2.5")},
      {R"({"operation":"round","value":1,"decimals":"10"})", m3("\"10\"")},
      {R"({"operation":"round","value":1,"decimals":true})", m3("true")},
      {R"({"operation":"round","value":1,"decimals":2,"rounding":3})", "param_invalid: `rounding` must be a string, got 3."},
      {R"({"operation":"round","value":1,"decimals":2,"rounding":"HALF_UP"})",
       "param_invalid: `rounding` must be one of half_up, half_even, floor, ceil; got `HALF_UP`."},
      {R"({"operation":"percent_of","percent":47,"of":12847,"rounding":"half_up"})", m6},
      {R"({"operation":"percent_of","percent":47,"of":12847,"rounding":null})", m6},
      {R"({"decimals":null})", "param_invalid: `operation` is required. Valid operations: " + kOps + "."},
      {R"({})", "param_invalid: `operation` is required. Valid operations: " + kOps + "."},
      {R"({"operation":["sum"]})", "param_invalid: `operation` must be a string, got [\"sum\"]. Valid operations: " + kOps + "."},
      {R"({"operation":"sum"})", "param_invalid: Unknown operation `sum`. Valid operations: " + kOps +
                                     R"(. Example: {"operation": "percent_of", "percent": 47, "of": 12847})"},
      {R"({"operation":"percent_of","of":1})", "param_invalid: `percent` is required for this operation."},
      {R"({"operation":"percent_of","percent":true,"of":1})",
       "param_invalid: `percent` must be a number or a numeric string, got true."},
      {R"({"operation":"percent_of","percent":{"a":null},"of":1})",
       "param_invalid: `percent` must be a number or a numeric string, got {\"a\":null}."},
      {R"({"operation":"aggregate","values":["1","1,000"]})", m12("values[1]", "1,000")},
      {R"({"operation":"aggregate","values":[1e20]})", m12("values[0]", "1e20")},
      {R"({"operation":"aggregate","values":[1.5e-7]})", m12("values[0]", "1.5e-7")},
      {R"({"operation":"percent_of","percent":"$5","of":1})", m12("percent", "$5")},
      {R"({"operation":"percent_of","percent":"+5","of":1})", m12("percent", "+5")},
      {R"({"operation":"percent_of","percent":"1 000","of":1})", m12("percent", "1 000")},
      {R"({"operation":"percent_of","percent":"","of":1})", m12("percent", "")},
      {R"({"operation":"percent_of","percent":"-","of":1})", m12("percent", "-")},
      {R"({"operation":"percent_of","percent":".","of":1})", m12("percent", ".")},
      {R"({"operation":"percent_of","percent":"1.2.3","of":1})", m12("percent", "1.2.3")},
      {R"({"operation":"percent_of","percent":"--1","of":1})", m12("percent", "--1")},
      {R"({"operation":"percent_of","percent":"00000000000000000000000000001","of":1})",
       m12("percent", "00000000000000000000000000001")},
      {R"({"operation":"aggregate"})", "param_invalid: `values` is required for this operation."},
      {R"({"operation":"aggregate","values":"1,2"})", "param_invalid: `values` must be an array."},
      {R"({"operation":"aggregate","values":[]})",
       "calc_domain_error: `aggregate` requires at least one element in `values`; got an empty list."},
      {R"({"operation":"weighted_sum","values":[1,2],"weights":[1,2,3]})",
       "param_invalid: `values` has 2 elements but `weights` has 3; they must match (e.g. hours \u00d7 rates)."},
      {R"({"operation":"weighted_sum","values":[],"weights":[]})",
       "calc_domain_error: `weighted_sum` requires at least one element."},
      {R"({"operation":"percent_change","from":"-0.00","to":5})",
       "calc_domain_error: `percent_change` from `0` is undefined (division by zero). Provide a nonzero `from`."},
      {R"({"operation":"margin","cost":"0.00","price":"0.00"})",
       "calc_domain_error: `margin` needs a nonzero `price` to compute margin % (division by zero)."},
      {R"({"operation":"margin","cost":"0.00","price":"12.5"})",
       "calc_domain_error: `margin` needs a nonzero `cost` to compute markup % (division by zero)."},
      {R"({"operation":"round","value":"2.345"})",
       R"(param_invalid: `round` requires `decimals` (0-10) — the target number of decimal places. Example: {"operation": "round", "value": "2.345", "decimals": 2, "rounding": "half_up"})"},
      {R"({"operation":"round","decimals":2})", "param_invalid: `round` requires `value` (scalar) or `values` (array)."},
      {R"({"operation":"round","values":[],"decimals":2})", "param_invalid: `round` on `values` needs at least one element."},
      {R"({"operation":"aggregate","values":["79228162514264337593543950335","1"]})",
       m12("values[0]", "79228162514264337593543950335")},
      {R"({"operation":"aggregate","values":["7922816251426433759354395033","7922816251426433759354395033","7922816251426433759354395033","7922816251426433759354395033","7922816251426433759354395033","7922816251426433759354395033","7922816251426433759354395033","7922816251426433759354395033","7922816251426433759354395033","7922816251426433759354395033","7922816251426433759354395033"]})",
       "calc_overflow: " + kOverflow},
      {R"({"operation":"weighted_sum","values":["9999999999999999999999999999"],"weights":[10]})",
       "calc_overflow: " + kOverflow},
  };
  // Compares the complete message, so a change of wording in the calculator has to be made here
  // too.
  for (const auto& [args, want] : cases) EXPECT_EQ(run(args), want) << args;
}

TEST(Calc, BareNumbersAreReadAsTheJsonReaderHoldsThem) {
  // Integers are held exactly up to the ends of the signed and unsigned 64-bit ranges. Anything
  // with a point or an exponent passes through a double: 1e2 becomes 100.0 and 12.50 loses its
  // last zero. Near 1234567890123456 doubles lie 0.25 apart, so .7 is held as .75 and its shortest
  // text ends in .8.
  const std::pair<const char*, const char*> cases[] = {
      {"12.50", "12.5"},  {"12.0", "12.0"},  {"0.1", "0.1"},
      {"1e2", "100.0"},   {"-0.0", "0.0"},   {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"}, {"0.00001", "0.00001"},
      {"1234567890123456.7", "1234567890123456.8"},  // the nearest double, in its shortest form
  };
  for (const auto& [number, want] : cases) {
    auto d = calc::decimal_arg(json::parse(number), "value");
    // The error text is read only on failure and the value below only on success.
    ASSERT_TRUE(d.has_value()) << number << " " << d.error().message;
    EXPECT_EQ(d->to_string(), want) << number;
  }
}

TEST(Calc, ListCaps) {
  // Exactly the maximum number of elements: 10000 times 0.01 gives 100.00, with the scale of the
  // elements kept, and the mean comes back to 0.01.
  json::array values(10000, json::value("0.01"));
  json::object args{{"operation", "aggregate"}, {"values", values}};
  EXPECT_EQ(run_value(args),
            R"({"operation":"aggregate","result":{"count":10000,"max":"0.01","mean":"0.01","min":"0.01","sum":"100.00"},"values_count":10000})");
  // One more is refused before any element is read, even the bad last one.
  values.emplace_back(true);
  // The object holds its own copy of the list, so the longer one has to be assigned again.
  args["values"] = values;
  // A complaint about the type of `true` here would mean that elements were read before the count
  // was checked.
  EXPECT_EQ(run_value(args), "param_invalid: `values` has 10001 elements; the max is 10000.");
}

TEST(Calc, DecimalTextAndComparison) {
  // Parsing keeps trailing zeros, since they carry the scale, but drops leading zeros, a bare
  // final point and the sign of a zero; a missing zero before the point is added.
  const std::pair<const char*, const char*> texts[] = {
      {"12.50", "12.50"}, {"0012", "12"}, {"-.5", "-0.5"}, {"5.", "5"}, {"-0.000", "0.000"},
      {"0.0000000000000000000000000001", "0.0000000000000000000000000001"},
  };
  for (const auto& [in, out] : texts) EXPECT_EQ(calc::Decimal::parse(in)->to_string(), out) << in;
  // The last value is 2^96, one more than the largest coefficient. Unlike the calculator's
  // arguments, parse sets no limit of 28 digits, which is why the 29-digit value one below it is
  // accepted afterwards.
  const std::pair<const char*, const char*> refused[] = {
      {"", "Invalid decimal: no digits found"},
      {".", "Invalid decimal: no digits found"},
      {"-", "Invalid decimal: no digits found"},
      {"1.2.3", "Invalid decimal: more than one decimal point"},
      {"1e5", "Invalid decimal: unexpected character"},
      {"79228162514264337593543950336", "Invalid decimal: value does not fit in 96 bits"},
  };
  for (const auto& [in, reason] : refused) EXPECT_EQ(calc::Decimal::parse(in).error(), reason) << in;
  EXPECT_TRUE(calc::Decimal::parse("79228162514264337593543950335").has_value());

  // Dereferences without a check, so it may be given only texts that are known to parse.
  auto d = [](const char* s) { return *calc::Decimal::parse(s); };
  // Equality goes by value and ignores the scale, although the two print differently; to_string
  // must be compared where the zeros matter.
  EXPECT_EQ(d("1.0"), d("1"));
  EXPECT_EQ(d("-0.00"), d("0"));
  EXPECT_LT(d("-2"), d("-1.5"));
  // Both have the coefficient 1 and differ only in scale, 28 against 27, so comparing coefficients
  // alone would call them equal.
  EXPECT_LT(d("0.0000000000000000000000000001"), d("0.000000000000000000000000001"));
  // The coefficients end in 334 and 335, but the left one has scale 1. Bringing the right one to
  // that scale would need a tenfold coefficient beyond 96 bits, so the comparison has to give the
  // right order even where the scales cannot be aligned within that width.
  EXPECT_LT(d("7922816251426433759354395033.4"), d("79228162514264337593543950335"));
}

}  // namespace

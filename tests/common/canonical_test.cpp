/*
 * Pins the exact bytes of the canonical JSON writer, the digests made from them, the NFC
 * normaliser, and what the strict reader accepts or refuses, with its error positions. Much of it
 * is tables, whose rows run through one shared body. Writer rows pass through the strict reader
 * first, so a reader fault fails them as well; values that JSON text cannot carry are built in
 * code. The normaliser is also compared with utf8proc on seeded random text.
 */
#include "common/canonical.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include <utf8proc.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "common/json_exact.hpp"
#include "common/text.hpp"

namespace json = boost::json;
using namespace quillmere::common::canonical;

namespace {

// A refused text is recorded as a failure without ending the test, and null is returned in place
// of the value.
json::value read(std::string_view text) {
  auto v = from_str_strict(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().text());
  return v ? *v : json::value{};
}

// `name` becomes part of the test's name, so it must be unique in its table and use only letters,
// digits and underscores.
struct CanonicalCase {
  const char* name;
  std::string input;  // JSON text read with the strict reader
  std::string expected;
};

class CanonicalWriter : public ::testing::TestWithParam<CanonicalCase> {};

TEST_P(CanonicalWriter, WritesExpectedBytes) {
  const auto& c = GetParam();
  EXPECT_EQ(to_canonical_json(read(c.input)), c.expected);
}

// The number rows fix where notation changes: 1e15 is written out and 1e16 is not, 1e-5 is written
// out and 1e-6 is not. A double keeps ".0" unless it has an exponent. "-0" reads as a double, so
// it comes out as -0.0, and 18446744073709551616, one past the largest unsigned 64-bit integer,
// becomes a double.
INSTANTIATE_TEST_SUITE_P(
    Cases, CanonicalWriter,
    ::testing::Values(
        // Keys by UTF-8 bytes: upper case before lower case, whatever the insertion order.
        CanonicalCase{"key_order", R"({"b":1,"a":2,"B":3})", R"({"B":3,"a":2,"b":1})"},
        CanonicalCase{"prefix_key_first", R"({"ab":1,"a":2,"":3})", R"({"":3,"a":2,"ab":1})"},
        // A decomposed key is written composed and sorts by the composed form (after "f").
        CanonicalCase{"key_nfc", "{\"e\\u0301\":1,\"f\":2,\"d\":3}", "{\"d\":3,\"f\":2,\"\xC3\xA9\":1}"},
        // Code point order, not UTF-16 order: U+FF61 sorts before U+1F600.
        CanonicalCase{"utf8_not_utf16_order", "{\"\\ud83d\\ude00\":1,\"\\uff61\":2}",
                      "{\"\xEF\xBD\xA1\":2,\"\xF0\x9F\x98\x80\":1}"},
        CanonicalCase{"nested_strings_nfc", "[{\"k\":[\"e\\u0301\"]}]", "[{\"k\":[\"\xC3\xA9\"]}]"},
        CanonicalCase{"escapes",
                      R"(["a\nb","\u001f","\u0000","\"\\","\b\f\r\t","/","\u2028","\u007f","\u00e9"])",
                      "[\"a\\nb\",\"\\u001f\",\"\\u0000\",\"\\\"\\\\\",\"\\b\\f\\r\\t\",\"/\",\"\xE2\x80\xA8\","
                      "\"\x7F\",\"\xC3\xA9\"]"},
        CanonicalCase{"escaped_key", R"({"a\"\n":true})", R"({"a\"\n":true})"},
        CanonicalCase{"no_whitespace", " { \"c\" : { \"b\" : null } , \"a\" : [ 1 ] } ",
                      R"({"a":[1],"c":{"b":null}})"},
        CanonicalCase{"empty_containers", R"({"o":{},"a":[],"f":false})", R"({"a":[],"f":false,"o":{}})"},
        CanonicalCase{"array_order_kept", "[3,1,2]", "[3,1,2]"},
        // Numbers keep the form they were read in.
        CanonicalCase{"int", "[5,-5,0]", "[5,-5,0]"},
        CanonicalCase{"double_keeps_point", "[5.0,5e0,100.0,0.0]", "[5.0,5.0,100.0,0.0]"},
        CanonicalCase{"minus_zero", "[-0.0,-0]", "[-0.0,-0.0]"},
        CanonicalCase{"fixed_range", "[1e15,1e-5,0.1,123.456,0.000012345,-1.5]",
                      "[1000000000000000.0,0.00001,0.1,123.456,0.000012345,-1.5]"},
        CanonicalCase{"exponent_range", "[1e16,1.5e-7,5e-324,1e-6,-2.5e20,1.7976931348623157e308]",
                      "[1e+16,1.5e-7,5e-324,1e-6,-2.5e+20,1.7976931348623157e+308]"},
        CanonicalCase{"integer_limits",
                      "[18446744073709551615,-9223372036854775808,9223372036854775807]",
                      "[18446744073709551615,-9223372036854775808,9223372036854775807]"},
        CanonicalCase{"beyond_integers_is_double", "[18446744073709551616,-9223372036854775809]",
                      "[1.8446744073709552e+19,-9.223372036854776e+18]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Canonical, ValuesBuiltInCode) {
  // JSON has no text for NaN or infinity, so both become null. The integer 7 and the double 7.0
  // stay distinct in this form.
  json::object o;
  o["z"] = std::numeric_limits<double>::quiet_NaN();
  o["y"] = std::numeric_limits<double>::infinity();
  o["x"] = std::uint64_t{7};
  o["w"] = 7.0;
  EXPECT_EQ(to_canonical_json(o), R"({"w":7.0,"x":7,"y":null,"z":null})");

  std::string buf = "prefix:";
  // The writer appends: what the buffer already holds must survive.
  write_canonical_json(json::value(nullptr), buf);
  EXPECT_EQ(buf, "prefix:null");

  // Keys equal only after NFC (built in code: the strict reader refuses them)
  // are both written; the stored form with the smaller bytes first.
  json::object twins;
  // The composed key is inserted first yet written second: the tie is settled by the stored bytes,
  // and 0x65 ("e") is below 0xC3.
  twins["\xC3\xA9"] = 1;
  twins["e\xCC\x81"] = 2;
  EXPECT_EQ(to_canonical_json(twins), "{\"\xC3\xA9\":2,\"\xC3\xA9\":1}");
  auto back = from_str_strict("{\"\\u00e9\":1,\"e\\u0301\":2}");
  ASSERT_FALSE(back.has_value());
  // The message names the second key as the text spelled it, decomposed, not in its normalised
  // form.
  EXPECT_EQ(back.error().text(), "duplicate object key \"e\xCC\x81\"");
}

TEST(Canonical, Digests) {
  EXPECT_EQ(canonical_digest(json::object{}), sha256_hex("{}"));
  // A literal value catches a change that the comparison above would miss, because there both
  // sides would move together.
  EXPECT_EQ(canonical_digest(json::object{}), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length 3 carries the null byte into the hash. The inequality below shows that
  // hashing does not stop at that byte, as it would if the text were taken as a C string.
  EXPECT_EQ(sha256_hex(std::string_view("a\0b", 3)), sha256_hex(std::string("a\0b", 3)));
  EXPECT_NE(sha256_hex(std::string_view("a\0b", 3)), sha256_hex("a"));
}

// The form by value makes every spelling of one number one text, as the
// arguments reach a plugin; numbers that differ stay apart; a value without
// an integral double keeps its canonical bytes (digests made before stay).
TEST(Canonical, NumbersByValue) {
  // Reads through json_exact instead of the strict reader; it refuses decimals that a double
  // cannot hold as written, as the end of this test shows.
  const auto exact = [](std::string_view text) {
    auto v = quillmere::common::json_exact::read(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::value{};
  };
  struct Case {
    const char* spelling;
    const char* by_value;
  };
  // Integral values are written as plain digits while they fit a 64-bit integer: 1.8e19 is below
  // 18446744073709551615 and is written out, 2e19 is above and keeps its exponent.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so its row shows that integers do
  // not pass through one.
  const Case cases[] = {
      {"1", "1"},
      {"1.0", "1"},
      {"1e0", "1"},
      {"1E0", "1"},
      {"10e-1", "1"},
      {"0.1e1", "1"},
      {"100e-2", "1"},
      {"-0", "0"},
      {"-0.0", "0"},
      {"0e5", "0"},
      {"-2.50e1", "-25"},
      {"1.5", "1.5"},
      {"15e-1", "1.5"},
      {"1e17", "100000000000000000"},
      {"100000000000000000", "100000000000000000"},
      {"9007199254740992.0", "9007199254740992"},
      {"9007199254740993", "9007199254740993"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9.2e18", "-9200000000000000000"},
      {"18446744073709551615", "18446744073709551615"},
      {"1.8e19", "18000000000000000000"},
      {"18000000000000000000", "18000000000000000000"},
      {"2e19", "2e+19"},
      {"20000000000000000000", "2e+19"},
      {"1e300", "1e+300"},
      {"\"1\"", "\"1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spelling);
    // The number sits in an array inside an object, so the conversion has to reach nested values.
    const auto v = exact(std::string("{\"n\":[") + c.spelling + "]}");
    EXPECT_EQ(to_canonical_json_by_value(v), std::string("{\"n\":[") + c.by_value + "]}");
    EXPECT_EQ(value_digest(v), sha256_hex(to_canonical_json_by_value(v)));
    // The two forms part only where an integral double is written.
    EXPECT_EQ(spells_numbers_apart(v), to_canonical_json(v) != to_canonical_json_by_value(v));
  }
  // The canonical form itself is unchanged: signatures and payload hashes rest on it.
  EXPECT_EQ(to_canonical_json(exact(R"({"n":1.0,"m":[-0,2e0]})")), R"({"m":[-0.0,2.0],"n":1.0})");
  // Integers, strings and nesting: the same bytes in both forms.
  const auto plain = exact(R"({"b":{"c":[1,-2,"3.0",true,null]},"a":9007199254740993,"d":1.25})");
  // "3.0" is a string and 1.25 is not integral, so neither is rewritten and both digests agree.
  EXPECT_FALSE(spells_numbers_apart(plain));
  EXPECT_EQ(value_digest(plain), canonical_digest(plain));
  // Spelling does not matter at any depth, but type does: the next line keeps the number 1 apart
  // from the string "1".
  EXPECT_EQ(value_digest(exact(R"({"a":[1.0,{"b":2e0}]})")), value_digest(exact(R"({"a":[1,{"b":2}]})")));
  EXPECT_NE(value_digest(exact(R"({"a":1})")), value_digest(exact(R"({"a":"1"})")));
  // Past 2^53 a decimal a double cannot hold as written is refused on
  // reading, so no spelling can round onto a neighbouring integer.
  for (const char* text : {R"({"n":9007199254740993.0})", R"({"n":1.8446744073709551615e19})"})
    EXPECT_FALSE(quillmere::common::json_exact::read(text).has_value()) << text;
}

TEST(Canonical, ParseDigestText) {
  const std::string lower(64, 'a');
  // 22 characters and 42 more make the 64 required, with digits and both letter cases present.
  const std::string mixed = "0123456789abcdefABCDEF" + std::string(42, 'F');
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  // The prefix must be exactly "sha256:" in lower case, followed by 64 hex digits and nothing
  // else; 63 or 65 digits, a "g", a leading space or a final newline are refused. Upper-case
  // digits are accepted and come back in lower case.
  const Case cases[] = {
      {"sha256:" + lower, lower},
      {"sha256:" + std::string(64, 'A'), lower},
      {"sha256:" + mixed, "0123456789abcdefabcdef" + std::string(42, 'f')},
      {"SHA256:" + lower, std::nullopt},
      {"sha256:" + lower + "\n", std::nullopt},
      {" sha256:" + lower, std::nullopt},
      {"sha256:" + lower.substr(1), std::nullopt},
      {"sha256:" + lower + "a", std::nullopt},
      {"sha256:" + lower.substr(1) + "g", std::nullopt},
      {"sha512:" + lower, std::nullopt},
      {lower, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sha256_digest(c.text), c.expected) << c.text;
}

TEST(Canonical, Nfc) {
  struct Case {
    std::string text, nfc;
  };
  // U+212B shows that NFC also replaces single characters, not only base and mark pairs. The row
  // with a null byte shows that length, not a terminator, ends the text.
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"e\xCC\x81", "\xC3\xA9"},                      // e + U+0301 -> U+00E9
      {"\xE2\x84\xAB", "\xC3\x85"},                   // U+212B ANGSTROM SIGN -> U+00C5
      {"\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80"},  // conjoining jamo -> U+AC00
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nfc_normalize(c.text), c.nfc);
    // is_nfc has to agree with the normaliser on each row, and normalised text must itself pass
    // the check.
    EXPECT_EQ(is_nfc(c.text), c.text == c.nfc);
    EXPECT_TRUE(is_nfc(c.nfc));
  }
  // Not UTF-8: kept as given and never reported as normalised.
  EXPECT_EQ(nfc_normalize("a\xFF"), "a\xFF");
  // So unchanged output from nfc_normalize does not by itself mean that a text is normalised:
  // ill-formed bytes also come back unchanged.
  EXPECT_FALSE(is_nfc("a\xFF"));
}

// The normaliser sorts each run of combining marks itself (utf8proc's own
// sort takes time quadratic in the run); its result is utf8proc's NFC on
// random text of marks of many classes, starters, Hangul and composites.
TEST(Canonical, NfcAgreesWithUtf8procAndTakesLongRuns) {
  // Combining marks outnumber base characters here, so short random texts often hold runs of marks
  // that need reordering. Precomposed letters and Hangul parts are mixed in so that decomposing
  // and recomposing are exercised too.
  const std::uint32_t pool[] = {
      'a',     'e',     'K',     0x00C5, 0x00E9, 0x0300, 0x0301, 0x0316, 0x0327, 0x031B, 0x0345, 0x0344,
      0x05B0,  0x05C1,  0x0591,  0x093C, 0x0928, 0x0B47, 0x0B3E, 0x0BC6, 0x0BBE, 0x0F71, 0x0F72, 0x0F73,
      0x1100,  0x1161,  0x11A8,  0xAC00, 0xAC01, 0x1E0A, 0x1E0C, 0x1E69, 0x212B, 0x212A, 0x2126, 0x20D2,
      0x1D15E, 0x1D165, 0x1D16E, 0x302A, 0x302F, 0x3099, 0x304B, 0xFB1D, 0x0958, 0x1B05, 0x1B35, 0x0CC6,
  };
  // The C++ standard fixes this generator's sequence for a given seed, so a failing round comes up
  // again on the next run.
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) quillmere::common::append_utf8(pool[rng() % std::size(pool)], text);
    utf8proc_uint8_t* mapped = nullptr;
    // The length is passed, so no terminating null is needed. The result is the byte count, or a
    // negative error code, and the buffer is allocated for the caller to free.
    const auto len = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                  static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                                  static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    ASSERT_GE(len, 0);
    const std::string expected(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(len));
    // Freed before the assertion below, which returns from the test on failure and would otherwise
    // leak the buffer.
    std::free(mapped);
    ASSERT_EQ(nfc_normalize(text), expected) << ::testing::PrintToString(text);
    EXPECT_EQ(is_nfc(text), text == expected);
  }
  // A run of 200,000 marks in falling classes (the worst order for a sort
  // by swaps) comes out sorted.
  std::string run = "a";
  // Each round adds U+0301 (class 230) and then U+0316 (class 220), four bytes in all, so the run
  // is 400,001 bytes long. Canonical order wants the lower class first, which moves every U+0316
  // ahead of every U+0301.
  for (int k = 0; k < 100000; ++k) run += "\xCC\x81\xCC\x96";  // classes 230 and 220
  const std::string nfc = nfc_normalize(run);
  EXPECT_EQ(nfc.substr(0, 2), "\xC3\xA1");  // a + U+0301 composed
  // "a" with one U+0301 takes three bytes and the composed letter two, hence one byte less. The
  // marks of class 220 between them do not block this, since their class is lower than 230.
  EXPECT_EQ(nfc.size(), run.size() - 1);
  EXPECT_EQ(nfc.substr(2, 4), "\xCC\x96\xCC\x96");
  // The 99,999 marks U+0301 left uncomposed come last, after all the class 220 marks.
  EXPECT_EQ(nfc.substr(nfc.size() - 4), "\xCC\x81\xCC\x81");
}

// ---- strict reader ----------------------------------------------------------

struct StrictCase {
  // For a duplicate key `detail` is the key with its escapes resolved; for malformed text it is
  // the whole message including the position. Accepted rows leave it empty.
  const char* name;
  std::string input;
  std::optional<StrictJsonError::Kind> kind;  // nothing: accepted
  std::string detail;                        // the key, or the full malformed text
};

class StrictReader : public ::testing::TestWithParam<StrictCase> {};

// Stops after the success check for accepted rows, since such a result has no error to examine.
TEST_P(StrictReader, AcceptsOrRefuses) {
  const auto& c = GetParam();
  auto r = from_str_strict(c.input);
  if (!c.kind) {
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return;
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, *c.kind);
  EXPECT_EQ(r.error().detail, c.detail);
  // This marker text must not show up in the message a caller gets, for either kind of refusal.
  EXPECT_EQ(r.error().text().find("quillmere-duplicate-key"), std::string::npos);
}

using K = StrictJsonError::Kind;
// Lines and columns count from 1, except that empty input reports column 0. Where a member is both
// a duplicate and badly written, the malformed value wins. The nesting rows mark the limit from
// both sides: 127 levels pass, and the 128th opening bracket is refused at its own column.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrictReader,
    ::testing::Values(
        StrictCase{"dup_top", R"({"a":1,"a":2})", K::DuplicateKey, "a"},
        StrictCase{"dup_equal_values", R"({"a":1,"a":1})", K::DuplicateKey, "a"},
        StrictCase{"dup_nested", R"([{"a":1},{"b":{"a":1,"c":2,"a":3}}])", K::DuplicateKey, "a"},
        StrictCase{"dup_key_with_quotes", R"({"a \"q\" b":1,"a \"q\" b":2})", K::DuplicateKey, "a \"q\" b"},
        StrictCase{"dup_through_escape", R"({"a":1,"\u0061":2})", K::DuplicateKey, "a"},
        StrictCase{"dup_in_large_object",
                   [] {
                     // Forty distinct keys come before the repeat of k7, so the duplicate must be
                     // found in an object with many members and far from its first use.
                     std::string s = "{";
                     for (int k = 0; k < 40; ++k) s += "\"k" + std::to_string(k) + "\":0,";
                     return s + "\"k7\":1}";
                   }(),
                   K::DuplicateKey, "k7"},
        // Keys equal after NFC are one key to the canonical writer.
        StrictCase{"nfc_equal_keys_are_duplicates", "{\"\\u00e9\":1,\"e\\u0301\":2}", K::DuplicateKey,
                   "e\xCC\x81"},
        // The value is read before the duplicate check.
        StrictCase{"dup_with_bad_value", R"({"a":1,"a":tru})", K::Malformed, "expected ident at line 1 column 15"},
        StrictCase{"dup_with_unfinished_value", R"({"a":1,"a":[1,)", K::Malformed,
                   "EOF while parsing a value at line 1 column 14"},
        StrictCase{"trailing_characters", "{} x", K::Malformed, "trailing characters at line 1 column 4"},
        StrictCase{"second_value", "1 2", K::Malformed, "trailing characters at line 1 column 3"},
        StrictCase{"trailing_newline", "{}\n", std::nullopt, ""},
        StrictCase{"surrounding_whitespace", " \t\r\n{\"a\":[1, 2]}\r\n\t ", std::nullopt, ""},
        StrictCase{"bom", "\xEF\xBB\xBF{}", K::Malformed, "expected value at line 1 column 1"},
        StrictCase{"form_feed_is_not_whitespace", "\f{}", K::Malformed, "expected value at line 1 column 1"},
        StrictCase{"empty", "", K::Malformed, "EOF while parsing a value at line 1 column 0"},
        StrictCase{"nesting_127", std::string(127, '[') + std::string(127, ']'), std::nullopt, ""},
        StrictCase{"nesting_128", std::string(128, '[') + std::string(128, ']'), K::Malformed,
                   "recursion limit exceeded at line 1 column 128"},
        StrictCase{"nesting_128_objects",
                   [] {
                     std::string s;
                     // Each level is five characters long, so the 128th brace stands at 127 * 5 +
                     // 1 = 636, the column expected below.
                     for (int k = 0; k < 128; ++k) s += "{\"a\":";
                     return s + "1" + std::string(128, '}');
                   }(),
                   K::Malformed, "recursion limit exceeded at line 1 column 636"},
        StrictCase{"position_on_later_line", "{\n  \"a\": x\n}", K::Malformed, "expected value at line 2 column 8"},
        StrictCase{"trailing_comma", "[1,]", K::Malformed, "trailing comma at line 1 column 4"},
        StrictCase{"trailing_comma_object", R"({"a":1,})", K::Malformed, "trailing comma at line 1 column 8"},
        StrictCase{"key_not_string", "{1:2}", K::Malformed, "key must be a string at line 1 column 2"},
        StrictCase{"missing_colon", R"({"a" 1})", K::Malformed, "expected `:` at line 1 column 6"},
        StrictCase{"missing_comma", "[1 2]", K::Malformed, "expected `,` or `]` at line 1 column 4"},
        StrictCase{"unclosed_object", R"({"a":1)", K::Malformed, "EOF while parsing an object at line 1 column 6"},
        StrictCase{"leading_zero", "01", K::Malformed, "invalid number at line 1 column 2"},
        StrictCase{"bare_minus", "-x", K::Malformed, "invalid number at line 1 column 2"},
        StrictCase{"huge_number", "1e400", K::Malformed, "number out of range at line 1 column 5"},
        StrictCase{"raw_control_in_string", "\"a\x01\"", K::Malformed,
                   "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        StrictCase{"bad_escape", R"("\q")", K::Malformed, "invalid escape at line 1 column 3"},
        StrictCase{"lone_surrogate", R"("\ud800x")", K::Malformed, "unexpected end of hex escape at line 1 column 8"},
        StrictCase{"invalid_utf8", "\"\xC3\x28\"", K::Malformed, "invalid unicode code point at line 1 column 2"},
        StrictCase{"unclosed_string", R"("abc)", K::Malformed, "EOF while parsing a string at line 1 column 4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StrictReader, NumberForms) {
  // Form and size choose the type: whole numbers that fit are integers, signed or, above the
  // signed range, unsigned; a point, an exponent, a minus zero or a value past 64 bits gives a
  // double.
  const auto v = read(R"([5, 5.0, -7, 18446744073709551615, 18446744073709551616, -0, 1e-400])");
  const auto& a = v.as_array();
  EXPECT_TRUE(a[0].is_int64());
  EXPECT_EQ(a[0].as_int64(), 5);
  EXPECT_TRUE(a[1].is_double());
  EXPECT_EQ(a[2].as_int64(), -7);
  EXPECT_TRUE(a[3].is_uint64());
  EXPECT_EQ(a[3].as_uint64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(a[4].is_double());
  ASSERT_TRUE(a[5].is_double());
  // Checked by sign bit because -0.0 == 0.0 is true, so a plain comparison could not tell whether
  // the sign was lost.
  EXPECT_TRUE(std::signbit(a[5].as_double()));
  ASSERT_TRUE(a[6].is_double());
  // Too small for a double reads as zero and is accepted, unlike 1e400, which the table above
  // expects to be refused as out of range.
  EXPECT_EQ(a[6].as_double(), 0.0);
}

TEST(StrictReader, ResolvesEscapesAndKeepsMembers) {
  const auto v = read(R"({"s":"\ud83d\ude00\/\u00e9","n":null,"t":true,"o":{"x":[]}})");
  const auto& o = v.as_object();
  // The two surrogate escapes join into one four-byte character, and the escaped slash becomes a
  // plain one.
  EXPECT_EQ(o.at("s").as_string(), "\xF0\x9F\x98\x80/\xC3\xA9");
  EXPECT_TRUE(o.at("n").is_null());
  EXPECT_TRUE(o.at("t").as_bool());
  EXPECT_TRUE(o.at("o").as_object().at("x").as_array().empty());
}

}  // namespace

namespace {

// JSON text is UTF-8: ill-formed bytes in a string built in code (for example
// a command-line argument echoed into an error document) come out as U+FFFD.
TEST(CanonicalIllFormed, BytesBecomeReplacementCharacters) {
  boost::json::object o;
  // 0xFF and 0xFE cannot occur in UTF-8, so the writer has to replace them, in the value here and
  // in the key below.
  o["id"] = "bad\xff" "id";
  o["k\xfe"] = 1;
  const std::string text = quillmere::common::canonical::to_canonical_json(o);
  // Each bad byte becomes one U+FFFD (EF BF BD) and the characters around it are kept.
  EXPECT_EQ(text, "{\"id\":\"bad\xEF\xBF\xBDid\",\"k\xEF\xBF\xBD\":1}");
  // The output has to be readable again: the strict reader refuses ill-formed UTF-8, so a byte
  // passed through unchanged would fail here.
  EXPECT_TRUE(quillmere::common::canonical::from_str_strict(text).has_value());
}

}  // namespace

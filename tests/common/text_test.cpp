#include "common/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace common = quillmere::common;

TEST(Text, TrimUnicodeWhitespace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"  \t\n\r\v\f", ""},
      {" a b ", "a b"},
      {"\xC2\x85x\xC2\xA0", "x"},                           // NEL, NBSP
      {"\xE2\x80\x80\xE2\x80\x8Ax\xE3\x80\x80", "x"},       // U+2000, U+200A, U+3000
      {"\xE2\x80\xA8x\xE2\x80\xA9\xE2\x80\xAF", "x"},       // U+2028, U+2029, U+202F
      {"\xE1\x9A\x80x\xE2\x81\x9F", "x"},                   // U+1680, U+205F
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space is not White_Space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                   // nor is the byte-order mark
      {" \xFF ", "\xFF"},                                   // ill-formed bytes stop trimming
      {" \xC2", "\xC2"},                                    // truncated sequence at the end
      {"\xE9\xA0\x80 ", "\xE9\xA0\x80"},                    // U+9800 ends in a byte like U+2000's lead
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(common::trim_unicode_ws(in), out) << common::debug_quote(in);
}

TEST(Text, AsciiLowerLeavesOtherBytesAlone) {
  EXPECT_EQ(common::ascii_lower("FaLSE \xC3\x89Z"), "false \xC3\x89z");
}

TEST(Text, Utf8ValidityAndLossyDecoding) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const std::vector<Case> cases = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", true, "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFFz", false, "a" + fffd + "z"},
      {"\xC0\xAF", false, fffd + fffd},              // overlong: two subparts
      {"\xED\xA0\x80", false, fffd + fffd + fffd},   // surrogate
      {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xE2\x82", false, fffd},                     // truncated: one maximal subpart
      {"\xF0\x9F\x98" "A", false, fffd + "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(common::debug_quote(c.in));
    EXPECT_EQ(common::is_valid_utf8(c.in), c.valid);
    EXPECT_EQ(common::utf8_lossy(c.in), c.lossy);
  }
}

TEST(Text, DebugQuote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"staging", "\"staging\""},
      {"say \"hi\" \\ 'x'", R"("say \"hi\" \\ 'x'")"},
      {std::string("\n\r\t\0", 4), R"("\n\r\t\0")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},                    // C1 control
      {"a\xC2\xA0" "b", R"("a\u{a0}b")"},             // non-breaking space
      {"\xE2\x80\x8B", R"("\u{200b}")"},              // zero-width space (format)
      {"\xCC\x81" "e", R"("\u{301}e")"},              // combining acute accent
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80\""},
      {"a\xFFz", "\"a\xEF\xBF\xBDz\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(common::debug_quote(in), out);
}

namespace {

TEST(Text, EscapeForTerminal) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text, 100% fine", "plain text, 100% fine"},
      {"caf\xC3\xA9 e\xCC\x81 \xF0\x9F\x98\x80", "caf\xC3\xA9 e\xCC\x81 \xF0\x9F\x98\x80"},  // combining marks kept
      {"a\x1b[31mred", "a\\u{1b}[31mred"},
      {"x\ny\r\tz", "x\\ny\\r\\tz"},
      {std::string("n\0ul", 4), "n\\0ul"},
      {"del\x7f c1\xC2\x9b", "del\\u{7f} c1\\u{9b}"},
      {"line\xE2\x80\xA8sep", "line\\u{2028}sep"},
      {"rtl\xE2\x80\xAE" "x\xE2\x81\xA6", "rtl\\u{202e}x\\u{2066}"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
      {"back\\slash \"q\"", "back\\slash \"q\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quillmere::common::escape_for_terminal(in), out) << in;
}

}  // namespace

// The door rule of names from outside: everything a listing would show as
// nothing, or as another line, is refused; letters of any script and
// visible marks on a base are not.
TEST(Text, NameRefusal) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"api_token", std::nullopt},
      {"caf\xC3\xA9-e\xCC\x81", std::nullopt},  // a precomposed and a combining accent
      {"\xE6\x97\xA5\xE6\x9C\xAC", std::nullopt},
      {"", "is empty"},
      {std::string(129, 'k'), "is longer than 128 bytes"},
      {"a\xFF", "is not UTF-8"},
      {" a", "begins or ends with white space"},
      {"a\nb", "holds a control or invisible character"},
      {"a\xE2\x80\xA8" "b", "holds a control or invisible character"},  // U+2028
      {"a\xE2\x80\x8B" "b", "holds a control or invisible character"},  // zero-width space
      {"a\xE2\x80\xAE" "b", "holds a control or invisible character"},  // right-to-left override
      {"api\xCD\x8Ftoken", "holds a control or invisible character"},   // combining grapheme joiner
      {"api\xE3\x85\xA4token", "holds a control or invisible character"},  // Hangul filler
      {"base\xEF\xB8\x8Furl", "holds a control or invisible character"},   // variation selector
      {"k\xF3\xA0\x80\xA1", "holds a control or invisible character"},     // a tag character
      {"\xCC\xB8psa", "begins with a combining mark"},  // a long solidus over what precedes the name
  };
  for (const auto& [name, why] : cases) EXPECT_EQ(common::name_refusal(name, 128), why) << name;
}

#include "host/approval/display_text.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace quillmere::test {
namespace {

namespace ap = host::approval;

TEST(EscapeForDisplayTest, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a\r\nb", "a\nb"},
      {"a\tb", "a b"},
      {"x\x01\x1f\x7fy", "xy"},
      {"c1:\xC2\x85\xC2\x9F.", "c1:."},
      {"abc\xE2\x80\xAE" "def", "abc<U+202E>def"},
      {"soft\xC2\xADhyphen", "soft<U+00AD>hyphen"},
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x92\xBB", "\xF0\x9F\x91\xA8<U+200D>\xF0\x9F\x92\xBB"},
      {"tag\xF3\xA0\x80\x81", "tag<U+E0001>"},
      {"bom\xEF\xBB\xBF", "bom<U+FEFF>"},
      {"caf\xC3\xA9 \xE2\x80\x94 ok", "caf\xC3\xA9 \xE2\x80\x94 ok"},
      // U+2065 is unassigned, not in the list: it stays.
      {"\xE2\x81\xA5", "\xE2\x81\xA5"},
      // Plain text is kept whole; what follows a plain run is still read.
      {"", ""},
      {"plain text\nsecond line", "plain text\nsecond line"},
      {"ok\xFF", "ok\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(ap::escape_for_display(c.in), c.out) << c.in;
}

TEST(EscapeForDisplayTest, JsonNamesAndValues) {
  const auto v = boost::json::parse(R"({"na\u200bme": ["a\tb", 1, null, {"k": "\u202e"}]})");
  const auto out = ap::escape_json_for_display(v);
  EXPECT_EQ(boost::json::serialize(out), R"({"na<U+200B>me":["a b",1,null,{"k":"<U+202E>"}]})");
  EXPECT_NE(out, v);
}

std::string lines(int n, int width) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += '\n';
    s += std::string(static_cast<std::size_t>(width), 'x');
  }
  return s;
}

TEST(TruncateForDisplayTest, Table) {
  struct Case {
    std::string in, out;
  };
  const std::string sixteen = lines(16, 49);  // 16 lines, 799 chars
  const Case cases[] = {
      {sixteen + "x", sixteen + "x"},  // exactly 16 lines and 800 characters
      {lines(17, 1), lines(16, 1) + "…(truncated, 1 more line)"},
      {std::string(801, 'y'), std::string(800, 'y') + "…(truncated, 1 more char)"},
      {lines(20, 100), lines(16, 100).substr(0, 800) + "…(truncated, 815 more chars, 4 more lines)"},
      {lines(16, 1) + "\n", lines(16, 1) + "…(truncated, 1 more line)"},  // the empty last piece counts
      {std::string(802, 'y'), std::string(800, 'y') + "…(truncated, 2 more chars)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ap::truncate_for_display(c.in), c.out);
  // Characters, not bytes.
  std::string wide;
  for (int i = 0; i < 801; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(ap::truncate_for_display(wide), wide.substr(0, 1600) + "…(truncated, 1 more char)");
}

}  // namespace
}  // namespace quillmere::test

#include "host/approval/display_text.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "host/approval/payload.hpp"
#include "host/approval/prompt_text.hpp"
#include "host/approval/requests_feed.hpp"

namespace quillmere::test {
namespace {

namespace ap = host::approval;

TEST(EscapeForDisplayTest, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      // A CR that ends a line before its LF goes; every other character that
      // is not printable is shown, never dropped: two texts that differ do
      // not look alike.
      {"a\r\nb", "a\nb"},
      {"a\rb\r", "a<U+000D>b<U+000D>"},
      {"a\r\r\nb", "a<U+000D>\nb"},
      {"a\tb", "a\tb"},
      {"x\x01\x1f\x7fy", "x<U+0001><U+001F><U+007F>y"},
      {std::string("nul\0bs\x08" "del\x7f", 11), "nul<U+0000>bs<U+0008>del<U+007F>"},
      {"esc\x1b[2Jx", "esc<U+001B>[2Jx"},
      {"rm -rf /tmp/cache/\x7f\x7f\x7f", "rm -rf /tmp/cache/<U+007F><U+007F><U+007F>"},
      {"c1:\xC2\x80\xC2\x85\xC2\x9B\xC2\x9F.", "c1:<U+0080><U+0085><U+009B><U+009F>."},
      {"line\xE2\x80\xA8sep\xE2\x80\xA9", "line<U+2028>sep<U+2029>"},
      {"abc\xE2\x80\xAE" "def", "abc<U+202E>def"},
      {"soft\xC2\xADhyphen", "soft<U+00AD>hyphen"},
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x92\xBB", "\xF0\x9F\x91\xA8<U+200D>\xF0\x9F\x92\xBB"},
      {"tag\xF3\xA0\x80\x81", "tag<U+E0001>"},
      {"bom\xEF\xBB\xBF", "bom<U+FEFF>"},
      // Characters a text shows as nothing: the combining grapheme joiner, a
      // Hangul filler, variation selectors (also of the supplement).
      {"cache\xCD\x8F/", "cache<U+034F>/"},
      {"a\xE3\x85\xA4" "b", "a<U+3164>b"},
      {"x\xEF\xB8\x8Fy\xF3\xA0\x84\x80", "x<U+FE0F>y<U+E0100>"},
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
  const auto v = boost::json::parse(R"({"na\u200bme": ["a\u007fb", 1, null, {"k": "\u202e\u2028"}]})");
  const auto out = ap::escape_json_for_display(v);
  EXPECT_EQ(boost::json::serialize(out), R"({"na<U+200B>me":["a<U+007F>b",1,null,{"k":"<U+202E><U+2028>"}]})");
  EXPECT_NE(out, v);
}

// What the plugin would receive, shown on every surface a person approves
// from: the terminal listing's parameters and summary, the `approvals --json`
// document (whose payload the phone's pending list carries as it is). Each
// character that is not printable shows as its escape; none vanishes.
TEST(EscapeForDisplayTest, EverySurfaceShowsWhatIsNotPrintable) {
  ap::GatedCall call;
  call.plugin = "psa";
  call.action = "psa_run";
  call.summary = std::string("run\0 it\x08\x7f now", 13);
  call.args = boost::json::object{{"cmd", "rm -rf /tmp/cache/\x7f\x7f"},
                                  {"c1", "a\xC2\x9B" "31m"},
                                  {"sep", "x\xE2\x80\xA8y"}};
  const auto payload = ap::payload::build_render_payload(call, "n1", 120, std::nullopt, "");
  const std::string params = "{\"c1\":\"a<U+009B>31m\",\"cmd\":\"rm -rf /tmp/cache/<U+007F><U+007F>\","
                             "\"sep\":\"x<U+2028>y\"}";
  EXPECT_EQ(payload.params_preview, params);
  EXPECT_EQ(payload.summary, "run<U+0000> it<U+0008><U+007F> now");
  const std::string prompt = ap::render_prompt_text(payload);
  EXPECT_NE(prompt.find("/tmp/cache/<U+007F><U+007F>"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("Effect:  run<U+0000> it<U+0008><U+007F> now"), std::string::npos) << prompt;
  const auto listed = ap::list_pending_lines("/nonexistent-state-dir", {{"n1", payload, ""}}, {}, std::nullopt);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("params_preview").as_string(), params);
  EXPECT_EQ(listed[0].at("effect_summary").as_string(), payload.summary);
  for (const std::string& shown : {prompt, std::string(boost::json::serialize(listed[0]))})
    for (const char* raw : {"\x7f", "\xC2\x9B", "\xE2\x80\xA8", "\x08"})
      EXPECT_EQ(shown.find(raw), std::string::npos) << shown;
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

// The JSON and TOML documents of AI clients' configuration files: faithful
// reading, the one JSON layout, and TOML edits that keep every byte outside
// the table they touch.
#include <gtest/gtest.h>

#include <functional>

#include <boost/json.hpp>

#include "host/connect/client_json.hpp"
#include "host/connect/client_toml.hpp"

namespace {

namespace cj = quillmere::host::connect::client_json;
namespace ct = quillmere::host::connect::client_toml;

// `name` becomes part of the generated test's name, so it must be unique in the suite and hold
// only letters, digits and underscores; a space or hyphen is not accepted there.
struct CompactCase {
  const char* name;
  std::string input;
  std::string compact;
};

class ClientJsonCompact : public ::testing::TestWithParam<CompactCase> {};

// Checks two things per case: the exact compact text, and that this text parses back to an equal
// document. The second check would catch a writer and an expected string that agree on output
// which has lost something.
TEST_P(ClientJsonCompact, ReadsAndWritesBack) {
  const auto& c = GetParam();
  auto v = cj::parse(c.input);
  // An ASSERT, not an EXPECT: the next lines dereference `v`, which holds no document when parsing
  // failed.
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(cj::compact(*v), c.compact);
  // What was written reads back as the same document.
  auto again = cj::parse(cj::compact(*v));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *v);
}

// Expected texts have their keys in byte order, whatever order the input had: "Z" (5A) comes
// before "e" plus its combining accent (65 CC 81), and that before the composed letter (C3 A9).
// The large object has 17 distinct keys and repeats "k3" at its end; the later value wins but sits
// at the key's sorted place.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientJsonCompact,
    ::testing::Values(
        CompactCase{"RepeatedMemberKeepsLast", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        CompactCase{"RepeatedInLargeObject",
                    R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"ka":10,"kb":11,)"
                    R"("kc":12,"kd":13,"ke":14,"kf":15,"kg":16,"k3":"last"})",
                    R"({"k0":0,"k1":1,"k2":2,"k3":"last","k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"ka":10,"kb":11,)"
                    R"("kc":12,"kd":13,"ke":14,"kf":15,"kg":16})"},
        // Composed and decomposed forms stay two keys, ordered by their bytes.
        CompactCase{"KeysNeverNormalised", "{\"e\xCC\x81\":1,\"\xC3\xA9\":2,\"Z\":0}",
                    "{\"Z\":0,\"e\xCC\x81\":1,\"\xC3\xA9\":2}"},
        CompactCase{"IntegerBeyond64BitsAsRead", R"({"n":123456789012345678901234567890})",
                    R"({"n":123456789012345678901234567890})"},
        CompactCase{"InexactFractionAsRead", R"([0.1,0.10,1e-400])", R"([0.1,0.10,1e-400])"},
        // Exact or not, a number keeps its text: a double's shortest form can
        // be another decimal than the file's.
        CompactCase{"NumbersKeepTheirText",
                    R"([1.5,1E2,-0,1.0,18446744073709551615,-9223372036854775808,1234567890123456850245451776])",
                    R"([1.5,1E2,-0,1.0,18446744073709551615,-9223372036854775808,1234567890123456850245451776])"},
        CompactCase{"StringsEscapedNotNormalised", "[\"a\\u0001\\/\\\"\\n\\u00e9\"]",
                    "[\"a\\u0001/\\\"\\n\xC3\xA9\"]"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two spaces per level, members sorted at each level ("x" before "y" although the input has "y"
// first), array elements on their own lines, empty arrays and objects closed on the same line, and
// no newline after the last brace.
TEST(ClientJson, PrettyLayout) {
  auto v = cj::parse(R"({"b":[],"a":{"y":[1,{"z":null}],"x":{}},"c":"s"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(cj::pretty(*v),
            "{\n  \"a\": {\n    \"x\": {},\n    \"y\": [\n      1,\n      {\n        \"z\": null\n      }\n    ]\n  },\n"
            "  \"b\": [],\n  \"c\": \"s\"\n}");
}

// Columns count from 1 and point at the byte that cannot be accepted. In `{"a": 1,}` the comma is
// column 8 and the brace after it column 9, which is the one reported. A leading byte-order mark
// is not skipped for JSON: it fails at column 1.
TEST(ClientJson, StrictFaultsCarryLineAndColumn) {
  struct Case {
    std::string text;
    std::string error;
  };
  for (const Case& c : {
           Case{"{\n  // note\n  \"a\": 1\n}", "key must be a string at line 2 column 3"},
           Case{"{\"a\": 1,}", "trailing comma at line 1 column 9"},
           Case{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
       }) {
    auto v = cj::parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().text(), c.error);
  }
}

// Equality of numbers is tested apart from their text: integers stay distinct from fractions,
// while fractions are equal when they spell the same decimal.
TEST(ClientJson, NumbersCompareByValue) {
  auto a = cj::parse("[1, 1.0, 123456789012345678901234567890]");
  auto b = cj::parse("[1, 1.0, 123456789012345678901234567891]");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->array()->at(0), a->array()->at(1));  // an integer is not a float
  EXPECT_NE(a->array()->at(2), b->array()->at(2));  // digits beyond a double still count
  // Fractions compare by the decimal they spell, whatever the spelling.
  auto c = cj::parse("[1.0, 1.00, 10e-1, 0.1, -0.0, 1234567890123456850245451776]");
  ASSERT_TRUE(c);
  const auto& n = *c->array();
  EXPECT_EQ(n[0], n[1]);
  EXPECT_EQ(n[0], n[2]);
  // A number built from a double compares by the double's exact value, so a value with an exact
  // binary form, such as 1.0, equals its text form.
  EXPECT_EQ(n[0], cj::from_boost(boost::json::value(1.0)));
  EXPECT_NE(n[3], cj::from_boost(boost::json::value(0.1)));  // the double nearest 0.1 is not 0.1
  // Minus zero and zero are the same decimal, so the sign does not make them differ.
  EXPECT_EQ(n[4], cj::from_boost(boost::json::value(0.0)));
  EXPECT_EQ(n[5], cj::from_boost(boost::json::value(1234567890123456850245451776.0)));
  // 0.5 is a power of two and has an exact double; 0.1 has none, so the nearest double is a
  // slightly different decimal.
  EXPECT_TRUE(cj::double_holds_exactly("0.5", 0.5));
  EXPECT_FALSE(cj::double_holds_exactly("0.1", 0.1));
}

// ---- TOML -------------------------------------------------------------------------------------

std::vector<ct::Line> entry_lines(const std::string& profile) {
  // The lines carry no line ending, since the edit adds the ending the file uses. `profile` is put
  // between the quotes as it is, so pass only text that needs no TOML escaping.
  return {{"command = \"/usr/local/bin/quillmere\""},
          {"args = [\"serve\", \"--profile\", \"" + profile + "\"]"},
          {"env = { QUILLMERE_CONFIG_DIR = \"/home/user/.quillmere\" }"}};
}

// Uses EXPECT because an ASSERT cannot be used in a function that returns a value. After a parse
// failure the test is already marked failed and goes on with an empty document instead of
// dereferencing an error.
ct::Document doc_of(std::string text) {
  auto d = ct::parse(std::move(text));
  EXPECT_TRUE(d) << (d ? "" : d.error().text());
  return d ? std::move(*d) : ct::Document{};
}

// Packed with what an edit by lines would get wrong: an array over several lines with a comment
// inside, an inline table, a sub-table under its own header, a comment that belongs to the next
// header, a multi-line string holding a header-like line, and an unrelated table at the end.
constexpr std::string_view kCodex =
    "# Codex settings\n"
    "model = \"o4\"  # default model\n"
    "\n"
    "[mcp_servers.search]\n"
    "command = \"npx\"\n"
    "args = [\n"
    "  \"-y\",  # quiet\n"
    "  \"search-mcp\",\n"
    "]\n"
    "env = { API_KEY = \"sk-1\" }\n"
    "\n"
    "[mcp_servers.search.tools]\n"
    "allow = [\"find\"]\n"
    "\n"
    "# the docs server\n"
    "[mcp_servers.docs]\n"
    "command = \"docs\"\n"
    "note = '''\n"
    "[not_a_header]\n"
    "'''\n"
    "\n"
    "[profiles.fast]\n"
    "model = \"o4-mini\"\n";

// With no text to keep, the parent header is written as well, then a blank line, then the entry:
// header, blank, header and three key lines.
TEST(ClientToml, NewFileIsTheSixLines) {
  const auto d = doc_of("");
  EXPECT_EQ(ct::put_table(d, {"mcp_servers"}, "quillmere-work", entry_lines("work")),
            "[mcp_servers]\n\n[mcp_servers.quillmere-work]\ncommand = \"/usr/local/bin/quillmere\"\n"
            "args = [\"serve\", \"--profile\", \"work\"]\nenv = { QUILLMERE_CONFIG_DIR = \"/home/user/.quillmere\" }\n");
}

TEST(ClientToml, FindsTablesAndTheirKinds) {
  const auto d = doc_of(std::string(kCodex));
  // The text has no `[mcp_servers]` header; the parent exists only through `[mcp_servers.search]`
  // and its like, and still counts as a table.
  EXPECT_EQ(ct::kind_of(d, {"mcp_servers"}), ct::ItemKind::Table);
  EXPECT_EQ(ct::kind_of(d, {"mcp_servers", "docs"}), ct::ItemKind::Table);
  // An inline table is a value on a key's line, not a table with a header, so it is `Other`.
  EXPECT_EQ(ct::kind_of(d, {"mcp_servers", "search", "env"}), ct::ItemKind::Other);
  EXPECT_EQ(ct::kind_of(d, {"not_a_header"}), ct::ItemKind::Missing);
  // Children come in file order, and the sub-table of `search` does not list `search` twice.
  EXPECT_EQ(ct::child_keys(d, {"mcp_servers"}), (std::vector<std::string>{"search", "docs"}));

  struct Case {
    std::string text;
    ct::ItemKind servers;
  };
  // Only a table opened by a header is `Table`. Inline tables, dotted keys, arrays of tables and
  // plain values all exist but are `Other`, which keeps them apart from `Missing`; the last case
  // shows a header inside a multi-line string does not count.
  for (const Case& c : {Case{"mcp_servers = { a = { command = \"x\" } }\n", ct::ItemKind::Other},
                        Case{"mcp_servers.a.command = \"x\"\n", ct::ItemKind::Other},
                        Case{"[[mcp_servers]]\nname = \"x\"\n", ct::ItemKind::Other},
                        Case{"mcp_servers = 3\n", ct::ItemKind::Other},
                        Case{"[mcp_servers]\n", ct::ItemKind::Table},
                        Case{"x = \"\"\"\n[mcp_servers]\n\"\"\"\n", ct::ItemKind::Missing}})
    EXPECT_EQ(ct::kind_of(doc_of(c.text), {"mcp_servers"}), c.servers) << c.text;
}

TEST(ClientToml, InsertsAfterTheLastServerAndBeforeALaterTable) {
  const auto d = doc_of(std::string(kCodex));
  const std::string out = ct::put_table(d, {"mcp_servers"}, "quillmere-work", entry_lines("work"));
  // Exactly one insertion, after the last server's table (and its
  // multi-line string that looks like a header) and before the later table.
  const std::size_t at = kCodex.find("\n\n[profiles.fast]") + 1;
  // `at` is the start of the blank line before `[profiles.fast]`. The new block brings its own
  // blank line in front and reuses the old one behind it, so both neighbours stay one blank line
  // away and no existing byte moves across the block.
  EXPECT_EQ(out, std::string(kCodex.substr(0, at)) +
                     "\n[mcp_servers.quillmere-work]\ncommand = \"/usr/local/bin/quillmere\"\n"
                     "args = [\"serve\", \"--profile\", \"work\"]\n"
                     "env = { QUILLMERE_CONFIG_DIR = \"/home/user/.quillmere\" }\n" +
                     std::string(kCodex.substr(at)));
  auto back = ct::parse(out);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(ct::child_keys(*back, {"mcp_servers"}), (std::vector<std::string>{"search", "docs", "quillmere-work"}));
  // TOML drops the newline right after the opening quotes, so the value starts at the bracket and
  // ends with the last line's newline.
  EXPECT_EQ(ct::node_at(*back, {"mcp_servers", "docs", "note"})->s, "[not_a_header]\n");
}

// Replacing drops everything the old item owned: its sub-tables, its extra keys such as `timeout`,
// and the comment directly above its header. An inline item cannot become a header in the middle
// of its parent's body, so its line goes and the new table follows that body, after `b = 1`.
TEST(ClientToml, ReplacesAnItemWholeInItsPlace) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::string block =
      "[mcp_servers.q]\ncommand = \"/usr/local/bin/quillmere\"\nargs = [\"serve\", \"--profile\", \"p\"]\n"
      "env = { QUILLMERE_CONFIG_DIR = \"/home/user/.quillmere\" }\n";
  for (const Case& c : {
           Case{"TableWithSubTable",
                "[mcp_servers.a]\ncommand = \"a\"\n\n# old entry\n[mcp_servers.q]\ncommand = \"old\"\ntimeout = 5\n\n"
                "[mcp_servers.q.env]\nX = \"1\"\n\n[mcp_servers.z]\ncommand = \"z\"\n",
                "[mcp_servers.a]\ncommand = \"a\"\n\n" + block + "\n[mcp_servers.z]\ncommand = \"z\"\n"},
           Case{"InlineTableInTheServersBody", "[mcp_servers]\nq = { command = \"old\" }\nb = 1\n\n[other]\nk = 1\n",
                "[mcp_servers]\nb = 1\n\n" + block + "\n[other]\nk = 1\n"},
       }) {
    const auto d = doc_of(c.text);
    EXPECT_EQ(ct::put_table(d, {"mcp_servers"}, "q", entry_lines("p")), c.want) << c.name;
  }
}

// Removing `q` takes `q.env` and the blank line before it too. The parent's header stays though
// nothing is left below it.
TEST(ClientToml, RemovalKeepsTheServersTable) {
  const auto d = doc_of("[mcp_servers]\n\n[mcp_servers.q]\ncommand = \"x\"\n\n[mcp_servers.q.env]\nA = \"b\"\n");
  EXPECT_EQ(ct::remove_item(d, {"mcp_servers"}, "q"), "[mcp_servers]\n");
}

// A byte-order mark stays first through every edit, the first statement's
// removal or replacement included, and CRLF files get CRLF lines.
TEST(ClientToml, KeepsByteOrderMarkAndCrlf) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::vector<ct::Line> lines = {{"command = \"x\""}};
  struct Case {
    const char* name;
    std::string text;
    std::function<std::string(const ct::Document&)> edit;
    std::string want;
  };
  // Captures `lines` by reference, which is fine here because `cases` is used only while this
  // test's locals live.
  const auto put = [&](const ct::Document& d) { return ct::put_table(d, {"mcp_servers"}, "q", lines); };
  const auto remove = [](const ct::Document& d) { return ct::remove_item(d, {"mcp_servers"}, "q"); };
  // Drops `command` and writes `url`; the fourth argument is the key's name and the last its full
  // line.
  const auto set_url = [](const ct::Document& d) {
    return ct::set_keys(d, {"mcp_servers", "q"}, {"command"}, "url", {"url = \"u\""});
  };
  // A parent header is added only when the file has no servers table yet: the file with
  // `[mcp_servers.a]` gets just the new entry, the one with only `model` gets both headers. The
  // first-line cases matter because the statement's start coincides with the end of the mark.
  const Case cases[] = {
      {"added after a table", bom + "# c\r\n[mcp_servers.a]\r\ncommand = \"a\"\r\n", put,
       bom + "# c\r\n[mcp_servers.a]\r\ncommand = \"a\"\r\n\r\n[mcp_servers.q]\r\ncommand = \"x\"\r\n"},
      {"added after a key", bom + "model = \"m\"\r\n", put,
       bom + "model = \"m\"\r\n\r\n[mcp_servers]\r\n\r\n[mcp_servers.q]\r\ncommand = \"x\"\r\n"},
      {"first-line table replaced", bom + "[mcp_servers.q]\ncommand = \"old\"\n", put,
       bom + "[mcp_servers.q]\ncommand = \"x\"\n"},
      {"first-line dotted key removed", bom + "mcp_servers.q.command = \"x\"\nmodel = \"m\"\n", remove,
       bom + "model = \"m\"\n"},
      {"first-line table removed", bom + "[mcp_servers.q]\ncommand = \"x\"\n[other]\n", remove, bom + "[other]\n"},
      {"key set in a first-line table", bom + "[mcp_servers.q]\ncommand = \"x\"\n", set_url,
       bom + "[mcp_servers.q]\nurl = \"u\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.edit(doc_of(c.text)), c.want);
  }
}

// The listed keys go in whatever form they have: `command` with its trailing comment, `args`, and
// `env`, which is a sub-table with its own header. `type` is absent and simply ignored. Keys not
// listed stay, `url` goes after them, and the comment above `[x]` stays with that table.
TEST(ClientToml, SetKeysTurnsAStdioEntryIntoAUrlEntry) {
  const std::string text =
      "# top\n[mcp_servers.quillmere]\ncommand = \"/bin/quillmere\"  # launch\nargs = [\"serve\"]\n"
      "startup_timeout_sec = 20\n\n[mcp_servers.quillmere.env]\nQUILLMERE_CONFIG_DIR = \"/c\"\n\n# tail\n[x]\ny = 1\n";
  const auto d = doc_of(text);
  const std::string out = ct::set_keys(d, {"mcp_servers", "quillmere"}, {"command", "args", "env", "type"}, "url",
                                       {"url = \"http://127.0.0.1:9090/mcp\""});
  EXPECT_EQ(out,
            "# top\n[mcp_servers.quillmere]\nstartup_timeout_sec = 20\nurl = \"http://127.0.0.1:9090/mcp\"\n\n# tail\n"
            "[x]\ny = 1\n");
}

// A key stays bare only when made of characters TOML allows there; a dot would split it in two,
// and an empty key has no bare form, so both are quoted. In strings the backslash, quote, newline
// and the DEL byte are escaped.
TEST(ClientToml, RendersKeysAndStrings) {
  EXPECT_EQ(ct::key_text("quillmere-work"), "quillmere-work");
  EXPECT_EQ(ct::key_text("a.b"), "\"a.b\"");
  EXPECT_EQ(ct::key_text(""), "\"\"");
  EXPECT_EQ(ct::string_text("C:\\x \"q\"\n\x7F"), "\"C:\\\\x \\\"q\\\"\\n\\u007F\"");
  EXPECT_EQ(ct::array_text({}), "[]");
  EXPECT_EQ(ct::inline_table_text({}), "{}");
  // Quoted keys round-trip through the reader.
  auto d = doc_of("[mcp_servers.\"odd name\"]\ncommand = \"x\"\n");
  EXPECT_EQ(ct::kind_of(d, {"mcp_servers", "odd name"}), ct::ItemKind::Table);
}

}  // namespace

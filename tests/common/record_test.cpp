/*
 * Checks a reader that parses JSON or TOML into one kind of Node tree and then reads typed fields
 * from it through Fields. The bulk of the checks are tables of cases: a document is parsed, opened
 * against a list of declared keys, read with one small operation, and the resulting error text
 * compared with exact wording, line and column. Tests outside those tables look at the tree
 * itself: member order, number kinds, source ranges, positions, nesting limits, UTF-8 and
 * duplicate keys. The last part covers records that may also be written as arrays, and turning a
 * tree into a Boost.JSON value.
 */
#include "common/record.hpp"

#include <functional>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

using namespace quillmere::common::record;

namespace {

enum class Format { Json, Toml };

// The JSON branch leaves parse_json's duplicate-key argument at its default, under which a
// repeated key is an error; the shape tests further down pass DuplicateKeys::Keep instead.
std::expected<Node, RecordError> parse(Format f, std::string_view text) {
  return f == Format::Json ? parse_json(text) : parse_toml(text);
}

// Reduces a result of whatever value type to its error, with nullopt for success. The value is
// dropped, which is what lets readers returning strings, booleans, numbers or lists all fit the
// single Op signature.
template <typename T>
std::optional<RecordError> error_of(const std::expected<T, RecordError>& r) {
  if (r) return std::nullopt;
  return r.error();
}

using Op = std::function<std::optional<RecordError>(const Fields&)>;

// This and the factories after it bind the arguments now and read later: the Op is stored in a
// test parameter and runs long after the factory has returned. The key is therefore captured by
// value; a reference capture would dangle.
Op opt_string(std::string key) {
  return [key](const Fields& f) { return error_of(f.opt_string(key)); };
}
Op req_string(std::string key) {
  return [key](const Fields& f) { return error_of(f.req_string(key)); };
}
Op opt_bool(std::string key) {
  return [key](const Fields& f) { return error_of(f.opt_bool(key)); };
}
Op opt_u64(std::string key) {
  return [key](const Fields& f) { return error_of(f.opt_u64(key)); };
}
// `what` is the wording that follows "expected" in an error, such as "u16" in "invalid value:
// integer `70000`, expected u16". The lower bound is inclusive: the Toml case integer_limit reads
// INT64_MIN with INT64_MIN as `min`.
Op opt_int(std::string key, std::int64_t min, std::int64_t max, std::string what) {
  return [=](const Fields& f) { return error_of(f.opt_int(key, min, max, what)); };
}
Op opt_list(std::string key) {
  return [key](const Fields& f) { return error_of(f.opt_string_list(key)); };
}
// The vector is copied into the lambda, but its string_views still point at the caller's
// characters. String literals satisfy this; a view of a temporary std::string would dangle by the
// time the case runs.
Op variant(std::string key, std::vector<std::string_view> variants) {
  return [=](const Fields& f) { return error_of(f.req_variant(key, variants)); };
}
// Opens the nested table `key` with its own field list, then runs `inner` on it.
Op nested(std::string key, std::vector<std::string_view> declared, Op inner) {
  // The checks go from outside in. A value of the wrong type is an error from opt_table; an absent
  // key is a successful result holding a null pointer, so it has to be turned into a missing-field
  // error before the double dereference. The inner table refuses unknown keys whatever the outer
  // setting is, which is how the nested_unknown case gets its error for `j`.
  return [=](const Fields& f) -> std::optional<RecordError> {
    auto table = f.opt_table(key);
    if (!table) return table.error();
    if (!*table) return f.missing(key);
    auto sub = Fields::open(**table, declared, UnknownKeys::Refuse, "struct Inner");
    if (!sub) return sub.error();
    return inner(*sub);
  };
}
// Succeeds without reading, so a case using it is decided by parsing and Fields::open alone. An
// undeclared or repeated key is thus shown to fail before a field is asked for.
Op nothing() {
  return [](const Fields&) { return std::nullopt; };
}

// One row of the tables below. `name` becomes part of the test's name, so it must be unique within
// its instantiation and hold just letters, digits and underscores. `declared` holds views, so its
// entries must outlive the run, as string literals do.
struct RecordCase {
  const char* name;
  Format format;
  std::string doc;
  std::vector<std::string_view> declared;
  UnknownKeys unknown;
  Op op;
  std::string expected;  // the error's text(); empty when reading succeeds
};

// Serves as fixture for the parameterized test. The plain TEST cases below share its name but
// derive from ::testing::Test; the instantiated ones are registered as Json/RecordReader and
// Toml/RecordReader, so the two kinds do not collide.
class RecordReader : public ::testing::TestWithParam<RecordCase> {};

// Three stages can fail, in this order: parsing, opening against the declared keys, and the case's
// own read. The first failure ends the run and supplies the text, so a case meant for a later
// stage needs a document that gets through the earlier ones.
TEST_P(RecordReader, GivesExpectedText) {
  const auto& c = GetParam();
  std::optional<RecordError> err;
  auto node = parse(c.format, c.doc);
  if (!node) {
    err = node.error();
  } else {
    auto fields = Fields::open(*node, c.declared, c.unknown, "struct Record");
    // The error is wrapped in std::optional because both branches of the conditional need a common
    // type, and the Op already returns an optional.
    err = fields ? c.op(*fields) : std::optional(fields.error());
  }
  // Success is mapped to an empty string, so a single comparison covers both outcomes, and a
  // mismatch prints the unexpected error's full text.
  EXPECT_EQ(err ? err->text() : std::string(), c.expected);
}

constexpr auto J = Format::Json;
constexpr auto T = Format::Toml;
constexpr auto Refuse = UnknownKeys::Refuse;
constexpr auto Skip = UnknownKeys::Skip;

// A JSON scalar is placed at its last byte: in {"name": true} the word covers columns 10 to 13 and
// the error says 13. A map or sequence is placed one before its opening bracket, so `[1]` opening
// at column 10 gives 9, and one that starts the document gives 0. Unknown and repeated keys are
// placed at the key's closing quote. Integer readers refuse 1.0 and 1e3 as floating point though
// their values are whole; an integer out of range is an "invalid value", not an "invalid type".
INSTANTIATE_TEST_SUITE_P(
    Json, RecordReader,
    ::testing::Values(
        RecordCase{"ok", J, R"({"name":"x","flag":true})", {"name", "flag"}, Refuse, req_string("name"), ""},
        // Value descriptions.
        RecordCase{"int", J, R"({"name": 5})", {"name"}, Refuse, opt_string("name"),
                   "invalid type: integer `5`, expected a string at line 1 column 10"},
        RecordCase{"bool", J, R"({"name": true})", {"name"}, Refuse, opt_string("name"),
                   "invalid type: boolean `true`, expected a string at line 1 column 13"},
        RecordCase{"float", J, R"({"name": 1.5})", {"name"}, Refuse, opt_string("name"),
                   "invalid type: floating point `1.5`, expected a string at line 1 column 12"},
        RecordCase{"float_exponent", J, R"({"name": 1e16})", {"name"}, Refuse, opt_string("name"),
                   "invalid type: floating point `1e16`, expected a string at line 1 column 13"},
        RecordCase{"null", J, R"({"name": null})", {"name"}, Refuse, opt_string("name"),
                   "invalid type: null, expected a string at line 1 column 13"},
        RecordCase{"sequence", J, R"({"name": [1]})", {"name"}, Refuse, opt_string("name"),
                   "invalid type: sequence, expected a string at line 1 column 9"},
        RecordCase{"map", J, R"({"name": {}})", {"name"}, Refuse, opt_string("name"),
                   "invalid type: map, expected a string at line 1 column 9"},
        RecordCase{"string", J, R"({"flag": "y\"es"})", {"flag"}, Refuse, opt_bool("flag"),
                   R"(invalid type: string "y\"es", expected a boolean at line 1 column 16)"},
        // Unknown keys: refused with the declared list, or skipped.
        RecordCase{"unknown_one", J, R"({"a":1,"zz":2})", {"a"}, Refuse, nothing(),
                   "unknown field `zz`, expected `a` at line 1 column 11"},
        RecordCase{"unknown_two", J, R"({"zz":2})", {"a", "b"}, Refuse, nothing(),
                   "unknown field `zz`, expected `a` or `b` at line 1 column 5"},
        RecordCase{"unknown_many", J, "{\n  \"Name\": 2\n}", {"name", "flag", "mode"}, Refuse, nothing(),
                   "unknown field `Name`, expected one of `name`, `flag`, `mode` at line 2 column 8"},
        RecordCase{"unknown_none", J, R"({"zz":2})", {}, Refuse, nothing(),
                   "unknown field `zz`, expected there are no fields at line 1 column 5"},
        RecordCase{"unknown_skipped", J, R"({"zz":[{"deep":null}],"a":"v"})", {"a"}, Skip, req_string("a"), ""},
        // Missing fields name the closing brace of the object.
        RecordCase{"missing", J, R"({"a":"v"})", {"a", "name"}, Refuse, req_string("name"),
                   "missing field `name` at line 1 column 9"},
        RecordCase{"missing_nested", J, "{\"in\": {\n}}", {"in"}, Refuse, nested("in", {"k"}, req_string("k")),
                   "missing field `k` at line 2 column 1"},
        RecordCase{"nested_not_table", J, R"({"in": "x"})", {"in"}, Refuse, nested("in", {"k"}, nothing()),
                   R"(invalid type: string "x", expected a map at line 1 column 10)"},
        // Duplicates are refused at the repeated key, known or not.
        RecordCase{"duplicate", J, "{\"a\":1,\n \"a\":2}", {"a"}, Refuse, nothing(),
                   "duplicate field `a` at line 2 column 4"},
        RecordCase{"duplicate_skipped_key", J, R"({"x":1,"x":1})", {"a"}, Skip, nothing(),
                   "duplicate field `x` at line 1 column 10"},
        // Variants.
        RecordCase{"variant_ok", J, R"({"mode":"read"})", {"mode"}, Refuse, variant("mode", {"read", "propose"}), ""},
        RecordCase{"variant_two", J, R"({"mode":"write"})", {"mode"}, Refuse, variant("mode", {"read", "propose"}),
                   "unknown variant `write`, expected `read` or `propose` at line 1 column 15"},
        RecordCase{"variant_case", J, R"({"mode":"READ"})", {"mode"}, Refuse,
                   variant("mode", {"read", "write", "intense", "forbidden"}),
                   "unknown variant `READ`, expected one of `read`, `write`, `intense`, `forbidden` at line 1 "
                   "column 14"},
        RecordCase{"variant_not_string", J, R"({"mode":1})", {"mode"}, Refuse, variant("mode", {"read", "propose"}),
                   "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
        RecordCase{"variant_missing", J, R"({})", {"mode"}, Refuse, variant("mode", {"read"}),
                   "missing field `mode` at line 1 column 2"},
        // Integers.
        RecordCase{"int_range", J, R"({"port":70000})", {"port"}, Refuse, opt_int("port", 0, 65535, "u16"),
                   "invalid value: integer `70000`, expected u16 at line 1 column 13"},
        RecordCase{"int_negative", J, R"({"port":-1})", {"port"}, Refuse, opt_int("port", 0, 65535, "u16"),
                   "invalid value: integer `-1`, expected u16 at line 1 column 10"},
        RecordCase{"int_beyond_i64", J, R"({"at":9223372036854775808})", {"at"}, Refuse,
                   opt_int("at", INT64_MIN, INT64_MAX, "i64"),
                   "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25"},
        RecordCase{"int_fraction", J, R"({"port":1.0})", {"port"}, Refuse, opt_int("port", 0, 65535, "u16"),
                   "invalid type: floating point `1.0`, expected u16 at line 1 column 11"},
        RecordCase{"u64_max", J, R"({"n":18446744073709551615})", {"n"}, Refuse, opt_u64("n"), ""},
        RecordCase{"u64_negative", J, R"({"n":-5})", {"n"}, Refuse, opt_u64("n"),
                   "invalid value: integer `-5`, expected u64 at line 1 column 7"},
        RecordCase{"u64_exponent", J, R"({"n":1e3})", {"n"}, Refuse, opt_u64("n"),
                   "invalid type: floating point `1000.0`, expected u64 at line 1 column 8"},
        // Lists.
        RecordCase{"list_not_array", J, R"({"l":"a"})", {"l"}, Refuse, opt_list("l"),
                   R"(invalid type: string "a", expected a sequence at line 1 column 8)"},
        RecordCase{"list_element", J, R"({"l":["a",2]})", {"l"}, Refuse, opt_list("l"),
                   "invalid type: integer `2`, expected a string at line 1 column 11"},
        // The document itself.
        RecordCase{"not_a_table", J, "[1]", {"a"}, Refuse, nothing(),
                   "invalid type: sequence, expected struct Record at line 1 column 0"},
        RecordCase{"syntax", J, "{\"a\":}", {"a"}, Refuse, nothing(), "expected value at line 1 column 6"},
        RecordCase{"empty", J, "", {"a"}, Refuse, nothing(), "EOF while parsing a value at line 1 column 0"},
        RecordCase{"trailing", J, "{}}", {"a"}, Refuse, nothing(), "trailing characters at line 1 column 3"}),
    [](const auto& info) { return std::string(info.param.name); });

// Positions follow another rule than in JSON: a TOML value is placed at its first byte, so `-1` in
// `schema_version = -1` gives column 18. An unknown key is placed at its value: `zz = 2` gives
// column 6, not 1. A table takes the position of its header, which is also where its missing
// fields are reported. In after_bom the three bytes of the mark move column 8 to 11. Floats are
// worded differently too: 1e16 is shown here as `10000000000000000.0`, in JSON as `1e16`.
INSTANTIATE_TEST_SUITE_P(
    Toml, RecordReader,
    ::testing::Values(
        RecordCase{"ok", T, "name = \"x\"\nflag = true\n", {"name", "flag"}, Refuse, req_string("name"), ""},
        RecordCase{"int", T, "name = 5", {"name"}, Refuse, opt_string("name"),
                   "invalid type: integer `5`, expected a string at line 1 column 8"},
        RecordCase{"float", T, "name = 1e16", {"name"}, Refuse, opt_string("name"),
                   "invalid type: floating point `10000000000000000.0`, expected a string at line 1 column 8"},
        RecordCase{"string", T, "flag = 'a\\b'", {"flag"}, Refuse, opt_bool("flag"),
                   R"(invalid type: string "a\\b", expected a boolean at line 1 column 8)"},
        RecordCase{"table", T, "[name]\nx = 1", {"name"}, Refuse, opt_string("name"),
                   "invalid type: map, expected a string at line 1 column 1"},
        RecordCase{"datetime", T, "created_at = 2026-01-31", {"created_at"}, Refuse, opt_string("created_at"),
                   "invalid type: datetime, expected a string at line 1 column 14"},
        RecordCase{"unknown", T, "a = 1\nzz = 2", {"a"}, Refuse, nothing(),
                   "unknown field `zz`, expected `a` at line 2 column 6"},
        RecordCase{"unknown_skipped", T, "a = 'v'\n[zz]\nq = 1", {"a"}, Skip, req_string("a"), ""},
        // The root table has no position of its own.
        RecordCase{"missing_root", T, "", {"kind"}, Refuse, req_string("kind"), "missing field `kind`"},
        RecordCase{"missing_nested", T, "[in]\nx = 1", {"in"}, Refuse, nested("in", {"x", "k"}, req_string("k")),
                   "missing field `k` at line 1 column 1"},
        RecordCase{"nested_unknown", T, "[in]\nk = 'v'\nj = 1", {"in"}, Refuse, nested("in", {"k"}, nothing()),
                   "unknown field `j`, expected `k` at line 3 column 5"},
        RecordCase{"variant", T, "kind = \"Human\"", {"kind"}, Refuse, variant("kind", {"human", "agent"}),
                   "unknown variant `Human`, expected `human` or `agent` at line 1 column 8"},
        RecordCase{"variant_not_string", T, "kind = 1", {"kind"}, Refuse, variant("kind", {"human", "agent"}),
                   "wanted string or table at line 1 column 8"},
        RecordCase{"int_range", T, "schema_version = -1", {"schema_version"}, Refuse,
                   opt_int("schema_version", 0, 4294967295, "u32"),
                   "invalid value: integer `-1`, expected u32 at line 1 column 18"},
        RecordCase{"list_element", T, "l = ['a', 2]", {"l"}, Refuse, opt_list("l"),
                   "invalid type: integer `2`, expected a string at line 1 column 11"},
        // Columns count bytes: a byte-order mark and characters of more than one byte.
        RecordCase{"after_bom", T, "\xEF\xBB\xBFname = 5", {"name"}, Refuse, opt_string("name"),
                   "invalid type: integer `5`, expected a string at line 1 column 11"},
        RecordCase{"after_multibyte", T, "l = ['\xC3\xA9\xC3\xA9', 2]", {"l"}, Refuse, opt_list("l"),
                   "invalid type: integer `2`, expected a string at line 1 column 14"},
        // Faults of the TOML syntax itself.
        RecordCase{"duplicate_key", T, "a = 1\na = 2", {"a"}, Refuse, nothing(),
                   "Error while parsing key-value pair: cannot redefine existing integer 'a' at line 2 column 5"},
        RecordCase{"duplicate_table", T, "[a]\nx = 1\n[a]\ny = 1", {"a"}, Refuse, nothing(),
                   "Error while parsing table header: cannot redefine existing table 'a' at line 3 column 1"},
        RecordCase{"syntax", T, "a = \"x\" junk", {"a"}, Refuse, nothing(),
                   "Error while parsing key-value pair: expected a comment or whitespace, saw 'j' at line 1 column 9"},
        RecordCase{"bad_literal", T, "a = tru", {"a"}, Refuse, nothing(),
                   "Error while parsing boolean: encountered end-of-file at line 1 column 8"},
        RecordCase{"integer_overflow", T, "a = 99999999999999999999", {"a"}, Refuse, nothing(),
                   "integer `99999999999999999999` is out of range at line 1 column 5"},
        // A float beyond binary64 has no faithful value; one too small to hold reads as zero.
        RecordCase{"float_overflow", T, "a = 1\nb = -1_5e3_99", {"a", "b"}, Refuse, nothing(),
                   "float `-1_5e3_99` is out of range (beyond the largest finite 64-bit float) at line 2 column 5"},
        RecordCase{"float_overflow_in_array", T, "a = [1.0, 1e400]", {"a"}, Refuse, nothing(),
                   "float `1e400` is out of range (beyond the largest finite 64-bit float) at line 1 column 11"},
        RecordCase{"float_underflow", T, "a = 1e-400", {"a"}, Refuse, nothing(), ""},
        RecordCase{"integer_limit", T, "a = -9_223_372_036_854_775_808", {"a"}, Refuse,
                   opt_int("a", INT64_MIN, INT64_MAX, "i64"), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// These words are placed after "expected" in unknown-field and unknown-variant errors, and the
// form depends on the length: none, one, two joined by "or", or a list after "one of". The empty
// form yields the odd "expected there are no fields" seen in the unknown_none case.
TEST(RecordReader, ExpectedList) {
  EXPECT_EQ(expected_list({}), "there are no fields");
  EXPECT_EQ(expected_list({"a"}), "`a`");
  EXPECT_EQ(expected_list({"a", "b"}), "`a` or `b`");
  EXPECT_EQ(expected_list({"a", "b", "c"}), "one of `a`, `b`, `c`");
}

// The suffix appears only when a position is present. Errors about a TOML root table have none, as
// in the missing_root case. Pos takes the line first, then the column.
TEST(RecordReader, ErrorTextWithoutPosition) {
  EXPECT_EQ((RecordError{"missing field `x`", std::nullopt}).text(), "missing field `x`");
  EXPECT_EQ((RecordError{"m", Pos{3, 7}}).text(), "m at line 3 column 7");
}

TEST(RecordReader, StringDescriptionQuotesLikeDebug) {
  Node n;
  n.kind = Node::Kind::String;
  static constexpr char kText[] = "a\"b\\c\n\t\r\0\x01\x7f\xC2\x85 \xC3\xA9'";
  // The text contains a NUL, so its length must be given: building the string from the pointer
  // alone would stop there and leave the rest untested. The 1 taken off is the literal's own
  // terminator.
  n.s = std::string(kText, sizeof kText - 1);
  EXPECT_EQ(n.unexpected(), R"(string "a\"b\\c\n\t\r\0\u{1}\u{7f}\u{85} é'")");
}

// The keys are chosen so that document order differs from sorted order: `zeta` comes before
// `alpha`, and `b` before `a` inside the table. A tree that sorted its members would fail here.
TEST(RecordReader, TomlKeepsDocumentOrderAndValues) {
  auto node = parse_toml(
      "zeta = 1\nalpha = 'a'\nmid.x = 2.5\n[table]\nb = 2026-01-31T10:00:00Z\na = [1, 'two']\n[[rows]]\nn = true\n");
  ASSERT_TRUE(node.has_value()) << node.error().text();
  std::vector<std::string> keys;
  for (const auto& [k, v] : node->members) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid", "table", "rows"}));
  EXPECT_EQ(node->kind, Node::Kind::Table);
  // The root table has no position of its own, so code that uses `pos` must test it first.
  EXPECT_FALSE(node->pos.has_value());

  const Node* table = node->find("table");
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->members.size(), 2u);
  EXPECT_EQ(table->members[0].first, "b");
  // A datetime has its own kind but keeps its written text in `s`, the same member that holds a
  // string's value. The kind must be checked to tell the two apart.
  EXPECT_EQ(table->members[0].second.kind, Node::Kind::Datetime);
  EXPECT_EQ(table->members[0].second.s, "2026-01-31T10:00:00Z");
  const Node& arr = table->members[1].second;
  ASSERT_EQ(arr.items.size(), 2u);
  EXPECT_EQ(arr.items[0].kind, Node::Kind::Int);
  EXPECT_EQ(arr.items[1].s, "two");
  // The dotted key `mid.x` produces a table `mid` holding `x`, the same shape a [mid] header would
  // give.
  EXPECT_EQ(node->find("mid")->find("x")->f, 2.5);
  // [[rows]] becomes an array node whose items are tables, so the first row is items.at(0).
  EXPECT_TRUE(node->find("rows")->items.at(0).find("n")->b);
  EXPECT_EQ(node->find("absent"), nullptr);
}

TEST(RecordReader, JsonKeepsMemberOrderAndNumberKinds) {
  auto node = parse_json(R"({"b":-3,"a":18446744073709551615,"c":2.0,"d":"\u00e9"})");
  ASSERT_TRUE(node.has_value());
  ASSERT_EQ(node->members.size(), 4u);
  EXPECT_EQ(node->members[0].first, "b");
  EXPECT_EQ(node->members[0].second.kind, Node::Kind::Int);
  EXPECT_EQ(node->members[0].second.i, -3);
  // 18446744073709551615 is 2^64 - 1 and does not fit a signed 64-bit integer, so it gets the
  // unsigned kind, while -3 is an Int.
  EXPECT_EQ(node->members[1].second.kind, Node::Kind::UInt);
  // 2.0 remains a Float although it is whole; this distinction is what lets the integer readers
  // refuse such a value.
  EXPECT_EQ(node->members[2].second.kind, Node::Kind::Float);
  EXPECT_EQ(node->members[3].second.s, "\xC3\xA9");
  EXPECT_FALSE(node->toml);
}

// A node's src_begin and src_end are byte offsets into the parsed text, with the end exclusive.
// The range covers the value from its first to its last byte, including spaces inside it but not
// those around it, and not the key. The two-byte é checks that bytes are counted, not characters.
TEST(RecordReader, JsonNodesKnowTheirSourceText) {
  const std::string_view text = "{\"a\": [1, 2],\n \"b\" :  { \"y\":null , \"x\" : \"\xc3\xa9\" } }";
  auto node = parse_json(text);
  ASSERT_TRUE(node);
  const auto source = [&](const Node* n) { return text.substr(n->src_begin, n->src_end - n->src_begin); };
  // The lambda below dereferences its argument unchecked, so the lookup is asserted first.
  ASSERT_NE(node->find("b"), nullptr);
  EXPECT_EQ(source(node->find("b")), "{ \"y\":null , \"x\" : \"\xc3\xa9\" }");
  EXPECT_EQ(source(node->find("a")), "[1, 2]");
  EXPECT_EQ(source(&*node), text);
}

TEST(RecordReader, FieldsGiveTypedValues) {
  auto node = parse_json(R"({"s":"x","b":false,"i":-4,"u":7,"l":["p","q"],"t":{},"a":[]})");
  ASSERT_TRUE(node.has_value());
  auto f = Fields::open(*node, {"s", "b", "i", "u", "l", "t", "a"}, UnknownKeys::Refuse);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->opt_string("s").value(), "x");
  // An absent optional field is a success holding nullopt, not an error. Callers have two things
  // to check: whether the read failed, and whether there was a value.
  EXPECT_EQ(f->opt_string("absent").value(), std::nullopt);
  EXPECT_EQ(f->req_bool("b").value(), false);
  EXPECT_EQ(f->req_int("i", -10, 10, "i8").value(), -4);
  EXPECT_EQ(f->opt_u64("u").value(), 7u);
  EXPECT_EQ(f->opt_string_list("l").value(), (std::vector<std::string>{"p", "q"}));
  // Table and array reads return pointers to the very nodes in the tree, as the comparison with
  // find shows. The tree must therefore outlive the pointers. Absence is a null pointer inside a
  // successful result.
  EXPECT_EQ(f->opt_table("t").value(), node->find("t"));
  EXPECT_EQ(f->opt_table("absent").value(), nullptr);
  EXPECT_EQ(f->opt_array("a").value(), node->find("a"));
  EXPECT_TRUE(f->has("t"));
  EXPECT_FALSE(f->has("absent"));
  // A required field that is absent is reported at the closing brace of its object, which is byte
  // 60 of this document.
  EXPECT_EQ(f->req_bool("absent").error().text(), "missing field `absent` at line 1 column 60");
}

}  // namespace

namespace {

// Builds the deep and long inputs below; a count of zero gives an empty string.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += piece;
  return out;
}

// Documents nested past the JSON reader's limit of 127 levels (the root table
// counts as one) are refused before the TOML library sees them, whatever
// builds the nesting; 127 levels are read.
TEST(RecordReader, TomlNestingIsLimitedLikeJson) {
  struct Case {
    const char* name;
    std::string doc;
    std::string expected;  // empty: read
  };
  // The root is level 1, so 126 brackets reach level 127 and are read, while the 127th is refused
  // where it stands: column 4 + 127 = 131 after `a = `. With `{b = ` the step is five bytes, so
  // the 127th brace is at 4 + 126 * 5 + 1 = 635. A dotted key adds one level per dot. Header
  // levels carry over to the values below: in header_then_key the root and 101 header parts make
  // 102, so 25 brackets fit and the 26th fails at column 4 + 26 = 30.
  const std::vector<Case> cases = {
      {"arrays_at_limit", "a = " + repeat("[", 126) + repeat("]", 126) + "\n", ""},
      {"arrays_over", "a = " + repeat("[", 127) + repeat("]", 127) + "\n",
       "recursion limit exceeded at line 1 column 131"},
      {"arrays_deep", "plugins = " + repeat("[", 5000) + repeat("]", 5000), "recursion limit exceeded at line 1 column 137"},
      {"inline_tables_at_limit", "a = " + repeat("{b = ", 126) + "1" + repeat("}", 126), ""},
      {"inline_tables_deep", "a = " + repeat("{b = ", 20000) + "1" + repeat("}", 20000),
       "recursion limit exceeded at line 1 column 635"},
      {"both_deep", "x = 1\na = " + repeat("[{b = ", 3000) + "1" + repeat("}]", 3000),
       "recursion limit exceeded at line 2 column 383"},
      {"dotted_key", repeat("a.", 127) + "a = 1\n", "recursion limit exceeded at line 1 column 254"},
      {"dotted_key_at_limit", repeat("a.", 126) + "a = 1\n", ""},
      {"header", "[" + repeat("a.", 200) + "a]\nx = 1\n", "recursion limit exceeded at line 1 column 1"},
      {"header_then_key", "[" + repeat("a.", 100) + "a]\nx = " + repeat("[", 30) + repeat("]", 30) + "\n",
       "recursion limit exceeded at line 2 column 30"},
      // Brackets in strings and comments do not nest.
      {"in_strings", "a = '" + repeat("[", 500) + "'\nb = \"" + repeat("{", 500) + "\\\"\"\nc = '''\n" +
                         repeat("[", 500) + "\n'''\n# " + repeat("[", 500) + "\n",
       ""},
      // Members at one level do not add up.
      {"wide", "a = [" + repeat("[1], ", 5000) + "]\nb = {" + repeat("x.y = 1, ", 1) + "z = {q.r = 2}}\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = parse_toml(c.doc);
    EXPECT_EQ(node ? std::string() : node.error().text(), c.expected);
  }
}

// Byte sequences that are not UTF-8 never reach the TOML library (it reads
// past its buffer on some inside literal strings).
TEST(RecordReader, TomlRefusesInvalidUtf8First) {
  // The position is that of the first byte of the bad sequence, be it a stray continuation byte, a
  // lead byte cut off by the quotes, or ED A0 80, which encodes a surrogate and is not valid
  // UTF-8. The last case puts 300000 valid bytes in front: 6 + 300000 + 1 = 300007, so the check
  // has to cover the whole input and count columns in bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a='\x80'", "stream did not contain valid UTF-8 at line 1 column 4"},
      {"a = 1\nb = '''x\xC3'''\n", "stream did not contain valid UTF-8 at line 2 column 9"},
      {"# \xFF\n", "stream did not contain valid UTF-8 at line 1 column 3"},
      {"a = \"\xED\xA0\x80\"", "stream did not contain valid UTF-8 at line 1 column 6"},
      {std::string("a = 'x") + repeat("\xC3\xA9", 150000) + "\x80'", "stream did not contain valid UTF-8 at line 1 column 300007"},
  };
  for (const auto& [doc, expected] : cases) {
    auto node = parse_toml(doc);
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(node.error().text(), expected);
  }
}

// A dotted key or a table header reaches into a table through tables and,
// for headers, through arrays of tables; one that walks through an array of
// values (an empty one included) is refused, and one through an array of
// tables still reads.
TEST(RecordReader, TomlKeysThatWalkThroughAnEmptyArrayAreRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"o=[]\no.g=[]", "Error while parsing key-value pair: cannot redefine existing array as dotted key-value pair at line 2 column 1"},
      {"o = []\no.g = 1\n", "Error while parsing key-value pair: cannot redefine existing array as dotted key-value pair at line 2 column 1"},
      {"o=[]\n[o.g]\n", "Error while parsing table header: cannot redefine existing array 'o.g' as table at line 2 column 7"},
      {"o=[]\n[[o.g]]\n", "Error while parsing table header: cannot redefine existing array 'o.g' as array-of-tables at line 2 column 9"},
      {"a = {o = [], o.g = 1}", "Error while parsing key-value pair: cannot redefine existing array as dotted key-value pair at line 1 column 14"},
      {"[t]\no = [ # none yet\n]\n[t.o.x]\ny = 1\n",
       "Error while parsing table header: cannot redefine existing array 't.o.x' as table at line 5 column 1"},
      {"[[o]]\n[o.g]\nx = 1\n", ""},
  };
  for (const auto& [doc, expected] : cases) {
    SCOPED_TRACE(doc);
    auto node = parse_toml(doc);
    EXPECT_EQ(node ? std::string() : node.error().text(), expected);
  }
}

// Keys that the canonical writer would write as one key are one key to the
// reader: a document it accepts can always be written and read back.
TEST(RecordReader, KeysEqualAfterNfcAreDuplicates) {
  // The first key is the single character U+00E9, the second is `e` followed by the combining
  // accent U+0301; both normalize to the same key. The error names the second as it was given, in
  // its decomposed form, at its closing quote in column 21.
  auto json = parse_json(R"({"\u00e9":1,"e\u0301":2})");
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error().text(), "duplicate field `e\xCC\x81` at line 1 column 21");
  // The bytes E2 84 AA are the Kelvin sign U+212A, which NFC turns into the plain letter K. A key
  // can thus collide with an ASCII one that has different bytes.
  auto kelvin = parse_json("{\"K\":1,\"\xE2\x84\xAA\":2}");
  ASSERT_FALSE(kelvin.has_value());
  // The same pair in TOML is accepted by the syntax, where the keys differ, so the error has the
  // reader's own "duplicate field" wording and, by the TOML rule, the position of the second
  // value.
  auto toml = parse_toml("\"\xC3\xA9\" = 1\n\"e\xCC\x81\" = 2\n");
  ASSERT_FALSE(toml.has_value());
  EXPECT_EQ(toml.error().text(), "duplicate field `e\xCC\x81` at line 2 column 9");
  // Distinct keys stay distinct.
  EXPECT_TRUE(parse_json(R"({"\u00e9":1,"e":2,"E":3})").has_value());
  EXPECT_TRUE(parse_toml("\"\xC3\xA9\" = 1\ne = 2\n").has_value());
}

// Faults are reported where they are in the document, not where the TOML
// library's re-read of one token puts them.
// Values and keys carry the line and column they are written at, wherever
// they sit (after multi-line strings and arrays, deep in a long document),
// and a value keeps the text it was written with.
// Times with a leap second where a value is, in a string and in a comment.
constexpr const char* kLeapDoc =
    "s = \"23:59:60\" # 12:00:60\nm = \"\"\"x\"\"23:59:60\"\"\"\"\"\nl = [ 1990-12-31T15:59:60-08:00, 23:59:60.5 ]\n";

TEST(RecordReader, TomlValuesKnowWhereTheyAre) {
  // `path` is followed from the root, one step per level. `text` is compared with the node's `s`,
  // also for strings; when it is empty, just the position is checked.
  struct Case {
    const char* name;
    std::string doc;
    std::vector<std::string> path;  // members; an index for arrays
    std::size_t line, column;
    std::string text;  // a datetime's text, when it is one
  };
  std::string long_doc;
  for (int i = 0; i < 6553; ++i) long_doc += "k" + std::to_string(i) + " = 1\n";
  long_doc += "[t]\nlast = 2\n";
  const Case cases[] = {
      {"after a multi-line string", "a = \"\"\"\none\ntwo\"\"\"\nb = 2\n", {"b"}, 4, 5, ""},
      {"inside a multi-line array", "a = [\n  1,\n    2026-01-31,\n]\n", {"a", "1"}, 3, 5, "2026-01-31"},
      {"in a table after an array of tables", "[[r]]\nx = 1\n[[r]]\nx = 2\n[s]\n  y = 07:30:00\n", {"s", "y"}, 6, 7,
       "07:30:00"},
      {"under a dotted key", "p.q.r = 1979-05-27T00:32:00-07:00\n", {"p", "q", "r"}, 1, 9,
       "1979-05-27T00:32:00-07:00"},
      {"at the end of a long document", long_doc, {"t", "last"}, 6555, 8, ""},
      // A leap second is a valid time: read, and kept as written.
      {"a leap second", "t = 2016-12-31T23:59:60Z\n", {"t"}, 1, 5, "2016-12-31T23:59:60Z"},
      {"a leap second after a string and a comment holding one", kLeapDoc, {"l", "1"}, 3, 34, "23:59:60.5"},
      {"a leap second in local time with an offset", kLeapDoc, {"l", "0"}, 3, 7, "1990-12-31T15:59:60-08:00"},
      {"a string holding a leap-second time", kLeapDoc, {"s"}, 1, 5, "23:59:60"},
      {"a multi-line string holding one", kLeapDoc, {"m"}, 2, 5, "x\"\"23:59:60\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = parse_toml(c.doc);
    ASSERT_TRUE(node) << node.error().text();
    const Node* at = &*node;
    for (const auto& step : c.path) {
      // The node's kind decides how a step is read: as an index in an array, as a key otherwise. A
      // missing key gives null, caught by the next assertion before it can be dereferenced; a bad
      // index throws from at().
      at = at->kind == Node::Kind::Array ? &at->items.at(std::stoul(step)) : at->find(step);
      ASSERT_NE(at, nullptr) << step;
    }
    ASSERT_TRUE(at->pos);
    EXPECT_EQ(at->pos->line, c.line);
    EXPECT_EQ(at->pos->column, c.column);
    if (!c.text.empty()) {
      EXPECT_EQ(at->s, c.text);
    }
  }
  // The unknown key at the end of a long settings-like document is named at its line.
  auto node = parse_toml(long_doc.substr(0, long_doc.find("[t]")) + "unknown = 1\n");
  ASSERT_TRUE(node);
  std::vector<std::string> names;
  for (int i = 0; i < 6553; ++i) names.push_back("k" + std::to_string(i));
  // The views are made once `names` is complete and stay valid as long as it is neither changed
  // nor destroyed. Taking them while the vector still grows would leave them dangling after a
  // reallocation.
  auto fields = Fields::open(*node, std::vector<std::string_view>(names.begin(), names.end()), UnknownKeys::Refuse);
  ASSERT_FALSE(fields);
  // Just the start is compared, because the message goes on to list the 6553 declared names.
  EXPECT_TRUE(fields.error().message.starts_with("unknown field `unknown`")) << fields.error().message;
  ASSERT_TRUE(fields.error().pos);
  EXPECT_EQ(fields.error().pos->line, 6554u);
  EXPECT_EQ(fields.error().pos->column, 11u);
}

// Only the end of the text is compared, so the wording of these errors may change while the
// position may not. Input that stops too early is placed one past its last byte: `a = [1,` has
// seven bytes and gives column 8. In 1__0 the second underscore is named, at column 7. A second of
// 61 is refused, unlike the leap second 60 in the test above, and placed just after the time.
TEST(RecordReader, TomlFaultPositionsAreInTheDocument) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a = 1\nb = 2\nc = 3\nd = 2026-13-45T00:00:00Z\n", " at line 4 column 12"},
      {"a = [1,", " at line 1 column 8"},
      {"a = ", " at line 1 column 5"},
      {"a = 1\nb = {x = ", " at line 2 column 10"},
      {"a = 1\nb = \"x\" junk", " at line 2 column 9"},
      {"a = 1\nb = 2\nc = 1__0\n", " at line 3 column 7"},
      {"a = 1\nt = 23:59:61\n", " at line 2 column 13"},
  };
  for (const auto& [doc, where] : cases) {
    SCOPED_TRACE(doc);
    auto node = parse_toml(doc);
    ASSERT_FALSE(node.has_value());
    const std::string text = node.error().text();
    // Guards the subtraction below: the sizes are unsigned, so a text shorter than the suffix
    // would wrap to a huge offset and make substr throw.
    ASSERT_GE(text.size(), where.size());
    EXPECT_EQ(text.substr(text.size() - where.size()), where) << text;
  }
}

// A record with a required first field, two optional ones and a required
// fourth, readable as an object or positionally.
const RecordShape kShape{"struct Shape", {{"name", true}, {"title"}, {"note"}, {"kind", true}}};

// `expected` serves both outcomes: an error's text, or the two required fields joined by a bar,
// which shows that values reached the right names in either form.
struct ShapeCase {
  const char* name;
  std::string doc;
  UnknownKeys unknown;
  std::string expected;  // error text, or "name|kind" read back on success
};

class RecordShapeReader : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(RecordShapeReader, ReadsBothForms) {
  const auto& c = GetParam();
  std::string got;
  // Repeated keys are kept so that the parser does not refuse them and open_record can decide. It
  // knows which keys the shape lists, and refuses a repeat of those while letting repeats under
  // skipped keys pass. With the default setting the unlisted_repeat case would already fail here.
  auto node = parse_json(c.doc, DuplicateKeys::Keep);
  if (!node) {
    got = node.error().text();
  } else if (auto f = Fields::open_record(*node, kShape, c.unknown); !f) {
    got = f.error().text();
  } else {
    auto name = f->req_string("name");
    auto kind = f->req_string("kind");
    // Reports the first failing read, `name` before `kind`, and dereferences the values only when
    // both succeeded.
    got = !name ? name.error().text() : !kind ? kind.error().text() : *name + "|" + *kind;
  }
  EXPECT_EQ(got, c.expected);
}

// In array form, elements are matched to the shape by position, and null may stand for an optional
// field. For ["n"] the fields at index 1 and 2 are optional and may be absent, but `kind` at index
// 3 is required, hence "invalid length 3", placed at the closing bracket. An element too many is
// reported as trailing characters where it stands, column 19. The unlisted_repeat case also
// repeats a key inside the skipped value, which is accepted too.
INSTANTIATE_TEST_SUITE_P(
    Shapes, RecordShapeReader,
    ::testing::Values(
        ShapeCase{"object", R"({"kind":"k","name":"n"})", UnknownKeys::Refuse, "n|k"},
        ShapeCase{"array_full", R"(["n",null,"x","k"])", UnknownKeys::Refuse, "n|k"},
        // The number is the index of the first required field the array misses.
        ShapeCase{"array_name_only", R"(["n"])", UnknownKeys::Refuse,
                  "invalid length 3, expected struct Shape with 4 elements at line 1 column 5"},
        ShapeCase{"array_empty", "[]", UnknownKeys::Refuse,
                  "invalid length 0, expected struct Shape with 4 elements at line 1 column 2"},
        ShapeCase{"array_long", R"(["n",null,"x","k",5])", UnknownKeys::Refuse,
                  "trailing characters at line 1 column 19"},
        ShapeCase{"not_a_record", R"("n")", UnknownKeys::Refuse,
                  R"(invalid type: string "n", expected struct Shape at line 1 column 3)"},
        // A listed key may not repeat; a skipped unlisted one may.
        ShapeCase{"listed_repeat", R"({"name":"n","name":"n","kind":"k"})", UnknownKeys::Skip,
                  "duplicate field `name` at line 1 column 18"},
        ShapeCase{"unlisted_repeat", R"({"x":1,"x":{"y":1,"y":2},"name":"n","kind":"k"})", UnknownKeys::Skip, "n|k"},
        ShapeCase{"unlisted_refused", R"({"name":"n","Kind":"k"})", UnknownKeys::Refuse,
                  "unknown field `Kind`, expected one of `name`, `title`, `note`, `kind` at line 1 column 18"},
        ShapeCase{"missing", R"({"name":"n"})", UnknownKeys::Refuse, "missing field `kind` at line 1 column 12"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordToJson, KeepsValuesAndOrder) {
  auto node = parse_json(R"({"b":[1,-2,18446744073709551615,1.5,true,null],"a":{"s":"x"}})");
  ASSERT_TRUE(node);
  const auto v = to_json_value(*node);
  ASSERT_TRUE(v.is_object());
  // `b` is written before `a`, so finding it first shows that document order survives the
  // conversion.
  EXPECT_EQ(v.as_object().begin()->key(), "b");
  const auto& arr = v.at("b").as_array();
  // The as_ accessors of Boost.JSON do not convert between number kinds, so these lines check the
  // stored kind as well as the value: small integers are signed, 2^64 - 1 is unsigned and 1.5 is a
  // double.
  EXPECT_EQ(arr[0].as_int64(), 1);
  EXPECT_EQ(arr[1].as_int64(), -2);
  EXPECT_EQ(arr[2].as_uint64(), 18446744073709551615ull);
  EXPECT_EQ(arr[3].as_double(), 1.5);
  EXPECT_TRUE(arr[4].as_bool());
  EXPECT_TRUE(arr[5].is_null());
  EXPECT_EQ(v.at("a").at("s").as_string(), "x");
}

}  // namespace

// The configuration fields of a manifest schema, the terminal dialogue that
// asks for them, and the schema document of `plugin config schema`.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <deque>
#include <sstream>

#include "host/artifact_key.hpp"
#include "host/plugins/config/interactive_config.hpp"
#include "host/plugins/store/store.hpp"
#include "tests/support/plugin_package.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace json = boost::json;
namespace ic = quillmere::host::plugins::config::interactive_config;
using InteractiveConfigKind = ic::ConfigPromptError::Kind;

// Uses EXPECT rather than ASSERT because the function returns a value: a refused schema records a
// failure and the caller goes on with an empty list.
std::vector<ic::ConfigField> fields(std::string_view schema) {
  auto f = ic::fields_from_schema("acme", json::parse(schema));
  EXPECT_TRUE(f) << (f ? "" : f.error().text());
  return f ? std::move(*f) : std::vector<ic::ConfigField>{};
}

std::vector<std::string> keys(const std::vector<ic::ConfigField>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.key);
  return out;
}

// A scripted operator: visible answers and hidden answers in order; records
// which prompts went to the hidden reader.
struct Operator {
  // Entries are written without a line end; run() adds it.
  std::deque<std::string> lines;   // visible; running out is end of input
  std::deque<std::string> hidden;  // hidden
  int hidden_reads = 0;
  std::ostringstream screen;

  // The two readers capture this, so they consume the deques of this Operator, and screen collects
  // the output of the run for later checks.
  std::expected<ic::Values, ic::ConfigPromptError> run(const std::vector<ic::ConfigField>& fs) {
    ic::LineReader line = [this]() -> std::expected<std::string, quillmere::common::IoError> {
      // An empty string with no newline stands for end of input. A blank answer is an entry "" and
      // arrives as "\n", so the dialogue can tell the two apart.
      if (lines.empty()) return std::string();
      auto l = lines.front() + "\n";
      lines.pop_front();
      return l;
    };
    ic::HiddenReader secret = [this](std::string_view prompt) -> std::expected<std::string, quillmere::common::IoError> {
      // The hidden reader is handed the prompt to show, while the visible reader takes no argument
      // and finds its "> " already written to the screen.
      EXPECT_EQ(prompt, "> ");
      ++hidden_reads;
      // Hidden answers carry no newline, so running out looks the same here as pressing Enter.
      if (hidden.empty()) return std::string();
      auto l = hidden.front();
      hidden.pop_front();
      return l;
    };
    return ic::prompt_fields("acme", fs, line, secret, screen);
  }
};

TEST(InteractiveConfigFields, TopLevelOrderFollowsTheGroups) {
  auto fs = fields(R"({"properties":{"timezone":{},"notes":{},"client_id":{},"webhook_secret":{},"api_key":{},
                      "company_id":{},"base_url":{},"private_key":{},"public_key":{},"access_key":{},"hosts":{"type":"array"},
                      "approver_email":{},"token":{"secret":true}}})");
  // The result follows neither the schema's order nor the alphabet: timezone is listed first and
  // comes last, base_url leads, and the array hosts comes after the scalar notes.
  EXPECT_EQ(keys(fs), (std::vector<std::string>{"base_url", "company_id", "access_key", "api_key", "public_key",
                                                "private_key", "webhook_secret", "client_id", "token",
                                                "approver_email", "notes", "hosts", "timezone"}));
}

TEST(InteractiveConfigFields, KeywordsAreReadOnlyInTheirAcceptedForms) {
  // Each property exercises one keyword with values of a wrong type or form mixed in. The 3 in
  // "required" is passed over, and a property whose schema is 5 still has to become a field.
  auto fs = fields(R"({"required":["a","list",3],"properties":{
      "a":{"description":"A","default":" x ","x-recommended":[" r1 ",{"value":"r2","label":" L "},{"value":" "},7,""]},
      "s":{"secret":true,"default":"hush","x-recommended":["no"],"x-company-wide":true},
      "odd":5,
      "neg":{"type":"array","minItems":-2},"frac":{"type":"array","minItems":1.5},"caps":{"type":"Array"},
      "list":{"type":"array","items":{"required":["pw"],"properties":{"pw":{"secret":true},"name":{}}}},
      "managed":{"x-managed-by":"sso"},"unmanaged":{"x-managed-by":""}}})");
  // Indexed by key because order is not the subject here. A key that was not produced would show
  // up as a default-constructed field, not as a crash.
  std::map<std::string, ic::ConfigField> by;
  for (auto& f : fs) by[f.key] = f;
  EXPECT_EQ(by["a"].default_value, " x ");
  EXPECT_TRUE(by["a"].required);
  // Of the five entries two survive: " r1 " is trimmed to r1, and the object gives r2 with its
  // label trimmed to L. The blank value, the 7 and the empty string are dropped. The default above
  // keeps its spaces.
  EXPECT_EQ(by["a"].recommended,
            (std::vector<ic::RecommendedValue>{{"r1", std::nullopt}, {"r2", std::string("L")}}));
  // The schema does recommend "no" for this secret, but recommendations of a secret field are
  // dropped.
  EXPECT_TRUE(by["s"].recommended.empty());
  EXPECT_TRUE(by["s"].company_wide);
  EXPECT_EQ(by["odd"].kind.tag, ic::FieldKind::Tag::Scalar);
  // A negative or fractional minItems counts as 0 and is not rounded or refused.
  EXPECT_EQ(by["neg"].kind.min_items, 0u);
  EXPECT_EQ(by["frac"].kind.min_items, 0u);
  // The type is compared with its case, so "Array" is not an array and the field is read as a
  // scalar.
  EXPECT_EQ(by["caps"].kind.tag, ic::FieldKind::Tag::Scalar);
  ASSERT_EQ(by["list"].kind.tag, ic::FieldKind::Tag::ObjectArray);
  // The schema lists pw before name, yet the secret pw comes second. The next check relies on this
  // when it takes index 1 for pw.
  EXPECT_EQ(keys(by["list"].kind.item_fields), (std::vector<std::string>{"name", "pw"}));
  EXPECT_TRUE(by["list"].kind.item_fields[1].required);
  EXPECT_EQ(by["managed"].managed_by, "sso");
  EXPECT_FALSE(by["unmanaged"].managed_by);

  // The schema document: a secret default is never in it, only whether there is one.
  auto doc = ic::field_to_json(by["s"]);
  EXPECT_EQ(doc, json::parse(R"({"company_wide":true,"description":"","has_default":true,"key":"s","kind":"scalar",
                                 "managed_by":null,"required":false,"secret":true})"));
  EXPECT_EQ(json::serialize(doc).find("hush"), std::string::npos);
  EXPECT_EQ(ic::field_to_json(by["list"]).at("required"), true);
  auto one = fields(R"({"properties":{"l":{"type":"array","minItems":1},"o":{"type":"array","minItems":1,
                        "items":{"properties":{"k":{}}}}}})");
  EXPECT_EQ(ic::field_to_json(one[0]).at("required"), true);   // a scalar list with minItems 1
  EXPECT_EQ(ic::field_to_json(one[1]).at("required"), false);  // an object list not in `required`
}

TEST(InteractiveConfigFields, SchemasWithoutFieldsAreRefused) {
  // A schema that is null or no object, one without "properties", and one whose "properties" is an
  // array all give the same error kind.
  for (const char* s : {"null", "5", R"({"type":"object"})", R"({"properties":[]})"}) {
    auto r = ic::fields_from_schema("acme", json::parse(s));
    ASSERT_FALSE(r) << s;
    EXPECT_EQ(r.error().kind, InteractiveConfigKind::NoConfigSchema) << s;
  }
  EXPECT_EQ(ic::fields_from_schema("acme", std::nullopt).error().kind, InteractiveConfigKind::NoConfigSchema);
  // An empty "properties" object is refused as well, with a text that names the plugin and says
  // there is nothing to ask for.
  auto empty = ic::fields_from_schema("acme", json::parse(R"({"properties":{}})"));
  EXPECT_EQ(empty.error().text(), "plugin 'acme' declares an empty config_schema (no properties to prompt for).");
}

TEST(InteractiveConfigPrompt, SecretsAreReadHiddenAndDefaultsNeverShown) {
  auto fs = fields(R"({"required":["base_url","token"],"properties":{
      "base_url":{"description":"Endpoint","default":"https://x"},
      "token":{"secret":true,"default":"stored-default-token","description":"API token"},
      "notes":{},
      "keys":{"type":"array","secret":true,"description":"signing keys"},
      "managed":{"x-managed-by":"sso"}}})");
  Operator op;
  // The blank line goes to base_url and takes its default; the second goes to notes and is trimmed
  // to "a note".
  op.lines = {"", "  a note  "};
  // k1 is trimmed and k2 follows, the first blank ends the list, and the last one answers token,
  // which takes its stored default. That makes four hidden reads.
  op.hidden = {" k1 ", "k2", "", ""};  // the secret list comes before the secret scalar
  auto v = op.run(fs);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->map(), (std::map<std::string, std::string>{{"base_url", "https://x"},
                                                          {"keys", R"(["k1","k2"])"},
                                                          {"notes", "a note"},
                                                          {"token", "stored-default-token"}}));
  EXPECT_EQ(op.hidden_reads, 4);  // the secret scalar and every value of the secret list
  const std::string screen = op.screen.str();
  // Five properties are declared, but the one with x-managed-by is neither counted nor asked for.
  EXPECT_TRUE(screen.starts_with("Configuring 'acme' — 4 field(s) from its manifest."));
  EXPECT_NE(screen.find("base_url (required) [https://x] — Endpoint\n> "), std::string::npos);
  EXPECT_NE(screen.find("token (required) (secret, input hidden) [press Enter to use the stored default] — API token\n"),
            std::string::npos);
  // The default is among the returned values, yet the screen may say only that there is one.
  EXPECT_EQ(screen.find("stored-default-token"), std::string::npos);
  EXPECT_NE(screen.find("keys (list — enter one value per line, blank line to finish) — signing keys\n"),
            std::string::npos);
  EXPECT_EQ(screen.find("managed"), std::string::npos);
  // A list is stored as JSON text inside a string value, hence the escaped quotes.
  EXPECT_EQ(ic::values_to_json(*v),
            R"({"base_url":"https://x","keys":"[\"k1\",\"k2\"]","notes":"a note","token":"stored-default-token"})");
}

TEST(InteractiveConfigPrompt, MissingAndTooFewValuesEndTheRun) {
  struct Case {
    const char* schema;
    std::deque<std::string> lines;
    std::string text;
  };
  // The first two cases differ in how input ends: {""} is a blank line, {} is end of input, and
  // both give the same error. In the third, "one" and a blank make 1 of 2 values. The fourth shows
  // that a required list needs a value even without minItems.
  const Case cases[] = {
      {R"({"required":["id"],"properties":{"id":{}}})", {""},
       "no value was entered for required field 'id' and it has no default. Nothing was stored."},
      {R"({"required":["id"],"properties":{"id":{}}})", {},
       "no value was entered for required field 'id' and it has no default. Nothing was stored."},
      {R"({"properties":{"l":{"type":"array","minItems":2}}})", {"one", ""},
       "field 'l' needs at least 2 value(s); 1 entered. Nothing was stored."},
      {R"({"required":["l"],"properties":{"l":{"type":"array"}}})", {""},
       "no value was entered for required field 'l' and it has no default. Nothing was stored."},
  };
  for (const auto& c : cases) {
    Operator op;
    op.lines = c.lines;
    auto v = op.run(fields(c.schema));
    ASSERT_FALSE(v) << c.schema;
    EXPECT_EQ(v.error().text(), c.text);
  }
  // Optional fields left blank are simply absent; a run with nothing yields "{}".
  Operator op;
  // The first blank skips a, the second ends the list l before it has a value.
  op.lines = {"", ""};
  auto v = op.run(fields(R"({"properties":{"a":{},"l":{"type":"array"}}})"));
  ASSERT_TRUE(v);
  EXPECT_EQ(ic::values_to_json(*v), "{}");
}

TEST(InteractiveConfigPrompt, ObjectListsAskForEntries) {
  const char* schema = R"({"required":["hosts"],"properties":{"hosts":{"type":"array","description":"Hosts",
      "items":{"required":["name"],"properties":{"name":{},"password":{"secret":true},"tags":{"type":"array"}}}},
      "extra":{"type":"array","items":{"properties":{"k":{}}}}}})";
  Operator op;
  // The optional list first (byte order): " YES " starts an entry, then no
  // more; the required list's entry #1 comes without a question, then
  // "another?" yes, entry #2, no.
  op.lines = {" YES ", "v", "no", "alpha", "a,b", " y", "beta", "", "n"};
  // The password of an entry keeps its spaces, unlike the values of the secret list above. The
  // blank one leaves the member out of entry #2.
  op.hidden = {" pw 1 ", ""};
  auto v = op.run(fields(schema));
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->map().at("hosts"),
            R"([{"name":"alpha","password":" pw 1 ","tags":"a,b"},{"name":"beta"}])");
  EXPECT_EQ(v->map().at("extra"), R"([{"k":"v"}])");
  const std::string screen = op.screen.str();
  EXPECT_NE(screen.find("hosts (required) (list of entries) — Hosts\n-- 'hosts' entry #1 --\n"), std::string::npos);
  EXPECT_NE(screen.find("Add another 'hosts' entry? [y/N] "), std::string::npos);
  EXPECT_NE(screen.find("Add a 'extra' entry? [y/N] "), std::string::npos);
  EXPECT_EQ(op.hidden_reads, 2);

  // A missing required entry field ends the whole run.
  Operator missing;
  // The single blank declines an entry for extra. The required hosts then starts entry #1 unasked
  // and meets end of input at name, so the error names the entry's field, not the list.
  missing.lines = {""};
  auto m = missing.run(fields(schema));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, InteractiveConfigKind::RequiredMissing);
  EXPECT_EQ(m.error().name, "name");
}

TEST(InteractiveConfigLoad, TheManifestMustVerify) {
  quillmere::test::TempDir cfg, pkg;
  quillmere::test::PackageSpec spec;
  spec.config_schema = R"({"properties":{"token":{"secret":true}}})";
  quillmere::test::write_package(pkg.path() / "acme", spec);
  namespace qh = quillmere::host;
  // schema_fields and load_fields below get cfg.path() and find the plugin there, so the package
  // has to be installed under store_root of the same directory.
  ASSERT_TRUE(qh::plugins::store::install_from_dir(qh::plugins::store::store_root(cfg.path()), pkg.path() / "acme",
                                          qh::artifact_key::trusted_artifact_keys(), {}));
  auto ok = ic::schema_fields(cfg.path(), "acme");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->at("fields").as_array().size(), 1u);
  EXPECT_EQ(ic::load_fields(cfg.path(), "ghost").error().kind, InteractiveConfigKind::NotInstalled);

  // An installed manifest changed afterwards no longer drives anything.
  auto dirs = qh::plugins::store::list_version_dirs(qh::plugins::store::store_root(cfg.path()), "acme", "1.0.0");
  ASSERT_EQ(dirs.size(), 1u);
  const auto manifest = dirs[0] / "manifest.json";
  std::string text = quillmere::test::read_file(manifest);
  // 13 is the length of "secret":true with its quotes. The text stays well-formed JSON with the
  // same field, so the refusal below comes from the manifest no longer matching what was
  // installed, not from a parse error.
  text.replace(text.find("\"secret\":true"), 13, "\"secret\":false");
  quillmere::test::write_file(manifest, text);
  auto bad = ic::load_fields(cfg.path(), "acme");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, InteractiveConfigKind::ManifestUnreadable);
  EXPECT_TRUE(bad.error().text().starts_with("could not read the installed manifest for 'acme': ")) << bad.error().text();
}

}  // namespace

/*
 * Checks how plugin settings are classified, stored, shown, deleted and delivered to plugins. The
 * manifest decides where values live: an eligible plugin shares one consolidated JSON text per
 * profile in the install vault, any other has a keychain item of its own, and a write removes the
 * copy in the other place. FakeStore supplies those manifests by replacing the store view for as
 * long as it exists; one status test reads a store on disk instead. The credential, bookkeeping
 * and delivery tests run over an in-memory keychain backend, while the last group uses the real
 * Secret Service and forked processes.
 */
#include "host/plugins/config/plugin_config.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include "common/log.hpp"
#include "common/record.hpp"
#include "common/redact.hpp"
#include "host/secrets/install_secrets.hpp"
#include "host/secrets/keychain.hpp"
#include "host/artifact_key.hpp"
#include "host/profile/profile.hpp"
#include "host/plugins/store/store.hpp"
#include "tests/support/plugin_package.hpp"
#include "tests/host/plugins/config/plugin_config_fixture.hpp"
#include "tests/host/secrets/secrets_fixture.hpp"

namespace quillmere::test {
namespace {

namespace pc = host::plugins::config::plugin_config;
namespace kc = host::secrets::keychain;
namespace vault = host::secrets::install_secrets;
using PluginConfigOp = kc::MemoryBackend::Op;
using common::record::Node;
using pc::ValueMap;

Node node_of(std::string_view text) { return common::record::parse_json(text).value(); }

// ---- status and value helpers -------------------------------------------------------------------------

TEST(ConfigStatusTest, EligibilityPlainKeysAndRequiredConfig) {
  // Only base_url and region count as plain. A property is plain when "secret" is missing or
  // false; the non-boolean "yes" and a property schema that is no object are kept out, so an
  // unclear declaration is not shown.
  const std::string schema = R"({"required":["base_url"],"properties":{
      "base_url":{"type":"string"}, "region":{"secret":false}, "api_key":{"secret":true},
      "odd":{"secret":"yes"}, "bare":"not an object"}})";
  struct Case {
    std::vector<pc::ManifestTool> tools;
    bool eligible;
  };
  // Only INTENSE tools matter for eligibility: one without an effect plan is enough to lose it,
  // while READ and WRITE tools need no plan and a plugin without tools is eligible.
  const Case cases[] = {
      {{}, true},
      {{{"read", "READ", false}, {"write", "WRITE", false}}, true},
      {{{"read", "READ", false}, {"wipe", "INTENSE", false}}, false},
      {{{"wipe", "INTENSE", true}, {"nuke", "INTENSE", true}}, true},
  };
  for (const auto& c : cases) {
    pc::ManifestFacts m{"psa", "1.2.0", c.tools, node_of(schema)};
    auto status = pc::status_from_manifest("psa", "1.2.0", m);
    EXPECT_EQ(status.config_eligible, c.eligible);
    // This comes from "required" in the schema alone, so it holds for the ineligible case too.
    EXPECT_TRUE(status.requires_config);
    EXPECT_EQ(status.plain_keys, (std::set<std::string>{"base_url", "region"}));
    EXPECT_EQ(status.plugin_id, "psa");
  }
  // A manifest naming another id or version gives the empty status.
  pc::ManifestFacts m{"psa", "1.2.0", {}, std::nullopt};
  EXPECT_EQ(pc::status_from_manifest("cpq", "1.2.0", m), pc::ConfigStatus{});
  EXPECT_EQ(pc::status_from_manifest("psa", "1.3.0", m), pc::ConfigStatus{});
  EXPECT_FALSE(pc::status_from_manifest("psa", "1.2.0", m).requires_config);

  // One non-empty string in an array is enough, so ["","x"] requires configuration and [""] does
  // not. A "required" that is no array, an element that is no string, or a schema that is no
  // object counts as requiring nothing.
  const std::pair<std::string, bool> required[] = {
      {R"({"required":[""]})", false}, {R"({"required":["","x"]})", true}, {R"({"required":"x"})", false},
      {R"({"required":[1]})", false},  {R"([])", false},
  };
  for (const auto& [text, expected] : required) {
    Node n = node_of(text);
    EXPECT_EQ(pc::schema_requires_config(&n), expected) << text;
  }
  EXPECT_TRUE(pc::plain_property_names(nullptr).empty());
}

TEST(ConfigStatusTest, ComesFromTheStoresActiveManifest) {
  TempDir dir;
  FakeStore store;
  EXPECT_EQ(pc::config_status(dir.path(), "psa"), pc::ConfigStatus{});  // not installed
  store.install("psa", {{"wipe", "INTENSE", true}}, R"({"properties":{"u":{}}})");
  auto status = pc::config_status(dir.path(), "psa");
  EXPECT_TRUE(status.config_eligible);
  // The earlier status is compared with what the store says now, so a caller can notice that the
  // plugin changed between its check and its use.
  EXPECT_TRUE(pc::config_status_unchanged(status, dir.path(), "psa"));
  // Replaces psa under the same id and version. The INTENSE tool now lacks its plan and the schema
  // is gone, so the status differs although the version does not.
  store.install_ineligible("psa");
  EXPECT_FALSE(pc::config_status_unchanged(status, dir.path(), "psa"));
}

// Holds no FakeStore, so it depends on each earlier one having put the previous store view back in
// its destructor.
TEST(ConfigStatusTest, ReadsTheInstalledStore) {
  TempDir dir;
  const auto keys = host::artifact_key::trusted_artifact_keys();
  // An ASSERT inside the lambda returns only from the lambda. A failed install is recorded and the
  // test goes on to the status checks.
  auto install = [&](PackageSpec spec) {
    const auto pkg = dir / ("pkg-" + spec.id);
    write_package(pkg, spec);
    auto r = host::plugins::store::install_from_dir(dir / "store", pkg, keys, {});
    ASSERT_TRUE(r) << r.error().text();
  };
  PackageSpec eligible;
  eligible.id = "acme";
  eligible.tools = R"([{"name":"ping","risk_class":"READ"},{"name":"wipe","risk_class":"INTENSE","effect_plan_required":true}])";
  eligible.config_schema = R"({"required":["url"],"properties":{"url":{},"key":{"secret":true}}})";
  install(eligible);
  // The copy keeps the schema, so the two plugins differ in id and tools, and the missing effect
  // plan is what separates their eligibility.
  PackageSpec unplanned = eligible;
  unplanned.id = "bolt";
  unplanned.tools = R"([{"name":"bolt_wipe","risk_class":"INTENSE"}])";  // its own name: one name, one plugin
  install(unplanned);

  auto acme = pc::config_status(dir.path(), "acme");
  EXPECT_EQ(acme.plugin_id, "acme");
  EXPECT_EQ(acme.version, "1.0.0");
  EXPECT_TRUE(acme.config_eligible);
  EXPECT_TRUE(acme.requires_config);
  EXPECT_EQ(acme.plain_keys, std::set<std::string>{"url"});
  EXPECT_FALSE(pc::config_status(dir.path(), "bolt").config_eligible);
  EXPECT_EQ(pc::config_status(dir.path(), "none"), pc::ConfigStatus{});
  // Both plugins are listed, since the list of installed ids does not depend on eligibility.
  EXPECT_EQ(pc::profile_plugin_pairs(dir.path()).installed, (std::vector<std::string>{"acme", "bolt"}));
}

TEST(ConfigValueTest, StringMembersAndRedaction) {
  // An object without string members gives nullopt here, while collect_string_members gives an
  // empty map. Callers pick the one that suits them, depending on whether "nothing usable" must
  // differ from "empty".
  EXPECT_EQ(pc::string_members(node_of(R"({"n":1})")), std::nullopt);
  EXPECT_EQ(pc::collect_string_members(node_of(R"({"n":1})")), ValueMap{});
  EXPECT_EQ(pc::string_members(node_of(R"(["a"])")), std::nullopt);
  // The object member o is left out and does not spoil the strings beside it.
  EXPECT_EQ(pc::string_members(node_of(R"({"b":"2","a":"1","o":{}})")), (ValueMap{{"a", "1"}, {"b", "2"}}));

  // Works on a JSON list of objects and blanks the secret members of each item. Without a schema
  // it does not go deeper: z keeps its inner secret. A list with an item that is no object, a bare
  // object and text that does not parse give nullopt instead of a partly redacted text.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"([{"name":"x","token":"t-1"}])", R"([{"name":"x","token":""}])"},
      {R"([{"password":"p","z":{"secret":"keep"},"api_key":"k"}])", R"([{"api_key":"","password":"","z":{"secret":"keep"}}])"},
      {"[]", "[]"},
      {"[1]", std::nullopt},
      {R"({"token":"t"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(pc::redact_secret_subfields(text), expected) << text;
}

TEST(ConfigValueTest, DisplayViewShowsOnlyPlainValues) {
  const Node entry = node_of(R"({
      "base_url":"https://psa.example",
      "api_key":"sk-visible-never",
      "consoles":"[{\"name\":\"a\",\"access_token\":\"at-never\",\"token\":\"t-never\"}]",
      "undeclared":"[]",
      "count":3})");
  auto view = pc::display_view(entry, {"base_url", "count"});
  // count is declared plain but is a number, so it appears neither among the names nor among the
  // values. Other settings that are not plain are still named, without their values.
  EXPECT_EQ(view.names, (std::vector<std::string>{"api_key", "base_url", "consoles", "undeclared"}));
  EXPECT_EQ(view.values, (ValueMap{{"base_url", "https://psa.example"}}));
}

// A list setting declared plain is shown with the secrets inside it, at
// any depth, as set or unset: never their values.
TEST(ConfigValueTest, PlainListSettingsShowTheirSecretsAsSetOrUnset) {
  // A secret with content becomes "(set)"; an empty string or null becomes "(unset)". An object
  // under a secret name collapses into one "(set)". Text that does not start like JSON is shown as
  // it is. The delimiter j is needed because "(set)" contains the two characters that would end a
  // plain raw string.
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"name":"a","token":"t-1"},{"name":"b","token":""}])",
       R"j([{"name":"a","token":"(set)"},{"name":"b","token":"(unset)"}])j"},
      {R"([{"name":"a","creds":[{"user":"u","token":"t-2","password":null}]}])",
       R"j([{"creds":[{"password":"(unset)","token":"(set)","user":"u"}],"name":"a"}])j"},
      {R"j({"api_key":{"nested":"k"},"region":"eu"})j", R"j({"api_key":"(set)","region":"eu"})j"},
      {R"([{"name":"a"}])", R"([{"name":"a"}])"},
      {"https://plain.example", "https://plain.example"},
      // What the strict reader refuses cannot be told apart into plain and
      // secret members: it is not shown at all.
      {"[not json", ""},
      {R"([{"name":"A","name":"A","token":"T"}])", ""},
      {std::string(300, '[') + std::string(300, ']'), ""},
      {R"([{"n":1e400,"token":"t"}])", ""},
      {R"([{"token":"\ud800"}])", ""},
      {R"([{"token":"t"}] trailing)", ""},
  };
  for (const auto& [stored, shown] : cases) {
    // The node is built by hand so that the stored text goes in exactly as written, bad escapes
    // and 300 open brackets included, with no outer JSON text to escape it for.
    Node entry;
    entry.kind = Node::Kind::Table;
    Node value;
    value.kind = Node::Kind::String;
    value.s = stored;
    entry.members.emplace_back("consoles", value);
    const auto view = pc::display_view(entry, {"consoles"});
    const auto it = view.values.find("consoles");
    // A value left out of the view and one shown as an empty string count as the same here:
    // nothing is shown.
    EXPECT_EQ(it == view.values.end() ? std::string() : it->second, shown) << stored;
  }
}

// The values redaction masks: every secret, and the secrets held inside a
// stored JSON list or object.
TEST(ConfigValueTest, NestedSecretsAreFoundInsideListsAndObjects) {
  struct Case {
    std::string value;
    // True when the setting itself is secret, so that each string inside it is one; false when
    // only members with secret names are.
    bool whole_secret;
    std::vector<std::string> found;
  };
  // With false, t-1 and p-2 are found by their member names at two depths, and everything below
  // api_key counts. With true, both strings of the list count. An empty token is not collected,
  // and plain text adds nothing because it holds nothing nested.
  const Case cases[] = {
      {R"([{"name":"a","url":"u","token":"t-1"},{"creds":[{"user":"u","password":"p-2"}]}])", false, {"t-1", "p-2"}},
      {R"({"api_key":{"inner":"k-3"},"name":"n"})", false, {"k-3"}},
      {R"(["s-1",{"x":"s-2"}])", true, {"s-1", "s-2"}},
      {R"([{"token":""}])", false, {}},
      {"plain text", true, {}},
      // Refused by the strict reader: the whole value and each string in it.
      {"[broken", false, {"[broken"}},
      {R"([{"name":"Ann","name":"Ann","token":"T-1"}])", false,
       {R"([{"name":"Ann","name":"Ann","token":"T-1"}])", "Ann", "Ann", "T-1"}},
      {R"([{"token":"x\ud800y"}] tail)", false, {R"([{"token":"x\ud800y"}] tail)", R"(x\ud800y)"}},
      {R"([{"token":"caf\u00e9","n":1e400}])", false,
       {R"([{"token":"caf\u00e9","n":1e400}])", R"(caf\u00e9)", "caf\u00e9"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> found;
    // The function appends to the vector it is given, so each case starts with a fresh one. The
    // order is that of the text, and repeated values stay: "Ann" is expected twice. For the last
    // case both spellings are expected, the escape as written and the decoded letter, since either
    // might turn up in output to be masked.
    pc::add_nested_secrets(c.value, c.whole_secret, found);
    EXPECT_EQ(found, c.found) << c.value;
  }
}

// One rule names a secret member wherever one is looked for: letter case and
// separators do not matter, a name ending in a secret's words (or in them and
// words that say how it is written) is one, a word that merely starts like
// one, or a name that goes on to say it is something else, is not.
TEST(ConfigValueTest, SecretNamesIgnoreCaseAndSeparators) {
  // Words count as a whole: monkey and keyboard contain key and passenger starts with pass, but
  // none of them is a secret. The word after matters too: token_value and session_id are secrets,
  // while token_url, api_key_id and password_hint are not.
  const std::pair<const char*, bool> cases[] = {
      {"token", true},        {"Token", true},           {"TOKEN", true},          {"api_key", true},
      {"apiKey", true},       {"API_KEY", true},         {"API-KEY", true},        {"ApiKey", true},
      {"APIKey", true},       {"api.key", true},         {"access_token", true},   {"accessToken", true},
      {"refresh-token", true}, {"bearer", true},         {"Bearer", true},         {"passphrase", true},
      {"PassPhrase", true},   {"passwd", true},          {"admin_password", true}, {"clientSecret", true},
      {"PRIVATE_KEY", true},  {"password2", true},       {"secret_key", true},     {"x-auth-secret", true},
      {"pass", true},         {"pwd", true},             {"db_pwd", true},         {"credential", true},
      {"credentials", true},  {"private_key_pem", true}, {"privateKeyPEM", true},  {"key", true},
      {"Key", true},          {"sas", true},             {"sas_token", true},      {"signature", true},
      {"auth", true},         {"cookie", true},          {"session", true},        {"session_id", true},
      {"cert_key", true},     {"token_value", true},     {"new_password", true},   {"password_new", true},
      {"connection_string", true},
      {"tokens", false},      {"token_url", false},      {"tokenizer", false},     {"tokenCount", false},
      {"name", false},        {"url", false},            {"public_key", false},    {"api_key_id", false},
      {"secretary", false},   {"password_hint", false},  {"", false},              {"_", false},
      {"author", false},      {"max_tokens", false},     {"oauth_state", false},   {"auth_url", false},
      {"passenger", false},   {"keyboard", false},       {"value", false},         {"monkey", false},
  };
  for (const auto& [name, secret] : cases) EXPECT_EQ(common::is_secret_name(name), secret) << name;
}

// Members the schema declares secret, at any depth of a list item, are
// secrets wherever one is looked for: shown as set or unset, found for
// masking (a number as its digits), refused as a marker on a write.
TEST(ConfigValueTest, SchemaDeclaredMembersAreSecretsAtAnyDepth) {
  // pin and code are secret by declaration alone, their names say nothing. vault is declared with
  // the non-boolean "yes", which counts as secret. Token and apiKey in the data below are not
  // declared and are caught by name.
  const Node schema = node_of(R"({"properties":{"consoles":{"type":"array","items":{"properties":{
      "pin":{"secret":true},"label":{"secret":false},"vault":{"secret":"yes"},
      "creds":{"type":"array","items":{"properties":{"code":{"secret":true}}}}}}}}})");
  const Node* consoles = pc::property_schema(&schema, "consoles");
  ASSERT_NE(consoles, nullptr);
  // The adjacent raw strings form one JSON text. pin is a number and vault an object, so the
  // checks cover secrets that are not plain strings.
  const std::string stored =
      R"([{"name":"a","pin":4711,"label":"L","vault":{"k":"vault-1"},"Token":"tok-1",)"
      R"("creds":[{"user":"u","code":"code-1","apiKey":"key-1"}]}])";
  // Members come out in byte order, which puts the capital T of Token first. vault appears as a
  // single "(set)", so not even the names inside it are shown.
  EXPECT_EQ(pc::shown_plain_value(stored, consoles),
            R"j([{"Token":"(set)","creds":[{"apiKey":"(set)","code":"(set)","user":"u"}],"label":"L","name":"a",)j"
            R"j("pin":"(set)","vault":"(set)"}])j");
  // Without the schema only the names are known.
  EXPECT_EQ(pc::shown_plain_value(stored),
            R"j([{"Token":"(set)","creds":[{"apiKey":"(set)","code":"code-1","user":"u"}],"label":"L","name":"a",)j"
            R"j("pin":4711,"vault":{"k":"vault-1"}}])j");
  std::vector<std::string> found;
  pc::add_nested_secrets(stored, false, found, consoles);
  // The values come in the order of the stored text, not in the sorted order of the shown one, and
  // 4711 is collected as its digits so that it can be masked in text.
  EXPECT_EQ(found, (std::vector<std::string>{"4711", "vault-1", "tok-1", "code-1", "key-1"}));
  EXPECT_EQ(pc::redact_secret_subfields(R"([{"pin":"1","n":"x"}])", consoles), R"([{"n":"x","pin":""}])");

  // "(set)" is what a display puts in place of a secret. Written back, it would replace the real
  // value with the marker, so such a write is refused.
  const pc::ValueMap marked{{"consoles", R"j([{"name":"a","creds":[{"code":"(set)"}]}])j"}};
  EXPECT_TRUE(pc::marker_refusal(marked, marked, &schema));
  EXPECT_FALSE(pc::marker_refusal(marked, marked, nullptr));  // `code` alone names no secret
  EXPECT_FALSE(pc::marker_refusal(marked, {}, &schema));      // a stored value this write leaves alone
  // API_KEY is a secret by name, so this is refused without a schema, and "(unset)" is refused
  // just as "(set)" is.
  const pc::ValueMap named{{"other", R"j([{"API_KEY":"(unset)"}])j"}};
  EXPECT_TRUE(pc::marker_refusal(named, named, nullptr));

  // get shows them so through the status the store gives.
  Node entry;
  entry.kind = Node::Kind::Table;
  Node value;
  value.kind = Node::Kind::String;
  value.s = R"([{"name":"a","pin":"p-1"}])";
  entry.members.emplace_back("consoles", value);
  EXPECT_EQ(pc::display_view(entry, {"consoles"}, &schema).values.at("consoles"), R"j([{"name":"a","pin":"(set)"}])j");
}

TEST(ConfigValueTest, ZeroizeEmptiesEveryString) {
  Node n = node_of(R"({"a":["s1",{"b":"s2"}],"c":"s3","d":4})");
  pc::zeroize_value(n);
  // The names and the number go as well: nothing of the tree is left, only an empty object.
  EXPECT_EQ(common::record::to_json(n), "{}");
}

// ---- the store over the vault and an in-memory keychain ----------------------------------------------------

class CredentialStoreTest : public SecretsTest {
 protected:
  // Sets up both storage places: psa has an INTENSE tool with a plan and cpq has no tools, so both
  // are eligible; rmm is not and uses its own keychain item.
  void SetUp() override {
    SecretsTest::SetUp();
    store_.install("psa", {{"close", "INTENSE", true}}, R"({"properties":{"base_url":{},"api_key":{"secret":true}}})");
    store_.install("cpq");
    store_.install_ineligible("rmm");
  }
  pc::PluginCredentialStore creds(std::string profile = "ops") const { return {config_dir(), std::move(profile)}; }
  // The profile's text as the vault holds it, or nullopt when there is none. Tests compare it byte
  // for byte, which also checks the order of members.
  std::optional<std::string> consolidated(const std::string& profile = "ops") {
    return vault::plugin_config(profile).value();
  }
  // Looks for the plugin's own keychain item. For an eligible plugin it is expected to be missing
  // after a successful write.
  std::optional<std::string> item(const std::string& plugin, const std::string& profile = "ops") const {
    return stored(pc::plugin_item_service(plugin, profile));
  }

  FakeStore store_;
};

TEST_F(CredentialStoreTest, EligiblePluginsShareTheConsolidatedText) {
  auto s = creds();
  ASSERT_TRUE(s.write("psa", {{"base_url", "u1"}, {"api_key", "k\"1"}}));
  // The quote inside the value is escaped and the members are sorted, although api_key was given
  // second.
  EXPECT_EQ(consolidated(), R"({"psa":{"api_key":"k\"1","base_url":"u1"}})");
  ASSERT_TRUE(s.write("cpq", {}));
  ASSERT_TRUE(s.write("psa", {{"base_url", "u2"}}));  // the whole member is replaced
  EXPECT_EQ(consolidated(), R"({"cpq":{},"psa":{"base_url":"u2"}})");

  EXPECT_EQ(s.read_values("psa").value(), (ValueMap{{"base_url", "u2"}}));
  // An entry without string values reads as nullopt, the same as no entry. read_keys tells them
  // apart: an empty list for the empty entry cpq, nullopt for x360, which has none.
  EXPECT_EQ(s.read_values("cpq").value(), std::nullopt);
  EXPECT_EQ(s.read_keys("cpq").value(), std::vector<std::string>{});
  EXPECT_EQ(s.read_keys("x360").value(), std::nullopt);
  EXPECT_EQ(s.read_values("psa").value(), creds("ops").read_values("psa").value());
  // Profiles do not share values, even for the same plugin.
  EXPECT_EQ(creds("other").read_values("psa").value(), std::nullopt);
  EXPECT_FALSE(item("psa"));
}

TEST_F(CredentialStoreTest, OtherMembersAreKeptWhateverTheirType) {
  // Set directly in the vault because a write through the credential store takes string values
  // only. Neither zz nor x360 is installed, yet a write for psa must carry them over.
  ASSERT_TRUE(vault::set_plugin_config("ops", R"({"zz":[1,2.5,{"b":true,"a":null}],"x360":{"k":"v","n":7}})"));
  auto s = creds();
  ASSERT_TRUE(s.write("psa", {{"base_url", "u"}}));
  // Numbers, booleans, null and nested lists survive the rewrite unchanged; only the order of
  // object members is normalized.
  EXPECT_EQ(consolidated(), R"({"psa":{"base_url":"u"},"x360":{"k":"v","n":7},"zz":[1,2.5,{"a":null,"b":true}]})");
}

TEST_F(CredentialStoreTest, ACorruptTextIsNeverOverwritten) {
  // A list, a truncated object and a bare string: the first and last are valid JSON but cannot
  // hold members by plugin id.
  for (const std::string text : {"[]", "{\"psa\":", "\"str\""}) {
    ASSERT_TRUE(vault::set_plugin_config("ops", text));
    auto s = creds();
    auto w = s.write("cpq", {{"k", "v"}});
    ASSERT_FALSE(w) << text;
    EXPECT_EQ(w.error().kind, pc::PluginCredentialError::Kind::Corrupt);
    // The write must fail before anything is stored, because replacing the text with a fresh
    // object would lose whatever the other plugins had in it.
    EXPECT_EQ(consolidated(), text);
    // Reads do not fail on such a text. They report no values, an empty list of names and an empty
    // view, so the trouble shows up as an error only on a write.
    EXPECT_EQ(s.read_values("cpq").value(), std::nullopt);
    EXPECT_EQ(s.read_keys("cpq").value(), std::vector<std::string>{});
    EXPECT_EQ(s.read_display("cpq", pc::config_status(config_dir(), "cpq")).value(), pc::DisplayView{});
  }
}

TEST_F(CredentialStoreTest, SizeLimitIsExactAndLeavesThePreviousText) {
  auto s = creds();
  const std::string overhead = R"({"cpq":{"k":""}})";
  // The overhead is 16 bytes, so the value has 524,272 letters. The letter a needs no escape, so
  // each adds exactly one byte to the stored text.
  const std::string fits(pc::kMaxConfigBytes - overhead.size(), 'a');
  ASSERT_TRUE(s.write("cpq", {{"k", fits}}));
  // The limit is inclusive: a text of exactly kMaxConfigBytes is stored.
  EXPECT_EQ(consolidated()->size(), pc::kMaxConfigBytes);

  auto w = s.write("cpq", {{"k", fits + "b"}});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, pc::PluginCredentialError::Kind::TooLarge);
  EXPECT_EQ(w.error().text(),
            "the credentials for this plugin would serialize to 524289 bytes, over the 524288-byte keychain limit; "
            "nothing was stored. Reduce the number/size of config values.");
  // The refused write left the previous value in place and did not cut the new one to fit.
  EXPECT_EQ(s.read_values("cpq").value(), (ValueMap{{"k", fits}}));

  // The per-profile item has the same limit, and the platform's own refusal.
  auto over = s.write("rmm", {{"k", std::string(pc::kMaxConfigBytes + 1 - 8, 'c')}});
  ASSERT_FALSE(over);
  // The item text is {"k":""} with 8 bytes around the value. With kMaxConfigBytes + 1 - 8 letters
  // it comes to 524,289, one over the limit.
  EXPECT_EQ(over.error().size, 524'289u);
  EXPECT_EQ(over.error().limit, 524'288u);
  // From here on the backend itself refuses long values. 200 letters pass the store's own limit,
  // and the error must carry the backend's 100 instead.
  backend_->set_max_value_bytes(100);
  auto refused = s.write("rmm", {{"k", std::string(200, 'x')}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, pc::PluginCredentialError::Kind::TooLarge);
  EXPECT_EQ(refused.error().limit, 100u);
}

TEST_F(CredentialStoreTest, AWriteMovesValuesWhenEligibilityChanged) {
  auto s = creds();
  // Not eligible: its own keychain item, and no consolidated member.
  ASSERT_TRUE(vault::set_plugin_config("ops", R"({"rmm":{"old":"o"},"psa":{"u":"1"}})"));
  ASSERT_TRUE(s.write("rmm", {{"client_secret", "cs-1"}}));
  EXPECT_EQ(item("rmm"), R"({"client_secret":"cs-1"})");
  // The leftover rmm member went with this write and psa stayed. Otherwise the old value would
  // turn up again as soon as rmm became eligible.
  EXPECT_EQ(consolidated(), R"({"psa":{"u":"1"}})");
  EXPECT_EQ(s.read_values("rmm").value(), (ValueMap{{"client_secret", "cs-1"}}));

  // It becomes eligible: reads look only at the consolidated text until written.
  store_.install("rmm", {{"wipe", "INTENSE", true}});
  EXPECT_EQ(s.read_values("rmm").value(), std::nullopt);
  ASSERT_TRUE(s.write("rmm", {{"client_secret", "cs-2"}}));
  // The write that moves the values into the consolidated text also removes the item, so a secret
  // does not stay behind in two places.
  EXPECT_FALSE(item("rmm"));
  EXPECT_EQ(consolidated(), R"({"psa":{"u":"1"},"rmm":{"client_secret":"cs-2"}})");

  // Uninstalled: back to the per-profile item.
  store_.remove("rmm");
  // A plugin that is not installed has the empty status, which is not eligible, so its values go
  // to an item of its own.
  ASSERT_TRUE(s.write("rmm", {{"client_secret", "cs-3"}}));
  EXPECT_EQ(item("rmm"), R"({"client_secret":"cs-3"})");
  EXPECT_EQ(consolidated(), R"({"psa":{"u":"1"}})");
}

TEST_F(CredentialStoreTest, FailedPrunesLeaveTheWriteSuccessful) {
  auto s = creds();
  // Puts a copy where an eligible plugin's values do not belong, so that the write has something
  // to remove.
  backend_->put(pc::plugin_item_service("psa", "ops"), "default", R"({"k":"stale"})");
  backend_->fail(PluginConfigOp::Remove, kc::KeychainError{kc::KeychainError::Kind::Platform, "denied"});
  // The new value is stored before the leftover is removed, and reads of an eligible plugin do not
  // look at the item, so a failed removal does not make the write wrong.
  ASSERT_TRUE(s.write("psa", {{"k", "new"}}));
  EXPECT_TRUE(item("psa"));  // left behind, retried at the next write
  backend_->clear_failures();
  ASSERT_TRUE(s.write("psa", {{"k", "newer"}}));
  EXPECT_FALSE(item("psa"));
}

TEST_F(CredentialStoreTest, KeychainAndLockFailuresAreUnavailable) {
  auto s = creds();
  backend_->fail(PluginConfigOp::Open, kc::KeychainError{kc::KeychainError::Kind::Unavailable, "no bus"});
  // Both writes have run before the first check, one through the vault and one through the
  // plugin's own item. Each must report the keychain's own words, "no bus".
  for (auto r : {s.write("psa", {{"k", "v"}}), s.write("rmm", {{"k", "v"}})}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, pc::PluginCredentialError::Kind::KeychainUnavailable);
    EXPECT_NE(r.error().text().find("no bus"), std::string::npos) << r.error().text();
  }
  // This is an error, not the nullopt of a plugin without values: a keychain that cannot be opened
  // says nothing about what is stored.
  EXPECT_FALSE(s.read_keys("rmm"));
  backend_->clear_failures();

  // A profile lock file that cannot be one is refused as the shared
  // credential lock's is (named, with what to do), never as a keychain fault.
  const std::filesystem::path lock = pc::profile_lock_path(config_dir(), "ops");
  const std::filesystem::path elsewhere = config_dir() / "elsewhere";
  struct Case {
    std::string name;
    // Creates the unusable object at the lock path. It runs inside the loop, after the previous
    // one has been removed.
    std::function<void()> make;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a directory", [&] { std::filesystem::create_directories(lock); }, "Is a directory (os error 21)"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, "not a regular file"},
      {"a symbolic link", [&] { write_file(elsewhere, ""); std::filesystem::create_symlink(elsewhere, lock); },
       "it is a symbolic link"},
      {"a socket",
       [&] {
         // bind() creates the socket file, and closing the descriptor does not remove it, so it is
         // still there when the write tries the lock. The lock path has to fit into sun_path.
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::strcpy(addr.sun_path, lock.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
         ::close(fd);
       },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the path for the next kind of object; a symbolic link is removed itself and its
    // target stays. In the first round there may be nothing to remove, which is no error.
    std::filesystem::remove_all(lock);
    c.make();
    auto locked = s.write("psa", {{"k", "v"}});
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().class_name(), "secrets_lock_unusable");
    // Sending the user to the keychain would be misleading, as only a file in the configuration
    // directory is in the way.
    EXPECT_EQ(locked.error().text().find("keychain"), std::string::npos) << locked.error().text();
    EXPECT_NE(locked.error().text().find("the credential lock " + lock.string() + " cannot be used: " + c.why + ". "),
              std::string::npos)
        << locked.error().text();
    EXPECT_NE(locked.error().text().find("remove it"), std::string::npos) << locked.error().text();
  }
  std::filesystem::remove_all(lock);
  // With the path clear again the same write succeeds, so no state of the earlier refusals stays
  // behind.
  EXPECT_TRUE(s.write("psa", {{"k", "v"}}));
}

TEST_F(CredentialStoreTest, ReadsShowKeyNamesAndOnlyPlainValues) {
  auto s = creds();
  // One entry with a plain value, a secret, a number and a list holding a secret, and a second
  // entry that is a bare string.
  ASSERT_TRUE(vault::set_plugin_config(
      "ops", R"({"psa":{"base_url":"u","api_key":"sk-1","n":5,"list":"[{\"access_token\":\"at\"}]"},"cpq":"text"})"));
  EXPECT_EQ(s.read_keys("psa").value(), (std::vector<std::string>{"api_key", "base_url", "list"}));
  // read_values returns secrets in full; only the number is left out. Code that shows values to a
  // user has to go through read_display.
  EXPECT_EQ(s.read_values("psa").value(), (ValueMap{{"api_key", "sk-1"}, {"base_url", "u"}, {"list", R"([{"access_token":"at"}])"}}));
  auto view = s.read_display("psa", pc::config_status(config_dir(), "psa")).value();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->names, (std::vector<std::string>{"api_key", "base_url", "list"}));
  // The status lists base_url as its only plain key, so api_key and the undeclared list appear by
  // name alone.
  EXPECT_EQ(view->values, (ValueMap{{"base_url", "u"}}));
  EXPECT_EQ(s.read_keys("cpq").value(), std::vector<std::string>{});  // present, not an object
  EXPECT_EQ(s.read_values("cpq").value(), std::nullopt);
}

TEST_F(CredentialStoreTest, UpdateMergesInOneStep) {
  auto s = creds();
  // Runs once for each storage place: psa in the consolidated text, rmm in its own item.
  for (const std::string plugin : {"psa", "rmm"}) {
    ASSERT_TRUE(s.write(plugin, {{"a", "1"}, {"b", "2"}}));
    // The callback receives the current values, or nullopt when there are none, and its result
    // replaces the whole entry. It has to start from the current map: a is kept only because it
    // was copied into next.
    ASSERT_TRUE(s.update(plugin, [](const std::optional<ValueMap>& current) -> std::optional<ValueMap> {
      ValueMap next = current.value_or(ValueMap{});
      next["b"] = "3";
      next["c"] = "4";
      return next;
    }));
    EXPECT_EQ(s.read_values(plugin).value(), (ValueMap{{"a", "1"}, {"b", "3"}, {"c", "4"}})) << plugin;
    // Returning nullopt means "leave it as it is". The count of writes to the vault's item must
    // not move, so an update without a change costs no keychain write.
    const auto before = writes(std::string(kc::kInstallSecretsService));
    ASSERT_TRUE(s.update(plugin, [](const std::optional<ValueMap>&) { return std::optional<ValueMap>(); }));
    EXPECT_EQ(writes(std::string(kc::kInstallSecretsService)), before);
  }
}

// ---- bookkeeping -------------------------------------------------------------------------------------------------

class BookkeepingTest : public CredentialStoreTest {};

TEST_F(BookkeepingTest, TeardownDeletesEveryTraceOfTheProfile) {
  auto s = creds();
  ASSERT_TRUE(s.write("psa", {{"k", "cfg-ops-1"}}));
  ASSERT_TRUE(s.write("rmm", {{"k", "rmm-ops-2"}}));
  // The keep profile shares the vault with ops, so the teardown must take out the parts of one
  // profile and leave the rest.
  ASSERT_TRUE(creds("keep").write("psa", {{"k", "keep-3"}}));
  ASSERT_TRUE(vault::set_http_token("ops", "tok-ops-4"));
  ASSERT_TRUE(vault::set_http_token("keep", "tok-keep"));
  write_file(config_dir() / ".http-transport-token-set.ops", "");
  write_file(config_dir() / "profile-data" / "ops" / "replica" / "psa.db", "x");

  // The plugins come in two lists that overlap in psa, and it is handled once. x360 is in the
  // second list only and still has its item looked for.
  auto report = pc::delete_profile_credentials(config_dir(), "ops", {"psa", "rmm"}, {"psa", "x360"});
  const std::string marker = (config_dir() / ".http-transport-token-set.ops").string();
  const std::string data = (config_dir() / "profile-data" / "ops").string();
  // The order is the consolidated text, the plugin items, the transport token, then the marker
  // file and the data directory. rmm is deleted as an item because it is not eligible; the item of
  // psa is reported absent because its values were in the consolidated text.
  EXPECT_EQ(report.deleted, (std::vector<std::string>{"ca.quillmere.app.plugin-config.profile.ops",
                                                     "ca.quillmere.app.plugin.rmm.profile.ops",
                                                     "ca.quillmere.app.http-transport-token.v2.profile.ops", marker,
                                                     data}));
  EXPECT_EQ(report.absent, (std::vector<std::string>{"ca.quillmere.app.plugin.psa.profile.ops",
                                                    "ca.quillmere.app.plugin.x360.profile.ops"}));
  EXPECT_TRUE(report.failed.empty());
  EXPECT_TRUE(report.unknowable);

  new_process();
  EXPECT_EQ(vault::plugin_config("ops").value(), std::nullopt);
  EXPECT_EQ(vault::http_token("ops").value(), std::nullopt);
  EXPECT_EQ(vault::http_token("keep").value(), "tok-keep");
  EXPECT_EQ(creds("keep").read_values("psa").value(), (ValueMap{{"k", "keep-3"}}));
  EXPECT_FALSE(item("rmm"));
  EXPECT_FALSE(std::filesystem::exists(data));

  // Again: everything absent, nothing recorded for the marker and data.
  auto again = pc::delete_profile_credentials(config_dir(), "ops", {}, {});
  EXPECT_EQ(again.deleted, std::vector<std::string>{});
  // The two are the consolidated text and the transport token. No plugin was named this time, so
  // no plugin items are looked for.
  EXPECT_EQ(again.absent.size(), 2u);
}

TEST_F(BookkeepingTest, TeardownRemovesALinkedDataDirectoryAsALink) {
  TempDir elsewhere;
  write_file(elsewhere / "keep.txt", "mine");
  std::filesystem::create_directories(config_dir() / "profile-data");
  std::filesystem::create_directory_symlink(elsewhere.path(), config_dir() / "profile-data" / "ops");
  auto report = pc::delete_profile_credentials(config_dir(), "ops", {}, {});
  EXPECT_TRUE(report.failed.empty());
  // symlink_status looks at the link itself. A plain exists() follows it and would answer for the
  // directory behind it.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(config_dir() / "profile-data" / "ops")));
  EXPECT_EQ(read_file(elsewhere / "keep.txt"), "mine");
}

TEST_F(BookkeepingTest, FailuresAreReportedPerItem) {
  // A directory at the lock path makes the profile lock impossible to take.
  std::filesystem::create_directories(pc::profile_lock_path(config_dir(), "ops"));
  write_file(config_dir() / "profile-data" / "ops" / "f", "x");
  auto report = pc::delete_profile_credentials(config_dir(), "ops", {"psa"}, {});
  ASSERT_EQ(report.failed.size(), 3u);
  // The lock of the wrong kind is named, with what to do about it.
  const std::string lock_refusal = "could not acquire profile lock: the credential lock " +
                                   pc::profile_lock_path(config_dir(), "ops").string() + " cannot be used";
  EXPECT_TRUE(report.failed[0].second.starts_with(lock_refusal)) << report.failed[0].second;
  // Without the lock nothing may be removed, the data directory included, since another process
  // could be writing to the profile at that moment.
  EXPECT_TRUE(report.deleted.empty());
  EXPECT_TRUE(std::filesystem::exists(config_dir() / "profile-data" / "ops"));
  std::filesystem::remove(pc::profile_lock_path(config_dir(), "ops"));

  // The failure is limited to one service name, so the other deletions must go through and the
  // report names this item alone.
  backend_->fail(PluginConfigOp::Remove, kc::KeychainError{kc::KeychainError::Kind::Platform, "denied"},
                 "ca.quillmere.app.plugin.psa.profile.ops");
  auto partial = pc::delete_profile_credentials(config_dir(), "ops", {"psa"}, {});
  EXPECT_EQ(partial.failed,
            (std::vector<std::pair<std::string, std::string>>{{"ca.quillmere.app.plugin.psa.profile.ops", "denied"}}));

  // A transport token the keychain kept keeps its marker, so that status
  // does not say "not set" of a token the transport still accepts; the
  // retried teardown removes both.
  const std::string token = "ca.quillmere.app.http-transport-token.v2.profile.ops";
  const auto marker = config_dir() / ".http-transport-token-set.ops";
  // Put straight into the backend, since the earlier teardowns left this profile without a token.
  backend_->put(token, "default", "tok-ops");
  write_file(marker, "configured\n");
  backend_->fail(PluginConfigOp::Remove, kc::KeychainError{kc::KeychainError::Kind::Platform, "denied"}, token);
  auto kept = pc::delete_profile_credentials(config_dir(), "ops", {}, {});
  EXPECT_EQ(kept.failed, (std::vector<std::pair<std::string, std::string>>{{token, "denied"}}));
  EXPECT_TRUE(std::filesystem::exists(marker));
  backend_->clear_failures();
  auto retried = pc::delete_profile_credentials(config_dir(), "ops", {}, {});
  EXPECT_TRUE(retried.failed.empty());
  // The token is removed before its marker. The marker goes only once the token is gone, so a
  // failure in between leaves both for the next try.
  EXPECT_EQ(retried.deleted, (std::vector<std::string>{token, marker.string()}));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(BookkeepingTest, LegacyItemsAreListedCountedAndReaped) {
  // The union of both lists, sorted and without repeating psa, stands between the two fixed items.
  // None of these names carries a profile, which is what sets them apart from the current ones.
  EXPECT_EQ(pc::legacy_items({"psa", "rmm"}, {"psa", "cpq"}),
            (std::vector<pc::CredentialItem>{{"ca.quillmere.app.plugin-config"},
                                             {"ca.quillmere.app.plugin.cpq"},
                                             {"ca.quillmere.app.plugin.psa"},
                                             {"ca.quillmere.app.plugin.rmm"},
                                             {"ca.quillmere.app.http-transport-token"}}));
  backend_->put("ca.quillmere.app.plugin.psa", "default", "legacy-secret");
  backend_->put("ca.quillmere.app.http-transport-token", "default", "legacy-token");
  // Of the names that could exist only those actually stored are returned: the old shared
  // configuration item was not put and is missing here.
  EXPECT_EQ(pc::present_legacy_items({"psa"}, {}),
            (std::vector<std::string>{"ca.quillmere.app.plugin.psa", "ca.quillmere.app.http-transport-token"}));

  // The note counts what the installed and allowed plugins name.
  store_.remove("psa");
  std::ostringstream note;
  pc::legacy_items_note(config_dir(), note);
  EXPECT_EQ(note.str(), pc::legacy_items_note_text(config_dir(), 1) + "\n");
  store_.install("psa");
  note.str("");
  pc::legacy_items_note(config_dir(), note);
  EXPECT_TRUE(note.str().starts_with("note: 2 legacy pre-profile credential item(s) still exist")) << note.str();

  write_file(config_dir() / ".http-transport-token-set", "");
  auto reaped = pc::reap_legacy_items(config_dir(), {"psa"}, {});
  // The marker file without a profile suffix goes together with the old token. The configuration
  // item that was not there is reported as absent, not as a failure.
  EXPECT_EQ(reaped.deleted, (std::vector<std::string>{"ca.quillmere.app.plugin.psa",
                                                     "ca.quillmere.app.http-transport-token",
                                                     (config_dir() / ".http-transport-token-set").string()}));
  EXPECT_EQ(reaped.absent, std::vector<std::string>{"ca.quillmere.app.plugin-config"});
  EXPECT_TRUE(pc::present_legacy_items({"psa"}, {}).empty());
}

TEST_F(BookkeepingTest, PresenceProbesAndPluginLists) {
  // rmm is not eligible, so this write creates an item of its own, which is what the probe looks
  // for.
  ASSERT_TRUE(creds().write("rmm", {{"k", "v"}}));
  EXPECT_EQ(pc::profile_item_exists("rmm", "ops").state, pc::Presence::present);
  EXPECT_EQ(pc::profile_item_exists("rmm", "dev").state, pc::Presence::absent);

  ASSERT_TRUE(vault::set_plugin_config("ops", R"({"psa":{"b":"1","a":"2","n":3},"cpq":{"n":1},"x":"s"})"));
  auto names = pc::credential_presence("ops");
  EXPECT_EQ(names.kind, pc::StoredKeyNames::Kind::keys);
  // Names only, no values. The number n is not listed, cpq has an entry without string members,
  // and x is a bare string; both stay in the map with an empty list, so that their presence is
  // still visible.
  EXPECT_EQ(names.keys, (std::map<std::string, std::vector<std::string>>{
                            {"cpq", {}}, {"psa", {"a", "b"}}, {"x", {}}}));
  ASSERT_TRUE(vault::set_plugin_config("ops", "[]"));
  EXPECT_EQ(pc::credential_presence("ops").kind, pc::StoredKeyNames::Kind::malformed);
  // A profile without a stored text gives no names and is not reported as malformed.
  EXPECT_TRUE(pc::credential_presence("none").keys.empty());

  auto profiles = host::profile::ProfileStore::open(config_dir()).value();
  ASSERT_TRUE(profiles.ensure_dir());
  host::profile::Profile p;
  // Two profiles that overlap in psa. The list of referenced plugins is their sorted union,
  // whether or not a plugin is installed: x360 and zeta are not.
  p.plugins = {"x360", "psa"};
  ASSERT_TRUE(profiles.create("ops", p));
  p.plugins = {"psa", "zeta"};
  ASSERT_TRUE(profiles.create("dev", p));
  auto lists = pc::profile_plugin_pairs(config_dir());
  EXPECT_EQ(lists.installed, (std::vector<std::string>{"cpq", "psa", "rmm"}));
  EXPECT_EQ(lists.referenced, (std::vector<std::string>{"psa", "x360", "zeta"}));
}

// ---- delivery ------------------------------------------------------------------------------------------------------

class DeliveryTest : public SecretsTest {
 protected:
  void SetUp() override {
    SecretsTest::SetUp();
    // The log belongs to the process and outlives a single test, so it is installed once. The
    // tests read the warnings from standard error, where they would be missing without it.
    if (!common::log::installed()) common::log::install(std::nullopt);
  }
  pc::ProfileConfigCache cache() const { return pc::ProfileConfigCache("ops", config_dir()); }
};

TEST_F(DeliveryTest, EachPluginTakesItsOwnEntryOncePerPass) {
  ASSERT_TRUE(vault::set_plugin_config("ops", R"({"a":{"k":"va"},"b":{"k":"vb"},"c":{"k":"vc"},"m":{"n":1}})"));
  ASSERT_TRUE(vault::set_plugin_config("dev", R"({"a":{"k":"dev-a"}})"));
  auto c = cache();
  // peek leaves the entry in place, so the take that follows still gets it. Only take uses it up.
  EXPECT_EQ(c.peek("a"), (ValueMap{{"k", "va"}}));
  EXPECT_EQ(c.take("a").value(), (ValueMap{{"k", "va"}}));
  EXPECT_EQ(c.take("a").value(), std::nullopt);
  EXPECT_EQ(c.peek("m"), std::nullopt);
  EXPECT_EQ(c.take("b").value(), (ValueMap{{"k", "vb"}}));
  EXPECT_EQ(c.take("zz").value(), std::nullopt);

  testing::internal::CaptureStderr();
  // The capture starts before this take because the warning is given when the entry is asked for;
  // the earlier peek at m just returned nullopt.
  EXPECT_EQ(c.take("m").value(), std::nullopt);  // malformed: warned
  // Ends the pass and reports entries nobody took. Only c is left: a and b were delivered, and m
  // got its own warning.
  c.finish();
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("plugin config entry for 'm' inside the consolidated keychain item is PRESENT but not a valid"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("consolidated keychain item holds config for 'c' but it was NOT delivered this pass"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("for 'a' but"), std::string::npos) << logged;
  // The warning names the plugin and must not contain its value.
  EXPECT_EQ(logged.find("vc"), std::string::npos) << logged;

  // The next pass starts afresh.
  EXPECT_EQ(c.take("a").value(), (ValueMap{{"k", "va"}}));
  c.reset();
  EXPECT_EQ(c.take("a").value(), (ValueMap{{"k", "va"}}));
}

TEST_F(DeliveryTest, QuotingFallbackFillsOnlyMissingOrEmptyKeys) {
  struct Case {
    std::string text;
    std::optional<ValueMap> psa;
  };
  const Case cases[] = {
      {R"({"psa":{"sell_base_url":"","x":"1"},"cpq":{"cpq_base_url":"https://q","cpq_access_key":""}})",
       ValueMap{{"sell_base_url", "https://q"}, {"x", "1"}}},
      {R"({"psa":{"sell_base_url":"own"},"cpq":{"cpq_base_url":"https://q","cpq_public_key":"pub"}})",
       ValueMap{{"sell_base_url", "own"}, {"sell_public_key", "pub"}}},
      {R"({"cpq":{"cpq_private_key":"pk","cpq_timezone":"UTC"}})", ValueMap{{"sell_private_key", "pk"}}},
      {R"({"cpq":{"cpq_access_key":""}})", std::nullopt},
      {R"({"psa":{"x":"1"}})", ValueMap{{"x", "1"}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(vault::set_plugin_config("ops", c.text));
    auto source = cache();
    auto r = pc::take_with_quoting_fallback(source, "psa");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.psa) << c.text;
    // CPQ itself gets its own entry, empty values included.
    auto cpq = pc::take_with_quoting_fallback(source, "cpq");
    // Filling the gaps of psa must not use up the entry of cpq, so cpq can still take it
    // afterwards in the same pass.
    if (c.text.find("\"cpq\"") != std::string::npos) {
      EXPECT_TRUE(cpq.value());
    }
    source.reset();
  }
  ASSERT_TRUE(vault::set_plugin_config("ops", R"({"cpq":{"cpq_base_url":"","cpq_access_key":"ak"}})"));
  auto source = cache();
  // peek leaves out empty values, so that the fallback does not copy them. take returns the entry
  // as stored, with the empty cpq_base_url.
  EXPECT_EQ(source.peek("cpq"), (ValueMap{{"cpq_access_key", "ak"}}));
  EXPECT_EQ(source.take("cpq").value(), (ValueMap{{"cpq_access_key", "ak"}, {"cpq_base_url", ""}}));
}

TEST_F(DeliveryTest, AnUnreadableVaultIsAFailureNotNothing) {
  // A token that is a number makes the vault refuse its whole document, although the plugin
  // settings are not what is malformed.
  backend_->put(std::string(kc::kInstallSecretsService), "default", R"({"http_tokens":{"p":42}})");
  auto c = cache();
  testing::internal::CaptureStderr();
  auto r = c.take("psa");
  auto again = c.take("cpq");
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  // The failure holds for each plugin asked, not just the first. The caller can tell it from
  // nullopt, which would mean that nothing is configured.
  ASSERT_FALSE(again);
  EXPECT_TRUE(r.error().text().starts_with("install-secrets blob corrupt")) << r.error().text();
  EXPECT_NE(logged.find("treating as unconfigured (fail-safe)"), std::string::npos) << logged;
  // The fallback passes the failure on and does not turn it into a missing entry.
  EXPECT_FALSE(pc::take_with_quoting_fallback(c, "psa"));

  // A text that is present but not an object reads as unconfigured, with a warning.
  new_process();
  backend_->put(std::string(kc::kInstallSecretsService), "default", vault::serialize_blob([] {
                  vault::Blob b;
                  // Here the vault document is well-formed and only the text of this profile is
                  // not an object. That is a warning and nullopt, unlike the error above.
                  b.plugin_config["ops"] = "[]";
                  return b;
                }()));
  auto fresh = cache();
  testing::internal::CaptureStderr();
  EXPECT_EQ(fresh.take("psa").value(), std::nullopt);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("is PRESENT but not a valid JSON object"), std::string::npos);
}

TEST(SingleConfigSourceTest, HoldsOnePluginUntilTaken) {
  pc::SingleConfigSource s("p", {{"k", "v"}});
  // peek gives nothing even for the plugin it holds. Asking for another id does not use the entry
  // up: p still gets its values afterwards, once.
  EXPECT_EQ(s.peek("p"), std::nullopt);
  EXPECT_EQ(s.take("q").value(), std::nullopt);
  EXPECT_EQ(s.take("p").value(), (ValueMap{{"k", "v"}}));
  EXPECT_EQ(s.take("p").value(), std::nullopt);
}

// ---- against the real Secret Service ----------------------------------------------------------------------------

class CredentialKeyringTest : public RealKeyringTest {
 protected:
  void SetUp() override {
    RealKeyringTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function. Without this
    // check the rest would go on to touch the keyring.
    if (IsSkipped() || HasFatalFailure()) return;
    wipe_install_vault();
    // The process id keeps the items of two test runs in the same keyring apart.
    profile_ = "kr-" + std::to_string(::getpid());
    for (const std::string plugin : {"psa", "rmm", "cpq"}) forget_later(pc::plugin_item_service(plugin, profile_));
    store_.install("psa", {{"close", "INTENSE", true}});
    store_.install("cpq");
    store_.install_ineligible("rmm");
  }
  // Reads through secret_tool, not through the code under test, so a wrong name or account in that
  // code cannot hide itself.
  std::optional<std::string> item(const std::string& plugin) {
    auto r = secret_tool({"lookup", "service", pc::plugin_item_service(plugin, profile_), "account", "default"});
    if (r.status != 0) return std::nullopt;
    return r.out;
  }
  // The vault's item holds all profiles, so the document is parsed and only the text of this one
  // is returned. A missing item, a document that does not parse and a missing profile all give
  // nullopt.
  std::optional<std::string> consolidated() {
    auto r = secret_tool({"lookup", "service", std::string(kc::kInstallSecretsService), "account", "default"});
    if (r.status != 0) return std::nullopt;
    auto doc = vault::parse_blob(r.out);
    if (!doc || !doc->plugin_config.contains(profile_)) return std::nullopt;
    return doc->plugin_config.at(profile_);
  }

  std::string profile_;
  FakeStore store_;
};

TEST_F(CredentialKeyringTest, EachPluginLivesWhereItsEligibilitySays) {
  pc::PluginCredentialStore s(config_dir(), profile_);
  ASSERT_TRUE(s.write("psa", {{"api_key", "kr-psa-secret"}}));
  ASSERT_TRUE(s.write("rmm", {{"client_secret", "kr-rmm-secret"}}));
  EXPECT_EQ(consolidated(), R"({"psa":{"api_key":"kr-psa-secret"}})");
  EXPECT_EQ(item("rmm"), R"({"client_secret":"kr-rmm-secret"})");
  EXPECT_FALSE(item("psa"));

  new_process();
  EXPECT_EQ(s.read_values("psa").value(), (ValueMap{{"api_key", "kr-psa-secret"}}));
  EXPECT_EQ(s.read_values("rmm").value(), (ValueMap{{"client_secret", "kr-rmm-secret"}}));

  // Eligibility flips both ways: each write prunes the other location.
  store_.install_ineligible("psa");
  store_.install("rmm", {{"wipe", "INTENSE", true}});
  ASSERT_TRUE(s.write("psa", {{"api_key", "kr-psa-2"}}));
  ASSERT_TRUE(s.write("rmm", {{"client_secret", "kr-rmm-2"}}));
  // psa has moved to its own item and rmm into the consolidated text. Each write removes its
  // plugin from the place it left, so neither value exists twice.
  EXPECT_EQ(item("psa"), R"({"api_key":"kr-psa-2"})");
  EXPECT_FALSE(item("rmm"));
  EXPECT_EQ(consolidated(), R"({"rmm":{"client_secret":"kr-rmm-2"}})");
  new_process();
  EXPECT_EQ(s.read_values("psa").value(), (ValueMap{{"api_key", "kr-psa-2"}}));
  EXPECT_EQ(s.read_values("rmm").value(), (ValueMap{{"client_secret", "kr-rmm-2"}}));
  // Looks for the old and the new values in the configuration directory: none may have been
  // written to a file there.
  EXPECT_EQ(files_holding(config_dir(), {"kr-psa-secret", "kr-rmm-secret", "kr-psa-2", "kr-rmm-2"}),
            std::vector<std::string>{});
}

TEST_F(CredentialKeyringTest, SizeLimitAndCorruptTextLeaveWhatIsStored) {
  pc::PluginCredentialStore s(config_dir(), profile_);
  // Both entries count towards the limit. The text around the value is 32 bytes, so it may have
  // 524,256 letters, fewer than when cpq is alone.
  const std::string overhead = R"({"cpq":{"k":""},"psa":{"k":"p"}})";
  const std::string fits(pc::kMaxConfigBytes - overhead.size(), 'a');
  ASSERT_TRUE(s.write("psa", {{"k", "p"}}));
  ASSERT_TRUE(s.write("cpq", {{"k", fits}}));
  EXPECT_EQ(consolidated()->size(), pc::kMaxConfigBytes);
  auto w = s.write("cpq", {{"k", fits + "b"}});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, pc::PluginCredentialError::Kind::TooLarge);
  EXPECT_EQ(w.error().size, 524'289u);
  EXPECT_EQ(w.error().limit, 524'288u);
  EXPECT_EQ(consolidated()->size(), pc::kMaxConfigBytes);

  ASSERT_TRUE(vault::set_plugin_config(profile_, "[]"));
  auto corrupt = s.write("psa", {{"k", "q"}});
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().kind, pc::PluginCredentialError::Kind::Corrupt);
  EXPECT_EQ(consolidated(), "[]");
  // Another profile's values are untouched throughout.
  pc::PluginCredentialStore other(config_dir(), profile_ + "-b");
  ASSERT_TRUE(other.write("psa", {{"k", "other"}}));
  // The damaged text blocks writes for its own profile only; the write for the other profile just
  // before this one succeeded.
  EXPECT_FALSE(s.write("psa", {{"k", "q"}}));
  new_process();
  EXPECT_EQ(other.read_values("psa").value(), (ValueMap{{"k", "other"}}));
}

TEST_F(CredentialKeyringTest, ConcurrentProcessesKeepEveryValue) {
  // Each process loads the vault, then all write at once: two plugins of one
  // profile and another profile's HTTP token.
  ASSERT_TRUE(vault::ensure_loaded());
  new_process();
  // Works as a starting signal: each child blocks in read() until the last write end of the pipe
  // is closed, which the parent does below.
  int barrier[2];
  ASSERT_EQ(::pipe(barrier), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 3; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child closes its copy of the write end, or its own read would never see the end of the
    // pipe. It leaves through _exit, so it does not run on into the rest of the test as a second
    // parent.
    if (pid == 0) {
      ::close(barrier[1]);
      // Loaded before the signal, so each child starts with a state that lacks the values of the
      // others. A write that stored this state without merging would drop them.
      bool ok = vault::ensure_loaded().has_value();
      char c;
      (void)::read(barrier[0], &c, 1);
      pc::PluginCredentialStore s(config_dir(), profile_);
      if (i == 0) ok = ok && s.write("psa", {{"k", "conc-psa"}});
      if (i == 1) ok = ok && s.write("cpq", {{"k", "conc-cpq"}});
      if (i == 2) ok = ok && vault::set_http_token(profile_ + "-t", "conc-token");
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Gives the children time to load and reach the read. The expected result does not depend on it,
  // only how closely the writes compete.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::close(barrier[0]);
  ::close(barrier[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Checks made in a child do not reach the parent's test result, so the exit status is what
    // reports a failed load or write.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  new_process();
  pc::PluginCredentialStore s(config_dir(), profile_);
  EXPECT_EQ(s.read_values("psa").value(), (ValueMap{{"k", "conc-psa"}}));
  EXPECT_EQ(s.read_values("cpq").value(), (ValueMap{{"k", "conc-cpq"}}));
  EXPECT_EQ(vault::http_token(profile_ + "-t").value(), "conc-token");
  // The keychain item itself holds all three.
  new_process();
  // With the session copy in place the values could be read from it, and the check would say
  // nothing about the keychain.
  std::filesystem::remove(vault::session_copy_path());
  EXPECT_EQ(vault::http_token(profile_ + "-t").value(), "conc-token");
  EXPECT_EQ(s.read_values("cpq").value(), (ValueMap{{"k", "conc-cpq"}}));
}

}  // namespace
}  // namespace quillmere::test

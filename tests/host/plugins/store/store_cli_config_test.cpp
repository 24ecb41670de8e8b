// The `plugin config` verbs against an installed store and an in-memory
// keychain: credential input, overwrite and merge rules, per-profile
// outcomes, the posture table, `get` and `reap-legacy`.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sstream>

#include "host/artifact_key.hpp"
#include "host/command_hint.hpp"
#include "host/secrets/install_secrets.hpp"
#include "host/secrets/keychain.hpp"
#include "host/plugins/config/plugin_config.hpp"
#include "host/plugins/store/store.hpp"
#include "host/plugins/store/store_cli.hpp"
#include "tests/host/secrets/secrets_fixture.hpp"
#include "tests/support/plugin_package.hpp"

namespace quillmere::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace pc = host::plugins::config::plugin_config;
namespace sc = host::plugins::store::store_cli;
namespace kc = host::secrets::keychain;
namespace vault = host::secrets::install_secrets;

// One pair per call: an ostringstream keeps what was written before, and many checks compare the
// whole text of a stream, so a shared pair would mix the output of two verbs.
struct Streams {
  std::ostringstream out, err;
};

// Real packages are installed into the store under config_dir(), while credentials go to the
// in-memory keychain that the tests reach through `backend_`. Tests call the verbs directly, so
// what they check is exit codes, the two streams and the stored values.
class StoreCliConfigTest : public SecretsTest {
 protected:
  // The base fixture is set up before anything is written below config_dir(). The two profiles,
  // `ops` and `lab`, are empty files. Most tests work in `ops`; `lab` is there for writes that go
  // to several profiles.
  void SetUp() override {
    SecretsTest::SetUp();
    write_file(config_dir() / "profiles" / "ops.toml", "");
    write_file(config_dir() / "profiles" / "lab.toml", "");
  }

  // `eligible`: every INTENSE tool demands a plan; otherwise one does not.
  void install(const std::string& id, bool eligible = true,
               std::string schema = R"({"properties":{"base_url":{},"token":{"secret":true},"plain":{"secret":false}}})") {
    // An eligible package declares a single READ tool, so the rule about INTENSE tools holds with
    // nothing to check. The other kind declares one INTENSE tool without a plan. In the default
    // schema `token` is marked secret, `plain` is marked not secret and `base_url` carries no
    // mark; the `get` test depends on those three variants.
    PackageSpec spec;
    spec.id = id;
    // Each plugin's tools are its own: one name belongs to one plugin.
    spec.tools = eligible ? R"([{"name":")" + id + R"(_ping","risk_class":"READ"}])"
                          : R"([{"name":")" + id + R"(_wipe","risk_class":"INTENSE"}])";
    spec.config_schema = std::move(schema);
    write_package(pkg_.path() / id, spec);
    auto r = host::plugins::store::install_from_dir(host::plugins::store::store_root(config_dir()), pkg_.path() / id,
                                           host::artifact_key::trusted_artifact_keys(), {});
    // A fatal assertion in a helper leaves only the helper: after a failed install the calling
    // test still runs on, and its later failures are consequences of this one.
    ASSERT_TRUE(r) << r.error().text();
  }

  // Builds a new store object on each call, so a value read back after a write comes from the
  // keychain and not from state held in the object that wrote it.
  pc::PluginCredentialStore creds(std::string profile = "ops") const { return {config_dir(), std::move(profile)}; }

  // Runs the single-profile form against `ops`. The flags are passed on in the same order, force,
  // merge, json; as three bare booleans they are easy to swap at a call site.
  int set_one(std::string_view text, bool force, bool merge, bool json, Streams& s, std::string id = "psa") {
    auto r = sc::config_set_one_profile(creds(), id, text, force, merge, json, s.out, s.err);
    EXPECT_TRUE(r);
    // EXPECT_TRUE does not stop the helper, so a missing value must still become a number. -1
    // differs from 0 and 2, the exit codes its callers expect, and so cannot pass for a result.
    return r.value_or(-1);
  }

  // Holds the package sources, one directory per plugin id, from which install() copies into the
  // store. Being a member, it outlives the installs made during a test.
  TempDir pkg_;
};

TEST(CredentialsInput, ParseRefusesAllButAnObjectOfStrings) {
  struct Case {
    const char* text;
    std::string refusal;
  };
  // Each refusal is compared as a whole, including the closing promise that nothing was stored. In
  // the fourth case both `z` and `b` hold non-strings and `z` comes first in the text, yet the
  // message names `b`, the one that sorts first.
  const Case cases[] = {
      {"[1]", "The credentials must be a JSON OBJECT of string values, not a array. Nothing was stored."},
      {"null", "The credentials must be a JSON OBJECT of string values, not a null. Nothing was stored."},
      {"\"x\"", "The credentials must be a JSON OBJECT of string values, not a string. Nothing was stored."},
      {R"({"z":1,"b":true,"c":"ok"})",
       "Config value for 'b' must be a string (config values are strings). Nothing was stored."},
      {"{}", "No config keys found in the input. Provide a non-empty JSON object of string values. Nothing was stored."},
  };
  for (const auto& c : cases) {
    auto r = sc::parse_credentials_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.refusal);
  }
  // Text that is not JSON at all takes another path than JSON of the wrong type: this message has
  // "object" in lower case where the table has "OBJECT". Only the start is compared, which leaves
  // the rest of the message free to change.
  auto bad = sc::parse_credentials_json("{oops");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("The credentials must be a JSON object of string values")) << bad.error();
  EXPECT_EQ(sc::parse_credentials_json(R"({"b":"2","a":"1"})").value(), (pc::ValueMap{{"a", "1"}, {"b", "2"}}));
}

TEST(CredentialsInput, FileIsARegularFileWithinTheCap) {
  TempDir dir;
  const auto exact = dir / "exact.json";
  std::string body = R"({"k":")";
  // Fills the file to exactly the cap. The opening is 6 bytes and the closing quote and brace are
  // 2, so 65536 - 6 - 2 = 65528 filler bytes are added. Changing either end of the object means
  // changing this sum, which the size assertion below guards.
  body.append(sc::kMaxCredsFileBytes - body.size() - 2, 'v');
  body += "\"}";
  write_file(exact, body);
  ASSERT_EQ(fs::file_size(exact), sc::kMaxCredsFileBytes);
  // The cap is inclusive: 65536 bytes are still read, and the text comes back unchanged and
  // unparsed.
  EXPECT_EQ(sc::read_creds_file(exact).value(), body);

  const auto big = dir / "big.json";
  // One trailing space makes it 65537 bytes. The text would still be valid JSON, so the size alone
  // causes the refusal.
  write_file(big, body + " ");
  EXPECT_EQ(sc::read_creds_file(big).error(),
            "Refused: creds file " + big.string() +
                " is 65537 bytes, over the 65536-byte cap. A config blob is tiny — check the file. Nothing was stored.");
  // The link points at the file that was accepted above, so the refusal can only be about the link
  // and not about its target.
  const auto link = dir / "link.json";
  fs::create_symlink(exact, link);
  EXPECT_TRUE(sc::read_creds_file(link).error().starts_with("Refused: creds file " + link.string() + " is a symlink."));
  EXPECT_TRUE(sc::read_creds_file(dir.path()).error().ends_with(
      "is not a regular file (a directory or device is not accepted). Provide a plain JSON file. Nothing was stored."));
  EXPECT_TRUE(sc::read_creds_file(dir / "none.json").error().starts_with("Could not read creds file "));
}

TEST(CredentialsInput, MergeKeepsStoredSecretSubfieldsOfTheSameEntry) {
  // `marked` is the identifying member named by the schema, empty when it names none. `expected`
  // has three outcomes: a merged list, a refusal, or an empty optional when the two texts are not
  // both lists of records and there is nothing to merge entry by entry.
  struct Case {
    const char* what;
    std::string stored, incoming, marked;
    std::expected<std::optional<std::string>, sc::ListMergeRefusal> expected;
  };
  using Out = std::expected<std::optional<std::string>, sc::ListMergeRefusal>;
  // Expected texts must list members in sorted order, whatever order was sent, because the merged
  // list is written out anew: `name, url, token` comes back as `name, token, url`. Sorting is by
  // byte, so `Token` precedes `name`.
  auto kept = [](std::string s) { return Out(std::optional<std::string>(std::move(s))); };
  // For an entry that was paired with a stored one but differs from it in some other member. Entry
  // numbers count from 1, and `member` is the one that paired them. The fourth field, 0 here, is
  // used for repeated keys: entry 3 repeating the key of entry 1 gives 3 and 1.
  auto refused = [](std::size_t entry, std::string field, std::string member = {}) {
    return Out(std::unexpected(sc::ListMergeRefusal{entry, std::move(field), std::move(member), 0, false}));
  };
  // An entry that stands for no stored one leaves blank what an unclaimed one holds.
  auto unpaired = [](std::size_t entry, std::string field, std::string member = {}) {
    return Out(std::unexpected(sc::ListMergeRefusal{entry, std::move(field), std::move(member), 0, true}));
  };
  // The stored list most cases start from. Name and url are both unique in it, so either can
  // identify an entry, and the distinct tokens show which stored entry a result was taken from.
  const std::string two = R"([{"name":"a","url":"https://a.example","token":"tA"},)"
                          R"({"name":"b","url":"https://b.example","token":"tB"}])";
  // Whether a blank secret is refused depends on what is left over. Sending `b` and `a2` claims
  // only the stored `b`; the stored `a` is unclaimed and holds a token, so `a2` may be `a` renamed
  // and is refused as unpaired. Sending `a`, `b` and a new `c` claims both stored entries, so `c`
  // can be nothing but new and is stored without a token.
  const Case cases[] = {
      {"the first entry removed: the second keeps its own token", two,
       R"([{"name":"b","url":"https://b.example","token":""}])", "",
       kept(R"([{"name":"b","token":"tB","url":"https://b.example"}])")},
      {"reordered, one renamed: the renamed one is refused rather than stored without its token", two,
       R"([{"name":"b","url":"https://b.example"},{"name":"a2","url":"https://a.example"}])", "",
       unpaired(2, "token", "name")},
      {"one removed, a new one sent with its own token", two,
       R"([{"name":"b","url":"https://b.example"},{"name":"c","url":"https://c.example","token":"tC"}])", "",
       kept(R"([{"name":"b","token":"tB","url":"https://b.example"},{"name":"c","token":"tC","url":"https://c.example"}])")},
      {"a new entry without a secret while every stored one is kept", two,
       R"([{"name":"a","url":"https://a.example"},{"name":"b","url":"https://b.example"},{"name":"c","url":"u"}])", "",
       kept(R"([{"name":"a","token":"tA","url":"https://a.example"},{"name":"b","token":"tB","url":"https://b.example"},)"
            R"({"name":"c","url":"u"}])")},
      {"a sent secret wins", two, R"([{"name":"a","password":"","token":"new"}])", "",
       kept(R"([{"name":"a","password":"","token":"new"}])")},
      {"no name: paired by url", R"([{"url":"u1","token":"t1"},{"url":"u2","token":"t2"}])",
       R"([{"url":"u2"}])", "", kept(R"([{"token":"t2","url":"u2"}])")},
      {"the schema's member wins over name", R"([{"name":"x","host":"h1","token":"t1"},{"name":"x","host":"h2","token":"t2"}])",
       R"([{"name":"x","host":"h2"}])", "host", kept(R"([{"host":"h2","name":"x","token":"t2"}])")},
      {"no identifying member, entry unchanged: carried by position",
       R"([{"host":"h1","token":"t1"}])", R"([{"host":"h1","token":""}])", "",
       kept(R"([{"host":"h1","token":"t1"}])")},
      // Without an identifying member an entry stands for the stored one
      // with the same other members, wherever it is: a removed entry that
      // held no secret never hands its place to the next.
      {"no identifying member, the first removed: the second keeps its token",
       R"([{"host":"h1","token":"t1"},{"host":"h2","token":"t2"}])", R"([{"host":"h2"}])", "",
       kept(R"([{"host":"h2","token":"t2"}])")},
      {"no identifying member, a tokenless first removed: the second keeps its token",
       R"([{"host":"h1"},{"host":"h2","token":"t2"}])", R"([{"host":"h2"}])", "", kept(R"([{"host":"h2","token":"t2"}])")},
      {"no identifying member, reordered", R"([{"host":"h1","token":"t1"},{"host":"h2","token":"t2"}])",
       R"([{"host":"h2"},{"host":"h1"}])", "", kept(R"([{"host":"h2","token":"t2"},{"host":"h1","token":"t1"}])")},
      {"no identifying member, entry changed: refused",
       R"([{"host":"h1"},{"host":"h2","token":"t2"}])", R"([{"host":"h3"}])", "", unpaired(1, "token")},
      {"repeated names do not identify", R"([{"name":"x","token":"t1"},{"name":"x","token":"t2"}])",
       R"([{"name":"x","port":"2"}])", "", unpaired(1, "token")},
      {"a marked member some entry lacks pairs by the other members", two, R"([{"name":"b","url":"https://b.example"}])",
       "host", kept(R"([{"name":"b","token":"tB","url":"https://b.example"}])")},
      {"nothing stored to carry into a changed entry", R"([{"host":"h1"}])", R"([{"host":"h2"}])", "",
       kept(R"([{"host":"h2"}])")},
      // However paired, a stored secret goes only into an entry whose other
      // members are all unchanged: never to a new endpoint.
      {"same name, new url: refused", two, R"([{"name":"a","url":"https://evil.example","token":""}])", "",
       refused(1, "token", "name")},
      {"the first removed, the second renamed to it: refused", two,
       R"([{"name":"a","url":"https://b.example","token":""}])", "", refused(1, "token", "name")},
      {"the schema's member kept, another member changed: refused",
       R"([{"host":"h1","port":"1","token":"t1"}])", R"([{"host":"h1","port":"2"}])", "host",
       refused(1, "token", "host")},
      {"a changed entry that sends its secret is stored", two,
       R"([{"name":"a","url":"https://new.example","token":"fresh"}])", "",
       kept(R"([{"name":"a","token":"fresh","url":"https://new.example"}])")},
      // A nested list's secrets: carried into an unchanged entry, refused
      // rather than blanked in a changed one.
      {"a nested secret left blank in an unchanged entry is kept",
       R"([{"name":"a","creds":[{"user":"u","token":"nt-1"}]}])", R"([{"name":"a","creds":[{"user":"u","token":""}]}])",
       "", kept(R"([{"creds":[{"token":"nt-1","user":"u"}],"name":"a"}])")},
      {"a nested secret left blank in a changed entry: refused",
       R"([{"name":"a","url":"u1","creds":[{"user":"u","token":"nt-1"}]}])",
       R"([{"name":"a","url":"u2","creds":[{"user":"u","token":""}]}])", "", refused(1, "creds[].token", "name")},
      {"a nested entry changed: refused", R"([{"name":"a","creds":[{"user":"u","token":"nt-1"}]}])",
       R"([{"name":"a","creds":[{"user":"v"}]}])", "", refused(1, "creds[].token", "name")},
      {"a nested tokenless entry removed in a changed entry: refused, not dropped",
       R"([{"name":"a","url":"u1","creds":[{"user":"u"},{"user":"v","token":"nt-2"}]}])",
       R"([{"name":"a","url":"u2","creds":[{"user":"v"}]}])", "", refused(1, "creds[].token", "name")},
      {"a nested rename keyed by name: refused", R"([{"name":"a","creds":[{"name":"c1","token":"nt-1"}]}])",
       R"([{"name":"a","creds":[{"name":"c2"}]}])", "", refused(1, "creds[].token", "name")},
      // What `get --json` shows, sent back: the markers stand for the stored secret.
      {"the set marker sent back keeps the secret", two,
       R"j([{"name":"b","url":"https://b.example","token":"(set)"}])j", "",
       kept(R"([{"name":"b","token":"tB","url":"https://b.example"}])")},
      {"the unset marker is a blank", R"j([{"name":"a","url":"u"}])j", R"j([{"name":"a","url":"u","token":"(unset)"}])j",
       "", kept(R"([{"name":"a","token":"","url":"u"}])")},
      {"not a list of records", "plain", "[]", "", Out(std::nullopt)},
      {"a list of strings", R"(["a"])", R"(["b"])", "", Out(std::nullopt)},
      // Secret names in any case or spelling are secrets.
      {"a capitalised token is kept", R"([{"name":"a","Token":"tA"}])", R"j([{"name":"a","Token":"(set)"}])j", "",
       kept(R"([{"Token":"tA","name":"a"}])")},
      {"a camel-case key left blank in a changed entry: refused", R"([{"name":"a","url":"u1","apiKey":"kA"}])",
       R"([{"name":"a","url":"u2"}])", "", refused(1, "apiKey", "name")},
      // A secret of any type is what the marker stands for.
      {"a numeric secret is kept", R"([{"name":"a","access_token":1234}])",
       R"j([{"name":"a","access_token":"(set)"}])j", "", kept(R"([{"access_token":1234,"name":"a"}])")},
      {"an object secret is kept", R"([{"name":"a","secret":{"k":"v"}}])", R"j([{"name":"a","secret":"(set)"}])j", "",
       kept(R"([{"name":"a","secret":{"k":"v"}}])")},
      {"a numeric secret left out of a changed entry: refused", R"([{"name":"a","url":"u1","password":99}])",
       R"([{"name":"a","url":"u2"}])", "", refused(1, "password", "name")},
      // The set marker stands for a stored secret: with none to stand for it
      // stays, and the write refuses it.
      {"the set marker on a new entry stays", two,
       R"j([{"name":"a","url":"https://a.example"},{"name":"b","url":"https://b.example"},)j"
       R"j({"name":"c","url":"u","token":"(set)"}])j",
       "",
       kept(R"j([{"name":"a","token":"tA","url":"https://a.example"},{"name":"b","token":"tB","url":"https://b.example"},)j"
            R"j({"name":"c","token":"(set)","url":"u"}])j")},
      // ...but with the stored entries dropped, the new one may be one of them renamed: refused.
      {"the set marker on a new entry replacing the stored ones: refused", two,
       R"j([{"name":"c","url":"u","token":"(set)"}])j", "", unpaired(1, "token", "name")},
      {"the set marker for a secret never stored stays", R"([{"name":"a","token":""}])",
       R"j([{"name":"a","token":"(set)"}])j", "", kept(R"j([{"name":"a","token":"(set)"}])j")},
      // Two entries sent with the value of the schema's identifying member.
      {"a repeated marked key: refused", two,
       R"j([{"name":"a","url":"https://a.example","token":"(set)"},{"name":"b","url":"https://b.example"},)j"
       R"j({"name":"a","url":"https://a.example","token":"(set)"}])j",
       "name", Out(std::unexpected(sc::ListMergeRefusal{3, {}, "name", 1, false}))},
      {"a repeated unmarked name: paired by url, every check runs", two,
       R"j([{"name":"a","url":"https://a.example","token":"(set)"},{"name":"a","url":"https://b.example","token":"(set)"}])j",
       "", refused(2, "token", "url")},
  };
  // The last case shows a fallback that still checks everything. Both sent entries are named `a`,
  // so the name identifies nothing and url is used. Entry 1 matches the stored `a` in full and may
  // keep tA. Entry 2 has the url of the stored `b` but another name, so it counts as changed, and
  // the whole merge is refused with entry 2, `token` and `url`. A failed case does not stop the
  // loop; `what` tells which one it was.
  for (const auto& c : cases) EXPECT_EQ(sc::merge_secret_subfields(c.stored, c.incoming, c.marked), c.expected) << c.what;

  // The schema names secrets the names do not: carried and refused alike.
  const auto schema = common::record::parse_json(
                          R"({"type":"array","items":{"properties":{"pin":{"secret":true},"creds":{"items":)"
                          R"({"properties":{"code":{"secret":true}}}}}}})")
                          .value();
  // `pin` is a number here, so the carried value must come back as 4711 without quotes. `code`
  // sits in a nested list, which checks that the schema's marks are followed into the items of an
  // inner array.
  const std::string stored = R"([{"name":"a","url":"u1","pin":4711,"creds":[{"user":"u","code":"c-1"}]}])";
  // The other members, `name`, `url` and the nested `user`, are unchanged, so both ways of leaving
  // a secret out are filled in: the marker for `pin` and the absent member for `code`.
  EXPECT_EQ(sc::merge_secret_subfields(stored, R"j([{"name":"a","url":"u1","pin":"(set)","creds":[{"user":"u"}]}])j",
                                       "", &schema),
            kept(R"([{"creds":[{"code":"c-1","user":"u"}],"name":"a","pin":4711,"url":"u1"}])"));
  // The url changed and the nested code was sent, which leaves `pin` as the one secret without a
  // value, and the refusal names it.
  EXPECT_EQ(sc::merge_secret_subfields(stored, R"([{"name":"a","url":"u2","creds":[{"user":"u","code":"c-2"}]}])", "",
                                       &schema),
            refused(1, "pin", "name"));
  // The reverse: `pin` is sent and the nested code is not. The refusal gives the path through the
  // inner list as `creds[].code`, but the entry number and the pairing member are those of the
  // outer entry.
  EXPECT_EQ(sc::merge_secret_subfields(stored, R"([{"name":"a","url":"u2","pin":1,"creds":[{"user":"u"}]}])", "",
                                       &schema),
            refused(1, "creds[].code", "name"));
}

TEST_F(StoreCliConfigTest, OneProfileRefusesOverwritesUnlessForcedOrMerged) {
  install("psa");
  Streams first;
  // Without force or merge a write succeeds only while nothing is stored for the plugin. This
  // first one also sets the state that the following steps build on, so their order matters.
  ASSERT_EQ(set_one(R"({"base_url":"u1","token":"secret-1"})", false, false, false, first), 0);
  EXPECT_EQ(first.out.str(),
            "Stored config for 'psa' in the OS keychain (keys: base_url, token). Values are never displayed.\n"
            "Running servers pick this up at their next start; servers whose secrets come from a running secrets broker "
            "only once the broker has been restarted too.\n");

  // Existing configuration: refused before the input is even parsed.
  Streams again;
  EXPECT_EQ(set_one("not json", false, false, false, again), 2);
  EXPECT_EQ(again.err.str(),
            "Refused: config for 'psa' already exists in the OS keychain (keys: base_url, token). Overwriting would "
            "replace the stored credentials. Re-run with `--force` to replace the whole object, or `--merge` to patch "
            "only the keys you send. Nothing was changed.\n");
  Streams again_json;
  // An empty object would be refused as input, so getting `config_exists` again shows that the
  // check for stored keys comes first. With JSON output this refusal goes to standard output,
  // still with exit code 2.
  EXPECT_EQ(set_one("{}", false, false, true, again_json), 2);
  EXPECT_EQ(again_json.out.str(), R"({"error":"config_exists","id":"psa","keys":["base_url","token"],"status":"error"})"
                                  "\n");

  Streams merged;
  // `keys` names what is stored after the merge and not what was sent: only `base_url` was in the
  // input, yet `token` is listed because it was kept.
  ASSERT_EQ(set_one(R"({"base_url":"u2"})", false, true, true, merged), 0);
  EXPECT_EQ(merged.out.str(), R"({"applies":"next_start","id":"psa","keys":["base_url","token"],"merged":true,)"
                              R"("status":"ok","withheld":false})"
                              "\n");
  EXPECT_EQ(creds().read_values("psa").value(), (pc::ValueMap{{"base_url", "u2"}, {"token", "secret-1"}}));

  Streams forced;
  // Force replaces the whole object instead of patching it: `token` was not sent, so it is gone
  // afterwards.
  ASSERT_EQ(set_one(R"({"base_url":"u3"})", true, false, false, forced), 0);
  EXPECT_EQ(creds().read_values("psa").value(), (pc::ValueMap{{"base_url", "u3"}}));

  // A merge with nothing stored writes the input as it is.
  Streams fresh;
  // `cpq` is not installed in this test. This function works on the keychain without asking
  // whether the plugin exists, and merging into nothing is no error.
  ASSERT_EQ(set_one(R"({"k":"v"})", false, true, true, fresh, "cpq"), 0);
  EXPECT_EQ(fresh.out.str(), R"({"applies":"next_start","id":"cpq","keys":["k"],"merged":true,"status":"ok",)"
                             R"("withheld":false})"
                             "\n");

  // Invalid input goes to standard error, also with --json.
  Streams invalid;
  // Force is needed to get this far: `psa` has stored values, and without it the call would end at
  // the overwrite refusal before the input is looked at.
  EXPECT_EQ(set_one("[]", true, false, true, invalid), 2);
  EXPECT_EQ(invalid.out.str(), "");
  EXPECT_NE(invalid.err.str().find("not a array"), std::string::npos);
}

// The manifest's `x-merge-key` names the member that pairs list entries: a
// reordered entry keeps its own token; an entry paired by it whose other
// members changed (renamed on the same host) gets none and is refused.
TEST_F(StoreCliConfigTest, MergePairsListEntriesByTheMemberTheSchemaMarks) {
  // Only `psa` declares the merge key. `cpq` gets the default schema, which does not mention
  // `consoles`, so the same stored value and the same input go through both ways of pairing.
  install("psa", true, R"({"properties":{"consoles":{"type":"array","x-merge-key":"host"}}})");
  install("cpq");
  // Both entries are named `a`, so the name cannot tell them apart; only `host` can. Had the names
  // differed, pairing by name would give the same result with and without the mark.
  const std::string stored = R"([{"name":"a","host":"h1","token":"t1"},{"name":"a","host":"h2","token":"t2"}])";
  // Config values are strings, so a list travels as JSON text inside a JSON string, hence the
  // escaped quotes. It leaves out `h1` and sends no token for `h2`.
  const std::string second = R"({"consoles":"[{\"name\":\"a\",\"host\":\"h2\"}]"})";
  for (const char* id : {"psa", "cpq"}) ASSERT_TRUE(creds().write(id, {{"consoles", stored}}));
  Streams marked;
  ASSERT_EQ(set_one(second, false, true, false, marked, "psa"), 0) << marked.err.str();
  // The sent list decides which entries remain: `h1` is dropped, and `h2` gets t2, its own token,
  // although it moved from second place to first.
  EXPECT_EQ(creds().read_values("psa").value()->at("consoles"), R"([{"host":"h2","name":"a","token":"t2"}])");
  // Unmarked, the repeated names identify nothing: never paired by position,
  // the entry stands for the stored one with the same other members and
  // keeps that one's token.
  Streams unmarked;
  EXPECT_EQ(set_one(second, false, true, false, unmarked, "cpq"), 0) << unmarked.err.str();
  EXPECT_EQ(creds().read_values("cpq").value()->at("consoles"), R"([{"host":"h2","name":"a","token":"t2"}])");

  Streams renamed;
  // By now `psa` holds only the `h2` entry. The host still pairs the two, but the name differs and
  // no token was sent, so the write ends with exit code 2 and `secret_required`.
  EXPECT_EQ(set_one(R"({"consoles":"[{\"name\":\"renamed\",\"host\":\"h2\"}]"})", false, true, true, renamed, "psa"), 2);
  EXPECT_EQ(json::parse(renamed.out.str()).at("error"), "secret_required");
  EXPECT_TRUE(std::string(json::parse(renamed.out.str()).at("message").as_string())
                  .starts_with("Refused: entry #1 of 'consoles' differs from the stored entry with the same 'host'"))
      << renamed.out.str();
  // A refused merge leaves the stored value as the previous step wrote it.
  EXPECT_EQ(creds().read_values("psa").value()->at("consoles"), R"([{"host":"h2","name":"a","token":"t2"}])");
}

TEST_F(StoreCliConfigTest, SeveralProfilesSucceedOrFailEachOnItsOwn) {
  install("psa");
  // Values already stored in `ops` alone make the two targets differ: without force or merge `ops`
  // must refuse, while `lab` is free.
  ASSERT_TRUE(creds("ops").write("psa", {{"token", "kept"}}));
  Streams s;
  auto r = sc::config_set({"ops", "lab"}, config_dir(), "psa", R"({"token":"new"})", false, false, true, s.out, s.err);
  ASSERT_TRUE(r);
  // The result is a pair: the exit code for the whole command and the profiles that were written.
  // One refused target is enough for code 2, even though `lab` was stored; a caller needs the
  // second part to know what changed.
  EXPECT_EQ(r->first, 2);
  EXPECT_EQ(r->second, std::vector<std::string>{"lab"});
  EXPECT_EQ(s.out.str(),
            R"({"applies":"next_start","id":"psa","status":"partial","targets":[{"keys":["token"],"profile":"ops",)"
            R"("status":"exists"},{"keys":["token"],"profile":"lab","status":"ok"}],"withheld":false})"
            "\n");
  EXPECT_EQ(creds("ops").read_values("psa").value(), (pc::ValueMap{{"token", "kept"}}));

  Streams text;
  // Force applies to each target, so both are overwritten. The note about running servers is
  // printed once after the last profile, not once per profile.
  r = sc::config_set({"ops", "lab"}, config_dir(), "psa", R"({"token":"x"})", true, false, false, text.out, text.err);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 0);
  EXPECT_EQ(text.out.str(),
            "profile ops: stored config for 'psa' (keys: token). Values are never displayed.\n"
            "profile lab: stored config for 'psa' (keys: token). Values are never displayed.\n"
            "Running servers pick this up at their next start; servers whose secrets come from a running secrets broker "
            "only once the broker has been restarted too.\n");

  // One profile's keychain failure does not stop the other.
  backend_->fail(kc::MemoryBackend::Op::Write, kc::KeychainError{kc::KeychainError::Kind::Unavailable, "locked"});
  Streams failing;
  r = sc::config_set({"ops", "lab"}, config_dir(), "psa", R"({"token":"y"})", true, false, false, failing.out,
                     failing.err);
  ASSERT_TRUE(r);
  // A keychain failure gives 1, where an existing configuration or invalid input gives 2. The list
  // of written profiles is empty because the injected failure hit both writes.
  EXPECT_EQ(r->first, 1);
  EXPECT_TRUE(r->second.empty());
  EXPECT_NE(failing.err.str().find("profile ops: the OS keychain is unavailable or refused access ("),
            std::string::npos)
      << failing.err.str();
  // Removed before the next step, so that the refusal there can only come from its input.
  backend_->clear_failures();

  Streams invalid;
  r = sc::config_set({"ops", "lab"}, config_dir(), "psa", "[]", true, false, true, invalid.out, invalid.err);
  EXPECT_EQ(r->first, 2);
  // With several profiles, invalid input under JSON output is reported as an object on standard
  // output. The single-profile form writes plain text to standard error for the same mistake, so
  // the two must not be made to share one expectation.
  EXPECT_TRUE(invalid.out.str().starts_with(R"({"error":"invalid_credentials","id":"psa","message":"The credentials)"));
}

TEST_F(StoreCliConfigTest, PostureReadsTheConsolidatedItemOnce) {
  install("psa");
  install("cpq");
  install("quo");
  // These two packages are not eligible. One will have credentials and the other none, to show
  // both postures a plugin outside the consolidated item can have.
  install("rmm", false);
  install("x360", false);
  ASSERT_TRUE(creds().write("psa", {{"token", "t"}, {"base_url", "u"}}));
  // Edits the consolidated text directly, since the value planted for `quo` is a number and the
  // store's write takes strings. `psa` must have been written before this: that write puts the
  // object under `ops` which is parsed here.
  ASSERT_TRUE(vault::update([](vault::Blob& b) {
    auto parsed = json::parse(b.plugin_config["ops"]).as_object();
    parsed["quo"] = json::object{{"n", 5}};
    b.plugin_config["ops"] = json::serialize(parsed);
    return true;
  }));
  // `rmm` is not eligible, so its credentials go to a keychain item of its own and not into the
  // consolidated one.
  ASSERT_TRUE(creds().write("rmm", {{"client_secret", "s"}}));
  new_process();
  // Counting starts only after the set-up writes, so the read counts below belong to the posture
  // call alone.
  backend_->reset_counts();

  Streams s;
  // The exit code is 0 even though a row is malformed: posture reports states and does not judge
  // them. Rows come sorted by id, not in order of installation.
  ASSERT_EQ(sc::config_posture(config_dir(), std::string("ops"), false, s.out, s.err).value(), 0);
  EXPECT_EQ(s.out.str(),
            "ID               ELIGIBLE  POSTURE         KEYS\n"
            "cpq              yes       not_configured  -\n"
            "psa              yes       configured      base_url, token\n"
            "quo              yes       malformed       -\n"
            "rmm              no        presence_only   -\n"
            "x360             no        not_configured  -\n");
  // At most one read serves all three eligible plugins. A read per plugin would exceed the limit
  // and fail here.
  EXPECT_LE(reads(kc::kInstallSecretsService), 1u);
  // Only plugins that keep their own item are probed, and only for presence.
  EXPECT_EQ(reads(pc::plugin_item_service("psa", "ops")), 0u);
  EXPECT_EQ(reads(pc::plugin_item_service("rmm", "ops")), 1u);

  Streams j;
  ASSERT_EQ(sc::config_posture(config_dir(), std::string("ops"), true, j.out, j.err).value(), 0);
  auto doc = json::parse(j.out.str());
  // Index 1 is `psa`, since the JSON rows have the same order as the table, with `cpq` first.
  EXPECT_EQ(doc.at("plugins").as_array().at(1),
            json::parse(R"({"config_eligible":true,"id":"psa","key_names":["base_url","token"],"posture":"configured",
                            "requires_config":false})"));

  // A consolidated text that is not an object makes every eligible plugin malformed.
  ASSERT_TRUE(vault::set_plugin_config("ops", "[]"));
  Streams bad;
  ASSERT_EQ(sc::config_posture(config_dir(), std::string("ops"), true, bad.out, bad.err).value(), 0);
  const auto bad_doc = json::parse(bad.out.str());
  // `cpq` has nothing stored and was `not_configured` before, but an unreadable container says
  // nothing about its members, so it now counts as malformed too. `rmm` and `x360` keep their
  // postures, because theirs do not come from the consolidated text.
  for (const auto& row : bad_doc.at("plugins").as_array())
    EXPECT_EQ(row.at("posture"), row.at("config_eligible").as_bool()
                                     ? json::value("malformed")
                                     : json::value(row.at("id") == "rmm" ? "presence_only" : "not_configured"));

  Streams none;
  // With no profile given the call still returns a value, exit code 2, and explains itself on
  // standard error; it does not fall back to one of the existing profiles.
  EXPECT_EQ(sc::config_posture(config_dir(), std::nullopt, false, none.out, none.err).value(), 2);
  EXPECT_TRUE(none.err.str().starts_with("no routing/composition profile selected: pass `--profile <id>`"));
}

TEST_F(StoreCliConfigTest, ShowNamesKeysAndShowsOnlyPlainValues) {
  install("psa");
  // Four keys for four situations: `base_url` is declared without a mark, `token` is declared
  // secret, `plain` is declared not secret, and `extra` does not appear in the schema at all.
  ASSERT_TRUE(creds().write("psa", {{"base_url", "https://u"}, {"token", "secret-t"}, {"plain", "p"}, {"extra", "e"}}));
  Streams j;
  ASSERT_EQ(sc::config_show(creds(), "psa", pc::config_status(config_dir(), "psa"), true, j.out, j.err).value(), 0);
  // Every key is named, but a value is shown only for a key the schema declares and does not mark
  // secret. `extra` is therefore treated like `token`: an undeclared key may hold a secret, and
  // its value must not be printed.
  EXPECT_EQ(j.out.str(), R"({"configured":true,"id":"psa","keys":["base_url","extra","plain","token"],)"
                         R"("malformed":false,"values":{"base_url":"https://u","plain":"p"},"withheld":false})"
                         "\n");
  Streams h;
  ASSERT_EQ(sc::config_show(creds(), "psa", pc::config_status(config_dir(), "psa"), false, h.out, h.err).value(), 0);
  // The text form shows no values at all, not even the plain ones that the JSON form includes.
  EXPECT_EQ(h.out.str(), "Plugin 'psa': configured (keys: base_url, extra, plain, token). Secret values are never "
                         "displayed.\n");
  Streams none;
  // `ghost` is not installed. Having no configuration is an answer and not an error, so the code
  // is 0 and the text goes to standard output.
  ASSERT_EQ(sc::config_show(creds(), "ghost", pc::config_status(config_dir(), "ghost"), false, none.out, none.err)
                .value(),
            0);
  EXPECT_EQ(none.out.str(), "Plugin 'ghost': not configured. Set it with `" +
                                quillmere::host::command_in(config_dir(), "plugin config set ghost --profile " +
                                                                              creds().profile_id() +
                                                                              " --from-file <creds.json>") +
                                "`.\n");
}

TEST_F(StoreCliConfigTest, ReapNeedsYesAndReportsEveryItem) {
  install("psa");
  // Placed straight into the backend under the old service name, because the current store does
  // not write there.
  backend_->put("ca.quillmere.app.plugin.psa", "default", "old");
  Streams refused;
  // The arguments are yes, then json. The missing confirmation is reported as text on standard
  // error even with JSON output, and standard output stays empty.
  EXPECT_EQ(sc::reap_legacy(config_dir(), false, true, refused.out, refused.err).value(), 2);
  EXPECT_EQ(refused.out.str(), "");
  EXPECT_TRUE(refused.err.str().starts_with(
      "Refusing to reap legacy credentials without confirmation. Re-run with `--yes`.\nThis DELETES"));
  EXPECT_TRUE(stored("ca.quillmere.app.plugin.psa"));

  Streams done;
  EXPECT_EQ(sc::reap_legacy(config_dir(), true, true, done.out, done.err).value(), 0);
  // An item that does not exist is listed as absent and does not count as a failure, so the code
  // stays 0 with one item deleted and two absent.
  EXPECT_EQ(done.out.str(), R"({"absent":["ca.quillmere.app.plugin-config","ca.quillmere.app.http-transport-token"],)"
                            R"("deleted":["ca.quillmere.app.plugin.psa"],"failed":[],"unknowable":true})"
                            "\n");
  Streams again;
  EXPECT_EQ(sc::reap_legacy(config_dir(), true, false, again.out, again.err).value(), 0);
  // Running it again is harmless: the item deleted before now counts as absent, which makes 1 + 2
  // = 3, and the code is still 0.
  EXPECT_TRUE(again.out.str().starts_with("reap-legacy: 0 deleted, 3 already absent, 0 failed\nnote: a per-item blob"));
}

TEST_F(StoreCliConfigTest, SetProfileRules) {
  install("psa");
  // One argument object is reused and changed step by step, so each call below differs from the
  // one before in just the fields set between them.
  sc::ConfigSetArgs args;
  args.id = "psa";
  Streams none;
  EXPECT_EQ(sc::run_config_set(args, config_dir(), false, none.out, none.err).value(), 2);
  EXPECT_EQ(none.err.str(),
            "this write verb requires at least one explicit `--profile <id>` — a hidden-default write is the classic "
            "wrong-profile foot-gun; no `default_profile` is consulted for a credential write. Repeat `--profile` to "
            "write several profiles.\n");
  // The valid profile comes first on purpose: the bad id must stop the command before `ops` is
  // written, which the read further down confirms.
  args.profile = {"ops", "Bad!"};
  Streams bad;
  EXPECT_EQ(sc::run_config_set(args, config_dir(), false, bad.out, bad.err).value(), 2);
  EXPECT_TRUE(bad.err.str().starts_with("invalid profile id Bad!: must match")) << bad.err.str();
  args.profile = {"ops", "lab", "ops"};
  Streams two;
  // The same flag with the same profiles succeeds below once a file is given. It is the
  // interactive entry that is limited to one profile, not the write itself.
  EXPECT_EQ(sc::run_config_set(args, config_dir(), true, two.out, two.err).value(), 2);
  EXPECT_EQ(two.err.str(),
            "Refusing: interactive credential entry writes to one profile at a time. To write the same credential to "
            "several profiles at once, provide it with `--from-file <creds.json>`.\n");
  // None of the three refusals has written anything. An empty optional means nothing is stored, as
  // opposed to an empty map of values.
  EXPECT_EQ(creds("ops").read_values("psa").value(), std::nullopt);

  // From a file, every profile once, in order; replica caches of written profiles go.
  const auto file = config_dir() / "creds.json";
  write_file(file, R"({"token":"t"})");
  // A cached replica for `lab`, the second profile, so its removal also shows that the clean-up
  // goes beyond the first one.
  const auto replica = config_dir() / "profile-data" / "lab" / "replica" / "psa.db";
  write_file(replica, "cache");
  args.from_file = file;
  Streams ok;
  EXPECT_EQ(sc::run_config_set(args, config_dir(), true, ok.out, ok.err).value(), 0);
  // `ops` was given twice but appears once, at its first position. Without dropping the repeat,
  // the second write to `ops` would meet the values just stored by the first.
  EXPECT_EQ(ok.out.str(),
            "profile ops: stored config for 'psa' (keys: token). Values are never displayed.\n"
            "profile lab: stored config for 'psa' (keys: token). Values are never displayed.\n"
            "Running servers pick this up at their next start; servers whose secrets come from a running secrets broker "
            "only once the broker has been restarted too.\n");
  // The cache was filled under the earlier credentials, so a successful write removes it.
  EXPECT_FALSE(fs::exists(replica));
}

}  // namespace
}  // namespace quillmere::test

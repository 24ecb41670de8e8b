/*
 * Checks the import of plugin credentials from a dotenv file in its three stages. parse_env turns
 * text into entries and a list of skipped lines, map_credentials assigns the entries to plugins by
 * fixed CW_ names or by prefixed names that need a declared key, and run_import stores the result
 * for one or more profiles. What one stage cannot use is reported, not dropped: skipped lines
 * carry a number and a reason, and unknown names go to the unmapped list. The command tests use a
 * fake keychain and also check that secret values stay out of both streams.
 */
#include "host/plugins/config/env_import.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <sstream>

#include "host/command_hint.hpp"
#include "host/secrets/install_secrets.hpp"
#include "host/secrets/keychain.hpp"
#include "host/profile/profile.hpp"
#include "tests/host/plugins/config/plugin_config_fixture.hpp"
#include "tests/host/secrets/secrets_fixture.hpp"

namespace quillmere::test {
namespace {

namespace imp = host::plugins::config::env_import;
namespace pc = host::plugins::config::plugin_config;
namespace kc = host::secrets::keychain;
using pc::ValueMap;

// Keeps the values and drops the skipped lines, which have a test of their own below.
ValueMap parsed(std::string_view text) { return imp::parse_env(text).values; }

TEST(DotenvReadingTest, LinesKeysAndQuotes) {
  struct Case {
    std::string text;
    ValueMap entries;
  };
  const Case cases[] = {
      {"export CW_API_URL=psa.example\n", {{"CW_API_URL", "psa.example"}}},
      {"export\tCW_API_URL=x\n", {}},  // the key then holds a tab
      {"# CW_API_URL=x\n   # CW_API_URL=y\nCW_API_URL\n", {}},
      {"cw_api_url=x", {{"cw_api_url", "x"}}},
      // A `#` after white space starts a comment, unless quoted.
      {"A='with spaces # and hash'\nB=with spaces # and hash\nC=no#comment\nD=\"q # kept\" # gone\n",
       {{"A", "with spaces # and hash"}, {"B", "with spaces"}, {"C", "no#comment"}, {"D", "q # kept"}}},
      {R"(A="q\"uote \q back\\slash\n\t\r end\\")", {{"A", "q\"uote \\q back\\slash\n\t\r end\\"}}},
      // A quote never closed is no value at all, never a value with a quote in it.
      {"A=\"\nB='\nC=''\nD=\"open\nE=\"x\\\"\n", {{"C", ""}}},
      {"A=1\r\nA=2\r\nB = spaced value \r\n", {{"A", "2"}, {"B", "spaced value"}}},
      // A lone CR ends a line too: the next setting never joins the value.
      {"BASE_URL=https://psa.example\rPRIVATE_KEY=SECRET\r", {{"BASE_URL", "https://psa.example"}, {"PRIVATE_KEY", "SECRET"}}},
      {"A=1\r\rB=2", {{"A", "1"}, {"B", "2"}}},
      // A byte-order mark is not part of the first key.
      {"\xEF\xBB\xBF" "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"\xEF\xBB\xBF" "export A=1\r\n", {{"A", "1"}}},
      // Keys: letters, digits, `_`, `.`, `-` and non-ASCII letters.
      {"BAD KEY=1\n=2\n  C=3\nstra\u00dfe=4\nA.B-C=5", {{"A.B-C", "5"}, {"C", "3"}, {"stra\u00dfe", "4"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.entries) << c.text;
}

// Every line that gives no value is named with its line number and why;
// of two lines with one key the later wins and the earlier is named.
TEST(DotenvReadingTest, LinesWithoutAValueAreNamed) {
  using Skipped = std::vector<imp::SkippedLine>;
  struct Case {
    // Lines are numbered from 1. The key is empty when the line has no usable name, as with
    // JUSTAWORD and BAD KEY.
    std::string text;
    Skipped skipped;
  };
  const Case cases[] = {
      {"# comment\n\nA=1\n", {}},
      {"A=\"open\nB='open\nC=\"x\" y\n", {{1, "A", "its double quote is never closed"},
                                              {2, "B", "its single quote is never closed"},
                                              {3, "C", "text follows its closing quote"}}},
      {"JUSTAWORD\nBAD KEY=1\n", {{1, "", "it has no `=`"}, {2, "", "its key is not a variable name"}}},
      {"A=1\nB=2\nA=3\n", {{1, "A", "line 3 sets it again"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(imp::parse_env(c.text).skipped, c.skipped) << c.text;
}

// Names of one setting in two letter cases: the later line wins, as for
// one name written twice; a prefixed name beats a fixed `CW_` one. The
// loser is named.
TEST(CredentialMappingTest, OneRuleForTwoNamesOfOneSetting) {
  const imp::DeclaredKeys declared{{"psa", {"apiToken", "base_url"}}};
  struct Case {
    std::string text;
    std::string token;
    std::size_t named_line;
  };
  // In the first two cases the names differ in letter case, so parse_env keeps both and the
  // mapping has to choose. In the third the names are equal and parse_env has already settled it;
  // its skipped line must still be there after the mapping.
  const Case cases[] = {
      {"QUILLMERE_PSA_apitoken=first\nQUILLMERE_PSA_APITOKEN=second\n", "second", 1},
      {"QUILLMERE_PSA_APITOKEN=first\nQUILLMERE_PSA_apitoken=second\n", "second", 1},
      {"QUILLMERE_PSA_APITOKEN=first\nQUILLMERE_PSA_APITOKEN=second\n", "second", 1},
  };
  for (const auto& c : cases) {
    auto m = imp::map_credentials(imp::parse_env(c.text), declared);
    EXPECT_EQ(m.plugins.at("psa").at("apiToken"), c.token) << c.text;
    ASSERT_EQ(m.skipped.size(), 1u) << c.text;
    EXPECT_EQ(m.skipped[0].line, c.named_line) << c.text;
  }
  // The fixed name stands on the later line and still loses, so line order decides only between
  // two prefixed names.
  auto fixed = imp::map_credentials(imp::parse_env("QUILLMERE_PSA_BASE_URL=https://prefixed\nCW_API_URL=fixed\n"),
                                    declared);
  EXPECT_EQ(fixed.plugins.at("psa").at("base_url"), "https://prefixed");
  ASSERT_EQ(fixed.skipped.size(), 1u);
  EXPECT_EQ(fixed.skipped[0].key, "CW_API_URL");
}

TEST(CredentialMappingTest, FixedNamesAndValueKinds) {
  // No keys are declared in this test, which shows that the fixed CW_ names do not need a
  // manifest.
  imp::Entries e = imp::parse_env(
      "CW_API_URL=psa.example\n"
      "CW_AUTH_PREFIX=acme++\n"
      "CW_SC_ORIGIN=Https://sc.example\n"
      "CW_RMM_API_URL=HTTP://rmm.example\n"
      "CW_S1_CONSOLES=[{\"url\":\"u\",\"cwCompany\":\"c\"},{\"cw_company\":\"k\",\"cwCompany\":\"x\"}]\n"
      "CW_X360_COMPANY_MAP=not json {\n"
      "CW_CPQ_TIMEZONE=\n"
      "CW_S1_API_URL=https://s1\n"
      "UNRELATED=1\n");
  auto m = imp::map_credentials(e, {});
  EXPECT_EQ(m.plugins.at("psa"), (ValueMap{{"base_url", "https://psa.example"}, {"company_id", "acme"}}));
  EXPECT_EQ(m.plugins.at("screenconnect").at("origin"), "https://Https://sc.example");
  EXPECT_EQ(m.plugins.at("rmm").at("base_url"), "HTTP://rmm.example");
  // The list is parsed and written again with sorted members. cwCompany is renamed to cw_company
  // in the first entry, but not in the second, where cw_company already exists and renaming would
  // overwrite k with x.
  EXPECT_EQ(m.plugins.at("sentinelone").at("consoles"),
            R"([{"cw_company":"c","url":"u"},{"cwCompany":"x","cw_company":"k"}])");
  // Text that is not JSON is passed on unchanged and does not fail the import.
  EXPECT_EQ(m.plugins.at("x360").at("company_overrides"), "not json {");
  // The only cpq line is empty, so the plugin gets no entry at all; an empty entry would make it
  // look as if there were something to import.
  EXPECT_FALSE(m.plugins.contains("cpq"));
  // CW_S1_API_URL is ignored without a report when consoles were given.
  EXPECT_EQ(m.unmapped, (std::vector<std::string>{"CW_CPQ_TIMEZONE", "UNRELATED"}));

  // A line that gives nothing once converted gives no value: a bare prefix
  // sign, an address that is empty or only white space, a scheme alone.
  for (const char* line : {"CW_AUTH_PREFIX=+\n", "CW_API_URL=\n", "CW_API_URL=  \t\n", "CW_RMM_API_URL=\"\"\n",
                           "CW_API_URL=https://\n", "CW_RMM_API_URL=HTTP:///\n"}) {
    SCOPED_TRACE(line);
    auto blank = imp::map_credentials(imp::parse_env(line), {});
    // A value that shrinks to nothing must not leave an empty string behind, which would be stored
    // as if it were a setting. The name is reported once as unmapped.
    EXPECT_TRUE(blank.plugins.empty());
    ASSERT_EQ(blank.unmapped.size(), 1u);
  }
}

TEST(CredentialMappingTest, SentinelOnePairBecomesOneConsole) {
  auto both = imp::map_credentials(imp::parse_env("CW_S1_API_URL=s1.example\nCW_S1_API_TOKEN=t\"k\n"), {});
  // The two settings become one list entry named default. The quote inside the token is escaped so
  // that the result stays valid JSON, and the address is not given a scheme here.
  EXPECT_EQ(both.plugins.at("sentinelone").at("consoles"), R"([{"name":"default","url":"s1.example","token":"t\"k"}])");
  EXPECT_TRUE(both.unmapped.empty());
  auto half = imp::map_credentials(imp::parse_env("CW_S1_API_URL=s1.example\nCW_S1_API_TOKEN=  \n"), {});
  EXPECT_TRUE(half.plugins.empty());
  // A blank token makes the pair incomplete, so the address is not used alone and both names are
  // reported. They come out sorted, not in the order of the file.
  EXPECT_EQ(half.unmapped, (std::vector<std::string>{"CW_S1_API_TOKEN", "CW_S1_API_URL"}));
}

TEST(CredentialMappingTest, PrefixedNamesNeedADeclaredKey) {
  // One text is used for each set of declared keys below, so the differences between the results
  // come from the declarations alone.
  const std::string text =
      "QUILLMERE_CPQ_WON_STATUSES=Won, Closed ,\n"
      "QUILLMERE_CPQ_OPEN_STATUSES=[\"Open\", \" New \"] \n"
      "QUILLMERE_CPQ_BASE_URL=q.example\n"
      "QUILLMERE_PSA_=x\nQUILLMERE_psa_BASE_URL=x\nQUILLMERE_ZZZ_K=x\n"
      "CW_CPQ_BASE_URL=https://from-cw\n";
  struct Case {
    imp::DeclaredKeys declared;
    ValueMap cpq;
  };
  // Won, Closed , is split at commas, trimmed and rid of its empty last part, giving
  // ["Won","Closed"]; a JSON list has its strings trimmed. In the first case BASE_URL finds the
  // declared cpq_base_url and beats the CW_ line. In the second only cpq_won_statuses is declared,
  // so the CW_ address is used and OPEN_STATUSES gives nothing. In the third only the fixed name
  // still works.
  const Case cases[] = {
      {{{"cpq", {"won_statuses", "open_statuses", "cpq_base_url"}}},
       {{"cpq_base_url", "https://q.example"}, {"open_statuses", R"(["Open","New"])"}, {"won_statuses", R"(["Won","Closed"])"}}},
      {{{"cpq", {"cpq_won_statuses"}}}, {{"cpq_base_url", "https://from-cw"}, {"cpq_won_statuses", R"(["Won","Closed"])"}}},
      {{}, {{"cpq_base_url", "https://from-cw"}}},
  };
  for (const auto& c : cases) {
    auto m = imp::map_credentials(imp::parse_env(text), c.declared);
    EXPECT_EQ(m.plugins.at("cpq"), c.cpq);
    // These stay unmapped whichever keys are declared for cpq: the first has no key after its
    // prefix, and none of the cases declares keys for psa or zzz.
    for (const char* k : {"QUILLMERE_PSA_", "QUILLMERE_ZZZ_K", "QUILLMERE_psa_BASE_URL"})
      EXPECT_NE(std::find(m.unmapped.begin(), m.unmapped.end(), k), m.unmapped.end()) << k;
  }
  // A status list that is not an array of strings is empty, hence unmapped.
  auto bad = imp::map_credentials(imp::parse_env("QUILLMERE_CPQ_WON_STATUSES=[1] x\n"), {{"cpq", {"won_statuses"}}});
  EXPECT_EQ(bad.unmapped, std::vector<std::string>{"QUILLMERE_CPQ_WON_STATUSES"});
}

TEST(CredentialMappingTest, DeclaredKeysComeFromTheActiveManifests) {
  TempDir dir;
  FakeStore store;
  store.install("cpq", {}, R"({"properties":{"won_statuses":{},"cpq_base_url":{"secret":true}}})");
  // Properties given as an array name no keys, so psa is missing from the result and does not
  // appear with an empty set. The plugin called other is left out although its manifest is well
  // formed.
  store.install("psa", {}, R"({"properties":[]})");
  store.install("other", {}, R"({"properties":{"k":{}}})");
  EXPECT_EQ(imp::declared_keys(dir.path()), (imp::DeclaredKeys{{"cpq", {"cpq_base_url", "won_statuses"}}}));
}

// ---- the command ----------------------------------------------------------------------------------------

class ImportCommandTest : public SecretsTest {
 protected:
  struct Run {
    int status = -1;
    // Each profile with the plugins that were written to it; a plugin skipped as already
    // configured is not listed.
    std::vector<std::pair<std::string, std::vector<std::string>>> targets;
    std::string out, err;
  };
  // Writes the text to the same path each time, so consecutive imports in one test each see only
  // their own lines.
  Run import(std::vector<std::string> profiles, const std::string& text, bool force = false, bool dry_run = false,
             bool json = false) {
    write_file(env_file(), text);
    return import_path(std::move(profiles), env_file(), force, dry_run, json);
  }
  // Takes the path as given, which lets a test pass a directory, a missing file or raw bytes.
  Run import_path(std::vector<std::string> profiles, const std::filesystem::path& path, bool force = false,
                  bool dry_run = false, bool json = false) {
    std::ostringstream out, err;
    auto r = imp::run_import(config_dir(), profiles, path, force, dry_run, json, out, err);
    EXPECT_TRUE(r);
    Run run;
    // EXPECT_TRUE does not stop the function, so a failed result is not read and leaves status at
    // -1 with no targets.
    if (r) {
      run.status = r->exit_status;
      run.targets = r->targets;
    }
    run.out = out.str();
    run.err = err.str();
    return run;
  }
  std::filesystem::path env_file() const { return env_dir_ / "creds.env"; }

  TempDir env_dir_;
  FakeStore store_;
};

TEST_F(ImportCommandTest, FileIsCheckedBeforeAnythingElse) {
  const auto path = env_file().string();
  std::filesystem::create_directories(env_dir_ / "a-dir");
  // One byte over the cap of 1048576, hence the 1048577 in the expected message.
  write_file(env_dir_ / "big.env", std::string(imp::kMaxEnvFileBytes + 1, '#'));
  // The byte 0xFF never occurs in valid UTF-8, so one of them is enough to have the whole file
  // refused.
  write_file(env_dir_ / "bad.env", "CW_API_URL=\xff\n");
  struct Case {
    std::filesystem::path file;
    std::string err_start;
  };
  const Case cases[] = {
      {env_dir_ / "a-dir", "Refused: env file " + (env_dir_ / "a-dir").string() +
                               " is not a regular file. Provide a plain dotenv file. Nothing was imported.\n"},
      {env_dir_ / "missing.env", "Could not read env file " + (env_dir_ / "missing.env").string() + ": "},
      {env_dir_ / "big.env", "Refused: env file " + (env_dir_ / "big.env").string() +
                                 " is 1048577 bytes, over the 1048576-byte cap. Nothing was imported.\n"},
      {env_dir_ / "bad.env", "The env file is not valid UTF-8 text. Nothing was imported.\n"},
  };
  // With JSON output these refusals still go to the error stream as plain text, and standard
  // output stays empty.
  for (bool json : {false, true}) {
    for (const auto& c : cases) {
      auto r = import_path({"ops"}, c.file, false, false, json);
      EXPECT_EQ(r.status, 2) << c.file;
      EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
  // A bad file must be turned down before the keychain is opened for a profile.
  EXPECT_EQ(backend_->count(kc::MemoryBackend::Op::Open), 0u);
  // A file of exactly the cap is accepted. It is one long comment, so the import finds nothing and
  // still ends with status 0.
  write_file(env_dir_ / "exact.env", std::string(imp::kMaxEnvFileBytes, '#'));
  EXPECT_EQ(import_path({"ops"}, env_dir_ / "exact.env").status, 0);
}

TEST_F(ImportCommandTest, ConfiguredPluginsAreSkippedUnlessForced) {
  store_.install("psa");
  auto first = import({"ops"}, "CW_API_URL=psa.example\nCW_PUBLIC_KEY=pub-1\nJUNK=1\n");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out,
            "psa: imported (keys: base_url, public_key). Values are never displayed.\n"
            "Unmapped keys (not plugin credentials — skipped): JUNK.\n"
            "Running servers pick this up at their next start; servers whose secrets come from a running secrets broker only "
            "once the broker has been restarted too.\n");
  EXPECT_EQ(first.targets, (std::vector<std::pair<std::string, std::vector<std::string>>>{{"ops", {"psa"}}}));

  // The skip is decided for the plugin as a whole: private_key is new, yet it is not added to the
  // stored keys. Nothing was written, so the note about running servers is missing too.
  auto again = import({"ops"}, "CW_PRIVATE_KEY=priv-2\n");
  EXPECT_EQ(again.out, "psa: already configured — skipped (use --force) (keys: private_key). Values are never displayed.\n");
  EXPECT_TRUE(again.targets[0].second.empty());

  // Only psa is installed in the fake store, so the rmm key brings the not_installed warning.
  auto dry = import({"ops"}, "CW_PRIVATE_KEY=priv-2\nCW_RMM_CLIENT_ID=c\n", false, true, true);
  auto doc = boost::json::parse(dry.out).as_object();
  EXPECT_EQ(doc.at("dry_run"), true);
  EXPECT_EQ(doc.at("imported").as_array()[0].at("action"), "would_import");
  EXPECT_EQ(doc.at("warnings"), boost::json::parse(R"([{"plugin":"rmm","reason":"not_installed"}])"));

  auto forced = import({"ops"}, "CW_PRIVATE_KEY=priv-2\n", true);
  EXPECT_EQ(forced.out,
            "psa: overwritten (--force) (keys: private_key). Values are never displayed.\n"
            "Running servers pick this up at their next start; servers whose secrets come from a running secrets broker only "
            "once the broker has been restarted too.\n");
  pc::PluginCredentialStore s(config_dir(), "ops");
  // Force replaces the plugin's stored set and does not merge into it: base_url and public_key
  // from the first import are gone.
  EXPECT_EQ(s.read_values("psa").value(), (ValueMap{{"private_key", "priv-2"}}));
  for (const auto& r : {first, again, dry, forced}) {
    EXPECT_EQ(r.out.find("pub-1"), std::string::npos);
    EXPECT_EQ(r.out.find("priv-2"), std::string::npos);
    EXPECT_EQ(r.err.find("priv-2"), std::string::npos);
  }
}

TEST_F(ImportCommandTest, NothingRecognisedAndWarnings) {
  auto none = import({"ops"}, "# only a comment\n");
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "No recognized plugin credentials were found in the env file. Unmapped keys: none.\n");
  auto json = import({"ops"}, "FOO=1\n", false, false, true);
  // With a single profile the report is one flat object without a targets list, on one line that
  // ends in a newline.
  EXPECT_EQ(json.out, R"({"dry_run":false,"imported":[],"status":"ok","unmapped":["FOO"],"warnings":[]})" "\n");

  auto profiles = host::profile::ProfileStore::open(config_dir()).value();
  ASSERT_TRUE(profiles.ensure_dir());
  host::profile::Profile p;
  // The allowlist holds only rmm, so psa is neither installed nor allowed, while rmm is both and
  // must bring no warning.
  p.plugins = {"rmm"};
  ASSERT_TRUE(profiles.create("ops", p));
  store_.install("rmm");
  auto warned = import({"ops"}, "CW_API_URL=u\nCW_RMM_CLIENT_ID=c\n");
  // The suggested command lists rmm,psa: the plugins already allowed together with the missing
  // one.
  EXPECT_EQ(warned.err,
            "WARNING: plugin 'psa' is NOT installed and NOT in profile 'ops's plugin allowlist — the imported "
            "credential is stored but will not be used until you install it and add it to the profile "
            "(`" + quillmere::host::command_in(config_dir(), "profile plugins ops --set rmm,psa") + "`).\n");
  // The warning does not hold the import back; psa is written along with rmm.
  EXPECT_EQ(warned.targets[0].second, (std::vector<std::string>{"psa", "rmm"}));
}

// An import names every line that gives no value, in its report and as a
// warning, dry run or not; a byte-order mark loses nothing.
TEST_F(ImportCommandTest, EveryLineThatGivesNoValueIsNamed) {
  store_.install("psa");
  const std::string text = "\xEF\xBB\xBF" "CW_PRIVATE_KEY=bom-secret\nCW_PUBLIC_KEY=\"open-quote\nCW_CLIENT_ID=c1\n";
  // The dry run goes first, and the two reports must name the same keys and the same skipped line.
  // The store is read only after the second, real pass.
  for (bool dry_run : {true, false}) {
    auto json = import({"ops"}, text, true, dry_run, true);
    EXPECT_EQ(json.status, 0) << json.err;
    const auto doc = boost::json::parse(json.out);
    EXPECT_EQ(doc.at("imported").at(0).at("keys"), boost::json::parse(R"(["client_id","private_key"])")) << json.out;
    EXPECT_EQ(doc.at("skipped_lines"),
              boost::json::parse(R"([{"key":"CW_PUBLIC_KEY","line":2,"reason":"its double quote is never closed"}])"));
  }
  EXPECT_EQ(pc::PluginCredentialStore(config_dir(), "ops").read_values("psa").value(),
            (ValueMap{{"client_id", "c1"}, {"private_key", "bom-secret"}}));
  auto human = import({"ops"}, text, true);
  // The warning gives line, name and reason but not the text of the line, since an unclosed value
  // may still be a secret.
  EXPECT_EQ(human.err, "WARNING: line 2 of the env file (CW_PUBLIC_KEY) is not used: its double quote is never closed.\n");
  for (const auto& r : {human})
    for (const char* secret : {"bom-secret", "open-quote"}) EXPECT_EQ((r.out + r.err).find(secret), std::string::npos);
}

TEST_F(ImportCommandTest, SeveralTargetsSucceedOrFailOnTheirOwn) {
  // The failure is tied to the psa item of profile b, so a and c can still open theirs.
  backend_->fail(kc::MemoryBackend::Op::Open, kc::KeychainError{kc::KeychainError::Kind::Locked, "keyring locked"},
                 pc::plugin_item_service("psa", "b"));
  auto human = import({"a", "b", "c"}, "CW_API_URL=u\n");
  // Status 1 means that a target failed, unlike the 2 given when the file itself is refused and no
  // target is tried.
  EXPECT_EQ(human.status, 1);
  // With several targets each one gets a heading. The one for b stands alone because its error
  // goes to the other stream, and c is still processed after it.
  EXPECT_EQ(human.out,
            "=== profile a ===\npsa: imported (keys: base_url). Values are never displayed.\n"
            "Running servers pick this up at their next start; servers whose secrets come from a running secrets broker only "
            "once the broker has been restarted too.\n"
            "=== profile b ===\n"
            "=== profile c ===\npsa: imported (keys: base_url). Values are never displayed.\n"
            "Running servers pick this up at their next start; servers whose secrets come from a running secrets broker only "
            "once the broker has been restarted too.\n");
  EXPECT_NE(human.err.find("keyring locked"), std::string::npos);

  auto json = import({"b", "d"}, "CW_API_URL=u\n", false, false, true);
  EXPECT_EQ(json.status, 1);
  // A single newline shows that the targets share one JSON document and do not print one each.
  ASSERT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1);
  auto doc = boost::json::parse(json.out).as_object();
  // One failure beside one success is reported as partial, and each entry in targets carries its
  // own outcome in the order the profiles were given.
  EXPECT_EQ(doc.at("status"), "partial");
  EXPECT_EQ(doc.at("targets").as_array()[0].at("error"), "keychain_unavailable");
  EXPECT_EQ(doc.at("targets").as_array()[0].at("profile"), "b");
  EXPECT_EQ(doc.at("targets").as_array()[1].at("status"), "ok");
}

TEST(DefaultEnvPathTest, HomeThenUserProfile) {
  const char* home = ::getenv("HOME");
  // Copied because setenv and unsetenv may invalidate the pointer that getenv returned.
  const std::string saved = home ? home : "";
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(imp::default_env_path(), std::filesystem::path("/h/.config/quillmere/.env"));
  ::unsetenv("HOME");
  ::setenv("USERPROFILE", "/u", 1);
  EXPECT_EQ(imp::default_env_path(), std::filesystem::path("/u/.config/quillmere/.env"));
  ::unsetenv("USERPROFILE");
  // With neither variable set the path is relative, so it depends on the current directory.
  EXPECT_EQ(imp::default_env_path(), std::filesystem::path(".config/quillmere/.env"));
  // HOME is put back only if it was set before, because an unset variable and an empty one are not
  // the same.
  if (home) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace quillmere::test

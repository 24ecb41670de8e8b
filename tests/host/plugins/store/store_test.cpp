/*
 * Exercises the plugin store from text parsing up to recovery after a killed install. The parser
 * tests work on strings alone; the others share a fixture that writes signed packages into a
 * temporary directory, installs them under one store root and asks which versions would be loaded.
 * An install leaves a version directory and a state.json per plugin, and later steps change one of
 * these, through the store's calls or directly on disk, before selecting again. Many tests
 * therefore build on the state left by the lines before them, and moving a step changes what the
 * following ones see.
 */
#include "host/plugins/store/store.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "common/canonical.hpp"
#include "host/atomic_file.hpp"
#include "host/command_hint.hpp"
#include "tests/support/plugin_package.hpp"
#include "tests/support/sign.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = quillmere::host::plugins::store;
namespace recall = quillmere::host::plugins::store::recall;
namespace artifact_key = quillmere::host::artifact_key;
using quillmere::test::PackageSpec;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;
using quillmere::test::write_package;

// ---- versions ---------------------------------------------------------------------------------

TEST(StoreVersions, TripleParser) {
  using T = store::VersionTriple;
  // The parser is lenient: it takes a plus sign, leading zeros, a suffix after the third number
  // and even a fourth part, and keeps three numbers. Each number must fit 32 bits, so 4294967295
  // is read and 4294967296 gives no value, as do a missing part, an empty part and a minus sign.
  const std::vector<std::pair<std::string, std::optional<T>>> cases = {
      {"1.2.3", T{1, 2, 3}},
      {"+1.+2.+3", T{1, 2, 3}},
      {"1.2.3-rc.1", T{1, 2, 3}},
      {"1.2.3+build", T{1, 2, 3}},
      {"1.2.3.4", T{1, 2, 3}},
      {"01.2.3", T{1, 2, 3}},
      {"4294967295.0.0", T{4294967295u, 0, 0}},
      {"4294967296.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.x", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"1.2.-3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(store::parse_version_triple(text), want) << text;
}

TEST(StoreVersions, Contract) {
  // The contract is stricter than the triple parser: exactly three plain decimal numbers with
  // nothing before or after them.
  for (const char* ok : {"0.0.0", "1.2.3", "10.20.30", "4294967295.0.1"}) EXPECT_TRUE(store::meets_version_contract(ok)) << ok;
  for (const char* bad : {"1.0", "1.0.0.0", "01.0.0", "1.0.0-rc", "+1.0.0", "1.0.", "", "4294967296.0.0", "a.b.c"})
    EXPECT_FALSE(store::meets_version_contract(bad)) << bad;
}

TEST(StoreVersions, DirectoryNames) {
  auto n = store::parse_version_dir_name("1.2.3-0a1b2c3d");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->version, "1.2.3");
  EXPECT_EQ(n->sha256_prefix, "0a1b2c3d");
  // Building a name lowers the digest and cuts it to eight digits, so 0A1B2C3D99 ends as 0a1b2c3d.
  // Parsing does not lower anything: the upper-case form is refused in the next check, which
  // leaves one spelling per directory.
  EXPECT_EQ(store::version_dir_name("1.2.3", "0A1B2C3D99"), "1.2.3-0a1b2c3d");
  // Names with seven digits, with no digest or with a two-part version are refused too, as is a
  // staging name, so a half-filled directory is not taken for a version.
  for (const char* bad : {"1.2.3-0A1B2C3D", "1.2.3-0a1b2c3", "1.2.3", ".staging-acme-0", "1.2-0a1b2c3d"})
    EXPECT_FALSE(store::parse_version_dir_name(bad)) << bad;
}

// ---- manifest decoding -----------------------------------------------------------------------

std::string manifest_with(std::string_view tools, std::string_view extra = "") {
  // The text before the tools value is 82 bytes long, so that value starts at column 83. The
  // expected columns in the table count from there: in [{"name":"a"}] the closing brace of the
  // tool is byte 13, hence column 95. Changing this prefix shifts the columns of the cases built
  // with it.
  return R"({"id":"acme","version":"1.0.0","abi_version":1,"min_host_version":"0.1.0","tools":)" +
         std::string(tools) + R"(,"artifact":{"file":"x","sha256":"00"})" + std::string(extra) + "}";
}

struct StoreDecodeCase {
  // Becomes the suffix of the test name, so it must be unique in the table and hold only letters,
  // digits and underscores, as GoogleTest requires.
  const char* name;
  std::string doc;
  std::string error;  // empty: decodes
};

class ManifestDecoding : public ::testing::TestWithParam<StoreDecodeCase> {};

TEST_P(ManifestDecoding, GivesExpectedResult) {
  auto m = store::parse_manifest(GetParam().doc);
  // Success is mapped to the empty string, so one comparison covers both outcomes, and an
  // unexpected error is printed in full.
  EXPECT_EQ(m ? std::string() : m.error(), GetParam().error);
}

// The cases fix the exact message and position for each kind of input. Unlisted keys are skipped
// in a tool, even when repeated, and in the artifact, but refused in annotations, prompt steps and
// redirects. Null stands for an absent value in fields like title, yet not in description, the
// flags or prompts. A record may also be an array in field order: ["a","T","d","WRITE"] is a full
// tool, while ["a"] stops at the missing fourth element. With two bad tools the first one's error
// is reported.
INSTANTIATE_TEST_SUITE_P(
    Records, ManifestDecoding,
    ::testing::Values(
        StoreDecodeCase{"minimal_tool", manifest_with(R"([{"name":"a","risk_class":"READ"}])"), ""},
        StoreDecodeCase{"tool_unlisted_key_twice",
                   manifest_with(R"([{"name":"a","x":1,"x":{"y":1,"y":2},"risk_class":"READ"}])"), ""},
        StoreDecodeCase{"tool_name_twice", manifest_with(R"([{"name":"a","name":"a","risk_class":"READ"}])"),
                   "duplicate field `name` at line 1 column 101"},
        StoreDecodeCase{"tool_missing_both", manifest_with(R"([{"title":"t"}])"),
                   "missing field `name` at line 1 column 96"},
        StoreDecodeCase{"tool_missing_risk", manifest_with(R"([{"name":"a"}])"),
                   "missing field `risk_class` at line 1 column 95"},
        StoreDecodeCase{"tool_capitalised_name", manifest_with(R"([{"Name":"a","risk_class":"READ"}])"),
                   "missing field `name` at line 1 column 115"},
        StoreDecodeCase{"description_null", manifest_with(R"([{"name":"a","description":null,"risk_class":"READ"}])"),
                   "invalid type: null, expected a string at line 1 column 113"},
        StoreDecodeCase{"nullable_fields",
                   manifest_with(
                       R"([{"name":"a","title":null,"risk_label":null,"test_status":null,"output_schema":null,"annotations":null,"raw_containment":null,"risk_class":"READ"}])"),
                   ""},
        StoreDecodeCase{"flag_null", manifest_with(R"([{"name":"a","raw_hatch":null,"risk_class":"READ"}])"),
                   "invalid type: null, expected a boolean at line 1 column 111"},
        StoreDecodeCase{"flag_number", manifest_with(R"([{"name":"a","effect_plan_required":1,"risk_class":"READ"}])"),
                   "invalid type: integer `1`, expected a boolean at line 1 column 119"},
        StoreDecodeCase{"risk_lower", manifest_with(R"([{"name":"a","risk_class":"read"}])"),
                   "unknown variant `read`, expected one of `READ`, `WRITE`, `INTENSE`, `FORBIDDEN` at line 1 "
                   "column 114"},
        StoreDecodeCase{"risk_object", manifest_with(R"([{"name":"a","risk_class":{"WRITE":null}}])"), ""},
        StoreDecodeCase{"risk_object_value", manifest_with(R"([{"name":"a","risk_class":{"WRITE":1}}])"),
                   "invalid type: integer `1`, expected unit at line 1 column 118"},
        StoreDecodeCase{"risk_null", manifest_with(R"([{"name":"a","risk_class":null}])"),
                   "expected value at line 1 column 112"},
        StoreDecodeCase{"annotations_case", manifest_with(R"([{"name":"a","risk_class":"READ","annotations":{"ReadOnlyHint":true}}])"),
                   "unknown field `ReadOnlyHint`, expected one of `readOnlyHint`, `destructiveHint`, "
                   "`idempotentHint`, `openWorldHint` at line 1 column 144"},
        StoreDecodeCase{"tool_positional", manifest_with(R"([["a","T","d","WRITE"]])"), ""},
        StoreDecodeCase{"tool_positional_name_only", manifest_with(R"([["a"]])"),
                   "invalid length 3, expected struct ManifestTool with 12 elements at line 1 column 88"},
        StoreDecodeCase{"tool_as_string", manifest_with(R"(["a"])"),
                   "invalid type: string \"a\", expected struct ManifestTool at line 1 column 86"},
        StoreDecodeCase{"first_error_reported",
                   manifest_with(R"([{"name":"a"},{"name":"b","risk_class":"bad"}])"),
                   "missing field `risk_class` at line 1 column 95"},
        StoreDecodeCase{"no_tools_no_artifact", R"({"id":"a","version":"1","abi_version":1,"min_host_version":"0"})",
                   "missing field `tools` at line 1 column 63"},
        StoreDecodeCase{"abi_max", R"({"id":"a","version":"1","abi_version":4294967295,"min_host_version":"0","tools":[],"artifact":["x","y"]})", ""},
        StoreDecodeCase{"abi_too_big", R"({"id":"a","version":"1","abi_version":4294967296,"min_host_version":"0","tools":[],"artifact":["x","y"]})",
                   "invalid value: integer `4294967296`, expected u32 at line 1 column 48"},
        StoreDecodeCase{"abi_fraction", R"({"id":"a","version":"1","abi_version":1.0,"min_host_version":"0","tools":[],"artifact":["x","y"]})",
                   "invalid type: floating point `1.0`, expected u32 at line 1 column 41"},
        StoreDecodeCase{"artifact_missing_sha", R"({"id":"a","version":"1","abi_version":1,"min_host_version":"0","tools":[],"artifact":{"file":"x","z":1}})",
                   "missing field `sha256` at line 1 column 103"},
        StoreDecodeCase{"prompts_null", manifest_with("[]", R"(,"prompts":null)"),
                   "invalid type: null, expected a sequence at line 1 column 137"},
        StoreDecodeCase{"prompt_step_string", manifest_with("[]", R"(,"prompts":[{"name":"p","steps":["x"]}])"),
                   "invalid type: string \"x\", expected struct ManifestPromptStep at line 1 column 158"},
        StoreDecodeCase{"prompt_full",
                   manifest_with("[]", R"(,"prompts":[{"name":"p","title":null,"arguments":[{"name":"a","required":true}],"steps":[["t"]],"requires":[]}])"),
                   ""},
        StoreDecodeCase{"prompt_requires_null", manifest_with("[]", R"(,"prompts":[{"name":"p","requires":null}])"),
                   "invalid type: null, expected struct ManifestPromptRequires at line 1 column 161"},
        StoreDecodeCase{"prompt_step_unlisted", manifest_with("[]", R"(,"prompts":[{"name":"p","steps":[{"txt":"a"}]}])"),
                   "unknown field `txt`, expected `text` at line 1 column 161"},
        StoreDecodeCase{"prompt_too_long", manifest_with("[]", R"(,"prompts":[["p",null,"",[],[],[],1]])"),
                   "trailing characters at line 1 column 157"},
        StoreDecodeCase{"containment_full",
                   manifest_with(R"([{"name":"a","risk_class":"INTENSE","raw_hatch":true,"raw_containment":{"blocklist":[{},["DELETE","/x"]],"delete_id_shape":null,"curated_redirects":[{"method":"GET","path":"/y","curated_action":"get_y"}],"has_catalog":true}}])"),
                   ""},
        StoreDecodeCase{"containment_dup", manifest_with(R"([{"name":"a","risk_class":"READ","raw_containment":{"delete_id_shape":null,"delete_id_shape":"integer"}}])"),
                   "duplicate field `delete_id_shape` at line 1 column 174"},
        StoreDecodeCase{"containment_catalog_number", manifest_with(R"([{"name":"a","risk_class":"READ","raw_containment":{"has_catalog":1}}])"),
                   "invalid type: integer `1`, expected a boolean at line 1 column 149"},
        StoreDecodeCase{"redirect_extra", manifest_with(R"([{"name":"a","risk_class":"READ","raw_containment":{"curated_redirects":[{"method":"GET","x":1}]}}])"),
                   "unknown field `x`, expected one of `method`, `path`, `curated_action` at line 1 column 174"},
        StoreDecodeCase{"invalid_utf8", manifest_with("[{\"name\":\"\xff\",\"risk_class\":\"READ\"}]"),
                   "invalid unicode code point at line 1 column 93"},
        StoreDecodeCase{"trailing", manifest_with("[]") + "x", "trailing characters at line 1 column 124"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ManifestDecodingValues, DefaultsAndNesting) {
  // Name and risk class are the only keys a tool must have; the checks below fix what the other
  // fields hold when left out.
  auto m = store::parse_manifest(manifest_with(R"([{"name":"a","risk_class":"READ"}])"));
  ASSERT_TRUE(m) << m.error();
  const auto& t = m->tools.at(0);
  EXPECT_FALSE(t.title);
  EXPECT_EQ(t.description, "");
  // The input schema is a plain JSON value that defaults to null, whereas the output schema is an
  // optional that stays empty.
  EXPECT_TRUE(t.input_schema.is_null());
  EXPECT_FALSE(t.output_schema);
  EXPECT_FALSE(t.effect_plan_required);
  EXPECT_FALSE(t.raw_hatch);
  EXPECT_TRUE(m->prompts.empty());
  EXPECT_FALSE(m->config_schema);

  // 127 nested levels decode (manifest, tools, tool, then 124 inside the schema); 128 do not.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The schema is the last key of the tool, so the brackets add their depth on top of the three
  // levels around it.
  const auto with_schema = [&](int depth) {
    return manifest_with(R"([{"name":"a","risk_class":"READ","input_schema":)" + nested(depth) + "}]");
  };
  EXPECT_TRUE(store::parse_manifest(with_schema(124)));
  auto deep = store::parse_manifest(with_schema(125));
  ASSERT_FALSE(deep);
  // Only the start of the message is compared, so the position in the text is left open here.
  EXPECT_TRUE(deep.error().starts_with("recursion limit exceeded")) << deep.error();
}

TEST(ManifestDecodingValues, PositionalManifestEqualsObjectForm) {
  // The elements follow the field order, and the artifact inside is positional as well: file
  // first, then sha256, which is why y is expected as the digest.
  auto a = store::parse_manifest(R"(["acme","1.0.0",1,"0.1.0",[],["x","y"],null,[]])");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->id, "acme");
  EXPECT_EQ(a->artifact.sha256, "y");
}

// ---- verification ------------------------------------------------------------------------------

class StoreFixture : public ::testing::Test {
 protected:
  // Declared first because members are initialised in declaration order and the root below is
  // built from it. It is also destroyed last.
  TempDir tmp;
  // The parent directory, config, matters too: the recall state file is written there, and the
  // commands quoted in messages are built from it.
  fs::path root = tmp / "config" / "store";
  // Tests that need a revoked or a third-party key change a copy, so the set used by the helpers
  // stays as it is.
  artifact_key::TrustedArtifactKeys keys = artifact_key::trusted_artifact_keys();
  // Gives each package a directory of its own, pkg0, pkg1 and so on, so that packages built in one
  // test do not overwrite each other.
  int package_count = 0;

  // Writes the package described by the spec and returns its directory without touching the store.
  // The default spec gives plugin acme, version 1.0.0.
  fs::path package(PackageSpec spec = {}) {
    fs::path dir = tmp / ("pkg" + std::to_string(package_count++));
    write_package(dir, spec);
    return dir;
  }
  // The version is written into the script body, so two versions have different executables and
  // therefore different digests and directory suffixes. The caller can change the returned spec
  // further before packaging it.
  PackageSpec version(std::string v) {
    PackageSpec s;
    s.version = std::move(v);
    s.body = "#!/bin/sh\n# " + s.version + "\nexit 0\n";
    return s;
  }
  // For installs that are expected to succeed. A refusal is recorded with its text but does not
  // stop the test, which then goes on with a default outcome; tests of refusals call
  // install_from_dir themselves to get at the error.
  store::InstallOutcome install(PackageSpec spec, const std::vector<recall::RecallBlock>& blocks = {}) {
    auto r = store::install_from_dir(root, package(std::move(spec)), keys, blocks);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : store::InstallOutcome{};
  }
  // A directory that does not exist gives an empty list, because the error code ends the loop.
  // Tests use this to check that a refused install left nothing, whether or not the plugin
  // directory was made.
  std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string selected(const std::vector<recall::RecallBlock>& blocks = {},
                       std::vector<store::SelectionNote>* notes = nullptr) {
    std::string out;
    for (const auto& c : store::select_loadable(root, keys, blocks, notes)) out += c.plugin_id + "@" + c.version + " ";
    return out;
  }
};

using ManifestVerification = StoreFixture;

TEST_F(ManifestVerification, RefusalsInOrder) {
  const fs::path dir = package();
  const std::string path = (dir / "manifest.json").string();
  // The untouched package must verify first; otherwise the refusals below could come from a broken
  // package and not from the change under test.
  ASSERT_TRUE(store::verify_signed_manifest(dir, keys));

  // Kept so that the good signature can be put back for the revocation check.
  const std::string sidecar = read_file(dir / "manifest.json.sig");
  // An empty sidecar gets the same message as an absent one.
  write_file(dir / "manifest.json.sig", "");
  EXPECT_EQ(store::verify_signed_manifest(dir, keys).error().text(),
            "manifest signature missing or empty at " + path + "; refusing to load unsigned artifact");
  // The sidecar is valid JSON, but zz is not hexadecimal, so it fails as malformed before any key
  // is tried.
  write_file(dir / "manifest.json.sig", "{\"sig\":\"zz\"}");
  EXPECT_EQ(store::verify_signed_manifest(dir, keys).error().text(),
            "manifest signature sidecar is malformed at " + path);
  // This signature is well formed, but made with a key outside the trusted set, which moves the
  // refusal on to the verification step.
  write_file(dir / "manifest.json.sig", "{\"sig\":\"" + quillmere::test::sign_hex_untrusted("x") + "\"}");
  EXPECT_EQ(store::verify_signed_manifest(dir, keys).error().text(),
            "manifest signature does not verify against any trusted artifact key at " + path);
  write_file(dir / "manifest.json.sig", sidecar);
  auto revoked = keys;
  // The signature itself is good again, so what refuses the manifest now is the revoked id alone.
  // The message names that id.
  revoked.revoked_key_ids.insert("staging-artifact-1");
  EXPECT_EQ(store::verify_signed_manifest(dir, revoked).error().text(),
            "manifest at " + path + " is signed by revoked key id 'staging-artifact-1'; refusing to load");
  // The sidecar is still in place, and the absent manifest is what gets reported.
  fs::remove(dir / "manifest.json");
  EXPECT_EQ(store::verify_signed_manifest(dir, keys).error().text(), "manifest not found at " + path);
}

TEST_F(ManifestVerification, ContentRules) {
  // These packages are properly signed: the rules on a manifest's content apply even when its
  // signature holds.
  PackageSpec bad_id;
  bad_id.id = "Acme";
  const fs::path a = package(bad_id);
  EXPECT_EQ(store::verify_signed_manifest(a, keys).error().text(),
            "manifest at " + (a / "manifest.json").string() + " has an out-of-charset plugin id 'Acme'; refusing to load");

  PackageSpec hatch;
  // A raw_hatch tool must have the class INTENSE; WRITE is used here as a class that is high but
  // not enough.
  hatch.tools = R"([{"name":"raw","risk_class":"WRITE","raw_hatch":true}])";
  const fs::path b = package(hatch);
  EXPECT_EQ(store::verify_signed_manifest(b, keys).error().text(),
            "manifest at " + (b / "manifest.json").string() +
                " declares tool 'raw' as raw_hatch but its risk_class is Write, not INTENSE; the raw API hatch is "
                "statically max-risk — refusing to load");
  // The same package under a key set with no first-party ids is now refused for its signer instead
  // of its risk class, so the signer is checked before the class.
  auto third_party = keys;
  third_party.first_party_key_ids.clear();
  EXPECT_EQ(store::verify_signed_manifest(b, third_party).error().kind,
            store::ManifestLoadError::Kind::RawHatchNotFirstParty);

  // The cut-off manifest has to be signed again, or the signature check would refuse it before the
  // parser runs. The text is six bytes long, which is where the parser reports the end of input.
  write_file(b / "manifest.json", "{\"id\":");
  quillmere::test::sign_file(b / "manifest.json");
  EXPECT_EQ(store::verify_signed_manifest(b, keys).error().text(),
            "malformed manifest json: EOF while parsing a value at line 1 column 6");
}

// ---- install -------------------------------------------------------------------------------------

using StoreInstall = StoreFixture;

TEST_F(StoreInstall, AdmitsAVerifiedPackage) {
  const auto out = install(PackageSpec{});
  EXPECT_EQ(out.action, store::InstallAction::Installed);
  EXPECT_TRUE(out.active);
  // The directory suffix is the start of the executable's SHA-256, eight digits of it. The default
  // spec is built a second time here to get the same body.
  const std::string digest = quillmere::common::canonical::sha256_hex(PackageSpec{}.body);
  EXPECT_EQ(out.version_dir, root / "acme" / ("1.0.0-" + digest.substr(0, 8)));
  // Exactly two entries may remain, so this also shows that the staging directory has gone.
  EXPECT_EQ(entries(root / "acme"), (std::vector<std::string>{"1.0.0-" + digest.substr(0, 8), "state.json"}));
  // The store sets the modes itself: owner only for the executable, with its execute bit, and for
  // the root.
  EXPECT_EQ(quillmere::test::mode_of(out.version_dir / "acme-plugin"), 0700u);
  EXPECT_EQ(quillmere::test::mode_of(root), 0700u);

  const auto state = store::load_plugin_state(root / "acme");
  EXPECT_EQ(state.active, "1.0.0");
  ASSERT_EQ(state.journal.size(), 1u);
  EXPECT_EQ(state.journal[0].action, "install");
  EXPECT_EQ(state.journal[0].version, "1.0.0");
  EXPECT_EQ(selected(), "acme@1.0.0 ");

  // The same package again writes nothing.
  const auto again = install(PackageSpec{});
  // A repeat of the same version with the same executable counts as success with an action of its
  // own, and the journal stays at one entry.
  EXPECT_EQ(again.action, store::InstallAction::AlreadyInstalled);
  EXPECT_EQ(store::load_plugin_state(root / "acme").journal.size(), 1u);
}

TEST_F(StoreInstall, RefusesAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    // Changes one thing in an otherwise valid spec, so that a refusal can be put down to that
    // change.
    std::function<void(PackageSpec&)> change;
    store::StoreError::Kind kind;
    // Left empty where only the kind is compared.
    std::string text;
  };
  // The manifest is signed over this digest, so its signature holds and the install gets as far as
  // comparing the digest with the file.
  const std::string zeros(64, '0');
  const std::vector<Case> cases = {
      {"tampered", [&](PackageSpec& s) { s.declared_sha256 = zeros; }, store::StoreError::Kind::HashMismatch, ""},
      {"untrusted", [](PackageSpec& s) { s.signature = PackageSpec::Signature::Untrusted; },
       store::StoreError::Kind::VerificationFailed, ""},
      {"unsigned", [](PackageSpec& s) { s.signature = PackageSpec::Signature::Missing; },
       store::StoreError::Kind::VerificationFailed, ""},
      {"short_version", [](PackageSpec& s) { s.version = "1.0"; }, store::StoreError::Kind::BadVersion,
       "version '1.0' does not meet the x.y.z contract"},
      {"abi", [](PackageSpec& s) { s.abi_version = 2; }, store::StoreError::Kind::AbiMismatch,
       "plugin abi_version 2 != host abi_version 1"},
      {"host_too_old", [](PackageSpec& s) { s.min_host_version = "0.8.0"; }, store::StoreError::Kind::HostTooOld,
       "plugin requires host >= 0.8.0; this host is 0.7.6"},
      {"bad_min_host", [](PackageSpec& s) { s.min_host_version = "soon"; }, store::StoreError::Kind::BadArtifact,
       "plugin artifact file is invalid: min_host_version 'soon' is not a version"},
      {"path_artifact", [](PackageSpec& s) { s.executable = "sub/x"; }, store::StoreError::Kind::BadArtifact,
       "plugin artifact file is invalid: artifact.file 'sub/x' is not a bare file name"},
  };
  for (const auto& c : cases) {
    PackageSpec spec;
    c.change(spec);
    fs::path dir = tmp / ("case-" + std::string(c.name));
    // The writer puts the executable at sub/x, so its directory has to exist beforehand. The
    // install must still refuse the name because it holds a slash.
    if (spec.executable.find('/') != std::string::npos) fs::create_directories(dir / "sub");
    write_package(dir, spec);
    auto r = store::install_from_dir(root, dir, keys, {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().text();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
    // A refusal must leave neither a version directory, a staging directory nor a state file under
    // the plugin.
    EXPECT_TRUE(entries(root / "acme").empty()) << c.name;
  }

  // An executable changed after signing: the digest of the file is reported.
  const fs::path dir = package();
  // The manifest and its signature are untouched and still verify; only the digest of the
  // executable can show the change.
  write_file(dir / "acme-plugin", "#!/bin/sh\nrm -rf /\n");
  auto r = store::install_from_dir(root, dir, keys, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "artifact sha256 mismatch: manifest declares " +
                                  quillmere::common::canonical::sha256_hex(PackageSpec{}.body) + ", staged file is " +
                                  quillmere::common::canonical::sha256_hex("#!/bin/sh\nrm -rf /\n"));
  EXPECT_TRUE(entries(root / "acme").empty());

  // A link in place of the executable is not followed.
  const fs::path link_dir = package();
  fs::remove(link_dir / "acme-plugin");
  // The link leads to an existing regular file, so a copy that followed links would get past this
  // point and end in a hash mismatch. The expected kind is BadArtifact instead.
  fs::create_symlink(dir / "acme-plugin", link_dir / "acme-plugin");
  EXPECT_EQ(store::install_from_dir(root, link_dir, keys, {}).error().kind, store::StoreError::Kind::BadArtifact);
}

TEST_F(StoreInstall, SameVersionFromAnotherArtifactAndRecall) {
  install(version("1.0.0"));
  PackageSpec other = version("1.0.0");
  // One more line in the body gives a new digest under the same version number. Admitting it would
  // leave two directories for 1.0.0, so the operator is told to remove the first one.
  other.body += "# rebuilt\n";
  auto r = store::install_from_dir(root, package(other), keys, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "plugin artifact file is invalid: version 1.0.0 is already installed from a different artifact; remove it "
            "first with `" +
                quillmere::host::command_in(root.parent_path(), "plugin remove acme --version 1.0.0") + "`");

  // The range covers 2.0.1, which lies between 2.0.0 and 2.1.0. The package itself is valid and
  // signed, so the recall alone blocks it.
  const std::vector<recall::RecallBlock> blocks = {{"plugin", "acme", "CVE-1", "2.0.0..2.1.0", *recall::parse_range("2.0.0..2.1.0")}};
  auto recalled = store::install_from_dir(root, package(version("2.0.1")), keys, blocks);
  ASSERT_FALSE(recalled);
  EXPECT_EQ(recalled.error().text(), "plugin 'acme' version 2.0.1 is blocked by recall: CVE-1");
  // Neither the rebuilt 1.0.0 nor the recalled 2.0.1 has changed what is installed.
  EXPECT_EQ(store::installed_versions(root, "acme"), (std::vector<std::string>{"1.0.0"}));
}

// ---- floor, rollback, remove, selection ----------------------------------------------------------------

using StoreLifecycle = StoreFixture;

TEST_F(StoreLifecycle, FloorRollbackAndRemove) {
  install(version("1.0.0"));
  install(version("2.0.0"));
  // Installing a version below the active one adds it but does not switch to it: 2.0.0 stays
  // active.
  const auto lower = install(version("1.5.0"));
  EXPECT_FALSE(lower.active);
  EXPECT_EQ(lower.active_version, "2.0.0");
  EXPECT_EQ(selected(), "acme@2.0.0 ");

  // Going below the highest installed version is allowed only as an explicit rollback, which the
  // state records in its rolled_back flag.
  auto rb = store::rollback(root, "acme", "1.0.0", keys, {});
  ASSERT_TRUE(rb);
  EXPECT_TRUE(rb->rolled_back);
  EXPECT_EQ(selected(), "acme@1.0.0 ");

  // The same state without the recorded rollback is refused.
  auto state = store::load_plugin_state(root / "acme");
  // The file is rewritten by hand with 1.0.0 active, the floor at 2.0.0 and no flag, a combination
  // the selection must refuse.
  state.rolled_back = false;
  ASSERT_TRUE(quillmere::host::atomic_file::write_atomic(root / "acme" / "state.json",
                                                         store::serialize_plugin_state(state)));
  std::vector<store::SelectionNote> notes;
  // Neither 1.0.0 nor 2.0.0 is loaded: the selection does not mend the state by picking another
  // version.
  EXPECT_EQ(selected({}, &notes), "");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].text,
            "active version is below the installed floor without a recorded rollback — refusing (possible tampered "
            "store state; fail-closed)");

  // Forward to the floor clears the flag.
  rb = store::rollback(root, "acme", "2.0.0", keys, {});
  ASSERT_TRUE(rb);
  EXPECT_FALSE(rb->rolled_back);

  // The version text is checked against the contract, then the installed versions are searched:
  // 1.0 is malformed, while 3.0.0 is well formed but absent.
  EXPECT_EQ(store::rollback(root, "acme", "1.0", keys, {}).error().kind, store::StoreError::Kind::BadVersion);
  EXPECT_EQ(store::rollback(root, "acme", "3.0.0", keys, {}).error().text(), "plugin 'acme' has no installed version 3.0.0");
  EXPECT_EQ(store::rollback(root, "zeta", "1.0.0", keys, {}).error().text(), "plugin 'zeta' is not installed");
  // A range with a single version blocks just that one. Version 1.0.0 is installed, yet a rollback
  // to it is refused while it is recalled.
  const std::vector<recall::RecallBlock> blocks = {{"plugin", "acme", "bad", "1.0.0", *recall::parse_range("1.0.0")}};
  EXPECT_EQ(store::rollback(root, "acme", "1.0.0", keys, blocks).error().kind, store::StoreError::Kind::Recalled);

  // Removing the active top version keeps the floor: the next highest is not
  // loaded until it is rolled back to explicitly.
  ASSERT_TRUE(store::remove_version(root, "acme", "2.0.0"));
  EXPECT_EQ(store::installed_versions(root, "acme"), (std::vector<std::string>{"1.0.0", "1.5.0"}));
  EXPECT_EQ(selected(), "");
  const auto inv = store::inventory(root, keys);
  ASSERT_EQ(inv.size(), 1u);
  EXPECT_EQ(inv[0].floor, "2.0.0");
  // The removal makes 1.5.0 active in the state, but the floor stays at 2.0.0 and no rollback is
  // recorded, so it is listed and not loaded.
  EXPECT_EQ(inv[0].active, "1.5.0");
  ASSERT_TRUE(store::rollback(root, "acme", "1.5.0", keys, {}));
  EXPECT_EQ(selected(), "acme@1.5.0 ");

  std::vector<std::string> actions;
  for (const auto& e : store::load_plugin_state(root / "acme").journal) actions.push_back(e.action);
  // Only completed changes are journaled: the four refused rollbacks above leave no entry. The
  // last three entries are the move back to 2.0.0's successor states: forward rollback, removal,
  // then the rollback to 1.5.0.
  EXPECT_EQ(actions, (std::vector<std::string>{"install", "install", "install", "rollback", "rollback", "remove",
                                               "rollback"}));

  EXPECT_EQ(store::remove_version(root, "acme", "9.9.9").error().kind,
            store::StoreError::Kind::VersionNotInstalled);
  ASSERT_TRUE(store::remove_plugin(root, "acme"));
  // The lock file belongs to the store and not to a plugin, so it stays when the last plugin is
  // removed.
  EXPECT_EQ(entries(root), (std::vector<std::string>{".lock"}));
  EXPECT_EQ(store::remove_plugin(root, "acme").error().kind, store::StoreError::Kind::NotInstalled);
}

TEST_F(StoreLifecycle, SelectionFailsClosedPerPlugin) {
  PackageSpec other;
  other.id = "beta";
  other.tools = R"([{"name":"beta_ping","risk_class":"READ","test_status":"passed"}])";  // a tool name of its own: one name belongs to one plugin
  // Beta goes in first, yet acme leads in the string below, so the result does not follow the
  // order of installation.
  install(other);
  install(version("1.0.0"));
  EXPECT_EQ(selected(), "acme@1.0.0 beta@1.0.0 ");

  // Disabling keeps the plugin installed and affects it alone; acme is still selected.
  ASSERT_TRUE(store::set_enabled(root, "beta", false));
  std::vector<store::SelectionNote> notes;
  EXPECT_EQ(selected({}, &notes), "acme@1.0.0 ");
  EXPECT_EQ(notes.at(0).text, "installed plugin not loaded: disabled by operator");
  ASSERT_TRUE(store::set_enabled(root, "beta", true));

  // The star range matches every version, which takes acme out and leaves beta loaded.
  const std::vector<recall::RecallBlock> blocks = {{"plugin", "acme", "CVE-2", "*", *recall::parse_range("*")}};
  // Cleared before each selection so that the first note belongs to the call just made.
  notes.clear();
  EXPECT_EQ(selected(blocks, &notes), "beta@1.0.0 ");
  EXPECT_EQ(notes.at(0).text, "active version is blocked by recall (CVE-2); skipping");

  // A manifest changed in place no longer verifies.
  const fs::path vdir = store::list_version_dirs(root, "beta", "1.0.0").at(0);
  // A trailing space leaves the JSON valid and its values equal, but the signature covers the
  // exact bytes.
  write_file(vdir / "manifest.json", read_file(vdir / "manifest.json") + " ");
  notes.clear();
  EXPECT_EQ(selected({}, &notes), "acme@1.0.0 ");
  EXPECT_TRUE(notes.at(0).text.starts_with("store plugin skipped (manifest failed verification, fail-closed): "
                                           "manifest signature does not verify"))
      << notes.at(0).text;

  // A second directory claiming the version.
  const fs::path adir = store::list_version_dirs(root, "acme", "1.0.0").at(0);
  // The copy holds the same signed manifest, so both directories would verify. The store looks
  // only at the shared version number and refuses to choose.
  fs::copy(adir, root / "acme" / "1.0.0-ffffffff");
  notes.clear();
  // Nothing is left to load: beta's manifest is still altered from the step above. The first note
  // is acme's.
  EXPECT_EQ(selected({}, &notes), "");
  EXPECT_EQ(notes.at(0).text,
            "multiple store directories claim the same version — refusing to pick one nondeterministically (plugin "
            "acme, version 1.0.0); remove the extra directory");
  fs::remove_all(root / "acme" / "1.0.0-ffffffff");

  // A version directory renamed to another version: the active version is
  // gone, and the renamed one disagrees with its manifest once made active.
  fs::rename(adir, root / "acme" / "1.0.1-00000000");
  notes.clear();
  EXPECT_EQ(selected({}, &notes), "");
  EXPECT_EQ(notes.at(0).text,
            "active version is missing from the store — refusing to run another version in its place (fail-closed)");
  auto state = store::load_plugin_state(root / "acme");
  // Now the state and the directory name agree on 1.0.1, but the signed manifest inside says
  // 1.0.0. The manifest decides, so the plugin is skipped.
  state.active = "1.0.1";
  ASSERT_TRUE(quillmere::host::atomic_file::write_atomic(root / "acme" / "state.json",
                                                         store::serialize_plugin_state(state)));
  notes.clear();
  EXPECT_EQ(selected({}, &notes), "");
  EXPECT_EQ(notes.at(0).text, "store plugin skipped: manifest id/version disagrees with the store path (fail-closed)");
}

// The active version the state records is what runs or nothing does: its
// directory gone (removed by hand, or replaced by a link) or its executable
// unable to run leaves the plugin not loaded with the command that helps,
// never a lower version in its place, and the floor where the state put it.
TEST_F(StoreLifecycle, ActiveVersionThatCannotRunIsNotLoadedNeverReplaced) {
  // The advice quotes a complete command for this configuration directory, so the expected text is
  // built with the same helper.
  const std::string rollback = quillmere::host::command_in(root.parent_path(), "plugin rollback acme 1.0.0");
  const struct {
    const char* name;
    // Damages the directory of the active version. The second path lies outside the store and
    // gives a place to move things to.
    void (*spoil)(const fs::path& version_dir, const fs::path& elsewhere);
    // An empty advice is not compared.
    std::string text, advice;
  } cases[] = {
      {"directory removed", [](const fs::path& d, const fs::path&) { fs::remove_all(d); },
       "active version is missing from the store — refusing to run another version in its place (fail-closed)",
       "version 2.0.0, the active version the store records, is missing from the store; install 2.0.0 again, or run "
       "`" + rollback + "` to run 1.0.0"},
      {"directory replaced by a link",
       [](const fs::path& d, const fs::path& elsewhere) {
         // The moved directory is complete and reachable through the link, yet a link does not
         // count as a version directory, so the version is reported as missing.
         fs::rename(d, elsewhere / "moved");
         fs::create_directory_symlink(elsewhere / "moved", d);
       },
       "active version is missing from the store — refusing to run another version in its place (fail-closed)",
       "version 2.0.0, the active version the store records, is missing from the store; install 2.0.0 again, or run "
       "`" + rollback + "` to run 1.0.0"},
      {"executable without its execute bit",
       [](const fs::path& d, const fs::path&) { fs::permissions(d / "acme-plugin", fs::perms(0600)); },
       "store plugin skipped: its executable is missing or not executable", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty store, since the one before ends with a rollback recorded.
    fs::remove_all(root);
    TempDir elsewhere;
    install(version("1.0.0"));
    install(version("2.0.0"));
    c.spoil(store::list_version_dirs(root, "acme", "2.0.0").at(0), elsewhere.path());
    std::vector<store::SelectionNote> notes;
    EXPECT_EQ(selected({}, &notes), "");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].text, c.text);
    if (!c.advice.empty()) {
      EXPECT_EQ(notes[0].advice, c.advice);
    }
    const auto inv = store::inventory(root, keys);
    ASSERT_EQ(inv.size(), 1u);
    // Selecting only reads the state: after the refusal 2.0.0 is still recorded as active and as
    // the floor.
    EXPECT_EQ(inv[0].active, "2.0.0");
    EXPECT_EQ(inv[0].floor, "2.0.0");
    // The explicit rollback runs the lower version.
    auto rb = store::rollback(root, "acme", "1.0.0", keys, {});
    ASSERT_TRUE(rb);
    EXPECT_TRUE(rb->rolled_back);
    EXPECT_EQ(selected(), "acme@1.0.0 ");
  }
  // The only version gone leaves the plugin listed, not loaded, and removable.
  fs::remove_all(root);
  install(version("1.0.0"));
  fs::remove_all(store::list_version_dirs(root, "acme", "1.0.0").at(0));
  std::vector<store::SelectionNote> notes;
  EXPECT_EQ(selected({}, &notes), "");
  ASSERT_EQ(notes.size(), 1u);
  // With no other version to go back to, the advice offers to remove the plugin instead of a
  // rollback.
  EXPECT_EQ(notes[0].advice,
            "version 1.0.0, the active version the store records, is missing from the store; install 1.0.0 again, or "
            "run `" + quillmere::host::command_in(root.parent_path(), "plugin remove acme") + "` to remove the plugin");
  EXPECT_EQ(store::inventory(root, keys).size(), 1u);
  EXPECT_TRUE(store::remove_plugin(root, "acme"));

  // Installed again, the version takes its place back, also from a link
  // that stood in it (the link alone goes, not what it points at).
  TempDir elsewhere;
  install(version("1.0.0"));
  const fs::path vdir = store::list_version_dirs(root, "acme", "1.0.0").at(0);
  fs::rename(vdir, elsewhere / "moved");
  fs::create_directory_symlink(elsewhere / "moved", vdir);
  // The link alone is not loaded, although its target is an intact copy of the version.
  EXPECT_EQ(selected(), "");
  // The state still names 1.0.0, but the store finds no real directory for it, so this install
  // places the version instead of answering that it is already there.
  install(version("1.0.0"));
  EXPECT_EQ(selected(), "acme@1.0.0 ");
  EXPECT_FALSE(fs::is_symlink(vdir));
  EXPECT_TRUE(fs::exists(elsewhere / "moved" / "manifest.json"));
}

TEST_F(StoreLifecycle, DamagedStateIsDisabledUntilEnabled) {
  install(PackageSpec{});
  // The text breaks off in the middle of a value, so no field can be read from it. A damaged state
  // counts as disabled, because it might have said so.
  write_file(root / "acme" / "state.json", "{\"enabled\": tru");
  EXPECT_EQ(selected(), "");
  auto inv = store::inventory(root, keys);
  ASSERT_EQ(inv.size(), 1u);
  EXPECT_FALSE(inv[0].enabled);
  // Enabling works on the damaged file too and replaces it with a readable one, after which the
  // installed version is active again.
  ASSERT_TRUE(store::set_enabled(root, "acme", true));
  EXPECT_EQ(selected(), "acme@1.0.0 ");
  // A missing state file is a fresh plugin: enabled, highest version active.
  fs::remove(root / "acme" / "state.json");
  EXPECT_EQ(selected(), "acme@1.0.0 ");
}

TEST_F(StoreLifecycle, InventoryTestStatus) {
  PackageSpec mixed = version("1.0.0");
  // Tool b has no test status. Passed beside a missing value gives mixed for the version.
  mixed.tools = R"([{"name":"a","risk_class":"READ","test_status":"passed"},{"name":"b","risk_class":"READ"}])";
  install(mixed);
  PackageSpec none = version("2.0.0");
  // With no tools there is nothing to sum up, and the status becomes unknown.
  none.tools = "[]";
  install(none);
  PackageSpec same = version("3.0.0");
  same.tools = R"([{"name":"a","risk_class":"READ","test_status":"passed"},{"name":"b","risk_class":"WRITE","test_status":"passed"}])";
  install(same);
  // Tampered: still listed, unverified, with its status read unsigned.
  const fs::path v3 = store::list_version_dirs(root, "acme", "3.0.0").at(0);
  // The added newline breaks the signature but not the JSON, so the status can still be read while
  // the version counts as unverified.
  write_file(v3 / "manifest.json", read_file(v3 / "manifest.json") + "\n");

  const auto inv = store::inventory(root, keys);
  ASSERT_EQ(inv.size(), 1u);
  ASSERT_EQ(inv[0].versions.size(), 3u);
  // Versions are listed in ascending order, so the indexes 0, 1 and 2 stand for 1.0.0, 2.0.0 and
  // 3.0.0.
  EXPECT_EQ(inv[0].versions[0].test_status, "mixed");
  EXPECT_EQ(inv[0].versions[1].test_status, "unknown");
  EXPECT_EQ(inv[0].versions[2].test_status, "passed");
  EXPECT_TRUE(inv[0].versions[1].verified);
  EXPECT_FALSE(inv[0].versions[2].verified);
  // The inventory reports what the state records; that 3.0.0 is active here does not mean it would
  // pass verification.
  EXPECT_EQ(inv[0].active, "3.0.0");

  // A plugin directory without versions is debris: described, not inventoried.
  fs::create_directories(root / "empty");
  EXPECT_EQ(store::inventory(root, keys).size(), 1u);
  // An existing directory without versions gives a description with no active version, whereas a
  // name with no directory gives no value at all. The id list below counts the empty directory as
  // well.
  auto d = store::describe_plugin(root, "empty", keys);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->active);
  EXPECT_FALSE(store::describe_plugin(root, "nothing", keys));
  EXPECT_EQ(store::list_plugin_ids(root), (std::vector<std::string>{"acme", "empty"}));
}

TEST_F(StoreLifecycle, InstalledManifestsFollowTheRecallStateBesideTheStore) {
  PackageSpec other;
  other.id = "beta";
  other.tools = R"([{"name":"beta_ping","risk_class":"READ","test_status":"passed"}])";  // a tool name of its own: one name belongs to one plugin
  install(other);
  install(version("1.0.0"));
  // Both are listed while no recall state file exists.
  EXPECT_EQ(store::list_installed_manifests(root, keys).size(), 2u);
  // Blocks of a recall state that no longer verifies stay in force.
  write_file(root.parent_path() / "recall_state.json",
             R"({"schema":"recall-state-v1","advisory":null,"blocks":[["plugin","beta","*","bad",1,"k"]]})");
  const auto manifests = store::list_installed_manifests(root, keys);
  // No blocks are passed in: the call reads the file beside the store by itself, and the star
  // range in its block removes beta.
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_EQ(manifests[0].id, "acme");
  // A store root that does not exist yields an empty list and not an error.
  EXPECT_TRUE(store::list_installed_manifests(tmp / "missing" / "store", keys).empty());
}

// ---- interrupted installs ----------------------------------------------------------------------------------

const char* g_kill_at = nullptr;
// Called by the install at each named step. SIGKILL cannot be caught, so no destructor or cleanup
// runs and the disk stays exactly as it was at that step.
void kill_at_step(std::string_view step) {
  if (g_kill_at && step == g_kill_at) ::kill(::getpid(), SIGKILL);
}

using StoreCrash = StoreFixture;

TEST_F(StoreCrash, KilledAtEveryStepLeavesALoadableStore) {
  install(version("1.0.0"));
  // Built before any fork and used again for each step, so the child does nothing but install.
  const fs::path next = package(version("2.0.0"));
  for (const char* step : {"staging_created", "manifest_copied", "sidecar_copied", "executable_copied",
                           "staged_verified", "state_written", "renamed", "journaled"}) {
    SCOPED_TRACE(step);
    // The journal keeps growing from round to round, so only entries added after this point are
    // counted for the current step.
    const std::size_t journaled_before = store::load_plugin_state(root / "acme").journal.size();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Set in the child only; the parent's own store calls do not reach a kill.
      g_kill_at = step;
      store::testing::set_install_step_hook(kill_at_step);
      (void)store::install_from_dir(root, next, keys, {});
      ::_exit(0);  // not reached for a step of the install
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that got past the install leaves through _exit and fails this check, so a step name
    // the install does not report cannot pass unnoticed.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // Either the old version or the new one is loadable, never a partial one.
    const std::string sel = selected();
    EXPECT_TRUE(sel == "acme@1.0.0 " || sel == "acme@2.0.0 ") << sel;
    // Whatever is listed as a version must be complete enough to verify, at every step, even
    // before any repair has run.
    for (const auto& v : store::installed_versions(root, "acme"))
      for (const auto& d : store::list_version_dirs(root, "acme", v)) EXPECT_TRUE(store::verify_signed_manifest(d, keys));

    // The next mutation clears what the interrupted one left, and settles
    // the install it interrupted: what it placed is active and journaled,
    // what it never placed leaves the old version active and no install
    // journaled.
    ASSERT_TRUE(store::set_enabled(root, "acme", true));
    // Names with a leading dot are staging directories, and none may remain after the mutation.
    for (const auto& name : entries(root / "acme")) EXPECT_FALSE(name.starts_with(".")) << name;
    const auto settled = store::load_plugin_state(root / "acme");
    EXPECT_FALSE(settled.installing);
    // The rename decides the outcome: killed at state_written the new directory is not in place
    // and 1.0.0 stays, killed at renamed it is there and 2.0.0 becomes active.
    const bool placed = !store::list_version_dirs(root, "acme", "2.0.0").empty();
    EXPECT_EQ(selected(), placed ? "acme@2.0.0 " : "acme@1.0.0 ");
    int journaled = 0;
    // Counts installs of 2.0.0 added in this round. Exactly one is right for a placed version,
    // also after a kill at journaled, where a second entry would be a repeat.
    for (std::size_t k = journaled_before; k < settled.journal.size(); ++k)
      journaled += settled.journal[k].action == "install" && settled.journal[k].version == "2.0.0";
    EXPECT_EQ(journaled, placed ? 1 : 0);

    // Back to the old state for the next step.
    if (!store::list_version_dirs(root, "acme", "2.0.0").empty()) {
      ASSERT_TRUE(store::remove_version(root, "acme", "2.0.0"));
    }
    // Run in both cases, since removing 2.0.0 alone does not bring 1.0.0 back below the floor.
    ASSERT_TRUE(store::rollback(root, "acme", "1.0.0", keys, {}));
    auto st = store::load_plugin_state(root / "acme");
    // The superseded record and the rollback flag are cleared together, so the next round installs
    // 2.0.0 as if for the first time. The journal is kept.
    st.superseded.clear();
    st.rolled_back = false;
    ASSERT_TRUE(quillmere::host::atomic_file::write_atomic(root / "acme" / "state.json", store::serialize_plugin_state(st)));
  }
}

TEST_F(StoreCrash, StagingDirectoriesForOtherInstallers) {
  // The creating and placing calls take the held lock as an argument, so one lock covers the whole
  // sequence.
  auto lock = store::lock_store(root);
  ASSERT_TRUE(lock);
  auto a = store::create_staging_dir(*lock, root, "acme");
  ASSERT_TRUE(a);
  write_file(*a / "leftover", "x");
  // Creating a staging directory clears the stale ones of the plugin.
  auto b = store::create_staging_dir(*lock, root, "acme");
  ASSERT_TRUE(b);
  // The number starts at 0 again because the earlier directory was cleared away, and the leftover
  // file went with it.
  EXPECT_EQ(b->filename(), ".staging-acme-0");
  EXPECT_EQ(entries(*b), std::vector<std::string>{});

  // A staging directory filled by another installer goes through the same checks.
  write_package(*b, version("3.0.0"));
  auto placed = store::place_staged_version(*lock, root, *b, keys, {});
  ASSERT_TRUE(placed) << placed.error().text();
  EXPECT_EQ(placed->version, "3.0.0");
  // Placing uses up the staging directory; the caller has nothing to clean.
  EXPECT_FALSE(fs::exists(*b));

  auto c = store::create_staging_dir(*lock, root, "acme");
  ASSERT_TRUE(c);
  PackageSpec tampered = version("4.0.0");
  // The manifest is signed with this wrong digest, so the signature passes and the comparison with
  // the executable fails.
  tampered.declared_sha256 = std::string(64, 'a');
  write_package(*c, tampered);
  EXPECT_EQ(store::place_staged_version(*lock, root, *c, keys, {}).error().kind, store::StoreError::Kind::HashMismatch);
  // A refused staging directory is removed as well, so a failed attempt leaves no remains.
  EXPECT_FALSE(fs::exists(*c));

  // A staging directory of another plugin is refused.
  auto d = store::create_staging_dir(*lock, root, "other");
  ASSERT_TRUE(d);
  write_package(*d, version("5.0.0"));
  EXPECT_EQ(store::place_staged_version(*lock, root, *d, keys, {}).error().kind, store::StoreError::Kind::BadArtifact);
  EXPECT_EQ(store::installed_versions(root, "acme"), (std::vector<std::string>{"3.0.0"}));
}

// ---- state documents ------------------------------------------------------------------------------------------

TEST(StoreState, Documents) {
  // Covers the forms an entry may take: an object without a version, an array with an explicit
  // null, and an object with a negative time. Unlisted keys are skipped at both levels, and a
  // missing enabled counts as true.
  auto st = store::parse_plugin_state(R"({"active":null,"journal":[{"at":5,"action":"x"},[6,"y",null],{"at":-1,"action":"z","version":"1.0.0","extra":1}],"other":true})");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(st->enabled);
  ASSERT_EQ(st->journal.size(), 3u);
  EXPECT_EQ(st->journal[2], (store::JournalEntry{-1, "z", "1.0.0"}));
  EXPECT_EQ(store::parse_plugin_state(R"({"journal":[{"action":"x"}]})").error().text(),
            "missing field `at` at line 1 column 26");
  // The array form needs all three elements, so a missing version has to be written as null. The
  // error points at byte 19, the bracket that closes the short entry.
  EXPECT_EQ(store::parse_plugin_state(R"({"journal":[[1,"x"]]})").error().text(),
            "invalid length 2, expected struct JournalEntry with 3 elements at line 1 column 19");

  store::PluginState s;
  s.active = "1.0.0";
  // Sixty entries are more than the journal keeps, so the size must stop at the limit.
  for (int i = 0; i < 60; ++i) store::append_journal(s, "enable", std::nullopt);
  EXPECT_EQ(s.journal.size(), store::kJournalLimit);
  const std::string text = store::serialize_plugin_state(s);
  // The opening of the text fixes the two-space indentation and puts active before enabled.
  EXPECT_TRUE(text.starts_with("{\n  \"active\": \"1.0.0\",\n  \"enabled\": true,\n")) << text;
  auto back = store::parse_plugin_state(text);
  ASSERT_TRUE(back);
  // Writing and reading back must preserve the entries that were kept, including their empty
  // version.
  EXPECT_EQ(back->journal, s.journal);
}

}  // namespace

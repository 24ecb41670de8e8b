// The `transport tunnel` commands as a process: identities and profiles made
// with the real commands, the signing key from the development variable or
// the keychain (seeded with `secret-tool`), the signature checked from outside
// (Python's tomllib and json rebuild the signed bytes, `openssl pkeyutl`
// signs them with the development key and verifies against the build's
// anchor), hand edits of the profile file, and a mobile approver from fixture
// files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "host/artifact_key.hpp"
#include "host/tunnel/tunnel.hpp"
#include "tests/support/keyring_lock.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/plugin_package.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace tn = quillmere::host::tunnel;
using quillmere::test::ProcessOptions;
using quillmere::test::ProcessResult;
using quillmere::test::read_file;
using quillmere::test::run_process;
using quillmere::test::run_quillmere;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// Hex seed of the development signing key, set at build time. It is empty when the build carries a
// provisioned anchor, and SetUp then skips the suite. `run` also reads an empty seed argument as a
// request for this value.
const std::string kSeed = QUILLMERE_DEV_REMOTE_CONFIG_SEED_HEX;
const std::string kSourceDir = QUILLMERE_SOURCE_DIR;

// Compared with the whole of standard error, so the final line break is part of the expected text.
// The tests expect it when neither the variable nor the keychain yields a usable key.
constexpr std::string_view kNoSigner =
    "canonical-config signing is not active on this build (no enrolled host-Ed25519 signing key). Nothing was "
    "changed. (R5b: provision the signing key + anchor.)\n";

// The session bus of scripts/with-keyring when there is one; a bus that does
// not exist otherwise, so that no keychain item is ever found by accident.
ProcessOptions base_env() {
  // Only the named variables are copied from the test's own environment, and one that is unset is
  // left out rather than passed as an empty string.
  ProcessOptions o;
  for (const char* name : {"XDG_RUNTIME_DIR", "HOME"})
    if (const char* v = std::getenv(name)) o.env[name] = v;
  o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/quillmere-bus";
  // A bus address in the environment is not enough by itself: QUILLMERE_KEYRING_HOME must be set
  // too. Without that condition a run from a desktop session would reach the keyring of the person
  // running it, and the cases that expect no key could find one.
  if (std::getenv("QUILLMERE_KEYRING_HOME") != nullptr)
    if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS")) o.env["DBUS_SESSION_BUS_ADDRESS"] = v;
  return o;
}

// Gives each test a new configuration directory with two profiles: `p`, owned by the identity
// alice with one bound OIDC subject, and `q`, which is not assigned to her. Neither has a [remote]
// block until a test enables the tunnel. GoogleTest builds a new fixture object per test, so files
// do not carry over, while the keyring is shared and is guarded by the lock below.
class TunnelCli : public ::testing::Test {
 protected:
  // Configuration directory handed to each command through `run`. Tests also read and overwrite
  // files in it directly, between commands.
  TempDir cfg;
  // The signing key's keychain item lives in the keyring every test of the
  // run shares, and several cases here depend on it being absent: one test
  // of this suite plants it, so the suite holds the keyring's test lock.
  quillmere::test::KeyringLock vault_lock;

  // The skip comes first because the commands below need no key but the tests do. The identity
  // must exist before a subject is bound to it, and both the identity and `p` must exist before
  // the reassignment. A failed command here is recorded without ending the setup, so the first
  // failure reported is the one to look at.
  void SetUp() override {
    if (kSeed.empty()) GTEST_SKIP() << "built with a provisioned anchor: no development seed to sign with";
    ok({"identity", "create", "alice", "--kind", "human"});
    ok({"identity", "oidc", "add", "alice", "--iss", "https://idp.example", "--sub", "bound-sub"});
    ok({"profile", "create", "p", "--json"});
    ok({"identity", "reassign-profile", "--to", "alice", "p"});
    ok({"profile", "create", "q", "--json"});
  }

  // Runs one command against `cfg`. The seed has three cases: left out or empty means the
  // development seed, `std::nullopt` means the variable is not set by the test, and other text is
  // passed on unchanged, so `"ops-1:" + kSeed` reaches the program with its key id.
  ProcessResult run(const std::vector<std::string>& args, std::optional<std::string> seed = std::string()) const {
    ProcessOptions o = base_env();
    // An empty string stands for the default, so a test cannot use this helper to pass the
    // variable with an empty value.
    if (seed && seed->empty()) seed = kSeed;
    if (seed) o.env["QUILLMERE_DEV_REMOTE_CONFIG_SEED"] = *seed;
    return run_quillmere(args, cfg.path().string(), o);
  }
  // For commands that must succeed. It uses EXPECT because it returns a value, so the caller goes
  // on after a failure. The message reads the first two arguments, which means `args` must hold at
  // least two.
  std::string ok(const std::vector<std::string>& args) const {
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.err << r.out;
    return r.out;
  }
  // Takes its argument by value so that the prefix goes into a copy. An empty list is valid and
  // gives the bare `transport tunnel` command.
  std::vector<std::string> tunnel(std::vector<std::string> args) const {
    args.insert(args.begin(), {"transport", "tunnel"});
    return args;
  }
  fs::path profile_file(const std::string& id = "p") const { return cfg / "profiles" / (id + ".toml"); }
  // Asks the host library for the path, so tests that overwrite or delete the sidecar act on the
  // file the program itself uses.
  fs::path sig_file(const std::string& id = "p") const { return tn::remote_sig_path(cfg.path(), id); }
  // Reads the state as a separate process sees it, from disk alone. `status` is expected to exit 0
  // for an unverified tunnel as well, so a refusal shows in the returned word and not in the exit
  // status. Output that is not JSON makes the parser throw, which fails the test.
  std::string state(const std::string& id = "p") const {
    auto r = run(tunnel({"status", "--profile", id, "--json"}));
    EXPECT_EQ(r.status, 0) << r.err;
    return std::string(json::parse(r.out).at("state").as_string());
  }
  // The ASSERT returns from this helper only; the calling test continues after a failure. Tests
  // call it again to sign anew and come back to a verified state after they have put old files in
  // place.
  void enable() const {
    auto r = run(tunnel({"enable", "--profile", "p", "--confirm", "--port", "47311", "--issuer", "https://idp.example"}));
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

// One command and its complete expected result. `out` and `err` are compared whole, so an empty
// string means that nothing may be printed.
struct Step {
  const char* name;
  std::vector<std::string> args;  // after `transport tunnel`
  int status;
  std::string out;
  std::string err;
  std::optional<std::string> seed = std::string();  // empty: the development seed; nothing: unset
};

// The rows share one configuration directory and build on each other, so a row cannot be moved or
// dropped without checking the ones after it. For example, the refused enable on the colliding
// port leaves `q` without a [remote] block, and the later rows on `q` expect exactly that.
TEST_F(TunnelCli, CommandsInOrder) {
  const std::string confirm_enable =
      "`transport tunnel enable` opens a remote listener capability. Re-run with --confirm.\n";
  // The suggested command carries the test's configuration directory, which differs from run to
  // run, so the expected text is built here and not written as a constant.
  const std::string no_block =
      "this profile has no [remote] block — it is local-only. Add a [remote] block and enable the tunnel with `" +
      quillmere::test::quillmere_line(cfg.path().string(), "transport tunnel enable --profile <id>") + "`.";
  // Rows that share a command fix the order of its checks: confirmation, with status 2, comes
  // before the key, and `expose add` then asks for the artifact digest, schema digest, company id,
  // mode and approval provider in turn. For the list order, t_x is added, then t_a, then t_x again
  // with digest b; the old t_x entry goes and the new one is last, giving t_a, t_x. Adding u1
  // twice leaves one u1.
  const std::vector<Step> steps = {
      {"enable unconfirmed, even without a key", {"enable", "--profile", "p"}, 2, "", confirm_enable, std::nullopt},
      {"no key: refused before the profile is read", {"enable", "--profile", "ghost", "--confirm"}, 1, "", std::string(kNoSigner),
       std::nullopt},
      {"no issuer yet", {"enable", "--profile", "p", "--confirm", "--port", "47311"}, 1, "",
       "error: the [remote] issuer must be an https:// URL (OIDC discovery is HTTPS-only).\n"},
      {"status before enable", {"status", "--profile", "p", "--json"}, 0,
       "{\"detail\":\"profile is local-only (no [remote] block)\",\"profile\":\"p\",\"state\":\"not-remote\","
       "\"verification_active\":true}\n",
       ""},
      {"enable", {"enable", "--profile", "p", "--confirm", "--port", "47311", "--issuer", "https://idp.example", "--json"},
       0, "{\"message\":\"remote tunnel enabled\"}\n", ""},
      {"the identity's subject counts", {"status", "--profile", "p"}, 0,
       "Remote tunnel (p)\n  state:                enabled-verified\n  detail:               subjects_empty=false "
       "exposure_empty=true\n  verification active:  true\n",
       ""},
      {"a colliding port", {"enable", "--profile", "q", "--confirm", "--port", "47311", "--issuer", "https://idp.example"},
       1, "", "error: the [remote] port collides with profile p's [remote] port — each listener binds a distinct port.\n"},
      {"expose unconfirmed", {"expose", "add", "--profile", "p", "--tool", "t_x"}, 2, "",
       "`transport tunnel expose add|remove` changes the remote exposure surface. Re-run with --confirm.\n"},
      {"no artifact digest", {"expose", "add", "--profile", "p", "--tool", "t_x", "--confirm"}, 1, "",
       "error: `expose add` requires --artifact-digest\n"},
      {"no schema digest", {"expose", "add", "--profile", "p", "--tool", "t_x", "--confirm", "--artifact-digest", "a"}, 1,
       "", "error: `expose add` requires --schema-digest\n"},
      {"no company id",
       {"expose", "add", "--profile", "p", "--tool", "t_x", "--confirm", "--artifact-digest", "a", "--schema-digest", "s"},
       1, "",
       "error: `expose add` requires --company-id (the canonical tenant selector; an exposure with no constraint is "
       "refused)\n"},
      {"mode compared exactly",
       {"expose", "add", "--profile", "p", "--tool", "t_x", "--confirm", "--artifact-digest", "a", "--schema-digest", "s",
        "--company-id", "7", "--mode", "Read"},
       1, "", "error: unknown --mode Read; expected read or propose\n"},
      {"propose without a phone",
       {"expose", "add", "--profile", "p", "--tool", "t_x", "--confirm", "--artifact-digest", "a", "--schema-digest", "s",
        "--company-id", "7", "--mode", "propose"},
       1, "",
       "error: remote WRITE/INTENSE propose requires active approval provider mobile_app (pair an iPhone and set it "
       "active first)\n"},
      {"expose add",
       {"expose", "add", "--profile", "p", "--tool", "t_x", "--confirm", "--artifact-digest", "a", "--schema-digest", "s",
        "--company-id", "7"},
       0, "exposure entry added and re-signed\n", "note: t_x is not served until it matches the entry: no loadable plugin of the profile provides this tool\n"},
      {"expose add again replaces and moves to the end",
       {"expose", "add", "--profile", "p", "--tool", "t_a", "--confirm", "--artifact-digest", "a", "--schema-digest", "s",
        "--company-id", "-3", "--json"},
       0, "{\"message\":\"exposure entry added and re-signed\"}\n", "note: t_a is not served until it matches the entry: no loadable plugin of the profile provides this tool\n"},
      {"expose add t_x again",
       {"expose", "add", "--profile", "p", "--tool", "t_x", "--confirm", "--artifact-digest", "b", "--schema-digest", "s",
        "--company-id", "8"},
       0, "exposure entry added and re-signed\n", "note: t_x is not served until it matches the entry: no loadable plugin of the profile provides this tool\n"},
      {"expose list in configured order", {"expose", "list", "--profile", "p"}, 0,
       "Exposure entries for profile p:\n  - t_a\n  - t_x\n", ""},
      {"remove an unknown tool", {"expose", "remove", "--profile", "p", "--tool", "nope", "--confirm"}, 1, "",
       "error: no exposure entry for tool nope\n"},
      {"subjects unconfirmed", {"subjects", "add", "--profile", "p", "--subject", "u1"}, 2, "",
       "`transport tunnel subjects add|remove` changes who may reach this profile. Re-run with --confirm.\n"},
      {"subjects add", {"subjects", "add", "--profile", "p", "--subject", "u1", "--confirm", "--json"}, 0,
       "{\"message\":\"subject added and re-signed\"}\n", ""},
      {"subjects add twice", {"subjects", "add", "--profile", "p", "--subject", "u1", "--confirm"}, 0,
       "subject added and re-signed\n", ""},
      {"subjects remove unknown", {"subjects", "remove", "--profile", "p", "--subject", "zz", "--confirm"}, 1, "",
       "error: subject zz is not in the policy\n"},
      {"subjects list", {"subjects", "list", "--profile", "p", "--json"}, 0, "{\"profile\":\"p\",\"subjects\":[\"u1\"]}\n",
       ""},
      {"subjects list without a block", {"subjects", "list", "--profile", "q"}, 1, "", "error: " + no_block + "\n"},
      {"expose list without a block, json", {"expose", "list", "--profile", "q", "--json"}, 1,
       "{\"error\":\"" + no_block + "\"}\n", ""},
      {"status of an unknown profile", {"status", "--profile", "ghost", "--json"}, 0, "", ""},
      {"publish plan only", {"publish", "--profile", "p", "--company-id", "5"}, 2,
       "publish plan for profile p (company_id=5): 0 tool(s) included, 0 skipped\n",
       "`transport tunnel publish` replaces [remote].expose from the profile surface. Re-run with --confirm to write "
       "and sign (or --dry-run for plan only).\n"},
      {"publish dry run", {"publish", "--profile", "p", "--company-id", "-5", "--dry-run", "--confirm", "--json"}, 0,
       "{\"company_id\":-5,\"confirm_required\":false,\"dry_run\":true,\"included\":[],\"included_count\":0,"
       "\"profile\":\"p\",\"skipped\":[]}\n(dry-run: nothing written)\n",
       ""},
      {"publish without a usable block", {"publish", "--profile", "q", "--company-id", "5", "--confirm"}, 1, "",
       "error: profile has no usable [remote] issuer/audience/port — set them (or run `" +
           quillmere::test::quillmere_line(cfg.path().string(), "transport tunnel enable --profile q --confirm") +
           "` first) before publish\n"},
      {"disable unconfirmed", {"disable", "--profile", "p"}, 2, "",
       "`transport tunnel disable` tears down the remote listener. Re-run with --confirm.\n"},
      {"disable", {"disable", "--profile", "p", "--confirm", "--json"}, 0,
       "{\"detail\":null,\"disabled\":true,\"port_free\":true,\"profile\":\"p\"}\n", ""},
      {"disable twice", {"disable", "--profile", "p", "--confirm"}, 0, "remote tunnel disabled\n", ""},
      {"disabled", {"status", "--profile", "p", "--json"}, 0,
       "{\"detail\":\"the enable ceremony has not run\",\"profile\":\"p\",\"state\":\"not-enabled\","
       "\"verification_active\":true}\n",
       ""},
      {"publish re-enables", {"publish", "--profile", "p", "--company-id", "5", "--confirm"}, 0,
       "remote expose published from profile p (0 tools)\n", ""},
  };
  // A failed row does not stop the loop, so later failures may only follow from an earlier one.
  for (const auto& s : steps) {
    auto r = run(tunnel(s.args), s.seed);
    EXPECT_EQ(r.status, s.status) << s.name << "\n" << r.err << r.out;
    // For this row only the exit status and the state are checked. Its empty `out` is a filler and
    // is not compared, which is why the loop moves on before the two text comparisons.
    if (std::string(s.name) == "status of an unknown profile") {
      auto v = json::parse(r.out).as_object();
      EXPECT_EQ(v.at("state"), "config-error") << r.out;
      continue;
    }
    EXPECT_EQ(r.out, s.out) << s.name;
    EXPECT_EQ(r.err, s.err) << s.name;
  }
  // The tunnel had been disabled a few rows earlier; the last row, a confirmed publish with no
  // tools, is what enabled it again.
  EXPECT_EQ(state(), "enabled-verified");
  // The generated audience, kept by every later edit.
  const std::string text = read_file(profile_file());
  // The middle part is 16 hex digits that vary between runs, so a pattern is matched. The profile
  // id at the end ties the audience to `p`.
  EXPECT_TRUE(std::regex_search(text, std::regex("audience = \"quillmere-mcp-[0-9a-f]{16}-p\"\n"))) << text;
  EXPECT_EQ(text.find("[[remote.expose]]"), std::string::npos) << "publish replaced the list with nothing";
  // Every profile the commands wrote is TOML to Python too.
  for (const char* id : {"p", "q"}) {
    // tomllib wants the file opened in binary mode. A parse error is an uncaught exception, so
    // Python exits with a status other than 0 and its traceback lands in the failure message.
    auto parsed = run_process({"/usr/bin/python3", "-c", "import sys, tomllib\ntomllib.load(open(sys.argv[1], 'rb'))",
                               profile_file(id).string()});
    EXPECT_EQ(parsed.status, 0) << id << ": " << parsed.err;
  }
}

// Python's tomllib and json rebuild the signed bytes; openssl signs them with
// the development key and verifies against the anchor compiled into the build.
TEST_F(TunnelCli, TheSignatureCheckedFromOutside) {
  // Path of the key file that openssl reads. It has to hold the same key as the seed, or the
  // comparison with the sidecar below fails.
  const std::string pem = QUILLMERE_DEV_REMOTE_CONFIG_KEY_PEM;
  enable();
  // The values are chosen to strain the canonical form: a subject with a non-ASCII letter, quotes
  // and a backslash, a negative company id, and names added in reverse alphabetical order, so that
  // insertion order and sorted order differ.
  for (auto args : std::vector<std::vector<std::string>>{
           {"subjects", "add", "--profile", "p", "--subject", "é \"quoted\" \\ sub", "--confirm"},
           {"subjects", "add", "--profile", "p", "--subject", "a-sub", "--confirm"},
           {"expose", "add", "--profile", "p", "--tool", "z_tool", "--artifact-digest", "sha256:aa", "--schema-digest",
            "sha256:bb", "--company-id", "-9", "--confirm"},
           {"expose", "add", "--profile", "p", "--tool", "a_tool", "--artifact-digest", "sha256:cc", "--schema-digest",
            "sha256:dd", "--company-id", "12", "--confirm"}})
    ASSERT_EQ(run(tunnel(args)).status, 0);

  TempDir work;
  auto canonical = run_process({"/usr/bin/python3", kSourceDir + "/tests/e2e/peers/remote_canonical.py",
                                profile_file().string(), "p", sig_file().string()});
  ASSERT_EQ(canonical.status, 0) << canonical.err;
  // The output is stored byte for byte, since it is the message to be signed; one extra line break
  // would give another signature.
  write_file(work / "canonical", canonical.out);
  // The same bytes as the host's own canonical form of the stored block,
  // bound to this installation's record and the profile's last sequence.
  auto stored = quillmere::host::profile::resolve_profile(std::string("p"), cfg.path());
  ASSERT_TRUE(stored.has_value());
  const auto record = tn::read_remote_install(cfg.path());
  // Two levels are tested: that the record could be read, and that there is one. The next line
  // uses both, and `at("p")` throws if the profile has no sequence yet.
  ASSERT_TRUE(record && *record);
  const tn::RemoteBinding binding{(*record)->install_id, (*record)->sequences.at("p")};
  // Two independent builders must agree on every byte: the Python script, working from the files,
  // and the host's own function, working from the parsed profile and the installation record.
  EXPECT_EQ(canonical.out, tn::canonical_remote_config("p", *stored->remote, binding));
  // Shows both rules in one place: a-sub comes first although it was added second, and quotes and
  // backslashes are escaped while é stays as raw UTF-8.
  EXPECT_NE(canonical.out.find("\"subjects\":[\"a-sub\",\"é \\\"quoted\\\" \\\\ sub\"]"), std::string::npos)
      << canonical.out;

  // `-rawin` gives openssl the message itself and not a digest, as Ed25519 needs.
  auto signed_ = run_process({"/usr/bin/openssl", "pkeyutl", "-sign", "-rawin", "-inkey", pem, "-in",
                              (work / "canonical").string(), "-out", (work / "sig").string()});
  ASSERT_EQ(signed_.status, 0) << signed_.err;
  const std::string sidecar = read_file(sig_file());
  // Ed25519 signatures are deterministic: the same key and message give the same bytes. That is
  // why the sidecar can be compared whole with a signature made by openssl, including the order of
  // its members and the absence of spaces.
  EXPECT_EQ(sidecar, "{\"kid\":\"dev-remote-config\",\"install_id\":\"" + binding.install_id +
                        "\",\"sequence\":" + std::to_string(binding.sequence) + ",\"sig\":\"" +
                        quillmere::host::artifact_key::encode_hex(read_file(work / "sig")) + "\"}");

  // The anchor as an Ed25519 SubjectPublicKeyInfo.
  const auto anchor = tn::remote_config_verify_key();
  // The check below uses only the first anchor, so a second one would go untested; this line makes
  // such a change visible.
  ASSERT_EQ(anchor.size(), 1u);
  std::string der = "\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21";
  // A string built from a literal stops at the first zero byte, so the zero is appended
  // separately. The result is 11 leading bytes, this one and the 32 key bytes, 44 in total.
  der.push_back('\0');
  der.append(reinterpret_cast<const char*>(anchor[0].public_key.data()), 32);
  write_file(work / "anchor.der", der);
  // The signature file is openssl's own, but it was just found equal to the one in the sidecar, so
  // this verifies the program's signature as well.
  auto verified = run_process({"/usr/bin/openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
                               (work / "anchor.der").string(), "-rawin", "-in", (work / "canonical").string(),
                               "-sigfile", (work / "sig").string()});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

  // Re-signing an unchanged block signs the next sequence; the earlier
  // signature put back is refused.
  ASSERT_EQ(run(tunnel({"subjects", "add", "--profile", "p", "--subject", "a-sub", "--confirm"})).status, 0);
  EXPECT_NE(read_file(sig_file()), sidecar);
  EXPECT_EQ(state(), "enabled-verified");
  write_file(sig_file(), sidecar);
  EXPECT_EQ(state(), "enabled-unverified");
}

// An exposure entry is served only as it was signed: for the plugin artifact
// and input schema it pins, in this installation, and no earlier list than
// the last one signed. Each row changes one thing after a list published for
// the installed plugin `rem`; `status` (and `doctor`) say what is not served.
TEST_F(TunnelCli, ExposureServedOnlyAsSignedForThisInstallation) {
  // The two schemas differ only in the `all_companies` property, so a refusal between them can
  // come from nothing else.
  const std::string closed = R"({"type":"object","properties":{"company_id":{"type":"integer"}},)"
                             R"("additionalProperties":false})";
  const std::string widened = R"({"type":"object","properties":{"company_id":{"type":"integer"},)"
                              R"("all_companies":{"type":"boolean"}},"additionalProperties":false})";
  TempDir pkgs;
  // Counts the packages: the installs below get versions 1.0.0, 1.1.0 and 1.2.0. The version also
  // names the directory, so each package is written to its own place.
  int version = 0;
  // Builds and installs a package of the same plugin id each time. The script body and the tool's
  // schema are separate parameters so that a case can change one and keep the other.
  const auto install = [&](const std::string& body, const std::string& schema) {
    quillmere::test::PackageSpec spec;
    spec.id = "rem";
    spec.version = "1." + std::to_string(version++) + ".0";
    spec.executable = "rem-plugin";
    spec.body = body;
    spec.tools = R"([{"name":"rem_read","risk_class":"READ","input_schema":)" + schema + "}]";
    const fs::path dir = pkgs / spec.version;
    quillmere::test::write_package(dir, spec);
    ok({"plugin", "install", dir.string()});
  };
  const auto status = [&] { return json::parse(run(tunnel({"status", "--profile", "p", "--json"})).out).as_object(); };
  // Gives the first refused entry as "tool: reason", or an empty string when the member is missing
  // or the list is empty. That is enough here, since the plugin has one tool.
  const auto refused = [&]() -> std::string {
    // The object is kept in a local variable because `rows` points into it; a pointer into the
    // temporary result would dangle.
    const auto s = status();
    const auto* rows = s.if_contains("refused_entries");
    if (!rows || rows->as_array().empty()) return "";
    return std::string(rows->as_array()[0].at("tool").as_string()) + ": " +
           std::string(rows->as_array()[0].at("reason").as_string());
  };
  const auto publish = [&] { ok(tunnel({"publish", "--profile", "p", "--company-id", "7", "--confirm"})); };

  // The plugin has to be installed before the first publish, which takes its entries from the
  // tools of the profile.
  install("#!/bin/sh\nexit 0\n", closed);
  enable();
  publish();
  ASSERT_EQ(state(), "enabled-verified");
  ASSERT_EQ(refused(), "");

  // Another package of the plugin: another artifact, or the same one whose
  // tool takes another argument.
  install("#!/bin/sh\n# another build\nexit 0\n", closed);
  EXPECT_EQ(refused(), "rem_read: the installed plugin's artifact is not the one this entry was signed for");
  publish();
  EXPECT_EQ(refused(), "");
  // The script is the one just published, so the artifact still matches and the reason given is
  // the schema.
  install("#!/bin/sh\n# another build\nexit 0\n", widened);
  EXPECT_EQ(refused(), "rem_read: the tool's input schema is not the one this entry was signed for");
  // A refused entry does not change the tunnel's state: the signature over the list still holds,
  // and only the tool is held back. `doctor` therefore warns while it still prints
  // enabled-verified.
  EXPECT_EQ(state(), "enabled-verified");
  auto doctor = run({"doctor"});
  EXPECT_NE(doctor.out.find("\nRemote tunnels\n--------------\nWARNING — p: enabled-verified\n  not served: rem_read (the "
                            "tool's input schema is not the one this entry was signed for)"),
            std::string::npos)
      << doctor.out;
  publish();
  EXPECT_EQ(refused(), "");

  // A list put back after the next one was signed.
  const std::string list = read_file(profile_file()), sidecar = read_file(sig_file());
  ok(tunnel({"expose", "remove", "--profile", "p", "--tool", "rem_read", "--confirm"}));
  write_file(profile_file(), list);
  write_file(sig_file(), sidecar);
  EXPECT_EQ(state(), "enabled-unverified");
  EXPECT_NE(std::string(status().at("detail").as_string()).find("older than the last one signed"), std::string::npos)
      << status();

  // The sidecar and the enable marker put back after the tunnel was disabled.
  enable();
  const fs::path marker = tn::remote_enabled_path(cfg.path(), "p");
  // Taken from a verified tunnel just before it is disabled. The refusal afterwards shows that
  // disabling moves the recorded sequence on too; otherwise restoring these two files would switch
  // the tunnel back on.
  const std::string enabled_sidecar = read_file(sig_file()), marker_text = read_file(marker);
  ASSERT_EQ(state(), "enabled-verified");
  ok(tunnel({"disable", "--profile", "p", "--confirm"}));
  write_file(sig_file(), enabled_sidecar);
  write_file(marker, marker_text);
  EXPECT_EQ(state(), "enabled-unverified");
  EXPECT_NE(std::string(status().at("detail").as_string()).find("older than the last one signed"), std::string::npos)
      << status();
  enable();

  // A list signed in another installation, put in this one.
  TempDir other;
  ProcessOptions o = base_env();
  o.env["QUILLMERE_DEV_REMOTE_CONFIG_SEED"] = kSeed;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"profile", "create", "p"},
        std::vector<std::string>{"transport", "tunnel", "enable", "--profile", "p", "--confirm", "--port", "47311",
                                 "--issuer", "https://idp.example"}}) {
    auto r = run_quillmere(args, other.path().string(), o);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  publish();  // this installation signs later: its sequence is higher
  // The copied pair is both foreign and lower in sequence than this installation's last signing.
  // The expected detail names the installation, so that reason is the one reported when both
  // apply.
  fs::copy_file(other / "profiles" / "p.toml", profile_file(), fs::copy_options::overwrite_existing);
  fs::copy_file(tn::remote_sig_path(other.path(), "p"), sig_file(), fs::copy_options::overwrite_existing);
  EXPECT_EQ(state(), "enabled-unverified");
  EXPECT_NE(std::string(status().at("detail").as_string()).find("signed by another installation"), std::string::npos)
      << status();
  doctor = run({"doctor", "--json"});
  EXPECT_NE(doctor.out.find("\"state\":\"enabled-unverified\""), std::string::npos) << doctor.out;
}

// Hand edits of the exposure list leave the tunnel unverified.
TEST_F(TunnelCli, HandEditsAreRefused) {
  enable();
  ASSERT_EQ(run(tunnel({"subjects", "add", "--profile", "p", "--subject", "u1", "--confirm"})).status, 0);
  ASSERT_EQ(run(tunnel({"expose", "add", "--profile", "p", "--tool", "t_x", "--artifact-digest", "sha256:aa",
                        "--schema-digest", "sha256:bb", "--company-id", "7", "--confirm"}))
                .status,
            0);
  // The starting point for every edit. It must read as verified first, or the unverified results
  // below would prove nothing.
  const std::string signed_text = read_file(profile_file());
  ASSERT_EQ(state(), "enabled-verified");
  // Each pair is the text as the program writes it and its replacement, one per signed setting. A
  // change in how profiles are written, such as the spacing around `=`, means changing the left
  // side here.
  const std::pair<std::string, std::string> edits[] = {
      {"issuer = \"https://idp.example\"", "issuer = \"https://evil.example\""},
      {"port = 47311", "port = 47312"},
      {"subjects = [\"u1\"]", "subjects = [\"u1\", \"u2\"]"},
      {"tool = \"t_x\"", "tool = \"t_y\""},
      {"company_id = 7", "company_id = 8"},
      {"mode = \"read\"", "mode = \"propose\""},
      {"artifact_digest = \"sha256:aa\"", "artifact_digest = \"sha256:ab\""},
  };
  // Every edit starts from the signed text again, so they do not add up and each is refused for
  // its own change.
  for (const auto& [from, to] : edits) {
    std::string edited = signed_text;
    const auto at = edited.find(from);
    // Without this check an edit whose text is not found would have nothing to replace, and the
    // case would not test its setting.
    ASSERT_NE(at, std::string::npos) << from << "\n" << signed_text;
    edited.replace(at, from.size(), to);
    write_file(profile_file(), edited);
    EXPECT_EQ(state(), "enabled-unverified") << to;
  }
  // The sidecar was not touched during the loop, so the original text verifies again. This also
  // shows that reading the state of an edited profile does not alter or revoke anything.
  write_file(profile_file(), signed_text);
  EXPECT_EQ(state(), "enabled-verified");

  // A deleted sidecar reads unverified while the marker stands.
  fs::remove(sig_file());
  auto r = run(tunnel({"status", "--profile", "p"}));
  EXPECT_NE(r.out.find("  detail:               reads empty = deny (canonical config unsigned/unverified)\n"),
            std::string::npos)
      << r.out;
}

// A subject bound through the identity counts until the identity is disabled.
TEST_F(TunnelCli, IdentitySubjectsFollowTheIdentity) {
  // No subject is added by command in this test, so the only one that can count is bound-sub,
  // which SetUp bound to alice.
  enable();
  auto detail = [&] {
    return std::string(json::parse(run(tunnel({"status", "--profile", "p", "--json"})).out).at("detail").as_string());
  };
  EXPECT_EQ(detail(), "subjects_empty=false exposure_empty=true");
  ok({"identity", "disable", "alice"});
  // Nothing is signed between the two reads: disabling the identity takes effect without touching
  // the tunnel. The detail keeps its verified form, so the subject is gone while the signature
  // still holds.
  EXPECT_EQ(detail(), "subjects_empty=true exposure_empty=true");
  EXPECT_EQ(run(tunnel({"subjects", "list", "--profile", "p"})).out, "No subjects for profile p (deny by default).\n");
}

// The variable holds either the seed alone or a key id, a colon and the seed. The id ends up as
// `kid` in the sidecar, which is how the test sees which form was read.
TEST_F(TunnelCli, KeySources) {
  struct Case {
    const char* name;
    std::optional<std::string> seed;
    std::string kid;
  };
  // The last row shows that a leading colon is not the same as no colon: the id is then empty and
  // is not replaced by the default.
  const Case cases[] = {
      {"with a key id", "ops-1:" + kSeed, "ops-1"},
      {"without one", kSeed, "dev-remote-config"},
      {"an empty key id", ":" + kSeed, ""},
  };
  // The same profile is enabled again in each round, and each round overwrites the sidecar. The
  // last one leaves a block and an enable marker that the foreign-key case below relies on.
  for (const auto& c : cases) {
    auto r = run(tunnel({"enable", "--profile", "p", "--confirm", "--port", "47311", "--issuer", "https://idp.example"}),
                 c.seed);
    ASSERT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_TRUE(read_file(sig_file()).starts_with("{\"kid\":\"" + c.kid + "\",\"install_id\":\"")) << c.name;
  }
  // A seed with a trailing line break is no key; without the keychain item
  // that is the refusal.
  auto refused = run(tunnel({"enable", "--profile", "p", "--confirm"}), kSeed + "\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, kNoSigner);
  // A signing key that is not the anchor signs and saves, then fails to verify.
  const std::string other_seed(64, '7');
  auto foreign = run(tunnel({"subjects", "add", "--profile", "p", "--subject", "u9", "--confirm"}), other_seed);
  EXPECT_EQ(foreign.status, 1);
  EXPECT_EQ(foreign.err,
            "error: the config was signed, but the signature does not verify against a trusted anchor — the signing "
            "key is not an enrolled verify anchor on this build. Nothing was enabled.\n");
  // The command reports failure, yet the new subject is in the file. The marker from the earlier
  // rounds is still there, so the state is enabled-unverified and not not-enabled.
  EXPECT_NE(read_file(profile_file()).find("\"u9\""), std::string::npos);
  EXPECT_EQ(state(), "enabled-unverified");
}

TEST_F(TunnelCli, TheKeychainItemIsTheFallback) {
  const char* home = std::getenv("QUILLMERE_KEYRING_HOME");
  if (home == nullptr) GTEST_SKIP() << "needs scripts/with-keyring";
  ProcessOptions store = base_env();
  // secret-tool reads the secret from standard input. The text has no trailing line break, because
  // a seed that ends in one is not accepted as a key.
  store.stdin_data = "kc-1:" + kSeed;
  auto stored = run_process({"/usr/bin/secret-tool", "store", "--label", "remote config key", "service",
                             "ca.quillmere.app.remote-config-signing-key", "account", "default"},
                            store);
  ASSERT_EQ(stored.status, 0) << stored.err;
  // An invalid variable (63 digits) falls back to the item; an unset one too.
  for (std::optional<std::string> seed : {std::optional<std::string>(kSeed.substr(1)), std::optional<std::string>()}) {
    auto r = run(tunnel({"enable", "--profile", "p", "--confirm", "--port", "47311", "--issuer", "https://idp.example"}),
                 seed);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(sig_file()).starts_with("{\"kid\":\"kc-1\",")) << read_file(sig_file());
  }
  // The item is only read.
  auto lookup = run_process({"/usr/bin/secret-tool", "lookup", "service", "ca.quillmere.app.remote-config-signing-key",
                             "account", "default"},
                            base_env());
  EXPECT_EQ(lookup.out, "kc-1:" + kSeed);
  // The keyring outlives this test, so the item must go before the lock is released. The checks
  // after the store use EXPECT for this reason: a failed ASSERT would return early and leave the
  // item for the other cases. The last enable then confirms that no key is found.
  run_process({"/usr/bin/secret-tool", "clear", "service", "ca.quillmere.app.remote-config-signing-key", "account",
               "default"},
              base_env());
  auto none = run(tunnel({"enable", "--profile", "p", "--confirm"}), std::nullopt);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, kNoSigner);
}

TEST_F(TunnelCli, ProposeNeedsAPairedPhone) {
  enable();
  // The same arguments are run twice below, so the change in the result comes only from the files
  // written in between.
  const std::vector<std::string> add = tunnel({"expose", "add", "--profile", "p", "--tool", "t_w", "--artifact-digest",
                                               "a", "--schema-digest", "s", "--company-id", "1", "--mode", "propose",
                                               "--confirm"});
  // Makes the phone the active provider, which gets past the refusal expected in CommandsInOrder
  // and on to the next requirement, an enrolled device.
  write_file(cfg / "approval.toml", "mode = \"strict\"\nprovider = \"mobile_app\"\n");
  auto no_device = run(add);
  EXPECT_EQ(no_device.status, 1);
  EXPECT_EQ(no_device.err,
            "error: remote WRITE/INTENSE propose requires at least one enrolled (non-revoked) iPhone approver for "
            "profile p; run `" + quillmere::test::quillmere_line(cfg.path().string(), "approval pair --profile p") +
                "`\n");
  // The record names profile `p`, as the requirement is per profile, and has no sign of being
  // revoked.
  write_file(cfg / "mobile_app" / "devices.json",
             R"({"devices":[{"device_id":"dev_1","profile_id":"p","label":"Phone","public_key_spki_b64":"AAAA",)"
             R"("enclave_backed":true,"created_at":"unix:1700000000"}]})");
  auto added = run(add);
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_NE(read_file(profile_file()).find("mode = \"propose\""), std::string::npos);
  EXPECT_EQ(state(), "enabled-verified");
}

// A marker that cannot be written is reported; the block and sidecar stay.
TEST_F(TunnelCli, AFailedMarkerWriteIsAnError) {
  // A directory at the marker's path makes the write fail for every user. Taking away write
  // permission would not stop a test run as root.
  fs::create_directories(tn::remote_enabled_path(cfg.path(), "p"));
  auto r = run(tunnel({"enable", "--profile", "p", "--confirm", "--port", "47311", "--issuer", "https://idp.example"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: could not write the enable marker " + tn::remote_enabled_path(cfg.path(), "p").string() +
                       ": Is a directory (os error 21)\n");
  // Block and sidecar are written before the marker, so a failure at that last step leaves both
  // behind. The publish below needs this, as it takes issuer, audience and port from the block.
  EXPECT_TRUE(fs::exists(sig_file()));
  EXPECT_NE(read_file(profile_file()).find("[remote]"), std::string::npos);
  auto publish = run(tunnel({"publish", "--profile", "p", "--company-id", "1", "--confirm"}));
  EXPECT_EQ(publish.status, 1);
  EXPECT_TRUE(publish.err.starts_with("error: could not write the enable marker ")) << publish.err;
}

TEST_F(TunnelCli, ArgumentsTheParserRefusesOrPasses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_part;  // a part of standard error
  };
  // Status 2 is used both by the parser and by the runner when --confirm is missing, so the status
  // alone does not tell who answered; the text does. Port 70000 is over the limit of 65535, and
  // the smallest 64-bit company id must pass as a number and not be taken for an option.
  const Case cases[] = {
      {{}, 2, "Usage: quillmere transport tunnel"},
      {{"expose"}, 2, "Usage: quillmere transport tunnel expose"},
      {{"subjects"}, 2, "Usage: quillmere transport tunnel subjects"},
      {{"status"}, 2, "--profile"},
      {{"publish", "--profile", "p", "--dry-run"}, 2, "--company-id"},
      {{"publish", "--profile", "p", "--dry-run", "--company-id", "x"}, 2, "--company-id"},
      {{"enable", "--profile", "p", "--port", "70000"}, 2, "--port"},
      {{"expose", "add", "--profile", "p"}, 2, "--tool"},
      {{"subjects", "add", "--profile", "p"}, 2, "--subject"},
      {{"enable", "--profile", "p", "-c"}, 2, ""},
      // These parse; the runner answers.
      {{"enable", "--profile", "p"}, 2, "opens a remote listener capability"},
      {{"expose", "remove", "--profile", "p", "--tool", "t"}, 2, "changes the remote exposure surface"},
      {{"expose", "add", "--profile", "p", "--tool", "t", "--mode", "PROPOSE", "--confirm", "--artifact-digest", "a",
        "--schema-digest", "s", "--company-id", "1"},
       1, "error: unknown --mode PROPOSE; expected read or propose"},
      {{"publish", "--profile", "p", "--company-id", "-9223372036854775808", "--dry-run"}, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = run(tunnel(c.args));
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.status, c.status) << joined << r.err;
    // An empty `err_part` is found at position 0 of any text, so those rows check the exit status
    // only.
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << joined << r.err;
  }
  auto help = run(tunnel({"--help"}));
  EXPECT_EQ(help.status, 0);
  std::vector<std::string> verbs;
  // The two spaces before and one after each verb match its entry in the command list and not the
  // same word inside a description.
  for (const char* v : {"enable", "serve", "status", "disable", "expose", "publish", "subjects"})
    verbs.push_back(std::string("  ") + v + " ");
  // Each search starts where the last verb was found, so the verbs must also appear in this order.
  // A missing verb leaves the position as it was, and the remaining ones are still looked for.
  std::size_t at = 0;
  for (const auto& v : verbs) {
    const auto found = help.out.find(v, at);
    EXPECT_NE(found, std::string::npos) << v << help.out;
    at = found == std::string::npos ? at : found;
  }
  EXPECT_NE(run({"transport", "--help"}).out.find("The remote multi-profile MCP tunnel over BYO OIDC"),
            std::string::npos);
}

}  // namespace

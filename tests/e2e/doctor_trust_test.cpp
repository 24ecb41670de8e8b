// The doctor's plugin trust anchor and registry channel sections through the
// built binary: plugins installed with `plugin install`, then re-signed or
// tampered with in the store, and the registry chosen by the environment and
// settings.toml. Every JSON line is read back by Python's json module, which
// also checks that its members are in ascending order.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tests/support/plugin_package.hpp"
#include "tests/support/json_check.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sign.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using quillmere::test::PackageSpec;
using quillmere::test::ProcessOptions;
using quillmere::test::ProcessResult;
using quillmere::test::read_file;
using quillmere::test::run_process;
using quillmere::test::run_quillmere;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// A parsed value that is not an object comes back as an empty object. The caller's `at("verdict")`
// then throws and fails the test, instead of reading a member from the wrong kind of value.
json::object doctor_trust_python_json(const std::string& line) {
  auto v = quillmere::test::python_sorted_json(line);
  return v.is_object() ? v.as_object() : json::object{};
}

// `doctor --json`'s line of one section, checked by Python.
json::object section_line(const ProcessResult& r, std::string_view section) {
  // The match is on raw text before any parsing, so it relies on the compact form with no space
  // after the colon.
  const std::string marker = "\"section\":\"" + std::string(section) + "\"";
  std::size_t start = 0;
  while (start < r.out.size()) {
    const std::size_t end = r.out.find('\n', start);
    // A last piece without a newline is not examined: a record counts only once its line is
    // complete.
    if (end == std::string::npos) break;
    // The `+ 1` keeps the newline, so the checker gets the line exactly as the program wrote it.
    const std::string line = r.out.substr(start, end - start + 1);
    if (line.find(marker) != std::string::npos) return doctor_trust_python_json(line);
    start = end + 1;
  }
  // This failure does not stop the test by itself. The empty object returned next makes the first
  // `at` on it throw, which does.
  ADD_FAILURE() << "no " << section << " line in:\n" << r.out;
  return {};
}

// The text block of one section: from its title to the blank line before the next.
std::string section_block(const ProcessResult& r, std::string_view title) {
  // The title must fill a whole line, so a mention of it inside a sentence does not match. The
  // newline before it is part of the match and so of the returned block, which is why the expected
  // titles begin with one.
  const std::size_t at = r.out.find("\n" + std::string(title) + "\n");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << title << " block in:\n" << r.out;
    return {};
  }
  const std::size_t end = r.out.find("\n\n", at + 1);
  // The block keeps the newline that ends its last line and drops the blank line after it. With
  // `at` 10 and `end` 50 the length is 41, characters 10 to 50. The last section has no blank line
  // after it and runs to the end of the output.
  return r.out.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

// The two forms come from two separate runs over the same directory, so nothing may change the
// store or the settings between them.
struct Doctor {
  ProcessResult text, json;
};

// Exit status 0 is expected whatever the verdict, since the tests also come here with refused
// plugins and refused registries. Problems are read from the report, not from the status.
Doctor doctor_trust_doctor(const fs::path& cfg, ProcessOptions opts = {}) {
  Doctor d{run_quillmere({"doctor"}, cfg.string(), opts), run_quillmere({"doctor", "--json"}, cfg.string(), opts)};
  EXPECT_EQ(d.text.status, 0) << d.text.err;
  EXPECT_EQ(d.json.status, 0) << d.json.err;
  return d;
}

// Installs `spec` with `plugin install`; its sidecar claims `kid` when given.
void install(const fs::path& cfg, const fs::path& packages, const PackageSpec& spec,
             const std::optional<std::string>& kid = std::nullopt) {
  const fs::path dir = packages / spec.id;
  quillmere::test::write_package(dir, spec);
  // Signing comes after the package is written because it covers the manifest's bytes on disk.
  // Without a `kid` the sidecar made by `write_package` stays, which verifies but declares none,
  // as the `beta` rows below show.
  if (kid) quillmere::test::sign_file(dir / "manifest.json", kid);
  const auto r = run_quillmere({"plugin", "install", dir.string()}, cfg.string());
  // A failed assertion here returns from this helper only; the calling test goes on.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// Replaces the installed version's sidecar with a signature by a key no build
// trusts, claiming `kid` (none when empty).
void resign_untrusted(const fs::path& cfg, const std::string& id, const std::string& kid) {
  std::vector<fs::path> dirs;
  for (const auto& e : fs::directory_iterator(cfg / "store" / id))
    if (e.is_directory() && !e.path().filename().string().starts_with('.')) dirs.push_back(e.path());
  // With exactly one version directory, `dirs[0]` is sure to be the installed one. A second
  // version would leave it open which sidecar to replace.
  ASSERT_EQ(dirs.size(), 1u);
  // The manifest itself is left untouched, so the signature is the only thing that can make
  // verification fail.
  const std::string sig = quillmere::test::sign_hex_untrusted(read_file(dirs[0] / "manifest.json"));
  // The JSON is joined by hand without escaping, so `kid` must hold no quote or backslash. An
  // empty `kid` leaves the member out altogether and gives `{"sig":"..."}`.
  write_file(dirs[0] / "manifest.json.sig",
             "{" + (kid.empty() ? std::string() : "\"kid\":\"" + kid + "\",") + "\"sig\":\"" + sig + "\"}");
}

const std::string kTrustTitle = "\nPlugin trust anchor\n-------------------\n";
const std::string kAccepts = "this binary accepts: `qlm-artifact-1`, `staging-artifact-1`\n";

TEST(DoctorTrustAnchorBinary, InstalledPluginsFromCleanToDesync) {
  TempDir tmp;
  const fs::path cfg = tmp / "cfg";

  // The test has not created `cfg` yet, so this also covers a doctor run before anything is
  // installed.
  auto d = doctor_trust_doctor(cfg);
  EXPECT_EQ(section_block(d.text, "Plugin trust anchor"),
            kTrustTitle + kAccepts + "status:    no plugins installed - nothing to verify\n");
  EXPECT_EQ(section_line(d.json, "trust_anchor").at("verdict"), json::value("no_plugins"));

  // The default spec is `acme` 1.0.0, as the expected rows show. This one declares a kid and
  // `beta` does not, so both forms of the row are covered.
  install(cfg, tmp / "packages", PackageSpec{}, "staging-artifact-1");
  PackageSpec beta;
  beta.id = "beta";
  beta.tools = R"([{"name":"beta_ping","risk_class":"READ","test_status":"passed"}])";
  beta.version = "2.1.0";
  install(cfg, tmp / "packages", beta);
  d = doctor_trust_doctor(cfg);
  // The kid column is 18 characters wide, the length of `staging-artifact-1`, so `(none)` is
  // followed by 13 spaces, counting the separator.
  EXPECT_EQ(section_block(d.text, "Plugin trust anchor"),
            kTrustTitle + kAccepts +
                "  acme             1.0.0      signed by (declared) staging-artifact-1 verifies now: true\n"
                "  beta             2.1.0      signed by (declared) (none)             verifies now: true\n"
                "status:    OK - 2 installed artifact(s) verify under this binary's trust anchor(s)\n");
  auto line = section_line(d.json, "trust_anchor");
  EXPECT_EQ(line.at("verdict"), json::value("all_verified"));
  EXPECT_EQ(line.at("healthy"), json::value(true));
  // Comparing objects ignores member order, which Python has already checked, but the order of the
  // array counts: `acme` before `beta`. The kid is flagged as unauthenticated even when it is
  // null.
  EXPECT_EQ(line.at("artifacts"),
            json::parse(R"([{"declared_kid":"staging-artifact-1","declared_kid_is_unauthenticated":true,"id":"acme",)"
                        R"("verifies_now":true,"version":"1.0.0"},{"declared_kid":null,)"
                        R"("declared_kid_is_unauthenticated":true,"id":"beta","verifies_now":true,"version":"2.1.0"}])"));

  // One of the two re-signed by a key this binary does not trust.
  resign_untrusted(cfg, "beta", "");
  // `acme` still verifies, so this is a plain signature failure and not a desync.
  line = section_line(doctor_trust_doctor(cfg).json, "trust_anchor");
  EXPECT_EQ(line.at("verdict"), json::value("signature_failure"));
  // The first 41 characters pin the count of failing artifacts and leave the rest of the wording
  // free.
  EXPECT_EQ(line.at("message").as_string().subview().substr(0, 41), "1 installed artifact(s) do not verify, bu");

  // Both: nothing declares a kid this binary trusts.
  resign_untrusted(cfg, "acme", "dev-artifact-1");
  d = doctor_trust_doctor(cfg);
  // Each enabled plugin the store refuses is named under the verdict, with why.
  auto not_running = [&](const std::string& id) {
    // The message quotes the full manifest path, so the version directory's name is looked up in
    // the store rather than assumed.
    fs::path dir;
    for (const auto& e : fs::directory_iterator(cfg / "store" / id))
      if (e.is_directory() && !e.path().filename().string().starts_with('.')) dir = e.path();
    return "WARNING:   plugin '" + id +
           "' is enabled but will not run: store plugin skipped (manifest failed verification, fail-closed): manifest "
           "signature does not verify against any trusted artifact key at " +
           (dir / "manifest.json").string() + ".\n";
  };
  // Only `dev-artifact-1` is named as a signer, because `beta` declares no kid. The same text is
  // expected in both the text block and the JSON message.
  const std::string desync =
      "TRUST-ANCHOR DESYNC - the installed plugin manifests are signed by kid `dev-artifact-1` (declared, "
      "unauthenticated) and this binary trusts only `qlm-artifact-1`, `staging-artifact-1`: the intersection is "
      "EMPTY, so every installed plugin is refused at load and its tools silently disappear from the MCP surface. "
      "Install a debug host with QUILLMERE_DEV_ARTIFACT_KEY set (the dev anchor never ships in --release), or "
      "re-sign the installed plugins with a kid this binary already trusts.";
  EXPECT_EQ(section_block(d.text, "Plugin trust anchor"),
            kTrustTitle + kAccepts +
                "  acme             1.0.0      signed by (declared) dev-artifact-1     verifies now: false\n"
                "  beta             2.1.0      signed by (declared) (none)             verifies now: false\n"
                "WARNING:   " + desync + "\n" + not_running("acme") + not_running("beta"));
  line = section_line(d.json, "trust_anchor");
  EXPECT_EQ(line.at("verdict"), json::value("anchor_desync"));
  ASSERT_EQ(line.at("not_loadable").as_array().size(), 2u);
  EXPECT_EQ(line.at("not_loadable").at(0).at("id"), json::value("acme"));
  EXPECT_EQ(line.at("not_loadable").at(1).at("id"), json::value("beta"));
  EXPECT_EQ(line.at("message"), json::value(desync));
  EXPECT_EQ(line.at("healthy"), json::value(false));
  // The store could be read, so the bad result is a known one; an unreadable store sets `unknown`
  // instead.
  EXPECT_EQ(line.at("unknown"), json::value(false));
}

TEST(DoctorTrustAnchorBinary, StoreThatCannotBeListed) {
  TempDir cfg;
  // An empty regular file where the store directory belongs exists but cannot be listed, whatever
  // rights the user running the test has.
  write_file(cfg / "store", "");
  const auto d = doctor_trust_doctor(cfg.path());
  const std::string block = section_block(d.text, "Plugin trust anchor");
  // `rfind` from position 0 tests for a prefix. The expected text stops at the bracket because the
  // system's own error text follows.
  EXPECT_EQ(block.rfind(kTrustTitle + kAccepts +
                            "UNKNOWN:   could not check what signed the installed plugins: the plugin store root " +
                            (cfg / "store").string() + " exists but could not be enumerated (",
                        0),
            0u)
      << block;
  const auto line = section_line(d.json, "trust_anchor");
  EXPECT_EQ(line.at("verdict"), json::value("store_unreadable"));
  EXPECT_EQ(line.at("unknown"), json::value(true));
  // A store that could not be checked must not pass as healthy, even with no failing artifact to
  // show.
  EXPECT_EQ(line.at("healthy"), json::value(false));
  EXPECT_EQ(line.at("artifacts"), json::array());
}

TEST(DoctorRegistryChannelBinary, EnvironmentAndSettings) {
  const std::string prod = "https://registry.quillmere.app";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool unreadable_settings;
    // These are JSON values so that a case can expect null: a custom origin has no channel, and a
    // refused name has neither base nor channel.
    json::value base, channel;
    const char* source;
    bool healthy;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"fresh", {}, false, json::value(prod), "prod", "build_default", true, "OK - plugins come from " + prod},
      {"local", {{"QUILLMERE_REGISTRY_ENV", "local"}}, false, "https://registry.dev.quillmere.app", "dev",
       "env_channel", false, "channel 'dev' had no router"},
      {"staging", {{"QUILLMERE_REGISTRY_ENV", "staging"}}, false, "https://registry.staging.quillmere.app", "staging",
       "env_channel", false, "channel 'staging' had no router"},
      {"unknown name", {{"QUILLMERE_REGISTRY_ENV", " qa "}}, false, nullptr, nullptr, "refused", false,
       "REFUSED: 'qa' is not a registry channel"},
      {"custom base", {{"QUILLMERE_REGISTRY_BASE", "http://127.0.0.1:9/r//"}}, false, "http://127.0.0.1:9/r", nullptr,
       "env_base", true, "this origin pins no artifact-signing kid"},
      {"the production endpoint", {{"QUILLMERE_REGISTRY_BASE", prod + "/"}}, false, json::value(prod), "prod",
       "env_base", true, "OK - plugins come from " + prod},
      {"unreadable settings", {}, true, json::value(prod), "prod", "build_default", true,
       "the stored channel could NOT be read and was not applied (could not read "},
  };
  for (const auto& c : cases) {
    TempDir cfg;
    // A directory in place of the file makes reading fail for every user. The build default then
    // applies and the result stays healthy, but the message must say that the stored channel was
    // not applied.
    if (c.unreadable_settings) fs::create_directory(cfg / "settings.toml");
    ProcessOptions opts;
    opts.env = c.env;
    const auto d = doctor_trust_doctor(cfg.path(), opts);
    const auto line = section_line(d.json, "registry_channel");
    EXPECT_EQ(line.at("base"), c.base) << c.name;
    EXPECT_EQ(line.at("channel"), c.channel) << c.name;
    EXPECT_EQ(line.at("source"), json::value(c.source)) << c.name;
    EXPECT_EQ(line.at("healthy"), json::value(c.healthy)) << c.name;
    const std::string message(line.at("message").as_string());
    EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << c.name << ": " << message;
    const std::string block = section_block(d.text, "Registry channel");
    EXPECT_NE(block.find("\nchosen by: " + std::string(c.source) + "\n"), std::string::npos) << c.name << block;
    // The text report must carry the whole JSON message on one line, and its label follows
    // `healthy`: even the refused name is shown as a warning.
    EXPECT_NE(block.find(std::string(c.healthy ? "\nstatus:    " : "\nWARNING:   ") + message + "\n"),
              std::string::npos)
        << c.name << block;
  }
}

}  // namespace

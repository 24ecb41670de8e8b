// The doctor's registry channel section: the resolution from the environment
// and settings.toml, the channel table's facts, and the status it draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "host/doctor/doctor_runtime.hpp"
#include "host/plugins/store/registry_client.hpp"
#include "tests/support/env.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace dr = quillmere::host::doctor::doctor_runtime;
namespace rc = quillmere::host::plugins::store::registry_client;
using quillmere::test::EnvVar;
using quillmere::test::TempDir;
using quillmere::test::write_file;

const std::string kProd = "https://registry.quillmere.app";
// These fragments hold no separators of their own. Where a case has two things to say, the test
// joins them with "; ", the missing router first and the kid or trust part second.
const std::string kNoRouterDev =
    "channel 'dev' had no router at the last probe (2026-08-14): the hostname resolves through the wildcard DNS, TLS "
    "completes against the edge's default certificate, and every path answers 404. It is not deployed";
const std::string kNoRouterStaging =
    "channel 'staging' had no router at the last probe (2026-08-14): the hostname resolves through the wildcard DNS, "
    "TLS completes against the edge's default certificate, and every path answers 404. It is not deployed";
// Goes with a null kid and a null can_verify. On its own it is no ground for a warning: the mirror
// row below carries just this text and is still healthy.
const std::string kUnpinned =
    "this origin pins no artifact-signing kid statically, so whether its plugins verify here cannot be asserted in "
    "advance";
const std::string kProdOk =
    "OK - plugins come from https://registry.quillmere.app and this binary trusts the kid that signs them";

// One section rendered twice from the same inputs: text is the human form, line the raw JSON
// output, and doc is parsed from line, so checks on doc are checks on the bytes written.
struct Rendered {
  std::string text;
  json::object doc;
  std::string line;
};

// Runs the section both ways under the given registry variables (unset when null).
Rendered run_section(const fs::path& config, const char* base, const char* channel) {
  // Named objects, not temporaries, so both settings last until the function returns and cover the
  // two renders below.
  EnvVar b("QUILLMERE_REGISTRY_BASE", base);
  EnvVar c("QUILLMERE_REGISTRY_ENV", channel);
  Rendered r;
  std::ostringstream text, line;
  // The return value tells only whether the write succeeded, so true is expected for unhealthy and
  // refused channels as well.
  EXPECT_TRUE(dr::registry_channel_section(config, false, text));
  EXPECT_TRUE(dr::registry_channel_section(config, true, line));
  r.text = text.str();
  r.line = line.str();
  // The JSON form has to stay on one line, so the single newline is its terminator and no value
  // may bring in a raw one.
  EXPECT_EQ(std::count(r.line.begin(), r.line.end(), '\n'), 1) << r.line;
  // parse throws on malformed text, which fails the calling test at once instead of leaving an
  // empty doc to be compared.
  r.doc = json::parse(r.line).as_object();
  std::string previous;
  // Boost.JSON iterates an object in insertion order, so this sees the keys as they were written.
  // Starting from an empty previous lets the first key pass. Only top-level keys are checked here;
  // FreshJsonLine pins the order inside the nested channel objects.
  for (const auto& m : r.doc) {
    EXPECT_LT(previous, std::string(m.key())) << "keys out of order: " << r.line;
    previous = m.key();
  }
  return r;
}

// Builds the whole expected text, so an added, lost or moved row fails the comparison. Values
// start in column 11: "base:" plus six spaces, "chosen by:" plus one. The status label is padded
// to 10 characters and the separate " " supplies the eleventh, for "status:" and "WARNING:" alike.
std::string block(const std::string& base, const std::string& channel, const std::string& source,
                  const std::string& signed_by, bool healthy, const std::string& message) {
  return "\nRegistry channel\n----------------\nbase:      " + base + "\nchannel:   " + channel +
         "\nchosen by: " + source + "\nsigned by: " + signed_by +
         "\naccepted:  `qlm-artifact-1`, `staging-artifact-1`\n" + (healthy ? "status:   " : "WARNING:  ") + " " +
         message + "\n";
}

// The branch is needed because a null char pointer must not reach the string constructor of
// json::value. Null fields in the case table thus become JSON null, not an empty string.
json::value null_or(const char* text) { return text ? json::value(text) : json::value(nullptr); }

// Each row goes through the real resolution from the environment, and both output forms are
// compared with the same expectations.
TEST(DoctorRegistryChannel, ResolutionCases) {
  struct Case {
    const char* name;
    const char* env_base;
    const char* env_channel;
    const char* base;     // null: "(none)"
    const char* channel;  // null: "(custom)"
    const char* source;
    const char* kid;      // null: "(not pinned)"
    bool deployed;
    bool healthy;
    // Three-valued: null means no kid is pinned and nothing can be said, which differs from false.
    // The rows here use true and null; false needs another trust set and is covered in
    // TrustRootMismatch.
    json::value can_verify;
    const char* refused;
    std::string message;
  };
  // The rows fix these rules: a channel name is trimmed and matched without case (" Staging " is
  // staging), "local" means dev, a base beats a channel name, and trailing slashes are dropped
  // from a base. A base equal to a known endpoint is reported as that channel, with its kid. An
  // unknown name resolves to nothing instead of to prod. Staging shows that can_verify true is not
  // enough for healthy, since its channel is not deployed.
  const std::vector<Case> cases = {
      {"fresh", nullptr, nullptr, kProd.c_str(), "prod", "build_default", "qlm-artifact-1", true, true, true, nullptr,
       kProdOk},
      {"local", nullptr, "local", "https://registry.dev.quillmere.app", "dev", "env_channel", nullptr, false, false,
       nullptr, nullptr, kNoRouterDev + "; " + kUnpinned},
      {"staging", nullptr, " Staging ", "https://registry.staging.quillmere.app", "staging", "env_channel",
       "staging-artifact-1", false, false, true, nullptr, kNoRouterStaging},
      {"unknown name", nullptr, "  nightly\t", nullptr, nullptr, "refused", nullptr, false, false, nullptr, "nightly",
       "REFUSED: 'nightly' is not a registry channel this build knows (prod, staging, dev). Nothing is resolved, on "
       "purpose: falling through to prod would hide the mistake."},
      {"custom base with trailing slashes", "https://mirror.example.test/quillmere///", "staging",
       "https://mirror.example.test/quillmere", nullptr, "env_base", nullptr, true, true, nullptr, nullptr, kUnpinned},
      {"the production endpoint as base", "https://registry.quillmere.app/", nullptr, kProd.c_str(), "prod",
       "env_base", "qlm-artifact-1", true, true, true, nullptr, kProdOk},
  };
  for (const auto& c : cases) {
    // A new directory for each row holds no settings.toml, so the stored channel cannot influence
    // the result.
    TempDir dir;
    const auto r = run_section(dir.path(), c.env_base, c.env_channel);
    // Null base, channel and kid have their own wording in the text form, while the JSON checks
    // below expect null for the same fields.
    EXPECT_EQ(r.text, block(c.base ? c.base : "(none)", c.channel ? c.channel : "(custom)", c.source,
                            c.kid ? c.kid : "(not pinned)", c.healthy, c.message))
        << c.name;
    EXPECT_EQ(r.doc.at("base"), null_or(c.base)) << c.name;
    EXPECT_EQ(r.doc.at("channel"), null_or(c.channel)) << c.name;
    EXPECT_EQ(r.doc.at("source"), json::value(c.source)) << c.name;
    EXPECT_EQ(r.doc.at("expected_artifact_kid"), null_or(c.kid)) << c.name;
    EXPECT_EQ(r.doc.at("deployed"), json::value(c.deployed)) << c.name;
    EXPECT_EQ(r.doc.at("healthy"), json::value(c.healthy)) << c.name;
    // Compared as a JSON value and not as a bool, so that null and false stay distinct.
    EXPECT_EQ(r.doc.at("can_verify"), c.can_verify) << c.name;
    EXPECT_EQ(r.doc.at("refused_value"), null_or(c.refused)) << c.name;
    EXPECT_EQ(r.doc.at("settings_error"), json::value(nullptr)) << c.name;
    EXPECT_EQ(r.doc.at("message"), json::value(c.message)) << c.name;
  }
}

// Pins the complete line byte for byte, including the channel order prod, staging, dev and the
// sorted keys within each entry. The message is spliced in without escaping, which works because
// kProdOk contains no quotes or backslashes.
TEST(DoctorRegistryChannel, FreshJsonLine) {
  TempDir dir;
  EXPECT_EQ(run_section(dir.path(), nullptr, nullptr).line,
            R"({"base":"https://registry.quillmere.app","can_verify":true,"channel":"prod","channels":[)"
            R"({"artifact_kid":"qlm-artifact-1","base":"https://registry.quillmere.app","channel":"prod",)"
            R"("deployed":true,"trusted_by_this_build":true},{"artifact_kid":"staging-artifact-1",)"
            R"("base":"https://registry.staging.quillmere.app","channel":"staging","deployed":false,)"
            R"("trusted_by_this_build":true},{"artifact_kid":null,"base":"https://registry.dev.quillmere.app",)"
            R"("channel":"dev","deployed":false,"trusted_by_this_build":null}],"deployed":true,)"
            R"("deployed_probed_on":"2026-08-14","expected_artifact_kid":"qlm-artifact-1","healthy":true,)"
            R"("message":")" + kProdOk + R"(","refused_value":null,"section":"registry_channel",)"
            R"("settings_error":null,"source":"build_default","trusted_kids":["qlm-artifact-1","staging-artifact-1"]})"
            "\n");
}

TEST(DoctorRegistryChannel, SettingsFile) {
  {
    // Unreadable: production from the build default, healthy, and the error alone.
    TempDir dir;
    // A directory under the file's name makes the read fail for every user, root included, which
    // removing permissions would not do.
    fs::create_directory(dir / "settings.toml");
    const auto r = run_section(dir.path(), nullptr, nullptr);
    // Stops at the colon before the system's reason, so the test does not depend on that wording.
    const std::string prefix = "the stored channel could NOT be read and was not applied (could not read " +
                               (dir / "settings.toml").string() + ": ";
    // Fatal, because the next lines take the value as a string.
    ASSERT_TRUE(r.doc.at("settings_error").is_string());
    // The error is taken from the JSON to rebuild the full message, which the text form must then
    // match exactly. This ties the two outputs together without fixing the reason's text.
    const std::string error(r.doc.at("settings_error").as_string());
    const std::string message = "the stored channel could NOT be read and was not applied (" + error + ")";
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    EXPECT_EQ(r.text, block(kProd, "prod", "build_default", "qlm-artifact-1", true, message));
    EXPECT_EQ(r.doc.at("healthy"), json::value(true));
    // An unknown name from the environment still says only REFUSED.
    const auto refused = run_section(dir.path(), nullptr, "nightly");
    // The first 10 characters are exactly "REFUSED: '", so the settings error is not put in front
    // of the refusal although the file is still unreadable.
    EXPECT_EQ(refused.doc.at("message").as_string().subview().substr(0, 10), "REFUSED: '");
    EXPECT_EQ(refused.doc.at("healthy"), json::value(false));
  }
  {
    TempDir dir;
    // With both variables unset the stored name is used, and the source becomes "setting".
    write_file(dir / "settings.toml", "registry_env = \"staging\"\n");
    const auto r = run_section(dir.path(), nullptr, nullptr);
    EXPECT_EQ(r.doc.at("source"), json::value("setting"));
    EXPECT_EQ(r.doc.at("channel"), json::value("staging"));
    // The environment wins over the stored channel.
    EXPECT_EQ(run_section(dir.path(), nullptr, "prod").doc.at("source"), json::value("env_channel"));
  }
}

// Trust sets this build does not have: the mismatch part and its wording.
TEST(DoctorRegistryChannel, TrustRootMismatch) {
  // Filled in by hand to skip the environment and settings lookup. The trust set is then passed
  // straight to registry_channel_report, whose result feeds the message, health and render
  // functions.
  rc::RegistryResolution staging;
  staging.base = "https://registry.staging.quillmere.app";
  staging.channel = "staging";
  staging.source = rc::Source::env_channel;
  const std::string mismatch =
      "TRUST-ROOT MISMATCH: this channel's plugins are signed by kid `staging-artifact-1` and this binary trusts {}. "
      "Every plugin fetched here would be refused at load and its tools would silently disappear. Install a host "
      "whose trust anchor covers that kid before switching";
  // Works on a copy, so the template can be used again. The "{}" is a plain two-character marker
  // replaced here, not a format call.
  const auto with = [&](std::string trusted) {
    std::string m = mismatch;
    return m.replace(m.find("{}"), 2, trusted);
  };
  // Both problems apply at once, and the missing router comes before the mismatch.
  const auto only_qlm = dr::registry_channel_report(staging, {"qlm-artifact-1"});
  EXPECT_EQ(dr::registry_channel_message(only_qlm), kNoRouterStaging + "; " + with("`qlm-artifact-1`"));
  // An empty trust set gets its own phrase instead of an empty list of kids.
  const auto none = dr::registry_channel_report(staging, {});
  EXPECT_EQ(dr::registry_channel_message(none), kNoRouterStaging + "; " + with("NO artifact-signing kid at all"));
  std::ostringstream out;
  ASSERT_TRUE(dr::render_registry_channel(none, true, out));
  const auto doc = json::parse(out.str()).as_object();
  EXPECT_EQ(doc.at("can_verify"), json::value(false));
  // Index 1 is staging. Its trusted_by_this_build follows the trust set given to the report, so it
  // is false here and true in FreshJsonLine.
  EXPECT_EQ(json::serialize(doc.at("channels").at(1)),
            R"({"artifact_kid":"staging-artifact-1","base":"https://registry.staging.quillmere.app",)"
            R"("channel":"staging","deployed":false,"trusted_by_this_build":false})");
  std::ostringstream text;
  ASSERT_TRUE(dr::render_registry_channel(none, false, text));
  EXPECT_NE(text.str().find("\naccepted:  (no artifact-signing kid)\n"), std::string::npos);

  // A deployed channel whose kid is not trusted is unhealthy too.
  rc::RegistryResolution prod;
  prod.base = kProd;
  prod.channel = "prod";
  // Prod is signed by qlm-artifact-1, which this set lacks. As prod is deployed, no router part
  // precedes the mismatch, hence the match at position 0.
  const auto untrusted_prod = dr::registry_channel_report(prod, {"staging-artifact-1"});
  EXPECT_FALSE(dr::registry_channel_healthy(untrusted_prod));
  EXPECT_EQ(dr::registry_channel_message(untrusted_prod).rfind("TRUST-ROOT MISMATCH: ", 0), 0u);
}

TEST(DoctorRegistryChannel, FailedWriteIsReturned) {
  TempDir dir;
  EnvVar b("QUILLMERE_REGISTRY_BASE", nullptr);
  EnvVar c("QUILLMERE_REGISTRY_ENV", nullptr);
  std::ostringstream out;
  // With badbit set every insertion fails, so the section must pass the stream's state back
  // through its return value in both forms.
  out.setstate(std::ios::badbit);
  EXPECT_FALSE(dr::registry_channel_section(dir.path(), false, out));
  EXPECT_FALSE(dr::registry_channel_section(dir.path(), true, out));
}

}  // namespace

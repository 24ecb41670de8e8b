// The doctor's plugin trust anchor section against real store layouts: signed,
// re-signed and tampered version directories, sidecars that claim any key id,
// and stores that cannot be listed.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "common/canonical.hpp"
#include "host/command_hint.hpp"
#include "host/artifact_key.hpp"
#include "host/doctor/doctor_runtime.hpp"
#include "host/plugins/store/store.hpp"
#include "tests/support/plugin_package.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sign.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace dr = quillmere::host::doctor::doctor_runtime;
namespace store = quillmere::host::plugins::store;
using quillmere::test::PackageSpec;
using quillmere::test::TempDir;
using quillmere::test::write_file;
using DoctorTrustAnchorKind = dr::TrustAnchorVerdict::Kind;

// The newline is part of the constant because this row is joined directly to the next. The kids
// stand in the same order as in the JSON trusted_kids.
constexpr const char* kAccepts = "this binary accepts: `qlm-artifact-1`, `staging-artifact-1`\n";

// How an installed version directory's sidecar is made.
struct Sidecar {
  enum class How { Trusted, Untrusted, Raw } how = How::Trusted;
  // When absent, no kid is asked for. The kid is only a claim beside the signature and may
  // contradict the key that really signed.
  std::optional<std::string> kid;  // written into a Trusted or Untrusted sidecar
  std::string raw;                 // the whole sidecar text for Raw
};
// The three helpers keep the case tables short. Trusted or untrusted refers to the signing key,
// not to the kid, so trusted("dev-artifact-1") is a good signature with a foreign name on it.
Sidecar trusted(std::optional<std::string> kid = std::nullopt) { return {Sidecar::How::Trusted, std::move(kid), {}}; }
Sidecar untrusted(std::optional<std::string> kid = std::nullopt) {
  return {Sidecar::How::Untrusted, std::move(kid), {}};
}
Sidecar raw(std::string text) { return {Sidecar::How::Raw, std::nullopt, std::move(text)}; }

// One version directory to create. Several items may share an id, as acme 1.0.0 and 1.1.0 do in
// the verdict table.
struct Installed {
  std::string id;
  std::string version;
  Sidecar sidecar;
};

// A configuration directory whose store holds the given version directories,
// laid out as the installer leaves them (`store/<id>/<version>-<8 hex>`).
class TrustStore {
 public:
  // The temporary directory is a member and so exists before this body runs.
  explicit TrustStore(const std::vector<Installed>& items) {
    for (const auto& item : items) add(item);
  }
  const fs::path& config() const { return dir_.path(); }
  // Asks the store code for its root instead of spelling the path, so the fixture and the scan
  // look in the same place.
  fs::path store() const { return store::store_root(dir_.path()); }

  // Writes the package without a sidecar, then adds the one the item asks for. The manifest has to
  // be on disk first, since the signature is made over its bytes.
  fs::path add(const Installed& item) {
    PackageSpec spec;
    spec.id = item.id;
    // The tool is named after the plugin, for example acme_ping, so that two plugins in one store
    // do not offer the same tool name.
    spec.tools = R"([{"name":")" + item.id + R"(_ping","risk_class":"READ","test_status":"passed"}])";
    spec.version = item.version;
    // Keeps the package helper from signing, so the switch below alone decides about the sidecar.
    spec.signature = PackageSpec::Signature::Missing;
    // The directory name comes from the version and the hash of the package body, through the
    // store's own naming function.
    const fs::path dir =
        store() / item.id / store::version_dir_name(item.version, quillmere::common::canonical::sha256_hex(spec.body));
    quillmere::test::write_package(dir, spec);
    const fs::path manifest = dir / "manifest.json";
    const fs::path sidecar = dir / "manifest.json.sig";
    switch (item.sidecar.how) {
      case Sidecar::How::Trusted: quillmere::test::sign_file(manifest, item.sidecar.kid); break;
      case Sidecar::How::Untrusted: {
        // The piece brings its own trailing comma, so both results are valid JSON:
        // {"kid":"x","sig":"..."} with a kid and {"sig":"..."} without.
        const std::string kid = item.sidecar.kid ? "\"kid\":\"" + *item.sidecar.kid + "\"," : std::string();
        // Signs the manifest's real bytes with a key outside the trust set, so what fails is the
        // key and not the shape of the sidecar.
        write_file(sidecar, "{" + kid + "\"sig\":\"" +
                                quillmere::test::sign_hex_untrusted(quillmere::test::read_file(manifest)) + "\"}");
        break;
      }
      case Sidecar::How::Raw: write_file(sidecar, item.sidecar.raw); break;
    }
    return dir;
  }

 private:
  TempDir dir_;
};

// Takes the same steps as the section but returns the verdict itself. One key list feeds both the
// kid names and the scan, so that declared kids and signatures are judged against the same trust
// set.
dr::TrustAnchorVerdict verdict_of(const fs::path& config) {
  const auto keys = quillmere::host::artifact_key::trusted_artifact_keys();
  return dr::trust_anchor_verdict(dr::trusted_kid_names(keys), dr::scan_installed_artifacts(config, keys));
}

// Expects true whatever the verdict, because the return value speaks only of the write.
std::string doctor_trust_anchor_render(const fs::path& config, bool json) {
  std::ostringstream out;
  EXPECT_TRUE(dr::trust_anchor_section(config, json, out));
  return out.str();
}

// Adds the line end, so an expected row is compared as a complete line.
std::string doctor_trust_anchor_row(std::string_view line) { return std::string(line) + "\n"; }

// The object of the section's one JSON line, with the line's key order checked.
json::object json_of(const fs::path& config) {
  const std::string text = doctor_trust_anchor_render(config, true);
  // Together with the check on the last character this means that the one newline ends the text.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(text.back(), '\n');
  // Kept in a named value because the loop below iterates over a reference into it.
  const json::value v = json::parse(text);
  std::string previous;
  for (const auto& member : v.as_object()) {
    EXPECT_LT(previous, std::string(member.key())) << "keys out of order in " << text;
    previous = member.key();
  }
  // Returned by value, so the caller's object outlives the local document.
  return v.as_object();
}

// An empty list gives an empty string, so a caller has to supply its own words for that case, as
// the "(no artifact-signing kid)" row does.
TEST(DoctorTrustAnchor, BacktickedKids) {
  EXPECT_EQ(dr::backticked_kids({}), "");
  EXPECT_EQ(dr::backticked_kids({"a"}), "`a`");
  EXPECT_EQ(dr::backticked_kids({"qlm-artifact-1", "staging-artifact-1"}), "`qlm-artifact-1`, `staging-artifact-1`");
}

TEST(DoctorTrustAnchor, FreshConfigurationDirectory) {
  // Nothing has created a store here. A store that does not exist counts as no plugins and
  // healthy, in contrast to one that exists but cannot be listed.
  TempDir dir;
  EXPECT_EQ(doctor_trust_anchor_render(dir.path(), false), "\nPlugin trust anchor\n-------------------\n" + std::string(kAccepts) +
                                           "status:    no plugins installed - nothing to verify\n");
  const auto j = json_of(dir.path());
  EXPECT_EQ(json::serialize(j),
            R"({"artifacts":[],"healthy":true,"message":"no plugins installed - nothing to verify","not_loadable":[],)"
            R"("section":"trust_anchor","trusted_kids":["qlm-artifact-1","staging-artifact-1"],"unknown":false,)"
            R"("verdict":"no_plugins"})");
}

// The verdict table, each row a store that leads to it.
TEST(DoctorTrustAnchor, Verdicts) {
  struct Case {
    const char* name;
    std::vector<Installed> items;
    DoctorTrustAnchorKind kind;
    // The count behind a signature_failure. It stays 0 for anchor_desync, even though every
    // artifact fails there.
    std::size_t failing;
    std::vector<std::string> declared;  // anchor_desync's declared set
  };
  // If at least one artifact verifies, any failure is a signature_failure. If all fail, the
  // declared kids decide: one trusted kid among them gives signature_failure, as in the row with
  // qlm-artifact-1 and 2 failing, and none gives anchor_desync. Only the latter fills the declared
  // set, which is sorted and free of duplicates: dev, beta, dev becomes beta, dev. A kid never
  // changes whether a signature verifies.
  const std::vector<Case> cases = {
      {"all verify", {{"acme", "1.0.0", trusted()}, {"beta", "2.0.0", trusted("qlm-artifact-1")}}, DoctorTrustAnchorKind::all_verified, 0, {}},
      {"one of two fails",
       {{"acme", "1.0.0", trusted()}, {"beta", "2.0.0", untrusted()}},
       DoctorTrustAnchorKind::signature_failure,
       1,
       {}},
      {"all fail, none declares a trusted kid",
       {{"acme", "1.0.0", untrusted("prod-artifact-9")}, {"beta", "1.0.0", untrusted()}},
       DoctorTrustAnchorKind::anchor_desync,
       0,
       {"prod-artifact-9"}},
      {"all fail, one declares a trusted kid",
       {{"acme", "1.0.0", untrusted("beta-artifact-1")}, {"beta", "1.0.0", untrusted("qlm-artifact-1")}},
       DoctorTrustAnchorKind::signature_failure,
       2,
       {}},
      {"all fail, declared set sorted and without duplicates",
       {{"acme", "1.0.0", untrusted("dev-artifact-1")},
        {"acme", "1.1.0", untrusted("beta-artifact-1")},
        {"beta", "1.0.0", untrusted("dev-artifact-1")}},
       DoctorTrustAnchorKind::anchor_desync,
       0,
       {"beta-artifact-1", "dev-artifact-1"}},
      {"a trusted signature whose sidecar names an untrusted kid still verifies",
       {{"acme", "1.0.0", trusted("dev-artifact-1")}},
       DoctorTrustAnchorKind::all_verified,
       0,
       {}},
      {"plugin directories without versions", {}, DoctorTrustAnchorKind::no_plugins, 0, {}},
  };
  for (const auto& c : cases) {
    TrustStore s(c.items);
    // Added for every row: a plugin directory without versions must yield no artifact and leave
    // the verdict alone. In the last row it is all the store contains.
    fs::create_directories(s.store() / "empty-plugin");
    const auto v = verdict_of(s.config());
    EXPECT_EQ(v.kind, c.kind) << c.name;
    // Failing artifacts are listed as well, so the count matches the installed items whatever the
    // verdict.
    EXPECT_EQ(v.artifacts.size(), c.items.size()) << c.name;
    EXPECT_EQ(v.failing, c.failing) << c.name;
    EXPECT_EQ(v.declared_kids, c.declared) << c.name;
  }
}

TEST(DoctorTrustAnchor, SignatureFailureBlock) {
  // Two plugins, so that acme still verifies after beta is changed and the verdict cannot become a
  // desync.
  TrustStore s({{"acme", "1.0.0", trusted("staging-artifact-1")}, {"beta", "2.0.0", trusted()}});
  // A manifest edited after signing: the sidecar still names a trusted kid.
  const auto beta = store::list_version_dirs(s.store(), "beta", "2.0.0").at(0);
  // One trailing space leaves the JSON's meaning unchanged, but the signature covers the bytes, so
  // it no longer verifies.
  write_file(beta / "manifest.json", quillmere::test::read_file(beta / "manifest.json") + " ");
  // Rows are padded to 16 characters for the id, 10 for the version and 18 for the kid, each
  // followed by a space. "staging-artifact-1" has exactly 18 characters and fills its column;
  // "(none)" gets 12 more spaces.
  EXPECT_EQ(doctor_trust_anchor_render(s.config(), false),
            "\nPlugin trust anchor\n-------------------\n" + std::string(kAccepts) +
                doctor_trust_anchor_row("  acme             1.0.0      signed by (declared) staging-artifact-1 verifies now: true") +
                doctor_trust_anchor_row("  beta             2.0.0      signed by (declared) (none)             verifies now: false") +
                doctor_trust_anchor_row(quillmere::host::commands_named(
                    "WARNING:   1 installed artifact(s) do not verify, but this binary DOES trust the kid their "
                    "sidecars declare - so the anchors are not the problem. Re-install the affected plugin(s) "
                    "(`quillmere plugin install <path>`); a manifest whose bytes were edited after signing, a revoked "
                    "kid, or a missing `manifest.json.sig` all land here.")) +
                // An enabled plugin that will not run is named, with the loader's reason.
                doctor_trust_anchor_row("WARNING:   plugin 'beta' is enabled but will not run: store plugin skipped (manifest "
                                        "failed verification, fail-closed): manifest signature does not verify against any "
                                        "trusted artifact key at " +
                                        (beta / "manifest.json").string() + "."));
  const auto j = json_of(s.config());
  EXPECT_EQ(j.at("verdict"), json::value("signature_failure"));
  EXPECT_EQ(j.at("healthy"), json::value(false));
  // False because the scan ran to its end: a failed signature is a finding, not an unanswered
  // question.
  EXPECT_EQ(j.at("unknown"), json::value(false));
  // The unauthenticated flag is true for acme too, although its signature verifies, because a good
  // signature does not vouch for the kid written beside it.
  EXPECT_EQ(json::serialize(j.at("artifacts")),
            R"([{"declared_kid":"staging-artifact-1","declared_kid_is_unauthenticated":true,"id":"acme",)"
            R"("verifies_now":true,"version":"1.0.0"},{"declared_kid":null,"declared_kid_is_unauthenticated":true,)"
            R"("id":"beta","verifies_now":false,"version":"2.0.0"}])");
}

// The message is built as lead, declared kids, middle, advice, tail. Only the kids and the advice
// vary between the cases.
TEST(DoctorTrustAnchor, DesyncMessages) {
  const std::string lead = "TRUST-ANCHOR DESYNC - the installed plugin manifests are signed by ";
  const std::string middle =
      " (declared, unauthenticated) and this binary trusts only `qlm-artifact-1`, `staging-artifact-1`: the "
      "intersection is EMPTY, so every installed plugin is refused at load and its tools silently disappear from the "
      "MCP surface.";
  const std::string tail = " or re-sign the installed plugins with a kid this binary already trusts.";
  struct Case {
    const char* name;
    std::vector<Installed> items;
    std::string message;
  };
  // The advice is chosen by walking the declared kids in sorted order. In the second case
  // beta-artifact-1 comes before dev-artifact-1 although acme, the first plugin, declares dev. In
  // the third, aaa-artifact-1 has no hint and the walk goes on to dev. Without any hint the
  // general advice is used.
  const std::vector<Case> cases = {
      {"no sidecar declares a kid",
       {{"acme", "1.0.0", untrusted()}},
       lead + "no kid at all (the sidecars declare none)" + middle +
           " Install a host whose trust anchor covers that kid," + tail},
      {"the first declared kid with a hint wins",
       {{"acme", "1.0.0", untrusted("dev-artifact-1")}, {"beta", "1.0.0", untrusted("beta-artifact-1")}},
       lead + "kid `beta-artifact-1`, `dev-artifact-1`" + middle +
           " Install a host built with `--features beta-trust`," + tail},
      {"kids without a hint are walked past",
       {{"acme", "1.0.0", untrusted("aaa-artifact-1")}, {"beta", "1.0.0", untrusted("dev-artifact-1")}},
       lead + "kid `aaa-artifact-1`, `dev-artifact-1`" + middle +
           " Install a debug host with QUILLMERE_DEV_ARTIFACT_KEY set (the dev anchor never ships in --release)," +
           tail},
      {"no declared kid has a hint",
       {{"acme", "1.0.0", untrusted("zzz-artifact-1")}},
       lead + "kid `zzz-artifact-1`" + middle + " Install a host whose trust anchor covers that kid," + tail},
  };
  for (const auto& c : cases) {
    TrustStore s(c.items);
    const auto v = verdict_of(s.config());
    // Fatal, since the message compared next belongs to this verdict alone.
    ASSERT_EQ(v.kind, DoctorTrustAnchorKind::anchor_desync) << c.name;
    EXPECT_EQ(dr::trust_anchor_message(v), c.message) << c.name;
    const std::string text = doctor_trust_anchor_render(s.config(), false);
    // The newlines on both sides make sure the message fills a whole row, with nothing in front of
    // the label or after the text.
    EXPECT_NE(text.find("\nWARNING:   " + c.message + "\n"), std::string::npos) << c.name << "\n" << text;
  }
  // A binary with no trusted key at all.
  dr::TrustAnchorVerdict none = dr::trust_anchor_verdict({}, std::vector<dr::InstalledArtifact>{{"acme", "1.0.0", {}, false}});
  EXPECT_NE(dr::trust_anchor_message(none).find("(declared, unauthenticated) and this binary trusts NO "
                                                 "artifact-signing kid at all: the intersection"),
            std::string::npos);
  std::ostringstream out;
  // Rendered straight from the constructed verdict, because the section function would use the
  // keys this binary really has.
  ASSERT_TRUE(dr::render_trust_anchor(none, false, out));
  EXPECT_NE(out.str().find("\nthis binary accepts: (no artifact-signing kid)\n"), std::string::npos);
}

// A sidecar's kid is read leniently: anything but a string member "kid" of an
// object is no kid, and the row still stands.
TEST(DoctorTrustAnchor, MalformedSidecarsLoseOnlyTheKid) {
  // Two of these texts contain the trusted name qlm-artifact-1 without being an object that has a
  // string "kid". Had that name been picked up, the verdict would be signature_failure, so the
  // anchor_desync expected below shows that it was not.
  const std::vector<std::pair<const char*, std::string>> sidecars = {
      {"not JSON", "kid: qlm-artifact-1"},
      {"kid is a number", R"({"kid":7,"sig":"00"})"},
      {"not an object", R"(["qlm-artifact-1"])"},
      {"no kid", R"({"sig":"00"})"},
      {"empty file", ""},
  };
  for (const auto& [name, text] : sidecars) {
    TrustStore s({{"acme", "1.0.0", raw(text)}});
    const auto dirs = store::list_version_dirs(s.store(), "acme", "1.0.0");
    ASSERT_EQ(dirs.size(), 1u);
    // Asks the reader directly first; the text row and the JSON object then show that the lost kid
    // did not cost the artifact its entry.
    EXPECT_EQ(dr::declared_sidecar_kid(dirs[0]), std::nullopt) << name;
    EXPECT_NE(doctor_trust_anchor_render(s.config(), false)
                  .find("  acme             1.0.0      signed by (declared) (none)             verifies now: false\n"),
              std::string::npos)
        << name;
    const auto j = json_of(s.config());
    const auto& a = j.at("artifacts").as_array().at(0).as_object();
    EXPECT_TRUE(a.at("declared_kid").is_null()) << name;
    // The flag stays true even when there is no kid to qualify, so the row's shape does not depend
    // on the sidecar.
    EXPECT_EQ(a.at("declared_kid_is_unauthenticated"), json::value(true)) << name;
    EXPECT_EQ(j.at("verdict"), json::value("anchor_desync")) << name;
  }
  TrustStore s({{"acme", "1.0.0", raw("")}});
  // A sidecar that is absent altogether is handled like a malformed one: no kid, and the artifact
  // is still listed.
  fs::remove(store::list_version_dirs(s.store(), "acme", "1.0.0").at(0) / "manifest.json.sig");
  EXPECT_EQ(verdict_of(s.config()).artifacts.at(0).declared_kid, std::nullopt) << "missing sidecar";
}

TEST(DoctorTrustAnchor, UnlistableStoreIsUnknownNotEmpty) {
  TempDir dir;
  // A regular file where the store belongs: it exists but cannot be listed
  // (a permission-only fixture would not hold for root).
  const fs::path store_path = store::store_root(dir.path());
  write_file(store_path, "not a directory");
  // The reason in parentheses is the system's text for listing something that is not a directory.
  const std::string message =
      "could not check what signed the installed plugins: the plugin store root " + store_path.string() +
      " exists but could not be enumerated (Not a directory). A store that cannot be enumerated reads as an EMPTY "
      "store, which is the very symptom this section diagnoses (every tool gone), so it is reported as unchecked "
      "rather than as a clean machine. Check the ownership and permissions of that directory, and that the volume "
      "holding it is mounted.";
  // The label is UNKNOWN instead of status or WARNING, and no artifact rows come before it.
  EXPECT_EQ(doctor_trust_anchor_render(dir.path(), false),
            "\nPlugin trust anchor\n-------------------\n" + std::string(kAccepts) + "UNKNOWN:   " + message + "\n");
  const auto j = json_of(dir.path());
  EXPECT_EQ(j.at("verdict"), json::value("store_unreadable"));
  // Unknown and not healthy at once, so a reader that looks at healthy alone does not take an
  // unchecked store for a good one.
  EXPECT_EQ(j.at("unknown"), json::value(true));
  EXPECT_EQ(j.at("healthy"), json::value(false));
  EXPECT_TRUE(j.at("artifacts").as_array().empty());
  EXPECT_EQ(j.at("message"), json::value(message));
}

// A plugin directory its reader may not list. Root lists anything, so the
// scan then runs in a child that has become `nobody`.
TEST(DoctorTrustAnchor, UnlistablePluginDirectoryIsUnknown) {
  // beta stays listable throughout, yet the child expects no artifacts at all: one directory that
  // cannot be read voids the whole scan, and no partial list is returned.
  TrustStore s({{"acme", "1.0.0", trusted()}, {"beta", "1.0.0", trusted()}});
  const fs::path acme = s.store() / "acme";
  const std::string want =
      "the installed plugin directory " + acme.string() + " could not be enumerated (Permission denied)";
  const auto traversable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
  // Opens every directory from the store up to the configuration directory, so that acme is the
  // only obstacle for the child. The loop ends because the store lies below config(), which is
  // itself opened before the break.
  for (fs::path p = acme.parent_path();; p = p.parent_path()) {
    fs::permissions(p, traversable, fs::perm_options::add);
    if (p == s.config()) break;
  }
  const bool root = ::geteuid() == 0;
  // Directories above the fixture are left as they are. If they already keep `nobody` out, the
  // scan would fail for another reason than the one tested, so the test is skipped.
  if (root && !quillmere::test::unprivileged_can_reach(acme))
    GTEST_SKIP() << "nobody cannot reach " << acme << " (a private TMPDIR above it)";
  // As root the child becomes another user, so owner-only access is enough to shut it out.
  // Otherwise the child is still the owner, and all bits have to go.
  fs::permissions(acme, root ? fs::perms::owner_all : fs::perms::none);
  // The change of user cannot be undone, so it takes place in a child and the test process keeps
  // its rights.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it. Exit code 3
    // separates a failed switch from a wrong verdict, which gives 1.
    if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    // The result travels in the exit code, since a failed expectation recorded in the child would
    // not reach the parent. _exit skips destructors, which would otherwise remove the fixture
    // while the parent still uses it.
    const auto v = verdict_of(s.config());
    ::_exit(v.kind == DoctorTrustAnchorKind::store_unreadable && v.scan_error == want && v.artifacts.empty() ? 0 : 1);
  }
  int status = 0;
  // Wait before restoring the permissions, or the child could scan a directory that is already
  // readable again.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Restored ahead of the checks on the child, so a fatal failure there does not leave a directory
  // behind that cannot be listed or removed.
  fs::permissions(acme, fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the scan did not report " << want;
  // Its owner lists it: the same store verifies.
  EXPECT_EQ(verdict_of(s.config()).kind, DoctorTrustAnchorKind::all_verified);
}

TEST(DoctorTrustAnchor, LongValuesPushTheRowRight) {
  // The values have 29, 11 and 26 characters against columns of 16, 10 and 18. The widths are
  // minimums: nothing is cut, one space still separates the fields, and the rest of the row moves
  // right.
  TrustStore s({{"a-very-long-plugin-identifier", "10.200.3000", trusted("a-kid-longer-than-eighteen")}});
  EXPECT_NE(doctor_trust_anchor_render(s.config(), false)
                .find("\n  a-very-long-plugin-identifier 10.200.3000 signed by (declared) a-kid-longer-than-eighteen "
                      "verifies now: true\nstatus:    OK - 1 installed artifact(s) verify under this binary's trust "
                      "anchor(s)\n"),
            std::string::npos);
}

// Every version directory is one artifact, also when two of them spell one
// version differently: each is listed once, under the first spelling.
TEST(DoctorTrustAnchor, EveryVersionDirectoryIsOneArtifact) {
  TrustStore s({{"acme", "1.0.0", trusted()}});
  const auto first = store::list_version_dirs(s.store(), "acme", "1.0.0").at(0);
  // The copies keep manifest and sidecar unchanged and so still verify; the directory name is not
  // part of what is signed.
  fs::copy(first, s.store() / "acme" / "1.0.0-ffffffff", fs::copy_options::recursive);
  // "01.0.0" counts as the same version as "1.0.0" but sorts before it, so it becomes the spelling
  // reported for all three.
  fs::copy(first, s.store() / "acme" / "01.0.0-00000000", fs::copy_options::recursive);
  const auto v = verdict_of(s.config());
  // Three directories give three artifacts; equal versions are not merged into one.
  ASSERT_EQ(v.artifacts.size(), 3u);
  for (const auto& a : v.artifacts) {
    EXPECT_EQ(a.id, "acme");
    EXPECT_EQ(a.version, "01.0.0");
    EXPECT_TRUE(a.verifies_now);
  }
  EXPECT_EQ(v.kind, DoctorTrustAnchorKind::all_verified);
}

TEST(DoctorTrustAnchor, FailedWriteIsReturned) {
  TempDir dir;
  std::ostringstream out;
  // Even the short report for an empty configuration has to notice the failed stream, in the text
  // form and in the JSON form.
  out.setstate(std::ios::badbit);
  EXPECT_FALSE(dr::trust_anchor_section(dir.path(), false, out));
  EXPECT_FALSE(dr::trust_anchor_section(dir.path(), true, out));
}

}  // namespace

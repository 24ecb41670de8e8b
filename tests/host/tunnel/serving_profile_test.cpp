// Loading the profile a tunnel serves: each start refusal in its order, with
// its class and text, and the flags of a profile that may be served.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include <chrono>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "host/command_hint.hpp"
#include "host/artifact_key.hpp"
#include "host/tunnel/startup.hpp"
#include "host/tunnel/tunnel.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace tn = quillmere::host::tunnel;
namespace qh = quillmere::host;
using quillmere::test::TempDir;
using quillmere::test::write_file;
using ServingProfileKind = tn::RemoteStartError::Kind;

const std::string kServingProfileSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

// Derives the public half of the seed and returns it as the only trust anchor. A block signed with
// the same seed then verifies against this list, and one signed with another seed does not.
std::vector<tn::RemoteVerifyKey> serving_profile_keys_for(const std::string& seed_hex) {
  auto seed = qh::artifact_key::decode_key_hex(seed_hex).value();
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  tn::RemoteVerifyKey key{"test", {}};
  // OpenSSL reads this as the buffer size and writes back the length used. An Ed25519 public key
  // takes exactly 32 bytes.
  std::size_t len = 32;
  EVP_PKEY_get_raw_public_key(k, key.public_key.data(), &len);
  EVP_PKEY_free(k);
  return {key};
}

// The text ends inside the [remote] table, so whatever is appended next still belongs to that
// table.
const std::string kRemote =
    "\n[remote]\nschema = 1\nport = 9443\nissuer = \"https://idp.example\"\naudience = \"aud-1\"\n";
// subjects has to come before [[remote.expose]], because in TOML a key belongs to the last table
// header above it.
const std::string kExposed = kRemote +
                             "subjects = [\"s1\"]\n\n[[remote.expose]]\ntool = \"acme_read\"\nartifact_digest = "
                             "\"sha256:aa\"\nschema_digest = \"sha256:bb\"\n\n[remote.expose.constrain]\ncompany_id = 7\n";

// GoogleTest builds a new fixture for each test, so each starts with its own directory. tmp must
// stay declared before config, which is initialised from its path.
class ServingProfile : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path config = tmp.path();
  std::vector<tn::RemoteVerifyKey> keys = serving_profile_keys_for(kServingProfileSeedHex);
  tn::RemoteSigningKey key = *tn::parse_signing_key("k1:" + kServingProfileSeedHex);

  // The bound profiles name alice as their identity, so her file is written before any test body
  // runs.
  void SetUp() override { write_file(config / "identities" / "alice.toml", "kind = \"human\"\nstatus = \"active\"\n"); }

  // Writes the profile, signs whatever block it has and sets the marker.
  void enabled(const std::string& id, const std::string& body) {
    write_file(config / "profiles" / (id + ".toml"), body);
    auto p = qh::profile::resolve_profile(id, config);
    // A failed ASSERT leaves only this helper; the calling test carries on and fails later at its
    // own checks.
    ASSERT_TRUE(p.has_value()) << p.error().text();
    // A profile without a [remote] block has nothing to sign but still gets its marker, so "local"
    // is refused for the absent block and not for a missing marker.
    if (p->remote) {
      ASSERT_TRUE(tn::sign_remote_config(config, id, *p->remote, key).has_value());
    }
    write_file(tn::remote_enabled_path(config, id), "");
  }
};

// Each profile is spoiled at one point and otherwise prepared like a served one, so the error kind
// shows which check stopped it.
TEST_F(ServingProfile, RefusalsInOrder) {
  const std::string bound = "kind = \"instance\"\nidentity_id = \"alice\"\n";
  enabled("ok", bound + kExposed);
  const std::string other = "\n[remote]\nschema = 1\nport = ";
  enabled("tmpl", "kind = \"template\"\n" + other + "9460\nissuer = \"https://idp.example\"\naudience = \"t\"\n");
  enabled("unbound", "kind = \"instance\"\n" + other + "9461\nissuer = \"https://idp.example\"\naudience = \"u\"\n");
  enabled("local", bound);
  // Resolving and signing accept schema 2; the number is refused only when the profile is loaded
  // for serving.
  enabled("schema2", bound + "\n[remote]\nschema = 2\nport = 9450\nissuer = \"https://idp.example\"\naudience = \"a2\"\n");
  enabled("tampered", bound + "\n[remote]\nschema = 1\nport = 9451\nissuer = \"https://idp.example\"\naudience = \"a3\"\n");
  // Rewrites the profile after signing, with one subject added. The old signature and the marker
  // both remain, so only the mismatch between block and signature can cause the refusal.
  write_file(config / "profiles" / "tampered.toml",
             bound + "\n[remote]\nschema = 1\nport = 9451\nissuer = \"https://idp.example\"\naudience = \"a3\"\n"
                     "subjects = [\"intruder\"]\n");
  enabled("unsigned", bound + "\n[remote]\nschema = 1\nport = 9452\nissuer = \"https://idp.example\"\naudience = \"a4\"\n");
  fs::remove(tn::remote_sig_path(config, "unsigned"));
  // Disabled, then re-signed by an edit: signed, but not to be served.
  enabled("resigned", bound + "\n[remote]\nschema = 1\nport = 9453\nissuer = \"https://idp.example\"\naudience = \"a5\"\n");
  fs::remove(tn::remote_enabled_path(config, "resigned"));

  struct Case {
    std::string id;
    ServingProfileKind kind;
    // Only the start is compared, because "cannot start the remote tunnel: " is shared by three
    // different causes.
    std::string text_start;
  };
  const Case cases[] = {
      {"missing", ServingProfileKind::ProfileUnavailable, "cannot start the remote tunnel: "},
      {"tmpl", ServingProfileKind::ProfileUnavailable, "cannot start the remote tunnel: "},
      {"unbound", ServingProfileKind::ProfileUnavailable, "cannot start the remote tunnel: "},
      {"local", ServingProfileKind::NoRemoteBlock, "this profile has no [remote] block"},
      {"schema2", ServingProfileKind::SchemaMismatch, "the [remote] block declares schema 2, but this host understands schema 1"},
      {"tampered", ServingProfileKind::NotSigned, "the [remote] block is not signed by a trusted anchor"},
      {"unsigned", ServingProfileKind::NotSigned, "the [remote] block is not signed by a trusted anchor"},
      {"resigned", ServingProfileKind::NotEnabled,
       "the remote tunnel is not enabled for this profile (the enable ceremony has not run) — run `" +
           quillmere::host::program_command("transport tunnel enable --profile <id> --confirm") + "`."},
  };
  for (const auto& k : cases) {
    auto loaded = tn::load_serving_profile(config, k.id, keys);
    ASSERT_FALSE(loaded.has_value()) << k.id;
    EXPECT_EQ(loaded.error().kind, k.kind) << k.id << ": " << tn::start_error_text(loaded.error());
    EXPECT_TRUE(tn::start_error_text(loaded.error()).starts_with(k.text_start))
        << k.id << ": " << tn::start_error_text(loaded.error());
  }
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((tn::RemoteStartError{ServingProfileKind::NotEnabled, {}, 0}.class_name()), "remote_not_enabled");

  auto ok = tn::load_serving_profile(config, "ok", keys);
  ASSERT_TRUE(ok.has_value()) << tn::start_error_text(ok.error());
  EXPECT_EQ(ok->profile.id, "ok");
  EXPECT_EQ(ok->port, 9443);
  EXPECT_FALSE(ok->subjects_empty);
  EXPECT_FALSE(ok->exposure_empty);
  EXPECT_TRUE(ok->policy->exposure.contains("acme_read"));
  // Verified against other anchors, the same block is not signed.
  auto foreign = tn::load_serving_profile(config, "ok", serving_profile_keys_for(std::string(64, '1')));
  // Sixty-four "1" digits decode to 32 bytes of 0x11, a well-formed seed that yields a different
  // public key.
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().kind, ServingProfileKind::NotSigned);
}

// Having no subjects and no exposed tools is no reason to refuse the start; the two flags report
// it to the caller.
TEST_F(ServingProfile, EmptyListsStillServe) {
  enabled("bare", "kind = \"instance\"\nidentity_id = \"alice\"\n" + kRemote);
  auto loaded = tn::load_serving_profile(config, "bare", keys);
  ASSERT_TRUE(loaded.has_value()) << tn::start_error_text(loaded.error());
  EXPECT_TRUE(loaded->subjects_empty);
  EXPECT_TRUE(loaded->exposure_empty);
}

// The policy watch stops the tunnel for every change of what was verified,
// including the bound identity, which the digest does not cover; an unchanged
// install keeps it running.
TEST_F(ServingProfile, PolicyWatchStopsOnEveryChange) {
  using namespace std::chrono_literals;
  // iss equals the issuer in kRemote, and the baseline below lists the sub value "bound" for this
  // identity.
  const std::string identity =
      "kind = \"human\"\nstatus = \"active\"\n\n[[oidc_subjects]]\niss = \"https://idp.example\"\nsub = \"bound\"\n";
  struct Row {
    const char* name;
    std::function<void()> change;  // nothing: no change
  };
  const Row rows[] = {
      {"nothing changes", {}},
      {"marker removed", [&] { fs::remove(tn::remote_enabled_path(config, "p")); }},
      {"sidecar removed", [&] { fs::remove(tn::remote_sig_path(config, "p")); }},
      {"hand edit of a pin", [&] {
         // Works on a copy, as kExposed is shared by the rows. "company_id = 7" is 14 characters
         // long, and the file is not signed again after the edit.
         std::string edited = kExposed;
         edited.replace(edited.find("company_id = 7"), 14, "company_id = 8");
         write_file(config / "profiles" / "p.toml", "kind = \"instance\"\nidentity_id = \"alice\"\n" + edited);
       }},
      {"identity disabled", [&] {
         write_file(config / "identities" / "alice.toml",
                    "kind = \"human\"\nstatus = \"disabled\"\n\n[[oidc_subjects]]\niss = \"https://idp.example\"\n"
                    "sub = \"bound\"\n");
       }},
      {"identity subject removed", [&] {
         write_file(config / "identities" / "alice.toml", "kind = \"human\"\nstatus = \"active\"\n");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Identity, profile, signature and marker are all written anew, so the damage done by one row
    // does not reach the next.
    write_file(config / "identities" / "alice.toml", identity);
    enabled("p", "kind = \"instance\"\nidentity_id = \"alice\"\n" + kExposed);
    const auto baseline = tn::watched_state(config, "p");
    // These checks stand before the thread starts: returning early with a joinable std::thread
    // would terminate the program.
    ASSERT_TRUE(baseline.digest.has_value());
    ASSERT_TRUE(baseline.runnable);
    ASSERT_EQ(baseline.identity_subjects, std::vector<std::string>{"bound"});

    boost::asio::io_context io;
    // Without the guard, run() could return before the watch is spawned, as the context would have
    // no work yet.
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto token = std::make_shared<tn::StopToken>();
    // The baseline was taken before the change, so a change made before the first check still
    // differs from it.
    tn::spawn_policy_watch(io.get_executor(), config, "p", baseline, 50ms, token);
    if (row.change) row.change();
    // A changed row may take up to 10 seconds but leaves the loop as soon as the token is
    // cancelled. The unchanged row waits the full 400 ms, room for about eight checks at 50 ms.
    const auto end = std::chrono::steady_clock::now() + (row.change ? 10s : 400ms);
    while (!token->cancelled() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(token->cancelled(), bool(row.change));
    token->cancel();  // ends an idle watch
    // Without this, run() would keep waiting for work and the join below would never return.
    work.reset();
    runner.join();  // the watch's task ended with the token
  }
}

// The environment can shorten the watch's interval, never lengthen it or stop it.
TEST(TunnelWatchInterval, OnlyAShorterWholeNumberOfMillisecondsIsTaken) {
  using namespace std::chrono_literals;
  // Whole numbers from 100 to 30000 are taken, both ends included. Anything else falls back to
  // 30000 and is not moved to the nearest limit: 99 gives 30000, not 100. The twenty-digit value
  // is too large for 64 bits and falls back as well.
  const std::pair<std::optional<std::string_view>, std::chrono::milliseconds> rows[] = {
      {std::nullopt, 30000ms}, {"", 30000ms},      {"500", 500ms},      {"100", 100ms},     {"30000", 30000ms},
      {"99", 30000ms},         {"0", 30000ms},     {"30001", 30000ms},  {"600000", 30000ms}, {"-5", 30000ms},
      {"5s", 30000ms},         {" 500", 30000ms},  {"99999999999999999999", 30000ms},
  };
  for (const auto& [value, expected] : rows) {
    // "(unset)" separates the absent value from the empty string in a failure message.
    EXPECT_EQ(tn::policy_watch_interval(value), expected) << (value ? std::string(*value) : "(unset)");
  }
}

}  // namespace

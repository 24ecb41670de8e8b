// The signed `[remote]` block: its canonical bytes, the signing-key text, the
// sidecar reader, the verified effective policy and the digest a running
// tunnel watches. Blocks are signed with a test seed whose public half is the
// only verify key, so the tests do not depend on the build's anchor (one test
// checks that the development seed of this build matches its anchor).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/artifact_key.hpp"
#include "host/tunnel/tunnel.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace tn = quillmere::host::tunnel;
using quillmere::host::profile::ConstraintValue;
using quillmere::host::profile::ExposeEntry;
using quillmere::host::profile::ExposeMode;
using quillmere::host::profile::RemoteConfig;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// A sample block is signed into a temporary config directory, then one input at a time is changed
// to see whether verification still accepts it and which error kind it gives. Signing writes a
// sidecar bound to the installation's id and to a sequence kept per profile; verification compares
// both with the installation record and checks the signature over the block's canonical form.
// Because each signing raises the sequence, the order of steps inside a test matters. The
// canonical text and the key text are also tested alone, and the last test covers the digest,
// which changes with its inputs without verifying them.
const std::string kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

// The public half of a seed, as a verify-key list.
std::vector<tn::RemoteVerifyKey> keys_for(const std::string& seed_hex) {
  // value() throws if the text is not valid key hex, so a mistyped seed stops the test here.
  auto seed = quillmere::host::artifact_key::decode_key_hex(seed_hex).value();
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  tn::RemoteVerifyKey key{"test", {}};
  // Holds the buffer size going in and the written size coming out; an Ed25519 public key is 32
  // bytes.
  std::size_t len = 32;
  EVP_PKEY_get_raw_public_key(k, key.public_key.data(), &len);
  EVP_PKEY_free(k);
  return {key};
}

std::map<std::string, ConstraintValue> pin(std::int64_t company) { return {{"company_id", company}}; }

// Subjects and tools are out of order on purpose, so that sorting shows in the canonical text.
// Later tests edit by index: expose[0] is psa_b, pinned to 7 in read mode, and expose[1] is psa_a,
// pinned to 8 in propose mode.
RemoteConfig sample() {
  RemoteConfig c;
  c.port = 9443;
  c.issuer = "https://idp.example";
  c.audience = "aud-1";
  c.subjects = {"u2", "u1"};
  c.expose = {{"psa_b", "sha256:aa", "sha256:bb", pin(7), ExposeMode::read},
              {"psa_a", "sha256:cc", "sha256:dd", pin(8), ExposeMode::propose}};
  return c;
}

class RemotePolicyTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Initialised from tmp, so it must stay declared after it. keys and key below come from the same
  // seed, which is why whatever sign() writes can be verified with keys.
  fs::path config = tmp.path();
  std::vector<tn::RemoteVerifyKey> keys = keys_for(kSeedHex);
  tn::RemoteSigningKey key = *tn::parse_signing_key("k1:" + kSeedHex);

  void SetUp() override { fs::create_directories(config / "profiles"); }

  // A failed ASSERT leaves only this helper; the calling test carries on.
  void sign(const std::string& id, const RemoteConfig& c) { ASSERT_TRUE(tn::sign_remote_config(config, id, c, key)); }
  std::string sidecar(const std::string& id = "p") { return read_file(tn::remote_sig_path(config, id)); }
  // Drops the reason for a refusal. Tests that care about the error kind call verify_remote_policy
  // themselves.
  bool verifies(const std::string& id, const RemoteConfig& c) {
    return tn::verify_remote_policy(config, id, c, keys).has_value();
  }
};

TEST(RemoteCanonical, FixedOrderSortedListsAndEscapes) {
  RemoteConfig c = sample();
  // The repeated u2 is dropped and the rest sorted. The last subject sorts after u2 because its
  // first UTF-8 byte is above 'u'; in the output its é stays as it is, while the quote and the
  // newline are escaped.
  c.subjects = {"u2", "u1", "u2", "é\"\n"};
  // A second psa_a entry, to show that entries of one tool keep their list order: cc comes before
  // ee. Constraint names are sorted, and list values are sorted without repeats, so {3, 1, 3}
  // becomes [1,3].
  c.expose.push_back({"psa_a", "sha256:ee", "sha256:ff",
                      std::map<std::string, ConstraintValue>{{"z", std::vector<std::int64_t>{3, 1, 3}},
                                                             {"b", std::vector<std::string>{"b", "a", "b"}},
                                                             {"a", true},
                                                             {"n", std::int64_t{-4}}},
                      ExposeMode::read});
  // No constraints here and an empty table in the next entry give the same text, "constrain":{}.
  c.expose.push_back({"psa_c", "d1", "d2", std::nullopt, ExposeMode::read});
  c.expose.push_back({"psa_d", "d1", "d2", std::map<std::string, ConstraintValue>{}, ExposeMode::read});
  EXPECT_EQ(tn::canonical_remote_config("p", c),
            "{\"profile_id\":\"p\",\"schema\":1,\"port\":9443,\"issuer\":\"https://idp.example\",\"audience\":"
            "\"aud-1\",\"subjects\":[\"u1\",\"u2\",\"é\\\"\\n\"],\"expose\":["
            "{\"tool\":\"psa_a\",\"artifact_digest\":\"sha256:cc\",\"schema_digest\":\"sha256:dd\",\"constrain\":{"
            "\"company_id\":8},\"mode\":\"propose\"},"
            "{\"tool\":\"psa_a\",\"artifact_digest\":\"sha256:ee\",\"schema_digest\":\"sha256:ff\",\"constrain\":{"
            "\"a\":true,\"b\":[\"a\",\"b\"],\"n\":-4,\"z\":[1,3]},\"mode\":\"read\"},"
            "{\"tool\":\"psa_b\",\"artifact_digest\":\"sha256:aa\",\"schema_digest\":\"sha256:bb\",\"constrain\":{"
            "\"company_id\":7},\"mode\":\"read\"},"
            "{\"tool\":\"psa_c\",\"artifact_digest\":\"d1\",\"schema_digest\":\"d2\",\"constrain\":{},\"mode\":"
            "\"read\"},"
            "{\"tool\":\"psa_d\",\"artifact_digest\":\"d1\",\"schema_digest\":\"d2\",\"constrain\":{},\"mode\":"
            "\"read\"}]}");
}

TEST(RemoteSigningKey, KeyTexts) {
  struct Case {
    std::string text;
    std::optional<std::string> kid;  // nothing: refused
  };
  const std::string upper = "9D61B19DEFFD5A60BA844AF492EC2CC44449C5697B326919703BAC031CAE7F60";
  // Text without a colon gets the default key id, whereas a leading colon gives an empty one.
  // "a:b:" leaves "b:" in front of the digits, which is not hex. The seed must be exactly 64 hex
  // digits: 63 and 66 are refused, and so are a newline, a leading space and "zz" in a text of the
  // right length. Nothing is trimmed.
  const Case cases[] = {
      {kSeedHex, "dev-remote-config"},
      {"ops-2026:" + kSeedHex, "ops-2026"},
      {":" + kSeedHex, ""},
      {"a:b:" + kSeedHex, std::nullopt},  // split at the first colon
      {upper, "dev-remote-config"},
      {kSeedHex.substr(1), std::nullopt},
      {kSeedHex + "\n", std::nullopt},
      {" " + kSeedHex, std::nullopt},
      {kSeedHex + "00", std::nullopt},
      {kSeedHex.substr(2) + "zz", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto k = tn::parse_signing_key(c.text);
    ASSERT_EQ(k.has_value(), c.kid.has_value()) << c.text;
    if (!k) continue;
    EXPECT_EQ(k->kid(), *c.kid);
    // Encoding gives lower case, so the upper-case text must come back as kSeedHex as well.
    EXPECT_EQ(quillmere::host::artifact_key::encode_hex(k->seed()), kSeedHex);
  }
}

TEST(RemoteSigningKey, TheDevelopmentSeedMatchesTheBuildsAnchor) {
  const std::string seed = QUILLMERE_DEV_REMOTE_CONFIG_SEED_HEX;
  // A build without a development seed has nothing to compare with its anchor, so the test is
  // skipped rather than failed.
  if (seed.empty()) GTEST_SKIP() << "built with a provisioned anchor";
  const auto anchor = tn::remote_config_verify_key();
  ASSERT_EQ(anchor.size(), 1u);
  EXPECT_EQ(anchor[0].kid, "remote-config-staging-1");
  EXPECT_EQ(anchor[0].public_key, keys_for(seed)[0].public_key);
  // Four digits are only 2 bytes, too short for a key; the answer is an empty list, with which no
  // signature can verify.
  EXPECT_TRUE(tn::verify_keys_from_hex("abcd").empty());
}

TEST_F(RemotePolicyTest, WhatTheSignatureCovers) {
  const RemoteConfig base = sample();
  sign("p", base);
  const std::string sig = sidecar();
  const auto record = tn::read_remote_install(config);
  ASSERT_TRUE(record && *record);
  // The directory is new, so this first signing creates the installation record and uses sequence
  // 1.
  const std::string head = "{\"kid\":\"k1\",\"install_id\":\"" + (*record)->install_id + "\",\"sequence\":1,\"sig\":\"";
  EXPECT_TRUE(sig.starts_with(head)) << sig;
  // An Ed25519 signature is 64 bytes, hence 128 hex digits; the other 2 characters are the closing
  // quote and brace, so no newline follows.
  EXPECT_EQ(sig.size(), head.size() + 128 + 2);

  struct Case {
    const char* name;
    void (*edit)(RemoteConfig&);
    bool verifies;
  };
  // The first two edits vanish in the canonical form, which sorts subjects, drops repeats and
  // orders entries by tool. Each of the others changes a signed value, down to one slash at the
  // end of the issuer.
  const Case cases[] = {
      {"subjects reordered and repeated", [](RemoteConfig& c) { c.subjects = {"u1", "u2", "u1"}; }, true},
      {"entries of different tools reordered", [](RemoteConfig& c) { std::swap(c.expose[0], c.expose[1]); }, true},
      {"a subject added", [](RemoteConfig& c) { c.subjects.push_back("u3"); }, false},
      {"issuer", [](RemoteConfig& c) { c.issuer += "/"; }, false},
      {"port", [](RemoteConfig& c) { c.port = 9444; }, false},
      {"audience", [](RemoteConfig& c) { c.audience = "aud-2"; }, false},
      {"entry removed", [](RemoteConfig& c) { c.expose.pop_back(); }, false},
      {"pin changed", [](RemoteConfig& c) { c.expose[0].constrain = pin(70); }, false},
      {"mode changed", [](RemoteConfig& c) { c.expose[0].mode = ExposeMode::propose; }, false},
      {"digest changed", [](RemoteConfig& c) { c.expose[1].schema_digest = "sha256:de"; }, false},
      {"schema", [](RemoteConfig& c) { c.schema = 2; }, false},
  };
  for (const auto& c : cases) {
    // Each edit starts from a fresh copy, so a result comes from that one change.
    RemoteConfig edited = base;
    c.edit(edited);
    EXPECT_EQ(verifies("p", edited), c.verifies) << c.name;
    if (c.verifies) {
      EXPECT_EQ(tn::canonical_remote_config("p", edited), tn::canonical_remote_config("p", base));
    } else {
      // The sidecar's id and sequence still match the record, so the only thing wrong is the
      // signature over the changed block.
      EXPECT_EQ(tn::verify_remote_policy(config, "p", edited, keys).error().kind,
                tn::RemoteVerifyError::Kind::BadSignature)
          << c.name;
    }
  }

  // Re-signing the unchanged block signs the next sequence: the earlier
  // sidecar put back is superseded, and one of another installation (its
  // record gone, a new install id made) is refused.
  sign("p", base);
  EXPECT_NE(sidecar(), sig);
  EXPECT_TRUE(verifies("p", base));
  const std::string second = sidecar();
  // The record now stands at sequence 2 for p, so the sidecar with sequence 1 is refused although
  // its signature fits the block.
  write_file(tn::remote_sig_path(config, "p"), sig);
  EXPECT_EQ(tn::verify_remote_policy(config, "p", base, keys).error().kind, tn::RemoteVerifyError::Kind::Superseded);
  // With the record gone there is no id to match, so even the newest sidecar is refused.
  fs::remove(tn::remote_install_path(config));
  write_file(tn::remote_sig_path(config, "p"), second);
  EXPECT_EQ(tn::verify_remote_policy(config, "p", base, keys).error().kind,
            tn::RemoteVerifyError::Kind::OtherInstallation);
  // Signing q creates a record with a new install id, while p's sidecar still names the old one.
  // Signing p again below binds it to the new id, so the next steps start from a valid state.
  sign("q", base);  // a new installation record
  EXPECT_EQ(tn::verify_remote_policy(config, "p", base, keys).error().kind,
            tn::RemoteVerifyError::Kind::OtherInstallation);
  sign("p", base);

  // A deleted profile's last list, put back with its sidecar for a profile
  // created again under the id, is superseded; another profile's stays.
  sign("q", base);
  // p's newest sidecar, accepted until the profile is forgotten. Its sequence must not become
  // valid again afterwards, or an old list could return with a profile created later under the
  // same id.
  const std::string last = sidecar();
  tn::forget_profile(config, "p");
  write_file(tn::remote_sig_path(config, "p"), last);
  EXPECT_EQ(tn::verify_remote_policy(config, "p", base, keys).error().kind, tn::RemoteVerifyError::Kind::Superseded);
  EXPECT_TRUE(verifies("q", base));
  // Forgetting a profile does not block its id: a fresh signature gets a sequence that verifies.
  sign("p", base);
  EXPECT_TRUE(verifies("p", base));

  // Another profile's block and sidecar do not verify here: the id is signed.
  write_file(tn::remote_sig_path(config, "q"), sig);
  EXPECT_FALSE(verifies("q", base));
  // No key, no sidecar.
  EXPECT_EQ(tn::verify_remote_policy(config, "p", base, {}).error().kind, tn::RemoteVerifyError::Kind::BadSignature);
  // A missing sidecar has its own kind, Unsigned, while one that is present but doesn't fit is
  // BadSignature.
  fs::remove(tn::remote_sig_path(config, "p"));
  auto unsigned_ = tn::verify_remote_policy(config, "p", base, keys);
  ASSERT_FALSE(unsigned_.has_value());
  EXPECT_EQ(unsigned_.error().kind, tn::RemoteVerifyError::Kind::Unsigned);
  EXPECT_EQ(unsigned_.error().class_name(), "remote_config_unsigned");
}

TEST_F(RemotePolicyTest, SameToolEntriesKeepTheirOrderAndTheLastWins) {
  RemoteConfig c = sample();
  // The policy holds one entry per tool, so three entries become two. For t_x the later one
  // replaces the earlier completely: digest "b" is kept, and pin(1) is not carried over to it.
  c.expose = {{"t_x", "a", "s", pin(1), ExposeMode::read},
              {"t_x", "b", "s", std::map<std::string, ConstraintValue>{}, ExposeMode::propose},
              {"t_y", "c", "s", std::nullopt, ExposeMode::read}};
  sign("p", c);
  auto policy = tn::verify_remote_policy(config, "p", c, keys);
  ASSERT_TRUE(policy.has_value());
  ASSERT_EQ((*policy)->exposure.size(), 2u);
  EXPECT_EQ((*policy)->exposure.at("t_x").artifact_digest, "b");
  EXPECT_FALSE((*policy)->exposure.at("t_x").constrain.has_value());  // empty table: none kept
  EXPECT_FALSE((*policy)->exposure.at("t_y").constrain.has_value());

  RemoteConfig swapped = c;
  // Swapped, the entry with digest "a" and pin(1) would win, a different policy. That is why order
  // within one tool is signed, while order between tools is not.
  std::swap(swapped.expose[0], swapped.expose[1]);
  EXPECT_NE(tn::canonical_remote_config("p", swapped), tn::canonical_remote_config("p", c));
  EXPECT_FALSE(verifies("p", swapped));
}

TEST_F(RemotePolicyTest, SidecarForms) {
  const RemoteConfig c = sample();
  sign("p", c);
  const std::string written = sidecar();
  // The 7 skips the characters of "sig":" so that exactly the 128 hex digits are taken.
  const std::string hex = written.substr(written.find("\"sig\":\"") + 7, 128);
  std::string upper = hex;
  // toupper is undefined for negative values, which a plain char can have, hence the cast.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string text;
    bool verifies;
  };
  // The binding the list was signed with, in every form but the last ones.
  const auto record = tn::read_remote_install(config);
  ASSERT_TRUE(record && *record);
  // Ends with a comma so that each case can go on with its own members. The sequence is 1 because
  // p was signed once in a new directory.
  const std::string bound = "\"install_id\":\"" + (*record)->install_id + "\",\"sequence\":1,";
  // Accepted are upper-case digits, spaces around them inside the string, unknown members and any
  // kid, even a number: the kid is not part of what is verified. Refused are a repeated sig,
  // anything after the object, 127, 129 or 130 digits, a sig that is missing or not a string, an
  // array, and an empty file.
  const Case cases[] = {
      {"{" + bound + "\"sig\":\"" + upper + "\"}", true},
      {" \n{ \"extra\": [1, {\"x\": null}], " + bound + "\"sig\" : \" " + hex + " \", \"kid\": 5 }\n", true},
      {"{" + bound + "\"sig\":\"" + hex + "\",\"kid\":\"whatever\"}", true},
      {"{" + bound + "\"sig\":\"" + hex + "\",\"sig\":\"" + hex + "\"}", false},
      {"{" + bound + "\"sig\":\"" + hex + "\"} x", false},
      {"{" + bound + "\"sig\":\"" + hex + "\"}{}", false},
      {"{" + bound + "\"sig\":\"" + hex.substr(1) + "\"}", false},
      {"{" + bound + "\"sig\":\"" + hex + "00\"}", false},
      {"{" + bound + "\"sig\":\"" + hex + "0\"}", false},
      {"{" + bound + "\"kid\":\"k1\"}", false},
      {"{" + bound + "\"sig\":5}", false},
      {"[\"" + hex + "\"]", false},
      {"", false},
      // The signature alone, or with another sequence or install id: not what was signed.
      {"{\"sig\":\"" + hex + "\"}", false},
      {"{\"install_id\":\"" + (*record)->install_id + "\",\"sequence\":2,\"sig\":\"" + hex + "\"}", false},
      {"{\"install_id\":\"" + std::string(32, '0') + "\",\"sequence\":1,\"sig\":\"" + hex + "\"}", false},
  };
  for (const auto& k : cases) {
    write_file(tn::remote_sig_path(config, "p"), k.text);
    auto r = tn::verify_remote_policy(config, "p", c, keys);
    EXPECT_EQ(r.has_value(), k.verifies) << k.text;
    if (!r) {
      // Even an empty file is BadSignature, since Unsigned is kept for a sidecar that doesn't
      // exist.
      EXPECT_EQ(r.error().kind, tn::RemoteVerifyError::Kind::BadSignature) << k.text;
    }
  }
}

TEST_F(RemotePolicyTest, IdentitySubjectsJoinUntilTheIdentityIsDisabled) {
  // Alice has one subject at the block's issuer and one at another. Only the first may join,
  // because a subject has meaning only together with its issuer.
  write_file(config / "identities" / "alice.toml",
             "kind = \"human\"\nstatus = \"active\"\n\n[[oidc_subjects]]\niss = \"https://idp.example\"\nsub = "
             "\"bound-sub\"\n\n[[oidc_subjects]]\niss = \"https://other.example\"\nsub = \"elsewhere\"\n");
  write_file(config / "profiles" / "p.toml", "kind = \"instance\"\nidentity_id = \"alice\"\n");
  const RemoteConfig c = sample();
  sign("p", c);
  auto policy = tn::verify_remote_policy(config, "p", c, keys);
  ASSERT_TRUE(policy.has_value());
  EXPECT_TRUE((*policy)->has_subject("bound-sub"));
  EXPECT_TRUE((*policy)->has_subject("u1"));
  EXPECT_FALSE((*policy)->has_subject("elsewhere"));
  // Subjects are compared exactly, so neither a change of case nor a leading space matches u1.
  EXPECT_FALSE((*policy)->has_subject("U1"));
  EXPECT_FALSE((*policy)->has_subject(" u1"));

  // The block is not signed again. Subjects from the identity lie outside the signature and are
  // read at each verification, so disabling the person takes effect at once, while the signed u2
  // stays.
  write_file(config / "identities" / "alice.toml",
             "kind = \"human\"\nstatus = \"disabled\"\n\n[[oidc_subjects]]\niss = \"https://idp.example\"\nsub = "
             "\"bound-sub\"\n");
  auto later = tn::verify_remote_policy(config, "p", c, keys);
  ASSERT_TRUE(later.has_value());
  EXPECT_FALSE((*later)->has_subject("bound-sub"));
  EXPECT_TRUE((*later)->has_subject("u2"));
}

TEST_F(RemotePolicyTest, TheEffectivePolicyDigestSeesEveryInput) {
  write_file(config / "profiles" / "p.toml",
             "kind = \"instance\"\n\n[remote]\nschema = 1\nport = 9443\nissuer = \"https://idp.example\"\n"
             "audience = \"aud-1\"\n");
  // With no sidecar, marker or installation record there is still a digest: absence is one of the
  // states it covers.
  auto absent = tn::effective_policy_digest(config, "p");
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(tn::effective_policy_digest(config, "p"), absent);  // stable

  // An invalid sidecar changes it too: nothing is verified here.
  write_file(tn::remote_sig_path(config, "p"), "junk");
  auto with_sig = tn::effective_policy_digest(config, "p");
  EXPECT_NE(with_sig, absent);
  // The marker counts as an input in its own right. Removing it brings back the earlier digest, so
  // the value depends on the present files and not on their history.
  write_file(tn::remote_enabled_path(config, "p"), "1");
  auto with_marker = tn::effective_policy_digest(config, "p");
  EXPECT_NE(with_marker, with_sig);
  fs::remove(tn::remote_enabled_path(config, "p"));
  EXPECT_EQ(tn::effective_policy_digest(config, "p"), with_sig);
  // The installation record as it bears on this profile: its install id and
  // this profile's sequence, never another profile's.
  const std::string id = std::string(32, 'a');
  write_file(tn::remote_install_path(config), R"({"install_id":")" + id + R"(","sequences":{"q":3}})");
  auto with_record = tn::effective_policy_digest(config, "p");
  EXPECT_NE(with_record, with_sig);
  // Only q's sequence moves, from 3 to 4, and p's digest must hold still; otherwise signing one
  // profile would look like a policy change to the tunnel of another.
  write_file(tn::remote_install_path(config), R"({"install_id":")" + id + R"(","sequences":{"q":4}})");
  EXPECT_EQ(tn::effective_policy_digest(config, "p"), with_record);
  // Now p has a sequence of its own, which does bear on this digest.
  write_file(tn::remote_install_path(config), R"({"install_id":")" + id + R"(","sequences":{"p":4,"q":4}})");
  EXPECT_NE(tn::effective_policy_digest(config, "p"), with_record);
  fs::remove(tn::remote_install_path(config));
  EXPECT_EQ(tn::effective_policy_digest(config, "p"), with_sig);
  // A changed block changes it; a profile that cannot be read or has no block has none.
  write_file(config / "profiles" / "p.toml",
             "kind = \"instance\"\n\n[remote]\nschema = 1\nport = 9444\nissuer = \"https://idp.example\"\n"
             "audience = \"aud-1\"\n");
  // The sidecar is still "junk" and the record is gone, as when with_sig was taken, so the port
  // alone makes the difference.
  EXPECT_NE(tn::effective_policy_digest(config, "p"), with_sig);
  write_file(config / "profiles" / "p.toml", "kind = \"instance\"\n");
  EXPECT_FALSE(tn::effective_policy_digest(config, "p").has_value());
  // A number where kind should be text makes the profile unreadable; the answer is no digest at
  // all, not one that could be mistaken for a valid state.
  write_file(config / "profiles" / "p.toml", "kind = 5\n");
  EXPECT_FALSE(tn::effective_policy_digest(config, "p").has_value());
}

}  // namespace

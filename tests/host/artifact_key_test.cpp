/*
 * Checks how a manifest's detached signature is accepted or refused. A test signs fixed manifest
 * text, wraps the hex signature in a JSON sidecar and hands both, with a key set, to
 * verify_sidecar, which returns the id of the first key that verifies or an error whose kind and
 * text are compared. Signatures from sign_hex verify under the staging key, so that id is the
 * expected answer for the embedded set. The hex, key-loading and verdict-keeping helpers beneath
 * that path are also tested directly, mostly through tables of cases. No state passes between
 * tests except the verdicts kept by the process.
 */
#include "host/artifact_key.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "host/artifact_keys_embedded.hpp"
#include "tests/support/sign.hpp"

namespace ak = quillmere::host::artifact_key;
using ArtifactKeyKind = ak::SignatureError::Kind;

namespace {

// The signature covers these exact bytes, so even a change of spacing here makes a different
// message.
const std::string kManifest = R"({"name":"demo","version":"1.0.0","tools":["a","b"]})";

// The lambda takes unsigned char because std::toupper is undefined for negative values, which a
// plain char may hold.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Loads the pairs in the order given, which matters because the first verifying key decides. A key
// that fails to load fails the test without stopping it, and is then absent from the returned
// list.
std::vector<ak::TrustedKey> keys_of(std::initializer_list<std::pair<const char*, std::string>> entries) {
  std::vector<ak::TrustedKey> keys;
  for (const auto& [id, hex] : entries) EXPECT_TRUE(ak::push_embedded_key(keys, id, hex).has_value()) << id;
  return keys;
}

}  // namespace

TEST(ArtifactKey, EmbeddedSetHoldsBothFirstPartyKeysInOrder) {
  const auto set = ak::trusted_artifact_keys();
  ASSERT_EQ(set.keys.size(), 2u);
  EXPECT_EQ(set.keys[0].key_id, "qlm-artifact-1");
  EXPECT_EQ(set.keys[1].key_id, "staging-artifact-1");
  // encode_hex takes text, so the raw key bytes are viewed as chars. Its output is lower case, so
  // the comparisons below also need the embedded constants to be lower case.
  const auto hex_of = [](const ak::TrustedKey& k) {
    return ak::encode_hex(std::string_view(reinterpret_cast<const char*>(k.public_key.data()), k.public_key.size()));
  };
  EXPECT_EQ(hex_of(set.keys[0]), ak::embedded::kQlmArtifactKeyHex);
  EXPECT_EQ(hex_of(set.keys[1]), ak::embedded::kStagingArtifactKeyHex);
  EXPECT_TRUE(set.revoked_key_ids.empty());
  EXPECT_EQ(set.first_party_key_ids, (std::set<std::string>{"qlm-artifact-1", "staging-artifact-1"}));
}

TEST(ArtifactKey, SidecarForms) {
  const std::string sig = quillmere::test::sign_hex(kManifest);
  // An Ed25519 signature is 64 bytes, hence 128 hex digits. The cuts at 126 and 127 in the table
  // rely on this length.
  ASSERT_EQ(sig.size(), 128u);
  struct Case {
    std::string sidecar;
    bool verifies;  // otherwise Malformed
  };
  // Accepted forms are an object with exactly one top-level "sig" string, or an array of exactly
  // one string. In the raw strings \n and \t are JSON escapes, so that whitespace is inside the
  // decoded signature and must be trimmed. Of the wrong lengths, 126 digits are valid hex but only
  // 63 bytes, 127 is odd, and 130 gives 65 bytes. A repeated "sig" is refused even when both
  // values agree.
  const std::vector<Case> cases = {
      {R"({"sig":")" + sig + R"("})", true},
      {R"({"sig":")" + sig + R"(","signed_by":{"sig":1,"x":[null,true]}})", true},
      {R"({"note":"hi","sig":")" + sig + R"("})", true},
      {R"({"s\u0069g":")" + sig + R"("})", true},
      {R"([")" + sig + R"("])", true},
      {R"({"sig":")" + upper(sig) + R"("})", true},
      {R"({"sig":")" + sig + R"(\n"})", true},
      {R"({"sig":"  )" + sig + R"(\t"})", true},
      {"\n  {\"sig\":\"" + sig + "\"}\n\n", true},
      {R"({"sig":")" + sig.substr(0, 126) + R"("})", false},
      {R"({"sig":")" + sig.substr(0, 127) + R"("})", false},
      {R"({"sig":")" + sig + R"(00"})", false},
      {R"({"sig":")" + sig.substr(0, 126) + R"(zz"})", false},
      {R"({"sig":")" + sig + R"(","sig":")" + sig + R"("})", false},
      {R"({"signature":")" + sig + R"("})", false},
      {R"({})", false},
      {R"([])", false},
      {R"([")" + sig + R"(",")" + sig + R"("])", false},
      {R"([1])", false},
      {R"({"sig":null})", false},
      {R"({"sig":[")" + sig + R"("]})", false},
      {R"(")" + sig + R"(")", false},
      {R"({"sig":")" + sig + R"("} x)", false},
      {R"({"sig":")" + sig + R"("}{})", false},
      {R"({"sig":")" + sig + R"(" /* c */})", false},
      {"", false},
      {"null", false},
  };
  const auto keys = ak::trusted_artifact_keys();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sidecar);
    const auto r = ak::verify_sidecar(keys, kManifest, c.sidecar);
    if (c.verifies) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, "staging-artifact-1");
    } else {
      // The streamed *r is evaluated only when the assertion fails, which is just when a value
      // exists to read.
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().kind, ArtifactKeyKind::Malformed);
      EXPECT_EQ(r.error().text(), "manifest signature sidecar is malformed");
    }
  }
}

// These sidecars are all well formed, so the refusal must be NoTrustedKey rather than Malformed:
// parsing succeeds and then no key in the set verifies.
TEST(ArtifactKey, SignatureMustCoverTheExactBytesByATrustedKey) {
  const auto keys = ak::trusted_artifact_keys();
  const auto sidecar = [](const std::string& sig) { return R"({"sig":")" + sig + R"("})"; };
  const std::string respaced = R"({ "name": "demo", "version": "1.0.0", "tools": ["a", "b"] })";
  struct Case {
    const char* name;
    std::string bytes;
    std::string sig;
  };
  const std::vector<Case> cases = {
      {"same JSON with other spacing", respaced, quillmere::test::sign_hex(kManifest)},
      {"key outside the set", kManifest, quillmere::test::sign_hex_untrusted(kManifest)},
      {"all-zero signature", kManifest, std::string(128, '0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = ak::verify_sidecar(keys, c.bytes, sidecar(c.sig));
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_EQ(r.error().kind, ArtifactKeyKind::NoTrustedKey);
    EXPECT_EQ(r.error().text(), "no trusted artifact key verifies this manifest signature");
  }
}

// Verdicts are kept within the process, so checking the same manifest again
// (once per profile) costs no new verification; what one is kept under is the
// key, the signature and the whole message, so a verdict is never given to
// other bytes or another signature.
TEST(ArtifactKey, AKeptVerdictAnswersOnlyTheSameKeySignatureAndBytes) {
  const auto keys = ak::trusted_artifact_keys();
  // Despite its name, decode_key_hex does not insist on a key's length, so it also turns the 128
  // signature digits into 64 bytes.
  const auto sig = ak::decode_key_hex(quillmere::test::sign_hex(kManifest)).value();
  auto flipped = sig;
  // One changed bit keeps the length valid, so only the signature's content differs from the
  // verdict already kept.
  flipped[10] ^= 1;
  const std::string other = kManifest + " ";
  // The first round computes the verdicts and then crowds them out with 5000 distinct messages;
  // the second asks the same questions again and must get the same answers.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    bool any = false;
    for (const auto& key : keys.keys) any = any || ak::ed25519_verifies(key, kManifest, sig);
    EXPECT_TRUE(any);
    for (const auto& key : keys.keys) {
      EXPECT_FALSE(ak::ed25519_verifies(key, other, sig)) << key.key_id;
      EXPECT_FALSE(ak::ed25519_verifies(key, kManifest, flipped)) << key.key_id;
    }
    // Past the bound of kept verdicts, old ones go and verdicts stay right.
    if (round == 0)
      for (int k = 0; k < 5000; ++k) (void)ak::ed25519_verifies(keys.keys[0], std::to_string(k), flipped);
  }
}

// Keys are tried in order and the search ends at the first that verifies; only then is its id
// looked up among the revoked ones. A revoked match is final, with no fallback to a later key.
TEST(ArtifactKey, FirstVerifyingKeyDecidesAndRevocationRefusesIt) {
  const std::string staging = ak::embedded::kStagingArtifactKeyHex;
  const std::string qlm = ak::embedded::kQlmArtifactKeyHex;
  const std::string sidecar = R"({"sig":")" + quillmere::test::sign_hex(kManifest) + R"("})";
  struct Case {
    const char* name;
    std::vector<ak::TrustedKey> keys;
    std::set<std::string> revoked;
    std::optional<std::string> verified_by;  // nothing: Revoked
    std::string revoked_id;
  };
  // The pairs "a" and "b" hold the same key bytes, so both would verify and only order and
  // revocation separate them. Sixty-four 'f' digits load as 32 bytes of 0xff, since loading
  // accepts them, and are passed over during verification so that "s" can still answer.
  const std::vector<Case> cases = {
      {"embedded staging key revoked", keys_of({{"qlm-artifact-1", qlm}, {"staging-artifact-1", staging}}),
       {"staging-artifact-1"}, std::nullopt, "staging-artifact-1"},
      {"revoking another key changes nothing", keys_of({{"qlm-artifact-1", qlm}, {"staging-artifact-1", staging}}),
       {"qlm-artifact-1"}, "staging-artifact-1", ""},
      {"earlier key wins over a later revoked duplicate", keys_of({{"a", staging}, {"b", staging}}), {"b"}, "a", ""},
      {"earlier revoked key is final", keys_of({{"a", staging}, {"b", staging}}), {"a"}, std::nullopt, "a"},
      {"key bytes the verifier rejects are skipped", keys_of({{"bogus", std::string(64, 'f')}, {"s", staging}}), {},
       "s", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first-party ids are left empty: verification must succeed without them.
    ak::TrustedArtifactKeys set{c.keys, c.revoked, {}};
    const auto r = ak::verify_sidecar(set, kManifest, sidecar);
    if (c.verified_by) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, *c.verified_by);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().kind, ArtifactKeyKind::Revoked);
      EXPECT_EQ(r.error().key_id, c.revoked_id);
      EXPECT_EQ(r.error().text(), "manifest is signed by revoked key id '" + c.revoked_id + "'; refusing to load");
    }
  }
}

// Case and trailing spaces count, unlike in hex decoding, where both are forgiven.
TEST(ArtifactKey, FirstPartyIdsCompareExactly) {
  const auto keys = ak::trusted_artifact_keys();
  const std::vector<std::pair<std::string, bool>> cases = {
      {"qlm-artifact-1", true},      {"staging-artifact-1", true},   {"QLM-artifact-1", false},
      {"Staging-Artifact-1", false}, {"staging-artifact-1 ", false}, {"qlm-artifact-2", false},
      {"", false},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(ak::is_first_party_key(keys, id), expected) << id;
}

TEST(ArtifactKey, DecodeKeyHex) {
  using Bytes = std::vector<std::uint8_t>;
  // Whitespace is trimmed at the ends, Unicode spaces included, but refused between digits. Empty
  // input decodes to zero bytes rather than failing, so callers must check the length. The NBSP
  // literal is split in two because a \x escape would otherwise swallow the following "0a" as more
  // hex digits.
  const std::vector<std::pair<std::string, std::optional<Bytes>>> cases = {
      {"", Bytes{}},
      {" \t\n", Bytes{}},
      {"00ff7A", Bytes{0x00, 0xff, 0x7a}},
      {"  0aFf\r\n", Bytes{0x0a, 0xff}},
      {"\xC2\xA0" "0a\xE3\x80\x80", Bytes{0x0a}},  // NBSP and ideographic space
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {"0a 0b", std::nullopt},
      {"+1", std::nullopt},
      {"\xC3\xA9\xC3\xA9", std::nullopt},  // even byte count, not ASCII digits
      {"0x0a", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ak::decode_key_hex(text), expected) << text;
}

TEST(ArtifactKey, EncodeHexIsLowerCaseTwoDigitsPerByte) {
  // The explicit length of 4 is needed because the first byte is NUL and would otherwise end the
  // string at once.
  EXPECT_EQ(ak::encode_hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(ak::encode_hex(""), "");
}

// Bad digits or an odd count give InvalidHex, while clean hex of the wrong size gives InvalidKey:
// 62 digits are 31 bytes and 66 are 33, where 32 are required. A refused key must leave the list
// as it was.
TEST(ArtifactKey, PushEmbeddedKey) {
  struct Case {
    std::string hex;
    std::optional<ak::EmbeddedKeyError::Kind> error;
  };
  const std::vector<Case> cases = {
      {std::string(64, 'a'), std::nullopt},
      {std::string(63, 'a'), ak::EmbeddedKeyError::Kind::InvalidHex},
      {std::string(62, 'a') + "zz", ak::EmbeddedKeyError::Kind::InvalidHex},
      {std::string(62, 'a'), ak::EmbeddedKeyError::Kind::InvalidKey},
      {std::string(66, 'a'), ak::EmbeddedKeyError::Kind::InvalidKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    std::vector<ak::TrustedKey> keys;
    const auto r = ak::push_embedded_key(keys, "k", c.hex);
    if (!c.error) {
      ASSERT_TRUE(r.has_value());
      ASSERT_EQ(keys.size(), 1u);
      EXPECT_EQ(keys[0].key_id, "k");
      EXPECT_EQ(keys[0].public_key[0], 0xaa);
      // Index 31 is the last of the 32 bytes, so both ends of the copied key are checked.
      EXPECT_EQ(keys[0].public_key[31], 0xaa);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, *c.error);
      EXPECT_TRUE(keys.empty());
    }
  }
}

// The relying party on its own: the options it sends, registrations of each
// attestation format and key type, assertions, and the faulty copies of both
// that must be refused. Credentials come from a software authenticator
// (OpenSSL keys, CBOR built with libcbor).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include <openssl/bn.h>

#include <boost/json.hpp>

#include "host/local_oauth/webauthn.hpp"
#include "tests/support/soft_authenticator.hpp"

namespace wa = quillmere::host::local_oauth::webauthn;
namespace json = boost::json;
using quillmere::test::AssertionInput;
using quillmere::test::RegistrationInput;
using quillmere::test::SoftAuthenticator;

namespace {

// The origin has a scheme and port, the relying party id is the bare host. Client data is checked
// against the origin, authenticator data against the hash of the id.
constexpr std::string_view kWebauthnOrigin = "http://localhost:8123";
constexpr std::string_view kWebauthnRpId = "localhost";

wa::RelyingParty rp() { return *wa::make_relying_party(kWebauthnRpId, kWebauthnOrigin); }

// Bytes 0, 1, 2, ... so the options can be compared whole.
bool counting_entropy(std::span<std::uint8_t> out) {
  // Gives the same challenge each time, whose base64url text begins "AAEC" for the bytes 0, 1, 2.
  // Without this the serialised options could not be compared as one string.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
  return true;
}

// The handle as raw bytes in a string, the form that the start functions and the software
// authenticator take, as opposed to its UUID text.
std::string handle_bytes(std::string_view id) {
  const auto h = wa::user_handle(id);
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

struct Registration {
  wa::Started started;
  wa::RegistrationState state;
};

// Every call makes a new challenge. The state goes through its parser before use, as it would when
// kept between the two requests, so a state that cannot be read back fails in every test built on
// this.
Registration start_registration() {
  auto started = wa::start_registration(rp(), handle_bytes("alice"), "Alice", "Alice");
  EXPECT_TRUE(started);
  auto state = wa::parse_registration_state(started->state);
  EXPECT_TRUE(state);
  return {*started, *state};
}

// Runs one whole registration. The input starts out matching the state, and `bend` may then spoil
// a part of it before the authenticator answers. The "malformed: " prefix marks refusals by the
// parser, so an exact error text also shows which stage refused.
std::expected<wa::Registered, std::string> register_with(const SoftAuthenticator& auth,
                                                         const std::function<void(RegistrationInput&)>& bend) {
  const auto reg = start_registration();
  RegistrationInput in{std::string(kWebauthnRpId), std::string(kWebauthnOrigin), reg.state.challenge};
  bend(in);
  auto response = wa::parse_registration_response(auth.registration(in));
  if (!response) return std::unexpected("malformed: " + response.error());
  return wa::verify_registration(rp(), *response, reg.state);
}

}  // namespace

TEST(WebAuthnOptions, CreationAndRequestOptionsAreExactlyTheListedMembers) {
  auto created = wa::start_registration(rp(), handle_bytes("alice"), "Alice Smith", "Alice Smith", counting_entropy);
  ASSERT_TRUE(created);
  // The 32 bytes 0 to 31 from counting_entropy in unpadded base64url, 43 characters long.
  const std::string challenge = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  // Compared as one string, so an added, dropped or reordered member fails the test. The user id
  // is the handle for "alice", the same text that the user handle test expects.
  EXPECT_EQ(json::serialize(created->options),
            R"({"publicKey":{"rp":{"name":"Quillmere","id":"localhost"},)"
            R"("user":{"id":"l1DcwlFuXqCKJlT6b_aYaw","name":"Alice Smith","displayName":"Alice Smith"},)"
            R"("challenge":")" + challenge + R"(",)"
            R"("pubKeyCredParams":[{"type":"public-key","alg":-7},{"type":"public-key","alg":-257}],)"
            R"("timeout":300000,"authenticatorSelection":{"residentKey":"discouraged","requireResidentKey":false,)"
            R"("userVerification":"required"},"attestation":"none",)"
            R"("extensions":{"credentialProtectionPolicy":"userVerificationRequired",)"
            R"("enforceCredentialProtectionPolicy":false,"uvm":true,"credProps":true}}})");

  SoftAuthenticator auth;
  auto reg = register_with(auth, [](RegistrationInput&) {});
  ASSERT_TRUE(reg) << reg.error();
  // A plain registration leaves the transports null. They are set here to show that sign-in
  // options repeat what the record holds.
  reg->record["transports"] = json::array{"internal", "hybrid"};
  auto requested = wa::start_authentication(rp(), {reg->record}, handle_bytes("alice"), counting_entropy);
  ASSERT_TRUE(requested);
  EXPECT_EQ(json::serialize(requested->options),
            R"({"publicKey":{"challenge":")" + challenge + R"(","timeout":300000,"rpId":"localhost",)"
            R"("allowCredentials":[{"type":"public-key","id":")" + quillmere::test::b64u(auth.credential_id()) +
                R"(","transports":["internal","hybrid"]}],"userVerification":"required"}})");

  // Fresh challenges from the real source.
  EXPECT_NE(start_registration().state.challenge, start_registration().state.challenge);
  // With no entropy the registration is not started at all, so no options with a predictable
  // challenge are sent.
  EXPECT_FALSE(wa::start_registration(rp(), "h", "n", "n", [](std::span<std::uint8_t>) { return false; }));
}

TEST(WebAuthnOptions, RelyingPartyIdMustBeTheOriginsHost) {
  EXPECT_TRUE(wa::make_relying_party("localhost", "http://localhost:8123"));
  // Host names are compared without regard to case. The next line is stricter than WebAuthn
  // itself, which lets a parent domain stand as the id: here the id must be the whole host.
  EXPECT_TRUE(wa::make_relying_party("login.example.com", "https://Login.Example.com"));
  EXPECT_FALSE(wa::make_relying_party("example.com", "https://login.example.com"));
  EXPECT_FALSE(wa::make_relying_party("evil.example", "http://localhost:8123"));
}

TEST(WebAuthnUserHandle, NameBasedUuidInTheUrlNamespace) {
  // The third group starts with 5, the version of name-based UUIDs made with SHA-1. The handle
  // follows from the id alone, so it needs no storage and comes out the same on every host;
  // changing how it is made would break the match with handles that authenticators already hold.
  EXPECT_EQ(wa::user_handle_text("alice"), "9750dcc2-516e-5ea0-8a26-54fa6ff6986b");
  // Reference values from Python's uuid.uuid5(uuid.NAMESPACE_URL, id).
  EXPECT_EQ(wa::user_handle_text("bob-smith"), "c022b387-2d1c-5f04-905b-a9996b4ad621");
  EXPECT_EQ(wa::user_handle_text("zo\xc3\xab"), "4d77c38b-550d-55c0-b71c-2effcf04169b");
  EXPECT_EQ(wa::user_handle_text(""), "1b4db7eb-4057-5ddf-91e0-36dec72071f5");
  // The same UUID as 16 raw bytes: 97 50 dc, the start of the text form, encodes as "l1Dc".
  const auto bytes = wa::user_handle("alice");
  EXPECT_EQ(quillmere::test::b64u(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())),
            "l1DcwlFuXqCKJlT6b_aYaw");
}

TEST(WebAuthnRegistration, AttestationFormatsAndKeyTypes) {
  struct Case {
    const char* name;
    std::int64_t alg;
    std::string format;
    std::string kind;
    std::string key_member;
  };
  // Each row gives the format asked of the authenticator, then what the record should say: the
  // attestation kind and the member that holds the key. "Self_" means the credential signed its
  // own statement, "Basic" that a certificate's key did.
  const std::vector<Case> cases = {
      {"none ES256", -7, "none", "None", "EC_EC2"},
      {"packed self", -7, "packed", "Self_", "EC_EC2"},
      {"packed x5c", -7, "packed-x5c", "Basic", "EC_EC2"},
      {"fido-u2f", -7, "fido-u2f", "Basic", "EC_EC2"},
      {"none RS256", -257, "none", "None", "RSA"},
      {"packed self RS256", -257, "packed", "Self_", "RSA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoftAuthenticator auth(c.alg);
    auto reg = register_with(auth, [&](RegistrationInput& in) {
      in.format = c.format;
      in.counter = 7;
      // Only eligibility for backup is set and not the backup state, so the record must show the
      // two flags apart: true for the first, false for the second.
      in.flags |= quillmere::test::kFlagBE;
    });
    ASSERT_TRUE(reg) << reg.error();
    EXPECT_EQ(reg->credential_id, auth.credential_id());
    const auto& r = reg->record;
    EXPECT_EQ(r.at("cred_id").as_string(), quillmere::test::b64u(auth.credential_id()));
    EXPECT_EQ(r.at("cred").at("type_").as_string(), c.alg == -7 ? "ES256" : "RS256");
    EXPECT_TRUE(r.at("cred").at("key").as_object().contains(c.key_member));
    EXPECT_EQ(r.at("counter").to_number<std::int64_t>(), 7);
    EXPECT_TRUE(r.at("transports").is_null());
    EXPECT_TRUE(r.at("user_verified").as_bool());
    EXPECT_TRUE(r.at("backup_eligible").as_bool());
    EXPECT_FALSE(r.at("backup_state").as_bool());
    EXPECT_EQ(r.at("registration_policy").as_string(), "required");
    EXPECT_EQ(json::serialize(r.at("extensions")),
              R"({"cred_protect":"NotRequested","hmac_create_secret":"NotRequested","appid":"NotRequested",)"
              R"("cred_props":"Unsigned"})");
    EXPECT_EQ(r.at("attestation").at("data").as_string(), c.kind);
    EXPECT_TRUE(r.at("attestation").at("metadata").is_null());
    // "packed-x5c" is a label of the test authenticator. In the attestation object both variants
    // are called "packed" and differ in whether the statement carries a certificate.
    EXPECT_EQ(r.at("attestation_format").as_string(), c.format == "packed-x5c" ? "packed" : c.format);
    if (c.key_member == "EC_EC2") {
      EXPECT_EQ(r.at("cred").at("key").at("EC_EC2").at("curve").as_string(), "SECP256R1");
    }
    // What registration stores, sign-in can use.
    EXPECT_TRUE(wa::check_credential_record(r));
  }
}

TEST(WebAuthnRegistration, FaultyRegistrationsAreRefused) {
  using quillmere::test::kFlagBE;
  using quillmere::test::kFlagBS;
  using quillmere::test::kFlagUP;
  using quillmere::test::kFlagUV;
  struct Case {
    const char* name;
    std::int64_t alg;
    std::function<void(RegistrationInput&)> bend;
    std::string error;
  };
  // Each row spoils one thing in an otherwise good registration. In the last row the key's head
  // byte changes from five pairs to six and label 3 is added a second time with -257; the length 4
  // is spelled out because those bytes end in a zero. Two readers could otherwise disagree about
  // which algorithm counts.
  const std::vector<Case> cases = {
      {"unsupported format", -7, [](auto& in) { in.format = "tpm"; }, "unsupported attestation format tpm"},
      {"type swapped", -7, [](auto& in) { in.type = "webauthn.get"; }, "client data type is not webauthn.create"},
      {"other challenge", -7, [](auto& in) { in.challenge[0] ^= 1; }, "challenge mismatch"},
      {"other origin", -7, [](auto& in) { in.origin = "https://evil.example"; },
       "origin mismatch: https://evil.example"},
      {"cross origin", -7, [](auto& in) { in.cross_origin = true; }, "cross-origin request"},
      {"rp id hash", -7, [](auto& in) { in.rp_id_hash_of = "evil.example"; }, "rp id hash mismatch"},
      {"no user presence", -7, [](auto& in) { in.flags &= ~kFlagUP; }, "user not present"},
      {"no user verification", -7, [](auto& in) { in.flags &= ~kFlagUV; }, "user not verified"},
      {"backup state without eligibility", -7, [](auto& in) { in.flags |= kFlagBS; },
       "backup state without backup eligibility"},
      {"algorithm not offered", -8, [](auto&) {}, "algorithm -8 not allowed"},
      {"algorithm and key disagree", -257, [](auto& in) { in.cose_alg = -7; }, "algorithm does not match the key"},
      {"rawId is another credential", -7, [](auto& in) { in.raw_id = std::string(16, 'x'); },
       "credential id differs from rawId"},
      {"packed self signature", -7,
       [](auto& in) {
         // Without a certificate the statement is signed by the credential's own key, so this is
         // the self attestation path; the next case takes the certificate path to the same error.
         in.format = "packed";
         in.flip_attestation_signature = true;
       },
       "attestation signature invalid"},
      {"packed leaf signature", -7,
       [](auto& in) {
         in.format = "packed-x5c";
         in.flip_attestation_signature = true;
       },
       "attestation signature invalid"},
      {"packed leaf without its unit", -7,
       [](auto& in) {
         // The signature is left alone here, so the certificate's subject is the only thing there
         // is to refuse.
         in.format = "packed-x5c";
         in.leaf_unit = "Sales";
       },
       "attestation certificate subject lacks its unit"},
      {"fido-u2f signature", -7,
       [](auto& in) {
         in.format = "fido-u2f";
         in.flip_attestation_signature = true;
       },
       "attestation signature invalid"},
      {"fido-u2f with an RSA key", -257, [](auto& in) { in.format = "fido-u2f"; }, "fido-u2f key is not P-256"},
      {"COSE key repeating its algorithm label", -7,
       [](auto& in) {
         // {1: 2, 3: -7, -1: 1, -2: x, -3: y, 3: -257}
         in.bend_cose_key = [](std::string key) { return '\xa6' + key.substr(1) + std::string("\x03\x39\x01\x00", 4); };
       },
       "credential public key: invalid CBOR: repeated map key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoftAuthenticator auth(c.alg);
    auto reg = register_with(auth, [&](RegistrationInput& in) {
      in.flags |= 0;  // keep the defaults unless bent
      c.bend(in);
    });
    ASSERT_FALSE(reg);
    // The exact text is compared, so a case that is refused by some other check, for the wrong
    // reason, does not pass.
    EXPECT_EQ(reg.error(), c.error);
  }
  (void)kFlagBE;
}

// RSA keys that someone without the private key could sign for, or that are
// too short: refused as any other unusable key.
TEST(WebAuthnRegistration, WeakRsaKeysAreRefused) {
  using quillmere::test::cose_rsa_key;
  // The length is given because the middle byte is zero; built from the bare literal the string
  // would stop after one byte.
  const std::string f4("\x01\x00\x01", 3);
  const std::string odd = quillmere::test::exponent_one_modulus();
  // The bytes are big-endian, so clearing the lowest bit of the last one makes the number even and
  // leaves its length alone.
  std::string even = odd;
  even.back() = static_cast<char>(even.back() & ~1);
  // Still 256 bytes long but with a zero in front, so the number has at most 2040 bits. A check on
  // the byte count alone would let it through.
  std::string short_by_a_byte = odd;
  short_by_a_byte.front() = '\0';
  const std::string prime = [] {
    std::unique_ptr<BIGNUM, decltype(&BN_free)> p(BN_new(), &BN_free);
    // With a prime modulus n the private exponent follows from n - 1, which anyone can compute
    // from the public key. The number must therefore be refused although its length and exponent
    // look right.
    EXPECT_EQ(BN_generate_prime_ex(p.get(), 2048, 0, nullptr, nullptr, nullptr), 1);
    std::string out(256, '\0');
    BN_bn2binpad(p.get(), reinterpret_cast<unsigned char*>(out.data()), 256);
    return out;
  }();
  struct Case {
    const char* name;
    std::function<std::string(std::string)> key;  // from the authenticator's own COSE key
    std::string error;                             // none: registered
  };
  // With exponent 1 a signature equals the padded message, so no secret is needed to make one. The
  // last row ends the key in a four-byte exponent with a leading zero in place of the three-byte
  // one; the value is still 65537, so it is accepted, which shows the exponent is compared as a
  // number.
  const std::vector<Case> cases = {
      {"exponent 1", [&](std::string) { return cose_rsa_key(odd, "\x01"); }, "RSA key exponent is not 65537"},
      {"exponent 3", [&](std::string) { return cose_rsa_key(odd, "\x03"); }, "RSA key exponent is not 65537"},
      {"512-bit modulus", [&](std::string) { return cose_rsa_key(odd.substr(0, 64), f4); },
       "RSA key modulus is shorter than 2048 bits"},
      {"256 bytes whose first is zero", [&](std::string) { return cose_rsa_key(short_by_a_byte, f4); },
       "RSA key modulus is shorter than 2048 bits"},
      {"even modulus", [&](std::string) { return cose_rsa_key(even, f4); }, "credential public key unusable"},
      {"prime modulus", [&](std::string) { return cose_rsa_key(prime, f4); }, "credential public key unusable"},
      // The authenticator's own key with its exponent written with a leading zero byte.
      {"65537 in four bytes", [](std::string own) { return own.substr(0, own.size() - 4) + std::string("\x44\x00\x01\x00\x01", 5); },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoftAuthenticator auth(-257);
    auto reg = register_with(auth, [&](RegistrationInput& in) { in.bend_cose_key = c.key; });
    // An empty error marks the row that must succeed. The loop moves on because error() may not be
    // read from a result that holds a value.
    if (c.error.empty()) {
      EXPECT_TRUE(reg) << reg.error();
      continue;
    }
    ASSERT_FALSE(reg);
    EXPECT_EQ(reg.error(), c.error);
  }
}

TEST(WebAuthnRegistration, ResponseShapeIsChecked) {
  SoftAuthenticator auth;
  const auto reg = start_registration();
  // One good answer serves the whole test; the cases below alter copies of it, so a fault in one
  // does not carry over to the next.
  json::object good = auth.registration({std::string(kWebauthnRpId), std::string(kWebauthnOrigin), reg.state.challenge});
  // Padded base64url is read as well.
  json::object padded = good;
  padded["rawId"] = std::string(padded["rawId"].as_string()) + "==";
  // The id has to change along with rawId, since a difference between the two is refused before
  // anything else could be shown.
  padded["id"] = padded["rawId"];
  auto parsed = wa::parse_registration_response(padded);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_TRUE(wa::verify_registration(rp(), *parsed, reg.state));

  // These faults are caught by the parser, before any challenge, origin or signature is looked at,
  // and each has its own message.
  const std::vector<std::pair<std::function<void(json::object&)>, std::string>> faults = {
      {[](json::object& o) { o["type"] = "password"; }, "credential type is not public-key"},
      {[](json::object& o) { o["id"] = "AAAA"; }, "id and rawId differ"},
      {[](json::object& o) { o["response"].as_object().erase("attestationObject"); }, "missing attestationObject"},
      {[](json::object& o) { o["response"].as_object()["clientDataJSON"] = "not base64!"; },
       "clientDataJSON is not base64url"},
  };
  for (const auto& [bend, error] : faults) {
    json::object copy = good;
    bend(copy);
    auto r = wa::parse_registration_response(copy);
    ASSERT_FALSE(r) << error;
    EXPECT_EQ(r.error(), error);
  }
  EXPECT_FALSE(wa::parse_registration_response(json::array{}));

  // Known transports are kept, others named "unknown".
  json::object with_transports = good;
  // An unrecognised transport does not fail the registration, but its text is not stored either,
  // so what a client makes up does not reach the record.
  with_transports["response"].as_object()["transports"] = json::array{"usb", "smoke-signal"};
  auto t = wa::parse_registration_response(with_transports);
  ASSERT_TRUE(t);
  auto verified = wa::verify_registration(rp(), *t, reg.state);
  ASSERT_TRUE(verified);
  EXPECT_EQ(json::serialize(verified->record.at("transports")), R"(["usb","unknown"])");
}

namespace {

// Bytes from hex digits; blanks are ignored.
std::string from_hex(std::string_view text) {
  std::string digits, out;
  for (char c : text)
    if (c != ' ') digits += c;
  // Digits are taken in pairs after the blanks are gone, so groups in the callers may have any
  // length. A last digit without a partner is dropped.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

// An attestation object ("none", with `statement` as its CBOR hex) whose
// authenticator data carries `key` as the credential's public key.
std::string attestation_with_key(std::string_view key, std::string_view statement = "a0") {
  std::string auth_data(32, '\x11');  // rp id hash: refused later, if ever reached
  // 0x45 is 0x01 + 0x04 + 0x40: user present, user verified, credential data attached. Without the
  // last bit the bytes from the aaguid on would not be read as a credential.
  auth_data += '\x45';                 // UP, UV, AT
  auth_data += std::string(4, '\0');   // counter
  auth_data += std::string(16, '\0');  // aaguid
  // The id's length comes first as two big-endian bytes, 0x0010 for 16. The explicit size keeps
  // the leading zero byte.
  auth_data += std::string("\x00\x10", 2) + std::string(16, '\x22');  // credential id
  auth_data += key;
  std::string out = from_hex("a3 63666d74 646e6f6e65 67617474 53746d74" + std::string(statement) + "68617574 6844617461");
  // 0x58 starts a byte string whose length is in the single byte after it, so the data must stay
  // within 255 bytes. The parts before the key take 32 + 1 + 4 + 16 + 2 + 16 = 71, which leaves
  // room for a key of up to 184.
  out += '\x58';
  out += static_cast<char>(auth_data.size());
  return out + auth_data;
}

}  // namespace

TEST(WebAuthnCbor, HeadersAreBelievedOnlyWhenTheBytesAreThere) {
  const std::string nested_maps = [] {
    std::string s;
    // Each byte opens a map of one pair whose key is the next map, so a few thousand bytes would
    // drive a recursive reader thousands of levels down.
    for (int i = 0; i < 3000; ++i) s += '\xa1';
    return s;
  }();
  // Every 0x81 is an array of one item, and the zero at the end is the innermost value. A depth of
  // d therefore takes d + 1 bytes, the length expected at the limit.
  auto nested_arrays = [](std::size_t depth) { return std::string(depth, '\x81') + '\x00'; };
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::size_t> length;  // none: refused
  };
  // The length is that of the first item, so a trailing byte is left out and not an error: an
  // empty map with a byte after it gives 1. Keys are compared by value: 03 and 18 03 both encode 3
  // and so repeat, while 01 and 21 carry the same argument but mean 1 and -2. The walk must catch
  // this, as a decoder might quietly keep just one of the two entries.
  const Case cases[] = {
      {"map of 2^31 pairs", from_hex("ba 83 1d 97 63"), std::nullopt},
      {"array of 2^36 items in a map", from_hex("a1 63 66 6d 74 9b 00 00 00 10 00 00 00 00"), std::nullopt},
      {"byte string longer than the rest", from_hex("5a 00 01 00 00 00"), std::nullopt},
      {"text string longer than the rest", from_hex("62 61"), std::nullopt},
      {"3000 nested map headers", nested_maps, std::nullopt},
      {"nesting at the limit", nested_arrays(wa::kMaxCborDepth), wa::kMaxCborDepth + 1},
      {"nesting past the limit", nested_arrays(wa::kMaxCborDepth + 1), std::nullopt},
      {"tags count as nesting", std::string(wa::kMaxCborDepth + 1, '\xc1') + '\x00', std::nullopt},
      {"truncated header", from_hex("19 01"), std::nullopt},
      {"reserved additional information", from_hex("1c"), std::nullopt},
      {"lone break", from_hex("ff"), std::nullopt},
      {"indefinite bytes with a text chunk", from_hex("5f 61 00 ff"), std::nullopt},
      {"indefinite map without its break", from_hex("bf 01 02"), std::nullopt},
      {"empty", "", std::nullopt},
      {"empty map, trailing byte", from_hex("a0 00"), 1},
      {"array of three", from_hex("83 01 02 03"), 4},
      {"indefinite bytes", from_hex("5f 41 00 42 01 02 ff"), 7},
      {"indefinite map", from_hex("bf 61 61 01 ff"), 5},
      {"tagged bytes", from_hex("c2 41 00"), 3},
      {"float and simple values", from_hex("82 fb 3f f0 00 00 00 00 00 00 f5"), 11},
      {"negative key of a COSE map", from_hex("a1 20 01"), 3},
      // Repeated keys, compared by value however each is encoded.
      {"repeated integer key", from_hex("a2 03 26 03 39 01 00"), std::nullopt},
      {"repeated key, once with a longer head", from_hex("a2 03 26 18 03 26"), std::nullopt},
      {"repeated text key, once in chunks", from_hex("a2 63 66 6d 74 00 7f 62 66 6d 61 74 ff 01"), std::nullopt},
      {"repeated key in an indefinite map", from_hex("bf 01 00 01 00 ff"), std::nullopt},
      {"repeated key in a map inside an array", from_hex("81 a2 01 02 01 03"), std::nullopt},
      {"repeated key in a map used as a key", from_hex("a1 a2 01 02 01 03 00"), std::nullopt},
      {"map keys equal but for their order", from_hex("a2 a2 01 02 03 04 00 a2 03 04 01 02 01"), std::nullopt},
      {"half and double 1.0 as keys", from_hex("a2 f9 3c 00 00 fb 3f f0 00 00 00 00 00 00 01"), std::nullopt},
      {"single and half 2^-24 as keys", from_hex("a2 fa 33 80 00 00 00 f9 00 01 01"), std::nullopt},
      {"tagged keys of one value", from_hex("a2 c1 01 00 d8 01 18 01 01"), std::nullopt},
      {"integer 1 and float 1.0 are two keys", from_hex("a2 01 00 f9 3c 00 01"), 7},
      {"1 and -2 are two keys", from_hex("a2 01 00 21 00"), 5},
      {"bytes and text of one content are two keys", from_hex("a2 41 61 00 61 61 00"), 7},
      {"one value under two keys", from_hex("a2 01 00 02 00"), 5},
  };
  for (const auto& c : cases) {
    auto r = wa::cbor_item_length(c.bytes);
    if (c.length) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.length) << c.name;
    } else {
      EXPECT_FALSE(r) << c.name;
    }
  }

  // What a real authenticator sends walks whole.
  for (std::int64_t alg : {-7, -257, -8}) {
    SoftAuthenticator auth(alg);
    const auto reg = start_registration();
    json::object cred =
        auth.registration({std::string(kWebauthnRpId), std::string(kWebauthnOrigin), reg.state.challenge, "webauthn.create",
                           std::nullopt, quillmere::test::kFlagUP | quillmere::test::kFlagUV | quillmere::test::kFlagAT,
                           "packed-x5c"});
    const auto att = wa::b64url_decode(cred.at("response").at("attestationObject").as_string());
    ASSERT_TRUE(att);
    auto r = wa::cbor_item_length(*att);
    ASSERT_TRUE(r) << alg << ": " << r.error();
    // The walk must end on the very last byte; a shorter length would mean that it had misread
    // some item's size.
    EXPECT_EQ(*r, att->size());
  }
}

TEST(WebAuthnCbor, HostileAttestationObjectsAreRefusedBeforeTheyAreDecoded) {
  SoftAuthenticator auth;
  const auto reg = start_registration();
  const json::object good =
      auth.registration({std::string(kWebauthnRpId), std::string(kWebauthnOrigin), reg.state.challenge});
  struct Case {
    std::string name;
    std::string attestation_object;
    std::string error;
  };
  // In the row with the huge key the relying party hash is wrong as well, yet the key's error is
  // the one expected: the bytes are walked before the hash is compared. The repeated entries are
  // refused even where the rest of the object could be read.
  const Case cases[] = {
      {"array of 2^36 items", from_hex("a1 63 66 6d 74 9b 00 00 00 10 00 00 00 00"),
       "attestation object is not a CBOR map"},
      {"nested maps", std::string(3000, '\xa1'), "attestation object is not a CBOR map"},
      {"credential key declaring 2^31 pairs", attestation_with_key(from_hex("ba 83 1d 97 63")),
       "credential public key: invalid CBOR: element count exceeds the remaining bytes"},
      {"statement repeating alg", attestation_with_key(from_hex("a0"), "a2 63 616c67 26 63 616c67 39 0100"),
       "attestation object is not a CBOR map"},
      {"fmt given twice", from_hex("a2 63666d74 646e6f6e65 63666d74 66 7061636b6564"),
       "attestation object is not a CBOR map"},
  };
  for (const auto& c : cases) {
    json::object copy = good;
    copy["response"].as_object()["attestationObject"] = quillmere::test::b64u(c.attestation_object);
    auto parsed = wa::parse_registration_response(copy);
    // The parser takes these, because it undoes the base64url and does not look into the CBOR. The
    // refusal has to come from verification.
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
    auto r = wa::verify_registration(rp(), *parsed, reg.state);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

namespace {

// The authenticator holds the private key that matches the record, so the two must stay together:
// a record signed for by another authenticator would fail every sign-in.
struct Enrolled {
  std::unique_ptr<SoftAuthenticator> auth;
  json::object record;
};

// Registers one credential and returns it ready for sign-in. The record is used without a further
// check after the expectation, so the registration has to succeed.
Enrolled enrol(std::int64_t alg) {
  Enrolled e{std::make_unique<SoftAuthenticator>(alg), {}};
  auto reg = register_with(*e.auth, [](RegistrationInput&) {});
  EXPECT_TRUE(reg) << (reg ? "" : reg.error());
  e.record = reg->record;
  // The stored record goes through JSON text and back.
  e.record = json::parse(json::serialize(e.record)).as_object();
  return e;
}

// The counterpart of register_with for sign-in: a new challenge each time, the state read back
// from JSON text, a matching input that `bend` may spoil, then parsing and verification. Because
// of the new challenge one enrolment can serve many calls.
std::expected<wa::Authenticated, std::string> webauthn_sign_in(const Enrolled& e,
                                                      const std::function<void(AssertionInput&)>& bend) {
  auto started = wa::start_authentication(rp(), {e.record}, handle_bytes("alice"));
  if (!started) return std::unexpected(started.error());
  auto state = wa::parse_authentication_state(json::parse(json::serialize(started->state)));
  if (!state) return std::unexpected(state.error());
  AssertionInput in{std::string(kWebauthnRpId), std::string(kWebauthnOrigin), state->challenge};
  // The same handle that was given to start_authentication. When an assertion carries a handle it
  // must match, and when it carries none the check is skipped.
  in.user_handle = handle_bytes("alice");
  bend(in);
  auto assertion = wa::parse_assertion_response(e.auth->assertion(in));
  if (!assertion) return std::unexpected("malformed: " + assertion.error());
  return wa::verify_authentication(rp(), *assertion, *state);
}

}  // namespace

TEST(WebAuthnAssertion, VerifiedAssertionsReportTheCredentialAndCounter) {
  for (std::int64_t alg : {-7, -257}) {
    SCOPED_TRACE(alg);
    const auto e = enrol(alg);
    // The counter is handed back to the caller and the enrolled record is left as it was, so the
    // second sign-in below, with 0, starts from the same stored state as this one.
    auto ok = webauthn_sign_in(e, [](AssertionInput& in) { in.counter = 41; });
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->credential_id, e.auth->credential_id());
    EXPECT_EQ(ok->counter, 41u);
    // No user handle (null) is fine; a counter of 0 is reported as is.
    auto no_handle = webauthn_sign_in(e, [](AssertionInput& in) {
      in.user_handle.reset();
      in.counter = 0;
    });
    ASSERT_TRUE(no_handle) << no_handle.error();
    EXPECT_EQ(no_handle->counter, 0u);
  }
}

TEST(WebAuthnAssertion, TamperedAssertionsAreRefused) {
  using quillmere::test::kFlagBS;
  using quillmere::test::kFlagUP;
  using quillmere::test::kFlagUV;
  // Each row changes one thing in a good assertion and names the exact refusal. Flipping one bit
  // of the challenge is enough, and a raw id outside the list allowed by the state is refused as
  // such, with no key to check a signature against.
  const std::vector<std::pair<std::function<void(AssertionInput&)>, std::string>> faults = {
      {[](auto& in) { in.flip_signature = true; }, "signature invalid"},
      {[](auto& in) { in.origin = "https://evil.example"; }, "origin mismatch: https://evil.example"},
      {[](auto& in) { in.challenge[5] ^= 1; }, "challenge mismatch"},
      {[](auto& in) { in.type = "webauthn.create"; }, "client data type is not webauthn.get"},
      {[](auto& in) { in.rp_id_hash_of = "evil.example"; }, "rp id hash mismatch"},
      {[](auto& in) { in.flags &= ~kFlagUV; }, "user not verified"},
      {[](auto& in) { in.flags &= ~kFlagUP; }, "user not present"},
      {[](auto& in) { in.flags |= kFlagBS; }, "backup state without backup eligibility"},
      {[](auto& in) { in.raw_id = std::string(16, 'z'); }, "credential not allowed"},
      {[](auto& in) { in.user_handle = handle_bytes("mallory"); }, "user handle mismatch"},
  };
  for (std::int64_t alg : {-7, -257}) {
    // One enrolment does for all the faults, since each attempt makes its own challenge and leaves
    // the record unchanged.
    const auto e = enrol(alg);
    for (const auto& [bend, error] : faults) {
      SCOPED_TRACE(error);
      auto r = webauthn_sign_in(e, bend);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), error);
    }
  }
}

// Records stored before such keys were refused, restored from an older host
// or edited by hand: sign-in still offers them, but a stored key is checked as
// registration checks a new one, so the signature anyone can make for it
// matches no assertion. An EdDSA key (registration offers none) matches none.
TEST(WebAuthnAssertion, AStoredKeyAnyoneCouldSignForMatchesNoAssertion) {
  using quillmere::test::b64u;
  // Builds the stored form of an RSA key, with modulus and exponent in base64url, so that a key
  // which registration would refuse can be put straight into a record.
  const auto rsa = [](std::string_view n, std::string_view e) {
    return json::object{{"RSA", json::object{{"n", b64u(n)}, {"e", b64u(e)}}}};
  };
  const std::string f4("\x01\x00\x01", 3);
  const auto prime = quillmere::test::prime_modulus_key();
  // When a small factor can be divided out and the rest is prime, the whole factorisation is known
  // and the private exponent with it, so such a key is no better than a prime modulus. The factors
  // 3 and 757 try a very small and a somewhat larger one.
  const auto three_times_prime = quillmere::test::small_factor_modulus_key();
  const auto factor_757 = quillmere::test::factor_757_modulus_key();
  struct Case {
    const char* name;
    std::string type;
    json::object key;
    std::function<std::string(std::string_view)> forge;
    std::string error;
  };
  // Each row pairs a weak stored key with a function that signs for it without any private key.
  // The signing lambdas hold references to the keys above, so those must outlive the table.
  const std::vector<Case> cases = {
      {"RSA exponent 1", "RS256", rsa(quillmere::test::exponent_one_modulus(), "\x01"),
       quillmere::test::exponent_one_signature, "RSA key exponent is not 65537"},
      {"RSA prime modulus", "RS256", rsa(prime.n, f4), [&](std::string_view d) { return prime.sign(d); },
       "credential public key unusable"},
      {"RSA modulus with the factor 3", "RS256", rsa(three_times_prime.n, f4),
       [&](std::string_view d) { return three_times_prime.sign(d); }, "credential public key unusable"},
      {"RSA modulus with the factor 757", "RS256", rsa(factor_757.n, f4),
       [&](std::string_view d) { return factor_757.sign(d); }, "credential public key unusable"},
      {"Ed25519 point of small order", "EDDSA",
       json::object{{"EC_OKP",
                     json::object{{"curve", "ED25519"}, {"x", b64u(quillmere::test::small_order_ed25519_key())}}}},
       quillmere::test::small_order_ed25519_signature, "algorithm -8 not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The credential id stays as enrolled and only the type and key are replaced, so the assertion
    // gets past the id check and is judged on the stored key.
    auto e = enrol(-257);
    e.record["cred"].as_object()["type_"] = c.type;
    e.record["cred"].as_object()["key"] = c.key;
    // The record check lets these keys pass, as it does not judge the key's strength. The refusal
    // therefore has to happen when an assertion is verified.
    EXPECT_TRUE(wa::check_credential_record(e.record));
    auto forged = webauthn_sign_in(e, [&](AssertionInput& in) { in.forge = c.forge; });
    // Reading error() from a result that holds a value is undefined, so an accepted forgery is
    // reported here and the loop goes on to the next key.
    if (forged) {
      ADD_FAILURE() << "the forged assertion was accepted";
      continue;
    }
    // The errors name the key or the algorithm, not the signature. That matters, because these
    // signatures are made to fit and a signature check alone could accept them.
    EXPECT_EQ(forged.error(), c.error);
  }
}

TEST(WebAuthnAssertion, StoredRecordsAndStatesAreChecked) {
  const auto e = enrol(-7);
  json::object bad_alg = e.record;
  // The key is still an elliptic curve key while the type now says RSA. The record check compares
  // the two, so this is caught before a challenge is issued.
  bad_alg["cred"].as_object()["type_"] = "RS256";
  EXPECT_EQ(wa::check_credential_record(bad_alg).error(), "algorithm does not match the key");
  json::object no_id = e.record;
  no_id.erase("cred_id");
  EXPECT_FALSE(wa::check_credential_record(no_id));
  EXPECT_FALSE(wa::start_authentication(rp(), {no_id}, handle_bytes("alice")));
  // An empty credential list is an error and not a request without a list, which would invite the
  // authenticator to offer any credential it holds for this host.
  EXPECT_FALSE(wa::start_authentication(rp(), {}, handle_bytes("alice")));
  // A state lacking its other members and one that is not an object are both refused with an
  // error, so a damaged stored state cannot reach verification.
  EXPECT_FALSE(wa::parse_authentication_state(json::object{{"challenge", "AA"}}));
  EXPECT_FALSE(wa::parse_registration_state(json::string("x")));
}

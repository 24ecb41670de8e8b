#pragma once
// A software WebAuthn authenticator for tests and benchmarks: an OpenSSL key
// (P-256, RSA-2048 or Ed25519), the CBOR it would send (COSE key,
// authenticator data, attestation object) and the browser's JSON around it.
// Every input can be bent to build the faulty copies the verifier must refuse.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

namespace quillmere::test {

inline constexpr std::uint8_t kFlagUP = 0x01, kFlagUV = 0x04, kFlagBE = 0x08, kFlagBS = 0x10, kFlagAT = 0x40;

struct RegistrationInput {
  std::string rp_id;
  std::string origin;
  std::string challenge;  // raw bytes
  std::string type = "webauthn.create";
  std::optional<bool> cross_origin{};
  std::uint8_t flags = kFlagUP | kFlagUV | kFlagAT;
  // "none", "packed" (self), "packed-x5c", "fido-u2f", or any other format
  // name, sent with an empty statement.
  std::string format = "none";
  std::uint32_t counter = 0;
  bool flip_attestation_signature = false;
  std::string leaf_unit = "Authenticator Attestation";
  std::optional<std::string> raw_id{};     // raw bytes sent as rawId/id instead of the credential id
  std::optional<std::int64_t> cose_alg{};  // announced instead of the key's own
  std::optional<std::string> rp_id_hash_of{};  // hash this text instead of rp_id
  std::function<std::string(std::string)> bend_cose_key{};  // changes the COSE key's bytes before they are sent
};

struct AssertionInput {
  std::string rp_id;
  std::string origin;
  std::string challenge;
  std::string type = "webauthn.get";
  std::uint8_t flags = kFlagUP | kFlagUV;
  std::uint32_t counter = 1;
  std::optional<std::string> user_handle{};  // raw bytes; none sends null
  bool flip_signature = false;
  std::optional<std::string> raw_id{};
  std::optional<std::string> rp_id_hash_of{};
  std::function<std::string(std::string_view)> forge{};  // signs the signed bytes instead of the key
};

class SoftAuthenticator {
 public:
  // -7 (P-256), -257 (RSA-2048) or -8 (Ed25519).
  explicit SoftAuthenticator(std::int64_t alg = -7);
  ~SoftAuthenticator();
  SoftAuthenticator(const SoftAuthenticator&) = delete;
  SoftAuthenticator& operator=(const SoftAuthenticator&) = delete;

  const std::string& credential_id() const { return credential_id_; }
  std::int64_t alg() const { return alg_; }

  boost::json::object registration(const RegistrationInput& in) const;
  boost::json::object assertion(const AssertionInput& in) const;

  // The raw bytes of the key as DevTools' WebAuthn.addCredential wants them
  // (PKCS#8 DER of the private key).
  std::string private_key_pkcs8() const;

 private:
  std::string cose_key(std::optional<std::int64_t> alg) const;
  std::string sign(std::string_view data) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::int64_t alg_;
  std::string credential_id_;
};

// A COSE RSA key (kty 3) with these big-endian modulus and exponent bytes.
std::string cose_rsa_key(std::string_view n, std::string_view e, std::int64_t alg = -257);
// A 2048-bit odd modulus for a key with exponent 1, behind which there is no
// private key, and the RS256 signature such a key accepts for any `data`:
// the PKCS#1 v1.5 padding of its digest, which is its own first power.
std::string exponent_one_modulus();
std::string exponent_one_signature(std::string_view data);

// An RSA key of exponent 65537 whose private exponent anyone can work out
// from its public modulus, which is a 2048-bit prime, or three or 757 times a
// prime (757 is the first prime past the trial division of OpenSSL's own
// public-key check): the modulus and the RS256 signature that key accepts for
// `data`.
struct ExposedRsaKey {
  std::string n;  // big-endian, 256 bytes
  std::string d;  // big-endian
  std::string sign(std::string_view data) const;
};
ExposedRsaKey prime_modulus_key();
ExposedRsaKey small_factor_modulus_key();
ExposedRsaKey factor_757_modulus_key();

// The Ed25519 public key of the identity point, of small order, and the
// signature it accepts for any message: R the identity point and S = 0.
std::string small_order_ed25519_key();
std::string small_order_ed25519_signature(std::string_view data);

// base64url without padding, and the raw challenge of options JSON.
std::string b64u(std::string_view bytes);
std::string options_challenge(const boost::json::object& options);

}  // namespace quillmere::test

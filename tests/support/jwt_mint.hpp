#pragma once
// Signing keys and compact JWS tokens for the bearer-verifier tests and
// benchmark: RSA and P-256 keys made with OpenSSL, their public JWKs, and
// tokens over any header and claims text (so a test can write what a JWT
// library would refuse to produce).
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

typedef struct evp_pkey_st EVP_PKEY;

namespace quillmere::test::jwt {

std::string b64url(std::string_view bytes);

struct SigningKey {
  std::string kid;
  std::string alg;  // "RS256", "PS256" or "ES256": how `sign` signs
  std::shared_ptr<EVP_PKEY> pkey;
  // kty, kid, and n/e or crv/x/y (nothing else).
  boost::json::object public_jwk() const;
};

SigningKey make_rsa(std::string kid, std::string alg = "RS256", int bits = 2048);
SigningKey make_p256(std::string kid);

// b64url(header) "." b64url(claims) "." b64url(signature by `key`).
std::string sign(const SigningKey& key, std::string_view header_json, std::string_view claims_json);

}  // namespace quillmere::test::jwt

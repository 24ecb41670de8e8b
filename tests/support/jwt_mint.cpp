/*
 * Makes test keys and compact JWS tokens with OpenSSL. A key from one of the makers serves both
 * sides: `sign` uses its private half, while `public_jwk` exports the public half a verifier
 * needs. Header and claims go in as the caller's exact bytes, neither parsed nor compared with the
 * key's `alg` or `kid`, so a token may contradict its own signature.
 */
#include "tests/support/jwt_mint.hpp"

#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace quillmere::test::jwt {

std::string b64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // Left-over bytes get no `=` padding: one byte gives two characters, two give three. For "M"
  // (0x4D), `v` is 0x4D0000, whose top two sextets are 19 and 16, giving "TQ".
  if (bytes.size() - i == 1) {
    const unsigned v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

namespace {

// Gives the shortest big-endian form, without leading zero bytes, as a JWK's `n` and `e` need. The
// exponent 65537 becomes the bytes 01 00 01 and encodes as "AQAB".
std::string bn_param(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("key parameter");
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

}  // namespace

boost::json::object SigningKey::public_jwk() const {
  boost::json::object jwk;
  if (alg == "ES256") {
    unsigned char point[65];
    std::size_t len = 0;
    // An uncompressed P-256 point is one format byte, then 32 bytes of X and 32 of Y, hence the
    // offsets 1 and 33 below. The length check turns away a 33-byte compressed point.
    if (EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len) != 1 ||
        len != 65)
      throw std::runtime_error("EC point");
    jwk["kty"] = "EC";
    jwk["crv"] = "P-256";
    jwk["x"] = b64url(std::string_view(reinterpret_cast<const char*>(point) + 1, 32));
    jwk["y"] = b64url(std::string_view(reinterpret_cast<const char*>(point) + 33, 32));
  } else {
    jwk["kty"] = "RSA";
    jwk["n"] = b64url(bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N));
    jwk["e"] = b64url(bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E));
  }
  jwk["kid"] = kid;
  return jwk;
}

SigningKey make_rsa(std::string kid, std::string alg, int bits) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits));
  if (!k) throw std::runtime_error("RSA keygen");
  // Copies of the SigningKey share this one OpenSSL key, which is freed with the last of them.
  return SigningKey{std::move(kid), std::move(alg), std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free)};
}

SigningKey make_p256(std::string kid) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!k) throw std::runtime_error("EC keygen");
  return SigningKey{std::move(kid), "ES256", std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free)};
}

std::string sign(const SigningKey& key, std::string_view header_json, std::string_view claims_json) {
  const std::string input = b64url(header_json) + "." + b64url(claims_json);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestSignInit(md, &pctx, EVP_sha256(), nullptr, key.pkey.get()) != 1)
    throw std::runtime_error("sign init");
  // PS256 takes a salt as long as the SHA-256 digest, 32 bytes. Any other `alg` on an RSA key
  // keeps OpenSSL's default PKCS#1 v1.5 padding.
  if (key.alg == "PS256" && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) != 1))
    throw std::runtime_error("pss");
  std::size_t len = 0;
  // With a null buffer this only reports the largest possible size. The second call sets the real
  // length, which can be shorter for a DER-encoded ECDSA signature, so `sig` is trimmed
  // afterwards.
  EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string sig(len, '\0');
  if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    throw std::runtime_error("sign");
  sig.resize(len);
  EVP_MD_CTX_free(md);
  if (key.alg == "ES256") {
    // OpenSSL returns ECDSA signatures as DER, but JWS wants bare r then s. Padding each to 32
    // bytes keeps the result at 64 even when a number has leading zeros.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    unsigned char raw[64];
    BN_bn2binpad(ECDSA_SIG_get0_r(es), raw, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(es), raw + 32, 32);
    ECDSA_SIG_free(es);
    sig.assign(reinterpret_cast<const char*>(raw), 64);
  }
  return input + "." + b64url(sig);
}

}  // namespace quillmere::test::jwt

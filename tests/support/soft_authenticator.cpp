/*
 * Plays both the authenticator and the browser of a WebAuthn exchange. Registration and assertion
 * each build client data JSON and authenticator data, sign the latter followed by the hash of the
 * former, and return base64url fields in a JSON object. The CBOR helpers pass ownership upwards:
 * adding an item to a map gives it away, and serializing the map frees the whole tree. The
 * remaining functions make RSA and Ed25519 public keys for which a valid signature can be computed
 * without any secret, together with those signatures.
 */
#include "tests/support/soft_authenticator.hpp"

#include <cbor.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <stdexcept>

#include <boost/json.hpp>

#include "host/approval/mobile_store.hpp"

namespace quillmere::test {

namespace json = boost::json;

namespace {

std::string sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// CBOR stores a negative v as the unsigned number -1 - v, so -7 is passed on as 6 and -257 as 256.
// Unlike negating v, this form cannot overflow for the smallest int64.
cbor_item_t* cint(std::int64_t v) {
  return v >= 0 ? cbor_build_uint64(static_cast<std::uint64_t>(v)) : cbor_build_negint64(static_cast<std::uint64_t>(-1 - v));
}
cbor_item_t* cbytes(std::string_view s) {
  return cbor_build_bytestring(reinterpret_cast<cbor_data>(s.data()), s.size());
}
cbor_item_t* ctext(std::string_view s) { return cbor_build_stringn(s.data(), s.size()); }
// cbor_move gives up the caller's reference without freeing, and the map takes its own. After the
// call both items belong to the map, so fresh items can be passed inline and must not be released
// again.
void put(cbor_item_t* map, cbor_item_t* k, cbor_item_t* v) {
  cbor_map_add(map, cbor_pair{cbor_move(k), cbor_move(v)});
}
// Consumes `item`: the final decref drops the caller's reference and with it everything the item
// holds, so a map can be serialized only once. `len` is the encoded length, while `size` is the
// size of the allocated buffer.
std::string serialize(cbor_item_t* item) {
  unsigned char* buf = nullptr;
  std::size_t size = 0;
  const std::size_t len = cbor_serialize_alloc(item, &buf, &size);
  std::string out(reinterpret_cast<const char*>(buf), len);
  std::free(buf);
  cbor_decref(&item);
  return out;
}

// Gives the shortest big-endian form, without leading zeros: 65537 becomes the three bytes 01 00
// 01. `bn` starts as null so that OpenSSL allocates the number, which is then freed here.
std::string bn_bytes(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("bn param");
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

std::string ec_point(EVP_PKEY* key) {
  unsigned char buf[133];
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len) != 1)
    throw std::runtime_error("ec point");
  return std::string(reinterpret_cast<const char*>(buf), len);  // 0x04 || x || y
}

// `md` is null for Ed25519, which does its own hashing. The first EVP_DigestSign call has no
// output buffer and only asks for the size needed.
std::string sign_with(EVP_PKEY* key, const EVP_MD* md, std::string_view data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  if (EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) != 1 ||
      EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    throw std::runtime_error("sign");
  std::string out(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // An ECDSA signature is DER whose length varies with its two numbers, so the size asked for
  // earlier is an upper bound and the string is cut to what was written.
  out.resize(len);
  EVP_MD_CTX_free(ctx);
  return out;
}

// A self-signed P-256 attestation certificate with the given unit.
std::string certificate(EVP_PKEY* key, const std::string& unit) {
  X509* x = X509_new();
  // The version field counts from zero: 2 means X.509 v3, the version that allows the extension
  // added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("US"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test Vendor"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(unit.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test Key"), -1, -1, 0);
  // `name` points into the certificate, so the entries above already changed its subject. Copying
  // it to the issuer after the last entry keeps the two equal, as a self-signed certificate needs.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:FALSE");
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers all the fields set above; a change after this
  // would invalidate it.
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int len = i2d_X509(x, &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// Changes the lowest bit of the last byte and keeps the length. In a DER ECDSA signature that byte
// belongs to the second number, so the structure still parses and only the verification fails. `s`
// must not be empty.
std::string flip_last(std::string s) {
  s.back() = static_cast<char>(s.back() ^ 0x01);
  return s;
}

// Builds the fixed 37 bytes that open authenticator data: a 32-byte hash, one flags byte and the
// counter in four bytes, highest first. A counter of 258 ends as 00 00 01 02.
std::string auth_data_head(const std::string& rp_id, const std::optional<std::string>& hash_of, std::uint8_t flags,
                           std::uint32_t counter) {
  std::string out = sha256(hash_of ? *hash_of : rp_id);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((counter >> shift) & 0xff);
  return out;
}

// `challenge` is raw and is encoded here, so callers must not encode it first. Without a value for
// `cross` the member is left out altogether, which differs from sending false.
json::object client_data(std::string_view type, std::string_view challenge, std::string_view origin,
                         std::optional<bool> cross) {
  json::object o{{"type", type}, {"challenge", b64u(challenge)}, {"origin", origin}};
  if (cross) o["crossOrigin"] = *cross;
  return o;
}

}  // namespace

// Owns both keys. EVP_PKEY_free accepts null, so this also cleans up when the constructor throws
// before either key is set. The attestation key is separate from the credential key and signs only
// the statements that carry a certificate.
struct SoftAuthenticator::Impl {
  EVP_PKEY* key = nullptr;
  EVP_PKEY* attestation = nullptr;
  ~Impl() {
    EVP_PKEY_free(key);
    EVP_PKEY_free(attestation);
  }
};

SoftAuthenticator::SoftAuthenticator(std::int64_t alg) : impl_(std::make_unique<Impl>()), alg_(alg) {
  if (alg == -7)
    impl_->key = EVP_EC_gen("P-256");
  else if (alg == -257)
    impl_->key = EVP_RSA_gen(2048);
  else if (alg == -8)
    impl_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  else
    throw std::invalid_argument("unsupported algorithm");
  impl_->attestation = EVP_EC_gen("P-256");
  credential_id_.resize(16);
  RAND_bytes(reinterpret_cast<unsigned char*>(credential_id_.data()), 16);
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
SoftAuthenticator::~SoftAuthenticator() = default;

// The layout follows the real key type, while `alg` replaces only the announced algorithm under
// label 3, so a key can claim an algorithm it does not fit. Label 1 is the key type, and the
// meaning of the negative labels depends on it.
std::string SoftAuthenticator::cose_key(std::optional<std::int64_t> alg) const {
  // Five is the capacity. Only the P-256 key fills it; the other two add four pairs, and the
  // encoded header counts the pairs actually added.
  cbor_item_t* map = cbor_new_definite_map(5);
  if (alg_ == -7) {
    const std::string point = ec_point(impl_->key);
    put(map, cint(1), cint(2));
    put(map, cint(3), cint(alg.value_or(alg_)));
    put(map, cint(-1), cint(1));
    // Byte 0 of the point is the 0x04 marker, so x is bytes 1 to 32 and y is bytes 33 to 64.
    put(map, cint(-2), cbytes(point.substr(1, 32)));
    put(map, cint(-3), cbytes(point.substr(33, 32)));
  } else if (alg_ == -257) {
    put(map, cint(1), cint(3));
    put(map, cint(3), cint(alg.value_or(alg_)));
    put(map, cint(-1), cbytes(bn_bytes(impl_->key, OSSL_PKEY_PARAM_RSA_N)));
    put(map, cint(-2), cbytes(bn_bytes(impl_->key, OSSL_PKEY_PARAM_RSA_E)));
  } else {
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(impl_->key, raw, &len);
    put(map, cint(1), cint(1));
    put(map, cint(3), cint(alg.value_or(alg_)));
    put(map, cint(-1), cint(6));
    put(map, cint(-2), cbytes(std::string_view(reinterpret_cast<const char*>(raw), len)));
  }
  return serialize(map);
}

std::string SoftAuthenticator::sign(std::string_view data) const {
  return sign_with(impl_->key, alg_ == -8 ? nullptr : EVP_sha256(), data);
}

json::object SoftAuthenticator::registration(const RegistrationInput& in) const {
  const std::string client_json = json::serialize(client_data(in.type, in.challenge, in.origin, in.cross_origin));
  std::string auth = auth_data_head(in.rp_id, in.rp_id_hash_of, in.flags, in.counter);
  auth += std::string(16, '\0');  // AAGUID
  // The id's length as two bytes, highest first: 16 becomes 00 10. A parser needs it to find where
  // the id ends and the COSE key begins.
  auth += static_cast<char>(credential_id_.size() >> 8);
  auth += static_cast<char>(credential_id_.size() & 0xff);
  auth += credential_id_;
  // The key is bent before anything is signed, so the attestation signatures below cover the bent
  // bytes and stay valid. A refusal then comes from the key itself, not from a signature mismatch.
  const std::string cose = in.bend_cose_key ? in.bend_cose_key(cose_key(in.cose_alg)) : cose_key(in.cose_alg);
  auth += cose;
  // Hashes the very string that is sent as clientDataJSON; serializing the object a second time
  // for either use could break the match.
  const std::string client_hash = sha256(client_json);

  cbor_item_t* stmt = nullptr;
  if (in.format == "packed") {
    // Self attestation: the credential key signs its own registration, so the statement carries no
    // certificate.
    std::string sig = sign(auth + client_hash);
    if (in.flip_attestation_signature) sig = flip_last(sig);
    stmt = cbor_new_definite_map(2);
    put(stmt, ctext("alg"), cint(in.cose_alg.value_or(alg_)));
    put(stmt, ctext("sig"), cbytes(sig));
  } else if (in.format == "packed-x5c" || in.format == "fido-u2f") {
    std::string sig;
    if (in.format == "packed-x5c") {
      sig = sign_with(impl_->attestation, EVP_sha256(), auth + client_hash);
    } else {
      const std::string point = alg_ == -7 ? ec_point(impl_->key) : std::string();
      // U2F signs its own message instead of the authenticator data: a zero byte, the relying
      // party hash, the client data hash, the credential id and the uncompressed point. Only a
      // P-256 key has such a point; for the others that part is empty.
      std::string signed_bytes(1, '\0');
      signed_bytes += sha256(in.rp_id_hash_of ? *in.rp_id_hash_of : in.rp_id);
      signed_bytes += client_hash;
      signed_bytes += credential_id_;
      signed_bytes += point;
      sig = sign_with(impl_->attestation, EVP_sha256(), signed_bytes);
    }
    if (in.flip_attestation_signature) sig = flip_last(sig);
    stmt = cbor_new_definite_map(3);
    if (in.format == "packed-x5c") put(stmt, ctext("alg"), cint(-7));
    put(stmt, ctext("sig"), cbytes(sig));
    cbor_item_t* x5c = cbor_new_definite_array(1);
    cbor_array_push(x5c, cbor_move(cbytes(certificate(impl_->attestation, in.leaf_unit))));
    put(stmt, ctext("x5c"), x5c);
  } else {
    stmt = cbor_new_definite_map(0);
  }
  // "packed-x5c" is a name for callers only. Both packed variants are sent as "packed", and a
  // receiver tells them apart by the x5c member.
  const std::string fmt = in.format == "packed-x5c" ? "packed" : in.format;
  cbor_item_t* att = cbor_new_definite_map(3);
  put(att, ctext("fmt"), ctext(fmt));
  put(att, ctext("attStmt"), stmt);
  put(att, ctext("authData"), cbytes(auth));
  const std::string att_bytes = serialize(att);

  // `raw_id` replaces only the outer id; the authenticator data still holds the real credential
  // id, so the two can be made to disagree.
  const std::string id = b64u(in.raw_id ? *in.raw_id : credential_id_);
  return json::object{{"id", id},
                      {"rawId", id},
                      {"type", "public-key"},
                      {"response", json::object{{"clientDataJSON", b64u(client_json)},
                                                {"attestationObject", b64u(att_bytes)}}},
                      {"clientExtensionResults", json::object{{"credProps", json::object{{"rk", false}}}}}};
}

json::object SoftAuthenticator::assertion(const AssertionInput& in) const {
  const std::string client_json = json::serialize(client_data(in.type, in.challenge, in.origin, std::nullopt));
  const std::string auth = auth_data_head(in.rp_id, in.rp_id_hash_of, in.flags, in.counter);
  // `forge` receives exactly the bytes the real key would sign, so a signature made for another
  // key can be put in. The flip below applies to a forged signature too.
  std::string sig = in.forge ? in.forge(auth + sha256(client_json)) : sign(auth + sha256(client_json));
  if (in.flip_signature) sig = flip_last(sig);
  const std::string id = b64u(in.raw_id ? *in.raw_id : credential_id_);
  json::object response{{"clientDataJSON", b64u(client_json)},
                        {"authenticatorData", b64u(auth)},
                        {"signature", b64u(sig)}};
  if (in.user_handle)
    response["userHandle"] = b64u(*in.user_handle);
  else
    response["userHandle"] = nullptr;
  return json::object{{"id", id}, {"rawId", id}, {"type", "public-key"}, {"response", std::move(response)}};
}

// Exports the credential key, not the attestation key. i2d allocates the buffer because `der`
// starts as null.
std::string SoftAuthenticator::private_key_pkcs8() const {
  unsigned char* der = nullptr;
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(impl_->key);
  const int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return out;
}

std::string cose_rsa_key(std::string_view n, std::string_view e, std::int64_t alg) {
  cbor_item_t* map = cbor_new_definite_map(4);
  put(map, cint(1), cint(3));
  put(map, cint(3), cint(alg));
  put(map, cint(-1), cbytes(n));
  put(map, cint(-2), cbytes(e));
  return serialize(map);
}

// With exponent 1 a verifier computes s mod n, which gives s back only if s is below n. The padded
// message starts with 00 01 and this modulus with ff, so that holds whatever the random bytes are.
std::string exponent_one_modulus() {
  std::string n(256, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(n.data()), static_cast<int>(n.size()));
  n.front() = '\xff';  // above every padded message
  n.back() = static_cast<char>(n.back() | 1);
  return n;
}

std::string exponent_one_signature(std::string_view data) {
  // DigestInfo of SHA-256, then the digest.
  static constexpr unsigned char kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  const std::string tail = std::string(reinterpret_cast<const char*>(kPrefix), sizeof kPrefix) + sha256(data);
  // The parts add up to the modulus size: 2 bytes, 202 of ff, one zero and a tail of 51 (19 of
  // prefix, 32 of digest) make 256. The explicit length 2 is needed because the literal starts
  // with a zero byte, which would otherwise end it.
  return std::string("\x00\x01", 2) + std::string(256 - 3 - tail.size(), '\xff') + '\0' + tail;
}

namespace {

using Bignum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

Bignum bignum() { return Bignum(BN_new(), &BN_free); }

// Pads with zeros on the left to exactly `bytes`, which must be at least the number's own length.
std::string big_endian(const BIGNUM* v, int bytes) {
  std::string out(static_cast<std::size_t>(bytes), '\0');
  BN_bn2binpad(v, reinterpret_cast<unsigned char*>(out.data()), bytes);
  return out;
}

// The key whose modulus is `cofactor` (1 or a small prime) times a prime p of
// `prime_bits`: its private exponent is the inverse of 65537 modulo
// (cofactor - 1)(p - 1), a multiple of the group order that serves both.
ExposedRsaKey exposed_key(BN_ULONG cofactor, int prime_bits) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  Bignum p = bignum(), n = bignum(), order = bignum(), e = bignum(), d = bignum();
  BN_set_word(e.get(), 65537);
  for (;;) {
    if (BN_generate_prime_ex(p.get(), prime_bits, 0, nullptr, nullptr, nullptr) != 1)
      throw std::runtime_error("prime generation failed");
    BN_copy(n.get(), p.get());
    BN_mul_word(n.get(), cofactor);
    BN_copy(order.get(), p.get());
    BN_sub_word(order.get(), 1);
    // With cofactor 1 the modulus is p itself and the order stays p - 1; multiplying by cofactor -
    // 1 would turn it into zero. With cofactor 3 it becomes 2(p - 1).
    if (cofactor > 1) BN_mul_word(order.get(), cofactor - 1);
    // Tries another prime unless the modulus has exactly 2048 bits and 65537 has an inverse, which
    // it lacks when it divides the order.
    if (BN_num_bits(n.get()) == 2048 && BN_mod_inverse(d.get(), e.get(), order.get(), ctx.get())) break;
  }
  // `n` is padded to the full 256 bytes, while `d` keeps its natural length.
  return ExposedRsaKey{big_endian(n.get(), 256), big_endian(d.get(), BN_num_bytes(d.get()))};
}

}  // namespace

std::string ExposedRsaKey::sign(std::string_view data) const {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  // The PKCS#1 v1.5 encoding of the digest, to the private power.
  const std::string encoded = exponent_one_signature(data);
  const auto from = [](std::string_view bytes) {
    Bignum v = bignum();
    BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), v.get());
    return v;
  };
  // The encoding starts with a zero byte, so `m` is below the 2048-bit modulus and the verifier's
  // power gives it back unchanged.
  Bignum m = from(encoded), modulus = from(n), exponent = from(d), s = bignum();
  BN_mod_exp(s.get(), m.get(), exponent.get(), modulus.get(), ctx.get());
  // The result may be a shorter number, but an RSA signature must be as long as the modulus, hence
  // the padding.
  return big_endian(s.get(), static_cast<int>(n.size()));
}

ExposedRsaKey prime_modulus_key() { return exposed_key(1, 2048); }

// 3 x a prime of 2046 bits whose top two bits are set is of 2048 bits.
ExposedRsaKey small_factor_modulus_key() { return exposed_key(3, 2046); }

// 757 x a prime of 2038 bits whose top two bits are set is of 2048 bits.
ExposedRsaKey factor_757_modulus_key() { return exposed_key(757, 2038); }

// An Ed25519 point is stored as y in little-endian order with the sign of x in the top bit. The
// identity has x = 0 and y = 1, hence 01 and 31 zero bytes.
std::string small_order_ed25519_key() { return '\x01' + std::string(31, '\0'); }

// The check is S·B = R + k·A. With S = 0 and both R and A the identity, it holds for every k, and
// k is the only place the message enters, so the argument is ignored.
std::string small_order_ed25519_signature(std::string_view) { return small_order_ed25519_key() + std::string(32, '\0'); }

std::string b64u(std::string_view bytes) { return host::approval::mobile_store::base64url_encode(bytes); }

// A challenge that does not decode gives an empty string, while a missing member makes at() throw.
std::string options_challenge(const json::object& options) {
  return host::approval::mobile_store::base64_decode_strict(options.at("publicKey").at("challenge").as_string(), true, false)
      .value_or("");
}

}  // namespace quillmere::test

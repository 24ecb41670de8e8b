/*
 * Builds the options for registering and using a passkey and checks what the client sends back. In
 * both ceremonies a start call draws a challenge and returns client options plus a JSON state,
 * parse calls turn that state and the response into structs, and a verify call compares the two.
 * Registration yields a credential record, which later sign-ins take as input. CBOR from the
 * client first passes a header walk, then libcbor decodes it into a tree that the parsers read by
 * key. Between calls only the loaded library and a table of primes are kept in memory.
 */
#include "host/local_oauth/webauthn.hpp"

#include <cbor.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/json.hpp>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "host/approval/mobile_store.hpp"
#include "host/optional_library.hpp"

namespace quillmere::host::local_oauth::webauthn {

namespace json = boost::json;

namespace {

using Fail = std::unexpected<std::string>;

// ---- small helpers ----------------------------------------------------------------

std::string sha256(std::string_view data) {
  // The digest is 32 raw bytes, not hex, so it can be compared with the RP id hash and appended to
  // signed data as it is.
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

bool same_bytes(std::string_view a, std::string_view b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides. For
  // equal sizes its running time does not depend on where the bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::expected<std::string, std::string> random_bytes(std::size_t n, const EntropySource& entropy) {
  std::string out(n, '\0');
  // The entropy source fills the string in place. When it reports failure the buffer is dropped,
  // so a challenge made of zero bytes cannot leave this function.
  if (!entropy(std::span(reinterpret_cast<std::uint8_t*>(out.data()), n))) return Fail("OS entropy source unavailable");
  return out;
}

const json::value* member(const json::object& o, std::string_view name) { return o.if_contains(name); }

std::expected<std::string, std::string> string_member(const json::object& o, std::string_view name) {
  const auto* v = member(o, name);
  // An absent member and one of another type give the same error.
  if (!v || !v->is_string()) return Fail("missing " + std::string(name));
  return std::string(v->get_string());
}

std::expected<std::string, std::string> binary_member(const json::object& o, std::string_view name) {
  auto text = string_member(o, name);
  if (!text) return text;
  // Binary values travel in JSON as base64url text. The two failures stay distinct: no string
  // under the name, or a string that does not decode.
  auto bytes = b64url_decode(*text);
  if (!bytes) return Fail(std::string(name) + " is not base64url");
  return *bytes;
}

// ---- COSE algorithms and keys ----------------------------------------------------------

struct AlgName {
  std::int64_t alg;
  std::string_view name;
};
// key_record writes these names and key_from_record looks them up again, so renaming one makes
// records already stored under the old name fail with "unknown algorithm". The set must match the
// cases of alg_fits, because key_record dereferences alg_name's result without a test.
constexpr AlgName kAlgNames[] = {{-7, "ES256"},    {-35, "ES384"},   {-36, "ES512"},  {-8, "EDDSA"},
                                 {-257, "RS256"}, {-258, "RS384"}, {-259, "RS512"}};

std::optional<std::string_view> alg_name(std::int64_t alg) {
  for (const auto& a : kAlgNames)
    if (a.alg == alg) return a.name;
  return std::nullopt;
}
std::optional<std::int64_t> alg_of(std::string_view name) {
  for (const auto& a : kAlgNames)
    if (a.name == name) return a.alg;
  return std::nullopt;
}

enum class KeyType { EC2, OKP, RSA };

// One row per supported curve, joining the three ways a curve is named here: by COSE number, in
// the stored record and in OpenSSL.
struct Curve {
  std::int64_t cose;
  std::string_view name;     // in the stored record
  const char* group;         // OpenSSL's name
  // The exact length demanded of each coordinate, leading zeros included. P-521 needs 66 bytes,
  // since 521 bits are 65 full bytes and one bit more.
  std::size_t coordinate;    // bytes per coordinate
  KeyType type;
};
constexpr Curve kCurves[] = {{1, "SECP256R1", "P-256", 32, KeyType::EC2},
                             {2, "SECP384R1", "P-384", 48, KeyType::EC2},
                             {3, "SECP521R1", "P-521", 66, KeyType::EC2},
                             {6, "ED25519", "ED25519", 32, KeyType::OKP},
                             {7, "ED448", "ED448", 57, KeyType::OKP}};

// The key type must match as well as the number, so an EC2 key that names curve 6 finds nothing.
// The result points into the constant table and stays valid for the life of the process.
const Curve* curve_by_cose(std::int64_t cose, KeyType type) {
  for (const auto& c : kCurves)
    if (c.cose == cose && c.type == type) return &c;
  return nullptr;
}
const Curve* curve_by_name(std::string_view name, KeyType type) {
  for (const auto& c : kCurves)
    if (c.name == name && c.type == type) return &c;
  return nullptr;
}

// A public key in neutral form, filled either from COSE by parse_cose_key or from a stored record
// by key_from_record. Both check lengths only; whether the numbers form a usable key is decided by
// checked_key.
struct CoseKey {
  std::int64_t alg = 0;
  KeyType type = KeyType::EC2;
  // Stays null for RSA, so the type has to be tested before this is dereferenced.
  const Curve* curve = nullptr;  // EC2 and OKP
  // Raw big-endian bytes. EC2 fills x and y, OKP fills x alone, and RSA fills n (modulus) and e
  // (exponent).
  std::string x, y, n, e;
};

// Whether the algorithm may be used with the key: each ECDSA algorithm with
// its own curve, EdDSA with an OKP key, the RSA ones with RSA.
bool alg_fits(std::int64_t alg, const CoseKey& key) {
  switch (alg) {
    // The type test comes first so that an RSA key, whose curve is null, never reaches the
    // dereference.
    case -7: return key.type == KeyType::EC2 && key.curve->cose == 1;
    case -35: return key.type == KeyType::EC2 && key.curve->cose == 2;
    case -36: return key.type == KeyType::EC2 && key.curve->cose == 3;
    case -8: return key.type == KeyType::OKP;
    case -257:
    case -258:
    case -259: return key.type == KeyType::RSA;
    default: return false;
  }
}

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// An empty result that still carries the deleter, since a unique_ptr with a function-pointer
// deleter cannot be default-constructed.
Pkey no_key() { return Pkey(nullptr, &EVP_PKEY_free); }

// OpenSSL's validation of a public key: for EC that the point lies on the
// curve; for RSA an odd, composite modulus without small factors and an odd
// exponent of at least 65537.
bool public_key_valid(EVP_PKEY* key) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr),
                                                                    &EVP_PKEY_CTX_free);
  return check && EVP_PKEY_public_check(check.get()) == 1;
}

// Converts the neutral key to an OpenSSL one, or returns null on failure. OKP keys go in as raw
// bytes; EC and RSA keys are described by a parameter list that EVP_PKEY_fromdata reads. RSA
// strength is not judged here but in checked_key.
Pkey openssl_key(const CoseKey& key) {
  if (key.type == KeyType::OKP) {
    const int id = key.curve->cose == 6 ? EVP_PKEY_ED25519 : EVP_PKEY_ED448;
    return Pkey(EVP_PKEY_new_raw_public_key(id, nullptr, reinterpret_cast<const unsigned char*>(key.x.data()),
                                            key.x.size()),
                &EVP_PKEY_free);
  }
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
  // The builder keeps pointers to the numbers and to the point rather than copies, so all three
  // are declared out here and live until OSSL_PARAM_BLD_to_param has run. Moving them into the
  // branches below would leave the builder with dangling pointers.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(nullptr, &BN_free), e(nullptr, &BN_free);
  std::string point;
  const char* name = "EC";
  if (key.type == KeyType::EC2) {
    // The uncompressed point form: a byte 0x04, then x, then y. For P-256 that is 1 + 32 + 32 = 65
    // bytes. It relies on both coordinates having their full length, which the two parsers
    // enforce.
    point = '\x04' + key.x + key.y;
    // A length of 0 tells OpenSSL to measure the string itself.
    if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, key.curve->group, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
      return no_key();
  } else {
    name = "RSA";
    n.reset(BN_bin2bn(reinterpret_cast<const unsigned char*>(key.n.data()), static_cast<int>(key.n.size()), nullptr));
    e.reset(BN_bin2bn(reinterpret_cast<const unsigned char*>(key.e.data()), static_cast<int>(key.e.size()), nullptr));
    if (!n || !e || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
      return no_key();
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), &OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, name, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  EVP_PKEY* out = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return no_key();
  // Ownership is taken before the curve check, so a rejected key is freed on return.
  Pkey pkey(out, &EVP_PKEY_free);
  // fromdata decodes the point; a check proves it lies on the curve.
  if (key.type == KeyType::EC2 && !public_key_valid(out)) return no_key();
  return pkey;
}

// Whether only the holder of its private key can sign for an RSA key: the
// exponent 65537 (with e = 1 the padded message is its own signature, and
// small exponents invite other forgeries) and a modulus of at least 2048 bits.
std::expected<void, std::string> check_rsa_strength(EVP_PKEY* key) {
  constexpr BN_ULONG kExponent = 65537;
  constexpr int kMinModulusBits = 2048;
  BIGNUM* e = nullptr;
  // With a null pointer passed in, OpenSSL allocates the number and the caller owns it. It is
  // freed right after the comparison, ahead of both error returns.
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1) return Fail("RSA key has no exponent");
  const bool f4 = BN_is_word(e, kExponent);
  BN_free(e);
  if (!f4) return Fail("RSA key exponent is not 65537");
  // Counts the bits of the modulus, not its bytes, so a 256-byte modulus whose top bit is clear
  // has 2047 bits and is refused.
  if (EVP_PKEY_get_bits(key) < kMinModulusBits) return Fail("RSA key modulus is shorter than 2048 bits");
  return {};
}

// The odd primes below 2^16, once. OpenSSL's public-key check divides an
// RSA modulus by the primes up to 751 only; a modulus of 757 times a prime
// passes it, and its private exponent is then a division away.
const std::vector<BN_ULONG>& small_odd_primes() {
  // A sieve over odd numbers, run when the first RSA key is checked. Initialising a function-local
  // static is thread-safe, so concurrent first calls still build one table.
  static const std::vector<BN_ULONG> primes = [] {
    constexpr std::size_t kBound = std::size_t{1} << 16;
    std::vector<bool> composite(kBound, false);
    std::vector<BN_ULONG> out;
    for (std::size_t i = 3; i < kBound; i += 2) {
      if (composite[i]) continue;
      out.push_back(static_cast<BN_ULONG>(i));
      // Crossing out starts at i * i, because smaller multiples have a smaller prime factor and
      // are already marked. The step of 2 * i skips even numbers: for 3 it marks 9, 15, 21 and so
      // on.
      for (std::size_t j = i * i; j < kBound; j += 2 * i) composite[j] = true;
    }
    return out;
  }();
  return primes;
}

// Whether the RSA modulus has no prime factor below 2^16 (evenness is
// OpenSSL's check's).
bool modulus_without_small_factors(EVP_PKEY* key) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &raw) != 1) return false;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(raw, &BN_free);
  for (const BN_ULONG p : small_odd_primes()) {
    const BN_ULONG rest = BN_mod_word(n.get(), p);
    // A remainder of 0 means p divides the modulus. BN_mod_word returns all ones on an error, and
    // that counts as a refusal too.
    if (rest == 0 || rest == static_cast<BN_ULONG>(-1)) return false;
  }
  return true;
}

// The OpenSSL key of a COSE key that only its holder can sign for, as
// registration stores it and as every use finds it stored: an EC point on its
// curve and in the group of the curve's order (the NIST curves have cofactor
// 1, so OpenSSL's check covers both); an RSA key of exponent 65537 and a
// modulus of at least 2048 bits that OpenSSL's public-key check accepts and
// that no prime below 2^16 divides (with a prime modulus, or one with a small
// factor, anyone can work out a private exponent). A stored record may have been restored from an older host or
// edited by hand, so its key is trusted no more than a new one. The check
// costs a few milliseconds for RSA, once a sign-in.
std::expected<Pkey, std::string> checked_key(const CoseKey& key) {
  Pkey pkey = openssl_key(key);
  if (!pkey) return Fail("credential public key unusable");
  // The cheap tests of exponent and size run before OpenSSL's check and the trial divisions, which
  // cost more. EC keys were already validated inside openssl_key.
  if (key.type == KeyType::RSA) {
    if (auto strong = check_rsa_strength(pkey.get()); !strong) return Fail(strong.error());
    if (!public_key_valid(pkey.get()) || !modulus_without_small_factors(pkey.get()))
      return Fail("credential public key unusable");
  }
  return pkey;
}

// The key's type and, for EC keys, its curve suit the algorithm; an RSA key
// must be one that only its holder can sign for.
bool pkey_fits(EVP_PKEY* key, std::int64_t alg) {
  char group[32] = {};
  std::size_t len = 0;
  // OpenSSL may report a NIST curve under its SECG-style name or its NIST name depending on how
  // the key was made, so the callers below ask for both.
  const auto ec_on = [&](std::string_view want) {
    return EVP_PKEY_is_a(key, "EC") && EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1 &&
           std::string_view(group, len) == want;
  };
  switch (alg) {
    case -7: return ec_on("prime256v1") || ec_on("P-256");
    case -35: return ec_on("secp384r1") || ec_on("P-384");
    case -36: return ec_on("secp521r1") || ec_on("P-521");
    case -8: return EVP_PKEY_is_a(key, "ED25519") || EVP_PKEY_is_a(key, "ED448");
    case -257:
    case -258:
    // The strength test is repeated here because attestation certificates bring keys of their own,
    // which do not pass through checked_key.
    case -259: return EVP_PKEY_is_a(key, "RSA") && check_rsa_strength(key).has_value();
    default: return false;
  }
}

// Checks one signature over `data`. A null key is accepted as input and yields false, so callers
// may pass the result of openssl_key or X509_get0_pubkey directly. The key must suit `alg` before
// a digest is chosen, so a key cannot be used with the hash of another algorithm family.
bool verify_signature(EVP_PKEY* key, std::int64_t alg, std::string_view data, std::string_view sig) {
  if (!key || !pkey_fits(key, alg)) return false;
  const EVP_MD* md = nullptr;
  switch (alg) {
    case -7:
    case -257: md = EVP_sha256(); break;
    case -35:
    case -258: md = EVP_sha384(); break;
    case -36:
    case -259: md = EVP_sha512(); break;
    // The digest must stay null for EdDSA, since OpenSSL refuses an explicit one for Ed25519 and
    // Ed448 keys.
    default: break;  // EdDSA hashes internally
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return false;
  // The one-shot call is used because EdDSA in OpenSSL has no streaming form. It returns 0 for a
  // bad signature and may return a negative number for an error, hence the comparison with 1.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// ---- CBOR ----------------------------------------------------------------------------

// libcbor is opened when a passkey is first handled: few runs of the
// executable need it, and a shared library mapped at start costs every one.
static_assert(CBOR_MAJOR_VERSION == 0 && CBOR_MINOR_VERSION == 8, "the library's file name below names its version");
constexpr const char* kCborLibrary = "libcbor.so.0.8";

// Pointers to the libcbor functions in use. decltype takes each signature from cbor.h without
// evaluating the name, so the executable gets the right types but no link-time reference to the
// library. A new function needs a member here and a bind call in LoadedCbor.
struct CborApi {
  decltype(&::cbor_array_handle) array_handle = nullptr;
  decltype(&::cbor_array_size) array_size = nullptr;
  decltype(&::cbor_bytestring_handle) bytestring_handle = nullptr;
  decltype(&::cbor_bytestring_is_definite) bytestring_is_definite = nullptr;
  decltype(&::cbor_bytestring_length) bytestring_length = nullptr;
  decltype(&::cbor_decref) decref = nullptr;
  decltype(&::cbor_get_int) get_int = nullptr;
  decltype(&::cbor_isa_array) isa_array = nullptr;
  decltype(&::cbor_isa_bytestring) isa_bytestring = nullptr;
  decltype(&::cbor_isa_map) isa_map = nullptr;
  decltype(&::cbor_isa_negint) isa_negint = nullptr;
  decltype(&::cbor_isa_string) isa_string = nullptr;
  decltype(&::cbor_isa_uint) isa_uint = nullptr;
  decltype(&::cbor_load) load = nullptr;
  decltype(&::cbor_map_handle) map_handle = nullptr;
  decltype(&::cbor_map_is_definite) map_is_definite = nullptr;
  decltype(&::cbor_map_size) map_size = nullptr;
  decltype(&::cbor_string_handle) string_handle = nullptr;
  decltype(&::cbor_string_is_definite) string_is_definite = nullptr;
  decltype(&::cbor_string_length) string_length = nullptr;
};

struct LoadedCbor {
  // Declared before `api`, so the library is opened by the time the constructor body binds the
  // functions.
  OptionalLibrary lib{kCborLibrary};
  CborApi api;
  LoadedCbor() {
    // Each string has to name the same function as the member beside it. The type comes from the
    // member alone, so the compiler cannot notice a mismatch.
    lib.bind(api.array_handle, "cbor_array_handle");
    lib.bind(api.array_size, "cbor_array_size");
    lib.bind(api.bytestring_handle, "cbor_bytestring_handle");
    lib.bind(api.bytestring_is_definite, "cbor_bytestring_is_definite");
    lib.bind(api.bytestring_length, "cbor_bytestring_length");
    lib.bind(api.decref, "cbor_decref");
    lib.bind(api.get_int, "cbor_get_int");
    lib.bind(api.isa_array, "cbor_isa_array");
    lib.bind(api.isa_bytestring, "cbor_isa_bytestring");
    lib.bind(api.isa_map, "cbor_isa_map");
    lib.bind(api.isa_negint, "cbor_isa_negint");
    lib.bind(api.isa_string, "cbor_isa_string");
    lib.bind(api.isa_uint, "cbor_isa_uint");
    lib.bind(api.load, "cbor_load");
    lib.bind(api.map_handle, "cbor_map_handle");
    lib.bind(api.map_is_definite, "cbor_map_is_definite");
    lib.bind(api.map_size, "cbor_map_size");
    lib.bind(api.string_handle, "cbor_string_handle");
    lib.bind(api.string_is_definite, "cbor_string_is_definite");
    lib.bind(api.string_length, "cbor_string_length");
  }
};

// The loaded library, or nullptr with `error` set when it cannot be used.
const CborApi* load_cbor(std::string* error = nullptr) {
  // The library is opened once, on the first call. The outcome is kept for the life of the
  // process, so after a failure later calls report the same error without trying again.
  static const LoadedCbor loaded;
  if (!loaded.lib.usable()) {
    if (error) *error = loaded.lib.error();
    return nullptr;
  }
  return &loaded.api;
}

// Only items that cbor_read produced reach the calls below, so the library is loaded.
const CborApi& cbor_api() { return *load_cbor(); }

struct CborDeleter {
  // cbor_decref takes the address of the pointer because it clears it when the item is freed; here
  // that is the local copy. Releasing the root releases the whole tree, so pointers returned by
  // cbor_at are valid only while the owning Cbor lives.
  void operator()(cbor_item_t* item) const { cbor_api().decref(&item); }
};
using Cbor = std::unique_ptr<cbor_item_t, CborDeleter>;

// One CBOR item from the front of `data`; `used` gets its length. The
// decoder allocates what headers declare, so they are checked first.
std::expected<Cbor, std::string> cbor_read(std::string_view data, std::size_t& used) {
  // The walk refuses truncated headers, counts larger than the input, deep nesting and repeated
  // map keys before libcbor sees a byte. It also gives the exact length, so libcbor receives one
  // item and nothing behind it.
  auto length = cbor_item_length(data);
  if (!length) return Fail("invalid CBOR: " + length.error());
  std::string unavailable;
  if (!load_cbor(&unavailable)) return Fail(unavailable);
  cbor_load_result result{};
  Cbor item(cbor_api().load(reinterpret_cast<cbor_data>(data.data()), *length, &result));
  // The two readers must agree on where the item ends. A differing length is treated as invalid,
  // since callers use it to find the data that follows.
  if (!item || result.error.code != CBOR_ERR_NONE || result.read != *length) return Fail("invalid CBOR");
  used = result.read;
  return item;
}

// Returns nothing for other item types and for integers outside the signed 64-bit range.
std::optional<std::int64_t> cbor_int(const cbor_item_t* item) {
  if (cbor_api().isa_uint(item)) {
    const auto v = cbor_api().get_int(item);
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (cbor_api().isa_negint(item)) {
    const auto v = cbor_api().get_int(item);
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    // CBOR stores a negative integer as v with the value -1 - v, so v = 6 gives -7. The bound
    // above lets v reach INT64_MAX, which gives INT64_MIN without overflow.
    return -1 - static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::string> cbor_bytes(const cbor_item_t* item) {
  // A string of indefinite length is held as a list of chunks, not as one buffer, so its handle
  // could not be read as bytes. It is refused here although the header walk accepts it.
  if (!cbor_api().isa_bytestring(item) || !cbor_api().bytestring_is_definite(item)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(cbor_api().bytestring_handle(item)),
                     cbor_api().bytestring_length(item));
}

std::optional<std::string> cbor_text(const cbor_item_t* item) {
  if (!cbor_api().isa_string(item) || !cbor_api().string_is_definite(item)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(cbor_api().string_handle(item)), cbor_api().string_length(item));
}

// The value under an integer key of a definite map.
const cbor_item_t* cbor_at(const cbor_item_t* map, std::int64_t key) {
  const auto* pairs = cbor_api().map_handle(map);
  for (std::size_t i = 0; i < cbor_api().map_size(map); ++i)
    if (auto k = cbor_int(pairs[i].key); k && *k == key) return pairs[i].value;
  return nullptr;
}
const cbor_item_t* cbor_at(const cbor_item_t* map, std::string_view key) {
  const auto* pairs = cbor_api().map_handle(map);
  for (std::size_t i = 0; i < cbor_api().map_size(map); ++i)
    if (auto k = cbor_text(pairs[i].key); k && *k == key) return pairs[i].value;
  return nullptr;
}

// Accepts a null pointer, so the result of a lookup can be tested directly. Maps of indefinite
// length are refused.
bool is_map(const cbor_item_t* item) { return item && cbor_api().isa_map(item) && cbor_api().map_is_definite(item); }

// Reads a COSE key map into a CoseKey. Label 1 is the key type and label 3 the algorithm; the
// negative labels have a meaning that depends on the type, so the type is read first. That the
// algorithm fits the key is left to verify_registration, which calls alg_fits.
std::expected<CoseKey, std::string> parse_cose_key(const cbor_item_t* map) {
  if (!is_map(map)) return Fail("credential public key is not a map");
  const auto int_at = [&](std::int64_t k) -> std::optional<std::int64_t> {
    const auto* v = cbor_at(map, k);
    return v ? cbor_int(v) : std::nullopt;
  };
  const auto bytes_at = [&](std::int64_t k) -> std::optional<std::string> {
    const auto* v = cbor_at(map, k);
    return v ? cbor_bytes(v) : std::nullopt;
  };
  const auto kty = int_at(1);
  const auto alg = int_at(3);
  if (!kty || !alg) return Fail("credential public key lacks kty or alg");
  CoseKey key;
  key.alg = *alg;
  // For EC2 and OKP, -1 is the curve, -2 is x and -3 is y. For RSA below, the same -1 and -2 are
  // the modulus and the exponent.
  if (*kty == 2 || *kty == 1) {
    key.type = *kty == 2 ? KeyType::EC2 : KeyType::OKP;
    const auto crv = int_at(-1);
    key.curve = crv ? curve_by_cose(*crv, key.type) : nullptr;
    if (!key.curve) return Fail("unsupported curve");
    auto x = bytes_at(-2);
    // The curve must be known by now because it sets the length. A shorter x would shift y inside
    // the point that openssl_key joins together.
    if (!x || x->size() != key.curve->coordinate) return Fail("bad key coordinate");
    key.x = std::move(*x);
    if (key.type == KeyType::EC2) {
      auto y = bytes_at(-3);
      if (!y || y->size() != key.curve->coordinate) return Fail("bad key coordinate");
      key.y = std::move(*y);
    }
  } else if (*kty == 3) {
    key.type = KeyType::RSA;
    auto n = bytes_at(-1);
    auto e = bytes_at(-2);
    if (!n || !e || n->empty() || e->empty()) return Fail("bad RSA key");
    key.n = std::move(*n);
    key.e = std::move(*e);
  } else {
    return Fail("unsupported key type " + std::to_string(*kty));
  }
  return key;
}

// Writes the key in the form that key_from_record reads: `type_` with the algorithm name, and
// `key` with a single member whose name tells the key type. The key must have passed alg_fits,
// which guarantees that alg_name finds a name.
json::object key_record(const CoseKey& key) {
  json::object inner;
  json::object k;
  switch (key.type) {
    case KeyType::EC2:
      inner["curve"] = key.curve->name;
      inner["x"] = b64url(key.x);
      inner["y"] = b64url(key.y);
      k["EC_EC2"] = std::move(inner);
      break;
    case KeyType::OKP:
      inner["curve"] = key.curve->name;
      inner["x"] = b64url(key.x);
      k["EC_OKP"] = std::move(inner);
      break;
    case KeyType::RSA:
      inner["n"] = b64url(key.n);
      inner["e"] = b64url(key.e);
      k["RSA"] = std::move(inner);
      break;
  }
  json::object out;
  out["type_"] = *alg_name(key.alg);
  out["key"] = std::move(k);
  return out;
}

// The key of a stored credential record's `cred`.
std::expected<CoseKey, std::string> key_from_record(const json::object& record) {
  const auto* cred = record.if_contains("cred");
  if (!cred || !cred->is_object()) return Fail("credential record lacks its key");
  const auto& c = cred->get_object();
  auto type = string_member(c, "type_");
  const auto* k = c.if_contains("key");
  // Exactly one member is required, since its name selects the key type and two would leave the
  // choice open.
  if (!type || !k || !k->is_object() || k->get_object().size() != 1) return Fail("credential record lacks its key");
  CoseKey key;
  const auto alg = alg_of(*type);
  if (!alg) return Fail("unknown algorithm " + *type);
  key.alg = *alg;
  // The size test above makes it valid to take the first member.
  const auto& [kind, body] = *k->get_object().begin();
  if (!body.is_object()) return Fail("credential record lacks its key");
  const auto& b = body.get_object();
  if (kind == "EC_EC2" || kind == "EC_OKP") {
    key.type = kind == "EC_EC2" ? KeyType::EC2 : KeyType::OKP;
    auto curve = string_member(b, "curve");
    key.curve = curve ? curve_by_name(*curve, key.type) : nullptr;
    if (!key.curve) return Fail("unknown curve");
    auto x = binary_member(b, "x");
    if (!x || x->size() != key.curve->coordinate) return Fail("bad key coordinate");
    key.x = *x;
    if (key.type == KeyType::EC2) {
      auto y = binary_member(b, "y");
      if (!y || y->size() != key.curve->coordinate) return Fail("bad key coordinate");
      key.y = *y;
    }
  } else if (kind == "RSA") {
    key.type = KeyType::RSA;
    auto n = binary_member(b, "n");
    auto e = binary_member(b, "e");
    if (!n || !e || n->empty() || e->empty()) return Fail("bad RSA key");
    key.n = *n;
    key.e = *e;
  } else {
    return Fail("unknown key type " + std::string(kind));
  }
  // Runs last because alg_fits reads the curve of an EC2 key. A record whose `type_` says ES256
  // and whose curve is SECP384R1 is refused here.
  if (!alg_fits(key.alg, key)) return Fail("algorithm does not match the key");
  return key;
}

// ---- client data and authenticator data ---------------------------------------------------

std::expected<void, std::string> check_client_data(std::string_view client_data_json, std::string_view type,
                                                   std::string_view challenge, const RelyingParty& rp) {
  boost::system::error_code ec;
  const json::value v = json::parse(client_data_json, ec);
  if (ec || !v.is_object()) return Fail("client data is not a JSON object");
  const auto& o = v.get_object();
  auto t = string_member(o, "type");
  if (!t || *t != type) return Fail("client data type is not " + std::string(type));
  auto c = binary_member(o, "challenge");
  // The decoded bytes are compared, so a challenge sent with or without base64 padding matches
  // alike.
  if (!c || !same_bytes(*c, challenge)) return Fail("challenge mismatch");
  auto origin = string_member(o, "origin");
  if (!origin) return Fail("client data has no origin");
  // The whole origin must be identical, with scheme, port and letter case. The looser host
  // comparison in make_relying_party does not apply here.
  if (*origin != rp.origin) return Fail("origin mismatch: " + *origin);
  // An absent `crossOrigin` counts as a request from the same origin.
  if (const auto* cross = o.if_contains("crossOrigin"); cross && cross->is_bool() && cross->get_bool())
    return Fail("cross-origin request");
  return {};
}

// Bits of the flags byte: user present, user verified, backup eligible, backed up, attested
// credential data follows, extension data follows.
constexpr std::uint8_t kUP = 0x01, kUV = 0x04, kBE = 0x08, kBS = 0x10, kAT = 0x40, kED = 0x80;

// Authenticator data split into its fields. `aaguid`, `credential_id` and `key` are filled when
// attested data was asked for, as at registration; for a sign-in they stay empty.
struct AuthData {
  std::string rp_id_hash;
  std::uint8_t flags = 0;
  std::uint32_t counter = 0;
  std::string aaguid;
  std::string credential_id;
  std::optional<CoseKey> key;
};

std::expected<AuthData, std::string> parse_auth_data(std::string_view raw, bool want_attested) {
  // The fixed part is 32 bytes of RP id hash, 1 of flags and 4 of counter, 37 together. Every
  // later read is measured from there.
  if (raw.size() < 37) return Fail("authenticator data too short");
  AuthData out;
  out.rp_id_hash = std::string(raw.substr(0, 32));
  out.flags = static_cast<std::uint8_t>(raw[32]);
  // The counter is big-endian: bytes 00 00 01 02 give 258. The cast to an unsigned byte prevents
  // sign extension of values from 0x80 up.
  for (int i = 0; i < 4; ++i) out.counter = (out.counter << 8) | static_cast<std::uint8_t>(raw[33 + i]);
  std::size_t pos = 37;
  if (want_attested) {
    if (!(out.flags & kAT)) return Fail("no attested credential data");
    // 16 bytes of AAGUID and 2 bytes for the length of the credential id.
    if (raw.size() < pos + 18) return Fail("attested credential data too short");
    out.aaguid = std::string(raw.substr(pos, 16));
    const std::size_t len = (static_cast<std::uint8_t>(raw[pos + 16]) << 8) | static_cast<std::uint8_t>(raw[pos + 17]);
    pos += 18;
    // The length bytes 00 40 declare an id of 64 bytes. Zero and more than 1023 are refused, as is
    // a length that runs past the input, so the substr below always returns the full id.
    if (len == 0 || len > 1023 || raw.size() < pos + len) return Fail("bad credential id length");
    out.credential_id = std::string(raw.substr(pos, len));
    pos += len;
    std::size_t used = 0;
    // The key has no length field. The number of bytes read is what tells where it ends and where
    // extensions, if flagged, begin.
    auto item = cbor_read(raw.substr(pos), used);
    if (!item) return Fail("credential public key: " + item.error());
    auto key = parse_cose_key(item->get());
    if (!key) return Fail(key.error());
    out.key = std::move(*key);
    pos += used;
  }
  if (out.flags & kED) {
    std::size_t used = 0;
    // The extensions are decoded to check their form and to move past them; their contents are not
    // used.
    auto ext = cbor_read(raw.substr(pos), used);
    if (!ext || !is_map(ext->get())) return Fail("bad authenticator extensions");
    pos += used;
  }
  // At registration the key and any flagged extensions must account for the whole input. Extra
  // bytes without the extension flag are therefore an error.
  if (want_attested && pos != raw.size()) return Fail("trailing bytes in authenticator data");
  return out;
}

// The checks that both ceremonies share once the data is parsed. The hash binds the response to
// this RP id. User verification is demanded because both start calls ask for it as "required".
std::expected<void, std::string> check_flags(const AuthData& data, const RelyingParty& rp) {
  if (!same_bytes(data.rp_id_hash, sha256(rp.id))) return Fail("rp id hash mismatch");
  if (!(data.flags & kUP)) return Fail("user not present");
  if (!(data.flags & kUV)) return Fail("user not verified");
  // A credential cannot be backed up if it is not eligible for backup, so this combination of bits
  // contradicts itself.
  if ((data.flags & kBS) && !(data.flags & kBE)) return Fail("backup state without backup eligibility");
  return {};
}

// ---- attestation statements ------------------------------------------------------------

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Decodes the first certificate of `x5c`, which is the one whose key made the signature. Later
// entries are not read.
std::expected<X509Ptr, std::string> leaf_certificate(const cbor_item_t* stmt) {
  const auto* x5c = cbor_at(stmt, "x5c");
  if (!x5c || !cbor_api().isa_array(x5c) || cbor_api().array_size(x5c) == 0) return Fail("x5c missing");
  auto der = cbor_bytes(cbor_api().array_handle(x5c)[0]);
  if (!der) return Fail("x5c entry is not bytes");
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())), &X509_free);
  // d2i_X509 moves `p` past what it parsed, so a pointer that stops short of the end reveals bytes
  // after the certificate.
  if (!cert || p != reinterpret_cast<const unsigned char*>(der->data()) + der->size())
    return Fail("x5c leaf is not a certificate");
  return cert;
}

// The requirements on a packed attestation certificate that need no trust
// path: version 3, an "Authenticator Attestation" unit, no CA, and the AAGUID
// extension, when present, naming this authenticator.
std::expected<void, std::string> check_packed_certificate(X509* cert, std::string_view aaguid) {
  // X.509 numbers its versions from zero, so 2 stands for version 3.
  if (X509_get_version(cert) != 2) return Fail("attestation certificate is not version 3");
  X509_NAME* subject = X509_get_subject_name(cert);
  // Searching from -1 starts at the first entry of the subject and finds its first organizational
  // unit. A negative result means there is none.
  const int ou = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
  const ASN1_STRING* ou_value = ou < 0 ? nullptr : X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, ou));
  if (!ou_value || std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ou_value)),
                                    static_cast<std::size_t>(ASN1_STRING_length(ou_value))) !=
                       "Authenticator Attestation")
    return Fail("attestation certificate subject lacks its unit");
  // X509_check_ca returns different nonzero values for different sorts of CA, so the comparison is
  // with 0.
  if (X509_check_ca(cert) != 0) return Fail("attestation certificate is a CA");
  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> oid(OBJ_txt2obj("1.3.6.1.4.1.45724.1.1.4", 1),
                                                                &ASN1_OBJECT_free);
  const int at = X509_get_ext_by_OBJ(cert, oid.get(), -1);
  if (at >= 0) {
    const ASN1_OCTET_STRING* outer = X509_EXTENSION_get_data(X509_get_ext(cert, at));
    const unsigned char* p = ASN1_STRING_get0_data(outer);
    // The extension's value is itself a DER octet string inside the outer one. For a 16-byte
    // AAGUID the outer string holds 18 bytes, of which the first two are the inner tag and length.
    std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> inner(
        d2i_ASN1_OCTET_STRING(nullptr, &p, ASN1_STRING_length(outer)), &ASN1_OCTET_STRING_free);
    if (!inner || !same_bytes(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(inner.get())),
                                               static_cast<std::size_t>(ASN1_STRING_length(inner.get()))),
                              aaguid))
      return Fail("attestation certificate names another AAGUID");
  }
  return {};
}

// The attestation kind of a verified statement ("None", "Self_", "Basic").
std::expected<std::string, std::string> verify_attestation(std::string_view fmt, const cbor_item_t* stmt,
                                                            std::string_view auth_data, const AuthData& data,
                                                            std::string_view client_data_hash) {
  if (!is_map(stmt)) return Fail("attestation statement is not a map");
  // The order is fixed by the signature: authenticator data, then the SHA-256 of the client data.
  const std::string signed_data = std::string(auth_data) + std::string(client_data_hash);
  if (fmt == "none") {
    // A statement with contents under the format "none" is an error, so they are not silently
    // dropped.
    if (cbor_api().map_size(stmt) != 0) return Fail("none attestation with a statement");
    return "None";
  }
  if (fmt == "packed") {
    const auto* alg_item = cbor_at(stmt, "alg");
    const auto* sig_item = cbor_at(stmt, "sig");
    const auto alg_read = alg_item ? cbor_int(alg_item) : std::nullopt;
    const auto sig = sig_item ? cbor_bytes(sig_item) : std::nullopt;
    if (!alg_read || !sig) return Fail("packed attestation lacks alg or sig");
    const std::int64_t alg = alg_read.value_or(0);
    // Tested before `x5c`, because an ECDAA statement without certificates would otherwise be read
    // as self attestation.
    if (cbor_at(stmt, "ecdaaKeyId")) return Fail("unsupported attestation format packed/ecdaa");
    if (!cbor_at(stmt, "x5c")) {
      // Without certificates the credential key signs for itself, so the statement's algorithm
      // must be the key's own. The signature then proves possession of the private key.
      if (alg != data.key->alg) return Fail("self attestation algorithm differs from the key's");
      Pkey key = openssl_key(*data.key);
      if (!verify_signature(key.get(), alg, signed_data, *sig)) return Fail("attestation signature invalid");
      return "Self_";
    }
    auto cert = leaf_certificate(stmt);
    if (!cert) return Fail(cert.error());
    if (!verify_signature(X509_get0_pubkey(cert->get()), alg, signed_data, *sig))
      return Fail("attestation signature invalid");
    // The signature was verified with the certificate's key, so what remains is whether that
    // certificate meets the rules for packed attestation.
    if (auto ok = check_packed_certificate(cert->get(), data.aaguid); !ok) return Fail(ok.error());
    return "Basic";
  }
  if (fmt == "fido-u2f") {
    const auto* sig_item = cbor_at(stmt, "sig");
    const auto sig = sig_item ? cbor_bytes(sig_item) : std::nullopt;
    if (!sig) return Fail("fido-u2f attestation lacks sig");
    const auto* x5c = cbor_at(stmt, "x5c");
    if (!x5c || !cbor_api().isa_array(x5c) || cbor_api().array_size(x5c) != 1) return Fail("fido-u2f needs exactly one certificate");
    auto cert = leaf_certificate(stmt);
    if (!cert) return Fail(cert.error());
    // This format covers P-256 keys, and the message built below needs two coordinates of 32
    // bytes.
    if (data.key->type != KeyType::EC2 || data.key->curve->cose != 1) return Fail("fido-u2f key is not P-256");
    // The U2F message has its own layout: a zero byte, the RP id hash, the client data hash, the
    // credential id and the uncompressed public key. With a 64-byte id it is 1 + 32 + 32 + 64 + 65
    // = 194 bytes. `signed_data` is not used for this format.
    const std::string verification = std::string(1, '\0') + data.rp_id_hash + std::string(client_data_hash) +
                                      data.credential_id + '\x04' + data.key->x + data.key->y;
    if (!verify_signature(X509_get0_pubkey(cert->get()), kES256, verification, *sig))
      return Fail("attestation signature invalid");
    return "Basic";
  }
  return Fail("unsupported attestation format " + std::string(fmt));
}

// The transport names kept as reported; parse_registration_response records every other string as
// "unknown".
constexpr std::string_view kTransports[] = {"usb", "nfc", "ble", "hybrid", "internal", "test"};

// One client-reported outcome: "Unsigned" when the client reported it.
json::string extension_state(const json::object& client, std::string_view name) {
  // Presence alone decides: an extension reported with the value false still gives "Unsigned".
  return client.contains(name) ? "Unsigned" : "NotRequested";
}

// One element that is not a signed integer makes the whole list fail, so no algorithm is quietly
// left out.
std::expected<std::vector<std::int64_t>, std::string> int_list(const json::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  if (!v || !v->is_array()) return Fail("missing " + std::string(name));
  std::vector<std::int64_t> out;
  for (const auto& item : v->get_array()) {
    if (!item.is_int64()) return Fail("bad " + std::string(name));
    out.push_back(item.get_int64());
  }
  return out;
}

// The returned pointer refers into `credential`, which therefore has to outlive its use.
std::expected<const json::object*, std::string> credential_body(const json::value& credential) {
  if (!credential.is_object()) return Fail("credential is not an object");
  const auto& o = credential.get_object();
  auto type = string_member(o, "type");
  if (!type) return Fail(type.error());
  if (*type != "public-key") return Fail("credential type is not public-key");
  return &o;
}

// `rawId`, which `id` must name as well when both are given.
std::expected<std::string, std::string> credential_id_of(const json::object& o) {
  auto raw = binary_member(o, "rawId");
  auto id = binary_member(o, "id");
  if (!raw && !id) return Fail("missing rawId");
  // The decoded bytes are compared, so a difference in padding alone does not count as a conflict.
  if (raw && id && *raw != *id) return Fail("id and rawId differ");
  return raw ? *raw : *id;
}

json::object client_extensions_of(const json::object& o) {
  // Both spellings are tried in this order and the first that holds an object is copied. With
  // neither, the result is an empty object, and each extension then counts as not requested.
  for (std::string_view name : {"clientExtensionResults", "extensions"})
    if (const auto* v = o.if_contains(name); v && v->is_object()) return v->get_object();
  return {};
}

}  // namespace

// ---- public -----------------------------------------------------------------------------

std::string b64url(std::string_view bytes) { return approval::mobile_store::base64url_encode(bytes); }

// Accepts text with or without padding. A '=' anywhere selects the padded form, so its position
// and number are then left to the strict decoder to judge.
std::optional<std::string> b64url_decode(std::string_view text) {
  const bool padded = text.find('=') != std::string_view::npos;
  return approval::mobile_store::base64_decode_strict(text, true, padded);
}

// Builds the relying party from its id and origin. The id must equal the origin's host in full,
// apart from letter case; a parent domain is not accepted. The port plays no part in that
// comparison but stays in rp.origin, where check_client_data compares it.
std::expected<RelyingParty, std::string> make_relying_party(std::string_view id, std::string_view origin) {
  // The origin's host: after "scheme://", up to the port or path.
  const auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return Fail("origin has no scheme");
  std::string_view rest = origin.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find('/'));
  std::string_view host = rest;
  // An IPv6 address contains colons, so the port cannot be found by the last one. The brackets
  // stay: "[::1]:8080" becomes "[::1]". Without a closing bracket, npos + 1 wraps to 0 and the
  // host is empty, which the test below refuses.
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  // The size comparison must come first, because std::equal reads as many characters from the id
  // as the host has.
  if (id.empty() || host.size() != id.size() ||
      !std::equal(host.begin(), host.end(), id.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
      }))
    return Fail("rp id " + std::string(id) + " is not the effective domain of " + std::string(origin));
  // The members not set here, such as the algorithms and the timeout, keep their defaults.
  RelyingParty rp;
  rp.id = std::string(id);
  rp.origin = std::string(origin);
  return rp;
}

// A name-based UUID, made with SHA-1 in the URL namespace. The same identity gives the same 16
// bytes each time, so the handle need not be stored. Another namespace or generator would change
// every handle and no longer match those that authenticators already hold.
std::array<std::uint8_t, 16> user_handle(std::string_view identity_id) {
  boost::uuids::name_generator_sha1 gen(boost::uuids::ns::url());
  const boost::uuids::uuid u = gen(identity_id.data(), identity_id.size());
  std::array<std::uint8_t, 16> out{};
  std::copy(u.begin(), u.end(), out.begin());
  return out;
}

// The same UUID as user_handle in its 36-character text form. Both functions must keep the same
// namespace and generator, or the two forms drift apart.
std::string user_handle_text(std::string_view identity_id) {
  boost::uuids::name_generator_sha1 gen(boost::uuids::ns::url());
  return boost::uuids::to_string(gen(identity_id.data(), identity_id.size()));
}

// The challenge and handle are arbitrary bytes, which a JSON string cannot carry, hence base64url.
// parse_registration_state reads the same three names.
json::object RegistrationState::to_json() const {
  json::object o;
  o["challenge"] = b64url(challenge);
  o["user_handle"] = b64url(user_handle);
  json::array algs;
  for (auto a : algorithms) algs.push_back(a);
  o["algorithms"] = std::move(algs);
  return o;
}

std::expected<RegistrationState, std::string> parse_registration_state(const json::value& state) {
  if (!state.is_object()) return Fail("not an object");
  const auto& o = state.get_object();
  RegistrationState s;
  auto challenge = binary_member(o, "challenge");
  auto handle = binary_member(o, "user_handle");
  // All three members are read before the errors are looked at, so with several faults the
  // challenge's is reported first.
  auto algs = int_list(o, "algorithms");
  if (!challenge) return Fail(challenge.error());
  if (!handle) return Fail(handle.error());
  if (!algs) return Fail(algs.error());
  s.challenge = *challenge;
  s.user_handle = *handle;
  s.algorithms = *algs;
  return s;
}

// Decodes the response and checks its form. Nothing here is compared with the state; that is the
// work of verify_registration.
std::expected<RegistrationResponse, std::string> parse_registration_response(const json::value& credential) {
  auto body = credential_body(credential);
  if (!body) return Fail(body.error());
  const auto& o = **body;
  RegistrationResponse r;
  auto id = credential_id_of(o);
  if (!id) return Fail(id.error());
  r.credential_id = *id;
  const auto* resp = o.if_contains("response");
  if (!resp || !resp->is_object()) return Fail("missing response");
  auto cd = binary_member(resp->get_object(), "clientDataJSON");
  auto att = binary_member(resp->get_object(), "attestationObject");
  if (!cd) return Fail(cd.error());
  if (!att) return Fail(att.error());
  r.client_data_json = *cd;
  r.attestation_object = *att;
  // Without a transport list the optional stays unset and the record later gets null. An empty
  // list is kept as an empty array.
  if (const auto* t = resp->get_object().if_contains("transports"); t && t->is_array()) {
    std::vector<std::string> names;
    for (const auto& item : t->get_array()) {
      if (!item.is_string()) return Fail("bad transports");
      const std::string_view name = item.get_string();
      const bool known = std::find(std::begin(kTransports), std::end(kTransports), name) != std::end(kTransports);
      // New transport names do not make a registration fail, while an element that is not a string
      // does.
      names.emplace_back(known ? name : "unknown");
    }
    r.transports = std::move(names);
  }
  r.client_extensions = client_extensions_of(o);
  return r;
}

std::expected<Started, std::string> start_registration(const RelyingParty& rp, std::string_view user_handle_bytes,
                                                       std::string_view user_name, std::string_view display_name,
                                                       const EntropySource& entropy) {
  // Nothing else is built until the random bytes are there, so a failing entropy source gives no
  // options at all.
  auto challenge = random_bytes(kChallengeBytes, entropy);
  if (!challenge) return Fail(challenge.error());
  // The state repeats the challenge sent to the client and records the algorithms offered, so
  // verification judges the response by this offer even if the configuration changes in between.
  // The caller has to hand this state back to finish the ceremony.
  RegistrationState state{*challenge, std::string(user_handle_bytes), rp.algorithms};
  json::object pk;
  pk["rp"] = json::object{{"name", rp.name}, {"id", rp.id}};
  pk["user"] = json::object{{"id", b64url(user_handle_bytes)}, {"name", user_name}, {"displayName", display_name}};
  pk["challenge"] = b64url(*challenge);
  json::array params;
  for (auto alg : rp.algorithms) params.push_back(json::object{{"type", "public-key"}, {"alg", alg}});
  pk["pubKeyCredParams"] = std::move(params);
  pk["timeout"] = rp.timeout_ms;
  // "required" has its counterpart in check_flags, which refuses a response without the
  // user-verified bit. Relaxing one without the other would make such sign-ups fail at the end.
  pk["authenticatorSelection"] =
      json::object{{"residentKey", "discouraged"}, {"requireResidentKey", false}, {"userVerification", "required"}};
  // Asks for no attestation, though verify_attestation still checks a packed or fido-u2f statement
  // when one is sent.
  pk["attestation"] = "none";
  pk["extensions"] = json::object{{"credentialProtectionPolicy", "userVerificationRequired"},
                                  {"enforceCredentialProtectionPolicy", false},
                                  {"uvm", true},
                                  {"credProps", true}};
  return Started{json::object{{"publicKey", std::move(pk)}}, state.to_json()};
}

// Runs the checks in dependency order: client data, attestation object, authenticator data,
// credential key, then the attestation statement. The record is built after all of them have
// passed, so a failure leaves nothing half made.
std::expected<Registered, std::string> verify_registration(const RelyingParty& rp, const RegistrationResponse& response,
                                                           const RegistrationState& state) {
  if (auto ok = check_client_data(response.client_data_json, "webauthn.create", state.challenge, rp); !ok)
    return Fail(ok.error());
  std::size_t used = 0;
  auto att = cbor_read(response.attestation_object, used);
  // The item must fill the whole attestation object; bytes behind it are an error.
  if (!att || used != response.attestation_object.size() || !is_map(att->get()))
    return Fail("attestation object is not a CBOR map");
  // These pointers borrow from `att`, and `stmt` is still needed for the attestation check further
  // down.
  const auto* fmt_item = cbor_at(att->get(), "fmt");
  const auto* stmt = cbor_at(att->get(), "attStmt");
  const auto* auth_item = cbor_at(att->get(), "authData");
  const auto fmt = fmt_item ? cbor_text(fmt_item) : std::nullopt;
  const auto auth_raw = auth_item ? cbor_bytes(auth_item) : std::nullopt;
  if (!fmt || !stmt || !auth_raw) return Fail("attestation object lacks fmt, attStmt or authData");
  auto data = parse_auth_data(*auth_raw, true);
  if (!data) return Fail(data.error());
  if (auto ok = check_flags(*data, rp); !ok) return Fail(ok.error());
  // The id in the outer JSON is not covered by authenticator data, so it must agree with the one
  // inside. The record uses the inner one.
  if (!same_bytes(data->credential_id, response.credential_id)) return Fail("credential id differs from rawId");
  const CoseKey& key = *data->key;
  // The client may answer with any algorithm, so the answer is checked against the list stored at
  // the start.
  if (std::find(state.algorithms.begin(), state.algorithms.end(), key.alg) == state.algorithms.end())
    return Fail("algorithm " + std::to_string(key.alg) + " not allowed");
  if (!alg_fits(key.alg, key)) return Fail("algorithm does not match the key");
  // The key is judged before the statement is looked at, because self attestation verifies with
  // this key. The converted key is discarded; the record keeps the raw numbers.
  if (auto usable = checked_key(key); !usable) return Fail(usable.error());
  // The hash is taken over the client data exactly as received. Parsing and writing the JSON again
  // could change the bytes and break the signature.
  auto kind = verify_attestation(*fmt, stmt, *auth_raw, *data, sha256(response.client_data_json));
  if (!kind) return Fail(kind.error());

  json::object cred;
  cred["cred_id"] = b64url(data->credential_id);
  cred["cred"] = key_record(key);
  cred["counter"] = data->counter;
  if (response.transports) {
    json::array t;
    for (const auto& name : *response.transports) t.emplace_back(name);
    cred["transports"] = std::move(t);
  } else {
    cred["transports"] = nullptr;
  }
  // True for every new record, since check_flags has refused responses without this bit. The two
  // backup bits below can vary.
  cred["user_verified"] = (data->flags & kUV) != 0;
  cred["backup_eligible"] = (data->flags & kBE) != 0;
  cred["backup_state"] = (data->flags & kBS) != 0;
  cred["registration_policy"] = "required";
  cred["extensions"] = json::object{{"cred_protect", "NotRequested"},
                                    {"hmac_create_secret", extension_state(response.client_extensions, "hmacCreateSecret")},
                                    {"appid", extension_state(response.client_extensions, "appid")},
                                    {"cred_props", extension_state(response.client_extensions, "credProps")}};
  cred["attestation"] = json::object{{"data", *kind}, {"metadata", nullptr}};
  cred["attestation_format"] = *fmt;
  return Registered{data->credential_id, std::move(cred)};
}

// Whole credential records go into the state, not just their ids, so parse_authentication_state
// can restore the keys without the account file.
json::object AuthenticationState::to_json() const {
  json::object o;
  o["challenge"] = b64url(challenge);
  o["user_handle"] = b64url(user_handle);
  json::array creds;
  for (const auto& c : credentials) creds.push_back(c);
  o["credentials"] = std::move(creds);
  return o;
}

std::expected<AuthenticationState, std::string> parse_authentication_state(const json::value& state) {
  if (!state.is_object()) return Fail("not an object");
  const auto& o = state.get_object();
  AuthenticationState s;
  auto challenge = binary_member(o, "challenge");
  auto handle = binary_member(o, "user_handle");
  if (!challenge) return Fail(challenge.error());
  if (!handle) return Fail(handle.error());
  s.challenge = *challenge;
  s.user_handle = *handle;
  const auto* creds = o.if_contains("credentials");
  if (!creds || !creds->is_array()) return Fail("missing credentials");
  for (const auto& c : creds->get_array()) {
    if (!c.is_object()) return Fail("bad credential");
    // Each record is checked again after its trip through JSON, so one malformed record makes the
    // entire state fail.
    if (auto ok = check_credential_record(c.get_object()); !ok) return Fail(ok.error());
    s.credentials.push_back(c.get_object());
  }
  return s;
}

std::expected<AssertionResponse, std::string> parse_assertion_response(const json::value& credential) {
  auto body = credential_body(credential);
  if (!body) return Fail(body.error());
  const auto& o = **body;
  AssertionResponse r;
  auto id = credential_id_of(o);
  if (!id) return Fail(id.error());
  r.credential_id = *id;
  const auto* resp = o.if_contains("response");
  if (!resp || !resp->is_object()) return Fail("missing response");
  const auto& ro = resp->get_object();
  auto cd = binary_member(ro, "clientDataJSON");
  auto ad = binary_member(ro, "authenticatorData");
  auto sig = binary_member(ro, "signature");
  if (!cd) return Fail(cd.error());
  if (!ad) return Fail(ad.error());
  if (!sig) return Fail(sig.error());
  r.client_data_json = *cd;
  r.authenticator_data = *ad;
  r.signature = *sig;
  // Authenticators may leave out the user handle. Null and an empty string are treated like an
  // absent member, and verify_authentication then skips the comparison; a value that does not
  // decode is an error.
  if (const auto* uh = ro.if_contains("userHandle"); uh && !uh->is_null()) {
    auto handle = binary_member(ro, "userHandle");
    if (!handle) return Fail(handle.error());
    if (!handle->empty()) r.user_handle = *handle;
  }
  return r;
}

// Checks that a record has an id and a well-formed key whose algorithm fits. It makes no OpenSSL
// key, so the point and the RSA strength are examined later, in verify_authentication.
std::expected<void, std::string> check_credential_record(const json::object& record) {
  auto id = binary_member(record, "cred_id");
  if (!id || id->empty()) return Fail("credential record lacks its id");
  auto key = key_from_record(record);
  if (!key) return Fail(key.error());
  return {};
}

std::expected<Started, std::string> start_authentication(const RelyingParty& rp,
                                                         const std::vector<json::object>& records,
                                                         std::string_view user_handle_bytes,
                                                         const EntropySource& entropy) {
  // An empty allow list would ask the authenticator for any credential it holds for this RP id, so
  // a user without passkeys gets an error instead.
  if (records.empty()) return Fail("no credentials");
  json::array allow;
  for (const auto& record : records) {
    // Also guarantees that `cred_id` exists, so the `at` below cannot throw. A single malformed
    // record stops the sign-in for all of them.
    if (auto ok = check_credential_record(record); !ok) return Fail(ok.error());
    json::object entry{{"type", "public-key"}, {"id", record.at("cred_id")}};
    // Transports are a hint for the client and are left out when the record holds null.
    if (const auto* t = record.if_contains("transports"); t && t->is_array()) entry["transports"] = *t;
    allow.push_back(std::move(entry));
  }
  auto challenge = random_bytes(kChallengeBytes, entropy);
  if (!challenge) return Fail(challenge.error());
  // The records are copied as they stand now. Verification uses these copies, so a passkey removed
  // in the meantime is still in this state.
  AuthenticationState state{*challenge, std::string(user_handle_bytes), records};
  json::object pk;
  pk["challenge"] = b64url(*challenge);
  pk["timeout"] = rp.timeout_ms;
  pk["rpId"] = rp.id;
  pk["allowCredentials"] = std::move(allow);
  pk["userVerification"] = "required";
  return Started{json::object{{"publicKey", std::move(pk)}}, state.to_json()};
}

std::expected<Authenticated, std::string> verify_authentication(const RelyingParty& rp,
                                                                const AssertionResponse& response,
                                                                const AuthenticationState& state) {
  const json::object* record = nullptr;
  for (const auto& c : state.credentials) {
    auto id = binary_member(c, "cred_id");
    // The loop runs to the end, so if two records share an id the later one is used. An id that
    // does not decode is passed over.
    if (id && same_bytes(*id, response.credential_id)) record = &c;
  }
  if (!record) return Fail("credential not allowed");
  // Compared only when the authenticator sent a handle. The credential id has already selected a
  // record from this user's state.
  if (response.user_handle && !same_bytes(*response.user_handle, state.user_handle))
    return Fail("user handle mismatch");
  if (auto ok = check_client_data(response.client_data_json, "webauthn.get", state.challenge, rp); !ok)
    return Fail(ok.error());
  // A sign-in carries no attested key, so the key comes from the stored record and the parser is
  // told not to expect one.
  auto data = parse_auth_data(response.authenticator_data, false);
  if (!data) return Fail(data.error());
  if (auto ok = check_flags(*data, rp); !ok) return Fail(ok.error());
  auto key = key_from_record(*record);
  if (!key) return Fail(key.error());
  // Only a key of a kind registration offers can have been registered here:
  // any other (an EdDSA key, whose small-order points accept a signature
  // anyone can make) matches no assertion.
  if (std::find(rp.algorithms.begin(), rp.algorithms.end(), key->alg) == rp.algorithms.end())
    return Fail("algorithm " + std::to_string(key->alg) + " not allowed");
  // The same test that registration applied, now on the key as stored.
  auto pkey = checked_key(*key);
  if (!pkey) return Fail(pkey.error());
  // The signed message is the raw authenticator data followed by the client data hash. For data
  // without extensions that is 37 + 32 = 69 bytes.
  if (!verify_signature(pkey->get(), key->alg, response.authenticator_data + sha256(response.client_data_json),
                        response.signature))
    return Fail("signature invalid");
  // The counter is handed back as the authenticator reported it; it is not compared with the
  // recorded one in this function.
  return Authenticated{response.credential_id, data->counter};
}

// ---- CBOR header walk ------------------------------------------------------------------

namespace {

// Walks one item by its headers. The keys of every map are also written out
// in a canonical form (shortest heads, strings in one piece, map entries in
// key order, floats as doubles), so that two keys that decode to the same
// value compare equal however each was encoded.
class CborWalk {
 public:
  explicit CborWalk(std::string_view data) : data_(data) {}

  std::expected<std::size_t, std::string> run() {
    // The outermost item is at depth 1 and needs no canonical form. The walk stops after that
    // item, so the returned length may be less than the input.
    if (auto r = item(1, nullptr); !r) return std::unexpected(r.error());
    return pos_;
  }

 private:
  // The break byte is major type 7 with additional information 31, the same 31 that marks an
  // indefinite length in other types.
  static constexpr std::uint8_t kBreak = 0xff;
  static constexpr std::uint8_t kIndefinite = 31;

  // The read position never passes the end, so the subtraction cannot wrap.
  std::size_t left() const { return data_.size() - pos_; }

  // The header at the read position: major type, additional information and
  // its argument.
  struct Head {
    std::uint8_t major;
    std::uint8_t info;
    std::uint64_t arg;
  };
  std::expected<Head, std::string> head() {
    if (left() == 0) return std::unexpected("truncated item");
    // The top three bits are the major type and the low five the additional information. For the
    // bytes 19 01 00 that is type 0 and 25, so two more bytes follow and the argument is 256.
    const auto first = static_cast<std::uint8_t>(data_[pos_++]);
    Head h{static_cast<std::uint8_t>(first >> 5), static_cast<std::uint8_t>(first & 0x1f), 0};
    std::size_t extra = 0;
    // Values below 24 are the argument itself; 24 to 27 announce 1, 2, 4 or 8 bytes. An indefinite
    // length leaves the argument at 0, so callers must look at `info` before they use it.
    if (h.info < 24) h.arg = h.info;
    else if (h.info <= 27) extra = std::size_t{1} << (h.info - 24);
    else if (h.info != kIndefinite) return std::unexpected("reserved additional information");
    if (extra > left()) return std::unexpected("truncated header");
    for (std::size_t i = 0; i < extra; ++i) h.arg = (h.arg << 8) | static_cast<std::uint8_t>(data_[pos_++]);
    return h;
  }

  // The `n` declared bytes of a string, skipped.
  std::expected<std::string_view, std::string> take(std::uint64_t n) {
    // The comparison is made in 64 bits and before the position moves, so a huge declared length
    // is refused without overflow.
    if (n > left()) return std::unexpected("length exceeds the remaining bytes");
    const auto out = data_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += out.size();
    return out;
  }

  // A head in its shortest form.
  static void put_head(std::string& out, std::uint8_t major, std::uint64_t arg) {
    const auto type = static_cast<std::uint8_t>(major << 5);
    if (arg < 24) {
      out += static_cast<char>(type | arg);
      return;
    }
    const int bytes = arg <= 0xff ? 1 : arg <= 0xffff ? 2 : arg <= 0xffffffff ? 4 : 8;
    out += static_cast<char>(type | (bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27));
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((arg >> (8 * i)) & 0xff);
  }

  // The bits of the double that a half, single or double float (additional
  // information 25, 26, 27) holds; every NaN is the same one.
  static std::uint64_t double_bits(std::uint8_t info, std::uint64_t bits) {
    constexpr std::uint64_t kNaN = 0x7ff8000000000000;
    // With the sign bit masked off, every pattern above that of infinity is a NaN. Other doubles
    // pass through unchanged.
    if (info == 27) return (bits & 0x7fffffffffffffff) > 0x7ff0000000000000 ? kNaN : bits;
    if (info == 26) {
      float f;
      const auto b = static_cast<std::uint32_t>(bits);
      std::memcpy(&f, &b, sizeof f);
      // Widening from float to double is exact, so no two different values become equal.
      const double d = f;
      std::uint64_t out;
      std::memcpy(&out, &d, sizeof out);
      return f != f ? kNaN : out;
    }
    // Half precision is unpacked by hand: 1 sign bit, 5 exponent bits and 10 mantissa bits. The
    // shift moves the sign from bit 15 to bit 63.
    const std::uint64_t sign = (bits & 0x8000) << 48;
    const auto exponent = static_cast<int>((bits >> 10) & 0x1f);
    std::uint64_t mantissa = bits & 0x3ff;
    // The highest exponent means infinity when the mantissa is zero and NaN otherwise.
    if (exponent == 31) return mantissa != 0 ? kNaN : sign | 0x7ff0000000000000;
    if (exponent == 0) {
      // Both zeros keep their sign, so 0.0 and -0.0 remain different keys.
      if (mantissa == 0) return sign;
      // Subnormal: mantissa x 2^-24, normalised.
      int top = 9;
      while (!(mantissa >> top)) --top;
      // The highest set bit becomes the implicit one and is removed. For mantissa 3, `top` is 1,
      // the remaining bit lands at position 51 and the exponent is -23, which gives 1.5 x 2^-23,
      // equal to 3 x 2^-24.
      mantissa = (mantissa & ((std::uint64_t{1} << top) - 1)) << (52 - top);
      return sign | (static_cast<std::uint64_t>(top - 24 + 1023) << 52) | mantissa;
    }
    // The exponent's bias changes from 15 to 1023 and the mantissa grows from 10 to 52 bits. The
    // half 3c00 has exponent 15 and becomes 3ff0000000000000, which is 1.0.
    return sign | (static_cast<std::uint64_t>(exponent - 15 + 1023) << 52) | (mantissa << 42);
  }

  // Calls `each` for every element of a container (every entry of a map)
  // until its count or its break.
  template <typename Each>
  std::expected<void, std::string> elements(const Head& h, std::uint64_t per_entry, Each&& each) {
    if (h.info == kIndefinite) {
      for (;;) {
        if (left() == 0) return std::unexpected("truncated item");
        // The break is looked for between entries. In a map, a break where a value should stand
        // therefore reaches item() and is refused there.
        if (static_cast<std::uint8_t>(data_[pos_]) == kBreak) {
          ++pos_;
          return {};
        }
        if (auto r = each(); !r) return r;
      }
    }
    // Every element takes at least one byte.
    if (h.arg > left() / per_entry) return std::unexpected("element count exceeds the remaining bytes");
    for (std::uint64_t i = 0; i < h.arg; ++i)
      if (auto r = each(); !r) return r;
    return {};
  }

  // Walks one item; `canon`, when given, receives its canonical form.
  std::expected<void, std::string> item(std::size_t depth, std::string* canon) {
    auto h = head();
    if (!h) return std::unexpected(h.error());
    switch (h->major) {
      case 0:
      case 1:
        if (h->info == kIndefinite) return std::unexpected("indefinite integer");
        if (canon) put_head(*canon, h->major, h->arg);
        return {};
      case 2:
      case 3: {
        // Filled only when a canonical form is wanted, so large strings outside map keys are
        // skipped without a copy.
        std::string joined;
        if (h->info != kIndefinite) {
          auto bytes = take(h->arg);
          if (!bytes) return std::unexpected(bytes.error());
          if (canon) joined = *bytes;
        } else {
          // Chunks of the same major type, each definite, until the break.
          for (;;) {
            if (left() == 0) return std::unexpected("truncated item");
            if (static_cast<std::uint8_t>(data_[pos_]) == kBreak) {
              ++pos_;
              break;
            }
            auto chunk = head();
            if (!chunk) return std::unexpected(chunk.error());
            // Chunks may not be indefinite themselves, and a text string cannot contain byte
            // chunks or the reverse.
            if (chunk->major != h->major || chunk->info == kIndefinite) return std::unexpected("bad string chunk");
            auto bytes = take(chunk->arg);
            if (!bytes) return std::unexpected(bytes.error());
            if (canon) joined += *bytes;
          }
        }
        if (canon) {
          // The head is written after the chunks are joined, when the total length is known. A
          // string in chunks of 2 and 3 bytes thus equals the same 5 bytes in one piece.
          put_head(*canon, h->major, joined.size());
          *canon += joined;
        }
        return {};
      }
      case 4: {
        // Containers and tags are tested, not plain values, so a number inside the deepest
        // permitted array is still accepted.
        if (depth > kMaxCborDepth) return std::unexpected("nesting too deep");
        std::string body;
        // Counted during the walk because an array of indefinite length declares no number. The
        // body is collected apart, since the head with the count must precede it.
        std::uint64_t count = 0;
        auto walked = elements(*h, 1, [&] {
          ++count;
          return item(depth + 1, canon ? &body : nullptr);
        });
        if (!walked) return walked;
        if (canon) {
          put_head(*canon, 4, count);
          *canon += body;
        }
        return {};
      }
      case 5: {
        if (depth > kMaxCborDepth) return std::unexpected("nesting too deep");
        // Canonical key and (for a map inside a key) value of each entry.
        std::vector<std::pair<std::string, std::string>> entries;
        auto walked = elements(*h, 2, [&]() -> std::expected<void, std::string> {
          // The references stay valid during the recursion, because a nested map fills a vector of
          // its own and this one grows only at the next entry.
          auto& [key, value] = entries.emplace_back();
          // The key's canonical form is needed for every map, to find repeats. The value's is
          // built only when this map is itself part of a key.
          if (auto r = item(depth + 1, &key); !r) return r;
          return item(depth + 1, canon ? &value : nullptr);
        });
        if (!walked) return walked;
        // A map with a repeated key is not valid CBOR, and readers differ in
        // which of the values they take.
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        // After sorting, equal keys are neighbours. The integer 1 encoded as 01 and as 18 01 has
        // the canonical form 01 both times, so the pair is caught as a repeat.
        if (std::adjacent_find(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
              return a.first == b.first;
            }) != entries.end())
          return std::unexpected("repeated map key");
        if (canon) {
          put_head(*canon, 5, entries.size());
          // The entries are in key order by now, so two maps with the same contents in different
          // order give the same bytes.
          for (const auto& [key, value] : entries) *canon += key + value;
        }
        return {};
      }
      case 6:
        if (h->info == kIndefinite) return std::unexpected("indefinite tag");
        if (depth > kMaxCborDepth) return std::unexpected("nesting too deep");
        if (canon) put_head(*canon, 6, h->arg);
        // A tag counts as one level of nesting, which also bounds a long chain of tags. The tag
        // number stays in the canonical form, so a tagged value differs from the bare one.
        return item(depth + 1, canon);
      default:  // 7: simple values and floats; a break outside its container is not an item
        if (h->info == kIndefinite) return std::unexpected("unexpected break");
        if (canon) {
          // Additional information 25 to 27 are floats, and all three widths are written as a
          // double behind the head byte fb. A half 1.0 and a double 1.0 therefore compare equal.
          if (h->info >= 25) {
            const std::uint64_t bits = double_bits(h->info, h->arg);
            *canon += '\xfb';
            for (int i = 7; i >= 0; --i) *canon += static_cast<char>((bits >> (8 * i)) & 0xff);
          } else {
            // Simple values go through the shortest head: f8 14 has the argument 20 and is written
            // as f4, the same as the one-byte form. Their argument fits in one byte, so the result
            // cannot look like a float.
            put_head(*canon, 7, h->arg);
          }
        }
        return {};
    }
  }

  // A view, not a copy: the caller's buffer must live as long as the walk.
  std::string_view data_;
  std::size_t pos_ = 0;
};

}  // namespace

// Each call uses a new walker, so no position carries over. This works without libcbor, which is
// why cbor_read can call it before the library is loaded.
std::expected<std::size_t, std::string> cbor_item_length(std::string_view data) { return CborWalk(data).run(); }

}  // namespace quillmere::host::local_oauth::webauthn

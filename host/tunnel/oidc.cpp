/*
 * Verifies bearer tokens issued by an OpenID Connect provider. verify_bearer runs the whole check:
 * it watches for a wall clock that has fallen back, splits and decodes the token, finds the
 * signing key by its kid, verifies the signature, and only then judges the claims. Keys come from
 * a cache shared by all tasks of one verifier; on a miss, one task at a time fetches the discovery
 * document and key set through libcurl on a blocking pool. Each failure carries a RejectDetail,
 * which is logged, while the caller sees only a coarse error kind.
 */
#include "host/tunnel/oidc.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <dlfcn.h>

#include <curl/curl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "common/canonical.hpp"
#include "common/log.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/plugins/loader/loader_io.hpp"
#include "host/main.hpp"
#include "host/runtime.hpp"

namespace quillmere::host::tunnel::oidc {

namespace asio = boost::asio;
namespace json = boost::json;
namespace rec = common::record;
using namespace std::chrono_literals;

// ---- documents ---------------------------------------------------------------------------------

namespace {

// Opens `node` as the record `shape` in object form only; unlisted members are skipped.
std::expected<rec::Fields, rec::RecordError> open_object(const rec::Node& node, const rec::RecordShape& shape) {
  if (node.kind != rec::Node::Kind::Table)
    return std::unexpected(rec::RecordError{"invalid type: " + node.unexpected() + ", expected " +
                                                std::string(shape.name),
                                            node.pos});
  // Skipping unknown members lets a provider publish extra fields without making its documents
  // unreadable.
  return rec::Fields::open_record(node, shape, rec::UnknownKeys::Skip);
}

// True only for a member that is present with the JSON value null; an absent member gives false,
// so the caller goes on to its ordinary optional read.
bool is_null(const rec::Fields& f, std::string_view key) {
  const rec::Node* v = f.get(key);
  return v && v->kind == rec::Node::Kind::Null;
}

// An optional text member; null reads as absent.
std::expected<std::optional<std::string>, rec::RecordError> opt_text(const rec::Fields& f, std::string_view key) {
  if (is_null(f, key)) return std::nullopt;
  return f.opt_string(key);
}

const rec::RecordShape kDiscoveryShape{"struct DiscoveryDoc", {{"issuer"}, {"jwks_uri"}}};
const rec::RecordShape kJwksShape{"struct Jwks", {{"keys"}}};
// These names mirror the members read_jwk asks for, so a member added to one belongs in the other
// too.
const rec::RecordShape kJwkShape{
    "struct Jwk", {{"kty"}, {"kid"}, {"alg"}, {"use"}, {"key_ops"}, {"n"}, {"e"}, {"crv"}, {"x"}, {"y"}}};

// Reads one key entry. Only `kty` is required; the rest stay unset when absent or null, and
// whether they suffice for the key type is decided later by usable and verify_signature.
std::expected<Jwk, rec::RecordError> read_jwk(const rec::Node& node) {
  auto f = open_object(node, kJwkShape);
  if (!f) return std::unexpected(f.error());
  Jwk k;
  auto kty = f->req_string("kty");
  if (!kty) return std::unexpected(kty.error());
  k.kty = std::move(*kty);
  // Each member name is paired with the address of its field, so one loop body handles all the
  // optional text members. The first member of the wrong type ends the read with its error.
  for (auto [name, slot] : {std::pair{"kid", &k.kid}, std::pair{"alg", &k.alg}, std::pair{"use", &k.use},
                            std::pair{"n", &k.n}, std::pair{"e", &k.e}, std::pair{"crv", &k.crv},
                            std::pair{"x", &k.x}, std::pair{"y", &k.y}}) {
    auto v = opt_text(*f, name);
    if (!v) return std::unexpected(v.error());
    *slot = std::move(*v);
  }
  // A null list must stay unset rather than become empty: verify_signature lets an unset `key_ops`
  // pass but refuses an empty one.
  if (!is_null(*f, "key_ops")) {
    auto ops = f->opt_string_list("key_ops");
    if (!ops) return std::unexpected(ops.error());
    k.key_ops = std::move(*ops);
  }
  return k;
}

}  // namespace

// Both members are required. The values are only read here; lookup_key compares the issuer with
// the configured one and insists on an https key set address.
std::expected<DiscoveryDoc, std::string> read_discovery_doc(std::string_view bytes) {
  auto node = rec::parse_json(bytes, rec::DuplicateKeys::Keep);
  if (!node) return std::unexpected(node.error().text());
  auto f = open_object(*node, kDiscoveryShape);
  if (!f) return std::unexpected(f.error().text());
  DiscoveryDoc doc;
  auto issuer = f->req_string("issuer");
  if (!issuer) return std::unexpected(issuer.error().text());
  auto uri = f->req_string("jwks_uri");
  if (!uri) return std::unexpected(uri.error().text());
  doc.issuer = std::move(*issuer);
  doc.jwks_uri = std::move(*uri);
  return doc;
}

// A single unreadable entry fails the whole set, and lookup_key then keeps the keys it already
// had. A readable set whose keys are of an unsupported type passes here and is thinned out by
// usable.
std::expected<Jwks, std::string> read_jwks(std::string_view bytes) {
  auto node = rec::parse_json(bytes, rec::DuplicateKeys::Keep);
  if (!node) return std::unexpected(node.error().text());
  auto f = open_object(*node, kJwksShape);
  if (!f) return std::unexpected(f.error().text());
  Jwks set;
  const rec::Node* keys = f->get("keys");
  // A document without `keys` is an empty set, not an error, so lookup_key will replace the cached
  // keys with nothing. A `keys` member that is not an array, null included, is an error.
  if (!keys) return set;
  if (keys->kind != rec::Node::Kind::Array) return std::unexpected(f->invalid_type(*keys, "a sequence").text());
  set.keys.reserve(keys->items.size());
  for (const auto& item : keys->items) {
    auto k = read_jwk(item);
    if (!k) return std::unexpected(k.error().text());
    set.keys.push_back(std::move(*k));
  }
  return set;
}

// ---- strict JSON -------------------------------------------------------------------------------

std::expected<json::value, StrictJsonError> read_strict_json(std::string_view bytes) {
  auto v = common::canonical::from_str_strict(bytes);
  if (v) return std::move(*v);
  if (v.error().kind == common::canonical::StrictJsonError::Kind::DuplicateKey)
    return std::unexpected(StrictJsonError{true, "duplicate object member name"});
  return std::unexpected(StrictJsonError{false, v.error().detail});
}

bool contains_ignore_ascii_case(const std::vector<std::string>& names, std::string_view text) {
  // Folds only A to Z, independent of the locale; other bytes must match exactly. With it "jwt"
  // equals "JWT".
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& name : names) {
    // Equal lengths are a precondition of the loop below, which uses one index for both strings.
    if (name.size() != text.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = fold(name[i]) == fold(text[i]);
    if (same) return true;
  }
  return false;
}

// ---- tokens ------------------------------------------------------------------------------------

std::optional<TokenAlg> parse_alg(std::string_view text) {
  if (text == "RS256") return TokenAlg::RS256;
  if (text == "PS256") return TokenAlg::PS256;
  if (text == "ES256") return TokenAlg::ES256;
  return std::nullopt;
}

// The inverse of parse_alg. verify_signature compares the result with a key's own `alg`, so the
// two functions must agree on every spelling.
std::string_view alg_name(TokenAlg alg) {
  switch (alg) {
    case TokenAlg::RS256: return "RS256";
    case TokenAlg::PS256: return "PS256";
    case TokenAlg::ES256: return "ES256";
  }
  return "RS256";
}

std::string_view log_class(RejectDetail detail) {
  // Indexed by the numeric value of RejectDetail, so the order here must follow the enum's. A
  // value outside the table falls back to "jwt_malformed" instead of reading past the end.
  static constexpr std::string_view kClasses[kRejectDetailCount] = {
      "jwt_malformed",      "jwt_duplicate_member", "jwt_header_key_material", "jwt_kid_missing",
      "jwt_unknown_crit",   "jwt_alg_not_allowed",  "jwks_kid_not_found",      "jwks_kid_ambiguous",
      "jwt_key_binding",    "jwt_bad_signature",    "jwt_issuer",              "jwt_audience",
      "jwt_token_profile",  "jwt_time",             "clock_regressed",         "idp_unreachable"};
  const auto i = static_cast<int>(detail);
  return i >= 0 && i < kRejectDetailCount ? kClasses[i] : "jwt_malformed";
}

namespace {

std::optional<std::string> b64url(std::string_view text) {
  return approval::mobile_store::base64_decode_strict(text, true, false);
}

// Subtraction that clamps instead of overflowing. The claim times come from the token and may be
// extreme: with `exp` at INT64_MIN, `now - exp` becomes INT64_MAX and still counts as long
// expired. Overflow with a negative `b` can only go upward, otherwise only downward.
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? INT64_MAX : INT64_MIN;
}

// The clamping counterpart for sums: overflow with a negative `b` can only go below the range,
// otherwise only above it.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b < 0 ? INT64_MIN : INT64_MAX;
}

// A JSON integer in the signed 64-bit range.
std::optional<std::int64_t> as_i64(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  return std::nullopt;  // uint64 only holds values past INT64_MAX; doubles are refused
}

}  // namespace

// Decodes one JSON part of a token and requires an object at the top. check_header uses it for the
// header as well as for the claims.
std::expected<json::object, RejectDetail> parse_claims(std::string_view bytes) {
  auto v = read_strict_json(bytes);
  if (!v) return std::unexpected(v.error().duplicate ? RejectDetail::JwtDuplicateMember : RejectDetail::JwtMalformed);
  if (!v->is_object()) return std::unexpected(RejectDetail::JwtMalformed);
  return std::move(v->as_object());
}

// Splits and decodes a token without touching any key. Both JSON parts are parsed before any
// header rule is applied, so a malformed payload is reported ahead of, say, a missing kid. Nothing
// in the result is authenticated yet; that takes verify_signature.
std::expected<ParsedToken, RejectDetail> check_header(std::string_view token) {
  using enum RejectDetail;
  // The length is bounded first, so the searching, decoding and parsing below work on a limited
  // input.
  if (token.size() > kMaxTokenBytes) return std::unexpected(JwtMalformed);
  const auto d1 = token.find('.');
  if (d1 == std::string_view::npos) return std::unexpected(JwtMalformed);
  const auto d2 = token.find('.', d1 + 1);
  // Exactly two dots are allowed. In "aa.bb.cc" d1 is 2 and d2 is 5, giving the parts "aa", "bb"
  // and "cc"; a third dot anywhere after d2 is refused.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return std::unexpected(JwtMalformed);
  const std::string_view h = token.substr(0, d1), p = token.substr(d1 + 1, d2 - d1 - 1), s = token.substr(d2 + 1);
  if (h.empty() || p.empty() || s.empty()) return std::unexpected(JwtMalformed);
  auto hb = b64url(h), pb = b64url(p), sb = b64url(s);
  if (!hb || !pb || !sb) return std::unexpected(JwtMalformed);
  auto header = parse_claims(*hb);
  if (!header) return std::unexpected(header.error());
  auto claims = parse_claims(*pb);
  if (!claims) return std::unexpected(claims.error());
  // These header members carry or point to a key chosen by whoever wrote the token. Keys may come
  // only from the provider's key set, so their mere presence is a refusal.
  for (const char* name : {"jku", "x5u", "jwk", "x5c"})
    if (header->contains(name)) return std::unexpected(JwtHeaderKeyMaterial);
  const json::value* kid = header->if_contains("kid");
  if (!kid || !kid->is_string() || kid->get_string().empty()) return std::unexpected(JwtKidMissing);
  // `crit` lists extensions that a verifier must understand. None are supported here, so the
  // member is refused whatever it holds.
  if (header->contains("crit")) return std::unexpected(JwtUnknownCrit);
  const json::value* alg = header->if_contains("alg");
  if (!alg || !alg->is_string()) return std::unexpected(JwtAlgNotAllowed);
  const auto parsed_alg = parse_alg(alg->get_string());
  if (!parsed_alg) return std::unexpected(JwtAlgNotAllowed);
  ParsedToken t;
  t.kid = std::string(kid->get_string());
  t.alg = *parsed_alg;
  // A missing or non-text `typ` is not an error at this point; it stays unset and check_claims
  // refuses it as a token profile mismatch.
  if (const json::value* typ = header->if_contains("typ"); typ && typ->is_string()) t.typ = std::string(typ->get_string());
  // The signature covers the encoded text, not the decoded bytes, so the original characters are
  // kept: for "aa.bb.cc" this is "aa.bb", with its dot.
  t.signing_input = std::string(token.substr(0, d2));
  t.signature = std::move(*sb);
  t.claims = std::move(*claims);
  return t;
}

// ---- key binding and signature -----------------------------------------------------------------

namespace {

// Lets unique_ptr own an OpenSSL key, so every return path of verify_signature releases it.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Drops leading zero bytes of a big-endian number, so that the size checks in verify_signature
// measure the number and not its padding: 00 01 00 01 becomes 01 00 01, three bytes. A value of
// zero becomes empty.
std::string_view strip_leading_zeros(std::string_view bytes) {
  while (!bytes.empty() && bytes.front() == '\0') bytes.remove_prefix(1);
  return bytes;
}

const unsigned char* uc(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A public key from OSSL parameters of `type` ("RSA", "EC"); null when refused.
Pkey pkey_from(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* out = nullptr;
  // `out` starts as null and is what the caller tests, so a failure in any of these steps shows up
  // as an empty Pkey.
  if (params && ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &out, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  return Pkey(out);
}

// Builds an RSA public key from big-endian modulus and exponent. The narrowing of the sizes to int
// relies on verify_signature having bounded both lengths first.
Pkey rsa_key(std::string_view n, std::string_view e) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* bn_n = BN_bin2bn(uc(n), static_cast<int>(n.size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(uc(e), static_cast<int>(e.size()), nullptr);
  Pkey key;
  if (bld && bn_n && bn_e && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1)
    key = pkey_from("RSA", bld);
  // The builder holds only pointers to these numbers until it is turned into parameters inside
  // pkey_from, so they may be freed only after that call.
  BN_free(bn_n);
  BN_free(bn_e);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

Pkey p256_key(std::string_view x, std::string_view y) {
  // 0x04 marks an uncompressed curve point, followed by x and y: 1 + 32 + 32 = 65 bytes.
  // verify_signature has checked that each coordinate is exactly 32 bytes. The string must outlive
  // pkey_from, as the builder refers to its bytes.
  std::string point(1, '\x04');
  point.append(x).append(y);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  Pkey key;
  if (bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1)
    key = pkey_from("EC", bld);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

// r‖s (32 bytes each) as the DER sequence OpenSSL verifies.
std::optional<std::string> es256_der(std::string_view raw) {
  if (raw.size() != 64) return std::nullopt;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(uc(raw), 32, nullptr);
  BIGNUM* s = BN_bin2bn(uc(raw) + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On this failure path they
  // still belong to this function and are freed one by one; after success ECDSA_SIG_free releases
  // them, and freeing them again would be a double free.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return std::nullopt;
  }
  // Starting from null makes i2d_ECDSA_SIG allocate the buffer itself, which is why it is released
  // with OPENSSL_free once copied.
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig, &der);
  std::optional<std::string> out;
  if (len > 0) out.emplace(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

// Checks a SHA-256 signature; `pss` selects PSS padding in place of the default for RSA keys. The
// padding settings have to come after the init call, which creates `pctx`. That context belongs to
// `md` and is not freed on its own. The salt length of 32 equals the SHA-256 digest size.
bool digest_verify(EVP_PKEY* key, bool pss, std::string_view message, std::string_view sig) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = md && EVP_DigestVerifyInit(md, &pctx, EVP_sha256(), nullptr, key) == 1;
  if (ok && pss)
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 && EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) == 1;
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so only a
  // result of exactly 1 counts as verified.
  ok = ok && EVP_DigestVerify(md, uc(sig), sig.size(), uc(message), message.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

// Largest modulus accepted (8192 bits) and the exponent's reach (64 bits).
constexpr std::size_t kMaxModulusBytes = 1024;
constexpr std::size_t kMaxExponentBytes = 8;

}  // namespace

// First checks that the key may be used for this algorithm, then checks the signature itself. A
// key of the wrong type, purpose or shape gives JwtKeyBinding; a signature that does not verify,
// or a key the crypto step will not take, gives JwtBadSignature. The algorithm named by the token
// therefore cannot make a key serve in another role.
std::expected<void, RejectDetail> verify_signature(const Jwk& key, TokenAlg alg, std::string_view signing_input,
                                                   std::string_view signature) {
  using enum RejectDetail;
  const bool ec = alg == TokenAlg::ES256;
  if (key.kty != (ec ? "EC" : "RSA")) return std::unexpected(JwtKeyBinding);
  if (key.use && *key.use != "sig") return std::unexpected(JwtKeyBinding);
  // An unset list places no limit on the key, but a list that is present must contain "verify"; an
  // empty one permits nothing.
  if (key.key_ops && (key.key_ops->empty() ||
                      std::find(key.key_ops->begin(), key.key_ops->end(), "verify") == key.key_ops->end()))
    return std::unexpected(JwtKeyBinding);
  // A key that names its algorithm is tied to it: an RSA key marked "RS256" is refused for a PS256
  // token although its type fits.
  if (key.alg && *key.alg != alg_name(alg)) return std::unexpected(JwtKeyBinding);
  if (ec) {
    if (!key.crv || *key.crv != "P-256" || !key.x || !key.y) return std::unexpected(JwtKeyBinding);
    auto x = b64url(*key.x), y = b64url(*key.y);
    // P-256 coordinates are fixed at 32 bytes, leading zeros included, so unlike the RSA numbers
    // they are not stripped.
    if (!x || !y || x->size() != 32 || y->size() != 32) return std::unexpected(JwtKeyBinding);
    Pkey pk = p256_key(*x, *y);
    auto der = es256_der(signature);
    if (!pk || !der || !digest_verify(pk.get(), false, signing_input, *der)) return std::unexpected(JwtBadSignature);
    return {};
  }
  if (!key.n || !key.e) return std::unexpected(JwtKeyBinding);
  auto n = b64url(*key.n), e = b64url(*key.e);
  if (!n || !e) return std::unexpected(JwtKeyBinding);
  const std::string_view modulus = strip_leading_zeros(*n), exponent = strip_leading_zeros(*e);
  // The modulus must fill at least 256 bytes once its leading zeros are gone, so a short key
  // cannot pass by being padded. Too short counts as an unsuitable key, while the upper limits
  // below are reported as a bad signature.
  if (modulus.size() < 256) return std::unexpected(JwtKeyBinding);
  // What the primitive refuses: a modulus past 8192 bits, an exponent that is
  // even, below 3 or wider than 64 bits.
  if (modulus.size() > kMaxModulusBytes || exponent.empty() || exponent.size() > kMaxExponentBytes ||
      (static_cast<unsigned char>(exponent.back()) & 1) == 0 ||
      (exponent.size() == 1 && static_cast<unsigned char>(exponent[0]) < 3))
    return std::unexpected(JwtBadSignature);
  Pkey pk = rsa_key(modulus, exponent);
  if (!pk || !digest_verify(pk.get(), alg == TokenAlg::PS256, signing_input, signature))
    return std::unexpected(JwtBadSignature);
  return {};
}

// ---- claims ------------------------------------------------------------------------------------

std::expected<VerifiedBearer, RejectDetail> check_claims(const ParsedToken& token, std::string_view issuer,
                                                         std::string_view audience,
                                                         const std::vector<std::string>& accepted_token_types,
                                                         std::int64_t now, bool allow_multiple_audiences) {
  using enum RejectDetail;
  const json::object& c = token.claims;
  const json::value* iss = c.if_contains("iss");
  // The comparison is exact, so a trailing slash on one side only is a mismatch.
  if (!iss || !iss->is_string() || iss->get_string() != issuer) return std::unexpected(JwtIssuer);

  const json::value* aud = c.if_contains("aud");
  bool aud_ok = false;
  if (aud && aud->is_string()) {
    aud_ok = aud->get_string() == audience;
  } else if (aud && aud->is_array()) {
    const json::array& a = aud->get_array();
    const auto names = [&](const json::value& v) { return v.is_string() && v.get_string() == audience; };
    // With several audiences allowed, one matching entry is enough. Otherwise the array must hold
    // this audience and nothing else, so a token also meant for another service is refused. An
    // empty array fails both ways.
    aud_ok = allow_multiple_audiences ? std::any_of(a.begin(), a.end(), names) : (a.size() == 1 && names(a[0]));
  }
  if (!aud_ok) return std::unexpected(JwtAudience);

  if (!token.typ || !contains_ignore_ascii_case(accepted_token_types, *token.typ))
    return std::unexpected(JwtTokenProfile);

  const auto iat = as_i64(c.if_contains("iat"));
  // A clock difference of 60 seconds is tolerated in each time check. With now at 1000, an `iat`
  // of 1060 passes and 1061 is refused.
  if (!iat || sat_sub(*iat, now) > 60) return std::unexpected(JwtTime);
  const auto exp = as_i64(c.if_contains("exp"));
  // The same tolerance past the end: with now at 1000, an `exp` of 940 still passes and 939 is
  // refused.
  if (!exp || sat_sub(now, *exp) > 60) return std::unexpected(JwtTime);
  // `nbf` is optional, but once present it is held to the same form as `iat`
  // and `exp`: a value that cannot be read as a time must not let a token
  // that is not yet valid through.
  if (const json::value* nbf_member = c.if_contains("nbf")) {
    const auto nbf = as_i64(nbf_member);
    if (!nbf || sat_sub(*nbf, now) > 60) return std::unexpected(JwtTime);
  }
  // Bounds the validity the issuer granted, without the tolerance: `exp` may not precede `iat`,
  // and at most 7200 seconds, two hours, may lie between them.
  const std::int64_t lifetime = sat_sub(*exp, *iat);
  if (lifetime < 0 || lifetime > 7200) return std::unexpected(JwtTime);

  const json::value* sub = c.if_contains("sub");
  if (!sub || !sub->is_string() || sub->get_string().empty()) return std::unexpected(JwtTime);
  return VerifiedBearer{std::string(sub->get_string()), std::string(issuer), std::string(audience)};
}

// ---- fetching ----------------------------------------------------------------------------------

bool env_flag_enabled(std::optional<std::string_view> value) {
  if (!value || value->empty()) return false;
  const std::string folded = common::ascii_lower(common::trim_unicode_ws(*value));
  return folded == "1" || folded == "yes" || folded == "true";
}

namespace {

// libcurl is opened on first use rather than linked: commands that never
// fetch do not load it at start, and its own OpenSSL stays apart from the
// copy linked into the executable.
struct Curl {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  // OpenSSL's, from the libssl that libcurl loaded (it owns the SSL_CTX).
  int (*ssl_ctx_set_default_verify_paths)(void*) = nullptr;
};

// Loads the library once per process and returns a pointer to static storage that stays valid
// until exit. A failure is remembered and returned to every later caller, with no second attempt.
// `curl` and `failure` are written only inside call_once, so reading them afterwards needs no
// lock.
std::expected<const Curl*, std::string> load_curl() {
  static Curl curl;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      failure = std::string("the HTTPS client library could not be loaded: ") + (why ? why : "libcurl.so.4");
      return;
    }
    const auto sym = [&](const char* name, auto& slot) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(lib, name));
      // Only the first missing symbol is recorded; the remaining lookups still run but leave the
      // message alone.
      if (!slot && failure.empty()) failure = std::string("the HTTPS client library lacks ") + name;
    };
    sym("curl_global_init", curl.global_init);
    sym("curl_easy_init", curl.easy_init);
    sym("curl_easy_setopt", curl.easy_setopt);
    sym("curl_easy_perform", curl.easy_perform);
    sym("curl_easy_getinfo", curl.easy_getinfo);
    sym("curl_easy_cleanup", curl.easy_cleanup);
    sym("curl_easy_strerror", curl.easy_strerror);
    // From here on every function pointer above is set, so global_init and easy_strerror can be
    // called.
    if (!failure.empty()) return;
    if (const CURLcode rc = curl.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      failure = std::string("the HTTPS client could not start: ") + curl.easy_strerror(rc);
      return;
    }
    // RTLD_NOLOAD yields a handle only when the library is already in the process, so this never
    // brings in a second copy. If it is absent the pointer stays null, and
    // add_default_verify_paths then leaves the context as it is.
    if (void* ssl = ::dlopen("libssl.so.3", RTLD_NOW | RTLD_NOLOAD))
      curl.ssl_ctx_set_default_verify_paths =
          reinterpret_cast<int (*)(void*)>(::dlsym(ssl, "SSL_CTX_set_default_verify_paths"));
  });
  if (!failure.empty()) return std::unexpected(failure);
  return &curl;
}

struct Sink {
  std::string body;
  bool too_large = false;
};

// libcurl's write callback, called once per received chunk. Returning fewer bytes than were
// offered makes libcurl abort; `too_large` lets fetch_blocking tell that abort from a network
// failure.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body.size() + n > kMaxDocumentBytes) {
    sink->too_large = true;
    return 0;  // stops the transfer
  }
  sink->body.append(data, n);
  return n;
}

// Adds OpenSSL's default verify paths (SSL_CERT_FILE, SSL_CERT_DIR, the
// system store) to the bundle libcurl loaded; verification itself stays on.
CURLcode add_default_verify_paths(CURL*, void* ssl_ctx, void* user) {
  const auto* curl = static_cast<const Curl*>(user);
  if (curl->ssl_ctx_set_default_verify_paths) curl->ssl_ctx_set_default_verify_paths(ssl_ctx);
  return CURLE_OK;
}

// Fetches one document and blocks the calling thread, for at most about five seconds. Only https
// is allowed, also across the two permitted redirects, and the peer's certificate and host name
// are both checked. Failures are reduced to two kinds: too large, or unreachable for everything
// else.
std::expected<std::string, FetchError> fetch_blocking(const Curl& curl, const std::string& url, bool allow_proxy) {
  using Kind = FetchError::Kind;
  std::unique_ptr<CURL, void (*)(CURL*)> handle(curl.easy_init(), curl.easy_cleanup);
  if (!handle) return std::unexpected(FetchError{Kind::Unreachable});
  CURL* c = handle.get();
  Sink sink;
  // easy_setopt is variadic and reads each argument by the option's expected type, so numbers must
  // be passed as long (1L, not 1) and the size limit as curl_off_t.
  const auto set = curl.easy_setopt;
  set(c, CURLOPT_URL, url.c_str());
  set(c, CURLOPT_PROTOCOLS_STR, "https");
  set(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(c, CURLOPT_FOLLOWLOCATION, 1L);
  set(c, CURLOPT_MAXREDIRS, 2L);
  set(c, CURLOPT_NOSIGNAL, 1L);
  set(c, CURLOPT_CONNECTTIMEOUT, 5L);
  set(c, CURLOPT_TIMEOUT, 5L);
  set(c, CURLOPT_SSL_VERIFYPEER, 1L);
  set(c, CURLOPT_SSL_VERIFYHOST, 2L);
  set(c, CURLOPT_SSL_CTX_FUNCTION, add_default_verify_paths);
  set(c, CURLOPT_SSL_CTX_DATA, &curl);
  // An empty proxy turns off the proxy variables of the environment.
  if (!allow_proxy) set(c, CURLOPT_PROXY, "");
  set(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxDocumentBytes));
  set(c, CURLOPT_WRITEFUNCTION, on_body);
  set(c, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl.easy_perform(c);
  // Size has to be tested before the general error check. A document announced as too large ends
  // with CURLE_FILESIZE_EXCEEDED, while one that grows past the limit during the transfer is
  // stopped by on_body and is known only by the flag.
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) return std::unexpected(FetchError{Kind::TooLarge});
  if (rc != CURLE_OK) return std::unexpected(FetchError{Kind::Unreachable});
  long status = 0;
  curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A completed transfer may still carry an error page, so only a 2xx status counts as a document.
  if (status < 200 || status > 299) return std::unexpected(FetchError{Kind::Unreachable});
  return std::move(sink.body);
}

// Takes the URL by value, so the coroutine frame owns the text for as long as the transfer runs on
// the pool. The Curl pointer refers to static storage and needs no owner.
asio::awaitable<std::expected<std::string, FetchError>> fetch_on_pool(const Curl* curl, std::string url,
                                                                      bool allow_proxy) {
  co_return fetch_blocking(*curl, url, allow_proxy);
}

class CurlFetcher final : public IdpFetcher {
 public:
  CurlFetcher(const Curl* curl, bool allow_proxy) : curl_(curl), allow_proxy_(allow_proxy) {}
  asio::awaitable<std::expected<std::string, FetchError>> fetch(std::string url) override {
    if (!url.starts_with("https://")) co_return std::unexpected(FetchError{FetchError::Kind::Unreachable});
    // The transfer blocks its thread: it runs on the blocking pool.
    co_return co_await asio::co_spawn(blocking_pool().get_executor(), fetch_on_pool(curl_, url, allow_proxy_),
                                      asio::use_awaitable);
  }

 private:
  const Curl* curl_;
  bool allow_proxy_;
};

}  // namespace

// Fails when libcurl cannot be loaded. The proxy variable is read once, here, so changing it later
// does not affect a fetcher already built.
std::expected<std::shared_ptr<IdpFetcher>, std::string> build_idp_client() {
  auto curl = load_curl();
  if (!curl) return std::unexpected(curl.error());
  const char* flag = std::getenv("QUILLMERE_TUNNEL_IDP_ALLOW_PROXY");
  const bool allow_proxy = env_flag_enabled(flag ? std::optional<std::string_view>(flag) : std::nullopt);
  return std::make_shared<CurlFetcher>(*curl, allow_proxy);
}

// ---- the verifier ------------------------------------------------------------------------------

namespace {

class SystemClock final : public VerifierClock {
 public:
  std::int64_t wall_seconds() override {
    const std::uint64_t s = main::clock_since_epoch();
    // Clamps a reading beyond the signed range, which the cast would otherwise turn negative.
    return s > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(s);
  }
  std::chrono::nanoseconds monotonic_elapsed() override { return main::clock_elapsed(start_); }

 private:
  // Elapsed time counts from this object's construction, so readings from two clock objects must
  // not be compared. The verifier takes its anchor and its cache times from one and the same
  // clock.
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

std::shared_ptr<VerifierClock> system_verifier_clock() { return std::make_shared<SystemClock>(); }

std::vector<std::string> default_token_types() { return {"at+jwt", "application/at+jwt", "JWT"}; }

// Finds the key with this kid. Keys without a kid never match, and a second match makes the result
// ambiguous instead of letting the order of the set decide. The key is copied into the result,
// which therefore stays valid after the cache's lock is released.
FindResult find_jwk(const std::vector<Jwk>& keys, std::string_view kid) {
  FindResult r;
  for (const auto& k : keys) {
    if (!k.kid || *k.kid != kid) continue;
    if (r.kind == FindResult::Kind::Found) return FindResult{FindResult::Kind::Ambiguous, std::nullopt};
    r = FindResult{FindResult::Kind::Found, k};
  }
  return r;
}

void clear_unknown_kids(JwksCache& cache) { cache.unknown_kid.reset(); }
// Only one missed kid is remembered; a new one takes the place of the old.
void remember_unknown_kid(JwksCache& cache, std::string kid) { cache.unknown_kid = std::move(kid); }

// `cache_mutex` guards the cache and is never held across a suspension;
// `fetch_mutex` lets one task at a time fetch the provider's documents.
struct OidcVerifier::State {
  std::mutex cache_mutex;
  // Lock order: this one is taken first, and cache_mutex is then taken for short stretches inside
  // it. Waiting for it suspends the task rather than blocking its thread.
  plugins::loader::AsyncMutex fetch_mutex;
  JwksCache cache;
  // Once set, it stays set for the life of the verifier, and every later token is refused.
  std::atomic<bool> clock_regressed{false};
};

OidcVerifier::OidcVerifier(std::string issuer, std::string audience, std::vector<std::string> accepted_token_types,
                           bool allow_multiple_audiences, std::shared_ptr<IdpFetcher> fetcher,
                           std::shared_ptr<VerifierClock> clock)
    : issuer_(std::move(issuer)),
      audience_(std::move(audience)),
      accepted_token_types_(std::move(accepted_token_types)),
      allow_multiple_audiences_(allow_multiple_audiences),
      fetcher_(std::move(fetcher)),
      clock_(std::move(clock)),
      state_(std::make_unique<State>()) {
  // The two anchors are read together so that later wall time can be predicted as anchor plus
  // elapsed time. They are read through `clock_`, because the parameter has already been moved
  // from.
  wall_anchor_ = clock_->wall_seconds();
  monotonic_anchor_ = clock_->monotonic_elapsed();
}

// Defined here because unique_ptr needs the complete State type to destroy it.
OidcVerifier::~OidcVerifier() = default;

bool OidcVerifier::clock_regressed() const { return state_->clock_regressed.load(); }

namespace {

// Turns a search result into the key or the matching refusal.
std::expected<Jwk, RejectDetail> from_find(const FindResult& r) {
  switch (r.kind) {
    case FindResult::Kind::Found: return *r.key;
    case FindResult::Kind::Ambiguous: return std::unexpected(RejectDetail::JwksKidAmbiguous);
    case FindResult::Kind::None: break;
  }
  return std::unexpected(RejectDetail::JwksKidNotFound);
}

// Decides which fetched keys enter the cache. Dropping unusable entries before any search also
// means that an unsupported key sharing a kid with a good one does not make that kid ambiguous.
// Key sizes are left to verify_signature.
bool usable(const Jwk& k) {
  if (k.kty == "EC") return k.crv && *k.crv == "P-256" && k.x && k.y;
  if (k.kty == "RSA") return k.n && k.e;
  return false;
}

std::string discovery_url(std::string_view issuer) {
  while (!issuer.empty() && issuer.back() == '/') issuer.remove_suffix(1);
  return std::string(issuer) + "/.well-known/openid-configuration";
}

}  // namespace

namespace {

// False until a first fetch has succeeded. The age is cut to whole seconds, so a cache less than
// one second past its limit still counts as fresh.
bool cache_fresh(const JwksCache& cache, std::chrono::nanoseconds now) {
  return cache.fetched_at &&
         std::chrono::duration_cast<std::chrono::seconds>(now - *cache.fetched_at) <= std::chrono::seconds(kCacheLifeSecs);
}

// Whether `kid` is the one the last key fetch missed, and that fetch is
// recent enough to answer for it.
bool recently_missed(const JwksCache& cache, std::string_view kid, std::chrono::nanoseconds now) {
  if (!cache.unknown_kid || *cache.unknown_kid != kid || !cache.fetched_at) return false;
  return now - *cache.fetched_at < std::chrono::seconds(kUnknownKidMemorySecs);
}

// What the cache alone answers for `kid`, or nothing when only a fetch can.
// A kid the last successful fetch missed costs no new fetch for a while, so
// a stream of tokens naming an unpublished kid cannot drive fetches; after
// that (or once a fetch brought about by another kid cleared it) it may
// bring one again, within the fetch limit, so that a key published after a
// rotation is found while only that kid arrives.
std::optional<std::expected<Jwk, RejectDetail>> cached_answer(const JwksCache& cache, std::string_view kid,
                                                              std::chrono::nanoseconds now) {
  if (recently_missed(cache, kid, now)) return std::unexpected(RejectDetail::JwksKidNotFound);
  if (!cache_fresh(cache, now)) return std::nullopt;
  auto found = find_jwk(cache.keys, kid);
  if (found.kind == FindResult::Kind::None) return std::nullopt;
  return from_find(found);
}

}  // namespace

// Finds the key for `kid`, fetching the provider's documents if needed. The caller must hold the
// fetch mutex, as verify_detail does, since this function releases the cache's lock around each
// fetch and relies on no other fetch changing the cache meanwhile. `now` must come from the
// verifier's monotonic clock.
asio::awaitable<std::expected<Jwk, RejectDetail>> lookup_key(OidcVerifier& verifier, std::string kid,
                                                           std::chrono::nanoseconds now) {
  OidcVerifier::State& state = *verifier.state_;
  JwksCache& cache = state.cache;
  std::unique_lock held(state.cache_mutex);
  // Another task's fetch may have brought the key while this one waited.
  if (auto answer = cached_answer(cache, kid, now)) co_return std::move(*answer);
  const bool fresh = cache_fresh(cache, now);

  // Attempts are appended in time order, so the expired ones form a prefix and can be cut off up
  // to the first one still inside the window.
  auto& attempts = cache.fetch_attempts;
  const auto window = std::chrono::seconds(kFetchWindowSecs);
  attempts.erase(attempts.begin(), std::find_if(attempts.begin(), attempts.end(),
                                                [&](std::chrono::nanoseconds t) { return now - t <= window; }));
  // Called with the cache's lock held.
  const auto fallback = [&]() -> std::expected<Jwk, RejectDetail> {
    // When the cache is fresh it has already been searched without success, so this normally
    // answers that the kid is not found. With a stale or empty cache no such statement is
    // possible, and the provider is reported as unreachable.
    if (fresh) return from_find(find_jwk(cache.keys, kid));
    return std::unexpected(RejectDetail::IdpUnreachable);
  };
  if (attempts.size() >= kFetchesPerWindow) co_return fallback();
  // Counted before the outcome is known, so failed fetches use up the limit too. One attempt
  // covers both the discovery request and the key set request.
  attempts.push_back(now);
  std::optional<std::string> jwks_uri = cache.jwks_uri;
  // The provider may be slow or silent: tokens whose key is cached are
  // verified meanwhile, so the cache's lock is not held across a fetch.
  held.unlock();

  if (!jwks_uri) {
    auto body = co_await verifier.fetcher_->fetch(discovery_url(verifier.issuer_));
    // Starting out as an error lets a failed fetch, an oversized body and an unreadable document
    // share the one failure path below.
    std::expected<DiscoveryDoc, std::string> doc = std::unexpected(std::string("no usable discovery document"));
    if (body && body->size() <= kMaxDiscoveryBytes) doc = read_discovery_doc(*body);
    // The document must name exactly the configured issuer, or another issuer's keys could be
    // taken for this one's. discovery_url strips trailing slashes for the address only; this
    // comparison uses the issuer as configured.
    if (!doc || doc->issuer != verifier.issuer_ || !doc->jwks_uri.starts_with("https://")) {
      held.lock();
      co_return fallback();
    }
    jwks_uri = std::move(doc->jwks_uri);
    held.lock();
    // Stored before the key set is fetched, so if that fetch fails the next attempt can skip
    // discovery.
    cache.jwks_uri = jwks_uri;
    held.unlock();
  }
  auto body = co_await verifier.fetcher_->fetch(*jwks_uri);
  std::expected<Jwks, std::string> set = std::unexpected(std::string("no usable key set"));
  if (body && body->size() <= kMaxDocumentBytes) set = read_jwks(*body);
  held.lock();
  // A failed fetch leaves the old keys, their fetch time and the remembered kid untouched.
  if (!set) co_return fallback();
  std::vector<Jwk> kept;
  for (auto& k : set->keys)
    if (usable(k)) kept.push_back(std::move(k));
  // The set is replaced, not merged, so a key the provider has withdrawn stops being accepted at
  // the next successful fetch.
  cache.keys = std::move(kept);
  clear_unknown_kids(cache);
  // This is the time from before the fetch began, so the cache's age includes the duration of the
  // transfer. It is set only on success, and recently_missed depends on it as well.
  cache.fetched_at = now;
  auto found = find_jwk(cache.keys, kid);
  // Must follow the clearing above, which would otherwise erase it. Until the memory runs out,
  // cached_answer refuses this kid without another fetch.
  if (found.kind == FindResult::Kind::None) remember_unknown_kid(cache, kid);
  co_return from_find(found);
}

namespace {

// Runs the checks in order and keeps the precise refusal for the log. Apart from the token, the
// arguments are references into the verifier, and the coroutine frame does not keep them alive:
// the verifier must outlive the awaited call.
asio::awaitable<std::expected<VerifiedBearer, RejectDetail>> verify_detail(OidcVerifier& v, std::string token,
                                                                         std::atomic<bool>& latch,
                                                                         std::mutex& cache_mutex, const JwksCache& cache,
                                                                         plugins::loader::AsyncMutex& fetch_mutex,
                                                                         VerifierClock& clock, std::int64_t wall_anchor,
                                                                         std::chrono::nanoseconds mono_anchor,
                                                                         const std::vector<std::string>& types,
                                                                         bool allow_multiple) {
  if (latch.load()) co_return std::unexpected(RejectDetail::ClockRegressed);
  const auto mono = clock.monotonic_elapsed();
  const std::int64_t elapsed =
      mono < mono_anchor ? 0 : std::chrono::duration_cast<std::chrono::seconds>(mono - mono_anchor).count();
  const std::int64_t expected = sat_add(wall_anchor, elapsed);
  // Refuses a wall clock that lags behind its prediction, since expired tokens would then look
  // valid. With an anchor of 1000 and 100 seconds elapsed, 1100 is expected: a reading of 1040 is
  // 60 behind and passes, 1039 is 61 behind and sets the latch.
  if (sat_sub(expected, clock.wall_seconds()) >= 61) {
    latch.store(true);
    co_return std::unexpected(RejectDetail::ClockRegressed);
  }
  auto parsed = check_header(token);
  if (!parsed) co_return std::unexpected(parsed.error());
  std::expected<Jwk, RejectDetail> key = std::unexpected(RejectDetail::IdpUnreachable);
  std::optional<std::expected<Jwk, RejectDetail>> cached;
  {
    std::lock_guard held(cache_mutex);
    // The lock covers only this lookup and is released before any co_await. The answer is a copy,
    // so later changes to the cache do not affect it.
    cached = cached_answer(cache, parsed->kid, clock.monotonic_elapsed());
  }
  if (cached) {
    key = std::move(*cached);
  } else {
    // Only a token that needs a fetch waits on one in progress.
    auto guard = co_await plugins::loader::lock(fetch_mutex);
    // The clock is read again because waiting for the mutex may have taken a while. lookup_key
    // consults the cache once more, so tasks queued for the same key are served by the first one's
    // fetch.
    key = co_await lookup_key(v, parsed->kid, clock.monotonic_elapsed());
  }
  if (!key) co_return std::unexpected(key.error());
  if (auto ok = verify_signature(*key, parsed->alg, parsed->signing_input, parsed->signature); !ok)
    co_return std::unexpected(ok.error());
  // The wall clock is read afresh, so time spent waiting for a fetch counts against the token's
  // expiry.
  co_return check_claims(*parsed, v.issuer(), v.audience(), types, clock.wall_seconds(), allow_multiple);
}

}  // namespace

// The public entry point. The exact reason for a refusal goes to the log as a class name, without
// the token. The caller learns only whether the provider could not be reached, which may pass with
// time, or the token was invalid; a regressed clock also counts as invalid.
asio::awaitable<std::expected<VerifiedBearer, TokenError>> verify_bearer(OidcVerifier& verifier, std::string token) {
  auto r = co_await verify_detail(verifier, std::move(token), verifier.state_->clock_regressed,
                                  verifier.state_->cache_mutex, verifier.state_->cache, verifier.state_->fetch_mutex,
                                  *verifier.clock_, verifier.wall_anchor_, verifier.monotonic_anchor_,
                                  verifier.accepted_token_types_, verifier.allow_multiple_audiences_);
  if (r) co_return std::move(*r);
  const RejectDetail detail = r.error();
  common::log::warn(kLogTarget, "remote token rejected", {{"class", log_class(detail)}});
  co_return std::unexpected(TokenError{detail == RejectDetail::IdpUnreachable ? TokenError::Kind::IdpUnreachable
                                                                              : TokenError::Kind::Invalid});
}

}  // namespace quillmere::host::tunnel::oidc

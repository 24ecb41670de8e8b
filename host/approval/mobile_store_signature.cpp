// The one verifier of device signatures (ES256 over exact message bytes) and
// the strict base64 forms it reads.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "common/text.hpp"
#include "host/approval/mobile_store.hpp"

namespace quillmere::host::approval::mobile_store {


// Turns base64 text into bytes, or nullopt when the text is not in the exact form asked for. `url`
// picks the alphabet and `padded` says whether '=' must fill the last group of four. Empty text
// gives an empty string, not nullopt.
std::optional<std::string> base64_decode_strict(std::string_view text, bool url, bool padded) {
  const auto value = [url](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
  };
  std::size_t data_len = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    while (data_len > 0 && text[data_len - 1] == '=' && text.size() - data_len < 2) --data_len;
    // Canonical padding only: exactly what the data length calls for.
    const std::size_t pads = text.size() - data_len;
    if ((data_len % 4 == 2 && pads != 2) || (data_len % 4 == 3 && pads != 1) || (data_len % 4 == 0 && pads != 0))
      return std::nullopt;
  }
  // A single character left over carries 6 bits, too few for a byte.
  if (data_len % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(data_len * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const int v = value(text[i]);
    if (v < 0) return std::nullopt;
    // At most 12 bits are pending here; older ones shifted off the top were already written out.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so that one byte string has one spelling: "QQ" is 0x41 with four
  // zero bits left, while "QR" would give the same byte and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Writes no '=', the form base64_decode_strict reads with `url` true and `padded` false.
std::string base64url_encode(std::string_view bytes) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  // Unsigned, since a sign-extended byte of 0x80 or more would overwrite the pending bits in
  // `acc`.
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlpha[(acc >> bits) & 63];
    }
  }
  // The tail is filled with zero bits: 0x41 gives 'Q', then its last two bits 01 become 010000,
  // again 'Q'.
  if (bits > 0) out += kAlpha[(acc << (6 - bits)) & 63];
  return out;
}

// True only for a valid signature; malformed input and OpenSSL failures alike give false. The key
// may come in either alphabet, padded or not, but the signature only as unpadded base64url.
bool verify_es256(std::string_view key_text, std::string_view message, std::string_view sig_text) {
  key_text = common::trim_unicode_ws(key_text);
  sig_text = common::trim_unicode_ws(sig_text);
  std::optional<std::string> key;
  if (key_text.find('=') == std::string_view::npos) key = base64_decode_strict(key_text, true, false);
  if (!key) key = base64_decode_strict(key_text, true, true);
  if (!key && key_text.find('=') == std::string_view::npos) key = base64_decode_strict(key_text, false, false);
  if (!key) key = base64_decode_strict(key_text, false, true);
  if (!key) return false;
  if (sig_text.find('=') != std::string_view::npos) return false;
  const auto sig = base64_decode_strict(sig_text, true, false);
  // The signature is r and s, 32 bytes each; an uncompressed P-256 point is 0x04 and two 32-byte
  // coordinates.
  if (!sig || sig->size() != 64 || key->size() < 65) return false;
  std::size_t at = std::string::npos;
  // The point may follow a prefix: the first 0x04 with 64 bytes after it is taken. In a 91-byte
  // key the last offset tried is 26.
  for (std::size_t i = 0; i + 65 <= key->size(); ++i)
    if (static_cast<unsigned char>((*key)[i]) == 0x04) {
      at = i;
      break;
    }
  if (at == std::string::npos) return false;

  // Every failure below breaks to the shared cleanup, so all pointers start null, which the free
  // calls accept.
  bool ok = false;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* fctx = nullptr;
  EVP_PKEY_CTX* cctx = nullptr;
  EVP_PKEY* pkey = nullptr;
  ECDSA_SIG* es = nullptr;
  EVP_MD_CTX* md = nullptr;
  unsigned char* der = nullptr;
  do {
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, key->data() + at, 65))
      break;
    params = OSSL_PARAM_BLD_to_param(bld);
    fctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (!params || !fctx || EVP_PKEY_fromdata_init(fctx) <= 0 ||
        EVP_PKEY_fromdata(fctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) <= 0)
      break;
    cctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    // Refuses a point that is not on the curve.
    if (!cctx || EVP_PKEY_public_check(cctx) != 1) break;
    es = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig->data()), 32, nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig->data()) + 32, 32, nullptr);
    // On success `es` owns r and s, so they are freed by hand only when this fails.
    if (!es || !r || !s || ECDSA_SIG_set0(es, r, s) != 1) {
      BN_free(r);
      BN_free(s);
      break;
    }
    // EVP verification expects the signature in DER; with `der` null, OpenSSL allocates the
    // buffer.
    const int der_len = i2d_ECDSA_SIG(es, &der);
    if (der_len <= 0) break;
    md = EVP_MD_CTX_new();
    if (!md || EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) != 1) break;
    // Compared with 1 because errors can be negative, which would otherwise convert to true.
    ok = EVP_DigestVerify(md, der, static_cast<std::size_t>(der_len),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  } while (false);
  OPENSSL_free(der);
  EVP_MD_CTX_free(md);
  ECDSA_SIG_free(es);
  EVP_PKEY_CTX_free(cctx);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(fctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return ok;
}

}  // namespace quillmere::host::approval::mobile_store

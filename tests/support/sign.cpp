/*
 * Turns bytes into Ed25519 signatures in hex, using either the private key in the PEM file that
 * the build names or a key generated for that one call. Both routes end in the same helper, which
 * signs and encodes. The sidecar writer reads a file, signs its content with the build's key and
 * stores the hex as JSON beside it. Keys are loaded or generated anew on each call, so calls share
 * no state.
 */
#include "tests/support/sign.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "tests/support/build_paths.hpp"
#include "tests/support/tempdir.hpp"

namespace quillmere::test {

namespace {

std::string hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::string sign_with(EVP_PKEY* key, std::string_view bytes) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  // Ed25519 hashes internally, so the digest argument is null and the message goes in whole. `len`
  // enters as the buffer's capacity and leaves as the signature's length.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1)
    throw std::runtime_error("signing failed");
  return hex(sig, len);
}

}  // namespace

std::string sign_hex(std::string_view bytes) {
  std::string path = QUILLMERE_DEV_STAGING_KEY;
  if (path.empty()) throw std::runtime_error("this build has no development staging key");
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) throw std::runtime_error("cannot open the development staging key");
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key) throw std::runtime_error("cannot read the development staging key");
  std::string out = sign_with(key, bytes);
  EVP_PKEY_free(key);
  return out;
}

std::string sign_hex_untrusted(std::string_view bytes) {
  EVP_PKEY* key = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
  if (EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_keygen(kctx.get(), &key) != 1)
    throw std::runtime_error("keygen failed");
  std::string out = sign_with(key, bytes);
  EVP_PKEY_free(key);
  return out;
}

void sign_file(const std::filesystem::path& path, const std::optional<std::string>& kid) {
  // The signature covers the bytes on disk at this moment, so finish writing the file first; a
  // later edit leaves the sidecar stale.
  std::string sig = sign_hex(read_file(path));
  const std::string kid_member = kid ? "\"kid\":\"" + *kid + "\"," : std::string();
  write_file(path.string() + ".sig", "{" + kid_member + "\"sig\":\"" + sig + "\"}");
}

}  // namespace quillmere::test

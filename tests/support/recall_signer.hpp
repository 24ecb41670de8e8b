#pragma once
// A throwaway recall-authority key pair for tests, and the advisory document
// it signs. The build provisions no recall-authority key; tests hand this
// one's public half to the recall code through its testing seam.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/artifact_key.hpp"
#include "host/secrets/secrets_broker.hpp"

namespace quillmere::test {

class RecallSigner {
 public:
  explicit RecallSigner(std::string kid) : kid_(std::move(kid)) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                     EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &key);
    key_.reset(key);
  }
  host::artifact_key::TrustedKey trusted() const {
    host::artifact_key::TrustedKey k{kid_, {}};
    std::size_t len = k.public_key.size();
    EVP_PKEY_get_raw_public_key(key_.get(), k.public_key.data(), &len);
    return k;
  }
  // The base64 signature of `bytes`.
  std::string sign(std::string_view bytes) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return host::secrets::secrets_broker::base64_encode(std::string_view(reinterpret_cast<const char*>(sig), len));
  }

 private:
  std::string kid_;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

// A recall-advisory-v1 document with `blocks` (a JSON array text).
inline std::string advisory(std::uint64_t seq, std::int64_t issued, std::int64_t expires, std::string_view blocks) {
  std::string out = R"({"schema":"recall-advisory-v1","sequence":)";
  out.append(std::to_string(seq)).append(R"(,"issued_at":)").append(std::to_string(issued));
  out.append(R"(,"expires_at":)").append(std::to_string(expires)).append(R"(,"blocked_versions":)");
  out.append(blocks).append("}");
  return out;
}

}  // namespace quillmere::test

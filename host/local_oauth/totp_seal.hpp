#pragma once
// TOTP secrets at rest: an account file keeps "qmenc1:" + base64url(nonce ‖
// AES-256-GCM ciphertext ‖ tag) with the identity id as associated data. The
// 32-byte key lives in the keychain item `ca.quillmere.app.local-oauth.totp-key`
// (account `default`) and is created once, under a lock, on first use.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "host/local_oauth/error.hpp"

namespace quillmere::host::local_oauth {

inline constexpr std::string_view kTotpKeyService = "ca.quillmere.app.local-oauth.totp-key";
inline constexpr std::string_view kTotpKeyAccount = "default";
inline constexpr std::string_view kSealedTotpPrefix = "qmenc1:";

bool is_sealed_totp_secret(std::string_view stored);

// The stored form of a secret; a value already sealed is returned unchanged.
// Without the keychain: "local auth store: keychain unavailable: {}".
std::expected<std::string, LocalOAuthError> seal_totp_secret(const std::filesystem::path& config_dir,
                                                             std::string_view identity_id, std::string_view secret,
                                                             const EntropySource& entropy = os_entropy);
// The secret of a stored value; a value without the prefix (an older or
// hand-edited file) is the secret itself.
std::expected<std::string, LocalOAuthError> open_totp_secret(const std::filesystem::path& config_dir,
                                                             std::string_view identity_id, std::string_view stored);

}  // namespace quillmere::host::local_oauth

#pragma once
// Password hashing of local sign-in accounts: salted PBKDF2-HMAC-SHA-256 kept
// as "pbkdf2$<iterations>$<salt hex>$<key hex>", and the check of a typed
// password against that text. Nothing here logs.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/local_oauth/error.hpp"

namespace quillmere::host::local_oauth::password {

inline constexpr std::uint32_t kIterations = 210000;
inline constexpr std::size_t kMinPasswordBytes = 10;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kKeyBytes = 32;

using local_oauth::hex_lower;

// RFC 8018 PBKDF2 with HMAC-SHA-256, one 32-byte block; 0 iterations run as 1.
void pbkdf2_hmac_sha256(std::string_view password, std::span<const std::uint8_t> salt, std::uint32_t iterations,
                        std::span<std::uint8_t, kKeyBytes> out);

// The bytes of an even-length text of hex digits (either case); nothing otherwise.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// The stored text for `password` with a fresh salt from `entropy`.
std::expected<std::string, LocalOAuthError> hash_password(std::string_view password,
                                                          const EntropySource& entropy = os_entropy);

// True when `stored` is a well-formed hash text whose key `typed` derives.
// Malformed, empty and mismatching texts all answer false; the key
// comparison takes constant time.
bool verify_password(std::string_view typed, std::string_view stored);

// Sets the password of the identity's account record (creating the record
// when there is none) and the first-login flag to `temporary`; every other
// member of the record is kept.
std::expected<void, LocalOAuthError> set_password(const std::filesystem::path& config_dir, std::string_view identity_id,
                                                  std::string_view new_password, bool temporary,
                                                  const EntropySource& entropy = os_entropy);

}  // namespace quillmere::host::local_oauth::password

/*
 * Turns a password into a salted, self-describing hash text and checks a typed password against
 * such a text. hash_password draws a salt, derives the key and joins the parts; verify_password
 * splits the text again and repeats the derivation with the salt and count found there.
 * set_password puts the result into the account record. The functions share no state, so the salt
 * and count must travel inside the text.
 */
#include "host/local_oauth/password.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/ids.hpp"
#include "host/local_oauth/accounts.hpp"

namespace quillmere::host::local_oauth::password {

void pbkdf2_hmac_sha256(std::string_view password, std::span<const std::uint8_t> salt, std::uint32_t iterations,
                        std::span<std::uint8_t, kKeyBytes> out) {
  // OpenSSL refuses counts it cannot hold in an int; such counts are far
  // beyond any stored hash, and PBKDF2 itself defines 0 as one round.
  const int rounds = iterations == 0 ? 1 : static_cast<int>(std::min<std::uint32_t>(iterations, 0x7fffffffu));
  static const std::uint8_t kEmpty = 0;
  // An empty view or span may carry a null pointer, so a valid address is passed with length 0.
  const int ok = PKCS5_PBKDF2_HMAC(password.empty() ? "" : password.data(), static_cast<int>(password.size()),
                                   salt.empty() ? &kEmpty : salt.data(), static_cast<int>(salt.size()), rounds,
                                   EVP_sha256(), static_cast<int>(out.size()), out.data());
  if (ok != 1) std::fill(out.begin(), out.end(), std::uint8_t{0});
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "3a" gives 3 and 10, so 3 * 16 + 10 = 58.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

namespace {

// At most one leading '+', then one or more ASCII digits, within 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // The check after each digit keeps the 64-bit value from overflowing: 4294967295 passes, while
    // 4294967296 is refused at its tenth digit.
    if (value > 0xffffffffull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::expected<std::string, LocalOAuthError> hash_password(std::string_view password, const EntropySource& entropy) {
  std::array<std::uint8_t, kSaltBytes> salt{};
  if (!entropy(salt)) return std::unexpected(LocalOAuthError::entropy());
  std::array<std::uint8_t, kKeyBytes> key{};
  pbkdf2_hmac_sha256(password, salt, kIterations, key);
  return "pbkdf2$" + std::to_string(kIterations) + "$" + hex_lower(salt) + "$" + hex_lower(key);
}

bool verify_password(std::string_view typed, std::string_view stored) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t dollar = stored.find('$', start);
    // Empty pieces are kept, so an extra '$' in an otherwise complete text raises the count and
    // the text is refused below.
    pieces.push_back(stored.substr(start, dollar == std::string_view::npos ? std::string_view::npos : dollar - start));
    if (dollar == std::string_view::npos) break;
    start = dollar + 1;
  }
  if (pieces.size() != 4 || pieces[0] != "pbkdf2") return false;
  // The count comes from the stored text, not from kIterations, so existing hashes still verify
  // after that constant changes.
  const auto iterations = parse_u32(pieces[1]);
  if (!iterations) return false;
  const auto salt = hex_decode(pieces[2]);
  const auto key = hex_decode(pieces[3]);
  // The key length must be checked first, as the comparison reads kKeyBytes from both buffers.
  if (!salt || !key || key->size() != kKeyBytes) return false;
  std::array<std::uint8_t, kKeyBytes> derived{};
  pbkdf2_hmac_sha256(typed, *salt, *iterations, derived);
  return CRYPTO_memcmp(derived.data(), key->data(), kKeyBytes) == 0;
}

std::expected<void, LocalOAuthError> set_password(const std::filesystem::path& config_dir, std::string_view identity_id,
                                                  std::string_view new_password, bool temporary,
                                                  const EntropySource& entropy) {
  if (!common::is_valid_slug(identity_id)) return std::unexpected(LocalOAuthError::invalid_identity_id(std::string(identity_id)));
  // Bytes are counted, not characters: five characters of two bytes each pass.
  if (new_password.size() < kMinPasswordBytes)
    return std::unexpected(LocalOAuthError::store("password must be at least 10 characters"));
  auto loaded = load_local_user(config_dir, identity_id);
  if (!loaded) return std::unexpected(loaded.error());
  // No record yet means a new one. A failed load has already returned, so it cannot replace an
  // existing record with a blank one.
  LocalAuthUser user = loaded->value_or(new_local_user(identity_id));
  auto hash = hash_password(new_password, entropy);
  if (!hash) return std::unexpected(hash.error());
  user.password_hash = std::move(*hash);
  user.must_change_password = temporary;
  return save_local_user(config_dir, user);
}

}  // namespace quillmere::host::local_oauth::password

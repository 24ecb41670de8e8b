/*
 * Encrypts TOTP secrets for storage and decrypts them again, using AES-256-GCM with one key kept
 * in the keychain. A sealed value is a prefix followed by unpadded base64url of nonce, ciphertext
 * and tag. Both directions get the key from totp_key, but only sealing may create it, under a file
 * lock shared between processes. The identity id is authenticated along with the text, so a value
 * opens only for the identity it was sealed for.
 */
#include "host/local_oauth/totp_seal.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "host/secrets/keychain_cache.hpp"
#include "host/local_oauth/password.hpp"

namespace quillmere::host::local_oauth {

namespace {

// These sizes fix the stored layout, so changing one makes existing sealed values unreadable.
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
using Key = std::array<std::uint8_t, kKeyBytes>;

LocalOAuthError keychain_unavailable(std::string_view detail) {
  return LocalOAuthError::store("keychain unavailable: " + std::string(detail));
}

// Writes no '=' padding. Bits left at the end are shifted up to fill a last character: the single
// byte 0xff gives 63 and then 48, which is "_w".
std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 6) {
      out.push_back(kAlphabet[(buffer >> (bits - 6)) & 0x3f]);
      bits -= 6;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3f]);
  return out;
}

// Reverses base64url_encode: "_w" gives back 0xff, and the 4 filler bits are dropped. Any
// character outside the alphabet, including '=', rejects the whole text.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>((buffer >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

// Accepts only hex that decodes to exactly 32 bytes, so a truncated keychain entry never reaches
// the cipher.
std::optional<Key> key_from_text(std::string_view text) {
  auto bytes = password::hex_decode(text);
  if (!bytes || bytes->size() != kKeyBytes) return std::nullopt;
  Key key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// Holds an exclusive flock on a file for the scope.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path) {
    std::error_code ec;
    // The error code is not examined: if the directory is missing, taking the lock fails and
    // held() reports it.
    common::create_private_dirs(path.parent_path(), ec);
    fd_ = common::lock_regular_file(path, O_RDWR | O_CREAT, 0600, LOCK_EX).value_or(-1);
  }
  // Closing the descriptor gives up the lock. The file itself stays on disk for the next process
  // to lock.
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A malformed entry is an error, not an absent key. Treating it as absent would let sealing
// overwrite it with a new key.
std::expected<Key, LocalOAuthError> existing_key(std::string_view text) {
  if (auto key = key_from_text(text)) return *key;
  return std::unexpected(LocalOAuthError::store("totp key in the keychain is malformed"));
}

// The key, created when `create` and no process has made one yet.
std::expected<std::optional<Key>, LocalOAuthError> totp_key(const std::filesystem::path& config_dir, bool create,
                                                            const EntropySource& entropy) {
  // There are three outcomes: the keychain could not be read, it has no entry, or it has one. Only
  // the second goes on towards creating a key.
  auto cached = secrets::keychain_cache::get(kTotpKeyService, kTotpKeyAccount);
  if (!cached) return std::unexpected(keychain_unavailable(cached.error().text()));
  if (*cached) return existing_key(**cached);
  if (!create) return std::nullopt;
  // Held until the function returns, so reading again, generating and storing happen as one step
  // among processes using the same config_dir.
  FileLock lock(config_dir / "local_oauth" / ".totp-key.lock");
  if (!lock.held()) return std::unexpected(LocalOAuthError::store("totp key lock: " + common::last_io_error().text()));
  // Another process may have created the key while we waited.
  auto fresh = secrets::keychain_cache::os_read(kTotpKeyService, kTotpKeyAccount);
  if (!fresh) return std::unexpected(keychain_unavailable(fresh.error().text()));
  if (*fresh) return existing_key(**fresh);
  Key key{};
  if (!entropy(key)) return std::unexpected(LocalOAuthError::entropy());
  // The key is stored before it is handed out. If storing fails, the caller gets an error and
  // nothing is sealed with a key that would then be lost.
  auto stored = secrets::keychain_cache::set(kTotpKeyService, kTotpKeyAccount, hex_lower(key));
  if (!stored) return std::unexpected(keychain_unavailable(stored.error().text()));
  return key;
}

}  // namespace

// Looks at the prefix only; whether the rest decodes is found out in open_totp_secret.
bool is_sealed_totp_secret(std::string_view stored) { return stored.starts_with(kSealedTotpPrefix); }

std::expected<std::string, LocalOAuthError> seal_totp_secret(const std::filesystem::path& config_dir,
                                                             std::string_view identity_id, std::string_view secret,
                                                             const EntropySource& entropy) {
  // Sealing twice is harmless: a sealed value comes back unchanged, without touching the keychain.
  if (is_sealed_totp_secret(secret)) return std::string(secret);
  auto key = totp_key(config_dir, true, entropy);
  if (!key) return std::unexpected(key.error());
  // One buffer holds nonce, ciphertext and tag in stored order. GCM does not lengthen the text, so
  // a 32-character secret takes 12 + 32 + 16 = 60 bytes, or 80 base64url characters.
  std::vector<std::uint8_t> out(kNonceBytes + secret.size() + kTagBytes);
  // Every sealing needs a fresh nonce, because GCM loses its protection when a nonce repeats under
  // the same key.
  if (!entropy(std::span(out.data(), kNonceBytes))) return std::unexpected(LocalOAuthError::entropy());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The order is fixed: key and nonce, then the identity id, then the text, then the tag, which
  // exists only after the final call. A null output pointer marks the id as authenticated but not
  // encrypted. The text update overwrites len, which then places the final call's output.
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, (*key)->data(), out.data()) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(identity_id.data()),
                              static_cast<int>(identity_id.size())) == 1 &&
            EVP_EncryptUpdate(ctx, out.data() + kNonceBytes, &len,
                              reinterpret_cast<const unsigned char*>(secret.data()),
                              static_cast<int>(secret.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + kNonceBytes + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                                out.data() + kNonceBytes + secret.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::unexpected(LocalOAuthError::store("totp secret could not be encrypted"));
  return std::string(kSealedTotpPrefix) + base64url_encode(out);
}

std::expected<std::string, LocalOAuthError> open_totp_secret(const std::filesystem::path& config_dir,
                                                             std::string_view identity_id, std::string_view stored) {
  // A value without the prefix is taken as an unencrypted secret and returned as it is.
  if (!is_sealed_totp_secret(stored)) return std::string(stored);
  const auto undecryptable = [&] { return std::unexpected(LocalOAuthError::store("totp secret cannot be decrypted")); };
  auto bytes = base64url_decode(stored.substr(kSealedTotpPrefix.size()));
  // The length check also protects the subtraction below, which would wrap round for fewer than 28
  // bytes.
  if (!bytes || bytes->size() < kNonceBytes + kTagBytes) return undecryptable();
  // With create false the entropy source is not used. A new key could not open a value sealed with
  // another one.
  auto key = totp_key(config_dir, false, os_entropy);
  if (!key) return std::unexpected(key.error());
  if (!*key) return undecryptable();
  const std::size_t text_len = bytes->size() - kNonceBytes - kTagBytes;
  std::string plain(text_len, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The tag has to be set before the final call, which compares it. A wrong key, another identity
  // id or altered bytes all fail there.
  bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, (*key)->data(), bytes->data()) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(identity_id.data()),
                              static_cast<int>(identity_id.size())) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                              bytes->data() + kNonceBytes, static_cast<int>(text_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                                bytes->data() + kNonceBytes + text_len) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // The decrypted text is already in plain before the tag is checked, so it must not be returned
  // unless every step succeeded.
  if (!ok) return undecryptable();
  return plain;
}

}  // namespace quillmere::host::local_oauth

#pragma once
// The embedded Ed25519 keys that plugin manifests and helper integrity files
// must be signed by, and verification of a detached signature sidecar.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::host::artifact_key {

struct TrustedKey {
  std::string key_id;
  std::array<std::uint8_t, 32> public_key{};
};

struct TrustedArtifactKeys {
  std::vector<TrustedKey> keys;
  std::set<std::string> revoked_key_ids;
  std::set<std::string> first_party_key_ids;
};

struct SignatureError {
  enum class Kind { Malformed, NoTrustedKey, Revoked };
  Kind kind;
  std::string key_id;  // for Revoked
  std::string text() const;
  std::string_view class_name() const { return "manifest_untrusted"; }
};

struct EmbeddedKeyError {
  enum class Kind { InvalidHex, InvalidKey };
  Kind kind;
  std::string text() const;
};

TrustedArtifactKeys trusted_artifact_keys();
std::expected<std::string, SignatureError> verify_sidecar(const TrustedArtifactKeys& keys, std::string_view signed_bytes,
                                                          std::string_view sidecar_text);
bool is_first_party_key(const TrustedArtifactKeys& keys, std::string_view key_id);
// True when `signature` (64 bytes) is a valid Ed25519 signature of `message` by `key`.
bool ed25519_verifies(const TrustedKey& key, std::string_view message, const std::vector<std::uint8_t>& signature);
std::expected<void, EmbeddedKeyError> push_embedded_key(std::vector<TrustedKey>& keys, std::string key_id,
                                                        std::string_view hex);
std::optional<std::vector<std::uint8_t>> decode_key_hex(std::string_view text);
std::string encode_hex(std::string_view bytes);

}  // namespace quillmere::host::artifact_key

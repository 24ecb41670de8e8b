#pragma once
// The bundled user token of an identity: a keychain item of its own plus a
// marker file `.bundled-user-token-set.<identity_id>` in the configuration
// directory whose presence shows that a token is stored, without opening the
// keychain.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "host/secrets/keychain.hpp"

namespace quillmere::host::bundled_token {

// The failure of an identity's static local-token operations.
struct LocalTokenError {
  enum class Kind {
    Entropy,            // "OS entropy source unavailable"
    IdentityNotFound,   // id
    IdentityDisabled,   // id
    InvalidIdentityId,  // id (trimmed)
    Keychain,           // detail: the keychain's own message
    Marker,             // path, detail: the system's error text
    MalformedToken,
    Retired,
    IdentityStore,      // detail: the identity store's text, store_class: its class
  };
  Kind kind = Kind::Keychain;
  std::string id;
  std::filesystem::path path;
  std::string detail;
  std::string store_class;

  std::string text() const;
  std::string_view class_name() const;
};

inline constexpr std::string_view kMarkerPrefix = ".bundled-user-token-set.";

// The issuer that bundled user tokens are bound under; `identity local-token
// status` reports it and the gateway's bundled mode names it in its log.
inline constexpr std::string_view kBundledIssuerUrl = "https://quillmere.localhost/bundled";

// `<config_dir>/.bundled-user-token-set.<identity_id>` (the id is not checked).
std::filesystem::path marker_path(const std::filesystem::path& config_dir, std::string_view identity_id);
// True when the marker exists (links followed); never fails.
bool marker_present(const std::filesystem::path& config_dir, std::string_view identity_id);
// Trims and checks the id, deletes the keychain item (absent counts as
// deleted), then removes the marker. A keychain failure leaves the marker.
std::expected<void, LocalTokenError> clear_token(const std::filesystem::path& config_dir, std::string_view identity_id,
                                                 const secrets::keychain::KeychainItem& item);

}  // namespace quillmere::host::bundled_token

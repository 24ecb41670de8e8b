/*
 * Turns token failures into text and class names, and handles the marker file that stands beside
 * an identity's keychain item. `clear_token` is the only function here that changes state: it
 * checks the id, removes the item, then unlinks the path `marker_path` builds, which
 * `marker_present` also tests. Its failures come back as a `LocalTokenError` with just the fields
 * that `text` reads for that kind.
 */
#include "host/bundled_token.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/error.hpp"
#include "common/ids.hpp"
#include "common/text.hpp"

namespace quillmere::host::bundled_token {

std::string LocalTokenError::text() const {
  switch (kind) {
    case Kind::Entropy:
      return "OS entropy source unavailable";
    case Kind::IdentityNotFound:
      return "identity " + id + " not found";
    case Kind::IdentityDisabled:
      return "identity " + id + " is disabled; re-enable before issuing a token";
    case Kind::InvalidIdentityId:
      return "identity id " + id + " is not a valid slug";
    case Kind::Keychain:
      return "keychain unavailable: " + detail;
    case Kind::Marker:
      return "could not write token presence marker " + path.string() + ": " + detail;
    case Kind::MalformedToken:
      return "token format is invalid";
    case Kind::Retired:
      return "static per-identity tokens are retired; use local OAuth (`identity local-auth` + gateway "
             "auth_mode=local_oauth)";
    case Kind::IdentityStore:
      return "identity store error: " + detail;
  }
  return detail;
}

// For `IdentityStore` the view points into `store_class`, so it must not outlive this error; the
// other kinds return literals.
std::string_view LocalTokenError::class_name() const {
  switch (kind) {
    case Kind::Entropy: return "entropy";
    case Kind::IdentityNotFound: return "identity_not_found";
    case Kind::IdentityDisabled: return "identity_disabled";
    case Kind::InvalidIdentityId: return "invalid_identity_id";
    case Kind::Keychain: return "keychain";
    case Kind::Marker: return "marker";
    case Kind::MalformedToken: return "malformed_token";
    case Kind::Retired: return "local_token_retired";
    case Kind::IdentityStore: return store_class;
  }
  return "keychain";
}

std::filesystem::path marker_path(const std::filesystem::path& config_dir, std::string_view identity_id) {
  return config_dir / (std::string(kMarkerPrefix) + std::string(identity_id));
}

// Any `stat` failure reads as absent, including a dangling link or a directory that may not be
// searched.
bool marker_present(const std::filesystem::path& config_dir, std::string_view identity_id) {
  struct stat st {};
  return ::stat(marker_path(config_dir, identity_id).c_str(), &st) == 0;
}

std::expected<void, LocalTokenError> clear_token(const std::filesystem::path& config_dir, std::string_view identity_id,
                                                 const secrets::keychain::KeychainItem& item) {
  // The trimmed id names the marker, so " work " clears the marker of "work". `item` is not
  // checked against it: the caller must pass the same identity's item.
  const std::string id(common::trim_unicode_ws(identity_id));
  if (!common::is_valid_slug(id)) {
    LocalTokenError e;
    e.kind = LocalTokenError::Kind::InvalidIdentityId;
    e.id = id;
    return std::unexpected(std::move(e));
  }
  // The keychain goes first: while it cannot be reached, the marker keeps
  // showing that a token may still be stored.
  if (auto r = item.remove(); !r) {
    LocalTokenError e;
    e.kind = LocalTokenError::Kind::Keychain;
    // `text` puts "keychain unavailable: " in front, so a keychain failure hands over its bare
    // detail.
    e.detail = r.error().kind == secrets::keychain::KeychainItemError::Kind::Keychain ? r.error().detail : r.error().text();
    return std::unexpected(std::move(e));
  }
  const auto marker = marker_path(config_dir, id);
  // A marker already gone counts as removed, so a call that failed here can be repeated.
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    // Saved first, since building the error below may overwrite `errno`.
    const int err = errno;
    LocalTokenError e;
    e.kind = LocalTokenError::Kind::Marker;
    e.path = marker;
    e.detail = common::IoError::from_errno(err).text();
    return std::unexpected(std::move(e));
  }
  return {};
}

}  // namespace quillmere::host::bundled_token

#pragma once
// The local OAuth server's error value, its entropy source and the local
// issuer URL. Every failure of the server is a `LocalOAuthError` with a fixed
// text; HTTP callers choose their own status and code, the identity commands
// print the text.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace quillmere::host::local_oauth {

// The issuer of local access tokens, of the OIDC subject binding kept on
// minting and the discovery document's default issuer.
inline constexpr std::string_view kLocalIssuerUrl = "https://quillmere.localhost/oauth";

struct LocalOAuthError {
  enum class Kind {
    EntropyUnavailable,
    IdentityNotFound,
    IdentityDisabled,
    InvalidIdentityId,
    IdentityStoreFailed,
    Store,
    InvalidCredentials,
    RefreshReuse,
    SecondFactorRequired,
    InvalidSecondFactor,
    PasswordChangeRequired,
    PasswordSignInDisabled,
    SetupSessionInvalid,
    NotEnrolled,
    PkceMismatch,
    CodeInvalid,
    RedirectUriMismatch,
    UnsupportedGrant,
    InvalidResource,
    UnsupportedResponseType,
    InvalidRequest,
  };
  Kind kind = Kind::Store;
  // The identity id, the offending id, the identity store's text or the
  // store's detail, by kind; empty for the kinds without payload.
  std::string detail;
  // RefreshReuse: the identity whose family was revoked, when known.
  std::optional<std::string> identity;
  // Store: a lock file stayed held by another process through the thread's
  // bounded wait (`file_lock::BoundedWaits`): nothing was read or changed,
  // and the same request may be tried again.
  bool busy = false;
  // Store: a change that was refused after its write could not be taken
  // back, and stands (what it issued or spent is in the store): the request
  // must not be answered as one that spent nothing.
  bool stands = false;

  static LocalOAuthError entropy() { return {Kind::EntropyUnavailable, {}, {}}; }
  static LocalOAuthError identity_not_found(std::string id) { return {Kind::IdentityNotFound, std::move(id), {}}; }
  static LocalOAuthError identity_disabled(std::string id) { return {Kind::IdentityDisabled, std::move(id), {}}; }
  static LocalOAuthError invalid_identity_id(std::string id) { return {Kind::InvalidIdentityId, std::move(id), {}}; }
  static LocalOAuthError identity_store(std::string text) { return {Kind::IdentityStoreFailed, std::move(text), {}}; }
  static LocalOAuthError store(std::string detail) { return {Kind::Store, std::move(detail), {}}; }
  // A store failure of a file lock: `busy` when it was still held at the
  // end of a bounded wait.
  static LocalOAuthError store_lock(std::string detail, const std::error_code& code) {
    return {Kind::Store, std::move(detail), {}, code == std::errc::resource_unavailable_try_again};
  }
  static LocalOAuthError refresh_reuse(std::optional<std::string> id) { return {Kind::RefreshReuse, {}, std::move(id)}; }
  static LocalOAuthError of(Kind kind) { return {kind, {}, {}}; }
  // An authorization request no sign-in can complete: what is wrong with it.
  static LocalOAuthError invalid_request(std::string why) { return {Kind::InvalidRequest, std::move(why), {}}; }

  // The fixed display text of the variant.
  std::string text() const;
  bool operator==(const LocalOAuthError&) const = default;
};

// Fills the buffer with random bytes; false when no bytes could be had.
using EntropySource = std::function<bool(std::span<std::uint8_t>)>;

// The operating system's source: getrandom (retried when interrupted), the
// random device when the call does not exist.
bool os_entropy(std::span<std::uint8_t> out);

// `n` random bytes as 2n lower-case hex digits.
std::expected<std::string, LocalOAuthError> random_token(std::size_t n, const EntropySource& entropy = os_entropy);

// Two lower-case hex digits per byte, high nibble first.
std::string hex_lower(std::span<const std::uint8_t> bytes);
inline std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace quillmere::host::local_oauth

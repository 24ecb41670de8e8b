#pragma once
// The grant side of the local OAuth server: authorization codes bound to a
// PKCE challenge, the code exchange, minting into the issued-token store and
// refresh rotation within a family (a reused refresh token revokes it).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/access_audit/access_log.hpp"
#include "host/local_oauth/error.hpp"
#include "host/local_oauth/tokens.hpp"

namespace quillmere::host::local_oauth {

// Error classes of the grant log lines.
inline constexpr std::string_view kClassRefreshReuse = "oauth_refresh_reuse_revoked";
inline constexpr std::string_view kClassInvalidGrant = "oauth_invalid_grant";

inline constexpr std::chrono::seconds kCodeLifetime{120};
inline constexpr std::uint64_t kAccessTokenSeconds = 3600;
inline constexpr std::uint64_t kRefreshTokenSeconds = 604800;
inline constexpr std::size_t kMaxAccessPerIdentity = 20;
inline constexpr std::size_t kMaxRefreshPerIdentity = 4;
inline constexpr std::size_t kConsumedHigh = 2000;
inline constexpr std::size_t kConsumedLow = 1500;

struct TokenResponse {
  std::string access_token;
  std::string token_type = "Bearer";
  std::uint64_t expires_in = kAccessTokenSeconds;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> refresh_expires_in;
  // The compact JSON body: the five members in this order.
  std::string to_json() const;
};

// BASE64URL (no padding) of the SHA-256 of the verifier's bytes.
std::string pkce_s256(std::string_view verifier);

// Whether a code may be issued for this request whoever signs in: the
// redirect URI is on the allowlist (RedirectUriMismatch) and the resource is
// one the client may ask for, the user plane for the pre-registered native
// clients only and the MCP audience for the others (InvalidResource). A
// sign-in judges its request by this before it spends anything, such as a
// TOTP code, so a refused request leaves the person free to sign in again.
std::expected<void, LocalOAuthError> check_authorization_request(const std::filesystem::path& config_dir,
                                                                 std::string_view redirect_uri,
                                                                 std::string_view client_id,
                                                                 std::string_view resource);

// Checks the request as `check_authorization_request` does, then the person's
// sign-in record, and stores a code for `kCodeLifetime`.
std::expected<std::string, LocalOAuthError> issue_authorization_code(
    LocalOAuthServer& server, std::string_view identity_id, std::string_view redirect_uri,
    std::string_view code_challenge, std::string_view code_challenge_method, std::string_view client_id,
    std::string_view resource, std::string_view login_assurance);

std::expected<TokenResponse, LocalOAuthError> exchange_authorization_code(LocalOAuthServer& server,
                                                                          std::string_view code,
                                                                          std::string_view redirect_uri,
                                                                          std::string_view code_verifier,
                                                                          std::string_view client_id);

std::expected<TokenResponse, LocalOAuthError> start_token_family(LocalOAuthServer& server,
                                                                 std::string_view identity_id,
                                                                 std::string_view resource,
                                                                 std::string_view client_id,
                                                                 std::string_view login_assurance);

std::expected<TokenResponse, LocalOAuthError> mint_tokens(LocalOAuthServer& server, std::string_view identity_id,
                                                          std::string_view audience, std::string_view client_id,
                                                          std::string_view family_id,
                                                          std::string_view login_assurance);

std::expected<TokenResponse, LocalOAuthError> refresh_grant(LocalOAuthServer& server, std::string_view refresh_token,
                                                            std::string_view client_id,
                                                            const access_audit::AccessClient& client);

}  // namespace quillmere::host::local_oauth

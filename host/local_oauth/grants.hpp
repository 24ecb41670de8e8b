#pragma once
// The grant side of the local OAuth server: authorization codes bound to a
// PKCE challenge, the code exchange, minting into the issued-token store and
// refresh rotation within a family (a reused refresh token revokes it).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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
// A grant the server could not carry out through no fault of the request
// (its token store, the identity store or the entropy source failed).
inline constexpr std::string_view kClassServerError = "oauth_server_error";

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

// The parameters of an authorization request that decide whether a code
// may be issued for it.
struct AuthorizationRequest {
  std::string_view response_type;          // empty reads as "code"
  std::string_view client_id;
  std::string_view redirect_uri;
  std::string_view code_challenge;
  std::string_view code_challenge_method;  // empty reads as "S256"
  // As resolved against the served audience; nothing when it names none
  // this server serves (the caller refuses that after the checks here).
  std::optional<std::string_view> resource;
};

// Whether a code may be issued for this request whoever signs in, in this
// order: the redirect URI is on the allowlist (RedirectUriMismatch); the
// response type is "code" (UnsupportedResponseType); a client id is named,
// the PKCE method is S256 and the challenge is the 43 base64url characters
// of a SHA-256 (InvalidRequest: a code for anything else could never be
// exchanged, or by any client); the resource is one the client may ask for,
// the user plane for the pre-registered native clients only and the MCP
// audience for the others (InvalidResource). Every sign-in route judges its
// request by this before it spends, stores or changes anything, such as a
// TOTP code, a passkey or a setup session, so a refused request leaves the
// person free to sign in again.
std::expected<void, LocalOAuthError> check_authorization_request(const std::filesystem::path& config_dir,
                                                                 const AuthorizationRequest& request);

// Checks the request as `check_authorization_request` does (for the response
// type "code"), then the person's sign-in record, and stores a code for
// `kCodeLifetime`, bound to the person's revocations so far.
std::expected<std::string, LocalOAuthError> issue_authorization_code(
    LocalOAuthServer& server, std::string_view identity_id, std::string_view redirect_uri,
    std::string_view code_challenge, std::string_view code_challenge_method, std::string_view client_id,
    std::string_view resource, std::string_view login_assurance,
    const std::optional<RevocationMark>& revocations = std::nullopt);

// What a grant runs under the store's lock (the gateway keeps its access log
// there, after the store's lock, always in that order). `reserve` runs once
// the lock is held, before anything is read or spent: false spends nothing.
// `record` runs with the tokens once they are written: false takes the write
// back, so nothing is issued and nothing the grant was given is spent.
// Either refusal fails the grant with Store. `settled` runs once the gated
// change has ended, however it ended, before the grant takes the store's
// lock again (a code presented again revokes what it minted): the caller
// lets go of what `reserve` took there, so the two are never waited for in
// the other order.
struct IssueGate {
  std::function<bool()> reserve;
  std::function<bool(const TokenResponse&)> record;
  std::function<void()> settled;
};

// A code is exchanged once, by the client it was issued to, with its
// redirect URI and verifier, and only while none of the person's tokens were
// revoked since it was issued. A code presented again revokes the tokens its
// first exchange issued.
std::expected<TokenResponse, LocalOAuthError> exchange_authorization_code(LocalOAuthServer& server,
                                                                          std::string_view code,
                                                                          std::string_view redirect_uri,
                                                                          std::string_view code_verifier,
                                                                          std::string_view client_id,
                                                                          const IssueGate& gate = {});

std::expected<TokenResponse, LocalOAuthError> start_token_family(LocalOAuthServer& server,
                                                                 std::string_view identity_id,
                                                                 std::string_view resource,
                                                                 std::string_view client_id,
                                                                 std::string_view login_assurance);

// Mints an access and a refresh token in `family_id`; refused when the family
// was revoked, or when `issued_under` is given and the identity's tokens were
// revoked since.
std::expected<TokenResponse, LocalOAuthError> mint_tokens(LocalOAuthServer& server, std::string_view identity_id,
                                                          std::string_view audience, std::string_view client_id,
                                                          std::string_view family_id,
                                                          std::string_view login_assurance,
                                                          const std::optional<RevocationMark>& issued_under = std::nullopt,
                                                          const IssueGate& gate = {});

// Rotates a refresh token within its family. A refresh token presented after
// it was rotated, while it could still have been used, revokes its family:
// the family's refresh and access tokens, nothing else of the person's. The
// presented token is consumed in the same write that stores its successors:
// a grant refused before that write leaves it as it was.
std::expected<TokenResponse, LocalOAuthError> refresh_grant(LocalOAuthServer& server, std::string_view refresh_token,
                                                            std::string_view client_id,
                                                            const access_audit::AccessClient& client,
                                                            const IssueGate& gate = {});

}  // namespace quillmere::host::local_oauth

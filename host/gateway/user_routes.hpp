#pragma once
// The gateway's user plane: how a user-plane bearer is authenticated, the
// session probe, device enrollment and the router of `/v1/user/*`, with the
// answers they build. Each of these is blocking (the issued-token store,
// identity and account files, PBKDF2, the keychain): the request service
// runs them on the blocking pool.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "host/gateway/oauth_endpoints.hpp"
#include "host/local_oauth/tokens.hpp"

namespace quillmere::host::user_plane {
struct UserPlaneError;
}

namespace quillmere::host::gateway::server {

struct GatewayState;

// Why a user-plane bearer was not accepted. The three answer alike.
enum class UserPlaneAuthFailure {
  missing,      // no token, or an empty one
  rejected,     // the built-in server refused it for the user-plane resource
  unavailable,  // no built-in server, or a blank audience
};

// The token's claims (identity, the resource it was issued for, the login
// assurance tier), validated for the user-plane resource of the configured
// audience.
std::expected<local_oauth::LocalTokenClaims, UserPlaneAuthFailure> authenticate_user_plane(
    const GatewayState& state, const std::optional<std::string>& bearer);

// {"error": code, "message": message} with the error's status when it lies
// in 100..=999, else 400.
OAuthResponse user_plane_error_response(const user_plane::UserPlaneError& error);
// The router's 404: the gateway's not-found answer.
OAuthResponse user_plane_not_found();

// GET /v1/user/session: every failure charges `oauth:user_fail`; success
// records an `mcp_access` event and answers audience, identity and plane.
OAuthResponse user_session(const GatewayState& state, const Headers& headers, std::string_view client_ip);

// POST /v1/user/devices/enroll with the body already read.
OAuthResponse user_device_enroll(const GatewayState& state, const Headers& headers, std::string_view body,
                                 std::string_view client_ip);

// Any other path under /v1/user. `body` is empty for GET and DELETE; it is
// wiped before return (it may carry passwords or credentials).
OAuthResponse route_user_plane(const GatewayState& state, std::string_view method, std::string_view path,
                               const Headers& headers, std::string& body, std::string_view client_ip);

}  // namespace quillmere::host::gateway::server

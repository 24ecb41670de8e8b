#pragma once
// The gateway's OAuth endpoints in front of the built-in authorization
// server: the sign-in page and form, the token endpoint, client
// registration, the login lookup and the discovery documents, with the
// gateway's fixed JSON and HTML answers and its parameter parsing.
//
// Each handler maps a plain request to a plain response; the HTTP server that
// mounts them reads the body (`read_body_capped`, host/gateway/server.hpp,
// through `sign_in_body_limit` within `kSignInBodyDeadline`) before calling
// and builds an `OAuthEndpointContext` per request. No HTTP library is seen here.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/local_oauth/page.hpp"
#include "host/local_oauth/sessions.hpp"
#include "host/local_oauth/tokens.hpp"

namespace quillmere::host::access_audit {
class Reservation;
}

namespace quillmere::host::gateway::server {

inline constexpr std::string_view kLogTarget = "quillmere_host::gateway::server";
// Request bodies are read whole into memory, never beyond this.
inline constexpr std::uint64_t kMaxBodyBytes = 1024 * 1024;
// The sign-in endpoints take short forms from callers not signed in yet:
// their bodies are capped and timed for those forms, so that a slow or
// oversized body holds a connection briefly. A passkey ceremony's finishing
// step carries the credential (on registration with its attestation
// certificates); every other sign-in body is a few fields.
inline constexpr std::uint64_t kSignInFormBytes = 8 * 1024;
inline constexpr std::uint64_t kPasskeyFinishBytes = 32 * 1024;
inline constexpr std::chrono::seconds kSignInBodyDeadline{5};
// The body cap of the sign-in endpoint at `path`.
std::uint64_t sign_in_body_limit(std::string_view path);

using Headers = std::vector<std::pair<std::string, std::string>>;
using ParamMap = local_oauth::PageParams;

struct OAuthRequest {
  std::string method;
  std::string path;   // without the query; "/" when empty
  std::string query;  // after the first '?'; empty when none
  Headers headers;
  // The whole body; nothing when it was not read (answered 413 by the
  // routes that read it; a server that cannot read a body answers it itself).
  std::optional<std::string> body;
};

struct OAuthResponse {
  unsigned status = 200;
  Headers headers;
  std::string body;
  std::optional<std::string_view> header(std::string_view name) const;
};

// An abuse bucket's charge: true lets the request proceed.
using BucketCheck = std::function<bool(std::string_view bucket, std::uint32_t limit, std::chrono::seconds window)>;

struct Bucket {
  std::string_view name;
  std::uint32_t limit;
  std::chrono::seconds window;
};
inline constexpr Bucket kLoginBucket{"oauth:login", 15, std::chrono::seconds(300)};
inline constexpr Bucket kTokenBucket{"oauth:token", 60, std::chrono::seconds(60)};
inline constexpr Bucket kRegisterBucket{"oauth:register", 20, std::chrono::seconds(3600)};

// What the handlers need of the serving gateway, for one request.
struct OAuthEndpointContext {
  // The built-in authorization server; nothing answers 404.
  std::shared_ptr<local_oauth::LocalOAuthServer> server;
  std::filesystem::path config_dir;
  std::string audience;  // the MCP audience
  std::string issuer;    // the configured issuer (may be empty)
  std::string client_ip;
  // Unset: every request is allowed.
  BucketCheck bucket_check;
  // The public origin passkeys are bound to ("scheme://host[:port]"). When
  // set, it is the accepted WebAuthn origin and its host the RP id, and the
  // request's headers are not consulted; empty: derived from the headers.
  std::string passkey_origin{};
  bool charge(const Bucket& bucket) const;
};

// ---- fixed answers -------------------------------------------------------------
OAuthResponse json_response(unsigned status, std::string body);
OAuthResponse html_response(unsigned status, std::string html);
OAuthResponse health_response();
OAuthResponse forbidden_response();
// 503 `store_unavailable`: the caller's identity or pinned profile cannot be
// read on this side (a failure of the gateway's, not a refusal of the caller).
OAuthResponse store_unavailable_response();
OAuthResponse not_found_response();
OAuthResponse mcp_post_only();
OAuthResponse payload_too_large();
OAuthResponse rate_limited_response();
OAuthResponse unauthorized_response(std::optional<std::string_view> challenge = std::nullopt);
OAuthResponse bad_gateway_response(std::string_view message);
OAuthResponse worker_not_attached();
OAuthResponse protected_resource_response(std::string_view issuer, std::string_view audience);
// The discovery document for the configured issuer, trimmed; the built-in
// issuer URL when that is blank.
OAuthResponse authorization_server_metadata_response(std::string_view issuer);

// True for a header value without control bytes other than tab and without DEL.
bool valid_header_value(std::string_view value);

// ---- parameters -------------------------------------------------------------------
// application/x-www-form-urlencoded text as browsers parse it; the last value
// of a repeated name wins.
ParamMap parse_form(std::string_view body);
// The parameters of a request URI's query (empty when it has none).
ParamMap query_params(std::string_view uri);
bool is_oauth_metadata_path(std::string_view path);

// ---- sign-in completion ----------------------------------------------------------
std::optional<local_oauth::ResolvedResource> requested_resource(const ParamMap& params, std::string_view audience);
// ASCII letters, digits and "-._~" kept; every other byte as %XX (upper case).
std::string percent_encode(std::string_view text);
// The account's login when it is set and not blank, else the identity id.
std::string account_label(const std::filesystem::path& config_dir, std::string_view identity_id);
// A pending first-login step: its setup token and what its session holds.
struct SetupStep {
  std::string setup_token;
  std::string identity_id;
  bool must_change_password = false;
  std::optional<std::string> pending_totp_secret;
};
// The page of the next first-login step for a setup session (or none).
std::string render_setup_step(const OAuthEndpointContext& ctx, const ParamMap& params,
                              const std::optional<SetupStep>& session, std::optional<std::string> message);
// Resource check, authorization code and the 302 back to the client.
// `rows`: the request's access-log reservation (taken before it spent
// anything), with the rows of its earlier steps; the sign-in's row is added
// and all are committed before the code is issued. Null: the sign-in's row
// was committed as it spent its one-time code. `revocations`: the
// person's revocations as a password sign-in read them before its check (a
// revocation since voids the code).
OAuthResponse complete_sign_in(const OAuthEndpointContext& ctx, const OAuthRequest& request,
                               access_audit::Reservation* rows, std::string_view identity_id,
                               const ParamMap& params, std::string_view login_assurance,
                               const std::optional<local_oauth::RevocationMark>& revocations = std::nullopt);

// ---- handlers ------------------------------------------------------------------------
OAuthResponse authorize_page(const OAuthEndpointContext& ctx, const OAuthRequest& request);
OAuthResponse authorize_form(const OAuthEndpointContext& ctx, const OAuthRequest& request);
OAuthResponse token_endpoint(const OAuthEndpointContext& ctx, const OAuthRequest& request);
OAuthResponse register_endpoint(const OAuthEndpointContext& ctx, const OAuthRequest& request);
OAuthResponse login_methods_endpoint(const OAuthEndpointContext& ctx, const OAuthRequest& request);

// The four passkey routes under "/oauth/passkey/" (registration and sign-in,
// start and finish), POST with JSON bodies and JSON answers. The router hands
// every path with that prefix here.
OAuthResponse passkey_routes(const OAuthEndpointContext& ctx, const OAuthRequest& request);
// "scheme://host[:port]" of a configured issuer URL; empty when it has none.
std::string passkey_origin_of(std::string_view issuer);

// The routing rows of the authorization server's paths (discovery, the
// authorize pages, login lookup, token, registration) with their method
// rules; nothing for any other path.
std::optional<OAuthResponse> route_oauth_request(const OAuthEndpointContext& ctx, const OAuthRequest& request);

}  // namespace quillmere::host::gateway::server

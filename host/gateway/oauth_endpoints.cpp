#include "host/gateway/oauth_endpoints.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "host/access_audit/access_log.hpp"
#include "host/file_lock.hpp"
#include "host/local_oauth/accounts.hpp"
#include "host/local_oauth/clients.hpp"
#include "host/local_oauth/grants.hpp"
#include "host/local_oauth/passkeys.hpp"
#include "host/local_oauth/signin.hpp"

namespace quillmere::host::gateway::server {

namespace {

namespace lo = local_oauth;
using K = lo::LocalOAuthError::Kind;
using access_audit::AccessEventKind;

constexpr std::string_view kFirstNotice =
    "Open this page from your MCP client (Claude, Grok, …). A bare /oauth/authorize link has no redirect_uri or "
    "code_challenge (PKCE), so sign-in cannot complete.";
constexpr std::string_view kPhishingNotice =
    "This redirect_uri is not allowed. Only known MCP clients (Claude, Grok, Cursor, localhost) can complete "
    "sign-in. If you clicked a link from email/chat, treat it as phishing.";
constexpr std::string_view kSessionExpired = "Session expired. Sign in again.";

std::string param_or(const ParamMap& params, std::string_view name, std::string_view fallback = {}) {
  auto it = params.find(name);
  return it == params.end() ? std::string(fallback) : it->second;
}

std::optional<std::string> param(const ParamMap& params, std::string_view name) {
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return common::utf8_lossy(out);
}

access_audit::AccessClient client_of(const OAuthEndpointContext& ctx, const OAuthRequest& request) {
  return access_audit::client_from_headers(ctx.client_ip, request.headers);
}

// A row of the request's reservation; false when it could not be added.
bool add_row(const OAuthEndpointContext& ctx, const OAuthRequest& request, access_audit::Reservation& rows,
             AccessEventKind kind, std::optional<std::string> identity, std::string detail,
             std::string_view outcome) {
  auto added = rows.add(kind, identity, client_of(ctx, request), detail, outcome);
  if (!added)
    common::log::error(kLogTarget, "gateway: access log row not written", {{"error", added.error().text()}});
  return added.has_value();
}

// Commits the reservation's rows: a sign-in answered is a sign-in recorded.
bool commit_rows(access_audit::Reservation& rows) {
  auto done = rows.commit();
  if (!done) common::log::error(kLogTarget, "gateway: access log rows not committed", {{"error", done.error().text()}});
  return done.has_value();
}

// A row that the answer does not wait on (a refusal's own row): added and
// committed as far as the log takes it.
void commit_failure_row(const OAuthEndpointContext& ctx, const OAuthRequest& request, access_audit::Reservation& rows,
                        AccessEventKind kind, std::optional<std::string> identity, std::string detail,
                        std::string_view outcome) {
  if (add_row(ctx, request, rows, kind, std::move(identity), std::move(detail), outcome)) (void)commit_rows(rows);
  rows.release();
}

OAuthResponse page(unsigned status, const ParamMap& params, const lo::AuthorizePage& step, bool checked = true) {
  return html_response(status, lo::render_authorize_page(params, step, checked));
}

OAuthResponse sign_in_page(unsigned status, const ParamMap& params, std::string_view message, bool checked = true) {
  return page(status, params, lo::SignInStep{std::string(message)}, checked);
}

std::optional<boost::json::value> parse_json(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) return std::nullopt;
  return v;
}

// The identity part of an access token: between its first and second '.'.
std::optional<std::string> token_identity(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return std::string(token.substr(first + 1, second - first - 1));
}

OAuthResponse no_store(OAuthResponse response) {
  response.headers.emplace_back("cache-control", "no-store");
  return response;
}

SetupStep step_of(const lo::SetupRequired& next) {
  return SetupStep{next.setup_token, next.identity_id, next.must_change_password, next.pending_totp_secret};
}

OAuthResponse fixed(unsigned status, std::string_view body) { return json_response(status, std::string(body)); }

}  // namespace

std::optional<std::string_view> OAuthResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (common::ascii_lower(k) == common::ascii_lower(name)) return std::string_view(v);
  return std::nullopt;
}

bool OAuthEndpointContext::charge(const Bucket& bucket) const {
  return !bucket_check || bucket_check(bucket.name, bucket.limit, bucket.window);
}

// ---- fixed answers -------------------------------------------------------------

OAuthResponse json_response(unsigned status, std::string body) {
  return OAuthResponse{status, {{"content-type", "application/json"}}, std::move(body)};
}

OAuthResponse html_response(unsigned status, std::string html) {
  return OAuthResponse{status,
                       {{"content-type", "text/html; charset=utf-8"}, {"content-security-policy", "frame-ancestors *"}},
                       std::move(html)};
}

OAuthResponse health_response() { return fixed(200, R"({"status":"ok","service":"quillmere-gateway"})"); }
OAuthResponse forbidden_response() { return fixed(403, R"({"error":"forbidden"})"); }
OAuthResponse store_unavailable_response() {
  return fixed(503,
               R"({"error":"store_unavailable","message":"the gateway cannot read the identity or profile store; see its log"})");
}

namespace {

// A sign-in or token answer whose access-log row could not be written: no
// code or token is handed out unrecorded, and nothing the request brought was
// spent; the client may try again.
OAuthResponse access_log_unavailable() {
  common::log::error(kLogTarget, "gateway: the access log could not record a sign-in; refused (wire 503 store_unavailable)");
  return fixed(503,
               R"({"error":"store_unavailable","message":"the gateway cannot write its access log; try again, and see its log"})");
}

// A sign-in or token request that found one of the sign-in store's lock
// files held by another process through the whole wait: it spent nothing,
// held the access log meanwhile for nobody, and may be tried again.
OAuthResponse sign_in_store_busy(const lo::LocalOAuthError& error) {
  common::log::warn(kLogTarget, "gateway: a sign-in store lock stayed held; refused (wire 503 store_unavailable)",
                    {{"error", error.text()}});
  return fixed(503,
               R"({"error":"store_unavailable","message":"the gateway's sign-in store is locked by another process; try again, and see its log"})");
}

bool busy(const lo::LocalOAuthError& error) { return error.kind == K::Store && error.busy; }

// The request's access-log reservation, taken before it spends anything;
// the store's trouble is logged.
std::optional<access_audit::Reservation> reserve_rows(const OAuthEndpointContext& ctx) {
  auto taken = access_audit::Reservation::take(ctx.config_dir);
  if (!taken) {
    common::log::error(kLogTarget, "gateway: the access log cannot be written",
                       {{"error", taken.error().text()}, {"class", std::string(taken.error().class_name())}});
    return std::nullopt;
  }
  return std::move(*taken);
}

}  // namespace

OAuthResponse not_found_response() {
  return fixed(404,
               R"({"error":"not_found","message":"known paths: /mcp , /healthz , /oauth/* , /authorize , /v1/user/* , /v1/app/* , /.well-known/*"})");
}
OAuthResponse mcp_post_only() {
  return fixed(405, R"({"error":"method_not_allowed","message":"the gateway MCP path is POST-only in this scaffold"})");
}
OAuthResponse payload_too_large() { return fixed(413, R"({"error":"payload_too_large"})"); }

std::uint64_t sign_in_body_limit(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return path.starts_with("/oauth/passkey/") && path.ends_with("/finish") ? kPasskeyFinishBytes : kSignInFormBytes;
}
OAuthResponse rate_limited_response() {
  OAuthResponse r = fixed(429, R"({"error":"rate_limited","message":"too many requests; slow down"})");
  r.headers.emplace_back("retry-after", "60");
  return r;
}

bool valid_header_value(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

OAuthResponse unauthorized_response(std::optional<std::string_view> challenge) {
  OAuthResponse r = fixed(401, R"({"error":"unauthorized"})");
  if (challenge && valid_header_value(*challenge)) r.headers.emplace_back("www-authenticate", std::string(*challenge));
  return r;
}

OAuthResponse bad_gateway_response(std::string_view message) {
  boost::json::object o;
  o["error"] = "bad_gateway";
  o["message"] = message;
  return json_response(502, boost::json::serialize(o));
}

OAuthResponse worker_not_attached() {
  return fixed(502,
               R"({"error":"worker_not_attached","message":"no upstream configured for the resolved profile; start the worker and add a [[workers]] row"})");
}

OAuthResponse protected_resource_response(std::string_view issuer, std::string_view audience) {
  boost::json::object o;
  o["authorization_servers"] = boost::json::array{boost::json::string(issuer)};
  o["bearer_methods_supported"] = boost::json::array{"header"};
  o["resource"] = audience;
  o["scopes_supported"] = boost::json::array{"openid", "profile", "email", "offline_access"};
  return json_response(200, boost::json::serialize(o));
}

OAuthResponse authorization_server_metadata_response(std::string_view issuer) {
  std::string_view trimmed = common::trim_unicode_ws(issuer);
  if (trimmed.empty()) trimmed = lo::kLocalIssuerUrl;
  return json_response(200, boost::json::serialize(lo::authorization_server_metadata(trimmed)));
}

// ---- parameters -------------------------------------------------------------------

ParamMap parse_form(std::string_view body) {
  ParamMap out;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view pair = body.substr(start, end - start);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      std::string name = form_decode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      out.insert_or_assign(std::move(name), std::move(value));
    }
    start = end + 1;
  }
  return out;
}

ParamMap query_params(std::string_view uri) {
  const auto q = uri.find('?');
  if (q == std::string_view::npos) return {};
  return parse_form(uri.substr(q + 1));
}

bool is_oauth_metadata_path(std::string_view path) {
  return path.ends_with("/.well-known/oauth-authorization-server") ||
         path.ends_with("/.well-known/openid-configuration");
}

// ---- sign-in completion ----------------------------------------------------------

std::optional<lo::ResolvedResource> requested_resource(const ParamMap& params, std::string_view audience) {
  std::string requested;
  if (auto r = param(params, "resource"))
    requested = *r;
  else if (auto a = param(params, "audience"))
    requested = *a;
  return lo::resolve_requested_resource(requested, audience);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string account_label(const std::filesystem::path& config_dir, std::string_view identity_id) {
  auto user = lo::load_local_user(config_dir, identity_id);
  if (user && *user && (*user)->login && !common::trim_unicode_ws(*(*user)->login).empty()) return *(*user)->login;
  return std::string(identity_id);
}

std::string render_setup_step(const OAuthEndpointContext& ctx, const ParamMap& params,
                              const std::optional<SetupStep>& session, std::optional<std::string> message) {
  // Every caller checked the redirect URI against the allowlist already.
  if (!session) return lo::render_authorize_page(params, lo::SignInStep{std::move(message)}, true);
  if (session->must_change_password)
    return lo::render_authorize_page(params, lo::ChangePasswordStep{std::move(message), session->setup_token}, true);
  if (session->pending_totp_secret)
    return lo::render_authorize_page(
        params,
        lo::EnrollSecondFactorStep{std::move(message), session->setup_token, *session->pending_totp_secret,
                                   account_label(ctx.config_dir, session->identity_id)},
        true);
  return lo::render_authorize_page(params, lo::SignInStep{"Setup incomplete. Sign in again."}, true);
}

constexpr std::string_view kInvalidResource =
    "Invalid OAuth resource. Use the MCP audience or the user-plane resource for Desktop/Mobile apps.";
constexpr std::string_view kResourceNotForClient =
    "This client cannot request that resource. MCP connectors use the MCP audience; Desktop/Mobile use the "
    "user-plane resource with their pre-registered client id.";

namespace {

constexpr std::string_view kRedirectNotAllowed = "redirect_uri not allowlisted. Refusing to issue an authorization code.";
constexpr std::string_view kUnsupportedResponseType =
    "Unsupported response_type. This server issues authorization codes only (response_type=code).";

// Whether the request's own parameters refuse it whoever signs in (the
// refusals of `check_authorization_request`); an unresolvable resource is
// InvalidResource with the detail "unknown".
std::expected<void, lo::LocalOAuthError> judge_request(const OAuthEndpointContext& ctx, const ParamMap& params) {
  auto resource = requested_resource(params, ctx.audience);
  const std::string redirect_uri = param_or(params, "redirect_uri");
  const std::string response_type = param_or(params, "response_type");
  const std::string client_id = param_or(params, "client_id");
  const std::string challenge = param_or(params, "code_challenge");
  const std::string method = param_or(params, "code_challenge_method");
  auto judged = lo::check_authorization_request(
      ctx.config_dir,
      lo::AuthorizationRequest{response_type, client_id, redirect_uri, challenge, method,
                               resource ? std::optional<std::string_view>(resource->resource) : std::nullopt});
  if (!judged) return judged;
  if (!resource) return std::unexpected(lo::LocalOAuthError{K::InvalidResource, "unknown", {}});
  return {};
}

// A refusal of a request's own parameters: a client's bad request.
bool request_refusal(K kind) {
  return kind == K::RedirectUriMismatch || kind == K::UnsupportedResponseType || kind == K::InvalidRequest ||
         kind == K::InvalidResource;
}

OAuthResponse refused_page(const ParamMap& params, const lo::LocalOAuthError& error) {
  switch (error.kind) {
    case K::RedirectUriMismatch: return sign_in_page(400, params, kRedirectNotAllowed, false);
    case K::UnsupportedResponseType: return sign_in_page(400, params, kUnsupportedResponseType);
    case K::InvalidResource:
      return sign_in_page(400, params, error.detail == "unknown" ? kInvalidResource : kResourceNotForClient);
    default: return sign_in_page(400, params, "Invalid authorization request: " + error.detail + ".");
  }
}

}  // namespace

// The sign-in page that refuses a request no sign-in could complete, or
// nothing when a code may be issued for it. Judged before a sign-in spends
// anything.
std::optional<OAuthResponse> refused_request(const OAuthEndpointContext& ctx, const ParamMap& params) {
  auto judged = judge_request(ctx, params);
  if (judged) return std::nullopt;
  return refused_page(params, judged.error());
}

OAuthResponse complete_sign_in(const OAuthEndpointContext& ctx, const OAuthRequest& request,
                               access_audit::Reservation* rows, std::string_view identity_id,
                               const ParamMap& params, std::string_view login_assurance,
                               const std::optional<lo::RevocationMark>& revocations) {
  auto resource = requested_resource(params, ctx.audience);
  if (!resource) {
    // The rows of the steps before (a password changed, an authenticator
    // confirmed) still stand.
    if (rows) (void)commit_rows(*rows);
    return sign_in_page(400, params, kInvalidResource);
  }
  // The sign-in is recorded as soon as it has spent what it was given, and
  // the log is let go before the code is issued (which may compose the
  // person's remote profile first): other sign-ins wait for the log no
  // longer than they must.
  if (rows && (!add_row(ctx, request, *rows, AccessEventKind::LoginOk, std::string(identity_id),
                        "oauth authorize complete", "ok") ||
               !commit_rows(*rows)))
    return access_log_unavailable();
  const std::string redirect_uri = param_or(params, "redirect_uri");
  auto code = lo::issue_authorization_code(*ctx.server, identity_id, redirect_uri, param_or(params, "code_challenge"),
                                           param_or(params, "code_challenge_method"),
                                           param_or(params, "client_id"), resource->resource, login_assurance,
                                           revocations);
  if (!code) {
    common::log::warn(kLogTarget, "local oauth sign-in recorded, but its code could not be issued",
                      {{"identity", std::string(identity_id)}, {"error", code.error().text()}});
    if (request_refusal(code.error().kind)) return refused_page(params, code.error());
    if (busy(code.error())) return sign_in_store_busy(code.error());
    return sign_in_page(500, params, "Could not complete sign-in. Try again.");
  }
  std::string location = redirect_uri;
  location += redirect_uri.find('?') == std::string::npos ? '?' : '&';
  location += "code=" + *code + "&state=" + percent_encode(param_or(params, "state"));
  OAuthResponse r{302, {}, {}};
  if (valid_header_value(location)) r.headers.emplace_back("location", std::move(location));
  return r;
}

// ---- handlers ------------------------------------------------------------------------

OAuthResponse authorize_page(const OAuthEndpointContext& ctx, const OAuthRequest& request) {
  if (!ctx.server) return not_found_response();
  const ParamMap params = query_params("?" + request.query);
  const std::string redirect_uri = param_or(params, "redirect_uri");
  const bool allowed = !redirect_uri.empty() && lo::redirect_uri_allowed(ctx.config_dir, redirect_uri);
  std::optional<std::string> notice;
  if (redirect_uri.empty())
    notice = std::string(kFirstNotice);
  else if (!allowed)
    notice = std::string(kPhishingNotice);
  else if (param_or(params, "code_challenge").empty())
    notice = std::string(kFirstNotice);
  return page(200, params, lo::SignInStep{std::move(notice)}, allowed);
}

OAuthResponse authorize_form(const OAuthEndpointContext& ctx, const OAuthRequest& request) {
  if (!ctx.server) return not_found_response();
  if (!request.body) return payload_too_large();
  ParamMap params = query_params("?" + request.query);
  for (auto& [k, v] : parse_form(*request.body)) params.insert_or_assign(k, v);
  const std::string phase = param_or(params, "phase", "login");
  const std::string redirect_uri = param_or(params, "redirect_uri");
  if (redirect_uri.empty() || param_or(params, "code_challenge").empty())
    return sign_in_page(400, params, "Missing redirect_uri or code_challenge (PKCE required).",
                        !redirect_uri.empty() && lo::redirect_uri_allowed(ctx.config_dir, redirect_uri));
  if (!lo::redirect_uri_allowed(ctx.config_dir, redirect_uri))
    return sign_in_page(400, params, kRedirectNotAllowed, false);
  // A request refused whoever signs in is refused before any step spends a
  // TOTP code, changes a password or takes a setup session: the person then
  // signs in with the right client at once, with the same code.
  if (auto refused = refused_request(ctx, params)) return std::move(*refused);
  auto& server = *ctx.server;
  // Every lock file a step takes is waited for at most about the access
  // log's busy wait, and before the log is reserved: a lock another process
  // keeps refuses this step with nothing spent, and never keeps the log
  // from other people's sign-ins.
  const file_lock::BoundedWaits bounded(lo::kStoreLockWait);

  // The password sign-in is charged to its abuse bucket before anything else.
  if (phase != "change_password" && phase != "enroll_totp" && !ctx.charge(kLoginBucket))
    return sign_in_page(429, params, "Too many sign-in attempts. Wait a few minutes and try again.");
  // Every step records what it did before it answers: the log's write is
  // reserved before the step spends a TOTP code, changes a password or takes
  // a setup session, so a log that cannot be written refuses the step while
  // the person can still repeat it unchanged. The password sign-in reserves
  // it once the password is checked, so that the costly check does not hold
  // the log's other writers up.
  std::optional<access_audit::Reservation> reserved;
  if (phase == "change_password" || phase == "enroll_totp") {
    reserved = reserve_rows(ctx);
    if (!reserved) return access_log_unavailable();
  }

  if (phase == "change_password") {
    access_audit::Reservation& rows = *reserved;
    auto outcome = lo::first_login_set_password(server, param_or(params, "setup_token"),
                                                param_or(params, "new_password"),
                                                param_or(params, "new_password_confirm"));
    if (!outcome) {
      if (outcome.error().kind == K::SetupSessionInvalid) return sign_in_page(401, params, kSessionExpired);
      std::string message = "Could not change password.";
      if (outcome.error().kind == K::Store && !outcome.error().detail.empty()) message = outcome.error().detail;
      return page(400, params, lo::ChangePasswordStep{std::move(message), param_or(params, "setup_token")});
    }
    if (const auto* done = std::get_if<lo::SignedIn>(&*outcome)) {
      if (!add_row(ctx, request, rows, AccessEventKind::PasswordChanged, done->identity_id,
                   "first-login password change", "ok"))
        return access_log_unavailable();
      return complete_sign_in(ctx, request, &rows, done->identity_id, params, done->login_assurance);
    }
    const auto& next = std::get<lo::SetupRequired>(*outcome);
    // A session that owed no password change comes back under the posted
    // token with nothing set; only a change moves it to a fresh token. The
    // access log must not claim a change that did not happen.
    if (next.setup_token != common::trim_unicode_ws(param_or(params, "setup_token")) &&
        (!add_row(ctx, request, rows, AccessEventKind::PasswordChanged, next.identity_id,
                  "first-login password change (2fa next)", "ok") ||
         !commit_rows(rows)))
      return access_log_unavailable();
    return html_response(200, render_setup_step(ctx, params, step_of(next), std::nullopt));
  }

  if (phase == "enroll_totp") {
    access_audit::Reservation& rows = *reserved;
    const std::string token = param_or(params, "setup_token");
    auto outcome = lo::first_login_totp_confirm(server, token, param_or(params, "totp"));
    if (!outcome) {
      switch (outcome.error().kind) {
        case K::InvalidSecondFactor: {
          auto session = lo::setup_session_lookup(server, token);
          std::optional<SetupStep> info;
          if (session && (session->must_change_password || session->pending_totp_secret))
            info = SetupStep{std::string(common::trim_unicode_ws(token)), session->identity_id,
                             session->must_change_password, session->pending_totp_secret};
          return html_response(401, render_setup_step(ctx, params, info, "Invalid authenticator code. Try again."));
        }
        case K::SetupSessionInvalid: return sign_in_page(401, params, kSessionExpired);
        default: return sign_in_page(400, params, "Could not enroll authenticator. Sign in again.");
      }
    }
    if (const auto* done = std::get_if<lo::SignedIn>(&*outcome)) {
      if (!add_row(ctx, request, rows, AccessEventKind::TotpEnrolled, done->identity_id, "first-login totp confirm",
                   "ok"))
        return access_log_unavailable();
      return complete_sign_in(ctx, request, &rows, done->identity_id, params, done->login_assurance);
    }
    const auto& next = std::get<lo::SetupRequired>(*outcome);
    return html_response(200, render_setup_step(ctx, params, step_of(next), std::nullopt));
  }

  // The password sign-in.
  const std::optional<std::string> totp = param(params, "totp");
  // The one-time code is spent only with the sign-in's row committed: the
  // log reserved after the password check and the step's lock, the row
  // committed once the code matched and its step is stored (the step is
  // given back when the row cannot be).
  bool unrecorded = false, recorded = false;
  const auto reserve_before_spend = [&] {
    reserved = reserve_rows(ctx);
    unrecorded = !reserved;
    return !unrecorded;
  };
  const auto record_spend = [&](std::string_view identity_id, bool setup_follows) {
    recorded = add_row(ctx, request, *reserved, AccessEventKind::LoginOk, std::string(identity_id),
                       setup_follows ? "oauth login ok; setup required" : "oauth authorize complete", "ok") &&
               commit_rows(*reserved);
    unrecorded = !recorded;
    return recorded;
  };
  auto outcome = lo::password_login(server, param_or(params, "username"), param_or(params, "password"),
                                    totp ? std::optional<std::string_view>(*totp) : std::nullopt,
                                    reserve_before_spend, record_spend);
  if (unrecorded) return access_log_unavailable();
  if (!outcome && busy(outcome.error())) return sign_in_store_busy(outcome.error());
  if (!outcome) {
    std::string message, reason;
    switch (outcome.error().kind) {
      case K::IdentityNotFound:
        message = "No Quillmere account for this email. Contact your admin.";
        reason = "identity not found";
        break;
      case K::IdentityDisabled:
        message = "This account is disabled. Contact your admin.";
        reason = "identity disabled";
        break;
      case K::InvalidCredentials:
      case K::SecondFactorRequired:
      case K::InvalidSecondFactor:
      case K::NotEnrolled:
        message = "Invalid email, password, or authenticator code.";
        reason = "invalid credentials or second factor";
        break;
      case K::PasswordSignInDisabled:
        message = "This account uses a passkey only. Sign in with your passkey.";
        reason = "password login disabled; passkey required";
        break;
      default:
        // The server's own trouble (a sign-in record or lock it cannot use)
        // lands here: the page sends the person to their admin, the row
        // blames no credential, and the cause is in the log.
        message = "Sign-in failed. Contact your admin.";
        reason = "sign-in failed";
        common::log::warn(kLogTarget, "local oauth login failed (admin path)", {{"error", outcome.error().text()}});
    }
    if (reserved && reserved->held())
      commit_failure_row(ctx, request, *reserved, AccessEventKind::LoginFail, std::nullopt, reason, "error");
    else
      (void)access_audit::record_committed(ctx.config_dir, AccessEventKind::LoginFail, std::nullopt,
                                           client_of(ctx, request), reason, "error");
    return sign_in_page(401, params, message);
  }
  if (recorded) {
    // The sign-in's row was committed as its one-time code was spent.
    if (const auto* done = std::get_if<lo::SignedIn>(&*outcome))
      return complete_sign_in(ctx, request, nullptr, done->identity_id, params, done->login_assurance,
                              done->revocations);
    return html_response(200, render_setup_step(ctx, params, step_of(std::get<lo::SetupRequired>(*outcome)),
                                                std::nullopt));
  }
  // A sign-in that spent no code (its second factor is still to be set up)
  // reserves the log now, before its answer hands the setup session out.
  if (!reserved || !reserved->held()) {
    reserved = reserve_rows(ctx);
    if (!reserved) return access_log_unavailable();
  }
  access_audit::Reservation& rows = *reserved;
  if (const auto* done = std::get_if<lo::SignedIn>(&*outcome))
    return complete_sign_in(ctx, request, &rows, done->identity_id, params, done->login_assurance, done->revocations);
  const auto& next = std::get<lo::SetupRequired>(*outcome);
  if (!add_row(ctx, request, rows, AccessEventKind::LoginOk, next.identity_id, "oauth login ok; setup required",
               "ok") ||
      !commit_rows(rows))
    return access_log_unavailable();
  return html_response(200, render_setup_step(ctx, params, step_of(next), std::nullopt));
}

OAuthResponse token_endpoint(const OAuthEndpointContext& ctx, const OAuthRequest& request) {
  // Token answers are never cacheable (RFC 6749 section 5.1), errors included.
  if (!ctx.charge(kTokenBucket)) return no_store(rate_limited_response());
  if (!ctx.server) return no_store(not_found_response());
  if (!request.body) return no_store(payload_too_large());
  const ParamMap form = parse_form(*request.body);
  const std::string grant_type = param_or(form, "grant_type");
  const std::string client_id = param_or(form, "client_id");
  const auto client = client_of(ctx, request);
  if (grant_type != "refresh_token" && grant_type != "authorization_code")
    return no_store(fixed(400, R"({"error":"unsupported_grant_type"})"));
  // The token store's lock is taken first (waited for at most about the
  // log's busy wait), then the log's write is reserved, before the refresh
  // token is looked at or a code's tokens stored; the tokens are stored,
  // then their row committed, and a row that cannot be committed takes the
  // store's write back: a request the log cannot record spends nothing, and
  // the client's retry is no reuse.
  const file_lock::BoundedWaits bounded(lo::kStoreLockWait);
  std::optional<access_audit::Reservation> reserved;
  std::string detail = client_id;
  if (detail.empty()) detail = grant_type == "refresh_token" ? "oauth refresh" : "oauth token";
  bool unrecorded = false;
  const lo::IssueGate recorded{
      [&] {
        reserved = reserve_rows(ctx);
        unrecorded = !reserved;
        return !unrecorded;
      },
      [&](const lo::TokenResponse& tokens) {
        unrecorded = !add_row(ctx, request, *reserved, AccessEventKind::TokenIssued,
                              token_identity(tokens.access_token), detail, "ok") ||
                     !commit_rows(*reserved);
        return !unrecorded;
      },
      [&] {
        if (reserved) reserved->release();
      }};
  std::expected<lo::TokenResponse, lo::LocalOAuthError> issued;
  if (grant_type == "refresh_token")
    issued = lo::refresh_grant(*ctx.server, param_or(form, "refresh_token"), client_id, client, recorded);
  else
    issued = lo::exchange_authorization_code(*ctx.server, param_or(form, "code"), param_or(form, "redirect_uri"),
                                             param_or(form, "code_verifier"), client_id, recorded);
  if (reserved) reserved->release();
  // Tokens stored (or a refresh token rotated away) whose row could not be
  // committed nor their write taken back: the change stands, so the client
  // is not told to try again with what was spent.
  if (!issued && issued.error().stands) {
    common::log::error(kLogTarget,
                       "oauth: a token request's change stands in the token store without its access-log row; "
                       "refused (wire 500 server_error)",
                       {{"class", std::string(lo::kClassServerError)},
                        {"grant", grant_type},
                        {"stands", grant_type == "refresh_token"
                                       ? "the refresh token is rotated away and its successors are stored"
                                       : "the code is spent and its tokens are stored"},
                        {"error", issued.error().text()}});
    return no_store(fixed(500, R"({"error":"server_error"})"));
  }
  if (unrecorded) return no_store(access_log_unavailable());
  if (!issued && busy(issued.error())) return no_store(sign_in_store_busy(issued.error()));
  if (!issued) {
    switch (issued.error().kind) {
      case K::InvalidCredentials:
      case K::PkceMismatch:
      case K::CodeInvalid:
      case K::RedirectUriMismatch:
        if (grant_type == "refresh_token")
          common::log::debug(kLogTarget, "oauth: refresh grant rejected",
                             {{"class", std::string(lo::kClassInvalidGrant)},
                              {"grant", "refresh_token"},
                              {"peer", ctx.client_ip}});
        return no_store(fixed(400, R"({"error":"invalid_grant"})"));
      case K::RefreshReuse:
        // The runtime has revoked the family and written the reuse warning.
        return no_store(fixed(400, R"({"error":"invalid_grant"})"));
      case K::Store:
      case K::IdentityStoreFailed:
      case K::EntropyUnavailable:
        // The server's own state failed it, not the request: the client may
        // try again, and the operator has the cause in the log.
        common::log::warn(kLogTarget, "oauth: token request failed on the server",
                          {{"class", std::string(lo::kClassServerError)},
                           {"grant", grant_type},
                           {"error", issued.error().text()}});
        return no_store(fixed(500, R"({"error":"server_error"})"));
      default: return no_store(fixed(400, R"({"error":"invalid_request"})"));
    }
  }
  return no_store(json_response(200, issued->to_json()));
}

OAuthResponse register_endpoint(const OAuthEndpointContext& ctx, const OAuthRequest& request) {
  if (!ctx.charge(kRegisterBucket)) return rate_limited_response();
  if (!ctx.server) return not_found_response();
  if (!request.body) return payload_too_large();
  auto body = parse_json(*request.body);
  if (!body) return fixed(400, R"({"error":"invalid_client_metadata","error_description":"JSON body required"})");
  auto registered = lo::register_client(*ctx.server, *body);
  if (!registered) {
    boost::json::object o;
    o["error"] = "invalid_client_metadata";
    o["error_description"] = registered.error().text();
    return json_response(400, boost::json::serialize(o));
  }
  return no_store(json_response(201, boost::json::serialize(*registered)));
}

OAuthResponse login_methods_endpoint(const OAuthEndpointContext& ctx, const OAuthRequest& request) {
  if (!ctx.server) return not_found_response();
  if (!request.body) return payload_too_large();
  auto body = parse_json(*request.body);
  if (!body) return fixed(400, R"({"error":"invalid_json"})");
  const boost::json::string* name = nullptr;
  if (const auto* o = body->if_object())
    if (const auto* v = o->if_contains("username")) name = v->if_string();
  if (!name || common::trim_unicode_ws(std::string_view(*name)).empty())
    return fixed(400, R"({"error":"username required"})");
  return json_response(200, lo::login_status(ctx.config_dir, common::trim_unicode_ws(std::string_view(*name)))
                                .to_json());
}

// ---- passkey routes --------------------------------------------------------------------

namespace {

OAuthResponse json_error(unsigned status, std::string_view text, std::string_view fallback = "error") {
  boost::json::object o;
  o["error"] = common::utf8_lossy(std::string(text));
  std::string body = boost::json::serialize(o);
  if (body.empty()) body = "{\"error\":\"" + std::string(fallback) + "\"}";
  return json_response(status, std::move(body));
}

const boost::json::value* body_member(const boost::json::value& body, std::string_view name) {
  const auto* o = body.if_object();
  return o ? o->if_contains(name) : nullptr;
}

// A member that is a non-empty string (not trimmed).
std::optional<std::string> nonempty_string(const boost::json::value& body, std::string_view name) {
  const auto* v = body_member(body, name);
  if (!v || !v->is_string() || v->get_string().empty()) return std::nullopt;
  return std::string(v->get_string());
}

const boost::json::value* present_credential(const boost::json::value& body) {
  const auto* v = body_member(body, "credential");
  return v && !v->is_null() ? v : nullptr;
}

// The 400 answer of a finishing route to a request refused whoever signs in.
OAuthResponse refused_passkey_request(const lo::LocalOAuthError& error) {
  switch (error.kind) {
    case K::InvalidResource: return fixed(400, R"({"error":"invalid_resource"})");
    case K::RedirectUriMismatch: return json_error(400, kRedirectNotAllowed);
    case K::UnsupportedResponseType: return json_error(400, kUnsupportedResponseType);
    default: return json_error(400, "Invalid authorization request: " + error.detail + ".");
  }
}

OAuthResponse passkey_signed_in(const OAuthEndpointContext& ctx, const OAuthRequest& request,
                                access_audit::Reservation& rows, const lo::SignedIn& done, const ParamMap& params,
                                std::string_view detail) {
  auto resource = requested_resource(params, ctx.audience);
  if (!resource) return fixed(400, R"({"error":"invalid_resource"})");
  // Recorded once the ceremony is spent, before the code is issued (as the
  // password sign-in does).
  if (!add_row(ctx, request, rows, AccessEventKind::LoginOk, done.identity_id, std::string(detail), "ok") ||
      !commit_rows(rows))
    return access_log_unavailable();
  const std::string redirect_uri = param_or(params, "redirect_uri");
  auto code = lo::issue_authorization_code(*ctx.server, done.identity_id, redirect_uri,
                                           param_or(params, "code_challenge"),
                                           param_or(params, "code_challenge_method"),
                                           param_or(params, "client_id"), resource->resource, done.login_assurance);
  if (!code) {
    if (request_refusal(code.error().kind)) return refused_passkey_request(code.error());
    return fixed(500, R"({"error":"Could not mint authorization code"})");
  }
  std::string location = redirect_uri;
  location += redirect_uri.find('?') == std::string::npos ? '?' : '&';
  location += "code=" + *code + "&state=" + percent_encode(param_or(params, "state"));
  boost::json::object o;
  o["redirect"] = location;
  return json_response(200, boost::json::serialize(o));
}

// The sign-in page at the first-login step a passkey sign-in left due.
OAuthResponse passkey_setup_page(const OAuthEndpointContext& ctx, const ParamMap& params,
                                 const lo::SetupRequired& next) {
  const bool checked = lo::redirect_uri_allowed(ctx.config_dir, param_or(params, "redirect_uri"));
  lo::AuthorizePage step;
  if (next.must_change_password)
    step = lo::ChangePasswordStep{std::nullopt, next.setup_token};
  else
    step = lo::EnrollSecondFactorStep{std::nullopt, next.setup_token, next.pending_totp_secret.value_or("SETUP"),
                                      account_label(ctx.config_dir, next.identity_id)};
  boost::json::object o;
  o["html"] = lo::render_authorize_page(params, step, checked);
  return json_response(200, boost::json::serialize(o));
}

}  // namespace

std::string passkey_origin_of(std::string_view issuer) {
  auto url = boost::urls::parse_absolute_uri(common::trim_unicode_ws(issuer));
  if (!url || !url->has_authority() || url->encoded_host().empty()) return {};
  std::string origin = common::ascii_lower(url->scheme()) + "://" + common::ascii_lower(url->encoded_host());
  if (url->has_port() && !url->port().empty()) origin += ":" + std::string(url->port());
  return origin;
}

OAuthResponse passkey_routes(const OAuthEndpointContext& ctx, const OAuthRequest& request) {
  if (request.method != "POST") return mcp_post_only();
  if (!ctx.server) return not_found_response();
  if (!request.body) return payload_too_large();
  const auto body = parse_json(*request.body);
  if (!body) return fixed(400, R"({"error":"invalid_json"})");
  std::string origin = ctx.passkey_origin;
  if (origin.empty()) {
    auto derived = lo::webauthn_origin_from_request(request.headers);
    if (!derived) return json_error(400, derived.error().text(), "origin");
    origin = std::move(*derived);
  }
  const ParamMap params = query_params("?" + request.query);
  std::string_view path = request.path;
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  auto& server = *ctx.server;

  if (path == "/oauth/passkey/login/start") {
    const auto* v = body_member(*body, "username");
    const std::string_view name = v && v->is_string() ? common::trim_unicode_ws(std::string_view(v->get_string()))
                                                      : std::string_view();
    if (name.empty()) return fixed(400, R"({"error":"username required"})");
    auto started = lo::passkey_login_start(server, name, origin);
    if (!started) {
      switch (started.error().kind) {
        case K::InvalidCredentials:
        case K::IdentityNotFound: return fixed(401, R"({"error":"Unknown account"})");
        case K::SecondFactorRequired:
        case K::NotEnrolled:
          return fixed(400,
                       R"({"error":"No passkey enrolled for this account. Use password + authenticator, or enroll a passkey after first login."})");
        default: return json_error(400, started.error().text());
      }
    }
    boost::json::object o;
    o["ceremony_id"] = started->ceremony_id;
    o["options"] = std::move(started->options);
    return json_response(200, boost::json::serialize(o));
  }

  if (path == "/oauth/passkey/login/finish") {
    const auto ceremony = nonempty_string(*body, "ceremony_id");
    const auto* credential = present_credential(*body);
    if (!ceremony || !credential) return fixed(400, R"({"error":"ceremony_id and credential required"})");
    // Judged before the ceremony is taken and the signature counter moves.
    if (auto judged = judge_request(ctx, params); !judged) return refused_passkey_request(judged.error());
    // Reserved before the ceremony is taken and the signature counter moves.
    auto reserved = reserve_rows(ctx);
    if (!reserved) return access_log_unavailable();
    auto outcome = lo::passkey_login_finish(server, *ceremony, *credential, origin);
    if (!outcome) {
      const auto kind = outcome.error().kind;
      if (kind == K::InvalidSecondFactor || kind == K::SetupSessionInvalid) {
        commit_failure_row(ctx, request, *reserved, AccessEventKind::LoginFail, std::nullopt, "oauth passkey fail",
                           "fail");
        return fixed(401, R"({"error":"Passkey verification failed"})");
      }
      return json_error(400, outcome.error().text());
    }
    if (const auto* done = std::get_if<lo::SignedIn>(&*outcome))
      return passkey_signed_in(ctx, request, *reserved, *done, params, "oauth passkey login");
    return passkey_setup_page(ctx, params, std::get<lo::SetupRequired>(*outcome));
  }

  if (path == "/oauth/passkey/register/start") {
    const auto token = nonempty_string(*body, "setup_token");
    if (!token) return fixed(400, R"({"error":"setup_token required"})");
    auto started = lo::passkey_registration_start(server, *token, origin);
    if (!started) return json_error(400, started.error().text());
    boost::json::object o;
    o["ceremony_id"] = started->ceremony_id;
    o["options"] = std::move(started->options);
    return json_response(200, boost::json::serialize(o));
  }

  if (path == "/oauth/passkey/register/finish") {
    const auto token = nonempty_string(*body, "setup_token");
    const auto ceremony = nonempty_string(*body, "ceremony_id");
    const auto* credential = present_credential(*body);
    if (!token || !ceremony || !credential)
      return fixed(400, R"({"error":"setup_token, ceremony_id and credential required"})");
    // Judged before the passkey is stored and the setup session is taken.
    if (auto judged = judge_request(ctx, params); !judged) return refused_passkey_request(judged.error());
    // Reserved before the passkey is stored and the setup session is taken.
    auto reserved = reserve_rows(ctx);
    if (!reserved) return access_log_unavailable();
    auto outcome = lo::passkey_registration_finish(server, *token, *ceremony, *credential, origin);
    if (!outcome) return json_error(400, outcome.error().text());
    if (const auto* done = std::get_if<lo::SignedIn>(&*outcome))
      return passkey_signed_in(ctx, request, *reserved, *done, params, "oauth passkey enroll");
    return fixed(400, R"({"error":"Unexpected setup state after passkey enroll"})");
  }

  return not_found_response();
}

std::optional<OAuthResponse> route_oauth_request(const OAuthEndpointContext& ctx, const OAuthRequest& request) {
  const std::string_view path = request.path;
  const std::string_view method = request.method;
  const auto one_of = [&](std::initializer_list<std::string_view> paths) {
    for (auto p : paths)
      if (path == p) return true;
    return false;
  };
  if (is_oauth_metadata_path(path)) {
    if (method != "GET") return mcp_post_only();
    return authorization_server_metadata_response(ctx.issuer);
  }
  if (one_of({"/oauth/authorize", "/oauth/authorize/", "/authorize", "/authorize/"})) {
    if (method == "GET") return authorize_page(ctx, request);
    if (method == "POST") return authorize_form(ctx, request);
    return mcp_post_only();
  }
  if (one_of({"/oauth/login-methods", "/oauth/login-methods/"}))
    return method == "POST" ? login_methods_endpoint(ctx, request) : mcp_post_only();
  if (one_of({"/oauth/token", "/oauth/token/"}))
    return method == "POST" ? token_endpoint(ctx, request) : no_store(mcp_post_only());
  if (one_of({"/oauth/register", "/oauth/register/"}))
    return method == "POST" ? register_endpoint(ctx, request) : mcp_post_only();
  return std::nullopt;
}

}  // namespace quillmere::host::gateway::server

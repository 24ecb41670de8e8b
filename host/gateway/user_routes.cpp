// The user plane's router and authentication, the session probe and device
// enrollment.
#include "host/gateway/user_routes.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/json.hpp>

#include "host/access_audit/access_log.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/gateway/oauth_abuse.hpp"
#include "host/gateway/server.hpp"
#include "host/secrets/keychain.hpp"
#include "host/tunnel/server.hpp"
#include "host/user_plane/account.hpp"
#include "host/user_plane/bodies.hpp"
#include "host/user_plane/devices.hpp"
#include "host/user_plane/plugins.hpp"
#include "host/user_plane/policies.hpp"
#include "host/user_plane/posture.hpp"
#include "host/user_plane/user_plane.hpp"

namespace quillmere::host::gateway::server {

namespace json = boost::json;
namespace up = quillmere::host::user_plane;
namespace ms = approval::mobile_store;

namespace {

// The result is a view into the argument, so it lives only as long as that text. All-blank input
// gives an empty view, which authenticate_user_plane treats as no audience.
std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// A failed sign-in: 401 while `oauth:user_fail` allows, else 429. No
// challenge header either way.
OAuthResponse refuse_unauthenticated(const GatewayState& state, std::string_view client_ip) {
  // The bucket is keyed by the client address, since a failed sign-in has no identity to count
  // against.
  if (!oauth_abuse::check(*state.abuse, oauth_abuse::kUserFailBucket, client_ip, oauth_abuse::kUserFailLimit,
                          oauth_abuse::kUserFailWindow))
    return rate_limited_response();
  return unauthorized_response();
}

OAuthResponse error_code_only(unsigned status, std::string_view code) {
  json::object o;
  o["error"] = code;
  return json_response(status, json::serialize(o));
}

// Handlers that yield a JsonResult end here: an error keeps its own status through
// user_plane_error_response, a value becomes a 200.
OAuthResponse answer(const up::JsonResult& result) {
  if (!result) return user_plane_error_response(result.error());
  return json_response(200, json::serialize(*result));
}

// What a handler row is called with.
struct Call {
  // A reference and views only, nothing owned. route_authenticated builds it for one synchronous
  // row.run, so a handler must not keep it, or any view from it, past its return.
  const GatewayState& state;
  std::string_view identity;
  std::string_view param;
  std::string_view body;
};

// A row's handler behind its body parser: 400 `invalid_body` when the body
// is not the record.
template <typename Parse, typename Handle>
OAuthResponse with_body(const Call& c, Parse parse, Handle handle) {
  // The handler is reached only with a parsed record, so a malformed body changes nothing. The
  // parser's own reason is dropped and the caller sees just the code. The row lambdas capture the
  // Call by reference, which holds because they run before this returns.
  auto body = parse(c.body);
  if (!body) return error_code_only(400, "invalid_body");
  return handle(*body);
}

// Chooses how match_path compares the path and which check and 400 code route_authenticated
// applies to the parameter.
enum class Param { none, device, plugin, policy };

// One route. The handler is a plain function pointer, so the lambdas in the table cannot capture;
// whatever they need has to arrive through Call.
struct Row {
  std::array<std::string_view, 2> methods;  // the second may be empty
  std::string_view prefix;                  // the whole path when `param` is none
  // The text after the parameter; empty when the parameter runs to the end of the path.
  std::string_view suffix;
  Param param;
  OAuthResponse (*run)(const Call&);
};

const std::filesystem::path& dir(const Call& c) { return c.state.config_dir; }

// The route table, in the order rows are tested.
const Row kRows[] = {
    {{"GET", ""}, "/v1/user/me", "", Param::none,
     [](const Call& c) {
       auto me = up::get_me(dir(c), c.identity);
       if (!me) return user_plane_error_response(me.error());
       // get_me yields a record rather than JSON, so this row converts it itself instead of going
       // through answer.
       return json_response(200, json::serialize(up::me_json(*me)));
     }},
    {{"PATCH", "POST"}, "/v1/user/me", "", Param::none,
     [](const Call& c) {
       return with_body(c, up::parse_patch_me_body,
                        [&](const up::PatchMeBody& b) { return answer(up::patch_me(dir(c), c.identity, b)); });
     }},
    {{"GET", ""}, "/v1/user/me/avatar", "", Param::none,
     [](const Call& c) {
       auto avatar = up::get_avatar(dir(c), c.identity);
       if (!avatar) return user_plane_error_response(avatar.error());
       // The one row whose success is not JSON: the stored bytes go out under their own content
       // type, moved out of the local result.
       return OAuthResponse{200, {{"content-type", avatar->content_type}}, std::move(avatar->bytes)};
     }},
    {{"POST", ""}, "/v1/user/me/password", "", Param::none,
     [](const Call& c) {
       return with_body(c, up::parse_change_password_body, [&](const up::ChangePasswordBody& b) {
         return answer(up::change_password(dir(c), c.identity, b));
       });
     }},
    {{"POST", ""}, "/v1/user/me/totp/enroll", "", Param::none,
     [](const Call& c) { return answer(up::enroll_totp(dir(c), c.identity)); }},
    {{"POST", ""}, "/v1/user/me/totp/reset", "", Param::none,
     [](const Call& c) { return answer(up::reset_totp(dir(c), c.identity)); }},
    {{"POST", ""}, "/v1/user/me/passkey/clear", "", Param::none,
     [](const Call& c) { return answer(up::clear_passkey(dir(c), c.identity)); }},
    {{"GET", ""}, "/v1/user/posture", "", Param::none,
     [](const Call& c) { return answer(up::get_posture(dir(c), c.identity)); }},
    {{"PUT", "POST"}, "/v1/user/posture", "", Param::none,
     [](const Call& c) {
       return with_body(c, up::parse_patch_posture_body,
                        [&](const up::PatchPostureBody& b) { return answer(up::put_posture(dir(c), c.identity, b)); });
     }},
    {{"GET", ""}, "/v1/user/devices", "", Param::none,
     [](const Call& c) { return answer(up::list_devices(dir(c), c.identity)); }},
    {{"GET", ""}, "/v1/user/approval", "", Param::none,
     [](const Call& c) { return answer(up::list_devices(dir(c), c.identity)); }},
    {{"GET", ""}, "/v1/user/plugins", "", Param::none,
     [](const Call& c) { return answer(up::list_plugins(dir(c), c.identity)); }},
    {{"GET", ""}, "/v1/user/policies", "", Param::none,
     [](const Call& c) { return answer(up::list_policies(dir(c), c.identity)); }},
    {{"POST", ""}, "/v1/user/policies/remember", "", Param::none,
     [](const Call& c) {
       return with_body(c, up::parse_remember_tool_body, [&](const up::RememberToolBody& b) {
         return answer(up::remember_policy(dir(c), c.identity, b));
       });
     }},
    {{"GET", ""}, "/v1/user/activity", "", Param::none,
     [](const Call& c) { return answer(up::activity(dir(c), c.identity, 50)); }},
    {{"GET", ""}, "/v1/user/connect/recipe", "", Param::none,
     [](const Call& c) { return answer(up::connect_recipe(dir(c), c.identity)); }},
    // Rows with a path parameter.
    {{"POST", ""}, "/v1/user/devices/", "/smoke-test", Param::device,
     [](const Call& c) { return answer(up::device_smoke_test(dir(c), c.identity, c.param)); }},
    {{"DELETE", ""}, "/v1/user/devices/", "", Param::device,
     [](const Call& c) { return answer(up::delete_device(dir(c), c.identity, c.param)); }},
    {{"PUT", "POST"}, "/v1/user/plugins/", "/credentials", Param::plugin,
     [](const Call& c) {
       return with_body(c, up::parse_put_credentials_body, [&](const up::PutCredentialsBody& b) {
         return answer(up::put_plugin_credentials(dir(c), c.identity, c.param, b));
       });
     }},
    {{"DELETE", ""}, "/v1/user/policies/", "", Param::policy,
     [](const Call& c) { return answer(up::delete_policy(dir(c), c.identity, c.param)); }},
};

// The empty-slot test keeps a one-method row from matching an empty method string.
bool method_matches(const Row& row, std::string_view method) {
  return method == row.methods[0] || (!row.methods[1].empty() && method == row.methods[1]);
}

// The row's parameter text when the path has the row's shape.
std::optional<std::string_view> match_path(const Row& row, std::string_view path) {
  // An empty view means a match without a parameter; nullopt means no match. Callers must test the
  // optional, not the text.
  if (row.param == Param::none) return path == row.prefix ? std::optional<std::string_view>("") : std::nullopt;
  // Keeps prefix and suffix from sharing characters. "/v1/user/devices/smoke-test" (27 characters)
  // starts with the 17-character prefix and ends with the 11-character "/smoke-test", both using
  // the same slash; without this test the length below would be 27 - 17 - 11 and wrap around.
  if (path.size() < row.prefix.size() + row.suffix.size()) return std::nullopt;
  if (!path.starts_with(row.prefix) || !path.ends_with(row.suffix)) return std::nullopt;
  // For "/v1/user/devices/abc/smoke-test" this is substr(17, 31 - 17 - 11), which gives "abc". The
  // text may be empty or hold slashes; route_authenticated judges that.
  return path.substr(row.prefix.size(), path.size() - row.prefix.size() - row.suffix.size());
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Finds the first row that fits both method and path, checks its parameter and runs it for an
// identity that is already authenticated. Nothing here checks the caller again, so call it only
// after the token and record checks in route_user_plane.
OAuthResponse route_authenticated(const GatewayState& state, std::string_view identity, std::string_view method,
                                  std::string_view path, std::string_view body) {
  static constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH"};
  // Another method, such as HEAD, is a 404 rather than a 405, and so is a listed method on a path
  // that has no row for it.
  if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods)) return user_plane_not_found();
  // Makes "/v1/user/me/" the same as "/v1/user/me". It also means that DELETE on
  // "/v1/user/devices/" loses its slash, no longer fits the 17-character prefix and ends as a 404,
  // not as an invalid id.
  path = strip_trailing_slashes(path);
  for (const Row& row : kRows) {
    if (!method_matches(row, method)) continue;
    // A path mismatch moves on to the next row, but once a row fits, a bad parameter ends the
    // search with a 400.
    auto param = match_path(row, path);
    if (!param) continue;
    std::string_view value = *param;
    switch (row.param) {
      case Param::none: break;
      case Param::device:
        // An id is a single path segment. DELETE on "/v1/user/devices/abc/smoke-test" fits the
        // delete row with "abc/smoke-test" as its parameter and is refused here.
        if (value.empty() || value.find('/') != std::string_view::npos) return error_code_only(400, "invalid_device_id");
        break;
      case Param::plugin:
        // Plugin ids alone tolerate extra slashes before the suffix:
        // "/v1/user/plugins/abc//credentials" yields "abc/", trimmed to "abc". The same form of a
        // device path is a 400.
        value = strip_trailing_slashes(value);
        if (value.empty() || value.find('/') != std::string_view::npos) return error_code_only(400, "invalid_plugin_id");
        break;
      case Param::policy:
        if (value.empty() || value.find('/') != std::string_view::npos) return error_code_only(400, "invalid_policy_id");
        break;
    }
    // Passes value, not *param, so that the handler gets the trimmed plugin id. The text is as it
    // stood in the path; no percent-decoding is done here.
    return row.run(Call{state, identity, value, body});
  }
  return user_plane_not_found();
}

}  // namespace

// Turns a bearer into the claims of a user plane token. The failure kinds matter to
// route_user_plane, which leaves the limiter alone for unavailable; user_session and
// user_device_enroll answer all of them alike.
std::expected<local_oauth::LocalTokenClaims, UserPlaneAuthFailure> authenticate_user_plane(
    const GatewayState& state, const std::optional<std::string>& bearer) {
  if (!bearer || bearer->empty()) return std::unexpected(UserPlaneAuthFailure::missing);
  if (!state.oauth_runtime) return std::unexpected(UserPlaneAuthFailure::unavailable);
  const std::string_view audience = trim(state.config.audience);
  if (audience.empty()) return std::unexpected(UserPlaneAuthFailure::unavailable);
  // The token is checked against the user plane resource derived from the trimmed audience, not
  // against the configured text itself.
  auto claims =
      local_oauth::validate_access_token(*state.oauth_runtime, *bearer, local_oauth::user_plane_resource(audience));
  // Why the token failed is dropped here, so the callers cannot pass it on.
  if (!claims) return std::unexpected(UserPlaneAuthFailure::rejected);
  return std::move(*claims);
}

OAuthResponse user_plane_error_response(const up::UserPlaneError& error) {
  json::object o;
  o["error"] = error.code_name();
  o["message"] = error.message;
  // A status outside 100 to 999 is replaced by 400: 409 stays 409, while 0 becomes 400.
  const unsigned status = error.status >= 100 && error.status <= 999 ? error.status : 400;
  return json_response(status, json::serialize(o));
}

OAuthResponse user_plane_not_found() { return not_found_response(); }

// Answers who the token belongs to. The identity comes from the validated claims, never from
// anything else in the request.
OAuthResponse user_session(const GatewayState& state, const Headers& headers, std::string_view client_ip) {
  auto claims = authenticate_user_plane(state, tunnel::server::bearer_from_authorization(headers));
  if (!claims) return refuse_unauthenticated(state, client_ip);
  // A valid token is not enough: the identity's record can still refuse the caller. This comes
  // before the access event, so a refused probe is not recorded as "ok".
  if (auto refused = up::caller_record_refusal(state.config_dir, claims->identity_id))
    return user_plane_error_response(*refused);
  access_audit::record(state.config_dir, access_audit::AccessEventKind::McpAccess, claims->identity_id,
                       access_audit::client_from_headers(client_ip, headers), std::string("GET /v1/user/session"),
                       "ok");
  json::object o;
  o["audience"] = claims->audience;
  o["identity_id"] = claims->identity_id;
  o["plane"] = "user";
  return json_response(200, json::serialize(o));
}

// Adds a device for the token's identity. The steps run from sign-in to record check, rate limit,
// parsing and enrollment, and each failure returns before anything later runs.
OAuthResponse user_device_enroll(const GatewayState& state, const Headers& headers, std::string_view body,
                                 std::string_view client_ip) {
  auto claims = authenticate_user_plane(state, tunnel::server::bearer_from_authorization(headers));
  if (!claims) return refuse_unauthenticated(state, client_ip);
  if (auto refused = up::caller_record_refusal(state.config_dir, claims->identity_id))
    return user_plane_error_response(*refused);
  // Comes after sign-in, so failed sign-ins meet only the failure bucket, and before parsing, so
  // malformed bodies pass through this limit too. It is keyed by client address, so identities
  // behind one address share it.
  if (!oauth_abuse::check(*state.abuse, oauth_abuse::kUserEnrollBucket, client_ip, oauth_abuse::kUserEnrollLimit,
                          oauth_abuse::kUserEnrollWindow))
    return rate_limited_response();
  // Read as an object only; the reader's text is not shown.
  auto parsed = ms::parse_enroll_body(body);
  if (!parsed) return error_code_only(400, "invalid_enroll_body");
  // Identity and login assurance both come from the token's claims, so the body cannot choose
  // whose device this is or how strong the sign-in was.
  auto enrolled = ms::enroll_device(state.config_dir, claims->identity_id, *parsed, claims->login_assurance);
  if (!enrolled) {
    // The enrollment error supplies its own code and status, so this answer bypasses
    // user_plane_error_response and its 400 fallback.
    json::object o;
    o["error"] = enrolled.error().class_name();
    o["message"] = ms::enroll_error_message(enrolled.error());
    return json_response(enrolled.error().status(), json::serialize(o));
  }
  // Reached only once the device is enrolled; refused and failed attempts leave no event here.
  access_audit::record(state.config_dir, access_audit::AccessEventKind::McpAccess, claims->identity_id,
                       access_audit::client_from_headers(client_ip, headers),
                       std::string("POST /v1/user/devices/enroll"), "ok");
  return json_response(200, json::serialize(up::sorted_keys(ms::enroll_response(*enrolled))));
}

// Takes the body by mutable reference because it is erased before returning; the caller finds it
// wiped whatever the outcome. The branches assign to one response instead of returning early, so
// that none of them skips the wipe.
OAuthResponse route_user_plane(const GatewayState& state, std::string_view method, std::string_view path,
                               const Headers& headers, std::string& body, std::string_view client_ip) {
  OAuthResponse response;
  auto claims = authenticate_user_plane(state, tunnel::server::bearer_from_authorization(headers));
  if (!claims) {
    // Without a built-in server or an audience nobody can sign in here:
    // nothing to limit.
    response = claims.error() == UserPlaneAuthFailure::unavailable ? unauthorized_response()
                                                                   : refuse_unauthenticated(state, client_ip);
  } else if (auto refused = up::caller_record_refusal(state.config_dir, claims->identity_id)) {
    response = user_plane_error_response(*refused);
  } else {
    // The identity is passed as a view into claims, which stays alive until this function returns.
    response = route_authenticated(state, claims->identity_id, method, path, body);
  }
  // Bodies can carry passwords or plugin credentials. The wipe must follow the handler, since Call
  // holds a view of this same buffer, and it also covers requests refused before any row ran.
  secrets::keychain::wipe(body);
  return response;
}

}  // namespace quillmere::host::gateway::server

// The gateway's route table: one request in, one answer out.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/approval/app_surface.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/gateway/server.hpp"
#include "host/gateway/oauth_abuse.hpp"
#include "host/gateway/user_routes.hpp"
#include "host/http_server/http_server.hpp"
#include "host/runtime.hpp"
#include "host/tunnel/propose.hpp"
#include "host/tunnel/server.hpp"

namespace quillmere::host::gateway::server {

namespace asio = boost::asio;

namespace {

// Tells whether the route read the request body: one it left unread closes
// the connection after the answer instead of being drained.
class TrackedBody final : public http_server::Body {
 public:
  explicit TrackedBody(http_server::Body& inner) : inner_(inner) {}
  // The flag is set before the wait, so a read that fails or runs into its limit still counts as a
  // read, and handle_request then leaves the connection setting alone.
  asio::awaitable<std::expected<std::string, http_server::BodyError>> read(std::optional<std::uint64_t> limit) override {
    read_ = true;
    co_return co_await inner_.read(limit);
  }
  // Asking for the length or moving the deadline takes nothing off the wire, so neither sets
  // read_.
  std::optional<std::uint64_t> content_length() const override { return inner_.content_length(); }
  void set_deadline(std::chrono::steady_clock::time_point at) override { inner_.set_deadline(at); }
  bool was_read() const { return read_; }

 private:
  // Held by reference: the inner body must outlive this wrapper, which lives in the frame of
  // handle_request.
  http_server::Body& inner_;
  bool read_ = false;
};

// Judged from the headers alone. A transfer-encoding counts whatever its value, and a
// content-length counts unless its text is exactly "0", so "00" is taken for a body. With neither
// header there is none.
bool has_body(const http_server::Request& request) {
  if (request.header("transfer-encoding")) return true;
  auto cl = request.header("content-length");
  return cl && *cl != "0";
}

// Runs `f` on the blocking pool. `f` captures by reference only: GCC 12
// destroys a lambda's by-value captures twice when the lambda is handed
// through a coroutine call.
template <typename F>
auto on_blocking(F f) -> asio::awaitable<decltype(f())> {
  // The calling coroutine stays suspended until f has returned on a pool thread, which keeps the
  // locals that f refers to alive. An exception thrown by f comes out of this co_await.
  co_return co_await asio::co_spawn(
      blocking_pool().get_executor(), [f = std::move(f)]() mutable -> asio::awaitable<decltype(f())> { co_return f(); },
      asio::use_awaitable);
}

// Compares whole strings, so callers list a path both with and without its trailing slash.
bool one_of(std::string_view path, std::initializer_list<std::string_view> paths) {
  for (auto p : paths)
    if (path == p) return true;
  return false;
}

OAuthEndpointContext oauth_context(const std::shared_ptr<GatewayState>& state, const std::string& client_ip) {
  OAuthEndpointContext ctx{state->oauth_runtime, state->config_dir, state->config.audience, state->config.issuer,
                           client_ip, nullptr};
  // The check holds the state weakly, so a stored copy of it does not keep the gateway state
  // alive. Once the state is gone, lock() gives null and the check answers false. The client
  // address is captured by value for the same reason: the check may be kept past this call.
  std::weak_ptr<GatewayState> weak = state;
  ctx.bucket_check = [weak, client_ip](std::string_view bucket, std::uint32_t limit, std::chrono::seconds window) {
    auto s = weak.lock();
    return s && oauth_abuse::check(*s->abuse, bucket, client_ip, limit, window);
  };
  ctx.passkey_origin = passkey_origin_of(state->config.issuer);
  return ctx;
}

// The OAuth rows (3 to 8): what each accepts before its handler runs.
enum class OAuthRow { none, metadata, authorize, post_only, passkey };
OAuthRow oauth_row(std::string_view path) {
  if (is_oauth_metadata_path(path)) return OAuthRow::metadata;
  if (one_of(path, {"/oauth/authorize", "/oauth/authorize/", "/authorize", "/authorize/"})) return OAuthRow::authorize;
  if (one_of(path, {"/oauth/login-methods", "/oauth/login-methods/", "/oauth/token", "/oauth/token/",
                    "/oauth/register", "/oauth/register/"}))
    return OAuthRow::post_only;
  // A prefix test, unlike the exact lists above: "/oauth/passkey/" and anything below it match,
  // while "/oauth/passkey" without the slash does not.
  if (path.starts_with("/oauth/passkey/")) return OAuthRow::passkey;
  return OAuthRow::none;
}

// Opens the stores on the blocking pool, then hands the request and the still unread body to the
// app surface. A store that fails to open ends the request with a 503 before any of the body is
// taken.
asio::awaitable<http_server::Response> app_mount(const std::shared_ptr<GatewayState>& state,
                                                  const http_server::Request& request, http_server::Body& body) {
  namespace ms = approval::mobile_store;
  namespace as = approval::app_surface;
  const std::filesystem::path& dir = state->config_dir;
  auto open_stores = [&dir]() -> std::expected<std::shared_ptr<as::AppSurfaceState>, http_server::Reply> {
    auto store = ms::open(dir);
    if (!store) return std::unexpected(as::error_response(503, "unavailable", "mobile store: " + store.error().text()));
    auto grant_dir = ms::ensure_dir(dir);
    if (!grant_dir)
      return std::unexpected(as::error_response(503, "unavailable", "grant store: " + grant_dir.error().text()));
    // Made anew for each request and passed on by move, so the handler ends up holding this object
    // and the store inside it.
    auto s = std::make_shared<as::AppSurfaceState>();
    s->store = std::move(*store);
    s->grant_dir = std::move(*grant_dir);
    s->config_dir = dir;
    s->remote = tunnel::propose::proposal_store();
    return s;
  };
  auto opened = co_await on_blocking(std::move(open_stores));
  if (!opened) co_return std::move(opened.error());
  co_return co_await as::handle(request, body, std::move(*opened));
}

// Carries over status, headers and body only; the reply's close flag is left for handle_request to
// decide.
http_server::Reply to_reply(OAuthResponse response) {
  http_server::Reply reply;
  reply.status = response.status;
  reply.headers = std::move(response.headers);
  reply.body = std::move(response.body);
  return reply;
}

// The first matching route answers, so the order of the tests is part of the table. The state and
// the address are taken by value because the coroutine suspends; the request and body are
// references the caller must keep alive until it ends.
asio::awaitable<http_server::Response> route_request(std::shared_ptr<GatewayState> state, std::string client_ip,
                                                     const http_server::Request& request, http_server::Body& body) {
  const std::string_view path = request.path;
  const std::string_view method = request.method;
  const bool get = method == "GET";
  const bool post = method == "POST";
  const auto refuse = [] { return http_server::Response(to_reply(mcp_post_only())); };

  // Matches the text anywhere in the path, so "/mcp/.well-known/oauth-protected-resource" is
  // answered here too. Standing first, it also wins over the prefix routes below.
  if (path.find("/.well-known/oauth-protected-resource") != std::string_view::npos) {
    if (!get) co_return refuse();
    co_return to_reply(protected_resource_response(state->config.issuer, state->config.audience));
  }
  if (path == "/healthz") {
    if (!get) co_return refuse();
    co_return to_reply(health_response());
  }
  // In the other auth mode the OAuth paths skip this block, match nothing further down and end in
  // the final not-found answer.
  if (state->config.auth_mode == GatewayAuthMode::LocalOauth) {
    const OAuthRow row = oauth_row(path);
    if (row != OAuthRow::none) {
      // The method rule answers before any body is read or bucket charged.
      if ((row == OAuthRow::metadata && !get) || (row == OAuthRow::authorize && !get && !post) ||
          (row == OAuthRow::post_only && !post)) {
        auto r = to_reply(mcp_post_only());
        // The row is already matched, so the prefix covers both spellings of the token path. This
        // early answer never reaches the handler, so the header that keeps caches from storing it
        // is added here.
        if (path.starts_with("/oauth/token")) r.headers.emplace_back("cache-control", "no-store");
        co_return r;
      }
      if (row == OAuthRow::metadata) co_return to_reply(authorization_server_metadata_response(state->config.issuer));
      // The body stays absent unless the method is POST, so a handler can tell a GET from a POST
      // with an empty form. Passkey paths have passed no method rule and arrive here with any
      // method.
      OAuthRequest oauth{request.method, request.path, request.query, request.headers, std::nullopt};
      if (post) {
        // Anyone may post here: a form's size, within a few seconds.
        auto read = co_await read_body_capped(body, sign_in_body_limit(path), kSignInBodyDeadline);
        if (!read) {
          auto r = to_reply(body_refusal(read.error()));
          if (path.starts_with("/oauth/token")) r.headers.emplace_back("cache-control", "no-store");
          co_return r;
        }
        oauth.body = std::move(*read);
      }
      auto ctx = oauth_context(state, client_ip);
      // Password hashing, account files and the token store: off the I/O threads.
      auto handle = [&ctx, &oauth, row]() {
        if (row == OAuthRow::passkey) return passkey_routes(ctx, oauth);
        auto answer = route_oauth_request(ctx, oauth);
        // An empty result means the OAuth router did not claim the request, which becomes a
        // not-found answer.
        return answer ? std::move(*answer) : not_found_response();
      };
      co_return to_reply(co_await on_blocking(std::move(handle)));
    }
  }
  // The slash in the prefix keeps a neighbour such as "/v1/apple" out of the mount.
  if (path == "/v1/app" || path.starts_with("/v1/app/")) co_return co_await app_mount(state, request, body);
  // The user plane: token store, account files, PBKDF2 and the keychain,
  // all on the blocking pool.
  if (one_of(path, {"/v1/user/session", "/v1/user/session/"})) {
    // This route has to stand before the "/v1/user/" prefix test below, which would otherwise take
    // its path.
    if (!get) co_return refuse();
    auto session = [&state, &request, &client_ip]() { return user_session(*state, request.headers, client_ip); };
    auto reply = to_reply(co_await on_blocking(std::move(session)));
    // Only a 200 shows that the session was accepted. Any other status leaves the connection among
    // those that may be closed to make room at the cap.
    if (reply.status == 200) request.mark_trusted();
    co_return reply;
  }
  const bool enroll_path = one_of(path, {"/v1/user/devices/enroll", "/v1/user/devices/enroll/"});
  if (enroll_path || path == "/v1/user" || path.starts_with("/v1/user/")) {
    if (enroll_path && !post) co_return refuse();
    // The bearer is judged from the headers before any body is read: a
    // refused caller gets the route's own refusal (it sees no body and
    // judges the bearer again), and its body is never waited for.
    auto accepted = [&state, &request]() {
      // Only the yes or no is kept; the identity found here is dropped, and the route works it out
      // again from the same headers.
      return authenticate_user_plane(*state, tunnel::server::bearer_from_authorization(request.headers)).has_value();
    };
    const bool trusted = co_await on_blocking(std::move(accepted));
    if (trusted) request.mark_trusted();
    std::string user_body;
    // GET and DELETE go on with an empty user_body even if the caller sent one. The string is
    // declared outside this block because the route lambda refers to it later.
    if (trusted && method != "GET" && method != "DELETE") {
      auto read = co_await read_body_capped(body);
      if (!read) co_return to_reply(body_refusal(read.error()));
      user_body = std::move(*read);
    }
    auto route = [&state, &request, &user_body, &client_ip, &enroll_path]() {
      if (enroll_path) return user_device_enroll(*state, request.headers, user_body, client_ip);
      return route_user_plane(*state, request.method, request.path, request.headers, user_body, client_ip);
    };
    co_return to_reply(co_await on_blocking(std::move(route)));
  }
  if (path == "/mcp") {
    if (!post) co_return refuse();
    co_return to_reply(co_await handle_mcp(state, client_ip, request, body));
  }
  co_return to_reply(not_found_response());
}

}  // namespace

// Wraps the body, runs the route table and then settles whether the connection can be reused. The
// wrapper sits in this frame, so it lasts for the whole of route_request.
asio::awaitable<http_server::Response> handle_request(std::shared_ptr<GatewayState> state, std::string client_ip,
                                                      const http_server::Request& request, http_server::Body& body) {
  TrackedBody tracked(body);
  auto response = co_await route_request(std::move(state), std::move(client_ip), request, tracked);
  // A POST to /healthz with content-length 5 is refused unread, so its reply closes the
  // connection; a GET with no body headers leaves the flag as the route set it. A response that
  // holds something other than a Reply is passed through unchanged.
  if (!tracked.was_read() && has_body(request))
    if (auto* reply = std::get_if<http_server::Reply>(&response)) reply->close = true;
  co_return response;
}

}  // namespace quillmere::host::gateway::server

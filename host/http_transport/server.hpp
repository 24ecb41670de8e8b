#pragma once
// The local HTTP transport's request routing: the health probe, the
// playground, the bearer check, `/mcp` with its body cap and protocol-era
// gate, the transport's own answers, and the watchers that stop it.
//
// `GET /healthz` is answered first, whatever the `Host` header says (or
// without one: an HTTP/1.0 probe). Every other request then passes the
// loopback checks: `Host` must name
// localhost, 127.0.0.1 or [::1] (with the bound port or none), and an
// `Origin` sent to `/mcp` or the playground must be one of the three loopback
// origins of the bound port; otherwise 403. A page of another site that a
// browser reaches through DNS rebinding thus reads nothing, not even the
// public playground files.
//
// A refused request (Host, Origin, bearer) is answered without reading its
// body, and its connection is closed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host/http_server/http_server.hpp"
#include "host/http_server/local_guard.hpp"
#include "host/mcp/jsonrpc.hpp"

namespace quillmere::host::http_transport::playground {
class ToolHost;
}
namespace quillmere::host::http_transport::mcp_service {
class McpService;
}

namespace quillmere::host::http_transport::server {

inline constexpr std::string_view kTarget = "quillmere_host::http_transport::server";
// The connections a transport (a gateway's worker too) keeps open at most.
inline constexpr std::size_t kMaxConnections = 512;
inline constexpr std::string_view kHealthBody = R"({"service":"quillmere-http-transport","status":"ok"})";
inline constexpr std::string_view kMissingBearerBody = R"({"error":"unauthorized","message":"missing bearer token"})";
inline constexpr std::string_view kInvalidBearerBody = R"({"error":"forbidden","message":"invalid bearer token"})";
inline constexpr std::string_view kNotFoundBody =
    R"({"error":"not_found","message":"known paths: /mcp , /healthz , /playground/"})";
inline constexpr std::string_view kInvalidHostBody = R"({"error":"forbidden","message":"invalid Host header"})";
inline constexpr std::string_view kInvalidOriginBody = R"({"error":"forbidden","message":"invalid Origin header"})";
inline constexpr std::string_view kEraLabel = "local-http";
inline constexpr std::string_view kShuttingDownBody =
    R"({"error":"unavailable","message":"the transport is shutting down"})";

// How long a shutdown lets the requests in progress finish and write their
// answers before it stops the server and cuts off what is still running.
inline constexpr std::chrono::seconds kDrainBound{10};
// How long requests cut off at the drain's bound get, beyond the loader's
// cancel grace, to come to their outcome and answer it.
inline constexpr std::chrono::seconds kCutOffBound{2};
// After the drain: how long connections get to write what they hold.
inline constexpr std::chrono::seconds kCloseGrace{2};
// How long the MCP sessions' end (their drain and cancel grace) may take at
// the shutdown, beyond the loader's cancel grace.
inline constexpr std::chrono::seconds kSessionEndBound{6};
// Time allowed for a whole request body, from its first byte read.
inline constexpr std::chrono::seconds kBodyDeadline{30};

// A one-shot stop signal shared by the accept loop, the signal watch and the
// parent-liveness watch. Firing twice does nothing more.
class Shutdown {
 public:
  void fire();
  bool fired() const;
  // Runs `fn` once when fired (at once when already fired).
  void on_fire(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  std::vector<std::function<void()>> waiters_;
};

// The requests in progress, so that a shutdown can let them finish. Once the
// drain began, no request enters any more; those still in progress when the
// drain's bound has passed are cut off.
class Drain : public std::enable_shared_from_this<Drain> {
 public:
  struct Ticket;
  // A ticket held while the request runs; null once the drain began.
  // `abandon` is the request's own: cutting the request off fires it.
  std::shared_ptr<void> enter(std::shared_ptr<http_server::Abandon> abandon);
  void begin();
  std::size_t in_flight() const;
  // Completes when no request is in progress (true) or after `bound` (false).
  boost::asio::awaitable<bool> idle(std::chrono::steady_clock::duration bound);
  // Abandons every request still in progress, so that its work ends as when
  // its client leaves: a call waiting for an operator is withdrawn (its
  // prompt with it) and a plugin call is cancelled, and nothing holds the
  // process past the shutdown; its connection stays to take what the call
  // came to. Returns how many were cut off. Any thread.
  std::size_t cut_off();

 private:
  mutable std::mutex mu_;
  bool draining_ = false;
  std::size_t in_flight_ = 0;
  Ticket* running_ = nullptr;  // the tickets held, linked through themselves
};

// ---- checks ---------------------------------------------------------------------------------------

enum class Bearer { missing, invalid, valid };
// The first `Authorization` value (nothing when absent) against the token.
Bearer check_bearer(std::optional<std::string_view> authorization, std::string_view expected_token);

// "http://localhost:<p>", "http://127.0.0.1:<p>", "http://[::1]:<p>"
// (host/http_server/local_guard owns the rule).
std::vector<std::string> local_origins(std::uint16_t port);
// Host header: localhost, 127.0.0.1 or [::1], optionally with ":<port>".
bool host_allowed(std::optional<std::string_view> host, std::uint16_t port);

// ---- response builders ----------------------------------------------------------------------------

http_server::Reply static_json_response(unsigned status, std::string_view body);
http_server::Reply text_response(unsigned status, std::string body);
// 400 with the refusal's JSON-RPC text, or 500 "Internal Server Error" when it
// cannot be rendered (logged at ERROR).
http_server::Reply jsonrpc_refusal_response(const mcp::jsonrpc::ErrorResponse& response);

// Whether an `MCP-Protocol-Version` header names a revision this transport
// serves: one of the supported revisions, or a later one (the era gate and
// the handler answer those). Anything else is answered 400 before the MCP
// service sees the request.
bool version_header_supported(std::string_view value);

// ---- routing --------------------------------------------------------------------------------------

// What every request of one serving process shares; immutable once built.
struct HttpServiceState {
  std::string bearer_token;
  bool playground = true;
  bool playground_allow_writes = false;
  bool modern_only = false;
  bool accept_modern = false;
  std::uint16_t port = 0;  // the bound port
  // The names and browser origins it answers (`local_guard::loopback_pages`
  // of the bound port).
  http_server::local_guard::Surface surface;
  std::shared_ptr<playground::ToolHost> tools;
  std::shared_ptr<mcp_service::McpService> mcp;
  std::shared_ptr<Drain> drain = std::make_shared<Drain>();
};

// Answers one request; never fails.
boost::asio::awaitable<http_server::Response> handle_http(const http_server::Request& request, http_server::Body& body,
                                                          const HttpServiceState& state);

// The transport's server parameters: a body cap of 4194304 bytes read within
// 30 s, idle connections that never presented the bearer dropped first at
// the connection cap (`kMaxConnections`), the log lines' name "HTTP/SSE transport".
http_server::Options server_options();

// ---- watchers ---------------------------------------------------------------------------------------

// Waits for SIGTERM, SIGHUP or SIGINT (SIGINT alone when the others cannot be watched),
// logs "HTTP/SSE transport: shutdown signal received." and fires `shutdown`.
// Call from inside the runtime; returns at once. The handlers stay installed
// while the returned hold lives: a signal repeated during the teardown then
// waits for it instead of ending the process by the signal's default action
// (which would lose what the teardown still writes).
std::shared_ptr<void> spawn_shutdown_watch(boost::asio::any_io_executor executor, std::shared_ptr<Shutdown> shutdown);
// Reads standard input until its end or a failure, then logs and fires
// `shutdown`. Bytes read are discarded.
void watch_parent_liveness(std::shared_ptr<Shutdown> shutdown);
// QUILLMERE_APP_MANAGED_HTTP is exactly "1".
bool app_managed();

}  // namespace quillmere::host::http_transport::server

#pragma once
// The remote tunnel's HTTP surface: its fixed answers, the small request tests
// that choose between them, the two discovery documents, the tunnel's
// `initialize` result, and the serve task. The gateway and the user plane
// share two pieces: a bearer is read from the first `Authorization` header
// only when the whole value is printable ASCII; a challenge's
// resource-metadata URL is always https, whatever the request came in on.
//
// Every refusal body is the compact JSON object {"error","message"} with
// `Content-Type: application/json`; documents are written with their members
// sorted. The admission order that picks an answer lives in
// `host/tunnel/admission`. Log target: `quillmere_host::tunnel::server`.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::host {
class Runtime;
}
namespace quillmere::host::http_server {
struct Reply;
}
namespace quillmere::host::context {
class HostContext;
}
namespace quillmere::host::tunnel::oidc {
class IdpFetcher;
class VerifierClock;
}
namespace quillmere::host::mcp::jsonrpc {
struct ErrorResponse;
}
namespace boost::json {
class object;
class value;
}

namespace quillmere::host::tunnel {
struct RemotePolicy;
struct TunnelBudgets;

// ---- the serve task ------------------------------------------------------------------------------

// What one serve of the tunnel needs; start-up builds it once.
struct ServeSettings {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // the profile's [remote] port (0: a free one)
  // The signed effective policy: subject set, issuer and audience.
  std::shared_ptr<const RemotePolicy> policy;
  // The tunnel's host context (its remote policy seam set), shared by every request.
  std::shared_ptr<context::HostContext> context;
  // The provider's documents are fetched through it (`oidc::build_idp_client`).
  std::shared_ptr<oidc::IdpFetcher> fetcher;
  // Nothing: the system clock.
  std::shared_ptr<oidc::VerifierClock> verifier_clock;
  // Nothing: `dogfood_relaxed()`.
  std::shared_ptr<TunnelBudgets> budgets;
};

struct ServeBindError {
  int code = 0;  // errno value
  bool addr_in_use = false;
  std::string message;
  std::string_view class_name() const { return addr_in_use ? "port_conflict" : "bind_failed"; }
};

// A running serve. Its shutdown notice is shared with every connection:
// stop accepting, finish the requests in progress (no lifetime ceiling any
// more), close idle connections; connections still open 60 s later are
// dropped and their requests cancelled.
class ServeTask {
 public:
  virtual ~ServeTask() = default;
  virtual std::uint16_t port() const = 0;
  // Fires the shutdown notice. Any thread; more than once is harmless.
  virtual void shutdown() = 0;
  // Calls `fn` once, from a worker thread, when the loop has ended (the
  // last connection closed); at once when it has.
  virtual void on_end(std::function<void()> fn) = 0;
  virtual bool ended() const = 0;
  virtual std::size_t open_connections() const = 0;
};

// Binds `settings.address` on `settings.port`, builds the budgets (unless
// given), the token verifier and the MCP service, and runs the serve loop on
// the runtime's workers: wait for a connection permit, accept one
// connection (each racing the shutdown notice), serve it with the tunnel's
// connection options and admission. An accept error logs "remote tunnel:
// accept error: {}", gives the permit back and waits 100 ms.
std::expected<std::shared_ptr<ServeTask>, ServeBindError> spawn_serve_task(Runtime& runtime, ServeSettings settings);

}  // namespace quillmere::host::tunnel

namespace quillmere::host::tunnel::server {

inline constexpr std::string_view kLogTarget = "quillmere_host::tunnel::server";

// Request headers as sent: (name, value) in arrival order, names matched
// ignoring ASCII case.
using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kProtectedResourcePath = "/.well-known/oauth-protected-resource";

// True when every byte is visible ASCII (0x20..0x7E) or tab.
bool visible_ascii_or_tab(std::string_view value);

// The token of the first `Authorization` header: the text after "Bearer " or
// "bearer ", trimmed; nothing when the header is absent, holds another byte,
// has another scheme, or the token is empty.
std::optional<std::string> bearer_from_authorization(const Headers& headers);

// A URI authority and nothing else: a registered name (letters, digits,
// `-._~` and percent escapes), an IPv4 address or a bracketed IPv6 literal,
// then optionally `:` and at most five digits.
bool is_authority(std::string_view text);

// "https://<Host>/.well-known/oauth-protected-resource" when the `Host`
// header is an authority (`is_authority`); otherwise the bare path.
std::string resource_metadata_url(const Headers& headers);

// ---- request tests ---------------------------------------------------------------------------------

// A present value whose media type (before the first ';', trimmed) is
// "application/json" in any ASCII case. The caller passes nothing for a
// value that is not printable ASCII.
bool is_json_content_type(std::optional<std::string_view> value);
// POST in any ASCII case.
bool is_post(std::string_view method);
// The JSON-RPC methods the tunnel serves (exact): initialize, ping,
// tools/list, tools/call, server/discover, notifications/initialized and
// notifications/cancelled.
bool method_allowed(std::string_view method);
bool is_authorization_server_path(std::string_view path);
bool is_protected_resource_path(std::string_view path);
// Sum over every header field of name length plus value length, saturating.
std::uint64_t header_bytes(const Headers& headers);
// The first byte after spaces, tabs, line feeds and carriage returns is '['.
bool looks_like_batch(std::string_view body);

// ---- documents -----------------------------------------------------------------------------------

// {"authorization_servers":[issuer],"bearer_methods_supported":["header"],"resource":audience}
boost::json::object protected_resource_document(const RemotePolicy& policy);
// The provider's endpoints under the issuer (trailing '/' removed).
boost::json::object authorization_server_metadata(const RemotePolicy& policy);
// The tunnel's `initialize` result (protocolVersion "2025-06-18",
// capabilities {"tools":{}}, serverInfo quillmere-tunnel and the host
// version, the fixed instructions).
boost::json::object build_tunnel_server_info();
inline constexpr std::string_view kTunnelServerName = "quillmere-tunnel";

// ---- answers -------------------------------------------------------------------------------------

http_server::Reply json_response(unsigned status, std::string body);
http_server::Reply health_ok();
http_server::Reply protected_resource_response(const RemotePolicy& policy);
http_server::Reply authorization_server_response(const RemotePolicy& policy);
// 400 with the JSON-RPC error response's compact text; when it cannot be
// written, one error line and `internal_error()`.
http_server::Reply jsonrpc_refusal(const mcp::jsonrpc::ErrorResponse& refusal);
// 400 {"error":"invalid_request","message":<message>}
http_server::Reply invalid_request(std::string_view message);
// 401 "a bearer token is required" with `www-authenticate: Bearer
// resource_metadata="<url>"`.
http_server::Reply token_required(std::string_view resource_metadata);
// 401 "the presented token was rejected", no challenge, whatever the reason.
http_server::Reply token_rejected();
// 403 {"error":"forbidden","message":<message>}
http_server::Reply forbidden(std::string_view message);
http_server::Reply method_unavailable();      // 403
http_server::Reply not_found();               // 404
http_server::Reply post_only();               // 405
http_server::Reply request_timeout();         // 408
http_server::Reply payload_too_large();       // 413
http_server::Reply unsupported_media_type();  // 415
http_server::Reply rate_limited();            // 429
http_server::Reply header_fields_too_large(); // 431
http_server::Reply internal_error();          // 500
http_server::Reply overloaded();              // 503

}  // namespace quillmere::host::tunnel::server

#pragma once
// The remote tunnel's request admission and its MCP service, on the shared
// HTTP server layer.
//
// Each connection is served by the layer's connection loop with the options
// of `connection_options`: HTTP/1.1 with keep-alive, a request head within
// 5 s (also the keep-alive idle time), a parser head limit of 32 KiB (so
// that admission's own 16 KiB check answers 431), more than 64 header fields
// answered 431 and closed, and the 60 s lifetime ceiling, at which the
// connection is dropped, its request abandoned (its cancellation reaches the
// dispatch) and its permit given back. When every connection permit is
// held, the oldest connection that never carried an admitted bearer and
// waits for its client is answered 503 and closed to make room for the
// newcomer: a caller with a valid bearer is always served.
//
// `admit_request` answers one request, in this order: header size, the
// route (documents, /healthz, 404), method, media type, `Origin`, the
// bearer, the pre-authentication budget, token verification, the subject,
// the per-subject budget, the in-flight permit, the body (1 MiB within
// 15 s), batching, the strict JSON body and its method, the method
// allow-list, the era gate, then the MCP service. Everything up to the
// permit is judged from the request head, so only authenticated requests
// hold in-flight permits or have their bodies read; a refusal before the
// body closes the connection after its answer. Each refusal is one of the
// fixed answers of `host/tunnel/server`.
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host/http_server/http_server.hpp"

namespace quillmere::host::context {
class HostContext;
}
namespace quillmere::host::tunnel::oidc {
class OidcVerifier;
}

namespace quillmere::host::tunnel {
struct RemotePolicy;
struct TunnelBudgets;
}  // namespace quillmere::host::tunnel

namespace quillmere::host::tunnel::server {

inline constexpr std::size_t kParserHeadLimit = 32 * 1024;
inline constexpr std::size_t kMaxHeaderFields = 64;

// Stateless MCP over the session layer: each admitted POST is one message,
// served by a session of its own with a fresh `TunnelHandler` over the shared
// host context, for the subject its token was verified for. A request's answer is one `application/json` body; a
// notification or an answer is acknowledged 202 without a body. A request
// whose connection is dropped is cancelled.
class McpService {
 public:
  McpService(boost::asio::any_io_executor executor, std::shared_ptr<context::HostContext> context,
             bool modern_only = false, bool modern_gate = false);
  boost::asio::awaitable<http_server::Response> handle(std::string body, std::shared_ptr<http_server::Abandon> abandon,
                                                       std::string subject = {});

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<context::HostContext> context_;
  bool modern_only_;
  bool modern_gate_;
};

std::shared_ptr<McpService> build_mcp_service(boost::asio::any_io_executor executor,
                                              std::shared_ptr<context::HostContext> context);

// Shared read-only by every request of a serve.
struct RequestContext {
  std::shared_ptr<oidc::OidcVerifier> verifier;
  std::shared_ptr<const RemotePolicy> policy;
  std::shared_ptr<TunnelBudgets> budgets;
  std::shared_ptr<McpService> service;
  bool modern_only = false;
  bool modern_gate = false;
};

// The HTTP response for one request; never fails.
boost::asio::awaitable<http_server::Response> admit_request(const http_server::Request& request,
                                                            http_server::Body& body,
                                                            std::shared_ptr<const RequestContext> context);

// The layer's options for the tunnel's connections (no accept gate).
http_server::Options connection_options(const TunnelBudgets& budgets);

}  // namespace quillmere::host::tunnel::server

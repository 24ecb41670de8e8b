#pragma once
// The remote tunnel's MCP handler. One handler serves one admitted request;
// the caller's verified identity stays with admission, so every call runs
// for the profile the tunnel serves. The token's subject only counts the
// caller's pending write proposals (it is never recorded or logged).
//
//  - `initialize`: the tunnel's own server information; the requested
//    revision is echoed when it is one of the five known ones, otherwise
//    "2025-06-18";
//  - `ping`: the empty result;
//  - `server/discover`: -32601 (the modern era is closed on the tunnel);
//  - `tools/list`: one complete page of the exposed, ungated READ tools; a
//    cursor is refused -32602;
//  - `tools/call`: the outer exposure check, then the recorded dispatch,
//    whose tool result (success, refusal or pending proposal) is the answer.
//
// `server/discover`, `tools/list` and `tools/call` first pass the request's
// era check: a modern `_meta` revision is refused with its JSON-RPC error.
// Log target: `quillmere_host::tunnel::dispatch`.
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/mcp/mcp_session.hpp"

namespace quillmere::host::context {
class HostContext;
}

namespace quillmere::host::tunnel::dispatch {

inline constexpr std::string_view kLogTarget = "quillmere_host::tunnel::dispatch";

class TunnelHandler final : public mcp::mcp_session::RequestHandler {
 public:
  TunnelHandler(std::shared_ptr<context::HostContext> context, bool modern_only = false, bool modern_gate = false,
                std::string subject = {});

  boost::asio::awaitable<mcp::mcp_session::Outcome> handle(const mcp::mcp_session::IncomingRequest& request) override;

 private:
  std::shared_ptr<context::HostContext> context_;
  bool modern_only_;
  bool modern_gate_;
  std::string subject_;
};

}  // namespace quillmere::host::tunnel::dispatch

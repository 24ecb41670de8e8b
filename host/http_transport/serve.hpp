#pragma once
// `transport http serve`: the local HTTP/SSE transport from start-up to exit.
//
// Start-up, in order: `transport.toml` with the command-line overrides, the
// serve profile (never `default_profile`), the host context and its start-up
// lines, the fleet, telemetry (only for an enabled transport whose profile
// permits a local listener), the refusals (disabled, no local listener, no
// token; each exits 2), the bind of 127.0.0.1 (a held port exits 3), the
// listening line, the shutdown watches (signals; the app's liveness pipe when
// QUILLMERE_APP_MANAGED_HTTP is exactly "1"), then the accept loop until a
// watch fires. Shutdown logs "HTTP/SSE transport stopped." and exits 0.
//
// Threads: the serve's own event loop (the main thread) runs the listener,
// the shutdown watches, the MCP sessions' own tasks and the plugin pipes the
// start-up reconcile opened; connections are handed in turn to it and to
// further event loops of one thread each, one per usable processor up to
// four (host/event_loops.hpp), and each stays on its loop. The stop drains
// the requests in progress on every loop, closes the connections, then
// stops the further loops before the serve returns.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host/cli.hpp"
#include "host/http_transport/mcp_service.hpp"

namespace quillmere::host {
class Runtime;
}
namespace quillmere::host::context {
class HostContext;
}
namespace quillmere::host::mcp::subscriptions {
class SubscriptionRegistry;
}
namespace quillmere::host::http_transport::playground {
class ToolHost;
}

namespace quillmere::host::http_transport::server {

struct ServeOptions {
  std::optional<std::string> profile;
  std::optional<std::uint16_t> port;
};

// Runs the transport on `runtime`; the process's exit status (2 for a
// refusal, 3 for a held port), or the error it ends with.
boost::asio::awaitable<cli::Status> serve(ServeOptions options, std::filesystem::path config_dir, Runtime& runtime);

// The playground's view of the host context: the registered tools the bound
// profile admits, and the recorded dispatch.
std::shared_ptr<playground::ToolHost> context_tools(std::shared_ptr<context::HostContext> context);

// A new MCP session's request handler: the host's handler over `context`,
// configured as for the stdio server, every session sharing `subscriptions`.
mcp_service::HandlerFactory handler_factory(std::shared_ptr<context::HostContext> context,
                                            std::shared_ptr<mcp::subscriptions::SubscriptionRegistry> subscriptions);

}  // namespace quillmere::host::http_transport::server

#pragma once
// The MCP serving side's per-call progress filter: plugin progress and the
// host's own notices for one tool call reach the client only while they rise.
//
// The serving side as a whole: an AI client writes one JSON-RPC message per
// line to `serve --profile <id>` (host/mcp/serve_cli), or posts it to the local
// HTTP transport, the gateway or the tunnel, which check a bearer first. The
// stdio server binds the profile, builds the host context
// (`HostContext::build`: approval posture, plugin configuration; the stats
// journal opens with the first recorded call) and runs one MCP session
// (host/mcp/mcp_session.hpp) with the plugin fleet's reconcile alongside:
// `initialize` is answered at once, listings and calls wait for the reconcile.
// The session, its standard input/output (pipes and sockets; a terminal or a
// file falls back to a blocking thread) and the plugin pipes share one event
// loop thread; approval ceremonies run on the blocking pool and plugin spawns
// on the loader's own pool.
//
// Every transport puts the same request handler (`HostHandler`,
// server_handler) over its own context, reached through the `HandlerHost`
// interface (`context_host`, server_host). The handler checks the protocol era
// (host/mcp/era.hpp) and any multi-round request state (host/mcp/mrtr.hpp), then hands
// the tool name and arguments to `context::dispatch_and_record`
// (host/context/context.hpp). Beside it: the JSON-RPC refusals and their counters
// (server_jsonrpc) and the handler's small services (server_services).
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

namespace quillmere::host::mcp::server {

class ProgressReporter {
 public:
  // Hands one update (progress, total, message) to the client.
  using Sink = std::function<void(double progress, std::optional<double> total, std::optional<std::string> message)>;

  explicit ProgressReporter(Sink sink) : sink_(std::move(sink)) {}

  // Forwards the update when `progress` is strictly greater than the last
  // value forwarded (so an equal value and NaN never are); true when forwarded.
  // The sink runs under the reporter's lock, so two concurrent updates can
  // never reach the client in falling order.
  bool report(double progress, std::optional<double> total, std::optional<std::string> message);

  double last() const;

  // Whether updates reach a client at all: the reporter of a call whose
  // client asked for no progress only filters.
  bool forwards() const { return static_cast<bool>(sink_); }

 private:
  Sink sink_;
  mutable std::mutex mu_;
  double last_ = -std::numeric_limits<double>::infinity();
};

}  // namespace quillmere::host::mcp::server

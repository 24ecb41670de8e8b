#pragma once
// The small services of the MCP request handler: the host's implementation
// record, capabilities and instructions; per-request progress forwarding;
// the log channel of the most recently initialised session; the serverInfo
// entry of modern-era results; the cursor and unknown-resource errors.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "host/mcp/jsonrpc.hpp"

namespace quillmere::common::log {
class LogChannel;
}
namespace quillmere::host::mcp::mcp_session {
class Session;
struct IncomingRequest;
}  // namespace quillmere::host::mcp::mcp_session

namespace quillmere::host::mcp::server {

class ProgressReporter;

inline constexpr std::string_view kHostName = "quillmere-host";
inline constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";
inline constexpr std::string_view kTasksExtension = "io.modelcontextprotocol/tasks";
inline constexpr std::string_view kInstructions =
    "Quillmere host for MSP operations over MCP. One host per client. Every WRITE/INTENSE tool crosses the user's "
    "approval policy before executing.";
inline constexpr std::size_t kProgressQueueCapacity = 64;

// {"name": "quillmere-host", "version": <host version>}.
boost::json::object host_implementation();
// The initialize answer before negotiation: protocolVersion ("2026-07-28"
// when modern-only, else "2025-06-18"), capabilities, serverInfo, instructions.
boost::json::object host_server_info(bool modern_only);
// logging {}, prompts/resources/tools {"listChanged": true}, in that order.
boost::json::object host_capabilities();
// True when the capabilities carry `extensions` with the tasks extension.
bool client_supports_tasks(const boost::json::object* capabilities);

// Puts the host implementation under `_meta` "io.modelcontextprotocol/serverInfo"
// when `modern` (replacing any entry there); unchanged otherwise.
void result_with_server_info(boost::json::object& result, bool modern);
// The same for a tools/call outcome (a tool result or an input-required
// result); anything else passes untouched.
void call_outcome_with_server_info(boost::json::value& outcome, bool modern);
void tool_list_with_server_info(boost::json::object& result, bool modern);

// -32602 for a non-empty `cursor` (every list is one complete page).
std::optional<mcp::jsonrpc::ErrorObject> refuse_cursor(const boost::json::value& params);
// The unknown-resource error: -32602 when modern, -32002 in the legacy era.
mcp::jsonrpc::ErrorObject resource_not_found_error(std::string_view uri, bool modern);

// One progress report of a running call.
struct ProgressEvent {
  double progress = 0;
  std::optional<double> total;
  std::optional<std::string> message;
};

// The progress reporter of one request: without a progress token it reports
// nowhere; with one, reports go (without waiting, at most 64 queued, the rest
// dropped) to a forwarding task that sends them in order as
// notifications/progress until the reporter is gone and the queue is drained,
// or until a send fails. Must run inside the runtime.
std::shared_ptr<ProgressReporter> progress_reporter(const mcp::mcp_session::IncomingRequest& request);

// A request's progress reporter together with the end of its forwarding:
// `finish` drops the reporter and waits (at most `limit`) until the reports
// still queued were sent, so they reach the client before the answer.
class RequestProgress {
 public:
  explicit RequestProgress(const mcp::mcp_session::IncomingRequest& request);
  std::shared_ptr<ProgressReporter> reporter;
  boost::asio::awaitable<void> finish(std::chrono::milliseconds limit = std::chrono::milliseconds(1000));
  // Whether reports are sent to the client (the request carried a progress
  // token); without, `finish` only drops the reporter.
  bool forwarding() const { return queue_ != nullptr; }

 private:
  std::shared_ptr<void> queue_;
};

// Creates a new log channel, installs it as the destination of the MCP log
// layer (closing the previous session's) and returns it.
std::shared_ptr<common::log::LogChannel> install_log_channel();
// Sends each record of `channel` to `session` as notifications/message until
// the channel is closed and drained; a failed send loses that record.
boost::asio::awaitable<void> forward_log_messages(std::shared_ptr<mcp::mcp_session::Session> session,
                                                  std::shared_ptr<common::log::LogChannel> channel);
// The MCP level name of an MCP level index, and back.
std::string_view mcp_level_name(std::uint8_t index);
std::optional<std::uint8_t> mcp_level_index(std::string_view name);

}  // namespace quillmere::host::mcp::server

#pragma once
// The host's MCP request handler: one object per MCP session, answering
// every method in both protocol eras over whatever transport carries the
// session. Tools, prompts and resources come from the host context, reached
// through `HandlerHost`, so every serving transport (stdio, local HTTP, the
// tunnel) puts the same handler over its own context.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "host/mcp/mcp_session.hpp"

namespace quillmere::host::plugins::loader {
class CancelSignal;
}
namespace quillmere::host::change_watch {
class Look;
}
namespace quillmere::host::mcp::mrtr {
class RequestStateStore;
}
namespace quillmere::host::mcp::subscriptions {
class SubscriptionRegistry;
}

namespace quillmere::host::mcp::server {

class ProgressReporter;

// A refused prompts/get.
struct PromptError {
  enum class Kind { NotFound, MissingArgument, TooLarge };
  Kind kind = Kind::NotFound;
  std::string argument;  // the first missing required argument
  std::size_t limit = 0;  // TooLarge: the most bytes the rendered text may have
};

// A needs-input payload read back from a tool result.
struct ElicitationRequest {
  std::string message;
  boost::json::value requested_schema;
};

// What the request handler uses of the host context.
class HandlerHost {
 public:
  virtual ~HandlerHost() = default;
  // Brings the plugin fleet in line; true when the plugin set changed.
  // `look`: the request's look at the files it depends on (host/change_watch),
  // shared by the reconcile and the call that follows it.
  virtual boost::asio::awaitable<bool> reconcile_plugins(change_watch::Look& look) = 0;
  // Whether `reconcile_plugins` has anything to do for this request, as a
  // plain call (a request for which it is false skips the reconcile and its
  // coroutine); true when the host cannot tell without waiting.
  virtual bool reconcile_needed(change_watch::Look& look) {
    (void)look;
    return true;
  }
  // The MCP tool records the bound profile may use, in name order.
  virtual boost::json::array list_tool_descriptors() = 0;
  virtual boost::json::array list_prompts() = 0;
  virtual std::expected<boost::json::object, PromptError> get_prompt(std::string_view name,
                                                                     const boost::json::object& arguments) = 0;
  // One recorded call through the whole dispatch: a CallToolResult.
  virtual boost::asio::awaitable<boost::json::value> dispatch_and_record(
      std::string tool, boost::json::value arguments, std::shared_ptr<ProgressReporter> progress,
      std::shared_ptr<plugins::loader::CancelSignal> cancel, change_watch::Look& look) = 0;
  // Swaps the tools-changed flag to false; true when it was set.
  virtual bool take_tools_list_changed() = 0;
  virtual mcp::mrtr::RequestStateStore& request_state_store() = 0;
  // The error tool result of a class and message.
  virtual boost::json::value error_result(std::string_view error_class, std::string_view message) = 0;
  // The needs-input payload of a tool result: read, strip, merge the answer.
  virtual std::optional<ElicitationRequest> parse_needs_input(const boost::json::value& result) = 0;
  virtual boost::json::value strip_needs_input(boost::json::value result) = 0;
  virtual boost::json::value merge_input_response(const boost::json::value& arguments,
                                                  const boost::json::value& answer) = 0;
  // The host's own resources: the records of resources/list, and the one
  // content of a resources/read (nothing for an unknown URI).
  virtual boost::json::array list_host_resources() = 0;
  virtual std::optional<boost::json::object> read_host_resource(std::string_view uri) = 0;
};

struct HandlerSettings {
  bool modern_only = false;
  bool accept_modern = false;
  std::size_t subscription_cap = 8;
};

class HostHandler : public mcp::mcp_session::RequestHandler,
                    public std::enable_shared_from_this<HostHandler> {
 public:
  HostHandler(std::shared_ptr<HandlerHost> host, std::shared_ptr<mcp::subscriptions::SubscriptionRegistry> subscriptions,
              HandlerSettings settings);

  boost::asio::awaitable<mcp::mcp_session::Outcome> handle(const mcp::mcp_session::IncomingRequest& request) override;

  HandlerHost& host() { return *host_; }
  mcp::subscriptions::SubscriptionRegistry& subscriptions() { return *subscriptions_; }
  const HandlerSettings& settings() const { return settings_; }

 private:
  std::shared_ptr<HandlerHost> host_;
  std::shared_ptr<mcp::subscriptions::SubscriptionRegistry> subscriptions_;
  HandlerSettings settings_;
};

// The pre-listing step: reconciles the fleet and, when it changed, announces
// the three list changes (to the session in the legacy era, to the live
// subscriptions in the modern era). `look`: the request's, or one of its own.
boost::asio::awaitable<void> notify_list_changed(HostHandler& handler, std::shared_ptr<mcp::mcp_session::Session> session,
                                                 bool modern, change_watch::Look& look);
boost::asio::awaitable<void> notify_list_changed(HostHandler& handler, std::shared_ptr<mcp::mcp_session::Session> session,
                                                 bool modern);
boost::asio::awaitable<void> notify_tools_list_changed(std::shared_ptr<mcp::mcp_session::Session> session);

// The needs-input handling of a legacy-era tools/call: elicits once and runs
// a second pass on an accepted answer.
boost::asio::awaitable<boost::json::value> call_tool(HostHandler& handler, boost::json::value first,
                                                     const boost::json::value& arguments, const std::string& tool,
                                                     const mcp::mcp_session::IncomingRequest& request);

// The modern-era conversion of a needs-input result: an input-required
// result for a request that declares elicitation, else the result stripped.
boost::json::value needs_input_outcome(HandlerHost& host, std::string_view tool, const boost::json::value& arguments,
                                       boost::json::value result, const mcp::mcp_session::IncomingRequest& request);

}  // namespace quillmere::host::mcp::server

#pragma once
// The request handler's view of a serving process's host context.
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "host/mcp/server_handler.hpp"

namespace quillmere::host::context {
class HostContext;
}

namespace quillmere::host::mcp::server {

// The host context as the request handler reaches it: listings, prompts,
// the recorded dispatch, the tools-changed flag, the request-state store,
// the needs-input payload, and the host resources (the status and catalog
// documents of the built-in tools).
std::shared_ptr<HandlerHost> context_host(std::shared_ptr<context::HostContext> context);

// A host that arrives after the session has started: the stdio server's
// session answers `initialize`, which needs nothing of the host context,
// while the context is still being built. Every request that reaches the
// host (listings, prompts, resources and calls, which all reconcile or
// dispatch first) waits for it; a request made after `fail` fails with the
// build's error. Any thread may call `provide` and `fail`, once.
class DeferredHost final : public HandlerHost {
 public:
  void provide(std::shared_ptr<HandlerHost> host);
  void fail(std::exception_ptr error);
  // The host once provided; the build's error once failed.
  boost::asio::awaitable<std::shared_ptr<HandlerHost>> ready();

  boost::asio::awaitable<bool> reconcile_plugins(change_watch::Look& look) override;
  bool reconcile_needed(change_watch::Look& look) override;
  boost::json::array list_tool_descriptors() override;
  boost::json::array list_prompts() override;
  std::expected<boost::json::object, PromptError> get_prompt(std::string_view name,
                                                             const boost::json::object& arguments) override;
  boost::asio::awaitable<boost::json::value> dispatch_and_record(
      std::string tool, boost::json::value arguments, std::shared_ptr<ProgressReporter> progress,
      std::shared_ptr<plugins::loader::CancelSignal> cancel, change_watch::Look& look) override;
  bool take_tools_list_changed() override;
  mcp::mrtr::RequestStateStore& request_state_store() override;
  boost::json::value error_result(std::string_view error_class, std::string_view message) override;
  std::optional<ElicitationRequest> parse_needs_input(const boost::json::value& result) override;
  boost::json::value strip_needs_input(boost::json::value result) override;
  boost::json::value merge_input_response(const boost::json::value& arguments,
                                          const boost::json::value& answer) override;
  boost::json::array list_host_resources() override;
  std::optional<boost::json::object> read_host_resource(std::string_view uri) override;

 private:
  // The host for a member that does not wait: each is reached only after a
  // reconcile or a dispatch has waited for it.
  HandlerHost& current();
  // The host when it is already there (null while it is being built or when
  // its build failed).
  std::shared_ptr<HandlerHost> provided();
  boost::asio::awaitable<boost::json::value> dispatch_when_ready(std::string tool, boost::json::value arguments,
                                                           std::shared_ptr<ProgressReporter> progress,
                                                           std::shared_ptr<plugins::loader::CancelSignal> cancel,
                                                           change_watch::Look& look);
  boost::asio::awaitable<bool> reconcile_when_ready(change_watch::Look& look);
  void settle(std::shared_ptr<HandlerHost> host, std::exception_ptr error);

  std::mutex mu_;
  std::shared_ptr<HandlerHost> host_;
  std::exception_ptr error_;
  // Each resumes one waiting request on its own executor.
  std::vector<std::function<void()>> waiters_;
};

}  // namespace quillmere::host::mcp::server

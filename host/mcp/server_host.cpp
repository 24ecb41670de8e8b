/*
 * Gives the MCP request handler its access to the host context, either directly or before the
 * context exists. The direct adapter forwards each call to the context and converts between the
 * context's types and the handler's. The deferred one holds a host or a build error, whichever is
 * settled first, under one mutex. Its coroutine members wait for that outcome while it is open,
 * and its plain members need the host to be there already. So a request has to get through a
 * reconcile or a dispatch before it uses the listings, prompts or resources.
 */
#include "host/mcp/server_host.hpp"

#include <stdexcept>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "host/context/context.hpp"
#include "host/context/elicitation.hpp"
#include "host/context/registry.hpp"

namespace quillmere::host::mcp::server {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

class ContextHost final : public HandlerHost {
 public:
  // Shares ownership, so the context lives at least as long as this adapter.
  explicit ContextHost(std::shared_ptr<context::HostContext> ctx) : ctx_(std::move(ctx)) {}

  asio::awaitable<bool> reconcile_plugins(change_watch::Look& look) override { return ctx_->reconcile_plugins(look); }
  bool reconcile_needed(change_watch::Look& look) override { return ctx_->reconcile_needed(look); }
  json::array list_tool_descriptors() override { return ctx_->list_tool_descriptors(); }
  json::array list_prompts() override { return context::list_prompts(*ctx_); }
  // Both error types name the same three kinds, and any kind other than the first two tested
  // becomes NotFound. The limit is filled in for every kind but has meaning only for TooLarge.
  std::expected<json::object, PromptError> get_prompt(std::string_view name, const json::object& arguments) override {
    auto r = context::get_prompt(*ctx_, name, arguments);
    if (r) return std::move(*r);
    using Kind = context::PromptError::Kind;
    const Kind kind = r.error().kind;
    return std::unexpected(PromptError{kind == Kind::MissingArgument ? PromptError::Kind::MissingArgument
                                       : kind == Kind::TooLarge      ? PromptError::Kind::TooLarge
                                                                     : PromptError::Kind::NotFound,
                                       r.error().argument, context::kPromptTextMax});
  }
  asio::awaitable<json::value> dispatch_and_record(std::string tool, json::value arguments,
                                                   std::shared_ptr<ProgressReporter> progress,
                                                   std::shared_ptr<plugins::loader::CancelSignal> cancel,
                                                   change_watch::Look& look) override {
    // The request keeps a bare pointer to the caller's look, so the look must outlive the whole
    // awaited dispatch.
    context::RequestContext request{std::move(progress), std::move(cancel), &look};
    json::object result = co_await context::dispatch_and_record(ctx_, std::move(tool), std::move(arguments), request);
    co_return json::value(std::move(result));
  }
  // Reading and clearing in one atomic step means that of several concurrent callers only one sees
  // true for each time the flag was set.
  bool take_tools_list_changed() override { return ctx_->tools_list_changed.exchange(false); }
  mcp::mrtr::RequestStateStore& request_state_store() override { return *ctx_->request_state_store; }
  json::value error_result(std::string_view error_class, std::string_view message) override {
    return context::refusal_result(error_class, message);
  }
  std::optional<ElicitationRequest> parse_needs_input(const json::value& result) override {
    if (!result.is_object()) return std::nullopt;
    auto parsed = context::elicitation::parse_elicitation_schema(result.get_object().if_contains("_meta"));
    if (!parsed) return std::nullopt;
    return ElicitationRequest{std::move(parsed->message), parsed->schema.to_json()};
  }
  json::value strip_needs_input(json::value result) override {
    // A result that is not an object has no metadata to remove and comes back unchanged.
    if (!result.is_object()) return result;
    return context::elicitation::strip_needs_input_meta(std::move(result.get_object()));
  }
  json::value merge_input_response(const json::value& arguments, const json::value& answer) override {
    return context::elicitation::merge_input_response(arguments, answer);
  }
  json::array list_host_resources() override { return context::registry::list_host_resources(*ctx_); }
  std::optional<json::object> read_host_resource(std::string_view uri) override {
    return context::registry::read_host_resource(*ctx_, uri);
  }

 private:
  std::shared_ptr<context::HostContext> ctx_;
};

}  // namespace

std::shared_ptr<HandlerHost> context_host(std::shared_ptr<context::HostContext> context) {
  return std::make_shared<ContextHost>(std::move(context));
}

// ---- DeferredHost --------------------------------------------------------------------------------

void DeferredHost::provide(std::shared_ptr<HandlerHost> host) { settle(std::move(host), nullptr); }

void DeferredHost::fail(std::exception_ptr error) { settle(nullptr, std::move(error)); }

// Exactly one argument should be non-null. With both null nothing would be settled, and the woken
// requests would find neither value and queue again.
void DeferredHost::settle(std::shared_ptr<HandlerHost> host, std::exception_ptr error) {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(mu_);
    // The first outcome stands, and a later provide or fail has no effect. Because host_ is never
    // replaced, references handed out by current() stay valid for as long as this object lives.
    if (host_ || error_) return;
    host_ = std::move(host);
    error_ = std::move(error);
    waiting.swap(waiters_);
  }
  // Runs after the lock is released. Each entry only posts to its request's executor, so the
  // thread that settles does not run the requests itself.
  for (auto& resume : waiting) resume();
}

// Loops because being resumed carries no result: the coroutine takes the lock again and reads the
// outcome for itself. This object must outlive each coroutine suspended here, since the wait
// refers to it by a plain this.
asio::awaitable<std::shared_ptr<HandlerHost>> DeferredHost::ready() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (host_) co_return host_;
      if (error_) std::rethrow_exception(error_);
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          // std::function needs a copyable callable while the completion handler can only be
          // moved, so the handler sits behind a shared pointer. It is invoked once.
          auto held = std::make_shared<decltype(handler)>(std::move(handler));
          std::function<void()> resume = [ex, held] { asio::post(ex, [held]() mutable { std::move(*held)(); }); };
          std::unique_lock lock(mu_);
          // The outcome may have been settled between the check above and this point. Testing
          // again under the lock that guards the push closes that gap; otherwise the waiter would
          // join a list that has already been swapped out, and nothing would resume it.
          if (host_ || error_) {
            lock.unlock();
            resume();
            return;
          }
          waiters_.push_back(std::move(resume));
        },
        asio::use_awaitable);
  }
}

HandlerHost& DeferredHost::current() {
  std::lock_guard lock(mu_);
  if (host_) return *host_;
  if (error_) std::rethrow_exception(error_);
  throw std::logic_error("the host context was reached before it was ready");
}

// Returns null both while the build is running and after it failed. Callers then take the waiting
// path, where ready() tells the two apart and rethrows a build error.
std::shared_ptr<HandlerHost> DeferredHost::provided() {
  std::lock_guard lock(mu_);
  return host_;
}

// Once the host is there, a request goes to it directly, without a coroutine
// of this forwarder's in between.
asio::awaitable<bool> DeferredHost::reconcile_plugins(change_watch::Look& look) {
  // The local pointer is gone before the caller awaits the returned awaitable; host_ keeps the
  // host alive meanwhile.
  if (auto host = provided()) return host->reconcile_plugins(look);
  return reconcile_when_ready(look);
}

// The look is held by reference across the wait, so the caller must keep it alive until this
// coroutine ends.
asio::awaitable<bool> DeferredHost::reconcile_when_ready(change_watch::Look& look) {
  auto host = co_await ready();
  co_return co_await host->reconcile_plugins(look);
}

bool DeferredHost::reconcile_needed(change_watch::Look& look) {
  if (auto host = provided()) return host->reconcile_needed(look);
  // Answering true sends the request on to reconcile_plugins, which waits for the host or throws
  // the build's error.
  return true;
}

json::array DeferredHost::list_tool_descriptors() { return current().list_tool_descriptors(); }
json::array DeferredHost::list_prompts() { return current().list_prompts(); }

std::expected<json::object, PromptError> DeferredHost::get_prompt(std::string_view name,
                                                                  const json::object& arguments) {
  return current().get_prompt(name, arguments);
}

asio::awaitable<json::value> DeferredHost::dispatch_and_record(std::string tool, json::value arguments,
                                                               std::shared_ptr<ProgressReporter> progress,
                                                               std::shared_ptr<plugins::loader::CancelSignal> cancel,
                                                               change_watch::Look& look) {
  if (auto host = provided())
    return host->dispatch_and_record(std::move(tool), std::move(arguments), std::move(progress), std::move(cancel),
                                     look);
  return dispatch_when_ready(std::move(tool), std::move(arguments), std::move(progress), std::move(cancel), look);
}

// Everything but the look is taken by value, so the coroutine frame owns the call's data while the
// host is still being built.
asio::awaitable<json::value> DeferredHost::dispatch_when_ready(std::string tool, json::value arguments,
                                                               std::shared_ptr<ProgressReporter> progress,
                                                               std::shared_ptr<plugins::loader::CancelSignal> cancel,
                                                               change_watch::Look& look) {
  auto host = co_await ready();
  co_return co_await host->dispatch_and_record(std::move(tool), std::move(arguments), std::move(progress),
                                               std::move(cancel), look);
}

bool DeferredHost::take_tools_list_changed() { return current().take_tools_list_changed(); }
mcp::mrtr::RequestStateStore& DeferredHost::request_state_store() { return current().request_state_store(); }

json::value DeferredHost::error_result(std::string_view error_class, std::string_view message) {
  return current().error_result(error_class, message);
}

std::optional<ElicitationRequest> DeferredHost::parse_needs_input(const json::value& result) {
  return current().parse_needs_input(result);
}

json::value DeferredHost::strip_needs_input(json::value result) { return current().strip_needs_input(std::move(result)); }

json::value DeferredHost::merge_input_response(const json::value& arguments, const json::value& answer) {
  return current().merge_input_response(arguments, answer);
}

json::array DeferredHost::list_host_resources() { return current().list_host_resources(); }

std::optional<json::object> DeferredHost::read_host_resource(std::string_view uri) {
  return current().read_host_resource(uri);
}

}  // namespace quillmere::host::mcp::server

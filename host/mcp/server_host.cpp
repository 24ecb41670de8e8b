#include "host/mcp/server_host.hpp"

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
  explicit ContextHost(std::shared_ptr<context::HostContext> ctx) : ctx_(std::move(ctx)) {}

  asio::awaitable<bool> reconcile_plugins() override { co_return co_await ctx_->reconcile_plugins(); }
  json::array list_tool_descriptors() override { return ctx_->list_tool_descriptors(); }
  json::array list_prompts() override { return context::list_prompts(*ctx_); }
  std::expected<json::object, PromptError> get_prompt(std::string_view name, const json::object& arguments) override {
    auto r = context::get_prompt(*ctx_, name, arguments);
    if (r) return std::move(*r);
    return std::unexpected(PromptError{r.error().kind == context::PromptError::Kind::MissingArgument
                                           ? PromptError::Kind::MissingArgument
                                           : PromptError::Kind::NotFound,
                                       r.error().argument});
  }
  asio::awaitable<json::value> dispatch_and_record(std::string tool, json::value arguments,
                                                   std::shared_ptr<ProgressReporter> progress,
                                                   std::shared_ptr<plugins::loader::CancelSignal> cancel) override {
    context::RequestContext request{std::move(progress), std::move(cancel)};
    json::object result = co_await context::dispatch_and_record(ctx_, std::move(tool), std::move(arguments), request);
    co_return json::value(std::move(result));
  }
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

}  // namespace quillmere::host::mcp::server

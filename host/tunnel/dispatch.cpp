/*
 * Answers one MCP request by comparing its method name down a chain of early returns. `initialize`
 * and `ping` are answered first; every other method, known or not, must then pass the era check. A
 * tool call goes through the outer check before the recorded dispatch, and both read the approval
 * files through the same `Look`. Protocol errors leave as the unexpected side of `Outcome`, while
 * a call refused by the outer check is an ordinary result.
 */
#include "host/tunnel/dispatch.hpp"

#include <boost/json.hpp>

#include "common/log.hpp"
#include "host/change_watch.hpp"
#include "host/context/context.hpp"
#include "host/mcp/era.hpp"
#include "host/plugins/loader/loader.hpp"
#include "host/tunnel/server.hpp"
#include "host/tunnel/tunnel.hpp"

namespace quillmere::host::tunnel::dispatch {

namespace asio = boost::asio;
namespace json = boost::json;
using mcp::mcp_session::IncomingRequest;
using mcp::mcp_session::Outcome;

namespace {

// The revision a request's `_meta` declares, when it is a string.
std::optional<std::string> declared_revision(const IncomingRequest& r) {
  // A revision of another type, such as a number, counts as none declared.
  if (const auto* meta = r.meta())
    if (const auto* v = meta->if_contains(mcp::era::kMetaProtocolVersion); v && v->is_string())
      return std::string(v->get_string());
  return std::nullopt;
}

Outcome error(std::int32_t code, std::string message, std::optional<json::value> data = std::nullopt) {
  return std::unexpected(mcp::jsonrpc::ErrorObject{code, std::move(message), std::move(data)});
}

}  // namespace

TunnelHandler::TunnelHandler(std::shared_ptr<context::HostContext> context, bool modern_only, bool modern_gate,
                             std::string subject)
    : context_(std::move(context)), modern_only_(modern_only), modern_gate_(modern_gate), subject_(std::move(subject)) {}

asio::awaitable<Outcome> TunnelHandler::handle(const IncomingRequest& r) {
  const std::string& method = r.method;
  if (method == "initialize") {
    json::object result = server::build_tunnel_server_info();
    // Parameters that are no object, or a revision that is no string, leave the server
    // information's own revision in place.
    if (r.params.is_object())
      if (const auto* v = r.params.get_object().if_contains("protocolVersion"); v && v->is_string()) {
        const std::string_view requested = v->get_string();
        for (auto known : mcp::era::kSupportedRevisions)
          if (known == requested) result["protocolVersion"] = requested;
      }
    // Comes after the echo so that it wins over whatever revision the client requested.
    if (modern_only_) result["protocolVersion"] = mcp::era::kModernRevision;
    co_return result;
  }
  if (method == "ping") co_return json::object();

  // The era of every other request: a modern `_meta` revision is refused
  // while the modern gate is closed; no revision was negotiated.
  const auto declared = declared_revision(r);
  // Runs before the method is looked at further, so an unknown method with a refused revision gets
  // the era error, not `kMethodNotFound`.
  if (auto era_check = mcp::era::request_era(declared, std::nullopt, modern_gate_); !era_check)
    co_return std::unexpected(std::move(era_check.error()));

  if (method == "server/discover") {
    common::log::warn(kLogTarget, "remote tunnel refused server/discover: G-MOD-TUNNEL is closed",
                      {{"declared_protocol", declared.value_or("")}});
    co_return error(mcp::jsonrpc::kMethodNotFound, "server/discover");
  }

  if (method == "tools/list") {
    // A missing, null or empty cursor asks for the first page and is accepted; "abc" or 3 is
    // refused, with the value sent back in the error's data.
    if (r.params.is_object())
      if (const auto* c = r.params.get_object().if_contains("cursor"); c && !(c->is_string() && c->get_string().empty()) && !c->is_null()) {
        json::object data;
        data.emplace("cursor", *c);
        co_return error(mcp::jsonrpc::kInvalidParams,
                        "unknown pagination cursor: the tunnel returns a single complete page with no nextCursor",
                        json::value(std::move(data)));
      }
    json::object result;
    result.emplace("tools", context_->list_tool_descriptors());
    co_return result;
  }

  if (method == "tools/call") {
    std::string tool;
    // Stays null when the request has no arguments, and goes to the outer check and the dispatch
    // in that form.
    json::value arguments = nullptr;
    if (r.params.is_object()) {
      const auto& p = r.params.get_object();
      if (const auto* n = p.if_contains("name"); n && n->is_string()) tool = std::string(n->get_string());
      if (const auto* a = p.if_contains("arguments")) arguments = *a;
    }
    // Covers a missing name, an empty one and one that is no string, since each leaves `tool`
    // empty.
    if (tool.empty()) co_return error(mcp::jsonrpc::kInvalidParams, "tools/call requires a tool name");
    // One look at the approval files for the outer check and the dispatch.
    change_watch::Look look;
    // Must precede the dispatch, which takes `tool` and `arguments` by move.
    if (auto refusal = outer_check(*context_, tool, arguments, look)) {
      common::log::warn(kLogTarget, "remote outer check refused a tools/call",
                        {{"tool", tool}, {"class", std::string(refusal->log_class())}});
      co_return json::value(outer_refusal_result(*refusal));
    }
    context::RequestContext request;
    // Passes the request's cancellation on, so that a dropped connection reaches the running tool
    // call.
    request.cancel = r.cancel;
    // Points into this coroutine's frame, which outlives the awaited dispatch; the pointer must
    // not be kept beyond that.
    request.look = &look;
    request.remote_subject = subject_;
    auto result = co_await context::dispatch_and_record(context_, std::move(tool), std::move(arguments), std::move(request));
    co_return json::value(std::move(result));
  }

  co_return error(mcp::jsonrpc::kMethodNotFound, "Method not found");
}

}  // namespace quillmere::host::tunnel::dispatch

#include "host/tunnel/admission.hpp"

#include <atomic>
#include <deque>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "common/log.hpp"
#include "host/context/context.hpp"
#include "host/mcp/era.hpp"
#include "host/mcp/jsonrpc.hpp"
#include "host/mcp/mcp_session.hpp"
#include "host/runtime.hpp"
#include "host/mcp/server_jsonrpc.hpp"
#include "host/tunnel/capacity.hpp"
#include "host/tunnel/dispatch.hpp"
#include "host/tunnel/oidc.hpp"
#include "host/tunnel/server.hpp"
#include "host/tunnel/tunnel.hpp"

namespace quillmere::host::tunnel::server {

namespace asio = boost::asio;
namespace json = boost::json;
using http_server::Reply;
using http_server::Response;

namespace {

constexpr std::string_view kTransportLabel = "remote-tunnel";

// Carries the one message of a stateless request into its session and the
// answer out. Lines other than the answer (there are none on the tunnel:
// no progress, no requests to the client) are dropped.
class OneShotTransport final : public mcp::mcp_session::Transport {
 public:
  OneShotTransport(asio::any_io_executor ex, mcp::jsonrpc::Message message)
      : message_(std::move(message)),
        in_(std::make_shared<mcp::mcp_session::Wakeup>(ex)),
        out_(std::make_shared<mcp::mcp_session::Wakeup>(ex)) {}

  asio::awaitable<std::optional<mcp::jsonrpc::Message>> receive() override {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (message_) {
          auto m = std::move(*message_);
          message_.reset();
          co_return m;
        }
        if (closed_) co_return std::nullopt;
      }
      co_await in_->wait();
    }
  }

  asio::awaitable<bool> send_line(std::string line) override {
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    if (ec || !v.is_object() || v.get_object().contains("method") || !v.get_object().contains("id")) co_return true;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return false;
      answer_ = std::move(line);
      closed_ = true;
    }
    in_->notify();
    out_->notify();
    co_return true;
  }

  // Ends the session: its running request is cancelled.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    in_->notify();
    out_->notify();
  }

  // The answer line once written; nothing when the session ended without one.
  asio::awaitable<std::optional<std::string>> answer() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (answer_) co_return std::move(answer_);
        if (closed_) co_return std::nullopt;
      }
      co_await out_->wait();
    }
  }

 private:
  std::mutex mu_;
  std::optional<mcp::jsonrpc::Message> message_;
  bool closed_ = false;
  std::optional<std::string> answer_;
  std::shared_ptr<mcp::mcp_session::Wakeup> in_;
  std::shared_ptr<mcp::mcp_session::Wakeup> out_;
};

void warn(std::string_view message) { common::log::warn(kLogTarget, message); }

bool printable(std::optional<std::string_view> v) { return v && visible_ascii_or_tab(*v); }

}  // namespace

// ---- the MCP service -------------------------------------------------------------------------------

McpService::McpService(asio::any_io_executor executor, std::shared_ptr<context::HostContext> context, bool modern_only,
                       bool modern_gate)
    : executor_(std::move(executor)), context_(std::move(context)), modern_only_(modern_only), modern_gate_(modern_gate) {}

asio::awaitable<Response> McpService::handle(std::string body, std::shared_ptr<http_server::Abandon> abandon,
                                             std::string subject) {
  auto classified = mcp::jsonrpc::read_message(body);
  if (std::holds_alternative<mcp::jsonrpc::NotJson>(classified)) {
    const mcp::jsonrpc::Message m = mcp::jsonrpc::ErrorResponse{json::value(nullptr), {mcp::jsonrpc::kParseError, "Parse error", {}}};
    co_return Reply::json(400, mcp::jsonrpc::write_message(m));
  }
  if (auto* bad = std::get_if<mcp::jsonrpc::Invalid>(&classified))
    co_return Reply::json(400, mcp::jsonrpc::write_message(bad->answer));
  mcp::jsonrpc::Message message = std::move(std::get<mcp::jsonrpc::Message>(classified));
  // Notifications and answers have no session to reach: acknowledged.
  if (!mcp::jsonrpc::is_request(message)) co_return Reply::text(202, "");

  auto transport = std::make_shared<OneShotTransport>(executor_, std::move(message));
  auto session = mcp::mcp_session::Session::create(executor_, transport);
  auto handler = std::make_shared<dispatch::TunnelHandler>(context_, modern_only_, modern_gate_, std::move(subject));
  // No drain: a session ends only when its answer is out or its connection
  // was dropped, and then the request is cancelled at once.
  auto run = [session, handler]() -> asio::awaitable<void> {
    try {
      co_await session->run(handler, std::chrono::steady_clock::duration::zero());
    } catch (const std::exception& e) {
      common::log::error(kLogTarget, std::string("a tunnel MCP request failed: ") + e.what());
    }
  };
  auto ended = [transport](std::exception_ptr) { transport->close(); };
  asio::co_spawn(executor_, run, ended);
  auto cancel = [transport] { transport->close(); };
  if (abandon) abandon->on_fire(cancel);
  auto line = co_await transport->answer();
  if (!line) co_return Reply::json(503, R"({"error":"overloaded","message":"the request ended before its answer"})");
  co_return Reply::json(200, std::move(*line));
}

std::shared_ptr<McpService> build_mcp_service(asio::any_io_executor executor, std::shared_ptr<context::HostContext> context) {
  return std::make_shared<McpService>(std::move(executor), std::move(context));
}

// ---- admission -------------------------------------------------------------------------------------

asio::awaitable<Response> admit_request(const http_server::Request& request, http_server::Body& body,
                                        std::shared_ptr<const RequestContext> ctx) {
  TunnelBudgets& budgets = *ctx->budgets;
  // 1. Header size (names plus values).
  // A refusal before the body is read closes the connection after it, so an
  // unread (maybe never-ending) body is not waited for.
  const auto closing = [](Reply r) {
    r.close = true;
    return r;
  };
  if (header_bytes(request.headers) > budgets.header_cap) co_return closing(header_fields_too_large());

  // 2. Fixed documents and unknown paths: no permit, no body, no token.
  const bool get = request.method == "GET";
  if (is_protected_resource_path(request.path))
    co_return get ? protected_resource_response(*ctx->policy) : post_only();
  if (request.path == "/healthz") co_return get ? health_ok() : post_only();
  if (is_authorization_server_path(request.path))
    co_return get ? authorization_server_response(*ctx->policy) : post_only();
  if (request.path != "/mcp") co_return not_found();

  // 3-5. Method, media type and Origin, read from the head.
  if (!is_post(request.method)) co_return closing(post_only());
  auto content_type = request.header("content-type");
  if (!is_json_content_type(printable(content_type) ? content_type : std::nullopt))
    co_return closing(unsupported_media_type());
  if (printable(request.header("origin"))) co_return closing(forbidden("origin not allowed"));

  // 6. A bearer must be there. It is judged before the request holds an
  // in-flight permit or has its body read, so that a caller without one
  // cannot keep the permits of authenticated callers busy with slow bodies.
  auto token = bearer_from_authorization(request.headers);
  if (!token) co_return closing(token_required(resource_metadata_url(request.headers)));

  // 7. The shared pre-authentication budget, spent before any verification.
  if (!capacity::take_preauth_token(budgets)) {
    warn("remote tunnel: pre-auth validation budget exceeded ⇒ 429");
    co_return closing(rate_limited());
  }

  // 8-10. Verification, the subject set, the subject's own budget.
  auto verified = co_await oidc::verify_bearer(*ctx->verifier, std::move(*token));
  if (!verified) co_return closing(token_rejected());
  if (!ctx->policy->has_subject(verified->subject)) co_return closing(forbidden("subject not authorized"));
  request.mark_trusted();
  if (!capacity::take_subject_token(budgets.subjects, verified->subject, budgets.now())) {
    warn("remote tunnel: per-subject request budget exceeded ⇒ 429");
    co_return closing(rate_limited());
  }

  // 11. In-flight ceiling, for authenticated requests only: tried, never
  // waited for; held until the answer is ready.
  auto permit = budgets.in_flight.try_take();
  if (!permit) {
    warn("remote tunnel: in-flight concurrency ceiling reached ⇒ 503");
    co_return closing(overloaded());
  }

  // 12. The whole body, at most 1 MiB, within 15 s of the start of the read.
  body.set_deadline(std::chrono::steady_clock::now() + budgets.body_completion_timeout);
  auto read = co_await body.read(kBodyLimit);
  if (!read) {
    switch (http_server::body_error_status(read.error())) {
      case 408:
        warn("remote tunnel: request body exceeded the completion timeout ⇒ 408");
        co_return request_timeout();
      case 413: co_return payload_too_large();
      case 400: co_return invalid_request("the request body is malformed or incomplete");
      default: co_return internal_error();
    }
  }
  std::string text = std::move(*read);

  // 13. Batching.
  if (looks_like_batch(text)) co_return invalid_request("JSON-RPC batching is not supported");

  // 14-16. One strict JSON value, an object with a string `method` the tunnel serves.
  auto parsed = oidc::read_strict_json(text);
  if (!parsed) co_return invalid_request("malformed or duplicate-keyed JSON body");
  const json::value* method = parsed->is_object() ? parsed->get_object().if_contains("method") : nullptr;
  if (!method || !method->is_string()) co_return invalid_request("missing JSON-RPC method");
  if (!method_allowed(method->get_string())) co_return method_unavailable();

  // 17. The era gate: modern-only off, the modern gate closed.
  mcp::era::HttpHeaders headers = request.headers;
  auto gated = mcp::era::gate_http_request(headers, std::move(text), ctx->modern_only, ctx->modern_gate, kTransportLabel);
  if (!gated) {
    host::mcp::server::count_error_response(kTransportLabel, gated.error().error);
    co_return jsonrpc_refusal(gated.error());
  }

  // 18. The MCP service answers, for the verified subject.
  co_return co_await ctx->service->handle(std::move(*gated), request.abandon, std::move(verified->subject));
}

http_server::Options connection_options(const TunnelBudgets& budgets) {
  http_server::Options o;
  o.name = "remote tunnel";
  o.log_target = std::string(kLogTarget);
  o.head_limit = kParserHeadLimit;
  o.max_header_fields = kMaxHeaderFields;
  o.head_deadline = budgets.header_read_timeout;
  o.body_limit = kBodyLimit;
  // The body's own 15 s deadline comes first.
  o.io_deadline = std::chrono::seconds(30);
  // One connection per permit. At the cap a connection that never carried
  // an admitted bearer gives its place (and permit) to the newcomer, so that
  // idle or slow callers cannot keep a valid caller waiting.
  o.max_connections = budgets.connections.total();
  o.evict_untrusted_at_cap = true;
  o.pause_on_every_accept_error = true;
  o.connection_lifetime = budgets.connection_lifetime;
  const auto ceiling = std::to_string(budgets.connection_lifetime.count()) + "s";
  o.on_lifetime_exceeded = [ceiling] {
    warn("remote tunnel: connection exceeded the " + ceiling + " lifetime ceiling — dropping to free its permit.");
  };
  return o;
}

}  // namespace quillmere::host::tunnel::server

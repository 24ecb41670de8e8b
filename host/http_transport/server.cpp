#include "host/http_transport/server.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/json.hpp>

#include <boost/json.hpp>

#include "common/log.hpp"
#include "common/json_exact.hpp"
#include "host/mcp/era.hpp"
#include "host/runtime.hpp"
#include "host/http_server/local_guard.hpp"
#include "host/http_transport/http_transport.hpp"
#include "host/http_transport/mcp_service.hpp"
#include "host/http_transport/playground.hpp"
#include "host/mcp/server_jsonrpc.hpp"

namespace quillmere::host::http_transport::server {

namespace asio = boost::asio;
using http_server::Reply;
using http_server::Response;

// ---- Shutdown -----------------------------------------------------------------------------------

void Shutdown::fire() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    run.swap(waiters_);
  }
  for (auto& fn : run) fn();
}

bool Shutdown::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void Shutdown::on_fire(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!fired_) {
      waiters_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

// ---- Drain --------------------------------------------------------------------------------------

// Linked into the drain's list while held, so that a request entering or
// leaving costs no allocation beyond its ticket.
struct Drain::Ticket {
  std::shared_ptr<Drain> drain;
  std::shared_ptr<http_server::Abandon> abandon;
  Ticket* prev = nullptr;
  Ticket* next = nullptr;
  ~Ticket() {
    if (!drain) return;  // refused: never linked
    std::lock_guard lock(drain->mu_);
    --drain->in_flight_;
    (prev ? prev->next : drain->running_) = next;
    if (next) next->prev = prev;
  }
};

std::shared_ptr<void> Drain::enter(std::shared_ptr<http_server::Abandon> abandon) {
  auto ticket = std::make_shared<Ticket>();
  ticket->abandon = std::move(abandon);
  std::lock_guard lock(mu_);
  if (draining_) return nullptr;
  ++in_flight_;
  ticket->drain = shared_from_this();
  ticket->next = running_;
  if (running_) running_->prev = ticket.get();
  running_ = ticket.get();
  return ticket;
}

std::size_t Drain::cut_off() {
  std::vector<std::shared_ptr<http_server::Abandon>> cut;
  {
    std::lock_guard lock(mu_);
    for (Ticket* t = running_; t; t = t->next)
      if (t->abandon) cut.push_back(t->abandon);
  }
  // Fired outside the lock: a request's own handlers may end it, and its
  // ticket's release takes the lock.
  for (const auto& abandon : cut) abandon->fire();
  return cut.size();
}

void Drain::begin() {
  std::lock_guard lock(mu_);
  draining_ = true;
}

std::size_t Drain::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

asio::awaitable<bool> Drain::idle(std::chrono::steady_clock::duration bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (in_flight() == 0) co_return true;
    if (std::chrono::steady_clock::now() >= until) co_return false;
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// ---- checks -------------------------------------------------------------------------------------

Bearer check_bearer(std::optional<std::string_view> authorization, std::string_view expected) {
  if (!authorization || authorization->empty()) return Bearer::missing;
  const std::string_view v = *authorization;
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return Bearer::invalid;
  if (v.size() < 7 || !(v.starts_with("Bearer ") || v.starts_with("bearer "))) return Bearer::missing;
  const std::string_view token = v.substr(7);
  if (token.size() != expected.size()) return Bearer::invalid;
  // Every byte is compared, and the differences are combined through a
  // volatile, so the time taken does not depend on where they differ.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(token[i]) ^ static_cast<unsigned char>(expected[i])));
  return diff == 0 ? Bearer::valid : Bearer::invalid;
}

std::vector<std::string> local_origins(std::uint16_t port) { return http_server::local_guard::loopback_pages(port).origins; }

bool host_allowed(std::optional<std::string_view> host, std::uint16_t port) {
  return http_server::local_guard::host_allowed(host, http_server::local_guard::loopback_pages(port));
}

bool version_header_supported(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  for (auto r : mcp::era::kSupportedRevisions)
    if (value == r) return true;
  // A later revision is the era gate's to refuse, with its own answers.
  return mcp::era::is_modern(value);
}

// ---- builders -----------------------------------------------------------------------------------

Reply static_json_response(unsigned status, std::string_view body) { return Reply::json(status, std::string(body)); }

Reply text_response(unsigned status, std::string body) { return Reply::text(status, std::move(body)); }

Reply jsonrpc_refusal_response(const mcp::jsonrpc::ErrorResponse& response) {
  auto text = host::mcp::server::jsonrpc_error_json(response);
  if (!text) {
    common::log::error(kTarget, "failed to serialise a JSON-RPC refusal: " + text.error());
    return Reply::text(500, "Internal Server Error");
  }
  return Reply::json(400, std::move(*text));
}

http_server::Options server_options() {
  http_server::Options o;
  o.name = "HTTP/SSE transport";
  o.log_target = std::string(kTarget);
  o.body_limit = kBodyCap;
  o.body_deadline = kBodyDeadline;
  o.max_connections = kMaxConnections;
  // A client that presented the bearer keeps its connection when the cap is
  // reached; idle connections that never did make room.
  o.evict_untrusted_at_cap = true;
  return o;
}

// ---- routing ------------------------------------------------------------------------------------

namespace {

asio::awaitable<Response> route_http(const http_server::Request& req, http_server::Body& body,
                                     const HttpServiceState& state, std::shared_ptr<void>& ticket);

// A refusal of an unauthenticated request: its body is never read, not even
// drained; the connection closes after the answer.
Reply refusal(unsigned status, std::string_view body) {
  Reply r = static_json_response(status, body);
  r.close = true;
  return r;
}

// The id of the POSTed request, when the body is one; a JSON null otherwise.
boost::json::value request_id_of(std::string_view body) {
  auto v = common::json_exact::read(body);
  if (!v || !v->is_object()) return nullptr;
  const auto* id = v->as_object().if_contains("id");
  return id && (id->is_string() || id->is_number()) ? *id : boost::json::value(nullptr);
}

// 400 with the unsupported-revision error naming the header's value.
Reply version_refusal(std::string_view header, boost::json::value id) {
  mcp::jsonrpc::ErrorResponse refusal{std::move(id), mcp::era::unsupported_version_error(header)};
  host::mcp::server::count_error_response(kEraLabel, refusal.error);
  return jsonrpc_refusal_response(refusal);
}

}  // namespace

asio::awaitable<Response> handle_http(const http_server::Request& req, http_server::Body& body,
                                      const HttpServiceState& state) {
  // 1. Health probe: before the loopback checks, so that a probe with any
  // Host header or none (HTTP/1.0) is answered.
  if (req.method == "GET" && req.path == "/healthz") co_return static_json_response(200, kHealthBody);
  // A session's event stream (GET /mcp) holds no answer a shutdown must wait
  // for: it is told to end when the server stops. Every other request is
  // counted, and refused once the shutdown's drain began.
  std::shared_ptr<void> ticket;
  if (!(req.method == "GET" && req.path == "/mcp")) {
    ticket = state.drain->enter(req.abandon);
    if (!ticket) {
      Reply r = static_json_response(503, kShuttingDownBody);
      r.close = true;
      co_return r;
    }
  }
  Response response = co_await route_http(req, body, state, ticket);
  if (ticket && req.abandon && req.abandon->fired()) {
    // A request the shutdown cut off (a connection that went away takes
    // nothing) is answered what its route made of it, when that is an answer:
    // the outcome of a call that reached its plugin (a change that ran, or
    // may have run, must not be invited to a retry). One that ended without
    // an answer (cancelled before it came to anything, or its session ended
    // first) is told that the transport is shutting down. The connection
    // closes after either.
    if (auto* reply = std::get_if<Reply>(&response)) {
      if (reply->status / 100 == 2 && !reply->body.empty()) {
        reply->close = true;
        co_return response;
      }
      Reply r = static_json_response(503, kShuttingDownBody);
      r.close = true;
      co_return r;
    }
  }
  if (auto* stream = std::get_if<http_server::StreamReply>(&response); stream && ticket) {
    // An answer sent as an event stream is in progress until its last event.
    stream->produce = [inner = std::move(stream->produce), ticket](http_server::StreamWriter& w) -> asio::awaitable<void> {
      if (inner) co_await inner(w);
    };
  }
  co_return response;
}

namespace {

// A `subscriptions/listen` request: it lasts until its client or its session
// ends it, so it is no work a shutdown waits for.
bool is_listen(std::string_view body) {
  if (body.find("subscriptions/listen") == std::string_view::npos) return false;
  const auto v = common::json_exact::read(body);
  if (!v || !v->is_object()) return false;
  const auto* method = v->get_object().if_contains("method");
  return method && method->is_string() && method->get_string() == "subscriptions/listen";
}

asio::awaitable<Response> route_http(const http_server::Request& req, http_server::Body& body,
                                     const HttpServiceState& state, std::shared_ptr<void>& ticket) {
  // The loopback checks come before anything else.
  if (!http_server::local_guard::host_allowed(http_server::local_guard::single_host(req.headers), state.surface))
    co_return refusal(403, kInvalidHostBody);
  const bool mcp_path = req.path == "/mcp";
  if ((mcp_path || playground::is_playground_path(req.path)) &&
      !http_server::local_guard::origin_allowed(req.headers, state.surface))
    co_return refusal(403, kInvalidOriginBody);

  // 2. Open playground pages.
  if (state.playground && playground::is_public_asset(req.method, req.path))
    co_return co_await playground::handle_playground(req, body, *state.tools, state.playground_allow_writes);
  // 3. Preflight.
  if (req.method == "OPTIONS" && playground::is_playground_path(req.path)) co_return playground::preflight_response();
  // 4. Bearer.
  switch (check_bearer(req.header("authorization"), state.bearer_token)) {
    case Bearer::missing: {
      Reply r = refusal(401, kMissingBearerBody);
      r.headers.emplace_back("WWW-Authenticate", "Bearer");
      co_return r;
    }
    case Bearer::invalid: co_return refusal(403, kInvalidBearerBody);
    case Bearer::valid: req.mark_trusted(); break;
  }
  // 5. Authenticated playground.
  if (state.playground && playground::is_playground_path(req.path))
    co_return co_await playground::handle_playground(req, body, *state.tools, state.playground_allow_writes);
  // 6. MCP.
  if (mcp_path) {
    const auto version = req.header("mcp-protocol-version");
    const bool version_ok = !version || version_header_supported(*version);
    if (req.method != "POST") {
      if (!version_ok) co_return version_refusal(*version, nullptr);
      co_return co_await state.mcp->handle(req, req.headers, {});
    }
    auto bytes = co_await body.read(kBodyCap);
    if (!bytes) {
      // The client's faults are told from this side's; the connection closes.
      const unsigned status = http_server::body_error_status(bytes.error());
      Reply r = status == 413   ? text_response(413, std::string(kPayloadTooLarge))
                : status == 400 ? text_response(400, std::string(kMalformedBody))
                : status == 408 ? text_response(408, std::string(kBodyTimedOut))
                                : text_response(500, "Failed to read request body: " + bytes.error().message);
      r.close = true;
      co_return r;
    }
    if (!version_ok) co_return version_refusal(*version, request_id_of(*bytes));
    // The request's own headers, unless the era gate changes them (an
    // initialize it clamps): no copy for the other requests.
    std::optional<http_server::Headers> rewritten;
    auto gated = mcp::era::gate_http_request(req.headers, rewritten, std::move(*bytes), state.modern_only,
                                             state.accept_modern, kEraLabel);
    if (!gated) {
      host::mcp::server::count_error_response(kEraLabel, gated.error().error);
      co_return jsonrpc_refusal_response(gated.error());
    }
    if (is_listen(*gated)) ticket.reset();
    co_return co_await state.mcp->handle(req, rewritten ? *rewritten : req.headers, std::move(*gated));
  }
  // 7. Anything else.
  co_return static_json_response(404, kNotFoundBody);
}

}  // namespace

// ---- watchers -----------------------------------------------------------------------------------

std::shared_ptr<void> spawn_shutdown_watch(asio::any_io_executor executor, std::shared_ptr<Shutdown> shutdown) {
  auto signals = std::make_shared<asio::signal_set>(executor);
  boost::system::error_code ec;
  signals->add(SIGINT, ec);
  // A failure of either leaves SIGINT alone. SIGHUP (the terminal went away)
  // stops the server as SIGTERM does, with its plugins' process groups.
  signals->add(SIGTERM, ec);
  signals->add(SIGHUP, ec);
  asio::co_spawn(
      executor,
      [signals, shutdown]() -> asio::awaitable<void> {
        auto [ec, number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
        // A repeated stop signal waits for the teardown rather than cutting it short.
        if (!ec) absorb_stop_signals();
        if (!shutdown->fired()) common::log::info(kTarget, "HTTP/SSE transport: shutdown signal received.");
        shutdown->fire();
        boost::system::error_code ignored;
        signals->cancel(ignored);
      },
      asio::detached);
  // Stopping otherwise (the parent went away) ends the wait, so that nothing
  // keeps the event loop from running dry; the handlers stay with the hold.
  std::weak_ptr<asio::signal_set> weak = signals;
  shutdown->on_fire([weak] {
    if (auto s = weak.lock()) {
      boost::system::error_code ignored;
      s->cancel(ignored);
    }
  });
  return signals;
}

void watch_parent_liveness(std::shared_ptr<Shutdown> shutdown) {
  // A blocking read of standard input on a thread of its own: the descriptor
  // stays as inherited (a pipe from the app). The thread is left to the
  // process's end.
  std::thread([shutdown] {
    char byte;
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        common::log::info(kTarget, "HTTP/SSE transport: app parent-liveness pipe closed; shutting down.");
      } else {
        common::log::warn(kTarget, std::string("HTTP/SSE transport: parent-liveness pipe failed (") +
                                       std::strerror(errno) + "); shutting down.");
      }
      shutdown->fire();
      return;
    }
  }).detach();
}

bool app_managed() {
  const char* v = std::getenv("QUILLMERE_APP_MANAGED_HTTP");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace quillmere::host::http_transport::server

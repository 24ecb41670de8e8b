#pragma once
// Streamable HTTP for MCP over the session layer: one `mcp::mcp_session::Session`
// per MCP session, carried by an HTTP session transport.
//
//  - POST with an `initialize` creates a session; its answer carries the
//    session's `Mcp-Session-Id` (32 hex digits), which later requests send.
//    An unknown id is answered 404 with the JSON-RPC error "Session not
//    found". A request other than `initialize` without an id is served as a
//    one-request session without handshake.
//  - A POSTed request is answered with its one JSON answer
//    (`application/json`, one reply with its length) unless it needs an
//    event stream: a `tools/call` whose `Accept` lists `text/event-stream`
//    gets one when something comes before its answer (progress, a request
//    to the client such as `elicitation/create`, a notification), which then
//    rides the stream until the answer; a client whose `Accept` lists
//    `text/event-stream` and not JSON gets a stream for every request. A POST
//    of notifications or answers only is answered 202.
//  - GET opens the session's one standalone event stream (list changes, log
//    messages while no request stream is open); a second at the same time is
//    answered 409. DELETE ends the session.
//  - A request's id must not be that of a request of the session still in
//    flight: such a POST is answered 400 with the JSON-RPC error -32600 and
//    the earlier request runs on; an answer reaches only its own request.
//  - A request is cancelled by `notifications/cancelled`, and when its client
//    leaves before the answer: its connection closes (a JSON answer) or its
//    event stream is closed. Every exchange ends: a cancelled request's JSON
//    POST is answered 202 without a body, its event stream ends.
//  - Sessions are kept in memory for a bounded time: one with no request
//    answering and no stream open for `SessionLimits::idle` ends as a DELETE
//    would end it (its id is then answered 404). When `max_sessions` are
//    held, an `initialize` ends the session idle the longest, and is refused
//    503 when none is idle.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host/http_server/http_server.hpp"

namespace quillmere::host::mcp::mcp_session {
class RequestHandler;
}

namespace quillmere::host::http_transport::mcp_service {

// Makes the request handler of a new MCP session.
using HandlerFactory = std::function<std::shared_ptr<mcp::mcp_session::RequestHandler>()>;

// How long an idle session is kept, how many sessions are kept at most, and
// how often idle sessions are looked for.
inline constexpr std::chrono::minutes kSessionIdle{30};
inline constexpr std::size_t kMaxSessions = 1000;
inline constexpr std::chrono::seconds kSessionSweep{30};

struct SessionLimits {
  std::chrono::milliseconds idle = kSessionIdle;
  std::size_t max_sessions = kMaxSessions;
  std::chrono::milliseconds sweep_every = kSessionSweep;
};

// Threads: `executor` runs each session's own task (its end and drain) and
// the idle sweep. A request's exchange runs on the executor of the coroutine
// that calls `handle` (its connection's event loop), and so do its route's
// wake-ups and its answer; the session table, each session's routes and its
// request state are guarded by mutexes, so connections of one session may be
// served by different threads at once.
class McpService {
 public:
  McpService(boost::asio::any_io_executor executor, HandlerFactory factory, SessionLimits limits = {});
  ~McpService();
  McpService(const McpService&) = delete;
  McpService& operator=(const McpService&) = delete;

  // Answers one request on "/mcp". `body` is the (gated) body of a POST and
  // `headers` the request's headers as the era gate left them; GET and
  // DELETE carry no body.
  boost::asio::awaitable<http_server::Response> handle(const http_server::Request& request,
                                                       const http_server::Headers& headers, std::string body);
  // Ends every session (their streams end, their running requests are cancelled).
  void shutdown();
  // Waits until every session's run is over (a request cancelled at its end
  // has recorded its outcome), for `bound` at most; true when all are.
  boost::asio::awaitable<bool> sessions_ended_within(std::chrono::steady_clock::duration bound);
  std::size_t session_count() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A new session id: 16 random bytes as 32 lower-case hex digits.
std::string new_session_id();

}  // namespace quillmere::host::http_transport::mcp_service

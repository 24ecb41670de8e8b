#pragma once
// The host's HTTP/1.1 server layer. Every HTTP surface of the host (the local
// MCP transport and its playground, the local OAuth listener, the approval app
// server, the gateway, tunnel requests, the manage plane) mounts its routes on
// it, so none of them sees the HTTP library: they get a plain request and a
// body reader, and give back a plain reply or an event stream.
//
// The layer owns:
//  - the listener and its accept loop: accept errors never end it (a
//    per-connection error such as ECONNABORTED, EPROTO or a reset before
//    accept is logged and the loop goes on; a resource error, EMFILE, ENFILE,
//    ENOBUFS or ENOMEM, is logged once per burst and the loop pauses 100 ms
//    before accepting again);
//  - the connection loop: HTTP/1.1 with keep-alive (requests of one
//    connection are answered one after another; HTTP/2 is not offered), the
//    request head's size and deadline, the body's cap and total deadline, a
//    cap on open connections (the loop stops accepting while it is reached,
//    or turns away a connection that never carried an authenticated request
//    and waits for its client's head or body) and on the connections of one
//    peer address. A connection turned away at a cap is answered 503 with
//    `Retry-After` and `Connection: close`, never closed without a word;
//  - message framing: a `Transfer-Encoding` other than a single `chunked`
//    (or one on an HTTP/1.0 request) is refused and the connection closed,
//    as is a `Content-Length` beside it, so that no byte of a body can be
//    read as a request of its own;
//  - `Expect: 100-continue`, `Content-Length` of replies, chunked event
//    streams, and draining or closing after a body the route left unread;
//  - a graceful stop: no new connection or request is taken, the request in
//    progress is completed and its reply written, event streams are told to
//    end;
//  - per-server options (`Options`): the head's size and field count, the
//    deadlines, the body cap, the connection caps, an optional accept gate (a
//    ticket each connection holds until it ends) and an optional connection
//    lifetime ceiling, past which the connection is dropped and its request
//    abandoned (`Abandon`: no answer will be written).
//
// A route may also read a body chunk by chunk as it arrives instead of whole
// (host/http_server/http_body_stream.hpp, for uploads decoded straight into files).
//
// Mounting routes, in short:
//
//   http_server::Routes routes;
//   routes.on("GET", "/healthz", [](const Request&, Body&) -> asio::awaitable<Response> {
//     co_return Reply::json(200, R"({"status":"ok"})");
//   });
//   routes.prefix("/api/", api_handler);            // any method, longest prefix wins
//   routes.fallback(not_found_handler);             // default: 404 "Not Found"
//   http_server::Options opts;                      // per-server limits, log name
//   opts.name = "approval app server";
//   opts.body_limit = 64 * 1024;
//   auto server = http_server::Server::bind(executor, "127.0.0.1", port, opts, std::move(routes).handler());
//   if (!server) ... server.error().addr_in_use ...
//   co_await (*server)->run();                      // or (*server)->start() to run it detached
//   ...
//   (*server)->stop();                              // from any thread
//
// A route that needs its own order of decisions (as the MCP transport does)
// passes one `Handler` instead of a `Routes` table.
//
// Headers are kept as sent (name, value) in arrival order; names are matched
// ignoring case. Paths are compared exactly by `Routes` (case-sensitive, no
// percent-decoding, no folding of a trailing slash).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quillmere::host::http_server {

namespace asio = boost::asio;

// (name, value) pairs as sent, in order.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` (matched ignoring ASCII case).
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// Fired when the connection is dropped while its request is in progress (its
// lifetime ceiling passed, or the server was aborted): no answer will be
// written, so the route may give up its work. Any thread.
class Abandon {
 public:
  void fire();
  bool fired() const;
  // Runs `fn` once when fired; at once (on this thread) when it has been.
  void on_fire(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  std::vector<std::function<void()>> waiters_;
};

// One client connection as its requests' routes see it
// (`Request::connection`): it lives while the connection does and while a
// request of it is still being served, and tells who asked once it is gone.
class ConnectionScope {
 public:
  ConnectionScope() = default;
  ConnectionScope(const ConnectionScope&) = delete;
  ConnectionScope& operator=(const ConnectionScope&) = delete;
  // Runs `fn` once, when the connection and its last request are done (on
  // the thread that lets the scope go: the connection's own executor, unless
  // a route kept it longer).
  void at_end(std::function<void()> fn);
  ~ConnectionScope();

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> at_end_;
};

// One request's head.
struct Request {
  std::string method;  // as sent ("GET", "POST", ...)
  std::string target;  // the request-target as sent
  std::string path;    // the target up to the first '?'; an empty path is "/"
  std::string query;   // what follows the first '?' (without it); empty when none
  Headers headers;
  unsigned version = 11;  // 10 or 11
  std::string remote;     // the peer's address and port, "127.0.0.1:54321"
  // Fired when the request is abandoned (see `Abandon`); never null for a
  // request of the connection loop.
  std::shared_ptr<Abandon> abandon = std::make_shared<Abandon>();
  // Fired when the client of an HTTP/1.0 request ends its sending side while
  // the route runs. That is no leaving: such a client cannot be probed (no
  // interim answer may precede its answer), so it may still be reading, and
  // its answer is written. A route only withdraws what still waits for a
  // person's approval on its behalf; what runs goes on to its answer.
  // (An HTTP/1.1 client's end of sending is probed instead, and `abandon`
  // fires only when it has gone.) Never null for a request of the loop.
  std::shared_ptr<Abandon> sending_ended = std::make_shared<Abandon>();
  // Shared by every request of one connection: set once a route has
  // authenticated the caller (`mark_trusted`). Null outside the loop.
  std::shared_ptr<std::atomic<bool>> trusted;
  // The same for every request of one connection, and released when the
  // connection ends: what a route may key something kept per caller
  // connection on (through a weak pointer), and ask to be told of its end.
  // Null outside the loop.
  std::shared_ptr<ConnectionScope> connection;

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
  // Says that this connection carries an authenticated caller: at a
  // connection cap, connections never marked are dropped first (see
  // `Options::evict_untrusted_at_cap`).
  void mark_trusted() const {
    if (trusted) trusted->store(true);
  }
};

struct BodyError {
  enum class Kind {
    too_large,  // more than the cap was sent or announced
    malformed,  // the client's framing is broken (a bad chunk) or the body ended early
    timed_out,  // the body did not arrive within its deadline
    read_failed,  // anything else: a socket error, a body already refused
  };
  Kind kind = Kind::read_failed;
  // For too_large the limit in decimal; otherwise the reason ("end of
  // stream", "timed out", "bad chunk", ...).
  std::string message;
};

// The status that answers a body that could not be read: 413 for one over
// its cap, 400 for a malformed or short one, 408 for one past its deadline,
// 500 for a failure on this side.
unsigned body_error_status(const BodyError& error);

// The request body, read on demand by the route. A body that a route leaves
// unread is drained by the connection loop (up to the server's body cap;
// beyond that the connection is closed after the reply).
class Body {
 public:
  virtual ~Body() = default;
  // Reads the whole body. It fails with too_large as soon as more than
  // `limit` bytes (the server's `body_limit` when nothing is given) would be
  // held, or at once when `Content-Length` announces more; the connection is
  // then closed after the reply. Reading twice gives the empty body.
  virtual asio::awaitable<std::expected<std::string, BodyError>> read(std::optional<std::uint64_t> limit = {}) = 0;
  // The announced `Content-Length`; nothing for a chunked body or none.
  virtual std::optional<std::uint64_t> content_length() const = 0;
  // Ends reading at `at` on top of the server's body deadline: a body not
  // complete by then fails with timed_out. (A body that is not read from a
  // connection may ignore it.)
  virtual void set_deadline(std::chrono::steady_clock::time_point) {}
};

// A complete reply. The layer adds `Content-Length` (and `Connection: close`
// when it closes the connection); it adds no content type.
struct Reply {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // Close the connection after this reply.
  bool close = false;

  // `body` with `Content-Type: application/json`.
  static Reply json(unsigned status, std::string body);
  // `body` without a content type.
  static Reply text(unsigned status, std::string body);
};

// The writing side of an event stream, valid while the stream's producer runs.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends `data` to the client at once (one chunk). False when the client is
  // gone, the write failed or timed out, or the server is stopping.
  virtual asio::awaitable<bool> write(std::string data) = 0;
  // False once the client closed its side or the server is stopping.
  virtual bool open() const = 0;
  // Calls `fn` once (from the connection's executor) when the stream closes:
  // the client went away or the server is stopping; at once when it already
  // has. One callback is kept; a second call replaces the first.
  virtual void on_close(std::function<void()> fn) = 0;
};

// A reply whose body is produced over time (server-sent events). The head is
// written with `status` and `headers` (chunked on HTTP/1.1), then `produce`
// runs and writes; when it returns the stream ends and, on HTTP/1.1, the
// connection goes on with its next request.
struct StreamReply {
  unsigned status = 200;
  Headers headers;
  std::function<asio::awaitable<void>(StreamWriter&)> produce;
};

using Response = std::variant<Reply, StreamReply>;

// Answers one request. It never fails: every outcome is a response (an
// exception escaping it is logged and answered 500, and the connection is
// closed).
using Handler = std::function<asio::awaitable<Response>(const Request&, Body&)>;

// A route table: exact (method, path) routes first, then the longest
// matching path prefix (any method), then the fallback.
class Routes {
 public:
  Routes& on(std::string method, std::string path, Handler handler);
  Routes& prefix(std::string path_prefix, Handler handler);
  // Default: 404 with the text "Not Found".
  Routes& fallback(Handler handler);
  Handler handler() &&;

 private:
  struct Exact {
    std::string method;
    std::string path;
    Handler handler;
  };
  struct Prefix {
    std::string prefix;
    Handler handler;
  };
  std::vector<Exact> exact_;
  std::vector<Prefix> prefixes_;
  Handler fallback_;
};

// Per-server parameters.
struct Options {
  // Names the server in its log lines ("<name>: accept error: ...",
  // "<name>: connection closed: ...").
  std::string name = "HTTP server";
  std::string log_target = "quillmere_host::http_server";
  // When set, an accept error is logged with this message and the field
  // `error` instead of "<name>: accept error: <error>".
  std::string accept_error_message;
  // Largest request head (request line and headers); more is answered 431.
  std::size_t head_limit = 16 * 1024;
  // More header fields than this in one head is answered 431 and the
  // connection closed; 0 is no cap.
  std::size_t max_header_fields = 0;
  // Time allowed for a request head to arrive, from the connection's start or
  // the end of the previous reply (the keep-alive idle time too).
  std::chrono::milliseconds head_deadline{30'000};
  // When set, a kept-alive connection waits this long for the first byte of
  // its next request (then `head_deadline` for the whole head) instead of
  // `head_deadline` alone.
  std::optional<std::chrono::milliseconds> idle_deadline;
  // The body cap `Body::read` applies when given no limit of its own, and the
  // most the loop drains of a body left unread.
  std::uint64_t body_limit = 1024 * 1024;
  // Time allowed for one read of the body (each chunk) and for one write.
  std::chrono::milliseconds io_deadline{60'000};
  // Time allowed for a whole body, from the first read of it (by the route or
  // by the loop's drain): a body not complete by then fails with timed_out,
  // whatever pace its bytes arrive at.
  std::chrono::milliseconds body_deadline{60'000};
  // Open connections at most; the accept loop waits while they are all taken
  // (see `evict_untrusted_at_cap`).
  std::size_t max_connections = 512;
  // Open connections of one peer address at most; 0 is no cap. A connection
  // past it is answered 503 and closed (or, with `evict_untrusted_at_cap`,
  // takes the place of that peer's oldest untrusted connection).
  std::size_t max_connections_per_peer = 0;
  // At a cap, turn away the oldest connection that never carried a request a
  // route marked trusted (`Request::mark_trusted`) and waits for its client,
  // for a request head or for a body (one closing after its last answer goes
  // first, unanswered), instead of making the new connection wait: an
  // authenticated client then always gets a slot, whoever holds the others.
  bool evict_untrusted_at_cap = false;
  // The listen backlog; 0 is the system's largest.
  int backlog = 0;
  // An accept error that is neither a peer's nor a shortage of descriptors or
  // memory ends the accept loop, and `run` gives it back, instead of pausing
  // and trying again.
  bool end_on_accept_failure = false;
  // Every accept error is logged and followed by the 100 ms pause, a peer's
  // too.
  bool pause_on_every_accept_error = false;
  // When set, the accept loop awaits it before each accept. It yields a
  // ticket that the accepted connection holds until it ends (a failed accept
  // drops it at once), or null to end the loop. `stop` does not interrupt it:
  // the gate watches its own shutdown. With `evict_untrusted_at_cap`, a
  // connection accepted at `max_connections` turns one away first and then
  // awaits the gate, for the ticket that one gives back.
  std::function<asio::awaitable<std::shared_ptr<void>>()> accept_gate;
  // When set, a connection still open this long after it was accepted is
  // dropped: `on_lifetime_exceeded` is called, the request in progress is
  // abandoned (no answer), its ticket is released and the socket closed. A
  // graceful stop lifts the ceiling for the connections it is finishing.
  std::optional<std::chrono::milliseconds> connection_lifetime;
  std::function<void()> on_lifetime_exceeded;
  // When set, each accepted connection runs on the executor this gives
  // (called by the accept loop, once per connection) instead of a strand of
  // the server's executor. An executor of an io_context that one thread runs
  // keeps a request, everything its route awaits on that executor and its
  // answer on that thread: no hand-off between threads within a request.
  std::function<asio::any_io_executor()> connection_executor;
};

struct BindError {
  int code = 0;  // errno value
  bool addr_in_use = false;
  std::string message;  // the system's text
};

// What an accept error makes the loop do.
enum class AcceptErrorKind {
  per_connection,  // log, accept again at once
  resource,        // log once per burst, pause 100 ms
  other,           // log once per burst, pause 100 ms (or end the loop)
};
AcceptErrorKind classify_accept_error(int errno_value);

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Listens on `address` ("127.0.0.1", "::1", ...) at `port` (0: a free one).
  static std::expected<std::shared_ptr<Server>, BindError> bind(asio::any_io_executor executor, std::string_view address,
                                                               std::uint16_t port, Options options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port, read back from the listener.
  std::uint16_t port() const;
  // Accepts connections until `stop`; each connection runs as a task of its
  // own. Completes when the accept loop ended; connections may still be
  // finishing their request in progress. Gives the accept error that ended
  // the loop (only with `Options::end_on_accept_failure`), or none.
  asio::awaitable<std::error_code> run();
  // Runs `run()` as a detached task.
  void start();
  // Stops accepting and ends every connection gracefully. Any thread; more
  // than once is harmless.
  void stop();
  // Drops every open connection at once (their requests are abandoned); for
  // a graceful stop that ran out of time. Any thread.
  void abort();
  // Completes when no connection is open, or with false when `timeout`
  // passed first.
  asio::awaitable<bool> wait_closed(std::chrono::steady_clock::duration timeout);
  std::size_t open_connections() const;
  // The open connections waiting for a request head (their first, or the
  // next one on a kept-alive connection): the ones done with what they sent.
  std::size_t idle_connections() const;

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillmere::host::http_server

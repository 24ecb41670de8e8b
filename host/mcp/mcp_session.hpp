#pragma once
// One MCP session over a message transport: the serve loop, per-request
// coroutines with cancellation, progress tokens, requests from the server to
// the client matched by id, and one ordered output.
//
// The transport is an interface (receive one message, send one line), so the
// stdio line transport below and an HTTP front can both carry a session. On
// standard input/output a pipe or socket is waited on by the event loop; a
// terminal, a regular file or a device is read on a blocking thread.
//
// The MCP framework around it: JSON-RPC messages and the compact writer
// (host/mcp/jsonrpc.hpp), protocol eras and the stdio clamp (host/mcp/era.hpp), signed
// multi-round request state (host/mcp/mrtr.hpp), live list-change subscriptions
// (host/mcp/subscriptions.hpp), and the host's request handler over a session
// (host/mcp/server.hpp and its siblings).
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>

#include "host/mcp/jsonrpc.hpp"

namespace quillmere::host::plugins::loader {
class CancelSignal;
}

namespace quillmere::host::mcp::mcp_session {

namespace asio = boost::asio;

// A wake-up call that any thread may give and one coroutine awaits. A call
// given while nobody waits is kept for the next wait; waits may also return
// early, so a waiter re-checks its condition. Hold it in a shared_ptr.
class Wakeup {
 public:
  explicit Wakeup(asio::any_io_executor executor);
  void notify();
  // True when woken; false when `timeout` passed first.
  asio::awaitable<bool> wait(std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);

 private:
  std::mutex mu_;
  bool fired_ = false;
  asio::steady_timer timer_;
};

// Carries messages of one session.
class Transport {
 public:
  virtual ~Transport() = default;
  // The next message for the serve loop; nothing at the end of input.
  virtual asio::awaitable<std::optional<mcp::jsonrpc::Message>> receive() = 0;
  // Writes one line (one compact JSON message, without its line break) after
  // every line handed over before it, never interleaved with another line.
  // Completes when the line was written; false when the output is closed.
  virtual asio::awaitable<bool> send_line(std::string line) = 0;
  // The cancellation signal of request `id`, which is about to start, when
  // the transport keeps one for each request it carries (so that it can
  // cancel the request when its carrier goes away); null lets the session
  // make one.
  virtual std::shared_ptr<plugins::loader::CancelSignal> request_signal(const boost::json::value& id);
  // Told when request `id` ended without an answer (it was cancelled), so a
  // transport that holds an exchange open for it can end that exchange.
  virtual void request_unanswered(const boost::json::value& id);
  // Whether request `id`, which was cancelled, is still answered with what
  // its handler made of it: its carrier cut it off (its connection went, or
  // its server stops), not its client's `notifications/cancelled`, and a
  // client still there must learn whether a change ran. False by default.
  virtual bool answers_when_cancelled(const boost::json::value& id);
};

// One line per message over two inherited descriptors (standard input and
// output for the stdio server). On input a carriage return before the line
// feed and a byte-order mark opening a line are ignored and empty lines are
// skipped; a line that is not JSON is logged at debug level and skipped; JSON
// that is no JSON-RPC message (a batch included) is answered -32600 "Invalid
// request".
//
// Each side runs on the executor's event loop when its descriptor can wait
// there: a pipe is reopened as a non-blocking description of this process's
// own (the inherited one is left as it was: it may be shared), a socket is
// read and written with per-call non-blocking flags (its descriptor flags are
// put back when the transport goes). Anything else (a terminal, a regular
// file, /dev/null) keeps a blocking read on a thread of its own, and a
// blocking write on another.
class FdLineTransport final : public Transport {
 public:
  FdLineTransport(asio::any_io_executor executor, int in_fd, int out_fd);
  ~FdLineTransport() override;
  FdLineTransport(const FdLineTransport&) = delete;
  FdLineTransport& operator=(const FdLineTransport&) = delete;

  asio::awaitable<std::optional<mcp::jsonrpc::Message>> receive() override;
  asio::awaitable<bool> send_line(std::string line) override;
  // Ends the input as its end would (a server told to stop): the receive
  // waiting now and every later one yield nothing, lines not yet taken
  // included. Called on the executor's event loop.
  void end_input();
  // Calls `fn` once, on the executor's event loop, when nobody reads the
  // output any more (a pipe whose reading end was closed, a socket that hung
  // up): no answer can reach the client, which has left. Never for an output
  // that cannot tell without a write (a terminal, a file), nor once the
  // transport is gone. Called once, on the event loop.
  void on_output_closed(std::function<void()> fn);

  // Which sides run on the event loop (the others on threads).
  bool input_on_loop() const { return loop_in_ != nullptr; }
  bool output_on_loop() const { return loop_out_ != nullptr; }

  // The state the reader and writer threads share with the transport.
  struct Reader;
  struct Writer;
  // The event-loop sides.
  struct LoopInput;
  struct LoopOutput;
  struct OutputWatch;

 private:
  asio::awaitable<std::optional<std::string>> next_line();

  std::shared_ptr<Reader> reader_;
  std::shared_ptr<Writer> writer_;
  std::thread writer_thread_;
  std::unique_ptr<LoopInput> loop_in_;
  std::unique_ptr<LoopOutput> loop_out_;
  std::shared_ptr<OutputWatch> output_watch_;
  bool ended_ = false;
};

class Session;

// The -32600 text for a request whose id is that of a request of the same
// session still in flight.
inline constexpr std::string_view kIdInFlight = "Invalid request: the id is already used by a request in flight";

// What the request handler is given for one client request.
struct IncomingRequest {
  boost::json::value id;
  std::string method;
  // The request's params (an object, or null when absent or not an object).
  boost::json::value params;
  // Fired by the client's notifications/cancelled or by the session's end.
  std::shared_ptr<plugins::loader::CancelSignal> cancel;
  // `params._meta.progressToken` when it is a string or a number.
  std::optional<boost::json::value> progress_token;
  // The session (peer) the request arrived on.
  std::shared_ptr<Session> session;

  // `params._meta` when it is an object.
  const boost::json::object* meta() const;
};

using Outcome = std::expected<boost::json::value, mcp::jsonrpc::ErrorObject>;

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Answers one request; runs concurrently with the session's other requests.
  virtual asio::awaitable<Outcome> handle(const IncomingRequest& request) = 0;
};

// How a serve loop ended.
struct RunEnd {
  // False when input ended before any session opener (an `initialize`, or
  // a first request other than `ping`) arrived.
  bool opened = false;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  static std::shared_ptr<Session> create(asio::any_io_executor executor, std::shared_ptr<Transport> transport);

  // Serves until the transport's input ends. Before the session opens a
  // `ping` is answered here with an empty result; an `initialize` opens the
  // session (its params recorded); any other first request opens a
  // handshake-less session. Every request then runs on its own coroutine
  // through `handler`; the answer of a cancelled request is not sent (the
  // transport is told instead), and a request cancelled before it started
  // never reaches the handler. A request whose id is that of a request still
  // in flight is refused -32600; the earlier one runs on. At the
  // end every outstanding request to the client fails, running requests get
  // `drain` to finish (their answers are still written), then the rest are
  // cancelled and given up to 3 seconds more.
  asio::awaitable<RunEnd> run(std::shared_ptr<RequestHandler> handler,
                              std::chrono::steady_clock::duration drain = std::chrono::seconds(2));
  // Waits until no request runs, for `bound` at most; true when none does.
  asio::awaitable<bool> idle_within(std::chrono::steady_clock::duration bound);
  // Takes one message that the carrier hands over itself rather than
  // through the transport's `receive` (the HTTP front: each POST is served on
  // its connection's executor): what the serve loop does with a message
  // received, with a request run on the calling coroutine's executor. `run`
  // still serves until the transport's input ends, and ends the session.
  // False when the output is closed.
  asio::awaitable<bool> accept(std::shared_ptr<RequestHandler> handler, mcp::jsonrpc::Message message);

  // Sends a notification; false when the output is closed.
  asio::awaitable<bool> notify(std::string method, std::optional<boost::json::value> params = std::nullopt);
  // Sends a request to the client and awaits its answer without a deadline:
  // the result, or the failure's text (the client's error, an unwritable
  // output, or the end of the session).
  asio::awaitable<std::expected<boost::json::value, std::string>> request(std::string method,
                                                                          boost::json::value params);
  // Writes one message in order with every other output of the session.
  asio::awaitable<bool> send(const mcp::jsonrpc::Message& message);

  // The recorded params of the session's latest `initialize`.
  std::optional<boost::json::object> initialize_params() const;
  // `protocolVersion` of the recorded `initialize` when it is a string.
  std::optional<std::string> negotiated_protocol() const;
  // `capabilities` of the recorded `initialize` when it is an object.
  std::optional<boost::json::object> client_capabilities() const;
  bool handshake_less() const;
  bool opened() const;
  bool ended() const;

  // The session id given by an HTTP front; absent on standard input/output.
  std::optional<std::string> session_id() const;
  void set_session_id(std::string id);

  asio::any_io_executor executor() const { return executor_; }

 private:
  Session(asio::any_io_executor executor, std::shared_ptr<Transport> transport);
  // One message of the serve loop or of `accept`; a request runs on `executor`.
  asio::awaitable<bool> take(std::shared_ptr<RequestHandler> handler, mcp::jsonrpc::Message message,
                             asio::any_io_executor executor);
  // False when a request with the same id is in flight.
  bool start_request(std::shared_ptr<RequestHandler> handler, mcp::jsonrpc::Request request, asio::any_io_executor executor);
  void on_notification(const mcp::jsonrpc::Notification& n);
  void on_answer(const boost::json::value& id, std::expected<boost::json::value, std::string> answer);

  struct Pending;

  asio::any_io_executor executor_;
  std::shared_ptr<Transport> transport_;
  mutable std::mutex mu_;
  std::optional<boost::json::object> init_params_;
  bool opened_ = false;
  bool handshake_less_ = false;
  bool ended_ = false;
  std::optional<std::string> session_id_;
  // The requests in flight by id (compact JSON text); ids are unique here.
  std::map<std::string, std::shared_ptr<plugins::loader::CancelSignal>> running_;
  // The running requests the session's end cancelled (their answers are sent).
  std::set<const plugins::loader::CancelSignal*> cut_by_end_;
  // The session has ended: a request taken from now on waits for no approval.
  bool withdraw_new_ = false;
  std::size_t in_flight_ = 0;
  std::shared_ptr<Wakeup> idle_;
  std::int64_t next_out_id_ = 0;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
};

}  // namespace quillmere::host::mcp::mcp_session

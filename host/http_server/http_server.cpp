#include "host/http_server/http_server.hpp"
#include "host/http_server/http_body_stream.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/log.hpp"

namespace quillmere::host::http_server {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// What the request's `Transfer-Encoding` fields (all of them, in order) say
// about its framing.
enum class Framing { ok, bad, unsupported };

Framing transfer_coding_framing(const Headers& headers, unsigned version) {
  std::vector<std::string> codings;
  bool present = false;
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "transfer-encoding")) continue;
    present = true;
    std::string_view rest = value;
    for (;;) {
      const auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      if (auto semi = item.find(';'); semi != std::string_view::npos) item = item.substr(0, semi);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      std::string lower;
      for (char c : item) lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
      codings.push_back(std::move(lower));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!present) return Framing::ok;
  // An HTTP/1.0 message cannot be chunked; a body whose last coding is not
  // chunked has no length that can be found; chunked twice, or an empty
  // element, is not a coding this server reads.
  if (version < 11 || codings.empty() || codings.back() != "chunked") return Framing::bad;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i)
    if (codings[i].empty() || codings[i] == "chunked") return Framing::bad;
  return codings.size() == 1 ? Framing::ok : Framing::unsupported;
}

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

unsigned body_error_status(const BodyError& error) {
  switch (error.kind) {
    case BodyError::Kind::too_large: return 413;
    case BodyError::Kind::malformed: return 400;
    case BodyError::Kind::timed_out: return 408;
    case BodyError::Kind::read_failed: break;
  }
  return 500;
}

void Abandon::fire() {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    waiters.swap(waiters_);
  }
  for (auto& fn : waiters)
    if (fn) fn();
}

bool Abandon::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void Abandon::on_fire(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!fired_) {
      waiters_.push_back(std::move(fn));
      return;
    }
  }
  if (fn) fn();
}

void ConnectionScope::at_end(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  at_end_.push_back(std::move(fn));
}

ConnectionScope::~ConnectionScope() {
  for (auto& fn : at_end_) {
    try {
      if (fn) fn();
    } catch (...) {
      // A listener's failure is its own: the others are still told.
    }
  }
}

Reply Reply::json(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

Reply Reply::text(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// ---- Routes ----------------------------------------------------------------------------------------

Routes& Routes::on(std::string method, std::string path, Handler handler) {
  exact_.push_back({std::move(method), std::move(path), std::move(handler)});
  return *this;
}

Routes& Routes::prefix(std::string path_prefix, Handler handler) {
  prefixes_.push_back({std::move(path_prefix), std::move(handler)});
  return *this;
}

Routes& Routes::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

Handler Routes::handler() && {
  auto exact = std::make_shared<std::vector<Exact>>(std::move(exact_));
  auto prefixes = std::make_shared<std::vector<Prefix>>(std::move(prefixes_));
  // Longest prefix first, so that the first match is the longest.
  std::stable_sort(prefixes->begin(), prefixes->end(),
                   [](const Prefix& a, const Prefix& b) { return a.prefix.size() > b.prefix.size(); });
  Handler fallback = fallback_ ? std::move(fallback_) : Handler([](const Request&, Body&) -> asio::awaitable<Response> {
    co_return Reply::text(404, "Not Found");
  });
  return [exact, prefixes, fallback](const Request& req, Body& body) -> asio::awaitable<Response> {
    for (const auto& e : *exact)
      if (e.method == req.method && e.path == req.path) co_return co_await e.handler(req, body);
    for (const auto& p : *prefixes)
      if (req.path.starts_with(p.prefix)) co_return co_await p.handler(req, body);
    co_return co_await fallback(req, body);
  };
}

// ---- accept errors ---------------------------------------------------------------------------------

AcceptErrorKind classify_accept_error(int e) {
  switch (e) {
    case ECONNABORTED:
    case EPROTO:
    case ECONNRESET:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EOPNOTSUPP:
      return AcceptErrorKind::per_connection;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptErrorKind::resource;
    default:
      return AcceptErrorKind::other;
  }
}

// ---- the server ------------------------------------------------------------------------------------

namespace {
// The answer of a connection turned away at a cap: the client can tell it
// from a crash, and when to try again.
// How often a half-closed client is probed while its route or its event
// stream runs (a call waiting for its approval, say), so that a client that
// has closed since is found gone.
constexpr auto kHalfClosedProbeEvery = std::chrono::seconds(3);
// The probes: an interim answer, which an HTTP/1.1 client takes before any
// answer, asked for or not, as many as come; and, once an event stream's head
// is out, a comment line, which an event-stream client ignores.
constexpr std::string_view kInterimProbe = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kStreamProbe = ": keep-alive\n\n";
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}  // namespace

class Connection;

namespace {
// A request head's fields, kept in an arena of the connection's.
using HeadFields = http::basic_fields<std::pmr::polymorphic_allocator<char>>;
using RequestParser = http::parser<true, http::buffer_body, std::pmr::polymorphic_allocator<char>>;
}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::any_io_executor ex, Options o, Handler h)
      : base(ex), executor(asio::make_strand(ex)), acceptor(executor), options(std::move(o)), handler(std::move(h)) {}

  asio::any_io_executor base;      // connections get strands of their own on it
  asio::any_io_executor executor;  // the listener's strand
  tcp::acceptor acceptor;
  Options options;
  Handler handler;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> open{0};
  std::mutex mu;
  std::list<std::weak_ptr<Connection>> connections;
  // Under `mu`: connections counted against the caps (an evicted one no
  // longer counts while it closes), in all and per peer address.
  std::size_t held = 0;
  std::map<std::string, std::size_t> per_peer;

  asio::awaitable<std::error_code> accept_loop();
  void stop();
  // Under `mu`: turns away a connection that lingers after its last answer,
  // else the oldest one that waits for its client and never carried a
  // trusted request (of `peer` when given); false when there is none.
  bool evict_locked(const std::string* peer);
  std::shared_ptr<Connection> victim_locked(const std::string* peer);
  void release_locked(const std::string& peer);
};

namespace {

// The body of one request, read through the connection's parser.
class BodyImpl;

}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::Impl> server, tcp::socket socket)
      : server_(std::move(server)),
        strand_(socket.get_executor()),
        socket_(std::move(socket)),
        deadline_timer_(strand_) {
    error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) {
      peer_ = ep.address().to_string();
      remote_ = peer_ + ":" + std::to_string(ep.port());
    }
  }

  asio::awaitable<void> run();

  // From any thread: end gracefully.
  void stop() {
    asio::post(strand_, [self = shared_from_this()] {
      self->stopping_ = true;
      if (self->lifetime_timer_) self->lifetime_timer_->cancel();
      // The socket may be closed already (a deadline passed): never throw here.
      error_code ignored;
      if (self->idle_) self->socket_.cancel(ignored);
      self->close_stream();
    });
  }

  // Writes `answer` (if any) if the socket takes it at once, then closes.
  // What the client already sent is read off first: closing over unread
  // bytes would reset the connection, and the reset could destroy the answer
  // in flight.
  void refuse_now(std::string_view answer) {
    error_code ignored;
    socket_.non_blocking(true, ignored);
    const int fd = socket_.native_handle();
    if (!answer.empty()) ::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 4096> sink;
    for (int i = 0; i < 64 && ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0; ++i) {
    }
    socket_.close(ignored);
  }

  // From any thread: drop the connection now (see `drop_now`).
  void drop() {
    asio::post(strand_, [self = shared_from_this()] { self->drop_now(); });
  }

  // From any thread: the connection lost its slot at a cap. One that lingers
  // after its last answer is closed; one that still waits for its client (a
  // head or a body) and carries no trusted request is answered 503 and
  // closed; one that moved on in the meantime (its request went to its
  // route) finishes, no longer counted.
  void turn_away() {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->dropped_) return;
      if (self->lingering_) {
        self->refuse_now({});
      } else if (self->waits_untrusted()) {
        self->refuse_now(kBusyAnswer);
      } else {
        return;
      }
      self->drop_now();
    });
  }

  void set_ticket(std::shared_ptr<void> ticket) { ticket_ = std::move(ticket); }

  // Read by the accept loop (under the server's mutex) to choose a
  // connection to drop at a cap.
  const std::string& peer() const { return peer_; }
  bool evictable() const { return (lingering_.load() || waits_untrusted()) && !evicted_; }
  bool lingering() const { return lingering_.load(); }
  bool idle() const { return idle_.load(); }
  bool evicted_ = false;  // under the server's mutex
  // Set while the body of the request is read from the socket.
  void reading_body(bool on) { reading_body_ = on; }
  // The sum of the chunk sizes the current request's body announced so far.
  std::uint64_t chunks_announced() const { return chunk_sizes_.total; }
  // The connection's own read (the watch's, left in progress by the previous
  // request) is awaited before the body reader reads the socket itself: two
  // reads at once would race on the buffer, and the second one would never
  // learn of an end of stream the first one took. Once a read failed or the
  // stream ended, nothing more arrives.
  bool read_pending() const { return read_pending_; }
  asio::awaitable<void> settle_read() { co_await await_read(); }
  const error_code& read_error() const { return read_ec_; }

  // ---- used by the body reader and the stream writer (on the strand) ----
  const Options& options() const { return server_->options; }
  tcp::socket& socket() { return socket_; }
  beast::flat_buffer& buffer() { return buffer_; }
  asio::any_io_executor strand() const { return strand_; }
  bool stopping() const { return stopping_; }

  // Event stream state.
  bool stream_open() const { return streaming_ && !stream_closed_; }
  void on_stream_close(std::function<void()> fn) {
    if (stream_closed_ || stopping_) {
      if (fn) fn();
      return;
    }
    close_cb_ = std::move(fn);
  }
  void close_stream() {
    if (streaming_) stop_probe();
    if (!streaming_ || stream_closed_) return;
    stream_closed_ = true;
    if (auto fn = std::exchange(close_cb_, nullptr)) fn();
  }
  asio::awaitable<bool> stream_write(std::string data, bool chunked);

  // The request's body has been read whole: while its route still runs, the
  // connection reads on to notice the client going away.
  void body_read_whole() {
    if (in_route_ && !watching_) start_watch();
  }

  // The time the current step may take (a head, a write, the linger), or
  // none. One timer per connection carries it: moving the deadline is a
  // store, and the timer is set again only when it ends before the deadline.
  void set_deadline(std::optional<std::chrono::steady_clock::duration> d) {
    deadline_ = d ? std::chrono::steady_clock::now() + *d : std::chrono::steady_clock::time_point::max();
    if (deadline_ < armed_at_) arm_deadline(deadline_);
  }
  // The deadline passed: the socket was closed.
  bool timed_out() const { return timed_out_; }

 private:
  // Reads the socket while a route or an event stream runs, to notice the
  // client going away (see `on_read`). The read is left in progress when the
  // route ends: it is the first read of the next request.
  // A route or a stream that starts on a connection whose client already
  // ended its sending side (read with a pipelined request before it, or
  // between two requests) is told so at once: every request of a
  // connection is watched, not only the first.
  void start_watch() {
    watching_ = true;
    if (read_pending_) return;
    if (read_ec_)
      notice_read_end();
    else if (buffer_.size() < options().head_limit)
      start_read();
    else
      probe_half_closed(false);
  }
  void stop_watch() { watching_ = false; }
  // The watch met the end of the client's sending side, or a failure (see
  // `on_read`).
  void notice_read_end() {
    if (read_ec_ != asio::error::eof)
      client_left();
    else if (!streaming_ && in_route_ && request_version_ < 11)
      sending_ended();
    else
      probe_half_closed(true);
  }
  // The client of an HTTP/1.0 route ended its sending side: it may be
  // waiting for its answer, or gone; nothing can ask it which. The route is
  // told (`Request::sending_ended`) and its answer is written all the same;
  // a reset of the socket from now on is the client's leaving.
  void sending_ended() {
    if (current_sending_ended_) current_sending_ended_->fire();
    watch_for_reset();
  }
  // Waits, once per connection, for an error on the socket: the reset of a
  // client that closed. It completes without one when the socket is closed
  // at the end of the connection.
  void watch_for_reset() {
    if (waiting_for_error_) return;
    waiting_for_error_ = true;
    socket_.async_wait(tcp::socket::wait_error, [self = shared_from_this()](const error_code& ec) {
      if (!ec) self->client_left();
    });
  }
  // The client of a route or of an event stream ended its sending side
  // (`ended`), or may have: it may still be reading, or it may have closed
  // outright. A probe tells them apart: a client still there takes it, and
  // the socket of one that closed answers it with a reset, which the wait
  // for an error on the socket notices without a read. It is written at once
  // and then every kHalfClosedProbeEvery while the route or the stream runs:
  // a client may close after it read one. A route's probe is an interim
  // answer; a stream's, once its head is out, a comment line. (An HTTP/1.0
  // client cannot be sent an interim answer: the end of its sending side
  // during a route is told to the route, see `sending_ended`.)
  //
  // When the watch stopped reading because a head's worth of pipelined
  // bytes waits in the buffer (not `ended`), the end of the client's sending
  // side cannot be read, nor can it reach this side while the client's
  // pipeline fills the socket's buffers: an HTTP/1.1 route or a stream is
  // probed all the same (a client still sending takes the probes as one that
  // ended its side does), and for an HTTP/1.0 route the socket is asked at
  // the same pace whether the end of sending came behind the bytes
  // (POLLRDHUP), which is then told as `sending_ended`.
  void probe_half_closed(bool ended);
  asio::awaitable<bool> write_probe(bool stream);
  // The client of the running route or stream left: the stream is closed, or
  // the route's request abandoned and no answer written.
  void client_left() {
    if (streaming_) {
      close_stream();
    } else if (in_route_) {
      peer_gone_ = true;
      if (current_abandon_) current_abandon_->fire();
    }
  }
  void stop_probe() {
    if (auto t = std::exchange(probe_timer_, nullptr)) t->cancel();
  }
  // Completes once a route's probe write (if any) is done: the answer is
  // written after it, never beside it.
  asio::awaitable<void> settle_probe() {
    if (auto done = probe_writing_) co_await done->async_wait(kTuple);
  }
  // One read of the socket; at most one at a time. It reads into a chunk of
  // its own, appended to the buffer when it completes: the buffer's bytes
  // may be consumed (a pipelined head parsed) while the read is in progress.
  void start_read() {
    read_pending_ = true;
    socket_.async_read_some(asio::buffer(read_chunk_),
                            asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec, std::size_t n) {
                              self->on_read(ec, n);
                            }));
  }
  void on_read(const error_code& ec, std::size_t n);
  // Completes when the read in progress (if any) has completed.
  asio::awaitable<void> await_read() {
    if (!read_pending_) co_return;
    co_await asio::async_initiate<decltype(use_awaitable), void()>(
        [this](auto handler) { read_waiter_.emplace(std::move(handler)); }, use_awaitable);
  }
  // Reads the next request head into `parser` from the buffered bytes, and
  // from the socket while they are not a whole head.
  asio::awaitable<error_code> read_head(RequestParser& parser);
  void arm_deadline(std::chrono::steady_clock::time_point at) {
    armed_at_ = at;
    const auto generation = ++deadline_generation_;
    deadline_timer_.expires_at(at);
    deadline_timer_.async_wait([weak = weak_from_this(), generation](const error_code& e) {
      if (e) return;
      if (auto self = weak.lock(); self && self->deadline_generation_ == generation) self->on_deadline();
    });
  }
  void on_deadline() {
    armed_at_ = std::chrono::steady_clock::time_point::max();
    if (deadline_ == std::chrono::steady_clock::time_point::max() || dropped_) return;
    if (std::chrono::steady_clock::now() < deadline_) {
      arm_deadline(deadline_);
      return;
    }
    // Every operation in progress ends.
    timed_out_ = true;
    error_code ignored;
    socket_.close(ignored);
  }
  asio::awaitable<bool> write_reply(Reply& reply, unsigned version, bool keep);
  asio::awaitable<bool> write_stream(StreamReply& reply, unsigned version, bool& keep);
  asio::awaitable<void> linger_close();
  // On the strand: abandons the request in progress, gives the ticket back
  // and closes the socket; nothing more is written.
  void drop_now() {
    if (dropped_) return;
    dropped_ = true;
    stopping_ = true;
    if (lifetime_timer_) lifetime_timer_->cancel();
    stop_probe();
    if (current_abandon_) current_abandon_->fire();
    ticket_.reset();
    close_stream();
    error_code ignored;
    socket_.cancel(ignored);
    socket_.close(ignored);
  }
  void start_lifetime();
  // Waits for its client and never carried a trusted request: a connection
  // that may lose its slot at a cap.
  bool waits_untrusted() const { return (idle_.load() || reading_body_.load()) && !trusted_->load(); }
  void log_closed(const error_code& ec) {
    common::log::debug(server_->options.log_target, server_->options.name + ": connection closed: " + ec.message());
  }

  std::shared_ptr<Server::Impl> server_;
  asio::any_io_executor strand_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::string remote_;
  std::string peer_;
  std::shared_ptr<std::atomic<bool>> trusted_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ConnectionScope> scope_ = std::make_shared<ConnectionScope>();
  bool stopping_ = false;
  // Waiting for a request head (or the next one), and reading a body.
  std::atomic<bool> idle_{false};
  std::atomic<bool> reading_body_{false};
  // Closing after its last answer (`linger_close`).
  std::atomic<bool> lingering_{false};
  bool dropped_ = false;
  std::shared_ptr<void> ticket_;
  std::shared_ptr<asio::steady_timer> lifetime_timer_;
  std::shared_ptr<Abandon> current_abandon_;
  std::shared_ptr<Abandon> current_sending_ended_;
  // Event stream.
  bool streaming_ = false;
  bool stream_closed_ = false;
  bool stream_chunked_ = false;
  bool watching_ = false;
  // A route is running; the client went away while it ran (its request was
  // abandoned and no answer is written).
  bool in_route_ = false;
  bool peer_gone_ = false;
  // The request in progress: its version.
  unsigned request_version_ = 11;
  // Which route or stream of the connection is current (a probe acts on its
  // own only), a route's probe write while it is in progress, and the timer
  // that paces the probes (cancelled when the route or the stream ends).
  std::uint64_t activity_generation_ = 0;
  std::shared_ptr<asio::steady_timer> probe_writing_;
  std::shared_ptr<asio::steady_timer> probe_timer_;
  // The wait for an error on the socket is started (once per connection).
  bool waiting_for_error_ = false;
  std::function<void()> close_cb_;
  bool writing_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> write_waiters_;
  // The read in progress, the first error a read met (the connection reads
  // no more after it), and the coroutine waiting for the read.
  bool read_pending_ = false;
  error_code read_ec_;
  std::optional<asio::any_completion_handler<void()>> read_waiter_;
  // The current step's deadline, when the timer is set to end, and whether
  // a deadline passed.
  asio::steady_timer deadline_timer_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point armed_at_ = std::chrono::steady_clock::time_point::max();
  std::uint64_t deadline_generation_ = 0;
  bool timed_out_ = false;

  std::array<char, 8192> read_chunk_;
  // Adds up the sizes of a chunked body's chunks as the parser reads their
  // lines, so that a chunk that would take the body past its cap is refused
  // from its line rather than after its bytes (the parser takes it by
  // reference: it lives as long as the connection).
  struct ChunkSizes {
    std::uint64_t total = 0;
    void operator()(std::uint64_t size, beast::string_view, error_code&) {
      total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
    }
  } chunk_sizes_;
  // Where a request head's fields are kept; emptied for each request.
  std::array<std::byte, 2048> head_arena_bytes_;
  std::pmr::monotonic_buffer_resource head_arena_{head_arena_bytes_.data(), head_arena_bytes_.size()};
  // A complete reply laid out for its one write; kept for the next reply
  // (replies with a body above kOnePieceReply are written without it).
  static constexpr std::size_t kOnePieceReply = 32 * 1024;
  static constexpr std::size_t kKeptReplyRoom = 4 * 1024;
  std::string reply_buffer_;
};

namespace {

class BodyImpl final : public Body {
 public:
  BodyImpl(Connection& conn, RequestParser& parser, bool expect_continue)
      : conn_(conn), parser_(parser), expect_continue_(expect_continue) {}

  asio::awaitable<std::expected<std::string, BodyError>> read(std::optional<std::uint64_t> limit) override {
    const std::uint64_t cap = limit.value_or(conn_.options().body_limit);
    std::string out;
    if (auto len = content_length(); len && *len > cap) {
      failed_ = true;
      co_return std::unexpected(BodyError{BodyError::Kind::too_large, std::to_string(cap)});
    }
    auto r = co_await pump(cap, &out);
    if (!r) co_return std::unexpected(r.error());
    conn_.body_read_whole();
    co_return out;
  }

  asio::awaitable<std::expected<void, BodyError>> read_streamed(std::optional<std::uint64_t> limit,
                                                              const std::function<bool(std::string_view)>& sink) {
    const std::uint64_t cap = limit.value_or(conn_.options().body_limit);
    if (auto len = content_length(); len && *len > cap) {
      failed_ = true;
      co_return std::unexpected(BodyError{BodyError::Kind::too_large, std::to_string(cap)});
    }
    auto r = co_await pump(cap, nullptr, &sink);
    if (!r) co_return std::unexpected(r.error());
    if (parser_.is_done()) conn_.body_read_whole();
    co_return std::expected<void, BodyError>{};
  }

  void set_deadline(std::chrono::steady_clock::time_point at) override { deadline_ = at; }

  // When the body's wait ends: the per-read deadline counted from the last
  // read, cut to the body's deadlines (the server's and the route's).
  std::chrono::steady_clock::time_point read_end(std::chrono::steady_clock::time_point last_read) const {
    auto end = last_read + conn_.options().io_deadline;
    for (const auto& e : {deadline_, body_end_})
      if (e) end = std::min(end, *e);
    return end;
  }
  // One deadline for the whole body: it re-arms itself when it fires before
  // the wait has ended (a read came in since), and cancels the socket's read
  // when it has. The socket stays open, so the route can still answer the
  // request (Beast's own expiry would close it).
  struct BodyDeadline {
    explicit BodyDeadline(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point last_read;
    bool fired = false;
    bool done = false;
  };
  void arm(std::shared_ptr<BodyDeadline> d) {
    d->timer.expires_at(read_end(d->last_read));
    d->timer.async_wait([this, d, conn = conn_.shared_from_this()](const error_code& e) {
      if (e || d->done) return;
      if (std::chrono::steady_clock::now() < read_end(d->last_read)) return arm(d);
      d->fired = true;
      error_code ignored;
      conn->socket().cancel(ignored);
    });
  }

  std::optional<std::uint64_t> content_length() const override {
    auto len = parser_.content_length();
    if (len) return *len;
    return std::nullopt;
  }

  // What the body announced (its `Content-Length`, or the sizes of the
  // chunks whose lines were read) and has not delivered yet.
  std::uint64_t announced_rest() const {
    const std::uint64_t announced = content_length().value_or(conn_.chunks_announced());
    return announced > delivered_ ? announced - delivered_ : 0;
  }

  // Reads the rest of the body, keeping it in `out` when given; at most
  // `cap` bytes, refused as soon as more is sent or announced (a chunk's
  // size from its line). Each read is one read of the socket, and the clock
  // is looked at after every one of them: a body trickled in small chunks
  // ends at its deadline, not at its last byte. A body whose client ended
  // its side, or whose connection failed, is refused at once.
  asio::awaitable<std::expected<void, BodyError>> pump(std::uint64_t cap, std::string* out,
                                                       const std::function<bool(std::string_view)>* sink = nullptr) {
    if (failed_) co_return std::unexpected(BodyError{BodyError::Kind::read_failed, "the body was already refused"});
    if (parser_.is_done()) co_return std::expected<void, BodyError>{};
    if (!body_end_) body_end_ = std::chrono::steady_clock::now() + conn_.options().body_deadline;
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      conn_.set_deadline(conn_.options().io_deadline);
      auto [ec, n] = co_await asio::async_write(conn_.socket(), asio::buffer(kContinue.data(), kContinue.size()), kTuple);
      conn_.set_deadline(std::nullopt);
      if (ec) co_return fail(BodyError::Kind::read_failed, ec.message());
    }
    // While its bytes are awaited, an untrusted connection may lose its slot
    // at a cap.
    conn_.reading_body(true);
    struct Reading {
      Connection& c;
      ~Reading() { c.reading_body(false); }
    } reading{conn_};
    auto& buffer = conn_.buffer();
    // Unparsed bytes held at most (a chunk header in progress).
    const std::size_t pending_cap = conn_.options().head_limit + kReadChunk;
    std::uint64_t total = 0;
    if (announced_rest() > cap) co_return fail(BodyError::Kind::too_large, std::to_string(cap));
    // The parser writes a kept body straight onto its end; a body streamed
    // to a sink or drained goes through a heap buffer taken on first
    // need (not a 16 KiB array in this coroutine's frame, which every body
    // read would allocate and free).
    std::unique_ptr<char[]> scratch;
    if (out) {
      if (auto len = content_length(); len && *len <= cap) out->reserve(out->size() + static_cast<std::size_t>(*len));
    }
    std::shared_ptr<BodyDeadline> deadline;
    // The deadline's wait ends with this read, whichever way it leaves.
    struct Disarm {
      std::shared_ptr<BodyDeadline>& d;
      ~Disarm() {
        if (!d) return;
        d->done = true;
        d->timer.cancel();
      }
    } disarm{deadline};
    while (!parser_.is_done()) {
      if (buffer.size() > 0) {
        // The body bytes in the buffer are at most its size.
        const std::size_t room = std::min<std::size_t>(buffer.size(), kPiece);
        char* dest = nullptr;
        std::size_t kept = 0;
        if (out) {
          kept = out->size();
          out->resize(kept + room);
          dest = out->data() + kept;
        } else {
          if (!scratch) scratch = std::make_unique<char[]>(kPiece);
          dest = scratch.get();
        }
        parser_.get().body().data = dest;
        parser_.get().body().size = room;
        error_code ec;
        const std::size_t used = parser_.put(buffer.data(), ec);
        buffer.consume(used);
        const std::size_t got = room - parser_.get().body().size;
        if (out) out->resize(kept + got);
        if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
        if (ec) co_return fail(BodyError::Kind::malformed, ec.message());
        total += got;
        delivered_ += got;
        if (total > cap || announced_rest() > cap - total)
          co_return fail(BodyError::Kind::too_large, std::to_string(cap));
        if (sink && got > 0 && !(*sink)(std::string_view(dest, got))) co_return std::expected<void, BodyError>{};
        if (used > 0 || got > 0) continue;
        if (buffer.size() >= pending_cap) co_return fail(BodyError::Kind::malformed, "malformed chunk header");
      }
      if (!deadline) {
        deadline = std::make_shared<BodyDeadline>(conn_.strand());
        deadline->last_read = std::chrono::steady_clock::now();
        if (read_end(deadline->last_read) <= deadline->last_read)
          co_return fail(BodyError::Kind::timed_out, "timed out");
        arm(deadline);
      }
      if (conn_.read_pending()) {
        // Its bytes land in the buffer; the deadline cancels it as it would
        // a read of this loop.
        co_await conn_.settle_read();
        const auto now = std::chrono::steady_clock::now();
        if (deadline->fired || read_end(now) <= now) co_return fail(BodyError::Kind::timed_out, "timed out");
        deadline->last_read = now;
        continue;
      }
      if (const error_code& gone = conn_.read_error()) {
        if (gone != asio::error::eof) co_return fail(BodyError::Kind::read_failed, gone.message());
        error_code eof_ec;
        parser_.put_eof(eof_ec);
        co_return fail(BodyError::Kind::malformed, eof_ec ? eof_ec.message() : "end of stream");
      }
      auto [ec, n] = co_await conn_.socket().async_read_some(buffer.prepare(kReadChunk), kTuple);
      buffer.commit(n);
      const auto now = std::chrono::steady_clock::now();
      if (deadline->fired || ec == asio::error::operation_aborted || read_end(now) <= now)
        co_return fail(BodyError::Kind::timed_out, "timed out");
      deadline->last_read = now;
      if (ec == asio::error::eof) {
        error_code eof_ec;
        parser_.put_eof(eof_ec);
        // The client ended its side before the body was whole.
        co_return fail(BodyError::Kind::malformed, eof_ec ? eof_ec.message() : "end of stream");
      }
      if (ec) co_return fail(BodyError::Kind::read_failed, ec.message());
    }
    co_return std::expected<void, BodyError>{};
  }

  bool failed() const { return failed_; }
  bool done() const { return parser_.is_done(); }
  bool continue_pending() const { return expect_continue_ && !continue_sent_; }

 private:
  Connection& conn_;
  RequestParser& parser_;
  bool expect_continue_;
  bool continue_sent_ = false;
  bool failed_ = false;
  // Body bytes handed out so far, by every read of this body.
  std::uint64_t delivered_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::optional<std::chrono::steady_clock::time_point> body_end_;

  static constexpr std::size_t kReadChunk = 16 * 1024;
  // The most body bytes taken from the buffer at once.
  static constexpr std::size_t kPiece = 16 * 1024;

  std::unexpected<BodyError> fail(BodyError::Kind kind, std::string message) {
    failed_ = true;
    return std::unexpected(BodyError{kind, std::move(message)});
  }
};

class StreamWriterImpl final : public StreamWriter {
 public:
  StreamWriterImpl(std::shared_ptr<Connection> conn, bool chunked) : conn_(std::move(conn)), chunked_(chunked) {}

  asio::awaitable<bool> write(std::string data) override {
    // The write runs on the connection's strand whoever calls it; writes of
    // concurrent callers go out one after another.
    co_return co_await asio::co_spawn(conn_->strand(), conn_->stream_write(std::move(data), chunked_), use_awaitable);
  }
  bool open() const override { return conn_->stream_open(); }
  void on_close(std::function<void()> fn) override {
    asio::post(conn_->strand(), [conn = conn_, fn = std::move(fn)]() mutable { conn->on_stream_close(std::move(fn)); });
  }

 private:
  std::shared_ptr<Connection> conn_;
  bool chunked_;
};

template <class Fields>
void apply_headers(Fields& fields, const Headers& headers) {
  for (const auto& [name, value] : headers) fields.insert(name, value);
}

// Lays out a whole reply (head and body) in `out`, as the serializer writes
// it. The head's fields live in an arena on this stack frame: no allocation
// per field for a usual head.
error_code lay_out_reply(Reply& reply, unsigned version, bool keep, std::string& out) {
  std::array<std::byte, 1024> arena_bytes;
  std::pmr::monotonic_buffer_resource arena(arena_bytes.data(), arena_bytes.size());
  using ReplyFields = http::basic_fields<std::pmr::polymorphic_allocator<char>>;
  http::response<http::string_body, ReplyFields> res{
      http::response_header<ReplyFields>(std::pmr::polymorphic_allocator<char>(&arena))};
  res.result(static_cast<http::status>(reply.status));
  res.version(version);
  apply_headers(res.base(), reply.headers);
  res.body() = std::move(reply.body);
  res.keep_alive(keep);
  res.prepare_payload();
  out.clear();
  http::response_serializer<http::string_body, ReplyFields> sr{res};
  error_code ec;
  while (!sr.is_done()) {
    std::size_t taken = 0;
    sr.next(ec, [&](error_code&, const auto& buffers) {
      for (const auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        taken += b.size();
      }
    });
    if (ec) return ec;
    sr.consume(taken);
  }
  return {};
}

}  // namespace

asio::awaitable<std::expected<void, BodyError>> read_streamed(Body& body, std::optional<std::uint64_t> limit,
                                                            const std::function<bool(std::string_view)>& sink) {
  if (auto* from_socket = dynamic_cast<BodyImpl*>(&body)) co_return co_await from_socket->read_streamed(limit, sink);
  auto whole = co_await body.read(limit);
  if (!whole) co_return std::unexpected(whole.error());
  sink(*whole);
  co_return std::expected<void, BodyError>{};
}

asio::awaitable<bool> Connection::stream_write(std::string data, bool chunked) {
  while (writing_) {
    auto t = std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
    write_waiters_.push_back(t);
    co_await t->async_wait(kTuple);
  }
  if (!stream_open() || stopping_) {
    if (!write_waiters_.empty()) {
      write_waiters_.front()->cancel();
      write_waiters_.pop_front();
    }
    co_return false;
  }
  writing_ = true;
  set_deadline(options().io_deadline);
  error_code ec;
  if (chunked) {
    if (!data.empty()) {
      auto [e, n] = co_await asio::async_write(socket_, http::make_chunk(asio::buffer(data)), kTuple);
      ec = e;
    }
  } else {
    auto [e, n] = co_await asio::async_write(socket_, asio::buffer(data), kTuple);
    ec = e;
  }
  set_deadline(std::nullopt);
  writing_ = false;
  if (!write_waiters_.empty()) {
    write_waiters_.front()->cancel();
    write_waiters_.pop_front();
  }
  if (ec) {
    close_stream();
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> Connection::write_reply(Reply& reply, unsigned version, bool keep) {
  set_deadline(options().io_deadline);
  if (reply.body.size() > kOnePieceReply) {
    // A large body is not copied: the serializer writes it after the head.
    http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
    apply_headers(res.base(), reply.headers);
    res.body() = std::move(reply.body);
    res.keep_alive(keep);
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(socket_, res, kTuple);
    set_deadline(std::nullopt);
    if (ec) {
      log_closed(ec);
      co_return false;
    }
    co_return true;
  }
  // The head and the body are laid out in one buffer and leave in one write
  // of one contiguous block, without the serializer's chain of partial writes.
  if (const error_code lec = lay_out_reply(reply, version, keep, reply_buffer_)) {
    set_deadline(std::nullopt);
    log_closed(lec);
    co_return false;
  }
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(reply_buffer_), kTuple);
  set_deadline(std::nullopt);
  // A connection keeps the room of a usual reply, not of its largest one.
  if (reply_buffer_.capacity() > kKeptReplyRoom) std::string().swap(reply_buffer_);
  if (ec) {
    log_closed(ec);
    co_return false;
  }
  co_return true;
}

// The completion of a read of the socket. While an event stream runs, or a
// route runs after its request was read whole, a failure of the connection
// (a reset) means the client went away: the stream is closed, or the request
// abandoned. An end of stream is not one for an event stream or an HTTP/1.1
// request: a client that sent its whole request and then ended its sending
// side (as some tools and proxies do) still reads its answer, which is
// written before the connection closes; only a write that fails tells that
// it has gone (`probe_half_closed` writes one at once and then now and then).
// An HTTP/1.0 request cannot be probed (nothing may precede its answer), and
// a half-close cannot be told from a close without a write: the end of its
// client's sending side while its route runs is told to the route
// (`Request::sending_ended`, so that a call waiting for approval never runs
// for a client that may have left), and its answer is still written.
// Bytes that arrive (a pipelined next request) stay in the connection's
// buffer; the watch reads on until the buffer holds a head's worth, and then
// asks the socket instead.
void Connection::on_read(const error_code& ec, std::size_t n) {
  read_pending_ = false;
  if (n > 0) buffer_.commit(asio::buffer_copy(buffer_.prepare(n), asio::buffer(read_chunk_.data(), n)));
  if (ec && !read_ec_) read_ec_ = ec;
  if (watching_ && (streaming_ || in_route_)) {
    if (!ec) {
      if (buffer_.size() < options().head_limit) {
        start_read();
        return;
      }
      probe_half_closed(false);
    } else {
      notice_read_end();
    }
  }
  if (read_waiter_) {
    auto waiter = std::move(*read_waiter_);
    read_waiter_.reset();
    std::move(waiter)();
  }
}

asio::awaitable<error_code> Connection::read_head(RequestParser& parser) {
  for (;;) {
    if (buffer_.size() > 0) {
      error_code ec;
      const std::size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (!ec && parser.is_header_done()) co_return error_code{};
      if (ec && ec != http::error::need_more) co_return ec;
    }
    if (read_ec_) {
      if (read_ec_ != asio::error::eof) co_return read_ec_;
      // The client closed its side: quietly between requests, a fault within one.
      co_return parser.got_some() || buffer_.size() > 0 ? make_error_code(http::error::partial_message)
                                                        : make_error_code(http::error::end_of_stream);
    }
    if (!read_pending_) start_read();
    co_await await_read();
    if (timed_out_) co_return make_error_code(beast::error::timeout);
  }
}

asio::awaitable<bool> Connection::write_stream(StreamReply& reply, unsigned version, bool& keep) {
  const bool chunked = version >= 11;
  if (!chunked) keep = false;
  http::response<http::empty_body> res{static_cast<http::status>(reply.status), version};
  apply_headers(res.base(), reply.headers);
  res.keep_alive(keep);
  if (chunked) res.chunked(true);
  http::response_serializer<http::empty_body> sr{res};
  set_deadline(options().io_deadline);
  auto [ec, n] = co_await http::async_write_header(socket_, sr, kTuple);
  set_deadline(std::nullopt);
  if (ec) {
    log_closed(ec);
    co_return false;
  }

  streaming_ = true;
  stream_closed_ = stopping_;
  stream_chunked_ = chunked;
  ++activity_generation_;
  start_watch();

  StreamWriterImpl writer(shared_from_this(), chunked);
  if (reply.produce) {
    try {
      co_await reply.produce(writer);
    } catch (const std::exception& e) {
      common::log::error(options().log_target, options().name + ": an event stream failed: " + e.what());
      keep = false;
    }
  }

  stop_watch();
  stop_probe();
  const bool client_gone = stream_closed_ && !stopping_;
  if (stream_closed_) keep = false;
  streaming_ = false;
  close_cb_ = nullptr;
  if (client_gone) co_return false;
  // A probe's comment line may still be on its way out: the last chunk
  // follows it, never goes beside it. Writes queued behind are refused (the
  // stream is over) one after another.
  while (writing_) {
    auto t = std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
    write_waiters_.push_back(t);
    co_await t->async_wait(kTuple);
  }
  if (!write_waiters_.empty()) {
    write_waiters_.front()->cancel();
    write_waiters_.pop_front();
  }
  if (chunked) {
    set_deadline(options().io_deadline);
    auto [e2, n2] = co_await asio::async_write(socket_, http::make_chunk_last(), kTuple);
    set_deadline(std::nullopt);
    if (e2) co_return false;
  }
  stream_closed_ = false;
  co_return true;
}

asio::awaitable<bool> Connection::write_probe(bool stream) {
  if (stream) co_return co_await stream_write(std::string(kStreamProbe), stream_chunked_);
  auto writing = std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
  probe_writing_ = writing;
  set_deadline(options().io_deadline);
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kInterimProbe.data(), kInterimProbe.size()), kTuple);
  set_deadline(std::nullopt);
  probe_writing_.reset();
  writing->cancel();
  co_return !ec;
}

void Connection::probe_half_closed(bool ended) {
  if (stopping_ || probe_timer_ || !(streaming_ ? stream_open() : in_route_)) return;
  const std::uint64_t generation = activity_generation_;
  const bool stream = streaming_;
  auto pause = std::make_shared<asio::steady_timer>(strand_);
  probe_timer_ = pause;
  asio::co_spawn(
      strand_,
      [self = shared_from_this(), generation, stream, pause, ended]() -> asio::awaitable<void> {
        auto current = [&self, generation, stream, &pause] {
          return self->probe_timer_ == pause && self->activity_generation_ == generation && !self->stopping_ &&
                 (stream ? self->stream_open() : self->in_route_);
        };
        while (current()) {
          if (!stream && self->request_version_ < 11) {
            // The pipelined bytes are not read while the route runs; the
            // socket says whether the client's end of sending came behind them.
            pollfd pfd{self->socket_.native_handle(), POLLRDHUP, 0};
            if (ended || (::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)) {
              if (pfd.revents & POLLERR)
                self->client_left();
              else
                self->sending_ended();
              co_return;
            }
          } else {
            if (!co_await self->write_probe(stream)) {
              if (current()) self->client_left();
              co_return;
            }
            if (!current()) co_return;
            // The reset of a client that closed, from now on.
            self->watch_for_reset();
          }
          // A client that closes later draws its reset with the next probe.
          pause->expires_after(kHalfClosedProbeEvery);
          co_await pause->async_wait(kTuple);
        }
      },
      asio::detached);
}

asio::awaitable<void> Connection::linger_close() {
  // Closing with unread input would reset the connection and could destroy
  // the reply in flight: shut the sending side, then read (briefly) what the
  // client still sends. Its answer is sent: at a cap it is the first to go.
  lingering_ = true;
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    set_deadline(std::chrono::seconds(2));
    std::uint64_t drained = 0;
    while (drained < 8 * 1024 * 1024) {
      drained += buffer_.size();
      buffer_.consume(buffer_.size());
      if (read_ec_ || timed_out_) break;
      if (!read_pending_) start_read();
      co_await await_read();
    }
    set_deadline(std::nullopt);
  }
  error_code ignored;
  socket_.close(ignored);
}

void Connection::start_lifetime() {
  const Options& opts = options();
  if (!opts.connection_lifetime) return;
  lifetime_timer_ = std::make_shared<asio::steady_timer>(strand_);
  lifetime_timer_->expires_after(*opts.connection_lifetime);
  lifetime_timer_->async_wait([weak = weak_from_this()](const error_code& e) {
    if (e) return;
    auto self = weak.lock();
    if (!self || self->stopping_ || self->dropped_) return;
    if (self->options().on_lifetime_exceeded) self->options().on_lifetime_exceeded();
    self->drop_now();
  });
}

asio::awaitable<void> Connection::run() {
  auto self = shared_from_this();
  const Options& opts = options();
  start_lifetime();
  struct EndOfRun {
    Connection& c;
    ~EndOfRun() {
      if (c.lifetime_timer_) c.lifetime_timer_->cancel();
      c.stop_probe();
      c.deadline_ = std::chrono::steady_clock::time_point::max();
      ++c.deadline_generation_;
      c.deadline_timer_.cancel();
      c.ticket_.reset();
      c.current_abandon_.reset();
      c.current_sending_ended_.reset();
      // Whatever way the run ended, the wait for an error on the socket ends
      // with it (it holds the connection).
      error_code ignored;
      c.socket_.close(ignored);
    }
  } end_of_run{*this};
  for (bool first = true;; first = false) {
    idle_ = true;
    if (stopping_) break;
    // The head's fields live in the connection's arena, emptied for each
    // request: no allocation per field for a usual head.
    head_arena_.release();
    RequestParser parser{http::request_header<HeadFields>(std::pmr::polymorphic_allocator<char>{&head_arena_})};
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts.head_limit, UINT32_MAX)));
    parser.body_limit(boost::none);
    chunk_sizes_.total = 0;
    parser.on_chunk_header(chunk_sizes_);
    if (!first && opts.idle_deadline && buffer_.size() == 0) {
      // A kept-alive connection may sit idle longer than a head may take.
      set_deadline(*opts.idle_deadline);
      if (!read_pending_ && !read_ec_) start_read();
      co_await await_read();
      if (timed_out_ || (read_ec_ && buffer_.size() == 0)) break;
    }
    set_deadline(opts.head_deadline);
    const error_code ec = co_await read_head(parser);
    set_deadline(std::nullopt);
    idle_ = false;
    if (ec) {
      if (ec == http::error::end_of_stream || (ec == asio::error::operation_aborted && stopping_)) break;
      if (ec.category() == http::make_error_code(http::error::header_limit).category()) {
        // A head too large or malformed: answer, then close.
        Reply r = Reply::text(ec == http::error::header_limit ? 431 : 400,
                              ec == http::error::header_limit ? "Request Header Fields Too Large" : "Bad Request");
        log_closed(ec);
        if (co_await write_reply(r, 11, false)) co_await linger_close();
        co_return;
      }
      if (ec != beast::error::timeout && !dropped_) log_closed(ec);
      break;
    }

    auto& msg = parser.get();
    if (opts.max_header_fields > 0 &&
        static_cast<std::size_t>(std::distance(msg.begin(), msg.end())) > opts.max_header_fields) {
      Reply r = Reply::text(431, "Request Header Fields Too Large");
      if (co_await write_reply(r, 11, false)) co_await linger_close();
      co_return;
    }
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (req.path.empty()) req.path = "/";
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    req.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.version = msg.version();
    req.remote = remote_;
    req.trusted = trusted_;
    req.connection = scope_;
    if (const Framing framing = transfer_coding_framing(req.headers, req.version); framing != Framing::ok) {
      // Where the body ends cannot be told: nothing after this head can be
      // read as a request.
      Reply r = framing == Framing::bad ? Reply::text(400, "Bad Request") : Reply::text(501, "Not Implemented");
      log_closed(http::make_error_code(http::error::bad_transfer_encoding));
      if (co_await write_reply(r, 11, false)) co_await linger_close();
      co_return;
    }
    bool keep = msg.keep_alive();
    const auto expect = req.header("Expect");
    BodyImpl body(*this, parser, expect && iequals(*expect, "100-continue") && req.version >= 11);

    Response response;
    current_abandon_ = req.abandon;
    current_sending_ended_ = req.sending_ended;
    in_route_ = true;
    peer_gone_ = false;
    request_version_ = req.version;
    ++activity_generation_;
    // A request without a body is whole already.
    if (parser.is_done()) start_watch();
    try {
      response = co_await server_->handler(req, body);
    } catch (const std::exception& e) {
      common::log::error(opts.log_target, opts.name + ": a request handler failed: " + e.what());
      Reply r = Reply::text(500, "Internal Server Error");
      r.close = true;
      response = std::move(r);
    }
    in_route_ = false;
    stop_watch();
    stop_probe();
    current_abandon_.reset();
    current_sending_ended_.reset();
    co_await settle_probe();
    if (dropped_) co_return;
    if (peer_gone_) {
      // The client left before its answer: nothing is written.
      error_code ignored;
      socket_.close(ignored);
      co_return;
    }

    // A body left unread: drained below when small enough, else the
    // connection closes after the reply.
    if (body.failed() || body.continue_pending()) keep = false;
    // The client ended its sending side after this request (and whatever it
    // pipelined before that is answered first): the answer says the
    // connection closes.
    if (read_ec_ == asio::error::eof && body.done() && buffer_.size() == 0) keep = false;
    if (stopping_) keep = false;

    if (auto* reply = std::get_if<Reply>(&response)) {
      if (reply->close) keep = false;
      if (!body.done() && keep) {
        auto drained = co_await body.pump(opts.body_limit, nullptr);
        if (!drained) keep = false;
      }
      if (!co_await write_reply(*reply, req.version, keep)) co_return;
    } else {
      auto& sreply = std::get<StreamReply>(response);
      if (!body.done() && keep) {
        auto drained = co_await body.pump(opts.body_limit, nullptr);
        if (!drained) keep = false;
      }
      if (!co_await write_stream(sreply, req.version, keep)) {
        error_code ignored;
        socket_.close(ignored);
        co_return;
      }
    }
    if (!keep) {
      co_await linger_close();
      co_return;
    }
  }
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

// ---- Server ------------------------------------------------------------------------------------------

asio::awaitable<std::error_code> Server::Impl::accept_loop() {
  auto self = shared_from_this();
  const auto log_accept_error = [this](const error_code& ec) {
    if (options.accept_error_message.empty())
      common::log::warn(options.log_target, options.name + ": accept error: " + ec.message());
    else
      common::log::warn(options.log_target, options.accept_error_message, {{"error", ec.message()}});
  };
  bool in_burst = false;
  asio::steady_timer pause(executor);
  while (!stopping) {
    // At the cap, with a connection that can make room.
    bool making_room = false;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (held < options.max_connections) break;
        // A connection that can make room is dropped once the next one is
        // accepted, not before.
        if (options.evict_untrusted_at_cap && victim_locked(nullptr)) {
          making_room = true;
          break;
        }
      }
      if (stopping) break;
      pause.expires_after(std::chrono::milliseconds(20));
      co_await pause.async_wait(kTuple);
    }
    if (stopping) break;
    std::shared_ptr<void> ticket;
    // The gate's tickets are all held at the cap: the newcomer is accepted
    // first, and its ticket is the one the connection it turns away gives
    // back.
    if (options.accept_gate && !making_room) {
      ticket = co_await options.accept_gate();
      if (!ticket || stopping) break;
    }
    // Named before the call: GCC 12 may destroy a temporary that lives
    // across a suspension twice.
    asio::any_io_executor connection_ex =
        options.connection_executor ? options.connection_executor() : asio::any_io_executor(asio::make_strand(base));
    auto [ec, socket] = co_await acceptor.async_accept(connection_ex, kTuple);
    if (ec) {
      ticket.reset();
      if (stopping) break;
      if (options.pause_on_every_accept_error) {
        log_accept_error(ec);
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(kTuple);
        continue;
      }
      const auto kind = classify_accept_error(ec.value());
      if (kind == AcceptErrorKind::per_connection) {
        log_accept_error(ec);
        continue;
      }
      if (kind == AcceptErrorKind::other && options.end_on_accept_failure) {
        log_accept_error(ec);
        co_return std::error_code(ec.value(), std::system_category());
      }
      if (!in_burst) log_accept_error(ec);
      in_burst = true;
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    in_burst = false;
    // An event stream is written in small chunks (head, events, last chunk);
    // without this, each small write after the first waits for the peer's
    // delayed acknowledgement (about 40 ms).
    error_code nodelay_ec;
    socket.set_option(asio::ip::tcp::no_delay(true), nodelay_ec);
    auto conn = std::make_shared<Connection>(self, std::move(socket));
    if (options.accept_gate && !ticket) {
      {
        std::lock_guard lock(mu);
        if (held >= options.max_connections) evict_locked(nullptr);
      }
      ticket = co_await options.accept_gate();
      if (!ticket || stopping) {
        conn->refuse_now(kBusyAnswer);
        break;
      }
    }
    conn->set_ticket(std::move(ticket));
    std::list<std::weak_ptr<Connection>>::iterator slot;
    bool refused = false;
    {
      std::lock_guard lock(mu);
      if (held >= options.max_connections && options.evict_untrusted_at_cap) evict_locked(nullptr);
      if (options.max_connections_per_peer > 0 && per_peer[conn->peer()] >= options.max_connections_per_peer &&
          !(options.evict_untrusted_at_cap && evict_locked(&conn->peer()))) {
        refused = true;
      } else {
        slot = connections.insert(connections.end(), conn);
        ++held;
        ++per_peer[conn->peer()];
      }
    }
    if (refused) {
      // This peer holds all the connections it may: a short answer, sent
      // without waiting, then the connection is closed.
      conn->refuse_now(kBusyAnswer);
      common::log::debug(options.log_target, options.name + ": connection refused: too many from " + conn->peer());
      continue;
    }
    open.fetch_add(1);
    auto strand = conn->strand();
    asio::co_spawn(strand, conn->run(), [self, slot, conn](std::exception_ptr) mutable {
      {
        std::lock_guard lock(self->mu);
        self->connections.erase(slot);
        if (!conn->evicted_) self->release_locked(conn->peer());
      }
      self->open.fetch_sub(1);
      conn.reset();
    });
    // A stop that came while this connection was being set up.
    if (stopping) conn->stop();
  }
  co_return std::error_code{};
}

void Server::Impl::release_locked(const std::string& peer) {
  --held;
  if (auto it = per_peer.find(peer); it != per_peer.end() && --it->second == 0) per_peer.erase(it);
}

std::shared_ptr<Connection> Server::Impl::victim_locked(const std::string* peer) {
  // A connection that lingers after its last answer loses nothing: it goes
  // first, then the oldest of those still waiting.
  std::shared_ptr<Connection> waiting;
  for (auto& w : connections) {
    auto c = w.lock();
    if (!c || !c->evictable() || (peer && c->peer() != *peer)) continue;
    if (c->lingering()) return c;
    if (!waiting) waiting = std::move(c);
  }
  return waiting;
}

bool Server::Impl::evict_locked(const std::string* peer) {
  if (auto c = victim_locked(peer)) {
    c->evicted_ = true;
    release_locked(c->peer());
    common::log::debug(options.log_target, options.name + ": connection turned away at the cap");
    c->turn_away();
    return true;
  }
  return false;
}

void Server::Impl::stop() {
  if (stopping.exchange(true)) return;
  asio::post(executor, [self = shared_from_this()] {
    error_code ec;
    self->acceptor.cancel(ec);
    self->acceptor.close(ec);
  });
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(mu);
    for (auto& w : connections)
      if (auto c = w.lock()) live.push_back(std::move(c));
  }
  for (auto& c : live) c->stop();
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

void Server::abort() {
  impl_->stop();
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& w : impl_->connections)
      if (auto c = w.lock()) live.push_back(std::move(c));
  }
  for (auto& c : live) c->drop();
}

asio::awaitable<bool> Server::wait_closed(std::chrono::steady_clock::duration timeout) {
  auto impl = impl_;
  const auto until = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (impl->open.load() > 0) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(kTuple);
  }
  co_return true;
}

Server::~Server() { impl_->stop(); }

std::expected<std::shared_ptr<Server>, BindError> Server::bind(asio::any_io_executor executor, std::string_view address,
                                                              std::uint16_t port, Options options, Handler handler) {
  auto impl = std::make_shared<Impl>(executor, std::move(options), std::move(handler));
  auto fail = [](const error_code& ec) {
    return std::unexpected(BindError{ec.value(), ec == asio::error::address_in_use, ec.message()});
  };
  error_code ec;
  auto addr = asio::ip::make_address(std::string(address), ec);
  if (ec) return fail(ec);
  tcp::endpoint ep{addr, port};
  impl->acceptor.open(ep.protocol(), ec);
  if (ec) return fail(ec);
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  impl->acceptor.bind(ep, ec);
  if (ec) return fail(ec);
  const int backlog = impl->options.backlog > 0 ? impl->options.backlog : asio::socket_base::max_listen_connections;
  impl->acceptor.listen(backlog, ec);
  if (ec) return fail(ec);
  impl->port = impl->acceptor.local_endpoint(ec).port();
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->port; }

asio::awaitable<std::error_code> Server::run() { co_return co_await impl_->accept_loop(); }

void Server::start() { asio::co_spawn(impl_->executor, impl_->accept_loop(), asio::detached); }

void Server::stop() { impl_->stop(); }

std::size_t Server::open_connections() const { return impl_->open.load(); }

std::size_t Server::idle_connections() const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (auto& w : impl_->connections)
    if (auto c = w.lock(); c && c->idle() && !c->evicted_) ++n;
  return n;
}

}  // namespace quillmere::host::http_server

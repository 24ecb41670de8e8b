// The relay of one request to a worker over loopback (Beast), and the header
// filters of both directions.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "host/gateway/server.hpp"
#include "host/http_transport/server.hpp"

namespace quillmere::host::gateway::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Lower-cases `name` into `out` (reused between calls).
void lower_into(std::string& out, std::string_view name) {
  out.assign(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

bool visible_or_tab(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

struct Upstream {
  asio::ip::address address;
  std::uint16_t port = 80;
  std::string authority;  // for the Host header
  std::string base_path;  // without trailing '/'
};

std::optional<std::uint16_t> parse_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || p != digits.data() + digits.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Only loopback literals and the name localhost are ever dialled.
std::expected<Upstream, std::string> parse_upstream(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (!text.starts_with("http://")) return std::unexpected("upstream is not an http:// URL");
  text.remove_prefix(7);
  const auto slash = text.find('/');
  std::string_view authority = text.substr(0, slash);
  Upstream u;
  u.authority = std::string(authority);
  u.base_path = slash == std::string_view::npos ? std::string() : std::string(text.substr(slash));
  std::string_view host = authority;
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos && !authority.ends_with(']')) {
    auto port = parse_port(authority.substr(colon + 1));
    if (!port) return std::unexpected("upstream port is invalid");
    u.port = *port;
    host = authority.substr(0, colon);
  }
  if (host == "localhost") {
    u.address = asio::ip::address_v4::loopback();
    return u;
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v4(std::string(host), ec);
  if (ec || !addr.is_loopback()) return std::unexpected("upstream host is not a loopback address");
  u.address = addr;
  return u;
}

// ---- kept-alive connections to workers ---------------------------------------------------

// Connections to workers whose last exchange ended cleanly, kept by worker
// port in the event loop (execution context) they were made on: they stay
// attached to it, so taking one back costs no re-registration, and they are
// closed with it. Only connections whose listener passed the ownership check
// are kept: the worker end of an established connection cannot change hands,
// so a reused connection is not checked again.
//
// While a connection is idle a one-byte read is left in progress on it. It
// ends only when the worker closes its end (a restarted or stopped worker)
// or sends something unasked; either way the connection is finished and
// leaves the pool at once, told by the event loop rather than asked per
// request. Taking a connection cancels that read. A worker that closes a
// connection at the very moment it is taken (before the loop has heard of
// it) is found when it is taken: the socket is asked whether its peer ended
// it. A worker that closes it after that fails that one exchange: the
// request may have reached it, so it is not sent again.
//
// A worker keeps as many idle connections as it has caller connections in
// use on this loop (see `Demand`), up to the worker's own cap: under many
// callers each one finds a connection to take rather than opening (and the
// worker accepting) a new one per request, and when the callers go the
// connections beyond those still in use are closed.
constexpr auto kIdleLifetime = std::chrono::seconds(2);
constexpr std::size_t kWorkerConnectionCap = http_transport::server::kMaxConnections;

struct WorkerConnection {
  explicit WorkerConnection(const asio::any_io_executor& ex) : socket(ex) {}
  tcp::socket socket;
  std::uint16_t port = 0;
  std::chrono::steady_clock::time_point since;
  // The idle read's byte, and which idle spell (and so which read) is current.
  std::array<char, 1> probe{};
  std::uint64_t spell = 0;
  bool taken = false;
};

// The worker ended its end of an idle connection (a stopped or restarted
// worker), reset it, or sent something unasked, and the loop has not run the
// idle read's completion yet (a loop busy with many callers): the connection
// is finished. Asked of the socket itself, without waiting.
bool peer_ended(tcp::socket& socket) {
  char byte = 0;
  const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

class WorkerConnections final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit WorkerConnections(asio::execution_context& context) : asio::execution_context::service(context) {
    life_->pool = this;
  }

  static WorkerConnections& of(const asio::any_io_executor& ex) {
    auto& pool = asio::use_service<WorkerConnections>(asio::query(ex, asio::execution::context));
    std::call_once(pool.loop_once_, [&] { pool.loop_ = ex; });
    return pool;
  }

  // A kept connection to `port` that is young enough, taken out of the pool
  // with its idle read cancelled; null when none.
  std::shared_ptr<WorkerConnection> take(std::uint16_t port) {
    std::vector<std::shared_ptr<WorkerConnection>> stale;
    std::shared_ptr<WorkerConnection> found;
    {
      std::lock_guard g(mu_);
      auto it = idle_.find(port);
      if (it == idle_.end()) return nullptr;
      auto& list = it->second;
      const auto now = std::chrono::steady_clock::now();
      while (!list.empty()) {
        auto c = std::move(list.back());
        list.pop_back();
        c->taken = true;
        if (now - c->since < kIdleLifetime && !peer_ended(c->socket)) {
          found = std::move(c);
          break;
        }
        stale.push_back(std::move(c));
      }
      if (found) {
        boost::system::error_code ignored;
        found->socket.cancel(ignored);
      }
    }
    // Closing ends their idle reads, which find them taken.
    for (auto& c : stale) {
      boost::system::error_code ignored;
      c->socket.close(ignored);
    }
    return found;
  }

  // An exchange with the worker at `port`, for the caller connection
  // `caller` (when known), is in progress from `enter` to `leave`.
  void enter(std::uint16_t port, const std::weak_ptr<http_server::ConnectionScope>& caller) {
    const auto scope = caller.lock();
    bool new_caller = false;
    {
      std::lock_guard g(mu_);
      Demand& d = demand_[port];
      ++d.busy;
      if (scope) new_caller = d.callers.insert(caller).second;
    }
    // When a caller new to this worker leaves, the idle connections beyond
    // what the remaining callers want are closed then, on this loop, not at
    // the next exchange (which may never come).
    if (new_caller)
      scope->at_end([life = std::weak_ptr<Life>(life_), port] {
        auto ended = life.lock();
        if (!ended) return;
        std::lock_guard g(ended->mu);
        if (!ended->pool) return;
        asio::post(ended->pool->loop_, [life, port] {
          auto live = life.lock();
          if (!live) return;
          std::lock_guard g2(live->mu);
          if (live->pool) live->pool->trim(port, false);
        });
      });
  }
  void leave(std::uint16_t port) { trim(port, true); }

  // Closes the idle connections to `port` beyond what its callers in use
  // want (the oldest first), and those past their age; `left` when an
  // exchange has just ended.
  void trim(std::uint16_t port, bool left) {
    std::vector<std::shared_ptr<WorkerConnection>> surplus;
    {
      std::lock_guard g(mu_);
      auto it = demand_.find(port);
      if (it == demand_.end()) return;
      Demand& d = it->second;
      if (left) --d.busy;
      const std::size_t wanted = d.wanted();
      if (auto idle = idle_.find(port); idle != idle_.end()) {
        auto& list = idle->second;
        const auto now = std::chrono::steady_clock::now();
        std::size_t drop = list.size() > wanted ? list.size() - wanted : 0;
        while (drop < list.size() && now - list[drop]->since >= kIdleLifetime) ++drop;
        for (std::size_t i = 0; i < drop; ++i) {
          list[i]->taken = true;
          surplus.push_back(std::move(list[i]));
        }
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop));
        if (list.empty()) idle_.erase(idle);
      }
      if (d.busy == 0 && d.callers.empty()) demand_.erase(it);
    }
    // Closing ends their idle reads, which find them taken.
    for (auto& c : surplus) {
      boost::system::error_code ignored;
      c->socket.close(ignored);
    }
  }

  // Keeps `c` (its exchange ended cleanly) for the next exchange with its
  // worker, as the newest idle one: the exchange's `leave` then closes the
  // oldest beyond what the callers in use want.
  void give_back(std::shared_ptr<WorkerConnection> c) {
    std::lock_guard g(mu_);
    c->since = std::chrono::steady_clock::now();
    c->taken = false;
    const std::uint64_t spell = ++c->spell;
    idle_[c->port].push_back(c);
    c->socket.async_read_some(asio::buffer(c->probe), [this, c, spell](const boost::system::error_code&, std::size_t) {
      idle_read_ended(c, spell);
    });
  }

  bool any_idle(std::uint16_t port) {
    std::lock_guard g(mu_);
    auto it = idle_.find(port);
    if (it == idle_.end()) return false;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& c : it->second)
      if (now - c->since < kIdleLifetime) return true;
    return false;
  }

 private:
  // The idle read ended: by the cancel of a take (nothing to do), or because
  // the worker closed the connection or sent something while it sat here.
  void idle_read_ended(const std::shared_ptr<WorkerConnection>& c, std::uint64_t spell) {
    std::lock_guard g(mu_);
    if (c->taken || c->spell != spell) return;
    c->taken = true;
    std::erase(idle_[c->port], c);
    boost::system::error_code ignored;
    c->socket.close(ignored);
  }
  // The loop ends: its kept connections are closed, and a caller that
  // leaves from now on finds no pool to tell.
  void shutdown() override {
    {
      std::lock_guard g(life_->mu);
      life_->pool = nullptr;
    }
    std::map<std::uint16_t, std::vector<std::shared_ptr<WorkerConnection>>> gone;
    {
      std::lock_guard g(mu_);
      gone.swap(idle_);
    }
  }

  // What a caller's end is told through: the pool while its loop runs.
  struct Life {
    std::mutex mu;
    WorkerConnections* pool = nullptr;
  };
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
  // An executor of the pool's loop, where a caller's end is handled.
  asio::any_io_executor loop_;
  std::once_flag loop_once_;

  std::mutex mu_;
  // Oldest first.
  std::map<std::uint16_t, std::vector<std::shared_ptr<WorkerConnection>>> idle_;
  // A worker's callers: the exchanges in progress, and the caller
  // connections that used it and are still open (a caller between two
  // requests still needs a connection).
  struct Demand {
    std::size_t busy = 0;
    std::set<std::weak_ptr<http_server::ConnectionScope>, std::owner_less<std::weak_ptr<http_server::ConnectionScope>>>
        callers;
    // Idle connections to keep: one per caller in use (callers that closed
    // are forgotten here), at least one, at most the worker's cap.
    std::size_t wanted() {
      std::erase_if(callers, [](const auto& c) { return c.expired(); });
      return std::clamp<std::size_t>(std::max(busy, callers.size()), 1, kWorkerConnectionCap);
    }
  };
  std::map<std::uint16_t, Demand> demand_;
};

// One exchange in progress with a worker, counted while it lasts.
class InProgress {
 public:
  InProgress(WorkerConnections& pool, std::uint16_t port, const std::weak_ptr<http_server::ConnectionScope>& caller)
      : pool_(pool), port_(port) {
    pool_.enter(port_, caller);
  }
  ~InProgress() { pool_.leave(port_); }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;

 private:
  WorkerConnections& pool_;
  std::uint16_t port_;
};

// The exchange's one deadline: when it passes, the connection in use is
// closed and whatever waits on it ends.
struct Exchange {
  explicit Exchange(const asio::any_io_executor& ex) : timer(ex) {}
  std::shared_ptr<WorkerConnection> conn;
  asio::steady_timer timer;
  bool timed_out = false;
  void close() {
    if (!conn) return;
    boost::system::error_code ignored;
    conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
    conn->socket.close(ignored);
  }
};

}  // namespace

bool worker_connection_idle(const asio::any_io_executor& loop, std::uint16_t port) {
  return WorkerConnections::of(loop).any_idle(port);
}

bool is_hop_by_hop(std::string_view n) {
  return n == "connection" || n == "keep-alive" || n == "proxy-authenticate" || n == "proxy-authorization" ||
         n == "te" || n == "trailers" || n == "transfer-encoding" || n == "upgrade";
}

bool forwardable_request_header(std::string_view n) {
  if (n == "authorization" || is_hop_by_hop(n)) return false;
  // The gateway's origin rule is its own: `/mcp` is authorised by the bearer
  // alone (no cookie or other ambient credential rides a browser's request),
  // so a browser's origin is accepted here. The worker behind it admits only
  // loopback origins, and must not see the caller's.
  if (n == "origin") return false;
  if (n == "host" || n == "x-profile-id" || n == "x-identity-id" || n.starts_with("x-quillmere-")) return false;
  // The relay frames the body itself and sends it whole.
  if (n == "content-length" || n == "expect") return false;
  return true;
}

namespace {

// A worker's header (lower-cased name) that is passed back to the caller.
bool relayed_response_header(std::string_view lower_name, std::string_view value) {
  return !is_hop_by_hop(lower_name) && lower_name != "content-length" && valid_header_value(value);
}

// The request's headers to the worker, written straight into it: the
// caller's forwardable ones (lower-cased names) whose value is visible ASCII
// or tab, in arrival order, then `authorization: Bearer <worker_bearer>`.
void append_forwarded_headers(http::request<http::string_body>& req, const Headers& incoming,
                              std::string_view worker_bearer) {
  std::string n;
  for (const auto& [name, value] : incoming) {
    lower_into(n, name);
    if (!forwardable_request_header(n) || !visible_or_tab(value)) continue;
    req.insert(n, value);
  }
  std::string authorization;
  authorization.reserve(7 + worker_bearer.size());
  authorization.append("Bearer ").append(worker_bearer);
  req.insert("authorization", authorization);
  std::fill(authorization.begin(), authorization.end(), '\0');
}

// `relay_response_headers` read straight from the worker's answer.
Headers relay_response_headers(const http::response_header<>& worker) {
  Headers out;
  std::string n;
  for (const auto& f : worker) {
    const std::string_view name = f.name_string();
    const std::string_view value = f.value();
    lower_into(n, name);
    if (relayed_response_header(n, value)) out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

}  // namespace

Headers relay_response_headers(const Headers& worker) {
  Headers out;
  std::string n;
  for (const auto& [name, value] : worker) {
    lower_into(n, name);
    if (relayed_response_header(n, value)) out.emplace_back(name, value);
  }
  return out;
}

asio::awaitable<std::expected<RelayAnswer, RelayError>> relay_to_worker(std::string upstream, RelayRequest request,
                                                                        std::string worker_bearer,
                                                                        ServerEndOwner owner, unsigned own_uid,
                                                                        std::chrono::milliseconds timeout,
                                                                        ServesHere serves_here,
                                                                        std::shared_ptr<http_server::Abandon> abandon) {
  auto fail = [](std::string message) {
    RelayError e;
    e.message = std::move(message);
    return std::unexpected(std::move(e));
  };
  auto target = parse_upstream(upstream);
  if (!target) co_return fail(target.error());
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  if (abandon && abandon->fired()) co_return fail("the caller left");
  const auto executor = co_await asio::this_coro::executor;
  WorkerConnections& pool = WorkerConnections::of(executor);
  const InProgress in_progress(pool, target->port, request.caller_connection);
  auto held = std::make_shared<Exchange>(executor);
  held->timer.expires_at(deadline);
  held->timer.async_wait([weak = std::weak_ptr<Exchange>(held)](const boost::system::error_code& e) {
    if (e) return;
    if (auto x = weak.lock()) {
      x->timed_out = true;
      x->close();
    }
  });
  struct Disarm {
    Exchange& x;
    ~Disarm() { x.timer.cancel(); }
  } disarm{*held};
  const auto failed_io = [&held](std::string_view step, const boost::system::error_code& e) {
    return std::string(step) + ": " + (held->timed_out ? std::string("timed out") : e.message());
  };

  // A caller that leaves before its answer takes the worker's connection
  // with it: the worker sees its client gone and cancels the call (a gated
  // write whose caller left never runs). Closed on this exchange's strand.
  if (abandon) {
    abandon->on_fire([weak = std::weak_ptr<Exchange>(held), ex = executor] {
      asio::post(ex, [weak] {
        if (auto x = weak.lock()) x->close();
      });
    });
  }

  // A kept connection that the worker has not closed, else a new one.
  bool reused = false;
  if (auto kept = pool.take(target->port)) {
    held->conn = std::move(kept);
    reused = true;
  }

  http::request<http::string_body> req;
  const auto verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown)
    req.method_string(request.method);
  else
    req.method(verb);
  req.target(target->base_path + request.target);
  const bool http10 = request.version < 11;
  req.version(http10 ? 10 : 11);
  req.set(http::field::host, target->authority);
  append_forwarded_headers(req, request.headers, worker_bearer);
  req.keep_alive(!http10);
  req.body() = std::move(request.body);
  req.prepare_payload();
  std::fill(worker_bearer.begin(), worker_bearer.end(), '\0');

  beast::error_code ec;
  for (;;) {
    if (!reused) {
      held->conn = std::make_shared<WorkerConnection>(executor);
      held->conn->port = target->port;
      tcp::socket& socket = held->conn->socket;
      const tcp::endpoint endpoint(target->address, target->port);
      auto [connect_ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
      if (connect_ec) co_return fail(failed_io("connect", connect_ec));

      // Nothing is sent before the listener is known to be ours: another
      // local user who took a free worker port would otherwise get the
      // worker's bearer. A kept connection was checked when it was made.
      boost::system::error_code ec1, ec2;
      const auto local = socket.local_endpoint(ec1);
      const auto remote = socket.remote_endpoint(ec2);
      if (ec1 || ec2) co_return fail("connection ends unreadable");
      ConnectionEnds ends{local.address().to_string(), local.port(), remote.address().to_string(), remote.port()};
      const std::optional<unsigned> uid = owner ? owner(ends) : std::nullopt;
      // A listener that is not our worker is closed on before anything is sent.
      auto refuse = [&](RelayError::Kind kind, std::string message, std::optional<unsigned> listener_uid) {
        held->close();
        RelayError e;
        e.kind = kind;
        e.message = std::move(message);
        e.port = target->port;
        e.uid = listener_uid;
        return std::unexpected(std::move(e));
      };
      if (!uid || *uid != own_uid) co_return refuse(RelayError::Kind::foreign_listener, "listener of another user", uid);
      // Ours, but possibly a worker of another configuration directory of
      // this user: it must not get this installation's bearer either.
      if (serves_here && !serves_here(target->port))
        co_return refuse(RelayError::Kind::other_installation, "listener of another configuration directory",
                         std::nullopt);
      // Requests and answers are each written at once: no delay for small segments.
      socket.set_option(tcp::no_delay(true), ec1);
    }
    std::size_t written = 0;
    std::tie(ec, written) =
        co_await http::async_write(held->conn->socket, req, asio::as_tuple(asio::use_awaitable));
    if (!ec) break;
    // A kept connection that failed before a byte of the request left is
    // tried once more on a new one: the worker cannot have seen the request.
    // Anything sent may have been received, and a request is never sent twice.
    if (reused && written == 0 && !held->timed_out && !(abandon && abandon->fired())) {
      held->close();
      reused = false;
      continue;
    }
    co_return fail(failed_io("write", ec));
  }

  // The caller ended its sending side (HTTP/1.0): so does this side, once
  // the request is out; the worker then withdraws a call still waiting for
  // approval and answers whatever runs.
  if (http10 && request.sending_ended) {
    request.sending_ended->on_fire([weak = std::weak_ptr<Exchange>(held), ex = executor] {
      asio::post(ex, [weak] {
        if (auto x = weak.lock(); x && x->conn) {
          boost::system::error_code ignored;
          x->conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
        }
      });
    });
  }

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.header_limit(64 * 1024);
  std::tie(ec, std::ignore) =
      co_await http::async_read(held->conn->socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(failed_io("read", ec));
  auto& res = parser.get();
  RelayAnswer answer;
  const unsigned code = res.result_int();
  answer.status = code >= 100 && code <= 999 ? code : 502;
  answer.headers = relay_response_headers(res.base());
  const bool reusable = res.keep_alive() && parser.is_done() && buffer.size() == 0 && !held->timed_out &&
                        !(abandon && abandon->fired());
  answer.body = std::move(res.body());
  if (reusable) {
    // Kept for the next request to this worker.
    held->timer.cancel();
    pool.give_back(std::move(held->conn));
    co_return answer;
  }
  held->close();
  co_return answer;
}

}  // namespace quillmere::host::gateway::server

// The relay of one request to a worker over loopback (Beast), and the header
// filters of both directions.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "host/gateway/server.hpp"

namespace quillmere::host::gateway::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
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

// ---- idle connections to workers ---------------------------------------------------------

// Connections to workers whose last exchange ended cleanly, kept as plain
// descriptors (so that no I/O object outlives its context) by worker port.
// Only connections whose listener passed the ownership check are kept: the
// worker end of an established connection cannot change hands, so a reused
// connection is not checked again.
constexpr auto kIdleLifetime = std::chrono::seconds(2);
constexpr std::size_t kIdlePerPort = 16;

struct IdleConnection {
  int fd = -1;
  std::chrono::steady_clock::time_point since;
};

std::mutex& idle_mu() {
  static std::mutex mu;
  return mu;
}
std::map<std::uint16_t, std::vector<IdleConnection>>& idle_connections() {
  static std::map<std::uint16_t, std::vector<IdleConnection>> map;
  return map;
}

// Still usable: young enough, and nothing to read (a worker that closed its
// end, or sent anything unasked, makes the descriptor readable).
bool still_idle(const IdleConnection& c, std::chrono::steady_clock::time_point now) {
  if (now - c.since >= kIdleLifetime) return false;
  pollfd p{c.fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// A live idle connection to `port`, taken out of the pool; -1 when none.
int take_idle(std::uint16_t port) {
  std::vector<int> stale;
  int found = -1;
  {
    std::lock_guard g(idle_mu());
    auto it = idle_connections().find(port);
    if (it == idle_connections().end()) return -1;
    auto& list = it->second;
    const auto now = std::chrono::steady_clock::now();
    while (!list.empty()) {
      IdleConnection c = list.back();
      list.pop_back();
      if (still_idle(c, now)) {
        found = c.fd;
        break;
      }
      stale.push_back(c.fd);
    }
  }
  for (int fd : stale) ::close(fd);
  return found;
}

void give_back(std::uint16_t port, int fd) {
  {
    std::lock_guard g(idle_mu());
    auto& list = idle_connections()[port];
    if (list.size() < kIdlePerPort) {
      list.push_back({fd, std::chrono::steady_clock::now()});
      return;
    }
  }
  ::close(fd);
}

// The worker connection of one exchange and the exchange's one deadline:
// when it passes, the socket is closed and whatever waits on it ends.
struct Exchange {
  explicit Exchange(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
  tcp::socket socket;
  asio::steady_timer timer;
  bool timed_out = false;
};

}  // namespace

bool worker_connection_idle(std::uint16_t port) {
  std::lock_guard g(idle_mu());
  auto it = idle_connections().find(port);
  if (it == idle_connections().end()) return false;
  const auto now = std::chrono::steady_clock::now();
  for (const auto& c : it->second)
    if (still_idle(c, now)) return true;
  return false;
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

Headers forward_request_headers(const Headers& incoming, std::string_view worker_bearer) {
  Headers out;
  for (const auto& [name, value] : incoming) {
    std::string n = lower(name);
    if (!forwardable_request_header(n) || !visible_or_tab(value)) continue;
    out.emplace_back(std::move(n), value);
  }
  out.emplace_back("authorization", "Bearer " + std::string(worker_bearer));
  return out;
}

Headers relay_response_headers(const Headers& worker) {
  Headers out;
  for (const auto& [name, value] : worker) {
    const std::string n = lower(name);
    if (is_hop_by_hop(n) || n == "content-length" || !valid_header_value(value)) continue;
    out.emplace_back(name, value);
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
  auto held = std::make_shared<Exchange>(executor);
  tcp::socket& socket = held->socket;
  held->timer.expires_at(deadline);
  held->timer.async_wait([weak = std::weak_ptr<Exchange>(held)](const boost::system::error_code& e) {
    if (e) return;
    if (auto x = weak.lock()) {
      x->timed_out = true;
      boost::system::error_code ignored;
      x->socket.close(ignored);
    }
  });
  struct Disarm {
    Exchange& x;
    ~Disarm() { x.timer.cancel(); }
  } disarm{*held};
  const auto failed_io = [&held](std::string_view step, const boost::system::error_code& e) {
    return std::string(step) + ": " + (held->timed_out ? std::string("timed out") : e.message());
  };
  bool reused = false;
  if (const int fd = take_idle(target->port); fd >= 0) {
    boost::system::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
    } else {
      reused = true;
    }
  }
  if (!reused) {
    const tcp::endpoint endpoint(target->address, target->port);
    auto [connect_ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (connect_ec) co_return fail(failed_io("connect", connect_ec));
  }

  // Nothing is sent before the listener is known to be ours: another local
  // user who took a free worker port would otherwise get the worker's bearer.
  // A reused connection was checked when it was made.
  if (!reused) {
    boost::system::error_code ec1, ec2;
    const auto local = socket.local_endpoint(ec1);
    const auto remote = socket.remote_endpoint(ec2);
    if (ec1 || ec2) co_return fail("connection ends unreadable");
    ConnectionEnds ends{local.address().to_string(), local.port(), remote.address().to_string(), remote.port()};
    const std::optional<unsigned> uid = owner ? owner(ends) : std::nullopt;
    // A listener that is not our worker is closed on before anything is sent.
    auto refuse = [&](RelayError::Kind kind, std::string message, std::optional<unsigned> listener_uid) {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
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
  }

  // A caller that leaves before its answer takes the worker's connection
  // with it: the worker sees its client gone and cancels the call (a gated
  // write whose caller left never runs). Closed on this exchange's strand.
  if (abandon) {
    abandon->on_fire([weak = std::weak_ptr<Exchange>(held), ex = executor] {
      asio::post(ex, [weak] {
        if (auto x = weak.lock()) {
          boost::system::error_code ignored;
          x->socket.shutdown(tcp::socket::shutdown_both, ignored);
          x->socket.close(ignored);
        }
      });
    });
  }

  http::request<http::string_body> req;
  const auto verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown)
    req.method_string(request.method);
  else
    req.method(verb);
  req.target(target->base_path + request.target);
  req.version(11);
  req.set(http::field::host, target->authority);
  for (auto& [name, value] : forward_request_headers(request.headers, worker_bearer)) req.insert(name, value);
  req.keep_alive(true);
  req.body() = std::move(request.body);
  req.prepare_payload();
  beast::error_code ec;
  std::tie(ec, std::ignore) = co_await http::async_write(socket, req, asio::as_tuple(asio::use_awaitable));
  std::fill(worker_bearer.begin(), worker_bearer.end(), '\0');
  if (ec) co_return fail(failed_io("write", ec));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.header_limit(64 * 1024);
  std::tie(ec, std::ignore) = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(failed_io("read", ec));
  auto& res = parser.get();
  RelayAnswer answer;
  const unsigned code = res.result_int();
  answer.status = code >= 100 && code <= 999 ? code : 502;
  Headers worker_headers;
  for (const auto& f : res) worker_headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  answer.headers = relay_response_headers(worker_headers);
  const bool reusable = res.keep_alive() && parser.is_done() && buffer.size() == 0;
  answer.body = std::move(res.body());
  boost::system::error_code ignored;
  if (reusable) {
    // Kept for the next request to this worker.
    held->timer.cancel();
    const int fd = socket.release(ignored);
    if (!ignored && fd >= 0) {
      give_back(target->port, fd);
      co_return answer;
    }
  }
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  co_return answer;
}

}  // namespace quillmere::host::gateway::server

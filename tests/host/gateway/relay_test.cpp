// The relay of `POST /mcp` to a worker: what reaches the worker, what comes
// back, and each way the exchange fails, against a scripted loopback peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "host/gateway/server.hpp"

namespace gw = quillmere::host::gateway::server;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A loopback peer that reads one request per connection and answers with a
// scripted byte string (or holds the connection open, or closes at once).
class ScriptedWorker {
 public:
  enum class Mode { answer, hang, cut };
  explicit ScriptedWorker(std::string reply, Mode mode = Mode::answer) : reply_(std::move(reply)), mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedWorker() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Everything each connection sent, in order.
  std::vector<std::string> received() {
    std::lock_guard l(mu_);
    return received_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string got;
      char buf[8192];
      for (;;) {
        const auto head_end = got.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          std::size_t want = 0;
          const auto cl = got.find("content-length: ");
          const auto cl2 = got.find("Content-Length: ");
          const auto at = cl != std::string::npos ? cl : cl2;
          if (at != std::string::npos && at < head_end) want = std::stoul(got.substr(at + 16));
          if (got.size() >= head_end + 4 + want) break;
        }
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard l(mu_);
        received_.push_back(got);
      }
      if (mode_ == Mode::hang) {
        while (!stop_) std::this_thread::sleep_for(20ms);
      } else {
        ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  std::string reply_;
  Mode mode_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> received_;
};

const unsigned kOwnUid = ::getuid();
const gw::ServerEndOwner kOurs = [](const gw::ConnectionEnds&) { return std::optional<unsigned>(kOwnUid); };

// One relay on `io`, run until it ends. A connection it keeps leaves a read
// in progress on `io`, so the loop is stopped rather than run out of work.
std::expected<gw::RelayAnswer, gw::RelayError> relay_on(asio::io_context& io, std::string upstream,
                                                        gw::RelayRequest req, gw::ServerEndOwner owner = kOurs,
                                                        std::chrono::milliseconds timeout = 20s,
                                                        gw::ServesHere serves_here = {}) {
  std::string bearer = "worker-secret";
  std::optional<std::expected<gw::RelayAnswer, gw::RelayError>> result;
  io.restart();
  asio::co_spawn(io,
                 gw::relay_to_worker(std::move(upstream), std::move(req), std::move(bearer), std::move(owner), kOwnUid,
                                     timeout, std::move(serves_here)),
                 [&](std::exception_ptr e, std::expected<gw::RelayAnswer, gw::RelayError> r) {
                   if (e) std::rethrow_exception(e);
                   result = std::move(r);
                   io.stop();
                 });
  io.run();
  return std::move(*result);
}

// One relay on an event loop of its own.
std::expected<gw::RelayAnswer, gw::RelayError> relay(std::string upstream, gw::RelayRequest req,
                                                     gw::ServerEndOwner owner = kOurs,
                                                     std::chrono::milliseconds timeout = 20s,
                                                     gw::ServesHere serves_here = {}) {
  asio::io_context io;
  return relay_on(io, std::move(upstream), std::move(req), std::move(owner), timeout, std::move(serves_here));
}

// Runs `io` until `done` holds (at most 5 s); whether it did.
template <typename F>
bool run_until(asio::io_context& io, F done) {
  for (int i = 0; i < 500 && !done(); ++i) {
    io.restart();
    io.run_for(10ms);
  }
  return done();
}

gw::RelayRequest mcp_post(std::string target = "/mcp") {
  return gw::RelayRequest{"POST",
                          std::move(target),
                          {{"Host", "gw.example.test"},
                           {"Authorization", "Bearer caller-token"},
                           {"Connection", "keep-alive"},
                           {"Accept", "application/json, text/event-stream"},
                           {"Content-Type", "application/json"},
                           {"X-Identity-Id", "alice"},
                           {"X-Profile-Id", "p1"},
                           {"x-quillmere-internal", "1"},
                           {"Mcp-Session-Id", "s-1"},
                           {"X-Bad", "a\x7f"},
                           {"Content-Length", "999"},
                           {"Expect", "100-continue"}},
                          R"({"jsonrpc":"2.0","id":1,"method":"ping"})"};
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(GatewayRelay, WorkerSeesItsOwnBearerAndOnlyForwardableHeaders) {
  ScriptedWorker worker("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nMcp-Session-Id: s-1\r\n"
                        "Connection: close\r\nContent-Length: 11\r\n\r\n{\"ok\":true}");
  auto answer = relay("http://127.0.0.1:" + std::to_string(worker.port()) + "/", mcp_post("/mcp?x=1"));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, "{\"ok\":true}");
  bool session = false;
  for (const auto& [k, v] : answer->headers) {
    EXPECT_NE(lower(k), "connection");
    EXPECT_NE(lower(k), "content-length");
    if (lower(k) == "mcp-session-id") session = v == "s-1";
  }
  EXPECT_TRUE(session);

  ASSERT_EQ(worker.received().size(), 1u);
  const std::string seen = worker.received()[0];
  const std::string head = lower(seen.substr(0, seen.find("\r\n\r\n")));
  EXPECT_TRUE(seen.starts_with("POST /mcp?x=1 HTTP/1.1\r\n")) << seen;
  EXPECT_NE(head.find("authorization: bearer worker-secret\r\n"), std::string::npos) << head;
  EXPECT_EQ(seen.find("caller-token"), std::string::npos);
  EXPECT_NE(head.find("host: 127.0.0.1:" + std::to_string(worker.port())), std::string::npos);
  EXPECT_EQ(head.find("gw.example.test"), std::string::npos);
  for (const char* gone : {"x-identity-id", "x-profile-id", "x-quillmere-", "x-bad", "keep-alive", "expect", "999"})
    EXPECT_EQ(head.find(gone), std::string::npos) << gone;
  for (const char* kept : {"accept: application/json, text/event-stream", "content-type: application/json",
                           "mcp-session-id: s-1", "content-length: 40"})
    EXPECT_NE(head.find(kept), std::string::npos) << kept;
  EXPECT_TRUE(seen.ends_with(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
}

TEST(GatewayRelay, ErrorStatusesAndChunkedBodiesComeBackWhole) {
  ScriptedWorker worker("HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n"
                        "X-Ctl: ok\r\n\r\n4\r\nno s\r\n5\r\nuch p\r\n4\r\nath!\r\n0\r\n\r\n");
  auto answer = relay("http://localhost:" + std::to_string(worker.port()), mcp_post());
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->status, 404u);
  EXPECT_EQ(answer->body, "no such path!");
  for (const auto& [k, v] : answer->headers) EXPECT_NE(lower(k), "transfer-encoding");
}

TEST(GatewayRelay, FailuresOfTheExchange) {
  struct Case {
    const char* what;
    std::string reply;
    ScriptedWorker::Mode mode;
  };
  const std::vector<Case> cases = {
      {"answer cut mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial\"", ScriptedWorker::Mode::answer},
      {"closed without an answer", "", ScriptedWorker::Mode::answer},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", ScriptedWorker::Mode::answer},
      {"never answers", "", ScriptedWorker::Mode::hang},
  };
  for (const auto& c : cases) {
    ScriptedWorker worker(c.reply, c.mode);
    auto answer = relay("http://127.0.0.1:" + std::to_string(worker.port()), mcp_post(), kOurs, 1500ms);
    ASSERT_FALSE(answer.has_value()) << c.what;
    EXPECT_EQ(answer.error().kind, gw::RelayError::Kind::failed) << c.what;
  }
}

TEST(GatewayRelay, RefusedConnectionAndUpstreamsNeverDialled) {
  // A port nobody listens on: bind one, read its number, close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  for (const std::string& upstream :
       {"http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), std::string("http://10.0.0.5:9000"),
        std::string("https://127.0.0.1:9411"), std::string("http://127.0.0.1:0"), std::string("http://example.test:80")}) {
    auto answer = relay(upstream, mcp_post());
    ASSERT_FALSE(answer.has_value()) << upstream;
    EXPECT_EQ(answer.error().kind, gw::RelayError::Kind::failed) << upstream;
  }
}

TEST(GatewayRelay, AListenerOfAnotherUserGetsNothing) {
  ScriptedWorker worker("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  std::optional<gw::ConnectionEnds> asked;
  struct Case {
    std::optional<unsigned> owner;
  };
  for (const Case c : {Case{kOwnUid + 1}, Case{std::nullopt}}) {
    auto answer = relay("http://127.0.0.1:" + std::to_string(worker.port()), mcp_post(),
                        [&](const gw::ConnectionEnds& ends) {
                          asked = ends;
                          return c.owner;
                        });
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, gw::RelayError::Kind::foreign_listener);
    EXPECT_EQ(answer.error().port, worker.port());
    EXPECT_EQ(answer.error().uid, c.owner);
  }
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->remote_port, worker.port());
  EXPECT_EQ(asked->remote_ip, "127.0.0.1");
  EXPECT_NE(asked->local_port, 0);
  // The peer saw connections, but not one byte of a request.
  std::this_thread::sleep_for(100ms);
  for (const auto& got : worker.received()) EXPECT_EQ(got, "");
}

TEST(GatewayRelay, AListenerOfAnotherInstallationGetsNothing) {
  // Our own user's listener, but one that serves another configuration
  // directory: no byte of the request (nor the bearer) reaches it.
  ScriptedWorker worker("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  std::optional<std::uint16_t> asked;
  auto answer = relay("http://127.0.0.1:" + std::to_string(worker.port()), mcp_post(), kOurs, 20s,
                      [&](std::uint16_t port) {
                        asked = port;
                        return false;
                      });
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, gw::RelayError::Kind::other_installation);
  EXPECT_EQ(asked, worker.port());
  std::this_thread::sleep_for(100ms);
  for (const auto& got : worker.received()) EXPECT_EQ(got, "");
  // The same listener said to serve this installation gets the request.
  auto ok = relay("http://127.0.0.1:" + std::to_string(worker.port()), mcp_post(), kOurs, 20s,
                  [](std::uint16_t) { return true; });
  EXPECT_TRUE(ok.has_value());
}

// A worker that keeps connections open: it answers every request of a
// connection until told to close them, and counts its accepts.
class KeepAliveWorker {
 public:
  KeepAliveWorker() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~KeepAliveWorker() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int accepts() const { return accepts_; }
  int requests() const { return requests_; }
  int open_connections() const { return open_; }
  // Closes the open connections (as a restarted worker would).
  void drop() { drop_ = true; }
  // The next request is read whole, then its connection closed unanswered
  // (a worker that failed while it ran the call).
  void cut_next() { cut_ = true; }

 private:
  void serve() {
    std::vector<int> open;
    std::map<int, std::string> pending;
    while (!stop_) {
      if (drop_.exchange(false)) {
        for (int c : open) ::close(c);
        open.clear();
        pending.clear();
        open_ = 0;
      }
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int c : open) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          open.push_back(c);
          ++accepts_;
        }
        open_ = static_cast<int>(open.size());
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[8192];
        auto n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(fds[i].fd);
          std::erase(open, fds[i].fd);
          open_ = static_cast<int>(open.size());
          continue;
        }
        std::string& got = pending[fds[i].fd];
        got.append(buf, static_cast<std::size_t>(n));
        const auto head_end = got.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        const auto cl = lower(got.substr(0, head_end)).find("content-length: ");
        if (cl == std::string::npos) continue;
        const std::size_t want = std::stoul(got.substr(cl + 16));
        if (got.size() < head_end + 4 + want) continue;
        got.erase(0, head_end + 4 + want);
        ++requests_;
        if (cut_.exchange(false)) {
          ::close(fds[i].fd);
          std::erase(open, fds[i].fd);
          open_ = static_cast<int>(open.size());
          pending.erase(fds[i].fd);
          continue;
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
        ::send(fds[i].fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    }
    for (int c : open) ::close(c);
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, drop_{false}, cut_{false};
  std::atomic<int> accepts_{0}, requests_{0}, open_{0};
  std::thread thread_;
};

TEST(GatewayRelay, AWorkerConnectionIsReusedOnItsLoopAndCheckedOnce) {
  KeepAliveWorker worker;
  const std::string upstream = "http://127.0.0.1:" + std::to_string(worker.port());
  int checks = 0;
  auto counted = [&](const gw::ConnectionEnds&) {
    ++checks;
    return std::optional<unsigned>(kOwnUid);
  };
  asio::io_context loop;
  EXPECT_FALSE(gw::worker_connection_idle(loop.get_executor(), worker.port()));
  for (int i = 0; i < 3; ++i) {
    auto answer = relay_on(loop, upstream, mcp_post(), counted);
    ASSERT_TRUE(answer.has_value()) << i << ": " << answer.error().message;
    EXPECT_EQ(answer->body, "{}");
  }
  EXPECT_EQ(worker.requests(), 3);
  EXPECT_EQ(worker.accepts(), 1);
  EXPECT_EQ(checks, 1) << "the listener is checked when the connection is made";
  EXPECT_TRUE(gw::worker_connection_idle(loop.get_executor(), worker.port()));

  // A worker that closed its end: the loop notices without being asked and
  // drops the kept connection; the next request makes a new one, checked.
  worker.drop();
  EXPECT_TRUE(run_until(loop, [&] { return !gw::worker_connection_idle(loop.get_executor(), worker.port()); }));
  auto again = relay_on(loop, upstream, mcp_post(), counted);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(worker.accepts(), 2);
  EXPECT_EQ(checks, 2);

  // Another loop has connections of its own, and closes them when it ends.
  {
    asio::io_context other;
    EXPECT_FALSE(gw::worker_connection_idle(other.get_executor(), worker.port()));
    auto there = relay_on(other, upstream, mcp_post(), counted);
    ASSERT_TRUE(there.has_value()) << there.error().message;
    EXPECT_EQ(worker.accepts(), 3);
    EXPECT_EQ(checks, 3);
    EXPECT_TRUE(gw::worker_connection_idle(other.get_executor(), worker.port()));
  }
  for (int i = 0; i < 500 && worker.open_connections() != 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(worker.open_connections(), 1) << "the ended loop's connection is closed, this loop's is kept";
}

// Many callers, each a connection that makes one request after another with
// a pause between them (its answer travels back, its next request comes in),
// share one worker: each caller connection in use keeps a worker connection,
// so requests are not paid for with new worker connections; as the callers
// go, the connections beyond what is still in use are closed, without
// waiting for another request.
TEST(GatewayRelay, AWorkerKeepsAConnectionForEachCallerInUse) {
  KeepAliveWorker worker;
  const std::string upstream = "http://127.0.0.1:" + std::to_string(worker.port());
  asio::io_context loop;
  constexpr int kCallers = 40;
  constexpr int kRounds = 6;
  std::vector<std::shared_ptr<quillmere::host::http_server::ConnectionScope>> callers;
  for (int i = 0; i < kCallers; ++i) callers.push_back(std::make_shared<quillmere::host::http_server::ConnectionScope>());
  int done = 0, failed = 0;
  for (int i = 0; i < kCallers; ++i) {
    asio::co_spawn(
        loop,
        [&, caller = std::weak_ptr<quillmere::host::http_server::ConnectionScope>(callers[i])]() -> asio::awaitable<void> {
          asio::steady_timer pause(co_await asio::this_coro::executor);
          for (int r = 0; r < kRounds; ++r) {
            gw::RelayRequest req = mcp_post();
            req.caller_connection = caller;
            auto answer = co_await gw::relay_to_worker(upstream, std::move(req), "worker-secret", kOurs, kOwnUid,
                                                       std::chrono::milliseconds(20000), {});
            if (!answer) ++failed;
            pause.expires_after(5ms);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          ++done;
        },
        asio::detached);
  }
  ASSERT_TRUE(run_until(loop, [&] { return done == kCallers; }));
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(worker.requests(), kCallers * kRounds);
  EXPECT_LE(worker.accepts(), kCallers) << "a worker connection per caller, kept between its requests";

  // The callers leave but one: the connections beyond the one it keeps are
  // closed as they go, with no further request to the worker.
  const int accepted = worker.accepts();
  callers.resize(1);
  ASSERT_TRUE(run_until(loop, [&] { return worker.open_connections() == 1; }))
      << "open worker connections: " << worker.open_connections();
  EXPECT_TRUE(gw::worker_connection_idle(loop.get_executor(), worker.port()));

  // The one left makes a request on the connection kept for it.
  gw::RelayRequest req = mcp_post();
  req.caller_connection = callers[0];
  std::optional<std::expected<gw::RelayAnswer, gw::RelayError>> last;
  asio::co_spawn(loop,
                 gw::relay_to_worker(upstream, std::move(req), "worker-secret", kOurs, kOwnUid,
                                     std::chrono::milliseconds(20000), {}),
                 [&](std::exception_ptr e, std::expected<gw::RelayAnswer, gw::RelayError> r) {
                   if (e) std::rethrow_exception(e);
                   last = std::move(r);
                 });
  ASSERT_TRUE(run_until(loop, [&] { return last.has_value() && worker.open_connections() == 1; }))
      << "open worker connections: " << worker.open_connections();
  EXPECT_TRUE(last->has_value());
  EXPECT_EQ(worker.accepts(), accepted);
  EXPECT_TRUE(gw::worker_connection_idle(loop.get_executor(), worker.port()));

  // The last one leaves too: the worker keeps one connection for the next caller.
  callers.clear();
  loop.restart();
  loop.poll();
  EXPECT_TRUE(gw::worker_connection_idle(loop.get_executor(), worker.port()));
}

// A worker that closes its kept connections while the loop is busy elsewhere
// (it has not yet run the idle read's completion): the next request is not
// sent on a connection the worker ended, and gets a new one.
TEST(GatewayRelay, AKeptConnectionTheWorkerEndedIsNotTaken) {
  KeepAliveWorker worker;
  const std::string upstream = "http://127.0.0.1:" + std::to_string(worker.port());
  asio::io_context loop;
  ASSERT_TRUE(relay_on(loop, upstream, mcp_post()).has_value());
  ASSERT_TRUE(gw::worker_connection_idle(loop.get_executor(), worker.port()));
  worker.drop();
  // The loop does not run meanwhile.
  for (int i = 0; i < 500 && worker.open_connections() != 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(worker.open_connections(), 0);
  auto again = relay_on(loop, upstream, mcp_post());
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->body, "{}");
  EXPECT_EQ(worker.requests(), 2);
  EXPECT_EQ(worker.accepts(), 2);
}

TEST(GatewayRelay, ARequestAWorkerMayHaveReceivedIsNeverSentTwice) {
  // The worker reads the request on a kept connection, then closes it
  // unanswered: the relay fails rather than sending it again elsewhere.
  KeepAliveWorker worker;
  const std::string upstream = "http://127.0.0.1:" + std::to_string(worker.port());
  asio::io_context loop;
  ASSERT_TRUE(relay_on(loop, upstream, mcp_post()).has_value());
  worker.cut_next();
  auto cut = relay_on(loop, upstream, mcp_post());
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, gw::RelayError::Kind::failed);
  EXPECT_EQ(worker.requests(), 2);
  EXPECT_EQ(worker.accepts(), 1) << "no second connection carried the request";
  EXPECT_FALSE(gw::worker_connection_idle(loop.get_executor(), worker.port()));
  // The next request gets a new connection.
  ASSERT_TRUE(relay_on(loop, upstream, mcp_post()).has_value());
  EXPECT_EQ(worker.requests(), 3);
  EXPECT_EQ(worker.accepts(), 2);
}

TEST(GatewayRelay, HeaderFilters) {
  // A browser's origin is the gateway's to judge: the loopback worker, which
  // admits loopback origins only, never sees it.
  for (const char* name : {"authorization", "connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
                           "te", "trailers", "transfer-encoding", "upgrade", "host", "x-profile-id", "x-identity-id",
                           "x-quillmere-anything", "origin"})
    EXPECT_FALSE(gw::forwardable_request_header(name)) << name;
  for (const char* name : {"accept", "content-type", "mcp-session-id", "mcp-protocol-version", "x-quillmerefoo",
                           "last-event-id"})
    EXPECT_TRUE(gw::forwardable_request_header(name)) << name;

  const auto back = gw::relay_response_headers({{"Content-Type", "application/json"},
                                                {"Transfer-Encoding", "chunked"},
                                                {"Connection", "close"},
                                                {"X-Tab", "a\tb"},
                                                {"X-Ctl", "a\x01"},
                                                {"X-Del", "a\x7f"},
                                                {"Set-Cookie", "a=1"},
                                                {"Set-Cookie", "b=2"}});
  const gw::Headers expected{{"Content-Type", "application/json"}, {"X-Tab", "a\tb"}, {"Set-Cookie", "a=1"},
                             {"Set-Cookie", "b=2"}};
  EXPECT_EQ(back, expected);
}

}  // namespace

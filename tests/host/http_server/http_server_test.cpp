#include "host/http_server/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <chrono>
#include <cstring>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "host/approval/app_surface.hpp"
#include "host/gateway/server.hpp"
#include "host/http_transport/server.hpp"
#include "host/manage/serve.hpp"
#include "host/tunnel/admission.hpp"
#include "host/tunnel/capacity.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/sockets.hpp"

namespace hs = quillmere::host::http_server;
namespace asio = boost::asio;
using namespace std::chrono_literals;

using quillmere::test::RawClient;
using Client = RawClient;

namespace {

int count(const std::string& s, std::string_view what) {
  int n = 0;
  for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// A server on 127.0.0.1 with a free port, run on two worker threads.
class Fixture {
 public:
  Fixture(hs::Handler handler, hs::Options opts = {}) : pool_(2) {
    auto s = hs::Server::bind(pool_.get_executor(), "127.0.0.1", 0, opts, std::move(handler));
    if (!s) throw std::runtime_error(s.error().message);
    server = *s;
    server->start();
  }
  ~Fixture() {
    server->stop();
    server.reset();
    pool_.join();
  }
  std::uint16_t port() const { return server->port(); }
  std::shared_ptr<hs::Server> server;

 private:
  asio::thread_pool pool_;
};

asio::awaitable<hs::Response> echo(const hs::Request& req, hs::Body& body) {
  auto b = co_await body.read();
  if (!b) co_return hs::Reply::text(hs::body_error_status(b.error()), "refused " + b.error().message);
  std::string out = req.method + " " + req.path + " ?" + req.query + " [" + *b + "]";
  if (auto h = req.header("x-probe")) out += " probe=" + std::string(*h);
  co_return hs::Reply::text(200, out);
}

hs::Handler fixed(std::string text) {
  return [text](const hs::Request&, hs::Body&) -> asio::awaitable<hs::Response> { co_return hs::Reply::text(200, text); };
}

}  // namespace

TEST(HttpServerRoutes, ExactThenLongestPrefixThenFallback) {
  hs::Routes routes;
  routes.on("GET", "/a", fixed("exact-get-a"))
      .prefix("/p/", fixed("short-prefix"))
      .prefix("/p/deep/", fixed("long-prefix"))
      .fallback(fixed("fallback"));
  Fixture f(std::move(routes).handler());
  struct Case {
    std::string request_line;
    std::string want;
  } cases[] = {
      {"GET /a HTTP/1.1", "exact-get-a"},
      {"GET /a?x=1 HTTP/1.1", "exact-get-a"},
      {"POST /a HTTP/1.1", "fallback"},  // the method is part of an exact route
      {"GET /A HTTP/1.1", "fallback"},   // paths are case-sensitive
      {"GET /p/x HTTP/1.1", "short-prefix"},
      {"DELETE /p/deep/x HTTP/1.1", "long-prefix"},
      {"GET /p HTTP/1.1", "fallback"},
  };
  for (const auto& c : cases) {
    Client cl(f.port());
    cl.send(c.request_line + "\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    auto got = cl.read_until(c.want);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.request_line << " -> " << got;
  }
  // The default fallback is a plain 404.
  hs::Routes bare;
  Fixture g(std::move(bare).handler());
  Client cl(g.port());
  cl.send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(cl.read_until("Not Found").find("HTTP/1.1 404"), std::string::npos);
}

TEST(HttpServerConnection, KeepAliveServesRequestsInOrderAndSplitsTheTarget) {
  Fixture f(echo);
  Client cl(f.port());
  // Two pipelined requests and a third after them, on one connection; an
  // empty path counts as "/"... (the request-target of HTTP/1.1 is never empty,
  // so the query split is what shows here).
  cl.send("POST /one?k=v&x HTTP/1.1\r\nHost: x\r\nX-PROBE: A\r\nContent-Length: 3\r\n\r\nabc"
          "GET /two HTTP/1.1\r\nHost: x\r\n\r\n");
  auto got = cl.read_until("GET /two");
  EXPECT_NE(got.find("POST /one ?k=v&x [abc] probe=A"), std::string::npos) << got;
  EXPECT_LT(got.find("POST /one"), got.find("GET /two"));
  cl.send("GET /three HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(cl.read_until("GET /three").find("GET /three ? []"), std::string::npos);
  EXPECT_TRUE(cl.wait_closed());
  EXPECT_EQ(count(cl.got(), "HTTP/1.1 200"), 3);
}

// With `connection_executor`, a connection runs where it is put: every step
// of its requests (the head, the body, what the route awaits, the answer) on
// the one thread of its loop, never on the server's own pool.
TEST(HttpServerConnection, AConnectionRunsOnTheLoopItIsGiven) {
  struct Loop {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{asio::make_work_guard(io)};
    std::thread thread{[this] { io.run(); }};
    ~Loop() {
      guard.reset();
      io.stop();
      thread.join();
    }
  };
  Loop loops[2];
  const std::thread::id ids[2] = {loops[0].thread.get_id(), loops[1].thread.get_id()};
  const auto which = [&ids](std::thread::id id) {
    return id == ids[0] ? std::string("A") : id == ids[1] ? std::string("B") : std::string("elsewhere");
  };
  std::atomic<int> next{0};
  hs::Options opts;
  opts.connection_executor = [&loops, &next]() -> asio::any_io_executor {
    return loops[next.fetch_add(1) % 2].io.get_executor();
  };
  Fixture f(
      [&which](const hs::Request&, hs::Body& body) -> asio::awaitable<hs::Response> {
        std::string seen = which(std::this_thread::get_id());
        auto b = co_await body.read();
        seen += "," + which(std::this_thread::get_id());
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer pause(ex, 1ms);
        co_await pause.async_wait(asio::use_awaitable);
        seen += "," + which(std::this_thread::get_id());
        co_return hs::Reply::text(200, "ran on " + seen + " [" + (b ? *b : std::string("?")) + "]");
      },
      opts);
  {
    Client first(f.port());
    first.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none");
    EXPECT_NE(first.read_until("[one]").find("ran on A,A,A [one]"), std::string::npos) << first.got();
    Client second(f.port());
    second.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\ntwo");
    EXPECT_NE(second.read_until("[two]").find("ran on B,B,B [two]"), std::string::npos) << second.got();
    // The next request of a kept-alive connection stays on its loop.
    first.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nthree");
    EXPECT_NE(first.read_until("[three]").find("ran on A,A,A [three]"), std::string::npos) << first.got();
  }
  // The connections end on their loops before the server and its pool go.
  for (int i = 0; i < 500 && f.server->open_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.server->open_connections(), 0u);
}

TEST(HttpServerBody, CapIsEnforcedWhileReadingAndUnreadBodiesAreDrained) {
  hs::Options opts;
  opts.body_limit = 10;
  hs::Routes routes;
  routes.on("POST", "/echo", echo).on("POST", "/ignore", fixed("ignored"));
  Fixture f(std::move(routes).handler(), opts);

  struct Case {
    std::string name;
    std::string request;
    std::string want;
    bool closes;
  } cases[] = {
      {"at the cap", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789", "[0123456789]", false},
      {"announced over the cap", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n", "HTTP/1.1 413", true},
      {"chunked over the cap",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n5\r\n6789a\r\n0\r\n\r\n",
       "HTTP/1.1 413", true},
      {"chunked within the cap",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "[abcde]",
       false},
      {"unread small body is drained", "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nwxyz", "ignored",
       false},
      {"unread body over the cap closes", "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n", "ignored",
       true},
      // Answered from the chunk's line, not after the drain's deadline.
      {"unread chunk announced over the cap closes",
       "POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n40\r\nab", "ignored", true},
  };
  for (const auto& c : cases) {
    Client cl(f.port());
    cl.send(c.request);
    if (c.name == "unread body over the cap closes") cl.send(std::string(40, 'z'));
    auto got = cl.read_until(c.want);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
    if (c.closes) {
      EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.name;
      EXPECT_TRUE(cl.wait_closed()) << c.name;
    } else {
      // The connection is still usable.
      cl.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
      EXPECT_NE(cl.read_until("[ok]").find("[ok]"), std::string::npos) << c.name << ": " << cl.got();
    }
  }
}

// Bodies are read chunk by chunk onto the route's string, and replies are
// laid out in one buffer up to a size and written after their head above it:
// every size on either side of those lines comes back whole, in order, on
// one kept-alive connection (a large reply first, then small ones again).
TEST(HttpServerBody, BodiesAndRepliesOfEverySizeComeBackWhole) {
  hs::Options opts;
  opts.body_limit = 256 * 1024;
  Fixture f(echo, opts);
  Client cl(f.port());
  const auto body_of = [](std::size_t n) {
    std::string b(n, 'a');
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>('a' + i % 26);
    return b;
  };
  struct Case {
    std::string name;
    std::size_t size;
    bool chunked;
  } cases[] = {
      {"empty", 0, false},           {"one byte", 1, false},
      {"one read chunk and one byte", 16 * 1024 + 1, false},
      {"a reply past one buffer", 40 * 1024, false},
      {"small after large", 100, false},
      {"chunked, several chunks", 20 * 1024, true},
      {"large again", 100 * 1024, false},
      {"small at the end", 3, false},
  };
  for (const auto& c : cases) {
    const std::string body = body_of(c.size);
    std::string request = "POST /echo HTTP/1.1\r\nHost: x\r\n";
    if (c.chunked) {
      request += "Transfer-Encoding: chunked\r\n\r\n";
      for (std::size_t at = 0; at < body.size(); at += 7000) {
        const std::string chunk = body.substr(at, 7000);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        request += size + chunk + "\r\n";
      }
      request += "0\r\n\r\n";
    } else {
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // Sent in two writes, so that the body arrives in more than one read.
    cl.got().clear();
    cl.send(std::string_view(request).substr(0, request.size() / 2));
    cl.send(std::string_view(request).substr(request.size() / 2));
    const std::string want = "POST /echo ? [" + body + "]";
    const std::string got = cl.read_until(want);
    const auto at = got.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos) << c.name;
    EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << c.name;
    EXPECT_NE(got.find("Content-Length: " + std::to_string(want.size()) + "\r\n"), std::string::npos) << c.name;
    EXPECT_EQ(got.substr(at + 4), want) << c.name << ": " << got.size() << " bytes";
  }
}

TEST(HttpServerBody, ABodyPastItsDeadlineIsStillAnswered) {
  // The route's own deadline ends the read, not the connection: the route
  // answers, and the connection closes after that reply.
  Fixture f([](const hs::Request&, hs::Body& body) -> asio::awaitable<hs::Response> {
    body.set_deadline(std::chrono::steady_clock::now() + 200ms);
    auto b = co_await body.read();
    co_return hs::Reply::text(b ? 200 : 400, b ? *b : "refused " + b.error().message);
  });
  Client cl(f.port());
  cl.send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123");
  auto got = cl.read_until("refused");
  EXPECT_NE(got.find("HTTP/1.1 400"), std::string::npos) << got;
  EXPECT_NE(got.find("refused timed out"), std::string::npos) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  EXPECT_TRUE(cl.wait_closed());
}

TEST(HttpServerBody, ExpectContinueIsAnsweredOnlyWhenTheBodyIsRead) {
  hs::Options opts;
  opts.body_limit = 100;
  hs::Routes routes;
  routes.on("POST", "/echo", echo);
  Fixture f(std::move(routes).handler(), opts);
  {
    Client cl(f.port());
    cl.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_NE(cl.read_until("100 Continue").find("HTTP/1.1 100 Continue"), std::string::npos);
    cl.send("hello");
    EXPECT_NE(cl.read_until("[hello]").find("[hello]"), std::string::npos);
  }
  {
    // Too large by its announced length: refused without asking for the body.
    Client cl(f.port());
    cl.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 500\r\n\r\n");
    auto got = cl.read_until("refused");
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
    EXPECT_NE(got.find("HTTP/1.1 413"), std::string::npos) << got;
  }
}

TEST(HttpServerConnection, HeadLimitDeadlineAndMalformedRequests) {
  hs::Options opts;
  opts.head_limit = 512;
  opts.head_deadline = 300ms;
  Fixture f(fixed("ok"), opts);
  {
    Client cl(f.port());
    cl.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1000, 'a') + "\r\n\r\n");
    EXPECT_NE(cl.read_until("\r\n\r\n").find("HTTP/1.1 431"), std::string::npos) << cl.got();
    EXPECT_TRUE(cl.wait_closed());
  }
  {
    Client cl(f.port());
    cl.send("NOT HTTP AT ALL\r\n\r\n");
    EXPECT_NE(cl.read_until("\r\n\r\n").find("HTTP/1.1 400"), std::string::npos) << cl.got();
    EXPECT_TRUE(cl.wait_closed());
  }
  {
    // A head that never completes is dropped after the deadline; so is an
    // idle kept-alive connection.
    Client slow(f.port());
    slow.send("GET / HTTP/1.1\r\nHo");
    Client idle(f.port());
    idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(idle.read_until("ok").find("ok"), std::string::npos);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(slow.wait_closed(3000ms));
    EXPECT_TRUE(idle.wait_closed(3000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  }
}

TEST(HttpServerConnection, AnIdleTimeLongerThanTheHeadDeadline) {
  hs::Options opts;
  opts.head_deadline = 400ms;
  opts.idle_deadline = 4000ms;
  Fixture f(fixed("ok"), opts);
  // Kept alive past the head deadline, the connection takes its next
  // request; that request's head still has only the head deadline.
  Client cl(f.port());
  cl.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(cl.read_until("ok").find("ok"), std::string::npos);
  std::this_thread::sleep_for(1200ms);
  cl.send("GET / HTTP/1.1\r\nHo");
  EXPECT_TRUE(cl.wait_closed(3000ms)) << "a started head past its deadline";
  // The idle time itself still ends a connection.
  Client idle(f.port());
  idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(idle.read_until("ok").find("ok"), std::string::npos);
  std::this_thread::sleep_for(1200ms);
  idle.send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
  // The second answer's head right after the first answer's body.
  EXPECT_NE(idle.read_until("okHTTP/1.1 200").find("okHTTP/1.1 200"), std::string::npos) << idle.got();
  EXPECT_TRUE(idle.wait_closed(10000ms));
}

TEST(HttpServerConnection, ConnectionCapHoldsFurtherConnectionsUntilOneEnds) {
  hs::Options opts;
  opts.max_connections = 1;
  Fixture f(fixed("ok"), opts);
  Client first(f.port());
  first.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(first.read_until("ok").find("ok"), std::string::npos);
  Client second(f.port());  // the kernel takes the connection; the server does not yet
  second.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(second.read_until("ok", 400ms).find("ok"), std::string::npos);
  first.shut();
  EXPECT_NE(second.read_until("ok").find("ok"), std::string::npos);
}

namespace {

// An event stream that writes `n` events, one every 20 ms, and records how it ended.
struct StreamProbe {
  std::atomic<int> closed_calls{0};
  std::atomic<bool> ended{false};
  std::atomic<bool> write_failed{false};
};

hs::Handler streaming(std::shared_ptr<StreamProbe> probe, int n) {
  return [probe, n](const hs::Request& req, hs::Body&) -> asio::awaitable<hs::Response> {
    if (req.path != "/events") co_return hs::Reply::text(200, "plain");
    hs::StreamReply s;
    s.headers.emplace_back("Content-Type", "text/event-stream");
    s.produce = [probe, n](hs::StreamWriter& w) -> asio::awaitable<void> {
      w.on_close([probe] { probe->closed_calls++; });
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer t(ex);
      for (int i = 0; i < n || n < 0; ++i) {
        if (!co_await w.write("data: " + std::to_string(i) + "\n\n")) {
          probe->write_failed = true;
          break;
        }
        t.expires_after(20ms);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      probe->ended = true;
    };
    co_return s;
  };
}

}  // namespace

TEST(HttpServerStream, EventsArriveAsWrittenAndTheConnectionGoesOn) {
  auto probe = std::make_shared<StreamProbe>();
  Fixture f(streaming(probe, 3));
  Client cl(f.port());
  cl.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  auto got = cl.read_until("\r\n0\r\n\r\n");
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  EXPECT_NE(got.find("text/event-stream"), std::string::npos);
  EXPECT_LT(got.find("data: 0"), got.find("data: 2"));
  cl.send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(cl.read_until("plain").find("plain"), std::string::npos);
  EXPECT_TRUE(probe->ended);
  EXPECT_FALSE(probe->write_failed);
}

TEST(HttpServerStream, ClientLeavingOrServerStoppingEndsTheStream) {
  for (bool by_client : {true, false}) {
    auto probe = std::make_shared<StreamProbe>();
    Fixture f(streaming(probe, -1));
    {
      Client cl(f.port());
      cl.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
      cl.read_until("data: 1");
      if (by_client) {
        cl.shut();
      } else {
        f.server->stop();
        EXPECT_TRUE(cl.wait_closed()) << "the stopped server closes the stream's connection";
      }
    }
    for (int i = 0; i < 100 && !probe->ended; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(probe->ended) << by_client;
    EXPECT_EQ(probe->closed_calls.load(), 1) << by_client;
  }
}

TEST(HttpServerStop, RequestInProgressCompletesAndNothingNewIsAccepted) {
  std::atomic<bool> entered{false};
  hs::Handler slow = [&](const hs::Request&, hs::Body&) -> asio::awaitable<hs::Response> {
    entered = true;
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(300ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return hs::Reply::text(200, "finished");
  };
  Fixture f(slow);
  Client cl(f.port());
  cl.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 100 && !entered; ++i) std::this_thread::sleep_for(10ms);
  f.server->stop();
  auto got = cl.read_until("finished");
  EXPECT_NE(got.find("finished"), std::string::npos);
  EXPECT_NE(got.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(cl.wait_closed());
  Client late(f.port());
  EXPECT_FALSE(late.connected() && late.read_until("finished", 300ms).find("finished") != std::string::npos);
}

TEST(HttpServerAccept, ErrorKinds) {
  struct Case {
    int e;
    hs::AcceptErrorKind kind;
  } cases[] = {
      {ECONNABORTED, hs::AcceptErrorKind::per_connection}, {EPROTO, hs::AcceptErrorKind::per_connection},
      {ECONNRESET, hs::AcceptErrorKind::per_connection},   {EMFILE, hs::AcceptErrorKind::resource},
      {ENFILE, hs::AcceptErrorKind::resource},             {ENOBUFS, hs::AcceptErrorKind::resource},
      {ENOMEM, hs::AcceptErrorKind::resource},             {EBADF, hs::AcceptErrorKind::other},
  };
  for (const auto& c : cases) EXPECT_EQ(hs::classify_accept_error(c.e), c.kind) << c.e;
}

TEST(HttpServerAccept, OutOfDescriptorsPausesAndRecovers) {
  Fixture f(fixed("ok"));
  // Leave room for the client's socket only: the server's accept then fails
  // with EMFILE until a descriptor is released.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> spare;
  int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(probe + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (;;) {
    int fd = ::dup(0);
    if (fd < 0) break;
    spare.push_back(fd);
  }
  ASSERT_FALSE(spare.empty());
  ::close(spare.back());
  spare.pop_back();
  {
    Client cl(f.port());  // takes the last descriptor
    ASSERT_TRUE(cl.connected());
    cl.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(cl.read_until("ok", 300ms).find("ok"), std::string::npos);
    for (int fd : spare) ::close(fd);
    spare.clear();
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_NE(cl.read_until("ok").find("ok"), std::string::npos) << "the loop accepts again after the pause";
  }
  Client after(f.port());
  after.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(after.read_until("ok").find("ok"), std::string::npos);
}

TEST(HttpServerAccept, AFailedAcceptEndsTheLoopOnlyWhenAsked) {
  for (const bool end_on_failure : {true, false}) {
    SCOPED_TRACE(end_on_failure);
    asio::thread_pool pool(1);
    hs::Options opts;
    opts.end_on_accept_failure = end_on_failure;
    auto bound = hs::Server::bind(pool.get_executor(), "127.0.0.1", 0, opts, fixed("ok"));
    ASSERT_TRUE(bound);
    auto server = *bound;
    auto done = std::make_shared<std::promise<std::error_code>>();
    asio::co_spawn(pool, server->run(), [done](std::exception_ptr, std::error_code ec) { done->set_value(ec); });
    auto ended = done->get_future();
    const int fd = quillmere::test::listening_fd(server->port());
    ASSERT_GE(fd, 0);
    // A listener shut down under the loop fails every accept with EINVAL:
    // neither a peer's failure nor a shortage.
    ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
    if (end_on_failure) {
      ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(ended.get().value(), EINVAL);
    } else {
      EXPECT_EQ(ended.wait_for(500ms), std::future_status::timeout) << "the loop pauses and tries again";
      server->stop();
      ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
      EXPECT_FALSE(ended.get());
    }
    server->stop();
    server.reset();
    pool.join();
  }
}

TEST(HttpServerBind, PortInUseIsReported) {
  Fixture f(fixed("ok"));
  asio::io_context io;
  auto second = hs::Server::bind(io.get_executor(), "127.0.0.1", f.port(), {}, fixed("x"));
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().addr_in_use);
  EXPECT_EQ(second.error().code, EADDRINUSE);
}

// A handler that waits until its request is abandoned, and says so.
struct Parked {
  std::promise<void> abandoned;
  std::atomic<int> calls{0};
  hs::Handler handler() {
    return [this](const hs::Request& req, hs::Body&) -> asio::awaitable<hs::Response> {
      ++calls;
      auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, 10s);
      req.abandon->on_fire([this, timer] {
        abandoned.set_value();
        asio::post(timer->get_executor(), [timer] { timer->cancel(); });
      });
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      co_return hs::Reply::text(200, "late");
    };
  }
};

TEST(HttpServerLimits, LifetimeCeilingDropsAndAbandonsWhileAStopLiftsIt) {
  struct Case {
    bool stop_first;
  };
  for (const Case c : {Case{false}, Case{true}}) {
    Parked parked;
    std::atomic<int> exceeded{0};
    hs::Options o;
    o.connection_lifetime = 300ms;
    o.on_lifetime_exceeded = [&] { ++exceeded; };
    Fixture f(parked.handler(), o);
    Client cl(f.port());
    cl.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    for (int i = 0; i < 200 && parked.calls == 0; ++i) std::this_thread::sleep_for(5ms);
    if (c.stop_first) {
      // A graceful stop lifts the ceiling: the request is not abandoned and
      // is answered; abort then drops what is left.
      f.server->stop();
      std::this_thread::sleep_for(600ms);
      EXPECT_EQ(exceeded, 0);
      f.server->abort();
    }
    EXPECT_EQ(parked.abandoned.get_future().wait_for(3s), std::future_status::ready);
    EXPECT_EQ(exceeded, c.stop_first ? 0 : 1);
    EXPECT_EQ(cl.read_until("late", 1500ms).find("late"), std::string::npos) << "no answer after a drop";
  }
}

TEST(HttpServerConnection, AClientLeavingWhileItsRouteRunsAbandonsTheRequest) {
  struct Case {
    const char* name;
    std::string request;
    enum { stays, closes, resets, reads_probe_then_closes } leave;
    // What the client reads before the probe of the request it leaves: the
    // answers of the requests pipelined before it.
    const char* answered_first;
    // The probe it reads before it closes.
    const char* probe;
  };
  // A client that closed outright is told from one that only ended its
  // sending side (answered, below) by the probe its socket resets, sent again
  // while the route or its event stream runs: an interim answer, or a comment
  // line once the stream's head is out. An HTTP/1.0 client cannot be sent an
  // interim answer: the end of its sending side is no leaving (it is answered,
  // below), but its reset is. Every request
  // of a connection is watched, not only the first: "/quick" is answered at
  // once, and the end of sending that follows it is read before the request
  // pipelined behind it starts.
  const std::string held_behind_a_long_pipeline = [] {
    std::string r = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
    while (r.size() < 40 * 1024) r += "GET /y HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n";
    return r;
  }();
  const char* interim = "100 Continue\r\n\r\n";
  const Case cases[] = {
      {"no body, client closes", "GET /x HTTP/1.1\r\nHost: x\r\n\r\n", Case::closes, nullptr, nullptr},
      {"body read whole, client closes", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
       Case::closes, nullptr, nullptr},
      {"body read whole, client resets", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
       Case::resets, nullptr, nullptr},
      {"HTTP/1.0, client resets", "POST /x HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", Case::resets, nullptr,
       nullptr},
      {"client ends its sending side, reads the interim answer, then closes", "GET /x HTTP/1.1\r\nHost: x\r\n\r\n",
       Case::reads_probe_then_closes, nullptr, interim},
      {"pipelined behind an answered request, client ends its sending side, reads, then closes",
       "GET /quick HTTP/1.1\r\nHost: x\r\n\r\nPOST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
       Case::reads_probe_then_closes, "answered /quick", interim},
      // The watch stops reading at a head's worth of pipelined bytes: the
      // end of sending behind them is found all the same.
      {"held in front of a long pipeline, client ends its sending side, reads, then closes",
       held_behind_a_long_pipeline, Case::reads_probe_then_closes, nullptr, interim},
      {"event stream, client ends its sending side, reads, then closes", "GET /events HTTP/1.1\r\nHost: x\r\n\r\n",
       Case::reads_probe_then_closes, "data: 0", ": keep-alive\n\n"},
      // A client that stays is answered, and the bytes of its next request
      // (read while the route ran) are served after it.
      {"client stays and pipelines",
       "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /y HTTP/1.1\r\nHost: x\r\n\r\n", Case::stays,
       nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto abandoned = std::make_shared<std::atomic<int>>(0);
    auto calls = std::make_shared<std::atomic<int>>(0);
    // A request whose client leaves is held until it is abandoned (an event
    // stream until it closes).
    const std::chrono::milliseconds hold = c.leave == Case::stays ? 400ms : 30000ms;
    hs::Handler route = [abandoned, calls, hold](const hs::Request& req, hs::Body& body) -> asio::awaitable<hs::Response> {
      if (req.path == "/quick") co_return hs::Reply::text(200, "answered /quick");
      ++*calls;
      if (req.path == "/events") {
        hs::StreamReply s;
        s.headers.emplace_back("Content-Type", "text/event-stream");
        s.produce = [abandoned](hs::StreamWriter& w) -> asio::awaitable<void> {
          auto closed = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                             asio::steady_timer::time_point::max());
          w.on_close([closed] { closed->cancel(); });
          if (co_await w.write("data: 0\n\n")) co_await closed->async_wait(asio::as_tuple(asio::use_awaitable));
          ++*abandoned;
        };
        co_return s;
      }
      auto b = co_await body.read();
      auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, hold);
      req.abandon->on_fire([abandoned, timer] {
        ++*abandoned;
        asio::post(timer->get_executor(), [timer] { timer->cancel(); });
      });
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      co_return hs::Reply::text(200, "answered " + req.path + " [" + b.value_or("?") + "]");
    };
    Fixture f(route);
    std::optional<Client> cl(std::in_place, f.port());
    cl->send(c.request);
    // The pipelined cases end their sending side with their requests, in
    // front of any route.
    const bool pipelined = c.answered_first || c.request.size() > 1024 || c.request.find("/quick") != std::string::npos;
    if (pipelined && c.leave != Case::stays) cl->shut_write();
    for (int i = 0; i < 200 && *calls == 0; ++i) std::this_thread::sleep_for(5ms);
    if (c.leave != Case::stays) {
      if (c.leave == Case::resets) cl->reset();
      if (c.leave == Case::reads_probe_then_closes) cl->shut_write();
      if (c.answered_first) {
        const std::string first = cl->read_until(c.answered_first, 10s);
        const auto at = first.find(c.answered_first);
        ASSERT_NE(at, std::string::npos) << first;
        cl->got().erase(0, at + std::strlen(c.answered_first));
      }
      if (c.probe) {
        const std::string probe = cl->read_until(c.probe, 10s);
        ASSERT_NE(probe.find(c.probe), std::string::npos) << probe;
      }
      cl.reset();
      for (int i = 0; i < 4000 && *abandoned == 0; ++i) std::this_thread::sleep_for(5ms);
      EXPECT_EQ(*abandoned, 1);
    } else {
      const std::string got = cl->read_until("answered /y", 5000ms);
      EXPECT_NE(got.find("answered /x [abc]"), std::string::npos) << got;
      EXPECT_NE(got.find("answered /y []"), std::string::npos) << got;
      EXPECT_EQ(*abandoned, 0);
    }
  }
}

// A client that sends its whole request and then ends its sending side
// (shutdown(SHUT_WR), as some tools and proxies do) has not left, whatever
// its HTTP version: its request runs once, to the end, is answered, and then
// the connection closes. An HTTP/1.0 client cannot be probed, so its route
// is told (`sending_ended`: a call waiting for approval would be withdrawn
// and answered so), never abandoned. Each surface's own server options, and
// each way of answering.
TEST(HttpServerConnection, AHalfCloseAfterACompleteRequestIsAnsweredThenClosed) {
  namespace tunnel = quillmere::host::tunnel;
  tunnel::TunnelBudgets budgets(8, 8, 60, 10, 60, 10, [] { return std::chrono::steady_clock::now(); });
  struct Surface {
    const char* name;
    hs::Options options;
  };
  const Surface surfaces[] = {
      {"layer defaults", hs::Options{}},
      {"local HTTP transport", quillmere::host::http_transport::server::server_options()},
      {"gateway", quillmere::host::gateway::server::server_options()},
      {"manage plane", quillmere::host::manage::server::server_options()},
      {"approval app server", quillmere::host::approval::app_surface::server_options()},
      {"remote tunnel", tunnel::server::connection_options(budgets)},
  };
  struct Shape {
    const char* name;
    std::string request;
    std::vector<std::string> want;  // in this order
    int requests = 1;
    // How many routes are told the client's end of sending; -1: any.
    int told = 0;
  };
  const Shape shapes[] = {
      {"no body", "GET /x HTTP/1.1\r\nHost: x\r\n\r\n", {"HTTP/1.1 200", "Connection: close", "answered /x []"}},
      {"body read whole", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
       {"HTTP/1.1 200", "answered /x [abc]"}},
      {"chunked body", "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       {"HTTP/1.1 200", "answered /x [abc]"}},
      {"two pipelined", "GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nz",
       {"answered /a []", "Connection: close", "answered /b [z]"}, 2},
      {"event stream", "GET /events HTTP/1.1\r\nHost: x\r\n\r\n",
       {"text/event-stream", "data: 0", "data: 1", "data: 2", "\r\n0\r\n\r\n"}},
      {"HTTP/1.0, no body", "GET /x HTTP/1.0\r\n\r\n", {"HTTP/1.0 200", "answered /x []"}, 1, 1},
      {"HTTP/1.0, body read whole", "POST /x HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc",
       {"HTTP/1.0 200", "answered /x [abc]"}, 1, 1},
      {"HTTP/1.0, two pipelined with keep-alive",
       "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
       "POST /b HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nz",
       {"answered /a []", "answered /b [z]"}, 2, 2},
      {"HTTP/1.0, held in front of a long pipeline",
       [] {
         std::string r = "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
         while (r.size() < 40 * 1024)
           r += "GET /y HTTP/1.0\r\nConnection: keep-alive\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n";
         return r;
       }(),
       {"answered /x []", "answered /y []"}, -1, -1},
      {"HTTP/1.0, event stream", "GET /events HTTP/1.0\r\n\r\n",
       {"HTTP/1.0 200", "text/event-stream", "data: 0", "data: 1", "data: 2"}, 1, -1},
  };
  for (const auto& surface : surfaces) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE(std::string(surface.name) + ", " + shape.name);
      auto abandoned = std::make_shared<std::atomic<int>>(0);
      auto told = std::make_shared<std::atomic<int>>(0);
      auto calls = std::make_shared<std::atomic<int>>(0);
      auto finished = std::make_shared<std::atomic<int>>(0);
      hs::Handler route = [=](const hs::Request& req, hs::Body& body) -> asio::awaitable<hs::Response> {
        ++*calls;
        req.abandon->on_fire([abandoned] { ++*abandoned; });
        req.sending_ended->on_fire([told] { ++*told; });
        auto b = co_await body.read();
        if (req.path == "/events") {
          hs::StreamReply s;
          s.headers.emplace_back("Content-Type", "text/event-stream");
          s.produce = [finished](hs::StreamWriter& w) -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor);
            for (int i = 0; i < 3; ++i) {
              t.expires_after(50ms);
              co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
              if (!co_await w.write("data: " + std::to_string(i) + "\n\n")) co_return;
            }
            ++*finished;
          };
          co_return s;
        }
        // Long enough for the end of the client's side to arrive while the
        // route still runs (the pipeline behind "/x" is answered at once).
        asio::steady_timer t(co_await asio::this_coro::executor, req.path == "/y" ? 0ms : 150ms);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        ++*finished;
        co_return hs::Reply::text(200, "answered " + req.path + " [" + b.value_or("?") + "]");
      };
      hs::Options o = surface.options;
      o.connection_executor = nullptr;
      Fixture f(route, o);
      Client cl(f.port());
      cl.send(shape.request);
      cl.shut_write();
      EXPECT_TRUE(cl.wait_closed(10s)) << "the connection closes after the answer";
      const std::string got = cl.got();
      std::size_t at = 0;
      for (const auto& w : shape.want) {
        const auto found = got.find(w, at);
        ASSERT_NE(found, std::string::npos) << "missing " << w << " in: " << got;
        at = found + w.size();
      }
      if (shape.requests >= 0) {
        EXPECT_EQ(*calls, shape.requests);
        EXPECT_EQ(*finished, shape.requests);
      } else {
        EXPECT_EQ(*calls, *finished);
      }
      if (shape.told >= 0) {
        EXPECT_EQ(*told, shape.told);
      }
      EXPECT_EQ(*abandoned, 0);
    }
  }
}

TEST(HttpServerLimits, HeaderFieldCapAnswers431) {
  hs::Options o;
  o.max_header_fields = 3;
  Fixture f(fixed("ok"), o);
  for (int fields : {3, 4}) {
    Client cl(f.port());
    std::string head = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < fields; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
    cl.send(head + "\r\n");
    auto got = cl.read_until(fields == 3 ? "ok" : "Large");
    EXPECT_NE(got.find(fields == 3 ? "HTTP/1.1 200" : "HTTP/1.1 431"), std::string::npos) << got;
  }
}

TEST(HttpServerFraming, TransferCodingsOtherThanOneChunkedAreRefusedAndTheConnectionClosed) {
  // Whatever follows a head whose body length cannot be told (here a second
  // request) must never be answered as a request of its own.
  hs::Routes routes;
  routes.on("POST", "/echo", echo).on("GET", "/healthz", fixed("smuggled"));
  Fixture f(std::move(routes).handler());
  const std::string next = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;
    std::string status;
  } cases[] = {
      {"unknown coding", "Transfer-Encoding: xchunked\r\n", "HTTP/1.1 400"},
      {"identity", "Transfer-Encoding: identity\r\n", "HTTP/1.1 400"},
      {"chunked not last", "Transfer-Encoding: chunked, identity\r\n", "HTTP/1.1 400"},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", "HTTP/1.1 400"},
      {"empty element", "Transfer-Encoding: , chunked\r\n", "HTTP/1.1 400"},
      {"a coding before chunked", "Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 501"},
      {"split over two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 501"},
      {"with a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "HTTP/1.1 400"},
      {"odd coding with a length", "Transfer-Encoding: xchunked\r\nContent-Length: 0\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    Client cl(f.port());
    cl.send("POST /echo HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n0\r\n\r\n" + next);
    EXPECT_TRUE(cl.wait_closed()) << c.name << ": " << cl.got();
    EXPECT_TRUE(cl.got().starts_with(c.status)) << c.name << ": " << cl.got();
    EXPECT_NE(cl.got().find("Connection: close"), std::string::npos) << c.name;
    EXPECT_EQ(cl.got().find("smuggled"), std::string::npos) << c.name << ": " << cl.got();
    EXPECT_EQ(count(cl.got(), "HTTP/1."), 1) << c.name << ": " << cl.got();
  }
  {
    // HTTP/1.0 knows no chunked coding.
    Client cl(f.port());
    cl.send("POST /echo HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next);
    EXPECT_TRUE(cl.wait_closed());
    EXPECT_TRUE(cl.got().starts_with("HTTP/1.1 400")) << cl.got();
    EXPECT_EQ(cl.got().find("smuggled"), std::string::npos) << cl.got();
  }
  {
    // One chunked coding (in any case) is read, and the next request after it.
    Client cl(f.port());
    cl.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n" + next);
    EXPECT_NE(cl.read_until("smuggled").find("[ok]"), std::string::npos) << cl.got();
    EXPECT_NE(cl.got().find("smuggled"), std::string::npos) << cl.got();
  }
}

TEST(HttpServerFraming, ABodyThatEndsEarlyClosesTheConnection) {
  hs::Routes routes;
  routes.on("POST", "/echo", echo).on("POST", "/ignore", fixed("ignored"));
  Fixture f(std::move(routes).handler());
  for (const std::string path : {"/echo", "/ignore"}) {
    for (const std::string framing : {"Content-Length: 10\r\n\r\n0123", "Transfer-Encoding: chunked\r\n\r\n5\r\nab"}) {
      Client cl(f.port());
      cl.send("POST " + path + " HTTP/1.1\r\nHost: x\r\n" + framing);
      cl.shut_write();
      EXPECT_TRUE(cl.wait_closed()) << path << " " << framing;
      EXPECT_EQ(count(cl.got(), "HTTP/1.1"), 1) << cl.got();
      EXPECT_NE(cl.got().find("Connection: close"), std::string::npos) << path << " " << framing << ": " << cl.got();
      EXPECT_EQ(cl.got().find("[0123"), std::string::npos) << cl.got();
    }
  }
}

// A body that cannot be read says why: the client's faults (a broken chunk,
// a body cut short, one too slow, one too large) are told apart, and from a
// failure on the server's side. A chunk whose size takes the body past the
// cap is refused from its line, and a body the client can no longer send
// (its side ended, behind a request answered on the same connection) at
// once: neither waits for the deadline.
TEST(HttpServerBody, ReadFailuresAreToldApart) {
  hs::Options opts;
  opts.body_limit = 64;
  opts.body_deadline = 300ms;
  hs::Routes routes;
  routes.on("POST", "/echo", echo);
  Fixture f(std::move(routes).handler(), opts);
  struct Case {
    std::string name;
    std::string request;
    bool shut;  // the client ends its side after the request
    std::string status;
  } cases[] = {
      {"a chunk size that is not hex", "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", false, "400"},
      {"a chunk without its line end", "Transfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", false, "400"},
      {"a length cut short", "Content-Length: 10\r\n\r\n0123", true, "400"},
      {"chunks cut short", "Transfer-Encoding: chunked\r\n\r\n5\r\nab", true, "400"},
      {"a length never sent", "Content-Length: 10\r\n\r\n0123", false, "408"},
      {"chunks never ended", "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", false, "408"},
      {"announced over the cap", "Content-Length: 65\r\n\r\n", false, "413"},
      {"sent over the cap", "Transfer-Encoding: chunked\r\n\r\n41\r\n" + std::string(65, 'a') + "\r\n0\r\n\r\n", false,
       "413"},
      {"a chunk announced over the cap", "Transfer-Encoding: chunked\r\n\r\n41\r\nab", false, "413"},
      {"a later chunk announced over the cap",
       "Transfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'a') + "\r\n21\r\nab", false, "413"},
      {"a chunk size past 64 bits of sizes", "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\nffffffffffffffff\r\n", false,
       "413"},
      {"a pipelined body cut short", "Content-Length: 2\r\n\r\nokPOST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123",
       true, "400"},
  };
  for (const auto& c : cases) {
    Client cl(f.port());
    cl.send("POST /echo HTTP/1.1\r\nHost: x\r\n" + c.request);
    if (c.shut) cl.shut_write();
    EXPECT_TRUE(cl.wait_closed(5000ms)) << c.name;
    // The last answer of the connection is the refusal.
    const auto last = cl.got().rfind("HTTP/1.1 ");
    EXPECT_TRUE(last != std::string::npos && cl.got().compare(last, 12, "HTTP/1.1 " + c.status) == 0)
        << c.name << ": " << cl.got();
    EXPECT_NE(cl.got().find("Connection: close"), std::string::npos) << c.name << ": " << cl.got();
  }
  EXPECT_EQ(hs::body_error_status(hs::BodyError{hs::BodyError::Kind::read_failed, "reset"}), 500u);
}

TEST(HttpServerBody, TrickledBodiesEndAtTheirTotalDeadline) {
  // Many clients send a byte at a time, well within the per-read deadline:
  // each body, read by the route or drained by the loop, still ends at the
  // body deadline and the connection closes.
  hs::Options opts;
  opts.body_deadline = 600ms;
  hs::Routes routes;
  routes.on("POST", "/echo", echo).on("POST", "/ignore", fixed("ignored"));
  Fixture f(std::move(routes).handler(), opts);
  constexpr int kClients = 24;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(f.port()));
    clients.back()->send(std::string("POST ") + (i % 2 ? "/ignore" : "/echo") +
                         " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<bool> answered(kClients, false);
  int waiting = kClients;
  // A byte every 50 ms would take 50 s for the whole body.
  while (waiting > 0 && std::chrono::steady_clock::now() - start < 10s) {
    for (int i = 0; i < kClients; ++i) {
      if (answered[i]) continue;
      clients[i]->send("z");
      if (clients[i]->read_until("\r\n\r\n", 10ms).find("\r\n\r\n") != std::string::npos) {
        answered[i] = true;
        --waiting;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(waiting, 0);
  EXPECT_LT(took, 4s) << "every body ends near its 600 ms deadline";
  for (int i = 0; i < kClients; ++i) {
    EXPECT_TRUE(clients[i]->wait_closed()) << i;
    const auto& got = clients[i]->got();
    EXPECT_NE(got.find(i % 2 ? "ignored" : "refused timed out"), std::string::npos) << i << ": " << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << i << ": " << got;
  }
}

// "/login" marks its connection trusted, "/echo" reads its body; every other
// path answers "ok".
hs::Handler login_routes() {
  hs::Routes routes;
  routes.on("POST", "/echo", echo);
  routes.on("GET", "/login", [](const hs::Request& req, hs::Body&) -> asio::awaitable<hs::Response> {
    req.mark_trusted();
    co_return hs::Reply::text(200, "trusted");
  });
  routes.fallback(fixed("ok"));
  return std::move(routes).handler();
}

bool served(Client& cl, const std::string& path) {
  cl.got().clear();
  cl.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string w = path == "/login" ? "trusted" : "ok";
  return cl.read_until(w).find(w) != std::string::npos;
}

TEST(HttpServerLimits, APeerPastItsCapIsRefusedWhileOtherAddressesAreServed) {
  hs::Options o;
  o.max_connections_per_peer = 2;
  Fixture f(login_routes(), o);
  Client a(f.port(), "127.0.0.1"), b(f.port(), "127.0.0.1");
  ASSERT_TRUE(served(a, "/x"));
  ASSERT_TRUE(served(b, "/x"));
  Client c(f.port(), "127.0.0.1");
  EXPECT_TRUE(c.wait_closed());
  EXPECT_TRUE(c.got().starts_with("HTTP/1.1 503")) << c.got();
  EXPECT_NE(c.got().find("Retry-After: "), std::string::npos) << c.got();
  EXPECT_NE(c.got().find("Connection: close"), std::string::npos) << c.got();
  Client other(f.port(), "127.0.0.2");
  EXPECT_TRUE(served(other, "/x"));
  // A slot freed is a slot again.
  a.shut();
  bool ok = false;
  for (int i = 0; i < 50 && !ok; ++i) {
    Client retry(f.port(), "127.0.0.1");
    ok = served(retry, "/x");
    if (!ok) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ok);
}

// Turned away at a cap: answered, never closed without a word.
bool turned_away(Client& cl) {
  return cl.wait_closed(5000ms) && cl.got().find("HTTP/1.1 503 Service Unavailable\r\nRetry-After: ") != std::string::npos &&
         cl.got().find("Connection: close") != std::string::npos;
}

// An accept gate of `n` tickets, each held by a connection until it ends.
std::function<asio::awaitable<std::shared_ptr<void>>()> ticket_gate(int n) {
  auto left = std::make_shared<std::atomic<int>>(n);
  return [left]() -> asio::awaitable<std::shared_ptr<void>> {
    asio::steady_timer wait(co_await asio::this_coro::executor);
    for (;;) {
      int have = left->load();
      if (have > 0 && left->compare_exchange_weak(have, have - 1)) break;
      if (have > 0) continue;
      wait.expires_after(5ms);
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return std::shared_ptr<void>(new int(0), [left](void* p) {
      delete static_cast<int*>(p);
      left->fetch_add(1);
    });
  };
}

// Waits until the server has `n` connections waiting for a request head: a
// client reads its answer before the server is back waiting on its
// connection, and on a loaded machine that can take a while.
bool settled(const Fixture& f, std::size_t n) {
  for (int i = 0; i < 1000; ++i) {
    if (f.server->idle_connections() == n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(HttpServerLimits, AtTheCapTheOldestUntrustedConnectionMakesRoom) {
  struct Case {
    std::string name;
    hs::Options opts;
    const char* newcomer;  // the new connection's address
  };
  hs::Options total;
  total.max_connections = 3;
  total.evict_untrusted_at_cap = true;
  hs::Options per_peer;
  per_peer.max_connections_per_peer = 3;
  per_peer.evict_untrusted_at_cap = true;
  // The gate's tickets run out with the cap: the one that makes room gives
  // its ticket to the newcomer.
  hs::Options gated = total;
  gated.accept_gate = ticket_gate(3);
  for (const Case& c : {Case{"total cap", total, "127.0.0.2"}, Case{"per-peer cap", per_peer, "127.0.0.1"},
                        Case{"total cap and gate", gated, "127.0.0.2"}}) {
    SCOPED_TRACE(c.name);
    Fixture f(login_routes(), c.opts);
    // The oldest sends its body a byte at a time: it waits for its client all
    // the same.
    Client old_slow(f.port(), "127.0.0.1");
    old_slow.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\na");
    Client device(f.port(), "127.0.0.1");
    ASSERT_TRUE(served(device, "/login"));
    Client young_idle(f.port(), "127.0.0.1");
    ASSERT_TRUE(served(young_idle, "/x"));
    ASSERT_TRUE(settled(f, 2)) << "device and young_idle never waited for their next request";
    // Each newcomer is served; the oldest untrusted connection made room and
    // was told so, and the authenticated one, though older, was kept.
    Client newcomer(f.port(), c.newcomer);
    EXPECT_TRUE(served(newcomer, "/x"));
    EXPECT_TRUE(turned_away(old_slow)) << old_slow.got();
    EXPECT_TRUE(served(device, "/y"));
    ASSERT_TRUE(settled(f, 3)) << "device, young_idle and the newcomer never waited for their next request";
    Client second(f.port(), c.newcomer);
    EXPECT_TRUE(served(second, "/x"));
    EXPECT_TRUE(turned_away(young_idle)) << young_idle.got();
    EXPECT_TRUE(served(device, "/z"));
  }
}

TEST(HttpServerLimits, EveryConnectionTurnedAwayAtTheCapIsAnswered) {
  // Far more clients than the cap connect before any of them sends its
  // request: each newcomer takes the place of one still waiting. Every
  // client gets an answer, its request's or the cap's.
  hs::Options o;
  o.max_connections = 8;
  o.evict_untrusted_at_cap = true;
  Fixture f(login_routes(), o);
  constexpr int kClients = 60;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(f.port()));
  // Every connection past the cap is accepted in turn and takes the slot of
  // one that has sent nothing yet.
  const int past_cap = kClients - static_cast<int>(o.max_connections);
  const auto answered = [&] {
    int n = 0;
    for (auto& c : clients) n += c->read_until("\r\n\r\n", 5ms).empty() ? 0 : 1;
    return n;
  };
  for (const auto end = std::chrono::steady_clock::now() + 10s;
       answered() < past_cap && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(answered(), past_cap) << "the accept loop took every connection";
  for (auto& c : clients) c->send("GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  int busy = 0;
  for (int i = 0; i < kClients; ++i) {
    EXPECT_TRUE(clients[i]->wait_closed(10000ms)) << i;
    const std::string& got = clients[i]->got();
    if (got.starts_with("HTTP/1.1 200")) continue;
    EXPECT_TRUE(turned_away(*clients[i])) << i << ": " << got;
    ++busy;
  }
  EXPECT_EQ(busy, past_cap);
}

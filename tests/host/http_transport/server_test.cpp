/*
 * Drives the MCP HTTP transport end to end over loopback sockets: each server test binds a server
 * to a free port, sends hand-written HTTP/1.1 text and checks the raw bytes that come back. A
 * scripted request handler supplies the tool calls, which answer at once, ask the client a
 * question, or park on a process-wide hold that the test thread watches and releases. The server
 * runs on its own thread pool while the test thread blocks on sockets, so the hold is guarded by a
 * mutex and must be reset before each test that uses it. One-shot exchanges go through a helper
 * that opens a connection per request, while calls that must stay open use a raw client directly.
 */
#include "host/http_transport/server.hpp"

#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "host/approval/policy.hpp"
#include "host/http_transport/mcp_service.hpp"
#include "host/http_transport/playground.hpp"
#include "host/plugins/loader/loader.hpp"
#include "host/mcp/mcp_session.hpp"
#include "host/mcp/server_jsonrpc.hpp"
#include "tests/support/raw_http.hpp"

namespace hs = quillmere::host::http_server;
namespace sv = quillmere::host::http_transport::server;
namespace pg = quillmere::host::http_transport::playground;
namespace mcps = quillmere::host::http_transport::mcp_service;
namespace mcp = quillmere::host::mcp::mcp_session;
namespace json = boost::json;
namespace asio = boost::asio;
using quillmere::test::RawClient;
using namespace std::chrono_literals;

namespace {

// 64 equal characters let the tests build near misses: the first 63 plus another byte differ only
// at the end, and the whole token plus one more "a" differs only in length.
const std::string kToken(64, 'a');

// What the scripted "hold" tool saw: it runs until it is released or cancelled.
struct Hold {
  // Guards the three fields below, which handler coroutines change on pool threads while the test
  // thread reads them.
  std::mutex mu;
  // Counts calls that reached the polling loop, "hold" and "stubborn" alike.
  int started = 0;
  // Raised by "hold" alone, just before its handler returns, so seeing it does not mean the
  // session is done with the request.
  int cancelled = 0;
  // Stays set until reset(), so a held call that starts after the release goes straight through.
  bool released = false;

  // Must run before the first held call of a test or loop pass. Counts left from an earlier one
  // would break the waits for exactly one start or one cancellation.
  void reset() {
    std::lock_guard lock(mu);
    started = cancelled = 0;
    released = false;
  }
  // Only sets the flag and wakes nobody. The handlers notice it on their next poll, about 5 ms
  // later.
  void release() {
    std::lock_guard lock(mu);
    released = true;
  }
  // Waits until `pred()` holds (under the lock); false after 5 s.
  template <typename Pred>
  bool wait(Pred pred) {
    // 1000 rounds of 5 ms make the 5 s. It is a lower bound, since locking and scheduling add to
    // it.
    for (int k = 0; k < 1000; ++k) {
      {
        // The lock ends with this block, before the sleep, so handlers can get in and change the
        // counts. `pred` runs with the mutex held and must not call another Hold method, because
        // the mutex is not recursive.
        std::lock_guard lock(mu);
        if (pred()) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};
// Global because the service makes the handlers through a factory and the tests get no pointer to
// them. Every test shares it, which works as long as the tests of a process run one after another.
Hold g_hold;

// A request handler with a few scripted methods.
class FakeHandler final : public mcp::RequestHandler {
 public:
  // An outcome is either a JSON value or an error object wrapped in std::unexpected. A tool call
  // sends its progress first, then does what its name asks for, and except for "ask" ends in the
  // shared "ran <name>" result at the bottom.
  asio::awaitable<mcp::Outcome> handle(const mcp::IncomingRequest& r) override {
    if (r.method == "initialize")
      co_return json::value(json::object{{"protocolVersion", "2025-06-18"}, {"capabilities", json::object{}}});
    if (r.method == "tools/call") {
      // at() throws when the name is absent, so each tools/call that reaches this handler has to
      // carry one.
      const std::string name(r.params.as_object().at("name").as_string());
      // A progress token gives the call something to send before its answer, which is what turns a
      // reply into an event stream when the client accepts both forms.
      if (r.progress_token) {
        json::object progress;
        progress["progressToken"] = *r.progress_token;
        progress["progress"] = 1;
        co_await r.session->notify(std::string("notifications/progress"), json::value(std::move(progress)));
      }
      if (name == "ask") {
        json::object ask;
        ask["message"] = "which?";
        // Suspends this call until the client posts its response on another connection. The
        // response is then serialized into a text field, so its quotes come back escaped, and a
        // failure is reported as text in the same place.
        auto answer = co_await r.session->request(std::string("elicitation/create"), json::value(std::move(ask)));
        const std::string text = answer ? json::serialize(*answer) : "failed: " + answer.error();
        co_return json::value(json::object{{"content", json::array{json::object{{"type", "text"}, {"text", text}}}}});
      }
      // This notification is not tied to the calling request. The session test expects it on the
      // standalone stream.
      if (name == "announce") co_await r.session->notify(std::string("notifications/tools/list_changed"));
      // "hold" ends when released or cancelled; "stubborn" only when released.
      if (name == "hold" || name == "stubborn") {
        {
          // Locked in a block of its own so that the mutex is not held across a co_await: the
          // coroutine may resume on another pool thread, and a std::mutex must be unlocked by the
          // thread that locked it.
          std::lock_guard lock(g_hold.mu);
          ++g_hold.started;
        }
        // Waiting on a timer suspends the coroutine instead of blocking a pool thread, so a held
        // call leaves both threads free for the other requests a test sends meanwhile.
        asio::steady_timer tick(co_await asio::this_coro::executor);
        for (;;) {
          {
            std::lock_guard lock(g_hold.mu);
            // Tested before the cancellation, so a call that is both released and cancelled ends
            // as released and is not counted as cancelled.
            if (g_hold.released) break;
          }
          if (r.cancel->cancelled() && name == "hold") {
            std::lock_guard lock(g_hold.mu);
            // After counting, the loop ends and the call still returns its normal "ran hold"
            // result. The drain test expects that result to be delivered, the client-cancel test
            // expects it to be withheld.
            ++g_hold.cancelled;
            break;
          }
          tick.expires_after(5ms);
          co_await tick.async_wait(asio::use_awaitable);
        }
      }
      // Echoing the name lets a test tell which call an answer belongs to and whether the handler
      // ran at all.
      co_return json::value(
          json::object{{"content", json::array{json::object{{"type", "text"}, {"text", "ran " + name}}}}});
    }
    // Requests such as tools/list end here with the JSON-RPC code for an unknown method. The HTTP
    // exchange still succeeds, so tests can use them where only the transport matters.
    quillmere::host::mcp::jsonrpc::ErrorObject e;
    e.code = -32601;
    e.message = "Method not found";
    co_return std::unexpected(std::move(e));
  }
};

// An empty tool set for the playground. The tests here look at its pages, preflight and access
// checks, none of which needs a real tool.
class NoTools final : public pg::ToolHost {
 public:
  std::vector<pg::ToolEntry> tool_entries() const override { return {}; }
  // The braces make an empty optional, so no name has a risk class.
  std::optional<quillmere::host::approval::RiskClass> risk_of(std::string_view) const override { return {}; }
  asio::awaitable<json::value> call_tool(std::string, json::object,
                                         std::shared_ptr<quillmere::host::plugins::loader::CancelSignal>) override {
    co_return json::object{};
  }
};

// A complete running server for one test, ready when the constructor returns. The pool is declared
// first and therefore destroyed last, after the server and the state that use its executor.
class Transport {
 public:
  explicit Transport(bool playground = true, mcps::SessionLimits limits = {}) : pool_(2) {
    state_ = std::make_shared<sv::HttpServiceState>();
    state_->bearer_token = kToken;
    state_->playground = playground;
    state_->tools = std::make_shared<NoTools>();
    // The factory makes a new FakeHandler on each call. The handlers have no fields, so what tests
    // need to see across them lives in g_hold.
    state_->mcp = std::make_shared<mcps::McpService>(pool_.get_executor(),
                                                     [] { return std::make_shared<FakeHandler>(); }, limits);
    // The callback keeps its own shared pointer, so the state lives at least as long as the server
    // that calls into it.
    auto st = state_;
    // Port 0 asks the system for a free port, so tests do not collide with other programs on the
    // machine.
    auto s = hs::Server::bind(pool_.get_executor(), "127.0.0.1", 0, sv::server_options(),
                              [st](const hs::Request& r, hs::Body& b) { return sv::handle_http(r, b, *st); });
    server_ = *s;
    // The real port is known only after bind() and must be in place before start(): the Host and
    // Origin checks compare against it, and a request handled earlier would be judged by the wrong
    // port.
    state_->port = server_->port();
    state_->surface = quillmere::host::http_server::local_guard::loopback_pages(server_->port());
    server_->start();
  }
  // Intake stops first, then the sessions end, then join() waits for the pool to run out of work.
  // A coroutine still polling g_hold there would hold up the join, so a test must release or
  // cancel its held calls before it leaves.
  ~Transport() {
    server_->stop();
    state_->mcp->shutdown();
    pool_.join();
  }
  std::uint16_t port() const { return server_->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  // Gives tests the live state, so they can drain, shut down or count sessions while requests are
  // running.
  sv::HttpServiceState& state() { return *state_; }

 private:
  asio::thread_pool pool_;
  std::shared_ptr<sv::HttpServiceState> state_;
  std::shared_ptr<hs::Server> server_;
};

// One answer split at the first blank line. The body is kept as it came off the wire, with any
// chunk framing of an event stream still in it, so stream bodies are searched rather than compared
// whole.
struct HttpTransportServerAnswer {
  int status = 0;
  std::string head;
  std::string body;
  bool has(std::string_view header_line) const { return head.find(header_line) != std::string::npos; }
  std::optional<std::string> header(const std::string& name) const {
    // The name is matched without regard to case, between the line break before it and the one
    // after its value. It goes into the pattern unescaped, so it must hold no regex characters. An
    // empty value gives an empty string, an absent header gives nullopt.
    std::regex re("\\r\\n" + name + ": ([^\\r]*)\\r\\n", std::regex::icase);
    std::smatch m;
    if (std::regex_search(head, m, re)) return m[1].str();
    return std::nullopt;
  }
};

// Sends one request on a new connection and reads the whole answer
// (Connection: close); `until` stops reading early (event streams).
HttpTransportServerAnswer send(Transport& t, const std::string& method, const std::string& target, std::vector<std::string> headers,
            const std::string& body = {}, bool with_host = true, const std::string& until = {}) {
  RawClient c(t.port());
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  // A test that supplies its own Host header turns this off, so the request does not carry two.
  if (with_host) req += "Host: " + t.host() + "\r\n";
  for (auto& h : headers) req += h + "\r\n";
  // A POST states its length even when the body is empty, as "Content-Length: 0".
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + body;
  c.send(req);
  // The comma operator drops the result of wait_closed() and takes what had arrived, so a
  // connection that fails to close in time still yields its partial answer. With `until`, the
  // client is destroyed on return and the stream is left before its end.
  std::string got = until.empty() ? (c.wait_closed(5000ms), c.got()) : c.read_until(until, 5000ms);
  HttpTransportServerAnswer a;
  auto split = got.find("\r\n\r\n");
  // Two bytes past the split keep the line break of the last header, which header() needs in order
  // to match that line.
  a.head = got.substr(0, split == std::string::npos ? got.size() : split + 2);
  a.body = split == std::string::npos ? "" : got.substr(split + 4);
  // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11. A shorter or empty answer leaves the
  // status at 0, which no test expects.
  if (got.size() > 12) a.status = std::stoi(got.substr(9, 3));
  return a;
}

std::string bearer() { return "Authorization: Bearer " + kToken; }

// A new session; its `Mcp-Session-Id` header line.
std::string open_session(Transport& t) {
  auto a = send(t, "POST", "/mcp", {bearer()},
                R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{}}})");
  auto sid = a.header("mcp-session-id");
  // A missing id is recorded as a failure without stopping the test. The caller then gets a header
  // line with an empty value.
  EXPECT_TRUE(sid.has_value()) << a.head;
  return "Mcp-Session-Id: " + sid.value_or("");
}

// A raw POST of `body` to /mcp (the session header may be empty).
std::string mcp_post(Transport& t, const std::string& session, const std::string& body, bool sse,
                     bool close = false) {
  // Only builds the text, so the caller can send it on a client that it keeps open. Without
  // `close` the connection is persistent by HTTP/1.1 default, and waiting for it to close then
  // depends on the server ending it.
  std::string req = "POST /mcp HTTP/1.1\r\nHost: " + t.host() + "\r\n" + bearer() + "\r\n";
  // `session` is the whole header line from open_session(), not the bare id.
  if (!session.empty()) req += session + "\r\n";
  // A client that takes only event streams gets one even for a lone answer.
  req += sse ? "Accept: text/event-stream\r\n" : "Accept: application/json\r\n";
  if (close) req += "Connection: close\r\n";
  return req + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The name goes into the JSON unescaped, so it must be plain text. The id is written as a number:
// 7 and "hold" give "id":7 and "name":"hold".
std::string tool_call(int id, const std::string& name) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + name +
         R"("}})";
}

}  // namespace

TEST(HttpTransportMcp, AnIdInFlightIsRefusedAndEachAnswerReachesItsOwnRequest) {
  g_hold.reset();
  Transport t;
  const std::string sh = open_session(t);
  RawClient first(t.port());
  first.send(mcp_post(t, sh, tool_call(7, "hold"), false));
  // The duplicate may go out only once the first call is known to be running. Sent earlier, it
  // could win the race and be the one accepted.
  ASSERT_TRUE(g_hold.wait([] { return g_hold.started == 1; }));

  auto dup = send(t, "POST", "/mcp", {bearer(), sh}, tool_call(7, "other"));
  EXPECT_EQ(dup.status, 400) << dup.head << dup.body;
  // The refusal carries the same id 7 as the held call, so it has to come back on the second
  // connection only. The first one must still receive its own result.
  auto refusal = json::parse(dup.body);
  EXPECT_EQ(refusal.at("id"), 7);
  EXPECT_EQ(refusal.at("error").at("code"), -32600);

  g_hold.release();
  const std::string answered = first.read_until("ran ");
  EXPECT_NE(answered.find("HTTP/1.1 200"), std::string::npos) << answered;
  EXPECT_NE(answered.find("ran hold"), std::string::npos) << answered;
  EXPECT_EQ(answered.find("ran other"), std::string::npos) << answered;
  EXPECT_EQ(g_hold.cancelled, 0) << "the refusal left the first request running";
  // Answered, the id is free again.
  auto again = send(t, "POST", "/mcp", {bearer(), sh}, tool_call(7, "again"));
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("ran again"), std::string::npos) << again.body;
}

// An answer finds its request by its id, whatever the id's form: strings
// with escapes (one holding text that looks like the end of an id), numbers
// of every kind, and a string and a number that print alike, both in flight.
TEST(HttpTransportMcp, AnswersFindTheirRequestsWhateverTheFormOfTheId) {
  g_hold.reset();
  Transport t;
  const std::string sh = open_session(t);
  // Unlike tool_call(), this takes the id as raw JSON text, so the quotes belong to the argument:
  // "7" with quotes is a string id and 7 without is a number.
  auto call = [](const std::string& raw_id, const std::string& name) {
    return R"({"jsonrpc":"2.0","id":)" + raw_id + R"(,"method":"tools/call","params":{"name":")" + name + R"("}})";
  };
  // Held open under the string id "7" while the number 7 and the others run.
  RawClient held(t.port());
  // With the string "7" parked, the number 7 in the list below would be refused as a duplicate, or
  // answered on this connection, if ids were matched by their printed text alone.
  held.send(mcp_post(t, sh, call(R"("7")", "hold"), false));
  ASSERT_TRUE(g_hold.wait([] { return g_hold.started == 1; }));
  // The fourth id decodes to x","result":1, which would mislead a search for the end of the id in
  // raw text. 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer, and 2.5 is
  // no integer at all.
  for (const std::string& raw_id : {std::string("7"), std::string(R"("s-1")"),
                                   std::string(R"("a \"quoted\" \\ id")"), std::string(R"("x\",\"result\":1")"),
                                   std::string(R"("\u00e9")"), std::string("-3"), std::string("2.5"),
                                   std::string("18446744073709551615"), std::string("0")}) {
    SCOPED_TRACE(raw_id);
    auto a = send(t, "POST", "/mcp", {bearer(), sh, "Accept: application/json"}, call(raw_id, "plain"));
    ASSERT_EQ(a.status, 200) << a.head << a.body;
    const auto answer = json::parse(a.body);
    // Compared as parsed values because one string has several spellings: an escaped é and the
    // same letter in UTF-8 are equal ids.
    EXPECT_EQ(answer.at("id"), json::parse(raw_id));
    EXPECT_NE(a.body.find("ran plain"), std::string::npos) << a.body;
  }
  // None of the nine calls may have disturbed the one still parked.
  EXPECT_EQ(g_hold.cancelled, 0);
  g_hold.release();
  const std::string answered = held.read_until("ran ");
  EXPECT_NE(answered.find("HTTP/1.1 200"), std::string::npos) << answered;
  // The quotes must survive. An answer with the number 7 would belong to a different request.
  EXPECT_NE(answered.find(R"("id":"7")"), std::string::npos) << answered;
  EXPECT_NE(answered.find("ran hold"), std::string::npos) << answered;
}

TEST(HttpTransportMcp, ARequestCancelledByTheClientEndsItsExchange) {
  for (bool sse : {false, true}) {
    SCOPED_TRACE(sse ? "event stream" : "JSON");
    g_hold.reset();
    Transport t;
    const std::string sh = open_session(t);
    RawClient c(t.port());
    // The request asks for the connection to close, so in both forms the close seen below marks
    // the end of the exchange.
    c.send(mcp_post(t, sh, tool_call(3, "hold"), sse, true));
    ASSERT_TRUE(g_hold.wait([] { return g_hold.started == 1; }));
    // The notification travels on a second connection and names its target by requestId. It has no
    // id of its own, hence a 202 and no JSON-RPC answer.
    EXPECT_EQ(send(t, "POST", "/mcp", {bearer(), sh},
                   R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})")
                  .status,
              202);
    EXPECT_TRUE(g_hold.wait([] { return g_hold.cancelled == 1; }));
    ASSERT_TRUE(c.wait_closed(5000ms)) << "the exchange ended: " << c.got();
    if (sse) {
      EXPECT_NE(c.got().find("text/event-stream"), std::string::npos) << c.got();
      // The zero-length chunk is how chunked encoding ends, so the stream was finished properly
      // and not just cut.
      EXPECT_TRUE(c.got().ends_with("0\r\n\r\n")) << c.got();
      // The handler did return "ran hold" after noting the cancellation, so this shows that the
      // late result was dropped.
      EXPECT_EQ(c.got().find("ran hold"), std::string::npos) << c.got();
    } else {
      // A plain exchange has to be answered with something, and with no result to give it ends as
      // an accepted request.
      EXPECT_TRUE(c.got().starts_with("HTTP/1.1 202 ")) << c.got();
    }
  }
}

TEST(HttpTransportMcp, AClientThatLeavesBeforeTheAnswerCancelsItsRequest) {
  struct Case {
    const char* name;
    bool session;
    bool sse;
  };
  for (const Case& k : {Case{"JSON in a session", true, false}, Case{"event stream in a session", true, true},
                        Case{"JSON without a session", false, false}}) {
    SCOPED_TRACE(k.name);
    g_hold.reset();
    Transport t;
    const std::string sh = k.session ? open_session(t) : std::string();
    // Held in an optional so that reset() can destroy the client, and with it the connection, in
    // the middle of the test.
    std::optional<RawClient> c(std::in_place, t.port());
    c->send(mcp_post(t, sh, tool_call(4, "hold"), k.sse));
    ASSERT_TRUE(g_hold.wait([] { return g_hold.started == 1; }));
    // Waits for the response head, so the client leaves a stream that is already open. In the JSON
    // cases it leaves before anything was answered.
    if (k.sse) c->read_until("\r\n\r\n");
    c.reset();
    EXPECT_TRUE(g_hold.wait([] { return g_hold.cancelled == 1; })) << "the request was cancelled";
    if (k.session) {
      // The session goes on, and the cancelled request's id is free. The
      // handler's note of the cancellation comes just before the session
      // lets go of the id, so a call that races it may still be refused as
      // in flight; any other answer ends the wait.
      auto next = send(t, "POST", "/mcp", {bearer(), sh}, tool_call(4, "next"));
      // Up to 500 rounds of 10 ms, about 5 s. The counter `k` hides the case of the same name
      // inside this loop.
      for (int k = 0; k < 500 && next.body.find(mcp::kIdInFlight) != std::string::npos; ++k) {
        std::this_thread::sleep_for(10ms);
        next = send(t, "POST", "/mcp", {bearer(), sh}, tool_call(4, "next"));
      }
      EXPECT_EQ(next.status, 200);
      EXPECT_NE(next.body.find("ran next"), std::string::npos) << next.body;
    }
  }
}

// A shutdown whose drain bound passed cuts off what is still running: each
// request is cancelled as if its client had left (a call waiting for an
// operator is withdrawn with its prompt), and no request enters. A request
// whose handler came to an outcome is answered it (a change that ran must not
// be retried on a refusal), on a connection that then closes; one whose
// session ended before it came to anything gets the shutdown's 503, or its
// event stream ends without an answer.
TEST(HttpTransportMcp, TheDrainCutsOffWhatIsStillRunning) {
  struct Case {
    const char* name;
    bool session;
    bool sse;
    // "hold" comes to its outcome when cancelled; "stubborn" does not, and
    // the sessions end under it.
    const char* tool;
  };
  for (const Case& k : {Case{"JSON in a session", true, false, "hold"},
                        Case{"event stream in a session", true, true, "hold"},
                        Case{"JSON without a session", false, false, "hold"},
                        Case{"JSON, the session ended first", true, false, "stubborn"},
                        Case{"event stream, the session ended first", true, true, "stubborn"}}) {
    SCOPED_TRACE(k.name);
    // Decides which ending to expect: the handler's own result for "hold", a 503 or an unanswered
    // stream for "stubborn".
    const bool outcome = std::string_view(k.tool) == "hold";
    g_hold.reset();
    Transport t;
    const std::string sh = k.session ? open_session(t) : std::string();
    RawClient c(t.port());
    // `k.sse` is passed twice on purpose: once for the Accept header and once to ask for the
    // close, so plain JSON clients ask to keep their connection.
    c.send(mcp_post(t, sh, tool_call(5, k.tool), k.sse, k.sse));
    ASSERT_TRUE(g_hold.wait([] { return g_hold.started == 1; }));
    auto& drain = *t.state().drain;
    drain.begin();
    // The exchange that opened the session is already over, so the held call is the only one
    // counted.
    EXPECT_EQ(drain.in_flight(), 1u);
    // Returns how many requests it told to stop. The second call at the end of the loop finds none
    // and returns 0.
    EXPECT_EQ(drain.cut_off(), 1u);
    if (outcome) {
      EXPECT_TRUE(g_hold.wait([] { return g_hold.cancelled == 1; })) << "the request was cancelled";
    } else {
      // Ends the sessions while the stubborn handler is still polling, so the exchange has to
      // finish without any outcome from it.
      t.state().mcp->shutdown();
    }
    // A plain answer's connection closes after it, although the client
    // asked to keep it (an event stream's client asks for the close).
    const bool closed = c.wait_closed(5000ms);
    // Released before the assertion, not after. A failed ASSERT returns from the test at once, and
    // the Transport destructor would then join a pool whose stubborn handler is still looping.
    g_hold.release();
    ASSERT_TRUE(closed) << "the exchange ended: " << c.got();
    if (outcome) {
      EXPECT_NE(c.got().find("ran hold"), std::string::npos) << c.got();
      EXPECT_NE(c.got().find(R"("id":5)"), std::string::npos) << c.got();
      if (!k.sse) {
        EXPECT_TRUE(c.got().starts_with("HTTP/1.1 200 ")) << c.got();
        EXPECT_NE(c.got().find("Connection: close\r\n"), std::string::npos) << c.got();
      }
    } else {
      EXPECT_EQ(c.got().find("ran "), std::string::npos) << c.got();
      if (k.sse) {
        EXPECT_TRUE(c.got().ends_with("0\r\n\r\n")) << c.got();
      } else {
        EXPECT_TRUE(c.got().starts_with("HTTP/1.1 503 ")) << c.got();
        EXPECT_NE(c.got().find(sv::kShuttingDownBody), std::string::npos) << c.got();
      }
    }
    // The client can see the close before the server has counted the request out, so the count is
    // polled. The predicate reads nothing of the hold and uses wait() only for its time limit.
    EXPECT_TRUE(g_hold.wait([&] { return drain.in_flight() == 0; }));
    // The held request is gone by now, so this 503 shows that a begun drain keeps refusing new
    // work.
    EXPECT_EQ(send(t, "POST", "/mcp", {bearer()}, R"({"jsonrpc":"2.0","id":9,"method":"ping"})").status, 503);
    EXPECT_EQ(drain.cut_off(), 0u) << "nothing is left to cut off";
  }
}
// Only "Bearer " and "bearer " introduce a token, and anything else counts as missing. After that
// prefix the rest must equal the token exactly: with two spaces the rest starts with a space and
// is invalid, and "Bearer " leaves an empty, invalid token, while "Bearer" without the space is
// missing.
TEST(HttpTransportChecks, BearerOutcomes) {
  const std::string t = kToken;
  struct Case {
    std::optional<std::string> header;
    sv::Bearer want;
  } cases[] = {
      {"Bearer " + t, sv::Bearer::valid},
      {"bearer " + t, sv::Bearer::valid},
      {std::nullopt, sv::Bearer::missing},
      {"", sv::Bearer::missing},
      {"BEARER " + t, sv::Bearer::missing},
      {"Basic " + t, sv::Bearer::missing},
      {"Bearer", sv::Bearer::missing},
      {"Bearer  " + t, sv::Bearer::invalid},
      {"Bearer ", sv::Bearer::invalid},
      {"Bearer " + t.substr(0, 63) + "b", sv::Bearer::invalid},
      {"Bearer " + t + "a", sv::Bearer::invalid},
      {"Bearer " + t.substr(0, 63) + "\xc3", sv::Bearer::invalid},
      {"Bearer\t" + t, sv::Bearer::missing},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sv::check_bearer(c.header, t), c.want) << (c.header ? *c.header : "<absent>");
  EXPECT_EQ(sv::local_origins(9090),
            (std::vector<std::string>{"http://localhost:9090", "http://127.0.0.1:9090", "http://[::1]:9090"}));
  // The port may be left out, but if given it must match in full: 909 and 90900 would slip through
  // a prefix comparison with 9090. Names compare without case, and the colons inside [::1] do not
  // start a port.
  for (auto [h, ok] : {std::pair{"127.0.0.1:9090", true}, {"localhost", true}, {"LOCALHOST:9090", true},
                       {"[::1]:9090", true}, {"127.0.0.1:9091", false}, {"evil.example:9090", false},
                       {"127.0.0.1.nip.io:9090", false}, {"", false}, {"[::1]", true}, {"localhost:", false},
                       {"localhost:909", false}, {"localhost:90900", false}, {"localhost;9090", false}})
    EXPECT_EQ(sv::host_allowed(std::string_view(h), 9090), ok) << h;
  // An absent Host header is refused just like an empty one.
  EXPECT_FALSE(sv::host_allowed(std::nullopt, 9090));
}

// The expected answers pin the order of the checks. An unknown path without a token gets 401 and
// not 404, so the bearer is judged before the route is looked up. A foreign Origin gets 403 even
// with a valid token, and a preflight needs no token.
TEST(HttpTransportRouting, TransportAnswersInOrder) {
  Transport t;
  const std::string health = std::string(sv::kHealthBody);
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    int status;
    std::string body;  // empty: not checked
  } cases[] = {
      {"health", "GET", "/healthz", {}, 200, health},
      {"health with query", "GET", "/healthz?x=1", {}, 200, health},
      {"post health unauthenticated", "POST", "/healthz", {}, 401, std::string(sv::kMissingBearerBody)},
      {"post health authenticated", "POST", "/healthz", {bearer()}, 404, std::string(sv::kNotFoundBody)},
      {"lower-case scheme", "POST", "/nowhere", {"Authorization: bearer " + kToken}, 404, ""},
      {"capital scheme", "GET", "/mcp", {"Authorization: BEARER " + kToken}, 401, ""},
      {"basic", "GET", "/mcp", {"Authorization: Basic " + kToken}, 401, ""},
      {"bare word", "GET", "/mcp", {"Authorization: Bearer"}, 401, ""},
      {"empty", "GET", "/mcp", {"Authorization: "}, 401, ""},
      {"two spaces", "GET", "/mcp", {"Authorization: Bearer  " + kToken}, 403, std::string(sv::kInvalidBearerBody)},
      {"changed last", "GET", "/mcp", {"Authorization: Bearer " + kToken.substr(0, 63) + "b"}, 403, ""},
      {"byte above 0x7e", "GET", "/mcp", {"Authorization: Bearer " + kToken.substr(0, 63) + "\xe9"}, 403, ""},
      {"trailing slash", "POST", "/mcp/", {bearer()}, 404, std::string(sv::kNotFoundBody)},
      {"unknown path", "GET", "/other", {bearer()}, 404, std::string(sv::kNotFoundBody)},
      {"unknown path unauthenticated", "GET", "/other", {}, 401, ""},
      {"public playground", "GET", "/playground/openapi.json", {}, 200, ""},
      {"tool endpoint unauthenticated", "POST", "/playground/v1/tools/x", {}, 401, ""},
      {"preflight", "OPTIONS", "/playground/v1/tools/x", {}, 204, ""},
      {"foreign origin on mcp", "POST", "/mcp", {bearer(), "Origin: http://evil.example"}, 403,
       std::string(sv::kInvalidOriginBody)},
      {"foreign origin on playground", "GET", "/playground/openapi.json", {"Origin: http://evil.example"}, 403,
       std::string(sv::kInvalidOriginBody)},
      {"loopback origin", "GET", "/playground/openapi.json",
       {"Origin: http://localhost:" + std::to_string(t.port())}, 200, ""},
  };
  for (const auto& c : cases) {
    // Each case has a connection of its own, so no case depends on what an earlier one left
    // behind.
    auto a = send(t, c.method, c.target, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name << "\n" << a.head << a.body;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.name;
    }
    // The challenge header has to come with every 401 and with no other status. A wrong token gets
    // 403 and therefore no challenge.
    EXPECT_EQ(a.header("www-authenticate").has_value(), c.status == 401) << c.name;
  }
  // A foreign Host is refused everywhere but the health probe, before
  // anything else.
  for (std::string target : {"/mcp", "/playground/openapi.json", "/healthz"}) {
    // The usual Host line is switched off, leaving the foreign one alone. The token is valid, so
    // the refusal can only come from the host check.
    auto a = send(t, "GET", target, {"Host: evil.example:" + std::to_string(t.port()), bearer()}, {}, false);
    EXPECT_EQ(a.status, target == "/healthz" ? 200 : 403) << target;
    EXPECT_EQ(a.body, target == "/healthz" ? sv::kHealthBody : sv::kInvalidHostBody) << target;
  }
}

TEST(HttpTransportRouting, PlaygroundOffNeedsTheBearerAndFindsNothing) {
  Transport t(/*playground=*/false);
  // With the playground off its path loses its public standing and acts like any unknown one: 401
  // without a token, 404 with it. The preflight below is still answered.
  EXPECT_EQ(send(t, "GET", "/playground/", {}).status, 401);
  EXPECT_EQ(send(t, "GET", "/playground/", {bearer()}).status, 404);
  EXPECT_EQ(send(t, "OPTIONS", "/playground/v1/tools/x", {}).status, 204);
}

TEST(HttpTransportRouting, BodyCapAndEraGate) {
  Transport t;
  // Exactly the cap reaches the gate (and then the service, which refuses the non-JSON body).
  auto at_cap = send(t, "POST", "/mcp", {bearer(), "Content-Type: application/json"}, std::string(4194304, ' '));
  EXPECT_EQ(at_cap.status, 400) << at_cap.head;
  EXPECT_NE(at_cap.body.find("-32700"), std::string::npos) << at_cap.body;
  // One byte over the cap gives 413 in plain text instead of a JSON-RPC error.
  auto over = send(t, "POST", "/mcp", {bearer(), "Content-Type: application/json"}, std::string(4194305, ' '));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Payload Too Large: request body exceeds 4194304 bytes");
  EXPECT_FALSE(over.header("content-type").has_value());

  // Read before and after the request, so the check does not depend on what earlier requests in
  // the same process added to the count.
  const auto before = quillmere::host::mcp::server::error_response_count("other", -32022);
  // version_header_supported() holds for this revision, as the next test asserts, yet the request
  // is refused with the same code as an unknown version.
  auto refused = send(t, "POST", "/mcp", {bearer(), "MCP-Protocol-Version: 2026-07-28"},
                      R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.header("content-type"), "application/json");
  EXPECT_NE(refused.body.find("\"code\":-32022"), std::string::npos) << refused.body;
  EXPECT_EQ(quillmere::host::mcp::server::error_response_count("other", -32022), before + 1);
}

TEST(HttpTransportMcp, AVersionHeaderThisServerDoesNotSpeakIsRefused) {
  Transport t;
  const std::string call = R"({"jsonrpc":"2.0","id":"c1","method":"tools/call","params":{"name":"v"}})";
  // Not a revision at all, or an unknown earlier one: 400 with the
  // unsupported-revision error, before the service runs anything.
  for (const std::string v : {"1999-01-01", "1", "2025-06-18x", ""}) {
    auto r = send(t, "POST", "/mcp", {bearer(), "MCP-Protocol-Version: " + v}, call);
    EXPECT_EQ(r.status, 400) << "'" << v << "' " << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    auto body = json::parse(r.body).as_object();
    // The id is taken from the body although the call is not run, so the client can match the
    // refusal to its request.
    EXPECT_EQ(body.at("id"), "c1");
    EXPECT_EQ(body.at("error").at("code"), -32022);
    EXPECT_EQ(body.at("error").at("message"), "Unsupported protocol version");
    EXPECT_EQ(body.at("error").at("data").at("requested"), json::value(v));
    EXPECT_EQ(r.body.find("ran v"), std::string::npos);
  }
  // GET and DELETE carry the header too.
  for (const char* method : {"GET", "DELETE"}) {
    auto r = send(t, method, "/mcp", {bearer(), "MCP-Protocol-Version: 1", "Accept: text/event-stream"});
    EXPECT_EQ(r.status, 400) << method << r.body;
    // These methods carry no JSON-RPC request, so there is no id to echo and the error has null.
    EXPECT_EQ(json::parse(r.body).at("id"), nullptr);
  }
  // Every supported legacy revision, and no header, is served.
  for (const std::string v : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"}) {
    auto r = send(t, "POST", "/mcp", {bearer(), "MCP-Protocol-Version: " + v}, call);
    EXPECT_EQ(r.status, 200) << v << r.body;
    EXPECT_NE(r.body.find("ran v"), std::string::npos) << r.body;
  }
  EXPECT_EQ(send(t, "POST", "/mcp", {bearer()}, call).status, 200);
  EXPECT_TRUE(sv::version_header_supported("2026-07-28"));
}

// One session runs through the whole test, from initialize to DELETE, so the order of the steps
// matters. Each request in it has a new id and cannot clash with an earlier one.
TEST(HttpTransportMcp, SessionsStreamsAndTheirEnds) {
  Transport t;
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{}}})";
  auto a = send(t, "POST", "/mcp", {bearer(), "Accept: application/json, text/event-stream"}, init);
  ASSERT_EQ(a.status, 200) << a.head << a.body;
  // The client takes both forms, but initialize has nothing to stream before its answer and comes
  // back as plain JSON.
  EXPECT_EQ(a.header("content-type"), "application/json");
  auto sid = a.header("mcp-session-id");
  ASSERT_TRUE(sid.has_value());
  EXPECT_TRUE(std::regex_match(*sid, std::regex("^[0-9a-f]{32}$"))) << *sid;
  EXPECT_NE(a.body.find("\"protocolVersion\""), std::string::npos);
  const std::string sh = "Mcp-Session-Id: " + *sid;

  // A notification is accepted with 202.
  EXPECT_EQ(send(t, "POST", "/mcp", {bearer(), sh}, R"({"jsonrpc":"2.0","method":"notifications/initialized"})").status,
            202);
  // An unknown session.
  auto unknown = send(t, "POST", "/mcp", {bearer(), "Mcp-Session-Id: 00000000000000000000000000000000"},
                      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.body.find("Session not found"), std::string::npos);
  // No session id: a one-request session.
  auto lone = send(t, "POST", "/mcp", {bearer()},
                   R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"solo"}})");
  EXPECT_EQ(lone.status, 200);
  EXPECT_NE(lone.body.find("ran solo"), std::string::npos) << lone.body;
  EXPECT_FALSE(lone.header("mcp-session-id").has_value());

  // A tools/call accepting an event stream: progress first, then the answer.
  auto sse = send(t, "POST", "/mcp", {bearer(), sh, "Accept: application/json, text/event-stream"},
                  R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"x","_meta":{"progressToken":"p1"}}})",
                  true, "ran x");
  EXPECT_EQ(sse.status, 200);
  EXPECT_EQ(sse.header("content-type"), "text/event-stream");
  // If the progress event were missing, find() would return npos, the largest value, and the
  // comparison would fail as well.
  EXPECT_LT(sse.body.find("notifications/progress"), sse.body.find("ran x")) << sse.body;
  EXPECT_NE(sse.body.find("event: message\ndata: {"), std::string::npos);
  // Without the event-stream Accept the same call is plain JSON.
  auto plain = send(t, "POST", "/mcp", {bearer(), sh, "Accept: application/json"},
                    R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"y","_meta":{"progressToken":"p2"}}})");
  EXPECT_EQ(plain.header("content-type"), "application/json");
  // A single JSON reply has no room for messages before the result, so the progress must not show
  // up in it.
  EXPECT_EQ(plain.body.find("notifications/progress"), std::string::npos);
  // A call that has nothing to stream before its answer is one JSON reply
  // with its length when the client takes JSON; a client that takes only an
  // event stream gets one for every request.
  struct Single {
    const char* accept;
    const char* body;
    const char* content_type;
  };
  // The second case gives JSON a lower weight of 0.9, which still counts as accepting it. The last
  // one uses a method the handler does not know: its error also arrives as a stream event under a
  // 200.
  for (const Single& c : {
           Single{"Accept: application/json, text/event-stream",
                  R"({"jsonrpc":"2.0","id":51,"method":"tools/call","params":{"name":"z"}})", "application/json"},
           Single{"Accept: text/event-stream, application/json;q=0.9",
                  R"({"jsonrpc":"2.0","id":52,"method":"tools/call","params":{"name":"z"}})", "application/json"},
           Single{"Accept: text/event-stream",
                  R"({"jsonrpc":"2.0","id":53,"method":"tools/call","params":{"name":"z"}})", "text/event-stream"},
           Single{"Accept: text/event-stream", R"({"jsonrpc":"2.0","id":54,"method":"tools/list"})",
                  "text/event-stream"},
       }) {
    const bool stream = std::string_view(c.content_type) == "text/event-stream";
    // A blank line ends an event, so reading stops after the first one. The end of the headers
    // does not match by accident, because there a carriage return stands between the two line
    // feeds.
    auto a = send(t, "POST", "/mcp", {bearer(), sh, c.accept}, c.body, true, stream ? "\n\n" : "");
    EXPECT_EQ(a.status, 200) << c.body;
    EXPECT_EQ(a.header("content-type"), c.content_type) << c.accept << " " << c.body;
    if (stream) {
      EXPECT_TRUE(a.body.find("event: message\ndata: {") != std::string::npos) << a.body;
    } else {
      // A plain reply states its length and is not chunked, so its body can be parsed as it
      // arrived.
      EXPECT_EQ(a.header("content-length"), std::to_string(a.body.size())) << a.head;
      EXPECT_EQ(json::parse(a.body).at("result").at("content").at(0).at("text"), "ran z") << a.body;
    }
  }

  // The standalone stream: one per session; it carries what no request stream takes.
  RawClient standalone(t.port());
  // Written out by hand because mcp_post() builds only POSTs. The connection stays open through
  // the steps below, until the session is deleted.
  standalone.send("GET /mcp HTTP/1.1\r\nHost: " + t.host() + "\r\n" + bearer() + "\r\n" + sh +
                  "\r\nAccept: text/event-stream\r\n\r\n");
  EXPECT_NE(standalone.read_until("\r\n\r\n").find("200 OK"), std::string::npos);
  auto second = send(t, "GET", "/mcp", {bearer(), sh, "Accept: text/event-stream"});
  EXPECT_EQ(second.status, 409);
  // The reply to this call is not looked at. What counts is that the notification turns up on the
  // other connection.
  send(t, "POST", "/mcp", {bearer(), sh}, R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"announce"}})");
  EXPECT_NE(standalone.read_until("list_changed").find("notifications/tools/list_changed"), std::string::npos);

  // An elicitation rides the request's stream; the client POSTs its answer back.
  RawClient asker(t.port());
  const std::string call = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"ask"}})";
  // (The client takes JSON too: the request to it comes first, so the answer is a stream.)
  asker.send("POST /mcp HTTP/1.1\r\nHost: " + t.host() + "\r\n" + bearer() + "\r\n" + sh +
             "\r\nAccept: application/json, text/event-stream\r\nContent-Length: " + std::to_string(call.size()) +
             "\r\n\r\n" + call);
  auto got = asker.read_until("elicitation/create");
  std::smatch m;
  // The server picks the id of its own request, so it has to be read from the stream before it can
  // be answered. The pattern expects "id" directly before "method".
  ASSERT_TRUE(std::regex_search(got, m, std::regex("\"id\":(\\d+),\"method\":\"elicitation/create\""))) << got;
  // A body with a result and no method is a response. It gets a 202, and the handler waiting in
  // "ask" resumes with it.
  EXPECT_EQ(send(t, "POST", "/mcp", {bearer(), sh},
                 R"({"jsonrpc":"2.0","id":)" + m[1].str() + R"(,"result":{"action":"accept","content":{"v":1}}})")
                .status,
            202);
  // The backslashes are really in the stream, because the handler put the serialized answer inside
  // a JSON string.
  EXPECT_NE(asker.read_until("accept").find(R"(\"action\":\"accept\")"), std::string::npos) << asker.got();

  // DELETE ends the session; its standalone stream ends with it.
  EXPECT_EQ(send(t, "DELETE", "/mcp", {bearer(), sh}).status, 200);
  // Either sign will do: the connection closed, or the last chunk arrived.
  EXPECT_TRUE(standalone.wait_closed(3000ms) || standalone.got().find("0\r\n\r\n") != std::string::npos);
  EXPECT_EQ(send(t, "POST", "/mcp", {bearer(), sh}, R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})").status, 404);
}

TEST(HttpTransportMcp, IdleSessionsEndAndTheirNumberIsCapped) {
  mcps::SessionLimits limits;
  // The first half must finish within this time, or sessions would expire by themselves and spoil
  // the check of which one made room. The short sweep makes expiry show up soon after the limit.
  limits.idle = 1500ms;
  limits.max_sessions = 3;
  limits.sweep_every = 50ms;
  Transport t(true, limits);
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{}}})";
  // Returns the bare id and hides the helper of the same name, which returns a whole header line.
  auto open_session = [&]() -> std::string {
    auto a = send(t, "POST", "/mcp", {bearer()}, init);
    EXPECT_EQ(a.status, 200) << a.head << a.body;
    return a.header("mcp-session-id").value_or("");
  };
  // Asking counts as use: the call renews the session's idle time, and the test below relies on
  // that.
  auto alive = [&](const std::string& sid) {
    return send(t, "POST", "/mcp", {bearer(), "Mcp-Session-Id: " + sid}, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"x"}})")
               .status == 200;
  };
  // Up to 600 rounds of 10 ms, about 6 s. The condition is tested once more at the end, so a
  // success during the last sleep still counts.
  auto wait_for = [](auto cond) {
    for (int i = 0; i < 600 && !cond(); ++i) std::this_thread::sleep_for(10ms);
    return cond();
  };

  // At the cap, a new session ends the one idle the longest; one in use (its
  // standalone stream open) is never chosen.
  const std::string first = open_session(), second = open_session(), third = open_session();
  RawClient stream(t.port());
  stream.send("GET /mcp HTTP/1.1\r\nHost: " + t.host() + "\r\n" + bearer() + "\r\nMcp-Session-Id: " + first +
              "\r\nAccept: text/event-stream\r\n\r\n");
  ASSERT_NE(stream.read_until("\r\n\r\n").find("200 OK"), std::string::npos);
  // Renews the third, which leaves `second` as the longest idle session that is not in use.
  // `first` is older, but its stream protects it.
  ASSERT_TRUE(alive(third));
  const std::string fourth = open_session();
  EXPECT_EQ(t.state().mcp->session_count(), 3u);
  EXPECT_FALSE(alive(second)) << "the longest idle made room";
  EXPECT_TRUE(alive(first));
  EXPECT_TRUE(alive(third));
  EXPECT_TRUE(alive(fourth));

  // Idle past the limit, sessions end by themselves; the one with its stream
  // open stays until the stream closes.
  EXPECT_TRUE(wait_for([&] { return t.state().mcp->session_count() == 1; }));
  EXPECT_FALSE(alive(fourth));
  EXPECT_TRUE(alive(first));
  // Closing the client ends the use of the session, and only from then on can it expire like the
  // others.
  stream.shut();
  EXPECT_TRUE(wait_for([&] { return t.state().mcp->session_count() == 0; }));
  EXPECT_FALSE(alive(first));

  // Every slot in use: a new session is refused rather than ending one.
  std::vector<std::unique_ptr<RawClient>> streams;
  for (int i = 0; i < 3; ++i) {
    const std::string sid = open_session();
    streams.push_back(std::make_unique<RawClient>(t.port()));
    streams.back()->send("GET /mcp HTTP/1.1\r\nHost: " + t.host() + "\r\n" + bearer() + "\r\nMcp-Session-Id: " + sid +
                         "\r\nAccept: text/event-stream\r\n\r\n");
    ASSERT_NE(streams.back()->read_until("\r\n\r\n").find("200 OK"), std::string::npos);
  }
  // A fourth session would have to push out one in use, so the request itself is turned away.
  auto refused = send(t, "POST", "/mcp", {bearer()}, init);
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_NE(refused.body.find("too many MCP sessions"), std::string::npos) << refused.body;
}

/*
 * Runs an MCP session against a client played in memory, then a line transport against real pipes,
 * sockets and files. In the session tests, a pushed JSON-RPC line is read by the session's run
 * coroutine on a thread pool and passed to a fake handler, which picks its behaviour by method
 * name; the reply lands in the transport, where the test thread blocks until it shows up. The
 * handler's counters are atomic because pool threads write them while the test reads them. Input
 * has to be closed before run is waited for, since run keeps reading until then. The descriptor
 * tests own their descriptors and drop the transport before closing the ends it uses.
 */
#include "host/mcp/mcp_session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <algorithm>
#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "host/plugins/loader/loader.hpp"
#include "tests/host/mcp/memory_transport.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
using namespace quillmere::host;
using quillmere::test::MemoryTransport;

namespace {

// Values are built outside the coroutine: g++ 12 cannot compile braced
// initialisers holding string literals inside one.
json::value flags_of(const mcp::mcp_session::Session& s) {
  json::object o;
  o["handshake_less"] = s.handshake_less();
  o["negotiated"] = s.negotiated_protocol().value_or("");
  return o;
}
json::value one(std::string_view key, json::value v) {
  json::object o;
  o[key] = std::move(v);
  return o;
}
// The error side of an Outcome, without extra data. Tests read the message back from the reply's
// error member, so its text is part of what they check.
mcp::mcp_session::Outcome failure(std::int32_t code, std::string message) {
  return std::unexpected(mcp::jsonrpc::ErrorObject{code, std::move(message), std::nullopt});
}

// Each branch gives the session one situation to cope with: an instant answer, a slow one, a wait
// for cancellation, a call back to the client or a notification. There is no branch for
// initialize, so that request ends in method-not-found here; the session opens all the same, and
// tests that wait for its reply accept an error as one.
class McpSessionFakeHandler : public mcp::mcp_session::RequestHandler {
 public:
  // Raised before the method is looked at, so it counts requests that reached the handler,
  // including initialize and unknown methods. Pings answered by the loop and refused ids leave it
  // unchanged.
  std::atomic<int> calls{0};
  std::atomic<bool> saw_cancel{false};

  asio::awaitable<mcp::mcp_session::Outcome> handle(const mcp::mcp_session::IncomingRequest& r) override {
    ++calls;
    if (r.method == "echo") co_return r.params;
    if (r.method == "token") co_return r.progress_token ? *r.progress_token : json::value(nullptr);
    if (r.method == "flags") co_return flags_of(*r.session);
    if (r.method == "wait_cancel") {
      // Shared ownership, because the cancel callback keeps its own reference and may be called
      // after this coroutine's frame is gone.
      auto woken = std::make_shared<mcp::mcp_session::Wakeup>(co_await asio::this_coro::executor);
      // Registered before the flag is first tested, so a cancel arriving in between still has a
      // callback to run. The loop tests the flag again after each wake, so a wake alone does not
      // end it.
      r.cancel->on_cancel([woken] { woken->notify(); });
      while (!r.cancel->cancelled()) co_await woken->wait();
      // Set before the answer is returned, so a test that sees the flag knows the handler got past
      // its wait. The answer is still produced; whether it reaches the client is up to the
      // session.
      saw_cancel = true;
      co_return one("late", true);
    }
    // Stays in flight for 100 ms, long enough for a test to push another message under the same id
    // or close the input, and shorter than the 200 ms the fixture passes to run.
    if (r.method == "delay") {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::use_awaitable);
      co_return one("delayed", true);
    }
    if (r.method == "ask") {
      std::string method = "elicitation/create";
      json::value params = one("message", "which?");
      // Suspends until the client answers the session's own request. A client error comes back as
      // text and is wrapped again under code -1, so the client's original code survives only
      // inside the message.
      auto a = co_await r.session->request(std::move(method), std::move(params));
      if (a) co_return *a;
      co_return failure(-1, a.error());
    }
    if (r.method == "notify_then_answer") {
      std::string method = "notifications/message";
      json::value params = one("n", 1);
      // Awaited before the answer is returned, which is what puts the notification ahead of the
      // answer in the output.
      co_await r.session->notify(std::move(method), std::move(params));
      co_return one("done", true);
    }
    // The message is the method's own name, so a test can tell from the error that a request got
    // as far as the handler.
    co_return failure(mcp::jsonrpc::kMethodNotFound, r.method);
  }
};

// Leaves params out altogether when there are none, rather than sending an empty object. The id
// may be a number or a string.
json::value req(json::value id, std::string_view method, json::object params = {}) {
  json::object o;
  o["jsonrpc"] = "2.0";
  o["id"] = std::move(id);
  o["method"] = method;
  if (!params.empty()) o["params"] = std::move(params);
  return o;
}

// Starts a session's run before each test and ends it afterwards. The pool is declared first and
// so destroyed last, after the transport and session that were built on its executor.
struct McpSessionFixture : ::testing::Test {
  asio::thread_pool pool{2};
  std::shared_ptr<MemoryTransport> transport = std::make_shared<MemoryTransport>(pool.get_executor());
  std::shared_ptr<mcp::mcp_session::Session> session = mcp::mcp_session::Session::create(pool.get_executor(), transport);
  std::shared_ptr<McpSessionFakeHandler> handler = std::make_shared<McpSessionFakeHandler>();
  std::future<mcp::mcp_session::RunEnd> run;

  void SetUp() override {
    run = asio::co_spawn(pool, session->run(handler, std::chrono::milliseconds(200)), asio::use_future);
  }
  // The order matters: closing the input lets run finish, waiting first would block for good, and
  // the pool is joined once run is done. The future must still be valid here, so a test that calls
  // get() on it has to put another in its place.
  void TearDown() override {
    transport->close_input();
    run.wait();
    pool.join();
  }
};

using SessionTest = McpSessionFixture;

}  // namespace

TEST_F(SessionTest, PingBeforeOpeningIsAnsweredByTheLoopAndInitializeOpens) {
  transport->push(req(1, "ping"));
  auto a = transport->answer(1);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->at("result"), json::object{});
  // The ping was answered with an empty result without reaching the handler, and it did not open
  // the session.
  EXPECT_EQ(handler->calls, 0);
  EXPECT_FALSE(session->opened());

  transport->push(req(2, "initialize", {{"protocolVersion", "2025-03-26"}, {"capabilities", json::object{}}}));
  // Pushed without waiting for the reply to initialize. Lines are taken in order, so the session
  // is already open with its protocol version when this one is handled.
  transport->push(req(3, "flags"));
  auto f = transport->answer(3);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->at("result").at("handshake_less"), false);
  EXPECT_EQ(f->at("result").at("negotiated"), "2025-03-26");
  // After opening a ping is the handler's.
  transport->push(req(4, "ping"));
  auto p = transport->answer(4);
  ASSERT_TRUE(p);
  // The handler has no ping branch, so an error carrying the method name proves that the ping was
  // passed on this time.
  EXPECT_EQ(p->at("error").at("message"), "ping");
}

TEST_F(SessionTest, AFirstRequestOtherThanPingOpensAHandshakeLessSession) {
  transport->push(req("a", "flags"));
  auto f = transport->answer("a");
  ASSERT_TRUE(f);
  // The request that opens the session already sees this flag set, so the mode is settled before
  // its handler runs.
  EXPECT_EQ(f->at("result").at("handshake_less"), true);
  EXPECT_TRUE(session->opened());
}

TEST_F(SessionTest, CancelledRequestIsNotAnsweredAndOthersGoOn) {
  transport->push(req(1, "initialize", {{"protocolVersion", "2025-06-18"}}));
  transport->push(req(9, "wait_cancel"));
  transport->push(req(10, "echo", {{"x", 1}}));
  // Request 9 cannot finish yet because nothing has cancelled it, so this answer shows that a
  // waiting handler does not hold up the others.
  ASSERT_TRUE(transport->answer(10));
  transport->push(json::object{{"jsonrpc", "2.0"},
                               {"method", "notifications/cancelled"},
                               {"params", {{"requestId", 9}, {"reason", "user"}}}});
  // Polls for up to one second, 200 rounds of 5 ms, because the handler's flag has no condition
  // variable to wait on.
  for (int k = 0; k < 200 && !handler->saw_cancel; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(handler->saw_cancel);
  transport->push(req(11, "echo", {{"y", 2}}));
  ASSERT_TRUE(transport->answer(11));
  // An absence can only be checked by waiting. By now the handler has returned its late result and
  // a newer request has been answered, so 100 ms more is enough to notice a stray reply.
  EXPECT_FALSE(transport->answer(9, std::chrono::milliseconds(100))) << "a cancelled request gets no answer";
}

TEST_F(SessionTest, AnIdStillInFlightIsRefusedAndTheFirstRunsOn) {
  transport->push(req(1, "initialize", {{"protocolVersion", "2025-06-18"}}));
  transport->push(req(5, "delay"));
  transport->push(req(5, "echo", {{"second", true}}));
  // One refusal and then the first request's own answer, both under id 5.
  std::vector<json::value> fives;
  ASSERT_TRUE(transport->wait_until([&](const std::vector<json::value>& msgs) {
    // The predicate runs again on the whole output each time a line is added, so matches from the
    // previous run have to be dropped or they would be counted twice.
    fives.clear();
    for (const auto& m : msgs)
      if (m.as_object().contains("id") && m.at("id") == 5) fives.push_back(m);
    return fives.size() == 2;
  }));
  // The refusal comes first because the delayed request needs 100 ms, while the duplicate is
  // turned away without running.
  EXPECT_EQ(fives[0].at("error").at("code"), mcp::jsonrpc::kInvalidRequest) << fives[0];
  EXPECT_EQ(fives[1].at("result"), one("delayed", true)) << fives[1];
  EXPECT_EQ(handler->calls, 2) << "initialize and the first request only";
  // Once answered, the id is free again.
  transport->push(req(5, "echo", {{"third", true}}));
  // Looks for the result instead of the id: answer(5) would return the first message under id 5,
  // which is the earlier refusal.
  ASSERT_TRUE(transport->wait_until([](const std::vector<json::value>& msgs) {
    for (const auto& m : msgs)
      if (m.as_object().contains("result") && m.at("result") == one("third", true)) return true;
    return false;
  }));
}

TEST_F(SessionTest, UnansweredRequestsAreReportedToTheTransport) {
  transport->push(req(1, "initialize", {{"protocolVersion", "2025-06-18"}}));
  ASSERT_TRUE(transport->answer(1));
  // Cancelled while it runs, through notifications/cancelled.
  transport->push(req(2, "wait_cancel"));
  // Waits until wait_cancel has entered the handler, the second call after initialize. Cancelling
  // sooner could stop it before it started, which is the other case tested below.
  for (int k = 0; k < 400 && handler->calls < 2; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  transport->push(json::object{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 2}}}});
  // Cancelled by its carrier before it started: the handler never sees it.
  auto gone = std::make_shared<plugins::loader::CancelSignal>();
  gone->cancel();
  // The signal has to be in place before the request is pushed, since the session asks the
  // transport for it by id when it takes the request.
  transport->preset_signal(json::value("early"), gone);
  transport->push(req("early", "echo", {{"x", 1}}));
  for (int k = 0; k < 1000 && transport->unanswered().size() < 2; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto ids = transport->unanswered();
  // The two requests may be reported in either order. Ids are kept as compact JSON, so the string
  // id includes its quotes, and a quote sorts before the digit 2.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"\"early\"", "2"}));
  EXPECT_EQ(handler->calls, 2) << "initialize and wait_cancel; the early request never ran";
  EXPECT_FALSE(transport->answer("early", std::chrono::milliseconds(100)));
}

TEST_F(SessionTest, ServerRequestsAreMatchedByIdWhileOtherRequestsAreServed) {
  transport->push(req(1, "initialize", {{"protocolVersion", "2025-06-18"}}));
  transport->push(req(2, "ask"));
  json::value asked;
  // The session chooses the id of its own request, so the test keeps the whole message to be able
  // to answer under that id.
  ASSERT_TRUE(transport->wait_until([&](const auto& msgs) {
    for (const auto& m : msgs)
      if (m.as_object().contains("method") && m.at("method") == "elicitation/create") {
        asked = m;
        return true;
      }
    return false;
  }));
  EXPECT_EQ(asked.at("params").at("message"), "which?");
  // Another request is served while the first waits without a deadline.
  transport->push(req(3, "echo", {{"z", 3}}));
  ASSERT_TRUE(transport->answer(3));
  // The ask request must stay open until the client replies. The lookup skips messages that carry
  // a method, so the session's own request cannot be mistaken for an answer even if its id were 2.
  EXPECT_FALSE(transport->answer(2, std::chrono::milliseconds(50)));
  // An answer with an unknown id changes nothing; the right id completes it.
  transport->push(json::object{{"jsonrpc", "2.0"}, {"id", 999}, {"result", {{"action", "cancel"}}}});
  transport->push(json::object{{"jsonrpc", "2.0"}, {"id", asked.at("id")}, {"result", {{"action", "accept"}}}});
  auto a = transport->answer(2);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->at("result").at("action"), "accept");

  // A client error fails the request with the error's text.
  transport->push(req(4, "ask"));
  json::value second;
  // The output still holds the first elicitation request, so the predicate counts and takes the
  // second. The counter starts from zero on each run because the whole list is scanned again.
  ASSERT_TRUE(transport->wait_until([&](const auto& msgs) {
    int n = 0;
    for (const auto& m : msgs)
      if (m.as_object().contains("method") && m.at("method") == "elicitation/create" && ++n == 2) {
        second = m;
        return true;
      }
    return false;
  }));
  EXPECT_NE(second.at("id"), asked.at("id"));
  transport->push(json::object{
      {"jsonrpc", "2.0"}, {"id", second.at("id")}, {"error", {{"code", -32601}, {"message", "no elicitation"}}}});
  auto e = transport->answer(4);
  ASSERT_TRUE(e);
  // The client's code -32601 and its message are joined into one text, which the handler then
  // returns as the message of its own error.
  EXPECT_EQ(e->at("error").at("message"), "MCP error -32601: no elicitation");
}

TEST_F(SessionTest, NotificationsAndAnswersShareOneOrderedOutput) {
  transport->push(req(1, "initialize", {{"protocolVersion", "2025-06-18"}}));
  transport->push(req(2, "notify_then_answer"));
  ASSERT_TRUE(transport->answer(2));
  auto msgs = transport->messages();
  // Both start past the end, so a notification that was never written keeps the largest position
  // and fails the comparison.
  std::size_t note = msgs.size(), answer = msgs.size();
  for (std::size_t k = 0; k < msgs.size(); ++k) {
    if (msgs[k].as_object().contains("method") && msgs[k].at("method") == "notifications/message") note = k;
    if (msgs[k].as_object().contains("id") && msgs[k].at("id") == 2) answer = k;
  }
  EXPECT_LT(note, answer);
}

// No initialize is sent, so the first token request opens the session itself. A string and a
// number come through with their JSON type kept; an array is not taken as a token, and the handler
// then answers null.
TEST_F(SessionTest, ProgressTokenIsTakenFromMeta) {
  transport->push(req(1, "token", {{"_meta", {{"progressToken", "tok"}}}}));
  transport->push(req(2, "token", {{"_meta", {{"progressToken", 17}}}}));
  transport->push(req(3, "token", {{"_meta", {{"progressToken", json::array{}}}}}));
  EXPECT_EQ(transport->answer(1)->at("result"), "tok");
  EXPECT_EQ(transport->answer(2)->at("result"), 17);
  EXPECT_TRUE(transport->answer(3)->at("result").is_null());
}

TEST_F(SessionTest, EndOfInputFailsServerRequestsAndCancelsRunningOnes) {
  transport->push(req(1, "initialize", {{"protocolVersion", "2025-06-18"}}));
  transport->push(req(2, "ask"));
  transport->push(req(3, "wait_cancel"));
  // The ask request has to be waiting on the client before the input ends; otherwise the test
  // would not cover a pending server request.
  ASSERT_TRUE(transport->wait_until([](const auto& msgs) {
    for (const auto& m : msgs)
      if (m.as_object().contains("method")) return true;
    return false;
  }));
  transport->close_input();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(run.get().opened);
  EXPECT_TRUE(handler->saw_cancel);
  // Cancelled by the session's end, not by its client: still answered.
  EXPECT_TRUE(transport->answer(3, std::chrono::milliseconds(10)));
  EXPECT_TRUE(session->ended());
  // get() above used up the future, and TearDown waits on it again, so a fresh valid one is put in
  // its place.
  run = std::async([] { return mcp::mcp_session::RunEnd{}; });
}

TEST_F(SessionTest, ARequestRunningWhenInputEndsStillGetsItsAnswer) {
  transport->push(req(1, "initialize", {{"protocolVersion", "2025-06-18"}}));
  transport->push(req(2, "delay"));
  // Closed while the 100 ms delay is running or has yet to start. Run must not end before that
  // answer is written, which the short wait at the end checks.
  transport->close_input();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(transport->answer(2, std::chrono::milliseconds(10)));
}

// Neither a ping nor a notification opens a session, so run reports it as not opened. The test has
// its own pool and session because it needs the result of a run that never sees an opener.
TEST(SessionEnd, InputEndingBeforeAnOpenerReportsNotOpened) {
  asio::thread_pool pool{1};
  auto transport = std::make_shared<MemoryTransport>(pool.get_executor());
  auto session = mcp::mcp_session::Session::create(pool.get_executor(), transport);
  auto run = asio::co_spawn(pool, session->run(std::make_shared<McpSessionFakeHandler>()), asio::use_future);
  transport->push(req(1, "ping"));
  transport->push(json::object{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  transport->close_input();
  EXPECT_FALSE(run.get().opened);
  EXPECT_EQ(transport->lines().size(), 1u);  // the ping's answer
  pool.join();
}

// The line transport over real descriptors: framing rules on input, whole
// lines on output.
TEST(FdLineTransport, ReadsLinesWithCrBomAndBlanksAndAnswersInvalidJson) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  asio::thread_pool pool{1};
  auto t = std::make_shared<mcp::mcp_session::FdLineTransport>(pool.get_executor(), in[0], out[1]);
  // Only the first and last lines yield messages: a ping after a byte order mark and with a
  // carriage return, and a notification ended by end of input instead of a line feed. The blank
  // lines are skipped, and of the non-JSON line and the batch array just one draws an error reply.
  const std::string input =
      "\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n"
      "\n"
      "\r\n"
      "not json at all\n"
      "[{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}]\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}";  // no final line feed
  // Small enough to fit in the pipe in a single write. Closing the write end afterwards gives the
  // transport its end of input, which completes the last line and ends the receive loop.
  ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);

  auto got = asio::co_spawn(
                 pool,
                 [t]() -> asio::awaitable<std::vector<std::string>> {
                   std::vector<std::string> methods;
                   while (auto m = co_await t->receive()) methods.emplace_back(*mcp::jsonrpc::method_of(*m));
                   std::string line = R"({"jsonrpc":"2.0","id":1,"result":{}})";
                   co_await t->send_line(std::move(line));
                   co_return methods;
                 },
                 asio::use_future)
                 .get();
  EXPECT_EQ(got, (std::vector<std::string>{"ping", "notifications/initialized"}));
  t.reset();  // joins the writer
  ::close(out[1]);
  // The loop below reads until end of file, which comes only because the write end was closed
  // first.
  std::string written;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) written.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(written,
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"Invalid request\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  ::close(in[0]);
  ::close(out[0]);
  pool.join();
}

// Every kind of inherited descriptor carries lines: pipes and sockets on the
// event loop (an inherited pipe's own flags untouched, a socket's put back),
// a regular file or /dev/null on the blocking fallback.
TEST(FdLineTransport, EachKindOfDescriptorCarriesLinesAndKeepsItsFlags) {
  enum class Kind { Pipe, Socket, File };
  // The two flags are what the transport must report for each side. Only a file is expected off
  // the event loop, so "pipe in, file out" gives true for input and false for output.
  const struct {
    const char* name;
    Kind in, out;
    bool in_loop, out_loop;
  } cases[] = {
      {"pipes", Kind::Pipe, Kind::Pipe, true, true},
      {"sockets", Kind::Socket, Kind::Socket, true, true},
      {"file in, pipe out", Kind::File, Kind::Pipe, false, true},
      {"pipe in, file out", Kind::Pipe, Kind::File, true, false},
  };
  const std::string input = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
  const std::string answer = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir_template[] = "/tmp/qm-fdline-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    // [0] is the transport's end, [1] the peer's.
    int in[2], out[2];
    // Sets up one side so that index 0 is the transport's end whatever the kind. For a pipe that
    // is the read end on input and the write end on output; the two ends of a socket pair are
    // alike. A file has no peer, so input is written to it beforehand and index 1 becomes -1.
    const auto make = [&](Kind k, int (&fds)[2], bool input_side) {
      if (k == Kind::Pipe) {
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        fds[0] = input_side ? p[0] : p[1];
        fds[1] = input_side ? p[1] : p[0];
      } else if (k == Kind::Socket) {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      } else {
        const std::string path = dir + (input_side ? "/in" : "/out");
        if (input_side) {
          std::FILE* f = std::fopen(path.c_str(), "w");
          std::fputs(input.c_str(), f);
          std::fclose(f);
        }
        fds[0] = ::open(path.c_str(), input_side ? O_RDONLY : (O_WRONLY | O_CREAT | O_TRUNC), 0600);
        fds[1] = -1;
      }
    };
    make(c.in, in, true);
    make(c.out, out, false);
    // Taken before the transport exists and compared after it is gone, so any flag it changes for
    // the event loop has to be put back by then.
    const int in_flags = ::fcntl(in[0], F_GETFL), out_flags = ::fcntl(out[0], F_GETFL);
    if (in[1] >= 0) {
      ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
      // Either way the transport sees end of input. The socket is only shut down for writing, so
      // its descriptor stays open and is closed at the end of the round.
      if (c.in == Kind::Socket) ::shutdown(in[1], SHUT_WR); else ::close(in[1]);
    }
    asio::thread_pool pool{1};
    auto t = std::make_shared<mcp::mcp_session::FdLineTransport>(pool.get_executor(), in[0], out[0]);
    EXPECT_EQ(t->input_on_loop(), c.in_loop);
    EXPECT_EQ(t->output_on_loop(), c.out_loop);
    auto got = asio::co_spawn(
                   pool,
                   [t, answer]() -> asio::awaitable<std::vector<std::string>> {
                     std::vector<std::string> methods;
                     while (auto m = co_await t->receive()) methods.emplace_back(*mcp::jsonrpc::method_of(*m));
                     co_await t->send_line(answer);
                     co_return methods;
                   },
                   asio::use_future)
                   .get();
    EXPECT_EQ(got, std::vector<std::string>{"ping"});
    // The coroutine's lambda holds a reference of its own, so the pool is joined too before the
    // flags are read back.
    t.reset();
    pool.join();
    // fcntl fails on a closed descriptor, so equal flags also show that the transport left both
    // open for the test to close.
    EXPECT_EQ(::fcntl(in[0], F_GETFL), in_flags);
    EXPECT_EQ(::fcntl(out[0], F_GETFL), out_flags);
    std::string written;
    if (c.out == Kind::File) {
      ::close(out[0]);
      std::FILE* f = std::fopen((dir + "/out").c_str(), "r");
      char buf[256];
      while (std::fgets(buf, sizeof buf, f)) written += buf;
      std::fclose(f);
    } else {
      // The peer reads until end of stream, so the transport's end must be shut before the loop
      // below or it would block.
      if (c.out == Kind::Socket) ::shutdown(out[0], SHUT_WR);
      ::close(out[0]);
      char buf[4096];
      for (ssize_t n; (n = ::read(out[1], buf, sizeof buf)) > 0;) written.append(buf, static_cast<std::size_t>(n));
      ::close(out[1]);
    }
    EXPECT_EQ(written, answer + "\n");
    ::close(in[0]);
    if (c.in == Kind::Socket) ::close(in[1]);
    std::filesystem::remove_all(dir);
  }
}

// Lines larger than the pipe holds are written whole and in order while the
// reader takes its time, and input keeps flowing meanwhile.
TEST(FdLineTransport, LongLinesWaitForThePeerInOrder) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // With a single thread the three sends start in the order they are spawned, and a send that
  // blocked the thread would stop the receive as well.
  asio::thread_pool pool{1};
  auto t = std::make_shared<mcp::mcp_session::FdLineTransport>(pool.get_executor(), in[0], out[1]);
  ASSERT_TRUE(t->output_on_loop());
  const std::string a(300000, 'a'), b(200000, 'b'), c(10, 'c');
  // Handed over in this order; the first fills the pipe and waits for room.
  auto one = asio::co_spawn(pool, t->send_line(a), asio::use_future);
  auto two = asio::co_spawn(pool, t->send_line(b), asio::use_future);
  auto three = asio::co_spawn(pool, t->send_line(c), asio::use_future);
  // Input is read while the output waits for its reader.
  const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
  ASSERT_EQ(::write(in[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  // Nothing has been read from the output yet, so this returns only if a stalled send leaves the
  // input running.
  auto received = asio::co_spawn(pool, t->receive(), asio::use_future).get();
  ASSERT_TRUE(received);
  std::string written;
  char buf[65536];
  // Counts bytes instead of waiting for end of file, because the write end is still open: 300000 +
  // 200000 + 10 and three line feeds make 500013.
  while (written.size() < a.size() + b.size() + c.size() + 3) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    written.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(one.get() && two.get() && three.get());
  // Compared inside EXPECT_TRUE, so a failure prints the short message and not half a megabyte of
  // text.
  EXPECT_TRUE(written == a + "\n" + b + "\n" + c + "\n") << "lines whole and in the order handed over";
  ::close(in[1]);
  t.reset();
  pool.join();
  for (int fd : {in[0], out[0], out[1]}) ::close(fd);
}

// With the read end closed, a send must report false to its caller. Ignoring SIGPIPE is needed
// because its default action would end the test process; the setting covers the whole process and
// stays after this test.
TEST(FdLineTransport, AClosedOutputFailsSends) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ::close(out[0]);  // nobody reads: writes fail with EPIPE (SIGPIPE ignored below)
  ::signal(SIGPIPE, SIG_IGN);
  asio::thread_pool pool{1};
  auto t = std::make_shared<mcp::mcp_session::FdLineTransport>(pool.get_executor(), in[0], out[1]);
  auto ok = asio::co_spawn(
                pool, [t]() -> asio::awaitable<bool> {
                  std::string line = "{}";
                  co_return co_await t->send_line(std::move(line));
                }, asio::use_future)
                .get();
  EXPECT_FALSE(ok);
  ::close(in[1]);
  t.reset();
  ::close(out[1]);
  pool.join();
}

// The request handler over an in-memory session, with a stand-in host
// context: legacy sessions as the stdio server and the local HTTP transport
// build them, and modern (handshake-less) sessions on a handler that accepts
// the modern revision, as the tunnel configures it.
#include "host/mcp/server_handler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "host/mcp/server_host.hpp"
#include "host/mcp/subscriptions.hpp"
#include "tests/host/mcp/fake_host.hpp"
#include "tests/host/mcp/memory_transport.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
using namespace quillmere::host;
using quillmere::test::FakeHost;
using quillmere::test::MemoryTransport;

namespace {

// Builds the `_meta` that a modern request carries itself, since no handshake has stored a
// revision or capabilities for it. With no argument the capabilities are an empty object that is
// still present; a request that leaves the key out is refused, as
// ModernResultsCarryServerInfoAndModernErrors shows.
json::object modern_meta(json::object caps = {}) {
  json::object meta;
  meta["io.modelcontextprotocol/protocolVersion"] = "2026-07-28";
  meta["io.modelcontextprotocol/clientCapabilities"] = std::move(caps);
  return meta;
}

// One running session with the test thread as its client. Requests are pushed into the in-memory
// transport, the session handles them on the pool's threads, and the answers are looked up by id
// among the messages it wrote. Building a Server starts the session and destroying it ends the
// session, so a test that needs a fresh state builds another one.
struct Server {
  // `over`: the host the handler reaches instead of the stand-in (which it
  // may wrap).
  explicit Server(mcp::server::HandlerSettings settings, std::shared_ptr<mcp::server::HandlerHost> over = nullptr) {
    // The default member initialisers have run by now, so pool, transport, session and host exist.
    // Only what depends on the constructor's arguments, or is built from it, is assigned here.
    registry = std::make_shared<mcp::subscriptions::SubscriptionRegistry>(pool.get_executor());
    // `host` exists even when `over` replaces it, so a test can hand it to a DeferredHost later
    // and still inspect its dispatches.
    handler = std::make_shared<mcp::server::HostHandler>(over ? over : host, registry, settings);
    // Started last, because the session may call the handler from a pool thread as soon as it is
    // spawned. The future is kept so that the destructor can wait for the run to end.
    run = asio::co_spawn(pool, session->run(handler, std::chrono::seconds(2)), asio::use_future);
  }
  // The order matters: closing the input lets the run end, and only then can the wait return.
  // wait() is used rather than get(), which would rethrow an exception of the run inside a
  // destructor.
  ~Server() {
    transport->close_input();
    run.wait();
    // The session's log forwarder waits for a later initialize; stop it.
    pool.stop();
    // After the join no pool thread is running, so the members can be destroyed without a handler
    // still using them.
    pool.join();
  }

  // Counts up by one per request, so ids are unique within one Server and an answer can be matched
  // to its request by id alone.
  int next_id = 1;
  // Sends a request; returns its id.
  int send(std::string_view method, json::object params = {}) {
    json::object o;
    o["jsonrpc"] = "2.0";
    o["id"] = next_id;
    o["method"] = method;
    // Empty params are left out of the message altogether, so `send("ping")` writes no `params`
    // member rather than an empty object.
    if (!params.empty()) o["params"] = std::move(params);
    transport->push(json::value(std::move(o)));
    // The id goes into the message before the increment, so the caller gets the one that was sent:
    // the first call returns 1 and leaves 2 for the next.
    return next_id++;
  }
  // Blocks until the answer arrives or the transport gives up. Don't use it for a request that is
  // answered only after the test does something more, such as replying to an elicitation; use send
  // and wait for the answer separately.
  json::value call(std::string_view method, json::object params = {}) {
    const int id = send(method, std::move(params));
    auto a = transport->answer(json::value(id));
    EXPECT_TRUE(a) << "no answer to " << method;
    // Without an answer the result is a null value, so a caller's `.at("result")` throws and ends
    // that test. An ASSERT can't be used here because the function returns a value.
    return a ? *a : json::value();
  }
  // Answers a request that the server made of the client. The id is therefore taken from the
  // server's message and not from next_id.
  void reply(const json::value& id, json::object result) {
    json::object o;
    o["jsonrpc"] = "2.0";
    o["id"] = id;
    o["result"] = std::move(result);
    transport->push(json::value(std::move(o)));
  }
  // Returns only once the answer is in, so requests sent afterwards find the handshake done. The
  // answer itself is dropped; the test that checks it sends its own `initialize`.
  void initialize(json::object caps = {}, std::string_view version = "2025-06-18") {
    json::object p;
    p["protocolVersion"] = version;
    p["capabilities"] = std::move(caps);
    p["clientInfo"] = json::object{{"name", "test"}, {"version", "1"}};
    call("initialize", std::move(p));
  }
  // The methods of the notifications written so far.
  std::vector<std::string> notes() {
    std::vector<std::string> out;
    // A message without an id is a notification; answers and the server's own requests carry one.
    // The order is that of writing, which the fleet change test relies on.
    for (const auto& m : transport->messages())
      if (!m.as_object().contains("id")) out.emplace_back(m.at("method").as_string());
    return out;
  }

  // Declared before everything that uses its executor, so it is built earlier and destroyed later
  // than the transport, session and registry.
  asio::thread_pool pool{2};
  std::shared_ptr<MemoryTransport> transport = std::make_shared<MemoryTransport>(pool.get_executor());
  std::shared_ptr<mcp::mcp_session::Session> session = mcp::mcp_session::Session::create(pool.get_executor(), transport);
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<mcp::subscriptions::SubscriptionRegistry> registry;
  std::shared_ptr<mcp::server::HostHandler> handler;
  std::future<mcp::mcp_session::RunEnd> run;
};

// Returns a value although it builds an object, so callers use `as_object()` to pass it on or to
// add `_meta`. `args` may be any JSON value.
json::value params_of(std::string_view name, json::value args) {
  json::object p;
  p["name"] = name;
  p["arguments"] = std::move(args);
  return p;
}

}  // namespace

TEST(Handler, InitializeNegotiatesAndAnswersTheServerRecord) {
  // A known revision is echoed, while an unknown date or a word falls back to 2025-06-18. The
  // modern 2026-07-28 is echoed as well, although a handler with these same settings refuses it
  // when a request names it in `_meta`.
  for (auto [asked, negotiated] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"2025-03-26", "2025-03-26"}, {"2025-11-25", "2025-11-25"}, {"2024-01-01", "2025-06-18"},
           {"latest", "2025-06-18"}, {"2026-07-28", "2026-07-28"}}) {
    Server s({});
    json::object p;
    p["protocolVersion"] = asked;
    auto a = s.call("initialize", std::move(p));
    // Compared as text, so a changed member order, version or instruction string fails here too,
    // not just a wrong revision.
    EXPECT_EQ(mcp::jsonrpc::to_compact(a.at("result")),
              std::string(R"({"protocolVersion":")") + std::string(negotiated) +
                  R"(","capabilities":{"logging":{},"prompts":{"listChanged":true},"resources":{"listChanged":true},)"
                  R"("tools":{"listChanged":true}},"serverInfo":{"name":"quillmere-host","version":"0.7.6"},)"
                  R"("instructions":"Quillmere host for MSP operations over MCP. One host per client. Every WRITE/INTENSE tool crosses the user's approval policy before executing."})");
  }
}

// The stdio server starts its session before its host context is built:
// `initialize` (and `ping`) are answered without it, while every request that
// reaches it waits for it, or fails once its build failed.
TEST(Handler, ADeferredHostAnswersInitializeAtOnceAndHoldsWhatNeedsItUntilItArrives) {
  auto deferred = std::make_shared<mcp::server::DeferredHost>();
  Server s({}, deferred);
  s.initialize();
  // These three use send and not call: none can be answered before the host arrives, so call would
  // block and then report a missing answer.
  const json::value list(s.send("tools/list"));
  const json::value call(s.send("tools/call", params_of("echo", json::object{{"text", "hi"}}).as_object()));
  const json::value prompt(s.send("prompts/get", json::object{{"name", "nope"}}));
  // The ping is sent after the three held requests, so its answer shows that they don't block the
  // session from serving what came later.
  EXPECT_EQ(s.call("ping").at("result"), json::object());
  // A timeout of zero only looks at what has been written so far, so the check costs no waiting
  // time.
  for (const auto& id : {list, call, prompt})
    EXPECT_FALSE(s.transport->answer(id, std::chrono::milliseconds(0))) << "answered before the host arrived";
  EXPECT_TRUE(s.host->dispatched().empty());

  // Releases all three held requests at once. Their answers are then awaited by id, so the order
  // in which they finish doesn't matter.
  deferred->provide(s.host);
  auto tools = s.transport->answer(list);
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->at("result").at("tools").as_array().size(), 3u) << mcp::jsonrpc::to_compact(*tools);
  auto echoed = s.transport->answer(call);
  ASSERT_TRUE(echoed);
  EXPECT_TRUE(echoed->at("result").as_object().contains("content")) << mcp::jsonrpc::to_compact(*echoed);
  auto refused = s.transport->answer(prompt);
  ASSERT_TRUE(refused);
  // The unknown prompt is refused by the host's own lookup and not by the deferral: its error
  // names the prompt, whereas a failed build gives -32603.
  EXPECT_EQ(refused->at("error").at("data"), (json::object{{"name", "nope"}}));
  // Only `tools/call` reaches the dispatch; the list and the prompt are answered without one.
  EXPECT_EQ(s.host->dispatched().size(), 1u);
}

TEST(Handler, ADeferredHostWhoseBuildFailedFailsWhatNeedsItAndStillAnswersTheRest) {
  auto deferred = std::make_shared<mcp::server::DeferredHost>();
  Server s({}, deferred);
  s.initialize();
  // Sent before the failure, to cover a request that is already waiting. The loop below covers
  // requests that arrive after it.
  const json::value waiting(s.send("tools/list"));
  deferred->fail(std::make_exception_ptr(std::runtime_error("the context could not be built")));
  auto failed = s.transport->answer(waiting);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->at("error").at("code"), -32603);
  // One params object serves all three methods: `name` is there for the tool call and `uri` for
  // the resource read.
  for (const char* m : {"tools/list", "tools/call", "resources/read"})
    EXPECT_EQ(s.call(m, json::object{{"name", "echo"}, {"uri", "quillmere://x"}}).at("error").at("code"), -32603) << m;
  EXPECT_EQ(s.call("ping").at("result"), json::object());
  // A later provide changes nothing: the build ends once.
  deferred->provide(s.host);
  EXPECT_EQ(s.call("tools/list").at("error").at("code"), -32603);
  EXPECT_TRUE(s.host->dispatched().empty());
}

TEST(Handler, LegacyListsAreOnePageAndRefuseCursors) {
  Server s({});
  s.initialize();
  // An empty cursor counts as no cursor and gives the full list. Any other one is refused, since a
  // single page never hands out a cursor to continue from.
  auto list = s.call("tools/list", json::object{{"cursor", ""}});
  EXPECT_EQ(mcp::jsonrpc::to_compact(list.at("result")),
            R"({"tools":[{"name":"echo","inputSchema":{"type":"object"}},{"name":"needs","inputSchema":{"type":"object"}},{"name":"progress","inputSchema":{"type":"object"}}]})");
  auto refused = s.call("tools/list", json::object{{"cursor", "abc"}});
  EXPECT_EQ(refused.at("error").at("code"), -32602);
  EXPECT_EQ(refused.at("error").at("data"), (json::object{{"cursor", "abc"}}));
  // This list accepts a cursor that `tools/list` refuses, and answers its empty array all the
  // same.
  EXPECT_EQ(s.call("resources/templates/list", json::object{{"cursor", "x"}}).at("result"),
            (json::object{{"resourceTemplates", json::array()}}));
  auto unknown = s.call("resources/read", json::object{{"uri", "quillmere://nope"}});
  // The legacy code for an unknown resource. In the modern era the same read gives -32602.
  EXPECT_EQ(unknown.at("error").at("code"), -32002);
  EXPECT_EQ(unknown.at("error").at("data"), (json::object{{"uri", "quillmere://nope"}}));
  EXPECT_EQ(s.call("prompts/get", json::object{{"name", "triage"}}).at("error").at("message"),
            "missing required prompt argument 'ticket'");
  EXPECT_EQ(s.call("prompts/get", json::object{{"name", "nope"}}).at("error").at("data"),
            (json::object{{"name", "nope"}}));
  // The limit is on the resulting text, not on the number of arguments: 1048576 bytes is 1024 *
  // 1024. The error data repeats the limit and the prompt's name so a client can react without
  // parsing the message.
  auto huge = s.call("prompts/get", json::object{{"name", "triage"}, {"arguments", {{"ticket", 1}, {"huge", 1}}}});
  EXPECT_EQ(huge.at("error").at("code"), -32602);
  EXPECT_EQ(huge.at("error").at("message"),
            "the prompt's text with these arguments would pass 1048576 bytes; send shorter arguments");
  EXPECT_EQ(huge.at("error").at("data"), (json::object{{"limit", 1048576}, {"name", "triage"}}));
  // A legacy session treats `subscriptions/listen` like a method that doesn't exist, although a
  // modern one serves it. The error message is just the method's name.
  for (const char* m : {"resources/subscribe", "tasks/get", "subscriptions/listen", "nosuch/method"}) {
    auto a = s.call(m);
    EXPECT_EQ(a.at("error").at("code"), -32601) << m;
    EXPECT_EQ(a.at("error").at("message"), m);
  }
  EXPECT_EQ(s.call("completion/complete").at("result"), (json::object{{"completion", {{"values", json::array()}}}}));
}

TEST(Handler, AModernRevisionIsRefusedWhenTheHandlerDoesNotAcceptIt) {
  Server s({});
  s.initialize();
  // The revision is checked per request: the session has completed a legacy handshake, yet this
  // one request is refused because its own `_meta` names the modern revision.
  auto a = s.call("tools/list", json::object{{"_meta", modern_meta()}});
  EXPECT_EQ(mcp::jsonrpc::to_compact(a.at("error")),
            R"({"code":-32022,"message":"Unsupported protocol version","data":{"requested":"2026-07-28","supported":["2024-11-05","2025-03-26","2025-06-18","2025-11-25"]}})");
  auto ping = s.call("ping", json::object{{"_meta", modern_meta()}});
  EXPECT_EQ(ping.at("error").at("code"), -32022);
  // The same ping without `_meta` succeeds, so the refusals have not changed the session's state.
  EXPECT_EQ(s.call("ping").at("result"), json::object());
}

TEST(Handler, AFleetChangeIsAnnouncedBeforeTheAnswerInTheLegacyEra) {
  Server s({});
  s.initialize();
  // One change is reported once. The first list announces it with three notifications and the
  // second list finds nothing new, so the count stays at 3.
  s.host->reconcile_changes = 1;
  s.call("tools/list");
  // call returns when the answer is in and the notes are read straight after, so this holds only
  // while the announcements are written before the answer.
  EXPECT_EQ(s.notes(), (std::vector<std::string>{"notifications/tools/list_changed",
                                                 "notifications/resources/list_changed",
                                                 "notifications/prompts/list_changed"}));
  s.call("tools/list");
  EXPECT_EQ(s.notes().size(), 3u) << "no change, no notification";
  // A call after which the tools changed announces it once.
  s.host->tools_changed_after_call = true;
  s.call("tools/call", params_of("echo", json::object{}).as_object());
  // Three from the fleet change plus one from the call makes 4; a tools-only change doesn't
  // announce resources or prompts.
  EXPECT_EQ(s.notes().size(), 4u);
  EXPECT_EQ(s.notes().back(), "notifications/tools/list_changed");
}

TEST(Handler, ToolsCallTakesItsNameAndArgumentsFromTheRequest) {
  struct Case {
    const char* params;
    const char* dispatched_args;  // null: refused before the dispatch
    const char* refusal;
  };
  // Missing arguments and an explicit null both reach the dispatch as null, not as an empty
  // object. A name that isn't a string, or arguments of another type, are refused before any tool
  // runs.
  const Case cases[] = {
      {R"({"name":"echo","arguments":{"a":[1,{"b":"c"}]}})", R"({"a":[1,{"b":"c"}]})", nullptr},
      {R"({"name":"echo"})", "null", nullptr},
      {R"({"name":"echo","arguments":null})", "null", nullptr},
      {R"({"arguments":{}})", nullptr, "tools/call needs a `name` string"},
      {R"({"name":7,"arguments":{}})", nullptr, "tools/call needs a `name` string"},
      {R"({"name":"echo","arguments":[1]})", nullptr, "tools/call `arguments` must be an object"},
      {R"({"name":"echo","arguments":"x"})", nullptr, "tools/call `arguments` must be an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    // A new Server per case, so the dispatch list holds that case's call and nothing else.
    Server s({});
    s.initialize();
    auto answer = s.call("tools/call", json::parse(c.params).as_object());
    const auto dispatched = s.host->dispatched();
    if (c.dispatched_args) {
      ASSERT_EQ(dispatched.size(), 1u);
      EXPECT_EQ(dispatched[0].first, "echo");
      EXPECT_EQ(json::serialize(dispatched[0].second), c.dispatched_args);
      // The `echo` tool returns its arguments as text, so this checks the way back to the client
      // as well as the dispatch.
      EXPECT_EQ(answer.at("result").at("content").at(0).at("text"), c.dispatched_args);
    } else {
      EXPECT_TRUE(dispatched.empty());
      EXPECT_EQ(answer.at("error").at("code"), -32602);
      EXPECT_EQ(answer.at("error").at("message"), c.refusal);
    }
  }
}

TEST(Handler, ProgressRisesStrictlyAndOnlyWithAToken) {
  Server s({});
  s.initialize();
  // Runs the same tool without a token. The later scan covers every line of the session, so
  // finding exactly three reports also proves that this call sent none.
  auto quiet = s.call("tools/call", params_of("progress", json::object{}).as_object());
  EXPECT_FALSE(quiet.at("result").as_object().contains("isError"));
  json::object p = params_of("progress", json::object{}).as_object();
  p["_meta"] = json::object{{"progressToken", "t1"}};
  // The queued reports are sent before the answer.
  s.call("tools/call", std::move(p));
  std::vector<std::string> progress;
  // The raw lines are used instead of parsed messages so that the number format is checked too,
  // such as 0.0 rather than 0.
  for (const auto& line : s.transport->lines())
    if (line.find("notifications/progress") != std::string::npos)
      progress.push_back(line.substr(line.find("\"params\":") + 9, line.size() - line.find("\"params\":") - 10));
  EXPECT_EQ(progress, (std::vector<std::string>{
                          R"({"progressToken":"t1","progress":0.0,"message":"awaiting operator approval"})",
                          R"({"progressToken":"t1","progress":0.1,"message":"dispatched to plugin"})",
                          R"({"progressToken":"t1","progress":0.5,"total":1.0,"message":"half"})"}));
}

TEST(Handler, LegacyNeedsInputElicitsOnceAndRunsASecondPassOnAccept) {
  struct Case {
    std::string name;
    json::object caps;
    std::optional<json::object> answer;  // nothing: the client is never asked
    std::string expect_text;
    std::size_t passes;
  };
  // An empty `elicitation` object is enough for the client to be asked. One that lists only `url`
  // is not, as the last case shows.
  json::object form{{"elicitation", json::object{}}};
  const std::vector<Case> cases = {
      {"accept", form, json::object{{"action", "accept"}, {"content", {{"company_id", 42}}}}, "found", 2},
      {"decline", form, json::object{{"action", "decline"}}, "{\"error_class\":\"needs_input\"}", 1},
      {"accept without content", form, json::object{{"action", "accept"}}, "{\"error_class\":\"needs_input\"}", 1},
      {"not an elicitation answer", form, json::object{{"chosen", 42}}, "{\"error_class\":\"needs_input\"}", 1},
      {"no capability", {}, std::nullopt, "{\"error_class\":\"needs_input\"}", 1},
      {"url mode only", json::object{{"elicitation", {{"url", json::object{}}}}}, std::nullopt,
       "{\"error_class\":\"needs_input\"}", 1},
  };
  for (const auto& c : cases) {
    Server s({});
    s.initialize(c.caps);
    // Uses send because the tool call stays open while the server asks its own question; the
    // client has to reply before the answer can come.
    const int id = s.send("tools/call", params_of("needs", json::object{{"limit", 5}}).as_object());
    if (c.answer) {
      json::value asked;
      // Waits for the server's request and copies it out, because its id is needed for the reply
      // after the wait has returned.
      ASSERT_TRUE(s.transport->wait_until([&](const auto& msgs) {
        for (const auto& m : msgs)
          if (m.as_object().contains("method") && m.at("method") == "elicitation/create") {
            asked = m;
            return true;
          }
        return false;
      })) << c.name;
      EXPECT_EQ(asked.at("params").at("message"), "Which company?");
      s.reply(asked.at("id"), *c.answer);
    }
    auto a = s.transport->answer(json::value(id));
    ASSERT_TRUE(a) << c.name;
    const auto& result = a->at("result").as_object();
    EXPECT_EQ(result.at("content").at(0).at("text").as_string(), c.expect_text) << c.name;
    // A single pass means the client gets the needs_input error. The entry that drove the
    // elicitation is removed from `_meta`, while the tool's unrelated entry stays.
    if (c.passes == 1) {
      EXPECT_EQ(result.at("_meta"), (json::object{{"other", 1}})) << "only its entry goes";
    }
    auto passes = s.host->dispatched();
    ASSERT_EQ(passes.size(), c.passes) << c.name;
    if (c.passes == 2) {
      // The second pass gets the original arguments with the accepted content merged in: `limit` 5
      // from the call and `company_id` 42 from the reply.
      EXPECT_EQ(passes[1].second, (json::object{{"limit", 5}, {"company_id", 42}}));
    }
  }
}

// ---- modern era (handshake-less, accept_modern on) -----------------------------------------------

TEST(Handler, ModernResultsCarryServerInfoAndModernErrors) {
  Server s({false, true, 8});
  json::object p;
  // No `initialize` is sent in this test. The first request with a complete modern `_meta` is what
  // makes the session handshake-less.
  p["_meta"] = modern_meta();
  auto list = s.call("tools/list", p);
  const auto& r = list.at("result").as_object();
  EXPECT_EQ(r.at("resultType"), "complete");
  EXPECT_EQ(r.at("_meta").at("io.modelcontextprotocol/serverInfo"),
            (json::object{{"name", "quillmere-host"}, {"version", "0.7.6"}}));
  EXPECT_TRUE(s.session->handshake_less());
  json::object read = p;
  read["uri"] = "quillmere://nope";
  EXPECT_EQ(s.call("resources/read", read).at("error").at("code"), -32602);
  // `ping` is refused in the modern era, with the method's name as the message, in the form legacy
  // sessions use for a method they don't have.
  EXPECT_EQ(s.call("ping", p).at("error").at("message"), "ping");
  // A handshake-less request without the capabilities is refused naming them.
  json::object half;
  half["_meta"] = json::object{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}};
  EXPECT_EQ(s.call("tools/list", half).at("error").at("message"),
            "request _meta is missing or has malformed required fields: io.modelcontextprotocol/clientCapabilities");
}

TEST(Handler, ModernNeedsInputBecomesInputRequiredAndItsStateIsVerified) {
  Server s({false, true, 8});
  const json::object caps{{"elicitation", json::object{}}};
  const json::value args = json::object{{"limit", 5}};
  // Sends a tool call with fresh modern `_meta`, plus the state and input responses of a retry
  // when given. It returns only the result, so a JSON-RPC error would throw here; the refusals
  // below are tool results marked `isError`.
  const auto call = [&](std::string_view tool, json::value a, std::optional<std::string> state,
                        std::optional<json::object> responses = std::nullopt) {
    json::object p = params_of(tool, std::move(a)).as_object();
    p["_meta"] = modern_meta(caps);
    if (state) p["requestState"] = *state;
    if (responses) p["inputResponses"] = *responses;
    return s.call("tools/call", std::move(p)).at("result");
  };
  auto first = call("needs", args, std::nullopt);
  ASSERT_EQ(first.at("resultType"), "input_required");
  EXPECT_TRUE(first.at("_meta").as_object().contains("io.modelcontextprotocol/serverInfo"));
  const std::string state(first.at("requestState").as_string());
  // Responses are keyed by the name of the input request, here `needs_input`, and each has the
  // same action and content as a legacy elicitation answer.
  const json::object accept{{"needs_input", {{"action", "accept"}, {"content", {{"company_id", 7}}}}}};
  const auto refused = [](const json::value& r) {
    return r.as_object().contains("isError") && r.at("content").at(0).at("text").as_string().find(
                                                     "mrtr_state_invalid") != json::string::npos;
  };

  // Another tool: integrity; other arguments: refused with the nonce unconsumed.
  EXPECT_TRUE(refused(call("echo", args, state, accept)));
  EXPECT_TRUE(refused(call("needs", json::object{{"limit", 6}}, state, accept)));
  // Still the 1 dispatch of the first call. The same state is accepted just below, so neither
  // refusal has used it up.
  EXPECT_EQ(s.host->dispatched().size(), 1u) << "a refused state dispatches nothing";
  // The right retry runs once with the answer merged; a replay is refused.
  auto second = call("needs", args, state, accept);
  EXPECT_EQ(second.at("content").at(0).at("text"), "found");
  EXPECT_EQ(s.host->dispatched().back().second, (json::object{{"limit", 5}, {"company_id", 7}}));
  // The state is good for one successful retry. Sending the identical request again is refused
  // even though nothing in it has changed.
  EXPECT_TRUE(refused(call("needs", args, state, accept)));

  // A retry whose answer still leaves input missing asks again with a new
  // input-required result, not a plain needs_input error.
  auto ask = call("needs", args, std::nullopt);
  // The client accepts but supplies `note` instead of `company_id`, so the tool still lacks what
  // it asked for.
  const json::object other{{"needs_input", {{"action", "accept"}, {"content", {{"note", "x"}}}}}};
  auto asked_again = call("needs", args, std::string(ask.at("requestState").as_string()), other);
  ASSERT_EQ(asked_again.at("resultType"), "input_required") << asked_again;
  // Each round has its own state, and the next retry has to send the newest one.
  EXPECT_NE(asked_again.at("requestState"), ask.at("requestState"));
  auto third = call("needs", args, std::string(asked_again.at("requestState").as_string()), accept);
  EXPECT_EQ(third.at("content").at(0).at("text"), "found");
  // Counts the passes that ran: the first call, its good retry, the second question, the
  // incomplete retry and the final one make 5. The refused calls add none.
  EXPECT_EQ(s.host->dispatched().size(), 5u);

  // A forged state and an expired one.
  EXPECT_TRUE(refused(call("needs", args, std::string("rs1.AAAA.AAAA"), accept)));
  auto again = call("needs", args, std::nullopt);
  s.host->now_ms += 600'001;
  EXPECT_TRUE(refused(call("needs", args, std::string(again.at("requestState").as_string()), accept)));
  // Only the call that produced the expired state was added, 5 + 1 = 6.
  EXPECT_EQ(s.host->dispatched().size(), 6u);

  // Without elicitation in the request's capabilities the result is stripped.
  json::object p = params_of("needs", args).as_object();
  // Built by hand because the helper adds the elicitation capability to each request. Capabilities
  // count per request here, so earlier ones that had it don't help this one.
  p["_meta"] = modern_meta();
  auto plain = s.call("tools/call", std::move(p)).at("result");
  EXPECT_EQ(plain.at("_meta").as_object().contains("io.quillmere/needs_input"), false);
}

TEST(Handler, ListenCapAndEndingOneListenLeavesTheOthers) {
  Server s({false, true, 8});
  json::object p;
  p["_meta"] = modern_meta();
  std::vector<int> ids;
  // A listen stays open without an answer, so send is used; the ids are kept for the cancellation
  // below.
  for (int k = 0; k < 8; ++k) ids.push_back(s.send("subscriptions/listen", p));
  // The listens are registered on the pool's threads, so the test polls, for at most 200 * 5 ms,
  // about a second. Without this the ninth could arrive before the eight are in place.
  for (int k = 0; k < 200 && s.registry->size() < 8; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(s.registry->size(), 8u);
  auto ninth = s.call("subscriptions/listen", p);
  EXPECT_EQ(ninth.at("error").at("code"), -32603);
  int acks = 0;
  for (const auto& n : s.notes()) acks += n == "notifications/subscriptions/acknowledged";
  EXPECT_EQ(acks, 9) << "the ninth was acknowledged before it was refused";

  // Cancel the third listen: it is answered with its id and the other seven stay.
  json::object cancel;
  // Pushed by hand because send would add an id, and a cancellation is a notification.
  cancel["jsonrpc"] = "2.0";
  cancel["method"] = "notifications/cancelled";
  // `ids[2]` is the third listen; one from the middle shows that the others are kept by id and not
  // by position.
  cancel["params"] = json::object{{"requestId", ids[2]}};
  s.transport->push(json::value(cancel));
  for (int k = 0; k < 200 && s.registry->size() != 7; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(s.registry->size(), 7u);
  // A fleet change reaches the seven live listens, not the session directly.
  s.host->reconcile_changes = 1;
  s.call("tools/list", p);
  // One notification is expected per live listen, 8 - 1 = 7. Waiting for them, rather than reading
  // once, keeps the check independent of whether they are written before the answer to
  // `tools/list`.
  ASSERT_TRUE(s.transport->wait_until([](const auto& msgs) {
    int n = 0;
    for (const auto& m : msgs)
      if (m.as_object().contains("method") && m.at("method") == "notifications/prompts/list_changed") ++n;
    return n == 7;
  }));
}

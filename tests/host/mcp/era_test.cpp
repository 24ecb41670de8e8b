/*
 * Checks how MCP protocol revisions are sorted into legacy and modern, and how requests are
 * rewritten, refused or passed on that basis. The helper functions are tested first, then the HTTP
 * gate over headers and body, then a transport wrapper fed from memory. Many expectations compare
 * serialized JSON as text, so member order and message wording count as well as meaning. Fallible
 * calls are asserted before their value or error is read, because reading the wrong side of the
 * result is not valid.
 */
#include "host/mcp/era.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "host/mcp/server_jsonrpc.hpp"
#include "tests/host/mcp/memory_transport.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
using namespace quillmere::host;

namespace {

// A literal that does not parse as a JSON-RPC message makes std::get throw, so a typo in test
// input shows up as an exception and not as a failed comparison.
mcp::jsonrpc::Message msg(std::string_view text) { return std::get<mcp::jsonrpc::Message>(mcp::jsonrpc::read_message(text)); }

// Turning the empty case into the word "none" lets one string column hold both outcomes. A real
// error serializes to a JSON object, so the two cannot be confused.
std::string error_json(const std::optional<mcp::jsonrpc::ErrorResponse>& e) {
  return e ? mcp::jsonrpc::write_message(*e) : std::string("none");
}

}  // namespace

TEST(Era, ModernTestComparesTheFirstTenBytes) {
  // The rows follow plain byte order, with no check that the text is a date: "2026-07-28-beta" is
  // cut to "2026-07-28" and is equal, "2026-07-2" is a shorter prefix and sorts below, and "zzzz"
  // sorts above.
  for (auto [rev, modern] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"2026-07-28", true}, {"2026-07-28-beta", true}, {"2027-01-01", true}, {"2026-07-27", false},
           {"2026-07", false}, {"2026-07-2", false}, {"", false}, {"2025-11-25", false}, {"zzzz", true}})
    EXPECT_EQ(mcp::era::is_modern(rev), modern) << rev;
  // An absent revision counts as legacy, the same as the empty string above.
  EXPECT_FALSE(mcp::era::is_modern_revision(std::nullopt));
  // The order matters as well as the content: the refusals tested further down print this list,
  // oldest first, in their "supported" data.
  EXPECT_EQ(mcp::era::legacy_revisions(false),
            (std::vector<std::string>{"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"}));
  // Passing true adds one entry to the four above. Only the size is checked, so which revision is
  // added is not pinned here.
  EXPECT_EQ(mcp::era::legacy_revisions(true).size(), 5u);
}

// The clamp edits the message in place and returns the revision that was asked for, or nothing
// when it changed nothing.
TEST(Era, ClampInitializeRewritesModernRevisions) {
  struct Case {
    std::string_view in;
    // Holds nullopt for rows in which the message must come out as it went in.
    std::optional<std::string> requested;
    std::string_view out;
  };
  // The third row has two different modern revisions: 2030-01-01 in params is the one reported,
  // yet both places are rewritten to 2025-06-18. In the second row params is already legacy, so
  // the value from _meta is reported. The last row shows that a method other than initialize keeps
  // its modern revision.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2026-07-28"}})", "2026-07-28",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       "2026-07-28",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18"}}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2030-01-01","_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       "2030-01-01",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18"}}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})", std::nullopt,
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"protocolVersion":"2026-07-28"}})", std::nullopt,
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"protocolVersion":"2026-07-28"}})"},
  };
  for (const auto& c : cases) {
    // A mutable copy is needed, because the clamp must run on it before it is serialized for the
    // second check.
    auto m = msg(c.in);
    EXPECT_EQ(mcp::era::clamp_initialize(m), c.requested) << c.in;
    EXPECT_EQ(mcp::jsonrpc::write_message(m), c.out);
  }
}

TEST(Era, MetaFieldsErrorNamesWhatIsMissingInOrder) {
  // Shared by two rows, since a field of the wrong type is reported just like an absent one: the
  // number 7 as protocolVersion gives the same text as no params at all.
  const std::string both =
      R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities"}})";
  struct Case {
    std::string_view in;
    std::string expect;
  };
  // An empty object is enough for clientCapabilities, while the string "x" is malformed. The
  // revision's value is not judged here, so a legacy one passes. The last three rows are exempt
  // although they carry no _meta: initialize, ping and a notification.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})", both},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":7}}})",
       both},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18","io.modelcontextprotocol/clientCapabilities":"x"}}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"request _meta is missing or has malformed required fields: io.modelcontextprotocol/clientCapabilities"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18","io.modelcontextprotocol/clientCapabilities":{}}}})",
       "none"},
      {R"({"jsonrpc":"2.0","id":5,"method":"initialize"})", "none"},
      {R"({"jsonrpc":"2.0","id":5,"method":"ping"})", "none"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_json(mcp::era::meta_fields_error(msg(c.in))), c.expect) << c.in;
}

TEST(Era, ModernOnlyInitializeRefusals) {
  // A legacy revision is refused as unsupported, with the supported list and the requested
  // revision attached as data for the client.
  EXPECT_EQ(
      error_json(mcp::era::modern_initialize_refusal(
          msg(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})"),
          {"2026-07-28"})),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"This server supports only MCP protocol revision 2026-07-28. Requested revision: 2025-03-26. Update your MCP client to one that supports MCP 2026-07-28.","data":{"supported":["2026-07-28"],"requested":"2025-03-26"}}})");
  // Here the revision is right but the handshake is not, so the code is -32602 and no data is
  // attached. The string id "i" must come back as a string.
  EXPECT_EQ(
      error_json(mcp::era::modern_initialize_refusal(
          msg(R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{"protocolVersion":"2026-07-28"}})"),
          {"2026-07-28"})),
      R"({"jsonrpc":"2.0","id":"i","error":{"code":-32602,"message":"MCP protocol revision 2026-07-28 does not use the initialize handshake; it negotiates per request through _meta. Send a modern request instead of initialize. Requested revision: 2026-07-28."}})");
  // Any refusal depends on the method being initialize, so ping gives none even with an empty
  // supported list.
  EXPECT_EQ(error_json(mcp::era::modern_initialize_refusal(msg(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), {})),
            "none");
}

// The arguments are the revision from the request's _meta, the revision negotiated for the
// session, and whether modern requests are admitted.
TEST(Era, RequestEraResolution) {
  const std::optional<std::string> none;
  const std::optional<std::string> legacy = "2025-06-18", modern = "2026-07-28";
  // A modern _meta revision on a legacy session is refused even with the gate open.
  auto r = mcp::era::request_era(modern, legacy, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, -32022);
  // In this error "requested" comes before "supported", the reverse of the initialize refusal
  // above, and the text comparison holds each order in place.
  EXPECT_EQ(mcp::jsonrpc::to_compact(*r.error().data),
            R"({"requested":"2026-07-28","supported":["2024-11-05","2025-03-26","2025-06-18","2025-11-25"]})");
  // With the gate closed, a modern _meta revision is refused even when no session revision exists
  // to conflict with it.
  EXPECT_FALSE(mcp::era::request_era(modern, none, false));
  auto ok = mcp::era::request_era(modern, none, true);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->modern);
  // A modern number negotiated without the clamp is served as legacy.
  auto clampless = mcp::era::request_era(none, modern, true);
  ASSERT_TRUE(clampless);
  EXPECT_FALSE(clampless->modern);
  // The negotiated 2026-07-28 is replaced by 2025-06-18, so a handler does not see a modern number
  // on a request marked as legacy.
  EXPECT_EQ(clampless->revision, "2025-06-18");
  auto plain = mcp::era::request_era(none, legacy, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->revision, legacy);
  EXPECT_FALSE(plain->modern);
  // Knowing no revision at all is not an error: the result succeeds with an empty revision, which
  // callers have to allow for.
  auto nothing = mcp::era::request_era(none, none, false);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->revision);
}

TEST(Era, HttpGateClampsAndRefuses) {
  // Header and body disagree: left alone.
  mcp::era::HttpHeaders h{{"MCP-Protocol-Version", "2026-07-28"}};
  const std::string init_legacy =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
  // The body must come back byte for byte. A refusal here would make value() throw.
  EXPECT_EQ(mcp::era::gate_http_request(h, init_legacy, false, false, "local-http").value(), init_legacy);

  // Both modern: body and header rewritten, length adjusted.
  mcp::era::HttpHeaders h2{{"mcp-protocol-version", "2026-07-28"}, {"Content-Length", "1"}};
  auto body = mcp::era::gate_http_request(
      h2, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2026-07-28"}})", false, false,
      "local-http");
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  EXPECT_EQ(h2[0].second, "2025-06-18");
  EXPECT_EQ(h2[1].second, std::to_string(body->size()));
  // The method's name written with an escape is the same method: clamped too.
  mcp::era::HttpHeaders h2e{{"mcp-protocol-version", "2026-07-28"}};
  // In a raw string the escape reaches the gate undecoded, so a plain byte search for "initialize"
  // would miss it. The result is parsed before the check, which leaves the spelling of the method
  // in the output open.
  auto escaped = mcp::era::gate_http_request(
      h2e, R"({"jsonrpc":"2.0","id":1,"method":"\u0069nitialize","params":{"protocolVersion":"2026-07-28"}})", false,
      false, "local-http");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(boost::json::parse(*escaped).at("params").at("protocolVersion"), "2025-06-18") << *escaped;
  EXPECT_EQ(h2e[0].second, "2025-06-18");

  // Read in place: a request the gate leaves alone gets no copy of the
  // headers; a clamped initialize gets the rewritten copy and the request's
  // own headers stay as received.
  const mcp::era::HttpHeaders received{{"mcp-protocol-version", "2026-07-28"}, {"Content-Length", "1"}};
  // Filled by the gate only when headers change, so an empty value tells the caller to go on using
  // the received ones.
  std::optional<mcp::era::HttpHeaders> rewritten;
  ASSERT_TRUE(mcp::era::gate_http_request(
      received, rewritten,
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
      false, false, "local-http"));
  EXPECT_FALSE(rewritten);
  auto clamped = mcp::era::gate_http_request(
      received, rewritten, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2026-07-28"}})",
      false, false, "local-http");
  ASSERT_TRUE(clamped);
  ASSERT_TRUE(rewritten);
  // The header order is kept, and the length is that of the clamped body, not of the body passed
  // in.
  EXPECT_EQ(*rewritten, (mcp::era::HttpHeaders{{"mcp-protocol-version", "2025-06-18"},
                                              {"Content-Length", std::to_string(clamped->size())}}));
  EXPECT_EQ(received[0].second, "2026-07-28");

  // The closed modern gate: a header-only modern request is refused; with a _meta revision it passes.
  mcp::era::HttpHeaders h3{{"MCP-Protocol-Version", "2026-07-28"}};
  // The request's own id, 4, has to appear in the refusal so that the client can match it.
  auto refused = mcp::era::gate_http_request(h3, R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})", false, false, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(mcp::jsonrpc::write_message(refused.error()),
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"requested":"2026-07-28","supported":["2024-11-05","2025-03-26","2025-06-18","2025-11-25"]}}})");
  EXPECT_TRUE(mcp::era::gate_http_request(
      h3,
      R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
      false, false, "x"));

  // Modern-only table.
  struct Case {
    mcp::era::HttpHeaders headers;
    std::string body;
    int code;  // 0: passes
  };
  // With no revision anywhere, ping gets -32020, while server/discover, notifications and
  // unparsable text pass this gate. A modern header without the _meta fields gives -32602. The row
  // ending in a control byte gives -32020, so the header is not accepted on its first ten bytes
  // alone. The last row passes with a legacy _meta revision, so passing here does not mean the
  // revision is supported.
  const std::vector<Case> cases = {
      {{}, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", -32020},
      {{}, R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})", 0},
      {{}, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 0},
      {{}, "not json", 0},
      {{}, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})", -32022},
      {{}, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2026-07-28"}})", -32602},
      {{{"mcp-protocol-version", "2025-06-18"}}, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", -32022},
      {{{"mcp-protocol-version", "2026-07-28"}}, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", -32602},
      {{{"mcp-protocol-version", "2026-07-28\x01"}}, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", -32020},
      {{},
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18"}}})",
       0},
  };
  // Copied per row because the gate may rewrite the headers it is given and the table is const.
  for (auto c : cases) {
    auto out = mcp::era::gate_http_request(c.headers, c.body, true, true, "local-http");
    if (c.code == 0) {
      EXPECT_TRUE(out) << c.body;
    } else {
      // A failed assertion leaves the whole test, so later rows are then not run.
      ASSERT_FALSE(out) << c.body;
      EXPECT_EQ(out.error().error.code, c.code) << c.body;
    }
  }
}

// The stdio clamp around a transport: the opener check until a request
// passes, the initialize clamp always.
TEST(LegacyEraClamp, ChecksTheOpenerAndClampsInitialize) {
  asio::thread_pool pool{1};
  auto inner = std::make_shared<quillmere::test::MemoryTransport>(pool.get_executor());
  auto clamp = std::make_shared<mcp::era::LegacyEraClamp>(inner);
  // Taken before any input so that the final check can use the difference, whatever earlier tests
  // have already counted.
  const auto before = mcp::server::error_response_count("stdio", -32602);
  // The notification and the ping pass without ending the opener check, which is why ids 2 and 3
  // are still examined after them.
  inner->push(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  inner->push(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  inner->push(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  inner->push(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18"}}})");
  // The first request with both required fields. It passes and ends the check, so id 5, which has
  // the same shape as the refused id 2, goes through.
  inner->push(
      R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18","io.modelcontextprotocol/clientCapabilities":{}}}})");
  inner->push(R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})");
  inner->push(R"({"jsonrpc":"2.0","id":6,"method":"initialize","params":{"protocolVersion":"2027-01-01"}})");
  // The reader below stops on an empty receive. Without the close it would wait for more input and
  // the get() call would block.
  inner->close_input();
  // Runs the reader on the pool and blocks this thread until it finishes, so what follows sees the
  // complete exchange.
  auto passed = asio::co_spawn(
                    pool,
                    [clamp]() -> asio::awaitable<std::vector<std::string>> {
                      std::vector<std::string> out;
                      while (auto m = co_await clamp->receive()) out.push_back(mcp::jsonrpc::write_message(*m));
                      co_return out;
                    },
                    asio::use_future)
                    .get();
  // Seven messages went in and two were refused, ids 2 and 3. The caller of receive() does not see
  // those; it just gets the next message that passes.
  ASSERT_EQ(passed.size(), 5u);
  EXPECT_EQ(passed[0], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(passed[1], R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_NE(passed[2].find(R"("id":4)"), std::string::npos);
  EXPECT_EQ(passed[3], R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})") << "after the opener nothing is checked";
  EXPECT_EQ(passed[4], R"({"jsonrpc":"2.0","id":6,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  // The clamp answers refused requests itself through the wrapped transport, in the order they
  // arrived.
  auto answers = inner->messages();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].at("id"), 2);
  EXPECT_EQ(answers[0].at("error").at("message"),
            "request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion, "
            "io.modelcontextprotocol/clientCapabilities");
  EXPECT_EQ(answers[1].at("id"), 3);
  EXPECT_EQ(answers[1].at("error").at("message"),
            "request _meta is missing or has malformed required fields: io.modelcontextprotocol/clientCapabilities");
  // Both refusals must also be counted under the "stdio" label, not just sent.
  EXPECT_EQ(mcp::server::error_response_count("stdio", -32602), before + 2);
  pool.join();
}

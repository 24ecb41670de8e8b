// The tunnel's MCP handler over a host context that holds a remote policy:
// the initialize answer, the one-page tool list, the refusals of the closed
// modern era, and the outer check before any dispatch.
#include "host/tunnel/dispatch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "host/plugins/loader/loader.hpp"
#include "tests/host/context/fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace ctx = quillmere::host::context;
namespace mcp = quillmere::host::mcp::mcp_session;
using quillmere::host::tunnel::dispatch::TunnelHandler;

// Exposes nothing: every call meets the dispatch's remote ceiling.
class NothingExposed final : public ctx::RemotePolicy {
 public:
  // No name has an exposure mode, the built-in tools included, which is why tools/list is expected
  // to come back empty.
  std::optional<ctx::ExposureMode> exposure(std::string_view) const override { return std::nullopt; }
  // No mismatch is reported, so a refusal seen in these tests does not stem from a pin.
  std::optional<std::string> pin_mismatch(std::string_view, std::string_view, const boost::json::value&) const override {
    return std::nullopt;
  }
  ctx::ExposureCheck exposure_argument_check(std::string_view, const json::value&) const override { return {}; }
  bool remote_write_allowed_for(const std::filesystem::path&, const quillmere::host::profile::Profile&) const override {
    return false;
  }
  // Returns an error value whatever the arguments are and does not touch the store, so no proposal
  // is kept through this policy.
  std::expected<ctx::CallToolResult, ctx::ProposalRefusal> submit_remote_proposal(
      const quillmere::host::approval::mobile_store::MobileStore&, std::string_view, const json::value&,
      std::string_view, std::string_view, const quillmere::host::profile::Profile&) override {
    return std::unexpected(ctx::ProposalRefusal{"unavailable", "no"});
  }
};

class TunnelHandlerTest : public ::testing::Test {
 protected:
  quillmere::test::ContextFixture fx;
  std::shared_ptr<ctx::HostContext> context;
  std::shared_ptr<TunnelHandler> handler;

  void SetUp() override {
    context = fx.make();
    // The policy goes into the context before the handler is built from it, so the handler does
    // not meet a context without one.
    context->remote_policy = std::make_shared<NothingExposed>();
    handler = std::make_shared<TunnelHandler>(context);
  }

  // Sends one request and waits for its outcome on an io_context of its own, so a test can read
  // the answer on the next line. The id can be 1 each time because one request is in flight per
  // call. Params left out are JSON null, not an empty object.
  mcp::Outcome call(std::string method, json::value params = nullptr) {
    mcp::IncomingRequest r;
    r.id = 1;
    r.method = std::move(method);
    r.params = std::move(params);
    // A fresh signal for each request, which no test here fires.
    r.cancel = std::make_shared<quillmere::host::plugins::loader::CancelSignal>();
    asio::io_context io;
    std::optional<mcp::Outcome> out;
    asio::co_spawn(io, handler->handle(r), [&](std::exception_ptr e, mcp::Outcome o) {
      // Rethrown in the completion handler, the exception leaves io.run() and fails the test, so
      // an empty out is not dereferenced below.
      if (e) std::rethrow_exception(e);
      out = std::move(o);
    });
    io.run();
    return std::move(*out);
  }
};

json::object tunnel_dispatch_modern_meta() { return json::object{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}}; }

// A known revision comes back as it was sent; other input gets 2025-06-18. The row 2025-03-26x
// shows that a matching prefix is not enough, and the number and null rows that a value of the
// wrong type is answered too, not refused.
TEST_F(TunnelHandlerTest, InitializeEchoesOnlyTheKnownRevisions) {
  struct Case {
    json::value requested;
    std::string answered;
  };
  const std::vector<Case> cases = {
      {json::value("2025-03-26"), "2025-03-26"}, {json::value("2024-11-05"), "2024-11-05"},
      {json::value("2025-11-25"), "2025-11-25"}, {json::value("2025-03-26x"), "2025-06-18"},
      {json::value("2099-01-01"), "2025-06-18"}, {json::value(20250326), "2025-06-18"},
      {json::value(nullptr), "2025-06-18"},
  };
  for (const auto& c : cases) {
    auto out = call("initialize", json::object{{"protocolVersion", c.requested}, {"capabilities", json::object()}});
    ASSERT_TRUE(out) << json::serialize(c.requested);
    const auto& r = out->as_object();
    EXPECT_EQ(r.at("protocolVersion").as_string(), c.answered) << json::serialize(c.requested);
    // Compared as serialized text, so the order of the members and the version text count; a new
    // version number has to be entered here too.
    EXPECT_EQ(json::serialize(r.at("serverInfo")), R"({"name":"quillmere-tunnel","version":"0.7.6"})");
    EXPECT_TRUE(r.at("instructions").as_string().starts_with("Quillmere remote tunnel"));
  }
}

TEST_F(TunnelHandlerTest, ToolsListIsOneCompletePage) {
  auto plain = call("tools/list");
  ASSERT_TRUE(plain);
  EXPECT_EQ(json::serialize(*plain), R"({"tools":[]})") << "nothing is exposed, not even the built-ins";
  // An empty cursor counts as none: it gets the list, not the refusal that page-2 meets below.
  auto empty_cursor = call("tools/list", json::object{{"cursor", ""}});
  ASSERT_TRUE(empty_cursor);
  EXPECT_FALSE(empty_cursor->as_object().contains("nextCursor"));

  // No answer carries a nextCursor, so a client cannot have got this cursor from the tunnel. It is
  // refused as invalid params, with the cursor sent back in data.
  auto cursor = call("tools/list", json::object{{"cursor", "page-2"}});
  ASSERT_FALSE(cursor);
  EXPECT_EQ(cursor.error().code, -32602);
  EXPECT_EQ(cursor.error().message,
            "unknown pagination cursor: the tunnel returns a single complete page with no nextCursor");
  ASSERT_TRUE(cursor.error().data);
  EXPECT_EQ(json::serialize(*cursor.error().data), R"({"cursor":"page-2"})");
}

TEST_F(TunnelHandlerTest, ModernRequestsAndDiscoveryAreRefused) {
  auto discover = call("server/discover");
  ASSERT_FALSE(discover);
  EXPECT_EQ(discover.error().code, -32601);
  EXPECT_EQ(discover.error().message, "server/discover");

  // The era check comes before the cursor and before any dispatch.
  for (const char* method : {"tools/list", "tools/call", "server/discover"}) {
    // Without the _meta member the three methods would end in three ways: -32602 for the cursor, a
    // tool_not_exposed result and -32601. The one code for all of them shows that the era check
    // wins.
    auto out = call(method, json::object{{"_meta", tunnel_dispatch_modern_meta()}, {"cursor", "x"}, {"name", "quillmere_status"}});
    ASSERT_FALSE(out) << method;
    EXPECT_EQ(out.error().code, -32022) << method;
  }
  EXPECT_TRUE(fx.sink->records.empty());
}

TEST_F(TunnelHandlerTest, OuterRefusalsReachNeitherTheDispatchNorTheJournal) {
  // Without arguments the call still meets the outer check, which refuses a
  // tool off the exposure list as a tool result; nothing is recorded.
  auto out = call("tools/call", json::object{{"name", "quillmere_status"}});
  // The refusal travels as a normal result with isError set, not as a protocol error, so out must
  // hold a value.
  ASSERT_TRUE(out);
  const auto& r = out->as_object();
  EXPECT_EQ(r.at("isError"), true);
  EXPECT_NE(json::serialize(r.at("content")).find("tool_not_exposed"), std::string::npos) << json::serialize(r);
  std::lock_guard lock(fx.sink->mu);
  EXPECT_TRUE(fx.sink->records.empty());
}

}  // namespace

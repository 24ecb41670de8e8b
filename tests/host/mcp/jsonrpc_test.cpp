/*
 * Checks the JSON-RPC layer without a session: reading a line into a message or a refusal, writing
 * it back as compact JSON, and counting refusals. Most reading cases are round trips through
 * read_back, so each compares the exact text the host would send and covers reader and writer
 * together. The remaining tests call the writer, the refusal serialiser and the counters directly.
 * The counters outlive a single test, so they are compared by difference.
 */
#include "host/mcp/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "host/mcp/server_jsonrpc.hpp"

namespace json = boost::json;
using namespace quillmere::host;

namespace {

// What reading one line gives, written back as the line the host would send
// for it (the message itself, or its -32600 answer), or "skip" for non-JSON.
std::string read_back(std::string_view line) {
  // The result holds one of three things: a message, an invalid line with its ready-made answer,
  // or neither. The prefix "answer " keeps a refusal apart from an error response that was itself
  // read as a message.
  auto r = mcp::jsonrpc::read_message(line);
  if (auto* m = std::get_if<mcp::jsonrpc::Message>(&r)) return mcp::jsonrpc::write_message(*m);
  if (auto* bad = std::get_if<mcp::jsonrpc::Invalid>(&r)) return "answer " + mcp::jsonrpc::write_message(bad->answer);
  return "skip";
}

}  // namespace

TEST(JsonRpc, ReadsEachKindAndKeepsIdsAsReceived) {
  struct Case {
    std::string_view line;
    std::string_view expect;
  };
  // The envelope is rewritten in a fixed order, jsonrpc, id, method, params, whatever order it
  // came in, while the members inside params stay as sent: `b` before `a`. An id of 7 and one of
  // "7" are different ids, and 18446744073709551615, the largest unsigned 64-bit value, must
  // survive unrounded. A batch array is refused as a whole, with a null id.
  const Case cases[] = {
      // Requests keep number and string ids apart and their params' member order.
      {R"({"method":"tools/list","id":7,"jsonrpc":"2.0","params":{"b":1,"a":2}})",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"b":1,"a":2}})"},
      {R"({"jsonrpc":"2.0","id":"7","method":"ping"})", R"({"jsonrpc":"2.0","id":"7","method":"ping"})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {R"({"jsonrpc":"2.0","id":3,"result":{"action":"accept"}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"action":"accept"}})"},
      {R"({"jsonrpc":"2.0","id":3,"error":{"code":-1,"message":"no","data":[1]}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-1,"message":"no","data":[1]}})"},
      // Not JSON: skipped, never answered.
      {"hello", "skip"},
      {R"({"jsonrpc":"2.0",)", "skip"},
      // JSON that is no message: -32600, with the id when one can be read.
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"(answer {"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
      {R"(42)", R"(answer {"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
      {R"({"jsonrpc":"1.0","id":4,"method":"ping"})",
       R"(answer {"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"Invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"(answer {"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":9})",
       R"(answer {"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":6})",
       R"(answer {"jsonrpc":"2.0","id":6,"error":{"code":-32600,"message":"Invalid request"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_back(c.line), c.expect) << c.line;
}

TEST(JsonRpc, NumbersAreReadExactlyAndRepeatedMembersRefused) {
  struct Case {
    std::string_view line;
    std::string_view expect;
  };
  // Near 1e14 doubles lie 1/64 apart, so both 99999999999999.98 and 99999999999999.99 land on
  // ...99.984375, which is written as .98. The first comes back as sent and passes; the second
  // would come back changed and is refused. The id 9223372036854775809 is 2^63 + 1, too big for a
  // signed 64-bit integer but not for an unsigned one. These refusals carry a null id even where
  // the line has a plain one, unlike the wrong-shape cases in the test before.
  const Case cases[] = {
      // Ids and arguments come back as they were sent.
      {R"({"jsonrpc":"2.0","id":9223372036854775809,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":9223372036854775809,"method":"ping"})"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"tools/call","params":{"arguments":{"x":1.3927926388013963e-143,"y":99999999999999.98,"z":-0}}})",
       R"({"jsonrpc":"2.0","id":1.5,"method":"tools/call","params":{"arguments":{"x":1.3927926388013963e-143,"y":99999999999999.98,"z":-0.0}}})"},
      // A number beyond the double range, or one a double cannot hold: -32700.
      {R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})",
       R"(answer {"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error","data":"number out of range"}})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})",
       R"(answer {"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error","data":"number cannot be held exactly"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"arguments":{"x":1e999}}})",
       R"(answer {"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error","data":"number out of range"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"arguments":{"amount":99999999999999.99}}})",
       R"(answer {"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error","data":"number cannot be held exactly"}})"},
      // A member named twice, at any depth: -32600.
      {R"({"jsonrpc":"2.0","id":3,"method":"ping","method":"initialize"})",
       R"(answer {"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request","data":"duplicate object member name"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":{"a":1,"a":2}}})",
       R"(answer {"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request","data":"duplicate object member name"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_back(c.line), c.expect) << c.line;
}

TEST(JsonRpc, CompactWriterKeepsOrderAndEscapesOnlyWhatJsonRequires) {
  json::object o;
  o["zeta"] = "tab\there \"q\" \\ é ✓";
  // Added after `zeta` and expected after it: members are written in insertion order, not sorted.
  o["alpha"] = 0.1;
  o["mid"] = json::array{1, -2, 2.5e-7, nullptr, true};
  EXPECT_EQ(mcp::jsonrpc::to_compact(o),
            "{\"zeta\":\"tab\\there \\\"q\\\" \\\\ é ✓\",\"alpha\":0.1,\"mid\":[1,-2,2.5e-7,null,true]}");
  // Invalid UTF-8 never reaches the wire.
  EXPECT_EQ(mcp::jsonrpc::to_compact(json::value("a\xff")), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonRpc, RefusalJsonWritesIdOnlyWhenKnownAndDataLast) {
  // With no id known the member is left out, whereas the answers to unreadable lines above write
  // `"id":null`. The same goes for data: when absent it isn't written as null.
  mcp::jsonrpc::ErrorResponse no_id{std::nullopt, {-32602, "bad", std::nullopt}};
  EXPECT_EQ(mcp::server::jsonrpc_error_json(no_id).value(), R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"bad"}})");
  // A string id keeps its quotes and the integer id further down has none, so a client can match
  // either against what it sent.
  mcp::jsonrpc::ErrorResponse str_id{json::value("abc"), {-32022, "x", json::value(json::object{{"k", 1}})}};
  EXPECT_EQ(mcp::server::jsonrpc_error_json(str_id).value(),
            R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32022,"message":"x","data":{"k":1}}})");
  mcp::jsonrpc::ErrorResponse int_id{json::value(12), {-32020, "y z", std::nullopt}};
  EXPECT_EQ(mcp::server::jsonrpc_error_json(int_id).value(),
            R"({"jsonrpc":"2.0","id":12,"error":{"code":-32020,"message":"y z"}})");
}

TEST(JsonRpc, RefusalCountersKeepRowsAndBuckets) {
  // The counts may already hold refusals from other tests in the same process, so each is read
  // first and only the increase is checked.
  const auto before_stdio = mcp::server::error_response_count("stdio", -32602);
  const auto before_other = mcp::server::error_response_count("other", -1);
  const auto before_tunnel = mcp::server::error_response_count("remote-tunnel", -32022);
  mcp::server::count_error_response("stdio", {-32602, "m", {}});
  // `local-http` has no row of its own here and is counted under "other".
  mcp::server::count_error_response("local-http", {-32000, "m", {}});  // other row, other bucket
  mcp::server::count_error_response("local-http", {-1, "m", {}});
  mcp::server::count_error_response("remote-tunnel", {-32022, "m", {}});
  EXPECT_EQ(mcp::server::error_response_count("stdio", -32602), before_stdio + 1);
  // Both `local-http` refusals land in this one counter: -32000 and -1 share a bucket for codes
  // that aren't tracked singly, so it rises by 2.
  EXPECT_EQ(mcp::server::error_response_count("other", -1), before_other + 2);
  EXPECT_EQ(mcp::server::error_response_count("remote-tunnel", -32022), before_tunnel + 1);
}

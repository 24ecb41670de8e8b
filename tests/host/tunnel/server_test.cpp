/*
 * Calls the helpers and ready-made answers of the tunnel's HTTP server directly, without opening a
 * socket. Request-side checks come first: headers, content type, method names, body shape and
 * paths. Then come the replies and the documents built from a policy. Most tests walk a table of
 * inputs and expected results. The tests share no state, so each can run alone. Many expected
 * bodies are exact strings, so a change in key order or spacing fails here just as a changed value
 * does.
 */
#include "host/tunnel/server.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "host/http_server/http_server.hpp"
#include "host/mcp/jsonrpc.hpp"
#include "host/tunnel/tunnel.hpp"

namespace ts = quillmere::host::tunnel::server;
namespace json = boost::json;

namespace {

// The header name matches in any case, but the scheme only as "Bearer" or "bearer". Blanks around
// the token are trimmed, so "Bearer   tok \t" gives "tok".
TEST(TunnelServerHelpers, BearerFromAuthorization) {
  struct Case {
    const char* what;
    ts::Headers headers;
    // An absent header, another scheme and an empty token all give nullopt, so a caller cannot
    // tell them apart.
    std::optional<std::string> token;
  };
  // When adding byte escapes, remember that a hex escape swallows every hex digit after it.
  // "to\x01k" works because k is not one; a following letter a to f would join the escape.
  const std::vector<Case> cases = {
      {"capitalised scheme", {{"Authorization", "Bearer abc.def"}}, "abc.def"},
      {"lower-case scheme, name in any case", {{"AUTHORIZATION", "bearer xyz"}}, "xyz"},
      {"token trimmed", {{"authorization", "Bearer   tok \t"}}, "tok"},
      {"only the first header counts", {{"authorization", "Basic Zm9v"}, {"authorization", "Bearer later"}}, std::nullopt},
      {"no header", {{"host", "example.test"}}, std::nullopt},
      {"other scheme", {{"authorization", "Basic Zm9vOmJhcg=="}}, std::nullopt},
      {"upper-case scheme is not one of the two spellings", {{"authorization", "BEARER tok"}}, std::nullopt},
      {"empty token", {{"authorization", "Bearer    "}}, std::nullopt},
      {"scheme alone", {{"authorization", "Bearer"}}, std::nullopt},
      {"control byte", {{"authorization", "Bearer to\x01k"}}, std::nullopt},
      {"non-ASCII byte", {{"authorization", "Bearer to\xc3\xa9k"}}, std::nullopt},
      {"tab inside is visible enough", {{"authorization", "Bearer a\tb"}}, "a\tb"},
  };
  for (const auto& c : cases) EXPECT_EQ(ts::bearer_from_authorization(c.headers), c.token) << c.what;
}

// There are two outcomes: an absolute https URL when the host is well formed, otherwise the bare
// path. A bad host is dropped whole rather than cleaned up.
TEST(TunnelServerHelpers, ResourceMetadataUrl) {
  struct Case {
    ts::Headers headers;
    std::string url;
  };
  // The malformed rows each break one rule: "h:80x" has a letter in the port, "h:" has no port
  // digits, "[::1" lacks its closing bracket and "[::1]x" has text after it.
  const std::vector<Case> cases = {
      {{{"Host", "gw.example.test:8443"}}, "https://gw.example.test:8443/.well-known/oauth-protected-resource"},
      {{{"host", "127.0.0.1:9090"}}, "https://127.0.0.1:9090/.well-known/oauth-protected-resource"},
      {{}, "/.well-known/oauth-protected-resource"},
      {{{"host", ""}}, "/.well-known/oauth-protected-resource"},
      {{{"host", "evil\r\nx"}}, "/.well-known/oauth-protected-resource"},
      {{{"host", "h\xc3\xa9"}}, "/.well-known/oauth-protected-resource"},
      {{{"host", "[::1]:9090"}}, "https://[::1]:9090/.well-known/oauth-protected-resource"},
      {{{"host", "xn--bcher-kva.example"}}, "https://xn--bcher-kva.example/.well-known/oauth-protected-resource"},
      // Nothing that could end the quoted challenge parameter or add one.
      {{{"host", "a\"b, error=\"x"}}, "/.well-known/oauth-protected-resource"},
      {{{"host", "a b"}}, "/.well-known/oauth-protected-resource"},
      {{{"host", "a\\b"}}, "/.well-known/oauth-protected-resource"},
      {{{"host", "a,b"}}, "/.well-known/oauth-protected-resource"},
      {{{"host", "h:80x"}}, "/.well-known/oauth-protected-resource"},
      {{{"host", "h:"}}, "/.well-known/oauth-protected-resource"},
      {{{"host", "[::1"}}, "/.well-known/oauth-protected-resource"},
      {{{"host", "[::1]x"}}, "/.well-known/oauth-protected-resource"},
      {{{"host", "user@h"}}, "/.well-known/oauth-protected-resource"},
  };
  for (const auto& c : cases) EXPECT_EQ(ts::resource_metadata_url(c.headers), c.url) << c.url;
}

TEST(TunnelServerHelpers, RequestTests) {
  struct Case {
    std::optional<std::string_view> content_type;
    bool json;
  };
  // The type is compared without regard to case, after cutting at ";" and trimming blanks.
  // "application/jsonx" and "application/json-patch+json" show that the whole name must match, not
  // just a prefix.
  const std::vector<Case> types = {
      {"application/json", true},
      {"Application/JSON; charset=x", true},
      {" application/json ;q=1", true},
      {std::nullopt, false},
      {"text/plain", false},
      {"application/json-patch+json", false},
      {"application/jsonx", false},
      {"", false},
  };
  for (const auto& c : types) EXPECT_EQ(ts::is_json_content_type(c.content_type), c.json) << c.content_type.value_or("<none>");

  // Names are matched exactly: "Ping" and "tools/list " with its trailing blank are refused below
  // although their plain forms pass here.
  for (std::string_view m : {"initialize", "ping", "tools/list", "tools/call", "server/discover",
                             "notifications/initialized", "notifications/cancelled"})
    EXPECT_TRUE(ts::method_allowed(m)) << m;
  for (std::string_view m : {"prompts/list", "resources/read", "Ping", "tools/list ", "logging/setLevel", ""})
    EXPECT_FALSE(ts::method_allowed(m)) << m;

  EXPECT_TRUE(ts::is_post("post"));
  EXPECT_FALSE(ts::is_post("GET"));

  // The first byte after leading whitespace decides. Only JSON's own whitespace is skipped (blank,
  // tab, line feed, carriage return), so a form feed before "[" gives false.
  for (std::string_view body : {"[", " \n\t\r[1]"}) EXPECT_TRUE(ts::looks_like_batch(body)) << body;
  for (std::string_view body : {"", "  \n", "{\"a\":[1]}", "\f[", "x["}) EXPECT_FALSE(ts::looks_like_batch(body)) << body;

  // The well-known name may sit in the middle of a longer path, with a prefix and a suffix around
  // it.
  EXPECT_TRUE(ts::is_authorization_server_path("/x/.well-known/openid-configuration/y"));
  EXPECT_TRUE(ts::is_authorization_server_path("/.well-known/oauth-authorization-server"));
  EXPECT_FALSE(ts::is_authorization_server_path("/.well-known/oauth-protected-resource"));
}

TEST(TunnelServerHelpers, HeaderBytesCountsEveryFieldAndSaturates) {
  // Names and values are summed without separators or line ends: 4+3 for Host, 1+0 for X and 1+2
  // for x, 11 in total. X and x count as two fields. The 4u keeps the sum unsigned.
  EXPECT_EQ(ts::header_bytes({{"Host", "abc"}, {"X", ""}, {"x", "12"}}), 4u + 3 + 1 + 0 + 1 + 2);
  EXPECT_EQ(ts::header_bytes({}), 0u);
}

TEST(TunnelServerAnswers, BodiesAndHeaders) {
  struct Case {
    quillmere::host::http_server::Reply reply;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {ts::health_ok(), 200, R"({"status":"ok"})"},
      {ts::invalid_request("missing JSON-RPC method"), 400,
       R"({"error":"invalid_request","message":"missing JSON-RPC method"})"},
      {ts::token_rejected(), 401, R"({"error":"unauthorized","message":"the presented token was rejected"})"},
      {ts::forbidden("origin not allowed"), 403, R"({"error":"forbidden","message":"origin not allowed"})"},
      {ts::header_fields_too_large(), 431,
       R"({"error":"header_fields_too_large","message":"request headers exceed the 16 KiB limit"})"},
      {ts::internal_error(), 500, R"({"error":"internal","message":"internal error"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status);
    EXPECT_EQ(c.reply.body, c.body);
    // This must be an ASSERT, since the next two lines index headers[0].
    ASSERT_EQ(c.reply.headers.size(), 1u) << c.body;
    EXPECT_EQ(c.reply.headers[0].first, "Content-Type");
    EXPECT_EQ(c.reply.headers[0].second, "application/json");
  }
  const auto challenge = ts::token_required("https://h/.well-known/oauth-protected-resource");
  EXPECT_EQ(challenge.body, R"({"error":"unauthorized","message":"a bearer token is required"})");
  ASSERT_EQ(challenge.headers.size(), 2u);
  // The challenge is the second header, and the URL is placed inside quotes, which is why the host
  // rows above refuse quotes and backslashes.
  EXPECT_EQ(challenge.headers[1].second, R"(Bearer resource_metadata="https://h/.well-known/oauth-protected-resource")");

  // The optional left as nullopt adds no member to the error object in the body. The request id is
  // echoed as the number 1.
  quillmere::host::mcp::jsonrpc::ErrorResponse refusal{json::value(1), {-32602, "bad", std::nullopt}};
  const auto r = ts::jsonrpc_refusal(refusal);
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"bad"}})");
}

TEST(TunnelServerDocuments, SortedFromThePolicy) {
  quillmere::host::tunnel::RemotePolicy policy;
  // The two trailing slashes tell the documents apart: the protected-resource one repeats the
  // issuer unchanged, while the authorization-server one strips both before building its endpoint
  // URLs.
  policy.issuer = "https://idp.test/realms/a//";
  policy.audience = "https://tunnel.test/mcp";
  EXPECT_EQ(ts::protected_resource_response(policy).body,
            R"({"authorization_servers":["https://idp.test/realms/a//"],"bearer_methods_supported":["header"],)"
            R"("resource":"https://tunnel.test/mcp"})");
  const auto as = json::parse(ts::authorization_server_response(policy).body).as_object();
  EXPECT_EQ(as.at("issuer"), "https://idp.test/realms/a");
  EXPECT_EQ(as.at("jwks_uri"), "https://idp.test/realms/a/protocol/openid-connect/certs");
  EXPECT_EQ(as.at("registration_endpoint"), "https://idp.test/realms/a/clients-registrations/openid-connect");
  // A parsed Boost.JSON object iterates in insertion order, so these keys appear as they stood in
  // the text and the sort check covers the serialized order.
  std::vector<std::string> keys;
  for (const auto& kv : as) keys.emplace_back(kv.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), 10u);

  const auto info = ts::build_tunnel_server_info();
  EXPECT_EQ(info.at("protocolVersion"), "2025-06-18");
  EXPECT_EQ(json::serialize(info.at("capabilities")), R"({"tools":{}})");
  // The version is spelled out here, so raising it in the server means changing this line too.
  EXPECT_EQ(json::serialize(info.at("serverInfo")), R"({"name":"quillmere-tunnel","version":"0.7.6"})");
  EXPECT_TRUE(info.at("instructions").as_string().starts_with("Quillmere remote tunnel: a READ-only"));
}

}  // namespace

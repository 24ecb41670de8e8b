// The user plane's router and authentication through the gateway's request
// service: the route table's own answers (401 before 404, path parameters,
// bodies), the failed-sign-in bucket, the session probe and the error answer.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "host/access_audit/access_log.hpp"
#include "host/gateway/server.hpp"
#include "host/gateway/user_routes.hpp"
#include "host/http_server/http_server.hpp"
#include "host/local_oauth/tokens.hpp"
#include "host/user_plane/user_plane.hpp"
#include "tests/support/tempdir.hpp"

namespace gw = quillmere::host::gateway::server;
namespace hs = quillmere::host::http_server;
namespace lo = quillmere::host::local_oauth;
namespace up = quillmere::host::user_plane;
namespace asio = boost::asio;
using quillmere::test::write_file;

namespace {

constexpr std::string_view kUserRoutesAudience = "https://gw.example.test/mcp/";
// The audience a user-plane token must carry. The gateway is configured with the MCP audience
// alone, so it has to arrive at this value from that one.
constexpr std::string_view kResource = "https://gw.example.test/user";
constexpr std::string_view kUnauthorized = R"({"error":"unauthorized"})";
constexpr std::string_view kNotFound =
    R"({"error":"not_found","message":"known paths: /mcp , /healthz , /oauth/* , /authorize , /v1/user/* , /v1/app/* , /.well-known/*"})";

// An in-memory request body that counts read() calls, so a test can tell a body that was refused
// unread from one that was consumed.
class UserRoutesStringBody final : public hs::Body {
 public:
  explicit UserRoutesStringBody(std::string body) : body_(std::move(body)) {}
  asio::awaitable<std::expected<std::string, hs::BodyError>> read(std::optional<std::uint64_t> limit) override {
    // Counted before the limit check, so a read refused as too large counts too and a count of 0
    // proves that no read was tried.
    ++reads;
    // A body of exactly the limit passes; one byte more is refused and stays in place.
    if (limit && body_.size() > *limit) co_return std::unexpected(hs::BodyError{hs::BodyError::Kind::too_large, ""});
    // The text is handed out once: a second read gets an empty string.
    co_return std::exchange(body_, std::string());
  }
  std::optional<std::uint64_t> content_length() const override { return body_.size(); }
  int reads = 0;

 private:
  std::string body_;
};

struct UserRoutesAnswer {
  unsigned status = 0;
  hs::Headers headers;
  std::string body;
  bool close = false;
  int body_reads = 0;
  // The comparison is exact, case included, so callers pass the lower-case spelling.
  bool has_header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return true;
    return false;
  }
};

class UserPlaneRouter : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!quillmere::common::log::installed()) quillmere::common::log::install(std::nullopt);
  }
  // The order matters: mint() draws its random part from runtime and stores into it, so the store
  // is opened first.
  void SetUp() override {
    write_file(tmp / "identities" / "amy.toml", "kind = \"human\"\nremote_profile_id = \"amy-r\"\n");
    runtime = lo::open_issued_token_store(tmp.path());
    user_token = mint("amy", std::string(kResource));
    mcp_token = mint("amy", std::string(kUserRoutesAudience));
  }
  // Puts a token straight into the store instead of going through a sign-in. The record is keyed
  // by the token's SHA-256 and expires 600 seconds from the store's own clock, so user_token and
  // mcp_token differ in audience and random part only.
  std::string mint(std::string id, std::string audience) {
    const std::string token = "qmlo1." + id + "." + runtime->random_token(32).value();
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(runtime->update_issued_tokens([&](lo::IssuedTokenState& s) {
      s.access[lo::sha256_hex(token)] = lo::AccessTokenRecord{id, audience, runtime->now_unix() + 600, "qmc_x", "security", ""};
    }));
    return token;
  }
  // Without the runtime the gateway gets a null token store, which stands for a gateway that has
  // no authorization server.
  std::shared_ptr<gw::GatewayState> make_state(std::string audience, bool with_runtime) {
    gw::GatewayConfig c;
    c.enabled = true;
    c.audience = std::move(audience);
    return gw::build_route_state(tmp.path(), c, nullptr, with_runtime ? runtime : nullptr);
  }
  // Built on first use and then kept for the whole test, so failed sign-ins add up in one bucket
  // over successive calls.
  gw::GatewayState& state() {
    if (!state_) state_ = make_state(std::string(kUserRoutesAudience), true);
    return *state_;
  }

  // Runs one request through the gateway to its end and copies out the reply. Without a state of
  // its own the call uses the fixture's shared one.
  UserRoutesAnswer call(std::string method, std::string target, std::optional<std::string> token, std::string body = {},
              std::shared_ptr<gw::GatewayState> s = nullptr) {
    hs::Request req;
    req.method = std::move(method);
    req.target = target;
    // The path loses its query: /v1/user/devices/?x=1 becomes /v1/user/devices/. Without a
    // question mark find() gives npos and the whole target is kept.
    req.path = target.substr(0, target.find('?'));
    req.headers = {{"Host", "gw.example.test"}, {"User-Agent", "router-test"}};
    // The size has to be taken here, before the body is moved into the reader below.
    if (!body.empty()) req.headers.emplace_back("Content-Length", std::to_string(body.size()));
    if (token) req.headers.emplace_back("Authorization", "Bearer " + *token);
    UserRoutesStringBody reader(std::move(body));
    asio::io_context io;
    if (!s) {
      state();
      s = state_;
    }
    // One fixed address, so all calls count as the same client for the failed-sign-in bucket.
    std::string client_ip = "203.0.113.9";
    auto fut = asio::co_spawn(io, gw::handle_request(std::move(s), std::move(client_ip), req, reader), asio::use_future);
    // Returns once the coroutine has finished, so req and reader, which live on this stack frame,
    // outlast their use and the future is ready. An exception from the handler is thrown again by
    // get().
    io.run();
    auto response = fut.get();
    auto& reply = std::get<hs::Reply>(response);
    return UserRoutesAnswer{reply.status, reply.headers, reply.body, reply.close, reader.reads};
  }

  // Declared first and so destroyed last: the directory outlives the store and the state opened on
  // it.
  quillmere::test::TempDir tmp;
  std::shared_ptr<lo::LocalOAuthServer> runtime;
  std::string user_token;
  std::string mcp_token;
  std::shared_ptr<gw::GatewayState> state_;
};

// Rows with a status pin the router's own answers to the byte. Rows with status 0 got past the
// router, and are checked by comparing them with a sibling request that must reach the same
// handler.
TEST_F(UserPlaneRouter, RouteTable) {
  enum class Token { none, user, mcp, bogus };
  struct Case {
    const char* what;
    std::string method;
    std::string target;
    Token token;
    std::string body;
    unsigned status;          // 0: the handler's answer (not one of the router's)
    std::string_view answer;  // exact body when set
    // For handler answers: the request whose answer this one must equal.
    std::string same_method{};
    std::string same_target{};
  };
  // Well-formed, so the 400 for an empty plugin id can only come from the id. The row with the
  // body "not json" shows the reverse: the id is judged before the body is parsed.
  const std::string valid_credentials = R"({"credentials":{"k":"v"}})";
  // Trailing slashes are dropped before matching, so DELETE /v1/user/devices/ names the list and
  // is a 404, not a device with an empty id. An id in the path takes in any slash: devices/a/b is
  // the refused id "a/b", a 400 and not an unknown path.
  const std::vector<Case> cases = {
      {"no token", "GET", "/v1/user/me", Token::none, "", 401, kUnauthorized},
      {"401 comes before 404", "GET", "/v1/user/nowhere", Token::none, "", 401, kUnauthorized},
      {"a refused token", "GET", "/v1/user/me", Token::bogus, "", 401, kUnauthorized},
      {"a token of the MCP audience", "GET", "/v1/user/me", Token::mcp, "", 401, kUnauthorized},
      {"unknown path", "GET", "/v1/user/nowhere", Token::user, "", 404, kNotFound},
      {"the bare prefix", "GET", "/v1/user", Token::user, "", 404, kNotFound},
      {"HEAD after authentication", "HEAD", "/v1/user/me", Token::user, "", 404, kNotFound},
      {"an extension method", "PURGE", "/v1/user/me", Token::user, "", 404, kNotFound},
      {"PUT on the account", "PUT", "/v1/user/me", Token::user, "{}", 404, kNotFound},
      {"paths are case-sensitive", "GET", "/v1/user/ME", Token::user, "", 404, kNotFound},
      {"DELETE of the device list", "DELETE", "/v1/user/devices/", Token::user, "", 404, kNotFound},
      {"one trailing slash", "GET", "/v1/user/me/", Token::user, "", 0, {}, "GET", "/v1/user/me"},
      {"two trailing slashes", "GET", "/v1/user/me//", Token::user, "", 0, {}, "GET", "/v1/user/me"},
      {"the query plays no part", "GET", "/v1/user/devices/?x=1", Token::user, "", 0, {}, "GET", "/v1/user/devices"},
      {"approval lists devices", "GET", "/v1/user/approval", Token::user, "", 0, {}, "GET", "/v1/user/devices"},
      {"POST is PUT on the posture", "POST", "/v1/user/posture", Token::user, "{}", 0, {}, "PUT", "/v1/user/posture"},
      {"a device id with a slash", "DELETE", "/v1/user/devices/a/b", Token::user, "", 400,
       R"({"error":"invalid_device_id"})"},
      {"an empty smoke-test device", "POST", "/v1/user/devices//smoke-test", Token::user, "", 400,
       R"({"error":"invalid_device_id"})"},
      {"an empty plugin id, valid body", "PUT", "/v1/user/plugins//credentials", Token::user, valid_credentials, 400,
       R"({"error":"invalid_plugin_id"})"},
      {"a plugin id with a slash", "POST", "/v1/user/plugins/a/b/credentials", Token::user, "not json", 400,
       R"({"error":"invalid_plugin_id"})"},
      {"a policy id with a slash", "DELETE", "/v1/user/policies/a/b", Token::user, "", 400,
       R"({"error":"invalid_policy_id"})"},
      {"an empty body", "PATCH", "/v1/user/me", Token::user, "", 400, R"({"error":"invalid_body"})"},
      {"a repeated member", "PATCH", "/v1/user/me", Token::user, R"({"bio":"a","bio":"b"})", 400,
       R"({"error":"invalid_body"})"},
      {"a repeated member inside an unknown one", "PATCH", "/v1/user/me", Token::user,
       R"({"bio":"a","x":{"y":1,"y":2}})", 400, R"({"error":"invalid_body"})"},
      {"text after the document", "PATCH", "/v1/user/me", Token::user, R"({"bio":"a"} x)", 400,
       R"({"error":"invalid_body"})"},
      {"a missing required member", "POST", "/v1/user/me/password", Token::user, R"({"current_password":"x"})", 400,
       R"({"error":"invalid_body"})"},
      {"null for the actions object", "PUT", "/v1/user/posture", Token::user, R"({"actions":null})", 400,
       R"({"error":"invalid_body"})"},
      {"a credential that is not a string", "PUT", "/v1/user/plugins/p/credentials", Token::user,
       R"({"credentials":{"k":1}})", 400, R"({"error":"invalid_body"})"},
  };
  auto token_of = [&](Token t) -> std::optional<std::string> {
    switch (t) {
      case Token::none: return std::nullopt;
      case Token::user: return user_token;
      case Token::mcp: return mcp_token;
      // Has the shape of a real token, but its hash matches no stored record.
      case Token::bogus: return user_token + "0";
    }
    return std::nullopt;
  };
  for (const Case& c : cases) {
    // The rows share one bucket. Four of them fail to sign in, far below the 120 failures at which
    // answers would turn into 429.
    const UserRoutesAnswer a = call(c.method, c.target, token_of(c.token), c.body);
    if (c.status != 0) {
      EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
      EXPECT_EQ(a.body, c.answer) << c.what;
      EXPECT_FALSE(a.has_header("www-authenticate")) << c.what;
      continue;
    }
    // Sent with the same token and body, so only method and target differ and the test need not
    // know what the handler answers.
    const UserRoutesAnswer same = call(c.same_method, c.same_target, token_of(c.token), c.body);
    EXPECT_EQ(a.status, same.status) << c.what << ": " << a.body;
    EXPECT_EQ(a.body, same.body) << c.what;
    // Equality alone would also hold if both requests were turned away alike, so the router's 404
    // and its invalid_ refusals are ruled out here and below.
    EXPECT_NE(a.body, kNotFound) << c.what;
    EXPECT_EQ(a.body.find("\"invalid_"), std::string::npos) << c.what << ": " << a.body;
  }
}

TEST_F(UserPlaneRouter, BodiesAreReadAlikeForEveryRecord) {
  // Unknown members skipped and the positional array form reach the handler
  // with the same fields as the object form.
  for (const auto& [method, target, object_form, other_form] : std::vector<std::array<std::string, 4>>{
           {"PATCH", "/v1/user/me", R"({"display_name":"A"})", R"({"display_name":"A","zz":{"a":[1,2]}})"},
           {"PATCH", "/v1/user/me", R"({"display_name":"A"})", R"(["A"])"},
           {"PATCH", "/v1/user/me", R"({"display_name":"A","locale":null})", R"(["A",null,null])"},
           // A loosening without a ceremony: refused, nothing written.
           {"PUT", "/v1/user/posture", R"({"actions":{"a:b":{"gated":false}}})", R"([{"a:b":[false]}])"},
       }) {
    // Both forms go to the same state one after the other. The accepted values are identical, so
    // the first request does not change what the second should answer. In array form, members are
    // taken by position: ["A"] sets display_name and leaves the rest unset, and the inner [false]
    // stands for gated.
    const UserRoutesAnswer a = call(method, target, user_token, object_form);
    const UserRoutesAnswer b = call(method, target, user_token, other_form);
    EXPECT_EQ(a.status, b.status) << other_form;
    EXPECT_EQ(a.body, b.body) << other_form;
    // Without this, two bodies refused in the same way would pass as equal.
    EXPECT_NE(b.body, R"({"error":"invalid_body"})") << other_form;
  }
}

TEST_F(UserPlaneRouter, FailedSignInsAreLimitedPerClient) {
  // 120 failures still get a plain 401; the next one is over the limit.
  for (int i = 1; i <= 120; ++i) ASSERT_EQ(call("GET", "/v1/user/me", std::nullopt).status, 401u) << i;
  // A wrong token on an unknown path draws on the same bucket as the missing tokens above, and the
  // limit replaces the 401.
  const UserRoutesAnswer limited = call("GET", "/v1/user/nowhere", "wrong");
  EXPECT_EQ(limited.status, 429u);
  EXPECT_TRUE(limited.has_header("retry-after"));
  // Successful requests are never charged nor refused by the bucket.
  EXPECT_EQ(call("GET", "/v1/user/nowhere", user_token).status, 404u);
  EXPECT_EQ(call("GET", "/v1/user/session", user_token).status, 200u);
}

TEST_F(UserPlaneRouter, WithoutAnAuthorizationServerNothingIsCharged) {
  // Two ways to lack an authorization server: a blank audience and no token store. Each state has
  // a bucket of its own, so the counts start afresh, and user_token would be accepted by the
  // fixture's default state.
  for (auto s : {make_state("  ", true), make_state(std::string(kUserRoutesAudience), false)}) {
    // The router answers 401 without charging the bucket...
    for (int i = 0; i < 125; ++i) ASSERT_EQ(call("GET", "/v1/user/me", user_token, {}, s).status, 401u) << i;
    // ...while the session probe charges it: its 121st failure is refused.
    for (int i = 1; i <= 120; ++i) ASSERT_EQ(call("GET", "/v1/user/session", user_token, {}, s).status, 401u) << i;
    EXPECT_EQ(call("GET", "/v1/user/session", user_token, {}, s).status, 429u);
  }
}

TEST_F(UserPlaneRouter, SessionProbeAnswersAndRecordsAccess) {
  // The trailing slash is accepted, and the access record below names the path without it.
  const UserRoutesAnswer a = call("GET", "/v1/user/session/", user_token);
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.body, R"({"audience":"https://gw.example.test/user","identity_id":"amy","plane":"user"})");
  // Neither this wrong method nor the token of the other audience after it may leave an access
  // event: the log must hold one entry after three requests.
  EXPECT_EQ(call("POST", "/v1/user/session", user_token).status, 405u);
  EXPECT_EQ(call("GET", "/v1/user/session", mcp_token).status, 401u);

  // Read through a separate handle on the same directory, so the event has to be stored by the
  // time the reply is out.
  auto log = quillmere::host::access_audit::AccessLog::open(tmp.path());
  ASSERT_TRUE(log.has_value());
  auto events = (*log)->list_events({});
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].event, "mcp_access");
  EXPECT_EQ((*events)[0].identity_id, "amy");
  EXPECT_EQ((*events)[0].detail, "GET /v1/user/session");
  EXPECT_EQ((*events)[0].outcome, "ok");
  EXPECT_EQ((*events)[0].user_agent, "router-test");
}

TEST_F(UserPlaneRouter, MountedRowsReadBodiesOnlyWhereTheyShould) {
  // A body over the cap is refused before the router; GET and DELETE never read one.
  EXPECT_EQ(call("PUT", "/v1/user/posture", user_token, std::string(1048577, ' ')).status, 413u);
  EXPECT_EQ(call("POST", "/v1/user/devices/enroll", user_token, std::string(1048577, ' ')).status, 413u);
  // The same oversized body gives the id's 400 and not a 413, which shows that it was left alone.
  EXPECT_EQ(call("DELETE", "/v1/user/devices/a/b", user_token, std::string(1048577, ' ')).status, 400u);
  EXPECT_EQ(call("GET", "/v1/user/devices/enroll", user_token).status, 405u);
  // The bearer is judged before the body: a refused caller gets the route's
  // own answer, its body is never read and its connection closes.
  for (const auto& token : {std::optional<std::string>(), std::optional<std::string>("nope"),
                            std::optional<std::string>(mcp_token)}) {
    // One route with its handler behind the router and one mounted row, so both ways in are held
    // to the same order of checks.
    for (const std::string target : {"/v1/user/posture", "/v1/user/devices/enroll"}) {
      // With a good token this body was a 413 above; a 401 here means the bearer was judged first.
      const UserRoutesAnswer a = call("POST", target, token, std::string(1048577, ' '));
      EXPECT_EQ(a.status, 401u) << target;
      EXPECT_EQ(a.body, kUnauthorized) << target;
      EXPECT_EQ(a.body_reads, 0) << target;
      // Unread body bytes would otherwise be taken for the start of the next request on a kept
      // connection.
      EXPECT_TRUE(a.close) << target;
    }
  }
}

// Statuses from 100 to 999 pass unchanged, both ends included; 99 and 1000 fall just outside and
// become 400. Only the status is replaced: code and message stay, with the quotes in the message
// escaped for JSON.
TEST(UserPlaneErrorResponse, StatusOutsideHttpRangeBecomes400) {
  for (auto [status, want] : std::vector<std::pair<std::uint16_t, unsigned>>{{99, 400}, {1000, 400}, {100, 100},
                                                                             {999, 999}, {503, 503}}) {
    auto r = gw::user_plane_error_response(up::UserPlaneError{status, up::ErrorCode::no_profile, "why \"x\""});
    EXPECT_EQ(r.status, want) << status;
    EXPECT_EQ(r.body, R"({"error":"no_profile","message":"why \"x\""})");
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
}

}  // namespace

/*
 * Tests the manage plane's request handling by calling its functions directly. A request passes
 * first through before_body, which either answers at once or returns a plan for reading the body,
 * and then through route, which produces the reply; Plane::call joins the two as a server would.
 * Limits and enrolments live in the Plane's state and carry over from call to call, so tests make
 * a new Plane where earlier requests would disturb the counts. Peer parsing, bind rules and Host
 * names are tested on their own, and one test looks up the owner of real loopback sockets.
 */
#include "host/command_hint.hpp"
#include "host/manage/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/text.hpp"
#include "host/http_server/local_guard.hpp"
#include "host/manage/operators.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace m = quillmere::host::manage;
namespace s = quillmere::host::manage::server;
using quillmere::test::read_file;
using quillmere::test::TempDir;

struct Plane {
  TempDir dir;
  s::ManageServerState state;
  s::Peer peer = *s::parse_peer("127.0.0.1:51234");
  Plane() {
    state.store = *m::load_operator_store(dir.path());
    state.audit_path = dir / "manage" / "audit.jsonl";
    state.config_dir = dir.path();
    state.limits = std::make_shared<s::ManageLimits>();
    // The plane's own user and the answer of the peer lookup agree, so the default peer passes as
    // the same user without a real connection. Tests for foreign users replace the lookup.
    state.own_uid = 1000;
    state.peer_uid = [](const s::Peer&) { return std::optional<uid_t>(1000); };
    // The Host check compares requests with this address and port, which is why call() fills in
    // the same pair.
    state.surface = quillmere::host::http_server::local_guard::bound("127.0.0.1", 9092);
  }
  // The whole pipeline for a request whose body is given; `Host` is the
  // plane's own unless the headers name one.
  s::Reply call(std::string method, std::string path, std::string body = {}, s::Headers headers = {}) {
    bool named = false;
    // Header names are compared without regard to case. A test that sends "host" would otherwise
    // get a second Host header added, and its request would be judged on both.
    for (const auto& [n, v] : headers) named = named || quillmere::common::ascii_lower(n) == "host";
    if (!named) headers.emplace_back("Host", "127.0.0.1:9092");
    s::RequestHead head{std::move(method), std::move(path), std::move(headers)};
    auto first = s::before_body(state, peer, head);
    // A reply at this stage ends the request, and the body given by the test is not looked at.
    if (auto* r = std::get_if<s::Reply>(&first)) return *r;
    const auto& plan = std::get<s::BodyPlan>(first);
    // When the plan says not to read, the route sees an empty body, whatever the client sent.
    if (!plan.read) body.clear();
    // A body of exactly the cap passes; one byte more is refused.
    if (body.size() > plan.cap) return s::body_too_large(plan.cap);
    return s::route(state, peer, head, body);
  }
  // Goes through both enrolment routes and returns the token. These two requests carry no Bearer,
  // so they use up part of the peer's limit, and the first also counts as one of the enrolment
  // starts.
  std::string enrol() {
    auto code = call("POST", "/v1/manage/enroll/start");
    auto c = boost::json::parse(code.body).at("code").as_string();
    auto done = call("POST", "/v1/manage/enroll/complete", R"({"code":")" + std::string(c) + "\"}");
    return std::string(boost::json::parse(done.body).at("token").as_string());
  }
};

TEST(ManageServer, PeerTexts) {
  // The text a connection gives as its remote end, then the address alone and the normalised form
  // that is expected.
  struct Case {
    const char* remote;
    const char* ip;
    const char* text;
  };
  // In "::1:51234" the last colon separates the port, so the address is "::1". The normalised text
  // puts brackets around an IPv6 address, and input that already has them gives the same result.
  for (const Case c : {Case{"127.0.0.1:51234", "127.0.0.1", "127.0.0.1:51234"},
                       Case{"::1:51234", "::1", "[::1]:51234"}, Case{"[::1]:51234", "::1", "[::1]:51234"}}) {
    auto p = s::parse_peer(c.remote);
    ASSERT_TRUE(p.has_value()) << c.remote;
    EXPECT_EQ(p->ip, c.ip);
    EXPECT_EQ(p->text, c.text);
    EXPECT_EQ(p->port, 51234);
  }
  EXPECT_FALSE(s::parse_peer("nonsense").has_value());
}

TEST(ManageServer, BindRules) {
  // The openings of the refusals. Matching just the start leaves room for advice after it.
  const std::string a1 = "manage serve: --tls-cert and --tls-key must both be set";
  const std::string a4 = "non-loopback manage bind: in-process TLS termination is not available.";
  const std::string a5 = "non-loopback manage bind requires TLS at a reverse proxy";
  struct Case {
    const char* address;
    bool cert, key, lab;
    std::string refusal_start;  // empty: accepted
  };
  const Case cases[] = {
      {"127.0.0.1", false, false, false, ""},  {"127.5.5.5", false, false, false, ""},
      {"::1", false, false, false, ""},        {"127.0.0.1", true, true, false, ""},
      {"127.0.0.1", true, false, false, a1},   {"0.0.0.0", false, true, true, a1},
      {"::ffff:127.0.0.1", false, false, false, a5}, {"0.0.0.0", true, true, false, a4},
      {"0.0.0.0", false, false, false, a5},    {"::", false, false, true, ""},
      {"0.0.0.0", true, true, true, ""},
  };
  for (const auto& c : cases) {
    m::ManageServeConfig cfg;
    cfg.address = c.address;
    if (c.cert) cfg.tls_cert = "c.pem";
    if (c.key) cfg.tls_key = "k.pem";
    cfg.insecure_lab = c.lab;
    auto r = s::check_bind(cfg);
    SCOPED_TRACE(c.address);
    if (c.refusal_start.empty()) {
      EXPECT_FALSE(r.has_value()) << *r;
    } else {
      ASSERT_TRUE(r.has_value());
      // rfind with position 0 can match at the very beginning alone, which makes this a "starts
      // with" test.
      EXPECT_EQ(r->rfind(c.refusal_start, 0), 0u) << *r;
    }
  }
  // The flag selects the wording for an address already in use; with false the system's text
  // follows the plain prefix.
  EXPECT_EQ(s::bind_error_text("127.0.0.1:9092", true, "Address in use").text(),
            "manage serve port conflict on 127.0.0.1:9092: Address in use");
  EXPECT_EQ(s::bind_error_text("[::1]:1", false, "Nope").text(), "manage serve bind [::1]:1: Nope");
}

TEST(ManageServer, PipelineAnswers) {
  Plane p;
  const std::string health = R"({"ok":true,"service":"quillmere-manage","version":"0.7.6"})";
  const std::string not_found = R"({"error":"not_found","message":"unknown manage route"})";
  struct Case {
    const char* method;
    const char* path;
    unsigned status;
    std::string body;
  };
  // A known path with the wrong method is answered like an unknown one, 404 and not 405, and HEAD
  // is not taken for GET. The status route does exist, so without a token it answers 401.
  const Case cases[] = {
      {"GET", "/healthz", 200, health},
      {"GET", "/v1/manage/healthz", 200, health},
      {"GET", "/v1/manage/health", 404, not_found},
      {"POST", "/healthz", 404, not_found},
      {"HEAD", "/healthz", 404, not_found},
      {"GET", "/v1/manage/exec", 404, not_found},
      {"PUT", "/v1/manage/exec", 404, not_found},
      {"DELETE", "/v1/manage/status", 404, not_found},
      {"GET", "/v1/manage/nothing", 404, not_found},
      {"GET", "/v1/manage/status", 401,
       R"({"error":"unauthorized","message":"missing manage operator Bearer token"})"},
  };
  // Ten requests on one plane stay well below the 30 that a peer may send at once, so no row meets
  // the rate limit.
  for (const auto& c : cases) {
    auto r = p.call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
}

// No web page reaches the plane, on any route: a request whose `Host` names
// anything but what the plane is bound to (a page rebound to the loopback
// names its own host), or that carries a browser's `Origin` (`null`
// included) or `Sec-Fetch-Site`, is refused before anything else; its body
// is never read. The plane's own loopback names, and clients that are no
// browser (Node's fetch sends `Sec-Fetch-Mode` alone), are served, and
// enrolment from the loopback still works.
TEST(ManageServer, NoWebPageReachesAnyRoute) {
  Plane p;
  const std::string bad_host =
      R"({"error":"forbidden","message":"invalid Host header: the manage plane answers only the names it is bound to"})";
  const std::string browser = R"({"error":"forbidden","message":"requests from a web browser are refused by the manage plane"})";
  // Each route is tried, the health checks and an unknown path included, because the refusal has
  // to come before routing.
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/healthz"},
      {"GET", "/v1/manage/healthz"},
      {"GET", "/v1/manage/status"},
      {"POST", "/v1/manage/enroll/start"},
      {"POST", "/v1/manage/enroll/complete"},
      {"POST", "/v1/manage/exec"},
      {"POST", "/v1/manage/exec-stdin"},
      {"POST", "/v1/manage/files/plugin-stage"},
      {"POST", "/v1/manage/files/config-import"},
      {"POST", "/v1/manage/files/config-export"},
      {"POST", "/v1/manage/files/stats-export"},
      {"POST", "/v1/manage/process/start"},
      {"POST", "/v1/manage/process/stop"},
      {"GET", "/v1/manage/process/status"},
      {"GET", "/v1/manage/unknown"},
  };
  // The refusal points at one of the two texts above, so a row states which check must catch it,
  // not just that one does.
  struct Case {
    const char* name;
    s::Headers headers;
    const std::string* refusal;
  };
  // Where both Host and Origin are foreign the browser text is expected, so that check runs first.
  // The plane's own Origin is refused too: the header's presence decides, not its value. A good
  // Host followed by another is refused, so looking at the first one is not enough.
  const Case cases[] = {
      {"a rebound page's Host", {{"Host", "evil.example:9092"}}, &bad_host},
      {"a rebound name under the loopback literal", {{"Host", "127.0.0.1.nip.io:9092"}}, &bad_host},
      {"the loopback at another port", {{"Host", "127.0.0.1:9093"}}, &bad_host},
      {"an empty port", {{"Host", "localhost:"}}, &bad_host},
      {"an empty Host", {{"Host", ""}}, &bad_host},
      {"the plane's Host, then another", {{"Host", "127.0.0.1:9092"}, {"Host", "evil.example:9092"}}, &bad_host},
      {"a foreign Origin", {{"Origin", "http://evil.example:9092"}}, &browser},
      {"a rebound page's Origin and Host", {{"Host", "evil.example:9092"}, {"Origin", "http://evil.example:9092"}}, &browser},
      {"a null Origin", {{"Origin", "null"}}, &browser},
      {"the plane's own Origin", {{"Origin", "http://127.0.0.1:9092"}}, &browser},
      {"Sec-Fetch-Site alone", {{"Sec-Fetch-Site", "same-origin"}}, &browser},
      {"Sec-Fetch-Dest alone", {{"sec-fetch-dest", "empty"}}, &browser},
  };
  // 15 routes with 12 refusals each put 180 requests through one plane, far more than the 30 a
  // peer may send at once. Each must still get 403 and not 429, so this check stands before the
  // rate limit.
  for (const auto& [method, path] : routes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(method) + " " + path + ": " + c.name);
      auto r = p.call(method, path, "{}", c.headers);
      EXPECT_EQ(r.status, 403u);
      EXPECT_EQ(r.body, *c.refusal);
      EXPECT_TRUE(r.close) << "the body stays unread";
    }
    // Not refused for being a browser or naming another host.
    for (const s::Headers& fine : {s::Headers{{"Host", "localhost"}}, s::Headers{{"Host", "LOCALHOST:9092"}},
                                   s::Headers{{"Host", "[::1]:9092"}}, s::Headers{{"Sec-Fetch-Mode", "cors"}}}) {
      SCOPED_TRACE(std::string(method) + " " + path + ": " + fine.front().first + " " + fine.front().second);
      auto r = p.call(method, path, "{}", fine);
      // Just the two refusal texts are ruled out. The real answer depends on the route and, later
      // in the loop, on the peer's limit, which these requests do use up.
      EXPECT_NE(r.body, bad_host);
      EXPECT_NE(r.body, browser);
    }
  }
  // A probe without any Host (HTTP/1.0) is answered its health, nothing else.
  s::RequestHead bare{"GET", "/healthz", {}};
  // std::get throws if a body plan comes back, so this also shows that health is answered before
  // the body is considered.
  EXPECT_EQ(std::get<s::Reply>(s::before_body(p.state, p.peer, bare)).status, 200u);
  bare.path = "/v1/manage/status";
  EXPECT_EQ(std::get<s::Reply>(s::before_body(p.state, p.peer, bare)).body, bad_host);
  // The plane's own loopback enrolment (on a plane whose peer limit the
  // rows above did not spend): a token that authenticates.
  Plane q;
  // The new plane has its full limits, so both enrolment requests get through and the token can be
  // tried on a route that needs one.
  const std::string token = q.enrol();
  EXPECT_EQ(q.call("GET", "/v1/manage/status", {}, {{"Authorization", "Bearer " + token}}).status, 200u);
}

// The names a surface answers, by what it is bound to.
TEST(ManageServer, TheNamesOfABind) {
  namespace lg = quillmere::host::http_server::local_guard;
  // announced holds further names the surface was told to answer to; ok says whether the Host
  // value is accepted.
  struct Case {
    const char* address;
    std::vector<std::string> announced;
    const char* host;
    bool ok;
  };
  // A loopback bind answers to its own address and localhost, not to another 127.x address; a
  // specific outside address does not answer to localhost. A wildcard bind takes any address
  // literal, but of names just localhost and the announced ones, compared without case and in
  // full, so a longer name that begins with one fails. The port may be left out; "09092" and an
  // IPv6 address without brackets are refused.
  const Case cases[] = {
      {"127.0.0.1", {}, "127.0.0.1:9092", true},
      {"127.0.0.1", {}, "localhost:9092", true},
      {"127.0.0.1", {}, "127.0.0.2:9092", false},
      {"127.0.0.5", {}, "127.0.0.5", true},
      {"::1", {}, "[::1]:9092", true},
      {"::1", {}, "[::2]:9092", false},
      {"192.0.2.7", {}, "192.0.2.7:9092", true},
      {"192.0.2.7", {}, "localhost:9092", false},
      {"192.0.2.7", {}, "192.0.2.8:9092", false},
      {"0.0.0.0", {}, "192.0.2.8:9092", true},
      {"0.0.0.0", {}, "[2001:db8::1]:9092", true},
      {"0.0.0.0", {}, "localhost", true},
      {"0.0.0.0", {}, "evil.example:9092", false},
      {"::", {}, "203.0.113.9", true},
      {"0.0.0.0", {"Lab-Box.local"}, "lab-box.LOCAL:9092", true},
      {"0.0.0.0", {"lab-box.local"}, "lab-box.local.evil.example:9092", false},
      {"0.0.0.0", {}, "192.0.2.8:09092", false},
      {"0.0.0.0", {}, "2001:db8::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + c.host);
    EXPECT_EQ(lg::host_allowed(std::string_view(c.host), lg::bound(c.address, 9092, c.announced)), c.ok);
  }
}

TEST(ManageServer, DeclaredLengthAndCaps) {
  Plane p;
  // refused_cap is the limit expected in the refusal; without a value the request must go on to
  // the reading of its body.
  struct Case {
    const char* method;
    const char* path;
    const char* length;
    std::optional<std::uint64_t> refused_cap;
  };
  // 41943040 is 40 MiB, and 1114112 is 1 MiB plus 64 KiB; both are overstepped by one byte. The
  // default of 262144 holds for a GET as well. The larger cap follows from part of the path:
  // /x/files/config-import is no route of the plane but may still declare 1114112. A length that
  // is no number, is negative or does not fit 64 bits is not refused here.
  const Case cases[] = {
      {"POST", "/v1/manage/files/plugin-stage", "41943041", 41943040},
      {"POST", "/v1/manage/files/plugin-stage", "+41943040", std::nullopt},
      {"POST", "/v1/manage/exec-stdin", "1114113", 1114112},
      {"POST", "/x/files/config-import", "1114112", std::nullopt},
      {"GET", "/v1/manage/status", "300000", 262144},
      {"POST", "/v1/manage/exec", "abc", std::nullopt},
      {"POST", "/v1/manage/exec", "-1", std::nullopt},
      {"POST", "/v1/manage/exec", "99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    s::RequestHead head{c.method, c.path, {{"host", "127.0.0.1:9092"}, {"content-length", c.length}}};
    auto r = s::before_body(p.state, p.peer, head);
    SCOPED_TRACE(std::string(c.path) + " " + c.length);
    if (c.refused_cap) {
      ASSERT_TRUE(std::holds_alternative<s::Reply>(r));
      EXPECT_EQ(std::get<s::Reply>(r).status, 413u);
      std::string want = "{\"error\":\"body_too_large\",\"message\":\"request body exceeds max size (";
      want += std::to_string(*c.refused_cap);
      want += " bytes)\"}";
      EXPECT_EQ(std::get<s::Reply>(r).body, want);
    } else {
      // The plan carries its own cap, which Plane::call applies to the real size of the body, so a
      // length that could not be used does not lift the limit.
      EXPECT_TRUE(std::holds_alternative<s::BodyPlan>(r));
    }
  }
  // 5 seconds by default, and 60 where larger bodies are expected. As with the caps, part of the
  // path is enough to choose the longer time.
  EXPECT_EQ(s::body_deadline("/v1/manage/exec").count(), 5);
  EXPECT_EQ(s::body_deadline("/v1/manage/exec-stdin").count(), 60);
  EXPECT_EQ(s::body_deadline("/a/plugin-stage").count(), 60);
}

TEST(ManageServer, PeerLimitCountsOnlyRequestsWithoutBearer) {
  Plane p;
  // Unknown routes count as well. Thirty requests pass at once although the status reply gives 60
  // per minute for a peer, so the burst is smaller than the minute's allowance.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(p.call("GET", "/v1/manage/nothing").status, 404u);
  // The 31st request. Its code is wrong, but the answer is 429 and not 401: the limit is applied
  // before the code is looked up.
  auto limited = p.call("POST", "/v1/manage/enroll/complete", R"({"code":"x"})");
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.body,
            R"({"error":"rate_limited","message":"manage plane rate limit exceeded for this peer; retry later"})");
  // Health passes an empty bucket; a bearer of any spelling is not counted,
  // but only Bearer and bearer authenticate; Basic is counted.
  EXPECT_EQ(p.call("GET", "/healthz").status, 200u);
  EXPECT_EQ(p.call("GET", "/v1/manage/status", {}, {{"Authorization", "BEARER x"}}).status, 401u);
  EXPECT_EQ(p.call("GET", "/v1/manage/status", {}, {{"Authorization", "Basic x"}}).status, 429u);
}

// Takes one operator from start to revocation: the code, the token, the audit row, the status
// reply and the refusal once the token no longer counts.
TEST(ManageServer, EnrolAndStatus) {
  Plane p;
  auto start = p.call("POST", "/v1/manage/enroll/start", R"({"label":"  laptop ","ttl_secs":5000})");
  ASSERT_EQ(start.status, 200u) << start.body;
  auto sj = boost::json::parse(start.body).as_object();
  // The blanks around the label are trimmed.
  EXPECT_EQ(sj.at("label"), "laptop");
  auto pending = m::read_pending_enrolls(p.state.store);
  // The 5000 seconds asked for are cut to 3600 and not refused. The time left can be less by now,
  // hence the comparison with an upper bound.
  EXPECT_EQ(pending->at(0).expires_at_unix - m::wall_now() <= 3600, true);

  // A null label counts as not given, so the operator keeps the one set at the start, "laptop".
  auto done = p.call("POST", "/v1/manage/enroll/complete",
                     R"({"code":")" + std::string(sj.at("code").as_string()) + R"(","label":null})");
  ASSERT_EQ(done.status, 200u) << done.body;
  auto dj = boost::json::parse(done.body).as_object();
  EXPECT_EQ(dj.at("label"), "laptop");
  const std::string token(dj.at("token").as_string());
  // The enrolment leaves one audit row, without the token.
  const std::string audit = read_file(p.state.audit_path);
  // A piece of the row is searched for and not the whole, so fields outside it do not matter to
  // the test.
  EXPECT_NE(audit.find(R"("args":["manage-enroll","complete"],"decision":"allow","exit_code":0,)"
                       R"("confirm_source":"manage_operator","confirm_tier":"none","peer":"127.0.0.1:51234",)"
                       R"("stdin_present":false})"),
            std::string::npos)
      << audit;
  EXPECT_EQ(audit.find(token), std::string::npos);

  auto st = p.call("GET", "/v1/manage/status", {}, {{"Authorization", "bearer " + token}});
  ASSERT_EQ(st.status, 200u) << st.body;
  const std::string id(dj.at("operator_id").as_string());
  // The operator id is put in from the enrolment reply. The rest is fixed text, so a changed
  // limit, route list or key order shows up here.
  EXPECT_EQ(st.body, R"({"authenticated_as":")" + id +
                         R"(","default_port":9092,"limits":{"enroll_fail_max":8,"max_body_default":262144,)"
                         R"("max_stdin_bytes":1048576,"operator_per_min":900,"peer_per_min":60},"ok":true,)"
                         R"("operators_active":1,"operators_total":1,"p4":{"files":["POST /v1/manage/files/config-export",)"
                         R"("POST /v1/manage/files/config-import","POST /v1/manage/files/stats-export",)"
                         R"("POST /v1/manage/files/plugin-stage"],"process":["POST /v1/manage/process/start",)"
                         R"("POST /v1/manage/process/stop","GET /v1/manage/process/status"]},)"
                         R"("peer":"127.0.0.1:51234","plane":"manage"})");
  // The result has two layers: the call succeeded, and it found an operator to revoke.
  ASSERT_TRUE(*m::revoke_operator(p.state.store, id));
  st = p.call("GET", "/v1/manage/status", {}, {{"Authorization", "Bearer " + token}});
  // The revocation takes effect with the next request on the same state. The text differs from the
  // one for a missing token, since a token was given.
  EXPECT_EQ(st.body, R"({"error":"unauthorized","message":"invalid, revoked, or non-manage credential"})");
}

TEST(ManageServer, AuthorizationForms) {
  Plane p;
  const std::string token = p.enrol();
  const std::string missing = R"({"error":"unauthorized","message":"missing manage operator Bearer token"})";
  struct Case {
    std::string value;
    unsigned status;
  };
  // Extra blanks before the token and a trailing space or tab are dropped, but a trailing control
  // character is not and spoils the token. The scheme with nothing after it, or with blanks alone,
  // is no token.
  const Case cases[] = {
      {"Bearer " + token, 200},  {"bearer " + token + " \t", 200}, {"BEARER " + token, 401},
      {"Bearer    ", 401},       {"Bearer", 401},                  {"Bearer  " + token, 200},
      {"Bearer " + token + "\x01", 401},
  };
  for (const auto& c : cases) {
    auto r = p.call("GET", "/v1/manage/status", {}, {{"Authorization", c.value}});
    EXPECT_EQ(r.status, c.status) << c.value;
  }
  // The text for a missing token, not for an invalid one: the upper-case scheme is not recognised,
  // so what follows it is not tried as a token.
  EXPECT_EQ(p.call("GET", "/v1/manage/status", {}, {{"Authorization", "BEARER x"}}).body, missing);
}

TEST(ManageServer, EnrolStartOnlyForADirectLocalPeerOfTheSameUser) {
  // The host's command for its operator, by its path: the peer may be anywhere.
  const std::string local_only = R"({"error":"local_only","message":"enroll/start over HTTP is loopback-only; use `)" +
                                 quillmere::host::program_command("manage enroll-start") + R"(` on the host"})";
  // uid is what the lookup of the connection's owner will answer; without a value no owner was
  // found.
  struct Case {
    const char* remote;
    s::Headers headers;
    std::optional<uid_t> uid;
    unsigned status;
  };
  // The plane runs as uid 1000, so 65534 is another user, and an unknown owner is refused like a
  // foreign one. The mapped loopback address does not pass. One forwarding header is enough for a
  // refusal, whatever its value or case, because a local proxy may be passing on a request from
  // elsewhere.
  const Case cases[] = {
      {"127.0.0.1:5", {}, 1000, 200},
      {"[::1]:5", {}, 1000, 200},
      {"192.0.2.7:5", {}, 1000, 403},
      {"::ffff:127.0.0.1:5", {}, 1000, 403},
      {"127.0.0.1:5", {}, 65534, 403},
      {"127.0.0.1:5", {}, std::nullopt, 403},
      {"127.0.0.1:5", {{"X-Forwarded-For", "203.0.113.9"}}, 1000, 403},
      {"127.0.0.1:5", {{"via", "1.1 proxy"}}, 1000, 403},
      {"127.0.0.1:5", {{"Forwarded", "for=x"}}, 1000, 403},
      {"127.0.0.1:5", {{"X-Real-IP", "x"}}, 1000, 403},
  };
  // A new plane per row keeps the limits used by one row away from the next.
  for (const auto& c : cases) {
    Plane p;
    p.peer = *s::parse_peer(c.remote);
    p.state.peer_uid = [uid = c.uid](const s::Peer&) { return uid; };
    auto r = p.call("POST", "/v1/manage/enroll/start", {}, c.headers);
    EXPECT_EQ(r.status, c.status) << c.remote;
    if (c.status == 403) {
      // One text for each reason, so the client does not learn which condition failed.
      EXPECT_EQ(r.body, local_only);
    }
  }
}

TEST(ManageServer, EnrolBodiesAndLimits) {
  Plane p;
  struct Case {
    const char* path;
    const char* body;
    unsigned status;
  };
  // A body of blanks is an error, unlike no body at all, which the start below accepts. Wrong
  // types, a negative ttl and repeated keys are 400. A well-formed code that was not issued is
  // 401: the request was understood, but the code is not valid.
  const Case cases[] = {
      {"/v1/manage/enroll/start", "  ", 400},
      {"/v1/manage/enroll/start", R"({"ttl_secs":-1})", 400},
      {"/v1/manage/enroll/start", R"({"label":1})", 400},
      {"/v1/manage/enroll/start", R"({"label":"a","label":"b"})", 400},
      {"/v1/manage/enroll/complete", "", 400},
      {"/v1/manage/enroll/complete", R"({"label":"x"})", 400},
      {"/v1/manage/enroll/complete", R"({"code":"AAAAAAAA"})", 401},
  };
  for (const auto& c : cases) EXPECT_EQ(p.call("POST", c.path, c.body).status, c.status) << c.body;
  // Defaults: 900 s and the label `operator`.
  Plane q;
  // On a second plane, so that the starts refused above cannot take anything from the five counted
  // here.
  auto r = q.call("POST", "/v1/manage/enroll/start");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(boost::json::parse(r.body).at("label"), "operator");
  // The clock may pass a full second between the request and this line, so 899 is accepted beside
  // 900.
  const auto e = m::read_pending_enrolls(q.state.store)->at(0).expires_at_unix - m::wall_now();
  EXPECT_TRUE(e >= 899 && e <= 900) << e;
  // Five starts at once, the sixth refused.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(q.call("POST", "/v1/manage/enroll/start").status, 200u);
  // The first start above and the four in the loop make five. The message names enroll/start,
  // which tells this limit apart from the general one for peers, still far from its 30.
  auto sixth = q.call("POST", "/v1/manage/enroll/start");
  EXPECT_EQ(sixth.body, R"({"error":"rate_limited","message":"enroll/start rate limit exceeded; retry later"})");
}

// The valid code is issued before the failures begin, so its refusal at the end can come from the
// lock alone.
TEST(ManageServer, EighthBadCodeLocksThePeerEvenForAValidCode) {
  Plane p;
  auto start = p.call("POST", "/v1/manage/enroll/start");
  const std::string code(boost::json::parse(start.body).at("code").as_string());
  // The eighth failure is still answered 401; the lock shows from the next attempt on. Eight is
  // the enroll_fail_max that the status reply names.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(p.call("POST", "/v1/manage/enroll/complete", R"({"code":"ZZZZZZZZ"})").status, 401u) << i;
  // The lock is checked before the code, so a peer that has guessed too often gets no further even
  // with a right one.
  auto locked = p.call("POST", "/v1/manage/enroll/complete", R"({"code":")" + code + "\"}");
  EXPECT_EQ(locked.body,
            R"({"error":"enroll_locked","message":"too many failed enroll attempts from this peer; try again later"})");
}

// Uses real sockets, because the lookup asks the system which user owns the connection's other
// end. The same port is looked up twice, while the client is connected and after it has closed.
TEST(ManageServer, PeerSocketOwnerIsFoundForALiveConnection) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the kernel picks a free one; getsockname then writes it into sa,
  // which connect needs below.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  // The backlog lets the connection complete before accept is called.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The client's own port is wanted here, since that is what a server sees as its peer.
  sockaddr_in mine{};
  len = sizeof mine;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len);
  const std::uint16_t port = ntohs(mine.sin_port);
  auto uid = s::peer_socket_uid(*s::parse_peer("127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(uid.has_value());
  // The client socket was opened by this process, so its owner is the effective user.
  EXPECT_EQ(*uid, ::geteuid());
  // Once the client has closed first, its port lingers in TIME_WAIT, listed
  // with uid 0: that is no live peer and must not vouch for one.
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ::close(client);
  char byte;
  // A read of 0 means the client's close has arrived. The client has thus closed first, and its
  // side is the one that goes into TIME_WAIT once the accepted socket is closed as well.
  EXPECT_EQ(::read(accepted, &byte, 1), 0);
  ::close(accepted);
  EXPECT_FALSE(s::peer_socket_uid(*s::parse_peer("127.0.0.1:" + std::to_string(port))).has_value());
  ::close(listener);
  // No socket there: the lookup finds nothing (and enrolment refuses).
  EXPECT_FALSE(s::peer_socket_uid(*s::parse_peer("127.0.0.1:1")).has_value());
}

}  // namespace

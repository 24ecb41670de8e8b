// `POST /mcp` through the gateway's router, each row of the forward's
// failure table with its status, body and warning, against a real identity
// store, gateway.toml, an in-memory keychain and a scripted loopback worker.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "host/approval/cli/approval_decide.hpp"
#include "host/command_hint.hpp"
#include "host/gateway/config.hpp"
#include "host/gateway/server.hpp"
#include "host/http_server/http_server.hpp"
#include "host/http_transport/http_transport.hpp"
#include "host/secrets/keychain.hpp"
#include "host/local_oauth/error.hpp"
#include "host/local_oauth/tokens.hpp"
#include "tests/host/secrets/secrets_fixture.hpp"

namespace gw = quillmere::host::gateway::server;
namespace hs = quillmere::host::http_server;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using quillmere::test::read_file;
using quillmere::test::write_file;
namespace fs = std::filesystem;

namespace {

class StringBody final : public hs::Body {
 public:
  explicit StringBody(std::string body) : body_(std::move(body)) {}
  asio::awaitable<std::expected<std::string, hs::BodyError>> read(std::optional<std::uint64_t> limit) override {
    if (limit && body_.size() > *limit) co_return std::unexpected(hs::BodyError{hs::BodyError::Kind::too_large, ""});
    co_return std::exchange(body_, std::string());
  }
  std::optional<std::uint64_t> content_length() const override { return body_.size(); }

 private:
  std::string body_;
};

// Tokens the test hands out, each standing for one principal.
class TableAuthenticator final : public gw::GatewayAuthenticator {
 public:
  std::map<std::string, gw::GatewayPrincipal> tokens;
  asio::awaitable<gw::AuthOutcome> authenticate(std::optional<std::string> bearer) override {
    if (!bearer) co_return gw::AuthOutcome{std::nullopt, false};
    auto it = tokens.find(*bearer);
    if (it == tokens.end()) co_return gw::AuthOutcome{std::nullopt, true};
    co_return gw::AuthOutcome{it->second, true};
  }
};

// One loopback listener answering every request with `reply`, keeping what
// came; with `keep_alive`, a connection is served until its client closes it,
// else closed after one answer (which says so).
class Worker {
 public:
  explicit Worker(std::string reply, bool keep_alive = false) : reply_(std::move(reply)) {
    // One that closes after its answer says so, as HTTP/1.1 asks.
    if (!keep_alive) reply_.insert(reply_.find("\r\n") + 2, "Connection: close\r\n");
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, keep_alive] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        bool counted = false;
        for (bool more = true; more && !stop_;) {
          std::string got;
          char buf[8192];
          more = false;
          for (;;) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, keep_alive ? 50 : 300) <= 0) {
              if (keep_alive && got.empty() && !stop_) continue;
              break;
            }
            auto n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
            if (got.find("\r\n\r\n") != std::string::npos && got.ends_with("}")) {
              more = keep_alive;
              break;
            }
          }
          {
            std::lock_guard l(mu_);
            seen_.push_back(got);
          }
          if (!got.empty() && !std::exchange(counted, true)) ++connections_;
          if (more || !keep_alive) ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        }
        ::close(c);
      }
    });
  }
  ~Worker() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // The connections that carried a request (probes left out).
  int connections() const { return connections_; }
  // What each connection sent, leaving out the probes that connect and
  // close without a byte.
  std::vector<std::string> seen() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& s : seen_)
      if (!s.empty()) out.push_back(s);
    return out;
  }

 private:
  std::string reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

constexpr std::string_view kAudience = "https://gw.example.test/mcp";
constexpr std::string_view kIssuer = "https://idp.example.test";
constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";

struct Answer {
  unsigned status = 0;
  hs::Headers headers;
  std::string body;
  std::string log;
  std::optional<std::string> header(std::string_view name) const {
    auto v = hs::find_header(headers, name);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  }
};

class GatewayForward : public quillmere::test::SecretsTest {
 protected:
  static void SetUpTestSuite() {
    if (!quillmere::common::log::installed()) quillmere::common::log::install(std::nullopt);
  }
  void SetUp() override {
    SecretsTest::SetUp();
    write_file(config_dir() / "identities" / "alice.toml",
               "kind = \"human\"\nremote_profile_id = \"alice-r\"\n\n[[oidc_subjects]]\niss = \"https://idp.example.test\"\n"
               "sub = \"s-alice\"\n");
    write_file(config_dir() / "identities" / "nopin.toml",
               "kind = \"human\"\n\n[[oidc_subjects]]\niss = \"https://idp.example.test\"\nsub = \"s-nopin\"\n");
    write_file(config_dir() / "profiles" / "alice-r.toml", "kind = \"instance\"\nidentity_id = \"alice\"\nlocalhost = false\n");
    auth_ = std::make_shared<TableAuthenticator>();
    auth_->tokens["t-alice"] = {std::string(kIssuer), "s-alice", std::string(kAudience), "convenience"};
    auth_->tokens["t-other-aud"] = {std::string(kIssuer), "s-alice", "https://other.test/mcp", "convenience"};
    auth_->tokens["t-other-iss"] = {"https://evil.test", "s-alice", std::string(kAudience), "convenience"};
    auth_->tokens["t-stranger"] = {std::string(kIssuer), "s-nobody", std::string(kAudience), "convenience"};
  }

  void route_to(std::uint16_t port) {
    gw::GatewayConfig c = config();
    c.workers = {{"alice-r", "http://127.0.0.1:" + std::to_string(port) + "/"}};
    ASSERT_TRUE(gw::save_gateway_config(config_dir(), c).has_value());
  }
  void store_bearer(std::string value) {
    namespace kc = quillmere::host::secrets::keychain;
    ASSERT_TRUE(kc::HttpTransportTokenItem(quillmere::host::http_transport::token_item_name("alice-r")).store(value));
  }
  gw::GatewayConfig config() const {
    gw::GatewayConfig c;
    c.enabled = true;
    c.port = 9090;
    c.auth_mode = gw::GatewayAuthMode::Oidc;
    c.issuer = std::string(kIssuer);
    c.audience = " " + std::string(kAudience) + " ";
    return c;
  }
  std::shared_ptr<gw::GatewayState> state() {
    if (!state_) {
      state_ = gw::build_route_state(config_dir(), config(), auth_, nullptr);
      // The stand-in workers are sockets of this test process, which serves
      // no configuration directory: they count as this installation's.
      state_->serves_here = [](std::uint16_t) { return true; };
    }
    return state_;
  }

  Answer post(std::optional<std::string> token, std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
              std::string target = "/mcp") {
    hs::Request req;
    req.method = "POST";
    req.target = target;
    req.path = target.substr(0, target.find('?'));
    if (target.find('?') != std::string::npos) req.query = target.substr(target.find('?') + 1);
    req.headers = {{"Host", "gw.example.test"}, {"Content-Type", "application/json"}};
    if (token) req.headers.emplace_back("Authorization", "Bearer " + *token);
    req.remote = "203.0.113.7:40000";
    StringBody body_reader(std::move(body));
    testing::internal::CaptureStderr();
    auto shared = state();
    std::string client_ip = "203.0.113.7";
    auto fut = asio::co_spawn(loop_, gw::handle_request(std::move(shared), std::move(client_ip), req, body_reader),
                              asio::use_future);
    auto response = fut.get();
    Answer a;
    a.log = testing::internal::GetCapturedStderr();
    auto& reply = std::get<hs::Reply>(response);
    a.status = reply.status;
    a.headers = reply.headers;
    a.body = reply.body;
    return a;
  }

  std::shared_ptr<TableAuthenticator> auth_;
  std::shared_ptr<gw::GatewayState> state_;
  // The connection's event loop, running for the whole test as a serving
  // gateway's does: kept worker connections live on it, and a worker that
  // closes one is noticed while it runs.
  asio::io_context loop_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{asio::make_work_guard(loop_)};
  std::thread runner_{[this] { loop_.run(); }};

 public:
  ~GatewayForward() override {
    guard_.reset();
    loop_.stop();
    runner_.join();
  }
};

TEST_F(GatewayForward, RefusalsBeforeAnyWorker) {
  struct Case {
    const char* what;
    std::optional<std::string> token;
    std::string body;
    unsigned status;
    std::string answer;
    bool challenge;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"body over 1 MiB", "t-alice", std::string(1048577, 'a'), 413, R"({"error":"payload_too_large"})", false, ""},
      {"no token", std::nullopt, "{}", 401, R"({"error":"unauthorized"})", true, ""},
      // The bearer is judged before the body is read: the same answer,
      // whatever size of body comes with it.
      {"no token, body over 1 MiB", std::nullopt, std::string(1048577, 'a'), 401, R"({"error":"unauthorized"})", true,
       ""},
      {"refused token, body over 1 MiB", "nope", std::string(1048577, 'a'), 401, R"({"error":"unauthorized"})", false,
       ""},
      {"refused token", "nope", "{}", 401, R"({"error":"unauthorized"})", false, ""},
      {"another audience", "t-other-aud", "{}", 401, R"({"error":"unauthorized"})", false, "class=aud_mismatch"},
      {"another issuer", "t-other-iss", "{}", 401, R"({"error":"unauthorized"})", false, "class=iss_mismatch"},
      {"unknown subject", "t-stranger", "{}", 403, R"({"error":"forbidden"})", false, "reason=unknown_subject"},
  };
  for (const auto& c : cases) {
    auto a = post(c.token, c.body);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, c.answer) << c.what;
    EXPECT_EQ(a.header("www-authenticate").has_value(), c.challenge) << c.what;
    if (c.challenge) {
      EXPECT_EQ(*a.header("www-authenticate"),
                "Bearer resource_metadata=\"https://gw.example.test/.well-known/oauth-protected-resource\"");
    }
    if (!c.log.empty()) {
      EXPECT_NE(a.log.find(c.log), std::string::npos) << c.what << ": " << a.log;
    }
    if (c.token) {
      EXPECT_EQ(a.log.find(*c.token), std::string::npos) << "a token in the log: " << a.log;
    }
  }
}

TEST_F(GatewayForward, TheFailBucketCountsOnlyRefusedBearers) {
  // 120 refused bearers from one address, then 429; a bearer that
  // authenticates is not charged and goes on (here to its 403).
  for (int i = 0; i < 120; ++i) ASSERT_EQ(post("nope").status, 401u) << i;
  auto limited = post("nope");
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.header("retry-after"), "60");
  EXPECT_EQ(post(std::nullopt).status, 429u);
  EXPECT_EQ(post("t-stranger").status, 403u);
}

TEST_F(GatewayForward, NoRouteNoBearerNoWorker) {
  // The pinned profile has no row and reconcile gives it none (no localhost).
  auto unrouted = post("t-alice");
  EXPECT_EQ(unrouted.status, 502u);
  EXPECT_EQ(unrouted.body, R"({"error":"worker_not_attached","message":"no upstream configured for the resolved profile; start the worker and add a [[workers]] row"})");
  EXPECT_NE(unrouted.log.find("gateway: no worker upstream configured"), std::string::npos) << unrouted.log;
  EXPECT_NE(unrouted.log.find("profile_id=alice-r"), std::string::npos) << unrouted.log;

  Worker worker{std::string(kOk)};
  route_to(worker.port());
  auto no_bearer = post("t-alice");
  EXPECT_EQ(no_bearer.status, 502u);
  // It names what gives a worker profile its bearer (`transport http
  // enable` does not: it serves one profile of its own).
  // The command lines name this program by its path (a build run from its
  // tree is on no PATH) and this configuration directory.
  const auto line = [&](std::string_view words) {
    return quillmere::host::command_in(config_dir(), words);
  };
  EXPECT_EQ(no_bearer.body,
            R"({"error":"bad_gateway","message":"worker profile 'alice-r' has no HTTP bearer; run `)" +
                line("transport gateway reconcile --confirm") + "` (or `" + line("identity ensure-remote <id>") +
                R"(` for the person it serves) to give it one"})");
  EXPECT_NE(no_bearer.log.find("gateway: worker profile has no http transport bearer"), std::string::npos);

  store_bearer("worker-bearer-1");
  auto ok = post("t-alice", "{\"x\":1}", "/mcp?x=1");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, "{\"ok\":true}");
  ASSERT_EQ(worker.seen().size(), 1u);
  EXPECT_TRUE(worker.seen()[0].starts_with("POST /mcp?x=1 HTTP/1.1\r\n")) << worker.seen()[0];
  EXPECT_NE(worker.seen()[0].find("authorization: Bearer worker-bearer-1\r\n"), std::string::npos);
  EXPECT_EQ(worker.seen()[0].find("t-alice"), std::string::npos);

  // The worker gone (its port closed, and this test binary is no host
  // executable, so nothing starts): 502 and "gateway proxy failed".
  std::uint16_t dead = 0;
  {
    Worker gone{std::string(kOk)};
    dead = gone.port();
  }
  route_to(dead);
  auto down = post("t-alice");
  EXPECT_EQ(down.status, 502u);
  EXPECT_EQ(down.body, R"({"error":"bad_gateway","message":"worker upstream request failed"})");
  EXPECT_NE(down.log.find("gateway proxy failed"), std::string::npos) << down.log;
  EXPECT_EQ(down.log.find("worker-bearer-1"), std::string::npos);
}

TEST_F(GatewayForward, WorkerAnswersComeBackAndARowEditIsUsedNext) {
  store_bearer("worker-bearer-2");
  Worker not_found{"HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nnope!\r\n0\r\n\r\n"};
  Worker fine{std::string(kOk)};
  route_to(not_found.port());
  auto a = post("t-alice");
  EXPECT_EQ(a.status, 404u);
  EXPECT_EQ(a.body, "nope!");
  EXPECT_FALSE(a.header("transfer-encoding").has_value());
  // Past the file system's timestamp granularity.
  std::this_thread::sleep_for(50ms);
  route_to(fine.port());
  EXPECT_EQ(post("t-alice").status, 200u);
  EXPECT_EQ(fine.seen().size(), 1u);
}

// Requests riding a kept-alive worker connection are routed without a trip
// to the blocking pool, from what was read before: every change to the
// identity, its profile or the route table is still seen by the next one.
TEST_F(GatewayForward, AKeptAliveWorkerConnectionStillSeesEveryChange) {
  store_bearer("worker-bearer-4");
  Worker worker{std::string(kOk), true};
  route_to(worker.port());
  const std::string alice =
      "kind = \"human\"\nremote_profile_id = \"alice-r\"\n\n[[oidc_subjects]]\niss = \"https://idp.example.test\"\n"
      "sub = \"s-alice\"\n";
  const std::string profile = "kind = \"instance\"\nidentity_id = \"alice\"\nlocalhost = false\n";
  EXPECT_EQ(post("t-alice").status, 200u);
  EXPECT_EQ(post("t-alice").status, 200u);
  EXPECT_EQ(worker.connections(), 1) << "the second request rides the first one's connection";

  struct Change {
    const char* what;
    std::filesystem::path file;
    std::string text;
    unsigned status;
  };
  const std::vector<Change> changes = {
      {"identity disabled", config_dir() / "identities" / "alice.toml", "status = \"disabled\"\n" + alice, 403},
      {"subject unbound", config_dir() / "identities" / "alice.toml",
       "kind = \"human\"\nremote_profile_id = \"alice-r\"\n", 403},
      {"pin removed", config_dir() / "identities" / "alice.toml",
       "kind = \"human\"\n\n[[oidc_subjects]]\niss = \"https://idp.example.test\"\nsub = \"s-alice\"\n", 403},
      {"profile bound to another identity", config_dir() / "profiles" / "alice-r.toml",
       "kind = \"instance\"\nidentity_id = \"bob\"\nlocalhost = false\n", 403},
      {"profile made a template", config_dir() / "profiles" / "alice-r.toml",
       "kind = \"template\"\nlocalhost = false\n", 403},
  };
  int round = 0;
  for (const auto& c : changes) {
    const std::string original = c.file.filename() == "alice.toml" ? alice : profile;
    write_file(c.file, c.text);
    EXPECT_EQ(post("t-alice").status, c.status) << c.what;
    // Back as it was (one byte longer each time, so the change shows
    // whatever the file system's timestamp granularity).
    write_file(c.file, original + std::string(static_cast<std::size_t>(++round), '\n'));
    EXPECT_EQ(post("t-alice").status, 200u) << "after " << c.what;
  }

  // A route row moved to another worker is followed at once (past the file
  // system's timestamp granularity).
  Worker next{std::string(kOk), true};
  std::this_thread::sleep_for(50ms);
  route_to(next.port());
  EXPECT_EQ(post("t-alice").status, 200u);
  EXPECT_EQ(next.seen().size(), 1u);
}

// With the built-in authorization server, the token store is one of the
// files a relayed request looks at: a token revoked or issued by another
// process (an identity command, a sign-in) is judged by the next request,
// also on a kept-alive worker connection.
TEST_F(GatewayForward, ATokenRevokedElsewhereIsRefusedByTheNextRequest) {
  namespace lo = quillmere::host::local_oauth;
  const std::string iss(lo::kLocalIssuerUrl);
  write_file(config_dir() / "identities" / "alice.toml",
             "kind = \"human\"\nremote_profile_id = \"alice-r\"\n\n[[oidc_subjects]]\niss = \"" + iss +
                 "\"\nsub = \"alice\"\n");
  store_bearer("worker-bearer-5");
  Worker worker{std::string(kOk), true};
  route_to(worker.port());
  auto mint = [&](lo::LocalOAuthServer& server) {
    const std::string token = "qmlo1.alice." + server.random_token(32).value();
    EXPECT_TRUE(server.update_issued_tokens([&](lo::IssuedTokenState& s) {
      s.access[lo::sha256_hex(token)] = lo::AccessTokenRecord{"alice", std::string(kAudience), 4'000'000'000u, "qmc_x",
                                                              "convenience", ""};
    }));
    return token;
  };
  auto runtime = lo::open_issued_token_store(config_dir());
  gw::GatewayConfig c = config();
  c.auth_mode = gw::GatewayAuthMode::LocalOauth;
  state_ = gw::build_route_state(config_dir(), c, std::make_shared<gw::LocalOAuthAuthenticator>(c.audience, runtime),
                                 runtime);
  state_->serves_here = [](std::uint16_t) { return true; };

  const std::string token = mint(*runtime);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(post(token).status, 200u) << i;
  EXPECT_EQ(worker.connections(), 1);

  // Another process's server object, as an identity command or a sign-in
  // handled elsewhere would have.
  auto elsewhere = lo::open_issued_token_store(config_dir());
  const std::string second = mint(*elsewhere);
  EXPECT_EQ(post(second).status, 200u);
  EXPECT_EQ(post(token).status, 200u);
  ASSERT_EQ(lo::revoke_identity_tokens(*elsewhere, "alice").value(), 2u);
  EXPECT_EQ(post(token).status, 401u);
  EXPECT_EQ(post(second).status, 401u);
  EXPECT_EQ(worker.seen().size(), 5u);
}

// A worker port held by a listener that is not this installation's worker:
// nothing is sent to it, and the caller is told what holds the port rather
// than that a relay failed.
TEST_F(GatewayForward, AWorkerPortHeldByAnotherListenerGetsNothingAndIsNamed) {
  store_bearer("worker-bearer-3");
  struct Case {
    const char* what;
    std::optional<unsigned> owner;
    bool serves_here;
    std::string holder;
    std::string log;
  };
  const Case cases[] = {
      {"another user's listener", 65534, true, "another user's listener", "uid=65534"},
      {"another installation's listener", std::nullopt, false, "a listener that is not this gateway's worker",
       "another configuration directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Worker worker{std::string(kOk)};
    route_to(worker.port());
    const auto owner = c.owner.value_or(::getuid());
    state()->server_end_owner = [owner](const gw::ConnectionEnds&) { return std::optional<unsigned>(owner); };
    state()->serves_here = [serves = c.serves_here](std::uint16_t) { return serves; };
    auto a = post("t-alice");
    EXPECT_EQ(a.status, 502u);
    EXPECT_EQ(a.body, R"({"error":"bad_gateway","message":"worker port )" + std::to_string(worker.port()) +
                          " is held by " + c.holder +
                          R"J(; nothing was sent to it (free the port, or give the worker another one in gateway.toml)"})J");
    EXPECT_NE(a.log.find("port=" + std::to_string(worker.port())), std::string::npos) << a.log;
    EXPECT_NE(a.log.find(c.log), std::string::npos) << a.log;
    EXPECT_EQ(a.log.find("worker-bearer-3"), std::string::npos);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(worker.seen().empty());
  }
}

// The caller's identity record or pinned profile cannot be read on this
// side: a server failure with its class, not a refusal of the caller; a
// record or profile that is not there (or not the caller's) stays a refusal.
// A subject that no readable record binds may be bound by the one that
// cannot be read: that too is this side's failure.
TEST_F(GatewayForward, AStoreThatCannotBeReadIsAServerFailure) {
  const fs::path profile = config_dir() / "profiles" / "alice-r.toml";
  const fs::path person = config_dir() / "identities" / "alice.toml";
  const std::string person_text = read_file(person);
  const std::string profile_text = read_file(profile);
  const std::string unavailable =
      R"({"error":"store_unavailable","message":"the gateway cannot read the identity or profile store; see its log"})";
  const std::string forbidden = R"({"error":"forbidden"})";
  const auto in_place_of = [](const fs::path& file, auto make) {
    return [file, make] {
      fs::remove_all(file);
      make(file);
    };
  };
  const auto not_toml = [](const fs::path& f) { write_file(f, "kind = \"instance\nidentity_id = [\n"); };
  const auto directory = [](const fs::path& f) { fs::create_directories(f); };
  const auto fifo = [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); };
  const auto gone = [](const fs::path&) {};
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string token;
    unsigned status;
    std::string answer;
    std::string log;
  };
  const Case cases[] = {
      {"profile not TOML", in_place_of(profile, not_toml), "t-alice", 503, unavailable, "reason=store_unavailable"},
      {"a directory in the profile's place", in_place_of(profile, directory), "t-alice", 503, unavailable,
       "reason=store_unavailable"},
      {"profile gone", in_place_of(profile, gone), "t-alice", 403, forbidden, "reason=no_remote_profile"},
      {"another identity's profile",
       [&] { write_file(profile, "kind = \"instance\"\nidentity_id = \"bob\"\nlocalhost = false\n"); }, "t-alice", 403,
       forbidden, "reason=no_remote_profile"},
      {"identity record not TOML", in_place_of(person, not_toml), "t-alice", 503, unavailable,
       "reason=store_unavailable"},
      {"identity record not valid", [&] { write_file(person, "kind = \"robot\"\n"); }, "t-alice", 503, unavailable,
       "reason=store_unavailable"},
      {"a directory in the identity record's place", in_place_of(person, directory), "t-alice", 503, unavailable,
       "reason=store_unavailable"},
      {"a FIFO in the identity record's place", in_place_of(person, fifo), "t-alice", 503, unavailable,
       "reason=store_unavailable"},
      {"identity record gone", in_place_of(person, gone), "t-alice", 403, forbidden, "reason=unknown_subject"},
      {"a stranger while a record cannot be read", in_place_of(person, not_toml), "t-stranger", 503, unavailable,
       "reason=store_unavailable"},
      {"a stranger while every record is read", [] {}, "t-stranger", 403, forbidden, "reason=unknown_subject"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(person);
    fs::remove_all(profile);
    write_file(person, person_text);
    write_file(profile, profile_text);
    c.make();
    auto a = post(c.token);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    EXPECT_NE(a.log.find(c.log), std::string::npos) << a.log;
  }
}

}  // namespace

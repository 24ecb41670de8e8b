// The issued-token store shared by processes: the OAuth harness (a process of
// its own) and this test process, each with its own server object, on one
// configuration directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <boost/json.hpp>

#include <regex>

#include "host/file_lock.hpp"
#include "host/gateway/oauth_endpoints.hpp"
#include "host/local_oauth/accounts.hpp"
#include "host/local_oauth/clients.hpp"
#include "host/local_oauth/grants.hpp"
#include "host/local_oauth/password.hpp"
#include "host/local_oauth/tokens.hpp"
#include "host/local_oauth/totp.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/oauth_listener.hpp"
#include "tests/support/process.hpp"
#include "tests/support/soft_authenticator.hpp"
#include "tests/support/tempdir.hpp"

extern char** environ;

namespace lo = quillmere::host::local_oauth;
namespace fs = std::filesystem;
using quillmere::test::http_call;

namespace {

// A child process with its standard output on a pipe; killed (SIGTERM) and
// reaped when dropped.
class OauthProcessesChild {
 public:
  explicit OauthProcessesChild(const std::vector<std::string>& argv, const std::string& stderr_file = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (!stderr_file.empty())
      posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~OauthProcessesChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(out_);
  }
  // The first line the child prints.
  std::string line() {
    std::string s;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') s += c;
    return s;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

constexpr std::string_view kOAuthProcessesPassword = "correct horse battery";

// Ann's account with a one-iteration password hash (the check reads the count).
lo::LocalAuthUser oauth_processes_ann() {
  lo::LocalAuthUser ann = lo::new_local_user("ann");
  ann.login = "ann@example.com";
  const std::uint8_t salt[4] = {1, 2, 3, 4};
  std::array<std::uint8_t, lo::password::kKeyBytes> key{};
  lo::password::pbkdf2_hmac_sha256(kOAuthProcessesPassword, salt, 1, key);
  ann.password_hash = "pbkdf2$1$01020304$" + lo::hex_lower(key);
  return ann;
}

class OAuthProcesses : public ::testing::Test {
 protected:
  quillmere::test::TempDir tmp;
  std::unique_ptr<OauthProcessesChild> harness;
  std::uint16_t port = 0;
  std::string audience;
  std::shared_ptr<lo::LocalOAuthServer> server;  // this process's own

  void SetUp() override {
    fs::create_directories(tmp / "identities");
    std::ofstream(tmp / "identities" / "ann.toml") << "kind = \"human\"\nstatus = \"active\"\n";
    harness = std::make_unique<OauthProcessesChild>(std::vector<std::string>{QUILLMERE_OAUTH_HARNESS, tmp.path().string()},
                                      (tmp / "harness.log").string());
    port = static_cast<std::uint16_t>(std::stoi(harness->line()));
    audience = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    server = lo::open_issued_token_store(tmp.path());
  }

  lo::TokenResponse family() { return lo::start_token_family(*server, "ann", audience, "", "convenience").value(); }

  int bearer(const std::string& token) {
    return http_call(port, "POST", "/test/bearer", "", "", {{"Authorization", "Bearer " + token}}).status;
  }
  quillmere::test::HttpAnswer refresh_via_harness(const std::string& token) {
    return http_call(port, "POST", "/oauth/token", "grant_type=refresh_token&refresh_token=" + token,
                     "application/x-www-form-urlencoded");
  }
};

}  // namespace

TEST_F(OAuthProcesses, OneRefreshTokenPresentedByTwoProcessesAtOnce) {
  std::size_t reuse_lines = 0;
  for (int round = 0; round < 5; ++round) {
    const lo::TokenResponse first = family();
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto remote = std::async(std::launch::async, [&] {
      start.wait();
      return refresh_via_harness(*first.refresh_token);
    });
    go.set_value();
    auto local = lo::refresh_grant(*server, *first.refresh_token, "", {});
    const quillmere::test::HttpAnswer answer = remote.get();

    // Exactly one process consumed the token; the other took the reuse path
    // (and revoked the family, so the consumer's new pair may not even be
    // minted).
    const bool local_reuse = !local && local.error().kind == lo::LocalOAuthError::Kind::RefreshReuse;
    const std::string log = quillmere::test::read_file(tmp / "harness.log");
    std::size_t remote_reuse = 0;
    for (auto p = log.find("refresh-token reuse detected"); p != std::string::npos;
         p = log.find("refresh-token reuse detected", p + 1))
      ++remote_reuse;
    remote_reuse -= reuse_lines;
    reuse_lines += remote_reuse;
    EXPECT_EQ(int(local_reuse) + int(remote_reuse), 1) << "round " << round << ": " << answer.body;
    EXPECT_FALSE(local && answer.status == 200) << "round " << round;
    if (answer.status != 200) {
      EXPECT_EQ(answer.body, R"({"error":"invalid_grant"})");
    }
    // Nothing of the family validates afterwards, in either process.
    std::vector<std::string> access{first.access_token};
    std::vector<std::string> refresh;
    if (local) {
      access.push_back(local->access_token);
      refresh.push_back(*local->refresh_token);
    } else if (answer.status == 200) {
      auto doc = boost::json::parse(answer.body).as_object();
      access.emplace_back(doc["access_token"].as_string());
      refresh.emplace_back(doc["refresh_token"].as_string());
    }
    for (const auto& t : access) {
      EXPECT_EQ(bearer(t), 401);
      EXPECT_FALSE(lo::validate_access_token(*server, t, audience));
    }
    for (const auto& t : refresh) EXPECT_EQ(refresh_via_harness(t).status, 400);
    EXPECT_TRUE(lo::read_issued_token_file(tmp.path()));
  }
}

TEST_F(OAuthProcesses, ARevocationElsewhereIsSeenByTheNextValidation) {
  const lo::TokenResponse tokens = family();
  EXPECT_EQ(bearer(tokens.access_token), 200);
  EXPECT_EQ(bearer(tokens.access_token), 200);  // served from the harness's cache
  EXPECT_GE(lo::revoke_identity_tokens(*server, "ann").value(), 2u);
  EXPECT_EQ(bearer(tokens.access_token), 401);
}

// The token store's lock held by another process: the harness's refresh
// waits a bounded while, then is refused 503 with nothing spent, while its
// bearer checks are served; released, the same refresh token rotates.
TEST_F(OAuthProcesses, ARefreshRefusedWhileTheStoreLockIsHeldFromOutsideSpendsNothing) {
  const lo::TokenResponse tokens = family();
  {
    const auto held = quillmere::host::file_lock::FileLock::acquire(tmp / "local_oauth" / "issued_tokens.json.lock");
    ASSERT_TRUE(held);
    const quillmere::test::HttpAnswer refused = refresh_via_harness(*tokens.refresh_token);
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_NE(refused.body.find("\"store_unavailable\""), std::string::npos) << refused.body;
    EXPECT_EQ(bearer(tokens.access_token), 200);
  }
  const quillmere::test::HttpAnswer answer = refresh_via_harness(*tokens.refresh_token);
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(bearer(tokens.access_token), 200);
}

// Passkeys that anyone could sign for, sent to the harness as the sign-in
// page's script would: refused at enrolment, and such keys found stored sign
// no one in with the signature anyone can make for them.
TEST_F(OAuthProcesses, PasskeysAnyoneCouldSignForSignNoOneIn) {
  namespace json = boost::json;
  using quillmere::test::b64u;
  constexpr std::string_view kPassword = kOAuthProcessesPassword;
  lo::LocalAuthUser ann = oauth_processes_ann();
  ASSERT_TRUE(lo::save_local_user(tmp.path(), ann));
  const std::string origin = "http://localhost:" + std::to_string(port);
  const std::string query = "?response_type=code&client_id=qmc_test&redirect_uri=" +
                            quillmere::host::gateway::server::percent_encode("http://localhost:7777/callback") +
                            "&state=s&code_challenge=" + lo::pkce_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk") +
                            "&code_challenge_method=S256";
  const auto post = [&](std::string_view route, const json::value& body) {
    return http_call(port, "POST", std::string(route) + query, json::serialize(body), "application/json");
  };
  const auto start = [&](std::string_view route, const json::object& body) {
    const quillmere::test::HttpAnswer a = post(route, body);
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body).as_object();
  };

  struct Case {
    const char* name;
    std::int64_t alg;
    std::function<std::string(std::string)> key;  // from the authenticator's own COSE key
    std::string error;
  };
  const std::string modulus = quillmere::test::exponent_one_modulus();
  const auto factor_757 = quillmere::test::factor_757_modulus_key();
  const std::vector<Case> cases = {
      {"RSA exponent 1", -257, [&](std::string) { return quillmere::test::cose_rsa_key(modulus, "\x01"); },
       "RSA key exponent is not 65537"},
      {"RSA modulus of 1024 bits", -257,
       [&](std::string) { return quillmere::test::cose_rsa_key(modulus.substr(0, 128), std::string("\x01\x00\x01", 3)); },
       "RSA key modulus is shorter than 2048 bits"},
      {"RSA modulus with the factor 757", -257,
       [&](std::string) { return quillmere::test::cose_rsa_key(factor_757.n, std::string("\x01\x00\x01", 3)); },
       "credential public key unusable"},
      {"EC key naming ES256 and RS256", -7,
       [](std::string own) { return '\xa6' + own.substr(1) + std::string("\x03\x39\x01\x00", 4); }, "repeated map key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A password sign-in leads to the enrolment step.
    const quillmere::test::HttpAnswer page =
        http_call(port, "POST", "/oauth/authorize" + query,
                  "username=ann%40example.com&password=" + quillmere::host::gateway::server::percent_encode(kPassword),
                  "application/x-www-form-urlencoded");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page.body, m, std::regex("name=\"setup_token\" value=\"([0-9a-f]+)\""))) << page.body;
    const std::string token = m[1];
    const json::object started = start("/oauth/passkey/register/start", {{"setup_token", token}});
    quillmere::test::SoftAuthenticator auth(c.alg);
    quillmere::test::RegistrationInput in{"localhost", origin,
                                          quillmere::test::options_challenge(started.at("options").as_object())};
    in.bend_cose_key = c.key;
    const quillmere::test::HttpAnswer finished =
        post("/oauth/passkey/register/finish",
             json::object{{"setup_token", token}, {"ceremony_id", started.at("ceremony_id")},
                          {"credential", auth.registration(in)}});
    EXPECT_EQ(finished.status, 400) << finished.body;
    EXPECT_NE(finished.body.find(c.error), std::string::npos) << finished.body;
    EXPECT_FALSE(lo::load_local_user(tmp.path(), "ann").value()->passkey);
  }

  // Keys anyone can sign for, stored before such keys were refused, restored
  // or edited by hand: sign-in start names the credential to anyone, and the
  // forged assertion is refused.
  const auto prime = quillmere::test::prime_modulus_key();
  struct Stored {
    const char* name;
    std::string type;
    json::object key;
    std::function<std::string(std::string_view)> forge;
  };
  const std::vector<Stored> stored = {
      {"RSA exponent 1", "RS256", json::object{{"RSA", json::object{{"n", b64u(modulus)}, {"e", b64u("\x01")}}}},
       quillmere::test::exponent_one_signature},
      {"RSA prime modulus", "RS256",
       json::object{{"RSA", json::object{{"n", b64u(prime.n)}, {"e", b64u(std::string("\x01\x00\x01", 3))}}}},
       [&](std::string_view data) { return prime.sign(data); }},
      {"RSA modulus with the factor 757", "RS256",
       json::object{{"RSA", json::object{{"n", b64u(factor_757.n)}, {"e", b64u(std::string("\x01\x00\x01", 3))}}}},
       [&](std::string_view data) { return factor_757.sign(data); }},
      {"Ed25519 point of small order", "EDDSA",
       json::object{{"EC_OKP",
                     json::object{{"curve", "ED25519"}, {"x", b64u(quillmere::test::small_order_ed25519_key())}}}},
       quillmere::test::small_order_ed25519_signature},
  };
  for (const auto& c : stored) {
    SCOPED_TRACE(c.name);
    // A credential id of its own: the start below shows the harness read this record.
    const std::string credential_id(16, static_cast<char>('a' + (&c - stored.data())));
    const json::object record{{"cred_id", b64u(credential_id)},
                              {"cred", json::object{{"type_", c.type}, {"key", c.key}}}};
    ann.passkey = lo::PasskeySlot{b64u(credential_id), json::serialize(json::object{{"cred", record}}), 0, "platform"};
    ASSERT_TRUE(lo::save_local_user(tmp.path(), ann));
    const json::object started = start("/oauth/passkey/login/start", {{"username", "ann@example.com"}});
    const auto& options = started.at("options").as_object();
    EXPECT_EQ(options.at("publicKey").at("allowCredentials").at(0).at("id").as_string(), b64u(credential_id));
    quillmere::test::AssertionInput in{"localhost", origin, quillmere::test::options_challenge(options)};
    in.raw_id = credential_id;
    in.forge = c.forge;
    const quillmere::test::HttpAnswer forged =
        post("/oauth/passkey/login/finish",
             json::object{{"ceremony_id", started.at("ceremony_id")},
                          {"credential", quillmere::test::SoftAuthenticator(-257).assertion(in)}});
    EXPECT_EQ(forged.status, 401) << forged.body;
    EXPECT_EQ(forged.body, R"({"error":"Passkey verification failed"})");
  }
}

namespace {

// A sign-in refused for its request whoever signs in: a resource its client
// may not ask for or one this server does not serve, a response type or PKCE
// method this server does not issue codes for, no client, a redirect not on
// the allowlist.
struct RefusedSignIn {
  const char* name;
  std::string client_id;
  std::string resource;  // empty: none named
  std::optional<std::string> response_type = "code";  // nothing: not sent
  std::optional<std::string> method = "S256";
  std::string redirect_uri = "http://localhost:7777/callback";
};

}  // namespace

// A password sign-in whose request is refused spends none of the person's
// one-time code: the same code then signs in from the right client at once,
// and only that sign-in spends it.
TEST_F(OAuthProcesses, ARefusedRequestLeavesTheOneTimeCodeUnspent) {
  // The harness seals the step it spends into the account with a key from
  // the keychain.
  if (!std::getenv("QUILLMERE_KEYRING_HOME")) GTEST_SKIP() << "no throw-away Secret Service; run under scripts/with-keyring";
  constexpr std::string_view kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  lo::LocalAuthUser ann = oauth_processes_ann();
  ann.totp_secret = std::string(kSecret);
  ASSERT_TRUE(lo::save_local_user(tmp.path(), ann));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  // The server also takes the code of the step before its own.
  const std::string code = lo::hotp_sha1(kSecret, static_cast<std::uint64_t>(now / 30)).value();
  using quillmere::host::gateway::server::percent_encode;
  const auto sign_in = [&](const RefusedSignIn& c) {
    std::string query = "?client_id=" + percent_encode(c.client_id) + "&redirect_uri=" + percent_encode(c.redirect_uri) +
                        "&state=s&code_challenge=" + lo::pkce_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    if (c.response_type) query += "&response_type=" + percent_encode(*c.response_type);
    if (c.method) query += "&code_challenge_method=" + percent_encode(*c.method);
    if (!c.resource.empty()) query += "&resource=" + percent_encode(c.resource);
    return http_call(port, "POST", "/oauth/authorize" + query,
                     "username=ann%40example.com&password=" + percent_encode(kOAuthProcessesPassword) + "&totp=" + code,
                     "application/x-www-form-urlencoded");
  };
  const std::string desktop(lo::kDesktopClientId);
  const std::string user_plane = lo::user_plane_resource(audience);
  const std::vector<RefusedSignIn> refused = {
      {"the user plane asked by a connector", "qmc_test", user_plane},
      {"the MCP audience asked by the desktop app", desktop, audience},
      {"the desktop app naming no resource", desktop, ""},
      {"a resource this server does not serve", desktop, "http://127.0.0.1:1/user"},
      {"response type token", desktop, user_plane, "token"},
      {"PKCE method plain", desktop, user_plane, "code", "plain"},
      {"PKCE method in lower case", desktop, user_plane, "code", "s256"},
      {"no client", "", audience},
      {"a redirect not on the allowlist", desktop, user_plane, "code", "S256", "https://evil.example/callback"},
      // Nothing has a default: without a method the challenge is plain PKCE,
      // whose code the token endpoint would refuse.
      {"no response type", desktop, user_plane, std::nullopt},
      {"an empty response type", desktop, user_plane, ""},
      {"no PKCE method", desktop, user_plane, "code", std::nullopt},
      {"an empty PKCE method", desktop, user_plane, "code", ""},
      // The redirect is judged exactly as the code's redirect would use it.
      {"a redirect ending in a line feed", desktop, user_plane, "code", "S256", "http://localhost:7777/callback\n"},
      {"a redirect ending in CR LF", desktop, user_plane, "code", "S256", "http://localhost:7777/callback\r\n"},
      {"a redirect ending in a space", desktop, user_plane, "code", "S256", "http://localhost:7777/callback "},
      {"a redirect ending in a tab", desktop, user_plane, "code", "S256", "http://localhost:7777/callback\t"},
      {"a redirect ending in a no-break space", desktop, user_plane, "code", "S256", "http://localhost:7777/callback\u00a0"},
      {"a redirect after a space", desktop, user_plane, "code", "S256", " http://localhost:7777/callback"},
      {"a redirect with a space within", desktop, user_plane, "code", "S256", "http://localhost:7777/call back"},
      // A code added after a fragment never reaches the redirect's server.
      {"a redirect with a fragment", desktop, user_plane, "code", "S256", "http://localhost:7777/callback#x"},
      {"a redirect with an empty fragment", desktop, user_plane, "code", "S256", "http://localhost:7777/callback#"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const quillmere::test::HttpAnswer a = sign_in(c);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.header("location"), "");
    EXPECT_FALSE(lo::load_local_user(tmp.path(), "ann").value()->totp_last_step);
  }

  const quillmere::test::HttpAnswer ok = sign_in({"the right client", desktop, user_plane});
  EXPECT_EQ(ok.status, 302) << ok.body;
  EXPECT_NE(ok.header("location").find("code="), std::string::npos) << ok.header("location");
  EXPECT_TRUE(lo::load_local_user(tmp.path(), "ann").value()->totp_last_step);
  EXPECT_EQ(sign_in({"again", desktop, user_plane}).status, 401) << "the code signs in once";
}

// Codes and token families against revocations made from outside: the
// harness signs ann in with a passkey, issues and exchanges, and the built
// binary's commands revoke, as an administrator would between the sign-in
// and the client's exchange.
TEST_F(OAuthProcesses, TokenLifecycle) {
  namespace json = boost::json;
  using quillmere::host::gateway::server::percent_encode;
  std::ofstream(tmp / "identities" / "bob.toml") << "kind = \"human\"\nstatus = \"active\"\n";
  ASSERT_TRUE(lo::save_local_user(tmp.path(), oauth_processes_ann()));
  const std::string origin = "http://localhost:" + std::to_string(port);
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  const std::string redirect = "http://localhost:7777/callback";
  const std::string query = "?response_type=code&client_id=qmc_test&redirect_uri=" + percent_encode(redirect) +
                            "&state=s&code_challenge=" + lo::pkce_s256(verifier) + "&code_challenge_method=S256";
  const auto post = [&](std::string_view route, const json::object& body) {
    return http_call(port, "POST", std::string(route) + query, json::serialize(body), "application/json");
  };
  const auto start = [&](std::string_view route, const json::object& body) {
    const quillmere::test::HttpAnswer a = post(route, body);
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body).as_object();
  };
  const auto code_of = [](const quillmere::test::HttpAnswer& a) {
    std::smatch m;
    const std::string body = a.body;
    EXPECT_TRUE(std::regex_search(body, m, std::regex("[?&]code=([0-9a-f]+)&"))) << a.status << " " << a.body;
    return m.empty() ? std::string() : std::string(m[1]);
  };
  quillmere::test::SoftAuthenticator auth(-7);
  // The first code comes with the passkey's enrolment, the next ones with its sign-ins.
  const quillmere::test::HttpAnswer page =
      http_call(port, "POST", "/oauth/authorize" + query,
                "username=ann%40example.com&password=" + percent_encode(kOAuthProcessesPassword),
                "application/x-www-form-urlencoded");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page.body, m, std::regex("name=\"setup_token\" value=\"([0-9a-f]+)\""))) << page.body;
  const std::string setup_token = m[1];
  const json::object enrol = start("/oauth/passkey/register/start", {{"setup_token", setup_token}});
  const std::string first_code = code_of(post(
      "/oauth/passkey/register/finish",
      json::object{{"setup_token", setup_token},
                   {"ceremony_id", enrol.at("ceremony_id")},
                   {"credential", auth.registration({"localhost", origin,
                                                     quillmere::test::options_challenge(enrol.at("options").as_object())})}}));
  std::uint32_t counter = 0;
  const auto new_code = [&] {
    const json::object started = start("/oauth/passkey/login/start", {{"username", "ann@example.com"}});
    quillmere::test::AssertionInput in{"localhost", origin,
                                       quillmere::test::options_challenge(started.at("options").as_object())};
    in.counter = ++counter;
    return code_of(post("/oauth/passkey/login/finish",
                        json::object{{"ceremony_id", started.at("ceremony_id")}, {"credential", auth.assertion(in)}}));
  };
  const auto exchange = [&](const std::string& code) {
    return http_call(port, "POST", "/oauth/token",
                     "grant_type=authorization_code&code=" + code + "&redirect_uri=" + percent_encode(redirect) +
                         "&code_verifier=" + verifier + "&client_id=qmc_test",
                     "application/x-www-form-urlencoded");
  };
  const auto refresh = [&](const std::string& token) {
    return http_call(port, "POST", "/oauth/token", "grant_type=refresh_token&client_id=qmc_test&refresh_token=" + token,
                     "application/x-www-form-urlencoded");
  };
  const auto tokens_of = [](const quillmere::test::HttpAnswer& a) {
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? json::parse(a.body).as_object() : json::object{};
  };
  const auto text = [](const json::object& o, std::string_view key) {
    return o.contains(key) ? std::string(o.at(key).as_string()) : std::string();
  };
  const auto command = [&](const std::vector<std::string>& args) {
    quillmere::test::ProcessOptions options;
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
      if (const char* v = std::getenv(name)) options.env[name] = v;
    const auto r = quillmere::test::run_quillmere(args, tmp.path().string(), options);
    EXPECT_EQ(r.status, 0) << r.err << r.out;
  };
  ASSERT_EQ(exchange(first_code).status, 200);

  // A code issued before a revocation of the person's tokens is not exchanged
  // after it; another person's revocation leaves it be. The store file may
  // be gone or reset around the revocation: the code was counted in the
  // store it was issued under, and a store started afresh does not take it.
  const fs::path store = lo::issued_tokens_path(tmp.path());
  const auto remove_store = [&] { fs::remove(store); };
  const auto break_store = [&] { std::ofstream(store, std::ios::trunc) << "{"; };
  const auto nothing = [] {};
  struct Between {
    const char* name;
    std::function<void()> before;  // before the code is issued
    std::vector<std::vector<std::string>> commands;
    std::function<void()> after;  // after the commands
    int status;
  };
  const std::vector<std::string> revoke_ann = {"identity", "local-auth", "revoke-tokens", "ann", "--confirm"};
  const std::vector<Between> between = {
      {"revoke-tokens", nothing, {revoke_ann}, nothing, 400},
      {"another person's revoke-tokens", nothing,
       {{"identity", "local-auth", "revoke-tokens", "bob", "--confirm"}}, nothing, 200},
      {"set-password", nothing,
       {{"identity", "local-auth", "set-password", "ann", "--password", "another horse battery"}}, nothing, 400},
      {"revoke-all-tokens", nothing, {{"identity", "local-auth", "revoke-all-tokens", "--confirm"}}, nothing, 400},
      {"disable and enable without a store file", remove_store,
       {{"identity", "disable", "ann"}, {"identity", "enable", "ann"}}, nothing, 400},
      {"revoke-tokens without a store file", remove_store, {revoke_ann}, nothing, 400},
      {"revoke-tokens, then the store file removed", nothing, {revoke_ann}, remove_store, 400},
      {"revoke-tokens, then the store file broken", nothing, {revoke_ann}, break_store, 400},
  };
  for (const auto& c : between) {
    SCOPED_TRACE(c.name);
    c.before();
    const std::string code = new_code();
    for (const auto& args : c.commands) command(args);
    c.after();
    const quillmere::test::HttpAnswer a = exchange(code);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (a.status != 200) {
      EXPECT_EQ(a.body, R"({"error":"invalid_grant"})");
    } else {
      EXPECT_EQ(bearer(text(json::parse(a.body).as_object(), "access_token")), 200);
    }
    // A code issued after the revocation is exchanged.
    EXPECT_EQ(exchange(new_code()).status, 200);
  }

  // A store the server cannot write fails the exchange as the server's
  // fault, not the client's.
  {
    const std::string code = new_code();
    remove_store();
    fs::create_directory(store);
    const quillmere::test::HttpAnswer a = exchange(code);
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_EQ(a.body, R"({"error":"server_error"})");
    fs::remove(store);
  }

  // A code presented again revokes what its first exchange issued.
  const std::string twice = new_code();
  const json::object first = tokens_of(exchange(twice));
  EXPECT_EQ(bearer(text(first, "access_token")), 200);
  EXPECT_EQ(exchange(twice).status, 400);
  EXPECT_EQ(bearer(text(first, "access_token")), 401);
  EXPECT_EQ(refresh(text(first, "refresh_token")).status, 400);

  // A reused refresh token revokes its own family, not ann's family in
  // another client.
  const lo::TokenResponse elsewhere = family();
  const json::object a1 = tokens_of(exchange(new_code()));
  const json::object a2 = tokens_of(refresh(text(a1, "refresh_token")));
  EXPECT_EQ(refresh(text(a1, "refresh_token")).status, 400);
  EXPECT_EQ(bearer(text(a2, "access_token")), 401);
  EXPECT_EQ(refresh(text(a2, "refresh_token")).status, 400);
  EXPECT_EQ(bearer(elsewhere.access_token), 200);

  // A rotated refresh token past its expiry (its week passed: the store is
  // told so) could not have been used: sent twice, it revokes nothing.
  const json::object c1 = tokens_of(exchange(new_code()));
  const json::object c2 = tokens_of(refresh(text(c1, "refresh_token")));
  ASSERT_TRUE(server->update_issued_tokens(
      [&](lo::IssuedTokenState& s) { s.consumed_refresh_exp[lo::sha256_hex(text(c1, "refresh_token"))] = 1; }));
  EXPECT_EQ(refresh(text(c1, "refresh_token")).status, 400);
  EXPECT_EQ(refresh(text(c1, "refresh_token")).status, 400);
  EXPECT_EQ(bearer(text(c2, "access_token")), 200);
  EXPECT_EQ(bearer(elsewhere.access_token), 200);
  EXPECT_EQ(refresh(text(c2, "refresh_token")).status, 200);

  // A code issued to a person deleted since is not exchanged for whoever is
  // created under the same id afterwards, with or without a store file.
  const lo::LocalAuthUser enrolled = *lo::load_local_user(tmp.path(), "ann").value();
  for (const auto& before : std::vector<std::function<void()>>{nothing, remove_store}) {
    ASSERT_TRUE(lo::save_local_user(tmp.path(), enrolled));  // the delete took it
    before();
    const std::string code = new_code();
    command({"identity", "delete", "ann", "--yes"});
    command({"identity", "create", "ann", "--kind", "human"});
    const quillmere::test::HttpAnswer a = exchange(code);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.body, R"({"error":"invalid_grant"})");
  }
}

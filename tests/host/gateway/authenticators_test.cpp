// The gateway's two authenticators: a principal for a good token, and the
// difference between no usable token and a refused one.
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "common/file_identity.hpp"
#include "common/log.hpp"
#include "host/change_watch.hpp"
#include "host/gateway/server.hpp"
#include "host/local_oauth/error.hpp"
#include "host/local_oauth/tokens.hpp"
#include "host/tunnel/oidc.hpp"
#include "tests/support/jwt_mint.hpp"
#include "tests/support/tempdir.hpp"

namespace gw = quillmere::host::gateway::server;
namespace lo = quillmere::host::local_oauth;
namespace oidc = quillmere::host::tunnel::oidc;
namespace jwt = quillmere::test::jwt;
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Serves both as the audience the authenticators are built with and as the one stamped into the
// good tokens, so a refusal in these tests cannot come from two spellings of it drifting apart.
constexpr std::string_view kAud = "https://gw.example.test/mcp";

// Runs one check to its end on a private io_context. run() returns once the spawned coroutine has
// finished, so the future is ready when get() is called; calling get() first would block forever,
// as nothing else drives the context. An exception thrown in the coroutine comes out of get().
gw::AuthOutcome authenticate(gw::GatewayAuthenticator& auth, std::optional<std::string> bearer) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, auth.authenticate(std::move(bearer)), asio::use_future);
  io.run();
  return fut.get();
}

class GatewayAuthenticators : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Installs logging just when nothing has done so yet, since other suites in the same process
    // may have set it up first.
    if (!quillmere::common::log::installed()) quillmere::common::log::install(std::nullopt);
  }
  quillmere::test::TempDir tmp;
};

TEST_F(GatewayAuthenticators, LocalTokensOfTheConfiguredAudience) {
  auto runtime = lo::open_issued_token_store(tmp.path());
  // Writes the access record straight into the store instead of going through a sign-in. The
  // record is keyed by the SHA-256 of the token, so the lookup has to hash the presented bearer
  // the same way. Expiry is 600 seconds ahead, long enough not to matter here.
  auto mint = [&](std::string id, std::string audience, std::string tier) {
    const std::string token = "qmlo1." + id + "." + runtime->random_token(32).value();
    // EXPECT rather than ASSERT: a fatal assertion returns void, which would not compile in a
    // lambda that returns the token.
    EXPECT_TRUE(runtime->update_issued_tokens([&](lo::IssuedTokenState& s) {
      s.access[lo::sha256_hex(token)] = lo::AccessTokenRecord{id, audience, runtime->now_unix() + 600, "qmc_x", tier, ""};
    }));
    return token;
  };
  const std::string good = mint("alice", std::string(kAud), "security");
  // A live, unexpired token in the same store, so its refusal below cannot be put down to a
  // missing or stale record.
  const std::string other = mint("bob", "https://elsewhere.test/mcp", "convenience");
  gw::LocalOAuthAuthenticator auth(std::string(kAud), runtime);

  auto ok = authenticate(auth, good);
  ASSERT_TRUE(ok.principal.has_value());
  EXPECT_EQ(*ok.principal, (gw::GatewayPrincipal{std::string(lo::kLocalIssuerUrl), "alice", std::string(kAud), "security"}));

  // `presented` is the expected token_presented. An empty bearer counts the same as an absent one,
  // while any non-empty text that fails counts as a refused token.
  struct Case {
    const char* what;
    std::optional<std::string> bearer;
    bool presented;
  };
  // The verdict a relayed request takes from its one look at the store
  // agrees, for every case, with the full check.
  ASSERT_EQ(auth.watched_file(), &runtime->store_path());
  // Taken after both tokens were stored. The loop below does not write to the store, so this one
  // look stays current for all of its quick checks.
  const auto seen = quillmere::host::change_watch::file_identity(runtime->store_path());
  auto now = auth.authenticate_now(good, seen);
  ASSERT_TRUE(now && now->principal);
  EXPECT_EQ(*now->principal, *ok.principal);
  for (const Case& c : {Case{"no token", std::nullopt, false}, Case{"empty token", "", false},
                        Case{"unknown token", good + "x", true}, Case{"token of another audience", other, true}}) {
    auto r = authenticate(auth, c.bearer);
    EXPECT_FALSE(r.principal.has_value()) << c.what;
    EXPECT_EQ(r.token_presented, c.presented) << c.what;
    // Two levels of optional are at play: an empty outer value means no quick verdict could be
    // given, while an outer value without a principal is a definite refusal. The outer one is
    // therefore asserted before it is dereferenced.
    auto quick = auth.authenticate_now(c.bearer, seen);
    ASSERT_TRUE(quick.has_value()) << c.what;
    EXPECT_FALSE(quick->principal.has_value()) << c.what;
    EXPECT_EQ(quick->token_presented, c.presented) << c.what;
  }
  // A store changed by another server object: a look taken after the change
  // gives no quick verdict; the full check reads the change.
  auto elsewhere = lo::open_issued_token_store(tmp.path());
  // The revocation goes through a second store object on the same directory, so the
  // authenticator's own runtime can learn of it from the file alone.
  ASSERT_TRUE(lo::revoke_identity_tokens(*elsewhere, "alice").has_value());
  EXPECT_FALSE(auth.authenticate_now(good, quillmere::host::change_watch::file_identity(runtime->store_path())));
  EXPECT_FALSE(authenticate(auth, good).principal.has_value());
}

// Answers from `bodies` by exact URL and fails for any other, so the verifier can reach just the
// documents a test has registered and no network is used.
class FakeFetcher final : public oidc::IdpFetcher {
 public:
  std::map<std::string, std::string> bodies;
  asio::awaitable<std::expected<std::string, oidc::FetchError>> fetch(std::string url) override {
    auto it = bodies.find(url);
    if (it == bodies.end()) co_return std::unexpected(oidc::FetchError{});
    co_return it->second;
  }
};

// Pins the wall clock that the iat and exp claims below are computed from, and keeps the monotonic
// clock at zero so that no time passes between checks.
class FixedClock final : public oidc::VerifierClock {
 public:
  std::int64_t wall_seconds() override { return 1'800'000'000; }
  std::chrono::nanoseconds monotonic_elapsed() override { return std::chrono::nanoseconds{0}; }
};

TEST_F(GatewayAuthenticators, OidcTokensAcceptAnAudienceArrayHoldingTheAudience) {
  const auto key = jwt::make_p256("k1");
  auto fetcher = std::make_shared<FakeFetcher>();
  // The jwks_uri given here has to equal the key of the next entry character for character, or the
  // key fetch ends in a FetchError.
  fetcher->bodies["https://idp.test/.well-known/openid-configuration"] =
      json::serialize(json::object{{"issuer", "https://idp.test"}, {"jwks_uri", "https://idp.test/jwks"}});
  fetcher->bodies["https://idp.test/jwks"] = json::serialize(json::object{{"keys", json::array{key.public_jwk()}}});
  gw::OidcAuthenticator auth(gw::new_oidc_verifier("https://idp.test", std::string(kAud), fetcher,
                                                   std::make_shared<FixedClock>()));
  const std::string header = json::serialize(json::object{{"alg", "ES256"}, {"kid", "k1"}, {"typ", "at+jwt"}});
  auto token = [&](json::value aud) {
    // Relative to FixedClock the token was issued 10 seconds ago and has 600 left: iat is
    // 1799999990 and exp is 1800000600. A real clock in the verifier would make the outcome depend
    // on the day of the run.
    json::object claims{{"iss", "https://idp.test"}, {"sub", "client-7"}, {"aud", aud},
                        {"iat", 1'800'000'000 - 10}, {"exp", 1'800'000'000 + 600}};
    return jwt::sign(key, header, json::serialize(claims));
  };

  // Covers both JSON forms of aud, a bare string and an array. The array holds the wanted audience
  // second, so looking at the first element alone would fail.
  for (const json::value& aud : {json::value(kAud), json::value(json::array{"https://other.test", kAud})}) {
    auto r = authenticate(auth, token(aud));
    ASSERT_TRUE(r.principal.has_value()) << json::serialize(aud);
    // The claims carry no tier, so "convenience" is what the authenticator itself supplies for
    // OIDC principals.
    EXPECT_EQ(*r.principal, (gw::GatewayPrincipal{"https://idp.test", "client-7", std::string(kAud), "convenience"}));
  }
  // Signed with the same key and carrying the same times as the accepted tokens; the audience
  // alone differs.
  auto other = authenticate(auth, token("https://other.test"));
  EXPECT_FALSE(other.principal.has_value());
  EXPECT_TRUE(other.token_presented);
  auto none = authenticate(auth, std::nullopt);
  EXPECT_FALSE(none.principal.has_value());
  EXPECT_FALSE(none.token_presented);
  // Text that cannot even be split into a JWT still counts as a presented token, unlike the absent
  // bearer above.
  auto garbage = authenticate(auth, "not-a-jwt");
  EXPECT_FALSE(garbage.principal.has_value());
  EXPECT_TRUE(garbage.token_presented);
}

}  // namespace

// Authorization codes and the token grants: PKCE, single use and expiry of
// codes, minting limits, refresh rotation and reuse.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "host/file_lock.hpp"
#include "host/identity/identity.hpp"
#include "host/local_oauth/accounts.hpp"
#include "host/local_oauth/grants.hpp"
#include "tests/host/local_oauth/memory_keychain.hpp"
#include "tests/support/tempdir.hpp"

namespace lo = quillmere::host::local_oauth;
namespace fs = std::filesystem;
using LocalOauthGrantsKind = lo::LocalOAuthError::Kind;

namespace {

constexpr std::string_view kLocalOauthGrantsAud = "https://gw.example/mcp";
constexpr std::string_view kLocalOauthGrantsRedirect = "http://localhost:5000/cb";
constexpr std::string_view kLocalOauthGrantsVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

void local_oauth_grants_write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string local_oauth_grants_slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class Grants : public ::testing::Test {
 protected:
  quillmere::test::MemoryKeychain keychain;
  quillmere::test::TempDir tmp;
  std::shared_ptr<std::atomic<std::int64_t>> wall = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
  std::shared_ptr<std::atomic<std::int64_t>> mono = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<lo::LocalOAuthServer> server;

  void SetUp() override {
    lo::ServerSeams seams;
    seams.wall_clock = [w = wall] { return w->load(); };
    seams.monotonic_clock = [m = mono] {
      return std::chrono::steady_clock::time_point(std::chrono::seconds(m->load()));
    };
    server = lo::open_issued_token_store(tmp.path(), seams);
    add_account("alice");
  }

  void add_account(std::string_view id, bool active = true) {
    local_oauth_grants_write(tmp.path() / "identities" / (std::string(id) + ".toml"),
          std::string("kind = \"human\"\nstatus = \"") + (active ? "active" : "disabled") + "\"\n");
    lo::LocalAuthUser u = lo::new_local_user(id);
    u.password_hash = "pbkdf2$1$$00";
    u.totp_secret = "GEZDGNBVGY3TQOJQ";
    ASSERT_TRUE(lo::save_local_user(tmp.path(), u));
  }

  std::expected<std::string, lo::LocalOAuthError> code(std::string_view client = "qmc_1",
                                                       std::string_view method = "S256",
                                                       std::string_view resource = kLocalOauthGrantsAud,
                                                       std::string_view id = "alice") {
    return lo::issue_authorization_code(*server, id, kLocalOauthGrantsRedirect, lo::pkce_s256(kLocalOauthGrantsVerifier), method, client, resource,
                                        " Security ");
  }
};

}  // namespace

TEST(LocalOAuthPkce, Rfc7636Example) {
  EXPECT_EQ(lo::pkce_s256(kLocalOauthGrantsVerifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST_F(Grants, CodeExchangeMintsFiveMembersInOrder) {
  const std::string c = code().value();
  EXPECT_EQ(c.size(), 64u);
  auto tokens = lo::exchange_authorization_code(*server, c, kLocalOauthGrantsRedirect, kLocalOauthGrantsVerifier, " qmc_1 ").value();
  const auto body = boost::json::parse(tokens.to_json()).as_object();
  std::vector<std::string> keys;
  for (const auto& m : body) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "token_type", "expires_in", "refresh_token",
                                            "refresh_expires_in"}));
  EXPECT_EQ(body.at("expires_in").as_int64(), 3600);
  EXPECT_EQ(body.at("refresh_expires_in").as_int64(), 604800);
  EXPECT_EQ(tokens.access_token.rfind("qmlo1.alice.", 0), 0u);
  auto claims = lo::validate_access_token(*server, tokens.access_token, kLocalOauthGrantsAud).value();
  EXPECT_EQ(claims.login_assurance, "security");
  EXPECT_FALSE(lo::validate_access_token(*server, *tokens.refresh_token, kLocalOauthGrantsAud));

  // The local OIDC binding is added once.
  EXPECT_TRUE(lo::exchange_authorization_code(*server, code().value(), kLocalOauthGrantsRedirect, kLocalOauthGrantsVerifier, "qmc_1"));
  const std::string identity = local_oauth_grants_slurp(tmp.path() / "identities" / "alice.toml");
  EXPECT_NE(identity.find("https://quillmere.localhost/oauth"), std::string::npos);
  EXPECT_EQ(identity.find("https://quillmere.localhost/oauth"), identity.rfind("https://quillmere.localhost/oauth"));
}

TEST_F(Grants, CodesAreSingleUseAndExpire) {
  struct Case {
    std::string name;
    std::function<void()> before;
    std::string redirect;
    std::string verifier;
    std::string client;
    std::string method;
    std::optional<LocalOauthGrantsKind> error;
  };
  const std::vector<Case> cases = {
      {"at 119 s", [&] { *mono += 119; }, std::string(kLocalOauthGrantsRedirect), std::string(kLocalOauthGrantsVerifier), "qmc_1", "S256", {}},
      {"at 120 s", [&] { *mono += 120; }, std::string(kLocalOauthGrantsRedirect), std::string(kLocalOauthGrantsVerifier), "qmc_1", "S256",
       LocalOauthGrantsKind::CodeInvalid},
      {"wrong verifier", [] {}, std::string(kLocalOauthGrantsRedirect), "x" + std::string(kLocalOauthGrantsVerifier), "qmc_1", "S256",
       LocalOauthGrantsKind::PkceMismatch},
      {"redirect differs", [] {}, std::string(kLocalOauthGrantsRedirect) + "/", std::string(kLocalOauthGrantsVerifier), "qmc_1", "S256",
       LocalOauthGrantsKind::RedirectUriMismatch},
      {"other client", [] {}, std::string(kLocalOauthGrantsRedirect), std::string(kLocalOauthGrantsVerifier), "qmc_2", "S256", LocalOauthGrantsKind::CodeInvalid},
      {"no client", [] {}, std::string(kLocalOauthGrantsRedirect), std::string(kLocalOauthGrantsVerifier), "", "S256", LocalOauthGrantsKind::CodeInvalid},
      {"the person's tokens revoked", [&] { ASSERT_TRUE(lo::revoke_identity_tokens(*server, "alice")); },
       std::string(kLocalOauthGrantsRedirect), std::string(kLocalOauthGrantsVerifier), "qmc_1", "S256",
       LocalOauthGrantsKind::InvalidCredentials},
      {"everyone's tokens revoked", [&] { ASSERT_TRUE(lo::revoke_all_issued_tokens(*server)); },
       std::string(kLocalOauthGrantsRedirect), std::string(kLocalOauthGrantsVerifier), "qmc_1", "S256",
       LocalOauthGrantsKind::InvalidCredentials},
      {"another person's tokens revoked", [&] { ASSERT_TRUE(lo::revoke_identity_tokens(*server, "bob")); },
       std::string(kLocalOauthGrantsRedirect), std::string(kLocalOauthGrantsVerifier), "qmc_1", "S256", {}},
      // The counts start again in a store started afresh: the code was
      // counted in the store it was issued under, and no other takes it.
      {"the store file removed", [&] { fs::remove(lo::issued_tokens_path(tmp.path())); },
       std::string(kLocalOauthGrantsRedirect), std::string(kLocalOauthGrantsVerifier), "qmc_1", "S256",
       LocalOauthGrantsKind::InvalidCredentials},
      {"the person's tokens revoked without a store file",
       [&] {
         fs::remove(lo::issued_tokens_path(tmp.path()));
         ASSERT_TRUE(lo::revoke_identity_tokens(*server, "alice"));
       },
       std::string(kLocalOauthGrantsRedirect), std::string(kLocalOauthGrantsVerifier), "qmc_1", "S256",
       LocalOauthGrantsKind::InvalidCredentials},
      {"a revocation, then the store file broken",
       [&] {
         ASSERT_TRUE(lo::revoke_identity_tokens(*server, "alice"));
         local_oauth_grants_write(lo::issued_tokens_path(tmp.path()), "{");
       },
       std::string(kLocalOauthGrantsRedirect), std::string(kLocalOauthGrantsVerifier), "qmc_1", "S256",
       LocalOauthGrantsKind::InvalidCredentials},
      {"a revocation, then the store file emptied",
       [&] {
         ASSERT_TRUE(lo::revoke_all_issued_tokens(*server));
         local_oauth_grants_write(lo::issued_tokens_path(tmp.path()), "");
       },
       std::string(kLocalOauthGrantsRedirect), std::string(kLocalOauthGrantsVerifier), "qmc_1", "S256",
       LocalOauthGrantsKind::InvalidCredentials},
  };
  for (const auto& c : cases) {
    const std::string issued = code("qmc_1", c.method).value();
    c.before();
    auto r = lo::exchange_authorization_code(*server, issued, c.redirect, c.verifier, c.client);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, *c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    }
    // Whatever happened, the code is gone.
    auto again = lo::exchange_authorization_code(*server, issued, kLocalOauthGrantsRedirect, kLocalOauthGrantsVerifier, "qmc_1");
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error().kind, LocalOauthGrantsKind::CodeInvalid) << c.name;
  }
  // A revocation before the code was issued leaves it valid.
  ASSERT_TRUE(lo::revoke_identity_tokens(*server, "alice"));
  EXPECT_TRUE(lo::exchange_authorization_code(*server, code().value(), kLocalOauthGrantsRedirect,
                                              kLocalOauthGrantsVerifier, "qmc_1"));
}

// A store file that cannot be read stops no sign-in: the code is issued, and
// the exchange's mint writes a fresh store.
TEST_F(Grants, AnUnreadableStoreStopsNoSignIn) {
  for (std::string_view bytes : {std::string_view("not json"), std::string_view("{\"token_revocations\":{\"alice\":-1}}")}) {
    local_oauth_grants_write(lo::issued_tokens_path(tmp.path()), bytes);
    const std::string issued = code().value();
    EXPECT_TRUE(lo::exchange_authorization_code(*server, issued, kLocalOauthGrantsRedirect, kLocalOauthGrantsVerifier,
                                                "qmc_1"))
        << bytes;
  }
}

// A store path the server cannot write is its own fault, not the request's:
// the exchange fails with the store's error, not as a refused grant.
TEST_F(Grants, AnUnwritableStoreFailsTheExchangeAsTheServers) {
  const std::string issued = code().value();
  fs::remove(lo::issued_tokens_path(tmp.path()));
  fs::create_directory(lo::issued_tokens_path(tmp.path()));
  auto r = lo::exchange_authorization_code(*server, issued, kLocalOauthGrantsRedirect, kLocalOauthGrantsVerifier, "qmc_1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LocalOauthGrantsKind::Store);
  // No code is issued against a store that cannot be started either.
  auto refused = code();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, LocalOauthGrantsKind::Store);
}

// While alive, no file of this process may grow past `bytes`: a write past
// it fails (EFBIG) as on a full disk, and the signal that would end the
// process is ignored.
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit capped{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &capped);
  }
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

// A grant whose tokens cannot be stored, or whose row is refused once they
// are, issues nothing and spends nothing: no row is recorded for a write
// that failed, a refused row takes the write back, and the same code or
// refresh token then works (a refresh token is no reused one).
TEST_F(Grants, AGrantNotStoredOrNotRecordedSpendsNothing) {
  enum class Fault { StoreWriteFails, RowRefused };
  struct Case {
    const char* name;
    bool refresh;
    Fault fault;
  };
  const Case cases[] = {
      {"code exchange, store write fails", false, Fault::StoreWriteFails},
      {"code exchange, row refused", false, Fault::RowRefused},
      {"refresh, store write fails", true, Fault::StoreWriteFails},
      {"refresh, row refused", true, Fault::RowRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A family of alice's first: its refresh token is the one presented, and
    // her identity is bound already (so only the token store is written).
    auto family = lo::start_token_family(*server, "alice", kLocalOauthGrantsAud, "qmc_1", "").value();
    const std::string issued = code().value();
    const auto store = lo::issued_tokens_path(tmp.path());
    const std::string before = local_oauth_grants_slurp(store);
    int reserved = 0, recorded = 0;
    bool refuse_row = c.fault == Fault::RowRefused;
    const lo::IssueGate gate{[&] { return ++reserved > 0; },
                             [&](const lo::TokenResponse&) {
                               ++recorded;
                               return !refuse_row;
                             }};
    const auto grant = [&](const lo::IssueGate& g) {
      return c.refresh ? lo::refresh_grant(*server, *family.refresh_token, "qmc_1", {}, g)
                       : lo::exchange_authorization_code(*server, issued, kLocalOauthGrantsRedirect,
                                                         kLocalOauthGrantsVerifier, "qmc_1", g);
    };
    std::expected<lo::TokenResponse, lo::LocalOAuthError> failed;
    if (c.fault == Fault::StoreWriteFails) {
      const FileSizeCap cap(before.size());
      failed = grant(gate);
    } else {
      failed = grant(gate);
    }
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, LocalOauthGrantsKind::Store);
    EXPECT_EQ(reserved, 1);
    EXPECT_EQ(recorded, c.fault == Fault::RowRefused ? 1 : 0);
    // The store holds what it held, on disk and live.
    EXPECT_EQ(boost::json::parse(local_oauth_grants_slurp(store)), boost::json::parse(before));
    EXPECT_EQ(boost::json::parse(lo::render_issued_token_store(server->live_store())), boost::json::parse(before));
    EXPECT_TRUE(lo::validate_access_token(*server, family.access_token, kLocalOauthGrantsAud));

    refuse_row = false;
    auto again = grant(gate);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(recorded, c.fault == Fault::RowRefused ? 2 : 1);
    EXPECT_TRUE(lo::validate_access_token(*server, again->access_token, kLocalOauthGrantsAud));
    // The family lives on: the refresh was no reuse of what it presented.
    EXPECT_TRUE(lo::validate_access_token(*server, family.access_token, kLocalOauthGrantsAud));
  }
}

// A grant whose row is refused and whose write cannot be taken back either
// (the disk filled meanwhile) stands: the error says so (not one that spent
// nothing), the code is not given back, and the refresh token stays rotated.
TEST_F(Grants, AGrantWhoseWriteCannotBeTakenBackStands) {
  for (const bool refresh : {false, true}) {
    SCOPED_TRACE(refresh ? "refresh" : "code exchange");
    auto family = lo::start_token_family(*server, "alice", kLocalOauthGrantsAud, "qmc_1", "").value();
    const std::string issued = code().value();
    std::optional<FileSizeCap> cap;
    std::string handed;
    const lo::IssueGate refused_row{[] { return true; },
                                    [&](const lo::TokenResponse& tokens) {
                                      handed = tokens.access_token;
                                      cap.emplace(1);  // the take-back's write fails
                                      return false;
                                    }};
    const auto grant = [&](const lo::IssueGate& g) {
      return refresh ? lo::refresh_grant(*server, *family.refresh_token, "qmc_1", {}, g)
                     : lo::exchange_authorization_code(*server, issued, kLocalOauthGrantsRedirect,
                                                       kLocalOauthGrantsVerifier, "qmc_1", g);
    };
    auto failed = grant(refused_row);
    cap.reset();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, LocalOauthGrantsKind::Store);
    EXPECT_TRUE(failed.error().stands) << failed.error().text();
    EXPECT_TRUE(lo::validate_access_token(*server, handed, kLocalOauthGrantsAud));
    // Presented again: not a fresh exchange or rotation.
    auto again = grant(lo::IssueGate{});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind,
              refresh ? LocalOauthGrantsKind::RefreshReuse : LocalOauthGrantsKind::CodeInvalid);
  }
}

// A code presented again while its first exchange is held up: the reuse
// stands even when its revocation could not be written, and the first
// exchange, failed or not, never gives the code back or hands tokens out.
TEST_F(Grants, ACodePresentedAgainDuringItsExchangeIsNeverGivenBack) {
  struct Case {
    const char* name;
    bool first_fails;
  };
  for (const Case c : {Case{"first exchange fails on the store", true}, Case{"first exchange succeeds", false}}) {
    SCOPED_TRACE(c.name);
    const std::string issued = code().value();
    std::optional<lo::LocalOAuthError> second;
    std::string handed;
    // What the first exchange holds of its caller's (the access log, on the
    // gateway) is let go before it takes the store's lock again to revoke
    // what it minted: the two are never waited for in the other order.
    std::vector<std::string> steps;
    // The second presentation comes while the first holds the store's lock:
    // its revocation cannot take the lock, and fails.
    const lo::IssueGate first_gate{
        [&] {
          std::thread([&] {
            const quillmere::host::file_lock::BoundedWaits no_wait(std::chrono::milliseconds(0));
            auto r = lo::exchange_authorization_code(*server, issued, kLocalOauthGrantsRedirect,
                                                     kLocalOauthGrantsVerifier, "qmc_1");
            if (!r) second = r.error();
          }).join();
          steps.push_back("reserve");
          return true;
        },
        [&](const lo::TokenResponse& tokens) {
          handed = tokens.access_token;
          steps.push_back("record");
          return !c.first_fails;
        },
        [&] {
          // (A write taken back removes the tokens too: only a stored one
          // shows whether the revocation came first.)
          const bool revoked_yet = !c.first_fails && !handed.empty() &&
                                   !lo::validate_access_token(*server, handed, kLocalOauthGrantsAud);
          steps.push_back(revoked_yet ? "settled after the revocation" : "settled");
        }};
    auto first = lo::exchange_authorization_code(*server, issued, kLocalOauthGrantsRedirect, kLocalOauthGrantsVerifier,
                                                 "qmc_1", first_gate);
    EXPECT_EQ(steps, (std::vector<std::string>{"reserve", "record", "settled"}));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, LocalOauthGrantsKind::CodeInvalid);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, LocalOauthGrantsKind::CodeInvalid);
    ASSERT_FALSE(handed.empty());
    EXPECT_FALSE(lo::validate_access_token(*server, handed, kLocalOauthGrantsAud));
    auto later =
        lo::exchange_authorization_code(*server, issued, kLocalOauthGrantsRedirect, kLocalOauthGrantsVerifier, "qmc_1");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind, LocalOauthGrantsKind::CodeInvalid);
  }
}

// A code presented again revokes what its first exchange issued, and only that.
TEST_F(Grants, ACodePresentedAgainRevokesItsTokens) {
  auto elsewhere = lo::start_token_family(*server, "alice", kLocalOauthGrantsAud, "qmc_2", "").value();
  const std::string issued = code().value();
  auto first =
      lo::exchange_authorization_code(*server, issued, kLocalOauthGrantsRedirect, kLocalOauthGrantsVerifier, "qmc_1")
          .value();
  ASSERT_TRUE(lo::validate_access_token(*server, first.access_token, kLocalOauthGrantsAud));
  auto again =
      lo::exchange_authorization_code(*server, issued, kLocalOauthGrantsRedirect, kLocalOauthGrantsVerifier, "qmc_1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, LocalOauthGrantsKind::CodeInvalid);
  EXPECT_FALSE(lo::validate_access_token(*server, first.access_token, kLocalOauthGrantsAud));
  EXPECT_EQ(lo::refresh_grant(*server, *first.refresh_token, "qmc_1", {}).error().kind,
            LocalOauthGrantsKind::InvalidCredentials);
  EXPECT_TRUE(lo::validate_access_token(*server, elsewhere.access_token, kLocalOauthGrantsAud));
  EXPECT_TRUE(lo::refresh_grant(*server, *elsewhere.refresh_token, "qmc_2", {}));
  // Still so once the code's life is over; an unknown code revokes nothing.
  *mono += 600;
  EXPECT_FALSE(lo::exchange_authorization_code(*server, issued, kLocalOauthGrantsRedirect, kLocalOauthGrantsVerifier,
                                               "qmc_1"));
  EXPECT_FALSE(lo::exchange_authorization_code(*server, std::string(64, '0'), kLocalOauthGrantsRedirect,
                                               kLocalOauthGrantsVerifier, "qmc_1"));
}

// The request a code is issued for: judged in order, before anything is spent.
TEST_F(Grants, AuthorizationRequestsNoSignInCanComplete) {
  const std::string challenge = lo::pkce_s256(kLocalOauthGrantsVerifier);
  struct Case {
    const char* name;
    lo::AuthorizationRequest request;
    std::optional<LocalOauthGrantsKind> error;
  };
  const lo::AuthorizationRequest good{"code", "qmc_1", kLocalOauthGrantsRedirect, challenge, "S256", kLocalOauthGrantsAud};
  const auto with = [&](auto edit) {
    lo::AuthorizationRequest r = good;
    edit(r);
    return r;
  };
  const std::string bent_challenge = challenge.substr(0, 42) + "+";
  const std::vector<Case> cases = {
      {"the whole request", good, {}},
      // Neither has a default: without a method the challenge is plain PKCE.
      {"no response type named", with([](auto& r) { r.response_type = ""; }), LocalOauthGrantsKind::InvalidRequest},
      {"no method named", with([](auto& r) { r.code_challenge_method = ""; }), LocalOauthGrantsKind::InvalidRequest},
      {"response type token", with([](auto& r) { r.response_type = "token"; }), LocalOauthGrantsKind::UnsupportedResponseType},
      {"response type code token", with([](auto& r) { r.response_type = "code token"; }),
       LocalOauthGrantsKind::UnsupportedResponseType},
      {"no client", with([](auto& r) { r.client_id = ""; }), LocalOauthGrantsKind::InvalidRequest},
      {"a blank client", with([](auto& r) { r.client_id = " \t"; }), LocalOauthGrantsKind::InvalidRequest},
      {"method plain", with([](auto& r) { r.code_challenge_method = "plain"; }), LocalOauthGrantsKind::InvalidRequest},
      {"method in lower case", with([](auto& r) { r.code_challenge_method = "s256"; }), LocalOauthGrantsKind::InvalidRequest},
      {"no challenge", with([](auto& r) { r.code_challenge = ""; }), LocalOauthGrantsKind::InvalidRequest},
      {"a challenge of 42 characters", with([&](auto& r) { r.code_challenge = std::string_view(challenge).substr(0, 42); }),
       LocalOauthGrantsKind::InvalidRequest},
      {"a challenge outside base64url", with([&](auto& r) { r.code_challenge = bent_challenge; }),
       LocalOauthGrantsKind::InvalidRequest},
      {"the redirect first", with([](auto& r) { r.redirect_uri = "https://evil.example/cb"; r.response_type = "token"; }),
       LocalOauthGrantsKind::RedirectUriMismatch},
      {"no resource", with([](auto& r) { r.resource = " "; }), LocalOauthGrantsKind::InvalidResource},
  };
  for (const auto& c : cases) {
    auto judged = lo::check_authorization_request(tmp.path(), c.request);
    if (c.error) {
      ASSERT_FALSE(judged) << c.name;
      EXPECT_EQ(judged.error().kind, *c.error) << c.name;
    } else {
      EXPECT_TRUE(judged) << c.name << ": " << judged.error().text();
    }
  }
  // Issuing judges the same way and stores nothing it refuses.
  EXPECT_EQ(code("").error().kind, LocalOauthGrantsKind::InvalidRequest);
  EXPECT_EQ(code("qmc_1", "plain").error().kind, LocalOauthGrantsKind::InvalidRequest);
  EXPECT_EQ(code("qmc_1", "").error().kind, LocalOauthGrantsKind::InvalidRequest);
  EXPECT_EQ(server->pending_codes(), 0u);
}

TEST_F(Grants, IssuingChecks) {
  EXPECT_EQ(lo::issue_authorization_code(*server, "alice", "https://evil.example?.claude.ai/", "c", "S256", "qmc_1",
                                         kLocalOauthGrantsAud, "")
                .error()
                .kind,
            LocalOauthGrantsKind::RedirectUriMismatch);
  EXPECT_EQ(code("qmc_1", "S256", "  ").error().kind, LocalOauthGrantsKind::InvalidResource);
  EXPECT_TRUE(code("quillmere-desktop", "S256", "https://gw.example/user/"));
  EXPECT_EQ(code("quillmere-desktop", "S256", kLocalOauthGrantsAud).error().kind, LocalOauthGrantsKind::InvalidResource);
  EXPECT_EQ(code("qmc_1", "S256", "https://gw.example/user").error().kind, LocalOauthGrantsKind::InvalidResource);
  EXPECT_EQ(code("qmc_1", "S256", kLocalOauthGrantsAud, "nobody").error().kind, LocalOauthGrantsKind::NotEnrolled);

  auto user = lo::load_local_user(tmp.path(), "alice").value().value();
  user.totp_secret.reset();
  ASSERT_TRUE(lo::save_local_user(tmp.path(), user));
  EXPECT_EQ(code().error().kind, LocalOauthGrantsKind::PasswordChangeRequired);
  user.totp_secret = "GEZDGNBVGY3TQOJQ";
  user.must_change_password = true;
  ASSERT_TRUE(lo::save_local_user(tmp.path(), user));
  EXPECT_EQ(code().error().kind, LocalOauthGrantsKind::PasswordChangeRequired);
  user.must_change_password = false;
  ASSERT_TRUE(lo::save_local_user(tmp.path(), user));

  // A failing ensure-remote hook never stops the code.
  int calls = 0;
  server->set_ensure_remote_hook([&](std::string_view) -> std::expected<std::string, std::string> {
    ++calls;
    return std::unexpected(std::string("remote unavailable"));
  });
  EXPECT_TRUE(code());
  EXPECT_EQ(calls, 1);

  EXPECT_EQ(server->pending_codes(), 2u);
  *mono += 120;
  EXPECT_TRUE(code());
  EXPECT_EQ(server->pending_codes(), 1u);  // expired codes are swept on issuance
}

TEST_F(Grants, RotationAndReuse) {
  auto first = lo::start_token_family(*server, "alice", kLocalOauthGrantsAud, "qmc_1", "").value();
  const auto family = server->live_store().refresh.at(lo::sha256_hex(*first.refresh_token)).family_id;

  // Another client cannot use it, its own client still can.
  EXPECT_EQ(lo::refresh_grant(*server, *first.refresh_token, "qmc_2", {}).error().kind, LocalOauthGrantsKind::InvalidCredentials);
  EXPECT_EQ(lo::refresh_grant(*server, *first.refresh_token, "", {}).error().kind, LocalOauthGrantsKind::InvalidCredentials);
  auto second = lo::refresh_grant(*server, " " + *first.refresh_token + " ", " qmc_1 ", {}).value();
  auto state = server->live_store();
  EXPECT_EQ(state.refresh.at(lo::sha256_hex(*second.refresh_token)).family_id, family);
  EXPECT_EQ(state.refresh.at(lo::sha256_hex(*second.refresh_token)).client_id, "qmc_1");
  EXPECT_TRUE(lo::validate_access_token(*server, second.access_token, kLocalOauthGrantsAud));

  // Another identity's tokens, and alice's in another client, are untouched
  // by the reuse.
  add_account("bob");
  auto bobs = lo::start_token_family(*server, "bob", kLocalOauthGrantsAud, "qmc_1", "").value();
  auto alices_other = lo::start_token_family(*server, "alice", kLocalOauthGrantsAud, "qmc_2", "").value();

  auto reuse = lo::refresh_grant(*server, *first.refresh_token, "qmc_1", {std::string("10.0.0.1"), std::nullopt});
  ASSERT_FALSE(reuse);
  EXPECT_EQ(reuse.error().kind, LocalOauthGrantsKind::RefreshReuse);
  EXPECT_EQ(reuse.error().identity, "alice");
  EXPECT_EQ(reuse.error().text(), "invalid credentials");
  EXPECT_FALSE(lo::validate_access_token(*server, second.access_token, kLocalOauthGrantsAud));
  EXPECT_FALSE(lo::validate_access_token(*server, first.access_token, kLocalOauthGrantsAud));
  EXPECT_EQ(lo::refresh_grant(*server, *second.refresh_token, "qmc_1", {}).error().kind, LocalOauthGrantsKind::InvalidCredentials);
  EXPECT_TRUE(lo::validate_access_token(*server, bobs.access_token, kLocalOauthGrantsAud));
  EXPECT_TRUE(lo::validate_access_token(*server, alices_other.access_token, kLocalOauthGrantsAud));
  EXPECT_TRUE(lo::refresh_grant(*server, *alices_other.refresh_token, "qmc_2", {}));
  EXPECT_TRUE(lo::read_issued_token_file(tmp.path()).value().revoked_families.contains(family));
  // A mint into the revoked family is refused.
  EXPECT_EQ(lo::mint_tokens(*server, "alice", kLocalOauthGrantsAud, "qmc_1", family, "").error().kind, LocalOauthGrantsKind::InvalidCredentials);
  EXPECT_EQ(lo::mint_tokens(*server, "alice", kLocalOauthGrantsAud, "qmc_1", "  ", "").error().text(),
            "local auth store: empty token family");
}

TEST_F(Grants, RefreshOfADisabledIdentityConsumesTheToken) {
  auto tokens = lo::start_token_family(*server, "alice", kLocalOauthGrantsAud, "", "").value();
  local_oauth_grants_write(tmp.path() / "identities" / "alice.toml", "kind = \"human\"\nstatus = \"disabled\"\n");
  EXPECT_EQ(lo::refresh_grant(*server, *tokens.refresh_token, "", {}).error().kind, LocalOauthGrantsKind::IdentityDisabled);
  EXPECT_TRUE(server->live_store().consumed_refresh.contains(lo::sha256_hex(*tokens.refresh_token)));
  // Presented again, with no live member left in its family: the reuse
  // still takes the family's access tokens.
  local_oauth_grants_write(tmp.path() / "identities" / "alice.toml", "kind = \"human\"\nstatus = \"active\"\n");
  EXPECT_TRUE(lo::validate_access_token(*server, tokens.access_token, kLocalOauthGrantsAud));
  EXPECT_EQ(lo::refresh_grant(*server, *tokens.refresh_token, "", {}).error().kind, LocalOauthGrantsKind::RefreshReuse);
  EXPECT_FALSE(lo::validate_access_token(*server, tokens.access_token, kLocalOauthGrantsAud));
  *wall += 604800;
  EXPECT_EQ(lo::refresh_grant(*server, "", "", {}).error().kind, LocalOauthGrantsKind::InvalidCredentials);
}

// Reuse detection is for a refresh token that could still have been used:
// an expired one, presented once or twice, revokes nothing.
TEST_F(Grants, AnExpiredRefreshTokenRevokesNothing) {
  auto other = lo::start_token_family(*server, "alice", kLocalOauthGrantsAud, "qmc_2", "").value();
  struct Case {
    const char* name;
    bool rotated_first;  // consumed while live, then past its expiry
  };
  for (const Case c : {Case{"never used", false}, Case{"rotated, then expired", true}}) {
    SCOPED_TRACE(c.name);
    auto tokens = lo::start_token_family(*server, "alice", kLocalOauthGrantsAud, "qmc_1", "").value();
    std::optional<lo::TokenResponse> next;
    if (c.rotated_first) next = lo::refresh_grant(*server, *tokens.refresh_token, "qmc_1", {}).value();
    // The other family lives on by being refreshed now and then.
    *wall += 604800 / 2;
    other = lo::refresh_grant(*server, *other.refresh_token, "qmc_2", {}).value();
    *wall += 604800 / 2;
    other = lo::refresh_grant(*server, *other.refresh_token, "qmc_2", {}).value();
    for (int i = 0; i < 2; ++i) {
      auto r = lo::refresh_grant(*server, *tokens.refresh_token, "qmc_1", {});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, LocalOauthGrantsKind::InvalidCredentials);
    }
    EXPECT_TRUE(lo::validate_access_token(*server, other.access_token, kLocalOauthGrantsAud));
    EXPECT_FALSE(server->live_store().consumed_refresh.contains(lo::sha256_hex(*tokens.refresh_token)));
  }
}

TEST_F(Grants, StoreStaysBounded) {
  for (int i = 0; i < 21; ++i) {
    ++*wall;
    ASSERT_TRUE(lo::start_token_family(*server, "alice", kLocalOauthGrantsAud, "", ""));
  }
  auto state = server->live_store();
  EXPECT_EQ(state.access.size(), 20u);
  EXPECT_EQ(state.refresh.size(), 4u);
  const auto earliest = std::min_element(state.access.begin(), state.access.end(), [](const auto& a, const auto& b) {
    return a.second.exp_unix < b.second.exp_unix;
  });
  EXPECT_EQ(earliest->second.exp_unix, 1'700'000'002u + 3600);

  // Consumed refresh tokens are trimmed once they pass 2000.
  ASSERT_TRUE(server->update_issued_tokens([](lo::IssuedTokenState& s) {
    for (int i = 0; i < 2000; ++i) s.consumed_refresh.emplace(std::to_string(i), "f");
  }));
  auto tokens = lo::start_token_family(*server, "alice", kLocalOauthGrantsAud, "", "").value();
  ASSERT_TRUE(lo::refresh_grant(*server, *tokens.refresh_token, "", {}));
  EXPECT_EQ(server->live_store().consumed_refresh.size(), 1500u);
}

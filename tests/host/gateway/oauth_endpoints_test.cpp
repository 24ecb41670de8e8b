// The gateway's OAuth endpoints: parameter parsing and the fixed answers,
// then statuses, bodies and access events over the test listener — the
// sign-in form and its first-login steps, the token endpoint, registration
// and the login lookup.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>

#include <boost/json.hpp>

#include "host/access_audit/access_log.hpp"
#include "host/gateway/oauth_endpoints.hpp"
#include "host/local_oauth/accounts.hpp"
#include "host/local_oauth/clients.hpp"
#include "host/local_oauth/grants.hpp"
#include "host/local_oauth/password.hpp"
#include "host/local_oauth/sessions.hpp"
#include "host/local_oauth/totp.hpp"
#include "host/local_oauth/totp_seal.hpp"
#include "tests/host/local_oauth/memory_keychain.hpp"
#include "tests/support/oauth_listener.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/tempdir.hpp"

namespace gw = quillmere::host::gateway::server;
namespace lo = quillmere::host::local_oauth;
namespace aa = quillmere::host::access_audit;
namespace fs = std::filesystem;
using quillmere::test::http_call;
using quillmere::test::HttpAnswer;

namespace {

// The sign-in tests share these three values. `add` stores a hash of kPassword for its accounts,
// and `auth_fields` sends the S256 challenge derived from kVerifier, so a code from `sign_in` can
// be redeemed with kVerifier and kRedirect as they stand.
constexpr std::string_view kPassword = "correct horse battery";
constexpr std::string_view kRedirect = "http://localhost:7777/callback";
constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

// Builds the stored form of a password by hand: scheme, iteration count, salt in hex, key in hex.
// One iteration keeps the accounts cheap to create. The "1" and "09080706" in the string must
// match the count and the salt bytes 9, 8, 7, 6 passed to the derivation, or sign-ins with
// kPassword would no longer verify.
std::string quick_hash(std::string_view password) {
  const std::uint8_t salt[4] = {9, 8, 7, 6};
  std::array<std::uint8_t, lo::password::kKeyBytes> key{};
  lo::password::pbkdf2_hmac_sha256(password, salt, 1, key);
  return "pbkdf2$1$09080706$" + lo::hex_lower(key);
}

// Encodes the pairs in the given order and keeps repeated names. The order matters: the parser
// lets the last value win, so a pair added later overrides an earlier one of the same name.
std::string form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += gw::percent_encode(k) + "=" + gw::percent_encode(v);
  }
  return out;
}

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(GatewayOAuthParams, FormParsing) {
  struct Case {
    std::string body;
    gw::ParamMap expected;
  };
  // The rows fix the order of the steps: the body is split at & and = first and decoded
  // afterwards, so %3D and %26 end up inside a value. Malformed escapes such as %zz and %4 stay as
  // typed. In "&&a&=x&" the empty pieces are dropped, a name without = gets an empty value, and
  // "=x" is kept under the empty name.
  for (const Case& c : std::vector<Case>{
           {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
           {"a=1&a=2", {{"a", "2"}}},  // the last value wins
           {"a=x+y%20z", {{"a", "x y z"}}},
           {"a=%zz%4&b=%41", {{"a", "%zz%4"}, {"b", "A"}}},
           {"a=%E2%82", {{"a", "\xef\xbf\xbd"}}},  // invalid UTF-8 becomes U+FFFD
           {"&&a&=x&", {{"a", ""}, {"", "x"}}},
           {"s=a%3Db%26c", {{"s", "a=b&c"}}},
           {"", {}},
       })
    EXPECT_EQ(gw::parse_form(c.body), c.expected) << c.body;
  // A target without a question mark has no parameters; the path itself is never read as a name.
  EXPECT_TRUE(gw::query_params("/oauth/authorize").empty());
  EXPECT_EQ(gw::query_params("/oauth/authorize?state=a+b&x"), (gw::ParamMap{{"state", "a b"}, {"x", ""}}));
}

TEST(GatewayOAuthParams, SmallRules) {
  // A space becomes %20 rather than +, the slash is escaped, and the tilde, dot, underscore and
  // hyphen pass through. The accented letter is two bytes in UTF-8, so it yields two escapes, in
  // upper-case hex.
  EXPECT_EQ(gw::percent_encode("a b/c~d.e_f-g\xc3\xa9"), "a%20b%2Fc~d.e_f-g%C3%A9");
  // The match is on the end of the path: a prefix such as /tenant/x is accepted, while a trailing
  // slash or a further segment after the well-known name is not.
  for (const auto& [path, yes] : std::vector<std::pair<std::string, bool>>{
           {"/.well-known/oauth-authorization-server", true},
           {"/tenant/x/.well-known/openid-configuration", true},
           {"/.well-known/openid-configuration/", false},
           {"/.well-known/oauth-authorization-server/mcp", false},
           {"/.well-known/oauth-protected-resource", false}})
    EXPECT_EQ(gw::is_oauth_metadata_path(path), yes) << path;

  const std::string aud = "https://gw.example/mcp";
  // Flattens the result to one string, so that a refusal and the resource chosen can be compared
  // in the same way.
  const auto kind = [&](gw::ParamMap p) -> std::string {
    auto r = gw::requested_resource(p, aud);
    if (!r) return "refused";
    return r->resource;
  };
  // With nothing requested the gateway's own audience is the default, and a trailing slash on it
  // is dropped. The user-plane address on the same host is accepted as it is. A `resource` that is
  // present but empty still counts as the default and hides `audience`; `audience` is read when
  // `resource` is absent, and a foreign host there is refused.
  EXPECT_EQ(kind({}), aud);
  EXPECT_EQ(kind({{"resource", aud + "/"}}), aud);
  EXPECT_EQ(kind({{"resource", "https://gw.example/user"}}), "https://gw.example/user");
  EXPECT_EQ(kind({{"resource", ""}, {"audience", "https://gw.example/user"}}), aud);  // audience not consulted
  EXPECT_EQ(kind({{"audience", "https://elsewhere.example/mcp"}}), "refused");

  // A challenge containing CR and LF would split the header, so the response leaves the header out
  // altogether. A tab is legal inside a header value and is kept.
  EXPECT_FALSE(gw::unauthorized_response("Bearer x\r\ny").header("www-authenticate"));
  EXPECT_EQ(gw::unauthorized_response("Bearer\tx").header("www-authenticate"), "Bearer\tx");
  EXPECT_EQ(gw::rate_limited_response().header("retry-after"), "60");
  // The message is escaped as JSON, so quotes inside it cannot end the string early.
  EXPECT_EQ(gw::bad_gateway_response("a \"b\"").body, R"({"error":"bad_gateway","message":"a \"b\""})");
  EXPECT_EQ(gw::html_response(200, "x").header("content-security-policy"), "frame-ancestors *");
  // An issuer made of blanks counts as unset: the metadata is then the document for the local
  // issuer URL.
  EXPECT_EQ(gw::authorization_server_metadata_response("  ").body,
            boost::json::serialize(lo::authorization_server_metadata(lo::kLocalIssuerUrl)));
}

namespace {

// A listener over a configuration directory with accounts, on a server whose
// monotonic clock the test moves.
class OAuthEndpoints : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the keychain and the temporary directory outlive
  // the server and the listener that work on them.
  quillmere::test::MemoryKeychain keychain;
  quillmere::test::TempDir tmp;
  // The server's monotonic time in whole seconds, starting at 1000 and moving when a test adds to
  // it. It drives the age of authorization codes and setup sessions. Authenticator codes do not
  // follow it: `code_now` reads the real system clock. The value is atomic and held by shared_ptr
  // because the server's callback reads it too and keeps its own reference.
  std::shared_ptr<std::atomic<std::int64_t>> mono = std::make_shared<std::atomic<std::int64_t>>(1000);
  // The answer the listener's limiter gives to every check, whatever the bucket, limit or window.
  // Storing false makes the limited endpoints refuse at once, without sending enough requests to
  // reach a real limit.
  std::shared_ptr<std::atomic<bool>> allow = std::make_shared<std::atomic<bool>>(true);
  // Off: the server's entropy source has nothing to give.
  std::shared_ptr<std::atomic<bool>> entropy = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<lo::LocalOAuthServer> server;
  std::unique_ptr<quillmere::test::OAuthListener> listener;

  // The seams capture copies of the shared pointers, not `this`, so they stay valid for as long as
  // the server holds them. They must be filled in before the server is opened, and the server must
  // exist before the listener that is given it.
  void SetUp() override {
    lo::ServerSeams seams;
    seams.monotonic_clock = [m = mono] {
      return std::chrono::steady_clock::time_point(std::chrono::seconds(m->load()));
    };
    // When switched off it reports failure and leaves the buffer untouched; otherwise the bytes
    // come from the operating system.
    seams.entropy = [e = entropy](std::span<std::uint8_t> out) { return e->load() && lo::os_entropy(out); };
    server = lo::open_issued_token_store(tmp.path(), seams);
    listener = std::make_unique<quillmere::test::OAuthListener>(quillmere::test::OAuthListener::Options{
        tmp.path(), server, [a = allow](std::string_view, std::uint32_t, std::chrono::seconds) { return a->load(); }});
  }
  // Stops the listener while the other members still exist. GoogleTest runs this after a failed
  // assertion in the test body as well.
  void TearDown() override { listener->stop(); }

  // Creates or replaces an identity file and its account. Calling it again for the same id starts
  // from a new user record, so nothing a previous sign-in stored in the account survives; the
  // completion test relies on that. A false `active` writes the status "disabled", while the
  // account keeps a valid password.
  void add(std::string_view id, std::optional<std::string> login, bool totp, bool temporary = false,
           bool active = true) {
    const fs::path file = tmp.path() / "identities" / (std::string(id) + ".toml");
    fs::create_directories(file.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything reads the identity.
    std::ofstream(file) << "kind = \"human\"\nstatus = \"" << (active ? "active" : "disabled") << "\"\n";
    lo::LocalAuthUser u = lo::new_local_user(id);
    u.login = std::move(login);
    u.password_hash = quick_hash(kPassword);
    u.must_change_password = temporary;
    // The same secret is the default argument of `code_now`, which is why a call without arguments
    // gives a code for these accounts. The two strings must change together.
    if (totp) u.totp_secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    // A fatal assertion in a helper returns from the helper alone; the calling test carries on
    // with the failure recorded.
    ASSERT_TRUE(lo::save_local_user(tmp.path(), u));
  }

  // Computes the current authenticator code from the counter of 30-second steps since the Unix
  // epoch. Second 59 belongs to step 1 and second 60 to step 2. Pass the secret shown on an
  // enrolment page to get a code for an account that is still being set up.
  static std::string code_now(std::string_view secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ") {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return lo::hotp_sha1(secret, static_cast<std::uint64_t>(now / 30)).value();
  }

  // The hidden fields a sign-in form carries from one step to the next. The default state holds a
  // space and a slash, so a missing escape in the page or the redirect would show.
  std::vector<std::pair<std::string, std::string>> auth_fields(std::string_view state = "s 1/x") const {
    return {{"response_type", "code"},         {"client_id", "qmc_test"},
            {"redirect_uri", std::string(kRedirect)}, {"state", std::string(state)},
            {"code_challenge", lo::pkce_s256(kVerifier)}, {"code_challenge_method", "S256"}};
  }

  // Appends `extra` after `base`, so a test's own field replaces a base field of the same name
  // under the last-value-wins rule. Note the argument order: the overriding fields come first in
  // the call but last in the body.
  HttpAnswer post_form(std::string_view path, std::vector<std::pair<std::string, std::string>> extra,
                       std::vector<std::pair<std::string, std::string>> base) {
    for (auto& p : extra) base.push_back(std::move(p));
    return http_call(listener->port(), "POST", path, form(base), "application/x-www-form-urlencoded");
  }
  HttpAnswer sign_in(std::vector<std::pair<std::string, std::string>> fields) {
    return post_form("/oauth/authorize", std::move(fields), auth_fields());
  }
  // Sends exactly the fields given. Nothing from `auth_fields` is added, so a token test has to
  // name its client id, redirect URI and verifier itself.
  HttpAnswer token(std::vector<std::pair<std::string, std::string>> fields) {
    return http_call(listener->port(), "POST", "/oauth/token", form(fields), "application/x-www-form-urlencoded");
  }

  // The code of a 302 to the redirect URI.
  static std::string code_of(const HttpAnswer& a) {
    std::smatch m;
    // The match object holds iterators into the searched string, so the header must live in a
    // named variable until the capture has been copied into the returned string.
    const std::string location = a.header("location");
    // The pattern requires an & after the code, which the state parameter supplies. Without a
    // matching redirect the result is an empty string, and tests use that to show that no code was
    // issued.
    if (!std::regex_search(location, m, std::regex("[?&]code=([0-9a-f]+)&"))) return {};
    return m[1];
  }

  // Opens the log in the test's directory afresh on each call, so events written by the last
  // request are seen. A log that cannot be opened or listed gives an empty list.
  std::vector<aa::AccessEvent> events() {
    auto log = aa::AccessLog::open(tmp.path());
    if (!log) return {};
    return (*log)->list_events({}).value_or(std::vector<aa::AccessEvent>{});
  }
  // All three parts must match exactly. An empty `identity` is not a wildcard: it asks for an
  // event recorded without an identity, as failed sign-ins are. The whole log of the test is
  // searched, not just the latest event.
  bool has_event(std::string_view event, std::optional<std::string> identity, std::string_view detail) {
    for (const auto& e : events())
      if (e.event == event && e.identity_id == identity && e.detail == std::optional<std::string>(detail)) return true;
    return false;
  }
};

// The hidden setup token of a first-login page.
std::string setup_token_of(const std::string& html) {
  // An empty result means that the page carries no setup token, so the person is no longer inside
  // a setup step.
  std::smatch m;
  if (!std::regex_search(html, m, std::regex("name=\"setup_token\" value=\"([0-9a-f]+)\""))) return {};
  return m[1];
}

// The character class is the base32 alphabet, the form in which the page shows a secret for typing
// into an authenticator.
std::string secret_of(const std::string& html) {
  std::smatch m;
  if (!std::regex_search(html, m, std::regex("id=\"totp-secret\">([A-Z2-7]+)<"))) return {};
  return m[1];
}

}  // namespace

TEST_F(OAuthEndpoints, AuthorizePageNotices) {
  struct Case {
    std::string query;
    std::string notice;  // empty: none
  };
  const std::string first = "A bare /oauth/authorize link has no redirect_uri";
  // In the third query "localhost:1" stands before an @ and is therefore user information; the
  // real host is evil.example, so a check on the start of the URL would be fooled. The fourth has
  // an allowed redirect but no PKCE challenge and gets the same notice as a bare link. The last
  // has both and shows no notice.
  for (const Case& c : std::vector<Case>{
           {"", first},
           {"?redirect_uri=https%3A%2F%2Fevil.example%2Fcb&code_challenge=x", "treat it as phishing"},
           {"?redirect_uri=http%3A%2F%2Flocalhost%3A1%40evil.example%2Fcb&code_challenge=x", "treat it as phishing"},
           {"?redirect_uri=http%3A%2F%2Flocalhost%2Fcb", first},
           {"?redirect_uri=http%3A%2F%2Flocalhost%2Fcb&code_challenge=x", ""},
       }) {
    // One spelling lacks the /oauth prefix, the other adds a trailing slash; both must serve the
    // same page.
    for (std::string_view path : {"/authorize", "/oauth/authorize/"}) {
      HttpAnswer a = http_call(listener->port(), "GET", std::string(path) + c.query);
      EXPECT_EQ(a.status, 200) << c.query;
      EXPECT_EQ(a.header("content-type"), "text/html; charset=utf-8");
      EXPECT_EQ(a.header("content-security-policy"), "frame-ancestors *");
      // A bad link still answers 200 with the form, so the alert box is the sole sign of a problem
      // and its absence has to be checked explicitly.
      if (c.notice.empty())
        EXPECT_FALSE(has(a.body, "class=\"err\" role=\"alert\">")) << c.query;
      else
        EXPECT_TRUE(has(a.body, c.notice)) << c.query;
    }
  }
  EXPECT_EQ(http_call(listener->port(), "PUT", "/authorize").status, 405);
  // Showing the form is not a sign-in attempt, so none of these requests may leave an access
  // event.
  EXPECT_TRUE(events().empty());
}

TEST_F(OAuthEndpoints, SignInFormRefusals) {
  add("ann", "ann@example.com", true);
  add("off", "off@example.com", true, false, false);
  lo::LocalAuthUser pk = lo::new_local_user("pk");
  add("pk", "pk@example.com", false);
  // Loads the saved account and adds a passkey to it, keeping the password hash. The passkey-only
  // row can then send the correct password and still be refused.
  pk = lo::load_local_user(tmp.path(), "pk").value().value();
  pk.passkey = lo::PasskeySlot{"Y3JlZA", R"({"cred":{}})", 0, "platform"};
  ASSERT_TRUE(lo::save_local_user(tmp.path(), pk));

  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    // True posts the fields together with the usual authorization fields; false sends them alone
    // to /authorize, which lets the first two rows leave out or spoil the redirect and the
    // challenge.
    bool with_auth;
    int status;
    std::string message;
    // Empty means that no event is looked for in this row.
    std::optional<std::string> fail_reason;
  };
  const std::string pw(kPassword);
  const std::vector<std::pair<std::string, std::string>> no_pkce = {{"redirect_uri", std::string(kRedirect)}};
  // An unknown user, a wrong password and a missing code share one status, one message and one
  // recorded reason, so neither the page nor the log tells which part was wrong. The disabled and
  // the passkey-only accounts send correct credentials and get messages of their own. In the
  // second row everything after # is a fragment, so the host is evil.example although the text
  // ends in an allowed name.
  for (const Case& c : std::vector<Case>{
           {no_pkce, false, 400, "Missing redirect_uri or code_challenge (PKCE required).", std::nullopt},
           {{{"redirect_uri", "https://evil.example#.claude.ai/"}, {"code_challenge", "x"}},
            false,
            400,
            "redirect_uri not allowlisted. Refusing to issue an authorization code.",
            std::nullopt},
           {{{"username", "nobody@example.com"}, {"password", pw}, {"totp", code_now()}},
            true,
            401,
            "Invalid email, password, or authenticator code.",
            "invalid credentials or second factor"},
           {{{"username", "ann@example.com"}, {"password", "wrong password"}, {"totp", code_now()}},
            true,
            401,
            "Invalid email, password, or authenticator code.",
            "invalid credentials or second factor"},
           {{{"username", "ann@example.com"}, {"password", pw}},
            true,
            401,
            "Invalid email, password, or authenticator code.",
            "invalid credentials or second factor"},
           {{{"username", "off@example.com"}, {"password", pw}, {"totp", code_now()}},
            true,
            401,
            "This account is disabled. Contact your admin.",
            "identity disabled"},
           {{{"username", "pk@example.com"}, {"password", pw}},
            true,
            401,
            "This account uses a passkey only. Sign in with your passkey.",
            "password login disabled; passkey required"},
       }) {
    HttpAnswer a = c.with_auth ? sign_in(c.fields) : post_form("/authorize", c.fields, {});
    EXPECT_EQ(a.status, c.status) << c.message;
    // The page escapes its messages, so the expected text is escaped too. Matching the complete
    // box keeps the same words elsewhere on the page from passing.
    EXPECT_TRUE(has(a.body, "<div class=\"err\" role=\"alert\">" + lo::html_escape(c.message) + "</div>"))
        << c.message;
    if (c.fail_reason) {
      EXPECT_TRUE(has_event("login_fail", std::nullopt, *c.fail_reason)) << *c.fail_reason;
    }
  }
  // The limiter refuses the password step only.
  allow->store(false);
  // The credentials are right, so the 429 can come from nothing but the limiter.
  HttpAnswer limited = sign_in({{"username", "ann@example.com"}, {"password", pw}, {"totp", code_now()}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_TRUE(has(limited.body, "Too many sign-in attempts. Wait a few minutes and try again."));
  // The limiter still says no here, yet the answer is 401 for the unknown setup token: this phase
  // does not ask the limiter.
  EXPECT_EQ(sign_in({{"phase", "change_password"}, {"setup_token", "x"}, {"new_password", "0123456789"},
                     {"new_password_confirm", "0123456789"}})
                .status,
            401);
  // A body over 1 MiB is refused before anything else.
  EXPECT_EQ(http_call(listener->port(), "POST", "/oauth/authorize", std::string(gw::kMaxBodyBytes + 1, 'a'),
                      "application/x-www-form-urlencoded")
                .status,
            413);
}

TEST_F(OAuthEndpoints, SignInCodeTokensRotationAndReuse) {
  add("ann", "ann@example.com", true);
  // A query value is overridden by the form's.
  HttpAnswer a = post_form("/oauth/authorize?state=from-query&username=nobody",
                           {{"username", "ann@example.com"}, {"password", std::string(kPassword)}, {"totp", code_now()}},
                           auth_fields("a b/c"));
  ASSERT_EQ(a.status, 302) << a.body;
  // Together these two checks fix the redirect's layout: the code comes first and the state last,
  // percent-encoded, with the space as %20 and the slash as %2F. `code_of` depends on that order.
  EXPECT_TRUE(a.header("location").starts_with(std::string(kRedirect) + "?code="));
  EXPECT_TRUE(a.header("location").ends_with("&state=a%20b%2Fc"));
  EXPECT_TRUE(has_event("login_ok", "ann", "oauth authorize complete"));
  const std::string code = code_of(a);
  // The code is 64 hex digits, that is 32 bytes.
  ASSERT_EQ(code.size(), 64u);

  // The exchange succeeds because the redirect URI and the client id repeat those of the sign-in
  // and the verifier hashes to the challenge sent there.
  HttpAnswer t = token({{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", std::string(kRedirect)},
                        {"code_verifier", std::string(kVerifier)}, {"client_id", "qmc_test"}});
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(t.header("cache-control"), "no-store");
  auto tokens = boost::json::parse(t.body).as_object();
  std::vector<std::string> keys;
  // Boost.JSON keeps the members of a parsed object in the order they were read, so this compares
  // the order of the keys in the body as well as their names.
  for (const auto& kv : tokens) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "token_type", "expires_in", "refresh_token",
                                            "refresh_expires_in"}));
  EXPECT_TRUE(has_event("token_issued", "ann", "qmc_test"));
  const std::string access(tokens["access_token"].as_string());
  const std::string refresh(tokens["refresh_token"].as_string());

  // Presents a token to the listener's test route and returns the status. The optional query names
  // a resource other than the default one.
  const auto bearer = [&](const std::string& tok, std::string_view query = "") {
    return http_call(listener->port(), "POST", std::string("/test/bearer") + std::string(query), "", "",
                     {{"Authorization", "Bearer " + tok}})
        .status;
  };
  EXPECT_EQ(bearer(access), 200);
  // The resource is compared exactly here: the audience with a slash added is refused, although
  // the same spelling is accepted as a request parameter at sign-in. A refresh token is no bearer
  // token either.
  EXPECT_EQ(bearer(access, "?resource=" + gw::percent_encode(listener->audience() + "/")), 401);
  EXPECT_EQ(bearer(refresh), 401);

  // A refresh token answers only to its own client.
  EXPECT_EQ(token({{"grant_type", "refresh_token"}, {"refresh_token", refresh}, {"client_id", "qmc_other"}}).body,
            R"({"error":"invalid_grant"})");
  // The token refused for the other client a moment ago still works for its own client, so that
  // failed attempt did not spend it.
  HttpAnswer r = token({{"grant_type", "refresh_token"}, {"refresh_token", refresh}, {"client_id", "qmc_test"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto rotated = boost::json::parse(r.body).as_object();
  const std::string access2(rotated["access_token"].as_string());
  const std::string refresh2(rotated["refresh_token"].as_string());
  EXPECT_EQ(bearer(access2), 200);

  // Presenting the first refresh token a second time counts as reuse. It revokes the whole family:
  // both access tokens stop working, and so does the second refresh token, which had never been
  // used. The caller just sees invalid_grant; the log entry names the cause.
  HttpAnswer reuse = token({{"grant_type", "refresh_token"}, {"refresh_token", refresh}, {"client_id", "qmc_test"}});
  EXPECT_EQ(reuse.status, 400);
  EXPECT_EQ(reuse.body, R"({"error":"invalid_grant"})");
  EXPECT_EQ(reuse.header("cache-control"), "no-store");
  EXPECT_EQ(bearer(access), 401);
  EXPECT_EQ(bearer(access2), 401);
  EXPECT_EQ(token({{"grant_type", "refresh_token"}, {"refresh_token", refresh2}, {"client_id", "qmc_test"}}).body,
            R"({"error":"invalid_grant"})");
  EXPECT_TRUE(has_event("token_revoked", "ann", "oauth_refresh_reuse_revoked"));

  // The code is single use.
  EXPECT_EQ(token({{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", std::string(kRedirect)},
                   {"code_verifier", std::string(kVerifier)}})
                .body,
            R"({"error":"invalid_grant"})");
}

TEST_F(OAuthEndpoints, TokenEndpointAnswers) {
  add("ann", "ann@example.com", true);
  add("bob", "bob@example.com", true);
  // A family without a recorded client, refreshed without a client id: the
  // detail of its event is "oauth refresh".
  auto family = lo::start_token_family(*server, "bob", listener->audience(), "", "convenience").value();
  // A second family, for ann, shows a refresh that works without a client id. The family made for
  // bob is kept for the rows below.
  auto kept = lo::start_token_family(*server, "ann", listener->audience(), "", "convenience").value();
  HttpAnswer refreshed = token({{"grant_type", "refresh_token"}, {"refresh_token", *kept.refresh_token}});
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_TRUE(has_event("token_issued", "ann", "oauth refresh"));
  // bob is disabled before his refresh: invalid_request, and the token is spent.
  std::ofstream(tmp.path() / "identities" / "bob.toml") << "kind = \"human\"\nstatus = \"disabled\"\n";
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
  };
  // The row order matters at the end: the last two send the same request. The first finds bob
  // disabled and answers invalid_request, spending the token; the second then finds a spent token
  // and answers invalid_grant. Swapped or run singly, they would not give these bodies.
  for (const Case& c : std::vector<Case>{
           {{{"grant_type", "password"}}, R"({"error":"unsupported_grant_type"})"},
           {{}, R"({"error":"unsupported_grant_type"})"},
           {{{"grant_type", "authorization_code"}, {"code", "nope"}}, R"({"error":"invalid_grant"})"},
           {{{"grant_type", "refresh_token"}, {"refresh_token", "qmlr1.ann.00"}}, R"({"error":"invalid_grant"})"},
           {{{"grant_type", "refresh_token"}, {"refresh_token", *family.refresh_token}}, R"({"error":"invalid_request"})"},
           {{{"grant_type", "refresh_token"}, {"refresh_token", *family.refresh_token}}, R"({"error":"invalid_grant"})"},
       }) {
    HttpAnswer a = token(c.fields);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.header("cache-control"), "no-store");
  }
  HttpAnswer get = http_call(listener->port(), "GET", "/oauth/token");
  EXPECT_EQ(get.status, 405);
  EXPECT_TRUE(has(get.body, "method_not_allowed"));
  allow->store(false);
  // The same request got 400 for its grant type above. Now it gets 429, so the limiter is asked
  // before the grant type is looked at.
  HttpAnswer limited = token({{"grant_type", "password"}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header("retry-after"), "60");
  EXPECT_EQ(limited.header("cache-control"), "no-store");
}

TEST_F(OAuthEndpoints, RegistrationAndLoginLookup) {
  add("ann", "ann@example.com", true);
  // A temporary password and no authenticator: the account for which the lookup must report that
  // setup is required.
  add("tmp", "tmp@example.com", false, true);
  const auto post = [&](std::string_view path, std::string_view body) {
    return http_call(listener->port(), "POST", path, body, "application/json");
  };
  struct Case {
    std::string path, body;
    int status;
    std::string answer;  // exact body, or a part of it for 200/201
  };
  for (const Case& c : std::vector<Case>{
           {"/oauth/register", "{", 400, R"({"error":"invalid_client_metadata","error_description":"JSON body required"})"},
           {"/oauth/register", "{}", 400,
            R"({"error":"invalid_client_metadata","error_description":"local auth store: redirect_uris required for registration"})"},
           {"/oauth/register", R"({"redirect_uris":["https://evil.example?.claude.ai/"]})", 400,
            R"({"error":"invalid_client_metadata","error_description":"local auth store: redirect_uri not allowed (not on allowlist): https://evil.example?.claude.ai/"})"},
           {"/oauth/register/", R"({"redirect_uris":["https://claude.ai/api/mcp/auth_callback"]})", 201,
            R"("client_id":"qmc_)"},
           {"/oauth/login-methods", "nope", 400, R"({"error":"invalid_json"})"},
           {"/oauth/login-methods", R"({"username":"   "})", 400, R"({"error":"username required"})"},
           {"/oauth/login-methods", R"({"username":5})", 400, R"({"error":"username required"})"},
           {"/oauth/login-methods", R"({"username":"nobody@example.com"})", 200,
            R"({"status":"ok","found":false,"has_password":false,"has_totp":false,"has_passkey":false,"must_change_password":false,"setup_required":false})"},
           {"/oauth/login-methods/", R"({"username":" TMP@example.com "})", 200,
            R"({"status":"ok","found":true,"has_password":true,"has_totp":false,"has_passkey":false,"must_change_password":true,"setup_required":true})"},
       }) {
    HttpAnswer a = post(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body;
    // The client id after the qmc_ prefix is not known in advance, so the 201 answer is matched by
    // a part. The other answers, the 200 ones included, must match in full.
    if (c.status == 201) {
      EXPECT_TRUE(has(a.body, c.answer)) << a.body;
      EXPECT_EQ(a.header("cache-control"), "no-store");
      EXPECT_EQ(a.header("content-type"), "application/json");
    } else {
      EXPECT_EQ(a.body, c.answer) << c.path << " " << c.body;
    }
  }
  EXPECT_EQ(http_call(listener->port(), "GET", "/oauth/login-methods").status, 405);
  EXPECT_EQ(http_call(listener->port(), "GET", "/oauth/register").status, 405);
  allow->store(false);
  // The same empty object got 400 earlier, so the limiter is consulted before the metadata is
  // checked.
  EXPECT_EQ(post("/oauth/register", "{}").status, 429);
  // The lookup is never limited.
  EXPECT_EQ(post("/oauth/login-methods", R"({"username":"ann@example.com"})").status, 200);
}

TEST_F(OAuthEndpoints, AnonymousLookupNeverDeletesAnAccountItCannotLookAt) {
  add("loop", "loop@example.com", true);
  // The regular file has to go first, because creating a symlink fails when the name is already
  // taken.
  fs::remove(tmp.path() / "identities" / "loop.toml");
  // The link points to itself, so following it ends in an error rather than in "no such file". The
  // lookup may then say that the account is not found, but must not conclude that the identity was
  // deleted and clean up the account.
  fs::create_symlink("loop.toml", tmp.path() / "identities" / "loop.toml");
  HttpAnswer a = http_call(listener->port(), "POST", "/oauth/login-methods", R"({"username":"loop@example.com"})",
                           "application/json");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(has(a.body, R"("found":false)"));
  EXPECT_TRUE(fs::exists(lo::local_user_path(tmp.path(), "loop")));
}

TEST_F(OAuthEndpoints, FirstLoginWithATemporaryPassword) {
  add("tia", "tia@example.com", false, true);
  // No authenticator code is sent, as the account has none yet. The password alone leads to the
  // first setup step, not to a redirect with a code.
  HttpAnswer a = sign_in({{"username", "tia@example.com"}, {"password", std::string(kPassword)}});
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(has(a.body, "Step 1 of 2 · Change password"));
  EXPECT_TRUE(has_event("login_ok", "tia", "oauth login ok; setup required"));
  const std::string token1 = setup_token_of(a.body);
  // Setup tokens are 48 hex digits, that is 24 bytes.
  ASSERT_EQ(token1.size(), 48u);
  // The page carries the authorization fields for the next post.
  EXPECT_TRUE(has(a.body, "name=\"state\" value=\"s 1/x\""));

  HttpAnswer mismatch = sign_in({{"phase", "change_password"}, {"setup_token", token1},
                                 {"new_password", "0123456789"}, {"new_password_confirm", "0123456789x"}});
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_TRUE(has(mismatch.body, "passwords do not match"));
  // A typing mistake does not use up the step: the page returns the same token, and the next
  // request succeeds with it.
  EXPECT_EQ(setup_token_of(mismatch.body), token1);

  HttpAnswer enrol = sign_in({{"phase", "change_password"}, {"setup_token", token1},
                              {"new_password", "new password 42"}, {"new_password_confirm", "new password 42"}});
  ASSERT_EQ(enrol.status, 200) << enrol.body;
  EXPECT_TRUE(has(enrol.body, "Set up 2FA · Required"));
  EXPECT_TRUE(has_event("password_changed", "tia", "first-login password change (2fa next)"));
  const std::string token2 = setup_token_of(enrol.body);
  const std::string secret = secret_of(enrol.body);
  // 32 base32 characters carry 5 bits each, 160 bits or 20 bytes in all.
  ASSERT_EQ(secret.size(), 32u);
  // Moving to the next step issues a new token, so the requests from here on must use `token2`.
  EXPECT_NE(token2, token1);

  // The QR image on the page decodes to the otpauth URI.
  if (fs::exists("/usr/bin/rsvg-convert") && fs::exists("/usr/bin/zbarimg")) {
    const auto start = enrol.body.find("<svg");
    const auto end = enrol.body.find("</svg>", start);
    ASSERT_NE(start, std::string::npos);
    // The 6 added to the end is the length of the closing svg tag, so the cut-out file is a
    // complete image. The check needs both external tools and is left out where either is not
    // installed.
    quillmere::test::write_file(tmp / "qr.svg", enrol.body.substr(start, end + 6 - start));
    ASSERT_EQ(quillmere::test::run_process({"/usr/bin/rsvg-convert", "-o", (tmp / "qr.png").string(),
                                            (tmp / "qr.svg").string()})
                  .status,
              0);
    auto read = quillmere::test::run_process({"/usr/bin/zbarimg", "--raw", "-q", (tmp / "qr.png").string()});
    // zbarimg ends its output with a newline, hence the one added to the expected URI.
    EXPECT_EQ(read.out, lo::totp_uri("tia@example.com", secret) + "\n");
  }

  HttpAnswer wrong = sign_in({{"phase", "enroll_totp"}, {"setup_token", token2}, {"totp", "000000"}});
  // About one time in a million 000000 is the valid code. Enrolment would then already be complete
  // and the checks below would not apply, so the test is skipped.
  if (wrong.status == 302) GTEST_SKIP() << "000000 happened to be the current code";
  EXPECT_EQ(wrong.status, 401);
  EXPECT_TRUE(has(wrong.body, "Invalid authenticator code. Try again."));
  // The token and the secret are unchanged after a wrong code, so the person can try again without
  // scanning a new image.
  EXPECT_EQ(setup_token_of(wrong.body), token2);
  EXPECT_EQ(secret_of(wrong.body), secret);

  std::string code = code_now(secret);
  // Where oathtool is installed, the code comes from an independent implementation instead of the
  // project's own HOTP function. The first six characters are the code without the trailing
  // newline.
  if (fs::exists("/usr/bin/oathtool")) {
    auto oath = quillmere::test::run_process({"/usr/bin/oathtool", "--totp", "-b", secret});
    code = oath.out.substr(0, 6);
  }
  HttpAnswer done = sign_in({{"phase", "enroll_totp"}, {"setup_token", token2}, {"totp", code}});
  ASSERT_EQ(done.status, 302) << done.body;
  EXPECT_TRUE(has_event("totp_enrolled", "tia", "first-login totp confirm"));
  const std::string issued = code_of(done);
  ASSERT_FALSE(issued.empty());
  // No TOTP secret is on disk in the clear.
  for (const auto& entry : fs::recursive_directory_iterator(tmp.path())) {
    if (entry.is_regular_file()) {
      // Searches the complete configuration directory, access log included, for the base32 text
      // that the page showed.
      EXPECT_FALSE(has(quillmere::test::read_file(entry.path()), secret)) << entry.path();
    }
  }

  // Codes live 120 s.
  *mono += 120;
  // The code was issued at second 1000 and is presented at 1120, so an age of exactly 120 s
  // already counts as expired. It had not been redeemed, and the redirect and verifier are right,
  // which leaves age as the reason.
  EXPECT_EQ(token({{"grant_type", "authorization_code"}, {"code", issued}, {"redirect_uri", std::string(kRedirect)},
                   {"code_verifier", std::string(kVerifier)}})
                .body,
            R"({"error":"invalid_grant"})");
}

TEST_F(OAuthEndpoints, SetupTokensExpireAfter600Seconds) {
  // A permanent password but no authenticator: this account skips the password step and goes
  // straight to enrolment.
  add("ned", "ned@example.com", false);
  HttpAnswer a = sign_in({{"username", "ned@example.com"}, {"password", std::string(kPassword)}});
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(has(a.body, "Set up 2FA · Required"));
  const std::string token = setup_token_of(a.body);
  *mono += 600;
  // The code is correct for the secret on the page, so the refusal comes from the session's age.
  // The clock went from 1000 to 1600, and exactly 600 s is already too old.
  HttpAnswer late = sign_in({{"phase", "enroll_totp"}, {"setup_token", token}, {"totp", code_now(secret_of(a.body))}});
  EXPECT_EQ(late.status, 401);
  EXPECT_TRUE(has(late.body, "Session expired. Sign in again."));
}

TEST_F(OAuthEndpoints, SignInCompletionAndSessionRefusals) {
  add("ann", "ann@example.com", true);
  // The user-plane resource belongs to the same gateway but is reserved for other clients than the
  // qmc_test that `auth_fields` sends.
  const std::string user_plane = listener->base_url() + "/user";
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
    std::string message;
  };
  const std::string pw(kPassword);
  // The first two rows have correct credentials and fail on the resource afterwards: one names a
  // foreign host, the other a known resource this client may not request. The last two name a
  // setup token that no session has, and both phases answer as they would for an expired one.
  for (const Case& c : std::vector<Case>{
           {{{"username", "ann@example.com"}, {"password", pw}, {"totp", code_now()},
             {"resource", "https://elsewhere.example/mcp"}},
            400,
            "Invalid OAuth resource. Use the MCP audience or the user-plane resource for Desktop/Mobile apps."},
           {{{"username", "ann@example.com"}, {"password", pw}, {"totp", code_now()}, {"resource", user_plane}},
            400,
            "This client cannot request that resource. MCP connectors use the MCP audience; Desktop/Mobile use the "
            "user-plane resource with their pre-registered client id."},
           {{{"phase", "enroll_totp"}, {"setup_token", "unknown"}, {"totp", "123456"}},
            401,
            "Session expired. Sign in again."},
           {{{"phase", "change_password"}, {"setup_token", "unknown"}, {"new_password", "0123456789"},
             {"new_password_confirm", "0123456789"}},
            401,
            "Session expired. Sign in again."},
       }) {
    // A verified code is spent even when the sign-in is then refused: each
    // case starts from an account that has accepted no code yet.
    add("ann", "ann@example.com", true);
    HttpAnswer a = sign_in(c.fields);
    EXPECT_EQ(a.status, c.status) << c.message;
    EXPECT_TRUE(has(a.body, "<div class=\"err\" role=\"alert\">" + lo::html_escape(c.message) + "</div>"))
        << c.message;
    // A refusal must not redirect, since the redirect is what carries a code to the client.
    EXPECT_TRUE(a.header("location").empty());
  }
  // No code was issued, so nothing completed.
  EXPECT_FALSE(has_event("login_ok", "ann", "oauth authorize complete"));
  // The audience named instead of the resource is honoured too.
  add("ann", "ann@example.com", true);
  // There is no `resource` field here, so `audience` is read, and its trailing slash is dropped as
  // it would be for `resource`.
  HttpAnswer ok = sign_in({{"username", "ann@example.com"}, {"password", pw}, {"totp", code_now()},
                           {"audience", listener->audience() + "/"}});
  EXPECT_EQ(ok.status, 302) << ok.body;
}

// The pages of failures a person cannot cause by typing: the entropy source
// gives nothing, the keychain is gone, a setup session owes no step. Each
// leaves the account as it was.
TEST_F(OAuthEndpoints, FailurePagesLeaveTheAccountAsItWas) {
  add("ned", "ned@example.com", false);
  add("tia", "tia@example.com", false, true);
  // Reads the account from disk on each call, so the comparisons below see what a request really
  // saved.
  const auto hash_of = [&](std::string_view id) {
    return lo::load_local_user(tmp.path(), id).value().value().password_hash;
  };
  const std::string ned_hash = hash_of("ned"), tia_hash = hash_of("tia");
  const std::string pw(kPassword);
  const auto message_box = [](std::string_view m) {
    return "<div class=\"err\" role=\"alert\">" + lo::html_escape(m) + "</div>";
  };

  // The secret of the enrolment step cannot be drawn.
  entropy->store(false);
  // The password is right, but this account needs a fresh secret for enrolment and the entropy
  // source gives none. The person sees a general message, and the event names no identity.
  HttpAnswer failed = sign_in({{"username", "ned@example.com"}, {"password", pw}});
  EXPECT_EQ(failed.status, 401);
  EXPECT_TRUE(has(failed.body, message_box("Sign-in failed. Contact your admin."))) << failed.body;
  EXPECT_TRUE(has_event("login_fail", std::nullopt, "sign-in failed"));
  entropy->store(true);

  // The new password's salt cannot be drawn: the password step again, under
  // the posted token, and the temporary password stays.
  HttpAnswer step1 = sign_in({{"username", "tia@example.com"}, {"password", pw}});
  ASSERT_EQ(step1.status, 200);
  const std::string token1 = setup_token_of(step1.body);
  entropy->store(false);
  // Entropy is off for this one request and is restored before the checks, so that the later steps
  // can draw tokens and secrets again.
  HttpAnswer no_change = sign_in({{"phase", "change_password"}, {"setup_token", token1},
                                  {"new_password", "new password 42"}, {"new_password_confirm", "new password 42"}});
  entropy->store(true);
  EXPECT_EQ(no_change.status, 400);
  EXPECT_TRUE(has(no_change.body, message_box("Could not change password."))) << no_change.body;
  EXPECT_TRUE(has(no_change.body, "Step 1 of 2 · Change password"));
  EXPECT_EQ(setup_token_of(no_change.body), token1);
  EXPECT_EQ(hash_of("tia"), tia_hash);
  // The flag must stay set along with the old hash: clearing it without a new password would turn
  // the temporary password into a permanent one.
  EXPECT_TRUE(lo::load_local_user(tmp.path(), "tia").value().value().must_change_password);
  EXPECT_FALSE(has_event("password_changed", "tia", "first-login password change (2fa next)"));

  // The keychain holding the sealing key is gone when the code is confirmed:
  // no secret reaches the account, in the clear or otherwise.
  HttpAnswer enrol = sign_in({{"username", "ned@example.com"}, {"password", pw}});
  ASSERT_EQ(enrol.status, 200);
  const std::string token2 = setup_token_of(enrol.body);
  const std::string secret = secret_of(enrol.body);
  ASSERT_FALSE(secret.empty());
  // Posting the password step at the enrolment step changes nothing and
  // records no change.
  HttpAnswer again = sign_in({{"phase", "change_password"}, {"setup_token", token2},
                              {"new_password", "other password 7"}, {"new_password_confirm", "other password 7"}});
  // The answer is the enrolment page once more with the same token and secret, so an authenticator
  // that has already scanned the image stays valid.
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(setup_token_of(again.body), token2);
  EXPECT_EQ(secret_of(again.body), secret);
  EXPECT_EQ(hash_of("ned"), ned_hash);
  EXPECT_FALSE(has_event("password_changed", "ned", "first-login password change (2fa next)"));

  // Makes opening the keychain fail for the one service that holds the sealing key. The code
  // posted next is correct, so the failure arises when the secret is to be sealed and saved.
  keychain.backend().fail(quillmere::host::secrets::keychain::MemoryBackend::Op::Open,
                          {quillmere::host::secrets::keychain::KeychainError::Kind::Unavailable, "no session bus", 0},
                          std::string(lo::kTotpKeyService));
  HttpAnswer no_enrol = sign_in({{"phase", "enroll_totp"}, {"setup_token", token2}, {"totp", code_now(secret)}});
  // Restored at once, so that the planted session below is not affected by the keychain.
  keychain.backend().clear_failures();
  EXPECT_EQ(no_enrol.status, 400);
  EXPECT_TRUE(has(no_enrol.body, message_box("Could not enroll authenticator. Sign in again."))) << no_enrol.body;
  // Unlike a wrong code, this failure ends the setup: the page has no token, and the person has to
  // start again with the password.
  EXPECT_TRUE(setup_token_of(no_enrol.body).empty());
  EXPECT_FALSE(lo::load_local_user(tmp.path(), "ned").value().value().totp_secret);
  EXPECT_FALSE(has_event("totp_enrolled", "ned", "first-login totp confirm"));
  EXPECT_TRUE(code_of(no_enrol).empty());

  // A session that owes neither step (none of the sign-in flows leaves one).
  lo::put_setup_session(*server, "planted", lo::SetupSession{"ned", std::nullopt, server->monotonic_now(), false, false});
  // The planted session was stamped with the server's current time, so it has not expired. With
  // neither step owed there is nothing to carry out: the posted password is ignored and the page
  // sends the person back to sign in.
  HttpAnswer incomplete = sign_in({{"phase", "change_password"}, {"setup_token", "planted"},
                                   {"new_password", "new password 42"}, {"new_password_confirm", "new password 42"}});
  EXPECT_EQ(incomplete.status, 200);
  EXPECT_TRUE(has(incomplete.body, message_box("Setup incomplete. Sign in again."))) << incomplete.body;
  EXPECT_TRUE(setup_token_of(incomplete.body).empty());
  EXPECT_EQ(hash_of("ned"), ned_hash);
  EXPECT_FALSE(has_event("password_changed", "ned", "first-login password change (2fa next)"));
}

// Sign-in bodies are read whole through a form's cap: exactly the cap is
// read, one byte more is refused; a body cut short by its sender is the
// sender's fault, and one that does not arrive within seconds is refused as
// late. Each closes the connection.
TEST_F(OAuthEndpoints, RequestBodiesThroughTheCap) {
  add("ann", "ann@example.com", true);
  const std::string head = R"({"username":"ann@example.com")";
  // Builds valid JSON of exactly `size` bytes by putting spaces before the closing brace. The head
  // is 29 characters, so a size of 100 gets 70 spaces and the brace. The size must be at least 30;
  // below that the unsigned subtraction would wrap around.
  const auto padded = [&](std::size_t size) { return head + std::string(size - head.size() - 1, ' ') + "}"; };
  HttpAnswer exact = http_call(listener->port(), "POST", "/oauth/login-methods", padded(gw::kSignInFormBytes),
                               "application/json");
  EXPECT_EQ(exact.status, 200);
  EXPECT_TRUE(has(exact.body, R"("found":true)")) << exact.body;
  // One byte more than the request above, which was read and answered normally, so the cap itself
  // is still allowed.
  HttpAnswer over = http_call(listener->port(), "POST", "/oauth/login-methods", padded(gw::kSignInFormBytes + 1),
                              "application/json");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, gw::payload_too_large().body);
  // A passkey ceremony's finish takes a credential larger than a form.
  EXPECT_EQ(gw::sign_in_body_limit("/oauth/passkey/register/finish/"), gw::kPasskeyFinishBytes);
  // Just the finish step gets the larger cap, and it does so even with a trailing slash; the start
  // step stays at the form's cap.
  EXPECT_EQ(gw::sign_in_body_limit("/oauth/passkey/login/start"), gw::kSignInFormBytes);

  // One open request. `cut` records how its body ends and so which status to expect. The client is
  // kept here because destroying it early could close the connection before the server has
  // answered.
  struct Sent {
    std::string path;
    bool cut;
    std::unique_ptr<quillmere::test::RawClient> client;
  };
  std::vector<Sent> sent;
  // All eight requests are sent before any answer is awaited, so the server's waits for the late
  // bodies overlap instead of adding up.
  for (std::string_view path : {"/oauth/login-methods", "/oauth/token", "/oauth/authorize", "/oauth/register"}) {
    for (const bool cut : {true, false}) {
      auto client = std::make_unique<quillmere::test::RawClient>(listener->port());
      // The header promises 100 bytes but 30 follow, so the server is left waiting for 70 more.
      // What did arrive is complete JSON, and it still must not be processed.
      client->send(std::string("POST ") + std::string(path) +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n" +
                   R"({"username":"ann@example.com"})");
      // Closes the sending side alone: the server sees the body end early, and the client can
      // still read the 400. Without this the connection stays open and silent until the server
      // gives up with 408.
      if (cut) client->shut_write();
      sent.push_back({std::string(path), cut, std::move(client)});
    }
  }
  for (auto& [path, cut, client] : sent) {
    // The 20 seconds are an upper bound that keeps the test from hanging; the server is expected
    // to close well before it.
    EXPECT_TRUE(client->wait_closed(std::chrono::milliseconds(20000))) << path;
    EXPECT_TRUE(client->got().starts_with(cut ? "HTTP/1.1 400 " : "HTTP/1.1 408 ")) << path << ": " << client->got();
    EXPECT_NE(client->got().find("Connection: close"), std::string::npos) << path << ": " << client->got();
  }
}

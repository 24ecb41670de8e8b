// The four passkey routes over the test listener: enrolment at the first-login
// step and sign-in ending in the client redirect and tokens of tier
// "security", the fixed refusals and their statuses, the access events, and
// the configured origin that request headers cannot change.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>

#include <boost/json.hpp>

#include "host/access_audit/access_log.hpp"
#include "host/gateway/oauth_endpoints.hpp"
#include "host/local_oauth/accounts.hpp"
#include "host/local_oauth/grants.hpp"
#include "host/local_oauth/password.hpp"
#include "host/local_oauth/sessions.hpp"
#include "tests/host/local_oauth/memory_keychain.hpp"
#include "tests/support/oauth_listener.hpp"
#include "tests/support/soft_authenticator.hpp"
#include "tests/support/tempdir.hpp"

namespace gw = quillmere::host::gateway::server;
namespace lo = quillmere::host::local_oauth;
namespace aa = quillmere::host::access_audit;
namespace fs = std::filesystem;
namespace json = boost::json;
using quillmere::test::AssertionInput;
using quillmere::test::http_call;
using quillmere::test::HttpAnswer;
using quillmere::test::RegistrationInput;
using quillmere::test::SoftAuthenticator;

namespace {

// Accounts made by add() share this password. Its spaces are why the form bodies below pass it
// through percent_encode.
constexpr std::string_view kPasskeyRoutesPassword = "correct horse battery";
// Sent in the authorize query and again in the token exchange, and claims_of_redirect() checks
// that the final redirect starts with it, so all three places use this one constant.
constexpr std::string_view kPasskeyRoutesRedirect = "http://localhost:7777/callback";
// query() sends only the S256 digest of this verifier. The verifier itself appears later, in the
// token exchange, where it must match the digest for the code to be redeemed.
constexpr std::string_view kPasskeyRoutesVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

// A single PBKDF2 iteration keeps account creation fast. The iteration count and the salt are
// written out again in the returned prefix, where the bytes 9, 8, 7, 6 become "09080706", so a
// change to either must be made in both places or the password no longer matches.
std::string passkey_routes_quick_hash(std::string_view password) {
  const std::uint8_t salt[4] = {9, 8, 7, 6};
  std::array<std::uint8_t, lo::password::kKeyBytes> key{};
  lo::password::pbkdf2_hmac_sha256(password, salt, 1, key);
  return "pbkdf2$1$09080706$" + lo::hex_lower(key);
}

// Gives an empty string when the page has no setup_token field or its value is not lowercase hex,
// so callers can treat empty as "no setup step offered".
std::string passkey_routes_setup_token_of(const std::string& html) {
  std::smatch m;
  if (!std::regex_search(html, m, std::regex("name=\"setup_token\" value=\"([0-9a-f]+)\""))) return {};
  return m[1];
}

// A body that does not parse becomes JSON null. Callers that go on to as_object() then get an
// exception, which fails the test instead of letting it run on with made-up data.
json::value body_of(const HttpAnswer& a) {
  boost::system::error_code ec;
  auto v = json::parse(a.body, ec);
  return ec ? json::value() : v;
}

// The listener serves the same directory that the tests read and write directly through
// load_local_user(), save_local_user() and the access log, so stored state can be checked behind
// the routes' backs. gtest builds a new fixture for each test, so accounts, ceremonies and events
// do not carry over.
class PasskeyRoutes : public ::testing::Test {
 protected:
  quillmere::test::MemoryKeychain keychain;
  // Declared before the server and the listener, so it is destroyed after them and the directory
  // outlives both.
  quillmere::test::TempDir tmp;
  // Shared with the listener, so a setup session created directly on this object is known to the
  // routes as well.
  std::shared_ptr<lo::LocalOAuthServer> server;
  std::unique_ptr<quillmere::test::OAuthListener> listener;
  // Registrations and assertions go through the same authenticator object, so a sign-in is
  // answered by the one that enrolled.
  SoftAuthenticator auth;

  // The store is opened first because the listener takes it as an option.
  void SetUp() override {
    server = lo::open_issued_token_store(tmp.path());
    listener = std::make_unique<quillmere::test::OAuthListener>(
        quillmere::test::OAuthListener::Options{tmp.path(), server, nullptr});
  }
  // gtest runs this before the fixture's members are destroyed, so the listener stops while its
  // store and directory still exist.
  void TearDown() override { listener->stop(); }

  // Usable only after SetUp(), since the port comes from the running listener. The host is
  // "localhost" to agree with the relying party id used in the registrations and assertions.
  std::string origin() const { return "http://localhost:" + std::to_string(listener->port()); }

  void add(std::string_view id, bool temporary = false) {
    const fs::path file = tmp.path() / "identities" / (std::string(id) + ".toml");
    fs::create_directories(file.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the user record is saved.
    std::ofstream(file) << "kind = \"human\"\nstatus = \"active\"\n";
    lo::LocalAuthUser u = lo::new_local_user(id);
    u.login = std::string(id) + "@example.com";
    u.password_hash = passkey_routes_quick_hash(kPasskeyRoutesPassword);
    u.must_change_password = temporary;
    ASSERT_TRUE(lo::save_local_user(tmp.path(), u));
  }

  // The default state holds a space and a slash so that the redirect must encode it: "s 1/x" has
  // to come back as "s%201%2Fx".
  static std::string query(std::string_view state = "s 1/x") {
    return "?response_type=code&client_id=qmc_test&redirect_uri=" + gw::percent_encode(kPasskeyRoutesRedirect) +
           "&state=" + gw::percent_encode(state) + "&code_challenge=" + lo::pkce_s256(kPasskeyRoutesVerifier) +
           "&code_challenge_method=S256";
  }

  // The authorize request travels in the URL while the body carries only the passkey data, so a
  // test can vary one without the other. The default query is a temporary string that lives until
  // the call completes; q may be read here but must not be kept.
  HttpAnswer post(std::string_view route, const json::value& body, std::string_view q = query(),
                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return http_call(listener->port(), "POST", std::string(route) + std::string(q), json::serialize(body),
                     "application/json", headers);
  }

  // The setup token of the enrolment step, after the password sign-in.
  std::string enrolment_token(std::string_view login) {
    const std::string form = "username=" + gw::percent_encode(login) + "&password=" + gw::percent_encode(kPasskeyRoutesPassword);
    HttpAnswer page = http_call(listener->port(), "POST", "/oauth/authorize" + query(), form,
                                "application/x-www-form-urlencoded");
    // The ASSERT macros cannot be used in a function that returns a value, so a wrong status is
    // recorded here and the caller goes on, possibly with an empty token.
    EXPECT_EQ(page.status, 200) << page.body;
    return passkey_routes_setup_token_of(page.body);
  }

  // For calls that are expected to succeed. A status other than 200 is recorded with the body, and
  // a body that is not a JSON object then throws.
  json::object start(std::string_view route, const json::object& body,
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    HttpAnswer a = post(route, body, query(), headers);
    EXPECT_EQ(a.status, 200) << a.body;
    return body_of(a).as_object();
  }

  // Runs the whole enrolment: password sign-in, start, then finish. The same setup token is sent
  // to start and finish, so start must leave the session usable. The last answer is returned
  // unchecked for the caller to judge.
  HttpAnswer enrol(std::string_view login) {
    const std::string token = enrolment_token(login);
    auto started = start("/oauth/passkey/register/start", {{"setup_token", token}});
    // The challenge is taken from this ceremony's options, which ties the registration to the
    // ceremony_id sent with it.
    RegistrationInput in{"localhost", origin(), quillmere::test::options_challenge(started.at("options").as_object())};
    return post("/oauth/passkey/register/finish", json::object{{"setup_token", token},
                                                               {"ceremony_id", started.at("ceremony_id")},
                                                               {"credential", auth.registration(in)}});
  }

  // Needs an account that already has a passkey, because the start call is expected to give 200.
  // Only the finish request carries q; start uses the default query.
  HttpAnswer sign_in(std::string_view login, std::uint32_t counter, std::function<void(AssertionInput&)> bend = {},
                     std::string_view q = query()) {
    auto started = start("/oauth/passkey/login/start", {{"username", login}});
    AssertionInput in{"localhost", origin(), quillmere::test::options_challenge(started.at("options").as_object())};
    in.counter = counter;
    // Runs after the challenge, origin and counter are set and before the assertion is made, so a
    // test can override any of them. The check is needed because calling an empty std::function
    // throws.
    if (bend) bend(in);
    return post("/oauth/passkey/login/finish",
                json::object{{"ceremony_id", started.at("ceremony_id")}, {"credential", auth.assertion(in)}}, q);
  }

  // The claims of the tokens the redirect's code exchanges for.
  json::object claims_of_redirect(const HttpAnswer& a) {
    std::smatch m;
    // Kept as a named string because the match results hold iterators into it.
    const std::string redirect = std::string(body_of(a).at("redirect").as_string());
    EXPECT_TRUE(redirect.starts_with(std::string(kPasskeyRoutesRedirect) + "?code=")) << redirect;
    // Fits only the default state of query(), and requires state to be the last parameter of the
    // redirect.
    EXPECT_TRUE(redirect.ends_with("&state=s%201%2Fx")) << redirect;
    // The code must be lowercase hex and followed by another parameter. Without a match an empty
    // object is returned, and a caller reading a claim with at() throws.
    if (!std::regex_search(redirect, m, std::regex("[?&]code=([0-9a-f]+)&"))) return {};
    // The redirect URI and client id repeat those in query(), and the verifier belongs to the
    // challenge sent there.
    const std::string form = "grant_type=authorization_code&code=" + std::string(m[1]) +
                             "&redirect_uri=" + gw::percent_encode(kPasskeyRoutesRedirect) + "&code_verifier=" +
                             std::string(kPasskeyRoutesVerifier) + "&client_id=qmc_test";
    HttpAnswer t = http_call(listener->port(), "POST", "/oauth/token", form, "application/x-www-form-urlencoded");
    EXPECT_EQ(t.status, 200) << t.body;
    const std::string access = std::string(body_of(t).at("access_token").as_string());
    // The listener's test route answers with the claims it reads from the access token, so the
    // tests look at what a bearer of the token is granted, not just at the token response.
    HttpAnswer c = http_call(listener->port(), "POST", "/test/bearer", "", "", {{"Authorization", "Bearer " + access}});
    EXPECT_EQ(c.status, 200) << c.body;
    return body_of(c).as_object();
  }

  // Opens the log afresh on each call, so events written by earlier requests are included. A log
  // that cannot be opened or listed yields an empty list, and counts then come out as 0.
  std::vector<aa::AccessEvent> events() {
    auto log = aa::AccessLog::open(tmp.path());
    if (!log) return {};
    return (*log)->list_events({}).value_or(std::vector<aa::AccessEvent>{});
  }
  // All three values must match exactly. Passing nullopt as identity selects events recorded
  // without one, not events of any identity.
  int count_events(std::string_view event, std::optional<std::string> identity, std::string_view detail) {
    int n = 0;
    for (const auto& e : events())
      if (e.event == event && e.identity_id == identity && e.detail == std::optional<std::string>(detail)) ++n;
    return n;
  }
};

}  // namespace

TEST_F(PasskeyRoutes, EnrolThenSignInEndInTheClientRedirectWithSecurityTokens) {
  add("ann");
  HttpAnswer enrolled = enrol("ann@example.com");
  ASSERT_EQ(enrolled.status, 200) << enrolled.body;
  EXPECT_EQ(claims_of_redirect(enrolled).at("login_assurance").as_string(), "security");
  EXPECT_EQ(count_events("login_ok", std::string("ann"), "oauth passkey enroll"), 1);
  // Read back from disk, so this checks what enrolment saved and not only what it answered.
  const auto slot = lo::load_local_user(tmp.path(), "ann").value()->passkey.value();
  EXPECT_EQ(slot.label, "platform");

  // The counter value 17 is distinctive: finding it in the stored record below shows that the
  // sign-in saved the authenticator's own number.
  HttpAnswer signed_in = sign_in("ann@example.com", 17);
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  const auto claims = claims_of_redirect(signed_in);
  EXPECT_EQ(claims.at("login_assurance").as_string(), "security");
  EXPECT_EQ(claims.at("identity_id").as_string(), "ann");
  EXPECT_EQ(count_events("login_ok", std::string("ann"), "oauth passkey login"), 1);
  EXPECT_EQ(lo::load_local_user(tmp.path(), "ann").value()->passkey->sign_count, 17u);

  // Password sign-in is now refused with the passkey-only text.
  const std::string form = "username=ann%40example.com&password=" + gw::percent_encode(kPasskeyRoutesPassword);
  // The same kind of form gave a 200 page during enrolment, so the 401 comes from the account now
  // having a passkey, not from a wrong password.
  HttpAnswer pw =
      http_call(listener->port(), "POST", "/oauth/authorize" + query(), form, "application/x-www-form-urlencoded");
  EXPECT_EQ(pw.status, 401);
  EXPECT_NE(pw.body.find("This account uses a passkey only. Sign in with your passkey."), std::string::npos);
}

// Two accounts are needed: ann has a passkey, while bob has none and triggers the "No passkey
// enrolled" answer.
TEST_F(PasskeyRoutes, RefusalsAndTheirStatuses) {
  add("ann");
  add("bob");
  ASSERT_EQ(enrol("ann@example.com").status, 200);
  // Sends the body as raw text and adds no query, unlike post(), so malformed JSON and bare
  // targets can be tested.
  const auto call = [&](std::string_view method, std::string_view target, std::string_view body) {
    return http_call(listener->port(), method, target, body, "application/json");
  };
  // An empty answer means that only the status is compared.
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  };
  const std::string no_passkey =
      R"({"error":"No passkey enrolled for this account. Use password + authenticator, or enroll a passkey after first login."})";
  // The near misses fix where each check draws its line. Trailing slashes still reach the route,
  // and a username of spaces counts as missing. "[]" is valid JSON, so it gives "username
  // required" and not "invalid_json". Finish bodies with missing fields are refused for those
  // fields even though no query is sent, so that check comes before the one on the authorize
  // request; the last case needs a good query to get as far as the setup session.
  const std::vector<Case> cases = {
      {"GET", "/oauth/passkey/login/start", "", 405,
       R"({"error":"method_not_allowed","message":"the gateway MCP path is POST-only in this scaffold"})"},
      {"POST", "/oauth/passkey/login/start//", R"({"username":"   "})", 400, R"({"error":"username required"})"},
      {"POST", "/oauth/passkey/other", "{}", 404, ""},
      {"POST", "/oauth/passkey/login/start", "not json", 400, R"({"error":"invalid_json"})"},
      {"POST", "/oauth/passkey/login/start", "[]", 400, R"({"error":"username required"})"},
      {"POST", "/oauth/passkey/login/start", R"({"username":7})", 400, R"({"error":"username required"})"},
      {"POST", "/oauth/passkey/login/start", R"({"username":"nobody@example.com"})", 401,
       R"({"error":"Unknown account"})"},
      {"POST", "/oauth/passkey/login/start", R"({"username":"bob@example.com"})", 400, no_passkey},
      {"POST", "/oauth/passkey/login/finish", R"({"ceremony_id":"c","credential":null})", 400,
       R"({"error":"ceremony_id and credential required"})"},
      {"POST", "/oauth/passkey/login/finish", R"({"ceremony_id":"","credential":{}})", 400,
       R"({"error":"ceremony_id and credential required"})"},
      {"POST", "/oauth/passkey/register/start", R"({"setup_token":""})", 400, R"({"error":"setup_token required"})"},
      {"POST", "/oauth/passkey/register/start", R"({"setup_token":"unknown"})", 400,
       R"({"error":"setup session invalid or expired"})"},
      {"POST", "/oauth/passkey/register/finish", R"({"setup_token":"t","ceremony_id":"c"})", 400,
       R"({"error":"setup_token, ceremony_id and credential required"})"},
      {"POST", "/oauth/passkey/register/finish" + query(), R"({"setup_token":"t","ceremony_id":"c","credential":{}})",
       400, R"({"error":"setup session invalid or expired"})"},
  };
  for (const auto& c : cases) {
    HttpAnswer a = call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer) << c.target << " " << c.body;
    }
  }
  // One byte over the limit. The body is only spaces, which is not valid JSON, so a 413 instead of
  // "invalid_json" also shows that size is checked before parsing.
  HttpAnswer big = call("POST", "/oauth/passkey/login/start", std::string(gw::kMaxBodyBytes + 1, ' '));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, R"({"error":"payload_too_large"})");

  // A finish for an unknown ceremony is a failed sign-in with its event.
  HttpAnswer unknown = post("/oauth/passkey/login/finish", json::object{{"ceremony_id", "nope"}, {"credential", 1}});
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.body, R"({"error":"Passkey verification failed"})");
  // Exactly one: none of the refusals in the table above recorded this event.
  EXPECT_EQ(count_events("login_fail", std::nullopt, "oauth passkey fail"), 1);
}

TEST_F(PasskeyRoutes, FinishingSignInsThatCannotEndInACode) {
  add("ann");
  ASSERT_EQ(enrol("ann@example.com").status, 200);
  // Everything but the signature is right, so the failure can only come from verifying it.
  HttpAnswer wrong = sign_in("ann@example.com", 1, [](AssertionInput& in) { in.flip_signature = true; });
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"error":"Passkey verification failed"})");
  EXPECT_EQ(count_events("login_fail", std::nullopt, "oauth passkey fail"), 1);


  // The assertion is good here, but the request names a resource that is not served, so the answer
  // is a 400 about the request and not a 401 about the passkey.
  HttpAnswer elsewhere = sign_in("ann@example.com", 3, {}, query() + "&resource=https%3A%2F%2Felsewhere.example%2Fmcp");
  EXPECT_EQ(elsewhere.status, 400);
  EXPECT_EQ(elsewhere.body, R"({"error":"invalid_resource"})");

  // An account that must change its password gets the password step's page.
  auto user = *lo::load_local_user(tmp.path(), "ann").value();
  user.must_change_password = true;
  ASSERT_TRUE(lo::save_local_user(tmp.path(), user));
  HttpAnswer step = sign_in("ann@example.com", 4);
  ASSERT_EQ(step.status, 200) << step.body;
  // The status is 200 as for a completed sign-in; the body tells them apart, with "html" in place
  // of "redirect".
  const auto body = body_of(step).as_object();
  EXPECT_FALSE(body.contains("redirect"));
  const std::string html(body.at("html").as_string());
  EXPECT_NE(html.find("Step 1 of 2"), std::string::npos);
  // The page must carry a setup token, since the remaining first-login steps are tied to it.
  EXPECT_FALSE(passkey_routes_setup_token_of(html).empty());
  // A correct passkey alone is not logged as a sign-in: this one stopped at the password step and
  // no code was issued.
  EXPECT_EQ(count_events("login_ok", std::string("ann"), "oauth passkey login"), 0);
}

// A finishing route judges the request it would issue a code for before it
// takes the ceremony, moves the signature counter, stores a passkey or takes
// the setup session: refused with 400, the same ceremony then finishes under
// the right request.
TEST_F(PasskeyRoutes, ARefusedRequestSpendsNothing) {
  const std::string good = query();
  // Replaces the text from "name=" up to the next "&", or to the end for the last parameter, as
  // with code_challenge_method. Including "=" in the search keeps "code_challenge" from matching
  // "code_challenge_method". The name must be present in the query, otherwise replace() throws.
  const auto replaced = [&](std::string_view name, std::string_view value) {
    std::string q = good;
    const auto at = q.find(std::string(name) + "=");
    const auto end = q.find('&', at);
    q.replace(at, (end == std::string::npos ? q.size() : end) - at, std::string(name) + "=" + std::string(value));
    return q;
  };
  const std::string not_allowed =
      R"({"error":"redirect_uri not allowlisted. Refusing to issue an authorization code."})";
  struct Case {
    const char* name;
    std::string query;
    std::string answer;
  };
  // With no query at all every parameter is missing, yet the answer is about the redirect URI, so
  // that check comes first. An empty value, as for client_id, is refused like a missing one.
  const std::vector<Case> cases = {
      {"no query", "", not_allowed},
      {"redirect not on the allowlist", replaced("redirect_uri", gw::percent_encode("https://evil.example/cb")),
       not_allowed},
      {"response type token", replaced("response_type", "token"),
       R"({"error":"Unsupported response_type. This server issues authorization codes only (response_type=code)."})"},
      {"PKCE method plain", replaced("code_challenge_method", "plain"),
       R"({"error":"Invalid authorization request: code_challenge_method must be S256."})"},
      {"no challenge", replaced("code_challenge", ""),
       R"({"error":"Invalid authorization request: code_challenge must be an S256 challenge."})"},
      {"no client", replaced("client_id", ""), R"({"error":"Invalid authorization request: client_id required."})"},
      {"a resource not served", good + "&resource=https%3A%2F%2Felsewhere.example%2Fmcp",
       R"({"error":"invalid_resource"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends with a completed enrolment and sign-in, so it needs an account of its own: u0
    // for the first case, u1 for the next.
    const std::string id = "u" + std::to_string(n++);
    add(id);
    const std::string login = id + "@example.com";
    // Enrolment.
    const std::string token = enrolment_token(login);
    auto reg = start("/oauth/passkey/register/start", {{"setup_token", token}});
    RegistrationInput rin{"localhost", origin(), quillmere::test::options_challenge(reg.at("options").as_object())};
    // Built once and posted twice. If the refused attempt had used up the setup session or the
    // ceremony, the second post of the same body could not succeed.
    const json::object enrol_body{
        {"setup_token", token}, {"ceremony_id", reg.at("ceremony_id")}, {"credential", auth.registration(rin)}};
    HttpAnswer refused = post("/oauth/passkey/register/finish", enrol_body, c.query);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, c.answer);
    EXPECT_FALSE(lo::load_local_user(tmp.path(), id).value()->passkey);
    HttpAnswer enrolled = post("/oauth/passkey/register/finish", enrol_body);
    ASSERT_EQ(enrolled.status, 200) << enrolled.body;
    // The claims are not needed here; the call is made for its own checks that the redirect is
    // well formed and its code can be exchanged.
    claims_of_redirect(enrolled);
    // Sign-in.
    auto login_started = start("/oauth/passkey/login/start", {{"username", login}});
    AssertionInput ain{"localhost", origin(), quillmere::test::options_challenge(login_started.at("options").as_object())};
    // Any value above 0 would do: the stored counter must still be 0 after the refusal, which it
    // would not be if the 5 had been saved.
    ain.counter = 5;
    const json::object sign_in_body{{"ceremony_id", login_started.at("ceremony_id")}, {"credential", auth.assertion(ain)}};
    refused = post("/oauth/passkey/login/finish", sign_in_body, c.query);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, c.answer);
    EXPECT_EQ(lo::load_local_user(tmp.path(), id).value()->passkey->sign_count, 0u);
    HttpAnswer signed_in = post("/oauth/passkey/login/finish", sign_in_body);
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    EXPECT_EQ(claims_of_redirect(signed_in).at("identity_id").as_string(), id);
  }
  // A refused authorize request is not a failed passkey, so seven refused sign-ins leave no such
  // event.
  EXPECT_EQ(count_events("login_fail", std::nullopt, "oauth passkey fail"), 0);
}

TEST_F(PasskeyRoutes, TheConfiguredOriginIsNotTakenFromTheRequest) {
  add("ann");
  ASSERT_EQ(enrol("ann@example.com").status, 200);
  const std::vector<std::pair<std::string, std::string>> evil = {
      {"Origin", "https://evil.example"}, {"Referer", "https://evil.example/x"}, {"X-Forwarded-Proto", "https"}};
  // Created directly on the store because ann already has a passkey, and the password form that
  // normally leads to a setup token now refuses her.
  const std::string token = lo::create_setup_session(*server, "ann", false, true, std::nullopt).value();
  auto reg = start("/oauth/passkey/register/start", {{"setup_token", token}}, evil);
  EXPECT_EQ(reg.at("options").at("publicKey").at("rp").at("id").as_string(), "localhost");
  auto login = start("/oauth/passkey/login/start", {{"username", "ann@example.com"}}, evil);
  EXPECT_EQ(login.at("options").at("publicKey").at("rpId").as_string(), "localhost");

  // An assertion made for the other site fails even with its headers.
  AssertionInput in{"evil.example", "https://evil.example",
                    quillmere::test::options_challenge(login.at("options").as_object())};
  HttpAnswer a = post("/oauth/passkey/login/finish",
                      json::object{{"ceremony_id", login.at("ceremony_id")}, {"credential", auth.assertion(in)}},
                      query(), evil);
  EXPECT_EQ(a.status, 401);

  // Without a configured origin the headers decide, and none is a 400.
  gw::OAuthEndpointContext ctx{server, tmp.path(), "http://x/mcp", "", "127.0.0.1", nullptr};
  gw::OAuthRequest request{"POST", "/oauth/passkey/login/start", "", {}, R"({"username":"ann"})"};
  auto refused = gw::passkey_routes(ctx, request);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, R"({"error":"local auth store: missing Host for webauthn origin"})");
  // The same request now succeeds, and the relying party id becomes the host it names. The
  // username is the bare id "ann", which is accepted as well as the full login.
  request.headers = {{"host", "gw.example"}};
  auto derived = gw::passkey_routes(ctx, request);
  ASSERT_EQ(derived.status, 200u) << derived.body;
  EXPECT_EQ(json::parse(derived.body).at("options").at("publicKey").at("rpId").as_string(), "gw.example");

  // The result is scheme, host and port only: the host is lowercased, ":8443" is kept and "/oauth"
  // dropped. Text that is not a URL gives an empty string.
  EXPECT_EQ(gw::passkey_origin_of("https://Gw.Example:8443/oauth"), "https://gw.example:8443");
  EXPECT_EQ(gw::passkey_origin_of("https://gw.example"), "https://gw.example");
  EXPECT_EQ(gw::passkey_origin_of("not a url"), "");
}

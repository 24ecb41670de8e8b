// The bearer verifier against a stand-in provider (documents served from
// memory, every fetch counted) and a clock the test sets.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "common/log.hpp"
#include "host/tunnel/oidc.hpp"
#include "tests/support/jwt_mint.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace oidc = quillmere::host::tunnel::oidc;
namespace jwt = quillmere::test::jwt;
using Detail = oidc::RejectDetail;
using namespace std::chrono_literals;

// Drives the bearer verifier with real signatures but no provider: keys and tokens are minted
// here, a fake fetcher serves documents from a map and counts the requests, and a fake clock moves
// only when a test moves it. A typical test builds an OidcVerifierFixture, publishes keys,
// verifies a token and compares the class that the refusal writes to the log, so logging must be
// installed first. Fetcher and clock stay shared with the verifier, so a change to either shows in
// its next call, and the key cache lasts from call to call.
constexpr std::string_view kOidcVerifierIssuer = "https://idp.test";
constexpr std::string_view kOidcVerifierAudience = "tunnel-aud";
// The issuer followed by the well-known path of OpenID Connect Discovery. The fake fetcher looks
// URLs up byte for byte, so another spelling would count as unreachable.
constexpr std::string_view kDiscoveryUrl = "https://idp.test/.well-known/openid-configuration";
// The verifier is not given this address; it has to take it from the jwks_uri of the discovery
// document.
constexpr std::string_view kJwksUrl = "https://idp.test/jwks";
// Wall time in seconds. Some rows below spell their times out as JSON text, such as an exp of
// 1800000600 for now + 600, so a change here has to be made there too.
constexpr std::int64_t kOidcVerifierNow = 1'800'000'000;

// Runs one coroutine to its end on a private io_context, which lets a test call the verifier like
// a plain function. run() returns when no work is left; by then the completion has filled out, or
// an exception from the task has left run().
template <typename T>
T oidc_verifier_run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  return std::move(*out);
}

class OidcVerifierFakeFetcher final : public oidc::IdpFetcher {
 public:
  std::map<std::string, std::string, std::less<>> bodies;  // absent: unreachable
  std::map<std::string, int, std::less<>> counts;
  // The url is taken by value because a coroutine can outlive the caller's string, and a reference
  // would then dangle.
  asio::awaitable<std::expected<std::string, oidc::FetchError>> fetch(std::string url) override {
    // Counted before the lookup, so a fetch that fails counts as well.
    ++counts[url];
    auto it = bodies.find(url);
    if (it == bodies.end()) co_return std::unexpected(oidc::FetchError{});
    co_return it->second;
  }
  int total() const {
    int n = 0;
    for (const auto& [url, c] : counts) n += c;
    return n;
  }
};

// Wall and monotonic time are separate fields because the clock latch compares the two; a test
// sets wall alone to make them disagree.
class OidcVerifierFakeClock final : public oidc::VerifierClock {
 public:
  std::int64_t wall = kOidcVerifierNow;
  std::chrono::nanoseconds mono{0};
  std::int64_t wall_seconds() override { return wall; }
  std::chrono::nanoseconds monotonic_elapsed() override { return mono; }
  // Both clocks move on together.
  void advance(std::chrono::nanoseconds d) {
    mono += d;
    // The cast drops fractions and nothing is carried over: 999 ms and then 1 ms move mono by a
    // full second and wall by none. Steps below a second therefore show in monotonic time only.
    wall += std::chrono::duration_cast<std::chrono::seconds>(d).count();
  }
};

std::string key_set(std::initializer_list<json::object> keys) {
  json::array a;
  for (const auto& k : keys) a.push_back(k);
  return json::serialize(json::object{{"keys", a}});
}

// Claims that verify at the given time, with a lifetime of 600 s. The tables change one thing from
// this base, so that a refusal has one cause.
json::object claims_at(std::int64_t now) {
  return {{"iss", kOidcVerifierIssuer}, {"aud", kOidcVerifierAudience}, {"sub", "client-1"}, {"iat", now}, {"exp", now + 600}};
}

// alg and kid are taken from the key, so header and signature agree unless a test edits one of
// them. An empty typ leaves the member out altogether, which is what the row "no typ" needs.
std::string header_for(const jwt::SigningKey& key, std::string_view typ = "at+jwt") {
  json::object h{{"alg", key.alg}, {"kid", key.kid}};
  if (!typ.empty()) h["typ"] = typ;
  return json::serialize(h);
}

struct OidcVerifierFixture {
  std::shared_ptr<OidcVerifierFakeFetcher> fetcher = std::make_shared<OidcVerifierFakeFetcher>();
  std::shared_ptr<OidcVerifierFakeClock> clock = std::make_shared<OidcVerifierFakeClock>();
  std::unique_ptr<oidc::OidcVerifier> verifier;

  // allow_multiple decides whether a token may name other audiences beside the expected one; the
  // table below runs it both ways.
  explicit OidcVerifierFixture(bool allow_multiple = false) {
    // Discovery is served from the start, the key set only after publish(). A verifier used before
    // that reaches the provider but gets no keys.
    fetcher->bodies[std::string(kDiscoveryUrl)] =
        json::serialize(json::object{{"issuer", kOidcVerifierIssuer}, {"jwks_uri", kJwksUrl}});
    verifier = std::make_unique<oidc::OidcVerifier>(std::string(kOidcVerifierIssuer), std::string(kOidcVerifierAudience),
                                                    oidc::default_token_types(), allow_multiple, fetcher, clock);
  }
  // Replaces the whole key set, as a rotation at the provider would. The verifier notices at its
  // next key fetch, not before.
  void publish(std::initializer_list<json::object> keys) { fetcher->bodies[std::string(kJwksUrl)] = key_set(keys); }
  // Each call has its own io_context, while the verifier lives as long as the fixture. What it has
  // cached or latched therefore carries over to the next call.
  std::expected<oidc::VerifiedBearer, oidc::TokenError> verify(std::string token) {
    return oidc_verifier_run(oidc::verify_bearer(*verifier, std::move(token)));
  }
  // The refusal's detail as the log shows it ("" when the token verified).
  std::string verify_class(const std::string& token) {
    // GoogleTest allows one stderr capture at a time, so this method must not be called while
    // another capture is open.
    testing::internal::CaptureStderr();
    auto r = verify(token);
    const std::string log = testing::internal::GetCapturedStderr();
    if (r) return "";
    const auto at = log.find(" class=");
    const auto first = log.find("remote token rejected");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("remote token rejected", first + 1), std::string::npos) << "one warning per refusal";
    // The part up to the first dot, the header segment, serves as the sample of the token that
    // must not turn up in the log.
    EXPECT_EQ(log.find(token.substr(0, token.find('.'))), std::string::npos) << "token bytes in the log";
    // " class=" is 7 characters long, so at + 7 is the first one after the equals sign. An opening
    // quote is skipped, and the value ends at the next space, quote, comma, brace or newline: both
    // class=jwt_time and class="jwt_time" give jwt_time.
    const auto start = log.find_first_not_of("=\"", at + 7);
    return log.substr(start, log.find_first_of("\" ,}\n", start) - start);
  }
};

struct Keys {
  jwt::SigningKey rs = jwt::make_rsa("rs-1", "RS256");
  jwt::SigningKey ps = jwt::make_rsa("ps-1", "PS256");
  jwt::SigningKey es = jwt::make_p256("es-1");
};
// Built on first use and then shared by the tests, because generating RSA keys is slow. The
// reference is const; a test that wants another kid on the same key changes a copy.
const Keys& oidc_verifier_keys() {
  static const Keys k;
  return k;
}

class OidcVerifier : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // verify_class finds the class in the log output, so logging has to be up before the first
    // test. Install is skipped if something in the same process has already done it.
    if (!quillmere::common::log::installed()) quillmere::common::log::install(std::nullopt);
  }
};

TEST_F(OidcVerifier, EachAlgorithmVerifiesToTheSubject) {
  for (const auto* key : {&oidc_verifier_keys().rs, &oidc_verifier_keys().ps, &oidc_verifier_keys().es}) {
    // A fresh verifier for each key: its cache holds just the one published key, so a key left
    // from the round before cannot help.
    OidcVerifierFixture f;
    f.publish({key->public_jwk()});
    auto r = f.verify(jwt::sign(*key, header_for(*key), json::serialize(claims_at(kOidcVerifierNow))));
    ASSERT_TRUE(r.has_value()) << key->alg;
    EXPECT_EQ(r->subject, "client-1");
    EXPECT_EQ(r->issuer, kOidcVerifierIssuer);
    EXPECT_EQ(r->audience, kOidcVerifierAudience);
  }
}

// check_header gets the token alone, with no key, clock or provider, so these refusals depend on
// the token's form and the signature segment is not verified.
TEST_F(OidcVerifier, HeaderRefusals) {
  const auto seg = [](std::string_view s) { return jwt::b64url(s); };
  const std::string claims = seg(json::serialize(claims_at(kOidcVerifierNow)));
  const std::string good_header = seg(R"({"alg":"RS256","kid":"rs-1","typ":"at+jwt"})");
  struct Case {
    const char* name;
    std::string token;
    Detail want;
  };
  // Rows with two faults fix the order of the checks. x5c without a kid gives
  // JwtHeaderKeyMaterial, so key material is judged before the kid. The row with alg twice names
  // none the second time and still gives JwtDuplicateMember, so repeated names come before the
  // algorithm.
  const Case cases[] = {
      {"8193 bytes", std::string(8193, 'a'), Detail::JwtMalformed},
      {"two segments", good_header + "." + claims, Detail::JwtMalformed},
      {"empty middle segment", good_header + "..c2ln", Detail::JwtMalformed},
      {"four segments", good_header + "." + claims + ".c2ln.c2ln", Detail::JwtMalformed},
      {"padding", good_header + "." + claims + ".c2lnbg==", Detail::JwtMalformed},
      {"header is an array", seg(R"(["RS256"])") + "." + claims + ".c2ln", Detail::JwtMalformed},
      {"alg twice", seg(R"({"alg":"RS256","alg":"none","kid":"k"})") + "." + claims + ".c2ln",
       Detail::JwtDuplicateMember},
      {"claims member twice", good_header + "." + seg(R"({"sub":"a","sub":"b"})") + ".c2ln",
       Detail::JwtDuplicateMember},
      {"x5c without kid", seg(R"({"alg":"RS256","x5c":["AA"]})") + "." + claims + ".c2ln",
       Detail::JwtHeaderKeyMaterial},
      {"jku", seg(R"({"alg":"RS256","kid":"k","jku":"https://x"})") + "." + claims + ".c2ln",
       Detail::JwtHeaderKeyMaterial},
      {"empty kid", seg(R"({"alg":"RS256","kid":""})") + "." + claims + ".c2ln", Detail::JwtKidMissing},
      {"numeric kid", seg(R"({"alg":"RS256","kid":1})") + "." + claims + ".c2ln", Detail::JwtKidMissing},
      {"empty crit", seg(R"({"alg":"RS256","kid":"k","crit":[]})") + "." + claims + ".c2ln",
       Detail::JwtUnknownCrit},
      {"alg none", seg(R"({"alg":"none","kid":"k"})") + "." + claims + ".c2ln", Detail::JwtAlgNotAllowed},
      {"alg HS256", seg(R"({"alg":"HS256","kid":"k"})") + "." + claims + ".c2ln", Detail::JwtAlgNotAllowed},
      {"alg lower case", seg(R"({"alg":"rs256","kid":"k"})") + "." + claims + ".c2ln", Detail::JwtAlgNotAllowed},
      {"no alg", seg(R"({"kid":"k"})") + "." + claims + ".c2ln", Detail::JwtAlgNotAllowed},
  };
  for (const auto& c : cases) {
    auto parsed = oidc::check_header(c.token);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(oidc::log_class(parsed.error()), oidc::log_class(c.want)) << c.name;
  }
  // A token of exactly 8192 bytes passes the size test.
  std::string at_limit;
  // Looks for a token of exactly 8192 bytes. Unpadded base64url turns 1, 2 or 3 bytes into 2, 3 or
  // 4 characters and never yields a length of 4k + 1, so longer claims alone would step over some
  // totals. Varying the signature from 1 to 3 bytes fills those gaps.
  for (std::size_t pad = 0; at_limit.empty() && pad < 8192; ++pad)
    for (std::size_t sig = 1; sig <= 3; ++sig) {
      json::object c = claims_at(kOidcVerifierNow);
      c["pad"] = std::string(pad, 'p');
      std::string t = good_header + "." + seg(json::serialize(c)) + "." + seg(std::string(sig, 's'));
      if (t.size() == 8192) at_limit = t;
    }
  // Stops the test if the search found no such length; otherwise the checks below would run on an
  // empty token.
  ASSERT_EQ(at_limit.size(), 8192u);
  auto parsed = oidc::check_header(at_limit);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->kid, "rs-1");
}

// Claims, key binding and key-set cases of one signed token each, with the log
// class the refusal writes ("" where the token verifies).
TEST_F(OidcVerifier, SignedTokenTable) {
  const auto& rs = oidc_verifier_keys().rs;
  const auto& es = oidc_verifier_keys().es;
  const auto with = [](std::function<void(json::object&)> edit) {
    json::object c = claims_at(kOidcVerifierNow);
    edit(c);
    return json::serialize(c);
  };
  // Edits only what the provider publishes. The token is still signed with the unedited key, so
  // the key set and the token disagree in just the edited member.
  const auto jwk_with = [](const jwt::SigningKey& k, std::function<void(json::object&)> edit) {
    json::object j = k.public_jwk();
    edit(j);
    return j;
  };
  // RFC 7518 asks for at least 2048 bits with RS256; this modulus is one byte short of that.
  const jwt::SigningKey short_rsa = jwt::make_rsa("short", "RS256", 2040);
  // key signs the token and published is what the provider serves, so a row can set the two
  // against each other. The PS key published under the RS kid is found and then fails on the
  // signature; published under its own kid it is not found at all. want is the log class, empty
  // for a token that verifies.
  struct Case {
    const char* name;
    const jwt::SigningKey* key;
    std::string header;
    std::string claims;
    std::vector<json::object> published;
    std::string want;
    bool allow_multiple = false;
  };
  const std::string good = json::serialize(claims_at(kOidcVerifierNow));
  // The time rows sit on both sides of each limit: iat at now + 60 passes and at now + 61 fails,
  // exp at now - 60 passes and at now - 61 fails, and a lifetime of 7200 s passes while 7201 s
  // fails. The two past exp rows also move iat back to now - 600; with iat at now they would end
  // before they began and be refused for that. A missing or empty sub is reported as jwt_time as
  // well.
  const std::vector<Case> cases = {
      {"wrong issuer", &rs, header_for(rs), with([](auto& c) { c["iss"] = "https://idp.test/"; }),
       {rs.public_jwk()}, "jwt_issuer"},
      {"no issuer", &rs, header_for(rs), with([](auto& c) { c.erase("iss"); }), {rs.public_jwk()}, "jwt_issuer"},
      {"extra audience (tunnel)", &rs, header_for(rs),
       with([](auto& c) { c["aud"] = json::array{kOidcVerifierAudience, "other"}; }), {rs.public_jwk()}, "jwt_audience"},
      {"extra audience (gateway)", &rs, header_for(rs),
       with([](auto& c) { c["aud"] = json::array{"other", kOidcVerifierAudience}; }), {rs.public_jwk()}, "", true},
      {"audience array of one", &rs, header_for(rs), with([](auto& c) { c["aud"] = json::array{kOidcVerifierAudience}; }),
       {rs.public_jwk()}, ""},
      {"other audience", &rs, header_for(rs), with([](auto& c) { c["aud"] = "other"; }), {rs.public_jwk()},
       "jwt_audience"},
      {"typ in capitals", &rs, header_for(rs, "AT+JWT"), good, {rs.public_jwk()}, ""},
      {"no typ", &rs, header_for(rs, ""), good, {rs.public_jwk()}, "jwt_token_profile"},
      {"typ dpop", &rs, header_for(rs, "dpop+jwt"), good, {rs.public_jwk()}, "jwt_token_profile"},
      {"iat now+60", &rs, header_for(rs), with([](auto& c) { c["iat"] = kOidcVerifierNow + 60; }), {rs.public_jwk()}, ""},
      {"iat now+61", &rs, header_for(rs), with([](auto& c) { c["iat"] = kOidcVerifierNow + 61; }), {rs.public_jwk()},
       "jwt_time"},
      {"exp now-60", &rs, header_for(rs),
       with([](auto& c) { c["iat"] = kOidcVerifierNow - 600; c["exp"] = kOidcVerifierNow - 60; }), {rs.public_jwk()}, ""},
      {"exp now-61", &rs, header_for(rs),
       with([](auto& c) { c["iat"] = kOidcVerifierNow - 600; c["exp"] = kOidcVerifierNow - 61; }), {rs.public_jwk()}, "jwt_time"},
      {"lifetime 7200", &rs, header_for(rs), with([](auto& c) { c["exp"] = kOidcVerifierNow + 7200; }), {rs.public_jwk()}, ""},
      {"lifetime 7201", &rs, header_for(rs), with([](auto& c) { c["exp"] = kOidcVerifierNow + 7201; }), {rs.public_jwk()},
       "jwt_time"},
      {"exp before iat", &rs, header_for(rs), with([](auto& c) { c["exp"] = kOidcVerifierNow - 1; }), {rs.public_jwk()},
       "jwt_time"},
      {"fractional iat", &rs, header_for(rs), with([](auto& c) { c["iat"] = kOidcVerifierNow + 0.5; }), {rs.public_jwk()},
       "jwt_time"},
      {"iat past the 64-bit range", &rs, header_for(rs),
       R"({"iss":"https://idp.test","aud":"tunnel-aud","sub":"a","iat":9223372036854775808,"exp":1800000600})",
       {rs.public_jwk()}, "jwt_time"},
      {"nbf now+60", &rs, header_for(rs), with([](auto& c) { c["nbf"] = kOidcVerifierNow + 60; }), {rs.public_jwk()}, ""},
      {"nbf as text", &rs, header_for(rs), with([](auto& c) { c["nbf"] = "later"; }), {rs.public_jwk()}, "jwt_time"},
      {"nbf as a fraction", &rs, header_for(rs), with([](auto& c) { c["nbf"] = kOidcVerifierNow + 0.5; }),
       {rs.public_jwk()}, "jwt_time"},
      {"nbf of 1e300", &rs, header_for(rs), with([](auto& c) { c["nbf"] = 1e300; }), {rs.public_jwk()}, "jwt_time"},
      {"nbf null", &rs, header_for(rs), with([](auto& c) { c["nbf"] = nullptr; }), {rs.public_jwk()}, "jwt_time"},
      {"nbf an object", &rs, header_for(rs), with([](auto& c) { c["nbf"] = json::object{{"at", 1}}; }),
       {rs.public_jwk()}, "jwt_time"},
      {"nbf a boolean", &rs, header_for(rs), with([](auto& c) { c["nbf"] = true; }), {rs.public_jwk()}, "jwt_time"},
      {"nbf past the 64-bit range", &rs, header_for(rs),
       R"({"iss":"https://idp.test","aud":"tunnel-aud","sub":"a","iat":1800000000,"exp":1800000600,"nbf":9223372036854775808})",
       {rs.public_jwk()}, "jwt_time"},
      {"nbf now+61", &rs, header_for(rs), with([](auto& c) { c["nbf"] = kOidcVerifierNow + 61; }), {rs.public_jwk()},
       "jwt_time"},
      {"no sub", &rs, header_for(rs), with([](auto& c) { c.erase("sub"); }), {rs.public_jwk()}, "jwt_time"},
      {"empty sub", &rs, header_for(rs), with([](auto& c) { c["sub"] = ""; }), {rs.public_jwk()}, "jwt_time"},
      {"2040-bit modulus", &short_rsa, header_for(short_rsa), good, {short_rsa.public_jwk()}, "jwt_key_binding"},
      {"empty key_ops", &rs, header_for(rs), good,
       {jwk_with(rs, [](auto& j) { j["key_ops"] = json::array{}; })}, "jwt_key_binding"},
      {"key_ops without verify", &rs, header_for(rs), good,
       {jwk_with(rs, [](auto& j) { j["key_ops"] = json::array{"sign"}; })}, "jwt_key_binding"},
      {"use enc", &rs, header_for(rs), good, {jwk_with(rs, [](auto& j) { j["use"] = "enc"; })},
       "jwt_key_binding"},
      {"key alg differs", &rs, header_for(rs), good, {jwk_with(rs, [](auto& j) { j["alg"] = "PS256"; })},
       "jwt_key_binding"},
      {"EC key for an RSA token", &rs, header_for(rs), good,
       {jwk_with(es, [&](auto& j) { j["kid"] = rs.kid; })}, "jwt_key_binding"},
      {"x of 31 bytes", &es, header_for(es), good,
       {jwk_with(es, [](auto& j) { j["x"] = jwt::b64url(std::string(31, '\x01')); })}, "jwt_key_binding"},
      {"another key's signature", &rs, header_for(rs), good,
       {jwk_with(oidc_verifier_keys().ps, [&](auto& j) { j["kid"] = rs.kid; })}, "jwt_bad_signature"},
      {"RSA exponent of 1", &rs, header_for(rs), good, {jwk_with(rs, [](auto& j) { j["e"] = "AQ"; })},
       "jwt_bad_signature"},
      {"shared kid", &rs, header_for(rs), good,
       {rs.public_jwk(), jwk_with(oidc_verifier_keys().ps, [&](auto& j) { j["kid"] = rs.kid; })}, "jwks_kid_ambiguous"},
      {"P-384 key dropped", &es, header_for(es), good,
       {jwk_with(es, [](auto& j) { j["crv"] = "P-384"; })}, "jwks_kid_not_found"},
      {"unpublished kid", &rs, header_for(rs), good, {oidc_verifier_keys().ps.public_jwk()}, "jwks_kid_not_found"},
  };
  for (const auto& c : cases) {
    // A new fixture for each row, so that a key cached by one row cannot serve the next.
    OidcVerifierFixture f(c.allow_multiple);
    json::array published;
    for (const auto& k : c.published) published.push_back(k);
    // Written straight into bodies because publish() takes an initializer_list, which cannot be
    // made from a vector.
    f.fetcher->bodies[std::string(kJwksUrl)] = json::serialize(json::object{{"keys", published}});
    EXPECT_EQ(f.verify_class(jwt::sign(*c.key, c.header, c.claims)), c.want) << c.name;
  }
  // A tampered payload under a good signature.
  OidcVerifierFixture f;
  f.publish({rs.public_jwk()});
  std::string token = jwt::sign(rs, header_for(rs), good);
  // The first and the last dot bound the claims. Header and signature stay as they were signed and
  // only the middle is replaced, with claims that would pass by themselves, so the refusal has to
  // come from the signature.
  const auto d1 = token.find('.'), d2 = token.rfind('.');
  token = token.substr(0, d1 + 1) + jwt::b64url(with([](auto& c) { c["sub"] = "admin"; })) + token.substr(d2);
  EXPECT_EQ(f.verify_class(token), "jwt_bad_signature");
}

// Outside the log a refusal shows one of two kinds here: the provider could not be used, or the
// token is bad.
TEST_F(OidcVerifier, RefusalsMapToInvalidOrUnreachable) {
  OidcVerifierFixture f;  // no key set published: the provider answers discovery only
  const std::string token = jwt::sign(oidc_verifier_keys().rs, header_for(oidc_verifier_keys().rs), json::serialize(claims_at(kOidcVerifierNow)));
  auto r = f.verify(token);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, oidc::TokenError::Kind::IdpUnreachable);
  EXPECT_EQ(r.error().class_name(), "idp_unreachable");
  // The key set is still missing, yet this token comes back as Invalid and not as IdpUnreachable:
  // its two segments are refused before the provider matters.
  auto bad = f.verify("a.b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, oidc::TokenError::Kind::Invalid);
  EXPECT_EQ(bad.error().class_name(), "token_invalid");
}

TEST_F(OidcVerifier, KeyCacheFetches) {
  const auto& rs = oidc_verifier_keys().rs;
  // Signs with the same RSA key under whatever kid is asked for, so the outcome turns on the kid
  // lookup and not on the signature. The caller passes the time because a token minted at the
  // start would expire as the clock moves on.
  const auto token_for = [&](const std::string& kid, std::int64_t now) {
    jwt::SigningKey k = rs;
    k.kid = kid;
    return jwt::sign(k, header_for(k), json::serialize(claims_at(now)));
  };
  {  // the first token: one discovery and one key fetch; the next ones none
    OidcVerifierFixture f;
    f.publish({rs.public_jwk()});
    EXPECT_EQ(f.verify_class(token_for("rs-1", kOidcVerifierNow)), "");
    EXPECT_EQ(f.verify_class(token_for("rs-1", kOidcVerifierNow)), "");
    EXPECT_EQ(f.fetcher->counts[std::string(kDiscoveryUrl)], 1);
    EXPECT_EQ(f.fetcher->counts[std::string(kJwksUrl)], 1);
  }
  {  // a repeated unknown kid costs one fetch; seven unknown kids within 60 s six
    OidcVerifierFixture f;
    f.publish({rs.public_jwk()});
    EXPECT_EQ(f.verify_class(token_for("gone", kOidcVerifierNow)), "jwks_kid_not_found");
    EXPECT_EQ(f.verify_class(token_for("gone", kOidcVerifierNow)), "jwks_kid_not_found");
    EXPECT_EQ(f.fetcher->counts[std::string(kJwksUrl)], 1);
    // The key fetches fall at 0, 5, 10, 15, 20 and 25 s. The last kid of the loop arrives at 30 s,
    // finds six attempts within the past 60 s and is refused without a seventh.
    for (int i = 0; i < 6; ++i) {
      f.clock->advance(5s);
      EXPECT_EQ(f.verify_class(token_for("unknown-" + std::to_string(i), f.clock->wall)), "jwks_kid_not_found");
    }
    EXPECT_EQ(f.fetcher->counts[std::string(kJwksUrl)], 6);
    // The window frees once the oldest attempt is more than 60 s old.
    f.clock->advance(31s);
    // The clock stands at 30 + 31 = 61 s, so the attempt at 0 s has left the window and there is
    // room for one more.
    EXPECT_EQ(f.verify_class(token_for("unknown-6", f.clock->wall)), "jwks_kid_not_found");
    EXPECT_EQ(f.fetcher->counts[std::string(kJwksUrl)], 7);
  }
  {  // a rotation costs one fetch
    OidcVerifierFixture f;
    f.publish({rs.public_jwk()});
    EXPECT_EQ(f.verify_class(token_for("rs-1", kOidcVerifierNow)), "");
    // The same key material under a new kid, so a token signed with rs verifies as soon as the new
    // set has been fetched.
    json::object rotated = rs.public_jwk();
    rotated["kid"] = "rs-2";
    f.publish({rotated});
    EXPECT_EQ(f.verify_class(token_for("rs-2", kOidcVerifierNow)), "");
    EXPECT_EQ(f.verify_class(token_for("rs-2", kOidcVerifierNow)), "");
    EXPECT_EQ(f.fetcher->counts[std::string(kJwksUrl)], 2);
  }
  for (auto [age, want] : {std::pair{7200s, ""}, std::pair{7201s, "idp_unreachable"}}) {
    // the provider goes down: a cache up to 7200 s old serves, an older one does not
    OidcVerifierFixture f;
    f.publish({rs.public_jwk()});
    EXPECT_EQ(f.verify_class(token_for("rs-1", kOidcVerifierNow)), "");
    // Takes discovery and key set away together, so a refresh cannot succeed and the cache alone
    // decides.
    f.fetcher->bodies.clear();
    // With the extra half second the cache is 7200.5 s or 7201.5 s old. The first must still
    // serve, so a fraction past 7200 s does not count as too old.
    f.clock->advance(age + 500ms);
    // Minted at the new wall time; a token from the start would have expired hours ago and hide
    // what the cache does.
    EXPECT_EQ(f.verify_class(token_for("rs-1", f.clock->wall)), want) << age.count();
  }
  {  // a kid the last fetch missed is refused without a fetch for 60 s; then
     // it brings one again, so a key published after a rotation is found
     // while only that kid arrives, and a kid never published costs a fetch
     // a minute at most
    OidcVerifierFixture f;
    f.publish({rs.public_jwk()});
    EXPECT_EQ(f.verify_class(token_for("next", kOidcVerifierNow)), "jwks_kid_not_found");
    json::object next = rs.public_jwk();
    next["kid"] = "next";
    f.publish({next});
    struct Step {
      std::chrono::nanoseconds advance;
      const char* kid;
      const char* want;
      int fetches;  // key fetches so far
    };
    // Counted from the first miss, next is refused without a fetch at 59 s and at 59.999 s, and at
    // 60 s a fetch finds it. gone then costs a fetch at 60 s, none at 90 s, one at 120 s and one
    // more a day later. That last fetch also renewed the cache, so next verifies at the end
    // without another.
    for (const Step& step : std::vector<Step>{{59s, "next", "jwks_kid_not_found", 1},
                                              {999ms, "next", "jwks_kid_not_found", 1},
                                              {1ms, "next", "", 2},
                                              {0s, "gone", "jwks_kid_not_found", 3},
                                              {30s, "gone", "jwks_kid_not_found", 3},
                                              {30s, "gone", "jwks_kid_not_found", 4},
                                              {86400s, "gone", "jwks_kid_not_found", 5},
                                              {0s, "next", "", 5}}) {
      f.clock->advance(step.advance);
      EXPECT_EQ(f.verify_class(token_for(step.kid, f.clock->wall)), step.want) << step.kid;
      EXPECT_EQ(f.fetcher->counts[std::string(kJwksUrl)], step.fetches) << step.kid;
    }
  }
  {  // a fetch that another kid brings about clears the missed kid at once
    OidcVerifierFixture f;
    f.publish({rs.public_jwk()});
    EXPECT_EQ(f.verify_class(token_for("next", kOidcVerifierNow)), "jwks_kid_not_found");
    json::object next = rs.public_jwk();
    next["kid"] = "next";
    f.publish({next});
    // other is not in the set, but the fetch it causes brings in the set that holds next. The line
    // below therefore verifies at once, without the 60 s wait and without a third fetch.
    EXPECT_EQ(f.verify_class(token_for("other", kOidcVerifierNow)), "jwks_kid_not_found");
    EXPECT_EQ(f.verify_class(token_for("next", kOidcVerifierNow)), "");
    EXPECT_EQ(f.fetcher->counts[std::string(kJwksUrl)], 2);
  }
  {  // a key set without keys is empty; a key fetch that fails later keeps the cache
    OidcVerifierFixture f;
    // Without a keys member the document reads as an empty set. The fetch thus counts as a
    // success, and the refusal is jwks_kid_not_found rather than idp_unreachable.
    f.fetcher->bodies[std::string(kJwksUrl)] = "{}";
    EXPECT_EQ(f.verify_class(token_for("rs-1", kOidcVerifierNow)), "jwks_kid_not_found");
  }
}

// A provider whose key-set endpoint stops answering until the test lets it.
class OidcVerifierStallingFetcher final : public oidc::IdpFetcher {
 public:
  // Does the answering and counting, so a stalled fetch is counted only once it has been let go.
  OidcVerifierFakeFetcher inner;
  bool stalling = true;
  int stalled = 0;  // key-set fetches now hanging
  std::vector<std::shared_ptr<asio::steady_timer>> waits;
  asio::awaitable<std::expected<std::string, oidc::FetchError>> fetch(std::string url) override {
    // Only the key set stalls; discovery is still answered at once.
    if (stalling && url == kJwksUrl) {
      // A timer set to the end of time serves as a gate: it does not expire, so the wait lasts
      // until release() cancels it. It is kept in waits so that release() can reach it.
      auto wait = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                       asio::steady_timer::time_point::max());
      waits.push_back(wait);
      ++stalled;
      // Cancelling ends the wait with an error. as_tuple hands that error back as a value; with
      // use_awaitable alone it would be thrown out of fetch and the request would not go on to
      // inner.
      co_await wait->async_wait(asio::as_tuple(asio::use_awaitable));
      --stalled;
    }
    co_return co_await inner.fetch(std::move(url));
  }
  void release() {
    // Cleared before the timers are cancelled, so a fetch that starts after the release goes
    // straight through.
    stalling = false;
    for (auto& w : waits) w->cancel();
  }
};

// While the provider stalls on fetches that unknown kids bring about, a token
// whose key is cached is still verified, and the waiting ones end once the
// provider answers.
TEST_F(OidcVerifier, ACachedKeyDoesNotWaitOnAStalledFetch) {
  const auto& rs = oidc_verifier_keys().rs;
  const auto token_for = [&](const std::string& kid) {
    jwt::SigningKey k = rs;
    k.kid = kid;
    return jwt::sign(k, header_for(k), json::serialize(claims_at(kOidcVerifierNow)));
  };
  auto fetcher = std::make_shared<OidcVerifierStallingFetcher>();
  auto clock = std::make_shared<OidcVerifierFakeClock>();
  fetcher->inner.bodies[std::string(kDiscoveryUrl)] =
      json::serialize(json::object{{"issuer", kOidcVerifierIssuer}, {"jwks_uri", kJwksUrl}});
  fetcher->inner.bodies[std::string(kJwksUrl)] = key_set({rs.public_jwk()});
  oidc::OidcVerifier verifier(std::string(kOidcVerifierIssuer), std::string(kOidcVerifierAudience),
                              oidc::default_token_types(), false, fetcher, clock);
  // The provider has to answer this first token, so that rs-1 is in the cache before the stall
  // begins.
  fetcher->stalling = false;
  ASSERT_TRUE(oidc_verifier_run(oidc::verify_bearer(verifier, token_for("rs-1"))).has_value());
  fetcher->stalling = true;

  asio::io_context io;
  int unknown_done = 0;
  // Six tasks on one io_context, each with a kid that the cache lacks, so each needs a fresh key
  // set.
  for (int i = 0; i < 6; ++i)
    asio::co_spawn(io, oidc::verify_bearer(verifier, token_for("unknown-" + std::to_string(i))),
                   [&](std::exception_ptr e, auto r) {
                     if (e) std::rethrow_exception(e);
                     EXPECT_FALSE(r.has_value());
                     ++unknown_done;
                   });
  // Empty until one of the two cached-key tasks ends, which keeps "still waiting" apart from
  // "refused". After that it stays true only while each finished task has verified its token.
  std::optional<bool> cached_ok;
  for (const auto& kid : {"rs-1", "rs-1"})
    asio::co_spawn(io, oidc::verify_bearer(verifier, token_for(kid)), [&](std::exception_ptr e, auto r) {
      if (e) std::rethrow_exception(e);
      cached_ok = cached_ok.value_or(true) && r.has_value();
    });
  // Keeps the warnings of the six refusals out of the test output.
  testing::internal::CaptureStderr();
  // poll() runs what is ready and returns without waiting, so the loop ends when the remaining
  // tasks hang on the gate. run() would block here for good, because the gate opens only with the
  // release() below.
  while (io.poll() > 0) {
  }
  // Nothing is left to run but the stalled fetch and the tasks behind it.
  EXPECT_EQ(fetcher->stalled, 1);
  // One fetch hangs for six unknown kids: the other five wait behind it and start none of their
  // own, so none has an answer yet.
  EXPECT_EQ(unknown_done, 0);
  ASSERT_TRUE(cached_ok.has_value()) << "a token whose key is cached waited on the stalled fetch";
  EXPECT_TRUE(*cached_ok);
  fetcher->release();
  // The hanging wait kept the io_context supplied with work, so poll() did not stop it and run()
  // can go on without a restart().
  io.run();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(unknown_done, 6);
  EXPECT_EQ(fetcher->stalled, 0);
  // The cache survived the fetches the unknown kids made.
  EXPECT_TRUE(oidc_verifier_run(oidc::verify_bearer(verifier, token_for("rs-1"))).has_value());
}

TEST_F(OidcVerifier, ProviderDocumentsThatMakeItUnreachable) {
  const auto& rs = oidc_verifier_keys().rs;
  const std::string token = jwt::sign(rs, header_for(rs), json::serialize(claims_at(kOidcVerifierNow)));
  const std::string doc = R"({"issuer":"https://idp.test","jwks_uri":"https://idp.test/jwks"})";
  struct Case {
    const char* name;
    std::string discovery;
    std::string jwks;
  };
  // A good key set, so that in the first three rows only the discovery document can cause the
  // refusal.
  const std::string keyset = key_set({rs.public_jwk()});
  // The issuer must match to the byte, trailing slash included, and the key set must be on https.
  // Spaces bring the long document to 65536 + 1 bytes; JSON allows them at the end, so its size
  // alone decides. In the last row one key without kty makes the whole set unreadable.
  const Case cases[] = {
      {"issuer with a trailing /", R"({"issuer":"https://idp.test/","jwks_uri":"https://idp.test/jwks"})", keyset},
      {"http jwks_uri", R"({"issuer":"https://idp.test","jwks_uri":"http://idp.test/jwks"})", keyset},
      {"discovery of 65537 bytes", doc + std::string(65537 - doc.size(), ' '), keyset},
      {"unreadable key set", R"({"issuer":"https://idp.test","jwks_uri":"https://idp.test/jwks"})",
       R"({"keys":[{"kid":"rs-1"}]})"},
  };
  for (const auto& c : cases) {
    OidcVerifierFixture f;
    f.fetcher->bodies[std::string(kDiscoveryUrl)] = c.discovery;
    f.fetcher->bodies[std::string(kJwksUrl)] = c.jwks;
    EXPECT_EQ(f.verify_class(token), "idp_unreachable") << c.name;
  }
  // A discovery of exactly 65536 bytes is read.
  OidcVerifierFixture f;
  // The same padding one byte shorter, which puts the document right at the limit.
  f.fetcher->bodies[std::string(kDiscoveryUrl)] = doc + std::string(65536 - doc.size(), ' ');
  f.publish({rs.public_jwk()});
  EXPECT_EQ(f.verify_class(token), "");
}

TEST_F(OidcVerifier, ClockLatch) {
  const auto& rs = oidc_verifier_keys().rs;
  OidcVerifierFixture f;
  f.publish({rs.public_jwk()});
  // Minted at the wall time of the moment, so the token's own times always fit and a refusal comes
  // from the latch.
  const auto token_now = [&] { return jwt::sign(rs, header_for(rs), json::serialize(claims_at(f.clock->wall))); };
  // By monotonic time the wall clock should now read now + 100. The steps below put it at now +
  // 40, which is 60 s behind and accepted, then at now + 39, which trips the latch, and then back
  // at now + 100.
  f.clock->advance(100s);
  f.clock->wall -= 60;  // set back 60 s: still accepted
  EXPECT_EQ(f.verify_class(token_now()), "");
  EXPECT_FALSE(f.verifier->clock_regressed());
  f.clock->wall -= 1;  // 61 s behind
  EXPECT_EQ(f.verify_class(token_now()), "clock_regressed");
  f.clock->wall += 61;  // put right again: the latch stays
  EXPECT_EQ(f.verify_class(token_now()), "clock_regressed");
  EXPECT_TRUE(f.verifier->clock_regressed());
  // A wall clock that runs ahead is not the latch's business.
  OidcVerifierFixture ahead;
  ahead.publish({rs.public_jwk()});
  // Monotonic time stays at 0, so the wall clock is a full hour ahead of it.
  ahead.clock->wall += 3600;
  EXPECT_EQ(ahead.verify_class(jwt::sign(rs, header_for(rs), json::serialize(claims_at(ahead.clock->wall)))), "");
}

// Here build_idp_client supplies the fetcher in place of the fake one. The row with HTTPS in
// capitals expects a refusal too, although URL schemes ignore case.
TEST(OidcFetcher, RefusesPlainHttpWithoutNetwork) {
  auto client = oidc::build_idp_client();
  ASSERT_TRUE(client.has_value()) << client.error();
  for (const char* url : {"http://127.0.0.1:1/x", "HTTPS://127.0.0.1:1/x", "ftp://x"}) {
    auto r = oidc_verifier_run((*client)->fetch(url));
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().kind, oidc::FetchError::Kind::Unreachable);
  }
}

}  // namespace

// Passkey ceremonies of local accounts: enrolment during first-login setup,
// sign-in, the ceremony table's expiry and bound, the account slot changes,
// and the origin a request's headers describe.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include <boost/json.hpp>

#include "host/local_oauth/accounts.hpp"
#include "host/local_oauth/password.hpp"
#include "host/local_oauth/passkeys.hpp"
#include "host/local_oauth/sessions.hpp"
#include "host/local_oauth/signin.hpp"
#include "host/local_oauth/tokens.hpp"
#include "tests/host/local_oauth/memory_keychain.hpp"
#include "tests/support/soft_authenticator.hpp"
#include "tests/support/tempdir.hpp"

namespace lo = quillmere::host::local_oauth;
namespace fs = std::filesystem;
namespace json = boost::json;
using PasskeysKind = lo::LocalOAuthError::Kind;
using quillmere::test::AssertionInput;
using quillmere::test::RegistrationInput;
using quillmere::test::SoftAuthenticator;

namespace {

// The relying party id is this origin's host without scheme or port. The two constants must change
// together, since the server works from the origin while the authenticator is given both.
constexpr std::string_view kOrigin = "http://localhost:9000";
constexpr std::string_view kRpId = "localhost";
constexpr std::string_view kPasskeysPassword = "correct horse battery";

// Builds a stored password hash as scheme, rounds, salt and key, joined by "$". The text 01020304
// is the salt bytes 1, 2, 3, 4 in hex, and the 1 before it is the round count passed to PBKDF2, so
// each must change along with its argument. A single round keeps accounts cheap to create.
std::string passkeys_quick_hash(std::string_view password) {
  const std::uint8_t salt[4] = {1, 2, 3, 4};
  std::array<std::uint8_t, lo::password::kKeyBytes> key{};
  lo::password::pbkdf2_hmac_sha256(password, salt, 1, key);
  return "pbkdf2$1$01020304$" + lo::hex_lower(key);
}

// Reduces a result to its error kind so that refusals compare in one line. Success is reported as
// Store, so Store must not be the expected kind in a check made through this helper; tests of
// "local auth store" messages compare the error text instead.
template <class T>
PasskeysKind kind_of(const std::expected<T, lo::LocalOAuthError>& r) {
  return r ? PasskeysKind::Store : r.error().kind;
}

// GoogleTest builds a new fixture for each test, so accounts, ceremonies and the clock start
// afresh. Members are destroyed in reverse order: the fixture lets go of the server before the
// directory is removed and before the previous keychain backend returns.
class Passkeys : public ::testing::Test {
 protected:
  quillmere::test::MemoryKeychain keychain;
  quillmere::test::TempDir tmp;
  // Seconds on the server's fake monotonic clock. Time moves only when a test adds to it, which
  // makes expiry exact to the second.
  std::shared_ptr<std::atomic<std::int64_t>> mono = std::make_shared<std::atomic<std::int64_t>>(1000);
  std::shared_ptr<lo::LocalOAuthServer> server;
  SoftAuthenticator auth;

  void SetUp() override {
    lo::ServerSeams seams;
    // The lambda holds its own shared pointer to the counter, so the clock stays valid for as long
    // as the server keeps the seam.
    seams.monotonic_clock = [m = mono] {
      return std::chrono::steady_clock::time_point(std::chrono::seconds(m->load()));
    };
    server = lo::open_issued_token_store(tmp.path(), seams);
  }

  // Writes both halves of an account: the identity file and the local sign-in record. `temporary`
  // marks the password as one to be changed at first login.
  void add(const std::string& id, bool temporary = false, bool with_password = true) {
    const fs::path file = tmp.path() / "identities" / (id + ".toml");
    fs::create_directories(file.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the account is saved. The spaces around the display name are deliberate: the
    // enrolment test expects them trimmed.
    std::ofstream(file) << "kind = \"human\"\nstatus = \"active\"\ndisplay_name = \"  Person " << id << "  \"\n";
    lo::LocalAuthUser u = lo::new_local_user(id);
    u.login = id + "@example.com";
    if (with_password) u.password_hash = passkeys_quick_hash(kPasskeysPassword);
    u.must_change_password = temporary;
    ASSERT_TRUE(lo::save_local_user(tmp.path(), u));
  }

  // Loads the record anew on each call, so checks see what was stored and not an earlier copy. A
  // load error or a missing account throws and fails the test.
  lo::LocalAuthUser account(const std::string& id) { return lo::load_local_user(tmp.path(), id).value().value(); }

  // A setup session of the enrolment step (second-factor mark set).
  std::string enrolment_token(const std::string& id, bool must_change = false, bool mark = true) {
    // The two flags sit side by side: first whether the password must change, then the
    // second-factor mark. Swapping them would still compile.
    return lo::create_setup_session(*server, id, must_change, mark, std::nullopt).value();
  }

  // Answers the challenge in `start` as a browser would. `bend` runs last, so it can spoil any
  // prefilled value, such as the origin, before the reply is built; an empty function is skipped.
  json::object registration_for(const lo::CeremonyStart& start, std::function<void(RegistrationInput&)> bend = {}) {
    RegistrationInput in{std::string(kRpId), std::string(kOrigin), quillmere::test::options_challenge(start.options)};
    if (bend) bend(in);
    return auth.registration(in);
  }

  // The sign-in counterpart of registration_for. The counter is the one the authenticator claims,
  // and it is set before `bend`, which may therefore override it.
  json::object assertion_for(const lo::CeremonyStart& start, std::uint32_t counter,
                             std::function<void(AssertionInput&)> bend = {}) {
    AssertionInput in{std::string(kRpId), std::string(kOrigin), quillmere::test::options_challenge(start.options)};
    in.counter = counter;
    if (bend) bend(in);
    return auth.assertion(in);
  }

  // Runs a whole registration with the fixture's authenticator, leaving the account with a passkey
  // whose counter is 0. The token and origin must be the same at start and finish.
  void enrol(const std::string& id) {
    const std::string token = enrolment_token(id);
    auto start = lo::passkey_registration_start(*server, token, kOrigin);
    ASSERT_TRUE(start) << start.error().text();
    auto done = lo::passkey_registration_finish(*server, token, start->ceremony_id, registration_for(*start), kOrigin);
    ASSERT_TRUE(done) << done.error().text();
  }
};

// The order of the tests matters: the result must hold a value before it is dereferenced, and must
// be a SignedIn before std::get, which throws for another alternative. "security" is the expected
// second member beside the identity.
bool signed_in_security(const std::expected<lo::LoginOutcome, lo::LocalOAuthError>& r, std::string_view id) {
  return r && std::holds_alternative<lo::SignedIn>(*r) &&
         std::get<lo::SignedIn>(*r) == lo::SignedIn{std::string(id), "security"};
}

}  // namespace

TEST_F(Passkeys, EnrolmentAfterThePasswordStepThenSignInWithCounters) {
  add("ann", true);
  auto first = lo::password_login(*server, "ann@example.com", kPasskeysPassword, std::nullopt);
  ASSERT_TRUE(first);
  const auto step1 = std::get<lo::SetupRequired>(*first);
  // Still at the password step: the token is refused for enrolment and kept.
  EXPECT_EQ(kind_of(lo::passkey_registration_start(*server, step1.setup_token, kOrigin)),
            PasskeysKind::PasswordChangeRequired);
  // Neither the ceremony id nor the body is valid here, yet the answer is still about the
  // password. The setup session's step is thus judged before either of them.
  EXPECT_EQ(kind_of(lo::passkey_registration_finish(*server, step1.setup_token, "x", json::object{}, kOrigin)),
            PasskeysKind::PasswordChangeRequired);
  // The first token still works after the two refusals above. Setting the password returns the
  // token for the enrolment step, and the rest of the test uses that one.
  auto step2 = lo::first_login_set_password(*server, step1.setup_token, "a new password!", "a new password!");
  ASSERT_TRUE(step2);
  const std::string token = std::get<lo::SetupRequired>(*step2).setup_token;

  auto start = lo::passkey_registration_start(*server, token, kOrigin);
  ASSERT_TRUE(start) << start.error().text();
  const auto& pk = start->options.at("publicKey");
  // The stored name is "  Person ann  ", so this also checks the trimming.
  EXPECT_EQ(pk.at("user").at("name").as_string(), "Person ann");
  EXPECT_EQ(pk.at("rp").at("id").as_string(), "localhost");
  EXPECT_EQ(start->ceremony_id.size(), 32u);
  EXPECT_TRUE(signed_in_security(
      lo::passkey_registration_finish(*server, token, start->ceremony_id, registration_for(*start), kOrigin), "ann"));

  const auto slot = account("ann").passkey.value();
  EXPECT_EQ(slot.credential_id, quillmere::test::b64u(auth.credential_id()));
  EXPECT_EQ(slot.sign_count, 0u);
  EXPECT_EQ(slot.label, "platform");
  // The record is parsed and not compared as text. It must have "cred" as its single member and
  // name the same credential as the slot, because the two are stored side by side.
  const auto record = json::parse(slot.public_key).as_object();
  EXPECT_EQ(record.size(), 1u);
  EXPECT_EQ(record.at("cred").at("cred_id").as_string(), slot.credential_id);
  // The passkey replaces the password.
  EXPECT_EQ(kind_of(lo::password_login(*server, "ann@example.com", "a new password!", std::nullopt)),
            PasskeysKind::PasswordSignInDisabled);

  // Whatever counter a verified sign-in reports replaces the stored one.
  for (std::uint32_t counter : {5u, 2u, 0u}) {
    // The login was saved in lower case, so this also shows that accounts are found whatever the
    // case of the typed name.
    auto login = lo::passkey_login_start(*server, "ANN@example.com", kOrigin);
    ASSERT_TRUE(login) << login.error().text();
    EXPECT_EQ(login->options.at("publicKey").at("allowCredentials").at(0).at("id").as_string(), slot.credential_id);
    EXPECT_TRUE(signed_in_security(
        lo::passkey_login_finish(*server, login->ceremony_id, assertion_for(*login, counter), kOrigin), "ann"));
    EXPECT_EQ(account("ann").passkey->sign_count, counter);
  }
  // The stored record keeps its registration-time counter.
  EXPECT_EQ(account("ann").passkey->public_key, slot.public_key);
}

TEST_F(Passkeys, CeremoniesExpireAreTakenOnceAndMustBeOfTheirKind) {
  add("ann");
  add("bob");
  enrol("ann");

  // 120 s after its start a ceremony is gone; at 119 s it still works.
  auto late = lo::passkey_login_start(*server, "ann", kOrigin).value();
  *mono += 120;
  // The clock went from 1000 to 1120, and an age of exactly 120 seconds already counts as expired.
  // The next ceremony starts at 1120 and finishes at 1239, one second inside the limit.
  EXPECT_EQ(kind_of(lo::passkey_login_finish(*server, late.ceremony_id, assertion_for(late, 1), kOrigin)),
            PasskeysKind::SetupSessionInvalid);
  auto in_time = lo::passkey_login_start(*server, "ann", kOrigin).value();
  *mono += 119;
  EXPECT_TRUE(lo::passkey_login_finish(*server, in_time.ceremony_id, assertion_for(in_time, 1), kOrigin));

  // A second finish of the same ceremony.
  auto once = lo::passkey_login_start(*server, "ann", kOrigin).value();
  EXPECT_TRUE(lo::passkey_login_finish(*server, once.ceremony_id, assertion_for(once, 2), kOrigin));
  // The assertion is newly made with a higher counter, so the refusal can only come from the
  // ceremony having been taken by the first finish.
  EXPECT_EQ(kind_of(lo::passkey_login_finish(*server, once.ceremony_id, assertion_for(once, 3), kOrigin)),
            PasskeysKind::SetupSessionInvalid);

  // A sign-in ceremony at the registration finish, and the other way round.
  const std::string token = enrolment_token("ann");
  auto login = lo::passkey_login_start(*server, "ann", kOrigin).value();
  // The setup token is good, and ann may enrol again because her session carries the mark. The
  // empty body would give a "malformed registration" error if it were read, so the ceremony's kind
  // is checked first.
  EXPECT_EQ(kind_of(lo::passkey_registration_finish(*server, token, login.ceremony_id, json::object{}, kOrigin)),
            PasskeysKind::SetupSessionInvalid);
  auto reg = lo::passkey_registration_start(*server, enrolment_token("ann"), kOrigin).value();
  EXPECT_EQ(kind_of(lo::passkey_login_finish(*server, reg.ceremony_id, assertion_for(reg, 1), kOrigin)),
            PasskeysKind::SetupSessionInvalid);

  // Another identity's registration ceremony.
  auto bobs = lo::passkey_registration_start(*server, enrolment_token("bob"), kOrigin).value();
  // The reply is a correct answer to bob's challenge and ann's token is valid. What fails is that
  // the ceremony belongs to another identity than the setup session.
  EXPECT_EQ(kind_of(lo::passkey_registration_finish(*server, enrolment_token("ann"), bobs.ceremony_id,
                                                    registration_for(bobs), kOrigin)),
            PasskeysKind::SetupSessionInvalid);
}

TEST_F(Passkeys, AFailedVerificationConsumesTheSetupSessionAndSignInFailuresSayLittle) {
  add("ann");
  const std::string token = enrolment_token("ann");
  auto start = lo::passkey_registration_start(*server, token, kOrigin).value();
  // The reply claims a foreign origin while the server is told the usual one, so verification
  // fails after the ceremony has been found.
  auto bad = lo::passkey_registration_finish(
      *server, token, start.ceremony_id,
      registration_for(start, [](RegistrationInput& in) { in.origin = "https://evil.example"; }), kOrigin);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "local auth store: registration verify failed: origin mismatch: https://evil.example");
  // The failed finish has used up the setup session along with the ceremony, so the same token
  // can't start another attempt. This is why each failing case below makes a token of its own.
  EXPECT_EQ(kind_of(lo::passkey_registration_start(*server, token, kOrigin)), PasskeysKind::SetupSessionInvalid);
  EXPECT_FALSE(account("ann").passkey);

  // Unsupported attestation and malformed bodies, by their texts.
  const std::string t2 = enrolment_token("ann");
  auto s2 = lo::passkey_registration_start(*server, t2, kOrigin).value();
  EXPECT_EQ(lo::passkey_registration_finish(*server, t2, s2.ceremony_id,
                                            registration_for(s2, [](RegistrationInput& in) { in.format = "apple"; }),
                                            kOrigin)
                .error()
                .text(),
            "local auth store: registration verify failed: unsupported attestation format apple");
  const std::string t3 = enrolment_token("ann");
  auto s3 = lo::passkey_registration_start(*server, t3, kOrigin).value();
  // The body has a type and nothing else, so rawId is the first member reported missing.
  EXPECT_EQ(lo::passkey_registration_finish(*server, t3, s3.ceremony_id, json::object{{"type", "public-key"}}, kOrigin)
                .error()
                .text(),
            "local auth store: malformed registration: missing rawId");

  enrol("ann");
  auto login = lo::passkey_login_start(*server, "ann", kOrigin).value();
  auto refused = lo::passkey_login_finish(
      *server, login.ceremony_id, assertion_for(login, 9, [](AssertionInput& in) { in.flip_signature = true; }),
      kOrigin);
  // A bad signature is answered with the general second-factor error, without the details that
  // registration failures give.
  EXPECT_EQ(kind_of(refused), PasskeysKind::InvalidSecondFactor);
  // The refused assertion claimed 9. The counter must stay at 0, because only a verified sign-in
  // may change it.
  EXPECT_EQ(account("ann").passkey->sign_count, 0u);
}

TEST_F(Passkeys, EnrolmentRefusesAHeldPasskeyUnlessTheSessionCarriesTheMark) {
  add("ann");
  enrol("ann");
  // The last argument leaves the mark off. With a passkey already held, enrolment is then refused
  // at the start, before a challenge is handed out.
  auto refused = lo::passkey_registration_start(*server, enrolment_token("ann", false, false), kOrigin);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "local auth store: passkey already enrolled");
  EXPECT_TRUE(lo::passkey_registration_start(*server, enrolment_token("ann", false, true), kOrigin));
  // An unknown token gets the same kind as a used one.
  EXPECT_EQ(kind_of(lo::passkey_registration_start(*server, "no-such-token", kOrigin)), PasskeysKind::SetupSessionInvalid);
}

TEST_F(Passkeys, SignInStartNeedsAnActiveAccountWithAUsablePasskey) {
  add("ann");
  add("bob");
  EXPECT_EQ(kind_of(lo::passkey_login_start(*server, "nobody@example.com", kOrigin)), PasskeysKind::InvalidCredentials);
  // Bob's account exists but has no passkey, which is told apart from the unknown name above. The
  // bare id works here in place of the full login.
  EXPECT_EQ(kind_of(lo::passkey_login_start(*server, "bob", kOrigin)), PasskeysKind::SecondFactorRequired);

  auto bob = account("bob");
  // The stored record names "cred" twice and both are empty, so it can't be read back as a
  // credential. The account itself still saves and loads; the trouble shows when a sign-in starts.
  bob.passkey = lo::PasskeySlot{"Y3JlZA", R"({"cred":{},"cred":{}})", 3, "platform"};
  ASSERT_TRUE(lo::save_local_user(tmp.path(), bob));
  auto corrupt = lo::passkey_login_start(*server, "bob", kOrigin);
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().text().starts_with("local auth store: stored passkey corrupt: ")) << corrupt.error().text();
  // A corrupt passkey is reported and left as it is: the start must neither repair nor clear the
  // slot.
  EXPECT_EQ(account("bob"), bob);
  // All three starts were refused, and none of them may leave a ceremony behind to take up room in
  // the table.
  EXPECT_EQ(server->pending_ceremonies(), 0u);
}

TEST_F(Passkeys, SignInOfAnAccountThatMustChangeItsPasswordLeadsToThePasswordStep) {
  add("ann");
  enrol("ann");
  // The flag is set on a freshly loaded copy, so saving the whole record back keeps the passkey
  // that enrol has just stored.
  auto a = account("ann");
  a.must_change_password = true;
  ASSERT_TRUE(lo::save_local_user(tmp.path(), a));
  auto login = lo::passkey_login_start(*server, "ann", kOrigin).value();
  auto outcome = lo::passkey_login_finish(*server, login.ceremony_id, assertion_for(login, 4), kOrigin);
  ASSERT_TRUE(outcome) << outcome.error().text();
  // The passkey was verified, yet the outcome is a setup step instead of a sign-in; std::get
  // throws if it is anything else. No second factor is asked for, as the account already has one.
  const auto& next = std::get<lo::SetupRequired>(*outcome);
  EXPECT_TRUE(next.must_change_password);
  EXPECT_FALSE(next.needs_second_factor);
  // The token must name a live session that carries the flag too, since the password step works
  // from the session and not from this outcome.
  EXPECT_TRUE(lo::setup_session_lookup(*server, next.setup_token).value().must_change_password);
}

TEST_F(Passkeys, AtMostEightPendingCeremoniesPerIdentity) {
  add("ann");
  add("bob");
  enrol("ann");
  enrol("bob");
  // Bob's ceremony is the oldest in the table. If the bound were shared between identities, it
  // would be the first to go when ann's ninth arrives.
  auto bobs = lo::passkey_login_start(*server, "bob", kOrigin).value();
  std::vector<lo::CeremonyStart> starts;
  // Starting one second apart, at 1000 to 1008, gives ann's ceremonies distinct ages, so which one
  // is the oldest is never a tie.
  for (int i = 0; i < 9; ++i) {
    starts.push_back(lo::passkey_login_start(*server, "ann", kOrigin).value());
    *mono += 1;
  }
  EXPECT_EQ(server->pending_ceremonies(), 9u);  // eight of ann's, one of bob's
  // At 1009 this ceremony is 9 seconds old, far from the 120 second expiry, so it is the bound
  // that removed it. The second and the ninth, the oldest and newest of those kept, still work.
  EXPECT_EQ(kind_of(lo::passkey_login_finish(*server, starts[0].ceremony_id, assertion_for(starts[0], 1), kOrigin)),
            PasskeysKind::SetupSessionInvalid);
  EXPECT_TRUE(lo::passkey_login_finish(*server, starts[1].ceremony_id, assertion_for(starts[1], 1), kOrigin));
  EXPECT_TRUE(lo::passkey_login_finish(*server, starts[8].ceremony_id, assertion_for(starts[8], 1), kOrigin));
  EXPECT_TRUE(lo::passkey_login_finish(*server, bobs.ceremony_id, assertion_for(bobs, 1), kOrigin));
}

TEST_F(Passkeys, SlotChangesAndTheirRefusals) {
  add("ann");
  // The third argument leaves this account without a password hash.
  add("nopw", false, false);
  const auto dir = tmp.path();
  // Blank text counts as empty: the id here and the record in the next check consist of nothing
  // but spaces and tabs.
  EXPECT_EQ(lo::store_passkey(dir, "ann", " \t ", "{}", "platform").error().text(),
            "local auth store: empty passkey material");
  EXPECT_EQ(lo::store_passkey(dir, "ann", "id", "  ", "platform").error().text(),
            "local auth store: empty passkey material");
  // An account without a password can't take a passkey, and gets the same kind as an account that
  // doesn't exist.
  EXPECT_EQ(kind_of(lo::store_passkey(dir, "nopw", "id", "{}", "platform")), PasskeysKind::NotEnrolled);
  EXPECT_EQ(kind_of(lo::store_passkey(dir, "ghost", "id", "{}", "platform")), PasskeysKind::NotEnrolled);
  // No passkey is held yet, so there is no id to compare; a wrong id on a held passkey gives
  // InvalidSecondFactor further down.
  EXPECT_EQ(kind_of(lo::update_passkey_counter(dir, "ann", "id", 1)), PasskeysKind::SecondFactorRequired);

  // The id and the record are stored trimmed, the counter starts at 0, and a missing label stays
  // missing instead of getting a default.
  ASSERT_TRUE(lo::store_passkey(dir, "ann", " id ", " {\"cred\":{}} ", std::nullopt));
  EXPECT_EQ(account("ann").passkey, (lo::PasskeySlot{"id", R"({"cred":{}})", 0, std::nullopt}));
  EXPECT_EQ(kind_of(lo::update_passkey_counter(dir, "ann", "other", 1)), PasskeysKind::InvalidSecondFactor);
  // Four billion is above 2,147,483,647, so it would not survive a signed 32-bit step on the way
  // to the file and back.
  ASSERT_TRUE(lo::update_passkey_counter(dir, "ann", "id", 4'000'000'000u));
  EXPECT_EQ(account("ann").passkey->sign_count, 4'000'000'000u);
  ASSERT_TRUE(lo::clear_passkey(dir, "ann"));
  EXPECT_FALSE(account("ann").passkey);
  // Clearing an account that has no passkey succeeds, so the call can be repeated; only the
  // missing account below is an error.
  EXPECT_TRUE(lo::clear_passkey(dir, "ann"));
  EXPECT_EQ(kind_of(lo::clear_passkey(dir, "ghost")), PasskeysKind::NotEnrolled);
}

// The cases fix the order of sources: a usable Origin, then an absolute Referer, then Host. An
// Origin that is empty or "null" is passed over, as is a Referer that doesn't parse. Header names
// match in any case.
TEST(PasskeyOrigin, DerivedFromTheRequestHeaders) {
  struct Case {
    lo::HeaderList headers;
    std::string origin;
  };
  // With Host alone, localhost and loopback addresses get http and other hosts https. A forwarded
  // scheme can change that: its first entry counts, so " http , https" gives http, but upper-case
  // "HTTP" is not recognised and https stays. A Referer goes through the URL parser, which lowers
  // the host and drops the default port 443; a Host keeps its case.
  const std::vector<Case> cases = {
      {{{"Origin", "https://app.example.com"}, {"Host", "other"}}, "https://app.example.com"},
      {{{"origin", "null"}, {"host", "localhost:8080"}}, "http://localhost:8080"},
      {{{"host", "Login.Example.COM"}}, "https://Login.Example.COM"},
      {{{"host", "gw.example"}, {"x-forwarded-proto", " http , https"}}, "http://gw.example"},
      {{{"host", "gw.example"}, {"x-forwarded-proto", "HTTP"}}, "https://gw.example"},
      {{{"host", "127.0.0.1:9"}}, "http://127.0.0.1:9"},
      {{{"host", "[::1]:9"}}, "http://[::1]:9"},
      {{{"referer", "https://Sign.Example:443/oauth/authorize?x=1"}, {"host", "h"}}, "https://sign.example"},
      {{{"referer", "http://sign.example:8443/a"}}, "http://sign.example:8443"},
      {{{"referer", "not a url"}, {"host", "gw.example"}}, "https://gw.example"},
      {{{"origin", ""}, {"host", "gw.example"}}, "https://gw.example"},
  };
  for (const auto& c : cases) {
    auto origin = lo::webauthn_origin_from_request(c.headers);
    ASSERT_TRUE(origin) << c.origin;
    EXPECT_EQ(*origin, c.origin);
  }
  // Both headers are present but unusable: a "null" origin and a relative referer name no host.
  // With no Host either, there is nothing to build an origin from.
  auto missing = lo::webauthn_origin_from_request({{"origin", "null"}, {"referer", "/relative"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "local auth store: missing Host for webauthn origin");
  // The second argument stands in for the Host header and gets its scheme by the same rule.
  EXPECT_EQ(lo::webauthn_origin_from_request({}, "fallback.example").value(), "https://fallback.example");

  // The relying party: the host as the URL parser gives it, the origin exactly.
  auto rp = lo::webauthn_builder("https://Login.Example.COM").value();
  EXPECT_EQ(rp.id, "login.example.com");
  EXPECT_EQ(rp.origin, "https://Login.Example.COM");
  EXPECT_EQ(rp.name, "Quillmere");
  // The space makes the URL unparsable, and the message quotes the origin. The mailto address
  // below does parse but has no host, so it fails with a different text.
  EXPECT_TRUE(lo::webauthn_builder("http://x y").error().text().starts_with("local auth store: webauthn origin http://x y: "));
  EXPECT_EQ(lo::webauthn_builder("mailto:someone").error().text(), "local auth store: webauthn origin has no host");
}

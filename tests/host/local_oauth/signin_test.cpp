// Password sign-in, the first-login steps and their setup sessions, the
// login lookup, and the passkey ceremony table.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "host/file_lock.hpp"
#include "host/local_oauth/accounts.hpp"
#include "host/local_oauth/password.hpp"
#include "host/local_oauth/signin.hpp"
#include "host/local_oauth/tokens.hpp"
#include "host/local_oauth/totp.hpp"
#include "tests/host/local_oauth/memory_keychain.hpp"
#include "tests/support/tempdir.hpp"

namespace lo = quillmere::host::local_oauth;
namespace fs = std::filesystem;
using SigninKind = lo::LocalOAuthError::Kind;

namespace {

constexpr std::string_view kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
constexpr std::string_view kSigninPassword = "correct horse battery";

// A one-iteration hash keeps the tests fast; the check reads the count.
std::string signin_quick_hash(std::string_view password) {
  // These bytes must match the 01020304 written into the text below. Verification takes the salt
  // from the text, so changing just one of them would make the password of every account made by
  // add fail.
  const std::uint8_t salt[4] = {1, 2, 3, 4};
  std::array<std::uint8_t, lo::password::kKeyBytes> key{};
  lo::password::pbkdf2_hmac_sha256(password, salt, 1, key);
  return "pbkdf2$1$01020304$" + lo::hex_lower(key);
}

// Each test gets its own directory and a server whose clocks and entropy it controls. Tests add
// accounts on disk, move the clocks through the shared atomics, and read records back from the
// directory to see what the server wrote.
class SignIn : public ::testing::Test {
 protected:
  quillmere::test::MemoryKeychain keychain;
  quillmere::test::TempDir tmp;
  // The seams hold their own references to these values, so the server sees each change at once
  // and the values live as long as the server does. This start lies 20 seconds into a 30-second
  // step: 1'700'000'000 / 30 gives step 56'666'666 and leaves 20.
  std::shared_ptr<std::atomic<std::int64_t>> wall = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
  // Session ages are measured on this clock and one-time codes on the wall clock, so a test can
  // expire a session without changing which code is current.
  std::shared_ptr<std::atomic<std::int64_t>> mono = std::make_shared<std::atomic<std::int64_t>>(1000);
  std::shared_ptr<std::atomic<bool>> entropy_ok = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<lo::LocalOAuthServer> server;

  void SetUp() override {
    lo::ServerSeams seams;
    seams.wall_clock = [w = wall] { return w->load(); };
    seams.monotonic_clock = [m = mono] {
      return std::chrono::steady_clock::time_point(std::chrono::seconds(m->load()));
    };
    // When the switch is off, the && stops before os_entropy runs, so the buffer stays untouched
    // and the server sees a plain failure.
    seams.entropy = [ok = entropy_ok](std::span<std::uint8_t> out) { return ok->load() && lo::os_entropy(out); };
    server = lo::open_issued_token_store(tmp.path(), seams);
  }

  // The defaults describe an active account with a permanent password and no second factor, so
  // each test names just what differs from that.
  struct Account {
    std::string id{};
    std::optional<std::string> login{};
    bool totp = false;
    bool temporary = false;
    bool passkey = false;
    bool active = true;
  };

  // An account takes two files: the identity file, which says whether it is active, and the
  // sign-in record. All accounts share kSigninPassword. The ASSERT at the end returns from this
  // helper and not from the calling test, which carries on after recording the failure.
  void add(const Account& a) {
    const fs::path file = tmp.path() / "identities" / (a.id + ".toml");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "kind = \"human\"\nstatus = \"" << (a.active ? "active" : "disabled") << "\"\n";
    lo::LocalAuthUser u = lo::new_local_user(a.id);
    u.login = a.login;
    u.password_hash = signin_quick_hash(kSigninPassword);
    u.must_change_password = a.temporary;
    if (a.totp) u.totp_secret = std::string(kSecret);
    if (a.passkey) u.passkey = lo::PasskeySlot{"Y3JlZA", R"({"cred":{}})", 0, "platform"};
    ASSERT_TRUE(lo::save_local_user(tmp.path(), u));
  }

  // Integer division picks the current 30-second step. Passing another secret gives the code for
  // an enrolment that is still pending and not yet in the record.
  std::string now_code(std::string_view secret = kSecret) const {
    return lo::hotp_sha1(secret, static_cast<std::uint64_t>(wall->load() / 30)).value();
  }

  // ASSERT macros need a void function, so a wrong outcome is recorded with ADD_FAILURE and an
  // empty step is returned. The test then goes on with an empty token instead of throwing from
  // std::get.
  lo::SetupRequired setup(const std::expected<lo::LoginOutcome, lo::LocalOAuthError>& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    if (!r || !std::holds_alternative<lo::SetupRequired>(*r)) {
      ADD_FAILURE() << "no setup step";
      return {};
    }
    return std::get<lo::SetupRequired>(*r);
  }
};

bool signed_in(const std::expected<lo::LoginOutcome, lo::LocalOAuthError>& r, std::string_view id) {
  if (!r || !std::holds_alternative<lo::SignedIn>(*r)) return false;
  const auto& done = std::get<lo::SignedIn>(*r);
  return done.identity_id == id && done.login_assurance == "convenience";
}

// A success is mapped to Store, so comparing with any other kind also proves that the call was
// refused.
SigninKind signin_kind_of(const std::expected<lo::LoginOutcome, lo::LocalOAuthError>& r) {
  return r ? SigninKind::Store : r.error().kind;
}

}  // namespace

TEST_F(SignIn, TheFirstLoginStateTable) {
  add({.id = "pk", .passkey = true});
  add({.id = "totp", .totp = true});
  add({.id = "totp-temp", .totp = true, .temporary = true});
  add({.id = "bare-temp", .temporary = true});
  add({.id = "bare"});

  // The password is right, so the refusal comes from the passkey alone: an account that has one
  // may not sign in by password.
  auto pk = lo::password_login(*server, "pk", kSigninPassword, now_code());
  ASSERT_FALSE(pk);
  EXPECT_EQ(pk.error().kind, SigninKind::PasswordSignInDisabled);

  EXPECT_TRUE(signed_in(lo::password_login(*server, "totp", kSigninPassword, now_code()), "totp"));

  // Spaces around a code are ignored, unlike those around a password, which PasswordSignInRefusals
  // shows to count.
  const std::string spaced = std::string(" ").append(now_code()).append(" ");
  auto tt = setup(lo::password_login(*server, "totp-temp", kSigninPassword, spaced));
  EXPECT_TRUE(tt.must_change_password);
  EXPECT_FALSE(tt.needs_second_factor);
  EXPECT_FALSE(tt.pending_totp_secret);
  EXPECT_EQ(tt.setup_token.size(), 48u);
  // The password step ends the sign-in: the account already has its factor.
  EXPECT_TRUE(signed_in(lo::first_login_set_password(*server, tt.setup_token, "new password 1", "new password 1"),
                        "totp-temp"));

  auto bt = setup(lo::password_login(*server, "bare-temp", kSigninPassword, std::nullopt));
  EXPECT_TRUE(bt.must_change_password);
  EXPECT_TRUE(bt.needs_second_factor);
  EXPECT_FALSE(bt.pending_totp_secret);  // drawn after the password change

  // Each sign-in opens its own setup session with its own secret and token, so two attempts on one
  // account do not share an enrolment.
  auto b1 = setup(lo::password_login(*server, "bare", kSigninPassword, std::nullopt));
  auto b2 = setup(lo::password_login(*server, "bare", kSigninPassword, std::nullopt));
  EXPECT_FALSE(b1.must_change_password);
  EXPECT_TRUE(b1.needs_second_factor);
  ASSERT_TRUE(b1.pending_totp_secret && b2.pending_totp_secret);
  EXPECT_EQ(b1.pending_totp_secret->size(), 32u);
  EXPECT_NE(*b1.pending_totp_secret, *b2.pending_totp_secret);
  EXPECT_NE(b1.setup_token, b2.setup_token);
}

TEST_F(SignIn, PasswordSignInRefusals) {
  add({.id = "ann", .login = "Ann.Lee@Example.com", .totp = true});
  add({.id = "off", .totp = true, .active = false});
  // The name is matched without regard to case or to the space and tab around it. This sign-in
  // also spends the current code for ann.
  EXPECT_TRUE(signed_in(lo::password_login(*server, "  ann.lee@EXAMPLE.com\t", kSigninPassword, now_code()), "ann"));
  struct Case {
    std::string name, password;
    std::optional<std::string> code;
    SigninKind kind;
  };
  // The code is already spent for ann by now, yet her rows with a wrong password expect
  // InvalidCredentials. The password is therefore judged before the code, and a caller without it
  // learns nothing about the code. The code two steps ahead is refused too, since only one step
  // ahead is tolerated.
  const std::string good = now_code();
  for (const Case& c : std::vector<Case>{
           {"nobody@example.com", std::string(kSigninPassword), good, SigninKind::InvalidCredentials},
           {"", std::string(kSigninPassword), good, SigninKind::InvalidCredentials},
           {"ann", "wrong password", good, SigninKind::InvalidCredentials},
           {"ann", std::string(kSigninPassword) + " ", good, SigninKind::InvalidCredentials},  // passwords are never trimmed
           {"ann", std::string(kSigninPassword), std::nullopt, SigninKind::InvalidSecondFactor},
           {"ann", std::string(kSigninPassword), "   ", SigninKind::InvalidSecondFactor},
           {"ann", std::string(kSigninPassword), lo::hotp_sha1(kSecret, wall->load() / 30 + 2).value(),
            SigninKind::InvalidSecondFactor},
           {"off", std::string(kSigninPassword), good, SigninKind::IdentityDisabled},
       }) {
    auto r = c.code ? lo::password_login(*server, c.name, c.password, *c.code)
                    : lo::password_login(*server, c.name, c.password, std::nullopt);
    EXPECT_EQ(signin_kind_of(r), c.kind) << c.name << " / " << c.password;
  }
  // An account without a password hash does not sign in.
  lo::LocalAuthUser u = lo::load_local_user(tmp.path(), "ann").value().value();
  // An empty hash must not match an empty password, which is why the sign-in below sends one.
  u.password_hash.clear();
  ASSERT_TRUE(lo::save_local_user(tmp.path(), u));
  EXPECT_EQ(signin_kind_of(lo::password_login(*server, "ann", "", good)), SigninKind::InvalidCredentials);
}

TEST_F(SignIn, PasswordStepKeepsItsTokenOnFormErrorsAndMovesToANewOneForEnrolment) {
  add({.id = "bob", .temporary = true});
  auto s = setup(lo::password_login(*server, "bob", kSigninPassword, std::nullopt));
  // Both form errors below leave the session in place, and the later calls with the same token
  // depend on that.
  auto mismatch = lo::first_login_set_password(*server, s.setup_token, "new password 1", "new password 2");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "local auth store: passwords do not match");
  auto short_pw = lo::first_login_set_password(*server, s.setup_token, "123456789", "123456789");
  ASSERT_FALSE(short_pw);
  EXPECT_EQ(short_pw.error().detail, "password must be at least 10 characters");
  // A confirmation sent before the password step answers with that step again.
  auto early = setup(lo::first_login_totp_confirm(*server, s.setup_token, "000000"));
  EXPECT_TRUE(early.must_change_password);
  EXPECT_EQ(early.setup_token, s.setup_token);

  // The token may carry surrounding whitespace, and the ten-character password sits exactly on the
  // minimum. Success swaps the session for one under a new token, so the old token is refused
  // afterwards.
  auto next = setup(lo::first_login_set_password(*server, " " + s.setup_token + "\n", "0123456789", "0123456789"));
  EXPECT_FALSE(next.must_change_password);
  EXPECT_TRUE(next.needs_second_factor);
  ASSERT_TRUE(next.pending_totp_secret);
  EXPECT_NE(next.setup_token, s.setup_token);
  EXPECT_EQ(signin_kind_of(lo::first_login_set_password(*server, s.setup_token, "0123456789", "0123456789")),
            SigninKind::SetupSessionInvalid);
  // The new password is permanent already.
  auto user = lo::load_local_user(tmp.path(), "bob").value().value();
  EXPECT_FALSE(user.must_change_password);
  EXPECT_TRUE(lo::password::verify_password("0123456789", user.password_hash));

  // A wrong code keeps the session and its token; the right one stores the secret.
  const std::string secret = *next.pending_totp_secret;
  // The trailing letter means this can never equal a code, which has digits alone, so the test
  // cannot pass or fail by chance.
  EXPECT_EQ(signin_kind_of(lo::first_login_totp_confirm(*server, next.setup_token, "000000x")), SigninKind::InvalidSecondFactor);
  // The lookup leaves the session in the table, since the confirmation below still uses the same
  // token. It also shows that the wrong code did not cause a new secret to be drawn, which would
  // break an authenticator already set up.
  EXPECT_EQ(lo::setup_session_lookup(*server, next.setup_token).value(),
            (lo::SetupSessionInfo{"bob", secret, false, true}));
  EXPECT_TRUE(signed_in(lo::first_login_totp_confirm(*server, next.setup_token, now_code(secret)), "bob"));
  EXPECT_EQ(lo::load_local_user(tmp.path(), "bob").value()->totp_secret, secret);
  // The session went with the successful confirmation, so the refusal names the session and not
  // the spent code.
  EXPECT_EQ(signin_kind_of(lo::first_login_totp_confirm(*server, next.setup_token, now_code(secret))),
            SigninKind::SetupSessionInvalid);
}

// A code is good once: the step of an accepted code, and every step before
// it, is refused afterwards, by this server and by another over the same
// directory (another process, or the gateway restarted). The code that
// confirms a new second factor is spent by that confirmation.
TEST_F(SignIn, AOneTimeCodeSignsInOnce) {
  add({.id = "ann", .totp = true});
  const std::uint64_t step = static_cast<std::uint64_t>(wall->load() / 30);
  const auto code = [](std::string_view secret, std::uint64_t s) { return lo::hotp_sha1(secret, s).value(); };
  lo::ServerSeams seams;
  seams.wall_clock = [w = wall] { return w->load(); };
  // The second server shares only the directory and the wall clock with the first. A code refused
  // by both must therefore have its step recorded on disk and not in one server's memory.
  auto restarted = lo::open_issued_token_store(tmp.path(), seams);
  struct Case {
    lo::LocalOAuthServer* by;
    std::int64_t advance;  // seconds the wall clock moves first
    std::uint64_t step;
    bool accepted;
  };
  // With step = 56'666'666, the first row stores 666, so 666 and 665 are refused on either server.
  // 667 is then accepted although the clock is still in 666, because one step ahead is allowed.
  // After 30 seconds 667 is the current step, but the other server has spent it, so 668 is the
  // next one to work (last three digits shown).
  for (const Case& c : std::vector<Case>{{server.get(), 0, step, true},
                                         {server.get(), 0, step, false},
                                         {restarted.get(), 0, step, false},
                                         {restarted.get(), 0, step - 1, false},
                                         {restarted.get(), 0, step + 1, true},
                                         {server.get(), 30, step + 1, false},
                                         {server.get(), 0, step + 2, true}}) {
    *wall += c.advance;
    auto r = lo::password_login(*c.by, "ann", kSigninPassword, code(kSecret, c.step));
    // The difference is unsigned, so the row for step - 1 is labelled 18446744073709551615 in a
    // failure message.
    SCOPED_TRACE(c.step - step);
    if (c.accepted)
      EXPECT_TRUE(signed_in(r, "ann"));
    else
      EXPECT_EQ(signin_kind_of(r), SigninKind::InvalidSecondFactor);
  }
  // What is stored is the step of the accepted code and not that of the clock, which is still at
  // step + 1 here.
  EXPECT_EQ(lo::load_local_user(tmp.path(), "ann").value()->totp_last_step, step + 2);

  // Enrolment: the confirming code does not sign in a second time.
  add({.id = "bob"});
  auto s = setup(lo::password_login(*server, "bob", kSigninPassword, std::nullopt));
  ASSERT_TRUE(s.pending_totp_secret);
  // The table moved the clock by 30 seconds, so the step has to be computed again; it is now step
  // + 1.
  const std::uint64_t now = static_cast<std::uint64_t>(wall->load() / 30);
  const std::string secret = *s.pending_totp_secret;
  EXPECT_TRUE(signed_in(lo::first_login_totp_confirm(*server, s.setup_token, code(secret, now)), "bob"));
  EXPECT_EQ(signin_kind_of(lo::password_login(*server, "bob", kSigninPassword, code(secret, now))), SigninKind::InvalidSecondFactor);
  EXPECT_TRUE(signed_in(lo::password_login(*server, "bob", kSigninPassword, code(secret, now + 1)), "bob"));
  // A new secret starts afresh: its code of the current step is good.
  const std::string fresh = lo::enroll_totp_secret(tmp.path(), "bob").value();
  // Bob's last accepted step was now + 1. The code for now would be refused if enrolment kept that
  // number, so this passes only because the new secret clears it.
  EXPECT_TRUE(signed_in(lo::password_login(*server, "bob", kSigninPassword, code(fresh, now)), "bob"));
}

// The sign-in's row is committed once its code's step is written; a row that
// cannot be committed gives the step back, so the same code signs in on the
// retry. A step lock another holder keeps refuses the sign-in as busy within
// the thread's bounded wait, before anything is reserved or spent.
TEST_F(SignIn, AOneTimeCodeIsGivenBackWhenItsSignInIsNotRecorded) {
  add({.id = "ann", .totp = true});
  const std::string code = now_code();
  int reserved = 0, recorded = 0;
  bool refuse_row = true;
  const auto sign_in = [&] {
    // The first callback counts reservations and always agrees, since the count is above zero
    // after the increment. The second stands for committing the row, so refuse_row alone decides
    // whether a sign-in with a valid code goes through.
    return lo::password_login(
        *server, "ann", kSigninPassword, code, [&] { return ++reserved > 0; },
        [&](std::string_view id, bool setup_follows) {
          EXPECT_EQ(id, "ann");
          EXPECT_FALSE(setup_follows);
          ++recorded;
          // The step is written by the time the row is committed.
          EXPECT_TRUE(lo::load_local_user(tmp.path(), "ann").value()->totp_last_step);
          return !refuse_row;
        });
  };
  auto refused = sign_in();
  EXPECT_EQ(signin_kind_of(refused), SigninKind::Store);
  EXPECT_EQ(recorded, 1);
  // Ann had no earlier step, so giving it back must leave the field empty again, not at zero or at
  // the refused step.
  EXPECT_FALSE(lo::load_local_user(tmp.path(), "ann").value()->totp_last_step);

  {
    // The block releases the lock at its closing brace, and the retry below needs that. The lock
    // file's directory exists already because add has saved a record.
    const auto held = quillmere::host::file_lock::FileLock::acquire(tmp.path() / "local_oauth" / ".totp-step.lock");
    ASSERT_TRUE(held);
    // Another open file description of the lock: held as by another process.
    const quillmere::host::file_lock::BoundedWaits bounded(std::chrono::milliseconds(100));
    auto busy = sign_in();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind, SigninKind::Store);
    EXPECT_TRUE(busy.error().busy) << busy.error().text();
    // The count is still 1 from the first attempt, so the step lock is taken before the
    // reservation is made, and a busy refusal leaves nothing to undo.
    EXPECT_EQ(reserved, 1);
  }

  refuse_row = false;
  EXPECT_TRUE(signed_in(sign_in(), "ann"));
  EXPECT_EQ(recorded, 2);
  // This time the row was committed and the step kept, so the same code that survived two failed
  // attempts is now spent.
  EXPECT_EQ(signin_kind_of(sign_in()), SigninKind::InvalidSecondFactor);
}

TEST_F(SignIn, SetupSessionsExpireSixHundredSecondsAfterCreation) {
  add({.id = "cy"});
  // The session starts at 1000 on the monotonic clock. At 1599 it is 599 seconds old and still
  // usable; at 1600 its age reaches 600 and it is refused, so the limit itself already counts as
  // expired.
  auto s = setup(lo::password_login(*server, "cy", kSigninPassword, std::nullopt));
  *mono += 599;
  // A failed attempt puts the session back without renewing it.
  EXPECT_EQ(signin_kind_of(lo::first_login_totp_confirm(*server, s.setup_token, "000000")), SigninKind::InvalidSecondFactor);
  EXPECT_TRUE(lo::peek_setup_session(*server, s.setup_token));
  *mono += 1;
  EXPECT_EQ(lo::peek_setup_session(*server, s.setup_token).error().kind, SigninKind::SetupSessionInvalid);
  // The expired session is also gone from the table, so it does not merely fail the lookup.
  EXPECT_EQ(server->setup_sessions(), 0u);

  // A session created "in the future" (the clock went back) stays.
  lo::put_setup_session(*server, "t", lo::SetupSession{"cy", {}, std::chrono::steady_clock::time_point(
                                                                         std::chrono::seconds(mono->load() + 50)),
                                                       true, false});
  // The session starts at 1650 while the clock reads 1600, an age of -50 seconds. The age must be
  // compared as a signed value, as an unsigned one would wrap to a huge number and expire the
  // session. Peeking leaves the session for the take below.
  EXPECT_TRUE(lo::peek_setup_session(*server, " t "));
  // Two takes race: exactly one gets the session.
  EXPECT_TRUE(lo::take_setup_session(*server, "t"));
  EXPECT_FALSE(lo::take_setup_session(*server, "t"));
}

TEST_F(SignIn, EntropyFailuresAreReturned) {
  add({.id = "dee"});
  // The account has no second factor, so a right password leads to a setup session, which needs
  // random bytes for its token and secret. The failure must come back as an error and leave no
  // half-made session behind.
  entropy_ok->store(false);
  EXPECT_EQ(signin_kind_of(lo::password_login(*server, "dee", kSigninPassword, std::nullopt)), SigninKind::EntropyUnavailable);
  EXPECT_EQ(server->setup_sessions(), 0u);
}

TEST_F(SignIn, LoginMethods) {
  add({.id = "pk", .passkey = true});
  add({.id = "totp", .totp = true});
  add({.id = "temp", .totp = true, .temporary = true});
  add({.id = "bare"});
  add({.id = "off", .totp = true, .active = false});
  struct Case {
    std::string name;
    lo::LoginMethods facts;
  };
  // A disabled account gives the same answer as an unknown name, so the lookup does not reveal
  // that it exists. The account pk does have a password hash but reports none, because its passkey
  // turns password sign-in off. Setup is required for temp because of its temporary password and
  // for bare because it has no second factor.
  for (const Case& c : std::vector<Case>{
           {"nobody", {}},
           {"off", {}},
           {"pk", {.found = true, .has_passkey = true}},
           {"totp", {.found = true, .has_password = true, .has_totp = true}},
           {"temp",
            {.found = true, .has_password = true, .has_totp = true, .must_change_password = true,
             .setup_required = true}},
           {" bare ", {.found = true, .has_password = true, .setup_required = true}},
       }) {
    EXPECT_EQ(lo::login_status(tmp.path(), c.name), c.facts) << c.name;
  }
  // The reply is compared as exact text, so renaming or reordering a field breaks this check, as
  // it could break a client that reads it.
  EXPECT_EQ(lo::login_status(tmp.path(), "pk").to_json(),
            R"({"status":"ok","found":true,"has_password":false,"has_totp":false,"has_passkey":true,)"
            R"("must_change_password":false,"setup_required":false})");
}

TEST_F(SignIn, PasskeyCeremoniesAreTakenOnceAndExpireAfter120Seconds) {
  // Both ceremonies start at the same moment, 1000 on the monotonic clock, so one can show the
  // single use and the other the expiry.
  lo::put_passkey_ceremony(*server, "c1", {"{}", "ann", server->monotonic_now(), true});
  lo::put_passkey_ceremony(*server, "c2", {"{}", "ann", server->monotonic_now(), false});
  EXPECT_EQ(lo::take_passkey_ceremony(*server, "c1").value().identity_id, "ann");
  EXPECT_EQ(lo::take_passkey_ceremony(*server, "c1").error().kind, SigninKind::SetupSessionInvalid);
  EXPECT_EQ(lo::take_passkey_ceremony(*server, " c2").error().kind, SigninKind::SetupSessionInvalid);  // never trimmed
  *mono += 120;
  // This id was never taken under its exact spelling, so its age alone causes the refusal: 1120 -
  // 1000 is 120 seconds, and the limit itself counts as expired.
  EXPECT_EQ(lo::take_passkey_ceremony(*server, "c2").error().kind, SigninKind::SetupSessionInvalid);
}

// The account handlers on a real identity store and local sign-in records:
// the checks of a patch in their order, avatars (sizes, formats, the
// directory's mode, a write that fails midway), and the sign-in facts.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include <boost/json.hpp>

#include "common/base64.hpp"
#include "host/local_oauth/accounts.hpp"
#include "host/local_oauth/grants.hpp"
#include "host/local_oauth/tokens.hpp"
#include "host/local_oauth/password.hpp"
#include "host/local_oauth/signin.hpp"
#include "host/local_oauth/totp.hpp"
#include "host/user_plane/account.hpp"
#include "tests/host/local_oauth/memory_keychain.hpp"
#include "tests/support/tempdir.hpp"

namespace up = quillmere::host::user_plane;
namespace lo = quillmere::host::local_oauth;
namespace json = boost::json;
using quillmere::test::mode_of;
using quillmere::test::read_file;
using quillmere::test::write_file;

namespace {

// Yields the standard alphabet with padding, which the avatar test relies on when it rewrites the
// text into the URL-safe form.
std::string b64(std::string_view bytes) { return quillmere::common::base64_encode(bytes); }
// Exactly n bytes: the 4-byte signature and n - 4 fill bytes, so png(31) is 4 + 27. n must be at
// least 4, because the unsigned subtraction would wrap. Nothing after the signature is a real
// picture; the handlers are expected to look at signature and size alone.
std::string png(std::size_t n, char fill = 'p') { return "\x89PNG" + std::string(n - 4, fill); }
// As png, with a 3-byte signature, so n must be at least 3.
std::string jpeg(std::size_t n) { return "\xFF\xD8\xFF" + std::string(n - 3, 'j'); }

// googletest builds a new fixture for each test, so every test starts from a fresh directory with
// these two identities and no local sign-in records.
class UserPlaneAccount : public testing::Test {
 protected:
  void SetUp() override {
    // The spaces inside remote_profile_id are deliberate: get_me is expected to report "amy-r"
    // without them.
    write_file(tmp / "identities" / "amy.toml", "kind = \"human\"\ndisplay_name = \"Amy\"\nremote_profile_id = \" amy-r \"\n");
    // Holds nothing but a kind, so the sign-in test can see what each absent field turns into.
    write_file(tmp / "identities" / "bo.toml", "kind = \"human\"\n");
  }
  // Runs a body through the real parser and applies it to amy. The body must parse, because the
  // result is dereferenced next; the refusals under test come from patch_me, not from the parser.
  up::JsonResult patch(std::string body) {
    auto parsed = up::parse_patch_me_body(body);
    EXPECT_TRUE(parsed.has_value()) << body;
    return up::patch_me(tmp.path(), "amy", *parsed);
  }
  // The raw text, not parsed fields, so a comparison notices any rewrite of the file.
  std::string identity_file() { return read_file(tmp / "identities" / "amy.toml"); }
  quillmere::test::TempDir tmp;
};

// The cases run one after another on the same identity, so accepted patches add up and the checks
// at the end see what the last accepted ones left.
TEST_F(UserPlaneAccount, PatchChecksEveryFieldBeforeSaving) {
  const std::string a2000(2000, 'a');
  std::string e2000;
  // é takes two bytes in UTF-8, so this is 4000 bytes but 2000 characters. It is accepted as a bio
  // and one more é is refused, which shows that the limit counts characters.
  for (int i = 0; i < 2000; ++i) e2000 += "é";
  struct Case {
    std::string body;
    std::optional<std::string> code;  // nothing: accepted
  };
  // Names and bios are trimmed before they are measured: "  é  " comes down to one character and
  // is refused, "éé" has the two needed, and 2000 letters with four spaces around them still fit.
  // An email needs an @ and no space, so a lone "@" passes, and an empty one clears the field. For
  // avatars, 31 bytes is one too few and 204801 one too many, a data: prefix is not accepted, and
  // 64 letters G decode well but carry no known signature.
  const std::vector<Case> cases = {
      {R"({"display_name":"  é  "})", "invalid_display_name"},
      {R"({"display_name":" x "})", "invalid_display_name"},
      {R"({"display_name":"éé"})", std::nullopt},
      {R"({"primary_email":"a b@c"})", "invalid_email"},
      {R"({"primary_email":"abc"})", "invalid_email"},
      {R"({"primary_email":"@"})", std::nullopt},
      {R"({"primary_email":""})", std::nullopt},
      {R"({"bio":"  )" + a2000 + R"(  "})", std::nullopt},
      {R"({"bio":")" + e2000 + R"("})", std::nullopt},
      {R"({"bio":")" + e2000 + R"(é"})", "bio_too_long"},
      {R"({"avatar_b64":""})", "avatar_too_small"},
      {R"({"avatar_b64":")" + b64(png(31)) + R"("})", "avatar_too_small"},
      {R"({"avatar_b64":"data:image/png;base64,)" + b64(png(64)) + R"("})", "invalid_avatar"},
      {R"({"avatar_b64":")" + b64(std::string(64, 'G')) + R"("})", "avatar_format"},
      {R"({"avatar_b64":")" + b64(png(204801)) + R"("})", "avatar_too_large"},
      // A refusal after an accepted field saves nothing of either.
      {R"({"display_name":"Zed","primary_email":"nope"})", "invalid_email"},
  };
  for (const Case& c : cases) {
    // Read again in each round, because accepted cases change the file.
    const std::string before = identity_file();
    auto r = patch(c.body);
    if (!c.code) {
      EXPECT_TRUE(r.has_value()) << c.body.substr(0, 80) << ": " << (r ? "" : r.error().message);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.body.substr(0, 80);
    EXPECT_EQ(r.error().code_name(), *c.code) << c.body.substr(0, 80);
    EXPECT_EQ(r.error().status, 400) << c.body.substr(0, 80);
    EXPECT_EQ(identity_file(), before) << c.body.substr(0, 80);
  }
  auto me = up::get_me(tmp.path(), "amy");
  ASSERT_TRUE(me.has_value());
  // The accepted "éé" is still there, not "Zed" from the refused last case. The email was first
  // saved as "@" and then cleared by the empty one.
  EXPECT_EQ(me->display_name, "éé");
  EXPECT_EQ(me->primary_email, "");
  EXPECT_EQ(me->profile_id, "amy-r");
}

TEST_F(UserPlaneAccount, AvatarsByFormatAndSize) {
  // The largest picture, in the URL-safe alphabet without padding.
  const std::string big = png(204800, '\xfb');
  // The fill byte 0xFB is chosen for its encoding: three of them become "+/v7", so both characters
  // that differ between the alphabets occur. 204800 leaves a remainder of 2 when divided by 3, so
  // there is also one "=" to strip.
  std::string url = b64(big);
  for (char& ch : url) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  while (url.ends_with('=')) url.pop_back();
  ASSERT_TRUE(patch(R"({"avatar_b64":")" + url + R"("})").has_value());
  auto avatar = up::get_avatar(tmp.path(), "amy");
  ASSERT_TRUE(avatar.has_value());
  EXPECT_EQ(avatar->content_type, "image/png");
  EXPECT_EQ(avatar->bytes, big);
  // Both modes are compared exactly: directory and picture are open to their owner only.
  EXPECT_EQ(mode_of(tmp / "identities" / "avatars"), 0700u);
  EXPECT_EQ(mode_of(tmp / "identities" / "avatars" / "amy.png"), 0600u);

  // 32 bytes is the smallest size accepted, one more than the 31 refused above.
  auto r = patch(R"({"avatar_b64":")" + b64(jpeg(32)) + R"("})");
  ASSERT_TRUE(r.has_value());
  // The path is relative to the identities directory, and its extension follows the signature
  // found in the bytes; the request names no format.
  EXPECT_EQ(r->at("avatar_rel"), "avatars/amy.jpg");
  avatar = up::get_avatar(tmp.path(), "amy");
  ASSERT_TRUE(avatar.has_value());
  EXPECT_EQ(avatar->content_type, "image/jpeg");
  EXPECT_EQ(avatar->bytes, jpeg(32));
  // The earlier PNG stays on disk, unreferenced.
  EXPECT_TRUE(std::filesystem::exists(tmp / "identities" / "avatars" / "amy.png"));

  // A hand-edited reference to another identity's picture is not served.
  write_file(tmp / "identities" / "amy.toml", "kind = \"human\"\n\n[person]\navatar_rel = \"avatars/bo.png\"\n");
  // No bo.png exists here, yet the answer is 403 and not a missing file: the reference itself is
  // refused because it does not name amy's own picture.
  avatar = up::get_avatar(tmp.path(), "amy");
  ASSERT_FALSE(avatar.has_value());
  EXPECT_EQ(avatar.error().status, 403);
  EXPECT_EQ(avatar.error().code_name(), "avatar_path");
}

TEST_F(UserPlaneAccount, AFailedAvatarWriteKeepsTheEarlierPicture) {
  // Written before the limit is set, so its 4000 bytes are not affected by it.
  const std::string first = png(4000, 'a');
  ASSERT_TRUE(patch(R"({"avatar_b64":")" + b64(first) + R"("})").has_value());
  const std::string before = identity_file();

  // Files of this process may not grow past 2000 bytes: the next picture's
  // write fails midway (EFBIG), as on a full file system.
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, write fails with EFBIG instead and the handler can report it.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays, since without it an unprivileged process
  // could not raise the soft one again.
  small.rlim_cur = 2000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = patch(R"({"avatar_b64":")" + b64(png(8000, 'b')) + R"("})");
  // Limit and signal handler are put back before the next assertion: a failed ASSERT returns at
  // once and would leave the rest of the test process under the limit.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r.has_value());
  // A failed write is answered as 503, apart from the 400 given for a bad picture.
  EXPECT_EQ(r.error().status, 503);
  EXPECT_EQ(r.error().code_name(), "unavailable");
  EXPECT_EQ(identity_file(), before);
  auto avatar = up::get_avatar(tmp.path(), "amy");
  ASSERT_TRUE(avatar.has_value());
  // Old and new picture share the name amy.png, so this holds only if the new bytes do not touch
  // that file before they are complete.
  EXPECT_EQ(avatar->bytes, first);
  // A partly written file under another name would turn up here.
  for (const auto& entry : std::filesystem::directory_iterator(tmp / "identities" / "avatars"))
    EXPECT_EQ(entry.path().filename(), "amy.png") << "left behind: " << entry.path();
}

// Follows bo from having no sign-in record, through a first password, to a change of it. The order
// matters, because the not_enrolled answers exist only before set_password.
TEST_F(UserPlaneAccount, SignInFactsAndPassword) {
  auto me = up::get_me(tmp.path(), "bo");
  ASSERT_TRUE(me.has_value());
  // Compared as text, so the order of members counts, and so does the difference between null for
  // display_name and profile_id and "" for the other absent fields.
  EXPECT_EQ(json::serialize(up::me_json(*me)),
            R"({"identity_id":"bo","display_name":null,"kind":"human","primary_email":"","avatar_rel":"","locale":"",)"
            R"("timezone":"","profile_id":null,"auth":{"has_password":false,"must_change_password":false,)"
            R"("totp_enrolled":false,"passkey_enrolled":false,"has_2fa":false},"approval_method":"enrolled_devices"})");
  EXPECT_EQ(up::get_me(tmp.path(), "nobody").error().code_name(), "identity_not_found");

  auto change = [&](std::string current, std::string next) {
    up::ChangePasswordBody b;
    b.current_password = std::move(current);
    b.new_password = std::move(next);
    return up::change_password(tmp.path(), "bo", b);
  };
  // The new password is long enough, so the missing enrolment is the only thing to refuse.
  EXPECT_EQ(change("x", "long enough pw").error().code_name(), "not_enrolled");
  EXPECT_EQ(up::enroll_totp(tmp.path(), "bo").error().code_name(), "not_enrolled");
  ASSERT_TRUE(lo::password::set_password(tmp.path(), "bo", "first password", true).has_value());
  struct Case {
    std::string current, next;
    std::optional<std::string> code;
  };
  // The two refusals come first and must leave "first password" in force, or the last row could
  // not succeed. Each refused row has one fault: a wrong current password with a good new one,
  // then the right one with a new password of nine characters.
  for (const Case& c : std::vector<Case>{{"wrong password", "long enough pw", "bad_password"},
                                         {"first password", "ninechars", "weak_password"},
                                         {"first password", "second password", std::nullopt}}) {
    auto r = change(c.current, c.next);
    if (c.code) {
      ASSERT_FALSE(r.has_value()) << c.next;
      EXPECT_EQ(r.error().code_name(), *c.code);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(json::serialize(*r), R"({"ok":true})");
    }
  }
  auto user = lo::load_local_user(tmp.path(), "bo");
  // Two separate questions: whether the load worked, and whether there is a record for bo.
  ASSERT_TRUE(user && *user);
  EXPECT_TRUE(lo::password::verify_password("second password", (*user)->password_hash));
  // set_password was called with true above, unlike in the later tests; after the person's own
  // change the mark is off.
  EXPECT_FALSE((*user)->must_change_password);
}

// Changing one's own password ends what the old one let in, as an
// administrator's reset does: the person's tokens and the codes not yet
// exchanged; another person's are left be.
TEST_F(UserPlaneAccount, PasswordChangeEndsThePersonsTokensAndCodes) {
  // Audience, redirect and verifier stay the same in every call below, so a refused token or code
  // cannot be blamed on a mismatch.
  constexpr std::string_view kAud = "https://gw.example/mcp";
  constexpr std::string_view kRedirect = "http://localhost:5000/cb";
  constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  quillmere::test::MemoryKeychain keychain;  // seals the TOTP secrets
  // Both people are set up alike: bo changes the password and amy is the control. The record with
  // the TOTP secret has no password yet, so it is saved before set_password adds one.
  for (std::string_view id : {"amy", "bo"}) {
    lo::LocalAuthUser u = lo::new_local_user(id);
    u.totp_secret = "GEZDGNBVGY3TQOJQ";
    ASSERT_TRUE(lo::save_local_user(tmp.path(), u));
    ASSERT_TRUE(lo::password::set_password(tmp.path(), id, "first password", false).has_value());
  }
  // Stays open across the change, while change_password is given only the directory: what it
  // revokes must be seen through a store opened earlier.
  auto server = lo::open_issued_token_store(tmp.path());
  // value() throws if no code is issued, so a failed setup cannot pass for a refused exchange
  // later.
  const auto code_for = [&](std::string_view id) {
    return lo::issue_authorization_code(*server, id, kRedirect, lo::pkce_s256(kVerifier), "S256", "qmc_1", kAud, "")
        .value();
  };
  const auto exchange = [&](const std::string& code) {
    return lo::exchange_authorization_code(*server, code, kRedirect, kVerifier, "qmc_1");
  };
  const lo::TokenResponse bo_tokens = lo::start_token_family(*server, "bo", kAud, "qmc_1", "").value();
  const lo::TokenResponse amy_tokens = lo::start_token_family(*server, "amy", kAud, "qmc_1", "").value();
  const std::string bo_code = code_for("bo");
  const std::string amy_code = code_for("amy");
  // A sign-in whose password was checked before the change, its code issued
  // only after it: that code is void too.
  auto signed_in = lo::password_login(*server, "bo", "first password",
                                      lo::hotp_sha1("GEZDGNBVGY3TQOJQ", std::time(nullptr) / 30).value());
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error().text();
  // A login can end in something other than SignedIn; get_if then gives a null pointer, which the
  // next line catches.
  const auto* before_change = std::get_if<lo::SignedIn>(&*signed_in);
  ASSERT_NE(before_change, nullptr);
  // This is what ties the later code to the moment of sign-in. Without it the code issued after
  // the change would look like a new one.
  ASSERT_TRUE(before_change->revocations);

  up::ChangePasswordBody body;
  body.current_password = "first password";
  body.new_password = "second password";
  ASSERT_TRUE(up::change_password(tmp.path(), "bo", body).has_value());

  // Issuing still succeeds, as value() shows; the refusal comes at the exchange, because the
  // revocations passed along date from before the change.
  EXPECT_FALSE(exchange(lo::issue_authorization_code(*server, "bo", kRedirect, lo::pkce_s256(kVerifier), "S256",
                                                     "qmc_1", kAud, "", before_change->revocations)
                            .value()));
  EXPECT_FALSE(lo::validate_access_token(*server, bo_tokens.access_token, kAud));
  ASSERT_TRUE(bo_tokens.refresh_token);
  EXPECT_FALSE(lo::refresh_grant(*server, *bo_tokens.refresh_token, "qmc_1", {}));
  EXPECT_FALSE(exchange(bo_code));
  EXPECT_TRUE(lo::validate_access_token(*server, amy_tokens.access_token, kAud));
  EXPECT_TRUE(exchange(amy_code));
  // A code issued after the change is exchanged.
  EXPECT_TRUE(exchange(code_for("bo")));
}

// Several changes at once with the same (right) current password: the check
// and the write are one step, so exactly one succeeds, the others are told
// the current password is wrong, and the password that holds is the
// winner's. A change with a wrong password among them never wins.
TEST_F(UserPlaneAccount, ConcurrentPasswordChangesOneWins) {
  ASSERT_TRUE(lo::password::set_password(tmp.path(), "bo", "first password", false).has_value());
  // Threads 0 to 5 send the right password, 6 and 7 a wrong one.
  constexpr int kRight = 6;
  // Filled with an error that none of the threads should produce, so a slot left unwritten fails
  // the status check below.
  std::vector<up::JsonResult> results(kRight + 2, std::unexpected(up::UserPlaneError::unavailable("not run")));
  std::vector<std::thread> threads;
  // i is captured by value because the loop goes on changing it. Each thread writes only its own
  // slot of a vector that is not resized, so the results need no lock.
  for (int i = 0; i < kRight + 2; ++i)
    threads.emplace_back([&, i] {
      up::ChangePasswordBody b;
      b.current_password = i < kRight ? "first password" : "wrong password";
      b.new_password = "new password number " + std::to_string(i);
      results[i] = up::change_password(tmp.path(), "bo", b);
    });
  // All threads must have ended before the results are read.
  for (auto& t : threads) t.join();
  std::vector<int> winners;
  for (int i = 0; i < kRight + 2; ++i) {
    if (results[i]) {
      winners.push_back(i);
      continue;
    }
    // The five losers with the right password get the same answer as the two with the wrong one:
    // by their turn, "first password" no longer holds.
    EXPECT_EQ(results[i].error().status, 403) << i;
    EXPECT_EQ(results[i].error().code_name(), "bad_password") << i;
  }
  ASSERT_EQ(winners.size(), 1u);
  ASSERT_LT(winners[0], kRight);
  auto user = lo::load_local_user(tmp.path(), "bo");
  ASSERT_TRUE(user && *user);
  // The new password carries the thread's number, so the stored hash tells whose change was kept.
  EXPECT_TRUE(lo::password::verify_password("new password number " + std::to_string(winners[0]),
                                            (*user)->password_hash));
}

}  // namespace

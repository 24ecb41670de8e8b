// Local sign-in accounts: the record file, lookups by sign-in name, login
// rules, TOTP secret changes and the identity checks.
#include <gtest/gtest.h>

#include <fstream>

#include "host/identity/identity.hpp"
#include "host/local_oauth/accounts.hpp"
#include "host/local_oauth/password.hpp"
#include "host/local_oauth/totp_seal.hpp"
#include "tests/host/local_oauth/memory_keychain.hpp"
#include "tests/support/tempdir.hpp"

namespace lo = quillmere::host::local_oauth;
namespace fs = std::filesystem;
using AccountsKind = lo::LocalOAuthError::Kind;

namespace {

// Bytes are read unchanged, so results can be compared exactly. A file that cannot be opened reads
// as an empty string, so finding no secret in the result means something only where the file is
// known to exist.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Plants a file without going through the account code, so a test can set up records that saving
// would not produce. The parent directories come first because opening a stream does not create
// them. The temporary stream closes at the end of its statement, so the text is on disk for the
// next read.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every test gets its own fixture object, and so its own directory and keychain object. An account
// needs two separate files: the identity from add_identity and the sign-in record from add_user.
// Creating only one of them is how the tests get orphaned accounts.
class Accounts : public ::testing::Test {
 protected:
  quillmere::test::MemoryKeychain keychain;
  quillmere::test::TempDir tmp;
  const fs::path& dir() const { return tmp.path(); }

  // The id goes into the file name as given, with no slug check.
  void add_identity(std::string_view id, bool active = true) {
    write(dir() / "identities" / (std::string(id) + ".toml"),
          std::string("kind = \"human\"\nstatus = \"") + (active ? "active" : "disabled") + "\"\n");
  }
  // The login goes straight into the record, without set_login's address and uniqueness checks. No
  // identity file is made, so unless the test also calls add_identity, a login lookup treats the
  // record as orphaned. The default hash is a placeholder that lets TOTP enrolment see an account
  // with a password.
  void add_user(std::string_view id, std::optional<std::string> login, std::string hash = "pbkdf2$1$$00") {
    lo::LocalAuthUser u = lo::new_local_user(id);
    u.login = std::move(login);
    u.password_hash = std::move(hash);
    ASSERT_TRUE(lo::save_local_user(dir(), u));
  }
};

}  // namespace

TEST_F(Accounts, FileLayoutRoundTrips) {
  lo::LocalAuthUser u = lo::new_local_user("alice");
  u.login = "a@example.com";
  u.password_hash = "h";
  u.must_change_password = true;
  u.totp_secret = "JBFHX9CSUMMI2IFV";
  // The public key is itself JSON text kept as a string, so its quotes must come out escaped. The
  // counter is 2^32 - 1, the largest 32-bit unsigned value, and would show up as -1 if it were
  // written as signed.
  u.passkey = lo::PasskeySlot{"Y3JlZA", "{\"cred\":{\"counter\":0}}", 4294967295u, std::nullopt};
  const std::string text = lo::serialize_local_user(u);
  // The whole text is compared, so key order, indentation and the lack of a final newline are part
  // of the format. The secret is plain here because sealing belongs to saving, not to serializing.
  EXPECT_EQ(text,
            "{\n"
            "  \"identity_id\": \"alice\",\n"
            "  \"login\": \"a@example.com\",\n"
            "  \"password_hash\": \"h\",\n"
            "  \"must_change_password\": true,\n"
            "  \"totp_secret\": \"JBFHX9CSUMMI2IFV\",\n"
            "  \"passkey\": {\n"
            "    \"credential_id\": \"Y3JlZA\",\n"
            "    \"public_key\": \"{\\\"cred\\\":{\\\"counter\\\":0}}\",\n"
            "    \"sign_count\": 4294967295,\n"
            "    \"label\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(lo::parse_local_user(text).value(), u);
  // On disk the secret is sealed; loading opens it.
  ASSERT_TRUE(lo::save_local_user(dir(), u));
  const std::string file = slurp(lo::local_user_path(dir(), "alice"));
  EXPECT_EQ(file.find("JBFHX9CSUMMI2IFV"), std::string::npos);
  // Finding the sealed prefix shows that the field was written, which the absence of the plain
  // secret alone would not.
  EXPECT_NE(file.find("\"totp_secret\": \"qmenc1:"), std::string::npos);
  EXPECT_EQ(lo::load_local_user(dir(), "alice").value().value(), u);
}

TEST_F(Accounts, ReadingDefaultsAndRefusals) {
  // Keys may come in any order, and an unknown one is skipped whatever its value, here an array.
  // Fields left out take the values new_local_user gives.
  auto minimal = lo::parse_local_user("  {\"password_hash\": \"\", \"identity_id\": \"bob\", \"extra\": [1]}").value();
  EXPECT_EQ(minimal, lo::new_local_user("bob"));
  // The same leniency holds inside the passkey: "x" is skipped, a missing sign_count becomes 0 and
  // a missing label stays unset.
  auto slot = lo::parse_local_user(
                  R"({"identity_id":"a","password_hash":"","passkey":{"credential_id":"c","public_key":"k","x":1}})")
                  .value()
                  .passkey.value();
  EXPECT_EQ(slot, (lo::PasskeySlot{"c", "k", 0, std::nullopt}));
  // Unknown keys pass, but missing required fields, repeated keys and text after the closing brace
  // do not. The last counter, 4294967296, is one more than 32 bits can hold and must be refused
  // rather than wrapped to 0.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"{}", "missing field `identity_id`"},
      {R"({"identity_id":"a"})", "missing field `password_hash`"},
      {R"({"identity_id":"a","password_hash":"","login":"x","login":"y"})", "duplicate field `login`"},
      {R"({"identity_id":"a","password_hash":""} x)", ""},
      {R"({"identity_id":"a","password_hash":"","passkey":{"credential_id":"c"}})", "missing field `public_key`"},
      {R"({"identity_id":"a","password_hash":"","passkey":{"credential_id":"c","public_key":"k","sign_count":4294967296}})",
       ""},
  };
  for (const auto& [text, fragment] : bad) {
    auto r = lo::parse_local_user(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find(fragment), std::string::npos) << r.error();
  }
}

TEST_F(Accounts, LoadSaveListDelete) {
  // Among the refused ids are one with a capital letter, one with a leading hyphen and one of 33
  // characters. They give an error, unlike a well-formed id that merely has no record.
  for (std::string_view id : {std::string_view("Alice"), std::string_view("-a"), std::string_view(""),
                              std::string_view("a23456789012345678901234567890123")}) {
    auto r = lo::load_local_user(dir(), id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "identity id " + std::string(id) + " is not a valid slug");
  }
  // Loading has three outcomes: an error, success without a record, and a record. That is why the
  // tests unwrap twice, first the result and then the optional.
  EXPECT_EQ(lo::load_local_user(dir(), "nobody").value(), std::nullopt);
  EXPECT_TRUE(lo::list_local_users(dir()).value().empty());

  write(lo::local_user_path(dir(), "empty"), "{}");
  auto empty = lo::load_local_user(dir(), "empty");
  ASSERT_FALSE(empty);
  // A search from position 0 that must return 0 is a prefix test, so the message may carry more
  // detail after the field name.
  EXPECT_EQ(empty.error().text().rfind("local auth store: missing field `identity_id`", 0), 0u);

  write(lo::local_user_path(dir(), "extra"), R"({"identity_id":"extra","password_hash":"","zzz":1})");
  auto extra = lo::load_local_user(dir(), "extra").value().value();
  ASSERT_TRUE(lo::save_local_user(dir(), extra));
  // Loading and saving drops the unknown key "zzz". Unset optional fields are left out altogether,
  // while an unset passkey label is written as null.
  EXPECT_EQ(slurp(lo::local_user_path(dir(), "extra")),
            "{\n  \"identity_id\": \"extra\",\n  \"password_hash\": \"\",\n  \"must_change_password\": false\n}");
  // The file and its directory were first made by the plain write helper, so saving has to end
  // with owner-only permissions even where both already exist.
  EXPECT_EQ(fs::status(lo::local_user_path(dir(), "extra")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir() / "local_oauth" / "users").permissions() & fs::perms::all, fs::perms::owner_all);

  write(dir() / "local_oauth" / "users" / "other.txt", R"({"identity_id":"o","password_hash":""})");
  auto listed = lo::list_local_users(dir()).value();
  // Only "extra" is listed. The .txt file is passed over although its content is a valid record,
  // and the broken "empty" record neither appears nor makes the listing fail.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].identity_id, "extra");

  ASSERT_TRUE(lo::delete_local_user(dir(), "extra"));
  EXPECT_FALSE(fs::exists(lo::local_user_path(dir(), "extra")));
  // Deleting a record that is already gone succeeds, so a delete can be repeated. A malformed id
  // is still an error.
  EXPECT_TRUE(lo::delete_local_user(dir(), "extra"));
  EXPECT_EQ(lo::delete_local_user(dir(), "Extra").error().kind, AccountsKind::InvalidIdentityId);
}

TEST_F(Accounts, IdentityChecks) {
  add_identity("alice");
  add_identity("off", false);
  EXPECT_TRUE(lo::identity_exists(dir(), "alice"));
  EXPECT_FALSE(lo::identity_exists(dir(), "bob"));
  // The yes-or-no check answers false for a malformed id, while require_active_identity reports it
  // as an error of its own kind.
  EXPECT_FALSE(lo::identity_exists(dir(), "Alice"));
  EXPECT_TRUE(lo::require_active_identity(dir(), "alice"));
  EXPECT_EQ(lo::require_active_identity(dir(), "off").error().text(), "identity off is disabled");
  EXPECT_EQ(lo::require_active_identity(dir(), "bob").error().text(), "identity bob not found");
  EXPECT_EQ(lo::require_active_identity(dir(), "B").error().kind, AccountsKind::InvalidIdentityId);
  write(dir() / "identities" / "broken.toml", "kind = \"robot\"\n");
  // An identity file that is present but not acceptable counts as a store failure, not as a
  // missing identity.
  EXPECT_EQ(lo::require_active_identity(dir(), "broken").error().kind, AccountsKind::IdentityStoreFailed);
}

TEST_F(Accounts, FindBySignInName) {
  add_identity("alice");
  add_identity("bob");
  add_user("alice", "ann@example.com");
  add_user("bob", std::nullopt);
  EXPECT_EQ(lo::find_local_user_by_login(dir(), "  ANN@Example.COM\t").value(), "alice");
  EXPECT_EQ(lo::find_local_user_by_login(dir(), "bob").value(), "bob");      // the id always works
  EXPECT_EQ(lo::find_local_user_by_login(dir(), "alice").value(), "alice");  // whatever the login holds
  // An unknown name and a blank one give the same error kind, so the caller does not learn which
  // it was.
  EXPECT_EQ(lo::find_local_user_by_login(dir(), "carol").error().kind, AccountsKind::InvalidCredentials);
  EXPECT_EQ(lo::find_local_user_by_login(dir(), "   ").error().kind, AccountsKind::InvalidCredentials);

  // Only ASCII letters fold.
  add_identity("dora");
  add_user("dora", "\xc3\xa9lan@example.com");
  // The bytes c3 a9 are a small e with acute accent, and "LAN" after it folds to "lan", so this
  // matches. The next lookup starts with the capital letter, c3 89, which stays as it is and does
  // not match.
  EXPECT_EQ(lo::find_local_user_by_login(dir(), "\xc3\xa9LAN@example.com").value(), "dora");
  EXPECT_FALSE(lo::find_local_user_by_login(dir(), "\xc3\x89lan@example.com"));

  // A record whose identity file is gone is deleted on the way.
  add_user("gone", "gone@example.com");
  EXPECT_EQ(lo::find_local_user_by_login(dir(), "gone@example.com").error().kind, AccountsKind::InvalidCredentials);
  EXPECT_FALSE(fs::exists(lo::local_user_path(dir(), "gone")));
}

TEST_F(Accounts, AnIdentityThatCannotBeLookedAtKeepsItsAccount) {
  // A symbolic-link loop in place of the identity file: stat fails with
  // ELOOP, which says nothing about whether the identity is gone.
  add_user("loop", "loop@example.com");
  // No identity has been added yet, and creating a link does not create its parent directory.
  fs::create_directories(dir() / "identities");
  // The target is relative to the link's own directory, so the link points at itself.
  fs::create_symlink("loop.toml", dir() / "identities" / "loop.toml");
  EXPECT_EQ(lo::identity_file_state(dir(), "loop"), lo::IdentityFileState::Unknown);
  // Sign-in is refused as for an orphan, but the record stays, because only an identity known to
  // be gone allows deletion.
  EXPECT_EQ(lo::find_local_user_by_login(dir(), "loop@example.com").error().kind, AccountsKind::InvalidCredentials);
  EXPECT_TRUE(fs::exists(lo::local_user_path(dir(), "loop")));
  // ... and its login stays claimed.
  add_identity("other");
  auto taken = lo::set_login(dir(), "other", "LOOP@example.com");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "local auth store: login LOOP@example.com is already used by identity loop");
  EXPECT_TRUE(fs::exists(lo::local_user_path(dir(), "loop")));
}

TEST_F(Accounts, SetLoginRules) {
  const std::string invalid = "local auth store: login must be a valid email address (e.g. name@example.com)";
  // The second entry is 5 + 250 = 255 characters, one more than the longest login accepted below.
  // The last one contains U+2003, a space outside ASCII, so checking for ASCII blanks alone would
  // let it through.
  const std::vector<std::string> refused = {
      "a@b.",        "a@b.c" + std::string(250, 'c'), "ab.cd", "@b.com", "ab.com@", "ab@com", "ab@.com", "ab@com.",
      "a b@c.com", "a@b\xe2\x80\x83.com",
  };
  for (const auto& login : refused) {
    auto r = lo::set_login(dir(), "alice", login);
    ASSERT_FALSE(r) << login;
    EXPECT_EQ(r.error().text(), invalid) << login;
  }
  // set_login creates a missing record, as the next call does, so a refusal must come before
  // anything is saved.
  EXPECT_FALSE(fs::exists(lo::local_user_path(dir(), "alice")));
  EXPECT_TRUE(lo::set_login(dir(), "alice", "a@b@c.d"));  // a second '@' is accepted
  const std::string longest = "a@" + std::string(248, 'b') + ".com";
  ASSERT_EQ(longest.size(), 254u);
  EXPECT_TRUE(lo::set_login(dir(), "alice", longest));

  ASSERT_TRUE(lo::set_login(dir(), "alice", "  Ann@Example.com "));
  auto alice = lo::load_local_user(dir(), "alice").value().value();
  EXPECT_EQ(alice.login, "ann@example.com");
  EXPECT_EQ(alice.password_hash, "");  // created without a password
  // Setting the login an account already holds is no conflict, since its own record does not count
  // as another user.
  EXPECT_TRUE(lo::set_login(dir(), "alice", "ann@example.com"));

  // Without an identity file alice would be an orphan, her claim would not hold, and bob would get
  // the login.
  add_identity("alice");
  auto taken = lo::set_login(dir(), "bob", " ANN@example.com");
  ASSERT_FALSE(taken);
  // The message shows the login trimmed but in the case it was typed, although the comparison
  // ignores case.
  EXPECT_EQ(taken.error().text(), "local auth store: login ANN@example.com is already used by identity alice");
  EXPECT_FALSE(fs::exists(lo::local_user_path(dir(), "bob")));

  // An orphan's claim does not hold.
  add_user("gone", "gone@example.com");
  ASSERT_TRUE(lo::set_login(dir(), "bob", "gone@example.com"));
  EXPECT_FALSE(fs::exists(lo::local_user_path(dir(), "gone")));

  // A blank login clears the field and does not fail the address check. The record itself remains.
  ASSERT_TRUE(lo::set_login(dir(), "alice", " \t"));
  EXPECT_EQ(lo::load_local_user(dir(), "alice").value().value().login, std::nullopt);
}

TEST_F(Accounts, TotpSecretChanges) {
  add_user("nopass", std::nullopt, "");
  // Enrolment needs a record with a password. A missing record gives the same error kind.
  EXPECT_EQ(lo::enroll_totp_secret(dir(), "nopass").error().kind, AccountsKind::NotEnrolled);
  EXPECT_EQ(lo::enroll_totp_secret(dir(), "nobody").error().kind, AccountsKind::NotEnrolled);
  EXPECT_EQ(lo::store_totp_secret(dir(), "nopass", "ABC").error().kind, AccountsKind::NotEnrolled);
  EXPECT_EQ(lo::load_local_user(dir(), "nopass").value().value().totp_secret, std::nullopt);

  add_user("alice", std::nullopt);
  const std::string first = lo::enroll_totp_secret(dir(), "alice").value();
  const std::string second = lo::enroll_totp_secret(dir(), "alice").value();
  EXPECT_NE(first, second);
  EXPECT_EQ(lo::load_local_user(dir(), "alice").value().value().totp_secret, second);
  // The last argument stands in for the random source. When it reports failure, the secret already
  // stored must survive, as the next check shows.
  EXPECT_EQ(lo::enroll_totp_secret(dir(), "alice", [](std::span<std::uint8_t>) { return false; }).error().kind,
            AccountsKind::EntropyUnavailable);
  EXPECT_EQ(lo::load_local_user(dir(), "alice").value().value().totp_secret, second);

  // A blank secret is an error here and does not clear the stored one, unlike a blank login.
  // Removal goes through clear_totp_secret.
  EXPECT_EQ(lo::store_totp_secret(dir(), "alice", " \n").error().text(), "local auth store: empty totp secret");
  ASSERT_TRUE(lo::store_totp_secret(dir(), "alice", " JBFHX9CSUMMI2IFV "));
  EXPECT_EQ(lo::load_local_user(dir(), "alice").value().value().totp_secret, "JBFHX9CSUMMI2IFV");

  ASSERT_TRUE(lo::clear_totp_secret(dir(), "alice"));
  ASSERT_TRUE(lo::clear_totp_secret(dir(), "alice"));
  EXPECT_EQ(lo::load_local_user(dir(), "alice").value().value().totp_secret, std::nullopt);
  // Clearing needs only a record: it succeeds without a password and when there is no secret to
  // remove.
  EXPECT_TRUE(lo::clear_totp_secret(dir(), "nopass"));
  EXPECT_EQ(lo::clear_totp_secret(dir(), "nobody").error().kind, AccountsKind::NotEnrolled);
}

TEST_F(Accounts, TotpSecretsAreSealedAtRest) {
  add_user("alice", std::nullopt);
  const std::string secret = lo::enroll_totp_secret(dir(), "alice").value();
  const std::string key = keychain.backend().peek(lo::kTotpKeyService, lo::kTotpKeyAccount).value();
  EXPECT_EQ(key.size(), 64u);
  // Every file below the directory is searched, not just alice's record, so a plain copy left
  // elsewhere would be caught too.
  for (const auto& entry : fs::recursive_directory_iterator(dir()))
    if (entry.is_regular_file()) {
      EXPECT_EQ(slurp(entry.path()).find(secret), std::string::npos) << entry.path();
    }

  // The key is made once; a new process reads it from the keychain.
  add_user("bob", std::nullopt);
  ASSERT_TRUE(lo::store_totp_secret(dir(), "bob", "GEZDGNBVGY3TQOJQ"));
  // Dropping the cached key makes the following loads fetch it from the keychain.
  quillmere::host::secrets::keychain_cache::testing::reset();
  EXPECT_EQ(lo::load_local_user(dir(), "alice").value().value().totp_secret, secret);
  EXPECT_EQ(lo::load_local_user(dir(), "bob").value().value().totp_secret, "GEZDGNBVGY3TQOJQ");
  // Sealing bob's secret must reuse the first key. A replaced key would leave alice's secret
  // impossible to open.
  EXPECT_EQ(keychain.backend().peek(lo::kTotpKeyService, lo::kTotpKeyAccount), key);

  // The identity id is bound to the ciphertext: moved to another record it
  // does not open.
  const std::string alice_file = slurp(lo::local_user_path(dir(), "alice"));
  std::string moved = alice_file;
  // The 7 counts "alice" with its two quotes. The identity_id changes along with the file name, so
  // the record is consistent and only the sealed secret can give the move away.
  moved.replace(moved.find("\"alice\""), 7, "\"carol\"");
  write(lo::local_user_path(dir(), "carol"), moved);
  auto opened = lo::load_local_user(dir(), "carol");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "local auth store: totp secret cannot be decrypted");

  // A plain secret of an older file is used as is and sealed at the next save.
  write(lo::local_user_path(dir(), "dave"),
        R"({"identity_id":"dave","password_hash":"x","totp_secret":"JBSWY3DPEHPK3PXP"})");
  EXPECT_EQ(lo::load_local_user(dir(), "dave").value().value().totp_secret, "JBFHX9CSUMMI2IFV");
  // Any change that saves the record also seals its secret, even one that concerns only the login.
  ASSERT_TRUE(lo::set_login(dir(), "dave", "dave@example.com"));
  EXPECT_EQ(slurp(lo::local_user_path(dir(), "dave")).find("JBFHX9CSUMMI2IFV"), std::string::npos);
  EXPECT_EQ(lo::load_local_user(dir(), "dave").value().value().totp_secret, "JBFHX9CSUMMI2IFV");
}

TEST_F(Accounts, WithoutTheKeychainSecretsAreNeitherStoredNorRead) {
  using Op = quillmere::host::secrets::keychain::MemoryBackend::Op;
  quillmere::host::secrets::keychain::KeychainError down{quillmere::host::secrets::keychain::KeychainError::Kind::Unavailable,
                                                "no session bus", 0};
  add_user("alice", std::nullopt);
  ASSERT_TRUE(lo::store_totp_secret(dir(), "alice", "GEZDGNBVGY3TQOJQ"));
  const std::string before = slurp(lo::local_user_path(dir(), "alice"));

  // The key was cached when alice's secret was sealed. Without this reset it could still be used,
  // and the failing keychain would go unnoticed.
  quillmere::host::secrets::keychain_cache::testing::reset();
  keychain.backend().fail(Op::Open, down);
  // The whole load fails, so a caller cannot mistake alice for an account without a second factor.
  auto read = lo::load_local_user(dir(), "alice");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "local auth store: keychain unavailable: no session bus");

  // Saving a record that has no secret works without the keychain, and so does loading it below.
  add_user("bob", std::nullopt);
  auto enrolled = lo::enroll_totp_secret(dir(), "bob");
  ASSERT_FALSE(enrolled);
  EXPECT_EQ(enrolled.error().text(), "local auth store: keychain unavailable: no session bus");
  EXPECT_EQ(lo::load_local_user(dir(), "bob").value().value().totp_secret, std::nullopt);
  // Alice's file is still the same byte for byte, so her secret can be opened again once the
  // keychain is back.
  EXPECT_EQ(slurp(lo::local_user_path(dir(), "alice")), before);
}

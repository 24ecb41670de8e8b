// Password hashing: PBKDF2 vectors, the stored text's accepted forms, and
// setting a password on an account record.
#include <gtest/gtest.h>

#include <fstream>

#include "host/local_oauth/accounts.hpp"
#include "host/local_oauth/password.hpp"
#include "tests/host/local_oauth/memory_keychain.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace lo = quillmere::host::local_oauth;
namespace pwd = quillmere::host::local_oauth::password;

namespace {

// The salt comes in as hex, so a test can pass the same text that it writes into a stored hash. An
// empty string gives an empty salt, while malformed hex makes value() throw and fails the test.
// The 32 output bytes come back as 64 lowercase digits.
std::string derive_hex(std::string_view password, std::string_view salt_hex, std::uint32_t iterations) {
  std::array<std::uint8_t, 32> out{};
  pwd::pbkdf2_hmac_sha256(password, pwd::hex_decode(salt_hex).value(), iterations, out);
  return pwd::hex_lower(out);
}

std::string password_slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(LocalOAuthPassword, Pbkdf2MatchesKnownVectorsAndZeroRunsAsOne) {
  const std::string salt = pwd::hex_lower(std::string_view("salt"));
  EXPECT_EQ(derive_hex("password", salt, 1), "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af");
  EXPECT_EQ(derive_hex("password", salt, 2), "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69");
  EXPECT_EQ(derive_hex("password", salt, 4096), "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43");
  // A count of zero must still run one round, and the stored text with count 0 in
  // VerifyAcceptsOnlyWellFormedTexts depends on the same rule.
  EXPECT_EQ(derive_hex("password", salt, 0), derive_hex("password", salt, 1));
}

TEST(LocalOAuthPassword, StoredHashReproducesWithOpensslKdf) {
  const std::string password(70, 'p');  // longer than an HMAC block
  const auto stored = pwd::hash_password(password).value();
  // The length is the 14 characters of "pbkdf2$210000$", 32 hex digits of salt, one dollar sign
  // and 64 hex digits of key: 14 + 32 + 1 + 64 = 111. The salt therefore starts at offset 14 and
  // the key at 47, and both substr calls below must move if the count gains or loses a digit.
  ASSERT_EQ(stored.size(), 111u);
  ASSERT_EQ(stored.rfind("pbkdf2$210000$", 0), 0u);
  const std::string salt = stored.substr(14, 32);
  const std::string key = stored.substr(47);
  // The key is derived a second time by a separate implementation, so an error shared by
  // hash_password and verify_password would still show. The machine needs an openssl binary at
  // this path with the kdf subcommand.
  auto r = quillmere::test::run_process({"/usr/bin/openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256",
                                         "-kdfopt", "pass:" + password, "-kdfopt", "hexsalt:" + salt, "-kdfopt",
                                         "iter:210000", "PBKDF2"});
  ASSERT_EQ(r.status, 0) << r.err;
  // openssl prints the key as uppercase pairs separated by colons, so keeping just the hex digits
  // and lowering them gives the form used in the stored text. The cast to unsigned char matters
  // because isxdigit is undefined for negative values.
  std::string hex;
  for (char c : r.out)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(static_cast<char>(std::tolower(c)));
  EXPECT_EQ(hex, key);
  EXPECT_TRUE(pwd::verify_password(password, stored));
  EXPECT_FALSE(pwd::verify_password(password.substr(1), stored));
}

TEST(LocalOAuthPassword, VerifyAcceptsOnlyWellFormedTexts) {
  const std::string pass = "correct horse";
  const std::string salt = "00112233445566778899aabbccddeeff";
  // The key really belongs to this password, salt and count, so each refusal in the table comes
  // from the form of the text and not from a wrong key.
  const std::string key = derive_hex(pass, salt, 1000);
  std::string upper = key;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  const std::string empty_salt_key = derive_hex(pass, "", 3);
  struct Case {
    std::string stored;
    bool ok;
  };
  // Accepted variations are hex in either case, one leading plus, an empty salt, and a count of
  // zero, whose key is the one-round key. Among the refusals, 4294967296 is one more than 32 bits
  // can hold, key.substr(2) leaves 31 whole bytes, and key.substr(1) leaves 63 digits, which
  // cannot form pairs.
  const std::vector<Case> cases = {
      {"pbkdf2$1000$" + salt + "$" + key, true},
      {"pbkdf2$1000$" + std::string("00112233445566778899AABBCCDDEEFF") + "$" + upper, true},
      {"pbkdf2$+1000$" + salt + "$" + key, true},
      {"pbkdf2$3$$" + empty_salt_key, true},
      {"pbkdf2$0$" + salt + "$" + derive_hex(pass, salt, 1), true},
      {"", false},
      {"PBKDF2$1000$" + salt + "$" + key, false},
      {"pbkdf2$-1$" + salt + "$" + key, false},
      {"pbkdf2$4294967296$" + salt + "$" + key, false},
      {"pbkdf2$$" + salt + "$" + key, false},
      {"pbkdf2$+$" + salt + "$" + key, false},
      {"pbkdf2$++1000$" + salt + "$" + key, false},
      {"pbkdf2$ 1000$" + salt + "$" + key, false},
      {"pbkdf2$1000 $" + salt + "$" + key, false},
      {"pbkdf2$1000$" + salt + "$" + key.substr(2), false},
      {"pbkdf2$1000$" + salt + "$" + key + "ab", false},
      {"pbkdf2$1000$" + salt + "$" + key.substr(1), false},
      {"pbkdf2$1000$" + salt.substr(1) + "$" + key, false},
      {"pbkdf2$1000$" + salt + "$" + key + "$", false},
      {"$pbkdf2$1000$" + salt + "$" + key, false},
      {"pbkdf2$1000$" + salt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(pwd::verify_password(pass, c.stored), c.ok) << c.stored;
  // The stored text is the accepted one from the first row, so the changed last letter alone must
  // cause the refusal.
  EXPECT_FALSE(pwd::verify_password("correct horsf", "pbkdf2$1000$" + salt + "$" + key));
}

TEST(LocalOAuthPassword, HexDecodeRefusesOddAndForeignDigits) {
  EXPECT_EQ(pwd::hex_decode("00fFa9").value(), (std::vector<std::uint8_t>{0x00, 0xff, 0xa9}));
  // Empty input is a success with no bytes, which is different from an error; the empty salt above
  // relies on it.
  EXPECT_TRUE(pwd::hex_decode("").value().empty());
  EXPECT_FALSE(pwd::hex_decode("abc"));
  EXPECT_FALSE(pwd::hex_decode("zz"));
  // A general number parser may take a sign, so this pins that a plus does not count as a hex
  // digit.
  EXPECT_FALSE(pwd::hex_decode("+1"));
}

TEST(LocalOAuthPassword, SetPasswordChecksBeforeTouchingAnything) {
  quillmere::test::TempDir dir;
  auto bad = pwd::set_password(dir.path(), "Bad", "long enough password", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "identity id Bad is not a valid slug");
  // Nine bytes is one below the minimum, and the ten-byte passwords further down sit exactly on
  // it.
  auto short_pw = pwd::set_password(dir.path(), "alice", "123456789", false);
  ASSERT_FALSE(short_pw);
  EXPECT_EQ(short_pw.error().text(), "local auth store: password must be at least 10 characters");
  // Both refusals have to come before any directory is created, so a rejected call leaves the disk
  // as it was.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "local_oauth"));
  // Bytes, not characters: five two-byte letters are ten bytes.
  EXPECT_TRUE(pwd::set_password(dir.path(), "alice", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", false));
  EXPECT_TRUE(pwd::set_password(dir.path(), "bob", "0123456789", false));

  // The last argument replaces the entropy source with one that always fails. Without a salt there
  // can be no hash, so the call must return the error and leave no record for carol.
  auto no_entropy = pwd::set_password(dir.path(), "carol", "0123456789", false,
                                     [](std::span<std::uint8_t>) { return false; });
  ASSERT_FALSE(no_entropy);
  EXPECT_EQ(no_entropy.error().text(), "OS entropy source unavailable");
  EXPECT_FALSE(std::filesystem::exists(lo::local_user_path(dir.path(), "carol")));

  // A corrupt record is reported, not overwritten.
  const auto broken = lo::local_user_path(dir.path(), "dave");
  // An ofstream creates no missing directories, so this write depends on the successful calls for
  // alice and bob having made the directory first.
  std::ofstream(broken) << "{not json";
  auto corrupt = pwd::set_password(dir.path(), "dave", "0123456789", false);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().kind, lo::LocalOAuthError::Kind::Store);
  EXPECT_EQ(password_slurp(broken), "{not json");
}

TEST(LocalOAuthPassword, SetPasswordCreatesOrUpdatesTheRecord) {
  quillmere::test::MemoryKeychain keychain;
  quillmere::test::TempDir dir;
  ASSERT_TRUE(pwd::set_password(dir.path(), "alice", "first password", true));
  const auto path = lo::local_user_path(dir.path(), "alice");
  auto created = lo::parse_local_user(password_slurp(path)).value();
  EXPECT_TRUE(created.must_change_password);
  // One check covers all three optional fields, since the expression is true as soon as one of
  // them is set.
  EXPECT_FALSE(created.login || created.totp_secret || created.passkey);
  const std::string text = password_slurp(path);
  // The file is compared as exact text: two-space indentation, no final newline, and no keys for
  // the login, the secret or the passkey while they are unset. The hash is taken from the parsed
  // record because its salt differs on each run.
  EXPECT_EQ(text, "{\n  \"identity_id\": \"alice\",\n  \"password_hash\": \"" + created.password_hash +
                      "\",\n  \"must_change_password\": true\n}");

  // A temporary password keeps the second factors; a normal one clears the flag.
  auto user = created;
  // The second factors are saved directly, so the next set_password finds an existing record that
  // it must update and not replace.
  user.totp_secret = "JBFHX9CSUMMI2IFV";
  user.passkey = lo::PasskeySlot{"Y3JlZA", "{\"cred\":{}}", 7, "platform"};
  ASSERT_TRUE(lo::save_local_user(dir.path(), user));
  ASSERT_TRUE(pwd::set_password(dir.path(), "alice", "second password", true));
  auto after = lo::load_local_user(dir.path(), "alice").value().value();
  EXPECT_TRUE(after.must_change_password);
  EXPECT_EQ(after.totp_secret, user.totp_secret);
  EXPECT_EQ(after.passkey, user.passkey);
  EXPECT_TRUE(pwd::verify_password("second password", after.password_hash));
  EXPECT_FALSE(pwd::verify_password("first password", after.password_hash));

  // The password is the same as before, so the hash can differ below only because of the salt.
  ASSERT_TRUE(pwd::set_password(dir.path(), "alice", "second password", false));
  auto again = lo::load_local_user(dir.path(), "alice").value().value();
  EXPECT_FALSE(again.must_change_password);
  EXPECT_NE(again.password_hash, after.password_hash);  // a fresh salt every time
  EXPECT_TRUE(pwd::verify_password("second password", again.password_hash));
}

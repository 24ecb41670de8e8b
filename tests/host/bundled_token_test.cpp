/*
 * Clearing an identity's token touches two places, a keychain item and a marker file in the
 * configuration directory, and these tests check both after each call. Most of them plant one or
 * both, call clear_token, then compare what is left and the error's class and text. The order
 * matters: the keychain item goes first and the marker second, so a failure at either step leaves
 * the marker standing. The last test checks the error texts alone, without the fixture.
 */
#include "host/bundled_token.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "tests/host/secrets/secrets_fixture.hpp"

namespace quillmere::test {
namespace {

namespace kc = host::secrets::keychain;
namespace bt = host::bundled_token;

using BundledTokenTest = SecretsTest;

TEST_F(BundledTokenTest, ClearRemovesTheItemAndTheMarker) {
  const auto item = kc::BundledUserTokenItem::for_identity("alice");
  ASSERT_TRUE(item.store("bundled-secret"));
  write_file(bt::marker_path(config_dir(), "alice"), "");
  EXPECT_TRUE(bt::marker_present(config_dir(), "alice"));

  // The id is trimmed before use: a space, a no-break space and a tab around "alice" still lead to
  // alice's marker.
  ASSERT_TRUE(bt::clear_token(config_dir(), " \u00a0alice\t", item));
  EXPECT_FALSE(bt::marker_present(config_dir(), "alice"));
  EXPECT_EQ(stored(item.service()), std::nullopt);

  // Clearing again (nothing stored, no marker) succeeds and creates nothing.
  ASSERT_TRUE(bt::clear_token(config_dir(), "alice", item));
  EXPECT_TRUE(std::filesystem::is_empty(config_dir()));
}

TEST_F(BundledTokenTest, InvalidIdsTouchNothing) {
  const auto item = kc::BundledUserTokenItem::for_identity("bob");
  backend_->put(item.service(), "default", "kept");
  // Refused are an upper-case letter, an underscore, a leading hyphen, 33 letters, and ids that
  // are empty before or after trimming.
  for (const std::string& id : std::vector<std::string>{"Bob", "bo_b", "-bob", std::string(33, 'b'), "", "   "}) {
    auto r = bt::clear_token(config_dir(), id, item);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().class_name(), "invalid_identity_id");
    // The text quotes the trimmed id, so three spaces give "identity id  is not a valid slug",
    // with nothing between the two spaces.
    EXPECT_EQ(r.error().text(), "identity id " + std::string(common::trim_unicode_ws(id)) + " is not a valid slug");
  }
  EXPECT_EQ(stored(item.service()), "kept");
  // The id is checked before the keychain is opened, so a bad one costs no keychain access.
  EXPECT_EQ(backend_->count(kc::MemoryBackend::Op::Open), 0u);
}

TEST_F(BundledTokenTest, KeychainFailureKeepsTheMarker) {
  const auto item = kc::BundledUserTokenItem::for_identity("carol");
  write_file(bt::marker_path(config_dir(), "carol"), "");
  backend_->fail(kc::MemoryBackend::Op::Remove, kc::KeychainError{kc::KeychainError::Kind::Locked, "keyring locked"});
  auto r = bt::clear_token(config_dir(), "carol", item);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().class_name(), "keychain");
  EXPECT_EQ(r.error().text(), "keychain unavailable: keyring locked");
  EXPECT_TRUE(bt::marker_present(config_dir(), "carol"));
}

TEST_F(BundledTokenTest, MarkerThatCannotBeRemovedIsReportedAfterTheItemIsGone) {
  const auto item = kc::BundledUserTokenItem::for_identity("dave");
  backend_->put(item.service(), "default", "tok");
  const auto marker = bt::marker_path(config_dir(), "dave");
  // A directory in the marker's place makes its removal fail, yet still counts as a present marker
  // below.
  std::filesystem::create_directories(marker);
  auto r = bt::clear_token(config_dir(), "dave", item);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().class_name(), "marker");
  // Only the start is compared, because the reason after the colon comes from the failed removal.
  EXPECT_TRUE(r.error().text().starts_with("could not write token presence marker " + marker.string() + ": "))
      << r.error().text();
  EXPECT_EQ(stored(item.service()), std::nullopt);
  EXPECT_TRUE(bt::marker_present(config_dir(), "dave"));
}

TEST(LocalTokenErrorTest, Texts) {
  using K = bt::LocalTokenError::Kind;
  struct Case {
    K kind;
    std::string text;
  };
  const Case cases[] = {
      {K::Entropy, "OS entropy source unavailable"},
      {K::IdentityNotFound, "identity ann not found"},
      {K::IdentityDisabled, "identity ann is disabled; re-enable before issuing a token"},
      {K::InvalidIdentityId, "identity id ann is not a valid slug"},
      {K::Keychain, "keychain unavailable: bus gone"},
      {K::Marker, "could not write token presence marker /cfg/m: denied"},
      {K::MalformedToken, "token format is invalid"},
      {K::Retired,
       "static per-identity tokens are retired; use local OAuth (`identity local-auth` + gateway "
       "auth_mode=local_oauth)"},
      {K::IdentityStore, "identity store error: bus gone"},
  };
  for (const auto& c : cases) {
    bt::LocalTokenError e;
    e.kind = c.kind;
    e.id = "ann";
    e.path = "/cfg/m";
    // Every field is filled for every kind, so a text that picked up a field it should not use
    // would differ from the table.
    e.detail = c.kind == K::Marker ? "denied" : "bus gone";
    EXPECT_EQ(e.text(), c.text);
  }
}

}  // namespace
}  // namespace quillmere::test

/*
 * Turns profiles into identities and back over a configuration directory of TOML files: which
 * profiles an identity holds, which OIDC subjects a profile stands for, and which actor is shown
 * for it. The fixture writes the same small set of files before each of its tests, and the lookups
 * take that directory as an argument, so the files are the only input. The profile listing reports
 * failures as errors, while the other two lookups return plain values, so an unusable profile or
 * identity shows there as an empty list or a partly filled actor.
 */
#include "host/identity/identity_bindings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/tempdir.hpp"

namespace fs = std::filesystem;
using namespace quillmere::host::identity;
using quillmere::test::TempDir;
using quillmere::test::write_file;

namespace {

using Ids = std::vector<std::string>;

// A configuration directory with identities and profiles written as files:
// alice (human) owns the agent bot; carl is a disabled human; zed is a corrupt
// agent that names alice as its owner; lone is an agent without an owner.
class BindingsTest : public ::testing::Test {
 protected:
  // Must stay above `config`: members are initialised in the order of declaration, and `config`
  // takes its path from `tmp`.
  TempDir tmp;
  fs::path config = tmp.path();

  void identity(const std::string& id, const std::string& text) { write_file(config / "identities" / (id + ".toml"), text); }
  void profile(const std::string& id, const std::string& text) { write_file(config / "profiles" / (id + ".toml"), text); }

  void SetUp() override {
    // The issuers alternate, so a lookup for one.example has to skip s2 and still give s1 and s3
    // in file order.
    identity("alice",
             "kind = \"human\"\nstatus = \"active\"\ndisplay_name = \"Alice\"\n"
             "\n[[oidc_subjects]]\niss = \"https://one.example\"\nsub = \"s1\"\n"
             "\n[[oidc_subjects]]\niss = \"https://two.example\"\nsub = \"s2\"\n"
             "\n[[oidc_subjects]]\niss = \"https://one.example\"\nsub = \"s3\"\n");
    identity("bot", "kind = \"agent\"\ndisplay_name = \"  \"\nowner_identity_id = \"alice\"\n");
    identity("carl",
             "kind = \"human\"\nstatus = \"disabled\"\n"
             "\n[[oidc_subjects]]\niss = \"https://one.example\"\nsub = \"c1\"\n");
    // Only the unknown key `bogus` spoils this file; its kind and owner would pass.
    identity("zed", "kind = \"agent\"\nowner_identity_id = \"alice\"\nbogus = 1\n");
    identity("lone", "kind = \"agent\"\n\n[[oidc_subjects]]\niss = \"https://one.example\"\nsub = \"l1\"\n");

    profile("p-alice", "kind = \"instance\"\nidentity_id = \"alice\"\n");
    profile("a2", "identity_id = \"alice\"\n");  // flat profile: no kind
    profile("p-bot", "kind = \"instance\"\nidentity_id = \"bot\"\n");
    profile("p-carl", "kind = \"instance\"\nidentity_id = \"carl\"\n");
    profile("p-zed", "kind = \"instance\"\nidentity_id = \"zed\"\n");
    profile("p-lone", "kind = \"instance\"\nidentity_id = \"lone\"\n");
    profile("p-ghost", "kind = \"instance\"\nidentity_id = \"ghost\"\n");
    profile("tmpl", "kind = \"template\"\n");
    profile("broken", "kind = \"instance\"\nidentity_id = \"alice\"\nnot_a_key = true\n");
  }
};

}  // namespace

TEST_F(BindingsTest, ProfilesOfIdentityWithAndWithoutOwnedAgents) {
  // The result is sorted by id: a2 comes first although p-alice is written before it.
  EXPECT_EQ(profiles_of_identity(config, "alice", false).value(), (Ids{"a2", "p-alice"}));
  // The corrupt agent zed is left out silently; the broken profile too.
  EXPECT_EQ(profiles_of_identity(config, "alice", true).value(), (Ids{"a2", "p-alice", "p-bot"}));
  EXPECT_EQ(profiles_of_identity(config, "bot", true).value(), (Ids{"p-bot"}));
  // Status does not matter.
  EXPECT_EQ(profiles_of_identity(config, "carl", false).value(), (Ids{"p-carl"}));

  // p-ghost names this identity, yet without an identity file the answer is NotFound, not a list
  // with p-ghost in it.
  auto ghost = profiles_of_identity(config, "ghost", false);
  ASSERT_FALSE(ghost.has_value());
  EXPECT_EQ(ghost.error().kind, IdentityError::Kind::NotFound);
  // Asked for directly, the corrupt zed is an error; it is passed over only as an owned agent of
  // alice.
  EXPECT_EQ(profiles_of_identity(config, "zed", false).error().kind, IdentityError::Kind::Corrupt);
}

// Uses its own directory instead of the fixture, whose SetUp would already have made `profiles` a
// real directory where the link has to go.
TEST(IdentityBindings, ProfilesDirectoryInsideASyncedFolderIsRefused) {
  TempDir tmp;
  const fs::path config = tmp / "cfg";
  write_file(config / "identities" / "alice.toml", "kind = \"human\"\n");
  fs::create_directories(tmp / "Nextcloud" / "profiles");
  // The configured path has no synced folder in it; only following the link leads into Nextcloud.
  // The refusal still shows the path as configured.
  fs::create_directory_symlink(tmp / "Nextcloud" / "profiles", config / "profiles");
  auto r = profiles_of_identity(config, "alice", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "the identities directory " + (config / "profiles").string() +
                                  " is inside a cloud-synced folder (Nextcloud) — move <config_dir> out of "
                                  "Nextcloud, or set QUILLMERE_CONFIG_DIR to a local path");
}

TEST_F(BindingsTest, SubjectsForProfileFailClosed) {
  struct Case {
    std::string profile;
    std::string issuer;
    Ids subjects;
  };
  // The first row has a space after the issuer and still finds s1 and s3, so the issuer is trimmed
  // before the comparison. A blank issuer matches nothing.
  const std::vector<Case> cases = {
      {"p-alice", "https://one.example ", {"s1", "s3"}},
      {"a2", "https://two.example", {"s2"}},
      {"p-alice", "https://three.example", {}},
      {"p-alice", "  ", {}},
      {" ", "https://one.example", {}},
      {"nope", "https://one.example", {}},
      {"Bad Id", "https://one.example", {}},
      {"tmpl", "https://one.example", {}},
      {"broken", "https://one.example", {}},
      {"p-carl", "https://one.example", {}},  // disabled identity
      {"p-lone", "https://one.example", {}},  // identity fails validation
      {"p-ghost", "https://one.example", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(subjects_for_profile(config, c.profile, c.issuer), c.subjects) << c.profile << " / " << c.issuer;
}

TEST_F(BindingsTest, ActorForProfile) {
  struct Case {
    std::string profile;
    ProfileActor actor;
  };
  // The actor is filled as far as the files allow: an unusable profile gives just its id, an
  // unreadable identity adds the identity id and repeats it as the name, and only a readable
  // identity adds the kind.
  const std::vector<Case> cases = {
      {"", {}},
      {"nope", {"nope", std::nullopt, std::nullopt, std::nullopt}},
      {"broken", {"broken", std::nullopt, std::nullopt, std::nullopt}},
      {"tmpl", {"tmpl", std::nullopt, std::nullopt, std::nullopt}},
      {"p-alice", {"p-alice", "alice", "Alice", "human"}},
      {"p-bot", {"p-bot", "bot", "bot", "agent"}},       // blank display name: the id
      {"p-ghost", {"p-ghost", "ghost", "ghost", std::nullopt}},  // unreadable identity
      {"p-zed", {"p-zed", "zed", "zed", std::nullopt}},
      // Given to an alice deleted since: the alice there now is not its person.
      {"p-stale", {"p-stale", std::nullopt, "alice (an earlier identity, deleted since)", std::nullopt}},
  };
  // The fixture's alice carries no incarnation, so the one recorded here cannot match, and the
  // actor gets no identity id although a file of that id exists.
  profile("p-stale", "kind = \"instance\"\nidentity_id = \"alice\"\nidentity_incarnation = \"deleted-alice\"\n");
  for (const auto& c : cases) EXPECT_EQ(actor_for_profile(config, c.profile), c.actor) << c.profile;
}

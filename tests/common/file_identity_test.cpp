/*
 * Takes the identity of files in temporary directories before and after a change and checks when
 * two identities count as unchanged. A match needs a settled earlier identity, and a file just
 * written has none, so the tests move its modification time back before they take the reference.
 */
#include "common/file_identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/tempdir.hpp"

namespace common = quillmere::common;
namespace fs = std::filesystem;
using quillmere::test::TempDir;
using quillmere::test::write_file;

namespace {

// Moves a file's modification time an hour back, so its identity has settled.
void age(const fs::path& p) { ASSERT_TRUE(quillmere::test::age_file(p)) << p; }

}  // namespace

TEST(FileIdentity, StatesAndSettling) {
  TempDir dir;
  const fs::path file = dir / "a.toml";
  EXPECT_TRUE(common::file_identity(file).absent());
  EXPECT_TRUE(common::file_identity(file).settled);  // an appearance is always a change
  // Must run before a.toml is written: with the parent itself missing, the path counts as absent,
  // not unknown.
  EXPECT_TRUE(common::file_identity(dir / "a.toml" / "below").absent());
  write_file(dir / "plain", "x");
  // Below a file is not "absent": a reader must meet that error itself.
  EXPECT_EQ(common::file_identity(dir / "plain" / "below").state, common::FileIdentity::State::unknown);

  write_file(file, "one");
  const auto fresh = common::file_identity(file);
  EXPECT_TRUE(fresh.present());
  EXPECT_FALSE(fresh.settled);  // just written: a same-tick rewrite could hide
  EXPECT_FALSE(common::file_unchanged(fresh, common::file_identity(file)));

  age(file);
  const auto settled = common::file_identity(file);
  EXPECT_TRUE(settled.settled);
  EXPECT_TRUE(common::file_unchanged(settled, common::file_identity(file)));
}

TEST(FileIdentity, EveryKindOfChangeShows) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  // The file starts as "one", and "two" has the same three bytes, so its size cannot give the
  // rewrite away.
  const Case cases[] = {
      {"rewritten in place, same size", [](const fs::path& p) { write_file(p, "two"); }},
      {"rewritten in place, mtime put back", [](const fs::path& p) { write_file(p, "two"); age(p); }},
      {"replaced by rename",
       [](const fs::path& p) {
         write_file(p.string() + ".tmp", "one");
         fs::rename(p.string() + ".tmp", p);
         age(p);
       }},
      {"grown", [](const fs::path& p) { write_file(p, "one more"); }},
      {"removed", [](const fs::path& p) { fs::remove(p); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir / "a.toml";
    write_file(file, "one");
    age(file);
    const auto before = common::file_identity(file);
    // An unsettled reference compares as changed anyway, so without this check the expectation
    // below would pass whatever the change did.
    ASSERT_TRUE(before.settled) << c.name;
    c.change(file);
    EXPECT_FALSE(common::file_unchanged(before, common::file_identity(file))) << c.name;
  }
}

TEST(FileIdentity, AnUnknownIdentityNeverMatches) {
  // A default-constructed identity does not match even itself, so equal fields are not enough for
  // a match.
  common::FileIdentity unknown;
  EXPECT_FALSE(common::file_unchanged(unknown, unknown));
}

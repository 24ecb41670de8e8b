// Reading `replica.toml`: the all-absent record for a missing or empty file,
// the reader's texts for keys and values that do not fit, and the record
// changes the commands apply.
#include <gtest/gtest.h>

#include "replica/config.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere::replica::DatasetSettings;
using quillmere::replica::ReplicaConfig;
using quillmere::test::TempDir;
using quillmere::test::write_file;
namespace rc = quillmere::replica;

// The missing-file check comes first, while the temporary directory is still empty. Every table
// row then overwrites the same `replica.toml`, so its result depends only on its own text.
TEST(ReplicaConfigLoad, FilesThatLoad) {
  TempDir dir;
  auto missing = rc::load_replica_config(dir.path());
  // ASSERT returns from the test on failure, which keeps the dereference below from touching a
  // result that holds an error. The streamed text is evaluated only on failure, so `error()` is
  // not called on a loaded result.
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(*missing, ReplicaConfig{});

  struct Case {
    std::string text;
    ReplicaConfig expected;
  };
  // Absent and zero stay distinct: `default_ttl_secs = 0` loads as 0, not as nullopt, and a TTL of
  // -5 is kept as given. The quoted `"a.b"` is one dataset id, not a nested table, and the bare
  // `[datasets.rmm]` header still yields an entry with neither key. The byte order mark is a
  // literal of its own because a hex escape swallows the hex digits after it, here the `defa` of
  // `default`.
  const Case cases[] = {
      {"", {}},
      {"\xEF\xBB\xBF" "default_ttl_secs = 0\n", {0, {}}},
      {"[datasets.psa]\nttl_secs = -5\n", {std::nullopt, {{"psa", DatasetSettings{std::nullopt, -5}}}}},
      {"default_ttl_secs = 3600\n[datasets.\"a.b\"]\nenabled = false\n[datasets.rmm]\n",
       {3600, {{"a.b", DatasetSettings{false, std::nullopt}}, {"rmm", DatasetSettings{}}}}},
  };
  for (const auto& c : cases) {
    write_file(dir / "replica.toml", c.text);
    auto r = rc::load_replica_config(dir.path());
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(ReplicaConfigLoad, FilesThatDoNotFitNameTheFault) {
  TempDir dir;
  const std::string path = (dir / "replica.toml").string();
  struct Case {
    std::string text;
    // Compared with `starts_with`, so a row may pin as little as `invalid type:`, as the date row
    // does.
    std::string message;  // the start of the reader's text
  };
  // Values are not coerced: `enabled = 1` does not become true, and the quoted "900" does not
  // become a number.
  const Case cases[] = {
      {"allow_synced_dir = true\n", "unknown field `allow_synced_dir`, expected `default_ttl_secs` or `datasets`"},
      {"[datasets.psa]\nfoo = 1\n", "unknown field `foo`, expected `enabled` or `ttl_secs`"},
      {"[datasets.psa]\nttl_secs = \"900\"\n", "invalid type: string \"900\", expected i64"},
      {"[datasets.psa]\nenabled = 1\n", "invalid type: integer `1`, expected a boolean"},
      {"datasets = 5\n", "invalid type: integer `5`, expected a map"},
      {"[datasets]\npsa = true\n", "invalid type: boolean `true`, expected struct DatasetSettings"},
      {"default_ttl_secs = 1979-05-27\n", "invalid type:"},
  };
  for (const auto& c : cases) {
    write_file(dir / "replica.toml", c.text);
    auto r = rc::load_replica_config(dir.path());
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, rc::ReplicaConfigError::Kind::Parse);
    EXPECT_TRUE(r.error().text().starts_with(path + " is not valid TOML: " + c.message)) << r.error().text();
  }
  // Not TOML at all, a key given twice, text that is not UTF-8.
  write_file(dir / "replica.toml", "default_ttl_secs = 1\ndefault_ttl_secs = 2\n");
  EXPECT_EQ(rc::load_replica_config(dir.path()).error().kind, rc::ReplicaConfigError::Kind::Parse);
  write_file(dir / "replica.toml", "default_ttl_secs = \n");
  EXPECT_EQ(rc::load_replica_config(dir.path()).error().kind, rc::ReplicaConfigError::Kind::Parse);
  write_file(dir / "replica.toml", "# \xFF\n");
  auto bad = rc::load_replica_config(dir.path());
  ASSERT_FALSE(bad);
  // The invalid byte sits inside a TOML comment and still fails the load, with the wording of a
  // read failure rather than of a TOML one.
  EXPECT_EQ(bad.error().text(), "could not read " + path + ": stream did not contain valid UTF-8");
  // A directory in the file's place exists but cannot be read.
  fs::remove(dir / "replica.toml");
  // The regular file has to be removed first, since a directory cannot be created over it.
  fs::create_directory(dir / "replica.toml");
  EXPECT_EQ(rc::load_replica_config(dir.path()).error().kind, rc::ReplicaConfigError::Kind::Read);
}

TEST(ReplicaConfigErrors, Texts) {
  using K = rc::ReplicaConfigError::Kind;
  struct Case {
    rc::ReplicaConfigError error;
    std::string text;
    bool argument;
  };
  // The errors are filled in by position: InvalidTtl uses the second and third members, Write the
  // fourth and fifth. Input is echoed quoted and escaped, so ` 5x"` prints as `" 5x\""` with its
  // leading space visible.
  const Case cases[] = {
      {{K::InvalidTtl, " 5x\"", "some reason", {}, {}}, R"(invalid TTL " 5x\"": some reason)", true},
      {{K::InvalidPluginId, "PSA", {}, {}, {}},
       "invalid --plugin id \"PSA\": use a plugin identifier (lowercase letters, digits, `_` or `-`)", true},
      {{K::NotReplicaCapable, "foo", {}, {}, {}},
       "plugin \"foo\" has no replica cache \xE2\x80\x94 replica-capable plugins: psa, rmm", true},
      {{K::Write, {}, {}, "/c/replica.toml", "Permission denied"}, "could not write /c/replica.toml: Permission denied",
       false},
      {{K::Serialize, {}, {}, {}, "x"}, "could not serialize replica config: x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.is_argument_error(), c.argument) << c.text;
  }
}

// One record runs through all the steps, so each expectation depends on the calls before it and
// their order matters.
TEST(ReplicaConfigChanges, EntriesAppearAndGoAsTheirKeysDo) {
  ReplicaConfig c;
  rc::clear_dataset_ttl(c, "psa");  // no entry: nothing changes
  EXPECT_TRUE(c.datasets.empty());
  rc::set_dataset_ttl(c, "psa", 900);
  rc::set_dataset_enabled(c, "rmm", true);
  // Setting one key creates the entry and leaves the other key as nullopt, not as a default value.
  EXPECT_EQ(c.datasets.at("psa"), (DatasetSettings{std::nullopt, 900}));
  EXPECT_EQ(c.datasets.at("rmm"), (DatasetSettings{true, std::nullopt}));
  rc::clear_dataset_ttl(c, "psa");  // left with neither key: the entry goes
  EXPECT_FALSE(c.datasets.contains("psa"));
  // The entry now holds true and 60. Clearing the TTL must bring it back to exactly true and
  // nullopt.
  rc::set_dataset_ttl(c, "rmm", 60);
  rc::clear_dataset_ttl(c, "rmm");  // still holds `enabled`: kept
  EXPECT_EQ(c.datasets.at("rmm"), (DatasetSettings{true, std::nullopt}));
}

}  // namespace

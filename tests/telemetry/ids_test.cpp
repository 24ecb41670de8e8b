// The telemetry directory's writers, the install id and the cadence state.
#include <gtest/gtest.h>
#include <unistd.h>

#include "telemetry/ids.hpp"
#include "telemetry/telemetry.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace tel = quillmere::telemetry;
namespace ids = quillmere::telemetry::ids;
namespace fs = std::filesystem;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;

TEST(CadenceState, EncodesIndentedAndDecodesStrictly) {
  // An empty state still writes its three members, with the absent time as null. Comparing the
  // exact text fixes the member order, the two-space indent and the lack of a final newline.
  EXPECT_EQ(ids::encode_cadence({}),
            "{\n  \"next_attempt_at\": null,\n  \"discarded_out_of_window_days\": 0,\n  \"discarded_oversized_days\": 0\n}");
  // The extremes make the round trip: a time before 1970, and a counter too large for a signed
  // 64-bit number, which must be written and read as unsigned.
  const ids::CadenceState full{-5, 2, UINT64_MAX};
  EXPECT_EQ(ids::decode_cadence(ids::encode_cadence(full)), full);

  // Absent members take their defaults and unknown ones are ignored. An array is read by position,
  // so [100, 1] sets the first two members and leaves the third at 0. A fourth element, a negative
  // count, a fraction or exponent, a repeated member or trailing text makes the whole text
  // invalid, with no partial state returned.
  const struct {
    const char* text;
    std::optional<ids::CadenceState> want;
  } cases[] = {
      {"{}", ids::CadenceState{}},
      {"{\"discarded_oversized_days\": 3, \"other\": true}", ids::CadenceState{std::nullopt, 0, 3}},
      {"[100, 1]", ids::CadenceState{100, 1, 0}},
      {"[100, 1, 2, 3]", std::nullopt},
      {"{\"discarded_oversized_days\": -1}", std::nullopt},
      {"{\"discarded_oversized_days\": 1.0}", std::nullopt},
      {"{\"next_attempt_at\": 1e3}", std::nullopt},
      {"{\"discarded_oversized_days\": 1, \"discarded_oversized_days\": 2}", std::nullopt},
      {"{} x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ids::decode_cadence(c.text), c.want) << c.text;

  TempDir dir;
  write_file(dir / "telemetry/state.json", "{\"discarded_oversized_days\": -1}");
  // Text that decode_cadence refuses reads from disk as the default state, so a damaged file does
  // not reach the caller as an error.
  EXPECT_EQ(ids::read_cadence(dir.path()), ids::CadenceState{});
}

TEST(CadenceState, DiscardedDaysAddUpAndSaturate) {
  TempDir dir;
  // With nothing to add, no file is created.
  ids::record_discarded_days(dir.path(), 0, 0);
  EXPECT_FALSE(fs::exists(dir / "telemetry/state.json"));
  ASSERT_TRUE(ids::write_cadence(dir.path(), {7, UINT64_MAX - 1, 1}));
  // UINT64_MAX - 1 plus 5 would wrap round to 3, so the sum has to stop at UINT64_MAX. The other
  // counter adds up as usual, 1 + 2 = 3, and the stored time 7 is carried over.
  ids::record_discarded_days(dir.path(), 5, 2);
  EXPECT_EQ(ids::read_cadence(dir.path()), (ids::CadenceState{7, UINT64_MAX, 3}));
  EXPECT_EQ(quillmere::test::mode_of(dir / "telemetry/state.json"), 0600u);
  EXPECT_EQ(quillmere::test::mode_of(dir / "telemetry"), 0700u);
}

TEST(InstallId, OnlyAVersionFourIdIsKept) {
  const struct {
    const char* stored;
    bool kept;
  } cases[] = {
      {"\n\n3F2504E0-4F89-41D3-9A0C-0305E82C3301\n\n", true},
      {"3f2504e0-4f89-11d3-9a0c-0305e82c3301\n", false},  // version 1
      {"3f2504e04f8941d39a0c0305e82c3301\n", false},
      {"{3f2504e0-4f89-41d3-9a0c-0305e82c3301}\n", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "telemetry/telemetry_id", c.stored);
    auto read = ids::read_install_id(dir.path());
    EXPECT_EQ(read.has_value(), c.kept) << c.stored;
    auto ensured = ids::ensure_install_id(dir.path());
    ASSERT_TRUE(ensured);
    if (c.kept) {
      EXPECT_EQ(*ensured, *read);  // as stored, upper case kept
    } else {
      // A refused id is replaced, and the file must hold exactly the id that was returned, or the
      // next read would give the installation another one.
      EXPECT_EQ(read_file(dir / "telemetry/telemetry_id"), *ensured + "\n") << c.stored;
    }
  }
  auto a = tel::random_uuid_v4(), b = tel::random_uuid_v4();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const std::string& id : {*a, *b}) {
    EXPECT_EQ(id.size(), 36u);
    for (std::size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[pos], '-');
    // In the 36-character form, index 14 is the version digit. Index 19 starts with the variant
    // bits 10, which leaves 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
}

TEST(TelemetryWriters, AtomicAndStagedWritesLeaveNoPartialFiles) {
  TempDir dir;
  // The temporary file goes into the destination's directory, so a path without one is refused
  // with an error value.
  auto no_parent = tel::write_atomic("/", "x");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().text(), "path has no parent");

  const fs::path first = tel::temp_path(dir / "telemetry/state.json", ".tmp");
  // The process id in the name keeps two processes that write the same file from sharing a
  // temporary.
  const std::string prefix = ".state.json." + std::to_string(::getpid()) + ".";
  EXPECT_TRUE(first.filename().string().starts_with(prefix)) << first;
  EXPECT_TRUE(first.filename().string().ends_with(".tmp"));

  const fs::path dest = dir / "telemetry/consent-epoch.json";
  {
    // The returned object owns the temporary file: the end of this scope removes it unless
    // commit() has moved it to dest.
    auto staged = tel::stage_file(dest, "new");
    ASSERT_TRUE(staged);
    EXPECT_TRUE(fs::exists(staged->staged()));
    EXPECT_FALSE(fs::exists(dest));
  }
  EXPECT_TRUE(fs::is_empty(dir / "telemetry"));  // dropped uncommitted: gone
  {
    auto staged = tel::stage_file(dest, "new");
    ASSERT_TRUE(staged && staged->commit());
  }
  EXPECT_EQ(read_file(dest), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "telemetry"), fs::directory_iterator{}), 1);

  fs::create_directory(dir / "telemetry/as-dir");
  // The link leads to a regular file and is still refused, so the check looks at the link itself
  // and not at what it points to.
  fs::create_symlink(dest, dir / "telemetry/as-link");
  for (const char* name : {"as-dir", "as-link"}) {
    auto r = tel::stage_file(dir / "telemetry" / name, "x");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(), "destination is not a regular file");
  }
  // The three entries are dest, as-dir and as-link: the refused calls left no temporary behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "telemetry"), fs::directory_iterator{}), 3);
}

}  // namespace

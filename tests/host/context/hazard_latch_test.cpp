#include "host/context/hazard_latch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace quillmere::test {
namespace {

namespace hl = host::context::hazard_latch;

class HazardLatchTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  std::filesystem::path dir() const { return tmp_.path() / "hazard-latch"; }
  static hl::HazardKey key(std::string tool, std::string_view args) {
    return hl::HazardKey(std::move(tool), common::canonical::canonical_digest(boost::json::parse(args)));
  }
};

TEST_F(HazardLatchTest, ArmCheckListClear) {
  EXPECT_EQ(hl::check(dir(), key("psa_close", "{}")), std::nullopt);
  EXPECT_TRUE(hl::list(dir()).empty());
  EXPECT_EQ(hl::clear(dir(), "psa_close"), 0u);
  EXPECT_EQ(hl::clear_all(dir()), 0u);

  ASSERT_TRUE(hl::arm(dir(), key("psa_close", R"({"a":1,"b":2})"), "WRITE", 100));
  // Same arguments in another key order: the same record.
  const auto hit = hl::check(dir(), key("psa_close", R"({"b":2,"a":1})"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->risk_class, "WRITE");
  EXPECT_EQ(hit->armed_at, 100);
  EXPECT_EQ(hl::check(dir(), key("psa_close", R"({"a":2})")), std::nullopt);

  const auto k = key("psa_close", R"({"a":1,"b":2})");
  EXPECT_EQ(k.file_name().size(), 69u);
  const auto record = dir() / k.file_name();
  EXPECT_EQ(read_file(record), R"({"tool":"psa_close","effect_hash":")" + k.effect_hash +
                                   R"(","risk_class":"WRITE","armed_at":100})");
  EXPECT_EQ(mode_of(record), 0600u);

  ASSERT_TRUE(hl::arm(dir(), key("psa_close", R"({"a":3})"), "INTENSE", -5));  // negative time is valid
  ASSERT_TRUE(hl::arm(dir(), key("Zeta", "{}"), "WRITE", 1));
  auto all = hl::list(dir());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].tool, "Zeta");  // bytewise: upper case first
  EXPECT_LT(all[1].effect_hash, all[2].effect_hash);
  EXPECT_EQ(hl::clear(dir(), "psa_close"), 2u);
  EXPECT_EQ(hl::list(dir()).size(), 1u);
}

TEST_F(HazardLatchTest, CorruptAndUnreadableRecordsLatchAsUnknown) {
  std::filesystem::create_directories(dir());
  const auto empty = key("t", R"({"x":1})");
  write_file(dir() / empty.file_name(), "");
  const auto fraction = key("t", R"({"x":2})");
  write_file(dir() / fraction.file_name(), R"({"tool":"t","effect_hash":"h","risk_class":"WRITE","armed_at":1.5})");
  const auto quoted = key("t", R"({"x":3})");
  write_file(dir() / quoted.file_name(), R"({"tool":"t","effect_hash":"h","risk_class":"WRITE","armed_at":"1"})");
  // A directory where the record should be: reading fails with EISDIR.
  const auto isdir = key("t", R"({"x":4})");
  std::filesystem::create_directories(dir() / isdir.file_name());
  for (const auto& k : {empty, fraction, quoted, isdir}) {
    const auto hit = hl::check(dir(), k);
    ASSERT_TRUE(hit) << k.file_name();
    EXPECT_EQ(*hit, (hl::HazardEntry{k.tool, k.effect_hash, "UNKNOWN", 0}));
  }
  // Not listed, not cleared by tool; clear_all removes the files.
  EXPECT_TRUE(hl::list(dir()).empty());
  EXPECT_EQ(hl::clear(dir(), "t"), 0u);
  write_file(dir() / "a.json.tmp", "{}");
  write_file(dir() / ".json", "{}");
  write_file(dir() / "a.JSON", "{}");
  EXPECT_EQ(hl::clear_all(dir()), 3u);
  EXPECT_TRUE(std::filesystem::exists(dir() / "a.json.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir() / ".json"));
}

// A record that cannot be read still latches, as UNKNOWN. (Root reads through
// permissions: the check runs as nobody.)
TEST_F(HazardLatchTest, UnreadableRecordLatches) {
  const auto k = key("t", "{}");
  ASSERT_TRUE(hl::arm(dir(), k, "WRITE", 1));
  ::chmod((dir() / k.file_name()).c_str(), 0);
  give_tree_to_nobody(tmp_.path());
  EXPECT_EQ(run_unprivileged([&] {
              const auto hit = hl::check(dir(), k);
              return hit && hit->risk_class == "UNKNOWN";
            }),
            0);
}

TEST(HazardLatchNamesTest, JsonExtension) {
  EXPECT_TRUE(hl::has_json_extension("a.json"));
  for (const char* n : {".json", "a.json.tmp", "a.JSON", "a.txt", "json"}) EXPECT_FALSE(hl::has_json_extension(n)) << n;
}

}  // namespace
}  // namespace quillmere::test

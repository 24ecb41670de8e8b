#include "host/context/hazard_latch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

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

// What armed a record (the deadline, or a cancellation the plugin never
// confirmed) is kept in its note: the record keeps its four members, a
// re-arm replaces the cause, and a note that does not say reads as unknown.
TEST_F(HazardLatchTest, WhatArmedARecordIsKeptBesideIt) {
  const auto k = key("psa_close", R"({"a":1})");
  const std::string record = R"({"tool":"psa_close","effect_hash":")" + k.effect_hash +
                             R"(","risk_class":"WRITE","armed_at":7})";
  for (const auto by : {hl::ArmedBy::timeout, hl::ArmedBy::cancel, hl::ArmedBy::unknown}) {
    ASSERT_TRUE(hl::arm(dir(), k, "WRITE", 7, by));
    EXPECT_EQ(read_file(dir() / k.file_name()), record);
    const auto hit = hl::check(dir(), k);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->armed_by, by);
  }
  const auto note = dir() / (k.file_name().substr(0, k.file_name().size() - 5) + ".blocks");
  for (const char* said : {R"("later")", "1", "null"}) {
    write_file(note, R"({"tool":"psa_close","effect_hash":")" + k.effect_hash + R"(","armed_by":)" + said + "}");
    ASSERT_TRUE(hl::check(dir(), k));
    EXPECT_EQ(hl::check(dir(), k)->armed_by, hl::ArmedBy::unknown) << said;
  }
  // A note of another record says nothing of this one.
  ASSERT_TRUE(hl::arm(dir(), key("psa_close", R"({"a":2})"), "WRITE", 7, hl::ArmedBy::timeout));
  write_file(note, read_file(dir() / (key("psa_close", R"({"a":2})").file_name().substr(0, 64) + ".blocks")));
  EXPECT_EQ(hl::check(dir(), k)->armed_by, hl::ArmedBy::unknown);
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
  // A dangling link holds the name: it is unreadable, not absent.
  const auto dangling = key("t", R"({"x":5})");
  std::filesystem::create_symlink(tmp_.path() / "nowhere.json", dir() / dangling.file_name());
  // Another tool's record, linked or copied to this one's name: it blocks the
  // call, but what it says is not this name's action.
  const auto others = key("u", R"({"x":6})");
  const std::string other_record = hl::entry_json({others.tool, others.effect_hash, "WRITE", 9});
  write_file(tmp_.path() / others.file_name(), other_record);
  const auto linked = key("t", R"({"x":6})");
  std::filesystem::create_symlink(tmp_.path() / others.file_name(), dir() / linked.file_name());
  const auto copied = key("t", R"({"x":7})");
  write_file(dir() / copied.file_name(), other_record);
  // A directory where the record's note belongs: the note is written in its place.
  const auto note_is_dir = key("t", R"({"x":8})");
  write_file(dir() / note_is_dir.file_name(), "{");
  std::filesystem::create_directories(dir() / (note_is_dir.file_name().substr(0, 64) + ".blocks") / "x");
  const std::vector<hl::HazardKey> keys{empty, fraction, quoted, isdir, dangling, linked, copied, note_is_dir};

  // Written by no arm of this latch, they are listed, but what they block is
  // not known yet: a clear by tool cannot tell them (not by the tool they
  // name either).
  auto unknown = hl::list_unreadable(dir());
  ASSERT_EQ(unknown.size(), keys.size());
  EXPECT_EQ(hl::clear(dir(), "u"), 0u);
  for (const auto& u : unknown) EXPECT_FALSE(u.tool) << u.file;
  EXPECT_EQ(hl::clear(dir(), "t"), 0u);

  for (const auto& k : keys) {
    const auto hit = hl::check(dir(), k);
    ASSERT_TRUE(hit) << k.file_name();
    EXPECT_EQ(*hit, (hl::HazardEntry{k.tool, k.effect_hash, "UNKNOWN", 0}));
  }
  // The calls they refused named them: listed with what they block, and
  // cleared by that tool (the directory too).
  EXPECT_TRUE(hl::list(dir()).empty());
  auto named = hl::list_unreadable(dir());
  ASSERT_EQ(named.size(), keys.size());
  for (const auto& u : named) {
    EXPECT_EQ(u.tool, std::optional<std::string>("t")) << u.file;
    EXPECT_TRUE(std::any_of(keys.begin(), keys.end(), [&](const hl::HazardKey& k) {
      return k.file_name() == u.file && u.effect_hash == k.effect_hash;
    })) << u.file;
  }
  EXPECT_EQ(hl::clear(dir(), "other"), 0u);
  EXPECT_EQ(hl::clear(dir(), "t"), keys.size());
  for (const auto& k : keys) EXPECT_EQ(hl::check(dir(), k), std::nullopt) << k.file_name();
  EXPECT_TRUE(std::filesystem::is_empty(dir())) << "no note is left behind";
  EXPECT_EQ(read_file(tmp_.path() / others.file_name()), other_record) << "a link's target is not touched";

  // clear_all removes every record file, unread, and every note.
  write_file(dir() / empty.file_name(), "");
  std::filesystem::create_directories(dir() / isdir.file_name());
  ASSERT_TRUE(hl::check(dir(), empty));
  write_file(dir() / "a.json.tmp", "{}");
  write_file(dir() / ".json", "{}");
  write_file(dir() / "a.JSON", "{}");
  std::filesystem::create_directories(dir() / (std::string(64, 'f') + ".blocks") / "x");  // a note's name, a directory
  EXPECT_EQ(hl::clear_all(dir()), 2u);  // the record file and the directory in a record's place
  EXPECT_TRUE(std::filesystem::exists(dir() / "a.json.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir() / ".json"));
  EXPECT_TRUE(std::filesystem::exists(dir() / "a.JSON"));
  EXPECT_EQ(hl::check(dir(), isdir), std::nullopt);
  for (const auto& entry : std::filesystem::directory_iterator(dir()))
    EXPECT_FALSE(entry.path().string().ends_with(".blocks")) << entry.path();
}

// A record armed here and then damaged is still listed and cleared by its
// tool: what it blocks was noted when it was armed. A note whose tool and
// hash do not give the record's own name counts for nothing.
TEST_F(HazardLatchTest, AnArmedRecordThatCannotBeReadIsClearedByItsTool) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& record, const std::filesystem::path& note)> damage;
    std::optional<std::string> listed_tool;
  };
  const Case cases[] = {
      {"record truncated", [](const auto& record, const auto&) { write_file(record, "{\"tool\":\"wi"); },
       std::optional<std::string>("wipe")},
      {"record replaced by a directory",
       [](const auto& record, const auto&) {
         std::filesystem::remove(record);
         std::filesystem::create_directories(record / "x");
       },
       std::optional<std::string>("wipe")},
      {"record and note damaged",
       [](const auto& record, const auto& note) {
         write_file(record, "");
         write_file(note, "");
       },
       std::nullopt},
      {"note names another tool",
       [](const auto& record, const auto& note) {
         write_file(record, "");
         write_file(note, R"({"tool":"other","effect_hash":"00"})");
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    const auto k = key("wipe", R"({"target":"all"})");
    ASSERT_TRUE(hl::arm(dir(), k, "WRITE", 7));
    const auto record = dir() / k.file_name();
    const auto note = dir() / (k.file_name().substr(0, 64) + ".blocks");
    ASSERT_TRUE(std::filesystem::exists(note));
    c.damage(record, note);
    const auto listed = hl::list_unreadable(dir());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].file, k.file_name());
    EXPECT_EQ(listed[0].tool, c.listed_tool);
    ASSERT_TRUE(hl::check(dir(), k)) << "it latches all the same";
    EXPECT_EQ(hl::clear(dir(), "other"), 0u);
    // A refused call names the record again, whatever its note said.
    EXPECT_EQ(hl::clear(dir(), "wipe"), 1u);
    EXPECT_EQ(hl::check(dir(), k), std::nullopt);
  }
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

// A latch folder that cannot be used latches every action and takes no
// record: something other than a directory at its name (removable, as it holds
// no record), or a directory this user cannot write. (Root writes through
// permissions: that row runs as nobody.)
TEST_F(HazardLatchTest, AFolderThatCannotBeUsedLatchesEverything) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& dir)> place;
    bool replaceable;
    bool unprivileged = false;
  };
  const Case cases[] = {
      {"regular file", [](const auto& dir) { write_file(dir, "x\n"); }, true},
      {"dangling link", [&](const auto& dir) { std::filesystem::create_symlink(tmp_.path() / "nowhere", dir); }, true},
      {"link to a regular file",
       [&](const auto& dir) {
         write_file(tmp_.path() / "plain", "");
         std::filesystem::create_symlink(tmp_.path() / "plain", dir);
       },
       true},
      {"FIFO", [](const auto& dir) { ASSERT_EQ(::mkfifo(dir.c_str(), 0600), 0); }, true},
      // Another directory's files are neither read as records nor cleared.
      {"link to a directory elsewhere",
       [&](const auto& dir) {
         std::filesystem::create_directories(tmp_.path() / "elsewhere");
         write_file(tmp_.path() / "elsewhere" / "important.json", "{}\n");
         std::filesystem::create_symlink(tmp_.path() / "elsewhere", dir);
       },
       true},
      {"directory not writable",
       [](const auto& dir) {
         std::filesystem::create_directories(dir);
         ::chmod(dir.c_str(), 0500);
       },
       false, true},
  };
  const auto k = key("wipe", R"({"target":"all"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(dir().c_str(), 0700);
    std::filesystem::remove_all(dir());
    std::filesystem::remove(tmp_.path() / "plain");
    c.place(dir());
    const auto judge = [&] {
      const auto fault = hl::store_fault(dir());
      const auto hit = hl::check(dir(), k);
      return fault && fault->replaceable == c.replaceable && hit && hit->risk_class == "UNKNOWN" &&
             hit->store_fault == fault && !hl::arm(dir(), k, "WRITE", 1) && hl::check(dir(), key("other", "{}"));
    };
    if (c.unprivileged) {
      give_tree_to_nobody(tmp_.path());
      EXPECT_EQ(run_unprivileged(judge), 0);
      continue;
    }
    EXPECT_TRUE(judge());
    // What stands there holds no record: it is removed (a link, not its
    // target), and the folder is made afresh by the next arm.
    ASSERT_TRUE(hl::reset_store(dir()));
    EXPECT_FALSE(hl::store_fault(dir()));
    EXPECT_EQ(hl::check(dir(), k), std::nullopt);
    ASSERT_TRUE(hl::arm(dir(), k, "WRITE", 1));
    EXPECT_EQ(hl::list(dir()).size(), 1u);
  }
  EXPECT_EQ(read_file(tmp_.path() / "plain"), "") << "a link's target is not touched";
  EXPECT_EQ(read_file(tmp_.path() / "elsewhere" / "important.json"), "{}\n") << "nor a linked directory's files";
  // Nothing at the name, and a directory, are no fault; resetting leaves a directory be.
  std::filesystem::remove_all(dir());
  EXPECT_FALSE(hl::store_fault(dir()));
  ASSERT_TRUE(hl::arm(dir(), k, "WRITE", 1));
  ASSERT_TRUE(hl::reset_store(dir()));
  EXPECT_TRUE(hl::check(dir(), k));
}

TEST(HazardLatchNamesTest, JsonExtension) {
  EXPECT_TRUE(hl::has_json_extension("a.json"));
  for (const char* n : {".json", "a.json.tmp", "a.JSON", "a.txt", "json"}) EXPECT_FALSE(hl::has_json_extension(n)) << n;
}

}  // namespace
}  // namespace quillmere::test

// The pending spool: file names, limits, encoding and its readers.
#include <gtest/gtest.h>
#include <unistd.h>

#include "telemetry/consent.hpp"
#include "telemetry/spool.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace rec = quillmere::telemetry::recorder;
namespace consent = quillmere::telemetry::consent;
namespace spool = quillmere::telemetry::spool;
namespace fs = std::filesystem;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// Builds counts for one day and one action, with the remaining counters at zero.
rec::DayMap one_call(const std::string& day, const std::string& action = "t", std::uint64_t calls = 1) {
  rec::DayMap m;
  m[day].actions[action].calls = calls;
  return m;
}

// Returns the file names in the order list_pending gives them, which the tests compare as oldest
// first. value() throws if the listing failed, and so fails the test.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  const auto listed = spool::list_pending(dir);
  for (const auto& p : listed.value()) out.push_back(p.filename().string());
  return out;
}

TEST(Spool, DeltasAreNamedByDayProcessAndSequence) {
  TempDir dir;
  // An empty map writes no file and does not create the directory, and an absent directory then
  // lists as empty and counts 0 bytes.
  spool::write_delta(dir.path(), "2026-01-31", {}, "e");
  EXPECT_FALSE(fs::exists(spool::pending_dir(dir.path())));
  EXPECT_TRUE(names(dir.path()).empty());
  EXPECT_EQ(spool::pending_bytes(dir.path()), 0u);

  // The file is named after the day passed in, 2026-01-31, and not after the day of the counts
  // inside, 2026-01-30.
  spool::write_delta(dir.path(), "2026-01-31", one_call("2026-01-30"), "e");
  // A delta may be written without an epoch. The reader later removes files whose epoch is null.
  spool::write_delta(dir.path(), "2026-01-31", one_call("2026-01-30"), std::nullopt);
  const auto n = names(dir.path());
  ASSERT_EQ(n.size(), 2u);
  const std::string prefix = "2026-01-31-" + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(n[0].starts_with(prefix));
  ASSERT_TRUE(n[1].starts_with(prefix));
  // The number is parsed up to ".json". Other tests in this process may already have used up
  // sequence numbers, so what is checked is the step of one between the two files and not a
  // starting value.
  const auto seq = [&](const std::string& s) { return std::stoull(s.substr(prefix.size())); };
  EXPECT_EQ(seq(n[0]) + 1, seq(n[1]));
  EXPECT_EQ(quillmere::test::mode_of(spool::pending_dir(dir.path())), 0700u);
  // The full text is fixed because files outlive the process that wrote them: zero counters and
  // empty maps are written out too.
  EXPECT_EQ(quillmere::test::read_file(spool::pending_dir(dir.path()) / n[0]),
            R"({"epoch_id":"e","days":{"2026-01-30":{"actions":{"t":{"calls":1,"errors":0,"gated_calls":0}},)"
            R"("errors_by_class":{},"latency":{"le50":0,"le200":0,"le1000":0,"le5000":0,"gt5000":0},)"
            R"("approval":{"approved":0,"denied":0,"expired":0},"unknown_action_attempts":0}}})");
}

TEST(Spool, OnlyJsonFilesBelongAndOnlyDatedOnesCountAsDays) {
  TempDir dir;
  const fs::path p = spool::pending_dir(dir.path());
  // These are made large so that counting any of them would show: the 2 bytes expected below are
  // just the "{}" of x.json.
  for (const char* other : {".json", "delta.JSON", "2026-01-31-1-0.json.tmp", "notes.txt"})
    write_file(p / other, std::string(300000, 'x'));
  write_file(p / "x.json", "{}");
  // A name without a date still belongs to the spool if it ends in .json. It merely has no day.
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"x.json"});
  EXPECT_EQ(spool::pending_bytes(dir.path()), 2u);
  EXPECT_FALSE(spool::day_of_file(p / "x.json"));
  // The date must exist in the calendar: 2026-02-30 has the right shape and is still refused.
  EXPECT_FALSE(spool::day_of_file(p / "2026-02-30-1-0.json"));
  EXPECT_EQ(spool::day_of_file(p / "2026-02-28-1-0.json"), "2026-02-28");
  // The limits leave the foreign files alone.
  spool::write_delta(dir.path(), "2026-01-31", one_call("2026-01-31"), "e");
  EXPECT_TRUE(fs::exists(p / "notes.txt"));
  EXPECT_TRUE(fs::exists(p / "x.json"));
}

TEST(Spool, TheDayLimitDropsTheOldestDaysFiles) {
  TempDir dir;
  const fs::path p = spool::pending_dir(dir.path());
  // Fills the spool with one file for each of 31 days, the most it keeps.
  for (int d = 1; d <= 31; ++d) {
    char day[16];
    std::snprintf(day, sizeof day, "2026-01-%02d", d);
    write_file(p / (std::string(day) + "-9-0.json"), "{}");
  }
  // A second file for the oldest day shows that the limit works by days and not by files.
  write_file(p / "2026-01-01-9-1.json", "{}");
  // 31 + 1 + 1 = 33 files, but the new one shares its day with an existing file, so nothing is
  // dropped.
  spool::write_delta(dir.path(), "2026-01-31", one_call("2026-01-31"), "e");  // still 31 days
  EXPECT_EQ(names(dir.path()).size(), 33u);
  // The new day pushes out 2026-01-01 with both of its files: 33 + 1 - 2 = 32.
  spool::write_delta(dir.path(), "2026-02-01", one_call("2026-02-01"), "e");  // a 32nd day
  const auto n = names(dir.path());
  EXPECT_EQ(n.size(), 32u);
  EXPECT_EQ(n.front(), "2026-01-02-9-0.json");
}

TEST(Spool, TheByteLimitDropsOldestFilesUntilItFits) {
  // One round fills the spool exactly to the limit and the other goes one byte over.
  for (const std::uint64_t total : {spool::kMaxSpoolBytes, spool::kMaxSpoolBytes + 1}) {
    TempDir dir;
    const auto delta = one_call("2026-01-31");
    // The size of the delta is worked out beforehand with the same epoch text, so that 100 +
    // (total - own - 100) + own comes to exactly total once it is written.
    const std::uint64_t own = spool::encode_delta("e", delta).size();
    const fs::path p = spool::pending_dir(dir.path());
    write_file(p / "2026-01-01-9-0.json", std::string(100, 'x'));
    write_file(p / "2026-01-02-9-0.json", std::string(total - own - 100, 'y'));
    spool::write_delta(dir.path(), "2026-01-31", delta, "e");
    const auto n = names(dir.path());
    // The limit is inclusive: a spool of exactly kMaxSpoolBytes keeps its three files.
    if (total == spool::kMaxSpoolBytes) {
      EXPECT_EQ(n.size(), 3u);
    } else {
      // The oldest file goes first, and that is enough.
      ASSERT_EQ(n.size(), 2u);
      EXPECT_EQ(n[0], "2026-01-02-9-0.json");
    }
  }
}

TEST(SpoolReader, MergesTheCurrentEpochAndRemovesWhatCanNeverBeSent) {
  TempDir dir;
  // Opens an epoch, whose id the files below need in order to count as current.
  ASSERT_EQ(consent::advance_observation(dir.path(), 1'769'817'600), consent::ConsentState::delayed);
  const std::string current = *consent::current_epoch_id(dir.path());
  const fs::path p = spool::pending_dir(dir.path());
  // The unknown member "extra" must be skipped, and counters that are not named count as zero.
  const std::string day = R"("2026-01-30":{"actions":{"t":{"calls":2}},"extra":{"a":[1]}})";
  write_file(p / "a-1.json", R"({"epoch_id":")" + current + R"(","days":{)" + day + "}}");
  // 2026-02-30 is no real date. That day is left out, while the rest of the file is still merged.
  write_file(p / "a-2.json", R"({"epoch_id":")" + current +
                                 R"(","days":{"2026-01-30":{"actions":{"t":{"calls":3,"errors":1}}},"2026-02-30":{"unknown_action_attempts":4}}})");
  // The b files parse but have no epoch or another one, and the c files are malformed: cut short,
  // not UTF-8, with a repeated member, or with a negative count. None of them could become valid
  // later.
  const struct {
    const char* name;
    std::string text;
  } removed[] = {
      {"b-null.json", R"({"epoch_id":null,"days":{)" + day + "}}"},
      {"b-missing.json", R"({"days":{)" + day + "}}"},
      {"b-old.json", R"({"epoch_id":"old","days":{)" + day + "}}"},
      {"c-invalid.json", "{"},
      {"c-utf8.json", "{\"epoch_id\":\"\xFF\"}"},
      {"c-dup.json", R"({"epoch_id":")" + current + R"(","days":{"2026-01-30":{"actions":{"t":{"calls":1,"calls":2}}}}})"},
      {"c-negative.json", R"({"epoch_id":")" + current + R"(","days":{"2026-01-30":{"latency":{"le50":-1}}}})"},
  };
  for (const auto& r : removed) write_file(p / r.name, r.text);

  // Peeking comes first because read_pending deletes files. Both must arrive at the same counts.
  const auto peeked = spool::peek_pending(dir.path());
  // Two good files and seven bad ones.
  EXPECT_EQ(names(dir.path()).size(), 9u);  // peeking touches nothing
  const auto read = spool::read_pending(dir.path());
  EXPECT_EQ(read.days, peeked);
  ASSERT_EQ(read.days.size(), 1u);
  // 2 + 3 = 5 calls and 0 + 1 = 1 error, added up over the two files.
  EXPECT_EQ(read.days.at("2026-01-30").actions.at("t"), (rec::ActionCounters{5, 1, 0}));
  // The merged files are reported and stay on disk, so the caller can delete exactly these once an
  // upload has been accepted.
  EXPECT_EQ(read.merged_files, (std::vector<fs::path>{p / "a-1.json", p / "a-2.json"}));
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"a-1.json", "a-2.json"}));

  // An installation without a spool directory reads as empty and not as a failure.
  TempDir empty;
  EXPECT_TRUE(spool::read_pending(empty.path()).days.empty());
  EXPECT_TRUE(spool::peek_pending(empty.path()).empty());
}

}  // namespace

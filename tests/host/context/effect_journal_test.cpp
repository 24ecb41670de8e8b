/*
 * Drives the effect journal through a temporary directory and compares the exact bytes and file
 * names it leaves on disk. A pending record is written before an outcome is known; events are then
 * added beside it under the same dispatch id, and the report joins the two. Some recorders also
 * remove the pending record, while an unknown outcome keeps it listed until an operator
 * acknowledges it. The expected paths are built here from the id, so the on-disk layout is part of
 * what is checked. The last test runs a separate program under strace, because the order of system
 * calls cannot be seen from the files.
 */
#include "host/context/effect_journal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "host/stats/store.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace quillmere::test {
namespace {

namespace ej = host::context::effect_journal;

const std::string kId1(32, 'a');
const std::string kId2(32, 'b');
const std::string kDigest(64, 'd');

// Each test gets a new fixture object and so an empty journal. The path helpers do no checking of
// the id, which lets tests plant corrupt files under names the journal would read.
class EffectJournalTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  std::filesystem::path dir() const { return tmp_.path() / "effect-journal"; }
  std::filesystem::path pending(const std::string& id) const { return dir() / "pending" / (id + ".json"); }
  std::filesystem::path event(const std::string& id, std::string_view kind) const {
    return dir() / "events" / (id + "-" + std::string(kind) + ".json");
  }
};

TEST_F(EffectJournalTest, DispatchIdForms) {
  EXPECT_TRUE(ej::valid_dispatch_id(kId1));
  EXPECT_TRUE(ej::valid_dispatch_id("disp-fallback-0000abcd-" + std::string(32, '0')));
  // The last non-empty case has the same 55 characters in total as the valid fallback form, 22 +
  // 33 against 23 + 32, so a length check alone would let it through; it fails for the missing
  // hyphen.
  for (const std::string& bad : {std::string(31, 'a'), std::string(32, 'A'), std::string("../../approval/learned_policies"),
                                "disp-fallback-0000abcd" + std::string(33, '0'), std::string()})
    EXPECT_FALSE(ej::valid_dispatch_id(bad)) << bad;
}

TEST_F(EffectJournalTest, PendingEventAndReport) {
  ASSERT_TRUE(ej::write_pending(dir(), kId1, kDigest, 3));
  // The text is compared byte for byte, so key order matters: the pending record keeps id, digest,
  // count, while events below come out in alphabetical order.
  EXPECT_EQ(read_file(pending(kId1)), R"({"dispatch_id":")" + kId1 + R"(","plan_digest":")" + kDigest + R"(","count":3})");
  ej::write_preview(dir(), kId1, "psa", "psa_close", kDigest, 3);
  EXPECT_EQ(read_file(event(kId1, "preview")), R"({"count":3,"dispatch_id":")" + kId1 +
                                                   R"(","kind":"preview","plan_digest":")" + kDigest +
                                                   R"(","plugin":"psa","tool":"psa_close"})");
  // This adds an event but must leave the pending record in place, or kId1 would be absent from
  // the report below.
  ej::record_cancel_unknown(dir(), kId1, kDigest, 3);
  // A missing digest or count is written as null, whereas plugin and tool are left out altogether.
  ej::write_event(dir(), "errored", kId1, "plugin_error", std::nullopt, std::nullopt);
  EXPECT_EQ(read_file(event(kId1, "errored")),
            R"({"count":null,"dispatch_id":")" + kId1 + R"(","kind":"errored","plan_digest":null,"reason_class":"plugin_error"})");
  // A second pending, nothing else known about it; a leftover temporary and a corrupt file are not listed.
  ASSERT_TRUE(ej::write_pending(dir(), kId2, kDigest, 0));
  write_file(dir() / "pending" / "x.json.tmp", "{}");
  // The name is a valid id, so the file is passed over because its body does not parse.
  write_file(dir() / "pending" / (std::string(32, 'c') + ".json"), "{");

  const auto report = ej::list(dir());
  ASSERT_EQ(report.size(), 2u);
  // Both cancel_unknown and errored exist for kId1. The errored file was written later, so the
  // choice does not follow writing order.
  EXPECT_EQ(report[0].last_event, "cancel_unknown");  // first in the fixed order
  EXPECT_EQ(report[0].reason_class, "unknown_after_timeout");
  // Plugin and tool come from the preview event and the reason from the outcome event, so this
  // line needs both files to be joined.
  EXPECT_EQ(ej::unresolved_summary(report[0]),
            "psa/psa_close — 3 target(s) — unknown_after_timeout (dispatch " + kId1 + ")");
  EXPECT_EQ(ej::unresolved_summary(report[1]), "unknown tool — 0 target(s) — outcome not recorded (dispatch " + kId2 + ")");
  // Unlike the event files, this JSON omits unknown fields instead of writing null.
  EXPECT_EQ(boost::json::serialize(ej::outcome_json({report[1]})),
            R"([{"count":0,"dispatch_id":")" + kId2 + R"(","plan_digest":")" + kDigest + R"("}])");

  // An unparsable outcome file is passed over.
  write_file(event(kId1, "cancel_unknown"), "{oops");
  EXPECT_EQ(ej::list(dir())[0].last_event, "errored");
}

TEST_F(EffectJournalTest, RecordersRemoveThePending) {
  ASSERT_TRUE(ej::write_pending(dir(), kId1, kDigest, 1));
  // A blocked call is known not to be in doubt, so one call both writes the event and drops the
  // pending record.
  ej::record_blocked(dir(), kId1, "effect_drift", kDigest, 1);
  EXPECT_FALSE(std::filesystem::exists(pending(kId1)));
  EXPECT_TRUE(std::filesystem::exists(event(kId1, "blocked")));
  ej::remove_pending(dir(), kId1);  // already gone: ignored
}

// A process stopped between the row's commit and the pending record's
// removal leaves both: the call ran to its end and has its row, so its record
// is settled (removed), not reported as an effect that may or may not have run.
TEST_F(EffectJournalTest, APendingWhoseCallHasItsRowIsSettled) {
  // This id gets a row but no pending record, and a third row has no id at all; neither may
  // disturb the match for kId1.
  const std::string other(32, 'e');
  for (const auto& id : {kId1, kId2}) ASSERT_TRUE(ej::write_pending(dir(), id, kDigest, 1));
  {
    // The store is opened on the parent of the journal directory, yet list below is given only
    // dir(). The inner block ends the handle's life before the report is made.
    auto journal = host::stats::store::open_journal(tmp_.path());
    ASSERT_TRUE(journal);
    std::vector<host::stats::store::JournalRow> rows(3);
    const std::optional<std::string> ids[] = {kId1, other, std::nullopt};
    for (std::size_t k = 0; k < rows.size(); ++k) {
      rows[k].ts_ms = 1;
      rows[k].session_id = "s";
      rows[k].tool = "psa_close";
      rows[k].outcome = "ok";
      rows[k].dispatch_id = ids[k];
    }
    ASSERT_EQ(host::stats::store::insert_batch(**journal, rows, std::nullopt, 0).value(), 3u);
  }
  // Listing changes the disk: it removes the settled record of kId1 as well as leaving it out of
  // the result.
  const auto report = ej::list(dir());
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].dispatch_id, kId2);
  EXPECT_FALSE(std::filesystem::exists(pending(kId1)));
  EXPECT_TRUE(std::filesystem::exists(pending(kId2)));
}

TEST_F(EffectJournalTest, Acknowledge) {
  ASSERT_TRUE(ej::write_pending(dir(), kId1, kDigest, 2));
  // Count and digest are carried from the pending record into the event, so they must be read
  // before the record is removed.
  ASSERT_TRUE(ej::acknowledge(dir(), kId1));
  EXPECT_FALSE(std::filesystem::exists(pending(kId1)));
  EXPECT_EQ(read_file(event(kId1, "operator_acked")),
            R"({"count":2,"dispatch_id":")" + kId1 +
                R"(","kind":"operator_acked","plan_digest":")" + kDigest + R"(","reason_class":"operator_verified_vendor"})");
  // Acknowledging twice is an error, and the first event is what remains as evidence.
  EXPECT_EQ(ej::acknowledge(dir(), kId1).error(),
            "no unresolved pending for dispatch_id \"" + kId1 + "\" (already acked, or never pending)");
  // A corrupt pending named explicitly is still removed, with nulls.
  write_file(pending(kId2), "garbage");
  ASSERT_TRUE(ej::acknowledge(dir(), kId2));
  EXPECT_NE(read_file(event(kId2, "operator_acked")).find(R"("count":null)"), std::string::npos);
  EXPECT_EQ(ej::acknowledge_all(dir()).value(), 0u);
}

// An operator-supplied id never reaches a path outside the journal.
TEST_F(EffectJournalTest, PathLikeIdsTouchNothing) {
  const auto cfg = tmp_.path();
  std::filesystem::create_directories(cfg / "approval");
  // From the pending directory, "../../approval/learned_policies" plus ".json" resolves to this
  // very file. The copy without a suffix covers a path built without one.
  write_file(cfg / "approval" / "learned_policies.json", "{}");
  write_file(cfg / "approval" / "learned_policies", "{}");
  ASSERT_TRUE(ej::write_pending(dir(), kId1, kDigest, 1));
  // The second id would resolve to the genuine record of kId1, so a check limited to leaving the
  // journal directory would not be enough.
  for (const std::string& id : {std::string("../../approval/learned_policies"), "../pending/" + kId1, kId1 + "/x"}) {
    auto r = ej::acknowledge(dir(), id);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().starts_with("no unresolved pending for dispatch_id \"")) << r.error();
    EXPECT_FALSE(ej::write_pending(dir(), id, kDigest, 1)) << id;
    ej::write_event(dir(), "blocked", id, "x", std::nullopt, std::nullopt);
    ej::remove_pending(dir(), id);
  }
  EXPECT_EQ(read_file(cfg / "approval" / "learned_policies.json"), "{}");
  EXPECT_EQ(read_file(cfg / "approval" / "learned_policies"), "{}");
  EXPECT_TRUE(std::filesystem::exists(pending(kId1)));
  // Refused ids must not even cause the events directory to be created.
  EXPECT_FALSE(std::filesystem::exists(dir() / "events"));
}

TEST(EffectJournalDurability, FileFsyncRenameThenDirectoryFsync) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  TempDir tmp;
  const auto log = tmp.path() / "trace";
  // The -y option prints the path behind each descriptor, which the fsync matching below depends
  // on; -f also follows child processes and threads.
  auto r = run_process({"/usr/bin/strace", "-f", "-y", "-e", "trace=fsync,rename", "-o", log.string(),
                        EFFECT_JOURNAL_DRIVER, (tmp.path() / "ej").string(), kId1, kDigest, "1"});
  if (r.status != 0 && r.err.find("ptrace") != std::string::npos) GTEST_SKIP() << "ptrace not permitted: " << r.err;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::ifstream in(log);
  std::vector<std::string> calls;
  for (std::string line; std::getline(in, line);) {
    if (line.find("/ej/pending") == std::string::npos) continue;
    // The closing ">" ends the path printed for a descriptor, so "/ej/pending>" matches the
    // directory itself and not a file inside it.
    if (line.find("fsync(") != std::string::npos && line.find(".json.tmp>") != std::string::npos)
      calls.push_back("fsync file");
    else if (line.find("rename(") != std::string::npos)
      calls.push_back("rename");
    else if (line.find("fsync(") != std::string::npos && line.find("/ej/pending>") != std::string::npos)
      calls.push_back("fsync dir");
  }
  // Renaming before the file is synced could expose a final name with incomplete content after a
  // crash, and without the directory sync the rename itself could be lost. Extra or repeated calls
  // fail too.
  EXPECT_EQ(calls, (std::vector<std::string>{"fsync file", "rename", "fsync dir"})) << read_file(log);
}

}  // namespace
}  // namespace quillmere::test

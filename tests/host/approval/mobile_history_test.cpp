// The approval history and reject notes: line reading rules, profile
// filtering and limits, files past the whole-file record cap, concurrent
// appends from several processes, and the notes' files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "host/approval/mobile_store.hpp"
#include "host/approval/requests_feed.hpp"
#include "host/identity/identity.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ms = quillmere::host::approval::mobile_store;
namespace json = boost::json;
using quillmere::test::TempDir;
using quillmere::test::read_file;
using quillmere::test::write_file;

ms::ApprovalHistoryEntry entry(std::string request_id, std::string profile = "p1") {
  ms::ApprovalHistoryEntry e;
  e.request_id = std::move(request_id);
  e.profile_id = std::move(profile);
  e.host_instance = "hst_X";
  e.plugin = "psa";
  e.action = "close_ticket";
  e.risk_class = "WRITE";
  e.summary = "Close \"ticket\" 5 — ok";
  e.params_preview = "{\"id\":5}";
  e.outcome = "approved";
  e.device_id = "dev-1";
  e.verdict_id = "ver-1";
  e.created_at = "2026-01-31T08:05:09.000Z";
  e.decided_at = "2026-01-31T08:06:09.000Z";
  e.params_hash = std::string(64, '0');
  e.payload_hash = std::string(64, 'b');
  e.attestation = ms::VerdictAttestation{"sig", "ES256", "approve", "t", "n", std::nullopt, 2};
  e.payload_canonical = "{}";
  return e;
}

std::vector<std::string> ids(const std::vector<ms::ApprovalHistoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.request_id);
  return out;
}

class History : public ::testing::Test {
 protected:
  TempDir dir;
  ms::MobileStore store = *ms::open(dir.path());
  fs::path file = dir / "mobile_app" / "history.jsonl";
  std::string line(const ms::ApprovalHistoryEntry& e) { return json::serialize(ms::history_entry_object(e)); }
};

TEST_F(History, AppendsCompactLinesAndReadsThemBackNewestFirst) {
  auto empty = ms::read_history(store, "p1", 50);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(ms::append_history(store, entry("r1")));
  EXPECT_EQ(quillmere::test::mode_of(file), 0600u);
  ASSERT_TRUE(ms::append_history(store, entry("q1", "p2")));
  auto bare = entry("r2");
  bare.params_preview.clear();
  bare.payload_canonical.clear();
  bare.attestation->reason.reset();
  ASSERT_TRUE(ms::append_history(store, bare));
  ASSERT_TRUE(ms::append_history(store, entry("r3")));

  const std::string text = read_file(file);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  EXPECT_TRUE(text.starts_with(R"({"schema_version":1,"request_id":"r1","profile_id":"p1","host_instance":"hst_X",)"));
  const std::string bare_line = line(bare);
  EXPECT_EQ(bare_line.find("params_preview"), std::string::npos);
  EXPECT_EQ(bare_line.find("payload_canonical"), std::string::npos);
  EXPECT_EQ(bare_line.find("\"reason\""), std::string::npos);

  auto all = ms::read_history(store, "p1", 50);
  ASSERT_TRUE(all);
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"r3", "r2", "r1"}));
  EXPECT_EQ((*all)[1], bare);
  EXPECT_EQ((*all)[2], entry("r1"));
  EXPECT_EQ(ids(*ms::read_history(store, "p1", 1)), std::vector<std::string>{"r3"});
  EXPECT_TRUE(ms::read_history(store, "p1", 0)->empty());
  EXPECT_EQ(ids(*ms::read_history(store, "p2", 50)), std::vector<std::string>{"q1"});
  EXPECT_TRUE(ms::read_history(store, "p", 50)->empty());

  // The request summaries are the history entries, written unchanged.
  auto summaries = quillmere::host::approval::requests_feed::request_summary_json(*all);
  EXPECT_EQ(json::serialize(summaries.at(0)), line(entry("r3")));
}

TEST_F(History, DamagedAndForeignLinesAreSkipped) {
  const std::string good = line(entry("good"));
  std::string twice = line(entry("twice"));
  twice.insert(1, "\"outcome\":\"denied\",");
  json::object no_outcome = ms::history_entry_object(entry("no_outcome"));
  no_outcome.erase("outcome");
  std::string extra = line(entry("extra"));
  extra.insert(1, "\"future\":[1,2],");
  json::object minimal = ms::history_entry_object(entry("minimal"));
  minimal.erase("record_format_version");
  minimal.erase("verdict_id");
  minimal["device_id"] = nullptr;
  minimal["attestation"] = nullptr;
  json::object att_v1 = ms::history_entry_object(entry("att_v1"));
  att_v1["attestation"].as_object().erase("schema_version");
  std::string text = good + "\n" + "\n" + "   \n" + twice + "\n" + json::serialize(no_outcome) + "\n";
  for (const char* sv : {"-1", "1.5", "4294967296"}) {
    std::string bad = line(entry(std::string("sv") + sv));
    bad.replace(bad.find("\"schema_version\":1"), 18, std::string("\"schema_version\":") + sv);
    text += bad + "\n";
  }
  text += extra + "\r\n" + json::serialize(minimal) + "\n" + json::serialize(att_v1) + "\n" + good + " x\n";
  text += good.substr(0, good.size() / 2);  // a truncated last line
  write_file(file, text);
  auto read = ms::read_history(store, "p1", 50);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(ids(*read), (std::vector<std::string>{"att_v1", "minimal", "extra", "good"}));
  EXPECT_EQ((*read)[0].attestation->schema_version, 1u);
  EXPECT_EQ((*read)[1].record_format_version, 0u);
  EXPECT_FALSE((*read)[1].device_id);
  EXPECT_FALSE((*read)[1].verdict_id);
  EXPECT_FALSE((*read)[1].attestation);
  EXPECT_EQ((*read)[3].record_format_version, 1u);

  write_file(file, good + "\n" + line(entry("bad\xff")) + "\n" + good + "\n");
  auto not_utf8 = ms::read_history(store, "p1", 1);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().text(), "stream did not contain valid UTF-8");
}

// A line records the person who held the profile when it was written; it is
// shown while that person is still there (also to someone the profile went to
// since), and hidden once they are deleted, also when a person is created
// again under their id. Lines naming nobody read as they always did.
TEST_F(History, LinesOfAPersonDeletedSinceAreNotShown) {
  namespace qi = quillmere::host::identity;
  auto people = qi::IdentityStore::open(dir.path()).value();
  const auto make = [&](const char* id, std::optional<std::string> stamp) {
    qi::Identity person;
    person.incarnation = stamp;
    ASSERT_TRUE(people.create(id, person));
    if (!stamp) {  // a person written before stamps existed
      person.incarnation = std::nullopt;
      ASSERT_TRUE(people.save(id, person));
    }
  };
  make("alice", "a2");     // created again: the lines stamped a1 were the earlier alice's
  make("bob", "b1");       // the profile's next holder, alive
  make("legacy", std::nullopt);
  make("damaged", "d1");
  write_file(people.path_of("damaged"), "not = [toml");
  struct Case {
    const char* request;
    std::optional<std::string> person;
    std::optional<std::string> stamp;
    bool shown;
  };
  const Case cases[] = {
      {"nobody-held-it", std::nullopt, std::nullopt, true},
      {"alice-now", "alice", "a2", true},
      {"alice-earlier", "alice", "a1", false},
      {"alice-earlier-unstamped", "alice", std::nullopt, false},
      {"bob", "bob", "b1", true},
      {"bob-stampless-line", "bob", std::nullopt, false},
      {"gone", "carol", "c1", false},
      {"legacy-unstamped", "legacy", std::nullopt, true},
      {"legacy-stamped-line", "legacy", "l1", false},
      {"damaged-record", "damaged", "d1", false},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    auto e = entry(c.request);
    e.identity_id = c.person;
    e.identity_incarnation = c.stamp;
    ASSERT_TRUE(ms::append_history(store, e));
    if (c.shown) expected.insert(expected.begin(), c.request);
  }
  auto read = ms::read_history(store, "p1", 50);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(ids(*read), expected);
  // The person is kept in the file only, and is read back with the line.
  const std::string text = read_file(file);
  EXPECT_NE(text.find("\"identity_incarnation\":\"a2\""), std::string::npos);
  EXPECT_EQ(json::serialize(ms::history_entry_object((*read)[0])).find("identity"), std::string::npos);
  const auto alice_now = std::find_if(read->begin(), read->end(), [](const auto& e) { return e.request_id == "alice-now"; });
  ASSERT_NE(alice_now, read->end());
  EXPECT_EQ(alice_now->identity_id, "alice");
  EXPECT_EQ(alice_now->identity_incarnation, "a2");

  // A line hidden by its person does not take a place under the limit, and
  // a later line of the same request by a living person still shows it.
  auto later = entry("alice-earlier");
  later.outcome = "withdrawn";
  later.identity_id = "bob";
  later.identity_incarnation = "b1";
  ASSERT_TRUE(ms::append_history(store, later));
  auto newest = ms::read_history(store, "p1", 1);
  ASSERT_TRUE(newest);
  ASSERT_EQ(ids(*newest), std::vector<std::string>{"alice-earlier"});
  EXPECT_EQ((*newest)[0].outcome, "withdrawn");
}

TEST_F(History, ProfileIdsThatNeedEscapesAndEscapedLinesAreMatchedExactly) {
  // Lines written by another writer may spell the profile with escapes.
  std::string escaped = line(entry("escaped"));
  escaped.replace(escaped.find("\"profile_id\":\"p1\""), 17, "\"profile_id\":\"\\u0070\\u0031\"");
  write_file(file, line(entry("plain")) + "\n" + escaped + "\n" + line(entry("p10", "p10")) + "\n");
  EXPECT_EQ(ids(*ms::read_history(store, "p1", 50)), (std::vector<std::string>{"escaped", "plain"}));
  ASSERT_TRUE(ms::append_history(store, entry("quoted", "a\"b")));
  EXPECT_EQ(ids(*ms::read_history(store, "a\"b", 50)), std::vector<std::string>{"quoted"});
}

// One request is one item, read from its newest line; its older lines (a
// verdict's line followed by the line of its withdrawal or abandonment, as
// files written before carry them, in either order) fold into it: one
// outcome naming both, and the verdict's id, device and attestation kept.
TEST_F(History, TheLinesOfOneRequestAreOneItem) {
  const auto ended = [&](std::string id, std::string outcome) {
    auto e = entry(std::move(id));
    e.outcome = std::move(outcome);
    e.device_id.reset();
    e.verdict_id.reset();
    e.attestation.reset();
    return e;
  };
  const auto decided = [&](std::string id, std::string outcome) {
    auto e = entry(std::move(id));
    e.outcome = std::move(outcome);
    return e;
  };
  struct Case {
    const char* id;
    std::vector<ms::ApprovalHistoryEntry> lines;  // oldest first
    const char* outcome;
    bool verdict_kept;
  };
  const Case cases[] = {
      {"withdrawn_after", {decided("withdrawn_after", "approved"), ended("withdrawn_after", "approved, withdrawn")},
       "approved, withdrawn", true},
      {"abandoned_after", {decided("abandoned_after", "approved"), ended("abandoned_after", "abandoned")},
       "approved, abandoned", true},
      {"verdict_after", {ended("verdict_after", "denied, withdrawn"), decided("verdict_after", "denied")},
       "denied, withdrawn", true},
      {"whole", {decided("whole", "approved"), decided("whole", "approved, withdrawn")}, "approved, withdrawn", true},
      {"alone", {ended("alone", "withdrawn")}, "withdrawn", false},
  };
  std::string text;
  for (const auto& c : cases)
    for (const auto& l : c.lines) text += line(l) + "\n";
  text += line(entry("other")) + "\n";
  write_file(file, text);
  auto read = ms::read_history(store, "p1", 50);
  ASSERT_TRUE(read);
  EXPECT_EQ(ids(*read), (std::vector<std::string>{"other", "alone", "whole", "verdict_after", "abandoned_after",
                                                  "withdrawn_after"}));
  for (const auto& c : cases) {
    auto it = std::find_if(read->begin(), read->end(), [&](const auto& e) { return e.request_id == c.id; });
    ASSERT_NE(it, read->end()) << c.id;
    EXPECT_EQ(it->outcome, c.outcome) << c.id;
    EXPECT_EQ(it->verdict_id.has_value(), c.verdict_kept) << c.id;
    EXPECT_EQ(it->device_id.has_value(), c.verdict_kept) << c.id;
    EXPECT_EQ(it->attestation.has_value(), c.verdict_kept) << c.id;
  }
  // The limit counts items, not lines, and an item at its edge is whole: the
  // verdict line of "abandoned_after" lies past the point where the fifth
  // item was found.
  EXPECT_EQ(ids(*ms::read_history(store, "p1", 3)), (std::vector<std::string>{"other", "alone", "whole"}));
  auto five = ms::read_history(store, "p1", 5);
  ASSERT_TRUE(five);
  ASSERT_EQ(five->size(), 5u);
  EXPECT_EQ(five->back().request_id, "abandoned_after");
  EXPECT_EQ(five->back().outcome, "approved, abandoned");
  EXPECT_TRUE(five->back().verdict_id.has_value());

  // Past the limit, lines are looked at before any parse; those of the item
  // kept fold in however their request id is spelled (spaces around the
  // colon, escapes), and a line naming the id inside another member only
  // does not.
  const auto spelled = [&](std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  auto named_in_summary = decided("edge_other", "denied");
  named_in_summary.summary = R"("request_id":"edge")";
  for (const auto& [how, verdict_line] : {
           std::pair{"spaces", spelled(line(decided("edge", "approved")), R"("request_id":"edge")",
                                       "\"request_id\" :\t \"edge\"")},
           std::pair{"escapes", spelled(line(decided("edge", "approved")), R"("request_id":"edge")",
                                        R"("request_id":"\u0065dge")")},
       }) {
    SCOPED_TRACE(how);
    write_file(file, verdict_line + "\n" + line(named_in_summary) + "\n" + line(ended("edge", "abandoned")) + "\n");
    auto one = ms::read_history(store, "p1", 1);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(one->front().outcome, "approved, abandoned");
    EXPECT_TRUE(one->front().verdict_id.has_value());
  }
}

TEST_F(History, ConcurrentAppendsFromEightProcessesLoseNoLine) {
  std::vector<std::thread> threads;
  std::vector<int> status(8, -1);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      status[static_cast<std::size_t>(i)] =
          quillmere::test::run_process({MOBILE_STORE_DRIVER, "history", dir.path().string(), "500",
                                        "w" + std::to_string(i)})
              .status;
    });
  for (auto& t : threads) t.join();
  for (int s : status) ASSERT_EQ(s, 0);
  // About 20 MB: well past the 4 MiB cap of the whole-file record reader.
  EXPECT_GT(fs::file_size(file), 8u * 1024 * 1024);
  auto all = ms::read_history(store, "race", 10000);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->size(), 4000u);
  const auto all_ids = ids(*all);
  std::set<std::string> unique(all_ids.begin(), all_ids.end());
  EXPECT_EQ(unique.size(), 4000u);
  EXPECT_EQ(ms::read_history(store, "race", 50)->size(), 50u);
}

TEST_F(History, RejectNotes) {
  ms::RejectNote note{1, "apr_1", "dev-1", "binding_mismatch", "nonce differs", "2026-01-31T08:05:09.000Z"};
  ASSERT_TRUE(ms::write_reject_note(store, note));
  const fs::path path = dir / "mobile_app" / "rejects" / "apr_1.json";
  EXPECT_EQ(read_file(path),
            "{\n  \"schema_version\": 1,\n  \"request_id\": \"apr_1\",\n  \"device_id\": \"dev-1\",\n"
            "  \"error_class\": \"binding_mismatch\",\n  \"detail\": \"nonce differs\",\n"
            "  \"at\": \"2026-01-31T08:05:09.000Z\"\n}");
  EXPECT_EQ(quillmere::test::mode_of(path), 0600u);
  note.error_class = "expired";
  ASSERT_TRUE(ms::write_reject_note(store, note));
  EXPECT_EQ(**ms::read_reject_note(store, "apr_1"), note);

  note.request_id = std::string(128, 'Z');
  EXPECT_TRUE(ms::write_reject_note(store, note));
  for (std::string id : {std::string(), std::string(129, 'a'), std::string("a.b"), std::string("a/b"),
                         std::string("\xc3\xa9")}) {
    note.request_id = id;
    auto w = ms::write_reject_note(store, note);
    ASSERT_FALSE(w) << id;
    EXPECT_EQ(w.error().text(), "unsafe request_id");
    EXPECT_FALSE(*ms::read_reject_note(store, id));
  }
  write_file(path, R"({"schema_version":1,"request_id":"r","device_id":"d","error_class":"c","detail":"x","at":"t","more":1})");
  EXPECT_TRUE(*ms::read_reject_note(store, "apr_1"));
}

}  // namespace

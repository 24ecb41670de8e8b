/*
 * Checks how recall advisories turn into version blocks that stay in force. The first tests parse
 * ranges and block lists and pin the layout of the state file. The fixture tests then follow one
 * path: load a state, offer it a signed advisory, and load again to see what reached the disk. The
 * state file holds the last advisory and the merged blocks, the sentinel records that a state once
 * existed, and an optional guard carries blocks and the highest sequence from one load to the
 * next. A state that cannot be verified is reported as FailClosed, with whichever blocks can still
 * be recovered.
 */
#include "host/plugins/store/recall.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <memory>

#include "host/secrets/secrets_broker.hpp"
#include "host/plugins/store/store.hpp"
#include "tests/support/recall_signer.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace recall = quillmere::host::plugins::store::recall;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;

using quillmere::test::advisory;
using quillmere::test::RecallSigner;

// A fixed clock keeps the tests independent of the real time, and the expected messages spell out
// values derived from it, so changing it means changing those texts too.
constexpr std::int64_t kRecallNow = 1'800'000'000;
const std::string kBlockA = R"([{"kind":"plugin","id":"acme","range":"1.0.0..1.2.0","reason":"CVE-1"}])";
// The second block uses the positional array form and gives no reason, so it is read with an empty
// one.
const std::string kBlockAB =
    R"([{"kind":"plugin","id":"acme","range":"1.0.0..1.2.0","reason":"CVE-1"},["plugin","beta","*"]])";

// ---- ranges and queries ----------------------------------------------------------------------

TEST(RecallRanges, SyntaxAndMembership) {
  struct Case {
    const char* range;
    const char* version;
    bool blocked;
  };
  // Both ends of a range are included: 1.0.0..2.0.0 blocks 2.0.0 but not 2.0.1. An open end has no
  // limit on that side, the pre-release 1.5.0-rc1 falls between the bounds, and a version that
  // cannot be parsed is not blocked by a bounded range.
  const std::vector<Case> cases = {
      {"1.2.3", "1.2.3", true},         {"1.2.3", "1.2.4", false},       {"1.0.0..2.0.0", "2.0.0", true},
      {"1.0.0..2.0.0", "2.0.1", false}, {"..1.5.0", "0.0.1", true},      {"1.5.0..", "99.0.0", true},
      {"1.5.0..", "1.4.9", false},      {"*", "7.7.7", true},            {"1.0.0..2.0.0", "1.5.0-rc1", true},
      {"1.0.0..2.0.0", "garbage", false},
  };
  for (const auto& c : cases) {
    auto r = recall::parse_range(c.range);
    ASSERT_TRUE(r) << c.range;
    const std::vector<recall::RecallBlock> blocks = {{"plugin", "acme", "why", c.range, *r}};
    EXPECT_EQ(recall::blocked_reason(blocks, "plugin", "acme", c.version).has_value(), c.blocked)
        << c.range << " " << c.version;
    // The same version under another id or another kind must not match, whatever the range says.
    EXPECT_FALSE(recall::blocked_reason(blocks, "plugin", "beta", c.version)) << c.range;
    EXPECT_FALSE(recall::blocked_reason(blocks, "tool", "acme", c.version)) << c.range;
  }
  // A range needs at least one bound, full three-part versions, and no prefix, trailing space or
  // third dot.
  for (const char* bad : {"", "..", "1.2", "1.2.3..x", "1.2.3...2.0.0", "v1.2.3", "1.2.3 "})
    EXPECT_FALSE(recall::parse_range(bad)) << bad;
}

TEST(RecallRecords, BlockLists) {
  // The parsed node is dereferenced unchecked, so these inputs must be valid JSON; the faults
  // under test lie in the record, not in the syntax.
  auto parse_p = [](std::string_view text) {
    auto node = quillmere::common::record::parse_json(text);
    return recall::parse_persisted_blocks(*node);
  };
  auto parse_a = [](std::string_view text) {
    auto node = quillmere::common::record::parse_json(text);
    return recall::parse_advisory_blocks(*node);
  };
  auto p = parse_p(R"([{"kind":"plugin","id":"a","range":"*","advisory_sequence":3,"kid":"k","x":[1]}])");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->at(0).reason, "");
  // A missing field is reported at the closing brace, column 61 here, because the object has to be
  // read to its end before the absence is certain.
  EXPECT_EQ(parse_p(R"([{"kind":"plugin","id":"a","range":"*","advisory_sequence":3}])").error().text(),
            "missing field `kid` at line 1 column 61");
  // The positional form of a persisted block needs all six elements; this one stops after the
  // sequence, without a kid.
  EXPECT_EQ(parse_p(R"([["plugin","a","*","r",3]])").error().text(),
            "invalid length 5, expected struct PersistedBlock with 6 elements at line 1 column 25");
  EXPECT_EQ(parse_p(R"([{"kind":"plugin","id":"a","range":"*","advisory_sequence":-1,"kid":"k"}])").error().text(),
            "invalid value: integer `-1`, expected u64 at line 1 column 61");
  EXPECT_EQ(parse_p(R"([{"kind":"plugin","id":"a","range":"*","advisory_sequence":1.5,"kid":"k"}])").error().text(),
            "invalid type: floating point `1.5`, expected u64 at line 1 column 62");
  EXPECT_EQ(parse_p(R"({"kind":"plugin"})").error().text(), "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(parse_p(R"(["x"])").error().text(),
            "invalid type: string \"x\", expected struct PersistedBlock at line 1 column 4");

  // Advisory blocks are looser than persisted ones: three positional elements are enough, unknown
  // keys are skipped, and issued_at may be negative.
  auto a = parse_a(R"([{"kind":"plugin","id":"a","range":"*","comment":"x","issued_at":-1},["plugin","b","1.0.0"]])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->at(0).issued_at, -1);
  EXPECT_EQ(a->at(1).reason, "");
  EXPECT_EQ(parse_a(R"([["plugin","b"]])").error().text(),
            "invalid length 2, expected struct AdvisoryBlock with 5 elements at line 1 column 15");
  // A reason may be left out but not set to null.
  EXPECT_EQ(parse_a(R"([{"kind":"plugin","id":"a","range":"*","reason":null}])").error().text(),
            "invalid type: null, expected a string at line 1 column 52");

  // Two blocks count as the same when kind, id, range and kid agree. The reason does not matter,
  // but the same block under another key id is a separate entry.
  const std::vector<recall::PersistedBlock> persisted = {{"plugin", "a", "*", "", 1, "k1"}};
  EXPECT_TRUE(recall::block_already_present(persisted, {"plugin", "a", "*", "other reason", 0}, "k1"));
  EXPECT_FALSE(recall::block_already_present(persisted, {"plugin", "a", "*", "", 0}, "k2"));
  EXPECT_FALSE(recall::block_already_present(persisted, {"plugin", "a", "1.0.0", "", 0}, "k1"));
}

TEST(RecallRecords, StateFileLayout) {
  const std::string text =
      recall::serialize_state(std::nullopt, {{"plugin", "acme", "1.0.0", "", 4, "recall-authority-1"}});
  // The comparison is byte for byte, so it fixes the key order, the two-space indent, the explicit
  // null advisory and the final newline.
  EXPECT_EQ(text,
            "{\n  \"schema\": \"recall-state-v1\",\n  \"advisory\": null,\n  \"blocks\": [\n    {\n      \"kind\": "
            "\"plugin\",\n      \"id\": \"acme\",\n      \"range\": \"1.0.0\",\n      \"reason\": \"\",\n      "
            "\"advisory_sequence\": 4,\n      \"kid\": \"recall-authority-1\"\n    }\n  ]\n}\n");
  EXPECT_TRUE(recall::serialize_state(std::nullopt, {}).find("\"blocks\": []") != std::string::npos);
}

// ---- verification ---------------------------------------------------------------------------------

class RecallFixture : public ::testing::Test {
 protected:
  // Declaration order matters here: the two paths are built from tmp and the key set from signer,
  // so both must come first.
  TempDir tmp;
  fs::path state_file = recall::state_path(tmp.path());
  fs::path sentinel = recall::sentinel_path(tmp.path());
  RecallSigner signer{"recall-authority-1"};
  recall::RecallKeySet keys{{signer.trusted()}, {}};

  recall::RecallState load(const recall::RecallKeySet& with, recall::RecallGuard* guard = nullptr) {
    return recall::load_recall_state(state_file, sentinel, with, 0, guard);
  }
  // Signs the document with the trusted key and updates st in place when it is accepted, so
  // successive offers on one state build on each other.
  std::expected<recall::VerifyOutcome, recall::AdvisoryError> offer(recall::RecallState& st, const std::string& doc,
                                                                   std::int64_t now = kRecallNow) {
    return recall::verify_advisory(state_file, sentinel, st, doc, signer.sign(doc), keys, now);
  }
};

TEST_F(RecallFixture, RefusalsInOrder) {
  recall::RecallState st = load(keys);
  EXPECT_EQ(st.status, recall::RecallStatus::None);
  const std::string good = advisory(5, kRecallNow - 10, kRecallNow + 3600, kBlockA);
  struct Case {
    std::string doc;
    std::string sig;  // empty: signed by the trusted key
    int key_set;  // 0: the trusted key, 1: none, 2: the trusted key revoked
    std::string text;
  };
  RecallSigner stranger{"other"};
  auto revoked = keys;
  revoked.revoked_key_ids.insert("recall-authority-1");
  // Each limit is passed by the smallest step: issued_at 86401 seconds ahead against a tolerance
  // of 86400, a lifetime of 7776001 against 7776000, and expires_at equal to now, which already
  // counts as expired. The oversized document also carries a bad signature and the misordered one
  // has also expired, so those two rows show which check comes first.
  const std::vector<Case> cases = {
      {std::string(262145, ' '), "x", 0, "advisory bytes exceed the size cap"},
      {good, "not base64!", 0, "advisory signature not trusted: recall advisory signature is malformed"},
      {good, quillmere::host::secrets::secrets_broker::base64_encode("short"), 0,
       "advisory signature not trusted: recall advisory signature is malformed"},
      {good, stranger.sign(good), 0,
       "advisory signature not trusted: no trusted recall-authority key verifies this advisory signature"},
      {good, "", 1, "advisory signature not trusted: no trusted recall-authority key verifies this advisory signature"},
      {good, "", 2,
       "advisory signature not trusted: advisory is signed by revoked recall-authority key id 'recall-authority-1'; "
       "refusing"},
      {R"({"schema":"recall-advisory-v2","sequence":1,"issued_at":1,"expires_at":2,"blocked_versions":[]})", "", 0,
       "advisory document malformed: invalid value: string \"recall-advisory-v2\", expected \"recall-advisory-v1\" at "
       "line 1 column 30"},
      {advisory(5, kRecallNow + 10, kRecallNow, "[]"), "", 0,
       "advisory claim-order invalid: issued_at 1800000010 is after expires_at 1800000000"},
      {advisory(5, kRecallNow + 86401, kRecallNow + 90000, "[]"), "", 0,
       "advisory issued_at 1800086401 is in the future (now=1800000000, skew tolerance 86400s)"},
      {advisory(5, kRecallNow - 10, kRecallNow - 10 + 7776001, "[]"), "", 0,
       "advisory lifetime 7776001s exceeds the 7776000s cap"},
      {advisory(5, kRecallNow - 10, kRecallNow, "[]"), "", 0, "advisory already expired (expires_at=1800000000, now=1800000000)"},
  };
  for (const auto& c : cases) {
    const std::string sig = c.sig.empty() ? signer.sign(c.doc) : c.sig;
    // An empty key set and a revoked key give different messages, because a revoked key can still
    // be named by its id.
    const recall::RecallKeySet none;
    const recall::RecallKeySet& with = c.key_set == 0 ? keys : c.key_set == 1 ? none : revoked;
    auto r = recall::verify_advisory(state_file, sentinel, st, c.doc, sig, with, kRecallNow);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
  // A refused advisory leaves no trace on disk, which is why one state can serve all the cases
  // above.
  EXPECT_FALSE(fs::exists(state_file));
  EXPECT_FALSE(fs::exists(sentinel));

  // This document would otherwise be accepted, so the floor alone is what refuses it.
  st.release_floor = 6;
  EXPECT_EQ(offer(st, good).error().text(), "advisory sequence 5 is below the release floor 6");
}

TEST_F(RecallFixture, AcceptsMergesAndPersists) {
  recall::RecallState st = load(keys);
  const std::string first = advisory(5, kRecallNow - 10, kRecallNow + 3600, kBlockA);
  auto r = offer(st, first);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->accepted);
  EXPECT_EQ(r->added, 1u);
  EXPECT_EQ(st.status, recall::RecallStatus::Verified);
  EXPECT_TRUE(fs::exists(sentinel));
  EXPECT_EQ(recall::blocked_reason(st.blocks, "plugin", "acme", "1.1.0"), "CVE-1");

  // The same bytes again add nothing; other bytes under that sequence are refused.
  r = offer(st, first);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->accepted);
  // An expires_at one second later makes different bytes under sequence 5, which is a conflict and
  // not a repeat.
  EXPECT_EQ(offer(st, advisory(5, kRecallNow - 10, kRecallNow + 3601, kBlockA)).error().text(),
            "two different documents share sequence 5 (signing-discipline fault)");
  EXPECT_EQ(offer(st, advisory(4, kRecallNow - 10, kRecallNow + 3600, kBlockA)).error().text(),
            "advisory sequence 4 replays at/behind the current 5");

  // A newer advisory adds only what is new; blocks are never lifted.
  r = offer(st, advisory(6, kRecallNow - 5, kRecallNow + 3600, kBlockAB));
  ASSERT_TRUE(r);
  // The acme block is already stored under the same key id, so only beta counts as added.
  EXPECT_EQ(r->added, 1u);
  EXPECT_EQ(st.persisted.size(), 2u);
  r = offer(st, advisory(7, kRecallNow - 5, kRecallNow + 3600, "[]"));
  ASSERT_TRUE(r);
  EXPECT_EQ(st.persisted.size(), 2u);

  // Reloaded with the same key set, the state verifies and keeps both blocks.
  auto again = load(keys);
  EXPECT_EQ(again.status, recall::RecallStatus::Verified);
  EXPECT_EQ(again.blocks.size(), 2u);
  ASSERT_TRUE(again.advisory);
  // Sequence 7 carried no blocks, yet it was stored as the current advisory, so older sequences
  // are refused from here on.
  EXPECT_EQ(again.advisory->sequence, 7u);

}

TEST_F(RecallFixture, ReassertionRestoresMissingBlocks) {
  recall::RecallState st = load(keys);
  const std::string doc = advisory(5, kRecallNow - 10, kRecallNow + 3600, kBlockAB);
  ASSERT_TRUE(offer(st, doc));
  // Simulates a file that lost a block while keeping its valid advisory. Offering the same bytes
  // again is then not a mere repeat: the missing block is put back, and accepted is true.
  write_file(state_file, recall::serialize_state(st.advisory, {st.persisted.at(0)}));
  auto trimmed = load(keys);
  ASSERT_EQ(trimmed.persisted.size(), 1u);
  auto r = offer(trimmed, doc);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->accepted);
  EXPECT_EQ(r->added, 1u);
  EXPECT_EQ(load(keys).persisted.size(), 2u);
}

TEST_F(RecallFixture, FailsClosed) {
  recall::RecallState st = load(keys);
  ASSERT_TRUE(offer(st, advisory(5, kRecallNow - 10, kRecallNow + 3600, kBlockAB)));

  // With the empty key set of the product, a stored advisory no longer verifies:
  // fail-closed, with the stored blocks still in force.
  auto empty = load({});
  EXPECT_EQ(empty.status, recall::RecallStatus::FailClosed);
  // An empty reason still means blocked. The optional holds an empty string, which differs from
  // nullopt, so callers must test for presence and not for text.
  EXPECT_EQ(recall::blocked_reason(empty.blocks, "plugin", "beta", "9.9.9"), "");
  EXPECT_TRUE(recall::blocked_reason(empty.blocks, "plugin", "acme", "1.0.0"));

  // A damaged file keeps whatever blocks can still be read.
  const std::string text = read_file(state_file);
  // Swaps the advisory object for the number 7 and keeps the text from the blocks key onward.
  // Searching with both quotes included finds the advisory key itself and not advisory_sequence.
  write_file(state_file, text.substr(0, text.find("\"advisory\"")) + "\"advisory\": 7, " +
                             text.substr(text.find("\"blocks\"")));
  auto damaged = load(keys);
  EXPECT_EQ(damaged.status, recall::RecallStatus::FailClosed);
  EXPECT_EQ(damaged.blocks.size(), 2u);
  write_file(state_file, "{ not json");
  EXPECT_EQ(load(keys).status, recall::RecallStatus::FailClosed);

  // The sentinel without the state: fail-closed; a guard keeps the blocks it saw.
  fs::remove(state_file);
  // The guard is seeded with the blocks from the earlier load and no highest sequence.
  recall::RecallGuard guard{empty.blocks, std::nullopt};
  auto missing = load(keys, &guard);
  EXPECT_EQ(missing.status, recall::RecallStatus::FailClosed);
  EXPECT_EQ(missing.blocks.size(), 2u);
  // Without a guard there is no source left for the blocks, so the list is empty although the
  // status is still FailClosed.
  EXPECT_EQ(load(keys).blocks.size(), 0u);

  // A newer advisory re-establishes a verified state.
  auto fresh = load(keys);
  ASSERT_TRUE(offer(fresh, advisory(6, kRecallNow - 10, kRecallNow + 3600, kBlockA)));
  EXPECT_EQ(fresh.status, recall::RecallStatus::Verified);
  EXPECT_EQ(load(keys).status, recall::RecallStatus::Verified);

  // Nothing at all: status none.
  fs::remove(state_file);
  // The sentinel is what separates a lost state from one that was never set up, so both files have
  // to go before the status returns to None.
  fs::remove(sentinel);
  EXPECT_EQ(load(keys).status, recall::RecallStatus::None);
}

TEST_F(RecallFixture, GuardRefusesARolledBackState) {
  recall::RecallState st = load(keys);
  ASSERT_TRUE(offer(st, advisory(5, kRecallNow - 10, kRecallNow + 3600, kBlockA)));
  const std::string old = read_file(state_file);
  ASSERT_TRUE(offer(st, advisory(6, kRecallNow - 10, kRecallNow + 3600, kBlockAB)));
  recall::RecallGuard guard;
  // Loading a verified state also feeds the guard, which now remembers sequence 6 and both blocks.
  EXPECT_EQ(load(keys, &guard).status, recall::RecallStatus::Verified);
  EXPECT_EQ(guard.highest_sequence, 6u);
  write_file(state_file, old);
  // The restored file is correctly signed and would verify by itself; it fails because its
  // sequence 5 lies below the 6 the guard remembers. The file holds one block, the guard supplies
  // two.
  auto rolled = load(keys, &guard);
  EXPECT_EQ(rolled.status, recall::RecallStatus::FailClosed);
  EXPECT_EQ(rolled.blocks.size(), 2u);  // the guard's blocks stay in force
}

TEST_F(RecallFixture, UnwritableStateRefusesTheAdvisory) {
  recall::RecallState st;
  // A regular file stands where the directory should be, so nothing can be created beneath it.
  const fs::path blocked = tmp / "file-not-dir";
  write_file(blocked, "");
  auto r = recall::verify_advisory(blocked / "recall_state.json", blocked / "recall_state.initialized", st,
                                   advisory(1, kRecallNow - 10, kRecallNow + 10, "[]"),
                                   signer.sign(advisory(1, kRecallNow - 10, kRecallNow + 10, "[]")), keys, kRecallNow);
  ASSERT_FALSE(r);
  // The end of the message depends on the system's own error text, so the prefix alone is
  // compared.
  EXPECT_TRUE(r.error().text().starts_with(
      "advisory claim-order invalid: advisory verified but could not be persisted: recall state write failed: "))
      << r.error().text();
  // The state in memory must not run ahead of the disk: when saving fails, st keeps its old
  // status.
  EXPECT_EQ(st.status, recall::RecallStatus::None);
}

TEST(RecallKeys, BuildSetIsEmptyAndTestsCanReplaceIt) {
  EXPECT_TRUE(recall::recall_key_set().keys.empty());
  RecallSigner s{"t"};
  recall::testing::set_key_set(recall::RecallKeySet{{s.trusted()}, {}});
  EXPECT_EQ(recall::recall_key_set().keys.size(), 1u);
  // Passing nullopt brings the build's own set back. Without it the replacement would still be in
  // place for tests that run later in the same process.
  recall::testing::set_key_set(std::nullopt);
  EXPECT_TRUE(recall::recall_key_set().keys.empty());
}

}  // namespace

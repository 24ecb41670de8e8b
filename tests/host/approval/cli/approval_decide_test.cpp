// `approvals`, `approve` and `deny` on the terminal approval spool, and the
// read-only request feed of `approval requests`.
#include <sstream>

#include "common/canonical.hpp"
#include "common/json_pretty.hpp"
#include "host/command_hint.hpp"
#include "host/approval/payload.hpp"
#include "host/approval/cli/approval_decide.hpp"
#include "host/clock.hpp"
#include "host/main.hpp"
#include "host/stats/store.hpp"
#include "tests/host/approval/cli/approval_cli_fixture.hpp"
#include "tests/support/env.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace qa = quillmere::host::approval;
namespace cli = quillmere::host::cli;
using quillmere::test::read_file;
using quillmere::test::write_file;

// Plays both sides of the approval spool: requests are written into pending/ as a serving process
// would, then listed or decided through run_approvals_decide, and the result is read back from
// verdicts/ and the printed output. A decision turns a pending file into a verdict, a corrupt
// request disappears without one, and a reason refused up front leaves the request where it was.
// The `requests` tests go through the full command tree instead, which combines the same spool
// with the call journal. This builder makes the common request; expires_in counts from now and
// decides the listing order.
qa::payload::RenderPayload approval_decide_payload(std::string nonce, std::int64_t expires_in, std::optional<std::string> profile = {}) {
  qa::payload::RenderPayload p;
  p.nonce = std::move(nonce);
  p.plugin = "psa";
  p.action = "close_ticket";
  p.risk_class = "WRITE";
  p.summary = "close T-1";
  p.params_preview = "{}";
  p.params_hash = std::string(64, '0');
  p.expires_at = static_cast<std::int64_t>(quillmere::host::clock::unix_now()) + expires_in;
  p.profile_id = std::move(profile);
  return p;
}

// Calls the decide runner directly with a filled-in command, so argument parsing plays no part
// here; tests that need the parser use approval() from the base class.
class ApprovalDecide : public quillmere::test::ApprovalCliTest {
 protected:
  // `approval requests` reads its pending rows from this same directory, so a request parked here
  // also appears in approval() runs.
  fs::path spool() const { return config_dir() / "approvals"; }
  // The pending file's bytes as a serving process writes them (plus `tail`).
  std::string park(const qa::payload::RenderPayload& p, std::string_view tail = "") const {
    fs::create_directories(spool() / "pending");
    const std::string bytes = quillmere::common::to_sorted_compact_json(qa::payload::render_payload_json(p)) +
                              std::string(tail);
    write_file(spool() / "pending" / (p.nonce + ".json"), bytes);
    // The verdict's payload_hash covers exactly these bytes, tail included, so a caller can work
    // out the expected hash from the return value.
    return bytes;
  }
  quillmere::test::CliRun decide(quillmere::host::approval::cli::DecideCommand::Kind kind, std::string id, std::optional<std::string> reason = {},
                                 bool json = false) const {
    quillmere::host::approval::cli::DecideCommand c;
    c.kind = kind;
    c.decide.id = std::move(id);
    c.decide.reason = std::move(reason);
    c.decide.json = json;
    // The flag goes into both the decide and the list options, so that one helper can serve all
    // three kinds.
    c.list.json = json;
    std::ostringstream out, err;
    auto r = quillmere::host::approval::cli::run_approvals_decide(c, spool(), out, err);
    // A runner error becomes -1, which cannot be mistaken for the statuses 0, 1 and 2 that the
    // tests expect.
    return {r ? *r : -1, out.str(), err.str()};
  }
};

// Both ids have the accepted form, 32 lowercase hex characters. As names they sort kA before kB,
// which the ordering test relies on.
const std::string kA = "0123456789abcdef0123456789abcdef";
const std::string kB = "fedcba9876543210fedcba9876543210";

TEST_F(ApprovalDecide, ListingInExpiryOrder) {
  using K = quillmere::host::approval::cli::DecideCommand::Kind;
  // A listing needs no id, so it stays empty here. With nothing parked, the text form prints a
  // sentence while the JSON form keeps its `pending` key with an empty array.
  EXPECT_EQ(decide(K::approvals, "").out, "No pending approvals.\n");
  EXPECT_EQ(decide(K::approvals, "", {}, true).out, "{\"pending\":[]}\n");
  park(approval_decide_payload(kA, 300));
  // The command lines name the configuration directory when it is not the
  // default one (given to this process or not), so they decide in this spool
  // wherever they are run.
  for (const bool chosen : {false, true}) {
    const std::string dir = config_dir().string();
    quillmere::test::EnvVar env("QUILLMERE_CONFIG_DIR", chosen ? dir.c_str() : nullptr);
    const std::string prefix = "QUILLMERE_CONFIG_DIR=" + dir + " ";
    auto one = decide(K::approvals, "");
    EXPECT_TRUE(one.out.starts_with("1 pending approval:\n\n[" + kA + "]\n")) << one.out;
    // The hint names the running program by its absolute path (here the test binary).
    const std::string self = quillmere::host::main::host_executable_path().string();
    EXPECT_NE(one.out.find("Decide with: `" + prefix + self + " approve " + kA + "`   |   `" + prefix + self +
                           " deny " + kA + "`\n"),
              std::string::npos)
        << one.out;
  }
  // Parked second and last by name, but it expires after 60 against 300 for kA. Only sorting by
  // expiry puts it first.
  auto p = approval_decide_payload(kB, 60);
  p.risk_label = "finance_write";
  park(p);
  auto listed = decide(K::approvals, "", {}, true).json().at("pending").as_array();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].at("nonce"), json::value(kB));
  EXPECT_EQ(listed[0].at("risk_label"), json::value("finance_write"));
  // A request without a risk label still has the key, set to null, so readers of the JSON can look
  // it up in every row.
  EXPECT_EQ(listed[1].at("risk_label"), json::value(nullptr));
  EXPECT_TRUE(decide(K::approvals, "").out.starts_with("2 pending approvals:\n"));
}

TEST_F(ApprovalDecide, DecisionsAndTheirRefusals) {
  using K = quillmere::host::approval::cli::DecideCommand::Kind;
  // The extra newline and spaces make the file differ from a freshly rendered payload. The hash
  // below therefore matches only if the command hashes the bytes on disk rather than parsing and
  // rendering them again.
  const std::string bytes = park(approval_decide_payload(kA, 300), "\n  ");
  auto denied = decide(K::deny, kA, "not today", true);
  EXPECT_EQ(denied.status, 0);
  EXPECT_EQ(denied.out, "{\"decision\":\"denied\",\"nonce\":\"" + kA + "\",\"reason\":\"not today\",\"status\":\"ok\"}\n");
  const std::string verdict = read_file(spool() / "verdicts" / (kA + ".json"));
  // Compared as a whole string, so the key order counts: nonce, payload_hash, decision, reason.
  // The printed result above has its keys sorted instead.
  EXPECT_EQ(verdict, "{\"nonce\":\"" + kA + "\",\"payload_hash\":\"" +
                         quillmere::common::canonical::sha256_hex(bytes) +
                         "\",\"decision\":\"denied\",\"reason\":\"not today\"}");
  EXPECT_TRUE(fs::is_empty(spool() / "pending"));

  park(approval_decide_payload(kB, 300));
  auto approved = decide(K::approve, kB);
  EXPECT_EQ(approved.out, "Approved " + kB + ".\n");
  // With no reason given, the key is left out of the verdict rather than written as null.
  EXPECT_EQ(read_file(spool() / "verdicts" / (kB + ".json")).find("reason"), std::string::npos);

  write_file(spool() / "pending" / (kA + ".json"), "{not json");
  const std::string other = "00112233445566778899aabbccddeeff";
  // The request inside still names kB while its file is now called `other`, which gives the name
  // mismatch. The rename also leaves no pending file for kB, already approved above, so kB serves
  // as the not_pending case.
  park(approval_decide_payload(kB, 300)), fs::rename(spool() / "pending" / (kB + ".json"), spool() / "pending" / (other + ".json"));
  struct Case {
    K kind;
    std::string id;
    int status;
    std::string error, message_has;
  };
  // Status 2 is for an id refused by its form, 1 for a well-formed id whose request cannot be
  // decided. The third id has a valid length, 31 + 1 = 32, so its capital letter alone is at
  // fault.
  const std::vector<Case> cases = {
      {K::approve, std::string(15, 'a'), 2, "invalid_id", "(length out of range)"},
      {K::deny, std::string(65, 'a'), 2, "invalid_id", "Nothing was denied."},
      {K::approve, std::string(31, 'a') + "A", 2, "invalid_id", "(not lowercase hex)"},
      {K::deny, kB, 1, "not_pending", "decisions are single-use"},
      {K::approve, kA, 1, "corrupt_request", "cannot be approved; it has been consumed"},
      {K::deny, other, 1, "corrupt_request", "pending file nonce does not match its name"},
  };
  for (const auto& c : cases) {
    auto r = decide(c.kind, c.id, {}, true);
    EXPECT_EQ(r.status, c.status) << c.id;
    const auto o = r.json().as_object();
    EXPECT_EQ(o.at("error"), json::value(c.error));
    EXPECT_EQ(o.at("nonce"), json::value(c.id));
    EXPECT_NE(std::string(o.at("message").as_string()).find(c.message_has), std::string::npos) << o.at("message");
    // The same decision again in text mode, where a refusal must print nothing to stdout; in JSON
    // mode the refusal object goes there. The corrupt requests are already consumed by now, so
    // this run checks the choice of stream and not the cause.
    auto text = decide(c.kind, c.id);
    EXPECT_EQ(text.out, "");
  }
  // Corrupt requests are consumed without a verdict.
  EXPECT_TRUE(fs::is_empty(spool() / "pending"));
  EXPECT_FALSE(fs::exists(spool() / "verdicts" / (other + ".json")));
}

// A reason the waiting call would refuse with its verdict (not UTF-8, or a
// verdict over its cap) is refused before the claim: the request stays
// pending, where it had been consumed and reported "Approved" while the
// call failed and ran nothing.
TEST_F(ApprovalDecide, AReasonNoVerdictCanCarryIsRefusedAndTheRequestStaysPending) {
  using K = quillmere::host::approval::cli::DecideCommand::Kind;
  // All the refusals below share this one request. Each has to leave it pending, or the next would
  // fail with not_pending instead of invalid_reason.
  park(approval_decide_payload(kA, 300));
  // The cap applies to the encoded verdict and not to the raw reason. The 33000 control characters
  // are under 65536 as they stand, but at six bytes each once escaped they take 198000.
  const struct {
    K kind;
    std::string reason;
    std::string message_has;
  } refused[] = {
      {K::approve, "ok\xff\xfe", "(it is not valid UTF-8 text)"},
      {K::deny, std::string(70000, 'r'), "over the 65536-byte cap of a verdict"},
      {K::approve, std::string(33000, '\x01'), "over the 65536-byte cap of a verdict"},  // escaped as \u0001
  };
  for (const auto& c : refused) {
    auto r = decide(c.kind, kA, c.reason, true);
    EXPECT_EQ(r.status, 2);
    const auto o = r.json().as_object();
    EXPECT_EQ(o.at("error"), json::value("invalid_reason"));
    EXPECT_NE(std::string(o.at("message").as_string()).find(c.message_has), std::string::npos) << o.at("message");
    EXPECT_TRUE(fs::exists(spool() / "pending" / (kA + ".json"))) << "still pending";
  }
  auto plain = decide(K::approve, kA, "ok\xff");
  EXPECT_EQ(plain.status, 2);
  EXPECT_EQ(plain.out, "");
  EXPECT_NE(plain.err.find("That reason cannot be recorded on a verdict"), std::string::npos) << plain.err;
  // A reason that fills a denial's verdict to the byte is recorded; the
  // longer approval with it is not.
  {
    std::string fits(100, 'f');
    // Measures the encoded frame with the present value of `fits`, which is captured by reference.
    // The hash only needs the right length, 64 characters, for the size to be that of a real
    // verdict.
    const auto size = [&](qa::Decision d) {
      return qa::verdict_frame_json(qa::VerdictFrame{kA, std::string(64, '0'), d, fits}).size();
    };
    // Each 'f' encodes to one byte, so adding the remaining room lands on the cap exactly. In the
    // layout checked earlier, a denial with a 100-byte reason takes 258 bytes, so 65278 more make
    // 65536.
    fits += std::string(qa::kVerdictFrameCap - size(qa::Decision::denied), 'f');
    ASSERT_EQ(size(qa::Decision::denied), qa::kVerdictFrameCap);
    // "approved" is two letters longer than "denied", so the same reason now gives 65538 bytes and
    // is refused. The request stays pending, which is what lets the denial on the next line find
    // it.
    EXPECT_EQ(decide(K::approve, kA, fits, true).status, 2);
    EXPECT_EQ(decide(K::deny, kA, fits, true).status, 0);
    park(approval_decide_payload(kA, 300));
  }
  // A long reason a verdict can carry is recorded.
  auto long_reason = decide(K::deny, kA, std::string(4000, 'w'), true);
  EXPECT_EQ(long_reason.status, 0) << long_reason.out;
  // The nonce already had a verdict from the block above, filled with another letter, so finding
  // this reason shows that the later decision replaced it.
  EXPECT_NE(read_file(spool() / "verdicts" / (kA + ".json")).find(std::string(4000, 'w')), std::string::npos);
}

TEST_F(ApprovalDecide, RequestsFeed) {
  // An identity-bound filter is fail-closed for requests without a profile.
  park(approval_decide_payload(kA, 300));
  park(approval_decide_payload(kB, 60, "p1"));
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string error;
  };
  // A limit of 0 is refused even with --pending-only, where the history it would limit is not read
  // at all. The --include-owned-agents row fails because no --identity goes with it.
  const std::vector<Case> refusals = {
      {{"requests", "--limit", "0", "--pending-only", "--json"}, 2, "invalid_limit"},
      {{"requests", "--limit", "-5", "--json"}, 2, "invalid_limit"},
      {{"requests", "--include-owned-agents", "--json"}, 2, "invalid_identity_filter"},
      {{"requests", "--identity", "nobody", "--json"}, 2, "identity_filter"},
  };
  for (const auto& c : refusals) {
    auto r = approval(c.words);
    EXPECT_EQ(r.status, c.status);
    // The feed reports its errors as JSON on stderr, unlike the decide commands, whose JSON
    // refusals go to stdout.
    EXPECT_EQ(r.err_json().at("error"), json::value(c.error));
  }
  EXPECT_EQ(approval({"requests", "--limit", "0"}).err, "quillmere approval requests: --limit must be a positive integer\n");

  auto pending = approval({"requests", "--pending-only", "--json"}).json();
  // "skipped" tells a history that was not asked for from one that is empty, since the count is 0
  // in both cases.
  EXPECT_EQ(pending.at("history_status"), json::value("skipped"));
  EXPECT_EQ(pending.at("counts"), json::parse(R"({"history":0,"pending":2})"));
  // The request with the profile expires sooner, 60 against 300, so it is row 0.
  EXPECT_EQ(pending.at("pending").at(0).at("profile_id"), json::value("p1"));
  auto text = approval({"requests"});
  EXPECT_NE(text.out.find("Pending approval requests (2):\n  [" + kB + "] WRITE — close T-1\n"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("\nApproval history — gated calls (0):\n  (none)\n"), std::string::npos);

  // A journal that is not a database: the pending queue still prints.
  fs::create_directories(config_dir() / "stats");
  write_file(config_dir() / "stats" / "journal.db", "this is not sqlite");
  auto broken = approval({"requests", "--json"});
  // A failed history does not fail the command: the status stays 0 and the cause is carried in
  // history_status, so a caller has to look at that field.
  EXPECT_EQ(broken.status, 0);
  EXPECT_TRUE(std::string(broken.json().at("history_status").as_string()).starts_with("unavailable: "));
}

TEST_F(ApprovalDecide, HistoryFromTheCallJournal) {
  namespace st = quillmere::host::stats::store;
  auto store = st::open_journal(config_dir());
  ASSERT_TRUE(store) << store.error().text();
  auto row = [](std::int64_t ts, std::string tool, bool gated, std::optional<std::string> approval,
                std::optional<std::string> profile, std::optional<std::string> params) {
    st::JournalRow r;
    r.ts_ms = ts;
    r.session_id = "s";
    r.tool = std::move(tool);
    r.plugin = "psa";
    r.outcome = "ok";
    r.gated = gated;
    r.approval = std::move(approval);
    r.profile_id = std::move(profile);
    r.params_json = std::move(params);
    return r;
  };
  // Two gated calls in the same millisecond, one without a profile; one call not gated.
  ASSERT_TRUE(st::insert_batch(**store,
                               {row(1000, "psa_close", true, "approved", "p1", std::nullopt),
                                row(1000, "psa_close", true, std::nullopt, std::nullopt, R"({"id":7})"),
                                row(2000, "psa_read", false, std::nullopt, "p1", std::nullopt)},
                               std::nullopt, 0));
  // Lets go of the test's own journal handle before the command opens the same database.
  store->reset();
  auto feed = approval({"requests", "--json"}).json();
  ASSERT_EQ(feed.at("history").as_array().size(), 2u) << feed;
  // Both gated rows carry the timestamp 1000, so the higher id decides and the row inserted second
  // comes first. The newest row, at 2000, is missing because it was not gated.
  EXPECT_EQ(feed.at("history").at(0).at("approval"), json::value(nullptr));
  EXPECT_EQ(feed.at("history").at(1).at("approval"), json::value("approved"));
  EXPECT_GT(feed.at("history").at(0).at("id").to_number<int>(), feed.at("history").at(1).at("id").to_number<int>());
  auto limited = approval({"requests", "--limit", "1", "--json"}).json();
  EXPECT_EQ(limited.at("history").as_array().size(), 1u);
  auto text = approval({"requests"});
  // The label in brackets is the recorded approval or, when there is none, the outcome of the
  // call. Both rows ended "ok", yet only the one without an approval prints it. The note about
  // details belongs to the row stored without parameters.
  EXPECT_NE(text.out.find("[ok] ? — Tool \"psa_close\""), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("[approved] ? — Tool \"psa_close\" (details not captured)"), std::string::npos) << text.out;
}

}  // namespace

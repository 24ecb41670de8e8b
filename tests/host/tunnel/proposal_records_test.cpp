// Remote write proposals: submission (its refusals in order, the record, the
// pending request and the pending answer), the record's reading rules, the
// verdict scan with its quarantine, and the history line.
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/json_pretty.hpp"
#include "host/approval/app_surface.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/approval/payload.hpp"
#include "host/tunnel/propose.hpp"
#include "tests/host/approval/approval_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace ms = quillmere::host::approval::mobile_store;
namespace propose = quillmere::host::tunnel::propose;
using quillmere::host::profile::ExposeEntry;
using quillmere::host::profile::ExposeMode;
using quillmere::test::read_file;
using quillmere::test::write_file;

// `inner` wrapped in arrays until it nests `depth` levels deep.
json::value nested(std::size_t depth, json::value inner) {
  // The inner value counts as the first level, so the loop wraps it depth - 1 times. nested(33,
  // json::array{}) adds 32 arrays around the empty one, one level past the bound of 32.
  json::value v = std::move(inner);
  for (std::size_t k = 1; k < depth; ++k) v = json::array{std::move(v)};
  return v;
}

// Drives submission, records and history over a config directory on disk. Tests of submission call
// ready() first, for the policy, the store and the device, and then submit(), which takes its
// place in the shared pending object.
class RemoteProposals : public quillmere::test::ApprovalTest {
 protected:
  // One entry for each mode, so that a tool exposed only for reading can be told from one that is
  // not exposed at all. Neither carries pins.
  std::map<std::string, ExposeEntry> exposure{
      {"acme_write", ExposeEntry{"acme_write", "sha256:aa", "sha256:bb", std::nullopt, ExposeMode::propose}},
      {"acme_read", ExposeEntry{"acme_read", "sha256:aa", "sha256:cc", std::nullopt, ExposeMode::read}}};

  // mobile_app active with one device of profile "acme", and the posture.
  ms::MobileStore ready(bool posture = true) {
    // With posture false the remote_write line is left out altogether, and submission must treat
    // the missing key as off.
    write_policy(std::string(posture ? "remote_write = \"propose\"\n" : "") +
                 "mode = \"intense_only\"\nprovider = \"mobile_app\"\n");
    auto store = ms::open(config_dir());
    // The function returns a value, so the fatal ASSERT macros, which return nothing, cannot be
    // used here.
    EXPECT_TRUE(store.has_value());
    ms::DeviceRecord d;
    d.device_id = "d1";
    // Has to be the profile that submit() names, because an approver is looked for per profile.
    d.profile_id = "acme";
    d.label = "phone";
    d.public_key_spki_b64 = "AAAA";
    d.created_at = "2026-01-01T00:00:00Z";
    // Saving replaces the whole device list. The refusal test relies on this when it saves an
    // empty list to take the approver away again.
    EXPECT_TRUE(ms::save_devices(*store, {d}));
    return *store;
  }

  // Shared by all submissions of a test, since the places taken add up across calls. It is held by
  // pointer so that a test can put in an object with smaller bounds.
  std::unique_ptr<propose::PendingProposals> pending = std::make_unique<propose::PendingProposals>();

  std::expected<propose::Submitted, propose::ProposalRefusal> submit(const ms::MobileStore& store, std::string tool,
                                                                     json::value args,
                                                                     const propose::Entropy& entropy = propose::os_entropy(),
                                                                     std::string_view caller = "alice") {
    // The caller decides whose places are used up and is kept apart from the recorded subject,
    // which is "remote-tunnel-caller" for each caller. The 7 is the policy sequence that the
    // record must show.
    return propose::submit_remote_proposal(store, config_dir(), exposure, tool, std::move(args), "acme",
                                           "remote-tunnel-caller", "https://idp.example", *pending, caller, 7, entropy);
  }

  fs::path pending_dir() const { return propose::remote_pending_dir(config_dir()); }
  // Counts directory entries of every kind. A directory that does not exist sets the error code
  // and gives 0, which lets the refusal tests ask about directories that may never have been made.
  std::size_t files_in(const fs::path& dir) const {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
};

TEST_F(RemoteProposals, SubmissionWritesTheRecordAndThePendingRequest) {
  auto store = ready();
  // Taken before the submission and in whole seconds, so it can serve as a lower bound for the
  // expiry checked below.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // Members are out of order at both levels, b before a and y before x, so the checks below can
  // show that sorting reaches nested objects.
  auto s = submit(store, "acme_write", json::parse(R"({"b":{"y":1,"x":2},"a":"v"})"));
  ASSERT_TRUE(s.has_value()) << s.error().message;
  // Sixteen characters from digits and capitals, without I, L, O and U. The four characters
  // skipped below are the prefix, rpp_ or req_.
  const std::regex id("[0-9A-HJKMNP-TV-Z]{16}");
  ASSERT_TRUE(std::regex_match(s->proposal_id.substr(4), id) && s->proposal_id.starts_with("rpp_")) << s->proposal_id;
  ASSERT_TRUE(std::regex_match(s->request_id.substr(4), id) && s->request_id.starts_with("req_")) << s->request_id;
  // The answer is compact JSON carried inside a JSON string, with its members in sorted order. A
  // pending proposal is reported as a success, so isError stays false.
  EXPECT_EQ(json::serialize(s->result.at("content")),
            R"([{"text":"{\"approval_request_id\":\")" + s->request_id + R"(\",\"proposal_id\":\")" +
                s->proposal_id + R"(\",\"status\":\"pending\"}","type":"text"}])");
  EXPECT_EQ(s->result.at("isError"), false);

  // The record: eleven members in their order, arguments sorted, not
  // executed, bound to the sequence of the list it was made under.
  const std::string text = read_file(pending_dir() / (s->proposal_id + ".json"));
  const json::object record = json::parse(text).as_object();
  // Boost.JSON keeps members in the order they were parsed, so this list shows the order in the
  // file itself.
  std::vector<std::string> keys;
  for (const auto& kv : record) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "proposal_id", "request_id", "tool", "args", "profile_id",
                                            "subject", "issuer", "created_at", "executed", "policy_sequence"}));
  // Compared with the raw text because the indentation is lost once the record is parsed. It shows
  // a before b and, one level down, x before y.
  EXPECT_NE(text.find("\"args\": {\n    \"a\": \"v\",\n    \"b\": {\n      \"x\": 2,"), std::string::npos) << text;
  EXPECT_EQ(record.at("executed"), false);
  EXPECT_EQ(record.at("policy_sequence"), 7);
  EXPECT_EQ(record.at("subject"), "remote-tunnel-caller");
  EXPECT_EQ(record.at("issuer"), "https://idp.example");
  struct stat st{};
  ASSERT_EQ(::stat((pending_dir() / (s->proposal_id + ".json")).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must let only the owner
  // read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The pending request the phone lists, bound to the same arguments.
  auto pending = ms::read_pending(store, s->request_id);
  // There are two layers to check: the outer one tells whether reading worked, the inner one
  // whether such a request exists.
  ASSERT_TRUE(pending.has_value() && pending->has_value());
  const auto& env = **pending;
  EXPECT_EQ(env.status, "pending");
  EXPECT_EQ(env.profile_id, "acme");
  EXPECT_EQ(env.payload.plugin, "remote");
  EXPECT_EQ(env.payload.action, "acme_write");
  EXPECT_EQ(env.payload.risk_class, "WRITE");
  // The request lives for 120 seconds from the submission, which cannot be earlier than the time
  // noted above. The upper bound allows 5 more seconds for a slow run.
  EXPECT_GE(env.payload.expires_at, before + 120);
  EXPECT_LE(env.payload.expires_at, before + 125);
  EXPECT_EQ(env.payload.remote_proposer->subject, "remote-tunnel-caller");
  EXPECT_TRUE(quillmere::host::approval::payload::payload_hash_matches(env.payload, env.payload_hash));
  // The same arguments in another member order hash alike.
  EXPECT_EQ(env.payload.params_hash, propose::payload_digest(json::parse(R"({"a":"v","b":{"x":2,"y":1}})")));
  // Pins down what is hashed: the compact JSON with sorted members, and not the text as the caller
  // sent it.
  EXPECT_EQ(env.payload.params_hash,
            quillmere::common::canonical::sha256_hex(R"({"a":"v","b":{"x":2,"y":1}})"));

  // Found again by its id and by its request.
  auto found = propose::find_remote_proposal(config_dir(), s->proposal_id);
  // The two lookups start from opposite ends, one from the proposal id and one from the request
  // id, and must lead to the same record.
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->request_id, s->request_id);
  auto scanned = propose::scan_remote_pending(config_dir(), s->request_id);
  ASSERT_TRUE(scanned.has_value() && scanned->has_value());
  EXPECT_EQ((*scanned)->proposal_id, s->proposal_id);
}

TEST_F(RemoteProposals, RefusalsComeInOrderAndWriteNothing) {
  struct Row {
    const char* name;
    bool posture;
    bool devices;
    std::string tool;
    // False hands in a source that fails, which shows that an id is never made up without entropy.
    bool entropy;
    std::string cls;
    std::string message_start;
    // The last member has a default so that only the rows about argument size and depth need to
    // give their own.
    json::value args = json::object{{"company_id", 1}};
  };
  // The size row is exactly one byte over: {"t":""} takes 8 bytes and 65529 letters bring it to
  // 65537. The last row stays under that bound with 30059 compact bytes and 30 arrays, but
  // indented by two spaces a level each of its 15000 zeros takes over 60 bytes, far beyond 131072.
  const Row rows[] = {
      {"posture off", false, true, "acme_write", true, "remote_write_off", "remote_write posture is off"},
      {"no approver", true, false, "acme_write", true, "remote_write_no_mobile_approver",
       "remote WRITE/INTENSE propose requires at least one enrolled (non-revoked) iPhone approver for profile acme"},
      {"read-mode entry", true, true, "acme_read", true, "tool_not_propose_eligible",
       "tool 'acme_read' is not exposed with mode=propose"},
      {"not exposed", true, true, "acme_other", true, "tool_not_propose_eligible",
       "tool 'acme_other' is not exposed with mode=propose"},
      {"no entropy", true, true, "acme_write", false, "unavailable", "no OS entropy for a proposal id"},
      {"arguments over the size a record keeps", true, true, "acme_write", true, "unavailable",
       "the arguments of a remote proposal may hold at most 65536 bytes of compact JSON; this call's hold 65537",
       json::object{{"t", std::string(propose::kMaxStoredArgumentBytes + 1 - 8, 'x')}}},
      {"arguments nested past the bound", true, true, "acme_write", true, "unavailable",
       "the arguments of a remote proposal may nest at most 32 levels deep", nested(33, json::array{})},
      // Small as compact JSON, but each of its values on an indented line of its own.
      {"a record over the size it may take as stored", true, true, "acme_write", true, "unavailable",
       "a remote proposal's record may take at most 131072 bytes as stored; this call's would take ",
       nested(30, json::array(15000, json::value(0)))},
  };
  // Fails on each call without touching the buffer, as a system without a working random source
  // would.
  const propose::Entropy dry = [](unsigned char*, std::size_t) -> std::expected<void, quillmere::common::IoError> {
    return std::unexpected(quillmere::common::IoError::custom(std::errc::io_error, "getrandom failed"));
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Sets policy and devices anew for each row, since the rows share one config directory. The
    // device list can be emptied only after this call.
    auto store = ready(row.posture);
    if (!row.devices) {
      ASSERT_TRUE(ms::save_devices(store, {}));
    }
    auto s = submit(store, row.tool, row.args, row.entropy ? propose::os_entropy() : dry);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().error_class, row.cls);
    // Only the start is compared, because the last row's message goes on with a size worked out at
    // run time.
    EXPECT_TRUE(s.error().message.starts_with(row.message_start)) << s.error().message;
    // Both directories are checked, as a record without its request, or the other way round, would
    // be a proposal half made. The directories are shared, so a leftover of an earlier row would
    // show here too.
    EXPECT_EQ(files_in(pending_dir()), 0u);
    EXPECT_EQ(files_in(config_dir() / "mobile_app" / "pending"), 0u);
  }
}

// Proposals waiting for the phone hold places of their caller and of the
// serve; a refused one writes nothing, and a verdict (either way) or the
// request's expiry frees the place.
TEST_F(RemoteProposals, PendingProposalsAreBoundedPerCallerAndOverall) {
  // At most 2 waiting for one caller and 3 for all callers together. It must be in place before
  // the first submission.
  pending = std::make_unique<propose::PendingProposals>(2, 3);
  auto store = ready();
  const json::value args = json::object{{"company_id", 1}};
  std::vector<std::string> requests;
  // Fills both bounds at once: alice holds her 2 places, and bob's one brings the total to 3.
  for (const char* caller : {"alice", "alice", "bob"}) {
    auto s = submit(store, "acme_write", args, propose::os_entropy(), caller);
    ASSERT_TRUE(s.has_value()) << s.error().message;
    requests.push_back(s->request_id);
  }
  const std::string later = "; another is admitted once the operator decides one or it expires";
  // Both bounds are full when alice tries again, and she is told about her own, so that one is
  // tested first. Carol holds nothing and can only meet the overall bound.
  const std::pair<const char*, std::string> full[] = {
      {"alice", "this caller already has 2 remote proposals waiting for the operator" + later},
      {"carol", "3 remote proposals are already waiting for the operator" + later},
  };
  for (const auto& [caller, message] : full) {
    SCOPED_TRACE(caller);
    auto s = submit(store, "acme_write", args, propose::os_entropy(), caller);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), (propose::ProposalRefusal{"unavailable", message}));
    EXPECT_EQ(propose::refuse_not_exposed(s.error()), s.error()) << "the remote caller is told why";
    // Still the 3 admitted above: a refused submission leaves neither a record nor a request
    // behind.
    EXPECT_EQ(files_in(pending_dir()), 3u);
    EXPECT_EQ(files_in(config_dir() / "mobile_app" / "pending"), 3u);
  }

  // A denial of one of alice's frees a place for her.
  quillmere::host::approval::VerdictFrame deny;
  deny.nonce = "n";
  deny.payload_hash = "h";
  // requests[0] is the first of alice's two. With it decided she holds 1 place and the total is 2.
  ASSERT_TRUE(ms::write_verdict_frame(store, requests[0], deny, "v-1", "d1", std::nullopt));
  // Alice's new proposal brings the total back to 3, so carol is refused once more although a
  // place had been free in between.
  EXPECT_TRUE(submit(store, "acme_write", args, propose::os_entropy(), "alice").has_value());
  EXPECT_FALSE(submit(store, "acme_write", args, propose::os_entropy(), "carol").has_value());

  // Expired requests give their places back, whatever their files say (the
  // requests are on disk and undecided: a request that is gone was decided).
  for (const char* id : {"req_X", "req_Y", "req_Z"}) write_file(*ms::pending_path(store, id), "{}");
  // A separate object with one place in all, driven with times given by hand: the moment of the
  // call and then the request's expiry. The place taken until 1120 is still held at 1119 and is
  // free at 1120, so the second of expiry counts as expired. Giving back req_Y frees its place at
  // once, long before 1240.
  propose::PendingProposals places(1, 1);
  ASSERT_TRUE(places.take(store, "dave", "req_X", 1000, 1120).has_value());
  EXPECT_FALSE(places.take(store, "erin", "req_Y", 1119, 1239).has_value());
  EXPECT_TRUE(places.take(store, "erin", "req_Y", 1120, 1240).has_value());
  places.give_back("req_Y");
  EXPECT_TRUE(places.take(store, "dave", "req_Z", 1121, 1241).has_value());
}

// A record leaves remote-pending/ once its proposal can no longer be acted
// on; one that may still be decided, or whose decided call may still be
// running, stays.
TEST_F(RemoteProposals, RecordsThatCanNoLongerBeActedOnLeave) {
  auto store = ready();
  // The sweep is told the time, so the rows can sit exactly on a limit whatever the clock says.
  constexpr std::int64_t kNow = 2'000'000'000;
  struct Row {
    const char* name;
    std::optional<std::string> request_status;  // none: the request is gone
    std::int64_t expires_at;
    bool executed;
    bool stays;
  };
  // An applied record leaves when its expiry equals the time of the sweep, not a second later. A
  // decided one that never finished leaves at exactly 3600 seconds past its expiry, because until
  // then its call might still report back.
  const Row rows[] = {
      {"waiting for the phone", "pending", kNow + 60, false, true},
      {"approved, its call running", "decided", kNow + 60, false, true},
      {"applied, request not expired (replays answered from it)", "decided", kNow + 60, true, true},
      {"applied, request expired", "decided", kNow, true, false},
      {"expired undecided", "pending", kNow - 1, false, false},
      {"decided, its call never finished, an hour past expiry", "decided", kNow - 3600, false, false},
      {"request gone (swept or never written)", std::nullopt, 0, false, false},
  };
  std::vector<std::string> ids;
  // The row's index makes the ids, so row 0 is rpp_0 with req_0, and the second loop can find the
  // files again from the index alone.
  for (std::size_t k = 0; k < std::size(rows); ++k) {
    const auto& row = rows[k];
    const std::string n = std::to_string(k);
    propose::RemoteProposalRecord record{"rpp_" + n, "req_" + n, "acme_write", json::object{{"company_id", 1}},
                                         "acme", "remote-tunnel-caller", "https://idp.example",
                                         "2026-01-01T00:00:00Z", row.executed};
    ASSERT_TRUE(propose::write_remote_proposal(config_dir(), record));
    // The last row writes its record only, so the sweep meets a proposal whose request cannot be
    // found; its expiry of 0 is never used.
    if (row.request_status) {
      ms::PendingEnvelope envelope;
      envelope.request_id = record.request_id;
      envelope.status = *row.request_status;
      envelope.profile_id = "acme";
      envelope.host_instance = store.host_instance;
      envelope.created_at = "2026-01-01T00:00:00Z";
      envelope.payload.nonce = "n" + n;
      envelope.payload.expires_at = row.expires_at;
      ASSERT_TRUE(ms::write_pending_request(store, envelope));
    }
  }
  // One sweep judges all seven records together, so a record that leaves must not take a neighbour
  // with it.
  propose::sweep_remote_pending(store, config_dir(), kNow);
  for (std::size_t k = 0; k < std::size(rows); ++k) {
    SCOPED_TRACE(rows[k].name);
    EXPECT_EQ(fs::exists(pending_dir() / ("rpp_" + std::to_string(k) + ".json")), rows[k].stays);
    // The phone's request of a proposal that left goes with it: nothing can
    // act on it any more.
    EXPECT_EQ(fs::exists(store.root / "pending" / ("req_" + std::to_string(k) + ".json")),
              rows[k].request_status && rows[k].stays);
  }
}

// A proposal decided and not run (denied, or approved and refused) leaves at
// once with its phone request, verdict and reject note: the phone can no
// longer act on it, and nothing is left for a sweep that looks for records.
TEST_F(RemoteProposals, ADecidedProposalThatDidNotRunLeavesWithItsRequest) {
  auto store = ready();
  // Not executed, as for a proposal that was denied. The 3 at the end is its policy sequence.
  propose::RemoteProposalRecord record{"rpp_D", "req_D", "acme_write", json::object{{"company_id", 1}}, "acme",
                                       "remote-tunnel-caller", "https://idp.example", "2026-01-01T00:00:00Z", false, 3};
  ASSERT_TRUE(propose::write_remote_proposal(config_dir(), record));
  ms::PendingEnvelope envelope;
  envelope.request_id = "req_D";
  envelope.status = "decided";
  envelope.profile_id = "acme";
  envelope.host_instance = store.host_instance;
  envelope.created_at = "2026-01-01T00:00:00Z";
  envelope.payload.nonce = "nD";
  // Lies decades ahead, so expiry cannot be the reason for anything that disappears below.
  envelope.payload.expires_at = 4'000'000'000;
  ASSERT_TRUE(ms::write_pending_request(store, envelope));
  const fs::path verdict = *ms::verdict_path(store, "req_D");
  // The verdict and the note hold only an empty object: what matters is that files with these
  // names exist and are gone afterwards.
  write_file(verdict, "{}");
  write_file(store.root / "rejects" / "req_D.json", "{}");
  // Another proposal's request stays.
  envelope.request_id = "req_E";
  // Differs from the first envelope in its id alone, so a removal that matched on anything else
  // would take this one too.
  ASSERT_TRUE(ms::write_pending_request(store, envelope));

  // The call gets only the proposal id; it is the record written above that ties rpp_D to req_D
  // and so to the other three files.
  propose::proposal_store()->retire(config_dir(), "rpp_D");
  EXPECT_FALSE(fs::exists(pending_dir() / "rpp_D.json"));
  EXPECT_FALSE(fs::exists(store.root / "pending" / "req_D.json"));
  EXPECT_FALSE(fs::exists(verdict));
  EXPECT_FALSE(fs::exists(store.root / "rejects" / "req_D.json"));
  EXPECT_TRUE(fs::exists(store.root / "pending" / "req_E.json"));
}

TEST_F(RemoteProposals, CollapseForTheRemoteCaller) {
  // These two classes reach the caller with their own message, since neither tells anything about
  // which tools or settings exist.
  const std::pair<std::string, std::string> kept[] = {{"not_found", "no such"}, {"unavailable", "disk full"}};
  for (const auto& [cls, msg] : kept)
    EXPECT_EQ(propose::refuse_not_exposed({cls, msg}), (propose::ProposalRefusal{cls, msg}));
  // The other classes all turn into one answer, detail dropped, so a remote caller cannot tell a
  // posture that is off from a tool that is not listed.
  for (const char* cls : {"remote_write_off", "remote_write_no_mobile_approver", "tool_not_propose_eligible", "conflict"})
    EXPECT_EQ(propose::refuse_not_exposed({cls, "detail"}),
              (propose::ProposalRefusal{"tool_not_exposed", "this tool is not exposed on the remote surface"}));
}

TEST_F(RemoteProposals, RecordReadingRules) {
  // Leaves out tool and executed, which the rows add as they need. It has no policy_sequence
  // either, so the rows that parse also show that a record without one is still read.
  const std::string base =
      R"("schema_version":1,"proposal_id":"rpp_A","request_id":"req_A","args":{"k":1},"profile_id":"acme",)"
      R"("subject":"remote-tunnel-caller","issuer":"https://idp.example","created_at":"2026-01-01T00:00:00.000Z")";
  struct Row {
    const char* name;
    std::string text;
    bool ok;
    bool executed;
  };
  // Whitespace may follow the object, but a second value may not. A repeated member makes the
  // record unreadable, because otherwise one of its two values would have to be picked silently.
  const Row rows[] = {
      {"no executed member reads false", "{" + base + R"(,"tool":"t"})", true, false},
      {"extra member is ignored", "{" + base + R"(,"tool":"t","executed":true,"note":"x"})", true, true},
      {"trailing whitespace", "{" + base + R"(,"tool":"t"}  )" "\n", true, false},
      {"missing tool", "{" + base + "}", false, false},
      {"tool of the wrong type", "{" + base + R"(,"tool":7})", false, false},
      {"repeated member", "{" + base + R"(,"tool":"t","tool":"u"})", false, false},
      {"text after the object", "{" + base + R"(,"tool":"t"} {})", false, false},
      {"not an object", "[1]", false, false},
  };
  for (const auto& row : rows) {
    auto r = propose::parse_record(row.text);
    EXPECT_EQ(r.has_value(), row.ok) << row.name;
    if (r) {
      EXPECT_EQ(r->executed, row.executed) << row.name;
    } else {
      // All the ways a record can be malformed share this one code, so a caller can tell bad
      // content from a file that could not be read.
      EXPECT_EQ(r.error().code, std::errc::illegal_byte_sequence) << row.name;
    }
  }
}

TEST_F(RemoteProposals, UnsafeIdsAreNeverFiles) {
  propose::RemoteProposalRecord r{"x", "req_A", "t", json::object{}, "acme", "s", "i", "now", false};
  // One character too many, then a slash and two uses of the dot. Each would give a name that is
  // too long or could lead out of the directory.
  for (std::string id : {std::string(65, 'a'), std::string("a/b"), std::string("a.b"), std::string("..")}) {
    r.proposal_id = id;
    auto w = propose::write_remote_proposal(config_dir(), r);
    ASSERT_FALSE(w.has_value()) << id;
    EXPECT_EQ(w.error().text(), "unsafe proposal_id");
    auto f = propose::find_remote_proposal(config_dir(), id);
    // Looking up such an id is not an error. It is answered like an id that has no record, while
    // writing one fails with a message.
    ASSERT_TRUE(f.has_value()) << id;
    EXPECT_FALSE(f->has_value()) << id;
  }
  // 64 characters is the longest id accepted, so together with the 65 above this fixes the limit
  // from both sides.
  r.proposal_id = std::string(64, 'a');
  EXPECT_TRUE(propose::write_remote_proposal(config_dir(), r).has_value());
}

TEST_F(RemoteProposals, VerdictScanSkipsQuarantinesAndFinds) {
  auto record = [](std::string pid, std::string rid) {
    return propose::RemoteProposalRecord{pid, rid, "t", json::object{}, "acme", "s", "i", "now", false};
  };
  // Before the first proposal there is no directory at all, and that has to read as nothing found
  // and not as a failure.
  EXPECT_FALSE(propose::scan_remote_pending(config_dir(), "req_X")->has_value());  // no directory
  ASSERT_TRUE(propose::write_remote_proposal(config_dir(), record("rpp_1", "req_1")));
  ASSERT_TRUE(propose::write_remote_proposal(config_dir(), record("rpp_2", "req_2")));
  // Has the right suffix and is valid JSON but lacks the required members, so it is the one entry
  // here that must be quarantined.
  write_file(pending_dir() / "rpp_bad.json", R"({"schema_version":1})");
  write_file(pending_dir() / "notes.txt", "x");
  // A name that is nothing but the suffix has no id in front of it, so the scan has to pass over
  // it.
  write_file(pending_dir() / ".json", "x");
  // The quarantine directory exists beforehand. The scan must neither take it for a record nor
  // fail when it wants to create it.
  fs::create_directories(pending_dir() / "corrupt");
  fs::create_directories(pending_dir() / "rpp_dir.json");  // cannot be read as a file: left in place

  auto found = propose::scan_remote_pending(config_dir(), "req_2");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->proposal_id, "rpp_2");
  // A request that no record has makes the scan go through the whole directory. The search for
  // req_2 may stop at its match, and directory order is not fixed, so only after this call is the
  // bad record sure to have been met.
  EXPECT_FALSE(propose::scan_remote_pending(config_dir(), "req_none")->has_value());

  // The unparseable record is moved aside, unchanged; everything else stays.
  EXPECT_FALSE(fs::exists(pending_dir() / "rpp_bad.json"));
  std::vector<std::string> moved;
  for (const auto& e : fs::directory_iterator(pending_dir() / "corrupt")) moved.push_back(e.path().filename().string());
  // Fatal because the next lines use the first element. Exactly one also shows that the two scans
  // did not quarantine the file twice.
  ASSERT_EQ(moved.size(), 1u);
  // The moved file keeps its full name and gains a number and a second suffix, which no longer
  // ends in .json.
  EXPECT_TRUE(std::regex_match(moved[0], std::regex(R"(rpp_bad\.json\.[0-9]+\.corrupt)"))) << moved[0];
  EXPECT_EQ(read_file(pending_dir() / "corrupt" / moved[0]), R"({"schema_version":1})");
  EXPECT_TRUE(fs::is_directory(pending_dir() / "rpp_dir.json"));
  EXPECT_TRUE(fs::exists(pending_dir() / "notes.txt"));
  EXPECT_TRUE(fs::exists(pending_dir() / ".json"));
}

TEST_F(RemoteProposals, HistoryLinesAppendWithOwnerOnlyMode) {
  fs::create_directories(config_dir() / "mobile_app");
  write_file(propose::remote_history_path(config_dir()), "");
  // The file starts out readable by others, so the check at the end proves that appending tightens
  // an existing file and does not merely create new ones with the right mode.
  fs::permissions(propose::remote_history_path(config_dir()), fs::perms(0644));
  propose::RemoteProposalRecord r{"rpp_1", "req_1", "t", json::parse(R"({"b":1,"a":2})"), "acme",
                                  "remote-tunnel-caller", "https://idp.example", "2026-01-01T00:00:00.000Z", true};
  ASSERT_TRUE(propose::append_remote_history(config_dir(), {r, "applied", "2026-01-01T00:01:00.000Z"}));
  ASSERT_TRUE(propose::append_remote_history(config_dir(), {r, "denied", "2026-01-01T00:02:00.000Z"}));
  const std::string text = read_file(propose::remote_history_path(config_dir()));
  // Only the first line is compared in full. The digest and the preview are both made from the
  // sorted arguments, a before b, though they were given the other way round. The creation time
  // comes from the record, the decision time from the history entry.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            R"({"schema_version":2,"proposal_id":"rpp_1","request_id":"req_1","tool":"t",)"
            R"("args_sha256":")" + quillmere::common::canonical::sha256_hex(R"({"a":2,"b":1})") +
                R"(","args_preview":"{\"a\":2,\"b\":1}",)"
                R"("profile_id":"acme","subject":"remote-tunnel-caller","issuer":"https://idp.example","outcome":"applied",)"
                R"("created_at":"2026-01-01T00:00:00.000Z","decided_at":"2026-01-01T00:01:00.000Z"})"
                "\n");
  // Two line ends for two calls: the second entry was added after the first and did not replace
  // it.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_NE(text.find("\"outcome\":\"denied\""), std::string::npos);
  EXPECT_EQ(fs::status(propose::remote_history_path(config_dir())).permissions() & fs::perms::all, fs::perms(0600));
}

// A proposal's whole argument (up to 64 KB) stays in its record; its history
// line keeps a digest and a bounded, redacted preview, and a full history
// file is rotated, so the history stays bounded however many proposals come.
TEST_F(RemoteProposals, HistoryLinesAndTheHistoryStayBounded) {
  // 60 * 1024 is 61440 letters, which together with the second member stays under the 65536 bytes
  // a proposal may hold, so such a record can really occur.
  json::object big;
  big["note"] = std::string(60 * 1024, 'n');
  // The member's name is what marks its value for redaction. Its text is distinctive so that a
  // search of the line can prove it absent.
  big["api_token"] = "s3cr3t-value";
  propose::RemoteProposalRecord r{"rpp_2", "req_2", "t", big, "acme", "remote-tunnel-caller", "https://idp.example",
                                  "2026-01-01T00:00:00.000Z", true};
  const std::string line = propose::history_line_text({r, "applied", "2026-01-01T00:01:00.000Z"});
  // The arguments alone take over 61000 bytes, so a line under 2048 cannot have copied them.
  EXPECT_LT(line.size(), 2048u) << line.size();
  EXPECT_EQ(line.find("s3cr3t-value"), std::string::npos);
  // The digest is taken over the full arguments, secret included, so it still identifies exactly
  // what was proposed although the preview does not show it.
  EXPECT_NE(line.find("\"args_sha256\":\"" + quillmere::common::canonical::sha256_hex(
                                                 quillmere::common::to_sorted_compact_json(json::value(big))) + "\""),
            std::string::npos);

  const fs::path path = propose::remote_history_path(config_dir());
  fs::path rotated = path;
  // Appends to the file name itself, without a separator, so the rotated file lies next to the
  // history.
  rotated += ".1";
  fs::create_directories(path.parent_path());
  // The file is exactly at its bound, so there is no room left for even one more line and the next
  // append has to rotate.
  write_file(path, std::string(propose::kMaxRemoteHistoryBytes, 'x'));
  ASSERT_TRUE(propose::append_remote_history(config_dir(), {r, "applied", "2026-01-01T00:01:00.000Z"}));
  // The size is unchanged, so the new line went into the fresh file and was not added before the
  // rotation.
  EXPECT_EQ(fs::file_size(rotated), propose::kMaxRemoteHistoryBytes);
  EXPECT_EQ(read_file(path), line + "\n");
  // A second rotation replaces the first.
  write_file(path, std::string(propose::kMaxRemoteHistoryBytes, 'y'));
  ASSERT_TRUE(propose::append_remote_history(config_dir(), {r, "denied", "2026-01-01T00:02:00.000Z"}));
  // The letter differs from the first fill, so this tells a replaced file from one that was left
  // in place. Only one older file is kept, which bounds the total.
  EXPECT_EQ(read_file(rotated), std::string(propose::kMaxRemoteHistoryBytes, 'y'));
  const std::string now = read_file(path);
  EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 1);
}

// Something other than the history's own file at its names: a FIFO or a
// second name of another file is refused at once (never waited on, written
// or re-moded), and a full history whose rotated name is taken by a
// directory starts again instead of growing past its bound.
TEST_F(RemoteProposals, HistoryRefusesOddFilesAndStaysBoundedWhenItCannotRotate) {
  propose::RemoteProposalRecord r{"rpp_3", "req_3", "t", json::object{}, "acme", "remote-tunnel-caller",
                                  "https://idp.example", "2026-01-01T00:00:00.000Z", true};
  const propose::RemoteHistoryLine entry{r, "applied", "2026-01-01T00:01:00.000Z"};
  const fs::path path = propose::remote_history_path(config_dir());
  fs::create_directories(path.parent_path());
  const fs::path outside = config_dir() / "someone-elses.txt";
  struct Case {
    const char* name;
    // Puts the odd file at the history's path. It runs inside the loop, after the name has been
    // cleared.
    std::function<void()> plant;
  };
  // Opening a FIFO for writing normally waits until someone reads from it, so an append without a
  // guard would hang the test and not just fail it.
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"hard link", [&] {
         // Known content and a mode other than 0600, so that a write or a change of permissions
         // would both be noticed afterwards.
         write_file(outside, "theirs\n");
         ::chmod(outside.c_str(), 0644);
         // Both names now lead to the same file, so anything written through the history's path
         // would land in the outside one.
         fs::create_hard_link(outside, path);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Frees the name for the next plant; creating a FIFO or a link fails when the name is taken.
    // In the first round there is nothing to remove, which is no error.
    fs::remove(path);
    c.plant();
    EXPECT_FALSE(propose::append_remote_history(config_dir(), entry));
  }
  EXPECT_EQ(read_file(outside), "theirs\n");
  EXPECT_EQ(fs::status(outside).permissions() & fs::perms::all, fs::perms(0644));

  // Takes away only the second name. Without this the write below would go through the link and
  // overwrite the outside file.
  fs::remove(path);
  fs::path rotated = path;
  rotated += ".1";
  // A file cannot be renamed onto a directory, so the rotation has to fail here.
  fs::create_directories(rotated);
  write_file(path, std::string(propose::kMaxRemoteHistoryBytes, 'x'));
  ASSERT_TRUE(propose::append_remote_history(config_dir(), entry));
  // The old lines are given up and only the new one is there. When rotation is impossible, staying
  // within the bound comes before keeping older entries.
  EXPECT_EQ(read_file(path), propose::history_line_text(entry) + "\n");
  EXPECT_TRUE(fs::is_directory(rotated));
}

}  // namespace

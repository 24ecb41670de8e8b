// The mobile provider against a test phone: verdicts, the INTENSE device
// rule, reject notes at the deadline, cancellation, clean-up, and the push
// nudge that accompanies every pending request.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "common/canonical.hpp"
#include "host/approval/mobile_provider.hpp"
#include "host/approval/push_nudge.hpp"
#include "host/clock.hpp"
#include "tests/support/phone.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace qa = quillmere::host::approval;
namespace ms = quillmere::host::approval::mobile_store;
using namespace std::chrono_literals;
using quillmere::test::Phone;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// The expiry is 120 seconds ahead on the wall clock, in Unix seconds. It is separate from the
// steady-clock deadline that each test hands to the provider, so a test can end its wait early
// while the payload itself is still current.
qa::payload::RenderPayload payload(std::string risk = "WRITE") {
  qa::payload::RenderPayload p;
  p.nonce = std::string(32, 'd');
  p.plugin = "psa";
  p.action = "close_ticket";
  p.risk_class = std::move(risk);
  p.summary = "close";
  p.params_preview = "{}";
  p.params_hash = std::string(64, '0');
  p.expires_at = static_cast<std::int64_t>(quillmere::host::clock::unix_now()) + 120;
  return p;
}

class MobileTest : public ::testing::Test {
 protected:
  // Opening the store comes first and is asserted, so a store that cannot be opened stops the test
  // before its device registry is written. Each test starts with one enrolled phone, and a test
  // that needs other devices writes the registry again.
  void SetUp() override {
    ASSERT_TRUE(ms::open(dir_.path()));
    auto rec = phone_.record();
    Phone::write_devices(dir_.path(), {rec});
  }
  // Polls up to 500 times with 2 ms pauses, so it gives up after roughly a second and returns an
  // empty list. Callers check the size before they index into the result.
  std::vector<ms::PendingEnvelope> wait_pending() const {
    for (int i = 0; i < 500; ++i) {
      auto p = Phone::pending(dir_.path());
      if (!p.empty()) return p;
      std::this_thread::sleep_for(2ms);
    }
    return {};
  }
  // Verdicts are left out on purpose: an answered request keeps its verdict file. Both directories
  // must exist, because this form of is_empty throws on a missing path.
  bool store_is_clean() const {
    return fs::is_empty(dir_ / "mobile_app" / "pending") && fs::is_empty(dir_ / "mobile_app" / "rejects");
  }
  TempDir dir_;
  Phone phone_;
};

TEST_F(MobileTest, VerdictIsTakenQuicklyAndTheNudgeRuns) {
  // The topic is written with a space on each side; the document compared at the end expects plain
  // "app", so the settings reader has to trim it.
  write_file(dir_ / "key.p8", phone_.private_key_pem());
  write_file(dir_ / "approval.toml", "[mobile_app.apns]\nkey_path = \"" + (dir_ / "key.p8").string() +
                                         "\"\nkey_id = \"K\"\nteam_id = \"T\"\ntopic = \" app \"\n");
  // Guards the two lists below, which the job runner fills on the nudge's thread while the test
  // body polls them.
  std::mutex mu;
  std::vector<std::string> documents;
  std::vector<std::string> tokens;
  std::promise<void> scanned;
  auto scanned_future = scanned.get_future().share();
  // The runner holds the nudge thread alive until the test has found it by name. The wait is
  // capped at 5 seconds, so a failed scan cannot hang it, and it comes before the lock, so the
  // mutex is not held meanwhile. A default-built expected holds an empty vector, which reports
  // success.
  qa::push_nudge::set_job_runner([&](const fs::path&, const quillmere::common::fetch_job::FetchJob& job) {
    scanned_future.wait_for(5s);
    std::lock_guard lock(mu);
    const auto& op = std::get<quillmere::common::fetch_job::PostApns>(job.ops.at(0));
    documents.push_back(op.payload_json + "|" + op.apns_topic);
    tokens.push_back(op.device_token);
    return std::expected<std::vector<quillmere::common::fetch_job::OpResult>, std::string>{};
  });
  const qa::MobileProvider provider(dir_.path(), "p1", 10ms);
  const auto p = payload();
  const std::string canonical = qa::payload::render_payload_canonical(p);
  // Starts as a failure, so a ceremony that never stored an answer cannot pass for an approval.
  qa::ProviderResult result = std::unexpected(qa::ProviderError::failed("not run"));
  std::chrono::steady_clock::time_point answered_at, done_at;
  // The request blocks until it is answered, so it needs its own thread. The result and done_at
  // are read only after the join, which orders those reads after the writes.
  std::thread ceremony([&] {
    result = provider.request(p, canonical, std::chrono::steady_clock::now() + 10s);
    done_at = std::chrono::steady_clock::now();
  });
  auto pending = wait_pending();
  ASSERT_EQ(pending.size(), 1u);
  const auto& e = pending[0];
  EXPECT_EQ(e.request_id.size(), 24u);
  EXPECT_TRUE(e.request_id.starts_with("apr_"));
  // The search starts at index 4, past "apr_", and covers the other 20 of the 24 characters. The
  // digits and capitals allowed leave out I, L, O and U.
  EXPECT_EQ(e.request_id.find_first_not_of("apr_0123456789ABCDEFGHJKMNPQRSTVWXYZ", 4), std::string::npos);
  EXPECT_EQ(e.payload_hash, quillmere::common::canonical::sha256_hex(canonical));
  EXPECT_EQ(e.status, "pending");
  EXPECT_EQ(e.profile_id, "p1");

  bool nudge_thread = false;
  for (int i = 0; i < 200 && !nudge_thread; ++i) {
    // On Linux each entry here is one thread of this process, and its comm file holds the thread's
    // name. The nudge thread may start a little later than the pending file appears, hence the
    // repeated scans.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream in(task.path() / "comm");
      std::string comm;
      std::getline(in, comm);
      nudge_thread |= comm == "apns-nudge";
    }
    if (!nudge_thread) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(nudge_thread);
  scanned.set_value();

  // A reject note does not end the request: the approval that follows still wins, and the
  // clean-store check below expects the note to be gone as well.
  Phone::reject(dir_.path(), e.request_id, "binding_mismatch", "an earlier try");
  answered_at = std::chrono::steady_clock::now();
  Phone::answer(dir_.path(), e, qa::Decision::approved);
  ceremony.join();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->decision, qa::Decision::approved);
  // With a 10 ms poll the answer should be noticed within a few rounds; 200 ms leaves slack for a
  // busy machine, yet is far below the 10 second deadline.
  EXPECT_LT(done_at - answered_at, 200ms);
  EXPECT_TRUE(store_is_clean());
  EXPECT_TRUE(fs::exists(dir_ / "mobile_app" / "verdicts" / (e.request_id + ".json")));

  // The nudge is not tied to the ceremony and may finish after the request has returned, so its
  // document is waited for separately.
  for (int i = 0; i < 200; ++i) {
    std::lock_guard lock(mu);
    if (!documents.empty()) break;
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(documents.size(), 1u);
  const auto instance = ms::open(dir_.path())->host_instance;
  // Comparing the whole text also fixes the key order and the lack of spaces. The collapse id and
  // request_id carry the same value, and expires_at is the payload's expiry as an RFC 3339 time.
  EXPECT_EQ(documents[0],
            R"({"aps":{"alert":{"loc-key":"approval_request_body","title-loc-key":"approval_request_title"},)"
            R"("category":"APPROVAL_REQUEST","sound":"default"},"apns_collapse_id":")" +
                e.request_id + R"(","broker_instance":")" + instance + R"(","expires_at":")" +
                quillmere::host::clock::rfc3339_from_unix(p.expires_at) + R"(","request_id":")" + e.request_id +
                R"("}|app)");
  EXPECT_EQ(tokens, std::vector<std::string>{"tok-dev-1"});
  // The runner captures locals of this test by reference, so it must be taken out before they are
  // destroyed.
  qa::push_nudge::set_job_runner({});
}

TEST_F(MobileTest, IntenseNeedsASecurityTierDevice) {
  auto rec = phone_.record();
  // The p1 phone's assurance is spelled with a capital S and does not satisfy the rule; the second
  // device belongs to p2. The risk class below is lower case and still brings the rule into force.
  rec.enrollment_assurance = "Security";
  auto other = Phone("dev-2", "p2").record();
  Phone::write_devices(dir_.path(), {rec, other});
  const qa::MobileProvider provider(dir_.path(), "p1", 10ms);
  const auto p = payload("intense");
  auto r = provider.request(p, qa::payload::render_payload_canonical(p), std::chrono::steady_clock::now() + 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, qa::ProviderError::Kind::Unavailable);
  EXPECT_EQ(r.error().detail, qa::kIntenseNeedsSecurityDevice);
  // The detail was just compared with the constant itself, so this length is what notices an edit
  // to the constant's text.
  EXPECT_EQ(r.error().detail.size(), 170u);
  EXPECT_TRUE(fs::is_empty(dir_ / "mobile_app" / "pending"));
}

TEST_F(MobileTest, RejectNoteAtTheDeadlineAndCancellation) {
  const qa::MobileProvider provider(dir_.path(), "p1", 10ms);
  const auto p = payload();
  const std::string canonical = qa::payload::render_payload_canonical(p);
  qa::ProviderResult result = std::unexpected(qa::ProviderError::failed("not run"));
  // The 600 ms leave time to find the pending file and drop a note beside it. The note does not
  // cut the wait short; its class and detail become the error text once the deadline passes.
  std::thread ceremony([&] { result = provider.request(p, canonical, std::chrono::steady_clock::now() + 600ms); });
  auto pending = wait_pending();
  ASSERT_EQ(pending.size(), 1u);
  Phone::reject(dir_.path(), pending[0].request_id, "binding_mismatch", "payload hash differs");
  ceremony.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "approval provider failed: binding_mismatch: payload hash differs");
  EXPECT_TRUE(store_is_clean());

  // This is a new request with no note of its own, so the same deadline path ends as Expired
  // instead of a failure with a reason.
  auto expired = provider.request(p, canonical, std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind, qa::ProviderError::Kind::Expired);

  // The flag is already set before the call. The request is still recorded, as withdrawn, in both
  // the pending directory and the history.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  auto cancelled = provider.request_cancellable(p, canonical, std::chrono::steady_clock::now() + 5s, cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(),
            "approval provider failed: the caller cancelled this request before the operator answered");
  // The cancelled request stays, withdrawn, so that a phone that comes later is told why.
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(dir_ / "mobile_app" / "pending")) left.push_back(e.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(quillmere::test::read_file(left[0]).find("withdrawn"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir_ / "mobile_app" / "rejects"));
  EXPECT_NE(quillmere::test::read_file(dir_ / "mobile_app" / "history.jsonl").find("\"outcome\":\"withdrawn\""),
            std::string::npos);
}

// The client's cancellation wakes a provider between its polls: the request
// is withdrawn at once, not at the next poll, so a phone's verdict that comes
// after the cancellation is refused instead of recorded beside it.
TEST_F(MobileTest, ACancellationWithdrawsTheRequestAtOnce) {
  // A poll far longer than the test: only the cancellation can end the wait.
  const qa::MobileProvider provider(dir_.path(), "p1", std::chrono::hours(1));
  const auto p = payload();
  const std::string canonical = qa::payload::render_payload_canonical(p);
  // Starts false, unlike in the test above, so the request is pending and the provider already
  // waiting when the cancellation comes.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::promise<qa::ProviderResult>>();
  auto result = done->get_future();
  // Everything is captured by value and the promise is shared, so the detached thread does not
  // depend on this test's locals. If the wake-up fails, the test can report it after 60 seconds
  // instead of blocking in a join for up to two hours.
  std::thread([=] {
    done->set_value(provider.request_cancellable(p, canonical, std::chrono::steady_clock::now() + 2h, cancel));
  }).detach();
  auto pending = wait_pending();
  ASSERT_EQ(pending.size(), 1u);
  qa::cancel_now(cancel);
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready) << "the cancellation did not wake the provider";
  auto ended = result.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(),
            "approval provider failed: the caller cancelled this request before the operator answered");
  auto store = ms::open(dir_.path());
  ASSERT_TRUE(store);
  auto withdrawn = ms::read_pending(*store, pending[0].request_id);
  // The outer check is that the read worked, the inner one that a record was found.
  ASSERT_TRUE(withdrawn && *withdrawn);
  EXPECT_EQ((*withdrawn)->status, "withdrawn");
  // The phone's verdict that comes now finds the request withdrawn.
  qa::VerdictFrame frame{p.nonce, pending[0].payload_hash, qa::Decision::approved, std::nullopt};
  auto late = ms::write_verdict_frame(*store, pending[0].request_id, frame, "ver-late", "dev-1", std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_TRUE(ms::is_request_withdrawn(late.error())) << late.error().text();
}

TEST_F(MobileTest, PreflightTexts) {
  EXPECT_TRUE(qa::MobileProvider(dir_.path(), "p1").preflight());
  // An empty profile gets its own message, not the one about a missing device, which would send
  // the operator to enroll a phone.
  EXPECT_EQ(qa::MobileProvider(dir_.path(), "").preflight().error(),
            "mobile_app has no process profile bound (internal misconfig)");
  EXPECT_EQ(qa::MobileProvider(dir_.path(), "p9").preflight().error(),
            "no enrolled user device for profile 'p9'; log in on Desktop/Mobile and enroll via POST "
            "/v1/user/devices/enroll (profile p9)");
  // Valid JSON that is not a device registry must be reported as a registry error, not read as
  // having no devices.
  write_file(dir_ / "mobile_app" / "devices.json", "{}");
  EXPECT_TRUE(qa::MobileProvider(dir_.path(), "p1").preflight().error().starts_with("device registry error: "));

  TempDir other;
  // A plain file in place of the directory makes opening fail whatever the user's permissions are,
  // so this also holds when the tests run as root.
  write_file(other / "mobile_app", "a file where the store should be");
  auto store = qa::open_provider_store(other.path());
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().text().starts_with("approval provider unavailable: mobile_app store unusable: "));
}

TEST(PushNudge, SettingsTargetsAndDocument) {
  TempDir dir;
  EXPECT_FALSE(qa::push_nudge::load_apns_config(dir.path()));
  // A topic of spaces only counts as missing. The next settings have a number for team_id and no
  // topic, and they too yield no configuration.
  write_file(dir / "approval.toml",
             "[mobile_app.apns]\nkey_path = \"/k.p8\"\nkey_id = \"K\"\nteam_id = \"T\"\ntopic = \"   \"\n");
  EXPECT_FALSE(qa::push_nudge::load_apns_config(dir.path()));
  write_file(dir / "approval.toml", "[mobile_app.apns]\nkey_path = \"/k.p8\"\nkey_id = \"K\"\nteam_id = 5\n");
  EXPECT_FALSE(qa::push_nudge::load_apns_config(dir.path()));

  auto store = ms::open(dir.path());
  ASSERT_TRUE(store);
  auto active = Phone("a", "p1").record();
  auto revoked = Phone("b", "p1").record();
  revoked.revoked_at = "2026-01-01T00:00:00.000Z";
  auto no_token = Phone("c", "p1").record();
  no_token.push_token = "";
  auto other_profile = Phone("d", "p2").record();
  // Each of the other three devices breaks a single condition: revoked, empty push token, another
  // profile. Only "a" may remain.
  Phone::write_devices(dir.path(), {active, revoked, no_token, other_profile});
  const auto targets = qa::push_nudge::device_targets(*store, "p1");
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].device_id, "a");

  EXPECT_EQ(qa::push_nudge::build_notification("r1", "H", 0),
            R"({"aps":{"alert":{"loc-key":"approval_request_body","title-loc-key":"approval_request_title"},)"
            R"("category":"APPROVAL_REQUEST","sound":"default"},"apns_collapse_id":"r1","broker_instance":"H",)"
            R"("expires_at":"1970-01-01T00:00:00.000Z","request_id":"r1"})");
  // A negative expiry is held at the epoch, so -5 gives the same time as 0 and not one in 1969.
  EXPECT_NE(qa::push_nudge::build_notification("r1", "H", -5).find("1970-01-01T00:00:00.000Z"), std::string::npos);
}

TEST(MobileRequestId, FailsWithoutEntropy) {
  EXPECT_TRUE(qa::make_request_id());
  qa::set_entropy_source_for_test([](unsigned char*, std::size_t) { return false; });
  EXPECT_FALSE(qa::make_request_id());
  // The replaced source applies beyond this test, so leaving it would make later tests in the same
  // process fail to get request ids.
  qa::set_entropy_source_for_test(nullptr);
}

}  // namespace

// The biometric provider against the stand-in helper: verdicts, the deadline
// kill of the helper's process group (also at an interrupt), output floods,
// exit statuses, and the integrity checks that refuse an unverified helper.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "common/canonical.hpp"
#include "host/approval/helper_provider.hpp"
#include "host/clock.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/sign.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace qa = quillmere::host::approval;
using namespace std::chrono_literals;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;

class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host ignores SIGPIPE from start-up; a helper that stops reading must
    // give a broken-pipe error here too, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    helper_ = dir_ / "quillmere-biometric";
    fs::copy_file(BIOMETRIC_HELPER_BIN, helper_);
    // Must follow the copy, because the manifest carries the digest of the file as it stands in
    // dir_.
    sign_manifest("quillmere-biometric", sha(helper_));
    ::setenv("QUILLMERE_TEST_BIOMETRIC_SCENARIO", (dir_ / "scenario").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("QUILLMERE_TEST_BIOMETRIC_SCENARIO"); }

  static std::string sha(const fs::path& p) { return quillmere::common::canonical::sha256_hex(read_file(p)); }
  // Writes the manifest and its signature in one call, so a test can replace the pair together.
  // With trusted false the same text gets a signature from a different key, which leaves the key
  // as the only thing wrong.
  void sign_manifest(std::string_view file, std::string_view digest, bool trusted = true) {
    const fs::path manifest = dir_ / "quillmere-biometric.integrity.json";
    const std::string text = R"({"file":")" + std::string(file) + R"(","sha256":")" + std::string(digest) + R"("})";
    write_file(manifest, text);
    if (trusted) {
      quillmere::test::sign_file(manifest);
    } else {
      write_file(dir_ / "quillmere-biometric.integrity.json.sig",
                 R"({"sig":")" + quillmere::test::sign_hex_untrusted(text) + R"("})");
    }
  }
  void scenario(std::string_view s) { write_file(dir_ / "scenario", s); }

  // The values are fixed, so two calls give the same canonical text and hash; ApproveAndDeny
  // relies on that. expires_at lies far in the past and an approval still succeeds: the wait here
  // is bounded by the deadline handed to request().
  qa::payload::RenderPayload payload() const {
    qa::payload::RenderPayload p;
    p.nonce = std::string(32, 'c');
    p.plugin = "host";
    p.action = "op";
    p.risk_class = "INTENSE";
    p.summary = "s";
    p.params_preview = "{}";
    p.params_hash = std::string(64, '0');
    p.expires_at = 1;
    return p;
  }
  // The deadline is counted from the moment of the call, on the steady clock. Passing canonical
  // replaces the text sent to the helper while the payload stays the same, which lets a test send
  // a request of any size.
  qa::ProviderResult run(std::chrono::milliseconds budget = 10s, std::optional<std::string> canonical = {}) {
    const auto p = payload();
    const std::string text = canonical.value_or(qa::payload::render_payload_canonical(p));
    return qa::HelperProvider(helper_).request(p, text, std::chrono::steady_clock::now() + budget);
  }

  TempDir dir_;
  fs::path helper_;
};

TEST_F(HelperTest, ApproveAndDeny) {
  scenario("approve");
  auto ok = run();
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->decision, qa::Decision::approved);
  EXPECT_EQ(ok->nonce, std::string(32, 'c'));
  EXPECT_EQ(ok->payload_hash, quillmere::common::canonical::sha256_hex(qa::payload::render_payload_canonical(payload())));
  // The words after "deny " come back as the reason of the verdict.
  scenario("deny looks wrong");
  auto denied = run();
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->decision, qa::Decision::denied);
  EXPECT_EQ(denied->reason, "looks wrong");
  EXPECT_TRUE(qa::HelperProvider(helper_).preflight());
}

// A helper that never answers is ended with what it started, at the deadline
// or as soon as its call is cancelled (the client left, or the server's
// shutdown cut the call off), which must not wait for the deadline.
TEST_F(HelperTest, AHangingHelperEndsWithItsGrandchildAtTheDeadlineOrTheCancellation) {
  struct Case {
    const char* name;
    std::chrono::milliseconds budget;
    bool cancel;
  };
  // The budgets tell the two causes apart. With 3 s the deadline must fire; with 120 s it cannot
  // fire within the 60 s the test allows, so an end before then can only come from the flag.
  for (const Case& c : {Case{"deadline", 3s, false}, Case{"cancellation", 120s, true}}) {
    SCOPED_TRACE(c.name);
    // A pid file left by the first round would end the wait below at once, and the flag would be
    // set before the second grandchild exists.
    fs::remove(dir_ / "grandchild.pid");
    scenario("hang " + (dir_ / "grandchild.pid").string());
    const auto p = payload();
    const std::string text = qa::payload::render_payload_canonical(p);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // Taken before the thread starts, so the budget and the elapsed times checked below count from
    // the same instant.
    const auto start = std::chrono::steady_clock::now();
    std::optional<qa::ProviderResult> r;
    std::thread asking([&] {
      r = qa::HelperProvider(helper_).request_cancellable(p, text, start + c.budget, c.cancel ? flag : nullptr);
    });
    // Long enough for the helper to start its grandchild on a loaded machine.
    for (int i = 0; i < 3000 && !fs::exists(dir_ / "grandchild.pid"); ++i) std::this_thread::sleep_for(10ms);
    // The wait above gives up after 3000 steps of 10 ms, about 30 s. In the deadline round nothing
    // is set and the join simply lasts until the 3 s are over.
    if (c.cancel) flag->store(true);
    asking.join();
    // The outer optional shows that the thread stored a result, the inner one that this result is
    // an error.
    ASSERT_TRUE(r && !*r);
    if (c.cancel) {
      EXPECT_EQ(r->error().kind, qa::ProviderError::Kind::Failed);
      EXPECT_EQ(r->error().detail, qa::kCancelledBeforeAnswer);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    } else {
      EXPECT_EQ(r->error().kind, qa::ProviderError::Kind::Expired);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    }
    ASSERT_TRUE(fs::exists(dir_ / "grandchild.pid"));
    const std::string pid = read_file(dir_ / "grandchild.pid");
    ASSERT_FALSE(pid.empty());
    const fs::path stat = fs::path("/proc") / pid.substr(0, pid.find('\n')) / "stat";
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      std::ifstream in(stat);
      std::string line;
      // The process counts as gone when its stat file can no longer be read or when its state is
      // Z, as in "4711 (sleep) Z 1". A killed process stays listed as a zombie until its parent
      // reaps it, which is outside this test's control.
      gone = !std::getline(in, line) || line.find(") Z ") != std::string::npos;
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
  }
}

// Ctrl-C at a command waiting for the helper ends the helper's group too (it
// runs in a group of its own, out of the terminal's reach); a process that
// handles such signals itself keeps its handlers.
TEST_F(HelperTest, AnInterruptEndsTheOpenConfirmationWithTheProcess) {
  // In this scenario the helper writes its pid to "asked" in the given directory and stays open
  // until a file "go" appears there.
  scenario("gate " + dir_.path().string());
  const pid_t waiter = ::fork();
  ASSERT_GE(waiter, 0);
  // The child plays the waiting command. It restores the default SIGINT action, since an ignored
  // signal would be inherited through fork, and leaves by _exit so that no destructor removes the
  // directory the parent still uses.
  if (waiter == 0) {
    ::signal(SIGINT, SIG_DFL);
    (void)run(60s);
    ::_exit(0);
  }
  // Gives 0 while the file is absent or still holds no number, so a file caught between creation
  // and writing is just polled again.
  auto asked = [&] {
    std::ifstream in(dir_ / "asked");
    pid_t pid = 0;
    return (in >> pid) ? pid : 0;
  };
  for (int i = 0; i < 2000 && asked() == 0; ++i) std::this_thread::sleep_for(10ms);
  const pid_t helper = asked();
  ::kill(waiter, SIGINT);
  int status = 0;
  ::waitpid(waiter, &status, 0);
  // Checked only after the waiter has been signalled and reaped, so a failure here leaves no child
  // process behind.
  ASSERT_NE(helper, 0) << "the confirmation never opened";
  // The waiter must die of SIGINT itself rather than exit with a code, so that its parent can see
  // it was interrupted.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  const fs::path stat = fs::path("/proc") / std::to_string(helper) / "stat";
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream in(stat);
    std::string line;
    gone = !std::getline(in, line) || line.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the helper outlived the interrupted process";
  write_file(dir_ / "go", "");  // a helper left behind ends at once

  ::signal(SIGHUP, SIG_IGN);
  scenario("approve");
  // One complete request runs with SIGHUP ignored beforehand. The checks below then show that
  // SIGHUP is still ignored and that SIGINT is back at its default action once the answer is in.
  ASSERT_TRUE(run());
  struct sigaction now {};
  ::sigaction(SIGHUP, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  ::signal(SIGHUP, SIG_DFL);
}

TEST_F(HelperTest, FloodIsAFramingViolationWithoutBlocking) {
  scenario("flood");
  auto r = run();
  ASSERT_FALSE(r);
  // The cap ends the exchange with a framing error; an expiry after the 10 s budget would give
  // another text and fail here.
  EXPECT_EQ(r.error().text(), "approval verdict framing violation: verdict frame exceeds the 65536-byte cap");
}

TEST_F(HelperTest, FailuresOfTheHelper) {
  // The text after the exit status is the helper's own message, and it is empty for
  // "frame-then-exit-1". A non-zero exit status is reported as a failure even when a frame came
  // first.
  struct Case {
    const char* scenario;
    std::string text;
  } cases[] = {
      {"fail", "approval provider failed: approval helper exited with exit status: 1: the biometric prompt could "
               "not be shown"},
      {"frame-then-exit-1", "approval provider failed: approval helper exited with exit status: 1: "},
      {"", "approval provider failed: approval helper exited with exit status: 1: no biometric authenticator on this "
           "machine"},
  };
  for (const auto& c : cases) {
    scenario(c.scenario);
    auto r = run();
    ASSERT_FALSE(r) << c.scenario;
    EXPECT_EQ(r.error().text(), c.text) << c.scenario;
  }
  scenario("close-stdin");
  // One mebibyte is far more than a Linux pipe holds by default (64 KiB), so the write cannot
  // finish in the buffer and must meet the closed end.
  auto r = run(10s, std::string(1 << 20, ' '));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("approval provider failed: writing request to approval helper: Broken pipe"))
      << r.error().text();
}

TEST_F(HelperTest, IntegrityRefusals) {
  scenario("approve");
  const std::string p = helper_.string();
  const std::string manifest = (dir_ / "quillmere-biometric.integrity.json").string();
  // Requires preflight() and request() to refuse with the same text, so both apply the same
  // checks. An ASSERT that fails in here leaves only the lambda, and the test goes on with the
  // next refusal.
  const auto refused = [&](const fs::path& helper, const std::string& starts) {
    auto pre = qa::HelperProvider(helper).preflight();
    ASSERT_FALSE(pre);
    EXPECT_TRUE(pre.error().starts_with(starts)) << pre.error();
    const auto payload = this->payload();
    auto r = qa::HelperProvider(helper).request(payload, "{}", std::chrono::steady_clock::now() + 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, qa::ProviderError::Kind::Unavailable);
    EXPECT_EQ(r.error().detail, pre.error());
  };

  // A digest in upper case with white space around it is accepted.
  std::string upper = sha(helper_);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  sign_manifest("quillmere-biometric", "  " + upper + " ");
  EXPECT_TRUE(qa::verify_helper_path(helper_));

  // The link leads to the intact helper with its valid manifest, so being a link is the only
  // ground for refusal.
  fs::create_symlink(helper_, dir_ / "link");
  refused(dir_ / "link", "approval helper " + (dir_ / "link").string() + " is a symlink — refusing");
  refused("quillmere-biometric", "approval helper path quillmere-biometric is not absolute");
  refused(dir_ / "absent", "approval helper missing at " + (dir_ / "absent").string());

  // The digest is right and the signature valid; only the file name differs. A manifest signed for
  // one program must not vouch for another.
  sign_manifest("other-helper", sha(helper_));
  refused(helper_, "approval helper integrity manifest at " + manifest +
                       " vouches for 'other-helper', not the helper 'quillmere-biometric' — refusing to spawn");
  sign_manifest("quillmere-biometric", sha(helper_), false);
  refused(helper_, "approval helper integrity manifest at " + manifest +
                       " does not verify against any trusted artifact key: ");
  // Signs properly again first, so that the blanked signature is the only defect left.
  sign_manifest("quillmere-biometric", sha(helper_));
  write_file(dir_ / "quillmere-biometric.integrity.json.sig", "");
  refused(helper_, "approval helper integrity signature missing or empty at " + manifest + ".sig");

  sign_manifest("quillmere-biometric", sha(helper_));
  // Kept before the file is changed, because sha() reads the file anew and would afterwards give
  // the computed digest instead of the signed one.
  const std::string signed_sha = sha(helper_);
  {
    std::ofstream out(helper_, std::ios::app | std::ios::binary);
    out << "tampered";
  }
  refused(helper_, "approval helper " + p + " failed integrity: signed sha256 " + signed_sha + ", computed ");
}

TEST(HelperPath, BesideTheRunningExecutable) {
  // Only the form of the path is checked; the helper need not exist there.
  const fs::path path = qa::biometric_helper_path();
  EXPECT_TRUE(path.is_absolute());
  EXPECT_EQ(path.filename(), "quillmere-biometric");
}

}  // namespace

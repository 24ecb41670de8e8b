// `approval test`: the provider name rules, each row of the outcome table in
// text and JSON, and the smoke-test payload as the terminal spool receives it
// (decided from another thread, as `approve`/`deny` would from a terminal).
#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "host/command_hint.hpp"
#include "host/approval/provider.hpp"
#include "host/approval/spool.hpp"
#include "host/clock.hpp"
#include "host/command_hint.hpp"
#include "host/main.hpp"
#include "host/settings.hpp"
#include "tests/host/approval/cli/approval_cli_fixture.hpp"
#include "tests/support/env.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace qa = quillmere::host::approval;
using quillmere::test::read_file;
using quillmere::test::write_file;

// Runs `approval test` through approvals, denials, timeouts and refusals, and compares the exit
// status and the text or JSON with the expected row. For the terminal providers the command blocks
// until its spool request is decided, so decider() is started first and joined before the payload
// it kept is read. Biometric runs take their answer from scenario() instead. Runs refused early
// must leave no request in the spool. The constant is the params_hash expected of a smoke request,
// which has no parameters.
constexpr std::string_view kEmptyObjectHash = "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";

class ApprovalSmoke : public quillmere::test::ApprovalCliTest {
 protected:
  fs::path spool() const { return config_dir() / "approvals"; }
  // Decides the first spool request that appears, keeping its payload.
  std::thread decider(qa::Decision decision, std::optional<qa::payload::RenderPayload>& seen) const {
    return std::thread([this, decision, &seen] {
      // Bounds the wait at 20 seconds, so a command that never posts a request cannot hang the
      // join.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < end) {
        // A failed listing is treated like an empty one and tried again, since the spool may not
        // exist until the command creates it.
        auto pending = qa::list_spool_pending(spool());
        if (pending && !pending->empty()) {
          // Copied before the decision, because a decided request need not stay in the spool.
          seen = pending->front().payload;
          (void)qa::decide_spool_request(spool(), pending->front().nonce, decision, std::nullopt);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  // Returns the keys in the order they were printed. Comparing two boost::json objects ignores
  // order, so the order needs this separate check.
  static std::vector<std::string> keys(const json::value& v) {
    std::vector<std::string> out;
    for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
    return out;
  }
};

TEST_F(ApprovalSmoke, UnknownProvidersAreRefusedAsTyped) {
  // Near misses: wrong case, a space for an underscore, nothing at all, and a hyphen for an
  // underscore. The last one is echoed with its blanks, so the message shows the name as typed.
  for (const std::string name : {"App_Dialog", "touch id", "", " mobile-app "}) {
    auto text = approval({"test", "--provider", name});
    EXPECT_EQ(text.status, 2) << name;
    EXPECT_EQ(text.err, "Unknown provider " + name + ". Valid: cli_confirm, app_dialog, os_biometric, mobile_app.\n");
    EXPECT_EQ(text.out, "");
    auto js = approval({"test", "--provider", name, "--json"});
    EXPECT_EQ(js.status, 2);
    // With --json the refusal moves to standard output and standard error stays empty, so a caller
    // reads one stream.
    EXPECT_EQ(js.err, "");
    EXPECT_EQ(js.json(), json::parse(R"({"error":"invalid_provider","message":"Unknown provider )" + name +
                                     R"(. Valid: cli_confirm, app_dialog, os_biometric, mobile_app.","status":"error"})"));
  }
  // Not even the directory exists: the name is checked before the spool is touched.
  EXPECT_FALSE(fs::exists(spool()));
}

TEST_F(ApprovalSmoke, TerminalCeremonyApprovedOrDenied) {
  // The default configuration directory: the command line it names is bare.
  quillmere::test::EnvVar default_dir("QUILLMERE_CONFIG_DIR", nullptr);
  struct Case {
    std::vector<std::string> words;
    qa::Decision decision;
    std::string kind;
    std::string intro;
    std::string message;
    std::int64_t timeout;
  };
  // The timeout is held between 5 and 90 seconds: 0 becomes 5, 600 becomes 90, and 42 is kept. The
  // second row also shows that blanks around a valid provider name are dropped and that --profile
  // does not reach this provider's payload.
  const std::vector<Case> cases = {
      {{"test", "--provider", "cli_confirm", "--timeout-secs", "0"}, qa::Decision::approved, "cli_confirm",
       // The command line names the running program by its absolute path (here the test binary).
       "Testing terminal confirm — in another terminal run:\n  " +
           quillmere::host::command_in(config_dir(), "approvals") + "\n  then approve or deny the SMOKE "
       "TEST request.\n",
       "Provider 'cli_confirm' accepted the smoke test (approved).\n", 5},
      {{"test", "--provider", " app_dialog\t", "--timeout-secs", "600", "--profile", "ignored"}, qa::Decision::denied,
       "app_dialog", "Testing Quillmere UI approval dialog…\n",
       "Provider 'app_dialog' completed the ceremony — you denied the smoke test (method works).\n", 90},
      {{"test", "--provider", "cli_confirm", "--timeout-secs", "42", "--json"}, qa::Decision::denied, "cli_confirm", "",
       "", 42},
  };
  // Collects the nonce of each run. A repeated one would make the set smaller than the table.
  std::set<std::string> nonces;
  for (const auto& c : cases) {
    std::optional<qa::payload::RenderPayload> seen;
    // Must be running before approval() is called, since that call does not return until someone
    // decides or the time runs out.
    auto decide = decider(c.decision, seen);
    // Read before the command starts, so the request's expiry cannot lie below this time plus the
    // timeout.
    const auto before = static_cast<std::int64_t>(quillmere::host::clock::unix_now());
    auto r = approval(c.words);
    decide.join();
    // A denial exits with 0 as well: what is tested is whether the method works, not what the
    // person answered.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The row that asks for JSON has the flag as its last word.
    if (c.words.back() == "--json") {
      EXPECT_EQ(keys(r.json()), (std::vector<std::string>{"availability", "message", "outcome", "provider", "status"}));
      EXPECT_EQ(r.json(), json::parse(R"({"availability":"available","message":"Provider 'cli_confirm' completed the )"
                                      R"(ceremony — you denied the smoke test (method works).","outcome":"denied",)"
                                      R"("provider":"cli_confirm","status":"ok"})"));
    } else {
      EXPECT_EQ(r.out, c.intro + c.message);
    }
    ASSERT_TRUE(seen);
    // Thirty-two lowercase hex digits, which is 16 bytes.
    EXPECT_TRUE(std::regex_match(seen->nonce, std::regex("[0-9a-f]{32}"))) << seen->nonce;
    nonces.insert(seen->nonce);
    EXPECT_EQ(seen->plugin, "quillmere");
    EXPECT_EQ(seen->action, "approval_smoke_test");
    EXPECT_EQ(seen->risk_class, "WRITE");
    // The summary names the provider in its trimmed form: " app_dialog" with its tab appears as
    // app_dialog.
    EXPECT_EQ(seen->summary, "SMOKE TEST — not a real action. Provider: " + c.kind +
                                 ". Approve to verify this method works; deny to cancel.");
    EXPECT_EQ(seen->params_preview, "(smoke test — no parameters)");
    EXPECT_EQ(seen->params_hash, kEmptyObjectHash);
    EXPECT_GE(seen->expires_at, before + c.timeout);
    // Two seconds of slack cover the start of the command between the two clock readings. For 42
    // seconds the expiry must lie from before + 42 to before + 44.
    EXPECT_LE(seen->expires_at, before + c.timeout + 2);
    // One set field is enough to make the condition true, so all four must be empty.
    EXPECT_FALSE(seen->risk_label || seen->effect_plan || seen->remote_proposer || seen->profile_id);
  }
  EXPECT_EQ(nonces.size(), cases.size());
}

TEST_F(ApprovalSmoke, TimeoutsUseTheClampedDeadline) {
  const auto start = std::chrono::steady_clock::now();
  // Nobody decides this request. The 1 second asked for is raised to 5, and the message must name
  // the 5 seconds actually waited.
  auto r = approval({"test", "--provider", "cli_confirm", "--timeout-secs", "1", "--json"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.json(), json::parse(R"({"availability":"available","message":"Provider 'cli_confirm' did not complete )"
                                  R"(within 5s (timeout). Try again or check the helper is installed.",)"
                                  R"("outcome":"timeout","provider":"cli_confirm","status":"timeout"})"));
  // A lower bound alone: an upper one would depend on how busy the machine is.
  EXPECT_GE(took, std::chrono::seconds(5));
  // The expired request does not stay behind in the spool.
  auto left = qa::list_spool_pending(spool());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST_F(ApprovalSmoke, RefusalsBeforeTheCeremony) {
  // No profile for the phone: neither an option (blank counts as none) nor a default.
  for (const bool json : {false, true}) {
    std::vector<std::string> words = {"test", "--provider", "mobile_app", "--profile", "  "};
    // The loop variable hides the namespace alias of the same name, but lookup of a name before ::
    // skips variables, so json::parse below still finds the namespace.
    if (json) words.push_back("--json");
    auto r = approval(words);
    EXPECT_EQ(r.status, 1);
    // Built with command_in, because the suggested command names the running program and the
    // configuration directory, which differ between runs.
    const std::string message =
        "mobile_app test needs a profile: pass --profile <id> (`" +
        quillmere::host::command_in(config_dir(), "profile list") +
        "` shows the profiles) and pair the iPhone to that same profile.";
    if (json)
      EXPECT_EQ(r.json(), json::parse(R"({"availability":"unavailable","message":)" + json::serialize(json::string(message)) +
                                      R"(,"outcome":"unavailable","provider":"mobile_app","status":"unavailable"})"));
    else
      EXPECT_EQ(r.err, message + "\n");
  }
  // With a default profile but no device, the preflight's reason is shown.
  quillmere::host::settings::Settings s;
  // The default stands in for --profile from here on, so the same command gets past the profile
  // check and fails on the missing device instead.
  s.default_profile = "p9";
  ASSERT_TRUE(quillmere::host::settings::save_settings(config_dir(), s));
  auto no_device = approval({"test", "--provider", "mobile_app"});
  EXPECT_EQ(no_device.status, 1);
  EXPECT_TRUE(no_device.err.starts_with("Provider 'mobile_app' is unavailable: no enrolled user device for profile 'p9'"))
      << no_device.err;
  EXPECT_EQ(no_device.out, "");
  // A profile that is there but cannot be read acts for nobody known: the
  // test names what is wrong with it rather than ask the profile's phones.
  fs::create_directories(config_dir() / "profiles" / "p9.toml");
  // A directory now has the name of the profile file: the path exists but cannot be read as a
  // file. The device message must be absent, since it would mean the unreadable profile had been
  // passed over.
  auto unreadable = approval({"test", "--provider", "mobile_app"});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_TRUE(unreadable.err.starts_with("Provider 'mobile_app' is unavailable: ")) << unreadable.err;
  EXPECT_EQ(unreadable.err.find("no enrolled user device"), std::string::npos) << unreadable.err;
  fs::remove(config_dir() / "profiles" / "p9.toml");

  // A biometric helper that is not there.
  fs::remove(helper());
  // The helper was deleted just before, so this reports unavailable, unlike a helper that runs and
  // fails, which reports available with an error status.
  auto missing = approval({"test", "--provider", "os_biometric", "--json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.json().at("availability"), json::value("unavailable"));
  EXPECT_EQ(missing.json().at("status"), json::value("unavailable"));
  EXPECT_TRUE(std::string(missing.json().at("message").as_string()).starts_with("Provider 'os_biometric' is unavailable: "));

  // No entropy for the nonce: nothing reaches the spool.
  qa::set_entropy_source_for_test([](unsigned char*, std::size_t) { return false; });
  // The entropy source now fails on every call. The provider itself would work, so the nonce is
  // what stops both runs.
  auto text = approval({"test", "--provider", "cli_confirm"});
  auto js = approval({"test", "--provider", "cli_confirm", "--json"});
  // Restored before the checks, because the replacement would otherwise stay in place for whatever
  // mints a nonce next.
  qa::set_entropy_source_for_test(nullptr);
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.err, "Could not mint a random nonce for the smoke test.\n");
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(js.status, 1);
  EXPECT_EQ(js.out, "{\"error\":\"rng\",\"message\":\"Could not mint a random nonce for the smoke test.\",\"status\":"
                    "\"error\"}\n");
  // The listing must succeed and be empty; a failed listing would prove nothing about the spool.
  auto left = qa::list_spool_pending(spool());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST_F(ApprovalSmoke, BiometricOutcomes) {
  struct Case {
    std::string scenario;
    int status;
    std::string json_status;
    std::string outcome;
    std::string message_starts;
  };
  // Both answers count as a working method and exit with 0. "flood" breaks the format of the
  // helper's verdict and "fail" makes the helper fail; the two share a status and outcome and
  // differ in the message. Messages are matched by their start, as the rest can carry details of
  // the failure.
  const std::vector<Case> cases = {
      {"approve", 0, "ok", "approved", "Provider 'os_biometric' accepted the smoke test (approved)."},
      {"deny nope", 0, "ok", "denied", "Provider 'os_biometric' completed the ceremony — you denied"},
      {"flood", 1, "error", "failed", "Provider 'os_biometric' failed: approval verdict framing violation: "},
      {"fail", 1, "error", "failed", "Provider 'os_biometric' failed: "},
  };
  for (const auto& c : cases) {
    // Set once for two runs: the script stays in force, so the JSON and the text run meet the same
    // answer.
    scenario(c.scenario);
    auto r = approval({"test", "--provider", "os_biometric", "--json"});
    EXPECT_EQ(r.status, c.status) << c.scenario << r.out;
    const auto o = r.json();
    EXPECT_EQ(o.at("status"), json::value(c.json_status)) << c.scenario;
    EXPECT_EQ(o.at("outcome"), json::value(c.outcome)) << c.scenario;
    EXPECT_EQ(o.at("availability"), json::value("available"));
    EXPECT_TRUE(std::string(o.at("message").as_string()).starts_with(c.message_starts)) << o;
    // Text mode sends the same message to the stream of its row.
    auto text = approval({"test", "--provider", "os_biometric"});
    // The intro goes to standard output before the result is known, so it is there on failure too.
    // The result follows it on exit 0 and goes to standard error otherwise.
    EXPECT_EQ(text.out, "Testing biometrics (Touch ID / Windows Hello)…\n" +
                            (c.status == 0 ? std::string(o.at("message").as_string()) + "\n" : ""));
    EXPECT_EQ(text.err, c.status == 0 ? "" : std::string(o.at("message").as_string()) + "\n");
  }
}

}  // namespace

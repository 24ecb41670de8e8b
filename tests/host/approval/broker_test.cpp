// The approval gate and the broker's decision order, with counting fake
// providers, a real mobile provider for cancellation, and the spool provider
// answered by a second process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <boost/json.hpp>

#include "host/approval/broker.hpp"
#include "host/approval/grants.hpp"
#include "host/approval/learned_policies.hpp"
#include "host/approval/mobile_provider.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/approval/quiet_windows.hpp"
#include "host/approval/spool.hpp"
#include "host/clock.hpp"
#include "tests/host/approval/fake_provider.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/phone.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace qa = quillmere::host::approval;
namespace json = boost::json;
using namespace std::chrono_literals;
using quillmere::test::FakeProvider;
using quillmere::test::Phone;
using quillmere::test::TempDir;
using quillmere::test::write_file;
using K = qa::ProviderKind;
using R = qa::RiskClass;
using G = qa::GateOutcome::Kind;

// Holds a broker over a temporary configuration directory with its four providers replaced by
// counting fakes that approve by default. Tests send calls through gate() or strict() and then
// read calls() to tell a prompted approval from one given without asking, since both can end in
// Proceed.
class BrokerTest : public ::testing::Test {
 protected:
  // p1 belongs to alice and p2 names no identity. The learned policy and quiet window tests depend
  // on that difference.
  void SetUp() override {
    write_file(dir_ / "identities" / "alice.toml", "kind = \"human\"\nstatus = \"active\"\ndisplay_name = \"Alice\"\n");
    write_file(dir_ / "profiles" / "p1.toml", "kind = \"instance\"\nidentity_id = \"alice\"\n");
    write_file(dir_ / "profiles" / "p2.toml", "kind = \"instance\"\n");
    broker_ = make_broker("p1");
  }

  // Fills each provider slot by the numeric value of its ProviderKind. It also overwrites fakes_,
  // so calls() starts again at zero and no longer reports on a broker made earlier.
  std::shared_ptr<qa::ApprovalBroker> make_broker(std::string profile) {
    auto b = qa::build_broker(dir_ / "approvals", dir_.path(), profile);
    for (int k = 0; k < 4; ++k) {
      fakes_[k] = std::make_shared<FakeProvider>(static_cast<K>(k), FakeProvider::decide(qa::Decision::approved));
      b->providers[k] = fakes_[k];
    }
    return b;
  }
  // Installs a new fake instead of changing the old one, which resets the count for that kind.
  // Counts expected after a call to answer() therefore start from zero.
  void answer(K kind, FakeProvider::Answer a) {
    fakes_[static_cast<int>(kind)] = std::make_shared<FakeProvider>(kind, std::move(a));
    broker_->providers[static_cast<int>(kind)] = fakes_[static_cast<int>(kind)];
  }
  int calls(K kind) const { return fakes_[static_cast<int>(kind)]->calls; }

  // The arguments are given as JSON text and must parse. The fixed summary "do it" is what the
  // spool test later searches for in the pending request, so the two have to change together.
  static qa::GatedCall call(std::string plugin, std::string action, R risk, std::string args = "{}") {
    qa::GatedCall c;
    c.plugin = std::move(plugin);
    c.action = std::move(action);
    c.summary = "do it";
    c.args = json::parse(args);
    c.risk_class = risk;
    return c;
  }
  qa::GateOutcome gate(qa::Posture posture, std::optional<K> provider, const qa::GatedCall& c,
                       const qa::ActionRules& rules = {}, bool desktop = false) {
    return qa::gate_tool_call(c.risk_class, posture, provider, &rules, *broker_, c, desktop);
  }
  // Under the strict posture, with no rules, a WRITE or INTENSE call reaches the broker. Most
  // tests go this way so that the posture plays no part in their result.
  qa::GateOutcome strict(K provider, const qa::GatedCall& c, bool desktop = false) {
    return gate(qa::Posture::strict, provider, c, {}, desktop);
  }

  // Declared first and so destroyed last: the broker and the fakes are released before the
  // directory object.
  TempDir dir_;
  std::shared_ptr<qa::ApprovalBroker> broker_;
  std::shared_ptr<FakeProvider> fakes_[4];
};

TEST_F(BrokerTest, GateEntryByPosture) {
  // Both postures let even an INTENSE call through. The zero count checked further down proves
  // that cli_confirm was not asked here either.
  for (auto posture : {qa::Posture::unconfigured, qa::Posture::explicit_off})
    EXPECT_EQ(gate(posture, K::cli_confirm, call("psa", "wipe", R::intense)).kind, G::Proceed);
  // This action is held to its own rule even with approval switched off. Case and surrounding
  // blanks in op are ignored, so " Close " passes like "close", and "query" passes too. Opening is
  // refused, and so is an op that is blank, missing or not a string, or arguments that are not an
  // object. The plugin name "RMM" does not escape the rule.
  struct Case {
    std::string plugin, args;
    bool refused;
  } rmm[] = {{"rmm", R"({"op":" Close "})", false}, {"rmm", R"({"op":"OPEN"})", true},
             {"rmm", R"({"op":"  "})", true},     {"rmm", R"({"op":1})", true},
             {"rmm", R"({})", true},               {"rmm", R"([{"op":"close"}])", true},
             {"RMM", R"({"op":"open"})", true},    {"rmm", R"({"op":"query"})", false}};
  for (const auto& c : rmm) {
    const auto out = gate(qa::Posture::explicit_off, std::nullopt, call(c.plugin, "rmm_maintenance_window", R::write, c.args));
    EXPECT_EQ(out.kind, c.refused ? G::Refused : G::Proceed) << c.args;
    if (c.refused) {
      EXPECT_EQ(out.error_class, "security_tier_required");
    }
  }
  // When the policy was configured but its file is gone, a READ still proceeds and a WRITE is
  // refused without a prompt.
  EXPECT_EQ(gate(qa::Posture::configured_file_missing, K::cli_confirm, call("psa", "get", R::read)).kind, G::Proceed);
  const auto missing = gate(qa::Posture::configured_file_missing, K::cli_confirm, call("psa", "set", R::write));
  EXPECT_EQ(missing.error_class, "approval_policy_missing");
  EXPECT_EQ(missing.message, qa::broker::policy_missing_message());
  EXPECT_EQ(calls(K::cli_confirm), 0);

  EXPECT_EQ(gate(qa::Posture::intense_only, K::cli_confirm, call("psa", "set", R::write)).kind, G::Proceed);
  EXPECT_EQ(calls(K::app_dialog), 0);
  // The last argument allows the desktop dialog to answer for INTENSE calls. Without it the tier
  // rule would refuse this call before the dialog was shown.
  EXPECT_EQ(gate(qa::Posture::intense_only, K::app_dialog, call("psa", "wipe", R::intense), {}, true).kind, G::Proceed);
  EXPECT_EQ(calls(K::app_dialog), 1);

  qa::ActionRules rules;
  qa::ActionRule gated, ungated, malformed;
  gated.gated = true;
  ungated.gated = false;
  malformed.malformed = true;
  rules[qa::action_key("psa", "get")] = gated;
  // A freeing row reaches an INTENSE tool only when it was given for one.
  ungated.given_for = qa::ToolSubject{R::intense, false};
  rules[qa::action_key("rmm", "wipe")] = ungated;
  rules[qa::action_key("psa", "odd")] = malformed;
  // The three counts trace the rules. The gated row makes a READ prompt, taking the count from 0
  // to 1, which also shows that the WRITE under intense_only asked nobody. The freed INTENSE call
  // leaves it at 1. The malformed row is treated like a gated one and takes it to 2.
  EXPECT_EQ(gate(qa::Posture::strict, K::cli_confirm, call("psa", "get", R::read), rules).kind, G::Proceed);
  EXPECT_EQ(calls(K::cli_confirm), 1);
  EXPECT_EQ(gate(qa::Posture::strict, K::cli_confirm, call("rmm", "wipe", R::intense), rules).kind, G::Proceed);
  EXPECT_EQ(calls(K::cli_confirm), 1);
  EXPECT_EQ(gate(qa::Posture::strict, K::cli_confirm, call("psa", "odd", R::read), rules).kind, G::Proceed);
  EXPECT_EQ(calls(K::cli_confirm), 2);

  // With no provider a gated call is refused, not let through. A READ without a rule needs no
  // approval, so the absence does not matter to it.
  const auto no_provider = gate(qa::Posture::strict, std::nullopt, call("psa", "set", R::write));
  EXPECT_EQ(no_provider.error_class, "approval_unavailable");
  EXPECT_EQ(gate(qa::Posture::strict, std::nullopt, call("psa", "get", R::read)).kind, G::Proceed);
}

TEST_F(BrokerTest, CooldownAfterTenRefusals) {
  // Shortened so that the test can wait it out. All ten denials below have to fall within these
  // 400 ms for the eleventh call to be paused.
  broker_->refusal_window = 400ms;
  answer(K::cli_confirm, FakeProvider::decide(qa::Decision::denied));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(strict(K::cli_confirm, call("psa", "set", R::write)).error_class, "approval_denied");
  const auto paused = strict(K::cli_confirm, call("psa", "set", R::write));
  EXPECT_EQ(paused.error_class, "approval_cooldown");
  // Still ten after eleven calls: the paused one was refused without the provider being asked.
  EXPECT_EQ(calls(K::cli_confirm), 10);
  // Longer than the window, so that even the latest denial has aged out before the next call.
  std::this_thread::sleep_for(450ms);
  answer(K::cli_confirm, FakeProvider::decide(qa::Decision::approved));
  EXPECT_EQ(strict(K::cli_confirm, call("psa", "set", R::write)).kind, G::Proceed);
  EXPECT_EQ(calls(K::cli_confirm), 1);

  // Expired requests never count; a mis-bound verdict and a denial both do.
  broker_->cooldown_threshold = 2;
  // Three expiries exceed the threshold of 2. If they counted, the third call would report a
  // cooldown instead of a timeout.
  answer(K::cli_confirm, FakeProvider::error(qa::ProviderError::expired()));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(strict(K::cli_confirm, call("psa", "set", R::write)).error_class, "approval_timeout");
  // The decision says approved, but the nonce has an extra character and so belongs to no request
  // that was made. The call is blocked, and this is the first refusal towards the threshold.
  answer(K::cli_confirm, [](const auto& p, std::string_view, const auto&) -> qa::ProviderResult {
    return qa::VerdictFrame{p.nonce + "0", std::string(64, '0'), qa::Decision::approved, std::nullopt};
  });
  EXPECT_EQ(strict(K::cli_confirm, call("psa", "set", R::write)).error_class, "approval_blocked");
  answer(K::cli_confirm, FakeProvider::decide(qa::Decision::denied));
  // This is the second refusal and it still reaches the operator. The pause begins with the call
  // after the one that fills the threshold.
  const auto denied = strict(K::cli_confirm, call("psa", "set", R::write));
  EXPECT_EQ(denied.error_class, "approval_denied");
  EXPECT_EQ(denied.message, "The operator denied this WRITE action. Do not retry; ask the user how they want to proceed.");
  EXPECT_EQ(strict(K::cli_confirm, call("psa", "set", R::write)).error_class, "approval_cooldown");
}

// Holds ceremonies open inside the provider to see which ones may overlap. mobile_app admits one
// at a time and refuses a second at once, while cli_confirm lets two run side by side.
TEST_F(BrokerTest, OneSecurityTierRequestAtATime) {
  std::promise<void> release;
  // Shared because several provider threads wait on the same release.
  auto released = release.get_future().share();
  std::atomic<int> entered{0};
  const auto blocking = [&](const auto& p, std::string_view c, const auto&) -> qa::ProviderResult {
    ++entered;
    released.wait();
    return qa::VerdictFrame{p.nonce, quillmere::common::canonical::sha256_hex(c), qa::Decision::approved, std::nullopt};
  };
  answer(K::mobile_app, blocking);
  answer(K::cli_confirm, blocking);
  auto first = std::async(std::launch::async, [&] { return strict(K::mobile_app, call("psa", "set", R::write)); });
  while (entered < 1) std::this_thread::sleep_for(1ms);
  // The loop above made sure that the first request is already inside the provider. This call has
  // to be refused before reaching it: the fake would otherwise wait for a release that comes later
  // on this same thread.
  EXPECT_EQ(strict(K::mobile_app, call("psa", "set", R::write)).error_class, "approval_pending");
  auto a = std::async(std::launch::async, [&] { return strict(K::cli_confirm, call("psa", "set", R::write)); });
  auto b = std::async(std::launch::async, [&] { return strict(K::cli_confirm, call("psa", "set", R::write)); });
  while (entered < 3) std::this_thread::sleep_for(1ms);
  // Three entries are reached only when both cli_confirm calls are inside their provider while the
  // mobile one is still waiting, so this point proves the overlap. Every later call finds the
  // release already given and returns at once.
  release.set_value();
  EXPECT_EQ(first.get().kind, G::Proceed);
  EXPECT_EQ(a.get().kind, G::Proceed);
  EXPECT_EQ(b.get().kind, G::Proceed);
  EXPECT_EQ(calls(K::mobile_app), 1);
  EXPECT_EQ(calls(K::cli_confirm), 2);
  EXPECT_EQ(strict(K::mobile_app, call("psa", "set", R::write)).kind, G::Proceed);  // the mark was released
}

TEST_F(BrokerTest, EntropyFailure) {
  // The source is replaced through a free function and not on this broker, so it is put back right
  // after the call. Later requests need working entropy for their nonces.
  qa::set_entropy_source_for_test([](unsigned char*, std::size_t) { return false; });
  const auto out = strict(K::cli_confirm, call("psa", "set", R::write));
  qa::set_entropy_source_for_test(nullptr);
  EXPECT_EQ(out.error_class, "approval_failed");
  EXPECT_EQ(out.message,
            "The approval request could not be constructed (no OS entropy for the request nonce). The call was denied.");
  // The nonce is made before the provider is asked, so a failure there means that no prompt
  // appears.
  EXPECT_EQ(calls(K::cli_confirm), 0);
}

TEST_F(BrokerTest, SessionGrants) {
  Phone phone("dev-1", "p1");
  ASSERT_TRUE(qa::mobile_store::open(dir_.path()));
  auto device = phone.record();
  Phone::write_devices(dir_.path(), {device});
  const fs::path store = dir_ / "mobile_app";
  // Armed while psa:close was INTENSE: a grant reaches an INTENSE tool only
  // when it was armed for one.
  auto g1 = phone.grant("g1", {"psa:close"}, 5, std::nullopt, "TKT-");
  // Filled in after phone.grant() has returned, and the grant is still honoured. Compare count_cap
  // of g2 below, where a later change makes the grant unusable.
  g1.given_for = std::map<std::string, qa::ToolSubject>{{"psa:close", qa::ToolSubject{R::intense, false}}};
  ASSERT_TRUE(qa::arm_grant(store, g1));

  // An INTENSE call that cli_confirm could never confirm is approved by the grant.
  const auto granted = strict(K::cli_confirm, call("psa", "close", R::intense, R"({"ticket_id":"TKT-1"})"));
  EXPECT_EQ(granted.kind, G::ApprovedByGrant);
  EXPECT_EQ(granted.grant_id, "g1");
  EXPECT_EQ(calls(K::cli_confirm), 0);
  // Using a grant leaves a trace: one history entry whose target is the ticket_id of the call, and
  // a remaining count that drops from 5 to 4.
  const auto history = qa::load_grant_history(dir_.path());
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].target, "TKT-1");
  EXPECT_EQ(history[0].tool, "psa:close");
  EXPECT_EQ((*qa::find_grant(store, "g1"))->remaining_count, 4u);

  // A batch plan never uses a grant.
  auto batch = call("psa", "close", R::write, R"({"ticket_id":"TKT-1"})");
  // Plugin, action and ticket all fit g1, so the plan is what keeps the grant from being used. The
  // risk is WRITE here so that cli_confirm is allowed to answer.
  batch.effect_plan = json::parse(R"({"batch":[]})");
  EXPECT_EQ(strict(K::cli_confirm, batch).kind, G::Proceed);
  EXPECT_EQ(calls(K::cli_confirm), 1);

  // A bad signature, then a revoked device: the operator is prompted.
  auto tampered = phone.grant("g2", {"psa:reopen"}, 5);
  // The cap goes from 5 to 50 after the grant was made, so its signature no longer fits. arm_grant
  // still stores it; the mismatch shows when a call tries to use the grant and is sent to the
  // operator instead.
  tampered.count_cap = 50;
  ASSERT_TRUE(qa::arm_grant(store, tampered));
  EXPECT_EQ(strict(K::cli_confirm, call("psa", "reopen", R::write)).kind, G::Proceed);
  EXPECT_EQ(calls(K::cli_confirm), 2);
  // g1 has four uses left and its TKT- prefix covers TKT-2, yet once its device is revoked the
  // call is prompted. The count stays at 4, so a grant that is passed over loses no use.
  device.revoked_at = "2026-01-01T00:00:00.000Z";
  Phone::write_devices(dir_.path(), {device});
  EXPECT_EQ(strict(K::cli_confirm, call("psa", "close", R::write, R"({"ticket_id":"TKT-2"})")).kind, G::Proceed);
  EXPECT_EQ(calls(K::cli_confirm), 3);
  EXPECT_EQ((*qa::find_grant(store, "g1"))->remaining_count, 4u);
}

TEST_F(BrokerTest, LearnedPoliciesAndQuietWindows) {
  // The policy belongs to alice, and p1 is her profile, so psa:set proceeds without a prompt.
  ASSERT_TRUE(qa::add_learned_policy(dir_.path(), "alice", std::nullopt, "psa", "set", "ok", std::nullopt));
  EXPECT_EQ(strict(K::cli_confirm, call("psa", "set", R::write)).kind, G::Proceed);
  const auto now = static_cast<std::int64_t>(quillmere::host::clock::unix_now());
  ASSERT_TRUE(qa::arm_quiet_window(dir_.path(), "p1", std::string_view("alice"), std::string_view("psa"),
                                   std::string_view("other"), 10, now));
  EXPECT_EQ(strict(K::cli_confirm, call("psa", "other", R::write)).kind, G::Proceed);
  EXPECT_EQ(calls(K::cli_confirm), 0);
  // Neither the policy nor the window names psa:third. The prompt here confirms that the two calls
  // before it were approved by their shortcuts.
  EXPECT_EQ(strict(K::cli_confirm, call("psa", "third", R::write)).kind, G::Proceed);
  EXPECT_EQ(calls(K::cli_confirm), 1);

  // A profile without an identity: only a window naming no identity applies.
  broker_ = make_broker("p2");
  // Names no identity, plugin or action, so it covers any call made under p2.
  ASSERT_TRUE(qa::arm_quiet_window(dir_.path(), "p2", std::nullopt, std::nullopt, std::nullopt, 10, now));
  EXPECT_EQ(strict(K::cli_confirm, call("psa", "set", R::write)).kind, G::Proceed);
  EXPECT_EQ(calls(K::cli_confirm), 0);
}

// A batch carries calls of other tools: a learned policy or a quiet window
// approves it only when it would approve each gated sub-action as a call of
// its own; any other batch goes to the ceremony.
TEST_F(BrokerTest, AShortcutApprovesABatchOnlyWhenItApprovesEverySubAction) {
  const auto now = static_cast<std::int64_t>(quillmere::host::clock::unix_now());
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> shortcut;
    std::vector<qa::GatedSubAction> subs;
    bool asked;
  };
  // The returned lambdas copy the pointers, which refer to string literals and stay valid.
  // ASSERT_TRUE needs a function returning void, and on failure it leaves just the lambda, not the
  // whole test.
  const auto learned = [](const char* plugin, const char* action) {
    return [=](const fs::path& d) {
      ASSERT_TRUE(qa::add_learned_policy(d, "alice", std::nullopt, plugin, action, "ok", std::nullopt));
    };
  };
  const auto quiet = [now](std::optional<std::string_view> plugin, std::optional<std::string_view> action) {
    return [=](const fs::path& d) {
      ASSERT_TRUE(qa::arm_quiet_window(d, "p1", std::nullopt, plugin, action, 10, now));
    };
  };
  // The first sub-action calls the same tool as the batch that carries it, the second a tool of
  // another plugin. A shortcut for pm therefore covers the first but not the second.
  const qa::GatedSubAction own{"pm", "pm_write", json::object{{"n", 1}}, {}};
  const qa::GatedSubAction other{"acme", "wipe", json::object{{"target", "all"}}, {}};
  // For example, a window for all of pm approves pm_write but not acme:wipe, so the operator is
  // asked. A window without plugin or action covers both and nobody is asked. With no gated
  // sub-action, approval of the carrier is enough.
  const Case cases[] = {
      {"learned policy of the carrier only", learned("pm", "pm_write"), {own, other}, true},
      {"quiet window of the carrier only", quiet("pm", "pm_write"), {own, other}, true},
      {"quiet window of the carrier's plugin", quiet("pm", std::nullopt), {own, other}, true},
      {"learned policy, every sub-action its own tool", learned("pm", "pm_write"), {own, own}, false},
      {"quiet window of the carrier, no gated sub-action", quiet("pm", "pm_write"), {}, false},
      {"profile-wide quiet window", quiet(std::nullopt, std::nullopt), {own, other}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the approval directory and with new fakes, so the shortcut armed
    // next is the one being tested and the count begins at zero.
    fs::remove_all(dir_ / "approval");
    broker_ = make_broker("p1");
    c.shortcut(dir_.path());
    auto batch = call("pm", "pm_write", R::write);
    batch.effect_plan = json::object{{"batch", json::array{}}};
    batch.gated_sub_actions = c.subs;
    EXPECT_EQ(strict(K::cli_confirm, batch).kind, G::Proceed);
    EXPECT_EQ(calls(K::cli_confirm), c.asked ? 1 : 0);
  }
  // Learned policies for each tool a batch calls approve it.
  fs::remove_all(dir_ / "approval");
  broker_ = make_broker("p1");
  // Two policies, each covering one tool, add up: no single shortcut has to cover the entire
  // batch.
  learned("pm", "pm_write")(dir_.path());
  learned("acme", "wipe")(dir_.path());
  auto batch = call("pm", "pm_write", R::write);
  batch.gated_sub_actions = {own, other};
  EXPECT_EQ(strict(K::cli_confirm, batch).kind, G::Proceed);
  EXPECT_EQ(calls(K::cli_confirm), 0);
}

TEST_F(BrokerTest, TierRuleForIntense) {
  // The desktop setting is on here and makes no difference, since it concerns the dialog and not
  // cli_confirm.
  const auto cli = strict(K::cli_confirm, call("psa", "wipe", R::intense), true);
  EXPECT_EQ(cli.error_class, "approval_provider_tier");
  EXPECT_NE(cli.message.find("the active provider 'cli_confirm' is not eligible. Enable"), std::string::npos);
  // The dialog is refused only while the setting is off, and its message says so in parentheses.
  // The same call with the setting on succeeds below.
  const auto dialog = strict(K::app_dialog, call("psa", "wipe", R::intense), false);
  EXPECT_EQ(dialog.error_class, "approval_provider_tier");
  EXPECT_NE(dialog.message.find("'app_dialog' is not eligible (Desktop blocked for INTENSE until the operator toggle "
                                "is on). Enable"),
            std::string::npos);
  // Eligibility is decided before the ceremony, so neither refused call showed a prompt.
  EXPECT_EQ(calls(K::cli_confirm) + calls(K::app_dialog), 0);
  EXPECT_EQ(strict(K::app_dialog, call("psa", "wipe", R::intense), true).kind, G::Proceed);
  EXPECT_EQ(calls(K::app_dialog), 1);
  EXPECT_EQ(strict(K::os_biometric, call("psa", "wipe", R::intense)).kind, G::Proceed);
}

// Maps each kind of provider error to the class and text the caller receives. A failed ceremony
// and a broken verdict frame share approval_failed and differ in the reason given in parentheses.
// The texts are compared in full, so a change of wording has to be made here as well.
TEST_F(BrokerTest, ProviderErrors) {
  struct Case {
    qa::ProviderError error;
    std::string cls;
    std::string message;
  } cases[] = {
      {qa::ProviderError::unavailable("no phone"), "approval_unavailable",
       "The active approval provider 'os_biometric' is unavailable (no phone), so this gated action is denied. The "
       "user can repair or switch the provider in the Quillmere app — the broker never falls back to a weaker "
       "provider."},
      {qa::ProviderError::failed("boom"), "approval_failed",
       "The approval ceremony could not complete (approval provider failed: boom); the call was denied. Re-run to "
       "request approval again."},
      {qa::ProviderError::framing({qa::VerdictFrameError::Kind::NotOneObject}), "approval_failed",
       "The approval ceremony could not complete (approval verdict framing violation: verdict frame is not exactly "
       "one well-formed JSON object); the call was denied. Re-run to request approval again."},
      {qa::ProviderError::expired(), "approval_timeout",
       "Approval request expired after 120 s. The operator did not respond. Re-run the call to request approval "
       "again, or ask the user to adjust their approval policy in the Quillmere app."},
  };
  for (const auto& c : cases) {
    answer(K::os_biometric, FakeProvider::error(c.error));
    const auto out = strict(K::os_biometric, call("psa", "set", R::write));
    EXPECT_EQ(out.error_class, c.cls);
    EXPECT_EQ(out.message, c.message);
  }
}

TEST_F(BrokerTest, MobileCancellationIsAFailure) {
  Phone phone("dev-1", "p1");
  ASSERT_TRUE(qa::mobile_store::open(dir_.path()));
  Phone::write_devices(dir_.path(), {phone.record()});
  // Slot 3 is mobile_app. The real provider takes the place of the fake because this test cancels
  // a request that is already waiting for the phone.
  broker_->providers[3] = std::make_shared<qa::MobileProvider>(dir_.path(), "p1", 10ms);
  auto c = call("psa", "set", R::write);
  // Cancelled while the phone is asked.
  auto out = std::async(std::launch::async, [&] { return strict(K::mobile_app, c); });
  // Waits up to about four seconds for the request to appear. Cancelling earlier could stop the
  // call before its ceremony, which is the case of the next test.
  for (int i = 0; i < 2000 && Phone::pending(dir_.path()).empty(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_FALSE(Phone::pending(dir_.path()).empty());
  // The gate is running on another thread with this same call, captured by reference, and notices
  // the flag while it waits.
  c.cancel->store(true);
  const auto refused = out.get();
  EXPECT_EQ(refused.error_class, "approval_failed");
  EXPECT_NE(refused.message.find("the caller cancelled this request before the operator answered"), std::string::npos);
}

TEST_F(BrokerTest, ACallCancelledBeforeItsCeremonyIsNeverShown) {
  // The fakes would approve if asked, so a refusal together with a zero count shows that the
  // broker checks the flag before it turns to any of the four providers.
  for (K kind : {K::cli_confirm, K::app_dialog, K::os_biometric, K::mobile_app}) {
    auto c = call("psa", "set", R::write);
    c.cancel->store(true);
    const auto out = strict(kind, c);
    EXPECT_EQ(out.kind, G::Refused);
    EXPECT_EQ(out.error_class, "approval_failed");
    EXPECT_NE(out.message.find("cancelled"), std::string::npos) << out.message;
    EXPECT_EQ(calls(kind), 0) << "no prompt for provider " << static_cast<int>(kind);
  }
}

TEST_F(BrokerTest, SpoolAnsweredByASecondProcess) {
  broker_->providers[0] = std::make_shared<qa::SpoolProvider>(K::cli_confirm, dir_ / "approvals", 10ms);
  const std::vector<std::string> approve{SPOOL_DECIDER_BIN, (dir_ / "approvals").string(), "wait-approve"};
  quillmere::test::ProcessResult decided;
  // The decider has to run alongside the gate, because the call below does not return until a
  // verdict arrives. Its result is written on that thread and may be read only after join().
  std::thread op([&] { decided = quillmere::test::run_process(approve); });
  EXPECT_EQ(strict(K::cli_confirm, call("psa", "set", R::write)).kind, G::Proceed);
  op.join();
  EXPECT_EQ(decided.status, 0) << decided.err;

  // The pending request is changed before the decider reads it: the verdict
  // binds other bytes and the call is blocked.
  auto result = std::async(std::launch::async, [&] { return strict(K::cli_confirm, call("psa", "set", R::write)); });
  fs::path pending;
  // Polls for up to about four seconds. Passing an error code keeps a directory that does not
  // exist yet from throwing; the loop then simply sees no entries. It accepts whatever .json file
  // it finds, so the first request must have left the directory by now.
  for (int i = 0; i < 2000 && pending.empty(); ++i) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "approvals" / "pending", ec))
      if (e.path().extension() == ".json") pending = e.path();
    if (pending.empty()) std::this_thread::sleep_for(2ms);
  }
  ASSERT_FALSE(pending.empty());
  auto text = quillmere::test::read_file(pending);
  const auto at = text.find("do it");
  ASSERT_NE(at, std::string::npos);
  // Swaps the summary set by call() for one of equal length, which keeps the JSON well formed. The
  // decider can still read the request, but its bytes are no longer those the broker holds.
  text.replace(at, 5, "do IT");
  ASSERT_TRUE(qa::write_spool_atomic(pending, text));
  // The request is named by its file name without the extension. The decider succeeds, since it
  // approves what it read; the mismatch is found by the waiting call, which ends as blocked
  // despite the approval.
  auto r = quillmere::test::run_process({SPOOL_DECIDER_BIN, (dir_ / "approvals").string(), "approve",
                                         pending.stem().string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(result.get().error_class, "approval_blocked");
}

}  // namespace

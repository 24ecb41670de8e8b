// The dispatch pipeline against real test-plugin children in a signed store:
// the refusal order (each row stops the call where it says, as the plugin's
// frame log and the broker show), the gate, plan-mandatory execution, the
// plugin call's outcomes and the call recording.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/json_exact.hpp"
#include "host/artifact_key.hpp"
#include "host/command_hint.hpp"
#include "host/context/effect_journal.hpp"
#include "host/approval/cli/approval_decide.hpp"
#include "host/context/hazard_latch.hpp"
#include "host/mcp/server.hpp"
#include "host/plugins/store/store.hpp"
#include "tests/host/context/dispatch_fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace ctx = quillmere::host::context;
namespace store = quillmere::host::plugins::store;
using quillmere::host::approval::BrokerOutcome;
using quillmere::test::ContextFixture;
using quillmere::test::Dispatch;
using namespace std::chrono_literals;

// The rows share one running host and are judged by what each adds to the plugin's frame log and
// the broker's call list, so they run in order and each starts from the counts the previous one
// left.
TEST_F(Dispatch, RefusalOrderStopsEachCallWhereItSays) {
  install("alpha");
  policy("mode = \"write_and_intense\"\nprovider = \"cli_confirm\"\n");
  // The preview of `a_plan` carries no plan, which lets the last refusal row get past the latch
  // and the preview and stop just before the gate. The scenario is written before `start` because
  // the plugin reads it when it starts.
  scenario(R"({"calls":{"a_plan":{"preview":"noplan"}}})");
  auto p = ContextFixture::default_profile();
  p.plugins = {"alpha"};
  // `a_other` is left out of this list, so the allowlist row is refused for the profile and not as
  // an unknown name.
  p.plugin_tools["alpha"] = {"a_read", "a_write", "a_plan", "a_intense"};
  start(p);
  // The latch is keyed by tool and argument digest. The row that writes the same object with extra
  // spaces parses to this value and must be held, while `{"id":8}` has another digest and must go
  // through.
  const json::value latched_args = json::object{{"id", 7}};
  ASSERT_TRUE(quillmere::host::context::hazard_latch::arm(
      f.dir / "hazard-latch",
      quillmere::host::context::hazard_latch::HazardKey("a_write", quillmere::common::canonical::canonical_digest(latched_args)),
      "WRITE", 1));
  struct Row {
    const char* name;
    std::string tool;
    json::value args;
    std::optional<std::string> cls;
    // An empty list means the call was stopped before even a preview was asked for; a lone
    // `describe_effect` means it was stopped between the preview and the call.
    std::vector<std::string> frames;  // what the plugin received for this call
    std::size_t gate_calls;           // ceremonies the broker was asked for
  };
  const Row rows[] = {
      {"unknown", "cw_s1", json::object(), "unknown_tool", {}, 0},
      {"allowlist", "a_other", json::object(), "tool_not_in_profile", {}, 0},
      {"latched, same digest", "a_write", json::parse(R"({ "id" : 7 })"), "approval_hazard_latched", {}, 0},
      {"latched tool, other digest", "a_write", json::object{{"id", 8}}, std::nullopt, {"describe_effect", "call"}, 1},
      {"no plan to freeze", "a_plan", json::object(), "effect_plan_missing", {"describe_effect"}, 0},
      {"ungated read", "a_read", json::object(), std::nullopt, {"call"}, 0},
  };
  std::size_t seen_frames = 0;
  std::size_t seen_gates = 0;
  for (const auto& row : rows) {
    auto r = call(row.tool, row.args);
    EXPECT_EQ(cls(r), row.cls) << row.name << ": " << text(r);
    auto all = verbs("alpha");
    // The log holds every frame since the start, so the new ones are those past `seen_frames`. The
    // `min` keeps the start iterator inside the vector should the log ever be shorter than before.
    std::vector<std::string> now(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_frames, all.size())), all.end());
    EXPECT_EQ(now, row.frames) << row.name;
    seen_frames = all.size();
    EXPECT_EQ(f.broker->calls.size() - seen_gates, row.gate_calls) << row.name;
    seen_gates = f.broker->calls.size();
  }
  // The refusal of this name also tells the client which tool replaces it. This is the second call
  // to `cw_s1` after the table's first row, which is why two unknown calls are expected below.
  EXPECT_NE(text(call("cw_s1")).find("in v2 use: s1_agent_query"), std::string::npos);
  // One unknown-action observation per unknown call, and no observation of them.
  EXPECT_EQ(f.telemetry->unknown(), 2u);
  // The name the client sent must not turn up among the recorded actions; an unknown call is
  // counted without being named.
  for (const auto& a : f.telemetry->actions()) EXPECT_NE(a, "cw_s1");
}

// A latch folder that can neither show nor take a record refuses every change
// before its plugin is touched, with what repairs it; reads still run.
TEST_F(Dispatch, ALatchFolderThatCannotBeUsedRefusesEveryChange) {
  install("alpha");
  policy("mode = \"write_and_intense\"\nprovider = \"cli_confirm\"\n");
  start();
  {
    // A plain file now stands where the latch folder belongs. The inner block closes the stream,
    // so the file is on disk before the first call looks at it.
    std::ofstream(f.dir / "hazard-latch") << "x\n";
  }
  for (const char* tool : {"a_write", "a_intense"}) {
    auto r = call(tool, json::object{{"id", 1}});
    EXPECT_EQ(cls(r), std::optional<std::string>("approval_hazard_latched")) << tool << ": " << text(r);
    EXPECT_NE(text(r).find("is a regular file, not a directory"), std::string::npos) << text(r);
    // The message must quote a command the operator can paste, built for this very config folder.
    // `command_in` makes the expected text, so the test does not depend on how the folder is
    // written into it.
    EXPECT_NE(text(r).find("`" +
                           quillmere::host::command_in(f.dir.path(),
                                                                         "approval hazard clear --all") +
                           "`"),
              std::string::npos)
        << text(r);
  }
  // Checked before the read below, because that read adds a frame of its own. Empty here means
  // that neither change was even previewed.
  EXPECT_TRUE(verbs("alpha").empty());
  // The same unusable folder is still in place, so this shows that a READ does not depend on it.
  EXPECT_EQ(cls(call("a_read", json::object())), std::nullopt);
}

// The latch holds one action whatever spelling its numbers arrive in (the
// plugin is sent the same value), as a call and as a batch's sub-action, and
// a record armed under the spelling-keyed digest still holds what it held.
TEST_F(Dispatch, TheLatchHoldsEverySpellingOfTheSameNumbers) {
  install("alpha");
  policy("mode = \"write_and_intense\"\nprovider = \"cli_confirm\"\n");
  start();
  // Reads the text with the exact reader so that large integers survive: 9007199254740993 is 2^53
  // + 1, which a double would round to 9007199254740992. The function returns a value, so it
  // cannot use `ASSERT_TRUE`; a failed read is reported and yields null.
  const auto exact = [](std::string_view text) {
    auto v = quillmere::common::json_exact::read(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::value{};
  };
  // `ASSERT_TRUE` returns from this lambda alone. A failed arming is reported, but the test goes
  // on and the rows that expect a latch fail as well.
  const auto arm = [&](const std::string& digest) {
    ASSERT_TRUE(ctx::hazard_latch::arm(f.dir / "hazard-latch", ctx::hazard_latch::HazardKey("a_write", digest),
                                       "WRITE", 1));
  };
  // This digest is taken from the numbers' values, so 1, 1.0, 1e0 and 10e-1 all lead to the same
  // record, as do 0, -0 and -0e3.
  arm(quillmere::common::canonical::value_digest(exact(R"({"n":1,"z":0,"big":9007199254740993})")));
  // Ten to the eighteenth written out as an integer; the rows reach it as `1e18` and with a
  // trailing `.0`, and miss it with `1e17`.
  arm(quillmere::common::canonical::value_digest(exact(R"({"e":1000000000000000000})")));
  // Armed by the former key from a call that spelled 2.0.
  arm(quillmere::common::canonical::canonical_digest(exact(R"({"m":2.0})")));
  struct Row {
    const char* args;
    bool latched;
  };
  const Row rows[] = {
      {R"({"n":1,"z":0,"big":9007199254740993})", true},
      {R"({"n":1.0,"z":0,"big":9007199254740993})", true},
      {R"({"n":1e0,"z":-0,"big":9007199254740993})", true},
      {R"({"n":10e-1,"z":0.0,"big":9007199254740993})", true},
      {R"({"n":1E0,"z":-0e3,"big":9007199254740993})", true},
      {R"({ "big" : 9007199254740993, "\u006e" : 0.1e1, "z" : 0 })", true},
      {R"({"e":1e18})", true},
      {R"({"e":1000000000000000000.0})", true},
      {R"({"m":2.0})", true},
      {R"({"m":20e-1})", true},
      {R"({"m":2})", false},
      {R"({"n":"1","z":0,"big":9007199254740993})", false},
      {R"({"n":1,"z":0,"big":9007199254740992})", false},
      {R"({"n":1.5,"z":0,"big":9007199254740993})", false},
      {R"({"e":1e17})", false},
  };
  for (const auto& row : rows) {
    const auto before = verbs("alpha").size();
    auto r = call("a_write", exact(row.args));
    EXPECT_EQ(cls(r) == std::optional<std::string>("approval_hazard_latched"), row.latched) << row.args << ": "
                                                                                           << text(r);
    // Works in both directions: a latched row must leave the log as it was, and a row that is not
    // latched must add at least one frame, so a refusal for some other reason would show up here
    // too.
    EXPECT_EQ(verbs("alpha").size() == before, row.latched) << row.args;
  }
  // A batch's sub-action is judged on the plan it will be sent, before any
  // plugin is called: no spelling of a latched plan gets past.
  // (A record armed under the former key holds the spellings of its own
  // digest, 2.0 and 20e-1 alike, and as before not the integer 2.)
  for (const char* plan : {R"({"n":1.0,"z":0,"big":9007199254740993})", R"({"e":1e18})",
                           R"({"n":10e-1,"z":-0,"big":9007199254740993})"}) {
    const auto before = verbs("alpha").size();
    // The plan is pasted in as text and the whole request goes through the exact reader, so the
    // number spellings reach the host as written. The latch was armed for `a_write`, while the
    // tool being called is the carrier `a_plan`.
    auto r = call("a_plan", exact(std::string(R"({"plan":{"batch":[{"plugin":"alpha","action":"a_write",)") +
                                  R"("params_hash":"","effect_plan":)" + plan + "}]}}"));
    EXPECT_EQ(cls(r), "approval_hazard_latched") << plan << ": " << text(r);
    EXPECT_EQ(verbs("alpha").size(), before + 1) << plan;  // the carrier's describe_effect, no call
  }
}

TEST_F(Dispatch, PreviewFailureStillRunsTheGateWithTheNotice) {
  install("alpha");
  policy("mode = \"strict\"\nprovider = \"cli_confirm\"\n");
  // The plugin answers the preview with an error, where other tests let it run out of time. The
  // call itself is not scripted to fail, so it can succeed after the gate.
  scenario(R"({"calls":{"a_write":{"preview":"err","preview_class":"vendor_down"}}})");
  start();
  auto r = call("a_write", json::object{{"x", 1}});
  EXPECT_EQ(cls(r), std::nullopt) << text(r);
  ASSERT_EQ(f.broker->calls.size(), 1u);
  // The operator is asked all the same, and the summary must say openly that there is no preview
  // to judge by.
  EXPECT_NE(f.broker->calls[0].summary.find("NO EFFECT PREVIEW"), std::string::npos);
  // The failed preview request is still in the log; the call follows it once the gate has
  // answered.
  EXPECT_EQ(verbs("alpha"), (std::vector<std::string>{"describe_effect", "call"}));
}

// The plan is checked before anything is sent. The mode gates INTENSE alone, so the WRITE carrier
// `a_plan` reaches these checks without a ceremony and each refusal comes from the plan itself.
TEST_F(Dispatch, PlanFreezeRefusals) {
  install("alpha");
  // `beta` gives the batches a second plugin to name. Its `b_write` is registered but stays out of
  // the profile below.
  install("beta", R"([{"name":"b_read","risk_class":"READ"},{"name":"b_write","risk_class":"WRITE"}])");
  policy("mode = \"intense_only\"\nprovider = \"cli_confirm\"\n");
  auto p = ContextFixture::default_profile();
  p.plugins = {"alpha", "beta"};
  p.plugin_tools["alpha"] = {"a_plan", "a_read", "a_write", "a_intense"};
  p.plugin_tools["beta"] = {"b_read"};
  start(p, {"alpha", "beta"});
  // A 17000-character string makes the plan exceed the size limit, whatever its content.
  EXPECT_EQ(cls(call("a_plan", json::object{{"plan", json::object{{"blob", std::string(17000, 'x')}}}})),
            "effect_plan_too_large");
  struct Batch {
    const char* name;
    std::string plan;
    std::optional<std::string> cls;
  };
  // The ungated WRITE call carries batches: each sub-action must be a visible,
  // registered tool of its plugin, no riskier, and not itself gated.
  const Batch batches[] = {
      {"unregistered", R"({"batch":[{"plugin":"alpha","action":"nope","params_hash":"","effect_plan":{}}]})",
       "effect_plan_invalid"},
      {"wrong plugin", R"({"batch":[{"plugin":"beta","action":"a_write","params_hash":"","effect_plan":{}}]})",
       "effect_plan_invalid"},
      {"riskier", R"({"batch":[{"plugin":"alpha","action":"a_intense","params_hash":"","effect_plan":{}}]})",
       "effect_plan_invalid"},
      {"not visible", R"({"batch":[{"plugin":"alpha","action":"a_other","params_hash":"","effect_plan":{}}]})",
       "effect_plan_invalid"},
      {"cross-plugin read", R"({"batch":[{"plugin":"beta","action":"b_read","params_hash":"","effect_plan":{"q":1}}]})",
       std::nullopt},
      // A sub-action is one call: its own plan may not be a batch, whatever it names.
      {"nested batch",
       R"({"batch":[{"plugin":"alpha","action":"a_plan","params_hash":"","effect_plan":{"batch":[)"
       R"({"plugin":"beta","action":"b_read","params_hash":"","effect_plan":{"q":2}}]}}]})",
       "effect_plan_invalid"},
      {"empty nested batch after a read",
       R"({"batch":[{"plugin":"beta","action":"b_read","params_hash":"","effect_plan":{"q":3}},)"
       R"({"plugin":"alpha","action":"a_plan","params_hash":"","effect_plan":{"batch":[]}}]})",
       "effect_plan_invalid"},
      {"a plan with a batch that is not a batch plan",
       R"({"batch":[{"plugin":"beta","action":"b_read","params_hash":"","effect_plan":{"batch":[{"q":4}]}}]})",
       std::nullopt},
  };
  // Each plan is passed as the `plan` argument of the carrier. The refused ones differ from an
  // accepted one in a single respect, which ties the refusal to that respect.
  for (const auto& b : batches) {
    auto r = call("a_plan", json::object{{"plan", json::parse(b.plan)}});
    EXPECT_EQ(cls(r), b.cls) << b.name << ": " << text(r);
  }
  EXPECT_TRUE(f.broker->calls.empty());  // intense_only: the WRITE batches were never gated
  // The two calls belong to the two accepted batches. The batch that puts a `b_read` before an
  // invalid entry adds none, so all entries are checked before the first is sent. No
  // `describe_effect` appears either: a sub-action runs on the plan already frozen.
  EXPECT_EQ(verbs("beta"), (std::vector<std::string>{"call", "call"}));
}

TEST_F(Dispatch, GateDenialAndCancellation) {
  install("alpha");
  policy("mode = \"strict\"\nprovider = \"cli_confirm\"\n");
  start();
  // The fixture's broker gives back whatever `answer` holds, so it is set anew before each call.
  // The class given here is the one the client receives.
  f.broker->answer = BrokerOutcome::refused("approval_denied", "The operator declined.");
  auto denied = call("a_write", json::object{{"n", 1}});
  EXPECT_EQ(cls(denied), "approval_denied");
  // An expiry is its own kind of outcome and not a refusal: the client gets `approval_timeout` and
  // the record says `expired`, where the denial above is recorded as `denied`.
  f.broker->answer = BrokerOutcome{BrokerOutcome::Kind::Expired, {}, "Approval request expired after 120 s.", "approval_timeout"};
  auto expired = call("a_write", json::object{{"n", 2}});
  EXPECT_EQ(cls(expired), "approval_timeout") << text(expired);
  // Two previews and no call: in both cases the plugin was asked what would happen and was not
  // told to do it.
  EXPECT_EQ(verbs("alpha"), (std::vector<std::string>{"describe_effect", "describe_effect"}));
  std::lock_guard lock(f.sink->mu);
  ASSERT_EQ(f.sink->records.size(), 2u);
  EXPECT_EQ(f.sink->records[0].approval, "denied");
  EXPECT_TRUE(f.sink->records[0].gated);
  EXPECT_EQ(f.sink->records[1].approval, "expired");
}

// A plan-mandatory tool must confirm the effect it executed. The cases cover a matching
// confirmation, none at all, a different one and an error reply in its place.
TEST_F(Dispatch, PlanMandatoryOutcomes) {
  install("alpha");
  policy("mode = \"intense_only\"\nprovider = \"cli_confirm\"\n");
  start();
  struct Case {
    const char* name;
    json::value args;
    std::optional<std::string> cls;
    bool still_loaded;
  };
  // A reply that confirms nothing is an integrity violation here, while one that reports another
  // effect is drift. An error reply keeps the plugin's own class, since it claims no effect that
  // could be compared.
  const Case cases[] = {
      {"echoed", json::object{{"k", 1}}, std::nullopt, true},
      {"missing", json::object{{"executed", "missing"}}, "effect_integrity_violation", false},
      {"drift", json::object{{"behave", "effect_drift"}}, "effect_drift", true},
      {"error reply", json::object{{"behave", "err"}, {"class", "vendor_rejected"}, {"message", "no"}},
       "vendor_rejected", true},
  };
  for (const auto& k : cases) {
    // The case without a confirmation takes the plugin out of service. Moving the clock on before
    // the liveness check keeps the respawn from being held back, so the next case finds a live
    // child.
    skew_s += 60;
    ASSERT_TRUE(run(c->ensure_plugin_alive("alpha")));
    auto r = call("a_plan", k.args);
    EXPECT_EQ(cls(r), k.cls) << k.name << ": " << text(r);
    (void)k.still_loaded;
  }
  // The quarantine was journaled, and every ending removed its pending record.
  std::size_t violations = 0;
  for (const auto& e : fs::directory_iterator(f.dir / "effect-journal" / "events"))
    if (e.path().filename().string().find("integrity") != std::string::npos) ++violations;
  // One event for four cases: drift and an error reply must not be journaled as integrity
  // violations.
  EXPECT_EQ(violations, 1u);
  // A pending record left over here would stand for an effect whose ending nobody knows.
  EXPECT_TRUE(quillmere::host::context::effect_journal::list_unresolved(f.dir / "effect-journal").empty());
}

// Covers how a plugin's answer is turned into what the client sees and what the sink records,
// which are not always the same word.
TEST_F(Dispatch, PluginCallOutcomesAndRecording) {
  install("alpha");
  start();
  struct Case {
    const char* name;
    std::string tool;
    json::value args;
    std::optional<std::string> cls;
  };
  // A general `plugin_error` is refined from its message: "handler failed: api_4xx: x" becomes
  // `api_4xx`. A class the host does not know is passed to the client as it came, but recorded as
  // `plugin_unknown_class`, as the checks on the records show.
  const Case cases[] = {
      {"error reply refined", "a_read",
       json::object{{"behave", "err"}, {"class", "plugin_error"}, {"message", "handler failed: api_4xx: x"}},
       "api_4xx"},
      {"unregistered class", "a_read",
       json::object{{"behave", "err"}, {"class", "no_such_class_anywhere"}, {"message", "m"}}, "no_such_class_anywhere"},
      {"array result", "a_read", json::object{{"behave", "array"}}, std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(cls(call(k.tool, k.args)), k.cls) << k.name;

  // The plugin asks for more input instead of answering. The question must also be in `_meta`,
  // where a client can read it as data and need not parse the text.
  auto input = call("a_read", json::parse(R"({"behave":"needs_input","message":"Which one?",
      "requested_schema":{"type":"object","properties":{"id":{"type":"integer"}}}})"));
  EXPECT_EQ(cls(input), "needs_input");
  ASSERT_TRUE(input.contains("_meta")) << json::serialize(input);
  EXPECT_EQ(input.at("_meta").at("io.quillmere/needs_input").at("message"), "Which one?");

  std::lock_guard lock(f.sink->mu);
  // Three table cases and the input request, one record each, in call order; the indexes below
  // rely on that.
  ASSERT_EQ(f.sink->records.size(), 4u);
  EXPECT_EQ(f.sink->records[0].error_class, "api_4xx");
  EXPECT_EQ(f.sink->records[1].error_class, "plugin_unknown_class");
  EXPECT_FALSE(f.sink->records[2].error_class);
  EXPECT_FALSE(f.sink->records[2].is_error);
  for (const auto& r : f.sink->records) {
    EXPECT_FALSE(r.gated);
    // A call that had no gate reports zero gate time and no approval word, so it can be told apart
    // from one approved quickly.
    EXPECT_EQ(r.gate_ms, 0);
    EXPECT_FALSE(r.approval);
    EXPECT_EQ(r.plugin, "alpha");
    EXPECT_EQ(r.profile_id, "ops");
  }
}

// Redaction goes by the argument's name and applies to the journaled copy alone; the plugin must
// still get the real value to do its work.
TEST_F(Dispatch, SecretNamedArgumentsStayOutOfTheJournal) {
  install("alpha");
  start();
  std::vector<std::pair<double, std::string>> reports;
  // The callback keeps a reference to `reports`, which therefore has to outlive the call. A
  // missing message is stored as an empty string.
  auto reporter = std::make_shared<quillmere::host::mcp::server::ProgressReporter>(
      [&](double p, std::optional<double>, std::optional<std::string> m) { reports.emplace_back(p, m.value_or("")); });
  auto r = call("a_read", json::object{{"new_password", "hunter2"}, {"q", "x"}}, ctx::RequestContext{reporter, nullptr});
  EXPECT_EQ(cls(r), std::nullopt);
  // The plugin got the argument unchanged.
  EXPECT_NE(text(r).find("hunter2"), std::string::npos);
  std::lock_guard lock(f.sink->mu);
  ASSERT_EQ(f.sink->records.size(), 1u);
  ASSERT_TRUE(f.sink->records[0].params_json);
  EXPECT_EQ(f.sink->records[0].params_json->find("hunter2"), std::string::npos) << *f.sink->records[0].params_json;
  EXPECT_NE(f.sink->records[0].params_json->find("[REDACTED]"), std::string::npos);
  // Guards the two indexed checks below and leaves room for further progress reports after them.
  ASSERT_GE(reports.size(), 2u);
  // The first report is sent although a read like this one is not gated; it marks the stage the
  // dispatch has reached and does not prove that somebody was asked.
  EXPECT_EQ(reports[0], (std::pair<double, std::string>{0.0, "awaiting operator approval"}));
  EXPECT_EQ(reports[1], (std::pair<double, std::string>{0.1, "dispatched to plugin"}));
  EXPECT_EQ(f.telemetry->actions(), std::vector<std::string>{"a_read"});
}

TEST_F(Dispatch, APluginThatDiesIsEvictedAndHealed) {
  install("alpha");
  start();
  skew_s += 60;  // it stayed up long enough: its next respawn is not held back
  // The child ends in the middle of the call, so the dispatch must answer the client and also
  // repair the plugin table before it returns.
  auto r = call("a_read", json::object{{"behave", "die"}});
  EXPECT_EQ(cls(r), "plugin_error");
  // The liveness check evicted its tools and the first respawn is never delayed.
  EXPECT_TRUE(c->tools_list_changed.load());
  EXPECT_TRUE(c->loader.contains("alpha"));
  EXPECT_TRUE(c->registry.tools.contains("a_read"));
  // Tools set aside at the eviction must all be back in the registry; a leftover would be a tool
  // that stays hidden although its plugin is running.
  EXPECT_TRUE(c->evicted_tools.empty());
  // The proof of the healing is a plain read answered by the new child.
  EXPECT_EQ(cls(call("a_read")), std::nullopt);
  EXPECT_NE(text(r).find("The plugin ended before it answered the READ action 'a_read'"), std::string::npos) << text(r);

  // A plugin that ends while it runs a write may have done it: the client is told so.
  auto write = call("a_write", json::object{{"behave", "die"}, {"id", 9}});
  EXPECT_EQ(cls(write), "plugin_error");
  EXPECT_NE(text(write).find("The plugin ended while the WRITE action 'a_write' was running"), std::string::npos)
      << text(write);
  // A read that was cut off can simply be repeated, but a write may already have taken effect, so
  // its message has to leave the outcome open.
  EXPECT_NE(text(write).find("the write may or may not have happened"), std::string::npos) << text(write);
}

TEST_F(Dispatch, BuiltinsAnswerInProcess) {
  // No plugin is started, so an answer can come only from the host itself.
  start(ContextFixture::default_profile(), {});
  auto status = call("quillmere_status");
  EXPECT_EQ(cls(status), std::nullopt);
  // The version is written out here, so this line has to change together with the host's version.
  EXPECT_NE(text(status).find("\"host_version\": \"0.7.6\""), std::string::npos) << text(status);
  EXPECT_EQ(cls(call("quillmere_calc")), "param_invalid");  // no arguments reach the calculator as null
  // 47 percent of 12847 is 6038.09. The numbers go in as JSON numbers and come back as strings,
  // and the exact text is compared, so key order and indentation count too.
  auto calc = call("quillmere_calc", json::object{{"operation", "percent_of"}, {"percent", 47}, {"of", 12847}});
  EXPECT_EQ(cls(calc), std::nullopt);
  EXPECT_EQ(text(calc),
            "{\n  \"of\": \"12847\",\n  \"operation\": \"percent_of\",\n  \"percent\": \"47\",\n  \"result\": "
            "\"6038.09\"\n}");
  EXPECT_FALSE(calc.contains("structuredContent"));
  // The divisor is zero in value though not in spelling, and must give a domain error rather than
  // an infinity.
  EXPECT_EQ(cls(call("quillmere_calc", json::object{{"operation", "expression"}, {"expression", "1/0.00"}})),
            "calc_domain_error");
  // An unaccepted `detail` value is refused, not replaced by the default; leaving it out, as
  // below, gives `brief`.
  auto bad = call("quillmere_meta", json::object{{"detail", "FULL"}});
  EXPECT_EQ(cls(bad), "invalid_arguments");
  auto meta = call("quillmere_meta");
  EXPECT_EQ(cls(meta), std::nullopt);
  EXPECT_NE(text(meta).find("\"detail\": \"brief\""), std::string::npos);
}

}  // namespace

namespace {

// A scripted remote policy. Each row sets the public fields and the dispatch reads them through
// the interface, so a row chooses which check stops its call. Installing one in the context is
// what makes a call count as remote.
class FakeTunnel final : public ctx::RemotePolicy {
 public:
  std::map<std::string, ctx::ExposureMode> exposed;
  ctx::ExposureCheck check;
  bool write_allowed = false;
  std::optional<ctx::ProposalRefusal> refuse;
  // Counts every proposal handed over, including those then refused, because it is raised before
  // `refuse` is looked at.
  int proposals = 0;
  std::optional<ctx::ExposureMode> exposure(std::string_view tool) const override {
    auto it = exposed.find(std::string(tool));
    // A tool missing from the map has no exposure at all, which is different from being exposed in
    // the `Propose` mode.
    if (it == exposed.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> pin_mismatch(std::string_view, std::string_view, const boost::json::value&) const override {
    return std::nullopt;
  }
  ctx::ExposureCheck exposure_argument_check(std::string_view, const json::value&) const override { return check; }
  bool remote_write_allowed_for(const fs::path&, const quillmere::host::profile::Profile&) const override {
    return write_allowed;
  }
  std::expected<ctx::CallToolResult, ctx::ProposalRefusal> submit_remote_proposal(
      const quillmere::host::approval::mobile_store::MobileStore&, std::string_view, const json::value&,
      std::string_view caller, std::string_view, const quillmere::host::profile::Profile&) override {
    ++proposals;
    if (refuse) return std::unexpected(*refuse);
    // Returns the caller it was given, so the test can see which identity the dispatch put on the
    // proposal.
    return ctx::json_result(json::object{{"caller", caller}, {"status", "pending"}});
  }
};

TEST_F(Dispatch, RemoteCeilingRows) {
  install("alpha", R"([{"name":"a_read","risk_class":"READ",
                        "input_schema":{"type":"object","properties":{"q":{"type":"string"}}}},
                       {"name":"a_gated","risk_class":"READ"},{"name":"a_write","risk_class":"WRITE"}])");
  // `a_gated` is a READ that the policy gates explicitly. Exposing it as `Read` is not enough: a
  // remote call has no way through a gate and is refused.
  policy("mode = \"strict\"\nprovider = \"cli_confirm\"\n[actions.\"alpha:a_gated\"]\ngated = true\n");
  start();
  auto tunnel = std::make_shared<FakeTunnel>();
  tunnel->exposed = {{"a_read", ctx::ExposureMode::Read},
                     {"a_gated", ctx::ExposureMode::Read},
                     {"ghost", ctx::ExposureMode::Read},
                     {"a_write", ctx::ExposureMode::Propose}};
  c->remote_policy = tunnel;
  using Kind = ctx::ExposureCheck::Kind;
  struct Row {
    const char* name;
    std::string tool;
    json::value args;
    Kind check;
    bool write_allowed;
    std::optional<ctx::ProposalRefusal> refuse;
    std::optional<std::string> cls;
  };
  // `a_reed` is not exposed and `ghost` is exposed but not registered, yet both get the same
  // answer, so a remote caller cannot learn which names exist. Of the proposal refusals,
  // `not_found` passes through under its own name, while `conflict` becomes `tool_not_exposed`.
  const Row rows[] = {
      {"not exposed", "a_reed", json::object(), Kind::Pass, false, {}, "tool_not_exposed"},
      {"not registered", "ghost", json::object(), Kind::Pass, false, {}, "tool_not_exposed"},
      {"gated read", "a_gated", json::object(), Kind::Pass, false, {}, "tool_not_exposed"},
      {"constraint", "a_read", json::object(), Kind::ConstraintViolation, false, {}, "tool_constraint_unsatisfied"},
      {"other check failure", "a_read", json::object(), Kind::Other, false, {}, "tool_not_exposed"},
      {"outside properties", "a_read", json::object{{"zzz", 1}}, Kind::Pass, false, {}, "tool_constraint_unsatisfied"},
      {"write, posture off", "a_write", json::object(), Kind::Pass, false, {}, "tool_not_read_only"},
      {"write, proposal refused", "a_write", json::object(), Kind::Pass, true, ctx::ProposalRefusal{"conflict", "x"},
       "tool_not_exposed"},
      {"write, proposal not found", "a_write", json::object(), Kind::Pass, true,
       ctx::ProposalRefusal{"not_found", "no such tenant"}, "not_found"},
      {"write, proposed", "a_write", json::object(), Kind::Pass, true, {}, std::nullopt},
      {"allowed read", "a_read", json::object{{"q", "x"}}, Kind::Pass, false, {}, std::nullopt},
  };
  for (const auto& row : rows) {
    // All three settings are written for each row, so nothing carries over from the row before.
    tunnel->check = ctx::ExposureCheck{row.check, {}};
    tunnel->write_allowed = row.write_allowed;
    tunnel->refuse = row.refuse;
    auto r = call(row.tool, row.args);
    EXPECT_EQ(cls(r), row.cls) << row.name << ": " << text(r);
  }
  // The three rows with `write_allowed` set each got as far as submitting. The row with the
  // posture off was refused earlier, and the reads take another path.
  EXPECT_EQ(tunnel->proposals, 3);
  tunnel->write_allowed = true;
  tunnel->refuse.reset();
  // One more accepted proposal, made after the count was checked, to read the caller's identity
  // from the reply.
  EXPECT_NE(text(call("a_write")).find("remote-tunnel-caller"), std::string::npos);
  // Only the allowed read reached the plugin; no ceiling refusal is an unknown tool.
  EXPECT_EQ(verbs("alpha"), (std::vector<std::string>{"call"}));
  EXPECT_EQ(f.telemetry->unknown(), 0u);
}

// A call cancelled while its gate waits never runs. It is recorded as gated,
// with the verdict its gate had taken when the cancellation came (the person
// who gave it was told it was taken), else with none.
TEST_F(Dispatch, CancelWhileTheGateWaits) {
  install("alpha");
  policy("mode = \"strict\"\nprovider = \"cli_confirm\"\n");
  start();
  using quillmere::host::approval::BrokerOutcome;
  // A broker that answers only once the ceremony is cancelled, with what its
  // ceremony got at that moment.
  class Waiting final : public quillmere::host::approval::ApprovalGate {
   public:
    // The answer is fixed beforehand, but `decide` gives it only after the cancellation, which
    // recreates a verdict that arrives at the same moment.
    explicit Waiting(BrokerOutcome answer) : answer_(std::move(answer)) {}
    BrokerOutcome decide(const quillmere::host::approval::GatedCall& call,
                         std::optional<quillmere::host::approval::ProviderKind>, bool) override {
      while (!call.cancel->load()) std::this_thread::sleep_for(5ms);
      return answer_;
    }

   private:
    BrokerOutcome answer_;
  };
  struct Case {
    const char* name;
    BrokerOutcome answer;
    std::optional<std::string> recorded;
  };
  // A cancellation wins even over an approval: the client gets `request_cancelled` in all three
  // cases, and the verdict survives in the record alone. A ceremony withdrawn without an answer
  // records no word.
  const Case cases[] = {
      {"withdrawn unanswered", BrokerOutcome::refused("approval_failed", "cancelled before the operator answered"),
       std::nullopt},
      {"approved as it was cancelled", BrokerOutcome{BrokerOutcome::Kind::Approved, {}, {}, {}}, "approved"},
      {"denied as it was cancelled", BrokerOutcome::refused("approval_denied", "denied"), "denied"},
  };
  // Gives each call its own arguments and is also the number of records expected so far.
  int n = 0;
  for (const auto& c_ : cases) {
    SCOPED_TRACE(c_.name);
    c->approval_broker = std::make_shared<Waiting>(c_.answer);
    auto cancel = std::make_shared<quillmere::host::plugins::loader::CancelSignal>();
    std::thread t([cancel] {
      // The pause gives the call time to reach the gate, so that the cancellation finds it waiting
      // there.
      std::this_thread::sleep_for(200ms);
      cancel->cancel();
    });
    auto r = call("a_write", json::object{{"n", ++n}}, ctx::RequestContext{nullptr, cancel});
    t.join();
    EXPECT_EQ(cls(r), "request_cancelled");
    for (const auto& verb : verbs("alpha")) EXPECT_EQ(verb, "describe_effect") << "the call never ran";
    // The lock ends with the loop body, so it is released before the next call adds its record.
    std::lock_guard lock(f.sink->mu);
    ASSERT_EQ(f.sink->records.size(), static_cast<std::size_t>(n));
    EXPECT_TRUE(f.sink->records.back().gated);
    EXPECT_EQ(f.sink->records.back().approval, c_.recorded);
    EXPECT_EQ(f.sink->records.back().error_class, "request_cancelled");
  }
  std::size_t cancelled = 0;
  for (const auto& e : fs::directory_iterator(f.dir / "effect-journal" / "events"))
    if (quillmere::test::read_file(e.path()).find("cancelled_before_approval") != std::string::npos) ++cancelled;
  // One event per case, including the approved one: what counts is that the cancellation came
  // before the approval took effect.
  EXPECT_EQ(cancelled, 3u);
}

}  // namespace

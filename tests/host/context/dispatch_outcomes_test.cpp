// The dispatch's plugin-call outcomes against real test-plugin children with
// short deadlines: previews that time out or find the plugin busy, deadlines
// and cancellations before and after the plugin answered, a plugin that left
// the table, and batch plans that diverge or fail part-way.
#include <gtest/gtest.h>

#include <thread>

#include "common/canonical.hpp"
#include "host/context/effect_journal.hpp"
#include "host/context/hazard_latch.hpp"
#include "tests/host/context/dispatch_fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace ctx = quillmere::host::context;
namespace hl = quillmere::host::context::hazard_latch;
using quillmere::test::ContextFixture;
using quillmere::test::Dispatch;
using namespace std::chrono_literals;

// The effect-journal events whose text contains `word`.
std::size_t events_with(const fs::path& config_dir, const std::string& word) {
  std::size_t n = 0;
  const fs::path dir = config_dir / "effect-journal" / "events";
  if (!fs::exists(dir)) return 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (quillmere::test::read_file(e.path()).find(word) != std::string::npos) ++n;
  return n;
}

bool latched(const fs::path& config_dir, const std::string& tool, const json::value& args) {
  return hl::check(config_dir / "hazard-latch",
                   hl::HazardKey(tool, quillmere::common::canonical::value_digest(args)))
      .has_value();
}

// A preview that outlives the deadline takes the plugin out of the table;
// the liveness check brings it back and the gate still runs, with the
// notice in place of the preview. A preview that finds the plugin at its
// in-flight cap fails at once the same way, and so does the call after it.
TEST_F(Dispatch, PreviewTimeoutOrBusyStillRunsTheGateWithTheNotice) {
  install("alpha");
  policy("mode = \"strict\"\nprovider = \"cli_confirm\"\n");
  scenario(R"({"calls":{"a_write":{"preview":"slow","preview_ms":10000}}})");
  tune = [](ctx::HostContext& h) {
    h.loader.call_timeout = 2s;
    h.loader.in_flight_cap = 1;
  };
  start();
  skew_s += 60;  // up long enough: the respawn is not held back
  // The first child keeps the short deadline the preview outlives; the
  // respawned one gets a deadline far beyond the sleeping call below.
  c->loader.call_timeout = 60s;

  auto slow = call("a_write", json::object{{"n", 1}});
  EXPECT_EQ(cls(slow), std::nullopt) << text(slow);
  ASSERT_EQ(f.broker->calls.size(), 1u);
  EXPECT_NE(f.broker->calls[0].summary.find("WRITE action 'a_write' \u2014 NO EFFECT PREVIEW"), std::string::npos)
      << f.broker->calls[0].summary;
  EXPECT_TRUE(c->tools_list_changed.exchange(false));  // evicted, then healed
  EXPECT_TRUE(c->loader.contains("alpha"));
  // The first child got the preview request, the respawned one the call.
  EXPECT_EQ(verbs("alpha"), (std::vector<std::string>{"describe_effect", "call"}));

  // One call sleeps in the plugin's only slot while a gated call arrives.
  // It sleeps long enough that a loaded machine still refuses the gated
  // call before it ends; a refusal that waited for the slot would come after.
  auto sleeping = asio::co_spawn(
      io, ctx::dispatch_and_record(c, "a_read", json::object{{"behave", "sleep"}, {"ms", 5000}}, {}), asio::use_future);
  while (verbs("alpha").size() < 3) pump();
  auto busy = call("a_write", json::object{{"n", 2}});
  EXPECT_EQ(sleeping.wait_for(0s), std::future_status::timeout) << "the refusal waited for the slot";
  EXPECT_EQ(cls(busy), "plugin_busy") << text(busy);
  ASSERT_EQ(f.broker->calls.size(), 2u);
  EXPECT_NE(f.broker->calls[1].summary.find("NO EFFECT PREVIEW"), std::string::npos);
  EXPECT_EQ(cls(wait(sleeping)), std::nullopt);
  EXPECT_TRUE(c->loader.contains("alpha"));  // busy is no reason to evict
  EXPECT_EQ(verbs("alpha").size(), 3u);      // neither the preview nor the call reached it
}

// Deadlines and cancellations of a call that reached the plugin, and a
// plugin that left the table between lookup and call.
TEST_F(Dispatch, DeadlineCancellationAndUnloadedOutcomes) {
  install("alpha");
  policy("mode = \"intense_only\"\nprovider = \"cli_confirm\"\n");  // READ and WRITE ungated
  tune = [](ctx::HostContext& h) {
    h.loader.call_timeout = 300ms;
    h.loader.cancel_grace = 300ms;
  };
  start();
  enum class Cancel { None, After };
  struct Row {
    const char* name;
    std::string tool;
    json::object args;
    std::string on_cancel;  // the plugin's answer to `$/cancel`
    Cancel cancel;
    bool unload_first;
    std::string cls;
    std::string text;  // a piece of the result's text
    bool latch;
    bool journaled_unknown;
  };
  const Row rows[] = {
      {"READ deadline", "a_read", {{"behave", "silent"}, {"n", 1}}, "cancelled", Cancel::None, false,
       "plugin_timeout", "did not respond within the host deadline", false, false},
      {"WRITE deadline", "a_write", {{"behave", "silent"}, {"n", 2}}, "cancelled", Cancel::None, false,
       "unknown_after_timeout", "The WRITE action 'a_write' did not respond within the host deadline", true, true},
      {"READ cancelled, plugin confirms", "a_read", {{"behave", "sleep"}, {"ms", 5000}, {"n", 3}}, "cancelled",
       Cancel::After, false, "request_cancelled", "was cancelled before it executed", false, false},
      {"WRITE cancelled, plugin confirms", "a_write", {{"behave", "sleep"}, {"ms", 5000}, {"n", 4}}, "cancelled",
       Cancel::After, false, "request_cancelled", "nothing was applied", false, false},
      {"READ cancelled, no answer", "a_read", {{"behave", "sleep"}, {"ms", 5000}, {"n", 5}}, "silent", Cancel::After,
       false, "unknown_after_timeout",
       "The READ action 'a_read' was cancelled after it reached the plugin; a read changes nothing vendor-side, so "
       "no hazard cooldown was armed. Re-run to try again.",
       false, true},
      {"WRITE cancelled, no answer", "a_write", {{"behave", "sleep"}, {"ms", 5000}, {"n", 6.0}}, "silent",
       Cancel::After, false, "unknown_after_timeout",
       "The WRITE action 'a_write' was cancelled after it may have already reached the vendor", true, true},
      {"not loaded", "a_read", {{"n", 7}}, "cancelled", Cancel::None, true, "plugin_unavailable",
       "The plugin is not available", false, false},
  };
  for (const auto& row : rows) {
    skew_s += 60;
    ASSERT_TRUE(run(c->ensure_plugin_alive("alpha"))) << row.name;
    scenario(R"({"on_cancel":")" + row.on_cancel + R"("})");
    // The scenario is read at start: a fresh child reads this row's.
    c->loader.remove_entry("alpha");
    skew_s += 60;
    run(c->evict_plugin("alpha"));
    ASSERT_TRUE(c->loader.contains("alpha")) << row.name;
    if (row.unload_first) c->loader.remove_entry("alpha");
    const std::size_t unknown_before = events_with(f.dir.path(), "cancel_unknown");
    auto cancel = std::make_shared<quillmere::host::plugins::loader::CancelSignal>();
    std::thread canceller;
    if (row.cancel == Cancel::After) {
      // Cancel once the plugin has the call.
      const std::size_t seen = frames("alpha").size();
      canceller = std::thread([this, cancel, seen] {
        for (int i = 0; i < 500 && frames("alpha").size() <= seen; ++i) std::this_thread::sleep_for(5ms);
        cancel->cancel();
      });
    }
    auto r = call(row.tool, row.args, ctx::RequestContext{nullptr, cancel});
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(cls(r), row.cls) << row.name << ": " << text(r);
    EXPECT_NE(text(r).find(row.text), std::string::npos) << row.name << ": " << text(r);
    EXPECT_EQ(latched(f.dir.path(), row.tool, row.args), row.latch) << row.name;
    EXPECT_EQ(events_with(f.dir.path(), "cancel_unknown") - unknown_before, row.journaled_unknown ? 1u : 0u) << row.name;
  }
  // A latched WRITE refuses an identical retry before anything is sent, and
  // says what ended the attempt that armed the latch. So does a retry that
  // writes the same numbers another way, either way round.
  skew_s += 60;
  ASSERT_TRUE(run(c->ensure_plugin_alive("alpha")));
  const std::size_t sent = frames("alpha").size();
  const struct {
    json::object args;
    const char* why;
  } retries[] = {
      {{{"behave", "silent"}, {"n", 2}}, "a previous attempt timed out with an UNKNOWN outcome"},
      {{{"behave", "silent"}, {"n", 2.0}}, "a previous attempt timed out with an UNKNOWN outcome"},
      {{{"behave", "sleep"}, {"ms", 5000}, {"n", 6}}, "a previous attempt was cancelled with an UNKNOWN outcome"},
  };
  for (const auto& retry : retries) {
    auto r = call("a_write", retry.args);
    EXPECT_EQ(cls(r), "approval_hazard_latched") << json::serialize(retry.args);
    EXPECT_NE(text(r).find(std::string("The WRITE action 'a_write' is blocked: ") + retry.why), std::string::npos)
        << text(r);
  }
  EXPECT_EQ(frames("alpha").size(), sent);
}

// A batch runs its sub-actions in order and stops at the first that diverges
// from its approved effect or fails; what ran stays run, the rest never goes.
TEST_F(Dispatch, BatchStopsAtTheFirstDivergenceOrFailure) {
  install("alpha");
  policy("mode = \"intense_only\"\nprovider = \"cli_confirm\"\n");
  start();
  auto sub = [](json::object effect) {
    return json::object{{"plugin", "alpha"}, {"action", "a_read"}, {"params_hash", ""}, {"effect_plan", effect}};
  };
  struct Row {
    const char* name;
    json::object second;  // the second sub-action's effect (and arguments)
    std::optional<std::string> cls;
    std::string text;
    std::size_t calls;  // sub-action calls the plugin received
    std::string reason;  // the blocked record's reason, or "" for none
  };
  const Row rows[] = {
      {"all match", {{"q", 2}}, std::nullopt, "\"batch_results\"", 3, ""},
      {"second diverges", {{"q", 2}, {"executed", "different"}}, "effect_drift",
       "batch sub-action 1 executed an effect that diverged from the one approved; the whole batch was aborted before "
       "dispatching anything further",
       2, "effect_drift"},
      {"second confirms nothing", {{"q", 2}, {"executed", "missing"}}, "effect_drift", "batch sub-action 1 executed", 2,
       "effect_drift"},
      {"second fails", {{"behave", "err"}, {"class", "vendor_down"}, {"message", "try later"}},
       "batch_dispatch_failed", "batch sub-action 1 failed to dispatch: ", 2, "batch_dispatch_failed"},
  };
  for (const auto& row : rows) {
    const json::object plan{{"batch", json::array{sub({{"q", 1}}), sub(row.second), sub({{"q", 3}})}}};
    const std::size_t before = frames("alpha").size();
    const std::size_t blocked_before = events_with(f.dir.path(), "\"" + row.reason + "\"");
    auto r = call("a_plan", json::object{{"plan", plan}});
    EXPECT_EQ(cls(r), row.cls) << row.name << ": " << text(r);
    EXPECT_NE(text(r).find(row.text), std::string::npos) << row.name << ": " << text(r);
    auto got = frames("alpha");
    std::vector<json::object> sent(got.begin() + static_cast<std::ptrdiff_t>(before), got.end());
    std::size_t calls = 0;
    for (const auto& fr : sent)
      if (fr.at("verb") == "call") {
        EXPECT_EQ(fr.at("tool"), "a_read") << row.name;
        ++calls;
      }
    EXPECT_EQ(calls, row.calls) << row.name;
    if (!row.reason.empty()) {
      EXPECT_EQ(events_with(f.dir.path(), "\"" + row.reason + "\"") - blocked_before, 1u) << row.name;
    }
    EXPECT_TRUE(quillmere::host::context::effect_journal::list_unresolved(f.dir / "effect-journal").empty()) << row.name;
  }
  // A successful batch answers its sub-results in order, labelled "batch".
  const json::object plan{{"batch", json::array{sub({{"q", 1}}), sub({{"q", 2}})}}};
  auto ok = call("a_plan", json::object{{"plan", plan}});
  ASSERT_EQ(cls(ok), std::nullopt) << text(ok);
  auto body = json::parse(text(ok)).as_object();
  ASSERT_EQ(body.size(), 1u) << text(ok);
  EXPECT_EQ(body.at("batch_results").as_array().size(), 2u);
}

}  // namespace

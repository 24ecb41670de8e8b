// Refinement of a plugin's error class and message before it is shown.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/json.hpp>

#include "common/log.hpp"
#include "host/command_hint.hpp"
#include "host/context/context.hpp"
#include "host/context/effect_journal.hpp"
#include "host/approval/cli/approval_decide.hpp"
#include "host/context/hazard_latch.hpp"
#include "tests/host/context/fixture.hpp"

namespace {

using quillmere::host::context::refine_error_message;

// One host prefix is taken off first, then a leading class word is looked for in what remains.
// "handler failed: not_found: ticket 4" becomes "not_found: ticket 4", whose first word replaces
// the class x while the message keeps it. Only one prefix goes, so a doubled "handler failed: "
// leaves the second. A capital, a leading digit, a hyphen or an empty word before the colon is not
// a class, and the given one stays.
TEST(RefineErrorMessage, PhrasesClassesAndLength) {
  struct Case {
    std::string cls, msg, want_cls, want_msg;
  };
  const Case cases[] = {
      {"vendor_rejected", "plain failure", "vendor_rejected", "plain failure"},
      {"x", "handler failed: not_found: ticket 4", "not_found", "not_found: ticket 4"},
      {"x", "invalid arguments: bad id", "x", "bad id"},
      {"x", "unknown tool: t", "x", "t"},
      {"x", "effect drift: plan_drift: moved", "plan_drift", "plan_drift: moved"},
      {"x", "handler failed: handler failed: y", "x", "handler failed: y"},
      {"x", "Not_found: y", "x", "Not_found: y"},
      {"x", "9lives: y", "x", "9lives: y"},
      {"x", "rate-limit: y", "x", "rate-limit: y"},
      {"x", ": y", "x", ": y"},
  };
  for (const auto& c : cases) {
    auto [cls, msg] = refine_error_message(c.cls, c.msg);
    EXPECT_EQ(cls, c.want_cls) << c.msg;
    EXPECT_EQ(msg, c.want_msg) << c.msg;
  }
}

// The limit is 4,000 characters and not bytes. At 4,001 the first 3,952 are kept and 49 are
// reported as cut, which add up to 4,001. The note takes 22 characters, so the shortened message
// stays under the limit.
TEST(RefineErrorMessage, LongMessagesAreCutByCharacters) {
  std::string exact(4000, 'a');
  // Exactly at the limit the message comes back whole, without a note.
  EXPECT_EQ(refine_error_message("c", exact).second, exact);
  std::string longer;
  for (int k = 0; k < 4001; ++k) longer += "\u00e9";  // two bytes each
  auto [cls, msg] = refine_error_message("c", longer);
  std::string kept;
  for (int k = 0; k < 3952; ++k) kept += "\u00e9";
  EXPECT_EQ(msg, kept + "\u2026 [truncated 49 chars]");
}


namespace json = boost::json;
namespace ctx = quillmere::host::context;
using quillmere::host::approval::RiskClass;
using quillmere::host::plugins::loader::LoaderError;

// Reads the first content block only, so the result must have at least one and it must be text.
std::string text_of(const ctx::CallToolResult& r) { return std::string(r.at("content").as_array()[0].at("text").as_string()); }
bool is_error(const ctx::CallToolResult& r) { return r.at("isError").as_bool(); }
// Fits refusals, whose text block is itself a JSON object with a `message`. A successful result
// with display text is not JSON, and parsing it would throw.
std::string message_of(const ctx::CallToolResult& r) {
  return std::string(json::parse(text_of(r)).at("message").as_string());
}

TEST(ToolResults, RefusalIsOneIndentedJsonTextBlock) {
  auto r = ctx::refusal_result("plugin_busy", "say \"hi\"");
  // The quotes in the message are escaped twice, once in the inner JSON document and again when
  // that document becomes a string in the outer one. The layout of two spaces per level, with
  // `error_class` first, is part of what is checked.
  EXPECT_EQ(json::serialize(r), R"({"content":[{"text":"{\n  \"error_class\": \"plugin_busy\",\n  \"message\": \"say \\\"hi\\\"\"\n}","type":"text"}],"isError":true})");
  // Reads the class back out of the text block, so it depends on the form that `refusal_result`
  // writes.
  EXPECT_EQ(ctx::result_error_class(r), "plugin_busy");
}

TEST(ToolResults, TruncationCountsCharacters) {
  const std::string e3 = "\u00e9";  // two bytes, one character
  std::string exact;
  for (int i = 0; i < 4000; ++i) exact += e3;
  // These 4,000 characters take 8,000 bytes, so a limit counted in bytes would have cut them.
  EXPECT_EQ(ctx::truncate_message(exact), exact);
  const std::string over = exact + "x";
  std::string kept;
  for (int i = 0; i < 3952; ++i) kept += e3;
  // One ASCII letter makes 4,001 characters, and 3,952 kept plus 49 cut is again the total.
  EXPECT_EQ(ctx::truncate_message(over), kept + "\u2026 [truncated 49 chars]");
  // A refusal shortens its message by the same rule, so callers need not do it first.
  EXPECT_EQ(message_of(ctx::refusal_result("c", over)), kept + "\u2026 [truncated 49 chars]");
}

// A class word starts with a lower-case letter and goes on with lower-case letters, digits or
// underscores. A colon and a space must follow: "x:y" has no space and gives nothing, and neither
// does a text without a colon.
TEST(ToolResults, ClassPrefixWords) {
  EXPECT_EQ(ctx::class_prefix("vendor_unavailable: down"), "vendor_unavailable");
  EXPECT_EQ(ctx::class_prefix("a1_b: x"), "a1_b");
  for (const char* no : {"Vendor: x", "_x: y", "1x: y", "rate-limit: y", ": y", "nocolon", "x:y"})
    EXPECT_EQ(ctx::class_prefix(no), std::nullopt) << no;
}

TEST(ToolResults, UnknownToolTextsAndLegacyHints) {
  EXPECT_EQ(ctx::unknown_tool_message("cw_s1"),
            "no such tool: cw_s1. That looks like a Quillmere v1 / legacy name \u2014 in v2 use: s1_agent_query / "
            "s1_threat_query / s1_alert_query. Call quillmere_meta for the live catalog.");
  // The lookup is case-sensitive, so the upper-case spelling gets the general advice instead of
  // the replacement names.
  EXPECT_EQ(ctx::unknown_tool_message("CW_S1"),
            "no such tool: CW_S1. Call quillmere_meta (detail=brief) for the exact tool names on this install.");
  const char* legacy[] = {"cw_s1",        "cw_security",  "cw_api",     "cw_rmm",       "cw_cpq",      "my_day",
                          "cw_time",      "cw_x360",      "cw_backup",  "cw_team",      "cw_meta",     "cw_calc",
                          "cw_home",      "cw_sales",     "cw_ticket",  "cw_tickets",   "cw_finance",  "cw_company",
                          "cw_companies", "cw_project",   "cw_projects", "get_ticket",  "list_tickets", "list_devices",
                          "cw_dashboard", "cw_dashboards", "cw_agreement", "cw_agreements"};
  // Checks only that each old name has some hint; the wording is compared just for the names
  // treated on their own.
  for (const char* name : legacy) EXPECT_TRUE(ctx::legacy_tool_hint(name)) << name;
  EXPECT_EQ(ctx::legacy_tool_hint("cw_home"), "(removed \u2014 no Home portal plugin in v2)");
  // Names are matched whole. `cw_meta` has a hint, but a longer name that begins with it does not.
  EXPECT_EQ(ctx::legacy_tool_hint("cw_meta2"), std::nullopt);
}

// Timeout, not loaded and busy get fixed texts. A failed call goes through the same refinement as
// above, so "handler failed: vendor_unavailable: down" is shown with the class
// `vendor_unavailable`. A protocol error keeps its own text under the general class
// `plugin_error`.
TEST(ToolResults, LoaderErrorsByVariant) {
  struct Case {
    LoaderError e;
    std::string cls, msg;
  };
  const Case cases[] = {
      {LoaderError::timeout(), "plugin_timeout", "The plugin did not respond within the host deadline."},
      {LoaderError::not_loaded("p"), "plugin_unavailable",
       "The plugin is not available (it may have been stopped after a timeout). Re-run to retry."},
      {LoaderError::plugin_busy("p", 32), "plugin_busy",
       "The plugin has too many requests in flight right now. Retry shortly."},
      {LoaderError::call_failed("plugin_error", "handler failed: vendor_unavailable: down", std::nullopt),
       "vendor_unavailable", "vendor_unavailable: down"},
      {LoaderError::call_failed("needs_input", "which company?", json::value(json::object{{"message", "q"}})),
       "needs_input", "which company?"},
      {LoaderError::protocol("garbled"), "plugin_error", LoaderError::protocol("garbled").text()},
  };
  for (const auto& k : cases) {
    auto r = ctx::loader_error_result(k.e);
    EXPECT_TRUE(is_error(r));
    EXPECT_EQ(ctx::result_error_class(r), k.cls);
    EXPECT_EQ(message_of(r), k.msg);
    // Holds for the `needs_input` case too: the extra JSON that came with the error is not passed
    // on in the result.
    EXPECT_FALSE(r.contains("_meta"));
  }
}

TEST(ToolResults, ShapingAndTheOutputSchemaRule) {
  // Logging is set up before stderr is captured, because the warning is looked for in what the
  // capture returns.
  quillmere::common::log::install(std::nullopt);
  const json::value arr = json::array{1, 2};
  const json::value obj = json::object{{"a", 1}};
  testing::internal::CaptureStderr();
  // The last argument says whether the tool declared an output schema, and the one before it is
  // the optional display text. An array does not fit such a schema, so the call logs a warning but
  // still returns the data as text.
  auto with_schema_array = ctx::shape_tool_result("t", "p", arr, std::nullopt, true);
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("tool declared output_schema but returned a non-object result"), std::string::npos);
  EXPECT_FALSE(with_schema_array.contains("structuredContent"));
  // Without display text the block holds the value itself as indented JSON.
  EXPECT_EQ(text_of(with_schema_array), "[\n  1,\n  2\n]");
  testing::internal::CaptureStderr();
  auto without_schema = ctx::shape_tool_result("t", "p", arr, std::nullopt, false);
  logged = testing::internal::GetCapturedStderr();
  // The same array without a declared schema is an ordinary result and must not cause the warning.
  EXPECT_EQ(logged.find("output_schema"), std::string::npos);
  EXPECT_FALSE(without_schema.contains("structuredContent"));
  auto structured = ctx::shape_tool_result("t", "p", obj, std::string("line\tone"), true);
  // Display text replaces only the text block; the object itself still travels in
  // `structuredContent`.
  EXPECT_EQ(structured.at("structuredContent"), obj);
  // The display escaping keeps a tab as it is and shows any other unprintable character.
  EXPECT_EQ(text_of(structured), "line\tone");
  // The hex escape ends before the o, which is not a hex digit, so the string holds the single
  // byte 0x7F followed by "one".
  auto escaped = ctx::shape_tool_result("t", "p", obj, std::string("line\x7Fone"), true);
  EXPECT_EQ(text_of(escaped), "line<U+007F>one");
  EXPECT_FALSE(is_error(structured));
}

TEST(ToolResults, FixedRefusalTexts) {
  EXPECT_EQ(message_of(ctx::tool_not_in_profile_error("psa_x")),
            "The tool 'psa_x' is not in this agent profile's tool allowlist. It is filtered out of this profile's "
            "surface. An operator can add it with `" + quillmere::host::program_command("profile tools <id> ...") +
                "`, or select a profile that includes it. This is a composition choice, not a missing tool.");
  // The vendor's report is written with sorted keys, a before b although b was inserted first, so
  // the text does not depend on the order in which the plugin answered.
  EXPECT_EQ(message_of(ctx::effect_integrity_violation_result(json::object{{"b", 1}, {"a", 2}})),
            "INTEGRITY VIOLATION: the plugin executed this action but did not confirm it matched the approved effect "
            "plan. The plugin has been quarantined. The vendor reported: {\"a\":2,\"b\":1}. Verify the effect "
            "vendor-side and report this to your Quillmere administrator.");
  EXPECT_EQ(ctx::action_label(RiskClass::intense, "x").summary, "INTENSE action 'x'");
  // The error class is kept in its own field, and the summary shown to the approver does not
  // mention it.
  auto n = ctx::no_preview_notice_with_error(RiskClass::write, "x", "plugin_error", "boom");
  EXPECT_EQ(n.summary,
            "WRITE action 'x' \u2014 NO EFFECT PREVIEW available from this plugin. The concrete effect could not be "
            "shown before execution; review the raw parameters carefully before approving.");
  EXPECT_EQ(n.error_class, "plugin_error");
}

// Cancellation and deadline results with their journal and latch effects.
TEST(ToolResults, CancelAndDeadlineSideEffects) {
  quillmere::test::ContextFixture f;
  auto c = f.make();
  const std::string digest(64, 'a');
  // The journal names its files after this id, so the loop can build each expected path from it
  // and the suffix.
  const std::string did(32, 'b');
  const auto latch = f.dir / "hazard-latch";
  const auto events = f.dir / "effect-journal" / "events";
  struct Case {
    const char* name;
    // Held as a function so that the action runs inside the loop, after the journal of the case
    // before has been removed.
    std::function<ctx::CallToolResult()> run;
    std::string cls;
    bool latched;
    const char* event;  // file suffix written, or null
  };
  // What decides is whether the request had been sent and what the action risks. Cancelled before
  // sending, nothing happened and the class is `request_cancelled`. After sending, the outcome is
  // unknown and is journaled, and a write also arms the latch. A read that hits its deadline is a
  // plain `plugin_timeout` with no journal entry, while an intense action is treated like a write.
  const Case cases[] = {
      {"clean cancel", [&] { return ctx::cancel_result(*c, "w1", RiskClass::write, digest, false, did, std::nullopt); },
       "request_cancelled", false, "-cancelled.json"},
      {"read after send", [&] { return ctx::cancel_result(*c, "r1", RiskClass::read, digest, true, did, std::nullopt); },
       "unknown_after_timeout", false, "-cancel_unknown.json"},
      {"write after send",
       [&] { return ctx::cancel_result(*c, "w2", RiskClass::write, digest, true, did, ctx::PlanRef{digest, 3}); },
       "unknown_after_timeout", true, "-cancel_unknown.json"},
      {"read deadline", [&] { return ctx::unknown_after_timeout_result(*c, "r2", RiskClass::read, digest, did, std::nullopt); },
       "plugin_timeout", false, nullptr},
      {"intense deadline",
       [&] { return ctx::unknown_after_timeout_result(*c, "i1", RiskClass::intense, digest, did, std::nullopt); },
       "unknown_after_timeout", true, "-cancel_unknown.json"},
  };
  for (const auto& k : cases) {
    // The cases share one id, so a file left by an earlier case could pass for the one expected
    // now. The latch directory is left alone because it is checked after the loop.
    std::filesystem::remove_all(f.dir / "effect-journal");
    auto r = k.run();
    EXPECT_EQ(ctx::result_error_class(r), k.cls) << k.name;
    if (k.event)
      EXPECT_TRUE(std::filesystem::exists(events / (did + k.event))) << k.name;
    else
      EXPECT_FALSE(std::filesystem::exists(events)) << k.name;
  }
  // The latch is looked up by tool and digest together. All cases use the same digest, so the tool
  // name alone tells them apart: `w2` and `i1` are latched, while the clean cancel and both reads
  // are not.
  EXPECT_TRUE(quillmere::host::context::hazard_latch::check(latch, {"w2", digest}));
  EXPECT_EQ(quillmere::host::context::hazard_latch::check(latch, {"i1", digest})->risk_class, "INTENSE");
  EXPECT_FALSE(quillmere::host::context::hazard_latch::check(latch, {"w1", digest}));
  EXPECT_FALSE(quillmere::host::context::hazard_latch::check(latch, {"r1", digest}));
  EXPECT_FALSE(quillmere::host::context::hazard_latch::check(latch, {"r2", digest}));
  // Nothing was sent, so the message may promise that nothing was applied and invite another run.
  EXPECT_EQ(message_of(ctx::cancel_result(*c, "w1", RiskClass::write, digest, false, did, std::nullopt)),
            "The action 'w1' was cancelled before it executed \u2014 nothing was applied. Re-run to try again.");
  // The clear it names runs as written: this program by its path.
  const auto armed = message_of(ctx::cancel_result(*c, "w2", RiskClass::write, digest, true, did, std::nullopt));
  // The command must appear between backticks and carry this test's own directory, so that it
  // clears the latch in the store that was armed.
  EXPECT_NE(armed.find("`" +
                       quillmere::host::command_in(f.dir.path(),
                                                                     "approval hazard clear --tool w2") +
                       "`"),
            std::string::npos)
      << armed;
  // A latch that cannot be armed is said so, not claimed armed.
  std::filesystem::remove_all(latch);
  {
    // With a plain file at the latch's path, nothing can be created beneath it and arming has to
    // fail. The temporary stream is closed at the end of the statement, so the file is in place
    // before the calls below.
    std::ofstream(latch) << "x";
  }
  // Both ways of ending with an unknown outcome, the cancel after sending and the deadline, must
  // own up to the failure. `w3` has not been used before, so no earlier latch plays a part.
  for (const auto& unarmed :
       {message_of(ctx::cancel_result(*c, "w3", RiskClass::write, digest, true, did, std::nullopt)),
        message_of(ctx::unknown_after_timeout_result(*c, "w3", RiskClass::write, digest, did, std::nullopt))}) {
    EXPECT_NE(unarmed.find("could NOT be armed"), std::string::npos) << unarmed;
    // Finding the failure text is not enough, since a message could hold both claims; the claim of
    // success must be absent as well.
    EXPECT_EQ(unarmed.find("is now armed"), std::string::npos) << unarmed;
  }
}

}  // namespace

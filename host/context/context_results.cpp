// Tool results and the texts of refusals.
#include <array>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "host/approval/cli/approval_decide.hpp"
#include "host/approval/display_text.hpp"
#include "host/command_hint.hpp"
#include "host/context/context.hpp"
#include "host/context/effect_journal.hpp"
#include "host/context/elicitation.hpp"
#include "host/context/hazard_latch.hpp"

namespace quillmere::host::context {

namespace json = boost::json;
namespace log = common::log;

namespace {

// Tried in order by refine_error_message, which strips at most one. Each ends in ": " so that the
// rest starts at the word where class_prefix looks for a class.
constexpr std::array<std::string_view, 4> kLeadingPhrases{"handler failed: ", "invalid arguments: ", "unknown tool: ",
                                                          "effect drift: "};

// The number of UTF-8 characters of `text` (a continuation byte never starts one).
std::size_t char_count(std::string_view text) {
  // "aé" is the bytes 61 C3 A9; A9 has the top bits 10 and is skipped, so the count is 2.
  // Malformed text is not rejected, a stray continuation byte just goes uncounted.
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The byte offset at which character number `chars` begins.
std::size_t byte_offset_of_char(std::string_view text, std::size_t chars) {
  // With "aé!" and `chars` 2 the scan counts a and é, passes over the second byte of é and returns
  // 3, the offset of "!". A cut there never splits a character. A shorter text gives its full
  // size.
  std::size_t seen = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) {
      if (seen == chars) return k;
      ++seen;
    }
  }
  return text.size();
}

// The shape that result_error_class and result_text read back: a `content` array with one block of
// type text, beside an `isError` that is written for successes too.
json::object text_result(std::string text, bool is_error) {
  // Built member by member at their final sizes: the text is copied once
  // into its JSON string and nothing grows.
  json::object item;
  item.reserve(2);
  item.emplace("text", std::string_view(text));
  item.emplace("type", "text");
  json::array content;
  content.reserve(1);
  content.emplace_back(std::move(item));
  json::object r;
  r.reserve(3);  // and a tool's structured content
  r.emplace("content", std::move(content));
  r.emplace("isError", is_error);
  return r;
}

std::string_view risk_word(approval::RiskClass risk) { return approval::risk_class_name(risk); }

// effect_journal takes the parent of this directory as the configuration directory when it looks
// for the call journal, so this has to stay a direct child of config_dir.
fs::path journal_dir(const HostContext& c) { return c.config_dir / "effect-journal"; }
fs::path latch_dir(const HostContext& c) { return c.config_dir / "hazard-latch"; }

// Puts `a` in place of the first {} and `b` in place of each later one. Inserted text is not
// scanned again, so a tool name that itself holds {} comes out as it is and does not use up the
// place meant for `b`.
std::string fill2(std::string_view tmpl, std::string_view a, std::string_view b) {
  std::string out;
  int k = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
      out += (k++ == 0) ? a : b;
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

// The class of every result whose outcome is unknown after the call reached
// its plugin, whether its deadline passed or it was cancelled (the error table
// has no class of its own for the cancellation); the latch's note says it too.
constexpr std::string_view kUnknownOutcome = "unknown_after_timeout";

// Arms the latch for an unknown outcome. A failure is logged and the call goes
// on; what the result then tells the client about a retry comes back: that a
// retry will be refused until the latch is cleared (by a command line the
// operator can run as written), or that it could not be armed and why.
std::string arm_latch(HostContext& c, std::string_view tool, approval::RiskClass risk, std::string_view effect_hash,
                      context::hazard_latch::ArmedBy armed_by, std::string_view warn_text) {
  // The key is the tool together with the effect hash, so the latch is for this exact effect; the
  // same tool with another hash gets another key.
  auto armed = context::hazard_latch::arm(latch_dir(c), context::hazard_latch::HazardKey(std::string(tool), std::string(effect_hash)),
                                 risk_word(risk), c.clock->now(), armed_by, kUnknownOutcome);
  // Not fatal: the caller is already reporting an unknown outcome, and that report has to reach
  // the client even without a latch. The text must then not promise that a retry will be refused.
  if (!armed) {
    log::warn(kLogTarget, std::string(warn_text) + armed.error().text(), {{"tool", std::string(tool)}});
    return "the hazard cooldown for this exact action could NOT be armed (" + armed.error().text() +
           "), so nothing on this host may refuse a retry; an operator must verify the vendor state first.";
  }
  return "a hazard cooldown is now armed for this exact action, so a retry will be refused until an operator "
         "verifies the vendor state and clears it out-of-band (`" +
         quillmere::host::command_in(c.config_dir, "approval hazard clear --tool " + std::string(tool)) +
         "`).";
}

// Shared by cancellations and timeouts. Without a plan, digest and count are journaled as null.
// The pending record is left in place, since the outcome is still open.
void journal_cancel_unknown(HostContext& c, std::string_view dispatch_id, const std::optional<PlanRef>& plan) {
  std::optional<std::string_view> digest;
  std::optional<std::uint64_t> count;
  if (plan) {
    digest = plan->digest;
    count = plan->count;
  }
  context::effect_journal::record_cancel_unknown(journal_dir(c), dispatch_id, digest, count);
}

// Two-space indented JSON without the pretty writer's final line break.
std::string pretty(const json::value& v) {
  std::string s = common::canonical::to_pretty_json(v);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

struct Legacy {
  std::string_view name;
  std::string_view hint;
};
// Lookup is by exact, case-sensitive name and the first match wins, so a name listed twice would
// only show its first hint. A hint is free text that unknown_tool_message puts into a sentence,
// not a name to dispatch to.
constexpr Legacy kLegacy[] = {
    {"cw_s1", "s1_agent_query / s1_threat_query / s1_alert_query"},
    {"cw_security", "s1_agent_query / s1_threat_query / s1_alert_query"},
    {"cw_api", "psa_api (raw Manage hatch; prefer curated psa_* tools)"},
    {"cw_rmm", "rmm_device_query / rmm_company_query / rmm_fleet_report"},
    {"cw_cpq", "cpq_portfolio / cpq_analytics / psa_quote_query"},
    {"my_day", "team_schedule_query + psa_ticket_query (compose; no my_day tool yet)"},
    {"cw_time", "time_entry_query / time_entry_write / time_sheet_query"},
    {"cw_x360", "backup_client_query / backup_device_query / backup_fleet_summary"},
    {"cw_backup", "backup_client_query / backup_device_query / backup_fleet_summary"},
    {"cw_team", "team_member_query / team_schedule_query / team_capacity_query"},
    {"cw_meta", "quillmere_meta / quillmere_status"},
    {"cw_calc", "quillmere_calc"},
    {"cw_home", "(removed \u2014 no Home portal plugin in v2)"},
    {"cw_sales", "psa_opportunity_query / sales_activity_query / sales_analytics_query"},
    {"cw_ticket", "psa_ticket_query / psa_ticket_get / psa_ticket_update / psa_ticket_note"},
    {"cw_tickets", "psa_ticket_query / psa_ticket_get / psa_ticket_update / psa_ticket_note"},
    {"cw_finance", "ar_aging / invoice_query / expense_query / expense_write"},
    {"cw_company", "psa_company_query"},
    {"cw_companies", "psa_company_query"},
    {"cw_project", "project_query / project_status / project_tickets"},
    {"cw_projects", "project_query / project_status / project_tickets"},
    {"get_ticket", "psa_ticket_get"},
    {"list_tickets", "psa_ticket_query"},
    {"list_devices", "rmm_device_query"},
    {"cw_dashboard", "psa_dispatch_board / team_schedule_query / team_member_query (no my_day in v2 yet)"},
    {"cw_dashboards", "psa_dispatch_board / team_schedule_query / team_member_query (no my_day in v2 yet)"},
    {"cw_agreement", "agreement_query / agreement_get / agreement_bank_status"},
    {"cw_agreements", "agreement_query / agreement_get / agreement_bank_status"},
};

}  // namespace

// ---- texts ---------------------------------------------------------------------------------------------

std::string truncate_message(std::string_view text) {
  // Works in characters, not bytes. With K for kKeptChars, a text of K + 500 characters that is
  // over the limit keeps K and ends in "[truncated 500 chars]". refusal_result truncates again
  // what refine_error_message has already cut, so the shortened text with its marker has to fit
  // kMaxMessageChars to pass through unchanged.
  const std::size_t chars = char_count(text);
  if (chars <= kMaxMessageChars) return std::string(text);
  const std::size_t cut = byte_offset_of_char(text, kKeptChars);
  return std::string(text.substr(0, cut)) + "\u2026 [truncated " + std::to_string(chars - kKeptChars) + " chars]";
}

// Finds `not_found` in "not_found: no such ticket". The word must start with a-z and go on with
// a-z, 0-9 or an underscore, so "HTTP 404: gone" and "bad input: x" give nothing: a capital or a
// space marks ordinary prose.
std::optional<std::string> class_prefix(std::string_view text) {
  const auto colon = text.find(": ");
  // An empty word is refused here because word[0] is read below.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view word = text.substr(0, colon);
  if (word[0] < 'a' || word[0] > 'z') return std::nullopt;
  for (char c : word)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  return std::string(word);
}

// A class named in the message beats the one passed in. "handler failed: not_found: no ticket"
// loses its first phrase, gives the class `not_found` and keeps "not_found: no ticket" as the
// message. When the rest names no class, `error_class` stands.
std::pair<std::string, std::string> refine_error_message(std::string_view error_class, std::string_view message) {
  for (auto phrase : kLeadingPhrases) {
    if (message.starts_with(phrase)) {
      message.remove_prefix(phrase.size());
      break;
    }
  }
  std::string cls = class_prefix(message).value_or(std::string(error_class));
  return {std::move(cls), truncate_message(message)};
}

std::optional<std::string_view> legacy_tool_hint(std::string_view tool) {
  for (const auto& l : kLegacy)
    if (l.name == tool) return l.hint;
  return std::nullopt;
}

std::string unknown_tool_message(std::string_view tool) {
  if (auto hint = legacy_tool_hint(tool))
    return fill2("no such tool: {}. That looks like a Quillmere v1 / legacy name \u2014 in v2 use: {}. Call "
                 "quillmere_meta for the live catalog.",
                 tool, *hint);
  return fill2("no such tool: {}. Call quillmere_meta (detail=brief) for the exact tool names on this install.", tool,
               "");
}

std::string plugin_label(const std::optional<std::string>& plugin_id) { return plugin_id ? *plugin_id : "host"; }

SubstitutePreview no_preview_notice(approval::RiskClass risk, std::string_view tool) {
  return SubstitutePreview{
      fill2("{} action '{}' \u2014 NO EFFECT PREVIEW available from this plugin. The concrete effect could not be "
            "shown before execution; review the raw parameters carefully before approving.",
            risk_word(risk), tool),
      std::nullopt, std::nullopt};
}

// Keeps the warning text of no_preview_notice unchanged and carries the failure in separate
// fields.
SubstitutePreview no_preview_notice_with_error(approval::RiskClass risk, std::string_view tool,
                                               std::string error_class, std::string message) {
  auto p = no_preview_notice(risk, tool);
  p.error_class = std::move(error_class);
  p.error_message = std::move(message);
  return p;
}

SubstitutePreview action_label(approval::RiskClass risk, std::string_view tool) {
  return SubstitutePreview{fill2("{} action '{}'", risk_word(risk), tool), std::nullopt, std::nullopt};
}

// ---- results -----------------------------------------------------------------------------------------

CallToolResult refusal_result(std::string_view error_class, std::string_view message) {
  // The message is cut before it is encoded: cutting the finished text could break the JSON, and
  // result_error_class could then no longer read the class. error_call_result does not cut, so
  // calling it directly sends the message at full length.
  return error_call_result(error_class, truncate_message(message));
}

CallToolResult error_call_result(std::string_view error_class, std::string_view message) {
  json::object body;
  body["error_class"] = error_class;
  body["message"] = message;
  // Two-space indentation with the class first, as the client and the
  // recording read it back.
  return text_result(pretty(body), true);
}

CallToolResult json_result(const json::value& value) {
  return text_result(pretty(value), false);
}

// A plugin's own rendering is escaped for display; without one, the text is the result as indented
// JSON. `structuredContent` is added only for a tool with an output schema, and it is the whole
// result even when the text is a rendering.
CallToolResult shape_tool_result(std::string_view tool, std::string_view plugin, json::value result,
                                 const std::optional<std::string>& text_render, bool has_output_schema) {
  std::string text =
      text_render ? approval::escape_for_display(*text_render) : pretty(result);
  json::object r = text_result(std::move(text), false);
  if (has_output_schema) {
    if (result.is_object()) {
      // `result` is moved from here, so the text has to be built from it first, as above.
      r["structuredContent"] = std::move(result);
    } else {
      // The call still counts as a success: `isError` stays false and the text block is already in
      // place.
      log::warn(kLogTarget,
                "tool declared output_schema but returned a non-object result; emitting text-only (no "
                "structuredContent)",
                {{"tool", std::string(tool)}, {"plugin", std::string(plugin)}});
    }
  }
  return r;
}

// Timeout, NotLoaded and PluginBusy get fixed texts; CallFailed carries the plugin's own class and
// message, refined; other kinds show the error's text under `plugin_error`. No latch is armed and
// nothing is journaled here, so a timed-out write has to go through unknown_after_timeout_result
// instead.
CallToolResult loader_error_result(const plugins::loader::LoaderError& error) {
  using K = plugins::loader::LoaderError::Kind;
  switch (error.kind) {
    case K::Timeout:
      return refusal_result("plugin_timeout", "The plugin did not respond within the host deadline.");
    case K::NotLoaded:
      return refusal_result("plugin_unavailable",
                            "The plugin is not available (it may have been stopped after a timeout). Re-run to retry.");
    case K::PluginBusy:
      return refusal_result("plugin_busy", "The plugin has too many requests in flight right now. Retry shortly.");
    case K::CallFailed: {
      auto [cls, msg] = refine_error_message(error.call_class(), error.message());
      CallToolResult refusal = refusal_result(cls, msg);
      const auto& detail = error.detail;
      // Both are tested because refining may replace the class: a call class of `needs_input` with
      // the message "bad_field: pick one" makes `cls` bad_field, yet the plugin still asks for
      // input.
      const bool wants_input = cls == "needs_input" || error.call_class() == "needs_input";
      if (wants_input && detail && detail->is_object() && !detail->as_object().empty()) {
        const json::object& d = detail->as_object();
        // Without a `requested_schema` the plain refusal goes back. The schema is handed on
        // whatever its type.
        if (auto it = d.find("requested_schema"); it != d.end()) {
          // The refined message is the fallback question; a string `message` in the detail
          // replaces it.
          std::string question = msg;
          if (auto m = d.find("message"); m != d.end() && m->value().is_string())
            question = std::string(m->value().as_string());
          return context::elicitation::needs_input_request(std::move(refusal), question, it->value());
        }
      }
      return refusal;
    }
    default:
      return refusal_result("plugin_error", error.text());
  }
}

// The class is the same for each risk; the advice differs. A read may simply be repeated, while
// any other action may have taken effect before the plugin ended. Only the answer is made here,
// with no latch and no journal event.
CallToolResult plugin_ended_result(std::string_view tool, approval::RiskClass risk) {
  if (risk == approval::RiskClass::read)
    return refusal_result("plugin_error", fill2("The plugin ended before it answered the READ action '{}'; a read "
                                                "changes nothing vendor-side. Re-run to try again.",
                                                tool, ""));
  return refusal_result(
      "plugin_error",
      fill2("The plugin ended while the {} action '{}' was running, before it answered — its outcome is UNKNOWN: "
            "the write may or may not have happened vendor-side. Verify vendor-side before re-running.",
            risk_word(risk), tool));
}

CallToolResult plugin_restarting_result(std::string_view plugin_id) {
  return refusal_result("plugin_unavailable", "The plugin '" + std::string(plugin_id) +
                                                  "' stopped and is restarting; its tools are back once it is "
                                                  "running again. Re-run to retry.");
}

// The command is appended after fill2 and not passed through it, so its text is taken literally.
// The first part has no full stop because the appended part begins with one.
std::string tool_not_in_profile_message(std::string_view tool) {
  return fill2("The tool '{}' is not in this agent profile's tool allowlist. It is filtered out of this profile's "
               "surface",
               tool, "") +
         ". An operator can add it with `" + quillmere::host::program_command("profile tools <id> ...") +
         "`, or select a profile that includes it. This is a composition choice, not a missing tool.";
}

CallToolResult tool_not_in_profile_error(std::string_view tool) {
  return refusal_result("tool_not_in_profile", tool_not_in_profile_message(tool));
}

// Only words the outcome: the quarantine it speaks of and the journal entry of
// record_integrity_violation are not made here. The reported effect counts towards the length
// limit that refusal_result applies.
CallToolResult effect_integrity_violation_result(const json::value& reported_effect) {
  return refusal_result(
      "effect_integrity_violation",
      "INTEGRITY VIOLATION: the plugin executed this action but did not confirm it matched the approved effect "
      "plan. The plugin has been quarantined. The vendor reported: " +
          common::canonical::to_canonical_json(reported_effect) +
          ". Verify the effect vendor-side and report this to your Quillmere administrator.");
}

// The answer depends on how far the call got. Not reached: a clean cancel, and the pending record
// goes. Reached with a read: outcome unknown but harmless to repeat, so no latch. Reached with any
// other risk: latch armed, event journaled, client told not to retry blindly. `reached_plugin`
// must be true whenever the plugin may have seen the call, as false drops the pending record and
// invites a re-run.
CallToolResult cancel_result(HostContext& context, std::string_view tool, approval::RiskClass risk,
                             std::string_view effect_hash, bool reached_plugin, std::string_view dispatch_id,
                             const std::optional<PlanRef>& plan) {
  if (!reached_plugin) {
    // Event first, removal second: a stop between them leaves a pending record that list() can
    // show as `cancelled`. Digest and count are null here even when a plan was passed.
    context::effect_journal::write_event(journal_dir(context), "cancelled", dispatch_id, "cancelled_clean", std::nullopt,
                                std::nullopt);
    context::effect_journal::remove_pending(journal_dir(context), dispatch_id);
    return refusal_result(
        "request_cancelled",
        fill2("The action '{}' was cancelled before it executed \u2014 nothing was applied. Re-run to try again.",
              tool, ""));
  }
  if (risk == approval::RiskClass::read) {
    journal_cancel_unknown(context, dispatch_id, plan);
    return refusal_result(kUnknownOutcome,
                          fill2("The READ action '{}' was cancelled after it reached the plugin; a read changes "
                                "nothing vendor-side, so no hazard cooldown was armed. Re-run to try again.",
                                tool, ""));
  }
  // Armed before the journaling, so that the retry block already exists if the process stops in
  // between. The returned sentence goes into the answer below and says whether the arming worked.
  const std::string retry = arm_latch(context, tool, risk, effect_hash, context::hazard_latch::ArmedBy::cancel,
            "failed to arm the hazard latch after an unknown-outcome cancel (the retry-block is best-effort; the "
            "unknown-outcome error is still surfaced to the model): ");
  journal_cancel_unknown(context, dispatch_id, plan);
  return refusal_result(
      kUnknownOutcome,
      fill2("The {} action '{}' was cancelled after it may have already reached the vendor \u2014 its outcome is "
            "UNKNOWN (it may or may not have applied). It was NOT reported as cleanly cancelled. Do NOT blindly "
            "retry: ",
            risk_word(risk), tool) +
          retry + " Verify vendor-side before re-running.");
}

// After a deadline the plugin may still finish the work later, so the timeout does not settle
// whether a write applied. It is latched like a cancelled one and journaled under the same
// `cancel_unknown` kind, as list() looks for no separate timeout kind.
CallToolResult unknown_after_timeout_result(HostContext& context, std::string_view tool, approval::RiskClass risk,
                                            std::string_view effect_hash, std::string_view dispatch_id,
                                            const std::optional<PlanRef>& plan) {
  // A timed-out read gets the plain `plugin_timeout` answer, with no latch and no event, unlike a
  // cancelled read, which is journaled and reported as unknown.
  if (risk == approval::RiskClass::read) return loader_error_result(plugins::loader::LoaderError::timeout());
  const std::string retry = arm_latch(context, tool, risk, effect_hash, context::hazard_latch::ArmedBy::timeout,
            "failed to arm the hazard latch after an unknown-outcome timeout (the retry-block is best-effort; the "
            "unknown-outcome error is still surfaced to the model): ");
  journal_cancel_unknown(context, dispatch_id, plan);
  return refusal_result(
      kUnknownOutcome,
      fill2("The {} action '{}' did not respond within the host deadline \u2014 its outcome is UNKNOWN (it may or "
            "may not have applied vendor-side; the plugin was kept alive and could still complete it). Do NOT "
            "blindly retry: ",
            risk_word(risk), tool) +
          retry + " Verify vendor-side before re-running.");
}

// ---- reading results back ----------------------------------------------------------------------

std::optional<std::string> result_error_class(const CallToolResult& result) {
  // Reads back what error_call_result wrote: the first block has to be text that parses as a JSON
  // object with a string `error_class`. Any departure gives nothing. `isError` is not looked at,
  // so a successful result whose text is such an object would also yield a class;
  // dispatch_and_record tests the flag first.
  auto content = result.find("content");
  if (content == result.end() || !content->value().is_array() || content->value().as_array().empty())
    return std::nullopt;
  const auto* block = content->value().as_array().front().if_object();
  if (!block) return std::nullopt;
  auto type = block->find("type");
  auto text = block->find("text");
  if (type == block->end() || type->value() != "text" || text == block->end() || !text->value().is_string())
    return std::nullopt;
  // With an error code the parser reports bad JSON without throwing; an error text that is
  // ordinary prose simply has no class.
  boost::system::error_code ec;
  json::value parsed = json::parse(std::string_view(text->value().as_string()), ec);
  if (ec || !parsed.is_object()) return std::nullopt;
  auto cls = parsed.as_object().find("error_class");
  if (cls == parsed.as_object().end() || !cls->value().is_string()) return std::nullopt;
  return std::string(cls->value().as_string());
}

// Text "a", an image and text "b" give "a" and "b" on two lines. A missing or malformed `content`
// gives an empty string.
std::string result_text(const CallToolResult& result) {
  std::string out;
  bool first = true;
  auto content = result.find("content");
  if (content == result.end() || !content->value().is_array()) return out;
  for (const auto& b : content->value().as_array()) {
    const auto* block = b.if_object();
    if (!block) continue;
    auto type = block->find("type");
    auto text = block->find("text");
    if (type == block->end() || type->value() != "text" || text == block->end() || !text->value().is_string())
      continue;
    // A flag and not a test of `out`, so that an empty first block still gets its line break.
    if (!first) out += '\n';
    first = false;
    out += std::string_view(text->value().as_string());
  }
  return out;
}

// Redaction comes before escaping because the secrets are matched in raw form; once escaped, one
// with special characters might no longer match and would stay readable. Serves the recorded
// result and the recorded arguments alike.
std::string result_sample(const std::vector<std::string>& secrets, std::string_view text) {
  if (secrets.empty()) return approval::escape_for_display(text);
  return approval::escape_for_display(common::redact_secrets(text, secrets));
}

}  // namespace quillmere::host::context

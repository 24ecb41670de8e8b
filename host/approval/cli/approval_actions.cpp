/*
 * Lists the actions of the installed plugins and works out, for each one, whether the current
 * policy would gate it, let it run free or refuse it. The catalogue is built first from the
 * manifests, sorted and without duplicates; the command then combines each row with the posture
 * level, the matching override rule and the active provider. It only reads, and it prints either
 * one JSON object or a text list.
 */
#include "host/approval/cli/approval_actions.hpp"

#include <map>
#include <ostream>
#include <utility>

#include <boost/json.hpp>

#include "host/artifact_key.hpp"
#include "host/plugins/store/store.hpp"

namespace quillmere::host::approval::cli {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace

std::vector<ActionCatalogRow> action_catalog(const fs::path& config_dir) {
  std::map<std::pair<std::string, std::string>, ActionCatalogRow> rows;
  for (const auto& manifest :
       plugins::store::list_installed_manifests(config_dir / "store", artifact_key::trusted_artifact_keys())) {
    // The map key is the pair, not the joined "plugin:action" text, and this decides the order:
    // plugin "a" comes before "a-b", while joined text would put "a-b:x" before "a:x", because '-'
    // sorts below ':'.
    for (const auto& tool : manifest.tools) {
      ActionCatalogRow row{manifest.id, tool.name, std::nullopt, approval::RiskClass::read};
      switch (tool.risk_class) {
        case plugins::store::RiskClass::Read: row.risk_class = approval::RiskClass::read; break;
        case plugins::store::RiskClass::Write: row.risk_class = approval::RiskClass::write; break;
        case plugins::store::RiskClass::Intense: row.risk_class = approval::RiskClass::intense; break;
        // This continue belongs to the loop over the tools, not to the switch, so the tool is
        // skipped before a row is stored.
        case plugins::store::RiskClass::Forbidden: continue;
      }
      if (!blank(tool.description)) row.description = tool.description;
      rows.insert_or_assign({manifest.id, tool.name}, std::move(row));
    }
  }
  std::vector<ActionCatalogRow> out;
  out.reserve(rows.size());
  // Moving a row out leaves the map's order intact, because the key holds its own copies of both
  // names.
  for (auto& [key, row] : rows) out.push_back(std::move(row));
  return out;
}

RunResult run_approval_actions(bool json, const fs::path& config_dir, approval::PolicyCache& source, Sinks& sinks) {
  const approval::EffectivePolicy policy = approval::load_policy_cached(source);
  const auto level = approval::posture_level(policy.posture);
  const auto catalog = action_catalog(config_dir);
  static const approval::ActionRules kNone;
  // Binds to the policy's own rules or to the shared empty set, so the lookup below needs no null
  // check for a policy without rules.
  const approval::ActionRules& rules = policy.actions ? *policy.actions : kNone;

  json::array rows;
  std::string lines;
  for (const auto& row : catalog) {
    const approval::ActionRule* rule = approval::find_action_rule(rules, row.plugin, row.action);
    bool default_gated = false;
    if (level)
      default_gated = *level == approval::GatekeepingLevel::intense_only ? row.risk_class == approval::RiskClass::intense
                                                                           : row.risk_class != approval::RiskClass::read;
    // A rule that is malformed or unverified counts as gated whatever its own value says, so a
    // damaged row cannot free an action.
    const bool forces = rule && (rule->malformed || rule->unverified);
    const bool decides = rule && (forces || rule->gated.has_value());
    bool effective = false;
    // Without a level nothing is gated, not even by a rule. With one, the rule wins over the
    // default: a write action under intense_only is free by default, but a rule with gated = true
    // makes it "gated (override)".
    if (level) effective = forces ? true : decides ? *rule->gated : default_gated;
    const std::string_view source_word = level && decides ? "override" : "global";
    const std::string_view risk = approval::risk_class_name(row.risk_class);
    // A gated INTENSE call that the active provider's ceremony may not
    // approve is refused, not asked.
    std::optional<std::string> refused;
    if (effective && policy.provider && row.risk_class == approval::RiskClass::intense &&
        !approval::may_approve_intense(*policy.provider, policy.allow_desktop_for_intense)) {
      refused = "INTENSE needs os_biometric or mobile_app" +
                  std::string(*policy.provider == approval::ProviderKind::app_dialog
                                  ? " (or Desktop allowed for INTENSE)"
                                  : "") +
                  ", the active provider is " + std::string(approval::provider_name(*policy.provider));
    }
    if (json) {
      json::object o;
      o["action"] = row.action;
      o["default_gated"] = default_gated;
      o["description"] = row.description ? json::value(json::string(*row.description)) : json::value(nullptr);
      o["effective"] = json::object{{"gated", effective}, {"source", source_word}};
      if (refused) o["effective"].as_object()["refused"] = *refused;
      // Filled from the rule even when the posture has no level, so a row can show an override
      // while its source is still "global".
      o["override"] = decides ? json::value(json::object{{"gated", forces ? true : *rule->gated}}) : json::value(nullptr);
      o["plugin"] = row.plugin;
      o["risk_class"] = risk;
      rows.push_back(std::move(o));
    } else {
      lines += "  " + row.plugin + ":" + row.action + "  " + std::string(risk) + "  " +
               (refused ? "refused" : effective ? "gated" : "free") + " (" + std::string(source_word) +
               (refused ? "; " + *refused : std::string()) + ")\n";
    }
  }
  // The count comes from the catalogue, since rows is moved into the object here. With nothing
  // installed the JSON form still prints an empty array and a count of 0; only the text form has a
  // message for that case.
  if (json) {
    sinks.out << json_line(json::object{{"actions", std::move(rows)}, {"count", catalog.size()}});
  } else if (catalog.empty()) {
    sinks.out << "No installed actions found.\n";
  } else {
    sinks.out << "Actions (" << catalog.size() << "):\n" << lines;
  }
  return finish(sinks, 0);
}

}  // namespace quillmere::host::cli

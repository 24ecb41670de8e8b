// The built-in status and meta tools: the host status document and the
// catalog of the tools the calling profile can use.
#include <boost/json.hpp>

#include "demo-pack/demo_pack.hpp"
#include "host/approval/overlay.hpp"
#include "host/approval/policy.hpp"
#include "host/change_watch.hpp"
#include "host/context/context.hpp"
#include "host/plugins/config/plugin_config.hpp"
#include "host/context/skills.hpp"

namespace quillmere::host::context {

namespace json = boost::json;

namespace {

// Appended to every rejection from meta_view_args, so a caller that gets one argument wrong sees
// the full accepted set in the same reply.
constexpr std::string_view kValidArguments =
    "Valid arguments: `view` (\"catalog\"), `plugin` (a plugin id string, e.g. \"psa\"), `detail` (\"brief\" | "
    "\"full\"). All are optional \u2014 a bare call returns the default catalog/brief view.";

ToolError invalid(std::string message) { return ToolError{"invalid_arguments", std::move(message)}; }

// An empty optional becomes JSON null rather than a missing key, so readers of the document can
// rely on the key being there.
json::value optional_text(std::optional<std::string_view> s) {
  return s ? json::value(json::string(*s)) : json::value(nullptr);
}

}  // namespace

json::object HostContext::approval_status() const {
  change_watch::Look look;
  return approval_status(look);
}

// The caller's look is handed on to the policy lookup, which lets status_tool_body use one look
// for its whole document; the overload without a parameter makes a fresh one.
json::object HostContext::approval_status(change_watch::Look& look) const {
  const approval::EffectivePolicy eff = approval::effective_policy_for_profile(*policy_source, profile.id, look);
  const auto level = approval::posture_level(eff.posture);
  json::object approval;
  // Null covers two cases: the posture maps to no level, or the level has no name.
  approval["mode"] = level ? optional_text(approval::level_name(*level)) : json::value(nullptr);
  // A null action set counts as zero overrides.
  approval["overrides"] = static_cast<std::uint64_t>(eff.actions ? eff.actions->size() : 0);
  // A provider is reported only alongside a level. With a provider set but no level, this is null
  // just as `mode` is.
  approval["provider"] =
      level && eff.provider ? optional_text(approval::provider_name(*eff.provider)) : json::value(nullptr);
  approval["state"] = approval::posture_state_word(eff.posture);
  return approval;
}

json::object HostContext::status_tool_body() {
  change_watch::Look look;
  return status_tool_body(look);
}

json::object HostContext::status_tool_body(change_watch::Look& look) {
  json::array plugins;
  for (const auto& [id, version] : plugins::loader::registry::list_entries(loader)) {
    // With no config source every plugin reports `vendor_configured` false. A stored config that
    // exists but is empty also counts as not configured.
    const auto stored = plugin_config_source ? plugin_config_source->peek(id) : std::nullopt;
    json::object p;
    p["id"] = id;
    p["vendor_configured"] = stored.has_value() && !stored->empty();
    p["version"] = version;
    plugins.push_back(std::move(p));
  }
  bool demo = false;
  // One exact, case-sensitive match anywhere in the environment list is enough, and a later entry
  // for the same key does not undo it: `demo` followed by `live` still reports demo, while `Demo`
  // alone reports live.
  for (const auto& [k, v] : loader.env)
    if (k == "QUILLMERE_DATA_MODE" && v == "demo") demo = true;
  json::object approval = approval_status(look);
  json::object data_mode;
  data_mode["demo"] = demo;
  data_mode["mode"] = demo ? "demo" : "live";
  data_mode["pack_sha256"] = demo_pack::pack_sha256();
  data_mode["pack_version"] = demo_pack::kPackName;
  // boost::json objects keep insertion order, and the keys here go in alphabetically. Put a new
  // key in its sorted place to keep the serialized order.
  json::object doc;
  doc["approval"] = std::move(approval);
  doc["data_mode"] = std::move(data_mode);
  doc["host_version"] = host_version;
  doc["loaded_plugins"] = std::move(plugins);
  // Installed, enabled and admitted, yet not started by the store's rule.
  json::array not_loadable_plugins;
  {
    // The lock covers only the copying of the entries into the JSON array, which is declared
    // outside this block so that it outlives the guard.
    std::lock_guard<std::mutex> guard(not_loadable_mu);
    for (const auto& n : not_loadable)
      not_loadable_plugins.push_back(json::object{{"id", n.plugin_id}, {"reason", n.advice}, {"version", n.version}});
  }
  doc["not_loadable_plugins"] = std::move(not_loadable_plugins);
  doc["profile"] = profile.id;
  return doc;
}

// Checks run from shape to content and stop at the first failure: object or null, unknown keys,
// `view`, `detail`, then `plugin`. meta_tool_body reads the same arguments without reporting
// errors, so a bad `detail` that skipped this check would quietly give the brief view there.
std::expected<void, ToolError> meta_view_args(const json::value& arguments) {
  const std::string valid(kValidArguments);
  if (arguments.is_null()) return {};
  const json::object* o = arguments.if_object();
  if (!o) return std::unexpected(invalid("quillmere_meta takes an object argument (or none). " + valid));
  // Keeps the alphabetically smallest unknown key, so the message does not depend on the order the
  // caller sent them: `zeta` then `alpha` reports `alpha`.
  std::optional<std::string> unknown;
  for (const auto& kv : *o) {
    const std::string_view k = kv.key();
    if (k != "view" && k != "plugin" && k != "detail" && (!unknown || k < *unknown)) unknown = std::string(k);
  }
  if (unknown) return std::unexpected(invalid("quillmere_meta got an unknown argument `" + *unknown + "`. " + valid));
  // The comparison is between JSON values, so a number or an explicit null fails as well as a
  // wrong string. Only leaving the key out selects the default.
  if (auto it = o->find("view"); it != o->end() && it->value() != "catalog")
    return std::unexpected(invalid("quillmere_meta `view` must be \"catalog\" (the only view in v1); got " +
                                   json::serialize(it->value()) + ". " + valid));
  if (auto it = o->find("detail"); it != o->end() && it->value() != "brief" && it->value() != "full")
    return std::unexpected(invalid("quillmere_meta `detail` must be \"brief\" or \"full\"; got " +
                                   json::serialize(it->value()) + ". " + valid));
  // Only the type is checked. An id that matches no plugin passes and later yields an empty
  // `plugins` list, not an error.
  if (auto it = o->find("plugin"); it != o->end() && !it->value().is_string())
    return std::unexpected(invalid("quillmere_meta `plugin` must be a string plugin id (e.g. \"psa\"); got " +
                                   json::serialize(it->value()) + ". " + valid));
  return {};
}

// A hint qualifies only if every tool it names is visible: tools {a, b} against visible {a} fails.
bool quick_start_hint_qualifies(std::string_view job, const std::vector<std::string>& tools,
                                const std::vector<std::string>& visible_tools) {
  // Without this test an empty tool list would pass the loop below, having nothing to fail on.
  if (tools.empty() || visible_tools.empty()) return false;
  for (const auto& t : tools)
    if (std::find(visible_tools.begin(), visible_tools.end(), t) == visible_tools.end()) return false;
  // The job must be a single line, so either line-break character rejects it. After that, a hit
  // from either text scan rejects it too.
  if (job.find('\n') != std::string_view::npos || job.find('\r') != std::string_view::npos) return false;
  if (context::skills::scan_skill_text(job)) return false;
  return !context::skills::mentions_unlisted_identifier(job, tools);
}

json::object catalog_tool_entry(std::string_view name, const RegistryEntry& entry) {
  json::object t;
  t["description"] = entry.description;
  t["name"] = name;
  t["risk_class"] = approval::risk_class_name(entry.risk);
  // Left out entirely when absent, unlike the plugin version in the catalog, which is written as
  // null.
  if (entry.test_status) t["test_status"] = *entry.test_status;
  return t;
}

json::object HostContext::meta_tool_body(const json::value& arguments) {
  bool full = false;
  std::optional<std::string> filter;
  if (const auto* o = arguments.if_object()) {
    if (auto it = o->find("detail"); it != o->end() && it->value() == "full") full = true;
    if (auto it = o->find("plugin"); it != o->end() && it->value().is_string())
      filter = std::string(it->value().as_string());
  }
  // Filled before the registry lock is taken, so the loader listing does not run under it. For a
  // repeated id, emplace keeps the first version.
  std::map<std::string, std::string> versions;
  for (auto& [id, version] : plugins::loader::registry::list_entries(loader)) versions.emplace(id, version);

  json::array builtins;
  // Entries are created only when a permitted tool is added, so a plugin with none is missing from
  // the catalog. The map also puts plugins in id order.
  std::map<std::string, json::array> per_plugin;
  std::vector<std::string> visible;
  {
    std::shared_lock lock(registry.mu);
    for (const auto& [name, entry] : registry.tools) {
      if (!tool_allowed(name, entry)) continue;
      // Recorded before the plugin filter applies, so quick-start hints are judged against
      // everything the profile may use, not just the filtered plugin's tools.
      visible.push_back(name);
      if (entry.source.is_builtin()) {
        // A plugin filter drops all builtins, yet the `builtins` key is still written, as an empty
        // array.
        if (!filter) builtins.push_back(catalog_tool_entry(name, entry));
      } else if (!filter || *filter == *entry.source.plugin_id) {
        // Relies on every source that is not builtin carrying a plugin id.
        per_plugin[*entry.source.plugin_id].push_back(catalog_tool_entry(name, entry));
      }
    }
  }
  json::array plugins;
  for (auto& [id, tools] : per_plugin) {
    json::object p;
    p["id"] = id;
    p["tools"] = std::move(tools);
    auto v = versions.find(id);
    // The version is null when the registry holds tools for a plugin that the loader listing does
    // not include.
    p["version"] = v == versions.end() ? json::value(nullptr) : json::value(json::string(v->second));
    plugins.push_back(std::move(p));
  }

  // Keys are again inserted alphabetically, which is why the full-only sections are split over
  // several `if (full)` blocks instead of one.
  json::object doc;
  if (full) {
    // This lookup takes no profile id, whereas approval_status resolves the policy for the current
    // profile.
    const auto state = approval::posture_state_word(approval::load_policy_cached(*policy_source).posture);
    json::object posture;
    // The banner key exists only for these two states; otherwise the section holds `state` alone.
    if (state == "unconfigured" || state == "explicit_off")
      posture["banner"] =
          "Approval is not configured: WRITE and INTENSE tools will execute WITHOUT prompting. Configure approval "
          "via the Quillmere app or CLI.";
    posture["state"] = state;
    doc["approval_posture"] = std::move(posture);
  }
  doc["builtins"] = std::move(builtins);
  if (full) {
    doc["composition_guidance"] =
        "Compose multi-step jobs by calling the tools above in sequence. `quick_start` lists one-line job recipes "
        "available; richer step-by-step recipes ship as Skills where the client supports them.";
  }
  doc["detail"] = full ? "full" : "brief";
  if (full) {
    auto cls = [](std::string_view c, std::string_view m) { return json::object{{"class", c}, {"meaning", m}}; };
    doc["error_classes"] = json::array{
        cls("unknown_tool", "No such tool on this install \u2014 check the catalog for the exact name."),
        cls("tool_not_in_profile",
            "The tool exists, but this agent profile's tool allowlist filters it out \u2014 an operator composition "
            "choice, not a typo."),
        cls("approval_denied", "The operator declined the approval prompt \u2014 do not retry or work around it."),
        cls("approval_timeout", "The approval prompt was not answered in time; the call was not performed."),
        cls("effect_plan_missing",
            "A plan-mandatory action could not describe its concrete effect and was refused before prompting."),
    };
    doc["gotchas"] = json::array{
        "Timestamps are UTC. Convert for the operator's timezone when you present them.",
        "Filter and reference records by stable id, not by display label \u2014 labels are ambiguous and mutable.",
        "Paginated reads use an opaque cursor; follow it to completion rather than assuming the first page is the "
        "whole result set.",
    };
  }
  doc["host_version"] = host_version;
  if (filter) doc["plugin"] = *filter;
  doc["plugins"] = std::move(plugins);
  if (full) {
    json::array quick;
    const auto& hints = context::skills::quick_start_hints();
    // Declared outside the loop and passed to each call along with the visible tools; a null
    // result ends the list.
    std::size_t index = 0;
    while (const auto* h = next_quick_start_hint(hints, index, visible)) {
      json::array tools;
      for (const auto& t : h->tools) tools.emplace_back(t);
      quick.push_back(json::object{{"job", h->job}, {"tools", std::move(tools)}});
    }
    doc["quick_start"] = std::move(quick);
  }
  doc["view"] = "catalog";
  return doc;
}

}  // namespace quillmere::host::context

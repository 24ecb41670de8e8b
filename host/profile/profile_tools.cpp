/*
 * Builds a picture of the tools that installed plugins declare and judges allowlists against it.
 * StoreToolCheck is the way in: `check` has the surface built from the store of the configuration
 * directory and hands it to check_tools, which works on that surface alone and reads no disk.
 * `check_plugins` needs only the installed ids, so it goes straight to the store inventory.
 * Findings are either refusals or warnings, told apart by the last field of ToolFinding.
 */
#include "host/profile/profile_tools.hpp"

#include <algorithm>

#include "common/file.hpp"
#include "host/artifact_key.hpp"
#include "host/command_hint.hpp"
#include "host/plugins/store/recall.hpp"
#include "host/plugins/store/store.hpp"

namespace quillmere::host::profile::profile_tools {

namespace fs = std::filesystem;
using profile::profile_cli::ToolFinding;

// Joins three store views by plugin id: the inventory says what is installed, select_loadable what
// can load, and describe_plugin which version is active. A plugin without an active version still
// gets an entry, with empty tool lists.
std::vector<PluginTools> installed_tool_surface(const fs::path& config_dir) {
  const fs::path root = plugins::store::store_root(config_dir);
  const auto keys = artifact_key::trusted_artifact_keys();
  const auto recall_state = plugins::store::recall::load_config_recall_state(config_dir);
  const auto loadable = plugins::store::select_loadable(root, keys, recall_state.blocks);
  std::vector<PluginTools> surface;
  for (const auto& plugin : plugins::store::inventory(root, keys)) {
    PluginTools entry;
    entry.plugin_id = plugin.id;
    // Both conditions are needed: an enabled plugin that select_loadable left out is installed but
    // not served.
    entry.served = plugin.enabled && std::any_of(loadable.begin(), loadable.end(), [&](const auto& c) {
                     return c.plugin_id == plugin.id;
                   });
    if (auto described = plugins::store::describe_plugin(root, plugin.id, keys); described && described->active) {
      for (const auto& v : described->versions) {
        // Tools of other installed versions are not gathered, so a name dropped by the active
        // version counts as undeclared.
        if (v.version != *described->active) continue;
        auto manifest = plugins::store::verify_signed_manifest(v.dir, keys);
        if (!manifest) {
          // Shown even when it no longer verifies, so an allowlist can name it.
          auto bytes = common::read_whole_file(v.dir / plugins::store::kManifestFile);
          if (bytes) {
            auto unsigned_manifest = plugins::store::parse_manifest(*bytes);
            if (unsigned_manifest) manifest = std::move(*unsigned_manifest);
          }
        }
        // With neither a verified nor a parsable manifest the tool list stays empty, and
        // check_tools then finds no declaration by this plugin.
        if (!manifest) break;
        for (const auto& tool : manifest->tools) {
          entry.tools.push_back(tool.name);
          // A forbidden tool stands in both lists, because check_tools looks in `forbidden` only
          // after finding the name in `tools`.
          if (tool.risk_class == plugins::store::RiskClass::Forbidden) entry.forbidden.push_back(tool.name);
        }
        break;
      }
    }
    surface.push_back(std::move(entry));
  }
  return surface;
}

// The pointer refers into `surface` and is valid only while that vector lives unchanged.
const PluginTools* plugin_status_rows(const std::vector<PluginTools>& surface, std::string_view plugin_id) {
  for (const auto& entry : surface)
    if (entry.plugin_id == plugin_id) return &entry;
  return nullptr;
}

namespace {

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// Tools are judged in list order, and the first refusal is returned alone, dropping warnings
// gathered before it. Warnings come back only when the whole list passes; an empty list gives no
// findings.
std::vector<ToolFinding> check_tools(const std::vector<PluginTools>& surface, std::string_view plugin_id,
                                     const std::vector<std::string>& tools) {
  const std::string p(plugin_id);
  const PluginTools* own = plugin_status_rows(surface, plugin_id);
  std::vector<ToolFinding> findings;
  bool not_served_noted = false;
  for (const auto& tool : tools) {
    // Tested before the surface, so a plugin that declares a built-in's name cannot make it
    // allowlistable.
    if (std::find(kBuiltinTools.begin(), kBuiltinTools.end(), tool) != kBuiltinTools.end())
      return {{"builtin_not_allowlistable",
               "'" + tool + "' is a built-in tool; built-in tools are always served and cannot be allowlisted"}};
    if (own && contains(own->tools, tool)) {
      if (contains(own->forbidden, tool))
        return {{"forbidden_tool_listed", "tool '" + tool + "' is FORBIDDEN and is never run; it cannot be allowlisted"}};
      // One note covers the plugin: three tools of a disabled plugin give one warning, not three.
      if (!own->served && !not_served_noted) {
        findings.push_back({"tool_installed_not_served",
                            "plugin '" + p + "' is installed but not served (disabled or not loadable); its tools "
                            "stay allowlisted and are served once it loads",
                            false});
        not_served_noted = true;
      }
      continue;
    }
    std::vector<std::string> owners;
    for (const auto& entry : surface)
      if (contains(entry.tools, tool)) owners.push_back(entry.plugin_id);
    if (owners.empty())
      return {{"unknown_tool_id",
               "no installed plugin declares a tool '" + tool + "' — check `" + program_command("plugin list") + "`"}};
    if (owners.size() == 1)
      return {{"tool_belongs_to_other_plugin",
               "tool '" + tool + "' belongs to plugin '" + owners.front() + "', not '" + p + "'"}};
    // Reached with two or more other owners. If plugins `a` and `b` both declare `t` and the check
    // is for `c`, neither is singled out.
    return {{"tool_not_on_plugin", "plugin '" + p + "' declares no tool '" + tool + "'"}};
  }
  return findings;
}

std::vector<ToolFinding> StoreToolCheck::check(const fs::path& config_dir, const profile::Profile&,
                                               std::string_view plugin_id,
                                               const std::vector<std::string>& tools) const {
  return check_tools(installed_tool_surface(config_dir), plugin_id, tools);
}

std::vector<ToolFinding> StoreToolCheck::check_plugins(const fs::path& config_dir,
                                                       const std::vector<std::string>& plugins) const {
  std::vector<ToolFinding> findings;
  // An empty list is answered without reading the store.
  if (plugins.empty()) return findings;
  const auto installed = plugins::store::inventory(plugins::store::store_root(config_dir),
                                                   artifact_key::trusted_artifact_keys());
  for (const auto& id : plugins)
    if (std::none_of(installed.begin(), installed.end(), [&](const auto& entry) { return entry.id == id; }))
      findings.push_back({"plugin_not_installed",
                          "plugin '" + id + "' is not installed: the profile admits it, but nothing of it is served "
                          "until it is installed — check `" + command_in(config_dir, "plugin list") + "`",
                          false});
  return findings;
}

}  // namespace quillmere::host::profile::profile_tools

#pragma once
// The tools that installed plugins declare, as the `profile tools` command
// checks an allowlist against them: per installed plugin, the tool names of
// its active version's signed manifest and whether the store would serve it.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/profile/profile_cli.hpp"

namespace quillmere::host::profile::profile_tools {

// The host's own tools: always served, never part of an allowlist.
inline constexpr std::array<std::string_view, 3> kBuiltinTools = {"quillmere_status", "quillmere_meta",
                                                                  "quillmere_calc"};

struct PluginTools {
  std::string plugin_id;
  std::vector<std::string> tools;      // every tool of the active version's manifest
  std::vector<std::string> forbidden;  // those whose risk class is FORBIDDEN
  // Enabled and selected for loading (signature, floor and recall checks passed).
  bool served = false;
};

// One entry per installed plugin, ascending by id. A manifest that no longer
// verifies is still read (unsigned) for its tool names; its plugin is not served.
std::vector<PluginTools> installed_tool_surface(const std::filesystem::path& config_dir);
// The entry of `plugin_id`, or nothing when the store holds no such plugin.
const PluginTools* plugin_status_rows(const std::vector<PluginTools>& surface, std::string_view plugin_id);

// The `host-profile-tools` findings about tools named for `plugin_id`.
std::vector<profile::profile_cli::ToolFinding> check_tools(const std::vector<PluginTools>& surface,
                                                  std::string_view plugin_id, const std::vector<std::string>& tools);

// The checks `profile tools --set` and `profile plugins --set` run against the store of the configuration directory.
class StoreToolCheck final : public profile::profile_cli::InstalledToolCheck {
 public:
  std::vector<profile::profile_cli::ToolFinding> check(const std::filesystem::path& config_dir, const profile::Profile& profile,
                                              std::string_view plugin_id,
                                              const std::vector<std::string>& tools) const override;
  std::vector<profile::profile_cli::ToolFinding> check_plugins(const std::filesystem::path& config_dir,
                                                      const std::vector<std::string>& plugins) const override;
};

}  // namespace quillmere::host::profile::profile_tools

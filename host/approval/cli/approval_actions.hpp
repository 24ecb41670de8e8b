#pragma once
// The installed action catalogue and `approval actions`: every action of the
// verified installed plugins (FORBIDDEN ones never) with its description,
// risk class and default and effective gating under the install policy.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/approval/policy.hpp"
#include "host/approval/cli/approval_posture.hpp"

namespace quillmere::host::approval::cli {

struct ActionCatalogRow {
  std::string plugin;
  std::string action;
  std::optional<std::string> description;  // absent when empty or blank
  approval::RiskClass risk_class = approval::RiskClass::read;
};

// Rows in byte order of plugin, then action; a pair declared twice keeps the
// later declaration. Never fails.
std::vector<ActionCatalogRow> action_catalog(const std::filesystem::path& config_dir);

RunResult run_approval_actions(bool json, const std::filesystem::path& config_dir, approval::PolicyCache& source,
                               Sinks& sinks);

}  // namespace quillmere::host::cli

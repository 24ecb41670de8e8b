#pragma once
// `approval override set|clear|list`: per-action gating rows, install-wide in
// approval.toml or in one profile's overlay. A row that loosens gating needs
// `--confirm` and the native confirmation; FORBIDDEN actions are refused.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "host/approval/policy.hpp"
#include "host/approval/cli/approval_args.hpp"
#include "host/approval/cli/approval_posture.hpp"

namespace quillmere::host::approval::cli {

// `<plugin id>:<tool name>` of every tool of the verified installed manifests
// to its risk class; nothing marks a FORBIDDEN tool.
using RiskIndex = std::map<std::string, std::optional<approval::RiskClass>>;
RiskIndex risk_index(const std::filesystem::path& config_dir);

RunResult run_approval_override(const OverrideArgs& args, const std::filesystem::path& config_dir,
                                approval::PolicyCache& source, const std::filesystem::path& helper, Sinks& sinks);

}  // namespace quillmere::host::cli

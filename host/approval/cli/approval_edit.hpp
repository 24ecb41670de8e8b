#pragma once
// `approval edit` (install posture, the Desktop-for-INTENSE toggle, profile
// overlay fields) and `approval overlay show|clear`. Every loosening passes
// the native confirmation before anything is written; every applied change is
// journaled.
#include <filesystem>

#include "host/approval/configured_marker.hpp"
#include "host/approval/policy.hpp"
#include "host/approval/cli/approval_args.hpp"
#include "host/approval/cli/approval_posture.hpp"

namespace quillmere::host::approval::cli {

RunResult run_approval_edit(const EditArgs& args, const std::filesystem::path& config_dir,
                            approval::PolicyCache& source, const approval::ConfiguredMarker& marker,
                            const std::filesystem::path& helper, Sinks& sinks);

RunResult run_approval_overlay(const OverlayArgs& args, const std::filesystem::path& config_dir,
                               approval::PolicyCache& source, const std::filesystem::path& helper, Sinks& sinks);

}  // namespace quillmere::host::cli

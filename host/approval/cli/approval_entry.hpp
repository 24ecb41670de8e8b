#pragma once
// The `approval` command: its entry (what the main dispatch, the setup wizard
// and tests call), the runner that picks the subcommand, and the family row's
// two functions. `status`, `configure` and `reset` live here; the other
// subcommands have modules of their own beside this one.
#include <filesystem>
#include <iosfwd>

#include "host/approval/configured_marker.hpp"
#include "host/approval/policy.hpp"
#include "host/approval/cli/approval_args.hpp"
#include "host/approval/cli/approval_posture.hpp"

namespace quillmere::host::approval::cli {

// Builds the configured marker and the policy source of `config_dir` and runs
// the command. `out` and `err` may be in-memory streams.
RunResult run_approval_entry(const ApprovalCommand& command, const std::filesystem::path& config_dir,
                             std::ostream& out, std::ostream& err);

RunResult run_approval(const ApprovalCommand& command, const std::filesystem::path& config_dir,
                       approval::PolicyCache& source, const approval::ConfiguredMarker& marker, Sinks& sinks);
// The same with the biometric helper at `helper` instead of beside the executable.
RunResult run_approval_with_helper(const ApprovalCommand& command, const std::filesystem::path& config_dir,
                                   approval::PolicyCache& source, const approval::ConfiguredMarker& marker,
                                   const std::filesystem::path& helper, Sinks& sinks);

RunResult run_approval_status(const ApprovalStatusArgs& args, const std::filesystem::path& config_dir,
                              approval::PolicyCache& source, const approval::ConfiguredMarker& marker, Sinks& sinks);
RunResult run_approval_configure(bool json, const std::filesystem::path& config_dir,
                                 const approval::ConfiguredMarker& marker, Sinks& sinks);
RunResult run_approval_reset(bool json, const approval::ConfiguredMarker& marker, Sinks& sinks);

// The family row of `approval` in host/cli.cpp.
void define_approval_family(CLI::App& cmd, ApprovalCommand& args);
host::cli::Outcome run_approval_family(const ApprovalCommand& args, host::cli::RunEnv& env);

}  // namespace quillmere::host::cli

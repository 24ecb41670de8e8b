#pragma once
// `approvals`, `approve <ID>` and `deny <ID>`: the operator's end of the
// terminal approval spool `<config>/approvals`. A decision claims the request
// by renaming it, so it is single-use across processes.
#include <filesystem>
#include <iosfwd>
#include <string>

#include "host/approval/cli/approval_args.hpp"
#include "host/approval/cli/approval_posture.hpp"

namespace quillmere::host::approval::cli {

RunResult run_approvals_decide(const DecideCommand& command, const std::filesystem::path& approvals_dir,
                               std::ostream& out, std::ostream& err);

// The family rows of the three words.
host::cli::Outcome run_approvals_family(const DecideCommand& args, host::cli::RunEnv& env);

}  // namespace quillmere::host::cli

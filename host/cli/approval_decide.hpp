#pragma once
// `approvals`, `approve <ID>` and `deny <ID>`: the operator's end of the
// terminal approval spool `<config>/approvals`. A decision claims the request
// by renaming it, so it is single-use across processes.
#include <filesystem>
#include <iosfwd>

#include "host/cli/approval_args.hpp"
#include "host/cli/approval_posture.hpp"

namespace quillmere::host::cli {

RunResult run_approvals_decide(const DecideCommand& command, const std::filesystem::path& approvals_dir,
                               std::ostream& out, std::ostream& err);

// The family rows of the three words.
Outcome run_approvals_family(const DecideCommand& args, RunEnv& env);

}  // namespace quillmere::host::cli

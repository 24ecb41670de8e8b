#pragma once
// `approval hazard list|clear`: the operator's view of the hazard latch under
// `<config>/hazard-latch` and the only way to release it.
#include <filesystem>

#include "host/approval/cli/approval_args.hpp"
#include "host/approval/cli/approval_posture.hpp"

namespace quillmere::host::approval::cli {

RunResult run_approval_hazard(const HazardArgs& args, const std::filesystem::path& config_dir, Sinks& sinks);

}  // namespace quillmere::host::cli

#pragma once
// `approval hazard list|clear`: the operator's view of the hazard latch under
// `<config>/hazard-latch` and the only way to release it.
#include <filesystem>

#include "host/cli/approval_args.hpp"
#include "host/cli/approval_posture.hpp"

namespace quillmere::host::cli {

RunResult run_approval_hazard(const HazardArgs& args, const std::filesystem::path& config_dir, Sinks& sinks);

}  // namespace quillmere::host::cli

#pragma once
// `approval hazard list|clear`: the operator's view of the hazard latch under
// `<config>/hazard-latch` and the only way to release it.
#include <filesystem>
#include <string>

#include "host/context/hazard_latch.hpp"

#include "host/approval/cli/approval_args.hpp"
#include "host/approval/cli/approval_posture.hpp"

namespace quillmere::host::approval::cli {

// What is wrong with the latch's folder under `config_dir` and the command
// line that repairs it, as the operator can run it; one sentence or two.
std::string store_fault_text(const std::filesystem::path& config_dir, const context::hazard_latch::StoreFault& fault);

RunResult run_approval_hazard(const HazardArgs& args, const std::filesystem::path& config_dir, Sinks& sinks);

}  // namespace quillmere::host::cli

#pragma once
// `approval devices list|revoke`: the paired phones of the device registry
// (`mobile_app/devices.json`), and revoking one of them.
#include <filesystem>

#include "host/approval/cli/approval_args.hpp"
#include "host/approval/cli/approval_posture.hpp"

namespace quillmere::host::approval::cli {

RunResult run_approval_devices(const ApprovalDevicesArgs& args, const std::filesystem::path& config_dir,
                               Sinks& sinks);

}  // namespace quillmere::host::cli

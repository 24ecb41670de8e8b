#pragma once
// `approval pair`: mints a short-lived pairing code for one runnable profile
// and prints what a phone needs to find this host (code, base URL, optional
// SPKI pin, QR payload text and pairing link).
#include <filesystem>

#include "host/approval/spki_probe.hpp"
#include "host/approval/cli/approval_args.hpp"
#include "host/approval/cli/approval_posture.hpp"

namespace quillmere::host::approval::cli {

RunResult run_approval_pair(const ApprovalPairArgs& args, const std::filesystem::path& config_dir, Sinks& sinks,
                            const approval::spki_probe::Limits& probe_limits = {});

}  // namespace quillmere::host::cli

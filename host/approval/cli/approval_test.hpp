#pragma once
// `approval test`: one labelled ceremony for a synthetic WRITE request
// through the chosen approval provider (terminal spool, desktop dialog,
// biometric helper or paired phone), reported as an outcome in text or JSON.
// It reads no policy and writes nothing of its own.
#include <filesystem>

#include "host/approval/cli/approval_args.hpp"
#include "host/approval/cli/approval_posture.hpp"

namespace quillmere::host::approval::cli {

// `biometric_helper` is the helper the `os_biometric` provider runs (beside
// the executable in a real run).
RunResult run_approval_test(const ApprovalTestArgs& args, const std::filesystem::path& config_dir,
                            const std::filesystem::path& biometric_helper, Sinks& sinks);

}  // namespace quillmere::host::cli

#pragma once
// `approval requests`: the read-only feed of the pending spool requests and
// of the gated calls in the call journal, as text or as the app's JSON feed.
#include <filesystem>

#include "host/approval/cli/approval_args.hpp"
#include "host/approval/cli/approval_posture.hpp"

namespace quillmere::host::approval::cli {

RunResult run_approval_requests(const std::filesystem::path& config_dir, const RequestsArgs& args, Sinks& sinks);

}  // namespace quillmere::host::cli

#pragma once
// `approval grants`: the active session grants with the host-derived risk of
// their tools and the newest grant auto-approvals; and the doctor report's
// two approval sections (overrides, session grants).
#include <expected>
#include <filesystem>
#include <iosfwd>

#include <boost/json/array.hpp>

#include "common/error.hpp"
#include "host/approval/cli/approval_args.hpp"
#include "host/approval/cli/approval_posture.hpp"

namespace quillmere::host::approval::cli {

// One row per active grant of `mobile_app/grants.json`, in file order:
// `calls_used`, `derived_risk`, `expires_at`, `expires_at_unix`, `grant_id`,
// `max_calls`, `profile_id`, `tools`. Creates `<config>/mobile_app` when it is
// missing; never fails (an unreadable store gives no rows).
boost::json::array active_grant_rows(const std::filesystem::path& config_dir);

RunResult run_approval_grants(const ApprovalGrantsArgs& args, const std::filesystem::path& config_dir, Sinks& sinks);

// The doctor's sections: a text block, or one JSON line. The error is the
// first failed write to `out`.
std::expected<void, common::IoError> approval_overrides_summary(const std::filesystem::path& config_dir, bool json,
                                                                std::ostream& out);
std::expected<void, common::IoError> approval_grants_summary(const std::filesystem::path& config_dir, bool json,
                                                             std::ostream& out);

}  // namespace quillmere::host::cli

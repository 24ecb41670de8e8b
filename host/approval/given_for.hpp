#pragma once
// What standing approvals were given for (ToolSubject, policy.hpp) as their
// JSON records keep it, and the standing approvals that no longer reach the
// tools installed now: what `plugin install`, `plugin rollback` and `doctor`
// name. The gate's own test is `approval_reaches`.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/record.hpp"
#include "host/approval/policy.hpp"

namespace quillmere::host::approval {

using ToolSubjects = std::map<std::string, ToolSubject>;  // "<plugin>:<tool>" -> subject

// `{"class": "WRITE", "plan": false}`; both members are required.
boost::json::object subject_json(const ToolSubject& subject);
std::expected<ToolSubject, common::record::RecordError> read_subject(const common::record::Node& node);
// `{"<plugin>:<tool>": {...}, ...}`.
boost::json::object subjects_json(const ToolSubjects& subjects);
std::expected<ToolSubjects, common::record::RecordError> read_subjects(const common::record::Node& node);

// The subjects of the installed tools that `covers` picks, for a record that
// covers several tools (a quiet window, a session grant).
ToolSubjects subjects_covered(const ToolSubjects& installed, const std::function<bool(std::string_view key)>& covers);

// Whether a record covering several tools reaches `key` as it is now: with
// subjects recorded, only a tool it names, while it reaches it; without (a
// record written before they were kept), by the unrecorded reading.
bool covered_reaches(const std::optional<ToolSubjects>& given, std::string_view key, const ToolSubject& now);

struct StaleApproval {
  std::string what;  // "override", "override for profile p", "learned policy lp-1", ...
  std::string key;   // "<plugin>:<tool>"
  std::optional<ToolSubject> given;
  ToolSubject now;
};

// Every standing approval in force (freeing override rows of approval.toml and
// of each profile's overlay, enabled learned policies, unexpired quiet
// windows, usable session grants) that does not reach a tool it names as the
// tool is installed now. Files that cannot be read are skipped (their own
// checks report them).
std::vector<StaleApproval> stale_standing_approvals(const std::filesystem::path& config_dir,
                                                    const ToolSubjects& installed, std::int64_t now_unix);
std::vector<StaleApproval> stale_standing_approvals(const std::filesystem::path& config_dir);
// "override zed:put: given for WRITE, the tool is now INTENSE".
std::string stale_approval_line(const StaleApproval& stale);
// What the operator of `config_dir` does about them: their calls are asked;
// give them again.
std::string stale_approvals_hint(const std::filesystem::path& config_dir);

}  // namespace quillmere::host::approval

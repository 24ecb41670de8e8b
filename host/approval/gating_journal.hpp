#pragma once
// The gating journal `<config>/approval-gating-journal.jsonl`: one compact
// JSON object per line (members sorted) for every change of approval gating
// made through the approval commands, appended after the change was written,
// and for every sub-action that an approved batch plan ran. It only grows;
// the doctor counts its records by kind. Also the one-line description of a
// gated call for the request history.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "common/error.hpp"
#include "host/approval/overlay.hpp"
#include "host/approval/payload.hpp"

namespace quillmere::host::approval::gating_journal {

inline constexpr std::string_view kFileName = "approval-gating-journal.jsonl";

// "global", or "profile:<id>".
std::string scope_for(std::optional<std::string_view> profile_id);

std::expected<void, common::IoError> record_override(const std::filesystem::path& config_dir, std::string_view scope,
                                                     std::string_view key, std::string_view op,
                                                     std::optional<bool> old_gated, std::optional<bool> new_gated,
                                                     ChangeClass change_class,
                                                     std::optional<std::string_view> ceremony, std::string_view ts);

struct PostureRecord {
  std::optional<std::string> ceremony;
  std::string scope;
  std::string op = "edit";
  ChangeClass change_class = ChangeClass::none;
  std::string ts;
  PostureSnapshot before;
  PostureSnapshot after;
};
// The posture as the journal and the commands print it: `allow_desktop_for_intense`,
// `mode` and `provider` (null outside a configured level), `overlay_corrupt`,
// `remote_write`, `state`.
boost::json::object posture_object(const PostureSnapshot& s);

std::expected<void, common::IoError> record_posture(const std::filesystem::path& config_dir,
                                                    const PostureRecord& record);

// A sub-action of an approved batch plan that ran (record kind
// `batch_sub_action`): the call that carried it, the approval it ran under
// when it is gated as a call of its own, and its outcome ("ok" or the error
// class).
struct BatchSubActionRecord {
  std::string carrier;  // "<plugin>:<tool>"
  std::string key;      // "<plugin>:<tool>" of the sub-action
  std::string profile;
  bool gated = false;
  std::optional<std::string> approval;
  std::string outcome;
  std::string ts;
};
std::expected<void, common::IoError> record_batch_sub_action(const std::filesystem::path& config_dir,
                                                             const BatchSubActionRecord& record);

// The number of records whose `kind` is `kind`; never fails.
std::size_t read_journal(const std::filesystem::path& config_dir, std::string_view kind);

// The call journal's row of a gated call whose request was abandoned (its
// asking process ended before the call could run): error class
// approval_abandoned, so that `approval requests` and `stats` show it. Best
// effort; a failure is logged.
void journal_abandoned_request(const std::filesystem::path& config_dir, const payload::RenderPayload& payload,
                               const std::optional<std::string>& profile_id);

// The head (trimmed summary, or Tool "<name>") with the capture note, made
// display-safe and truncated.
std::string describe_params(std::optional<std::string_view> summary, std::string_view tool_name,
                            std::string_view capture_status, std::optional<std::string_view> params_text);

}  // namespace quillmere::host::approval::gating_journal

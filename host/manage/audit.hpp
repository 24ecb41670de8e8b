#pragma once
// The manage plane's audit log `manage/audit.jsonl`: one compact JSON line per
// operator decision, appended with secrets masked. A privileged action first
// writes a "begin" row and does not run when that row cannot be written; each
// row goes down in one write, and a torn last line (a short write the process
// could not take back) is moved aside to `audit.jsonl.torn` so that the next
// row starts on a line boundary.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quillmere::host::manage::audit {

inline constexpr std::string_view kLogTarget = "quillmere_host::manage::audit";
inline constexpr std::string_view kRedacted = "***redacted***";

// The log could not be opened at start-up.
struct AuditOpenError {
  std::string message;
  std::string text() const { return message; }
  std::string_view class_name() const { return "audit_open_failed"; }
};

// A row could not be written whole.
struct AuditWriteError {
  std::string message;
  std::string text() const { return message; }
  std::string_view class_name() const { return "audit_write_failed"; }
};

struct AuditRow {
  std::string ts;
  std::string operator_id;
  std::vector<std::string> args;
  std::string decision;
  std::optional<std::string> reason;
  std::optional<std::int32_t> exit_code;
  std::optional<std::uint64_t> duration_ms;
  std::string confirm_source;
  std::string confirm_tier;
  std::optional<std::string> peer;
  bool stdin_present = false;
};

// Creates `manage` (0700) and an empty `audit.jsonl` (0600) when missing; an
// existing log whose last line is torn is repaired (see `repair_torn_tail`).
std::expected<std::filesystem::path, AuditOpenError> open_audit_log(const std::filesystem::path& config_dir);

// The decision word of the row written before a privileged action runs.
inline constexpr std::string_view kBegin = "begin";

// Builds, masks and appends one row. A failure is logged as a warning and
// returned: a caller about to act refuses to act without its row.
std::expected<void, AuditWriteError> append(const std::filesystem::path& path, std::string_view operator_id, const std::vector<std::string>& args,
            std::string_view decision, std::optional<std::string_view> reason, std::optional<std::int32_t> exit_code,
            std::optional<std::uint64_t> duration_ms, std::string_view confirm_source, std::string_view confirm_tier,
            std::optional<std::string_view> peer, bool stdin_present);

// The row's line (members in their fixed order, absent optionals left out,
// ending with a line feed).
std::string row_line(const AuditRow& row);
// Appends the row's line to the file (created 0600 when missing) in one
// `write` under an exclusive `flock` of the log; a short write is truncated
// away again, so the file only ever holds whole lines.
std::expected<void, common::IoError> serialize_row(const std::filesystem::path& path, const AuditRow& row);

// When the log held by `fd` (open for writing) does not end with a line feed,
// the bytes after its last line feed are appended, with a line feed, to
// `<path>.torn` (0600) and cut from the log. The caller holds the log's lock.
std::expected<void, common::IoError> repair_torn_tail(int fd, const std::filesystem::path& path);

// The reason with every white-space-separated word that is a secret replaced,
// words joined by single blanks.
std::string redact_args(std::string_view reason);
// Whether one text looks like a secret.
bool secret_marker(std::string_view text);

}  // namespace quillmere::host::manage::audit

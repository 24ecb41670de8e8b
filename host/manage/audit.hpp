#pragma once
// The manage plane's audit log `manage/audit.jsonl`: one compact JSON line per
// operator decision, appended (never read back) with secrets masked.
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

// Creates `manage` (0700) and an empty `audit.jsonl` (0600) when missing.
std::expected<std::filesystem::path, AuditOpenError> open_audit_log(const std::filesystem::path& config_dir);

// Builds, masks and appends one row; a failure is logged as a warning only.
void append(const std::filesystem::path& path, std::string_view operator_id, const std::vector<std::string>& args,
            std::string_view decision, std::optional<std::string_view> reason, std::optional<std::int32_t> exit_code,
            std::optional<std::uint64_t> duration_ms, std::string_view confirm_source, std::string_view confirm_tier,
            std::optional<std::string_view> peer, bool stdin_present);

// The row's line (members in their fixed order, absent optionals left out,
// ending with a line feed).
std::string row_line(const AuditRow& row);
// Appends the row's line to the file (created 0600 when missing).
std::expected<void, common::IoError> serialize_row(const std::filesystem::path& path, const AuditRow& row);

// The reason with every white-space-separated word that is a secret replaced,
// words joined by single blanks.
std::string redact_args(std::string_view reason);
// Whether one text looks like a secret.
bool secret_marker(std::string_view text);

}  // namespace quillmere::host::manage::audit

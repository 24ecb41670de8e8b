#include "host/manage/audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <utf8proc.h>

#include "common/canonical.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "host/clock.hpp"

namespace quillmere::host::manage::audit {

namespace fs = std::filesystem;

namespace {

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

void append_string_member(std::string& out, std::string_view name, std::string_view value) {
  out += ',';
  common::canonical::append_json_string(out, name);
  out += ':';
  common::canonical::append_json_string(out, value);
}

// Splits at Unicode white space; empty words are dropped.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    const std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 1;
    const bool ws = n > 0 && common::is_unicode_ws(static_cast<char32_t>(cp));
    if (ws && in_word) {
      out.push_back(text.substr(start, i - start));
      in_word = false;
    } else if (!ws && !in_word) {
      start = i;
      in_word = true;
    }
    i += len;
  }
  if (in_word) out.push_back(text.substr(start));
  return out;
}

}  // namespace

bool secret_marker(std::string_view text) {
  if (text.empty()) return false;
  const std::string lower = common::ascii_lower(text);
  if (contains(lower, "bearer ")) return true;
  if (lower.starts_with("op_tok_") || lower.starts_with("qm_op_")) return true;
  for (std::string_view k : {"token=", "password=", "secret=", "api_key="})
    if (contains(lower, k)) return true;
  if (lower.size() < 40 || lower.front() == '-') return false;
  for (char c : lower) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '=' || c == '+';
    if (!ok) return false;
  }
  return true;
}

std::string redact_args(std::string_view reason) {
  std::string out;
  for (std::string_view w : words(reason)) {
    if (!out.empty()) out += ' ';
    out += secret_marker(w) ? kRedacted : w;
  }
  return out;
}

std::string row_line(const AuditRow& row) {
  std::string out = "{";
  common::canonical::append_json_string(out, "ts");
  out += ':';
  common::canonical::append_json_string(out, row.ts);
  append_string_member(out, "operator_id", row.operator_id);
  out += ",\"args\":[";
  for (std::size_t i = 0; i < row.args.size(); ++i) {
    if (i) out += ',';
    common::canonical::append_json_string(out, row.args[i]);
  }
  out += ']';
  append_string_member(out, "decision", row.decision);
  if (row.reason) append_string_member(out, "reason", *row.reason);
  if (row.exit_code) out += ",\"exit_code\":" + std::to_string(*row.exit_code);
  if (row.duration_ms) out += ",\"duration_ms\":" + std::to_string(*row.duration_ms);
  append_string_member(out, "confirm_source", row.confirm_source);
  append_string_member(out, "confirm_tier", row.confirm_tier);
  if (row.peer) append_string_member(out, "peer", *row.peer);
  out += ",\"stdin_present\":";
  out += row.stdin_present ? "true" : "false";
  out += "}\n";
  return out;
}

std::expected<void, common::IoError> serialize_row(const fs::path& path, const AuditRow& row) {
  const std::string line = row_line(row);
  int fd;
  do fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(common::IoError::from_errno(errno));
  ::fchmod(fd, 0600);  // a failure to set the mode is ignored
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto e = n < 0 ? common::IoError::from_errno(errno)
                     : common::IoError::custom(std::errc::io_error, "failed to write whole buffer");
      ::close(fd);
      return std::unexpected(std::move(e));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

void append(const fs::path& path, std::string_view operator_id, const std::vector<std::string>& args,
            std::string_view decision, std::optional<std::string_view> reason, std::optional<std::int32_t> exit_code,
            std::optional<std::uint64_t> duration_ms, std::string_view confirm_source, std::string_view confirm_tier,
            std::optional<std::string_view> peer, bool stdin_present) {
  AuditRow row;
  row.ts = clock::now_rfc3339();
  row.operator_id = std::string(operator_id);
  for (const auto& a : args) row.args.push_back(secret_marker(a) ? std::string(kRedacted) : a);
  row.decision = std::string(decision);
  if (reason) row.reason = redact_args(*reason);
  row.exit_code = exit_code;
  row.duration_ms = duration_ms;
  row.confirm_source = std::string(confirm_source);
  row.confirm_tier = std::string(confirm_tier);
  if (peer) row.peer = std::string(*peer);
  row.stdin_present = stdin_present;
  if (auto r = serialize_row(path, row); !r)
    common::log::warn(kLogTarget, "failed to append manage audit row",
                      {{"error", r.error().text()}, {"path", path.string()}});
}

std::expected<fs::path, AuditOpenError> open_audit_log(const fs::path& config_dir) {
  const fs::path dir = config_dir / "manage";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(AuditOpenError{"create " + dir.string() + ": " + ec.message()});
  ::chmod(dir.c_str(), 0700);
  const fs::path path = dir / "audit.jsonl";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(AuditOpenError{"open " + path.string() + ": " + std::strerror(errno)});
    ::close(fd);
    ::chmod(path.c_str(), 0600);
    return path;
  }
  // An existing log must take appends (not a directory, not read-only).
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return std::unexpected(AuditOpenError{"open " + path.string() + ": " + std::strerror(errno)});
  ::close(fd);
  return path;
}

}  // namespace quillmere::host::manage::audit

/*
 * Keeps the manage plane's log of operator decisions as JSON lines. At start-up open_audit_log
 * prepares the directory and file and hands back only the path, so append opens the log anew for
 * its row. append masks the arguments and the reason, then serialize_row takes the file lock,
 * mends a torn tail, writes the line and lets the lock go by closing the descriptor. The line feed
 * that ends a row is the sign of a whole row, and repair_torn_tail relies on it.
 */
#include "host/manage/audit.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <utf8proc.h>

#include "common/canonical.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/retry_eintr.hpp"
#include "common/text.hpp"
#include "host/clock.hpp"

namespace quillmere::host::manage::audit {

namespace fs = std::filesystem;

namespace {

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Writes its own leading comma, so it can't produce the first member of an object; row_line writes
// `ts` by hand for that reason.
void append_string_member(std::string& out, std::string_view name, std::string_view value) {
  out += ',';
  common::canonical::append_json_string(out, name);
  out += ':';
  common::canonical::append_json_string(out, value);
}

// Splits at Unicode white space; empty words are dropped.
std::vector<std::string_view> words(std::string_view text) {
  // The views point into `text`, which must outlive the result.
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    // A byte that is not valid UTF-8 counts as one non-space byte, so it stays inside its word and
    // the loop still moves forward.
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
  // A word that runs to the end of the text has no white space after it to close it in the loop.
  if (in_word) out.push_back(text.substr(start));
  return out;
}

}  // namespace

bool secret_marker(std::string_view text) {
  if (text.empty()) return false;
  // Matching is done on a lower-cased copy, so `Password=` and `PASSWORD=` are both caught and the
  // character test below needs no upper-case range.
  const std::string lower = common::ascii_lower(text);
  if (contains(lower, "bearer ")) return true;
  if (lower.starts_with("op_tok_") || lower.starts_with("qm_op_")) return true;
  for (std::string_view k : {"token=", "password=", "secret=", "api_key="})
    if (contains(lower, k)) return true;
  // Long unbroken tokens are taken for secrets by shape alone: 64 hex digits match, while a path
  // of the same length does not because of its slashes. A leading '-' exempts long option names,
  // but only here, since the marker checks above have already run.
  if (lower.size() < 40 || lower.front() == '-') return false;
  for (char c : lower) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '=' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// Masks whole words: `rotate password=abc now` becomes `rotate ***redacted*** now`. A reason of
// nothing but white space gives an empty string.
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
  // Presence is tested, not the value, so an exit code of 0 is still written; the same holds for a
  // duration of 0.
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

namespace {

using common::retry_eintr;

// Writes every byte at the descriptor's position (an append descriptor).
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = retry_eintr([&] { return ::write(fd, data, size); });
    // A return of 0 counts as failure too, otherwise the loop could spin without progress.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Opens the log for reading and appending (created 0600 when missing) and
// takes its exclusive lock; -1 with errno set on failure.
int open_locked(const fs::path& path) {
  // Reading is needed because repair_torn_tail inspects the tail, and O_APPEND puts each write at
  // the current end whatever was read before.
  const int fd = retry_eintr([&] { return ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600); });
  if (fd < 0) return -1;
  ::fchmod(fd, 0600);  // a failure to set the mode is ignored
  if (retry_eintr([&] { return ::flock(fd, LOCK_EX); }) != 0) {
    // Closing may overwrite errno, which the caller reads to report why the lock failed.
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

std::expected<void, common::IoError> repair_torn_tail(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(common::IoError::from_errno(errno));
  const off_t size = st.st_size;
  if (size == 0) return {};
  char last = 0;
  if (retry_eintr([&] { return ::pread(fd, &last, 1, size - 1); }) != 1)
    return std::unexpected(common::IoError::from_errno(errno ? errno : EIO));
  if (last == '\n') return {};

  // The offset just past the last line feed (0 when there is none).
  char buf[4096];
  // 0 also means "not found yet": a line feed at offset 0 already gives 1, so the two can't be
  // confused.
  off_t keep = 0;
  // Walks backwards in blocks of up to 4096 bytes. With size 10000 and the last line feed at 5000,
  // the block 5904 to 10000 has none; the next starts at 1808 and matches at i = 3193, so keep =
  // 5001.
  for (off_t end = size; end > 0 && keep == 0;) {
    const off_t start = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
    const auto want = static_cast<std::size_t>(end - start);
    if (retry_eintr([&] { return ::pread(fd, buf, want, start); }) != static_cast<ssize_t>(want))
      return std::unexpected(common::IoError::from_errno(errno ? errno : EIO));
    for (std::size_t i = want; i > 0; --i)
      if (buf[i - 1] == '\n') {
        keep = start + static_cast<off_t>(i);
        break;
      }
    end = start;
  }

  // The fragment is kept before it is cut from the log.
  const fs::path torn = fs::path(path.string() + ".torn");
  // Opened for appending, so fragments set aside earlier are kept.
  const int tfd = retry_eintr([&] { return ::open(torn.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600); });
  if (tfd < 0) return std::unexpected(common::IoError::from_errno(errno));
  ::fchmod(tfd, 0600);
  // A read that returns 0 bytes sets no errno; clearing it first keeps a stale value out of the
  // error, which then falls back to EIO.
  errno = 0;
  bool ok = true;
  for (off_t at = keep; ok && at < size;) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(size - at, static_cast<off_t>(sizeof buf)));
    const ssize_t n = retry_eintr([&] { return ::pread(fd, buf, want, at); });
    ok = n > 0 && write_all(tfd, buf, static_cast<std::size_t>(n));
    at += n > 0 ? n : 0;
  }
  // The fragment must reach the disk before the log is cut, or a crash in between could lose it
  // from both files. When this step fails the log stays uncut, and a later repair copies the
  // fragment again.
  ok = ok && write_all(tfd, "\n", 1) && retry_eintr([&] { return ::fsync(tfd); }) == 0;
  const int werr = errno;
  ::close(tfd);
  if (!ok) return std::unexpected(common::IoError::from_errno(werr ? werr : EIO));
  if (retry_eintr([&] { return ::ftruncate(fd, keep); }) != 0)
    return std::unexpected(common::IoError::from_errno(errno));
  common::log::warn(kLogTarget, "manage audit log ended in a torn line; moved it aside",
                    {{"path", path.string()}, {"torn", torn.string()}, {"bytes", static_cast<long long>(size - keep)}});
  return {};
}

// The repair runs under the same lock as the write, so no other appender that takes the lock can
// add a row between the two. Nothing is masked here: the row must arrive already masked, as append
// delivers it.
std::expected<void, common::IoError> serialize_row(const fs::path& path, const AuditRow& row) {
  const std::string line = row_line(row);
  const int fd = open_locked(path);
  if (fd < 0) return std::unexpected(common::IoError::from_errno(errno));
  if (auto r = repair_torn_tail(fd, path); !r) {
    ::close(fd);
    return r;
  }
  // One write for the whole line: a row is either all there or, after a short
  // write, taken back, so a later row is never glued to a fragment.
  const ssize_t n = retry_eintr([&] { return ::write(fd, line.data(), line.size()); });
  if (n == static_cast<ssize_t>(line.size())) {
    ::close(fd);
    return {};
  }
  // Built before the clean-up below, whose calls may change errno. A short write sets no errno, so
  // it gets an error of its own.
  auto e = n < 0 ? common::IoError::from_errno(errno)
                 : common::IoError::custom(std::errc::io_error, "failed to write whole buffer");
  if (n > 0) {
    // The lock keeps other appenders out, so the fragment is the file's tail.
    struct stat st {};
    // If 40 bytes of a 200-byte row landed in a log of 1000, fstat reports 1040 and the file is
    // cut back to 1000. Should this fail, the repair in the next serialize_row moves the fragment
    // aside.
    if (::fstat(fd, &st) != 0 || retry_eintr([&] { return ::ftruncate(fd, st.st_size - n); }) != 0)
      common::log::warn(kLogTarget, "could not take back a partial manage audit row",
                        {{"error", std::string(std::strerror(errno))}, {"path", path.string()}});
  }
  ::close(fd);
  // The error is returned even when the fragment was taken back, because the row is missing from
  // the log either way.
  return std::unexpected(std::move(e));
}

std::expected<void, AuditWriteError> append(const fs::path& path, std::string_view operator_id,
                                            const std::vector<std::string>& args, std::string_view decision,
                                            std::optional<std::string_view> reason,
                                            std::optional<std::int32_t> exit_code,
                                            std::optional<std::uint64_t> duration_ms, std::string_view confirm_source,
                                            std::string_view confirm_tier, std::optional<std::string_view> peer,
                                            bool stdin_present) {
  AuditRow row;
  row.ts = clock::now_rfc3339();
  row.operator_id = std::string(operator_id);
  // An argument is masked as a whole, so `--api_key=abc` loses its option name as well; the reason
  // is masked word by word.
  for (const auto& a : args) row.args.push_back(secret_marker(a) ? std::string(kRedacted) : a);
  row.decision = std::string(decision);
  if (reason) row.reason = redact_args(*reason);
  row.exit_code = exit_code;
  row.duration_ms = duration_ms;
  row.confirm_source = std::string(confirm_source);
  row.confirm_tier = std::string(confirm_tier);
  if (peer) row.peer = std::string(*peer);
  row.stdin_present = stdin_present;
  if (auto r = serialize_row(path, row); !r) {
    common::log::warn(kLogTarget, "failed to append manage audit row",
                      {{"error", r.error().text()}, {"path", path.string()}});
    return std::unexpected(AuditWriteError{r.error().text()});
  }
  return {};
}

std::expected<fs::path, AuditOpenError> open_audit_log(const fs::path& config_dir) {
  const fs::path dir = config_dir / "manage";
  std::error_code ec;
  common::create_private_dirs(dir, ec);
  if (ec) return std::unexpected(AuditOpenError{"create " + dir.string() + ": " + ec.message()});
  ::chmod(dir.c_str(), 0700);
  const fs::path path = dir / "audit.jsonl";
  struct stat st {};
  // Any failure of stat leads to the creating branch, where the open either succeeds or supplies
  // the cause for the message.
  if (::stat(path.c_str(), &st) != 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(AuditOpenError{"open " + path.string() + ": " + std::strerror(errno)});
    ::close(fd);
    ::chmod(path.c_str(), 0600);
    return path;
  }
  // An existing log must take appends (not a directory, not read-only).
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) return std::unexpected(AuditOpenError{"open " + path.string() + ": " + std::strerror(errno)});
  // A torn last line is moved aside now; when that fails (a full disk), the
  // first append tries again and refuses its action until it succeeds.
  if (retry_eintr([&] { return ::flock(fd, LOCK_EX); }) == 0) {
    // A failed repair is only logged and the path is still returned, since serialize_row repeats
    // the repair before it writes.
    if (auto r = repair_torn_tail(fd, path); !r)
      common::log::warn(kLogTarget, "could not move a torn manage audit line aside",
                        {{"error", r.error().text()}, {"path", path.string()}});
  }
  ::close(fd);
  return path;
}

}  // namespace quillmere::host::manage::audit

// The section layout the runtime sections share, and this binary with the
// comparison of two executables.
#include <sys/stat.h>

#include <cerrno>
#include <ostream>

#include <boost/json/value.hpp>

#include "common/json_pretty.hpp"
#include "host/doctor/doctor_runtime.hpp"

namespace quillmere::host::doctor::doctor_runtime {

void write_title(std::ostream& out, std::string_view title) {
  // The underline counts characters, not bytes: skip UTF-8 continuation bytes.
  std::size_t chars = 0;
  for (unsigned char c : title)
    if ((c & 0xC0) != 0x80) ++chars;
  out << "\n" << title << "\n" << std::string(chars, '-') << "\n";
}

void write_json_line(std::ostream& out, const boost::json::value& doc) {
  out << common::to_sorted_compact_json(doc) << "\n";
}

WriteResult finish_section(std::ostream& out) {
  // Flushing first pushes buffered bytes out, so a write that fails late shows in the stream state
  // tested next. A zero errno falls back to EIO, so the error still carries a real code.
  out.flush();
  if (!out) return std::unexpected(common::IoError::from_errno(errno ? errno : EIO));
  return {};
}

std::optional<fs::path> this_binary_path() {
  std::error_code ec;
  const fs::path reported = fs::read_symlink("/proc/self/exe", ec);
  if (ec || reported.empty()) return std::nullopt;
  fs::path canonical = fs::canonical(reported, ec);
  // If the running file was deleted or replaced, Linux appends " (deleted)" to the link target and
  // canonical fails; the raw target is then returned rather than nothing.
  if (ec) return reported;
  return canonical;
}

std::string display_path_or_unknown(const std::optional<fs::path>& path) {
  return path ? path->string() : std::string("(unknown path)");
}

bool same_binary(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  std::error_code ea, eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  if (!ea && !eb && ca == cb) return true;
  struct stat sa {}, sb {};
  // Hard links share device and inode and so match, while a byte-identical copy does not. A path
  // that cannot be examined yields false, so a client command naming a missing file counts as
  // drifted.
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace quillmere::host::doctor::doctor_runtime

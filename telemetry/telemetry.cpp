/*
 * Supplies the clock, random identifiers and private file writes that the telemetry code builds
 * on. Both write paths prepare the parent directory, sweep abandoned temporaries and write a
 * synced temporary beside the destination: write_atomic renames it at once, while stage_file
 * returns a StagedFile that renames on commit or removes the temporary when destroyed. Temporary
 * names carry the pid and a process-wide counter; the counter keeps concurrent writes apart, and
 * the pid lets a later sweep see whose writer is gone.
 */
#include "telemetry/telemetry.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include "common/file.hpp"
#include "common/text.hpp"

namespace quillmere::telemetry {

namespace {

std::atomic<std::uint64_t> g_temp_counter{0};

int chmod_retrying(const fs::path& p, mode_t mode) {
  int rc;
  do {
    rc = ::chmod(p.c_str(), mode);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Writes a temporary through `write_file_synced` and removes it when that
// fails: a failed write leaves nothing behind.
std::expected<void, common::IoError> write_temporary(const fs::path& tmp, std::string_view bytes) {
  auto r = write_file_synced(tmp, bytes);
  if (!r) ::unlink(tmp.c_str());
  return r;
}

// Refuses a bare "x.json", which has no parent, and "dir/", which has no file name, before
// anything is created on disk.
std::expected<fs::path, common::IoError> parent_of(const fs::path& destination) {
  const fs::path parent = destination.parent_path();
  if (parent.empty() || !destination.has_filename())
    return std::unexpected(common::IoError::custom(std::errc::invalid_argument, "path has no parent"));
  return parent;
}

// The process id in a temporary's name (`.<file>.<pid>.<n><suffix>`), when
// the name is one.
std::optional<pid_t> temporary_writer(std::string_view name) {
  if (!name.starts_with('.')) return std::nullopt;
  for (std::string_view suffix : {std::string_view(".tmp"), std::string_view(".staged")}) {
    if (!name.ends_with(suffix)) continue;
    // Parsed from the right because the file name may hold dots itself: ".state.json.4321.7.tmp"
    // loses its suffix, then the counter 7, and leaves 4321 as the pid.
    std::string_view rest = name.substr(0, name.size() - suffix.size());
    const auto counter = rest.rfind('.');
    if (counter == std::string_view::npos || counter + 1 == rest.size() ||
        rest.find_first_not_of("0123456789", counter + 1) != std::string_view::npos)
      return std::nullopt;
    rest = rest.substr(0, counter);
    const auto pid_at = rest.rfind('.');
    if (pid_at == std::string_view::npos || pid_at == 0) return std::nullopt;
    const std::string_view digits = rest.substr(pid_at + 1);
    // Nine digits at most fit a 32-bit pid_t, and they keep stol from throwing on an out-of-range
    // value.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    return static_cast<pid_t>(std::stol(std::string(digits)));
  }
  return std::nullopt;
}

// Removes the temporaries in `dir` whose writer is gone (a run killed between
// its write and its rename): nothing else ever would.
void sweep_dead_temporaries(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto writer = temporary_writer(name);
    // Our own pid is skipped because another thread may be between its write and its rename. Zero
    // is skipped because kill would take it as the whole process group.
    if (!writer || *writer <= 0 || *writer == ::getpid()) continue;
    // Signal 0 only probes. EPERM means the process exists under another user, so nothing but
    // ESRCH counts as gone; a reused pid just delays the removal.
    if (::kill(*writer, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(it->path().c_str());
  }
}

}  // namespace

std::int64_t system_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

fs::path telemetry_dir(const fs::path& config_dir) { return config_dir / "telemetry"; }

std::expected<void, common::IoError> write_file_synced(const fs::path& path, std::string_view bytes) {
  int fd;
  do {
    // A link in the file's place is not followed: its target is not ours.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(common::last_io_error());
  const auto fail = [fd] {
    // Saved before close, which may change errno.
    auto e = common::last_io_error();
    ::close(fd);
    return std::unexpected(e);
  };
  int rc;
  do {
    // The mode given to open applies only to a file it creates, and then through the umask; this
    // sets it on an existing file as well.
    rc = ::fchmod(fd, 0600);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the caller renames the file, or a crash could leave the
  // final name on incomplete contents.
  if (::fsync(fd) != 0) return fail();
  ::close(fd);
  return {};
}

namespace {

// lstat looks at the link itself instead of its target. A directory that does not exist passes, so
// prepare_dir can go on to create it.
std::expected<void, common::IoError> refuse_linked_dir(const fs::path& dir) {
  if (struct stat st {}; ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return std::unexpected(common::IoError::custom(std::errc::too_many_symbolic_link_levels,
                                                   "is a symbolic link; refusing to use it"));
  return {};
}

}  // namespace

std::expected<void, common::IoError> refuse_linked_telemetry_dir(const fs::path& config_dir) {
  return refuse_linked_dir(telemetry_dir(config_dir));
}

std::expected<void, common::IoError> prepare_dir(const fs::path& dir) {
  // The directory is this host's own: a link there would have its target
  // re-moded and written.
  if (auto r = refuse_linked_dir(dir); !r) return r;
  std::error_code ec;
  common::create_private_dirs(dir, ec);
  if (ec) return std::unexpected(common::IoError::from_code(ec));
  // Needed for a directory that already existed, perhaps with a wider mode.
  if (chmod_retrying(dir, 0700) != 0) return std::unexpected(common::last_io_error());
  return {};
}

fs::path temp_path(const fs::path& destination, std::string_view suffix) {
  std::string name = "tmp";
  const std::string file = destination.filename().string();
  // An unusable or non-UTF-8 file name falls back to "tmp", as in ".tmp.4321.7.staged", which
  // temporary_writer still recognises.
  if (!file.empty() && file != "." && file != ".." && common::is_valid_utf8(file)) name = file;
  const std::uint64_t n = g_temp_counter.fetch_add(1);
  return destination.parent_path() /
         ("." + name + "." + std::to_string(::getpid()) + "." + std::to_string(n) + std::string(suffix));
}

std::expected<void, common::IoError> write_atomic(const fs::path& destination, std::string_view bytes) {
  auto parent = parent_of(destination);
  if (!parent) return std::unexpected(parent.error());
  if (auto r = prepare_dir(*parent); !r) return r;
  sweep_dead_temporaries(*parent);
  const fs::path tmp = temp_path(destination, ".tmp");
  if (auto r = write_temporary(tmp, bytes); !r) return r;
  // Both names are in one directory, so the rename replaces the destination in a single step:
  // readers see the old contents or the new. On failure the old file is left as it was.
  if (::rename(tmp.c_str(), destination.c_str()) != 0) {
    auto e = common::last_io_error();
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  return {};
}

StagedFile::StagedFile(fs::path staged, fs::path destination)
    : staged_(std::move(staged)), destination_(std::move(destination)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : staged_(std::move(other.staged_)), destination_(std::move(other.destination_)), committed_(other.committed_) {
  other.committed_ = true;  // the moved-from handle owns nothing
}

StagedFile::~StagedFile() {
  if (!committed_ && !staged_.empty()) ::unlink(staged_.c_str());
}

// On failure committed_ stays false, so the caller may try again, and otherwise the destructor
// removes the staged file.
std::expected<void, common::IoError> StagedFile::commit() {
  if (::rename(staged_.c_str(), destination_.c_str()) != 0) return std::unexpected(common::last_io_error());
  committed_ = true;
  return {};
}

std::expected<StagedFile, common::IoError> stage_file(const fs::path& destination, std::string_view bytes) {
  auto parent = parent_of(destination);
  if (!parent) return std::unexpected(parent.error());
  if (auto r = prepare_dir(*parent); !r) return std::unexpected(r.error());
  struct stat st {};
  // Checked before anything is written, since a rename would replace a symbolic link. A
  // destination that does not exist yet passes.
  if (::lstat(destination.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return std::unexpected(common::IoError::custom(std::errc::file_exists, "destination is not a regular file"));
  sweep_dead_temporaries(*parent);
  const fs::path staged = temp_path(destination, ".staged");
  if (auto r = write_temporary(staged, bytes); !r) return std::unexpected(r.error());
  return StagedFile(staged, destination);
}

// Gives nothing when the kernel source fails, so callers must handle a missing value. The loop
// covers short reads and interruptions.
std::optional<std::uint64_t> random_u64() {
  std::uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  while (got < sizeof v) {
    const ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  return v;
}

std::optional<std::string> random_uuid_v4() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  // Sets the version and variant bits over the random ones: 0xAB in byte 6 becomes 0x4B, and 0xFF
  // in byte 8 becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, the ones
    // is_uuid_v4 checks.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

bool is_uuid_v4(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  // Index 14 is the first digit of byte 6, where random_uuid_v4 puts the version. Hex digits are
  // accepted in either case.
  return t[14] == '4';
}

}  // namespace quillmere::telemetry

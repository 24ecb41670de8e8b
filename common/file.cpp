/*
 * Reads whole regular files, and creates, checks, tightens and locks the owner-only directories
 * and files of a store, turning system errors into IoError values. Most functions open the path
 * first and then judge the descriptor with fstat, so the type and mode that are checked belong to
 * the object later read, re-moded or locked, even if the name changes meanwhile. Calls by path
 * mainly look before creating or explain why an open failed. No state is kept between calls; a
 * descriptor that is returned belongs to the caller.
 */
#include "common/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "common/text.hpp"

namespace quillmere::common {

namespace {

// Passes no mode, so `flags` must not contain O_CREAT. On failure errno is still that of the last
// open, and callers read it before making another call.
int open_retrying(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int fchmod_retrying(int fd, mode_t mode) {
  int rc;
  do {
    rc = ::fchmod(fd, mode);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Closes its descriptor when the scope ends, on error returns too. Copying is deleted because two
// owners would close the same number twice, the second time perhaps after it was reused.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

IoError not_regular() { return IoError::custom(std::errc::invalid_argument, "not a regular file"); }

IoError too_large(std::size_t size, std::size_t limit) {
  return IoError::custom(std::errc::file_too_large, "file is too large (" + std::to_string(size) +
                                                        " bytes; the limit is " + std::to_string(limit) + ")");
}

// Opens `path` for reading without blocking. With `owner_only`, a regular
// file reached without a link is set to 0600 through the checked descriptor.
std::expected<int, IoError> open_regular(const std::filesystem::path& path, bool owner_only, bool follow_links,
                                         struct stat& st) {
  constexpr int kBase = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  // With `owner_only` the first try refuses a link even when links may be followed: ELOOP is how a
  // linked file is told from a direct one, and only the direct one is re-moded.
  int fd = open_retrying(path, kBase | (owner_only || !follow_links ? O_NOFOLLOW : 0));
  bool through_link = false;
  if (fd < 0 && !follow_links && errno == ELOOP)
    return std::unexpected(IoError::custom(std::errc::too_many_symbolic_link_levels, "a symbolic link, not followed"));
  if (fd < 0 && owner_only && errno == ELOOP) {
    // A symbolic link (or a loop of them): read through it, never re-mode it.
    through_link = true;
    fd = open_retrying(path, kBase);
  }
  if (fd < 0) {
    const int err = errno;
    struct stat link {};
    // The open found nothing but the name itself exists, so it is a link whose target is missing.
    if (err == ENOENT && ::lstat(path.c_str(), &link) == 0)
      return std::unexpected(IoError::custom(std::errc::no_such_file_or_directory, "dangling symbolic link"));
    return std::unexpected(IoError::from_errno(err));
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    IoError e = S_ISREG(st.st_mode) ? last_io_error() : S_ISDIR(st.st_mode) ? IoError::from_errno(EISDIR) : not_regular();
    ::close(fd);
    return std::unexpected(e);
  }
  // The mask covers the setuid, setgid and sticky bits too, so 0644 and 04600 both become 0600,
  // while a file already at 0600 is not touched.
  if (owner_only && !through_link && (st.st_mode & 07777) != 0600) fchmod_retrying(fd, 0600);
  return fd;
}

}  // namespace

std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path, ReadOptions options) {
  struct stat st {};
  auto opened = open_regular(path, options.owner_only, options.follow_links, st);
  if (!opened) return std::unexpected(opened.error());
  Fd fd(*opened);
  // The size serves as an early refusal and a reserve hint only. The loop reads to end of file, so
  // a file that reports 0 bytes yet yields data, as many under /proc do, is still read whole and
  // held to the limit.
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size > options.max_bytes) return std::unexpected(too_large(size, options.max_bytes));
  std::string out;
  out.reserve(size);
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_io_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The file may grow while it is read.
    if (out.size() > options.max_bytes) return std::unexpected(too_large(out.size(), options.max_bytes));
  }
  return out;
}

std::expected<std::string, IoError> read_utf8_file(const std::filesystem::path& path, ReadOptions options) {
  auto text = read_whole_file(path, options);
  if (text && !is_valid_utf8(*text))
    return std::unexpected(IoError::custom(std::errc::illegal_byte_sequence, "stream did not contain valid UTF-8"));
  return text;
}

// Works from the top down by recursion: for a/b/c with only a present, the call for c first makes
// b, then c. False with `ec` clear means the directory was already there, so callers must test
// `ec`, not the result.
bool create_private_dirs(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  if (path.empty()) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) ec = std::make_error_code(std::errc::not_a_directory);
    return false;
  }
  const std::filesystem::path parent = path.parent_path();
  // Ends the recursion: a single relative name has an empty parent, and the root is its own
  // parent.
  if (!parent.empty() && parent != path) {
    create_private_dirs(parent, ec);
    if (ec) return false;
  }
  // A umask can only remove bits from 0700, so group and others gain no access before the chmod
  // below. A umask of 0200, for example, leaves 0500 until then.
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int err = errno;
    // Another process may have made it in the meantime.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    ec = std::error_code(err, std::generic_category());
    return false;
  }
  ::chmod(path.c_str(), 0700);  // a umask that takes owner bits away does not count
  return true;
}

std::expected<void, IoError> tighten_dir_to_owner(const std::filesystem::path& path) {
  const int fd = open_retrying(path, O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return {};
    struct stat st {};
    // A directory the owner cannot list is still the owner's to tighten.
    if (err == EACCES && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(last_io_error());
      return {};
    }
    // A link to a directory is left alone; anything else is not a directory.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      // Reached for a link that dangles or names something other than a directory.
      return std::unexpected(IoError::from_errno(ENOTDIR));
    }
    return std::unexpected(IoError::from_errno(err));
  }
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_io_error());
  if ((st.st_mode & 07777) != 0700 && fchmod_retrying(fd, 0700) != 0) return std::unexpected(last_io_error());
  return {};
}

namespace {

// What `st` (of `path` itself, not of what a link names) is not, for a store
// that keeps its own directory at `path`.
std::optional<IoError> not_own_dir(const std::filesystem::path& path, const struct stat& st) {
  const std::string at = path.string();
  // Only lstat can report a link, so `st` must not come from stat. An fstat result serves as well
  // when the descriptor was opened with O_NOFOLLOW.
  if (S_ISLNK(st.st_mode))
    return IoError::custom(std::errc::too_many_symbolic_link_levels,
                           at + " is a symbolic link; the store keeps its own directory there and refuses a link");
  if (!S_ISDIR(st.st_mode)) return IoError::custom(std::errc::not_a_directory, at + " is not a directory");
  // Root is no exception: with effective uid 0, a directory of uid 1000 is refused.
  if (st.st_uid != ::geteuid())
    return IoError::custom(std::errc::operation_not_permitted,
                           at + " belongs to another user (uid " + std::to_string(st.st_uid) +
                               "); the store keeps its own directory there and refuses it");
  return std::nullopt;
}

}  // namespace

std::expected<bool, IoError> own_private_dir(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as absent; a parent that cannot be searched is an error, not a missing
    // directory.
    if (errno == ENOENT) return false;
    IoError e = last_io_error();
    e.message = path.string() + ": " + e.message;
    return std::unexpected(e);
  }
  if (auto e = not_own_dir(path, st)) return std::unexpected(*e);
  return true;
}

std::expected<void, IoError> prepare_private_dir(const std::filesystem::path& path) {
  // For errors that lack the path. Those from own_private_dir and not_own_dir already carry it and
  // are returned as they are, or it would appear twice.
  const auto named = [&](IoError e) {
    e.message = path.string() + ": " + e.message;
    return std::unexpected(e);
  };
  auto there = own_private_dir(path);
  if (!there) return std::unexpected(there.error());
  if (!*there) {
    std::error_code ec;
    // The result is ignored, since false may mean another process made the directory first; the
    // check on the descriptor below decides whether it is acceptable.
    create_private_dirs(path, ec);
    if (ec) return named(IoError::from_code(ec));
  }
  const int fd = open_retrying(path, O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW);
  struct stat st {};
  if (fd < 0) {
    const int err = errno;
    // A directory the owner cannot list is still the owner's to tighten.
    if (err == EACCES && ::lstat(path.c_str(), &st) == 0 && !not_own_dir(path, st)) {
      if (::chmod(path.c_str(), 0700) != 0) return named(last_io_error());
      return {};
    }
    if (::lstat(path.c_str(), &st) == 0)
      if (auto e = not_own_dir(path, st)) return std::unexpected(*e);
    return named(IoError::from_errno(err));
  }
  Fd guard(fd);
  if (::fstat(fd, &st) != 0) return named(last_io_error());
  // Repeats the first check on what was actually opened, as the name may have been replaced since.
  // It must precede the fchmod.
  if (auto e = not_own_dir(path, st)) return std::unexpected(*e);
  if ((st.st_mode & 07777) != 0700 && fchmod_retrying(fd, 0700) != 0) return named(last_io_error());
  return {};
}

std::expected<void, IoError> tighten_file_to_owner(const std::filesystem::path& path) {
  const int fd = open_retrying(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    // ELOOP is what O_NOFOLLOW gives for a link at the name, so a link counts as success.
    if (errno == ENOENT || errno == ELOOP) return {};
    return std::unexpected(last_io_error());
  }
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_io_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(S_ISDIR(st.st_mode) ? IoError::from_errno(EISDIR) : not_regular());
  if ((st.st_mode & 07777) != 0600 && fchmod_retrying(fd, 0600) != 0) return std::unexpected(last_io_error());
  return {};
}

std::expected<int, IoError> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A socket cannot be opened at all (ENXIO): it is what it is, no device.
    const int err = errno;
    struct stat named {};
    // ENXIO also comes from a FIFO opened write-only with no reader, so lstat settles what the
    // name holds.
    if (err == ENXIO && ::lstat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) return std::unexpected(not_regular());
    return std::unexpected(IoError::from_errno(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Taken before the close, which may change errno.
    IoError e = last_io_error();
    ::close(fd);
    return std::unexpected(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(S_ISDIR(st.st_mode) ? IoError::from_errno(EISDIR) : not_regular());
  }
  return fd;
}

bool still_named(int fd, const std::filesystem::path& path) {
  struct stat held {};
  struct stat named {};
  // Inode numbers are unique only within one device, so both are compared. As lstat is used, a
  // link put at the name does not match, even one that leads to the held file; a failed call also
  // gives false.
  return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::expected<int, IoError> lock_regular_file(const std::filesystem::path& path, int flags, mode_t mode,
                                              int operation) {
  for (;;) {
    auto opened = open_regular_file(path, flags, mode);
    if (!opened) return opened;
    const int fd = *opened;
    int rc;
    do rc = ::flock(fd, operation);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      IoError e = last_io_error();
      ::close(fd);
      return std::unexpected(e);
    }
    // Must follow the flock: a holder may remove the file while this call waits, leaving the lock
    // on a nameless inode. The next pass then opens the name afresh, which fails with ENOENT if
    // the file is gone and `flags` lacks O_CREAT.
    if (still_named(fd, path)) return fd;
    // Removed or replaced while this waited: the lock on the old file stands
    // for nothing now.
    ::close(fd);
  }
}

bool entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  // Any lstat failure gives false, an unsearchable parent included.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace quillmere::common

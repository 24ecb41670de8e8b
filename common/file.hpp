#pragma once
// Reading whole files, with the system's error on failure, and the owner-only
// tightening of a store's directory and files.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace quillmere::common {

// Records are small: a file larger than this is refused unless the caller
// passes a limit of its own.
inline constexpr std::size_t kMaxRecordBytes = 4 * 1024 * 1024;

struct ReadOptions {
  std::size_t max_bytes = kMaxRecordBytes;
  // Sets the file to mode 0600 before reading it when it was reached without
  // a symbolic link (the mode of a link's target is never changed).
  bool owner_only = false;
  // False: a symbolic link at the name is refused ("a symbolic link, not
  // followed") rather than read through, for stores whose entries are named
  // by their file (a link would show another entry's record under this name).
  bool follow_links = true;
};

// The whole content of a regular file (EINTR retried). The file is opened
// without blocking, so a FIFO or device never hangs the reader; anything but a
// regular file is refused ("not a regular file"), and so is a file over
// `max_bytes` ("file is too large (N bytes; the limit is M)"). Symbolic links
// are followed unless `follow_links` is false.
std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path, ReadOptions options = {});
// The same, refusing content that is not valid UTF-8 with the error text
// "stream did not contain valid UTF-8".
std::expected<std::string, IoError> read_utf8_file(const std::filesystem::path& path, ReadOptions options = {});

// `std::filesystem::create_directories` for the configuration directory and
// what lies below it: every directory it creates is owner-only (0700,
// whatever the umask); directories that exist keep their mode. True when it
// created `path`; `ec` is set on failure.
bool create_private_dirs(const std::filesystem::path& path, std::error_code& ec);

// A store's own directory, made owner-only: created (0700, missing parents as
// `create_private_dirs` makes them) when absent, then set to 0700 through a
// descriptor that never follows a link. Refused and left as it is, with an
// error that names `path`: a symbolic link at `path` (its target is never
// entered, written or re-moded), anything but a directory, and a directory
// that belongs to another user.
std::expected<void, IoError> prepare_private_dir(const std::filesystem::path& path);
// The checks of `prepare_private_dir`, making and changing nothing: false when
// `path` is absent, true when it is a directory of this user's itself.
std::expected<bool, IoError> own_private_dir(const std::filesystem::path& path);

// Sets a store's directory to 0700 when `path` is a directory itself (not a
// symbolic link to one). Absent: nothing happens and no error. Anything else
// where a directory is expected fails with ENOTDIR and is left unchanged.
std::expected<void, IoError> tighten_dir_to_owner(const std::filesystem::path& path);
// Sets a store's file to 0600 when `path` is a regular file itself. A
// symbolic link is left alone (its target is never re-moded); absent: nothing;
// anything else fails ("not a regular file") and is left unchanged.
std::expected<void, IoError> tighten_file_to_owner(const std::filesystem::path& path);

// Opens a store's own file by descriptor (a lock file for flock, a log it
// appends to): `flags` is the access mode and flags such as O_APPEND, with
// O_CREAT (and O_EXCL) when it may be made with `mode`. The open never waits
// and never follows a link at the name (ELOOP), and the descriptor is
// close-on-exec. Only a regular file is such a file: a FIFO, a socket or a
// device found at the name is refused ("not a regular file"), a directory
// with EISDIR, so nothing planted there hangs the opener or passes for a lock.
std::expected<int, IoError> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode = 0600);

// Whether the file open at `fd` still has the name `path` (the same device
// and inode, and not removed since): a lock taken on a file that was removed
// or replaced while its taker waited excludes nobody who opens the name afresh.
bool still_named(int fd, const std::filesystem::path& path);

// Opens `path` as `open_regular_file` does and takes the flock `operation`
// (LOCK_EX or LOCK_SH, with LOCK_NB not to wait; EINTR retried) on the file
// the name holds once it is locked: a file removed or replaced meanwhile is
// let go and the name's present file opened and locked instead. The
// descriptor, or the error (EWOULDBLOCK while another holds it under LOCK_NB).
std::expected<int, IoError> lock_regular_file(const std::filesystem::path& path, int flags, mode_t mode,
                                              int operation);

// True when `path` itself (not what a link names) exists: a dangling link is
// there, though reading it fails as if it were missing.
bool entry_exists(const std::filesystem::path& path);

}  // namespace quillmere::common

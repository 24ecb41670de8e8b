#pragma once
// Reading whole files, with the system's error on failure, and the owner-only
// tightening of a store's directory and files.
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
};

// The whole content of a regular file (EINTR retried). The file is opened
// without blocking, so a FIFO or device never hangs the reader; anything but a
// regular file is refused ("not a regular file"), and so is a file over
// `max_bytes` ("file is too large (N bytes; the limit is M)"). Symbolic links
// are followed.
std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path, ReadOptions options = {});
// The same, refusing content that is not valid UTF-8 with the error text
// "stream did not contain valid UTF-8".
std::expected<std::string, IoError> read_utf8_file(const std::filesystem::path& path, ReadOptions options = {});

// `std::filesystem::create_directories` for the configuration directory and
// what lies below it: every directory it creates is owner-only (0700,
// whatever the umask); directories that exist keep their mode. True when it
// created `path`; `ec` is set on failure.
bool create_private_dirs(const std::filesystem::path& path, std::error_code& ec);

// Sets a store's directory to 0700 when `path` is a directory itself (not a
// symbolic link to one). Absent: nothing happens and no error. Anything else
// where a directory is expected fails with ENOTDIR and is left unchanged.
std::expected<void, IoError> tighten_dir_to_owner(const std::filesystem::path& path);
// Sets a store's file to 0600 when `path` is a regular file itself. A
// symbolic link is left alone (its target is never re-moded); absent: nothing;
// anything else fails ("not a regular file") and is left unchanged.
std::expected<void, IoError> tighten_file_to_owner(const std::filesystem::path& path);

// True when `path` itself (not what a link names) exists: a dangling link is
// there, though reading it fails as if it were missing.
bool entry_exists(const std::filesystem::path& path);

}  // namespace quillmere::common

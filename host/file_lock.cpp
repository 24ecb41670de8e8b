#include "host/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quillmere::host::file_lock {

std::expected<FileLock, common::IoError> FileLock::acquire(const std::filesystem::path& path, mode_t mode,
                                                          std::string_view lock_failure_prefix) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(common::last_io_error());
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    common::IoError e = common::last_io_error();
    if (!lock_failure_prefix.empty()) e.message = std::string(lock_failure_prefix) + e.message;
    ::close(fd);
    return std::unexpected(e);
  }
  return FileLock(fd);
}

std::expected<FileLock, common::IoError> FileLock::acquire_directory(const std::filesystem::path& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(common::last_io_error());
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    common::IoError e = common::last_io_error();
    ::close(fd);
    return std::unexpected(e);
  }
  return FileLock(fd);
}

std::expected<FileLock, common::IoError> FileLock::try_acquire_shared(const std::filesystem::path& path,
                                                                      mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(common::last_io_error());
  while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    common::IoError e = common::last_io_error();
    ::close(fd);
    return std::unexpected(e);
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

}  // namespace quillmere::host::file_lock

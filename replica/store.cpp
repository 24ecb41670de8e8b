/*
 * Names, locks, counts and deletes the files of a replica store. lock_stores opens a lock file per
 * store through open_store_lock and takes an exclusive flock on it, which lasts as long as the
 * LockFile that owns the descriptor. purge_store takes no lock itself, so a caller that needs to
 * keep others out must hold one first.
 */
#include "replica/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file.hpp"
#include "common/retry_eintr.hpp"
#include "replica/location.hpp"

namespace quillmere::replica {

namespace fs = std::filesystem;
using common::IoError;

namespace {

using common::retry_eintr;

}  // namespace

fs::path store_path(const fs::path& config_dir, std::string_view plugin) {
  return config_dir / "replica" / (std::string(plugin) + ".db");
}

std::array<fs::path, 4> store_files(const fs::path& store) { return location::store_file_family(store); }

// The lock file is not among store_files, so a purge leaves it in place. If it were unlinked while
// held, another process could create and lock a new file of that name, and both would hold a lock.
fs::path store_lock_path(const fs::path& store) { return fs::path(store.string() + ".lock"); }

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed first, or it would leak. Setting the source to -1 then
    // keeps its destructor from closing the one taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

std::expected<LockFile, IoError> open_store_lock(const fs::path& store) {
  const fs::path lock_path = store_lock_path(store);
  const fs::path parent = lock_path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    common::create_private_dirs(parent, ec);
    if (ec) return std::unexpected(IoError::from_code(ec));
    if (retry_eintr([&] { return ::chmod(parent.c_str(), 0700); }) != 0) return std::unexpected(common::last_io_error());
  }
  auto opened = common::open_regular_file(lock_path, O_RDWR | O_CREAT);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  // Owns the descriptor from here on, so the error return below closes it. The file is open but
  // not yet locked.
  LockFile file(fd);
  if (auto t = location::tighten_file_mode(lock_path); !t) return std::unexpected(t.error());
  return file;
}

std::expected<void, IoError> purge_store(const fs::path& store) {
  for (const auto& path : store_files(store)) {
    // A file that is already gone counts as removed. Any other failure stops the loop, and the
    // files after it stay.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) continue;
    return std::unexpected(common::last_io_error());
  }
  return {};
}

std::size_t existing_store_files(const fs::path& store) {
  std::size_t n = 0;
  for (const auto& path : store_files(store)) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) ++n;
  }
  return n;
}

std::expected<HeldStoreLocks, StoreLockFailure> lock_stores(const std::vector<fs::path>& stores) {
  // All or nothing: an early return destroys this and releases the locks taken so far.
  HeldStoreLocks held;
  for (const auto& store : stores) {
    auto file = open_store_lock(store);
    if (!file) return std::unexpected(StoreLockFailure{store, false, file.error()});
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, reported as true in the failure. A
    // store listed twice fails this way too, since its second open conflicts with the first.
    if (retry_eintr([&] { return ::flock(file->fd(), LOCK_EX | LOCK_NB); }) != 0) {
      // Saved at once, because building the failure may run calls that change errno.
      const int err = errno;
      return std::unexpected(StoreLockFailure{store, err == EWOULDBLOCK, IoError::from_errno(err)});
    }
    held.add(std::move(*file));
  }
  return held;
}

}  // namespace quillmere::replica

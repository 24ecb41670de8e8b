/*
 * Resolves paths under the `approval` subdirectory and makes sure that directory exists before a
 * lock is taken or a file is replaced. Locking and writing are separate calls: write_store_file
 * takes no lock of its own, so a caller doing a read-change-write has to hold the result of
 * lock_store across the whole sequence.
 */
#include "host/approval/store_files.hpp"

#include <sys/stat.h>

#include "common/file.hpp"
#include "host/atomic_file.hpp"

namespace quillmere::host::approval::store_files {

namespace fs = std::filesystem;

std::expected<fs::path, common::IoError> ensure_approval_dir(const fs::path& config_dir) {
  const fs::path dir = config_dir / "approval";
  std::error_code ec;
  common::create_private_dirs(dir, ec);
  // Only the creation error is returned. The chmod that follows also narrows a directory that
  // already existed with a wider mode.
  if (ec) return std::unexpected(common::IoError::from_code(ec));
  ::chmod(dir.c_str(), 0700);
  return dir;
}

std::expected<file_lock::FileLock, common::IoError> lock_store(const fs::path& config_dir,
                                                              std::string_view lock_name) {
  auto dir = ensure_approval_dir(config_dir);
  if (!dir) return std::unexpected(dir.error());
  const fs::path path = *dir / lock_name;
  return named_lock(file_lock::FileLock::acquire(path), path);
}

std::expected<file_lock::FileLock, common::IoError> named_lock(std::expected<file_lock::FileLock, common::IoError> held,
                                                               const fs::path& path) {
  // As the profiles' and identities' locks say it: a lock that is no regular
  // file, or cannot be opened, is named.
  if (!held && held.error().message.find(path.string()) == std::string::npos)
    held.error().message = "could not write " + path.string() + ": " + held.error().message;
  // A lock that was acquired passes through unchanged, as does an error already holding the path.
  return held;
}

std::expected<void, common::IoError> write_store_file(const fs::path& config_dir, std::string_view file_name,
                                                      std::string_view text) {
  auto dir = ensure_approval_dir(config_dir);
  if (!dir) return std::unexpected(dir.error());
  return atomic_file::write_atomic(*dir / file_name, text);
}

}  // namespace quillmere::host::approval::store_files

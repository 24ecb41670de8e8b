#pragma once
// The small JSON stores under `<config>/approval/` (learned policies, quiet
// windows): the directory kept private (0700), whole-file atomic replacement
// (a new file is 0600, an existing one keeps its mode), and the exclusive lock
// that serialises each store's read-change-write.
#include <expected>
#include <filesystem>
#include <string_view>

#include "common/error.hpp"
#include "host/file_lock.hpp"

namespace quillmere::host::approval::store_files {

// Creates `<config>/approval` (with parents) and sets it to 0700 (a failure
// of the mode change is ignored).
std::expected<std::filesystem::path, common::IoError> ensure_approval_dir(const std::filesystem::path& config_dir);
// Locks `<config>/approval/<lock_name>`.
std::expected<file_lock::FileLock, common::IoError> lock_store(const std::filesystem::path& config_dir,
                                                              std::string_view lock_name);
// `held`, its failure naming the lock `path` when it does not already
// ("could not write <path>: ...").
std::expected<file_lock::FileLock, common::IoError> named_lock(std::expected<file_lock::FileLock, common::IoError> held,
                                                               const std::filesystem::path& path);
// Replaces `<config>/approval/<file_name>` with `text`.
std::expected<void, common::IoError> write_store_file(const std::filesystem::path& config_dir,
                                                      std::string_view file_name, std::string_view text);

}  // namespace quillmere::host::approval::store_files

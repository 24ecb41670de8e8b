#pragma once
// Private-store placement: refuse cloud-synced folders, directories 0700,
// files 0600.
#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quillmere::replica::location {

struct StoreLocationError {
  enum class Kind { Io, SyncedFolder };
  Kind kind;
  std::filesystem::path path;
  common::IoError io;      // for Io
  std::string provider;    // for SyncedFolder
  std::string text() const;
  std::string_view class_name() const { return kind == Kind::Io ? "io_error" : "synced_dir"; }
};

// The display name of the sync provider whose folder holds `path`, if any.
std::optional<std::string> synced_folder_provider(const std::filesystem::path& path);
// The path with symbolic links resolved as far as it exists; the missing tail
// is appended again as written.
std::filesystem::path canonicalize_lenient(const std::filesystem::path& path);
// `dir` (created, 0700) and the store file `name` in it (created empty when
// missing, 0600). Something other than a regular file at `name` (a symbolic
// link included, dangling or not) is an Io error and keeps its mode.
std::expected<std::filesystem::path, StoreLocationError> prepare_private_store(const std::filesystem::path& dir,
                                                                               std::string_view name);
// Sets a regular file to 0600; a missing path, a symbolic link (never
// followed) or another type is left as it is.
std::expected<void, common::IoError> tighten_file_mode(const std::filesystem::path& path);
std::array<std::filesystem::path, 4> store_file_family(const std::filesystem::path& path);

}  // namespace quillmere::replica::location

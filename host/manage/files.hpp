#pragma once
// The manage plane's file transfer: staging plugin files under
// `manage/staging`, and the private temporary files of configuration import
// and export and statistics export under `manage/tmp`.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "host/manage/server.hpp"

namespace quillmere::host::manage::files {

// True when `path` is absolute and, resolved (symbolic links, `.` and `..`),
// lies inside `<config>/manage/staging` component by component.
bool path_in_staging(const std::filesystem::path& config_dir, std::string_view path);

// A file or directory the plane could not create, write or read.
struct FileError {
  std::string message;
  std::string text() const { return message; }
  std::string_view class_name() const { return "file_io"; }
};

// `<ms>-<pid>`: wall-clock milliseconds (0 before the epoch) and the plane's pid.
std::string unique_suffix(std::int64_t now_ms);
// The first 48 characters, ASCII letters, digits and "-" kept, any other one "_".
std::string sanitize_label(std::string_view text);
// `<config>/manage/tmp`.
std::filesystem::path temp_dir(const std::filesystem::path& config_dir);
// The directory with its missing parents, then mode 0700 on it.
std::expected<void, FileError> create_private_dir(const std::filesystem::path& dir);
// Creates or truncates the file, writes all bytes, sets mode 0600.
std::expected<void, FileError> write_private_file(const std::filesystem::path& path, std::string_view bytes);

using server::Refusal;

struct StageFile {
  std::string relative_path;
  std::string content_b64;
};
struct StageBody {
  std::optional<std::string> label;
  std::vector<StageFile> files;
};

// The normalised relative path, or the refusal's message.
std::expected<std::string, std::string> normalise_relative_path(std::string_view path);
// Validates and decodes every file, then writes the stage (the reply object
// as compact sorted JSON text), or the refusal.
std::expected<std::string, Refusal> stage_files(const std::filesystem::path& config_dir, StageBody body,
                                                std::int64_t now_ms);

}  // namespace quillmere::host::manage::files

namespace quillmere::host::manage::server {

boost::asio::awaitable<Reply> plugin_stage(std::shared_ptr<ManageServerState> state, Peer peer,
                                           std::optional<std::string> authorization, std::string body);
boost::asio::awaitable<Reply> config_import(std::shared_ptr<ManageServerState> state, Peer peer,
                                            std::optional<std::string> authorization, std::string body);
boost::asio::awaitable<Reply> config_export(std::shared_ptr<ManageServerState> state, Peer peer,
                                            std::optional<std::string> authorization, std::string body);
boost::asio::awaitable<Reply> stats_export(std::shared_ptr<ManageServerState> state, Peer peer,
                                           std::optional<std::string> authorization);

}  // namespace quillmere::host::manage::server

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

namespace quillmere::host::http_server {
class Body;
}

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

// The normalised relative path, or the refusal's message.
std::expected<std::string, std::string> normalise_relative_path(std::string_view path);

// Receives a stage request body chunk by chunk, as it comes off the socket:
// the JSON is read incrementally and each file's base64 text is decoded in
// chunks, through one reused buffer, straight into a private temporary file
// under `manage/tmp`. Nothing of the body is kept. Dropping the receiver
// removes its temporary files; `finish` moves them into a new directory
// under `manage/staging`.
//
// The answers are those of a whole-body reader: a body that is not the
// request's JSON shape is "invalid JSON body" whatever else is wrong with
// it; then an empty or too long file list; then the first file (in order)
// with a bad path, bad base64, too many bytes, or bytes past the stage's
// total.
class StageReceiver {
 public:
  StageReceiver(std::filesystem::path config_dir, std::int64_t now_ms);
  ~StageReceiver();
  StageReceiver(const StageReceiver&) = delete;
  StageReceiver& operator=(const StageReceiver&) = delete;

  // Takes the next chunk of the body. False once the body can no longer be
  // well-formed: the rest need not be read.
  bool feed(std::string_view chunk);
  // After the whole body: the stage is written and its reply (compact sorted
  // JSON text) returned, or the refusal. Blocking file work.
  std::expected<std::string, Refusal> finish();
  // The body was not the request's JSON shape (no audit row is written for it).
  bool malformed() const;
  // File entries seen so far.
  std::size_t file_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere::host::manage::files

namespace quillmere::host::manage::server {

// The stage request over a body already read whole.
boost::asio::awaitable<Reply> plugin_stage(std::shared_ptr<ManageServerState> state, Peer peer,
                                           std::optional<std::string> authorization, std::string body);
// The stage request read from the connection: the operator is admitted
// before a byte of the body is read, then the body streams into the stage
// under the plan's cap and one deadline. A reply that leaves the body unread
// closes the connection.
boost::asio::awaitable<Reply> plugin_stage(std::shared_ptr<ManageServerState> state, Peer peer,
                                           std::optional<std::string> authorization, http_server::Body& body,
                                           BodyPlan plan);
boost::asio::awaitable<Reply> config_import(std::shared_ptr<ManageServerState> state, Peer peer,
                                            std::optional<std::string> authorization, std::string body);
boost::asio::awaitable<Reply> config_export(std::shared_ptr<ManageServerState> state, Peer peer,
                                            std::optional<std::string> authorization, std::string body);
boost::asio::awaitable<Reply> stats_export(std::shared_ptr<ManageServerState> state, Peer peer,
                                           std::optional<std::string> authorization);

}  // namespace quillmere::host::manage::server

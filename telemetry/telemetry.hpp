#pragma once
// The telemetry component's shared pieces: its directory, its two file
// writers (atomic replace, and a staged write committed later by a rename),
// the operating system's random source and the wall clock.
//
// The operator's switch (`telemetry/config.toml`, config) reads as on while
// the file sets nothing and no earlier epoch recorded it off; `telemetry off`
// turns it off. Nothing is sent unless an ingest endpoint is configured and
// passes its check (endpoint), and the consent epoch (consent) allows it. A
// serving process counts calls per day (recorder), flushes them to the spool
// (spool) and uploads an anonymous envelope (envelope, ids) through the
// network fetch helper (upload).
// The operator's commands are host/telemetry_cli.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quillmere::telemetry {

namespace fs = std::filesystem;

// Whole seconds since 1970-01-01T00:00:00Z; a reading before 1970 is 0.
using Clock = std::function<std::int64_t()>;
std::int64_t system_now();

// `<config_dir>/telemetry`.
fs::path telemetry_dir(const fs::path& config_dir);

// Creates `dir` and its missing ancestors, then sets `dir` itself to 0700.
// A symbolic link at `dir` is refused.
std::expected<void, common::IoError> prepare_dir(const fs::path& dir);

// Refuses a symbolic link at `<config_dir>/telemetry`: no telemetry file is
// made, written or locked through it (its target is another directory's).
// A missing directory is no error.
std::expected<void, common::IoError> refuse_linked_telemetry_dir(const fs::path& config_dir);

// The temporary name a writer uses next to `destination`:
// ".<file name>.<pid>.<n><suffix>", n from one process-wide counter.
fs::path temp_path(const fs::path& destination, std::string_view suffix);

// Writes the bytes to a fresh 0600 file at `path` (created or truncated, in
// place) and fsyncs it. The file is left as it is on failure.
std::expected<void, common::IoError> write_file_synced(const fs::path& path, std::string_view bytes);

// Replaces `destination` whole: a 0600 temporary file in the same directory
// (set to 0700), fsynced, then renamed over it.
std::expected<void, common::IoError> write_atomic(const fs::path& destination, std::string_view bytes);

// A staged write: the bytes sit beside the destination until `commit`
// renames them onto it. Dropped uncommitted, the staged file is deleted.
class StagedFile {
 public:
  StagedFile(fs::path staged, fs::path destination);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();
  std::expected<void, common::IoError> commit();
  const fs::path& staged() const { return staged_; }
  bool committed() const { return committed_; }

 private:
  fs::path staged_;
  fs::path destination_;
  bool committed_ = false;
};

// Writes the staged file; fails without writing when the destination exists
// and is not a regular file ("destination is not a regular file").
std::expected<StagedFile, common::IoError> stage_file(const fs::path& destination, std::string_view bytes);

// 64 bits from getrandom(2); nothing when the source fails.
std::optional<std::uint64_t> random_u64();
// A fresh version-4 UUID in lower-case hyphenated form; nothing when the
// random source fails.
std::optional<std::string> random_uuid_v4();
// Whether `text` is a hyphenated UUID (either case) whose version nibble is 4.
bool is_uuid_v4(std::string_view text);

}  // namespace quillmere::telemetry

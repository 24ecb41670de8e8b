#pragma once
// The pending spool `telemetry/pending/`: one small JSON delta per recorder
// flush, stamped with the consent epoch, bounded to 31 days and 262144
// bytes; and its readers, which merge the current epoch's deltas.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "telemetry/recorder.hpp"

namespace quillmere::telemetry::spool {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kMaxSpoolBytes = 262144;

struct StampedDelta {
  std::optional<std::string> epoch_id;
  recorder::DayMap days;
};

fs::path pending_dir(const fs::path& config_dir);

// Compact JSON, members and map keys in their fixed order.
std::string encode_delta(const std::optional<std::string>& epoch_id, const recorder::DayMap& days);
// The reading rules: unknown members ignored, missing ones default, a named
// member given twice or a counter that is not a non-negative integer makes
// the document unreadable.
std::optional<StampedDelta> decode_delta(std::string_view bytes);

void write_delta(const fs::path& dir, std::string_view day_key, const recorder::DayMap& days,
                 const std::optional<std::string>& epoch_id);
// The spool's `*.json` files in ascending name order; empty when there is no spool.
std::expected<std::vector<fs::path>, common::IoError> list_pending(const fs::path& dir);
std::optional<std::string> day_of_file(const fs::path& path);
std::uint64_t pending_bytes(const fs::path& dir);
void delete_deltas(const std::vector<fs::path>& paths);
void purge(const fs::path& dir);
void enforce_limits(const fs::path& dir);

struct PendingRead {
  std::vector<fs::path> merged_files;
  recorder::DayMap days;
};

// Merges the current epoch's deltas, deleting those that can never be sent.
PendingRead read_pending(const fs::path& dir);
// The same merge, touching nothing.
recorder::DayMap peek_pending(const fs::path& dir);

}  // namespace quillmere::telemetry::spool

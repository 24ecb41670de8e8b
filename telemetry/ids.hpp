#pragma once
// The anonymous install id, the cadence state and the purge that every
// consent change performs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quillmere::telemetry::ids {

namespace fs = std::filesystem;

struct CadenceState {
  std::optional<std::int64_t> next_attempt_at;
  std::uint64_t discarded_out_of_window_days = 0;
  std::uint64_t discarded_oversized_days = 0;
  bool operator==(const CadenceState&) const = default;
};

fs::path install_id_path(const fs::path& dir);
fs::path cadence_path(const fs::path& dir);

std::optional<std::string> read_install_id(const fs::path& dir);
// The stored id, or a new one just persisted; nothing when persisting fails.
std::optional<std::string> ensure_install_id(const fs::path& dir);

std::string encode_cadence(const CadenceState& state);
std::optional<CadenceState> decode_cadence(std::string_view text);
CadenceState read_cadence(const fs::path& dir);
std::expected<void, common::IoError> write_cadence(const fs::path& dir, const CadenceState& state);
void record_discarded_days(const fs::path& dir, std::uint64_t out_of_window, std::uint64_t oversized);

void purge_install_state(const fs::path& dir);

enum class Presence { Present, Absent };
// Whether the path itself exists (a link at its end is not followed).
std::expected<Presence, common::IoError> file_present(const fs::path& path);

struct PurgeCheck {
  enum class Kind { InstallIdRemains, CadenceStateRemains, PendingRemains, PendingUnlisted, Uninspectable, Clean };
  Kind kind = Kind::Clean;
  std::uint64_t pending = 0;  // PendingRemains
  std::string error;          // Uninspectable
  // The residue text a failed transition warns with.
  std::string residue() const;
};

// Purges the pending spool, the install id and the cadence state, then
// checks that they are gone.
PurgeCheck purge_and_verify(const fs::path& dir);

}  // namespace quillmere::telemetry::ids

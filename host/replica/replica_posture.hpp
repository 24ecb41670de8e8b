#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::host::replica::replica_posture {

enum class ReplicaPosture { Enabled, DisabledBySetting, DisabledByEnv, DisabledSettingsUnreadable };

std::string_view to_string(ReplicaPosture p);
// Fails closed: unreadable settings turn the replica cache off.
ReplicaPosture replica_enabled(const std::filesystem::path& config_dir);

// One store found on disk.
struct StoreEntry {
  std::string plugin;            // the file name without its final `.db`
  std::filesystem::path path;
  std::uint64_t size = 0;        // 0 when the entry's metadata cannot be read
};

// What the `replica` commands show of the cache.
struct ReplicaSnapshot {
  std::filesystem::path dir;     // `<config_dir>/replica`
  std::vector<StoreEntry> stores;  // by plugin id, then path
  bool enabled = false;
  ReplicaPosture posture = ReplicaPosture::Enabled;
};

// The directories that may hold replica stores, in order: `<config_dir>/replica`,
// then `<profile-data>/<profile>/replica` of every profile (plugins run with
// their profile's state root as their configuration directory). A
// `profile-data` that cannot be listed is the error.
std::expected<std::vector<std::filesystem::path>, std::string> replica_dirs(const std::filesystem::path& config_dir);

// The stores of every replica directory and the posture. Never fails: a
// directory that cannot be listed contributes nothing.
ReplicaSnapshot status_snapshot(const std::filesystem::path& config_dir);
// The stores of one directory, by plugin id (a name with the extension `db`).
std::vector<StoreEntry> list_stores(const std::filesystem::path& replica_dir);

// The marker whose existence records that the disclosure was shown.
inline constexpr std::string_view kDisclosureMarker = "replica-disclosure-v1";

// Shows, once per configuration directory and only while the cache is on,
// the warning that the plugins serving `profile_id` may cache client data
// under its replica directory; then writes the marker, whether or not the
// log filter let the warning through. Never fails: a marker that cannot be
// written is a debug record and the disclosure comes again.
void show_disclosure_once(const std::filesystem::path& config_dir, std::string_view profile_id);

}  // namespace quillmere::host::replica::replica_posture

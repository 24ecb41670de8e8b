#pragma once
#include <filesystem>
#include <string_view>

namespace quillmere::host::replica_posture {

enum class ReplicaPosture { Enabled, DisabledBySetting, DisabledByEnv, DisabledSettingsUnreadable };

std::string_view to_string(ReplicaPosture p);
// Fails closed: unreadable settings turn the replica cache off.
ReplicaPosture replica_enabled(const std::filesystem::path& config_dir);

// The marker whose existence records that the disclosure was shown.
inline constexpr std::string_view kDisclosureMarker = "replica-disclosure-v1";

// Shows, once per configuration directory and only while the cache is on,
// the warning that plugins may cache client data; then writes the marker.
// Never fails: a marker that cannot be written is a debug record and the
// disclosure comes again at the next start.
void show_disclosure_once(const std::filesystem::path& config_dir);

}  // namespace quillmere::host::replica_posture

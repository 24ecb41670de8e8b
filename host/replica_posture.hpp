#pragma once
#include <filesystem>
#include <string_view>

namespace quillmere::host::replica_posture {

enum class ReplicaPosture { Enabled, DisabledBySetting, DisabledByEnv, DisabledSettingsUnreadable };

std::string_view to_string(ReplicaPosture p);
// Fails closed: unreadable settings turn the replica cache off.
ReplicaPosture replica_enabled(const std::filesystem::path& config_dir);

}  // namespace quillmere::host::replica_posture

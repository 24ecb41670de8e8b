#include "host/replica_posture.hpp"

#include "common/log.hpp"
#include "host/settings.hpp"
#include "replica/kill_switch.hpp"

namespace quillmere::host::replica_posture {

std::string_view to_string(ReplicaPosture p) {
  switch (p) {
    case ReplicaPosture::Enabled: return "enabled";
    case ReplicaPosture::DisabledBySetting: return "disabled_by_setting";
    case ReplicaPosture::DisabledByEnv: return "disabled_by_env";
    case ReplicaPosture::DisabledSettingsUnreadable: return "disabled_settings_unreadable";
  }
  return "enabled";
}

ReplicaPosture replica_enabled(const std::filesystem::path& config_dir) {
  auto s = settings::load_settings(config_dir);
  if (!s) {
    common::log::warn("quillmere_host::replica_posture",
                      "replica cache disabled: settings could not be read (" + s.error().text() +
                          ") — failing closed on this privacy control until settings load cleanly");
    return ReplicaPosture::DisabledSettingsUnreadable;
  }
  if (!replica::apply_env_kill_switch(true)) return ReplicaPosture::DisabledByEnv;
  if (s->replica && *s->replica == "off") return ReplicaPosture::DisabledBySetting;
  return ReplicaPosture::Enabled;
}

}  // namespace quillmere::host::replica_posture

/*
 * Decides whether the replica cache may be used and warns the user once that it stores client
 * data. The posture is worked out afresh from the settings and the environment on each call, with
 * nothing cached here. The disclosure builds on that answer and keeps its own state on disk, as a
 * marker file in the configuration directory.
 */
#include "host/replica_posture.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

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
  // Tested before the setting, so with both switches off the environment is the reason reported.
  if (!replica::apply_env_kill_switch(true)) return ReplicaPosture::DisabledByEnv;
  // Only the exact text `off` disables; an absent setting or another value such as `OFF` falls
  // through to enabled.
  if (s->replica && *s->replica == "off") return ReplicaPosture::DisabledBySetting;
  return ReplicaPosture::Enabled;
}

void show_disclosure_once(const std::filesystem::path& config_dir) {
  const auto marker = config_dir / kDisclosureMarker;
  // Any kind of file counts; a marker whose metadata cannot be read counts as absent.
  std::error_code ec;
  if (std::filesystem::exists(marker, ec)) return;
  // Leaves no marker while the cache is off, so the warning still appears once it is turned on.
  if (replica_enabled(config_dir) != ReplicaPosture::Enabled) return;
  const auto replica_dir = config_dir / "replica";
  common::log::warn("quillmere_host::replica_posture",
                    "Replica cache (default-ON): plugins may keep a local cache of client data "
                    "(companies/contacts/configurations/device inventory) under " +
                        replica_dir.string() +
                        " — protected by owner-only permissions; enable OS full-disk encryption "
                        "(FileVault/BitLocker). It is never placed in a synced folder. Disable: `quillmere settings set "
                        "replica off` (or QUILLMERE_REPLICA_DISABLED=1). Inspect/erase: `quillmere replica "
                        "status|purge`. Details: the operator guide's Security & privacy page.");
  // Cleared so that an earlier failure's code is not reported as the cause of this one.
  errno = 0;
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  if (out) out << "shown\n";
  // Pushes the buffered text out now, so a failed write shows in the stream state tested next.
  if (out) out.flush();
  if (!out) {
    const int err = errno;
    common::log::debug("quillmere_host::replica_posture",
                       "could not write replica disclosure marker " + marker.string() + ": " +
                           (err ? std::strerror(err) : "write failed"));
  }
}

}  // namespace quillmere::host::replica_posture

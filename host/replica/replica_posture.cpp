/*
 * Decides whether the replica cache may run, finds the store files on disk and shows a one-time
 * notice about the cache. The posture is computed afresh from the settings and the environment on
 * each call, and both the status snapshot and the notice rely on it. The snapshot gathers the
 * stores of several state roots into one sorted list and adds the posture. The notice is tied to a
 * marker file in the configuration directory, which is written only after the warning has been
 * logged.
 */
#include "host/replica/replica_posture.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "common/error.hpp"
#include "common/text.hpp"
#include "host/data_mode.hpp"
#include "host/command_hint.hpp"

#include "common/log.hpp"
#include "host/settings.hpp"
#include "replica/kill_switch.hpp"

namespace quillmere::host::replica::replica_posture {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "quillmere_host::replica_posture";
}  // namespace

std::string_view to_string(ReplicaPosture p) {
  switch (p) {
    case ReplicaPosture::Enabled: return "enabled";
    case ReplicaPosture::DisabledBySetting: return "disabled_by_setting";
    case ReplicaPosture::DisabledByEnv: return "disabled_by_env";
    case ReplicaPosture::DisabledSettingsUnreadable: return "disabled_settings_unreadable";
  }
  return "enabled";
}

// The order of the checks decides which reason is reported. Unreadable settings come first and
// disable the cache whatever the environment says; with both the environment switch and the
// setting off, the environment is named.
ReplicaPosture replica_enabled(const std::filesystem::path& config_dir) {
  auto s = settings::load_settings(config_dir);
  if (!s) {
    common::log::warn(kTarget,
                      "replica cache disabled: settings could not be read (" + s.error().text() +
                          ") — failing closed on this privacy control until settings load cleanly");
    return ReplicaPosture::DisabledSettingsUnreadable;
  }
  if (!quillmere::replica::apply_env_kill_switch(true)) return ReplicaPosture::DisabledByEnv;
  // Only the exact text `off` disables; an unset or different value leaves the cache enabled.
  if (s->replica && *s->replica == "off") return ReplicaPosture::DisabledBySetting;
  return ReplicaPosture::Enabled;
}

// Only builds paths, one per state root, without checking that they exist; list_stores gives an
// empty list for a directory it cannot open.
std::expected<std::vector<fs::path>, std::string> replica_dirs(const fs::path& config_dir) {
  auto roots = data_mode::demo_state_roots(config_dir);
  if (!roots) return std::unexpected(roots.error());
  std::vector<fs::path> dirs;
  for (const auto& root : *roots) dirs.push_back(root / "replica");
  return dirs;
}

std::vector<StoreEntry> list_stores(const fs::path& replica_dir) {
  std::vector<StoreEntry> stores;
  DIR* d = ::opendir(replica_dir.c_str());
  if (d == nullptr) return stores;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    // The extension is what follows the last dot; a name whose only dot
    // opens it (".db") has none.
    const auto dot = name.rfind('.');
    // `psa.db` gives plugin `psa` and `a.b.db` gives `a.b`, while `psa.db-wal` has the extension
    // `db-wal` and is passed over.
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "db") continue;
    const std::string_view plugin = name.substr(0, dot);
    if (!common::is_valid_utf8(plugin)) continue;
    // The name is copied because the view points into the directory entry, which the next readdir
    // may overwrite.
    StoreEntry entry{std::string(plugin), replica_dir / std::string(name), 0};
    struct stat st {};
    // The size is that of the entry itself, not of a link's target. If lstat fails the store is
    // still listed, with size 0.
    if (::lstat(entry.path.c_str(), &st) == 0) entry.size = static_cast<std::uint64_t>(st.st_size);
    stores.push_back(std::move(entry));
  }
  ::closedir(d);
  // readdir promises no order, so sorting makes the listing repeatable.
  std::sort(stores.begin(), stores.end(),
            [](const StoreEntry& a, const StoreEntry& b) { return std::tie(a.plugin, a.path) < std::tie(b.plugin, b.path); });
  return stores;
}

ReplicaSnapshot status_snapshot(const fs::path& config_dir) {
  ReplicaSnapshot snap;
  snap.dir = config_dir / "replica";
  // A profile-data that cannot be listed leaves the configuration directory's own stores.
  auto dirs = replica_dirs(config_dir);
  for (const auto& dir : dirs ? *dirs : std::vector<fs::path>{snap.dir}) {
    auto found = list_stores(dir);
    snap.stores.insert(snap.stores.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  // Each directory's list is sorted, but the joined one is not: psa, rmm from one root followed by
  // psa from another becomes psa, psa, rmm, with the two psa stores ordered by path.
  std::stable_sort(snap.stores.begin(), snap.stores.end(), [](const StoreEntry& a, const StoreEntry& b) {
    return std::tie(a.plugin, a.path) < std::tie(b.plugin, b.path);
  });
  snap.posture = replica_enabled(config_dir);
  // Derived from the posture just stored, not from a second call, so the two fields cannot
  // disagree if the settings change meanwhile.
  snap.enabled = snap.posture == ReplicaPosture::Enabled;
  return snap;
}

void show_disclosure_once(const fs::path& config_dir, std::string_view profile_id) {
  const auto marker = config_dir / kDisclosureMarker;
  // Any kind of file counts; a marker whose metadata cannot be read counts as absent.
  struct stat st {};
  // Checked before the posture, so once the marker exists a call neither loads the settings nor
  // logs their warning.
  if (::stat(marker.c_str(), &st) == 0) return;
  // Returns without writing the marker, so the notice is still due when the cache is later
  // enabled.
  if (replica_enabled(config_dir) != ReplicaPosture::Enabled) return;
  const auto replica_dir = config_dir / "profile-data" / std::string(profile_id) / "replica";
  // Logged before the marker is created: if creating it fails, the notice comes again next time
  // and is not lost.
  common::log::warn(kTarget,
                    "Replica cache (default-ON): plugins may keep a local cache of client data "
                    "(companies/contacts/configurations/device inventory) under " +
                        replica_dir.string() +
                        " \xE2\x80\x94 protected by owner-only permissions; enable OS full-disk encryption "
                        "(FileVault/BitLocker). It is never placed in a synced folder. Disable: `" +
                        command_in(config_dir, "settings set replica off") +
                        "` (or QUILLMERE_REPLICA_DISABLED=1). Inspect/erase: `" +
                        command_in(config_dir, "replica status") + "` / `" + command_in(config_dir, "replica purge") +
                        "`. Details: the operator guide's Security & privacy page.");
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    constexpr std::string_view kShown = "shown\n";
    const ssize_t n = ::write(fd, kShown.data(), kShown.size());
    // A short write sets no errno, so EIO stands in for it. The file exists by then and counts as
    // the marker, since its content is not checked above.
    if (n != static_cast<ssize_t>(kShown.size())) err = n < 0 ? errno : EIO;
    // An earlier write error is kept, being closer to the cause than one from close.
    if (::close(fd) != 0 && err == 0) err = errno;
  }
  // A marker failure is only logged at debug level; the caller gets no sign of it.
  if (err != 0)
    common::log::debug(kTarget, "could not write replica disclosure marker " + marker.string() + ": " +
                                    common::IoError::from_errno(err).text());
}

}  // namespace quillmere::host::replica::replica_posture

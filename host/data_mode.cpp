/*
 * Decides whether an installation serves demo or live data, switches the marker file on and off,
 * and finds or deletes the demo overlays under its state roots. The mode is worked out afresh from
 * the environment and the disk on every call, with nothing cached. The overlay report and the
 * reset both walk the list from demo_state_roots, but the report carries on past a failing root
 * while the reset stops at it.
 */
#include "host/data_mode.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "demo-pack/demo_pack.hpp"
#include "host/atomic_file.hpp"
#include "host/command_hint.hpp"

namespace quillmere::host::data_mode {

std::string_view to_string(DataMode m) { return m == DataMode::demo ? "demo" : "live"; }

std::string_view to_string(DataModeSource s) {
  switch (s) {
    case DataModeSource::env: return "env";
    case DataModeSource::marker: return "marker";
    // The one source whose text differs from its enumerator: def is spelled "default".
    case DataModeSource::def: return "default";
  }
  return "default";
}

DataModeResolution resolve_data_mode(const std::filesystem::path& config_dir) {
  const char* raw = std::getenv("QUILLMERE_DATA_MODE");
  // A value that is not valid UTF-8 is treated like an unset variable, so the marker file decides
  // and nothing is logged.
  if (raw != nullptr && common::is_valid_utf8(raw)) {
    const std::string_view full(raw);
    const std::string_view trimmed = common::trim_unicode_ws(full);
    // Trimming and lowering come first, so " Demo " selects the demo mode.
    const std::string lower = common::ascii_lower(trimmed);
    if (lower == "demo") return {DataMode::demo, DataModeSource::env, std::nullopt};
    if (lower == "live") return {DataMode::live, DataModeSource::env, std::nullopt};
    // An unrecognized word such as "dmeo" gives live mode at once, without a look at the marker,
    // even if that file exists. An empty or blank value skips this branch and leaves the choice to
    // the marker.
    if (!trimmed.empty()) {
      common::log::warn("quillmere_host::data_mode",
                        "unrecognized data mode " + common::debug_quote(trimmed) +
                            "; expected \"demo\" or \"live\". Serving LIVE vendor data. Run `" +
                            command_in(config_dir, "demo status") + "` to see the effective posture.",
                        {{"env", "QUILLMERE_DATA_MODE"}});
      // The caller gets the untrimmed value, while the log line quotes the trimmed one.
      return {DataMode::live, DataModeSource::def, std::string(full)};
    }
  }
  struct stat st {};
  const auto marker = config_dir / kMarkerName;
  // stat follows symbolic links, so a link to a regular file counts as the marker, while a
  // directory of that name does not.
  if (::stat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return {DataMode::demo, DataModeSource::marker, {}};
  return {DataMode::live, DataModeSource::def, std::nullopt};
}

const std::string_view kMarkerText =
    "# Quillmere data mode: demo\n"
    "#\n"
    "# The PRESENCE of this file switches Quillmere to the offline demo dataset\n"
    "# (demo-pack/v1): fictional MSP data, no vendor credentials, no outbound vendor\n"
    "# calls. Nothing in this file is read; only whether it exists.\n"
    "#\n"
    "# Remove it, or run `quillmere demo disable`, to return to live vendor data.\n"
    "# QUILLMERE_DATA_MODE=live in the environment overrides this file for one launch.\n";

namespace {

namespace fs = std::filesystem;

bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

std::expected<bool, common::IoError> write_demo_marker(const fs::path& config_dir) {
  std::error_code ec;
  common::create_private_dirs(config_dir, ec);
  if (ec) return std::unexpected(common::IoError::from_code(ec));
  const fs::path marker = config_dir / kMarkerName;
  // This must be asked before the write, since afterwards the marker is there either way and the
  // result could not tell a change from a repeat.
  const bool existed = is_regular(marker);
  if (auto w = atomic_file::write_atomic(marker, commands_named_in(config_dir, kMarkerText)); !w)
    return std::unexpected(w.error());
  return !existed;
}

std::expected<bool, common::IoError> remove_demo_marker(const fs::path& config_dir) {
  const fs::path marker = config_dir / kMarkerName;
  if (::unlink(marker.c_str()) == 0) return true;
  // A marker that is already gone is a success with nothing changed, which makes disabling
  // repeatable. Other unlink failures are returned as errors.
  if (errno == ENOENT) return false;
  return std::unexpected(common::last_io_error());
}

std::expected<std::vector<fs::path>, std::string> demo_state_roots(const fs::path& config_dir) {
  std::vector<fs::path> roots{config_dir};
  const fs::path pd = config_dir / "profile-data";
  struct stat st {};
  // Without a reachable profile-data directory the configuration directory is the only root, and
  // this is not an error.
  if (::stat(pd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return roots;
  auto fail = [&](int err) { return std::unexpected("could not read " + pd.string() + ": " + os_text(err)); };
  DIR* d = ::opendir(pd.c_str());
  if (d == nullptr) return fail(errno);
  std::vector<fs::path> found;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      // Saved before closedir, which may overwrite errno.
      const int err = errno;
      ::closedir(d);
      if (err != 0) return fail(err);
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const fs::path full = pd / std::string(name);
    struct stat es {};
    // Plain files are left out, as are entries that stat cannot query; a link to a directory is
    // kept.
    if (::stat(full.c_str(), &es) == 0 && S_ISDIR(es.st_mode)) found.push_back(full);
  }
  // Directory order is unspecified, so the profiles are sorted on their own and then appended,
  // which keeps the configuration directory first.
  std::sort(found.begin(), found.end());
  roots.insert(roots.end(), found.begin(), found.end());
  return roots;
}

DemoOverlayReport demo_overlay_report(const fs::path& config_dir) {
  DemoOverlayReport report;
  std::vector<fs::path> roots;
  if (auto r = demo_state_roots(config_dir)) {
    roots = std::move(*r);
  } else {
    // When the roots cannot be listed, the report still covers the configuration directory and
    // carries the listing error.
    roots = {config_dir};
    report.error = r.error();
  }
  for (const auto& root : roots) {
    auto ids = demo_pack::list_overlays(root);
    if (!ids) {
      // Only the first error is kept, and the remaining roots are still examined, so plugins and
      // roots may be filled alongside an error.
      if (!report.error) report.error = ids.error().text();
      continue;
    }
    if (ids->empty()) continue;
    for (auto& id : *ids)
      if (std::find(report.plugins.begin(), report.plugins.end(), id) == report.plugins.end())
        report.plugins.push_back(id);
    report.roots.push_back(root);
  }
  std::sort(report.plugins.begin(), report.plugins.end());
  return report;
}

std::vector<std::string> demo_state_dirs(const DemoOverlayReport& report) {
  std::vector<std::string> dirs;
  for (const auto& root : report.roots) dirs.push_back(demo_pack::state_dir(root).string());
  return dirs;
}

std::expected<std::vector<std::string>, std::string> reset_demo_state(const fs::path& config_dir) {
  auto roots = demo_state_roots(config_dir);
  // If the roots cannot be listed, nothing is deleted.
  if (!roots) return std::unexpected(roots.error());
  std::vector<std::string> cleared;
  for (const auto& root : *roots) {
    auto ids = demo_pack::reset_overlays(root);
    // Roots handled before the failing one stay cleared, but their ids are not returned.
    if (!ids) return std::unexpected(ids.error().text());
    // The same slice can have an overlay under several roots: "psa" in two profiles is reported
    // once.
    for (auto& id : *ids)
      if (std::find(cleared.begin(), cleared.end(), id) == cleared.end()) cleared.push_back(id);
  }
  std::sort(cleared.begin(), cleared.end());
  return cleared;
}

}  // namespace quillmere::host::data_mode

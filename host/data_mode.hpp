#pragma once
// The data mode of an installation: live vendor systems, or the embedded
// fictional dataset (demo-pack/). The environment variable
// QUILLMERE_DATA_MODE (`demo` or `live`, for one launch) wins over the marker
// file `data-mode.demo` in the configuration directory, whose presence as a
// regular file alone turns the demo mode on. In demo mode the loader starts
// plugins with QUILLMERE_DATA_MODE=demo, and the demo plugins `psa` and `rmm`
// (plugins/demo/) serve the pack's slices instead of calling a vendor.
//
// Demo writes never touch the pack: each is kept in an overlay
// `demo-state/<slice>.json` under a state root (the configuration directory
// and every `profile-data/<profile>/`), a whole document rewritten by rename
// under the root's `demo-state/.demo-state.lock`. This module finds the
// overlays across all roots and deletes them (`demo reset`, under the same
// lock); reading and writing them is the pack's slice store.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quillmere::host::data_mode {

enum class DataMode { live, demo };
enum class DataModeSource { env, marker, def };

struct DataModeResolution {
  DataMode mode = DataMode::live;
  DataModeSource source = DataModeSource::def;
  std::optional<std::string> ignored_env_value;
};

std::string_view to_string(DataMode m);
std::string_view to_string(DataModeSource s);  // "env", "marker", "default"
inline constexpr std::string_view kMarkerName = "data-mode.demo";
DataModeResolution resolve_data_mode(const std::filesystem::path& config_dir);

// The marker's text, its command line named as this program names it; only
// the marker's presence as a regular file matters.
extern const std::string_view kMarkerText;

// Writes the marker (creating the configuration directory): true when it was
// not a regular file before.
std::expected<bool, common::IoError> write_demo_marker(const std::filesystem::path& config_dir);
// Deletes the marker: true when a file was deleted, false when there was none.
std::expected<bool, common::IoError> remove_demo_marker(const std::filesystem::path& config_dir);

// The state roots that may hold demo write state: the configuration directory,
// then every directory under `profile-data`, sorted by path. The error is the
// text "could not read <profile-data>: <reason>".
std::expected<std::vector<std::filesystem::path>, std::string> demo_state_roots(
    const std::filesystem::path& config_dir);

// Which slices have demo write state on disk across all state roots.
struct DemoOverlayReport {
  std::vector<std::string> plugins;              // unique, ascending
  std::vector<std::filesystem::path> roots;      // roots holding an overlay, in root order
  std::optional<std::string> error;              // the first failure met
};
DemoOverlayReport demo_overlay_report(const std::filesystem::path& config_dir);
// The demo state directory text of each of the report's roots.
std::vector<std::string> demo_state_dirs(const DemoOverlayReport& report);
// Deletes the overlays under every state root: the ids deleted under any
// root, unique and ascending; the first failure ends it.
std::expected<std::vector<std::string>, std::string> reset_demo_state(const std::filesystem::path& config_dir);

}  // namespace quillmere::host::data_mode

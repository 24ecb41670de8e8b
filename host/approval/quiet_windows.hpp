#pragma once
// Quiet windows: short operator-armed periods in which gated calls of one
// profile (optionally one identity, plugin or plugin action) are approved
// without a ceremony. They live in `<config>/approval/quiet_windows.json`;
// arming, pruning and clearing hold an exclusive lock on
// `approval/.quiet_windows.lock` and replace the file atomically, so a clear
// never races an arm into a window that comes back; the gate reads without a
// lock. Times are whole Unix seconds passed in by the caller.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/error.hpp"
#include "host/approval/policy.hpp"

namespace quillmere::host::approval {

struct QuietWindow {
  std::string id;
  std::string profile_id;
  std::optional<std::string> identity_id;
  std::optional<std::string> plugin;
  std::optional<std::string> action;
  std::int64_t expires_at = 0;
  std::int64_t armed_at = 0;
  std::uint32_t minutes = 0;
  // The tools the window covered when armed, each with what it was then
  // (`given_for`); it approves only those, while they are no riskier. Nothing
  // in a window armed before windows kept it.
  std::optional<std::map<std::string, ToolSubject>> given_for;
  bool operator==(const QuietWindow&) const = default;
};

std::filesystem::path quiet_windows_path(const std::filesystem::path& config_dir);

// Missing file: empty. Unparsable: invalid-data "quiet_windows.json: {}".
std::expected<std::vector<QuietWindow>, common::IoError> load_quiet_windows(const std::filesystem::path& config_dir);
std::expected<void, common::IoError> write_quiet_windows(const std::filesystem::path& config_dir,
                                                         const std::vector<QuietWindow>& windows);
bool match_quiet_window(const QuietWindow& window, std::int64_t now, std::string_view profile_id,
                        std::optional<std::string_view> identity_id, std::string_view plugin,
                        std::string_view action);
std::vector<QuietWindow> list_quiet_windows(const std::vector<QuietWindow>& windows, std::int64_t now);
std::expected<std::size_t, common::IoError> prune_quiet_windows(const std::filesystem::path& config_dir,
                                                                std::int64_t now);
std::expected<QuietWindow, common::IoError> arm_quiet_window(const std::filesystem::path& config_dir,
                                                             std::string_view profile_id,
                                                             std::optional<std::string_view> identity_id,
                                                             std::optional<std::string_view> plugin,
                                                             std::optional<std::string_view> action,
                                                             std::uint32_t minutes, std::int64_t now);
// Removes the windows with that id, or all; always rewrites the file.
std::expected<std::size_t, common::IoError> clear_quiet_windows(const std::filesystem::path& config_dir,
                                                                std::optional<std::string_view> window_id);
// Removes the windows that `pick` chooses and answers how many; nothing is
// written (or created) when there are none.
std::expected<std::size_t, common::IoError> clear_quiet_windows_if(
    const std::filesystem::path& config_dir, const std::function<bool(const QuietWindow&)>& pick);
// The window's JSON object as in the file.
boost::json::object quiet_window_row(const QuietWindow& window);

}  // namespace quillmere::host::approval

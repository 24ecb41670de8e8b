#pragma once
// `quillmere doctor --profile <id>` and `quillmere doctor --all-profiles`: the
// posture of one agent profile, or of every profile in the store, in place of
// the doctor report. Which allowlisted plugins the profile would serve, whether
// each has credentials stored for it (presence only, never a value), the
// approval configuration in force for it, and the demo data mode. Computed
// from local state alone: no vendor is contacted and no plugin is started. A
// profile that cannot be resolved or may not be served fails closed with its
// error class and exit status 1.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/error.hpp"
#include "host/doctor/doctor_runtime.hpp"
#include "host/profile/profile.hpp"

namespace quillmere::host::doctor::doctor_profile {

namespace fs = std::filesystem;

// An exit status (0 healthy, 1 refused or unhealthy), or the failed write.
using RunResult = std::expected<int, common::IoError>;

// ---- the commands ------------------------------------------------------------------------------------------

// `doctor --profile <id>`: the view of one profile, `out` standard output and
// `err` standard error.
RunResult report_profile(const fs::path& config_dir, std::string_view profile_id, bool json, std::ostream& out,
                         std::ostream& err);
// `doctor --all-profiles`: every profile of the store, in id order.
RunResult run(const fs::path& config_dir, bool json, std::ostream& out, std::ostream& err);

// ---- what the view knows -----------------------------------------------------------------------------------

enum class CredentialPosture { configured, presence_only, malformed, missing, unavailable };
// "configured", "presence_only", "malformed", "missing", "unavailable".
std::string_view posture_word(CredentialPosture posture);

struct CredentialState {
  CredentialPosture posture = CredentialPosture::missing;
  std::string reason;  // unavailable: why the read failed; never shown
  // unavailable: the credential lock's own refusal (its path and what to do), shown.
  std::string lock_refusal;
};

struct PluginPostureRow {
  std::string id;  // as written in the allowlist
  bool installed = false;
  bool enabled = false;
  bool effective = false;  // installed, enabled and loadable: the profile would load it
  bool config_eligible = false;
  CredentialState credential;
  std::optional<std::string> drift;  // why it is not effective
  std::optional<std::string> amber;  // why an effective plugin still serves nothing
};

struct ProfilePosture {
  std::string id;
  std::optional<std::string> display_name;
  std::vector<PluginPostureRow> plugins;  // allowlist order
  // Every row effective (an empty allowlist is healthy); amber notes do not count.
  bool healthy() const;
};

// Where a setting in force for the profile comes from.
inline constexpr std::string_view kSourceOverlay = "overlay";
inline constexpr std::string_view kSourceGlobal = "global";
inline constexpr std::string_view kSourceCorrupt = "fail_closed_corrupt_overlay";

struct ApprovalPosture {
  std::string state;  // "unconfigured", "explicit_off", "configured", "configured_file_missing"
  std::optional<std::string> mode;
  std::optional<std::string> provider;
  std::string remote_write;  // "propose" or "off"
  bool allow_desktop_for_intense = false;
  std::string mode_source;
  std::string provider_source;
  std::string remote_write_source;
  std::string allow_desktop_for_intense_source;
  fs::path overlay_path;
  bool overlay_present = false;
  bool overlay_corrupt = false;
  std::size_t phone_count = 0;  // paired devices bound to the profile, not revoked
};

struct ApprovalDefaults {
  std::string state;
  std::optional<std::string> mode;
  std::optional<std::string> provider;
  std::string remote_write;
  bool allow_desktop_for_intense = false;
};

// The profile resolved by id with the serve gate applied, and its plugin rows.
std::expected<ProfilePosture, profile::ResolveError> build_posture(const fs::path& config_dir,
                                                                   std::string_view profile_id);
ApprovalPosture approval_posture(const fs::path& config_dir, std::string_view profile_id);
ApprovalDefaults approval_defaults(const fs::path& config_dir);

std::string_view resolve_error_class(const profile::ResolveError& error);
std::string_view profile_error_class(const profile::ProfileError& error);

// ---- rendering ---------------------------------------------------------------------------------------------

boost::json::object posture_json(const ProfilePosture& posture, const ApprovalPosture& approval);
boost::json::object approval_posture_json(const ApprovalPosture& approval);
boost::json::object approval_defaults_json(const ApprovalDefaults& defaults);
void render_approval_posture(const ApprovalPosture& approval, std::ostream& out);
void render_approval_defaults(const ApprovalDefaults& defaults, std::ostream& out);
// One profile: its text block, or under `json` its object as one line. The
// defaults and the demo state are given by `--profile` only.
void render_profile(const ProfilePosture& posture, const ApprovalPosture& approval, const ApprovalDefaults* defaults,
                    const doctor::doctor_runtime::DemoModeState* demo, bool json, std::ostream& out);
// A profile store that cannot be opened or listed: exit status 1.
RunResult report_store_error(const profile::ProfileError& error, bool json, std::ostream& out, std::ostream& err);

}  // namespace quillmere::host::doctor::doctor_profile

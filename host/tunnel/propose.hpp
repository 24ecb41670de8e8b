#pragma once
// The remote write posture and its approver requirement: the top-level
// `remote_write` key of approval.toml, which admits remote write proposals
// when it is "propose", its writer, and the check that a paired phone is
// there to decide those proposals (mobile_app the active provider, at least
// one device that is not revoked).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::host::tunnel::propose {

// True exactly when approval.toml in `config_dir` has the top-level string
// `remote_write = "propose"`; false when the file is missing, unreadable or
// does not parse.
bool remote_write_is_propose(const std::filesystem::path& config_dir);

// Sets the top-level `remote_write` of approval.toml to "propose" or "off",
// keeping every other key, comment and the layout, and reads it back. A
// missing file is created holding only the key, except for "off", which a
// missing file already means: nothing is written then. An existing file that
// cannot be read or is not TOML is left alone and refused. The edit holds
// the policy writers' lock, so it never undoes another policy change.
std::expected<void, std::string> set_remote_write_posture(const std::filesystem::path& config_dir, bool propose);

// Whether a phone can decide remote proposals for a profile (or the install).
struct MobileApproverStatus {
  std::optional<std::string> profile_id;  // as passed
  bool mobile_app_active = false;         // configured mode whose provider is mobile_app
  std::uint64_t active_devices = 0;       // paired and not revoked (of the profile, when given)
  bool ready() const { return mobile_app_active && active_devices >= 1; }
};

// Judges the effective policy of the profile (an absent or blank profile:
// the install's) and counts the devices of mobile_app/devices.json. Never
// fails and writes nothing: an unreadable registry counts no devices.
MobileApproverStatus assess_mobile_approver(const std::filesystem::path& config_dir,
                                            std::optional<std::string_view> profile_id);

// The refusal text for a status that is not ready; empty for a ready one.
std::string mobile_approver_missing_message(const MobileApproverStatus& status);

// The assessment when a phone is ready to decide, else its refusal text.
std::expected<MobileApproverStatus, std::string> require_mobile_approver(const std::filesystem::path& config_dir,
                                                                         std::optional<std::string_view> profile_id);

}  // namespace quillmere::host::tunnel::propose

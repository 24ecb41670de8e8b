#pragma once
// The account handlers of the user plane: the account record, the person
// fields and avatar picture, the password, the TOTP second factor and the
// stored passkey of the signed-in identity.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "host/user_plane/bodies.hpp"
#include "host/user_plane/user_plane.hpp"

namespace quillmere::host::user_plane {

// The account record of GET /v1/user/me.
struct MeView {
  std::string identity_id;
  std::optional<std::string> display_name;
  std::string kind;  // "human" or "agent"
  std::string primary_email;
  std::string avatar_rel;
  std::string locale;
  std::string timezone;
  std::optional<std::string> profile_id;  // the pin, trimmed; nothing when blank
  bool has_password = false;
  bool must_change_password = false;
  bool totp_enrolled = false;
  bool passkey_enrolled = false;
};

// The record as its JSON object, keys in the record's own order (`auth`
// holding the four sign-in facts and `has_2fa`, then `approval_method`).
boost::json::value me_json(const MeView& me);

std::expected<MeView, UserPlaneError> get_me(const std::filesystem::path& config_dir, std::string_view identity_id);
// Checks every present field in order, writes the avatar picture, saves the
// identity and answers the fresh record (`me_json`).
JsonResult patch_me(const std::filesystem::path& config_dir, std::string_view identity_id, const PatchMeBody& body);
std::expected<AvatarBytes, UserPlaneError> get_avatar(const std::filesystem::path& config_dir,
                                                      std::string_view identity_id);
JsonResult change_password(const std::filesystem::path& config_dir, std::string_view identity_id,
                           const ChangePasswordBody& body);
JsonResult enroll_totp(const std::filesystem::path& config_dir, std::string_view identity_id);
JsonResult reset_totp(const std::filesystem::path& config_dir, std::string_view identity_id);
JsonResult clear_passkey(const std::filesystem::path& config_dir, std::string_view identity_id);

}  // namespace quillmere::host::user_plane

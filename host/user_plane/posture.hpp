#pragma once
// The approval posture of the signed-in identity's pinned profile: read it,
// and change it (tightening is free, loosening needs a signature of one of the
// person's enrolled devices over the ceremony text).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "host/user_plane/bodies.hpp"
#include "host/user_plane/user_plane.hpp"

namespace quillmere::host::user_plane {

JsonResult get_posture(const std::filesystem::path& config_dir, std::string_view identity_id);
JsonResult put_posture(const std::filesystem::path& config_dir, std::string_view identity_id,
                       const PatchPostureBody& body);

// "quillmere-posture-loosen-v1\n{identity}\n{profile}\n{device}\n{signed_at}\n{digest}".
std::string posture_loosen_payload(std::string_view identity_id, std::string_view profile_id,
                                   std::string_view device_id, std::int64_t signed_at, std::string_view patch_digest);

}  // namespace quillmere::host::user_plane

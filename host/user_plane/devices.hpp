#pragma once
// The approval devices bound to the signed-in identity: list, revoke, and
// send one a harmless test request through the mobile approval store.
#include <filesystem>
#include <string_view>

#include "host/user_plane/user_plane.hpp"

namespace quillmere::host::user_plane {

JsonResult list_devices(const std::filesystem::path& config_dir, std::string_view identity_id);
JsonResult delete_device(const std::filesystem::path& config_dir, std::string_view identity_id,
                         std::string_view device_id);
JsonResult device_smoke_test(const std::filesystem::path& config_dir, std::string_view identity_id,
                             std::string_view device_id);

}  // namespace quillmere::host::user_plane

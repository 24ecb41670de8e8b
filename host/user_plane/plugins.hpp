#pragma once
// The plugins of the signed-in identity's pinned profile and the credentials
// stored for them (key names only; values never leave the store).
#include <filesystem>
#include <string_view>

#include "host/user_plane/bodies.hpp"
#include "host/user_plane/user_plane.hpp"

namespace quillmere::host::user_plane {

JsonResult list_plugins(const std::filesystem::path& config_dir, std::string_view identity_id);
JsonResult put_plugin_credentials(const std::filesystem::path& config_dir, std::string_view identity_id,
                                  std::string_view plugin_id, const PutCredentialsBody& body);

}  // namespace quillmere::host::user_plane

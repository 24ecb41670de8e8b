#pragma once
// Remembered approvals of the signed-in identity, the decided mobile
// approvals of its pinned profile, and the connect recipe for its MCP clients.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "host/user_plane/bodies.hpp"
#include "host/user_plane/user_plane.hpp"

namespace quillmere::host::user_plane {

JsonResult list_policies(const std::filesystem::path& config_dir, std::string_view identity_id);
JsonResult remember_policy(const std::filesystem::path& config_dir, std::string_view identity_id,
                           const RememberToolBody& body);
JsonResult delete_policy(const std::filesystem::path& config_dir, std::string_view identity_id,
                         std::string_view policy_id);
// The router asks for 50 entries.
JsonResult activity(const std::filesystem::path& config_dir, std::string_view identity_id, std::size_t limit);
JsonResult connect_recipe(const std::filesystem::path& config_dir, std::string_view identity_id);

}  // namespace quillmere::host::user_plane

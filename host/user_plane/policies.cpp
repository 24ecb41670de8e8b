#include "host/user_plane/policies.hpp"

namespace quillmere::host::user_plane {

namespace {
// Stand-in until the handlers land: every route answers 503.
UserPlaneError not_built() { return UserPlaneError::unavailable("not available in this build yet"); }
}  // namespace

JsonResult list_policies(const std::filesystem::path&, std::string_view) { return std::unexpected(not_built()); }
JsonResult remember_policy(const std::filesystem::path&, std::string_view, const RememberToolBody&) {
  return std::unexpected(not_built());
}
JsonResult delete_policy(const std::filesystem::path&, std::string_view, std::string_view) {
  return std::unexpected(not_built());
}
JsonResult activity(const std::filesystem::path&, std::string_view, std::size_t) {
  return std::unexpected(not_built());
}
JsonResult connect_recipe(const std::filesystem::path&, std::string_view) { return std::unexpected(not_built()); }

}  // namespace quillmere::host::user_plane

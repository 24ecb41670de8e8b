#include "host/user_plane/plugins.hpp"

namespace quillmere::host::user_plane {

namespace {
// Stand-in until the handlers land: every route answers 503.
UserPlaneError not_built() { return UserPlaneError::unavailable("not available in this build yet"); }
}  // namespace

JsonResult list_plugins(const std::filesystem::path&, std::string_view) { return std::unexpected(not_built()); }
JsonResult put_plugin_credentials(const std::filesystem::path&, std::string_view, std::string_view,
                                  const PutCredentialsBody&) {
  return std::unexpected(not_built());
}

}  // namespace quillmere::host::user_plane

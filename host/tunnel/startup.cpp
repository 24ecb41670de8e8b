// The tunnel's serve mode: loading the served profile into a host context.
#include "host/tunnel/startup.hpp"

#include "host/context.hpp"

namespace quillmere::host::tunnel {

namespace fs = std::filesystem;

std::expected<LoadedTunnelProfile, RemoteStartError> load_remote_profile(const fs::path& config_dir,
                                                                        std::string_view profile_id,
                                                                        const std::vector<RemoteVerifyKey>& keys) {
  auto serving = load_serving_profile(config_dir, profile_id, keys);
  if (!serving) return std::unexpected(serving.error());
  LoadedTunnelProfile loaded;
  loaded.context = context::HostContext::build(config_dir, serving->profile, context::system_clock());
  // Before the context is shared: no call may see a tunnel context without
  // its remote ceiling.
  loaded.context->remote_policy = context_policy(serving->policy);
  loaded.serving = std::move(*serving);
  return loaded;
}

}  // namespace quillmere::host::tunnel

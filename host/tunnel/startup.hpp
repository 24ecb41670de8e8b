#pragma once
// The tunnel's serve mode: the profile it serves with a host context bound to
// the verified policy. Log target: `quillmere_host::tunnel`.
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "host/tunnel/tunnel.hpp"

namespace quillmere::host::tunnel {

// The serving profile and the host context built for it, which holds the
// verified policy from before it is shared with anything.
struct LoadedTunnelProfile {
  RemoteServingProfile serving;
  std::shared_ptr<context::HostContext> context;
};

// `load_serving_profile`, then `HostContext::build` for the profile with the
// policy stored in the context right away.
std::expected<LoadedTunnelProfile, RemoteStartError> load_remote_profile(
    const std::filesystem::path& config_dir, std::string_view profile_id,
    const std::vector<RemoteVerifyKey>& verify_keys);

}  // namespace quillmere::host::tunnel

#pragma once
// What the operator's `transport gateway` verbs do to `gateway.toml`:
// switch the gateway on, add or replace a worker route, remove one, and
// derive the pairing base URL that `status` shows. The verbs other than
// `serve` (`status`, `enable`, `set-worker`, `remove-worker`, `reconcile`)
// are parsed in host/gateway/gateway_cli and run by host/http_transport/http_transport_gateway on
// these operations.
//
// Every change validates its inputs first, then edits the file through
// `update_gateway_config` (one read-modify-write under the file's lock), so a
// reconcile running in the serving gateway cannot write back rows it read
// before the command saved. Nothing is written when an operation fails.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/gateway/config.hpp"

namespace quillmere::host::gateway::server {

// Enabled, with `auth_mode` (Bundled stored as LocalOauth), the issuer
// (checked; derived from the audience for LocalOauth when blank; trailing
// `/` removed for LocalOauth, kept for Oidc), the trimmed audience and the
// port when given (the file's otherwise). Rows and schema stay. The saved
// record. InvalidAudience, InvalidPort (port 0), InvalidIssuer, or the
// load/save error.
std::expected<GatewayConfig, GatewayConfigError> enable_gateway(const std::filesystem::path& config_dir,
                                                               GatewayAuthMode auth_mode, std::string_view issuer,
                                                               std::string_view audience,
                                                               std::optional<std::uint16_t> port);

// Upserts the row of the trimmed profile id (the first matching row is
// replaced where it stands, else one is appended) with the trimmed upstream.
// EmptyProfileId, InvalidUpstream, or the load/save error.
std::expected<GatewayConfig, GatewayConfigError> set_worker(const std::filesystem::path& config_dir,
                                                           std::string_view profile_id, std::string_view upstream);

// Removes every row of the trimmed profile id. EmptyProfileId, NoWorkerRoute
// (nothing written), or the load/save error.
std::expected<GatewayConfig, GatewayConfigError> remove_worker(const std::filesystem::path& config_dir,
                                                              std::string_view profile_id);

// The base URL a phone pairs against: `<scheme>://<authority>` of the issuer
// (else of the audience) of an enabled gateway; nothing when disabled, when
// neither is an http(s) URL, or when the host is a loopback name.
std::optional<std::string> gateway_status(const GatewayConfig& config);

}  // namespace quillmere::host::gateway::server

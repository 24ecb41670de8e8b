/*
 * Edits the gateway's stored configuration and derives the base URL to pair against from a loaded
 * one. The three editing operations trim and check their arguments first, then pass a callback to
 * `update_gateway_config`, which applies it to the record and returns the saved result. The
 * callback's bool tells whether there is a change to keep. `gateway_status` works only on the
 * record it is given and touches no file.
 */
#include "host/gateway/commands.hpp"

#include "common/text.hpp"
#include "host/gateway/server.hpp"

namespace quillmere::host::gateway::server {

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view text) { return common::trim_unicode_ws(text); }

// The part of `url` after its `scheme://` up to the first `/` (or the end).
std::string_view authority_after(std::string_view url, std::size_t scheme_len) {
  // `url` must be at least `scheme_len` long, or `substr` throws `std::out_of_range`; callers test
  // for the scheme prefix first.
  std::string_view rest = url.substr(scheme_len);
  return rest.substr(0, rest.find('/'));
}

// Non-empty, valid UTF-8 and free of white space (ASCII or Unicode): the
// authority test of `is_https_issuer`, applied to a bare authority.
bool plain_authority(std::string_view authority) {
  return is_https_issuer("https://" + std::string(authority));
}

// The result is a view into the caller's text, and text made up of slashes alone becomes empty.
std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Expects `issuer` and `audience` already trimmed; any mode other than Oidc follows the local
// rules below.
std::expected<std::string, GatewayConfigError> issuer_for(GatewayAuthMode mode, std::string_view issuer,
                                                          std::string_view audience) {
  const auto invalid = std::unexpected(GatewayConfigError::of(GatewayConfigError::Kind::InvalidIssuer));
  if (mode == GatewayAuthMode::Oidc) {
    // OIDC compares issuer identifiers exactly, so a trailing slash is part of the name and must
    // survive.
    if (!is_https_issuer(issuer)) return invalid;
    return std::string(issuer);
  }
  if (issuer.empty()) {
    // No issuer was given: it is the audience's https origin, so what is
    // refused is the audience.
    const auto no_origin = std::unexpected(GatewayConfigError::audience_without_https_origin());
    if (!audience.starts_with("https://")) return no_origin;
    const std::string_view host = trim(authority_after(audience, 8));
    if (!plain_authority(host)) return no_origin;
    return "https://" + std::string(host);
  }
  if (!is_https_issuer(issuer)) return invalid;
  return std::string(without_trailing_slashes(issuer));
}

}  // namespace

std::expected<GatewayConfig, GatewayConfigError> enable_gateway(const fs::path& config_dir, GatewayAuthMode auth_mode,
                                                               std::string_view issuer, std::string_view audience,
                                                               std::optional<std::uint16_t> port) {
  const std::string_view aud = trim(audience);
  if (aud.empty()) return std::unexpected(GatewayConfigError::of(GatewayConfigError::Kind::InvalidAudience));
  if (port && *port == 0) return std::unexpected(GatewayConfigError::invalid_port(0));
  // Mapped before the callback captures it, so Bundled is never what gets stored here.
  if (auth_mode == GatewayAuthMode::Bundled) auth_mode = GatewayAuthMode::LocalOauth;
  auto iss = issuer_for(auth_mode, trim(issuer), aud);
  if (!iss) return std::unexpected(iss.error());
  // All checks are done by now, so the callback only assigns. Without a `port` the record's own
  // value stays.
  return update_gateway_config(config_dir, [&](GatewayConfig& c) {
    c.enabled = true;
    c.auth_mode = auth_mode;
    c.issuer = *iss;
    c.audience = std::string(aud);
    if (port) c.port = *port;
    return true;
  });
}

std::expected<GatewayConfig, GatewayConfigError> set_worker(const fs::path& config_dir, std::string_view profile_id,
                                                           std::string_view upstream) {
  const std::string id(trim(profile_id));
  if (id.empty()) return std::unexpected(GatewayConfigError::of(GatewayConfigError::Kind::EmptyProfileId));
  const std::string up(trim(upstream));
  if (auto ok = check_upstream_loopback(id, up); !ok) return std::unexpected(ok.error());
  return update_gateway_config(config_dir, [&](GatewayConfig& c) {
    for (auto& row : c.workers) {
      // Stored ids are trimmed for the comparison too, so a row written as ` a ` matches `a` and
      // is replaced by one with the clean id.
      if (trim(row.profile_id) != id) continue;
      row = {id, up};
      return true;
    }
    c.workers.push_back({id, up});
    return true;
  });
}

std::expected<GatewayConfig, GatewayConfigError> remove_worker(const fs::path& config_dir,
                                                              std::string_view profile_id) {
  const std::string id(trim(profile_id));
  if (id.empty()) return std::unexpected(GatewayConfigError::of(GatewayConfigError::Kind::EmptyProfileId));
  // Set inside the callback and read after it, to tell a missing row from a failed load or save.
  bool removed = false;
  auto saved = update_gateway_config(config_dir, [&](GatewayConfig& c) {
    removed = std::erase_if(c.workers, [&](const WorkerRoute& row) { return trim(row.profile_id) == id; }) > 0;
    return removed;
  });
  // A load or save error comes first: when the file could not be read, `removed` is false as well
  // and would wrongly report a missing route.
  if (!saved) return saved;
  if (!removed) return std::unexpected(GatewayConfigError::no_worker_route(id));
  return saved;
}

std::optional<std::string> gateway_status(const GatewayConfig& config) {
  if (!config.enabled) return std::nullopt;
  auto is_http = [](std::string_view t) { return t.starts_with("https://") || t.starts_with("http://"); };
  std::string_view base = without_trailing_slashes(trim(config.issuer));
  if (!is_http(base)) {
    base = without_trailing_slashes(trim(config.audience));
    if (!is_http(base)) return std::nullopt;
  }
  const bool https = base.starts_with("https://");
  std::string_view authority = trim(authority_after(base, https ? 8 : 7));
  if (!plain_authority(authority)) return std::nullopt;
  // Cuts user information up to the last `@`, so it neither hides a loopback host from the test
  // below nor appears in the result.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // `host` serves only the loopback test. A bracketed IPv6 address is cut at its `]`, because its
  // own colons would be taken for a port: `[::1]:8080` becomes `[::1]`, then `::1`;
  // `localhost:8080` becomes `localhost`.
  std::string_view host;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    host = close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (host == "::1" || host == "127.0.0.1" || common::ascii_lower(host) == "localhost") return std::nullopt;
  // Built from `authority`, not `host`, so the port and the IPv6 brackets are kept.
  return std::string(https ? "https://" : "http://") + std::string(authority);
}

}  // namespace quillmere::host::gateway::server

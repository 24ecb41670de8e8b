#pragma once
// The gateway's settings file `gateway.toml` in the configuration directory:
// whether the gateway is on, its loopback port, how people sign in, and which
// loopback worker serves which instance profile (the `[[workers]]` rows).
// Also the two error types of the gateway: configuration and worker
// provisioning.
//
// Readers take no lock (every write replaces the file by rename). Every change
// of the file is one read-modify-write under an exclusive flock on
// `.gateway.toml.lock` through `update_gateway_config`, so a reconcile in the
// serving gateway cannot write back rows it read before a command saved.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/identity/identity.hpp"

namespace quillmere::host::gateway::server {

enum class GatewayAuthMode {
  LocalOauth,  // the host's built-in OAuth server signs people in
  Bundled,     // retired: still readable, rewritten as LocalOauth when loaded
  Oidc,        // an external OpenID Connect issuer signs people in
};

// "local_oauth", "bundled", "oidc".
std::string_view auth_mode_text(GatewayAuthMode mode);
// The command line's reading: trimmed, case-sensitive; "oidc" is Oidc,
// "local_oauth" and "bundled" are both LocalOauth, anything else nothing.
std::optional<GatewayAuthMode> parse_auth_mode(std::string_view text);

// One `[[workers]]` row: the profile whose MCP traffic it routes and the base
// URL of that profile's loopback worker.
struct WorkerRoute {
  std::string profile_id;
  std::string upstream;
  bool operator==(const WorkerRoute&) const = default;
};

// The whole file; every key is optional and takes these defaults.
struct GatewayConfig {
  std::uint32_t schema = 1;
  bool enabled = false;
  std::uint16_t port = 9090;
  GatewayAuthMode auth_mode = GatewayAuthMode::LocalOauth;
  std::string issuer;
  std::string audience;
  std::vector<WorkerRoute> workers;
  bool operator==(const GatewayConfig&) const = default;
};

inline constexpr std::string_view kGatewayFile = "gateway.toml";
inline constexpr std::string_view kGatewayLockFile = ".gateway.toml.lock";
inline constexpr std::uint32_t kGatewaySchema = 1;
// The first port of the range workers are given (up to 65535).
inline constexpr std::uint16_t kFirstWorkerPort = 9411;

std::filesystem::path gateway_config_path(const std::filesystem::path& config_dir);
std::filesystem::path gateway_lock_path(const std::filesystem::path& config_dir);

struct GatewayConfigError {
  enum class Kind {
    Read,               // path, detail (system error)
    Parse,              // path, detail (TOML reader's text)
    Write,              // path, detail (system error)
    Serialize,          // detail
    InvalidPort,        // number
    InvalidUpstream,    // profile_id, upstream (untrimmed)
    UnsupportedSchema,  // number
    InvalidIssuer,
    InvalidAudience,
    EmptyProfileId,
    NoWorkerRoute,  // profile_id
  };
  Kind kind = Kind::Read;
  std::filesystem::path path;
  std::string detail;
  std::uint64_t number = 0;
  std::string profile_id;
  std::string upstream;

  static GatewayConfigError read(std::filesystem::path path, std::string detail);
  static GatewayConfigError parse(std::filesystem::path path, std::string detail);
  static GatewayConfigError write(std::filesystem::path path, std::string detail);
  static GatewayConfigError serialize(std::string detail);
  static GatewayConfigError invalid_port(std::uint64_t port);
  static GatewayConfigError invalid_upstream(std::string profile_id, std::string upstream);
  static GatewayConfigError unsupported_schema(std::uint64_t schema);
  static GatewayConfigError of(Kind kind);  // the variants without data
  static GatewayConfigError no_worker_route(std::string profile_id);
  // InvalidAudience for a local sign-in gateway given no issuer: the issuer
  // would be the audience's https origin, and it has none.
  static GatewayConfigError audience_without_https_origin();

  std::string text() const;
  std::string_view class_name() const;
};

struct GatewayWorkerError {
  enum class Kind {
    Config,               // config
    IdentityStoreFailed,  // identity
    ProfileStoreFailed,   // detail (the profile store's text)
    TransportBearer,      // profile_id, detail
    NoFreePort,           // profile_id
  };
  Kind kind = Kind::Config;
  GatewayConfigError config;
  identity::IdentityError identity;
  std::string profile_id;
  std::string detail;

  GatewayWorkerError() = default;
  GatewayWorkerError(GatewayConfigError e);  // NOLINT: the Config variant, implicitly as the type promises
  static GatewayWorkerError identity_store(identity::IdentityError e);
  static GatewayWorkerError profile_store(std::string text);
  static GatewayWorkerError transport_bearer(std::string profile_id, std::string text);
  static GatewayWorkerError no_free_port(std::string profile_id);

  std::string text() const;
  std::string_view class_name() const;
};

// The record of `<config_dir>/gateway.toml`; the defaults when the file's
// metadata cannot be had (absent, unsearchable directory). Read, Parse or
// UnsupportedSchema otherwise. A file saying `bundled` is migrated: the record
// says LocalOauth and the file is rewritten (under the lock) when it can be; a
// failed rewrite is ignored. Nothing else is checked.
std::expected<GatewayConfig, GatewayConfigError> load_gateway_config(const std::filesystem::path& config_dir);

// The file text of a record: port 0 refused (InvalidPort), then every row's
// upstream checked in order (InvalidUpstream), then rendered (Serialize for
// text that is not UTF-8).
std::expected<std::string, GatewayConfigError> render_gateway_config(const GatewayConfig& config);

// Validates and writes the record whole (atomic replace, directories created,
// a new file 0600). Writers outside `update_gateway_config` race other
// writers; use it only where no lost update can matter (tests, fresh files).
std::expected<void, GatewayConfigError> save_gateway_config(const std::filesystem::path& config_dir,
                                                            const GatewayConfig& config);

// One read-modify-write of `gateway.toml`, the way every writer changes it.
// Holding an exclusive flock on `.gateway.toml.lock` (blocking), it loads the
// file, applies the `bundled` migration, runs `edit` on the record and saves
// it when `edit` returned true (a migrated file is saved in any case, a
// failure of that save alone being ignored). `edit` runs under the lock and
// must not load-and-save the file itself; it reports its own failures through
// its captures and returns false to write nothing. Returns the record as it
// now stands (saved, or loaded when nothing was written).
std::expected<GatewayConfig, GatewayConfigError> update_gateway_config(
    const std::filesystem::path& config_dir, const std::function<bool(GatewayConfig&)>& edit);

// Passes when the trimmed upstream is `http://127.0.0.1` or `http://localhost`
// (byte for byte), alone or followed by `/` or `:`; else InvalidUpstream
// carrying both texts as given.
std::expected<void, GatewayConfigError> check_upstream_loopback(std::string_view profile_id,
                                                                std::string_view upstream);

}  // namespace quillmere::host::gateway::server

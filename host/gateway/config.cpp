/*
 * Loads, checks and rewrites the gateway's TOML settings. Reading goes from stat through text and
 * parse to the schema check, and load_unlocked then turns the retired auth mode into its successor
 * in memory and tells its caller that the file lags behind. Writing goes the other way: a record
 * is validated and rendered to text in full before the file is touched. update_gateway_config
 * wraps both directions in one lock, while load_gateway_config takes that lock only when a
 * migration has to be written. The error types carry just the data of their kind and produce both
 * a sentence and a short class name.
 */
#include "host/gateway/config.hpp"

#include <sys/stat.h>

#include <limits>

#include "common/file.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "host/atomic_file.hpp"
#include "host/file_lock.hpp"

namespace quillmere::host::gateway::server {

namespace fs = std::filesystem;
namespace record = common::record;

namespace {

// parse passes this list to Fields::open with UnknownKeys::Refuse, so a key added to parse or
// render_gateway_config has to be added here too.
constexpr std::string_view kTopKeys[] = {"schema", "enabled", "port", "auth_mode", "issuer", "audience", "workers"};
constexpr std::string_view kRowKeys[] = {"profile_id", "upstream"};
// Neither prefix ends in a delimiter, so a match alone does not show where the host name stops;
// check_upstream_loopback looks at the next byte for that.
constexpr std::string_view kLoopbackPrefixes[] = {"http://127.0.0.1", "http://localhost"};

// Exact match without trimming, and Bundled stays distinct from LocalOauth, unlike in
// parse_auth_mode: load_unlocked needs the difference to know that the file must be migrated.
std::expected<GatewayAuthMode, std::string> auth_mode_from_file(std::string_view text) {
  if (text == "local_oauth") return GatewayAuthMode::LocalOauth;
  if (text == "bundled") return GatewayAuthMode::Bundled;
  if (text == "oidc") return GatewayAuthMode::Oidc;
  return std::unexpected(std::string("unknown variant"));
}

// Both keys are required, so a row missing one fails. The error is bare text because the path is
// not known here; read_file adds it through GatewayConfigError::parse.
std::expected<WorkerRoute, std::string> parse_row(const record::Node& node) {
  std::vector<std::string_view> declared(std::begin(kRowKeys), std::end(kRowKeys));
  auto fields = record::Fields::open(node, declared, record::UnknownKeys::Refuse, "struct WorkerRoute");
  if (!fields) return std::unexpected(fields.error().text());
  WorkerRoute row;
  auto profile_id = fields->req_string("profile_id");
  if (!profile_id) return std::unexpected(profile_id.error().text());
  auto upstream = fields->req_string("upstream");
  if (!upstream) return std::unexpected(upstream.error().text());
  row.profile_id = std::move(*profile_id);
  row.upstream = std::move(*upstream);
  return row;
}

// Each optional key is read in two layers: the outer expected fails on a bad value and ends the
// parse, while an empty inner optional leaves the default from GatewayConfig. A file without
// `port`, for instance, yields 9090.
std::expected<GatewayConfig, std::string> parse(std::string_view text) {
  auto doc = record::parse_toml(text);
  if (!doc) return std::unexpected(doc.error().text());
  std::vector<std::string_view> declared(std::begin(kTopKeys), std::end(kTopKeys));
  auto fields = record::Fields::open(*doc, declared, record::UnknownKeys::Refuse, "struct GatewayConfig");
  if (!fields) return std::unexpected(fields.error().text());
  GatewayConfig c;
  // The upper bound keeps the cast below from truncating. Whether the schema is one this code
  // understands is decided later, in read_file.
  auto schema = fields->opt_int("schema", 0, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!schema) return std::unexpected(schema.error().text());
  if (*schema) c.schema = static_cast<std::uint32_t>(**schema);
  auto enabled = fields->opt_bool("enabled");
  if (!enabled) return std::unexpected(enabled.error().text());
  if (*enabled) c.enabled = **enabled;
  // Zero is let through here, so such a file loads; render_gateway_config is what refuses it, with
  // InvalidPort, when the record is saved.
  auto port = fields->opt_int("port", 0, 65535, "u16");
  if (!port) return std::unexpected(port.error().text());
  if (*port) c.port = static_cast<std::uint16_t>(**port);
  auto mode = fields->opt_variant("auth_mode", {"local_oauth", "bundled", "oidc"});
  if (!mode) return std::unexpected(mode.error().text());
  // The result is dereferenced unchecked, which holds only while the names given to opt_variant
  // are all known to auth_mode_from_file. Add a mode to both together.
  if (*mode) c.auth_mode = *auth_mode_from_file(**mode);
  auto issuer = fields->opt_string("issuer");
  if (!issuer) return std::unexpected(issuer.error().text());
  if (*issuer) c.issuer = std::move(**issuer);
  auto audience = fields->opt_string("audience");
  if (!audience) return std::unexpected(audience.error().text());
  if (*audience) c.audience = std::move(**audience);
  auto rows = fields->opt_array("workers");
  if (!rows) return std::unexpected(rows.error().text());
  if (*rows) {
    // Rows keep their file order and duplicates are not merged. One bad row fails the whole file
    // rather than being dropped, so a later save cannot silently lose it.
    for (const auto& item : (*rows)->items) {
      auto row = parse_row(item);
      if (!row) return std::unexpected(row.error());
      c.workers.push_back(std::move(*row));
    }
  }
  return c;
}

// Steps 1-4 of loading, without the migration: nothing when the file's
// metadata cannot be had.
std::expected<std::optional<GatewayConfig>, GatewayConfigError> read_file(const fs::path& path) {
  struct stat st {};
  // Any stat failure counts as having no file. A file that can be stat'ed but not read goes on to
  // the Read error below, so existing settings are not mistaken for defaults and overwritten.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto text = common::read_utf8_file(path);
  if (!text) return std::unexpected(GatewayConfigError::read(path, text.error().text()));
  auto parsed = parse(*text);
  if (!parsed) return std::unexpected(GatewayConfigError::parse(path, parsed.error()));
  // Runs after the parse, so a file with another schema and a malformed value is reported as
  // Parse. A file without the key keeps the default 1 and passes, while `schema = 2` is refused.
  if (parsed->schema != kGatewaySchema) return std::unexpected(GatewayConfigError::unsupported_schema(parsed->schema));
  return std::optional<GatewayConfig>(std::move(*parsed));
}

// Takes no lock and writes nothing. `migrated` tells the caller that the returned record differs
// from the file and still has to be saved.
std::expected<GatewayConfig, GatewayConfigError> load_unlocked(const fs::path& config_dir, bool& migrated) {
  auto read = read_file(gateway_config_path(config_dir));
  if (!read) return std::unexpected(read.error());
  // An absent file gives the default record, whose mode is LocalOauth, so `migrated` stays false
  // and loading does not create a file.
  GatewayConfig c = read->value_or(GatewayConfig{});
  migrated = c.auth_mode == GatewayAuthMode::Bundled;
  if (migrated) c.auth_mode = GatewayAuthMode::LocalOauth;
  return c;
}

}  // namespace

// ---- auth mode ----------------------------------------------------------------------------

std::string_view auth_mode_text(GatewayAuthMode mode) {
  switch (mode) {
    case GatewayAuthMode::LocalOauth: return "local_oauth";
    case GatewayAuthMode::Bundled: return "bundled";
    case GatewayAuthMode::Oidc: return "oidc";
  }
  // Reached only by a value outside the enumerators; the fallback matches the default mode of
  // GatewayConfig.
  return "local_oauth";
}

// Never returns Bundled, so a mode chosen through this function needs no migration afterwards.
std::optional<GatewayAuthMode> parse_auth_mode(std::string_view text) {
  const std::string_view t = common::trim_unicode_ws(text);
  if (t == "oidc") return GatewayAuthMode::Oidc;
  if (t == "local_oauth" || t == "bundled") return GatewayAuthMode::LocalOauth;
  return std::nullopt;
}

// ---- errors -------------------------------------------------------------------------------

GatewayConfigError GatewayConfigError::read(fs::path path, std::string detail) {
  GatewayConfigError e;
  e.kind = Kind::Read;
  e.path = std::move(path);
  e.detail = std::move(detail);
  return e;
}

GatewayConfigError GatewayConfigError::parse(fs::path path, std::string detail) {
  // Read, Parse and Write carry the same two fields, so read fills them and only the kind is
  // replaced.
  GatewayConfigError e = read(std::move(path), std::move(detail));
  e.kind = Kind::Parse;
  return e;
}

GatewayConfigError GatewayConfigError::write(fs::path path, std::string detail) {
  GatewayConfigError e = read(std::move(path), std::move(detail));
  e.kind = Kind::Write;
  return e;
}

GatewayConfigError GatewayConfigError::serialize(std::string detail) {
  GatewayConfigError e;
  e.kind = Kind::Serialize;
  e.detail = std::move(detail);
  return e;
}

GatewayConfigError GatewayConfigError::invalid_port(std::uint64_t port) {
  GatewayConfigError e;
  e.kind = Kind::InvalidPort;
  e.number = port;
  return e;
}

GatewayConfigError GatewayConfigError::invalid_upstream(std::string profile_id, std::string upstream) {
  GatewayConfigError e;
  e.kind = Kind::InvalidUpstream;
  e.profile_id = std::move(profile_id);
  e.upstream = std::move(upstream);
  return e;
}

GatewayConfigError GatewayConfigError::unsupported_schema(std::uint64_t schema) {
  GatewayConfigError e;
  e.kind = Kind::UnsupportedSchema;
  e.number = schema;
  return e;
}

// Sets nothing but the kind. Given a kind that carries data, text() would print an empty path or
// profile, or the number 0.
GatewayConfigError GatewayConfigError::of(Kind kind) {
  GatewayConfigError e;
  e.kind = kind;
  return e;
}

GatewayConfigError GatewayConfigError::audience_without_https_origin() {
  GatewayConfigError e;
  e.kind = Kind::InvalidAudience;
  // A non-empty detail is what makes text() print this message instead of the general
  // InvalidAudience one.
  e.detail =
      "audience must be an https:// URL with a host when no --issuer is given: the local sign-in issuer is the "
      "audience's https origin (or give --issuer https://<host>)";
  return e;
}

GatewayConfigError GatewayConfigError::no_worker_route(std::string profile_id) {
  GatewayConfigError e;
  e.kind = Kind::NoWorkerRoute;
  e.profile_id = std::move(profile_id);
  return e;
}

// Reads only the fields that belong to the kind, so a factory that leaves one of them unset shows
// up as a gap in the sentence.
std::string GatewayConfigError::text() const {
  switch (kind) {
    case Kind::Read: return "could not read " + path.string() + ": " + detail;
    case Kind::Parse: return path.string() + " is not valid TOML: " + detail;
    case Kind::Write: return "could not write " + path.string() + ": " + detail;
    case Kind::Serialize: return "could not serialize gateway config: " + detail;
    case Kind::InvalidPort: return "invalid port " + std::to_string(number) + ": must be between 1 and 65535";
    case Kind::InvalidUpstream:
      return "invalid upstream " + upstream + " for profile " + profile_id +
             ": must be http://127.0.0.1 or http://localhost";
    case Kind::UnsupportedSchema:
      return "gateway schema " + std::to_string(number) + " is not supported (host understands " +
             std::to_string(kGatewaySchema) + ")";
    case Kind::InvalidIssuer: return "issuer must be a non-empty https:// URL (OIDC discovery is HTTPS-only)";
    case Kind::InvalidAudience:
      return detail.empty() ? "audience must be a non-empty resource identifier (public MCP audience)" : detail;
    case Kind::EmptyProfileId: return "profile id must be non-empty";
    case Kind::NoWorkerRoute: return "no worker route for profile " + profile_id;
  }
  return detail;
}

// Unlike text(), these names contain no paths, ids or numbers, so they are the same for every
// error of a kind.
std::string_view GatewayConfigError::class_name() const {
  switch (kind) {
    case Kind::Read: return "read_error";
    case Kind::Parse: return "parse_error";
    case Kind::Write: return "write_error";
    case Kind::Serialize: return "serialize_error";
    case Kind::InvalidPort: return "invalid_port";
    case Kind::InvalidUpstream: return "invalid_upstream";
    case Kind::UnsupportedSchema: return "unsupported_schema";
    case Kind::InvalidIssuer: return "invalid_issuer";
    case Kind::InvalidAudience: return "invalid_audience";
    case Kind::EmptyProfileId: return "empty_profile_id";
    case Kind::NoWorkerRoute: return "no_worker_route";
  }
  return "read_error";
}

// The implicit conversion lets code that returns a GatewayWorkerError pass on a configuration
// error as it is.
GatewayWorkerError::GatewayWorkerError(GatewayConfigError e) : kind(Kind::Config), config(std::move(e)) {}

GatewayWorkerError GatewayWorkerError::identity_store(identity::IdentityError e) {
  GatewayWorkerError r;
  r.kind = Kind::IdentityStoreFailed;
  r.identity = std::move(e);
  return r;
}

GatewayWorkerError GatewayWorkerError::profile_store(std::string text) {
  GatewayWorkerError r;
  r.kind = Kind::ProfileStoreFailed;
  r.detail = std::move(text);
  return r;
}

GatewayWorkerError GatewayWorkerError::transport_bearer(std::string profile_id, std::string text) {
  GatewayWorkerError r;
  r.kind = Kind::TransportBearer;
  r.profile_id = std::move(profile_id);
  r.detail = std::move(text);
  return r;
}

GatewayWorkerError GatewayWorkerError::no_free_port(std::string profile_id) {
  GatewayWorkerError r;
  r.kind = Kind::NoFreePort;
  r.profile_id = std::move(profile_id);
  return r;
}

// A Config error is passed through without a prefix, so it reads the same whether it came from
// loading the file or from provisioning workers.
std::string GatewayWorkerError::text() const {
  switch (kind) {
    case Kind::Config: return config.text();
    case Kind::IdentityStoreFailed: return "identity store: " + identity.text();
    case Kind::ProfileStoreFailed: return "profile store: " + detail;
    case Kind::TransportBearer:
      return "could not ensure transport http bearer for profile " + profile_id + ": " + detail;
    case Kind::NoFreePort:
      return "no free worker port in " + std::to_string(kFirstWorkerPort) + "..=65535 for profile " + profile_id;
  }
  return detail;
}

// Config hands over the inner name as well: a wrapped port error answers `invalid_port`, not a
// name of its own.
std::string_view GatewayWorkerError::class_name() const {
  switch (kind) {
    case Kind::Config: return config.class_name();
    case Kind::IdentityStoreFailed: return "identity_store_error";
    case Kind::ProfileStoreFailed: return "profile_store_error";
    case Kind::TransportBearer: return "transport_bearer";
    case Kind::NoFreePort: return "no_free_port";
  }
  return "identity_store_error";
}

// ---- the file -----------------------------------------------------------------------------

fs::path gateway_config_path(const fs::path& config_dir) { return config_dir / kGatewayFile; }
// The lock needs a file of its own because each save replaces gateway.toml by rename. A lock on
// the replaced file would not stop a writer that opens the new one.
fs::path gateway_lock_path(const fs::path& config_dir) { return config_dir / kGatewayLockFile; }

std::expected<void, GatewayConfigError> check_upstream_loopback(std::string_view profile_id,
                                                                std::string_view upstream) {
  const std::string_view t = common::trim_unicode_ws(upstream);
  for (std::string_view prefix : kLoopbackPrefixes) {
    if (!t.starts_with(prefix)) continue;
    // The length test comes first so that the index stays in range. After the localhost prefix,
    // `:9411` passes, while `.example` fails because the host name goes on.
    if (t.size() == prefix.size() || t[prefix.size()] == '/' || t[prefix.size()] == ':') return {};
  }
  return std::unexpected(GatewayConfigError::invalid_upstream(std::string(profile_id), std::string(upstream)));
}

// Port and upstreams are checked before any text is built, and the first failure ends the call, so
// no partial text is ever returned.
std::expected<std::string, GatewayConfigError> render_gateway_config(const GatewayConfig& c) {
  if (c.port == 0) return std::unexpected(GatewayConfigError::invalid_port(0));
  for (const auto& row : c.workers)
    if (auto ok = check_upstream_loopback(row.profile_id, row.upstream); !ok) return std::unexpected(ok.error());
  // The value's quotes have to come from toml_basic_string, as none are added here. The error
  // names the key but not the value, which could not be printed as UTF-8.
  auto quoted = [](std::string_view key, std::string_view value) -> std::expected<std::string, GatewayConfigError> {
    auto q = common::toml_basic_string(value);
    if (!q) return std::unexpected(GatewayConfigError::serialize("the value of `" + std::string(key) +
                                                                 "` is not valid UTF-8"));
    return std::string(key) + " = " + *q + "\n";
  };
  std::string out;
  // Written as the record has it. A caller that sets anything other than kGatewaySchema produces a
  // file that read_file refuses.
  out += "schema = " + std::to_string(c.schema) + "\n";
  out += std::string("enabled = ") + (c.enabled ? "true" : "false") + "\n";
  out += "port = " + std::to_string(c.port) + "\n";
  out += "auth_mode = \"" + std::string(auth_mode_text(c.auth_mode)) + "\"\n";
  // Both keys are written even when empty. The pairs point into `c`, which outlives the loop, so
  // the strings are not copied.
  for (auto [key, value] : {std::pair<std::string_view, const std::string*>{"issuer", &c.issuer},
                            std::pair<std::string_view, const std::string*>{"audience", &c.audience}}) {
    auto line = quoted(key, *value);
    if (!line) return std::unexpected(line.error());
    out += *line;
  }
  // TOML does not allow `workers = []` and `[[workers]]` in one document, hence the early return.
  if (c.workers.empty()) {
    out += "workers = []\n";
    return out;
  }
  // The rows must come last: in TOML, a plain key after a `[[workers]]` header belongs to that
  // row, not to the top level.
  for (const auto& row : c.workers) {
    out += "\n[[workers]]\n";
    for (auto [key, value] : {std::pair<std::string_view, const std::string*>{"profile_id", &row.profile_id},
                              std::pair<std::string_view, const std::string*>{"upstream", &row.upstream}}) {
      auto line = quoted(key, *value);
      if (!line) return std::unexpected(line.error());
      out += *line;
    }
  }
  return out;
}

std::expected<void, GatewayConfigError> save_gateway_config(const fs::path& config_dir, const GatewayConfig& config) {
  // Rendering comes before the write, so a refused record leaves the existing file as it was.
  auto text = render_gateway_config(config);
  if (!text) return std::unexpected(text.error());
  const fs::path path = gateway_config_path(config_dir);
  if (auto r = atomic_file::write_atomic(path, *text); !r)
    return std::unexpected(GatewayConfigError::write(path, r.error().text()));
  return {};
}

// `edit` runs at most once, and not at all when the lock or the load fails, so a caller must check
// the result as well as its own captures.
std::expected<GatewayConfig, GatewayConfigError> update_gateway_config(
    const fs::path& config_dir, const std::function<bool(GatewayConfig&)>& edit) {
  // The lock file sits beside the file, so its directory must exist first.
  std::error_code ec;
  common::create_private_dirs(config_dir, ec);
  const fs::path lock_path = gateway_lock_path(config_dir);
  // Held in a local until the function returns, so load, edit and save all happen under it. A
  // failure is a Write error naming the lock file, not gateway.toml.
  auto lock = file_lock::FileLock::acquire(lock_path);
  if (!lock) return std::unexpected(GatewayConfigError::write(lock_path, lock.error().text()));
  bool migrated = false;
  // load_gateway_config would not do here: on a file still to be migrated it calls back into this
  // function and would wait for the lock already held.
  auto config = load_unlocked(config_dir, migrated);
  if (!config) return std::unexpected(config.error());
  // `edit` gets a copy, so whatever it changed before returning false is dropped and the loaded
  // record is returned.
  GatewayConfig edited = *config;
  if (edit(edited)) {
    // This save carries the migration too, since the copy was made from the migrated record.
    if (auto s = save_gateway_config(config_dir, edited); !s) return std::unexpected(s.error());
    return edited;
  }
  // Only the migration to write: its failure leaves the file to be migrated
  // again on the next load.
  if (migrated) (void)save_gateway_config(config_dir, *config);
  return *config;
}

std::expected<GatewayConfig, GatewayConfigError> load_gateway_config(const fs::path& config_dir) {
  bool migrated = false;
  auto config = load_unlocked(config_dir, migrated);
  // The usual path ends here without a lock; failures and records that need no rewrite are
  // returned directly.
  if (!config || !migrated) return config;
  // Rewrite under the lock; the record read there is the one returned when
  // the rewrite worked (another writer may have saved in between).
  auto rewritten = update_gateway_config(config_dir, [](GatewayConfig&) { return false; });
  // Failure here means that the lock or the second load failed, and the first record then stands.
  // A failed save of the migration is not seen, because update_gateway_config ignores it.
  if (rewritten) return *rewritten;
  return config;
}

}  // namespace quillmere::host::gateway::server

#pragma once
// The local HTTP transport's operator settings (`transport.toml`), its bearer
// token with the token's keychain item name and presence marker, and the
// health probe that tells whether a transport answers on a port.
//
// The transport serves one profile's MCP over local HTTP on the shared HTTP
// server layer: `transport http serve` from start-up to exit (serve), request
// routing with the bearer check (server), Streamable HTTP sessions over the
// MCP session layer (mcp_service) and the browser playground (playground).
// It is also the gateway's worker. Its commands are host/http_transport/http_transport_cli
// (and host/http_transport/http_transport_gateway for the `transport gateway` verbs).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::host::secrets::keychain {
class KeychainItem;
}

namespace quillmere::host::http_transport {

// `transport.toml`: a flat table of exactly these five keys, written in this order.
struct TransportConfig {
  bool enabled = false;
  std::uint16_t port = 9090;
  bool playground = true;
  bool playground_allow_writes = false;
  std::optional<std::string> profile;

  bool operator==(const TransportConfig&) const = default;
};

inline constexpr std::string_view kTransportFile = "transport.toml";

struct TransportConfigError {
  enum class Kind { Read, Toml, Write, Serialize, InvalidPort };
  Kind kind = Kind::Read;
  std::filesystem::path path;
  std::string detail;  // the I/O error's, the TOML reader's or the serialiser's text
  std::uint16_t port = 0;

  std::string text() const;
  std::string_view class_name() const;
};

struct TransportTokenError {
  enum class Kind { Keychain, Entropy, Marker };
  Kind kind = Kind::Entropy;
  std::string detail;  // the keychain's text, or the marker's I/O error
  std::filesystem::path path;  // the marker

  std::string text() const;
  std::string_view class_name() const;
};

std::filesystem::path transport_config_path(const std::filesystem::path& config_dir);

// A missing file is the default record. An unreadable file, malformed TOML,
// a wrong value type, a port outside 0..65535, an unknown or repeated key
// fail. A port of 0 loads (saving refuses it).
std::expected<TransportConfig, TransportConfigError> load_transport_config(const std::filesystem::path& config_dir);
// Replaces the whole file (atomic write); `profile` is left out when absent.
// Port 0 is refused before anything is written.
std::expected<void, TransportConfigError> save_transport_config(const std::filesystem::path& config_dir,
                                                                const TransportConfig& config);
// The rendered file.
std::expected<std::string, TransportConfigError> render_transport_config(const TransportConfig& config);
// The record for this run only (never saved): `profile` and `port` replaced
// when given; port 0 is refused.
std::expected<TransportConfig, TransportConfigError> apply_serve_overrides(TransportConfig config,
                                                                           std::optional<std::string> profile,
                                                                           std::optional<std::uint16_t> port);

// ---- bearer token ---------------------------------------------------------------------------

inline constexpr std::string_view kTokenMarkerPrefix = ".http-transport-token-set.";
inline constexpr std::string_view kTokenMarkerContent = "configured\n";

// "ca.quillmere.app.http-transport-token.v2.profile.<id>".
std::string token_item_name(std::string_view profile_id);
std::filesystem::path token_marker_path(const std::filesystem::path& config_dir, std::string_view profile_id);
// 64 lower-case hex digits from 32 bytes of the system's entropy source.
std::expected<std::string, TransportTokenError> generate_bearer_token();
// Stores the token through `item`, then writes the presence marker. A
// keychain failure writes no marker; a marker failure leaves the token stored.
std::expected<void, TransportTokenError> store_bearer_token(const secrets::keychain::KeychainItem& item,
                                                            const std::filesystem::path& config_dir,
                                                            std::string_view profile_id, std::string_view token);
// Where the profile's token stands. The marker says only that one was stored
// once: with it, the keychain is read, since its entry may have been removed
// since (by hand, or with the keychain) while the marker stayed.
enum class TokenState {
  not_set,     // no marker: no token was ever stored (the keychain is not consulted)
  set,         // the keychain holds it
  missing,     // the marker is there, the keychain holds none
  unreadable,  // the marker is there, the keychain could not be read (`detail`)
};
struct TokenPresence {
  TokenState state = TokenState::not_set;
  std::string detail;
};
TokenPresence token_presence(const std::filesystem::path& config_dir, std::string_view profile_id);
// "not_set", "set", "missing", "unreadable".
std::string_view token_state_name(TokenState state);
// The `token:` line's text of `transport http status` and `doctor`: a token
// missing from the keychain names the command that mints one.
std::string token_state_text(const TokenPresence& token, const std::filesystem::path& config_dir);
// Whether a token is there to be used, so that none is minted over it: held by
// the keychain, or behind a marker in a keychain that cannot be read now.
bool token_is_set(const std::filesystem::path& config_dir, std::string_view profile_id);
// The marker exists: a token was stored once (the keychain is not consulted).
// What a long-running process goes by: its copy of the sealed vault is read
// once, so a token another process stored since would read as missing there,
// and minting over it would lock out the worker already serving with it.
bool token_marker_present(const std::filesystem::path& config_dir, std::string_view profile_id);

// ---- shared answers -------------------------------------------------------------------------

// The body cap of `POST /mcp` (and of the playground's tool endpoint).
inline constexpr std::uint64_t kBodyCap = 4194304;
// The plain-text 413 answer to a body over the cap.
inline constexpr std::string_view kPayloadTooLarge = "Payload Too Large: request body exceeds 4194304 bytes";
// A body whose framing is broken or that ended before its length, and one
// that did not arrive within its deadline.
inline constexpr std::string_view kMalformedBody = "Bad Request: the request body is malformed or incomplete";
inline constexpr std::string_view kBodyTimedOut = "Request Timeout: the request body did not arrive in time";

// ---- health probe ---------------------------------------------------------------------------

inline constexpr std::string_view kServiceName = "quillmere-http-transport";

// True when a transport of this host answers `GET /healthz` on 127.0.0.1 at
// `port`: a "HTTP/1.1 200" status line and the service name in the answer.
// Blocking; 300 ms to connect and for each read or write; never fails loudly.
bool probe_health(std::uint16_t port);

// One `GET /healthz` to 127.0.0.1:`port`: `timeout_ms` to connect and for each
// read or write, at most a little over 4 KiB read. The answer as it came
// (head and body, invalid UTF-8 replaced), or nothing when no connection or
// request could be made.
std::optional<std::string> fetch_loopback_healthz(std::uint16_t port, int timeout_ms);

}  // namespace quillmere::host::http_transport

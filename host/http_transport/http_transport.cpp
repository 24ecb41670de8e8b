/*
 * Reads and writes the transport's TOML settings, mints and stores a profile's bearer token, and
 * asks a loopback port whether a transport answers there. Settings travel from the file through
 * parse into a TransportConfig and back through render_transport_config, which refuses a bad
 * record before the atomic write. A token leaves two traces, a keychain item and a marker file,
 * both named after the profile id; token_presence combines them into the state that token_is_set
 * and token_state_text build on. Nothing is cached between calls, and settings and token failures
 * come back as values, not exceptions.
 */
#include "host/http_transport/http_transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/file.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "host/atomic_file.hpp"
#include "host/command_hint.hpp"
#include "host/secrets/keychain.hpp"

namespace quillmere::host::http_transport {

namespace fs = std::filesystem;

namespace {

// The keys the TOML reader is told to expect. A new setting needs its key here, a read in parse
// and a line in render_transport_config; without the entry here, a file that holds the key is
// refused.
constexpr std::string_view kKeys[] = {"enabled", "port", "playground", "playground_allow_writes", "profile"};

TransportConfigError config_error(TransportConfigError::Kind kind, const fs::path& path, std::string detail) {
  TransportConfigError e;
  e.kind = kind;
  e.path = path;
  e.detail = std::move(detail);
  return e;
}

TransportConfigError invalid_port(std::uint16_t port) {
  TransportConfigError e;
  e.kind = TransportConfigError::Kind::InvalidPort;
  e.port = port;
  return e;
}

// Starts from TransportConfig's defaults and replaces only what the text names, so `port = 8000`
// alone gives port 8000 with the playground still on. The first failure ends the parse; its text
// has no path, which load_transport_config adds.
std::expected<TransportConfig, std::string> parse(std::string_view text) {
  auto doc = common::record::parse_toml(text);
  if (!doc) return std::unexpected(doc.error().text());
  std::vector<std::string_view> declared(std::begin(kKeys), std::end(kKeys));
  auto fields = common::record::Fields::open(*doc, declared, common::record::UnknownKeys::Refuse,
                                             "struct TransportConfig");
  if (!fields) return std::unexpected(fields.error().text());
  TransportConfig c;
  // Returns an error text, so nullopt is the good case. An absent key is no error and leaves `out`
  // at its default.
  auto flag = [&](std::string_view key, bool& out) -> std::optional<std::string> {
    auto v = fields->opt_bool(key);
    if (!v) return v.error().text();
    if (*v) out = **v;
    return std::nullopt;
  };
  if (auto e = flag("enabled", c.enabled)) return std::unexpected(*e);
  // The range makes the cast to 16 bits lossless. Zero passes here and is refused when the record
  // is rendered.
  auto port = fields->opt_int("port", 0, 65535, "u16");
  if (!port) return std::unexpected(port.error().text());
  if (*port) c.port = static_cast<std::uint16_t>(**port);
  if (auto e = flag("playground", c.playground)) return std::unexpected(*e);
  if (auto e = flag("playground_allow_writes", c.playground_allow_writes)) return std::unexpected(*e);
  auto profile = fields->opt_string("profile");
  if (!profile) return std::unexpected(profile.error().text());
  c.profile = std::move(*profile);
  return c;
}

}  // namespace

// There is no default case, so a compiler that warns about incomplete switches points out a Kind
// added without a text. The return after the switch serves only values outside the enum.
std::string TransportConfigError::text() const {
  switch (kind) {
    case Kind::Read: return "could not read " + path.string() + ": " + detail;
    case Kind::Toml: return path.string() + " is not valid TOML: " + detail;
    case Kind::Write: return "could not write " + path.string() + ": " + detail;
    case Kind::Serialize: return "could not serialize transport config: " + detail;
    case Kind::InvalidPort: return "invalid port " + std::to_string(port) + ": must be between 1 and 65535";
  }
  return {};
}

std::string_view TransportConfigError::class_name() const {
  switch (kind) {
    case Kind::Read: return "read_error";
    case Kind::Toml: return "parse_error";
    case Kind::Write: return "write_error";
    case Kind::Serialize: return "serialize_error";
    case Kind::InvalidPort: return "invalid_port";
  }
  return "read_error";
}

std::string TransportTokenError::text() const {
  switch (kind) {
    case Kind::Keychain: return "keychain unavailable: " + detail;
    case Kind::Entropy: return "OS entropy source unavailable";
    case Kind::Marker: return "could not write the token presence marker " + path.string() + ": " + detail;
  }
  return {};
}

std::string_view TransportTokenError::class_name() const {
  switch (kind) {
    case Kind::Keychain: return "keychain";
    case Kind::Entropy: return "entropy";
    case Kind::Marker: return "marker";
  }
  return "keychain";
}

fs::path transport_config_path(const fs::path& config_dir) { return config_dir / kTransportFile; }

std::expected<TransportConfig, TransportConfigError> load_transport_config(const fs::path& config_dir) {
  const fs::path path = transport_config_path(config_dir);
  auto text = common::read_utf8_file(path);
  if (!text) {
    // Only a file that is not there stands for the defaults; a file that is
    // there but cannot be read is an error, so that no caller acts on the
    // defaults (and on the default profile) by mistake.
    const auto code = text.error().code;
    // Both tests must agree: the read failed as not found, and no entry exists at the path.
    // not_a_directory covers a config directory whose path runs through a plain file.
    if ((code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory) &&
        !common::entry_exists(path))
      return TransportConfig{};
    return std::unexpected(config_error(TransportConfigError::Kind::Read, path, text.error().text()));
  }
  auto parsed = parse(*text);
  if (!parsed) return std::unexpected(config_error(TransportConfigError::Kind::Toml, path, parsed.error()));
  return *parsed;
}

std::expected<std::string, TransportConfigError> render_transport_config(const TransportConfig& c) {
  if (c.port == 0) return std::unexpected(invalid_port(0));
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  std::string out;
  out += "enabled = " + b(c.enabled) + "\n";
  out += "port = " + std::to_string(c.port) + "\n";
  out += "playground = " + b(c.playground) + "\n";
  out += "playground_allow_writes = " + b(c.playground_allow_writes) + "\n";
  if (c.profile) {
    // The profile is free text in the record, so it is escaped as a TOML string; pasted between
    // quotes as it is, a quote or line break in it could end the value and change the rest of the
    // file.
    auto quoted = common::toml_basic_string(*c.profile);
    if (!quoted) {
      TransportConfigError e;
      e.kind = TransportConfigError::Kind::Serialize;
      e.detail = "the profile id is not valid UTF-8";
      return std::unexpected(e);
    }
    out += "profile = " + *quoted + "\n";
  }
  return out;
}

std::expected<void, TransportConfigError> save_transport_config(const fs::path& config_dir,
                                                                const TransportConfig& config) {
  // Rendered before the path is touched, so a refused record leaves the old file as it was.
  auto text = render_transport_config(config);
  if (!text) return std::unexpected(text.error());
  const fs::path path = transport_config_path(config_dir);
  auto r = atomic_file::write_atomic(path, *text);
  if (!r) return std::unexpected(config_error(TransportConfigError::Kind::Write, path, r.error().text()));
  return {};
}

// `config` is the function's own copy, so the caller's record keeps its values. Only the port is
// checked here; the profile is taken as given.
std::expected<TransportConfig, TransportConfigError> apply_serve_overrides(TransportConfig config,
                                                                           std::optional<std::string> profile,
                                                                           std::optional<std::uint16_t> port) {
  if (profile) config.profile = std::move(profile);
  if (port) {
    if (*port == 0) return std::unexpected(invalid_port(0));
    config.port = *port;
  }
  return config;
}

// ---- token ------------------------------------------------------------------------------------

std::string token_item_name(std::string_view profile_id) {
  return std::string(secrets::keychain::kHttpTransportTokenBase) + ".profile." + std::string(profile_id);
}

// The id becomes part of a file name: profile `work` gives `.http-transport-token-set.work`. It
// must hold no path separator, or the marker would land elsewhere.
fs::path token_marker_path(const fs::path& config_dir, std::string_view profile_id) {
  return config_dir / (std::string(kTokenMarkerPrefix) + std::string(profile_id));
}

std::expected<std::string, TransportTokenError> generate_bearer_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may be interrupted or give fewer bytes than asked, so the loop goes on until all
    // 32 are filled. Stopping early would turn unfilled bytes into token digits.
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      explicit_bzero(bytes, sizeof bytes);
      return std::unexpected(TransportTokenError{TransportTokenError::Kind::Entropy, {}, {}});
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    // High half first: the byte 0xa7 gives `a` and then `7`, so 32 bytes make 64 digits.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  // explicit_bzero is used because a plain memset on a buffer that is not read again may be
  // optimised away.
  explicit_bzero(bytes, sizeof bytes);
  return out;
}

std::expected<void, TransportTokenError> store_bearer_token(const secrets::keychain::KeychainItem& item,
                                                            const fs::path& config_dir, std::string_view profile_id,
                                                            std::string_view token) {
  auto stored = item.store(token);
  if (!stored) return std::unexpected(TransportTokenError{TransportTokenError::Kind::Keychain, stored.error().detail, {}});
  // The marker comes second, so that it stands for a store that succeeded. If this write fails and
  // no earlier marker exists, token_presence goes on answering not_set although the keychain holds
  // the token.
  const fs::path marker = token_marker_path(config_dir, profile_id);
  auto w = atomic_file::write_atomic(marker, kTokenMarkerContent);
  if (!w) return std::unexpected(TransportTokenError{TransportTokenError::Kind::Marker, w.error().text(), marker});
  return {};
}

TokenPresence token_presence(const fs::path& config_dir, std::string_view profile_id) {
  struct stat st{};
  // Any failure of stat, not just a missing file, reads as not_set, and the keychain is then left
  // alone.
  if (::stat(token_marker_path(config_dir, profile_id).c_str(), &st) != 0) return {};
  const secrets::keychain::HttpTransportTokenItem item(token_item_name(profile_id));
  auto loaded = item.load();
  if (!loaded) return {TokenState::unreadable, loaded.error().text()};
  if (!*loaded) return {TokenState::missing, {}};
  // Only the token's presence matters here, so the loaded copy is wiped at once.
  secrets::keychain::wipe(**loaded);
  return {TokenState::set, {}};
}

std::string_view token_state_name(TokenState state) {
  switch (state) {
    case TokenState::not_set: return "not_set";
    case TokenState::set: return "set";
    case TokenState::missing: return "missing";
    case TokenState::unreadable: return "unreadable";
  }
  return "not_set";
}

std::string token_state_text(const TokenPresence& token, const fs::path& config_dir) {
  switch (token.state) {
    case TokenState::not_set: return "not set";
    case TokenState::set: return "configured";
    case TokenState::missing:
      return "missing (the keychain holds none, so every client is refused) \u2014 mint one with `" +
             command_in(config_dir, "transport http token regenerate --confirm") + "`";
    case TokenState::unreadable:
      return "unknown (the keychain could not be read: " + common::escape_for_terminal(token.detail) + ")";
  }
  return "not set";
}

bool token_marker_present(const fs::path& config_dir, std::string_view profile_id) {
  struct stat st{};
  return ::stat(token_marker_path(config_dir, profile_id).c_str(), &st) == 0;
}

bool token_is_set(const fs::path& config_dir, std::string_view profile_id) {
  const auto state = token_presence(config_dir, profile_id).state;
  // An unreadable keychain may still hold the token, and minting then would replace one that
  // clients already use.
  return state == TokenState::set || state == TokenState::unreadable;
}

// ---- health probe -----------------------------------------------------------------------------

std::optional<std::string> fetch_loopback_healthz(std::uint16_t port, int timeout_ms) {
  // Non-blocking, so that poll can bound the connect; a blocking connect would wait as long as the
  // system's own limit.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  // Closes the socket on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd p{fd, POLLOUT, 0};
    int ready = 0;
    // A signal restarts the wait with the full timeout.
    do ready = ::poll(&p, 1, timeout_ms);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0) return std::nullopt;
    // Writable says only that the attempt has ended. SO_ERROR tells how, such as ECONNREFUSED when
    // nothing listens on the port.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
  }
  // Back to blocking, with the same timeout for each read and write.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // 300 ms becomes 0 s and 300000 µs, 1500 ms becomes 1 s and 500000 µs. `timeout_ms` must be
  // above zero: a zero timeval means no limit at all to these socket options.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  // `Connection: close` asks the server to end the connection after its answer, so that the read
  // loop ends there and does not wait for its timeout.
  const std::string request =
      "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    // With MSG_NOSIGNAL a peer that has closed gives an error here; without it, SIGPIPE could end
    // the whole process.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[512];
  // The size is tested before each read, so at 4096 bytes one more read of up to 512 is made and
  // the answer ends at 4608 at most. End of stream, an error and a timeout all stop the loop
  // alike, and what has arrived is returned, even when it is empty.
  while (answer.size() <= 4096) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return common::utf8_lossy(answer);
}

// A 200 alone is not enough, since any other HTTP server may hold the port; the service name must
// be in the answer too. An answer without a line break is taken whole as the status line.
bool probe_health(std::uint16_t port) {
  auto answer = fetch_loopback_healthz(port, 300);
  if (!answer) return false;
  const std::string status = answer->substr(0, answer->find("\r\n"));
  return status.size() >= 12 && status.starts_with("HTTP/1.1 200") && answer->find(kServiceName) != std::string::npos;
}

}  // namespace quillmere::host::http_transport

#pragma once
// The secrets broker: a process that loads the install-secrets blob once and
// hands it to the host's other processes over a Unix-domain socket, so that the
// gateway and its workers share one keychain unlock. Also the line protocol,
// its client `get`, and the hidden `secrets-broker serve|migrate` commands.
//
// Protocol, one request line and one reply line each:
//   "PING …"                      -> "PONG"
//   "GET <service> <account>"     -> "OK <base64 value>" or "ABSENT"
//   "GET" without both parts      -> "ERR bad-args"
//   anything else                 -> "ERR unknown-verb"
// The socket is reachable only by its owner (mode 0600, created under umask
// 077), and a client whose peer credentials carry another uid is refused with
// "ERR forbidden". The client likewise refuses a broker run by another uid.
#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base64.hpp"
#include "common/error.hpp"

namespace quillmere::host::secrets::secrets_broker {

// ---- command line -------------------------------------------------------------------------

inline constexpr std::string_view kCommandHelp =
    "Secrets broker: one keychain unlock for the multi-process MCP stack (gateway + workers). Started by the app "
    "before workers; not a product surface for operators (hidden from `--help`)";
// The usage line of `secrets-broker --help`.
inline constexpr std::string_view kUsage = "`quillmere secrets-broker serve --profile <id>… [--sock <path>]` (app-owned)";
inline constexpr std::string_view kMigrateNeedsConfirm =
    "`secrets-broker migrate` rewrites the install-secrets keychain item. Re-run with --confirm.\n";

// The `--sock` value unchanged, else `<config_dir>/run/secrets.sock`.
std::filesystem::path socket_path(const std::optional<std::filesystem::path>& sock,
                                  const std::filesystem::path& config_dir);

// ---- server -------------------------------------------------------------------------------

// Loads the vault, binds the socket, writes the ready marker and serves
// forever; returns 2 when any of that fails. Only the number of `profiles` is
// used (logged).
int serve(const std::filesystem::path& config_dir, const std::vector<std::string>& profiles,
          const std::filesystem::path& socket_path);
// The same, returning 0 once `stop` is seen set (checked between connections).
int serve_until(const std::vector<std::string>& profiles, const std::filesystem::path& socket_path,
                const std::atomic<bool>& stop);

// Imports the older per-profile keychain items (consolidated plugin
// configuration, HTTP transport token) of each valid profile id into the vault
// without replacing present entries; the number imported.
std::expected<std::size_t, std::string> migrate(const std::vector<std::string>& profiles);

// The served table: `service` U+001F `account` -> value.
using ServedTable = std::map<std::string, std::string>;
std::string item_key(std::string_view service, std::string_view account);
// The items loaded at start: (ca.quillmere.app.install-secrets, default).
std::vector<std::pair<std::string, std::string>> warm_items();
// The reply line (without its line feed) to one request line; nothing for a
// request that is empty after trailing white space is removed.
std::optional<std::string> answer(std::string_view request, const ServedTable& table);
// The ready marker beside the socket: `<socket path>.ready`.
std::filesystem::path ready_marker_path(const std::filesystem::path& socket_path);

// ---- client -------------------------------------------------------------------------------

struct BrokerError {
  std::string message;
  std::string text() const { return message; }
  std::string_view class_name() const { return "keychain_unavailable"; }
};

// Asks the broker at `socket_path` for one item over a connection of its own
// (5-second send and receive time-outs): the value, nothing for "ABSENT", or
// an error text.
std::expected<std::optional<std::string>, BrokerError> get(const std::filesystem::path& socket_path,
                                                           std::string_view service, std::string_view account);

// Standard base64 (RFC 4648 section 4, padded, strict).
using common::base64_decode;
using common::base64_encode;

}  // namespace quillmere::host::secrets::secrets_broker

#pragma once
// Keychain items: secrets addressed by a service name `ca.quillmere.app.<purpose>`
// and the account "default", whose value lives in the OS keychain, in the
// install-secrets vault or in the process keychain cache depending on the item.
//
// This header also holds the OS keychain client behind a small interface
// (`KeychainBackend`): the real one speaks to the freedesktop Secret Service
// over the D-Bus session bus; `MemoryBackend` is an in-memory stand-in whose
// operations can be made to fail, for tests.
//
// Secret Service mapping: the `default` collection alias; attributes
// `service` = the service name and `account` = the account, searched by
// exactly these two; label = the service name; the value as UTF-8 bytes with
// content type "text/plain; charset=utf8"; a `plain` session. A collection that
// is locked and cannot be unlocked without a prompt is reported as an error at
// once: no operation ever waits on an interactive prompt.
//
// The secrets component: these items and the backend; the process-wide cache
// in front of the OS keychain (host/secrets/keychain_cache.hpp); the sealed
// install-secrets vault (host/secrets/install_secrets.hpp: `run/install-secrets.vault`
// and `run/install-secrets.lock`); the broker that hands the vault to sibling
// processes over `run/secrets.sock` (host/secrets/secrets_broker.hpp); and an
// identity's bundled user token (host/bundled_token.hpp). No secret is ever
// stored in the configuration directory in the clear.
#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::common::record {
struct Node;
}

namespace quillmere::host::secrets::keychain {

// ---- service names ----------------------------------------------------------------

inline constexpr std::string_view kAccount = "default";
inline constexpr std::string_view kServicePrefix = "ca.quillmere.app.";
inline constexpr std::string_view kInstallSecretsService = "ca.quillmere.app.install-secrets";
// The key that seals the on-disk session copy of the install-secrets vault.
inline constexpr std::string_view kInstallSecretsSessionKeyService = "ca.quillmere.app.install-secrets.session-key";
inline constexpr std::string_view kHttpTransportTokenBase = "ca.quillmere.app.http-transport-token.v2";
inline constexpr std::string_view kHttpTransportTokenLegacyProfilePrefix =
    "ca.quillmere.app.http-transport-token.profile.";
inline constexpr std::string_view kHttpTransportTokenLegacy = "ca.quillmere.app.http-transport-token";
inline constexpr std::string_view kPluginConfigService = "ca.quillmere.app.plugin-config";
inline constexpr std::string_view kPluginServicePrefix = "ca.quillmere.app.plugin.";
inline constexpr std::string_view kApprovalSentinelService = "ca.quillmere.app.approval-sentinel";
inline constexpr std::string_view kBundledUserTokenBase = "ca.quillmere.app.bundled-user-token";
inline constexpr std::string_view kRemoteConfigSigningKeyService = "ca.quillmere.app.remote-config-signing-key";

// ---- secret buffers ---------------------------------------------------------------------

// Overwrites the whole allocation of a buffer that held a secret with zero
// bytes, then empties it.
void wipe(std::string& buffer);
// Wipes every value (and key) of a map before clearing it.
void wipe(std::map<std::string, std::string>& map);
// Wipes every string of a parsed JSON document (values and member names) and
// empties its arrays and objects.
void wipe(common::record::Node& node);

// ---- the OS keychain client -----------------------------------------------------------

// A failure of the OS keychain client. The text never carries a secret value.
struct KeychainError {
  enum class Kind {
    Unavailable,  // no session bus, no Secret Service, no default collection
    Locked,       // locked and not unlockable without a prompt
    TooLong,      // the value is longer than the keychain accepts
    BadName,      // a service or account that cannot address an entry
    Platform,     // any other failure reported by the keychain
  };
  Kind kind = Kind::Platform;
  std::string message;
  std::size_t limit = 0;  // TooLong: the largest value the keychain accepts (bytes)

  std::string text() const { return message; }
  std::string_view class_name() const { return "keychain_unavailable"; }
};

// One entry, addressed by (service, account).
class KeychainEntry {
 public:
  virtual ~KeychainEntry() = default;
  // The value; nothing when no such entry exists.
  virtual std::expected<std::optional<std::string>, KeychainError> read() = 0;
  // Creates the entry or replaces its value.
  virtual std::expected<void, KeychainError> write(std::string_view value) = 0;
  // True when an entry was deleted, false when there was none.
  virtual std::expected<bool, KeychainError> remove() = 0;
};

class KeychainBackend {
 public:
  virtual ~KeychainBackend() = default;
  virtual std::expected<std::unique_ptr<KeychainEntry>, KeychainError> open(std::string_view service,
                                                                            std::string_view account) = 0;
  // Names the keychain the client reaches (no secret): clients with one scope
  // see the same items, so a lock over an item is taken per scope. Empty
  // when the client cannot tell.
  virtual std::string scope() const { return {}; }
};

// The session bus address: DBUS_SESSION_BUS_ADDRESS, else `$XDG_RUNTIME_DIR/bus`
// when it is a socket of this user's in a directory of this user's that no
// other user can write. Otherwise why there is none, naming a socket refused.
std::expected<std::string, std::string> session_bus_address();
// What names the bus `address` would reach while no bus answers on it (a bus
// connected to is named by its own id), whatever its spelling: a `unix:path=`
// entry is the socket's device and inode (its normalised path while there is
// no socket), any other entry its text without `guid=` keys; entries keep
// their order.
std::string bus_identity(std::string_view address);

// The largest value the Secret Service client writes (bytes).
inline constexpr std::size_t kMaxValueBytes = 16 * 1024 * 1024;

// The process's keychain client: the Secret Service client unless a test
// installed another one.
std::shared_ptr<KeychainBackend> backend();
// Installs `next` as the process's client (nothing: back to the Secret
// Service client) and returns the previous one.
std::shared_ptr<KeychainBackend> set_backend(std::shared_ptr<KeychainBackend> next);

// A fresh Secret Service client. Reaching the session bus (connect,
// authentication, registration) and every D-Bus call give up after `timeout`;
// a bus that let one of them time out then reads as unavailable at once for a
// minute, so that a command touching many items waits once, not once per item.
std::shared_ptr<KeychainBackend> make_secret_service_backend(
    std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// Ends every Secret Service call under way in this process and refuses every
// later one at once (the keychain then reads as unavailable): a process that
// is ending must not wait for a keychain that does not answer.
void abandon_calls();

// True when a session bus is reachable and a Secret Service
// (`org.freedesktop.secrets`) is running on it. Starts nothing.
bool secret_service_running();

// The in-memory client: entries in a map, every call counted, and failures
// that can be injected per operation (optionally for one service only).
class MemoryBackend : public KeychainBackend {
 public:
  enum class Op { Open, Read, Write, Remove };

  std::expected<std::unique_ptr<KeychainEntry>, KeychainError> open(std::string_view service,
                                                                    std::string_view account) override;
  // One of its own per instance: two instances share no entry.
  std::string scope() const override { return scope_; }

  // Every later `op` (for `service` only, when given) fails with `error`.
  void fail(Op op, KeychainError error, std::optional<std::string> service = std::nullopt);
  void clear_failures();
  // Writes longer than `bytes` are refused as too long.
  void set_max_value_bytes(std::size_t bytes);

  // Calls of `op` so far, for one service or (empty) for all.
  std::size_t count(Op op, std::string_view service = {}) const;
  void reset_counts();

  // Direct access to the stored entries (no counting, no failures).
  void put(std::string_view service, std::string_view account, std::string_view value);
  std::optional<std::string> peek(std::string_view service, std::string_view account) const;
  std::size_t size() const;

 private:
  friend class MemoryEntry;
  struct Failure {
    Op op;
    std::optional<std::string> service;
    KeychainError error;
  };
  std::optional<KeychainError> failure_for(Op op, std::string_view service) const;
  void record(Op op, std::string_view service);

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::vector<Failure> failures_;
  std::map<std::pair<int, std::string>, std::size_t> counts_;
  std::size_t max_value_bytes_ = kMaxValueBytes;
  std::string scope_ = new_scope();
  static std::string new_scope();
};

// ---- keychain items ---------------------------------------------------------------------

// The failure of an item operation. A keychain failure reads
// "keychain unavailable: {detail}"; a vault failure is the vault's text as is.
struct KeychainItemError {
  enum class Kind { Keychain, Vault };
  Kind kind = Kind::Keychain;
  std::string detail;

  std::string text() const;
  std::string_view class_name() const { return "keychain_unavailable"; }
};

// A secret held without knowing where its value lives. Values handed back are
// fresh copies.
class KeychainItem {
 public:
  virtual ~KeychainItem() = default;
  virtual const std::string& service() const = 0;
  virtual std::expected<void, KeychainItemError> store(std::string_view value) const = 0;
  // The value, or nothing when absent (present-but-empty is a value).
  virtual std::expected<std::optional<std::string>, KeychainItemError> load() const = 0;
  // Deleting an item that does not exist succeeds.
  virtual std::expected<void, KeychainItemError> remove() const = 0;
};

// The local HTTP transport's bearer token. A per-profile name
// (`….http-transport-token.v2.profile.<id>` or the older
// `….http-transport-token.profile.<id>`) lives in the install-secrets vault
// under the profile id; any other name goes through the keychain access layer.
class HttpTransportTokenItem final : public KeychainItem {
 public:
  explicit HttpTransportTokenItem(std::string service) : service_(std::move(service)) {}
  const std::string& service() const override { return service_; }
  std::expected<void, KeychainItemError> store(std::string_view value) const override;
  std::expected<std::optional<std::string>, KeychainItemError> load() const override;
  std::expected<void, KeychainItemError> remove() const override;

  // The profile id the service name addresses (whatever follows the prefix,
  // possibly empty), or nothing for the un-profiled road.
  std::optional<std::string> profile_id() const;

 private:
  std::string service_;
};

// An identity's bundled user token, through the keychain access layer.
class BundledUserTokenItem final : public KeychainItem {
 public:
  explicit BundledUserTokenItem(std::string service) : service_(std::move(service)) {}
  // The item of one identity: "ca.quillmere.app.bundled-user-token.identity.<id>".
  static BundledUserTokenItem for_identity(std::string_view identity_id);
  const std::string& service() const override { return service_; }
  std::expected<void, KeychainItemError> store(std::string_view value) const override;
  std::expected<std::optional<std::string>, KeychainItemError> load() const override;
  std::expected<void, KeychainItemError> remove() const override;

 private:
  std::string service_;
};

enum class KeychainPresence { present, absent, unavailable };

// The marker that the approval policy has been configured; always read from
// and written to the OS keychain itself (no cache, no broker).
class ApprovalSentinelItem {
 public:
  static constexpr std::string_view kValue = "configured";
  // Present whatever the stored value is.
  KeychainPresence load() const;
  // True when written.
  bool store() const;
  // True when deleted or when there was nothing to delete.
  bool remove() const;
};

}  // namespace quillmere::host::secrets::keychain

#pragma once
// The configuration directory, and the install-secrets vault: every profile's
// consolidated plugin configuration and HTTP transport token in one document
// (the blob), kept durably as the keychain item `ca.quillmere.app.install-secrets`
// and shared between the host's processes through
//   - the secrets broker (QUILLMERE_SECRETS_SOCK), asked first;
//   - the session copy `run/install-secrets.vault`, used for 30 days after its
//     last write. It is sealed with AES-256-GCM under a random key kept as the
//     keychain item `ca.quillmere.app.install-secrets.session-key`, so no
//     secret is ever on disk in the clear;
//   - the keychain item itself.
// The item and the session key are one for every configuration directory of
// the user on that keychain, while each directory has its own session copy.
// So every change of the item makes a new session key first: a copy older
// than the item, in whatever directory, no longer opens, and its reader goes
// to the item.
// Each process loads the vault once for reading. Every change is one
// read-modify-write of the keychain item as it stands (`update`), under the
// keychain lock: an flock on `install-secrets-<hash>.lock` in the user's lock
// directory (`.cache/quillmere/locks` under the home the password database
// gives, whatever HOME or XDG_RUNTIME_DIR say; `/tmp/quillmere-<uid>` only for
// a user without a home of its own; the hash names the session bus actually
// connected to by the bus's own id, however the address spells it),
// which every configuration directory of the user takes, released when its
// holder dies. So concurrent writers in several processes or directories never
// drop or revert each other's entries. A change is written through to the
// keychain item before the session copy is refreshed (always:
// QUILLMERE_SYNC_KEYCHAIN, which once turned the write-through on, changes
// nothing), and a change the keychain refuses is reported as failed and not
// applied.
// A blob that cannot be read is an error that leaves the stored item as it is.
//
// The directory `run/` holds the vault's session copy, the broker's
// `secrets.sock` and `serving.lock`, on which every serving process (`serve`,
// `transport http serve`) holds a shared flock while it runs
// (host/mcp/serve_cli.hpp).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::common {
struct IoError;
}

namespace quillmere::host::secrets::install_secrets {

// The configuration directory: QUILLMERE_CONFIG_DIR verbatim, else `.quillmere`
// under HOME, else under USERPROFILE, else under the current directory.
std::filesystem::path config_dir();

// ---- the blob ------------------------------------------------------------------------

// The document. Values are wiped when a blob is destroyed.
struct Blob {
  std::uint32_t schema = 1;
  std::uint64_t expires_unix = 0;
  std::map<std::string, std::string> plugin_config;  // profile id -> consolidated configuration text
  std::map<std::string, std::string> http_tokens;    // profile id -> HTTP transport bearer token

  Blob() = default;
  Blob(const Blob&) = default;
  Blob(Blob&&) = default;
  Blob& operator=(const Blob&) = default;
  Blob& operator=(Blob&&) = default;
  ~Blob();
};

// Reads a blob: every key optional, unknown keys skipped, a repeated key, a
// wrong type or trailing text refused with the record reader's message.
std::expected<Blob, std::string> parse_blob(std::string_view text);
// Compact JSON, keys in declaration order, map entries sorted by key.
std::string serialize_blob(const Blob& blob);

// The text stored when no keychain item exists (48 bytes).
inline constexpr std::string_view kEmptyDocument = R"({"schema":1,"plugin_config":{},"http_tokens":{}})";
// The session copy's life after its last write.
inline constexpr std::uint64_t kSessionLifetimeSecs = 2'592'000;

// ---- the process vault -----------------------------------------------------------------

// A vault failure; its text is what callers show. The keychain lock's own
// failures are classes of their own: the lock held by another process past
// the wait, and a lock directory or file this user cannot safely use. Their
// texts name the path and what to do; they are no keychain fault.
struct InstallSecretsError {
  enum class Kind { KeychainUnavailable, LockHeld, LockUnusable };
  std::string message;
  Kind kind = Kind::KeychainUnavailable;
  std::string text() const { return message; }
  std::string_view class_name() const {
    switch (kind) {
      case Kind::LockHeld: return "secrets_lock_held";
      case Kind::LockUnusable: return "secrets_lock_unusable";
      case Kind::KeychainUnavailable: break;
    }
    return "keychain_unavailable";
  }
};

template <class T>
using Result = std::expected<T, InstallSecretsError>;

// A credential lock directory (`is_dir`) or lock file this user cannot
// safely use: its path, why, and what to do about it.
InstallSecretsError lock_unusable(const std::filesystem::path& path, std::string_view why, bool is_dir = true);
// Why a lock file could not be opened as one (`common::open_regular_file`'s
// failure, a link named as such).
std::string lock_open_failure(const std::filesystem::path& path, const common::IoError& error);

inline constexpr std::string_view kNotLoaded = "install-secrets not loaded";

// Loads the process vault unless it is loaded: broker, session copy, keychain.
Result<void> ensure_loaded();
Result<std::optional<std::string>> http_token(std::string_view profile_id);
Result<void> set_http_token(std::string_view profile_id, std::string_view token);
// Removes the entry if present and persists in either case; true when there was one.
Result<bool> delete_http_token(std::string_view profile_id);
Result<std::optional<std::string>> plugin_config(std::string_view profile_id);
Result<void> set_plugin_config(std::string_view profile_id, std::string_view text);
// Removes a profile's consolidated configuration text if present and persists
// in either case; true when there was one.
Result<bool> delete_plugin_config(std::string_view profile_id);
// The current document as JSON (schema as held); nothing when not loaded.
Result<std::optional<std::string>> export_json();
// The larger of the two maps' sizes; 0 when not loaded. Never loads.
std::size_t loaded_count();

// One read-modify-write of the stored blob, the only way the vault is written.
// Holding the keychain lock, it reads the keychain item as it stands (never a
// session copy, which another directory's change may have made old; never
// the broker, whose table is frozen at its start), lets `change` edit it,
// persists the result and installs it as the process vault. So a writer never
// drops another process's changes to other entries. `change` returns false
// to write nothing (the result is then false too); it runs with no lock of
// the process vault held and must not call back into this module. A failed
// persist leaves the process vault as it was.
using Change = std::function<bool(Blob&)>;
Result<bool> update(const Change& change);

// Makes in `target` the edits that turned `was` into `is` (entries set,
// changed or erased, values wiped as they go); true when `target` changed.
// For a change made again on an item another writer changed meanwhile.
bool reapply_entries(const std::map<std::string, std::string>& was, const std::map<std::string, std::string>& is,
                     std::map<std::string, std::string>& target);

// What one round of a change made under the keychain lock came to.
enum class Round { unchanged, written, lock_lost };
// A round of a read-modify-write of another keychain item that every
// configuration directory of the user shares: it reads the item, makes its
// change (the first round) or makes it again on the item as it now is (a
// later one, `round` > 0), asks `lock_stands` just before it writes and
// returns `lock_lost` without writing when the lock no longer stands.
using LockedRound = std::function<Round(int round, const std::function<bool()>& lock_stands)>;
// Runs `round` holding the keychain lock (taken as `update` takes it). When
// the lock file was removed or replaced while held (a writer that came since
// holds the lock as it is now, and may have read the item before this write
// and put back what it read), the round is run again under the lock as it
// is now, as `update` does. The lock's failure otherwise.
Result<void> with_keychain_lock(const LockedRound& round);

// Reads the stored blob afresh, as `update` does (under the keychain lock,
// never through the broker), and installs it as the process vault: a
// long-running process sees entries other processes stored after it loaded
// the vault.
Result<void> reload();

// `run/install-secrets.vault` under the configuration directory.
std::filesystem::path session_copy_path();
// The keychain lock, in the user's lock directory: one for all of the user's keychains.
std::filesystem::path lock_path();

// Called once when the keychain lock has been held by another process for a
// second of this process's wait, with the lock's path. An operator command sets one that says
// so on standard error; unset (as in serving processes), the wait is logged.
void set_lock_wait_notice(std::function<void(const std::filesystem::path&)> notice);
// Says (through that notice, else the log) that a credential lock at `path`
// has been waited for a second: for the other credential locks a command takes.
void say_lock_wait(const std::filesystem::path& path);

namespace testing {
// Forgets the process vault and the session key: the state of a new process.
void reset();
// Overrides the lock wait (default 50 ms, 200 attempts).
void set_lock_wait(std::chrono::milliseconds step, int attempts);
// Takes the keychain lock in `dir` instead of the user's lock directory (empty: the user's).
void set_lock_dir(std::filesystem::path dir);
// Takes `home` as the password database's home of this user (nothing: the database's).
void set_home(std::optional<std::filesystem::path> home);
// The user's lock directory as chosen now (`set_lock_dir` aside).
std::filesystem::path user_lock_dir();
}  // namespace testing

}  // namespace quillmere::host::secrets::install_secrets

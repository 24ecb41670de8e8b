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
//   - the keychain item itself, read by one process at a time under the lock
//     file `run/install-secrets.lock` (an flock, released when its holder dies).
// Each process loads the vault once and changes it in place; every change is
// written through to the keychain item before the session copy is refreshed
// (always: QUILLMERE_SYNC_KEYCHAIN, which once turned the write-through on,
// changes nothing), and a change the keychain refuses is reported as failed.
// A blob that cannot be read is an error that leaves the stored item as it is.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::host::install_secrets {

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

// A vault failure; its text is what callers show ("install-secrets lock timeout", …).
struct InstallSecretsError {
  std::string message;
  std::string text() const { return message; }
  std::string_view class_name() const { return "keychain_unavailable"; }
};

template <class T>
using Result = std::expected<T, InstallSecretsError>;

inline constexpr std::string_view kNotLoaded = "install-secrets not loaded";
inline constexpr std::string_view kLockTimeout = "install-secrets lock timeout";

// Loads the process vault unless it is loaded: broker, session copy, keychain.
Result<void> ensure_loaded();
Result<std::optional<std::string>> http_token(std::string_view profile_id);
Result<void> set_http_token(std::string_view profile_id, std::string_view token);
// Removes the entry if present and persists in either case.
Result<void> delete_http_token(std::string_view profile_id);
Result<std::optional<std::string>> plugin_config(std::string_view profile_id);
Result<void> set_plugin_config(std::string_view profile_id, std::string_view text);
// The current document as JSON (schema as held); nothing when not loaded.
Result<std::optional<std::string>> export_json();
// The larger of the two maps' sizes; 0 when not loaded. Never loads.
std::size_t loaded_count();
// Persists only when the vault is loaded and has unsaved changes. Never loads.
Result<void> flush();

enum class Section { plugin_config, http_tokens };
// Inserts `value` under `profile_id` unless the section already has an entry,
// marking the vault as having unsaved changes; true when inserted. The vault
// must be loaded (ensure_loaded first); nothing is persisted until `flush`.
Result<bool> import_entry(Section section, std::string_view profile_id, std::string_view value);

// `run/install-secrets.vault`, `run/install-secrets.lock` under the configuration directory.
std::filesystem::path session_copy_path();
std::filesystem::path lock_path();

namespace testing {
// Forgets the process vault and the session key: the state of a new process.
void reset();
// Overrides the lock wait (default 50 ms, 200 attempts).
void set_lock_wait(std::chrono::milliseconds step, int attempts);
}  // namespace testing

}  // namespace quillmere::host::install_secrets

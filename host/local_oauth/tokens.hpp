#pragma once
// The issued-token store (`local_oauth/issued_tokens.json`, hashes only) and
// the OAuth server object that holds its live copy. Every change is a
// read-modify-write of the whole file under an advisory lock; a serving
// process notices other processes' changes through the issued stamp.
//
// The local OAuth server as a whole, state under `local_oauth/`: sign-in
// accounts `users/<id>.json` (accounts: password hashes from password, TOTP
// secrets sealed under the keychain item
// `ca.quillmere.app.local-oauth.totp-key` created once under `.totp-key.lock`
// (totp_seal), the passkey slot (passkeys, webauthn), and the time step of the
// last code each account accepted, spent under `.totp-step.lock` so that no
// code passes twice); the issued-token store `issued_tokens.json` with its
// `.lock` and the bearer validation (here); codes, exchange and refresh
// rotation (grants); the redirect allowlist `redirect_hosts.txt`, client
// registration and the discovery document (clients); sign-in and its page
// (signin, sessions, page). The server object `LocalOAuthServer` takes its
// clocks and entropy source as seams (`ServerSeams`).
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "host/file_lock.hpp"
#include "host/local_oauth/error.hpp"
#include "host/local_oauth/sessions.hpp"

namespace quillmere::common {
struct FileIdentity;
}

namespace quillmere::host::local_oauth {

struct AccessTokenRecord {
  std::string identity_id;
  std::string audience;
  std::uint64_t exp_unix = 0;
  std::string client_id;
  std::string login_assurance = "convenience";
  // The rotation family the token was minted in (empty for tokens written
  // before access tokens carried it): a reuse revokes its family's tokens.
  std::string family_id;
  bool operator==(const AccessTokenRecord&) const = default;
};

struct RefreshTokenRecord {
  std::string identity_id;
  std::string audience;
  std::string client_id;
  std::uint64_t exp_unix = 0;
  std::string family_id;
  std::string login_assurance = "convenience";
  bool operator==(const RefreshTokenRecord&) const = default;
};

struct IssuedTokenState {
  std::uint32_t version = 2;
  std::unordered_map<std::string, AccessTokenRecord> access;     // by token hash
  std::unordered_map<std::string, RefreshTokenRecord> refresh;   // by token hash
  std::unordered_map<std::string, std::string> consumed_refresh;  // token hash -> family id
  // When a consumed refresh token would have expired: once past, presenting
  // it again is no reuse (it could not have been used) and it is forgotten.
  // Entries consumed before expiries were kept have none.
  std::unordered_map<std::string, std::uint64_t> consumed_refresh_exp;  // token hash -> exp_unix
  std::unordered_set<std::string> revoked_families;
  // How often each identity's tokens, and everyone's, were revoked: an
  // authorization code carries the counts of its issuance and is not
  // exchanged once either moved.
  std::unordered_map<std::string, std::uint64_t> token_revocations;  // identity id -> count
  std::uint64_t all_token_revocations = 0;
  // Random, chosen when a store is started afresh (absent, unreadable or
  // reset): counts start again from 0 then, so a code also carries the
  // generation it was counted in and is refused by any other.
  std::string generation;
  bool operator==(const IssuedTokenState&) const = default;
};

// The revocation counts an authorization code was issued under.
struct RevocationMark {
  std::uint64_t identity = 0;
  std::uint64_t all = 0;
  std::string generation;
  bool operator==(const RevocationMark&) const = default;
};
RevocationMark revocation_mark(const IssuedTokenState& state, const std::string& identity_id);
// Gives a store that has no generation a fresh random one (every write goes
// through this, so a store started afresh never reuses an earlier one).
void start_generation(IssuedTokenState& state, const EntropySource& entropy);

struct LocalTokenClaims {
  std::string issuer;
  std::string identity_id;
  std::string audience;
  std::string login_assurance;
  bool operator==(const LocalTokenClaims&) const = default;
};

using Fingerprint = std::array<std::uint8_t, 32>;

// Which file a fingerprint was taken of: writers always replace the store by
// rename, so while these five are unchanged the bytes are too.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The issued stamp: the SHA-256 of the bytes last written or examined, and
// the file they were read from or written to when known.
struct IssuedStamp {
  Fingerprint hash{};
  std::optional<FileIdentity> file;
};

// Lower-case hex SHA-256 of a token text.
std::string sha256_hex(std::string_view text);

std::filesystem::path issued_tokens_path(const std::filesystem::path& config_dir);

// An empty store of version 2 when the file is absent (its metadata cannot be read).
std::expected<IssuedTokenState, LocalOAuthError> read_issued_token_file(const std::filesystem::path& config_dir);
// Zero bytes read as an empty store; a version below 2 is wiped (with a warning).
std::expected<IssuedTokenState, LocalOAuthError> parse_issued_token_store(std::string_view bytes);
// The pretty JSON text of the store (version always 2).
std::string render_issued_token_store(const IssuedTokenState& state);
// Writes the store file atomically; the fingerprint of the bytes written.
std::expected<Fingerprint, LocalOAuthError> serialize_issued_token_store(const std::filesystem::path& config_dir,
                                                                        const IssuedTokenState& state);
// Drops expired access and refresh records and refresh records of revoked families.
void prune_expired_tokens(IssuedTokenState& state, std::uint64_t now);

// An exclusive flock on `local_oauth/issued_tokens.json.lock`, released when
// dropped. Taken through `file_lock::FileLock::acquire`: inside a
// `file_lock::BoundedWaits` of the calling thread it waits at most that
// limit, then fails with a `busy` Store error.
class IssuedTokenLock {
 public:
  explicit IssuedTokenLock(file_lock::FileLock held) : held_(std::move(held)) {}

 private:
  file_lock::FileLock held_;
};
std::expected<IssuedTokenLock, LocalOAuthError> lock_issued_token_file(const std::filesystem::path& config_dir);

// A pending authorization code (memory only, 120 s on the monotonic clock).
struct AuthCodeRecord {
  std::string identity_id;
  std::string redirect_uri;
  std::string code_challenge;
  std::string code_challenge_method;
  std::string client_id;
  std::string resource;
  std::string login_assurance;
  std::chrono::steady_clock::time_point issued_at;
  // The family its tokens are minted in, chosen at issuance so that a second
  // presentation can revoke them whenever it comes.
  std::string family_id;
  RevocationMark revocations;
};

// What presenting a code found: its record the first time, the family its
// first presentation minted in when it was presented before, else neither.
struct TakenCode {
  std::optional<AuthCodeRecord> record;
  std::optional<std::string> reused_family;
};

// How long a presented code is remembered, to revoke what it issued when it
// comes again.
inline constexpr std::chrono::seconds kSpentCodeMemory{1200};

// How long a sign-in or token request waits for one of the store's lock
// files held by another process (about the access log's busy wait) before
// it gives up with nothing spent.
inline constexpr std::chrono::milliseconds kStoreLockWait{1000};

// Makes sure an identity's remote composition exists before a code is
// issued: the profile id it reports, or an error text.
using EnsureRemoteHook = std::function<std::expected<std::string, std::string>(std::string_view identity_id)>;

// The clocks and the entropy source of a server; tests replace them.
struct ServerSeams {
  // Wall clock in whole seconds since the epoch (may read before it).
  std::function<std::int64_t()> wall_clock;
  std::function<std::chrono::steady_clock::time_point()> monotonic_clock;
  EntropySource entropy;
  // Defaults for every member left empty.
  ServerSeams with_defaults() const;
};

// One per process: the configuration directory, the live token store with
// its issued stamp, and (filled by the sign-in flows) the in-memory maps.
class LocalOAuthServer {
 public:
  explicit LocalOAuthServer(std::filesystem::path config_dir, ServerSeams seams = {});
  LocalOAuthServer(const LocalOAuthServer&) = delete;
  LocalOAuthServer& operator=(const LocalOAuthServer&) = delete;

  const std::filesystem::path& config_dir() const { return config_dir_; }
  // The issued-token store file (local_oauth/issued_tokens.json).
  const std::filesystem::path& store_path() const { return store_path_; }
  // Wall-clock seconds since the epoch, 0 before it.
  std::uint64_t now_unix() const;
  std::chrono::steady_clock::time_point monotonic_now() const { return seams_.monotonic_clock(); }
  const EntropySource& entropy() const { return seams_.entropy; }
  std::expected<std::string, LocalOAuthError> random_token(std::size_t n) const {
    return local_oauth::random_token(n, seams_.entropy);
  }

  // What runs around a store change, under the store's file lock (taken
  // first, so the lock order is always this file, then what the steps take).
  struct UpdateSteps {
    // Before the file is read: false changes nothing (fails with Store).
    std::function<bool()> before_read;
    // After the change, before the write: false leaves the file as it was
    // (fails with Store).
    std::function<bool()> before_write;
    // Once the change is written: false writes the store back as it was
    // before the change (fails with Store).
    std::function<bool()> after_write;
  };
  // The locked read-modify-write every store change goes through: the file
  // (empty when unreadable) is pruned, changed, and written back whatever the
  // change decided; on success it becomes the live store. The in-process
  // tokens lock is taken only to publish the result, never across the wait
  // for the file lock, so validations are not held up by a writer waiting.
  std::expected<void, LocalOAuthError> update_issued_tokens(const std::function<void(IssuedTokenState&)>& change,
                                                            const UpdateSteps& steps = {});

  // A copy of the live store (for the identity commands and tests).
  IssuedTokenState live_store() const;
  std::optional<IssuedStamp> issued_stamp() const;
  void set_issued_stamp(const IssuedStamp& stamp);

  // The hook run before a code is issued; none by default.
  void set_ensure_remote_hook(EnsureRemoteHook hook);
  EnsureRemoteHook ensure_remote_hook() const;

  // The pending codes ("codes lock"): held only for one prune and one map
  // operation.
  void put_code(const std::string& code, AuthCodeRecord record, std::chrono::seconds lifetime);
  // A code presented while spent (its first exchange still under way, or
  // done) is marked presented again.
  TakenCode take_code(const std::string& code);
  // Gives back a code `take_code` took, as if never presented: its exchange
  // was refused before anything was issued for it. A code presented again
  // meanwhile is never given back (its reuse stands): false then.
  bool restore_code(const std::string& code, AuthCodeRecord record);
  // Whether a spent code was presented again since it was taken.
  bool code_presented_again(const std::string& code) const;
  std::size_t pending_codes() const;

  // The setup sessions ("setup lock") and the pending passkey ceremonies
  // ("passkey mutex"); each call prunes its table first.
  std::optional<SetupSession> find_setup(std::string_view token, bool remove);
  void store_setup(std::string token, SetupSession session);
  std::size_t setup_sessions() const;
  void store_ceremony(std::string id, PendingPasskeyCeremony ceremony);
  std::optional<PendingPasskeyCeremony> remove_ceremony(std::string_view id);
  std::size_t pending_ceremonies() const;

  // How many times validation read and hashed the store file (the cache's
  // misses), for tests and benchmarks.
  std::uint64_t store_reads() const;

 private:
  friend std::shared_ptr<LocalOAuthServer> open_issued_token_store(const std::filesystem::path&, ServerSeams);
  friend std::expected<LocalTokenClaims, LocalOAuthError> validate_access_token(LocalOAuthServer&, std::string_view,
                                                                               std::string_view);
  friend std::optional<std::expected<LocalTokenClaims, LocalOAuthError>> validate_access_token_if_current(
      LocalOAuthServer&, std::string_view, std::string_view);
  friend std::optional<std::expected<LocalTokenClaims, LocalOAuthError>> validate_access_token_if_current(
      LocalOAuthServer&, std::string_view, std::string_view, const common::FileIdentity&);
  // Publishes a state just written (the file lock is held).
  void publish_written(IssuedTokenState state, const IssuedStamp& stamp);
  void refresh_live_locked();

  const std::filesystem::path config_dir_;
  const std::filesystem::path store_path_;  // local_oauth/issued_tokens.json
  const ServerSeams seams_;
  mutable std::mutex tokens_mutex_;  // "tokens lock"
  IssuedTokenState live_;
  std::uint64_t store_reads_ = 0;
  mutable std::mutex stamp_mutex_;  // "issued stamp lock"
  std::optional<IssuedStamp> stamp_;
  mutable std::mutex codes_mutex_;  // "codes lock"
  std::unordered_map<std::string, AuthCodeRecord> codes_;
  // Presented codes, by code.
  struct SpentCode {
    std::string family;
    std::chrono::steady_clock::time_point at;
    bool presented_again = false;
  };
  std::unordered_map<std::string, SpentCode> spent_codes_;
  mutable std::mutex setup_mutex_;  // "setup lock"
  std::unordered_map<std::string, SetupSession> setups_;
  mutable std::mutex passkey_mutex_;  // "passkey mutex"
  std::unordered_map<std::string, PendingPasskeyCeremony> ceremonies_;
  mutable std::mutex hook_mutex_;
  EnsureRemoteHook ensure_remote_;
};

// Builds the server: prunes and rewrites the store when it can, else reads
// it as it is. Never fails.
std::shared_ptr<LocalOAuthServer> open_issued_token_store(const std::filesystem::path& config_dir,
                                                          ServerSeams seams = {});

// The claims of a live access token issued for `resource`; "invalid
// credentials" for anything else, whatever the reason.
std::expected<LocalTokenClaims, LocalOAuthError> validate_access_token(LocalOAuthServer& server, std::string_view token,
                                                                      std::string_view resource);
// The same answer when it needs neither the disk nor a wait: the store file
// is unchanged since it was read (one stat), its lock is free, and the
// token has not expired (an expired one is erased from the file). Nothing
// otherwise: then `validate_access_token` answers. Safe on an I/O thread.
std::optional<std::expected<LocalTokenClaims, LocalOAuthError>> validate_access_token_if_current(
    LocalOAuthServer& server, std::string_view token, std::string_view resource);
// The same, judged from the store file's identity (of `store_path()`) as the
// caller took it: a request that depends on several files looks at them all
// at once.
std::optional<std::expected<LocalTokenClaims, LocalOAuthError>> validate_access_token_if_current(
    LocalOAuthServer& server, std::string_view token, std::string_view resource,
    const common::FileIdentity& store_file);

std::expected<std::uint64_t, LocalOAuthError> revoke_identity_tokens(LocalOAuthServer& server,
                                                                    std::string_view identity_id);
std::expected<std::uint64_t, LocalOAuthError> revoke_all_issued_tokens(LocalOAuthServer& server);

// ---- protected resources ----------------------------------------------------

enum class ResourceKind { Mcp, UserPlane };
std::string user_plane_resource(std::string_view base);
std::optional<ResourceKind> classify_resource(std::string_view requested, std::string_view base);
struct ResolvedResource {
  ResourceKind kind;
  std::string resource;
  bool operator==(const ResolvedResource&) const = default;
};
std::optional<ResolvedResource> resolve_requested_resource(std::string_view requested, std::string_view base);

}  // namespace quillmere::host::local_oauth

#pragma once
// The remote tunnel's signed effective policy and its start checks.
//
// A profile's `[remote]` block counts only when it is signed: the tunnel
// commands reduce the block to one canonical byte string (fixed member order,
// sorted subjects and pins, entries sorted by tool), sign it with the
// host's Ed25519 remote-config key and write the signature into the sidecar
// `profiles/<id>.remote.sig`. Every reader verifies that signature against the
// verify anchor compiled into the program; an unsigned or badly signed block
// reads as empty and nothing is served. The enable marker
// `profiles/<id>.remote.enabled` only counts by its presence. The anchor is
// the public key a release build is given (the CMake cache variable
// QUILLMERE_REMOTE_CONFIG_ANCHOR_PUBKEY); any other build generates a
// development key pair under `<build>/dev-remote-config-key/`.
//
// The signing key is read (never written) from the development variable
// QUILLMERE_DEV_REMOTE_CONFIG_SEED, else from the keychain item
// `ca.quillmere.app.remote-config-signing-key`; its seed is wiped when the key
// is dropped.
//
// Also here: the structural checks of a block before it is written or served
// (`check_ports`, with the refusal texts of `RemoteStartError`), and the
// publish plan, which works out the exposure list from the profile's
// installed tools. Log target: `quillmere_host::tunnel`.
//
// The signed form is bound to the installation and to a sequence: the
// installation record `profiles/.remote-install.json` holds a random install
// id and, per profile, the sequence of the list signed last. Every signing
// takes the next sequence of the installation, records it for the profile and
// signs the install id and that sequence with the block (the sidecar carries
// both); a reader refuses a list of another installation, one signed before
// the last accepted one of its profile, and one that binds neither. The record
// keeps a deleted profile's sequence, so its old lists stay refused.
//
// An exposure entry pins the plugin artifact and the tool's input schema it
// was signed for (`artifact_digest`, `schema_digest`): it is served only while
// the plugin that would answer the tool matches both (`exposure_pin_mismatch`,
// one rule for the serving context, the tunnel's status, `doctor` and the
// proposals the phone approves).
//
// The tunnel's other modules: bearer tokens checked against the identity
// provider's published keys (oidc); the served profile's loading, the policy
// as the context's dispatch reaches it and the outer check of every remote
// call (tunnel_serving.cpp, tunnel_exposure.cpp); the serve mode
// `transport tunnel serve --profile <id>` with its start-up, stop token and
// the watches that stop it on SIGTERM/SIGINT or when what was verified at
// start changes on disk (startup, serve_mode.cpp, serve_route); remote write
// proposals, recorded for the paired phone and run by the approval app once
// approved (propose); the `transport tunnel` commands (tunnel_cli); the fixed
// answers and documents (server); the serve task with its permit-then-accept
// loop and drain (serve); request admission and the stateless MCP service
// (admission); the tunnel's MCP handler (dispatch); and the budgets
// (capacity).
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/error.hpp"
#include "host/profile/profile.hpp"

namespace quillmere::host::change_watch {
class Look;
}
namespace quillmere::host::context {
class HostContext;
class RemotePolicy;
}  // namespace quillmere::host::context

namespace quillmere::host::tunnel {

inline constexpr std::string_view kLogTarget = "quillmere_host::tunnel";
inline constexpr std::string_view kSeedVariable = "QUILLMERE_DEV_REMOTE_CONFIG_SEED";
inline constexpr std::string_view kDevKeyId = "dev-remote-config";
inline constexpr std::string_view kAnchorKeyId = "remote-config-staging-1";

// ---- keys ------------------------------------------------------------------------------------

// The remote-config signing key: its id and 32-byte Ed25519 seed. Move-only;
// the seed's buffer is overwritten when the key is dropped.
class RemoteSigningKey {
 public:
  RemoteSigningKey(std::string kid, std::string seed) : kid_(std::move(kid)), seed_(std::move(seed)) {}
  RemoteSigningKey(RemoteSigningKey&& other) noexcept;
  RemoteSigningKey& operator=(RemoteSigningKey&& other) noexcept;
  RemoteSigningKey(const RemoteSigningKey&) = delete;
  RemoteSigningKey& operator=(const RemoteSigningKey&) = delete;
  ~RemoteSigningKey();

  const std::string& kid() const { return kid_; }
  const std::string& seed() const { return seed_; }  // 32 bytes

 private:
  std::string kid_;
  std::string seed_;
};

// `<kid>:<64 hex digits>` (split at the first colon; the id may be empty) or
// `<64 hex digits>` with the id "dev-remote-config". Nothing is trimmed.
std::optional<RemoteSigningKey> parse_signing_key(std::string_view text);
// The development variable when it is set, UTF-8 and parses; else the
// keychain item; else nothing. A keychain failure reads as no key.
std::optional<RemoteSigningKey> signing_key();

struct RemoteVerifyKey {
  std::string kid;
  std::array<std::uint8_t, 32> public_key{};
};

// The list built from the compiled-in anchor; empty when the anchor does not
// decode to 32 bytes.
std::vector<RemoteVerifyKey> remote_config_verify_key();
// The same list from another anchor text (tests).
std::vector<RemoteVerifyKey> verify_keys_from_hex(std::string_view hex);

// ---- files -------------------------------------------------------------------------------------

std::filesystem::path remote_sig_path(const std::filesystem::path& config_dir, std::string_view profile_id);
std::filesystem::path remote_enabled_path(const std::filesystem::path& config_dir, std::string_view profile_id);
// `profiles/.remote-install.json`.
std::filesystem::path remote_install_path(const std::filesystem::path& config_dir);

// ---- the installation binding ------------------------------------------------------------------

// What a signed list is bound to.
struct RemoteBinding {
  std::string install_id;  // 32 lower-case hex digits
  std::uint64_t sequence = 0;
  bool operator==(const RemoteBinding&) const = default;
};

// The installation record: the install id and, by profile, the sequence of
// the list signed last.
struct RemoteInstallRecord {
  std::string install_id;
  std::map<std::string, std::uint64_t> sequences;
};
// Nothing when there is no record; an error when one is there and cannot be
// read or is not a record (members other than these two are refused).
std::expected<std::optional<RemoteInstallRecord>, common::IoError> read_remote_install(
    const std::filesystem::path& config_dir);

// The binding a sidecar carries (`install_id`, `sequence`), or why it has none.
std::expected<RemoteBinding, std::string> sidecar_binding(std::string_view sidecar_bytes);

// Moves the profile's sequence past every list signed for it, its last one
// included: none of them verifies again, put back with its sidecar, until a
// list is signed anew. The caller holds the profile store's lock.
std::expected<void, common::IoError> supersede_signed_lists(const std::filesystem::path& config_dir,
                                                            std::string_view profile_id);

// Removes what the tunnel keeps for a profile that is deleted: its enable
// marker, its signature sidecar and its remote proposals waiting for the
// phone (with their requests). Its sequence stays in the installation record,
// moved past every list signed for it, so none of them verifies again.
void forget_profile(const std::filesystem::path& config_dir, std::string_view profile_id);

// ---- the canonical form and the sidecar -----------------------------------------------------

// Compact JSON: profile_id, schema, port, issuer, audience, subjects (sorted,
// exact repeats dropped), expose (stably sorted by tool; each entry's
// constrain as an object with sorted keys, its lists sorted without repeats;
// an absent table written as {}), in that member order.
std::string canonical_remote_config(std::string_view profile_id, const profile::RemoteConfig& config);
// What is signed: the same, followed by the members `install_id` and
// `sequence` of the binding.
std::string canonical_remote_config(std::string_view profile_id, const profile::RemoteConfig& config,
                                    const RemoteBinding& binding);

// Parses the sidecar ({"sig": 128 hex digits}, other members ignored) and
// verifies it over `signed_bytes` with each key in turn: the verifying key's
// id, or why it fails.
std::expected<std::string, std::string> read_remote_sidecar(const std::vector<RemoteVerifyKey>& keys,
                                                            std::string_view signed_bytes,
                                                            std::string_view sidecar_bytes);

// Takes the installation's next sequence (creating the installation record
// with a new install id when there is none), records it for the profile,
// signs the block's canonical form with that binding and writes the sidecar
// {"kid":...,"install_id":...,"sequence":...,"sig":...}: the key id, or the
// error. The caller holds the profile store's lock.
std::expected<std::string, common::IoError> sign_remote_config(const std::filesystem::path& config_dir,
                                                               std::string_view profile_id,
                                                               const profile::RemoteConfig& config,
                                                               const RemoteSigningKey& key);

// ---- the effective policy ---------------------------------------------------------------------

// What a verified block allows. Immutable once built.
struct RemotePolicy {
  std::string profile_id;
  std::string issuer;
  std::string audience;
  std::set<std::string> subjects;                        // configured ∪ the bound identity's
  std::map<std::string, profile::ExposeEntry> exposure;  // by tool; the last entry of a tool wins
  std::uint64_t sequence = 0;                            // of the signed list

  // Exact, byte-wise membership.
  bool has_subject(std::string_view subject) const { return subjects.find(std::string(subject)) != subjects.end(); }
};

struct RemoteVerifyError {
  enum class Kind { Unsigned, BadSignature, OtherInstallation, Superseded };
  Kind kind = Kind::Unsigned;
  std::string detail;  // why (for logs and the tunnel's status); never shown to a remote caller
  std::string_view class_name() const {
    switch (kind) {
      case Kind::Unsigned: return "remote_config_unsigned";
      case Kind::BadSignature: return "remote_config_bad_signature";
      case Kind::OtherInstallation: return "remote_config_other_installation";
      case Kind::Superseded: return "remote_config_superseded";
    }
    return "remote_config_unsigned";
  }
};

// Reads the sidecar (Unsigned when it cannot be read), checks it against the
// block's canonical form with the sidecar's binding (BadSignature, also for a
// sidecar without one), the binding against the installation record
// (OtherInstallation when there is none or its install id differs;
// Superseded when the sequence is below the profile's), then builds the policy: the
// configured subjects joined with those of the profile's bound identity for
// the block's issuer, and the exposure map (entries keep `constrain` only
// when it is present and not empty).
std::expected<std::shared_ptr<const RemotePolicy>, RemoteVerifyError> verify_remote_policy(
    const std::filesystem::path& config_dir, std::string_view profile_id, const profile::RemoteConfig& config,
    const std::vector<RemoteVerifyKey>& keys);

// ---- start refusals -----------------------------------------------------------------------------

struct RemoteStartError {
  enum class Kind {
    ProfileUnavailable,     // value: the profile error's text
    NoRemoteBlock,
    SchemaMismatch,         // schema: the declared one
    AudienceEmpty,
    AudienceDuplicate,      // value: the other profile's id
    IssuerNotHttps,
    PortInvalid,
    PortCollision,          // value: what it collides with
    NotSigned,
    ExposureUnconstrained,  // value: the tool
    ExposureSchemaOpen,     // value: the tool
    NotEnabled,             // a signed block without the enable marker
  };
  Kind kind = Kind::ProfileUnavailable;
  std::string value;
  std::uint32_t schema = 0;
  std::string_view class_name() const;
};
inline constexpr int kRemoteStartErrorCount = 12;

std::string start_error_text(const RemoteStartError& error);

// The profile's `[remote]` block as stored (resolved by explicit id):
// ProfileUnavailable or NoRemoteBlock on failure.
std::expected<profile::RemoteConfig, RemoteStartError> load_remote_config(const std::filesystem::path& config_dir,
                                                                          std::string_view profile_id);

// SHA-256 over a label, the canonical form of the stored block, the sidecar's
// bytes (or "<absent>") and whether the marker exists: anything that
// verification read. Nothing when the block cannot be loaded.
std::optional<std::array<std::uint8_t, 32>> effective_policy_digest(const std::filesystem::path& config_dir,
                                                                    std::string_view profile_id);

// The structural checks of a block, first failure wins: schema 1, an
// audience, an https issuer with a host part, a port, no collision with this
// profile's [http] port or another profile's listener or audience, a pin on
// every exposure, and no exposed tool with an open input schema.
std::expected<void, RemoteStartError> check_ports(const std::filesystem::path& config_dir,
                                                  std::string_view profile_id, const profile::RemoteConfig& config,
                                                  std::optional<std::uint16_t> own_http_port);

// An object with a `properties` object and `additionalProperties: false`.
bool is_closed_schema(const boost::json::value& schema);

// ---- the publish plan -----------------------------------------------------------------------------

struct PublishPlan {
  std::vector<profile::ExposeEntry> entries;  // sorted by tool
  std::vector<std::string> tools;             // the entries' tools, same order
  std::vector<std::pair<std::string, std::string>> skipped;  // (name, reason) as found
};

// The exposure list the profile's loadable plugins allow: READ tools (or
// tools already exposed in propose mode) with a closed input schema, pinned
// to `company_id` (or to the two response formats), first plugin in store
// order wins. Fails with a text when the profile cannot be resolved.
std::expected<PublishPlan, std::string> evaluate_exposure(const std::filesystem::path& config_dir,
                                                          std::string_view profile_id, std::int64_t company_id);

// "sha256:" + the hex SHA-256 of the schema's sorted compact JSON.
std::string schema_digest(const boost::json::value& schema);
// A manifest's artifact digest in the form an exposure entry pins:
// "sha256:" and lower-case hex, whatever prefix and case it was written with.
std::string artifact_pin(std::string_view manifest_sha256);

// ---- the pins of an exposure entry -----------------------------------------------------------------

// Why the tool as installed is not what the entry was signed for (its
// plugin's artifact, then its input schema), or nothing when it is.
// `artifact_digest` empty: a built-in tool, judged by its schema alone.
std::optional<std::string> exposure_pin_mismatch(const profile::ExposeEntry& entry, std::string_view artifact_digest,
                                                 const boost::json::value& input_schema);

// The entries of a profile's list that are not served, with why: no loadable
// plugin of the profile provides the tool, or its pins do not match the
// plugin that would (first in store order, as the serving context loads it).
std::vector<std::pair<std::string, std::string>> refused_exposure(
    const std::filesystem::path& config_dir, const profile::Profile& profile,
    const std::map<std::string, profile::ExposeEntry>& exposure);

// ---- the tenant constraint of an exposed tool ------------------------------------------------------

enum class ConstraintCheck {
  NoSuchEntry,  // the tool is not on the exposure list
  Unsatisfied,  // no pins, a missing argument or a mismatch
  NotObject,    // the entry has pins but the arguments are not a JSON object
  Satisfied,
};

// Checks a call's arguments against the pins of the tool's exposure entry.
// An entry without pins is never satisfied. Each pin must find the argument
// of its name: an integer pin a JSON integer of that value (a float never
// matches), a boolean pin that boolean, a text pin a string of the same
// bytes, a list pin an integer or string equal to one member.
ConstraintCheck check_constraint(const RemotePolicy& policy, std::string_view tool,
                                 const boost::json::value& arguments);

// ---- the serving profile ---------------------------------------------------------------------------

// A profile the tunnel may serve, with its verified policy.
struct RemoteServingProfile {
  profile::Profile profile;
  std::shared_ptr<const RemotePolicy> policy;
  std::uint16_t port = 0;
  bool subjects_empty = false;
  bool exposure_empty = false;
};

// Resolves the profile by its explicit id, requires it to be runnable, to
// have a `[remote]` block that passes `check_ports` (with its own [http]
// port), a signature that verifies against `verify_keys` (NotSigned
// otherwise) and the enable marker (NotEnabled: a block re-signed by an edit
// after `disable` is not served again).
std::expected<RemoteServingProfile, RemoteStartError> load_serving_profile(
    const std::filesystem::path& config_dir, std::string_view profile_id,
    const std::vector<RemoteVerifyKey>& verify_keys);

// The verified policy as the host context's dispatch reaches it: exposure
// modes, the tenant constraint, the per-profile remote_write posture, and
// proposals submitted under the dispatch's caller label with the policy's
// issuer (never the token's subject).
std::shared_ptr<context::RemotePolicy> context_policy(std::shared_ptr<const RemotePolicy> policy);

// ---- the outer check of a remote tools/call -----------------------------------------------------

// Why a remote call was refused before the dispatch. Four variants share the
// wire class and message "tool_not_exposed", so a caller cannot tell a tool
// that is not listed, not installed, held back by the approval policy or no
// longer the one its entry was signed for apart; only the log class tells
// the operator.
struct RemoteRefusal {
  enum class Kind { NotExposed, NotReadOnly, Unknown, ConstraintUnsatisfied, ApprovalTightened, NoPolicy, PinMismatch };
  Kind kind = Kind::NotExposed;
  std::string_view error_class() const;  // sent to the caller
  std::string_view message() const;      // sent with it; never names the tool
  std::string_view log_class() const;    // written to the host's log
  std::string_view class_name() const { return error_class(); }
  bool operator==(const RemoteRefusal&) const = default;
};
inline constexpr int kRemoteRefusalCount = 7;

// Decides, from the context's remote policy, its plugin registry and the
// approval settings on disk (never with a prompt), whether a remote call may
// go on to the dispatch. `arguments` as the client sent them (JSON null when
// absent). Nothing when it passes.
// `look`: the request's look at the approval files (host/change_watch), which
// the dispatch that follows shares; or one of its own.
std::optional<RemoteRefusal> outer_check(context::HostContext& context, std::string_view tool,
                                         const boost::json::value& arguments, change_watch::Look& look);
std::optional<RemoteRefusal> outer_check(context::HostContext& context, std::string_view tool,
                                         const boost::json::value& arguments);

// The tool result of a refused call: one text block holding
// {"error_class", "message"} pretty-printed, and `isError` true.
boost::json::object outer_refusal_result(const RemoteRefusal& refusal);

// The tunnel's MCP implementation record: {"name":"quillmere-tunnel",
// "version":<host version>}.
boost::json::object tunnel_implementation();

}  // namespace quillmere::host::tunnel

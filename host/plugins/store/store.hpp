#pragma once
// The plugin store under `<config>/store/`:
//
//   store/.lock                          exclusive flock of every mutation
//   store/<id>/state.json                PluginState (active, enabled, rolled_back, superseded, journal)
//   store/<id>/<version>-<8 hex>/        one installed version: manifest.json, manifest.json.sig, executable
//   store/<id>/.staging-<id>-<n>/        a version being installed
//   store/<id>/.trash-<id>-<n>/          a version being removed
//   store/.trash-<id>-<n>/               a plugin being removed
//
// A version directory appears only by renaming a complete, verified staging
// directory, and state.json only by atomic replacement, so a process killed
// at any step leaves either the previous state or the new version. Readers
// take no lock. Names that begin with a dot are never plugins or versions;
// stale staging and trash entries are deleted by the next mutation.
//
// Signed manifests: `manifest.json` (bytes exactly as signed) with the
// detached sidecar `manifest.json.sig`, verified against the trusted artifact
// keys; decoding checks shapes and types, the store checks the content.
//
// What a serving process may load is chosen here (`select_loadable`: at most
// one verified version per plugin, fail-closed per plugin). Beside the store,
// in the configuration directory, the registry catalog last fetched
// (`catalog.json`, written by the catalog command) and the recall state
// (`recall_state.json`, host/plugins/store/recall.hpp). The store's other modules: the
// identifier rules other components share (store_ids), manifest decoding
// (store_manifest.cpp), recall advisories (recall), the registry client
// (registry_client), and the `plugin` and `catalog` commands (store_cli*). The host
// opens no network connection for the store: the helper `quillmere-fetch`
// (helpers/) does every download.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.hpp"
#include "common/record.hpp"
#include "host/artifact_key.hpp"
#include "host/plugins/store/recall.hpp"
#include "host/plugins/store/store_ids.hpp"

namespace quillmere::host::plugins::store {

// ---- versions ------------------------------------------------------------------------------

using VersionTriple = std::array<std::uint32_t, 3>;  // major, minor, patch

// Three u32 decimal numbers from a dot-separated text: a piece may begin with
// one `+`; the third ends at its first `-` or `+`; anything after a third dot
// is ignored. Nothing for fewer than three pieces, an empty number, another
// character or a number above 4294967295.
std::optional<VersionTriple> parse_version_triple(std::string_view text);
inline std::optional<VersionTriple> parse_version(std::string_view text) { return parse_version_triple(text); }
// The x.y.z contract of stored versions: exactly three dot-separated decimal
// numbers of at most 32 bits, no sign, no suffix, no leading zero except "0".
bool meets_version_contract(std::string_view text);

// SHA-256 of a whole file (read in 64 KiB blocks) as 64 lower-case hex digits.
std::expected<std::string, common::IoError> sha256_file_hex(const std::filesystem::path& path);

// ---- manifest records ----------------------------------------------------------------------

enum class RiskClass { Read, Write, Intense, Forbidden };
std::string_view risk_class_name(RiskClass risk);     // "READ", "WRITE", "INTENSE", "FORBIDDEN"
std::string_view risk_class_display(RiskClass risk);  // "Read", "Write", "Intense", "Forbidden"

struct ManifestAnnotations {
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive_hint;
  std::optional<bool> idempotent_hint;
  std::optional<bool> open_world_hint;
};

struct BlocklistEntry {
  std::string method;
  std::string path;
  std::optional<std::string> reason;
  std::optional<std::string> blocked_pending_probe;
};

struct CuratedRedirect {
  std::string method;
  std::string path;
  std::string curated_action;
};

struct ContainmentData {
  std::vector<BlocklistEntry> blocklist;
  std::optional<std::string> delete_id_shape;
  std::vector<std::string> extra_method_override_keys;
  std::vector<CuratedRedirect> curated_redirects;
  bool has_catalog = false;
};

struct ManifestTool {
  std::string name;
  std::optional<std::string> title;
  std::string description;
  RiskClass risk_class = RiskClass::Read;
  std::optional<std::string> risk_label;
  boost::json::value input_schema;  // JSON null when absent
  std::optional<boost::json::value> output_schema;
  std::optional<ManifestAnnotations> annotations;
  bool effect_plan_required = false;
  std::optional<std::string> test_status;
  bool raw_hatch = false;
  std::optional<ContainmentData> raw_containment;
};

struct Artifact {
  std::string file;
  std::string sha256;
};

struct ManifestPromptArgument {
  std::string name;
  std::string description;
  bool required = false;
};

struct ManifestPromptStep {
  std::string text;
};

struct ManifestPromptRequires {
  std::vector<std::string> tools;
};

struct ManifestPrompt {
  std::string name;
  std::optional<std::string> title;
  std::string description;
  std::vector<ManifestPromptArgument> arguments;
  std::vector<ManifestPromptStep> steps;
  ManifestPromptRequires requires_;  // `requires`
};

struct Manifest {
  std::string id;
  std::string version;
  std::uint32_t abi_version = 0;
  std::string min_host_version;
  std::vector<ManifestTool> tools;
  Artifact artifact;
  std::optional<boost::json::value> config_schema;
  std::vector<ManifestPrompt> prompts;
};

// Key maps: the field's index in declaration order, nothing for an unlisted
// key (which these three records skip).
std::optional<std::size_t> manifest_field_from_key(std::string_view key);
std::optional<std::size_t> manifest_tool_field_from_key(std::string_view key);
std::optional<std::size_t> manifest_artifact_field_from_key(std::string_view key);

// Record decoders over the reader's tree (object or positional form).
std::expected<RiskClass, common::record::RecordError> parse_risk_class(const common::record::Node& node);
std::expected<ManifestTool, common::record::RecordError> parse_manifest_tool(const common::record::Node& node);
std::expected<Artifact, common::record::RecordError> parse_manifest_artifact(const common::record::Node& node);
std::expected<Manifest, common::record::RecordError> parse_manifest_node(const common::record::Node& root);
// Decodes a whole manifest from its bytes; the error is the reader's text with
// its position (" at line {} column {}").
std::expected<Manifest, std::string> parse_manifest(std::string_view bytes);

// ---- manifest verification ---------------------------------------------------------------------

struct ManifestLoadError {
  enum class Kind {
    NotFound,
    SignatureMissing,
    SidecarMalformed,
    SignatureInvalid,
    RevokedKey,
    Read,
    Json,
    BadPluginId,
    RawHatchNotFirstParty,
    RawHatchNotIntense,
  };
  Kind kind = Kind::NotFound;
  std::filesystem::path path;  // of manifest.json
  std::string key_id;          // RevokedKey, RawHatchNotFirstParty
  std::string plugin_id;       // BadPluginId
  std::string tool;            // RawHatchNotIntense
  RiskClass risk_class = RiskClass::Read;
  std::string detail;  // Read: the system error; Json: the reader's error
  std::string text() const;
  std::string_view class_name() const { return "verification_failed"; }
};

// Reads `manifest.json` and `manifest.json.sig` of a version directory,
// verifies the signature, decodes, and checks the plugin id and the raw-hatch
// rules (first-party signer, INTENSE). It does not look at the directory
// name, the version or the executable.
std::expected<Manifest, ManifestLoadError> verify_signed_manifest(const std::filesystem::path& version_dir,
                                                                  const artifact_key::TrustedArtifactKeys& keys);

// ---- store errors ---------------------------------------------------------------------------------

struct StoreError {
  enum class Kind {
    VerificationFailed,
    AbiMismatch,
    HostTooOld,
    BadArtifact,
    HashMismatch,
    Recalled,
    NotInstalled,
    VersionNotInstalled,
    BadVersion,
    Io,
    ToolNameClash,
  };
  Kind kind = Kind::Io;
  ManifestLoadError manifest;  // VerificationFailed
  std::uint32_t plugin_abi = 0, host_abi = 0;
  std::string plugin_id;  // Recalled, NotInstalled, VersionNotInstalled
  std::string version;    // Recalled, VersionNotInstalled, BadVersion
  std::string required, host;  // HostTooOld
  std::string reason;     // BadArtifact, Recalled, ToolNameClash
  std::string declared, staged;  // HashMismatch
  common::IoError io;     // Io

  static StoreError verification_failed(ManifestLoadError e);
  static StoreError abi_mismatch(std::uint32_t plugin, std::uint32_t host);
  static StoreError host_too_old(std::string required, std::string host);
  static StoreError bad_artifact(std::string reason);
  static StoreError hash_mismatch(std::string declared, std::string staged);
  static StoreError recalled(std::string id, std::string version, std::string reason);
  static StoreError not_installed(std::string id);
  static StoreError version_not_installed(std::string id, std::string version);
  static StoreError bad_version(std::string version);
  static StoreError io_error(common::IoError e);
  static StoreError tool_name_clash(std::string reason);

  std::string text() const;
  std::string_view class_name() const;
};

// ---- layout ------------------------------------------------------------------------------------------

inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kSidecarFile = "manifest.json.sig";
inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kLockFile = ".lock";
inline constexpr std::string_view kStagingPrefix = ".staging-";
inline constexpr std::string_view kTrashPrefix = ".trash-";
inline constexpr std::size_t kJournalLimit = 50;

// `<config>/store`.
std::filesystem::path store_root(const std::filesystem::path& config_dir);

// A version directory name `<version>-<8 lower-case hex digits>`: split at
// the last `-`; the head must parse as a version triple.
struct VersionDirName {
  std::string version;
  VersionTriple triple{};
  std::string sha256_prefix;
};
std::optional<VersionDirName> parse_version_dir_name(std::string_view name);
// `<version>-<first 8 digits of the artifact's SHA-256>`.
std::string version_dir_name(std::string_view version, std::string_view sha256_hex);

// ---- per-plugin state -----------------------------------------------------------------------------------

struct JournalEntry {
  std::int64_t at = 0;
  std::string action;
  std::optional<std::string> version;
  bool operator==(const JournalEntry&) const = default;
};

struct PluginState {
  std::optional<std::string> active;
  bool enabled = true;
  bool rolled_back = false;
  std::vector<std::string> superseded;  // versions removed one by one (keep the floor)
  std::vector<JournalEntry> journal;    // at most kJournalLimit, oldest first
  // A version being placed to become active: its directory, once renamed
  // into place, neither runs nor raises the floor until the state names it
  // active. Written only while the install holds the store lock; a stale one
  // is settled by the next mutation.
  std::optional<std::string> installing;
};

// Decoding of a `state.json` text ("struct PluginState"); missing members
// take their defaults, unlisted ones are skipped.
std::expected<PluginState, common::record::RecordError> parse_plugin_state(std::string_view text);
std::string serialize_plugin_state(const PluginState& state);
// The state of one plugin: defaults when the file is missing; the fail-safe
// state (disabled, nothing active) with a WARN when it cannot be read.
PluginState load_plugin_state(const std::filesystem::path& plugin_dir, bool* damaged = nullptr);
// Appends a journal entry at the current time, keeping the newest kJournalLimit.
void append_journal(PluginState& state, std::string action, std::optional<std::string> version);

// ---- reading the store --------------------------------------------------------------------------------

// Plugin ids (directory names passing the id rule), ascending; unreadable → empty.
std::vector<std::string> list_plugin_ids(const std::filesystem::path& store_dir);
// Version texts of the plugin's version directories, ascending by version, no duplicates.
std::vector<std::string> installed_versions(const std::filesystem::path& store_dir, std::string_view plugin_id);
// The plugin's version directories whose names parse to `version`, ascending.
std::vector<std::filesystem::path> list_version_dirs(const std::filesystem::path& store_dir,
                                                     std::string_view plugin_id, std::string_view version);

struct InstalledVersion {
  std::string version;
  std::filesystem::path dir;
  bool verified = false;
};

struct PluginDescription {
  std::string id;
  std::filesystem::path dir;
  bool enabled = false;
  std::optional<std::string> active;  // the state's active version when installed, else the highest
  std::vector<InstalledVersion> versions;  // ascending by version
  PluginState state;
};

// Nothing when the plugin has no directory.
std::optional<PluginDescription> describe_plugin(const std::filesystem::path& store_root, std::string_view plugin_id,
                                                 const artifact_key::TrustedArtifactKeys& keys);

// The installed floor: the highest of the installed versions (but the one
// still being placed), the superseded ones and the active version the state
// records, whether or not its directory is still there.
std::optional<std::string> installed_floor(const PluginState& state, const std::vector<std::string>& installed);

struct VersionInventory {
  std::string version;
  std::string sha256_prefix;
  std::string test_status;
  bool verified = false;
};

struct PluginInventory {
  std::string id;
  std::vector<VersionInventory> versions;
  std::optional<std::string> active;
  std::optional<std::string> floor;
  bool enabled = false;
  bool rolled_back = false;
};

// One entry per plugin with at least one version directory, ascending by id.
std::vector<PluginInventory> inventory(const std::filesystem::path& store_root,
                                       const artifact_key::TrustedArtifactKeys& keys);

struct LoadCandidate {
  std::string plugin_id;
  std::string version;
  std::filesystem::path version_dir;
  std::filesystem::path executable;  // version_dir / artifact.file
  // The names it would serve: its tools (but FORBIDDEN ones, never offered)
  // and its prompts.
  std::vector<std::string> tool_names;
  std::vector<std::string> prompt_names;
};

// The names of the host's own tools: no plugin may declare one.
inline constexpr std::string_view kHostToolNames[] = {"quillmere_calc", "quillmere_meta", "quillmere_status"};

// Why a plugin's manifest declares a tool the host can never serve (a name
// outside the tool-name rule, or one of the host's own tools), naming it;
// nothing when every tool can be served.
std::optional<std::string> unservable_tool_name(const Manifest& manifest);

// Why a plugin was left out of the selection (also logged, target quillmere_host::store).
struct SelectionNote {
  std::string plugin_id;
  std::string version;
  std::string text;
  // For the operator: why the version is not loaded and, where one helps,
  // the command to run ("version 1.0.0 is below the installed floor 2.0.0
  // ...; run `quillmere plugin rollback acme 1.0.0` to run it ...").
  std::string advice;
  bool disabled = false;  // left out by the operator's choice, not by a fault
};

// At most one loadable version per plugin, ascending by id. Fail-closed per
// plugin: disabled, unparseable active version, below the floor without a
// recorded rollback, recalled, claimed by several directories, unverifiable,
// disagreeing with its store path, with a non-bare artifact file, or with an
// executable that is missing, not executable or not the one its manifest
// signs. A tool or prompt name the host cannot serve, or one that two
// selected plugins declare, leaves out the plugin (each of the two: a clash
// is never settled by the order of the ids), with a note naming the other.
std::vector<LoadCandidate> select_loadable(const std::filesystem::path& store_root,
                                           const artifact_key::TrustedArtifactKeys& keys,
                                           const std::vector<plugins::store::recall::RecallBlock>& recall_blocks,
                                           std::vector<SelectionNote>* notes = nullptr);

// Why the selection leaves this plugin out (not logged); nothing when its
// active version is loadable or when it is not installed.
std::optional<SelectionNote> load_refusal(const std::filesystem::path& store_root, std::string_view plugin_id,
                                          const artifact_key::TrustedArtifactKeys& keys,
                                          const std::vector<plugins::store::recall::RecallBlock>& recall_blocks);

// Why the selection leaves out each plugin it leaves out, by id (not
// logged): one selection for every plugin, where asking `load_refusal` of
// each would select again for each.
std::map<std::string, SelectionNote> load_refusals(const std::filesystem::path& store_root,
                                                   const artifact_key::TrustedArtifactKeys& keys,
                                                   const std::vector<plugins::store::recall::RecallBlock>& recall_blocks);

// The refusal of a start of an installed, enabled plugin that the selection
// leaves out: "Plugin '<id>' is installed and enabled but not loadable: " and
// the note's advice (a generic pointer to `plugin list` without a note).
std::string not_loadable_message(std::string_view plugin_id, const std::vector<SelectionNote>& notes);

// The verified manifests of the loadable plugins (recall blocks read from
// `recall_state.json` beside the store), in store order; never fails.
std::vector<Manifest> list_installed_manifests(const std::filesystem::path& store_dir,
                                               const artifact_key::TrustedArtifactKeys& keys);

// ---- mutations -----------------------------------------------------------------------------------------

// The exclusive store lock (`store/.lock`), held until destroyed.
class StoreLock {
 public:
  StoreLock() = default;
  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&& other) noexcept;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();

 private:
  friend std::expected<StoreLock, StoreError> lock_store(const std::filesystem::path& store_root);
  friend void sweep_stale_store(const std::filesystem::path& store_root);
  int fd_ = -1;
};

// Creates the store root (0700) when missing and waits for the lock; a store
// root that is a symbolic link is refused.
std::expected<StoreLock, StoreError> lock_store(const std::filesystem::path& store_root);

// Deletes the plugin's stale `.staging-*` / `.trash-*` entries (and the
// store-level `.trash-<id>-*`) and settles an install that was interrupted
// (the state's `installing`). Every mutation does this first.
void clear_stale_entries(const StoreLock& lock, const std::filesystem::path& store_root, std::string_view plugin_id);

// What an interrupted command of the store left for every plugin (the
// entries `clear_stale_entries` deletes, a plugin directory left empty by a
// first install that never finished), when no other process holds the store
// lock; nothing otherwise, and never on a store root that is missing or a
// link. Every `plugin` command of the store runs it first.
void sweep_stale_store(const std::filesystem::path& store_root);

// A fresh, empty `store/<id>/.staging-<id>-<n>` (0700, smallest free n),
// after clearing the plugin's stale entries; a plugin directory that is a
// symbolic link is refused. For an installer that fills it
// (manifest.json, manifest.json.sig, the executable) and then calls
// `place_staged_version` under the same lock.
std::expected<std::filesystem::path, StoreError> create_staging_dir(const StoreLock& lock,
                                                                    const std::filesystem::path& store_root,
                                                                    std::string_view plugin_id);

// Removes a staging directory that will not be placed, and the plugin's
// directory with it when nothing else is left there (a failed first install
// leaves no trace of the plugin).
void discard_staging(const StoreLock& lock, const std::filesystem::path& staging_dir);

enum class InstallAction { Installed, AlreadyInstalled };

struct InstallOutcome {
  InstallAction action = InstallAction::Installed;
  std::string id;
  std::string version;
  bool active = false;          // the new version is the active one
  std::string active_version;   // the active version after the install
  std::filesystem::path version_dir;
};

// The verify-then-place step shared by every install. `staging_dir` must be a
// staging directory of `create_staging_dir`; it is checked like a sideload
// directory (signature, x.y.z version, ABI, host version, bare regular
// artifact, recall), the executable's SHA-256 is compared with the signed
// manifest, the files get the store's modes (the executable 0700, the
// manifest and its signature 0600, as a sideload copies them, whatever mode
// the downloader gave them), and the directory is renamed to
// `<version>-<8 hex>` and made active (unless a higher version stands). It is
// gone afterwards, whatever the outcome. An identical version already
// installed is reported as such, its executable given back its execute bit.
std::expected<InstallOutcome, StoreError> place_staged_version(const StoreLock& lock,
                                                               const std::filesystem::path& store_root,
                                                               const std::filesystem::path& staging_dir,
                                                               const artifact_key::TrustedArtifactKeys& keys,
                                                               const std::vector<plugins::store::recall::RecallBlock>& recall_blocks);

// Sideload: installs the unpacked artifact directory `dir` (copied, never moved).
std::expected<InstallOutcome, StoreError> install_from_dir(const std::filesystem::path& store_root,
                                                           const std::filesystem::path& dir,
                                                           const artifact_key::TrustedArtifactKeys& keys,
                                                           const std::vector<plugins::store::recall::RecallBlock>& recall_blocks);

// Sets the enabled flag (journaled even when unchanged); the new state.
std::expected<PluginState, StoreError> set_enabled(const std::filesystem::path& store_root, std::string_view plugin_id,
                                                   bool enabled);

struct RollbackOutcome {
  std::string active_version;
  bool rolled_back = false;
};

// Makes an installed version active; below the floor it is recorded as an
// explicit rollback. The version must meet the x.y.z contract, be installed,
// not be recalled and verify.
std::expected<RollbackOutcome, StoreError> rollback(const std::filesystem::path& store_root,
                                                    std::string_view plugin_id, std::string_view version,
                                                    const artifact_key::TrustedArtifactKeys& keys,
                                                    const std::vector<plugins::store::recall::RecallBlock>& recall_blocks);

// Removes one version (kept in `superseded`, so the floor stays) or, with no
// version, the whole plugin with its state.
std::expected<void, StoreError> remove_version(const std::filesystem::path& store_root, std::string_view plugin_id,
                                               std::string_view version);
std::expected<void, StoreError> remove_plugin(const std::filesystem::path& store_root, std::string_view plugin_id);

namespace testing {
// Called with the name of each install step once it is done ("staging_created",
// "manifest_copied", "sidecar_copied", "executable_copied", "staged_verified",
// "state_written", "renamed", "journaled"); nullptr removes the hook.
void set_install_step_hook(void (*hook)(std::string_view step));
}  // namespace testing

}  // namespace quillmere::host::plugins::store

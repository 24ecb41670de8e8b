#pragma once
// Agent profiles: one TOML file per profile in `<config_dir>/profiles/<id>.toml`.
//
// A profile is the composition and credential-scoping layer of the host: it
// names the plugins (and optionally the tools) an agent may use, whether the
// profile may be served over the local HTTP transport, and, for an instance,
// the identity it acts for. Templates are composition-only parents that
// instances are forked from.
//
// This header holds the record (`Profile`), its strict reader and regenerating
// writer, the store (open / list / load / save / create / remove / fork /
// reassign) with its validation and the one-time identity migration, the error
// type `ProfileError`, the resolution of the profile a command acts on
// (`resolve_profile`) and the serve gate (`check_runnable`).
//
// The store caches nothing. Every write publishes a whole file atomically and
// the later of two writers wins; edits of an existing profile and deletes
// serialise on the store lock (`profiles/.lock`), so a delete stays done.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/record.hpp"
#include "host/file_lock.hpp"

namespace quillmere::host::profile {

// ---- the record -------------------------------------------------------------------

enum class ProfileKind { template_, instance };

// "template" / "instance".
std::string_view to_string(ProfileKind kind);
// The `kind=` word shown in errors: "template", "instance" or "unset".
std::string_view kind_word(const std::optional<ProfileKind>& kind);

// The `[http]` block: the profile's local HTTP port.
struct HttpConfig {
  std::optional<std::uint16_t> port;
  bool operator==(const HttpConfig&) const = default;
};

// The `[remote]` block of the remote tunnel: the port of its listener, the
// external OpenID Connect issuer and audience its bearer tokens must carry,
// the admitted token subjects and the exposure list. The reader checks types
// only; the tunnel validates and verifies the block before it acts on it.

// Whether an exposed WRITE/INTENSE tool may be proposed ("read" or "propose").
enum class ExposeMode { read, propose };
std::string_view to_string(ExposeMode mode);

// One pin of an exposure's tenant constraint; the kind follows the TOML value:
// integer, boolean, string, array of integers, array of strings (an empty
// array reads as an empty integer list).
using ConstraintValue =
    std::variant<std::int64_t, bool, std::string, std::vector<std::int64_t>, std::vector<std::string>>;

struct ExposeEntry {
  std::string tool;
  std::string artifact_digest;
  std::string schema_digest;
  // Pin name -> value, ordered by name; absent when the entry has no table.
  std::optional<std::map<std::string, ConstraintValue>> constrain;
  ExposeMode mode = ExposeMode::read;
  bool operator==(const ExposeEntry&) const = default;
};

struct RemoteConfig {
  std::uint32_t schema = 1;
  std::uint16_t port = 0;
  std::string issuer;
  std::string audience;
  std::vector<std::string> subjects;
  std::vector<ExposeEntry> expose;
  bool operator==(const RemoteConfig&) const = default;
};

// Reads the value of the `remote` key. Any failure fails the whole profile.
std::expected<RemoteConfig, common::record::RecordError> parse_remote_config(const common::record::Node& item);
// Fills `table` (made a table node) with the block's keys for the writer:
// schema, port, issuer, audience, then subjects and expose when not empty.
std::expected<void, std::string> serialize_remote_config(const RemoteConfig& config, common::record::Node& table);
// Sets `table`'s `expose` member: one table per entry in list order.
std::expected<void, std::string> serialize_expose_entries(const std::vector<ExposeEntry>& entries,
                                                          common::record::Node& table);

struct Profile {
  std::string id;  // the file stem; not stored in the file
  std::optional<ProfileKind> kind;  // unset: a flat profile, treated as an instance
  std::optional<std::string> identity_id;
  std::optional<bool> localhost;
  std::optional<std::string> display_name;
  std::optional<std::string> created_at;  // YYYY-MM-DD
  std::vector<std::string> plugins;  // empty: every plugin admitted
  std::optional<std::string> parent_id;
  std::vector<std::string> tools;  // empty: no global tool narrowing
  std::map<std::string, std::vector<std::string>> plugin_tools;  // plugin id -> admitted tool ids
  std::optional<HttpConfig> http;
  std::optional<RemoteConfig> remote;
  std::optional<std::uint32_t> schema_version;
  bool legacy = false;  // a flat profile adopted by the identity migration
  // The creation stamp: random, written once when the file is created and
  // never changed, so a profile created again under a deleted one's id is
  // told apart from it. Records that belong to the profile carry it and are
  // ignored under another stamp (`same_incarnation`). Absent in files written
  // before stamps existed; such a profile is never stamped later (its own
  // unstamped records would be cut off).
  std::optional<std::string> incarnation;
  // The creation stamp of the identity `identity_id` named when the profile
  // was bound to it: the binding is that person's, and an identity created
  // again under the id holds the profile only once it is given to them.
  // Absent in bindings written before stamps existed (or by hand): not
  // checked then.
  std::optional<std::string> identity_incarnation;
  // The creation stamp of the template `parent_id` named when this instance
  // was forked from it: a template created again under a deleted one's id is
  // not this instance's parent, and nothing follows the link to it. Absent in
  // instances forked before stamps existed: not checked then.
  std::optional<std::string> parent_incarnation;

  bool is_template() const { return kind == ProfileKind::template_; }
  // Instances and flat profiles (no kind).
  bool is_instance_like() const { return !is_template(); }
  bool localhost_on() const { return localhost.value_or(false); }
  // Whether the profile is bound to the identity `identity_id` whose creation
  // stamp is `identity_stamp`: the id matches, and the binding's stamp (when
  // it has one) is that identity's. The one test of "this person holds the
  // profile" against an identity created again under a deleted one's id.
  bool bound_to(std::string_view identity_id, const std::optional<std::string>& identity_stamp) const;
  // Whether `parent` (as loaded now) is the template this profile was forked
  // from: its id is `parent_id`, and the recorded stamp (when there is one)
  // is its own. The one test every follower of the parent link makes.
  bool forked_from(const Profile& parent) const;

  // Strict reader of a profile file's text (the id is not set).
  static std::expected<Profile, common::record::RecordError> from_toml(std::string_view text);
  // The complete file text, keys in declaration order; fails with the writer's
  // message.
  std::expected<std::string, std::string> to_toml() const;
};

// The root keys of a profile file, in declaration order.
inline constexpr std::string_view kProfileKeys[] = {
    "kind",    "identity_id", "localhost",    "display_name", "created_at",     "plugins", "parent_id",
    "tools",   "plugin_tools", "http",        "remote",       "schema_version", "legacy", "incarnation",
    "identity_incarnation", "parent_incarnation"};

// The file format version this host understands.
inline constexpr std::uint32_t kSchemaVersion = 1;

// ---- creation stamps ----------------------------------------------------------------

// Profiles are stamped as identities are (`identity::new_incarnation`, and
// `identity::same_incarnation` to match a record to its owner).

// The stamp of the profile `id` as its file says now: nothing when the file
// is gone, unreadable or unstamped (`found` tells the first two apart from
// an unstamped file).
struct ProfileStamp {
  bool found = false;
  std::optional<std::string> incarnation;
};
ProfileStamp profile_stamp(const std::filesystem::path& config_dir, std::string_view id);

// ---- errors ---------------------------------------------------------------------------

struct ProfileError {
  enum class Kind {
    InvalidSlug,          // id
    AlreadyExists,        // id, path
    NotFound,             // id
    Corrupt,              // path, message
    UnknownVersion,       // path, found, understood
    InvalidPlugin,        // value (plugin), id, reason
    MalformedToolList,    // value (tool), id, reason
    ToolsWithoutPlugins,  // id
    SyncedDir,            // path, provider
    Read,                 // path, message
    Write,                // path, message
    Serialize,            // message
    NotATemplate,         // id, value (its kind word)
    TemplateHasIdentity,  // id
    InvalidIdentityId,    // value (identity id)
    InvalidParentId,      // value (parent id), id
    IdentityRequired,     // nothing
    IdentityNotFound,     // value (identity id)
    IdentityDisabled,     // value (identity id)
    IdentityStoreError,   // message
    NotAnInstance,        // id
    NoParent,             // id
    ParentNotFound,       // value (parent id), id
    ParentReplaced,       // value (parent id), id
    Locked,               // path (the lock), message (what and how long)
  };

  Kind kind = Kind::Read;
  std::string id;
  std::filesystem::path path;
  std::string message;
  std::string value;
  std::string reason;
  std::string provider;
  std::uint64_t found = 0;
  std::uint32_t understood = kSchemaVersion;

  std::string text() const;
  std::string_view class_name() const;

  static ProfileError invalid_slug(std::string_view id);
  static ProfileError already_exists(std::string_view id, std::filesystem::path path);
  static ProfileError not_found(std::string_view id);
  static ProfileError corrupt(std::filesystem::path path, std::string message);
  static ProfileError unknown_version(std::filesystem::path path, std::uint64_t found);
  static ProfileError invalid_plugin(std::string_view plugin, std::string_view id, std::string_view reason);
  static ProfileError malformed_tool_list(std::string_view tool, std::string_view id, std::string_view reason);
  static ProfileError tools_without_plugins(std::string_view id);
  static ProfileError synced_dir(std::filesystem::path dir, std::string_view provider);
  static ProfileError read(std::filesystem::path path, std::string message);
  static ProfileError write(std::filesystem::path path, std::string message);
  static ProfileError serialize(std::string message);
  static ProfileError not_a_template(std::string_view id, std::string_view kind);
  static ProfileError template_has_identity(std::string_view id);
  static ProfileError invalid_identity_id(std::string_view identity_id);
  static ProfileError invalid_parent_id(std::string_view parent_id, std::string_view id);
  static ProfileError identity_required();
  static ProfileError identity_not_found(std::string_view identity_id);
  static ProfileError identity_disabled(std::string_view identity_id);
  static ProfileError identity_store_error(std::string message);
  static ProfileError not_an_instance(std::string_view id);
  static ProfileError no_parent(std::string_view id);
  static ProfileError parent_not_found(std::string_view parent_id, std::string_view id);
  static ProfileError parent_replaced(std::string_view parent_id, std::string_view id);
  static ProfileError locked(std::filesystem::path lock, std::string message);
};

// ---- identifiers ---------------------------------------------------------------------

// Profile (and identity) id rule: [a-z0-9][a-z0-9-]{0,31}, ASCII only.
bool is_valid_slug(std::string_view id);
// Plugin id rule: [a-z0-9][a-z0-9_-]{0,63}.
bool is_valid_plugin_id(std::string_view id);
// Tool id rule: [a-z][a-z0-9_]*, 1-64 bytes.
bool is_valid_tool_id(std::string_view id);
inline constexpr std::string_view kPluginIdReason = "must match [a-z0-9][a-z0-9_-]{0,63}";
inline constexpr std::string_view kToolIdReason = "must be lowercase snake_case ([a-z][a-z0-9_]*, 1-64 bytes)";

// The id unchanged, or InvalidSlug (no trimming).
std::expected<std::string, ProfileError> parse_profile_id(std::string_view text);

// Checks a record stored under `id` (path: the file named in UnknownVersion);
// the first broken rule.
std::expected<void, ProfileError> validate_profile(const Profile& profile, std::string_view id,
                                                   const std::filesystem::path& path);

// ---- placement helpers --------------------------------------------------------------

// When the metadata of `path` can be read, sets its mode to 0700 (0600),
// retrying when interrupted. Never creates anything; every failure is ignored.
void restrict_dir_to_owner(const std::filesystem::path& path);
void restrict_file_to_owner(const std::filesystem::path& path);

// Today's UTC date `YYYY-MM-DD`.
std::string utc_today();

// ---- the one-time identity migration --------------------------------------------------

// What the migration did with one profile.
struct MigrationRow {
  enum class Action { bound_existing, created_identity, skipped_template, already_bound, unreadable };
  std::string id;
  Action action = Action::unreadable;
  std::string error;  // for unreadable: the load error's text
};
std::string_view to_string(MigrationRow::Action action);

struct MigrationError {
  enum class Kind { Profile, Identity, Marker };
  Kind kind = Kind::Profile;
  ProfileError profile;         // Profile
  std::string identity_text;    // Identity: the identity error's text
  std::string identity_class;   // Identity: its class
  std::filesystem::path path;   // Marker: the marker file
  std::string message;          // Marker: the system error
  std::string text() const;
  std::string_view class_name() const;
};

// The marker that records that the migration ran, and its lock file.
inline constexpr std::string_view kMigrationMarker = ".identity-b4-migrated";
inline constexpr std::string_view kMigrationLock = ".identity-b4-migrated.lock";
// The store lock of edits and deletes.
inline constexpr std::string_view kStoreLock = ".lock";

// ---- the store --------------------------------------------------------------------------

class ProfileStore {
 public:
  // The store over `<config_dir>/profiles`. Refuses a cloud-synced location
  // (SyncedDir); tightens an existing directory to 0700; creates nothing. With
  // `run_migration`, runs the one-time identity migration unless its marker is
  // present; a migration failure is logged and does not fail the open.
  static std::expected<ProfileStore, ProfileError> open(const std::filesystem::path& config_dir,
                                                        bool run_migration = true);

  // `<config_dir>/profiles`.
  const std::filesystem::path& dir() const { return dir_; }
  // `<dir>/<id>.toml` (no id check).
  std::filesystem::path path_of(std::string_view id) const;

  // Ids of `<id>.toml` files with a valid slug stem, sorted by bytes. A missing
  // directory lists as empty; an unreadable one is a Read error.
  std::expected<std::vector<std::string>, ProfileError> list() const;
  // Reads, parses and validates one profile; its `id` is set.
  std::expected<Profile, ProfileError> load(std::string_view id) const;
  // Validates and creates or replaces the file whole (mode 0600).
  std::expected<void, ProfileError> save(std::string_view id, const Profile& profile) const;
  // Validates and creates the file; AlreadyExists (file untouched) when present.
  // Under the store's lock, a release still owed the people of a deleted
  // profile of the id is made first; one that cannot be made refuses.
  std::expected<void, ProfileError> create(std::string_view id, const Profile& profile) const;
  // Removes the profile file only (NotFound when absent), under the store lock.
  // `before_remove` runs under that lock once the file is known to be there;
  // its error leaves the file. A template's instances that predate stamps are
  // first marked as forked from this one (stamped first when it has none), so
  // a template created again under the id is not taken for their parent.
  std::expected<void, ProfileError> remove(
      std::string_view id, const std::function<std::expected<void, ProfileError>()>& before_remove = {}) const;
  // The store's write lock: an exclusive flock on `profiles/.lock`, held by
  // every read-modify-write of one existing profile (from its read to its
  // write) and by delete, so that an edit racing a confirmed delete never
  // brings the file back. Readers and creation take none. Without a profiles
  // directory there is no profile to edit and nothing is locked. Inside a
  // `file_lock::BoundedWaits` the wait is bounded: Locked when it ends.
  std::expected<std::optional<file_lock::FileLock>, ProfileError> lock() const;
  // As `lock`, waiting at most `limit`: Locked, naming the lock, when
  // another process still holds it then, for callers that answer someone.
  std::expected<std::optional<file_lock::FileLock>, ProfileError> lock_within(std::chrono::milliseconds limit) const;
  // Writes an update of an existing profile whole (validated, mode 0600);
  // NotFound, with nothing written, when its file is gone. Call it with the
  // lock held, after the read the update is based on.
  std::expected<void, ProfileError> replace(std::string_view id, const Profile& profile) const;
  // True when `<id>.toml` exists (false for an id that is not a slug).
  bool exists(std::string_view id) const;

  // Forks an instance bound to an active identity from a template and creates
  // it. Without a display name the identity's (when not blank) is used, else
  // the new id. Copies plugins, tools, plugin_tools and schema_version.
  std::expected<Profile, ProfileError> fork_instance(std::string_view template_id, std::string_view new_id,
                                                     std::string_view identity_id,
                                                     std::optional<std::string> display_name = std::nullopt) const;
  // Binds an instance (or flat) profile to another active identity and saves it.
  // `before_save` runs under the store's lock once the change is known to be
  // valid, just before the save, given the identity the profile binds until
  // then (none when it binds nobody); its error leaves the profile unsaved.
  std::expected<Profile, ProfileError> reassign_identity(
      std::string_view profile_id, std::string_view identity_id,
      const std::function<std::expected<void, ProfileError>(const std::optional<std::string>& owner_until_now)>&
          before_save = {}) const;

  // Runs the identity migration now, whatever the marker says (under its lock),
  // and writes the marker. Rows in list order.
  std::expected<std::vector<MigrationRow>, MigrationError> migrate_identities() const;
  bool migration_marker_present() const;

  // Creates the directory (with parents) at 0700. A directory made here holds
  // no profile from before the identities, so the migration marker is written
  // with it.
  std::expected<void, ProfileError> ensure_dir() const;

 private:
  explicit ProfileStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path config_dir() const;
  std::expected<std::vector<MigrationRow>, MigrationError> migrate_locked(bool only_without_marker) const;
  // Marks the unstamped instances forked from template `id` as its own (see
  // `remove`); with the lock held.
  std::expected<void, ProfileError> seal_children(std::string_view id) const;
  std::filesystem::path dir_;
};

// The parent to fork from: the given id unchanged; else `full`, `developer`,
// `default` (each when listed and loading as a template), else the first
// listed template; else nothing (also when listing fails).
std::optional<std::string> choose_template(const std::optional<std::string>& template_id, const ProfileStore& store);

// The template `child` was forked from, as it stands now: nothing for a
// profile without parent_id; ParentNotFound once it is gone, ParentReplaced
// when a template created again under its id stands there (`forked_from`),
// NotATemplate when the file there is no template. Every command that
// follows the parent link (drift, resync, listings, doctor) asks here.
std::expected<std::optional<Profile>, ProfileError> parent_of(const ProfileStore& store, const Profile& child);

// Whether the profile's allowlists admit `tool_name` of `plugin_id` (exact
// comparison). Never fails.
bool profile_allows_tool(const Profile& profile, std::string_view plugin_id, std::string_view tool_name);

// ---- resolution and the serve gate ------------------------------------------------------

struct NotRunnableReason {
  enum class Kind {
    Template,
    IdentityMissing,
    IdentityNotFound,
    IdentityDisabled,
    IdentityStore,
    IdentityUnowned,
    IdentityReplaced,  // bound to an earlier identity of the id, deleted since
  };
  Kind kind = Kind::Template;
  std::string profile_id;
  std::string identity_id;
  std::string message;  // IdentityStore, IdentityUnowned: the identity store's error text
  std::string text() const;
  std::string_view class_name() const;
};

// Runnable: an instance (or flat profile) bound to an existing, active
// identity, the one it was given to (not another created since under its id).
std::expected<void, NotRunnableReason> check_runnable(const Profile& profile, const std::filesystem::path& config_dir);
// The same check for the operator's commands that act under a profile outside
// any server (`plugin action`, `approval test`): a template, or a profile
// given to a person, must pass `check_runnable` (a profile whose person was
// deleted, created again under the id, or is an agent owned by nobody acts
// for nobody); a profile given to nobody is the operator's own and passes.
std::expected<void, NotRunnableReason> check_runnable_for_operator(const Profile& profile,
                                                                   const std::filesystem::path& config_dir);

struct ResolveError {
  enum class Kind { NoneSelected, DanglingDefault, Settings, Profile, NotRunnable };
  Kind kind = Kind::NoneSelected;
  std::string id;        // DanglingDefault
  std::string message;   // Settings: the settings error's text
  ProfileError profile;  // Profile
  NotRunnableReason reason;  // NotRunnable
  std::string text() const;
  std::string_view class_name() const;
  // The plugin commands' form: "no routing/composition profile selected:
  // pass `--profile <id>` (...)", then " — " and `text()` unless none was
  // selected at all.
  std::string selection_text() const;
  static ResolveError not_runnable(NotRunnableReason reason);
};

// With an id: the profile of that id (it must load). Without: the
// `default_profile` of settings.toml. The serve gate is not applied here;
// callers that need it call `check_runnable` and wrap the reason.
std::expected<Profile, ResolveError> resolve_profile(const std::optional<std::string>& explicit_id,
                                                     const std::filesystem::path& config_dir);

}  // namespace quillmere::host::profile

#pragma once
// Plugin configuration and credentials, per agent profile.
//
// Where a plugin's configuration lives depends on its installed manifest:
//   - a config-eligible plugin (every INTENSE tool demands an effect plan) keeps
//     its values in the profile's consolidated configuration, one JSON text per
//     profile held in the install-secrets vault under the profile id and named
//     `ca.quillmere.app.plugin-config.profile.<profile id>` in messages;
//   - any other plugin keeps them in its own OS keychain item
//     `ca.quillmere.app.plugin.<plugin id>.profile.<profile id>`.
// A write puts the values where the current eligibility says and removes the
// copy from the other place ("prune"); reads look only where eligibility says.
//
// This header holds the status and JSON value helpers, the store
// (`PluginCredentialStore`), the bookkeeping that keeps credentials consistent
// with profiles (teardown of a deleted profile, legacy items, presence probes)
// and the delivery of configuration to plugin spawns (`PluginConfigSource`).
// Around it: the schema-driven terminal dialogue (interactive_config), the
// dotenv import and export (env_import, env_export) and the connection test
// (plugin_config_test).
//
// Secret values are copied into fresh buffers and every buffer, map or parsed
// document that held one is wiped before release. No log event or error text
// carries a value.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/record.hpp"
#include "host/profile/profile_cli.hpp"

namespace quillmere::host::plugins::config::plugin_config {

namespace fs = std::filesystem;

// Configuration key -> text value, keys ascending.
using ValueMap = std::map<std::string, std::string>;

// Wipes every value (and key) of a map.
void wipe(ValueMap& map);

// ---- what the plugin store tells about an installed plugin ----------------------------------

struct ManifestTool {
  std::string name;
  std::string risk_class;  // "READ", "WRITE", "INTENSE", "FORBIDDEN"
  bool effect_plan_required = false;
};

// The facts of a verified signed manifest that configuration needs.
struct ManifestFacts {
  std::string id;
  std::string version;
  std::vector<ManifestTool> tools;
  std::optional<common::record::Node> config_schema;
};

// The plugin store as configuration sees it (the store root is `<config dir>/store`).
struct StoreView {
  // The installed plugin ids, ascending; an unreadable store gives none.
  std::function<std::vector<std::string>(const fs::path& store_root)> list_plugin_ids;
  // The active version of an installed plugin with its verified manifest;
  // nothing when the plugin is not installed, has no (unambiguous) active
  // version or its manifest does not verify.
  std::function<std::optional<std::pair<std::string, ManifestFacts>>(const fs::path& store_root,
                                                                     std::string_view plugin_id)>
      active_manifest;
};

// The process's view of the store; replaceable for tests (returns the previous one).
const StoreView& store_view();
StoreView set_store_view(StoreView view);

// ---- status and value helpers -----------------------------------------------------------------

struct ConfigStatus {
  std::optional<std::string> plugin_id;
  std::optional<std::string> version;
  std::set<std::string> plain_keys;
  bool config_eligible = false;
  bool requires_config = false;
  // An installed plugin that is not config-eligible: the tool that makes it
  // so (INTENSE without a mandatory effect plan). Its stored configuration
  // is never handed to it.
  std::optional<std::string> withheld_by;
  // The manifest's `config_schema` as compact JSON ("" without one): which
  // members inside list settings it declares secret.
  std::string config_schema;
  bool operator==(const ConfigStatus&) const = default;
};

// The status of an installed plugin: the empty status when it is not
// installed, has no active version, its manifest does not verify or names
// another id or version.
ConfigStatus config_status(const fs::path& config_dir, std::string_view plugin_id);
// The same from the store's answer (active version and verified manifest).
ConfigStatus status_from_manifest(std::string_view plugin_id, std::string_view active_version,
                                  const ManifestFacts& manifest);
bool config_status_unchanged(const ConfigStatus& previous, const fs::path& config_dir, std::string_view plugin_id);
// Why the configuration of a plugin whose status has `withheld_by` never
// reaches it (one sentence, naming the tool).
std::string withheld_reason(const ConfigStatus& status);

// The names of the schema's `properties` whose own schema is an object with
// `secret` absent or false: the plain (non-secret) configuration keys.
std::set<std::string> plain_property_names(const common::record::Node* config_schema);
// List-valued settings whose schema names the member that identifies an
// entry (`"x-merge-key": "<member>"`): setting name -> member name.
std::map<std::string, std::string> list_merge_keys(const common::record::Node* config_schema);
// The same from the installed plugin's manifest (none when not installed).
std::map<std::string, std::string> list_merge_keys(const fs::path& config_dir, std::string_view plugin_id);
// True when the schema is an object whose `required` array holds a non-empty string.
bool schema_requires_config(const common::record::Node* schema);
// Every config-eligible manifest: no INTENSE tool without `effect_plan_required`.
bool manifest_config_eligible(const ManifestFacts& manifest);

// The string members of an object; nothing when not an object or none.
std::optional<ValueMap> string_members(const common::record::Node& value);
// The string members of an object (none: an empty map).
ValueMap collect_string_members(const common::record::Node& object);
// Overwrites every string of the value (its whole allocation) with zeros.
void zeroize_value(common::record::Node& value);

// True when a schema is an object whose `secret` is present and not `false`
// (as for the top-level settings, a non-boolean `secret` is secret).
bool declares_secret(const common::record::Node* schema);
// The schema the manifest declares for a top-level setting, for the member of
// an object, and for the items of a list; null when none is declared.
const common::record::Node* property_schema(const common::record::Node* config_schema, std::string_view key);
const common::record::Node* member_schema(const common::record::Node* object_schema, std::string_view name);
const common::record::Node* items_schema(const common::record::Node* list_schema);
// True when member `name` of an object whose schema is `object_schema` (may
// be null) is a secret: by its name (common::is_secret_name), or because the
// schema declares it one.
bool is_secret_member(std::string_view name, const common::record::Node* object_schema);
// The installed plugin's verified `config_schema` (none when not installed or
// without one).
std::optional<common::record::Node> installed_config_schema(const fs::path& config_dir, std::string_view plugin_id);
// A JSON array of objects with every secret member (is_secret_member, the
// setting's schema `schema` may be null) set to ""; nothing for anything else.
std::optional<std::string> redact_secret_subfields(std::string_view text,
                                                   const common::record::Node* schema = nullptr);

// Adds to `out` the secrets a stored value holds inside it when it is a JSON
// array or object: with `whole_secret` (the value of a secret key) every
// string in it, else the strings of its secret members (is_secret_member,
// `schema` the setting's own, may be null) at any depth. Nothing for any
// other text.
void add_nested_secrets(std::string_view value, bool whole_secret, std::vector<std::string>& out,
                        const common::record::Node* schema = nullptr);

// The one rule of a configuration key's name, wherever it arrives (the
// command line, the user plane, an import): common::name_refusal with at
// most 128 bytes, and only ASCII letters, digits, `_`, `.` and `-` or
// non-ASCII characters, so that every key fits an export file's
// `QUILLMERE_<TAG>_<KEY>=` line and reads back as itself. What is wrong with
// the name, or nothing.
inline constexpr std::size_t kMaxKeyNameBytes = 128;
std::optional<std::string> key_name_refusal(std::string_view key);
// The text a stored value is read from as a JSON list or object: without the
// Unicode whitespace and byte order marks around it (an editor's or a
// file's mark does not make a list plain text). Every reading of a value's
// members goes through it.
std::string_view structured_text(std::string_view value);
// True when the value reads as a JSON list or object (it starts with `[` or
// `{`) that the strict reader refuses (a repeated member, nesting too deep, a
// number out of range, a lone surrogate, text after it): which of its members
// are secret cannot be told, so such a value is never stored by a write, and
// one found stored is wholly secret (never shown, every string in it masked).
bool unreadable_structured(std::string_view value);
// The first key, in key order, whose value is unreadable_structured.
std::optional<std::string> first_unreadable_structured(const ValueMap& values);
// The refusal naming that key.
std::string unreadable_structured_refusal(std::string_view key);

// How a secret member inside a shown list setting reads: whether it holds a
// value, never the value. Sent back to a merge, "(unset)" is a blank and
// "(set)" stands for the stored secret; a "(set)" with none behind it, or
// either marker in a replacing write, is refused (marker_refusal).
inline constexpr std::string_view kSecretSetMarker = "(set)";
inline constexpr std::string_view kSecretUnsetMarker = "(unset)";
// A plain value as it may be shown: a JSON list or object with every
// secret member (is_secret_member, `schema` the setting's own, may be null)
// at any depth replaced by its marker; any other text as it is.
std::string shown_plain_value(std::string_view value, const common::record::Node* schema = nullptr);

// A secret member inside a list or object setting that still holds a marker
// in the values to store `values` (only the keys `sent` names are looked at;
// `config_schema` may be null): the refusal every write gives, or nothing. A
// marker marks a stored secret and is none itself.
std::optional<std::string> marker_refusal(const ValueMap& values, const ValueMap& sent,
                                          const common::record::Node* config_schema);

struct DisplayView {
  std::vector<std::string> names;  // every string member, in key order
  ValueMap values;                 // what may be shown
  bool operator==(const DisplayView&) const = default;
};
// Which stored values may be shown: every string member is named, and only a
// key the manifest declares plain shows its value (shown_plain_value: the
// secrets inside a list setting read as set or unset). A key declared secret or
// not declared at all is withheld whatever it holds, lists of records
// included (their sub-fields may carry secrets under any name). The members
// the schema (`config_schema`, may be null) declares secret read as set or
// unset too.
DisplayView display_view(const common::record::Node& entry, const std::set<std::string>& plain_keys,
                         const common::record::Node* config_schema = nullptr);

// ---- the store ------------------------------------------------------------------------------------

inline constexpr std::size_t kMaxConfigBytes = 524'288;

struct PluginCredentialError {
  // LockHeld, LockUnusable: the credential lock's own failures, whose
  // `detail` is the whole text (path and what to do).
  enum class Kind { TooLarge, Corrupt, KeychainUnavailable, LockHeld, LockUnusable };
  Kind kind = Kind::KeychainUnavailable;
  std::size_t size = 0;   // TooLarge
  std::size_t limit = 0;  // TooLarge
  std::string detail;     // KeychainUnavailable, LockHeld, LockUnusable

  std::string text() const;
  std::string to_string() const { return text(); }
  std::string_view class_name() const {
    switch (kind) {
      case Kind::LockHeld: return "secrets_lock_held";
      case Kind::LockUnusable: return "secrets_lock_unusable";
      default: return "keychain_unavailable";
    }
  }
};

template <class T>
using CredResult = std::expected<T, PluginCredentialError>;

// `ca.quillmere.app.plugin.<plugin>.profile.<profile>`.
std::string plugin_item_service(std::string_view plugin_id, std::string_view profile_id);
// `ca.quillmere.app.plugin-config.profile.<profile>`.
std::string consolidated_item_name(std::string_view profile_id);
// `ca.quillmere.app.http-transport-token.v2.profile.<profile>`.
std::string token_item_name(std::string_view profile_id);
// `<config dir>/.plugin-config.<profile>.lock`.
fs::path profile_lock_path(const fs::path& config_dir, std::string_view profile_id);

// The one operation the plaintext export needs.
class CredentialReader {
 public:
  virtual ~CredentialReader() = default;
  // The stored values, or nothing.
  virtual CredResult<std::optional<ValueMap>> read_values(std::string_view plugin_id) const = 0;
};

// The store of one profile.
class PluginCredentialStore : public CredentialReader {
 public:
  PluginCredentialStore(fs::path config_dir, std::string profile_id)
      : config_dir_(std::move(config_dir)), profile_id_(std::move(profile_id)) {}

  const fs::path& config_dir() const { return config_dir_; }
  const std::string& profile_id() const { return profile_id_; }

  // Stores `values` as the plugin's whole configuration.
  virtual CredResult<void> write(std::string_view plugin_id, const ValueMap& values) const;
  CredResult<std::optional<ValueMap>> read_values(std::string_view plugin_id) const override;
  // The stored key names (ascending); present with none for an unreadable entry.
  virtual CredResult<std::optional<std::vector<std::string>>> read_keys(std::string_view plugin_id) const;
  // Key names and the values that may be shown, eligibility taken from `status`.
  virtual CredResult<std::optional<DisplayView>> read_display(std::string_view plugin_id,
                                                              const ConfigStatus& status) const;

  // One read-modify-write of the plugin's configuration under the profile
  // lock: `change` gets the stored values (nothing when none) and returns the
  // values to store, or nothing to leave everything as it is. Concurrent
  // writers of other plugins of the profile, in any process, keep their values.
  using Change = std::function<std::optional<ValueMap>(const std::optional<ValueMap>& current)>;
  virtual CredResult<void> update(std::string_view plugin_id, const Change& change) const;
  // Stores `values` only when no configuration of the plugin is stored,
  // looking in the same locked step that writes, so a writer that started
  // at the same time is never replaced unseen. The stored key names (none
  // for an entry that cannot be read) when one is; nothing is written then.
  virtual CredResult<std::optional<std::vector<std::string>>> create(std::string_view plugin_id,
                                                                     const ValueMap& values) const;

 private:
  // `update`, with `change` also told whether an entry is stored at all (an
  // entry that cannot be read is stored, with no values).
  using SeenChange = std::function<std::optional<ValueMap>(const std::optional<ValueMap>& current, bool stored)>;
  CredResult<void> change_entry(std::string_view plugin_id, const SeenChange& change) const;

  fs::path config_dir_;
  std::string profile_id_;
};

// ---- bookkeeping ------------------------------------------------------------------------------

struct PluginIdLists {
  std::vector<std::string> installed;
  std::vector<std::string> referenced;
};

struct CredentialItem {
  std::string service;
  std::string account = "default";
  bool operator==(const CredentialItem&) const = default;
};

using DeletionReport = profile::profile_cli::CredentialReport;

enum class Presence { present, absent, unavailable };
struct KeychainPresence {
  Presence state = Presence::absent;
  std::string error;  // unavailable: the keychain client's text
};

struct StoredKeyNames {
  enum class Kind { keys, malformed, unavailable };
  Kind kind = Kind::keys;
  std::map<std::string, std::vector<std::string>> keys;
  std::string message;  // unavailable
  bool lock_refused = false;  // unavailable: the credential lock refused (its text names the lock and the fix)
};

PluginIdLists profile_plugin_pairs(const fs::path& config_dir);
// Deletes a profile's credentials: its keychain items, its consolidated
// configuration and HTTP token in the vault, its token marker and its data
// directory (a symbolic link there is removed itself, never its target).
DeletionReport delete_profile_credentials(const fs::path& config_dir, std::string_view profile_id,
                                          const std::vector<std::string>& installed,
                                          const std::vector<std::string>& referenced);
DeletionReport reap_legacy_items(const fs::path& config_dir, const std::vector<std::string>& installed,
                                 const std::vector<std::string>& referenced);
std::vector<std::string> present_legacy_items(const std::vector<std::string>& installed,
                                              const std::vector<std::string>& referenced);
std::vector<CredentialItem> legacy_items(const std::vector<std::string>& installed,
                                         const std::vector<std::string>& referenced);
DeletionReport delete_items(const std::vector<CredentialItem>& items);
KeychainPresence profile_item_exists(std::string_view plugin_id, std::string_view profile_id);
StoredKeyNames credential_presence(std::string_view profile_id);

// Writes the note about legacy pre-profile items still present (nothing when
// there are none; a failed write is ignored).
void legacy_items_note(const fs::path& config_dir, std::ostream& err);
std::string legacy_items_note_text(const std::filesystem::path& config_dir, std::size_t count);

// The credential side of `profile delete`.
class ProfileTeardown final : public profile::profile_cli::DeleteTeardown {
 public:
  profile::profile_cli::CredentialReport delete_profile_credentials(const fs::path& config_dir,
                                                           std::string_view profile_id) const override;
  void legacy_items_note(const fs::path& config_dir, std::ostream& err) const override;
};

// ---- delivery to plugin spawns ------------------------------------------------------------------

// A delivery lookup's failure: the profile's configuration could not be read
// at all (as opposed to nothing stored). The text is the vault's own
// ("keychain unavailable: …") and names no value.
struct DeliveryError {
  std::string message;
  std::string text() const { return message; }
  std::string_view class_name() const { return "keychain_unavailable"; }
};

using TakeResult = std::expected<std::optional<ValueMap>, DeliveryError>;

class PluginConfigSource {
 public:
  virtual ~PluginConfigSource() = default;
  // The plugin's configuration, handed out once; an error when the vault
  // could not be read.
  virtual TakeResult take(std::string_view plugin_id) = 0;
  // A copy, leaving the source unchanged.
  virtual std::optional<ValueMap> peek(std::string_view plugin_id) = 0;
  virtual void reset() = 0;
  // Ends a delivery pass: warns about undelivered entries and drops everything.
  virtual void finish() = 0;
};

struct ConsolidatedConfig {
  struct NotStringObject {};
  using Entry = std::variant<ValueMap, NotStringObject>;
  std::map<std::string, Entry> entries;
  ValueMap cpq_values;
  std::optional<std::string> unreadable;  // the vault's message when it could not be read

  ConsolidatedConfig() = default;
  ConsolidatedConfig(ConsolidatedConfig&&) = default;
  ConsolidatedConfig& operator=(ConsolidatedConfig&&) = default;
  ~ConsolidatedConfig();
  void clear();
};

// The quoting keys the PSA plugin takes from the CPQ plugin's entry.
inline constexpr std::pair<std::string_view, std::string_view> kQuotingKeys[] = {
    {"sell_base_url", "cpq_base_url"},
    {"sell_access_key", "cpq_access_key"},
    {"sell_public_key", "cpq_public_key"},
    {"sell_private_key", "cpq_private_key"},
    {"sell_default_template_quote_id", "cpq_default_template_quote_id"},
};

ConsolidatedConfig load_consolidated_config(std::string_view profile_id);

class ProfileConfigCache final : public PluginConfigSource {
 public:
  ProfileConfigCache(std::string profile_id, fs::path config_dir)
      : profile_id_(std::move(profile_id)), config_dir_(std::move(config_dir)) {}
  TakeResult take(std::string_view plugin_id) override;
  std::optional<ValueMap> peek(std::string_view plugin_id) override;
  void reset() override;
  void finish() override;

 private:
  void load_locked();
  std::string profile_id_;
  fs::path config_dir_;
  std::mutex mu_;
  std::optional<ConsolidatedConfig> state_;
};

class SingleConfigSource final : public PluginConfigSource {
 public:
  SingleConfigSource(std::string plugin_id, ValueMap config)
      : plugin_id_(std::move(plugin_id)), config_(std::move(config)) {}
  ~SingleConfigSource() override;
  TakeResult take(std::string_view plugin_id) override;
  std::optional<ValueMap> peek(std::string_view) override { return std::nullopt; }
  void reset() override {}
  void finish() override {}

 private:
  std::string plugin_id_;
  std::mutex mu_;
  std::optional<ValueMap> config_;
};

// The take of `plugin_id`; for `psa`, missing or empty quoting keys are filled
// from the CPQ plugin's values. A read failure of the source is passed on.
TakeResult take_with_quoting_fallback(PluginConfigSource& source, std::string_view plugin_id);

}  // namespace quillmere::host::plugins::config::plugin_config

#pragma once
// `plugin config import`: vendor credentials from a dotenv file into the
// plugin configuration of one or more explicitly named profiles.
//
// The file is checked first (type, size, encoding); its keys are then mapped
// to plugin configuration keys: the fixed `CW_` names, and the
// `QUILLMERE_<TAG>_<KEY>` names the plaintext export writes (accepted only for
// keys the plugin's installed, verified manifest declares, matched to the
// declared name without regard to case). Output names
// plugins, actions and key names; values are never shown. Every buffer that
// held a value is wiped before release.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "host/plugins/config/plugin_config.hpp"

namespace quillmere::host::plugins::config::env_import {

namespace fs = std::filesystem;
using plugins::config::plugin_config::ValueMap;

enum class ValueKind { plain, company_prefix, status_list, consoles, url };

struct CredentialEnvRow {
  std::string_view key;
  std::string_view plugin;
  std::string_view config_key;
  ValueKind kind;
};

// The fixed `CW_` names.
inline constexpr CredentialEnvRow kCredentialEnvMap[] = {
    {"CW_API_URL", "psa", "base_url", ValueKind::url},
    {"CW_AUTH_PREFIX", "psa", "company_id", ValueKind::company_prefix},
    {"CW_PUBLIC_KEY", "psa", "public_key", ValueKind::plain},
    {"CW_PRIVATE_KEY", "psa", "private_key", ValueKind::plain},
    {"CW_CLIENT_ID", "psa", "client_id", ValueKind::plain},
    {"CW_MEMBER_IDENTIFIER", "psa", "default_member", ValueKind::plain},
    {"CW_CPQ_BASE_URL", "cpq", "cpq_base_url", ValueKind::url},
    {"CW_CPQ_ACCESS_KEY", "cpq", "cpq_access_key", ValueKind::plain},
    {"CW_CPQ_PUBLIC_KEY", "cpq", "cpq_public_key", ValueKind::plain},
    {"CW_CPQ_PRIVATE_KEY", "cpq", "cpq_private_key", ValueKind::plain},
    {"CW_CPQ_TIMEZONE", "cpq", "cpq_timezone", ValueKind::plain},
    {"CW_RMM_API_URL", "rmm", "base_url", ValueKind::url},
    {"CW_RMM_CLIENT_ID", "rmm", "client_id", ValueKind::plain},
    {"CW_RMM_CLIENT_SECRET", "rmm", "client_secret", ValueKind::plain},
    {"CW_X360_API_KEY", "x360", "api_key", ValueKind::plain},
    {"CW_X360_API_URL", "x360", "base_url", ValueKind::url},
    {"CW_X360_COMPANY_MAP", "x360", "company_overrides", ValueKind::plain},
    {"CW_SC_URL", "screenconnect", "base_url", ValueKind::url},
    {"CW_SC_AUTH_SECRET", "screenconnect", "auth_secret", ValueKind::plain},
    {"CW_SC_EXTENSION_ID", "screenconnect", "extension_id", ValueKind::plain},
    {"CW_SC_ORIGIN", "screenconnect", "origin", ValueKind::url},
    {"CW_S1_CONSOLES", "sentinelone", "consoles", ValueKind::consoles},
};

// Tag and plugin id of the `QUILLMERE_<TAG>_<KEY>` names, shared with the export.
inline constexpr std::pair<std::string_view, std::string_view> kPluginEnvTags[] = {
    {"PSA", "psa"}, {"CPQ", "cpq"}, {"RMM", "rmm"}, {"X360", "x360"}, {"SC", "screenconnect"}, {"S1", "sentinelone"},
};

// The CPQ plugin's status-list keys.
inline constexpr std::string_view kCpqStatusKeys[] = {"open_statuses", "won_statuses", "lost_statuses"};

// A line of the env file that gives no value: why, and the key when it has one.
struct SkippedLine {
  std::size_t line = 0;  // from 1
  std::string key;
  std::string reason;
  bool operator==(const SkippedLine&) const = default;
};

// Dotenv key -> value, keys ascending. Values are wiped with the map.
struct Entries {
  ValueMap values;
  std::map<std::string, std::size_t> lines;  // key -> the line its value comes from
  std::vector<SkippedLine> skipped;          // in line order
  Entries() = default;
  Entries(Entries&&) = default;
  Entries& operator=(Entries&&) = default;
  ~Entries() { plugins::config::plugin_config::wipe(values); }
};

// Plugin id -> the names its manifest's configuration schema declares.
using DeclaredKeys = std::map<std::string, std::set<std::string>>;

struct MappedCredentials {
  std::map<std::string, ValueMap> plugins;  // only plugins with at least one value
  std::vector<std::string> unmapped;        // sorted, unique
  std::vector<SkippedLine> skipped;         // the file's, and values a later line replaced; in line order
  MappedCredentials() = default;
  MappedCredentials(MappedCredentials&&) = default;
  MappedCredentials& operator=(MappedCredentials&&) = default;
  ~MappedCredentials();
};

// Reads dotenv text (valid UTF-8). A leading byte-order mark is not part of
// the first key. A key is ASCII letters, digits, `_`, `.`, `-` and non-ASCII
// characters. A value is single- or double-quoted (backslash escapes in
// double quotes), and only a `#` comment may follow the closing quote; an
// unquoted value ends before a `#` that follows white space. A line that
// cannot be read that way, a quote never closed included, is skipped and
// named in `skipped`; of two lines with the same key the later one wins and
// the earlier is named.
Entries parse_env(std::string_view text);
DeclaredKeys declared_keys(const fs::path& config_dir);
MappedCredentials map_credentials(const Entries& entries, const DeclaredKeys& declared);

// `~/.config/quillmere/.env` (HOME, else USERPROFILE, else relative).
fs::path default_env_path();

struct ImportTarget {
  std::string profile_id;
  std::set<std::string> installed;
  std::set<std::string> allowlist;  // empty: no allowlist check
  std::filesystem::path config_dir;  // what the warnings' command lines run in
};

enum class ImportAction { imported, overwritten, already_configured, would_import };
std::string_view json_text(ImportAction action);
std::string_view human_text(ImportAction action);

struct ImportedPlugin {
  std::string plugin;
  ImportAction action;
  std::vector<std::string> keys;
};

struct PluginWarning {
  std::string plugin;
  bool not_installed = false;
  bool not_allowlisted = false;
  std::string_view reason() const;
};

// Why a credential stored for `plugin` in the target's profile is not used
// (not installed, not admitted by the profile's allowlist); nothing when it is.
std::optional<PluginWarning> plugin_warning(const ImportTarget& target, std::string_view plugin);
// The warning as one sentence about the stored `what` ("imported credential"),
// ending with the command that lists or admits the plugin.
std::string warning_text(const PluginWarning& warning, const ImportTarget& target, std::string_view what);

struct ImportReport {
  std::vector<ImportedPlugin> imported;
  std::vector<std::string> unmapped;
  std::vector<PluginWarning> warnings;
  std::vector<std::string> written;
  std::vector<SkippedLine> skipped;
  std::optional<std::string> error;
  // The class of `error`: the credential lock's own failures keep theirs.
  std::string error_class = "keychain_unavailable";
  bool dry_run = false;
  bool nothing_recognized = false;
};

struct ImportOutcome {
  std::vector<std::pair<std::string, std::vector<std::string>>> targets;  // profile, plugins written
  int exit_status = 0;
};

inline constexpr std::uint64_t kMaxEnvFileBytes = 1'048'576;

ImportTarget load_target(const fs::path& config_dir, std::string_view profile_id, const std::set<std::string>& installed);
ImportReport apply_import(const plugins::config::plugin_config::PluginCredentialStore& store, const MappedCredentials& mapped,
                          const ImportTarget& target, bool force, bool dry_run);
// The JSON text of a successful report (one compact object, keys sorted).
std::string report_json(const ImportReport& report, const std::optional<std::string>& profile = std::nullopt);
// Prints one report; true when the target failed.
std::expected<bool, common::IoError> render_report(const ImportReport& report, const ImportTarget& target, bool json,
                                                   std::ostream& out, std::ostream& err);
// The path for one target: encoding check, mapping, applying and rendering.
std::expected<std::pair<std::vector<std::string>, int>, common::IoError> import_into_profile(
    const plugins::config::plugin_config::PluginCredentialStore& store, std::string_view bytes, const ImportTarget& target,
    const DeclaredKeys& declared, bool force, bool dry_run, bool json, std::ostream& out, std::ostream& err);

// The whole command. `profiles` are valid, unique, and at least one.
std::expected<ImportOutcome, common::IoError> run_import(const fs::path& config_dir,
                                                        const std::vector<std::string>& profiles,
                                                        const std::optional<fs::path>& from_file, bool force,
                                                        bool dry_run, bool json, std::ostream& out, std::ostream& err);

}  // namespace quillmere::host::plugins::config::env_import

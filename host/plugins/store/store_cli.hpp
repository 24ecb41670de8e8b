#pragma once
// The `plugin` command family (install, list, enable, disable, rollback,
// remove, config, action) over the plugin store `<config_dir>/store`, and the
// argument record of `catalog`.
//
// Results go to standard output (one compact JSON line, keys ascending, with
// `--json`); refusals and notes go to standard error, or with `--json` as
// {"error", "message", "status": "error"} on standard output. Exit statuses:
// 0 success, 1 a store refusal (2 for a malformed version), 2 a usage refusal.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "host/cli.hpp"
#include "host/plugins/config/plugin_config.hpp"
#include "host/plugins/store/recall.hpp"
#include "host/plugins/store/registry_client.hpp"
#include "host/plugins/store/store.hpp"

namespace CLI {
class App;
}

namespace quillmere::host::plugins::store::store_cli {

// ---- argument records ----------------------------------------------------------------

struct InstallArgs {
  std::string dir;  // an unpacked artifact directory, or with --from-registry a plugin id
  bool json = false;
  bool from_registry = false;
  std::optional<std::string> version;
  std::optional<std::string> registry;
};

struct JsonArg {
  bool json = false;
};

using IdArgs = cli::IdJsonArgs;

struct RollbackArgs {
  std::string id;
  std::string version;
  bool json = false;
};

struct RemoveArgs {
  std::string id;
  std::optional<std::string> version;
  bool json = false;
};

struct ActionArgs {
  std::string id;
  std::string action;
  std::optional<std::string> args_json;
  std::optional<std::string> profile;
  bool json = false;
};

// ---- `plugin config` ----

struct ConfigSetArgs {
  std::string id;
  std::vector<std::string> profile;  // in command-line order; the runner refuses an empty list
  std::optional<std::filesystem::path> from_file;
  bool force = false;
  bool merge = false;
  bool json = false;
  bool no_input = false;
};

// `get`, `schema` and `test`.
struct ConfigGetArgs {
  std::string id;
  std::optional<std::string> profile;
  bool json = false;
};
using ConfigTestArgs = ConfigGetArgs;
using ConfigListArgs = cli::OptProfileJsonArgs;

struct ConfigImportArgs {
  std::vector<std::string> profile;
  std::optional<std::filesystem::path> from_file;
  bool force = false;
  bool dry_run = false;
  bool json = false;
};

struct ConfigExportArgs {
  std::optional<std::string> profile;
  std::optional<std::filesystem::path> out;
  bool confirm = false;
  bool force = false;
  bool json = false;
};

struct ConfigReapArgs {
  bool yes = false;
  bool json = false;
};

// The parsed `plugin config` verb.
struct ConfigArgs {
  enum class Verb { None, Set, Get, List, Test, Schema, Import, Export, ReapLegacy };
  Verb verb = Verb::None;
  ConfigSetArgs set;
  ConfigGetArgs get;  // Get, Schema, Test
  ConfigListArgs list;
  ConfigImportArgs import_;
  ConfigExportArgs export_;
  ConfigReapArgs reap;
};

struct CatalogArgs {
  std::optional<std::string> registry;
  bool json = false;
};

// The parsed `plugin` subcommand.
struct PluginCommand {
  enum class Kind { None, Install, List, Enable, Disable, Rollback, Remove, Config, Action };
  Kind kind = Kind::None;
  InstallArgs install;
  JsonArg list;
  IdArgs id;  // Enable, Disable
  RollbackArgs rollback;
  RemoveArgs remove;
  ConfigArgs config;
  ActionArgs action;
};
using PluginArgs = PluginCommand;

// Adds the eight subcommands of `plugin` to `cmd`.
void define(CLI::App& cmd, PluginArgs& args);
// The options of `catalog`.
void define_catalog(CLI::App& cmd, CatalogArgs& args);

// ---- running --------------------------------------------------------------------------

using Result = std::expected<int, common::IoError>;

// The `plugin` runner: the store root is `<config_dir>/store` for every verb.
Result run_plugin_command(const PluginCommand& command, const std::filesystem::path& config_dir, std::ostream& out,
                          std::ostream& err);
// The family row's runner.
cli::Outcome run(const PluginArgs& args, cli::RunEnv& env);

// `plugin install`: a directory (sideload), or with --from-registry the
// registry install. `is_system_account` is always false on this platform.
Result run_install(const std::filesystem::path& store_root, const std::filesystem::path& config_dir,
                   bool is_system_account, const InstallArgs& args, std::ostream& out, std::ostream& err);
// The registry form of `plugin install` (`--from-registry`): resolves the
// registry, fetches the catalog, refreshes the recall state, fetches the
// signed manifest into a `plugins::store::create_staging_dir` directory, checks it
// against the catalog entry, fetches the executable and admits the whole
// with `plugins::store::place_staged_version`.
Result run_registry_install(const std::filesystem::path& store_root, const std::filesystem::path& config_dir,
                            const InstallArgs& args, std::ostream& out, std::ostream& err);
Result run_enable_disable(const std::filesystem::path& store_root, const IdArgs& args, bool enable, std::ostream& out,
                          std::ostream& err);
Result run_rollback(const std::filesystem::path& store_root, const RollbackArgs& args, std::ostream& out,
                    std::ostream& err);
Result run_remove(const std::filesystem::path& store_root, const RemoveArgs& args, std::ostream& out,
                  std::ostream& err);

// Prints the result of an install from `source` ("sideload" or "registry")
// into the store at `store_root`, with why the plugin will not be loaded when
// it is enabled and the selection leaves it out.
Result print_install_outcome(const std::filesystem::path& store_root, const plugins::store::InstallOutcome& outcome,
                             std::string_view source, bool json, std::ostream& out);

// Why an enabled plugin's active version will not be loaded, and what to run
// (the selection's advice); nothing when it is loaded, disabled or not installed.
std::optional<std::string> not_loaded_advice(const std::filesystem::path& store_root, std::string_view plugin_id);

// What one refresh of the recall state after a catalog fetch gives: the
// blocks in force and, when registry installs must be refused this run, the
// refusal's class and message.
struct RecallRefresh {
  std::vector<plugins::store::recall::RecallBlock> blocks;
  std::optional<std::pair<std::string, std::string>> refusal;
};
// Offers the catalog's advisory (when it carries one with its signature) to
// the recall state in `config_dir`, then decides from the state whether
// registry installs go ahead. Never fails; `now` in Unix seconds. A refusal
// names the catalog of `registry` (the one the command was given, if any).
RecallRefresh refresh_recall_state(const std::filesystem::path& config_dir, const plugins::store::registry_client::Catalog& catalog,
                                   std::int64_t now, const std::optional<std::string>& registry = std::nullopt);

// `catalog [--registry <url>] [--json]`: fetches the catalog, refreshes the
// recall state, and shows each build with the installed active version.
Result show_registry(const std::filesystem::path& config_dir, const std::optional<std::string>& registry, bool json,
                     std::ostream& out, std::ostream& err);
// The `catalog` row's runner.
cli::Outcome run_catalog(const CatalogArgs& args, cli::RunEnv& env);

// `plugin list [--json]` (writes on `out` only).
std::expected<void, common::IoError> list_plugins(const std::filesystem::path& store_root, bool json,
                                                  std::ostream& out);

// The operator's refusal text of a store error and its exit status (2 for a
// malformed version, else 1).
std::string refusal_text(const plugins::store::StoreError& error);
int refusal_status(const plugins::store::StoreError& error);
// Prints the refusal (JSON on `out`, text on `err`) and gives its exit status.
Result report_store_error(const plugins::store::StoreError& error, bool json, std::ostream& out, std::ostream& err);
// Prints a refusal of another component the same way and gives `status`.
Result report_refusal(std::string_view error_class, std::string_view message, bool json, int status,
                      std::ostream& out, std::ostream& err);

// Deletes the replica store of `plugin_id` in `profile-data/<profile>/replica`
// under the configuration directory (the store with its `-wal`, `-shm` and
// `-journal` files) under the store's lifetime lock, taken without waiting. A
// store that a running plugin holds is left whole, as is one whose lock or
// files cannot be handled: the warning to show comes back.
std::optional<std::string> purge_replica_db_files(const std::filesystem::path& config_dir,
                                                  std::string_view profile_id, std::string_view plugin_id);
inline std::optional<std::string> purge_replica_cache(const std::filesystem::path& config_dir,
                                                      std::string_view profile_id, std::string_view plugin_id) {
  return purge_replica_db_files(config_dir, profile_id, plugin_id);
}

// ---- `plugin config` verbs ----------------------------------------------------------------

// Runs one `plugin config` verb (`test` on an event loop of its own).
// `interactive` says whether standard input and output are both terminals.
Result run_config(const ConfigArgs& args, const std::filesystem::path& config_dir, bool interactive,
                  std::ostream& out, std::ostream& err);

// Profile rules. Nothing: refused, the refusal already written on `err`.
std::expected<std::optional<std::vector<std::string>>, common::IoError> require_explicit_profiles(
    const std::vector<std::string>& profiles, std::ostream& err);
std::expected<std::optional<std::string>, common::IoError> require_explicit_profile(
    const std::optional<std::string>& profile, std::ostream& err);
std::expected<std::optional<std::string>, common::IoError> resolve_read_profile(
    const std::filesystem::path& config_dir, const std::optional<std::string>& profile, std::ostream& err);

// Prints a credential-store failure (code keychain_unavailable) and gives 1.
Result report_credential_error(const plugins::config::plugin_config::PluginCredentialError& error, bool json, std::ostream& out,
                               std::ostream& err);
// `plugin config list`: one consolidated read at most for the whole table.
Result config_posture(const std::filesystem::path& config_dir, const std::optional<std::string>& profile, bool json,
                      std::ostream& out, std::ostream& err);
// `plugin config get`: key names, and with --json the values of keys the
// manifest declares plain.
Result config_show(const plugins::config::plugin_config::PluginCredentialStore& store, std::string_view plugin_id,
                   const plugins::config::plugin_config::ConfigStatus& status, bool json, std::ostream& out, std::ostream& err);
// `plugin config schema`.
Result config_schema(const std::filesystem::path& config_dir, std::string_view plugin_id, bool json,
                     std::ostream& out, std::ostream& err);
// `plugin config reap-legacy`.
Result reap_legacy(const std::filesystem::path& config_dir, bool yes, bool json, std::ostream& out,
                   std::ostream& err);

inline constexpr std::uint64_t kMaxCredsFileBytes = 65'536;
// The bytes of a credentials file (a regular file, not a link, within the
// cap), or the refusal text (no line end).
std::expected<std::string, std::string> read_creds_file(const std::filesystem::path& path);
// The credentials map, or the refusal text (no line end); exit status 2.
std::expected<plugins::config::plugin_config::ValueMap, std::string> parse_credentials_json(std::string_view text);
// Nothing: go ahead; a status: the verb ends with it (the refusal written).
std::expected<std::optional<int>, common::IoError> check_no_existing_config(
    const plugins::config::plugin_config::PluginCredentialStore& store, std::string_view plugin_id, bool force, bool merge, bool json,
    std::ostream& out, std::ostream& err);
// The refusal of a plain write that found the plugin's entry stored (`keys`
// its key names, none when it cannot be read); exit status 2.
Result report_config_exists(std::string_view plugin_id, const std::vector<std::string>& keys, bool json,
                            std::ostream& out, std::ostream& err);
// A list entry that would need a stored secret it cannot safely be given.
struct ListMergeRefusal {
  std::size_t entry = 0;  // its position in the incoming list, from 1
  std::string field;      // the secret it leaves blank ("token", "creds[].token")
  std::string member;     // the member that paired the entries; empty: none identifies them
  // Set when the entry repeats the value of the schema's identifying member
  // (`member`) that an earlier entry (this one's position, from 1) holds.
  std::size_t repeats = 0;
  // Set when the entry stands for no stored entry and leaves blank a secret
  // that a stored entry no sent entry stands for holds.
  bool unpaired = false;
  bool operator==(const ListMergeRefusal&) const = default;
};
// A list-of-records value keeps the stored secret sub-fields (at any depth)
// that the incoming one leaves empty or sends back as a set/unset marker,
// entry by entry: entries are paired by the member `marked_key` names, else
// by the first of name, url and id that every entry of both lists carries
// once, else with a stored entry whose members other than secrets are all
// the same. However paired, a secret is carried only into an entry whose
// other members are all unchanged; a changed entry that leaves a stored
// secret blank is the refusal, and so is an entry that stands for no stored
// one (new or renamed) leaving blank a secret that a stored entry no sent
// entry stands for holds. The incoming replacement, or nothing
// when either text is not such a list. The secrets are the members
// `plugin_config::is_secret_member` names, `schema` being the setting's own
// (may be null); a secret of any type is kept. A "(set)" marker that finds no
// stored secret to stand for is left in place (the write then refuses it); a
// sent list that repeats a value of `marked_key` is the refusal.
std::expected<std::optional<std::string>, ListMergeRefusal> merge_secret_subfields(
    std::string_view stored, std::string_view incoming, std::string_view marked_key = {},
    const common::record::Node* schema = nullptr);
// One profile's write: existing check, parse, merge (one locked
// read-modify-write of the store) or replace, write, report.
Result config_set_one_profile(const plugins::config::plugin_config::PluginCredentialStore& store, std::string_view plugin_id,
                              std::string_view text, bool force, bool merge, bool json, std::ostream& out,
                              std::ostream& err);
// Several profiles with per-profile outcomes: the exit status and the
// profiles written.
std::expected<std::pair<int, std::vector<std::string>>, common::IoError> config_set(
    const std::vector<std::string>& profiles, const std::filesystem::path& config_dir, std::string_view plugin_id,
    std::string_view text, bool force, bool merge, bool json, std::ostream& out, std::ostream& err);
// `plugin config set` from its arguments to the after-write bookkeeping.
Result run_config_set(const ConfigSetArgs& args, const std::filesystem::path& config_dir, bool interactive,
                      std::ostream& out, std::ostream& err);

inline constexpr std::string_view kNoPlugins = "No plugins installed.";
inline constexpr std::string_view kSideloadOptionsIgnored =
    "note: --version and --registry apply only with --from-registry; ignored for a directory install.";

}  // namespace quillmere::host::plugins::store::store_cli

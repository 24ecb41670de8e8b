#pragma once
// The `plugin` command family (install, list, enable, disable, rollback,
// remove, config, action) over the plugin store `<config_dir>/store`, and the
// argument record of `catalog`.
//
// Results go to standard output (one compact JSON line, keys ascending, with
// `--json`); refusals and notes go to standard error, or with `--json` as
// {"error", "message", "status": "error"} on standard output. Exit statuses:
// 0 success, 1 a store refusal (2 for a malformed version), 2 a usage refusal.
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "host/cli.hpp"
#include "host/recall.hpp"
#include "host/registry_client.hpp"
#include "host/store.hpp"

namespace CLI {
class App;
}

namespace quillmere::host::store_cli {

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

// The `plugin config` subtree; its own grammar comes with the configuration
// commands. Until then it takes any words.
struct ConfigArgs {
  std::vector<std::string> words;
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
// signed manifest into a `store::create_staging_dir` directory, checks it
// against the catalog entry, fetches the executable and admits the whole
// with `store::place_staged_version`.
Result run_registry_install(const std::filesystem::path& store_root, const std::filesystem::path& config_dir,
                            const InstallArgs& args, std::ostream& out, std::ostream& err);
Result run_enable_disable(const std::filesystem::path& store_root, const IdArgs& args, bool enable, std::ostream& out,
                          std::ostream& err);
Result run_rollback(const std::filesystem::path& store_root, const RollbackArgs& args, std::ostream& out,
                    std::ostream& err);
Result run_remove(const std::filesystem::path& store_root, const RemoveArgs& args, std::ostream& out,
                  std::ostream& err);

// Prints the result of an install from `source` ("sideload" or "registry").
Result print_install_outcome(const store::InstallOutcome& outcome, std::string_view source, bool json,
                             std::ostream& out);

// What one refresh of the recall state after a catalog fetch gives: the
// blocks in force and, when registry installs must be refused this run, the
// refusal's class and message.
struct RecallRefresh {
  std::vector<recall::RecallBlock> blocks;
  std::optional<std::pair<std::string, std::string>> refusal;
};
// Offers the catalog's advisory (when it carries one with its signature) to
// the recall state in `config_dir`, then decides from the state whether
// registry installs go ahead. Never fails; `now` in Unix seconds.
RecallRefresh refresh_recall_state(const std::filesystem::path& config_dir, const registry_client::Catalog& catalog,
                                   std::int64_t now);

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
std::string refusal_text(const store::StoreError& error);
int refusal_status(const store::StoreError& error);
// Prints the refusal (JSON on `out`, text on `err`) and gives its exit status.
Result report_store_error(const store::StoreError& error, bool json, std::ostream& out, std::ostream& err);
// Prints a refusal of another component the same way and gives `status`.
Result report_refusal(std::string_view error_class, std::string_view message, bool json, int status,
                      std::ostream& out, std::ostream& err);

// Deletes `<plugin>.db`, `-wal` and `-shm` in `profile-data/<profile>/replica`
// under the configuration directory; every failure is ignored.
void purge_replica_db_files(const std::filesystem::path& config_dir, std::string_view profile_id,
                            std::string_view plugin_id);
inline void purge_replica_cache(const std::filesystem::path& config_dir, std::string_view profile_id,
                                std::string_view plugin_id) {
  purge_replica_db_files(config_dir, profile_id, plugin_id);
}

inline constexpr std::string_view kNoPlugins = "No plugins installed.";
inline constexpr std::string_view kSideloadOptionsIgnored =
    "note: --version and --registry apply only with --from-registry; ignored for a directory install.";

}  // namespace quillmere::host::store_cli

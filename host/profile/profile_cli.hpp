#pragma once
// The `profile` command family: create, list, show, delete, rename,
// set-default, unset-default, migrate, tools, plugins, localhost, template
// create, fork, drift and resync over `<config_dir>/profiles/` and the legacy
// `default_profile` pointer of settings.toml.
//
// Results go to standard output (one compact JSON line with `--json`); errors
// go to standard error as "quillmere profile: {}" or, with `--json`, to
// standard output as {"error", "message", "status": "error"}. Exit statuses:
// 0 success, 1 a profile / identity / settings failure, 2 a usage error or a
// refused confirmation.
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "host/cli.hpp"
#include "host/profile/profile.hpp"

namespace CLI {
class App;
}

namespace quillmere::host::profile::profile_cli {

// ---- argument records -------------------------------------------------------------

// `profile show|drift|resync|set-default <id> [--json]`: the shared id + json
// shape of the command line (defined with `cli::define_id_args`).
struct ProfileIdArgs {
  std::string id;
  bool json = false;
};
using ProfileShowArgs = ProfileIdArgs;
using ProfileDriftArgs = ProfileIdArgs;
using ProfileResyncArgs = ProfileIdArgs;
using ProfileSetDefaultArgs = ProfileIdArgs;

// An argument record whose only field is `--json`.
struct ProfileJsonArgs {
  bool json = false;
};

// `profile create <id>` and `profile template create <id>`.
struct ProfileCreateArgs {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<std::string> plugins;
  bool localhost = false;  // `create` only
  bool json = false;
};

struct ProfileDeleteArgs {
  std::string id;
  bool yes = false;
  bool json = false;
};

struct ProfileRenameArgs {
  std::string id;
  std::string display_name;
  bool json = false;
};

struct ProfileToolsArgs {
  std::string id;
  std::string plugin;
  std::optional<std::string> set;  // the list text; may be empty
  bool clear = false;
  bool json = false;
};

struct ProfilePluginsArgs {
  std::string id;
  std::string set;
  bool json = false;
};

struct ProfileLocalhostArgs {
  std::string id;
  bool on = false;
  bool off = false;
  bool json = false;
};

struct ProfileForkArgs {
  std::string from;
  std::string id;
  std::optional<std::string> identity;
  std::optional<std::string> display_name;
  bool json = false;
};

struct ProfileArgs {
  enum class Sub {
    none,
    create,
    list,
    show,
    remove,  // `delete`
    rename,
    set_default,
    unset_default,
    migrate,
    tools,
    plugins,
    localhost,
    template_create,
    fork,
    drift,
    resync,
  };
  Sub sub = Sub::none;
  ProfileCreateArgs create;
  ProfileJsonArgs list;
  ProfileShowArgs show;
  ProfileDeleteArgs remove;
  ProfileRenameArgs rename;
  ProfileSetDefaultArgs set_default;
  ProfileJsonArgs unset_default;
  ProfileJsonArgs migrate;
  ProfileToolsArgs tools;
  ProfilePluginsArgs plugins;
  ProfileLocalhostArgs localhost;
  ProfileCreateArgs template_create;
  ProfileForkArgs fork;
  ProfileDriftArgs drift;
  ProfileResyncArgs resync;
};

// Adds the 15 subcommands and their arguments to `cmd`.
void define(CLI::App& cmd, ProfileArgs& args);

// ---- errors --------------------------------------------------------------------------

struct ProfileCliError {
  enum class Kind { Profile, Identity, Settings, MigrationMarker };
  Kind kind = Kind::Profile;
  profile::ProfileError profile;  // Profile
  std::string identity_text;      // Identity: the identity error's own text
  std::string identity_class;     // Identity: its class
  std::string settings_text;      // Settings: the settings error's text
  std::filesystem::path marker_path;  // MigrationMarker
  std::string marker_error;           // MigrationMarker: the system error

  std::string text() const;
  std::string_view class_name() const;
};

// ---- seams for later subsystems --------------------------------------------------------

// What the credential teardown of a deleted profile did.
struct CredentialReport {
  std::vector<std::string> deleted;
  std::vector<std::string> absent;
  std::vector<std::pair<std::string, std::string>> failed;  // item, reason
  bool unknowable = false;
};

// One client configuration entry removed (or not) for a deleted profile.
struct ClientRemoval {
  std::string client;
  std::string server_name;
  std::string status;  // "removed" or "error"
  std::optional<std::string> error;
};

// The side effects of `profile delete` that belong to the plugin-credential
// and client-connection subsystems. The default credential teardown does
// nothing and reports nothing; the default client sweep removes the
// profile's entries from every MCP client's file.
class DeleteTeardown {
 public:
  virtual ~DeleteTeardown() = default;
  // Deletes the profile's keychain items, token marker and profile data; the
  // profile file is kept when `failed` is not empty.
  virtual CredentialReport delete_profile_credentials(const std::filesystem::path& config_dir,
                                                      std::string_view profile_id) const;
  // Removes the `quillmere-<id>` entries from the MCP clients' configurations.
  virtual std::vector<ClientRemoval> remove_profile_entries(std::string_view profile_id,
                                                            const std::filesystem::path& config_dir) const;
  // Writes the note about legacy credential items still present, if any.
  virtual void legacy_items_note(const std::filesystem::path& config_dir, std::ostream& err) const;
};

// A finding about a tool named by `profile tools --set`.
struct ToolFinding {
  std::string cls;      // a class of the host-profile-tools component
  std::string message;
  bool refusal = true;  // false: a warning note on standard error
};

// Validation of `profile tools --set` (and `profile plugins --set`) against the installed tool surface of
// the plugin store. The default finds nothing (only the id syntax and the
// plugin-in-profile rule are checked without it).
class InstalledToolCheck {
 public:
  virtual ~InstalledToolCheck() = default;
  virtual std::vector<ToolFinding> check(const std::filesystem::path& config_dir, const profile::Profile& profile,
                                         std::string_view plugin_id, const std::vector<std::string>& tools) const;
  // Warnings (never refusals) about the plugins named by `profile plugins
  // --set`: one for each that the store does not hold.
  virtual std::vector<ToolFinding> check_plugins(const std::filesystem::path& config_dir,
                                                 const std::vector<std::string>& plugins) const;
};

// The process around a run: its terminal and the seams above. Empty members
// take the defaults (stdin/stdout terminals, a line from standard input, the
// no-op seams).
struct RunContext {
  std::function<bool()> interactive;
  std::function<std::optional<std::string>()> read_answer;
  const DeleteTeardown* teardown = nullptr;
  const InstalledToolCheck* tool_check = nullptr;
};

// Runs one parsed `profile` subcommand. Gives the exit status, or the failure
// to write to either stream.
std::expected<int, common::IoError> run(const ProfileArgs& args, const std::filesystem::path& config_dir,
                                        std::ostream& out, std::ostream& err);
std::expected<int, common::IoError> run(const ProfileArgs& args, const std::filesystem::path& config_dir,
                                        std::ostream& out, std::ostream& err, const RunContext& context);
// The command table's runner: the process's streams and configuration directory.
cli::Outcome run(const ProfileArgs& args, cli::RunEnv& env);

// ---- fixed texts --------------------------------------------------------------------------

// The refusal of `profile set-default`, naming the command that clears the
// legacy pointer of `config_dir`.
std::string set_default_retired_text(const std::filesystem::path& config_dir);
inline constexpr std::string_view kConfirmationRequired =
    "Refusing to delete without confirmation in a non-interactive shell (no TTY). Re-run interactively, or pass "
    "--yes if you are scripting this deliberately.";
// What `profile list` prints for `config_dir` when it holds no profile.
std::string no_profiles_text(const std::filesystem::path& config_dir);
inline constexpr std::string_view kEmptyAllowlistNote =
    "plugin allowlist is now EMPTY: every installed plugin is admitted (allow-all)";

}  // namespace quillmere::host::profile::profile_cli

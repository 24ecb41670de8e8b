#pragma once
// The `replica` command family: the operator's window onto the plugins' local
// replica cache. `status` lists the stores and the posture, `purge` erases
// stores under their lifetime locks, `config` shows and edits `replica.toml`
// and the global switch. Never reachable over MCP.
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "host/cli.hpp"
#include "host/replica/replica_posture.hpp"
#include "replica/config.hpp"

namespace CLI {
class App;
}

namespace quillmere::host::replica::replica_cli {

enum class ReplicaCommand { Status, Purge, Config };
enum class ReplicaConfigCommand { Get, SetTtl, ClearTtl, Enable, Disable };

struct ReplicaPurgeArgs {
  std::optional<std::string> plugin;
  bool all = false;
  bool yes = false;
};

struct SetTtlArgs {
  std::string ttl;
  std::optional<std::string> plugin;
};

// `clear-ttl`, `enable` and `disable`.
struct DatasetToggleArgs {
  std::optional<std::string> plugin;
};

struct ReplicaConfigArgs {
  ReplicaConfigCommand command = ReplicaConfigCommand::Get;
  SetTtlArgs set_ttl;
  DatasetToggleArgs toggle;
};

struct ReplicaArgs {
  ReplicaCommand command = ReplicaCommand::Status;
  bool json = false;  // global within `replica`: before or after any subcommand word
  ReplicaPurgeArgs purge;
  ReplicaConfigArgs config;
};

// Error classes of the purge's JSON errors.
inline constexpr std::string_view kConfirmationRequired = "confirmation_required";
inline constexpr std::string_view kStoreLocked = "store_locked";
inline constexpr std::string_view kStoreLockFailed = "store_lock_failed";

// Restart notes every successful change carries: of `replica.toml`, and of the global switch.
inline constexpr std::string_view kNoteConfig =
    "takes effect on the next host restart (each plugin reads replica.toml once at replica init)";
inline constexpr std::string_view kNoteSwitch =
    "takes effect on the next host restart (the replica posture is read once at start)";

void define(CLI::App& cmd, ReplicaArgs& args);

// "Replica cache : ..." of a posture.
std::string_view posture_line(replica::replica_posture::ReplicaPosture posture);
// `setting`, `env` or `settings_error`; nothing for the enabled posture.
std::optional<std::string_view> reason_word(replica::replica_posture::ReplicaPosture posture);

// Accepts `psa` and `rmm`; other ids are malformed or not replica-capable.
std::expected<void, quillmere::replica::ReplicaConfigError> check_replica_plugin_id(std::string_view id);

using Result = std::expected<int, common::IoError>;

// Runs one `replica` subcommand. `interactive` is true when standard input
// and output are both terminals; `input` is read for the purge's answer.
// Gives 0, 1 or 2, or the failure that ends the command (a stream that cannot
// be written, a directory that cannot be listed, a store that cannot be deleted).
Result run_replica(const ReplicaArgs& args, const std::filesystem::path& config_dir, bool interactive,
                   std::istream& input, std::ostream& out, std::ostream& err);
// {message, status "error"} or "quillmere replica: <message>"; status 2.
Result report_error(std::string_view message, bool json, std::ostream& out, std::ostream& err);

Result replica_config_cmd(const ReplicaConfigArgs& command, const std::filesystem::path& config_dir, bool json,
                          std::ostream& out, std::ostream& err);
Result toggle_dataset(const std::optional<std::string>& plugin, bool enable, const std::filesystem::path& config_dir,
                      bool json, std::ostream& out, std::ostream& err);
// {message, status "error"} or "quillmere replica config: <text>"; 2 for the
// operator's argument errors, 1 for errors of the file.
Result report_config_error(const quillmere::replica::ReplicaConfigError& error, bool json, std::ostream& out, std::ostream& err);

cli::Outcome run(const ReplicaArgs& args, cli::RunEnv& env);

}  // namespace quillmere::host::replica::replica_cli

#pragma once
// The root command `quillmere`, its 25 subcommands and the argument shapes
// that many command families share.
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/profile_cli.hpp"
#include "host/secrets_broker.hpp"
#include "host/settings.hpp"

namespace CLI {
class App;
}

namespace quillmere::host::cli {

inline constexpr std::string_view kRootHelp =
    "Quillmere host — no subcommand runs the stdio MCP server when not a TTY; on a terminal prints help (TUI "
    "retired). `serve` forces the server; other subcommands are operator actions";

inline constexpr std::string_view kJsonHelp = "Emit machine-readable JSON instead of human text";

struct CommandSpec {
  std::string_view word;
  std::string_view help;
  bool hidden;
};

// The 25 top-level subcommands in help order.
const std::array<CommandSpec, 25>& commands();
// True exactly for one of the 25 subcommand words (byte for byte).
bool has_subcommand(std::string_view name);

// ---- shared argument shapes ------------------------------------------------------

struct JsonFlag {
  bool json = false;
  // Adds `--json`; an empty help leaves the flag undescribed.
  static void define(CLI::App& cmd, JsonFlag& out, std::string_view help = kJsonHelp);
};

struct IdJsonArgs {
  std::string id;
  bool json = false;
};
struct ConfirmJsonArgs {
  bool confirm = false;
  bool json = false;
};
struct ProfileJsonArgs {
  std::string profile;
  bool json = false;
};
struct OptProfileJsonArgs {
  std::optional<std::string> profile;
  bool json = false;
};
struct ProfileConfirmJsonArgs {
  std::string profile;
  bool confirm = false;
  bool json = false;
};

// One definition per shape; empty help texts leave the argument undescribed.
void define_id_args(CLI::App& cmd, IdJsonArgs& out, std::string_view id_help, std::string_view json_help = kJsonHelp);
void define_confirm_args(CLI::App& cmd, ConfirmJsonArgs& out, std::string_view confirm_help,
                         std::string_view json_help = kJsonHelp);
void define_profile_args(CLI::App& cmd, ProfileJsonArgs& out, std::string_view profile_help,
                         std::string_view json_help = kJsonHelp);
void define_profile_json_args(CLI::App& cmd, OptProfileJsonArgs& out, std::string_view profile_help,
                              std::string_view json_help = kJsonHelp);
void define_profile_confirm_args(CLI::App& cmd, ProfileConfirmJsonArgs& out, std::string_view profile_help,
                                 std::string_view confirm_help, std::string_view json_help = kJsonHelp);

// ---- argument records of commands routed by the main body -----------------------

struct ServeArgs {
  std::optional<std::string> profile;
};

// The part of `connect`/`disconnect` the main body routes on.
struct ConnectArgs {
  bool list = false;
  bool snippet = false;
  bool no_input = false;
};

// The part of `setup` the main body routes on.
struct SetupArgs {
  std::optional<int> step;
  bool status = false;
  bool mark_complete = false;
  bool tui = false;
  bool json = false;
  bool offline = false;
  bool no_input = false;
  std::optional<std::string> lang;
  std::optional<std::string> app_version;
};

// A parsed command line: the chosen subcommand with every family's record.
struct Invocation {
  std::optional<std::string> command;  // nothing: no subcommand
  std::vector<std::string> subpath;    // nested subcommand words below `command`
  std::vector<std::string> extras;     // arguments of families not built yet
  ServeArgs serve;
  ConnectArgs connect;
  SetupArgs setup;
  JsonFlag ui;
  settings::SettingsArgs settings;
  profile_cli::ProfileArgs profile;
  secrets_broker::SecretsBrokerArgs secrets_broker;
};

// Parses the process arguments. Help requests and parse failures are printed
// here (help on standard output, errors on standard error) and come back as the
// exit status to end with: 0 for help, 2 for a failure.
std::expected<Invocation, int> parse(int argc, const char* const* argv);

}  // namespace quillmere::host::cli

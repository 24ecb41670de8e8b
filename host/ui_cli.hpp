#pragma once
// The `ui` command family (launching the desktop app) and the retired `tui`,
// whose notice a bare launch on a terminal also prints.
//
// `ui` finds the app for the platform (or the development build named by
// QUILLMERE_APP_BIN), starts it detached (`posix_spawn`) in a session of its
// own with standard input from /dev/null, and returns at once. The decision of what to
// start is a pure function of the launch environment, the platform included,
// so every platform's rows can be checked on any build.
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "host/cli.hpp"

namespace CLI {
class App;
}

namespace quillmere::host::ui_cli {

namespace fs = std::filesystem;

// The four-line notice shown for `tui` and for a bare launch on a terminal.
inline constexpr const char* kTuiNotice =
    "The interactive TUI is no longer maintained.\nUse `quillmere --help` for operator commands.\nUse `quillmere "
    "serve` to run the stdio MCP server on a terminal.\nUse the Quillmere desktop app for day-to-day management.";

// Error classes of this family.
inline constexpr std::string_view kSpawnFailed = "spawn_failed";
inline constexpr std::string_view kAppNotFound = "app_not_found";
inline constexpr std::string_view kUnsupportedPlatform = "unsupported_platform";

enum class Platform { MacOs, Windows, Other };

// The platform this program was built for.
Platform build_platform();

struct LaunchEnv {
  std::optional<std::string> app_override;  // QUILLMERE_APP_BIN (also when empty)
  std::optional<std::string> program_w6432;
  std::optional<std::string> program_files;
  Platform platform = Platform::Other;
};

LaunchEnv read_launch_env();

// What to do: start a program, or report that no app was found.
struct LaunchDecision {
  enum class Kind { Start, NotFound, UnsupportedPlatform };
  Kind kind = Kind::UnsupportedPlatform;
  std::string app_path;              // Start: the app's path
  std::vector<std::string> argv;     // Start: the program and its arguments
  bool use_path_search = false;      // Start: the program is looked up on PATH (`open`)
  std::vector<std::string> checked;  // NotFound: the locations checked, in order
};

// True when the final component of `path` ends in ".app" and is not ".app" itself.
bool is_app_bundle(std::string_view path);
// `exists` tells whether a path's status can be read.
LaunchDecision decide_launch(const LaunchEnv& env, const std::function<bool(const std::string&)>& exists);

// Starts the decided program detached: a new session, standard input from
// /dev/null, standard output and error inherited. The operating system's
// error text on failure.
std::expected<void, std::string> spawn_detached(const LaunchDecision& decision);

void define(CLI::App& cmd, cli::JsonFlag& args);
std::expected<int, common::IoError> run(bool json, std::ostream& out, std::ostream& err);
cli::Outcome run_ui(const cli::JsonFlag& args, cli::RunEnv& env);
// Prints the notice on standard error, status 2.
cli::Outcome run_tui(cli::RunEnv& env);

}  // namespace quillmere::host::ui_cli

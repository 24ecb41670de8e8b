#pragma once
// The `ui` command family (launching the desktop app) and the retired `tui`,
// whose notice a bare launch on a terminal also prints.
#include "host/cli.hpp"

namespace CLI {
class App;
}

namespace quillmere::host::ui_cli {

// The four-line notice shown for `tui` and for a bare launch on a terminal.
inline constexpr const char* kTuiNotice =
    "The interactive TUI is no longer maintained.\nUse `quillmere --help` for operator commands.\nUse `quillmere "
    "serve` to run the stdio MCP server on a terminal.\nUse the Quillmere desktop app for day-to-day management.";

void define(CLI::App& cmd, cli::JsonFlag& args);
cli::Outcome run_ui(const cli::JsonFlag& args, cli::RunEnv& env);
// Prints the notice on standard error, status 2.
cli::Outcome run_tui(cli::RunEnv& env);

}  // namespace quillmere::host::ui_cli

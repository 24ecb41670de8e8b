#include "host/ui_cli.hpp"

#include <string>

namespace quillmere::host::ui_cli {

void define(CLI::App& cmd, cli::JsonFlag& args) { cli::JsonFlag::define(cmd, args); }

cli::Outcome run_ui(const cli::JsonFlag& /*args*/, cli::RunEnv& env) { return cli::not_available(env, "ui"); }

cli::Outcome run_tui(cli::RunEnv& env) { return cli::refuse(env, std::string(kTuiNotice) + "\n", 2); }

}  // namespace quillmere::host::ui_cli

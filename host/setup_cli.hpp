#pragma once
// The `setup` command family: the first-run wizard and its headless
// single-step protocol.
#include <optional>
#include <string>

#include "host/cli.hpp"

namespace CLI {
class App;
}

namespace quillmere::host::setup_cli {

struct SetupArgs {
  std::optional<int> step;  // one decimal number from 0 to 255 on the command line
  bool status = false;
  bool mark_complete = false;
  bool tui = false;
  bool json = false;
  bool offline = false;
  bool no_input = false;
  std::optional<std::string> lang;
  std::optional<std::string> app_version;
};

void define(CLI::App& cmd, SetupArgs& args);
// A step outside 1-9 is refused with status 2.
cli::Outcome run(const SetupArgs& args, cli::RunEnv& env);

}  // namespace quillmere::host::setup_cli

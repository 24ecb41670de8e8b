#pragma once
// The `connect` and `disconnect` command families: registering this host in
// an MCP client's configuration and removing it again.
#include "host/cli.hpp"

namespace CLI {
class App;
}

namespace quillmere::host::connect_cli {

// The options both commands share; the rest of their arguments are taken
// as they come until the client adapters land.
struct ConnectArgs {
  bool list = false;
  bool snippet = false;
  bool no_input = false;
};

void define(CLI::App& cmd, ConnectArgs& args);
cli::Outcome run_connect(const ConnectArgs& args, cli::RunEnv& env);
// `--list` and `--snippet` belong to `connect` only: refused with status 2.
cli::Outcome run_disconnect(const ConnectArgs& args, cli::RunEnv& env);

}  // namespace quillmere::host::connect_cli

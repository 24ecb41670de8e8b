/*
 * Declares the flags shared by the `connect` and `disconnect` commands and ends both in the
 * not-available outcome, after `disconnect` has turned down the flags it does not take.
 */
#include "host/connect_cli.hpp"

#include <CLI/CLI.hpp>

namespace quillmere::host::connect_cli {

void define(CLI::App& cmd, ConnectArgs& a) {
  // CLI11 keeps a reference to each bound field, so `a` must outlive the parse of `cmd`.
  cmd.add_flag("--list", a.list, "Print every wired MCP client adapter (only meaningful on `connect`)");
  cmd.add_flag("--snippet", a.snippet, "Print the client configuration snippet (only meaningful on `connect`)");
  cmd.add_flag("--no-input", a.no_input, "Force non-interactive behaviour even on a full TTY");
  cmd.allow_extras();
}

cli::Outcome run_connect(const ConnectArgs& /*args*/, cli::RunEnv& env) {
  return cli::not_available(env, "connect");
}

cli::Outcome run_disconnect(const ConnectArgs& a, cli::RunEnv& env) {
  if (a.list) return cli::refuse(env, "`--list` is only valid on `quillmere connect`, not `disconnect`.\n", 2);
  if (a.snippet) return cli::refuse(env, "`--snippet` is only valid on `quillmere connect`, not `disconnect`.\n", 2);
  return cli::not_available(env, "disconnect");
}

}  // namespace quillmere::host::connect_cli

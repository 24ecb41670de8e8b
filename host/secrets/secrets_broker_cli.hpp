#pragma once
// The hidden `secrets-broker` command family: `serve` runs the broker of
// host/secrets/secrets_broker, `migrate` imports legacy keychain items.
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "host/cli.hpp"

namespace CLI {
class App;
}

namespace quillmere::host::secrets::secrets_broker_cli {

struct SecretsBrokerServeArgs {
  std::vector<std::string> profiles;
  std::optional<std::filesystem::path> sock;
};

struct SecretsBrokerMigrateArgs {
  std::vector<std::string> profiles;
  bool confirm = false;
};

struct SecretsBrokerArgs {
  enum class Command { none, serve, migrate };
  Command command = Command::none;
  SecretsBrokerServeArgs serve;
  SecretsBrokerMigrateArgs migrate;
};

// Adds `serve` and `migrate` with their options to the `secrets-broker`
// command (one of them is required) and sets its usage line.
void define(CLI::App& cmd, SecretsBrokerArgs& args);

// Runs the parsed command: `serve` installs logging, resolves the socket path
// and serves until killed (returning 2 when it cannot start); `migrate`
// refuses without --confirm (2), otherwise installs logging, migrates and
// prints the outcome (0 or 1). A failed write to a stream is the error.
std::expected<int, common::IoError> run_command(const SecretsBrokerArgs& args, std::ostream& out,
                                                std::ostream& err);
cli::Outcome run(const SecretsBrokerArgs& args, cli::RunEnv& env);

}  // namespace quillmere::host::secrets::secrets_broker_cli

#pragma once
// `transport gateway …`: the gateway's verbs and their argument groups.
//
// `serve` starts the gateway in the foreground (the serve mode of
// host/gateway/server.hpp) and ends with its status; the other verbs are run
// by `http_transport::http_transport_cli::run_transport_gateway`. `transport gateway` without
// a verb prints its help and fails as a usage error (status 2).
#include <cstdint>
#include <optional>
#include <string>

#include "host/cli.hpp"

namespace CLI {
class App;
}

namespace quillmere::host::gateway::gateway_cli {

struct GatewayStatusArgs {
  bool json = false;
};
struct GatewayEnableArgs {
  std::string auth_mode = "local_oauth";
  std::string issuer;
  std::string audience;
  std::optional<std::uint16_t> port;
  bool confirm = false;
  bool json = false;
};
struct GatewaySetWorkerArgs {
  std::string profile;
  std::string upstream;
  bool confirm = false;
  bool json = false;
};
using GatewayRemoveWorkerArgs = cli::ProfileConfirmJsonArgs;
using GatewayReconcileArgs = cli::ConfirmJsonArgs;

enum class GatewayCommand { none, status, enable, set_worker, remove_worker, reconcile, serve };

struct GatewayArgs {
  GatewayCommand command = GatewayCommand::none;
  GatewayStatusArgs status;
  GatewayEnableArgs enable;
  GatewaySetWorkerArgs set_worker;
  GatewayRemoveWorkerArgs remove_worker;
  GatewayReconcileArgs reconcile;
  // `transport gateway` given without a verb: its help.
  std::string bare_help;
};

// Adds the verbs below `gateway` (the `transport gateway` subcommand).
void define(CLI::App& gateway, GatewayArgs& args);
// `transport gateway serve`: the gateway in the foreground.
cli::Outcome run_serve(cli::RunEnv& env);

}  // namespace quillmere::host::gateway::gateway_cli

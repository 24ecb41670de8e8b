#pragma once
// The `transport` command family: the `transport http` tree (status, enable,
// disable, token regenerate|show, autostart status|enable|disable, serve), the
// `transport tunnel` tree (host/tunnel/tunnel_cli) and the `transport gateway`
// verbs (host/gateway/gateway_cli).
//
// Exit statuses: 0 success, 1 an operation failed and was reported (the
// `error` object on standard output with `--json`, "error: ..." on standard
// error without), 2 the command refused to act (plain text on standard error
// whatever `--json` says).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "common/error.hpp"
#include "host/cli.hpp"
#include "host/gateway/gateway_cli.hpp"
#include "host/tunnel/tunnel_cli.hpp"

namespace CLI {
class App;
}

namespace quillmere::host::http_transport {
struct TransportConfig;
}

namespace quillmere::host::http_transport::http_transport_cli {

struct StatusArgs {
  bool json = false;
};
struct EnableArgs {
  std::optional<std::uint16_t> port;
  bool confirm = false;
  bool json = false;
};
using ConfirmArgs = cli::ConfirmJsonArgs;
struct ShowArgs {
  bool reveal = false;
  bool json = false;
};
struct HttpServeArgs {
  std::optional<std::string> profile;
  std::optional<std::uint16_t> port;
};

// `transport http …`: the chosen subcommand and every group's values.
struct HttpArgs {
  enum class Command { none, status, enable, disable, token_regenerate, token_show, autostart_status, autostart_enable,
                       autostart_disable, serve };
  Command command = Command::none;
  StatusArgs status;
  EnableArgs enable;
  ConfirmArgs disable;
  ConfirmArgs regenerate;
  ShowArgs show;
  StatusArgs autostart_status;
  ConfirmArgs autostart_enable;
  ConfirmArgs autostart_disable;
  HttpServeArgs serve;
  // A wrapper (`transport http`, `… token`, `… autostart`) given with no
  // subcommand: its help, printed on standard error with status 2.
  std::string bare_help;
};

struct TransportArgs {
  enum class Command { none, http, tunnel, gateway };
  Command command = Command::none;
  HttpArgs http;
  tunnel::TunnelArgs tunnel;
  gateway::gateway_cli::GatewayArgs gateway;
};

void define(CLI::App& cmd, TransportArgs& args);
// The family row's runner: `transport http serve` and `transport gateway
// serve` start their serve modes; every other `transport http` command goes
// to `run_transport_http`, every other `transport gateway` verb to
// `run_transport_gateway`.
cli::Outcome run(const TransportArgs& args, cli::RunEnv& env);

// Runs one `transport http` command: the exit status, or the failure to
// write to a stream. `serve` reaching it is refused (status 2).
std::expected<int, common::IoError> run_transport_http(const HttpArgs& args, const std::filesystem::path& config_dir,
                                                       std::ostream& out, std::ostream& err);

// Runs one `transport gateway` verb other than `serve` (which the process
// entry starts; handed here it is refused with status 2): the exit status,
// or the failure to write to a stream. A bare `transport gateway` prints its
// help on standard error with status 2.
std::expected<int, common::IoError> run_transport_gateway(const gateway::gateway_cli::GatewayArgs& args,
                                                          const std::filesystem::path& config_dir, std::ostream& out,
                                                          std::ostream& err);

// Reports one failure (see the header comment); status 1.
std::expected<int, common::IoError> report_failure(std::string_view message, bool json, std::ostream& out,
                                                   std::ostream& err);

// Flushes both streams: `status`, or the error of a stream that failed.
std::expected<int, common::IoError> finish(std::ostream& out, std::ostream& err, int status);
// One compact JSON line, object keys in sorted order.
void print_json(std::ostream& out, const boost::json::value& value);

// The transport's profile: `profile` of the configuration (checked as a
// profile id), else the operator's default profile; the failure's text.
std::expected<std::string, std::string> resolve_transport_profile(const http_transport::TransportConfig& config,
                                                                  const std::filesystem::path& config_dir);
// What `serve` requires of the transport's profile `id`: it exists, may run
// (its identity among the rest), and permits a local listener;
// the refusal's text otherwise.
std::expected<void, std::string> transport_profile_servable(const std::string& id,
                                                             const std::filesystem::path& config_dir);

// The host executable for login autostart: the running one when it is named
// quillmere or quillmere-*, else the usual install locations.
std::optional<std::filesystem::path> find_host_executable();

inline constexpr std::string_view kAutostartNote = "Login autostart is only implemented for macOS LaunchAgents today.";

}  // namespace quillmere::host::http_transport::http_transport_cli

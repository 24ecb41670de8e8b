#pragma once
// `approval app-serve`, the stand-alone listener of the mobile approval app
// surface (one subcommand of the `approval` tree in host/approval/cli/approval_args).
//
// `approval app-serve [--port N] [--bind IP] [--public-base-url URL]`:
// prints "Serving mobile APP surface on {} (public base {}). Ctrl-C to stop."
// on standard error, then serves until Ctrl-C (exit 0). An unusable `--bind`
// (anything but an IPv4 or IPv6 literal) is "Invalid --bind {}" with status 2;
// a failed start or accept is "app-serve failed: {}" with status 1.
#include <cstdint>
#include <optional>
#include <string>

#include "host/cli.hpp"

namespace CLI {
class App;
}

namespace quillmere::host::approval::cli::approval_cli {

struct AppServeArgs {
  std::uint16_t port = 8744;
  std::string bind = "127.0.0.1";
  std::optional<std::string> public_base_url;
};

// The options of `app-serve` under its own subcommand `serve`.
void define_app_serve(CLI::App& serve, AppServeArgs& args);
host::cli::Outcome run_app_serve(const AppServeArgs& args, host::cli::RunEnv& env);

// The bind socket address text ("127.0.0.1:8744", "[::1]:9000") of an IP
// literal, or nothing when `bind` is not one.
std::optional<std::string> bind_socket_text(const std::string& bind, std::uint16_t port);

}  // namespace quillmere::host::approval::cli::approval_cli

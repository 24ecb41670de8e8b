#pragma once
// The `approval` command family. Today it holds `approval app-serve`, the
// stand-alone listener of the mobile approval app surface; the family's other
// words answer that they are not available in this build yet.
//
// `approval app-serve [--port N] [--bind IP] [--public-base-url URL]`:
// prints "Serving mobile APP surface on {} (public base {}). Ctrl-C to stop."
// on standard output, then serves until Ctrl-C (exit 0). An unusable `--bind`
// (anything but an IPv4 or IPv6 literal) is "Invalid --bind {}" with status 2;
// a failed start or accept is "app-serve failed: {}" with status 1.
#include <cstdint>
#include <optional>
#include <string>

#include "host/cli.hpp"

namespace CLI {
class App;
}

namespace quillmere::host::approval_cli {

struct AppServeArgs {
  std::uint16_t port = 8744;
  std::string bind = "127.0.0.1";
  std::optional<std::string> public_base_url;
};

struct ApprovalArgs {
  enum class Command { none, app_serve };
  Command command = Command::none;
  AppServeArgs app_serve;
};

void define(CLI::App& cmd, ApprovalArgs& args);
cli::Outcome run(const ApprovalArgs& args, cli::RunEnv& env);

// The bind socket address text ("127.0.0.1:8744", "[::1]:9000") of an IP
// literal, or nothing when `bind` is not one.
std::optional<std::string> bind_socket_text(const std::string& bind, std::uint16_t port);

}  // namespace quillmere::host::approval_cli

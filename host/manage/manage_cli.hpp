#pragma once
// The `manage` command family: `manage serve` runs the plane in the
// foreground; `enroll-start`, `operator list|revoke`, `status` and `discover`
// act once on the manage store under the configuration directory (or on the
// LAN) and exit. Every subcommand that prints a result has a `--json` form.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "host/cli.hpp"
#include "host/manage/server.hpp"

namespace CLI {
class App;
}

namespace quillmere::host::manage::manage_cli {

struct ManageServeArgs {
  std::string bind = "127.0.0.1";
  std::uint16_t port = 9092;
  bool insecure_lab = false;
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  bool advertise = false;
  bool no_advertise = false;
  std::optional<std::string> name;
};
struct ManageEnrollStartArgs {
  std::string label = "operator";
  std::string ttl = "15m";
  bool json = false;
};
struct ManageOperatorArgs {
  struct List {
    bool json = false;
  };
  struct Revoke {
    std::string operator_id;
    bool json = false;
  };
  std::variant<List, Revoke> command;
};
struct ManageStatusArgs {
  bool json = false;
};
struct ManageDiscoverArgs {
  std::string timeout = "3s";
  bool json = false;
};
using ManageCommand =
    std::variant<std::monostate, ManageServeArgs, ManageEnrollStartArgs, ManageOperatorArgs, ManageStatusArgs,
                 ManageDiscoverArgs>;
struct ManageArgs {
  ManageCommand command;
};

void define(CLI::App& cmd, ManageArgs& args);
cli::Outcome run(const ManageArgs& args, cli::RunEnv& env);

// Every subcommand but `serve`.
std::expected<int, common::IoError> run_manage(const ManageCommand& command, const std::filesystem::path& config_dir,
                                               std::ostream& out, std::ostream& err);
// A `--ttl` or `--timeout` value that is not whole seconds or a number with
// the suffix h, m or s.
struct TtlError {
  std::string message;
  std::string text() const { return message; }
  std::string_view class_name() const { return "invalid_ttl"; }
};
// Whole seconds (saturating), or the refusal.
std::expected<std::uint64_t, TtlError> parse_ttl(std::string_view text);
// The validated serve settings, or the refusal text.
std::expected<manage::ManageServeConfig, std::string> parse_bind(const std::filesystem::path& config_dir,
                                                                 const ManageServeArgs& args);

}  // namespace quillmere::host::manage::manage_cli

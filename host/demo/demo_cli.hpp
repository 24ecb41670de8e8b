#pragma once
// The `demo` command family: `demo status|enable|disable|reset`, the
// operator's switch for the offline demo data mode and its window onto the
// marker file and the demo write state. It acts on the configuration
// directory only and cannot see a server that is already running.
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "host/cli.hpp"

namespace CLI {
class App;
}

namespace quillmere::host::demo::demo_cli {

enum class DemoCommand { status, enable, disable, reset };

struct DemoArgs {
  DemoCommand command = DemoCommand::status;
  bool json = false;
};

inline constexpr std::string_view kHelp =
    "Demo/lab offline data mode (`demo status|enable|disable|reset`): serve the embedded fictional `demo-pack/v1` "
    "dataset with zero vendor credentials and zero outbound vendor calls. Acts on the config dir (the marker file + "
    "the demo write overlay); never reachable over MCP";

// What a running server does, which this process cannot see.
inline constexpr std::string_view kRunningWarning =
    "A server that was already running keeps the posture it resolved at ITS OWN start: an already-running LIVE server "
    "can still write to a REAL tenant after `demo enable`, and an already-running DEMO server keeps serving "
    "fictional data after `demo disable`. This process cannot observe a running server's posture, so it reports it "
    "as unknown. Restart every running server (your MCP client, and `quillmere transport http serve` if you run it) "
    "and confirm each one's own startup banner or `quillmere_status` `data_mode` block.";

inline constexpr std::string_view kRestartHint =
    "A plugin's data mode is chosen when its process spawns, so this does not hot-swap a running plugin. Restart the "
    "server (`quillmere serve`, or your MCP client) for it to take effect.";

// After a reset: demo plugins look for their overlay on every call, so a
// running server sees the reset at once.
inline constexpr std::string_view kResetTakesEffectNow =
    "A running server serves the seed pack from its next call on; no restart is needed.";

void define(CLI::App& cmd, DemoArgs& args);

// The demo state directory text of every state root, in order; the
// configuration directory's alone when the roots cannot be enumerated.
std::vector<std::string> all_demo_state_dirs(const std::filesystem::path& config_dir);

// Runs one subcommand: 0, or 2 for a refused change; or the failure to write to a stream.
std::expected<int, common::IoError> run_demo(const DemoArgs& args, const std::filesystem::path& config_dir,
                                             std::ostream& out, std::ostream& err);
cli::Outcome run(const DemoArgs& args, cli::RunEnv& env);

}  // namespace quillmere::host::demo::demo_cli

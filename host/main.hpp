#pragma once
// The process entry and the main body that routes the command line to a serve
// mode or one operator command.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <expected>

#include "host/profile.hpp"

namespace quillmere::host::main {

// The executable's path with links resolved; the reported path when that
// fails; `quillmere-host` when even that is unavailable.
std::filesystem::path host_executable_path();
// Whole seconds since the epoch (0 before the epoch).
std::uint64_t clock_since_epoch();
// Monotonic time since `start`; zero when `start` lies in the future.
std::chrono::nanoseconds clock_elapsed(std::chrono::steady_clock::time_point start);

// Installs the logging pipeline once per process from QUILLMERE_LOG.
void init_logging();

// The worker count: QUILLMERE_WORKER_THREADS when it is a positive number,
// else the number of CPUs.
std::size_t worker_count();

// The refusal logged when a serve mode starts without an explicit profile.
inline constexpr const char* kServeProfileRequired =
    "cannot start MCP server: `serve` requires an explicit `--profile <id>` (stdio) or `transport http serve "
    "--profile <id>` / a `profile` key in transport.toml (HTTP). `default_profile` is NOT consulted for serve — pass "
    "e.g. `serve --profile default`, `transport http serve --profile default`, or set the transport.toml `profile` "
    "key.";

// The four-line notice shown for `tui` and for a bare launch on a terminal.
inline constexpr const char* kTuiNotice =
    "The interactive TUI is no longer maintained.\nUse `quillmere --help` for operator commands.\nUse `quillmere "
    "serve` to run the stdio MCP server on a terminal.\nUse the Quillmere desktop app for day-to-day management.";

// Resolves and gates the profile a serve mode binds to. On a refusal the
// reason is logged at ERROR and the status to exit with (2) comes back.
std::expected<profile::Profile, int> require_serve_profile(const std::optional<std::string>& profile,
                                                           const std::filesystem::path& config_dir);

// Process entry: returns the exit status.
int main(int argc, char** argv);

}  // namespace quillmere::host::main

#pragma once
// The `serve` command family: the stdio MCP server, which a bare launch
// without a terminal also runs, and the profile gate every serve mode passes.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "host/cli.hpp"
#include "host/file_lock.hpp"
#include "host/profile/profile.hpp"

namespace CLI {
class App;
}

namespace quillmere::host::context {
class HostContext;
}

namespace quillmere::host::mcp::serve_cli {

struct ServeArgs {
  std::optional<std::string> profile;
};

// The refusal logged when a serve mode starts without an explicit profile.
inline constexpr const char* kServeProfileRequired =
    "cannot start MCP server: `serve` requires an explicit `--profile <id>` (stdio) or `transport http serve "
    "--profile <id>` / a `profile` key in transport.toml (HTTP). `default_profile` is NOT consulted for serve — pass "
    "e.g. `serve --profile default`, `transport http serve --profile default`, or set the transport.toml `profile` "
    "key.";

void define(CLI::App& cmd, ServeArgs& args);

// The serve path: logging first, then the configuration directory, then the
// profile, which serving always needs explicitly.
cli::Outcome run(const ServeArgs& args, cli::RunEnv& env);

// A serve mode's refusal to start names, last on its ERROR line, the file
// of the configuration directory it failed on, relative to it (`input=
// profiles/<id>.toml`), when one file is at fault: a gateway whose worker
// refused keeps that exit for `doctor` until that very file changes.
inline constexpr std::string_view kFailedInputField = "input";
// That file for a profile that could not be resolved or served, when one
// is at fault: the settings, the profile's file (or the one it failed to
// load), its identity's record, or the identities directory.
std::optional<std::string> failed_input(const profile::ResolveError& error, std::string_view profile_id);

// Resolves and gates the profile a serve mode binds to. On a refusal the
// reason is logged at ERROR (naming the input at fault) and the status to
// exit with (2) comes back.
std::expected<profile::Profile, int> require_serve_profile(const std::optional<std::string>& profile,
                                                           const std::filesystem::path& config_dir);

// The lock file every serving process holds a shared lock on while it runs
// (`run/serving.lock` in the configuration directory), so that a script
// about to delete or reseed the directory can tell, by trying an exclusive
// lock (`flock -n -x`), that a server still uses it.
std::filesystem::path serving_lock_path(const std::filesystem::path& config_dir);
// Takes that shared lock for the process's lifetime. Serving never depends
// on it: a directory where it cannot be taken is only noted in the log.
std::optional<file_lock::FileLock> hold_config_dir(const std::filesystem::path& config_dir);

// Whether the context's plugins serve the demo dataset (the start-up banner's DEMO warning).
bool demo_data_mode(const context::HostContext& ctx);

}  // namespace quillmere::host::mcp::serve_cli

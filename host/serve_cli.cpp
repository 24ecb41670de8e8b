/*
 * Ties a serve process to one agent profile before it starts: define takes the id, and
 * require_serve_profile turns it into a checked Profile or logs the reason and gives exit code 2,
 * which run passes on.
 */
#include "host/serve_cli.hpp"

#include <CLI/CLI.hpp>

#include "common/log.hpp"
#include "host/main.hpp"

namespace quillmere::host::serve_cli {

void define(CLI::App& cmd, ServeArgs& args) {
  cmd.add_option("--profile", args.profile, "Bind this process to agent profile `<id>` for its lifetime")
      ->option_text("<PROFILE>");
}

std::expected<profile::Profile, int> require_serve_profile(const std::optional<std::string>& profile,
                                                           const std::filesystem::path& config_dir) {
  // define does not mark the option as required, so a missing id is caught here, before
  // resolve_profile could be handed an empty optional.
  if (!profile) {
    common::log::error("quillmere_host", kServeProfileRequired);
    return std::unexpected(2);
  }
  auto resolved = profile::resolve_profile(profile, config_dir);
  if (!resolved) {
    common::log::error("quillmere_host", "cannot start MCP server: " + resolved.error().text());
    return std::unexpected(2);
  }
  // Needs the resolved profile, so it comes after the lookup; a profile can resolve and still be
  // refused here.
  if (auto ok = profile::check_runnable(*resolved, config_dir); !ok) {
    common::log::error("quillmere_host",
                       "cannot start MCP server: " + profile::ResolveError::not_runnable(ok.error()).text());
    return std::unexpected(2);
  }
  common::log::info("quillmere_host", "bound to agent profile", {{"profile", resolved->id}});
  return *resolved;
}

cli::Outcome run(const ServeArgs& args, cli::RunEnv& env) {
  main::init_logging();
  auto bound = require_serve_profile(args.profile, env.config_dir());
  if (!bound) return bound.error();
  // The host context and the MCP service land with their subsystems.
  return cli::not_available(env, "serve");
}

}  // namespace quillmere::host::serve_cli

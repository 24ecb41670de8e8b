/*
 * Declares the gateway verbs on a CLI11 command and records what was typed, without running
 * anything while parsing. Options write straight into the GatewayArgs groups, and each verb's
 * callback stores which command was chosen for the caller to dispatch on afterwards. run_serve is
 * the one verb carried out here: it sets up logging, requires a runtime and hands over to the
 * server.
 */
#include "host/gateway/gateway_cli.hpp"

#include <CLI/CLI.hpp>

#include "host/cli_async.hpp"
#include "host/gateway/server.hpp"
#include "host/main.hpp"


namespace quillmere::host::gateway::gateway_cli {

namespace {

constexpr const char* kJsonHelp = "Emit machine-readable JSON instead of human text";

// Sets the help flag on each verb so that its spelling and description are the same throughout.
CLI::App* sub(CLI::App& parent, const char* name, const char* help) {
  auto* s = parent.add_subcommand(name, help);
  s->set_help_flag("-h,--help", "Print help");
  return s;
}

}  // namespace

// `a` must outlive the parsing of `gw`, because the options and callbacks registered here keep
// references to it.
void define(CLI::App& gw, GatewayArgs& a) {
  gw.footer(
      "`quillmere transport gateway <subcommand>`\n\n"
      "Each routed profile is served by a worker, a `transport http serve --profile <id> --port <n>` process that "
      "`serve` starts at the profile's first request. Workers serve only while the HTTP transport is enabled "
      "(`quillmere transport http enable --confirm`); one that exits at start is reported with its reason (the "
      "gateway's log, the 502 answer, `quillmere doctor`).");
  using C = GatewayCommand;
  // The stored callback refers to the caller's `a` and copies `c`, so it stays valid after this
  // helper has gone out of scope.
  auto on = [&a](CLI::App* s, C c) { s->callback([&a, c] { a.command = c; }); };

  auto* status = sub(gw, "status", "Show gateway config + workers table + liveness probe (`service=quillmere-gateway`)");
  status->add_flag("--json", a.status.json)->description(kJsonHelp);
  on(status, C::status);

  auto* enable = sub(gw, "enable", "Enable the gateway (`enabled=true`, write issuer/audience/port to gateway.toml)");
  // The membership check applies to a value that was typed; without the option, the `local_oauth`
  // default of GatewayEnableArgs remains.
  enable->add_option("--auth-mode", a.enable.auth_mode)
      ->option_text("<AUTH_MODE>")
      ->check(CLI::IsMember({"local_oauth", "bundled", "oidc"}))
      ->description("Auth mode: `local_oauth` (default: the host's own OAuth server) or `oidc` (BYO IdP); the retired "
                    "`bundled` is read as `local_oauth`");
  enable->add_option("--issuer", a.enable.issuer)
      ->option_text("<ISSUER>")
      ->description(
          "OIDC issuer URL (`https://…`). Required when `--auth-mode oidc`. Ignored for `local_oauth` (forced to the "
          "host-local issuer)");
  enable->add_option("--audience", a.enable.audience)
      ->option_text("<AUDIENCE>")
      ->required()
      ->description("Public MCP resource / JWT audience (install-unique). Required");
  // The field is optional, so leaving the option out can be told apart from typing a number. The
  // range keeps the value within 16 bits but admits 0, which render_gateway_config refuses on
  // saving.
  enable->add_option("--port", a.enable.port)
      ->option_text("<PORT>")
      ->check(CLI::Range(0, 65535))
      ->description("Loopback port to bind (default: current config or 9090)");
  // Only recorded here: parsing succeeds without the flag and leaves `confirm` false, so refusing
  // the change is up to the code that runs the verb.
  enable->add_flag("--confirm", a.enable.confirm)->description("Confirm this network-exposing change (required)");
  enable->add_flag("--json", a.enable.json)->description(kJsonHelp);
  on(enable, C::enable);

  auto* set_worker = sub(gw, "set-worker", "Upsert a worker route (profile_id → loopback upstream)");
  set_worker->add_option("--profile", a.set_worker.profile)
      ->option_text("<PROFILE>")
      ->required()
      ->description("Instance profile id the gateway routes to (must match identity remote pin)");
  // Taken as plain text. The loopback rule is applied when the configuration is rendered for
  // saving, by check_upstream_loopback.
  set_worker->add_option("--upstream", a.set_worker.upstream)
      ->option_text("<UPSTREAM>")
      ->required()
      ->description("Loopback worker upstream, e.g. `http://127.0.0.1:9411` (127.0.0.1/localhost only)");
  set_worker->add_flag("--confirm", a.set_worker.confirm)->description("Confirm this config change (required)");
  set_worker->add_flag("--json", a.set_worker.json)->description(kJsonHelp);
  on(set_worker, C::set_worker);

  auto* remove_worker = sub(gw, "remove-worker", "Remove a worker route by profile id");
  // The argument group is an alias of the shared cli type, so the shared helper defines its
  // options and only the help texts are specific to this verb.
  cli::define_profile_confirm_args(*remove_worker, a.remove_worker, "Instance profile id whose worker route to remove",
                                   "Confirm this config change (required)");
  on(remove_worker, C::remove_worker);

  auto* reconcile = sub(gw, "reconcile",
                        "Rebuild `[[workers]]` from identity remote pins × profile localhost checkboxes (the desktop "
                        "app's HTTP MCP toggle). Allocates loopback ports, ensures per-profile hop bearers. Does not "
                        "start processes (`serve` starts each worker at its first request; workers need the HTTP "
                        "transport enabled)");
  cli::define_confirm_args(*reconcile, a.reconcile, "Confirm rewriting gateway.toml workers from identity × localhost state",
                           "Emit machine-readable JSON (workers, removed, skipped)");
  on(reconcile, C::reconcile);

  auto* serve = sub(gw, "serve",
                    "Run the standalone gateway process (foreground). Intercepted by the launcher (`main`); no "
                    "HostContext — demux + proxy only. Starts a profile's worker (`transport http serve`) when a "
                    "request needs it; workers need the HTTP transport enabled");
  // serve has no options of its own; choosing the command is all that parsing records.
  on(serve, C::serve);

  // CLI11 runs this parent callback when a verb was given as well, hence the test for an empty
  // list. Without a verb, `command` stays `none` and `bare_help` holds the text to print; the
  // prefix makes its usage line show the full command path.
  gw.callback([&gw, &a] {
    if (gw.get_subcommands().empty()) a.bare_help = gw.help("quillmere transport", CLI::AppFormatMode::Normal);
  });
}

cli::Outcome run_serve(cli::RunEnv& env) {
  // Logging first: resolving the configuration directory may log.
  main::init_logging();
  // This check must precede the dereference below. Without a runtime, the outcome comes from
  // needs_runtime and the server is not started.
  if (!env.runtime()) return cli::needs_runtime(env, "transport gateway serve");
  return cli::awaiting(gateway::server::serve(env.config_dir(), *env.runtime()));
}

}  // namespace quillmere::host::gateway::gateway_cli

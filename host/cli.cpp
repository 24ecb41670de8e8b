#include "host/cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>

namespace quillmere::host::cli {

namespace {

constexpr std::array<CommandSpec, 25> kCommands = {{
    {"approvals", "List pending approval requests, each with its rendered preview", false},
    {"approve", "Approve one pending request by id (single-use)", false},
    {"deny", "Deny one pending request by id (single-use), optionally with a reason", false},
    {"plugin", "Manage installed plugins (install/list/enable/disable/rollback/remove)", false},
    {"doctor",
     "Local health check: `--profile <id>` / `--all-profiles` add the per-agent-profile posture view — allowlist ∩ "
     "installed, credential PRESENCE (never a value), zero vendor I/O, fail-closed on a bad/dangling profile id",
     false},
    {"effect-journal",
     "Effect-plan integrity journal: list unresolved crash-window pendings (with tool/reason when known) and "
     "operator-ack after manual vendor verification. CLI/app only — never MCP-mutable",
     false},
    {"demo",
     "Demo/lab offline data mode (`demo status|enable|disable|reset`): serve the embedded fictional `demo-pack/v1` "
     "dataset with zero vendor credentials and zero outbound vendor calls. Acts on the config dir (the marker file + "
     "the demo write overlay); never reachable over MCP",
     false},
    {"approval",
     "Manage the approval-configured keychain sentinel: record that approval is configured, reset it, or show "
     "status. This manages ONLY the sentinel + reads the policy — it never mutates the policy through MCP; the "
     "sentinel is app/CLI-only",
     false},
    {"connect",
     "Register this host into an MCP client's config — non-destructive merge of exactly the `quillmere` entry", false},
    {"disconnect", "Remove this host's entry from an MCP client's config, restoring every sibling entry untouched",
     false},
    {"agentic-install",
     "Install the Streamable HTTP MCP URL into agentic tools (LM Studio, Cursor, Codex, opencode, Claude Code, …). "
     "Distinct from `connect` (stdio). Trait-backed adapters; merge-only file writes",
     false},
    {"settings",
     "Manage local, non-secret operator settings (`locale`/`member`/`timezone`) in `<config_dir>/settings.toml`",
     false},
    {"profile",
     "Manage agent profiles — the composition + credential-scoping layer: `profile "
     "create|list|show|delete|rename|set-default|unset-default`. Acts on `<config_dir>/profiles/` + the "
     "`default_profile` pointer in `settings.toml`; the write side of the profile primitive (never MCP)",
     false},
    {"identity",
     "Manage identities (human | agent actors) — `identity create|list|show|…` under `<config_dir>/identities/`. "
     "Write side only; never MCP",
     false},
    {"tui",
     "Interactive TUI (retired / unmaintained). Prints a teaching message and exits 2. Prefer the desktop app or "
     "`quillmere --help` / `quillmere serve`",
     true},
    {"serve",
     "Run the stdio MCP server explicitly — the terminal-debugging escape hatch. Bare `quillmere` already runs the "
     "server whenever stdin/stdout are not both TTYs, so **MCP clients never need this** (they spawn the host with "
     "pipes, no TTY). Use this to force the server from an interactive terminal. Behaviour is byte-identical to the "
     "no-subcommand server launch, plus the optional `--profile <id>` agent binding (ONE PROCESS = ONE PROFILE)",
     false},
    {"stats",
     "Local call-journal stats: overview (heatmap + all-time block), per-tool table, the browsable ALL-calls "
     "journal, session list, guarded purge/reset, and a local metadata-only pseudonymous export artifact. The journal "
     "is read-only except `purge`/`reset`; never reachable over MCP",
     false},
    {"replica",
     "Local replica cache: inspect per-plugin stores and erase them (read-only except purge; never reachable over "
     "MCP)",
     false},
    {"transport",
     "Manage the local HTTP/SSE (Streamable HTTP) transport: a 127.0.0.1-only, Bearer-authenticated second front-end "
     "over the SAME MCP dispatch the stdio server uses — `transport http status|enable|disable| token|serve`. Config "
     "+ token act on the config dir + OS keychain; `serve` runs the standalone dedicated-process server",
     false},
    {"secrets-broker",
     "Secrets broker: one keychain unlock for the multi-process MCP stack (gateway + workers). Started by the app "
     "before workers; not a product surface for operators (hidden from `--help`)",
     true},
    {"manage",
     "Host MANAGE plane: `manage serve|enroll-start| operator list|revoke|status` — third HTTP plane (default :9092) "
     "for remote desktop CLI-RPC. Distinct auth from MCP bearer and phone APP device tokens",
     false},
    {"ui",
     "Launch the Quillmere management app — the desktop UI. Locates the installed app (or a `QUILLMERE_APP_BIN` "
     "dev-build override) for the current platform and starts it, then returns immediately — this does NOT wait for "
     "the GUI to exit (the same fire-and-forget posture as macOS `open`). Thin skin: all the app's screens are "
     "themselves a thin skin over this same CLI, so this verb adds no new business logic, only \"find and start the "
     "other process.\"",
     false},
    {"catalog",
     "Show the registry catalog: plugins with installed-vs-available versions. Fetches via `quillmere-fetch`; host "
     "stays network-free. Read-only; never over MCP",
     false},
    {"setup",
     "The first-run setup wizard: steps composing already-audited verbs (catalog, plugin install, plugin config, "
     "approval status/configure, connect) — mode choice first, an offline branch, approval education, and "
     "consent-gated client hints. `--step <n>` is the headless single-step protocol the TUI's Setup screen drives; "
     "bare `quillmere setup` is the interactive human-at-terminal walk",
     false},
    {"telemetry",
     "Product-telemetry consent: `telemetry on|off|status`. ONE switch covers all product telemetry. `off` is "
     "**local-only** — nothing leaves the machine, counters keep accumulating for the operator's own `telemetry "
     "status` / `doctor` view. Running `telemetry off` performs the ceremony: it purges the anonymous install id and "
     "the upload queue. **Editing `config.toml` by hand is not the ceremony** — it changes what transmits from the "
     "next host start, but it does not purge or rotate. Run `quillmere telemetry off` for that. Acts on "
     "`<config_dir>/telemetry/config.toml`; like approval policy, it is **never reachable over MCP**",
     false},
}};

// Families whose parser tree lands with their subsystem: until then they take
// any arguments and the main body answers that they are not available.
constexpr std::string_view kPendingFamilies[] = {
    "approvals", "approve", "deny",   "plugin",   "doctor",         "effect-journal", "demo",
    "approval",  "agentic-install",   "identity",       "stats",          "replica",
    "transport", "manage",   "catalog",        "telemetry"};

// Families that print their help on standard error and fail when called bare.
constexpr std::string_view kRequireSubcommand[] = {"agentic-install", "identity", "settings", "profile"};

std::string s(std::string_view v) { return std::string(v); }

void describe(CLI::Option* opt, std::string_view help) {
  if (!help.empty()) opt->description(s(help));
}

std::string failure_message(const CLI::App* app, const CLI::Error& e) {
  std::string out = "error: ";
  out += e.what();
  out += "\n\n";
  std::string usage = app->help("", CLI::AppFormatMode::Normal);
  // Only the usage line of the help goes with an error.
  auto pos = usage.find("Usage:");
  if (pos != std::string::npos) {
    auto end = usage.find('\n', pos);
    out += usage.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    out += "\n\n";
  }
  out += "For more information, try '--help'.\n";
  return out;
}

void define_connect(CLI::App& cmd, ConnectArgs& a) {
  cmd.add_flag("--list", a.list, "Print every wired MCP client adapter (only meaningful on `connect`)");
  cmd.add_flag("--snippet", a.snippet, "Print the client configuration snippet (only meaningful on `connect`)");
  cmd.add_flag("--no-input", a.no_input, "Force non-interactive behaviour even on a full TTY");
  cmd.allow_extras();
}

// `--step` takes one decimal integer from 0 to 255: an optional sign, then
// digits (leading zeros allowed). The parser's generic integer conversion
// would also read `010` as octal 8 and `0x3` as hexadecimal, so the value is
// checked and rewritten to plain decimal before that conversion sees it.
CLI::Validator decimal_step() {
  return CLI::Validator(
      [](std::string& v) -> std::string {
        std::string_view digits = v;
        bool negative = false;
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
          negative = digits.front() == '-';
          digits.remove_prefix(1);
        }
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
          return "Value " + v + " is not a whole number";
        digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
        if ((negative && digits != "0") || digits.size() > 3 || std::stoi(std::string(digits)) > 255)
          return "Value " + v + " not in range 0 to 255";
        v = std::string(digits);
        return {};
      },
      "", "decimal_step");
}

void define_setup(CLI::App& cmd, SetupArgs& a) {
  cmd.add_flag("--offline", a.offline,
               "Skip step 1's online/offline question and force the offline branch for the whole run");
  cmd.add_flag("--json", a.json, "Emit machine-readable JSON. Always implied when `--step` is given");
  cmd.add_option("--step", a.step, "Run exactly one step (1-9) headlessly — the skin protocol, not an operator surface")
      ->option_text("STEP")
      ->transform(decimal_step());
  cmd.add_option("--lang", a.lang, "UI language override (`fr`/`en`); defaults to the operator's `settings.toml` locale")
      ->option_text("LANG");
  cmd.add_flag("--no-input", a.no_input, "Force non-interactive behaviour even on a full TTY");
  cmd.add_flag("--tui", a.tui, "Launch the \"Setup screen\" skin instead of the plain-text interactive walk");
  cmd.add_flag("--status", a.status,
               "Probe first-run / remote-join readiness (human person dossier + wizard marker). Emits JSON when "
               "`--json` is set");
  cmd.add_flag("--mark-complete", a.mark_complete,
               "Persist the wizard-done marker (finish or skip). Full readiness still lives on `complete` / blockers "
               "from `--status`. Emits JSON with `--json`");
  cmd.add_option("--app-version", a.app_version, "Optional app version recorded on `--mark-complete`")
      ->option_text("APP_VERSION");
  cmd.allow_extras();
}

}  // namespace

const std::array<CommandSpec, 25>& commands() { return kCommands; }

bool has_subcommand(std::string_view name) {
  return std::any_of(kCommands.begin(), kCommands.end(), [&](const CommandSpec& c) { return c.word == name; });
}

void JsonFlag::define(CLI::App& cmd, JsonFlag& out, std::string_view help) {
  describe(cmd.add_flag("--json", out.json), help);
}

void define_id_args(CLI::App& cmd, IdJsonArgs& out, std::string_view id_help, std::string_view json_help) {
  describe(cmd.add_option("id", out.id)->required()->option_text("ID"), id_help);
  describe(cmd.add_flag("--json", out.json), json_help);
}

void define_confirm_args(CLI::App& cmd, ConfirmJsonArgs& out, std::string_view confirm_help,
                         std::string_view json_help) {
  describe(cmd.add_flag("--confirm", out.confirm), confirm_help);
  describe(cmd.add_flag("--json", out.json), json_help);
}

void define_profile_args(CLI::App& cmd, ProfileJsonArgs& out, std::string_view profile_help,
                         std::string_view json_help) {
  describe(cmd.add_option("--profile", out.profile)->required()->option_text("<PROFILE>"), profile_help);
  describe(cmd.add_flag("--json", out.json), json_help);
}

void define_profile_json_args(CLI::App& cmd, OptProfileJsonArgs& out, std::string_view profile_help,
                              std::string_view json_help) {
  describe(cmd.add_option("--profile", out.profile)->option_text("<PROFILE>"), profile_help);
  describe(cmd.add_flag("--json", out.json), json_help);
}

void define_profile_confirm_args(CLI::App& cmd, ProfileConfirmJsonArgs& out, std::string_view profile_help,
                                 std::string_view confirm_help, std::string_view json_help) {
  describe(cmd.add_option("--profile", out.profile)->required()->option_text("<PROFILE>"), profile_help);
  describe(cmd.add_flag("--confirm", out.confirm), confirm_help);
  describe(cmd.add_flag("--json", out.json), json_help);
}

std::expected<Invocation, int> parse(int argc, const char* const* argv) {
  Invocation inv;
  CLI::App app{s(kRootHelp), "quillmere"};
  app.set_help_flag("-h,--help", "Print help");
  app.require_subcommand(0, 1);
  app.failure_message(failure_message);

  for (const auto& spec : kCommands) {
    CLI::App* sub = app.add_subcommand(s(spec.word), s(spec.help));
    sub->set_help_flag("-h,--help", "Print help");
    sub->failure_message(failure_message);
    if (spec.hidden) sub->group("");
    const std::string_view w = spec.word;
    // Only the family named on the command line gets its argument tree: the
    // root needs just the names and help texts, and building every family's
    // options would cost each short-lived command start-up time.
    if (argc < 2 || w != argv[1]) continue;
    if (w == "serve") {
      sub->add_option("--profile", inv.serve.profile, "Agent profile id this process serves (one process = one profile)")
          ->option_text("<PROFILE>");
    } else if (w == "connect" || w == "disconnect") {
      define_connect(*sub, inv.connect);
    } else if (w == "setup") {
      define_setup(*sub, inv.setup);
    } else if (w == "ui") {
      JsonFlag::define(*sub, inv.ui);
    } else if (w == "settings") {
      settings::define(*sub, inv.settings);
    } else if (w == "profile") {
      profile_cli::define(*sub, inv.profile);
    } else if (w == "secrets-broker") {
      secrets_broker::define(*sub, inv.secrets_broker);
    } else if (std::find(std::begin(kPendingFamilies), std::end(kPendingFamilies), w) !=
               std::end(kPendingFamilies)) {
      sub->allow_extras();
      sub->positionals_at_end(false);
    }
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    std::cout << app.help() << std::flush;
    return std::unexpected(0);
  } catch (const CLI::CallForAllHelp& e) {
    std::cout << app.help() << std::flush;
    return std::unexpected(0);
  } catch (const CLI::ParseError& e) {
    app.exit(e, std::cout, std::cerr);
    return std::unexpected(2);
  }

  auto chosen = app.get_subcommands();
  if (chosen.empty()) return inv;
  const CLI::App* sub = chosen.front();
  if (!has_subcommand(sub->get_name())) return Invocation{};
  inv.command = sub->get_name();
  for (const CLI::App* cur = sub; cur != nullptr;) {
    auto inner = cur->get_subcommands();
    if (inner.empty()) break;
    cur = inner.front();
    inv.subpath.push_back(cur->get_name());
  }
  inv.extras = sub->remaining();

  const bool needs_sub = std::find(std::begin(kRequireSubcommand), std::end(kRequireSubcommand), *inv.command) !=
                         std::end(kRequireSubcommand);
  if (needs_sub && inv.subpath.empty() && inv.extras.empty()) {
    std::cerr << sub->help() << std::flush;
    return std::unexpected(2);
  }
  return inv;
}

}  // namespace quillmere::host::cli

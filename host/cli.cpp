#include "host/cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>

// One include per built family.
#include "host/command_hint.hpp"
#include "host/connect/agentic_install_cli.hpp"
#include "host/approval/cli/approval_decide.hpp"
#include "host/approval/cli/approval_entry.hpp"
#include "host/connect/connect_cli.hpp"
#include "host/demo/demo_cli.hpp"
#include "host/doctor/doctor_cli.hpp"
#include "host/context/effect_journal_cli.hpp"
#include "host/http_transport/http_transport_cli.hpp"
#include "host/identity/identity_cli.hpp"
#include "host/manage/manage_cli.hpp"
#include "host/profile/profile_cli.hpp"
#include "host/replica/replica_cli.hpp"
#include "host/secrets/secrets_broker_cli.hpp"
#include "host/mcp/serve_cli.hpp"
#include "host/settings_cli.hpp"
#include "host/stats/stats_cli.hpp"
#include "host/setup/setup_cli.hpp"
#include "host/plugins/store/store_cli.hpp"
#include "host/telemetry/telemetry_cli.hpp"
#include "host/ui_cli.hpp"

namespace quillmere::host::cli {

namespace {

// The command families in help order: one row each (word, help text, hidden,
// needs a subcommand, the argument tree, the runner).
//
// Adding a family:
//  1. Write its module `host/<family>_cli.{hpp,cpp}` (and add it to
//     host/CMakeLists.txt) with its argument record `Args` and two functions:
//       void define(CLI::App& cmd, Args& args);      // builds the tree under `cmd`
//       cli::Outcome run(const Args& args, cli::RunEnv& env);
//     `env` gives the streams (`env.out`, `env.err`), `env.config_dir()`,
//     `env.interactive()` and the runtime. A runner returns an exit status, a
//     `cli::Status` (an error ends as "Error: ..." with status 1), the
//     `std::expected<int, common::IoError>` of a stream-writing runner, or,
//     when it awaits, `cli::awaiting(coroutine)` from host/cli_async.hpp.
//  2. Include its header above and add its row
//       family<Args, &define, &run>(word, help, hidden, needs_subcommand)
//     where it belongs in help order. A family without arguments is
//     `family<&run>(word, help, hidden)` with `cli::Outcome run(cli::RunEnv&)`.
// Neither cli.hpp nor the main body changes; only the named family's tree is
// ever built, so a row costs nothing at start-up.

constexpr Family kFamilies[] = {
    family<approval::cli::DecideCommand, &approval::cli::define_approvals, &approval::cli::run_approvals_family>("approvals",
        "List pending approval requests, each with its rendered preview"),
    family<approval::cli::DecideCommand, &approval::cli::define_approve, &approval::cli::run_approvals_family>("approve",
        "Approve one pending request by id (single-use)"),
    family<approval::cli::DecideCommand, &approval::cli::define_deny, &approval::cli::run_approvals_family>("deny",
        "Deny one pending request by id (single-use), optionally with a reason"),
    family<plugins::store::store_cli::PluginArgs, &plugins::store::store_cli::define, &plugins::store::store_cli::run>("plugin",
        "Manage installed plugins (install/list/enable/disable/rollback/remove)", false, true),
    family<doctor::doctor_cli::DoctorArgs, &doctor::doctor_cli::define, &doctor::doctor_cli::run>("doctor",
        "Local health check: `--profile <id>` / `--all-profiles` add the per-agent-profile posture view — allowlist ∩ "
        "installed, credential PRESENCE (never a value), zero vendor I/O, fail-closed on a bad/dangling profile id"),
    family<context::effect_journal_cli::EffectJournalArgs, &context::effect_journal_cli::define, &context::effect_journal_cli::run_family>(
        "effect-journal",
        "Effect-plan integrity journal: list unresolved crash-window pendings (with tool/reason when known) and "
        "operator-ack after manual vendor verification. CLI/app only — never MCP-mutable", false, true),
    family<demo::demo_cli::DemoArgs, &demo::demo_cli::define, &demo::demo_cli::run>("demo", demo::demo_cli::kHelp, false, true),
    family<approval::cli::ApprovalCommand, &approval::cli::define_approval_family, &approval::cli::run_approval_family>("approval",
        "Manage the approval-configured keychain sentinel: record that approval is configured, reset it, or show "
        "status. This manages ONLY the sentinel + reads the policy — it never mutates the policy through MCP; the "
        "sentinel is app/CLI-only", false, true),
    family<connect::connect_cli::ConnectArgs, &connect::connect_cli::define, &connect::connect_cli::run_connect>("connect",
        "Register this host into an MCP client's config — non-destructive merge of exactly the `quillmere` entry"),
    family<connect::connect_cli::ConnectArgs, &connect::connect_cli::define, &connect::connect_cli::run_disconnect>("disconnect",
        "Remove this host's entry from an MCP client's config, restoring every sibling entry untouched"),
    family<connect::agentic_install_cli::AgenticInstallArgs, &connect::agentic_install_cli::define, &connect::agentic_install_cli::run_family>(
        "agentic-install",
        "Install the Streamable HTTP MCP URL into agentic tools (LM Studio, Cursor, Codex, opencode, Claude Code, …). "
        "Distinct from `connect` (stdio). Trait-backed adapters; merge-only file writes", false, true),
    family<settings_cli::SettingsArgs, &settings_cli::define, &settings_cli::run>("settings",
        "Manage local, non-secret operator settings (`locale`/`member`/`timezone`) in `<config_dir>/settings.toml`", false, true),
    family<profile::profile_cli::ProfileArgs, &profile::profile_cli::define, &profile::profile_cli::run>("profile",
        "Manage agent profiles — the composition + credential-scoping layer: `profile "
        "create|list|show|delete|rename|tools|plugins|localhost|template|fork|drift|resync`. Acts on "
        "`<config_dir>/profiles/`; the write side of the profile primitive (never MCP). Serving never follows a "
        "default profile: name it with `--profile <id>` (or the `profile` key of `transport.toml`)", false, true),
    family<identity::identity_cli::IdentityArgs, &identity::identity_cli::IdentityArgs::define, &identity::identity_cli::run>("identity", identity::identity_cli::kIdentityHelp, false, true),
    family<&ui_cli::run_tui>("tui",
        "Interactive TUI (retired / unmaintained). Prints a teaching message and exits 2. Prefer the desktop app or "
        "`quillmere --help` / `quillmere serve`", true),
    family<mcp::serve_cli::ServeArgs, &mcp::serve_cli::define, &mcp::serve_cli::run>("serve",
        "Run the stdio MCP server explicitly — the terminal-debugging escape hatch. Bare `quillmere` already runs the "
        "server whenever stdin/stdout are not both TTYs, so **MCP clients never need this** (they spawn the host with "
        "pipes, no TTY). Use this to force the server from an interactive terminal. Behaviour is byte-identical to the "
        "no-subcommand server launch, plus the optional `--profile <id>` agent binding (ONE PROCESS = ONE PROFILE)"),
    family<stats::stats_cli::StatsArgs, &stats::stats_cli::define, &stats::stats_cli::run>("stats",
        "Local call-journal stats: overview (heatmap + all-time block), per-tool table, the browsable ALL-calls "
        "journal, session list, guarded purge/reset, and a local metadata-only pseudonymous export artifact. The journal "
        "is read-only except `purge`/`reset`; never reachable over MCP"),
    family<replica::replica_cli::ReplicaArgs, &replica::replica_cli::define, &replica::replica_cli::run>("replica",
        "Local replica cache: inspect per-plugin stores and erase them (read-only except purge; never reachable over "
        "MCP)", false, true),
    family<http_transport::http_transport_cli::TransportArgs, &http_transport::http_transport_cli::define, &http_transport::http_transport_cli::run>("transport",
        "Manage the local HTTP/SSE (Streamable HTTP) transport: a 127.0.0.1-only, Bearer-authenticated second front-end "
        "over the SAME MCP dispatch the stdio server uses — `transport http status|enable|disable| token|serve`. Config "
        "+ token act on the config dir + OS keychain; `serve` runs the standalone dedicated-process server", false, true),
    family<secrets::secrets_broker_cli::SecretsBrokerArgs, &secrets::secrets_broker_cli::define, &secrets::secrets_broker_cli::run>("secrets-broker",
        "Secrets broker: one keychain unlock for the multi-process MCP stack (gateway + workers). Started by the app "
        "before workers; not a product surface for operators (hidden from `--help`)", true),
    family<manage::manage_cli::ManageArgs, &manage::manage_cli::define, &manage::manage_cli::run>("manage",
        "Host MANAGE plane: `manage serve|enroll-start| operator list|revoke|status` — third HTTP plane (default :9092) "
        "for remote desktop CLI-RPC. Distinct auth from MCP bearer and phone APP device tokens", false, true),
    family<JsonFlag, &ui_cli::define, &ui_cli::run_ui>("ui",
        "Launch the Quillmere management app — the desktop UI. Locates the installed app (or a `QUILLMERE_APP_BIN` "
        "dev-build override) for the current platform and starts it, then returns immediately — this does NOT wait for "
        "the GUI to exit (the same fire-and-forget posture as macOS `open`). Thin skin: all the app's screens are "
        "themselves a thin skin over this same CLI, so this verb adds no new business logic, only \"find and start the "
        "other process.\""),
    family<plugins::store::store_cli::CatalogArgs, &plugins::store::store_cli::define_catalog, &plugins::store::store_cli::run_catalog>("catalog",
        "Show the registry catalog: plugins with installed-vs-available versions. Fetches via `quillmere-fetch`; host "
        "stays network-free. Read-only; never over MCP"),
    family<setup::setup_cli::SetupArgs, &setup::setup_cli::define, &setup::setup_cli::run>("setup",
        "The first-run setup wizard: steps composing already-audited verbs (catalog, plugin install, plugin config, "
        "approval status/configure, connect) — mode choice first, an offline branch, approval education, and "
        "consent-gated client hints. `--step <n>` is the headless single-step protocol the TUI's Setup screen drives; "
        "bare `quillmere setup` is the interactive human-at-terminal walk"),
    family<telemetry::telemetry_cli::TelemetryCommand, &telemetry::telemetry_cli::define, &telemetry::telemetry_cli::run>("telemetry",
        "Product-telemetry consent: `telemetry on|off|status`. ONE switch covers all product telemetry. `off` is "
        "**local-only** — nothing leaves the machine, counters keep accumulating for the operator's own `telemetry "
        "status` / `doctor` view. Running `telemetry off` performs the ceremony: it purges the anonymous install id and "
        "the upload queue. **Editing `config.toml` by hand is not the ceremony** — it changes what transmits from the "
        "next host start, but it does not purge or rotate. Run `quillmere telemetry off` for that. Acts on "
        "`<config_dir>/telemetry/config.toml`; like approval policy, it is **never reachable over MCP**",
        false, true),
};
static_assert(std::size(kFamilies) == 25);

std::string s(std::string_view v) { return std::string(v); }

void describe(CLI::Option* opt, std::string_view help) {
  if (!help.empty()) opt->description(s(help));
}

// The words of the commands above `app` ("quillmere settings" above "get"), so
// that a usage line printed for a subcommand starts with the program's name.
std::string parent_words(const CLI::App* app) {
  std::string words;
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent())
    words = words.empty() ? p->get_name() : p->get_name() + " " + words;
  return words;
}

// Help text of `app` with the full command in its usage line.
std::string help_of(const CLI::App* app) { return app->help(parent_words(app), CLI::AppFormatMode::Normal); }

// Writes `text` on `out`; a failed write is the I/O error it is (status 1).
int print_help(std::ostream& out, const std::string& text, int status) {
  out << text << std::flush;
  if (out) return status;
  std::cerr << common::render_chain(common::ChainError{common::IoError::from_errno(errno ? errno : EIO).text(), {}})
            << std::flush;
  return 1;
}

std::string failure_message(const CLI::App* app, const CLI::Error& e) {
  // A command that needs a verb and was given none shows its whole help.
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && std::string_view(e.what()) == "A subcommand is required")
    return help_of(app);
  std::string out = "error: ";
  out += e.what();
  out += "\n\n";
  std::string usage = help_of(app);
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

const Family* find_family(std::string_view word) {
  auto it = std::find_if(std::begin(kFamilies), std::end(kFamilies), [&](const Family& f) { return f.word == word; });
  return it == std::end(kFamilies) ? nullptr : &*it;
}

}  // namespace

std::span<const Family> commands() { return kFamilies; }

std::string help_text(const CLI::App& app) { return help_of(&app); }

namespace {
std::vector<std::string> g_words;
}

std::span<const std::string> command_line_words() { return g_words; }

bool has_subcommand(std::string_view name) { return find_family(name) != nullptr; }

Status from_runner(std::expected<int, common::IoError> r) {
  if (r) return *r;
  return std::unexpected(common::ChainError{r.error().text(), {}});
}

const std::filesystem::path& RunEnv::config_dir() {
  if (!config_dir_) config_dir_ = resolve_ ? resolve_() : std::filesystem::path();
  return *config_dir_;
}

Status refuse(RunEnv& env, std::string_view text, int status) {
  env.err << text << std::flush;
  if (!env.err) return std::unexpected(common::ChainError{common::IoError::from_errno(errno ? errno : EIO).text(), {}});
  return status;
}

Status needs_runtime(RunEnv& env, std::string_view name) {
  return refuse(env, "Error: `" + std::string(name) + "` runs only in the host process, which gives it the runtime\n", 1);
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
  g_words.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  // A first word that names no command is refused by name: the parser would
  // otherwise skip it and run (or show the help of) a command named later on
  // the line, so `quillmere gateway serve --help` showed `serve`'s help.
  if (argc >= 2 && argv[1][0] != '-' && find_family(argv[1]) == nullptr) {
    const std::string_view word = argv[1];
    std::string text = "error: `" + std::string(word) + "` is not a quillmere command";
    if (word == "http" || word == "tunnel" || word == "gateway") {
      std::string words = "transport";
      for (int i = 1; i < argc; ++i) words += " " + shell_word(argv[i]);
      text += " — did you mean `" + program_command(words) + "`?";
    }
    text += "\n\nFor the commands, try `" + program_command("--help") + "`.\n";
    return std::unexpected(print_help(std::cerr, text, 2));
  }
  auto parser = std::make_shared<CLI::App>(s(kRootHelp), "quillmere");
  CLI::App& app = *parser;
  // The families are added while the root has no help flag, so that they do
  // not take one: only a family named on the command line can be parsed, and
  // only such a family gets a help option (each costs about as much as the
  // rest of a short command's start). The root's own comes after them.
  app.set_help_flag();
  app.require_subcommand(0, 1);
  app.failure_message(failure_message);
  // A flag takes no value: `--json=false` is a parse error, never "off".
  // Every option of every family inherits this default.
  app.option_defaults()->disable_flag_override();

  for (const Family& family : kFamilies) {
    // A subcommand takes the root's failure message and option defaults
    // when it is created.
    CLI::App* sub = app.add_subcommand(s(family.word), s(family.help));
    if (family.hidden) sub->group("");
    // Only the family named on the command line gets its argument tree: the
    // root needs just the names and help texts, and building every family's
    // options would cost each short-lived command start-up time.
    const bool named = std::any_of(argv + std::min(argc, 1), argv + argc,
                                   [&](const char* word) { return family.word == word; });
    if (named) sub->set_help_flag("-h,--help", "Print help");
    if (argc < 2 || family.word != argv[1] || family.define == nullptr) continue;
    inv.args = family.define(*sub);
  }
  app.set_help_flag("-h,--help", "Print help");

  // Help asked of the root or of a family, and nothing else, is printed at
  // once: the parser answers a help flag by throwing, and unwinding costs a
  // short command a noticeable part of its start. The text is the one the
  // parser's answer prints (the chosen command's help under its full name).
  if (const char* last = argc >= 2 ? argv[argc - 1] : nullptr;
      last != nullptr && (std::string_view(last) == "--help" || std::string_view(last) == "-h")) {
    if (argc == 2) return std::unexpected(print_help(std::cout, help_of(&app), 0));
    if (argc == 3 && find_family(argv[1]) != nullptr)
      return std::unexpected(print_help(std::cout, help_of(app.get_subcommand(argv[1])), 0));
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return std::unexpected(print_help(std::cout, app.help(), 0));
  } catch (const CLI::CallForAllHelp& e) {
    return std::unexpected(print_help(std::cout, app.help(), 0));
  } catch (const CLI::RequiredError& e) {
    // A nested command that needs a verb and was given none shows its own
    // help on standard error.
    if (std::string_view(e.what()) == "A subcommand is required") {
      const CLI::App* deepest = &app;
      for (auto subs = deepest->get_subcommands(); !subs.empty(); subs = deepest->get_subcommands())
        deepest = subs.front();
      return std::unexpected(print_help(std::cerr, help_of(deepest), 2));
    }
    app.exit(e, std::cout, std::cerr);
    return std::unexpected(2);
  } catch (const CLI::ParseError& e) {
    // `Success` ends a command that printed what was asked (a `help` verb).
    if (app.exit(e, std::cout, std::cerr) == 0) return std::unexpected(0);
    return std::unexpected(2);
  }

  auto chosen = app.get_subcommands();
  if (chosen.empty()) return Invocation{};
  const CLI::App* sub = chosen.front();
  const Family* family = find_family(sub->get_name());
  if (family == nullptr) return Invocation{};
  inv.command = sub->get_name();
  for (const CLI::App* cur = sub; cur != nullptr;) {
    auto inner = cur->get_subcommands();
    if (inner.empty()) break;
    cur = inner.front();
    inv.subpath.push_back(cur->get_name());
  }

  if (family->needs_subcommand && inv.subpath.empty())
    return std::unexpected(print_help(std::cerr, help_of(sub), 2));
  inv.parser = std::move(parser);
  return inv;
}

Outcome run(const Invocation& invocation, RunEnv& env) {
  // A bare launch: the retired TUI's notice on a terminal, else the stdio server.
  const std::string_view word = invocation.command ? std::string_view(*invocation.command)
                                : env.interactive()   ? std::string_view("tui")
                                                      : std::string_view("serve");
  const Family* family = find_family(word);
  env.command = family->word;
  return family->run(invocation.command ? invocation.args.get() : nullptr, env);
}

}  // namespace quillmere::host::cli

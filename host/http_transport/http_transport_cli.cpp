/*
 * Declares the `transport` command family for the CLI11 parser and carries its commands out.
 * define builds the option tree, whose callbacks write flags, values and the chosen command into a
 * TransportArgs; run then dispatches on that record, sending the `serve` commands to their own
 * entry points and the rest to handlers that return an exit status. The http handlers that deal
 * with a token load transport.toml, resolve the profile and only then go to the keychain. Status 0
 * is success, 1 a failure, 2 a usage error or a missing confirmation.
 */
#include "host/http_transport/http_transport_cli.hpp"

#include <CLI/CLI.hpp>
#include <boost/json.hpp>

#include <cstdlib>
#include <ostream>

#include "common/canonical.hpp"
#include "host/approval/cli/approval_decide.hpp"
#include "common/text.hpp"
#include "host/cli_async.hpp"
#include "host/cli_report.hpp"
#include "host/command_hint.hpp"
#include "host/http_transport/http_transport.hpp"
#include "host/http_transport/serve.hpp"
#include "host/secrets/keychain.hpp"
#include "host/main.hpp"
#include "host/profile/profile.hpp"
#include "host/tunnel/serve_route.hpp"

namespace quillmere::host::http_transport::http_transport_cli {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::IoError;
using http_transport::TransportConfig;

// The handlers here end through this, so that output that could not be written, such as to a full
// disk or a closed pipe, becomes an IoError and not a success. Both streams are flushed first,
// because a buffered write shows its failure only then. `status` passes through unchanged.
std::expected<int, IoError> finish(std::ostream& out, std::ostream& err, int status) {
  out.flush();
  err.flush();
  if (!out || !err) return std::unexpected(common::last_io_error());
  return status;
}

// One value on one line, ended by a line break, so a script can read the output by lines.
void print_json(std::ostream& out, const json::value& v) { out << common::canonical::to_canonical_json(v) << "\n"; }

namespace {

constexpr const char* kJsonHelp = "Emit machine-readable JSON instead of human text";
constexpr const char* kConfirmHelp = "Confirm this change (required)";

void describe(CLI::Option* opt, const char* help) { opt->description(help); }

// Each subcommand gets the same help flag and wording here; adding one through CLI11 directly
// would leave it with the library's own help text.
CLI::App* sub(CLI::App& parent, const char* name, const char* help) {
  auto* s = parent.add_subcommand(name, help);
  s->set_help_flag("-h,--help", "Print help");
  return s;
}

void json_flag(CLI::App& cmd, bool& out) { describe(cmd.add_flag("--json", out), kJsonHelp); }

// Only records the flag. The parser does not demand it, so the handlers must test `confirm`
// themselves and can answer with their own refusal.
void confirm_args(CLI::App& cmd, ConfirmArgs& out) {
  describe(cmd.add_flag("--confirm", out.confirm), kConfirmHelp);
  json_flag(cmd, out.json);
}

// A wrapper given bare prints its help (with the full command in its usage
// line) and ends as a usage error.
void help_when_bare(CLI::App* wrapper, std::string words, HttpArgs& a) {
  // The callback runs after define_http has returned, so it holds `a` by reference, and the record
  // must outlive the parse. get_subcommands gives the subcommands that were parsed, so an empty
  // list means a bare wrapper. help adds the wrapper's own name to `words`: for `token`,
  // `quillmere transport http` becomes `quillmere transport http token`.
  wrapper->callback([wrapper, words = std::move(words), &a] {
    if (wrapper->get_subcommands().empty()) a.bare_help = wrapper->help(words, CLI::AppFormatMode::Normal);
  });
}

// Builds the `transport http` tree. Each leaf has its own argument record inside `a`, so flags of
// the same name, such as `--json`, do not overwrite each other between commands.
void define_http(CLI::App& http, HttpArgs& a) {
  http.footer("`quillmere transport http …`");
  using C = HttpArgs::Command;
  // Ties a leaf to its command value. The leaf's callback runs only when it was named, so
  // `a.command` keeps its initial value otherwise.
  auto on = [&a](CLI::App* s, C c) { s->callback([&a, c] { a.command = c; }); };

  auto* status = sub(http, "status", "Show `{enabled, port, running, token_set, autostart}` (running = live health probe)");
  status->footer("`quillmere transport http status [--json]`");
  json_flag(*status, a.status.json);
  on(status, C::status);

  auto* enable = sub(http, "enable",
                     "Enable the transport (writes config; opens a local listener capability → `--confirm`). Generates "
                     "the Bearer token if none exists yet");
  // Left empty unless the option is given, which run_enable reads as keeping the port already in
  // the file. Zero parses, so run_enable refuses it itself.
  describe(enable->add_option("--port", a.enable.port)->option_text("<PORT>"),
           "The loopback port to bind (default: the current/9090). Set here at enable time; a running server must be "
           "restarted to pick up a changed port");
  describe(enable->add_flag("--confirm", a.enable.confirm),
           "Confirm this network-exposing change (required — enabling opens a local HTTP listener)");
  json_flag(*enable, a.enable.json);
  on(enable, C::enable);

  auto* disable = sub(http, "disable", "Disable the transport (`--confirm`). The Bearer token is retained");
  confirm_args(*disable, a.disable);
  on(disable, C::disable);

  auto* token = sub(http, "token", "Manage the Bearer token (`regenerate` / `show`)");
  token->footer("`quillmere transport http token <subcommand>`");
  auto* regen = sub(*token, "regenerate", "Rotate the Bearer token (`--confirm`). Running servers keep accepting the token they started "
                   "with, and only it, until their next start");
  confirm_args(*regen, a.regenerate);
  on(regen, C::token_regenerate);
  auto* show = sub(*token, "show", "Print the Bearer token + ready-to-paste URL — gated behind `--reveal`");
  show->footer("`quillmere transport http token show --reveal [--json]`");
  describe(show->add_flag("--reveal", a.show.reveal),
           "Explicitly reveal the secret token in the clear (required — without it the command refuses, so a token is "
           "never printed by accident)");
  json_flag(*show, a.show.json);
  on(show, C::token_show);
  // The wrappers `token` and `autostart` set no command of their own. Given bare, they leave only
  // a help text, which run_transport_http tests before it looks at the command.
  help_when_bare(token, "quillmere transport http", a);

  auto* autostart = sub(http, "autostart", "Install / remove OS login autostart for `transport http serve`");
  autostart->footer("`quillmere transport http autostart <subcommand>`");
  auto* astatus = sub(*autostart, "status", "Show whether login autostart is supported / enabled");
  json_flag(*astatus, a.autostart_status.json);
  on(astatus, C::autostart_status);
  auto* aenable = sub(*autostart, "enable", "Install + load the LaunchAgent (`--confirm`)");
  confirm_args(*aenable, a.autostart_enable);
  on(aenable, C::autostart_enable);
  auto* adisable = sub(*autostart, "disable", "Unload + remove the LaunchAgent (`--confirm`)");
  confirm_args(*adisable, a.autostart_disable);
  on(adisable, C::autostart_disable);
  help_when_bare(autostart, "quillmere transport http", a);

  auto* serve = sub(http, "serve",
                    "Run the standalone dedicated-process server (foreground). Handled by the launcher (`main`); it "
                    "needs an assembled host + stderr logging. Optional `--profile` / `--port` override `transport.toml` "
                    "for this process only (never rewritten on disk)");
  serve->footer(
      "`quillmere transport http serve [--profile <id>] [--port <u16>]`.\n\nProcess-only overrides of the on-disk "
      "`transport.toml` snapshot. Enables multi-worker loopbacks (one process per profile/port) without a tunnel "
      "signing ceremony and without rewriting the shared config file.");
  describe(serve->add_option("--profile", a.serve.profile)->option_text("<PROFILE>"),
           "Bind this HTTP serve process to agent profile `<id>` (overrides `transport.toml` `profile` for this "
           "process only)");
  describe(serve->add_option("--port", a.serve.port)->option_text("<PORT>"),
           "Loopback port to bind (overrides `transport.toml` `port` for this process only). Must be 1..=65535");
  on(serve, C::serve);
}

// For requests refused before any work is done: plain text on the error stream and status 2,
// whether or not `--json` was given. Failures met while working go through report_failure, which
// ends with status 1 and does honour `--json`.
std::expected<int, IoError> refuse(std::ostream& out, std::ostream& err, std::string_view text) {
  err << text;
  return finish(out, err, 2);
}

std::expected<int, IoError> refuse_unconfirmed(std::ostream& out, std::ostream& err, std::string_view name) {
  return refuse(out, err,
                "`transport http " + std::string(name) + "` changes the transport state. Re-run with --confirm.\n");
}

// An absent path becomes an explicit null, so the JSON object has the same members in every case.
json::value path_json(const std::optional<fs::path>& p) {
  return p ? json::value(p->string()) : json::value(nullptr);
}

// The defaults describe a platform without autostart support, and autostart_status fills in just
// the binary's path. `note` starts as the shared autostart note, the text that `autostart enable`
// also gives as its error.
struct AutostartStatus {
  std::optional<fs::path> unit_path;
  std::optional<fs::path> binary_path;
  std::string note{kAutostartNote};
  std::string platform = "unsupported";
  bool supported = false;
  bool enabled = false;

  json::object to_json() const {
    return json::object{{"binary_path", path_json(binary_path)}, {"enabled", enabled}, {"note", note},
                        {"platform", platform}, {"supported", supported}, {"unit_path", path_json(unit_path)}};
  }
};

AutostartStatus autostart_status() {
  AutostartStatus s;
  s.binary_path = find_host_executable();
  return s;
}

std::string url_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

// Gathers everything before it prints, so a settings file that cannot be loaded gives an error
// alone and no half report. `enabled` comes from the file and `running` from the probe, and the
// two may differ: a server started earlier still answers after `disable`.
std::expected<int, IoError> run_status(const StatusArgs& a, const fs::path& dir, std::ostream& out,
                                       std::ostream& err) {
  auto config = http_transport::load_transport_config(dir);
  if (!config) return report_failure(config.error().text(), a.json, out, err);
  // The keychain is read: a marker left after its entry was removed is no token.
  http_transport::TokenPresence token;
  // Without a resolvable profile the token stays at not_set and the status is still shown; the
  // reason is not reported here. `enable` is the command that gives it.
  if (auto id = resolve_transport_profile(*config, dir)) token = http_transport::token_presence(dir, *id);
  // Unknown while the keychain cannot be read: not said to be missing.
  const bool token_set =
      token.state == http_transport::TokenState::set || token.state == http_transport::TokenState::unreadable;
  const std::string_view token_state = http_transport::token_state_name(token.state);
  // This waits on the network, though briefly: up to 300 ms for the connect and for each read or
  // write. A port nobody listens on is normally refused at once.
  const bool running = http_transport::probe_health(config->port);
  const auto autostart = autostart_status();
  if (a.json) {
    print_json(out, json::object{{"autostart", autostart.to_json()},
                                 {"enabled", config->enabled},
                                 {"playground", config->playground},
                                 {"playground_allow_writes", config->playground_allow_writes},
                                 {"port", config->port},
                                 {"running", running},
                                 {"token_set", token_set},
                                 {"token_state", token_state}});
    return finish(out, err, 0);
  }
  auto b = [](bool v) { return v ? "true" : "false"; };
  out << "HTTP/SSE transport\n";
  out << "  enabled:   " << b(config->enabled) << "\n";
  out << "  port:      " << config->port << "\n";
  out << "  running:   " << b(running) << "\n";
  out << "  token:     " << http_transport::token_state_text(token, dir) << "\n";
  out << "  playground: "
      << (config->playground ? (config->playground_allow_writes ? "on (writes allowed)" : "on (READ-only)") : "off")
      << "\n";
  out << "  autostart: " << autostart.platform << " (" << autostart.note << ")\n";
  // The address printed here is the playground's page, so it is left out when the playground is
  // off, even if the transport is enabled.
  if (config->enabled && config->playground)
    out << "  url:       http://127.0.0.1:" << config->port << "/playground/\n";
  return finish(out, err, 0);
}

// Runs in a fixed order: confirmation and port, settings, profile, save, then token. Whatever can
// be refused without a change is refused before the save. A failure after it leaves the transport
// enabled on disk, and running the command again goes on from there, since an existing token is
// kept.
std::expected<int, IoError> run_enable(const EnableArgs& a, const fs::path& dir, std::ostream& out,
                                       std::ostream& err) {
  if (!a.confirm) return refuse_unconfirmed(out, err, "enable");
  if (a.port && *a.port == 0) return refuse(out, err, "Invalid --port 0: choose a port between 1 and 65535.\n");
  auto config = http_transport::load_transport_config(dir);
  if (!config) return report_failure(config.error().text(), a.json, out, err);
  // Changes the record in memory only; the save below writes the port and the enabled flag
  // together.
  if (a.port) config->port = *a.port;
  // The profile whose token this provisions is found before anything is
  // written: a transport without one is refused as it was, not left enabled.
  auto id = resolve_transport_profile(*config, dir);
  if (!id) return report_failure(id.error(), a.json, out, err);
  // Nor is it said to be enabled when `serve` would refuse its profile.
  if (auto servable = transport_profile_servable(*id, dir); !servable)
    return report_failure(servable.error(), a.json, out, err);
  config->enabled = true;
  if (auto saved = http_transport::save_transport_config(dir, *config); !saved)
    return report_failure(saved.error().text(), a.json, out, err);
  // The keychain is read: a token its marker names but the keychain no longer
  // holds is minted again; one the keychain cannot be asked about is not
  // said to be configured.
  const auto token = http_transport::token_presence(dir, *id);
  // The message says that the transport is enabled because the save has already happened. Minting
  // is not tried, as it could replace a token that is still in use.
  if (token.state == http_transport::TokenState::unreadable)
    return report_failure("the transport is enabled, but its Bearer token could not be checked: " + token.detail,
                          a.json, out, err);
  // Reached for both not_set and missing. A second `enable` finds the token set and skips this
  // block, so clients keep the token they have.
  if (token.state != http_transport::TokenState::set) {
    auto token = http_transport::generate_bearer_token();
    if (!token) return report_failure(token.error().text(), a.json, out, err);
    secrets::keychain::HttpTransportTokenItem item(http_transport::token_item_name(*id));
    auto stored = http_transport::store_bearer_token(item, dir, *id, *token);
    // Wiped before the result is looked at, so the failure path does not leave the token in memory
    // either.
    secrets::keychain::wipe(*token);
    if (!stored) return report_failure(stored.error().text(), a.json, out, err);
  }
  if (a.json) {
    // `token_set` can be a constant: this point is reached only with a token found in the keychain
    // or one just stored.
    print_json(out, json::object{{"enabled", true}, {"port", config->port}, {"token_set", true}});
    return finish(out, err, 0);
  }
  out << "HTTP/SSE transport enabled on " << url_of(config->port) << " (Bearer token configured).\n";
  if (config->playground)
    out << "Playground: http://127.0.0.1:" << config->port
        << "/playground/  (Bearer auth; READ-only unless playground_allow_writes=true).\n";
  out << "Start the standalone server with `" << quillmere::host::command_in(dir, "transport http serve")
      << "` (or via the app).\n";
  return finish(out, err, 0);
}

// Rewrites the file with just the flag changed; port, playground settings and profile survive for
// the next `enable`. No profile is resolved and no keychain is read, so the command works even
// when neither is available.
std::expected<int, IoError> run_disable(const ConfirmArgs& a, const fs::path& dir, std::ostream& out,
                                        std::ostream& err) {
  if (!a.confirm) return refuse_unconfirmed(out, err, "disable");
  auto config = http_transport::load_transport_config(dir);
  if (!config) return report_failure(config.error().text(), a.json, out, err);
  config->enabled = false;
  if (auto saved = http_transport::save_transport_config(dir, *config); !saved)
    return report_failure(saved.error().text(), a.json, out, err);
  if (a.json) {
    print_json(out, json::object{{"enabled", false}, {"port", config->port}});
    return finish(out, err, 0);
  }
  out << "HTTP/SSE transport disabled. Stop the standalone server if it is running.\n";
  return finish(out, err, 0);
}

// Mints without asking whether a token exists, since replacing it is the purpose. The new token
// goes to the same keychain item as the old one, named by the profile id, and the marker is
// written again. transport.toml is read but not changed.
std::expected<int, IoError> run_regenerate(const ConfirmArgs& a, const fs::path& dir, std::ostream& out,
                                           std::ostream& err) {
  if (!a.confirm) return refuse_unconfirmed(out, err, "token regenerate");
  // A file that is there but unreadable or invalid may name another profile:
  // rotating the default profile's token instead would be the wrong one.
  auto config = http_transport::load_transport_config(dir);
  if (!config) return report_failure(config.error().text(), a.json, out, err);
  auto id = resolve_transport_profile(*config, dir);
  if (!id) return report_failure(id.error(), a.json, out, err);
  auto token = http_transport::generate_bearer_token();
  if (!token) return report_failure(token.error().text(), a.json, out, err);
  secrets::keychain::HttpTransportTokenItem item(http_transport::token_item_name(*id));
  auto stored = http_transport::store_bearer_token(item, dir, *id, *token);
  secrets::keychain::wipe(*token);
  if (!stored) return report_failure(stored.error().text(), a.json, out, err);
  if (a.json) {
    print_json(out, json::object{{cli::kAppliesMember, cli::kAppliesNextStart}, {"regenerated", true}, {"token_set", true}});
    return finish(out, err, 0);
  }
  // A serving process reads the token once, at its start.
  out << "Bearer token regenerated. Until their next start, running servers accept only the token they started with. "
      << cli::kVaultPickedUpAtNextStart << "\n";
  return finish(out, err, 0);
}

// Demands `--reveal` before anything is read, so a refused call does not touch the keychain.
std::expected<int, IoError> run_show(const ShowArgs& a, const fs::path& dir, std::ostream& out, std::ostream& err) {
  if (!a.reveal)
    return refuse(out, err, "Refusing to print the Bearer token. Re-run with --reveal to display it in the clear.\n");
  auto config = http_transport::load_transport_config(dir).value_or(TransportConfig{});
  auto id = resolve_transport_profile(config, dir);
  if (!id) return report_failure(id.error(), a.json, out, err);
  // Goes straight to the keychain item and does not look at the marker, so a token that was stored
  // without its marker is still shown.
  secrets::keychain::HttpTransportTokenItem item(http_transport::token_item_name(*id));
  auto loaded = item.load();
  if (!loaded) return report_failure(loaded.error().text(), a.json, out, err);
  // An empty result is a keychain that answered but holds no such entry, unlike the failure above.
  // The hint names `enable` because that command mints a token when there is none.
  if (!*loaded) {
    err << "No Bearer token configured. Run `"
        << quillmere::host::command_in(dir, "transport http enable --confirm") << "` first.\n";
    return finish(out, err, 1);
  }
  // Moved out and not copied, so `loaded` does not keep a second buffer with the token. It stays
  // readable until the wipe after printing.
  std::string token = std::move(**loaded);
  const std::string url = url_of(config.port);
  if (a.json) {
    print_json(out, json::object{{"authorization", "Bearer " + token}, {"token", token}, {"url", url}});
  } else {
    out << "URL:           " << url << "\n";
    // The keychain may hold any text under this item, so control characters are escaped before
    // they reach the terminal.
    out << "Token:         " << common::escape_for_terminal(token) << "\n";
    out << "Authorization: Bearer " << common::escape_for_terminal(token) << "\n";
  }
  secrets::keychain::wipe(token);
  return finish(out, err, 0);
}

std::expected<int, IoError> run_autostart_status(const StatusArgs& a, std::ostream& out, std::ostream& err) {
  const auto s = autostart_status();
  if (a.json) {
    print_json(out, s.to_json());
    return finish(out, err, 0);
  }
  auto b = [](bool v) { return v ? "true" : "false"; };
  out << "HTTP/SSE login autostart\n";
  out << "  supported: " << b(s.supported) << "\n";
  out << "  enabled:   " << b(s.enabled) << "\n";
  out << "  platform:  " << s.platform << "\n";
  if (s.unit_path) out << "  unit:      " << common::escape_for_terminal(s.unit_path->string()) << "\n";
  if (s.binary_path) out << "  binary:    " << common::escape_for_terminal(s.binary_path->string()) << "\n";
  out << "  note:      " << s.note << "\n";
  return finish(out, err, 0);
}

}  // namespace

// `a` is held by reference in the callbacks set here, so it must stay in place until parsing is
// over. Each of the three transports records itself in `a.command`, which run switches on.
void define(CLI::App& cmd, TransportArgs& a) {
  cmd.footer(
      "`quillmere transport …` — wrapper carrying the transport subcommand\n\n`quillmere transport <transport>`. "
      "`http` = the local loopback transport; `tunnel` = the remote multi-profile MCP tunnel — a SEPARATE command "
      "family; `gateway` = single-connector multi-user demux (identity → worker proxy)");
  // When the command line names one transport right after the family word,
  // only that transport gets its argument tree (the others keep their names
  // and help texts): a short-lived command such as `transport gateway status`
  // then does not build the tunnel's options. Any other command line gets
  // every tree, so its errors and help read as they always did.
  const auto words = cli::command_line_words();
  // The size test comes first, since the words after it are read by index. `transport gateway
  // status` is narrowed, so named is true for `gateway` alone; `transport` by itself or with an
  // unknown second word is not, and named is then true for all three.
  const bool narrowed = words.size() >= 2 && words[0] == "transport" &&
                        (words[1] == "http" || words[1] == "tunnel" || words[1] == "gateway");
  const auto named = [&](std::string_view word) { return !narrowed || words[1] == word; };
  auto* http = sub(cmd, "http", "The local HTTP/SSE (Streamable HTTP) transport for web clients");
  if (named("http")) define_http(*http, a.http);
  // Set on `http` itself, so it runs for every `transport http` line, with or without a further
  // subcommand. Only the bare form stores a help text.
  http->callback([&a, http] {
    a.command = TransportArgs::Command::http;
    if (http->get_subcommands().empty()) a.http.bare_help = http->help("quillmere transport", CLI::AppFormatMode::Normal);
  });
  auto* tunnel = sub(cmd, "tunnel", "The remote multi-profile MCP tunnel over BYO OIDC");
  if (named("tunnel")) tunnel::define_tunnel_args(*tunnel, a.tunnel);
  tunnel->callback([&a] { a.command = TransportArgs::Command::tunnel; });
  auto* gateway = sub(cmd, "gateway", "Single-connector multi-user gateway demux (one public URL → workers)");
  if (named("gateway")) gateway::gateway_cli::define(*gateway, a.gateway);
  // Uses CLI11's parse-complete slot, which is separate from the one that `callback` fills.
  // Setting it here therefore cannot replace a callback that define may have put on `gateway`.
  gateway->parse_complete_callback([&a] { a.command = TransportArgs::Command::gateway; });
}

// With `--json` the error is an object on the normal output stream, where a script reads its
// answer; otherwise it is a line on the error stream, with control characters escaped because
// messages may carry file contents or paths. Both forms end with status 1.
std::expected<int, IoError> report_failure(std::string_view message, bool json, std::ostream& out,
                                           std::ostream& err) {
  if (json) {
    print_json(out, json::object{{"error", message}});
  } else {
    err << "error: " << common::escape_for_terminal(message) << "\n";
  }
  return finish(out, err, 1);
}

// A profile named in transport.toml wins; without one the host's own profile selection decides.
// The configured id is only parsed here, so a well-formed id may still name a profile that cannot
// serve. transport_profile_servable answers that question.
std::expected<std::string, std::string> resolve_transport_profile(const TransportConfig& config,
                                                                  const fs::path& config_dir) {
  if (config.profile) {
    auto id = profile::parse_profile_id(*config.profile);
    if (!id) return std::unexpected(id.error().text());
    return *id;
  }
  auto p = profile::resolve_profile(std::nullopt, config_dir);
  if (p) return p->id;
  // No command writes the key: the file is edited by hand.
  if (p.error().kind == profile::ResolveError::Kind::NoneSelected)
    return std::unexpected("no transport profile bound: add the line `profile = \"<id>\"` to " +
                           (config_dir / "transport.toml").string() +
                           ", naming an existing profile (`" +
                           quillmere::host::command_in(config_dir, "profile list") +
                           "` shows them), then run this again");
  return std::unexpected("no transport profile bound: " + p.error().text());
}

// Three checks, each relying on the one before: the id resolves to a profile, that profile can
// run, and it permits a local listener. The last error names the command that lifts it, so a user
// can act on it directly.
std::expected<void, std::string> transport_profile_servable(const std::string& id, const fs::path& config_dir) {
  auto bound = profile::resolve_profile(id, config_dir);
  if (!bound) return std::unexpected("the transport's profile cannot serve: " + bound.error().text());
  if (auto ok = profile::check_runnable(*bound, config_dir); !ok)
    return std::unexpected("the transport's profile cannot serve: " +
                           profile::ResolveError::not_runnable(ok.error()).text());
  if (!bound->localhost_on())
    return std::unexpected("the transport's profile " + id + " does not permit a local listener: allow it with "
                           "`" + quillmere::host::command_in(config_dir, "profile localhost " + id + " --on") +
                           "`, then run this again");
  return {};
}

// Tries the running program first, then two common install places, then the user's own directory;
// the first regular file wins. Nothing is returned when none is found, which the status shows as
// null.
std::optional<fs::path> find_host_executable() {
  std::error_code ec;
  // The overload with an error code does not throw. A path that cannot be examined counts as not
  // there and the search goes on, which is why `ec` is not read.
  auto regular = [&ec](const fs::path& p) { return fs::is_regular_file(p, ec); };
  const fs::path self = main::host_executable_path();
  const std::string name = self.filename().string();
  // Guards against naming some other program that merely contains this code. `quillmere` and
  // `quillmere-dev` pass; `quillmered` does not, since the hyphen is required.
  if ((name == "quillmere" || name.starts_with("quillmere-")) && regular(self)) return self;
  for (const char* p : {"/usr/local/bin/quillmere", "/opt/homebrew/bin/quillmere"})
    if (regular(p)) return fs::path(p);
  // HOME may be unset, for instance under a service manager, and building a path from a null
  // pointer would be undefined.
  if (const char* home = std::getenv("HOME")) {
    fs::path p = fs::path(home) / ".local/bin/quillmere";
    if (regular(p)) return p;
  }
  return std::nullopt;
}

// Runs the http commands that finish by themselves. The help text of a bare wrapper is tested
// first, because in that case no command was chosen and the switch would end without a word.
std::expected<int, IoError> run_transport_http(const HttpArgs& a, const fs::path& dir, std::ostream& out,
                                               std::ostream& err) {
  using C = HttpArgs::Command;
  if (!a.bare_help.empty()) {
    err << a.bare_help;
    return finish(out, err, 2);
  }
  switch (a.command) {
    case C::status: return run_status(a.status, dir, out, err);
    case C::enable: return run_enable(a.enable, dir, out, err);
    case C::disable: return run_disable(a.disable, dir, out, err);
    case C::token_regenerate: return run_regenerate(a.regenerate, dir, out, err);
    case C::token_show: return run_show(a.show, dir, out, err);
    case C::autostart_status: return run_autostart_status(a.autostart_status, out, err);
    case C::autostart_enable:
      if (!a.autostart_enable.confirm) return refuse_unconfirmed(out, err, "autostart enable");
      return report_failure(kAutostartNote, a.autostart_enable.json, out, err);
    case C::autostart_disable:
      if (!a.autostart_disable.confirm) return refuse_unconfirmed(out, err, "autostart disable");
      if (a.autostart_disable.json) {
        print_json(out, autostart_status().to_json());
      } else {
        out << "Login autostart disabled (LaunchAgent removed).\n";
      }
      return finish(out, err, 0);
    // run takes `serve` before it calls this function, so this answer is for a caller that comes
    // here directly. Serving needs the asynchronous runtime, which is not passed in.
    case C::serve:
      return refuse(out, err, "`transport http serve` is run by the launcher, not this path.\n");
    case C::none: break;
  }
  return finish(out, err, 2);
}

namespace {

// Takes the profile and the directory by value, so the coroutine's frame owns them while it is
// suspended. `runtime` is a reference and must outlive the coroutine.
boost::asio::awaitable<cli::Status> serve_tunnel(std::string profile, fs::path config_dir, Runtime& runtime) {
  co_return co_await tunnel::serve_command(std::move(profile), std::move(config_dir), runtime);
}

}  // namespace

// Picks between two kinds of outcome: a finished one from the synchronous handlers, and one made
// by cli::awaiting from a coroutine for the http and tunnel servers.
cli::Outcome run(const TransportArgs& a, cli::RunEnv& env) {
  switch (a.command) {
    case TransportArgs::Command::http:
      // The help text must be empty as well, so that a record that asks for help is never served;
      // it goes on to run_transport_http, which prints it.
      if (a.http.command == HttpArgs::Command::serve && a.http.bare_help.empty()) {
        main::init_logging();
        // A serve command cannot run without the runtime, and the pointer is dereferenced just
        // below, so its absence has to be answered here. Logging is already set up by then.
        if (!env.runtime()) return cli::needs_runtime(env, "transport http serve");
        // Only the two overrides are handed on, and either may be empty. They apply to this run,
        // and the file on disk is not rewritten.
        return cli::awaiting(http_transport::server::serve({a.http.serve.profile, a.http.serve.port}, env.config_dir(),
                                                           *env.runtime()));
      }
      return run_transport_http(a.http, env.config_dir(), env.out, env.err);
    case TransportArgs::Command::tunnel:
      if (a.tunnel.command == tunnel::TunnelArgs::Command::serve) {
        main::init_logging();
        if (!env.runtime()) return cli::needs_runtime(env, "transport tunnel serve");
        // Named arguments for the coroutine call.
        std::string profile = a.tunnel.serve.profile;
        // Both values are copies of their own, moved into the coroutine; references into `a` or
        // `env` would have to stay valid for as long as the server runs.
        fs::path config_dir = env.config_dir();
        return cli::awaiting(serve_tunnel(std::move(profile), std::move(config_dir), *env.runtime()));
      }
      return tunnel::run_tunnel_command(env.config_dir(), a.tunnel, env.out, env.err);
    case TransportArgs::Command::gateway:
      if (a.gateway.command == gateway::gateway_cli::GatewayCommand::serve && a.gateway.bare_help.empty())
        return gateway::gateway_cli::run_serve(env);
      return run_transport_gateway(a.gateway, env.config_dir(), env.out, env.err);
    case TransportArgs::Command::none: break;
  }
  // The parser never gets here (the family needs a subcommand); an in-process
  // caller that names none is refused like a bare `transport`.
  return cli::refuse(env, "Error: `transport` needs a subcommand: http, tunnel or gateway\n", 2);
}

}  // namespace quillmere::host::http_transport::http_transport_cli

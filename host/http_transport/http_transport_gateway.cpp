// `transport gateway …` other than `serve`: the operator's front to
// `gateway.toml`. Changing verbs refuse without `--confirm` before anything
// else; `status` probes the gateway's own port and never fails on the probe.

#include <boost/json.hpp>

#include <ostream>

#include "common/text.hpp"
#include "host/approval/cli/approval_decide.hpp"
#include "host/command_hint.hpp"
#include "host/gateway/commands.hpp"
#include "host/gateway/identity_map.hpp"
#include "host/http_transport/http_transport.hpp"
#include "host/http_transport/http_transport_cli.hpp"
#include "host/identity/identity_remote.hpp"

namespace quillmere::host::http_transport::http_transport_cli {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace gw = gateway::server;
using common::IoError;
using gateway::gateway_cli::GatewayArgs;
using gateway::gateway_cli::GatewayCommand;

namespace {

// This text serves twice: `probe_gateway` looks for it in the health answer, and `status --json`
// prints it as `service`. If it stops matching what the gateway answers, a running gateway is
// reported as not running.
constexpr std::string_view kService = "quillmere-gateway";
// The limit holds for each connect, send or read, not for the probe as a whole, so a slow answer
// can hold `status` up for longer than 200 ms.
constexpr int kProbeMillis = 200;

// Takes no `json` flag, because a refusal is plain text on standard error whatever the output
// format. The text is written as given, so the caller supplies the final newline. Status 2 is
// returned only if both streams flush; otherwise `finish` gives the stream's error.
std::expected<int, IoError> refuse(std::ostream& out, std::ostream& err, std::string_view text) {
  err << text;
  return finish(out, err, 2);
}

// Each changing verb calls this before it reads or saves anything, so a run without `--confirm`
// leaves the configuration as it was. `verb` goes into the message unescaped; pass a literal, not
// operator input.
std::expected<int, IoError> refuse_unconfirmed(std::ostream& out, std::ostream& err, std::string_view verb) {
  return refuse(out, err,
                "`transport gateway " + std::string(verb) + "` changes the gateway config. Re-run with --confirm.\n");
}

// Text output passes configured and typed values through here, so that control characters in them
// do not reach the terminal raw. JSON output takes the values directly, since quoting is the
// serializer's job and escaping twice would alter the data.
std::string shown(std::string_view value) { return common::escape_for_terminal(value); }

// Whether something on 127.0.0.1:<port> answers `GET /healthz` with text
// naming the gateway's service: 200 ms to connect, 200 ms per send or read,
// at most a little over 4 KiB read. Any failure means not running.
bool probe_gateway(std::uint16_t port) {
  auto answer = http_transport::fetch_loopback_healthz(port, kProbeMillis);
  // A plain substring search; the answer is not parsed, so its layout can change as long as the
  // service text stays in it.
  return answer && answer->find(kService) != std::string::npos;
}

// Keeps the order of the rows and gives an empty array, not null, when there are none. `status`,
// `set-worker` and `remove-worker` share it, so their `workers` lists have one shape.
json::array rows_json(const std::vector<gw::WorkerRoute>& rows) {
  json::array out;
  for (const auto& row : rows) out.push_back(json::object{{"profile_id", row.profile_id}, {"upstream", row.upstream}});
  return out;
}

const char* yes_no(bool v) { return v ? "true" : "false"; }

// Only a configuration that does not load gives status 1 here. A stopped gateway still ends with
// status 0 and `running` false, so a script has to read that value and not the exit status.
std::expected<int, IoError> run_status(bool as_json, const fs::path& dir, std::ostream& out, std::ostream& err) {
  auto config = gw::load_gateway_config(dir);
  if (!config) return report_failure(config.error().text(), as_json, out, err);
  // The probe runs even when the configuration says disabled, so `enabled: false` together with
  // `running: true` is a possible result.
  const bool running = probe_gateway(config->port);
  const auto pairing = gw::gateway_status(*config);
  const std::string_view mode = gw::auth_mode_text(config->auth_mode);
  if (as_json) {
    // Both arms of the `pairing_base_url` choice are spelled as `json::value` because the
    // conditional operator needs one common type. Without a URL the key stays present with null,
    // while the text output drops its line.
    print_json(out, json::object{{"audience", config->audience},
                                 {"auth_mode", mode},
                                 {"enabled", config->enabled},
                                 {"issuer", config->issuer},
                                 {"pairing_base_url", pairing ? json::value(*pairing) : json::value(nullptr)},
                                 {"port", config->port},
                                 {"running", running},
                                 {"service", kService},
                                 {"workers", rows_json(config->workers)}});
    return finish(out, err, 0);
  }
  // Only an empty string counts as unset; a value made of spaces is printed as it is.
  auto or_unset = [](const std::string& v) { return v.empty() ? std::string("(unset)") : shown(v); };
  out << "Gateway (single-connector demux)\n";
  out << "  enabled:   " << yes_no(config->enabled) << "\n";
  out << "  port:      " << config->port << "\n";
  out << "  running:   " << yes_no(running) << "\n";
  out << "  auth_mode: " << mode << "\n";
  out << "  issuer:    " << or_unset(config->issuer) << "\n";
  out << "  audience:  " << or_unset(config->audience) << "\n";
  out << "  workers:   " << config->workers.size() << "\n";
  for (const auto& row : config->workers) out << "    - " << shown(row.profile_id) << " → " << shown(row.upstream) << "\n";
  // Depends on `enabled`, not on the probe: the URL is where the gateway would listen, even if
  // nothing answers there now.
  if (config->enabled) out << "  url:       http://127.0.0.1:" << config->port << "/mcp\n";
  if (pairing) out << "  pairing:   " << shown(*pairing) << "  (APP /v1/app/* co-hosted; same public route as OAuth)\n";
  return finish(out, err, 0);
}

// The command line admits only the three texts `parse_auth_mode` reads; the
// older spellings are still understood here for a value that arrives
// another way.
std::optional<gw::GatewayAuthMode> runner_auth_mode(std::string_view text) {
  // The current spellings are tried first. The fallback below trims the text and then compares
  // exactly, so " oauth " gives `LocalOauth`, while "OAuth" does not match there.
  if (auto mode = gw::parse_auth_mode(text)) return mode;
  const std::string_view t = common::trim_unicode_ws(text);
  if (t == "local-oauth" || t == "oauth") return gw::GatewayAuthMode::LocalOauth;
  return std::nullopt;
}

// A command line of this program for the configuration directory `dir`, as
// the operator can run it (by its path; nothing may be on PATH).
std::string command_for(const fs::path& dir, std::string_view words) {
  return quillmere::host::command_in(dir, words);
}

// Every worker is a `transport http serve` process, which refuses to run
// while the HTTP transport is disabled.
std::string workers_need_transport(const fs::path& dir) {
  // Ends with its own newline, so callers stream it as a whole line. Only text output carries this
  // reminder.
  return "Workers serve only while the HTTP transport is enabled: `" +
         command_for(dir, "transport http enable --confirm") + "`.\n";
}

std::expected<int, IoError> run_enable(const gateway::gateway_cli::GatewayEnableArgs& a, const fs::path& dir,
                                       std::ostream& out, std::ostream& err) {
  if (!a.confirm) return refuse_unconfirmed(out, err, "enable");
  // The mode and the issuer are checked before `enable_gateway` runs, so a bad value fails with
  // status 1 and nothing is saved.
  const auto mode = runner_auth_mode(a.auth_mode);
  if (!mode)
    return report_failure(
        R"(auth_mode must be "local_oauth" (default) or "oidc" ("bundled" is retired and maps to local_oauth))", a.json,
        out, err);
  // An issuer of blanks only, such as "  ", trims to empty and counts as missing. Local OAuth
  // skips this test and hands even an empty issuer on to `enable_gateway`.
  if (*mode == gw::GatewayAuthMode::Oidc && common::trim_unicode_ws(a.issuer).empty())
    return report_failure("--issuer is required when --auth-mode oidc (Entra/Keycloak)", a.json, out, err);
  // From here on the output is taken from `saved`, not from the arguments, so the operator sees
  // the values that were kept.
  auto saved = gw::enable_gateway(dir, *mode, a.issuer, a.audience, a.port);
  if (!saved) return report_failure(saved.error().text(), a.json, out, err);
  const std::string_view name = gw::auth_mode_text(saved->auth_mode);
  if (a.json) {
    // `workers` is a number here, whereas `status`, `set-worker` and `remove-worker` print a list
    // under the same key.
    print_json(out, json::object{{"audience", saved->audience},
                                 {"auth_mode", name},
                                 {"enabled", saved->enabled},
                                 {"issuer", saved->issuer},
                                 {"port", saved->port},
                                 {"workers", saved->workers.size()}});
    return finish(out, err, 0);
  }
  out << "Gateway enabled on http://127.0.0.1:" << saved->port << "/mcp (auth_mode=" << name
      << ", issuer + audience written to gateway.toml).\n";
  if (saved->auth_mode == gw::GatewayAuthMode::Oidc) {
    out << "BYO IdP: point Claude/Grok at your Entra/Keycloak issuer (OIDC).\n";
  } else {
    out << "Local OAuth (default): enroll users with `"
        << command_for(dir, "identity local-auth set-password <id>") << "` then `… enroll-totp <id>`.\n";
    out << "Claude/Grok: MCP URL = audience; discovery at {issuer}/.well-known/openid-configuration\n";
  }
  out << "Attach workers with `"
      << command_for(dir, "transport gateway set-worker --profile <id> --upstream http://127.0.0.1:<port> --confirm")
      << "`.\n";
  out << workers_need_transport(dir);
  out << "Start with `" << command_for(dir, "transport gateway serve") << "` (or via supervisor).\n";
  return finish(out, err, 0);
}

std::expected<int, IoError> run_set_worker(const gateway::gateway_cli::GatewaySetWorkerArgs& a, const fs::path& dir,
                                           std::ostream& out, std::ostream& err) {
  if (!a.confirm) return refuse_unconfirmed(out, err, "set-worker");
  auto saved = gw::set_worker(dir, a.profile, a.upstream);
  if (!saved) return report_failure(saved.error().text(), a.json, out, err);
  const std::string profile(common::trim_unicode_ws(a.profile));
  // The typed upstream is only a fallback for the output; the loop replaces it with the stored one
  // when a row matches.
  std::string upstream(common::trim_unicode_ws(a.upstream));
  for (const auto& row : saved->workers) {
    // Both sides are trimmed, so `--profile " alpha "` finds the row "alpha". The first match
    // wins.
    if (common::trim_unicode_ws(row.profile_id) != profile) continue;
    upstream = row.upstream;
    break;
  }
  if (a.json) {
    print_json(out, json::object{{"profile_id", profile}, {"upstream", upstream}, {"workers", rows_json(saved->workers)}});
    return finish(out, err, 0);
  }
  out << "Worker route set: " << shown(profile) << " → " << shown(upstream) << "\n";
  out << "Workers: " << saved->workers.size() << "\n";
  return finish(out, err, 0);
}

std::expected<int, IoError> run_remove_worker(const gateway::gateway_cli::GatewayRemoveWorkerArgs& a, const fs::path& dir,
                                              std::ostream& out, std::ostream& err) {
  if (!a.confirm) return refuse_unconfirmed(out, err, "remove-worker");
  auto saved = gw::remove_worker(dir, a.profile);
  if (!saved) return report_failure(saved.error().text(), a.json, out, err);
  // The name printed is the trimmed argument, not something read back. Whether an unknown profile
  // is an error is decided by `gw::remove_worker`.
  const std::string profile(common::trim_unicode_ws(a.profile));
  if (a.json) {
    print_json(out, json::object{{"removed", profile}, {"workers", rows_json(saved->workers)}});
    return finish(out, err, 0);
  }
  out << "Worker route removed: " << shown(profile) << "\n";
  out << "Workers remaining: " << saved->workers.size() << "\n";
  return finish(out, err, 0);
}

std::expected<int, IoError> run_reconcile(const gateway::gateway_cli::GatewayReconcileArgs& a, const fs::path& dir,
                                          std::ostream& out, std::ostream& err) {
  if (!a.confirm) return refuse_unconfirmed(out, err, "reconcile");
  // One call does the whole pass and returns three lists: workers, removed ids and skipped pins.
  // Skipped pins are reported but do not fail the command, which still ends with status 0.
  auto report = gw::resolve_worker_profile(dir);
  if (!report) return report_failure(report.error().text(), a.json, out, err);
  if (a.json) {
    json::array removed;
    for (const auto& id : report->removed) removed.push_back(json::value(id));
    // `count` covers the workers only: with 3 workers, 1 removed and 2 skipped it is 3. `removed`
    // is moved from here and must not be read afterwards.
    print_json(out, json::object{{"count", report->workers.size()},
                                 {"removed", std::move(removed)},
                                 {"skipped", identity::profile_resolution_json(report->skipped)},
                                 {"workers", gw::serialize_worker_route_report(report->workers)}});
    return finish(out, err, 0);
  }
  out << "Gateway workers reconciled from identity remote pins × localhost checkboxes.\n";
  out << "Workers: " << report->workers.size() << "\n";
  for (const auto& row : report->workers)
    out << "  - " << shown(row.profile_id) << " → " << shown(row.upstream) << (row.newly_allocated ? " (new)" : "")
        << "\n";
  // Text output leaves out the removed and skipped sections when they are empty; the JSON object
  // carries both keys regardless.
  if (!report->removed.empty()) {
    out << "Removed: ";
    // The separator goes before each id but the first, so ids a, b and c print as "a, b, c".
    for (std::size_t i = 0; i < report->removed.size(); ++i) out << (i ? ", " : "") << shown(report->removed[i]);
    out << "\n";
  }
  if (!report->skipped.empty()) {
    out << "Skipped pins: " << report->skipped.size() << "\n";
    for (const auto& s : report->skipped)
      out << "  - identity " << shown(s.identity_id) << " → " << shown(s.profile_id) << ": " << shown(s.reason) << "\n";
  }
  out << workers_need_transport(dir);
  out << "Start workers with `" << command_for(dir, "transport http serve --profile <id> --port <n>") << "`, then `"
      << command_for(dir, "transport gateway serve") << "` (or Start in the app).\n";
  return finish(out, err, 0);
}

}  // namespace

std::expected<int, IoError> run_transport_gateway(const GatewayArgs& a, const fs::path& dir, std::ostream& out,
                                                  std::ostream& err) {
  // Tested before the verb, so help text that is present wins over whatever `command` holds.
  if (!a.bare_help.empty()) return refuse(out, err, a.bare_help);
  // There is no `default`, so a compiler that checks enum switches can point out a new verb left
  // without a case.
  switch (a.command) {
    case GatewayCommand::status: return run_status(a.status.json, dir, out, err);
    case GatewayCommand::enable: return run_enable(a.enable, dir, out, err);
    case GatewayCommand::set_worker: return run_set_worker(a.set_worker, dir, out, err);
    case GatewayCommand::remove_worker: return run_remove_worker(a.remove_worker, dir, out, err);
    case GatewayCommand::reconcile: return run_reconcile(a.reconcile, dir, out, err);
    case GatewayCommand::serve:
      return refuse(out, err, "`transport gateway serve` is run by the launcher, not this path.\n");
    case GatewayCommand::none: break;
  }
  // Reached for `none` without help text: status 2 with nothing printed.
  return finish(out, err, 2);
}

}  // namespace quillmere::host::http_transport::http_transport_cli

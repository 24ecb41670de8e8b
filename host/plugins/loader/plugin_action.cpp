/*
 * Runs a single READ tool of an installed plugin from the command line and turns whatever happens
 * into one outcome that can be printed. run chains the two halves: run_action works through a
 * fixed ladder of checks, starts the plugin in a loader of its own and calls the tool, and
 * print_outcome writes the result and picks the exit code. Each rung that fails ends the coroutine
 * with a refusal, a class word plus a sentence, so later steps may rely on what earlier ones
 * established. The absence of an error class is what marks success between the halves.
 */
#include "host/plugins/loader/plugin_action.hpp"

#include <algorithm>
#include <ostream>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "host/approval/cli/approval_decide.hpp"
#include "host/artifact_key.hpp"
#include "host/command_hint.hpp"
#include "host/context/context.hpp"
#include "host/data_mode.hpp"
#include "host/plugins/loader/loader.hpp"
#include "host/plugins/config/plugin_config.hpp"
#include "host/profile/profile.hpp"
#include "host/plugins/store/recall.hpp"
#include "host/replica/replica_posture.hpp"
#include "host/plugins/store/store.hpp"
#include "host/version.hpp"

namespace quillmere::host::plugins::loader::plugin_action {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// The class is always set here, and that alone makes print_outcome treat the outcome as an error
// and give exit code 1.
ActionOutcome refusal(std::string cls, std::string message) {
  return ActionOutcome{std::move(message), std::move(cls), std::nullopt};
}

}  // namespace

boost::asio::awaitable<ActionOutcome> run_action(const fs::path& config_dir, const ActionRequest& request,
                                                 plugins::config::plugin_config::PluginConfigSource* config) {
  // These are references into the caller's request, and config_dir is one too, so the caller must
  // keep both alive until the coroutine has finished, not just until its first suspension.
  const std::string& id = request.id;
  const std::string& action = request.action;

  // 1. Arguments.
  json::value args = json::object();
  // Without the option the tool receives an empty object. With it, the error_code overload turns a
  // syntax error into a refusal instead of an exception, and text such as `[1]`, valid JSON but no
  // object, is refused by the second check.
  if (request.args_json) {
    boost::system::error_code ec;
    args = json::parse(*request.args_json, ec);
    if (ec) co_return refusal("bad_arguments", "--args-json is not valid JSON: " + ec.message() + ".");
    if (!args.is_object())
      co_return refusal("bad_arguments",
                        "--args-json must be a JSON object of tool arguments, e.g. '{\"company_id\": 42}'.");
  }

  // 2. Profile.
  auto profile = profile::resolve_profile(request.profile, config_dir);
  if (!profile) co_return refusal("no_profile", profile.error().selection_text());
  // A template is composition only: nothing runs under it, here as at every
  // other start. Nor under a profile whose person is gone (deleted, created
  // again under the id, an agent owned by nobody): its stored credentials
  // were given for that person, and `serve` refuses it likewise.
  if (auto gate = profile::check_runnable_for_operator(*profile, config_dir); !gate)
    co_return refusal(std::string(gate.error().class_name()), gate.error().text() + ".");

  // 3. Preparation.
  const auto keys = artifact_key::trusted_artifact_keys();
  const fs::path store_root = plugins::store::store_root(config_dir);
  // Only the posture Enabled counts as on; whatever else replica_enabled reports sets replica_off
  // for the plugin's environment.
  const bool replica_off = replica::replica_posture::replica_enabled(config_dir) != replica::replica_posture::ReplicaPosture::Enabled;
  const bool demo = data_mode::resolve_data_mode(config_dir).mode == data_mode::DataMode::demo;
  plugins::loader::Env env = plugins::loader::with_data_mode_env(config_dir, replica_off, profile->id, demo);
  // The profile's stored configuration, parsed afresh for this one spawn and
  // dropped (wiped) when the action ends, whichever way it ends.
  plugins::config::plugin_config::ProfileConfigCache profile_config(profile->id, config_dir);
  profile_config.reset();
  // The destructor covers every co_return below as well as an exception. The guard is declared
  // after the cache and before the loader, so on the way out the loader goes first, then finish
  // runs, and the cache itself is destroyed last. Moving the declarations would break that order.
  struct FinishOnExit {
    plugins::config::plugin_config::ProfileConfigCache& cache;
    ~FinishOnExit() { cache.finish(); }
  } finish_on_exit{profile_config};
  // A source given by the caller wins. The profile's cache is still built and finished in that
  // case, but the plugin is not started with it.
  plugins::config::plugin_config::PluginConfigSource* source = config ? config : &profile_config;

  // 4, 5. Installed and enabled.
  auto described = plugins::store::describe_plugin(store_root, id, keys);
  if (!described)
    co_return refusal("not_installed", "No plugin '" + id + "' is installed. Run `" +
                                          quillmere::host::program_command("plugin list") + "` to see what is.");
  if (!described->enabled)
    co_return refusal("plugin_disabled",
                      "Plugin '" + id + "' is disabled. Enable it first: `" +
                          quillmere::host::program_command("plugin enable " + id) + "`.");

  // 6. The loadable version.
  const auto recall_state = plugins::store::recall::load_config_recall_state(config_dir);
  // select_loadable fills the notes while it picks candidates; they are used only to word the
  // refusal when this plugin is not among them.
  std::vector<plugins::store::SelectionNote> notes;
  const auto loadable = plugins::store::select_loadable(store_root, keys, recall_state.blocks, &notes);
  // The pointer refers to an element of `loadable`, which must stay unchanged until the spawn has
  // read the version directory and executable through it.
  const plugins::store::LoadCandidate* entry = nullptr;
  for (const auto& c : loadable)
    if (c.plugin_id == id) {
      entry = &c;
      break;
    }
  if (!entry)
    co_return refusal("not_loadable", plugins::store::not_loadable_message(id, notes));

  // 7. The manifest.
  auto manifest = plugins::store::verify_signed_manifest(entry->version_dir, keys);
  if (!manifest)
    co_return refusal("manifest_verification_failed",
                      "The plugin's manifest no longer verifies: " + manifest.error().text() + ".");

  // 8. The tool, admitted by the profile, READ only.
  const plugins::store::ManifestTool* tool = nullptr;
  // The tool's name and risk class are taken from the manifest verified just above. `tool` points
  // into that manifest, so the manifest has to outlive the checks that follow.
  for (const auto& t : manifest->tools)
    if (t.name == action) {
      tool = &t;
      break;
    }
  if (!tool)
    co_return refusal("unknown_action", "Plugin '" + id + "' declares no action named '" + action +
                                            "'. Only READ actions are invokable; see the plugin's manifest for its "
                                            "tool names.");
  // The profile's plugin and tool allowlists, as a served call applies them:
  // the plugin would run with this profile's credentials. A plugin outside
  // the plugin allowlist is not on the profile's surface at all, which a
  // served call reports as an unknown tool.
  if (const auto& admitted = profile->plugins;
      !admitted.empty() && std::find(admitted.begin(), admitted.end(), id) == admitted.end()) {
    // Builds the complete new allowlist for the suggested command, because it is passed to `--set`
    // as one list: with `a` and `b` admitted and `c` asked for, the hint ends in `--set a,b,c`. An
    // empty allowlist never gets here, as it admits every plugin.
    std::string list;
    for (const auto& p : admitted) list += p + ",";
    co_return refusal("unknown_tool", "Plugin '" + id + "' is not in profile '" + profile->id +
                                          "'s plugin allowlist, so none of its tools is on that profile's surface. "
                                          "An operator can add it with `" +
                                          quillmere::host::program_command("profile plugins " + profile->id + " --set " +
                                                                         list + id) +
                                          "`, or select a profile that includes it.");
  }
  if (!profile::profile_allows_tool(*profile, id, action))
    co_return refusal("tool_not_in_profile", context::tool_not_in_profile_message(action));
  // The test is for Read itself rather than against the other classes, so a risk class added later
  // is refused as well. It has to stay ahead of the spawn.
  if (tool->risk_class != plugins::store::RiskClass::Read)
    co_return refusal("not_read_only",
                      "Action '" + action + "' on '" + id + "' is class " +
                          std::string(plugins::store::risk_class_display(tool->risk_class)) +
                          ", not READ. The CLI action invoker is READ-only by design \u2014 WRITE/INTENSE/FORBIDDEN "
                          "actions cross the user's approval broker and are never exposed over the CLI. Use the MCP "
                          "tool surface for non-READ actions.");

  // 9, 10. A loader of its own, and the start.
  plugins::loader::PluginLoader plugins(plugins::loader::kDefaultCallTimeout);
  // The environment is handed over before the spawn, since the plugin's process is started through
  // this loader.
  plugins.with_env(std::move(env));
  auto started = co_await plugins::loader::spawn_plugin(plugins, entry->version_dir, entry->executable, HOST_VERSION, source,
                                               keys);
  if (!started)
    co_return refusal("plugin_load_failed",
                      "Could not start '" + id + "' to run '" + action + "': " + started.error().text() + ".");

  // 11. The call.
  auto reply = co_await plugins::loader::call(plugins, id, action, std::move(args), std::nullopt, nullptr, nullptr);
  // The word "ok" is only a filler, as print_outcome does not print the message of a success.
  if (reply) co_return ActionOutcome{"ok", std::nullopt, std::move(reply->result)};
  const auto& e = reply.error();
  // A timeout gets a fixed sentence, a failed call keeps the class and message of the call after
  // refinement, and every other kind is reported under the single class plugin_error with the
  // loader's own text.
  switch (e.kind) {
    case plugins::loader::LoaderError::Kind::Timeout:
      co_return refusal("timeout", "the plugin did not respond within the host's call deadline");
    case plugins::loader::LoaderError::Kind::CallFailed: {
      auto [cls, msg] = context::refine_error_message(e.call_class(), e.message());
      co_return refusal(std::move(cls), std::move(msg));
    }
    default:
      co_return refusal("plugin_error", e.text());
  }
}

std::expected<int, common::IoError> print_outcome(const ActionRequest& request, const ActionOutcome& outcome,
                                                  std::ostream& out, std::ostream& err) {
  const bool ok = !outcome.error_class;
  if (request.json) {
    json::object o;
    o["action"] = request.action;
    if (!ok) {
      o["detail"] = outcome.message;
      o["error_class"] = *outcome.error_class;
    }
    o["plugin"] = request.id;
    // The test asks whether there is a result, not what it holds, so a result that is JSON null is
    // still written as a member.
    if (outcome.result) o["result"] = *outcome.result;
    o["status"] = ok ? "ok" : "error";
    out << common::canonical::to_canonical_json(o) << '\n';
  } else if (ok) {
    // The pretty form ends with its own line break.
    out << (outcome.result ? common::canonical::to_pretty_json(*outcome.result) : std::string("\n"));
  } else {
    err << "'" << request.id << "' " << request.action << ": " << outcome.message << '\n';
  }
  // Buffered output may fail only when it is flushed, so both streams are flushed before their
  // state is checked. A failed write then replaces the exit code, even if the action itself
  // succeeded.
  out.flush();
  err.flush();
  if (!out || !err) return std::unexpected(common::IoError::custom(std::errc::io_error, "failed to write output"));
  return ok ? 0 : 1;
}

boost::asio::awaitable<std::expected<int, common::IoError>> run(const fs::path& config_dir, ActionRequest request,
                                                                std::ostream& out, std::ostream& err) {
  // The request was taken by value, so it lives in this coroutine's frame while run_action holds a
  // reference to it. The directory and the streams are references the caller must keep alive.
  auto outcome = co_await run_action(config_dir, request);
  co_return print_outcome(request, outcome, out, err);
}

}  // namespace quillmere::host::plugins::loader::plugin_action

// The "Demo data mode" section: would a server started now serve the
// fictional demo pack or live vendor data, what decided it, and whether demo
// write state lies on disk. Reads the environment, the marker and the demo
// state directories only; takes no lock and writes nothing.
#include <ostream>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/text.hpp"
#include "demo-pack/demo_pack.hpp"
#include "host/command_hint.hpp"
#include "host/demo/demo_cli.hpp"
#include "host/doctor/doctor_runtime.hpp"

namespace quillmere::host::doctor::doctor_runtime {

namespace json = boost::json;
using data_mode::DataMode;

namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string s;
  for (const auto& item : items) s += (s.empty() ? "" : ", ") + item;
  return s;
}

json::value string_or_null(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

json::array strings(const std::vector<std::string>& items) {
  json::array a;
  for (const auto& item : items) a.emplace_back(item);
  return a;
}

// Paths and error texts come from directory names anyone with write access
// to the configuration directory chose: escape them on a terminal line.
std::string shown(std::string_view text) { return common::escape_for_terminal(text); }

}  // namespace

bool DemoModeState::nominal() const {
  // Live mode alone is not enough: leftover demo state, a failed overlay scan or an ignored
  // environment value each make the state non-nominal, which turns the status line into a WARNING.
  return mode == DataMode::live && !overlay_error && overlay_plugins.empty() && !invalid_env;
}

DemoModeState demo_state(const fs::path& config_dir) {
  DemoModeState state;
  const auto resolved = data_mode::resolve_data_mode(config_dir);
  state.mode = resolved.mode;
  state.source = resolved.source;
  state.invalid_env = resolved.ignored_env_value;
  // One scan feeds the plugins, the directories and the error, so the three fields describe the
  // same moment on disk.
  const auto report = data_mode::demo_overlay_report(config_dir);
  state.overlay_plugins = report.plugins;
  state.overlay_roots = data_mode::demo_state_dirs(report);
  state.overlay_error = report.error;
  // This field takes the pack's name constant, so the texts that print `pack_version` show that
  // name; the digest next to it identifies the content.
  state.pack_version = std::string(demo_pack::kPackName);
  state.pack_digest = demo_pack::pack_sha256();
  return state;
}

std::string demo_mode_message(const DemoModeState& state) {
  // Demo mode is tested first, so leftover state goes unmentioned in this message when both apply.
  // render_demo_mode still lists the overlays on their own lines.
  if (state.mode == DataMode::demo)
    return "DEMO data mode is active (source: " + std::string(data_mode::to_string(state.source)) +
           "). Every plugin serves the fictional " + state.pack_version +
           " dataset: no vendor credentials are used and no vendor is contacted. Nothing you see here is real client "
           "data. Run `" + quillmere::host::program_command("demo disable") + "` to return to live.";
  if (!state.overlay_plugins.empty())
    return "live vendor data. Demo write state is still on disk for: " + joined(state.overlay_plugins) +
           ". It is inert while live; `" + quillmere::host::program_command("demo reset") + "` clears it.";
  // An overlay error or an ignored environment value does not change this sentence. Both are
  // reported separately, as extra lines in the text form and as `overlay_error` and `env_invalid`
  // in JSON.
  return "live vendor data (demo mode off)";
}

json::object demo_mode_json(const DemoModeState& state) {
  // `running_mode` is a constant: the state is resolved from configuration, which tells what a
  // server started now would serve, not what one already running has loaded. The warning beside it
  // goes out in both output forms for that reason.
  return json::object{
      {"env_invalid", string_or_null(state.invalid_env)},
      {"message", demo_mode_message(state)},
      {"mode", data_mode::to_string(state.mode)},
      {"nominal", state.nominal()},
      {"overlay_error", string_or_null(state.overlay_error)},
      {"overlay_plugins", strings(state.overlay_plugins)},
      {"overlay_roots", strings(state.overlay_roots)},
      {"pack_sha256", state.pack_digest},
      {"pack_version", state.pack_version},
      {"running_mode", "unknown"},
      {"running_mode_warning", quillmere::host::commands_named(demo::demo_cli::kRunningWarning)},
      {"source", data_mode::to_string(state.source)},
  };
}

WriteResult render_demo_mode(const DemoModeState& state, bool json, std::ostream& out) {
  if (json) {
    // demo_mode_json returns the bare object; the `data_mode` key is added only here.
    write_json_line(out, json::object{{"data_mode", demo_mode_json(state)}});
    return finish_section(out);
  }
  write_title(out, "Demo data mode");
  out << "mode:     " << data_mode::to_string(state.mode) << " (what a server started now would serve)\n"
      << "source:   " << data_mode::to_string(state.source) << "\n"
      << "running:  unknown\n";
  // The pack matters only when it is being served or has left state behind, so plain live mode
  // prints neither line. JSON carries both values in every case.
  if (state.mode == DataMode::demo || !state.overlay_plugins.empty())
    out << "pack:     " << state.pack_version << "\n"
        << "pack sha: " << state.pack_digest << "\n";
  if (!state.overlay_plugins.empty()) out << "overlays: " << joined(state.overlay_plugins) << "\n";
  for (const auto& root : state.overlay_roots) out << "state at: " << shown(root) << "\n";
  // A failed scan is shown as UNKNOWN, so that missing overlay lines are not read as proof that no
  // demo state exists.
  if (state.overlay_error) out << "overlays: UNKNOWN (" << shown(*state.overlay_error) << ")\n";
  out << "WARNING:  " << quillmere::host::commands_named(demo::demo_cli::kRunningWarning) << "\n";
  // The demo test has to come first: nominal() is false in demo mode, so a deliberate demo setup
  // would otherwise be labelled WARNING. Each prefix has 9 characters and the space printed after
  // it makes 10, the column where the values above start.
  const std::string_view prefix = state.mode == DataMode::demo ? "NOTICE:  "
                                  : state.nominal()             ? "status:  "
                                                                : "WARNING: ";
  out << prefix << " " << demo_mode_message(state) << "\n";
  if (state.invalid_env)
    out << "WARNING:  QUILLMERE_DATA_MODE is set to " << common::debug_quote(*state.invalid_env)
        << ", which is neither \"demo\" nor \"live\". It was ignored and live vendor data is being served.\n";
  return finish_section(out);
}

WriteResult demo_mode_section(const fs::path& config_dir, bool json, std::ostream& out) {
  return render_demo_mode(demo_state(config_dir), json, out);
}

}  // namespace quillmere::host::doctor::doctor_runtime

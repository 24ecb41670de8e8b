/*
 * Implements the demo command: it declares the subcommands, then runs the chosen one and prints
 * its result as text or, with --json, as a single JSON line. Parsing only records the choice in
 * DemoArgs; run_demo later picks the handler, which leaves the disk work to data_mode. Handlers
 * end in finish, which flushes both streams and passes on the exit status: 0 for success, 2 for a
 * refused operation. Failure to write the output is reported separately, as an IoError.
 */
#include "host/demo/demo_cli.hpp"

#include <CLI/CLI.hpp>
#include <boost/json.hpp>

#include <ostream>

#include "common/canonical.hpp"
#include "common/text.hpp"
#include "demo-pack/demo_pack.hpp"
#include "host/command_hint.hpp"
#include "host/data_mode.hpp"

namespace quillmere::host::demo::demo_cli {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::IoError;
using data_mode::DataModeSource;

void define(CLI::App& cmd, DemoArgs& a) {
  // `--json` belongs to `demo` and may stand before or after the subcommand.
  cmd.add_flag("--json", a.json, std::string(cli::kJsonHelp));
  auto sub = [&](const char* word, const char* help, DemoCommand which) {
    CLI::App* s = cmd.add_subcommand(word, help);
    s->set_help_flag("-h,--help", "Print help");
    // Lets an option the subcommand does not know, such as --json in "demo status --json", go up
    // to the parent command that declares it.
    s->fallthrough();
    // The callback runs during parsing, after define has returned, so the DemoArgs object must
    // outlive the parse. The local value which is copied for the same reason.
    s->callback([&a, which] { a.command = which; });
  };
  sub("status",
      "Show the effective data mode, which signal decided it, the seed-pack version and hash, and which plugins have "
      "demo write state on disk. Read-only: creates nothing",
      DemoCommand::status);
  sub("enable",
      "Serve the offline demo dataset: write the marker file. Idempotent (already demo is a success). Takes effect "
      "for a plugin on the next server restart",
      DemoCommand::enable);
  sub("disable",
      "Serve live vendor data again: remove the marker file. Idempotent. Takes effect for a plugin on the next server "
      "restart",
      DemoCommand::disable);
  sub("reset",
      "Discard every demo write, so reads serve the shipped seed pack again. Never touches live data, the replica "
      "cache, or the marker file",
      DemoCommand::reset);
}

// Gives the demo state directory of every root, whether or not it holds an overlay, unlike
// demo_state_dirs, which covers only the roots in a report. If the roots cannot be listed, it
// falls back to the configuration directory's own, so the result is never empty.
std::vector<std::string> all_demo_state_dirs(const fs::path& config_dir) {
  std::vector<std::string> dirs;
  auto roots = data_mode::demo_state_roots(config_dir);
  if (!roots) return {demo_pack::state_dir(config_dir).string()};
  for (const auto& root : *roots) dirs.push_back(demo_pack::state_dir(root).string());
  return dirs;
}

namespace {

// Output is buffered, so a full disk or closed pipe may show only at the flush. Checking both
// streams here keeps a command whose output was lost from returning its normal status.
std::expected<int, IoError> finish(std::ostream& out, std::ostream& err, int status) {
  out.flush();
  err.flush();
  if (!out || !err) return std::unexpected(common::last_io_error());
  return status;
}

// Canonical form makes equal objects print as equal text; the newline ends the one-line document.
void emit(std::ostream& out, const json::object& o) { out << common::canonical::to_canonical_json(o) << "\n"; }

json::array strings(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

// The separator goes in once the text is non-empty: "psa" and "rmm" give "psa, rmm", and an empty
// list gives an empty string.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}

// A path or stored value on a human line.
std::string shown(std::string_view text) { return common::escape_for_terminal(text); }

// The error_code overload does not throw, so a marker that cannot be queried reads as absent.
bool marker_present(const fs::path& marker) {
  std::error_code ec;
  return fs::is_regular_file(marker, ec);
}

// Gathers all its facts before printing and changes nothing on disk. An overlay error still exits
// with 0, because it is part of the report and not a failure of the command.
std::expected<int, IoError> status(const DemoArgs& a, const fs::path& config_dir, std::ostream& out,
                                   std::ostream& err) {
  const auto mode = data_mode::resolve_data_mode(config_dir);
  const auto report = data_mode::demo_overlay_report(config_dir);
  const fs::path marker = config_dir / data_mode::kMarkerName;
  // Asked separately from the mode, because the environment can override the file: with
  // QUILLMERE_DATA_MODE=live and a marker on disk, the mode is live and the marker present.
  const bool present = marker_present(marker);
  const auto dirs = data_mode::demo_state_dirs(report);
  if (a.json) {
    // Keys are always written, with null where there is no ignored value or overlay error, so a
    // reader need not test for missing keys. The paths go in as they are; escaping for the
    // terminal is only for the text form.
    emit(out, json::object{
                  {"env_invalid", mode.ignored_env_value ? json::value(*mode.ignored_env_value) : json::value()},
                  {"marker_path", marker.string()},
                  {"marker_present", present},
                  {"mode", data_mode::to_string(mode.mode)},
                  {"overlay_error", report.error ? json::value(*report.error) : json::value()},
                  {"overlay_roots", strings(dirs)},
                  {"overlays", strings(report.plugins)},
                  {"pack_sha256", demo_pack::pack_sha256()},
                  {"pack_version", demo_pack::kPackName},
                  {"running_mode", "unknown"},
                  {"running_mode_warning", commands_named(kRunningWarning)},
                  {"source", data_mode::to_string(mode.source)},
              });
    // Returning here keeps the text report out of the JSON output.
    return finish(out, err, 0);
  }
  out << "Quillmere demo mode\n"
      << "===================\n"
      << "mode      : " << data_mode::to_string(mode.mode) << " (what a server started now would serve)\n"
      << "source    : " << data_mode::to_string(mode.source) << "\n"
      << "running   : unknown (see the WARNING below)\n"
      << "pack      : " << demo_pack::kPackName << "\n"
      << "pack sha  : " << demo_pack::pack_sha256() << "\n"
      << "marker    : " << shown(marker.string()) << " (" << (present ? "present" : "absent") << ")\n";
  // The error is tested before the empty list, since after a failure an empty list does not prove
  // that there are no overlays. Directories that were found are still listed below.
  if (report.error)
    out << "overlays  : UNKNOWN (" << shown(*report.error) << ")\n";
  else if (report.plugins.empty())
    out << "overlays  : none (reads serve the shipped seed pack)\n";
  else
    out << "overlays  : " << joined(report.plugins) << "\n";
  for (const auto& d : dirs) out << "overlay at: " << shown(d) << "\n";
  out << "\nWARNING: " << commands_named(kRunningWarning) << "\n";
  if (mode.ignored_env_value)
    out << "\nWARNING: QUILLMERE_DATA_MODE is set to " << shown(common::debug_quote(*mode.ignored_env_value))
        << ", which is not \"demo\" or \"live\". It was ignored and LIVE vendor data is being served.\n";
  return finish(out, err, 0);
}

// Serves both enable and disable, which differ in the data_mode call and in the wording. It writes
// or removes the marker first and then resolves the mode again, so the output describes the state
// after the change.
std::expected<int, IoError> switch_mode(const DemoArgs& a, const fs::path& config_dir, std::ostream& out,
                                        std::ostream& err) {
  const bool enable = a.command == DemoCommand::enable;
  const std::string verb = enable ? "enable" : "disable";
  const fs::path marker = config_dir / data_mode::kMarkerName;
  auto changed = enable ? data_mode::write_demo_marker(config_dir) : data_mode::remove_demo_marker(config_dir);
  // Two tests must be kept apart: !changed means the operation failed, while !*changed further
  // down means it succeeded with nothing to do.
  if (!changed) {
    const std::string error = "could not " + verb + " demo mode: " + changed.error().text();
    if (a.json) {
      // In JSON mode the refusal goes to standard output like any other result, while the text
      // form uses the error stream. Both exit with 2.
      emit(out, json::object{{"action", verb}, {"error", error}, {"marker_path", marker.string()}});
    } else {
      err << "REFUSED: " << shown(error) << "\n  marker file: " << shown(marker.string()) << "\n";
    }
    return finish(out, err, 2);
  }
  // The marker may have changed without changing the mode: after enable with
  // QUILLMERE_DATA_MODE=live, changed is true, effective_mode is "live", and env_override is
  // "live" too.
  const auto mode = data_mode::resolve_data_mode(config_dir);
  const bool from_env = mode.source == DataModeSource::env;
  const std::string_view mode_name = data_mode::to_string(mode.mode);
  if (a.json) {
    emit(out, json::object{
                  {"action", verb},
                  {"changed", *changed},
                  {"effective_mode", mode_name},
                  {"effective_source", data_mode::to_string(mode.source)},
                  {"env_override", from_env ? json::value(mode_name) : json::value()},
                  {"marker_present", marker_present(marker)},
                  {"pack_version", demo_pack::kPackName},
                  {"restart_required", true},
                  {"running_mode", "unknown"},
                  {"running_mode_warning", commands_named(kRunningWarning)},
              });
    return finish(out, err, 0);
  }
  // A repeated enable or disable is a success with its own message, and the warnings below are
  // printed all the same.
  if (!*changed)
    out << "Demo mode was already " << (enable ? "enabled" : "disabled") << ". Nothing changed.\n";
  else if (enable)
    out << "Demo mode enabled. Quillmere will serve the offline " << demo_pack::kPackName
        << " dataset: fictional data, no vendor credentials, no outbound vendor calls.\n";
  else
    out << "Demo mode disabled. Quillmere will serve live vendor data.\n";
  out << "WARNING: " << commands_named(kRestartHint) << "\n" << "WARNING: " << commands_named(kRunningWarning) << "\n";
  if (from_env)
    out << "\nWARNING: QUILLMERE_DATA_MODE=" << mode_name
        << " is set in the environment and OVERRIDES the marker file, so the effective mode is " << mode_name
        << ". Unset it for the file to decide.\n";
  return finish(out, err, 0);
}

// Deletes the overlays under all state roots and names the slices cleared. The marker is not
// touched, so the data mode stays as it was.
std::expected<int, IoError> reset(const DemoArgs& a, const fs::path& config_dir, std::ostream& out,
                                  std::ostream& err) {
  auto cleared = data_mode::reset_demo_state(config_dir);
  // The configuration directory's own state directory, reported in JSON beside the full list that
  // also covers the profiles.
  const std::string own_dir = demo_pack::state_dir(config_dir).string();
  if (!cleared) {
    if (a.json) {
      emit(out, json::object{{"action", "reset"},
                             {"demo_state_dir", own_dir},
                             {"demo_state_dirs", strings(all_demo_state_dirs(config_dir))},
                             {"error", cleared.error()}});
    } else {
      err << "REFUSED: could not reset demo state: " << shown(cleared.error()) << "\n";
    }
    return finish(out, err, 2);
  }
  if (a.json) {
    emit(out, json::object{{"action", "reset"},
                           {"cleared", strings(*cleared)},
                           {"demo_state_dir", own_dir},
                           {"demo_state_dirs", strings(all_demo_state_dirs(config_dir))},
                           {"pack_version", demo_pack::kPackName}});
  } else if (cleared->empty()) {
    out << "Nothing to reset: there is no demo write state on disk. Reads already serve the shipped "
        << demo_pack::kPackName << " seed pack.\n";
  } else {
    out << "Demo state reset for: " << joined(*cleared) << ". Reads now serve the shipped " << demo_pack::kPackName
        << " seed pack.\n"
        << kResetTakesEffectNow << "\n";
  }
  return finish(out, err, 0);
}

}  // namespace

// Takes the configuration directory and both streams as parameters, so a caller can run a command
// against any directory and capture what it prints.
std::expected<int, IoError> run_demo(const DemoArgs& a, const fs::path& config_dir, std::ostream& out,
                                     std::ostream& err) {
  switch (a.command) {
    case DemoCommand::status: return status(a, config_dir, out, err);
    case DemoCommand::enable:
    case DemoCommand::disable: return switch_mode(a, config_dir, out, err);
    case DemoCommand::reset: return reset(a, config_dir, out, err);
  }
  // Reached only when the command matches none of the cases; it exits with 2 and prints nothing.
  return finish(out, err, 2);
}

cli::Outcome run(const DemoArgs& args, cli::RunEnv& env) { return run_demo(args, env.config_dir(), env.out, env.err); }

}  // namespace quillmere::host::demo::demo_cli

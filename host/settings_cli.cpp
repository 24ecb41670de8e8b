/*
 * Reads and changes the operator's settings from the command line. Parsing and execution are
 * separate: the callbacks registered by `define` only record the chosen subcommand in a
 * `SettingsArgs`, and `run` later switches on that record. Reads call `load_settings` directly,
 * while `set` goes through `locked_update`, so its load, change and save happen under one lock.
 * Results and failures both leave through `finish`, which turns a broken stream into an `IoError`.
 * Otherwise the exit status is 0 for success, 1 for a settings error and 2 when no subcommand was
 * recorded.
 */
#include "host/settings_cli.hpp"

#include <CLI/CLI.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <ostream>

#include "common/canonical.hpp"
#include "common/text.hpp"
#include "host/settings.hpp"

namespace quillmere::host::settings_cli {

namespace fs = std::filesystem;
using common::IoError;
using settings::get_value;
using settings::kKnownKeys;
using settings::load_settings;
using settings::locked_update;
using settings::set_value;
using settings::Settings;
using settings::SettingsError;

// Options and callbacks hold references into `a`, so it must stay alive and in place until parsing
// is over.
void define(CLI::App& cmd, SettingsArgs& a) {
  const char* key_help = "The setting key (`locale`, `member`, `timezone`, `replica`, `registry_env`)";
  const char* json_help = "Emit machine-readable JSON instead of human text";
  auto* get = cmd.add_subcommand("get", "Show one setting's value");
  get->add_option("key", a.key, key_help)->required()->option_text("KEY");
  get->add_flag("--json", a.json, json_help);
  get->callback([&a] { a.sub = SettingsArgs::Sub::get; });
  auto* set = cmd.add_subcommand("set", "Set one setting's value (validated against its known rules)");
  set->add_option("key", a.key, key_help)->required()->option_text("KEY");
  set->add_option("value", a.value, "The new value")->required()->option_text("VALUE");
  set->add_flag("--json", a.json, json_help);
  set->callback([&a] { a.sub = SettingsArgs::Sub::set; });
  auto* list = cmd.add_subcommand("list", "List every known setting and its current value");
  list->add_flag("--json", a.json, json_help);
  list->callback([&a] { a.sub = SettingsArgs::Sub::list; });
  for (auto* sub : {get, set, list}) sub->set_help_flag("-h,--help", "Print help");
}

namespace {

// Buffered output may fail only when it is flushed, so the stream states are tested after both
// flushes; `status` is returned only if both streams are still good.
std::expected<int, IoError> finish(std::ostream& out, std::ostream& err, int status) {
  out.flush();
  err.flush();
  if (!out || !err) return std::unexpected(common::last_io_error());
  return status;
}

// With `json` the error object goes to `out`, where a script already reads its result; plain text
// goes to `err`. The status is 1 either way, unless writing fails.
std::expected<int, IoError> report_error(const SettingsError& e, bool json, std::ostream& out, std::ostream& err) {
  if (json) {
    boost::json::object o{{"error", e.class_name()}, {"message", e.text()}, {"status", "error"}};
    out << common::canonical::to_canonical_json(o) << "\n";
  } else {
    err << common::escape_for_terminal(e.text()) << "\n";
  }
  return finish(out, err, 1);
}

// An unset value becomes JSON null, which keeps it distinct from an empty string.
boost::json::value opt_json(const std::optional<std::string>& v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

}  // namespace

std::expected<int, IoError> run(const SettingsArgs& a, const fs::path& config_dir, std::ostream& out,
                                std::ostream& err) {
  switch (a.sub) {
    case SettingsArgs::Sub::get: {
      // `get_value` has no error channel, so an unknown key must be caught here. Testing it before
      // the load also means a mistyped key is reported even when the settings file can't be read.
      if (std::find(std::begin(kKnownKeys), std::end(kKnownKeys), a.key) == std::end(kKnownKeys)) {
        SettingsError e{SettingsError::Kind::UnknownKey, a.key, {}, {}, {}, {}};
        return report_error(e, a.json, out, err);
      }
      auto s = load_settings(config_dir);
      if (!s) return report_error(s.error(), a.json, out, err);
      auto v = get_value(*s, a.key);
      if (a.json) {
        out << common::canonical::to_canonical_json(boost::json::object{{"key", a.key}, {"value", opt_json(v)}})
            << "\n";
      } else if (v) {
        out << a.key << " = " << common::escape_for_terminal(*v) << "\n";
      } else {
        // An unset key is an answer, not an error: the status stays 0.
        out << a.key << " is not set.\n";
      }
      return finish(out, err, 0);
    }
    case SettingsArgs::Sub::set: {
      std::string stored;
      auto r = locked_update(config_dir, [&](Settings& s) -> std::expected<void, SettingsError> {
        // Returning the error makes `locked_update` stop before it saves, so a rejected value
        // leaves the file as it was.
        if (auto ok = set_value(s, a.key, a.value); !ok) return ok;
        // Read back from the record, so the output shows what the record holds and not the raw
        // argument.
        stored = get_value(s, a.key).value_or("");
        return {};
      });
      // Covers a failed lock, load, change or save alike; `stored` is printed only once the save
      // has succeeded.
      if (!r) return report_error(r.error(), a.json, out, err);
      if (a.json) {
        out << common::canonical::to_canonical_json(
                   boost::json::object{{"key", a.key}, {"status", "ok"}, {"value", stored}})
            << "\n";
      } else {
        out << a.key << " = " << common::escape_for_terminal(stored) << "\n";
      }
      return finish(out, err, 0);
    }
    case SettingsArgs::Sub::list: {
      auto s = load_settings(config_dir);
      if (!s) return report_error(s.error(), a.json, out, err);
      if (a.json) {
        boost::json::object o;
        for (auto k : kKnownKeys) o[k] = opt_json(get_value(*s, k));
        out << common::canonical::to_canonical_json(o) << "\n";
      } else {
        for (auto k : kKnownKeys) {
          std::string name(k);
          // Pads short names to ten columns. The `max` keeps `resize` from cutting longer ones:
          // `locale` gains four spaces, while `registry_env`, at twelve characters, stays whole.
          name.resize(std::max<std::size_t>(name.size(), 10), ' ');
          out << name << " " << common::escape_for_terminal(get_value(*s, k).value_or("(not set)")) << "\n";
        }
      }
      return finish(out, err, 0);
    }
    // No subcommand was recorded: nothing is printed and the status is 2.
    case SettingsArgs::Sub::none: break;
  }
  return finish(out, err, 2);
}

cli::Outcome run(const SettingsArgs& args, cli::RunEnv& env) { return run(args, env.config_dir(), env.out, env.err); }

}  // namespace quillmere::host::settings_cli

/*
 * Defines the `replica` command line and carries out its status, purge and config commands.
 * Parsing only fills a ReplicaArgs record: callbacks store which command was chosen, and
 * run_replica later dispatches on it, handing the shared `--json` flag down. Handlers write their
 * result and end in `emit` or `finish`, which turn the state of the streams into an exit status or
 * an IoError. TTL and dataset changes go through edit_replica_config, while the global switch goes
 * to the settings. Purge depends on order: confirmation, target list, all locks, then deletion.
 */
#include "host/replica/replica_cli.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <boost/json.hpp>

#include <cerrno>
#include <iostream>
#include <set>
#include <vector>

#include "common/canonical.hpp"
#include "common/text.hpp"
#include "host/command_hint.hpp"
#include "host/data_mode.hpp"
#include "host/replica/replica_config.hpp"
#include "host/settings.hpp"
#include "replica/store.hpp"

namespace quillmere::host::replica::replica_cli {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::IoError;
using quillmere::replica::ReplicaConfigError;
using replica::replica_posture::ReplicaPosture;

// ---- command line -------------------------------------------------------------------------

void define(CLI::App& cmd, ReplicaArgs& a) {
  // Options and callbacks keep references into `a`, so the record must outlive the parse of `cmd`.
  cmd.add_flag("--json", a.json, std::string(cli::kJsonHelp));
  cmd.require_subcommand(1);
  // Every word below is made by this helper, nested ones too, so in `replica config get --json`
  // the flag climbs from `get` through `config` to `replica`, where it is defined.
  auto sub = [](CLI::App& parent, const char* word, const char* help) {
    CLI::App* s = parent.add_subcommand(word, help);
    s->set_help_flag("-h,--help", "Print help");
    // `--json` of `replica` may follow any subcommand word.
    s->fallthrough();
    return s;
  };
  sub(cmd, "status", "Per-plugin store files, sizes, and the activation posture (settings/env)")
      ->callback([&a] { a.command = ReplicaCommand::Status; });

  CLI::App* purge = sub(cmd, "purge",
                        "Erase replica store files (db + WAL/SHM/journal siblings). Destructive; interactive confirm "
                        "on a TTY, `--yes` for scripts. Stores rebuild from the vendor (system of record) — this is "
                        "the client-erasure knob");
  purge->callback([&a] { a.command = ReplicaCommand::Purge; });
  // The parser does not enforce the exclusion with `--all`. run_purge does, so that the message
  // follows the command's own text or JSON error form.
  purge->add_option("--plugin", a.purge.plugin,
                    "Purge one plugin's store only (e.g. `psa`). Mutually exclusive with --all")
      ->option_text("<PLUGIN>");
  purge->add_flag("--all", a.purge.all, "Purge every plugin's store");
  purge->add_flag("--yes", a.purge.yes, "Skip the confirmation prompt (non-interactive/CI)");

  CLI::App* config = sub(cmd, "config",
                         "Read/write the operator replica-cache config the Cache tab manages: global default TTL, "
                         "per-dataset TTL overrides, and per-dataset (and the global) enable/disable. "
                         "**Non-destructive** — never erases a store (that is `purge`).");
  // Sets only the outer choice; the nested word sets `a.config.command`. Dispatch needs both,
  // first in run_replica and then in replica_config_cmd.
  config->callback([&a] { a.command = ReplicaCommand::Config; });
  config->require_subcommand(1);
  // `which` is captured by value because the callback runs during parsing, after this call has
  // returned.
  auto config_sub = [&](const char* word, const char* help, ReplicaConfigCommand which) {
    CLI::App* s = sub(*config, word, help);
    s->callback([&a, which] { a.config.command = which; });
    return s;
  };
  config_sub("get",
             "Show the effective replica config: global enabled flag, default TTL, directory, and the per-dataset "
             "entries `{plugin, enabled, ttl_secs, store_present}`. Read-only",
             ReplicaConfigCommand::Get);
  CLI::App* set_ttl = config_sub("set-ttl", "Set the global default TTL, or a per-plugin TTL override with `--plugin`",
                                 ReplicaConfigCommand::SetTtl);
  // Kept as text here; run_set_ttl parses it, so a bad duration is reported like other config
  // errors.
  set_ttl
      ->add_option("--ttl", a.config.set_ttl.ttl,
                   "The TTL, as bare seconds or a `s`/`m`/`h`/`d` duration (e.g. `900s`, `15m`, `24h`, `7d`). "
                   "Bounds: 60s .. 30d")
      ->required()
      ->option_text("<TTL>");
  set_ttl
      ->add_option("--plugin", a.config.set_ttl.plugin,
                   "Apply to one plugin's dataset (e.g. `psa`) instead of the global default")
      ->option_text("<PLUGIN>");
  constexpr const char* kToggleHelp =
      "The plugin's dataset to toggle (e.g. `psa`). Omit to toggle the global replica kill-switch (`settings.toml` "
      "`replica = \"on\"|\"off\"`)";
  // The three words share `a.config.toggle`. They cannot mix, since `config` takes exactly one
  // subcommand per invocation.
  for (auto [word, help, which] :
       {std::tuple{"clear-ttl",
                   "Remove the global default TTL override, or one per-plugin TTL override with `--plugin`, so the "
                   "inherited policy applies again",
                   ReplicaConfigCommand::ClearTtl},
        std::tuple{"enable",
                   "Enable a dataset (`--plugin <id>`) or the whole replica (no `--plugin`, via the `settings.toml` "
                   "kill-switch). Never erases a store",
                   ReplicaConfigCommand::Enable},
        std::tuple{"disable",
                   "Disable a dataset (`--plugin <id>`) or the whole replica (no `--plugin`). Disabling only stops "
                   "future caching/reads (pure-live); the store on disk is left intact — erasing it is `replica "
                   "purge`",
                   ReplicaConfigCommand::Disable}}) {
    config_sub(word, help, which)->add_option("--plugin", a.config.toggle.plugin, kToggleHelp)->option_text("<PLUGIN>");
  }
}

// ---- shared pieces ----------------------------------------------------------------------------

std::string_view posture_line(ReplicaPosture posture) {
  switch (posture) {
    case ReplicaPosture::Enabled: return "Replica cache : ENABLED (default-ON)";
    case ReplicaPosture::DisabledBySetting: return "Replica cache : DISABLED by setting (`replica = \"off\"`)";
    case ReplicaPosture::DisabledByEnv: return "Replica cache : DISABLED by env (QUILLMERE_REPLICA_DISABLED)";
    case ReplicaPosture::DisabledSettingsUnreadable:
      return "Replica cache : DISABLED — settings could not be read (failing closed; repair settings.toml to "
             "re-enable)";
  }
  return "Replica cache : ENABLED (default-ON)";
}

// The machine-readable counterpart of posture_line. No value for Enabled becomes a JSON null in
// `disabled_reason`, so that key is present in both states.
std::optional<std::string_view> reason_word(ReplicaPosture posture) {
  switch (posture) {
    case ReplicaPosture::Enabled: return std::nullopt;
    case ReplicaPosture::DisabledBySetting: return "setting";
    case ReplicaPosture::DisabledByEnv: return "env";
    case ReplicaPosture::DisabledSettingsUnreadable: return "settings_error";
  }
  return std::nullopt;
}

namespace {

// Admits only characters that cannot form a path: `psa` and `my-plugin_2` pass, while an empty id,
// `PSA`, `a.b` and `../x` fail. purge_targets relies on this when it builds a file name from the
// id.
bool is_plugin_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

// Flushes before testing, because a buffered write may fail only when it reaches the device. The
// status is given only if both streams are good; otherwise the failure replaces it, with EIO
// standing in when errno holds nothing.
Result finish(std::ostream& out, std::ostream& err, int status) {
  out.flush();
  err.flush();
  if (!out || !err) return std::unexpected(IoError::from_errno(errno ? errno : EIO));
  return status;
}

// JSON goes to `out` for errors as well as results, leaving a script one stream to parse. `err` is
// passed only so that `finish` can flush and check it.
Result emit(std::ostream& out, std::ostream& err, const json::object& o, int status) {
  out << common::canonical::to_canonical_json(o) << "\n";
  return finish(out, err, status);
}

// A human line: stored values (paths, ids) can neither drive the terminal nor fake lines.
void line(std::ostream& s, std::string_view text) { s << common::escape_for_terminal(text) << "\n"; }

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx. "é" is two
// bytes but counts as 1, which keeps columns aligned where a byte count would not.
std::size_t chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Pads but never cuts: text longer than `width` comes back whole and pushes the later columns to
// the right.
std::string left(std::string_view text, std::size_t width) {
  std::string s(text);
  if (const auto n = chars(text); n < width) s.append(width - n, ' ');
  return s;
}

// Pads in front, for numbers: "4096 B" has 6 characters, so a width of 12 puts 6 spaces before it.
std::string right(std::string_view text, std::size_t width) {
  const auto n = chars(text);
  return n < width ? std::string(width - n, ' ') + std::string(text) : std::string(text);
}

json::value reason_json(ReplicaPosture p) {
  auto r = reason_word(p);
  return r ? json::value(json::string(*r)) : json::value(nullptr);
}

std::string shown(const fs::path& p) { return common::escape_for_terminal(p.string()); }

// ---- status ---------------------------------------------------------------------------------

Result run_status(bool as_json, const fs::path& config_dir, std::ostream& out, std::ostream& err) {
  const auto snap = replica::replica_posture::status_snapshot(config_dir);
  if (as_json) {
    json::array stores;
    // Paths and ids go in unescaped, since JSON does its own quoting; terminal escaping is for the
    // human table below.
    for (const auto& s : snap.stores)
      stores.push_back(json::object{{"path", s.path.string()}, {"plugin_id", s.plugin}, {"size_bytes", s.size}});
    return emit(out, err,
                json::object{{"dir", snap.dir.string()},
                             {"disabled_reason", reason_json(snap.posture)},
                             {"enabled", snap.enabled},
                             {"stores", std::move(stores)}},
                0);
  }
  out << "Quillmere replica — status\n" << std::string(26, '=') << "\n" << posture_line(snap.posture) << "\n";
  out << "Directory : " << shown(snap.dir) << "\n\n";
  if (snap.stores.empty()) {
    out << "There are no replica stores on disk yet.\n";
  } else {
    // Cells are escaped before they are padded, so the width is measured on the text that is
    // printed.
    out << left("Plugin", 16) << " " << right("Size", 12) << "  Path\n";
    for (const auto& s : snap.stores)
      out << left(common::escape_for_terminal(s.plugin), 16) << " " << right(std::to_string(s.size) + " B", 12)
          << "  " << shown(s.path) << "\n";
  }
  return finish(out, err, 0);
}

// ---- purge ----------------------------------------------------------------------------------

IoError listing_error(const std::string& text) { return IoError::custom(std::errc::io_error, text); }

// The store targets of `--all` in one replica directory, by file name: every
// regular file named `<stem>.db`, `-wal`, `-shm` or `-journal` with a plain
// plugin id as its stem. A missing directory has none.
std::expected<std::vector<fs::path>, IoError> all_targets_in(const fs::path& replica_dir) {
  DIR* d = ::opendir(replica_dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::vector<fs::path>{};
    return std::unexpected(IoError::from_errno(errno));
  }
  // A set, because several files belong to one store: `psa.db`, `psa.db-wal` and `psa.db-shm` all
  // become the single target `psa.db`. It also gives the order by name, which readdir does not.
  std::set<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      // Saved before closedir, which may itself change errno.
      const int rc = errno;
      ::closedir(d);
      if (rc != 0) return std::unexpected(IoError::from_errno(rc));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || !common::is_valid_utf8(name)) continue;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link named `psa.db` is not a regular file
    // here and gives no target.
    if (::lstat((replica_dir / std::string(name)).c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // gone since it was listed
      const int rc = errno;
      ::closedir(d);
      return std::unexpected(IoError::from_errno(rc));
    }
    if (!S_ISREG(st.st_mode)) continue;
    // At most one ending can match, since `psa.db-wal` does not end in `.db`. A leftover `-wal`,
    // `-shm` or `-journal` without its database still names the store, so it is not overlooked.
    for (std::string_view ending : {".db", ".db-wal", ".db-shm", ".db-journal"}) {
      if (!name.ends_with(ending)) continue;
      const std::string_view stem = name.substr(0, name.size() - ending.size());
      // The stem must pass the same test as `--plugin`: `.db` has an empty stem and `a.b.db` a dot
      // in it, so neither becomes a target.
      if (is_plugin_id(stem)) names.insert(std::string(stem) + ".db");
      break;
    }
  }
  std::vector<fs::path> targets;
  for (const auto& n : names) targets.push_back(replica_dir / n);
  return targets;
}

// Lists database paths only; the sibling files are left to the store calls that take these paths.
// Any directory that cannot be listed fails the whole call, so no partial list is returned.
std::expected<std::vector<fs::path>, IoError> purge_targets(const ReplicaPurgeArgs& a, const fs::path& config_dir) {
  auto dirs = replica::replica_posture::replica_dirs(config_dir);
  if (!dirs) return std::unexpected(listing_error(dirs.error()));
  std::vector<fs::path> targets;
  if (a.plugin) {
    // Added without looking at the disk, so purging a plugin that has no store still yields a line
    // saying so. The loop starts at index 1 and adds a path in each further directory that stat
    // can reach.
    targets.push_back(quillmere::replica::store_path(config_dir, *a.plugin));
    for (std::size_t i = 1; i < dirs->size(); ++i) {
      struct stat st {};
      if (::stat((*dirs)[i].c_str(), &st) == 0) targets.push_back((*dirs)[i] / (*a.plugin + ".db"));
    }
    return targets;
  }
  // Targets keep the order of the directories and are sorted by name within each one.
  for (const auto& dir : *dirs) {
    auto found = all_targets_in(dir);
    if (!found) return std::unexpected(found.error());
    targets.insert(targets.end(), found->begin(), found->end());
  }
  return targets;
}

// Arguments are checked first, then consent is obtained, and only then are the stores listed, so
// the list reflects the disk after the answer. A refusal exits with 2, while an answer that
// declines is a normal outcome and exits with 0.
Result run_purge(const ReplicaPurgeArgs& a, bool as_json, const fs::path& config_dir, bool interactive,
                 std::istream& input, std::ostream& out, std::ostream& err) {
  if (!a.plugin && !a.all) return report_error("specify one of --plugin <id> or --all", as_json, out, err);
  if (a.plugin && a.all) return report_error("--plugin and --all are mutually exclusive; choose one", as_json, out, err);
  // Only the form of the id is tested, not the list of replica-capable plugins that the config
  // commands use. A store left by a plugin outside that list can therefore still be named here.
  if (a.plugin && !is_plugin_id(*a.plugin))
    return report_error(
        "invalid --plugin id: use a plugin identifier (lowercase letters, digits, `_` or `-`) — not a path", as_json,
        out, err);
  const std::string scope = a.plugin ? *a.plugin : "all plugins";
  // Unlike report_error, this adds an `error` class word, which lets a script tell a missing
  // confirmation from a locked store without reading the message.
  auto refuse = [&](std::string_view cls, const std::string& message) {
    if (as_json)
      return emit(out, err, json::object{{"error", cls}, {"message", message}, {"status", "error"}}, 2);
    line(err, "quillmere replica purge: " + message);
    return finish(out, err, 2);
  };

  if (!a.yes) {
    if (!interactive)
      return refuse(kConfirmationRequired,
                    "Refusing to purge without confirmation in a non-interactive shell (no TTY). Re-run "
                    "interactively, or pass --yes if you are scripting this deliberately.");
    // The prompt goes to `err` so that `out` carries nothing but the result, which matters with
    // `--json`. It is flushed, and the stream checked, before waiting for an answer the user might
    // otherwise never have been asked for.
    err << "Delete the local replica cache for " << scope << "? Stores rebuild from the vendor. [y/N] " << std::flush;
    if (!err) return std::unexpected(IoError::from_errno(errno ? errno : EIO));
    std::string answer;
    if (!std::getline(input, answer)) {
      // Only a real read error is a failure; plain end of input also makes getline fail but leaves
      // `bad` unset. A final "y" without a newline is still read as an answer.
      if (input.bad()) return std::unexpected(IoError::from_errno(errno ? errno : EIO));
      answer.clear();  // end of input declines
    }
    // " YES " is trimmed and lowered to "yes" and accepts. Anything else declines, an empty line
    // included, matching the capital N of the prompt.
    const std::string word = common::ascii_lower(common::trim_unicode_ws(answer));
    if (word != "y" && word != "yes") {
      if (as_json) return emit(out, err, json::object{{"status", "cancelled"}}, 0);
      out << "quillmere replica purge: cancelled — nothing changed.\n";
      return finish(out, err, 0);
    }
  }

  auto targets = purge_targets(a, config_dir);
  if (!targets) return std::unexpected(targets.error());
  // With `--json` an empty list goes on to the common report, so a script gets the same object
  // shape whether or not stores exist.
  if (targets->empty() && !as_json) {
    out << "No replica stores on disk — nothing to purge.\n";
    return finish(out, err, 0);
  }

  // Every lifetime lock before anything is deleted; the holder releases them all on every path.
  auto locks = quillmere::replica::lock_stores(*targets);
  // Both lock failures return before the deletion loop, so no store is erased when even one cannot
  // be locked. `held_elsewhere` separates a store in use, where a retry makes sense, from a lock
  // that could not be taken for another reason.
  if (!locks) {
    const auto& f = locks.error();
    if (f.held_elsewhere)
      return refuse(kStoreLocked, "refusing to purge " + f.store.string() +
                                      ": the replica store is active or locked; stop the process holding it and retry");
    return refuse(kStoreLockFailed, "refusing to purge " + f.store.string() +
                                        ": could not acquire the replica lifetime lock (" + f.error.text() +
                                        "); no files were deleted");
  }
  std::uint64_t total = 0;
  json::array rows;
  for (const auto& target : *targets) {
    // Counted before the purge, since the files can no longer be counted afterwards. A store with
    // a database and a `-wal` file gives 2, and `total` sums these over all targets.
    const std::size_t count = quillmere::replica::existing_store_files(target);
    // Ends the command with the I/O error itself, not an exit status, so the summary below is
    // reached only when each target was purged.
    if (auto r = quillmere::replica::purge_store(target); !r) return std::unexpected(r.error());
    total += count;
    rows.push_back(json::object{{"files_removed", count}, {"path", target.string()}});
    if (!as_json) {
      if (count > 0)
        line(out, target.string() + " — purged (" + std::to_string(count) + " file(s) removed).");
      else
        line(out, target.string() + " — nothing to purge (no store on disk).");
    }
  }
  if (as_json)
    return emit(out, err,
                json::object{{"files_removed", total}, {"scope", scope}, {"status", "ok"}, {"targets", std::move(rows)}},
                0);
  return finish(out, err, 0);
}

// ---- config ---------------------------------------------------------------------------------

Result run_get(const fs::path& config_dir, bool as_json, std::ostream& out, std::ostream& err) {
  // The config is read before the snapshot is taken, so an unreadable config is reported and no
  // listing is printed.
  auto config = quillmere::replica::load_replica_config(config_dir);
  if (!config) return report_config_error(config.error(), as_json, out, err);
  const auto snap = replica::replica_posture::status_snapshot(config_dir);
  struct Row {
    bool enabled = true;
    std::optional<std::int64_t> ttl;
    bool store_present = false;
  };
  std::map<std::string, Row> rows;
  // Rows are the union of configured datasets and stores on disk. With `a` configured as disabled
  // at 900 seconds and only `b` on disk, `a` shows no, 900s, absent and `b` shows yes, (inherit),
  // present.
  for (const auto& [plugin, d] : config->datasets) rows[plugin] = Row{d.enabled.value_or(true), d.ttl_secs, false};
  // Indexing creates the row when the config does not mention the plugin, and Row's defaults then
  // stand for enabled with no TTL of its own.
  for (const auto& s : snap.stores) rows[s.plugin].store_present = true;

  if (as_json) {
    json::array datasets;
    for (const auto& [plugin, r] : rows)
      datasets.push_back(json::object{{"enabled", r.enabled},
                                      {"plugin", plugin},
                                      {"store_present", r.store_present},
                                      {"ttl_secs", r.ttl ? json::value(*r.ttl) : json::value(nullptr)}});
    return emit(out, err,
                json::object{{"datasets", std::move(datasets)},
                             {"default_ttl_secs",
                              config->default_ttl_secs ? json::value(*config->default_ttl_secs) : json::value(nullptr)},
                             {"dir", snap.dir.string()},
                             {"disabled_reason", reason_json(snap.posture)},
                             {"enabled", snap.enabled}},
                0);
  }
  out << "Quillmere replica — config\n" << std::string(26, '=') << "\n" << posture_line(snap.posture) << "\n";
  out << "Directory     : " << shown(snap.dir) << "\n";
  if (config->default_ttl_secs)
    out << "Default TTL   : " << *config->default_ttl_secs << "s\n";
  else
    out << "Default TTL   : (unset — per-dataset plugin policy applies)\n";
  out << "\n";
  if (rows.empty()) {
    out << "No per-dataset overrides set and no stores on disk yet.\n";
  } else {
    out << left("Plugin", 16) << " " << left("Enabled", 8) << " " << right("TTL", 10) << "  Store\n";
    for (const auto& [plugin, r] : rows)
      out << left(common::escape_for_terminal(plugin), 16) << " " << left(r.enabled ? "yes" : "no", 8) << " "
          << right(r.ttl ? std::to_string(*r.ttl) + "s" : "(inherit)", 10) << "  "
          << (r.store_present ? "present" : "absent") << "\n";
  }
  return finish(out, err, 0);
}

Result run_set_ttl(const SetTtlArgs& a, const fs::path& config_dir, bool as_json, std::ostream& out,
                   std::ostream& err) {
  // The duration and the plugin id are both checked before the edit starts, so a bad argument
  // never reaches the stored config. `15m` is reported as `ttl_secs` 900.
  auto seconds = replica::replica_config::parse_duration(a.ttl);
  if (!seconds) return report_config_error(seconds.error(), as_json, out, err);
  if (a.plugin)
    if (auto ok = check_replica_plugin_id(*a.plugin); !ok) return report_config_error(ok.error(), as_json, out, err);
  // The lambda makes one change, to the named dataset or to the default, never both.
  auto edited = replica::replica_config::edit_replica_config(config_dir, [&](quillmere::replica::ReplicaConfig& c) {
    if (a.plugin)
      quillmere::replica::set_dataset_ttl(c, *a.plugin, *seconds);
    else
      c.default_ttl_secs = *seconds;
  });
  if (!edited) return report_config_error(edited.error(), as_json, out, err);
  if (as_json) {
    json::object o{{"note", kNoteConfig}, {"scope", a.plugin ? "plugin" : "default"}, {"status", "ok"},
                   {"ttl_secs", *seconds}};
    if (a.plugin) o["plugin"] = *a.plugin;
    return emit(out, err, o, 0);
  }
  // The plugin id is printed without escaping because check_replica_plugin_id has already limited
  // its characters.
  if (a.plugin)
    out << "Set " << *a.plugin << " dataset TTL to " << *seconds << "s — " << kNoteConfig << ".\n";
  else
    out << "Set the global default replica TTL to " << *seconds << "s — " << kNoteConfig << ".\n";
  return finish(out, err, 0);
}

// Takes the toggle record, as the parser stores `--plugin` for `clear-ttl` there. Clearing a
// default that is not set changes nothing and is still reported as cleared, so the command can be
// repeated.
Result run_clear_ttl(const DatasetToggleArgs& a, const fs::path& config_dir, bool as_json, std::ostream& out,
                     std::ostream& err) {
  if (a.plugin)
    if (auto ok = check_replica_plugin_id(*a.plugin); !ok) return report_config_error(ok.error(), as_json, out, err);
  auto edited = replica::replica_config::edit_replica_config(config_dir, [&](quillmere::replica::ReplicaConfig& c) {
    if (a.plugin)
      quillmere::replica::clear_dataset_ttl(c, *a.plugin);
    else
      c.default_ttl_secs.reset();
  });
  if (!edited) return report_config_error(edited.error(), as_json, out, err);
  // `ttl_secs` is an explicit null, so the key is there after both `set-ttl` and `clear-ttl`.
  if (as_json) {
    json::object o{{"note", kNoteConfig}, {"operation", "cleared"}, {"scope", a.plugin ? "plugin" : "default"},
                   {"status", "ok"}, {"ttl_secs", nullptr}};
    if (a.plugin) o["plugin"] = *a.plugin;
    return emit(out, err, o, 0);
  }
  if (a.plugin)
    out << "Cleared the " << *a.plugin << " dataset TTL override (it now inherits the default or plugin policy) — "
        << kNoteConfig << ".\n";
  else
    out << "Cleared the global default replica TTL override (datasets now inherit their plugin policy unless "
           "overridden) — "
        << kNoteConfig << ".\n";
  return finish(out, err, 0);
}

}  // namespace

// Form is tested before membership, which gives two distinct errors: `PSA` is InvalidPluginId,
// while a well-formed id missing from the list is NotReplicaCapable.
std::expected<void, ReplicaConfigError> check_replica_plugin_id(std::string_view id) {
  if (!is_plugin_id(id))
    return std::unexpected(ReplicaConfigError{ReplicaConfigError::Kind::InvalidPluginId, std::string(id), {}, {}, {}});
  for (auto capable : quillmere::replica::kReplicaCapablePlugins)
    if (id == capable) return {};
  return std::unexpected(ReplicaConfigError{ReplicaConfigError::Kind::NotReplicaCapable, std::string(id), {}, {}, {}});
}

// For errors in how the command was called, hence the fixed status 2. The human form goes through
// `line`, because a message may quote what the user typed.
Result report_error(std::string_view message, bool json, std::ostream& out, std::ostream& err) {
  if (json) return emit(out, err, json::object{{"message", message}, {"status", "error"}}, 2);
  line(err, "quillmere replica: " + std::string(message));
  return finish(out, err, 2);
}

// The exit status tells a caller whose turn it is: 2 for an argument to correct, 1 for a failure
// that is not about the arguments.
Result report_config_error(const ReplicaConfigError& error, bool json, std::ostream& out, std::ostream& err) {
  const int status = error.is_argument_error() ? 2 : 1;
  if (json) return emit(out, err, json::object{{"message", error.text()}, {"status", "error"}}, status);
  line(err, "quillmere replica config: " + error.text());
  return finish(out, err, status);
}

// Writes to one of two places. Without a plugin it sets the global switch and leaves the
// per-dataset flags alone; with one it edits only that dataset's flag. Neither path calls the
// purge functions.
Result toggle_dataset(const std::optional<std::string>& plugin, bool enable, const fs::path& config_dir, bool as_json,
                      std::ostream& out, std::ostream& err) {
  const std::string_view verb = enable ? "Enabled" : "Disabled";
  if (!plugin) {
    // The global kill-switch lives in settings.toml; replica.toml is not read.
    if (auto r = settings::set_replica_switch(config_dir, enable ? "on" : "off"); !r) {
      // A settings failure exits with 2 here, whatever its cause, and does not pass through
      // report_config_error.
      if (as_json) return emit(out, err, json::object{{"message", r.error().text()}, {"status", "error"}}, 2);
      line(err, "quillmere replica config: " + r.error().text());
      return finish(out, err, 2);
    }
    if (as_json)
      return emit(out, err, json::object{{"enabled", enable}, {"note", kNoteSwitch}, {"scope", "global"}, {"status", "ok"}},
                  0);
    out << verb << " the replica cache globally — " << kNoteSwitch << ".\n";
    return finish(out, err, 0);
  }
  if (auto ok = check_replica_plugin_id(*plugin); !ok) return report_config_error(ok.error(), as_json, out, err);
  auto edited = replica::replica_config::edit_replica_config(
      config_dir, [&](quillmere::replica::ReplicaConfig& c) { quillmere::replica::set_dataset_enabled(c, *plugin, enable); });
  if (!edited) return report_config_error(edited.error(), as_json, out, err);
  if (as_json)
    return emit(out, err,
                json::object{{"enabled", enable}, {"note", kNoteConfig}, {"plugin", *plugin}, {"scope", "plugin"},
                             {"status", "ok"}},
                0);
  // Names the purge command for this configuration directory, since disabling alone does not free
  // the disk space.
  out << verb << " the " << *plugin << " dataset — " << kNoteConfig
      << ". Store on disk left intact (use `" << command_in(config_dir, "replica purge") << "` to erase).\n";
  return finish(out, err, 0);
}

Result replica_config_cmd(const ReplicaConfigArgs& command, const fs::path& config_dir, bool json, std::ostream& out,
                          std::ostream& err) {
  switch (command.command) {
    case ReplicaConfigCommand::Get: return run_get(config_dir, json, out, err);
    case ReplicaConfigCommand::SetTtl: return run_set_ttl(command.set_ttl, config_dir, json, out, err);
    case ReplicaConfigCommand::ClearTtl: return run_clear_ttl(command.toggle, config_dir, json, out, err);
    case ReplicaConfigCommand::Enable: return toggle_dataset(command.toggle.plugin, true, config_dir, json, out, err);
    case ReplicaConfigCommand::Disable: return toggle_dataset(command.toggle.plugin, false, config_dir, json, out, err);
  }
  return finish(out, err, 2);
}

// Streams, input and the interactive flag are all parameters, so the whole command can run against
// string streams without a terminal. Only purge uses `interactive` and `input`.
Result run_replica(const ReplicaArgs& args, const fs::path& config_dir, bool interactive, std::istream& input,
                   std::ostream& out, std::ostream& err) {
  switch (args.command) {
    case ReplicaCommand::Status: return run_status(args.json, config_dir, out, err);
    case ReplicaCommand::Purge: return run_purge(args.purge, args.json, config_dir, interactive, input, out, err);
    case ReplicaCommand::Config: return replica_config_cmd(args.config, config_dir, args.json, out, err);
  }
  // A value that matches no case writes nothing and gives the usage status 2.
  return finish(out, err, 2);
}

// Binds the command to the process: answers come from standard input, the rest from `env`.
cli::Outcome run(const ReplicaArgs& args, cli::RunEnv& env) {
  return run_replica(args, env.config_dir(), env.interactive(), std::cin, env.out, env.err);
}

}  // namespace quillmere::host::replica::replica_cli

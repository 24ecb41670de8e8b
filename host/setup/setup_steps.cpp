// The headless steps of `setup --step <n>`: each composes other commands'
// runners with their output captured in memory and gives one JSON object.
#include <sstream>
#include <fstream>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "common/json_pretty.hpp"
#include "common/text.hpp"
#include "host/artifact_key.hpp"
#include "host/atomic_file.hpp"
#include "host/approval/cli/approval_entry.hpp"
#include "host/connect/connect_cli.hpp"
#include "host/setup/setup_cli.hpp"
#include "host/context/skills.hpp"
#include "host/plugins/store/store.hpp"
#include "host/plugins/store/store_cli.hpp"
#include "host/profile/profile.hpp"

namespace quillmere::host::setup::setup_cli {

namespace json = boost::json;

namespace {

// Runs each numbered setup step without asking questions and returns a status with one JSON
// object. Steps that wrap another command hand it string streams, then shape_verb_output turns the
// captured text into JSON for the step's object. Nothing is carried from one step to the next:
// choices come in through SetupArgs, and a change such as writing the hint file or configuring
// approval needs its consent set there. A step with nothing to do returns status 0 and says so in
// its object.
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

std::string trimmed_text(std::string_view bytes) {
  // Invalid bytes are replaced before trimming, so the result can go into a JSON string. It is
  // copied out because the trimmed text points into the local string.
  const std::string lossy = common::utf8_lossy(bytes);
  return std::string(common::trim_unicode_ws(lossy));
}

// The whole file as bytes; nothing when it cannot be opened or read.
std::optional<std::string> read_bytes(const fs::path& path, std::size_t cap) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[8192];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    // A file over the cap is treated as unreadable; no shortened content is ever returned.
    if (text.size() > cap) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return text;
}

// The string `id` of a manifest.json, when it reads as a JSON object.
std::optional<std::string> manifest_id(const fs::path& dir) {
  auto text = read_bytes(dir / "manifest.json", kMaxManifestBytes);
  // The bytes must be valid UTF-8 before parsing, since the id is copied into step output.
  if (!text || !common::is_valid_utf8(*text)) return std::nullopt;
  std::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* id = v.get_object().if_contains("id");
  if (!id || !id->is_string()) return std::nullopt;
  return std::string(id->get_string());
}

// The error_code forms here and in is_regular make a path that cannot be examined answer false
// instead of throwing.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The immediate entries of a directory in listing order; nothing when it
// cannot be listed. Entries that cannot be read are skipped.
std::optional<std::vector<fs::path>> list_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // Only a directory that cannot be opened gives nothing; a failure part way ends the listing with
  // the entries gathered so far.
  if (ec) return std::nullopt;
  std::vector<fs::path> entries;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  return entries;
}

// Holds both output streams of one command run. shaped must be called after the command has
// returned, as it reads whatever has been written by then.
struct Captured {
  std::ostringstream out;
  std::ostringstream err;
  json::value shaped() const { return shape_verb_output(out.str(), err.str()); }
};

// Runs one `plugin` subcommand in this process; an error counts as status 1.
std::pair<int, json::value> run_plugin(const plugins::store::store_cli::PluginCommand& command, const fs::path& config_dir) {
  Captured c;
  auto r = plugins::store::store_cli::run_plugin_command(command, config_dir, c.out, c.err);
  // The value is shaped on errors too. A command that fails without output gives status 1 and
  // {"raw_stdout": ""}.
  return {r ? *r : 1, c.shaped()};
}

json::value empty_array() { return json::array(); }

}  // namespace

std::string step_line(const StepOutcome& outcome) { return common::to_sorted_compact_json(outcome.value); }

// Output that is one JSON document is kept as it is; other text is wrapped. For example out
// "hello" with err "warn" gives {"raw_stdout":"hello","stderr":"warn"}.
json::value shape_verb_output(std::string_view out, std::string_view err) {
  const std::string text = trimmed_text(out);
  std::error_code ec;
  json::value result = json::parse(text, ec);
  if (ec) {
    json::object o;
    o["raw_stdout"] = text;
    result = std::move(o);
  }
  // Only an object has room for the error text, so with an array or a plain value on standard
  // output it is dropped. An existing stderr member is overwritten.
  if (result.is_object()) {
    const std::string err_text = trimmed_text(err);
    if (!err_text.empty()) result.get_object()["stderr"] = err_text;
  }
  return result;
}

// Matches on the id inside each manifest and not on the directory's name. If two directories carry
// the same id, the first in listing order wins, and that order is not defined by the filesystem
// library.
std::optional<fs::path> find_staged_artifact_dir(const SetupArgs& args, std::string_view plugin_id) {
  if (!args.artifacts) return std::nullopt;
  auto entries = list_entries(*args.artifacts);
  if (!entries) return std::nullopt;
  for (const auto& entry : *entries) {
    if (!is_dir(entry)) continue;
    if (auto id = manifest_id(entry); id && *id == plugin_id) return entry;
  }
  return std::nullopt;
}

// Only reports the choice. The later steps read args.offline themselves, so the caller has to set
// it there as well.
StepOutcome mode_step(bool offline) {
  json::object o;
  o["mode"] = offline ? "offline" : "online";
  o["step"] = 1;
  return {0, std::move(o)};
}

StepOutcome catalog_step(const fs::path& config_dir, const SetupArgs& args, const CatalogRunner& catalog) {
  json::object o;
  o["step"] = 3;
  if (!args.offline) {
    Captured c;
    // An empty catalog runner falls back to the registry listing of the plugin store, so a caller
    // can supply its own source without changing this step.
    auto r = catalog ? catalog(args.registry, c.out, c.err)
                     : plugins::store::store_cli::show_registry(config_dir, args.registry, true, c.out, c.err);
    // This object has no mode, plugins or skills, so readers have to cope with their absence;
    // show_selection does.
    if (!r) {
      o["error"] = kIoError;
      o["message"] = r.error().text();
      return {1, std::move(o)};
    }
    const json::value shaped = c.shaped();
    // Output that is not an object, or lacks the key, gives an empty array, so both lists are
    // present whenever the runner returned a status.
    auto member = [&](std::string_view key) -> json::value {
      if (!shaped.is_object()) return empty_array();
      const auto* v = shaped.get_object().if_contains(key);
      return v ? *v : empty_array();
    };
    o["mode"] = "online";
    o["plugins"] = member("plugins");
    o["skills_not_yet_installable"] = member("skills");
    return {*r, std::move(o)};
  }
  o["mode"] = "offline";
  // Having no artifacts directory is a normal offline state, so it gives status 0 and a hint.
  if (!args.artifacts) {
    o["artifacts_found"] = json::array();
    o["hint"] = "Use the signed installer, or transport a signed artifact set here.";
    o["note"] = "No staged artifacts were found in the offline directory.";
    return {0, std::move(o)};
  }
  json::array found;
  // A directory that cannot be listed gives an empty list and status 0.
  if (auto entries = list_entries(*args.artifacts)) {
    for (const auto& entry : *entries) {
      // Both files have to be present for a directory to be offered. Their presence is all that is
      // tested here; the signature is not read.
      if (!is_dir(entry) || !is_regular(entry / "manifest.json") || !is_regular(entry / "manifest.json.sig")) continue;
      json::object a;
      a["dir"] = entry.string();
      // A directory whose manifest gives no id is still listed, with null. The walk shows it as
      // "?" and does not offer it for install.
      if (auto id = manifest_id(entry))
        a["id"] = *id;
      else
        a["id"] = nullptr;
      a["kind"] = "plugin";
      found.emplace_back(std::move(a));
    }
  }
  o["artifacts_found"] = std::move(found);
  return {0, std::move(o)};
}

StepOutcome install_selected_step(const SetupArgs& args, const fs::path& config_dir) {
  json::object o;
  o["step"] = 4;
  if (args.select.empty()) {
    o["action"] = "none";
    o["results"] = json::array();
    return {0, std::move(o)};
  }
  // Each id is tried whatever happened to the ones before it, and the highest status is kept: 0,
  // 2, 1 gives 2.
  int status = 0;
  json::array results;
  for (const auto& id : args.select) {
    plugins::store::store_cli::PluginCommand command;
    command.kind = plugins::store::store_cli::PluginCommand::Kind::Install;
    command.install.json = true;
    if (args.offline) {
      auto dir = find_staged_artifact_dir(args, id);
      if (!dir) {
        json::object entry;
        entry["id"] = id;
        entry["message"] = "no staged artifact directory found for this id";
        entry["ok"] = false;
        results.emplace_back(std::move(entry));
        status = std::max(status, 1);
        continue;
      }
      command.install.dir = dir->string();
    } else {
      // For a registry install the dir field carries the plugin id, and from_registry tells the
      // command to read it that way.
      command.install.dir = id;
      command.install.from_registry = true;
      command.install.registry = args.registry;
    }
    auto [st, shaped] = run_plugin(command, config_dir);
    json::object entry;
    entry["id"] = id;
    entry["ok"] = st == 0;
    entry["result"] = std::move(shaped);
    results.emplace_back(std::move(entry));
    status = std::max(status, st);
  }
  // Set as soon as something was tried, even if all of it failed; ok in each entry and the step's
  // status tell the outcome.
  o["action"] = "installed";
  o["results"] = std::move(results);
  return {status, std::move(o)};
}

StepOutcome posture_step(const fs::path& config_dir) {
  // Without a profile there is no posture to list, and nothing has failed:
  // the step says how to make one instead of ending the run with status 2.
  if (auto selected = profile::resolve_profile(std::nullopt, config_dir);
      !selected && selected.error().kind == profile::ResolveError::Kind::NoneSelected) {
    json::object o;
    // Step objects carry English text whatever the language; show_vendor_posture prints its own
    // translation when it sees a note.
    o["note"] = text(Lang::En, Text::NoProfileYet);
    o["posture"] = nullptr;
    o["step"] = 5;
    return {0, std::move(o)};
  }
  plugins::store::store_cli::PluginCommand command;
  command.kind = plugins::store::store_cli::PluginCommand::Kind::Config;
  command.config.verb = plugins::store::store_cli::ConfigArgs::Verb::List;
  command.config.list.json = true;
  auto [st, shaped] = run_plugin(command, config_dir);
  json::object o;
  o["posture"] = std::move(shaped);
  o["step"] = 5;
  return {st, std::move(o)};
}

StepOutcome configure_step(const fs::path& config_dir, const SetupArgs& args) {
  json::object o;
  o["step"] = 6;
  {
    // The current state is always reported, also when nothing is to be configured. A failed probe
    // becomes an empty object and does not affect the status.
    approval::cli::ApprovalCommand probe;
    probe.sub = approval::cli::ApprovalCommand::Sub::status;
    probe.status.json = true;
    Captured c;
    auto r = approval::cli::run_approval_entry(probe, config_dir, c.out, c.err);
    o["probe"] = r ? c.shaped() : json::value(json::object());
  }
  if (!args.configure_approval) {
    o["action"] = "declined";
    return {0, std::move(o)};
  }
  approval::cli::ApprovalCommand configure;
  configure.sub = approval::cli::ApprovalCommand::Sub::configure;
  configure.configure.json = true;
  Captured c;
  auto r = approval::cli::run_approval_entry(configure, config_dir, c.out, c.err);
  o["action"] = "configure_attempted";
  // An error gives an empty object and status 1; a plain nonzero status keeps its shaped output.
  o["result"] = r ? c.shaped() : json::value(json::object());
  return {r ? *r : 1, std::move(o)};
}

// ---- step 7 ----

std::vector<std::string> usable_hint_jobs(const std::vector<context::skills::QuickStartHint>& hints) {
  std::vector<std::string> jobs;
  for (const auto& hint : hints) {
    // A hint without tools is dropped, as the identifiers in its job text could not be checked
    // against a list.
    if (hint.tools.empty()) continue;
    // Each job becomes one bullet line, so a line break would let the rest of its text spill out
    // of the list.
    if (hint.job.find_first_of("\r\n") != std::string::npos) continue;
    if (context::skills::scan_skill_text(hint.job)) continue;
    if (context::skills::mentions_unlisted_identifier(hint.job, hint.tools)) continue;
    jobs.push_back(hint.job);
  }
  return jobs;
}

// The block starts with the open marker and ends with the close marker and a newline.
// quick_start_step looks for the open marker to tell whether a file already has a block, so the
// marker must stay in the text.
std::string quick_start_block(const std::vector<std::string>& jobs) {
  std::string block(kHintOpenMarker);
  block += "\nQuillmere MCP tools are available. Quick-start jobs:\n";
  for (const auto& job : jobs) block += "- " + job + "\n";
  block += kHintCloseMarker;
  block += '\n';
  return block;
}

// Compares the parts between slashes and whether the path is absolute, without touching the disk.
// "/a//b/" equals "/a/b", but "a/b" does not, and "." or ".." are compared as ordinary names.
bool same_path_text(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& p) {
    const std::string& s = p.native();
    std::vector<std::string_view> out;
    std::string_view rest = s;
    while (!rest.empty()) {
      const auto cut = rest.find('/');
      const std::string_view part = rest.substr(0, cut);
      if (!part.empty()) out.push_back(part);
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
    // The parts are views into the path's own text, so both paths must live until the comparison
    // is done.
    return std::pair{!s.empty() && s.front() == '/', out};
  };
  return parts(a) == parts(b);
}

StepOutcome quick_start_step(const SetupArgs& args) { return quick_start_step(args, context::skills::quick_start_hints()); }

StepOutcome quick_start_step(const SetupArgs& args, const std::vector<context::skills::QuickStartHint>& hints) {
  const fs::path candidate = default_hint_path(args.hints_path);
  json::object o;
  // Set before the first return, so every outcome names the file it is about.
  o["path"] = candidate.string();
  o["step"] = 7;
  const auto jobs = usable_hint_jobs(hints);
  if (jobs.empty()) {
    o["action"] = "no_hints_available";
    return {0, std::move(o)};
  }
  // Consent counts only for this very path: naming another file in write_hint leaves the step
  // declined.
  const bool consent = std::any_of(args.write_hint.begin(), args.write_hint.end(),
                                   [&](const std::string& p) { return same_path_text(p, candidate); });
  if (!consent) {
    o["action"] = "declined";
    return {0, std::move(o)};
  }
  // Moves the result object out, so a call must be returned at once and the object not used again.
  auto failed = [&](std::string message) {
    o["action"] = "failed";
    o["message"] = std::move(message);
    return StepOutcome{2, std::move(o)};
  };

  // From here on text is the file's content and hides the function of the same name.
  std::string text;
  {
    std::error_code ec;
    const bool exists = fs::exists(candidate, ec);
    // A missing file is no error here: the text stays empty and a new file is written. An error
    // means the path could not be examined.
    if (ec) return failed(ec.message());
    if (exists) {
      std::ifstream in(candidate, std::ios::binary);
      if (!in) return failed("could not read " + candidate.string() + ": " + IoError::from_errno(errno).text());
      std::ostringstream buf;
      // An empty file inserts nothing, which marks only buf as failed; the text is then empty.
      buf << in.rdbuf();
      if (in.bad()) return failed("could not read " + candidate.string());
      text = buf.str();
      // Refused instead of rewritten, so a file in another encoding stays as it is.
      if (!common::is_valid_utf8(text)) return failed("stream did not contain valid UTF-8");
    }
  }
  // A file that already holds a block is left alone and still reported as written, so running the
  // step again does not add a second one.
  if (text.find(kHintOpenMarker) == std::string::npos) {
    // Puts the marker on a line of its own: "abc" becomes "abc", a newline, then the block.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += quick_start_block(jobs);
    // A temporary file beside the target, renamed over it: the operator's
    // file is never left cut short. A symbolic link stays a link; the file it
    // leads to is replaced.
    const fs::path target = connect::connect_cli::resolved_write_path(candidate);
    if (auto w = atomic_file::write_atomic(target, text, atomic_file::NewFileMode::Umask); !w)
      return failed(w.error().text());
  }
  o["action"] = "written";
  return {0, std::move(o)};
}

StepOutcome connect_step(const fs::path& config_dir, const fs::path& host_executable, const SetupArgs& args) {
  const connect::connect_cli::ClientEnv env = connect::connect_cli::client_env_paths();
  json::object o;
  o["step"] = 8;
  // Without a client this only lists what was found and registers nothing. The status is 0 even if
  // the listing cannot be parsed; detected is then an empty object.
  if (!args.client) {
    std::ostringstream listing;
    (void)connect::connect_cli::list(true, host_executable, env, std::nullopt, listing);
    std::error_code ec;
    json::value detected = json::parse(trimmed_text(listing.str()), ec);
    o["action"] = "probed_only";
    o["detected"] = ec ? json::value(json::object()) : std::move(detected);
    return {0, std::move(o)};
  }
  // An empty input stream: a question asked by connect meets end of input at once and cannot hold
  // up the run.
  std::istringstream none;
  Captured c;
  auto r = connect::connect_cli::connect(*args.client, true, true, config_dir, host_executable, env, false, none, c.out, c.err,
                                std::nullopt, std::nullopt, false);
  const int status = r ? *r : 1;
  // Only a registration that was written is reported as one.
  o["action"] = status == 0 ? "registered" : "failed";
  o["client"] = *args.client;
  o["result"] = c.shaped();
  return {status, std::move(o)};
}

// Steps without an entry, such as 1 and 9, give an empty string, and report_failures then leaves
// out the second line.
std::string step_next_action(int step, Lang lang) {
  switch (step) {
    case 3: return text(lang, Text::NextCatalog);
    case 4: return text(lang, Text::RetryHint);
    case 5: return text(lang, Text::NextPosture);
    case 6: return text(lang, Text::NextApproval);
    case 7: return text(lang, Text::NextHints);
    case 8: return text(lang, Text::NextConnect);
    default: return {};
  }
}

StepOutcome summary_step(const fs::path& config_dir) {
  json::array installed;
  for (const auto& plugin : plugins::store::inventory(config_dir / "store", artifact_key::trusted_artifact_keys())) {
    json::object entry;
    entry["enabled"] = plugin.enabled;
    entry["id"] = plugin.id;
    // A plugin without an active version is still listed, with a null version, which the walk
    // prints as "?".
    if (plugin.active)
      entry["version"] = *plugin.active;
    else
      entry["version"] = nullptr;
    installed.emplace_back(std::move(entry));
  }
  json::object o;
  o["doctor_pointer"] = text(Lang::En, Text::DoctorPointer);
  o["installed"] = std::move(installed);
  o["step"] = 9;
  return {0, std::move(o)};
}

}  // namespace quillmere::host::setup::setup_cli

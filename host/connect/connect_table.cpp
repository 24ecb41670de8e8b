// The client table, the environment snapshot, the errors and the host's entry.
#include <sys/stat.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ostream>

#include "common/text.hpp"
#include "host/command_hint.hpp"
#include "host/connect/connect_cli.hpp"
#include "host/secrets/install_secrets.hpp"
#include "host/profile/profile.hpp"
#include "host/settings.hpp"

namespace quillmere::host::connect::connect_cli {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace rec = common::record;

// ---- the table ---------------------------------------------------------------------------------

namespace {

using P = DetectProbe;
// The three templates are in the order macOS, Windows, Linux, and the last field is a program
// name. A Path probe leaves the program empty and a Program probe leaves the templates empty;
// detect_adapters reads only the fields that belong to the kind.
constexpr P kLmStudioProbes[] = {{P::Kind::Path, "{HOME}/.lmstudio", "{HOME}/.lmstudio", "{HOME}/.lmstudio", {}}};
constexpr P kCursorProbes[] = {{P::Kind::Path, "{HOME}/.cursor", "{HOME}/.cursor", "{HOME}/.cursor", {}}};
constexpr P kWindsurfProbes[] = {
    {P::Kind::Path, "{HOME}/.codeium/windsurf", "{HOME}/.codeium/windsurf", "{HOME}/.codeium/windsurf", {}}};
constexpr P kClaudeCodeProbes[] = {{P::Kind::Program, {}, {}, {}, "claude"}};
constexpr P kVscodeProbes[] = {{P::Kind::Program, {}, {}, {}, "code"}};
// Either probe is enough: the folder shows that the client has run for this user, the program that
// it is installed but perhaps not yet started.
constexpr P kCodexProbes[] = {{P::Kind::Path, "{HOME}/.codex", "{HOME}/.codex", "{HOME}/.codex", {}},
                              {P::Kind::Program, {}, {}, {}, "codex"}};

// The order of the rows is the order in which clients are detected and in which their ids are
// listed in errors. The servers key varies between clients, so it has to be taken from the row. A
// row without probes is detected by its configuration file alone.
constexpr McpClientAdapter kClients[] = {
    {"claude-desktop", "Claude Desktop", "{HOME}/Library/Application Support/Claude/claude_desktop_config.json",
     "{APPDATA}/Claude/claude_desktop_config.json", "{HOME}/.config/Claude/claude_desktop_config.json", "mcpServers",
     {}, Format::Json},
    {"claude-code", "Claude Code", "{HOME}/.claude.json", "{HOME}/.claude.json", "{HOME}/.claude.json", "mcpServers",
     kClaudeCodeProbes, Format::Json},
    {"lm-studio", "LM Studio", "{HOME}/.lmstudio/mcp.json", "{HOME}/.lmstudio/mcp.json", "{HOME}/.lmstudio/mcp.json",
     "mcpServers", kLmStudioProbes, Format::Json},
    {"cursor", "Cursor", "{HOME}/.cursor/mcp.json", "{HOME}/.cursor/mcp.json", "{HOME}/.cursor/mcp.json", "mcpServers",
     kCursorProbes, Format::Json},
    {"windsurf", "Windsurf", "{HOME}/.codeium/windsurf/mcp_config.json", "{HOME}/.codeium/windsurf/mcp_config.json",
     "{HOME}/.codeium/windsurf/mcp_config.json", "mcpServers", kWindsurfProbes, Format::Json},
    {"vscode", "VS Code", "{HOME}/Library/Application Support/Code/User/mcp.json", "{APPDATA}/Code/User/mcp.json",
     "{HOME}/.config/Code/User/mcp.json", "servers", kVscodeProbes, Format::Json},
    {"codex", "Codex CLI", "{HOME}/.codex/config.toml", "{HOME}/.codex/config.toml", "{HOME}/.codex/config.toml",
     "mcp_servers", kCodexProbes, Format::Toml},
};

#if defined(__APPLE__)
constexpr std::string_view kPlatform = "macos";
#elif defined(_WIN32)
constexpr std::string_view kPlatform = "windows";
#elif defined(__linux__)
constexpr std::string_view kPlatform = "linux";
#else
// No template belongs to this name, so platform_template returns nothing and resolve_config_path
// reports UnsupportedPlatform with this word, unless an override path is set.
constexpr std::string_view kPlatform = "unknown";
#endif

std::optional<std::string_view> platform_template(std::string_view mac, std::string_view win, std::string_view lin) {
  if (kPlatform == "macos") return mac;
  if (kPlatform == "windows") return win;
  if (kPlatform == "linux") return lin;
  return std::nullopt;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // A value that is not valid UTF-8 is treated as unset. An empty one is kept as set, which
  // matters for QUILLMERE_CONFIG_DIR: served_config_dir reads an empty value as the working
  // directory and an unset one as the default.
  if (v == nullptr || !common::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool something_at(const fs::path& p) {
  std::error_code ec;
  // The error_code overload keeps a folder that may not be examined from throwing; it counts as
  // nothing there. Links are followed, so a link that leads nowhere counts as nothing too.
  return fs::exists(p, ec) && !ec;
}

bool program_on_path(std::string_view program, const ClientEnv& env) {
  if (!env.path) return false;
#if defined(_WIN32)
  constexpr char kSep = ';';
  constexpr std::string_view kSuffix = ".exe";
#else
  constexpr char kSep = ':';
  constexpr std::string_view kSuffix = "";
#endif
  // Walks the list without copying it: `/usr/bin::/opt/bin` gives `/usr/bin`, an empty part that
  // is skipped, and `/opt/bin`. On the last part `cut` is npos, which makes substr take all that
  // remains, and the loop ends after testing it.
  std::string_view rest = *env.path;
  while (true) {
    const auto cut = rest.find(kSep);
    const std::string_view dir = rest.substr(0, cut);
    if (!dir.empty() && something_at(fs::path(std::string(dir)) / (std::string(program) + std::string(kSuffix))))
      return true;
    if (cut == std::string_view::npos) return false;
    rest.remove_prefix(cut + 1);
  }
}

std::string ids_joined() {
  std::string out;
  for (const auto& c : kClients) {
    if (!out.empty()) out += ", ";
    out += c.id;
  }
  return out;
}

}  // namespace

// The span refers to a table with static storage, so it stays valid for the whole run.
std::span<const McpClientAdapter> client_table() { return kClients; }

// Returns a copy of the row. Its text and probes point to static data, so the copy may outlive the
// call without owning anything. An unknown id gives nothing, which the planners turn into
// UnknownClient.
std::optional<McpClientAdapter> find_adapter(std::string_view id) {
  for (const auto& c : kClients)
    if (c.id == id) return c;
  return std::nullopt;
}

// Reads the environment once into a snapshot, and the functions that take a ClientEnv work from
// that. Tests and callers can thus pass other values without touching the process environment.
ClientEnv client_env_paths() {
  ClientEnv env;
  env.home = env_text("HOME");
  // USERPROFILE is asked only when HOME is not set, so a HOME set on Windows takes precedence.
  if (!env.home) env.home = env_text("USERPROFILE");
  env.appdata = env_text("APPDATA");
  env.config_path_override = env_text("QUILLMERE_CONNECT_CONFIG_PATH");
  env.config_dir = env_text("QUILLMERE_CONFIG_DIR");
  env.path = env_text("PATH");
  return env;
}

std::string expand_template(std::string_view tmpl, const ClientEnv& env) {
  const std::string home = env.home ? *env.home : ".";
  // Without APPDATA the usual place under the home is used: with the home `C:/Users/a`,
  // `{APPDATA}/Code/User/mcp.json` becomes `C:/Users/a/AppData/Roaming/Code/User/mcp.json`.
  const std::string appdata = env.appdata ? *env.appdata : home + "/AppData/Roaming";
  auto replace_all = [](std::string s, std::string_view what, std::string_view with) {
    // The search goes on behind the inserted text. Starting again at `at` would loop forever if
    // the home directory's own name contained `{HOME}`.
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
      s.replace(at, what.size(), with);
    return s;
  };
  return replace_all(replace_all(std::string(tmpl), "{HOME}", home), "{APPDATA}", appdata);
}

std::expected<fs::path, ConnectError> resolve_config_path(const McpClientAdapter& adapter, const ClientEnv& env) {
  // The override replaces the path for whichever client is asked about and comes before the
  // platform check, so it also works where the client has no path of its own. The row's format and
  // servers key still apply to the file it names.
  if (env.config_path_override) return fs::path(*env.config_path_override);
  auto t = platform_template(adapter.macos_path, adapter.windows_path, adapter.linux_path);
  if (!t)
    return std::unexpected(
        ConnectError::make(ConnectError::Kind::UnsupportedPlatform, {std::string(adapter.id), std::string(kPlatform)}));
  return fs::path(expand_template(*t, env));
}

std::vector<DetectionRow> detect_adapters(const ClientEnv& env) {
  std::vector<DetectionRow> rows;
  for (const auto& c : kClients) {
    DetectionRow row{std::string(c.id), std::string(c.display_name), false};
    // The configuration file is the strongest sign and is tried first. With an override path set,
    // each row looks at that same file, so its existence marks all clients as detected.
    if (auto p = resolve_config_path(c, env); p && something_at(*p)) row.detected = true;
    for (const auto& probe : c.probes) {
      // One hit settles the row; without this stop a later probe that fails would overwrite the
      // true result.
      if (row.detected) break;
      if (probe.kind == DetectProbe::Kind::Path) {
        if (auto t = platform_template(probe.macos_path, probe.windows_path, probe.linux_path))
          row.detected = something_at(expand_template(*t, env));
      } else {
        row.detected = program_on_path(probe.program, env);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- errors --------------------------------------------------------------------------------------

namespace {

// One row per error kind: the code that class_name and the JSON report give, the exit status of
// the process, and the message with a `{}` for each value.
struct ErrorRow {
  std::string_view code;
  int status;
  std::string_view text;
};

// row_of uses the kind's number as the index, so the rows must follow the order of
// ConnectError::Kind. A code may occur twice, as profile_required does for two kinds with
// different messages. The values given to ConnectError::make fill the placeholders from left to
// right.
constexpr ErrorRow kErrors[] = {
    {"unknown_client", 2, "unknown MCP client adapter '{}' — known adapters: {}"},
    {"unsupported_platform", 1, "adapter '{}' has no config path for this platform ({})"},
    {"read_error", 1, "could not read {}: {}"},
    {"bad_json", 1, "{} does not contain valid JSON: {}"},
    {"bad_toml", 1, "{} does not contain valid TOML: {}"},
    {"backup_failed", 1, "could not back up {}: {}"},
    {"write_failed", 1, "could not write {}: {}"},
    {"verify_failed", 1,
     "post-write sanity check FAILED: re-reading {} did not show the expected change under '{}' — the write may be "
     "corrupt. Not claiming success. {}"},
    {"concurrent_modification", 1,
     "{} changed since it was read for this command — most likely the client itself (or another process) rewrote its "
     "config {}. Nothing was written, to avoid silently reverting that "
     "concurrent change. Re-run the command to plan against the current file."},
    {"journal_failed", 1, "could not update the rollback journal at {}: {}{}"},
    {"ephemeral_path", 2,
     "refusing to register an ephemeral binary path ({}): {}. Install quillmere so it has a stable location, then "
     "re-run connect."},
    {"invalid_profile_id", 2,
     "invalid agent profile id '{}': must match the profile slug shape          ([a-z0-9][a-z0-9-]{0,31}). Fix the "
     "id, or create the profile with          `quillmere profile create <id>` before the client spawns serve."},
    {"invalid_server_name", 2,
     "invalid MCP server name '{}': must start with a letter or digit and contain only          letters, digits, "
     "hyphens, or underscores (1–64 chars)."},
    {"profile_required", 2,
     "connect requires an agent profile — every registered MCP client entry must launch `serve --profile <id>`. Pass "
     "`--profile <id>`. List instances with `quillmere profile list`.{}"},
    {"foreign_entry", 1,
     "refusing to {} the MCP server entry '{}' in {}: it doesn't look like a Quillmere-managed entry (unrecognized "
     "command/args shape), and touching an unrelated client's entry would be data loss. Re-run with --force if you "
     "are certain this entry should be {}, or choose a different --name."},
    {"profile_not_runnable", 2, "profile {} is not runnable for connect: {}"},
    {"client_folder_locked", 1, "{}"},
    {"profile_required", 2,
     "{} holds more than one Quillmere entry: {}. Pass `--profile <id>` (or `--name <name>`) to say which one to remove "
     "(`quillmere connect --list` shows them)."},
    {"unsupported_toml_form", 1, "{} cannot be edited in place: {}. Nothing was written."},
};
// Catches a kind that was added without a row, or a row without a kind. It compares only the
// counts, so two rows in the wrong order still compile.
static_assert(std::size(kErrors) == ConnectError::kKinds);

const ErrorRow& row_of(ConnectError::Kind k) { return kErrors[static_cast<int>(k)]; }

}  // namespace

std::string ConnectError::text() const {
  const std::string_view t = row_of(kind).text;
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // "{0,31}" in the profile text is literal; only "{}" is a placeholder.
    if (t[i] == '{' && i + 1 < t.size() && t[i + 1] == '}') {
      // A placeholder without a value becomes empty text, and values left over are ignored. The
      // scan runs over the template and not over the output, so a `{}` inside a path that was
      // filled in stays as it is.
      if (next < values.size()) out += values[next];
      ++next;
      ++i;
      continue;
    }
    out += t[i];
  }
  return commands_named(out);
}

std::string_view ConnectError::class_name() const { return row_of(kind).code; }
int ConnectError::exit_status() const { return row_of(kind).status; }

std::expected<int, IoError> report_error(const ConnectError& error, bool as_json, std::ostream& out,
                                         std::ostream& err) {
  std::string message = error.text();
  // These hints are added here and not in the table, so text() gives the bare message and only the
  // report to the user carries the advice.
  switch (error.kind) {
    case ConnectError::Kind::BadJson:
      message += " Fix the file's JSON by hand, or restore it from a `.bak-quillmere-*` backup, then re-run connect.";
      break;
    case ConnectError::Kind::BadToml:
      message += " Fix the file's TOML by hand, or restore it from a `.bak-quillmere-*` backup, then re-run connect.";
      break;
    case ConnectError::Kind::BackupFailed: message += " Nothing was changed."; break;
    default: break;
  }
  // The JSON report goes to the normal output, where a calling program reads its result, and plain
  // text goes to the error stream.
  std::ostream& to = as_json ? out : err;
  if (as_json) {
    connect::client_json::Object o{{"error", std::string(error.class_name())}, {"message", message}, {"status", "error"}};
    to << connect::client_json::compact(o) << '\n';
  } else {
    to << message << '\n';
  }
  // Flushing first makes a failed write show in the stream state while it can still be reported.
  // errno may be 0 when a stream fails for a reason of its own, so EIO stands in for it.
  to.flush();
  if (!to) return std::unexpected(IoError::from_errno(errno ? errno : EIO));
  return error.exit_status();
}

// ---- the entry --------------------------------------------------------------------------------------

bool is_profile_slug(std::string_view id) {
  // Accepts 1 to 32 characters, and the empty test has to come before front() is read. `work-2`
  // passes; `-work` fails on its first character and `Work` on its capital.
  if (id.empty() || id.size() > 32) return false;
  auto lower_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_digit(id.front())) return false;
  return std::all_of(id.begin() + 1, id.end(), [&](char c) { return lower_digit(c) || c == '-'; });
}

// A given name wins over the profile and is used as it stands once it passes the check; otherwise
// the name follows from the profile. plan_register and plan_remove both go through here, so they
// arrive at the same entry.
std::expected<std::string, ConnectError> server_name(const std::optional<std::string>& profile,
                                                     const std::optional<std::string>& name) {
  if (name) {
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    const std::string& n = *name;
    const bool ok = !n.empty() && n.size() <= 64 && alnum(n.front()) &&
                    std::all_of(n.begin() + 1, n.end(), [&](char c) { return alnum(c) || c == '_' || c == '-'; });
    if (!ok) return std::unexpected(ConnectError::make(ConnectError::Kind::InvalidServerName, {n}));
    return n;
  }
  // Needs no check when the profile is a valid slug: the prefix has 10 characters and a slug at
  // most 32, so the longest result has 42 of the 64 allowed, and slug characters are all valid in
  // a name.
  return profile ? "quillmere-" + *profile : std::string("quillmere");
}

// Finds the profile an entry is to launch: the given one, or else the default from the settings. A
// profile that exists must also be loadable and runnable, so that no entry is written that fails
// when the client starts it.
std::expected<std::string, ConnectError> require_profile(const std::optional<std::string>& profile,
                                                         const fs::path& config_dir) {
  std::string id;
  if (profile) {
    if (!is_profile_slug(*profile))
      return std::unexpected(ConnectError::make(ConnectError::Kind::InvalidProfileId, {*profile}));
    id = *profile;
  } else {
    auto s = settings::load_settings(config_dir);
    if (!s)
      return std::unexpected(ConnectError::make(ConnectError::Kind::ProfileRequired,
                                                {" (could not read settings: " + s.error().text() + ")"}));
    // The empty value fills the last placeholder of the message, which otherwise carries the
    // reason the settings could not be read.
    if (!s->default_profile) return std::unexpected(ConnectError::make(ConnectError::Kind::ProfileRequired, {""}));
    id = *s->default_profile;
  }
  auto store = profile::ProfileStore::open(config_dir, false);
  // A profile that does not exist yet is accepted, as it can be created before the client starts
  // the server. A store that cannot be opened is treated in the same way, and only the runnable
  // checks below are left out.
  if (!store || !store->exists(id)) return id;
  auto loaded = store->load(id);
  if (!loaded)
    return std::unexpected(ConnectError::make(ConnectError::Kind::ProfileNotRunnable, {id, loaded.error().text()}));
  if (auto gate = profile::check_runnable(*loaded, config_dir); !gate)
    return std::unexpected(ConnectError::make(ConnectError::Kind::ProfileNotRunnable,
                                              {id, profile::ResolveError::not_runnable(gate.error()).text()}));
  return id;
}

namespace {

// `dir` with its "." and ".." steps taken lexically and without a trailing
// separator: the form entries are written in and compared by.
fs::path normal_dir(const fs::path& dir) {
  fs::path p = dir.lexically_normal();
  // `/a/b/../c/` becomes `/a/c/`, whose empty file name marks the trailing separator, and then
  // `/a/c`. The first condition leaves a bare root alone, because its separator is the path
  // itself.
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

// `dir` as the system resolves it: links and ".." steps taken in the part
// that exists, the rest lexically, without a trailing separator. The lexical
// form when it cannot be resolved (a part that cannot be examined).
fs::path physical_dir(const fs::path& dir) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(dir, ec);
  return normal_dir(ec ? dir : resolved);
}

// The directory a run without QUILLMERE_CONFIG_DIR uses, and an entry that
// names none: `.quillmere` under the home.
fs::path default_config_dir(const ClientEnv& env) { return fs::path(env.home.value_or(".")) / ".quillmere"; }

}  // namespace

// Gives the directory that goes into an entry. The result is absolute unless the working directory
// was needed and could not be found; served_config_dir_known looks for exactly that case.
std::string served_config_dir(const ClientEnv& env) {
  // A relative directory (an empty one included) is this run's working
  // directory's, as for the run itself; the client starts the server from a
  // working directory of its own, so the entry names it absolutely.
  fs::path dir = env.config_dir ? fs::path(*env.config_dir) : default_config_dir(env);
  std::error_code ec;
  if (!dir.is_absolute()) {
    const fs::path cwd = fs::current_path(ec);
    if (!ec) dir = cwd / dir;
  }
  const fs::path lexical = normal_dir(dir);
  if (!dir.is_absolute()) return lexical.string();
  // A ".." after a symbolic link leads where the link's target is, not where
  // the lexical form does (whether the directory exists yet or not): the
  // entry then names the directory the run's state goes to.
  const fs::path physical = physical_dir(dir);
  // If `link` in `/w/link/../a` points to `/x/y`, the path leads to `/x/a`, while the lexical form
  // says `/w/a`; the physical one is then written. Where both lead to the same place the lexical
  // form is kept, so the user's own links stay in the entry.
  return physical_dir(lexical) != physical ? physical.string() : lexical.string();
}

std::expected<void, ConnectError> served_config_dir_known(const ClientEnv& env) {
  // A relative result is the sign that the working directory could not be read. The rest of the
  // function only works out the message.
  if (fs::path(served_config_dir(env)).is_absolute()) return {};
  std::error_code ec;
  (void)fs::current_path(ec);
  // The directory is asked for again because served_config_dir does not hand out its error. Should
  // this second call succeed, ENOENT is reported in place of a success code.
  const IoError e = ec ? IoError::from_code(ec) : IoError::from_errno(ENOENT);
  const std::string dir = served_config_dir(env);
  const std::string given = env.config_dir.value_or("");
  const std::string why =
      given.empty() ? "QUILLMERE_CONFIG_DIR is empty, so the configuration directory is the working directory"
      : dir.empty() || dir == "."
          ? "QUILLMERE_CONFIG_DIR is " + given + ", so the configuration directory is the working directory"
          : "the configuration directory " + dir + " is relative to it";
  return std::unexpected(
      ConnectError::make(ConnectError::Kind::ReadError, {"the working directory (" + why + ")", e.text()}));
}

// Checks that the directory exists or could be created, without creating it. It runs while
// planning, so that a change is refused before the client's file is touched. Whether the directory
// can be written to is not tested here.
std::expected<void, ConnectError> config_dir_usable(const fs::path& config_dir) {
  const auto refuse = [&](const std::string& why) {
    return std::unexpected(ConnectError::make(
        ConnectError::Kind::ReadError,
        {"the configuration directory " + config_dir.string(),
         why + "; nothing was written, as the change could not be journaled there"}));
  };
  struct stat st {};
  if (::stat(config_dir.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode) ? std::expected<void, ConnectError>{} : refuse(IoError::from_errno(ENOTDIR).text());
  // Only a missing path may go on to the search below. Any other failure, such as a folder on the
  // way that may not be entered, is reported as it is.
  if (errno != ENOENT) return refuse(common::last_io_error().text());
  // Missing: it can be made when the deepest part that is there is a
  // directory, not a link that leads nowhere.
  for (fs::path p = config_dir.parent_path(); !p.empty(); p = p.parent_path()) {
    // lstat sees a link itself, even one that leads nowhere, while stat would report it as missing
    // and the search would climb past it. For `/h/new/x` with only `/h` present, `/h/new` is
    // passed over and `/h` decides.
    if (::lstat(p.c_str(), &st) != 0) {
      // The parent of a root is the root itself, so without this stop the loop would not end.
      if (p == p.parent_path()) break;
      continue;
    }
    if (::stat(p.c_str(), &st) != 0)
      return refuse("it leads through " + p.string() + ", a link to something that is not there");
    if (!S_ISDIR(st.st_mode)) return refuse(IoError::from_errno(ENOTDIR).text());
    break;
  }
  return {};
}

bool same_config_dir(const fs::path& a, const fs::path& b) {
  // Compared where they lead, not how they are spelled: "w/a" and
  // "w/link/../a" are different directories when "link" is a link.
  if (physical_dir(a) == physical_dir(b)) return true;
  // Catches one directory reached under two names that resolving does not unify, such as a
  // different case on a file system that ignores case. Both must exist, because equivalent reports
  // an error for a missing path.
  std::error_code ec;
  return fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec) && !ec;
}

bool serves_config_dir(const std::optional<std::string>& entry_dir, const std::string& ours, const ClientEnv& env) {
  // An entry that names no directory (written by hand or by an older
  // version) runs with the default one. A relative one is taken from the
  // working directory the client starts the server in, which is not known
  // here: it is not taken to be this run's.
  const fs::path theirs = entry_dir ? fs::path(*entry_dir) : default_config_dir(env);
  return theirs.is_absolute() && same_config_dir(theirs, ours);
}

// The arguments have the shape that entry_launches_host and profile_of look for: "serve" first,
// then "--profile" and its value. Changing it here without changing those would make the host
// disown its own entries. Callers run served_config_dir_known first, so that the stored directory
// is absolute.
json::object build_entry(const fs::path& host_executable, const ClientEnv& env, bool omit_type,
                         std::string_view profile) {
  json::object entry;
  entry["args"] = json::array{"serve", "--profile", json::string(profile)};
  entry["command"] = host_executable.string();
  entry["env"] = json::object{{"QUILLMERE_CONFIG_DIR", served_config_dir(env)}};
  // The planner leaves this member out for TOML clients, whose edit writes just the command,
  // arguments and environment.
  if (!omit_type) entry["type"] = "stdio";
  return entry;
}

// Builds the entry for the user to paste by hand and writes nothing, so config_dir_usable is not
// asked. No client is known here, hence the fixed `mcpServers` key and the `type` member.
std::expected<json::object, ConnectError> snippet_json(const fs::path& host_executable, const ClientEnv& env,
                                                       const fs::path& config_dir,
                                                       const std::optional<std::string>& profile,
                                                       const std::optional<std::string>& name) {
  auto id = require_profile(profile, config_dir);
  if (!id) return std::unexpected(id.error());
  if (auto known = served_config_dir_known(env); !known) return std::unexpected(known.error());
  auto n = server_name(*id, name);
  if (!n) return std::unexpected(n.error());
  json::object servers;
  servers[*n] = build_entry(host_executable, env, false, *id);
  return json::object{{"mcpServers", std::move(servers)}};
}

std::optional<std::string> ephemeral_reason(const fs::path& host_executable) {
  const std::string text = common::utf8_lossy(host_executable.string());
  if (text.find("_npx") != std::string::npos)
    return std::string("this path looks like an npm `npx` cache extraction, which is deleted between runs");
  const char* tmp = std::getenv("TMPDIR");
  const fs::path tmpdir = tmp != nullptr ? fs::path(tmp) : fs::path("/tmp");
  // With TMPDIR set to an empty text there are no parts to compare, and the loop below would match
  // every path; the check is therefore left out.
  if (tmpdir.empty()) return std::nullopt;
  // A component-wise prefix: /tmpdata is not under /tmp.
  auto it = host_executable.begin();
  for (const auto& part : tmpdir) {
    if (part.empty()) continue;  // a trailing separator
    while (it != host_executable.end() && it->empty()) ++it;
    // Both paths are walked part by part. For `/tmp/` and `/tmp/x/quillmere`, the root and `tmp`
    // agree and the empty last part is skipped, so the path is under it. An executable path that
    // ends early is not.
    if (it == host_executable.end() || *it != part) return std::nullopt;
    ++it;
  }
  return "this path is under the OS temp directory (" + tmpdir.string() + "), which is not a stable install location";
}

bool is_host_executable(const std::optional<std::string>& command) {
  if (!command || command->empty()) return false;
  const fs::path p(*command);
  std::string name = p.filename().string();
  // A path that ends in a separator or a dot has no usable file name, so the whole text is
  // compared instead, and it then fails to match.
  if (name.empty() || name == "." || name == "..") name = *command;
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Runs after the lowering of ASCII letters, so `/opt/Quillmere.EXE` ends as `quillmere`. The
  // folder plays no part: a host installed in another place is still recognised as this host.
  if (name.size() >= 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name == "quillmere" || name == "quillmere-host";
}

// Decides whether an entry may be changed without --force. The command has to name the host, and
// the arguments have to be missing, empty or begin with "serve". An entry that runs the host with
// another subcommand counts as foreign.
bool entry_launches_host(const connect::client_json::Value& entry) {
  if (!entry.is_object()) return false;
  const auto* command = entry.find("command");
  if (command == nullptr || !command->is_string() || !is_host_executable(*command->string())) return false;
  const auto* args = entry.find("args");
  if (args == nullptr) return true;
  if (!args->is_array()) return false;
  if (args->array()->empty()) return true;
  const auto& first = args->array()->front();
  return first.is_string() && *first.string() == "serve";
}

// The same rule as entry_launches_host, for a TOML node. The two must change together, or one
// client's entries would be judged differently from another's.
bool toml_entry_launches_host(const rec::Node& table) {
  if (table.kind != rec::Node::Kind::Table) return false;
  const auto* command = table.find("command");
  if (command == nullptr || command->kind != rec::Node::Kind::String || !is_host_executable(command->s)) return false;
  const auto* args = table.find("args");
  if (args == nullptr) return true;
  if (args->kind != rec::Node::Kind::Array) return false;
  if (args->items.empty()) return true;
  return args->items.front().kind == rec::Node::Kind::String && args->items.front().s == "serve";
}

namespace {

// The profile of the first "--profile" in the arguments, read as serve reads
// it: the next element, or what follows "--profile=".
template <typename Items, typename IsStr, typename Str>
std::optional<std::string> profile_of(const Items& items, IsStr is_str, Str str) {
  static constexpr std::string_view kFlag = "--profile";
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (!is_str(items[k])) continue;
    const std::string_view arg = str(items[k]);
    // A bare "--" ends the options, so a "--profile" after it is an ordinary argument and names no
    // profile.
    if (arg == "--") return std::nullopt;
    // The length test guards the index: `--profile=work` has 14 characters against the flag's 9,
    // so position 9 is its `=` and the rest is `work`. `--profiles` fails on that character. An
    // empty value ends the search without a profile.
    if (arg.size() > kFlag.size() && arg.starts_with(kFlag) && arg[kFlag.size()] == '=') {
      const std::string_view value = arg.substr(kFlag.size() + 1);
      return value.empty() ? std::nullopt : std::optional<std::string>(value);
    }
    if (arg != kFlag) continue;
    // The next element is the value whatever it looks like, even with a leading dash. A flag at
    // the end, or one followed by something other than a string, gives no profile, and no later
    // flag is tried.
    if (k + 1 < items.size() && is_str(items[k + 1])) return std::string(str(items[k + 1]));
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::vector<RegisteredEntry> json_registered_entries(const connect::client_json::Object& servers) {
  std::vector<RegisteredEntry> out;
  for (const auto& [key, entry] : servers) {
    if (!entry_launches_host(entry)) continue;
    // The command is read without a check because entry_launches_host has just proved that it is
    // there and is a string. The profile stays empty when the arguments are missing or name none.
    RegisteredEntry r{key, std::nullopt, *entry.find("command")->string(), json_config_dir(entry)};
    if (const auto* args = entry.find("args"); args && args->is_array())
      r.profile = profile_of(
          *args->array(), [](const connect::client_json::Value& v) { return v.is_string(); },
          [](const connect::client_json::Value& v) -> std::string_view { return *v.string(); });
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<RegisteredEntry> toml_registered_entries(const connect::client_toml::Document& doc,
                                                     std::string_view servers_key) {
  std::vector<RegisteredEntry> out;
  const rec::Node* servers = toml_servers_table(doc, servers_key);
  if (servers == nullptr) return out;
  // Only the keys are taken from the members. Each entry is looked up again through toml_entry,
  // the same way the planners find it.
  for (const auto& [key, ignored] : servers->members) {
    const rec::Node* entry = toml_entry(doc, servers_key, key);
    if (entry == nullptr || !toml_entry_launches_host(*entry)) continue;
    // toml_entry_launches_host has proved that the command exists and is a string, so its text can
    // be read directly.
    RegisteredEntry r{key, std::nullopt, entry->find("command")->s, toml_config_dir(*entry)};
    if (const auto* args = entry->find("args"); args && args->kind == rec::Node::Kind::Array)
      r.profile = profile_of(
          args->items, [](const rec::Node& n) { return n.kind == rec::Node::Kind::String; },
          [](const rec::Node& n) -> std::string_view { return n.s; });
    out.push_back(std::move(r));
  }
  return out;
}

// The id list of the unknown-client error.
std::string known_client_ids() { return ids_joined(); }

}  // namespace quillmere::host::connect::connect_cli

/*
 * Registers one MCP server, named `quillmere`, with several client tools and reports how each
 * attempt went. A parsed command goes from `run_family` through `run` to the list or install path;
 * an install passes through `install_one` to an adapter, which edits a file, runs a program or
 * returns text for the person. File edits share `edit_client_file`, which locks, reads, edits and
 * replaces only if the file still holds what was read. Outcomes and errors become JSON rows first,
 * and both output forms are made from those rows.
 */
#include "host/connect/agentic_install_cli.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>

#include "common/base64.hpp"
#include "common/file.hpp"
#include "common/json_pretty.hpp"
#include "common/text.hpp"
#include "host/atomic_file.hpp"
#include "host/command_hint.hpp"
#include "host/connect/client_json.hpp"
#include "host/connect/client_toml.hpp"
#include "host/file_lock.hpp"
#include "host/gateway/config.hpp"
#include "host/http_transport/http_transport.hpp"

extern char** environ;

namespace quillmere::host::connect::agentic_install_cli {

namespace json = boost::json;
using Kind = AgenticInstallError::Kind;

namespace {

struct ErrorRow {
  std::string_view cls;
  std::string_view text;
};
// Looked up by the numeric value of `Kind`, so the rows must stay in the order of its enumerators.
// Each `{}` takes the next value of the error, which makes the order of values at the call sites
// part of the contract.
constexpr ErrorRow kErrors[] = {
    {"unknown_tool", "unknown agentic tool '{}' — known: {}"},
    {"install_not_implemented", "agentic tool '{}' install is not implemented"},
    {"read_error", "could not read {}: {}"},
    {"invalid_json", "{} is not valid JSON: {}"},
    {"invalid_toml", "{} is not valid TOML: {}"},
    {"write_error", "could not write {}: {}"},
    {"shell_failed", "shell command failed ({}): {}"},
    {"unsupported_platform", "unsupported platform for tool '{}'"},
    {"concurrent_modification",
     "{} changed while this command edited it (most likely the tool itself rewrote it){}. Nothing was written, so "
     "that change is kept; run the command again."},
    {"client_folder_locked", "{}"},
};

AgenticInstallError error(Kind kind, std::vector<std::string> values) { return {kind, std::move(values)}; }
// Gives the path first and the cause second, so it suits only kinds whose text has these two
// places in this order, such as the read and write errors.
AgenticInstallError io_error(Kind kind, const fs::path& path, const IoError& e) {
  return {kind, {path.string(), e.text()}};
}

constexpr std::string_view kClaudeHint = "run `claude mcp login quillmere` then restart Claude Code";
constexpr std::string_view kCodexHint = "run `codex mcp login quillmere`";
constexpr std::string_view kDesktopManual = "Add as a custom connector under Settings > Connectors.";

// Follows links and treats every `stat` failure as absence: a dangling link, or a path behind a
// directory that may not be searched, counts as not there.
bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Accepts whatever exists at the expanded path, not just a directory, and gives false when the
// environment has no home.
bool dir_exists(std::string_view tmpl, const ClientEnv& env) {
  auto p = expand_path(tmpl, env);
  return p && path_exists(*p);
}

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(first, last - first + 1));
}

// The shared route of the adapters that keep servers in a JSON file. The lambda runs inside
// `edit_client_file`, under the folder lock, and turns the text that was read into the new text.
// An empty optional from `upsert_json_server` passes through unchanged and ends as "already
// configured".
InstallResult json_file_install(std::string_view id, std::string_view tmpl, std::string_view servers_key,
                                const json::object& entry, const ClientEnv& env) {
  auto path = expand_path(tmpl, env);
  if (!path) return std::unexpected(error(Kind::UnsupportedPlatform, {std::string(id)}));
  return edit_client_file(*path, [&](const std::optional<std::string>& existing)
                                     -> std::expected<std::optional<std::string>, AgenticInstallError> {
    auto text = upsert_json_server(existing, servers_key, entry);
    if (!text) return std::unexpected(error(Kind::InvalidJson, {path->string(), text.error()}));
    return std::move(*text);
  });
}

class LmStudio final : public HttpInstallAdapter {
 public:
  std::string_view id() const override { return "lm-studio"; }
  std::string_view display_name() const override { return "LM Studio"; }
  std::optional<fs::path> config_path(const ClientEnv& env) const override {
    return expand_path("{HOME}/.lmstudio/mcp.json", env);
  }
  bool detect(const ClientEnv& env) const override {
    return dir_exists("{HOME}/.lmstudio", env) || on_path("lms", env);
  }
  // Touches no file: the person opens the returned link. The variant that writes the file is
  // `install_lm_studio_file`, which `install_one` picks before it gets as far as this method.
  InstallResult install(std::string_view url, const ClientEnv&) const override {
    return InstallOutcome{InstallOutcome::Kind::Deeplink, {}, lm_studio_deeplink(url)};
  }
  std::string_view install_mode() const override { return "deeplink"; }
};

class Cursor final : public HttpInstallAdapter {
 public:
  std::string_view id() const override { return "cursor"; }
  std::string_view display_name() const override { return "Cursor"; }
  std::optional<fs::path> config_path(const ClientEnv& env) const override {
    return expand_path("{HOME}/.cursor/mcp.json", env);
  }
  bool detect(const ClientEnv& env) const override { return dir_exists("{HOME}/.cursor", env) || on_path("cursor", env); }
  InstallResult install(std::string_view url, const ClientEnv& env) const override {
    // The entry is compared and replaced as a whole, so a `quillmere` entry holding anything
    // besides this URL is rewritten to just the URL.
    return json_file_install(id(), "{HOME}/.cursor/mcp.json", "mcpServers", json::object{{"url", url}}, env);
  }
  std::string_view install_mode() const override { return "file"; }
};

class Codex final : public HttpInstallAdapter {
 public:
  std::string_view id() const override { return "codex"; }
  std::string_view display_name() const override { return "Codex CLI"; }
  std::optional<fs::path> config_path(const ClientEnv& env) const override {
    return expand_path("{HOME}/.codex/config.toml", env);
  }
  bool detect(const ClientEnv& env) const override { return dir_exists("{HOME}/.codex", env) || on_path("codex", env); }
  InstallResult install(std::string_view url, const ClientEnv& env) const override;
  std::string_view install_mode() const override { return "file"; }
};

// The edit of a TOML text within its size bound (below).
std::expected<std::optional<std::string>, AgenticInstallError> codex_edit_text(const fs::path& path, std::string text,
                                                                               std::string_view url);

// Codex's TOML file with the `quillmere` server pointing at `url`; nothing
// when it already does.
std::expected<std::optional<std::string>, AgenticInstallError> codex_edit(const fs::path& path,
                                                                          const std::optional<std::string>& existing,
                                                                          std::string_view url) {
  // Written within the size a TOML client file may have (a larger one is
  // refused unread, as `connect` does): no change takes one past it, since
  // neither command could read it again.
  const std::size_t cap = connect::connect_cli::kMaxTomlClientFile;
  // Blank text starts an empty document; any other text is edited in place
  // (leading and trailing white space is insignificant to TOML and kept).
  std::string text = existing && !trim(*existing).empty() ? *existing : std::string();
  auto edited = codex_edit_text(path, std::move(text), url);
  // Three results arrive here: an error, "no change" (an empty optional) and a new text. Only a
  // new text has a size to check; the other two go back as they are.
  if (edited && *edited && (*edited)->size() > cap)
    return std::unexpected(error(Kind::Write, {path.string(), "the changed file would be " +
                                                                  std::to_string((*edited)->size()) +
                                                                  " bytes, more than the " + std::to_string(cap) +
                                                                  " bytes a TOML client file may hold; nothing was "
                                                                  "written"}));
  return edited;
}

std::expected<std::optional<std::string>, AgenticInstallError> codex_edit_text(const fs::path& path, std::string text,
                                                                               std::string_view url) {
  auto doc = connect::client_toml::parse(std::move(text));
  if (!doc) return std::unexpected(error(Kind::InvalidToml, {path.string(), doc.error().text()}));
  const connect::client_toml::Path servers{"mcp_servers"};
  const connect::client_toml::Path entry{"mcp_servers", "quillmere"};
  const auto servers_kind = connect::client_toml::kind_of(*doc, servers);
  // A missing `mcp_servers` is no error and falls through to `put_table` below. A value of another
  // sort under that name is refused rather than overwritten.
  if (servers_kind == connect::client_toml::ItemKind::Other)
    return std::unexpected(error(Kind::InvalidToml, {path.string(), "mcp_servers is not a table"}));
  const auto entry_kind = connect::client_toml::kind_of(*doc, entry);
  if (entry_kind == connect::client_toml::ItemKind::Table) {
    const auto* table = connect::client_toml::node_at(*doc, entry);
    const auto* u = table ? table->find("url") : nullptr;
    // Counts as configured only if `url` is a string equal to the wanted one and no `command` key
    // is present. A table with the right URL that still has a `command` therefore goes on to be
    // edited.
    if (u && u->kind == common::record::Node::Kind::String && u->s == url && table->find("command") == nullptr)
      return std::nullopt;
  }
  if (entry_kind == connect::client_toml::ItemKind::Other)
    return std::unexpected(error(Kind::InvalidToml, {path.string(), "mcp_servers.quillmere is not a table"}));
  const connect::client_toml::Line url_line{"url = " + connect::client_toml::string_text(url)};
  // An existing table is changed through `set_keys`, which gets the four other key names along
  // with the URL line. Without a table, `put_table` is given one whose single line is the URL.
  return entry_kind == connect::client_toml::ItemKind::Table
             ? connect::client_toml::set_keys(*doc, entry, {"command", "args", "env", "type"}, "url", url_line)
             : connect::client_toml::put_table(*doc, servers, "quillmere", {url_line});
}

InstallResult Codex::install(std::string_view url, const ClientEnv& env) const {
  auto path = config_path(env);
  if (!path) return std::unexpected(error(Kind::UnsupportedPlatform, {"codex"}));
  // The TOML bound is passed explicitly, so reading, the check before writing and the later
  // re-read all use the same limit as `codex_edit`.
  return edit_client_file(
      *path, [&](const std::optional<std::string>& existing) { return codex_edit(*path, existing, url); },
      connect::connect_cli::kMaxTomlClientFile);
}

class Opencode final : public HttpInstallAdapter {
 public:
  std::string_view id() const override { return "opencode"; }
  std::string_view display_name() const override { return "opencode"; }
  std::optional<fs::path> config_path(const ClientEnv& env) const override {
    return expand_path("{HOME}/.config/opencode/opencode.json", env);
  }
  bool detect(const ClientEnv& env) const override {
    return dir_exists("{HOME}/.config/opencode", env) || dir_exists("{HOME}/.opencode", env) ||
           on_path("opencode", env);
  }
  InstallResult install(std::string_view url, const ClientEnv& env) const override {
    // `enabled` is part of the comparison too: an entry with the same URL but `"enabled": false`
    // differs from the wanted one, so installing switches it on again.
    return json_file_install(id(), "{HOME}/.config/opencode/opencode.json", "mcp",
                             json::object{{"type", "remote"}, {"url", url}, {"enabled", true}}, env);
  }
  std::string_view install_mode() const override { return "file"; }
};

class ClaudeCode final : public HttpInstallAdapter {
 public:
  std::string_view id() const override { return "claude-code"; }
  std::string_view display_name() const override { return "Claude Code"; }
  std::optional<fs::path> config_path(const ClientEnv& env) const override {
    return expand_path("{HOME}/.claude.json", env);
  }
  bool detect(const ClientEnv& env) const override {
    if (on_path("claude", env)) return true;
    // The program may be installed outside the PATH in the snapshot, so its settings file is
    // accepted as a second sign. Without a home only the PATH test can succeed.
    auto p = config_path(env);
    return p && path_exists(*p);
  }
  InstallResult install(std::string_view url, const ClientEnv& env) const override {
    // The removals run before the add, one for each scope, and their results are dropped on
    // purpose: only the add decides success. When no `claude` program is found, every call fails
    // before a child starts and the add reports it.
    for (const char* scope : {"local", "project", "user"})
      (void)claude_cli({"mcp", "remove", "-s", scope, "quillmere"}, env);
    if (auto r = claude_cli({"mcp", "add", "-s", "user", "--transport", "http", "quillmere", std::string(url)}, env);
        !r)
      return std::unexpected(r.error());
    return InstallOutcome{InstallOutcome::Kind::Shell, {}, std::string(kClaudeHint)};
  }
  std::string_view install_mode() const override { return "shell"; }
};

class ClaudeDesktop final : public HttpInstallAdapter {
 public:
  std::string_view id() const override { return "claude-desktop"; }
  std::string_view display_name() const override { return "Claude Desktop"; }
  std::optional<fs::path> config_path(const ClientEnv& env) const override {
    return expand_path("{HOME}/.config/Claude/claude_desktop_config.json", env);
  }
  bool detect(const ClientEnv& env) const override {
    auto p = config_path(env);
    // Looks for the folder and not the file, so the application is detected even before it has a
    // configuration file.
    return p && path_exists(p->parent_path());
  }
  // Changes nothing and ignores the URL, yet counts as a success: the row is "ok" and carries the
  // instructions for the person to follow.
  InstallResult install(std::string_view, const ClientEnv&) const override {
    return InstallOutcome{InstallOutcome::Kind::Manual, {}, std::string(kDesktopManual)};
  }
  std::string_view install_mode() const override { return "manual"; }
};

const LmStudio kLmStudio;
const Cursor kCursor;
const Codex kCodex;
const Opencode kOpencode;
const ClaudeCode kClaudeCode;
const ClaudeDesktop kClaudeDesktop;
// This order is visible: it is the order of the list, of an install into several tools and of the
// ids named in an unknown-tool error. The adapters are static objects without state, so pointers
// to them stay valid while the process runs normally.
const HttpInstallAdapter* const kRegistry[] = {&kLmStudio, &kCursor, &kCodex, &kOpencode, &kClaudeCode, &kClaudeDesktop};

std::string known_ids() {
  std::string out;
  for (const auto* a : kRegistry) {
    if (!out.empty()) out += ", ";
    out += a->id();
  }
  return out;
}

}  // namespace

// Fills the placeholders from left to right. For an unknown tool the first `{}` becomes the id and
// the second the list of known ids. A missing value leaves its place empty, a surplus one is not
// shown, and a `{}` inside a value is not expanded, since only the template is scanned.
std::string AgenticInstallError::text() const {
  const std::string_view t = kErrors[static_cast<int>(kind)].text;
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '{' && i + 1 < t.size() && t[i + 1] == '}') {
      if (next < values.size()) out += values[next];
      ++next;
      // Steps over the closing brace; the loop's own increment steps over the opening one.
      ++i;
      continue;
    }
    out += t[i];
  }
  return out;
}

std::string_view AgenticInstallError::class_name() const { return kErrors[static_cast<int>(kind)].cls; }

std::span<const HttpInstallAdapter* const> registry() { return kRegistry; }

// Compares ids byte for byte, so `Cursor` finds nothing. Callers must handle the null result, as
// `install_one` does with its unknown-tool error.
const HttpInstallAdapter* adapter_by_id(std::string_view id) {
  for (const auto* a : kRegistry)
    if (a->id() == id) return a;
  return nullptr;
}

// Only looks and never writes. Without a home the configuration path is empty, but a tool can
// still show as detected if its program is on the PATH.
std::vector<ListRow> list_rows(const ClientEnv& env) {
  std::vector<ListRow> rows;
  for (const auto* a : kRegistry) {
    auto p = a->config_path(env);
    rows.push_back({std::string(a->id()), std::string(a->display_name()), a->detect(env),
                    p ? std::optional<std::string>(p->string()) : std::nullopt, std::string(a->install_mode())});
  }
  return rows;
}

// The one place where a missing home becomes "nothing". The installers turn that into the
// unsupported-platform error, while detection reads it as "not there".
std::optional<fs::path> expand_path(std::string_view tmpl, const ClientEnv& env) {
  if (!env.home) return std::nullopt;
  return fs::path(connect::connect_cli::expand_template(tmpl, env));
}

// Tests existence only, not whether the file can be executed, which is enough for detection. Empty
// entries are skipped: `/a::/b` looks in `/a` and `/b` but not in the current directory.
// `claude_cli` applies a stricter search before it runs anything.
bool on_path(std::string_view program, const ClientEnv& env) {
  if (!env.path) return false;
  std::string_view rest = *env.path;
  while (true) {
    const auto cut = rest.find(':');
    const std::string_view dir = rest.substr(0, cut);
    if (!dir.empty() && path_exists(fs::path(std::string(dir)) / std::string(program))) return true;
    // Tested after the lookup so that the last entry, which has no colon behind it, is searched as
    // well.
    if (cut == std::string_view::npos) return false;
    rest.remove_prefix(cut + 1);
  }
}

// Keeps three results apart: an error, an empty optional for a file that is not there, and the
// text. Merging the first two would let an unreadable file be treated as one to create.
std::expected<std::optional<std::string>, AgenticInstallError> read_optional(const fs::path& path,
                                                                             std::size_t max_bytes) {
  struct stat st {};
  // Absent only when nothing is there; a loop of links or a way through a
  // file is named, not taken for a file to create.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(io_error(Kind::Read, path, IoError::from_errno(errno)));
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(io_error(Kind::Read, path, IoError::from_errno(EISDIR)));
  // Refuses by the reported size before reading anything. That size says little about a pipe or
  // device, and a file may grow after `stat`, so the same bound is also handed to the read below.
  if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > max_bytes)
    return std::unexpected(error(Kind::Read, {path.string(), "file is too large (" + std::to_string(st.st_size) +
                                                                 " bytes; the limit is " + std::to_string(max_bytes) +
                                                                 ")"}));
  auto text = common::read_utf8_file(path, common::ReadOptions{max_bytes, false});
  if (!text) return std::unexpected(io_error(Kind::Read, path, text.error()));
  return std::move(*text);
}

std::expected<void, AgenticInstallError> ensure_parent_dir(const fs::path& path) {
  if (!path.has_filename()) return {};
  const fs::path parent = path.parent_path();
  // A bare file name has an empty parent and needs no directory. An existing parent is not
  // inspected further; if it is no directory, a later step has to fail.
  if (parent.empty() || path_exists(parent)) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(io_error(Kind::Write, parent, IoError::from_code(ec)));
  return {};
}

// Order matters here. The parent must exist before its folder can be locked, the lock must be held
// before the read, and the write happens only if the file is still the one that was read. The lock
// binds those who take it too; the final comparison is what notices a tool that does not. `edit`
// gets an empty optional for a missing file and returns one to leave the file alone.
InstallResult edit_client_file(const fs::path& path, const FileEdit& edit, std::size_t max_bytes) {
  if (auto r = ensure_parent_dir(path); !r) return std::unexpected(r.error());
  // A link is written at its target: that file's directory is the one locked.
  const fs::path target = connect::connect_cli::resolved_write_path(path);
  // A target without a directory part lies in the current directory, which needs a name to be
  // locked.
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  auto lock = connect::connect_cli::lock_client_folder(dir, target);
  // Two failures differ here: an error means locking itself failed, while an empty result gives
  // the folder-locked error. `lock` is a local that lives until the function returns, so it also
  // covers the replacement at the end.
  if (!lock) return std::unexpected(io_error(Kind::Write, dir, lock.error()));
  if (!*lock) return std::unexpected(error(Kind::FolderLocked, {connect::connect_cli::folder_locked_text(dir)}));
  // Must come before the read: both the JSON and the TOML edit take blank text for a new document,
  // so a file caught between a tool's truncation and its rewrite would come out holding little but
  // our entry.
  connect::connect_cli::wait_for_freshly_emptied_file(target);
  auto existing = read_optional(path, max_bytes);
  if (!existing) return std::unexpected(existing.error());
  auto next = edit(*existing);
  if (!next) return std::unexpected(next.error());
  // Returns before any write, so running the command again with the same URL leaves the file
  // untouched.
  if (!*next) return InstallOutcome{InstallOutcome::Kind::AlreadyConfigured, path, std::nullopt};
  // No change takes the file past what is read (a JSON file rewritten with
  // its nesting indented can grow many times over): neither this command nor
  // `connect` could read it again.
  if ((*next)->size() > max_bytes)
    return std::unexpected(error(Kind::Write, {path.string(), "the changed file would be " +
                                                                  std::to_string((*next)->size()) +
                                                                  " bytes, more than the " + std::to_string(max_bytes) +
                                                                  " bytes a client file may hold; nothing was written"}));
  // No backup copy is kept beside the file: the file is replaced whole by
  // an atomic write, and only while it still holds what was read.
  std::vector<fs::path> written_into;
  // The condition receives the path of the file now in place, or nothing if there is none.
  // Answering false gives up the write and leads to the concurrent-modification error below.
  auto placed = atomic_file::write_atomic_exchange_if(
      target, **next,
      [&](const std::optional<fs::path>& current) {
        // No file now is acceptable only if there was none at the read. A file deleted in between
        // is thus not brought back with old content.
        if (!current) return !*existing;
        // Refused even if the read also saw an empty file, because a tool that has just emptied it
        // may be about to fill it.
        if (connect::connect_cli::emptied_just_now(*current)) return false;
        auto now = read_optional(*current, max_bytes);
        // A failed re-read counts as a change. A file created since a read that found none is
        // refused as well, because its text differs from the empty optional.
        return now && *now == *existing;
      },
      atomic_file::NewFileMode::Private, &written_into);
  if (!placed) return std::unexpected(io_error(Kind::Write, path, placed.error()));
  // Here the write itself met no error but was not allowed to stand. `written_into` was filled
  // during the exchange and supplies the extra note in the message.
  if (!*placed)
    return std::unexpected(error(Kind::ConcurrentModification,
                                 {path.string(), connect::connect_cli::undone_write_note(path, written_into)}));
  return InstallOutcome{InstallOutcome::Kind::Written, path, std::nullopt};
}

// Returns the whole new document, an empty optional when the entry is already equal, or an error
// text without the path, which `json_file_install` adds. Blank text is treated like a missing
// file, but a root that is an array or a plain value is refused so that it is not replaced.
std::expected<std::optional<std::string>, std::string> upsert_json_server(const std::optional<std::string>& existing,
                                                                          std::string_view servers_key,
                                                                          const json::object& entry) {
  connect::client_json::Value root = connect::client_json::Object{};
  if (existing && !trim(*existing).empty()) {
    auto parsed = connect::client_json::parse(trim(*existing));
    if (!parsed) return std::unexpected(parsed.error().text());
    if (!parsed->is_object()) return std::unexpected(std::string("root JSON value is not an object"));
    root = std::move(*parsed);
  }
  auto& members = *root.object();
  auto& servers = members[std::string(servers_key)];
  if (!servers.is_object()) servers = connect::client_json::Object{};
  const connect::client_json::Value wanted = connect::client_json::from_boost(entry);
  // Compares the entire entry, not just its URL, so a changed or additional member also causes a
  // rewrite.
  if (const auto* current = servers.find("quillmere"); current && *current == wanted) return std::nullopt;
  servers.object()->insert_or_assign("quillmere", wanted);
  // The document is written out anew from its parsed form, so its layout can change along with the
  // entry. This is why `edit_client_file` measures the result and not just the input.
  return connect::client_json::pretty(root) + "\n";
}

InstallResult install_lm_studio_file(std::string_view url, const ClientEnv& env) {
  return json_file_install("lm-studio", "{HOME}/.lmstudio/mcp.json", "mcpServers", json::object{{"url", url}}, env);
}

std::string lm_studio_deeplink(std::string_view url) {
  const std::string config = json::serialize(json::object{{"url", url}});
  return "lmstudio://add_mcp?name=quillmere&config=" + common::base64_encode(config);
}

// Runs `claude` with the given arguments and waits for it, without a time limit. Only a normal
// exit with status 0 is success; otherwise the error carries the child's own words where it has
// any. The arguments go to the program directly and not through a shell, so characters in the URL
// need no quoting.
std::expected<void, AgenticInstallError> claude_cli(const std::vector<std::string>& args, const ClientEnv& env) {
  auto failed = [](std::string message) { return std::unexpected(error(Kind::ShellFailed, {"claude", std::move(message)})); };
  // The program is looked up in the snapshot's PATH (the child's own).
  const char* parent_path = std::getenv("PATH");
  // The snapshot's PATH wins, then that of this process, then a fixed default. The file found here
  // is started by its path, so the spawn makes no search of its own.
  const std::string search = env.path ? *env.path : parent_path ? parent_path : "/usr/bin:/bin";
  std::optional<std::string> program;
  std::string_view rest = search;
  while (!program) {
    const auto cut = rest.find(':');
    std::string dir(rest.substr(0, cut));
    // By POSIX convention an empty PATH entry means the current directory.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/claude";
    struct stat st {};
    // Requires a regular file that may be executed, so a directory named `claude` early in the
    // PATH does not hide the real program further on.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      program = candidate;
    // Must stay ahead of the next line: with no colon left, `cut + 1` wraps to 0, nothing would be
    // removed and the loop would search the last entry forever.
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (!program) return failed(IoError::from_errno(ENOENT).text());

  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    // Drops the variables that are appended below, so the child sees each of them once; with
    // duplicates, which one counts would depend on the reader. PATH is kept when the snapshot has
    // none to put in its place.
    if (kv.starts_with("CI=") || (env.path && kv.starts_with("PATH="))) continue;
    envs.emplace_back(kv);
  }
  if (env.path) envs.push_back("PATH=" + *env.path);
  envs.emplace_back("CI=1");
  // Holds pointers into the strings of `envs`, so that vector must be complete by now: growing it
  // later could move the strings and leave the pointers dangling. The same goes for `argv_s` and
  // `argv` below. Both pointer arrays need their closing null.
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{"claude"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe's own descriptors out of this child and of others started
  // meanwhile. A stray copy of a write end would hold back the end of file that the read loop
  // waits for. The copies made for descriptors 1 and 2 lose the flag and survive.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return failed(common::last_io_error().text());
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved before the closes, which may overwrite errno.
    const auto e = common::last_io_error();
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return failed(e.text());
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // With an empty standard input, a child that asks a question reads end of file instead of
  // waiting on the operator's terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program->c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // `posix_spawn` returns its error number instead of setting errno. No child exists in this
    // branch, so there is nothing to wait for.
    return failed(IoError::from_errno(rc).text());
  }
  std::string captured[2];
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  // Both pipes are drained together: reading one to its end first could block forever once the
  // child fills the other. End of file can arrive because this process closed its write ends right
  // after the spawn.
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      // Any event leads to a read, a hang-up included, since data may still be waiting then. The
      // read after it returns 0 and ends that pipe.
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        captured[k].append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[k].fd);
        // `poll` ignores negative descriptors, so this entry stays silent while the other pipe is
        // read on.
        fds[k].fd = -1;
        --open_fds;
      }
    }
  }
  // Descriptors are still open here only if `poll` failed and the loop was left early.
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  // Collects the child so that no zombie stays behind, and tries again when a signal interrupts
  // the wait. It comes after the draining, because a child blocked on a full pipe would never
  // exit.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  // Prefers standard error, then standard output, and falls back to the exit status or signal for
  // a child that said nothing. The lossy conversion keeps output that is not valid UTF-8 usable in
  // an error text.
  const std::string err_text = trim(common::utf8_lossy(captured[1]));
  if (!err_text.empty()) return failed(err_text);
  const std::string out_text = trim(common::utf8_lossy(captured[0]));
  if (!out_text.empty()) return failed(out_text);
  const std::string how = WIFEXITED(status) ? "exit status: " + std::to_string(WEXITSTATUS(status))
                          : WIFSIGNALED(status) ? "signal: " + std::to_string(WTERMSIG(status))
                                                : "status " + std::to_string(status);
  return failed("exit " + how);
}

// Every install by id goes through here, whether the ids were named or come from the registry. The
// file flag matters for `lm-studio` alone and is ignored for any other id. An adapter that answers
// "not implemented" is turned into an error, so the tool shows up as a failed row and not as a
// success.
InstallResult install_one(std::string_view id, std::string_view url, const ClientEnv& env, bool lm_studio_file) {
  const auto* adapter = adapter_by_id(id);
  if (adapter == nullptr) return std::unexpected(error(Kind::UnknownTool, {std::string(id), known_ids()}));
  if (id == "lm-studio" && lm_studio_file) return install_lm_studio_file(url, env);
  auto r = adapter->install(url, env);
  if (r && r->kind == InstallOutcome::Kind::NotImplemented)
    return std::unexpected(error(Kind::InstallNotImplemented, {std::string(adapter->id())}));
  return r;
}

// One tool's failure does not stop the rest: its text is kept beside its id and the loop goes on.
// The fixed `false` means that `lm-studio` gives its link here, whatever file flag the command
// line had.
std::vector<std::pair<std::string, std::variant<InstallOutcome, std::string>>> install_all(std::string_view url,
                                                                                           const ClientEnv& env,
                                                                                           bool detected_only) {
  std::vector<std::pair<std::string, std::variant<InstallOutcome, std::string>>> out;
  for (const auto* a : kRegistry) {
    if (detected_only && !a->detect(env)) continue;
    auto r = install_one(a->id(), url, env, false);
    if (r)
      out.emplace_back(std::string(a->id()), std::move(*r));
    else
      out.emplace_back(std::string(a->id()), r.error().text());
  }
  return out;
}

// The row always has `id` and `status`; the other members depend on the kind of outcome.
// `run_install` relies on `status` being "ok" or "error", and on `action` being present in every
// "ok" row.
json::object result_json(std::string_view id, const InstallOutcome& o) {
  json::object row;
  row["id"] = id;
  row["status"] = "ok";
  using K = InstallOutcome::Kind;
  switch (o.kind) {
    case K::Written:
    case K::AlreadyConfigured:
      row["action"] = o.kind == K::Written ? "written" : "already_configured";
      row["path"] = o.path.string();
      // The file route returns no text in its outcome, so this login hint is chosen by id. It is
      // given for an unchanged file too.
      if (id == "codex") row["hint"] = kCodexHint;
      break;
    case K::Deeplink:
      row["action"] = "deeplink";
      row["deeplink"] = o.text.value_or("");
      break;
    case K::Shell:
      row["action"] = "shell";
      if (o.text)
        row["hint"] = *o.text;
      else if (id == "claude-code")
        row["hint"] = kClaudeHint;
      break;
    case K::Manual:
      row["action"] = "manual";
      row["instructions"] = o.text.value_or("");
      break;
    case K::NotImplemented:
      row["action"] = "unimplemented";
      row["status"] = "error";
      row["error"] = "not implemented";
      break;
  }
  // Members in ascending key order.
  std::vector<std::string> keys;
  // A Boost.JSON object keeps insertion order, so sorting the names and inserting them again is
  // what fixes the printed order.
  for (const auto& m : row) keys.emplace_back(m.key());
  std::sort(keys.begin(), keys.end());
  json::object sorted;
  for (const auto& k : keys) sorted[k] = row.at(k);
  return sorted;
}

bool is_local_transport_url(std::string_view url, const fs::path& config_dir) {
  const auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || lower(url.substr(0, kScheme.size())) != kScheme) return false;
  std::string_view rest = url.substr(kScheme.size());
  const auto path_at = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, path_at);
  std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  path = path.substr(0, path.find_first_of("?#"));
  // The path must be exactly `/mcp`: `/mcp/` and a URL without a path do not match. An authority
  // with user information is turned down as well.
  if (path != "/mcp" || authority.find('@') != std::string_view::npos) return false;
  const auto colon = authority.rfind(':');
  // Without a colon `colon` is `npos`, so the whole authority is the host and the port stays at
  // 80. An address such as `[::1]:9090` gives the host `[::1]`, which the next test rejects.
  const std::string host = lower(authority.substr(0, colon));
  if (host != "127.0.0.1" && host != "localhost") return false;
  unsigned port = 80;
  if (colon != std::string_view::npos) {
    const std::string_view digits = authority.substr(colon + 1);
    // Digits only and at most five of them, so `stoul` can neither throw nor overflow: the largest
    // value is 99999.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    port = static_cast<unsigned>(std::stoul(std::string(digits)));
  }
  // A configuration that could not be loaded is replaced by the default one, so the port
  // comparison still has something to work with.
  const auto transport = http_transport::load_transport_config(config_dir).value_or(http_transport::TransportConfig{});
  if (port != transport.port) return false;
  if (transport.enabled) return true;
  const auto gateway = gateway::server::load_gateway_config(config_dir);
  // With the transport off, the URL is still taken for its address unless an enabled gateway uses
  // this very port, in which case the URL belongs to the gateway.
  return !(gateway && gateway->enabled && gateway->port == port);
}

namespace {

// The line that reads the bearer of the transport of `config_dir`.
std::string token_command(const fs::path& config_dir) {
  // Built with `command_in`, so the printed line names the configuration directory where needed
  // and reads the token of this same transport.
  return command_in(config_dir, "transport http token show --reveal");
}

std::string bearer_note(std::string_view url, const fs::path& config_dir) {
  return std::string(url) +
         " is this host's local HTTP transport, which answers only requests that carry `Authorization: Bearer "
         "<token>`; the entries above carry no token, so the tool must send that header. Read the token with `" +
         token_command(config_dir) + "`.";
}

std::expected<void, IoError> emit(std::ostream& to, std::string_view text) {
  to << text;
  // Flushed before the test, since a full disk or closed pipe may show only when buffered text is
  // really written. The fallback to EIO avoids an error that carries code 0.
  to.flush();
  if (!to) return std::unexpected(IoError::from_errno(errno ? errno : EIO));
  return {};
}

std::string pad(std::string s, std::size_t width) {
  // Padding counts characters, not bytes.
  std::size_t chars = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++chars;
  if (chars < width) s.append(width - chars, ' ');
  return s;
}

std::expected<int, IoError> run_list(const ListArgs& a, const ClientEnv& env, std::ostream& out) {
  const auto rows = list_rows(env);
  if (a.json) {
    std::string line = "[";
    for (std::size_t k = 0; k < rows.size(); ++k) {
      if (k > 0) line += ',';
      json::object o;  // insertion order is the printed order
      o["id"] = rows[k].id;
      o["label"] = rows[k].label;
      o["detected"] = rows[k].detected;
      // A missing path is printed as null, so each row has the same five members.
      o["config_path"] = rows[k].config_path ? json::value(json::string(*rows[k].config_path)) : json::value();
      o["install_mode"] = rows[k].install_mode;
      line += json::serialize(o);
    }
    line += "]\n";
    if (auto r = emit(out, line); !r) return std::unexpected(r.error());
    return 0;
  }
  std::string text = "Agentic tools (HTTP install adapters):\n";
  for (const auto& r : rows)
    text += "  " + pad(r.id, 16) + " " + pad(r.label, 28) + " mode=" + r.install_mode +
            (r.detected ? "  [detected]" : "") + "  " + r.config_path.value_or("-") + "\n";
  if (auto r = emit(out, text); !r) return std::unexpected(r.error());
  return 0;
}

// Uses the same `id` and `status` members as `result_json`, so later code can treat both sorts of
// row alike. The keys are already in ascending order.
json::object error_row(std::string_view id, std::string_view text) {
  return json::object{{"error", text}, {"id", id}, {"status", "error"}};
}

// Returns 2 for a refused request, before any tool is touched, 1 when at least one tool failed,
// and 0 otherwise. All rows are collected before anything is printed, so a failing output stream
// does not cut the installs short.
std::expected<int, IoError> run_install(const InstallArgs& a, const ClientEnv& env, const fs::path& config_dir,
                                        std::ostream& out, std::ostream& err) {
  const std::string url = trim(a.url);
  if (url.empty()) {
    if (auto r = emit(err, "`--url` must not be empty.\n"); !r) return std::unexpected(r.error());
    return 2;
  }
  // Consent is checked ahead of every adapter, including those that would only return a link or
  // instructions.
  if (!a.yes) {
    if (auto r = emit(err, "`agentic-install install` writes client config files. Re-run with --yes.\n"); !r)
      return std::unexpected(r.error());
    return 2;
  }
  std::vector<json::object> rows;
  if (!a.clients.empty()) {
    // Named tools are installed without asking whether they are detected, and `--all` has no
    // effect on them. An id given twice runs twice and yields two rows.
    for (const auto& id : a.clients) {
      auto r = install_one(id, url, env, a.lm_studio_file);
      rows.push_back(r ? result_json(id, *r) : error_row(id, r.error().text()));
    }
  } else {
    // `--all` is the reverse of "detected only", hence the negation.
    for (auto& [id, result] : install_all(url, env, !a.all)) {
      if (auto* o = std::get_if<InstallOutcome>(&result))
        rows.push_back(result_json(id, *o));
      else
        rows.push_back(error_row(id, std::get<std::string>(result)));
    }
  }
  bool failed = false, placed = false;
  // Each row sets one of the two flags, so one success and one failure set both. With no rows, as
  // when no tool is detected, both stay false and the command ends with 0.
  for (const auto& r : rows) (r.at("status").as_string() == "ok" ? placed : failed) = true;
  // A tool given the local transport's URL fails every request until it
  // sends the bearer: said once, after the rows, whenever a tool got the URL.
  const bool needs_bearer = placed && is_local_transport_url(url, config_dir);
  if (a.json) {
    json::array results;
    for (auto& r : rows) results.push_back(r);
    // "partial" stands for any failure, even if every row failed; the rows themselves tell which.
    json::object doc{{"results", std::move(results)}, {"status", failed ? "partial" : "ok"}};
    if (needs_bearer)
      doc["auth"] = json::object{{"header", "Authorization: Bearer <token>"},
                                 {"message", bearer_note(url, config_dir)},
                                 {"token_command", token_command(config_dir)}};
    if (auto r = emit(out, common::to_sorted_compact_json(doc) + "\n"); !r) return std::unexpected(r.error());
    return failed ? 1 : 0;
  }
  std::string text;
  for (const auto& r : rows) {
    const std::string id(r.at("id").as_string());
    if (r.at("status").as_string() == "ok") {
      text += id + ": " + std::string(r.at("action").as_string()) + "\n";
      // The optional members are looked up by name, so this code need not know which kind of
      // outcome filled them.
      if (const auto* h = r.if_contains("hint")) text += "  hint: " + std::string(h->as_string()) + "\n";
      if (const auto* d = r.if_contains("deeplink")) text += "  deeplink: " + std::string(d->as_string()) + "\n";
      if (const auto* i = r.if_contains("instructions")) text += "  " + std::string(i->as_string()) + "\n";
    } else {
      text += id + ": FAILED - " + std::string(r.at("error").as_string()) + "\n";
    }
  }
  if (needs_bearer) text += "note: " + bearer_note(url, config_dir) + "\n";
  if (auto r = emit(out, text); !r) return std::unexpected(r.error());
  return failed ? 1 : 0;
}

}  // namespace

std::expected<int, IoError> run(const AgenticInstallCommand& command, const ClientEnv& env, const fs::path& config_dir,
                                std::ostream& out, std::ostream& err) {
  if (const auto* l = std::get_if<ListArgs>(&command)) return run_list(*l, env, out);
  // Whatever is not a list is taken as an install; `std::get` would throw for any other
  // alternative.
  return run_install(std::get<InstallArgs>(command), env, config_dir, out, err);
}

void define(CLI::App& cmd, AgenticInstallArgs& a) {
  // Exactly one verb is required, so one of the callbacks below has set `verb` by the time
  // `run_family` reads it.
  cmd.require_subcommand(1);
  CLI::App* list = cmd.add_subcommand("list", "List wired agentic tools and detection state (read-only)");
  list->set_help_flag("-h,--help", "Print help");
  list->add_flag("--json", a.list.json);
  // The callback holds a reference to `a`, and the options bind to its members, so the record must
  // stay at the same address until parsing is over.
  list->callback([&a] { a.verb = AgenticInstallArgs::Verb::List; });
  CLI::App* install = cmd.add_subcommand("install", "Install the HTTP MCP URL into one or more tools");
  install->set_help_flag("-h,--help", "Print help");
  install->add_option("--url", a.install.url, "Streamable HTTP MCP URL (e.g. http://127.0.0.1:9090/mcp)")
      ->required()
      ->option_text("<URL>");
  // Each `--client` takes a single value; several tools need the option repeated, as in `--client
  // cursor --client codex`. A word after the first value is not swallowed as another id.
  install
      ->add_option("--client", a.install.clients,
                   "Tool id(s). When omitted, installs into every non-stub tool (detected-only unless `--all`)")
      ->option_text("<CLIENTS>")
      ->allow_extra_args(false);
  install->add_flag("--all", a.install.all, "With no `--client`, include tools that are not detected on this machine");
  install->add_flag("--lm-studio-file", a.install.lm_studio_file,
                    "LM Studio: write `~/.lmstudio/mcp.json` instead of returning a deeplink");
  install->add_flag("--json", a.install.json);
  install->add_flag("--yes", a.install.yes, "Required for non-interactive install (app always passes this)");
  install->callback([&a] { a.verb = AgenticInstallArgs::Verb::Install; });
}

cli::Outcome run_family(const AgenticInstallArgs& a, cli::RunEnv& env) {
  // The environment is captured once and passed down, so detection, paths and the program search
  // of one run all work from the same home and PATH.
  const ClientEnv client_env = connect::connect_cli::client_env_paths();
  if (a.verb == AgenticInstallArgs::Verb::List)
    return run(AgenticInstallCommand{a.list}, client_env, env.config_dir(), env.out, env.err);
  return run(AgenticInstallCommand{a.install}, client_env, env.config_dir(), env.out, env.err);
}

}  // namespace quillmere::host::connect::agentic_install_cli

/*
 * Writes the stored credentials of the plugins in kPluginEnvTags to a dotenv file that the import
 * command can read back. run_export drives the work: it demands confirmation, asks probe_git about
 * a destination the caller chose, refuses to replace a file without force, and only then reads the
 * credential store through render_export. That function builds the whole text in memory and parses
 * each section back, so the report can name keys that would not survive a re-import. The
 * destination is touched only after the store reads have succeeded, and every exit of run_export
 * flushes both streams through Io::finish.
 */
#include "host/plugins/config/env_export.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <ostream>
#include <set>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/text.hpp"
#include "host/command_hint.hpp"
#include "host/plugins/config/env_import.hpp"
#include "host/secrets/keychain.hpp"

// Handed to posix_spawnp so that git runs with this process's environment.
extern char** environ;

namespace quillmere::host::plugins::config::env_export {

namespace json = boost::json;
using common::IoError;

// The text holds plaintext values, so it is wiped on every path that drops the content, including
// a render that stops halfway.
ExportContent::~ExportContent() { secrets::keychain::wipe(text); }

// An unavailable keychain speaks through the nested credential error; the plugin, key and variable
// fields are read only for a collision.
std::string ExportError::text() const {
  if (kind == Kind::KeychainUnavailable) return credential.text();
  return "Cannot export: plugin '" + plugin + "' has two config keys ('" + first_key + "' and '" + second_key +
         "') that both map to the env var " + variable +
         "; a dotenv file cannot round-trip both. This is a manifest problem — report it. Nothing was written.";
}

std::string_view ExportError::class_name() const {
  return kind == Kind::KeychainUnavailable ? credential.class_name() : "key_collision";
}

// Drops a leading "<plugin_id>_" from the key so the plugin is not named twice, then upper-cases
// ASCII letters only. With tag "X" and plugin "demo", the key "demo_api_key" becomes
// QUILLMERE_X_API_KEY. The mapping is not one to one: "demo_token" and "token" both give
// QUILLMERE_X_TOKEN, which is why render_export checks for collisions.
std::string variable_name(std::string_view tag, std::string_view plugin_id, std::string_view key) {
  const std::string prefix = std::string(plugin_id) + "_";
  if (key.starts_with(prefix)) key.remove_prefix(prefix.size());
  std::string name = "QUILLMERE_" + std::string(tag) + "_";
  for (char c : key) name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return name;
}

// Escapes a value for use between double quotes on a single line. A raw newline would split the
// entry and a raw quote would end it early; the backslash is doubled so that a stored backslash
// followed by n is not read back as a newline. The value a"b becomes a\"b.
std::string escape_value(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (char c : value) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

std::string export_header(std::string_view profile_id) {
  return "# Quillmere v2 credential export — PLAINTEXT SECRETS.\n"
         "# Re-import with:  " +
         program_command("plugin config import --profile " + shell_word(profile_id) + " --from-file <this-file>") +
         "\n"
         "# DELETE this file as soon as you have re-imported it.\n";
}

// Renders all plugins or fails as a whole: one unreadable plugin or one name collision returns an
// error and no partial content. On success each listed plugin ends up in either exported or
// skipped, while wont_reimport collects single keys beside that.
std::expected<ExportContent, ExportError> render_export(const plugins::config::plugin_config::CredentialReader& store,
                                                        const env_import::DeclaredKeys& declared,
                                                        std::string_view profile_id) {
  ExportContent content;
  content.text = export_header(profile_id);
  for (const auto& [tag, plugin] : plugins::config::env_import::kPluginEnvTags) {
    auto read = store.read_values(plugin);
    if (!read) {
      ExportError e;
      e.credential = read.error();
      return std::unexpected(std::move(e));
    }
    if (!*read || (*read)->empty()) {
      // A plugin with no stored record and one with an empty record are both reported as skipped;
      // only the second has a map to wipe.
      if (*read) plugins::config::plugin_config::wipe(**read);
      content.skipped.emplace_back(plugin);
      continue;
    }
    plugins::config::plugin_config::ValueMap& values = **read;
    std::map<std::string, std::string> seen;  // variable name -> key
    std::string section;
    std::vector<std::string> keys;
    for (const auto& [key, value] : values) {
      // A key stored before names were checked at the door, that the file's
      // line format cannot hold, is never written: the report names it.
      if (plugins::config::plugin_config::key_name_refusal(key)) {
        content.wont_reimport.emplace_back(plugin, key);
        continue;
      }
      std::string name = variable_name(tag, plugin, key);
      // Writing both keys would leave two lines for one variable, and the file could not say which
      // value belongs to which key. The earlier key is kept in the map so the error can name both.
      if (auto it = seen.find(name); it != seen.end()) {
        ExportError e;
        e.kind = ExportError::Kind::KeyCollision;
        e.plugin = std::string(plugin);
        e.first_key = it->second;
        e.second_key = key;
        e.variable = std::move(name);
        // This return leaves before the wipes at the end of the loop body, so the section and the
        // values are wiped here. Sections of earlier plugins are already in content.text, which
        // its destructor wipes.
        secrets::keychain::wipe(section);
        plugins::config::plugin_config::wipe(values);
        return std::unexpected(std::move(e));
      }
      seen.emplace(name, key);
      std::string escaped = escape_value(value);
      section += name;
      section += "=\"";
      section += escaped;
      section += "\"\n";
      secrets::keychain::wipe(escaped);
      keys.push_back(key);
    }
    {
      // The section read back exactly as `plugin config import` reads it.
      const env_import::Entries entries = env_import::parse_env(section);
      const env_import::MappedCredentials back = env_import::map_credentials(entries, declared);
      const auto restored = back.plugins.find(std::string(plugin));
      for (const auto& [key, value] : values) {
        // Refused names were already recorded in the first pass; without this skip they would be
        // reported twice.
        if (plugins::config::plugin_config::key_name_refusal(key)) continue;
        // A key counts as restored only when it comes back under the same plugin, with the same
        // name and an identical value. A key that fails this is still in the file, so it can
        // appear both in exported and in wont_reimport.
        const bool same = restored != back.plugins.end() && restored->second.contains(key) &&
                          restored->second.at(key) == value;
        if (!same) content.wont_reimport.emplace_back(plugin, key);
      }
    }
    content.text += "\n# ";
    content.text += plugin;
    content.text += "\n";
    content.text += section;
    secrets::keychain::wipe(section);
    // The key names were copied into their own vector, so the report does not need the values
    // after this point.
    plugins::config::plugin_config::wipe(values);
    content.exported.emplace_back(std::string(plugin), std::move(keys));
  }
  return content;
}

// ---- the git probe ------------------------------------------------------------------------------------

namespace {

// The exit status of `git -C <root> check-ignore -q -- <path>`, or nothing when
// git could not be run or did not exit normally.
std::optional<int> git_check_ignore(const fs::path& root, const fs::path& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // All three standard streams go to /dev/null, so git cannot read the command's input or mix its
  // messages into the command's output, which may be a JSON document.
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // The "--" keeps a path that begins with a dash from being taken as an option.
  std::vector<std::string> args{"git", "-C", root.string(), "check-ignore", "-q", "--", path.string()};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change or go away before the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // An interrupted wait is retried; giving up there would leave the child unreaped.
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

bool exists_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.empty() ? "." : p.c_str(), &st) == 0;
}

// Uses stat, so a symbolic link to a directory counts as a directory.
bool is_dir_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Looks for the nearest enclosing directory that has a .git entry and asks git whether the
// destination is ignored there. For /r/a/x.env it tries /r/a/.git and then /r/.git. When none is
// found, root stays unset and git is not run. When one is found, root is set, which run_export
// relies on when it names the repository in its messages.
GitProbe probe_git(const fs::path& destination) {
  GitProbe probe;
  // The walk follows the path as written; an empty path is the working directory.
  fs::path dir;
  if (is_dir_following(destination)) {
    dir = destination;
  } else {
    if (!destination.has_parent_path() && destination.has_root_path()) return probe;  // the root itself
    dir = destination.parent_path();
  }
  for (;;) {
    // Only existence is tested, since .git is a plain file in linked worktrees and submodules.
    if (exists_following(dir / ".git")) {
      probe.root = dir;
      break;
    }
    // The root directory is its own parent, so this comparison is what ends the walk of an
    // absolute path.
    if (dir.empty() || dir == dir.parent_path()) return probe;
    dir = dir.parent_path();
  }
  // git runs in the root, so the destination goes to it made absolute: the
  // answer is then about the very file that will be written.
  std::error_code ec;
  fs::path absolute = fs::absolute(destination, ec);
  if (ec) absolute = destination;
  // With root "repo" and destination "repo/a.env", a relative path would be looked up as
  // repo/repo/a.env, because -C changes the directory first. An empty root stands for the working
  // directory.
  auto status = git_check_ignore(probe.root->empty() ? fs::path(".") : *probe.root, absolute);
  if (status && *status == 0) {
    probe.status = "ignored";
  } else if (status && *status == 1) {
    // git check-ignore exits with 0 for an ignored path and 1 for one that is not. Other codes,
    // and a git that could not be run, become "unknown", which run_export answers with a warning
    // instead of a refusal.
    probe.status = "not_ignored";
  } else {
    probe.status = "unknown";
  }
  return probe;
}

// ---- the command --------------------------------------------------------------------------------------------

namespace {

// Carries the output mode and both streams for run_export. refuse and fail write the message and
// hand the exit status back, so a caller can pass it straight on to finish. The streams are held
// by reference and must outlive the object.
class Io {
 public:
  Io(bool json, std::ostream& out, std::ostream& err) : json_(json), out_(out), err_(err) {}

  // A refusal of its class: a JSON document, or the message on standard error.
  int refuse(std::string_view cls, const std::string& message, int status, const char* git_status = nullptr) {
    if (json_) {
      json::object o{{"error", cls}, {"message", message}, {"status", "error"}};
      if (git_status) o["git_ignore_status"] = git_status;
      out_ << common::canonical::to_canonical_json(o) << '\n';
    } else {
      err_ << message << '\n';
    }
    return status;
  }
  // A failure that is always human text on standard error.
  int fail(const std::string& text, int status) {
    // Unlike refuse, this adds no newline, so the text must bring its own.
    err_ << text;
    return status;
  }
  std::expected<int, IoError> finish(int status) {
    out_.flush();
    err_.flush();
    // Output that could not be written becomes an IoError in place of the exit status. EIO stands
    // in when errno is zero, so the error does not carry the code for success.
    if (!out_ || !err_) return std::unexpected(IoError::from_errno(errno ? errno : EIO));
    return status;
  }
  bool json() const { return json_; }
  std::ostream& out() { return out_; }
  std::ostream& err() { return err_; }

 private:
  bool json_;
  std::ostream& out_;
  std::ostream& err_;
};

// Names as a terminal line shows them.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += common::escape_for_terminal(items[i]);
  }
  return out;
}

// Builds the JSON report from names and counts alone; no credential value enters it. total_keys
// counts the keys written to the file, so refused names are left out of it although they appear in
// wont_reimport as "plugin.key".
json::object report_object(const ExportContent& content, const fs::path& destination, const std::string& git_status) {
  json::array exported;
  std::size_t total = 0;
  for (const auto& [plugin, keys] : content.exported) {
    json::array names;
    for (const auto& k : keys) names.emplace_back(k);
    exported.push_back(json::object{{"count", keys.size()}, {"keys", std::move(names)}, {"plugin", plugin}});
    total += keys.size();
  }
  json::array skipped;
  for (const auto& p : content.skipped) skipped.emplace_back(p);
  json::array wont;
  for (const auto& [p, k] : content.wont_reimport) wont.emplace_back(p + "." + k);
  json::array not_exported;
  for (const auto& p : content.not_exported) not_exported.emplace_back(p);
  return json::object{{"exported", std::move(exported)},
                      {"git_ignore_status", git_status},
                      {"not_exported", std::move(not_exported)},
                      {"path", destination.string()},
                      {"skipped", std::move(skipped)},
                      {"status", "ok"},
                      {"total_keys", total},
                      {"wont_reimport", std::move(wont)}};
}

// Writes the whole buffer; an error text on failure.
std::optional<std::string> write_all(int fd, std::string_view bytes) {
  // write may take only part of the buffer: if it takes 6 of 10 bytes, the next round starts at
  // the seventh. A return of 0 is treated as an error, since retrying it could loop forever.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return IoError::from_errno(errno).text();
    if (n == 0) return std::string("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

}  // namespace

// Returns 0 on success, also when there was nothing to export; 2 when it stops over confirmation,
// the destination or its directory; and 1 when the credentials cannot be read or rendered or the
// file cannot be written in full. The IoError is kept for a failure of the output streams
// themselves.
std::expected<int, IoError> run_export(const fs::path& config_dir, std::string_view profile_id,
                                       const std::optional<fs::path>& out_path, bool confirm, bool force, bool json,
                                       std::ostream& out, std::ostream& err) {
  Io io(json, out, err);
  if (!confirm)
    return io.finish(io.refuse("confirmation_required",
                               "Refusing to export: `quillmere plugin config export` writes your plugin credentials to "
                               "a PLAINTEXT file. Re-run with --confirm once you understand the file must be protected "
                               "and DELETED after use.",
                               2));
  const fs::path destination = out_path ? *out_path : config_dir / ".secrets" / "quillmere-credentials.env";

  std::string git_status = "not_checked";
  // Only a destination given by the caller is probed; the default one is reported as
  // "not_checked".
  if (out_path) {
    GitProbe probe = probe_git(destination);
    git_status = probe.status;
    if (probe.status == "not_ignored")
      return io.finish(io.refuse("destination_not_gitignored",
                                 "Refusing to export: " + destination.string() + " is inside the git repository at " +
                                     probe.root->string() +
                                     " and is NOT gitignored — a credential file must never be committable. Add it to "
                                     ".gitignore, or choose an --out outside the repo.",
                                 2, "not_ignored"));
    // The warning goes to standard error in JSON mode too, so standard output still holds a single
    // document.
    if (probe.status == "unknown")
      err << "WARNING: " << destination.string() << " is inside the git repository at " << probe.root->string()
          << " and git could not confirm it is ignored — make sure it is gitignored; a credential file must NEVER be "
             "committed.\n";
  }

  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link also counts as an existing
  // destination.
  if (!force && ::lstat(destination.c_str(), &st) == 0)
    return io.finish(io.refuse("destination_exists",
                               "Refusing to overwrite " + destination.string() +
                                   ": it already exists. Re-run with --force, or choose another --out. Nothing was "
                                   "read or written.",
                               2));

  const plugins::config::plugin_config::PluginCredentialStore store(config_dir, std::string(profile_id));
  auto content = render_export(store, env_import::declared_keys(config_dir), profile_id);
  if (!content) return io.finish(io.refuse(content.error().class_name(), content.error().text(), 1));
  // Every other plugin configured in the profile (in either place its
  // values may live) is named: a backup never lacks one unsaid.
  {
    // The set merges the plugins found in the two places and drops duplicates. Those the file does
    // carry are then erased, and read_keys decides which of the rest have something to report.
    std::set<std::string> candidates;
    for (const auto& id : plugins::config::plugin_config::store_view().list_plugin_ids(config_dir / "store"))
      candidates.insert(id);
    const auto present = plugins::config::plugin_config::credential_presence(profile_id);
    for (const auto& [plugin, keys] : present.keys) candidates.insert(plugin);
    for (const auto& [tag, plugin] : env_import::kPluginEnvTags) candidates.erase(std::string(plugin));
    for (const auto& plugin : candidates) {
      auto keys = store.read_keys(plugin);
      if (!keys) return io.finish(io.refuse(keys.error().class_name(), keys.error().text(), 1));
      if (*keys) content->not_exported.push_back(plugin);
    }
  }

  const std::string not_exported_line =
      content->not_exported.empty()
          ? std::string()
          : "NOT exported: " + joined(content->not_exported) +
                " — configured in this profile, but not plugins whose credentials this file format carries (their "
                "keys have no variable names `import` maps). Back them up separately.\n";
  // The test is on exported and not on the text, which is never empty because it starts with the
  // header. Returning here leaves an existing file in place even with force.
  if (content->exported.empty()) {
    if (json) {
      out << common::canonical::to_canonical_json(report_object(*content, destination, git_status)) << '\n';
    } else {
      out << "No configured plugin credentials to export. Nothing was written.\n" << not_exported_line;
    }
    return io.finish(0);
  }

  const fs::path parent = destination.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    const bool existed = fs::exists(parent, ec);
    fs::create_directories(parent, ec);
    if (ec)
      return io.finish(io.fail("Could not create " + parent.string() + ": " + IoError::from_code(ec).text() +
                                   ". Nothing was written.\n",
                               2));
    // The default directory is made owner-only on each export. A directory chosen by the caller is
    // changed only if this call created it, so an existing one keeps its mode.
    if (!out_path || !existed) ::chmod(parent.c_str(), 0700);
  }
  // The old entry is removed, not truncated, so the new file gets its own 0600 mode and a symbolic
  // link is replaced instead of written through. ENOENT is fine, since force does not require a
  // file to be there. By now the credentials have been rendered, so a failed read does not cost
  // the user the previous export.
  if (force && ::unlink(destination.c_str()) != 0 && errno != ENOENT)
    return io.finish(io.fail("Could not write " + destination.string() + ": " + IoError::from_errno(errno).text() +
                                 ". Nothing was written.\n",
                             2));
  // O_EXCL also catches a file that appeared after the lstat check; that case comes back as EEXIST
  // and gets the hint below.
  const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved at once, because building the message strings may change errno.
    const int e = errno;
    const std::string hint =
        e == EEXIST ? " It already exists — re-run with --force to overwrite it, or choose another --out." : "";
    return io.finish(io.fail("Could not write " + destination.string() + ": " + IoError::from_errno(e).text() + "." +
                                 hint + " Nothing was written.\n",
                             2));
  }
  // A failed write removes the file, so no truncated export is left that could be taken for a
  // complete backup.
  if (auto failure = write_all(fd, content->text)) {
    ::close(fd);
    ::unlink(destination.c_str());
    return io.finish(io.fail("Could not write " + destination.string() + ": " + *failure +
                                 ". The partial file was removed.\n",
                             1));
  }

  if (json) {
    out << common::canonical::to_canonical_json(report_object(*content, destination, git_status)) << '\n';
  } else {
    // Only names and counts are printed.
    for (const auto& [plugin, keys] : content->exported)
      out << plugin << ": exported " << keys.size() << " key(s) (" << joined(keys)
          << "). Values were written only to the file.\n";
    if (!content->skipped.empty()) out << "Skipped (not configured): " << joined(content->skipped) << ".\n";
    out << not_exported_line;
    if (!content->wont_reimport.empty()) {
      std::vector<std::string> names;
      for (const auto& [p, k] : content->wont_reimport) names.push_back(p + "." + k);
      out << "NOTE: these key(s) will NOT come back as stored on re-import (not declared by the installed plugin's "
             "manifest, empty, or changed by the import's conversions): "
          << joined(names) << ".\n";
    }
    out << "Wrote " << destination.string() << ".\n";
  }
  // Printed in both modes, on standard error, so a caller that parses the JSON report does not
  // have to filter it out.
  err << "WARNING: " << destination.string()
      << " now holds your plugin credentials in PLAINTEXT (file mode 0600, owner-only). Move/import it over a trusted "
         "channel and DELETE it as soon as you are done: rm "
      << destination.string() << "\n";
  // If this flush fails the caller gets an IoError, yet the export file stays on disk.
  auto status = io.finish(0);
  ::close(fd);
  return status;
}

}  // namespace quillmere::host::plugins::config::env_export

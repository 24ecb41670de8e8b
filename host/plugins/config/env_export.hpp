#pragma once
// `plugin config export`: the stored configuration of the known vendor
// plugins of one profile, written to a dotenv file as
// `QUILLMERE_<TAG>_<KEY>="<value>"`. `plugin config import` of that file
// puts back every key the plugin's installed manifest declares, with its
// value; the export reads its own file as the import would and names every
// key that would not come back as stored (not declared, empty, or changed by
// the import's conversions).
//
// The file holds secrets in plain text, so the command demands `--confirm`,
// never overwrites without `--force`, refuses a destination inside a git work
// tree that git does not ignore, creates the file exclusively with mode 0600
// without following a symbolic link, removes a partly written file, and never
// prints a value.
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "host/plugins/config/env_import.hpp"
#include "host/plugins/config/plugin_config.hpp"

namespace quillmere::host::plugins::config::env_export {

namespace fs = std::filesystem;

// The first three lines of every export file.
// The file's opening lines: what it holds, the command line that imports it
// again (into `profile_id`, the profile `import` requires; any other profile
// works too), and to delete it.
std::string export_header(std::string_view profile_id);

struct ExportContent {
  std::string text;  // wiped on release
  std::vector<std::pair<std::string, std::vector<std::string>>> exported;
  std::vector<std::string> skipped;
  // Plugins configured in the profile that the file cannot carry (not one
  // of the vendors the export and import know): named, never left out unsaid.
  std::vector<std::string> not_exported;
  std::vector<std::pair<std::string, std::string>> wont_reimport;  // plugin, key: not restored as stored

  ExportContent() = default;
  ExportContent(ExportContent&&) = default;
  ExportContent& operator=(ExportContent&&) = default;
  ~ExportContent();
};

struct ExportError {
  enum class Kind { KeychainUnavailable, KeyCollision };
  Kind kind = Kind::KeychainUnavailable;
  plugins::config::plugin_config::PluginCredentialError credential;  // KeychainUnavailable
  std::string plugin, first_key, second_key, variable;  // KeyCollision

  std::string text() const;
  std::string_view class_name() const;
};

// `QUILLMERE_<TAG>_<KEY>`: the key without a leading "<plugin>_", a-z upper-cased.
std::string variable_name(std::string_view tag, std::string_view plugin_id, std::string_view key);
// Tab, line feed, carriage return, double quote and backslash escaped.
std::string escape_value(std::string_view value);

// `declared`: the key names each installed plugin's manifest declares, which
// decide what an import of the file restores.
std::expected<ExportContent, ExportError> render_export(const plugins::config::plugin_config::CredentialReader& store,
                                                        const env_import::DeclaredKeys& declared,
                                                        std::string_view profile_id);

// Whether git ignores a destination: "not_checked", "ignored", "unknown" or
// "not_ignored", with the repository root found (when one was).
struct GitProbe {
  std::string status = "not_checked";
  std::optional<fs::path> root;
};
// Walks up from the destination (as written) to a directory holding `.git`
// and asks `git check-ignore` about the destination made absolute.
GitProbe probe_git(const fs::path& destination);

// The whole command; text goes to the two writers; an error of a writer ends it.
std::expected<int, common::IoError> run_export(const fs::path& config_dir, std::string_view profile_id,
                                               const std::optional<fs::path>& out_path, bool confirm, bool force,
                                               bool json, std::ostream& out, std::ostream& err);

}  // namespace quillmere::host::plugins::config::env_export

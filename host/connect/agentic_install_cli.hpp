#pragma once
// `agentic-install`: putting the host's Streamable HTTP MCP URL into agentic
// tools, by a merge into the tool's JSON or TOML file, a deeplink, the tool's
// own command-line tool or instructions. A separate family from `connect`,
// which writes a stdio launch entry; the two share only `ClientEnv`.
//
// A file is changed by one whole-file atomic write and only when its content
// has to change, under the lock `connect` takes on the file's directory, and
// only while the file still holds what was read (a client that rewrote its
// own file meanwhile keeps its change, and the install is refused).
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include "common/error.hpp"
#include "host/cli.hpp"
#include "host/connect/connect_cli.hpp"

namespace CLI {
class App;
}

namespace quillmere::host::connect::agentic_install_cli {

namespace fs = std::filesystem;
using common::IoError;
using connect::connect_cli::ClientEnv;

struct InstallOutcome {
  enum class Kind { Written, AlreadyConfigured, Deeplink, Shell, Manual, NotImplemented };
  Kind kind = Kind::NotImplemented;
  fs::path path;                      // Written, AlreadyConfigured
  std::optional<std::string> text;    // Deeplink, Manual; Shell's instructions when present
};

struct AgenticInstallError {
  enum class Kind {
    UnknownTool,
    InstallNotImplemented,
    Read,
    InvalidJson,
    InvalidToml,
    Write,
    ShellFailed,
    UnsupportedPlatform,
    ConcurrentModification,
    FolderLocked,
  };
  Kind kind = Kind::UnknownTool;
  std::vector<std::string> values;  // in the order of the variant's text
  std::string text() const;
  std::string_view class_name() const;
};

using InstallResult = std::expected<InstallOutcome, AgenticInstallError>;

class HttpInstallAdapter {
 public:
  virtual ~HttpInstallAdapter() = default;
  virtual std::string_view id() const = 0;
  virtual std::string_view display_name() const = 0;
  virtual std::optional<fs::path> config_path(const ClientEnv& env) const = 0;
  virtual bool detect(const ClientEnv& env) const = 0;
  virtual InstallResult install(std::string_view url, const ClientEnv& env) const = 0;
  // "file", "deeplink", "shell" or "manual".
  virtual std::string_view install_mode() const = 0;
};

// The six adapters in registry order.
std::span<const HttpInstallAdapter* const> registry();
const HttpInstallAdapter* adapter_by_id(std::string_view id);

struct ListRow {
  std::string id;
  std::string label;
  bool detected = false;
  std::optional<std::string> config_path;
  std::string install_mode;
};
std::vector<ListRow> list_rows(const ClientEnv& env);

InstallResult install_one(std::string_view id, std::string_view url, const ClientEnv& env, bool lm_studio_file);
// (tool id, outcome or the error's display text), in registry order.
std::vector<std::pair<std::string, std::variant<InstallOutcome, std::string>>> install_all(std::string_view url,
                                                                                           const ClientEnv& env,
                                                                                           bool detected_only);
boost::json::object result_json(std::string_view id, const InstallOutcome& outcome);

// True when `url` is the address of this host's local HTTP transport: http
// on 127.0.0.1 or localhost, path `/mcp`, the port of `transport.toml` (its
// default when the file is missing or unreadable), unless the gateway is
// enabled on that port and the transport is not. The transport answers only
// requests that carry its bearer token, which no written entry holds.
bool is_local_transport_url(std::string_view url, const fs::path& config_dir);

// ---- shared operations of the adapters -------------------------------------------------------

std::optional<fs::path> expand_path(std::string_view tmpl, const ClientEnv& env);
bool on_path(std::string_view program, const ClientEnv& env);
// The file's text, nothing when nothing is there; a file larger than
// `max_bytes` is refused before it is read.
inline constexpr std::size_t kMaxClientFileRead = std::size_t{1} << 30;
std::expected<std::optional<std::string>, AgenticInstallError> read_optional(const fs::path& path,
                                                                             std::size_t max_bytes = kMaxClientFileRead);
std::expected<void, AgenticInstallError> ensure_parent_dir(const fs::path& path);
// What an edit of a client file gives for the file's text (nothing when the
// file is missing): the new text, or nothing when no change is needed.
using FileEdit = std::function<std::expected<std::optional<std::string>, AgenticInstallError>(
    const std::optional<std::string>& existing)>;
// Reads the client file, edits it and writes the result (Written), or leaves
// it as it is (AlreadyConfigured), holding the lock of its directory from the
// read to the write; the write lands only while the file still holds what was
// read (ConcurrentModification otherwise).
// A file larger than `max_bytes` is refused unread, and a change that would
// make it larger is refused unwritten.
InstallResult edit_client_file(const fs::path& path, const FileEdit& edit,
                               std::size_t max_bytes = kMaxClientFileRead);
// The new text (nothing when the entry is already there) or the message of
// the reader's fault.
std::expected<std::optional<std::string>, std::string> upsert_json_server(const std::optional<std::string>& existing,
                                                                          std::string_view servers_key,
                                                                          const boost::json::object& entry);
InstallResult install_lm_studio_file(std::string_view url, const ClientEnv& env);
std::string lm_studio_deeplink(std::string_view url);
std::expected<void, AgenticInstallError> claude_cli(const std::vector<std::string>& args, const ClientEnv& env);

// ---- the command ------------------------------------------------------------------------------------

struct ListArgs {
  bool json = false;
};
struct InstallArgs {
  std::string url;
  std::vector<std::string> clients;
  bool all = false;
  bool lm_studio_file = false;
  bool json = false;
  bool yes = false;
};
struct AgenticInstallArgs {
  enum class Verb { None, List, Install };
  Verb verb = Verb::None;  // set by the chosen subcommand's callback
  ListArgs list;
  InstallArgs install;
};
using AgenticInstallCommand = std::variant<ListArgs, InstallArgs>;

// `config_dir` tells whether the URL is this host's local transport, whose
// bearer the output then explains (the `auth` member with `--json`).
std::expected<int, IoError> run(const AgenticInstallCommand& command, const ClientEnv& env, const fs::path& config_dir,
                                std::ostream& out, std::ostream& err);

void define(CLI::App& cmd, AgenticInstallArgs& args);
cli::Outcome run_family(const AgenticInstallArgs& args, cli::RunEnv& env);

}  // namespace quillmere::host::connect::agentic_install_cli

#pragma once
// The `connect` and `disconnect` command families: registering this host as
// a stdio MCP server in one of seven AI clients' configuration files and
// removing it again, the client listing and the generic snippet.
//
// Every change is planned (read only), confirmed, then carried out as one
// guarded transaction under an exclusive lock on the client file's directory
// (a `flock` of the directory itself, which leaves no file beside the
// client's), so runs of this host never interleave; a run with --yes plans
// again once it holds the lock, so one that waited for another builds on
// that run's change. Under the lock the file must still have the planned
// digest (a client rewriting its own file meanwhile, or any change during a
// confirmation, is met here), a backup is
// made beside it (never over an earlier backup, and named only once whole), the
// edited document is written atomically (at a symbolic link's target) once
// the digest has been checked once more right before the rename, read back
// and verified (a failed check restores the backup while the file still
// holds what this run wrote), and the change
// is appended to `connect_journal.jsonl`. Deleting a profile sweeps its
// entries from every client (`remove_profile_entries`).
//
// The code is split by concern: connect_table.cpp (the client table and the
// host's entry), connect_edit.cpp (reading, digests, planning and edits),
// connect_write.cpp (the guarded write). JSON files are
// read strictly and written in one sorted two-space layout that never changes
// a value (host/connect/client_json.hpp); TOML files are edited as text, so every byte
// outside the touched table stays (host/connect/client_toml.hpp). Putting the HTTP
// transport's URL into agentic tools is the separate `agentic-install` family
// (host/connect/agentic_install_cli.hpp).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include "common/error.hpp"
#include "host/cli.hpp"
#include "host/file_lock.hpp"
#include "host/connect/client_json.hpp"
#include "host/connect/client_toml.hpp"
#include "host/profile/profile_cli.hpp"

namespace CLI {
class App;
}

namespace quillmere::host::connect::connect_cli {

namespace fs = std::filesystem;
using common::IoError;

// ---- the client table and its locations ------------------------------------------------

enum class Format { Json, Toml };

struct DetectProbe {
  enum class Kind { Path, Program };
  Kind kind = Kind::Path;
  std::string_view macos_path, windows_path, linux_path;  // Path
  std::string_view program;                               // Program
};

struct McpClientAdapter {
  std::string_view id;
  std::string_view display_name;
  std::string_view macos_path, windows_path, linux_path;
  std::string_view servers_key;
  std::span<const DetectProbe> probes;
  Format format = Format::Json;
};

// The seven clients in their fixed order (listing, error texts, the sweep).
std::span<const McpClientAdapter> client_table();

// The environment every client-connection operation works from, read once
// per command. An unset variable, or one that is not valid UTF-8, is absent.
struct ClientEnv {
  std::optional<std::string> home;                  // HOME, else USERPROFILE
  std::optional<std::string> appdata;               // APPDATA
  std::optional<std::string> config_path_override;  // QUILLMERE_CONNECT_CONFIG_PATH
  std::optional<std::string> config_dir;            // QUILLMERE_CONFIG_DIR
  std::optional<std::string> path;                  // PATH
};

struct DetectionRow {
  std::string id;
  std::string display_name;
  bool detected = false;
};

// ---- errors -------------------------------------------------------------------------------

struct ConnectError {
  enum class Kind {
    UnknownClient,
    UnsupportedPlatform,
    ReadError,
    BadJson,
    BadToml,
    BackupFailed,
    WriteFailed,
    VerifyFailed,
    ConcurrentModification,
    JournalFailed,
    EphemeralPath,
    InvalidProfileId,
    InvalidServerName,
    ProfileRequired,
    ForeignEntry,
    ProfileNotRunnable,
    FolderLocked,
    EntryAmbiguous,
    UnsupportedTomlForm,
  };
  static constexpr int kKinds = 19;
  Kind kind = Kind::UnknownClient;
  // The carried values in the order of the variant's text.
  std::vector<std::string> values;

  std::string text() const;
  // The error class shown in JSON output.
  std::string_view class_name() const;
  std::string_view code() const { return class_name(); }
  int exit_status() const;

  static ConnectError make(Kind kind, std::vector<std::string> values) { return {kind, std::move(values)}; }
  static ConnectError io(Kind kind, const fs::path& path, const IoError& e) {
    return {kind, {path.string(), e.text()}};
  }
};

// When a client file changed under a run (the second value of
// concurrent_modification): while it wrote, or, for a run that asked for
// confirmation, while it asked or wrote.
inline constexpr std::string_view kWhileWriting = "while this command was writing it";
inline constexpr std::string_view kWhileAskingOrWriting =
    "while this command was waiting for confirmation or writing it";

// Writes the error (JSON on standard output, or text on standard error) and
// gives its exit status.
std::expected<int, IoError> report_error(const ConnectError& error, bool json, std::ostream& out, std::ostream& err);

// ---- the table's operations -----------------------------------------------------------------

std::optional<McpClientAdapter> find_adapter(std::string_view id);
ClientEnv client_env_paths();
std::string expand_template(std::string_view tmpl, const ClientEnv& env);
std::expected<fs::path, ConnectError> resolve_config_path(const McpClientAdapter& adapter, const ClientEnv& env);
std::vector<DetectionRow> detect_adapters(const ClientEnv& env);

// ---- the host's entry ------------------------------------------------------------------------

struct RegisteredEntry {
  std::string server_name;
  std::optional<std::string> profile;
  std::optional<std::string> command;
  // The configuration directory the entry serves (its QUILLMERE_CONFIG_DIR),
  // when it names one.
  std::optional<std::string> config_dir = std::nullopt;
  bool operator==(const RegisteredEntry&) const = default;
};

bool is_profile_slug(std::string_view id);
std::expected<std::string, ConnectError> server_name(const std::optional<std::string>& profile,
                                                     const std::optional<std::string>& name);
std::expected<std::string, ConnectError> require_profile(const std::optional<std::string>& profile,
                                                         const fs::path& config_dir);
// The configuration directory an entry written by this run serves:
// absolute (a relative one is the working directory's), its "." and ".."
// steps taken lexically unless that leads elsewhere than the system's
// resolution does (a ".." after a symbolic link), when it is named as the
// system resolves it; without a trailing separator.
std::string served_config_dir(const ClientEnv& env);
// A relative directory whose working directory cannot be read (it was
// removed) has no absolute form: no entry is written for it.
std::expected<void, ConnectError> served_config_dir_known(const ClientEnv& env);
// The configuration directory this run journals into must be one, or one
// that can be made: a file there (or in its way), or a way through a link
// that leads nowhere, is refused before any client file is written.
std::expected<void, ConnectError> config_dir_usable(const fs::path& config_dir);
// Whether two configuration directories are one: the same as the system
// resolves them (links and ".." in the existing part), or, when both exist,
// the same directory.
bool same_config_dir(const fs::path& a, const fs::path& b);
// Whether an entry serving `entry_dir` serves `ours`; an entry that names no
// directory serves the default one, `.quillmere` under the client's home,
// and one that names a relative directory is nobody's known directory.
bool serves_config_dir(const std::optional<std::string>& entry_dir, const std::string& ours, const ClientEnv& env);
std::optional<std::string> json_config_dir(const connect::client_json::Value& entry);
std::optional<std::string> toml_config_dir(const common::record::Node& table);
// Members `args`, `command`, `env` and (unless `omit_type`) `type`, in that order.
boost::json::object build_entry(const fs::path& host_executable, const ClientEnv& env, bool omit_type,
                                std::string_view profile);
// {"mcpServers": {<name>: <entry with type>}}
std::expected<boost::json::object, ConnectError> snippet_json(const fs::path& host_executable, const ClientEnv& env,
                                                              const fs::path& config_dir,
                                                              const std::optional<std::string>& profile,
                                                              const std::optional<std::string>& name);
std::optional<std::string> ephemeral_reason(const fs::path& host_executable);
bool is_host_executable(const std::optional<std::string>& command);
bool entry_launches_host(const connect::client_json::Value& entry);
bool toml_entry_launches_host(const common::record::Node& table);
std::vector<RegisteredEntry> json_registered_entries(const connect::client_json::Object& servers);
// The entry `name` in a TOML client's servers table in whatever form it is
// written (a standard or inline table, dotted keys, another value), whatever
// form the servers table itself takes; nothing when the servers key is not a
// table or holds no such item. The
// one reader of a TOML entry: planning, listing, removal and the check after
// a write all see the same entries.
const common::record::Node* toml_entry(const connect::client_toml::Document& doc, std::string_view servers_key,
                                       std::string_view name);
// The servers table in whatever form it is written (a standard table, an
// inline table or dotted keys at the top level); nothing for another value.
const common::record::Node* toml_servers_table(const connect::client_toml::Document& doc,
                                               std::string_view servers_key);
// Why entries cannot be written into or removed from the servers table in
// place (an inline table or dotted keys at the top level, which the text
// editor does not splice); nothing for a standard table or no table.
std::optional<std::string> toml_servers_form_refusal(const connect::client_toml::Document& doc,
                                                     std::string_view servers_key);
std::vector<RegisteredEntry> toml_registered_entries(const connect::client_toml::Document& doc,
                                                     std::string_view servers_key);
// Why a JSON client document cannot take an entry under `servers_key`
// without dropping what the client keeps there (a top-level value or a
// servers member that is not an object); nothing when it can.
std::optional<std::string> json_servers_refusal(const connect::client_json::Value& doc, std::string_view servers_key);

// ---- reading and planning ----------------------------------------------------------------------

std::expected<std::optional<connect::client_json::Value>, ConnectError> read_json_config(const fs::path& path);
// A TOML client file (Codex's config.toml, a few KiB in use) is parsed by the
// full TOML reader several times per run, about 5 µs a byte: above this it
// is refused as too large before it is read, instead of holding the command
// for seconds per MiB; and no change is written that would take it past it
// (the run could not read its own change back, nor a later one undo it).
inline constexpr std::size_t kMaxTomlClientFile = std::size_t{1} << 20;
std::expected<std::optional<connect::client_toml::Document>, ConnectError> read_toml_config(const fs::path& path);

// Whether `bytes` are a whole client file holding something: not blank, and
// read whole by the JSON or the TOML reader of client files.
bool whole_client_document(std::string_view bytes);

std::string sha256_hex(std::string_view bytes);
std::string json_digest(const connect::client_json::Value& document);
std::string json_file_digest(const std::optional<connect::client_json::Value>& document);
std::string text_file_digest(const std::optional<std::string>& text);

bool toml_entry_matches(const common::record::Node& table, const connect::client_json::Value& entry);

struct RegisterPlan {
  fs::path config_path;
  std::string server_name;
  std::string prior_hash;
  connect::client_json::Value entry;
  std::string client_id;
  std::string display_name;
  std::string servers_key;
  bool already_registered = false;
  Format format = Format::Json;
  // The configuration directory the entry this plan replaces served, when
  // it is another one than this run's.
  std::optional<std::string> replaces_config_dir;
};

struct RemovePlan {
  fs::path config_path;
  std::string server_name;
  std::string prior_hash;
  std::string client_id;
  std::string display_name;
  std::string servers_key;
  Format format = Format::Json;
};

std::expected<RegisterPlan, ConnectError> plan_register(std::string_view client_id, const fs::path& host_executable,
                                                        const ClientEnv& env, const fs::path& config_dir,
                                                        const std::optional<std::string>& profile,
                                                        const std::optional<std::string>& name, bool force);
std::expected<std::optional<RemovePlan>, ConnectError> plan_remove(std::string_view client_id, const ClientEnv& env,
                                                                   const std::optional<std::string>& profile,
                                                                   const std::optional<std::string>& name,
                                                                   bool force);

// The register and remove edits (JSON: the new document; TOML: the new text).
struct JsonEdit {
  connect::client_json::Value document;
  std::vector<std::string> other_servers;
};
JsonEdit json_register_edit(const std::optional<connect::client_json::Value>& document, std::string_view servers_key,
                            std::string_view server_name, const connect::client_json::Value& entry);
connect::client_json::Value json_remove_edit(const connect::client_json::Value& document, std::string_view servers_key,
                                    std::string_view server_name);
struct TomlEdit {
  std::string text;
  std::vector<std::string> other_servers;
};
std::expected<TomlEdit, ConnectError> toml_register_edit(const std::optional<connect::client_toml::Document>& document,
                                                         const fs::path& config_path, std::string_view servers_key,
                                                         std::string_view server_name,
                                                         const connect::client_json::Value& entry);
std::string toml_remove_edit(const connect::client_toml::Document& document, std::string_view servers_key,
                             std::string_view server_name);

// The host's entries in one client's file; every failure gives an empty list.
std::vector<RegisteredEntry> inspect_client_config(const McpClientAdapter& adapter, const ClientEnv& env);

// A client file left unread because of its size: a TOML file over the cap
// its parser is given (its entries cannot be listed or checked).
struct SkippedClientFile {
  fs::path path;
  std::uintmax_t size = 0;   // bytes
  std::uintmax_t limit = 0;  // bytes
  bool operator==(const SkippedClientFile&) const = default;
};
// The client's file when it is left unread for its size; nothing otherwise
// (no file, another kind of file, or one within the cap). A stat only.
std::optional<SkippedClientFile> skipped_client_file(const McpClientAdapter& adapter, const ClientEnv& env);
// "<path> was not read: it is <size> bytes, over the <limit>-byte limit for
// a TOML client file, so its entries are not listed. Make it smaller than
// that (it holds more than the client's own settings), then run this again."
std::string skipped_client_file_text(const SkippedClientFile& skipped);
// The same function under the name the doctor report uses.
inline constexpr auto& list_host_entries = inspect_client_config;

// ---- writing -----------------------------------------------------------------------------------

struct RegisterOutcome {
  std::vector<std::string> other_servers;
  std::optional<fs::path> backup_path;
};

struct JournalRecord {
  std::string client;
  std::string path;
  std::optional<std::string> backup_file;
  std::optional<std::string> prior_hash;
  std::string new_hash;
  std::uint64_t timestamp = 0;
  std::string action;
  // One compact line (without its newline), members in the order above.
  std::string line() const;
};

// The exclusive lock on the folder of the file a write to a client file
// lands in (a link's target's), creating the folder; `target` is that file.
struct ClientFileLock {
  fs::path target;
  file_lock::FileLock lock;
};
std::expected<ClientFileLock, ConnectError> lock_client_file(const fs::path& config_path);
// Each takes the lock itself, or runs under one already held for the plan's
// file (a run with --yes plans again once it holds it).
std::expected<RegisterOutcome, ConnectError> write_register(const RegisterPlan& plan, const fs::path& config_dir);
std::expected<RegisterOutcome, ConnectError> write_register(const RegisterPlan& plan, const fs::path& config_dir,
                                                            const ClientFileLock& held);
std::expected<fs::path, ConnectError> write_remove(const RemovePlan& plan, const fs::path& config_dir);
std::expected<fs::path, ConnectError> write_remove(const RemovePlan& plan, const fs::path& config_dir,
                                                   const ClientFileLock& held);
// Where a write to the client file `path` lands: the file a symbolic link
// leads to (so a linked dotfile stays a link), else `path` itself.
fs::path resolved_write_path(const fs::path& path);
// How long a run waits for the lock on a client file's folder (held by
// another connect, disconnect or agentic-install, or by any program that
// locks that folder) before it refuses.
inline constexpr std::chrono::seconds kFolderLockWait{5};
// The lock on `dir`, the folder of the client file `client_file`: waits up
// to kFolderLockWait, saying on standard error what it waits for; empty when
// the folder stayed locked. Once held, the temporaries of writers that are
// gone are removed, except a whole client file that no file there holds (a
// run stopped between its exchange and its check leaves the client's
// previous file there): that one is kept as a backup of `client_file`, and
// standard error says where. An empty temporary, or one cut short (a writer
// stopped while filling it), is removed.
std::expected<std::optional<file_lock::FileLock>, IoError> lock_client_folder(const fs::path& dir,
                                                                              const fs::path& client_file);
// The refusal's text when the folder stayed locked (after "<dir> ").
std::string folder_locked_text(const fs::path& dir);
// How long an empty client file must have stayed empty before it is read as
// a document with no servers: a client rewriting its file in place truncates
// it first and writes its content a moment later.
inline constexpr std::chrono::milliseconds kEmptyFileSettle{2000};
// Whether `file` is an empty regular file changed less than
// kEmptyFileSettle ago (or stamped ahead of the clock, which the wait
// bounds): a client may be between the truncation and the write of an
// in-place rewrite.
bool freshly_emptied(const fs::path& file);
// As `freshly_emptied`, for a check that refuses rather than waits: a file
// stamped ahead of the clock does not count.
bool emptied_just_now(const fs::path& file);
// Under the folder's lock, before the file is read: while `file` is freshly
// emptied, waits (at most kEmptyFileSettle, saying on standard error what
// it waits for) for it to get content.
void wait_for_freshly_emptied_file(const fs::path& file);
// A new file beside `path` holding its bytes and bits, never replacing an
// existing one; it has its name only once whole.
std::expected<fs::path, ConnectError> backup_file(const fs::path& path);
// Moves `file` (in the folder of `path`) to the next free backup name of
// `path`, readable by the user only, never replacing an existing file.
std::expected<fs::path, IoError> keep_as_backup(const fs::path& path, const fs::path& file);
// Keeps the versions of the client's file an undone exchange left (`kept`,
// their temporary names) as backups of `path` and gives the note that names
// them (after "while … writing it"); nothing when there are none.
std::string undone_write_note(const fs::path& path, const std::vector<fs::path>& kept);
// What one run put where: the file it wrote (a link's target) and its bytes.
struct WrittenFile {
  fs::path target;
  std::string bytes;
};
// A failed check restores the backup only while `written.target` still holds
// `written.bytes`; a file changed again since is left as it is, and the note
// says so.
std::expected<void, ConnectError> verify_json_write(const fs::path& path, std::string_view servers_key,
                                                    std::string_view server_name,
                                                    const std::optional<connect::client_json::Value>& expected_entry,
                                                    const std::optional<fs::path>& backup, const WrittenFile& written);
std::expected<void, ConnectError> verify_toml_write(const fs::path& path, std::string_view servers_key,
                                                    std::string_view server_name,
                                                    const std::optional<connect::client_json::Value>& expected_entry,
                                                    const std::optional<fs::path>& backup, const WrittenFile& written);
// Copies the backup over `path` (the file itself, or a link's target).
std::string restore_from_backup(const std::optional<fs::path>& backup, const fs::path& path);
std::expected<void, ConnectError> append_journal(const fs::path& config_dir, const JournalRecord& record);
std::uint64_t unix_now_secs();

// Test seams: the clock the backups and journal read, a hook run after a
// write and before its verification (with the written path and the backup),
// and one run right before the new file is exchanged with the one in place.
namespace testing {
void set_clock(std::function<std::chrono::system_clock::time_point()> clock);
void set_before_verify(std::function<void(const fs::path&, const std::optional<fs::path>&)> hook);
// Run with the client file's path right before the exchange.
void set_before_place(std::function<void(const fs::path&)> hook);
}  // namespace testing

// The seven ids joined with ", " (the unknown-client error).
std::string known_client_ids();

// ---- the commands ---------------------------------------------------------------------------------

enum class Confirmation { Yes, No, NoTerminal };
std::expected<Confirmation, IoError> confirm(std::string_view question, bool interactive, std::istream& in,
                                             std::ostream& err);

std::expected<int, IoError> connect(const std::optional<std::string>& client, bool yes, bool json,
                                    const fs::path& config_dir, const fs::path& host_executable,
                                    const ClientEnv& env, bool interactive, std::istream& in, std::ostream& out,
                                    std::ostream& err, const std::optional<std::string>& profile,
                                    const std::optional<std::string>& name, bool force);
std::expected<int, IoError> disconnect(const std::optional<std::string>& client, bool yes, bool json,
                                       const fs::path& config_dir, const ClientEnv& env, bool interactive,
                                       std::istream& in, std::ostream& out, std::ostream& err,
                                       const std::optional<std::string>& profile,
                                       const std::optional<std::string>& name, bool force);

using RemovalOutcome = profile::profile_cli::ClientRemoval;
std::vector<RemovalOutcome> remove_profile_entries(std::string_view profile_id, const ClientEnv& env,
                                                   const fs::path& config_dir);

// ---- listing and snippet --------------------------------------------------------------------------

std::vector<RegisteredEntry> registered_entries(const McpClientAdapter& adapter, const ClientEnv& env,
                                                const std::optional<std::string>& profile_filter);
bool json_has_entry_for(const connect::client_json::Value& document, std::string_view servers_key, std::string_view host);
bool toml_has_entry_for(const connect::client_toml::Document& document, std::string_view servers_key, std::string_view host);
bool is_registered(const McpClientAdapter& adapter, std::string_view host_executable, const ClientEnv& env);
// One listing row; nothing when a profile filter is given and no entry matches.
std::optional<boost::json::object> list_row_json(const McpClientAdapter& adapter, const DetectionRow& row,
                                                 std::string_view host_executable, const ClientEnv& env,
                                                 const std::optional<std::string>& profile_filter);
std::expected<void, IoError> list(bool json, const fs::path& host_executable, const ClientEnv& env,
                                  const std::optional<std::string>& profile_filter, std::ostream& out);
std::expected<int, IoError> print_snippet(bool json, const fs::path& host_executable, const ClientEnv& env,
                                          const fs::path& config_dir, const std::optional<std::string>& profile,
                                          const std::optional<std::string>& name, std::ostream& out,
                                          std::ostream& err);

// ---- command-line wiring ------------------------------------------------------------------------

// The options `connect` and `disconnect` share.
struct ConnectArgs {
  std::optional<std::string> client;
  bool yes = false;
  bool json = false;
  bool no_input = false;
  bool list = false;
  bool snippet = false;
  std::optional<std::string> profile;
  std::optional<std::string> name;
  bool force = false;

  static void define(CLI::App& cmd, ConnectArgs& args);
  static ConnectArgs from_matches(const ConnectArgs& parsed) { return parsed; }
};

void define(CLI::App& cmd, ConnectArgs& args);
cli::Outcome run_connect(const ConnectArgs& args, cli::RunEnv& env);
// `--list` and `--snippet` belong to `connect` only: refused with status 2.
cli::Outcome run_disconnect(const ConnectArgs& args, cli::RunEnv& env);

}  // namespace quillmere::host::connect::connect_cli

#pragma once
// The plugin loader: running plugin children and the exchanges with them.
//
// `spawn_plugin` checks an installed version against its signed manifest,
// starts the verified executable (the very file descriptor that was hashed)
// as the leader of a new process group with a cleared environment, greets it
// (`hello`), asks it to `describe` itself and keeps it as a `PluginHandle` in
// the `PluginLoader`'s table. `call` runs one tool on a running plugin with
// the in-flight cap, progress, deadline and cancellation rules; calls of one
// plugin overlap, each reply matched to its call by `call_id`. A plugin is
// stopped only by ending its process: when the last reference to its handle
// goes, its whole process group gets SIGKILL. A host that ends without that
// (killed outright) still takes its plugins along: each is started with
// SIGKILL as its parent-death signal. What a plugin started itself is then
// out of reach: only the host knew the plugin's process group.
// A descendant that left the group (a new session of its own) may still hold
// the plugin's standard error: once the plugin is killed, the host reads that
// pipe for kStderrLinger more at most, then closes its end, so nothing out
// of its reach keeps the host's event loop (and so the host) running.
//
// A plugin's cleared environment names its own state directory as
// QUILLMERE_CONFIG_DIR: `profile-data/<profile id>/` under the configuration
// directory, one per served profile (plus QUILLMERE_DATA_MODE=demo in the demo
// data mode). Its configuration comes from host/plugins/config/plugin_config.hpp's source.
//
// The loader's other modules: the frames and their codecs (loader_wire), frame
// transport on the pipes (loader_io), the standard-error drain (loader_drain)
// and the one error type (loader_error).
//
// Every error text that quotes what a plugin sent passes through the
// plugin's secret values first, so no secret of the call context reaches a
// log line, a terminal or an AI client.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "host/artifact_key.hpp"
#include "host/plugins/loader/loader_error.hpp"
#include "host/plugins/loader/loader_wire.hpp"
#include "host/plugins/store/store.hpp"
#include "host/version.hpp"

namespace quillmere::host::mcp::server {
class ProgressReporter;
}

namespace quillmere::common::record {
struct Node;
}

namespace quillmere::host::plugins::config::plugin_config {
class PluginConfigSource;
}

namespace quillmere::host::plugins::loader {

namespace fs = std::filesystem;
using Duration = std::chrono::nanoseconds;
// Ordered (name, value) pairs of the plugin children's environment.
using Env = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::uint32_t kHostAbiVersion = HOST_ABI_VERSION;
inline constexpr std::string_view kHostFeatures[] = {"effect_plan_enforce", "progress"};
inline constexpr std::size_t kFrameCap = 4'194'303;  // bytes of one reply line before its line feed
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
inline constexpr std::chrono::seconds kDefaultCallTimeout{30};
inline constexpr std::chrono::seconds kDefaultCancelGrace{3};
inline constexpr std::uint64_t kDefaultInFlightCap = 32;
// How long the standard error of a killed plugin is still read.
inline constexpr std::chrono::milliseconds kStderrLinger{1000};

// ---- the child environment -------------------------------------------------------------

// QUILLMERE_CONFIG_DIR=<config>/profile-data/<profile>, then
// QUILLMERE_REPLICA_DISABLED=1 when the replica cache is off. Creates nothing.
Env child_env(const fs::path& config_dir, bool replica_off, std::string_view profile_id);
// The same, then QUILLMERE_DATA_MODE=demo in demo mode.
Env with_data_mode_env(const fs::path& config_dir, bool replica_off, std::string_view profile_id, bool demo);
// Whether the environment starts plugins in the demo data mode; such a plugin
// is never handed the profile's stored configuration.
bool demo_env(const Env& env);

// ---- the running plugin ------------------------------------------------------------------

// The pipes of a running plugin, their writers' asynchronous mutex and the
// exchanges waiting for replies (Asio types; defined in host/plugins/loader/loader_io.hpp).
struct IoPair;
// The standard-error drain of a running plugin (defined in host/plugins/loader/loader.cpp).
struct StderrPipe;

// A started child process; killed (with its process group) and reaped when destroyed.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(int pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();
  int pid() const { return pid_; }
  // Kills the process group and reaps the child now (or on a thread of its
  // own when the child does not go at once).
  void stop();

 private:
  int pid_ = -1;
};

class PluginHandle {
 public:
  PluginHandle();
  ~PluginHandle();
  PluginHandle(const PluginHandle&) = delete;
  PluginHandle& operator=(const PluginHandle&) = delete;

  std::optional<plugins::loader::wire::CallCtx> call_ctx;  // configuration resolved at spawn
  // The manifest's `config_schema`: which members inside the plain settings
  // of `call_ctx` it declares secret (none: only the secret names are).
  std::shared_ptr<const common::record::Node> config_schema;
  ChildProcess child;
  std::string version;
  std::vector<std::string> plugin_features;
  std::optional<std::uint32_t> pid;
  Duration call_timeout{kDefaultCallTimeout};
  // Shared with the read of the plugin's output in progress, which may end
  // after the handle.
  std::shared_ptr<IoPair> io;
  // The drain of the plugin's standard error, released once the child is killed.
  std::weak_ptr<StderrPipe> stderr_pipe;
  std::atomic<std::size_t> in_flight{0};

  // The values of the call context's secrets, in key order (empty without one).
  std::vector<std::string> secret_values() const;
  // Ends the plugin now as the last release of the handle would, while an
  // exchange may still hold the handle: the pipes close (every exchange
  // waiting on them fails at once), the process group is killed and the
  // standard error is read for the linger only. Called by the one that
  // holds the handle; the release does nothing more afterwards.
  void end();
};

// ---- the loader and its table --------------------------------------------------------------

class PluginLoader {
 public:
  // `PluginLoader::new`: the call timeout; empty environment, 3 s cancel grace, cap 32.
  explicit PluginLoader(Duration call_timeout = kDefaultCallTimeout);
  PluginLoader(const PluginLoader&) = delete;
  PluginLoader& operator=(const PluginLoader&) = delete;
  ~PluginLoader();

  // `PluginLoader::with_env`: replaces the child environment.
  PluginLoader& with_env(Env env);

  Env env;
  Duration call_timeout;
  Duration cancel_grace{kDefaultCancelGrace};
  std::uint64_t in_flight_cap = kDefaultInFlightCap;
  // Each of the `hello` and `describe` exchanges of a spawn.
  Duration handshake_timeout{kHandshakeTimeout};

  // Table access; each holds the lock for its one step only. A poisoned
  // table reads as empty, refuses insertions and still allows removal.
  std::expected<void, LoaderError> insert(const std::string& plugin_id, std::shared_ptr<PluginHandle> handle);
  std::shared_ptr<PluginHandle> lookup(std::string_view plugin_id) const;
  std::vector<std::string> get_entry(std::string_view plugin_id) const;
  void remove_entry(std::string_view plugin_id);
  std::vector<std::pair<std::string, std::string>> list_entries() const;
  bool contains(std::string_view plugin_id) const;
  // Marks the table's lock poisoned (what a failure while holding it leaves behind).
  void poison();
  // The stop of a serving process: every plugin leaves the table and is
  // ended at once (`PluginHandle::end`), even one an exchange still waits on,
  // so that no plugin's answer or deadline holds the process.
  void end_all();

 private:
  mutable std::shared_mutex mu_;
  bool poisoned_ = false;
  std::unordered_map<std::string, std::shared_ptr<PluginHandle>> table_;
};

// The table operations under their names.
namespace registry {
// The secret values of the plugin's stored call context, in key order; empty
// when it is not in the table or holds no context.
inline std::vector<std::string> get_entry(const PluginLoader& l, std::string_view id) { return l.get_entry(id); }
inline void remove_entry(PluginLoader& l, std::string_view id) { l.remove_entry(id); }
// (plugin id, version), ascending by id.
inline std::vector<std::pair<std::string, std::string>> list_entries(const PluginLoader& l) {
  return l.list_entries();
}
inline bool contains(const PluginLoader& l, std::string_view id) { return l.contains(id); }
}  // namespace registry

// ---- what the spawn reads of a verified manifest ------------------------------------------------

struct SpawnTool {
  std::string name;
  std::string risk_class;  // READ, WRITE, INTENSE, FORBIDDEN
  bool effect_plan_required = false;
};

struct PluginSpec {
  std::string id;
  std::string version;
  std::uint32_t abi_version = 0;
  std::string min_host_version;
  std::string artifact_sha256;  // as declared
  std::vector<SpawnTool> tools;
  std::optional<boost::json::value> config_schema;
};

// The ordered names of the configuration schema's plain (non-secret) properties.
std::set<std::string> plain_property_names(const PluginSpec& spec);
// The describe reply against the manifest: nothing, or DescribeMismatch.
std::expected<void, LoaderError> check_describe(const PluginSpec& spec, const plugins::loader::wire::DescribeResponse& reply);

// The spawn reads a plugin's stored configuration from the profile's
// configuration source (`plugins::config::plugin_config::PluginConfigSource`).
using ConfigSource = plugins::config::plugin_config::PluginConfigSource;

// Steps 2 to 15 of the spawn for a manifest that was already loaded and
// verified: versions, the executable (opened once, hashed and started from the
// same descriptor), configuration, start, handshake and the table entry.
boost::asio::awaitable<std::expected<void, LoaderError>> spawn_verified(PluginLoader& loader, const PluginSpec& spec,
                                                                        const fs::path& executable,
                                                                        std::string_view host_version,
                                                                        ConfigSource* config);

// The file digest of the store, shared: SHA-256 of a whole file in 64 KiB
// blocks as 64 lower-case hex digits.
using plugins::store::sha256_file_hex;

// What the spawn reads of a verified manifest.
PluginSpec spec_of(const plugins::store::Manifest& manifest);

// `plugins::loader::spawn_plugin`: loads and verifies the version's signed manifest,
// checks its ABI and minimum host version, then starts it as
// `spawn_verified` does. Returns the verified manifest.
boost::asio::awaitable<std::expected<plugins::store::Manifest, LoaderError>> spawn_plugin(
    PluginLoader& loader, const fs::path& version_dir, const fs::path& executable, std::string_view host_version,
    ConfigSource* config, const artifact_key::TrustedArtifactKeys& keys);

// ---- calls ---------------------------------------------------------------------------------------

// One request's hold on a plugin under the loader's in-flight cap (calls,
// effect previews and configuration checks alike); given back when destroyed.
class InFlightSlot {
 public:
  // A slot, or nothing when `cap` requests already hold the plugin.
  static std::optional<InFlightSlot> admit(std::shared_ptr<PluginHandle> handle, std::uint64_t cap);
  InFlightSlot(InFlightSlot&&) = default;
  InFlightSlot& operator=(InFlightSlot&&) = delete;
  ~InFlightSlot();

 private:
  explicit InFlightSlot(std::shared_ptr<PluginHandle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<PluginHandle> handle_;
};

// A client's withdrawal of one request; thread-safe.
class CancelSignal {
 public:
  void cancel();
  bool cancelled() const;
  // Runs `fn` once on cancellation (at once when already cancelled).
  void on_cancel(std::function<void()> fn);

  // The weaker word: the request's client may be gone without saying so (an
  // HTTP/1.0 client that ended its sending side, a session that ended). A
  // call of the request that waits for a person's approval, now or once it
  // reaches the gate, is withdrawn; one that already runs goes on to its
  // answer. A cancellation says it too.
  void withdraw_waiting();
  // Runs `fn` once on either (at once when one was said).
  void on_withdraw_waiting(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  bool withdrawing_ = false;
  std::vector<std::function<void()>> waiters_;
  std::vector<std::function<void()>> withdraw_waiters_;
};

struct CallResult {
  boost::json::value result;
  std::optional<std::string> text_render;
  std::optional<boost::json::value> executed_effect;
};

// The `call_id` counter shared by every request of the process.
std::uint64_t next_request_number();

// The wall-clock `deadline` member: now + timeout in milliseconds since 1970;
// nothing before 1970 or out of range.
std::optional<std::int64_t> deadline_after(Duration timeout);

boost::asio::awaitable<std::expected<CallResult, LoaderError>> call(
    PluginLoader& loader, std::string plugin_id, std::string tool, boost::json::value args,
    std::optional<boost::json::value> approved_effect, std::shared_ptr<mcp::server::ProgressReporter> progress,
    std::shared_ptr<CancelSignal> cancel);

}  // namespace quillmere::host::plugins::loader

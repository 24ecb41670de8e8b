#pragma once
// The host context: the one object a serving process builds for its bound
// agent profile and shares with every task that serves a request. It owns
// the tool and prompt registry, the running plugin children, the approval
// broker and policy source, the recorders, the recall cache, the request-state
// store of multi-round calls and the locks that serialise fleet reconciles
// and self-heal respawns.
//
// Every tool call enters through `dispatch_and_record`, which runs
// `HostContext::dispatch`: the remote ceiling (tunnel contexts), the refusal
// order, the effect preview and plan freeze, the approval gate, the built-in
// or plugin call with its heartbeat, plan-mandatory execution, and the
// classification of the outcome into a tool result. Results are MCP
// `CallToolResult` JSON objects; refusals carry one text block holding the
// two-space-indented JSON {"error_class", "message"}.
//
// One call, in order: `dispatch_and_record` opens the call record. Refusals
// come before any plugin is touched: the remote ceiling (tunnel callers); for
// a tool whose plugin died, the profile's allowlist and the hazard latch, then
// the respawn (a plugin still backing off answers "restarting"); the unknown
// tool; the tool not in the profile; the hazard latch of a WRITE or INTENSE
// action (tool and argument digest); containment of raw vendor requests
// (host/context/containment.hpp). Then the gating decision from the effective policy;
// a gated or plan-mandatory plugin call asks the plugin for its effect preview
// (`describe_effect`), and a plan-mandatory one freezes the previewed plan
// (every batch sub-action checked as a call of its own). The approval gate
// runs on the blocking pool (host/approval/broker.hpp). A plan-mandatory call
// writes its durable pending record to the effect journal before it runs,
// and the effect the plugin reports must equal the approved plan (a mismatch
// is an integrity violation and the plugin is dropped). The `call` frame goes
// to the plugin (with a heartbeat while it runs when the client asked for
// progress); a timeout or a cancellation whose outcome is unknown arms the
// hazard latch of a WRITE or INTENSE action.
// Last, the record's error class is sanitised against the error-class
// registry, the record goes to the stats recorder's writer thread and
// telemetry observes the call.
//
// The module's code is split by concern: context.cpp (construction,
// visibility, registration, the result builders), context_dispatch.cpp
// (refusal order, gate, plugin call, plan-mandatory execution, remote
// ceiling), context_record.cpp (call recording), context_raw.cpp (raw request
// reading), context_fleet.cpp (reconcile), context_heal.cpp (self-heal and
// eviction), context_listing.cpp (tool and prompt listings) and
// context_builtins.cpp (status and meta documents).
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
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/file_identity.hpp"
#include "host/approval/policy.hpp"
#include "host/artifact_key.hpp"
#include "host/plugins/loader/loader.hpp"
#include "host/plugins/loader/loader_error.hpp"
#include "host/plugins/config/plugin_config.hpp"
#include "host/profile/profile.hpp"
#include "host/plugins/store/recall.hpp"
#include "host/plugins/store/store.hpp"

namespace quillmere::host::approval {
class ApprovalGate;
}
namespace quillmere::host::approval::mobile_store {
struct MobileStore;
}
namespace quillmere::host::plugins::config::plugin_config {
class PluginConfigSource;
}
namespace quillmere::host::mcp::mrtr {
class RequestStateStore;
}
namespace quillmere::host::stats::recorder {
struct CallRecord;
class StatsRecorder;
}  // namespace quillmere::host::stats::recorder
namespace quillmere::telemetry::recorder {
class Recorder;
}
namespace quillmere::telemetry::envelope {
struct HostSnapshot;
}
namespace quillmere::host::mcp::server {
class ProgressReporter;
}
namespace quillmere::host::change_watch {
class Look;
}

namespace quillmere::host::context {

namespace fs = std::filesystem;
using MonoTime = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kLogTarget = "quillmere_host::context";
inline constexpr std::string_view kHostVersion = "0.7.6";

// Messages longer than this many characters are cut to kKeptChars.
inline constexpr std::size_t kMaxMessageChars = 4000;
inline constexpr std::size_t kKeptChars = 3952;

// At most this many plugin spawns run at once in one reconcile.
inline constexpr std::size_t kMaxConcurrentSpawns = 12;

// Self-heal back-off.
inline constexpr std::chrono::seconds kMinHealthyUptime{5};
inline constexpr std::chrono::milliseconds kSelfHealBackoffBase{500};
inline constexpr std::chrono::seconds kSelfHealBackoffMax{30};
inline constexpr std::uint32_t kSelfHealMaxDoublings = 16;

// The heartbeat period of a plugin call with a progress reporter.
inline constexpr std::chrono::seconds kHeartbeatPeriod{5};

// An MCP `CallToolResult`: `content` (one text block from every builder
// here), optional `structuredContent`, `isError`, optional `_meta`.
using CallToolResult = boost::json::object;

// ---- clocks ------------------------------------------------------------------------------

// The injected wall clock: whole seconds since the Unix epoch.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now() const = 0;
};
// The system's wall clock (0 before the epoch).
std::shared_ptr<Clock> system_clock();
// The monotonic clock self-heal reads; tests inject their own.
using MonotonicClock = std::function<MonoTime()>;

// ---- the MCP request context of one call ----------------------------------------------------

// The optional per-request progress reporter (present when the client sent a
// progress token; its `report` forwards only rising values), the request's
// cancellation signal (fired when the client cancels) and the request's look
// at its files (host/change_watch: one read of the change queue for the
// reconcile before the call and the call itself; it outlives the dispatch).
// All may be null; without a look, the dispatch makes its own. A remote
// tunnel request also carries its token's verified subject, which bounds the
// caller's pending write proposals and is never recorded.
struct RequestContext {
  std::shared_ptr<mcp::server::ProgressReporter> progress;
  std::shared_ptr<plugins::loader::CancelSignal> cancel;
  change_watch::Look* look = nullptr;
  std::string remote_subject{};
};

// ---- registry entries ----------------------------------------------------------------------

enum class Builtin { Status, Meta, Calc };

// Where a registered tool is answered: a plugin, or the host itself.
struct ToolSource {
  std::optional<std::string> plugin_id;  // absent: a built-in tool
  Builtin builtin = Builtin::Status;     // read only when `plugin_id` is absent

  static ToolSource plugin(std::string id) { return ToolSource{std::move(id), Builtin::Status}; }
  static ToolSource host(Builtin kind) { return ToolSource{std::nullopt, kind}; }
  bool is_builtin() const { return !plugin_id.has_value(); }
  // The plugin id, or "host" for a built-in tool.
  std::string_view label() const { return plugin_id ? std::string_view(*plugin_id) : std::string_view("host"); }
};

struct RegistryEntry {
  ToolSource source;
  approval::RiskClass risk = approval::RiskClass::read;
  std::optional<std::string> title;
  std::string description;
  boost::json::value input_schema;  // as declared (JSON null when absent)
  std::optional<boost::json::value> output_schema;
  std::optional<plugins::store::ManifestAnnotations> annotations;
  bool effect_plan_required = false;
  bool raw_hatch = false;
  std::optional<plugins::store::ContainmentData> raw_containment;
  std::optional<std::string> risk_label;
  std::optional<std::string> test_status;
  // The plugin artifact's digest as a remote exposure entry pins it
  // ("sha256:" and lower-case hex); empty for a built-in tool.
  std::string artifact_digest;
};

struct PromptEntry {
  std::string plugin_id;
  plugins::store::ManifestPrompt prompt;
};

// One reader-writer lock over two name-ordered maps. C++ locks are not
// poisoned, so there is no poisoned-lock branch anywhere in this module.
struct PluginRegistry {
  mutable std::shared_mutex mu;
  std::map<std::string, RegistryEntry> tools;
  std::map<std::string, PromptEntry> prompts;
};

// A tool of a plugin that died during a call.
struct EvictedTool {
  std::string plugin_id;
  approval::RiskClass risk = approval::RiskClass::read;
};

// ---- asynchronous locks ------------------------------------------------------------------------

// A mutex coroutines may hold across awaits; waiters are served first come,
// first served. Any thread may release it. (The loader's mutex, kept out of
// this header.)
class AsyncMutex {
 public:
  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Releases the mutex when destroyed (or on `unlock`).
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { unlock(); }
    void unlock();
    bool owns_lock() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  boost::asio::awaitable<Guard> lock();

 private:
  void release();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct SelfHealState {
  MonoTime next_attempt_at;              // no respawn attempt starts before it
  std::optional<MonoTime> respawned_at;  // last load by reconcile or heal
  std::uint32_t failures = 0;            // saturating
};

// A plugin's gate: its async mutex around its state. The state is touched
// only by the holder of `mutex`.
struct SelfHealGate {
  AsyncMutex mutex;
  SelfHealState state;
  // The last respawn attempt found no loadable version in the store (removed,
  // recalled, disabled): the plugin is not coming back by itself. Read
  // without the mutex by the dispatch's refusal of an evicted tool.
  std::atomic<bool> withdrawn{false};
};

struct ReconcileState {
  bool completed = false;
  std::uint64_t recall_generation = 0;
};

// The recall entries a reconcile works from, with the cache generation.
struct RecallSnapshot {
  std::vector<plugins::store::recall::RecallBlock> entries;
  std::uint64_t generation = 0;
};

struct RecallCache {
  mutable std::shared_mutex mu;
  common::FileIdentity identity;  // of the state file when `fingerprint` was taken
  std::optional<std::uint64_t> fingerprint;
  std::vector<plugins::store::recall::RecallBlock> entries;
  std::uint64_t generation = 0;
};

// One plugin chosen by the store, with its re-verified manifest.
struct LoadCandidate {
  plugins::store::LoadCandidate entry;  // plugin id, version, version directory, executable
  std::optional<plugins::store::Manifest> manifest;
};

// A take-once configuration source for one plugin: hands its entry out once
// to that plugin id and nothing afterwards or to anyone else.
class PrefetchedConfig final : public plugins::loader::ConfigSource {
 public:
  PrefetchedConfig(std::string plugin_id, std::optional<std::map<std::string, std::string>> entry);
  // A source whose read failed: its take reports the failure, and the spawn
  // starts the plugin without a call context.
  static std::shared_ptr<PrefetchedConfig> failed(std::string plugin_id, std::string error);
  ~PrefetchedConfig() override;
  plugins::config::plugin_config::TakeResult take(std::string_view plugin_id) override;
  std::optional<plugins::config::plugin_config::ValueMap> peek(std::string_view) override { return std::nullopt; }
  void reset() override {}
  void finish() override {}

 private:
  std::string plugin_id_;
  std::mutex mu_;
  std::optional<std::map<std::string, std::string>> entry_;
  std::optional<std::string> error_;
};

// One finished spawn of a reconcile: skipped (already running), started
// (entered into the loader's table; its verified manifest), or failed.
struct SpawnOutcome {
  std::string plugin_id;
  std::shared_ptr<SelfHealGate> gate;
  std::optional<AsyncMutex::Guard> gate_guard;
  bool skipped = false;
  std::optional<std::expected<plugins::store::Manifest, plugins::loader::LoaderError>> spawned;
};

// ---- the remote tunnel's policy, as the context reaches it ---------------------------------------

enum class ExposureMode { Read, Propose };

struct ExposureCheck {
  enum class Kind { Pass, ConstraintViolation, Other };
  Kind kind = Kind::Pass;
  std::string detail;
};

// A refused remote write proposal: its code ("not_found", "unavailable", …) and message.
struct ProposalRefusal {
  std::string code;
  std::string message;
};

// The verified effective remote policy of a tunnel profile, and the tunnel
// operations the dispatch needs. The tunnel fills it; tests fake it.
class RemotePolicy {
 public:
  virtual ~RemotePolicy() = default;
  // The exposure entry's mode, or nothing when the tool is not on the exposure list.
  virtual std::optional<ExposureMode> exposure(std::string_view tool) const = 0;
  virtual ExposureCheck exposure_argument_check(std::string_view tool, const boost::json::value& arguments) const = 0;
  // Why the tool as registered (its plugin's artifact digest, empty for a
  // built-in, and its input schema) is not what its exposure entry was signed
  // for; nothing when it is. Such a tool is neither listed nor served.
  virtual std::optional<std::string> pin_mismatch(std::string_view tool, std::string_view artifact_digest,
                                                  const boost::json::value& input_schema) const = 0;
  // Whether remote WRITE proposals are admitted for the bound profile.
  virtual bool remote_write_allowed_for(const fs::path& config_dir, const profile::Profile& profile) const = 0;
  // Records the proposal and its pending mobile approval request; the
  // pending proposal's tool result, or the refusal. `subject` is the verified
  // token subject of the caller, whose pending proposals are bounded; the
  // record names the caller by `caller_label` only.
  virtual std::expected<CallToolResult, ProposalRefusal> submit_remote_proposal(
      const approval::mobile_store::MobileStore& store, std::string_view tool, const boost::json::value& arguments,
      std::string_view caller_label, std::string_view subject, const profile::Profile& profile) = 0;
  // The refusal's own message for "not_found" and "unavailable", otherwise
  // "this tool is not exposed on the remote surface".
  virtual std::string refuse_remote_write_off(const ProposalRefusal& refusal) const;
};

// The remote ceiling's verdict.
enum class CeilingKind { Allowed, NotExposed, NotReadOnly, NotRegistered, ConstraintUnsatisfied, GatedAction };

// ---- call recording sink -----------------------------------------------------------------------

// Where finished call records go: the stats recorder in service, a keeping
// sink in tests.
class CallSink {
 public:
  virtual ~CallSink() = default;
  virtual void record(stats::recorder::CallRecord record) = 0;
  // The serving run is over: what was recorded is written now, and a record
  // from now on is counted as unsaved rather than written.
  virtual void close() {}
};
// The sink over the real stats recorder.
std::shared_ptr<CallSink> stats_sink(std::shared_ptr<stats::recorder::StatsRecorder> recorder);
// The sink over a stats recorder of `config_dir` started by the first record:
// a process that records no call never opens the journal or starts a writer.
std::shared_ptr<CallSink> lazy_stats_sink(std::filesystem::path config_dir);

// ---- status of one `describe_effect` exchange -------------------------------------------------------

// The substitute preview shown when a plugin gives no effect preview.
struct SubstitutePreview {
  std::string summary;
  std::optional<std::string> error_class;
  std::optional<std::string> error_message;
};

// The plugin call input of `call_with_heartbeat`.
struct CallInput {
  boost::json::value arguments;
  std::optional<boost::json::value> approved_effect;
  std::string plugin_id;
  std::string tool;
};

// A refused prompts/get.
// The most bytes a rendered prompt's text may have.
inline constexpr std::size_t kPromptTextMax = std::size_t{1} << 20;

struct PromptError {
  // TooLarge: the text with the arguments put in would pass kPromptTextMax.
  enum class Kind { NotFound, MissingArgument, TooLarge };
  Kind kind = Kind::NotFound;
  std::string argument;  // MissingArgument: the first missing required argument
};

// A tool error of a built-in: class and message.
struct ToolError {
  std::string error_class;
  std::string message;
};

// ---- the host context ------------------------------------------------------------------------

class HostContext : public std::enable_shared_from_this<HostContext> {
 public:
  // Builds the approval broker for `<config_dir>/approvals` and then the context.
  static std::shared_ptr<HostContext> build(const fs::path& config_dir, profile::Profile profile,
                                            std::shared_ptr<Clock> clock);
  // The construction steps in order (the approval app passes its own broker).
  static std::shared_ptr<HostContext> make(const fs::path& config_dir, profile::Profile profile,
                                           std::shared_ptr<Clock> clock,
                                           std::shared_ptr<approval::ApprovalGate> broker);
  ~HostContext();
  HostContext(const HostContext&) = delete;
  HostContext& operator=(const HostContext&) = delete;

  // ---- identity and location
  profile::Profile profile;
  fs::path config_dir;
  std::string host_version{kHostVersion};
  std::shared_ptr<Clock> clock;
  MonotonicClock monotonic = [] { return std::chrono::steady_clock::now(); };

  // ---- approval
  std::shared_ptr<approval::ApprovalGate> approval_broker;
  std::shared_ptr<approval::PolicyCache> policy_source;

  // ---- plugins
  plugins::loader::PluginLoader loader;
  artifact_key::TrustedArtifactKeys trusted_keys;
  std::shared_ptr<plugins::config::plugin_config::PluginConfigSource> plugin_config_source;
  PluginRegistry registry;
  mutable std::shared_mutex evicted_mu;
  std::unordered_map<std::string, EvictedTool> evicted_tools;
  std::mutex self_heal_gates_mu;
  std::unordered_map<std::string, std::shared_ptr<SelfHealGate>> self_heal_gates;
  // The calls waiting at the approval gate, each by its stop signal under a
  // number of its own. A serving process told to stop withdraws them at
  // once: an approval given while it stops must not run a change.
  std::mutex gate_waits_mu;
  std::unordered_map<std::uint64_t, std::weak_ptr<plugins::loader::CancelSignal>> gate_waits;
  std::uint64_t gate_waits_next = 0;
  bool gates_closed = false;
  // Set by a serving process with a single client before the context is
  // shared: true once that client has left (its input closed), so a verdict
  // found at the same time does not run the call. Any thread.
  std::function<bool()> client_gone;
  AsyncMutex config_fetch_lock;
  AsyncMutex reconcile_lock;         // held for a whole reconcile
  ReconcileState reconcile_state;    // touched only under reconcile_lock
  // The recall generation of the last completed reconcile (kNotReconciled
  // before the first): a reconcile with nothing new to do returns without the
  // lock.
  static constexpr std::uint64_t kNotReconciled = ~std::uint64_t{0};
  std::atomic<std::uint64_t> reconciled_generation{kNotReconciled};
  std::atomic<bool> tools_list_changed{false};
  // A change of the bound profile's allowlists seen by a check and not yet
  // taken by a reconcile (which takes it under `reconcile_lock`).
  std::atomic<bool> profile_change_pending{false};
  std::shared_ptr<RemotePolicy> remote_policy;  // tunnel contexts only; set before sharing

  // ---- what the store would not start
  // The admitted plugins the last reconcile's selection left out, with why
  // (the status body reports them as not loadable).
  std::mutex not_loadable_mu;
  std::vector<plugins::store::SelectionNote> not_loadable;

  // ---- recall
  RecallCache recall_cache;
  std::mutex recall_guard_mu;
  plugins::store::recall::RecallGuard recall_guard;

  // ---- recorders
  std::shared_ptr<CallSink> stats;
  std::shared_ptr<quillmere::telemetry::recorder::Recorder> telemetry;

  // ---- multi-round requests
  std::shared_ptr<mcp::mrtr::RequestStateStore> request_state_store;

  // ---- accessors (construction and visibility)
  std::string profile_id() const { return profile.id; }
  // Whether the tool is visible to this context's callers; the caller holds
  // the registry read lock.
  bool tool_allowed(std::string_view name, const RegistryEntry& entry) const;
  // The owning plugin ("host" for a built-in) of a visible tool.
  std::optional<std::string> tool_plugin(std::string_view name) const;
  // The risk class of a visible tool.
  std::optional<approval::RiskClass> component_meta(std::string_view name) const;
  // What a telemetry envelope says of this host: its version, the locale
  // bucket of the operator settings and the registered plugins as
  // (id, "major.minor") in registry order.
  quillmere::telemetry::envelope::HostSnapshot telemetry_plugins() const;

  // ---- registration (the plugin must already be in the loader's table)
  // Enters the manifest's routable tools and its prompts; a name collision or
  // an invalid identifier removes everything of the plugin again, takes it out
  // of the loader's table and fails.
  std::expected<void, plugins::loader::LoaderError> register_plugin_tools(const std::string& plugin_id,
                                                                 const plugins::store::Manifest& manifest);
  void forget_evicted_tools(std::string_view plugin_id);
  // The plugin's gate, created on first use (next_attempt_at = now).
  std::shared_ptr<SelfHealGate> self_heal_gate(const std::string& plugin_id);
  // Withdraws every call waiting at the gate, and each that reaches it
  // later, by firing its stop signal (the process is stopping). Any thread.
  void withdraw_waiting_gates();
  // True once `withdraw_waiting_gates` ran: the serving process is stopping.
  bool stopping();
  // A call that starts to wait at the gate: its stop signal is fired by
  // `withdraw_waiting_gates`, at once when that already ran (then nothing is
  // kept). `leave_gate` with the number given back, once the wait is over.
  std::optional<std::uint64_t> enter_gate(const std::shared_ptr<plugins::loader::CancelSignal>& stop);
  void leave_gate(std::uint64_t number);

  // ---- the bound profile's allowlists, as its file now says
  // One stat of `profiles/<id>.toml`: when the file's device, inode,
  // modification time or size moved since the last look, it is read again and
  // its plugin and tool allowlists are put in force. A file that no longer
  // reads (deleted, unparseable) withholds every plugin tool until it reads
  // again. True when the allowlists in force changed. The fleet reconcile
  // calls it first, so every tools/list and tools/call of a serving process
  // sees a narrowed profile without a restart. `look`: the request's.
  // A file that reads with another creation stamp than the profile this
  // context was built for (the profile was deleted and created again) is
  // another profile: every plugin tool stays withheld for good, and
  // `on_profile_ended` (when set) is called once, so that a serving process
  // ends, its plugins (and the credentials they hold) with it.
  bool refresh_profile(change_watch::Look& look);
  std::function<void()> on_profile_ended;
  // Whether the allowlists in force admit the plugin, and the plugin's tool:
  // `profile`'s own until the file has been seen to change.
  // The creation stamp of the identity the profile acts for, as the profile
  // stands now: its binding's stamp, else (a binding from before stamps) the
  // identity's own. Recorded with each call so that a person created again
  // under the id is not shown the earlier one's calls.
  std::optional<std::string> holder_incarnation() const;
  bool admits_plugin(std::string_view plugin_id) const;
  bool allows_tool(std::string_view plugin_id, std::string_view tool) const;
  // The same after a fresh look at the profile's file: a call that waited
  // for a person runs only while the profile it was asked for (not one
  // created again under its id) still admits its tool.
  bool allows_tool_now(std::string_view plugin_id, std::string_view tool);
  // The person the profile in force binds, as "<id> <creation stamp>", while
  // their identity exists, is active and is the creation the binding names;
  // nothing otherwise (a profile that binds nobody included).
  std::optional<std::string> bound_person() const;

  // ---- fleet reconcile
  // What a request needs of the fleet before it runs; the check that nothing
  // changed costs the request's look (one read of the change queue, shared
  // with the call that follows) and takes no lock.
  boost::asio::awaitable<bool> reconcile_plugins(change_watch::Look& look);
  // The same with a look of its own.
  boost::asio::awaitable<bool> reconcile_plugins();
  // That check alone, as a plain call: whether a reconcile has anything to do
  // (the profile file changed, the recall state moved, or no reconcile has
  // completed yet). A request for which it is false needs no reconcile and
  // no coroutine for it. A profile change it sees is kept for the reconcile
  // that follows, whichever request runs it.
  bool reconcile_needed(change_watch::Look& look);
  boost::asio::awaitable<std::expected<plugins::store::Manifest, plugins::loader::LoaderError>> spawn_plugin_async(
      const LoadCandidate& candidate, std::shared_ptr<PrefetchedConfig> config);
  void deregister_plugin_tools(const std::string& plugin_id);
  RecallSnapshot load_recall_state();
  // The recall cache's generation after re-reading the state file if its
  // identity changed (no copy of the entries); `look`: the request's.
  std::uint64_t recall_generation(change_watch::Look& look);

  // ---- self-heal and eviction
  boost::asio::awaitable<bool> ensure_plugin_alive(std::string plugin_id);
  boost::asio::awaitable<void> evict_plugin(std::string plugin_id);

  // ---- listings
  boost::json::array list_tool_descriptors() const;

  // ---- built-in documents
  // `look`: the request's look at the policy files, or one of its own.
  boost::json::object status_tool_body();
  boost::json::object status_tool_body(change_watch::Look& look);
  // The `approval` member of the status body alone (the start-up lines need
  // no more, and the rest costs a digest of the demo pack).
  boost::json::object approval_status() const;
  boost::json::object approval_status(change_watch::Look& look) const;
  boost::json::object meta_tool_body(const boost::json::value& arguments);

  // ---- dispatch
  // One tools/call through the whole pipeline; always a tool result.
  boost::asio::awaitable<CallToolResult> dispatch(std::string tool, boost::json::value arguments,
                                                  RequestContext request, stats::recorder::CallRecord& record,
                                                  std::vector<std::string>& secrets);

  // ---- remote ceiling (tunnel contexts)
  CeilingKind remote_ceiling(const RemotePolicy& policy, std::string_view tool, const boost::json::value& arguments,
                             change_watch::Look& look);
  // The registered tool's risk class; nothing when it is not registered
  // (FORBIDDEN tools never are).
  std::optional<approval::RiskClass> remote_tool_lookup(std::string_view tool) const;
  // Whether the served profile's approval policy gates the tool's action;
  // `look`: the request's look at the policy files.
  bool remote_tool_risk(std::string_view tool, change_watch::Look& look);
  // Argument closure: the arguments are null or an object naming only declared
  // properties (a schema without a `properties` object constrains nothing);
  // false for a tool that is not registered.
  bool remote_tool_entry(std::string_view tool, const boost::json::value& arguments) const;
  // Whether the registered tool is what the remote policy's entry was signed
  // for (false for a tool that is not registered or has no policy).
  bool remote_tool_pinned(std::string_view tool) const;

 private:
  HostContext();
  // The reconcile's work once the check said it has some.
  boost::asio::awaitable<bool> reconcile_fleet();
  struct ProfileWatch;
  std::unique_ptr<ProfileWatch> profile_watch_;
  // The profile file as last read (nothing until it was seen to change) and
  // whether its plugin tools are withheld.
  struct WatchedProfile {
    std::shared_ptr<const profile::Profile> current;
    bool withheld = false;
  };
  WatchedProfile watched_profile() const;
  // `recall_state.json` of `config_dir`, joined once.
  fs::path recall_state_path_;
};

// The configuration-fetch rule: nothing is fetched for a plugin with a tool
// that is INTENSE without a mandatory effect plan.
bool config_withheld(const plugins::store::Manifest& manifest);

// ---- construction helpers --------------------------------------------------------------------

// The value itself when it is a JSON object, else {"type":"object"}.
boost::json::object input_schema_or_default(const boost::json::value& value);
// The MCP tool record of one registry entry.
boost::json::object tool_record(std::string_view name, const RegistryEntry& entry);

// ---- results and refusal messages --------------------------------------------------------------

CallToolResult refusal_result(std::string_view error_class, std::string_view message);
CallToolResult error_call_result(std::string_view error_class, std::string_view message);
std::string truncate_message(std::string_view text);
std::optional<std::string> class_prefix(std::string_view text);
// Refines a plugin's error class and message: one leading "handler failed: ",
// "invalid arguments: ", "unknown tool: " or "effect drift: " is cut from the
// message; a leading word of lower-case letters, digits and underscores
// (starting with a letter) before ": " becomes the class; the message is
// truncated. Returns (class, message).
std::pair<std::string, std::string> refine_error_message(std::string_view error_class, std::string_view message);
// The result becomes the structured content (with an output schema) without a copy.
CallToolResult shape_tool_result(std::string_view tool, std::string_view plugin, boost::json::value result,
                                 const std::optional<std::string>& text_render, bool has_output_schema);
CallToolResult json_result(const boost::json::value& value);
std::string plugin_label(const std::optional<std::string>& plugin_id);
CallToolResult loader_error_result(const plugins::loader::LoaderError& error);
// A call whose plugin ended before it answered (class plugin_error): a write
// it was running may have happened.
CallToolResult plugin_ended_result(std::string_view tool, approval::RiskClass risk);
// The frozen plan's digest and count, when the call has a plan.
struct PlanRef {
  std::string digest;
  std::uint64_t count = 0;
};
CallToolResult cancel_result(HostContext& context, std::string_view tool, approval::RiskClass risk,
                             std::string_view effect_hash, bool reached_plugin, std::string_view dispatch_id,
                             const std::optional<PlanRef>& plan);
CallToolResult unknown_after_timeout_result(HostContext& context, std::string_view tool, approval::RiskClass risk,
                                            std::string_view effect_hash, std::string_view dispatch_id,
                                            const std::optional<PlanRef>& plan);
CallToolResult tool_not_in_profile_error(std::string_view tool);
// Its message, for every path that refuses a tool by the profile's allowlists.
std::string tool_not_in_profile_message(std::string_view tool);
// A call of a tool whose plugin stopped and has not been respawned yet.
CallToolResult plugin_restarting_result(std::string_view plugin_id);
CallToolResult effect_integrity_violation_result(const boost::json::value& reported_effect);
std::string unknown_tool_message(std::string_view tool);
std::optional<std::string_view> legacy_tool_hint(std::string_view tool);
SubstitutePreview no_preview_notice(approval::RiskClass risk, std::string_view tool);
SubstitutePreview no_preview_notice_with_error(approval::RiskClass risk, std::string_view tool,
                                               std::string error_class, std::string message);
SubstitutePreview action_label(approval::RiskClass risk, std::string_view tool);

// Raw request reading (`RawRequest`, `parse_raw_request`, `join_nonempty`) is
// declared in host/context/context_raw.hpp.

// ---- dispatch helpers ----------------------------------------------------------------------------

void load_secret_list(std::vector<std::string>& secrets, const plugins::loader::PluginLoader& loader,
                      std::string_view plugin_id);
std::string dispatch_id();
void log_gate_event(const HostContext& context, approval::RiskClass risk, std::string_view outcome);
// The effect's `count`, else the length of the first array among agent_ids,
// ids, session_ids, targets, else 0.
std::uint64_t effect_count(const boost::json::value& effect);
// `action` of the arguments when the schema declares it as a string enum holding it.
std::optional<std::string> action_from_schema(const boost::json::value& input_schema,
                                              const boost::json::value& arguments);
boost::asio::awaitable<std::expected<plugins::loader::CallResult, plugins::loader::LoaderError>> call_with_heartbeat(
    HostContext& context, CallInput input, const RequestContext& request);
void report_dispatched(const RequestContext& request);
// The heartbeat value after n ticks: min(0.1 + 0.001 n, 0.9).
double heartbeat_value(std::uint32_t n);
// Keeps "not_found" and "unavailable"; every other code becomes tool_not_exposed.
std::string exposed_error_code(std::string_view code);

// ---- call recording --------------------------------------------------------------------------

// Every tool call enters here: opens the record, dispatches, records.
boost::asio::awaitable<CallToolResult> dispatch_and_record(std::shared_ptr<HostContext> context, std::string tool,
                                                           boost::json::value arguments, RequestContext request);
std::optional<std::string> result_error_class(const CallToolResult& result);
std::string result_text(const CallToolResult& result);
std::string result_sample(const std::vector<std::string>& secrets, std::string_view text);
void record_observation(HostContext& context, std::string_view tool, bool is_error,
                        const std::optional<std::string>& error_class, std::chrono::nanoseconds elapsed,
                        std::int64_t gate_ms, bool gated, const std::optional<std::string>& approval);

// ---- listings ------------------------------------------------------------------------------------

boost::json::array list_prompts(const HostContext& context);
// The rendered prompt {description?, messages: [one user text message]}.
std::expected<boost::json::object, PromptError> get_prompt(const HostContext& context, std::string_view name,
                                                           const std::optional<boost::json::object>& arguments);

// ---- built-in tools --------------------------------------------------------------------------------

// The argument check of quillmere_meta (class invalid_arguments).
std::expected<void, ToolError> meta_view_args(const boost::json::value& arguments);
boost::json::object catalog_tool_entry(std::string_view name, const RegistryEntry& entry);
// Advances `index` over `hints` to the next hint that qualifies for the full
// catalog (all its tools visible, one line, not a numbered recipe, naming only
// its own tools) and returns it; nothing at the end.
template <typename Hint>
const Hint* next_quick_start_hint(const std::vector<Hint>& hints, std::size_t& index,
                                  const std::vector<std::string>& visible_tools);
// The test of one hint (a job text and its tools) against the visible tools.
bool quick_start_hint_qualifies(std::string_view job, const std::vector<std::string>& tools,
                                const std::vector<std::string>& visible_tools);

template <typename Hint>
const Hint* next_quick_start_hint(const std::vector<Hint>& hints, std::size_t& index,
                                  const std::vector<std::string>& visible_tools) {
  while (index < hints.size()) {
    const Hint& h = hints[index++];
    if (quick_start_hint_qualifies(h.job, h.tools, visible_tools)) return &h;
  }
  return nullptr;
}

}  // namespace quillmere::host::context

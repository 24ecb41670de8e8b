#pragma once
// The runtime sections of `quillmere doctor` (trust anchor, registry channel,
// transport port owner, MCP client configs, gateway multi-user map, demo data
// mode), the bind-conflict report the HTTP transport's serve mode logs, and
// the helpers these share. Each section writes to the report's stream: a text
// block, or under `--json` exactly one compact JSON line. A section returns
// only the first failed write.
//
// One header; the code is split by section (doctor_runtime_<section>.cpp).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/error.hpp"
#include "host/data_mode.hpp"
#include "host/gateway/worker_process.hpp"

namespace quillmere::host::connect::connect_cli {
struct ClientEnv;
}
namespace quillmere::host::artifact_key {
struct TrustedArtifactKeys;
}
namespace quillmere::host::plugins::store::registry_client {
struct RegistryResolution;
}

namespace quillmere::host::doctor::doctor_runtime {

namespace fs = std::filesystem;
using WriteResult = std::expected<void, common::IoError>;

// ---- shared section layout -------------------------------------------------------------------------------

// "\n", the title, and a line of '-' as long as the title in characters.
void write_title(std::ostream& out, std::string_view title);
// One compact JSON line, keys in ascending byte order at every level.
void write_json_line(std::ostream& out, const boost::json::value& doc);
// Flushes `out`; the failure of any write made so far.
WriteResult finish_section(std::ostream& out);

// ---- this binary and executable comparison ---------------------------------------------------------------

// The running executable, canonicalised (the path as the system reports it
// when canonicalising fails); absent when the system cannot report it.
std::optional<fs::path> this_binary_path();
// The path's display text, or "(unknown path)".
std::string display_path_or_unknown(const std::optional<fs::path>& path);
// Equal paths, equal canonical paths, or one file (device and inode).
bool same_binary(const fs::path& a, const fs::path& b);

// ---- plugin trust anchor ---------------------------------------------------------------------------------

WriteResult trust_anchor_section(const fs::path& config_dir, bool json, std::ostream& out);

// One installed plugin version directory.
struct InstalledArtifact {
  std::string id;       // the plugin's directory name under store/
  std::string version;  // as plugins::store::installed_versions reports it
  // The key id the directory's manifest.json.sig names, read without any
  // verification: a hint for the operator, never evidence.
  std::optional<std::string> declared_kid;
  bool verifies_now = false;  // the signed manifest verifies against the trusted keys
};

struct TrustAnchorVerdict {
  enum class Kind { no_plugins, all_verified, anchor_desync, signature_failure, store_unreadable };
  Kind kind = Kind::no_plugins;
  std::vector<std::string> trusted_kids;       // in the trusted key set's order
  std::vector<InstalledArtifact> artifacts;    // empty for store_unreadable
  std::vector<std::string> declared_kids;      // anchor_desync: ascending by bytes, no duplicates
  std::size_t failing = 0;                     // signature_failure: artifacts that do not verify
  std::string scan_error;                      // store_unreadable
  // Enabled plugins that verify or not but would not run (the store's
  // selection leaves them out): id, why and what to run. A signature that
  // verifies is not a plugin that runs.
  std::vector<std::pair<std::string, std::string>> not_loadable;
};

std::string_view trust_anchor_verdict_name(TrustAnchorVerdict::Kind kind);

// Each key id in backticks, joined by ", ".
std::string backticked_kids(const std::vector<std::string>& kids);

// The key ids of the trusted artifact keys, in the key set's order.
std::vector<std::string> trusted_kid_names(const artifact_key::TrustedArtifactKeys& keys);

// The artifacts of `<config_dir>/store`; a missing store is empty. A store, or
// a plugin directory, that exists but cannot be enumerated is an error text:
// an unreadable store must not read as an empty one.
std::expected<std::vector<InstalledArtifact>, std::string> scan_installed_artifacts(
    const fs::path& config_dir, const artifact_key::TrustedArtifactKeys& keys);
// Every version directory of every plugin, ids, versions and directories ascending.
std::vector<InstalledArtifact> installed_artifacts(const fs::path& config_dir,
                                                   const artifact_key::TrustedArtifactKeys& keys);
// The string member "kid" of the directory's sidecar, when it has one.
std::optional<std::string> declared_sidecar_kid(const fs::path& version_dir);

TrustAnchorVerdict trust_anchor_verdict(std::vector<std::string> trusted_kids,
                                        std::expected<std::vector<InstalledArtifact>, std::string> scan);
std::string trust_anchor_message(const TrustAnchorVerdict& verdict);
WriteResult render_trust_anchor(const TrustAnchorVerdict& verdict, bool json, std::ostream& out);

// ---- registry channel ------------------------------------------------------------------------------------

WriteResult registry_channel_section(const fs::path& config_dir, bool json, std::ostream& out);

// Which registry plugin installs would use, who chose it, which key id signs
// that channel's plugins, and whether this binary trusts it.
struct RegistryChannelReport {
  std::vector<std::string> trusted_kids;  // in the trusted key set's order
  std::optional<std::string> base;
  std::optional<std::string> refused_value;
  std::optional<std::string> settings_error;
  std::string source;
  std::optional<std::string> channel;                // absent for a custom base
  std::optional<std::string> expected_artifact_kid;  // from the channel table
  bool deployed = false;
};

RegistryChannelReport registry_channel_report(const plugins::store::registry_client::RegistryResolution& resolution,
                                              std::vector<std::string> trusted_kids);
bool registry_channel_healthy(const RegistryChannelReport& report);
std::string registry_channel_message(const RegistryChannelReport& report);
WriteResult render_registry_channel(const RegistryChannelReport& report, bool json, std::ostream& out);

// ---- transport port owner and the bind-conflict report ---------------------------------------------------

// The HTTP transport's launch agent, named in the advice to stop it first.
inline constexpr std::string_view kHttpTransportLaunchAgent = "ca.quillmere.app.http-transport";

// One LISTEN row of `lsof` output: its NAME column (127.0.0.1:9090, *:9090
// for the wildcard address) and its PID column.
struct ListenRow {
  std::string name;
  std::uint32_t pid = 0;
  bool operator==(const ListenRow&) const = default;
};

// A process listening where the transport wants to bind. `exe` is the target
// of /proc/<pid>/exe as read (not canonicalised), absent when unreadable.
struct PortHolder {
  std::uint32_t pid = 0;
  std::optional<fs::path> exe;
  bool operator==(const PortHolder&) const = default;
};

// Who holds the port, best first.
struct PortFree {
  bool operator==(const PortFree&) const = default;
};
struct PortOwnedByThisBinary {
  bool operator==(const PortOwnedByThisBinary&) const = default;
};
struct PortStaleForeignBinary {
  std::vector<PortHolder> holders;  // the foreign holders, in `lsof` order
  bool operator==(const PortStaleForeignBinary&) const = default;
};
struct PortUnresolvedHolder {
  std::vector<std::uint32_t> pids;  // holders whose executable link was unreadable
  bool operator==(const PortUnresolvedHolder&) const = default;
};
struct PortProbeUnavailable {
  std::string reason;
  bool operator==(const PortProbeUnavailable&) const = default;
};
using PortOwnerVerdict =
    std::variant<PortFree, PortOwnedByThisBinary, PortStaleForeignBinary, PortUnresolvedHolder, PortProbeUnavailable>;

// "free", "owned_by_this_binary", "stale_foreign_binary", "unresolved_holder", "probe_unavailable".
std::string_view port_owner_verdict_name(const PortOwnerVerdict& verdict);
// Free or held by this binary.
bool port_owner_healthy(const PortOwnerVerdict& verdict);
// The holder could not be identified.
bool port_owner_unknown(const PortOwnerVerdict& verdict);

struct PortOwnerReport {
  PortOwnerVerdict verdict;
  std::uint16_t port = 0;
  std::optional<fs::path> own_exe;  // this binary
};

// What the probe found: the holders, or why it could not tell.
using PortProbe = std::expected<std::vector<PortHolder>, std::string>;

// The doctor section, for the port of transport.toml (9090 when unreadable).
// The verdict never changes the doctor's exit status.
WriteResult port_owner_section(const fs::path& config_dir, bool json, std::ostream& out);

// Runs `lsof -nP -iTCP:<port> -sTCP:LISTEN` (5 s at most) and gives the
// processes listening on 127.0.0.1 or the wildcard address at the port. When
// it shows none while the kernel lists such a listener (one `lsof` may not
// see, as another user's), the reason says so: an invisible holder is not a
// free port.
PortProbe probe_listeners(std::uint16_t port);
// The LISTEN rows of `lsof` output, or the text of the first unreadable row.
std::expected<std::vector<ListenRow>, std::string> parse_lsof_listen(std::string_view stdout_text);
// NAME is 127.0.0.1:<port> or *:<port>: a listener that blocks the transport's bind.
bool name_binds_loopback_port(std::string_view name, std::uint16_t port);
// /proc/<pid>/exe as read; absent when the process is gone or not readable.
std::optional<fs::path> process_exe(std::uint32_t pid);
// The owner of a listener in LISTEN state at the port on 127.0.0.1, 0.0.0.0
// or :: in one /proc/net/tcp or /proc/net/tcp6 table: its uid.
std::optional<std::uint32_t> kernel_listener_uid(std::string_view proc_net_table, std::uint16_t port);

PortOwnerReport classify_port_owner(std::uint16_t port, const std::optional<fs::path>& this_binary,
                                    const PortProbe& probe);
// The section's text block or JSON line.
WriteResult render_port_owner(const PortOwnerReport& report, bool json, std::ostream& out);
// The status message of the verdict.
std::string port_owner_message(const PortOwnerReport& report);

// The fatal text of a failed bind of 127.0.0.1:<port> because the address is
// in use: who holds the port, compared with this binary, and what to do.
std::string transport_bind_conflict_report(std::uint16_t port);

// ---- MCP client configs ----------------------------------------------------------------------------------

// One host entry found in one AI client's configuration file.
struct ClientEntryRow {
  std::string client_id;                // e.g. "claude-desktop"
  std::string label;                    // e.g. "Claude Desktop"
  fs::path config_path;                 // the file the entry was read from
  std::string server_name;              // the entry's key under the client's servers key
  std::optional<std::string> command;   // the entry's `command` text
  bool operator==(const ClientEntryRow&) const = default;
};

// Which binary the client entries launch, compared with this one. Kinds in
// rank order; `rows` holds the drifted or the unverifiable rows, `reason`
// why no comparison was possible.
struct ClientDriftVerdict {
  enum class Kind { no_entries, all_current, drifted, unverifiable, probe_unavailable };
  Kind kind = Kind::no_entries;
  std::vector<ClientEntryRow> rows;
  std::string reason;

  std::string_view name() const;
  int rank() const { return static_cast<int>(kind); }
  bool healthy() const { return kind == Kind::no_entries || kind == Kind::all_current; }
  bool unknown() const { return kind == Kind::unverifiable || kind == Kind::probe_unavailable; }
};

// A client's file left unread because of its size: its entries are unknown.
struct SkippedClientRow {
  std::string client_id;
  fs::path config_path;
  std::uintmax_t size = 0;   // bytes
  std::uintmax_t limit = 0;  // bytes
  bool operator==(const SkippedClientRow&) const = default;
};

struct ClientDriftReport {
  ClientDriftVerdict verdict;
  std::vector<ClientEntryRow> entries;  // every row, in the order found
  std::optional<fs::path> own_exe;      // this binary
  std::vector<SkippedClientRow> skipped;  // files not read, in client order
};

// Every host entry of the seven clients' files, client by client in table
// order. A client whose path cannot be resolved, or whose file is missing,
// unreadable or unparsable, adds nothing.
std::vector<ClientEntryRow> client_entry_rows(const connect::connect_cli::ClientEnv& path_env);
// The client files left unread for their size, one per file (clients that
// share a file name it once), in client order.
std::vector<SkippedClientRow> skipped_client_rows(const connect::connect_cli::ClientEnv& path_env);
// A skipped file leaves a verdict that found nothing wrong unverifiable: its
// entries may launch anything.
ClientDriftReport analyse_client_drift(const std::optional<fs::path>& this_binary, std::vector<ClientEntryRow> rows,
                                       std::vector<SkippedClientRow> skipped = {});
std::string client_drift_message(const ClientDriftReport& report);
WriteResult render_client_drift(const ClientDriftReport& report, bool json, std::ostream& out);
WriteResult client_drift_section(const connect::connect_cli::ClientEnv& path_env, bool json, std::ostream& out);

// ---- gateway multi-user map ------------------------------------------------------------------------------

// One identity as the gateway routes it.
struct IdentityRoute {
  std::string id;
  // (issuer, subject) of each OIDC binding, trimmed; blank halves left out.
  std::vector<std::pair<std::string, std::string>> oidc_pairs;
  std::optional<std::string> remote_pin;  // trimmed; absent when unset or blank
  bool active = false;
  bool operator==(const IdentityRoute&) const = default;
};

// Whether the identity store can route many people through the gateway.
// Kinds in rank order; the carried values sit in the report's fields, and
// `error` is the store's text for store_unreadable.
struct GatewayMapVerdict {
  enum class Kind { no_identities, no_oidc_bindings, ready, partial, misconfigured, store_unreadable };
  Kind kind = Kind::no_identities;
  std::string error;

  std::string_view name() const;
  int rank() const { return static_cast<int>(kind); }
  bool healthy() const { return rank() <= static_cast<int>(Kind::ready); }
  bool unknown() const { return kind == Kind::store_unreadable; }
};

struct GatewayMapReport {
  std::uint64_t identities_total = 0;
  std::uint64_t identities_active = 0;
  std::uint64_t identities_disabled = 0;
  std::uint64_t with_oidc = 0;
  std::uint64_t gateway_ready = 0;
  std::vector<std::string> missing_pin;  // ascending
  std::uint64_t ambiguous_subjects = 0;
  std::vector<std::string> shared_remote_pins;  // ascending
  GatewayMapVerdict verdict;
  // Gateway workers that exited at their last start, before they listened
  // (as recorded by the process that started them), by profile id.
  std::vector<gateway::worker_process::WorkerExit> worker_exits;

  // Every count zero, both lists empty, verdict store_unreadable.
  static GatewayMapReport unreadable(std::string error);
};

// The identities under `<config_dir>/identities` (restricting the directory
// to its owner), or the store's error text. Identities that fail to load are
// left out.
std::expected<std::vector<IdentityRoute>, std::string> read_gateway_identities(const fs::path& config_dir);
GatewayMapReport compute_gateway_map(const std::vector<IdentityRoute>& routes);
std::string gateway_map_message(const GatewayMapReport& report);
WriteResult render_gateway_map(const GatewayMapReport& report, bool json, std::ostream& out);
WriteResult gateway_map_section(const fs::path& config_dir, bool json, std::ostream& out);

// ---- demo data mode --------------------------------------------------------------------------------------

// What a server started now would serve, why, and the demo write state on disk.
struct DemoModeState {
  data_mode::DataMode mode = data_mode::DataMode::live;
  data_mode::DataModeSource source = data_mode::DataModeSource::def;
  std::vector<std::string> overlay_plugins;  // ascending, unique
  std::vector<std::string> overlay_roots;    // the `demo-state` directory of each root holding an overlay
  std::optional<std::string> overlay_error;  // the first failure met while listing overlays
  std::optional<std::string> invalid_env;    // the raw QUILLMERE_DATA_MODE when it named neither mode
  std::string pack_version;
  std::string pack_digest;

  // Live, no overlay, no overlay error, no unusable environment value.
  bool nominal() const;
};

// The state as the files and the environment stand now. Never fails.
DemoModeState demo_state(const fs::path& config_dir);
// The status message: demo active, live with overlays left, or plain live.
std::string demo_mode_message(const DemoModeState& state);
// The section's JSON record (the value under `data_mode`).
boost::json::object demo_mode_json(const DemoModeState& state);
// The "Demo data mode" block, or under `json` the line {"data_mode": record}.
WriteResult render_demo_mode(const DemoModeState& state, bool json, std::ostream& out);
WriteResult demo_mode_section(const fs::path& config_dir, bool json, std::ostream& out);

}  // namespace quillmere::host::doctor::doctor_runtime

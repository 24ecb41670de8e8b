#pragma once
// How the gateway turns identity data into routing: the start-up check that
// no subject or pin is shared by active identities, the per-request
// resolution of a signed-in subject to its pinned instance profile, and
// reconcile, which derives the `[[workers]]` rows of gateway.toml from the
// identities' pins and the profiles' localhost switches and makes sure every
// worker profile has its transport bearer.
//
// The identities and pinned profiles read are kept per configuration
// directory and used again while every file they came from is unchanged
// (its identity, looked up through the change watch); any change reads
// them afresh. A relayed request asks from one look at all those files
// (`kept_subjects`, `resolve_oidc_subject_kept`).
// Reconcile edits gateway.toml through `update_gateway_config` (under its
// lock), so a command's concurrent change of the file is never undone.
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/gateway/config.hpp"
#include "host/gateway/worker_report.hpp"

namespace quillmere::common {
struct FileIdentity;
}

namespace quillmere::host::gateway::server {

struct SubjectConflict {
  std::string iss;  // trimmed
  std::string sub;  // trimmed
  std::vector<std::string> identity_ids;  // ascending, each once
  bool operator==(const SubjectConflict&) const = default;
};

struct ProfileConflict {
  std::string profile_id;  // trimmed
  std::vector<std::string> identity_ids;  // ascending, each once
  bool operator==(const ProfileConflict&) const = default;
};

// Collisions among active identities, each list in key order.
struct IdentityMapConflicts {
  std::vector<SubjectConflict> subject_conflicts;
  std::vector<ProfileConflict> profile_conflicts;
  bool operator==(const IdentityMapConflicts&) const = default;
};

// Why the identity map refuses the gateway: the identity store's error text,
// or the collisions (when no store error is set).
struct IdentityMapProblem {
  std::optional<std::string> store_error;
  IdentityMapConflicts conflicts;
};

// Success when no active identities share a subject or a pin.
std::expected<void, IdentityMapProblem> load_identity_map(const std::filesystem::path& config_dir);
// The refusal text of a problem: lines joined by "\n", none at the end.
std::string check_identity_map(const IdentityMapProblem& problem);

// Why a subject resolves to no profile. The text is what the forward logs.
enum class SubjectRefusal {
  UnknownSubject = 0,
  DisabledIdentity = 1,
  NoRemoteProfile = 2,
  Ambiguous = 3,
  StoreUnavailable = 4,
};
std::string_view subject_refusal_text(SubjectRefusal refusal);

// The trimmed pinned profile id of the one identity binding (iss, sub).
std::expected<std::string, SubjectRefusal> resolve_oidc_subject(const std::filesystem::path& config_dir,
                                                                std::string_view iss, std::string_view sub);
// The same answer from what this process has already read, when that is all
// still current (each file it came from unchanged) and the answer is a
// profile; nothing otherwise (a refusal, a file changed or never read), and
// then `resolve_oidc_subject` decides. Never reads a file.
std::optional<std::string> resolve_oidc_subject_cached(const std::filesystem::path& config_dir, std::string_view iss,
                                                       std::string_view sub);
// What this process has read of a configuration directory's identities and
// pins, for answering a request from one look at their files: the caller
// takes the identities of `kept_subject_files` (with whatever else the
// request depends on, in one `change_watch::file_identities`) and asks
// `resolve_oidc_subject_kept`. Nothing before the first full resolve.
struct KeptSubjects;
std::shared_ptr<const KeptSubjects> kept_subjects(const std::filesystem::path& config_dir);
// Changes whenever any directory's identities are read afresh: a caller that
// keeps a `KeptSubjects` takes it again when this moved.
std::uint64_t kept_subjects_generation();
// The identities directory, each identity file and each pin's profile file.
std::span<const std::filesystem::path> kept_subject_files(const KeptSubjects& kept);
// `resolve_oidc_subject_cached`'s answer from `files`, the identities of
// `kept_subject_files(kept)` in that order, taken by the caller.
std::optional<std::string> resolve_oidc_subject_kept(const KeptSubjects& kept,
                                                     std::span<const common::FileIdentity> files, std::string_view iss,
                                                     std::string_view sub);
// The pin is an instance bound to this identity: NoRemoteProfile or
// StoreUnavailable otherwise.
std::expected<void, SubjectRefusal> check_pinned_profile(const std::filesystem::path& config_dir,
                                                         std::string_view identity_id, std::string_view profile_id,
                                                         const std::optional<std::string>& identity_stamp);

// The worker ports of one reconcile: a row keeps its port while that port is
// free (not the gateway's own, not taken by an earlier row); every other
// eligible profile takes the lowest free port from `first_port` up. Rows of
// profiles no longer eligible are listed in `removed`, sorted.
struct WorkerPortPlan {
  std::map<std::string, std::uint16_t> ports;
  std::set<std::string> fresh;  // profiles given a new port
  std::vector<std::string> removed;
};
// A new port is given only when `port_free` says so (none given: every port
// not in a row counts as free).
std::expected<WorkerPortPlan, GatewayWorkerError> plan_worker_ports(
    const std::set<std::string>& eligible, const std::vector<WorkerRoute>& rows, std::uint16_t gateway_port,
    std::uint32_t first_port = kFirstWorkerPort, const std::function<bool(std::uint16_t)>& port_free = {});

// Whether 127.0.0.1:`port` can be bound right now: nothing listens there
// (on it or on every address), whoever's it would be.
bool worker_port_free(std::uint16_t port);

// Reconcile: rewrites the worker rows (ports kept, or given from 9411 up
// among the ports free at that moment, so that another installation's
// running workers are never given to this one's profiles) and
// stores a transport bearer for every worker profile that has no presence
// marker. The bearers are made after gateway.toml is written and its lock is
// released.
std::expected<WorkerReconcileReport, GatewayWorkerError> resolve_worker_profile(
    const std::filesystem::path& config_dir);

namespace testing {
// Replaces the free-port check of `resolve_worker_profile` (empty:
// `worker_port_free`).
void set_port_free_check(std::function<bool(std::uint16_t)> check);
}  // namespace testing

// The port of a loopback upstream (`http://127.0.0.1` or `http://localhost`,
// 80 when none is given), or nothing.
std::optional<std::uint16_t> upstream_port(std::string_view upstream);

}  // namespace quillmere::host::gateway::server

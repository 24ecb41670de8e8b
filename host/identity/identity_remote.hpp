#pragma once
// The per-identity remote instance: makes sure a human identity has an
// instance profile of its own, pinned as its remote profile, with the local
// listener allowed, and that the gateway's worker table routes it. Run by
// `identity ensure-remote`, after `identity local-auth` saves credentials, and
// by the local OAuth server before it issues an authorization code.
//
// The gateway's reconcile and its worker start are hooks whose defaults are
// the gateway's own (`gateway::server::resolve_worker_profile`,
// `gateway::worker_process::spawn_worker`); a failed start is only logged.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "host/gateway/worker_report.hpp"
#include "host/identity/identity.hpp"
#include "host/profile/profile.hpp"

namespace quillmere::host::local_oauth {
class LocalOAuthServer;
}

namespace quillmere::host::identity::identity_remote {

struct EnsureRemoteOutcome {
  std::string identity_id;
  std::string profile_id;
  bool created = false;  // this run made the instance (forked or blank)
  bool pinned = false;   // this run wrote the identity's remote_profile_id
  bool localhost = true;
  std::optional<std::string> forked_from;
  gateway::server::WorkerReconcileReport gateway;
  // Workers are started only while the gateway is enabled (a worker started
  // for a gateway that does not serve would sit unused, or refuse to serve
  // and leave its exit on record).
  bool gateway_enabled = false;
  // The start of each row's worker, in the rows' order: nothing for one that
  // listens, else why it does not.
  struct WorkerStart {
    std::string profile_id;
    std::uint16_t port = 0;
    std::optional<std::string> error;
  };
  std::vector<WorkerStart> worker_starts;
};

struct EnsureRemoteError {
  enum class Kind { Identity, Profile, Gateway, Agent, Disabled, NoFreeProfileId };
  Kind kind = Kind::Identity;
  identity::IdentityError identity;  // Identity
  profile::ProfileError profile;     // Profile
  std::string detail;                // Gateway: the gateway's text; else the identity id
  std::string text() const;
};

// The gateway's side of the operation.
struct GatewayHooks {
  // Reconciles the worker table of the configuration directory; an error text
  // on failure.
  std::function<std::expected<gateway::server::WorkerReconcileReport, std::string>(const std::filesystem::path&)>
      reconcile;
  // Starts the worker of one row and waits until it listens; an error text
  // when it does not come up.
  std::function<std::expected<void, std::string>(const std::filesystem::path&, std::string_view profile_id,
                                                 std::uint16_t port)>
      spawn_worker;
};
// Installs the gateway's hooks for this process (empty members: the
// gateway's own reconcile and worker start).
void set_gateway_hooks(GatewayHooks hooks);

// The whole operation; `from` is a template id (trimmed; blank is none).
std::expected<EnsureRemoteOutcome, EnsureRemoteError> ensure_remote(const std::filesystem::path& config_dir,
                                                                   std::string_view identity_id,
                                                                   std::optional<std::string_view> from = std::nullopt);

// The smallest id (byte order) of an instance (or kind-less) profile bound to
// the identity; profiles that fail to load are skipped.
std::expected<std::optional<std::string>, profile::ProfileError> first_instance_of_identity(
    const profile::ProfileStore& store, std::string_view identity_id);
// The preferred id when no profile of that id loads, else the first of up to 64
// random 32-hex-digit ids that does not load; nothing when all 64 load.
std::optional<std::string> allocate_profile_id(const profile::ProfileStore& store, std::string_view preferred);
// A blank instance: plugin `psa_lite`, localhost on, bound to the identity.
std::expected<void, profile::ProfileError> create_blank_instance(const profile::ProfileStore& store,
                                                                 std::string_view new_id, std::string_view identity_id,
                                                                 std::string_view display_name);

// Installs `ensure_remote` as the server's hook run before a code is issued
// (the profile id, or the error's text).
void install_ensure_remote_hook(local_oauth::LocalOAuthServer& server);

}  // namespace quillmere::host::identity::identity_remote

namespace quillmere::host::identity {

// [{"identity_id", "profile_id", "reason"}, ...] in list order: the rows of
// identities whose remote profile could not be routed.
boost::json::array profile_resolution_json(const std::vector<gateway::server::SkippedPin>& rows);

}  // namespace quillmere::host::identity

#pragma once
// The approval app surface: the HTTP API under `/v1/app/` through which a
// paired phone lists pending requests and history, submits signed verdicts,
// arms and revokes session grants and registers its push token. The router
// `handle` takes a parsed request head and a body reader from the HTTP/1.1
// server layer and gives back a plain reply; the stand-alone listener `serve`
// and the gateway mount the same router.
//
// Endpoints do blocking file work (and the registry lock); the router runs
// them on the blocking pool, never on the I/O threads.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/record.hpp"
#include "host/approval/grants.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/approval/provider.hpp"
#include "host/http_server/http_server.hpp"

namespace quillmere::host::approval::app_surface {

inline constexpr std::string_view kLogTarget = "quillmere_host::approval_app";

// Whether a pending request whose payload carries `expires_at` has expired
// at `now` (both whole Unix seconds): never for 0 or below, else from its
// expiry second on.
bool request_expired_at(std::int64_t expires_at, std::int64_t now);
// The same, by the real clock.
bool request_expired(std::int64_t expires_at);
// What a phone is told about a request whose asking process has ended.
inline constexpr std::string_view kAbandonedText =
    "the process that asked for this approval has ended, so nothing would run; nothing was approved";
// What a phone is told about a request whose call was withdrawn while it waited.
inline constexpr std::string_view kWithdrawnText =
    "the call that asked for this approval was withdrawn (cancelled by its client or ended by its server's "
    "shutdown), so nothing will run; nothing was approved";

// The verdict body a phone posts; every member but `reason` is required and
// unknown members are refused.
struct DeviceVerdictWire {
  std::uint32_t schema_version = 0;
  std::string verdict_id;
  std::string request_id;
  std::string decision;
  std::string device_id;
  std::string profile_id;
  std::string host_instance;
  std::string nonce;
  std::string payload_hash;
  std::string decided_at;
  std::optional<std::string> reason;
  std::string signature;
  std::string signature_alg;
  bool operator==(const DeviceVerdictWire&) const = default;
};
std::expected<DeviceVerdictWire, common::record::RecordError> parse_device_verdict(std::string_view body);

// The canonical JSON bytes of the eleven signed members (reason null when
// absent). Strings are NFC-normalised by the canonical writer; the verifier
// refuses non-NFC fields before it gets here.
std::string verdict_signing_object(const DeviceVerdictWire& verdict);
mobile_store::VerdictAttestation verdict_attestation_from_wire(const DeviceVerdictWire& verdict);

// The refusal of the verdict route: status, error class and message.
struct Reject {
  std::uint16_t status = 500;
  std::string error_class;
  std::string message;
  std::string_view class_name() const { return error_class; }
  std::string text() const { return message; }
  bool operator==(const Reject&) const = default;
};

struct VerifiedVerdict {
  VerdictFrame frame;
  mobile_store::VerdictAttestation attestation;
  mobile_store::PendingEnvelope pending;
};

// The sixteen checks in their fixed order; the first failure is the answer.
// Reads the device registry and the pending request, writes nothing. A failed
// signature is logged with digests and lengths only.
std::expected<VerifiedVerdict, Reject> verify_device_verdict(const mobile_store::MobileStore& store,
                                                             const mobile_store::TokenRecord& caller,
                                                             const DeviceVerdictWire& verdict);

// ---- remote proposals -------------------------------------------------------------------------

// A WRITE call of a remote tunnel caller waiting for the phone's verdict.
struct RemoteProposalRecord {
  std::string proposal_id;
  std::string request_id;
  std::string tool;
  boost::json::value args;
  std::string profile_id;
  std::string subject;
  std::string issuer;
  std::string created_at;
  bool executed = false;
};

// One line of `remote-history.jsonl`.
struct RemoteHistoryEntry {
  std::string proposal_id;
  std::string request_id;
  std::string tool;
  boost::json::value args;
  std::string profile_id;
  std::string subject;
  std::string issuer;
  std::string outcome;  // "applied", "denied", or "refused" (approved, and not run)
  std::string created_at;
  std::string decided_at;
};
// The entry as its JSON line (members in their fixed order, schema_version 2):
// the arguments as `args_sha256` (SHA-256 of their compact JSON, members
// sorted) and `args_preview` (redacted, at most 800 characters).
std::string remote_history_line(const RemoteHistoryEntry& entry);

// What the verdict route needs of the remote tunnel's proposal files. The
// default finds no proposal, so every verdict takes the plain path until the
// tunnel plugs in its own.
class RemoteProposalStore {
 public:
  virtual ~RemoteProposalStore() = default;
  // The proposal id whose approval request is `request_id`, if any.
  virtual std::expected<std::optional<std::string>, common::IoError> scan(const std::filesystem::path& config_dir,
                                                                          std::string_view request_id) = 0;
  virtual std::expected<std::optional<RemoteProposalRecord>, common::IoError> find(
      const std::filesystem::path& config_dir, std::string_view proposal_id) = 0;
  virtual std::expected<void, common::IoError> write_back(const std::filesystem::path& config_dir,
                                                          const RemoteProposalRecord& record) = 0;
  virtual std::expected<void, common::IoError> append_history(const std::filesystem::path& config_dir,
                                                              const RemoteHistoryEntry& entry) = 0;
  // Removes the record of a proposal that can no longer be acted on (its
  // history line stays); a record already gone is no failure.
  virtual void retire(const std::filesystem::path& config_dir, std::string_view proposal_id) { (void)config_dir, (void)proposal_id; }
  virtual bool remote_write_allowed_for(const std::filesystem::path& config_dir, std::string_view profile_id) = 0;
  // Nothing when ready; else the refusal text.
  virtual std::optional<std::string> require_mobile_approver(const std::filesystem::path& config_dir,
                                                             std::string_view profile_id) = 0;
  // SHA-256 hex of the value's compact JSON text, members sorted.
  virtual std::string payload_digest(const boost::json::value& value);
  // Nothing while the signed exposure the proposal was made under is still in
  // force for its tool (the same signed list, enabled, its entry matching the
  // installed plugin); else why it no longer is.
  virtual std::optional<std::string> exposure_withdrawn(const std::filesystem::path& config_dir,
                                                        std::string_view proposal_id) = 0;
};
std::shared_ptr<RemoteProposalStore> no_remote_proposals();

// How an approved proposal's call went: `resolved` false when the profile
// did not resolve (nothing ran, and `result` is the refusal that says so);
// else `result` is the call's own tool result. `ran`: the call passed every
// check of the pipeline, the gate included, and was handed to its plugin.
struct RemoteDispatchOutcome {
  bool resolved = false;
  boost::json::object result;
  bool ran = false;
};
// Runs `tool` with `args` for `profile_id` through that profile's tool-call
// pipeline (a host context built for the call and released after it).
using RemoteDispatch = std::function<boost::asio::awaitable<RemoteDispatchOutcome>(
    std::filesystem::path config_dir, std::string profile_id, std::string tool, boost::json::value args)>;
RemoteDispatch host_context_dispatch();

// ---- the surface --------------------------------------------------------------------------------

// The shared read-only context of the surface.
struct AppSurfaceState {
  mobile_store::MobileStore store;
  std::filesystem::path grant_dir;
  std::filesystem::path config_dir;
  std::shared_ptr<RemoteProposalStore> remote = no_remote_proposals();
  RemoteDispatch dispatch = host_context_dispatch();
  // The body cap and deadline of a route that takes a body, applied once the
  // route's own check of the device token (from the headers) passed.
  std::uint64_t body_limit = 64 * 1024;
  std::chrono::milliseconds body_deadline{5000};
};

using http_server::Reply;

// Compact JSON, members sorted at every level, `Content-Type: application/json`.
Reply json_response(std::uint16_t status, const boost::json::value& value);
// `{"error":{"code","message","retryable":false},"error_class","message"}`.
Reply error_response(std::uint16_t status, std::string_view code, std::string_view message);

// The caller's token record, or the complete refusal reply.
std::expected<mobile_store::TokenRecord, Reply> authenticate_device(const mobile_store::MobileStore& store,
                                                                   const std::optional<std::string>& authorization);
// The `Authorization` value the router hands on: the first such header when
// every byte is visible ASCII or a tab.
std::optional<std::string> authorization_of(const http_server::Request& request);

// Request feed.
Reply get_pending(const mobile_store::MobileStore& store, const std::optional<std::string>& authorization);
Reply get_history(const mobile_store::MobileStore& store, const std::optional<std::string>& authorization,
                  const std::optional<std::string>& query);
Reply get_request(const mobile_store::MobileStore& store, const std::optional<std::string>& authorization,
                  std::string_view request_id);
// The history limit of a query: 1..200, default 50, the last valid `limit=` wins.
std::size_t history_limit(const std::optional<std::string>& query);

// Session grants.
Reply get_grants(const mobile_store::MobileStore& store, const std::filesystem::path& grant_dir,
                 const std::filesystem::path& config_dir, const std::optional<std::string>& authorization);
Reply arm_grant_route(const mobile_store::MobileStore& store, const std::filesystem::path& grant_dir,
                      const std::filesystem::path& config_dir, const std::optional<std::string>& authorization,
                      std::string_view body);
Reply post_grant(const mobile_store::MobileStore& store, const std::filesystem::path& grant_dir,
                 const InstalledToolIndex& index, const std::optional<std::string>& authorization,
                 std::string_view body);
// The same at a given wall-clock second (activation and TTL checks).
Reply post_grant_at(const mobile_store::MobileStore& store, const std::filesystem::path& grant_dir,
                    const InstalledToolIndex& index, const std::optional<std::string>& authorization,
                    std::string_view body, std::int64_t now);
Reply delete_grant(const mobile_store::MobileStore& store, const std::filesystem::path& grant_dir,
                   const std::optional<std::string>& authorization, std::string_view grant_id);

// Push tokens.
Reply register_push_token(const mobile_store::MobileStore& store, const std::optional<std::string>& authorization,
                          std::string_view body);

// Verdicts: the route (authentication, submission, reject note on refusal).
boost::asio::awaitable<Reply> post_verdict(std::shared_ptr<const AppSurfaceState> state,
                                           std::optional<std::string> authorization, std::string body);
boost::asio::awaitable<std::expected<boost::json::value, Reject>> submit_verdict_inner(
    std::shared_ptr<const AppSurfaceState> state, mobile_store::TokenRecord caller, std::string body);
void record_verdict_reject(const mobile_store::MobileStore& store, const mobile_store::TokenRecord& caller,
                           std::string_view body, const Reject& reject);

// One request to one reply; never fails.
boost::asio::awaitable<http_server::Response> handle(const http_server::Request& request, http_server::Body& body,
                                                     std::shared_ptr<const AppSurfaceState> state);

// Open connections at most, of one peer address at most, and the time a
// whole request body may take.
inline constexpr std::size_t kMaxConnections = 256;
inline constexpr std::size_t kMaxConnectionsPerPeer = 64;
inline constexpr std::chrono::seconds kBodyDeadline{5};

// The server limits of the stand-alone listener: 10 s for a request head
// (the keep-alive idle time too), the connection caps above (at a cap, the
// oldest connection that never carried a device's accepted token and waits
// for its client is turned away for the new one), the 64 KiB body cap read
// within 5 s.
http_server::Options server_options();

// The stand-alone listener: opens the store, creates the grant directory,
// binds `address`:`port`, logs "mobile APP surface listening" and serves
// until `stop` is called on the returned server. `on_bound` is called with
// the server once it listens. Accept errors of one connection or a shortage
// of descriptors are logged and served through; an error of the listener
// itself ends the serving with that error.
struct ServeError {
  std::string message;
  std::string text() const { return message; }
  std::string_view class_name() const { return "io_error"; }
};
boost::asio::awaitable<std::expected<void, ServeError>> serve(
    boost::asio::any_io_executor executor, std::string address, std::uint16_t port, std::string public_base_url,
    std::string bind_text, std::filesystem::path config_dir,
    std::function<void(std::shared_ptr<http_server::Server>)> on_bound = {});

}  // namespace quillmere::host::approval::app_surface

#pragma once
// The gateway's request service: who a bearer belongs to (the authenticator
// of the configured auth mode), the relay of `POST /mcp` to a profile's
// worker over loopback, and what every route that takes a request body
// shares. Bodies are read whole into memory through one cap, never streamed.
//
// The gateway is the multi-user front: one listener on the shared HTTP server
// layer and no tools of its own. `transport gateway serve` (serve.cpp) loads
// `gateway.toml` (host/gateway/config.hpp), refuses with status 2 unless it is
// enabled with a port and an audience, builds the authenticator of its auth
// mode (`local_oauth`: the built-in OAuth server's issued-token store; `oidc`:
// host/tunnel/oidc's verifier), checks that every `[[workers]]` row points at
// loopback and that no subject or pinned profile is claimed by two active
// identities (identity_map), binds (QUILLMERE_GATEWAY_BIND may name the
// address) and serves until SIGINT. Its workers are `transport http serve
// --profile <id> --port <n>` children in process groups of their own
// (worker_process); they outlive it.
//
// Each connection runs on one of a few event loops of one thread each
// (serve.cpp): a request that finds everything it needs current in memory
// (the token store, the subject's profile, the route row, the worker's bearer
// and a kept-alive worker connection) is read, relayed and answered on that
// thread; what may block (a store to read again, a reconcile, a worker to
// start) goes to the blocking pool and comes back.
//
// One call through it:
//  1. Route (router.cpp): paths in a fixed order; a refused method is a 405
//     before any body is read; the OAuth endpoints (oauth_endpoints) exist only
//     in `local_oauth` mode and run on the blocking pool; `/v1/app` goes to the
//     approval app surface, `/v1/user/*` to the user plane (user_routes),
//     `POST /mcp` to the forward.
//  2. Authenticate (mcp_forward.cpp), from the headers alone: a refused
//     caller's body is never read and its connection closes. A failure charges
//     the `oauth:mcp_fail` bucket of the TCP peer's address (oauth_abuse): 401
//     with the resource-metadata challenge when no token came, without it when
//     one was refused, 429 once the bucket is spent. An audience or issuer
//     other than this gateway's is a 401 whose reason only the log tells. Then
//     the body (at most 1 MiB, within one 30 s deadline), and the access event
//     (`mcp_access`) handed to the serve's batched access-log writer.
//     Every file the token check and the resolve depend on (the token store,
//     gateway.toml, the identities and their pinned profiles) is looked at
//     once, through the change watch, when the request arrives; the checks
//     judge from that one look, so an edit finished before the request was
//     sent is seen by it.
//  3. Resolve, on the connection's thread when nothing changed, else in one
//     trip to the blocking pool: the principal's (issuer,
//     subject) to its identity's pinned instance profile (403 otherwise; 503
//     `store_unavailable` when the identities or the profile cannot be read), the
//     profile's upstream from the route table (worker_routes, reread when
//     `gateway.toml` changes; one reconcile when the profile has no row), a
//     worker started when its port does not accept (single flight per profile;
//     one that exits before it listens is a 502 saying how it exited and why),
//     and the profile's own transport bearer (its keychain item, kept in the
//     install-secrets vault).
//  4. Relay (relay.cpp, Beast) on the connection's thread within one 180 s deadline, with the checks and
//     header filters declared below; a worker port held by a listener that is
//     not this installation's worker is a 502 saying so
//     (`worker_port_taken_message`), any other failure of the exchange a 502
//     "worker upstream request failed". A 403 from the worker makes the gateway
//     read the stored bearers again and relay once more, only with a bearer
//     that changed; a caller that leaves before its answer (its connection
//     reset; one that only ended its sending side is answered) closes the
//     worker connection, so the worker cancels the call.
// The other `transport gateway` commands run on host/gateway/commands.hpp.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host/cli.hpp"
#include "host/gateway/config.hpp"
#include "host/gateway/oauth_endpoints.hpp"
#include "host/http_server/http_server.hpp"

namespace quillmere::common {
struct FileIdentity;
}
namespace quillmere::host {
class Runtime;
}
namespace quillmere::host::gateway::worker_process {
struct WorkerExit;
}
namespace quillmere::host::gateway::oauth_abuse {
class AbuseLimiter;
}
namespace quillmere::host::local_oauth {
class LocalOAuthServer;
}
namespace quillmere::host::access_audit {
class BatchedWriter;
}
namespace quillmere::host::tunnel::oidc {
class OidcVerifier;
class IdpFetcher;
class VerifierClock;
}  // namespace quillmere::host::tunnel::oidc

namespace quillmere::host::gateway::server {

// The whole request body, read through `limit` (a body of exactly that size
// is read) and, when given, within `deadline` of the start of the read (on
// top of the server's body deadline). The error tells a body over the limit
// from one that is malformed or cut short, one that missed its deadline and
// a failure on this side; `body_refusal` answers it.
boost::asio::awaitable<std::expected<std::string, http_server::BodyError>> read_body_capped(
    http_server::Body& body, std::uint64_t limit = kMaxBodyBytes,
    std::optional<std::chrono::milliseconds> deadline = std::nullopt);
// The answer to a body that could not be read: 413 `payload_too_large`, 400
// `bad_request`, 408 `request_timeout`, or 500 `internal` with "Failed to
// read request body: {}".
OAuthResponse body_refusal(const http_server::BodyError& error);

// ---- authentication ----------------------------------------------------------------

// Who presented a gateway bearer.
struct GatewayPrincipal {
  std::string iss;
  std::string sub;
  std::string aud;
  std::string tier;  // "convenience" or "security"
  bool operator==(const GatewayPrincipal&) const = default;
};

// An authenticator's verdict. Without a principal, `token_presented` tells a
// refused token (true) from no usable token at all (false).
struct AuthOutcome {
  std::optional<GatewayPrincipal> principal;
  bool token_presented = false;
};

class GatewayAuthenticator {
 public:
  virtual ~GatewayAuthenticator() = default;
  virtual boost::asio::awaitable<AuthOutcome> authenticate(std::optional<std::string> bearer) = 0;
  // The file whose changes the verdicts depend on, if any (the issued-token
  // store): a relayed request takes its identity in its one look at every
  // file it depends on, and hands it to `authenticate_now`.
  virtual const std::filesystem::path* watched_file() const { return nullptr; }
  // `authenticate`'s verdict when it needs neither a wait nor another look,
  // taking `seen` as the watched file's identity now; nothing otherwise (then
  // `authenticate` decides).
  virtual std::optional<AuthOutcome> authenticate_now(const std::optional<std::string>& bearer,
                                                      const common::FileIdentity& seen);
};

// Tokens of the built-in authorization server, for the configured audience.
// The issued-token store is read on the blocking pool.
class LocalOAuthAuthenticator final : public GatewayAuthenticator {
 public:
  LocalOAuthAuthenticator(std::string audience, std::shared_ptr<local_oauth::LocalOAuthServer> runtime);
  boost::asio::awaitable<AuthOutcome> authenticate(std::optional<std::string> bearer) override;
  const std::filesystem::path* watched_file() const override;
  std::optional<AuthOutcome> authenticate_now(const std::optional<std::string>& bearer,
                                              const common::FileIdentity& seen) override;

 private:
  std::string audience_;
  std::shared_ptr<local_oauth::LocalOAuthServer> runtime_;
};

// Tokens of an external OpenID Connect provider; the tier is "convenience".
class OidcAuthenticator final : public GatewayAuthenticator {
 public:
  explicit OidcAuthenticator(std::shared_ptr<tunnel::oidc::OidcVerifier> verifier);
  boost::asio::awaitable<AuthOutcome> authenticate(std::optional<std::string> bearer) override;

 private:
  std::shared_ptr<tunnel::oidc::OidcVerifier> verifier_;
};

// The verifier of `oidc` mode: the texts as configured, the three accepted
// token types, and an `aud` array accepted when any element is the audience.
std::shared_ptr<tunnel::oidc::OidcVerifier> new_oidc_verifier(std::string issuer, std::string audience,
                                                              std::shared_ptr<tunnel::oidc::IdpFetcher> fetcher,
                                                              std::shared_ptr<tunnel::oidc::VerifierClock> clock);

// ---- the relay to a worker ---------------------------------------------------------

// Connection-level names a relay never passes on, in either direction.
bool is_hop_by_hop(std::string_view lower_name);
// A caller's header name (lower case) that may reach the worker: not the
// caller's bearer, not hop-by-hop, not `origin`, not `host`, `x-profile-id`,
// `x-identity-id` or any `x-quillmere-*`. The relay writes its own framing,
// so `content-length` and `expect` are its own too.
bool forwardable_request_header(std::string_view lower_name);
// The worker's headers passed back: not hop-by-hop, not `content-length`
// (the gateway frames its own answer), no control byte but tab, no DEL.
Headers relay_response_headers(const Headers& worker);

// The two ends of a connection to a worker, as the gateway's socket sees them.
struct ConnectionEnds {
  std::string local_ip;
  std::uint16_t local_port = 0;
  std::string remote_ip;
  std::uint16_t remote_port = 0;
};
// The uid owning the worker's end of a connection (nothing when it cannot
// be found). The relay sends nothing to a listener of another user.
using ServerEndOwner = std::function<std::optional<unsigned>(const ConnectionEnds&)>;

struct RelayRequest {
  std::string method;
  std::string target;  // path and query exactly as received
  Headers headers;     // as received
  std::string body;
  // The caller's connection (`http_server::Request::connection`): a worker
  // keeps an idle connection for each caller connection that uses it.
  // The pool hears of its end, and closes what the callers left no longer need.
  std::weak_ptr<http_server::ConnectionScope> caller_connection = {};
  // The caller's HTTP version: an HTTP/1.0 request goes to the worker as one,
  // and its caller's end of sending (`http_server::Request::sending_ended`)
  // is passed on as the end of this side's, so that the worker judges it as
  // it judges its own HTTP/1.0 clients'.
  unsigned version = 11;
  std::shared_ptr<http_server::Abandon> sending_ended = {};
};
struct RelayAnswer {
  unsigned status = 502;
  Headers headers;  // passed through `relay_response_headers`
  std::string body;
};
struct RelayError {
  enum class Kind { failed, foreign_listener, other_installation };
  Kind kind = Kind::failed;
  std::string message;               // what went wrong (for the log)
  std::uint16_t port = 0;            // foreign_listener: the worker port
  std::optional<unsigned> uid;       // foreign_listener: its owner, when known
};

// Whether the listener on a worker port serves this gateway's configuration
// directory (not another installation's).
using ServesHere = std::function<bool(std::uint16_t port)>;

// One exchange with the worker at `upstream` (`http://127.0.0.1:<port>` or
// `http://localhost:<port>`, dialled as 127.0.0.1; trailing `/` ignored):
// connect, check that the listener belongs to `own_uid` (and, when
// `serves_here` is given, that it serves this installation), send the
// request with the worker's bearer, read the whole answer; `timeout` bounds
// the whole exchange. A connection whose answer ended cleanly and allowed it
// is kept for the next exchange with that worker on the same event loop (for
// a short while, and only while the worker keeps its end open), so a busy
// gateway neither connects nor checks the listener per request. A kept
// connection that fails before a byte of the request is written is replaced
// by a new one; a request that may have reached a worker is never sent again.
boost::asio::awaitable<std::expected<RelayAnswer, RelayError>> relay_to_worker(std::string upstream, RelayRequest request,
                                                                               std::string worker_bearer,
                                                                               ServerEndOwner owner, unsigned own_uid,
                                                                               std::chrono::milliseconds timeout,
                                                                               ServesHere serves_here = {},
                                                                               std::shared_ptr<http_server::Abandon> abandon = nullptr);

// Whether a connection to the worker on `port` is kept open from an earlier
// exchange on the event loop of `loop` (then the worker was running a moment
// ago and needs no probe). Kept connections belong to the loop they were made
// on and are closed when it ends.
bool worker_connection_idle(const boost::asio::any_io_executor& loop, std::uint16_t port);

// The 502 message for a worker that exited before it listened: how it
// ended and the reason it gave (the port and log path stay in the log).
std::string worker_exit_message(const worker_process::WorkerExit& exit);
// The 502 message when the worker's port is held by `holder` ("another
// user's listener", ...): "worker port <port> is held by <holder>; nothing
// was sent to it (free the port, or give the worker another one in
// gateway.toml)".
std::string worker_port_taken_message(std::uint16_t port, std::string_view holder);

inline constexpr std::chrono::seconds kRelayTimeout{180};
inline constexpr std::string_view kUpstreamFailed = "worker upstream request failed";

// ---- serving -----------------------------------------------------------------------

class WorkerRoutes;

// The paths whose identities a relayed request takes in its one look through
// the change watch (the token store, gateway.toml, the identities and their
// pinned profiles), worked out again only when the identities were read
// afresh (mcp_forward.cpp).
struct RelayFilePlan;
struct RelayFiles {
  std::mutex mu;
  std::shared_ptr<const RelayFilePlan> plan;
};

// What every request of the serving gateway shares.
struct GatewayState {
  std::filesystem::path config_dir;
  GatewayConfig config;  // as loaded at start-up; only the rows are reread (in `routes`)
  std::shared_ptr<GatewayAuthenticator> auth;
  std::shared_ptr<local_oauth::LocalOAuthServer> oauth_runtime;  // `local_oauth` only
  std::shared_ptr<oauth_abuse::AbuseLimiter> abuse;
  std::shared_ptr<WorkerRoutes> routes;
  // Who owns a worker's end of a connection, and the uid it must be.
  ServerEndOwner server_end_owner;
  unsigned own_uid = 0;
  // Whether a worker port's listener serves `config_dir`.
  ServesHere serves_here;
  // The serve's batched access-log writer, while it runs (empty: events go
  // through `access_audit::record`).
  std::weak_ptr<access_audit::BatchedWriter> audit_writer;
  // The files a relayed request looks at, in one look (mcp_forward.cpp).
  std::shared_ptr<RelayFiles> relay_files = std::make_shared<RelayFiles>();
};

// A new state: an empty abuse limiter, the route table of `config`'s rows
// (reloaded at the first lookup), and the socket-owner check of this process.
std::shared_ptr<GatewayState> build_route_state(std::filesystem::path config_dir, GatewayConfig config,
                                                std::shared_ptr<GatewayAuthenticator> auth,
                                                std::shared_ptr<local_oauth::LocalOAuthServer> oauth_runtime);

// One request, routed by path in a fixed order (the well-known documents,
// health, the OAuth endpoints in `local_oauth` mode, the approval app
// surface, the user plane's paths, `/mcp`); never fails. A route that needs
// a credential (the app surface's device token, the user plane's and `/mcp`'s
// bearers) judges it from the headers before it reads a body; the sign-in
// endpoints read theirs through `sign_in_body_limit` within
// `kSignInBodyDeadline`. A body the route left unread closes the connection
// after the answer.
boost::asio::awaitable<http_server::Response> handle_request(
    std::shared_ptr<GatewayState> state, std::string client_ip, const http_server::Request& request,
    http_server::Body& body);

// `POST /mcp`: authenticate, resolve the caller's profile, make sure its
// worker runs, relay with the worker's bearer.
boost::asio::awaitable<OAuthResponse> handle_mcp(std::shared_ptr<GatewayState> state, std::string client_ip,
                                                 const http_server::Request& request, http_server::Body& body);

// The address to listen on: QUILLMERE_GATEWAY_BIND (`env`) trimmed, as an
// IPv4 or else an IPv6 address; 127.0.0.1 when unset, blank, not UTF-8 or
// neither. The port is always the given one.
struct BindAddress {
  std::string address;
  std::uint16_t port = 0;
  std::string text() const;  // "127.0.0.1:9090", "[::1]:9090"
};
BindAddress bind_address(std::uint16_t port, std::optional<std::string_view> env);

// `https://` and a non-empty authority without white space.
bool is_https_issuer(std::string_view text);

// Connections the gateway holds at most, of one peer address at most, and
// the time a whole request body may take.
inline constexpr std::size_t kMaxConnections = 512;
inline constexpr std::size_t kMaxConnectionsPerPeer = 128;
inline constexpr std::chrono::seconds kBodyDeadline{30};

// The HTTP server's settings for the gateway: heads of at most 16 KiB within
// 30 s, kept-alive connections closed after 120 s idle, the 1 MiB body cap
// read within 30 s, and the connection caps above (at a cap, the oldest
// connection that never carried an accepted bearer and waits for its client
// is turned away first).
http_server::Options server_options();

// `transport gateway serve`: the start-up checks (each refusal logged, status
// 2), the listener, then requests until the interrupt (status 0). SIGTERM is
// not watched. Open connections are not waited for.
boost::asio::awaitable<cli::Status> serve(std::filesystem::path config_dir, Runtime& runtime);

}  // namespace quillmere::host::gateway::server

#pragma once
// The manage plane's request service: bind and TLS rules, the token-bucket
// limiters and the enrolment lockout, the JSON replies and peer texts, the
// request pipeline (health, per-peer limit, body cap and deadline, routes)
// and the health, status and enrolment handlers. Everything here is plain
// synchronous code over plain values; the connection code that reads bodies
// from sockets lives in host/manage/serve.
//
// The manage plane is the operator HTTP API under `/v1/manage/` through which
// remote operators run the host's own commands. Its modules: the operator
// store and enrolment (operators); the token buckets and enrolment lockout
// (server_limits.cpp) and the request pipeline and its handlers (here); the
// connection side on the HTTP server layer (serve); the append-only audit log
// `manage/audit.jsonl` (audit); an IPv4 mDNS responder and browser with its
// own DNS codec (mdns); and the exec and file endpoints: the table of
// permitted argument vectors (exec, exec_allowlist.cpp), children of the
// host's own executable with a proof socket on descriptor 3 (child), the
// bounded runner (exec_run), staging, import and export through private
// temporary files, a stage's body decoded into its files as it arrives and
// never held whole (files); and process control (process): at most one local
// HTTP transport and one approval app surface as children, each in a process
// group of its own, in an in-memory table whose mutex is held for a whole
// start, stop or status on the blocking pool. The transport's standard input
// is a liveness pipe the plane holds, so it ends with the plane; the approval
// app surface outlives it. The commands are host/manage_cli.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "host/http_server/local_guard.hpp"
#include "host/manage/exec.hpp"
#include "host/manage/operators.hpp"

namespace quillmere::host::manage {

inline constexpr std::string_view kLogTarget = "quillmere_host::manage";
inline constexpr std::uint16_t kDefaultPort = 9092;

// The validated settings of `manage serve`.
struct ManageServeConfig {
  std::filesystem::path config_dir;
  std::string address;  // the bind address in its standard text form
  std::uint16_t port = kDefaultPort;
  bool insecure_lab = false;
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  bool advertise = false;
  std::string instance_name;
  // host:port, an IPv6 address in brackets.
  std::string socket_text() const;
};

// Failures that end `manage serve`.
struct ServeError {
  enum class Kind { bind_refused, invalid_bind, port_conflict, bind_failed, accept_failed, store, audit };
  Kind kind = Kind::bind_failed;
  std::string message;
  std::string class_name_text;  // for store failures: the store's own class
  std::string text() const { return message; }
  std::string_view class_name() const;
};

}  // namespace quillmere::host::manage

namespace quillmere::host::manage::process {
class ProcessTable;
}

namespace quillmere::host::manage::server {

// ---- bind rules ------------------------------------------------------------------------------

// 127.0.0.0/8 or exactly ::1 (never a mapped address).
bool is_loopback(std::string_view address);
// Nothing when the settings may serve; else the refusal text.
std::optional<std::string> check_bind(const ManageServeConfig& config);
// "manage serve port conflict on {}: {}" when the address is in use, else
// "manage serve bind {}: {}".
ServeError bind_error_text(std::string_view socket_text, bool addr_in_use, std::string_view system_text);

// ---- limiters ----------------------------------------------------------------------------------

using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

struct TokenBucket {
  double capacity = 0;
  double rate = 0;  // tokens per second
  double tokens = 0;
  std::chrono::steady_clock::time_point last_refill;
  std::chrono::steady_clock::time_point last_seen;
};

inline constexpr std::size_t kMaxKeys = 512;

// A keyed token bucket. An exception that leaves an update while the lock is
// held poisons the limiter: from then on every take is refused.
class RateLimiter {
 public:
  RateLimiter(std::uint32_t per_minute, std::uint32_t burst, MonoClock clock);
  bool take(std::string_view key);
  std::size_t keys() const;

 private:
  mutable std::mutex mu_;
  bool poisoned_ = false;
  std::uint32_t per_minute_;
  std::uint32_t burst_;
  MonoClock clock_;
  std::map<std::string, TokenBucket, std::less<>> buckets_;
};

class EnrollLockout {
 public:
  explicit EnrollLockout(MonoClock clock);
  bool check(std::string_view peer_ip);
  void record_failure(std::string_view peer_ip);
  void clear(std::string_view peer_ip);

 private:
  struct Entry {
    std::vector<std::chrono::steady_clock::time_point> failures;
    std::optional<std::chrono::steady_clock::time_point> locked_until;
  };
  std::mutex mu_;
  bool poisoned_ = false;
  MonoClock clock_;
  std::map<std::string, Entry, std::less<>> entries_;
};

struct ManageLimits {
  explicit ManageLimits(MonoClock clock = [] { return std::chrono::steady_clock::now(); });
  RateLimiter peer;
  RateLimiter op;
  RateLimiter enroll;
  EnrollLockout lockout;
};

bool limiter_take(RateLimiter& limiter, std::string_view key);
bool peer_rate_check(ManageLimits& limits, std::string_view peer_ip);
bool rate_check(ManageLimits& limits, std::string_view operator_id);
bool enroll_rate_check(ManageLimits& limits, std::string_view peer_ip);
bool enroll_check_lockout(ManageLimits& limits, std::string_view peer_ip);
void enroll_record_failure(ManageLimits& limits, std::string_view peer_ip);
void enroll_clear_failures(ManageLimits& limits, std::string_view peer_ip);

// ---- replies and peers ---------------------------------------------------------------------------

struct Reply {
  unsigned status = 200;
  std::string body;  // compact JSON, members sorted by name
  bool close = false;
  bool operator==(const Reply&) const = default;
};

Reply json_response(unsigned status, const boost::json::value& value);
Reply error_response(unsigned status, std::string_view code, std::string_view message);
// The refusal of a privileged action whose "begin" audit row could not be
// written: 503, the action was not run.
Reply audit_unavailable(std::string_view reason);

struct Peer {
  std::string ip;    // "127.0.0.1", "::1"
  std::uint16_t port = 0;
  std::string text;  // "127.0.0.1:51234", "[::1]:51234"
};
// From the address and port the accept reported ("::1:51234" splits at the
// last colon). Nothing when it cannot be read.
std::optional<Peer> parse_peer(std::string_view remote);

// ---- state and pipeline --------------------------------------------------------------------------

// The owner uid of the peer's end of a loopback TCP connection, from
// /proc/net/tcp and /proc/net/tcp6; nothing when no socket matches.
std::optional<uid_t> peer_socket_uid(const Peer& peer);

// A handler's refusal before it becomes an error reply.
struct Refusal {
  unsigned status = 400;
  std::string code;
  std::string message;
};

struct ManageServerState {
  OperatorStore store;
  std::filesystem::path audit_path;
  std::filesystem::path config_dir;
  std::shared_ptr<ManageLimits> limits;
  // The names the plane answers (what it is bound to), and no browser
  // (host/http_server/local_guard): set once it listens.
  http_server::local_guard::Surface surface;
  // The uid a direct local peer must run as (the plane's own), and how the
  // peer's uid is found (replaceable in tests).
  uid_t own_uid = 0;
  std::function<std::optional<uid_t>(const Peer&)> peer_uid = peer_socket_uid;
  // The program exec children run and their deadlines.
  exec::RunnerOptions runner;
  // The manage-owned service children (host/manage/process).
  std::shared_ptr<process::ProcessTable> processes;
  // Wall-clock milliseconds since the epoch, for the names of stages and
  // temporary files (replaceable in tests).
  std::function<std::int64_t()> wall_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RequestHead {
  std::string method;
  std::string path;
  Headers headers;
  std::optional<std::string_view> header(std::string_view name) const;
};

struct BodyPlan {
  std::uint64_t cap = 0;
  std::chrono::seconds deadline{5};
  bool read = false;  // POST, PUT and PATCH read their body
};

std::uint64_t body_cap(std::string_view path);
std::chrono::seconds body_deadline(std::string_view path);
// The `Authorization` value, nothing when absent or not visible ASCII.
std::optional<std::string> authorization_of(const RequestHead& head);

// Steps before the body: a reply now (a browser's request or a `Host` that
// names something else than the plane, health, per-peer limit, declared
// length), or how to read the body.
std::variant<Reply, BodyPlan> before_body(ManageServerState& state, const Peer& peer, const RequestHead& head);
// The routed answer for a request whose body was read.
Reply route(ManageServerState& state, const Peer& peer, const RequestHead& head, std::string_view body);
Reply body_too_large(std::uint64_t cap);
// The answer to a body that could not be read, by the status the HTTP layer
// gives its failure: 413 over `cap`, 408 past its deadline, else 400.
Reply body_refusal(unsigned status, std::uint64_t cap);
Reply health();

// ---- handlers ----------------------------------------------------------------------------------

std::expected<AuthenticatedOperator, Reply> authenticate_operator(const OperatorStore& store,
                                                                  std::optional<std::string_view> authorization);
Reply status(const OperatorStore& store, ManageLimits& limits, std::string_view peer_text,
             std::optional<std::string_view> authorization);
Reply enroll_start(ManageServerState& state, const Peer& peer, const RequestHead& head, std::string_view body);
Reply enroll_complete(ManageServerState& state, const Peer& peer, std::string_view body);

}  // namespace quillmere::host::manage::server

#pragma once
// The access audit log `<config_dir>/access_audit/access.db`: one row per
// sign-in, sign-in failure, password or second-factor change, token issuance
// or revocation and authenticated access of an identity. Writers record best
// effort (a failure is only logged); the identity command line lists events
// and summarises one identity.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "replica/location.hpp"

namespace SQLite {
class Database;
class Statement;
}

namespace quillmere::host::access_audit {

inline constexpr std::string_view kStoreDirName = "access_audit";
inline constexpr std::string_view kFileName = "access.db";

enum class AccessEventKind {
  LoginOk,
  LoginFail,
  PasswordChanged,
  TotpEnrolled,
  TotpReset,
  PasswordResetAdmin,
  TokenIssued,
  McpAccess,
  TokenRevoked,
};
inline constexpr int kEventKindCount = 9;
// The name stored in the `event` column ("login_ok", …).
std::string_view event_name(AccessEventKind kind);

struct AccessClient {
  std::optional<std::string> ip;
  std::optional<std::string> user_agent;
};

struct AccessEvent {
  std::int64_t id = 0;
  std::int64_t ts_ms = 0;
  std::optional<std::string> identity_id;
  std::string event;
  std::optional<std::string> ip;
  std::optional<std::string> user_agent;
  std::optional<std::string> detail;
  std::string outcome;
};

struct AccessEventQuery {
  std::optional<std::string> identity_id{};
  std::optional<std::string> event{};
  std::int64_t limit = 0;   // > 0: page size, capped at 500; otherwise 50
  std::int64_t offset = 0;  // negative counts as 0
};

struct AccessSummary {
  std::string identity_id;
  std::int64_t login_ok_total = 0;
  std::int64_t login_fail_total = 0;
  std::int64_t mcp_access_total = 0;
  std::optional<std::int64_t> last_login_ms;
  std::optional<std::string> last_login_ip;
  std::optional<std::string> last_login_ua;
  std::optional<std::int64_t> last_mcp_ms;
  std::optional<std::string> last_mcp_ip;
  std::int64_t distinct_ips = 0;
  std::int64_t distinct_user_agents = 0;
};

struct AccessAuditError {
  enum class Kind { Placement, Sqlite, LockPoisoned };
  Kind kind = Kind::Sqlite;
  quillmere::replica::location::StoreLocationError placement{};
  std::string message;  // Sqlite
  std::string text() const;
  std::string_view class_name() const;
};

template <typename T>
using Result = std::expected<T, AccessAuditError>;

struct BatchedWriterImpl;

class AccessLog {
 public:
  // Placement (directory 0700, file 0600), WAL, the table and its indexes.
  static Result<std::unique_ptr<AccessLog>> open(const std::filesystem::path& config_dir);
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Newest first (same time: higher id first).
  Result<std::vector<AccessEvent>> list_events(const AccessEventQuery& query);
  Result<AccessSummary> summary(std::string_view identity_id);

  const std::filesystem::path& path() const { return path_; }
  // Marks the lock broken (a holder ended abnormally).
  void poison();
  // The connection is kept open for long (the batched writer's): each use
  // first checks that its write-ahead log is still the one at its name.
  void keep_open();
  // Settles the connection now, for another connection of the same log that
  // met an I/O error: this one may hold the write-ahead log the others lack.
  void settle();

 private:
  friend struct BatchedWriterImpl;
  friend class Reservation;
  friend struct ReservationState;
  friend Result<std::int64_t> insert_event(AccessLog&, AccessEventKind, const std::optional<std::string>&,
                                           const AccessClient&, const std::optional<std::string>&, std::string_view);
  AccessLog(std::filesystem::path config_dir, std::filesystem::path path, std::unique_ptr<SQLite::Database> db);
  // Runs `f(db)` under the lock; an exception that leaves `f` breaks the lock.
  // A kept log (the batched writer's) first reopens its connection when the
  // last use met an I/O error or its write-ahead log was removed or replaced
  // by name: one attempt per use.
  template <typename F>
  auto locked(F&& f) -> decltype(f(std::declval<SQLite::Database&>()));
  // Under the lock: settles and closes the connection when it met an I/O
  // error or its write-ahead log moved (`force`: whenever it is open); the
  // next use opens it again.
  void settle_locked(bool force);

  std::filesystem::path config_dir_;
  std::filesystem::path path_;
  std::unique_ptr<SQLite::Database> db_;
  // The batched writer's insert, prepared once per connection.
  std::unique_ptr<SQLite::Statement> insert_;
  std::mutex mutex_;
  bool poisoned_ = false;
  bool kept_ = false;          // long-lived: checked for a moved log at each use
  bool reopen_ = false;        // an I/O error since the connection was opened
  bool met_io_error_ = false;  // an I/O error at any time: the kept connection is settled at the close
};

Result<std::int64_t> insert_event(AccessLog& log, AccessEventKind kind, const std::optional<std::string>& identity_id,
                                  const AccessClient& client, const std::optional<std::string>& detail,
                                  std::string_view outcome);
// Opens the log, inserts, closes; a failure is logged as a warning and swallowed.
// While a `BatchedWriter` of the same configuration directory runs in this
// process, the event is handed to it instead (its time taken now).
void record(const std::filesystem::path& config_dir, AccessEventKind kind, const std::optional<std::string>& identity_id,
            const AccessClient& client, const std::optional<std::string>& detail, std::string_view outcome);
// As `record`, but returns only once the event is committed (or has failed),
// also through a running writer: what a sign-in or a token answer records is
// written before the answer goes out, so a process killed after answering
// has not lost it. False when it could not be written within the store's
// busy wait (another process holding the log's write lock, a full disk):
// the caller then does not answer as if it had been.
[[nodiscard]] bool record_committed(const std::filesystem::path& config_dir, AccessEventKind kind,
                      const std::optional<std::string>& identity_id, const AccessClient& client,
                      const std::optional<std::string>& detail, std::string_view outcome);
// Hands the event to the running `BatchedWriter` of the directory without
// touching the disk (safe on an I/O thread); false, and nothing recorded,
// when no writer runs for it.
bool record_queued(const std::filesystem::path& config_dir, AccessEventKind kind,
                   const std::optional<std::string>& identity_id, const AccessClient& client,
                   const std::optional<std::string>& detail, std::string_view outcome);

// The log's write transaction taken ahead of a step whose answer depends on
// its row. A sign-in or token request takes it (waiting up to the store's
// busy wait) before it spends anything (a code, a refresh token, an
// authenticator step): a log that cannot be written then refuses the request
// while nothing is spent, and once taken, the row cannot be kept out by
// another writer. Rows added go into the transaction; `commit` writes them;
// dropped before that, nothing is written. A connection of its own, beside a
// running `BatchedWriter` (whose queued rows wait for it). While the calling
// thread holds it, that thread's `record` of the same directory is kept and
// written once the reservation ends, rather than waiting on its own lock.
struct ReservationState;
class Reservation {
 public:
  static Result<Reservation> take(const std::filesystem::path& config_dir);
  Reservation(Reservation&&) noexcept;
  Reservation& operator=(Reservation&&) noexcept;
  ~Reservation();

  Result<void> add(AccessEventKind kind, const std::optional<std::string>& identity_id, const AccessClient& client,
                   const std::optional<std::string>& detail, std::string_view outcome);
  // Writes what was added and ends the reservation.
  Result<void> commit();
  // Ends the reservation writing nothing (what `add` put in is dropped).
  void release();
  bool held() const { return state_ != nullptr; }

 private:
  explicit Reservation(std::unique_ptr<ReservationState> state);
  std::unique_ptr<ReservationState> state_;
};

// The long-lived writer of a serving process (the gateway): one connection
// for its lifetime and a thread that inserts what `record` queued, all that
// is waiting in one transaction, so a busy process pays one commit for many
// events and none waits for the disk. A batch is gathered for at most 50 ms
// after its first event (or until 256 are waiting), so sequential requests do
// not pay a commit each either. Destroying it, or `flush`, writes everything
// queued at once: a clean stop loses nothing. A crash loses the events queued
// and not yet committed (at most the last 50 ms and those that arrived during
// the last commit); a power loss may also lose the last commits, as
// the log is synchronous=NORMAL in WAL mode.
class BatchedWriter {
 public:
  // Registers the writer for `config_dir`; nothing (and `record` stays
  // synchronous) when the log cannot be opened or one is already running.
  static std::shared_ptr<BatchedWriter> start(const std::filesystem::path& config_dir);
  ~BatchedWriter();
  BatchedWriter(const BatchedWriter&) = delete;
  BatchedWriter& operator=(const BatchedWriter&) = delete;

  // Waits until every event queued before the call is committed (or failed).
  void flush();
  // `record_queued` for this writer's directory, without looking the writer
  // up: false, and nothing recorded, once it is stopping.
  bool queue(AccessEventKind kind, const std::optional<std::string>& identity_id, const AccessClient& client,
             const std::optional<std::string>& detail, std::string_view outcome);

  explicit BatchedWriter(std::shared_ptr<BatchedWriterImpl> impl);

 private:
  std::shared_ptr<BatchedWriterImpl> impl_;
};

// Request headers in arrival order; names match case-insensitively and only
// the first value of a name is read.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The client address: from `x-forwarded-for`, `x-real-ip` or
// `cf-connecting-ip` when the peer is a loopback address (a local proxy or
// tunnel in front of the listener), else the peer itself; "unknown" when
// there is nothing.
std::string client_ip(std::string_view peer, const Headers& headers);
AccessClient client_from_headers(std::string_view peer, const Headers& headers);
// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback, with or without a port.
bool is_loopback_peer(std::string_view peer);
// Trimmed; longer than `max_chars` characters: the first max_chars-1 and "…".
std::string clip_text(std::string_view text, std::size_t max_chars);

}  // namespace quillmere::host::access_audit

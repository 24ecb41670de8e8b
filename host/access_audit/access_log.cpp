/*
 * Records access events in a SQLite database and answers listings, per-identity summaries and
 * questions about a client's address. An event is first normalised into a PendingEvent. From there
 * record() holds it back while the calling thread has a Reservation of the directory, hands it to
 * the directory's running BatchedWriter, or opens the log and inserts the row alone. The writer's
 * thread commits queued events in batches over one kept connection. AccessLog::locked() serialises
 * work on a connection and turns exceptions into error results; writers are found through a
 * process-wide map, reservations through a thread-local chain.
 */
#include "host/access_audit/access_log.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <thread>

#include "common/log.hpp"
#include "common/text.hpp"
#include "host/stats/store.hpp"

namespace quillmere::host::access_audit {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "quillmere_host::access_audit";

// Run at every open, so each statement tolerates what already exists; a column changed here would
// not reach a table created earlier. The indexes carry ts_ms in descending order because the
// listing and the last-seen queries read newest first.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS events ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " ts_ms INTEGER NOT NULL,"
    " identity_id TEXT,"
    " event TEXT NOT NULL,"
    " ip TEXT,"
    " user_agent TEXT,"
    " detail TEXT,"
    " outcome TEXT NOT NULL DEFAULT 'ok'"
    ");"
    "CREATE INDEX IF NOT EXISTS idx_access_events_ts ON events(ts_ms DESC);"
    "CREATE INDEX IF NOT EXISTS idx_access_events_identity ON events(identity_id, ts_ms DESC);"
    "CREATE INDEX IF NOT EXISTS idx_access_events_kind ON events(event, ts_ms DESC);";

// Also used for failures SQLite never saw, such as a reservation that has ended, so the Sqlite
// kind alone does not prove a database error.
AccessAuditError sqlite_error(std::string message) {
  AccessAuditError e;
  e.kind = AccessAuditError::Kind::Sqlite;
  e.message = std::move(message);
  return e;
}

// Rethrows the exception being handled to learn its type. It must be called from inside a catch
// block: a bare throw with no active exception terminates the process.
AccessAuditError current_error() {
  try {
    throw;
  } catch (const std::exception& e) {
    return sqlite_error(e.what());
  } catch (...) {
    return sqlite_error("unknown failure");
  }
}

// Keeps SQL NULL apart from an empty string: NULL gives no value, an empty text gives an empty
// string.
std::optional<std::string> opt_text(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

// An absent value is bound explicitly as NULL. The batched writer reuses one statement and a reset
// keeps the old bindings, so a skipped column would inherit the previous row's value.
void bind_opt(SQLite::Statement& st, int index, const std::optional<std::string>& v) {
  if (v) {
    st.bind(index, *v);
  } else {
    st.bind(index);
  }
}

// Absent when absent or empty after clipping.
std::optional<std::string> clipped(const std::optional<std::string>& v, std::size_t max) {
  if (!v) return std::nullopt;
  std::string c = clip_text(*v, max);
  if (c.empty()) return std::nullopt;
  return c;
}

// Accepts tab and 0x20 to 0x7E only. One other byte, a UTF-8 lead byte for instance, rejects the
// whole value rather than being cut out.
bool printable_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Only the header's own name is lowered, so `name` must be passed in lower case. The first match
// wins, and the pointer is valid only as long as `headers` is.
const std::string* first_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (common::ascii_lower(k) == name) return &v;
  }
  return nullptr;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// After a connection of the directory's log met an I/O error: the batched
// writer's connection, kept open, may hold a write-ahead log removed or
// replaced by name, which the others then cannot read for as long as it stays
// open; it is settled and closed now (see `AccessLog::settle`).
void settle_writer(const fs::path& config_dir);

// A system clock set before 1970 gives 0 instead of a negative time.
std::int64_t now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace

// These strings are stored in the events table and compared literally by the queries in summary(),
// so changing one separates new rows from old ones and from those counts.
std::string_view event_name(AccessEventKind kind) {
  switch (kind) {
    case AccessEventKind::LoginOk: return "login_ok";
    case AccessEventKind::LoginFail: return "login_fail";
    case AccessEventKind::PasswordChanged: return "password_changed";
    case AccessEventKind::TotpEnrolled: return "totp_enrolled";
    case AccessEventKind::TotpReset: return "totp_reset";
    case AccessEventKind::PasswordResetAdmin: return "password_reset_admin";
    case AccessEventKind::TokenIssued: return "token_issued";
    case AccessEventKind::McpAccess: return "mcp_access";
    case AccessEventKind::TokenRevoked: return "token_revoked";
  }
  return "login_ok";
}

// LockPoisoned leaves the switch and shares the final return, which also covers a value outside
// the enumeration.
std::string AccessAuditError::text() const {
  switch (kind) {
    case Kind::Placement:
      return placement.text();
    case Kind::Sqlite:
      return "access_audit: sqlite: " + message;
    case Kind::LockPoisoned:
      break;
  }
  return "access_audit: lock poisoned";
}

std::string_view AccessAuditError::class_name() const {
  switch (kind) {
    case Kind::Placement:
      return placement.class_name();
    case Kind::Sqlite:
      return "sqlite_error";
    case Kind::LockPoisoned:
      break;
  }
  return "lock_poisoned";
}

// ---- the log ------------------------------------------------------------------------------

AccessLog::AccessLog(fs::path config_dir, fs::path path, std::unique_ptr<SQLite::Database> db)
    : config_dir_(std::move(config_dir)), path_(std::move(path)), db_(std::move(db)) {}

AccessLog::~AccessLog() {
  insert_.reset();
  db_.reset();
  // Closed first: the kept connection's copy-back is not held up by this one.
  if (met_io_error_ && !kept_) settle_writer(config_dir_);
}

// Makes later locked() calls fail with LockPoisoned before they touch the database; locked() never
// clears the flag.
void AccessLog::poison() {
  std::lock_guard<std::mutex> g(mutex_);
  poisoned_ = true;
}

namespace {

// A read-write connection in WAL mode with the log's settings; throws.
std::unique_ptr<SQLite::Database> open_connection(const fs::path& path) {
  auto db = std::make_unique<SQLite::Database>(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                               stats::store::kBusyTimeoutMs);
  stats::store::set_busy_timeout(*db);
  // The busy wait is set before this line because switching the journal mode can itself meet a
  // lock held by another connection.
  db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
  return db;
}

}  // namespace

// The caller holds mutex_. Closes the connection when its write-ahead log is no longer in place,
// when an I/O error asked for a reopen, or when forced; the next locked() call opens a new one.
// With no connection there is nothing to do.
void AccessLog::settle_locked(bool force) {
  if (!db_) return;
  const auto place = stats::store::wal_place(*db_);
  if (!force && !reopen_ && place == stats::store::WalPlace::Kept) return;
  // Held back by another connection: kept for now, settled at a later use.
  if (!stats::store::settle_before_close(*db_, place)) return;
  insert_.reset();  // a statement outliving its connection would keep it open
  db_.reset();
  common::log::info(kLogTarget, "access_audit: connection closed to be reopened",
                    {{"path", path_.string()}, {"log_moved", place != stats::store::WalPlace::Kept}});
}

// Marks the log as long-lived. locked() then checks the connection before each use, and the
// destructor no longer calls settle_writer(), which would look up the very writer that owns this
// log.
void AccessLog::keep_open() {
  std::lock_guard<std::mutex> g(mutex_);
  kept_ = true;
}

void AccessLog::settle() {
  std::lock_guard<std::mutex> g(mutex_);
  settle_locked(false);
}

template <typename F>
auto AccessLog::locked(F&& f) -> decltype(f(std::declval<SQLite::Database&>())) {
  // Held through the whole callback, so the callback must not call back into the same log: the
  // mutex is not recursive.
  std::unique_lock<std::mutex> g(mutex_);
  if (poisoned_) {
    AccessAuditError e;
    e.kind = AccessAuditError::Kind::LockPoisoned;
    return std::unexpected(e);
  }
  try {
    // Done only for a kept log. A reservation's transaction spans several locked() calls, and
    // closing its connection between two of them would lose the transaction.
    if (kept_) settle_locked(false);
    if (!db_) {
      db_ = open_connection(path_);
      reopen_ = false;
    }
    return f(*db_);
  } catch (const SQLite::Exception& e) {
    // The two flags live differently: reopen_ is cleared once a new connection is open, while
    // met_io_error_ stays set so that the destructor still settles the directory's writer.
    if (stats::store::is_io_error(e.getExtendedErrorCode())) reopen_ = met_io_error_ = true;
    return std::unexpected(sqlite_error(e.what()));
  } catch (...) {
    // A SQLite error above leaves the log usable, but any other exception may have left the
    // callback's work half done, so the log refuses further use.
    poisoned_ = true;  // the holder ended abnormally
    return std::unexpected(current_error());
  }
}

Result<std::unique_ptr<AccessLog>> AccessLog::open(const fs::path& config_dir) {
  auto placed = quillmere::replica::location::prepare_private_store(config_dir / kStoreDirName, kFileName);
  if (!placed) {
    AccessAuditError e;
    e.kind = AccessAuditError::Kind::Placement;
    e.placement = placed.error();
    return std::unexpected(std::move(e));
  }
  stats::store::configure_sqlite_once();
  try {
    auto db = open_connection(*placed);
    db->exec(kSchema);
    // Runs after the schema, when the files SQLite adds beside a WAL database can already exist.
    // The result is ignored: a mode that could not be tightened does not fail the open.
    for (const auto& f : quillmere::replica::location::store_file_family(*placed)) (void)quillmere::replica::location::tighten_file_mode(f);
    return std::unique_ptr<AccessLog>(new AccessLog(config_dir, *placed, std::move(db)));
  } catch (const SQLite::Exception& e) {
    // No AccessLog exists yet whose destructor could do this, so a failed open settles the writer
    // itself.
    if (stats::store::is_io_error(e.getExtendedErrorCode())) settle_writer(config_dir);
    return std::unexpected(sqlite_error(e.what()));
  } catch (...) {
    return std::unexpected(current_error());
  }
}

namespace {

// One event as stored: normalised, with its time.
struct PendingEvent {
  std::int64_t ts = 0;
  std::optional<std::string> identity;
  std::string event;
  std::optional<std::string> ip;
  std::optional<std::string> ua;
  std::optional<std::string> detail;
  std::string outcome;
  // For an event whose recorder waits for its commit: set by the writer
  // (under its lock) to whether the event's batch was committed.
  std::shared_ptr<std::optional<bool>> committed;
};

// Builds the row before any lock or queue is involved. The time is taken here, so a deferred or
// queued event keeps the moment it was recorded, and row ids need not follow ts_ms order.
PendingEvent pending_event(AccessEventKind kind, const std::optional<std::string>& identity_id,
                           const AccessClient& client, const std::optional<std::string>& detail,
                           std::string_view outcome) {
  PendingEvent e;
  e.ts = now_ms();
  // The identity is trimmed but not shortened, and one made only of white space becomes absent.
  // summary() trims its argument too, so an id recorded with surrounding spaces is still counted.
  if (identity_id) {
    std::string t(common::trim_unicode_ws(common::utf8_lossy(*identity_id)));
    if (!t.empty()) e.identity = std::move(t);
  }
  e.event = std::string(event_name(kind));
  e.ip = clipped(client.ip, 128);
  e.ua = clipped(client.user_agent, 256);
  e.detail = clipped(detail, 200);
  e.outcome = std::string(common::trim_unicode_ws(common::utf8_lossy(outcome)));
  // The column is NOT NULL and an outcome is always bound, so the table's own default never
  // applies; the blank case is filled in here.
  if (e.outcome.empty()) e.outcome = "ok";
  return e;
}

constexpr const char* kInsertEvent =
    "INSERT INTO events (ts_ms, identity_id, event, ip, user_agent, detail, outcome) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// Sets all seven parameters on each call, in the order of kInsertEvent, so nothing is left over
// when the statement is reused.
void bind_event(SQLite::Statement& st, const PendingEvent& e) {
  st.bind(1, static_cast<std::int64_t>(e.ts));
  bind_opt(st, 2, e.identity);
  st.bind(3, e.event);
  bind_opt(st, 4, e.ip);
  bind_opt(st, 5, e.ua);
  bind_opt(st, 6, e.detail);
  st.bind(7, e.outcome);
}

}  // namespace

// Writes through the given log at once and returns the new row's id. It goes past both the
// writer's queue and the deferral that record() applies.
Result<std::int64_t> insert_event(AccessLog& log, AccessEventKind kind, const std::optional<std::string>& identity_id,
                                  const AccessClient& client, const std::optional<std::string>& detail,
                                  std::string_view outcome) {
  const PendingEvent e = pending_event(kind, identity_id, client, detail, outcome);
  return log.locked([&](SQLite::Database& db) -> Result<std::int64_t> {
    SQLite::Statement st(db, kInsertEvent);
    bind_event(st, e);
    st.exec();
    return static_cast<std::int64_t>(db.getLastInsertRowid());
  });
}

// ---- the reservation ---------------------------------------------------------------------

struct ReservationState {
  std::unique_ptr<AccessLog> log;
  std::string key;  // the configuration directory, as writers are keyed
  // What this thread's `record` handed in meanwhile, written at the end.
  std::vector<std::pair<PendingEvent, fs::path>> deferred;
  ReservationState* outer = nullptr;  // the thread's reservation before this one

  // One row inserted through the log's connection.
  static Result<void> insert(AccessLog& log, const PendingEvent& e) {
    return log.locked([&](SQLite::Database& db) -> Result<void> {
      SQLite::Statement st(db, kInsertEvent);
      bind_event(st, e);
      st.exec();
      return {};
    });
  }
};

namespace {

// Head of this thread's chain of open reservations, linked through `outer`. The pointers do not
// own the states, and release() searches the chain of the calling thread, so a Reservation must
// end on the thread that took it.
thread_local ReservationState* t_reserved = nullptr;

// Normalises the spelling only, without asking the file system: `/cfg/x/../y` becomes `/cfg/y`,
// but a symbolic link or a trailing slash gives a different key. Callers must name a directory the
// same way to reach the same writer.
std::string writer_key(const fs::path& config_dir) { return config_dir.lexically_normal().string(); }

// The calling thread's reservation of the directory, if it holds one.
ReservationState* reserved_here(const fs::path& config_dir) {
  if (!t_reserved) return nullptr;
  const std::string key = writer_key(config_dir);
  for (ReservationState* r = t_reserved; r; r = r->outer)
    if (r->key == key) return r;
  return nullptr;
}

void write_event(const fs::path& config_dir, PendingEvent&& e);

}  // namespace

Reservation::Reservation(std::unique_ptr<ReservationState> state) : state_(std::move(state)) {}
// The state stays at its heap address when the owner moves, so the thread's chain remains valid.
Reservation::Reservation(Reservation&& other) noexcept : state_(std::move(other.state_)) {}
Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    // The reservation being replaced ends first: its transaction is rolled back and its deferred
    // events are written.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}
Reservation::~Reservation() { release(); }

// Opens a connection of its own, so the lock is held against every other connection, the batched
// writer's included, until the reservation ends.
Result<Reservation> Reservation::take(const fs::path& config_dir) {
  auto log = AccessLog::open(config_dir);
  if (!log) return std::unexpected(log.error());
  // IMMEDIATE takes the write lock now, through the busy wait, rather than
  // at the first insert.
  auto begun = (*log)->locked([](SQLite::Database& db) -> Result<void> {
    db.exec("BEGIN IMMEDIATE");
    return {};
  });
  if (!begun) return std::unexpected(begun.error());
  auto state = std::make_unique<ReservationState>();
  state->log = std::move(*log);
  state->key = writer_key(config_dir);
  // Linked only after BEGIN has succeeded: from here on record() defers this thread's events,
  // which is right only while the lock is really held.
  state->outer = t_reserved;
  t_reserved = state.get();
  return Reservation(std::move(state));
}

// The row joins the open transaction and lasts only if commit() succeeds. An error is returned to
// the caller and does not end the reservation.
Result<void> Reservation::add(AccessEventKind kind, const std::optional<std::string>& identity_id,
                              const AccessClient& client, const std::optional<std::string>& detail,
                              std::string_view outcome) {
  if (!state_) return std::unexpected(sqlite_error("the reservation has ended"));
  return ReservationState::insert(*state_->log, pending_event(kind, identity_id, client, detail, outcome));
}

// Ends the reservation whether or not COMMIT succeeds; a later add() or commit() reports that it
// has ended.
Result<void> Reservation::commit() {
  if (!state_) return std::unexpected(sqlite_error("the reservation has ended"));
  auto done = state_->log->locked([](SQLite::Database& db) -> Result<void> {
    db.exec("COMMIT");
    return {};
  });
  release();  // a failed commit is rolled back
  return done;
}

// The order matters: roll back, close the connection, unlink from the chain, and only then write
// the deferred events. Written earlier, they would wait for the lock this reservation still holds.
// They are written after a rollback as well, since they are not part of the transaction.
void Reservation::release() {
  if (!state_) return;
  (void)state_->log->locked([](SQLite::Database& db) -> Result<void> {
    // Autocommit is off exactly while a transaction is open. After a successful COMMIT it is on
    // again, and a ROLLBACK would be an error.
    if (!db.getHandle() || ::sqlite3_get_autocommit(db.getHandle()) == 0) db.exec("ROLLBACK");
    return {};
  });
  state_->log.reset();
  // Unlinked from the thread's chain wherever it stands in it.
  for (ReservationState** link = &t_reserved; *link; link = &(*link)->outer) {
    if (*link == state_.get()) {
      *link = state_->outer;
      break;
    }
  }
  // Moved out because the state that holds the list is destroyed before the events are written.
  auto deferred = std::move(state_->deferred);
  state_.reset();
  for (auto& [e, dir] : deferred) write_event(dir, std::move(e));
}

// ---- the batched writer ---------------------------------------------------------------------

struct BatchedWriterImpl {
  fs::path config_dir;
  std::string key;
  std::unique_ptr<AccessLog> log;
  // Guards the queue, the counters, `stopping` and the events' commit results. It is not held
  // during a database write, so events can still be queued while a batch commits.
  std::mutex mu;
  std::condition_variable wake;     // the thread: events or stop
  std::condition_variable written;  // flush(): a batch finished
  std::vector<PendingEvent> queue;
  std::uint64_t queued = 0;    // events ever queued
  std::uint64_t finished = 0;  // events ever written or given up
  std::uint64_t flush_to = 0;  // flush(): write at once up to this many queued
  bool stopping = false;
  std::thread thread;

  static constexpr auto kLinger = std::chrono::milliseconds(50);
  // Ends the linger early but does not cap a batch: run() takes the whole queue, which may have
  // grown past this during the previous write.
  static constexpr std::size_t kBatchRows = 256;

  // The thread's loop: wait for a first event, linger for more, take the queue, write it unlocked,
  // then publish the result. On a stop it keeps going until the queue is empty.
  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;  // stopping, and everything is written
      // Gather more before the commit: a stop or a flush cuts the wait short.
      wake.wait_for(lock, kLinger, [&] { return stopping || queue.size() >= kBatchRows || flush_to > finished; });
      std::vector<PendingEvent> batch;
      batch.swap(queue);
      lock.unlock();
      const bool ok = write(batch);
      lock.lock();
      for (const auto& e : batch)
        if (e.committed) *e.committed = ok;
      // Counts failed batches too, otherwise flush() would wait for ever after a write error. The
      // commit results are set before this and under the same lock, so a woken waiter sees them.
      finished += batch.size();
      written.notify_all();
    }
  }

  // Whether the batch was committed.
  bool write(const std::vector<PendingEvent>& batch) {
    auto done = log->locked([&](SQLite::Database& db) -> Result<void> {
      // Prepared once per connection (only this thread uses it, under the
      // log's lock).
      auto& insert = log->insert_;
      // settle_locked() drops the statement together with its connection, so after a reopen it is
      // prepared again for the new one.
      if (!insert) insert = std::make_unique<SQLite::Statement>(db, kInsertEvent);
      SQLite::Statement& st = *insert;
      // One transaction for the whole batch: if any row fails, its destructor rolls back and none
      // of the batch is stored.
      SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
      try {
        for (const auto& e : batch) {
          bind_event(st, e);
          st.exec();
          // SQLite refuses new bindings on a statement that has been stepped and not reset, so
          // this must come before the next row.
          st.reset();
        }
      } catch (...) {
        // A failed step leaves the statement to be reset before its next use.
        st.tryReset();
        // Passed on so that the transaction rolls back and locked() sees the error, including an
        // I/O error that calls for a reopen.
        throw;
      }
      tx.commit();
      return {};
    });
    if (!done)
      common::log::warn(kLogTarget, "access_audit: record failed (best-effort)",
                        {{"error", done.error().text()}, {"events", static_cast<std::uint64_t>(batch.size())}});
    return done.has_value();
  }
};

namespace {

// The running writers by configuration directory.
std::mutex& writers_mu() {
  static std::mutex mu;
  return mu;
}
// Weak pointers, so the map does not keep a writer alive; the BatchedWriter owns it and removes
// the entry when it ends.
std::map<std::string, std::weak_ptr<BatchedWriterImpl>>& writers() {
  static std::map<std::string, std::weak_ptr<BatchedWriterImpl>> map;
  return map;
}

// Queues the event unless the writer is stopping.
bool queue_into(BatchedWriterImpl& writer, PendingEvent&& e) {
  BatchedWriterImpl* impl = &writer;
  std::lock_guard lock(impl->mu);
  // After a stop the thread may already have seen an empty queue and left, so the event is refused
  // untouched and the caller can write it another way.
  if (impl->stopping) return false;
  impl->queue.push_back(std::move(e));
  ++impl->queued;
  // The writer needs waking only for the first event of a batch, or once
  // the batch is full; meanwhile it lingers.
  if (impl->queue.size() == 1 || impl->queue.size() >= BatchedWriterImpl::kBatchRows) impl->wake.notify_one();
  return true;
}

// Queues the event when a writer runs for the directory.
bool queue_event(const fs::path& config_dir, PendingEvent&& e) {
  std::shared_ptr<BatchedWriterImpl> impl;
  {
    std::lock_guard g(writers_mu());
    auto it = writers().find(writer_key(config_dir));
    if (it == writers().end()) return false;
    // The shared pointer keeps the writer's state alive once the map's lock is dropped; whether it
    // still takes events is checked under its own lock.
    impl = it->second.lock();
  }
  return impl && queue_into(*impl, std::move(e));
}

// Queues the event when a writer runs for the directory and waits until
// the writer has committed it or given it up: nothing when no writer runs,
// else whether it was committed.
void settle_writer(const fs::path& config_dir) {
  std::shared_ptr<BatchedWriterImpl> impl;
  {
    std::lock_guard g(writers_mu());
    auto it = writers().find(writer_key(config_dir));
    if (it == writers().end()) return;
    impl = it->second.lock();
  }
  // Queues nothing: it waits for the log's mutex, and so for a batch being written, then closes
  // the kept connection if it needs replacing. The writer's next batch opens a new one.
  if (impl) impl->log->settle();
}

// Hands the event to the directory's writer and blocks until its batch has been tried. Nothing is
// returned when no writer runs or it is stopping, and the event is then not queued; otherwise the
// result says whether the batch was committed.
std::optional<bool> queue_event_committed(const fs::path& config_dir, PendingEvent&& e) {
  std::shared_ptr<BatchedWriterImpl> impl;
  {
    std::lock_guard g(writers_mu());
    auto it = writers().find(writer_key(config_dir));
    if (it == writers().end()) return std::nullopt;
    impl = it->second.lock();
  }
  if (!impl) return std::nullopt;
  std::unique_lock lock(impl->mu);
  if (impl->stopping) return std::nullopt;
  // Empty means undecided. The queued event holds a second reference, through which run() fills in
  // the result.
  auto committed = std::make_shared<std::optional<bool>>();
  e.committed = committed;
  impl->queue.push_back(std::move(e));
  const std::uint64_t target = ++impl->queued;
  // Moves the flush target to this event, so the caller does not sit through the linger.
  impl->flush_to = std::max(impl->flush_to, target);
  impl->wake.notify_one();
  impl->written.wait(lock, [&] { return committed->has_value(); });
  return **committed;
}

}  // namespace

bool BatchedWriter::queue(AccessEventKind kind, const std::optional<std::string>& identity_id,
                          const AccessClient& client, const std::optional<std::string>& detail,
                          std::string_view outcome) {
  return queue_into(*impl_, pending_event(kind, identity_id, client, detail, outcome));
}

BatchedWriter::BatchedWriter(std::shared_ptr<BatchedWriterImpl> impl) : impl_(std::move(impl)) {}

// Gives null both when the log cannot be opened and when the directory already has a writer; in
// either case no thread is started.
std::shared_ptr<BatchedWriter> BatchedWriter::start(const fs::path& config_dir) {
  auto log = AccessLog::open(config_dir);
  if (!log) {
    common::log::warn(kLogTarget,
                      "access_audit: the batched writer could not open the log; events are written one by one",
                      {{"error", log.error().text()}});
    return nullptr;
  }
  auto impl = std::make_shared<BatchedWriterImpl>();
  impl->config_dir = config_dir;
  impl->key = writer_key(config_dir);
  impl->log = std::move(*log);
  impl->log->keep_open();
  {
    std::lock_guard g(writers_mu());
    auto& slot = writers()[impl->key];
    // Checked and filled under one lock, so two concurrent starts cannot both register. An expired
    // entry counts as free.
    if (slot.lock()) return nullptr;
    slot = impl;
  }
  // The raw pointer is enough because the BatchedWriter joins the thread before it lets go of the
  // state. Events queued between registration and this line are found by the thread's first wait.
  impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  return std::make_shared<BatchedWriter>(std::move(impl));
}

// Unregisters first, so new events for the directory find no writer and are written directly. Then
// it asks the thread to stop and waits while the rest of the queue is written.
BatchedWriter::~BatchedWriter() {
  if (!impl_) return;
  {
    std::lock_guard g(writers_mu());
    auto it = writers().find(impl_->key);
    // Removes the entry only if it is this writer's own.
    if (it != writers().end() && it->second.lock() == impl_) writers().erase(it);
  }
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->wake.notify_one();
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Waits for the events queued before the call, not for later ones. With 10 finished and 14 queued
// the target is 14; as 14 > 10 the linger ends, and a batch of 4 brings `finished` to 14.
// Returning does not mean that the events were committed, only that they were tried.
void BatchedWriter::flush() {
  std::unique_lock lock(impl_->mu);
  const std::uint64_t target = impl_->queued;
  impl_->flush_to = std::max(impl_->flush_to, target);
  impl_->wake.notify_one();
  impl_->written.wait(lock, [&] { return impl_->finished >= target; });
}

// On false nothing was written: there is no fallback to a direct insert as in record().
bool record_queued(const fs::path& config_dir, AccessEventKind kind, const std::optional<std::string>& identity_id,
                   const AccessClient& client, const std::optional<std::string>& detail, std::string_view outcome) {
  return queue_event(config_dir, pending_event(kind, identity_id, client, detail, outcome));
}

namespace {

// Written one by one when no writer runs for the directory; whether it was.
bool record_directly(const fs::path& config_dir, const PendingEvent& e) {
  // Opens and closes a connection for this single event, the cost that the batched writer avoids.
  auto log = AccessLog::open(config_dir);
  std::optional<AccessAuditError> failure;
  if (!log) {
    failure = log.error();
  } else if (auto id = ReservationState::insert(**log, e); !id) {
    failure = id.error();
  }
  // A lost audit event is store trouble an operator must be able to see.
  if (failure) common::log::warn(kLogTarget, "access_audit: record failed (best-effort)", {{"error", failure->text()}});
  return !failure;
}

}  // namespace

namespace {

void write_event(const fs::path& config_dir, PendingEvent&& e) {
  // The event is moved only at the final push into the queue, so after a refusal `e` is still
  // whole for the direct write below.
  if (queue_event(config_dir, std::move(e))) return;
  (void)record_directly(config_dir, e);
}

}  // namespace

void record(const fs::path& config_dir, AccessEventKind kind, const std::optional<std::string>& identity_id,
            const AccessClient& client, const std::optional<std::string>& detail, std::string_view outcome) {
  PendingEvent e = pending_event(kind, identity_id, client, detail, outcome);
  // This thread holds the log's write lock: the row waits for its end.
  if (ReservationState* held = reserved_here(config_dir)) {
    held->deferred.emplace_back(std::move(e), config_dir);
    return;
  }
  write_event(config_dir, std::move(e));
}

// Does not defer as record() does, so the calling thread must hold no reservation of the
// directory: the insert would wait for a lock that this same thread keeps.
bool record_committed(const fs::path& config_dir, AccessEventKind kind, const std::optional<std::string>& identity_id,
                      const AccessClient& client, const std::optional<std::string>& detail, std::string_view outcome) {
  if (auto queued = queue_event_committed(config_dir, pending_event(kind, identity_id, client, detail, outcome)))
    return *queued;
  // Reached only when no writer took the event; a batch that failed returns false above and is not
  // tried again. The event is built anew because the first one was moved away.
  return record_directly(config_dir, pending_event(kind, identity_id, client, detail, outcome));
}

Result<std::vector<AccessEvent>> AccessLog::list_events(const AccessEventQuery& query) {
  // A limit of zero or less means 50 and larger ones stop at 500: 0 gives 50, 1000 gives 500. A
  // negative offset counts as 0.
  const std::int64_t limit = query.limit > 0 ? std::min<std::int64_t>(query.limit, 500) : 50;
  const std::int64_t offset = query.offset > 0 ? query.offset : 0;
  return locked([&](SQLite::Database& db) -> Result<std::vector<AccessEvent>> {
    // The constant condition lets each filter be appended with AND, whichever of them are present.
    std::string text = "SELECT id, ts_ms, identity_id, event, ip, user_agent, detail, outcome FROM events WHERE 1=1";
    if (query.identity_id) text += " AND identity_id = ?";
    if (query.event) text += " AND event = ?";
    text += " ORDER BY ts_ms DESC, id DESC LIMIT ? OFFSET ?";
    SQLite::Statement st(db, text);
    // Plain `?` parameters are numbered by their place in the text, so the binds must follow the
    // order of the appends. With only an identity set they are 1 identity, 2 limit, 3 offset.
    int i = 1;
    if (query.identity_id) st.bind(i++, *query.identity_id);
    if (query.event) st.bind(i++, *query.event);
    st.bind(i++, static_cast<std::int64_t>(limit));
    st.bind(i++, static_cast<std::int64_t>(offset));
    std::vector<AccessEvent> out;
    while (st.executeStep()) {
      AccessEvent e;
      e.id = st.getColumn(0).getInt64();
      e.ts_ms = st.getColumn(1).getInt64();
      e.identity_id = opt_text(st.getColumn(2));
      e.event = st.getColumn(3).getString();
      e.ip = opt_text(st.getColumn(4));
      e.user_agent = opt_text(st.getColumn(5));
      e.detail = opt_text(st.getColumn(6));
      e.outcome = st.getColumn(7).getString();
      out.push_back(std::move(e));
    }
    return out;
  });
}

Result<AccessSummary> AccessLog::summary(std::string_view identity_id) {
  AccessSummary s;
  s.identity_id = std::string(common::trim_unicode_ws(identity_id));
  return locked([&](SQLite::Database& db) -> Result<AccessSummary> {
    // A COUNT query always yields exactly one row, so the step's result needs no check.
    auto count = [&](const char* sql) {
      SQLite::Statement st(db, sql);
      st.bind(1, s.identity_id);
      st.executeStep();
      return static_cast<std::int64_t>(st.getColumn(0).getInt64());
    };
    s.login_ok_total = count("SELECT COUNT(*) FROM events WHERE identity_id = ?1 AND event = 'login_ok'");
    s.login_fail_total = count("SELECT COUNT(*) FROM events WHERE identity_id = ?1 AND event = 'login_fail'");
    s.mcp_access_total = count("SELECT COUNT(*) FROM events WHERE identity_id = ?1 AND event = 'mcp_access'");
    {
      SQLite::Statement st(db,
                           "SELECT ts_ms, ip, user_agent FROM events WHERE identity_id = ?1 AND event = 'login_ok' "
                           "ORDER BY ts_ms DESC LIMIT 1");
      st.bind(1, s.identity_id);
      // Without a matching event the last-login fields keep their initial values.
      if (st.executeStep()) {
        s.last_login_ms = st.getColumn(0).getInt64();
        s.last_login_ip = opt_text(st.getColumn(1));
        s.last_login_ua = opt_text(st.getColumn(2));
      }
    }
    {
      SQLite::Statement st(db,
                           "SELECT ts_ms, ip FROM events WHERE identity_id = ?1 AND event = 'mcp_access' "
                           "ORDER BY ts_ms DESC LIMIT 1");
      st.bind(1, s.identity_id);
      if (st.executeStep()) {
        s.last_mcp_ms = st.getColumn(0).getInt64();
        s.last_mcp_ip = opt_text(st.getColumn(1));
      }
    }
    s.distinct_ips = count("SELECT COUNT(DISTINCT ip) FROM events WHERE identity_id = ?1 AND ip IS NOT NULL AND ip != ''");
    s.distinct_user_agents = count(
        "SELECT COUNT(DISTINCT user_agent) FROM events WHERE identity_id = ?1 AND user_agent IS NOT NULL AND "
        "user_agent != ''");
    return s;
  });
}

// ---- clients ---------------------------------------------------------------------------------

bool is_loopback_peer(std::string_view peer) {
  std::string_view host = trim_ascii(peer);
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    // For `[::1]:8080` the bracket closes at index 4, so three characters from index 1 give `::1`.
    // A missing bracket was refused above.
    host = host.substr(1, close - 1);
  } else if (host.find(':') != std::string_view::npos && host.find(':') == host.rfind(':')) {
    host = host.substr(0, host.find(':'));  // IPv4 with a port
  }
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  // Names are not resolved: `localhost` is not a numeric address and ends here.
  return false;
}

std::string client_ip(std::string_view peer, const Headers& headers) {
  // Forwarding headers are only as trustworthy as whoever set them: they are
  // believed from a local proxy or tunnel, never from a remote client.
  if (is_loopback_peer(peer)) {
    for (const char* name : {"x-forwarded-for", "x-real-ip", "cf-connecting-ip"}) {
      const std::string* value = first_header(headers, name);
      if (!value || !printable_header_value(*value)) continue;
      std::string_view first = *value;
      first = trim_ascii(first.substr(0, first.find(',')));
      if (!first.empty() && first.size() <= 128) return std::string(first);
    }
  }
  // The peer text is returned as it came apart from trimming, so a port in it stays.
  std::string_view p = common::trim_unicode_ws(peer);
  if (!p.empty()) return std::string(p);
  return "unknown";
}

AccessClient client_from_headers(std::string_view peer, const Headers& headers) {
  AccessClient c;
  c.ip = client_ip(peer, headers);
  // A user agent with an unprintable byte is dropped whole, leaving the field absent.
  if (const std::string* ua = first_header(headers, "user-agent"); ua && printable_header_value(*ua)) {
    std::string clippedua = clip_text(*ua, 256);
    if (!clippedua.empty()) c.user_agent = std::move(clippedua);
  }
  return c;
}

// The limit counts code points, not bytes, and includes the ellipsis: `abcdef` with a limit of 4
// becomes `abc…`. Invalid UTF-8 is replaced first, so the byte tests below can rely on well-formed
// sequences.
std::string clip_text(std::string_view text, std::size_t max_chars) {
  const std::string valid = common::utf8_lossy(text);
  const std::string_view t = common::trim_unicode_ws(valid);
  std::size_t chars = 0;
  for (unsigned char c : t) chars += (c & 0xC0) != 0x80;
  if (chars <= max_chars) return std::string(t);
  // With no room even for the ellipsis the result is empty; this also keeps `max_chars - 1` below
  // from wrapping round.
  if (max_chars == 0) return {};
  std::size_t i = 0, seen = 0;
  while (i < t.size()) {
    if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) {
      // Stops at the lead byte of the first character that no longer fits, so the cut never splits
      // a multi-byte character.
      if (seen == max_chars - 1) break;
      ++seen;
    }
    ++i;
  }
  return std::string(t.substr(0, i)) + "\xE2\x80\xA6";
}

}  // namespace quillmere::host::access_audit

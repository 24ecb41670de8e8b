#pragma once
// The call journal `<config_dir>/stats/journal.db`: one SQLite connection
// behind a mutex, the schema with its migrations, and the few writes (batch
// insert, session upsert, purge, meta counters).
//
// Several host processes share the file; WAL mode and a 1000 ms busy timeout
// order them. SQLite's exceptions never leave this module: every operation
// returns a `StatsStoreError` value instead.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "replica/location.hpp"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace quillmere::host::stats::store {

inline constexpr std::string_view kStoreDirName = "stats";
inline constexpr std::string_view kJournalFileName = "journal.db";
inline constexpr int kBusyTimeoutMs = 1000;
inline constexpr std::int64_t kSchemaVersion = 3;

struct StatsStoreError {
  enum class Kind { Placement, Sqlite, LockPoisoned };
  Kind kind = Kind::Sqlite;
  quillmere::replica::location::StoreLocationError placement{};  // Placement
  std::string message;                                 // Sqlite: SQLite's error text
  int code = 0;                                        // Sqlite: SQLite's extended result code

  static StatsStoreError sqlite(std::string message, int code);
  static StatsStoreError poisoned() { return StatsStoreError{Kind::LockPoisoned, {}, {}, 0}; }
  // True for an SQLite error whose primary code is SQLITE_BUSY or SQLITE_LOCKED.
  bool is_busy() const;
  std::string text() const;
  std::string_view class_name() const;
};

template <typename T>
using Result = std::expected<T, StatsStoreError>;

// One `calls` row ready for insertion, in the order of the insert's parameters.
struct JournalRow {
  std::int64_t ts_ms = 0;
  std::int64_t duration_ms = 0;
  std::int64_t gate_ms = 0;
  std::string session_id;
  std::string tool;
  std::optional<std::string> action;
  std::optional<std::string> plugin;
  std::string outcome;
  std::optional<std::string> error_class;
  bool gated = false;
  std::optional<std::string> approval;
  std::optional<std::string> params_json;
  std::int64_t result_bytes = 0;
  std::optional<std::string> result_sample;
  bool result_truncated = false;
  std::optional<std::string> profile_id;
  // The creation stamp of the identity the profile acted for (nothing in
  // rows written before the journal kept it).
  std::optional<std::string> identity_incarnation;
  // A plan-mandatory call's dispatch id (its effect-journal record's name).
  std::optional<std::string> dispatch_id;
  // Not stored: what the writer runs once this row is committed (a
  // plan-mandatory call's pending record is removed only then, so a process
  // that dies first leaves the record for the effect journal to report).
  std::function<void()> once_committed;
};

struct PurgeScope {
  struct All {};
  struct Before {
    std::int64_t ts_ms;
  };
  struct EmptySessions {};
  std::variant<All, Before, EmptySessions> scope;
};

struct SessionStamp {
  std::string session_id;
  std::int64_t last_ms = 0;
};

class JournalStore;

// Exclusive use of a store's connection. When an exception leaves the holder
// while the guard is alive, the store's lock is marked poisoned and every later
// `lock()` fails without touching the database.
class Locked {
 public:
  Locked(Locked&&) noexcept;
  Locked& operator=(Locked&&) = delete;
  ~Locked();
  SQLite::Database& db() const;
  JournalStore& store() const { return *store_; }
  // Passes a failure of the connection on: after an I/O error the connection
  // is settled, closed and opened again at the store's next use.
  StatsStoreError failed(StatsStoreError e) const;

 private:
  friend class JournalStore;
  Locked(JournalStore& store, std::unique_lock<std::mutex> lock);
  JournalStore* store_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_entry_;
};

class JournalStore {
 public:
  ~JournalStore();
  JournalStore(const JournalStore&) = delete;
  JournalStore& operator=(const JournalStore&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool read_only() const { return read_only_; }
  // Takes the connection mutex; `LockPoisoned` once a holder failed. A
  // read-write store first reopens its connection when the last use met an
  // I/O error or its log was removed or replaced by name (see `WalPlace`).
  Result<Locked> lock();
  // Marks the lock poisoned (a holder ended abnormally).
  void poison();

 private:
  friend class Locked;
  friend Result<std::unique_ptr<JournalStore>> open_journal(const std::filesystem::path& config_dir);
  friend Result<std::unique_ptr<JournalStore>> open_readonly(const std::filesystem::path& config_dir);
  friend Result<std::size_t> insert_batch(JournalStore&, const std::vector<JournalRow>&,
                                          const std::optional<SessionStamp>&, std::int64_t);
  JournalStore(std::filesystem::path path, std::unique_ptr<SQLite::Database> db, bool read_only);
  // Under the mutex: the connection settled and opened again when it must be.
  Result<void> refresh_connection();

  std::filesystem::path path_;
  std::unique_ptr<SQLite::Database> db_;
  // Prepared once, reused by every batch.
  std::unique_ptr<SQLite::Statement> insert_stmt_;
  std::unique_ptr<SQLite::Statement> stamp_stmt_;  // the session's last_ms
  bool read_only_;
  std::mutex mutex_;
  bool poisoned_ = false;
  bool reopen_ = false;  // the connection met an I/O error
};

// `<config_dir>/stats/journal.db`.
std::filesystem::path journal_path(const std::filesystem::path& config_dir);

// Rows lost while the journal could not even count them (a full disk):
// `stats/unsaved-rows` beside the journal, a fixed-width decimal made when the
// journal is opened and afterwards only overwritten in place, which takes no
// new space. Several processes add to it under a flock of the file.
// The counter lives only in the journal's directory as a directory itself:
// through a link there it is neither made, changed nor read.
inline constexpr std::string_view kUnsavedRowsFileName = "unsaved-rows";
// Makes the counter (at 0) unless it is there; true when a counter file is
// there afterwards. Also when the journal itself cannot be placed.
bool prepare_unsaved_counter(const std::filesystem::path& journal_file);
// Adds to the counter (made first when missing and there is room), up to the
// largest signed 64-bit value. False when it could not be changed.
bool add_unsaved_rows(const std::filesystem::path& journal_file, std::uint64_t rows);
// 0 when there is no counter; nothing when one is there but cannot be read
// (not a regular file, short, garbled or beyond a signed 64-bit value) or its
// directory is a link or not a directory. Never waits (a FIFO in its place).
std::optional<std::uint64_t> read_unsaved_rows(const std::filesystem::path& config_dir);
// 0 when there is no readable counter.
std::uint64_t unsaved_rows(const std::filesystem::path& config_dir);

// Read-write open: placement (directory 0700, file 0600), WAL, the schema.
Result<std::unique_ptr<JournalStore>> open_journal(const std::filesystem::path& config_dir);
// Read-only open of an existing journal: no placement, no pragmas, no schema.
Result<std::unique_ptr<JournalStore>> open_readonly(const std::filesystem::path& config_dir);

// Writes the rows in one transaction and returns how many were inserted. A row
// the table refuses (a CHECK or NOT NULL constraint) is skipped with a warning;
// any other failure rolls the whole batch back, counter increment included.
Result<std::size_t> insert_batch(JournalStore& store, const std::vector<JournalRow>& rows,
                                 const std::optional<SessionStamp>& session, std::int64_t dropped_increment);
Result<void> upsert_session(JournalStore& store, std::string_view session_id, std::int64_t started_ms,
                            std::int64_t last_ms, const std::optional<std::string>& client,
                            std::optional<std::uint32_t> pid);
Result<void> purge(JournalStore& store, const PurgeScope& scope);
Result<std::optional<std::string>> meta_value(JournalStore& store, std::string_view key);
// Those of `ids` that a row of the journal carries as its dispatch id.
Result<std::set<std::string>> recorded_dispatch_ids(JournalStore& store, const std::vector<std::string>& ids);

// Inside an operation that holds the lock.
std::optional<std::string> meta_get(SQLite::Database& db, std::string_view key);
void meta_set(SQLite::Database& db, std::string_view key, std::string_view value);

// An optional-sign decimal signed 64-bit integer, nothing on anything else.
std::optional<std::int64_t> parse_i64(std::string_view text);

// Once per process, before any store is opened (also used by the access log):
// SQLite's settings, and a guard that makes a store whose journal, WAL or WAL
// index name holds anything but a regular file unavailable instead of opening
// it (a FIFO there would block the opening thread for good).
void configure_sqlite_once();

// Where a connection's write-ahead log stands against the file at the log's
// name. SQLite opens the log once per connection and keeps it: removed or
// replaced by name meanwhile, the connection goes on writing the file it
// holds while every other connection reads the one at the name, which lacks
// what the shared WAL index says is there, and fails with an I/O error for as
// long as this one stays open.
enum class WalPlace {
  Kept,       // the same file (or no log open)
  Gone,       // removed or replaced; the WAL index still counts the held file's pages
  Restarted,  // replaced, and another connection has started the log over in the new file
};
WalPlace wal_place(SQLite::Database& db);
// Whether SQLite's extended result code is an I/O error (`SQLITE_IOERR_*`).
bool is_io_error(int extended_code);
// Before a connection that met an I/O error, or whose log is not the one at its
// name any more, is closed: copies back into the store what its log holds
// (which is what others cannot read) and empties the log. True when the
// connection may be closed now; false when another connection held the copy
// back (busy), to be tried again at the next use rather than lose those pages.
bool settle_before_close(SQLite::Database& db, WalPlace place);

// Waits up to 1000 ms for a lock held by another connection, polling in short
// even steps (also used by the access log).
void set_busy_timeout(SQLite::Database& db);

// Wall-clock milliseconds since the epoch, 0 before it.
std::int64_t wall_clock_ms();

// The error of the exception being handled: an SQLite exception keeps its
// code and text; anything else becomes an SQLite-kind error with its message.
StatsStoreError from_current_exception();

// Runs `f` (which returns a Result) as a module boundary: no exception leaves.
// An exception that passes a live `Locked` on its way out poisons that lock.
template <typename F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    return std::unexpected(from_current_exception());
  }
}

}  // namespace quillmere::host::stats::store

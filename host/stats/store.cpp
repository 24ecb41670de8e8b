#include "host/stats/store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "common/log.hpp"
#include "common/retry_eintr.hpp"
#include "host/error_classes.hpp"

namespace quillmere::host::stats::store {

namespace fs = std::filesystem;
namespace loc = quillmere::replica::location;

namespace {

constexpr std::string_view kLogTarget = "quillmere_host::stats::store";

constexpr const char* kCreateSchema =
    "CREATE TABLE IF NOT EXISTS calls ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " ts_ms INTEGER NOT NULL,"
    " duration_ms INTEGER NOT NULL,"
    " gate_ms INTEGER NOT NULL DEFAULT 0,"
    " session_id TEXT NOT NULL,"
    " tool TEXT NOT NULL,"
    " action TEXT,"
    " plugin TEXT,"
    " outcome TEXT NOT NULL CHECK (outcome IN ('ok','error')),"
    " error_class TEXT,"
    " gated INTEGER NOT NULL DEFAULT 0,"
    " approval TEXT CHECK (approval IN ('approved','denied','expired') OR approval IS NULL)"
    ");"
    "CREATE INDEX IF NOT EXISTS idx_calls_ts ON calls(ts_ms);"
    "CREATE INDEX IF NOT EXISTS idx_calls_tool ON calls(tool);"
    "CREATE INDEX IF NOT EXISTS idx_calls_session ON calls(session_id);"
    "CREATE TABLE IF NOT EXISTS sessions ("
    " session_id TEXT PRIMARY KEY,"
    " started_ms INTEGER NOT NULL,"
    " last_ms INTEGER NOT NULL,"
    " client TEXT,"
    " pid INTEGER"
    ");"
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

// The covering indexes of the reports (added to an existing journal at its
// next open): the per-tool counts, the per-tool latency order, the top
// actions, the domains and the error classes each read one index in order
// instead of the table and a temporary sort.
constexpr const char* kReportIndexes =
    "CREATE INDEX IF NOT EXISTS idx_calls_tool_outcome ON calls(tool, outcome, error_class, ts_ms, profile_id);"
    "CREATE INDEX IF NOT EXISTS idx_calls_tool_latency ON calls(tool, duration_ms - gate_ms, error_class, ts_ms, "
    "profile_id);"
    "CREATE INDEX IF NOT EXISTS idx_calls_tool_action ON calls(tool, action, ts_ms, profile_id);"
    "CREATE INDEX IF NOT EXISTS idx_calls_plugin ON calls(plugin, ts_ms, profile_id);"
    "CREATE INDEX IF NOT EXISTS idx_calls_outcome ON calls(outcome, error_class, ts_ms, profile_id);"
    // The gated calls alone, newest first: few among many, listed without
    // walking the others.
    "CREATE INDEX IF NOT EXISTS idx_calls_gated ON calls(ts_ms) WHERE gated = 1;";

// The columns added after the first release, in the order they are added.
constexpr std::pair<const char*, const char*> kLaterColumns[] = {
    {"params_json", "ALTER TABLE calls ADD COLUMN params_json TEXT"},
    {"result_bytes", "ALTER TABLE calls ADD COLUMN result_bytes INTEGER"},
    {"result_sample", "ALTER TABLE calls ADD COLUMN result_sample TEXT"},
    {"result_truncated", "ALTER TABLE calls ADD COLUMN result_truncated INTEGER NOT NULL DEFAULT 0"},
    {"profile_id", "ALTER TABLE calls ADD COLUMN profile_id TEXT"},
    {"dispatch_id", "ALTER TABLE calls ADD COLUMN dispatch_id TEXT"},
    {"identity_incarnation", "ALTER TABLE calls ADD COLUMN identity_incarnation TEXT"},
};

constexpr const char* kInsertRow =
    "INSERT INTO calls (ts_ms, duration_ms, gate_ms, session_id, tool, action, plugin, outcome, error_class, gated, "
    "approval, params_json, result_bytes, result_sample, result_truncated, profile_id, dispatch_id, "
    "identity_incarnation) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)";

// The write-ahead log is copied back into the journal once it holds this many
// pages (SQLite's default is 1,000). A commit of 100 rows rewrites the hot
// pages of the table and its eight indexes; copying back less often copies
// each such page once for several commits' versions of it and pays the
// copy's two flushes to disk less often: under a steady stream of calls the
// writer spends 10-20% less CPU per row and waits far less on the
// disk. The log's file is cut back to this size after a copy that leaves it
// larger (a reader holding it open meanwhile), so it does not stay large.
// Durability is unchanged: the log is still synced at each copy-back and a
// commit reaches the log before it returns.
constexpr const char* kWalSettings = "PRAGMA wal_autocheckpoint=4000; PRAGMA journal_size_limit=16777216";

// How long a first open keeps retrying while another process converts a new
// file to WAL or creates the schema.
constexpr auto kOpenRetryBudget = std::chrono::seconds(10);

// The busy handler behind the 1000 ms busy timeout. SQLite's own timeout
// sleeps in growing steps of up to 100 ms, so a writer that meets a lock held
// for a few milliseconds by a sibling process often sleeps far longer than the
// lock was held; short, even steps keep several writers moving.
int short_step_busy_handler(void*, int attempts) {
  thread_local std::chrono::steady_clock::time_point first;
  const auto now = std::chrono::steady_clock::now();
  if (attempts == 0) first = now;
  if (now - first >= std::chrono::milliseconds(kBusyTimeoutMs)) return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(500));
  return 1;
}

StatsStoreError from_sqlite(const SQLite::Exception& e) {
  return StatsStoreError::sqlite(e.what(), e.getExtendedErrorCode());
}

// Binds without a copy: the row outlives the statement's step.
void bind_opt(SQLite::Statement& st, int index, const std::optional<std::string>& v) {
  if (v) {
    st.bindNoCopy(index, *v);
  } else {
    st.bind(index);
  }
}

// SQLite's allocation statistics take a process-wide mutex on every
// allocation and free; nothing here reads them. Set once, before SQLite's
// first use in the process (later it is refused and changes nothing).
// The files SQLite keeps beside a store (its rollback journal, its WAL and
// the WAL's index) are opened by name, the journal read-only: a FIFO there
// would block the opening thread for good, a link would have SQLite write
// wherever it points. Any of them that exists and is not a regular file
// makes the store unavailable instead.
bool store_sibling_refused(const char* name) {
  if (name == nullptr) return false;
  std::string_view base(name);
  for (std::string_view suffix : {"-journal", "-wal", "-shm"}) {
    if (base.ends_with(suffix)) {
      base.remove_suffix(suffix.size());
      break;
    }
  }
  for (const auto& sibling : loc::store_file_family(fs::path(std::string(base)))) {
    if (sibling.native().size() == base.size()) continue;  // the store itself: its opener checked it
    struct stat st {};
    if (::lstat(sibling.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return true;
  }
  return false;
}

sqlite3_vfs* g_base_vfs = nullptr;

int guarded_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  constexpr int kStoreFiles = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL;
  if ((flags & kStoreFiles) != 0 && store_sibling_refused(name)) {
    file->pMethods = nullptr;  // nothing to close
    return SQLITE_CANTOPEN;
  }
  return g_base_vfs->xOpen(g_base_vfs, name, file, flags, out_flags);
}

int guarded_access(sqlite3_vfs*, const char* name, int flags, int* result) {
  if (store_sibling_refused(name)) return SQLITE_IOERR_ACCESS;
  return g_base_vfs->xAccess(g_base_vfs, name, flags, result);
}

// Registered as the process's default file layer: every connection any
// store opens goes through it.
void install_sibling_guard() {
  g_base_vfs = ::sqlite3_vfs_find(nullptr);
  if (g_base_vfs == nullptr) return;
  static sqlite3_vfs guard{};
  guard = *g_base_vfs;
  guard.zName = "quillmere-store-guard";
  guard.xOpen = guarded_open;
  guard.xAccess = guarded_access;
  (void)::sqlite3_vfs_register(&guard, 1);
}

// Row refusals that concern one row only; anything else (busy, I/O, full)
// concerns the whole transaction.
bool row_level_failure(int extended_code) {
  const int primary = extended_code & 0xFF;
  return primary == SQLITE_CONSTRAINT || primary == SQLITE_MISMATCH || primary == SQLITE_TOOBIG ||
         primary == SQLITE_RANGE;
}

// A read-write connection in WAL mode with the journal's settings; throws.
std::unique_ptr<SQLite::Database> open_connection(const fs::path& path) {
  auto db = std::make_unique<SQLite::Database>(
      path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX,
      kBusyTimeoutMs);
  set_busy_timeout(*db);
  db->exec("PRAGMA journal_mode=WAL");
  db->exec("PRAGMA synchronous=NORMAL");
  db->exec(kWalSettings);
  return db;
}

void ensure_schema(SQLite::Database& db) {
  // One write transaction for the whole step: a process that meets another one
  // creating the schema waits for it on the busy timeout instead of failing.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  db.exec(kCreateSchema);
  std::set<std::string> existing;
  {
    SQLite::Statement info(db, "PRAGMA table_info(calls)");
    while (info.executeStep()) existing.insert(info.getColumn(1).getString());
  }
  for (const auto& [name, statement] : kLaterColumns) {
    if (!existing.contains(name)) db.exec(statement);
  }
  db.exec("CREATE INDEX IF NOT EXISTS idx_calls_session ON calls(session_id);");
  db.exec(kReportIndexes);
  // The rows of plan-mandatory calls, by the dispatch id their effect-journal
  // record names (only they carry one).
  db.exec("CREATE INDEX IF NOT EXISTS idx_calls_dispatch ON calls(dispatch_id) WHERE dispatch_id IS NOT NULL;");
  if (!meta_get(db, "schema_version")) meta_set(db, "schema_version", std::to_string(kSchemaVersion));
  if (!meta_get(db, "created_ms")) meta_set(db, "created_ms", std::to_string(wall_clock_ms()));
  if (!meta_get(db, "dropped_records")) meta_set(db, "dropped_records", "0");
  auto version = meta_get(db, "schema_version");
  auto parsed = version ? parse_i64(*version) : std::nullopt;
  if (!parsed || *parsed <= 2) meta_set(db, "schema_version", std::to_string(kSchemaVersion));
  tx.commit();
}

}  // namespace

// ---- errors -----------------------------------------------------------------------

StatsStoreError StatsStoreError::sqlite(std::string message, int code) {
  StatsStoreError e;
  e.kind = Kind::Sqlite;
  e.message = std::move(message);
  e.code = code;
  return e;
}

bool StatsStoreError::is_busy() const {
  const int primary = code & 0xFF;
  return kind == Kind::Sqlite && (primary == SQLITE_BUSY || primary == SQLITE_LOCKED);
}

std::string StatsStoreError::text() const {
  switch (kind) {
    case Kind::Placement:
      return placement.text();
    case Kind::Sqlite:
      return "stats: sqlite error: " + message;
    case Kind::LockPoisoned:
      break;
  }
  return "stats: journal connection lock poisoned";
}

std::string_view StatsStoreError::class_name() const {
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

StatsStoreError from_current_exception() {
  try {
    throw;
  } catch (const SQLite::Exception& e) {
    return from_sqlite(e);
  } catch (const std::exception& e) {
    return StatsStoreError::sqlite(e.what(), SQLITE_INTERNAL);
  } catch (...) {
    return StatsStoreError::sqlite("unknown failure", SQLITE_INTERNAL);
  }
}

// ---- the lock --------------------------------------------------------------------------

Locked::Locked(JournalStore& store, std::unique_lock<std::mutex> lock)
    : store_(&store), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

Locked::Locked(Locked&& other) noexcept
    : store_(other.store_), lock_(std::move(other.lock_)), exceptions_at_entry_(other.exceptions_at_entry_) {}

Locked::~Locked() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) store_->poisoned_ = true;
}

SQLite::Database& Locked::db() const { return *store_->db_; }

JournalStore::JournalStore(fs::path path, std::unique_ptr<SQLite::Database> db, bool read_only)
    : path_(std::move(path)), db_(std::move(db)), read_only_(read_only) {}

JournalStore::~JournalStore() = default;

StatsStoreError Locked::failed(StatsStoreError e) const {
  if (e.kind == StatsStoreError::Kind::Sqlite && is_io_error(e.code)) store_->reopen_ = true;
  return e;
}

Result<Locked> JournalStore::lock() {
  std::unique_lock<std::mutex> guard(mutex_);
  if (poisoned_) return std::unexpected(StatsStoreError::poisoned());
  if (!read_only_) {
    if (auto fresh = refresh_connection(); !fresh) return std::unexpected(fresh.error());
  }
  return Locked(*this, std::move(guard));
}

Result<void> JournalStore::refresh_connection() {
  if (db_) {
    const WalPlace place = wal_place(*db_);
    if (!reopen_ && place == WalPlace::Kept) return {};
    // Held back by another connection: this use goes on with the
    // connection, the next one tries again.
    if (!settle_before_close(*db_, place)) return {};
    insert_stmt_.reset();
    stamp_stmt_.reset();
    db_.reset();
    common::log::info(kLogTarget, "stats: journal connection closed to be reopened",
                      {{"path", path_.string()}, {"log_moved", place != WalPlace::Kept}});
  }
  auto opened = guarded([&]() -> Result<std::unique_ptr<SQLite::Database>> { return open_connection(path_); });
  if (!opened) return std::unexpected(opened.error());
  db_ = std::move(*opened);
  reopen_ = false;
  return {};
}

void JournalStore::poison() {
  std::lock_guard<std::mutex> guard(mutex_);
  poisoned_ = true;
}

// ---- opening ---------------------------------------------------------------------------

fs::path journal_path(const fs::path& config_dir) { return config_dir / kStoreDirName / kJournalFileName; }

namespace {

using common::retry_eintr;

// Twenty digits and a newline: every value of the counter has the same size.
constexpr std::size_t kUnsavedWidth = 21;
// The counter is added to doctor's signed dropped count: it never goes above
// what that count can show, and a value beyond it is not a counter's.
constexpr std::uint64_t kUnsavedMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::optional<std::uint64_t> parse_unsaved(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || v > kUnsavedMax) return std::nullopt;
  return v;
}

std::string unsaved_text(std::uint64_t v) {
  std::string digits = std::to_string(v);
  return std::string(kUnsavedWidth - 1 - digits.size(), '0') + digits + "\n";
}

// A descriptor that closes itself.
struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The counter's directory (the journal's, `stats/`), opened only when it is
// a directory itself, as the journal's placement wants it: through a link
// there the counter is neither made, nor changed, nor read. -1 with errno set
// otherwise (ENOENT when there is no such directory).
int open_counter_dir(const fs::path& journal_file) {
  const fs::path dir = journal_file.parent_path();
  return retry_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
}

// Makes the counter at 0 in the directory `dir_fd` unless one is there: it
// is written whole under a name of its own and then linked into place, so no
// process ever reads it part-written. Made while there is room, so that
// counting later needs none.
void make_unsaved_counter(int dir_fd) {
  static std::atomic<std::uint64_t> made{0};
  const std::string tmp = ".unsaved-rows-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
  const int fd = retry_eintr(
      [&] { return ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); });
  if (fd < 0) return;
  const std::string zero = unsaved_text(0);
  const bool whole = ::write(fd, zero.data(), zero.size()) == static_cast<ssize_t>(zero.size()) && ::fdatasync(fd) == 0;
  ::close(fd);
  // A counter another process made meanwhile stays: the link never replaces it.
  if (whole) (void)::linkat(dir_fd, tmp.c_str(), dir_fd, std::string(kUnsavedRowsFileName).c_str(), 0);
  ::unlinkat(dir_fd, tmp.c_str(), 0);
}

}  // namespace

bool prepare_unsaved_counter(const fs::path& journal_file) {
  OwnedFd dir(open_counter_dir(journal_file));
  if (dir.fd < 0) return false;
  const std::string name(kUnsavedRowsFileName);
  struct stat st {};
  if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) make_unsaved_counter(dir.fd);
  return ::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool add_unsaved_rows(const fs::path& journal_file, std::uint64_t rows) {
  if (rows == 0) return true;
  OwnedFd dir(open_counter_dir(journal_file));
  if (dir.fd < 0) return false;
  const std::string name(kUnsavedRowsFileName);
  const auto open_counter = [&] {
    return retry_eintr([&] { return ::openat(dir.fd, name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); });
  };
  int fd = open_counter();
  // None made yet (the journal could not be placed, or it was removed):
  // made now, when there is room for it.
  if (fd < 0 && errno == ENOENT) {
    make_unsaved_counter(dir.fd);
    fd = open_counter();
  }
  if (fd < 0) return false;
  bool done = false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && retry_eintr([&] { return ::flock(fd, LOCK_EX); }) == 0) {
    char buf[kUnsavedWidth + 1] = {};
    const ssize_t n = ::pread(fd, buf, kUnsavedWidth, 0);
    const auto current = n == static_cast<ssize_t>(kUnsavedWidth)
                             ? parse_unsaved(std::string_view(buf, static_cast<std::size_t>(n)))
                             : std::nullopt;
    if (current) {
      const std::uint64_t sum = rows > kUnsavedMax - *current ? kUnsavedMax : *current + rows;
      const std::string next = unsaved_text(sum);
      done = next.size() == kUnsavedWidth &&
             ::pwrite(fd, next.data(), next.size(), 0) == static_cast<ssize_t>(next.size()) && ::fdatasync(fd) == 0;
    }
  }
  ::close(fd);  // releases the flock
  return done;
}

std::optional<std::uint64_t> read_unsaved_rows(const fs::path& config_dir) {
  OwnedFd dir(open_counter_dir(journal_path(config_dir)));
  if (dir.fd < 0) return errno == ENOENT ? std::optional<std::uint64_t>(0) : std::nullopt;
  const std::string name(kUnsavedRowsFileName);
  const int fd = retry_eintr([&] { return ::openat(dir.fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); });
  if (fd < 0) return errno == ENOENT ? std::optional<std::uint64_t>(0) : std::nullopt;
  struct stat st {};
  char buf[kUnsavedWidth + 1] = {};
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::pread(fd, buf, kUnsavedWidth, 0);
  ::close(fd);
  if (n != static_cast<ssize_t>(kUnsavedWidth)) return std::nullopt;
  return parse_unsaved(std::string_view(buf, static_cast<std::size_t>(n)));
}

std::uint64_t unsaved_rows(const fs::path& config_dir) { return read_unsaved_rows(config_dir).value_or(0); }

Result<std::unique_ptr<JournalStore>> open_journal(const fs::path& config_dir) {
  auto placed = loc::prepare_private_store(config_dir / kStoreDirName, kJournalFileName);
  if (!placed) {
    // The rows of a journal that cannot be placed (something else at its
    // name) are lost: the counter beside it, when its directory is sound,
    // takes them.
    (void)prepare_unsaved_counter(journal_path(config_dir));
    StatsStoreError e;
    e.kind = StatsStoreError::Kind::Placement;
    e.placement = placed.error();
    return std::unexpected(std::move(e));
  }
  const fs::path path = *placed;
  // Before the journal itself: a journal that cannot be opened (a damaged
  // file) still has its lost rows counted.
  (void)prepare_unsaved_counter(path);
  configure_sqlite_once();
  const auto deadline = std::chrono::steady_clock::now() + kOpenRetryBudget;
  for (;;) {
    auto opened = guarded([&]() -> Result<std::unique_ptr<SQLite::Database>> {
      auto db = open_connection(path);
      ensure_schema(*db);
      return db;
    });
    if (opened) {
      for (const auto& f : loc::store_file_family(path)) (void)loc::tighten_file_mode(f);
      return std::unique_ptr<JournalStore>(new JournalStore(path, std::move(*opened), false));
    }
    // A concurrent first open can meet the file while another process is
    // switching it to WAL; wait for that process instead of failing.
    if (!opened.error().is_busy() || std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(opened.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<std::unique_ptr<JournalStore>> open_readonly(const fs::path& config_dir) {
  const fs::path path = journal_path(config_dir);
  return guarded([&]() -> Result<std::unique_ptr<JournalStore>> {
    auto db = std::make_unique<SQLite::Database>(path.string(), SQLite::OPEN_READONLY | SQLite::OPEN_NOMUTEX,
                                                 kBusyTimeoutMs);
    set_busy_timeout(*db);
    return std::unique_ptr<JournalStore>(new JournalStore(path, std::move(db), true));
  });
}

// ---- meta -----------------------------------------------------------------------------------

std::optional<std::string> meta_get(SQLite::Database& db, std::string_view key) {
  SQLite::Statement st(db, "SELECT value FROM meta WHERE key = ?1");
  st.bind(1, std::string(key));
  if (!st.executeStep()) return std::nullopt;
  return st.getColumn(0).getString();
}

void meta_set(SQLite::Database& db, std::string_view key, std::string_view value) {
  SQLite::Statement st(db,
                       "INSERT INTO meta (key, value) VALUES (?1, ?2) "
                       "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  st.bind(1, std::string(key));
  st.bind(2, std::string(value));
  st.exec();
}

Result<std::optional<std::string>> meta_value(JournalStore& store, std::string_view key) {
  return guarded([&]() -> Result<std::optional<std::string>> {
    auto g = store.lock();
    if (!g) return std::unexpected(g.error());
    try {
      return meta_get(g->db(), key);
    } catch (const SQLite::Exception& e) {
      return std::unexpected(g->failed(from_sqlite(e)));
    }
  });
}

Result<std::set<std::string>> recorded_dispatch_ids(JournalStore& store, const std::vector<std::string>& ids) {
  return guarded([&]() -> Result<std::set<std::string>> {
    auto g = store.lock();
    if (!g) return std::unexpected(g.error());
    try {
      std::set<std::string> out;
      SQLite::Statement st(g->db(), "SELECT 1 FROM calls WHERE dispatch_id = ?1 LIMIT 1");
      for (const auto& id : ids) {
        st.reset();
        st.bind(1, id);
        if (st.executeStep()) out.insert(id);
      }
      return out;
    } catch (const SQLite::Exception& e) {
      return std::unexpected(g->failed(from_sqlite(e)));
    }
  });
}

// ---- writes ---------------------------------------------------------------------------------

Result<std::size_t> insert_batch(JournalStore& store, const std::vector<JournalRow>& rows,
                                 const std::optional<SessionStamp>& session, std::int64_t dropped_increment) {
  return guarded([&]() -> Result<std::size_t> {
    auto g = store.lock();
    if (!g) return std::unexpected(g.error());
    SQLite::Database& db = g->db();
    try {
      db.exec("BEGIN DEFERRED");
    } catch (const SQLite::Exception& e) {
      return std::unexpected(g->failed(from_sqlite(e)));
    }
    auto rollback = [&](StatsStoreError e) -> Result<std::size_t> {
      if (!sqlite3_get_autocommit(db.getHandle())) (void)db.tryExec("ROLLBACK");
      return std::unexpected(g->failed(std::move(e)));
    };
    std::size_t inserted = 0;
    try {
      if (!store.insert_stmt_) store.insert_stmt_ = std::make_unique<SQLite::Statement>(db, kInsertRow);
      SQLite::Statement& st = *store.insert_stmt_;
      std::optional<std::string> error_class;
      for (const JournalRow& row : rows) {
        // Every parameter is bound for every row, so a reset is all a row needs.
        st.tryReset();
        error_class.reset();
        if (row.error_class) error_class = error_classes::sanitize(*row.error_class);
        try {
          st.bind(1, static_cast<std::int64_t>(row.ts_ms));
          st.bind(2, static_cast<std::int64_t>(row.duration_ms));
          st.bind(3, static_cast<std::int64_t>(row.gate_ms));
          st.bindNoCopy(4, row.session_id);
          st.bindNoCopy(5, row.tool);
          bind_opt(st, 6, row.action);
          bind_opt(st, 7, row.plugin);
          st.bindNoCopy(8, row.outcome);
          bind_opt(st, 9, error_class);
          st.bind(10, row.gated ? 1 : 0);
          bind_opt(st, 11, row.approval);
          bind_opt(st, 12, row.params_json);
          st.bind(13, static_cast<std::int64_t>(row.result_bytes));
          bind_opt(st, 14, row.result_sample);
          st.bind(15, row.result_truncated ? 1 : 0);
          bind_opt(st, 16, row.profile_id);
          bind_opt(st, 17, row.dispatch_id);
          bind_opt(st, 18, row.identity_incarnation);
          st.exec();
          ++inserted;
        } catch (const SQLite::Exception& e) {
          if (!row_level_failure(e.getExtendedErrorCode())) throw;
          common::log::warn(kLogTarget, "stats: dropped a malformed journal row",
                            {{"error", from_sqlite(e).text()}});
        }
      }
      // The rows' texts were bound without copies: no binding outlives them.
      st.tryReset();
      st.clearBindings();
      if (session) {
        if (!store.stamp_stmt_)
          store.stamp_stmt_ =
              std::make_unique<SQLite::Statement>(db, "UPDATE sessions SET last_ms = ?2 WHERE session_id = ?1");
        SQLite::Statement& up = *store.stamp_stmt_;
        up.tryReset();
        up.bindNoCopy(1, session->session_id);
        up.bind(2, static_cast<std::int64_t>(session->last_ms));
        up.exec();
        up.tryReset();
        up.clearBindings();
      }
      if (dropped_increment > 0) {
        SQLite::Statement up(db, "UPDATE meta SET value = CAST(value AS INTEGER) + ?1 WHERE key = ?2");
        up.bind(1, static_cast<std::int64_t>(dropped_increment));
        up.bind(2, "dropped_records");
        up.exec();
      }
      db.exec("COMMIT");
    } catch (const SQLite::Exception& e) {
      if (store.insert_stmt_) store.insert_stmt_->tryReset();
      if (store.stamp_stmt_) store.stamp_stmt_->tryReset();
      return rollback(from_sqlite(e));
    }
    return inserted;
  });
}

Result<void> upsert_session(JournalStore& store, std::string_view session_id, std::int64_t started_ms,
                            std::int64_t last_ms, const std::optional<std::string>& client,
                            std::optional<std::uint32_t> pid) {
  return guarded([&]() -> Result<void> {
    auto g = store.lock();
    if (!g) return std::unexpected(g.error());
    try {
      SQLite::Statement st(g->db(),
                           "INSERT INTO sessions (session_id, started_ms, last_ms, client, pid) "
                           "VALUES (?1, ?2, ?3, ?4, ?5) "
                           "ON CONFLICT(session_id) DO UPDATE SET last_ms = excluded.last_ms");
      st.bind(1, std::string(session_id));
      st.bind(2, static_cast<std::int64_t>(started_ms));
      st.bind(3, static_cast<std::int64_t>(last_ms));
      bind_opt(st, 4, client);
      if (pid) {
        st.bind(5, static_cast<std::int64_t>(*pid));
      } else {
        st.bind(5);
      }
      st.exec();
      return {};
    } catch (const SQLite::Exception& e) {
      return std::unexpected(g->failed(from_sqlite(e)));
    }
  });
}

Result<void> purge(JournalStore& store, const PurgeScope& scope) {
  return guarded([&]() -> Result<void> {
    auto g = store.lock();
    if (!g) return std::unexpected(g.error());
    SQLite::Database& db = g->db();
    try {
      if (std::holds_alternative<PurgeScope::All>(scope.scope)) {
        db.exec("DELETE FROM calls");
        db.exec("DELETE FROM sessions");
      } else if (const auto* before = std::get_if<PurgeScope::Before>(&scope.scope)) {
        SQLite::Statement st(db, "DELETE FROM calls WHERE ts_ms < ?1");
        st.bind(1, static_cast<std::int64_t>(before->ts_ms));
        st.exec();
      } else {
        db.exec(
            "DELETE FROM sessions WHERE NOT EXISTS "
            "(SELECT 1 FROM calls WHERE calls.session_id = sessions.session_id)");
      }
      return {};
    } catch (const SQLite::Exception& e) {
      return std::unexpected(g->failed(from_sqlite(e)));
    }
  });
}

// ---- small helpers ---------------------------------------------------------------------------

void configure_sqlite_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)::sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    install_sibling_guard();
  });
}

void set_busy_timeout(SQLite::Database& db) {
  ::sqlite3_busy_handler(db.getHandle(), short_step_busy_handler, nullptr);
}

namespace {

// The first 32 bytes of a log (its header) and its size.
struct WalHead {
  std::array<unsigned char, 32> bytes{};
  sqlite3_int64 size = 0;
  bool operator==(const WalHead&) const = default;
};

// A log header's magic number: the file holds a log SQLite wrote.
bool wal_magic(const WalHead& h) {
  const std::uint32_t magic = (std::uint32_t{h.bytes[0]} << 24) | (std::uint32_t{h.bytes[1]} << 16) |
                              (std::uint32_t{h.bytes[2]} << 8) | std::uint32_t{h.bytes[3]};
  return h.size >= 32 && (magic == 0x377f0682u || magic == 0x377f0683u);
}

}  // namespace

WalPlace wal_place(SQLite::Database& db) {
  sqlite3* handle = db.getHandle();
  sqlite3_file* held = nullptr;
  if (handle == nullptr ||
      ::sqlite3_file_control(handle, "main", SQLITE_FCNTL_JOURNAL_POINTER, &held) != SQLITE_OK || held == nullptr ||
      held->pMethods == nullptr)
    return WalPlace::Kept;
  const char* main_name = ::sqlite3_db_filename(handle, "main");
  if (main_name == nullptr || *main_name == '\0') return WalPlace::Kept;
  const char* wal_name = ::sqlite3_filename_wal(main_name);
  if (wal_name == nullptr || *wal_name == '\0') return WalPlace::Kept;

  WalHead mine;
  if (held->pMethods->xFileSize(held, &mine.size) != SQLITE_OK) return WalPlace::Kept;
  if (mine.size >= 32 && held->pMethods->xRead(held, mine.bytes.data(), 32, 0) != SQLITE_OK) return WalPlace::Kept;

  // Opened without following a link and without waiting on a FIFO: anything
  // but a regular file there is not the log this connection holds.
  const int fd = common::retry_eintr(
      [&] { return ::open(wal_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return WalPlace::Gone;
  WalHead there;
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular) {
    there.size = static_cast<sqlite3_int64>(st.st_size);
    if (there.size >= 32) regular = ::pread(fd, there.bytes.data(), 32, 0) == 32;
  }
  ::close(fd);
  if (!regular) return WalPlace::Gone;
  // The same file reads the same (another connection appending between the
  // two reads only makes the connection be settled and reopened once more).
  if (there == mine) return WalPlace::Kept;
  // A header of its own at the name: another connection found every page of
  // the old log copied back and started the log over there.
  if (wal_magic(there) && (!wal_magic(mine) || !std::equal(there.bytes.begin() + 16, there.bytes.begin() + 24,
                                                           mine.bytes.begin() + 16)))
    return WalPlace::Restarted;
  return WalPlace::Gone;
}

bool is_io_error(int extended_code) { return (extended_code & 0xFF) == SQLITE_IOERR; }

bool settle_before_close(SQLite::Database& db, WalPlace place) {
  // The WAL index describes the new file: the held one was copied back in full
  // before the log was started over, and copying from it now would write
  // stale pages.
  if (place == WalPlace::Restarted) return true;
  int log_frames = 0;
  int copied = 0;
  const int rc =
      ::sqlite3_wal_checkpoint_v2(db.getHandle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &copied);
  if (rc == SQLITE_OK) return true;
  const int primary = rc & 0xFF;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return false;
  common::log::warn(kLogTarget, "store: the log of a connection being reopened could not be copied back",
                    {{"error", std::string(::sqlite3_errstr(rc))},
                     {"log_frames", static_cast<std::int64_t>(log_frames)},
                     {"copied", static_cast<std::int64_t>(copied)}});
  return true;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // Parse as unsigned magnitude so that the minimum value reads too.
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
  constexpr std::uint64_t kMaxPos = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMaxPos + 1) return std::nullopt;
    return magnitude == kMaxPos + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaxPos) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::int64_t wall_clock_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace quillmere::host::stats::store

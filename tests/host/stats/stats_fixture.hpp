#pragma once
// Shared pieces of the stats tests: the sqlite3 command-line shell as an
// outside reader and lock holder, journal rows, and the time zone switch.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/stats/store.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace quillmere::test::stats {

inline constexpr const char* kSqlite3 = "/usr/bin/sqlite3";

// Runs one SQL text through the sqlite3 shell and returns its standard output
// (rows as `a|b`, one per line).
inline std::string sqlite(const std::filesystem::path& db, const std::string& sql) {
  // The shell waits for a busy writer like the host does, instead of failing.
  auto r = run_process({kSqlite3, "-cmd", ".timeout 5000", db.string(), sql});
  if (r.status != 0) throw std::runtime_error("sqlite3 failed: " + r.err);
  return r.out;
}

// A sqlite3 shell that holds the database's write lock (BEGIN IMMEDIATE) for
// `seconds` and then commits; the constructor returns once the lock is held.
// The shell says `releasing` before its commit, so `still_held()` tells for
// certain that the lock has not been let go yet, however slow the machine.
class LockHolder {
 public:
  LockHolder(const std::filesystem::path& db, double seconds) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl(kSqlite3, kSqlite3, db.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    const std::string script =
        "BEGIN IMMEDIATE;\nSELECT 'locked';\n.shell sleep " + std::to_string(seconds) + "\nSELECT 'releasing';\nCOMMIT;\n";
    if (::write(in[1], script.data(), script.size()) != static_cast<ssize_t>(script.size()))
      throw std::runtime_error("write");
    ::close(in[1]);
    std::string seen;
    char buf[256];
    while (seen.find("locked") == std::string::npos) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("sqlite3 lock holder ended early");
      seen.append(buf, static_cast<std::size_t>(n));
    }
    out_ = out[0];
    seen_ = seen;
  }
  ~LockHolder() { wait(); }
  // True while the shell has not yet begun to commit.
  bool still_held() {
    if (pid_ <= 0) return false;
    const int flags = ::fcntl(out_, F_GETFL);
    ::fcntl(out_, F_SETFL, flags | O_NONBLOCK);
    char buf[256];
    for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) seen_.append(buf, static_cast<std::size_t>(n));
    ::fcntl(out_, F_SETFL, flags);
    return seen_.find("releasing") == std::string::npos;
  }
  void wait() {
    if (pid_ <= 0) return;
    int st = 0;
    ::waitpid(pid_, &st, 0);
    ::close(out_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string seen_;
};

// Sets TZ for the rest of the test (restored by the destructor).
class ScopedTz {
 public:
  explicit ScopedTz(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

inline host::stats::store::JournalRow row(std::int64_t ts_ms, std::string tool, std::string session = "s1") {
  host::stats::store::JournalRow r;
  r.ts_ms = ts_ms;
  r.duration_ms = 10;
  r.session_id = std::move(session);
  r.tool = std::move(tool);
  r.outcome = "ok";
  return r;
}

// Ways a store's write-ahead log is taken by name from under a connection
// that holds it open (SQLite opens it once per connection), each leaving
// the name empty or holding a regular file again.
struct LogDisplacement {
  const char* what;
  std::function<void(const std::filesystem::path& wal)> run;
};

inline std::vector<LogDisplacement> log_displacements() {
  namespace fs = std::filesystem;
  const auto swapped_in = [](const fs::path& wal, const std::function<void(const fs::path&)>& make) {
    fs::path next = wal;
    next += ".next";
    make(next);
    fs::rename(next, wal);
  };
  return {
      {"removed", [](const fs::path& wal) { fs::remove(wal); }},
      {"a FIFO swapped in and removed, again and again",
       [=](const fs::path& wal) {
         for (int i = 0; i < 20; ++i) {
           swapped_in(wal, [](const fs::path& p) {
             if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
           });
           fs::remove(wal);
         }
       }},
      {"a directory in its place, then removed",
       [](const fs::path& wal) {
         fs::remove(wal);
         fs::create_directory(wal);
         fs::remove(wal);
       }},
      {"replaced by an empty regular file",
       [=](const fs::path& wal) { swapped_in(wal, [](const fs::path& p) { write_file(p, ""); }); }},
  };
}

}  // namespace quillmere::test::stats

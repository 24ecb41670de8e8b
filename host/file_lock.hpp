#pragma once
// An exclusive advisory lock (flock) on a lock file, held until the guard is
// destroyed. The kernel releases it when the holder dies, so a crashed writer
// never leaves a stale lock behind.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace quillmere::host::file_lock {

class FileLock {
 public:
  // Opens (creating with `mode` before the umask) and locks `path`; blocks
  // until the lock is free, or, inside a `BoundedWaits` of this thread, at
  // most its limit (then an error naming the lock and how to find its holder,
  // code `resource_unavailable_try_again`). Takers of this process queue for
  // the name among themselves first (`kInProcessWait` at most when bounded, or
  // the limit when that is longer; not at all under a zero limit; then the same
  // code with a text that names no other process): only another process's hold
  // counts against the thread's limit. A lock file removed or replaced while
  // its takers wait is let go for the file now at the name (created when none
  // is) once its holder lets go of it, within the same bound: its lock would
  // exclude nobody who opens the name afresh, and its holder may still be
  // writing under it. Never two takers of this process hold one name at once,
  // even while one still holds a file that was replaced. The lock file's directory must
  // exist; anything but a regular file at `path` (a link, a FIFO) is refused
  // without waiting (`common::open_regular_file`), and so is a file with other
  // hard links (another name could be locked apart from this one). A failing
  // flock is reported as `<lock_failure_prefix><system text>` when a prefix is given.
  static std::expected<FileLock, common::IoError> acquire(const std::filesystem::path& path, mode_t mode = 0600,
                                                          std::string_view lock_failure_prefix = {});
  // As `acquire`, waiting at most `limit` (without the queue of this
  // process's takers): `on_wait` is called once when the lock is found held by
  // another, and the result is empty when it is still held at the end.
  static std::expected<std::optional<FileLock>, common::IoError> acquire_within(
      const std::filesystem::path& path, std::chrono::milliseconds limit, const std::function<void()>& on_wait,
      mode_t mode = 0600);
  // Locks the directory `dir` itself (opened read-only), creating nothing:
  // for writers that must leave no file of their own beside another
  // program's files. Blocks until the lock is free.
  static std::expected<FileLock, common::IoError> acquire_directory(const std::filesystem::path& dir);
  // As `acquire_directory`, waiting at most `limit`: `on_wait` is called once
  // when the lock is found held by another (to say what is waited for), and
  // the result is empty when it is still held at the end.
  static std::expected<std::optional<FileLock>, common::IoError> acquire_directory_within(
      const std::filesystem::path& dir, std::chrono::milliseconds limit, const std::function<void()>& on_wait);
  // Opens (creating) `path` and takes a shared lock without waiting: any
  // number of shared holders at once, while an exclusive taker is refused.
  // Fails (EWOULDBLOCK) while an exclusive lock is held.
  static std::expected<FileLock, common::IoError> try_acquire_shared(const std::filesystem::path& path,
                                                                     mode_t mode = 0600);
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)), place_(std::exchange(o.place_, std::nullopt)) {}
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

  // A lock file's name in this process's queue of takers: its directory
  // (device and inode) and its name there.
  struct QueuePlace {
    dev_t dir_dev = 0;
    ino_t dir_ino = 0;
    std::string name;
    auto operator<=>(const QueuePlace&) const = default;
  };

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
  // The name's place held in this process's queue (`acquire`).
  std::optional<QueuePlace> place_;
};

// How long a bounded `FileLock::acquire` waits for the takers of the same
// file in this process ahead of it (each holds it briefly), before its own
// wait on other processes begins.
inline constexpr std::chrono::milliseconds kInProcessWait{10000};

// While alive, bounds every blocking `FileLock::acquire` of this thread: for
// a process that holds one lock while it takes others, so that a lock held
// elsewhere without end makes it give up (and let its own lock go) rather than
// keep everyone behind it waiting too. Scopes nest; the innermost applies.
class BoundedWaits {
 public:
  // `notice`, when given, is called with the lock's path once a wait has
  // lasted a second (to say what is waited for). A lock whose wait ran out
  // in this scope is not waited for again in it (tried once more only): a
  // command that takes one lock at several steps waits its bound once.
  // `stopped`, when given, is asked before each try of a lock, and at every
  // step of a wait for a taker of this process ahead of it: a signal number
  // it answers (non-zero) ends the wait at once, or refuses the lock
  // untried, as an error of code `interrupted` (the command was told to stop
  // before it had the lock).
  explicit BoundedWaits(std::chrono::milliseconds limit,
                        std::function<void(const std::filesystem::path&)> notice = {},
                        std::function<int()> stopped = {});
  ~BoundedWaits();
  BoundedWaits(const BoundedWaits&) = delete;
  BoundedWaits& operator=(const BoundedWaits&) = delete;
  // The limit in force on this thread, if any.
  static std::optional<std::chrono::milliseconds> current();

 private:
  std::optional<std::chrono::milliseconds> outer_;
  std::function<void(const std::filesystem::path&)> outer_notice_;
  std::function<int()> outer_stopped_;
  std::set<std::string> outer_ran_out_;
};

// What a lock file that could not be opened at `path` is told with: a
// symbolic link there is named as such (the system's text for it, "Too many
// levels of symbolic links", says nothing of a lock); any other failure is
// `opened` as it is.
common::IoError lock_file_refusal(const std::filesystem::path& path, common::IoError opened);

// The text of a lock still held by another process after `limit`: names the
// lock file and how to find the process that holds it.
std::string held_lock_text(const std::filesystem::path& path, std::chrono::milliseconds limit);

// A process's hold on a lock file for as long as it waits on what the file
// stands for (a request it asked for): another process tells from the file
// whether the holder still lives. The file is created locked under a
// temporary name in its directory (`.owner-<pid>-<n>`) and renamed into
// place, so it is never seen unheld while its holder lives; it is removed
// when the hold ends, and the kernel lets it go when the holder dies.
class HeldLockFile {
 public:
  static std::expected<HeldLockFile, common::IoError> create(const std::filesystem::path& path);
  // The hold of a lock file whose holder has ended, taken over (to be acted
  // on by one of several processes that notice, then removed); nothing while
  // its holder lives, when there is no such file or when what is there is
  // not a regular file (never waited on).
  static std::optional<HeldLockFile> take_if_unheld(const std::filesystem::path& path);
  HeldLockFile(HeldLockFile&& o) noexcept;
  HeldLockFile& operator=(HeldLockFile&&) = delete;
  HeldLockFile(const HeldLockFile&) = delete;
  ~HeldLockFile();

 private:
  HeldLockFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace quillmere::host::file_lock

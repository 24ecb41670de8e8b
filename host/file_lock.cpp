#include "host/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "common/file.hpp"
#include "common/retry_eintr.hpp"

namespace quillmere::host::file_lock {

namespace {

thread_local std::optional<std::chrono::milliseconds> t_wait_limit;
thread_local std::function<void(const std::filesystem::path&)> t_wait_notice;
thread_local std::function<int()> t_stopped;
// The lock files whose bounded wait ran out within this thread's innermost
// `BoundedWaits`: taken again in the same scope (a command that takes one
// lock at several of its steps), they are tried once, not waited for again.
thread_local std::set<std::string> t_ran_out;

// Opens a lock file: a regular file of one name only. A second hard link
// would let another name be locked apart from this one, so it is refused. A
// file removed just after it was opened (no name at all) is let through: its
// takers find it gone once they lock it, and open the name again.
std::expected<int, common::IoError> open_lock_file(const std::filesystem::path& path, mode_t mode) {
  auto opened = common::open_regular_file(path, O_RDWR | O_CREAT, mode);
  if (!opened) return std::unexpected(lock_file_refusal(path, opened.error()));
  struct stat st {};
  if (::fstat(*opened, &st) != 0) {
    common::IoError e = common::last_io_error();
    ::close(*opened);
    return std::unexpected(e);
  }
  if (st.st_nlink > 1) {
    ::close(*opened);
    return std::unexpected(common::IoError::custom(
        std::errc::too_many_links, path.string() + " has other hard links (" + std::to_string(st.st_nlink) +
                                       " names); a lock file must have one name only"));
  }
  return opened;
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

std::expected<bool, common::IoError> lock_fd_within(int& fd, Deadline deadline, const std::function<void()>& on_wait,
                                                    std::chrono::milliseconds notice_after = {},
                                                    const std::filesystem::path* named = nullptr, mode_t mode = 0600,
                                                    std::string_view lock_failure_prefix = {},
                                                    bool* churned = nullptr);

// The lock files this process's `FileLock::acquire` takers hold, by name (the
// device and inode of the directory, and the file's name in it): a taker
// waits here for the one ahead of it, so that several threads of one process
// queue in order instead of polling the file against each other's holds
// (which a bounded wait would count as another process's). Keyed by name, not
// by file: a file removed or replaced while takers queue for it is not the
// lock any more, and whoever is next takes the file now at the name once the
// old one is let go, never while a taker of this process or another process
// still holds the old one.
// Released from whichever thread drops the lock.
struct InProcessQueue {
  std::mutex mutex;
  std::condition_variable freed;
  std::set<FileLock::QueuePlace> held;
};

InProcessQueue& in_process_queue() {
  static auto* queue = new InProcessQueue;  // never destroyed: locks may be dropped at exit
  return *queue;
}

// The name `path` stands for in the queue.
std::expected<FileLock::QueuePlace, common::IoError> queue_place(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(common::last_io_error());
  return FileLock::QueuePlace{st.st_dev, st.st_ino, path.filename().string()};
}

// How often a wait tries the lock again, and asks whether it was told to stop.
constexpr std::chrono::milliseconds kWaitStep{50};

// The signal this thread's command was told to stop by, 0 when none.
int stop_asked() { return t_stopped ? t_stopped() : 0; }

common::IoError stopped_error(int sig, std::string_view lock_failure_prefix, const std::filesystem::path* named) {
  return common::IoError::custom(
      std::errc::interrupted, std::string(lock_failure_prefix) + "stopped by signal " + std::to_string(sig) +
                                  (named != nullptr ? " before it took the lock " + named->string()
                                                    : std::string(" before it took a lock")));
}

// Takes the name's place in the queue: false when it stayed taken until
// `deadline`, the signal when told to stop meanwhile (asked every step, as
// the wait on another process is: a taker ahead of this one in the same
// process may hold the name for long).
std::expected<bool, int> enter_queue(const FileLock::QueuePlace& place, Deadline deadline) {
  auto& q = in_process_queue();
  std::unique_lock lock(q.mutex);
  const auto free = [&] { return !q.held.contains(place); };
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (!t_stopped) {
      if (deadline) {
        if (!q.freed.wait_until(lock, *deadline, free)) return false;
      } else {
        q.freed.wait(lock, free);
      }
      break;
    }
    const auto step_end = now + kWaitStep;
    if (q.freed.wait_until(lock, deadline ? std::min(*deadline, step_end) : step_end, free)) break;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
    lock.unlock();
    const int sig = stop_asked();
    lock.lock();
    if (sig != 0) return std::unexpected(sig);
  }
  q.held.insert(place);
  return true;
}

void leave_queue(const FileLock::QueuePlace& place) {
  auto& q = in_process_queue();
  {
    std::lock_guard lock(q.mutex);
    q.held.erase(place);
  }
  q.freed.notify_all();
}

}  // namespace

BoundedWaits::BoundedWaits(std::chrono::milliseconds limit, std::function<void(const std::filesystem::path&)> notice,
                           std::function<int()> stopped)
    : outer_(t_wait_limit),
      outer_notice_(std::move(t_wait_notice)),
      outer_stopped_(t_stopped),
      outer_ran_out_(std::move(t_ran_out)) {
  t_wait_limit = limit;
  t_wait_notice = std::move(notice);
  // An inner scope without its own keeps the outer one's: a stop asked for
  // still ends every wait of the command.
  if (stopped) t_stopped = std::move(stopped);
  t_ran_out.clear();
}

BoundedWaits::~BoundedWaits() {
  t_wait_limit = outer_;
  t_wait_notice = std::move(outer_notice_);
  t_stopped = std::move(outer_stopped_);
  t_ran_out = std::move(outer_ran_out_);
}

std::optional<std::chrono::milliseconds> BoundedWaits::current() { return t_wait_limit; }

common::IoError lock_file_refusal(const std::filesystem::path& path, common::IoError opened) {
  struct stat st {};
  if (opened.code != std::errc::too_many_symbolic_link_levels || ::lstat(path.c_str(), &st) != 0 ||
      !S_ISLNK(st.st_mode))
    return opened;
  return common::IoError::custom(std::errc::too_many_symbolic_link_levels,
                                 path.string() + " is a symbolic link; a lock file must be a regular file of its own");
}

std::string held_lock_text(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  const std::string waited =
      ms % 1000 == 0 ? std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds") : std::to_string(ms) + " ms";
  return path.string() + " stayed locked by another process for " + waited + " (find that process with `fuser -v " +
         path.string() + "`): let it finish, or end it, then try again.";
}

std::expected<FileLock, common::IoError> FileLock::acquire(const std::filesystem::path& path, mode_t mode,
                                                          std::string_view lock_failure_prefix) {
  const auto limit = t_wait_limit;
  // A zero limit waits for nobody, in this process or another.
  const auto queue_wait = limit ? (limit->count() == 0 ? *limit : std::max(kInProcessWait, *limit))
                                : std::chrono::milliseconds(0);
  const auto queue_deadline = limit ? Deadline(std::chrono::steady_clock::now() + queue_wait) : std::nullopt;
  const auto failed = [&](common::IoError e) {
    if (!lock_failure_prefix.empty()) e.message = std::string(lock_failure_prefix) + e.message;
    return std::unexpected(std::move(e));
  };
  // Opened first, so that what is no lock file is refused without waiting.
  auto opened = open_lock_file(path, mode);
  if (!opened) return std::unexpected(opened.error());
  FileLock held(*opened);
  auto place = queue_place(path);
  if (!place) return failed(place.error());
  // Other takers of this process first; the wait on other processes,
  // bounded by the thread's limit, starts once this one is next.
  const auto entered = enter_queue(*place, queue_deadline);
  if (!entered) return std::unexpected(stopped_error(entered.error(), lock_failure_prefix, &path));
  if (!*entered)
    return failed(common::IoError::custom(std::errc::resource_unavailable_try_again,
                                          path.string() + " stayed taken by other requests of this process for " +
                                              std::to_string(queue_wait.count()) + " ms: try again."));
  held.place_ = std::move(*place);
  // The file opened may have been removed or replaced while this queued; the
  // wait takes the one at the name once the old one is let go.
  const auto notice = t_wait_notice;
  // A lock this scope already waited its bound for is tried once more only.
  const bool ran_out_before = limit && t_ran_out.contains(path.string());
  bool churned = false;
  auto taken = lock_fd_within(
      held.fd_,
      limit ? Deadline(std::chrono::steady_clock::now() + (ran_out_before ? std::chrono::milliseconds(0) : *limit))
            : std::nullopt,
      [&] {
        if (notice) notice(path);
      },
      std::chrono::seconds(1), &path, mode, lock_failure_prefix, &churned);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) {
    t_ran_out.insert(path.string());
    // Nobody held it at the end: its name was removed or replaced again and
    // again (another program deleting in that folder), which no holder
    // named by `fuser` explains.
    if (churned)
      return std::unexpected(common::IoError::custom(
          std::errc::resource_unavailable_try_again,
          std::string(lock_failure_prefix) + path.string() +
              " was removed or replaced again and again while this waited for it (another program is deleting or "
              "replacing files in that folder): stop it, then try again."));
    return std::unexpected(common::IoError::custom(std::errc::resource_unavailable_try_again,
                                                   std::string(lock_failure_prefix) + held_lock_text(path, *limit)));
  }
  return held;
}

std::expected<FileLock, common::IoError> FileLock::acquire_directory(const std::filesystem::path& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(common::last_io_error());
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    common::IoError e = common::last_io_error();
    ::close(fd);
    return std::unexpected(e);
  }
  return FileLock(fd);
}

namespace {

// Takes an exclusive lock on `fd`, trying every 50 ms until `deadline` (none:
// as long as it takes): false when another still holds it then. `on_wait` is
// called once, when the lock has been found held for `notice_after`. With
// `named`, the lock is on the file at that name: a file found removed or
// replaced once it is locked (its holder let go) is let go, and the name's
// present file opened (as `open_lock_file` does, with `mode`) and tried at
// once, within the same deadline; its own lock would exclude nobody who opens
// the name afresh. While another still holds the old file, this waits for
// it. `fd` is its caller's to close, -1 when a reopening failed. A failing
// flock is reported with `lock_failure_prefix` before the system's text.
// `churned`, when given, tells at the deadline whether nobody was ever found
// holding it: its name was only removed or replaced again and again.
std::expected<bool, common::IoError> lock_fd_within(int& fd, Deadline deadline, const std::function<void()>& on_wait,
                                                    std::chrono::milliseconds notice_after,
                                                    const std::filesystem::path* named, mode_t mode,
                                                    std::string_view lock_failure_prefix, bool* churned) {
  const auto start = std::chrono::steady_clock::now();
  bool told = false;
  // A file replaced again right after its replacement was tried waits a step
  // (and meets the deadline) like a held one, so a name replaced without end
  // cannot keep this past its bound. After the step the file opened is stale,
  // so its replacement is tried at once again: a holder that keeps replacing
  // the file it holds is still found holding one.
  bool moved_last = false;
  bool seen_held = false;
  for (;;) {
    // Asked before every try: once told to stop, the command takes no lock.
    if (const int sig = stop_asked(); sig != 0) return std::unexpected(stopped_error(sig, lock_failure_prefix, named));
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!locked && errno == EINTR) continue;
    if (!locked && errno != EWOULDBLOCK) {
      common::IoError e = common::last_io_error();
      e.message = std::string(lock_failure_prefix) + e.message;
      return std::unexpected(std::move(e));
    }
    // Only a file this one could lock is left for the one at the name: its
    // holder in another process may still be writing under it, and whoever
    // takes the new file meanwhile would write beside it.
    if (locked && named != nullptr && !common::still_named(fd, *named)) {
      ::close(fd);
      fd = -1;
      auto reopened = open_lock_file(*named, mode);
      if (!reopened) return std::unexpected(reopened.error());
      fd = *reopened;
      if (!std::exchange(moved_last, true)) continue;
    } else if (locked) {
      return true;
    } else {
      moved_last = false;
      seen_held = true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (deadline && now >= *deadline) {
      if (churned != nullptr) *churned = !seen_held;
      return false;
    }
    if (!told && now - start >= notice_after) {
      if (on_wait) on_wait();
      told = true;
    }
    std::this_thread::sleep_for(
        deadline ? std::min<std::chrono::steady_clock::duration>(kWaitStep, *deadline - now) : kWaitStep);
    moved_last = false;
  }
}

}  // namespace

std::expected<std::optional<FileLock>, common::IoError> FileLock::acquire_directory_within(
    const std::filesystem::path& dir, std::chrono::milliseconds limit, const std::function<void()>& on_wait) {
  const int fd = common::retry_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(common::last_io_error());
  FileLock held(fd);
  auto taken = lock_fd_within(held.fd_, std::chrono::steady_clock::now() + limit, on_wait);
  if (!taken) return std::unexpected(taken.error());
  return *taken ? std::optional<FileLock>(std::move(held)) : std::nullopt;
}

std::expected<std::optional<FileLock>, common::IoError> FileLock::acquire_within(const std::filesystem::path& path,
                                                                               std::chrono::milliseconds limit,
                                                                               const std::function<void()>& on_wait,
                                                                               mode_t mode) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto opened = open_lock_file(path, mode);
  if (!opened) return std::unexpected(opened.error());
  FileLock held(*opened);
  auto taken = lock_fd_within(held.fd_, deadline, on_wait, {}, &path, mode);
  if (!taken) return std::unexpected(taken.error());
  return *taken ? std::optional<FileLock>(std::move(held)) : std::nullopt;
}

std::expected<FileLock, common::IoError> FileLock::try_acquire_shared(const std::filesystem::path& path,
                                                                      mode_t mode) {
  for (;;) {
    auto opened = open_lock_file(path, mode);
    if (!opened) return std::unexpected(opened.error());
    const int fd = *opened;
    while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      common::IoError e = common::last_io_error();
      ::close(fd);
      return std::unexpected(e);
    }
    if (common::still_named(fd, path)) return FileLock(fd);
    ::close(fd);
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  if (place_) leave_queue(*place_);
}

namespace {
std::atomic<std::uint64_t> g_held_counter{0};
}  // namespace

std::expected<HeldLockFile, common::IoError> HeldLockFile::create(const std::filesystem::path& path) {
  // A name no other writer of the directory uses.
  const std::filesystem::path tmp =
      path.parent_path() / (".owner-" + std::to_string(::getpid()) + "-" + std::to_string(g_held_counter++));
  auto opened = common::open_regular_file(tmp, O_RDWR | O_CREAT | O_EXCL);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  if (common::retry_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0 ||
      ::rename(tmp.c_str(), path.c_str()) != 0) {
    common::IoError e = common::last_io_error();
    ::unlink(tmp.c_str());
    ::close(fd);
    return std::unexpected(std::move(e));
  }
  return HeldLockFile(path, fd);
}

std::optional<HeldLockFile> HeldLockFile::take_if_unheld(const std::filesystem::path& path) {
  // Whatever else is found at the name (a FIFO, a directory, a link) is no
  // hold of anyone's: nothing to take over, and it never blocks the taker.
  auto opened = common::open_regular_file(path, O_RDONLY);
  if (!opened) return std::nullopt;
  const int fd = *opened;
  // A file removed since it was opened was taken over and acted on by
  // another already; its name may hold a new holder's file by now.
  if (common::retry_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0 || !common::still_named(fd, path)) {
    ::close(fd);
    return std::nullopt;
  }
  return HeldLockFile(path, fd);
}

HeldLockFile::HeldLockFile(HeldLockFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}

HeldLockFile::~HeldLockFile() {
  if (fd_ < 0) return;
  // Removed while still held, so no other process takes over a file that is
  // about to go.
  ::unlink(path_.c_str());
  ::close(fd_);
}

}  // namespace quillmere::host::file_lock

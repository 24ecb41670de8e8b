#include "host/atomic_file.hpp"

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdio.h>

#include "common/random.hpp"
#include "common/retry_eintr.hpp"

namespace quillmere::host::atomic_file {

namespace fs = std::filesystem;

namespace {

using common::retry_eintr;

std::atomic<PlacedObserver> g_placed{nullptr};

// The target is in place: whoever keeps what it read of it is told.
void placed(const fs::path& target) {
  if (PlacedObserver observer = g_placed.load(std::memory_order_acquire)) observer(target);
}

// The directory a target lives in. A path without a parent (the root, an empty
// path) and a bare file name both use the current directory. Trailing
// separators and trailing `.` components do not count as components.
fs::path target_dir(const fs::path& target) {
  fs::path p = target;
  while (!p.empty() && p != p.root_path() && (!p.has_filename() || p.filename() == ".")) p = p.parent_path();
  if (p.empty() || p == p.root_path()) return ".";
  fs::path parent = p.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p: an existing directory is fine; anything else at the path is an
// error carrying the operating system's code. New directories get `mode`
// (less the umask).
std::expected<void, IoError> create_dir_all(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  int err = errno;
  if (err != ENOENT) {
    if (is_dir(dir)) return {};
    return std::unexpected(IoError::from_errno(err));
  }
  fs::path parent = dir.parent_path();
  if (parent == dir) return std::unexpected(IoError::from_errno(err));
  if (auto r = create_dir_all(parent, mode); !r) return r;
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  err = errno;
  if (is_dir(dir)) return {};
  return std::unexpected(IoError::from_errno(err));
}

fs::path temp_path(const fs::path& dir) {
  return dir / (std::string(kTempPrefix) + std::to_string(::getpid()) + "-" + random_suffix());
}

// Creates the temporary file exclusively with mode 0600 (whatever the umask),
// or with 0666 less the umask, writes every byte and flushes it to disk.
// Returns the open descriptor.
std::expected<int, IoError> create_and_fill(const fs::path& tmp, std::string_view bytes,
                                            NewFileMode mode = NewFileMode::Private) {
  const mode_t create_bits = mode == NewFileMode::Private ? 0600 : 0666;
  const int fd =
      retry_eintr([&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_bits); });
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  auto fail = [&](IoError e) -> std::expected<int, IoError> {
    ::unlink(tmp.c_str());
    ::close(fd);
    return std::unexpected(std::move(e));
  };
  // Held until the descriptor closes, after the rename or link: a sweep
  // leaves a temporary alone while its writer lives.
  if (retry_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) return fail(IoError::from_errno(errno));
  if (mode == NewFileMode::Private && retry_eintr([&] { return ::fchmod(fd, 0600); }) != 0)
    return fail(IoError::from_errno(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno));
    }
    if (n == 0) return fail(IoError::custom(std::errc::io_error, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  if (retry_eintr([&] { return ::fsync(fd); }) != 0) return fail(IoError::from_errno(errno));
  return fd;
}

}  // namespace

std::expected<void, IoError> write_atomic(const fs::path& target, std::string_view bytes, NewFileMode new_mode) {
  auto r = write_atomic_if(target, bytes, nullptr, new_mode);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

namespace {

// A filled temporary beside `target` (mode 0600, or a new file's mode), the
// mode of the file it replaces, and whether a file is there now. The kept
// mode is given to the temporary only by `take_mode`, right before it is put
// in place: a writer killed earlier leaves a copy nobody else can read (the
// file it replaces may be readable by others and still hold secrets).
struct Temporary {
  fs::path dir, path;
  int fd = -1;
  bool replaces = false;
  std::optional<mode_t> kept_mode;
};

std::expected<Temporary, IoError> prepare_temporary(const fs::path& target, std::string_view bytes,
                                                    NewFileMode new_mode) {
  Temporary t;
  t.dir = target_dir(target);
  // Directories made for state are the owner's only, like the state itself.
  if (auto r = create_dir_all(t.dir, new_mode == NewFileMode::Private ? 0700 : 0777); !r)
    return std::unexpected(std::move(r.error()));
  t.path = temp_path(t.dir);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) t.kept_mode = st.st_mode & 07777;
  auto fd = create_and_fill(t.path, bytes, new_mode);
  if (!fd) return std::unexpected(fd.error());
  t.fd = *fd;
  t.replaces = t.kept_mode.has_value();
  return t;
}

// The replaced file's mode on the temporary, as the last step before it is
// put in place.
std::expected<void, IoError> take_mode(const Temporary& t) {
  if (t.kept_mode && retry_eintr([&] { return ::fchmod(t.fd, *t.kept_mode); }) != 0)
    return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace

std::expected<bool, IoError> write_atomic_if(const fs::path& target, std::string_view bytes,
                                             const std::function<bool()>& may_place, NewFileMode new_mode) {
  auto t = prepare_temporary(target, bytes, new_mode);
  if (!t) return std::unexpected(t.error());
  const auto give_up = [&](std::expected<bool, IoError> result) {
    ::unlink(t->path.c_str());
    ::close(t->fd);
    return result;
  };
  if (may_place && !may_place()) return give_up(false);
  if (auto m = take_mode(*t); !m) return give_up(std::unexpected(m.error()));
  if (::rename(t->path.c_str(), target.c_str()) != 0) return give_up(std::unexpected(IoError::from_errno(errno)));
  placed(target);
  ::close(t->fd);
  sync_parent_dir(t->dir);
  return true;
}

namespace {

std::mutex g_seam_mutex;
std::function<void(const fs::path&)> g_before_undo;

void before_undo_for_test(const fs::path& target) {
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(g_seam_mutex);
    hook = g_before_undo;
  }
  if (hook) hook(target);
}

// The inode a descriptor and a path name are the same file.
bool names_file(const fs::path& p, int fd) {
  struct stat at {}, held {};
  return ::lstat(p.c_str(), &at) == 0 && ::fstat(fd, &held) == 0 && at.st_dev == held.st_dev &&
         at.st_ino == held.st_ino;
}

bool rename_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// SIGINT, SIGTERM and SIGHUP held for the life of the guard, then delivered.
class StopSignalsHeld {
 public:
  StopSignalsHeld() {
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
    held_ = ::pthread_sigmask(SIG_BLOCK, &stops, &before_) == 0;
  }
  ~StopSignalsHeld() {
    if (held_) ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t before_{};
  bool held_ = false;
};

// The bytes of the regular file at `p`, opened without following a link or
// waiting on a FIFO, read up to `limit` and one byte more; nullopt when it
// cannot be read.
std::optional<std::string> read_regular(const fs::path& p, std::size_t limit = SIZE_MAX - 1) {
  const int fd = retry_eintr([&] { return ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return std::nullopt;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::string got;
  char buf[65536];
  while (ok && got.size() <= limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return got;
}

// Whether the file at `p` holds exactly `bytes`.
bool holds_bytes(const fs::path& p, std::string_view bytes) {
  const auto got = read_regular(p, bytes.size());
  return got && *got == bytes;
}

// Whether the regular file at `p` holds any byte: an empty one (a client
// caught between truncating its file and writing it) is no version of it.
bool holds_something(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// A copy of the regular file at `p`, owner-only, at a new temporary name in
// `dir`; nullopt when it cannot be read or written, or holds nothing.
std::optional<fs::path> private_copy(const fs::path& p, const fs::path& dir) {
  const auto bytes = read_regular(p);
  if (!bytes || bytes->empty()) return std::nullopt;
  const fs::path copy = temp_path(dir);
  auto fd = create_and_fill(copy, *bytes, NewFileMode::Private);
  if (!fd) return std::nullopt;
  ::close(*fd);
  return copy;
}

}  // namespace

std::expected<bool, IoError> write_atomic_exchange_if(
    const fs::path& target, std::string_view bytes,
    const std::function<bool(const std::optional<fs::path>& current)>& is_what_was_read, NewFileMode new_mode,
    std::vector<fs::path>* kept_after_undo) {
  auto t = prepare_temporary(target, bytes, new_mode);
  if (!t) return std::unexpected(t.error());
  const fs::path& tmp = t->path;
  const auto give_up = [&](std::expected<bool, IoError> result) {
    ::unlink(tmp.c_str());
    ::close(t->fd);
    return result;
  };
  const auto done = [&] {
    ::close(t->fd);
    sync_parent_dir(t->dir);
  };
  bool there = t->replaces;
  // Asked first of the file in place, before anything moves: a client that
  // replaced its file since the caller read it is refused without our new
  // file ever standing at its name. An exchange that is undone still leaves
  // our file in place for a moment, and a client that reads its file in
  // that moment and writes it back would drop its own newer entry with it.
  // The check after the exchange stays: it alone covers the instant between
  // this look and the exchange. The temporary takes the file's mode only
  // after this look, which reads the file.
  if (there && !is_what_was_read(target)) return give_up(false);
  if (auto m = take_mode(*t); !m) return give_up(std::unexpected(m.error()));
  if (there) {
    const StopSignalsHeld stops;
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
      // `tmp` now names what was in place a moment ago.
      if (is_what_was_read(tmp)) {
        ::unlink(tmp.c_str());
        placed(target);
        done();
        return true;
      }
      // Changed in the instant between the look and the exchange: that file
      // goes back. Our file stood at the name meanwhile, and a client that
      // read it then may write back from it, dropping what the file it had
      // just written holds: a copy of that file is kept for the caller.
      std::vector<fs::path> kept;
      struct stat displaced {};
      const bool displaced_known = ::lstat(tmp.c_str(), &displaced) == 0;
      bool displaced_copied = false;
      if (kept_after_undo != nullptr)
        if (auto copy = private_copy(tmp, t->dir)) kept.push_back(*copy), displaced_copied = true;
      // The file the other program wrote, left at `tmp`, is kept (owner-only)
      // unless it holds nothing or a copy of it is kept already.
      const auto keep_at_tmp = [&](bool copied) {
        if (copied || kept_after_undo == nullptr || !holds_something(tmp)) {
          ::unlink(tmp.c_str());
          return;
        }
        const int fd = retry_eintr([&] { return ::open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
        if (fd >= 0) {
          retry_eintr([&] { return ::fchmod(fd, 0600); });
          ::close(fd);
        }
        kept.push_back(tmp);
      };
      const auto finish = [&] {
        if (kept_after_undo != nullptr) *kept_after_undo = std::move(kept);
        done();
        return false;
      };
      // The other program may have renamed a newer file over ours already:
      // that one stays, and the file the exchange swapped out is never put
      // over it (a client reading its file then would take up the older one
      // and write back from it, dropping its newer write).
      if (!names_file(target, t->fd)) {
        keep_at_tmp(displaced_copied);
        return finish();
      }
      before_undo_for_test(target);
      if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        const IoError e = IoError::from_errno(errno);
        ::rename(tmp.c_str(), target.c_str());
        for (const auto& copy : kept) ::unlink(copy.c_str());
        done();
        return std::unexpected(e);
      }
      if (!names_file(tmp, t->fd)) {
        // Renamed over ours in the instant between that look and the undo:
        // that newer file is what came back out, and the one put back stood
        // at the name for a moment, where the other program may have read it
        // and be writing back from it without its newer write. A copy of the
        // newer file is kept before it goes back in place.
        bool newer_copied = false;
        if (kept_after_undo != nullptr)
          if (auto copy = private_copy(tmp, t->dir)) kept.push_back(*copy), newer_copied = true;
        if (kept_after_undo != nullptr &&
            ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
          struct stat out {};
          const bool earlier = displaced_known && ::lstat(tmp.c_str(), &out) == 0 &&
                               out.st_dev == displaced.st_dev && out.st_ino == displaced.st_ino;
          if (!earlier) {
            // Not the file put back a moment ago: the other program wrote a
            // newer one still. It goes back in place; what it replaced is kept.
            (void)::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
            keep_at_tmp(newer_copied);
          } else {
            keep_at_tmp(displaced_copied);
          }
        } else {
          ::rename(tmp.c_str(), target.c_str());
        }
      } else if (kept_after_undo != nullptr && !holds_bytes(tmp, bytes) && holds_something(tmp)) {
        // Written into in place after the exchange: that write is kept.
        retry_eintr([&] { return ::fchmod(t->fd, 0600); });
        kept.push_back(tmp);
      } else {
        ::unlink(tmp.c_str());
      }
      return finish();
    }
    const int err = errno;
    if (err != ENOENT && !rename_unsupported(err)) return give_up(std::unexpected(IoError::from_errno(err)));
    if (err == ENOENT) there = false;  // removed since the stat: placed as a new file below
  }
  if (!there) {
    if (!is_what_was_read(std::nullopt)) return give_up(false);
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      placed(target);
      done();
      return true;
    }
    const int err = errno;
    if (err == EEXIST) return give_up(false);
    if (!rename_unsupported(err)) return give_up(std::unexpected(IoError::from_errno(err)));
  }
  // No exchange on this file system: the last check, then the rename.
  struct stat now {};
  const bool is_there = ::stat(target.c_str(), &now) == 0;
  if (!is_what_was_read(is_there ? std::optional<fs::path>(target) : std::nullopt)) return give_up(false);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return give_up(std::unexpected(IoError::from_errno(errno)));
  placed(target);
  done();
  return true;
}

std::expected<void, IoError> write_new_atomic(const fs::path& target, std::string_view bytes) {
  auto r = write_new_atomic_first_free([&](int) { return target; }, 1, bytes);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<fs::path, IoError> write_new_atomic_first_free(const std::function<fs::path(int)>& name, int attempts,
                                                             std::string_view bytes, mode_t mode) {
  const fs::path first = name(0);
  const fs::path dir = target_dir(first);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(IoError::custom(std::errc::not_a_directory, "destination parent is not a directory"));
  const fs::path tmp = temp_path(dir);

  auto fd = create_and_fill(tmp, bytes);
  if (!fd) return std::unexpected(fd.error());
  const auto finish = [&](std::expected<fs::path, IoError> result) {
    ::unlink(tmp.c_str());
    ::close(*fd);
    return result;
  };
  // The bits go on before the file has its name: it is never seen whole
  // under it with other bits than its own.
  if ((mode & 07777) != 0600 && retry_eintr([&] { return ::fchmod(*fd, mode & 07777); }) != 0)
    return finish(std::unexpected(IoError::from_errno(errno)));
  for (int n = 0; n < attempts; ++n) {
    const fs::path candidate = n == 0 ? first : name(n);
    if (::link(tmp.c_str(), candidate.c_str()) == 0) {
      auto taken = finish(candidate);
      placed(candidate);
      sync_parent_dir(dir);
      return taken;
    }
    if (errno != EEXIST) return finish(std::unexpected(IoError::from_errno(errno)));
  }
  return finish(std::unexpected(IoError::from_errno(EEXIST)));
}

void observe_placed(PlacedObserver observer) { g_placed.store(observer, std::memory_order_release); }

std::string random_suffix() {
  unsigned char buf[8];
  const bool filled = common::fill_random(buf, sizeof buf).has_value();
  if (!filled) {
    // No entropy: the clock's sub-second nanoseconds and the process id, both
    // little-endian, still differ between processes and between most calls.
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    std::uint32_t nanos = 0;
    if (since_epoch.count() >= 0)
      nanos = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() %
                                         1'000'000'000);
    const auto pid = static_cast<std::uint32_t>(::getpid());
    for (int i = 0; i < 4; ++i) {
      buf[i] = static_cast<unsigned char>(nanos >> (8 * i));
      buf[4 + i] = static_cast<unsigned char>(pid >> (8 * i));
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  for (unsigned char b : buf) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

namespace {

// Whether the file `st` is also named in the directory `dfd` by a name that
// is not a temporary's.
bool named_beside(int dfd, const char* temporary, const struct stat& st) {
  const int dup = ::openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return false;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return false;
  }
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == temporary || name.starts_with(kTempPrefix)) continue;
    struct stat other {};
    if (::fstatat(dfd, e->d_name, &other, AT_SYMLINK_NOFOLLOW) == 0 && other.st_dev == st.st_dev &&
        other.st_ino == st.st_ino) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Removes the temporaries directly in `dir` (regular files, never links,
// named with the prefix) that `stale` accepts and that no live writer holds.
template <typename Stale>
std::size_t sweep_temporaries(const fs::path& dir, Stale stale,
                              const std::function<bool(const fs::path&, int)>& before_removal = nullptr) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  const int dfd = ::dirfd(d);
  std::size_t removed = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(kTempPrefix)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!stale(name, st)) continue;
    // A file with another name too: a writer stopped between naming its new
    // file (a link) and removing the temporary name leaves the same file
    // under a name beside it, and only the temporary name goes. Any other
    // (a hard link made to a file elsewhere) is no temporary of ours: left
    // alone, its bits untouched.
    if (st.st_nlink != 1) {
      if (named_beside(dfd, e->d_name, st)) ::unlinkat(dfd, e->d_name, 0);
      continue;
    }
    const int fd = retry_eintr([&] { return ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0) continue;
    // Taken only when no writer holds it; the name must still be this file.
    struct stat held {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && held.st_ino == st.st_ino &&
        held.st_dev == st.st_dev && (!before_removal || before_removal(dir / e->d_name, fd)) &&
        ::unlinkat(dfd, e->d_name, 0) == 0)
      ++removed;
    ::close(fd);
  }
  ::closedir(d);
  return removed;
}

// The writer's process id in a temporary's name, `<prefix><pid>-<16 hex>`
// exactly; nothing for any other name.
std::optional<pid_t> temporary_writer(std::string_view name) {
  name.remove_prefix(kTempPrefix.size());
  const auto dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 9) return std::nullopt;
  const std::string_view pid = name.substr(0, dash), hex = name.substr(dash + 1);
  const auto is = [](std::string_view s, auto pred) {
    return std::all_of(s.begin(), s.end(), [&](char c) { return pred(static_cast<unsigned char>(c)); });
  };
  if (!is(pid, ::isdigit) || hex.size() != 16 || !is(hex, [](int c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  return static_cast<pid_t>(std::stol(std::string(pid)));
}

// Whether `pid` is a process of this user that is still running.
bool live_process_of_user(pid_t pid) {
  if (pid <= 0) return true;  // not a writer's id: left alone
  if (::kill(pid, 0) != 0) return errno != ESRCH && errno != EPERM;
  struct stat st {};
  const std::string proc = "/proc/" + std::to_string(pid);
  return ::stat(proc.c_str(), &st) != 0 || st.st_uid == ::geteuid();
}

}  // namespace

std::size_t sweep_stale_temporaries(const fs::path& dir, std::chrono::seconds min_age) {
  const auto cutoff = std::chrono::system_clock::now() - min_age;
  return sweep_temporaries(dir, [&](std::string_view, const struct stat& st) {
    const auto written = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return written <= cutoff;
  });
}

std::size_t sweep_orphaned_temporaries(const fs::path& dir,
                                       const std::function<bool(const fs::path&, int)>& before_removal) {
  return sweep_temporaries(
      dir,
      [](std::string_view name, const struct stat& st) {
        const auto writer = temporary_writer(name);
        return writer && st.st_uid == ::geteuid() && *writer != ::getpid() && !live_process_of_user(*writer);
      },
      before_removal);
}

void sync_parent_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  retry_eintr([&] { return ::fsync(fd); });
  ::close(fd);
}

namespace testing {
void set_before_undo(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(g_seam_mutex);
  g_before_undo = std::move(hook);
}
}  // namespace testing

}  // namespace quillmere::host::atomic_file

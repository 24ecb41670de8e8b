#include "host/change_watch.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/file_identity.hpp"
#include "host/atomic_file.hpp"
#include "host/change_watch_loop.hpp"

namespace quillmere::host::change_watch {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB |
                                IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF;
// A directory further up only matters by its names: writes to the files in
// it (a log in the home directory, say) are not asked for.
constexpr std::uint32_t kNamesMask = IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF |
                                     IN_MOVE_SELF;
// A watch that can no longer report: the watched object went away.
constexpr std::uint32_t kWatchGone = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
// A name that now stands for another object, or for none.
constexpr std::uint32_t kNameMoved = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// Paths past this many stay on a stat per look rather than grow the table.
constexpr std::size_t kMaxEntries = 4096;
constexpr std::int64_t kRetryNs = 1'000'000'000;
// A path is watched from its second look on: a command that reads a file
// once takes no inotify instance (there are 128 per user) for it.
constexpr std::uint32_t kLooksBeforeWatch = 1;

std::int64_t realtime_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t monotonic_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// File systems whose changes can be made by another machine or a user-space
// server, which inotify does not see.
bool remote_file_system(const char* path) {
  struct statfs sf {};
  if (::statfs(path, &sf) != 0) return errno != ENOENT;
  switch (static_cast<unsigned long>(sf.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x65735546UL:  // FUSE
    case V9FS_MAGIC:
    case CEPH_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC:
    case CODA_SUPER_MAGIC:
    case NCP_SUPER_MAGIC:
    case 0x7461636fUL:  // OCFS2
    case 0x01161970UL:  // GFS2
    case 0x19830326UL:  // OrangeFS
    case 0x0BD00BD0UL:  // Lustre
      return true;
    default: return false;
  }
}

}  // namespace

struct Watcher::Impl {
  struct Entry {
    std::string path;
    // Trusted: every change of the file shows as an event.
    bool trusted = false;
    bool rewatch = true;
    std::uint32_t looks = 0;
    std::int64_t retry_at_ns = 0;
    // Events seen for the file, and the count the kept identity covers.
    std::uint64_t events = 1;
    std::uint64_t covered = 0;
    bool has_kept = false;
    common::FileIdentity kept;
    std::vector<int> wds;
  };
  // What one watch reports for one entry: events whose name is `name` (a
  // directory on the way, or the file in its parent), or every event (the
  // file's own watch, empty `name`).
  struct Interest {
    Entry* entry;
    std::string name;
    bool leaf_name;  // `name` is the file's own name in its parent
  };

  // A loop that reads the queue whenever it is readable (read_on). Kept as
  // long as the watcher: the thread that ran it may still point at it.
  struct LoopReader {
    Impl* impl;
    asio::io_context* loop;
    std::atomic<bool> live{false};  // its wait is armed (or being armed again)
    std::weak_ptr<asio::posix::stream_descriptor> queue;  // used on the loop's thread only
  };

  std::mutex mu;
  int fd = -1;
  std::int64_t open_retry_at_ns = 0;
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries;
  std::unordered_map<int, std::vector<Interest>> by_wd;
  // Changes this process reported of its own (`changed`): a look that read
  // the queue before the latest one reads it again.
  std::uint64_t own_changes = 0;
  // own_changes when the queue was last read.
  std::uint64_t own_changes_at_read = 0;
  std::vector<std::unique_ptr<LoopReader>> loop_readers;
  std::atomic<std::uint64_t> stats{0};
  std::atomic<std::uint64_t> reads{0};
  alignas(struct inotify_event) char buf[16384];

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  // The instance, asked for again at most once a second while the system
  // refuses it (its per-user limit).
  void open_instance() {
    if (fd >= 0 || monotonic_ns() < open_retry_at_ns) return;
    fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) open_retry_at_ns = monotonic_ns() + kRetryNs;
  }

  // Every file is looked at again; after a lost queue, watched again too
  // (the notice that a watch went away may have been among the lost).
  void mark_all(bool rewatch) {
    for (auto& [key, e] : entries) {
      ++e->events;
      e->rewatch = e->rewatch || rewatch;
    }
  }

  void on_event(const struct inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      mark_all(true);
      return;
    }
    auto it = by_wd.find(ev.wd);
    if (it == by_wd.end()) return;
    const std::string_view name = ev.len ? std::string_view(ev.name) : std::string_view();
    for (const Interest& in : it->second) {
      Entry& e = *in.entry;
      if (ev.mask & kWatchGone) {
        ++e.events;
        e.rewatch = true;
      } else if (in.name.empty() || name.empty()) {
        // The file's own watch, or the watched directory itself (its
        // permissions, say): anything counts.
        ++e.events;
      } else if (name == in.name) {
        ++e.events;
        // A directory on the way or the file replaced: watch the new one.
        if (!in.leaf_name || (ev.mask & kNameMoved)) e.rewatch = true;
      }
    }
    if (ev.mask & IN_IGNORED) by_wd.erase(it);
  }

  // One non-blocking read. A read that may have left events in the queue
  // (the buffer could not take one more) says nothing of what is left, so
  // every file is looked at; the rest is read by the next look. A look
  // therefore costs one read however busy the watched directories are.
  void drain() {
    if (fd < 0) return;
    reads.fetch_add(1, std::memory_order_relaxed);
    own_changes_at_read = own_changes;
    ssize_t n;
    do {
      n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno != EAGAIN) mark_all(true);
      return;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      on_event(*ev);
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
    if (static_cast<std::size_t>(n) + sizeof(struct inotify_event) + NAME_MAX + 1 > sizeof buf) mark_all(false);
  }

  void forget_watches(Entry& e) {
    for (int wd : e.wds) {
      auto it = by_wd.find(wd);
      if (it == by_wd.end()) continue;
      std::erase_if(it->second, [&](const Interest& in) { return in.entry == &e; });
      if (it->second.empty()) {
        ::inotify_rm_watch(fd, wd);
        by_wd.erase(it);
      }
    }
    e.wds.clear();
  }

  // Masks only grow (IN_MASK_ADD): a directory can be one file's parent and
  // another's ancestor.
  int add(Entry& e, const std::string& path, std::uint32_t mask, std::string name, bool leaf_name) {
    const int wd = ::inotify_add_watch(fd, path.c_str(), mask | IN_DONT_FOLLOW | IN_MASK_ADD);
    if (wd < 0) return -1;
    by_wd[wd].push_back(Interest{&e, std::move(name), leaf_name});
    e.wds.push_back(wd);
    return wd;
  }

  // Watches every directory from the root down to the file's, then the file;
  // stops trusted at the first name that does not exist (its creation is an
  // event in the directory above), untrusted at anything it cannot vouch for.
  bool watch(Entry& e) {
    if (fd < 0) return false;
    const fs::path p(e.path);
    if (!p.is_absolute()) return false;
    std::vector<std::string> parts;
    for (const auto& part : p.relative_path()) {
      const std::string s = part.string();
      if (s.empty() || s == ".") continue;
      if (s == "..") return false;  // the kernel resolves it after any link: not this lexical path
      parts.push_back(s);
    }
    if (parts.empty()) return false;
    std::string dir = "/";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const bool leaf = i + 1 == parts.size();
      if (add(e, dir, (leaf ? kMask : kNamesMask) | IN_ONLYDIR, parts[i], leaf) < 0) return false;
      if (remote_file_system(dir.c_str())) return false;
      const std::string next = (dir == "/" ? dir : dir + "/") + parts[i];
      struct stat st {};
      if (::lstat(next.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
      if (S_ISLNK(st.st_mode)) return false;
      if (leaf) {
        if (add(e, next, kMask, std::string(), false) < 0) return errno == ENOENT;
        return !remote_file_system(next.c_str());
      }
      if (!S_ISDIR(st.st_mode)) return true;  // the path ends here: a change of this name is an event above
      dir = next;
    }
    return false;
  }

  Entry* entry_for(const std::string& key) {
    if (auto it = entries.find(key); it != entries.end()) return it->second.get();
    if (entries.size() >= kMaxEntries) return nullptr;
    auto e = std::make_unique<Entry>();
    e->path = key;
    Entry* raw = e.get();
    entries.emplace(key, std::move(e));
    return raw;
  }

  // The file (replaced, perhaps) and its directory (an entry added, renamed
  // or removed) are stat'ed at their next look, and watched again.
  void mark_changed(const fs::path& path) {
    std::lock_guard lock(mu);
    ++own_changes;
    if (auto it = entries.find(path.string()); it != entries.end()) {
      ++it->second->events;
      it->second->rewatch = true;
    }
    if (auto it = entries.find(path.parent_path().string()); it != entries.end()) ++it->second->events;
  }

  bool loop_reads_here() const;

  // Under the lock: the entry with its events read and its watch up to date.
  // `drained` is set once the queue was read for this look.
  Entry* prepare(const std::string& key, bool& drained) {
    Entry* e = entry_for(key);
    if (!e) return nullptr;
    if (e->looks <= kLooksBeforeWatch) ++e->looks;
    if (e->looks <= kLooksBeforeWatch) return e;
    if (!drained) {
      open_instance();
      drain();
      drained = true;
    }
    const bool retry = !e->trusted && monotonic_ns() >= e->retry_at_ns;
    if (e->rewatch || retry) {
      forget_watches(*e);
      e->rewatch = false;
      e->trusted = watch(*e);
      ++e->events;  // what was kept predates the new watches
      if (!e->trusted) {
        forget_watches(*e);
        e->retry_at_ns = monotonic_ns() + kRetryNs;
      }
    }
    return e;
  }
};

namespace {

// The loop this thread runs, when it reads a watcher's queue (read_on).
thread_local const Watcher::Impl::LoopReader* t_loop_reader = nullptr;

// Waits for the queue to be readable, reads it, and waits again. `armed`
// goes with the last handler: the wait is over when it is destroyed (an
// error, or the loop taken down with the wait pending).
void read_when_readable(std::shared_ptr<asio::posix::stream_descriptor> queue,
                        std::shared_ptr<Watcher::Impl::LoopReader> armed) {
  auto& q = *queue;
  q.async_wait(asio::posix::stream_descriptor::wait_read,
               [queue = std::move(queue), armed = std::move(armed)](const boost::system::error_code& ec) mutable {
                 if (ec) return;
                 {
                   std::lock_guard lock(armed->impl->mu);
                   armed->impl->drain();
                 }
                 read_when_readable(std::move(queue), std::move(armed));
               });
}

}  // namespace

// A loop whose wait is armed has read every event the kernel queued before
// the batch of readiness it is handling: the queue's readiness was reported
// with that batch or an earlier one, and ahead of what became ready after it
// (the kernel lists ready descriptors in the order they became so, and the
// loop runs their handlers in that order).
bool Watcher::Impl::loop_reads_here() const {
  const LoopReader* r = t_loop_reader;
  return r && r->impl == this && r->live.load(std::memory_order_acquire) &&
         r->loop->get_executor().running_in_this_thread();
}

struct LoopReading {
  static Watcher::Impl& of(Watcher& w) { return *w.impl_; }
};

bool read_on(const asio::any_io_executor& loop, Watcher& watcher) {
  const auto* executor = loop.target<asio::io_context::executor_type>();
  if (executor == nullptr) return false;
  asio::io_context* context = &executor->context();
  Watcher::Impl& impl = LoopReading::of(watcher);
  Watcher::Impl::LoopReader* reader = nullptr;
  int queue_fd = -1;
  {
    std::lock_guard lock(impl.mu);
    impl.open_instance();
    if (impl.fd < 0) return false;
    // A descriptor of the loop's own for the one queue: each loop waits on
    // it through its own epoll set.
    queue_fd = ::fcntl(impl.fd, F_DUPFD_CLOEXEC, 0);
    if (queue_fd < 0) return false;
    impl.loop_readers.push_back(std::make_unique<Watcher::Impl::LoopReader>());
    reader = impl.loop_readers.back().get();
    reader->impl = &impl;
    reader->loop = context;
  }
  asio::post(*context, [reader, queue_fd, context] {
    auto queue = std::make_shared<asio::posix::stream_descriptor>(*context);
    boost::system::error_code ec;
    queue->assign(queue_fd, ec);
    if (ec) {
      ::close(queue_fd);
      return;
    }
    // Shared by the handlers that follow one another; the last one takes
    // the reader off duty.
    std::shared_ptr<Watcher::Impl::LoopReader> armed(
        reader, [](Watcher::Impl::LoopReader* r) { r->live.store(false, std::memory_order_release); });
    reader->live.store(true, std::memory_order_release);
    reader->queue = queue;
    read_when_readable(std::move(queue), std::move(armed));
    t_loop_reader = reader;
  });
  return true;
}

void stop_reading(const asio::any_io_executor& loop, Watcher& watcher) {
  const auto* executor = loop.target<asio::io_context::executor_type>();
  if (executor == nullptr) return;
  asio::io_context* context = &executor->context();
  Watcher::Impl& impl = LoopReading::of(watcher);
  std::lock_guard lock(impl.mu);
  for (const auto& reader : impl.loop_readers)
    if (reader->loop == context)
      asio::post(*context, [r = reader.get()] {
        if (auto queue = r->queue.lock()) queue->close();
      });
}

namespace {

// The live watchers, told of this process's own changes.
struct Registry {
  std::mutex mu;
  std::vector<Watcher*> live;
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

Watcher::Watcher() : impl_(std::make_unique<Impl>()) {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.live.push_back(this);
  }
  // Whole-file writes report what they put in place.
  atomic_file::observe_placed(&change_watch::changed);
}

Watcher::~Watcher() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::erase(r.live, this);
}

Watcher& Watcher::shared() {
  static Watcher* w = new Watcher();
  return *w;
}

common::FileIdentity Watcher::identity(const fs::path& path) {
  common::FileIdentity out;
  look_into({&path, 1}, {&out, 1}, nullptr);
  return out;
}

std::vector<common::FileIdentity> Watcher::identities(std::span<const fs::path> paths) {
  return look_at(paths, nullptr);
}

std::vector<common::FileIdentity> Watcher::look_at(std::span<const fs::path> paths, Look* look) {
  std::vector<common::FileIdentity> out(paths.size());
  look_into(paths, out, look);
  return out;
}

void Watcher::look_into(std::span<const fs::path> paths, std::span<common::FileIdentity> out, Look* look) {
  // What a look keeps per path lives on the stack for the few paths a request
  // asks at once; only a longer list takes the heap.
  struct Slot {
    Impl::Entry* entry = nullptr;
    // The event count its stat will answer; 0 when it is not kept.
    std::uint64_t events = 0;
    bool stat = true;
  };
  constexpr std::size_t kOnStack = 8;
  std::array<Slot, kOnStack> few;
  std::vector<Slot> many;
  std::span<Slot> slots(few.data(), std::min(paths.size(), kOnStack));
  if (paths.size() > kOnStack) {
    many.resize(paths.size());
    slots = many;
  }
  {
    std::lock_guard lock(impl_->mu);
    // On a loop that reads the queue when it is readable, what was queued
    // before the request reached it is read already: the queue is read again
    // only after a change of this process's own, whose report the loop may
    // not have read yet. Elsewhere a look reads it once, and again after a
    // change of this process's own, which may concern a path it looks at now.
    bool drained = impl_->loop_reads_here() ? impl_->own_changes_at_read == impl_->own_changes
                                            : look && look->read_ && look->changes_at_read_ == impl_->own_changes;
    std::int64_t now = 0;  // read once, when a kept identity needs it
    for (std::size_t i = 0; i < paths.size(); ++i) {
      Impl::Entry* e = impl_->prepare(paths[i].native(), drained);
      slots[i].entry = e;
      if (!e || !e->trusted) continue;
      if (e->has_kept && e->covered == e->events) {
        out[i] = e->kept;
        if (out[i].present()) {
          if (now == 0) now = realtime_ns();
          out[i].settled = now - out[i].mtime_ns >= common::kFileSettleNs;
        }
        slots[i].stat = false;
      } else {
        slots[i].events = e->events;
      }
    }
    if (look && drained) {
      look->read_ = true;
      look->changes_at_read_ = impl_->own_changes;
    }
  }
  // The stats come after the events they answer were read: a change after
  // them is an event that the next look reads.
  bool keep = false;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!slots[i].stat) continue;
    impl_->stats.fetch_add(1, std::memory_order_relaxed);
    out[i] = common::file_identity(paths[i]);
    keep = keep || (slots[i].events && out[i].state != common::FileIdentity::State::unknown);
  }
  if (!keep) return;
  std::lock_guard lock(impl_->mu);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    Impl::Entry* e = slots[i].entry;
    if (!slots[i].stat || !e || !slots[i].events || out[i].state == common::FileIdentity::State::unknown) continue;
    // Entries live as long as the watcher; a later stat's answer is never
    // replaced by an earlier one.
    if (e->trusted && slots[i].events >= e->covered) {
      e->covered = slots[i].events;
      e->kept = out[i];
      e->has_kept = true;
    }
  }
}

bool Watcher::watched(const fs::path& path) {
  std::lock_guard lock(impl_->mu);
  bool drained = false;
  Impl::Entry* e = impl_->prepare(path.native(), drained);
  return e && e->trusted;
}

void Watcher::changed(const fs::path& path) { impl_->mark_changed(path); }

std::uint64_t Watcher::stats_made() const { return impl_->stats.load(std::memory_order_relaxed); }
std::uint64_t Watcher::reads_made() const { return impl_->reads.load(std::memory_order_relaxed); }

common::FileIdentity Look::identity(const fs::path& path) {
  common::FileIdentity out;
  watcher_->look_into({&path, 1}, {&out, 1}, this);
  return out;
}

std::vector<common::FileIdentity> Look::identities(std::span<const fs::path> paths) {
  return watcher_->look_at(paths, this);
}

common::FileIdentity file_identity(const fs::path& path) { return Watcher::shared().identity(path); }

std::vector<common::FileIdentity> file_identities(std::span<const fs::path> paths) {
  return Watcher::shared().identities(paths);
}

void changed(const fs::path& path) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (Watcher* w : r.live) w->changed(path);
}

}  // namespace quillmere::host::change_watch

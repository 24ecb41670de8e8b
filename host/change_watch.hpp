#pragma once
// When to look at a file again. Caches that keep what they read from a file
// compare its identity (device, inode, times, size: common/file_identity)
// with the one they read it under; asking for that identity used to cost a
// stat(2) per look, several per tool call. A watcher answers it from the
// identity it last took as long as the kernel reports no change, and stats
// the file only after one.
//
// How it knows: one inotify instance watches every directory on the way to
// each file (changes of a name on the path: created, renamed, removed,
// permissions) and the file itself (writes through any of its names). A
// look drains the queued events with one non-blocking read; an event that
// concerns a file, a lost queue (overflow) or a watch that went away marks
// the file for a fresh stat, which then stands until the next event. The
// kernel queues an event during the call that changes the file, so a look
// made after an edit returned sees it. The read and the marking are done
// under one lock, so two threads looking at once never see "nothing" while
// the other holds the events it consumed.
//
// The identity comparison stays the caller's authority (this only saves the
// stat when nothing happened), and every path whose watch cannot be trusted
// is stat'ed at every look as before: a symbolic link as the file or as any
// directory on its way, a network or user-space file system, an inotify
// instance or watch the system refuses (limits). Such a path tries to be
// watched again at most once a second. A directory on the way that does not
// exist yet is no reason to stat: its creation is an event in its parent.
// A path is watched from its second look on, so that a command that reads a
// file once takes none of the user's few inotify instances for it.
//
// One request, one read: a `Look` stands for everything a request (a tool
// call, a list) asks of the files it depends on. It reads the queue at its
// first identity and answers the later ones from what that read said, so a
// call that consults the profile, the recall state, approval.toml, the
// overlay and the configured marker costs one read, not one per file. An edit
// completed before the request arrived is in the queue by then and is seen;
// one made by another process while the request runs is seen by the next
// request. This process's own changes are never left to the queue: a writer
// tells the watchers (`changed`; every whole-file write through
// host/atomic_file does so by itself), which marks the path and its directory
// for a fresh stat and makes every look under way read the queue again before
// it answers next. The identity comparison stays the caches' authority.
//
// Read by the loop (host/change_watch_loop.hpp): a server's event loops each
// wait for the queue to be readable and read it then, instead of a request
// reading it to find it empty. A request that reaches such a loop (its bytes
// reported ready by the loop's epoll set) has every event queued before it
// read already, since the kernel reports the queue ready ahead of what
// became ready after it; its looks read nothing and stat nothing while
// nothing changed. A change of this process's own still has the next look
// read the queue once (its report may not have been read yet), and a look
// on any other thread (a pool, a command, a test) reads the queue as above.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace quillmere::common {
struct FileIdentity;
}

namespace quillmere::host::change_watch {

class Look;

class Watcher {
 public:
  struct Impl;  // defined in change_watch.cpp

  Watcher();
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // The process's watcher (never destroyed).
  static Watcher& shared();

  // What common::file_identity(path) would say now, without a stat when no
  // change was reported since the last one. A kept identity's `settled` is
  // worked out again against the clock, as a fresh stat's would be.
  common::FileIdentity identity(const std::filesystem::path& path);
  // The same for several paths from one read of the queue: what a request
  // needs of several files costs one read, not one per file.
  std::vector<common::FileIdentity> identities(std::span<const std::filesystem::path> paths);

  // Whether `path` is watched now (false: each look stats it).
  bool watched(const std::filesystem::path& path);

  // This process wrote, replaced or removed `path`: the next look at it, or
  // at its directory, stats again, a look already under way included.
  void changed(const std::filesystem::path& path);

  // The stats and the reads of the queue this watcher made, for tests.
  std::uint64_t stats_made() const;
  std::uint64_t reads_made() const;

 private:
  friend class Look;
  friend struct LoopReading;
  std::vector<common::FileIdentity> look_at(std::span<const std::filesystem::path> paths, Look* look);
  // The same into `out` (as long as `paths`), without an allocation for a
  // few paths.
  void look_into(std::span<const std::filesystem::path> paths, std::span<common::FileIdentity> out, Look* look);

  std::unique_ptr<Impl> impl_;
};

// One request's look at its files (see above). Cheap to make: nothing is read
// before the first identity. Used by one request at a time (a coroutine may
// carry it across threads); never shared between requests, since it must not
// outlive the request whose arrival bounds what it may have missed.
class Look {
 public:
  explicit Look(Watcher& watcher = Watcher::shared()) : watcher_(&watcher) {}
  Look(const Look&) = delete;
  Look& operator=(const Look&) = delete;

  common::FileIdentity identity(const std::filesystem::path& path);
  std::vector<common::FileIdentity> identities(std::span<const std::filesystem::path> paths);

 private:
  friend class Watcher;
  Watcher* watcher_;
  bool read_ = false;            // the queue was read for this look
  std::uint64_t changes_at_read_ = 0;  // the watcher's count of own changes then
};

// Watcher::shared().identity(path).
common::FileIdentity file_identity(const std::filesystem::path& path);
// Watcher::shared().identities(paths).
std::vector<common::FileIdentity> file_identities(std::span<const std::filesystem::path> paths);
// Every watcher of this process: `path` was written, replaced or removed by
// this process (Watcher::changed).
void changed(const std::filesystem::path& path);

}  // namespace quillmere::host::change_watch

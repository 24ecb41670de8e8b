#pragma once
// Spawn attributes of a child the host runs under a time limit: a process
// group of its own, so that killing the group also ends whatever the child
// started; no blocked signals; SIGPIPE back at its default action.
#include <signal.h>
#include <spawn.h>

namespace quillmere::host {

class GroupSpawnAttr {
 public:
  GroupSpawnAttr() {
    posix_spawnattr_init(&attr_);
    posix_spawnattr_setpgroup(&attr_, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~GroupSpawnAttr() { posix_spawnattr_destroy(&attr_); }
  GroupSpawnAttr(const GroupSpawnAttr&) = delete;
  GroupSpawnAttr& operator=(const GroupSpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace quillmere::host

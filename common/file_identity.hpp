#pragma once
// What one stat(2) says of a path, for caches that keep what they read from a
// file and re-read it only when the file changed: its device, inode,
// modification and change times and size, or that it is absent.
//
// A file rewritten in place within one tick of the file system's clock keeps
// its times, so an identity is trusted only once the file has been quiet for
// a while (`settled`: its modification time is some seconds old): an identity
// taken too soon after the last change never matches, and the caller re-reads
// until the file has settled. Take the
// identity BEFORE reading the file, so a change racing the read shows up as a
// different identity next time rather than hiding behind the new one.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <filesystem>

namespace quillmere::common {

struct FileIdentity {
  enum class State : std::uint8_t { absent, present, unknown };
  State state = State::unknown;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::uint64_t size = 0;
  // Whether a later change is sure to show in a later identity.
  bool settled = false;

  bool present() const { return state == State::present; }
  bool absent() const { return state == State::absent; }

  // The fields stat reports agree (settledness aside).
  bool same_as(const FileIdentity& o) const {
    return state == o.state && dev == o.dev && ino == o.ino && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns &&
           size == o.size;
  }
};

// How long a file must have been left alone before its identity is trusted:
// well above any file system's timestamp granularity.
inline constexpr std::int64_t kFileSettleNs = 2'000'000'000;

// The identity of `path` now (symbolic links followed; a dangling link is
// absent). A stat failure other than ENOENT is `unknown`, which never matches
// anything.
inline FileIdentity file_identity(const std::filesystem::path& path) {
  FileIdentity id;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only "no such file" is an absence: a path through something that is not
    // a directory, or one that cannot be searched, is for the reader to refuse.
    id.state = errno == ENOENT ? FileIdentity::State::absent : FileIdentity::State::unknown;
    // An absence is final: the file's appearance is a change of state.
    id.settled = id.state == FileIdentity::State::absent;
    return id;
  }
  id.state = FileIdentity::State::present;
  id.dev = static_cast<std::uint64_t>(st.st_dev);
  id.ino = static_cast<std::uint64_t>(st.st_ino);
  id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  id.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  id.size = static_cast<std::uint64_t>(st.st_size);
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  id.settled = now_ns - id.mtime_ns >= kFileSettleNs;
  return id;
}

// Whether what was read under `cached` still stands for the file whose
// identity is `now`: both agree and the cached one had settled.
inline bool file_unchanged(const FileIdentity& cached, const FileIdentity& now) {
  return cached.settled && cached.state != FileIdentity::State::unknown && cached.same_as(now);
}

}  // namespace quillmere::common

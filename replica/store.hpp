#pragma once
// The plugins' replica stores: `<dir>/replica/<plugin>.db` with its SQLite
// side files, and the lifetime lock `<store>.lock` that a plugin holds (an
// exclusive flock) for as long as it has the store open. The host never opens
// a store as a database; it lists stores and deletes them under their locks.
#include <array>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quillmere::replica {

// `<config_dir>/replica/<plugin>.db`; the id is not checked here.
std::filesystem::path store_path(const std::filesystem::path& config_dir, std::string_view plugin);
// The store file set: the store, then `-wal`, `-shm` and `-journal`.
std::array<std::filesystem::path, 4> store_files(const std::filesystem::path& store);
// `<store>.lock`.
std::filesystem::path store_lock_path(const std::filesystem::path& store);

// An open file descriptor, closed (and unlocked) on destruction.
class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(int fd) : fd_(fd) {}
  LockFile(LockFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  LockFile& operator=(LockFile&& o) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens the store's lock file for reading and writing, ready to be locked:
// the parent directory is created when missing and set to 0700, the file is
// created with 0600 (never truncated) and set back to 0600. Takes no lock.
std::expected<LockFile, common::IoError> open_store_lock(const std::filesystem::path& store);

// Unlinks the store file set in order; absent paths are skipped, and the
// first other failure ends it (later paths are not attempted).
std::expected<void, common::IoError> purge_store(const std::filesystem::path& store);

// How many paths of the store file set exist now (following links).
std::size_t existing_store_files(const std::filesystem::path& store);

// The lifetime locks of several stores, all held until destruction, which
// unlocks and closes every one of them on every path.
class HeldStoreLocks {
 public:
  HeldStoreLocks() = default;
  HeldStoreLocks(HeldStoreLocks&&) = default;
  HeldStoreLocks& operator=(HeldStoreLocks&&) = default;
  void add(LockFile lock) { locks_.push_back(std::move(lock)); }
  std::size_t size() const { return locks_.size(); }

 private:
  std::vector<LockFile> locks_;
};

struct StoreLockFailure {
  std::filesystem::path store;  // the store whose lock could not be taken
  bool held_elsewhere = false;  // the lock would block: the store is in use
  common::IoError error;        // otherwise: why it could not be acquired
};

// Takes every store's lifetime lock without waiting, in order. At the first
// one that cannot be taken, every lock already taken is released and the
// failure comes back; nothing is deleted either way.
std::expected<HeldStoreLocks, StoreLockFailure> lock_stores(const std::vector<std::filesystem::path>& stores);

}  // namespace quillmere::replica

// The replica stores on disk: the lifetime lock file's placement and modes,
// deleting a store's file set, and taking every lock before any deletion.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "replica/store.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace rs = quillmere::replica;
using quillmere::test::give_tree_to_nobody;
using quillmere::test::mode_of;
using quillmere::test::run_unprivileged;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// An exclusive flock on `path` through a file description of its own, as a
// plugin holds its store's lock.
struct Holder {
  int fd;
  explicit Holder(const fs::path& path) : fd(::open(path.c_str(), O_RDWR | O_CREAT, 0600)) {
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  ~Holder() { ::close(fd); }
};

TEST(ReplicaStore, LockFileIsCreatedAndKeptOwnerOnly) {
  TempDir dir;
  const fs::path store = rs::store_path(dir.path(), "psa");
  EXPECT_EQ(store, dir / "replica" / "psa.db");
  {
    auto lock = rs::open_store_lock(store);
    ASSERT_TRUE(lock) << lock.error().text();
  }
  EXPECT_EQ(mode_of(dir / "replica"), 0700u);
  EXPECT_EQ(mode_of(dir / "replica" / "psa.db.lock"), 0600u);
  // Loosened modes are tightened again; the lock file's content is never truncated.
  fs::permissions(dir / "replica", fs::perms(0755));
  write_file(dir / "replica" / "psa.db.lock", "keep");
  fs::permissions(dir / "replica" / "psa.db.lock", fs::perms(0644));
  ASSERT_TRUE(rs::open_store_lock(store));
  EXPECT_EQ(mode_of(dir / "replica"), 0700u);
  EXPECT_EQ(mode_of(dir / "replica" / "psa.db.lock"), 0600u);
  EXPECT_EQ(quillmere::test::read_file(dir / "replica" / "psa.db.lock"), "keep");
  // A file where the directory belongs is the error.
  TempDir other;
  write_file(other / "replica", "");
  EXPECT_FALSE(rs::open_store_lock(rs::store_path(other.path(), "psa")));
}

TEST(ReplicaStore, PurgeDeletesTheFileSetAndStopsAtTheFirstFailure) {
  TempDir dir;
  const fs::path store = rs::store_path(dir.path(), "psa");
  struct Case {
    std::vector<std::string> present;
    std::size_t counted;
  };
  const Case cases[] = {{{}, 0}, {{"psa.db-wal"}, 1}, {{"psa.db", "psa.db-wal", "psa.db-shm", "psa.db-journal"}, 4}};
  for (const auto& c : cases) {
    for (const auto& name : c.present) write_file(dir / "replica" / name, "x");
    write_file(dir / "replica" / "psa.db.lock", "");
    write_file(dir / "replica" / "psa2.db", "x");
    EXPECT_EQ(rs::existing_store_files(store), c.counted);
    ASSERT_TRUE(rs::purge_store(store));
    EXPECT_EQ(rs::existing_store_files(store), 0u);
    EXPECT_TRUE(fs::exists(dir / "replica" / "psa.db.lock"));
    EXPECT_TRUE(fs::exists(dir / "replica" / "psa2.db"));
  }
  // psa.db is a directory: nothing after it is attempted.
  fs::create_directories(dir / "replica" / "psa.db" / "inner");
  for (const char* side : {"psa.db-wal", "psa.db-shm", "psa.db-journal"}) write_file(dir / "replica" / side, "x");
  EXPECT_FALSE(rs::purge_store(store));
  for (const char* side : {"psa.db-wal", "psa.db-shm", "psa.db-journal"}) EXPECT_TRUE(fs::exists(dir / "replica" / side));
}

TEST(ReplicaStore, LocksAreAllOrNothing) {
  TempDir dir;
  const std::vector<fs::path> stores{rs::store_path(dir.path(), "psa"), rs::store_path(dir.path(), "rmm")};
  {
    auto held = rs::lock_stores(stores);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->size(), 2u);
    // While they are held, a second purge is refused as "in use".
    auto second = rs::lock_stores({stores[1]});
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().held_elsewhere);
  }
  {
    Holder plugin(dir / "replica" / "rmm.db.lock");
    auto refused = rs::lock_stores(stores);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().held_elsewhere);
    EXPECT_EQ(refused.error().store, stores[1]);
    // The psa lock taken first was released with the refusal.
    Holder psa(dir / "replica" / "psa.db.lock");
  }
  // Released after use: a plugin can take both again.
  Holder psa(dir / "replica" / "psa.db.lock");
  Holder rmm(dir / "replica" / "rmm.db.lock");
}

// A lock file this process cannot open is not taken for a lock another
// process holds. (Root opens any file: the check runs as nobody.)
TEST(ReplicaStore, ALockThatCannotBeOpenedIsNotInUse) {
  TempDir dir;
  write_file(dir / "replica" / "psa.db.lock", "");
  give_tree_to_nobody(dir.path());
  fs::permissions(dir / "replica" / "psa.db.lock", fs::perms::none);
  fs::permissions(dir / "replica", fs::perms::owner_read | fs::perms::owner_exec);
  const int status = run_unprivileged([&] {
    auto r = rs::lock_stores({rs::store_path(dir.path(), "psa")});
    return !r && !r.error().held_elsewhere;
  });
  fs::permissions(dir / "replica", fs::perms::owner_all);
  EXPECT_EQ(status, 0) << "the lock was taken, or reported as held elsewhere";
}

}  // namespace

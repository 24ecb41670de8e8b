// The bounded lock wait of one process's takers of a lock file: they queue
// among themselves, and only another process's hold counts against the bound.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/file_lock.hpp"
#include "tests/support/tempdir.hpp"

namespace fl = quillmere::host::file_lock;
using namespace std::chrono_literals;

// Many takers of one process, each holding the file a while, together far
// past the bound: all get it in turn (none is refused as if another process
// held it), one at a time.
TEST(FileLockQueue, TakersOfOneProcessQueueWithoutSpendingTheBound) {
  quillmere::test::TempDir tmp;
  const auto path = tmp.path() / "store.lock";
  constexpr int kTakers = 8;
  std::atomic<int> inside{0}, overlapped{0}, refused{0};
  std::vector<std::thread> takers;
  for (int i = 0; i < kTakers; ++i)
    takers.emplace_back([&] {
      const fl::BoundedWaits bounded(300ms);
      auto held = fl::FileLock::acquire(path);
      if (!held) {
        ++refused;
        return;
      }
      if (++inside > 1) ++overlapped;
      std::this_thread::sleep_for(100ms);  // a slow write under the lock
      --inside;
    });
  for (auto& t : takers) t.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(overlapped.load(), 0);
}

// Another process's hold still refuses a bounded taker, with the text that
// names the file and how to find its holder; a zero bound waits for no one,
// in this process either.
TEST(FileLockQueue, AnotherProcesssHoldStillRefusesWithinTheBound) {
  quillmere::test::TempDir tmp;
  const auto path = tmp.path() / "store.lock";
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    char c;
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  {
    const fl::BoundedWaits bounded(200ms);
    auto held = fl::FileLock::acquire(path);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().code, std::errc::resource_unavailable_try_again);
    EXPECT_NE(held.error().text().find("stayed locked by another process"), std::string::npos) << held.error().text();
    EXPECT_NE(held.error().text().find("fuser -v"), std::string::npos);
  }
  (void)!::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  auto mine = fl::FileLock::acquire(path);
  ASSERT_TRUE(mine);
  std::thread([&] {
    const fl::BoundedWaits no_wait(0ms);
    auto other = fl::FileLock::acquire(path);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code, std::errc::resource_unavailable_try_again);
    EXPECT_EQ(other.error().text().find("fuser"), std::string::npos) << other.error().text();
  }).join();
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

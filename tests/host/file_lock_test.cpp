// The bounded lock wait of one process's takers of a lock file: they queue
// among themselves, and only another process's hold counts against the bound.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/file_lock.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace fl = quillmere::host::file_lock;
using namespace std::chrono_literals;

namespace {

// Another process that holds the lock file at `path` (creating it) until
// `release` or the end of the fixture, and on request removes it or puts a new
// file in its place while still holding the old one. With `churn`, it instead
// keeps replacing the file, each new one locked before it takes the name, so
// the file at the name is always held by it. Left alone for a minute it gives
// up (exit status 2, a failure): a taker that waits for it fails the test
// instead of hanging it.
class OtherProcessHold {
 public:
  enum class Mode { hold, churn };
  explicit OtherProcessHold(const std::filesystem::path& path, Mode mode = Mode::hold) {
    const std::string name = path.string(), fresh = path.string() + ".new";
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(pair[0]);
      run(pair[1], name.c_str(), fresh.c_str(), mode);
    }
    ::close(pair[1]);
    channel_ = pair[0];
    char c = 0;
    ready_ = child_ > 0 && ::recv(channel_, &c, 1, 0) == 1;
  }
  ~OtherProcessHold() { release(); }
  OtherProcessHold(const OtherProcessHold&) = delete;
  OtherProcessHold& operator=(const OtherProcessHold&) = delete;

  bool ready() const { return ready_; }
  // Unlinks the file (still held) / renames a new file over it; true once done.
  bool remove() { return ask('m'); }
  bool replace() { return ask('r'); }
  // Lets the lock go and ends the process: it must not have given up by itself.
  void release() {
    if (child_ <= 0) return;
    ::close(channel_);
    int status = 0;
    ::waitpid(child_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the other process was not let go by the test (status " << status << ")";
    child_ = -1;
  }

 private:
  bool ask(char what) {
    char c = 0;
    return ::send(channel_, &what, 1, MSG_NOSIGNAL) == 1 && ::recv(channel_, &c, 1, 0) == 1;
  }
  // Only calls that are safe after fork in a threaded process.
  [[noreturn]] static void run(int channel, const char* name, const char* fresh, Mode mode) {
    int fd = ::open(name, O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    if (::send(channel, "k", 1, MSG_NOSIGNAL) != 1) ::_exit(1);
    timespec start{}, now{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec - start.tv_sec > 60) ::_exit(2);
      pollfd p{channel, POLLIN, 0};
      const int ready = ::poll(&p, 1, mode == Mode::churn ? 0 : 1000);
      if (ready > 0) {
        char c = 0;
        if (::recv(channel, &c, 1, 0) != 1) ::_exit(0);  // let go
        if (c == 'm' && ::unlink(name) != 0) ::_exit(1);
        if (c == 'r') {
          const int made = ::open(fresh, O_RDWR | O_CREAT | O_EXCL, 0600);
          if (made < 0 || ::close(made) != 0 || ::rename(fresh, name) != 0) ::_exit(1);
        }
        if (::send(channel, "k", 1, MSG_NOSIGNAL) != 1) ::_exit(1);
      } else if (mode == Mode::churn) {
        const int next = ::open(fresh, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (next < 0 || ::flock(next, LOCK_EX) != 0 || ::rename(fresh, name) != 0) ::_exit(1);
        ::close(fd);
        fd = next;
      }
    }
  }
  pid_t child_ = -1;
  int channel_ = -1;
  bool ready_ = false;
};

// Whether a fresh opener of `path` is kept out, as the holder's lock must
// keep it: the file held is the one at the name.
bool name_is_locked(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

}  // namespace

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
  OtherProcessHold other(path);
  ASSERT_TRUE(other.ready());
  {
    const fl::BoundedWaits bounded(200ms);
    auto held = fl::FileLock::acquire(path);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().code, std::errc::resource_unavailable_try_again);
    EXPECT_NE(held.error().text().find("stayed locked by another process"), std::string::npos) << held.error().text();
    EXPECT_NE(held.error().text().find("fuser -v"), std::string::npos);
  }
  other.release();
  auto mine = fl::FileLock::acquire(path);
  ASSERT_TRUE(mine);
  std::thread([&] {
    const fl::BoundedWaits no_wait(0ms);
    auto other = fl::FileLock::acquire(path);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code, std::errc::resource_unavailable_try_again);
    EXPECT_EQ(other.error().text().find("fuser"), std::string::npos) << other.error().text();
  }).join();
}

// Takers of this process queued for a lock file that another process holds,
// when that process removes the file or puts a new one at its name while it
// still holds the old one: none takes a file while that process still holds
// the old one (it may be writing under it still); once it lets go, they take
// the file now at the name (created when none is) one after the other, each
// keeping out whoever opens the name.
TEST(FileLockQueue, TakersOfARemovedOrReplacedFileTakeTheOneAtTheNameOnceItsHolderLetsGo) {
  struct Case {
    const char* what;
    bool replace;
    std::optional<std::chrono::milliseconds> bound;
  };
  const Case cases[] = {
      {"removed, bounded takers", false, 30s},
      {"replaced, bounded takers", true, 30s},
      {"removed, unbounded takers", false, std::nullopt},
      {"replaced, unbounded takers", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    quillmere::test::TempDir tmp;
    const auto path = tmp.path() / "store.lock";
    OtherProcessHold other(path);
    ASSERT_TRUE(other.ready());
    struct stat old {};
    ASSERT_EQ(::stat(path.c_str(), &old), 0);
    constexpr int kTakers = 4;
    std::atomic<bool> other_holds{true};
    std::atomic<int> inside{0}, overlapped{0}, beside_the_other{0}, refused{0}, unguarded{0}, done{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < kTakers; ++i)
      takers.emplace_back([&] {
        std::optional<fl::BoundedWaits> bounded;
        if (c.bound) bounded.emplace(*c.bound);
        auto held = fl::FileLock::acquire(path);
        if (!held) {
          ADD_FAILURE() << held.error().text();
          ++refused;
        } else {
          if (other_holds.load()) ++beside_the_other;
          if (++inside > 1) ++overlapped;
          if (!name_is_locked(path)) ++unguarded;
          --inside;
        }
        ++done;
      });
    // Every taker has the old file open (queued for it, or waiting on the
    // other process's hold) before it goes.
    while (quillmere::test::descriptors_on(old) < kTakers && done.load() == 0) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(c.replace ? other.replace() : other.remove());
    // The other process asked back once more: every taker has had its chance
    // to see the change while the old file was still held.
    ASSERT_TRUE(other.replace());
    other_holds = false;
    other.release();
    for (auto& t : takers) t.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(beside_the_other.load(), 0);
    EXPECT_EQ(overlapped.load(), 0);
    EXPECT_EQ(unguarded.load(), 0);
  }
}

// A taker that still holds a lock file replaced meanwhile keeps every other
// taker of this process out of its name until it lets go: a new taker does
// not take the new file beside it. Then the new file is the one taken.
TEST(FileLockQueue, TheHolderOfAReplacedFileStillKeepsItsNameInThisProcess) {
  quillmere::test::TempDir tmp;
  const auto path = tmp.path() / "store.lock";
  std::optional<fl::FileLock> holder;
  {
    auto held = fl::FileLock::acquire(path);
    ASSERT_TRUE(held) << held.error().text();
    holder.emplace(std::move(*held));
  }
  quillmere::test::write_file(tmp.path() / "fresh", "");
  std::filesystem::rename(tmp.path() / "fresh", path);
  const auto take = [&] {
    const fl::BoundedWaits no_wait(0ms);
    return fl::FileLock::acquire(path);
  };
  {
    auto beside = std::async(std::launch::async, take).get();
    ASSERT_FALSE(beside);
    EXPECT_EQ(beside.error().code, std::errc::resource_unavailable_try_again);
    EXPECT_NE(beside.error().text().find("other requests of this process"), std::string::npos)
        << beside.error().text();
  }
  holder.reset();
  auto after = std::async(std::launch::async, take).get();
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_TRUE(name_is_locked(path));
}

// A name that another process keeps replacing (each new file locked before it
// takes the name) refuses a bounded taker at its bound, with the text of a
// lock held elsewhere: moving from file to file never starts the bound anew.
// A name that nobody holds but another program removes again and again is
// either taken or refused at the bound for what it is, never as held by a
// process `fuser` would name; and a second bounded take of it in the same
// scope is tried once, not waited for again.
TEST(FileLockQueue, ANameOnlyEverRemovedIsNotReportedHeld) {
  quillmere::test::TempDir tmp;
  const auto path = tmp.path() / "profiles.lock";
  std::atomic<bool> stop{false};
  std::thread remover([&] {
    while (!stop.load()) ::unlink(path.c_str());
  });
  const fl::BoundedWaits bounded(300ms);
  for (int i = 0; i < 5; ++i) {
    auto held = fl::FileLock::acquire(path);
    if (held) continue;
    EXPECT_EQ(held.error().code, std::errc::resource_unavailable_try_again);
    EXPECT_NE(held.error().text().find("was removed or replaced again and again"), std::string::npos)
        << held.error().text();
    EXPECT_EQ(held.error().text().find("fuser"), std::string::npos) << held.error().text();
  }
  stop = true;
  remover.join();
}

// Within one scope of bounded waits a lock whose wait ran out is tried once
// more only: a command that takes it at two steps waits its bound once.
TEST(FileLockQueue, ALockThatRanOutIsNotWaitedForAgainInTheSameScope) {
  quillmere::test::TempDir tmp;
  const auto path = tmp.path() / "profiles.lock";
  OtherProcessHold other(path);
  ASSERT_TRUE(other.ready());
  int notices = 0;
  {
    // A wait says so once it has lasted a second: said once, so waited once.
    const fl::BoundedWaits bounded(2500ms, [&](const std::filesystem::path&) { ++notices; });
    EXPECT_FALSE(fl::FileLock::acquire(path));
    EXPECT_FALSE(fl::FileLock::acquire(path));
  }
  EXPECT_EQ(notices, 1);
  {
    // A new scope waits anew.
    const fl::BoundedWaits bounded(2500ms, [&](const std::filesystem::path&) { ++notices; });
    EXPECT_FALSE(fl::FileLock::acquire(path));
  }
  EXPECT_EQ(notices, 2);
  other.release();
  const fl::BoundedWaits bounded(1200ms);
  EXPECT_TRUE(fl::FileLock::acquire(path)) << "free once its holder lets go";
}

TEST(FileLockQueue, ANameReplacedWithoutEndRefusesABoundedTakerAtItsBound) {
  quillmere::test::TempDir tmp;
  const auto path = tmp.path() / "store.lock";
  OtherProcessHold other(path, OtherProcessHold::Mode::churn);
  ASSERT_TRUE(other.ready());
  for (const bool queued : {true, false}) {
    SCOPED_TRACE(queued ? "acquire" : "acquire_within");
    if (queued) {
      const fl::BoundedWaits bounded(300ms);
      auto held = fl::FileLock::acquire(path);
      ASSERT_FALSE(held);
      EXPECT_EQ(held.error().code, std::errc::resource_unavailable_try_again);
      // Both refusals are true of a name whose every file is held by a process
      // that keeps replacing it; which one is seen depends on whether a try
      // ever met a file before its holder let it go, i.e. on scheduling.
      const std::string text = held.error().text();
      EXPECT_TRUE(text.find("stayed locked by another process") != std::string::npos ||
                  text.find("was removed or replaced again and again") != std::string::npos)
          << text;
    } else {
      auto held = fl::FileLock::acquire_within(path, 300ms, {});
      ASSERT_TRUE(held) << held.error().text();
      EXPECT_FALSE(*held);
    }
  }
  other.release();
}

// A command told to stop ends its wait for a lock with the stop, whoever
// keeps it waiting: another process holding the file, another process
// replacing the held file at the name again and again, or a taker of this
// process ahead of it (a wait in this process's queue, not on the file).
// Each wait's bound is far longer than the stop takes to be asked for.
TEST(FileLockQueue, AStopEndsTheWaitWhoeverKeepsItWaiting) {
  enum class Holder { other_process, other_process_churning, this_process };
  const struct {
    const char* name;
    Holder holder;
  } cases[] = {
      {"another process holds it", Holder::other_process},
      {"another process keeps replacing the file it holds", Holder::other_process_churning},
      {"a taker of this process holds it", Holder::this_process},
  };
  for (const auto& c : cases) {
    for (const bool queued : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (queued ? ", acquire" : ", acquire_within"));
      quillmere::test::TempDir tmp;
      const auto path = tmp.path() / "profiles.lock";
      std::optional<OtherProcessHold> other;
      std::promise<void> taken, let_go;
      std::thread holder;
      if (c.holder == Holder::this_process) {
        holder = std::thread([&] {
          auto held = fl::FileLock::acquire(path);
          taken.set_value();
          let_go.get_future().wait();
        });
        taken.get_future().wait();
      } else {
        other.emplace(path, c.holder == Holder::other_process ? OtherProcessHold::Mode::hold
                                                              : OtherProcessHold::Mode::churn);
        ASSERT_TRUE(other->ready());
      }
      // Told to stop once asked a third time: the wait is under way by then.
      int asked = 0;
      std::string text;
      std::error_code code;
      {
        const fl::BoundedWaits bounded(20s, {}, [&] { return ++asked >= 3 ? SIGTERM : 0; });
        if (queued) {
          auto held = fl::FileLock::acquire(path);
          EXPECT_FALSE(held);
          if (!held) text = held.error().text(), code = held.error().code;
        } else {
          auto held = fl::FileLock::acquire_within(path, 20s, {});
          EXPECT_FALSE(held && *held);
          if (!held) text = held.error().text(), code = held.error().code;
        }
      }
      EXPECT_EQ(code, std::errc::interrupted) << text;
      EXPECT_NE(text.find("stopped by signal " + std::to_string(SIGTERM) + " before it took the lock " + path.string()),
                std::string::npos)
          << text;
      if (holder.joinable()) {
        let_go.set_value();
        holder.join();
      }
      if (other) other->release();
    }
  }
}

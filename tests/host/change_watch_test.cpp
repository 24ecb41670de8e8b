#include "host/change_watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>

#include "common/file_identity.hpp"
#include "host/atomic_file.hpp"
#include "host/change_watch_loop.hpp"
#include "tests/support/tempdir.hpp"

namespace fs = std::filesystem;
namespace cw = quillmere::host::change_watch;
using quillmere::test::TempDir;
using quillmere::test::write_file;

namespace {

// Overwrites the first bytes of `p` without truncating or replacing it.
void write_in_place(const fs::path& p, std::string_view bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

void replace_atomically(const fs::path& p, std::string_view bytes) {
  const fs::path tmp = p.parent_path() / (".tmp-" + p.filename().string());
  write_file(tmp, bytes);
  fs::rename(tmp, p);
}

struct EditCase {
  std::string name;
  std::string file;  // relative to the case's directory
  std::function<void(const fs::path&)> setup;
  std::vector<std::function<void(const fs::path&)>> edits;
  bool watched;  // false: every look is a stat, as without a watch
};

std::vector<EditCase> edit_cases() {
  return {
      {"write_in_place", "f.toml", [](const fs::path& d) { write_file(d / "f.toml", "aaaa"); },
       {[](const fs::path& d) { write_in_place(d / "f.toml", "bbbb"); },
        [](const fs::path& d) { write_in_place(d / "f.toml", "cccccc"); }},
       true},
      {"atomic_rename_over", "f.toml", [](const fs::path& d) { write_file(d / "f.toml", "one"); },
       {[](const fs::path& d) { replace_atomically(d / "f.toml", "two"); },
        [](const fs::path& d) { replace_atomically(d / "f.toml", "three"); }},
       true},
      {"delete_then_recreate", "f.toml", [](const fs::path& d) { write_file(d / "f.toml", "one"); },
       {[](const fs::path& d) { fs::remove(d / "f.toml"); },
        [](const fs::path& d) { write_file(d / "f.toml", "again"); },
        [](const fs::path& d) { write_in_place(d / "f.toml", "AGAIN"); }},
       true},
      {"chmod", "f.toml", [](const fs::path& d) { write_file(d / "f.toml", "x"); },
       {[](const fs::path& d) { ::chmod((d / "f.toml").c_str(), 0600); },
        [](const fs::path& d) { ::chmod((d / "f.toml").c_str(), 0644); }},
       true},
      {"directories_created_later", "a/b/f.toml", [](const fs::path&) {},
       {[](const fs::path& d) { fs::create_directory(d / "a"); },
        [](const fs::path& d) { fs::create_directory(d / "a" / "b"); },
        [](const fs::path& d) { write_file(d / "a" / "b" / "f.toml", "late"); },
        [](const fs::path& d) { write_in_place(d / "a" / "b" / "f.toml", "LATE!"); }},
       true},
      {"directory_on_the_way_replaced", "a/f.toml",
       [](const fs::path& d) {
         fs::create_directory(d / "a");
         write_file(d / "a" / "f.toml", "first");
       },
       {[](const fs::path& d) { fs::rename(d / "a", d / "old"); },
        [](const fs::path& d) {
          fs::create_directory(d / "a");
          write_file(d / "a" / "f.toml", "second!");
        },
        [](const fs::path& d) { write_in_place(d / "a" / "f.toml", "SECOND!!"); }},
       true},
      {"hard_link_edited_from_outside", "in/f.toml",
       [](const fs::path& d) {
         fs::create_directory(d / "in");
         fs::create_directory(d / "out");
         write_file(d / "in" / "f.toml", "linked");
         fs::create_hard_link(d / "in" / "f.toml", d / "out" / "other");
       },
       {[](const fs::path& d) { write_in_place(d / "out" / "other", "LINKED+"); }},
       true},
      {"symlinked_file", "f.toml",
       [](const fs::path& d) {
         write_file(d / "target", "t");
         fs::create_symlink(d / "target", d / "f.toml");
       },
       {[](const fs::path& d) { write_in_place(d / "target", "tt"); },
        [](const fs::path& d) { replace_atomically(d / "target", "ttt"); }},
       false},
      {"symlinked_directory", "link/f.toml",
       [](const fs::path& d) {
         fs::create_directory(d / "real");
         write_file(d / "real" / "f.toml", "r");
         fs::create_directory_symlink(d / "real", d / "link");
       },
       {[](const fs::path& d) { write_in_place(d / "real" / "f.toml", "rr"); }},
       false},
  };
}

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class ChangeWatchEdits : public ::testing::TestWithParam<EditCase> {};

TEST_P(ChangeWatchEdits, EveryEditIsSeenByTheNextLook) {
  const EditCase& c = GetParam();
  TempDir dir;
  c.setup(dir.path());
  const fs::path file = dir.path() / c.file;
  cw::Watcher w;
  EXPECT_TRUE(w.identity(file).same_as(quillmere::common::file_identity(file)));
  EXPECT_EQ(w.watched(file), c.watched);  // watched from the second look on
  EXPECT_TRUE(w.identity(file).same_as(quillmere::common::file_identity(file)));

  // Nothing changed: a watched file is not stat'ed again, and a neighbour's
  // edit does not count as its own.
  std::uint64_t stats = w.stats_made();
  write_file(dir.path() / "neighbour", "n");
  EXPECT_TRUE(w.identity(file).same_as(quillmere::common::file_identity(file)));
  EXPECT_EQ(w.stats_made() - stats, c.watched ? 0u : 1u);

  for (std::size_t i = 0; i < c.edits.size(); ++i) {
    SCOPED_TRACE("edit " + std::to_string(i));
    c.edits[i](dir.path());
    stats = w.stats_made();
    const auto seen = w.identity(file);
    EXPECT_GE(w.stats_made() - stats, 1u) << "the edit did not make the watcher look";
    EXPECT_TRUE(seen.same_as(quillmere::common::file_identity(file)));
    EXPECT_EQ(w.watched(file), c.watched);
    // Looked once: quiet again until the next edit.
    stats = w.stats_made();
    EXPECT_TRUE(w.identity(file).same_as(seen));
    EXPECT_EQ(w.stats_made() - stats, c.watched ? 0u : 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ChangeWatchEdits, ::testing::ValuesIn(edit_cases()),
                         [](const auto& info) { return info.param.name; });

// A kept identity is settled by the clock as a fresh stat's is, so a cache
// keeps distrusting a file edited moments ago.
TEST(ChangeWatch, KeptIdentityOfARecentEditIsNotSettled) {
  TempDir dir;
  const fs::path file = dir / "f.toml";
  write_file(file, "new");
  cw::Watcher w;
  EXPECT_FALSE(w.identity(file).settled);
  EXPECT_FALSE(w.identity(file).settled);
  const auto absent = w.identity(dir / "none");
  EXPECT_TRUE(absent.absent());
  EXPECT_TRUE(w.identity(dir / "none").settled);
}

// Paths the watch cannot vouch for are stat'ed at every look.
TEST(ChangeWatch, UnwatchablePathsAreStatedEveryTime) {
  TempDir dir;
  fs::create_directory(dir / "a");
  write_file(dir / "a" / "f", "x");
  const std::vector<fs::path> paths = {dir / "a" / ".." / "a" / "f", fs::path("relative/f")};
  cw::Watcher w;
  for (const auto& p : paths) {
    SCOPED_TRACE(p.string());
    const std::uint64_t stats = w.stats_made();
    EXPECT_TRUE(w.identity(p).same_as(quillmere::common::file_identity(p)));
    EXPECT_TRUE(w.identity(p).same_as(quillmere::common::file_identity(p)));
    EXPECT_EQ(w.stats_made() - stats, 2u);
    EXPECT_FALSE(w.watched(p));
  }
}

// A queue longer than one read: the edit queued behind the neighbours'
// events is still seen by the next look, and every look is one read.
TEST(ChangeWatch, EditBehindABusyDirectoryIsSeen) {
  TempDir dir;
  const fs::path file = dir / "f.toml";
  write_file(file, "one");
  cw::Watcher w;
  w.identity(file);
  w.identity(file);
  for (int i = 0; i < 1500; ++i) write_file(dir / ("neighbour-with-a-long-name-" + std::to_string(i)), "n");
  replace_atomically(file, "two!");
  EXPECT_EQ(w.identity(file).size, 4u);
  write_in_place(file, "TWO!+");
  for (int i = 0; i < 100; ++i) w.identity(file);  // the queue drains, a read a look
  EXPECT_EQ(w.identity(file).size, 5u);
  const std::uint64_t stats = w.stats_made();
  w.identity(file);
  EXPECT_EQ(w.stats_made(), stats);
}

// Several files from one look: only the edited one is stat'ed again.
// Two files, one of them in a subdirectory, that subdirectory and a missing
// file, all watched (looked at twice) by a watcher of their own; then the
// file in the subdirectory is replaced.
struct WatchedBatch {
  TempDir dir;
  std::vector<fs::path> files;
  cw::Watcher w;

  WatchedBatch() {
    fs::create_directory(dir / "sub");
    files = {dir / "a", dir / "sub" / "b", dir / "sub", dir / "missing"};
    write_file(files[0], "a");
    write_file(files[1], "b");
    w.identities(files);
    w.identities(files);  // watched from here on
  }
};

TEST(ChangeWatch, ABatchStatsOnlyWhatChanged) {
  WatchedBatch batch;
  auto& [dir, files, w] = batch;
  replace_atomically(files[1], "bb");
  std::uint64_t stats = w.stats_made();
  auto now = w.identities(files);
  ASSERT_EQ(now.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i)
    EXPECT_TRUE(now[i].same_as(quillmere::common::file_identity(files[i]))) << files[i];
  // The file, and its directory, whose entries changed.
  EXPECT_EQ(w.stats_made() - stats, 2u);
  stats = w.stats_made();
  w.identities(files);
  EXPECT_EQ(w.stats_made(), stats);
}

// Two threads look while a third edits: once an edit has returned, neither
// looker may be given an identity older than it. Each version of the file is
// one byte longer than the last, so "older" shows in the size.
TEST(ChangeWatch, ConcurrentLooksNeverMissAnEdit) {
  TempDir dir;
  const fs::path file = dir / "f.toml";
  write_file(file, "x");
  cw::Watcher w;
  std::atomic<std::uint64_t> done{1};
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  auto looker = [&] {
    while (!stop.load()) {
      const std::uint64_t at_least = done.load();
      const auto id = w.identity(file);
      if (!id.present() || id.size < at_least) misses.fetch_add(1);
    }
  };
  std::thread a(looker), b(looker);
  for (std::uint64_t size = 2; size <= 400; ++size) {
    const std::string bytes(size, 'x');
    if (size % 2) {
      replace_atomically(file, bytes);
    } else {
      const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "x", 1), 1);
      ::close(fd);
    }
    done.store(size);
  }
  stop.store(true);
  a.join();
  b.join();
  EXPECT_EQ(misses.load(), 0);
}

// ---- one look per request ------------------------------------------------------------

// A request's look reads the queue once however many files it asks about,
// and still sees what was edited before it began.
TEST(ChangeWatchLook, OneReadForEveryFileOfARequest) {
  WatchedBatch batch;
  auto& [dir, files, w] = batch;
  replace_atomically(files[1], "bb");
  const std::uint64_t reads = w.reads_made();
  const std::uint64_t stats = w.stats_made();
  cw::Look look(w);
  for (int round = 0; round < 3; ++round)
    for (const auto& f : files) EXPECT_TRUE(look.identity(f).same_as(quillmere::common::file_identity(f))) << f;
  EXPECT_EQ(w.reads_made() - reads, 1u);
  EXPECT_EQ(w.stats_made() - stats, 2u);  // the replaced file and its directory, once
}

struct LookEditCase {
  std::string name;
  std::function<void(const fs::path&)> setup;  // of the case's directory; the file is "f.toml"
  std::function<void(const fs::path&)> edit;
  // The edit is this process's own, made while a request's look is under
  // way: that look must see it. Else it is another process's edit made
  // between two requests: the second request's look must see it.
  bool own;
};

std::vector<LookEditCase> look_edit_cases() {
  const auto file_exists = [](const fs::path& d) { write_file(d / "f.toml", "one"); };
  const auto no_file = [](const fs::path&) {};
  namespace af = quillmere::host::atomic_file;
  return {
      {"external_write_in_place", file_exists, [](const fs::path& d) { write_in_place(d / "f.toml", "ONE!"); }, false},
      {"external_rename_over", file_exists, [](const fs::path& d) { replace_atomically(d / "f.toml", "two!"); },
       false},
      {"external_delete", file_exists, [](const fs::path& d) { fs::remove(d / "f.toml"); }, false},
      {"external_create", no_file, [](const fs::path& d) { write_file(d / "f.toml", "new"); }, false},
      {"own_rename_over", file_exists,
       [](const fs::path& d) { ASSERT_TRUE(af::write_atomic(d / "f.toml", "replaced")); }, true},
      {"own_create", no_file, [](const fs::path& d) { ASSERT_TRUE(af::write_new_atomic(d / "f.toml", "created")); },
       true},
      {"own_delete", file_exists,
       [](const fs::path& d) {
         fs::remove(d / "f.toml");
         cw::changed(d / "f.toml");
       },
       true},
      {"own_delete_then_create", file_exists,
       [](const fs::path& d) {
         fs::remove(d / "f.toml");
         cw::changed(d / "f.toml");
         ASSERT_TRUE(af::write_new_atomic(d / "f.toml", "again"));
       },
       true},
      {"own_write_in_place", file_exists,
       [](const fs::path& d) {
         write_in_place(d / "f.toml", "ONE!");
         cw::changed(d / "f.toml");
       },
       true},
      // Told under another spelling of the path: the look reads the queue
      // again, which holds the kernel's report of the write.
      {"own_write_under_another_name", file_exists,
       [](const fs::path& d) { ASSERT_TRUE(af::write_atomic(d / "." / "f.toml", "renamed")); }, true},
  };
}

void PrintTo(const LookEditCase& c, std::ostream* os) { *os << c.name; }

class ChangeWatchLookEdits : public ::testing::TestWithParam<LookEditCase> {};

TEST_P(ChangeWatchLookEdits, EveryEditIsSeenByTheLookItConcerns) {
  const LookEditCase& c = GetParam();
  TempDir dir;
  c.setup(dir.path());
  const fs::path file = dir / "f.toml";
  const auto fresh = [&] { return quillmere::common::file_identity(file); };
  cw::Watcher w;
  w.identity(file);
  ASSERT_TRUE(w.watched(file));

  cw::Look first(w);
  ASSERT_TRUE(first.identity(file).same_as(fresh()));
  const quillmere::common::FileIdentity before = fresh();
  c.edit(dir.path());
  ASSERT_FALSE(fresh().same_as(before)) << "the case does not change the file";
  if (c.own) {
    // Read back later in the same request, and by every later one.
    EXPECT_TRUE(first.identity(file).same_as(fresh()));
    EXPECT_TRUE(first.identity(file).same_as(fresh()));
  }
  cw::Look next(w);
  EXPECT_TRUE(next.identity(file).same_as(fresh()));
  EXPECT_TRUE(next.identity(file).same_as(fresh()));
  EXPECT_TRUE(w.identity(file).same_as(fresh()));
}

INSTANTIATE_TEST_SUITE_P(Table, ChangeWatchLookEdits, ::testing::ValuesIn(look_edit_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- a loop that reads the queue ------------------------------------------------------

// An event loop that reads the watcher's queue whenever it is readable, and
// requests that reach it through a socket of its own, as a server's
// connections do: each byte the test's thread sends is one request, whose
// look's identity of `file` comes back to the test.
class RequestLoop {
 public:
  RequestLoop(cw::Watcher& w, fs::path file) : w_(w), file_(std::move(file)) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    client_ = fds[1];
    inbound_.assign(fds[0]);
    reading_ = cw::read_on(loop_.get_executor(), w_);
    read_next();
    thread_ = std::thread([this] { loop_.run(); });
  }
  ~RequestLoop() {
    ::close(client_);  // the loop's read ends, and the loop with it
    thread_.join();
  }
  bool reading() const { return reading_; }

  quillmere::common::FileIdentity request() {
    EXPECT_EQ(::write(client_, "r", 1), 1);
    std::unique_lock lock(mu_);
    answered_.wait(lock, [&] { return !answers_.empty(); });
    const auto id = answers_.front();
    answers_.pop_front();
    return id;
  }

 private:
  void read_next() {
    boost::asio::async_read(inbound_, boost::asio::buffer(byte_, 1),
                            [this](const boost::system::error_code& ec, std::size_t) {
                              if (ec) {
                                loop_.stop();
                                return;
                              }
                              cw::Look look(w_);
                              const auto id = look.identity(file_);
                              // Waiting for the next request before answering
                              // this one: the next byte is then reported by the
                              // loop's epoll set, as a request on a kept-alive
                              // connection is.
                              read_next();
                              {
                                std::lock_guard lock(mu_);
                                answers_.push_back(id);
                              }
                              answered_.notify_one();
                            });
  }

  cw::Watcher& w_;
  fs::path file_;
  boost::asio::io_context loop_{1};
  boost::asio::posix::stream_descriptor inbound_{loop_};
  int client_ = -1;
  bool reading_ = false;
  char byte_[1] = {};
  std::mutex mu_;
  std::condition_variable answered_;
  std::deque<quillmere::common::FileIdentity> answers_;
  std::thread thread_;
};

// Requests on a loop that reads the queue read nothing and stat nothing
// while nothing changes, and every edit made before a request was sent is
// seen by it: other processes' writes in place and renames over the file,
// and this process's own writes, one of them under another spelling of the
// path. Each edit makes the file one byte longer.
TEST(ChangeWatchLoop, RequestsSeeEveryEarlierEditWithoutReadingTheQueue) {
  namespace af = quillmere::host::atomic_file;
  TempDir dir;
  const fs::path file = dir / "f.toml";
  write_file(file, "x");
  cw::Watcher w;
  RequestLoop loop(w, file);
  ASSERT_TRUE(loop.reading());
  const auto fresh = [&] { return quillmere::common::file_identity(file); };
  EXPECT_TRUE(loop.request().same_as(fresh()));
  EXPECT_TRUE(loop.request().same_as(fresh()));  // watched from here on

  // No read per request: the loop reads only what the kernel queues, which
  // here is at most the odd event of other programs in the directories above
  // (a shared /tmp).
  const auto quiet = [&](const char* when) {
    constexpr int kRequests = 20;
    const std::uint64_t reads = w.reads_made(), stats = w.stats_made();
    for (int i = 0; i < kRequests; ++i) EXPECT_TRUE(loop.request().same_as(fresh())) << when;
    EXPECT_LT(w.reads_made() - reads, kRequests / 4u) << when;
    EXPECT_EQ(w.stats_made() - stats, 0u) << when;
  };
  quiet("before the edits");

  const std::function<void(const std::string&)> edits[] = {
      [&](const std::string& bytes) { write_in_place(file, bytes); },
      [&](const std::string& bytes) { replace_atomically(file, bytes); },
      [&](const std::string& bytes) { ASSERT_TRUE(af::write_atomic(file, bytes)); },
      [&](const std::string& bytes) { ASSERT_TRUE(af::write_atomic(dir / "." / "f.toml", bytes)); },
  };
  std::string bytes = "x";
  for (int round = 0; round < 50; ++round)
    for (std::size_t e = 0; e < std::size(edits); ++e) {
      bytes += 'x';
      edits[e](bytes);
      ASSERT_EQ(loop.request().size, bytes.size()) << "round " << round << ", edit " << e;
    }
  quiet("after the edits");
}

}  // namespace


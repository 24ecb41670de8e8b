#include "host/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/tempdir.hpp"

namespace fs = std::filesystem;
namespace af = quillmere::host::atomic_file;
using quillmere::test::mode_of;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;

namespace {

// Names in `dir` that look like one of our temporary files.
std::vector<std::string> stray_temps(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(af::kTempPrefix)) out.push_back(name);
  }
  return out;
}

// Sets the process umask for the lifetime of the guard.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

class CwdGuard {
 public:
  explicit CwdGuard(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~CwdGuard() { fs::current_path(old_); }

 private:
  fs::path old_;
};

}  // namespace

TEST(AtomicFile, WriteAtomicCreatesDirectoryChainAndOwnerOnlyFileWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    TempDir tmp;
    const fs::path target = tmp / "a/b/c/state.json";
    {
      UmaskGuard guard(mask);
      ASSERT_TRUE(af::write_atomic(target, "{\"v\":1}\n").has_value());
    }
    EXPECT_EQ(read_file(target), "{\"v\":1}\n");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_TRUE(stray_temps(target.parent_path()).empty());
  }
}

TEST(AtomicFile, OperatorFilesAreCreatedThroughTheUmaskAndKeepTheirMode) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    TempDir tmp;
    const fs::path target = tmp / "CLAUDE.md";
    UmaskGuard guard(mask);
    ASSERT_TRUE(af::write_atomic(target, "a\n", af::NewFileMode::Umask).has_value());
    EXPECT_EQ(mode_of(target), 0666u & ~mask);
    fs::permissions(target, fs::perms(0640));
    ASSERT_TRUE(af::write_atomic(target, "b\n", af::NewFileMode::Umask).has_value());
    EXPECT_EQ(read_file(target), "b\n");
    EXPECT_EQ(mode_of(target), 0640u);
    EXPECT_TRUE(stray_temps(tmp.path()).empty());
  }
}

TEST(AtomicFile, WriteAtomicReplaceKeepsTheTargetsMode) {
  TempDir tmp;
  const fs::path target = tmp / "settings.toml";
  write_file(target, "old content that is longer than the new one");
  fs::permissions(target, fs::perms(0644));
  UmaskGuard guard(077);
  ASSERT_TRUE(af::write_atomic(target, "new").has_value());
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0644u);
}

TEST(AtomicFile, WriteAtomicReplacesASymlinkWithAFileCarryingTheLinkedMode) {
  TempDir tmp;
  const fs::path real = tmp / "real.txt";
  const fs::path link = tmp / "link.txt";
  write_file(real, "untouched");
  fs::permissions(real, fs::perms(0640));
  fs::create_symlink(real, link);
  ASSERT_TRUE(af::write_atomic(link, "replacement").has_value());
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link), "replacement");
  EXPECT_EQ(mode_of(link), 0640u);
  EXPECT_EQ(read_file(real), "untouched");
}

TEST(AtomicFile, EmptyContentGivesAnEmptyTarget) {
  TempDir tmp;
  ASSERT_TRUE(af::write_atomic(tmp / "a", "").has_value());
  ASSERT_TRUE(af::write_new_atomic(tmp / "b", "").has_value());
  for (const char* name : {"a", "b"}) {
    EXPECT_TRUE(fs::is_regular_file(tmp / name)) << name;
    EXPECT_EQ(fs::file_size(tmp / name), 0u) << name;
  }
}

TEST(AtomicFile, WriteNewAtomicCreatesOwnerOnlyFile) {
  TempDir tmp;
  UmaskGuard guard(0);
  const fs::path target = tmp / "marker";
  ASSERT_TRUE(af::write_new_atomic(target, "written once").has_value());
  EXPECT_EQ(read_file(target), "written once");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(fs::hard_link_count(target), 1u);
  EXPECT_TRUE(stray_temps(tmp.path()).empty());
}

// The first free name is taken, past a file and a link (even one that leads
// nowhere) of the earlier names, which stay as they were; the new file has
// the bits asked for, and no temporary is left.
TEST(AtomicFile, WriteNewAtomicFirstFreeTakesTheNextFreeName) {
  TempDir tmp;
  UmaskGuard guard(0);
  write_file(tmp / "n0", "earlier");
  fs::create_symlink(tmp / "nowhere", tmp / "n1");
  const auto name = [&](int n) { return tmp / ("n" + std::to_string(n)); };
  auto taken = af::write_new_atomic_first_free(name, 3, "copy", 0640);
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_EQ(*taken, tmp / "n2");
  EXPECT_EQ(read_file(tmp / "n2"), "copy");
  EXPECT_EQ(mode_of(tmp / "n2"), 0640u);
  EXPECT_EQ(fs::hard_link_count(tmp / "n2"), 1u);
  EXPECT_EQ(read_file(tmp / "n0"), "earlier");
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
  auto none = af::write_new_atomic_first_free(name, 3, "again", 0600);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, std::make_error_code(std::errc::file_exists));
  EXPECT_TRUE(stray_temps(tmp.path()).empty());
}

TEST(AtomicFile, BareFileNamesLiveInTheCurrentDirectory) {
  TempDir tmp;
  CwdGuard cwd(tmp.path());
  ASSERT_TRUE(af::write_atomic("plain.txt", "a").has_value());
  ASSERT_TRUE(af::write_new_atomic("fresh.txt", "b").has_value());
  EXPECT_EQ(read_file(tmp / "plain.txt"), "a");
  EXPECT_EQ(read_file(tmp / "fresh.txt"), "b");
}

TEST(AtomicFile, WriteNewAtomicFailuresLeaveNoTraces) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> setup;
    const char* target;     // relative to the temp dir
    const char* inspected;  // directory checked for stray temp files
    std::errc error;
    const char* text;  // expected error text, or nullptr to only check the code
  };
  const std::vector<Case> cases = {
      {"missing directory", [](const fs::path&) {}, "missing/sub/file", "", std::errc::no_such_file_or_directory,
       nullptr},
      {"parent is a file", [](const fs::path& d) { write_file(d / "plain", "x"); }, "plain/file", "",
       std::errc::not_a_directory, "destination parent is not a directory"},
      {"target exists", [](const fs::path& d) { write_file(d / "taken", "original"); }, "taken", "",
       std::errc::file_exists, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    c.setup(tmp.path());
    const auto before = fs::exists(tmp / c.target) ? read_file(tmp / c.target) : std::string("<absent>");
    auto r = af::write_new_atomic(tmp / c.target, "new content");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, std::make_error_code(c.error)) << r.error().text();
    if (c.text != nullptr) {
      EXPECT_EQ(r.error().text(), c.text);
    }
    const auto after = fs::exists(tmp / c.target) ? read_file(tmp / c.target) : std::string("<absent>");
    EXPECT_EQ(after, before);
    EXPECT_FALSE(fs::exists(tmp / "missing")) << "write_new_atomic must not create directories";
    EXPECT_TRUE(stray_temps(tmp / c.inspected).empty());
  }
}

TEST(AtomicFile, FailedRenameRemovesTheTemporaryFile) {
  TempDir tmp;
  const fs::path target = tmp / "occupied";
  fs::create_directory(target);
  write_file(target / "inside", "keep");
  auto r = af::write_atomic(target, "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().code.value(), 0);
  EXPECT_NE(r.error().text().find("(os error "), std::string::npos) << r.error().text();
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(read_file(target / "inside"), "keep");
  EXPECT_TRUE(stray_temps(tmp.path()).empty());
}

TEST(AtomicFile, WriteAtomicFailsWhenTheDirectoryCannotBeCreated) {
  TempDir tmp;
  write_file(tmp / "plain", "x");
  auto r = af::write_atomic(tmp / "plain/sub/file", "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, std::make_error_code(std::errc::not_a_directory)) << r.error().text();
  EXPECT_EQ(read_file(tmp / "plain"), "x");
}

TEST(AtomicFile, RandomSuffixIsSixteenLowerHexDigits) {
  const std::string a = af::random_suffix();
  const std::string b = af::random_suffix();
  for (const auto& s : {a, b}) {
    ASSERT_EQ(s.size(), 16u) << s;
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  }
  EXPECT_NE(a, b);
}

namespace {

// Sets a file's modification time `age` into the past (a symbolic link's own).
void age_by(const fs::path& p, std::chrono::seconds age) {
  const auto t = std::chrono::system_clock::now() - age;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch());
  const timespec times[2] = {{secs.count(), 0}, {secs.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

}  // namespace

TEST(AtomicFile, SweepRemovesOnlyStaleUnheldTemporaries) {
  TempDir dir;
  TempDir outside;
  write_file(outside / "target", "kept");
  const std::string prefix(af::kTempPrefix);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::chrono::seconds age;
    bool removed;
  };
  const auto file = [](const fs::path& p) { write_file(p, "code=123456"); };
  std::vector<int> held;
  const Case cases[] = {
      {prefix + "1-stale", file, std::chrono::seconds(120), true},
      {prefix + "2-fresh", file, std::chrono::seconds(5), false},
      {prefix + "3-held",
       [&](const fs::path& p) {
         file(p);
         const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::flock(fd, LOCK_EX), 0);
         held.push_back(fd);
       },
       std::chrono::seconds(120), false},
      {"pending.json", file, std::chrono::seconds(120), false},
      {prefix + "4-dir", [](const fs::path& p) { fs::create_directory(p); }, std::chrono::seconds(120), false},
      {prefix + "5-link", [&](const fs::path& p) { fs::create_symlink(outside / "target", p); },
       std::chrono::seconds(120), false},
  };
  for (const auto& c : cases) {
    c.make(dir / c.name);
    age_by(dir / c.name, c.age);
  }
  EXPECT_EQ(af::sweep_stale_temporaries(dir.path()), 1u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(dir / c.name)), !c.removed) << c.name;
  EXPECT_EQ(read_file(outside / "target"), "kept");
  // A held temporary goes once its writer is gone.
  for (int fd : held) ::close(fd);
  EXPECT_EQ(af::sweep_stale_temporaries(dir.path()), 1u);
  EXPECT_FALSE(fs::exists(dir / (prefix + "3-held")));
  EXPECT_EQ(af::sweep_stale_temporaries(dir / "missing"), 0u);
}

// A file another program replaces by renaming over it: the exchange places
// this write only when what it swapped out is what was read, and never loses
// the other program's file, whenever its rename lands. A file replaced before
// the first look is refused without an exchange: the new file never stands
// at the name, where the other program could read it and write it back.
TEST(AtomicFile, ExchangeKeepsEveryWriteOfAnotherProgram) {
  struct Case {
    const char* name;
    std::optional<std::string> before;         // what the caller read (nullopt: no file)
    std::optional<std::string> other_first;    // renamed over before the call
    std::optional<std::string> other_between;  // renamed over between the first look and the exchange
    std::optional<std::string> other_after;    // renamed over while the swapped-out file is compared
    bool placed;
    std::optional<std::string> left;  // what the file holds at the end
    int asked;                        // 1: no exchange was made
  };
  const Case cases[] = {
      {"unchanged", "old", std::nullopt, std::nullopt, std::nullopt, true, "new", 2},
      {"changed before the call", "old", "theirs", std::nullopt, std::nullopt, false, "theirs", 1},
      {"changed just before the exchange", "old", std::nullopt, "theirs", std::nullopt, false, "theirs", 2},
      {"changed before and again after the exchange", "old", std::nullopt, "theirs", "theirs again", false,
       "theirs again", 2},
      {"changed only after the exchange", "old", std::nullopt, std::nullopt, "theirs later", true, "theirs later", 2},
      {"absent and still absent", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, "new", 1},
      {"absent, then created", std::nullopt, "theirs", std::nullopt, std::nullopt, false, "theirs", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir / "client.json";
    const auto rename_over = [&](const std::string& text) {
      const fs::path theirs = dir / "theirs.tmp";
      write_file(theirs, text);
      fs::rename(theirs, target);
    };
    if (c.before) write_file(target, *c.before);
    if (c.other_first) rename_over(*c.other_first);
    int asked = 0;
    auto placed = af::write_atomic_exchange_if(target, "new", [&](const std::optional<fs::path>& current) {
      ++asked;
      const std::optional<std::string> now = current ? std::optional<std::string>(read_file(*current)) : std::nullopt;
      const auto& other = current == target ? c.other_between : c.other_after;
      if (other) rename_over(*other);
      return now == c.before;
    });
    ASSERT_TRUE(placed) << placed.error().text();
    EXPECT_EQ(*placed, c.placed);
    EXPECT_EQ(asked, c.asked);
    ASSERT_TRUE(fs::exists(target));
    EXPECT_EQ(read_file(target), *c.left);
    EXPECT_TRUE(stray_temps(dir.path()).empty());
    EXPECT_FALSE(fs::exists(dir / "theirs.tmp"));
  }
}

TEST(AtomicFile, ExchangeKeepsTheReplacedFilesMode) {
  TempDir dir;
  const fs::path target = dir / "client.json";
  write_file(target, "old");
  ::chmod(target.c_str(), 0640);
  auto placed = af::write_atomic_exchange_if(target, "new", [](const std::optional<fs::path>&) { return true; });
  ASSERT_TRUE(placed && *placed);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0640u);
}

// A temporary holding a whole copy of a file others may read stays the
// owner's only until the moment it is put in place: a writer killed before
// then leaves nothing readable by others.
TEST(AtomicFile, ATemporaryIsOwnerOnlyUntilItTakesTheReplacedFilesMode) {
  TempDir dir;
  const fs::path target = dir / "client.json";
  write_file(target, "old");
  ::chmod(target.c_str(), 0644);
  std::vector<unsigned> seen;
  auto placed = af::write_atomic_if(target, "new", [&] {
    for (const auto& name : stray_temps(dir.path())) seen.push_back(mode_of(dir / name));
    return true;
  });
  ASSERT_TRUE(placed && *placed);
  EXPECT_EQ(seen, std::vector<unsigned>{0600u});
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0644u);
}

// In a folder that is not the program's own, a temporary goes as soon as the
// process named in it is gone, whatever its age; a running writer's, one
// still held, anything not named exactly like a temporary, links and
// directories stay.
TEST(AtomicFile, SweepOfOrphanedTemporariesRemovesOnlyThoseOfWritersThatAreGone) {
  TempDir dir;
  TempDir other;
  write_file(other / "target", "kept");
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string prefix(af::kTempPrefix);
  const std::string hex = "0123456789abcdef";
  const auto named = [&](pid_t pid, const std::string& suffix = "0123456789abcdef") {
    return prefix + std::to_string(pid) + "-" + suffix;
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool removed;
  };
  const auto file = [](const fs::path& p) { write_file(p, "{\"token\":\"secret\"}"); };
  int held = -1;
  const Case cases[] = {
      {named(gone), file, true},
      {named(::getppid()), file, false},
      {named(::getpid(), "fedcba9876543210"), file, false},
      {named(gone, "0123456789ABCDEF"), file, false},
      {named(gone, "0123456789abcde"), file, false},
      {named(gone, "0123456789abcdef0"), file, false},
      {prefix + "x" + std::to_string(gone) + "-" + hex, file, false},
      {prefix + "-" + hex, file, false},
      {named(gone) + ".json", file, false},
      {named(gone, "1123456789abcdef"),
       [&](const fs::path& p) {
         file(p);
         held = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_GE(held, 0);
         ASSERT_EQ(::flock(held, LOCK_EX), 0);
       },
       false},
      {named(gone, "2123456789abcdef"), [&](const fs::path& p) { fs::create_symlink(other / "target", p); }, false},
      {named(gone, "3123456789abcdef"), [](const fs::path& p) { fs::create_directory(p); }, false},
  };
  for (const auto& c : cases) c.make(dir / c.name);
  fs::create_directory(dir / "sub");
  file(dir / "sub" / named(gone));
  EXPECT_EQ(af::sweep_orphaned_temporaries(dir.path()), 1u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(dir / c.name)), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(dir / "sub" / named(gone)));
  EXPECT_EQ(read_file(other / "target"), "kept");
  ::close(held);
  EXPECT_EQ(af::sweep_orphaned_temporaries(dir.path()), 1u);
  EXPECT_EQ(af::sweep_orphaned_temporaries(dir / "missing"), 0u);
}

// A stop (SIGTERM) that arrives between the exchange and the check, or
// during the undo, is held until the file in place is settled: the process
// then ends with the right file in place and no temporary holding the file
// that was in place a moment ago.
TEST(AtomicFile, AStopBetweenTheExchangeAndTheCheckWaitsForTheFileToSettle) {
  struct Case {
    const char* name;
    bool unchanged;    // what the check answers
    const char* left;  // what the file holds once the process has ended
  };
  for (const Case& c : {Case{"placed", true, "new"}, Case{"undone", false, "old"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir / "client.json";
    write_file(target, "old");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)af::write_atomic_exchange_if(target, "new", [&](const std::optional<fs::path>& current) {
        if (current == target) return true;  // the first look, before the exchange
        ::kill(::getpid(), SIGTERM);
        return c.unchanged;
      });
      ::_exit(0);  // reached only when the stop was lost
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(read_file(target), c.left);
    EXPECT_TRUE(stray_temps(dir.path()).empty());
  }
}

// A client that replaces its file in the instant between the last look and
// the exchange: the exchange is undone, and each version of the client's
// file that the file in place may not hold is left for the caller to keep
// (owner-only): a copy of the file that was swapped out (the client may have
// read this write while it stood at the name and write back from it), the
// new file when the client wrote into it in place, and when the client
// renamed a newer file over this write, that newer file stays in place.
TEST(AtomicFile, AnUndoneExchangeLeavesTheClientsVersionsForTheCaller) {
  struct Case {
    const char* name;
    std::string first;                     // renamed over the file right after the look
    std::optional<std::string> in_place;   // written into the new file while it stands at the name
    std::optional<std::string> renamed;    // renamed over the new file while it stands at the name
    std::optional<std::string> at_undo;    // renamed over it in the instant before the undo's exchange
    bool undo_exchange;                    // whether the swapped-out file is put back at all
    std::string left;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"nothing more", "first", std::nullopt, std::nullopt, std::nullopt, true, "first", {"first"}},
      {"written into in place", "first", "mine too", std::nullopt, std::nullopt, true, "first", {"first", "mine too"}},
      // The newer file stays; the older one is never put over it.
      {"renamed over again", "first", std::nullopt, "second", std::nullopt, false, "second", {"first"}},
      // It stood at the name for a moment: the newer file is kept too.
      {"renamed over at the undo", "first", std::nullopt, std::nullopt, "second", true, "second", {"first", "second"}},
      // An empty file is no version of the client's.
      {"emptied in place", "first", "", std::nullopt, std::nullopt, true, "first", {"first"}},
      {"caught empty", "", std::nullopt, std::nullopt, std::nullopt, true, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir / "config.toml";
    write_file(target, "read");
    const auto replace_with = [&](const std::string& text) {
      const fs::path side = dir / "side";
      write_file(side, text);
      ::chmod(side.c_str(), 0644);
      ASSERT_EQ(::rename(side.c_str(), target.c_str()), 0);
    };
    bool undone = false;
    af::testing::set_before_undo([&](const fs::path&) {
      undone = true;
      if (c.at_undo) replace_with(*c.at_undo);
    });
    std::vector<fs::path> kept;
    auto placed = af::write_atomic_exchange_if(
        target, "ours",
        [&](const std::optional<fs::path>& current) {
          if (current == target) {
            replace_with(c.first);  // right after the look, which passes
            return true;
          }
          if (c.in_place) {
            const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            EXPECT_GE(fd, 0);
            EXPECT_EQ(::write(fd, c.in_place->data(), c.in_place->size()), static_cast<ssize_t>(c.in_place->size()));
            ::close(fd);
          }
          if (c.renamed) replace_with(*c.renamed);
          return read_file(*current) == "read";
        },
        af::NewFileMode::Private, &kept);
    af::testing::set_before_undo(nullptr);
    ASSERT_TRUE(placed) << placed.error().text();
    EXPECT_FALSE(*placed);
    EXPECT_EQ(undone, c.undo_exchange);
    EXPECT_EQ(read_file(target), c.left);
    EXPECT_EQ(mode_of(target), 0644u);
    std::vector<std::string> kept_bytes;
    for (const auto& k : kept) {
      kept_bytes.push_back(read_file(k));
      EXPECT_EQ(mode_of(k), 0600u);
    }
    EXPECT_EQ(kept_bytes, c.kept);
    EXPECT_EQ(stray_temps(dir.path()).size(), kept.size());
  }
}

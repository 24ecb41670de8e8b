// The stores against hostile files: deep nesting, special files, huge files,
// symbolic links and dangling links. Every store reads through the same
// helpers (common/record, common/file), so each case runs against each store.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "common/file.hpp"
#include "host/file_lock.hpp"
#include "host/identity/identity.hpp"
#include "host/profile/profile.hpp"
#include "host/settings.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace quillmere::test {
namespace {

namespace fs = std::filesystem;
namespace profile = host::profile;
namespace identity = host::identity;
namespace settings = host::settings;

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += piece;
  return out;
}

// One store: where its record lives and how it is read, as (class, text).
struct Store {
  const char* name;
  fs::path (*file)(const fs::path& config_dir);
  std::function<std::optional<std::pair<std::string, std::string>>(const fs::path&)> load;
  std::string valid;       // a valid record
  std::string syntax_class;  // the class of a record that is not valid TOML
  std::string read_class;    // the class of a file that cannot be read
  // False for a store whose entries are named by their file (identities): a
  // link at an entry's name is refused, never read through, and what stands
  // there instead of a file is named.
  bool follows_links = true;
};

template <typename R>
std::optional<std::pair<std::string, std::string>> outcome(const R& r) {
  if (r) return std::nullopt;
  return std::pair{std::string(r.error().class_name()), r.error().text()};
}

std::vector<Store> stores() {
  return {
      {"settings", [](const fs::path& c) { return c / "settings.toml"; },
       [](const fs::path& c) { return outcome(settings::load_settings(c)); }, "locale = \"en\"\n", "parse_error", "read_error"},
      {"profile", [](const fs::path& c) { return c / "profiles" / "p.toml"; },
       [](const fs::path& c) {
         auto s = profile::ProfileStore::open(c, false);
         if (!s) return outcome(s);
         return outcome(s->load("p"));
       },
       "display_name = \"P\"\n", "corrupt", "read_error"},
      {"identity", [](const fs::path& c) { return c / "identities" / "al.toml"; },
       [](const fs::path& c) {
         auto s = identity::IdentityStore::open(c);
         if (!s) return outcome(s);
         return outcome(s->load("al"));
       },
       "kind = \"human\"\n", "corrupt", "io_error", false},
  };
}

void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  write_file(path, text);
}

// Documents nested too deep, or whose keys walk through an empty array, are
// corrupt records, never a crash.
TEST(HostileFiles, DocumentsTheTomlLibraryCannotReadAreCorruptRecordsNotCrashes) {
  struct Doc {
    const char* name;
    std::string suffix;  // appended to the store's valid record
    std::string refusal;  // in the error's text; empty: read, and `extra` is unknown
  };
  const std::string walked = "cannot redefine existing array";
  const std::vector<Doc> docs = {
      {"deep_arrays", "extra = " + repeat("[", 5000) + repeat("]", 5000) + "\n", "recursion limit exceeded"},
      {"deep_inline_tables", "extra = " + repeat("{a = ", 20000) + "1" + repeat("}", 20000) + "\n",
       "recursion limit exceeded"},
      {"deep_both", "extra = " + repeat("[{a = ", 3000) + "1" + repeat("}]", 3000) + "\n", "recursion limit exceeded"},
      {"just_under_the_limit", "extra = " + repeat("[", 126) + repeat("]", 126) + "\n", ""},
      {"dotted_key_through_empty_array", "o=[]\no.g=[]", walked},
      {"header_through_empty_array", "o = []\n[o.g]\n", walked},
  };
  for (const auto& store : stores()) {
    for (const auto& doc : docs) {
      SCOPED_TRACE(std::string(store.name) + "/" + doc.name);
      TempDir tmp;
      const fs::path file = store.file(tmp.path());
      put(file, store.valid + doc.suffix);
      auto r = store.load(tmp.path());
      ASSERT_TRUE(r.has_value());  // under the limit, `extra` is still an unknown key
      EXPECT_EQ(r->first, store.syntax_class) << r->second;
      if (doc.refusal.empty()) {
        EXPECT_EQ(r->second.find("recursion limit exceeded"), std::string::npos) << r->second;
      } else {
        EXPECT_NE(r->second.find(doc.refusal), std::string::npos) << r->second;
      }
      EXPECT_EQ(read_file(file), store.valid + doc.suffix);  // never rewritten
    }
  }
}

// FIFOs, devices, directories and huge files are refused as read errors naming
// the path, without blocking and without reading more than the cap.
TEST(HostileFiles, OnlyRegularFilesOfBoundedSizeAreRead) {
  struct Kind {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string message;
    std::string unfollowed;  // the message of a store that follows no link
  };
  const std::string link = "a symbolic link, not followed";
  const std::vector<Kind> kinds = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file",
       "not a regular file (it is a FIFO)"},
      {"socket",
       [](const fs::path& p) { ASSERT_EQ(::mknod(p.c_str(), S_IFSOCK | 0600, 0), 0); },
       "No such device or address (os error 6)", "No such device or address (os error 6) (it is a socket)"},
      {"link_to_dev_zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file", link},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory (os error 21)",
       "Is a directory (os error 21)"},
      {"too_large",
       [](const fs::path& p) { write_file(p, "# " + std::string(common::kMaxRecordBytes, 'x') + "\n"); },
       "file is too large (4194307 bytes; the limit is 4194304)",
       "file is too large (4194307 bytes; the limit is 4194304)"},
      {"dangling_link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone.toml", p); },
       "dangling symbolic link", link},
      {"link_loop", [](const fs::path& p) { fs::create_symlink(p, p); },
       "Too many levels of symbolic links (os error 40)", link},
  };
  for (const auto& store : stores()) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(std::string(store.name) + "/" + kind.name);
      TempDir tmp;
      const fs::path file = store.file(tmp.path());
      fs::create_directories(file.parent_path());
      kind.make(file);
      auto r = store.load(tmp.path());
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->first, store.read_class);
      EXPECT_EQ(r->second, "could not read " + file.string() + ": " + (store.follows_links ? kind.message : kind.unfollowed));
    }
  }
  // A caller that reads a larger document passes its own cap.
  TempDir tmp;
  write_file(tmp / "big", std::string(common::kMaxRecordBytes + 1, 'x'));
  EXPECT_TRUE(common::read_whole_file(tmp / "big", {.max_bytes = 8 * 1024 * 1024}).has_value());
}

// Reading a store tightens its own directory and regular files to the owner,
// never a link's target, and never a file where a directory belongs or the
// reverse.
TEST(HostileFiles, TighteningNeverGoesThroughLinksOrChangesTheWrongKind) {
  for (const auto& store : stores()) {
    if (std::string(store.name) == "settings") continue;  // settings.toml keeps the mode the operator gave it
    SCOPED_TRACE(store.name);
    {
      TempDir tmp;
      const fs::path file = store.file(tmp.path());
      const fs::path outside = tmp / "outside.toml";
      write_file(outside, store.valid);
      ::chmod(outside.c_str(), 0644);
      fs::create_directories(file.parent_path());
      fs::create_symlink(outside, file);
      // The linked record reads, or, for a store that follows no link, is
      // refused; its mode stays either way.
      EXPECT_EQ(store.load(tmp.path()).has_value(), !store.follows_links);
      EXPECT_EQ(mode_of(outside), 0644u);
    }
    {
      TempDir tmp;
      const fs::path file = store.file(tmp.path());
      put(file, store.valid);
      ::chmod(file.c_str(), 0644);
      ::chmod(file.parent_path().c_str(), 0755);
      EXPECT_FALSE(store.load(tmp.path()).has_value());
      EXPECT_EQ(mode_of(file), 0600u);
      EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    }
    {
      TempDir tmp;
      const fs::path file = store.file(tmp.path());
      fs::create_directories(file);
      ::chmod(file.c_str(), 0755);
      auto r = store.load(tmp.path());
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->first, store.read_class);
      EXPECT_EQ(mode_of(file), 0755u);
    }
    {
      TempDir tmp;
      const fs::path dir = store.file(tmp.path()).parent_path();
      write_file(dir, "a file where the store's directory belongs");
      ::chmod(dir.c_str(), 0644);
      auto r = store.load(tmp.path());
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->first, store.read_class);
      EXPECT_EQ(mode_of(dir), 0644u);
    }
  }
}

// A lock file (and a log opened the same way) is only ever a regular file of
// its own: a FIFO, a directory or a link at its name is refused at once by
// every lock helper, never waited on (a FIFO once hung a blocking open), never
// taken for a lock nobody holds, and what a link names is neither made nor
// locked.
TEST(HostileFiles, LockFilesAreRegularFilesOpenedWithoutWaiting) {
  namespace fl = host::file_lock;
  const struct {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& outside)> make;
  } kinds[] = {
      {"fifo", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"directory", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
      {"link to a lock", [](const fs::path& at, const fs::path& o) { fs::create_symlink(o / "theirs.lock", at); }},
      {"dangling link", [](const fs::path& at, const fs::path& o) { fs::create_symlink(o / "missing.lock", at); }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    TempDir tmp;
    const fs::path outside = tmp / "outside";
    write_file(outside / "theirs.lock", "");
    const fs::path at = tmp / "x.lock";
    kind.make(at, outside);
    EXPECT_FALSE(fl::FileLock::acquire(at));
    EXPECT_FALSE(fl::FileLock::try_acquire_shared(at));
    EXPECT_FALSE(fl::HeldLockFile::take_if_unheld(at));
    for (const int flags : {O_RDONLY, O_WRONLY | O_CREAT, O_RDWR | O_CREAT, O_WRONLY | O_APPEND | O_CREAT}) {
      auto opened = common::open_regular_file(at, flags);
      EXPECT_FALSE(opened) << flags;
      if (opened) ::close(*opened);
    }
    EXPECT_TRUE(fs::exists(fs::symlink_status(at))) << "left where it is";
    EXPECT_FALSE(fs::exists(outside / "missing.lock"));
    // The lock a link names is still free for whoever owns it.
    auto theirs = fl::FileLock::try_acquire_shared(outside / "theirs.lock");
    EXPECT_TRUE(theirs);
  }
  TempDir tmp;
  auto held = fl::HeldLockFile::create(tmp / "held.lock");
  ASSERT_TRUE(held);
  EXPECT_FALSE(fl::HeldLockFile::take_if_unheld(tmp / "held.lock")) << "a held lock is not taken";
  EXPECT_TRUE(fl::FileLock::acquire(tmp / "plain.lock"));
  EXPECT_EQ(mode_of(tmp / "plain.lock"), 0600u);
}

// A dangling link is the unreadable entry it is for every profile verb.
TEST(HostileFiles, ADanglingProfileLinkIsAReadErrorEverywhere) {
  TempDir tmp;
  const fs::path dir = tmp / "profiles";
  fs::create_directories(dir);
  fs::create_symlink(dir / "gone.toml", dir / "g.toml");
  auto store = profile::ProfileStore::open(tmp.path(), false);
  ASSERT_TRUE(store.has_value());
  const std::string expected = "could not read " + (dir / "g.toml").string() + ": dangling symbolic link";
  auto loaded = store->load("g");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(), expected);
  auto created = store->create("g", profile::Profile{});
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().class_name(), "read_error");
  EXPECT_EQ(created.error().text(), expected);
}

// A profile whose identity file cannot be read is skipped with a warning; the
// migration finishes and is not run again.
TEST(HostileFiles, MigrationSkipsAnUnreadableIdentityAndFinishes) {
  for (const char* shape : {"dangling", "loop"}) {
    SCOPED_TRACE(shape);
    TempDir tmp;
    put(tmp / "profiles" / "ops.toml", "display_name = \"Ops\"\n");
    fs::create_directories(tmp / "identities");
    const fs::path link = tmp / "identities" / "ops.toml";
    if (std::string(shape) == "dangling") fs::create_symlink(tmp / "identities" / "gone.toml", link);
    else fs::create_symlink(link, link);
    auto store = profile::ProfileStore::open(tmp.path(), false);
    ASSERT_TRUE(store.has_value());
    auto rows = store->migrate_identities();
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].action, profile::MigrationRow::Action::unreadable);
    EXPECT_TRUE(fs::exists(tmp / "profiles" / profile::kMigrationMarker));
    EXPECT_EQ(read_file(tmp / "profiles" / "ops.toml"), "display_name = \"Ops\"\n");
  }
}

// `profile list` reports a FIFO as unreadable and lists the rest, without hanging.
TEST(HostileFiles, ProfileListSurvivesAFifo) {
  TempDir tmp;
  put(tmp / "profiles" / "a.toml", "display_name = \"A\"\n");
  ASSERT_EQ(::mkfifo((tmp / "profiles" / "f.toml").c_str(), 0600), 0);
  write_file(tmp / "profiles" / std::string(host::profile::kMigrationMarker), "");
  auto r = run_quillmere({"profile", "list"}, tmp.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("(unreadable) could not read " + (tmp / "profiles" / "f.toml").string() + ": not a regular file"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("a "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace quillmere::test

/*
 * Checks which paths may hold a replica store, and that preparing one leaves it private without
 * touching anything that is not its own. Most tests build a real tree in a temporary directory,
 * call `prepare_private_store`, then compare the result or the path named in the error with the
 * modes and contents left on disk. Several refusal tests first run `tighten_file_mode` over
 * `store_file_family`, so the final checks cover both calls. The umask and one environment
 * variable are process-wide, so the tests that change them put them back.
 */
#include "replica/location.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "replica/kill_switch.hpp"
#include "tests/support/tempdir.hpp"

namespace fs = std::filesystem;
namespace loc = quillmere::replica::location;
using quillmere::test::mode_of;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;

namespace {

// `umask` can only be read by setting it, so the constructor installs the new mask and keeps the
// one it returns. Restoring in the destructor also covers an ASSERT that leaves the test early.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace

TEST(SyncedFolderProvider, RecognisesProvidersByPathComponent) {
  // Names match a whole path component without regard to case, and a suffix counts only after a
  // separator: `DROPBOX (Team)` and `dropbox-` match, `dropboxy` and `my-dropbox` do not.
  // `CloudStorage` counts only directly beneath `Library`. There it wins over the `GoogleDrive-a`
  // inside it, which is recognised by itself when it sits straight under `Library`.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/home/a/Dropbox/q/journal.db", "Dropbox"},
      {"/home/a/DROPBOX (Team)/q", "Dropbox"},
      {"/home/a/dropbox-/q", "Dropbox"},
      {"/home/a/Dropbox-Personal", "Dropbox"},
      {"/home/a/dropboxy/q", std::nullopt},
      {"/home/a/my-dropbox/q", std::nullopt},
      {"/Users/a/Library/CloudStorage/GoogleDrive-a/x", "macOS CloudStorage (cloud-synced)"},
      {"/Library/CloudStorage/x", "macOS CloudStorage (cloud-synced)"},
      {"/srv/CloudStorage/x", std::nullopt},
      {"/Users/a/Library/x/CloudStorage/y", std::nullopt},
      {"/Users/a/Library/GoogleDrive-a/x", "Google Drive"},
      {"/Volumes/GoogleDrive/My Drive/x", "Google Drive"},
      {"/home/a/Google Drive/x", "Google Drive"},
      {"/Users/a/Library/Mobile Documents/com~apple~CloudDocs/x", "iCloud Drive"},
      {"/Users/a/com~apple~CloudDocs-old/x", "iCloud Drive"},
      {"/home/a/OneDrive - Firm/x", "OneDrive"},
      {"/home/a/OneDrive-Personal/x", "OneDrive"},
      {"/home/a/onedrive", "OneDrive"},
      {"/home/a/onedrivex", std::nullopt},
      {"/home/a/Box/x", "Box"},
      {"/home/a/Boxes/x", std::nullopt},
      {"/home/a/ownCloud/x", "ownCloud"},
      {"/home/a/Nextcloud/x", "Nextcloud"},
      {"/home/a/Sync.com/x", "Sync.com"},
      {"/home/a/Tresorit/x", "Tresorit"},
      {"/home/a/MEGA/x", "MEGA"},
      {"/home/a/megasync/x", std::nullopt},
      {"/home/a/pCloud/x", "pCloud"},
      {"/home/a/pCloudDrive/x", "pCloud"},
      {"/home/a/ProtonDrive/x", "Proton Drive"},
      {"/home/a/Proton Drive/x", "Proton Drive"},
      {"/home/a/Dropbox/Library/CloudStorage/x", "Dropbox"},  // the outermost match decides
      {"/home/a/.quillmere/journal.db", std::nullopt},
      {"relative-missing-qlm/../Nextcloud/x", "Nextcloud"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(loc::synced_folder_provider(path), expected) << path;
}

TEST(SyncedFolderProvider, FollowsSymlinksBeneathAMissingTail) {
  TempDir tmp;
  fs::create_directories(tmp / "Nextcloud/work");
  // Only the link exists. `new/store.db` beneath it does not, so the existing part must be
  // resolved through the link and the missing tail appended, which brings `Nextcloud` into the
  // path.
  fs::create_directory_symlink(tmp / "Nextcloud/work", tmp / "work");
  const fs::path target = tmp / "work/new/store.db";
  EXPECT_EQ(loc::synced_folder_provider(target), "Nextcloud");
  // The temporary directory may itself be reached through a link, so the expected path starts from
  // its canonical form.
  EXPECT_EQ(loc::canonicalize_lenient(target), fs::canonical(tmp.path()) / "Nextcloud/work/new/store.db");
  // A control: the temporary directory's own path must not look like a synced folder, or the match
  // above would prove nothing.
  EXPECT_EQ(loc::synced_folder_provider(tmp / "elsewhere/store.db"), std::nullopt);
}

TEST(SyncedFolderProvider, UnresolvablePathIsExaminedAsWritten) {
  // The first component does not exist, so the `..` after it cannot be resolved. It is kept rather
  // than folded away, and the result stays relative.
  EXPECT_EQ(loc::canonicalize_lenient("relative-missing-qlm/../Dropbox/x"), "relative-missing-qlm/../Dropbox/x");
  EXPECT_EQ(loc::canonicalize_lenient("relative-missing-qlm/a/b"), "relative-missing-qlm/a/b");
}

TEST(PreparePrivateStore, TightensExistingStore) {
  TempDir tmp;
  const fs::path dir = tmp / "state";
  write_file(dir / "journal.db", "rows");
  // Both modes are set explicitly so that the starting point is loose whatever the umask was.
  fs::permissions(dir, fs::perms(0755));
  fs::permissions(dir / "journal.db", fs::perms(0644));
  auto r = loc::prepare_private_store(dir, "journal.db");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, dir / "journal.db");
  // The old content shows that the store was tightened in place and not replaced by a new file.
  EXPECT_EQ(read_file(*r), "rows");
  EXPECT_EQ(mode_of(*r), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(PreparePrivateStore, CreatesMissingStoreAndDirectories) {
  TempDir tmp;
  // With a stricter mask such as 077, new directories would come out private by themselves and the
  // mode checks would prove nothing. Under 022 a plain mkdir gives 0755. The guard needs a name,
  // because an unnamed temporary would restore the mask at once.
  UmaskGuard guard(022);
  const fs::path dir = tmp / "outer/state";
  auto r = loc::prepare_private_store(dir, "access.db");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(fs::is_regular_file(*r));
  EXPECT_EQ(fs::file_size(*r), 0u);
  EXPECT_EQ(mode_of(*r), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(tmp / "outer"), 0700u);  // parents it creates are private too, whatever the umask
}

TEST(PreparePrivateStore, RefusesSyncedFolderBeforeCreatingAnything) {
  TempDir tmp;
  const fs::path dir = tmp / "Dropbox (Team)/q";
  auto r = loc::prepare_private_store(dir, "journal.db");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, loc::StoreLocationError::Kind::SyncedFolder);
  // The provider is the table's name for the service, not the component on disk, which is `Dropbox
  // (Team)`. The path is the full store path, not just its directory.
  EXPECT_EQ(r.error().provider, "Dropbox");
  EXPECT_EQ(r.error().path, dir / "journal.db");
  EXPECT_EQ(r.error().text(), "replica: refusing to create the cache inside a synced folder (Dropbox) at " +
                                  (dir / "journal.db").string() +
                                  " \xE2\x80\x94 client data must not be written to a cloud-synced location; set "
                                  "replica.allow_synced_dir=true to override (not recommended)");
  // The absent parent shows that the provider check runs before any directory is made.
  EXPECT_FALSE(fs::exists(tmp / "Dropbox (Team)"));
}

TEST(PreparePrivateStore, IoFailuresNameTheFailingPath) {
  struct Case {
    const char* name;
    const char* dir;
    const char* file;
    const char* named;  // the path the error must name, relative to the temp dir
  };
  // In the first case a regular file stands where a parent directory is needed, so making the
  // directory fails and the directory is named. In the second, `state` can be created but the
  // `missing` directory inside the file argument is not, so the store file itself is named.
  const std::vector<Case> cases = {
      {"directory blocked by a file", "blocker/state", "journal.db", "blocker/state"},
      {"store file cannot be created", "state", "missing/journal.db", "state/missing/journal.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    write_file(tmp / "blocker", "x");
    auto r = loc::prepare_private_store(tmp / c.dir, c.file);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, loc::StoreLocationError::Kind::Io);
    EXPECT_EQ(r.error().path, tmp / c.named);
    EXPECT_EQ(r.error().text(), "replica: could not prepare store location at " + (tmp / c.named).string() + ": " +
                                    r.error().io.text());
    // The operating system's error number must survive into the text, but its value is not pinned
    // here.
    EXPECT_NE(r.error().io.text().find("(os error "), std::string::npos);
  }
}

TEST(TightenFileMode, MissingPathSucceedsWithoutCreatingIt) {
  TempDir tmp;
  // Absence counts as success, so the whole file family can be passed through this call without
  // first asking which sidecars exist.
  EXPECT_TRUE(loc::tighten_file_mode(tmp / "absent.lock").has_value());
  EXPECT_FALSE(fs::exists(tmp / "absent.lock"));

  write_file(tmp / "present.lock", "");
  fs::permissions(tmp / "present.lock", fs::perms(0666));
  EXPECT_TRUE(loc::tighten_file_mode(tmp / "present.lock").has_value());
  EXPECT_EQ(mode_of(tmp / "present.lock"), 0600u);
}

// A directory or FIFO where the store file belongs is refused and keeps its
// mode: a directory set to 0600 could no longer be entered.
TEST(PreparePrivateStore, APathOfTheWrongTypeKeepsItsMode) {
  // The makers are lambdas without captures, which convert to plain function pointers. An ASSERT
  // inside one returns from the lambda only, not from the test.
  const struct {
    const char* name;
    void (*make)(const fs::path&);
    std::string error;
  } cases[] = {
      {"directory",
       [](const fs::path& p) {
         fs::create_directories(p);
         write_file(p / "inside", "x");
       },
       "Is a directory (os error 21)"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path store = tmp / "state/journal.db";
    fs::create_directories(store.parent_path());
    c.make(store);
    // Set after creation because `mkfifo` applies the umask to its mode. Both kinds therefore
    // start at exactly 0755.
    fs::permissions(store, fs::perms(0755));
    // Tightening skips the wrong type and still reports success. Refusing it is left to
    // `prepare_private_store`.
    for (const auto& f : loc::store_file_family(store)) EXPECT_TRUE(loc::tighten_file_mode(f).has_value());
    auto r = loc::prepare_private_store(tmp / "state", "journal.db");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().path, store);
    EXPECT_EQ(r.error().io.text(), c.error);
    EXPECT_EQ(mode_of(store), 0755u);
  }
}

// A symbolic link where the store file belongs is refused, dangling or not:
// its target (which may lie outside the configuration directory) is neither
// re-moded nor created, and the family's links are never followed.
TEST(PreparePrivateStore, ALinkAtTheStoreFileIsRefusedAndItsTargetLeftAlone) {
  const struct {
    const char* name;
    bool target_exists;
  } cases[] = {{"link to a file", true}, {"dangling link", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path target = tmp / "outside" / "theirs.db";
    // The target's directory exists even in the dangling case. Creating through the link would
    // therefore succeed, and the existence check below can catch it.
    fs::create_directories(target.parent_path());
    if (c.target_exists) {
      write_file(target, "their bytes");
      fs::permissions(target, fs::perms(0644));
    }
    const fs::path store = tmp / "state/journal.db";
    fs::create_directories(store.parent_path());
    fs::create_symlink(target, store);
    // `chmod` follows links, so a careless tightening would turn the target's 0644 into 0600 here.
    for (const auto& f : loc::store_file_family(store)) EXPECT_TRUE(loc::tighten_file_mode(f).has_value());
    auto r = loc::prepare_private_store(tmp / "state", "journal.db");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().path, store);
    EXPECT_NE(r.error().io.text().find("symbolic link"), std::string::npos) << r.error().io.text();
    // One comparison covers both cases: an existing target must not be deleted and a missing one
    // must not be created.
    EXPECT_EQ(fs::exists(target), c.target_exists);
    if (c.target_exists) {
      EXPECT_EQ(mode_of(target), 0644u);
      EXPECT_EQ(read_file(target), "their bytes");
    }
  }
}

// Someone else's directory or file reached through the store's own names (a
// link at the store directory, a second hard link at the store file) is
// refused: nothing there is re-moded, created or written.
TEST(PreparePrivateStore, SomeoneElsesDirectoryOrFileBehindTheStoreNamesIsLeftAlone) {
  const struct {
    const char* name;
    // `state` does not exist yet when a maker runs. The first needs the name free for its link,
    // while the second creates a real directory to put the hard link in.
    void (*make)(const fs::path& state, const fs::path& outside);
    const char* refused;  // the name the error gives, relative to the temp dir
    const char* why;
  } cases[] = {
      {"link at the store directory",
       [](const fs::path& state, const fs::path& outside) { fs::create_directory_symlink(outside, state); }, "state",
       "symbolic link"},
      {"hard link at the store file",
       [](const fs::path& state, const fs::path& outside) {
         fs::create_directories(state);
         // A hard link looks like an ordinary regular file, and only its link count, 2 here, gives
         // it away. Both names share one inode, so changing the mode through the store's name
         // would change `theirs.db` as well.
         fs::create_hard_link(outside / "theirs.db", state / "journal.db");
       },
       "state/journal.db", "hard links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path outside = tmp / "outside";
    // The outside file must be written before the maker runs, because a hard link needs an
    // existing file.
    write_file(outside / "theirs.db", "their bytes");
    fs::permissions(outside, fs::perms(0755));
    fs::permissions(outside / "theirs.db", fs::perms(0644));
    c.make(tmp / "state", outside);
    // With the linked directory these names resolve into `outside`, where none of them exists.
    // With the hard link the first name is the shared file, and its mode must survive this call.
    for (const auto& f : loc::store_file_family(tmp / "state/journal.db"))
      EXPECT_TRUE(loc::tighten_file_mode(f).has_value());
    auto r = loc::prepare_private_store(tmp / "state", "journal.db");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().path, tmp / c.refused);
    EXPECT_NE(r.error().io.text().find(c.why), std::string::npos) << r.error().io.text();
    EXPECT_EQ(mode_of(outside), 0755u);
    EXPECT_EQ(mode_of(outside / "theirs.db"), 0644u);
    EXPECT_EQ(read_file(outside / "theirs.db"), "their bytes");
    // Exactly one entry, `theirs.db`, may remain. A `journal.db` created through the directory
    // link would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  }
}

TEST(StoreFileFamily, ListsTheDatabaseAndItsSidecars) {
  const auto family = loc::store_file_family("/x/journal.db");
  // Array equality also fixes the order, with the database ahead of its sidecars.
  const std::array<fs::path, 4> expected = {"/x/journal.db", "/x/journal.db-wal", "/x/journal.db-shm",
                                            "/x/journal.db-journal"};
  EXPECT_EQ(family, expected);
}

TEST(EnvKillSwitch, ValueTable) {
  const char* name = "QUILLMERE_REPLICA_DISABLED";
  const char* saved_raw = std::getenv(name);
  // Copied because the `setenv` calls below may invalidate the pointer from `getenv`. The optional
  // keeps an unset variable apart from an empty one, so each can be restored as it was.
  const std::optional<std::string> saved = saved_raw ? std::optional<std::string>(saved_raw) : std::nullopt;

  // Among values that are valid UTF-8, only empty, `0` and `false` leave the switch off, after
  // trimming and ignoring case. The comparison is with the whole value, so `00`, `0 0` and even
  // `no` turn it on. The ideographic space is a separate literal because `fa` would otherwise be
  // read into its last hex escape.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      // value, switch on
      {std::nullopt, false},
      {"", false},
      {"   ", false},
      {"0", false},
      {" FALSE ", false},
      {"False", false},
      {"\xE3\x80\x80" "false\xC2\xA0", false},  // ideographic space and NBSP are trimmed
      {"\xff", false},                          // not UTF-8 counts as unset
      {"1", true},
      {"true", true},
      {"yes", true},
      {"no", true},
      {"off", true},
      {"00", true},
      {"0 0", true},
      {"falsey", true},
  };
  for (const auto& [value, on] : cases) {
    SCOPED_TRACE(value ? "\"" + *value + "\"" : "unset");
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
    // The switch can only disable: with `no` set, an enabled input comes back false, and a
    // disabled input stays false for every value.
    EXPECT_EQ(quillmere::replica::apply_env_kill_switch(true), !on);
    EXPECT_FALSE(quillmere::replica::apply_env_kill_switch(false));
  }

  if (saved)
    ::setenv(name, saved->c_str(), 1);
  else
    ::unsetenv(name);
}

// Anything but a regular file at the store's journal, WAL or WAL-index name
// (SQLite opens those by name; a FIFO blocks the opener for good) is refused
// with that name, and a link's target is left alone.
TEST(PreparePrivateStore, ANonRegularFileBesideTheStoreIsRefused) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    for (const char* kind : {"fifo", "directory", "link"}) {
      SCOPED_TRACE(std::string(kind) + " at " + suffix);
      TempDir tmp;
      const fs::path store = tmp / "state/journal.db";
      fs::create_directories(store.parent_path());
      // The suffix is added to the string, since joining with `/` would name a child of the store
      // file.
      const fs::path at = store.string() + suffix;
      const fs::path target = tmp / "theirs";
      write_file(target, "their bytes");
      // The FIFO is already owner-only, so it is its type and not its mode that gets it refused.
      if (std::string_view(kind) == "fifo") ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      if (std::string_view(kind) == "directory") fs::create_directory(at);
      if (std::string_view(kind) == "link") fs::create_symlink(target, at);
      auto r = loc::prepare_private_store(tmp / "state", "journal.db");
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().path, at);
      EXPECT_EQ(read_file(target), "their bytes");
      // Removing only this entry and trying again shows that it alone caused the refusal. For a
      // link, `remove` deletes the link and not its target.
      fs::remove(at);
      EXPECT_TRUE(loc::prepare_private_store(tmp / "state", "journal.db").has_value());
    }
  }
}

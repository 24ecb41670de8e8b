/*
 * Checks the marker file alone, without looking at the log: it is written on the first call, left
 * as it is on the next, and absent when the settings turn the replica off or the directory cannot
 * be written.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "host/replica_posture.hpp"
#include "tests/support/tempdir.hpp"

namespace rp = quillmere::host::replica_posture;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;

TEST(ReplicaDisclosure, WrittenOnceWhileTheCacheIsOnAndNeverWhileItIsOff) {
  ::unsetenv("QUILLMERE_REPLICA_DISABLED");
  {
    TempDir dir;
    rp::show_disclosure_once(dir.path());
    EXPECT_EQ(read_file(dir / "replica-disclosure-v1"), "shown\n");
    // A marker of any content counts: it is never rewritten.
    write_file(dir / "replica-disclosure-v1", "x");
    rp::show_disclosure_once(dir.path());
    EXPECT_EQ(read_file(dir / "replica-disclosure-v1"), "x");
  }
  {
    TempDir dir;
    write_file(dir / "settings.toml", "replica = \"off\"\n");
    rp::show_disclosure_once(dir.path());
    EXPECT_FALSE(std::filesystem::exists(dir / "replica-disclosure-v1"));
  }
  // Root ignores permission bits and would create the marker anyway, so the case only holds for
  // other users.
  if (::geteuid() != 0) {
    // An unwritable directory: no marker, so the disclosure comes again.
    TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    rp::show_disclosure_once(dir.path());
    EXPECT_FALSE(std::filesystem::exists(dir / "replica-disclosure-v1"));
    // Write access is restored so that the directory's contents can be deleted again; the check
    // above is an EXPECT, so a failure still reaches this line.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  }
}

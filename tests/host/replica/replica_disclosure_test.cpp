// The one-time replica disclosure: shown and recorded once while the cache
// is on, recorded even when the log filter hides it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/log.hpp"
#include "host/replica/replica_posture.hpp"
#include "tests/support/env.hpp"
#include "tests/support/tempdir.hpp"

namespace rp = quillmere::host::replica::replica_posture;
namespace qlog = quillmere::common::log;
using quillmere::test::EnvVar;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// Checks the disclosure through its two outputs: a log record on stderr and a marker file in the
// directory passed in. The first test needs a process without logging, and the second installs it;
// nothing here takes it out again, so the first skips if logging is already there. The marker
// decides whether a later call speaks, which is why the second test calls again on the same
// directory.
TEST(ReplicaDisclosure, RecordedEvenWhenNothingShowsIt) {
  if (qlog::installed()) GTEST_SKIP() << "logging was installed by an earlier test of this process";
  EnvVar env("QUILLMERE_REPLICA_DISABLED", nullptr);
  TempDir dir;
  // Makes sure the warning really is hidden, otherwise the marker below would prove nothing about
  // the hidden case.
  EXPECT_FALSE(qlog::shows(qlog::Level::warn, "quillmere_host::replica_posture"));
  rp::show_disclosure_once(dir.path(), "p");
  EXPECT_EQ(read_file(dir / "replica-disclosure-v1"), "shown\n");
}

TEST(ReplicaDisclosure, ShownOnceWhileTheCacheIsOn) {
  EnvVar env("QUILLMERE_REPLICA_DISABLED", nullptr);
  // Logging installed earlier is kept, whatever its level, so only warn is required next and the
  // debug record is checked further down under a condition.
  if (!qlog::installed()) qlog::install(std::string("debug"));
  ASSERT_TRUE(qlog::shows(qlog::Level::warn, "quillmere_host::replica_posture"));
  {
    TempDir dir;
    testing::internal::CaptureStderr();
    rp::show_disclosure_once(dir.path(), "p");
    const std::string shown = testing::internal::GetCapturedStderr();
    // The text must name the profile's own data directory, built from the second argument: `p`
    // gives `profile-data/p/replica`. Only a substring is searched for, so whatever the logger
    // puts before the level does not matter.
    EXPECT_NE(shown.find("WARN quillmere_host::replica_posture: Replica cache (default-ON): plugins may keep a local "
                         "cache of client data (companies/contacts/configurations/device inventory) under " +
                         (dir / "profile-data" / "p" / "replica").string() + " \xE2\x80\x94 protected"),
              std::string::npos)
        << shown;
    EXPECT_EQ(read_file(dir / "replica-disclosure-v1"), "shown\n");
    // A marker of any content counts: it is never rewritten.
    write_file(dir / "replica-disclosure-v1", "x");
    testing::internal::CaptureStderr();
    rp::show_disclosure_once(dir.path(), "p");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file(dir / "replica-disclosure-v1"), "x");
  }
  {
    TempDir dir;
    write_file(dir / "settings.toml", "replica = \"off\"\n");
    rp::show_disclosure_once(dir.path(), "p");
    // No marker may be left while the cache is off, since its presence would silence the
    // disclosure once the cache is turned on.
    EXPECT_FALSE(std::filesystem::exists(dir / "replica-disclosure-v1"));
  }
  {
    // A directory where nobody, root included, can create the marker: the
    // disclosure and the debug record come at every start.
    const std::filesystem::path dir = "/proc/self/fdinfo";
    // The second pass matters: the first could not leave a marker, so the call must speak again.
    for (int start = 0; start < 2; ++start) {
      testing::internal::CaptureStderr();
      rp::show_disclosure_once(dir, "p");
      const std::string shown = testing::internal::GetCapturedStderr();
      EXPECT_NE(shown.find("Replica cache (default-ON)"), std::string::npos) << shown;
      if (qlog::shows(qlog::Level::debug, "quillmere_host::replica_posture")) {
        EXPECT_NE(shown.find("DEBUG quillmere_host::replica_posture: could not write replica disclosure marker "
                             "/proc/self/fdinfo/replica-disclosure-v1: "),
                  std::string::npos)
            << shown;
      }
    }
  }
}

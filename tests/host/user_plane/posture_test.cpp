// Posture changes against the overlay writer: the skew of any 64-bit
// signing time, and an edit on disk that lands between the handler's read
// and its write.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "host/user_plane/posture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace up = quillmere::host::user_plane;
using quillmere::test::read_file;
using quillmere::test::write_file;
using namespace std::chrono_literals;

namespace {

class UserPlanePosture : public testing::Test {
 protected:
  void SetUp() override {
    write_file(tmp / "identities" / "amy.toml", "kind = \"human\"\nremote_profile_id = \"amy-r\"\n");
    write_file(tmp / "profiles" / "amy-r.toml", "kind = \"instance\"\nidentity_id = \"amy\"\n");
  }
  quillmere::test::TempDir tmp;
};

TEST_F(UserPlanePosture, SkewOfAnySigningTimeIsRefused) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  for (std::int64_t signed_at : {INT64_MIN, INT64_MIN + 1, std::int64_t{-1}, now - 100000, now + 100000, INT64_MAX}) {
    up::PatchPostureBody body;
    body.allow_desktop_for_intense = true;  // a loosening
    body.device_id = "dev";
    body.signed_at = signed_at;
    body.signature = "sig";
    auto r = up::put_posture(tmp.path(), "amy", body);
    ASSERT_FALSE(r.has_value()) << signed_at;
    EXPECT_EQ(r.error().code_name(), "ceremony_expired") << signed_at;
    EXPECT_EQ(r.error().status, 403);
  }
}

TEST_F(UserPlanePosture, AnEditOnDiskBetweenReadAndWriteIsAConflict) {
  const auto overlay = tmp / "approval" / "overlays" / "amy-r.toml";
  up::PatchPostureBody tighten;
  tighten.actions = std::map<std::string, std::optional<bool>>{{"acme:delete", true}};
  ASSERT_TRUE(up::put_posture(tmp.path(), "amy", tighten).has_value());
  const auto lock_path = tmp / "approval" / ".overlays.lock";

  // Hold the writers' lock as another process would (a descriptor of its
  // own, not this process's queue of lock takers): the handler reads its
  // baseline, then waits for the lock; the file changes underneath it
  // meanwhile.
  const int held = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(held, &st), 0);
  up::PatchPostureBody more;
  more.actions = std::map<std::string, std::optional<bool>>{{"acme:wipe", true}};
  auto answer = std::async(std::launch::async, [&] { return up::put_posture(tmp.path(), "amy", more); });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The handler opens the lock file (after its read) to wait for it.
  while (quillmere::test::descriptors_on(st) < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const bool waited = quillmere::test::descriptors_on(st) >= 2;
  if (!waited) ::close(held);  // lets the handler end
  ASSERT_TRUE(waited) << "the handler never waited for the writers' lock";
  const std::string edited = read_file(overlay) + "\n# edited by hand\n";
  write_file(overlay, edited);
  ::close(held);  // release
  auto r = answer.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 409);
  EXPECT_EQ(r.error().code_name(), "baseline_conflict");
  EXPECT_NE(r.error().message.find("changed since"), std::string::npos);
  EXPECT_EQ(read_file(overlay), edited);
}

}  // namespace

// Each store removes the temporaries a killed writer left in its own
// directories when it opens (some of them held live enrolment codes).
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "host/approval/mobile_store.hpp"
#include "host/atomic_file.hpp"
#include "host/local_oauth/tokens.hpp"
#include "host/manage/operators.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// Writes a small file and sets its access and modification times `age` into the past, so a sweep
// that judges by age can be tested without waiting. Parent directories are made here, so a store
// later opens onto a tree that already exists.
void plant(const fs::path& p, std::chrono::seconds age) {
  fs::create_directories(p.parent_path());
  write_file(p, R"({"code":"123456"})");
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
      (std::chrono::system_clock::now() - age).time_since_epoch());
  const timespec times[2] = {{secs.count(), 0}, {secs.count(), 0}};
  // An ASSERT in a helper returns from the helper only; the calling test carries on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(StaleTemporaries, EachStoreSweepsItsOwnWhenItOpens) {
  namespace qh = quillmere::host;
  struct Case {
    std::string store;
    std::vector<std::string> dirs;  // relative to the configuration directory
    std::function<void(const fs::path&)> open;
  };
  const Case cases[] = {
      {"manage", {"manage"}, [](const fs::path& c) { ASSERT_TRUE(qh::manage::load_operator_store(c)); }},
      {"mobile_app",
       {"mobile_app", "mobile_app/pending", "mobile_app/verdicts"},
       [](const fs::path& c) { ASSERT_TRUE(qh::approval::mobile_store::open(c)); }},
      {"local_oauth", {"local_oauth", "local_oauth/users"},
       [](const fs::path& c) { qh::local_oauth::LocalOAuthServer server(c); }},
  };
  // Taken from the constant in the atomic-file code, so the planted names follow the prefix if it
  // changes.
  const std::string prefix(qh::atomic_file::kTempPrefix);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store);
    // A new directory for each case, so one store's sweep cannot stand in for another's.
    TempDir config;
    for (const auto& d : c.dirs) {
      // Both files carry the prefix and differ in age: 600 seconds old must go, just written must
      // stay, since a live writer may still own it.
      plant(config / d / (prefix + "1-stale"), std::chrono::seconds(600));
      plant(config / d / (prefix + "2-fresh"), std::chrono::seconds(0));
    }
    c.open(config.path());
    for (const auto& d : c.dirs) {
      EXPECT_FALSE(fs::exists(config / d / (prefix + "1-stale"))) << d;
      EXPECT_TRUE(fs::exists(config / d / (prefix + "2-fresh"))) << d;
    }
  }
}

}  // namespace

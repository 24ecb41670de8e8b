// The demo marker and the demo write state across the state roots.
#include <gtest/gtest.h>

#include "demo-pack/demo_pack.hpp"
#include "host/command_hint.hpp"
#include "host/data_mode.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace dm = quillmere::host::data_mode;
namespace fs = std::filesystem;
using quillmere::test::mode_of;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// Exercises demo mode on real directories: a marker file in the configuration directory, and
// overlay files in a `demo-state` folder under each state root. The marker is written and removed
// twice to show that a repeat succeeds but reports no change. The state test grows a single tree,
// listing its roots, reporting overlays, failing on a bad root and finally resetting, so later
// expectations depend on files made earlier.
TEST(DemoMarker, WriteAndRemoveAreIdempotent) {
  TempDir dir;
  // Neither directory exists yet, so the first write has to create both.
  const fs::path config = dir / "nested" / "config";
  const fs::path marker = config / "data-mode.demo";
  // Pins the length, so an edit to the marker text has to change this number too.
  EXPECT_EQ(dm::kMarkerText.size(), 409u);
  EXPECT_EQ(dm::write_demo_marker(config).value(), true);
  const std::string text = quillmere::host::commands_named_in(config, dm::kMarkerText);
  // The command it names is this program by its path.
  EXPECT_EQ(text.find("`quillmere "), std::string::npos) << text;
  EXPECT_EQ(read_file(marker), text);
  EXPECT_EQ(mode_of(marker), 0600u);
  EXPECT_EQ(dm::write_demo_marker(config).value(), false);
  EXPECT_EQ(read_file(marker), text);
  EXPECT_EQ(dm::remove_demo_marker(config).value(), true);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(dm::remove_demo_marker(config).value(), false);

  // A directory in the marker's place is no marker and cannot be replaced or removed.
  fs::create_directory(marker);
  EXPECT_FALSE(dm::write_demo_marker(config).has_value());
  EXPECT_FALSE(dm::remove_demo_marker(config).has_value());
  EXPECT_TRUE(fs::is_directory(marker));

  // A configuration directory whose parent is a file.
  write_file(dir / "file", "x");
  // An error rather than `false`: no directory can be made below a regular file.
  EXPECT_FALSE(dm::write_demo_marker(dir / "file" / "config").has_value());
}

// Writes an overlay of `slice` under `root`.
void overlay(const fs::path& root, const std::string& slice) {
  fs::create_directories(root / "demo-state");
  // The file name without its extension is what the report lists as the plugin.
  write_file(root / "demo-state" / (slice + ".json"), "{}");
}

TEST(DemoState, RootsReportAndResetAcrossProfiles) {
  TempDir config;
  EXPECT_EQ(dm::demo_state_roots(config.path()).value(), std::vector<fs::path>{config.path()});
  auto empty = dm::demo_overlay_report(config.path());
  EXPECT_TRUE(empty.plugins.empty());
  EXPECT_TRUE(empty.roots.empty());
  EXPECT_FALSE(empty.error);

  const fs::path pd = config / "profile-data";
  // Made out of order and next to a plain file and a directory link: the listing must sort, leave
  // out `c` and keep `d` under its own path.
  fs::create_directories(pd / "b");
  fs::create_directories(pd / "a");
  write_file(pd / "c", "a file");
  fs::create_directory_symlink(pd / "a", pd / "d");
  EXPECT_EQ(dm::demo_state_roots(config.path()).value(),
            (std::vector<fs::path>{config.path(), pd / "a", pd / "b", pd / "d"}));

  overlay(config.path(), "psa");
  overlay(pd / "b", "x360");
  overlay(pd / "b", "psa");
  auto report = dm::demo_overlay_report(config.path());
  // `psa` lies under two roots but is listed once.
  EXPECT_EQ(report.plugins, (std::vector<std::string>{"psa", "x360"}));
  // Roots without overlays, here `a` and `d`, are left out.
  EXPECT_EQ(report.roots, (std::vector<fs::path>{config.path(), pd / "b"}));
  EXPECT_FALSE(report.error);
  EXPECT_EQ(dm::demo_state_dirs(report),
            (std::vector<std::string>{(config / "demo-state").string(), (pd / "b" / "demo-state").string()}));

  // An unreadable demo-state under one profile: the others are still
  // reported; a reset stops there, leaving later roots alone.
  write_file(pd / "a" / "demo-state", "not a directory");
  // `e` sorts after `a`, so a reset meets the bad root before it gets here.
  fs::create_directories(pd / "e");
  overlay(pd / "e", "rmm");
  auto partial = dm::demo_overlay_report(config.path());
  EXPECT_EQ(partial.plugins, (std::vector<std::string>{"psa", "rmm", "x360"}));
  ASSERT_TRUE(partial.error);
  // The link `d` leads to the same bad file, yet the error names `a`, the first in order.
  EXPECT_EQ(*partial.error, "could not read " + (pd / "a" / "demo-state").string() + ": Not a directory");
  auto failed = dm::reset_demo_state(config.path());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), *partial.error);
  EXPECT_FALSE(fs::exists(config / "demo-state" / "psa.json")) << "roots before the failure are reset";
  EXPECT_TRUE(fs::exists(pd / "e" / "demo-state" / "rmm.json")) << "roots after it are untouched";

  fs::remove(pd / "a" / "demo-state");
  // `psa` is listed again although the failed reset removed one copy, because the one under `b`
  // was still there.
  EXPECT_EQ(dm::reset_demo_state(config.path()).value(), (std::vector<std::string>{"psa", "rmm", "x360"}));
  EXPECT_EQ(dm::reset_demo_state(config.path()).value(), std::vector<std::string>{});
  EXPECT_TRUE(dm::demo_overlay_report(config.path()).plugins.empty());
}

}  // namespace

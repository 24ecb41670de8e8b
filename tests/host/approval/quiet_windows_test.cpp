#include "host/approval/quiet_windows.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/tempdir.hpp"

namespace quillmere::test {
namespace {

// "<prefix><n>" (built without operator+, which g++ 12 misreads as an overflow).
inline std::string quiet_windows_numbered(std::string_view prefix, long n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}


namespace ap = host::approval;
constexpr std::int64_t T = 1'700'000'000;

class QuietWindowsTest : public ::testing::Test {
 protected:
  TempDir dir_;
  const std::filesystem::path& cfg() const { return dir_.path(); }
  std::vector<ap::QuietWindow> load() const { return ap::load_quiet_windows(cfg()).value(); }
};

TEST_F(QuietWindowsTest, ArmingClampsAndNamesTheWindow) {
  auto w = ap::arm_quiet_window(cfg(), "acme", std::nullopt, std::nullopt, std::nullopt, 0, T);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->expires_at, T + 60);
  EXPECT_EQ(w->minutes, 1u);
  auto big = ap::arm_quiet_window(cfg(), "other", std::nullopt, std::nullopt, std::nullopt, 1000, T);
  EXPECT_EQ(big->expires_at, T + 28800);
  auto q = ap::arm_quiet_window(cfg(), "third", std::nullopt, std::nullopt, std::nullopt, 15, T);
  EXPECT_EQ(q->id, quiet_windows_numbered("qw-", T * 1000 + 15));
  EXPECT_TRUE(ap::match_quiet_window(*q, T + 899, "third", std::nullopt, "p", "a"));
  EXPECT_FALSE(ap::match_quiet_window(*q, T + 900, "third", std::nullopt, "p", "a"));
  const auto path = ap::quiet_windows_path(cfg());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_NE(read_file(path).find("{\n  \"windows\": [\n    {\n      \"id\": \"qw-"), std::string::npos);
}

TEST(QuietWindowMatchTest, Scopes) {
  const auto w = [](std::optional<std::string> identity, std::optional<std::string> plugin,
                    std::optional<std::string> action) {
    ap::QuietWindow q;
    q.id = "qw-1";
    q.profile_id = "acme";
    q.identity_id = std::move(identity);
    q.plugin = std::move(plugin);
    q.action = std::move(action);
    q.expires_at = T + 60;
    return q;
  };
  struct Case {
    const char* name;
    ap::QuietWindow window;
    std::optional<std::string_view> identity;
    bool match;
  };
  const Case cases[] = {
      {"profile-wide without identity, call without", w({}, {}, {}), std::nullopt, true},
      {"profile-wide without identity, call with", w({}, {}, {}), "alice", true},
      {"profile-wide with identity, call without", w("alice", {}, {}), std::nullopt, false},
      {"identity matches", w("alice", {}, {}), "alice", true},
      {"plugin scope", w({}, "psa", {}), std::nullopt, true},
      {"other plugin", w({}, "rmm", {}), std::nullopt, false},
      {"action scope", w({}, "psa", "reply"), std::nullopt, true},
      {"other action", w({}, "psa", "close"), std::nullopt, false},
      {"action without plugin never matches", w({}, {}, "reply"), std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ap::match_quiet_window(c.window, T, "acme", c.identity, "psa", "reply"), c.match) << c.name;
  EXPECT_FALSE(ap::match_quiet_window(w({}, {}, {}), T, "other", std::nullopt, "psa", "reply"));
}

TEST_F(QuietWindowsTest, ArmingReplacesCoveredWindows) {
  ASSERT_TRUE(ap::arm_quiet_window(cfg(), "acme", std::nullopt, std::nullopt, std::nullopt, 30, T));
  ASSERT_TRUE(ap::arm_quiet_window(cfg(), "acme", std::nullopt, std::string_view("psa"), std::nullopt, 30, T));
  // A plugin window keeps the profile-wide one.
  EXPECT_EQ(load().size(), 2u);
  // An action window replaces the plugin's plugin-wide window.
  ASSERT_TRUE(ap::arm_quiet_window(cfg(), "acme", std::nullopt, std::string_view("psa"), std::string_view("reply"),
                                   30, T + 1));
  auto list = load();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].plugin, std::nullopt);
  EXPECT_EQ(list[1].action, "reply");
  // Arming the same scope again gives a fresh window in place of the old one.
  ASSERT_TRUE(ap::arm_quiet_window(cfg(), "acme", std::nullopt, std::string_view("psa"), std::string_view("reply"),
                                   10, T + 2));
  list = load();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].minutes, 10u);
  // Arming prunes expired windows.
  ASSERT_TRUE(ap::arm_quiet_window(cfg(), "zeta", std::nullopt, std::nullopt, std::nullopt, 1, T + 100000));
  EXPECT_EQ(load().size(), 1u);
}

TEST_F(QuietWindowsTest, ClearingAndReading) {
  // Windows armed in one second with the same minutes still get ids of their
  // own, so clearing one by id leaves the other.
  auto a = ap::arm_quiet_window(cfg(), "acme", std::nullopt, std::string_view("p1"), std::nullopt, 5, T).value();
  auto b = ap::arm_quiet_window(cfg(), "acme", std::nullopt, std::string_view("p2"), std::nullopt, 5, T).value();
  auto c = ap::arm_quiet_window(cfg(), "beta", std::nullopt, std::nullopt, std::nullopt, 5, T).value();
  EXPECT_EQ(a.id, quiet_windows_numbered("qw-", T * 1000 + 5));
  EXPECT_EQ(b.id, quiet_windows_numbered("qw-", T * 1000 + 6));
  EXPECT_EQ(c.id, quiet_windows_numbered("qw-", T * 1000 + 7));
  // A window that is replaced frees its id.
  auto again = ap::arm_quiet_window(cfg(), "beta", std::nullopt, std::nullopt, std::nullopt, 5, T).value();
  EXPECT_EQ(again.id, c.id);
  EXPECT_EQ(ap::clear_quiet_windows(cfg(), std::string_view("qw-none")).value(), 0u);
  EXPECT_EQ(ap::clear_quiet_windows(cfg(), std::string_view(a.id)).value(), 1u);
  ASSERT_EQ(load().size(), 2u);
  EXPECT_EQ(load()[0].id, b.id);
  EXPECT_EQ(ap::clear_quiet_windows(cfg(), std::nullopt).value(), 2u);
  EXPECT_EQ(ap::clear_quiet_windows(cfg(), std::nullopt).value(), 0u);
  EXPECT_EQ(read_file(ap::quiet_windows_path(cfg())), "{\n  \"windows\": []\n}");

  write_file(ap::quiet_windows_path(cfg()),
             R"({"x":1,"windows":[{"id":"qw-1","profile_id":"p","plugin":null,"expires_at":5,"armed_at":1,"minutes":2,"junk":[]}]})");
  EXPECT_EQ(load().size(), 1u);
  for (const char* bad : {R"({"windows":[{"id":"qw-1","profile_id":"p","expires_at":5,"armed_at":1}]})",
                          R"({"windows":[{"id":"qw","profile_id":"p","expires_at":5,"armed_at":1,"minutes":-1}]})", ""}) {
    write_file(ap::quiet_windows_path(cfg()), bad);
    auto r = ap::load_quiet_windows(cfg());
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text().starts_with("quiet_windows.json: ")) << r.error().text();
    EXPECT_FALSE(ap::arm_quiet_window(cfg(), "acme", std::nullopt, std::nullopt, std::nullopt, 5, T));
    EXPECT_EQ(read_file(ap::quiet_windows_path(cfg())), bad);
  }
}

// One process arms 200 windows while another clears 100 that existed before:
// every armed window survives and no cleared one comes back.
TEST_F(QuietWindowsTest, ConcurrentArmAndClearLoseNothing) {
  std::vector<ap::QuietWindow> old;
  for (int i = 0; i < 100; ++i) {
    ap::QuietWindow w;
    w.id = quiet_windows_numbered("qw-old-", i);
    w.profile_id = "old";
    w.plugin = quiet_windows_numbered("p", i);
    w.expires_at = T + 100000;
    w.armed_at = T;
    w.minutes = 5;
    old.push_back(w);
  }
  ASSERT_TRUE(ap::write_quiet_windows(cfg(), old));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int bad = 0;
    for (int i = 0; i < 100; ++i)
      if (ap::clear_quiet_windows(cfg(), std::string_view(quiet_windows_numbered("qw-old-", i))).value_or(0) != 1) ++bad;
    ::_exit(bad == 0 ? 0 : 1);
  }
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(ap::arm_quiet_window(cfg(), "new", std::nullopt, std::string_view(quiet_windows_numbered("p", i)),
                                     std::nullopt, 30, T));
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto list = load();
  EXPECT_EQ(list.size(), 200u);
  for (const auto& w : list) EXPECT_EQ(w.profile_id, "new");
}

}  // namespace
}  // namespace quillmere::test

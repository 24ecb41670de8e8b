/*
 * Checks where the configuration directory is found and who may read what is created in it. The
 * first part sets three environment variables for each case and compares the resulting path text,
 * with a fixture that restores them. The second runs a series of program commands against one
 * fresh directory, confirms that they reached the expected stores, then walks the tree for entries
 * with group or other permission bits.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/secrets/install_secrets.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

using Env = std::optional<std::string>;
// The order matters: saved_ holds the old values by the same index.
constexpr const char* kVars[] = {"QUILLMERE_CONFIG_DIR", "HOME", "USERPROFILE"};

// An absent value removes the variable, while an empty string sets it to empty; the cases below
// rely on the two being different.
void set_env(const char* name, const Env& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

// Saves the three variables and puts them back afterwards.
class ConfigDirEnv : public ::testing::Test {
 protected:
  // Copies each value into a string, since the pointer from getenv may go stale once setenv or
  // unsetenv changes the variable.
  void SetUp() override {
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      saved_.push_back(v ? Env(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < saved_.size(); ++i) set_env(kVars[i], saved_[i]);
  }

 private:
  // One entry for each name in kVars, in that order; nullopt means the variable was unset and is
  // to be unset again.
  std::vector<Env> saved_;
};

}  // namespace

TEST_F(ConfigDirEnv, ResolvesFromTheEnvironment) {
  struct Case {
    const char* name;
    Env config_dir, home, userprofile;
    std::string expected;
  };
  // An empty HOME gives ".quillmere", but no variable at all gives "./.quillmere". The byte FF in
  // HOME turns into EF BF BD, the UTF-8 form of the replacement character, whereas in
  // QUILLMERE_CONFIG_DIR it makes the whole value ignored.
  const std::vector<Case> cases = {
      {"explicit value wins, nothing appended", "/srv/q", "/home/a", std::nullopt, "/srv/q"},
      {"explicit relative value verbatim", "cfg", "/home/a", std::nullopt, "cfg"},
      {"explicit value is not trimmed", " /srv/q ", "/home/a", std::nullopt, " /srv/q "},
      {"explicit empty value is an empty path", "", "/home/a", std::nullopt, ""},
      {"explicit value that is not UTF-8 counts as unset", "/srv/\xff", "/home/a", std::nullopt, "/home/a/.quillmere"},
      {"HOME wins over USERPROFILE", std::nullopt, "/home/a", "/u/b", "/home/a/.quillmere"},
      {"USERPROFILE when HOME is unset", std::nullopt, std::nullopt, "/u", "/u/.quillmere"},
      {"trailing separator is not doubled", std::nullopt, "/home/a/", std::nullopt, "/home/a/.quillmere"},
      {"empty HOME still wins", std::nullopt, "", "/u", ".quillmere"},
      {"HOME that is not UTF-8 is decoded lossily", std::nullopt, "/home/\xff", std::nullopt,
       "/home/\xEF\xBF\xBD/.quillmere"},
      {"nothing set falls back to the working directory", std::nullopt, std::nullopt, std::nullopt, "./.quillmere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three are written for each case, unset ones included, so nothing is left over from the
    // case before.
    set_env("QUILLMERE_CONFIG_DIR", c.config_dir);
    set_env("HOME", c.home);
    set_env("USERPROFILE", c.userprofile);
    // Compared as text, because path equality ignores repeated separators and would let
    // "/home/a//.quillmere" pass.
    EXPECT_EQ(quillmere::host::secrets::install_secrets::config_dir().string(), c.expected);
  }
}

// What the host creates under a fresh configuration directory is the owner's
// only: every directory 0700, every file 0600, whatever the umask; only the
// shipped skill files may be readable by others.
namespace private_modes {

namespace fs = std::filesystem;
using quillmere::test::ProcessOptions;
using quillmere::test::run_quillmere;
using quillmere::test::TempDir;

// Entries under `root` (itself included) with any group or other bit.
std::vector<std::string> shared_entries(const fs::path& root) {
  std::vector<std::string> out;
  auto check = [&](const fs::path& p) {
    struct stat st {};
    // lstat looks at a link itself, and links are skipped because their own mode bits do not
    // decide access. The mask 077 keeps group and other bits: 0600 gives 0, 0640 gives 040 and is
    // reported.
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || (st.st_mode & 077) == 0) return;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    out.push_back(fs::relative(p, root.parent_path()).string() + " " + mode);
  };
  // The recursive iterator yields only what lies below the root, so the root is checked on its
  // own.
  check(root);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path rel = fs::relative(it->path(), root);
    // Only files below the top-level skills directory are exempt; the directories there are still
    // checked.
    if (*rel.begin() == "skills" && !it->is_directory()) continue;
    check(it->path());
  }
  return out;
}

TEST(PrivateModes, ARepresentativeRunLeavesNothingOthersCanReach) {
  TempDir dir;
  // Left uncreated here, so that its mode is the program's doing and not this test's.
  const fs::path cfg = dir / "cfg";  // made by the first command
  const std::vector<std::vector<std::string>> commands = {
      {"identity", "create", "bob", "--kind", "human"},
      {"profile", "create", "work", "--display-name", "Work"},
      {"settings", "set", "replica", "off"},
      {"approval", "edit", "--mode", "write_and_intense", "--provider", "cli_confirm"},
      {"manage", "enroll-start", "--label", "ops"},
      {"approval", "devices", "list"},
      {"identity", "local-auth", "set-password", "bob", "--password", "Correct-Horse-77"},
      {"demo", "enable"},
      {"stats"},
      {"telemetry", "status"},
  };
  ProcessOptions o;
  // Files a command puts under the home directory land in the same tree and are checked too.
  o.env["HOME"] = cfg.string();
  for (const auto& c : commands) {
    auto r = run_quillmere(c, cfg.string(), o);
    std::string shown;
    for (const auto& w : c) shown += w + " ";
    EXPECT_EQ(r.status, 0) << shown << r.err << r.out;
  }
  // The run reached the stores whose files and directories are checked.
  for (const char* p : {"identities", "profiles", "manage/pending.json", "mobile_app/pending", "local_oauth/users",
                        "stats/journal.db", "settings.toml"})
    EXPECT_TRUE(fs::exists(cfg / p)) << p;
  // One walk after all commands also catches files that a later command rewrote with wider modes.
  const auto shared = shared_entries(cfg);
  std::string listing;
  for (const auto& s : shared) listing += s + "\n";
  EXPECT_TRUE(shared.empty()) << listing;
}

}  // namespace private_modes

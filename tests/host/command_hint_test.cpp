// The command lines printed for a person to run: this program by its path,
// the configuration directory named unless a bare line finds it, and every
// word read back by the shell as it was written.
#include "host/command_hint.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/main.hpp"
#include "tests/support/env.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace qh = quillmere::host;
using quillmere::test::EnvVar;
using quillmere::test::TempDir;

TEST(CommandHint, ShellReadsEveryWordBackAsWritten) {
  for (const std::string text : {"plain/path-1.0_x", "with space", "it's", "", "$(touch x)", "`id`", "a\nb", "*",
                                 "'", "\\", "-dash", "é"}) {
    auto r = quillmere::test::run_process({"/bin/sh", "-c", "printf '%s' " + qh::shell_word(text)});
    EXPECT_EQ(r.status, 0) << qh::shell_word(text);
    EXPECT_EQ(r.out, text) << qh::shell_word(text);
  }
}

TEST(CommandHint, NamesTheDirectoryUnlessABareLineFindsIt) {
  TempDir home;
  EnvVar home_var("HOME", home.path().c_str());
  const std::string self = qh::shell_word(qh::main::host_executable_path().string());
  const fs::path fallback = home / ".quillmere";
  const fs::path odd = home / "cfg dir's";
  struct Case {
    const char* name;
    const char* chosen;  // QUILLMERE_CONFIG_DIR of this process; null: unset
    fs::path dir;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"the default directory of a process given none", nullptr, fallback, self + " doctor"},
      {"another directory of a process given none", nullptr, odd,
       "QUILLMERE_CONFIG_DIR=" + qh::shell_word(odd.string()) + " " + self + " doctor"},
      {"the default directory, given by name", fallback.c_str(), fallback,
       "QUILLMERE_CONFIG_DIR=" + qh::shell_word(fallback.string()) + " " + self + " doctor"},
      {"a relative directory is named from the root", "rel", fs::current_path() / "rel",
       "QUILLMERE_CONFIG_DIR=" + qh::shell_word((fs::current_path() / "rel").string()) + " " + self + " doctor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar chosen("QUILLMERE_CONFIG_DIR", c.chosen);
    EXPECT_EQ(qh::command_in(c.dir, "doctor"), c.line);
    if (c.chosen) EXPECT_EQ(qh::program_command("doctor"), c.line);
  }
  // Without a home the default is relative to where this process runs: a
  // bare line run elsewhere would find another, so it is named.
  EnvVar no_chosen("QUILLMERE_CONFIG_DIR", nullptr);
  EnvVar no_home("HOME", nullptr);
  EnvVar no_profile("USERPROFILE", nullptr);
  EXPECT_EQ(qh::program_command("doctor"),
            "QUILLMERE_CONFIG_DIR=" + qh::shell_word((fs::current_path() / ".quillmere").string()) + " " + self +
                " doctor");
}

TEST(CommandHint, ConstantTextsNameEachCommandLine) {
  EnvVar chosen("QUILLMERE_CONFIG_DIR", nullptr);
  TempDir dir;
  const std::string line = qh::command_in(dir.path(), "");
  ASSERT_TRUE(line.ends_with(" ")) << line;
  EXPECT_EQ(qh::commands_named_in(dir.path(), "Run `quillmere doctor`, or `quillmere demo reset` / `quillmere "
                                              "telemetry off`."),
            "Run `" + line + "doctor`, or `" + line + "demo reset` / `" + line + "telemetry off`.");
  // Not command lines: the product's name, a server entry, a tool's name.
  for (const std::string_view prose : {"Install quillmere first.", "the `quillmere` entry", "`quillmere_status`",
                                       "`quillmere-work`", ""})
    EXPECT_EQ(qh::commands_named_in(dir.path(), prose), prose);
}

TEST(CommandHint, TheProgramIsNamedByItsResolvedPath) {
  const fs::path self = qh::main::host_executable_path();
  EXPECT_TRUE(self.is_absolute()) << self;
  EXPECT_EQ(fs::canonical(self), self);
}

}  // namespace

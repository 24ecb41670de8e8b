// The command lines printed for a person to run: this program by its path,
// the configuration directory named unless a bare line finds it, and every
// word read back by the shell as it was written.
#include "host/command_hint.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "host/main.hpp"
#include "tests/support/env.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace qh = quillmere::host;
using quillmere::test::EnvVar;
using quillmere::test::TempDir;

// A word is read back by the shell as the text it stands for, and printing
// it through the terminal-line rule changes nothing: what a person sees is
// what runs. Words of printable text are read so by any POSIX shell; a word
// holding what a terminal shows escaped takes bash's (and zsh's) $'...' form.
TEST(CommandHint, ShellReadsEveryWordBackAsWritten) {
  struct Case {
    const char* name;
    std::string text;
    bool posix = true;
  };
  const std::vector<Case> cases = {
      {"plain path", "plain/path-1.0_x"},
      {"space", "with space"},
      {"quote", "it's"},
      {"empty", ""},
      {"command substitution", "$(touch x)"},
      {"backquotes", "`id`"},
      {"glob", "*"},
      {"lone quote", "'"},
      {"backslash", "\\"},
      {"leading dash", "-dash"},
      {"accented letters stay readable", "/home/renée/conf"},
      {"quotes and specials", "/tmp/it's \"x\" $HOME `id` \\ ; & | * ?"},
      {"newline", "a\nb", false},
      {"tab and carriage return", "/tmp/a\tb\rc", false},
      {"escape sequence", "/tmp/\x1b[31mred", false},
      {"right-to-left override", "/tmp/a\u202Eb", false},
      {"zero-width space", "/tmp/a\u200Bb", false},
      {"ill-formed UTF-8", std::string("/tmp/a\xff\xc3" "b"), false},
      {"escape byte then a hex digit", "/tmp/\x01" "fe", false},
      {"quote and backslash beside a control", "/tmp/'\\\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string word = qh::shell_word(c.text);
    EXPECT_EQ(quillmere::common::escape_for_terminal(word), word) << "printed differently: " << word;
    std::vector<std::string> shells = {"/bin/bash"};
    if (c.posix) shells.push_back("/bin/sh");
    for (const auto& shell : shells) {
      auto r = quillmere::test::run_process({shell, "-c", "printf '%s' " + word});
      EXPECT_EQ(r.status, 0) << shell << ": " << word;
      EXPECT_EQ(r.out, c.text) << shell << ": " << word;
    }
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

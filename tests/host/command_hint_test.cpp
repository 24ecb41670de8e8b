// A word of a printed command line is read back by the shell as the text it
// stands for, and printing it through the terminal-line rule changes nothing:
// what a person sees is what runs.
#include "host/command_hint.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "tests/support/process.hpp"

namespace {

TEST(ShellWord, TheShellReadsBackTheTextAsPrinted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain path", "/opt/q/quillmere"},
      {"space", "/home/a b/.quillmere"},
      {"quotes and specials", "/tmp/it's \"x\" $HOME `id` \\ ; & | * ?"},
      {"accented letters stay readable", "/home/renée/conf"},
      {"newline", "/tmp/a\nb"},
      {"tab and carriage return", "/tmp/a\tb\rc"},
      {"escape sequence", "/tmp/\x1b[31mred"},
      {"right-to-left override", "/tmp/a\u202Eb"},
      {"zero-width space", "/tmp/a\u200Bb"},
      {"ill-formed UTF-8", std::string("/tmp/a\xff\xc3" "b")},
      {"escape byte then a hex digit", "/tmp/\x01" "fe"},
      {"quote and backslash beside a control", "/tmp/'\\\n"},
      {"empty", ""},
  };
  for (const auto& [name, text] : cases) {
    const std::string word = quillmere::host::shell_word(text);
    EXPECT_EQ(quillmere::common::escape_for_terminal(word), word) << name << ": printed differently: " << word;
    const auto back = quillmere::test::run_process({"/bin/bash", "-c", "printf %s " + word});
    ASSERT_EQ(back.status, 0) << name;
    EXPECT_EQ(back.out, text) << name << ": " << word;
  }
}

}  // namespace

#include "common/redact.hpp"

#include <gtest/gtest.h>

using quillmere::common::push_owned;
using quillmere::common::redact_known_values;

namespace {

struct RedactCase {
  std::vector<std::string> values;
  std::string text;
  std::string expected;
};

TEST(Redact, ReplacesKnownValues) {
  const RedactCase cases[] = {
      // The longer value wins, whatever the list order.
      {{"abc", "abcdef"}, "xabcdefx", "x***redacted***x"},
      {{"abc", "abcdef"}, "abc-abcdef", "***redacted***-***redacted***"},
      // Non-overlapping, left to right.
      {{"aa"}, "aaa", "***redacted***a"},
      // Shorter values are also sought inside markers already written...
      {{"xyz-act", "act"}, "xyz-act", "***red***redacted***ed***"},
      // ...but each value is applied once.
      {{"act"}, "act", "***redacted***"},
      {{"e"}, "ee", "***redacted******redacted***"},
      // Equal lengths keep list order.
      {{"ab", "bc"}, "abc", "***redacted***c"},
      {{"bc", "ab"}, "abc", "a***redacted***"},
      // Exact bytes only.
      {{"Secret"}, "secret SECRET Secret", "secret SECRET ***redacted***"},
      {{" tok "}, "a tok b", "a***redacted***b"},
      {{"tok"}, "no match here", "no match here"},
      {{}, "unchanged \x01 text", "unchanged \x01 text"},
      {{"abc"}, "", ""},
      {{"a\nb"}, "x a\nb y", "x ***redacted*** y"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_known_values(c.text, c.values), c.expected) << c.text;
}

TEST(Redact, EmptyValuesAreIgnored) {
  const std::string text = "key=abc other=xyz";
  EXPECT_EQ(redact_known_values(text, {"", "abc", ""}), redact_known_values(text, {"abc"}));
  EXPECT_EQ(redact_known_values(text, {""}), text);
}

TEST(Redact, PushOwnedSkipsEmptyAndCopies) {
  std::vector<std::string> values;
  push_owned(values, "");
  EXPECT_TRUE(values.empty());
  std::string source = "token";
  push_owned(values, source);
  source[0] = 'X';
  push_owned(values, "token");
  EXPECT_EQ(values, (std::vector<std::string>{"token", "token"}));
}

}  // namespace

// The checks that keep a quick-start hint to a one-line job naming its own tools.
#include <gtest/gtest.h>

#include "host/skills.hpp"

namespace {

namespace sk = quillmere::host::skills;

TEST(Skills, RecipesAreRecognised) {
  const std::pair<const char*, bool> cases[] = {
      {"Open a ticket for the caller", false},
      {"Step 1 open the ticket", true},
      {"then step\t2", true},
      {"step2 first", true},
      {"footstep 3 is not a step number", false},
      {"1. Open the ticket", true},
      {"   2) close it", true},
      {"Open the ticket, then 1. close 2. bill", true},
      {"Version 1.2 of the ticket", false},
      {"Only one 1. marker inside", false},
      {"a1. b2. are not markers", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(sk::scan_skill_text(text), want) << text;
}

TEST(Skills, OnlyListedToolsMayBeMentioned) {
  const std::vector<std::string> tools{"psa_ticket_get"};
  EXPECT_TRUE(sk::mentions_only_listed_tools("Look up a ticket with psa_ticket_get", tools));
  EXPECT_FALSE(sk::mentions_only_listed_tools("Then call psa_ticket_close", tools));
  // Not tool-like: no underscore, a trailing or doubled underscore, a leading digit.
  EXPECT_TRUE(sk::mentions_only_listed_tools("ticket psa_ a__b 9_x", tools));
  EXPECT_FALSE(sk::mentions_only_listed_tools("use x_y", {}));
  EXPECT_TRUE(sk::mentions_only_listed_tools("nothing here", {}));
  EXPECT_TRUE(sk::quick_start_hints().empty());
}

}  // namespace

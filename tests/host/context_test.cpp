// Refinement of a plugin's error class and message before it is shown.
#include <gtest/gtest.h>

#include "host/context.hpp"

namespace {

using quillmere::host::context::refine_error_message;

// Passes a class and a message to `refine_error_message` and checks the pair that comes back: at
// most one leading phrase is dropped, and a lower-case identifier before a colon in what remains
// becomes the class.
TEST(RefineErrorMessage, PhrasesClassesAndLength) {
  struct Case {
    std::string cls, msg, want_cls, want_msg;
  };
  const Case cases[] = {
      {"vendor_rejected", "plain failure", "vendor_rejected", "plain failure"},
      {"x", "handler failed: not_found: ticket 4", "not_found", "not_found: ticket 4"},
      {"x", "invalid arguments: bad id", "x", "bad id"},
      {"x", "unknown tool: t", "x", "t"},
      {"x", "effect drift: plan_drift: moved", "plan_drift", "plan_drift: moved"},
      {"x", "handler failed: handler failed: y", "x", "handler failed: y"},
      {"x", "Not_found: y", "x", "Not_found: y"},
      {"x", "9lives: y", "x", "9lives: y"},
      {"x", "rate-limit: y", "x", "rate-limit: y"},
      {"x", ": y", "x", ": y"},
  };
  for (const auto& c : cases) {
    auto [cls, msg] = refine_error_message(c.cls, c.msg);
    EXPECT_EQ(cls, c.want_cls) << c.msg;
    EXPECT_EQ(msg, c.want_msg) << c.msg;
  }
}

TEST(RefineErrorMessage, LongMessagesAreCutByCharacters) {
  std::string exact(4000, 'a');
  // Exactly 4000 characters pass unchanged, so cutting starts at 4001.
  EXPECT_EQ(refine_error_message("c", exact).second, exact);
  std::string longer;
  for (int k = 0; k < 4001; ++k) longer += "\u00e9";  // two bytes each
  auto [cls, msg] = refine_error_message("c", longer);
  std::string kept;
  for (int k = 0; k < 3952; ++k) kept += "\u00e9";
  // Of 4001 characters 3952 are kept, and 4001 - 3952 = 49 are reported as cut. Counting bytes
  // would give other numbers, since the input is 8002 bytes long.
  EXPECT_EQ(msg, kept + "\u2026 [truncated 49 chars]");
}

}  // namespace

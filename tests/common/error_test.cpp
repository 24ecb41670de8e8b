/*
 * Pins the exact text that an error and its causes render to, and the message, number and class
 * name an IoError takes from an errno value or a std::error_code.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using quillmere::common::ChainError;
using quillmere::common::IoError;
using quillmere::common::render_chain;

TEST(ErrorChain, RendersMessageAndCauses) {
  struct Case {
    ChainError error;
    std::string expected;
  };
  // Without causes the block is left out; a single cause is printed without an index, and two are
  // numbered from 0, outermost first.
  const std::vector<Case> cases = {
      {{"boom", {}}, "Error: boom\n"},
      {{"failed to bind 127.0.0.1:8080", {"Address already in use (os error 98)"}},
       "Error: failed to bind 127.0.0.1:8080\n\nCaused by:\n    Address already in use (os error 98)\n"},
      {{"outer", {"middle", "inner"}}, "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_chain(c.error), c.expected);
}

TEST(ErrorChain, OsErrorsCarryTheSystemMessageAndNumber) {
  EXPECT_EQ(IoError::from_errno(EACCES).text(), "Permission denied (os error 13)");
  EXPECT_EQ(IoError::from_code(std::make_error_code(std::errc::no_such_file_or_directory)).text(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::from_errno(EACCES).class_name(), "io_error");
}

}  // namespace

/*
 * Checks the audit log from both ends: which words are masked before they reach a row, and how
 * rows are written to and recovered in manage/audit.jsonl under a temporary directory. Tests that
 * append open the log first, because opening creates the private directory and file and moves a
 * torn tail aside; append then works on the path that open returned. Results are compared as raw
 * text rather than parsed JSON, so member order, spacing and the closing line feed are pinned as
 * well. Tests share no state, since the file tests build their own TempDir.
 */
#include "host/manage/audit.hpp"

#include <gtest/gtest.h>

#include "tests/support/tempdir.hpp"

namespace {

namespace a = quillmere::host::manage::audit;
using quillmere::test::mode_of;
using quillmere::test::read_file;
using quillmere::test::TempDir;

TEST(ManageAudit, SecretRule) {
  const std::string long40(40, 'a');
  struct Case {
    std::string text;
    bool secret;
  };
  // A word is secret if it holds a marker such as "token=" in either case, or if it is a long
  // enough run of letters, digits and "_-=+". A slash, backslash or dot breaks the run, so long
  // paths stay readable, and so does a leading dash, which keeps long option names readable. The
  // limit is 40: long40 is masked, its 39-character substring is not.
  const Case cases[] = {
      {"", false},
      {"Bearer abc", true},
      {"bearer", false},
      {"OP_TOK_x", true},
      {"qm_op_1", true},
      {"--api_key=1", true},
      {"x-Token=1", true},
      {"password=", true},
      {"secret=s", true},
      {long40, true},
      {long40.substr(1), false},
      {long40 + "/", false},
      {long40 + "\\", false},
      {"-" + long40, false},
      {long40 + "_-=+09AZ", true},
      {long40 + ".", false},
  };
  for (const auto& c : cases) EXPECT_EQ(a::secret_marker(c.text), c.secret) << c.text;
}

TEST(ManageAudit, ReasonIsMaskedWordByWord) {
  // Words are judged one at a time, so "bearer" followed by a separate "abc" stays, although
  // "Bearer abc" inside one argument counts as secret. Runs of whitespace become one space.
  EXPECT_EQ(a::redact_args("bearer   abc\tdef"), "bearer abc def");
  // The em space has to split words too; otherwise "and" would be glued to the 40 characters and
  // masked along with them.
  EXPECT_EQ(a::redact_args("got token=1 and\u2003" + std::string(40, 'x')), "got ***redacted*** and ***redacted***");
  EXPECT_EQ(a::redact_args(" \n "), "");
}

TEST(ManageAudit, RowsAreCompactWithOptionalMembersLeftOut) {
  TempDir dir;
  auto path = a::open_audit_log(dir.path());
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(mode_of(dir / "manage"), 0700u);
  EXPECT_EQ(mode_of(*path), 0600u);
  // This row has a reason but no exit code, duration or peer; the next one is the reverse, so both
  // forms of these optional members are covered. Absent ones are left out, not written as null.
  a::append(*path, "op_1", {"identity", "x", "token=abc", "Bearer z"}, "deny", "no bearer  x", std::nullopt,
            std::nullopt, "manage_operator", "none", std::nullopt, true);
  // An exit code of 0 is a value and must appear in the row, unlike std::nullopt.
  a::append(*path, "op_2", {}, "allow", std::nullopt, 0, 15, "manage_operator", "security", "[::1]:4", false);
  const std::string text = read_file(*path);
  const auto nl = text.find('\n');
  const std::string first = text.substr(0, nl), second = text.substr(nl + 1);
  // ts first, then the fixed order; only the line feed ends a row.
  EXPECT_EQ(first.substr(0, 7), "{\"ts\":\"");
  // The timestamp differs from run to run, so the exact comparison starts at the member after it.
  EXPECT_EQ(first.substr(first.find("\"operator_id\"")),
            R"("operator_id":"op_1","args":["identity","x","***redacted***","***redacted***"],"decision":"deny",)"
            R"("reason":"no bearer x","confirm_source":"manage_operator","confirm_tier":"none","stdin_present":true})");
  EXPECT_EQ(second.substr(second.find("\"operator_id\"")),
            R"("operator_id":"op_2","args":[],"decision":"allow","exit_code":0,"duration_ms":15,)"
            R"("confirm_source":"manage_operator","confirm_tier":"security","peer":"[::1]:4","stdin_present":false})"
            "\n");
}

TEST(ManageAudit, DeletedLogComesBackPrivate) {
  TempDir dir;
  auto path = a::open_audit_log(dir.path());
  ASSERT_TRUE(path.has_value());
  // With the file gone, append has to create it again itself, and with the private mode.
  std::filesystem::remove(*path);
  a::append(*path, "op", {"a"}, "allow", std::nullopt, 0, std::nullopt, "manage_operator", "none", std::nullopt, false);
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_NE(read_file(*path).find("\"op\""), std::string::npos);
}

TEST(ManageAudit, TornLastLineIsMovedAsideOnOpen) {
  const std::string row = R"({"ts":"t","operator_id":"op"})" "\n";
  const std::string long_tail(5000, 'x');  // longer than one backwards read
  struct Case {
    std::string name, before, log, torn;  // torn: absent when empty
  };
  const Case cases[] = {
      {"whole lines", row + row, row + row, ""},
      {"torn after a row", row + R"({"ts":"t","oper)", row, R"({"ts":"t","oper)" "\n"},
      {"no line at all", "garbage", "", "garbage\n"},
      {"long torn tail", row + long_tail, row, long_tail + "\n"},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directories(dir / "manage");
    const auto log = dir / "manage" / "audit.jsonl";
    // The log is written before it is opened because the repair happens on open: bytes after the
    // last line feed go to audit.jsonl.torn with a line feed added, and whole rows stay.
    quillmere::test::write_file(log, c.before);
    auto path = a::open_audit_log(dir.path());
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(read_file(log), c.log);
    const auto torn = dir / "manage" / "audit.jsonl.torn";
    EXPECT_EQ(std::filesystem::exists(torn), !c.torn.empty());
    if (!c.torn.empty()) {
      EXPECT_EQ(read_file(torn), c.torn);
      EXPECT_EQ(mode_of(torn), 0600u);
    }
    // The next row starts on a line boundary.
    ASSERT_TRUE(a::append(*path, "op", {"a"}, "allow", std::nullopt, 0, std::nullopt, "manage_operator", "none",
                          std::nullopt, false));
    const std::string after = read_file(log);
    EXPECT_EQ(after.substr(0, c.log.size()), c.log);
    EXPECT_EQ(after.substr(c.log.size(), 7), "{\"ts\":\"");
  }
}

TEST(ManageAudit, AppendRepairsATearLeftWhileRunning) {
  TempDir dir;
  auto path = a::open_audit_log(dir.path());
  ASSERT_TRUE(path.has_value());
  ASSERT_TRUE(a::append(*path, "op1", {}, "allow", std::nullopt, 0, std::nullopt, "manage_operator", "none",
                        std::nullopt, false));
  const std::string first = read_file(*path);
  // The tear appears after open, so append has to look for it too; otherwise op2's row would
  // continue the broken line.
  quillmere::test::write_file(*path, first + "{\"ts\":");
  ASSERT_TRUE(a::append(*path, "op2", {}, "allow", std::nullopt, 0, std::nullopt, "manage_operator", "none",
                        std::nullopt, false));
  const std::string text = read_file(*path);
  EXPECT_EQ(text.substr(0, first.size()), first);
  // Seven characters are needed: the tear matches the first six, and had it stayed, the seventh
  // would be a brace, not a quote.
  EXPECT_EQ(text.substr(first.size(), 7), "{\"ts\":\"");
  EXPECT_NE(text.find("\"op2\""), std::string::npos);
  EXPECT_EQ(read_file(dir / "manage" / "audit.jsonl.torn"), "{\"ts\":\n");
}

TEST(ManageAudit, OpeningRefusesALogThatTakesNoAppends) {
  TempDir dir;
  // A directory in the log's place makes opening for append fail, which must show up here and not
  // at the first row.
  std::filesystem::create_directories(dir / "manage" / "audit.jsonl");
  auto path = a::open_audit_log(dir.path());
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().class_name(), "audit_open_failed");
}

}  // namespace

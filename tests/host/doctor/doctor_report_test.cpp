// The report frame's own failure paths, which no fixture directory reaches:
// an unreadable compiled-in skill baseline, and a report stream that fails.
#include "host/doctor/doctor.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/tempdir.hpp"

namespace {

namespace doctor = quillmere::host::doctor;
using quillmere::test::TempDir;

// The baseline text is cut off inside its array, so parsing fails. The section still returns true,
// because an unreadable baseline is reported as content and only a failed write is a failure.
TEST(DoctorReport, UnreadableSkillBaselineIsReportedInItsSection) {
  TempDir cfg;
  std::ostringstream text, json;
  ASSERT_TRUE(doctor::skill_integrity_section(cfg.path(), "{\"files\": [", false, text));
  ASSERT_TRUE(doctor::skill_integrity_section(cfg.path(), "{\"files\": [", true, json));
  EXPECT_TRUE(text.str().starts_with("\nSkill-file integrity\n--------------------\nERROR — skill hash baseline "
                                     "unreadable: "))
      << text.str();
  const std::string line = json.str();
  // Stops after "embedded: ", leaving the parser's own wording open.
  EXPECT_TRUE(line.starts_with("{\"skill_integrity\":{\"error\":\"embedded: ")) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
}

TEST(DoctorReport, AFailedWriteEndsTheReportWithItsError) {
  TempDir cfg;
  for (bool json : {false, true}) {
    std::ostringstream out;
    // Set before the run, so already the first write fails.
    out.setstate(std::ios::badbit);
    auto r = doctor::run(cfg.path(), json, out);
    EXPECT_FALSE(r.has_value()) << json;
  }
  std::ostringstream ok;
  // value_or(-1) turns an error into -1, so 0 proves both success and a zero result.
  EXPECT_EQ(doctor::run(cfg.path(), true, ok).value_or(-1), 0);
}

}  // namespace

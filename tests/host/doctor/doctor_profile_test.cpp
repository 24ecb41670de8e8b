// The per-profile doctor view in-process, over profile files and an in-memory
// keychain: exit statuses, the fail-closed refusals, and failed writes. The
// views themselves are checked through the built binary in
// tests/e2e/doctor_profile_test.cpp.
#include <gtest/gtest.h>

#include <sstream>

#include <boost/json.hpp>

#include "host/doctor/doctor_profile.hpp"
#include "tests/host/secrets/secrets_fixture.hpp"

namespace quillmere::test {
namespace {

namespace dp = host::doctor::doctor_profile;
namespace json = boost::json;

// Runs the per-profile health report inside the test process and checks its exit status, its two
// output streams and its JSON. Each test starts from three profiles: a template, an instance whose
// plugin is absent, and an instance without plugins. The helpers collect status, output and errors
// of one call into a Run. A status of 1 is still a successful result; an empty result is reserved
// for output that could not be written.
class DoctorProfileInProcess : public SecretsTest {
 protected:
  void SetUp() override {
    SecretsTest::SetUp();
    write_file(config_dir() / "identities" / "alice.toml", "kind = \"human\"\n");
    write_file(config_dir() / "profiles" / "base.toml", "kind = \"template\"\n");
    write_file(config_dir() / "profiles" / "ops.toml",
               "kind = \"instance\"\nidentity_id = \"alice\"\nplugins = [\"ghost\"]\n");
    write_file(config_dir() / "profiles" / "quiet.toml", "kind = \"instance\"\nidentity_id = \"alice\"\n");
  }
  struct Run {
    dp::RunResult result;
    std::string out, err;
  };
  Run profile(std::string_view id, bool json) {
    std::ostringstream out, err;
    auto r = dp::report_profile(config_dir(), id, json, out, err);
    return {r, out.str(), err.str()};
  }
  Run all(bool json) {
    std::ostringstream out, err;
    auto r = dp::run(config_dir(), json, out, err);
    return {r, out.str(), err.str()};
  }
};

TEST_F(DoctorProfileInProcess, ExitStatusFollowsHealthAndRefusals) {
  struct Case {
    std::string id;
    int status;
    std::string error;  // the JSON error class of a refusal
  };
  // The last three cases are refusals, and each has its own error class. "Bad_Id" is rejected for
  // its form, before the question of whether such a profile exists.
  const std::vector<Case> cases = {
      {"quiet", 0, ""},
      {"ops", 1, ""},  // its one plugin is not installed
      {"base", 1, "not_runnable_template"},
      {"nosuch", 1, "not_found"},
      {"Bad_Id", 1, "invalid_slug"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto text = profile(c.id, false);
    ASSERT_TRUE(text.result.has_value());
    EXPECT_EQ(*text.result, c.status);
    auto js = profile(c.id, true);
    ASSERT_TRUE(js.result.has_value());
    EXPECT_EQ(*js.result, c.status);
    EXPECT_EQ(js.err, "");
    const auto doc = json::parse(js.out);
    if (c.error.empty()) {
      EXPECT_EQ(text.err, "");
      EXPECT_EQ(doc.at("healthy").as_bool(), c.status == 0);
    } else {
      EXPECT_EQ(text.out, "");
      // In text mode a refusal goes to the error stream and the output stays empty. In JSON mode
      // it goes to the output and the error stream stays empty. The message is the same apart from
      // the final newline, which substr removes.
      EXPECT_EQ(doc, json::value({{"error", c.error}, {"message", text.err.substr(0, text.err.size() - 1)},
                                  {"status", "error"}}));
    }
  }
}

TEST_F(DoctorProfileInProcess, AllProfilesKeepsGoingPastARefusal) {
  auto r = all(true);
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(*r.result, 1);
  const auto doc = json::parse(r.out);
  const auto& profiles = doc.at("profiles").as_array();
  // The entries come in name order: base, ops, quiet. The refused template is first, so the two
  // behind it show that the loop went on.
  ASSERT_EQ(profiles.size(), 3u);
  EXPECT_EQ(profiles[0].at("error"), "not_runnable_template");
  EXPECT_EQ(profiles[1].at("healthy"), false);
  EXPECT_EQ(profiles[2].at("healthy"), true);

  // Only healthy profiles left: exit 0.
  std::filesystem::remove(config_dir() / "profiles" / "base.toml");
  std::filesystem::remove(config_dir() / "profiles" / "ops.toml");
  // value_or(-1) keeps an empty result from passing as status 0.
  EXPECT_EQ(all(false).result.value_or(-1), 0);

  // A profile store that cannot be listed.
  std::filesystem::remove_all(config_dir() / "profiles");
  write_file(config_dir() / "profiles", "not a directory");
  // A regular file now stands where the directory was, so listing fails. That is reported as
  // status 1 with a JSON error object, not as an empty list of profiles, which would look healthy.
  auto broken = all(true);
  EXPECT_EQ(broken.result.value_or(-1), 1);
  EXPECT_EQ(json::parse(broken.out).at("status"), "error");
}

TEST_F(DoctorProfileInProcess, FailedWriteIsTheResult) {
  for (bool js : {false, true}) {
    std::ostringstream out, err;
    // The profile "quiet" is healthy, so the broken stream is the only possible cause of failure.
    // The result must then be empty, because a status of 0 would claim a report nobody received.
    out.setstate(std::ios::badbit);
    EXPECT_FALSE(dp::report_profile(config_dir(), "quiet", js, out, err).has_value());
    EXPECT_FALSE(dp::run(config_dir(), js, out, err).has_value());
  }
}

}  // namespace
}  // namespace quillmere::test

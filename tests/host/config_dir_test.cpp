#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "host/install_secrets.hpp"

namespace {

using Env = std::optional<std::string>;
constexpr const char* kVars[] = {"QUILLMERE_CONFIG_DIR", "HOME", "USERPROFILE"};

void set_env(const char* name, const Env& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

// Saves the three variables and puts them back afterwards.
class ConfigDirEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      saved_.push_back(v ? Env(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < saved_.size(); ++i) set_env(kVars[i], saved_[i]);
  }

 private:
  std::vector<Env> saved_;
};

}  // namespace

TEST_F(ConfigDirEnv, ResolvesFromTheEnvironment) {
  struct Case {
    const char* name;
    Env config_dir, home, userprofile;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"explicit value wins, nothing appended", "/srv/q", "/home/a", std::nullopt, "/srv/q"},
      {"explicit relative value verbatim", "cfg", "/home/a", std::nullopt, "cfg"},
      {"explicit value is not trimmed", " /srv/q ", "/home/a", std::nullopt, " /srv/q "},
      {"explicit empty value is an empty path", "", "/home/a", std::nullopt, ""},
      {"explicit value that is not UTF-8 counts as unset", "/srv/\xff", "/home/a", std::nullopt, "/home/a/.quillmere"},
      {"HOME wins over USERPROFILE", std::nullopt, "/home/a", "/u/b", "/home/a/.quillmere"},
      {"USERPROFILE when HOME is unset", std::nullopt, std::nullopt, "/u", "/u/.quillmere"},
      {"trailing separator is not doubled", std::nullopt, "/home/a/", std::nullopt, "/home/a/.quillmere"},
      {"empty HOME still wins", std::nullopt, "", "/u", ".quillmere"},
      {"HOME that is not UTF-8 is decoded lossily", std::nullopt, "/home/\xff", std::nullopt,
       "/home/\xEF\xBF\xBD/.quillmere"},
      {"nothing set falls back to the working directory", std::nullopt, std::nullopt, std::nullopt, "./.quillmere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_env("QUILLMERE_CONFIG_DIR", c.config_dir);
    set_env("HOME", c.home);
    set_env("USERPROFILE", c.userprofile);
    EXPECT_EQ(quillmere::host::install_secrets::config_dir().string(), c.expected);
  }
}

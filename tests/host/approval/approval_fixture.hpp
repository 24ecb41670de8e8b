#pragma once
// A configuration directory with an in-memory keychain, for the approval
// tests: nothing here reaches a real keyring unless a test asks for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "host/approval/configured_marker.hpp"
#include "host/approval/policy.hpp"
#include "tests/host/secrets/secrets_fixture.hpp"
#include "tests/support/tempdir.hpp"

namespace quillmere::test {

// An action rule with only `gated`, or only the malformed flag.
inline host::approval::ActionRule gated_rule(bool gated) {
  host::approval::ActionRule r;
  r.gated = gated;
  return r;
}
inline host::approval::ActionRule malformed_rule() {
  host::approval::ActionRule r;
  r.malformed = true;
  return r;
}

class ApprovalTest : public SecretsTest {
 protected:
  std::filesystem::path policy_file() const { return config_dir() / "approval.toml"; }
  void write_policy(std::string_view text) const { write_file(policy_file(), text); }
  std::shared_ptr<host::approval::PolicyCache> cache() const {
    return host::approval::PolicyCache::for_config_dir(config_dir());
  }
  void write_overlay(std::string_view profile, std::string_view text) const {
    std::filesystem::create_directories(config_dir() / "approval" / "overlays");
    write_file(config_dir() / "approval" / "overlays" / (std::string(profile) + ".toml"), text);
  }
  void record_marker_file() const { write_file(config_dir() / ".approval-configured", "configured\n"); }
};

}  // namespace quillmere::test

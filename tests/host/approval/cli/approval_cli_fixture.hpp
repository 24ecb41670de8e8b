#pragma once
// The approval command tree run in-process against a throw-away
// configuration directory with an in-memory keychain: the command line is
// parsed by the real argument tree and the runner writes to string sinks. A
// signed copy of the biometric stand-in answers confirmations as the test's
// scenario says.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "host/approval/configured_marker.hpp"
#include "host/approval/cli/approval_entry.hpp"
#include "tests/host/approval/approval_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/sign.hpp"
#include "tests/support/tempdir.hpp"

namespace quillmere::test {

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
  boost::json::value json() const { return boost::json::parse(out); }
  boost::json::value err_json() const { return boost::json::parse(err); }
};

class ApprovalCliTest : public ApprovalTest {
 protected:
  void SetUp() override {
    ApprovalTest::SetUp();
    helper_ = helper_dir_.path() / "quillmere-biometric";
    std::filesystem::copy_file(BIOMETRIC_HELPER_BIN, helper_);
    const std::string manifest = R"({"file":"quillmere-biometric","sha256":")" +
                                 common::canonical::sha256_hex(read_file(helper_)) + R"("})";
    write_file(helper_dir_.path() / "quillmere-biometric.integrity.json", manifest);
    sign_file(helper_dir_.path() / "quillmere-biometric.integrity.json");
    ::setenv("QUILLMERE_TEST_BIOMETRIC_SCENARIO", (helper_dir_.path() / "scenario").c_str(), 1);
    scenario("deny test says no");
  }
  void TearDown() override {
    ::unsetenv("QUILLMERE_TEST_BIOMETRIC_SCENARIO");
    ApprovalTest::TearDown();
  }
  // What the stand-in answers next: approve, deny <reason>, gate <dir>, ...
  void scenario(std::string_view s) const { write_file(helper_dir_.path() / "scenario", s); }
  const std::filesystem::path& helper() const { return helper_; }

  // Parses `words` (after `approval`) with the real tree and runs them.
  CliRun approval(std::vector<std::string> words) const {
    host::approval::cli::ApprovalCommand command;
    CLI::App app{"approval"};
    host::approval::cli::define_approval(app, command);
    std::reverse(words.begin(), words.end());
    app.parse(words);
    auto marker = std::make_shared<host::approval::ConfiguredMarker>(config_dir() / ".approval-configured");
    host::approval::PolicyCache source(config_dir() / "approval.toml", marker);
    std::ostringstream out, err;
    host::approval::cli::Sinks sinks{out, err};
    auto r = host::approval::cli::run_approval_with_helper(command, config_dir(), source, *marker, helper_, sinks);
    CliRun run;
    run.status = r ? *r : -1;
    run.out = out.str();
    run.err = err.str();
    return run;
  }

  std::string policy_text() const { return read_file(policy_file()); }
  std::vector<boost::json::value> journal() const {
    std::vector<boost::json::value> lines;
    std::istringstream in(std::filesystem::exists(config_dir() / "approval-gating-journal.jsonl")
                              ? read_file(config_dir() / "approval-gating-journal.jsonl")
                              : std::string());
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(boost::json::parse(line));
    return lines;
  }

  TempDir helper_dir_;
  std::filesystem::path helper_;
};

}  // namespace quillmere::test

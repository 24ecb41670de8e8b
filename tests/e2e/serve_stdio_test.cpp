// `quillmere serve --profile p1` as a whole process over piped standard
// input: start-up lines, the replica disclosure, protocol-only standard
// output, and the exit statuses of the two ways input can end.
#include <gtest/gtest.h>

#include <sstream>

#include <boost/json.hpp>

#include "tests/support/build_paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace json = boost::json;
using quillmere::test::ProcessOptions;
using quillmere::test::read_file;
using quillmere::test::run_process;
using quillmere::test::run_quillmere;
using quillmere::test::TempDir;

constexpr const char* kHandshake =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

struct Served : ::testing::Test {
  TempDir dir;
  void SetUp() override {
    auto r = run_process({MCP_FIXTURE_BIN, dir.path().string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  quillmere::test::ProcessResult serve(std::string input) {
    ProcessOptions opts;
    opts.stdin_data = std::move(input);
    return run_quillmere({"serve", "--profile", "p1"}, dir.path().string(), opts);
  }
};

}  // namespace

TEST_F(Served, InputClosedAfterTheHandshakeEndsWithZeroAndOnlyProtocolOnStdout) {
  auto r = serve(std::string(kHandshake) + R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n" "not json\n"
                 "[1,2]\n");
  EXPECT_EQ(r.status, 0) << r.err;
  const auto out = lines_of(r.out);
  ASSERT_EQ(out.size(), 3u) << r.out;
  for (const auto& line : out) {
    auto v = json::parse(line);
    EXPECT_EQ(v.at("jsonrpc"), "2.0") << line;
  }
  bool answered = false;
  for (const auto& line : out) {
    auto v = json::parse(line);
    if (v.as_object().contains("id") && v.at("id") == 1) {
      EXPECT_EQ(v.at("result").at("serverInfo").at("name"), "quillmere-host");
      answered = true;
    }
  }
  EXPECT_TRUE(answered) << r.out;

  // Start-up lines in order: starting, then the approval posture, then the disclosure.
  const auto starting = r.err.find("INFO quillmere_host: Quillmere host starting (stdio MCP; logs on stderr only)");
  const auto approval = r.err.find("INFO quillmere_host: approval policy loaded");
  const auto disclosure = r.err.find("WARN quillmere_host::replica_posture: Replica cache (default-ON)");
  ASSERT_NE(starting, std::string::npos) << r.err;
  ASSERT_NE(approval, std::string::npos) << r.err;
  ASSERT_NE(disclosure, std::string::npos) << r.err;
  EXPECT_LT(starting, approval);
  EXPECT_LT(approval, disclosure);
  EXPECT_EQ(read_file(dir / "replica-disclosure-v1"), "shown\n");

  auto again = serve(kHandshake);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("Replica cache (default-ON)"), std::string::npos) << "shown once";
}

TEST_F(Served, InputClosedBeforeInitializeFailsTheStart) {
  for (const std::string input : {"", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"}) {
    auto r = serve(input);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("ERROR quillmere_host: failed to start MCP service: input ended before the session opened"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Error: failed to start MCP service: input ended before the session opened"),
              std::string::npos)
        << r.err;
  }
}

TEST_F(Served, TheReplicaNoticeNamesTheProfilesStoresAndIsRecordedEvenWhenFiltered) {
  auto shown = serve(kHandshake);
  EXPECT_NE(shown.err.find("under " + (dir / "profile-data" / "p1" / "replica").string() + " \xE2\x80\x94 protected"),
            std::string::npos)
      << shown.err;
  EXPECT_EQ(read_file(dir / "replica-disclosure-v1"), "shown\n");
  // Warnings filtered out: nothing is printed, yet the disclosure counts as
  // shown and never comes again.
  for (const char* filter : {"error", "off", "quillmere_host::replica_posture=error"}) {
    std::filesystem::remove(dir / "replica-disclosure-v1");
    ProcessOptions opts;
    opts.stdin_data = kHandshake;
    opts.env["QUILLMERE_LOG"] = filter;
    auto r = run_quillmere({"serve", "--profile", "p1"}, dir.path().string(), opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Replica cache (default-ON)"), std::string::npos) << filter << r.err;
    EXPECT_EQ(read_file(dir / "replica-disclosure-v1"), "shown\n") << filter;
  }
}

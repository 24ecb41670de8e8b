// `quillmere serve --profile p1` as a whole process over piped standard
// input: start-up lines, the replica disclosure, protocol-only standard
// output, and the exit statuses of the two ways input can end.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <boost/json.hpp>

#include "common/json_exact.hpp"
#include "tests/e2e/number_cases.hpp"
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

TEST_F(Served, NumbersReachThePluginAsSentOrAreRefusedAndRepeatedMembersAreRefused) {
  namespace nc = quillmere::test::numbers;
  std::string input = kHandshake;
  int id = 100;
  int refusals = 0;
  std::map<int, boost::json::value> expected;  // id -> the x the plugin must echo
  for (const auto& c : nc::kArguments) {
    input += nc::echo_call(std::to_string(id), c.literal) + "\n";
    if (c.taken) {
      expected[id] = nc::value_of(c.literal);
    } else {
      ++refusals;
    }
    ++id;
  }
  std::vector<boost::json::value> ids;
  for (const auto& c : nc::kIds) {
    input += nc::echo_call(c.literal, "1") + "\n";
    if (c.taken) {
      ids.push_back(nc::value_of(c.literal));
    } else {
      ++refusals;
    }
  }
  // A member named twice is refused, whichever comes first.
  input += R"({"jsonrpc":"2.0","id":7,"method":"ping","method":"initialize"})" "\n";
  input += R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo","arguments":{"x":1},"arguments":{"x":2}}})" "\n";
  auto r = serve(input);
  EXPECT_EQ(r.status, 0) << r.err;

  int parse_errors = 0, duplicates = 0;
  std::map<int, boost::json::value> echoed;
  std::vector<boost::json::value> answered_ids;
  for (const auto& line : lines_of(r.out)) {
    auto v = quillmere::common::json_exact::read(line);
    ASSERT_TRUE(v.has_value()) << line;
    const auto& o = v->as_object();
    if (const auto* e = o.if_contains("error")) {
      EXPECT_TRUE(o.at("id").is_null()) << line;
      if (e->at("code") == -32700) ++parse_errors;
      if (e->at("code") == -32600 && e->at("data") == "duplicate object member name") ++duplicates;
      continue;
    }
    if (o.at("id") == 1) continue;
    if (o.at("id").is_int64() && o.at("id").as_int64() >= 100) {
      echoed[static_cast<int>(o.at("id").as_int64())] = nc::echoed_x(*v);
    } else {
      answered_ids.push_back(o.at("id"));
      EXPECT_EQ(nc::echoed_x(*v), boost::json::value(1)) << line;
    }
  }
  EXPECT_EQ(parse_errors, refusals) << r.out;
  EXPECT_EQ(duplicates, 2) << r.out;
  ASSERT_EQ(echoed.size(), expected.size()) << r.out;
  for (const auto& [k, want] : expected)
    EXPECT_TRUE(nc::same_number(echoed[k], want)) << k << ": sent " << boost::json::serialize(want) << ", echoed "
                                                  << boost::json::serialize(echoed[k]);
  ASSERT_EQ(answered_ids.size(), ids.size()) << r.out;
  for (const auto& want : ids) {
    bool found = false;
    for (const auto& got : answered_ids) found = found || nc::same_number(got, want);
    EXPECT_TRUE(found) << boost::json::serialize(want) << " in " << r.out;
  }
  // Only the calls that were taken reached the plugin.
  int calls = 0;
  for (const auto& line : lines_of(read_file(dir / "profile-data" / "p1" / "frames-acme.log")))
    if (line.find("\"verb\":\"call\"") != std::string::npos) ++calls;
  EXPECT_EQ(calls, static_cast<int>(expected.size() + ids.size()));
}

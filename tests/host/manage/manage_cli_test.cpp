/*
 * Runs the manage subcommands in-process and compares their exit status and exact output, along
 * with the parsing of lifetimes and bind settings. Commands go through one runner that writes to
 * string streams and works on a temporary configuration directory. Within a test, successive
 * commands share that directory, so what one command stores is seen by the next. Results come back
 * on two levels: a refused request is an exit status with text, while a store that can't be opened
 * is an error value.
 */
#include "host/manage/manage_cli.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "host/manage/operators.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace mc = quillmere::host::manage::manage_cli;
namespace m = quillmere::host::manage;
using quillmere::test::TempDir;

TEST(ManageCli, TtlGrammar) {
  struct Case {
    const char* in;
    std::optional<std::uint64_t> secs;
    const char* refusal;
  };
  // Outer blanks are trimmed, then a lower-case s, m or h picks the unit and the rest must be a
  // whole number, with a leading plus allowed. Two kinds of overflow differ: twenty nines don't
  // fit 64 bits and are refused, while nineteen nines fit but overflow when multiplied by 3600, so
  // the result stops at UINT64_MAX.
  const Case cases[] = {
      {"90", 90, nullptr},
      {" 15m ", 900, nullptr},
      {"2h", 7200, nullptr},
      {"10s", 10, nullptr},
      {"+5m", 300, nullptr},
      {"0", 0, nullptr},
      {"99999999999999999999h", std::nullopt, "invalid ttl hours: 99999999999999999999h"},
      {"9999999999999999999h", UINT64_MAX, nullptr},
      {"1.5h", std::nullopt, "invalid ttl hours: 1.5h"},
      {"15M", std::nullopt, "invalid ttl (use 15m, 1h, 30s, or seconds): 15M"},
      {"", std::nullopt, "empty ttl"},
      {"  ", std::nullopt, "empty ttl"},
      {"m", std::nullopt, "invalid ttl minutes: m"},
      {"+s", std::nullopt, "invalid ttl seconds: +s"},
      {"-5", std::nullopt, "invalid ttl (use 15m, 1h, 30s, or seconds): -5"},
      {"1 m", std::nullopt, "invalid ttl minutes: 1 m"},
      {"1d", std::nullopt, "invalid ttl (use 15m, 1h, 30s, or seconds): 1d"},
  };
  for (const auto& c : cases) {
    auto r = mc::parse_ttl(c.in);
    if (c.secs) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().text();
      EXPECT_EQ(*r, *c.secs) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().text(), c.refusal) << c.in;
    }
  }
}

TEST(ManageCli, ServeSettings) {
  ::setenv("HOSTNAME", "box 1", 1);
  struct Case {
    mc::ManageServeArgs args;
    bool ok;
    bool advertise;
    std::string name;
    std::string socket;
  };
  auto args = [](std::string bind, bool lab, bool adv, bool no_adv, std::optional<std::string> name) {
    mc::ManageServeArgs a;
    a.bind = std::move(bind);
    a.insecure_lab = lab;
    a.advertise = adv;
    a.no_advertise = no_adv;
    a.name = std::move(name);
    return a;
  };
  // Loopback binds don't advertise unless asked, other addresses need the lab flag and then
  // advertise by default, and no_advertise beats advertise. A blank name falls back to the host
  // name, cleaned from "box 1" to "box-1", but a given name keeps its blanks. Addresses are
  // printed in normal form, so 0:0::1 becomes [::1].
  const Case cases[] = {
      {args("127.0.0.1", false, false, false, std::nullopt), true, false, "box-1", "127.0.0.1:9092"},
      {args("127.0.0.1", false, true, false, " my name "), true, true, " my name ", "127.0.0.1:9092"},
      {args("0.0.0.0", true, false, false, "   "), true, true, "box-1", "0.0.0.0:9092"},
      {args("0.0.0.0", true, true, true, std::nullopt), true, false, "box-1", "0.0.0.0:9092"},
      {args("::1", false, false, false, std::nullopt), true, false, "box-1", "[::1]:9092"},
      {args("0:0::1", false, false, false, std::nullopt), true, false, "box-1", "[::1]:9092"},
      {args("0.0.0.0", false, false, false, std::nullopt), false, false, "", ""},
      {args("localhost", false, false, false, std::nullopt), false, false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = mc::parse_bind("/cfg", c.args);
    ASSERT_EQ(r.has_value(), c.ok) << c.args.bind;
    // Refused rows carry no settings, so their remaining columns are just fillers.
    if (!r) continue;
    EXPECT_EQ(r->advertise, c.advertise) << c.args.bind;
    EXPECT_EQ(r->instance_name, c.name) << c.args.bind;
    EXPECT_EQ(r->socket_text(), c.socket);
    EXPECT_EQ(r->config_dir, "/cfg");
  }
  EXPECT_EQ(mc::parse_bind("/cfg", args("localhost", false, false, false, std::nullopt)).error(),
            "Invalid --bind localhost");
  ::unsetenv("HOSTNAME");
}

struct Run {
  int status = -1;
  std::string out, err;
};
Run manage_cli_run(const mc::ManageCommand& cmd, const std::filesystem::path& dir) {
  std::ostringstream out, err;
  auto r = mc::run_manage(cmd, dir, out, err);
  EXPECT_TRUE(r.has_value());
  // -1 stands for an error value, which no command expected to finish should give; a refusal such
  // as status 2 still arrives as a value.
  return Run{r.value_or(-1), out.str(), err.str()};
}

TEST(ManageCli, EnrollStartClampsItsLifetime) {
  TempDir dir;
  struct Case {
    const char* ttl;
    int status;
    std::uint64_t secs;
  };
  // Lifetimes are clamped to 60 to 3600 seconds instead of being refused: 2h is 7200 and becomes
  // 3600, 10s becomes 60. Only text that doesn't parse gives status 2.
  for (const Case c : {Case{"90", 0, 90}, Case{"2h", 0, 3600}, Case{"10s", 0, 60}, Case{"15M", 2, 0}}) {
    auto r = manage_cli_run(mc::ManageEnrollStartArgs{"desk", c.ttl, true}, dir.path());
    EXPECT_EQ(r.status, c.status) << c.ttl;
    // The closing brace in the searched text ends the number, so 90 can't match a longer value
    // such as 900.
    if (c.status == 0)
      EXPECT_NE(r.out.find("\"ttl_secs\":" + std::to_string(c.secs) + "}"), std::string::npos) << r.out;
    else
      EXPECT_EQ(r.err, "invalid ttl (use 15m, 1h, 30s, or seconds): 15M\n");
  }
  auto text = manage_cli_run(mc::ManageEnrollStartArgs{"desk", "15m", false}, dir.path());
  // The earlier runs left their codes in the same store, so the newest one is at the back. The
  // code is copied out before the temporary list is destroyed.
  const auto code = m::read_pending_enrolls(m::OperatorStore{dir / "manage"})->back().code;
  // 14 characters of heading, 8 of code and the newline make 23.
  EXPECT_EQ(text.out.substr(0, 23), "Enroll code : " + code + "\n");
  EXPECT_NE(text.out.find("Label       : desk\n"), std::string::npos);
  EXPECT_NE(text.out.find("Complete from the Tauri app (Add server) or:\n  POST /v1/manage/enroll/complete {\"code\":\"" +
                          code + "\"}\n"),
            std::string::npos)
      << text.out;
}

TEST(ManageCli, OperatorsListRevokeAndStatus) {
  TempDir dir;
  auto none = manage_cli_run(mc::ManageOperatorArgs{mc::ManageOperatorArgs::List{false}}, dir.path());
  EXPECT_EQ(none.out, "No enrolled manage operators.\n");
  auto store = *m::load_operator_store(dir.path());
  // Both expiry times lie seconds after 1970, yet the first record is listed as active below,
  // because that tag depends on revocation alone. The second label holds an escape byte, which the
  // listing must print as visible text so that a stored label can't drive the terminal.
  ASSERT_TRUE(m::write_operators(store, {{"op_aaaaaaaaaaaa", "desk", "h", "2026-01-01T00:00:00.000Z", std::nullopt, 1},
                                         {"op_bbbbbbbbbbbb", "lab\x1b[2J", "h", "2026-01-02T00:00:00.000Z",
                                          "2026-01-03T00:00:00.000Z", 2}}));
  auto list = manage_cli_run(mc::ManageOperatorArgs{mc::ManageOperatorArgs::List{false}}, dir.path());
  EXPECT_EQ(list.out,
            "op_aaaaaaaaaaaa  desk  [active]  created 2026-01-01T00:00:00.000Z\n"
            "op_bbbbbbbbbbbb  lab\\u{1b}[2J  [revoked]  created 2026-01-02T00:00:00.000Z\n");
  auto json = manage_cli_run(mc::ManageOperatorArgs{mc::ManageOperatorArgs::List{true}}, dir.path());
  // Searching backwards from position 0 makes this a prefix test, so only the first record is
  // compared.
  EXPECT_EQ(json.out.rfind(
                R"({"operators":[{"created_at":"2026-01-01T00:00:00.000Z","expires_at":"1970-01-01T00:00:01.000Z",)"
                R"("label":"desk","operator_id":"op_aaaaaaaaaaaa","revoked_at":null},)",
                0),
            0u)
      << json.out;

  struct Case {
    const char* id;
    bool as_json;
    int status;
    const char* out;
    const char* err;
  };
  // Revoking the same id twice succeeds both times. For an unknown id the status is 1 in both
  // forms, but the JSON answer goes to standard output and leaves the error stream empty.
  const Case cases[] = {
      {"op_aaaaaaaaaaaa", false, 0, "Revoked op_aaaaaaaaaaaa\n", ""},
      {"op_aaaaaaaaaaaa", true, 0, "{\"ok\":true,\"revoked\":\"op_aaaaaaaaaaaa\"}\n", ""},
      {"op_nope", false, 1, "", "operator not found: op_nope\n"},
      {"op_nope", true, 1, "{\"error\":\"not_found\",\"ok\":false,\"operator_id\":\"op_nope\"}\n", ""},
  };
  for (const auto& c : cases) {
    auto r = manage_cli_run(mc::ManageOperatorArgs{mc::ManageOperatorArgs::Revoke{c.id, c.as_json}}, dir.path());
    EXPECT_EQ(r.status, c.status) << c.id;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  auto status = manage_cli_run(mc::ManageStatusArgs{true}, dir.path());
  // Revoked records stay in the store, so the total is still 2.
  EXPECT_EQ(status.out, "{\"default_port\":9092,\"operators_active\":0,\"operators_total\":2,\"plane\":\"manage\","
                        "\"store_path\":\"" +
                            (dir / "manage").string() + "\",\"version\":\"0.7.6\"}\n");
  auto text = manage_cli_run(mc::ManageStatusArgs{false}, dir.path());
  EXPECT_EQ(text.out, "Manage plane\n  version          : 0.7.6\n  default port     : 9092\n"
                      "  operators active : 0\n  operators total  : 2\n  store            : " +
                          (dir / "manage").string() + "\n");
}

TEST(ManageCli, StoreFailuresAreErrors) {
  TempDir dir;
  // A plain file where the store directory belongs makes opening fail. The runner above expects a
  // value, so this test calls run_manage directly.
  quillmere::test::write_file(dir / "manage", "a file");
  std::ostringstream out, err;
  auto r = mc::run_manage(mc::ManageStatusArgs{false}, dir.path(), out, err);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text().rfind("open manage store: ", 0), 0u);
}

TEST(ManageCli, ServeReachingTheRunnerIsRefused) {
  TempDir dir;
  auto r = manage_cli_run(mc::ManageServeArgs{}, dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "internal error: `manage serve` must be routed via main async path\n");
}

}  // namespace

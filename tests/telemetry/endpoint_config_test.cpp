// The ingest endpoint check and the readers of telemetry/config.toml.
#include <gtest/gtest.h>

#include "telemetry/config.hpp"
#include "telemetry/endpoint.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace cfg = quillmere::telemetry::config;
namespace ep = quillmere::telemetry::endpoint;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// The checker's answer is flattened to one number, the error's value or kNoProblem, so one table
// can hold accepted and rejected endpoints; 8 in the tables below is the value for no problem. The
// reader tests write one config.toml per case and put the same bytes to every reader, since each
// reduces a bad file in its own way. The write tests then send a config through write_config and
// read it back, including the cases where the file or the consent change behind it fails.
int code_of(std::string_view text) {
  auto r = ep::check_endpoint(text);
  return r ? ep::kNoProblem : static_cast<int>(r.error());
}

TEST(EndpointCheck, EachProblemIsTheFirstInOrder) {
  // One label of 254 letters, beyond the DNS limits of 63 for a label and 253 for a whole name.
  const std::string host254(254, 'a');
  // Where several things are wrong, one code is reported, so the order of the checks matters: http
  // with user info gives 2, not 1. A port has at most five digits and lies in 1 to 65535, so 00443
  // passes while 000443 does not. Scheme case and surrounding blanks are forgiven, but the path
  // must match exactly, in case and without a trailing slash.
  const struct {
    std::string text;
    int code;
  } cases[] = {
      {"ingest.example.com/v1/telemetry", 0},
      {"http://127.0.0.1:8443/v1/telemetry", 1},
      {"ftp://ingest.example.com/v1/telemetry", 1},
      {"http://user@ingest.example.com/v1/telemetry", 2},  // user info before the scheme check
      {"https:///v1/telemetry", 3},
      {"https://h:0/v1/telemetry", 4},
      {"https://h:65536/v1/telemetry", 4},
      {"https://h:000443/v1/telemetry", 4},
      {"https://h:/v1/telemetry", 4},
      {"https://[::1]:/v1/telemetry", 4},
      {"https://[::1.2]/v1/telemetry", 4},
      {"https://h.example./v1/telemetry", 4},
      {"https://" + host254 + "/v1/telemetry", 4},
      {"https://h_x/v1/telemetry", 4},
      {"https://h/v1/telemetry#a?b", 5},  // a query anywhere wins over a fragment
      {"https://h/v1/telemetry#frag", 6},
      {"https://h/v1/telemetry/", 7},
      {"https://h/V1/telemetry", 7},
      {"https://h", 7},
      {"https://[::1]/v1/telemetry", 8},
      {"https://[::1]:8443/v1/telemetry", 8},
      {"HTTPS://Ingest.Example.com:00443/v1/telemetry", 8},
      {"  https://h/v1/telemetry \t", 8},
      {"https://-.1/v1/telemetry", 8},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(c.text), c.code) << c.text;

  // The result drops the path and lowers only the scheme; the host keeps its letter case and its
  // port.
  auto ok = ep::check_endpoint("HTTPS://Ingest.Example.com:8443/v1/telemetry");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->url, "https://Ingest.Example.com:8443");
  EXPECT_EQ(ok->host, "Ingest.Example.com:8443");
  EXPECT_EQ(ep::problem_text(ep::EndpointProblem::NotHttps),
            "scheme must be https (http is allowed only for a loopback test endpoint)");
}

TEST(ConfigReaders, MapEveryFileShapeToTheirValues) {
  using R = cfg::RequestedSetting;
  // A file that exists requests on unless it says otherwise, even when empty; only a missing file
  // is Absent. Disabled takes a readable false, so an Unreadable file is not reported as disabled.
  // A leading byte order mark is skipped, and the array form gives the switch and the endpoint by
  // position.
  const struct {
    const char* name;
    std::optional<std::string> text;  // nothing: no file
    R requested;
    bool disabled;
    std::optional<std::string> endpoint;
    // Also 8 when no endpoint is configured: nothing set is not a problem.
    int problem;
  } cases[] = {
      {"no file", std::nullopt, R::Absent, false, std::nullopt, 8},
      {"empty", "", R::On, false, std::nullopt, 8},
      {"other tables only", "[other]\nx = 1\n", R::On, false, std::nullopt, 8},
      {"section without enabled", "[telemetry]\nendpoint = \"https://h/v1/telemetry\"\n", R::On, false,
       "https://h/v1/telemetry", 8},
      {"enabled true", "[telemetry]\nenabled = true\n", R::On, false, std::nullopt, 8},
      {"enabled false", "\xEF\xBB\xBF[telemetry]\nenabled = false\nendpoint = \"http://127.0.0.1/v1/telemetry\"\n",
       R::Off, true, "http://127.0.0.1/v1/telemetry", 1},
      {"string where a boolean belongs", "[telemetry]\nenabled = \"false\"\n", R::Unreadable, false, std::nullopt, 8},
      {"repeated key", "[telemetry]\nenabled = true\nenabled = false\n", R::Unreadable, false, std::nullopt, 8},
      {"array form", "telemetry = [false, \"https://h/v1/telemetry?x\"]\n", R::Off, true,
       "https://h/v1/telemetry?x", 5},
      {"array too short", "telemetry = [false]\n", R::Unreadable, false, std::nullopt, 8},
      {"blank endpoint", "[telemetry]\nendpoint = \"   \"\n", R::On, false, std::nullopt, 8},
      {"not UTF-8", "[telemetry]\nendpoint = \"\xFF\"\n", R::Unreadable, false, std::nullopt, 8},
      {"inline table", "telemetry = { enabled = false }\n", R::Off, true, std::nullopt, 8},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.text) write_file(dir / "telemetry/config.toml", *c.text);
    EXPECT_EQ(cfg::read_requested(dir.path()), c.requested) << c.name;
    EXPECT_EQ(cfg::explicitly_disabled(dir.path()), c.disabled) << c.name;
    EXPECT_EQ(cfg::configured_endpoint(dir.path()), c.endpoint) << c.name;
    EXPECT_EQ(cfg::endpoint_problem(dir.path()), c.problem) << c.name;
    // Both conditions are needed, because a problem of 8 alone also covers files that set no
    // endpoint.
    EXPECT_EQ(cfg::read_endpoint(dir.path()).has_value(), c.endpoint && c.problem == 8) << c.name;
    // The fingerprint is taken from the raw bytes, so a file that does not parse still has one.
    EXPECT_EQ(cfg::config_fingerprint(dir.path()).has_value(), c.text.has_value()) << c.name;
  }
}

TEST(ConfigReaders, TheFingerprintCoversBytesAndLength) {
  // FNV-1a of nothing, then of eight zero length bytes.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // FNV-1a XORs each byte in and then multiplies. XOR with a zero byte changes nothing, so only
  // the eight multiplications remain.
  for (int i = 0; i < 8; ++i) h *= 0x100000001b3ULL;
  EXPECT_EQ(cfg::fingerprint_bytes(""), h);
  EXPECT_NE(cfg::fingerprint_bytes("a"), cfg::fingerprint_bytes("b"));
  TempDir dir;
  write_file(dir / "telemetry/config.toml", "# x\n");
  // Comments count as well: any edit of the file gives another fingerprint, even if no setting
  // changes.
  EXPECT_EQ(cfg::config_fingerprint(dir.path()), cfg::fingerprint_bytes("# x\n"));
}

TEST(ConfigWrite, TheRewriteKeepsTheEndpointByteForByte) {
  // Beyond the plain one, these hold what TOML quoting can damage: quotes, a backslash, a tab,
  // blanks at the ends, control characters and letters outside ASCII.
  const std::string endpoints[] = {"https://h/v1/telemetry", " https://a\"b\\c\td/v1/telemetry ",
                                   std::string("x\x01y\x7F") + "\xC2\x85" + "é"};
  for (const auto& e : endpoints) {
    TempDir dir;
    write_file(dir / "telemetry/config.toml", "# mine\n[telemetry]\nendpoint = " + cfg::toml_endpoint(e) + "\n");
    // Proves that the quoting reads back before the rewrite is tested; otherwise a failure below
    // could come from either step.
    ASSERT_EQ(cfg::configured_endpoint(dir.path()), e);
    ASSERT_TRUE(cfg::write_config(dir.path(), false, 1'700'000'000));
    const std::string text = quillmere::test::read_file(dir / "telemetry/config.toml");
    // The file is generated anew from the switch and the endpoint, not edited in place, so the
    // user's own comment is lost.
    EXPECT_EQ(text, cfg::config_text(false, e));
    EXPECT_EQ(text.find("# mine"), std::string::npos);
    EXPECT_EQ(cfg::configured_endpoint(dir.path()), e);
    EXPECT_EQ(cfg::read_requested(dir.path()), cfg::RequestedSetting::Off);
    // The rewrite has to leave the file readable and writable by its owner only.
    EXPECT_EQ(quillmere::test::mode_of(dir / "telemetry/config.toml"), 0600u);
  }
  // DEL and U+0080 to U+009F are escaped like the low control characters. The two bytes C2 9F are
  // one character, so they give one escape, not two.
  EXPECT_EQ(cfg::toml_endpoint(std::string("\x01\x7F") + "\xC2\x9F"), "\"\\u0001\\u007F\\u009F\"");
  EXPECT_EQ(cfg::config_text(true, std::nullopt),
            "# Quillmere product telemetry.\n"
            "# One switch covers all product telemetry. OFF = local-only: nothing\n"
            "# leaves this machine; counters still accumulate for `quillmere\n"
            "# telemetry status` / `doctor`. Never mutable over MCP.\n"
            "[telemetry]\n"
            "enabled = true\n");
}

TEST(ConfigWrite, AFailedConsentChangeLeavesTheNewValueAndNamesTheReason) {
  TempDir dir;
  // A directory where the install id belongs cannot be purged.
  write_file(dir / "telemetry/telemetry_id/keep", "x");
  // The setting is saved before the consent change is tried, so this failure comes after the file
  // already says off.
  auto r = cfg::write_config(dir.path(), false, 1'700'000'000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().class_name(), "consent_change_incomplete");
  EXPECT_EQ(r.error().text(),
            "the telemetry setting was written, but the change could not be completed: the anonymous install id "
            "could not be deleted. Nothing will be sent until it is. Run `quillmere telemetry status` for detail.");
  EXPECT_EQ(cfg::read_requested(dir.path()), cfg::RequestedSetting::Off);

  TempDir blocked;
  // With a plain file at this path the config cannot be created, so the call fails on the write
  // itself and reports another class than an unfinished change.
  write_file(blocked / "telemetry", "a file where the directory belongs");
  auto w = cfg::write_config(blocked.path(), true, 0);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().class_name(), "write_error");
}

}  // namespace

// TTL texts, the rendering of `replica.toml` and its locked edit.
#include <gtest/gtest.h>

#include <limits>

#include "host/replica/replica_config.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace hc = quillmere::host::replica::replica_config;
namespace rpl = quillmere::replica;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// Follows a replica setting through three stages: a TTL text parsed to seconds, a settings record
// rendered as TOML, and a file edited on disk under a lock. The TTL table gives each text either
// its seconds or the exact reason for refusal, and one loop checks both kinds. The render test
// feeds its output back to the reader and compares records. The edit test works on real files in a
// temporary directory, each step starting from what the previous one left there.
TEST(ReplicaTtl, ParseDuration) {
  // An unknown suffix gives this reason, while a bad number gives kWhole: `10x` fails on its unit,
  // `1.5h` on its number. Suffixes are case sensitive, so `5M` lands here too.
  const std::string kUnit = "expected seconds or a `s`/`m`/`h`/`d` duration (e.g. `900s`, `24h`)";
  const std::string kWhole = "expected a whole number, optionally suffixed s/m/h/d";
  // Both limits are inclusive: `1m` is 60 and `30d` is 30 * 86400 = 2592000, and both pass, while
  // `59s` and `31d` do not.
  const std::string kSmall = "too small \xE2\x80\x94 minimum is 60s (1 minute)";
  const std::string kLarge = "too large \xE2\x80\x94 maximum is 2592000s (30 days)";
  struct Case {
    std::string text;
    std::int64_t seconds;  // when `reason` is empty
    std::string reason;
  };
  // Two rows overflow at different points. Twenty nines do not fit a 64-bit integer, so the number
  // itself is refused; `9999999999999999d` has a number that fits, but times 86400 it passes the
  // limit of about 9.2e18. `-0` is not below zero, so it falls to the minimum instead of the
  // negative check.
  const Case cases[] = {
      {"90", 90, ""},
      {" 15m ", 900, ""},
      {"+5m", 300, ""},
      {"1m", 60, ""},
      {"30d", 2592000, ""},
      {"720h", 2592000, ""},
      {"59s", 0, kSmall},
      {"31d", 0, kLarge},
      {"-5m", 0, "must not be negative"},
      {"-0", 0, kSmall},
      {"5M", 0, kUnit},
      {"10x", 0, kUnit},
      {"m", 0, kWhole},
      {"1.5h", 0, kWhole},
      {"0x10", 0, kWhole},
      {"10 s", 0, kWhole},
      {"+-5m", 0, kWhole},
      {"99999999999999999999", 0, kWhole},
      {"9999999999999999d", 0, "duration overflows"},
      {"", 0, "empty"},
      {" \t\xE2\x80\x83", 0, "empty"},
  };
  for (const auto& c : cases) {
    auto r = hc::parse_duration(c.text);
    if (c.reason.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(*r, c.seconds) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text << " gave " << *r;
      EXPECT_EQ(r.error().kind, rpl::ReplicaConfigError::Kind::InvalidTtl);
      // The input is quoted untrimmed.
      EXPECT_EQ(r.error().value, c.text);
      EXPECT_EQ(r.error().reason, c.reason) << c.text;
    }
  }
  EXPECT_EQ(hc::parse_duration(" 1s ").error().text(), "invalid TTL \" 1s \": " + kSmall);
}

TEST(ReplicaConfigRender, LayoutAndRoundTrip) {
  rpl::ReplicaConfig c;
  // A record with nothing set renders to no text at all, which is also what the first edit below
  // leaves on disk.
  EXPECT_EQ(*hc::render_replica_config(c), "");
  c.default_ttl_secs = 3600;
  c.datasets["psa"] = rpl::DatasetSettings{false, 900};
  EXPECT_EQ(*hc::render_replica_config(c),
            "default_ttl_secs = 3600\n\n[datasets.psa]\nenabled = false\nttl_secs = 900\n");
  c.default_ttl_secs.reset();
  // A dot in a bare TOML key would split it into nested tables, so this name must come out quoted.
  // Its settings are empty, yet its header is still written, or the dataset would vanish on
  // reading back.
  c.datasets["a.b"] = rpl::DatasetSettings{};
  c.datasets[""] = rpl::DatasetSettings{true, std::nullopt};
  // Rendering does not apply the TTL limits of parse_duration: -1 is written and must read back
  // unchanged.
  c.datasets["q\"\\\n\xC3\xA9"] = rpl::DatasetSettings{std::nullopt, -1};
  // The smallest 64-bit value has no positive counterpart, so code that handled the sign by
  // negating would overflow on it.
  c.datasets["rmm"] = rpl::DatasetSettings{std::nullopt, std::numeric_limits<std::int64_t>::min()};
  const auto text = hc::render_replica_config(c);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("[datasets.\"\"]\nenabled = true\n\n[datasets.\"a.b\"]\n\n[datasets.psa]\n")) << *text;
  // Whatever the reader accepts renders to a file that reads back as the same record.
  auto back = rpl::parse_replica_config(*text, "replica.toml");
  ASSERT_TRUE(back) << *text << back.error().text();
  EXPECT_EQ(*back, c);
}

TEST(ReplicaConfigEdit, WritesUnderTheLockAndRefusesADamagedFile) {
  TempDir dir;
  const fs::path cfg = dir / "nested" / "cfg";
  // The first edit creates the directory, the lock file and the file, with nothing to change.
  ASSERT_TRUE(hc::edit_replica_config(cfg, [](rpl::ReplicaConfig&) {}));
  EXPECT_EQ(read_file(cfg / "replica.toml"), "");
  EXPECT_EQ(quillmere::test::mode_of(cfg / "replica.toml"), 0600u);
  EXPECT_TRUE(fs::exists(cfg / "replica.toml.lock"));
  ASSERT_TRUE(hc::edit_replica_config(cfg, [](rpl::ReplicaConfig& c) { rpl::set_dataset_ttl(c, "psa", 900); }));
  EXPECT_EQ(read_file(cfg / "replica.toml"), "[datasets.psa]\nttl_secs = 900\n");

  const std::string damaged = "# hand edit\nfoo = 1\n";
  write_file(cfg / "replica.toml", damaged);
  bool called = false;
  // The callback must not run on a file that fails to parse, and the file must keep its bytes:
  // rendering a fresh record over it would drop the comment and the unknown key.
  auto r = hc::edit_replica_config(cfg, [&](rpl::ReplicaConfig&) { called = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, rpl::ReplicaConfigError::Kind::Parse);
  EXPECT_FALSE(called);
  EXPECT_EQ(read_file(cfg / "replica.toml"), damaged);

  // A configuration directory that cannot be made is a write error naming it.
  write_file(dir / "file", "");
  // The parent of this path is a regular file, so creating the directory fails even for root.
  auto blocked = hc::edit_replica_config(dir / "file" / "cfg", [](rpl::ReplicaConfig&) {});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, rpl::ReplicaConfigError::Kind::Write);
  EXPECT_EQ(blocked.error().path, dir / "file" / "cfg");
}

}  // namespace

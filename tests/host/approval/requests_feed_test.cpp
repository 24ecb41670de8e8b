// The requests feed: pending spool items, gated-call history items with the
// arguments line, request summaries and grant tool entries.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "host/approval/requests_feed.hpp"
#include "host/clock.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace qa = quillmere::host::approval;
namespace feed = quillmere::host::approval::requests_feed;
namespace json = boost::json;
using quillmere::test::TempDir;

// Builds one pending item whose nonce, payload and canonical text agree, since all three come from
// the finished p. The action holds a raw control byte so that tests can tell where it is kept and
// where it is shown escaped. The hex escape ends at the "t" because that is not a hex digit.
qa::SpoolPending pending(std::string nonce, std::optional<std::string> profile) {
  qa::payload::RenderPayload p;
  p.nonce = std::move(nonce);
  p.plugin = "psa";
  p.action = "close\x01ticket";
  p.risk_class = "WRITE";
  p.summary = "close it";
  p.params_preview = "{}";
  p.params_hash = std::string(64, '0');
  p.expires_at = 99;
  p.profile_id = std::move(profile);
  return {p.nonce, p, qa::payload::render_payload_canonical(p)};
}

TEST(RequestsFeed, PendingLinesAndProfileFilter) {
  TempDir dir;
  ASSERT_TRUE(qa::ensure_spool_dirs(dir.path()));
  const std::string n1 = std::string(32, '1');
  // Only the first request gets a file on disk. That is why its requested_ms is a number below
  // while the second one's is null; the payloads come from the list, so "{}" is enough here.
  ASSERT_TRUE(qa::write_spool_atomic(dir / "pending" / (n1 + ".json"), "{}"));
  const std::vector<qa::SpoolPending> list{pending(n1, "p1"), pending(std::string(32, '2'), std::nullopt)};
  // The index is looked up by plugin and raw action, so the key must carry the same control byte
  // as the payload.
  const qa::FeedToolIndex index{{{"psa", "close\x01ticket"}, {std::string("Closes\x02 a ticket"), "WRITE"}}};
  auto all = qa::list_pending_lines(dir.path(), list, index, std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  // Unprintable characters are shown as their code points, not dropped.
  EXPECT_EQ(json::serialize(all[0]).substr(0, 88), R"({"description":"Closes<U+0002> a ticket","effect_summary":"close it","expires_at":99,"id)");
  // The key keeps the raw byte so that it still matches the index, and only the displayed tool
  // name is escaped.
  EXPECT_EQ(all[0].at("key"), "psa:close\x01ticket");
  EXPECT_EQ(all[0].at("tool"), "close<U+0001>ticket");
  EXPECT_TRUE(all[0].at("requested_ms").is_number());
  EXPECT_TRUE(all[1].at("requested_ms").is_null());
  EXPECT_TRUE(all[1].at("profile_id").is_null());
  // A request without a profile does not pass a filter, so only the first item is left.
  auto filtered = qa::list_pending_lines(dir.path(), list, index, std::set<std::string>{"p1"});
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0].at("nonce").as_string(), n1);
  // An empty set lets nothing through, unlike nullopt, which turns filtering off.
  EXPECT_TRUE(qa::list_pending_lines(dir.path(), list, index, std::set<std::string>{}).empty());
}

TEST(RequestsFeed, ParamsLine) {
  const auto line = [](std::string_view text) { return qa::params_line(json::parse(text).as_object()); };
  // The keys are given in reverse order and come out sorted. The null c and the empty object d are
  // skipped, and arrays shrink to a count with singular or plural wording.
  EXPECT_EQ(line(R"({"g":[1],"f":[1,2],"d":{},"c":null,"b":"x","a":1})"), "a: 1, b: x, f: [2 items], g: [1 item]");
  EXPECT_EQ(line(R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":true})"), "a: 1, b: 2, c: 3, d: 4, e: 5, f: true");
  // Six entries is the limit: the six above print in full, while a seventh is replaced by the
  // ellipsis.
  EXPECT_EQ(line(R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7})"), "a: 1, b: 2, c: 3, d: 4, e: 5, f: 6, …");
  EXPECT_EQ(line(("{\"s\":\"" + std::string(60, 'x') + "\"}")), "s: " + std::string(60, 'x'));
  // A string value keeps at most 60 characters, so 60 pass untouched and the 61st turns into an
  // ellipsis.
  EXPECT_EQ(line(("{\"s\":\"" + std::string(61, 'x') + "\"}")), "s: " + std::string(60, 'x') + "…");
  // When each value is skipped the result is nullopt, not an empty string.
  EXPECT_EQ(line(R"({"c":null,"d":{}})"), std::nullopt);
}

TEST(RequestsFeed, HistoryItems) {
  std::vector<feed::GatedCallRow> rows(3);
  rows[0].id = 7;
  rows[0].ts_ms = 1769846709123;
  rows[0].tool = "close";
  rows[0].plugin = "psa";
  rows[0].outcome = "ok";
  rows[0].gated = true;
  rows[0].approval = "approved";
  rows[0].params_json = R"({"api_key":"s3cret","ticket":"T-1"})";
  // Text that does not parse gives "unparsed" with null params_json, whereas the third row, whose
  // params are never set, gives "not_captured".
  rows[1].params_json = "not json";
  rows[1].tool = "x";
  rows[2].tool = "y";
  // This many milliseconds lies millions of years ahead, so the row is still listed but its ts is
  // null.
  rows[2].ts_ms = 900000000000000000;
  const qa::FeedToolIndex index{{{"psa", "close"}, {std::nullopt, "WRITE"}}};
  const auto items = feed::build(rows, index);
  ASSERT_EQ(items.size(), 3u);
  const auto& a = items[0].as_object();
  EXPECT_EQ(a.at("ts"), "2026-01-31T08:05:09.123Z");
  EXPECT_EQ(a.at("risk_class"), "WRITE");
  EXPECT_TRUE(a.at("description").is_null());
  EXPECT_EQ(a.at("params_state"), "captured");
  // The secret has to be masked in the short line and in the full object alike, as both are built
  // from the same params.
  EXPECT_EQ(a.at("params_line"), "api_key: [REDACTED], ticket: T-1");
  EXPECT_EQ(a.at("params_json").at("api_key"), "[REDACTED]");
  const auto& b = items[1].as_object();
  EXPECT_EQ(b.at("params_state"), "unparsed");
  EXPECT_TRUE(b.at("params_json").is_null());
  EXPECT_TRUE(b.at("risk_class").is_null());
  const auto& c = items[2].as_object();
  EXPECT_EQ(c.at("params_state"), "not_captured");
  EXPECT_TRUE(c.at("ts").is_null());
  EXPECT_TRUE(json::serialize(a).starts_with(R"({"approval":"approved","description":null,"error_class":null,)"));
}

TEST(RequestsFeed, SummariesAndGrantTools) {
  feed::ApprovalRequestSummary s;
  s.request_id = "apr_1";
  auto plain = feed::request_summary_json({s});
  // Unset attestation, preview and canonical payload are left out entirely, while an unset
  // device_id stays as an explicit null.
  EXPECT_FALSE(plain[0].as_object().contains("attestation"));
  EXPECT_FALSE(plain[0].as_object().contains("params_preview"));
  EXPECT_FALSE(plain[0].as_object().contains("payload_canonical"));
  EXPECT_TRUE(plain[0].as_object().at("device_id").is_null());
  s.attestation = qa::mobile_store::VerdictAttestation{"sig", "ES256", "approve", "t", "n", std::nullopt, 2};
  auto attested = feed::request_summary_json({s});
  EXPECT_EQ(json::serialize(attested[0].at("attestation")),
            R"({"signature":"sig","signature_alg":"ES256","decision":"approve","decided_at":"t","nonce":"n","schema_version":2})");
  // Summaries keep a fixed field order that starts with schema_version, so the serialized prefix
  // matters as well as the values.
  EXPECT_TRUE(json::serialize(attested[0]).starts_with(R"({"schema_version":1,"request_id":"apr_1","profile_id")"));

  const auto tools = qa::grant_tools_json({{"psa:close", std::nullopt, qa::RiskClass::intense}});
  EXPECT_EQ(json::serialize(tools[0]), R"({"risk_class":"INTENSE","risk_label":null,"tool":"psa:close"})");
}

}  // namespace

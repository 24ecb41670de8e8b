/*
 * Checks what a person is shown before approving a gated call, and the hash that ties the approval
 * to it. Arguments are blanked by member name for the preview, while an effect plan is either
 * frozen exactly as given or rejected, because the plan is what gets approved.
 * build_render_payload gathers both from a GatedCall, makes the text displayable and sets the
 * expiry; the payload is then hashed in canonical form and travels as JSON that a strict reader
 * takes back. Most cases work on literal values, and the last uses the approval fixture for its
 * config directory.
 */
#include "host/approval/payload.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "host/identity/identity.hpp"
#include "tests/host/approval/approval_fixture.hpp"

namespace quillmere::test {
namespace {

namespace ap = host::approval;
namespace pl = host::approval::payload;
namespace json = boost::json;

TEST(RedactionTest, MemberNamesAtAnyDepth) {
  const auto args = json::parse(R"({
    "Password": {"nested": 1}, "X-API_KEY": "k", "author": "ann", "oauth_state": "s", "max_tokens": 5,
    "note": "my password is hunter2", "list": [{"clientSecret": "s", "id": 3}, "plain"],
    "deep": {"inner": {"SessionKey": [1, 2]}}, "count": 2
  })");
  // Names match regardless of case and separators, so X-API_KEY and clientSecret are caught, while
  // author, oauth_state and max_tokens are not. A secret member loses its whole value, be it an
  // object or an array. Text that merely mentions a password stays.
  const auto r = ap::redact_secret_params(args);
  // Canonical JSON sorts the members, so the expected text does not depend on the input's order.
  EXPECT_EQ(common::canonical::to_canonical_json(r),
            R"({"Password":"[REDACTED]","X-API_KEY":"[REDACTED]","author":"ann","count":2,)"
            R"("deep":{"inner":{"SessionKey":"[REDACTED]"}},"list":[{"clientSecret":"[REDACTED]","id":3},"plain"],)"
            R"("max_tokens":5,"note":"my password is hunter2","oauth_state":"s"})");
}

TEST(RedactionTest, SecretNamesAreFoundWhereRedactionWouldBlankThem) {
  // The check that lets arguments without secrets be journalled without a
  // blanked copy: it must agree with the redaction on every shape.
  const struct {
    const char* args;
    bool secret;
  } cases[] = {
      {R"({"operation":"percent_of","percent":"47","of":"12847"})", false},
      {R"({"note":"my password is hunter2","list":["token"]})", false},  // secret words in values only
      {R"({})", false},
      {R"([1,"a",null])", false},
      {R"("api_key")", false},
      {R"({"api_key":"k"})", true},
      {R"({"q":{"deep":{"SessionKey":[1]}}})", true},
      {R"({"list":[{"id":3},{"clientSecret":"s"}]})", true},
      {R"([[{"Password":null}]])", true},
  };
  for (const auto& c : cases) {
    const auto v = json::parse(c.args);
    EXPECT_EQ(ap::has_secret_params(v), c.secret) << c.args;
    // Redaction must change the value exactly when the check reports a secret. A secret name
    // holding null counts as well, since the placeholder replaces the null.
    EXPECT_EQ(ap::redact_secret_params(v) != v, c.secret) << c.args;
  }
}

TEST(ParamsPreviewTest, RedactsEscapesAndTruncates) {
  // The parser decodes the escapes, so the preview receives a real tab and a real zero-width
  // space. The tab comes out as a JSON escape, the invisible character as a visible <U+200B>.
  const auto args = json::parse(R"({"b": "x\ty", "a": "\u200b", "token": "t"})");
  EXPECT_EQ(ap::params_preview(args), R"({"a":"<U+200B>","b":"x\ty","token":"[REDACTED]"})");
  json::object big;
  big["v"] = std::string(1000, 'z');
  const auto preview = ap::params_preview(big);
  // The object is 1000 characters plus 8 of framing, 1008 in all; 208 cut off means 800 are kept.
  EXPECT_TRUE(preview.ends_with("…(truncated, 208 more chars)")) << preview;
}

TEST(FreezeEffectPlanTest, Table) {
  struct Case {
    std::string plan;
    std::optional<pl::PlanReject::Kind> reject;
  };
  // Line feeds and tabs pass. A carriage return, a zero-width character or a control character
  // makes the plan invalid, in a member name as much as in a value. Such a plan is refused, not
  // escaped, since escaping would alter what is approved.
  const Case cases[] = {
      {R"({"note": "line1\nline2"})", std::nullopt},
      // A tab is shown as itself, so it is display-stable.
      {R"({"note": "a\tb"})", std::nullopt},
      {R"({"note": "a\rb"})", pl::PlanReject::Kind::Invalid},
      {R"({"note": "a\u200bb"})", pl::PlanReject::Kind::Invalid},
      {R"({"k\ufeff": 1})", pl::PlanReject::Kind::Invalid},
      {R"(["\u0007"])", pl::PlanReject::Kind::Invalid},
  };
  for (const auto& c : cases) {
    auto r = pl::freeze_effect_plan(json::parse(c.plan));
    if (c.reject) {
      ASSERT_FALSE(r) << c.plan;
      EXPECT_EQ(r.error().kind, *c.reject) << c.plan;
    } else {
      ASSERT_TRUE(r) << c.plan;
      // An accepted plan comes back unchanged.
      EXPECT_EQ(*r, json::parse(c.plan));
    }
  }
}

TEST(FreezeEffectPlanTest, SizeLimit) {
  // {"p":"..."} is 8 bytes of framing.
  const auto plan_of = [](std::size_t bytes) {
    json::object o;
    // bytes must be at least 8, or the unsigned subtraction wraps around.
    o["p"] = std::string(bytes - 8, 'a');
    return json::value(o);
  };
  // Confirms the helper's arithmetic first: 16376 letters plus 8 bytes of framing. The limit is
  // inclusive, so 16384 passes and 16385 is too large.
  ASSERT_EQ(common::canonical::to_canonical_json(plan_of(16384)).size(), 16384u);
  EXPECT_TRUE(pl::freeze_effect_plan(plan_of(16384)));
  auto r = pl::freeze_effect_plan(plan_of(16385));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().class_name(), "effect_plan_too_large");
  // This plan is both too large and undisplayable, and the invalid text is what gets reported.
  json::object both = plan_of(20000).as_object();
  both["x"] = "\r";
  EXPECT_EQ(pl::freeze_effect_plan(both).error().class_name(), "effect_plan_invalid");
  EXPECT_EQ(pl::plan_reject_message({pl::PlanReject::Kind::TooLarge}, "psa_bulk"),
            "The effect plan for 'psa_bulk' is too large to freeze and display in full. Reduce the batch size "
            "(fewer targets) and re-run — the plan is the thing you approve, so it is never truncated.");
  // The display copy of an oversized plan is the placeholder.
  EXPECT_EQ(json::serialize(*pl::display_effect_plan(plan_of(16385))),
            R"({"note":"effect plan too large to display","truncated":true})");
  EXPECT_EQ(pl::display_effect_plan(std::nullopt), std::nullopt);
  // The shown plan is the plan: members whose names merely look secret
  // (author, authorization_level, max_tokens) are not blanked, and the
  // payload hash binds what the plugin is sent.
  const auto plan = json::parse(
      R"({"set":{"author":"ann","authorization_level":2,"max_tokens":50},"targets":[{"api_key_label":"k1"}]})");
  EXPECT_EQ(pl::display_effect_plan(plan), plan);
  EXPECT_EQ(*pl::freeze_effect_plan(plan), plan);
  ap::GatedCall call;
  call.args = json::object{{"author", "ann"}};
  call.effect_plan = plan;
  const auto payload = pl::build_render_payload(call, "n", 120, std::nullopt, "p");
  EXPECT_EQ(payload.effect_plan, plan);
  EXPECT_EQ(payload.params_preview, R"({"author":"ann"})");
  // A plan that is not frozen is still made display-safe.
  EXPECT_EQ(json::serialize(*pl::display_effect_plan(json::parse(R"({"a":"x\u200by"})"))), R"({"a":"x<U+200B>y"})");
}

// A payload with its required fields set and risk_label, remote_proposer and the identity fields
// left out, which the omission test depends on. The plan's é is in composed form for the hash
// test.
pl::RenderPayload sample() {
  pl::RenderPayload p;
  p.nonce = std::string(32, 'a');
  p.plugin = "psa";
  p.action = "psa_ticket_reply";
  p.risk_class = "WRITE";
  p.summary = "Reply to ticket";
  p.effect_plan = json::parse(R"({"b": 1, "a": "caf\u00e9"})");
  p.params_preview = "{}";
  p.params_hash = std::string(64, '0');
  p.expires_at = 1700000000;
  return p;
}

TEST(RenderPayloadTest, HashIsCanonical) {
  auto a = sample();
  auto b = sample();
  b.effect_plan = json::parse(R"({"a": "cafe\u0301", "b": 1})");  // other order, decomposed form
  // The canonical form sorts members and normalizes Unicode, so two spellings of the same plan
  // share one hash.
  EXPECT_EQ(pl::payload_hash(a), pl::payload_hash(b));
  const auto h = pl::payload_hash(a);
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(h, common::canonical::sha256_hex(pl::render_payload_canonical(a)));
  EXPECT_TRUE(pl::payload_hash_matches(a, h));
  std::string upper = h;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The comparison is exact: upper-case hex and a prefixed digest are both refused.
  EXPECT_FALSE(pl::payload_hash_matches(a, upper));
  EXPECT_FALSE(pl::payload_hash_matches(a, "sha256:" + h));
  b.summary += " ";
  EXPECT_NE(pl::payload_hash(a), pl::payload_hash(b));
}

TEST(RenderPayloadTest, JsonRoundTripAndOmittedFields) {
  auto p = sample();
  const std::string text = json::serialize(pl::render_payload_json(p));
  // Unset optional fields are left out of the JSON entirely instead of being written as null.
  EXPECT_EQ(text.find("risk_label"), std::string::npos);
  EXPECT_EQ(text.find("null"), std::string::npos);
  EXPECT_EQ(pl::RenderPayload::from_json(text).value(), p);
  p.risk_label = "sends mail";
  p.remote_proposer = pl::RemoteProposer{"sub", "https://idp"};
  p.identity_kind = "agent";
  EXPECT_EQ(pl::RenderPayload::from_json(json::serialize(pl::render_payload_json(p))).value(), p);
}

TEST(RenderPayloadTest, ReaderRules) {
  auto base = pl::render_payload_json(sample()).as_object();
  {
    auto o = base;
    // Null reads like an absent optional field. A missing params_preview becomes an empty string,
    // but a missing params_hash, tried further down, is an error.
    o["risk_label"] = nullptr;
    o.erase("params_preview");
    auto r = pl::parse_render_payload(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->risk_label, std::nullopt);
    EXPECT_EQ(r->params_preview, "");
  }
  {
    auto o = base;
    o["extra"] = 1;
    auto r = pl::parse_render_payload(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "unknown field `extra`, expected one of `nonce`, `plugin`, `action`, `risk_class`, `risk_label`, "
              "`summary`, `effect_plan`, `params_preview`, `params_hash`, `expires_at`, `remote_proposer`, "
              "`profile_id`, `identity_id`, `identity_display_name`, `identity_kind`");
  }
  {
    auto o = base;
    o.erase("params_hash");
    EXPECT_EQ(pl::parse_render_payload(o).error().text(), "missing field `params_hash`");
  }
  {
    auto o = base;
    // An unknown member inside remote_proposer is tolerated, unlike one at the top level.
    o["remote_proposer"] = json::parse(R"({"subject": "s", "issuer": "i", "extra": true})");
    EXPECT_TRUE(pl::parse_render_payload(o));
    o["expires_at"] = "soon";
    EXPECT_FALSE(pl::parse_render_payload(o));
  }
  EXPECT_NE(pl::parse_render_payload(json::array{}).error().text().find("struct RenderPayload"), std::string::npos);
  EXPECT_FALSE(pl::RenderPayload::from_json(R"({"nonce":"a","nonce":"b"})"));
}

class BuildPayloadTest : public ApprovalTest {};

TEST_F(BuildPayloadTest, FillsFromTheCall) {
  ap::GatedCall call;
  call.plugin = "psa\x01";
  call.action = "reply\xE2\x80\x8B";
  // 900 characters against a limit of 800 leave 100 to report as cut.
  call.summary = std::string(900, 's');
  call.risk_label = "mail";
  call.args = json::parse(R"({"ticket_id": "T-1", "api_key": "k"})");
  call.effect_plan = json::parse(R"({"targets": ["T-1"]})");
  call.risk_class = ap::RiskClass::intense;
  // The clock is read on both sides of the build, so the expiry check holds even if a second ticks
  // over in between.
  const std::int64_t before = ::time(nullptr);
  const auto p = pl::build_render_payload(call, "n", 120, std::nullopt, "acme");
  const std::int64_t after = ::time(nullptr);
  EXPECT_EQ(p.plugin, "psa<U+0001>");
  EXPECT_EQ(p.action, "reply<U+200B>");
  EXPECT_TRUE(p.summary.ends_with("…(truncated, 100 more chars)"));
  EXPECT_EQ(p.risk_class, "INTENSE");
  EXPECT_EQ(p.params_preview, R"({"api_key":"[REDACTED]","ticket_id":"T-1"})");
  // The hash covers the arguments as given, api_key included, although the preview blanks that
  // value. The approval is thus bound to the real call and not to its redacted display.
  EXPECT_EQ(p.params_hash, common::canonical::canonical_digest(call.args));
  EXPECT_EQ(p.effect_plan, call.effect_plan);
  EXPECT_EQ(p.profile_id, "acme");
  EXPECT_EQ(p.identity_id, std::nullopt);
  // 120 s from the build's own reading of the real clock.
  EXPECT_GE(p.expires_at, before + 120);
  EXPECT_LE(p.expires_at, after + 120);
  // With a configuration directory, the profile's actor fills the identity fields.
  const auto q = pl::build_render_payload(call, "n", 120, config_dir(), "acme");
  EXPECT_EQ(q.profile_id, "acme");
  EXPECT_EQ(q.identity_kind, std::nullopt);
}

}  // namespace
}  // namespace quillmere::test

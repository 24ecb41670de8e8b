// The gating journal, the suppression ledger, the prompt text, the advisory
// rating and the install-wide remote write posture.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include <boost/json.hpp>

#include "host/approval/gating_journal.hpp"
#include "host/approval/prompt_text.hpp"
#include "host/approval/rating.hpp"
#include "host/approval/suppression_ledger.hpp"
#include "host/tunnel/propose.hpp"
#include "tests/host/approval/approval_fixture.hpp"

namespace quillmere::test {
namespace {

namespace ap = host::approval;
namespace gj = host::approval::gating_journal;
namespace json = boost::json;

class GatingJournalTest : public ApprovalTest {
 protected:
  std::filesystem::path journal() const { return config_dir() / "approval-gating-journal.jsonl"; }
};

TEST_F(GatingJournalTest, OverrideRecord) {
  ASSERT_TRUE(gj::record_override(config_dir(), "global", "psa:reply", "clear", false, std::nullopt,
                                  ap::ChangeClass::tighten, std::nullopt, "2026-01-31T08:05:09Z"));
  EXPECT_EQ(read_file(journal()),
            R"({"ceremony":null,"change_class":"tighten","key":"psa:reply","kind":"gating_override","new_gated":null,)"
            R"("old_gated":false,"op":"clear","scope":"global","ts":"2026-01-31T08:05:09Z"})"
            "\n");
  EXPECT_EQ(mode_of(journal()), 0600u);
  ::chmod(journal().c_str(), 0644);
  ASSERT_TRUE(gj::record_override(config_dir(), gj::scope_for("acme"), "a:b", "set", std::nullopt, false,
                                  ap::ChangeClass::loosen, "os_biometric", "2026-01-31T08:05:10Z"));
  EXPECT_EQ(mode_of(journal()), 0600u);
  EXPECT_EQ(gj::read_journal(config_dir(), "gating_override"), 2u);
}

TEST_F(GatingJournalTest, PostureRecordFromUnconfiguredToStrict) {
  auto c = cache();
  gj::PostureRecord r;
  r.scope = "global";
  r.change_class = ap::ChangeClass::tighten;
  r.ts = "2026-01-31T08:05:09Z";
  r.before = ap::posture_snapshot(*c, std::nullopt);
  write_policy("mode = \"strict\"\nprovider = \"os_biometric\"\n");
  r.after = ap::posture_snapshot(*c, std::nullopt);
  ASSERT_TRUE(gj::record_posture(config_dir(), r));
  EXPECT_EQ(read_file(journal()),
            R"({"after":{"allow_desktop_for_intense":false,"mode":"strict","overlay_corrupt":false,)"
            R"("provider":"os_biometric","remote_write":"off","state":"configured"},)"
            R"("before":{"allow_desktop_for_intense":false,"mode":null,"overlay_corrupt":false,"provider":null,)"
            R"("remote_write":"off","state":"unconfigured"},"ceremony":null,"change_class":"tighten",)"
            R"("kind":"approval_posture","op":"edit","scope":"global","ts":"2026-01-31T08:05:09Z"})"
            "\n");
  EXPECT_EQ(gj::read_journal(config_dir(), "approval_posture"), 1u);
}

TEST_F(GatingJournalTest, CountingSkipsWhatIsNotARecord) {
  EXPECT_EQ(gj::read_journal(config_dir(), "gating_override"), 0u);
  write_file(journal(),
             "\n  \nnot json\n[1,2]\n{\"kind\":\"gating_override\"}\r\n{\"kind\":\"approval_posture\"}\n"
             "{\"kind\":\"gating_override\",\"x\":1}");
  EXPECT_EQ(gj::read_journal(config_dir(), "gating_override"), 2u);
  EXPECT_EQ(gj::read_journal(config_dir(), "approval_posture"), 1u);
}

// Only a regular file of its own takes a record: a FIFO at the journal's name
// (which once held a gated batch call, and the end of serve, in its open), a
// directory or a link is refused at once and left as it is.
TEST_F(GatingJournalTest, WhatIsNotARegularFileAtItsNameIsRefusedWithoutWaiting) {
  const std::filesystem::path victim = config_dir() / "victim";
  write_file(victim, "theirs");
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  } cases[] = {
      {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"directory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
      {"link", [&](const std::filesystem::path& p) { std::filesystem::create_symlink(victim, p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(journal());
    c.make(journal());
    gj::BatchSubActionRecord line;
    line.carrier = "pm:pm_write";
    line.key = "acme:wipe";
    line.outcome = "ok";
    EXPECT_FALSE(gj::record_batch_sub_action(config_dir(), line));
    EXPECT_FALSE(gj::record_override(config_dir(), "global", "psa:reply", "clear", false, std::nullopt,
                                     ap::ChangeClass::tighten, std::nullopt, "2026-01-31T08:05:09Z"));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(journal())));
  }
  EXPECT_EQ(read_file(victim), "theirs");
}

TEST(DescribeParamsTest, Table) {
  struct Case {
    std::optional<std::string_view> summary;
    std::string_view status;
    std::optional<std::string_view> params;
    std::string out;
  };
  const Case cases[] = {
      {"  ", "not_captured", std::nullopt, "Tool \"psa_ticket_reply\" (details not captured)"},
      {" Reply ", "captured", "id: 5", "Reply — id: 5"},
      {std::nullopt, "captured", std::nullopt, "Tool \"psa_ticket_reply\""},
      {"Reply", "unparsed", std::nullopt, "Reply (parameters not fully captured)"},
      // A tab is kept; any other unprintable character is shown as its code point.
      {"Re\tply\x01", "other", "x", "Re\tply<U+0001>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gj::describe_params(c.summary, "psa_ticket_reply", c.status, c.params), c.out) << c.out;
}

// ---- suppression ledger ------------------------------------------------------------------

class SuppressionLedgerTest : public ApprovalTest {
 protected:
  void ledger(std::string_view text) const { write_file(config_dir() / "suppression_ledger.jsonl", text); }
  static std::string line(std::string_view outcome, std::string_view extra = "") {
    std::string s = R"({"ts":"t","plugin":"rmm","action":"rmm_maintenance_window","op":"open","scope_digest":"d",)";
    s += R"("correlation_id":"c1","outcome":")";
    s += outcome;
    s += "\"";
    s += extra;
    s += "}";
    return s;
  }
};

TEST_F(SuppressionLedgerTest, Counts) {
  EXPECT_EQ(ap::read_suppression_ledger(config_dir()), 0u);
  EXPECT_EQ(ap::open_suppression_count(config_dir()), 0u);
  ledger("\n" + line("opened") + "\nnot json\n");
  EXPECT_EQ(ap::read_suppression_ledger(config_dir()), 1u);
  EXPECT_EQ(ap::open_suppression_count(config_dir()), 1u);
  ledger(line("opened") + "\r\n" + line("closed") + "\r\n" + line("requested", R"(,"extra":[1])") + "\n" +
         line("Opened") + "\n" + R"({"ts":1,"plugin":"p","action":"a","op":"o","scope_digest":"d","correlation_id":"c","outcome":"opened"})" +
         "\n" + R"({"ts":"t","plugin":"p","action":"a","op":"o","scope_digest":"d","outcome":"opened"})");
  const auto records = ap::list_suppression_records(config_dir());
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[1].outcome, "closed");
  EXPECT_EQ(ap::open_suppression_count(config_dir()), 2u);  // a later "closed" does not cancel "opened"
}

// ---- prompt text -------------------------------------------------------------------------------

host::approval::payload::RenderPayload bare_payload() {
  host::approval::payload::RenderPayload p;
  p.nonce = "n";
  p.plugin = "psa";
  p.action = "psa_ticket_reply";
  p.risk_class = "WRITE";
  p.summary = "Reply to ticket T-1";
  p.params_preview = "{\"id\":1}";
  p.params_hash = std::string(64, 'a');
  p.expires_at = 1700000120;
  return p;
}

TEST(PromptTextTest, BarePayloadRendersExactly) {
  EXPECT_EQ(ap::render_prompt_text(bare_payload()),
            "Approval required — WRITE\n"
            "Plugin:  psa\n"
            "Action:  psa_ticket_reply\n"
            "Effect:  Reply to ticket T-1\n"
            "Parameters (host cross-check, secrets redacted):\n"
            "  {\"id\":1}\n"
            "params-hash: " + std::string(64, 'a') + "\n"
            "Expires at (unix): 1700000120");
}

TEST(PromptTextTest, FullPayloadAndIdentityForms) {
  auto p = bare_payload();
  p.risk_label = "sends mail";
  p.effect_plan = json::parse(R"({"b":1,"a":2})");
  p.profile_id = "acme";
  p.identity_id = "alice";
  p.identity_display_name = "Alice A.";
  p.identity_kind = "human";
  const auto text = ap::render_prompt_text(p);
  EXPECT_TRUE(text.starts_with("Approval required — WRITE (sends mail)\n")) << text;
  EXPECT_NE(text.find("Plan:    {\"a\":2,\"b\":1}\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Profile: acme\nIdentity: Alice A. (alice, human)\nExpires"), std::string::npos) << text;
  struct Case {
    std::optional<std::string> id, name, kind;
    std::string line;  // empty: no identity line
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "agent", ""},
      {"alice", std::nullopt, std::nullopt, "alice"},
      {"alice", std::nullopt, "agent", "alice (agent)"},
      {std::nullopt, "Alice", std::nullopt, "Alice"},
      {"alice", "alice", std::nullopt, "alice"},
      {"alice", "alice", "human", "alice (human)"},
      {"alice", "Alice", std::nullopt, "Alice (alice)"},
  };
  for (const auto& c : cases) {
    auto q = bare_payload();
    q.identity_id = c.id;
    q.identity_display_name = c.name;
    q.identity_kind = c.kind;
    const auto t = ap::render_prompt_text(q);
    if (c.line.empty()) {
      EXPECT_EQ(t.find("Identity:"), std::string::npos) << t;
    } else {
      EXPECT_NE(t.find("Identity: " + c.line + "\n"), std::string::npos) << t;
    }
  }
}

// Values come from a client's arguments and a plugin's preview: each labelled
// line shows separators and bidirectional controls escaped, the way every
// other listing does, and still wraps its own newlines behind the bar.
TEST(PromptTextTest, ValuesAreEscapedForTheTerminalOnEveryLabelledLine) {
  auto p = bare_payload();
  p.summary = "Reply\xE2\x80\xA8Plugin:  forged\nsecond";
  p.effect_plan = json::parse(R"({"note":"a\u2029b\u202ec"})");
  p.params_preview = "{\"id\":\"1\xE2\x80\xA8" + std::string(80, 'z') + "\"}";
  p.profile_id = "acme\xE2\x80\xA9";
  const auto text = ap::render_prompt_text(p);
  for (const std::string_view raw : {"\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAE"})
    EXPECT_EQ(text.find(raw), std::string::npos) << text;
  EXPECT_NE(text.find("Effect:  Reply\\u{2028}Plugin:  forged\n       | second\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Plan:    {\"note\":\"a\\u{2029}b\\u{202e}c\"}\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  {\"id\":\"1\\u{2028}zzz"), std::string::npos) << text;
  EXPECT_NE(text.find("Profile: acme\\u{2029}\n"), std::string::npos) << text;
  // The escapes count in the wrapping: no line is wider than 79 columns.
  std::size_t from = 0;
  for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
    EXPECT_LE(nl - from, 79u) << text.substr(from, nl - from);
}

TEST(PromptTextTest, Wrapping) {
  // From column 9, 70 characters reach column 79 exactly: no wrap; one more wraps.
  EXPECT_EQ(ap::wrap_prompt_value(std::string(70, 'x'), 9), std::string(70, 'x'));
  EXPECT_EQ(ap::wrap_prompt_value(std::string(71, 'x'), 9), std::string(70, 'x') + "\n       | x");
  // A wide character at column 78 moves to the next line whole.
  EXPECT_EQ(ap::wrap_prompt_value(std::string(69, 'x') + "\xE4\xB8\xAD", 9),
            std::string(69, 'x') + "\n       | \xE4\xB8\xAD");
  // Embedded newlines continue behind the bar; the em dash counts 1.
  EXPECT_EQ(ap::wrap_prompt_value("a\nb", 9), "a\n       | b");
  EXPECT_EQ(ap::display_width(U'\u2014'), 1);
  EXPECT_EQ(ap::display_width(U'\u0301'), 0);
  // No rendered line is wider than 79 columns.
  const auto wrapped = ap::wrap_prompt_value(std::string(500, 'y'), 9);
  std::size_t from = 0;
  for (std::size_t nl; (nl = wrapped.find('\n', from)) != std::string::npos; from = nl + 1)
    EXPECT_LE(nl - from + (from == 0 ? 9 : 0), 79u);
}

// ---- rating -------------------------------------------------------------------------------------

TEST(RatingTest, ValueSummary) {
  json::object o;
  o["API_TOKEN"] = "x";
  o["long"] = std::string(49, 'l');
  o["exact"] = std::string(48, 'e');
  o["n"] = 1.5;
  o["b"] = true;
  o["z"] = nullptr;
  o["arr"] = json::array{1, 2};
  o["obj"] = json::object{{"k", 1}};
  EXPECT_EQ(ap::format_value_summary(o),
            "API_TOKEN=[redacted], arr=array(len=2), b=bool(true), exact=string(" + std::string(48, 'e') +
                "), long=string(len=49), n=number(1.5), obj=object(keys=1), z=null");
  json::object many;
  for (char c = 'a'; c <= 'n'; ++c) many[std::string(1, c)] = 1;
  const auto s = ap::format_value_summary(many);
  EXPECT_NE(s.find("l=number(1)"), std::string::npos);
  EXPECT_EQ(s.find("m="), std::string::npos);
  EXPECT_EQ(ap::format_value_summary(json::object{}), "");
  EXPECT_EQ(ap::format_value_summary(json::value(std::string(100, 'q'))).size(), 80u);
}

TEST(RatingTest, ReplyParsing) {
  struct Case {
    std::string reply, rating, rationale;
  };
  const Case cases[] = {
      {"RATING: Safe.\nRATIONALE: Read-only lookup.", "safe", "Read-only lookup."},
      {"Rating: DANGER zone\nRationale: Deletes data.", "risky", "Deletes data."},
      {"rating: safe\nsomething else", "caution", "rating: safe"},
      // A warning word wins over "safe", which it may contain.
      {"RATING: safe or risky", "risky", "RATING: safe or risky"},
      {"RATING: UNSAFE\nRATIONALE: Wipes a disk.", "risky", "Wipes a disk."},
      {"RATING: dangerous", "risky", "RATING: dangerous"},
      {"RATING: meh, check it", "caution", "RATING: meh, check it"},
      {"RATING: risky\nRATING: safe", "safe", "RATING: risky"},
      {"", "caution", "no rationale"},
  };
  for (const auto& c : cases) {
    const auto r = ap::parse_rating_reply(c.reply);
    EXPECT_EQ(r.rating, c.rating) << c.reply;
    EXPECT_EQ(r.rationale, c.rationale) << c.reply;
  }
  const std::string long_reply(401, 'r');
  EXPECT_EQ(ap::parse_rating_reply(long_reply).raw_excerpt, std::string(399, 'r') + "…");
  EXPECT_EQ(ap::cap_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9…");
}

TEST(RatingTest, RunnerIsCalledOnceAndErrorsPassThrough) {
  ap::RatingRequest req{"psa", "reply", "WRITE", "id=number(1)", std::string(241, 's'), std::nullopt};
  std::string seen;
  int calls = 0;
  auto ok = ap::rate_pending_call(
      [&](ap::RatingClient client, std::string_view prompt) -> std::expected<std::string, std::string> {
        ++calls;
        EXPECT_EQ(client, ap::RatingClient::grok);
        seen = std::string(prompt);
        return "RATING: caution\nRATIONALE: Sends a reply.";
      },
      ap::RatingClient::grok, req);
  ASSERT_TRUE(ok);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*ok, (ap::RatingResult{"grok", "caution", "Sends a reply.", "RATING: caution\nRATIONALE: Sends a reply."}));
  EXPECT_NE(seen.find("risk_label: -\nsummary: " + std::string(239, 's') + "…\nparams_summary: id=number(1)\n"),
            std::string::npos)
      << seen;
  EXPECT_TRUE(seen.starts_with("You are a security advisor for an MSP AI tool gateway (Quillmere).\n"));
  auto err = ap::rate_pending_call(
      [](ap::RatingClient, std::string_view) -> std::expected<std::string, std::string> {
        return std::unexpected(std::string("rating client exited 3: boom"));
      },
      ap::RatingClient::claude, req);
  EXPECT_EQ(err.error(), "rating client exited 3: boom");
}

// ---- install-wide remote write ---------------------------------------------------------------------

class RemoteWriteTest : public ApprovalTest {};

TEST_F(RemoteWriteTest, OnlyTheStringProposeCounts) {
  namespace tp = host::tunnel::propose;
  EXPECT_FALSE(tp::remote_write_is_propose(config_dir()));
  const std::pair<const char*, bool> cases[] = {
      {"remote_write = \"propose\"\n", true},  {"remote_write = \"Propose\"\n", false},
      {"remote_write = true\n", false},        {"remote_write = \"propose\"\nbad = \n", false},
      {"[t]\nremote_write = \"propose\"\n", false},
  };
  for (const auto& [text, expected] : cases) {
    write_policy(text);
    EXPECT_EQ(tp::remote_write_is_propose(config_dir()), expected) << text;
  }
}

}  // namespace
}  // namespace quillmere::test

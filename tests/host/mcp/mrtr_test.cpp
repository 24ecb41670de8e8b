/*
 * Checks the request states handed out when a tool call needs more input: each is minted for one
 * tool and one set of arguments, and a retry is accepted once. The store remembers used nonces and
 * reads a clock the test controls, so within a test the order of verifications matters, because an
 * accepted one changes what the next returns. Hand-written envelopes sealed with the store reach
 * the checks behind the outer seal. The last test follows a state through the result sent to the
 * client and reads the client's answers.
 */
#include "host/mcp/mrtr.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include <boost/json.hpp>

namespace json = boost::json;
using namespace quillmere::host;
using MrtrKind = mcp::mrtr::MrtrError::Kind;

namespace {

// A store whose time the test sets. The store's clock captures this object's address, so the
// object must stay where it was built, and the time is declared first so that it is set before the
// store is constructed.
struct Clocked {
  // In milliseconds; tests move it forward by hand to let a state expire.
  std::int64_t now = 1'700'000'000'000;
  mcp::mrtr::RequestStateStore store{"p1", "p1", [this] { return now; }};
};

// Reduces the outcome to the kind of refusal, or to no value when the state is accepted. An
// accepted call uses up the nonce, so calling this twice on the same state is not neutral.
std::optional<MrtrKind> verify(mcp::mrtr::RequestStateStore& s, std::string_view tool, const json::value& args,
                           std::string_view state) {
  auto r = mcp::mrtr::verify_request_state(s, tool, args, state);
  if (r) return std::nullopt;
  return r.error().kind;
}

}  // namespace

TEST(Mrtr, StateIsAcceptedOnceAndTheNonceSurvivesRefusalsBeforeIt) {
  Clocked c;
  const json::value args = json::object{{"company", "Acme"}, {"limit", 5}};
  auto state = mcp::mrtr::mint_request_state(c.store, "crm_lookup", args);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->starts_with("rs1."));

  // Another tool fails the tag (the tool is bound), so integrity.
  EXPECT_EQ(verify(c.store, "crm_other", args, *state), MrtrKind::Integrity);
  // Other arguments: different arguments, nonce not consumed.
  EXPECT_EQ(verify(c.store, "crm_lookup", json::object{{"company", "Acme"}, {"limit", 6}}, *state),
            MrtrKind::DifferentArguments);
  // Member order does not matter; the first good retry is accepted, the next is a replay.
  EXPECT_EQ(verify(c.store, "crm_lookup", json::object{{"limit", 5}, {"company", "Acme"}}, *state), std::nullopt);
  // The same arguments as at minting, so only the used nonce can be the reason. Had either refusal
  // above consumed it, the good retry before this line would have failed.
  EXPECT_EQ(verify(c.store, "crm_lookup", args, *state), MrtrKind::AlreadyConsumed);
}

TEST(Mrtr, ForgedAlteredAndExpiredStatesFailIntegrity) {
  Clocked c;
  const json::value args = json::object{{"a", 1}};
  auto state = *mcp::mrtr::mint_request_state(c.store, "t", args);
  std::string altered = state;
  // Picks a letter that differs from the present one, so the altered state is never equal to the
  // original.
  altered.back() = altered.back() == 'A' ? 'B' : 'A';
  // Covers a changed last character, an extra part, added padding, another prefix, a well-formed
  // but made-up state and plain text. All must give the same kind, so a caller cannot tell them
  // apart.
  const std::string cases[] = {
      altered,
      state + ".x",
      state + "=",
      "rs2" + state.substr(3),
      "rs1.AAAA.AAAA",
      "garbage",
  };
  for (const auto& s : cases) EXPECT_EQ(verify(c.store, "t", args, s), MrtrKind::Integrity) << s;

  // Another process (another key) never verifies.
  mcp::mrtr::RequestStateStore other("p1", "p1");
  EXPECT_EQ(verify(other, "t", args, state), MrtrKind::Integrity);

  // Past its 600 seconds the state has expired.
  c.now += 600'001;
  EXPECT_EQ(verify(c.store, "t", args, state), MrtrKind::Integrity);
}

TEST(Mrtr, EnvelopeShapeIsChecked) {
  Clocked c;
  const json::value args = json::object{};
  const std::string digest = *mcp::mrtr::args_digest(args);
  const std::uint64_t later = static_cast<std::uint64_t>(c.now + 1000);
  // Builds an envelope in which only the version, issuer, audience and tool vary. The digest
  // matches the arguments and the expiry is one second ahead, so a refusal points to the member a
  // case changed. Sharing one nonce does no harm, since these envelopes are all refused.
  const auto envelope = [&](int v, std::string_view iss, std::string_view aud, std::string_view tool) {
    return mcp::mrtr::write_envelope({v, std::string(iss), std::string(aud), "p1", "p1", std::string(tool), digest,
                                 "00112233445566778899aabbccddeeff"});
  };
  // A well-sealed envelope with the wrong fixed members is still integrity.
  EXPECT_EQ(verify(c.store, "t", args, mcp::mrtr::seal_for_test(c.store, "t", later, envelope(2, mcp::mrtr::kIssuer, mcp::mrtr::kAudience, "t"))),
            MrtrKind::Integrity);
  EXPECT_EQ(verify(c.store, "t", args, mcp::mrtr::seal_for_test(c.store, "t", later, envelope(1, "other", mcp::mrtr::kAudience, "t"))),
            MrtrKind::Integrity);
  // Sealed for this tool but naming another inside: different tool.
  EXPECT_EQ(verify(c.store, "t", args, mcp::mrtr::seal_for_test(c.store, "t", later, envelope(1, mcp::mrtr::kIssuer, mcp::mrtr::kAudience, "u"))),
            MrtrKind::DifferentTool);
  // Array form, unknown members and a zero expiry are accepted; a repeated member is not.
  const std::string array_form = R"([1,"quillmere-host","quillmere-host/mcp/mrtr","p1","p1","t",")" + digest +
                                 R"(","ffeeddccbbaa99887766554433221100"])";
  // Members are given by position here, without names. Compared directly with the clock, an expiry
  // of 0 would be long past, so acceptance means it is treated as a case of its own.
  EXPECT_EQ(verify(c.store, "t", args, mcp::mrtr::seal_for_test(c.store, "t", 0, array_form)), std::nullopt);
  const std::string dup = R"({"v":1,"v":1,"iss":"quillmere-host","aud":"quillmere-host/mcp/mrtr","sub":"p","profile":"p","tool":"t","args_sha256":")" +
                          digest + R"(","nonce":"n"})";
  EXPECT_EQ(verify(c.store, "t", args, mcp::mrtr::seal_for_test(c.store, "t", later, dup)), MrtrKind::Integrity);
  const std::string extra = R"({"x":[1],"nonce":"n2","v":1,"iss":"quillmere-host","aud":"quillmere-host/mcp/mrtr","sub":"p","profile":"p","tool":"t","args_sha256":")" +
                            digest + R"("})";
  // This nonce differs from that of the array form accepted above; with the same one the state
  // would be refused as already consumed.
  EXPECT_EQ(verify(c.store, "t", args, mcp::mrtr::seal_for_test(c.store, "t", later, extra)), std::nullopt);
}

TEST(Mrtr, DigestIsSortedCompactJsonWithoutNormalisation) {
  EXPECT_EQ(*mcp::mrtr::args_digest(json::object{{"b", 1}, {"a", 2}}), *mcp::mrtr::args_digest(json::object{{"a", 2}, {"b", 1}}));
  // "é" precomposed and decomposed stay different.
  EXPECT_NE(*mcp::mrtr::args_digest(json::object{{"n", "\xC3\xA9"}}), *mcp::mrtr::args_digest(json::object{{"n", "e\xCC\x81"}}));
  // 64 characters, the length of 32 bytes in hex, even for empty arguments.
  EXPECT_EQ(mcp::mrtr::args_digest(json::object{})->size(), 64u);
}

TEST(Mrtr, ANumberWithoutAJsonFormNeverStandsForAnother) {
  // Written compactly, infinity would read as null: a state minted for
  // {"x":null} must not verify for it, and none is minted for it.
  Clocked c;
  const auto state = mcp::mrtr::mint_request_state(c.store, "t", json::object{{"x", nullptr}});
  ASSERT_TRUE(state.has_value());
  const json::value inf = json::object{{"x", json::array{std::numeric_limits<double>::infinity()}}};
  const json::value inf_flat = json::object{{"x", std::numeric_limits<double>::infinity()}};
  // The digest cannot be formed, so the check stops before the nonce is used; the last line relies
  // on that when the same state is accepted for null.
  EXPECT_EQ(verify(c.store, "t", inf_flat, *state), MrtrKind::ProcessingFailure);
  EXPECT_FALSE(mcp::mrtr::mint_request_state(c.store, "t", inf).has_value());
  EXPECT_EQ(verify(c.store, "t", json::object{{"x", nullptr}}, *state), std::nullopt);
}

// Eight threads race on one store and one state. Looking up the nonce and recording it must be a
// single step, or two threads could both find it unused and the count would pass one.
TEST(Mrtr, ConcurrentRetriesOfOneStateAcceptExactlyOne) {
  Clocked c;
  const json::value args = json::object{{"k", "v"}};
  auto state = *mcp::mrtr::mint_request_state(c.store, "t", args);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k)
    threads.emplace_back([&] {
      if (mcp::mrtr::verify_request_state(c.store, "t", args, state)) ++accepted;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted, 1);
}

TEST(Mrtr, InputRequiredResultAndAnswers) {
  Clocked c;
  auto r = mcp::mrtr::input_required_result(c.store, "t", json::object{}, "Which company?",
                                       json::object{{"type", "object"}, {"properties", json::object{}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("resultType"), "input_required");
  EXPECT_EQ(r->at("inputRequests").at("needs_input").at("params").at("message"), "Which company?");
  // The state inside the result is bound to the tool and arguments passed in, so it verifies with
  // those same values.
  EXPECT_TRUE(mcp::mrtr::verify_request_state(c.store, "t", json::object{}, r->at("requestState").as_string()));

  struct Case {
    json::value responses;
    std::optional<json::value> expect;
  };
  // Only an accept with content under the expected key gives a value, here the content itself with
  // company_id 42. A decline is ignored even when it carries content, and a missing content,
  // another key or a non-object gives no value instead of an error.
  const std::vector<Case> cases = {
      {json::object{{"needs_input", {{"action", "accept"}, {"content", {{"company_id", 42}}}}}},
       json::value(json::object{{"company_id", 42}})},
      {json::object{{"needs_input", {{"action", "decline"}, {"content", {{"company_id", 42}}}}}}, std::nullopt},
      {json::object{{"needs_input", {{"action", "accept"}}}}, std::nullopt},
      {json::object{{"other", {{"action", "accept"}, {"content", 1}}}}, std::nullopt},
      {json::value("x"), std::nullopt},
  };
  for (const auto& c2 : cases) EXPECT_EQ(mcp::mrtr::needs_input_response(c2.responses), c2.expect);
}

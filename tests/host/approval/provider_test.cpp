// The provider contract: kind names, the verdict frame reader and its cap,
// provider error texts, the tier rule and the reason normaliser.
#include <gtest/gtest.h>

#include "host/approval/provider.hpp"

namespace {

namespace qa = quillmere::host::approval;

TEST(VerdictFrame, Reader) {
  const std::string good = R"({"decision":"approved","nonce":"n","payload_hash":"h","extra":[1]})";
  auto f = qa::verdict_frame_from_file(good + " \n\t\r");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->decision, qa::Decision::approved);
  EXPECT_FALSE(f->reason);
  auto with_null = qa::verdict_frame_from_file(R"({"nonce":"n","payload_hash":"h","decision":"denied","reason":null})");
  ASSERT_TRUE(with_null);
  EXPECT_FALSE(with_null->reason);

  for (const std::string& bad : {good + "x", good + good, std::string(R"({"nonce":"n","decision":"approved"})"),
                                std::string(R"({"nonce":"n","payload_hash":"h","decision":"approve"})"),
                                std::string(R"({"nonce":"n","nonce":"n","payload_hash":"h","decision":"denied"})"),
                                std::string("[1]"), std::string("\xff")}) {
    auto r = qa::verdict_frame_from_file(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "verdict frame is not exactly one well-formed JSON object");
  }

  // Exactly at the cap is read; one byte more is oversized.
  std::string padded = good;
  padded.append(qa::kVerdictFrameCap - padded.size(), ' ');
  EXPECT_TRUE(qa::verdict_frame_from_file(padded));
  auto over = qa::verdict_frame_from_file(padded + " ");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "verdict frame exceeds the 65536-byte cap");

  const qa::VerdictFrame frame{"n", "h", qa::Decision::denied, "why"};
  EXPECT_EQ(qa::verdict_frame_json(frame), R"({"nonce":"n","payload_hash":"h","decision":"denied","reason":"why"})");
}

TEST(ProviderError, Texts) {
  EXPECT_EQ(qa::ProviderError::unavailable("x").text(), "approval provider unavailable: x");
  EXPECT_EQ(qa::ProviderError::failed("x").text(), "approval provider failed: x");
  EXPECT_EQ(qa::ProviderError::framing({qa::VerdictFrameError::Kind::Oversized}).text(),
            "approval verdict framing violation: verdict frame exceeds the 65536-byte cap");
  EXPECT_EQ(qa::ProviderError::expired().text(), "approval request expired");
}

TEST(TierRule, ConvenienceProvidersAndIntense) {
  using K = qa::ProviderKind;
  using R = qa::RiskClass;
  EXPECT_TRUE(qa::tier_allows(K::cli_confirm, R::write, false));
  EXPECT_FALSE(qa::tier_allows(K::cli_confirm, R::intense, true));
  EXPECT_FALSE(qa::tier_allows(K::app_dialog, R::intense, false));
  EXPECT_TRUE(qa::tier_allows(K::app_dialog, R::intense, true));
  EXPECT_TRUE(qa::tier_allows(K::os_biometric, R::intense, false));
  EXPECT_TRUE(qa::tier_allows(K::mobile_app, R::intense, false));
}

TEST(NormalizeReason, TrimsComposesAndCaps) {
  EXPECT_EQ(*qa::normalize_reason(std::nullopt), std::nullopt);
  EXPECT_EQ(*qa::normalize_reason(std::string(" \t\u00a0 ")), std::nullopt);
  EXPECT_EQ(*qa::normalize_reason(std::string("  ok  ")), "ok");
  EXPECT_EQ(*qa::normalize_reason(std::string("e\u0301")), "\u00e9");
  std::string five_hundred;
  for (int i = 0; i < 500; ++i) five_hundred += "\u00e9";
  EXPECT_TRUE(qa::normalize_reason(" " + five_hundred + " "));
  auto over = qa::normalize_reason(five_hundred + "x");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "reason is 501 Unicode scalars, over the 500 cap");
}

TEST(Nonce, IsThirtyTwoHexDigitsAndFailsWithoutEntropy) {
  auto n = qa::draw_nonce();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->size(), 32u);
  EXPECT_EQ(n->find_first_not_of("0123456789abcdef"), std::string::npos);
  qa::set_entropy_source_for_test([](unsigned char*, std::size_t) { return false; });
  EXPECT_FALSE(qa::draw_nonce());
  qa::set_entropy_source_for_test(nullptr);
}

}  // namespace

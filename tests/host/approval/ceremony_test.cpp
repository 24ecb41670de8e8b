// The management confirmation: convenience providers are unavailable before
// anything is drawn, and every answer of a security-tier provider maps to its
// own outcome.
#include <gtest/gtest.h>

#include "common/canonical.hpp"
#include "host/approval/ceremony.hpp"
#include "tests/host/approval/fake_provider.hpp"

namespace {

namespace qa = quillmere::host::approval;
namespace cer = quillmere::host::approval::ceremony;
using quillmere::test::FakeProvider;
using CeremonyK = qa::ProviderKind;

// Feeds scripted provider answers to confirm_posture_change and compares the kind, class name and
// message of the outcome that comes back. The first test makes the entropy source fail, which
// turns the order of the tier check and the nonce draw into a visible difference in the result.
// The second sends one answer per table row through an os_biometric provider and also inspects the
// payload that provider received. The provider's call counter shows whether a request reached it,
// and this helper gives each call a fresh deadline five seconds ahead.
qa::Deadline soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(5); }

TEST(Ceremony, ConvenienceProvidersAreUnavailableBeforeANonceIsDrawn) {
  // With entropy failing, a nonce draw would answer confirm_failed instead.
  qa::set_entropy_source_for_test([](unsigned char*, std::size_t) { return false; });
  for (CeremonyK kind : {CeremonyK::cli_confirm, CeremonyK::app_dialog}) {
    FakeProvider provider(kind, FakeProvider::decide(qa::Decision::approved));
    const auto out = cer::confirm_posture_change(provider, "approval edit", "loosen", soon());
    EXPECT_EQ(out.kind, cer::ConfirmOutcome::Kind::Unavailable);
    EXPECT_EQ(out.class_name(), "confirm_unavailable");
    EXPECT_EQ(out.message, "loosening requires a security-tier confirmation; the provider '" +
                               std::string(qa::provider_name(kind)) +
                               "' is convenience-tier. Enroll a native confirm (os_biometric).");
    EXPECT_EQ(provider.calls, 0);
  }
  // The control case: entropy still fails, but this provider passes the tier check, so the call
  // stops at the nonce with confirm_failed. It proves that the hook is in effect; otherwise the
  // loop above would pass whatever the order of the two steps.
  FakeProvider bio(CeremonyK::os_biometric, FakeProvider::decide(qa::Decision::approved));
  const auto no_entropy = cer::confirm_posture_change(bio, "op", "s", soon());
  EXPECT_EQ(no_entropy.error_class, "confirm_failed");
  EXPECT_EQ(bio.calls, 0);
  // The next test needs working entropy, because its provider must be reached once per row.
  qa::set_entropy_source_for_test(nullptr);
}

TEST(Ceremony, OutcomesOfASecurityTierProvider) {
  using O = cer::ConfirmOutcome::Kind;
  struct Case {
    FakeProvider::Answer answer;
    O kind;
    std::string cls;
    std::string message;
  };
  // Echoes the request's own nonce but carries a fixed hash, so the payload half of the binding is
  // the only thing wrong. An approved decision in such a frame must still end as confirm_blocked.
  const auto mismatched = [](const auto& p, std::string_view, const auto&) -> qa::ProviderResult {
    return qa::VerdictFrame{p.nonce, std::string(64, '0'), qa::Decision::approved, std::nullopt};
  };
  // Hashes the text the provider was handed, so the frame is bound to this request and counts as a
  // real denial. Its reason must then show up in the message, where the plain denial gives "no
  // reason given".
  const auto denied_with = [](const auto& p, std::string_view c, const auto&) -> qa::ProviderResult {
    return qa::VerdictFrame{p.nonce, quillmere::common::canonical::sha256_hex(c), qa::Decision::denied, "nope"};
  };
  const Case cases[] = {
      {FakeProvider::decide(qa::Decision::approved), O::Confirmed, "", ""},
      {FakeProvider::decide(qa::Decision::denied), O::Refused, "confirm_denied",
       "the operator denied the confirmation: no reason given"},
      {denied_with, O::Refused, "confirm_denied", "the operator denied the confirmation: nope"},
      {mismatched, O::Refused, "confirm_blocked",
       "the confirmation returned a verdict bound to a different request (nonce/payload mismatch); the operation "
       "was blocked."},
      {FakeProvider::error(qa::ProviderError::expired()), O::Refused, "confirm_timeout",
       "the confirmation expired with no response; the operation was refused."},
      {FakeProvider::error(qa::ProviderError::failed("boom")), O::Refused, "confirm_failed",
       "the confirmation could not complete (approval provider failed: boom); the operation was refused."},
      {FakeProvider::error(qa::ProviderError::unavailable("no helper")), O::Unavailable, "confirm_unavailable",
       "the native confirm provider 'os_biometric' is unavailable (no helper); the operation was refused. "
       "Install/repair the confirmation helper — the operation never proceeds without a real confirmation."},
  };
  for (const auto& c : cases) {
    FakeProvider provider(CeremonyK::os_biometric, c.answer);
    const auto out = cer::confirm_posture_change(provider, "approval edit", "mode strict -> intense_only", soon());
    EXPECT_EQ(out.kind, c.kind) << c.message;
    EXPECT_EQ(out.class_name(), c.cls);
    EXPECT_EQ(out.message, c.message);
    EXPECT_EQ(provider.calls, 1);
    // These fields hold for every row, whatever the answer, since the payload exists before the
    // provider replies. The parameters are hashed as an empty JSON object, and no profile is
    // attached.
    const auto& p = provider.last_payload;
    EXPECT_EQ(p.plugin, "host");
    EXPECT_EQ(p.action, "approval edit");
    EXPECT_EQ(p.risk_class, "INTENSE");
    EXPECT_EQ(p.risk_label, "policy_loosening");
    EXPECT_EQ(p.params_hash, quillmere::common::canonical::sha256_hex("{}"));
    EXPECT_FALSE(p.profile_id);
  }
}

}  // namespace

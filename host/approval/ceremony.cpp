/*
 * Asks a security-tier provider to approve one management operation and turns each failure on the
 * way into Refused or Unavailable. The payload is built around a fresh nonce and hashed in
 * canonical form before the provider sees it, and the verdict must carry the same nonce and hash
 * before its decision is read. Nothing is kept between calls.
 */
#include "host/approval/ceremony.hpp"

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "host/approval/display_text.hpp"
#include "host/clock.hpp"

namespace quillmere::host::approval::ceremony {

payload::RenderPayload confirmation_payload(std::string nonce, std::string_view operation, std::string_view summary) {
  payload::RenderPayload p;
  p.nonce = std::move(nonce);
  p.plugin = "host";
  p.action = std::string(operation);
  p.risk_class = "INTENSE";
  p.risk_label = "policy_loosening";
  // Escaping comes first, so the display limit applies to the text as it will be shown, with the
  // characters that escaping added.
  p.summary = truncate_for_display(escape_for_display(summary));
  const boost::json::value empty = boost::json::object{};
  p.params_preview = params_preview(empty);
  p.params_hash = common::canonical::canonical_digest(empty);
  // Always 120 seconds from now: the deadline given to the provider is set separately by the
  // caller, so changing one does not move the other.
  p.expires_at = static_cast<std::int64_t>(clock::unix_now()) + 120;
  return p;
}

ConfirmOutcome confirm_posture_change(const ApprovalProvider& provider, std::string_view operation,
                                      std::string_view summary, Deadline deadline) {
  using K = ConfirmOutcome::Kind;
  const std::string name(provider_name(provider.kind()));
  if (!is_security_tier(provider.kind()))
    return {K::Unavailable,
            "loosening requires a security-tier confirmation; the provider '" + name +
                "' is convenience-tier. Enroll a native confirm (os_biometric).",
            "confirm_unavailable"};
  auto nonce = draw_nonce();
  if (!nonce)
    return {K::Refused,
            "the confirmation could not be constructed (no OS entropy for the request nonce); the operation was "
            "refused.",
            "confirm_failed"};
  const payload::RenderPayload p = confirmation_payload(std::move(*nonce), operation, summary);
  // This one string is both hashed and sent. Serializing a second time, or changing p in between,
  // could make a genuine verdict fail the hash comparison below.
  const std::string canonical = payload::render_payload_canonical(p);
  const std::string hash = common::canonical::sha256_hex(canonical);
  auto result = provider.request(p, canonical, deadline);
  if (!result) {
    const ProviderError& e = result.error();
    switch (e.kind) {
      case ProviderError::Kind::Unavailable:
        return {K::Unavailable,
                "the native confirm provider '" + name + "' is unavailable (" + e.detail +
                    "); the operation was refused. Install/repair the confirmation helper — the operation never "
                    "proceeds without a real confirmation.",
                "confirm_unavailable"};
      case ProviderError::Kind::Expired:
        return {K::Refused, "the confirmation expired with no response; the operation was refused.",
                "confirm_timeout"};
      default:
        return {K::Refused, "the confirmation could not complete (" + e.text() + "); the operation was refused.",
                "confirm_failed"};
    }
  }
  // Comes before the decision is read, so even a denial bound to another request is reported as
  // confirm_blocked, not confirm_denied.
  if (result->nonce != p.nonce || result->payload_hash != hash)
    return {K::Refused,
            "the confirmation returned a verdict bound to a different request (nonce/payload mismatch); the "
            "operation was blocked.",
            "confirm_blocked"};
  if (result->decision == Decision::denied)
    return {K::Refused, "the operator denied the confirmation: " + result->reason.value_or("no reason given"),
            "confirm_denied"};
  // Reached only when no check above returned; a new failure case has to return before this line.
  return {K::Confirmed, {}, {}};
}

}  // namespace quillmere::host::approval::ceremony

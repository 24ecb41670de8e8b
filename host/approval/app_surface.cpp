/*
 * Turns the verdict body a phone posts into a checked decision on one pending request.
 * parse_device_verdict reads the JSON into a DeviceVerdictWire and judges only its shape;
 * verify_device_verdict then holds it against the caller's token, the registered device and the
 * pending envelope, and last against the ES256 signature. verdict_signing_object rebuilds the
 * bytes that signature covers, so it has to agree with the phone byte for byte. The checks run
 * from cheap comparisons to store reads to cryptography, and the decision word is turned into a
 * Decision only after the signature holds.
 */
#include "host/approval/app_surface.hpp"

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/log.hpp"
#include "host/approval/contract.hpp"
#include "host/clock.hpp"

namespace quillmere::host::approval::app_surface {

namespace json = boost::json;
namespace ms = mobile_store;
using common::record::Fields;
using common::record::RecordError;
using common::record::UnknownKeys;

bool request_expired(std::int64_t expires_at) {
  return request_expired_at(expires_at, static_cast<std::int64_t>(clock::unix_now()));
}

// With expires_at 1000, a clock of 999 is in time and 1000 is too late; an expires_at of 0 fails
// the first test, so no clock value expires it.
bool request_expired_at(std::int64_t expires_at, std::int64_t now) { return expires_at > 0 && now >= expires_at; }

std::expected<DeviceVerdictWire, RecordError> parse_device_verdict(std::string_view body) {
  auto root = common::record::parse_json(body);
  if (!root) return std::unexpected(root.error());
  // Unknown members are refused because verdict_signing_object could not cover them: an extra one
  // would otherwise pass along unsigned and unnoticed.
  auto f = Fields::open(*root,
                        {"schema_version", "verdict_id", "request_id", "decision", "device_id", "profile_id",
                         "host_instance", "nonce", "payload_hash", "decided_at", "reason", "signature",
                         "signature_alg"},
                        UnknownKeys::Refuse, "struct DeviceVerdictWire");
  if (!f) return std::unexpected(f.error());
  DeviceVerdictWire v;
  auto sv = ms::detail::req_u32(*f, "schema_version");
  if (!sv) return std::unexpected(sv.error());
  v.schema_version = *sv;
  // Each key is paired with the field it fills, and the first one that is missing or not a string
  // ends the parse with that error, so no half-filled verdict gets out.
  for (auto [key, out] :
       {std::pair{"verdict_id", &v.verdict_id}, std::pair{"request_id", &v.request_id},
        std::pair{"decision", &v.decision}, std::pair{"device_id", &v.device_id},
        std::pair{"profile_id", &v.profile_id}, std::pair{"host_instance", &v.host_instance},
        std::pair{"nonce", &v.nonce}, std::pair{"payload_hash", &v.payload_hash},
        std::pair{"decided_at", &v.decided_at}}) {
    auto s = f->req_string(key);
    if (!s) return std::unexpected(s.error());
    *out = std::move(*s);
  }
  auto reason = ms::detail::opt_string_or_null(*f, "reason");
  if (!reason) return std::unexpected(reason.error());
  v.reason = std::move(*reason);
  for (auto [key, out] : {std::pair{"signature", &v.signature}, std::pair{"signature_alg", &v.signature_alg}}) {
    auto s = f->req_string(key);
    if (!s) return std::unexpected(s.error());
    *out = std::move(*s);
  }
  return v;
}

// signature and signature_alg are left out, since a signature cannot cover itself and the
// algorithm is held to ES256 by a check of its own. Adding, dropping or renaming a member here
// makes the signature of a phone that signs the present set fail.
std::string verdict_signing_object(const DeviceVerdictWire& v) {
  json::object o;
  o["decided_at"] = v.decided_at;
  o["decision"] = v.decision;
  o["device_id"] = v.device_id;
  o["host_instance"] = v.host_instance;
  o["nonce"] = v.nonce;
  o["payload_hash"] = v.payload_hash;
  o["profile_id"] = v.profile_id;
  // A missing reason is written as an explicit null rather than dropped, so the signed object has
  // the same eleven members with or without one.
  o["reason"] = v.reason ? json::value(*v.reason) : json::value(nullptr);
  o["request_id"] = v.request_id;
  o["schema_version"] = static_cast<std::uint64_t>(v.schema_version);
  o["verdict_id"] = v.verdict_id;
  std::string out;
  common::canonical::write_canonical_json(o, out);
  return out;
}

// verify_device_verdict passes the form with the normalised reason, so the reason kept beside the
// signature is the text the signature was checked over. Passing the raw wire form could pair the
// signature with a text it does not match.
ms::VerdictAttestation verdict_attestation_from_wire(const DeviceVerdictWire& v) {
  ms::VerdictAttestation a;
  a.signature = v.signature;
  a.signature_alg = v.signature_alg;
  a.decision = v.decision;
  a.decided_at = v.decided_at;
  a.nonce = v.nonce;
  a.reason = v.reason;
  a.schema_version = v.schema_version;
  return a;
}

namespace {

std::unexpected<Reject> reject(std::uint16_t status, std::string_view cls, std::string message) {
  return std::unexpected(Reject{status, std::string(cls), std::move(message)});
}

}  // namespace

// Expects caller to come from a token lookup alone: whether the device is revoked, its owner
// inactive or its profile changed is checked here.
std::expected<VerifiedVerdict, Reject> verify_device_verdict(const ms::MobileStore& store,
                                                             const ms::TokenRecord& caller,
                                                             const DeviceVerdictWire& verdict) {
  // 1-5: what the body alone and the caller's token decide.
  if (verdict.schema_version != contract::CONTRACT_VERSION)
    return reject(422, "contract_version_unsupported",
                  "verdict schema_version " + std::to_string(verdict.schema_version) +
                      " is unsupported; this host supports contract version " +
                      std::to_string(contract::CONTRACT_VERSION) +
                      ". Update the iPhone app (TestFlight) or switch provider to os_biometric.");
  if (verdict.device_id != caller.device_id) return reject(403, "unauthorized", "device_id does not match token");
  if (verdict.profile_id != caller.profile_id) return reject(403, "wrong_profile", "profile_id does not match token");
  if (verdict.host_instance != store.host_instance) return reject(422, "binding_mismatch", "host_instance mismatch");
  if (verdict.signature_alg != "ES256") return reject(422, "signature_invalid", "only ES256 accepted");

  // 6: the device as registered.
  auto device = ms::find_device(store, verdict.device_id);
  // Two layers: a failed read of the registry is the host's trouble and gives 500, while a read
  // that finds no such device gives 403.
  if (!device) return reject(500, "unavailable", device.error().text());
  if (!*device) return reject(403, "device_revoked", "device unknown");
  if ((*device)->revoked_at) return reject(403, "device_revoked", "device revoked");
  if (auto why = ms::inactive_owner(store, **device)) return reject(403, "device_revoked", *why);
  if ((*device)->profile_id != verdict.profile_id) return reject(403, "wrong_profile", "device profile mismatch");

  // 7-11: the pending request it decides (an unsafe id reads as absent).
  auto pending = ms::read_pending(store, verdict.request_id);
  if (!pending) return reject(500, "unavailable", pending.error().text());
  if (!*pending) return reject(404, "not_found", "request not found or expired");
  const ms::PendingEnvelope& envelope = **pending;
  if (envelope.profile_id != verdict.profile_id) return reject(403, "wrong_profile", "request profile mismatch");
  // Asked before the general status test, which would otherwise answer a withdrawn request with
  // 409, as if someone had decided it.
  if (envelope.status == "withdrawn") return reject(410, "request_cancelled", std::string(kWithdrawnText));
  if (ms::retire_if_abandoned(store, envelope))
    return reject(410, "request_abandoned", std::string(kAbandonedText));
  if (envelope.status != "pending") return reject(409, "conflict", "request already decided");
  if (request_expired(envelope.payload.expires_at))
    return reject(410, "expired", "request expired before the verdict arrived");
  // Ties the verdict to this very payload: a verdict signed for an earlier nonce or other content
  // under the same request_id stops here.
  if (verdict.nonce != envelope.payload.nonce || verdict.payload_hash != envelope.payload_hash)
    return reject(422, "binding_mismatch", "nonce/payload_hash does not match pending request");

  // 12-13: the signed texts as sent must already be NFC; the reason is normalised.
  for (auto [name, value] : {std::pair{"decided_at", &verdict.decided_at}, std::pair{"decision", &verdict.decision},
                             std::pair{"device_id", &verdict.device_id},
                             std::pair{"host_instance", &verdict.host_instance}, std::pair{"nonce", &verdict.nonce},
                             std::pair{"payload_hash", &verdict.payload_hash},
                             std::pair{"profile_id", &verdict.profile_id},
                             std::pair{"request_id", &verdict.request_id},
                             std::pair{"verdict_id", &verdict.verdict_id}}) {
    if (!common::canonical::is_nfc(*value))
      return reject(422, "bad_request", std::string("signed field '") + name + "' is not NFC-normalized");
  }
  if (verdict.reason && !common::canonical::is_nfc(*verdict.reason))
    return reject(422, "bad_request", "signed field 'reason' is not NFC-normalized");
  auto reason = normalize_reason(verdict.reason);
  if (!reason) return reject(422, "bad_request", "reason field rejected: " + reason.error().text());

  // 14: the signature over the signed members with the normalised reason.
  DeviceVerdictWire signed_form = verdict;
  // The signature is checked over the normalised reason, not the one sent. If normalize_reason
  // changes the text, only a phone that signed the changed text passes.
  signed_form.reason = *reason;
  const std::string message = verdict_signing_object(signed_form);
  const std::string& key = (*device)->public_key_spki_b64;
  if (!ms::verify_es256(key, message, verdict.signature)) {
    // Digests and lengths only: the key and the signature stay out of logs.
    common::log::warn(kLogTarget, "ES256 verification failed",
                      {{"device_id", verdict.device_id},
                       {"request_id", verdict.request_id},
                       {"verdict_id", verdict.verdict_id},
                       {"msg_sha256", common::canonical::sha256_hex(message)},
                       {"spki_b64_sha256", common::canonical::sha256_hex(key)},
                       {"msg_len", static_cast<std::uint64_t>(message.size())},
                       {"sig_len", static_cast<std::uint64_t>(verdict.signature.size())}});
    return reject(422, "signature_invalid", "ES256 verification failed");
  }

  // 15: the decision word, read only once the signature holds.
  Decision decision;
  // The signature covers the word as sent, so both spellings are accepted and mapped here rather
  // than rewritten earlier; the attestation keeps the sent word and the frame gets the enum.
  if (verdict.decision == "approved" || verdict.decision == "approve") decision = Decision::approved;
  else if (verdict.decision == "denied" || verdict.decision == "deny") decision = Decision::denied;
  else return reject(400, "bad_request", "decision must be approved|denied");

  VerifiedVerdict out;
  out.frame.nonce = verdict.nonce;
  out.frame.payload_hash = verdict.payload_hash;
  out.frame.decision = decision;
  out.frame.reason = *reason;
  out.attestation = verdict_attestation_from_wire(signed_form);
  // Copied, because envelope refers into the local pending result, which ends with this call.
  out.pending = envelope;
  return out;
}

}  // namespace quillmere::host::approval::app_surface

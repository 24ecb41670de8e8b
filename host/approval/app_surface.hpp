#pragma once
// The approval app surface: the device's signed verdict as it arrives, the
// exact bytes a device signs for it, and the verifier that binds a verdict to
// its device, profile, host installation and pending request. (The HTTP
// listener and router build on these.)
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/record.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/approval/provider.hpp"

namespace quillmere::host::approval::app_surface {

inline constexpr std::string_view kLogTarget = "quillmere_host::approval_app";

// Whether a pending request whose payload carries `expires_at` has expired:
// never for 0 or below, else from its expiry second on.
bool request_expired(std::int64_t expires_at);

// The verdict body a phone posts; every member but `reason` is required and
// unknown members are refused.
struct DeviceVerdictWire {
  std::uint32_t schema_version = 0;
  std::string verdict_id;
  std::string request_id;
  std::string decision;
  std::string device_id;
  std::string profile_id;
  std::string host_instance;
  std::string nonce;
  std::string payload_hash;
  std::string decided_at;
  std::optional<std::string> reason;
  std::string signature;
  std::string signature_alg;
  bool operator==(const DeviceVerdictWire&) const = default;
};
std::expected<DeviceVerdictWire, common::record::RecordError> parse_device_verdict(std::string_view body);

// The canonical JSON bytes of the eleven signed members (reason null when
// absent). Strings are NFC-normalised by the canonical writer; the verifier
// refuses non-NFC fields before it gets here.
std::string verdict_signing_object(const DeviceVerdictWire& verdict);
mobile_store::VerdictAttestation verdict_attestation_from_wire(const DeviceVerdictWire& verdict);

// The refusal of the verdict route: status, error class and message.
struct Reject {
  std::uint16_t status = 500;
  std::string error_class;
  std::string message;
  std::string_view class_name() const { return error_class; }
  std::string text() const { return message; }
  bool operator==(const Reject&) const = default;
};

struct VerifiedVerdict {
  VerdictFrame frame;
  mobile_store::VerdictAttestation attestation;
  mobile_store::PendingEnvelope pending;
};

// The sixteen checks in their fixed order; the first failure is the answer.
// Reads the device registry and the pending request, writes nothing. A failed
// signature is logged with digests and lengths only.
std::expected<VerifiedVerdict, Reject> verify_device_verdict(const mobile_store::MobileStore& store,
                                                             const mobile_store::TokenRecord& caller,
                                                             const DeviceVerdictWire& verdict);

}  // namespace quillmere::host::approval::app_surface

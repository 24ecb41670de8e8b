#pragma once
// The mobile approval store `mobile_app/` under the configuration directory,
// shared through its files by every process of the install: opening with its
// housekeeping sweeps and the host instance identifier, pending requests for
// the phone, stored verdicts, reject notes, the device registry (read side),
// the one verifier of device signatures (ES256) and small helpers.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/record.hpp"
#include "host/approval/payload.hpp"
#include "host/approval/provider.hpp"

namespace quillmere::host::approval::mobile_store {

using common::IoError;

struct MobileStore {
  std::filesystem::path root;  // <config>/mobile_app
  std::string host_instance;
};

// `<config>/mobile_app`, created with missing parents and set to 0700 (the
// mode change is best effort).
std::expected<std::filesystem::path, IoError> ensure_dir(const std::filesystem::path& config_dir);
// Creates the directories, sweeps old reject notes and long-expired pending
// requests, and reads (or creates once) the host instance.
std::expected<MobileStore, IoError> open(const std::filesystem::path& config_dir);

std::string sha256_hex(std::string_view bytes);
// n bytes from the OS entropy source; fails rather than return unfilled bytes.
std::expected<std::string, IoError> random_bytes(std::size_t n);
// `rejects/<id>.json` when the id is 1 to 128 ASCII letters, digits, '-' or '_'.
std::optional<std::filesystem::path> reject_note_path(const MobileStore& store, std::string_view request_id);
bool request_id_ok(std::string_view request_id);
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
// "YYYY-MM-DDTHH:MM:SS..." read as UTC; nothing when it does not read that way.
std::optional<std::int64_t> parse_utc_timestamp(std::string_view text);

// ---- pending requests ----------------------------------------------------------------

struct PendingEnvelope {
  std::uint32_t schema_version = 2;
  std::string request_id;
  std::string status = "pending";
  std::string profile_id;
  std::string host_instance;
  std::string created_at;
  payload::RenderPayload payload;
  std::string payload_hash;
  std::optional<std::string> ceremony_nonce;
  bool operator==(const PendingEnvelope&) const = default;
};

// The indented file text (members in declaration order, no final newline).
std::string pending_envelope_text(const PendingEnvelope& envelope);
// Reading rules of the record: every member but ceremony_nonce required,
// unknown and repeated members refused.
std::expected<PendingEnvelope, common::record::RecordError> parse_pending_envelope(std::string_view text);

std::filesystem::path pending_path(const MobileStore& store, std::string_view request_id);
std::filesystem::path verdict_path(const MobileStore& store, std::string_view request_id);

// Writes the envelope whole (atomic replace). Ids that are not one plain file
// name are refused with an invalid-input error.
std::expected<void, IoError> write_pending_request(const MobileStore& store, const PendingEnvelope& envelope);
void remove_pending(const MobileStore& store, std::string_view request_id);
void remove_reject_note(const MobileStore& store, std::string_view request_id);

// ---- verdicts and reject notes ---------------------------------------------------------

struct VerdictAttestation {
  std::string signature;
  std::string signature_alg;
  std::string decision;
  std::string decided_at;
  std::string nonce;
  std::optional<std::string> reason;
  std::uint32_t schema_version = 1;
  bool operator==(const VerdictAttestation&) const = default;
};
std::expected<VerdictAttestation, common::record::RecordError> attestation_from_node(
    const common::record::Node& node);
boost::json::object attestation_object(const VerdictAttestation& a);

struct StoredVerdict {
  VerdictFrame frame;
  std::string verdict_id;
  std::string device_id;
  std::optional<VerdictAttestation> attestation;
  std::string payload_canonical;
  std::uint32_t record_format_version = 0;
};

// Absent while the verdict file's metadata cannot be read; the record otherwise.
std::expected<std::optional<StoredVerdict>, IoError> read_verdict(const MobileStore& store,
                                                                  std::string_view request_id);

struct RejectNote {
  std::uint32_t schema_version = 1;
  std::string request_id;
  std::string device_id;
  std::string error_class;
  std::string detail;
  std::string at;
};
std::expected<std::optional<RejectNote>, IoError> read_reject_note(const MobileStore& store,
                                                                   std::string_view request_id);

// ---- devices ------------------------------------------------------------------------------

struct DeviceRecord {
  std::string device_id;
  std::string profile_id;
  std::string label;
  std::string public_key_spki_b64;
  bool enclave_backed = false;
  std::string created_at;
  std::optional<std::string> revoked_at;
  std::optional<std::string> push_token;
  std::optional<std::string> apns_env;
  std::optional<std::string> push_registered_at;
  std::optional<std::string> role;
  std::optional<std::string> identity_id;
  std::optional<std::string> enrollment_assurance;
  std::optional<std::string> platform;
};

// Every record of devices.json in file order; a missing file (or one whose
// metadata cannot be read) or an empty one is no devices.
std::expected<std::vector<DeviceRecord>, IoError> load_devices(const MobileStore& store);
std::expected<std::optional<DeviceRecord>, IoError> find_device(const MobileStore& store,
                                                               std::string_view device_id);
// The record as a JSON object in its written member order (fixtures, writers).
boost::json::object device_record_object(const DeviceRecord& device);

// ---- device signatures ---------------------------------------------------------------------

// ECDSA P-256 / SHA-256 over `message` under the key (base64 of an SPKI, or of
// a bare uncompressed point; four base64 forms accepted), with the signature
// as base64url without padding of exactly 64 bytes r||s. Never fails.
bool verify_es256(std::string_view public_key_b64, std::string_view message, std::string_view signature_b64);
// Strict base64 decoding (canonical trailing bits). `url` picks the alphabet.
std::optional<std::string> base64_decode_strict(std::string_view text, bool url, bool padded);
std::string base64url_encode(std::string_view bytes);

}  // namespace quillmere::host::approval::mobile_store

#pragma once
// The mobile approval store `mobile_app/` under the configuration directory,
// shared through its files by every process of the install: opening with its
// housekeeping sweeps and the host instance identifier, the registry lock,
// pending requests for the phone and their verdict records, the approval
// history and reject notes, the device registry with its bearer tokens, the
// one verifier of device signatures (ES256), device enrollment and pairing
// codes.
//
// Its files: `host_instance`, `devices.json`, `tokens.json` (bearer hashes),
// `pending/`, `verdicts/`, `rejects/`, `history.jsonl`, `pairing.json`,
// `registry.lock`, and the session-grant files (host/approval/grants.hpp).
// The gate, the app surface and the gateway share them. The remote tunnel's
// write proposals live beside them in `remote-pending/` (one record each,
// rewritten whole; unreadable ones moved to `corrupt/`) with their decisions
// appended to `remote-history.jsonl` (host/tunnel/propose.hpp). Records that
// are written once (the host instance, a verdict) are created by linking a
// complete temporary to a name that must not exist yet; history lines are
// appended one `write` each on an O_APPEND descriptor and read line by line.
//
// Every function here does blocking file work (the registry lock waits
// without a time limit); asynchronous callers run them off their I/O threads.
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "common/error.hpp"
#include "common/record.hpp"
#include "host/file_lock.hpp"
#include "host/approval/payload.hpp"
#include "host/approval/provider.hpp"
#include "host/file_lock.hpp"

namespace quillmere::host::approval::mobile_store {

using common::IoError;

struct MobileStore {
  std::filesystem::path root;  // <config>/mobile_app
  std::string host_instance;
};

// ---- the store (opening, helpers, the registry lock) ----------------------------------------

// `<config>/mobile_app`, created with missing parents and set to 0700 (the
// mode change is best effort).
std::expected<std::filesystem::path, IoError> ensure_dir(const std::filesystem::path& config_dir);
// Creates the directories, sweeps old reject notes and long-expired pending
// requests, and reads (or creates once) the host instance. Of several
// processes that open a fresh store at once, all get the same identifier.
std::expected<MobileStore, IoError> open(const std::filesystem::path& config_dir);

std::string sha256_hex(std::string_view bytes);
// n bytes from the OS entropy source; fails rather than return unfilled bytes.
std::expected<std::string, IoError> random_bytes(std::size_t n);
// True when the id is 1 to 128 ASCII letters, digits, '-' or '_': the only
// request ids that ever lead to a file of the store.
bool request_id_ok(std::string_view request_id);
// `rejects/<id>.json` for an id that `request_id_ok` accepts.
std::optional<std::filesystem::path> reject_note_path(const MobileStore& store, std::string_view request_id);
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

// The one lock of the store, an exclusive flock on `registry.lock`, held by
// every read-modify-write of devices.json. Waits as long as it takes.
std::expected<file_lock::FileLock, IoError> lock_registry(const MobileStore& store);

// Error values of the store beyond the operating system's own.
IoError invalid_data(std::string text);
IoError invalid_input(std::string text);
IoError already_exists(std::string text);
IoError quota_exceeded(std::string text);
bool is_quota_exceeded(const IoError& e);
bool is_already_exists(const IoError& e);
// A verdict that came after its request was withdrawn, or abandoned.
IoError request_withdrawn();
IoError request_abandoned();
bool is_request_withdrawn(const IoError& e);
bool is_request_abandoned(const IoError& e);

// ---- pending requests and verdict records ---------------------------------------------------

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
  // The creation stamp of the profile the request is made for, as its file
  // said when the request was written (`profile_stamp_now`). A request of an
  // earlier profile of the id is no request of the profile now there: not
  // listed, not decided.
  std::optional<std::string> profile_incarnation;
  bool operator==(const PendingEnvelope&) const = default;
};

// The creation stamp of the profile `profile_id` as its file says now
// (nothing for a profile without one, or without a file).
std::optional<std::string> profile_stamp_now(const MobileStore& store, std::string_view profile_id);
// Whether a record of `profile_id` stamped `stamp` belongs to the profile
// now there under that id.
bool of_profile_now(const MobileStore& store, std::string_view profile_id, const std::optional<std::string>& stamp);
// Withdraws every open request of the profile (its deletion, or its
// person's): each is marked "withdrawn" and its history line says so, as a
// call's own withdrawal does; the call waiting on it is answered withdrawn.
// How many were withdrawn.
std::size_t withdraw_profile_requests(const MobileStore& store, std::string_view profile_id);

// The indented file text (members in declaration order, no final newline).
std::string pending_envelope_text(const PendingEnvelope& envelope);
// Reading rules of the record: every member but ceremony_nonce required,
// unknown and repeated members refused.
std::expected<PendingEnvelope, common::record::RecordError> parse_pending_envelope(std::string_view text);
// The envelope as a JSON object (payload as its JSON object, ceremony_nonce
// only when present), for the request feed.
boost::json::object pending_envelope_json(const PendingEnvelope& envelope);

// `pending/<id>.json` and `verdicts/<id>.json`; nothing for an id that
// `request_id_ok` refuses.
std::optional<std::filesystem::path> pending_path(const MobileStore& store, std::string_view request_id);
std::optional<std::filesystem::path> verdict_path(const MobileStore& store, std::string_view request_id);

// Writes the envelope whole (atomic replace). An unsafe request id fails with
// InvalidInput "unsafe request_id" and writes nothing.
std::expected<void, IoError> write_pending_request(const MobileStore& store, const PendingEnvelope& envelope);
// Absent when the file's metadata cannot be read (or the id is unsafe);
// malformed JSON, repeated members and member-rule faults are InvalidData.
std::expected<std::optional<PendingEnvelope>, IoError> read_pending(const MobileStore& store,
                                                                   std::string_view request_id);
// The open, unexpired requests of one profile, oldest `created_at` first.
// Requests of any profile whose asking process has ended are retired on the
// way (`retire_if_abandoned`).
std::expected<std::vector<PendingEnvelope>, IoError> list_pending(const MobileStore& store,
                                                                 std::string_view profile_id);
// The waiting provider's hold on its request: `pending/<id>.lock`, held for
// as long as the provider waits, so the kernel lets it go when that process
// ends, however it ends. Requests written without one (the remote tunnel's
// proposals, whose approval app runs them) have no asking process to lose.
std::expected<file_lock::HeldLockFile, IoError> hold_pending(const MobileStore& store, std::string_view request_id);

// When the process that asked for a pending request has ended, the request
// is abandoned for every decider: it is marked "abandoned" (so a phone that
// comes later is told why), its history line says "abandoned" (or, decided
// by a phone first, "approved, abandoned" with the verdict's id, device and
// attestation: the request's one history item), and the call
// journal gets the gated call's row (error class approval_abandoned), where
// the operator's request history reads it. A request a phone decided whose
// asker ended before it read the verdict ran nothing either, and is retired
// the same way. True when the request is (now) abandoned; false while its
// asker waits, or for a request with no asker.
bool retire_if_abandoned(const MobileStore& store, const PendingEnvelope& envelope);

// The asker's call was withdrawn while its request waited (cancelled by its
// client, or cut off by its server's shutdown): the request is kept, marked
// "withdrawn" (so a phone that comes later is told why), and its history line
// says "withdrawn". A verdict recorded before the withdrawal, which the asker
// had not read yet, did not run either: its request is withdrawn the same
// way, its history line says "approved, withdrawn" (or "denied, withdrawn")
// and keeps the verdict's id, device and attestation (it is the request's one
// history item), and the verdict is handed back for the call's own row. The call's row in
// the call journal comes from the dispatch. Nothing is withdrawn when the
// request is gone or already retired. Decided under the registry lock, as a
// verdict is: of a withdrawal and a verdict, the first wins and the other
// finds it.
struct Withdrawal {
  bool withdrawn = false;
  // The verdict recorded before the withdrawal.
  std::optional<VerdictFrame> verdict;
  explicit operator bool() const { return withdrawn; }
};
Withdrawal withdraw_pending(const MobileStore& store, std::string_view request_id);
// The history line of a verdict its asker had read when its call was
// withdrawn before it ran: "approved, withdrawn" (or "denied, withdrawn"),
// written under the registry lock after the verdict's own line, with its id,
// device and attestation: the request's one history item.
void record_withdrawn_verdict(const MobileStore& store, const PendingEnvelope& request, Decision decision);

// Both ignore every failure; an unsafe id does nothing.
void remove_pending(const MobileStore& store, std::string_view request_id);
void remove_reject_note(const MobileStore& store, std::string_view request_id);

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

// Records the verdict once: the file is created whole and never replaced; a
// second verdict fails with AlreadyExists "verdict already recorded". With a
// pending request it then marks the request "decided" and appends a history
// line (whose failure is ignored). Under the registry lock: a request that
// was withdrawn or abandoned meanwhile (`request_withdrawn`,
// `request_abandoned`) or decided gets no verdict.
std::expected<void, IoError> write_verdict_frame(const MobileStore& store, std::string_view request_id,
                                                 const VerdictFrame& frame, std::string_view verdict_id,
                                                 std::string_view device_id,
                                                 const std::optional<VerdictAttestation>& attestation);
// Absent while the verdict file's metadata cannot be read; the record otherwise.
std::expected<std::optional<StoredVerdict>, IoError> read_verdict(const MobileStore& store,
                                                                  std::string_view request_id);

// "YYYY-MM-DDTHH:MM:SS..." read as UTC; nothing when it does not read that way.
std::optional<std::int64_t> parse_utc_timestamp(std::string_view text);

struct DeviceRecord;
// Whether a device enrolled at its `created_at` ("unix:<seconds>") may arm
// session grants at `now` (300 seconds after enrollment).
bool device_activation_elapsed(const DeviceRecord& device, std::int64_t now);

// ---- approval history and reject notes -------------------------------------------------------

// One line of history.jsonl; also the approval core's request summary.
struct ApprovalHistoryEntry {
  std::uint32_t schema_version = 1;
  std::string request_id;
  std::string profile_id;
  std::string host_instance;
  std::string plugin;
  std::string action;
  std::string risk_class;
  std::string summary;
  std::string params_preview;
  std::string outcome;
  std::optional<std::string> device_id;
  std::optional<std::string> verdict_id;
  std::string created_at;
  std::string decided_at;
  std::string params_hash;
  std::string payload_hash;
  std::optional<VerdictAttestation> attestation;
  std::string payload_canonical;
  std::uint32_t record_format_version = 1;
  // The creation stamp of the profile the request was made for (its
  // envelope's); absent in lines of unstamped profiles.
  std::optional<std::string> profile_incarnation;
  // The person who held the profile when the line was written (its bound
  // identity's id and creation stamp); no id when it bound nobody, and no
  // stamp for an unstamped person. `append_history` fills both in when the
  // entry names no one.
  std::optional<std::string> identity_id;
  std::optional<std::string> identity_incarnation;
  bool operator==(const ApprovalHistoryEntry&) const = default;
};

// The person holding the profile now, as `ApprovalHistoryEntry` records it:
// the bound identity's id, and the stamp the binding carries (or, for a
// binding written before such stamps, the identity's own).
struct ProfileHolder {
  std::optional<std::string> identity_id;
  std::optional<std::string> identity_incarnation;
};
ProfileHolder profile_holder_now(const MobileStore& store, std::string_view profile_id);

// The entry's JSON object in its written member order (its profile's
// creation stamp and its person, written to the file after it, are not
// shown).
boost::json::object history_entry_object(const ApprovalHistoryEntry& entry);
std::expected<ApprovalHistoryEntry, common::record::RecordError> parse_history_line(std::string_view line);
// Appends one line with a single write on an O_APPEND descriptor, so lines
// of concurrent writers never interleave.
std::expected<void, IoError> append_history(const MobileStore& store, const ApprovalHistoryEntry& entry);
// The profile's entries, newest first, at most `limit`. Streams the file (it
// is never trimmed); damaged lines are skipped, bytes that are not UTF-8 fail.
// Lines of an earlier profile of the id (another creation stamp than the
// profile's file has now: `profile_stamp_now`) are not the profile's, nor
// are lines written while the profile was held by a person deleted since
// (no identity of their id now, or one created again with another stamp).
// A request is one entry, from its newest line: the line of a withdrawal or
// abandonment written after the verdict's stands in for it, and older lines
// of the request fold into it (one outcome naming both, and the verdict's
// id, device and attestation kept).
std::expected<std::vector<ApprovalHistoryEntry>, IoError> read_history(const MobileStore& store,
                                                                       std::string_view profile_id,
                                                                       std::size_t limit);

struct RejectNote {
  std::uint32_t schema_version = 1;
  std::string request_id;
  std::string device_id;
  std::string error_class;
  std::string detail;
  std::string at;
  bool operator==(const RejectNote&) const = default;
};
// Writes or replaces the note; an unsafe id fails with InvalidInput "unsafe request_id".
std::expected<void, IoError> write_reject_note(const MobileStore& store, const RejectNote& note);
std::expected<std::optional<RejectNote>, IoError> read_reject_note(const MobileStore& store,
                                                                   std::string_view request_id);

// ---- device registry and device tokens ---------------------------------------------------------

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
  bool operator==(const DeviceRecord&) const = default;
};

struct TokenRecord {
  std::string token_hash;  // sha256_hex of the bearer token's text
  std::string device_id;
  std::string profile_id;
  std::int64_t expires_at_unix = 0;
  bool operator==(const TokenRecord&) const = default;
};

inline constexpr std::size_t kMaxActiveDevicesPerIdentity = 8;
inline constexpr std::int64_t kDeviceTokenLifetimeSecs = 86400;

// Every record of devices.json in file order; a missing file (or one whose
// metadata cannot be read) or an empty one is no devices.
std::expected<std::vector<DeviceRecord>, IoError> load_devices(const MobileStore& store);
// Writes the whole list; changers hold the registry lock.
std::expected<void, IoError> save_devices(const MobileStore& store, const std::vector<DeviceRecord>& devices);
std::expected<std::optional<DeviceRecord>, IoError> find_device(const MobileStore& store,
                                                               std::string_view device_id);
// The record as a JSON object in its written member order (fixtures, writers).
boost::json::object device_record_object(const DeviceRecord& device);

std::expected<std::vector<TokenRecord>, IoError> load_tokens(const MobileStore& store);
std::expected<void, IoError> save_tokens(const MobileStore& store, const std::vector<TokenRecord>& tokens);

struct IssuedToken {
  std::string token;  // 43 characters of base64url; exists only in this answer
  std::int64_t expires_at_unix = 0;
};
// Under the registry lock: refuses a taken device_id (AlreadyExists) and a
// ninth active device of one identity (QuotaExceeded), appends the record and
// issues a 24-hour bearer token of which only the hash is stored. The token
// bytes are drawn first, so a failing entropy source changes no file.
std::expected<IssuedToken, IoError> register_device(const MobileStore& store, const DeviceRecord& record);
// True when a record was found (its first revocation time is kept), false
// when there is none (nothing written).
std::expected<bool, IoError> revoke_device(const MobileStore& store, std::string_view device_id);
// Under the registry lock: revokes every unrevoked device of the identity (as
// `revoke_device` does, one at a time) and answers how many it revoked. A
// deleted or disabled person keeps no paired phone.
std::expected<std::size_t, IoError> revoke_identity_devices(const MobileStore& store, std::string_view identity_id);
// Under the registry lock: revokes every unrevoked device bound to the
// profile whose person is not `kept` (a reassigned profile keeps no phone
// of its previous owner; devices paired by the operator, of no person, stay)
// and answers their ids in file order.
std::expected<std::vector<std::string>, IoError> revoke_profile_devices_not_of(
    const MobileStore& store, std::string_view profile_id, const std::function<bool(std::string_view)>& kept);
// Why a device may no longer act although it is not revoked: its person's
// identity is gone, disabled or unreadable, or its profile no longer binds
// that identity (reassigned, bound to nobody, or deleted). Nothing for a device of no identity (paired by the operator) or
// of an active one that still holds its profile.
std::optional<std::string> inactive_owner(const MobileStore& store, const DeviceRecord& device);
// Under the registry lock: stores the device's APNs token, environment and
// the time of registration (whether or not the device is revoked); a missing
// device is "device_id not registered".
std::expected<void, IoError> set_push_token(const MobileStore& store, std::string_view device_id,
                                           std::string_view apns_token, std::string_view apns_env);
// The unexpired record of the presented token, found by its hash.
std::expected<std::optional<TokenRecord>, IoError> lookup_token(const MobileStore& store,
                                                               std::string_view presented_token);

// ---- device signatures ---------------------------------------------------------------------

// ECDSA P-256 / SHA-256 over `message` under the key (base64 of an SPKI, or of
// a bare uncompressed point; four base64 forms accepted), with the signature
// as base64url without padding of exactly 64 bytes r||s. Never fails, never logs.
bool verify_es256(std::string_view public_key_b64, std::string_view message, std::string_view signature_b64);
// Strict base64 decoding (canonical trailing bits). `url` picks the alphabet.
std::optional<std::string> base64_decode_strict(std::string_view text, bool url, bool padded);
std::string base64url_encode(std::string_view bytes);

// ---- device enrollment --------------------------------------------------------------------------

struct EnrollBody {
  std::string public_key_spki_b64;
  std::string pop_signature;
  std::optional<std::string> device_label;
  std::optional<std::string> platform;
  std::optional<std::string> step_up;
  bool enclave_backed = false;
};
// The request body: unknown members ignored; repeated or missing required
// members, wrong types and trailing text refused.
std::expected<EnrollBody, common::record::RecordError> parse_enroll_body(std::string_view text);

struct EnrollOutcome {
  std::string device_id;
  std::string device_token;
  std::string token_expires_at;
  std::string profile_id;
  std::string identity_id;
  std::string enrollment_assurance;
  std::string host_instance;
};

struct EnrollError {
  enum class Kind {
    MissingKeyOrProof,
    InvalidLabel,
    NoProfilePin,
    IdentityUnusable,
    ProofInvalid,
    StoreUnavailable,
    DeviceLimit
  };
  Kind kind = Kind::StoreUnavailable;
  std::string message;  // carried text of IdentityUnusable, StoreUnavailable and DeviceLimit
  std::uint16_t status() const;
  std::string_view class_name() const;
  std::string text() const;
};

// The signed proof text: "quillmere-enroll-v1\n<identity>\n<trimmed key>".
std::string enroll_pop_message(std::string_view identity_id, std::string_view public_key_text);
// Checks the proof over the trimmed key, loads the identity, binds the device
// to the identity's pinned profile and registers it (limit 8 active devices
// per identity). Nothing is written before the registration.
std::expected<EnrollOutcome, EnrollError> enroll_device(const std::filesystem::path& config_dir,
                                                        std::string_view identity_id, const EnrollBody& body,
                                                        std::string_view login_assurance);
std::string enroll_error_message(const EnrollError& error);
boost::json::object enroll_response(const EnrollOutcome& outcome);
std::string_view default_device_label();
EnrollError enroll_error_from_registration(const IoError& error);
EnrollError enroll_error_from_store(const IoError& error);

// ---- pairing codes and links -------------------------------------------------------------------

struct PairingCodeRecord {
  std::string code;
  std::string profile_id;
  std::int64_t expires_at_unix = 0;
  bool consumed = false;
  std::optional<std::string> role;
  bool operator==(const PairingCodeRecord&) const = default;
};

struct PairingQrPayload {
  std::uint32_t v = 1;
  std::string kind = "quillmere_pair";
  std::string base_url;
  std::string pairing_code;
  std::optional<std::string> profile_id;
  std::optional<std::string> spki_pin;
  std::optional<std::string> expires_at;
};

inline constexpr std::string_view kPairingAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::int64_t kPairingCodeLifetimeSecs = 600;

// The `codes` of a pairing.json text (an empty text is no codes).
std::expected<std::vector<PairingCodeRecord>, common::record::RecordError> parse_pairing_codes(
    std::string_view text);
// Drops consumed and expired codes, draws a new 6-character code (the draw
// comes before any write; a failing entropy source writes nothing) valid for
// 600 seconds, and rewrites pairing.json.
std::expected<PairingCodeRecord, IoError> create_pairing_code(const MobileStore& store, std::string_view profile_id,
                                                             bool admin);
PairingQrPayload pairing_qr_payload(std::string_view base_url, const PairingCodeRecord& record,
                                    const std::optional<std::string>& pin);
std::string pairing_qr_string(const PairingQrPayload& payload);
boost::json::object pairing_qr_json(const PairingQrPayload& payload);
std::string pairing_link(std::string_view base_url, const PairingCodeRecord& record,
                         const std::optional<std::string>& pin);
// Unreserved ASCII bytes (letters, digits, - . _ ~) as they are, every other
// byte as %XX with upper-case hex digits.
std::string percent_encode(std::string_view text);

// ---- shared reading helpers of the store's records ----------------------------------------------

namespace detail {
// An optional string member where JSON null reads as absent.
std::expected<std::optional<std::string>, common::record::RecordError> opt_string_or_null(
    const common::record::Fields& f, std::string_view key);
std::expected<std::uint32_t, common::record::RecordError> req_u32(const common::record::Fields& f,
                                                                  std::string_view key);
void chmod_retry(const std::filesystem::path& p, unsigned mode);
bool has_json_extension(const std::filesystem::path& p);
// The two sweeps of opening, at a given time.
void sweep_rejects(const std::filesystem::path& dir, std::filesystem::file_time_type now);
void sweep_pending(const std::filesystem::path& dir, std::int64_t now_unix);
}  // namespace detail

}  // namespace quillmere::host::approval::mobile_store

#pragma once
// Remote write proposals. A WRITE or INTENSE call of a remote tunnel caller
// never runs directly: when the tool is exposed in propose mode and the
// `remote_write` posture admits it, the call is recorded under
// `mobile_app/remote-pending/<proposal_id>.json` with a pending approval
// request for the paired phone, and the caller is told it is pending. The
// approval app runs the recorded call once the phone approves, and appends
// the outcome to `mobile_app/remote-history.jsonl`.
//
// Also here: the posture itself (the top-level `remote_write` key of
// approval.toml, overridable per profile in the approval overlay), its
// writer, and the check that a paired phone is there to decide proposals
// (mobile_app the active provider, at least one device that is not revoked).
// Log target: `quillmere_host::tunnel::propose`.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.hpp"
#include "host/profile/profile.hpp"

namespace quillmere::host::approval::mobile_store {
struct MobileStore;
}
namespace quillmere::host::approval::app_surface {
class RemoteProposalStore;
}

namespace quillmere::host::tunnel::propose {

inline constexpr std::string_view kLogTarget = "quillmere_host::tunnel::propose";
// Who a proposal records as its proposer: the token's subject is admission's
// alone and never reaches a record.
inline constexpr std::string_view kRemoteCaller = "remote-tunnel-caller";

// True exactly when approval.toml in `config_dir` has the top-level string
// `remote_write = "propose"`; false when the file is missing, unreadable or
// does not parse.
bool remote_write_is_propose(const std::filesystem::path& config_dir);

// Sets the top-level `remote_write` of approval.toml to "propose" or "off",
// keeping every other key, comment and the layout, and reads it back. A
// missing file is created holding only the key, except for "off", which a
// missing file already means: nothing is written then. An existing file that
// cannot be read or is not TOML is left alone and refused. The edit holds
// the policy writers' lock, so it never undoes another policy change.
std::expected<void, std::string> set_remote_write_posture(const std::filesystem::path& config_dir, bool propose);

// Whether a phone can decide remote proposals for a profile (or the install).
struct MobileApproverStatus {
  std::optional<std::string> profile_id;  // as passed
  bool mobile_app_active = false;         // configured mode whose provider is mobile_app
  std::uint64_t active_devices = 0;       // paired and not revoked (of the profile, when given)
  bool ready() const { return mobile_app_active && active_devices >= 1; }
};

// Judges the effective policy of the profile (an absent or blank profile:
// the install's) and counts the devices of mobile_app/devices.json. Never
// fails and writes nothing: an unreadable registry counts no devices.
MobileApproverStatus assess_mobile_approver(const std::filesystem::path& config_dir,
                                            std::optional<std::string_view> profile_id);

// The refusal text for a status that is not ready; empty for a ready one.
std::string mobile_approver_missing_message(const MobileApproverStatus& status);

// The assessment when a phone is ready to decide, else its refusal text.
std::expected<MobileApproverStatus, std::string> require_mobile_approver(const std::filesystem::path& config_dir,
                                                                         std::optional<std::string_view> profile_id);

// The posture that applies to a profile: the overlay's `remote_write` when
// it sets one (an overlay that cannot be read forbids), else the install's.
// An absent or blank profile reads the install's alone.
bool remote_write_allowed_for(const std::filesystem::path& config_dir, std::optional<std::string_view> profile_id);

// ---- refusals ----------------------------------------------------------------------------------

// A refused proposal: its error class and message.
struct ProposalRefusal {
  std::string error_class;
  std::string message;
  std::string_view class_name() const { return error_class; }
  std::string text() const { return message; }
  bool operator==(const ProposalRefusal&) const = default;
};

ProposalRefusal remote_write_off_text();
// What a remote caller is shown: "not_found" and "unavailable" unchanged,
// every other refusal as "tool_not_exposed" with its one message.
ProposalRefusal refuse_not_exposed(const ProposalRefusal& refusal);

// ---- ids -----------------------------------------------------------------------------------------

// Fills the buffer completely or fails; the operating system's by default.
using Entropy = std::function<std::expected<void, common::IoError>(unsigned char*, std::size_t)>;
Entropy os_entropy();

// 16 characters of "0123456789ABCDEFGHJKMNPQRSTVWXYZ", each from the low five
// bits of one random byte; nothing when the source fails (never an id from
// unfilled bytes).
std::expected<std::string, common::IoError> new_proposal_id(const Entropy& entropy = os_entropy());
// 1 to 64 bytes of ASCII letters, digits, '-' and '_'.
bool proposal_id_ok(std::string_view proposal_id);

// SHA-256 hex of the value's compact JSON, object members sorted at every level.
std::string payload_digest(const boost::json::value& value);

// ---- the record and the history ------------------------------------------------------------------

struct RemoteProposalRecord {
  std::string proposal_id;
  std::string request_id;
  std::string tool;
  boost::json::value args;
  std::string profile_id;
  std::string subject;
  std::string issuer;
  std::string created_at;
  bool executed = false;
  std::uint64_t policy_sequence = 0;  // of the signed list it was made under (0: unknown)
  bool operator==(const RemoteProposalRecord&) const = default;
};

// The record file's text: the eleven members in their fixed order
// (schema_version 1 first, policy_sequence last), two-space indentation, no
// final newline.
std::string record_text(const RemoteProposalRecord& record);
// Every member but `executed` (absent reads false) and `policy_sequence`
// (absent reads 0, which no signed list has) required, repeated members
// refused, unknown ones ignored. Errors are invalid-data I/O errors.
std::expected<RemoteProposalRecord, common::IoError> parse_record(std::string_view text);

std::filesystem::path remote_pending_dir(const std::filesystem::path& config_dir);
std::filesystem::path remote_history_path(const std::filesystem::path& config_dir);

// Absent for an unsafe id or a file whose metadata cannot be read.
std::expected<std::optional<RemoteProposalRecord>, common::IoError> find_remote_proposal(
    const std::filesystem::path& config_dir, std::string_view proposal_id);
// Atomic replace, mode 0600; an unsafe id is refused with "unsafe proposal_id".
std::expected<void, common::IoError> write_remote_proposal(const std::filesystem::path& config_dir,
                                                           const RemoteProposalRecord& record);
// Removes the record (an unsafe id, or a record already gone, does nothing).
void retire_remote_proposal(const std::filesystem::path& config_dir, std::string_view proposal_id);
// Removes the records of proposals that can no longer be acted on: whose
// approval request is gone (swept, or never written), expired undecided,
// or expired after the proposal was applied (a replayed verdict is refused
// by the decided request from then on), and decided records an hour past
// their expiry. Unreadable records are left to the verdict scan.
void sweep_remote_pending(const approval::mobile_store::MobileStore& store, const std::filesystem::path& config_dir,
                          std::int64_t now_unix);
// Removes a proposal's approval request, its verdict and its reject note.
void forget_proposal_request(const approval::mobile_store::MobileStore& store, std::string_view request_id);
// Removes a proposal that was decided and will not run again (denied, or
// approved and refused): its record, its request, verdict and reject note.
// Its history line stays.
void retire_decided_proposal(const std::filesystem::path& config_dir, std::string_view proposal_id);
// The record whose `request_id` is the given one. Records that are not
// proposals are moved to `remote-pending/corrupt/`; unreadable ones are
// logged and left; neither stops the scan.
std::expected<std::optional<RemoteProposalRecord>, common::IoError> scan_remote_pending(
    const std::filesystem::path& config_dir, std::string_view request_id);

struct RemoteHistoryLine {
  RemoteProposalRecord record;  // its ids, tool, args, profile, subject, issuer and created_at
  std::string outcome;          // "applied" or "denied"
  std::string decided_at;
};
// One compact line, members in their fixed order.
std::string history_line_text(const RemoteHistoryLine& line);
// The size at which the history file is rotated to `remote-history.jsonl.1`.
inline constexpr std::uint64_t kMaxRemoteHistoryBytes = 4ull << 20;
// Appends the line and its "\n" with one write() on an O_APPEND descriptor
// (mode 0600, also for a file that had another), so concurrent writers never
// interleave inside a line; a full file is rotated first.
std::expected<void, common::IoError> append_remote_history(const std::filesystem::path& config_dir,
                                                           const RemoteHistoryLine& line);
// The same for a line already rendered (without its newline).
std::expected<void, common::IoError> append_history_text(const std::filesystem::path& config_dir,
                                                         std::string_view line);

// ---- bounds ----------------------------------------------------------------------------------------

// Proposals waiting for the phone at most, of one caller (its token's
// subject) and of all callers of one serve; and the most bytes a record
// keeps of a call's arguments (their compact JSON).
inline constexpr std::size_t kMaxPendingPerSubject = 8;
inline constexpr std::size_t kMaxPendingOverall = 32;
inline constexpr std::size_t kMaxStoredArgumentBytes = 64 * 1024;
// What a record occupies as written (its indented text grows with the
// nesting of the arguments), and how deeply the arguments may nest.
inline constexpr std::size_t kMaxStoredRecordBytes = 128 * 1024;
inline constexpr std::size_t kMaxArgumentDepth = 32;

// The places of one serve's proposals that still wait for the phone. A
// proposal holds its place from its submission until a verdict on its
// approval request is recorded (approved or denied) or the request expires;
// a submission that finds no free place is refused. The places live in
// memory, as the subject they are counted by does (it never reaches a file).
class PendingProposals {
 public:
  explicit PendingProposals(std::size_t per_subject = kMaxPendingPerSubject,
                            std::size_t overall = kMaxPendingOverall);
  // Lets go of the places whose request was decided or expired by
  // `now_unix`, then takes one for `request_id` of `subject` until
  // `expires_at` (Unix seconds); "unavailable" when the subject's or the
  // overall bound is reached.
  std::expected<void, ProposalRefusal> take(const approval::mobile_store::MobileStore& store, std::string_view subject,
                                            std::string_view request_id, std::int64_t now_unix,
                                            std::int64_t expires_at);
  // Gives back the place of a proposal whose request was never written.
  void give_back(std::string_view request_id);

 private:
  struct Place {
    std::string subject;
    std::string request_id;
    std::int64_t expires_at = 0;
  };
  std::mutex mu_;
  std::size_t per_subject_;
  std::size_t overall_;
  std::vector<Place> places_;
};

// ---- submission ----------------------------------------------------------------------------------

struct Submitted {
  boost::json::object result;  // the pending tool result
  std::string proposal_id;
  std::string request_id;
};

// Posture, approver and propose-mode eligibility in that order, then the
// size of the arguments, the ids, a place among `pending` for `caller` (the
// token's subject), the record and the pending approval request (expiring in
// 120 s). The first failing check refuses and writes nothing; arguments
// over the size bound, no free place and a failed write are "unavailable".
// `subject` is what the record names as the proposer; `policy_sequence` the
// sequence of the signed list the proposal is made under, which must still be
// the one in force when the phone approves it.
std::expected<Submitted, ProposalRefusal> submit_remote_proposal(
    const approval::mobile_store::MobileStore& store, const std::filesystem::path& config_dir,
    const std::map<std::string, profile::ExposeEntry>& exposure, std::string_view tool, boost::json::value args,
    std::string_view profile_id, std::string_view subject, std::string_view issuer, PendingProposals& pending,
    std::string_view caller, std::uint64_t policy_sequence, const Entropy& entropy = os_entropy());

// Nothing while the signed exposure the proposal was made under still stands:
// its profile's list verifies and is enabled, is the one of its
// `policy_sequence`, exposes its tool for proposals, and that entry matches the
// installed plugin. Else why not.
std::optional<std::string> exposure_withdrawn(const std::filesystem::path& config_dir, std::string_view proposal_id);

// The approval app's view of these files (its verdict route finds, rewrites
// and logs proposals through it).
std::shared_ptr<approval::app_surface::RemoteProposalStore> proposal_store();

}  // namespace quillmere::host::tunnel::propose

#pragma once
// Recall of plugin versions: the signed recall advisory (schema
// "recall-advisory-v1") that the registry serves inside its catalog, the
// recall state `recall_state.json` that persists the blocks of every accepted
// advisory, its sentinel `recall_state.initialized` (a state has existed), and
// the question whether a plugin version is blocked.
//
// The state fails closed: once the sentinel exists, a missing, unreadable or
// unverifiable state file keeps every block that can still be read and
// reports the fail-closed status, which refuses registry installs.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"
#include "host/artifact_key.hpp"

namespace quillmere::host::plugins::store::recall {

using VersionTriple = std::array<std::uint32_t, 3>;  // major, minor, patch

inline constexpr std::string_view kStateFile = "recall_state.json";
inline constexpr std::string_view kSentinelFile = "recall_state.initialized";
inline constexpr std::string_view kStateSchema = "recall-state-v1";
inline constexpr std::string_view kAdvisorySchema = "recall-advisory-v1";
inline constexpr std::size_t kAdvisorySizeCap = 262144;
inline constexpr std::int64_t kSkewTolerance = 86400;
inline constexpr std::int64_t kLifetimeCap = 7776000;
// The kid of the recall-authority key a build may provision.
inline constexpr std::string_view kRecallAuthorityKeyId = "recall-authority-1";

// ---- version ranges ------------------------------------------------------------------

// Inclusive bounds; an absent bound is open. Syntax: "x.y.z" (one version),
// "a.b.c..x.y.z", "..x.y.z", "a.b.c.." and "*" (every version); each version
// is exactly three dot-separated decimal numbers of at most 32 bits.
struct VersionRange {
  std::optional<VersionTriple> low;
  std::optional<VersionTriple> high;
  bool contains(const VersionTriple& v) const;
};
std::optional<VersionRange> parse_range(std::string_view text);

// ---- records --------------------------------------------------------------------------

// One block of `recall_state.json`.
struct PersistedBlock {
  std::string kind;
  std::string id;
  std::string range;
  std::string reason;
  std::uint64_t advisory_sequence = 0;
  std::string kid;
  bool operator==(const PersistedBlock&) const = default;
};

// One element of an advisory's `blocked_versions`.
struct AdvisoryBlock {
  std::string kind;
  std::string id;
  std::string range;
  std::string reason;
  std::int64_t issued_at = 0;
};

// The advisory document.
struct RecallAdvisory {
  std::uint64_t sequence = 0;
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;
  std::vector<AdvisoryBlock> blocked_versions;
};

// A block in force: what the loader and the store ask about.
struct RecallBlock {
  std::string kind;  // "plugin"
  std::string id;    // the plugin id
  std::string reason;
  std::string range;  // as written
  VersionRange parsed;
};

// The accepted advisory the state rests on, with what re-verifies it.
struct AdvisoryRecord {
  std::uint64_t sequence = 0;
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;
  std::string kid;
  std::string bytes;  // the advisory's exact bytes
  std::string sig;    // the signature text (base64)
};

enum class RecallStatus { None, Verified, Recovery, FailClosed };
std::string_view status_name(RecallStatus status);  // "none", "verified", "recovery", "fail-closed"

struct RecallState {
  RecallStatus status = RecallStatus::None;
  std::vector<PersistedBlock> persisted;  // as stored (what the next write keeps)
  std::vector<RecallBlock> blocks;        // in force (ranges that parse)
  std::optional<AdvisoryRecord> advisory;
  std::uint64_t release_floor = 0;
};

// Decoding of block lists ("struct PersistedBlock" / "struct AdvisoryBlock"),
// of the advisory document ("struct RecallAdvisory") and of the state file
// ("struct RecallState", which also returns the advisory record).
std::expected<std::vector<PersistedBlock>, common::record::RecordError> parse_persisted_blocks(
    const common::record::Node& list);
std::expected<std::vector<AdvisoryBlock>, common::record::RecordError> parse_advisory_blocks(
    const common::record::Node& list);
std::expected<RecallAdvisory, common::record::RecordError> parse_advisory(std::string_view bytes);
struct StateDocument {
  std::optional<AdvisoryRecord> advisory;
  std::vector<PersistedBlock> blocks;
};
std::expected<StateDocument, common::record::RecordError> parse_state_document(std::string_view text);
// `recall_state.json` pretty-printed with two blanks.
std::string serialize_state(const std::optional<AdvisoryRecord>& advisory, const std::vector<PersistedBlock>& blocks);

// True when some persisted block has the candidate's kind, id and range and
// was signed by `kid`.
bool block_already_present(const std::vector<PersistedBlock>& persisted, const AdvisoryBlock& candidate,
                           std::string_view kid);

// ---- errors ------------------------------------------------------------------------------

struct AdvisorySignatureError {
  enum class Kind { SignatureMalformed, NoTrustedRecallKey, RevokedRecallKey };
  Kind kind = Kind::SignatureMalformed;
  std::string key_id;  // RevokedRecallKey
  std::string text() const;
};

struct AdvisoryError {
  enum class Kind {
    SizeCapExceeded,
    SignatureNotTrusted,
    DocumentMalformed,
    ClaimOrderInvalid,
    LifetimeTooLong,
    IssuedInFuture,
    AlreadyExpired,
    BelowReleaseFloor,
    SequenceReplay,
    SequenceEquivocation,
  };
  Kind kind = Kind::SizeCapExceeded;
  AdvisorySignatureError signature;  // SignatureNotTrusted
  std::string detail;                // DocumentMalformed, ClaimOrderInvalid
  std::int64_t a = 0, b = 0, c = 0;  // lifetime/cap, issued_at/now/skew, expires_at/now
  std::uint64_t sequence = 0, other = 0;  // sequence with floor or current
  std::string text() const;
  std::string_view class_name() const { return "recall_advisory_refused"; }
};

struct RecallWriteError {
  std::string detail;
  std::string text() const { return "recall state write failed: " + detail; }
};

// ---- keys -----------------------------------------------------------------------------------

// Trusted recall-authority keys and revoked key ids.
struct RecallKeySet {
  std::vector<artifact_key::TrustedKey> keys;
  std::set<std::string> revoked_key_ids;
};

// The recall key set of this build: empty unless a recall-authority public
// key was provisioned at build time (kid "recall-authority-1"), or the set
// installed by `testing::set_key_set`.
RecallKeySet recall_key_set();

namespace testing {
// Replaces the build's recall key set for this process; nothing restores it.
void set_key_set(std::optional<RecallKeySet> keys);
}  // namespace testing

// ---- loading and verifying ----------------------------------------------------------------

// What a long-lived loader remembers between loads: the blocks last in force
// (never lifted by a damaged file) and the highest sequence seen (a lower one
// later is a rolled-back state).
struct RecallGuard {
  std::vector<RecallBlock> remembered;
  std::optional<std::uint64_t> highest_sequence;
};

// Paths of the two state files in the configuration directory.
std::filesystem::path state_path(const std::filesystem::path& config_dir);
std::filesystem::path sentinel_path(const std::filesystem::path& config_dir);

// Never fails: every problem is logged (target quillmere_host::recall) and
// ends fail-closed. Status none: neither file exists. A state whose stored
// advisory no longer verifies against `keys` (with the empty set, any stored
// advisory) is fail-closed, with its readable blocks still in force.
RecallState load_recall_state(const std::filesystem::path& state_file, const std::filesystem::path& sentinel_file,
                              const RecallKeySet& keys, std::uint64_t release_floor, RecallGuard* guard = nullptr);
// The state beside `store/` loaded with the build's key set and floor 0.
RecallState load_config_recall_state(const std::filesystem::path& config_dir);

struct VerifyOutcome {
  bool accepted = false;  // false: the same advisory re-asserted, nothing added
  std::size_t added = 0;
};

// Offers an advisory (its exact bytes and base64 signature) to `state`; on
// acceptance the merged state is written with its sentinel and replaces `state`.
std::expected<VerifyOutcome, AdvisoryError> verify_advisory(const std::filesystem::path& state_file,
                                                            const std::filesystem::path& sentinel_file,
                                                            RecallState& state, std::string_view advisory_bytes,
                                                            std::string_view signature, const RecallKeySet& keys,
                                                            std::int64_t now);

// ---- queries ----------------------------------------------------------------------------------

// The reason of the first block of `kind` for `plugin_id` whose range holds
// `version` (three numbers); nothing when none does or the version does not parse.
std::optional<std::string> blocked_reason(const std::vector<RecallBlock>& blocks, std::string_view kind,
                                          std::string_view plugin_id, std::string_view version);

// A 64-bit hash of the file's bytes (to notice a change), or nothing when unreadable.
std::optional<std::uint64_t> file_fingerprint(const std::filesystem::path& path);

}  // namespace quillmere::host::plugins::store::recall

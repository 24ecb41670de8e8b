#pragma once
// Consent epochs: the ledger `consent-epoch.json`, the owed-transition
// marker `consent-epoch.owed` and the lock `consent-epoch.lock`. Every change
// of the switch ends the old epoch and purges the install id, the spool and
// the cadence state before the new epoch is published; every doubt blocks
// sending.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillmere::telemetry::consent {

namespace fs = std::filesystem;

struct EpochLedger {
  std::uint32_t v = 5;
  std::uint64_t epoch_seq = 0;
  std::string epoch_id;
  std::uint64_t observation_seq = 0;
  bool observed_enabled = false;
  std::optional<std::uint64_t> observed_config;
  std::int64_t earliest_upload = 0;
  bool operator==(const EpochLedger&) const = default;
};

enum class TransitionReason {
  spool_remains = 0,
  spool_unknown = 1,
  id_remains = 2,
  cadence_state_remains = 3,
  state_unknown = 4,
  publish_failed = 5,
  interrupted = 6,
};
std::string_view reason_name(TransitionReason r);
std::string_view reason_detail(TransitionReason r);

struct PendingTransition {
  bool to_enabled = false;
  std::int64_t since = 0;
  TransitionReason reason = TransitionReason::interrupted;
  bool operator==(const PendingTransition&) const = default;
};

enum class ConsentState { allowed = 0, disabled = 1, delayed = 2, transition_pending = 3, unprovable = 4 };
std::string_view state_name(ConsentState s);

fs::path ledger_path(const fs::path& dir);
fs::path owed_path(const fs::path& dir);
fs::path lock_path(const fs::path& dir);

std::string encode_ledger(const EpochLedger& ledger);
std::optional<EpochLedger> decode_ledger(std::string_view bytes);
std::string encode_owed(const PendingTransition& t);
std::optional<PendingTransition> decode_owed(std::string_view bytes);

std::optional<EpochLedger> read_ledger(const fs::path& dir);
// The epoch stamp of a ledger: its id when `epoch_seq` is not 0 and the id
// is not empty.
std::optional<std::string> epoch_of(const std::optional<EpochLedger>& ledger);
std::optional<std::string> current_epoch_id(const fs::path& dir);
bool owed_present(const fs::path& dir);
std::optional<PendingTransition> read_owed(const fs::path& dir);

// Records one observation under the lock, running a transition when the
// request differs from the epoch or one is owed. Never `transition_pending`.
ConsentState advance_observation(const fs::path& dir, std::int64_t now);
// Reads only: the state and the epoch's earliest upload time.
std::pair<ConsentState, std::int64_t> consent_state(const fs::path& dir, std::int64_t now);

}  // namespace quillmere::telemetry::consent

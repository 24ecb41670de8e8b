#pragma once
// The approval spool `<config>/approvals`: a serving process hands one request
// to a decider in another process as `pending/<nonce>.json` and polls
// `verdicts/<nonce>.json` for the verdict. The terminal (`cli_confirm`) and
// desktop-dialog (`app_dialog`) providers are the one SpoolProvider; the
// deciding side claims a request by renaming it and publishes the verdict.
//
// While it waits, the provider holds `pending/<nonce>.lock` (flock), so a
// request whose process died is recognised: the sweeps and the decider
// rename it to `pending/<nonce>.abandoned`. A provider whose call is
// cancelled (by its client, or cut off by its server's shutdown drain) stops
// waiting and renames its request to `pending/<nonce>.cancelled`; a call
// withdrawn after it took its verdict, before it ran, leaves that name as
// well. Neither is listed; a decider that comes later (or answers after the
// withdrawal) is told why nothing ran; both go with the hour-old sweep.
//
// A decider locks the request file (flock) before it renames it to
// `pending/<nonce>.claimed-<pid>` and holds that lock until the claim is gone.
// A decider that ends between its claim and its verdict leaves a claim nobody
// holds (whatever process has since taken its id): the sweeps and the next
// decider of that request give it back to pending, so it is listed and can
// be decided again. Another decider that comes while the claim is held is
// told that the request is being decided, and by which process.
//
// Before it writes its verdict the decider renames its claim (still held) to
// `pending/<nonce>.decided-<pid>`; then it waits until the asker has taken
// the verdict or let go of its owner lock, at most until the request's
// expiry. The asker takes a verdict by renaming it to `verdicts/<nonce>.taken`
// before it reads it, so a taken verdict and one withdrawn by its decider
// exclude each other: a decider says the request was decided only when its
// verdict was taken, and otherwise withdraws it and says that nothing will
// run. A decided claim whose decider ended is only removed (with its verdict
// when its asker has ended too): it is never given back to pending.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "host/approval/payload.hpp"
#include "host/approval/provider.hpp"

namespace quillmere::host::approval {

// Read limit of every spool file: one byte over the frame cap.
inline constexpr std::size_t kSpoolReadLimit = kVerdictFrameCap + 1;

// Nothing when valid; else "length out of range" or "not lowercase hex".
std::optional<std::string> nonce_problem(std::string_view nonce);

struct SpoolError {
  // StoppedWaiting: the asker stopped waiting after this decider claimed the
  // request; the verdict it would not read has been taken back.
  // BeingDecided: another decider holds the claim; `detail` is its process
  // id in decimal, or empty when it is not known yet.
  // NotTaken: the asker could not take the verdict (the spool failed it:
  // `detail` says how); its call did not run.
  // Interrupted: this decider was told to stop before its asker took the
  // verdict; the verdict has been taken back and the request is pending
  // again, to be decided by another.
  enum class Kind {
    InvalidNonce,
    NoPending,
    PendingCorrupt,
    Io,
    Cancelled,
    Abandoned,
    StoppedWaiting,
    BeingDecided,
    NotTaken,
    Interrupted
  };
  Kind kind = Kind::Io;
  std::string detail;
  std::string text() const;
};

// The spool, `pending/` and `verdicts/`, made owner-only. Each must be this
// user's own directory: a link at any of them (never followed nor re-moded)
// or another user's directory is refused, and so is the spool by the listing,
// the decider and the sweeps.
std::expected<void, common::IoError> ensure_spool_dirs(const std::filesystem::path& state_dir);

struct SpoolDecided {
  // The decider whose claim on this request was stranded (it ended before
  // its verdict), when this decision took the request back from it.
  std::optional<long> interrupted_decider;
  // This decider was told to stop after its asker had taken the verdict,
  // which therefore stands.
  bool stopped_after_take = false;
};

// Raised (by a signal handler, say) when the decider is to stop waiting for
// its asker: checked between the decider's polls.
using DeciderStop = std::function<bool()>;

// A request this process has claimed (renamed to its claim, and locked), to
// be decided. Given up undecided, it goes back to pending.
class SpoolClaim {
 public:
  SpoolClaim(SpoolClaim&& o) noexcept;
  SpoolClaim& operator=(SpoolClaim&&) = delete;
  SpoolClaim(const SpoolClaim&) = delete;
  ~SpoolClaim();
  const std::string& nonce() const { return nonce_; }

 private:
  SpoolClaim() = default;
  friend std::expected<SpoolClaim, SpoolError> claim_spool_request(const std::filesystem::path&, std::string_view);
  friend std::expected<SpoolDecided, SpoolError> decide_claimed(SpoolClaim, Decision,
                                                                const std::optional<std::string>&,
                                                                const std::function<void()>&, const DeciderStop&);
  std::filesystem::path state_dir_;
  std::string nonce_;
  std::filesystem::path path_;
  int fd_ = -1;
  bool asker_marked_ = false;
  std::optional<long> interrupted_decider_;
};

// Claims `pending/<nonce>.json` and publishes the verdict for it. A request
// whose process has died is not decided (Abandoned); one withdrawn by its
// cancelled call gives Cancelled. A request held by a claim whose decider
// has ended is taken back and decided.
// `on_wait` is called once when the asker has not taken the verdict within a
// second (the decider then says what it waits for). Once `stop` says so, the
// decider stops waiting: a verdict not yet taken is taken back and the
// request given back to pending (Interrupted); one already taken stands
// (`stopped_after_take`).
std::expected<SpoolDecided, SpoolError> decide_spool_request(const std::filesystem::path& state_dir,
                                                             std::string_view nonce, Decision decision,
                                                             const std::optional<std::string>& reason,
                                                             const std::function<void()>& on_wait = {},
                                                             const DeciderStop& stop = {});
// The two steps of `decide_spool_request`: the claim (with every refusal
// above), then the verdict, which returns once the asker has taken it. A
// verdict whose asker stopped waiting after the claim, or did not take it by
// the request's expiry, is taken back (StoppedWaiting, or Cancelled for a
// withdrawn call).
std::expected<SpoolClaim, SpoolError> claim_spool_request(const std::filesystem::path& state_dir,
                                                          std::string_view nonce);
std::expected<SpoolDecided, SpoolError> decide_claimed(SpoolClaim claim, Decision decision,
                                                       const std::optional<std::string>& reason,
                                                       const std::function<void()>& on_wait = {},
                                                       const DeciderStop& stop = {});

struct SpoolPending {
  std::string nonce;
  payload::RenderPayload payload;
  std::string raw;
};
// The waiting requests, ordered by expires_at (stable); sweeps first, so a
// request whose process has died is not among them.
std::expected<std::vector<SpoolPending>, SpoolError> list_spool_pending(const std::filesystem::path& state_dir);
std::optional<std::uint64_t> pending_modified_ms(const std::filesystem::path& state_dir, std::string_view nonce);
// The asker's side of a verdict: `verdicts/<nonce>.json` taken (renamed to
// `verdicts/<nonce>.taken`, which its decider sees) and read. Absent when
// there is no verdict (or what is there is not a regular file). An asker
// that cannot take a verdict that is there leaves `pending/<nonce>.failed`
// holding the reason, so that its decider is told that the verdict was never
// taken and why. The asker
// removes the taken file with `forget_taken_verdict` once it has let go of
// its owner lock.
std::expected<std::optional<std::string>, common::IoError> take_spool_verdict(const std::filesystem::path& state_dir,
                                                                               std::string_view nonce);
void forget_taken_verdict(const std::filesystem::path& state_dir, std::string_view nonce);
// Absent when the file does not exist; at most 65537 bytes otherwise.
std::expected<std::optional<std::string>, common::IoError> read_spool_file(const std::filesystem::path& path);
// Exclusive `.tmp-<pid>-<n>` (0600), fsync, rename over the target. The
// temporary file is removed when a step fails.
std::expected<void, common::IoError> write_spool_atomic(const std::filesystem::path& path, std::string_view bytes);

// The sweeps: expired (`now_unix` against each payload's expires_at),
// unreadable and abandoned requests, locks left by dead processes, claims
// whose decider has ended (given back to pending unless decided), and
// claims, withdrawn requests, verdicts, taken verdicts and temporary files an
// hour old.
void sweep_spool(const std::filesystem::path& state_dir, std::int64_t now_unix);

class SpoolProvider final : public ApprovalProvider {
 public:
  SpoolProvider(ProviderKind kind, std::filesystem::path state_dir,
                std::chrono::milliseconds poll = std::chrono::milliseconds(50))
      : kind_(kind), state_dir_(std::move(state_dir)), poll_(poll) {}
  ProviderKind kind() const override { return kind_; }
  std::expected<void, std::string> preflight() const override;
  ProviderResult request(const payload::RenderPayload& payload, std::string_view canonical,
                         Deadline deadline) const override;
  // Stops waiting, and withdraws the request, once `cancel` is raised.
  ProviderResult request_cancellable(const payload::RenderPayload& payload, std::string_view canonical,
                                     Deadline deadline, const CancelFlag& cancel) const override;
  // A call withdrawn after it took this verdict leaves
  // `pending/<nonce>.cancelled`, so that its decider, when it has not yet
  // answered, says that nothing ran.
  void verdict_withdrawn(const VerdictFrame& frame) const override;
  const std::filesystem::path& state_dir() const { return state_dir_; }

 private:
  ProviderKind kind_;
  std::filesystem::path state_dir_;
  std::chrono::milliseconds poll_;
};

}  // namespace quillmere::host::approval

#pragma once
// The `mobile_app` provider: writes a pending request for the profile's paired
// phones into the mobile store, nudges them by push, and polls every 100 ms
// for the verdict the app surface records, until the deadline, the payload's
// expiry or the caller's cancellation.
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <expected>
#include <filesystem>
#include <string>

#include "host/approval/mobile_store.hpp"
#include "host/approval/provider.hpp"

namespace quillmere::host::approval {

// The mobile store of the configuration directory, or Unavailable
// "mobile_app store unusable: {}".
std::expected<mobile_store::MobileStore, ProviderError> open_provider_store(const std::filesystem::path& config_dir);
// "apr_" + 20 Crockford base-32 characters; nothing when the entropy source fails.
std::optional<std::string> make_request_id();

inline constexpr std::string_view kIntenseNeedsSecurityDevice =
    "INTENSE requires a Security-tier enrolled device (passkey step-up at login enrollment). Re-enroll with a "
    "passkey, or demote the action's intense flag via admin overrides.";

// The failure of a call whose request was withdrawn while it waited because
// its profile or its person was deleted.
inline constexpr std::string_view kWithdrawnByDelete =
    "the request was withdrawn: its profile or its person was deleted while it waited";

class MobileProvider final : public ApprovalProvider {
 public:
  MobileProvider(std::filesystem::path config_dir, std::string profile_id,
                 std::chrono::milliseconds poll = std::chrono::milliseconds(100))
      : config_dir_(std::move(config_dir)), profile_id_(std::move(profile_id)), poll_(poll) {}
  ProviderKind kind() const override { return ProviderKind::mobile_app; }
  std::expected<void, std::string> preflight() const override;
  ProviderResult request(const payload::RenderPayload& payload, std::string_view canonical,
                         Deadline deadline) const override;
  ProviderResult request_cancellable(const payload::RenderPayload& payload, std::string_view canonical,
                                     Deadline deadline, const CancelFlag& cancel) const override;

  // The phone's history says "approved, withdrawn" (or "denied, withdrawn")
  // for a verdict this provider answered with, of the last few.
  void verdict_withdrawn(const VerdictFrame& frame) const override;

 private:
  std::filesystem::path config_dir_;
  std::string profile_id_;
  std::chrono::milliseconds poll_;
  // The requests whose verdicts this provider answered with lately, for a
  // withdrawal that comes after (one phone approval waits at a time); shared
  // by its copies.
  struct Answered {
    std::mutex mu;
    std::deque<mobile_store::PendingEnvelope> requests;
  };
  std::shared_ptr<Answered> answered_ = std::make_shared<Answered>();
};

}  // namespace quillmere::host::approval

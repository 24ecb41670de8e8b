#pragma once
// The tunnel's serve mode: the profile it serves with a host context bound to
// the verified policy, the stop token shared by the serve loop and its two
// watches, and the watches themselves: one stops the tunnel on SIGTERM or
// SIGINT, the other when anything verified at start changes on disk (the
// signed block, its sidecar, the enable marker, the bound identity's subjects
// or the profile's right to run), so that a supervisor restarts it and the new
// state is verified from scratch. Log target: `quillmere_host::tunnel`.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host/tunnel/tunnel.hpp"

namespace quillmere::host {
class Runtime;
}
namespace quillmere::host::tunnel::oidc {
class IdpFetcher;
}

namespace quillmere::host::tunnel {

// The serving profile and the host context built for it, which holds the
// verified policy from before it is shared with anything.
struct LoadedTunnelProfile {
  RemoteServingProfile serving;
  std::shared_ptr<context::HostContext> context;
};

// `load_serving_profile`, then `HostContext::build` for the profile with the
// policy stored in the context right away.
std::expected<LoadedTunnelProfile, RemoteStartError> load_remote_profile(
    const std::filesystem::path& config_dir, std::string_view profile_id,
    const std::vector<RemoteVerifyKey>& verify_keys);

// ---- stopping ----------------------------------------------------------------------------------

// One cancellation shared by the serve loop and both watches. Cancelling is
// idempotent; callbacks run once, on the cancelling thread (at once when
// registered after the cancellation).
class StopToken {
 public:
  void cancel();
  bool cancelled() const;
  void on_cancel(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::vector<std::function<void()>> callbacks_;
};

// What the policy watch compares: the effective policy digest (anything that
// verification read), the bound identity's subjects for the block's issuer,
// and whether the profile may run. The digest does not cover the identity, so
// a disabled identity or a subject taken from it shows only in the other two.
struct WatchedState {
  std::optional<std::array<std::uint8_t, 32>> digest;
  std::vector<std::string> identity_subjects;
  bool runnable = false;
  bool operator==(const WatchedState&) const = default;
};
WatchedState watched_state(const std::filesystem::path& config_dir, std::string_view profile_id);

inline constexpr std::chrono::seconds kPolicyWatchInterval{30};

// The watch's interval as a serve uses it: kPolicyWatchInterval, or a shorter
// one in whole milliseconds from QUILLMERE_TUNNEL_WATCH_INTERVAL_MS (100 to
// 30000; the end-to-end tests set it so that a change is seen within a
// second). Any other value, or none, keeps the default: the variable can make
// the watch quicker, never slower.
inline constexpr std::string_view kWatchIntervalVariable = "QUILLMERE_TUNNEL_WATCH_INTERVAL_MS";
std::chrono::milliseconds policy_watch_interval(std::optional<std::string_view> value);

// Waits for SIGTERM or SIGINT ("remote tunnel: shutdown signal received.")
// and cancels the token; stops waiting when the token is cancelled otherwise.
void spawn_shutdown_watch(boost::asio::any_io_executor executor, std::shared_ptr<StopToken> token);

// Every `interval` (the first comparison one interval after the start) reads
// the watched state again off the I/O threads; an absent digest or any
// difference from `baseline` logs the warning and cancels the token.
void spawn_policy_watch(boost::asio::any_io_executor executor, std::filesystem::path config_dir,
                        std::string profile_id, WatchedState baseline, std::chrono::milliseconds interval,
                        std::shared_ptr<StopToken> token);

// ---- the serve mode ---------------------------------------------------------------------------

// The serve loop as the serve mode drives it: listening on 127.0.0.1 from
// the moment it is spawned, until `shutdown` (stop accepting, finish the
// requests in progress, close idle connections).
class ServeLoop {
 public:
  virtual ~ServeLoop() = default;
  // Any thread; more than once is harmless.
  virtual void shutdown() = 0;
  // Calls `fn` once when the loop has ended (at once when it has).
  virtual void on_end(std::function<void()> fn) = 0;
};

struct ServeLoopSettings {
  std::uint16_t port = 0;
  std::shared_ptr<const RemotePolicy> policy;
  std::shared_ptr<context::HostContext> context;  // its remote policy set
  std::shared_ptr<oidc::IdpFetcher> fetcher;      // the provider's documents
};

// Binds and starts the loop, or the bind's error text.
using SpawnServeLoop =
    std::function<std::expected<std::shared_ptr<ServeLoop>, std::string>(Runtime&, ServeLoopSettings)>;

// `transport tunnel serve --profile <id>` after logging is installed: loads
// and verifies the profile (a refusal: exit status 2), builds the provider
// client, reconciles the plugins, binds 127.0.0.1 on the [remote] port and
// serves until a signal or a change of what was verified (0), or fails after
// loading (1).
boost::asio::awaitable<int> serve_tunnel(std::string profile_id, std::filesystem::path config_dir, Runtime& runtime,
                                         SpawnServeLoop spawn);

}  // namespace quillmere::host::tunnel

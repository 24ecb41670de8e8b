#pragma once
// The push nudge: a best-effort APNs alert to the profile's phones when a
// mobile approval request is waiting, sent from a detached `apns-nudge`
// thread that never affects the gate. The host never talks to APNs itself:
// each device's push is one `post_apns` job for the fetch helper, carrying an
// ES256 provider token that is cached per key id.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fetch_job.hpp"
#include "host/approval/mobile_store.hpp"

namespace quillmere::host::approval::push_nudge {

inline constexpr std::string_view kLogTarget = "quillmere_host::approval_push";

struct ApnsConfig {
  std::string key_path;
  std::string key_id;
  std::string team_id;
  std::string topic;
};

// `[mobile_app.apns]` of approval.toml, all four keys non-blank (trimmed); else nothing.
std::optional<ApnsConfig> load_apns_config(const std::filesystem::path& config_dir);
// Active devices of the profile with a push token, in file order; a device
// whose person may no longer act for the profile (`inactive_owner`) is left out.
std::vector<mobile_store::DeviceRecord> device_targets(const mobile_store::MobileStore& store,
                                                      std::string_view profile_id);
// The notification document (members sorted), as compact JSON text.
std::string build_notification(std::string_view request_id, std::string_view host_instance, std::int64_t expires_at);

// The APNs endpoints; a device registered with `sandbox` goes to the
// development one, every other device to production.
inline constexpr std::string_view kApnsProductionBase = "https://api.push.apple.com";
inline constexpr std::string_view kApnsSandboxBase = "https://api.sandbox.push.apple.com";
// A provider token is reused for this many seconds per key id.
inline constexpr std::int64_t kProviderTokenReuseSecs = 2399;

struct NudgeArgs {
  std::filesystem::path config_dir;
  std::string profile_id;
  std::string request_id;
  std::string host_instance;  // the mobile store's host instance id
  std::int64_t expires_at = 0;  // Unix seconds
};

// A fresh ES256 provider token for `config` at `now`: base64url header
// {"alg","kid"}, claims {"iat","iss"} and the 64-byte r||s signature. The key
// file is a PKCS#8 P-256 key, PEM (LF or CRLF lines) or DER. Errors are the
// failure text the nudge logs.
std::expected<std::string, std::string> make_provider_token(const ApnsConfig& config, std::int64_t now);
// The process-wide cached token for `config.key_id`, made afresh when absent,
// made for another key id, or older than kProviderTokenReuseSecs.
std::expected<std::string, std::string> provider_token(const ApnsConfig& config, std::int64_t now);
// Empties the token cache (tests start from a cold process this way).
void clear_provider_token_cache();

// The one-operation fetch job that pushes `notification` (JSON text) to `device`.
common::fetch_job::FetchJob build_nudge_job(const NudgeArgs& args, const ApnsConfig& config,
                                            const mobile_store::DeviceRecord& device, const std::string& token,
                                            const std::string& notification);

// What one nudge pass did: how many helper runs it made and the joined
// failure text it logged (nothing: nothing was logged).
struct NudgeOutcome {
  std::size_t helper_runs = 0;
  std::optional<std::string> failure;
};
// Runs a fetch job; the nudge's default is the registry client's runner.
using JobRunner = std::function<std::expected<std::vector<common::fetch_job::OpResult>, std::string>(
    const std::filesystem::path& helper, const common::fetch_job::FetchJob& job)>;
// One nudge pass with the given helper and runner (the runner defaults to
// starting the helper). Logs the WARN event itself and reports what it did.
NudgeOutcome run_nudge(const NudgeArgs& args, const std::filesystem::path& helper, const JobRunner& runner = {});
// Installs the runner every later `send_nudge` uses (empty: start the helper).
void set_job_runner(JobRunner runner);

// One nudge pass with the fetch helper beside the executable.
void send_nudge(const NudgeArgs& args);
// Starts a detached `apns-nudge` thread running one pass; never fails.
void spawn_nudge_thread(const std::filesystem::path& config_dir, const std::string& profile_id,
                        const std::string& request_id, const std::string& host_instance, std::int64_t expires_at);

}  // namespace quillmere::host::approval::push_nudge

#pragma once
// The push nudge: a best-effort APNs alert to the profile's phones when a
// mobile approval request is waiting, sent from a detached `apns-nudge`
// thread that never affects the gate. The sending itself (provider token,
// one post per device) belongs to the app-surface side and is plugged in with
// `set_apns_sender`.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// Active devices of the profile with a push token, in file order.
std::vector<mobile_store::DeviceRecord> device_targets(const mobile_store::MobileStore& store,
                                                      std::string_view profile_id);
// The notification document (members sorted), as compact JSON text.
std::string build_notification(std::string_view request_id, std::string_view host_instance, std::int64_t expires_at);

// Sends `document` to every target; returns the failure texts (none: all sent).
using ApnsSender = std::function<std::vector<std::string>(
    const ApnsConfig& config, const std::vector<mobile_store::DeviceRecord>& targets, const std::string& document)>;
// Installs the sender every later nudge uses (empty: none available).
void set_apns_sender(ApnsSender sender);

// One nudge pass.
void send_nudge(const std::filesystem::path& config_dir, const std::string& profile_id, const std::string& request_id,
                const std::string& host_instance, std::int64_t expires_at);
// Starts a detached `apns-nudge` thread running one pass; never fails.
void spawn_nudge_thread(const std::filesystem::path& config_dir, const std::string& profile_id,
                        const std::string& request_id, const std::string& host_instance, std::int64_t expires_at);

}  // namespace quillmere::host::approval::push_nudge

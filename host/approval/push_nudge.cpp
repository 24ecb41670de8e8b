#include "host/approval/push_nudge.hpp"

#include <pthread.h>

#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "common/file.hpp"
#include "common/log.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "host/clock.hpp"

namespace quillmere::host::approval::push_nudge {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::record::Node;

namespace {

std::mutex g_sender_mu;
ApnsSender g_sender;

ApnsSender current_sender() {
  std::lock_guard lock(g_sender_mu);
  return g_sender;
}

}  // namespace

void set_apns_sender(ApnsSender sender) {
  std::lock_guard lock(g_sender_mu);
  g_sender = std::move(sender);
}

std::optional<ApnsConfig> load_apns_config(const fs::path& config_dir) {
  auto text = common::read_utf8_file(config_dir / "approval.toml");
  if (!text) return std::nullopt;
  auto root = common::record::parse_toml(*text);
  if (!root) return std::nullopt;
  const Node* mobile = root->find("mobile_app");
  if (!mobile || mobile->kind != Node::Kind::Table) return std::nullopt;
  const Node* apns = mobile->find("apns");
  if (!apns || apns->kind != Node::Kind::Table) return std::nullopt;
  ApnsConfig c;
  for (auto [key, out] : {std::pair{"key_path", &c.key_path}, std::pair{"key_id", &c.key_id},
                          std::pair{"team_id", &c.team_id}, std::pair{"topic", &c.topic}}) {
    const Node* v = apns->find(key);
    if (!v || v->kind != Node::Kind::String) return std::nullopt;
    const std::string_view trimmed = common::trim_unicode_ws(v->s);
    if (trimmed.empty()) return std::nullopt;
    *out = std::string(trimmed);
  }
  return c;
}

std::vector<mobile_store::DeviceRecord> device_targets(const mobile_store::MobileStore& store,
                                                      std::string_view profile_id) {
  std::vector<mobile_store::DeviceRecord> out;
  auto devices = mobile_store::load_devices(store);
  if (!devices) return out;
  for (auto& d : *devices)
    if (d.profile_id == profile_id && !d.revoked_at && d.push_token && !d.push_token->empty())
      out.push_back(std::move(d));
  return out;
}

std::string build_notification(std::string_view request_id, std::string_view host_instance, std::int64_t expires_at) {
  json::object alert;
  alert["loc-key"] = "approval_request_body";
  alert["title-loc-key"] = "approval_request_title";
  json::object aps;
  aps["alert"] = std::move(alert);
  aps["category"] = "APPROVAL_REQUEST";
  aps["sound"] = "default";
  json::object doc;
  doc["aps"] = std::move(aps);
  doc["apns_collapse_id"] = request_id;
  doc["broker_instance"] = host_instance;
  doc["expires_at"] = clock::rfc3339_from_unix(expires_at < 0 ? 0 : expires_at);
  doc["request_id"] = request_id;
  return json::serialize(doc);  // members were inserted in sorted order
}

void send_nudge(const fs::path& config_dir, const std::string& profile_id, const std::string& request_id,
                const std::string& host_instance, std::int64_t expires_at) {
  auto config = load_apns_config(config_dir);
  if (!config) return;
  const auto warn = [&](const std::string& error) {
    common::log::warn(kLogTarget, "APNs nudge failed (best effort; the pending long-poll is unaffected)",
                      {{"request_id", request_id}, {"error", error}});
  };
  auto store = mobile_store::open(config_dir);
  if (!store) return warn(store.error().text());
  auto targets = device_targets(*store, profile_id);
  if (targets.empty()) return;
  const std::string document = build_notification(request_id, host_instance, expires_at);
  auto sender = current_sender();
  if (!sender) return warn("APNs sender not available in this build");
  auto failures = sender(*config, targets, document);
  if (failures.empty()) return;
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  warn(joined);
}

void spawn_nudge_thread(const fs::path& config_dir, const std::string& profile_id, const std::string& request_id,
                        const std::string& host_instance, std::int64_t expires_at) {
  try {
    std::thread([config_dir, profile_id, request_id, host_instance, expires_at] {
      ::pthread_setname_np(::pthread_self(), "apns-nudge");
      send_nudge(config_dir, profile_id, request_id, host_instance, expires_at);
    }).detach();
  } catch (const std::system_error& e) {
    common::log::warn(kLogTarget, "APNs nudge thread could not be spawned (best effort; gate unaffected)",
                      {{"request_id", request_id}, {"error", std::string(e.what())}});
  }
}

}  // namespace quillmere::host::approval::push_nudge

#include "host/user_plane/plugins.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <optional>

#include "common/text.hpp"
#include "host/gateway/config.hpp"
#include "host/gateway/identity_map.hpp"
#include "host/gateway/worker_process.hpp"
#include "host/gateway/worker_routes.hpp"
#include "host/secrets/install_secrets.hpp"
#include "host/secrets/keychain.hpp"
#include "host/plugins/config/plugin_config.hpp"
#include "host/profile/profile.hpp"

namespace quillmere::host::user_plane {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace pc = plugins::config::plugin_config;

namespace {

std::expected<profile::Profile, UserPlaneError> load_pinned(const fs::path& config_dir, std::string_view profile_id) {
  auto store = profile::ProfileStore::open(config_dir);
  if (!store) return std::unexpected(UserPlaneError::unavailable(store.error().text()));
  auto p = store->load(profile_id);
  if (!p) return std::unexpected(UserPlaneError{404, ErrorCode::profile_not_found, p.error().text()});
  return std::move(*p);
}

json::array key_array(const std::vector<std::string>& keys) {
  json::array out;
  for (const auto& k : keys) out.emplace_back(k);
  return out;
}

bool valid_plugin_id(std::string_view id) {
  return !common::trim_unicode_ws(id).empty() && id.find('/') == std::string_view::npos &&
         id.find("..") == std::string_view::npos;
}

// The running worker of the profile loaded its credentials once; stop it so
// the next request starts one that reads what was just stored.
void restart_worker(const fs::path& config_dir, const std::string& profile_id) {
  std::optional<std::uint16_t> port;
  if (auto config = gateway::server::load_gateway_config(config_dir)) {
    const auto table = gateway::server::worker_route_table(*config);
    if (auto row = table.find(profile_id); row != table.end()) port = gateway::server::upstream_port(row->second);
  }
  gateway::worker_process::stop_profile_worker(profile_id, port);
}

}  // namespace

JsonResult list_plugins(const fs::path& config_dir, std::string_view identity_id) {
  auto profile_id = require_pinned_profile(config_dir, identity_id);
  if (!profile_id) return std::unexpected(profile_id.error());
  auto profile = load_pinned(config_dir, *profile_id);
  if (!profile) return std::unexpected(profile.error());
  // The names as the keychain holds them now, not as this long-running
  // process first read them: a profile deleted and created again since (or
  // configured from another process) lists only what is stored for it.
  if (auto reloaded = secrets::install_secrets::reload(); !reloaded)
    return std::unexpected(UserPlaneError::unavailable(reloaded.error().text()));
  const pc::PluginCredentialStore store(config_dir, *profile_id);
  json::array items;
  for (const auto& plugin_id : profile->plugins) {
    std::vector<std::string> keys;
    // One plugin's unreadable credentials show as unconfigured; the list goes on.
    if (auto stored = store.read_keys(plugin_id); stored && *stored) keys = std::move(**stored);
    const bool configured = !keys.empty();
    items.push_back(json::object{{"configured", configured}, {"credential_keys", key_array(keys)}, {"plugin_id", plugin_id}});
  }
  return json::value(json::object{{"items", std::move(items)}, {"profile_id", *profile_id}});
}

JsonResult put_plugin_credentials(const fs::path& config_dir, std::string_view identity_id, std::string_view plugin_id,
                                  const PutCredentialsBody& body) {
  auto profile_id = require_pinned_profile(config_dir, identity_id);
  if (!profile_id) return std::unexpected(profile_id.error());
  auto profile = load_pinned(config_dir, *profile_id);
  if (!profile) return std::unexpected(profile.error());
  if (std::find(profile->plugins.begin(), profile->plugins.end(), plugin_id) == profile->plugins.end())
    return std::unexpected(UserPlaneError{403, ErrorCode::plugin_not_on_profile, "plugin is not on your pinned profile"});
  if (!valid_plugin_id(plugin_id))
    return std::unexpected(UserPlaneError{400, ErrorCode::invalid_plugin_id, "invalid plugin id"});

  // Every key is checked before anything is read or written. The map is
  // ascending by the names as sent, so of two names that trim alike the one
  // sorting later wins.
  for (const auto& [name, value] : body.credentials) {
    // The command line's rule of a key's name, on the name as it is stored.
    const std::string_view key = common::trim_unicode_ws(name);
    if (auto why = pc::key_name_refusal(key))
      return std::unexpected(
          UserPlaneError{400, ErrorCode::invalid_key, "bad credential key " + common::debug_quote(key.substr(0, 160)) + ": it " + *why});
  }

  // One read-change-write under the profile's configuration lock: a merge
  // racing another write of the same plugin never drops its keys.
  const pc::PluginCredentialStore store(config_dir, *profile_id);
  std::vector<std::string> keys;
  auto written = store.update(plugin_id, [&](const std::optional<pc::ValueMap>& current) -> std::optional<pc::ValueMap> {
    pc::ValueMap next;
    if (body.merge && current) next = *current;
    for (const auto& [name, value] : body.credentials) {
      auto& slot = next[std::string(common::trim_unicode_ws(name))];
      secrets::keychain::wipe(slot);
      slot = value;
    }
    keys.clear();
    for (const auto& entry : next) keys.push_back(entry.first);
    return next;
  });
  if (!written) return std::unexpected(UserPlaneError::unavailable(written.error().text()));
  restart_worker(config_dir, *profile_id);
  return json::value(json::object{{"credential_keys", key_array(keys)},
                                  {"ok", true},
                                  {"plugin_id", plugin_id},
                                  {"profile_id", *profile_id}});
}

}  // namespace quillmere::host::user_plane

// Self-heal and mid-dispatch eviction: a plugin that died during a call
// leaves the registry (its tools remembered in `evicted_tools`) and is
// respawned under its per-plugin gate with an exponential back-off, which
// relaxes only once a respawned plugin stayed up long enough.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "common/file_identity.hpp"
#include "common/log.hpp"
#include "host/change_watch.hpp"
#include "host/context/context.hpp"
#include "host/plugins/config/plugin_config.hpp"
#include "host/plugins/store/store.hpp"
#include "host/runtime.hpp"

namespace quillmere::host::context {

namespace asio = boost::asio;
namespace log = common::log;

namespace {

// Zero or one failure gives the base delay and each further failure doubles it: three failures
// mean two doublings, so four times the base, unless that passes kSelfHealBackoffMax. The cap on
// doublings comes before the shift, so a huge failure count cannot shift out of range.
std::chrono::milliseconds backoff_after(std::uint32_t failures) {
  const std::uint32_t doublings = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, kSelfHealMaxDoublings);
  const auto d = kSelfHealBackoffBase * (std::int64_t{1} << doublings);
  return std::min<std::chrono::milliseconds>(d, kSelfHealBackoffMax);
}

}  // namespace

// Whether the manifest's configuration is withheld from the plugin: a tool
// that is INTENSE without a mandatory effect plan.
bool config_withheld(const plugins::store::Manifest& manifest) {
  // One such tool withholds the configuration from the whole plugin; a manifest without tools
  // withholds nothing. The fleet's spawn path applies the same test in withholds_configuration, so
  // the two must change together.
  for (const auto& t : manifest.tools)
    if (t.risk_class == plugins::store::RiskClass::Intense && !t.effect_plan_required) return true;
  return false;
}

// Two checks come before a reload: an unchanged file identity answers under the shared lock, and
// an unchanged fingerprint only refreshes the stored identity. Only a reload raises the
// generation, which is what makes reconcile_needed ask for a new reconcile.
std::uint64_t HostContext::recall_generation(change_watch::Look& look) {
  const fs::path& state = recall_state_path_;
  const common::FileIdentity identity = look.identity(state);
  {
    std::shared_lock lock(recall_cache.mu);
    if (common::file_unchanged(recall_cache.identity, identity)) return recall_cache.generation;
  }
  // Taken before the load: if the file changes in between, the cache holds the older fingerprint,
  // and a later look sees the difference and loads again.
  const auto fingerprint = plugins::store::recall::file_fingerprint(state);
  {
    std::unique_lock lock(recall_cache.mu);
    if (fingerprint == recall_cache.fingerprint) {
      recall_cache.identity = identity;
      return recall_cache.generation;
    }
  }
  std::vector<plugins::store::recall::RecallBlock> entries;
  {
    // Loads take turns on recall_guard, while recall_cache.mu stays free so readers of the cache
    // need not wait for the file.
    std::lock_guard g(recall_guard_mu);
    entries = plugins::store::recall::load_recall_state(state, plugins::store::recall::sentinel_path(config_dir), plugins::store::recall::recall_key_set(), 0,
                                        &recall_guard)
                  .blocks;
  }
  std::unique_lock lock(recall_cache.mu);
  recall_cache.entries = std::move(entries);
  recall_cache.fingerprint = fingerprint;
  recall_cache.identity = identity;
  return ++recall_cache.generation;
}

RecallSnapshot HostContext::load_recall_state() {
  change_watch::Look look;
  recall_generation(look);
  // Entries and generation are copied under one lock, so they belong together even if another
  // thread reloaded after the call above.
  std::shared_lock lock(recall_cache.mu);
  return RecallSnapshot{recall_cache.entries, recall_cache.generation};
}

// Returns true if the plugin is running or was respawned and registered here. The gate stays held
// across every suspension, so callers that arrive meanwhile wait and then find the plugin loaded
// instead of spawning a second child.
asio::awaitable<bool> HostContext::ensure_plugin_alive(std::string plugin_id) {
  auto gate = self_heal_gate(plugin_id);
  auto held = co_await gate->mutex.lock();
  SelfHealState& st = gate->state;
  if (loader.contains(plugin_id)) co_return true;
  // A serving process that began to stop starts no plugin again: its
  // plugins are about to be ended with their process groups.
  if (stopping()) co_return false;
  const MonoTime now = monotonic();
  // Clearing the failures does not clear next_attempt_at, so a delay already set still has to run
  // out.
  if (st.respawned_at && now - *st.respawned_at >= kMinHealthyUptime) st.failures = 0;
  // One respawn can clear the failures only once; otherwise later failed attempts would keep
  // resetting the count through the same old timestamp.
  st.respawned_at.reset();
  if (now < st.next_attempt_at) co_return false;

  // The attempt. The recall advisory is honoured: a blocked version is not
  // selectable, so it fails like any plugin the store does not offer.
  std::optional<std::string> failure;
  std::optional<plugins::store::Manifest> manifest;
  const auto recall = load_recall_state();
  const auto selected = plugins::store::select_loadable(plugins::store::store_root(config_dir), trusted_keys, recall.entries);
  // Points into `selected`, which must therefore outlive the spawn below.
  const plugins::store::LoadCandidate* entry = nullptr;
  for (const auto& c : selected)
    if (c.plugin_id == plugin_id) {
      entry = &c;
      break;
    }
  // Updated on each attempt that gets this far, so the flag drops again once the store offers the
  // plugin.
  gate->withdrawn.store(!entry);
  if (!entry) {
    failure = plugins::loader::LoaderError::not_loaded(plugin_id).text();
  } else if (auto verified = plugins::store::verify_signed_manifest(entry->version_dir, trusted_keys); !verified) {
    failure = verified.error().text();
  } else {
    std::shared_ptr<PrefetchedConfig> config;
    if (config_withheld(*verified)) {
      config = std::make_shared<PrefetchedConfig>(plugin_id, std::nullopt);
    } else {
      // Read on the blocking pool: the keychain may take up to its time-out.
      auto fetch = co_await config_fetch_lock.lock();
      // The lambda borrows plugin_id from this coroutine's frame, which stays suspended until the
      // read ends. The fetch lock spans both resets and the take, so a batch from reconcile_fleet
      // cannot mix with them.
      auto taken = co_await asio::co_spawn(
          blocking_pool().get_executor(),
          [this, &plugin_id]() -> asio::awaitable<plugins::config::plugin_config::TakeResult> {
            plugin_config_source->reset();
            auto out = plugins::config::plugin_config::take_with_quoting_fallback(*plugin_config_source, plugin_id);
            plugin_config_source->reset();
            co_return out;
          },
          asio::use_awaitable);
      // Released before the spawn, so a slow child start does not hold up other configuration
      // reads.
      fetch.unlock();
      // A failed read does not end the attempt: the error travels in the config and the spawn
      // still goes ahead.
      config = taken ? std::make_shared<PrefetchedConfig>(plugin_id, std::move(*taken))
                     : PrefetchedConfig::failed(plugin_id, taken.error().text());
    }
    auto spawned = co_await plugins::loader::spawn_plugin(loader, entry->version_dir, entry->executable, host_version,
                                                 config.get(), trusted_keys);
    if (spawned)
      manifest = std::move(*spawned);
    else
      failure = spawned.error().text();
  }
  // A successful spawn counts too, so a plugin that keeps dying soon after its start waits longer
  // each time. The count stops at the 32-bit maximum, since wrapping to zero would shrink the
  // delay to the base.
  if (st.failures < 4294967295u) ++st.failures;
  const auto backoff = backoff_after(st.failures);
  // Reads the clock again because the fetch and spawn may have taken long; counting from `now`
  // could use up the delay before it starts.
  st.next_attempt_at = monotonic() + backoff;
  if (failure) {
    log::warn(kLogTarget, "plugin self-heal respawn failed; backing off before the next attempt: " + *failure,
              {{"plugin", plugin_id},
               {"failures", static_cast<std::uint64_t>(st.failures)},
               {"backoff_ms", static_cast<std::uint64_t>(backoff.count())}});
    co_return false;
  }
  // With no failure recorded, the manifest is always set here.
  if (auto registered = register_plugin_tools(plugin_id, *manifest); !registered) {
    log::warn(kLogTarget, "plugin self-heal registration failed: " + registered.error().text(),
              {{"plugin", plugin_id}});
    co_return false;
  }
  // Set only after registration, so a respawn whose tools were refused never counts as healthy
  // uptime.
  st.respawned_at = monotonic();
  tools_list_changed.store(true);
  log::info(kLogTarget,
            "plugin self-healed: respawned + re-registered after a mid-dispatch eviction; the backoff gate is HELD "
            "until it survives \u2265 MIN_HEALTHY_UPTIME",
            {{"plugin", plugin_id}, {"failures", static_cast<std::uint64_t>(st.failures)}});
  co_return true;
}

// Acts only once the loader no longer holds the plugin. Tools leave the registry before the
// respawn, which registers them anew; if the respawn is refused, they stay remembered in
// evicted_tools.
asio::awaitable<void> HostContext::evict_plugin(std::string plugin_id) {
  if (loader.contains(plugin_id)) co_return;
  std::vector<std::pair<std::string, approval::RiskClass>> noted;
  {
    std::unique_lock lock(registry.mu);
    for (auto it = registry.tools.begin(); it != registry.tools.end();) {
      if (it->second.source.plugin_id == plugin_id) {
        noted.emplace_back(it->first, it->second.risk);
        it = registry.tools.erase(it);
      } else {
        ++it;
      }
    }
    // Its prompts go too, or the respawned plugin could never register again.
    std::erase_if(registry.prompts, [&](const auto& kv) { return kv.second.plugin_id == plugin_id; });
    // A repeated call finds no tools left and raises no second flag, but still tries the respawn.
    if (!noted.empty()) {
      tools_list_changed.store(true);
      log::warn(kLogTarget,
                "plugin evicted mid-dispatch \u2014 deregistered its now-dead tools and flagged tools/list_changed "
                "(the advertised surface no longer lists a stopped plugin)",
                {{"plugin", plugin_id}, {"tools", static_cast<std::uint64_t>(noted.size())}});
    }
  }
  if (!noted.empty()) {
    // Taken after registry.mu is released, so the two locks are never nested here.
    std::unique_lock lock(evicted_mu);
    for (auto& [name, risk] : noted) evicted_tools.insert_or_assign(name, EvictedTool{plugin_id, risk});
  }
  std::string heal = plugin_id;
  co_await ensure_plugin_alive(std::move(heal));
}

}  // namespace quillmere::host::context

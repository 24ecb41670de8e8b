// The plugin fleet of a host context: one reconcile brings the running
// children in line with the store, the profile's plugin allowlist and the
// recall state; the spawn of one candidate is shared with the self-heal.
#include <algorithm>
#include <atomic>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "host/change_watch.hpp"
#include "host/context/context.hpp"
#include "host/plugins/config/plugin_config.hpp"
#include "host/runtime.hpp"

namespace quillmere::host::context {

namespace asio = boost::asio;
namespace log = common::log;

namespace {

// A plugin with a tool that is INTENSE without a mandatory effect plan gets
// no stored configuration.
bool withholds_configuration(const plugins::store::Manifest& manifest) {
  return std::any_of(manifest.tools.begin(), manifest.tools.end(), [](const plugins::store::ManifestTool& t) {
    return t.risk_class == plugins::store::RiskClass::Intense && !t.effect_plan_required;
  });
}

// The candidate's take-once configuration; a read failure travels with it,
// and the spawn then starts the plugin without a call context.
std::shared_ptr<PrefetchedConfig> fetch_configuration(HostContext& context, const std::string& plugin_id,
                                                      const plugins::store::Manifest& manifest) {
  if (withholds_configuration(manifest) || !context.plugin_config_source)
    return std::make_shared<PrefetchedConfig>(plugin_id, std::nullopt);
  auto taken = plugins::config::plugin_config::take_with_quoting_fallback(*context.plugin_config_source, plugin_id);
  if (!taken) return PrefetchedConfig::failed(plugin_id, taken.error().text());
  return std::make_shared<PrefetchedConfig>(plugin_id, std::move(*taken));
}

}  // namespace

// ---- spawning and deregistration ------------------------------------------------------------------

asio::awaitable<std::expected<plugins::store::Manifest, plugins::loader::LoaderError>> HostContext::spawn_plugin_async(
    const LoadCandidate& candidate, std::shared_ptr<PrefetchedConfig> config) {
  co_return co_await plugins::loader::spawn_plugin(loader, candidate.entry.version_dir, candidate.entry.executable,
                                          host_version, config.get(), trusted_keys);
}

void HostContext::deregister_plugin_tools(const std::string& plugin_id) {
  std::size_t removed = 0;
  {
    std::unique_lock lock(registry.mu);
    for (auto it = registry.tools.begin(); it != registry.tools.end();) {
      if (it->second.source.plugin_id == plugin_id) {
        it = registry.tools.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    std::erase_if(registry.prompts, [&](const auto& p) { return p.second.plugin_id == plugin_id; });
  }
  log::debug(kLogTarget, "deregistered plugin tools", {{"plugin", plugin_id}, {"tools", removed}});
  forget_evicted_tools(plugin_id);
  plugins::loader::registry::remove_entry(loader, plugin_id);
}

// ---- reconcile ---------------------------------------------------------------------------------------

asio::awaitable<bool> HostContext::reconcile_plugins() {
  change_watch::Look look;
  co_return co_await reconcile_plugins(look);
}

bool HostContext::reconcile_needed(change_watch::Look& look) {
  // A changed profile file narrows or widens what runs and what is listed
  // (no stat when the change watch reports nothing). The change is kept until
  // a reconcile takes it, so a request that sees it and one that reconciles
  // need not be the same.
  if (refresh_profile(look)) profile_change_pending.store(true, std::memory_order_release);
  if (profile_change_pending.load(std::memory_order_acquire)) return true;
  // The common case, a call with nothing new in the recall state or the
  // profile since the last completed reconcile: two compares.
  const std::uint64_t done = reconciled_generation.load(std::memory_order_acquire);
  return done == kNotReconciled || done != recall_generation(look);
}

bool HostContext::allows_tool_now(std::string_view plugin_id, std::string_view tool) {
  change_watch::Look look;
  if (refresh_profile(look)) profile_change_pending.store(true, std::memory_order_release);
  return allows_tool(plugin_id, tool);
}

asio::awaitable<bool> HostContext::reconcile_plugins(change_watch::Look& look) {
  if (!reconcile_needed(look)) co_return false;
  co_return co_await reconcile_fleet();
}

asio::awaitable<bool> HostContext::reconcile_fleet() {
  auto reconcile_guard = co_await reconcile_lock.lock();
  const bool profile_changed = profile_change_pending.exchange(false, std::memory_order_acq_rel);
  const RecallSnapshot snapshot = load_recall_state();
  if (!profile_changed && reconcile_state.completed && reconcile_state.recall_generation == snapshot.generation)
    co_return false;
  bool changed = profile_changed;

  // Unload the running plugins the allowlist no longer admits.
  for (const auto& [id, version] : plugins::loader::registry::list_entries(loader)) {
    if (admits_plugin(id)) continue;
    auto gate = self_heal_gate(id);
    auto held = co_await gate->mutex.lock();
    if (plugins::loader::registry::contains(loader, id)) {
      deregister_plugin_tools(id);
      gate->state.respawned_at.reset();
      log::debug(kLogTarget, "plugin unloaded: not in the bound profile's plugin allowlist",
                 {{"plugin", id}, {"profile", profile.id}});
      changed = true;
    }
  }

  // Evict the running versions the recall state blocks.
  {
    const RecallSnapshot fresh = load_recall_state();
    bool evicted = false;
    for (const auto& [id, version] : plugins::loader::registry::list_entries(loader)) {
      if (!plugins::store::recall::blocked_reason(fresh.entries, "plugin", id, version)) continue;
      auto gate = self_heal_gate(id);
      auto held = co_await gate->mutex.lock();
      if (!plugins::loader::registry::contains(loader, id)) continue;
      deregister_plugin_tools(id);
      gate->state.respawned_at.reset();
      log::warn(kLogTarget,
                "plugin evicted: version blocked by the recall advisory/list — deregistered its tools, killed its "
                "child, flagged tools/list_changed",
                {{"plugin", id}, {"version", version}});
      tools_list_changed = true;
      evicted = true;
    }
    if (evicted) changed = true;
  }

  // Select what to load.
  std::set<std::string> running;
  for (const auto& [id, version] : plugins::loader::registry::list_entries(loader)) running.insert(id);
  std::vector<LoadCandidate> candidates;
  std::vector<plugins::store::SelectionNote> left_out;
  auto selected =
      plugins::store::select_loadable(plugins::store::store_root(config_dir), trusted_keys, snapshot.entries, &left_out);
  std::erase_if(left_out,
                [this](const plugins::store::SelectionNote& n) { return n.disabled || !admits_plugin(n.plugin_id); });
  {
    std::lock_guard<std::mutex> guard(not_loadable_mu);
    not_loadable = std::move(left_out);
  }
  for (auto& entry : selected) {
    if (running.count(entry.plugin_id)) continue;
    if (!admits_plugin(entry.plugin_id)) {
      log::debug(kLogTarget, "installed plugin not loaded: not in this profile's plugin allowlist",
                 {{"plugin", entry.plugin_id}, {"profile", profile.id}});
      continue;
    }
    auto manifest = plugins::store::verify_signed_manifest(entry.version_dir, trusted_keys);
    if (!manifest) {
      log::warn(kLogTarget, "refresh manifest re-verification failed: " + manifest.error().text(),
                {{"plugin", entry.plugin_id}});
      continue;
    }
    candidates.push_back(LoadCandidate{std::move(entry), std::move(*manifest)});
  }

  // Fetch every candidate's stored configuration in one batch, before any
  // spawn. It may have to ask the keychain, which can take up to its time-out:
  // the batch runs on the blocking pool, so this event loop goes on serving
  // requests and signals meanwhile.
  std::vector<std::shared_ptr<PrefetchedConfig>> configs;
  {
    auto fetch_guard = co_await config_fetch_lock.lock();
    configs = co_await asio::co_spawn(
        blocking_pool().get_executor(),
        [this, &candidates]() -> asio::awaitable<std::vector<std::shared_ptr<PrefetchedConfig>>> {
          std::vector<std::shared_ptr<PrefetchedConfig>> fetched;
          if (plugin_config_source) plugin_config_source->reset();
          for (const auto& c : candidates)
            fetched.push_back(fetch_configuration(*this, c.entry.plugin_id, *c.manifest));
          if (plugin_config_source) plugin_config_source->reset();
          co_return fetched;
        },
        asio::use_awaitable);
  }

  // Spawn, at most kMaxConcurrentSpawns at a time; each outcome keeps its gate.
  std::vector<SpawnOutcome> outcomes(candidates.size());
  if (!candidates.empty()) {
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    auto worker = [this, &candidates, &configs, &outcomes, next]() -> asio::awaitable<void> {
      for (;;) {
        const std::size_t i = next->fetch_add(1);
        if (i >= candidates.size()) co_return;
        SpawnOutcome& out = outcomes[i];
        out.plugin_id = candidates[i].entry.plugin_id;
        out.gate = self_heal_gate(out.plugin_id);
        out.gate_guard = co_await out.gate->mutex.lock();
        if (plugins::loader::registry::contains(loader, out.plugin_id)) {
          out.skipped = true;
          continue;
        }
        out.spawned = co_await spawn_plugin_async(candidates[i], configs[i]);
      }
    };
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, worker(), asio::deferred));
    std::vector<Op> ops;
    for (std::size_t k = 0; k < std::min(candidates.size(), kMaxConcurrentSpawns); ++k)
      ops.push_back(asio::co_spawn(ex, worker(), asio::deferred));
    co_await asio::experimental::make_parallel_group(std::move(ops))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }

  // Register in plugin-id order, so of two new plugins declaring one name the lower id keeps it.
  std::vector<std::size_t> order(outcomes.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return outcomes[a].plugin_id < outcomes[b].plugin_id; });
  for (std::size_t i : order) {
    SpawnOutcome& out = outcomes[i];
    if (!out.skipped && out.spawned) {
      if (!*out.spawned) {
        log::warn(kLogTarget,
                  "plugin failed to load (skipped fail-closed; the other plugins are unaffected): " +
                      out.spawned->error().text(),
                  {{"plugin", out.plugin_id}});
      } else if (auto reg = register_plugin_tools(out.plugin_id, **out.spawned); !reg) {
        log::warn(kLogTarget,
                  "plugin spawned but did not register its tools (tool-name collision resolved to a lower plugin "
                  "id, or a registry error); its process was evicted: " +
                      reg.error().text(),
                  {{"plugin", out.plugin_id}});
      } else {
        out.gate->state.respawned_at = monotonic();
        log::info(kLogTarget, "plugin loaded (from the signed plugin store)", {{"plugin", out.plugin_id}});
        changed = true;
      }
    }
    out.gate_guard.reset();
  }

  reconcile_state.completed = true;
  reconcile_state.recall_generation = snapshot.generation;
  reconciled_generation.store(snapshot.generation, std::memory_order_release);
  co_return changed;
}

}  // namespace quillmere::host::context

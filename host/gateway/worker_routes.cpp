/*
 * Keeps a table that maps profile ids to upstreams in step with gateway.toml, and fetches the
 * bearer for a profile's worker. A lookup through upstream first runs reload_workers, which
 * compares the file's modification time with the one recorded at the last successful load and
 * rebuilds the table when they differ. The const lookups never reload and answer only while those
 * times match. Table, recorded time and poison flag share one reader-writer lock. The bearer
 * functions use none of this state and go to the keychain.
 */
#include "host/gateway/worker_routes.hpp"

#include <mutex>
#include <shared_mutex>

#include "common/file_identity.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "host/change_watch.hpp"
#include "host/http_transport/http_transport.hpp"
#include "host/secrets/install_secrets.hpp"
#include "host/secrets/keychain.hpp"
#include "host/profile/profile.hpp"

namespace quillmere::host::gateway::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillmere_host::gateway::server";

struct MTime {
  long long sec = 0;
  long nsec = 0;
  bool operator==(const MTime&) const = default;
};

// gateway.toml's modification time; stat'ed only after the change watch
// reports something.
std::optional<MTime> mtime_of(const common::FileIdentity& id) {
  // No identity means no time, and an empty time never counts as unchanged in the comparisons
  // below.
  if (!id.present()) return std::nullopt;
  // Splits nanoseconds into whole seconds and the remainder: 1'500'000'002 becomes sec 1, nsec
  // 500'000'002.
  return MTime{static_cast<long long>(id.mtime_ns / 1'000'000'000), static_cast<long>(id.mtime_ns % 1'000'000'000)};
}

std::optional<MTime> observed_mtime(const fs::path& path) { return mtime_of(change_watch::file_identity(path)); }

}  // namespace

// config_dir is set once by the constructor and read without the lock; the table and seen_mtime
// are read and replaced under mu.
struct WorkerRoutes::State {
  fs::path config_dir;
  mutable std::shared_mutex mu;
  bool poisoned = false;  // guarded by mu
  // The transparent comparator lets a lookup take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> table;
  std::optional<MTime> seen_mtime;
};

std::map<std::string, std::string> worker_route_table(const GatewayConfig& config) {
  std::map<std::string, std::string> table;
  for (const auto& row : config.workers) {
    std::string id(common::trim_unicode_ws(row.profile_id));
    if (id.empty()) continue;
    // try_emplace leaves an existing key alone: rows " a " to u1 and then "a" to u2 yield a single
    // entry, a to u1.
    table.try_emplace(std::move(id), std::string(common::trim_unicode_ws(row.upstream)));
  }
  return table;
}

WorkerRoutes::WorkerRoutes(fs::path config_dir, const GatewayConfig& startup) : state_(std::make_unique<State>()) {
  state_->config_dir = std::move(config_dir);
  auto table = worker_route_table(startup);
  state_->table = {std::make_move_iterator(table.begin()), std::make_move_iterator(table.end())};
}

// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
WorkerRoutes::~WorkerRoutes() = default;

const fs::path& WorkerRoutes::config_dir() const { return state_->config_dir; }

void reload_workers(WorkerRoutes& routes) {
  WorkerRoutes::State& s = *routes.state_;
  // Taken before the file is read: if the file changes in between, the older time is recorded and
  // the next lookup loads again.
  const auto observed = observed_mtime(gateway_config_path(s.config_dir));
  // Reads seen_mtime, so call it only with mu held.
  auto unchanged = [&] { return observed && s.seen_mtime && *observed == *s.seen_mtime; };
  {
    std::shared_lock lock(s.mu);
    if (s.poisoned || unchanged()) return;
  }
  // Loaded with no lock held, so lookups go on against the old table meanwhile.
  auto loaded = load_gateway_config(s.config_dir);
  if (!loaded) return;
  std::unique_lock lock(s.mu);
  // Checked again because another thread may have finished the same reload, or poisoned the state,
  // between the two locks.
  if (s.poisoned || unchanged()) return;
  try {
    auto table = worker_route_table(*loaded);
    s.table = {std::make_move_iterator(table.begin()), std::make_move_iterator(table.end())};
    // Recorded only after the table is in place; with an absent file it stays empty, so each later
    // reload_workers call loads again.
    s.seen_mtime = observed;
  } catch (...) {
    s.poisoned = true;
    return;
  }
  common::log::debug(kTarget, "gateway: reloaded [[workers]] from gateway.toml",
                     {{"workers", static_cast<unsigned long>(loaded->workers.size())}});
}

std::optional<std::string> WorkerRoutes::upstream(std::string_view profile_id) {
  reload_workers(*this);
  std::shared_lock lock(state_->mu);
  if (state_->poisoned) return std::nullopt;
  auto it = state_->table.find(std::string(profile_id));
  if (it == state_->table.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> WorkerRoutes::upstream_if_current(std::string_view profile_id) const {
  return upstream_if_current(profile_id, change_watch::file_identity(gateway_config_path(state_->config_dir)));
}

std::optional<std::string> WorkerRoutes::upstream_if_current(std::string_view profile_id,
                                                             const common::FileIdentity& config_file) const {
  const auto observed = mtime_of(config_file);
  std::shared_lock lock(state_->mu);
  // With no time on either side nothing can be shown to be current, so the answer is no route.
  if (state_->poisoned || !observed || !state_->seen_mtime || *observed != *state_->seen_mtime) return std::nullopt;
  auto it = state_->table.find(profile_id);
  if (it == state_->table.end()) return std::nullopt;
  return it->second;
}

void WorkerRoutes::force_reload() {
  {
    std::unique_lock lock(state_->mu);
    if (state_->poisoned) return;
    state_->seen_mtime.reset();
  }
  reload_workers(*this);
}

std::map<std::string, std::string> WorkerRoutes::table() const {
  std::shared_lock lock(state_->mu);
  if (state_->poisoned) return {};
  return {state_->table.begin(), state_->table.end()};
}

void WorkerRoutes::poison() {
  std::unique_lock lock(state_->mu);
  state_->poisoned = true;
}

std::expected<std::optional<std::string>, std::string> worker_bearer(const fs::path&, std::string_view profile_id) {
  auto id = profile::parse_profile_id(profile_id);
  if (!id) return std::unexpected(id.error().text());
  const secrets::keychain::HttpTransportTokenItem item(http_transport::token_item_name(*id));
  auto value = item.load();
  if (!value) return std::unexpected(value.error().text());
  // The outer value tells whether the vault could be read, the inner one whether a bearer is
  // stored.
  if (*value) return std::move(*value);
  // This process read the vault once; the bearer may have been stored since
  // by another process (a reconcile, `ensure-remote`). Look once more.
  if (auto r = secrets::install_secrets::reload(); !r) return std::unexpected(r.error().text());
  value = item.load();
  if (!value) return std::unexpected(value.error().text());
  // Still empty after the reload is a success holding nothing, not an error.
  return std::move(*value);
}

std::optional<std::string> worker_bearer_loaded(std::string_view profile_id) {
  auto id = profile::parse_profile_id(profile_id);
  if (!id) return std::nullopt;
  auto value = secrets::keychain::HttpTransportTokenItem(http_transport::token_item_name(*id)).load();
  if (!value || !*value) return std::nullopt;
  return std::move(**value);
}

}  // namespace quillmere::host::gateway::server

#pragma once
// The gateway's worker route table (profile id to loopback upstream), built
// from gateway.toml's `[[workers]]` rows and reloaded while serving whenever
// the file's modification time changes; and the bearer the gateway presents
// to a profile's worker.
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/gateway/config.hpp"

namespace quillmere::common {
struct FileIdentity;
}

namespace quillmere::host::gateway::server {

// The rows as a map: both texts trimmed, blank profile ids skipped, the first
// row of a profile kept. Upstreams are not checked here.
std::map<std::string, std::string> worker_route_table(const GatewayConfig& config);

// The reloadable part of the serving state, behind one reader-writer lock.
// Built with the start-up configuration and no observed time, so the first
// lookup reloads. A lock poisoned by a failure while it was held stays
// unusable: reloads do nothing and lookups find no route.
class WorkerRoutes {
 public:
  WorkerRoutes(std::filesystem::path config_dir, const GatewayConfig& startup);
  ~WorkerRoutes();
  WorkerRoutes(const WorkerRoutes&) = delete;
  WorkerRoutes& operator=(const WorkerRoutes&) = delete;

  // Reloads when gateway.toml changed, then looks the profile up.
  std::optional<std::string> upstream(std::string_view profile_id);
  // The same from the table as read, only while gateway.toml is unchanged
  // since (one stat); nothing when it changed or was not read yet. Never
  // reads the file.
  std::optional<std::string> upstream_if_current(std::string_view profile_id) const;
  // The same, judged from gateway.toml's identity as the caller took it
  // (with the other files a request depends on, in one look).
  std::optional<std::string> upstream_if_current(std::string_view profile_id,
                                                 const common::FileIdentity& config_file) const;
  // Forgets the observed time under the write lock, then reloads.
  void force_reload();
  // The current table (empty when poisoned).
  std::map<std::string, std::string> table() const;
  const std::filesystem::path& config_dir() const;

  // Marks the lock poisoned, as a failure while holding it does.
  void poison();

  struct State;

 private:
  friend void reload_workers(WorkerRoutes& routes);
  std::unique_ptr<State> state_;
};

// Brings the table up to date with gateway.toml: nothing when its
// modification time is the one last seen; a file that cannot be loaded keeps
// the old table (and is tried again next time); an absent file empties it.
// Never fails.
void reload_workers(WorkerRoutes& routes);

// The profile's transport bearer for its worker, nothing when none is
// stored, or the error's text. A miss reloads the process vault once, so a
// bearer another process stored since this one loaded it is found.
std::expected<std::optional<std::string>, std::string> worker_bearer(const std::filesystem::path& config_dir,
                                                                     std::string_view profile_id);

// The profile's bearer as the vault held in memory has it, without looking
// again when it is missing; nothing when missing or unreadable.
std::optional<std::string> worker_bearer_loaded(std::string_view profile_id);

}  // namespace quillmere::host::gateway::server

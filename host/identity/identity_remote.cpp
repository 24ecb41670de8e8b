/*
 * Makes sure a human identity has a usable instance profile and that the gateway routes it.
 * ensure_remote drives the work: it checks the identity, finds or creates a bound profile, turns
 * on localhost, writes the pin, then reconciles the gateway and starts workers. The identity and
 * profile stores on disk carry the state between these steps, so the pin has to be saved before
 * the reconcile, which is given only the configuration directory. The one piece of process-wide
 * state is the mutex-guarded set of gateway hooks.
 */
#include "host/identity/identity_remote.hpp"

#include "host/gateway/config.hpp"

#include <boost/json.hpp>

#include <array>
#include <chrono>
#include <mutex>

#include "common/log.hpp"
#include "common/text.hpp"
#include "host/gateway/identity_map.hpp"
#include "host/gateway/worker_process.hpp"
#include "host/local_oauth/error.hpp"
#include "host/local_oauth/tokens.hpp"

namespace quillmere::host::identity::identity_remote {

namespace fs = std::filesystem;
using gateway::server::WorkerReconcileReport;
using identity::IdentityError;
using identity::IdentityStore;
using profile::ProfileError;
using profile::ProfileStore;

namespace {

constexpr std::string_view kLogTarget = "quillmere_host::identity_remote";
constexpr int kIdAttempts = 64;

std::mutex g_hooks_mutex;
GatewayHooks g_hooks;

// Returns a copy so that the lock is released before a hook runs. Reconciling and starting workers
// can take long, and a hook that called set_gateway_hooks under the lock would deadlock.
GatewayHooks current_hooks() {
  std::lock_guard lock(g_hooks_mutex);
  return g_hooks;
}

EnsureRemoteError identity_failure(IdentityError e) {
  EnsureRemoteError r;
  r.kind = EnsureRemoteError::Kind::Identity;
  r.identity = std::move(e);
  return r;
}

EnsureRemoteError profile_failure(ProfileError e) {
  EnsureRemoteError r;
  r.kind = EnsureRemoteError::Kind::Profile;
  r.profile = std::move(e);
  return r;
}

// The text goes into detail whatever it is: an identity id for most kinds, but the gateway's error
// message for Kind::Gateway.
EnsureRemoteError with_id(EnsureRemoteError::Kind kind, std::string_view id) {
  EnsureRemoteError r;
  r.kind = kind;
  r.detail = std::string(id);
  return r;
}

// Bound to the identity as it is now: a profile an earlier identity of the
// id held is not its.
bool bound_instance(const profile::Profile& p, std::string_view identity_id,
                    const std::optional<std::string>& identity_stamp) {
  return p.is_instance_like() && p.bound_to(identity_id, identity_stamp);
}

// An identity store that does not open, an identity that does not load and an identity without an
// incarnation all give nullopt, so callers cannot tell them apart.
std::optional<std::string> identity_stamp_of(const fs::path& config_dir, std::string_view identity_id) {
  auto ids = IdentityStore::open(config_dir);
  if (!ids) return std::nullopt;
  auto person = ids->load(identity_id);
  if (!person) return std::nullopt;
  return person->incarnation;
}

// 16 bytes from the system, or from the clock when it has none: byte i is
// byte i of the nanoseconds since the epoch (128-bit little-endian) plus i.
std::array<std::uint8_t, 16> id_bytes() {
  std::array<std::uint8_t, 16> b{};
  if (local_oauth::os_entropy(b)) return b;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock before the epoch counts as zero, which yields the bytes 0, 1, 2 up to 15. For v =
  // 0x0102 byte 0 is 0x02 + 0 = 0x02, byte 1 is 0x01 + 1 = 0x02 and byte 2 is 0 + 2 = 0x02; sums
  // above 255 wrap in the cast.
  const unsigned __int128 v = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>((v >> (8 * i)) + i);
  return b;
}

// The gateway's own reconcile, with its error as text.
std::expected<WorkerReconcileReport, std::string> default_reconcile(const fs::path& config_dir) {
  auto r = gateway::server::resolve_worker_profile(config_dir);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

}  // namespace

// Only the member that belongs to kind is read. The return after the switch serves a value outside
// the enumerators.
std::string EnsureRemoteError::text() const {
  switch (kind) {
    case Kind::Identity: return "identity store: " + identity.text();
    case Kind::Profile: return "profile store: " + profile.text();
    case Kind::Gateway: return "gateway reconcile: " + detail;
    case Kind::Agent: return "identity " + detail + " is an agent; remote MCP is for humans";
    case Kind::Disabled: return "identity " + detail + " is disabled";
    case Kind::NoFreeProfileId: return "could not allocate a free profile id for identity " + detail;
  }
  return detail;
}

void set_gateway_hooks(GatewayHooks hooks) {
  std::lock_guard lock(g_hooks_mutex);
  g_hooks = std::move(hooks);
}

std::expected<std::optional<std::string>, ProfileError> first_instance_of_identity(const ProfileStore& store,
                                                                                  std::string_view identity_id) {
  auto ids = store.list();
  if (!ids) return std::unexpected(ids.error());
  // The profile store's parent directory is taken as the configuration directory that holds the
  // identities. The stamp is read once, so every profile in the loop is compared with the same
  // incarnation.
  const auto stamp = identity_stamp_of(store.dir().parent_path(), identity_id);
  for (const auto& id : *ids) {  // listed in byte order: the first kept is the smallest
    auto p = store.load(id);
    if (p && bound_instance(*p, identity_id, stamp)) return id;
  }
  return std::nullopt;
}

// Nothing is reserved here: the id is taken only when the caller creates a profile under it.
std::optional<std::string> allocate_profile_id(const ProfileStore& store, std::string_view preferred) {
  if (!store.load(preferred)) return std::string(preferred);
  for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
    const auto bytes = id_bytes();
    std::string id = local_oauth::hex_lower(bytes);
    if (!store.load(id)) return id;
  }
  return std::nullopt;
}

std::expected<void, ProfileError> create_blank_instance(const ProfileStore& store, std::string_view new_id,
                                                        std::string_view identity_id, std::string_view display_name) {
  profile::Profile p;
  p.kind = profile::ProfileKind::instance;
  p.display_name = std::string(display_name);
  p.created_at = profile::utc_today();
  p.plugins = {"psa_lite"};
  p.localhost = true;
  p.identity_id = std::string(identity_id);
  // Records the incarnation along with the id, since bound_instance compares both when a later run
  // looks for this profile.
  p.identity_incarnation = identity_stamp_of(store.dir().parent_path(), identity_id);
  return store.create(new_id, p);
}

// Safe to repeat: with a valid pin and localhost already on, neither store is written, though the
// reconcile and worker starts still run. Nothing is rolled back on an error, so a profile created
// before a later step fails stays in the store.
std::expected<EnsureRemoteOutcome, EnsureRemoteError> ensure_remote(const fs::path& config_dir,
                                                                   std::string_view identity_id,
                                                                   std::optional<std::string_view> from) {
  if (!identity::is_valid_slug(identity_id))
    return std::unexpected(identity_failure(IdentityError::invalid_slug(identity_id)));
  auto ids = IdentityStore::open(config_dir);
  if (!ids) return std::unexpected(identity_failure(ids.error()));
  auto person = ids->load(identity_id);
  if (!person) return std::unexpected(identity_failure(person.error()));
  // Agents and disabled identities are turned away before the profile store is opened, so a
  // refused call creates no profile.
  if (person->kind == identity::IdentityKind::agent)
    return std::unexpected(with_id(EnsureRemoteError::Kind::Agent, identity_id));
  if (!person->is_active()) return std::unexpected(with_id(EnsureRemoteError::Kind::Disabled, identity_id));

  auto profiles = ProfileStore::open(config_dir);
  if (!profiles) return std::unexpected(profile_failure(profiles.error()));

  EnsureRemoteOutcome out;
  out.identity_id = std::string(identity_id);

  // The instance: the pin when it is ours, else our first instance, else a new one.
  std::optional<std::string> instance;
  // A pin counts only if its profile loads and is bound to this identity's current incarnation;
  // otherwise the search below decides.
  if (auto pin = person->remote_profile_id()) {
    if (auto p = profiles->load(*pin); p && bound_instance(*p, identity_id, person->incarnation)) instance = *pin;
  }
  if (!instance) {
    auto first = first_instance_of_identity(*profiles, identity_id);
    if (!first) return std::unexpected(profile_failure(first.error()));
    // The inner optional is empty when no profile is bound, which leaves instance empty and leads
    // to creation.
    instance = *first;
  }
  if (!instance) {
    auto id = allocate_profile_id(*profiles, identity_id);
    if (!id) return std::unexpected(with_id(EnsureRemoteError::Kind::NoFreeProfileId, identity_id));
    const std::string display = person->display_name.value_or(std::string(identity_id));
    std::optional<std::string> tmpl;
    if (from && !common::trim_unicode_ws(*from).empty()) tmpl = std::string(common::trim_unicode_ws(*from));
    // A missing or blank request arrives here as nullopt, and choose_template has the last word.
    // If it returns nothing, the fork is skipped and a blank instance is made.
    tmpl = profile::choose_template(tmpl, *profiles);
    bool forked = false;
    if (tmpl) {
      // A failed fork is not fatal: the blank instance below is created under the same id, and
      // forked_from stays empty.
      auto f = profiles->fork_instance(*tmpl, *id, identity_id, display);
      if (f) {
        forked = true;
        out.forked_from = *tmpl;
      } else {
        common::log::warn(kLogTarget, "ensure_remote: fork failed; creating blank instance",
                          {{"error", f.error().text()}, {"template", *tmpl}});
      }
    }
    if (!forked) {
      if (auto c = create_blank_instance(*profiles, *id, identity_id, display); !c)
        return std::unexpected(profile_failure(c.error()));
    }
    out.created = true;
    instance = *id;
  }

  // Found, forked and blank instances all pass through this load, so one check covers localhost
  // for each of them.
  auto p = profiles->load(*instance);
  if (!p) return std::unexpected(profile_failure(p.error()));
  if (!p->localhost_on()) {
    p->localhost = true;
    if (auto s = profiles->save(*instance, *p); !s) return std::unexpected(profile_failure(s.error()));
  }
  out.profile_id = *instance;

  // A creation released what an earlier profile of the id left its people,
  // a pin of this person's on it included: the pin is looked at afresh.
  if (out.created) {
    // Saving the copy loaded before the creation would write its old contents over what the
    // creation changed in the stored identity.
    person = ids->load(identity_id);
    if (!person) return std::unexpected(identity_failure(person.error()));
  }
  if (person->remote_profile_id_raw != *instance) {
    if (auto s = identity::set_remote_profile(*person, *instance); !s)
      return std::unexpected(identity_failure(s.error()));
    if (auto s = ids->save(identity_id, *person); !s) return std::unexpected(identity_failure(s.error()));
    out.pinned = true;
  }

  // One copy serves the whole run, so a concurrent set_gateway_hooks cannot mix the reconcile of
  // one set with the worker start of another.
  const GatewayHooks hooks = current_hooks();
  auto report = hooks.reconcile ? hooks.reconcile(config_dir) : default_reconcile(config_dir);
  if (!report) return std::unexpected(with_id(EnsureRemoteError::Kind::Gateway, report.error()));
  out.gateway = std::move(*report);
  // Workers serve the gateway: none is started while it is disabled.
  const auto gateway_config = gateway::server::load_gateway_config(config_dir);
  // A gateway configuration that fails to load counts as disabled. The call still succeeds, with
  // worker_starts empty.
  out.gateway_enabled = gateway_config && gateway_config->enabled;
  if (!out.gateway_enabled) return out;
  // Goes through all rows of the report, not just this identity's. A failed start is recorded and
  // logged, and the loop moves on to the next row.
  for (const auto& row : out.gateway.workers) {
    auto s = hooks.spawn_worker ? hooks.spawn_worker(config_dir, row.profile_id, row.port)
                                : gateway::worker_process::spawn_worker(config_dir, row.profile_id, row.port);
    out.worker_starts.push_back({row.profile_id, row.port, s ? std::nullopt : std::optional<std::string>(s.error())});
    if (!s)
      common::log::warn(kLogTarget,
                        "ensure_remote: worker process not ready (gateway demux may 502 until supervisor starts it)",
                        {{"profile_id", row.profile_id}, {"port", static_cast<unsigned>(row.port)}, {"error", s.error()}});
  }
  return out;
}

void install_ensure_remote_hook(local_oauth::LocalOAuthServer& server) {
  // The directory is copied into the closure, so the hook does not refer back to the server. It
  // passes no template, leaving that choice to choose_template.
  const fs::path config_dir = server.config_dir();
  server.set_ensure_remote_hook([config_dir](std::string_view identity_id) -> std::expected<std::string, std::string> {
    auto r = ensure_remote(config_dir, identity_id);
    if (!r) return std::unexpected(r.error().text());
    return r->profile_id;
  });
}

}  // namespace quillmere::host::identity::identity_remote

namespace quillmere::host::identity {

boost::json::array profile_resolution_json(const std::vector<gateway::server::SkippedPin>& rows) {
  boost::json::array out;
  for (const auto& r : rows)
    out.push_back(boost::json::object{{"identity_id", r.identity_id}, {"profile_id", r.profile_id}, {"reason", r.reason}});
  return out;
}

}  // namespace quillmere::host::identity

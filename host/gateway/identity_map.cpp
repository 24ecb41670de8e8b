#include "host/gateway/identity_map.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "common/file_identity.hpp"
#include "common/log.hpp"
#include "host/change_watch.hpp"
#include "host/command_hint.hpp"
#include "common/text.hpp"
#include "host/http_transport/http_transport.hpp"
#include "host/identity/identity.hpp"
#include "host/secrets/keychain.hpp"
#include "host/profile/profile.hpp"

namespace quillmere::host::gateway::server {

namespace fs = std::filesystem;
constexpr std::string_view kIdentityLog = "quillmere_host::gateway::server";
using identity::Identity;
using identity::IdentityError;
using identity::IdentityStatus;
using identity::IdentityStore;

namespace {

std::string trim(std::string_view text) { return std::string(common::trim_unicode_ws(text)); }

std::vector<std::string> sorted_once(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ", ";
    out += id;
  }
  return out;
}

// The store with every loadable identity in id order; files that fail to
// load or validate are skipped.
struct LoadedIdentities {
  std::vector<std::pair<std::string, Identity>> items;
};

std::expected<LoadedIdentities, IdentityError> load_identities(const fs::path& config_dir) {
  auto store = IdentityStore::open(config_dir);
  if (!store) return std::unexpected(store.error());
  auto ids = store->list();
  if (!ids) return std::unexpected(ids.error());
  LoadedIdentities out;
  for (const auto& id : *ids) {
    auto loaded = store->load(id);
    if (loaded) out.items.emplace_back(id, std::move(*loaded));
  }
  return out;
}

using PinKey = std::tuple<std::string, std::string, std::string>;

}  // namespace

// The loaded identities of one configuration directory, kept while the
// identities directory and every file listed in it keep their identities (no
// read, parse and validation per request; a stat only after the change watch
// reports something). Built once per read: the subjects indexed, and each
// pin's profile file and check key worked out, so that a request's answer
// costs lookups only.
struct KeptSubjects {
  // Every loadable identity in id order.
  std::vector<std::pair<std::string, Identity>> items;
  // The ids of the identity files listed that could not be read or are
  // not valid: a subject found in none of `items` may be one of theirs.
  std::vector<std::string> unreadable;
  // The directory, then each identity file, then each pin's profile file
  // (one per identity with a pin, in `pins` order): looked at together.
  std::vector<fs::path> paths;
  std::vector<common::FileIdentity> read_as;  // the directory and identity files as read
  // Trimmed "iss\0sub" to the index in `items` of the one identity
  // binding it; kAmbiguous when several do.
  static constexpr std::size_t kAmbiguous = static_cast<std::size_t>(-1);
  std::unordered_map<std::string, std::size_t> by_subject;
  struct Pin {
    std::string profile_id;
    PinKey key;
    std::size_t path_index = 0;  // into `paths`
  };
  std::vector<std::optional<Pin>> pins;  // per item of `items`

  // The directory and identity files unchanged since the read, judged from
  // `now` (their identities, in `paths` order).
  bool still_current(std::span<const common::FileIdentity> now) const {
    if (now.size() < read_as.size()) return false;
    for (std::size_t i = 0; i < read_as.size(); ++i)
      if (!common::file_unchanged(read_as[i], now[i])) return false;
    return true;
  }
};

namespace {

std::string subject_key(std::string_view iss, std::string_view sub) {
  std::string key;
  key.reserve(iss.size() + sub.size() + 1);
  key.append(iss).push_back('\0');
  key.append(sub);
  return key;
}

std::atomic<std::uint64_t> g_kept_generation{1};

std::mutex& snapshots_mu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::shared_ptr<const KeptSubjects>>& snapshots() {
  static std::map<std::string, std::shared_ptr<const KeptSubjects>> map;
  return map;
}

std::expected<std::shared_ptr<const KeptSubjects>, IdentityError> cached_identities(const fs::path& config_dir) {
  const std::string key = config_dir.lexically_normal().string();
  std::shared_ptr<const KeptSubjects> cached;
  {
    std::lock_guard g(snapshots_mu());
    if (auto it = snapshots().find(key); it != snapshots().end()) cached = it->second;
  }
  if (cached && cached->still_current(change_watch::file_identities(
                    std::span<const fs::path>(cached->paths).first(cached->read_as.size()))))
    return cached;
  auto store = IdentityStore::open(config_dir);
  if (!store) return std::unexpected(store.error());
  auto fresh = std::make_shared<KeptSubjects>();
  fresh->paths.push_back(store->dir());
  // The identities are taken before the reads, so a change racing them shows
  // as a different identity at the next request.
  fresh->read_as.push_back(change_watch::file_identity(fresh->paths.front()));
  auto ids = store->list();
  if (!ids) return std::unexpected(ids.error());
  for (const auto& id : *ids) fresh->paths.push_back(store->path_of(id));
  {
    auto files = change_watch::file_identities(std::span<const fs::path>(fresh->paths).subspan(1));
    fresh->read_as.insert(fresh->read_as.end(), files.begin(), files.end());
  }
  for (const auto& id : *ids) {
    auto one = store->load(id);
    if (one) {
      fresh->items.emplace_back(id, std::move(*one));
    } else if (one.error().kind != IdentityError::Kind::NotFound) {
      // Removed since the listing is no loss; anything else is a record the
      // gateway cannot tell anything of, whosever it is.
      common::log::warn(kIdentityLog, "gateway: an identity record cannot be read",
                        {{"identity_id", id}, {"error", one.error().text()}});
      fresh->unreadable.push_back(id);
    }
  }
  for (std::size_t i = 0; i < fresh->items.size(); ++i) {
    const auto& [id, person] = fresh->items[i];
    std::set<std::string> keys;  // one identity listing a subject twice binds it once
    for (const auto& s : person.oidc_subjects) {
      const std::string_view iss = common::trim_unicode_ws(s.iss), sub = common::trim_unicode_ws(s.sub);
      if (!iss.empty() && !sub.empty()) keys.insert(subject_key(iss, sub));
    }
    for (auto& k : keys) {
      auto [it, fresh_key] = fresh->by_subject.try_emplace(std::move(k), i);
      if (!fresh_key) it->second = KeptSubjects::kAmbiguous;
    }
    std::optional<KeptSubjects::Pin> pin;
    if (auto p = person.remote_profile_id()) {
      fresh->paths.push_back(config_dir / "profiles" / (*p + ".toml"));
      // The same key the full resolve checks under (the person's creation stamp included).
      pin = KeptSubjects::Pin{*p, PinKey{key, id + "\n" + person.incarnation.value_or(""), *p}, fresh->paths.size() - 1};
    }
    fresh->pins.push_back(std::move(pin));
  }
  {
    std::lock_guard g(snapshots_mu());
    snapshots()[key] = fresh;
  }
  g_kept_generation.fetch_add(1, std::memory_order_acq_rel);
  return std::shared_ptr<const KeptSubjects>(std::move(fresh));
}

// The pinned-profile checks, kept while the profile file keeps its identity.
struct PinCheck {
  common::FileIdentity file;
  std::expected<void, SubjectRefusal> result;
};

std::mutex& pins_mu() {
  static std::mutex mu;
  return mu;
}
std::map<std::tuple<std::string, std::string, std::string>, PinCheck>& pins() {
  static std::map<std::tuple<std::string, std::string, std::string>, PinCheck> map;
  return map;
}

constexpr std::string_view kTemplateReason = "profile is a template (not an instance)";
constexpr std::string_view kLocalhostReason = "localhost checkbox off (HTTP MCP blocked for this composition)";

}  // namespace

// ---- identity map -------------------------------------------------------------------------

std::expected<void, IdentityMapProblem> load_identity_map(const fs::path& config_dir) {
  auto loaded = load_identities(config_dir);
  if (!loaded) return std::unexpected(IdentityMapProblem{loaded.error().text(), {}});
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> subjects;
  std::map<std::string, std::vector<std::string>> pins;
  for (const auto& [id, person] : loaded->items) {
    if (person.status != IdentityStatus::active) continue;
    for (const auto& s : person.oidc_subjects) {
      std::string iss = trim(s.iss), sub = trim(s.sub);
      if (!iss.empty() && !sub.empty()) subjects[{std::move(iss), std::move(sub)}].push_back(id);
    }
    if (auto pin = person.remote_profile_id()) pins[*pin].push_back(id);
  }
  IdentityMapConflicts conflicts;
  for (auto& [key, ids] : subjects)
    if (ids.size() >= 2) conflicts.subject_conflicts.push_back({key.first, key.second, sorted_once(std::move(ids))});
  for (auto& [profile_id, ids] : pins)
    if (ids.size() >= 2) conflicts.profile_conflicts.push_back({profile_id, sorted_once(std::move(ids))});
  if (conflicts.subject_conflicts.empty() && conflicts.profile_conflicts.empty()) return {};
  return std::unexpected(IdentityMapProblem{std::nullopt, std::move(conflicts)});
}

std::string check_identity_map(const IdentityMapProblem& problem) {
  if (problem.store_error)
    return "gateway refused to start: cannot read identity store (" + *problem.store_error +
           "). Fix identities under <config_dir>/identities/ then retry.";
  std::string out = "gateway refused to start: identity map is misconfigured (FC-14).";
  for (const auto& c : problem.conflicts.subject_conflicts)
    out += "\n  ambiguous OIDC (iss,sub) claimed by active identities [" + joined(c.identity_ids) + "]: iss=" + c.iss +
           " sub=" + c.sub;
  for (const auto& c : problem.conflicts.profile_conflicts)
    out += "\n  shared remote_profile_id " + c.profile_id + " among active identities [" + joined(c.identity_ids) +
           "] (breaks isolation; each identity needs its own pin)";
  out += commands_named(
      "\nFix: `quillmere identity list --json` then `quillmere identity oidc remove <id> --iss … --sub …` or "
      "`quillmere identity set-remote-profile <id> --profile <instance>`. Check with `quillmere doctor` (section "
      "Gateway multi-user map).");
  return out;
}

// ---- subject resolution -------------------------------------------------------------------

std::string_view subject_refusal_text(SubjectRefusal refusal) {
  switch (refusal) {
    case SubjectRefusal::UnknownSubject: return "unknown_subject";
    case SubjectRefusal::DisabledIdentity: return "disabled_identity";
    case SubjectRefusal::NoRemoteProfile: return "no_remote_profile";
    case SubjectRefusal::Ambiguous: return "ambiguous";
    case SubjectRefusal::StoreUnavailable: return "store_unavailable";
  }
  return "unknown_subject";
}

namespace {

// The one identity binding the trimmed (iss, sub): UnknownSubject when none
// does, Ambiguous when several do.
std::expected<const std::pair<std::string, Identity>*, SubjectRefusal> binding_of(
    const std::vector<std::pair<std::string, Identity>>& items, std::string_view want_iss, std::string_view want_sub) {
  const std::pair<std::string, Identity>* found = nullptr;
  for (const auto& item : items) {
    const bool binds = std::any_of(item.second.oidc_subjects.begin(), item.second.oidc_subjects.end(), [&](const auto& s) {
      return common::trim_unicode_ws(s.iss) == want_iss && common::trim_unicode_ws(s.sub) == want_sub;
    });
    if (!binds) continue;
    if (found) return std::unexpected(SubjectRefusal::Ambiguous);
    found = &item;
  }
  if (!found) return std::unexpected(SubjectRefusal::UnknownSubject);
  return found;
}

// The kept check of a pin, while its profile file is unchanged.
std::optional<std::expected<void, SubjectRefusal>> kept_pin_check(const PinKey& key, const common::FileIdentity& file) {
  std::lock_guard g(pins_mu());
  auto it = pins().find(key);
  if (it == pins().end() || !common::file_unchanged(it->second.file, file)) return std::nullopt;
  return it->second.result;
}

}  // namespace

std::uint64_t kept_subjects_generation() { return g_kept_generation.load(std::memory_order_acquire); }

std::shared_ptr<const KeptSubjects> kept_subjects(const fs::path& config_dir) {
  const std::string key = config_dir.lexically_normal().string();
  std::lock_guard g(snapshots_mu());
  auto it = snapshots().find(key);
  return it == snapshots().end() ? nullptr : it->second;
}

std::span<const fs::path> kept_subject_files(const KeptSubjects& kept) { return kept.paths; }

std::optional<std::string> resolve_oidc_subject_kept(const KeptSubjects& kept,
                                                     std::span<const common::FileIdentity> files, std::string_view iss,
                                                     std::string_view sub) {
  if (files.size() != kept.paths.size() || !kept.still_current(files)) return std::nullopt;
  const std::string_view want_iss = common::trim_unicode_ws(iss);
  const std::string_view want_sub = common::trim_unicode_ws(sub);
  if (want_iss.empty() || want_sub.empty()) return std::nullopt;
  auto found = kept.by_subject.find(subject_key(want_iss, want_sub));
  // None, or several: the full resolve gives the refusal.
  if (found == kept.by_subject.end() || found->second == KeptSubjects::kAmbiguous) return std::nullopt;
  const auto& person = kept.items[found->second].second;
  const auto& pin = kept.pins[found->second];
  if (person.status != IdentityStatus::active || !pin) return std::nullopt;
  auto checked = kept_pin_check(pin->key, files[pin->path_index]);
  if (!checked || !*checked) return std::nullopt;
  return pin->profile_id;
}

std::optional<std::string> resolve_oidc_subject_cached(const fs::path& config_dir, std::string_view iss,
                                                       std::string_view sub) {
  auto kept = kept_subjects(config_dir);
  if (!kept) return std::nullopt;
  return resolve_oidc_subject_kept(*kept, change_watch::file_identities(kept->paths), iss, sub);
}

std::expected<std::string, SubjectRefusal> resolve_oidc_subject(const fs::path& config_dir, std::string_view iss,
                                                                std::string_view sub) {
  const std::string_view want_iss = common::trim_unicode_ws(iss);
  const std::string_view want_sub = common::trim_unicode_ws(sub);
  if (want_iss.empty() || want_sub.empty()) return std::unexpected(SubjectRefusal::UnknownSubject);
  auto loaded = cached_identities(config_dir);
  if (!loaded) return std::unexpected(SubjectRefusal::StoreUnavailable);
  auto found = binding_of((*loaded)->items, want_iss, want_sub);
  // A subject none of the readable records binds may be bound by one that
  // cannot be read: that is this side's failure, not the caller's refusal.
  if (!found && found.error() == SubjectRefusal::UnknownSubject && !(*loaded)->unreadable.empty())
    return std::unexpected(SubjectRefusal::StoreUnavailable);
  if (!found) return std::unexpected(found.error());
  const auto& [id, person] = **found;
  if (person.status != IdentityStatus::active) return std::unexpected(SubjectRefusal::DisabledIdentity);
  auto pin = person.remote_profile_id();
  if (!pin) return std::unexpected(SubjectRefusal::NoRemoteProfile);
  // The pin's check is reused while the profile file is unchanged; a
  // refusal to open or read the store is never kept.
  const fs::path profile_file = config_dir / "profiles" / (*pin + ".toml");
  // Keyed by the person's creation stamp too: an identity created again
  // under the id is checked afresh.
  const PinKey key{config_dir.lexically_normal().string(), id + "\n" + person.incarnation.value_or(""), *pin};
  const common::FileIdentity file = change_watch::file_identity(profile_file);
  if (auto kept = kept_pin_check(key, file)) {
    if (!*kept) return std::unexpected(kept->error());
    return *pin;
  }
  auto ok = check_pinned_profile(config_dir, id, *pin, person.incarnation);
  if (ok || ok.error() != SubjectRefusal::StoreUnavailable) {
    std::lock_guard g(pins_mu());
    if (pins().size() >= 1024) pins().clear();
    pins().insert_or_assign(key, PinCheck{file, ok});
  }
  if (!ok) return std::unexpected(ok.error());
  return *pin;
}

std::expected<void, SubjectRefusal> check_pinned_profile(const fs::path& config_dir, std::string_view identity_id,
                                                         std::string_view profile_id,
                                                         const std::optional<std::string>& identity_stamp) {
  auto store = profile::ProfileStore::open(config_dir, false);
  if (!store) return std::unexpected(SubjectRefusal::StoreUnavailable);
  auto p = store->load(profile_id);
  if (!p) {
    if (p.error().kind == profile::ProfileError::Kind::NotFound) return std::unexpected(SubjectRefusal::NoRemoteProfile);
    return std::unexpected(SubjectRefusal::StoreUnavailable);
  }
  if (p->is_template()) return std::unexpected(SubjectRefusal::NoRemoteProfile);
  if (!p->bound_to(identity_id, identity_stamp)) return std::unexpected(SubjectRefusal::NoRemoteProfile);
  return {};
}

// ---- reconcile ----------------------------------------------------------------------------

std::optional<std::uint16_t> upstream_port(std::string_view upstream) {
  const std::string_view t = common::trim_unicode_ws(upstream);
  if (t.size() < 16) return std::nullopt;
  const std::string_view head = t.substr(0, 16);
  if (head != "http://127.0.0.1" && head != "http://localhost") return std::nullopt;
  if (t.size() == 16 || (t.size() == 17 && t[16] == '/')) return std::uint16_t{80};
  if (t[16] != ':') return std::nullopt;
  std::string_view digits = t.substr(17);
  if (auto slash = digits.find('/'); slash != std::string_view::npos) digits = digits.substr(0, slash);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool worker_port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // As the worker will bind it (the server layer sets SO_REUSEADDR): a port
  // left in TIME_WAIT is free, one with a listener is not.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

namespace {
std::mutex g_port_check_mu;
std::function<bool(std::uint16_t)> g_port_check;
}  // namespace

namespace testing {
void set_port_free_check(std::function<bool(std::uint16_t)> check) {
  std::lock_guard lock(g_port_check_mu);
  g_port_check = std::move(check);
}
}  // namespace testing

std::expected<WorkerPortPlan, GatewayWorkerError> plan_worker_ports(const std::set<std::string>& eligible,
                                                                   const std::vector<WorkerRoute>& rows,
                                                                   std::uint16_t gateway_port, std::uint32_t first_port,
                                                                   const std::function<bool(std::uint16_t)>& port_free) {
  WorkerPortPlan plan;
  std::set<std::uint32_t> used{gateway_port};
  for (const auto& row : rows) {
    const std::string profile_id = trim(row.profile_id);
    if (profile_id.empty()) continue;
    if (!eligible.contains(profile_id)) {
      plan.removed.push_back(profile_id);
      continue;
    }
    auto port = upstream_port(row.upstream);
    if (!port || used.contains(*port)) continue;
    used.insert(*port);
    plan.ports[profile_id] = *port;
  }
  std::uint32_t cursor = first_port;
  for (const auto& profile_id : eligible) {
    if (plan.ports.contains(profile_id)) continue;
    while (cursor <= 65535 &&
           (used.contains(cursor) || (port_free && !port_free(static_cast<std::uint16_t>(cursor)))))
      ++cursor;
    if (cursor > 65535) return std::unexpected(GatewayWorkerError::no_free_port(profile_id));
    used.insert(cursor);
    plan.ports[profile_id] = static_cast<std::uint16_t>(cursor);
    plan.fresh.insert(profile_id);
    ++cursor;
  }
  std::sort(plan.removed.begin(), plan.removed.end());
  return plan;
}

std::expected<WorkerReconcileReport, GatewayWorkerError> resolve_worker_profile(const fs::path& config_dir) {
  WorkerReconcileReport report;
  std::optional<GatewayWorkerError> failure;
  // Steps 1 to 11 under the file's lock: the rows written are derived from
  // the file as it stands, not from a copy another writer has replaced since.
  auto edit = [&](GatewayConfig& config) -> bool {
    auto identities = IdentityStore::open(config_dir);
    if (!identities) {
      failure = GatewayWorkerError::identity_store(identities.error());
      return false;
    }
    auto profiles = profile::ProfileStore::open(config_dir);
    if (!profiles) {
      failure = GatewayWorkerError::profile_store(profiles.error().text());
      return false;
    }
    auto ids = identities->list();
    if (!ids) {
      failure = GatewayWorkerError::identity_store(ids.error());
      return false;
    }

    std::set<std::string> eligible;
    for (const auto& id : *ids) {
      auto person = identities->load(id);
      if (!person || person->status != IdentityStatus::active) continue;
      auto pin = person->remote_profile_id();
      if (!pin) continue;
      auto p = profiles->load(*pin);
      if (!p)
        report.skipped.push_back({id, *pin, "profile load failed: " + p.error().text()});
      else if (p->is_template())
        report.skipped.push_back({id, *pin, std::string(kTemplateReason)});
      else if (!p->localhost_on())
        report.skipped.push_back({id, *pin, std::string(kLocalhostReason)});
      else
        eligible.insert(*pin);
    }

    std::function<bool(std::uint16_t)> port_free;
    {
      std::lock_guard lock(g_port_check_mu);
      port_free = g_port_check ? g_port_check : std::function<bool(std::uint16_t)>(worker_port_free);
    }
    auto plan = plan_worker_ports(eligible, config.workers, config.port, kFirstWorkerPort, port_free);
    if (!plan) {
      failure = std::move(plan.error());
      return false;
    }
    auto& [assigned, fresh, removed] = *plan;

    std::vector<WorkerRoute> routes;
    for (const auto& [profile_id, port] : assigned) {
      std::string upstream = "http://127.0.0.1:" + std::to_string(port);
      if (auto ok = check_upstream_loopback(profile_id, upstream); !ok) {
        failure = GatewayWorkerError(ok.error());
        return false;
      }
      report.workers.push_back({profile_id, upstream, port, fresh.contains(profile_id)});
      routes.push_back({profile_id, std::move(upstream)});
    }
    report.removed = std::move(removed);
    config.workers = std::move(routes);
    return true;
  };
  auto written = update_gateway_config(config_dir, edit);
  if (failure) return std::unexpected(*failure);
  if (!written) return std::unexpected(GatewayWorkerError(written.error()));

  // Step 12, outside the lock: bearers for profiles that have none yet.
  for (const auto& row : report.workers) {
    auto checked = profile::parse_profile_id(row.profile_id);
    if (!checked) return std::unexpected(GatewayWorkerError::transport_bearer(row.profile_id, checked.error().text()));
    // By the marker: this runs in the serving gateway too, whose vault copy
    // may predate a token another process stored.
    if (http_transport::token_marker_present(config_dir, row.profile_id)) continue;
    auto token = http_transport::generate_bearer_token();
    if (!token) return std::unexpected(GatewayWorkerError::transport_bearer(row.profile_id, token.error().text()));
    const secrets::keychain::HttpTransportTokenItem item(http_transport::token_item_name(row.profile_id));
    auto stored = http_transport::store_bearer_token(item, config_dir, row.profile_id, *token);
    secrets::keychain::wipe(*token);
    if (!stored) return std::unexpected(GatewayWorkerError::transport_bearer(row.profile_id, stored.error().text()));
  }
  return report;
}

}  // namespace quillmere::host::gateway::server

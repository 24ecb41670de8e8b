#include "host/identity/identity_bindings.hpp"
#include "host/identity/identity_traces.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "host/profile/profile.hpp"
#include "replica/location.hpp"

namespace quillmere::host::identity {

namespace fs = std::filesystem;

std::expected<std::vector<HeldProfile>, IdentityError> held_profiles_of_identity(const fs::path& config_dir,
                                                                                 std::string_view identity_id,
                                                                                 bool include_owned_agents) {
  auto store = IdentityStore::open(config_dir);
  if (!store) return std::unexpected(store.error());
  // The identity's own profiles are its own whoever owns it (an agent owned
  // by nobody included); its agents are those it owns as created now.
  auto identity = store->load_record(identity_id);
  if (!identity) return std::unexpected(identity.error());

  // Each member with its creation stamp: a profile counts only while bound to
  // that creation, an agent only while owned by this one.
  std::vector<std::pair<std::string, std::optional<std::string>>> members{{std::string(identity_id), identity->incarnation}};
  if (include_owned_agents && identity->kind == IdentityKind::human) {
    auto ids = store->list();
    if (!ids) return std::unexpected(ids.error());
    for (const auto& other : *ids) {
      if (other == identity_id) continue;
      auto agent = store->load_record(other);
      if (!agent) continue;
      if (agent->kind == IdentityKind::agent && agent->owned_by(identity_id, identity->incarnation))
        members.emplace_back(other, agent->incarnation);
    }
  }

  const fs::path profiles_dir = config_dir / "profiles";
  // The refusal keeps the identity store's wording; only the path differs.
  if (auto provider = quillmere::replica::location::synced_folder_provider(profiles_dir))
    return std::unexpected(IdentityError::synced_dir(profiles_dir, *provider));
  // Listing and loading only: the one-time migration is the business of the
  // profile commands and the serving paths, not of a lookup.
  auto profiles = profile::ProfileStore::open(config_dir, /*run_migration=*/false);
  if (!profiles) return std::unexpected(IdentityError::read(profiles_dir, profiles.error().text()));
  auto ids = profiles->list();
  if (!ids) return std::unexpected(IdentityError::read(profiles_dir, ids.error().text()));

  std::vector<HeldProfile> out;
  for (const auto& id : *ids) {
    auto p = profiles->load(id);
    if (!p || !p->identity_id) continue;
    for (const auto& [member, stamp] : members)
      if (p->bound_to(member, stamp)) {
        out.push_back({id, stamp});
        break;
      }
  }
  return out;
}

std::expected<std::vector<std::string>, IdentityError> profiles_of_identity(const fs::path& config_dir,
                                                                            std::string_view identity_id,
                                                                            bool include_owned_agents) {
  auto held = held_profiles_of_identity(config_dir, identity_id, include_owned_agents);
  if (!held) return std::unexpected(held.error());
  std::vector<std::string> out;
  for (const auto& h : *held) out.push_back(h.profile_id);
  return out;
}

std::vector<std::string> subjects_for_profile(const fs::path& config_dir, std::string_view profile_id,
                                              std::string_view issuer) {
  const auto t_issuer = common::trim_unicode_ws(issuer);
  if (t_issuer.empty() || common::trim_unicode_ws(profile_id).empty()) return {};
  auto profiles = profile::ProfileStore::open(config_dir);
  if (!profiles) return {};
  auto p = profiles->load(profile_id);
  if (!p || !p->identity_id || p->identity_id->empty()) return {};
  auto store = IdentityStore::open(config_dir);
  if (!store) return {};
  auto identity = store->load(*p->identity_id);
  if (!identity || identity->status == IdentityStatus::disabled) return {};
  // A binding an earlier identity of the id was given admits nobody now.
  if (!p->bound_to(*p->identity_id, identity->incarnation)) return {};
  std::vector<std::string> out;
  for (const auto& s : identity->oidc_subjects) {
    if (common::trim_unicode_ws(s.iss) != t_issuer) continue;
    std::string sub(common::trim_unicode_ws(s.sub));
    if (sub.empty() || std::find(out.begin(), out.end(), sub) != out.end()) continue;
    out.push_back(std::move(sub));
  }
  return out;
}

ProfileActor actor_for_profile(const fs::path& config_dir, std::string_view profile_id) {
  ProfileActor actor;
  if (profile_id.empty()) return actor;
  actor.profile_id = std::string(profile_id);
  auto profiles = profile::ProfileStore::open(config_dir);
  if (!profiles) return actor;
  auto p = profiles->load(profile_id);
  if (!p || !p->identity_id || p->identity_id->empty()) return actor;
  const std::string& identity_id = *p->identity_id;
  actor.identity_id = identity_id;
  auto store = IdentityStore::open(config_dir);
  auto identity = store ? store->load(identity_id) : std::expected<Identity, IdentityError>(std::unexpected(store.error()));
  if (!identity) {
    actor.identity_display_name = identity_id;
    return actor;
  }
  if (!p->bound_to(identity_id, identity->incarnation)) {
    // Given to an earlier identity of the id, deleted since: the person there
    // now acts through this profile for nothing, and nothing of theirs (a
    // learned policy, a quiet window) approves its calls.
    actor.identity_id.reset();
    actor.identity_display_name = identity_id + " (an earlier identity, deleted since)";
    return actor;
  }
  if (identity->display_name && !common::trim_unicode_ws(*identity->display_name).empty())
    actor.identity_display_name = *identity->display_name;
  else
    actor.identity_display_name = identity_id;
  actor.identity_kind = std::string(to_string(identity->kind));
  return actor;
}

std::expected<ProfileHold, std::string> profile_hold(const fs::path& config_dir, std::string_view profile_id,
                                                     std::string_view identity_id) {
  auto profiles = profile::ProfileStore::open(config_dir, false);
  if (!profiles) return std::unexpected(profiles.error().text());
  auto p = profiles->load(profile_id);
  if (!p) {
    if (p.error().kind == profile::ProfileError::Kind::NotFound || !profile::is_valid_slug(profile_id))
      return ProfileHold::missing;
    return std::unexpected(p.error().text());
  }
  if (!p->identity_id || p->identity_id->empty()) return ProfileHold::unbound;
  if (*p->identity_id != identity_id) return ProfileHold::elsewhere;
  // Bound to an earlier identity of the id (deleted, and this one created
  // again since): the profile is this person's only once it is given to them.
  if (p->identity_incarnation) {
    auto store = IdentityStore::open(config_dir);
    if (!store) return std::unexpected(store.error().text());
    auto person = store->load(identity_id);
    if (!person && person.error().kind != IdentityError::Kind::NotFound) return std::unexpected(person.error().text());
    if (!person || !p->bound_to(identity_id, person->incarnation)) return ProfileHold::unbound;
  }
  // A release still owed counts as made: the people a delete owes one (all)
  // hold nothing of the profile now there. A record naming this person, the
  // owner, owes nothing: its reassignment ended before its save.
  auto owed = owed_release_at_use(profiles->dir(), profile_id, p->identity_id);
  if (!owed) return std::unexpected(owed_release_path(profiles->dir(), profile_id).string() + " is " + owed.error());
  if (*owed && (*owed)->everyone) return ProfileHold::missing;
  return ProfileHold::held;
}

}  // namespace quillmere::host::identity

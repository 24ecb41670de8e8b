#include "host/identity/identity_bindings.hpp"
#include "host/identity/identity_traces.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "host/command_hint.hpp"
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

namespace {

// The identity the profile acts for at the gate (its binding of this
// creation, owing no release to everyone, the identity loading with its
// owner), or nothing.
std::optional<std::string> gate_holder(const fs::path& config_dir, const IdentityStore& store,
                                       const profile::Profile& p) {
  if (!p.identity_id || p.identity_id->empty()) return std::nullopt;
  auto hold = profile_hold(config_dir, p.id, *p.identity_id);
  if (!hold || *hold != ProfileHold::held) return std::nullopt;
  if (!store.load(*p.identity_id)) return std::nullopt;
  return *p.identity_id;
}

}  // namespace

std::expected<StandingApprovalHolder, StandingApprovalRefusal> hold_for_standing_approval(
    const fs::path& config_dir, std::optional<std::string_view> identity_id,
    std::optional<std::string_view> profile_id, const std::function<std::string(std::string_view holder)>& command_for) {
  const auto store_error = [](std::string text) {
    return std::unexpected(StandingApprovalRefusal{"identity_store_error", std::move(text)});
  };
  StandingApprovalHolder held;
  std::optional<profile::ProfileStore> profiles;
  {
    // A lock held elsewhere without end refuses the command rather than hang it.
    file_lock::BoundedWaits bounded(kHolderLockWait);
    if (profile_id) {
      auto opened = profile::ProfileStore::open(config_dir, /*run_migration=*/false);
      if (!opened) return store_error(opened.error().text());
      auto lock = opened->lock();
      if (!lock) return store_error(lock.error().text());
      if (*lock) held.profiles_lock.emplace(std::move(**lock));
      profiles.emplace(std::move(*opened));
    }
    auto identities = IdentityStore::open(config_dir);
    if (!identities) return store_error(identities.error().text());
    auto lock = identities->lock();
    if (!lock) return store_error(lock.error().text());
    if (*lock) held.identities_lock.emplace(std::move(**lock));
  }
  auto store = IdentityStore::open(config_dir);
  if (!store) return store_error(store.error().text());

  // Who holds the profile, and what would work: the refusal's last sentence.
  std::string holder_text;
  if (profile_id) {
    auto p = profiles->load(*profile_id);
    if (p && !identity_id) return held;
    if (!p) {
      if (p.error().kind != profile::ProfileError::Kind::NotFound && profile::is_valid_slug(*profile_id))
        return store_error(p.error().text());
      return std::unexpected(StandingApprovalRefusal{
          "unknown_profile", "profile " + common::debug_quote(*profile_id) +
                                 " does not exist, so nothing recorded for it would approve a call; nothing was "
                                 "recorded (`" + program_command("profile list") + "` shows the profiles)."});
    }
    if (auto holder = gate_holder(config_dir, *store, *p))
      holder_text = " Profile " + p->id + " is held by identity " + *holder + ": `" +
                    program_command(command_for(*holder)) + "`.";
    else
      holder_text = " Profile " + p->id + " is held by nobody now (its person deleted, created again, or owned by "
                    "nobody): give it to a person with `" +
                    program_command("identity reassign-profile " + p->id + " --to <identity>") + "` first.";
  }

  if (!identity_id) return held;
  const std::string who = common::debug_quote(*identity_id);
  auto person = store->load(*identity_id);
  if (!person) {
    using Kind = IdentityError::Kind;
    const auto kind = person.error().kind;
    if (kind == Kind::NotFound || kind == Kind::InvalidSlug)
      return std::unexpected(StandingApprovalRefusal{
          "not_profile_holder", "identity " + who +
                                    " does not exist (deleted, or never created), so nothing recorded for it would "
                                    "approve a call; nothing was recorded." + holder_text});
    if (kind == Kind::InvalidOwner)
      return std::unexpected(StandingApprovalRefusal{
          "not_profile_holder", "agent " + who +
                                    " is owned by nobody (its owner was deleted, or created again since), so it "
                                    "approves nothing; nothing was recorded. Give it an owner with `" +
                                    program_command("identity set-owner " + std::string(*identity_id) +
                                                    " --owner <human>") +
                                    "` first." + holder_text});
    return store_error(person.error().text());
  }
  if (!profile_id) return held;

  auto hold = profile_hold(config_dir, *profile_id, *identity_id);
  if (!hold) return store_error(hold.error());
  if (*hold == ProfileHold::held) return held;
  return std::unexpected(StandingApprovalRefusal{
      "not_profile_holder", "identity " + who + " does not hold profile " + std::string(*profile_id) +
                                ", so nothing recorded for it there would approve a call; nothing was recorded." +
                                holder_text});
}

}  // namespace quillmere::host::identity

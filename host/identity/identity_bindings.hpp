#pragma once
// Lookups between identities and agent profiles: the profiles that act for an
// identity, the token subjects that may act through a profile, and the actor
// (identity) behind a profile. These read both the identity store and the
// profile store.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/file_lock.hpp"
#include "host/identity/identity.hpp"

namespace quillmere::host::identity {

// The sorted, de-duplicated ids of the profiles bound to the identity
// (`Profile::bound_to`) or, with `include_owned_agents` and a human identity,
// to one of the agents it owns (`Identity::owned_by`). Unloadable profiles and
// agents are skipped silently; status and profile kind play no part.
std::expected<std::vector<std::string>, IdentityError> profiles_of_identity(const std::filesystem::path& config_dir,
                                                                            std::string_view identity_id,
                                                                            bool include_owned_agents);

// One profile an identity acts through, with the creation stamp of the
// identity (the human or one of their agents) it is bound to.
struct HeldProfile {
  std::string profile_id;
  std::optional<std::string> identity_stamp;
  bool operator==(const HeldProfile&) const = default;
};
// As `profiles_of_identity`, each profile with its identity's stamp.
std::expected<std::vector<HeldProfile>, IdentityError> held_profiles_of_identity(
    const std::filesystem::path& config_dir, std::string_view identity_id, bool include_owned_agents);

// The trimmed subjects registered for `issuer` by the active identity bound to
// the profile, in list order without repeats. Fails closed: anything that goes
// wrong gives an empty list.
std::vector<std::string> subjects_for_profile(const std::filesystem::path& config_dir, std::string_view profile_id,
                                              std::string_view issuer);

// Who acts through a profile. Every field is optional.
struct ProfileActor {
  std::optional<std::string> profile_id;
  std::optional<std::string> identity_id;
  std::optional<std::string> identity_display_name;
  std::optional<std::string> identity_kind;  // "human" / "agent"
  bool operator==(const ProfileActor&) const = default;
};

// Empty profile id: all absent. Otherwise the profile id; the identity id when
// the profile loads and binds one; the identity's display name when not blank,
// else its id; its kind when it loads. An identity that cannot be loaded gives
// its id as the display name and no kind. A binding to an earlier identity
// of the id, deleted since, gives no identity id (the person there now is not
// the profile's) and the id, so marked, as the display name. Never fails.
ProfileActor actor_for_profile(const std::filesystem::path& config_dir, std::string_view profile_id);

// Whether a person still holds a profile through what they were given on it
// (a pin, a paired phone, a grant): `held` when the profile binds
// `identity_id`, `elsewhere` once it has been reassigned to another identity,
// `unbound` when it binds nobody (or an earlier identity of the id, deleted
// since: `Profile::bound_to`) and `missing` when it does not exist (a
// profile deleted and created again under the same id is not the one they
// were given, and binds nobody or someone else). A release still owed counts
// as made (`profiles/.owed-release-<id>.json`): `missing` for everyone once
// the profile was deleted, `elsewhere` for the previous owner it names. A
// profile, or record, that cannot be read answers the failure's text.
enum class ProfileHold { held, elsewhere, unbound, missing };
std::expected<ProfileHold, std::string> profile_hold(const std::filesystem::path& config_dir,
                                                     std::string_view profile_id, std::string_view identity_id);

// Who a standing approval recorded now for a person (a learned policy, a
// quiet window armed `--identity`) would approve for: the gate matches it
// against the identity a profile acts for (`actor_for_profile`), so one
// recorded for an identity that does not exist, an agent owned by nobody, or
// a person who does not hold the profile it is scoped to approves nothing,
// and the command that records it must not say it was armed.
//
// Checks that the profile, when one is named, exists; and that `identity_id`,
// when one is named, exists and loads (an agent with its owner) and holds
// the profile (`profile_hold`). Held, the profiles' and the identities' locks are kept
// until the value is dropped: the record is written under them, so that a
// reassignment or a delete of the profile or the person, which release what
// the person held under the same locks, comes wholly before the check or
// wholly after the write. Each lock is waited for `kHolderLockWait` at most.
struct StandingApprovalHolder {
  std::optional<file_lock::FileLock> profiles_lock;
  std::optional<file_lock::FileLock> identities_lock;
};
struct StandingApprovalRefusal {
  // `not_profile_holder` (the identity cannot hold it, or holds another
  // profile), `unknown_profile` (no such profile), `identity_store_error`
  // (a store or a lock could not be used).
  std::string error_class;
  // Who holds the profile, and the command line that would work.
  std::string text;
};
inline constexpr std::chrono::milliseconds kHolderLockWait{5000};
// `command_for(holder)` gives the words of the same command recorded for
// `holder` (after the program's name); the refusal prints it through
// `program_command`.
std::expected<StandingApprovalHolder, StandingApprovalRefusal> hold_for_standing_approval(
    const std::filesystem::path& config_dir, std::optional<std::string_view> identity_id,
    std::optional<std::string_view> profile_id, const std::function<std::string(std::string_view holder)>& command_for);

}  // namespace quillmere::host::identity

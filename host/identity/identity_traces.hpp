#pragma once
// What an identity leaves beside its file: its sign-in record, its bundled
// token, the tokens the OAuth server issued to it and its paired phones. Every
// path that creates an identity (through `create_identity`), and `identity
// delete`, clears them through `clear_identity_traces`, so that a later
// identity of the same id inherits no password, passkey, bearer or device of
// an earlier one.
#include <boost/json/object.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/identity/identity.hpp"

namespace quillmere::host::profile {
class ProfileStore;
}

namespace quillmere::host::identity {

// Revokes every token the OAuth server issued to `id` and voids its pending
// codes; best effort. The store is started when its file is missing; nothing
// is created when the OAuth server never ran in this configuration.
void revoke_issued_tokens(const std::filesystem::path& config_dir, std::string_view id);

// Revokes every paired phone of `id`, as `approval devices revoke` does for
// one. Nothing is created when no device was ever paired. The failure's text
// when the phones could not be revoked.
std::optional<std::string> revoke_identity_devices(const std::filesystem::path& config_dir, std::string_view id);

// Clears the sign-in record, the bundled token, the issued tokens, the paired
// phones of `id` and what they held (their learned policies, the quiet
// windows armed for them, their phones' session grants, and the requests
// waiting on the profiles bound to them, withdrawn), best effort. Run by
// `identity delete` and, for an id whose file is gone, before the id is
// created again: a delete stopped half-way leaves nothing to the next holder.
// The keychain is asked about the bundled token only when `ask_keychain` is
// set or the token's marker is there. The failure's text when the paired
// phones, or what the person held, could not be ended (the caller warns).
std::optional<std::string> clear_identity_traces(const std::filesystem::path& config_dir, std::string_view id,
                                                 bool ask_keychain);

// Ends every approval-overlay setting `id` loosened through the user plane,
// on every profile (a deleted person's standing approvals go with them); what
// could not be ended is warned of on `err`.
void end_person_loosenings(const std::filesystem::path& config_dir, std::string_view id, std::ostream& err);

// Marks every agent owned by `id` whose record has no owner stamp (given
// before stamps existed) as owned by this identity, stamped `stamp`. Run by
// `identity delete` before the file goes (with the owner stamped first), so
// that a human created again under the id owns none of them. Under the
// identities' lock; the first failure.
std::expected<void, IdentityError> seal_owned_agents(const IdentityStore& store, std::string_view id,
                                                    const std::optional<std::string>& stamp);

// Marks every profile bound to `id` whose binding has no creation stamp (one
// written by hand, or before stamps) as bound to this identity: with its
// stamp, or, for an identity without one, a stamp no identity has. Run by
// `identity delete` before the file goes, so that an identity created again
// under the id holds none of them until it is given them. The failure's
// text; nothing is changed without the profiles' lock.
std::optional<std::string> seal_profile_bindings(const std::filesystem::path& config_dir, std::string_view id,
                                                 const std::optional<std::string>& stamp);

// What a reassigned profile took away from the people who held it before.
struct ProfileRelease {
  std::vector<std::string> unpinned;  // identities whose remote profile pin was cleared
  std::vector<std::string> devices;   // paired phones revoked
  std::size_t grants = 0;             // session grants of those people's phones revoked
  std::size_t quiet_windows = 0;      // quiet windows of those people on the profile cleared
  std::size_t learned_policies = 0;   // learned policies of those people on the profile removed
  std::vector<std::string> loosenings;  // settings those people loosened with their phone, ended
  std::size_t requests = 0;           // waiting requests withdrawn (a deleted profile's)
  struct Failure {
    std::string store;  // the member of the release it concerns: "unpinned", "devices", ...
    std::string reason;
  };
  std::vector<Failure> failures;  // what could not be released, one per store
  // Adds what an earlier pass released; `later`'s failures are what still
  // stands, so only they are kept.
  static ProfileRelease combined(ProfileRelease earlier, ProfileRelease later);
  bool empty() const {
    return unpinned.empty() && devices.empty() && grants == 0 && quiet_windows == 0 && learned_policies == 0 &&
           loosenings.empty() && requests == 0;
  }
};

// Takes the profile away from everyone but `owner`, its identity now (an
// empty `owner`, for a deleted profile, takes it away from everyone): the
// pins of other identities on it (their sign-ins reached it through them),
// the phones of other people bound to it and the session grants those phones
// armed, the quiet windows and learned policies bound to another person on
// it, and the settings of its approval overlay another person loosened
// through the user plane (put back as they stood). What the operator armed or
// set for the profile as a whole, and phones paired by the operator, stay. Each store is released on its own, so a
// failure of one leaves the others released; nothing is created.
ProfileRelease release_profile(const std::filesystem::path& config_dir, std::string_view profile_id,
                               std::string_view owner);
// The same taking the profile away from everyone but the people in `kept`
// (the owner and the one it is being given to, while a reassignment is not
// yet saved).
ProfileRelease release_profile_keeping(const std::filesystem::path& config_dir, std::string_view profile_id,
                                       const std::vector<std::string>& kept);

// `release_profile` for whoever holds the profile once the profiles' lock is
// taken (`owner_if_unbound` when it binds nobody then, or is gone), run under
// that lock: of two changes of the profile at once, neither releases what the
// other's owner holds. A whole release settles any owed release of the
// profile; a lock that cannot be taken releases nothing (a failure). Each store that could not be released is warned of on
// `err` ("Warning: profile <shown_id> was not released from <whose> (...)").
ProfileRelease release_profile_for_its_owner(const profile::ProfileStore& profiles,
                                             const std::filesystem::path& config_dir, std::string_view profile_id,
                                             std::string_view owner_if_unbound, std::string_view shown_id,
                                             std::string_view whose, std::ostream& err);

// How long a command that changes whom a profile belongs to (a reassignment,
// a delete) waits for each lock it takes, as `connect` waits for a client
// folder's; and what it says on `err` once it has waited a second.
inline constexpr std::chrono::milliseconds kChangeLockWait{5000};
std::function<void(const std::filesystem::path&)> lock_wait_notice(std::ostream& err);

// A reassignment owes its previous owner a release from its save until the
// release after it: a run killed in between would otherwise leave everything
// of theirs on the profile, to come back whole should the profile be given
// back to them. The record of that debt is `profiles/.owed-release-<id>.json`
// (written atomically, owner-only), naming the previous owner; write it under
// the profiles' lock before the save.
// A delete owes a release to everyone who held the profile, from the removal
// of its file until the release after it: the record written before the
// removal names no person but the profile's deletion, and a profile created
// again under the id settles it (releases everyone) before its file is
// written.
std::filesystem::path owed_release_path(const profile::ProfileStore& profiles, std::string_view profile_id);
std::filesystem::path owed_release_path(const std::filesystem::path& profiles_dir, std::string_view profile_id);
std::expected<void, std::string> record_owed_release(const profile::ProfileStore& profiles,
                                                     std::string_view profile_id, std::string_view person);
std::expected<void, std::string> record_owed_release_of_everyone(const profile::ProfileStore& profiles,
                                                                 std::string_view profile_id);
void clear_owed_release(const profile::ProfileStore& profiles, std::string_view profile_id);
// What a record says is owed: everyone (the profile was deleted) or one
// previous owner.
struct OwedRelease {
  bool everyone = false;
  std::string person;
};
// Why a record cannot be used, and what to do, after its path.
std::string owed_record_unusable(std::string_view profile_id, std::string_view why);
// The profile's record, nothing when there is none (or it names nobody: torn
// by hand). A record that cannot be read (not a regular file, over 4 KiB,
// unreadable) is the text saying so, naming it and what to do.
std::expected<std::optional<OwedRelease>, std::string> read_owed_release(const std::filesystem::path& profiles_dir,
                                                                         std::string_view profile_id);
// What the record owes at use, given whom the profile binds now (`owner`): a
// record naming that owner owes nothing (the run that wrote it ended before
// its save, and the profile stayed theirs), as `complete_owed_release` judges
// it. Every check at use asks this.
std::expected<std::optional<OwedRelease>, std::string> owed_release_at_use(const std::filesystem::path& profiles_dir,
                                                                           std::string_view profile_id,
                                                                           const std::optional<std::string>& owner);
// Whether a release of the profile is owed `person` (named, or everyone's
// after a delete): what they hold there is refused at use until it is made.
// An unreadable record owes it to everyone.
bool release_owed_to(const std::filesystem::path& profiles_dir, std::string_view profile_id, std::string_view person);
// The profiles whose owed-release record owes someone (not its owner now),
// sorted; and, for one, who is owed
// the release and the command that makes it (or why the record cannot be
// read), for the health report.
std::vector<std::string> profiles_owing_a_release(const std::filesystem::path& profiles_dir);
std::string owed_release_summary(const std::filesystem::path& profiles_dir, std::string_view profile_id);
// Under the profiles' lock, before any other change of the profile: releases
// the person an earlier, unfinished reassignment owed a release (whoever the
// profile is now given to, that person included), or everyone when the
// profile was deleted, and removes the record. Nothing is released, and the
// record goes, when that person still owns the profile (`owner_now`: the run
// ended before its save) or the deleted profile's file is still there (the
// delete ended before its removal). A failed release keeps the record for
// the next run.
ProfileRelease complete_owed_release(const profile::ProfileStore& profiles, const std::filesystem::path& config_dir,
                                     std::string_view profile_id, const std::optional<std::string>& owner_now);

// The `released` member of a command's JSON: what was released, and under
// `not_released` each store that could not be, with why.
boost::json::object release_json(const ProfileRelease& released);
// The lines a command prints for the release, each indented by two spaces;
// `whose` names the people released ("a previous owner").
std::vector<std::string> release_lines(const ProfileRelease& released, std::string_view whose);

// `identity delete`: a person written before stamps is stamped, the profiles
// bound to them are sealed as theirs (`seal_profile_bindings`), the file is
// removed, and their traces cleared (`clear_identity_traces`, whose value it
// is). A run stopped after the seal leaves the person whole; one stopped
// after the removal has the next creation of the id clear the traces. A seal
// that fails deletes nothing.
std::expected<std::optional<std::string>, IdentityError> delete_identity(const IdentityStore& store,
                                                                         const std::filesystem::path& config_dir,
                                                                         std::string_view id);

// Creates the identity `id` as `IdentityStore::create` does, having first
// cleared what an earlier identity of that id left when its file was removed
// by hand (not by `delete`), so that nothing of the earlier person is ever
// live for the new one. The store's lock is held from the look for the file to
// the write, so a delete of another process cannot run in between; a caller
// must not hold it. AlreadyExists, with nothing cleared, when the file is
// there. The value is what `clear_identity_traces` returned.
std::expected<std::optional<std::string>, IdentityError> create_identity(const IdentityStore& store,
                                                                         const std::filesystem::path& config_dir,
                                                                         std::string_view id, const Identity& identity);

}  // namespace quillmere::host::identity

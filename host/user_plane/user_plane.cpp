/*
 * Turns the caller's identity id into the profile a handler may work on, or into the refusal it
 * answers with, and supplies the code texts and key sorting used in answers. The profile lookup
 * opens the identity store, loads the record, takes its pin and then checks who holds that
 * profile; the first step to fail decides the status. Load failures go through one mapping, so the
 * early check of the caller's record and the later lookup agree on what is a 404 and what is a
 * 503. Nothing is kept between calls: each lookup opens the store again.
 */
#include "host/user_plane/user_plane.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "common/log.hpp"
#include "host/identity/identity.hpp"
#include "host/identity/identity_bindings.hpp"

namespace quillmere::host::user_plane {

namespace json = boost::json;

namespace {
constexpr std::string_view kLogTarget = "quillmere_host::user_plane";
}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a code is added. The return after it serves only a value outside the listed cases.
std::string_view code_text(ErrorCode code) {
  switch (code) {
    case ErrorCode::unavailable: return "unavailable";
    case ErrorCode::store_unavailable: return "store_unavailable";
    case ErrorCode::identity_not_found: return "identity_not_found";
    case ErrorCode::no_profile: return "no_profile";
    case ErrorCode::invalid_display_name: return "invalid_display_name";
    case ErrorCode::invalid_email: return "invalid_email";
    case ErrorCode::bio_too_long: return "bio_too_long";
    case ErrorCode::invalid_avatar: return "invalid_avatar";
    case ErrorCode::avatar_too_large: return "avatar_too_large";
    case ErrorCode::avatar_too_small: return "avatar_too_small";
    case ErrorCode::avatar_format: return "avatar_format";
    case ErrorCode::no_avatar: return "no_avatar";
    case ErrorCode::avatar_path: return "avatar_path";
    case ErrorCode::not_enrolled: return "not_enrolled";
    case ErrorCode::bad_password: return "bad_password";
    case ErrorCode::weak_password: return "weak_password";
    case ErrorCode::empty_patch: return "empty_patch";
    case ErrorCode::invalid_action_key: return "invalid_action_key";
    case ErrorCode::invalid_remote_write: return "invalid_remote_write";
    case ErrorCode::ceremony_required: return "ceremony_required";
    case ErrorCode::ceremony_expired: return "ceremony_expired";
    case ErrorCode::device_not_found: return "device_not_found";
    case ErrorCode::device_revoked: return "device_revoked";
    case ErrorCode::device_profile_mismatch: return "device_profile_mismatch";
    case ErrorCode::device_identity_mismatch: return "device_identity_mismatch";
    case ErrorCode::ceremony_invalid: return "ceremony_invalid";
    case ErrorCode::baseline_conflict: return "baseline_conflict";
    case ErrorCode::not_owner: return "not_owner";
    case ErrorCode::profile_not_found: return "profile_not_found";
    case ErrorCode::plugin_not_on_profile: return "plugin_not_on_profile";
    case ErrorCode::invalid_plugin_id: return "invalid_plugin_id";
    case ErrorCode::invalid_key: return "invalid_key";
    case ErrorCode::invalid_tool: return "invalid_tool";
    case ErrorCode::policy_not_found: return "policy_not_found";
    case ErrorCode::connect_recipe: return "connect_recipe";
  }
  return "unavailable";
}

// Recurses through arrays and rebuilds each object from a sorted list of its members. Array items
// keep their order, since only member names are sorted, and a scalar comes back unchanged.
json::value sorted_keys(json::value value) {
  if (auto* array = value.if_array()) {
    for (auto& item : *array) item = sorted_keys(std::move(item));
    return value;
  }
  auto* object = value.if_object();
  if (!object) return value;
  std::vector<std::pair<std::string, json::value>> members;
  members.reserve(object->size());
  for (auto& m : *object) members.emplace_back(std::string(m.key()), sorted_keys(std::move(m.value())));
  // std::string compares bytes as unsigned values, so upper case goes before lower case: members
  // b, a, B come out as B, a, b.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::object out;
  out.reserve(members.size());
  // A Boost.JSON object keeps insertion order, so inserting in sorted order is what orders the
  // serialized text.
  for (auto& [k, v] : members) out.emplace(k, std::move(v));
  return out;
}

// An id refused as an invalid slug gets the same 404 as an absent record. Other kinds fall through
// to the log line and the 503, so a new error kind is treated as server trouble until it is listed
// here.
UserPlaneError identity_load_refusal(const identity::IdentityError& error) {
  using Kind = identity::IdentityError::Kind;
  if (error.kind == Kind::NotFound || error.kind == Kind::InvalidSlug)
    return UserPlaneError{404, ErrorCode::identity_not_found, error.text()};
  common::log::error(kLogTarget, "user plane: the caller's identity record cannot be read (wire 503 store_unavailable)",
                     {{"path", error.path.string()}, {"error", error.text()}});
  return UserPlaneError{503, ErrorCode::store_unavailable,
                        "the gateway cannot read your identity record; see its log"};
}

std::optional<UserPlaneError> caller_record_refusal(const std::filesystem::path& config_dir,
                                                    std::string_view identity_id) {
  auto store = identity::IdentityStore::open(config_dir);
  if (!store) return std::nullopt;
  auto loaded = store->load(identity_id);
  if (loaded) return std::nullopt;
  UserPlaneError refusal = identity_load_refusal(loaded.error());
  // Tests the mapped code, not the error kind, so the mapping stays the one place that decides
  // which load failures count as an unreadable record.
  if (refusal.code != ErrorCode::store_unavailable) return std::nullopt;
  return refusal;
}

std::expected<std::string, UserPlaneError> require_pinned_profile(const std::filesystem::path& config_dir,
                                                                  std::string_view identity_id) {
  // Opening the store refuses a cloud-synced directory and tightens it to 0700.
  auto store = identity::IdentityStore::open(config_dir);
  if (!store) return std::unexpected(UserPlaneError::unavailable(store.error().text()));
  auto loaded = store->load(identity_id);
  if (!loaded) return std::unexpected(identity_load_refusal(loaded.error()));
  auto pinned = loaded->remote_profile_id();
  if (!pinned) return std::unexpected(UserPlaneError{403, ErrorCode::no_profile, std::string(kNoProfileMessage)});
  // A pin left on a profile that has since been reassigned to someone else,
  // or deleted (and perhaps created again), reaches nothing: its previous
  // owner's sign-ins must not read or change it.
  auto hold = identity::profile_hold(config_dir, *pinned, identity_id);
  // Failing to find out who holds the profile is a 503, kept apart from the holds below, which are
  // definite answers about the profile.
  if (!hold) return std::unexpected(UserPlaneError::unavailable(hold.error()));
  if (*hold == identity::ProfileHold::elsewhere)
    return std::unexpected(UserPlaneError{403, ErrorCode::no_profile, std::string(kReassignedProfileMessage)});
  if (*hold == identity::ProfileHold::unbound)
    return std::unexpected(UserPlaneError{403, ErrorCode::no_profile, std::string(kUnboundProfileMessage)});
  if (*hold == identity::ProfileHold::missing)
    return std::unexpected(UserPlaneError{404, ErrorCode::profile_not_found, "pinned profile " + *pinned + " does not exist"});
  // Reached when the hold is none of the three refused above. A new ProfileHold value would be let
  // through here unless it gets its own check.
  return std::move(*pinned);
}

}  // namespace quillmere::host::user_plane

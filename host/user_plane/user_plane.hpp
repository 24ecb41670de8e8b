#pragma once
// The user plane's common layer: the error every handler returns, the
// handlers' result types, the JSON helpers they answer with, and the pinned
// profile lookup most of them start from.
//
// Handlers are plain blocking functions of (configuration directory, the
// signed-in identity id, [path parameter], [body]); the gateway's router
// (host/gateway/user_routes.hpp) authenticates, parses and runs them on its
// blocking pool. No HTTP library is seen here.
//
// The user plane is the gateway's self-service API `/v1/user/*` for people
// signed in through its built-in OAuth server, with a token of the user-plane
// resource (the gateway's audience without `/mcp`, plus `/user`). The router
// authenticates the bearer (a failure charges the `oauth:user_fail` bucket),
// answers the session probe and device enrollment itself, and routes the rest
// by method and normalised path through one table. Every body is read by the
// one strict reader of bodies.hpp. The handlers (account, posture, devices,
// plugins, policies) answer a JSON value or a `UserPlaneError` (status, code,
// message; the code is the error class). They change only the files of their
// owners: the identity file and `identities/avatars/` (written whole by
// atomic_file), the local sign-in record, the approval overlay
// (compare-and-swap under `approval/.overlays.lock`), the mobile approval
// store, plugin configuration and learned policies. A credential write stops
// that profile's gateway worker, so the next request starts one that reads
// the new values.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace quillmere::host::identity {
struct IdentityError;
}

namespace quillmere::host::user_plane {

// Every code a user-plane handler answers with. The code's text is also the
// error class.
enum class ErrorCode {
  unavailable,
  store_unavailable,
  identity_not_found,
  no_profile,
  // account
  invalid_display_name,
  invalid_email,
  bio_too_long,
  invalid_avatar,
  avatar_too_large,
  avatar_too_small,
  avatar_format,
  no_avatar,
  avatar_path,
  not_enrolled,
  bad_password,
  weak_password,
  // approval posture
  empty_patch,
  invalid_action_key,
  invalid_remote_write,
  ceremony_required,
  ceremony_expired,
  device_not_found,
  device_revoked,
  device_profile_mismatch,
  device_identity_mismatch,
  ceremony_invalid,
  baseline_conflict,
  // devices
  not_owner,
  // plugins and credentials
  profile_not_found,
  plugin_not_on_profile,
  invalid_plugin_id,
  invalid_key,
  // policies, activity and the connect recipe
  invalid_tool,
  policy_not_found,
  connect_recipe,
};
inline constexpr int kErrorCodeCount = static_cast<int>(ErrorCode::connect_recipe) + 1;

// The lower-case snake_case text of a code ("no_profile").
std::string_view code_text(ErrorCode code);

struct UserPlaneError {
  std::uint16_t status = 503;
  ErrorCode code = ErrorCode::unavailable;
  std::string message;

  std::string_view code_name() const { return code_text(code); }
  std::string_view class_name() const { return code_text(code); }

  // 503 `unavailable`: a store could not be opened, read or written.
  static UserPlaneError unavailable(std::string message) { return {503, ErrorCode::unavailable, std::move(message)}; }
  bool operator==(const UserPlaneError&) const = default;
};

// A handler's answer document, written compactly by the router.
using JsonResult = std::expected<boost::json::value, UserPlaneError>;

// The refusal for the caller's identity record as the store's `load` failed
// it: absent is 404 `identity_not_found`; a record that is there but cannot
// be read (not a regular file, unreadable, empty, invalid) is the server's
// trouble, 503 `store_unavailable`, whose body names no path (the path and
// the cause go to the log).
UserPlaneError identity_load_refusal(const identity::IdentityError& error);

// The caller's identity record checked once, before any route runs: a record
// that is there but cannot be read refuses every route with 503
// `store_unavailable`, so that no route changes or shows anything for a person
// whose record (disabled flag, pinned profile) is not known. An absent record,
// or a store that cannot be opened, gives nothing: each route answers as it
// does for that.
std::optional<UserPlaneError> caller_record_refusal(const std::filesystem::path& config_dir,
                                                    std::string_view identity_id);

// The avatar picture and its content type ("image/png" or "image/jpeg").
struct AvatarBytes {
  std::string bytes;
  std::string content_type;
};

// The value with every object's members put in ascending byte order of their
// names, at every depth (for answers built by key).
boost::json::value sorted_keys(boost::json::value value);

// The identity's pinned profile id, trimmed. Refusals: 503 `unavailable`
// when the identities directory lies in a cloud-synced folder (the store's
// text); 404 `identity_not_found` when the identity cannot be loaded; 403
// `no_profile` when it pins none or its pinned profile now binds another
// identity or none; 404 `profile_not_found` when the pinned profile does not exist
// (503 `unavailable` when it cannot be read). The
// directory is tightened to 0700.
std::expected<std::string, UserPlaneError> require_pinned_profile(const std::filesystem::path& config_dir,
                                                                  std::string_view identity_id);

inline constexpr std::string_view kNoProfileMessage =
    "identity has no pinned remote_profile_id; admin must assign a composition profile";
inline constexpr std::string_view kReassignedProfileMessage =
    "pinned profile is bound to another identity; admin must assign a composition profile";
inline constexpr std::string_view kUnboundProfileMessage =
    "pinned profile is bound to no identity; admin must assign a composition profile";

}  // namespace quillmere::host::user_plane

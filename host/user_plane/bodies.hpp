#pragma once
// The request bodies of the user plane and their one reader.
//
// Every body is read the same way: strict JSON (a member repeated anywhere in
// the document is refused), an object whose unknown members are skipped, or
// in its place an array of the field values in declaration order; a missing
// required member, a value of the wrong type or anything but white space
// after the document is refused. Optional fields take null as absent unless
// noted. A refusal is answered 400 `invalid_body` by the router; the
// reader's text is never shown.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::host::user_plane {

// PATCH /v1/user/me. An absent field leaves the stored value unchanged.
struct PatchMeBody {
  std::optional<std::string> display_name;
  std::optional<std::string> primary_email;
  std::optional<std::string> locale;
  std::optional<std::string> timezone;
  std::optional<std::string> bio;
  std::optional<std::string> avatar_b64;
};

// POST /v1/user/me/password. Both passwords are wiped when released.
struct ChangePasswordBody {
  std::string current_password;
  std::string new_password;
  ChangePasswordBody() = default;
  ChangePasswordBody(const ChangePasswordBody&) = delete;
  ChangePasswordBody& operator=(const ChangePasswordBody&) = delete;
  ChangePasswordBody(ChangePasswordBody&&) = default;
  ChangePasswordBody& operator=(ChangePasswordBody&&) = default;
  ~ChangePasswordBody();
};

// PUT /v1/user/posture. `actions` maps each action key as sent (ascending
// byte order) to its new gated flag, or to nothing to remove the rule; null
// in place of the `actions` object itself is refused.
struct PatchPostureBody {
  std::optional<std::map<std::string, std::optional<bool>>> actions;
  std::optional<bool> allow_desktop_for_intense;
  std::optional<std::string> remote_write;
  std::optional<std::string> device_id;
  std::optional<std::int64_t> signed_at;
  std::optional<std::string> signature;
};

// PUT /v1/user/plugins/{plugin_id}/credentials. `credentials` must be an
// object of strings; `merge` is false when absent (null refused). Values are
// secrets: wiped when released, never copied.
struct PutCredentialsBody {
  std::map<std::string, std::string> credentials;
  bool merge = false;
  PutCredentialsBody() = default;
  PutCredentialsBody(const PutCredentialsBody&) = delete;
  PutCredentialsBody& operator=(const PutCredentialsBody&) = delete;
  PutCredentialsBody(PutCredentialsBody&&) = default;
  PutCredentialsBody& operator=(PutCredentialsBody&&) = default;
  ~PutCredentialsBody();
};

// POST /v1/user/policies/remember.
struct RememberToolBody {
  std::string plugin;
  std::string action;
  std::optional<std::string> label;
  std::optional<std::string> source_nonce;
};

// Nothing when the bytes are not a readable body of the record.
std::optional<PatchMeBody> parse_patch_me_body(std::string_view bytes);
std::optional<ChangePasswordBody> parse_change_password_body(std::string_view bytes);
std::optional<PatchPostureBody> parse_patch_posture_body(std::string_view bytes);
// The parsed document and every copy of a value are wiped before return.
std::optional<PutCredentialsBody> parse_put_credentials_body(std::string_view bytes);
std::optional<RememberToolBody> parse_remember_tool_body(std::string_view bytes);

}  // namespace quillmere::host::user_plane

// The account handlers: the identity file's person fields and avatar, and the
// local sign-in record's password, TOTP secret and passkey.
#include "host/user_plane/account.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/json.hpp>

#include "common/file.hpp"
#include "common/text.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/atomic_file.hpp"
#include "host/identity/identity.hpp"
#include "host/identity/identity_traces.hpp"
#include "host/local_oauth/accounts.hpp"
#include "host/local_oauth/passkeys.hpp"
#include "host/local_oauth/password.hpp"

namespace quillmere::host::user_plane {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace lo = local_oauth;

namespace {

// Reads and changes one identity's account from two sources under `config_dir`: the identity file
// with the person fields, and a local sign-in record that may not exist. Nothing is kept between
// calls; each handler loads what it needs afresh. `get_me` joins both sources into a `MeView`,
// which `patch_me` uses for its answer and `get_avatar` uses to find the picture. The two handlers
// that load, check and then write, `patch_me` and `change_password`, take the identity store's
// lock before loading. Errors from the stores are turned into a `UserPlaneError` here, so callers
// see a status, a code and a message.
constexpr std::size_t kMaxAvatarBytes = 204800;
// Both avatar limits are inclusive and apply to the decoded picture: 32 and 204800 bytes pass, 31
// and 204801 are refused.
constexpr std::size_t kMinAvatarBytes = 32;
// Counted in code points after trimming, so 2000 two-byte letters fit although they take 4000
// bytes.
constexpr std::size_t kMaxBioChars = 2000;
constexpr std::string_view kNotEnrolledMessage = "local auth not enrolled";

UserPlaneError refuse(std::uint16_t status, ErrorCode code, std::string_view message) {
  return UserPlaneError{status, code, std::string(message)};
}

// Counts the bytes that do not have the form 10xxxxxx, which is one per character in UTF-8. "é" is
// C3 A9: C3 counts, A9 is a continuation byte and does not, giving 1. The text is assumed to be
// UTF-8 already; malformed input is counted, not reported.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::expected<identity::IdentityStore, UserPlaneError> open_identities(const fs::path& config_dir) {
  // Refuses a cloud-synced directory; tightens an existing one to 0700.
  auto store = identity::IdentityStore::open(config_dir);
  if (!store) return std::unexpected(UserPlaneError::unavailable(store.error().text()));
  return std::move(*store);
}

// A failed load is not flattened to "unavailable" as the other store errors are:
// `identity_load_refusal` picks the answer from the kind of failure.
std::expected<identity::Identity, UserPlaneError> load_identity(const identity::IdentityStore& store,
                                                                std::string_view identity_id) {
  auto loaded = store.load(identity_id);
  if (!loaded) return std::unexpected(identity_load_refusal(loaded.error()));
  return std::move(*loaded);
}

// The picture's bytes from its base64 text: the standard alphabet with
// padding, the URL-safe one without, the URL-safe one with padding.
std::optional<std::string> decode_avatar(std::string_view text) {
  namespace ms = approval::mobile_store;
  // The two flags are the URL-safe alphabet and the padding. The first form that decodes wins, so
  // text valid in several forms needs no marker from the client. Unpadded text containing "+" or
  // "/" fits none of the three and ends as nothing.
  if (auto b = ms::base64_decode_strict(text, false, true)) return b;
  if (auto b = ms::base64_decode_strict(text, true, false)) return b;
  return ms::base64_decode_strict(text, true, true);
}

// Writes the picture whole or not at all: a failed write leaves the file an
// earlier upload wrote (which `avatar_rel` may still name) as it was.
std::expected<std::string, UserPlaneError> store_avatar(const fs::path& config_dir, std::string_view identity_id,
                                                        std::string_view b64) {
  // Surrounding white space is dropped first because the strict decoder is given the text as it
  // stands.
  auto bytes = decode_avatar(common::trim_unicode_ws(b64));
  if (!bytes) return std::unexpected(refuse(400, ErrorCode::invalid_avatar, "avatar_b64 is not valid base64"));
  // The size is taken after decoding, so the limit is on the picture: 204800 bytes arrive as
  // 273068 characters of padded base64.
  if (bytes->size() > kMaxAvatarBytes)
    return std::unexpected(refuse(400, ErrorCode::avatar_too_large, "avatar max 200 KiB"));
  if (bytes->size() < kMinAvatarBytes)
    return std::unexpected(refuse(400, ErrorCode::avatar_too_small, "avatar payload too small"));
  std::string_view extension;
  // The type comes from the leading bytes, not from anything the client says. The extension chosen
  // here is what `get_avatar` later turns back into the content type, so a new format has to be
  // added in both places.
  if (bytes->starts_with("\x89PNG"))
    extension = "png";
  else if (bytes->starts_with("\xFF\xD8\xFF"))
    extension = "jpg";
  else
    return std::unexpected(refuse(400, ErrorCode::avatar_format, "avatar must be PNG or JPEG"));

  const fs::path dir = config_dir / "identities" / "avatars";
  std::error_code ec;
  // `mkdir` below makes one level only, so "identities" has to exist before it. A directory left
  // by an earlier upload gives EEXIST, which counts as success.
  common::create_private_dirs(dir.parent_path(), ec);
  if (ec) return std::unexpected(UserPlaneError::unavailable(ec.message()));
  // Private from its creation: the pictures are per person.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(UserPlaneError::unavailable(std::strerror(errno)));

  // For identity "abc" and a PNG this is "abc.png". `get_avatar` rebuilds the same name to decide
  // whether a stored path belongs to the identity, so the two must change together.
  const std::string name = std::string(identity_id) + "." + std::string(extension);
  if (auto written = atomic_file::write_atomic(dir / name, *bytes); !written)
    return std::unexpected(UserPlaneError::unavailable(written.error().text()));
  // A replaced file keeps its bits; the picture must end up 0600.
  fs::permissions(dir / name, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  // The path is relative to "identities", not to `config_dir`; `get_avatar` puts that directory
  // back in front.
  return "avatars/" + name;
}

// "Quillmere:<account>" with ASCII letters, digits and "-._~" kept and every
// other byte as %XX.
std::string percent_encode(std::string_view text) {
  // The loop variable is an unsigned char so that bytes from 0x80 up give indexes 8 to 15 here; a
  // signed char could give a negative one. "Quillmere:a@b" becomes "Quillmere%3Aa%40b".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// A JSON object keeps insertion order, so the extra key goes before or after "ok" by comparison,
// leaving the keys sorted: "totp_enrolled" follows "ok". An empty key gives just {"ok":true} and
// `value` is ignored.
JsonResult ok_with(std::string_view key, bool value) {
  json::object o;
  if (!key.empty() && key < "ok") o[key] = value;
  o["ok"] = true;
  if (!key.empty() && key > "ok") o[key] = value;
  return o;
}

}  // namespace

json::value me_json(const MeView& me) {
  json::object o;
  o["identity_id"] = me.identity_id;
  // A missing name is written as null rather than left out, and so is a missing `profile_id`;
  // clients can rely on both keys being there.
  o["display_name"] = me.display_name ? json::value(*me.display_name) : json::value(nullptr);
  o["kind"] = me.kind;
  o["primary_email"] = me.primary_email;
  o["avatar_rel"] = me.avatar_rel;
  o["locale"] = me.locale;
  o["timezone"] = me.timezone;
  o["profile_id"] = me.profile_id ? json::value(*me.profile_id) : json::value(nullptr);
  json::object auth;
  auth["has_password"] = me.has_password;
  auth["must_change_password"] = me.must_change_password;
  auth["totp_enrolled"] = me.totp_enrolled;
  auth["passkey_enrolled"] = me.passkey_enrolled;
  // Derived here, not stored: either factor is enough, so a passkey without TOTP gives true.
  auth["has_2fa"] = me.totp_enrolled || me.passkey_enrolled;
  o["auth"] = std::move(auth);
  o["approval_method"] = "enrolled_devices";
  return o;
}

std::expected<MeView, UserPlaneError> get_me(const fs::path& config_dir, std::string_view identity_id) {
  auto store = open_identities(config_dir);
  if (!store) return std::unexpected(store.error());
  auto ident = load_identity(*store, identity_id);
  if (!ident) return std::unexpected(ident.error());
  // There are two levels to check: the outer one is a failure to read, the inner one is whether
  // the identity has a sign-in record at all.
  auto user = lo::load_local_user(config_dir, identity_id);
  if (!user) return std::unexpected(UserPlaneError::unavailable(user.error().text()));

  MeView me;
  me.identity_id = std::string(identity_id);
  me.display_name = ident->display_name;
  me.kind = std::string(identity::to_string(ident->kind));
  me.primary_email = ident->person.primary_email;
  me.avatar_rel = ident->person.avatar_rel;
  me.locale = ident->person.locale;
  me.timezone = ident->person.timezone;
  me.profile_id = ident->remote_profile_id();
  // No sign-in record is not an error: the four sign-in facts keep their false defaults and the
  // rest of the view is still answered.
  if (*user) {
    const lo::LocalAuthUser& u = **user;
    // A record may exist with an empty hash, which counts as having no password. `change_password`
    // reads an empty hash the same way.
    me.has_password = !u.password_hash.empty();
    me.must_change_password = u.must_change_password;
    me.totp_enrolled = u.totp_secret.has_value();
    me.passkey_enrolled = u.passkey.has_value();
  }
  return me;
}

JsonResult patch_me(const fs::path& config_dir, std::string_view identity_id, const PatchMeBody& body) {
  auto store = open_identities(config_dir);
  if (!store) return std::unexpected(store.error());
  // The identity store's write lock, held from the read to the write, so
  // that a change made meanwhile by a command is not undone.
  auto lock = store->lock();
  if (!lock) return std::unexpected(UserPlaneError::unavailable(lock.error().text()));
  auto ident = load_identity(*store, identity_id);
  if (!ident) return std::unexpected(ident.error());

  // An absent field leaves the stored value alone. The edits go to the copy in `ident`, so a
  // refusal in any later check leaves the identity file unchanged. The length is taken after
  // trimming: " A " is one character and is refused.
  if (body.display_name) {
    const std::string_view name = common::trim_unicode_ws(*body.display_name);
    if (code_points(name) < 2)
      return std::unexpected(
          refuse(400, ErrorCode::invalid_display_name, "display_name must be at least 2 characters"));
    ident->display_name = std::string(name);
  }
  if (body.primary_email) {
    const std::string_view email = common::trim_unicode_ws(*body.primary_email);
    // An empty address is accepted and clears the stored one. Otherwise it needs an "@" and no
    // space: "a@b" passes, "a b@c" does not.
    if (!email.empty() && (email.find('@') == std::string_view::npos || email.find(' ') != std::string_view::npos))
      return std::unexpected(refuse(400, ErrorCode::invalid_email, "primary_email is not a valid email"));
    ident->person.primary_email = std::string(email);
  }
  // Locale and timezone are trimmed and stored without further checks; a blank value clears them.
  if (body.locale) ident->person.locale = std::string(common::trim_unicode_ws(*body.locale));
  if (body.timezone) ident->person.timezone = std::string(common::trim_unicode_ws(*body.timezone));
  if (body.bio) {
    const std::string_view bio = common::trim_unicode_ws(*body.bio);
    if (code_points(bio) > kMaxBioChars)
      return std::unexpected(refuse(400, ErrorCode::bio_too_long, "bio max 2000 characters"));
    ident->person.bio = std::string(bio);
  }
  if (body.avatar_b64) {
    // The picture comes last among the fields because storing it writes to disk: a bad name,
    // address or bio is refused before any file is touched. It still precedes `replace`, so the
    // saved `avatar_rel` names a picture already written.
    auto rel = store_avatar(config_dir, identity_id, *body.avatar_b64);
    if (!rel) return std::unexpected(rel.error());
    ident->person.avatar_rel = std::move(*rel);
  }
  if (auto saved = store->replace(identity_id, *ident); !saved)
    return std::unexpected(UserPlaneError::unavailable(saved.error().text()));
  lock->reset();

  // Read back from disk after the lock is released, so the answer carries the sign-in facts too
  // and may already show a later writer's change.
  auto me = get_me(config_dir, identity_id);
  if (!me) return std::unexpected(me.error());
  return me_json(*me);
}

std::expected<AvatarBytes, UserPlaneError> get_avatar(const fs::path& config_dir, std::string_view identity_id) {
  auto me = get_me(config_dir, identity_id);
  if (!me) return std::unexpected(me.error());
  const std::string& rel = me->avatar_rel;
  if (rel.empty()) return std::unexpected(refuse(404, ErrorCode::no_avatar, "no avatar set"));
  const std::string base = "avatars/" + std::string(identity_id);
  // The stored path must equal one of the two names `store_avatar` can produce for this identity.
  // The comparison is on the whole text and comes before the file is opened, so another identity's
  // picture or a path with extra components gets 403.
  if (rel != base + ".png" && rel != base + ".jpg")
    return std::unexpected(refuse(403, ErrorCode::avatar_path, "avatar path not owned"));
  auto bytes = common::read_whole_file(config_dir / "identities" / rel);
  // A path that is set but cannot be read answers with the same status and code as no avatar; only
  // the message differs.
  if (!bytes) return std::unexpected(refuse(404, ErrorCode::no_avatar, "avatar missing"));
  return AvatarBytes{std::move(*bytes), rel.ends_with(".png") ? "image/png" : "image/jpeg"};
}

JsonResult change_password(const fs::path& config_dir, std::string_view identity_id, const ChangePasswordBody& body) {
  // One change at a time, under the identity store's write lock: the current
  // password is checked against the hash as stored once the lock is held,
  // and the new one is written and the old one's tokens ended before the
  // next change looks. Of several changes made at once with the same current
  // password, one succeeds; the others find it no longer current.
  auto store = open_identities(config_dir);
  if (!store) return std::unexpected(store.error());
  auto lock = store->lock();
  if (!lock) return std::unexpected(UserPlaneError::unavailable(lock.error().text()));
  auto user = lo::load_local_user(config_dir, identity_id);
  if (!user) return std::unexpected(UserPlaneError::unavailable(user.error().text()));
  // Without a sign-in record there is no password to change: this handler replaces an existing one
  // and does not set the first.
  if (!*user) return std::unexpected(refuse(404, ErrorCode::not_enrolled, kNotEnrolledMessage));
  // A missing password and a wrong one answer alike.
  if ((*user)->password_hash.empty() || !lo::password::verify_password(body.current_password, (*user)->password_hash))
    return std::unexpected(refuse(403, ErrorCode::bad_password, "current password is incorrect"));
  if (auto set = lo::password::set_password(config_dir, identity_id, body.new_password, false); !set) {
    // A too-short password is recognised by the wording of the error, not by a kind. If
    // `set_password` stops saying "10 characters", that refusal turns into "unavailable" instead
    // of `weak_password`.
    std::string text = set.error().text();
    if (text.find("10 characters") != std::string::npos)
      return std::unexpected(UserPlaneError{400, ErrorCode::weak_password, std::move(text)});
    return std::unexpected(UserPlaneError::unavailable(std::move(text)));
  }
  // As when an administrator sets the password: whoever held the old one
  // keeps no token, and no code issued before the change is exchanged.
  identity::revoke_issued_tokens(config_dir, identity_id);
  return ok_with({}, false);
}

// An identity without a sign-in record gets 404; other failures are reported as unavailable. On
// success the reply states the new value, so the client need not fetch the account again.
JsonResult reset_totp(const fs::path& config_dir, std::string_view identity_id) {
  if (auto cleared = lo::clear_totp_secret(config_dir, identity_id); !cleared) {
    if (cleared.error().kind == lo::LocalOAuthError::Kind::NotEnrolled)
      return std::unexpected(refuse(404, ErrorCode::not_enrolled, kNotEnrolledMessage));
    return std::unexpected(UserPlaneError::unavailable(cleared.error().text()));
  }
  return ok_with("totp_enrolled", false);
}

// Follows the same pattern as `reset_totp`, on the passkey: 404 without a sign-in record,
// otherwise the new state in the reply.
JsonResult clear_passkey(const fs::path& config_dir, std::string_view identity_id) {
  if (auto cleared = lo::clear_passkey(config_dir, identity_id); !cleared) {
    if (cleared.error().kind == lo::LocalOAuthError::Kind::NotEnrolled)
      return std::unexpected(refuse(404, ErrorCode::not_enrolled, kNotEnrolledMessage));
    return std::unexpected(UserPlaneError::unavailable(cleared.error().text()));
  }
  return ok_with("passkey_enrolled", false);
}

JsonResult enroll_totp(const fs::path& config_dir, std::string_view identity_id) {
  auto secret = lo::enroll_totp_secret(config_dir, identity_id);
  if (!secret) {
    // The same condition is 404 in the two handlers that clear a factor but 400 here, where the
    // message tells the user to set a password first.
    if (secret.error().kind == lo::LocalOAuthError::Kind::NotEnrolled)
      return std::unexpected(refuse(400, ErrorCode::not_enrolled, "set a password before enrolling TOTP"));
    return std::unexpected(UserPlaneError::unavailable(secret.error().text()));
  }
  std::string account(identity_id);
  // The login is just the label shown in the authenticator app. If the record cannot be read, or
  // the login is missing or blank, the identity id stands in rather than failing an enrolment that
  // has already produced its secret.
  if (auto user = lo::load_local_user(config_dir, identity_id); user && *user && (*user)->login) {
    const std::string_view login = common::trim_unicode_ws(*(*user)->login);
    if (!login.empty()) account = std::string(login);
  }
  const std::string url = "otpauth://totp/" + percent_encode("Quillmere:" + account) + "?secret=" + *secret +
                          "&issuer=Quillmere&digits=6&period=30";
  json::object o;
  o["account"] = account;
  o["issuer"] = "Quillmere";
  o["ok"] = true;
  o["otpauth_url"] = url;
  // The secret is also given on its own for typing in by hand. `get_me` reports only whether one
  // exists, never its value.
  o["totp_secret"] = *secret;
  return o;
}

}  // namespace quillmere::host::user_plane

// The approval posture of the pinned profile: the overlay as the user plane
// shows it, the change classifier, the patch digest, the loosening ceremony
// and the compare-and-swap write.
#include "host/user_plane/posture.hpp"

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/text.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/approval/overlay.hpp"
#include "host/clock.hpp"

namespace quillmere::host::user_plane {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace ap = approval;

namespace {

constexpr std::string_view kNote = "tighten free; loosen requires device-signed ceremony (POST /v1/user/posture)";
// The allowed distance between the host's clock and `signed_at`. The refusal text in
// verify_ceremony spells the number out and has to change with it.
constexpr std::int64_t kMaxSkewSeconds = 120;

UserPlaneError refuse(std::uint16_t status, ErrorCode code, std::string_view message) {
  return UserPlaneError{status, code, std::string(message)};
}

// Unset fields are shown as null, not as a default, so a reader can tell unset from false or off.
// Each rule becomes an object with a `gated` member, the shape patch_digest uses too.
json::value posture_document(std::string_view identity_id, std::string_view profile_id, const ap::Overlay& overlay) {
  json::object actions;
  for (const auto& [key, gated] : overlay.actions) actions[key] = json::object{{"gated", gated}};
  json::object view;
  view["actions"] = std::move(actions);
  view["allow_desktop_for_intense"] =
      overlay.allow_desktop_for_intense ? json::value(*overlay.allow_desktop_for_intense) : json::value(nullptr);
  view["corrupt"] = overlay.corrupt;
  view["mode"] = overlay.mode ? json::value(ap::level_name(*overlay.mode)) : json::value(nullptr);
  view["remote_write"] =
      overlay.remote_write ? json::value(ap::remote_write_name(*overlay.remote_write)) : json::value(nullptr);
  json::object doc;
  doc["identity_id"] = identity_id;
  doc["note"] = kNote;
  doc["overlay"] = std::move(view);
  doc["profile_id"] = profile_id;
  return sorted_keys(std::move(doc));
}

// The key as Rust's debug form writes a text: in double quotes, with
// quotation marks, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, do not turn negative where char
  // is signed; they would then fall under the 0x20 test instead of passing through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

enum class ChangeClass { none, tighten, loosen };

std::string_view class_name(ChangeClass c) {
  switch (c) {
    case ChangeClass::none: return "none";
    case ChangeClass::tighten: return "tighten";
    case ChangeClass::loosen: return "loosen";
  }
  return "none";
}

// Judges the two overlays field by field, collecting both directions before it decides. `mode` is
// not compared; the patch body has no field for it.
ChangeClass classify(const ap::Overlay& old_view, const ap::Overlay& new_view) {
  bool tighten = false;
  bool loosen = false;
  for (const auto& [key, gated] : new_view.actions) {
    auto it = old_view.actions.find(key);
    // Empty for a key the old overlay lacks, and so unequal to either flag: a new rule with gated
    // true tightens, and a new one with gated false loosens.
    const std::optional<bool> before = it == old_view.actions.end() ? std::nullopt : std::optional<bool>(it->second);
    if (before == gated) continue;
    (gated ? tighten : loosen) = true;
  }
  // Finds the rules that are gone, which the loop above cannot see. Dropping a gated rule loosens,
  // and dropping an ungated one tightens.
  for (const auto& [key, gated] : old_view.actions)
    if (!new_view.actions.contains(key)) (gated ? loosen : tighten) = true;
  const auto& od = old_view.allow_desktop_for_intense;
  const auto& nd = new_view.allow_desktop_for_intense;
  // An optional equals a plain value only when it is set. Going from unset to false therefore
  // counts as no change, while unset to true loosens just as false to true does.
  if (nd == false && od == true) tighten = true;
  if (nd == true && od != true) loosen = true;
  const auto& orw = old_view.remote_write;
  const auto& nrw = new_view.remote_write;
  // The same pattern: propose loosens from off and from unset, while off tightens only from
  // propose.
  if (nrw == ap::RemoteWrite::off && orw == ap::RemoteWrite::propose) tighten = true;
  if (nrw == ap::RemoteWrite::propose && orw != ap::RemoteWrite::propose) loosen = true;
  // One loosening outweighs any number of tightenings: a patch that gates one action and ungates
  // another needs the ceremony as a whole.
  return loosen ? ChangeClass::loosen : tighten ? ChangeClass::tighten : ChangeClass::none;
}

// SHA-256 of the compact, key-sorted JSON of the requested change.
std::string patch_digest(const std::map<std::string, std::optional<bool>>& actions,
                         std::optional<bool> allow_desktop, std::optional<std::string_view> remote_write) {
  json::object a;
  // Removing a rule is written as null, which gives another digest than setting it to ungated.
  for (const auto& [key, gated] : actions) a[key] = gated ? json::value(json::object{{"gated", *gated}}) : nullptr;
  // Unset fields go in as null and are not left out. Ungating only x:y is hashed as
  // {"actions":{"x:y":{"gated":false}},"allow_desktop_for_intense":null,"remote_write":null}, and
  // a signing device has to arrive at the same digest.
  json::object o;
  o["actions"] = std::move(a);
  o["allow_desktop_for_intense"] = allow_desktop ? json::value(*allow_desktop) : json::value(nullptr);
  o["remote_write"] = remote_write ? json::value(*remote_write) : json::value(nullptr);
  return common::canonical::sha256_hex(json::serialize(sorted_keys(std::move(o))));
}

// The loosening ceremony, in its fixed order of checks.
std::expected<std::string, UserPlaneError> verify_ceremony(const fs::path& config_dir, std::string_view identity_id,
                                                           std::string_view profile_id, const PatchPostureBody& body,
                                                           std::string_view digest) {
  namespace ms = ap::mobile_store;
  // Trimmed once for both the lookup and the signed text, so the device signs its id without
  // surrounding white space. The checks that need only the body and the clock come before the
  // store is opened.
  const std::string_view device_id = body.device_id ? common::trim_unicode_ws(*body.device_id) : std::string_view();
  if (device_id.empty())
    return std::unexpected(refuse(403, ErrorCode::ceremony_required,
                                  "this change loosens approval posture; sign with an enrolled device"));
  if (!body.signed_at)
    return std::unexpected(refuse(403, ErrorCode::ceremony_required, "signed_at required for loosening ceremony"));
  const std::string_view signature = body.signature ? common::trim_unicode_ws(*body.signature) : std::string_view();
  if (signature.empty())
    return std::unexpected(refuse(403, ErrorCode::ceremony_required, "signature required for loosening ceremony"));
  // In 128 bits: no signed_at can overflow the difference.
  const __int128 skew = static_cast<__int128>(clock::unix_now()) - static_cast<__int128>(*body.signed_at);
  // Both ends are included, and a device clock running ahead is allowed for: with the host at
  // 1000, a `signed_at` from 880 to 1120 passes.
  if (skew > kMaxSkewSeconds || skew < -kMaxSkewSeconds)
    return std::unexpected(refuse(403, ErrorCode::ceremony_expired, "posture ceremony signed_at skew exceeds 120s"));
  auto store = ms::open(config_dir);
  if (!store) return std::unexpected(UserPlaneError::unavailable(store.error().text()));
  auto device = ms::find_device(*store, device_id);
  if (!device) return std::unexpected(UserPlaneError::unavailable(device.error().text()));
  // Three outcomes are told apart: the store failed, the store has no such device, or the record
  // is there.
  if (!*device) return std::unexpected(refuse(404, ErrorCode::device_not_found, "device not found"));
  const ms::DeviceRecord& d = **device;
  if (d.revoked_at) return std::unexpected(refuse(403, ErrorCode::device_revoked, "device is revoked"));
  if (d.profile_id != profile_id)
    return std::unexpected(
        refuse(403, ErrorCode::device_profile_mismatch, "device is not enrolled on this account profile"));
  // Applies only to a device with an identity recorded; one without is held to the profile match
  // above and the signature below.
  if (d.identity_id && *d.identity_id != identity_id)
    return std::unexpected(
        refuse(403, ErrorCode::device_identity_mismatch, "device is not bound to this identity"));
  // Rebuilt from the host's own identity, profile and digest, so a signature made for another
  // person, another profile or a different change does not verify.
  const std::string text = posture_loosen_payload(identity_id, profile_id, device_id, *body.signed_at, digest);
  if (!ms::verify_es256(d.public_key_spki_b64, text, signature))
    return std::unexpected(
        refuse(403, ErrorCode::ceremony_invalid, "device signature did not verify for posture loosen ceremony"));
  return std::string(device_id);
}

}  // namespace

// Six lines joined by single newlines with none at the end: the version tag, identity, profile,
// device, `signed_at` in decimal and the patch digest. The signature covers these exact bytes, so
// changing their order, separators or tag makes the signatures of existing devices fail.
std::string posture_loosen_payload(std::string_view identity_id, std::string_view profile_id,
                                   std::string_view device_id, std::int64_t signed_at, std::string_view patch_digest) {
  std::string out = "quillmere-posture-loosen-v1";
  for (std::string_view line : {identity_id, profile_id, device_id}) (out += '\n') += line;
  (out += '\n') += std::to_string(signed_at);
  (out += '\n') += patch_digest;
  return out;
}

JsonResult get_posture(const fs::path& config_dir, std::string_view identity_id) {
  auto profile = require_pinned_profile(config_dir, identity_id);
  if (!profile) return std::unexpected(profile.error());
  return posture_document(identity_id, *profile, ap::load_overlay_in_force(config_dir, *profile));
}

JsonResult put_posture(const fs::path& config_dir, std::string_view identity_id, const PatchPostureBody& body) {
  auto profile = require_pinned_profile(config_dir, identity_id);
  if (!profile) return std::unexpected(profile.error());
  const ap::Overlay baseline = ap::load_overlay_in_force(config_dir, *profile);
  // Handed to the write at the end, which uses it to notice that the overlay file has changed.
  const auto baseline_digest = ap::overlay_file_digest(config_dir, *profile);

  // An empty `actions` object asks for nothing, but an entry with null in it does, being a
  // removal. Ceremony fields alone do not make a patch.
  if ((!body.actions || body.actions->empty()) && !body.allow_desktop_for_intense && !body.remote_write)
    return std::unexpected(refuse(400, ErrorCode::empty_patch,
                                  "provide actions and/or allow_desktop_for_intense and/or remote_write"));
  ap::OverlayEdit edit;
  // What this edit loosens is the person's own standing approval: it ends
  // with their hold on the profile (a reassignment, a delete).
  edit.person = std::string(identity_id);
  if (body.actions) {
    for (const auto& [sent, gated] : *body.actions) {
      // The command line's rule of an action key, on the key as it is stored.
      const std::string key(common::trim_unicode_ws(sent));
      if (auto why = ap::action_key_refusal(key))
        return std::unexpected(UserPlaneError{400, ErrorCode::invalid_action_key,
                                              "action key must be plugin:action; " +
                                                  debug_quoted(std::string_view(key).substr(0, 160)) + " " + *why});
      // Sent keys that trim alike share one entry, and the later in byte order wins: of " a:b" and
      // "a:b" it is the second, as a space sorts before letters. An empty flag is kept, since it
      // means removal.
      edit.actions[key] = gated;
    }
  }
  if (body.allow_desktop_for_intense)
    edit.allow_desktop_for_intense = ap::FieldEdit<bool>::set(*body.allow_desktop_for_intense);
  std::optional<std::string_view> remote_write;
  if (body.remote_write) {
    // The digest covers this trimmed text, so " off" is signed as "off". The view points into
    // `body`, which outlives its use.
    remote_write = common::trim_unicode_ws(*body.remote_write);
    auto parsed = ap::parse_remote_write(*remote_write);
    if (!parsed)
      return std::unexpected(refuse(400, ErrorCode::invalid_remote_write, "remote_write must be off or propose"));
    edit.remote_write = ap::FieldEdit<ap::RemoteWrite>::set(*parsed);
  }

  // A corrupt overlay is judged as an empty one.
  const ap::Overlay before = baseline.corrupt ? ap::Overlay{} : baseline;
  // Classified by the result, not by the fields sent: sending a flag again that already stands is
  // no change and asks for no signature.
  const ChangeClass change = classify(before, ap::apply_overlay_edit(baseline, edit));
  // Taken over the trimmed keys of the edit, not the keys as sent. It is computed for every class
  // of change because the answer returns it.
  const std::string digest = patch_digest(edit.actions, body.allow_desktop_for_intense, remote_write);

  std::optional<std::string> ceremony_device;
  // Changes that tighten or alter nothing skip the ceremony, and any ceremony fields sent with
  // them are not looked at.
  if (change == ChangeClass::loosen) {
    auto device = verify_ceremony(config_dir, identity_id, *profile, body, digest);
    if (!device) return std::unexpected(device.error());
    ceremony_device = std::move(*device);
  }

  if (auto written = ap::write_profile_overlay(config_dir, *profile, edit, baseline_digest); !written) {
    const std::string& text = written.error();
    // A conflict is recognised only by these words in the writer's error text; if the wording
    // there changes, the 409 turns into an unavailable error.
    if (text.find("changed since") != std::string::npos)
      return std::unexpected(UserPlaneError{409, ErrorCode::baseline_conflict, text});
    return std::unexpected(UserPlaneError::unavailable(text));
  }

  // Read again after the write, so the answer shows the overlay now in force and not the one
  // computed above. An error here is returned although the write has been made.
  auto after = get_posture(config_dir, identity_id);
  if (!after) return std::unexpected(after.error());
  json::object result;
  result["ceremony_device"] = ceremony_device ? json::value(*ceremony_device) : json::value(nullptr);
  result["change_class"] = class_name(change);
  result["ok"] = true;
  result["patch_digest"] = digest;
  result["posture"] = std::move(*after);
  result["profile_id"] = *profile;
  return result;
}

}  // namespace quillmere::host::user_plane

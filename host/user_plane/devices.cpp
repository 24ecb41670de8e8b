// The signed-in identity's approval devices, through the mobile approval store.
#include "host/user_plane/devices.hpp"

#include <boost/json.hpp>

#include "common/text.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/approval/payload.hpp"
#include "host/approval/push_nudge.hpp"
#include "host/clock.hpp"

namespace quillmere::host::user_plane {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace ms = approval::mobile_store;

namespace {

// Goes into the request's expiry, which the nudge thread also gets: a test sent at Unix second
// 1000 expires at 1090.
constexpr std::int64_t kSmokeLifetimeSeconds = 90;
constexpr std::string_view kSmokeNote =
    "Pending is profile-scoped: first device to decide clears it for all devices on this account.";

UserPlaneError refuse(std::uint16_t status, ErrorCode code, std::string_view message) {
  return UserPlaneError{status, code, std::string(message)};
}

// A device with no identity recorded belongs to nobody here: it is left out of the list, and
// deleting or testing it is answered 403.
bool owned_by(const ms::DeviceRecord& device, std::string_view identity_id) {
  return device.identity_id && *device.identity_id == identity_id;
}

json::value opt_text(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

// The store and the caller's own device of that id.
struct Found {
  ms::MobileStore store;
  ms::DeviceRecord device;
};
// The gate that delete and smoke test share. A store failure is answered as unavailable, an id the
// store does not know as 404, a device of another identity as 403. A revoked device still passes,
// so the caller decides what revocation means for it.
std::expected<Found, UserPlaneError> find_own_device(const fs::path& config_dir, std::string_view identity_id,
                                                     std::string_view device_id) {
  auto store = ms::open(config_dir);
  if (!store) return std::unexpected(UserPlaneError::unavailable(store.error().text()));
  auto device = ms::find_device(*store, device_id);
  if (!device) return std::unexpected(UserPlaneError::unavailable(device.error().text()));
  if (!*device) return std::unexpected(refuse(404, ErrorCode::device_not_found, "unknown device"));
  if (!owned_by(**device, identity_id))
    return std::unexpected(refuse(403, ErrorCode::not_owner, "device does not belong to this identity"));
  // The inner dereference opens the expected, the outer one the optional, both checked above. The
  // store moves out with the device so that the caller goes on with the one the device was looked
  // up in.
  return Found{std::move(*store), std::move(**device)};
}

}  // namespace

JsonResult list_devices(const fs::path& config_dir, std::string_view identity_id) {
  auto store = ms::open(config_dir);
  if (!store) return std::unexpected(UserPlaneError::unavailable(store.error().text()));
  auto devices = ms::load_devices(*store);
  if (!devices) return std::unexpected(UserPlaneError::unavailable(devices.error().text()));
  json::array items;
  for (const auto& d : *devices) {
    // Skipped without an error, so an identity with no live device gets an empty `items`, not a
    // refusal.
    if (!owned_by(d, identity_id) || d.revoked_at) continue;
    json::object item;
    // boost::json keeps members in the order they are added, and these go in by ascending name; a
    // new member belongs at its place in that order.
    item["created_at"] = d.created_at;
    item["device_id"] = d.device_id;
    item["enclave_backed"] = d.enclave_backed;
    item["enrollment_assurance"] = opt_text(d.enrollment_assurance);
    item["label"] = d.label;
    item["platform"] = opt_text(d.platform);
    item["profile_id"] = d.profile_id;
    items.push_back(std::move(item));
  }
  json::object o;
  o["approval_method"] = "enrolled_devices";
  o["items"] = std::move(items);
  return o;
}

JsonResult delete_device(const fs::path& config_dir, std::string_view identity_id, std::string_view device_id) {
  // Revoked devices pass this lookup, so a repeated delete is answered like the first as long as
  // the store call succeeds.
  auto found = find_own_device(config_dir, identity_id, device_id);
  if (!found) return std::unexpected(found.error());
  // An already revoked device keeps its first `revoked_at`.
  if (auto revoked = ms::revoke_device(found->store, device_id); !revoked)
    return std::unexpected(UserPlaneError::unavailable(revoked.error().text()));
  json::object o;
  o["device_id"] = device_id;
  o["ok"] = true;
  o["revoked"] = true;
  return o;
}

JsonResult device_smoke_test(const fs::path& config_dir, std::string_view identity_id, std::string_view device_id) {
  auto found = find_own_device(config_dir, identity_id, device_id);
  if (!found) return std::unexpected(found.error());
  const ms::DeviceRecord& device = found->device;
  // Needed here because find_own_device lets revoked devices through.
  if (device.revoked_at)
    return std::unexpected(refuse(400, ErrorCode::device_revoked, "device is revoked; re-enroll before testing"));
  // A phone whose profile has gone to another person writes nothing there.
  if (auto why = ms::inactive_owner(found->store, device))
    return std::unexpected(refuse(400, ErrorCode::device_revoked, *why + "; re-enroll before testing"));

  std::string profile_id;
  // A record with a blank profile falls back to the identity's pinned profile, which can itself be
  // refused. Only the test trims; a stored id is used as it stands.
  if (!common::trim_unicode_ws(device.profile_id).empty()) {
    profile_id = device.profile_id;
  } else {
    auto pinned = require_pinned_profile(config_dir, identity_id);
    if (!pinned) return std::unexpected(pinned.error());
    profile_id = std::move(*pinned);
  }

  // The 16 bytes become 32 lower-case hex digits, high half first: 0xA7 gives "a7". If no random
  // bytes can be had, the test is refused and nothing is written.
  auto random = ms::random_bytes(16);
  if (!random) return std::unexpected(UserPlaneError::unavailable("rng unavailable for smoke nonce"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string nonce;
  for (unsigned char b : *random) {
    nonce += kHex[b >> 4];
    nonce += kHex[b & 0xF];
  }
  const std::int64_t expires_at = static_cast<std::int64_t>(clock::unix_now()) + kSmokeLifetimeSeconds;
  // A blank label gives way to the device id, so the summary and the answer still name the device.
  const std::string label =
      common::trim_unicode_ws(device.label).empty() ? std::string(device_id) : device.label;

  approval::payload::RenderPayload payload;
  payload.nonce = nonce;
  payload.plugin = "quillmere";
  payload.action = "approval_smoke_test";
  payload.risk_class = "WRITE";
  // The target is named in the text alone: nothing set in the payload or envelope limits the
  // request to that device, hence the words about the other devices.
  payload.summary = "SMOKE TEST - not a real action. Target device: " + label + " (" + std::string(device_id) +
                    "). Approve on that device to verify delivery; deny to cancel. Other enrolled devices on this "
                    "account also see this request; the first verdict clears it for everyone.";
  payload.params_preview = "(smoke test - no parameters)";
  // The digest of an empty object, in keeping with a test that carries no parameters.
  payload.params_hash = approval::payload::canonical_digest(json::object());
  payload.expires_at = expires_at;
  payload.profile_id = profile_id;
  payload.identity_id = std::string(identity_id);
  payload.identity_kind = "human";

  ms::PendingEnvelope envelope;
  envelope.schema_version = 2;
  // Takes the first 12 of the nonce's 32 digits, which is 6 of its 16 random bytes.
  envelope.request_id = "apr_smoke_" + nonce.substr(0, 12);
  envelope.status = "pending";
  envelope.profile_id = profile_id;
  envelope.host_instance = found->store.host_instance;
  envelope.created_at = clock::now_rfc3339();
  envelope.profile_incarnation = ms::profile_stamp_now(found->store, envelope.profile_id);
  // Hashed once every payload field is set and before the payload is moved into the envelope. A
  // field changed later would no longer match the hash, and hashing after the move would read a
  // moved-from object.
  envelope.payload_hash = approval::payload::payload_hash(payload);
  envelope.payload = std::move(payload);
  if (auto written = ms::write_pending_request(found->store, envelope); !written)
    return std::unexpected(UserPlaneError::unavailable("write pending: " + written.error().text()));
  // Started only after the write succeeded, so no nudge goes out for a request that could not be
  // stored.
  approval::push_nudge::spawn_nudge_thread(config_dir, profile_id, envelope.request_id, envelope.host_instance,
                                           expires_at);

  json::object o;
  o["device_id"] = device_id;
  o["device_label"] = label;
  o["expires_at"] = expires_at;
  o["note"] = kSmokeNote;
  o["ok"] = true;
  o["payload_hash"] = envelope.payload_hash;
  o["profile_id"] = profile_id;
  o["request_id"] = envelope.request_id;
  return o;
}

}  // namespace quillmere::host::user_plane

// The device registry `devices.json` and the device bearer tokens, kept only
// as hashes in `tokens.json`.
#include <sys/stat.h>

#include <boost/json.hpp>

#include "common/file.hpp"
#include "common/json_pretty.hpp"
#include "common/text.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/atomic_file.hpp"
#include "host/clock.hpp"
#include "host/identity/identity.hpp"
#include "host/identity/identity_bindings.hpp"

namespace quillmere::host::approval::mobile_store {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::record::Fields;
using common::record::Node;
using common::record::RecordError;
using common::record::UnknownKeys;

namespace {

// Turns one element of the `devices` array into a record. It stops at the first missing or
// mistyped field and returns that error, which load_list then turns into a failure of the whole
// load.
std::expected<DeviceRecord, RecordError> device_from_node(const Node& node) {
  // A new field must be added to this key list, to the reads below and to device_record_object. A
  // key that is only in the file is not kept in DeviceRecord, so the next save_devices drops it.
  auto f = Fields::open(node,
                        {"device_id", "profile_id", "label", "public_key_spki_b64", "enclave_backed", "created_at",
                         "revoked_at", "push_token", "apns_env", "push_registered_at", "role", "identity_id",
                         "enrollment_assurance", "platform"},
                        UnknownKeys::Skip, "struct DeviceRecord");
  if (!f) return std::unexpected(f.error());
  DeviceRecord d;
  // Each key is paired with the address of the member it fills, so one loop reads all the required
  // strings. A record that lacks one of them is refused rather than filled with an empty string.
  for (auto [key, out] : {std::pair{"device_id", &d.device_id}, std::pair{"profile_id", &d.profile_id},
                          std::pair{"label", &d.label}, std::pair{"public_key_spki_b64", &d.public_key_spki_b64}}) {
    auto v = f->req_string(key);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  auto eb = f->req_bool("enclave_backed");
  if (!eb) return std::unexpected(eb.error());
  d.enclave_backed = *eb;
  auto ca = f->req_string("created_at");
  if (!ca) return std::unexpected(ca.error());
  d.created_at = std::move(*ca);
  for (auto [key, out] :
       {std::pair{"revoked_at", &d.revoked_at}, std::pair{"push_token", &d.push_token},
        std::pair{"apns_env", &d.apns_env}, std::pair{"push_registered_at", &d.push_registered_at},
        std::pair{"role", &d.role}, std::pair{"identity_id", &d.identity_id},
        std::pair{"enrollment_assurance", &d.enrollment_assurance}, std::pair{"platform", &d.platform}}) {
    auto v = detail::opt_string_or_null(*f, key);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  return d;
}

std::expected<TokenRecord, RecordError> token_from_node(const Node& node) {
  auto f = Fields::open(node, {"token_hash", "device_id", "profile_id", "expires_at_unix"}, UnknownKeys::Skip,
                        "struct TokenRecord");
  if (!f) return std::unexpected(f.error());
  TokenRecord t;
  for (auto [key, out] : {std::pair{"token_hash", &t.token_hash}, std::pair{"device_id", &t.device_id},
                          std::pair{"profile_id", &t.profile_id}}) {
    auto v = f->req_string(key);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  // The whole signed 64-bit range is accepted. A zero or negative expiry still loads and simply
  // counts as expired when it is compared with the current time.
  auto exp = f->req_int("expires_at_unix", INT64_MIN, INT64_MAX, "i64");
  if (!exp) return std::unexpected(exp.error());
  t.expires_at_unix = *exp;
  return t;
}

// Reads a list file: missing or empty is no records; anything unreadable as
// the root object with its array is InvalidData with the reader's message.
template <typename T, typename Parse>
std::expected<std::vector<T>, IoError> load_list(const fs::path& path, std::string_view member,
                                                 std::string_view what, Parse parse) {
  // The file is looked for before it is read, so that a store where nothing has been saved yet
  // gives an empty list and not a read error.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::vector<T>{};
  auto bytes = common::read_whole_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  // Zero bytes must be caught here, because the parser below would refuse them as invalid JSON.
  if (bytes->empty()) return std::vector<T>{};
  if (!common::is_valid_utf8(*bytes)) return std::unexpected(invalid_data("stream did not contain valid UTF-8"));
  auto root = common::record::parse_json(*bytes);
  if (!root) return std::unexpected(invalid_data(root.error().text()));
  auto f = Fields::open(*root, {member}, UnknownKeys::Skip, what);
  if (!f) return std::unexpected(invalid_data(f.error().text()));
  // Two failures are told apart: the outer one is a `member` that cannot be read as an array, the
  // inner one a `member` that is absent. So a file holding just `{}` is refused, while an empty
  // file or `{"devices": []}` gives no records.
  auto arr = f->opt_array(member);
  if (!arr) return std::unexpected(invalid_data(arr.error().text()));
  if (!*arr) return std::unexpected(invalid_data(f->missing(member).text()));
  std::vector<T> out;
  out.reserve((*arr)->items.size());
  for (const Node& item : (*arr)->items) {
    auto r = parse(item);
    // One bad record fails the whole load. Skipping it instead would lose it for good, since the
    // callers that change a list write back everything they loaded.
    if (!r) return std::unexpected(invalid_data(r.error().text()));
    out.push_back(std::move(*r));
  }
  return out;
}

// Replaces the whole file with `items` under the key that load_list requires. It takes no lock
// itself. Readers such as find_device and lookup_token take none either, so they depend on the
// write being atomic to see either the old list or the new one.
std::expected<void, IoError> save_list(const fs::path& path, std::string_view member, json::array items) {
  json::object root;
  root[member] = std::move(items);
  return atomic_file::write_atomic(path, common::to_pretty_json(root));
}

// The keys must match those token_from_node requires, or the next load fails. Only the hash is
// written; the token itself leaves register_device in IssuedToken and is not stored.
json::object token_object(const TokenRecord& t) {
  json::object o;
  o["token_hash"] = t.token_hash;
  o["device_id"] = t.device_id;
  o["profile_id"] = t.profile_id;
  o["expires_at_unix"] = t.expires_at_unix;
  return o;
}

// Signed, to match expires_at_unix: comparing it with an unsigned clock value would turn a
// negative expiry into a huge one.
std::int64_t now_secs() { return static_cast<std::int64_t>(clock::unix_now()); }

}  // namespace

// ---- devices ------------------------------------------------------------------------------------

std::expected<std::vector<DeviceRecord>, IoError> load_devices(const MobileStore& store) {
  return load_list<DeviceRecord>(store.root / "devices.json", "devices", "struct DevicesFile", device_from_node);
}

// `devices` must be the complete list, as any record left out is gone from the file. A caller that
// changes records should hold lock_registry from its load to this save, as the functions below do,
// or a change made by another process in between is overwritten.
std::expected<void, IoError> save_devices(const MobileStore& store, const std::vector<DeviceRecord>& devices) {
  json::array items;
  for (const auto& d : devices) items.push_back(device_record_object(d));
  return save_list(store.root / "devices.json", "devices", std::move(items));
}

// An unknown id is an empty optional, while an error means that the registry could not be read.
// Revoked devices are found too, so the caller has to look at revoked_at.
std::expected<std::optional<DeviceRecord>, IoError> find_device(const MobileStore& store, std::string_view id) {
  auto devices = load_devices(store);
  if (!devices) return std::unexpected(devices.error());
  for (auto& d : *devices)
    if (d.device_id == id) return std::optional<DeviceRecord>(std::move(d));
  return std::optional<DeviceRecord>{};
}

json::object device_record_object(const DeviceRecord& d) {
  json::object o;
  o["device_id"] = d.device_id;
  o["profile_id"] = d.profile_id;
  o["label"] = d.label;
  o["public_key_spki_b64"] = d.public_key_spki_b64;
  o["enclave_backed"] = d.enclave_backed;
  o["created_at"] = d.created_at;
  // An unset field is left out of the object instead of being written as null.
  const auto opt = [&](const char* k, const std::optional<std::string>& v) {
    if (v) o[k] = *v;
  };
  opt("revoked_at", d.revoked_at);
  opt("push_token", d.push_token);
  opt("apns_env", d.apns_env);
  opt("push_registered_at", d.push_registered_at);
  opt("role", d.role);
  opt("identity_id", d.identity_id);
  opt("enrollment_assurance", d.enrollment_assurance);
  opt("platform", d.platform);
  return o;
}

// ---- tokens --------------------------------------------------------------------------------------

std::expected<std::vector<TokenRecord>, IoError> load_tokens(const MobileStore& store) {
  return load_list<TokenRecord>(store.root / "tokens.json", "tokens", "struct TokensFile", token_from_node);
}

std::expected<void, IoError> save_tokens(const MobileStore& store, const std::vector<TokenRecord>& tokens) {
  json::array items;
  for (const auto& t : tokens) items.push_back(token_object(t));
  return save_list(store.root / "tokens.json", "tokens", std::move(items));
}

// Adds the device and issues its first token, in one hold of the registry lock. The returned
// IssuedToken is the only place where the token can be read, as the file keeps its hash alone.
std::expected<IssuedToken, IoError> register_device(const MobileStore& store, const DeviceRecord& record) {
  // The token's bytes come first: without them nothing may be written, and a
  // device registered without a token would be stranded.
  auto bytes = random_bytes(32);
  if (!bytes) return std::unexpected(bytes.error());

  // Held until the function returns, so the duplicate check, the count and both file updates see
  // no change from another holder of the lock.
  auto lock = lock_registry(store);
  if (!lock) return std::unexpected(lock.error());
  auto devices = load_devices(store);
  if (!devices) return std::unexpected(devices.error());
  std::size_t active = 0;
  for (const auto& d : *devices) {
    // Revoked records are compared as well, so the id of a revoked device cannot be registered
    // again.
    if (d.device_id == record.device_id) return std::unexpected(already_exists("device_id already registered"));
    // Only unrevoked devices of the same identity count. With a limit of 3, an identity with 3
    // unrevoked and 2 revoked devices reaches 3 and is refused; after one more revocation it
    // reaches 2 and may enroll. A record without an identity_id is not limited.
    if (record.identity_id && !d.revoked_at && d.identity_id == record.identity_id) ++active;
  }
  if (record.identity_id && active >= kMaxActiveDevicesPerIdentity)
    return std::unexpected(quota_exceeded("identity has " + std::to_string(kMaxActiveDevicesPerIdentity) +
                                          " active devices; revoke one before enrolling another"));
  devices->push_back(record);
  if (auto saved = save_devices(store, *devices); !saved) return std::unexpected(saved.error());

  IssuedToken issued;
  issued.token = base64url_encode(*bytes);
  // The hash is taken over the encoded text, not over the 32 raw bytes, because lookup_token
  // hashes the text the phone presents. Changing one side alone would make every new token
  // unknown.
  const std::string hash = sha256_hex(issued.token);
  auto tokens = load_tokens(store);
  if (!tokens) return std::unexpected(tokens.error());
  const std::int64_t now = now_secs();
  // Expired tokens are cleared out at each registration. The test is the exact opposite of the one
  // in lookup_token: a token expiring at 1000 is valid at 999 and removed at 1000.
  std::erase_if(*tokens, [&](const TokenRecord& t) { return t.expires_at_unix <= now; });
  issued.expires_at_unix = now + kDeviceTokenLifetimeSecs;
  // The fields are filled by position, and the first three are all text, so reordering them in
  // TokenRecord would swap values here without a compile error.
  tokens->push_back({hash, record.device_id, record.profile_id, issued.expires_at_unix});
  if (auto saved = save_tokens(store, *tokens); !saved) return std::unexpected(saved.error());
  return issued;
}

// False means that the id is unknown; true means that the device is now revoked, including when it
// already was. The record stays in the file with its revocation time.
std::expected<bool, IoError> revoke_device(const MobileStore& store, std::string_view device_id) {
  auto lock = lock_registry(store);
  if (!lock) return std::unexpected(lock.error());
  auto devices = load_devices(store);
  if (!devices) return std::unexpected(devices.error());
  auto it = std::find_if(devices->begin(), devices->end(),
                         [&](const DeviceRecord& d) { return d.device_id == device_id; });
  if (it == devices->end()) return false;
  // A repeated revocation keeps the time of the first one.
  if (!it->revoked_at) it->revoked_at = clock::now_rfc3339();
  if (auto saved = save_devices(store, *devices); !saved) return std::unexpected(saved.error());
  return true;
}

namespace {

// Under the registry lock: revokes every unrevoked device that `pick` chooses
// and answers their ids in file order; nothing is written when there are none.
template <class Pick>
std::expected<std::vector<std::string>, IoError> revoke_devices_if(const MobileStore& store, Pick pick) {
  auto lock = lock_registry(store);
  if (!lock) return std::unexpected(lock.error());
  auto devices = load_devices(store);
  if (!devices) return std::unexpected(devices.error());
  std::vector<std::string> revoked;
  // Read once, so that all devices revoked in one call carry the same time.
  const std::string now = clock::now_rfc3339();
  for (auto& d : *devices)
    if (!d.revoked_at && pick(d)) {
      d.revoked_at = now;
      revoked.push_back(d.device_id);
    }
  if (revoked.empty()) return revoked;
  if (auto saved = save_devices(store, *devices); !saved) return std::unexpected(saved.error());
  return revoked;
}

}  // namespace

// Counts only the devices this call revoked. With three devices, one of them revoked earlier, the
// answer is 2, and a second call answers 0.
std::expected<std::size_t, IoError> revoke_identity_devices(const MobileStore& store, std::string_view identity_id) {
  auto revoked =
      revoke_devices_if(store, [&](const DeviceRecord& d) { return d.identity_id && *d.identity_id == identity_id; });
  if (!revoked) return std::unexpected(revoked.error());
  return revoked->size();
}

// Devices of the profile that carry no identity_id are left alone, and `kept` is not asked about
// them. `kept` runs while the registry lock is held. If the profile has devices of A and of B and
// `kept` accepts only B, the unrevoked devices of A are revoked and their ids returned.
std::expected<std::vector<std::string>, IoError> revoke_profile_devices_not_of(
    const MobileStore& store, std::string_view profile_id, const std::function<bool(std::string_view)>& kept) {
  return revoke_devices_if(store, [&](const DeviceRecord& d) {
    return d.profile_id == profile_id && d.identity_id && !kept(*d.identity_id);
  });
}

// Returns the reason why the device may not act for its owner, or nullopt when there is no
// objection. Anything that cannot be read counts as a reason, so a failing store refuses the
// device rather than letting it through. The device's own revoked_at is not looked at here.
std::optional<std::string> inactive_owner(const MobileStore& store, const DeviceRecord& device) {
  if (!device.identity_id) return std::nullopt;
  // Relies on the store's root lying directly inside the configuration directory, where the
  // identities and profiles are looked up.
  const fs::path config_dir = store.root.parent_path();
  auto identities = identity::IdentityStore::open(config_dir);
  if (!identities) return "device owner unreadable";
  auto owner = identities->load(*device.identity_id);
  if (!owner) {
    // Only NotFound is reported as a deletion; other load failures say nothing about whether the
    // owner still exists.
    if (owner.error().kind == identity::IdentityError::Kind::NotFound) return "device owner deleted";
    return "device owner unreadable";
  }
  if (!owner->is_active()) return "device owner disabled";
  // A phone paired by the profile's previous owner decides nothing for the
  // person the profile was reassigned to, and reads none of their requests;
  // nor does one whose profile was deleted (and perhaps created again).
  auto hold = identity::profile_hold(config_dir, device.profile_id, *device.identity_id);
  if (!hold) return "device profile unreadable";
  // A ProfileHold value not named in these tests ends in nullopt, so a new value that should stop
  // a device needs its own line here.
  if (*hold == identity::ProfileHold::elsewhere) return "device profile reassigned to another identity";
  if (*hold == identity::ProfileHold::unbound) return "device profile bound to no identity";
  if (*hold == identity::ProfileHold::missing) return "device profile deleted";
  return std::nullopt;
}

// An unknown device_id is an error here, unlike in revoke_device, which answers false.
std::expected<void, IoError> set_push_token(const MobileStore& store, std::string_view device_id,
                                           std::string_view apns_token, std::string_view apns_env) {
  auto lock = lock_registry(store);
  if (!lock) return std::unexpected(lock.error());
  auto devices = load_devices(store);
  if (!devices) return std::unexpected(devices.error());
  auto it = std::find_if(devices->begin(), devices->end(),
                         [&](const DeviceRecord& d) { return d.device_id == device_id; });
  if (it == devices->end()) return std::unexpected(invalid_input("device_id not registered"));
  // The token, its environment and the time are replaced together, so a device has one push
  // registration and the latest call wins.
  it->push_token = std::string(apns_token);
  it->apns_env = std::string(apns_env);
  it->push_registered_at = clock::now_rfc3339();
  return save_devices(store, *devices);
}

// A token that is unknown and one that has expired give the same empty optional; an error means
// that the file could not be read. The answer comes from tokens.json alone, while revocation is
// recorded on the device in devices.json.
std::expected<std::optional<TokenRecord>, IoError> lookup_token(const MobileStore& store,
                                                               std::string_view presented_token) {
  const std::string hash = sha256_hex(presented_token);
  const std::int64_t now = now_secs();
  auto tokens = load_tokens(store);
  if (!tokens) return std::unexpected(tokens.error());
  for (auto& t : *tokens)
    if (t.token_hash == hash && t.expires_at_unix > now) return std::optional<TokenRecord>(std::move(t));
  return std::optional<TokenRecord>{};
}

}  // namespace quillmere::host::approval::mobile_store

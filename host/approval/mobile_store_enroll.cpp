// Device enrollment: a signed-in person's phone proves possession of its key
// and becomes an approval device of the identity's pinned profile.
#include <chrono>
#include <cstdio>

#include <boost/json.hpp>

#include "common/text.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/clock.hpp"
#include "host/identity/identity.hpp"
#include "host/identity/identity_bindings.hpp"
#include "host/local_oauth/mod.hpp"
#include "host/file_lock.hpp"
#include "host/profile/profile.hpp"

namespace quillmere::host::approval::mobile_store {

namespace json = boost::json;
using common::record::Fields;
using common::record::RecordError;
using common::record::UnknownKeys;

namespace {

constexpr std::string_view kMissingKeyOrProof = "public_key_spki_b64 and pop_signature are required";
constexpr std::string_view kNoProfilePin =
    "identity has no remote_profile_id pin; admin must set one before enroll";
constexpr std::string_view kProofInvalid = "proof-of-possession signature invalid";
constexpr std::size_t kMaxDeviceLabelBytes = 128;
// How long an enrolment waits for each lock it takes (a change of profiles,
// identities or phones takes milliseconds).
constexpr std::chrono::milliseconds kLockWait{5000};

EnrollError fail(EnrollError::Kind kind, std::string message = {}) { return EnrollError{kind, std::move(message)}; }

}  // namespace

std::uint16_t EnrollError::status() const {
  switch (kind) {
    case Kind::MissingKeyOrProof:
    case Kind::InvalidLabel: return 400;
    case Kind::ProofInvalid: return 401;
    case Kind::StoreUnavailable: return 500;
    case Kind::NoProfilePin:
    case Kind::IdentityUnusable:
    case Kind::DeviceLimit: return 403;
  }
  return 500;
}

std::string_view EnrollError::class_name() const {
  switch (kind) {
    case Kind::MissingKeyOrProof:
    case Kind::InvalidLabel: return "bad_request";
    case Kind::NoProfilePin:
    case Kind::IdentityUnusable: return "forbidden";
    case Kind::ProofInvalid: return "unauthorized";
    case Kind::StoreUnavailable: return "unavailable";
    case Kind::DeviceLimit: return "device_cap";
  }
  return "unavailable";
}

std::string EnrollError::text() const {
  switch (kind) {
    case Kind::MissingKeyOrProof: return std::string(kMissingKeyOrProof);
    case Kind::NoProfilePin: return std::string(kNoProfilePin);
    case Kind::ProofInvalid: return std::string(kProofInvalid);
    case Kind::InvalidLabel:
    case Kind::IdentityUnusable:
    case Kind::StoreUnavailable:
    case Kind::DeviceLimit: return message;
  }
  return message;
}

std::string enroll_error_message(const EnrollError& error) { return error.text(); }

EnrollError enroll_error_from_registration(const IoError& error) {
  return fail(is_quota_exceeded(error) ? EnrollError::Kind::DeviceLimit : EnrollError::Kind::StoreUnavailable,
              error.text());
}

EnrollError enroll_error_from_store(const IoError& error) {
  return fail(EnrollError::Kind::StoreUnavailable, error.text());
}

std::string_view default_device_label() { return "Enrolled device"; }

std::string enroll_pop_message(std::string_view identity_id, std::string_view public_key_text) {
  std::string msg = "quillmere-enroll-v1\n";
  msg += identity_id;
  msg += '\n';
  msg += common::trim_unicode_ws(public_key_text);
  return msg;
}

std::expected<EnrollBody, RecordError> parse_enroll_body(std::string_view text) {
  auto root = common::record::parse_json(text);
  if (!root) return std::unexpected(root.error());
  auto f = Fields::open(*root,
                        {"public_key_spki_b64", "pop_signature", "device_label", "platform", "step_up",
                         "enclave_backed"},
                        UnknownKeys::Skip, "struct EnrollBody");
  if (!f) return std::unexpected(f.error());
  EnrollBody body;
  auto key = f->req_string("public_key_spki_b64");
  if (!key) return std::unexpected(key.error());
  body.public_key_spki_b64 = std::move(*key);
  auto pop = f->req_string("pop_signature");
  if (!pop) return std::unexpected(pop.error());
  body.pop_signature = std::move(*pop);
  for (auto [name, out] : {std::pair{"device_label", &body.device_label}, std::pair{"platform", &body.platform},
                           std::pair{"step_up", &body.step_up}}) {
    auto v = detail::opt_string_or_null(*f, name);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  auto enclave = f->opt_bool("enclave_backed");
  if (!enclave) return std::unexpected(enclave.error());
  body.enclave_backed = enclave->value_or(false);
  return body;
}

std::expected<EnrollOutcome, EnrollError> enroll_device(const std::filesystem::path& config_dir,
                                                        std::string_view identity_id, const EnrollBody& body,
                                                        std::string_view login_assurance) {
  using Kind = EnrollError::Kind;
  const std::string_view key = common::trim_unicode_ws(body.public_key_spki_b64);
  const std::string_view pop = common::trim_unicode_ws(body.pop_signature);
  if (key.empty() || pop.empty()) return std::unexpected(fail(Kind::MissingKeyOrProof));
  // A label is shown on every listing of phones: checked at the door by the
  // rule of every name from outside.
  if (body.device_label && !common::trim_unicode_ws(*body.device_label).empty())
    if (auto why = common::name_refusal(*body.device_label, kMaxDeviceLabelBytes))
      return std::unexpected(fail(Kind::InvalidLabel, "device_label " + *why));
  // The proof comes before the identity is looked at, so that an unknown
  // caller learns nothing about which identities exist.
  if (!verify_es256(key, enroll_pop_message(identity_id, key), pop))
    return std::unexpected(fail(Kind::ProofInvalid));

  // Every lock below is taken in one order, the profiles' lock, then the
  // identities' lock, then the device registry's, the order a reassignment
  // takes them in; a disable or delete of a person takes the identities' lock
  // for its change and the registry's only after letting it go. So nothing
  // here can wait on a process that waits on it, and every wait is bounded
  // besides: a lock held elsewhere without end makes the enrolment give up,
  // naming that lock, rather than keep the locks it holds (and everyone behind
  // them) waiting too.
  file_lock::BoundedWaits bounded(kLockWait);
  // A pin pairs a phone only on a profile that binds its person: not on one
  // reassigned to someone else, bound to nobody, or that does not exist. The
  // check and the registration below hold the profiles' lock, which a
  // reassignment holds from its read of the profile through its release, so
  // that a phone never registers for an owner the profile has just left
  // after the release that would have revoked it.
  auto profiles = profile::ProfileStore::open(config_dir, false);
  if (!profiles) return std::unexpected(fail(Kind::StoreUnavailable, profiles.error().text()));
  auto profiles_held = profiles->lock_within(kLockWait);
  if (!profiles_held) return std::unexpected(fail(Kind::StoreUnavailable, profiles_held.error().text()));
  // The person is read under the identities' lock, held through the
  // registration: a disable or delete either ends before the read (and the
  // person is refused) or starts after the registration (and revokes the new
  // phone with the others).
  auto identities = identity::IdentityStore::open(config_dir);
  if (!identities) return std::unexpected(fail(Kind::IdentityUnusable, identities.error().text()));
  auto identities_held = identities->lock();
  if (!identities_held) return std::unexpected(fail(Kind::StoreUnavailable, identities_held.error().text()));
  auto identity = identities->load(identity_id);
  if (!identity) return std::unexpected(fail(Kind::IdentityUnusable, identity.error().text()));
  if (identity->status != identity::IdentityStatus::active)
    return std::unexpected(fail(Kind::IdentityUnusable, "identity " + std::string(identity_id) + " is disabled"));
  const auto pin = identity->remote_profile_id();
  if (!pin) return std::unexpected(fail(Kind::NoProfilePin));
  const std::string profile(common::trim_unicode_ws(*pin));
  if (profile.empty()) return std::unexpected(fail(Kind::NoProfilePin));
  auto hold = identity::profile_hold(config_dir, profile, identity_id);
  if (!hold) return std::unexpected(fail(Kind::StoreUnavailable, hold.error()));
  if (*hold == identity::ProfileHold::elsewhere)
    return std::unexpected(fail(Kind::IdentityUnusable, "pinned profile " + profile + " is bound to another identity"));
  if (*hold == identity::ProfileHold::unbound)
    return std::unexpected(fail(Kind::IdentityUnusable, "pinned profile " + profile + " is bound to no identity"));
  if (*hold == identity::ProfileHold::missing)
    return std::unexpected(fail(Kind::IdentityUnusable, "pinned profile " + profile + " does not exist"));

  DeviceRecord record;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(nanos > 0 ? nanos : 0));
  record.device_id = std::string("dev_") + hex;
  record.profile_id = profile;
  record.label = body.device_label && !common::trim_unicode_ws(*body.device_label).empty()
                     ? *body.device_label
                     : std::string(default_device_label());
  record.public_key_spki_b64 = std::string(key);
  record.enclave_backed = body.enclave_backed;
  record.created_at = "unix:" + std::to_string(clock::unix_now());
  record.identity_id = std::string(identity_id);
  record.enrollment_assurance = local_oauth::normalize_login_assurance(login_assurance);
  record.platform = body.platform;

  auto store = open(config_dir);
  if (!store) return std::unexpected(enroll_error_from_store(store.error()));
  auto issued = register_device(*store, record);
  if (!issued) return std::unexpected(enroll_error_from_registration(issued.error()));

  EnrollOutcome outcome;
  outcome.device_id = record.device_id;
  outcome.device_token = std::move(issued->token);
  outcome.token_expires_at = clock::rfc3339_from_unix(issued->expires_at_unix);
  outcome.profile_id = profile;
  outcome.identity_id = std::string(identity_id);
  outcome.enrollment_assurance = *record.enrollment_assurance;
  outcome.host_instance = store->host_instance;
  return outcome;
}

json::object enroll_response(const EnrollOutcome& o) {
  json::object r;
  r["device_id"] = o.device_id;
  r["device_token"] = o.device_token;
  r["token_expires_at"] = o.token_expires_at;
  r["profile_id"] = o.profile_id;
  r["identity_id"] = o.identity_id;
  r["enrollment_assurance"] = o.enrollment_assurance;
  r["host_instance"] = o.host_instance;
  return r;
}

}  // namespace quillmere::host::approval::mobile_store

/*
 * Puts an approval request before a paired phone through the files of the mobile store and waits
 * for the answer there. A request first passes the device checks, then gets a random id, a lock
 * held for the whole wait and a pending envelope on disk, in that order. A polling loop then ends
 * it on a verdict, a deletion, a cancellation, a read error or a time limit. Envelopes answered
 * with a verdict are kept briefly in a mutex-guarded list shared by the provider's copies, so that
 * a later withdrawal can be matched to its request by nonce.
 */
#include "host/approval/mobile_provider.hpp"

#include <thread>

#include "common/canonical.hpp"
#include "common/text.hpp"
#include "host/approval/push_nudge.hpp"
#include "host/clock.hpp"
#include "host/identity/identity_bindings.hpp"

namespace quillmere::host::approval {

namespace fs = std::filesystem;

std::expected<mobile_store::MobileStore, ProviderError> open_provider_store(const fs::path& config_dir) {
  auto store = mobile_store::open(config_dir);
  if (!store) return std::unexpected(ProviderError::unavailable("mobile_app store unusable: " + store.error().text()));
  return std::move(*store);
}

// Each byte keeps its low five bits, and 256 is a multiple of 32, so the 32 symbols are equally
// likely: byte 42 gives 42 & 31 = 10, which is 'A'. Twenty symbols carry 100 random bits, and the
// result passes `request_id_ok`.
std::optional<std::string> make_request_id() {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  unsigned char bytes[20];
  if (!fill_entropy(bytes, sizeof bytes)) return std::nullopt;
  std::string id = "apr_";
  for (unsigned char b : bytes) id += kAlphabet[b & 31];
  return id;
}

// One usable device is enough: bound to this profile, not revoked, and its owner still active. The
// identity is looked up only after that search fails, to word the error.
std::expected<void, std::string> MobileProvider::preflight() const {
  if (profile_id_.empty()) return std::unexpected("mobile_app has no process profile bound (internal misconfig)");
  auto store = open_provider_store(config_dir_);
  if (!store) return std::unexpected(store.error().detail);
  auto devices = mobile_store::load_devices(*store);
  if (!devices) return std::unexpected("device registry error: " + devices.error().text());
  for (const auto& d : *devices)
    if (d.profile_id == profile_id_ && !d.revoked_at && !mobile_store::inactive_owner(*store, d)) return {};
  const auto actor = identity::actor_for_profile(config_dir_, profile_id_);
  std::string whose = "profile '" + profile_id_ + "'";
  const auto& id = actor.identity_id;
  const auto& name = actor.identity_display_name;
  // The id is added in parentheses only when it says more than the name: name "Ops" with id "u1"
  // reads "'Ops' (u1)", while equal values are shown once.
  if (name && (!id || *id == *name)) whose += " for identity '" + *name + "'";
  else if (name) whose += " for identity '" + *name + "' (" + *id + ")";
  else if (id) whose += " for identity '" + *id + "'";
  return std::unexpected("no enrolled user device for " + whose +
                         "; log in on Desktop/Mobile and enroll via POST /v1/user/devices/enroll (profile " +
                         profile_id_ + ")");
}

ProviderResult MobileProvider::request(const payload::RenderPayload& payload, std::string_view canonical,
                                       Deadline deadline) const {
  // Nobody else holds this flag, so it stays false and only a verdict, a deletion, an error or a
  // time limit ends the wait.
  return request_cancellable(payload, canonical, deadline, std::make_shared<std::atomic<bool>>(false));
}

ProviderResult MobileProvider::request_cancellable(const payload::RenderPayload& payload, std::string_view canonical,
                                                   Deadline deadline, const CancelFlag& cancel) const {
  if (auto ready = preflight(); !ready) return std::unexpected(ProviderError::unavailable(ready.error()));
  auto store = open_provider_store(config_dir_);
  if (!store) return std::unexpected(store.error());
  // Preflight accepted a device of any assurance; this risk class, in whatever letter case, also
  // needs one enrolled with "security". The check comes before any request file is written, so a
  // refusal leaves nothing to clean up.
  if (common::ascii_lower(payload.risk_class) == "intense") {
    auto devices = mobile_store::load_devices(*store);
    if (!devices) return std::unexpected(ProviderError::unavailable("device registry error: " + devices.error().text()));
    bool security = false;
    for (const auto& d : *devices)
      if (d.profile_id == profile_id_ && !d.revoked_at && d.enrollment_assurance == "security" &&
          !mobile_store::inactive_owner(*store, d))
        security = true;
    if (!security) return std::unexpected(ProviderError::unavailable(std::string(kIntenseNeedsSecurityDevice)));
  }
  auto request_id = make_request_id();
  if (!request_id) return std::unexpected(ProviderError::failed("the request id could not be made (no OS entropy)"));
  // Held while this call waits: a phone that comes after this process has
  // ended finds the request abandoned instead of approving it.
  auto owner = mobile_store::hold_pending(*store, *request_id);
  // The hold must exist before the envelope does. A pending file without a lock counts as a
  // request with no asking process and would not be retired if this process ended.
  if (!owner) return std::unexpected(ProviderError::failed("write pending: " + owner.error().text()));
  mobile_store::PendingEnvelope envelope;
  envelope.schema_version = 2;
  envelope.request_id = *request_id;
  envelope.status = "pending";
  envelope.profile_id = profile_id_;
  envelope.host_instance = store->host_instance;
  envelope.created_at = clock::now_rfc3339();
  envelope.profile_incarnation = mobile_store::profile_stamp_now(*store, envelope.profile_id);
  envelope.payload = payload;
  // Hashed over the caller's canonical text, not over a new serialization of `payload`.
  envelope.payload_hash = common::canonical::sha256_hex(canonical);
  if (auto w = mobile_store::write_pending_request(*store, envelope); !w)
    return std::unexpected(ProviderError::failed("write pending: " + w.error().text()));

  const auto cleanup = [&] {
    mobile_store::remove_pending(*store, *request_id);
    mobile_store::remove_reject_note(*store, *request_id);
  };
  // A withdrawn request stays, marked, so that the phone is told why it is
  // gone and its history shows it. A verdict the phone gave before the
  // withdrawal is answered, so that the call's row says which verdict was
  // withdrawn (the call itself never runs: it was cancelled).
  const auto withdraw = [&]() -> ProviderResult {
    auto withdrawn = mobile_store::withdraw_pending(*store, *request_id);
    // Nothing was withdrawn when the request was gone or already retired; a file that may remain
    // is then deleted instead of kept as marked.
    if (!withdrawn) mobile_store::remove_pending(*store, *request_id);
    mobile_store::remove_reject_note(*store, *request_id);
    if (withdrawn.verdict) return std::move(*withdrawn.verdict);
    return std::unexpected(ProviderError::failed(std::string(kCancelledBeforeAnswer)));
  };
  // Sent only after the envelope is on disk, so a phone woken by the push finds the request.
  push_nudge::spawn_nudge_thread(config_dir_, profile_id_, *request_id, store->host_instance, payload.expires_at);
  const auto cancelled = [&] { return cancel && cancel->load(); };
  // Catches a cancellation that came during the checks and the write, before the first poll.
  if (cancelled()) return withdraw();
  for (;;) {
    // The deadline runs on the monotonic clock and the expiry on wall time, where 0 means no
    // expiry. Both are tested before the verdict is read, so one first seen at or after a limit is
    // not returned.
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (payload.expires_at > 0 && static_cast<std::int64_t>(clock::unix_now()) >= payload.expires_at) break;
    // Withdrawn by the deletion of its profile or its person (a verdict
    // given before included): the call ends now, and runs nothing.
    if (auto now = mobile_store::read_pending(*store, *request_id); now && *now && (*now)->status == "withdrawn") {
      // Only the note is removed; the pending file keeps its "withdrawn" mark.
      mobile_store::remove_reject_note(*store, *request_id);
      return std::unexpected(ProviderError::failed(std::string(kWithdrawnByDelete)));
    }
    auto verdict = mobile_store::read_verdict(*store, *request_id);
    if (!verdict) {
      cleanup();
      return std::unexpected(ProviderError::failed("poll verdict: " + verdict.error().text()));
    }
    if (*verdict) {
      // Cancelled as the verdict came: withdrawn with it, as above.
      if (cancelled()) return withdraw();
      cleanup();
      {
        // The envelope is remembered for `verdict_withdrawn`. A ninth entry pushes out the oldest,
        // and the mutex is needed because copies of the provider share the list.
        std::lock_guard lock(answered_->mu);
        answered_->requests.push_back(envelope);
        if (answered_->requests.size() > 8) answered_->requests.pop_front();
      }
      return std::move((*verdict)->frame);
    }
    // A cancellation wakes this sleep: the request is withdrawn at once, so
    // a phone's verdict that comes after the call was withdrawn is refused.
    sleep_unless_cancelled(cancel, poll_);
    if (cancelled()) return withdraw();
  }
  // Read before `cleanup`, which deletes the note. A refused attempt by a phone does not end the
  // wait; its reason only replaces the plain expiry error once time has run out.
  auto note = mobile_store::read_reject_note(*store, *request_id);
  cleanup();
  if (note && *note) return std::unexpected(ProviderError::failed((*note)->error_class + ": " + (*note)->detail));
  return std::unexpected(ProviderError::expired());
}

// Taking the envelope out of the list means a second call for the same nonce records nothing. The
// mutex is released before the store is opened, so file work does not block other answers.
void MobileProvider::verdict_withdrawn(const VerdictFrame& frame) const {
  std::optional<mobile_store::PendingEnvelope> answered;
  {
    std::lock_guard lock(answered_->mu);
    auto& requests = answered_->requests;
    for (auto it = requests.begin(); it != requests.end(); ++it)
      if (it->payload.nonce == frame.nonce) {
        answered = std::move(*it);
        requests.erase(it);
        break;
      }
  }
  // The frame may be older than the last eight answers; there is then no envelope to build a
  // history line from.
  if (!answered) return;
  if (auto store = open_provider_store(config_dir_))
    mobile_store::record_withdrawn_verdict(*store, *answered, frame.decision);
}

}  // namespace quillmere::host::approval

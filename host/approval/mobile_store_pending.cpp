// Pending requests for the phone and the verdict records that decide them.
#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include <sys/stat.h>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/file.hpp"
#include "common/json_pretty.hpp"
#include "common/log.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/atomic_file.hpp"
#include "host/clock.hpp"
#include "host/file_lock.hpp"
#include "host/approval/gating_journal.hpp"
#include "host/identity/identity.hpp"
#include "host/profile/profile.hpp"

namespace quillmere::host::approval::mobile_store {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::record::Fields;
using common::record::Node;
using common::record::RecordError;
using common::record::UnknownKeys;

namespace {

bool metadata_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<fs::path> owner_lock_path(const MobileStore& store, std::string_view id) {
  if (!request_id_ok(id)) return std::nullopt;
  return store.root / "pending" / (std::string(id) + ".lock");
}

}  // namespace

// ---- the asking process's hold ------------------------------------------------------------------

std::expected<file_lock::HeldLockFile, IoError> hold_pending(const MobileStore& store, std::string_view id) {
  auto lock = owner_lock_path(store, id);
  if (!lock) return std::unexpected(invalid_input("unsafe request_id"));
  std::error_code ec;
  common::create_private_dirs(lock->parent_path(), ec);
  if (ec) return std::unexpected(IoError::from_code(ec));
  return file_lock::HeldLockFile::create(*lock);
}

namespace {

// The history line of a request leaving the pending set, with what every
// outcome records; the caller adds what its outcome knows besides.
ApprovalHistoryEntry history_entry_for(const PendingEnvelope& request, std::string outcome) {
  ApprovalHistoryEntry entry;
  entry.request_id = request.request_id;
  entry.profile_id = request.profile_id;
  entry.host_instance = request.host_instance;
  entry.plugin = request.payload.plugin;
  entry.action = request.payload.action;
  entry.risk_class = request.payload.risk_class;
  entry.summary = request.payload.summary;
  entry.params_preview = request.payload.params_preview;
  entry.outcome = std::move(outcome);
  entry.created_at = request.created_at;
  entry.decided_at = clock::now_rfc3339();
  entry.params_hash = request.payload.params_hash;
  entry.payload_hash = request.payload_hash;
  entry.profile_incarnation = request.profile_incarnation;
  return entry;
}

// The one history item of a request that leaves the pending set without
// running (`end` is "withdrawn" or "abandoned"). A request a phone decided
// first already has the verdict's item; this one, written after it under the
// registry lock, stands in for it: it keeps the verdict's id, device and
// attestation, and its outcome says both ("approved, withdrawn"). Readers
// show a request once, by its newest line.
// `decided`: a verdict was recorded for it; `decision`: the verdict its asker
// read, when it has one.
ApprovalHistoryEntry retired_entry(const MobileStore& store, const PendingEnvelope& request, std::string_view end,
                                   bool decided, std::optional<Decision> decision = std::nullopt) {
  std::optional<StoredVerdict> verdict;
  if (decided || decision) {
    if (auto v = read_verdict(store, request.request_id); v && *v) verdict = std::move(**v);
  }
  if (!decision && verdict) decision = verdict->frame.decision;
  ApprovalHistoryEntry entry = history_entry_for(
      request, decision ? std::string(decision_name(*decision)) + ", " + std::string(end) : std::string(end));
  if (verdict && verdict->frame.decision == decision) {
    entry.device_id = verdict->device_id;
    entry.verdict_id = verdict->verdict_id;
    entry.attestation = verdict->attestation;
  }
  entry.payload_canonical = payload::render_payload_canonical(request.payload);
  return entry;
}

}  // namespace

namespace {

// Still to be run: waiting for a verdict, or decided and not yet read by
// its asker (which removes the request once it has the verdict).
bool open_status(std::string_view status) { return status == "pending" || status == "decided"; }

}  // namespace

bool retire_if_abandoned(const MobileStore& store, const PendingEnvelope& envelope) {
  if (envelope.status == "abandoned") return true;
  if (!open_status(envelope.status)) return false;
  auto lock = owner_lock_path(store, envelope.request_id);
  if (!lock) return false;
  // Nothing while the asker waits, when there is no asker to lose, or when
  // the ceremony has just ended. Taken over, the lock is ours: of several
  // processes that notice at once, one retires the request and the others
  // find it retired.
  const auto gone = file_lock::HeldLockFile::take_if_unheld(*lock);
  if (!gone) return false;
  // Decided against a verdict under the registry lock, as a withdrawal is.
  auto registry = lock_registry(store);
  if (!registry) return false;
  auto current = read_pending(store, envelope.request_id);
  bool retired = false;
  if (current && *current && open_status((*current)->status)) {
    PendingEnvelope abandoned = std::move(**current);
    // Judged by the status it had: a decided request says its verdict.
    const std::string was = std::exchange(abandoned.status, "abandoned");
    if (write_pending_request(store, abandoned)) {
      const bool decided = was == "decided";
      (void)append_history(store, retired_entry(store, abandoned, "abandoned", decided));
      gating_journal::journal_abandoned_request(store.root.parent_path(), abandoned.payload, abandoned.profile_id);
      retired = true;
    }
  } else if (current && *current) {
    retired = (*current)->status == "abandoned";
  }
  return retired;
}

Withdrawal withdraw_pending(const MobileStore& store, std::string_view request_id) {
  // The status is read and changed under the lock a verdict is recorded
  // under: a verdict recorded first leaves the request "decided" and is
  // withdrawn with it (said so by the history line); one that comes after
  // finds it "withdrawn".
  Withdrawal out;
  auto registry = lock_registry(store);
  if (!registry) return out;
  auto current = read_pending(store, request_id);
  if (!current || !*current || !open_status((*current)->status)) return out;
  const bool decided = (*current)->status == "decided";
  if (decided) {
    if (auto verdict = read_verdict(store, request_id); verdict && *verdict) out.verdict = std::move((*verdict)->frame);
  }
  PendingEnvelope withdrawn = std::move(**current);
  withdrawn.status = "withdrawn";
  if (!write_pending_request(store, withdrawn)) return Withdrawal{};
  (void)append_history(store, retired_entry(store, withdrawn, "withdrawn", decided));
  out.withdrawn = true;
  return out;
}

std::optional<std::string> profile_stamp_now(const MobileStore& store, std::string_view profile_id) {
  return profile::profile_stamp(store.root.parent_path(), profile_id).incarnation;
}

ProfileHolder profile_holder_now(const MobileStore& store, std::string_view profile_id) {
  const fs::path config_dir = store.root.parent_path();
  auto profiles = profile::ProfileStore::open(config_dir, false);
  if (!profiles) return {};
  auto p = profiles->load(profile_id);
  if (!p || !p->identity_id) return {};
  ProfileHolder holder{p->identity_id, p->identity_incarnation};
  // A binding written before bindings were stamped names the person by id
  // only: the person's own stamp tells them from a later holder of the id.
  if (!holder.identity_incarnation) {
    if (auto ids = identity::IdentityStore::open(config_dir)) {
      if (auto person = ids->load_record(*p->identity_id)) holder.identity_incarnation = person->incarnation;
    }
  }
  return holder;
}

bool of_profile_now(const MobileStore& store, std::string_view profile_id, const std::optional<std::string>& stamp) {
  return identity::same_incarnation(profile_stamp_now(store, profile_id), stamp);
}

std::size_t withdraw_profile_requests(const MobileStore& store, std::string_view profile_id) {
  // Every request naming the profile, whichever profile of the id it was
  // made for: the one just deleted, or an earlier one a stopped delete left.
  std::vector<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(store.root / "pending", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!detail::has_json_extension(it->path())) continue;
    const std::string id = it->path().stem().string();
    auto envelope = read_pending(store, id);
    if (envelope && *envelope && (*envelope)->profile_id == profile_id && open_status((*envelope)->status))
      ids.push_back(id);
  }
  std::size_t n = 0;
  for (const auto& id : ids)
    if (withdraw_pending(store, id)) ++n;
  return n;
}

void record_withdrawn_verdict(const MobileStore& store, const PendingEnvelope& request, Decision decision) {
  // Under the lock the verdict's own line was written under, so this line
  // comes after it, and stands in for it. Without the lock it is still
  // written: readers fold the lines of a request in either order.
  const auto registry = lock_registry(store);
  (void)append_history(store, retired_entry(store, request, "withdrawn", true, decision));
}

// ---- the envelope record ---------------------------------------------------------------------

std::string pending_envelope_text(const PendingEnvelope& e) {
  json::object o;
  o["schema_version"] = e.schema_version;
  o["request_id"] = e.request_id;
  o["status"] = e.status;
  o["profile_id"] = e.profile_id;
  o["host_instance"] = e.host_instance;
  o["created_at"] = e.created_at;
  o["payload"] = payload::render_payload_json(e.payload);
  o["payload_hash"] = e.payload_hash;
  if (e.ceremony_nonce) o["ceremony_nonce"] = *e.ceremony_nonce;
  if (e.profile_incarnation) o["profile_incarnation"] = *e.profile_incarnation;
  return common::to_pretty_json(o);
}

json::object pending_envelope_json(const PendingEnvelope& e) {
  json::object o;
  o["schema_version"] = e.schema_version;
  o["request_id"] = e.request_id;
  o["status"] = e.status;
  o["profile_id"] = e.profile_id;
  o["host_instance"] = e.host_instance;
  o["created_at"] = e.created_at;
  o["payload"] = payload::render_payload_json(e.payload);
  o["payload_hash"] = e.payload_hash;
  if (e.ceremony_nonce) o["ceremony_nonce"] = *e.ceremony_nonce;
  return o;
}

std::expected<PendingEnvelope, RecordError> parse_pending_envelope(std::string_view text) {
  auto root = common::record::parse_json(text);
  if (!root) return std::unexpected(root.error());
  auto f = Fields::open(*root,
                        {"schema_version", "request_id", "status", "profile_id", "host_instance", "created_at",
                         "payload", "payload_hash", "ceremony_nonce", "profile_incarnation"},
                        UnknownKeys::Refuse, "struct PendingEnvelope");
  if (!f) return std::unexpected(f.error());
  PendingEnvelope e;
  auto sv = detail::req_u32(*f, "schema_version");
  if (!sv) return std::unexpected(sv.error());
  e.schema_version = *sv;
  for (auto [key, out] : {std::pair{"request_id", &e.request_id}, std::pair{"status", &e.status},
                          std::pair{"profile_id", &e.profile_id}, std::pair{"host_instance", &e.host_instance},
                          std::pair{"created_at", &e.created_at}}) {
    auto v = f->req_string(key);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  const Node* payload_node = f->get("payload");
  if (!payload_node) return std::unexpected(f->missing("payload"));
  // The payload's reader works on JSON values that keep the numbers' written
  // form (its hash depends on it), so the member is taken from the value
  // reader's parse of the same text.
  auto value = common::canonical::from_str_strict(text);
  if (!value || !value->is_object() || !value->as_object().contains("payload"))
    return std::unexpected(f->missing("payload"));
  auto p = payload::parse_render_payload(value->as_object().at("payload"));
  if (!p) return std::unexpected(p.error());
  e.payload = std::move(*p);
  auto hash = f->req_string("payload_hash");
  if (!hash) return std::unexpected(hash.error());
  e.payload_hash = std::move(*hash);
  auto cn = detail::opt_string_or_null(*f, "ceremony_nonce");
  if (!cn) return std::unexpected(cn.error());
  e.ceremony_nonce = std::move(*cn);
  auto stamp = f->opt_string("profile_incarnation");
  if (!stamp) return std::unexpected(stamp.error());
  e.profile_incarnation = std::move(*stamp);
  return e;
}

// ---- paths, writes, reads, removal -------------------------------------------------------------

std::optional<fs::path> pending_path(const MobileStore& store, std::string_view id) {
  if (!request_id_ok(id)) return std::nullopt;
  return store.root / "pending" / (std::string(id) + ".json");
}

std::optional<fs::path> verdict_path(const MobileStore& store, std::string_view id) {
  if (!request_id_ok(id)) return std::nullopt;
  return store.root / "verdicts" / (std::string(id) + ".json");
}

std::expected<void, IoError> write_pending_request(const MobileStore& store, const PendingEnvelope& envelope) {
  auto path = pending_path(store, envelope.request_id);
  if (!path) return std::unexpected(invalid_input("unsafe request_id"));
  return atomic_file::write_atomic(*path, pending_envelope_text(envelope));
}

std::expected<std::optional<PendingEnvelope>, IoError> read_pending(const MobileStore& store, std::string_view id) {
  auto path = pending_path(store, id);
  if (!path || !metadata_readable(*path)) return std::optional<PendingEnvelope>{};
  auto text = common::read_utf8_file(*path);
  if (!text) return std::unexpected(text.error());
  if (auto strict = common::canonical::from_str_strict(*text); !strict) {
    using Kind = common::canonical::StrictJsonError::Kind;
    if (strict.error().kind == Kind::DuplicateKey)
      return std::unexpected(invalid_data("duplicate object key '" + strict.error().detail + "' in plan JSON"));
    return std::unexpected(invalid_data("malformed plan JSON: " + strict.error().detail));
  }
  auto envelope = parse_pending_envelope(*text);
  if (!envelope) return std::unexpected(invalid_data(envelope.error().text()));
  return std::optional<PendingEnvelope>(std::move(*envelope));
}

std::expected<std::vector<PendingEnvelope>, IoError> list_pending(const MobileStore& store,
                                                                 std::string_view profile_id) {
  std::vector<PendingEnvelope> out;
  std::error_code ec;
  fs::directory_iterator it(store.root / "pending", ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return std::unexpected(IoError::from_code(ec));
  const auto now = static_cast<std::int64_t>(clock::unix_now());
  const auto stamp_now = profile_stamp_now(store, profile_id);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(IoError::from_code(ec));
    if (!detail::has_json_extension(it->path())) continue;
    auto text = common::read_whole_file(it->path());
    if (!text) {
      // The provider removes a finished request while others list: a file
      // that is gone since the listing is no longer pending, not a fault.
      if (text.error().code == std::errc::no_such_file_or_directory) continue;
      return std::unexpected(text.error());
    }
    auto envelope = parse_pending_envelope(*text);
    if (!envelope) continue;
    // A withdrawn or abandoned request stays to tell a phone why it is gone,
    // until an hour after it would have expired anyway.
    if ((envelope->status == "withdrawn" || envelope->status == "abandoned") &&
        envelope->payload.expires_at > 0 && now - 3600 >= envelope->payload.expires_at) {
      remove_pending(store, envelope->request_id);
      continue;
    }
    if (envelope->status == "decided") {
      // Decided but never read: retired when its asker has ended.
      (void)retire_if_abandoned(store, *envelope);
      continue;
    }
    if (envelope->status != "pending" || !(now < envelope->payload.expires_at)) continue;
    if (retire_if_abandoned(store, *envelope)) continue;
    if (envelope->profile_id != profile_id) continue;
    // A request of an earlier profile of the id is not this profile's.
    if (!identity::same_incarnation(stamp_now, envelope->profile_incarnation)) continue;
    out.push_back(std::move(*envelope));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const PendingEnvelope& a, const PendingEnvelope& b) { return a.created_at < b.created_at; });
  return out;
}

void remove_pending(const MobileStore& store, std::string_view id) {
  auto path = pending_path(store, id);
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);
}

void remove_reject_note(const MobileStore& store, std::string_view id) {
  auto path = reject_note_path(store, id);
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);
}

// ---- verdict records ---------------------------------------------------------------------------

std::expected<void, IoError> write_verdict_frame(const MobileStore& store, std::string_view request_id,
                                                 const VerdictFrame& frame, std::string_view verdict_id,
                                                 std::string_view device_id,
                                                 const std::optional<VerdictAttestation>& attestation) {
  auto path = verdict_path(store, request_id);
  if (!path) return std::unexpected(invalid_input("unsafe request_id"));
  // The request's status is judged and changed under the lock its
  // withdrawal takes: a verdict checked against a pending request that was
  // withdrawn since is refused, not recorded beside the withdrawal.
  auto registry = lock_registry(store);
  if (!registry) return std::unexpected(registry.error());
  auto pending = read_pending(store, request_id);
  if (!pending) return std::unexpected(pending.error());
  if (*pending && (*pending)->status == "withdrawn") return std::unexpected(request_withdrawn());
  if (*pending && (*pending)->status == "abandoned") return std::unexpected(request_abandoned());
  // A request of an earlier profile of the id (deleted since, perhaps created
  // again for someone else) is decided by nobody: it is withdrawn.
  if (*pending && open_status((*pending)->status) &&
      !of_profile_now(store, (*pending)->profile_id, (*pending)->profile_incarnation)) {
    PendingEnvelope withdrawn = std::move(**pending);
    const bool decided = withdrawn.status == "decided";
    withdrawn.status = "withdrawn";
    if (write_pending_request(store, withdrawn))
      (void)append_history(store, retired_entry(store, withdrawn, "withdrawn", decided));
    return std::unexpected(request_withdrawn());
  }
  const std::string canonical = *pending ? payload::render_payload_canonical((*pending)->payload) : std::string();

  json::object o;
  o["frame"] = verdict_frame_object(frame);
  o["verdict_id"] = verdict_id;
  o["device_id"] = device_id;
  if (attestation) o["attestation"] = attestation_object(*attestation);
  if (!canonical.empty()) o["payload_canonical"] = canonical;
  o["record_format_version"] = 1;

  std::error_code ec;
  common::create_private_dirs(path->parent_path(), ec);
  if (ec) return std::unexpected(IoError::from_code(ec));
  if (auto w = atomic_file::write_new_atomic(*path, common::to_pretty_json(o)); !w) {
    if (is_already_exists(w.error())) return std::unexpected(already_exists("verdict already recorded"));
    return std::unexpected(w.error());
  }
  if (!*pending) return {};

  PendingEnvelope decided = std::move(**pending);
  decided.status = "decided";
  if (auto w = write_pending_request(store, decided); !w) return std::unexpected(w.error());

  ApprovalHistoryEntry entry = history_entry_for(decided, std::string(decision_name(frame.decision)));
  entry.schema_version = 1;
  entry.device_id = std::string(device_id);
  entry.verdict_id = std::string(verdict_id);
  entry.attestation = attestation;
  entry.payload_canonical = canonical;
  entry.record_format_version = 1;
  (void)append_history(store, entry);
  return {};
}

std::expected<std::optional<StoredVerdict>, IoError> read_verdict(const MobileStore& store, std::string_view id) {
  auto path = verdict_path(store, id);
  if (!path || !metadata_readable(*path)) return std::optional<StoredVerdict>{};
  auto text = common::read_utf8_file(*path);
  if (!text) return std::unexpected(text.error());
  auto root = common::record::parse_json(*text);
  if (!root) return std::unexpected(invalid_data(root.error().text()));
  auto f = Fields::open(*root,
                        {"frame", "verdict_id", "device_id", "attestation", "payload_canonical",
                         "record_format_version"},
                        UnknownKeys::Skip, "struct StoredVerdict");
  if (!f) return std::unexpected(invalid_data(f.error().text()));
  StoredVerdict v;
  const Node* frame = f->get("frame");
  if (!frame) return std::unexpected(invalid_data(f->missing("frame").text()));
  auto fr = verdict_frame_from_node(*frame);
  if (!fr) return std::unexpected(invalid_data(fr.error().text()));
  v.frame = std::move(*fr);
  auto vid = f->req_string("verdict_id");
  if (!vid) return std::unexpected(invalid_data(vid.error().text()));
  v.verdict_id = std::move(*vid);
  auto did = f->req_string("device_id");
  if (!did) return std::unexpected(invalid_data(did.error().text()));
  v.device_id = std::move(*did);
  if (const Node* a = f->get("attestation"); a && a->kind != Node::Kind::Null) {
    auto att = attestation_from_node(*a);
    if (!att) return std::unexpected(invalid_data(att.error().text()));
    v.attestation = std::move(*att);
  }
  auto pc = f->opt_string("payload_canonical");
  if (!pc) return std::unexpected(invalid_data(pc.error().text()));
  v.payload_canonical = pc->value_or("");
  if (f->has("record_format_version")) {
    auto rfv = detail::req_u32(*f, "record_format_version");
    if (!rfv) return std::unexpected(invalid_data(rfv.error().text()));
    v.record_format_version = *rfv;
  }
  return std::optional<StoredVerdict>(std::move(v));
}

// ---- time checks ------------------------------------------------------------------------------

std::optional<std::int64_t> parse_utc_timestamp(std::string_view t) {
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  const auto num = [&](std::size_t at, std::size_t len) -> std::optional<std::int64_t> {
    std::int64_t v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  const auto year = num(0, 4), month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2),
             second = num(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  return days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 + *hour * 3600 +
         *minute * 60 + *second;
}

bool device_activation_elapsed(const DeviceRecord& device, std::int64_t now) {
  const std::string_view created = device.created_at;
  if (created.empty()) return false;
  std::int64_t at = 0;
  if (created.starts_with("unix:")) {
    std::string_view rest = created.substr(5);
    bool negative = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
      negative = rest[0] == '-';
      rest.remove_prefix(1);
    }
    if (rest.empty()) return false;
    // Accumulated negatively so that the most negative value fits too.
    std::int64_t acc = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (char c : rest) {
      if (c < '0' || c > '9') return false;
      const int digit = c - '0';
      if (acc < (kMin + digit) / 10) return false;
      acc = acc * 10 - digit;
    }
    if (!negative) {
      if (acc == kMin) return false;
      acc = -acc;
    }
    at = acc;
  }
  std::int64_t elapsed = 0;
  if (__builtin_sub_overflow(now, at, &elapsed))
    elapsed = at < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return elapsed >= 300;
}

}  // namespace quillmere::host::approval::mobile_store

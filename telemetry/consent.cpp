/*
 * Decides whether telemetry may be sent, and moves from one consent epoch to the next when the
 * operator's switch changes. The ledger file records the last observed setting, the epoch and the
 * earliest upload time; the owed marker records a change that has begun but not finished.
 * advance_observation compares the requested setting with the ledger under a file lock and either
 * refreshes the ledger or calls run_transition, which purges the old epoch's data before
 * publishing the new one. consent_state answers from the same files without locking or writing.
 * Doubt about any of them leads to unprovable, which does not permit sending.
 */
#include "telemetry/consent.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file.hpp"
#include "common/log.hpp"
#include "telemetry/config.hpp"
#include "telemetry/ids.hpp"
#include "telemetry/json_read.hpp"
#include "telemetry/telemetry.hpp"

namespace quillmere::telemetry::consent {

namespace {

constexpr std::string_view kTarget = "quillmere_telemetry::consent";
using common::record::Node;

// decode_owed finds reasons by searching this list. A reason added to the enum but not here could
// be written to a marker and then not be read back.
constexpr TransitionReason kReasons[] = {
    TransitionReason::spool_remains, TransitionReason::spool_unknown,  TransitionReason::id_remains,
    TransitionReason::cadence_state_remains, TransitionReason::state_unknown, TransitionReason::publish_failed,
    TransitionReason::interrupted,
};

// Sticks at the maximum, because wrapping to 0 would make epoch_of report that there is no epoch.
std::uint64_t sat_inc(std::uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

enum class Request { On, Off, Unreadable };

Request requested(const fs::path& dir, const std::optional<EpochLedger>& ledger) {
  switch (config::read_requested(dir)) {
    case config::RequestedSetting::On: return Request::On;
    case config::RequestedSetting::Off: return Request::Off;
    // With no config file the last observed setting stands, so deleting the file after switching
    // off does not switch telemetry back on. Without a ledger either, the default is On.
    case config::RequestedSetting::Absent: return !ledger || ledger->observed_enabled ? Request::On : Request::Off;
    case config::RequestedSetting::Unreadable: return Request::Unreadable;
  }
  return Request::Unreadable;
}

// The delay ends at the exact moment: now equal to earliest_upload is already allowed.
ConsentState from_ledger(const EpochLedger& l, std::int64_t now) {
  if (!l.observed_enabled) return ConsentState::disabled;
  return now < l.earliest_upload ? ConsentState::delayed : ConsentState::allowed;
}

std::expected<void, common::IoError> publish_ledger(const fs::path& dir, const EpochLedger& l) {
  return write_atomic(ledger_path(dir), encode_ledger(l));
}

std::expected<void, common::IoError> write_owed(const fs::path& dir, bool target, std::int64_t since,
                                                TransitionReason reason) {
  if (auto r = prepare_dir(telemetry_dir(dir)); !r) return r;
  // An earlier marker's start time wins over the one passed in, so retries and changes of reason
  // keep the time at which the change first became owed.
  if (auto old = read_owed(dir)) since = old->since;
  return write_file_synced(owed_path(dir), encode_owed({target, since, reason}));
}

TransitionReason reason_for(ids::PurgeCheck::Kind k) {
  using K = ids::PurgeCheck::Kind;
  switch (k) {
    case K::InstallIdRemains: return TransitionReason::id_remains;
    case K::CadenceStateRemains: return TransitionReason::cadence_state_remains;
    case K::PendingRemains: return TransitionReason::spool_remains;
    case K::PendingUnlisted: return TransitionReason::spool_unknown;
    // Clean is listed only to complete the switch; run_transition asks for a reason only when the
    // purge was not clean.
    case K::Uninspectable:
    case K::Clean: return TransitionReason::state_unknown;
  }
  return TransitionReason::state_unknown;
}

// The order of steps makes an interrupted change recoverable: prepare the new ledger, record the
// change as owed, purge, publish, clear the marker. Failing before the marker is written purges
// nothing. Failing later leaves the marker in place, and the next advance_observation runs the
// whole sequence again with a fresh epoch id. Success is reported only once the marker is gone.
ConsentState run_transition(const fs::path& dir, bool target, std::int64_t now, std::optional<std::uint64_t> fingerprint,
                            std::uint64_t epoch_seq, std::uint64_t observation_seq) {
  std::int64_t earliest = now;
  if (target) {
    // A failed random source takes the longest delay.
    const std::uint64_t k = random_u64().transform([](std::uint64_t r) { return r % 5; }).value_or(4);
    // The delay runs from 259200 for k = 0 to 259200 + 4 * 86400 = 604800 for k = 4. When
    // switching off, earliest simply stays at now.
    const std::int64_t add = 259200 + 86400 * static_cast<std::int64_t>(k);
    // Compares against the limit minus the delay, because computing now + add first could overflow
    // a signed integer, which is undefined behaviour.
    earliest = now > INT64_MAX - add ? INT64_MAX : now + add;
  }
  auto id = random_uuid_v4();
  if (!id) {
    common::log::debug(kTarget, "telemetry: consent epoch could not be recorded — nothing purged, not transmitting",
                       {{"error", "the random source failed"}});
    return ConsentState::unprovable;
  }
  const EpochLedger ledger{5, epoch_seq, *id, observation_seq, target, fingerprint, earliest};
  // Staging before the purge brings encoding and write errors to light while the old epoch is
  // still intact; only the commit is left for afterwards.
  auto staged = stage_file(ledger_path(dir), encode_ledger(ledger));
  if (!staged) {
    common::log::debug(kTarget, "telemetry: consent epoch could not be recorded — nothing purged, not transmitting",
                       {{"error", staged.error().text()}});
    return ConsentState::unprovable;
  }
  // The marker must be on disk before anything is deleted. It starts out as interrupted, so if the
  // process dies during the purge the recorded reason is already right.
  if (auto r = write_owed(dir, target, now, TransitionReason::interrupted); !r) {
    common::log::debug(kTarget, "telemetry: the consent change could not be recorded as owed — nothing purged",
                       {{"error", r.error().text()}});
    return ConsentState::unprovable;  // the staged file goes with its handle
  }
  const ids::PurgeCheck check = ids::purge_and_verify(dir);
  // The staged ledger is not committed here, so the old ledger is not replaced by a new epoch
  // while data from the previous one may remain. The marker is rewritten with the specific reason
  // and keeps the change owed.
  if (check.kind != ids::PurgeCheck::Kind::Clean) {
    (void)write_owed(dir, target, now, reason_for(check.kind));
    common::log::warn(kTarget,
                      "telemetry: the previous epoch could not be destroyed; the consent change is recorded as still "
                      "owed and nothing will be sent until it completes",
                      {{"failure", check.residue()}});
    return ConsentState::unprovable;
  }
  if (auto r = staged->commit(); !r) {
    (void)write_owed(dir, target, now, TransitionReason::publish_failed);
    common::log::debug(kTarget, "telemetry: consent epoch could not be published — not transmitting",
                       {{"error", r.error().text()}});
    return ConsentState::unprovable;
  }
  // By now the new ledger is published, yet a marker that stays behind still means owed: the next
  // observation purges again and starts another epoch. A marker that is already gone counts as
  // cleared.
  if (::unlink(owed_path(dir).c_str()) != 0 && errno != ENOENT) {
    common::log::warn(kTarget,
                      "telemetry: the consent change completed but its owed-marker could not be cleared; it will be "
                      "retried",
                      {{"error", common::last_io_error().text()}});
    return ConsentState::unprovable;
  }
  return target ? ConsentState::delayed : ConsentState::disabled;
}

}  // namespace

// These names are stored in the owed marker and matched again by decode_owed. Renaming one makes
// markers already on disk undecodable, though owed_present still counts them.
std::string_view reason_name(TransitionReason r) {
  switch (r) {
    case TransitionReason::spool_remains: return "spool_remains";
    case TransitionReason::spool_unknown: return "spool_unknown";
    case TransitionReason::id_remains: return "id_remains";
    case TransitionReason::cadence_state_remains: return "cadence_state_remains";
    case TransitionReason::state_unknown: return "state_unknown";
    case TransitionReason::publish_failed: return "publish_failed";
    case TransitionReason::interrupted: return "interrupted";
  }
  return "";
}

// Wording for people, which write_config places in the middle of a sentence, hence the lower case
// and the missing full stop.
std::string_view reason_detail(TransitionReason r) {
  switch (r) {
    case TransitionReason::spool_remains: return "previously collected data could not be deleted";
    case TransitionReason::spool_unknown:
      return "previously collected data could not be listed, so its deletion is unconfirmed";
    case TransitionReason::id_remains: return "the anonymous install id could not be deleted";
    case TransitionReason::cadence_state_remains: return "local telemetry state could not be deleted";
    case TransitionReason::state_unknown: return "local telemetry files could not be inspected";
    case TransitionReason::publish_failed: return "the new consent record could not be saved";
    case TransitionReason::interrupted: return "the change was interrupted before it finished";
  }
  return "";
}

std::string_view state_name(ConsentState s) {
  switch (s) {
    case ConsentState::allowed: return "allowed";
    case ConsentState::disabled: return "disabled";
    case ConsentState::delayed: return "delayed";
    case ConsentState::transition_pending: return "transition_pending";
    case ConsentState::unprovable: return "unprovable";
  }
  return "";
}

fs::path ledger_path(const fs::path& dir) { return telemetry_dir(dir) / "consent-epoch.json"; }
fs::path owed_path(const fs::path& dir) { return telemetry_dir(dir) / "consent-epoch.owed"; }
fs::path lock_path(const fs::path& dir) { return telemetry_dir(dir) / "consent-epoch.lock"; }

std::string encode_ledger(const EpochLedger& l) {
  std::string out = "{\n  \"v\": " + std::to_string(l.v);
  out += ",\n  \"epoch_seq\": " + std::to_string(l.epoch_seq);
  // The id is the one free-form string in the ledger, so it goes through the JSON writer for
  // quoting; the other values are numbers, booleans or null.
  out += ",\n  \"epoch_id\": " + common::record::to_json([&] {
    Node n;
    n.kind = Node::Kind::String;
    n.s = l.epoch_id;
    return n;
  }());
  out += ",\n  \"observation_seq\": " + std::to_string(l.observation_seq);
  out += std::string(",\n  \"observed_enabled\": ") + (l.observed_enabled ? "true" : "false");
  out += ",\n  \"observed_config\": " + (l.observed_config ? std::to_string(*l.observed_config) : "null");
  out += ",\n  \"earliest_upload\": " + std::to_string(l.earliest_upload);
  out += "\n}";
  return out;
}

// Strict on purpose of use: all seven keys must be present, and observed_config may be null but
// not left out. Any rejection looks to callers like having no ledger, so advance_observation then
// starts a first epoch with both counters at 1.
std::optional<EpochLedger> decode_ledger(std::string_view bytes) {
  auto doc = json_read::parse(bytes);
  if (!doc || doc->kind != Node::Kind::Table) return std::nullopt;
  bool dup = false;
  const Node* v = json_read::member(*doc, "v", dup);
  const Node* seq = json_read::member(*doc, "epoch_seq", dup);
  const Node* id = json_read::member(*doc, "epoch_id", dup);
  const Node* obs = json_read::member(*doc, "observation_seq", dup);
  const Node* en = json_read::member(*doc, "observed_enabled", dup);
  const Node* cfg = json_read::member(*doc, "observed_config", dup);
  const Node* earliest = json_read::member(*doc, "earliest_upload", dup);
  if (dup || !v || !seq || !id || !obs || !en || !cfg || !earliest) return std::nullopt;
  EpochLedger l;
  auto vv = json_read::as_u64(*v);
  // The range check must come before the narrowing cast: 4294967301 would otherwise be cut down to
  // 5 and pass the version test below.
  if (!vv || *vv > UINT32_MAX) return std::nullopt;
  l.v = static_cast<std::uint32_t>(*vv);
  auto s = json_read::as_u64(*seq);
  auto o = json_read::as_u64(*obs);
  auto e = json_read::as_i64(*earliest);
  if (!s || !o || !e || id->kind != Node::Kind::String || en->kind != Node::Kind::Bool) return std::nullopt;
  l.epoch_seq = *s;
  l.observation_seq = *o;
  l.earliest_upload = *e;
  l.epoch_id = id->s;
  l.observed_enabled = en->b;
  if (cfg->kind != Node::Kind::Null) {
    auto c = json_read::as_u64(*cfg);
    if (!c) return std::nullopt;
    l.observed_config = *c;
  }
  if (l.v != 5) return std::nullopt;
  return l;
}

std::string encode_owed(const PendingTransition& t) {
  std::string out = std::string("{\n  \"to_enabled\": ") + (t.to_enabled ? "true" : "false");
  out += ",\n  \"since\": " + std::to_string(t.since);
  out += ",\n  \"reason\": \"" + std::string(reason_name(t.reason)) + "\"\n}";
  return out;
}

// Accepts an object with the three keys or an array of exactly three items in the order
// to_enabled, since, reason. Nullopt means the content is unusable, not that nothing is owed.
std::optional<PendingTransition> decode_owed(std::string_view bytes) {
  auto doc = json_read::parse(bytes);
  if (!doc) return std::nullopt;
  const Node* to = nullptr;
  const Node* since = nullptr;
  const Node* reason = nullptr;
  if (doc->kind == Node::Kind::Table) {
    bool dup = false;
    to = json_read::member(*doc, "to_enabled", dup);
    since = json_read::member(*doc, "since", dup);
    reason = json_read::member(*doc, "reason", dup);
    if (dup) return std::nullopt;
  } else if (doc->kind == Node::Kind::Array) {
    if (doc->items.size() != 3) return std::nullopt;
    to = &doc->items[0];
    since = &doc->items[1];
    reason = &doc->items[2];
  } else {
    return std::nullopt;
  }
  if (!to || !since || !reason || to->kind != Node::Kind::Bool) return std::nullopt;
  auto s = json_read::as_i64(*since);
  if (!s) return std::nullopt;
  std::string_view name;
  // The reason may be a plain string or an object with a single null member, so "interrupted" and
  // {"interrupted": null} decode alike.
  if (reason->kind == Node::Kind::String) {
    name = reason->s;
  } else if (reason->kind == Node::Kind::Table && reason->members.size() == 1 &&
             reason->members[0].second.kind == Node::Kind::Null) {
    name = reason->members[0].first;
  } else {
    return std::nullopt;
  }
  for (TransitionReason r : kReasons)
    if (reason_name(r) == name) return PendingTransition{to->b, *s, r};
  return std::nullopt;
}

std::optional<EpochLedger> read_ledger(const fs::path& dir) {
  auto bytes = common::read_whole_file(ledger_path(dir));
  if (!bytes) return std::nullopt;
  return decode_ledger(*bytes);
}

// Sequence 0 or an empty id means no epoch has been established, even if the ledger itself
// decoded.
std::optional<std::string> epoch_of(const std::optional<EpochLedger>& ledger) {
  if (!ledger || ledger->epoch_seq == 0 || ledger->epoch_id.empty()) return std::nullopt;
  return ledger->epoch_id;
}

std::optional<std::string> current_epoch_id(const fs::path& dir) { return epoch_of(read_ledger(dir)); }

// Only ENOENT proves that nothing is owed. Another error, such as a denied permission, counts as
// present, so a marker that cannot be inspected still blocks sending.
bool owed_present(const fs::path& dir) {
  struct stat st {};
  if (::stat(owed_path(dir).c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

// Nullopt covers a missing, unreadable or undecodable marker alike, so use owed_present to decide
// whether a change is owed and this only for its details.
std::optional<PendingTransition> read_owed(const fs::path& dir) {
  auto bytes = common::read_whole_file(owed_path(dir));
  if (!bytes) return std::nullopt;
  return decode_owed(*bytes);
}

// Every call that gets as far as publishing advances observation_seq, while epoch_seq moves only
// with a transition. The caller's now is used for both the delay and the answer.
ConsentState advance_observation(const fs::path& dir, std::int64_t now) {
  // A link at the telemetry directory: nothing is locked, counted or written
  // through it, and no upload is allowed.
  if (!refuse_linked_telemetry_dir(dir)) return ConsentState::unprovable;
  (void)prepare_dir(telemetry_dir(dir));
  // Whatever is not a regular file in the lock's place (a link, a FIFO) is
  // neither followed nor waited on, and nothing runs without the lock.
  auto opened = common::open_regular_file(lock_path(dir), O_WRONLY | O_CREAT);
  if (!opened && common::entry_exists(lock_path(dir))) return ConsentState::unprovable;
  int lock_fd = opened.value_or(-1);
  bool locked = false;
  if (lock_fd >= 0) {
    int rc;
    // A signal can interrupt the wait for another holder, so EINTR means try again and not
    // failure.
    do {
      rc = ::flock(lock_fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      locked = true;
    } else {
      ::close(lock_fd);
      lock_fd = -1;
    }
  }

  // The ledger is read in here, after the flock, because two processes reading it beforehand could
  // derive the same next sequence numbers and overwrite each other's result.
  const auto run = [&]() -> ConsentState {
    const std::optional<EpochLedger> ledger = read_ledger(dir);
    const Request request = requested(dir, ledger);
    const std::optional<std::uint64_t> fingerprint = config::config_fingerprint(dir);
    const std::uint64_t next_epoch = ledger ? sat_inc(ledger->epoch_seq) : 1;
    const std::uint64_t next_obs = ledger ? sat_inc(ledger->observation_seq) : 1;
    // An owed change comes before everything else, even when the request already matches the
    // ledger, since the purge may be incomplete. An unreadable config is not On, so here it drives
    // the transition towards disabled.
    if (owed_present(dir))
      return run_transition(dir, request == Request::On, now, fingerprint, next_epoch, next_obs);
    if (request == Request::Unreadable) {
      // The counter still records that an observation took place, but the setting, epoch and
      // fingerprint stay as last confirmed. A failed write is only logged, as the answer is
      // unprovable either way.
      if (ledger) {
        EpochLedger l = *ledger;
        l.observation_seq = sat_inc(l.observation_seq);
        if (auto r = publish_ledger(dir, l); !r)
          common::log::debug(kTarget, "telemetry: could not advance the observation counter",
                             {{"error", r.error().text()}});
      }
      return ConsentState::unprovable;
    }
    const bool want_on = request == Request::On;
    // The first observation is a full transition even for the default On, so leftovers from before
    // any ledger are purged and the delay starts.
    if (!ledger) return run_transition(dir, want_on, now, fingerprint, 1, 1);
    if (want_on != ledger->observed_enabled)
      return run_transition(dir, want_on, now, fingerprint, next_epoch, next_obs);
    // The setting is unchanged: epoch, id and earliest_upload carry over, so repeated calls do not
    // restart the delay. Failing to record the observation withholds permission even if the old
    // ledger would allow sending.
    EpochLedger l = *ledger;
    l.observation_seq = sat_inc(l.observation_seq);
    l.observed_config = fingerprint;
    if (auto r = publish_ledger(dir, l); !r) {
      common::log::debug(kTarget, "telemetry: the observation could not be recorded — not transmitting",
                         {{"error", r.error().text()}});
      return ConsentState::unprovable;
    }
    return from_ledger(l, now);
  };
  const ConsentState result = run();
  if (lock_fd >= 0) {
    if (locked) ::flock(lock_fd, LOCK_UN);
    ::close(lock_fd);
  }
  return result;
}

// Reports without changing anything, so it can show a change that advance_observation has yet to
// carry out. The second value is the ledger's earliest upload time when ledger and request agree,
// and 0 otherwise.
std::pair<ConsentState, std::int64_t> consent_state(const fs::path& dir, std::int64_t now) {
  const std::optional<EpochLedger> ledger = read_ledger(dir);
  const Request request = requested(dir, ledger);
  if (owed_present(dir) || request == Request::Unreadable) return {ConsentState::unprovable, 0};
  const bool want_on = request == Request::On;
  if (ledger && want_on == ledger->observed_enabled) return {from_ledger(*ledger, now), ledger->earliest_upload};
  struct stat st {};
  // Tells whether a pending switch to On looks able to go ahead: the ledger's path is a regular
  // file or, when it cannot be examined, the configuration directory exists.
  bool confirming;
  if (::stat(ledger_path(dir).c_str(), &st) == 0) {
    confirming = S_ISREG(st.st_mode);
  } else {
    struct stat parent {};
    confirming = ::stat(dir.c_str(), &parent) == 0 && S_ISDIR(parent.st_mode);
  }
  // Only a pending switch to On is reported as pending; a pending switch to Off falls through to
  // unprovable.
  if (confirming && want_on) return {ConsentState::transition_pending, 0};
  return {ConsentState::unprovable, 0};
}

}  // namespace quillmere::telemetry::consent

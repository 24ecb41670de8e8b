/*
 * Turns a write call from a remote tunnel caller into a proposal that waits for the operator's
 * phone, and keeps the files that tie the two together. Submission checks posture, approver and
 * exposure, bounds the arguments, sweeps dead records, takes a place in `PendingProposals`, then
 * writes a record and after it the phone's request. The record holds the request id, so a scan by
 * that id leads from a verdict back to the call, and `exposure_withdrawn` compares the record with
 * the exposure list as it then stands. Apart from the mutex-guarded places, state lives in files
 * under the config directory and is read afresh.
 */
#include "host/tunnel/propose.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/file.hpp"
#include "common/json_pretty.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "host/approval/app_surface.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/approval/overlay.hpp"
#include "host/command_hint.hpp"
#include "host/approval/payload.hpp"
#include "host/approval/policy.hpp"
#include "host/approval/policy_writer.hpp"
#include "host/approval/toml_edit.hpp"
#include "host/atomic_file.hpp"
#include "host/clock.hpp"
#include "host/file_lock.hpp"
#include "host/identity/identity_bindings.hpp"
#include "host/tunnel/tunnel.hpp"

namespace quillmere::host::tunnel::propose {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::IoError;

// Reads the root key straight from approval.toml and fails closed: a missing file, bad UTF-8, bad
// TOML, an absent key or a value that is not the string "propose" gives false. It knows nothing of
// profiles; `remote_write_allowed_for` asks for the setting in effect for one.
bool remote_write_is_propose(const fs::path& config_dir) {
  auto bytes = common::read_whole_file(config_dir / "approval.toml");
  if (!bytes || !common::is_valid_utf8(*bytes)) return false;
  auto root = common::record::parse_toml(*bytes);
  if (!root) return false;
  const auto* value = root->find("remote_write");
  return value && value->kind == common::record::Node::Kind::String && value->s == "propose";
}

namespace {

// How deeply a value nests arrays and objects (a scalar is 0), without
// recursion: the arguments come from a remote caller.
std::size_t nesting_depth(const json::value& root) {
  // Walks the value with an explicit work list, so a deeply nested value costs heap and not call
  // stack. For {"a":[1]} the object at depth 0 sets 1, the array at depth 1 sets 2, and the scalar
  // adds nothing, so the answer is 2. An empty array or object still counts as one level.
  std::size_t deepest = 0;
  std::vector<std::pair<const json::value*, std::size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    const auto [v, depth] = todo.back();
    todo.pop_back();
    if (const auto* a = v->if_array()) {
      deepest = std::max(deepest, depth + 1);
      for (const auto& e : *a) todo.emplace_back(&e, depth + 1);
    } else if (const auto* o = v->if_object()) {
      deepest = std::max(deepest, depth + 1);
      for (const auto& kv : *o) todo.emplace_back(&kv.value(), depth + 1);
    }
  }
  return deepest;
}

// Gives the failures of `set_remote_write_posture` that come before the re-read one common prefix.
std::unexpected<std::string> write_failed(std::string_view detail) {
  return std::unexpected("write approval.toml: " + std::string(detail));
}

}  // namespace

// Edits one key of approval.toml as a locked read, change and atomic replace, so the rest of the
// document is carried over from the text just read. Success is reported only after the file, read
// again, shows the wanted posture.
std::expected<void, std::string> set_remote_write_posture(const fs::path& config_dir, bool propose) {
  const fs::path path = approval::policy_path(config_dir);
  std::error_code ec;
  common::create_private_dirs(config_dir, ec);
  {
    // The same lock as every other writer of approval.toml: without it a
    // posture edit committed between this read and this write would be lost.
    const fs::path lock_file = approval::policy_writer::lock_path(path);
    auto lock = file_lock::FileLock::acquire(lock_file);
    if (!lock) return write_failed(approval::policy_writer::lock_unusable_detail(lock_file, lock.error()));
    std::optional<approval::toml_edit::Document> doc;
    auto bytes = common::read_whole_file(path);
    if (!bytes) {
      // Only a file that does not exist may be treated as empty. After any other read error, going
      // on would replace a policy that is there but could not be read.
      if (bytes.error().code != std::errc::no_such_file_or_directory) return write_failed(bytes.error().text());
      // No approval.toml reads as off already. A file holding only the key
      // would turn the install into a configured strict policy without a
      // provider, so "off" writes nothing here.
      if (!propose) return {};
      // Turning propose on without a file starts from an empty document, which then holds just
      // this key.
      doc = approval::toml_edit::Document::parse("");
    } else {
      doc = approval::toml_edit::Document::parse(*bytes);
      if (!doc) {
        // Never replace the rest of the policy by a document of one key.
        std::string why = "stream did not contain valid UTF-8";
        // The UTF-8 text is the default reason; when the bytes are valid UTF-8, the record parser
        // is run for its more exact message. If that parser accepts what the editing parser
        // refused, the default text stays.
        if (common::is_valid_utf8(*bytes))
          if (auto parsed = common::record::parse_toml(*bytes); !parsed) why = parsed.error().text();
        return write_failed("the existing file is not valid TOML (" + why + ")");
      }
    }
    // The value is handed over as TOML source, which is why the quotes are part of the string.
    // Turning the posture off writes "off" and does not remove the key.
    if (!doc || !doc->set_root("remote_write", propose ? "\"propose\"" : "\"off\""))
      return write_failed("the remote_write key could not be set");
    if (auto w = atomic_file::write_atomic(path, doc->text()); !w) return write_failed(w.error().text());
  }
  // This runs after the lock is released and goes through the same reader that decides the
  // posture, so it tests the effect of the write and not just its return value. Another writer
  // that gets in between can also cause the mismatch.
  if (remote_write_is_propose(config_dir) != propose)
    return std::unexpected(std::string("approval.toml write did not stick (remote_write re-read mismatch)"));
  return {};
}

// Collects the two facts a proposal depends on: whether the effective policy uses the phone app,
// and how many phones could decide. Nothing is refused here; `require_mobile_approver` and
// `submit_remote_proposal` turn the status into an answer. Without a profile id, devices of every
// profile are counted.
MobileApproverStatus assess_mobile_approver(const fs::path& config_dir, std::optional<std::string_view> profile_id) {
  MobileApproverStatus status;
  if (profile_id) status.profile_id = std::string(*profile_id);
  auto cache = approval::PolicyCache::for_config_dir(config_dir);
  const approval::EffectivePolicy policy = approval::effective_policy_for_profile(*cache, profile_id);
  // Both halves are needed: a posture that maps to no level does not count as active even when the
  // provider is mobile_app.
  status.mobile_app_active =
      approval::posture_level(policy.posture).has_value() && policy.provider == approval::ProviderKind::mobile_app;
  // The registry is read where it lies; the store is not opened, since
  // opening creates its directories and sweeps them, and this only looks.
  const approval::mobile_store::MobileStore store{config_dir / "mobile_app", {}};
  // A phone counts as the phone surface would let it decide: not one whose
  // person is gone or disabled, nor one left on a profile that is no longer
  // theirs.
  if (auto devices = approval::mobile_store::load_devices(store)) {
    // A registry that cannot be loaded skips this loop, so the count keeps its initial value and
    // no phone is credited.
    for (const auto& d : *devices)
      if (!d.revoked_at && (!profile_id || d.profile_id == *profile_id) &&
          !approval::mobile_store::inactive_owner(store, d))
        ++status.active_devices;
  }
  return status;
}

// Names the first obstacle in order, provider before phone, since enrolling a phone does not help
// while the provider is inactive. The text is empty when neither obstacle is present.
std::string mobile_approver_missing_message(const MobileApproverStatus& status) {
  if (!status.mobile_app_active)
    return "remote WRITE/INTENSE propose requires active approval provider mobile_app (pair an iPhone and set it "
           "active first)";
  if (status.active_devices >= 1) return {};
  const std::string scope = status.profile_id ? " for profile " + *status.profile_id : std::string();
  // Pairing is per profile: the line names this one, or where it goes.
  const std::string pair =
      "approval pair --profile " + (status.profile_id ? shell_word(*status.profile_id) : std::string("<id>"));
  // The suggested command quotes the profile id as a shell word, so an id with unusual characters
  // can still be pasted as one argument.
  return "remote WRITE/INTENSE propose requires at least one enrolled (non-revoked) iPhone approver" + scope +
         "; run `" + program_command(pair) + "`";
}

std::expected<MobileApproverStatus, std::string> require_mobile_approver(const fs::path& config_dir,
                                                                         std::optional<std::string_view> profile_id) {
  auto status = assess_mobile_approver(config_dir, profile_id);
  if (!status.ready()) return std::unexpected(mobile_approver_missing_message(status));
  return status;
}

// An absent profile is passed on as an empty id. Anything but `propose` counts as not allowed.
bool remote_write_allowed_for(const fs::path& config_dir, std::optional<std::string_view> profile_id) {
  return approval::effective_remote_write(config_dir, profile_id.value_or(std::string_view{})) ==
         approval::RemoteWrite::propose;
}

// ---- refusals ----------------------------------------------------------------------------------

namespace {

constexpr std::string_view kNotExposed = "this tool is not exposed on the remote surface";

ProposalRefusal refusal(std::string_view cls, std::string message) {
  return ProposalRefusal{std::string(cls), std::move(message)};
}

}  // namespace

ProposalRefusal remote_write_off_text() {
  return refusal("remote_write_off", "remote_write posture is off; no remote WRITE proposal is admitted");
}

// Narrows what a remote caller can learn: `not_found` and `unavailable` pass unchanged, while
// other classes, such as `remote_write_off` or `remote_write_no_mobile_approver`, become the same
// "not exposed" answer. A new class is therefore hidden until it is added to this test.
ProposalRefusal refuse_not_exposed(const ProposalRefusal& r) {
  if (r.error_class == "not_found" || r.error_class == "unavailable") return r;
  return refusal("tool_not_exposed", std::string(kNotExposed));
}

// ---- ids -----------------------------------------------------------------------------------------

Entropy os_entropy() {
  return [](unsigned char* out, std::size_t n) { return common::fill_random(out, n); };
}

// Draws 16 bytes and keeps the low five bits of each, which gives 16 characters and 80 random
// bits. As 256 is a multiple of 32, the mask favours no character: 0x2A becomes 10 and so 'A',
// 0xFF becomes 31 and so 'Z'. The entropy source is a parameter, and its failure is returned in
// place of a weaker id.
std::expected<std::string, IoError> new_proposal_id(const Entropy& entropy) {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  unsigned char bytes[16];
  if (auto filled = entropy(bytes, sizeof bytes); !filled) return std::unexpected(filled.error());
  std::string id;
  id.reserve(sizeof bytes);
  for (unsigned char b : bytes) id += kAlphabet[b & 0x1F];
  return id;
}

// The gate for ids that become file names: letters, digits, '-' and '_' only, 1 to 64 characters.
// With no '/' or '.' allowed, an id cannot leave the pending directory. An id made here, "rpp_"
// plus 16 characters, is 20 long and passes.
bool proposal_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char ch : id) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                    ch == '_';
    if (!ok) return false;
  }
  return true;
}

// Hashes the sorted compact form, so two values that differ only in the order of object members
// give the same digest. `submit_remote_proposal` computes `params_hash` the same way from its own
// compact text.
std::string payload_digest(const json::value& value) {
  return common::canonical::sha256_hex(common::to_sorted_compact_json(value));
}

// ---- the record -----------------------------------------------------------------------------------

namespace {

// The value with object members sorted by name at every level, as every
// JSON value the host keeps is written.
json::value sorted(const json::value& value) {
  // Recurses once per nesting level. On the submission path `nesting_depth` has already bounded
  // the arguments before they reach this function through `record_text`.
  if (const auto* a = value.if_array()) {
    json::array out;
    out.reserve(a->size());
    for (const auto& v : *a) out.push_back(sorted(v));
    return out;
  }
  const auto* o = value.if_object();
  if (o == nullptr) return value;
  std::vector<std::pair<std::string_view, const json::value*>> members;
  for (const auto& kv : *o) members.emplace_back(kv.key(), &kv.value());
  // Names are compared byte by byte, so "B" sorts before "a". A Boost.JSON object keeps insertion
  // order, so filling the new one in this order is what fixes the result.
  std::sort(members.begin(), members.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  json::object out;
  for (const auto& [k, v] : members) out.emplace(k, sorted(*v));
  return out;
}

// The error code doubles as a marker: `illegal_byte_sequence` means the file was read but its
// content is wrong. `scan_remote_pending` moves such files aside and leaves files with other
// errors in place, so a new content check must use this helper.
IoError invalid_data(std::string text) { return IoError::custom(std::errc::illegal_byte_sequence, std::move(text)); }

bool is_invalid_data(const IoError& e) { return e.code == std::errc::illegal_byte_sequence; }

std::expected<std::string, IoError> text_member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return std::unexpected(invalid_data("missing field `" + std::string(key) + "`"));
  if (!v->is_string()) return std::unexpected(invalid_data("invalid type for `" + std::string(key) + "`, expected a string"));
  return std::string(v->get_string());
}

// Joins the id into a path without checking it. The callers here run `proposal_id_ok` first, and a
// new caller must do the same.
fs::path record_path(const fs::path& config_dir, std::string_view proposal_id) {
  return remote_pending_dir(config_dir) / (std::string(proposal_id) + ".json");
}

}  // namespace

fs::path remote_pending_dir(const fs::path& config_dir) { return config_dir / "mobile_app" / "remote-pending"; }
fs::path remote_history_path(const fs::path& config_dir) { return config_dir / "mobile_app" / "remote-history.jsonl"; }

// Builds the exact text that is stored. `submit_remote_proposal` measures this same text against
// the record limit before writing, so formatting changes here also change which calls fit.
std::string record_text(const RemoteProposalRecord& r) {
  json::object o;
  o["schema_version"] = 1;
  o["proposal_id"] = r.proposal_id;
  o["request_id"] = r.request_id;
  o["tool"] = r.tool;
  o["args"] = sorted(r.args);
  o["profile_id"] = r.profile_id;
  o["subject"] = r.subject;
  o["issuer"] = r.issuer;
  o["created_at"] = r.created_at;
  o["executed"] = r.executed;
  o["policy_sequence"] = r.policy_sequence;
  return common::to_pretty_json(o);
}

// Reads a stored record back. Every failure is marked as invalid data, which lets a scan tell a
// damaged record from a file it could not read. Members it does not name are ignored.
std::expected<RemoteProposalRecord, IoError> parse_record(std::string_view text) {
  auto root = common::canonical::from_str_strict(text);
  if (!root) return std::unexpected(invalid_data(root.error().text()));
  const auto* o = root->if_object();
  if (o == nullptr) return std::unexpected(invalid_data("a remote proposal record must be a JSON object"));
  const auto* version = o->if_contains("schema_version");
  if (version == nullptr) return std::unexpected(invalid_data("missing field `schema_version`"));
  // Boost.JSON stores a non-negative integer as int64 when it fits, so both kinds are tested. Any
  // value from 0 to 4294967295 is accepted; the number is checked for type and range but not
  // compared with 1.
  const bool version_ok = (version->is_uint64() && version->get_uint64() <= UINT32_MAX) ||
                          (version->is_int64() && version->get_int64() >= 0 && version->get_int64() <= UINT32_MAX);
  if (!version_ok) return std::unexpected(invalid_data("invalid type for `schema_version`, expected u32"));
  RemoteProposalRecord r;
  // Pairs each required text member with its slot, and the first one missing or of the wrong type,
  // in this order, is the one reported.
  for (auto [key, slot] : {std::pair{"proposal_id", &r.proposal_id}, std::pair{"request_id", &r.request_id},
                           std::pair{"tool", &r.tool}, std::pair{"profile_id", &r.profile_id},
                           std::pair{"subject", &r.subject}, std::pair{"issuer", &r.issuer},
                           std::pair{"created_at", &r.created_at}}) {
    auto v = text_member(*o, key);
    if (!v) return std::unexpected(v.error());
    *slot = std::move(*v);
  }
  // The arguments must be present but may be any JSON value, null included.
  const auto* args = o->if_contains("args");
  if (args == nullptr) return std::unexpected(invalid_data("missing field `args`"));
  r.args = *args;
  // Absence is allowed for `executed` and `policy_sequence`, which then keep the defaults of the
  // record type; a wrong type still fails the read.
  if (const auto* executed = o->if_contains("executed")) {
    if (!executed->is_bool()) return std::unexpected(invalid_data("invalid type for `executed`, expected a boolean"));
    r.executed = executed->get_bool();
  }
  if (const auto* seq = o->if_contains("policy_sequence")) {
    // Values above the int64 range arrive as uint64 and smaller ones as int64. A negative or
    // fractional number is refused.
    if (seq->is_uint64()) r.policy_sequence = seq->get_uint64();
    else if (seq->is_int64() && seq->get_int64() >= 0) r.policy_sequence = static_cast<std::uint64_t>(seq->get_int64());
    else return std::unexpected(invalid_data("invalid type for `policy_sequence`, expected u64"));
  }
  return r;
}

// Has three outcomes the callers treat differently: a record, an empty optional when there is no
// such proposal, and an error when a file is there but cannot be read or parsed. An id that fails
// the check counts as no such proposal, so no path is ever formed from it.
std::expected<std::optional<RemoteProposalRecord>, IoError> find_remote_proposal(const fs::path& config_dir,
                                                                                 std::string_view proposal_id) {
  using Found = std::optional<RemoteProposalRecord>;
  if (!proposal_id_ok(proposal_id)) return Found{};
  const fs::path path = record_path(config_dir, proposal_id);
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return Found{};
  auto bytes = common::read_whole_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!common::is_valid_utf8(*bytes)) return std::unexpected(invalid_data("stream did not contain valid UTF-8"));
  auto record = parse_record(*bytes);
  if (!record) return std::unexpected(record.error());
  return Found{std::move(*record)};
}

// Checks the id before any path is built, creates the private directory when needed, and replaces
// the file atomically, so a reader sees the old record or the new one and never half of one.
std::expected<void, IoError> write_remote_proposal(const fs::path& config_dir, const RemoteProposalRecord& record) {
  if (!proposal_id_ok(record.proposal_id))
    return std::unexpected(IoError::custom(std::errc::invalid_argument, "unsafe proposal_id"));
  std::error_code ec;
  common::create_private_dirs(remote_pending_dir(config_dir), ec);
  if (ec) return std::unexpected(IoError::from_code(ec));
  return atomic_file::write_atomic(record_path(config_dir, record.proposal_id), record_text(record));
}

// The result of the unlink is ignored, so retiring a proposal that is already gone does nothing.
void retire_remote_proposal(const fs::path& config_dir, std::string_view proposal_id) {
  if (!proposal_id_ok(proposal_id)) return;
  ::unlink(record_path(config_dir, proposal_id).c_str());
}

// Removes proposals that can no longer lead to a run, together with their requests. Doubt keeps a
// record: if it or its request cannot be read, it is left for a later pass.
// `submit_remote_proposal` calls this before it adds a new one.
void sweep_remote_pending(const approval::mobile_store::MobileStore& store, const fs::path& config_dir,
                          std::int64_t now_unix) {
  namespace ms = approval::mobile_store;
  std::error_code ec;
  for (fs::directory_iterator it(remote_pending_dir(config_dir), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A name of five characters or fewer has no id before ".json". For "rpp_X.json" the id is
    // "rpp_X".
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    const std::string id = name.substr(0, name.size() - 5);
    auto record = find_remote_proposal(config_dir, id);
    if (!record || !*record) continue;
    auto request = ms::read_pending(store, (*record)->request_id);
    if (!request) continue;
    bool gone = false;
    // The read succeeded and found no request, so no phone can approve this record any more.
    if (!*request) {
      gone = true;
    } else {
      const auto& envelope = **request;
      // With an expiry of 1000, an undecided or already executed proposal goes at 1000. One that
      // is decided but not marked executed may still be running, so it stays until 4600, an hour
      // later.
      const bool expired = envelope.payload.expires_at <= now_unix;
      if (expired && ((*record)->executed || envelope.status != "decided")) gone = true;
      // A decided proposal whose call never finished (its app ended mid-call).
      if (envelope.payload.expires_at + 3600 <= now_unix) gone = true;
    }
    if (!gone) continue;
    retire_remote_proposal(config_dir, id);
    forget_proposal_request(store, (*record)->request_id);
  }
}

void forget_proposal_request(const approval::mobile_store::MobileStore& store, std::string_view request_id) {
  namespace ms = approval::mobile_store;
  // Nobody waits on a proposal's request (the phone's verdict runs the
  // call), so once its proposal is retired the request, its verdict and its
  // reject note can no longer be acted on either. The request goes first: a
  // verdict is never taken for a request that is gone.
  const std::string id(request_id);
  ms::remove_pending(store, id);
  ms::remove_reject_note(store, id);
  // The path is optional; without one there is no verdict file to remove. A failed removal is
  // ignored.
  if (const auto verdict = ms::verdict_path(store, id)) {
    std::error_code rm;
    fs::remove(*verdict, rm);
  }
}

// The record is read before it is unlinked because it holds the request id. If it cannot be read,
// it is still removed, but its request is left alone, since its id is not known.
void retire_decided_proposal(const fs::path& config_dir, std::string_view proposal_id) {
  auto found = find_remote_proposal(config_dir, proposal_id);
  retire_remote_proposal(config_dir, proposal_id);
  if (found && *found)
    forget_proposal_request(approval::mobile_store::MobileStore{config_dir / "mobile_app", {}}, (*found)->request_id);
}

namespace {

// Moves a damaged record into the `corrupt` directory so that later scans do not stumble over it
// again, while its bytes are kept. Failure is only logged, because the scan can go on without the
// move.
void quarantine(const fs::path& config_dir, const fs::path& file, const IoError& why) {
  const fs::path corrupt = remote_pending_dir(config_dir) / "corrupt";
  std::string name = file.filename().string();
  if (!common::is_valid_utf8(name)) name = "record.json";
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // The time stamp keeps repeated quarantines of one name from replacing each other; a clock
  // before the epoch gives 0.
  const auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const fs::path target = corrupt / (name + "." + std::to_string(ns) + ".corrupt");
  std::error_code ec;
  common::create_private_dirs(corrupt, ec);
  // Directory creation and rename share one error code, so either failure reaches the same
  // warning, and the rename is tried only if the directory is there.
  if (!ec) fs::rename(file, target, ec);
  if (ec) {
    common::log::warn(kLogTarget, "failed to quarantine an unparseable remote-pending record " + file.string() + " (" +
                                      why.text() + "); leaving it in place (" + ec.message() +
                                      "); availability already restored by skipping it");
    return;
  }
  common::log::warn(kLogTarget, "quarantined an unparseable remote-pending record " + file.string() + " -> " +
                                    target.string() + " (" + why.text() +
                                    "); moved aside (not deleted), verdict routing is unaffected for other proposals");
}

}  // namespace

// Finds a proposal by its request id. Files are named by proposal id, so each record has to be
// opened until one matches. A single bad record is quarantined or skipped and does not stop the
// search; an error of the directory itself does.
std::expected<std::optional<RemoteProposalRecord>, IoError> scan_remote_pending(const fs::path& config_dir,
                                                                                std::string_view request_id) {
  using Found = std::optional<RemoteProposalRecord>;
  const fs::path dir = remote_pending_dir(config_dir);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // The directory is first created when a proposal is written, so its absence means there are
    // none.
    if (ec == std::errc::no_such_file_or_directory) return Found{};
    return std::unexpected(IoError::from_code(ec));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(IoError::from_code(ec));
    const fs::path file = it->path();
    const std::string name = file.filename().string();
    // This filter also passes over the `corrupt` directory, whose name does not end in ".json".
    if (!common::is_valid_utf8(name) || name.size() <= 5 || !name.ends_with(".json")) continue;
    const std::string id = name.substr(0, name.size() - 5);
    auto found = find_remote_proposal(config_dir, id);
    if (!found) {
      if (is_invalid_data(found.error())) {
        quarantine(config_dir, file, found.error());
      } else {
        common::log::warn(kLogTarget, "skipping an unreadable remote-pending record " + file.string() +
                                          " during a verdict scan (" + found.error().text() +
                                          "); left in place, verdict routing is unaffected for other proposals");
      }
      continue;
    }
    // The optional can be empty here when the record was retired between the listing and the read.
    if (*found && (*found)->request_id == request_id) return found;
  }
  // On failure `increment` turns the iterator into the end iterator, so the loop stops as if it
  // were finished. This check keeps a broken listing from being reported as "no such proposal".
  if (ec) return std::unexpected(IoError::from_code(ec));
  return Found{};
}

// ---- the history ----------------------------------------------------------------------------------

std::string history_line_text(const RemoteHistoryLine& line) {
  // Combines the stored record with the outcome and decision time. `executed` and
  // `policy_sequence` are not part of the history line.
  const RemoteProposalRecord& r = line.record;
  return approval::app_surface::remote_history_line(approval::app_surface::RemoteHistoryEntry{
      r.proposal_id, r.request_id, r.tool, r.args, r.profile_id, r.subject, r.issuer, line.outcome, r.created_at,
      line.decided_at});
}

namespace {

// The history file is this host's own: opened without waiting (a FIFO put at
// its name would otherwise hold the writer for ever) and refused unless it is
// a regular file with no other name (a hard link would have someone else's
// file written and re-moded).
int open_history_file(const fs::path& path) {
  // O_NOFOLLOW refuses a symbolic link at the final name, and with O_NONBLOCK a FIFO without a
  // reader fails at once. O_APPEND puts each write at the current end of the file, which appends
  // from several processes rely on.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return fd;
  struct stat st {};
  int refused = 0;
  if (::fstat(fd, &st) != 0) refused = errno;
  else if (S_ISDIR(st.st_mode)) refused = EISDIR;
  else if (!S_ISREG(st.st_mode)) refused = EINVAL;
  else if (st.st_nlink > 1) refused = EMLINK;
  if (refused == 0) return fd;
  ::close(fd);
  // The reason is put back after `close`, which may change errno; `append_history_text` builds its
  // error from that value.
  errno = refused;
  return -1;
}

// A history file that reached `kMaxRemoteHistoryBytes` becomes
// `remote-history.jsonl.1` (replacing the one before) and a new one starts:
// the history keeps at most about twice that. Of several writers that find
// it full, the first renames it under its lock and the others, once they
// hold that lock, find the name already taken by a new file and reopen.
// When the rename cannot be done (something that is not a file holds the
// `.1` name), the full file is emptied and starts again: the bound holds.
int open_history_for_append(const fs::path& path) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int fd = open_history_file(path);
    if (fd < 0) return fd;
    struct stat st {};
    // If the size cannot be read, the file is used as it is; rotation is housekeeping and does not
    // block the append.
    if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < kMaxRemoteHistoryBytes) return fd;
    if (::flock(fd, LOCK_EX) != 0) {
      ::close(fd);
      return -1;
    }
    struct stat now {};
    // Checks that the name still refers to the file that was opened and is now locked. If A and B
    // both open the full file and A renames it first, B gets the lock later, sees another inode or
    // no file, and goes round again. Without this test B would rename A's fresh file over the
    // rotated one.
    if (::lstat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev) {
      fs::path rotated = path;
      rotated += ".1";
      if (::rename(path.c_str(), rotated.c_str()) != 0) {
        const int err = errno;
        common::log::warn(kLogTarget, "could not rotate the remote history to " + rotated.string() + " (" +
                                          IoError::from_errno(err).text() +
                                          "); the full history file is emptied and starts again");
        if (::ftruncate(fd, 0) != 0) {
          ::close(fd);
          return -1;
        }
        // The lock stays with the descriptor and is released when the caller closes it.
        return fd;
      }
    }
    ::close(fd);
  }
  // After four lost rounds the line is appended to whatever file holds the name, even a full one:
  // recording the line comes before the size bound.
  return open_history_file(path);
}

}  // namespace

// Appends one line and its newline, creating the directory and rotating the file first when
// needed. The text is written as given, so the caller must pass a single line.
std::expected<void, IoError> append_history_text(const fs::path& config_dir, std::string_view line) {
  std::error_code ec;
  common::create_private_dirs(config_dir / "mobile_app", ec);
  if (ec) return std::unexpected(IoError::from_code(ec));
  const fs::path path = remote_history_path(config_dir);
  const int fd = open_history_for_append(path);
  if (fd < 0) return std::unexpected(common::last_io_error());
  std::expected<void, IoError> result;
  // The mode given to `open` counts only when the file is created, so it is set again for a file
  // that already existed. If this fails, the write loop is skipped and the error returned.
  if (::fchmod(fd, 0600) != 0) result = std::unexpected(common::last_io_error());
  // The whole line in one write(): appends of other processes land before or
  // after it, never inside it.
  std::string text(line);
  text += '\n';
  std::size_t done = 0;
  // Normally makes one pass. An interrupted call is repeated, and after a short write the rest
  // follows in a further write.
  while (result && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(common::last_io_error());
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  // A close error is reported only if nothing failed earlier, so the first cause is kept.
  if (::close(fd) != 0 && result) result = std::unexpected(common::last_io_error());
  return result;
}

std::expected<void, IoError> append_remote_history(const fs::path& config_dir, const RemoteHistoryLine& line) {
  return append_history_text(config_dir, history_line_text(line));
}

// ---- bounds ----------------------------------------------------------------------------------------

PendingProposals::PendingProposals(std::size_t per_subject, std::size_t overall)
    : per_subject_(per_subject), overall_(overall) {}

// Admits a request under two limits, one per caller and one overall. Places that have ended are
// dropped first under the same lock, so the counts cover only what still waits, and two threads
// cannot both take the last place.
std::expected<void, ProposalRefusal> PendingProposals::take(const approval::mobile_store::MobileStore& store,
                                                            std::string_view subject, std::string_view request_id,
                                                            std::int64_t now_unix, std::int64_t expires_at) {
  std::lock_guard lock(mu_);
  // A recorded verdict, approving or denying, decides the request: the
  // verdict is looked for, and a request that is gone altogether (a decided
  // proposal that did not run leaves with its request and verdict) was
  // decided too.
  std::erase_if(places_, [&](const Place& p) {
    // Expiry is inclusive: a place that expires at 1120 is free at 1120.
    if (p.expires_at <= now_unix) return true;
    const auto verdict = approval::mobile_store::verdict_path(store, p.request_id);
    const auto request = approval::mobile_store::pending_path(store, p.request_id);
    std::error_code ec;
    if (!verdict || !request || fs::exists(*verdict, ec)) return true;
    // The place is freed only when the request is known to be absent. If the lookup itself fails,
    // `ec` is set and the place is kept, so a file system error does not loosen the limits.
    return !fs::exists(*request, ec) && !ec;
  });
  // The subject compared here is the `caller` argument of `submit_remote_proposal`, which is
  // separate from the subject stored in the record.
  const auto mine = std::count_if(places_.begin(), places_.end(), [&](const Place& p) { return p.subject == subject; });
  const std::string later = "; another is admitted once the operator decides one or it expires";
  if (static_cast<std::size_t>(mine) >= per_subject_)
    return std::unexpected(refusal("unavailable", "this caller already has " + std::to_string(per_subject_) +
                                                      " remote proposals waiting for the operator" + later));
  if (places_.size() >= overall_)
    return std::unexpected(
        refusal("unavailable", std::to_string(overall_) + " remote proposals are already waiting for the operator" + later));
  places_.push_back(Place{std::string(subject), std::string(request_id), expires_at});
  return {};
}

// Undoes `take` when a later step of the submission fails; an id that holds no place changes
// nothing.
void PendingProposals::give_back(std::string_view request_id) {
  std::lock_guard lock(mu_);
  std::erase_if(places_, [&](const Place& p) { return p.request_id == request_id; });
}

// ---- submission ----------------------------------------------------------------------------------

std::expected<Submitted, ProposalRefusal> submit_remote_proposal(
    const approval::mobile_store::MobileStore& store, const fs::path& config_dir,
    const std::map<std::string, profile::ExposeEntry>& exposure, std::string_view tool, json::value args,
    std::string_view profile_id, std::string_view subject, std::string_view issuer, PendingProposals& pending,
    std::string_view caller, std::uint64_t policy_sequence, const Entropy& entropy) {
  namespace ms = approval::mobile_store;
  // 1-3. Posture, approver, propose-mode eligibility.
  if (!remote_write_allowed_for(config_dir, profile_id)) return std::unexpected(remote_write_off_text());
  // The approver is assessed on each submission, so a phone revoked since the last call counts at
  // once.
  const auto approver = assess_mobile_approver(config_dir, profile_id);
  if (!approver.ready())
    return std::unexpected(refusal("remote_write_no_mobile_approver", mobile_approver_missing_message(approver)));
  // A tool exposed in any other mode is refused just like one that is not listed.
  const auto entry = exposure.find(std::string(tool));
  if (entry == exposure.end() || entry->second.mode != profile::ExposeMode::propose)
    return std::unexpected(refusal("tool_not_propose_eligible", "tool '" + std::string(tool) + "' is not exposed with mode=propose"));

  // The arguments as the record would keep them, of bounded size and nesting.
  if (const std::size_t depth = nesting_depth(args); depth > kMaxArgumentDepth)
    return std::unexpected(refusal("unavailable", "the arguments of a remote proposal may nest at most " +
                                                      std::to_string(kMaxArgumentDepth) +
                                                      " levels deep; this call's nest deeper"));
  // This one text serves both the size limit and the hash the phone signs. It is made before
  // `args` is moved into the record.
  const std::string compact_args = common::to_sorted_compact_json(args);
  if (compact_args.size() > kMaxStoredArgumentBytes)
    return std::unexpected(refusal("unavailable", "the arguments of a remote proposal may hold at most " +
                                                      std::to_string(kMaxStoredArgumentBytes) +
                                                      " bytes of compact JSON; this call's hold " +
                                                      std::to_string(compact_args.size())));

  // 4-6. Ids and the nonce; a failed entropy source forms no id at all.
  const auto no_entropy = [] { return refusal("unavailable", "no OS entropy for a proposal id"); };
  // Each step runs only if the one before it succeeded and otherwise passes the failure on, so a
  // broken source is not asked again.
  auto pid = new_proposal_id(entropy);
  auto rid = pid ? new_proposal_id(entropy) : pid;
  auto nonce = rid ? new_proposal_id(entropy) : rid;
  if (!pid || !rid || !nonce) return std::unexpected(no_entropy());
  const std::string proposal_id = "rpp_" + *pid;
  const std::string request_id = "req_" + *rid;

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto actor = identity::actor_for_profile(config_dir, profile_id);

  // 7. The payload the phone shows and signs.
  approval::payload::RenderPayload payload;
  payload.nonce = *nonce;
  payload.plugin = "remote";
  payload.action = std::string(tool);
  payload.risk_class = "WRITE";
  payload.summary = "Remote WRITE proposal from a tunnel caller: '" + std::string(tool) +
                    "'. This action was proposed by a remote agent and has not executed, approving here is what "
                    "makes it run.";
  payload.params_preview = approval::params_preview(args);
  payload.params_hash = common::canonical::sha256_hex(compact_args);
  // The phone has two minutes: a submission at second 1000 expires at 1120. A clock before the
  // epoch is treated as 0.
  payload.expires_at = (now < 0 ? 0 : now) + 120;
  payload.remote_proposer = approval::payload::RemoteProposer{std::string(subject), std::string(issuer)};
  payload.profile_id = actor.profile_id;
  payload.identity_id = actor.identity_id;
  payload.identity_display_name = actor.identity_display_name;
  payload.identity_kind = actor.identity_kind;

  // 8. The pending request.
  ms::PendingEnvelope envelope;
  envelope.request_id = request_id;
  envelope.status = "pending";
  envelope.profile_id = std::string(profile_id);
  envelope.host_instance = store.host_instance;
  envelope.created_at = clock::now_rfc3339();
  // The hash covers the complete payload, so every payload field must be set above this line, and
  // it must be taken before the payload is moved into the envelope.
  envelope.payload_hash = approval::payload::payload_hash(payload);
  envelope.profile_incarnation = ms::profile_stamp_now(store, envelope.profile_id);
  envelope.payload = std::move(payload);

  // Records that can no longer be acted on leave before a new one comes.
  sweep_remote_pending(store, config_dir, now);
  // A place among the proposals waiting for the phone, until it expires.
  if (auto placed = pending.take(store, caller, request_id, now, envelope.payload.expires_at); !placed)
    return std::unexpected(placed.error());

  // 9-11. The record first, then the request; a record whose request could
  // not be written stays behind, orphaned (no phone can approve it, so it
  // holds no place).
  RemoteProposalRecord record{proposal_id, request_id,         std::string(tool), std::move(args),
                              std::string(profile_id), std::string(subject), std::string(issuer),
                              clock::now_rfc3339(),    false,
                              policy_sequence};
  // The limit on compact arguments does not cover this: the stored text is pretty-printed and
  // carries the other members too. The place is already taken by now, so a refusal has to give it
  // back.
  if (const std::size_t stored = record_text(record).size(); stored > kMaxStoredRecordBytes) {
    pending.give_back(request_id);
    return std::unexpected(refusal("unavailable", "a remote proposal's record may take at most " +
                                                      std::to_string(kMaxStoredRecordBytes) +
                                                      " bytes as stored; this call's would take " +
                                                      std::to_string(stored)));
  }
  // With this order, a request the phone can see already has a record for its verdict to find.
  auto written = write_remote_proposal(config_dir, record);
  if (written) written = ms::write_pending_request(store, envelope);
  // Either failed write ends here, and the place is freed so that the caller is not held to a
  // proposal nobody can approve.
  if (!written) {
    pending.give_back(request_id);
    return std::unexpected(refusal("unavailable", written.error().text()));
  }

  // 12. The pending answer: compact, members in this order.
  std::string text = "{\"approval_request_id\":";
  // The answer is built as text because it travels as a string inside the tool result, where the
  // member order is part of that string.
  common::canonical::append_json_string(text, request_id);
  text += ",\"proposal_id\":";
  common::canonical::append_json_string(text, proposal_id);
  text += ",\"status\":\"pending\"}";
  json::object result;
  result["content"] = json::array{json::object{{"text", text}, {"type", "text"}}};
  result["isError"] = false;
  return Submitted{std::move(result), proposal_id, request_id};
}

}  // namespace quillmere::host::tunnel::propose

namespace quillmere::host::tunnel::propose {

// Tells whether a stored proposal has lost the exposure it was made under. An empty result means
// it still stands; every other path returns a reason, including a record or profile that cannot be
// read, so doubt counts as withdrawn.
std::optional<std::string> exposure_withdrawn(const fs::path& config_dir, std::string_view proposal_id) {
  auto found = find_remote_proposal(config_dir, proposal_id);
  if (!found) return "the proposal cannot be read (" + found.error().text() + ")";
  if (!*found) return std::string("the proposal is gone");
  const RemoteProposalRecord& record = **found;
  auto serving = load_serving_profile(config_dir, record.profile_id, remote_config_verify_key());
  if (!serving) return "the profile's remote tunnel is not served (" + std::string(serving.error().class_name()) + ")";
  // Any change of the sequence withdraws the proposal, even if the new list still exposes the
  // tool: one recorded under 7 no longer stands under 8.
  if (serving->policy->sequence != record.policy_sequence)
    return std::string("the exposure list was signed again since the proposal");
  const auto entry = serving->policy->exposure.find(record.tool);
  if (entry == serving->policy->exposure.end() || entry->second.mode != profile::ExposeMode::propose)
    return std::string("the tool is no longer exposed for proposals");
  // The refusal check takes a whole exposure map, so it is given a map of this one entry; a
  // problem with some other tool then cannot withdraw this proposal.
  const std::map<std::string, profile::ExposeEntry> one{{entry->first, entry->second}};
  for (auto& [tool, why] : refused_exposure(config_dir, serving->profile, one)) return why;
  return std::nullopt;
}

}  // namespace quillmere::host::tunnel::propose

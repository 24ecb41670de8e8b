/*
 * Keeps the list of recalled plugin versions: it checks signed advisories, merges their blocks
 * into a state file and answers whether a version is blocked. verify_advisory is the way in for
 * new blocks; it writes the state file and its sentinel before it touches the state in memory.
 * load_recall_state reads the file back, verifies the stored advisory again from its original
 * bytes and fails closed when anything disagrees. Blocks exist in two forms: persisted ones carry
 * the range as text and are what gets written, while those in force also carry the parsed range
 * that blocked_reason tests. An optional guard carries blocks and the highest sequence from one
 * load to the next.
 */
#include "host/plugins/store/recall.hpp"

#include <boost/json.hpp>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "common/canonical.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "host/artifact_keys_embedded.hpp"
#include "host/atomic_file.hpp"
#include "host/secrets/secrets_broker.hpp"
#include "host/plugins/store/store.hpp"

namespace quillmere::host::plugins::store::recall {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::record::Fields;
using common::record::Node;
using common::record::RecordError;
using common::record::RecordShape;
using common::record::UnknownKeys;

namespace {

constexpr std::string_view kTarget = "quillmere_host::recall";

// ---- ranges ----

std::optional<VersionTriple> strict_triple(std::string_view text) {
  VersionTriple out{};
  for (std::size_t k = 0; k < 3; ++k) {
    const auto dot = text.find('.');
    const std::string_view piece = k < 2 ? text.substr(0, dot) : text;
    if (k < 2 && dot == std::string_view::npos) return std::nullopt;
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint32_t n = 0;
    const auto r = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // Digits alone do not make a piece valid: 4294967296 does not fit 32 bits, so from_chars
    // reports an error and the whole version is refused instead of wrapping to 0.
    if (r.ec != std::errc{} || r.ptr != piece.data() + piece.size()) return std::nullopt;
    out[k] = n;
    if (k < 2) text.remove_prefix(dot + 1);
  }
  return out;
}

// ---- record shapes ----

const RecordShape kPersistedShape{"struct PersistedBlock",
                                  {{"kind", true},
                                   {"id", true},
                                   {"range", true},
                                   {"reason", true},
                                   {"advisory_sequence", true},
                                   {"kid", true}}};
// The two members without a flag, reason and issued_at, are the ones parse_advisory_block replaces
// with a default (empty text and 0).
const RecordShape kAdvisoryBlockShape{
    "struct AdvisoryBlock", {{"kind", true}, {"id", true}, {"range", true}, {"reason"}, {"issued_at"}}};
const RecordShape kAdvisoryShape{
    "struct RecallAdvisory",
    {{"schema", true}, {"sequence", true}, {"issued_at", true}, {"expires_at", true}, {"blocked_versions", true}}};
const RecordShape kStateShape{"struct RecallState", {{"schema", true}, {"advisory", true}, {"blocks", true}}};
const RecordShape kRecordShape{
    "struct AdvisoryRecord",
    {{"sequence", true}, {"issued_at", true}, {"expires_at", true}, {"kid", true}, {"bytes_b64", true}, {"sig", true}}};

constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

template <typename T>
std::expected<T, RecordError> req_u64(const Fields& f, std::string_view key) {
  // Two layers are unwrapped: the outer one is a read error, passed on as it is, and the inner one
  // is absence, which becomes the missing-member error.
  auto v = f.opt_u64(key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(f.missing(key));
  return **v;
}

// An absent member reads as empty text, while a read error still fails the record.
std::expected<std::string, RecordError> opt_text(const Fields& f, std::string_view key) {
  auto v = f.opt_string(key);
  if (!v) return std::unexpected(v.error());
  return v->value_or(std::string());
}

RecordError not_a_sequence(const Node& n) {
  return RecordError{"invalid type: " + n.unexpected() + ", expected a sequence", n.pos};
}

// Members are read in a fixed order and the first failure is returned, so one bad member rejects
// the whole block. The salvage loop in load_recall_state relies on this to take blocks one at a
// time.
std::expected<PersistedBlock, RecordError> parse_persisted(const Node& n) {
  auto f = Fields::open_record(n, kPersistedShape, UnknownKeys::Skip);
  if (!f) return std::unexpected(f.error());
  PersistedBlock b;
  auto kind = f->req_string("kind");
  if (!kind) return std::unexpected(kind.error());
  auto id = f->req_string("id");
  if (!id) return std::unexpected(id.error());
  auto range = f->req_string("range");
  if (!range) return std::unexpected(range.error());
  auto reason = opt_text(*f, "reason");
  if (!reason) return std::unexpected(reason.error());
  auto seq = req_u64<std::uint64_t>(*f, "advisory_sequence");
  if (!seq) return std::unexpected(seq.error());
  auto kid = f->req_string("kid");
  if (!kid) return std::unexpected(kid.error());
  return PersistedBlock{std::move(*kind), std::move(*id), std::move(*range), std::move(*reason), *seq,
                        std::move(*kid)};
}

std::expected<AdvisoryBlock, RecordError> parse_advisory_block(const Node& n) {
  auto f = Fields::open_record(n, kAdvisoryBlockShape, UnknownKeys::Skip);
  if (!f) return std::unexpected(f.error());
  auto kind = f->req_string("kind");
  if (!kind) return std::unexpected(kind.error());
  auto id = f->req_string("id");
  if (!id) return std::unexpected(id.error());
  auto range = f->req_string("range");
  if (!range) return std::unexpected(range.error());
  auto reason = opt_text(*f, "reason");
  if (!reason) return std::unexpected(reason.error());
  auto issued = f->opt_int("issued_at", kI64Min, kI64Max, "i64");
  if (!issued) return std::unexpected(issued.error());
  return AdvisoryBlock{std::move(*kind), std::move(*id), std::move(*range), std::move(*reason), issued->value_or(0)};
}

// Derives the enforced list from the stored one. A block whose range does not parse is logged and
// left out here, but it stays in the persisted list and is written back with the rest.
std::vector<RecallBlock> in_force(const std::vector<PersistedBlock>& persisted) {
  std::vector<RecallBlock> out;
  for (const auto& p : persisted) {
    auto range = parse_range(p.range);
    if (!range) {
      common::log::warn(kTarget, "recall block with an unparseable range is not in force",
                        {{"id", p.id}, {"range", p.range}});
      continue;
    }
    out.push_back(RecallBlock{p.kind, p.id, p.reason, p.range, *range});
  }
  return out;
}

// Compares the range as text, so "1.0.0" and "1.0.0..1.0.0" count as different although they cover
// the same version. The reason is not compared.
bool same_block(const RecallBlock& a, const RecallBlock& b) {
  return a.kind == b.kind && a.id == b.id && a.range == b.range;
}

// The key id that verifies `signature` over `bytes`, or why none does.
std::expected<std::string, AdvisorySignatureError> verify_signature(std::string_view bytes, std::string_view signature,
                                                                    const RecallKeySet& keys) {
  using K = AdvisorySignatureError::Kind;
  const auto raw = secrets::secrets_broker::base64_decode(signature);
  // An Ed25519 signature is 64 bytes long, so any other decoded length is malformed before a key
  // is tried.
  if (!raw || raw->size() != 64) return std::unexpected(AdvisorySignatureError{K::SignatureMalformed, {}});
  const std::vector<std::uint8_t> sig(raw->begin(), raw->end());
  for (const auto& key : keys.keys) {
    if (!artifact_key::ed25519_verifies(key, bytes, sig)) continue;
    // Revocation is looked at only after the key has verified the signature. That way a revoked
    // signer is named in the error instead of being reported as an unknown key.
    if (keys.revoked_key_ids.contains(key.key_id))
      return std::unexpected(AdvisorySignatureError{K::RevokedRecallKey, key.key_id});
    return key.key_id;
  }
  return std::unexpected(AdvisorySignatureError{K::NoTrustedRecallKey, {}});
}

// The override sits in a function-local static, built at first use. Callers must hold key_mutex
// for as long as they use the reference.
std::optional<RecallKeySet>& key_override() {
  static std::optional<RecallKeySet> keys;
  return keys;
}
std::mutex& key_mutex() {
  static std::mutex m;
  return m;
}

// Checks a stored advisory record again; the reason it fails, if it does.
std::optional<std::string> reverify(const AdvisoryRecord& record, const RecallKeySet& keys,
                                    std::uint64_t release_floor) {
  // A stored record gets no credit for having been accepted earlier: signature and document are
  // checked again from the kept bytes. No clock is consulted, so an advisory that has expired
  // since it was stored still verifies, and its blocks stay.
  auto kid = verify_signature(record.bytes, record.sig, keys);
  if (!kid) return "stored advisory signature: " + kid.error().text();
  auto doc = parse_advisory(record.bytes);
  if (!doc) return "stored advisory: " + doc.error().text();
  // The sequence, times and key id are stored beside the signed bytes but are not themselves
  // signed. Comparing them with the document catches an edit to those copies, for example a raised
  // sequence.
  if (doc->sequence != record.sequence || doc->issued_at != record.issued_at || doc->expires_at != record.expires_at ||
      *kid != record.kid)
    return "stored advisory record disagrees with its document";
  if (record.sequence < release_floor)
    return "stored advisory sequence " + std::to_string(record.sequence) + " is below the release floor " +
           std::to_string(release_floor);
  return std::nullopt;
}

std::expected<void, RecallWriteError> persist(const fs::path& state_file, const fs::path& sentinel_file,
                                              const std::optional<AdvisoryRecord>& advisory,
                                              const std::vector<PersistedBlock>& blocks) {
  // The state goes first and the sentinel second. If the process stops between the two writes, a
  // state file without a sentinel remains, which loads normally; in the reverse order a lone
  // sentinel would make the next load fail closed.
  if (auto w = atomic_file::write_atomic(state_file, serialize_state(advisory, blocks)); !w)
    return std::unexpected(RecallWriteError{w.error().text()});
  std::error_code ec;
  // The sentinel is an empty file whose existence is its whole meaning, so it is written once and
  // then left alone.
  if (!fs::exists(sentinel_file, ec)) {
    if (auto w = atomic_file::write_atomic(sentinel_file, ""); !w)
      return std::unexpected(RecallWriteError{w.error().text()});
  }
  return {};
}

}  // namespace

// ---- ranges --------------------------------------------------------------------------------

bool VersionRange::contains(const VersionTriple& v) const {
  // Both ends are inclusive and a missing end is open: "1.2.0..1.4.0" holds 1.4.0 but not 1.4.1,
  // and a range with neither end holds every version.
  if (low && v < *low) return false;
  if (high && v > *high) return false;
  return true;
}

// Four forms are accepted: "*" for everything, "1.2.3" for that version alone, "1.2.3.." and
// "..1.2.3" for one open end, and "1.2.3..2.0.0" for both ends. A bare ".." is refused, so
// blocking everything has to be spelled "*".
std::optional<VersionRange> parse_range(std::string_view text) {
  if (text == "*") return VersionRange{};
  const auto sep = text.find("..");
  if (sep == std::string_view::npos) {
    auto v = strict_triple(text);
    if (!v) return std::nullopt;
    return VersionRange{v, v};
  }
  const std::string_view lo = text.substr(0, sep), hi = text.substr(sep + 2);
  if (lo.empty() && hi.empty()) return std::nullopt;
  VersionRange r;
  if (!lo.empty()) {
    r.low = strict_triple(lo);
    if (!r.low) return std::nullopt;
  }
  if (!hi.empty()) {
    r.high = strict_triple(hi);
    if (!r.high) return std::nullopt;
  }
  return r;
}

std::string_view status_name(RecallStatus status) {
  switch (status) {
    case RecallStatus::None: return "none";
    case RecallStatus::Verified: return "verified";
    case RecallStatus::Recovery: return "recovery";
    case RecallStatus::FailClosed: return "fail-closed";
  }
  // Reached only by a value outside the enumeration, which is given the strictest name.
  return "fail-closed";
}

// ---- records ---------------------------------------------------------------------------------

std::expected<std::vector<PersistedBlock>, RecordError> parse_persisted_blocks(const Node& list) {
  if (list.kind != Node::Kind::Array) return std::unexpected(not_a_sequence(list));
  std::vector<PersistedBlock> out;
  for (const auto& item : list.items) {
    // One bad item fails the whole list here; only the recovery path in load_recall_state skips
    // bad items and keeps the others.
    auto b = parse_persisted(item);
    if (!b) return std::unexpected(b.error());
    out.push_back(std::move(*b));
  }
  return out;
}

std::expected<std::vector<AdvisoryBlock>, RecordError> parse_advisory_blocks(const Node& list) {
  if (list.kind != Node::Kind::Array) return std::unexpected(not_a_sequence(list));
  std::vector<AdvisoryBlock> out;
  for (const auto& item : list.items) {
    auto b = parse_advisory_block(item);
    if (!b) return std::unexpected(b.error());
    out.push_back(std::move(*b));
  }
  return out;
}

// Checks form only: schema word, member types and the list of blocks. The signature, the times and
// the sequence are the business of verify_advisory and reverify, which call this after the
// signature has been verified.
std::expected<RecallAdvisory, RecordError> parse_advisory(std::string_view bytes) {
  auto node = common::record::parse_json(bytes);
  if (!node) return std::unexpected(node.error());
  auto f = Fields::open_record(*node, kAdvisoryShape, UnknownKeys::Skip);
  if (!f) return std::unexpected(f.error());
  auto schema = f->req_string("schema");
  if (!schema) return std::unexpected(schema.error());
  // The schema must match exactly, so a document of another schema is refused before its other
  // members are read.
  if (*schema != kAdvisorySchema)
    return std::unexpected(RecordError{"invalid value: string " + common::debug_quote(*schema) +
                                           ", expected \"" + std::string(kAdvisorySchema) + "\"",
                                       f->get("schema")->pos});
  auto seq = req_u64<std::uint64_t>(*f, "sequence");
  if (!seq) return std::unexpected(seq.error());
  auto issued = f->req_int("issued_at", kI64Min, kI64Max, "i64");
  if (!issued) return std::unexpected(issued.error());
  auto expires = f->req_int("expires_at", kI64Min, kI64Max, "i64");
  if (!expires) return std::unexpected(expires.error());
  const Node* list = f->get("blocked_versions");
  if (!list) return std::unexpected(f->missing("blocked_versions"));
  auto blocks = parse_advisory_blocks(*list);
  if (!blocks) return std::unexpected(blocks.error());
  return RecallAdvisory{*seq, *issued, *expires, std::move(*blocks)};
}

std::expected<StateDocument, RecordError> parse_state_document(std::string_view text) {
  auto node = common::record::parse_json(text);
  if (!node) return std::unexpected(node.error());
  auto f = Fields::open_record(*node, kStateShape, UnknownKeys::Skip);
  if (!f) return std::unexpected(f.error());
  auto schema = f->req_string("schema");
  if (!schema) return std::unexpected(schema.error());
  if (*schema != kStateSchema)
    return std::unexpected(RecordError{"invalid value: string " + common::debug_quote(*schema) + ", expected \"" +
                                           std::string(kStateSchema) + "\"",
                                       f->get("schema")->pos});
  StateDocument doc;
  const Node* blocks = f->get("blocks");
  if (!blocks) return std::unexpected(f->missing("blocks"));
  auto parsed = parse_persisted_blocks(*blocks);
  if (!parsed) return std::unexpected(parsed.error());
  doc.blocks = std::move(*parsed);
  const Node* adv = f->get("advisory");
  if (!adv) return std::unexpected(f->missing("advisory"));
  // The advisory member must be present, but it may be null, which means that no advisory is
  // stored. serialize_state writes that null for the same reason.
  if (adv->kind != Node::Kind::Null) {
    auto r = Fields::open_record(*adv, kRecordShape, UnknownKeys::Skip);
    if (!r) return std::unexpected(r.error());
    AdvisoryRecord rec;
    auto seq = req_u64<std::uint64_t>(*r, "sequence");
    if (!seq) return std::unexpected(seq.error());
    auto issued = r->req_int("issued_at", kI64Min, kI64Max, "i64");
    if (!issued) return std::unexpected(issued.error());
    auto expires = r->req_int("expires_at", kI64Min, kI64Max, "i64");
    if (!expires) return std::unexpected(expires.error());
    auto kid = r->req_string("kid");
    if (!kid) return std::unexpected(kid.error());
    auto b64 = r->req_string("bytes_b64");
    if (!b64) return std::unexpected(b64.error());
    auto sig = r->req_string("sig");
    if (!sig) return std::unexpected(sig.error());
    // The signature covers the exact bytes of the advisory, so they travel as base64 and are
    // decoded here without being reformatted. The signature member stays in its text form until
    // verify_signature decodes it.
    auto bytes = secrets::secrets_broker::base64_decode(*b64);
    if (!bytes)
      return std::unexpected(RecordError{"invalid value: bytes_b64 is not base64", r->get("bytes_b64")->pos});
    rec.sequence = *seq;
    rec.issued_at = *issued;
    rec.expires_at = *expires;
    rec.kid = std::move(*kid);
    rec.bytes = std::move(*bytes);
    rec.sig = std::move(*sig);
    doc.advisory = std::move(rec);
  }
  return doc;
}

// The counterpart of parse_state_document: a member added or renamed on one side must change on
// the other, or a state file just written would not load.
std::string serialize_state(const std::optional<AdvisoryRecord>& advisory, const std::vector<PersistedBlock>& blocks) {
  json::object root;
  root["schema"] = kStateSchema;
  if (advisory) {
    json::object a;
    a["sequence"] = advisory->sequence;
    a["issued_at"] = advisory->issued_at;
    a["expires_at"] = advisory->expires_at;
    a["kid"] = advisory->kid;
    a["bytes_b64"] = secrets::secrets_broker::base64_encode(advisory->bytes);
    a["sig"] = advisory->sig;
    root["advisory"] = std::move(a);
  } else {
    root["advisory"] = nullptr;
  }
  json::array list;
  for (const auto& b : blocks) {
    json::object o;
    o["kind"] = b.kind;
    o["id"] = b.id;
    o["range"] = b.range;
    o["reason"] = b.reason;
    o["advisory_sequence"] = b.advisory_sequence;
    o["kid"] = b.kid;
    list.push_back(std::move(o));
  }
  root["blocks"] = std::move(list);
  return common::canonical::to_pretty_json(root);
}

bool block_already_present(const std::vector<PersistedBlock>& persisted, const AdvisoryBlock& candidate,
                           std::string_view kid) {
  // A block counts as present only if kind, id, range text and signing key all match. The same
  // block from another key is kept as a second entry, while a new reason alone does not replace
  // the old one.
  for (const auto& p : persisted)
    if (p.kind == candidate.kind && p.id == candidate.id && p.range == candidate.range && p.kid == kid) return true;
  return false;
}

// ---- errors ----------------------------------------------------------------------------------

std::string AdvisorySignatureError::text() const {
  switch (kind) {
    case Kind::SignatureMalformed: return "recall advisory signature is malformed";
    case Kind::NoTrustedRecallKey: return "no trusted recall-authority key verifies this advisory signature";
    case Kind::RevokedRecallKey:
      return "advisory is signed by revoked recall-authority key id '" + key_id + "'; refusing";
  }
  return {};
}

// Which fields hold something depends on the kind: a, b and c carry times or durations, sequence
// and other carry sequence numbers, and detail carries free text. Whoever raises a kind has to
// fill the fields its sentence prints.
std::string AdvisoryError::text() const {
  const auto n = [](auto v) { return std::to_string(v); };
  switch (kind) {
    case Kind::SizeCapExceeded: return "advisory bytes exceed the size cap";
    case Kind::SignatureNotTrusted: return "advisory signature not trusted: " + signature.text();
    case Kind::DocumentMalformed: return "advisory document malformed: " + detail;
    case Kind::ClaimOrderInvalid: return "advisory claim-order invalid: " + detail;
    case Kind::LifetimeTooLong: return "advisory lifetime " + n(a) + "s exceeds the " + n(b) + "s cap";
    case Kind::IssuedInFuture:
      return "advisory issued_at " + n(a) + " is in the future (now=" + n(b) + ", skew tolerance " + n(c) + "s)";
    case Kind::AlreadyExpired: return "advisory already expired (expires_at=" + n(a) + ", now=" + n(b) + ")";
    case Kind::BelowReleaseFloor:
      return "advisory sequence " + n(sequence) + " is below the release floor " + n(other);
    case Kind::SequenceReplay:
      return "advisory sequence " + n(sequence) + " replays at/behind the current " + n(other);
    case Kind::SequenceEquivocation:
      return "two different documents share sequence " + n(sequence) + " (signing-discipline fault)";
  }
  return {};
}

// ---- keys ------------------------------------------------------------------------------------

RecallKeySet recall_key_set() {
  {
    // The lock covers only the look at the override and its copy; the embedded key is decoded
    // outside it, on every call.
    std::lock_guard lock(key_mutex());
    if (key_override()) return *key_override();
  }
  RecallKeySet set;
  const std::string_view hex = artifact_key::embedded::kRecallAuthorityKeyHex;
  // With no embedded key the set stays empty, and verify_signature then finds no key for any
  // advisory.
  if (!hex.empty()) {
    if (auto r = artifact_key::push_embedded_key(set.keys, std::string(kRecallAuthorityKeyId), hex); !r) {
      // The build checks the length; a key that does not decode is a broken build.
      std::fprintf(stderr, "embedded recall-authority key is valid 32-byte hex: %s\n", r.error().text().c_str());
      std::abort();
    }
  }
  return set;
}

namespace testing {
void set_key_set(std::optional<RecallKeySet> keys) {
  // Passing nothing removes the override, and recall_key_set goes back to the embedded key.
  std::lock_guard lock(key_mutex());
  key_override() = std::move(keys);
}
}  // namespace testing

// ---- loading and verifying --------------------------------------------------------------------

fs::path state_path(const fs::path& config_dir) { return config_dir / kStateFile; }
fs::path sentinel_path(const fs::path& config_dir) { return config_dir / kSentinelFile; }

RecallState load_recall_state(const fs::path& state_file, const fs::path& sentinel_file, const RecallKeySet& keys,
                              std::uint64_t release_floor, RecallGuard* guard) {
  RecallState st;
  st.release_floor = release_floor;
  std::error_code ec;
  const bool has_sentinel = fs::exists(sentinel_file, ec);
  // exists follows links, so a link whose target is gone would look like an absent file. The extra
  // link test counts it as present; reading it then fails, and the load fails closed instead of
  // reporting None.
  const bool has_state = fs::exists(state_file, ec) || fs::is_symlink(state_file, ec);

  std::optional<std::string> failure;
  if (!has_state && !has_sentinel) {
    st.status = RecallStatus::None;
  } else if (!has_state) {
    // The sentinel shows that a state was once written, which tells a deleted state file from an
    // installation that never had one.
    failure = "recall state is missing but its sentinel exists";
  } else if (auto text = common::read_whole_file(state_file); !text) {
    failure = "recall state unreadable: " + text.error().text();
  } else if (auto doc = parse_state_document(*text); !doc) {
    failure = "recall state malformed: " + doc.error().text();
    // Whatever blocks can still be read stay in force.
    if (auto node = common::record::parse_json(*text); node && node->kind == Node::Kind::Table) {
      // Each item is parsed on its own and only the bad ones are dropped. With three blocks of
      // which the second lacks its range, the first and third are kept, though the status is still
      // FailClosed.
      if (const Node* list = node->find("blocks"); list && list->kind == Node::Kind::Array)
        for (const auto& item : list->items)
          if (auto b = parse_persisted(item)) st.persisted.push_back(std::move(*b));
    }
  } else {
    st.persisted = std::move(doc->blocks);
    st.advisory = std::move(doc->advisory);
    if (st.advisory) failure = reverify(*st.advisory, keys, release_floor);
    // A file that verifies may still be an older copy put back. If the guard has seen sequence 7
    // and the file holds 5, the load fails; an equal sequence passes. Without a guard this
    // comparison is not made.
    if (!failure && guard && guard->highest_sequence && st.advisory &&
        st.advisory->sequence < *guard->highest_sequence)
      failure = "recall state rolled back to sequence " + std::to_string(st.advisory->sequence);
    if (!failure) st.status = RecallStatus::Verified;
  }

  // Runs on every path, so blocks read before a failure was found are enforced too.
  st.blocks = in_force(st.persisted);
  if (failure) {
    st.status = RecallStatus::FailClosed;
    common::log::warn(kTarget, "recall state fails closed: " + *failure);
    if (guard)
      for (const auto& b : guard->remembered) {
        // On failure the blocks remembered from the previous load are added to those the file
        // still yields, without duplicates. A damaged file therefore cannot shorten the list while
        // the same guard is in use.
        bool present = false;
        for (const auto& have : st.blocks) present = present || same_block(have, b);
        if (!present) st.blocks.push_back(b);
      }
  }
  if (guard) {
    // Stored after the merge, so the remembered blocks survive several failed loads in a row.
    guard->remembered = st.blocks;
    // Only a verified load may raise the highest sequence, and it never goes down. A number from a
    // file that failed its checks would otherwise make later good files look rolled back.
    if (st.advisory && st.status == RecallStatus::Verified &&
        (!guard->highest_sequence || st.advisory->sequence > *guard->highest_sequence))
      guard->highest_sequence = st.advisory->sequence;
  }
  return st;
}

RecallState load_config_recall_state(const fs::path& config_dir) {
  // Each call stands alone: without a guard nothing carries over from an earlier load, and as
  // sequences are unsigned, a floor of 0 turns none away.
  return load_recall_state(state_path(config_dir), sentinel_path(config_dir), recall_key_set(), 0);
}

std::expected<VerifyOutcome, AdvisoryError> verify_advisory(const fs::path& state_file, const fs::path& sentinel_file,
                                                            RecallState& state, std::string_view advisory_bytes,
                                                            std::string_view signature, const RecallKeySet& keys,
                                                            std::int64_t now) {
  using K = AdvisoryError::Kind;
  // One error object is filled step by step, and `fail` copies it when called, so the details must
  // be set before that call. The kind decides which of them are read.
  AdvisoryError err;
  const auto fail = [&err](K kind) {
    err.kind = kind;
    return std::unexpected(err);
  };
  // The size is checked first, so oversized input is neither hashed for the signature nor parsed.
  if (advisory_bytes.size() > kAdvisorySizeCap) return fail(K::SizeCapExceeded);
  // The signature comes before the parser, so a document is interpreted only once a known,
  // unrevoked key vouches for its bytes.
  auto kid = verify_signature(advisory_bytes, signature, keys);
  if (!kid) {
    err.signature = kid.error();
    return fail(K::SignatureNotTrusted);
  }
  auto doc = parse_advisory(advisory_bytes);
  if (!doc) {
    err.detail = doc.error().text();
    return fail(K::DocumentMalformed);
  }
  if (doc->issued_at > doc->expires_at) {
    err.detail = "issued_at " + std::to_string(doc->issued_at) + " is after expires_at " +
                 std::to_string(doc->expires_at);
    return fail(K::ClaimOrderInvalid);
  }
  // Small clock differences are tolerated: an issue time ahead of now by exactly kSkewTolerance
  // still passes, one second more does not. The first comparison makes sure the difference is
  // positive.
  if (doc->issued_at > now && doc->issued_at - now > kSkewTolerance) {
    err.a = doc->issued_at, err.b = now, err.c = kSkewTolerance;
    return fail(K::IssuedInFuture);
  }
  // issued_at <= expires_at here; the difference may still exceed 64 bits.
  const std::uint64_t lifetime =
      static_cast<std::uint64_t>(doc->expires_at) - static_cast<std::uint64_t>(doc->issued_at);
  // The lifetime is computed unsigned, which gives the right distance across zero as well: from -5
  // to 10 is 15. The cap applies to the advisory's whole span, not to the time it has left.
  if (lifetime > static_cast<std::uint64_t>(kLifetimeCap)) {
    // The error field is signed, so a larger distance is reported as the biggest signed value
    // instead of turning negative.
    err.a = lifetime > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(lifetime);
    err.b = kLifetimeCap;
    return fail(K::LifetimeTooLong);
  }
  // The expiry second itself already counts as expired.
  if (doc->expires_at <= now) {
    err.a = doc->expires_at, err.b = now;
    return fail(K::AlreadyExpired);
  }
  err.sequence = doc->sequence;
  if (doc->sequence < state.release_floor) {
    err.other = state.release_floor;
    return fail(K::BelowReleaseFloor);
  }
  // The same sequence is allowed only as a repeat of the same document. With 7 stored, 6 is a
  // replay, 8 is new, and 7 passes if its bytes equal the stored ones and is an equivocation
  // otherwise.
  const bool reassertion = state.advisory && doc->sequence == state.advisory->sequence;
  if (state.advisory && doc->sequence < state.advisory->sequence) {
    err.other = state.advisory->sequence;
    return fail(K::SequenceReplay);
  }
  if (reassertion && state.advisory->bytes != advisory_bytes) return fail(K::SequenceEquivocation);

  // Works on a copy, so the caller's state is untouched if the write fails. Blocks are only ever
  // added: one that a newer advisory no longer lists stays in the merged list.
  std::vector<PersistedBlock> merged = state.persisted;
  std::size_t added = 0;
  for (const auto& b : doc->blocked_versions) {
    // The check runs against the growing list, so a block listed twice within one advisory is
    // added and counted once.
    if (block_already_present(merged, b, *kid)) continue;
    merged.push_back(PersistedBlock{b.kind, b.id, b.range, b.reason, doc->sequence, *kid});
    ++added;
  }
  // A repeat that adds nothing needs no write. A newer advisory without new blocks does go on,
  // because its higher sequence must be stored to refuse older ones later.
  if (reassertion && added == 0) return VerifyOutcome{false, 0};

  AdvisoryRecord record{doc->sequence, doc->issued_at, doc->expires_at, *kid, std::string(advisory_bytes),
                        std::string(signature)};
  if (auto w = persist(state_file, sentinel_file, record, merged); !w) {
    err.detail = std::string(reassertion ? "advisory re-assertion verified but could not be persisted: "
                                         : "advisory verified but could not be persisted: ") +
                 w.error().text();
    return fail(K::ClaimOrderInvalid);
  }
  // Memory follows the disk: these assignments run only after both files were written, and the
  // enforced list is derived again from the merged one.
  state.persisted = std::move(merged);
  state.blocks = in_force(state.persisted);
  state.advisory = std::move(record);
  // Accepting a new advisory makes the state Verified; repeating the stored one leaves the status
  // as the last load set it.
  if (!reassertion) state.status = RecallStatus::Verified;
  return VerifyOutcome{true, added};
}

// ---- queries -----------------------------------------------------------------------------------

std::optional<std::string> blocked_reason(const std::vector<RecallBlock>& blocks, std::string_view kind,
                                          std::string_view plugin_id, std::string_view version) {
  // The version is parsed once and tested against the parsed ranges. The first matching block
  // supplies the reason, which may be empty text, so callers must test for a value and not for
  // text.
  const auto v = plugins::store::parse_version_triple(version);
  if (!v) return std::nullopt;
  for (const auto& b : blocks)
    if (b.kind == kind && b.id == plugin_id && b.parsed.contains(*v)) return b.reason;
  return std::nullopt;
}

std::optional<std::uint64_t> file_fingerprint(const fs::path& path) {
  auto bytes = common::read_whole_file(path);
  if (!bytes) return std::nullopt;
  // The product wraps at 64 bits, as the hash intends. An empty file yields this starting value,
  // which keeps it apart from an unreadable one, which yields nothing. The hash serves to notice
  // changes and is no cryptographic digest.
  std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  for (unsigned char c : *bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace quillmere::host::plugins::store::recall

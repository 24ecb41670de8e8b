/*
 * Issues one-time enrolment codes, trades each for a long-lived operator token, and checks, counts
 * and revokes those tokens. State lives in two JSON files in the store directory, one for pending
 * codes and one for operators; nothing is cached between calls. Operations that change a list take
 * the store's lock, read the whole file, edit the list in memory and write it all back, while
 * lookups read without the lock. The operators file keeps a hash of each token, so the plain token
 * is available only in the result of a completed enrolment.
 */
#include "host/manage/operators.hpp"

#include <sys/stat.h>

#include <openssl/crypto.h>

#include <boost/json.hpp>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/canonical.hpp"
#include "common/file.hpp"
#include "common/json_pretty.hpp"
#include "common/random.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/atomic_file.hpp"
#include "host/clock.hpp"
#include "host/file_lock.hpp"

namespace quillmere::host::manage {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::record::Fields;
using common::record::Node;
using common::record::RecordError;
using common::record::RecordShape;
using common::record::UnknownKeys;

namespace {

// Keeps bad content apart from I/O failures: parse and shape errors become `corrupt`, while failed
// reads, writes and locks go through `StoreError::from_io`.
StoreError corrupt(const RecordError& e) { return StoreError{StoreError::Kind::corrupt, e.text()}; }

// The whole file, or nothing when it does not exist (any failure to read its
// metadata counts as not existing).
StoreResult<std::optional<std::string>> read_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>{};
  std::ifstream in(path, std::ios::binary);
  // Streams need not set errno, so EIO stands in when it is zero and the error never carries a
  // success code.
  if (!in) return std::unexpected(StoreError::from_io(common::IoError::from_errno(errno ? errno : EIO)));
  std::ostringstream buf;
  buf << in.rdbuf();
  // An empty file sets the failbit of `buf`, not the badbit of `in`, so it passes here as empty
  // text, which `parse_list` then turns into an empty list.
  if (in.bad()) return std::unexpected(StoreError::from_io(common::IoError::from_errno(errno ? errno : EIO)));
  return std::optional<std::string>{buf.str()};
}

// Takes no lock itself. A caller that read the list first must hold the store's lock from that
// read until this returns, or a concurrent change is overwritten.
StoreResult<void> write_file(const fs::path& path, const std::string& text) {
  if (auto r = atomic_file::write_atomic(path, text); !r) return std::unexpected(StoreError::from_io(r.error()));
  ::chmod(path.c_str(), 0600);  // a failure to set the mode is ignored
  return {};
}

// The list under `member` of a root written as an object or as an array of
// its members in order.
StoreResult<const Node*> root_list(const Node& root, std::string_view member, std::string_view root_name) {
  // The `false` marks the member as optional: a root without it gives a null pointer, which
  // `parse_list` treats as an empty list, not as corruption.
  const RecordShape shape{root_name, {{member, false}}};
  auto f = Fields::open_record(root, shape, UnknownKeys::Skip);
  if (!f) return std::unexpected(corrupt(f.error()));
  auto arr = f->opt_array(member);
  if (!arr) return std::unexpected(corrupt(arr.error()));
  return *arr;
}

StoreResult<Node> parse_root(std::string_view text) {
  auto root = common::record::parse_json(text);
  if (!root) return std::unexpected(corrupt(root.error()));
  return std::move(*root);
}

// The flag after each key says whether it is required. Keys not listed are skipped on reading, and
// since the writer emits only known fields, they vanish at the next rewrite.
const RecordShape kOperatorShape{"struct OperatorRecord",
                                 {{"operator_id", true},
                                  {"label", true},
                                  {"token_hash", true},
                                  {"created_at", true},
                                  {"revoked_at", false},
                                  {"expires_at_unix", true}}};
const RecordShape kPendingShape{
    "struct PendingEnroll", {{"code", true}, {"label", true}, {"expires_at_unix", true}, {"consumed", false}}};

// Stops at the first missing or mistyped field and returns that error; a record is never built
// from part of its fields.
std::expected<OperatorRecord, RecordError> read_operator(const Node& node) {
  auto f = Fields::open_record(node, kOperatorShape, UnknownKeys::Skip);
  if (!f) return std::unexpected(f.error());
  OperatorRecord r;
  auto id = f->req_string("operator_id");
  if (!id) return std::unexpected(id.error());
  auto label = f->req_string("label");
  if (!label) return std::unexpected(label.error());
  auto hash = f->req_string("token_hash");
  if (!hash) return std::unexpected(hash.error());
  auto created = f->req_string("created_at");
  if (!created) return std::unexpected(created.error());
  // A `revoked_at` of JSON null reads as not revoked.
  const Node* rv = f->get("revoked_at");
  // Starts as "not revoked", so an absent key and JSON null both skip the string read below. Any
  // other non-string value still has to pass `opt_string`, so it cannot quietly count as not
  // revoked.
  std::expected<std::optional<std::string>, RecordError> revoked = std::optional<std::string>{};
  if (rv && rv->kind != Node::Kind::Null) revoked = f->opt_string("revoked_at");
  if (!revoked) return std::unexpected(revoked.error());
  auto expires = f->req_int("expires_at_unix", INT64_MIN, INT64_MAX, "i64");
  if (!expires) return std::unexpected(expires.error());
  return OperatorRecord{std::move(*id), std::move(*label), std::move(*hash), std::move(*created), std::move(*revoked),
                        *expires};
}

std::expected<PendingEnroll, RecordError> read_pending(const Node& node) {
  auto f = Fields::open_record(node, kPendingShape, UnknownKeys::Skip);
  if (!f) return std::unexpected(f.error());
  auto code = f->req_string("code");
  if (!code) return std::unexpected(code.error());
  auto label = f->req_string("label");
  if (!label) return std::unexpected(label.error());
  auto expires = f->req_int("expires_at_unix", INT64_MIN, INT64_MAX, "i64");
  if (!expires) return std::unexpected(expires.error());
  auto consumed = f->opt_bool("consumed");
  if (!consumed) return std::unexpected(consumed.error());
  // A record without `consumed` counts as unused.
  return PendingEnroll{std::move(*code), std::move(*label), *expires, consumed->value_or(false)};
}

// Shared by both files; `read` turns one array item into a `T`. One bad record fails the whole
// list instead of being dropped, because callers write the list back and a skipped record would be
// lost for good.
template <typename T, typename Read>
StoreResult<std::vector<T>> parse_list(std::string_view text, std::string_view member, std::string_view root_name,
                                       Read read) {
  std::vector<T> out;
  // Zero bytes means no records. Text holding only whitespace is not caught here and goes to the
  // JSON parser.
  if (text.empty()) return out;
  auto root = parse_root(text);
  if (!root) return std::unexpected(root.error());
  auto list = root_list(*root, member, root_name);
  if (!list) return std::unexpected(list.error());
  if (*list == nullptr) return out;
  for (const Node& item : (*list)->items) {
    auto r = read(item);
    if (!r) return std::unexpected(corrupt(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// Holds the store's lock for one read-modify-write.
StoreResult<file_lock::FileLock> lock_store(const OperatorStore& store) {
  // The lock is a file of its own, not one of the data files, and both lists share it. It is held
  // for as long as the returned object lives.
  auto held = file_lock::FileLock::acquire(store.lock_path(), 0600);
  if (!held) return std::unexpected(StoreError::from_io(held.error()));
  return std::move(*held);
}

std::string trimmed(std::string_view text) { return std::string(common::trim_unicode_ws(text)); }

// Changes only the bytes a to z, whatever the locale, so UTF-8 sequences pass through intact.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Compares equal-length texts without an early exit.
bool same_bytes(std::string_view a, std::string_view b) {
  // Unequal lengths answer at once, which also keeps `CRYPTO_memcmp` from reading past the end of
  // the shorter text.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The keys must stay in step with `kOperatorShape` and `read_operator`, or the store cannot read
// back its own file.
std::string operators_file_text(const std::vector<OperatorRecord>& operators) {
  json::array list;
  for (const auto& r : operators) {
    json::object o;
    o["operator_id"] = r.operator_id;
    o["label"] = r.label;
    o["token_hash"] = r.token_hash;
    o["created_at"] = r.created_at;
    // Left out while the operator is active; the reader takes a missing key as not revoked.
    if (r.revoked_at) o["revoked_at"] = *r.revoked_at;
    o["expires_at_unix"] = r.expires_at_unix;
    list.emplace_back(std::move(o));
  }
  json::object root;
  root["operators"] = std::move(list);
  return common::to_pretty_json(root);
}

std::string pending_file_text(const std::vector<PendingEnroll>& codes) {
  json::array list;
  for (const auto& c : codes) {
    json::object o;
    o["code"] = c.code;
    o["label"] = c.label;
    o["expires_at_unix"] = c.expires_at_unix;
    o["consumed"] = c.consumed;
    list.emplace_back(std::move(o));
  }
  json::object root;
  root["codes"] = std::move(list);
  return common::to_pretty_json(root);
}

StoreResult<std::vector<OperatorRecord>> parse_operators_file(std::string_view text) {
  return parse_list<OperatorRecord>(text, "operators", "struct OperatorsFile", read_operator);
}

StoreResult<std::vector<PendingEnroll>> parse_pending_file(std::string_view text) {
  return parse_list<PendingEnroll>(text, "codes", "struct PendingFile", read_pending);
}

// Prepares the directory and makes sure an operators file exists. The pending file is not created
// here; a missing one reads as no codes.
StoreResult<OperatorStore> load_operator_store(const fs::path& config_dir) {
  OperatorStore store{config_dir / "manage"};
  std::error_code ec;
  common::create_private_dirs(store.dir, ec);
  if (ec) return std::unexpected(StoreError::from_io(common::IoError::from_code(ec)));
  ::chmod(store.dir.c_str(), 0700);
  // Copies of `pending.json` a killed writer left hold live enrolment codes.
  atomic_file::sweep_stale_temporaries(store.dir);
  struct stat st {};
  if (::stat(store.operators_path().c_str(), &st) != 0) {
    auto lock = lock_store(store);
    if (!lock) return std::unexpected(lock.error());
    // Looks again under the lock, since another process may have created the file and enrolled an
    // operator after the first look. Without this, the empty list would wipe that operator out.
    if (::stat(store.operators_path().c_str(), &st) != 0) {
      if (auto w = write_operators(store, {}); !w) return std::unexpected(w.error());
    }
  } else {
    ::chmod(store.operators_path().c_str(), 0600);
  }
  return store;
}

StoreResult<std::vector<OperatorRecord>> read_operators(const OperatorStore& store) {
  auto text = read_file(store.operators_path());
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::vector<OperatorRecord>{};
  return parse_operators_file(**text);
}

StoreResult<std::vector<OperatorRecord>> load_operators(const OperatorStore& store) { return read_operators(store); }

StoreResult<void> write_operators(const OperatorStore& store, const std::vector<OperatorRecord>& operators) {
  return write_file(store.operators_path(), operators_file_text(operators));
}

StoreResult<std::vector<PendingEnroll>> read_pending_enrolls(const OperatorStore& store) {
  auto text = read_file(store.pending_path());
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::vector<PendingEnroll>{};
  return parse_pending_file(**text);
}

StoreResult<void> write_pending_enrolls(const OperatorStore& store, const std::vector<PendingEnroll>& codes) {
  return write_file(store.pending_path(), pending_file_text(codes));
}

std::string code_from_bytes(std::string_view bytes) {
  std::string out;
  // The low five bits of each byte pick the character, so `kCodeAlphabet` needs at least 32
  // entries. Bytes 0x05 and 0x25 both give index 5.
  for (unsigned char b : bytes) out += kCodeAlphabet[b & 0x1F];
  return out;
}

std::string operator_id_from_bytes(std::string_view bytes) {
  static constexpr std::string_view kIdAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out = "op_";
  // The remainder picks the character: byte 47 gives 47 % 36 = 11, which is 'b'.
  for (unsigned char b : bytes) out += kIdAlphabet[b % 36];
  return out;
}

std::string token_from_bytes(std::string_view bytes) { return approval::mobile_store::base64url_encode(bytes); }

StoreResult<PendingEnroll> create_enroll_code(const OperatorStore& store, std::string_view label,
                                              std::uint64_t ttl_secs) {
  return create_enroll_code(store, label, ttl_secs, wall_now());
}

// `now` must not be negative, or the subtraction that computes `room` overflows; `wall_now`
// guarantees this.
StoreResult<PendingEnroll> create_enroll_code(const OperatorStore& store, std::string_view label, std::uint64_t ttl_secs,
                                              std::int64_t now) {
  auto lock = lock_store(store);
  if (!lock) return std::unexpected(lock.error());
  auto codes = read_pending_enrolls(store);
  if (!codes) return std::unexpected(codes.error());
  // Used and expired codes are removed only here, when a new code is issued; until then they stay
  // in the file and `complete_enroll` has to reject them itself.
  std::erase_if(*codes, [&](const PendingEnroll& c) { return c.consumed || c.expires_at_unix <= now; });
  // One character per byte, so the code is eight characters long.
  auto bytes = random_bytes(8);
  if (!bytes) return std::unexpected(StoreError::from_io(bytes.error()));
  PendingEnroll entry;
  entry.code = code_from_bytes(*bytes);
  entry.label = trimmed(label);
  const std::uint64_t room = static_cast<std::uint64_t>(INT64_MAX - now);
  // Saturates instead of overflowing: with `now` ten seconds below INT64_MAX, a lifetime of 10 or
  // more gives INT64_MAX. A lifetime of 0 gives a code that has already expired, since expiry is
  // tested with `now >= expires_at_unix`.
  entry.expires_at_unix = ttl_secs >= room ? INT64_MAX : now + static_cast<std::int64_t>(ttl_secs);
  codes->push_back(entry);
  if (auto w = write_pending_enrolls(store, *codes); !w) return std::unexpected(w.error());
  return entry;
}

StoreResult<std::optional<CompletedEnroll>> complete_enroll(const OperatorStore& store, std::string_view code,
                                                            std::optional<std::string_view> label) {
  return complete_enroll(store, code, label, wall_now());
}

// An unknown, used or expired code gives an empty optional, with nothing to tell the caller which
// it was; errors are kept for storage and random-source failures.
StoreResult<std::optional<CompletedEnroll>> complete_enroll(const OperatorStore& store, std::string_view code,
                                                            std::optional<std::string_view> label, std::int64_t now) {
  // Held across both files, so two callers presenting the same code cannot both find it
  // unconsumed.
  auto lock = lock_store(store);
  if (!lock) return std::unexpected(lock.error());
  auto codes = read_pending_enrolls(store);
  if (!codes) return std::unexpected(codes.error());
  // Surrounding whitespace and letter case in a typed code do not matter, as the stored code is
  // upper-cased too before comparing.
  const std::string presented = ascii_upper(trimmed(code));
  // Every record is compared, so the time taken does not tell how far a
  // guess matched; the first match in file order wins.
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < codes->size(); ++i) {
    const bool match = same_bytes(ascii_upper((*codes)[i].code), presented);
    if (match && !found) found = i;
  }
  if (!found) return std::optional<CompletedEnroll>{};
  PendingEnroll& entry = (*codes)[*found];
  if (entry.consumed || now >= entry.expires_at_unix) return std::optional<CompletedEnroll>{};
  entry.consumed = true;
  // The label given now wins, then the one stored with the code, then "operator". A label of only
  // whitespace trims to empty and falls through like a missing one.
  std::string chosen = label ? trimmed(*label) : std::string();
  if (chosen.empty()) chosen = entry.label;
  if (chosen.empty()) chosen = "operator";
  // The code is spent on disk before the operator is created. If a later step fails the code is
  // lost and a new one must be issued, but it can never enrol two operators.
  if (auto w = write_pending_enrolls(store, *codes); !w) return std::unexpected(w.error());

  auto token_bytes = random_bytes(32);
  if (!token_bytes) return std::unexpected(StoreError::from_io(token_bytes.error()));
  auto id_bytes = random_bytes(12);
  if (!id_bytes) return std::unexpected(StoreError::from_io(id_bytes.error()));
  CompletedEnroll done{operator_id_from_bytes(*id_bytes), token_from_bytes(*token_bytes), chosen};

  auto operators = read_operators(store);
  if (!operators) return std::unexpected(operators.error());
  // Stores the hash, while `done.token` goes to the caller and cannot be recovered later. The
  // expiry is capped at INT64_MAX, as for codes.
  operators->push_back(OperatorRecord{done.operator_id, chosen, hash_token(done.token), unix_to_rfc3339(now),
                                      std::nullopt, now > INT64_MAX - kOperatorLifeSecs ? INT64_MAX : now + kOperatorLifeSecs});
  if (auto w = write_operators(store, *operators); !w) return std::unexpected(w.error());
  return std::optional<CompletedEnroll>{std::move(done)};
}

StoreResult<std::optional<AuthenticatedOperator>> verify_operator_token(const OperatorStore& store,
                                                                        std::string_view token) {
  return verify_operator_token(store, token, wall_now());
}

// Reads the file on every call, so a revocation applies from the next check.
StoreResult<std::optional<AuthenticatedOperator>> verify_operator_token(const OperatorStore& store,
                                                                        std::string_view token, std::int64_t now) {
  // Must trim and hash just as enrolment hashed the token; the generated token has no whitespace,
  // so trimming only drops what was added around it.
  const std::string hash = hash_token(trimmed(token));
  auto operators = read_operators(store);
  if (!operators) return std::unexpected(operators.error());
  std::optional<AuthenticatedOperator> found;
  for (const auto& r : *operators) {
    const bool match = same_bytes(r.token_hash, hash);
    // Goes on through the list after a match. A revoked or expired record does not end the search,
    // and the expiry second itself already counts as expired.
    if (match && !found && !r.revoked_at && now < r.expires_at_unix)
      found = AuthenticatedOperator{r.operator_id, r.label};
  }
  return found;
}

StoreResult<std::size_t> count_active_operators(const OperatorStore& store) {
  return count_active_operators(store, wall_now());
}

// Uses the same test as `verify_operator_token`, so the count covers just the records whose token
// would still be accepted; keep the two in step.
StoreResult<std::size_t> count_active_operators(const OperatorStore& store, std::int64_t now) {
  auto operators = read_operators(store);
  if (!operators) return std::unexpected(operators.error());
  std::size_t n = 0;
  for (const auto& r : *operators)
    if (!r.revoked_at && now < r.expires_at_unix) ++n;
  return n;
}

StoreResult<bool> revoke_operator(const OperatorStore& store, std::string_view operator_id) {
  return revoke_operator(store, operator_id, wall_now());
}

// Returns false only for an unknown id. The record stays in the file, marked with the time, rather
// than being removed.
StoreResult<bool> revoke_operator(const OperatorStore& store, std::string_view operator_id, std::int64_t now) {
  auto lock = lock_store(store);
  if (!lock) return std::unexpected(lock.error());
  auto operators = read_operators(store);
  if (!operators) return std::unexpected(operators.error());
  auto it = std::find_if(operators->begin(), operators->end(),
                         [&](const OperatorRecord& r) { return r.operator_id == operator_id; });
  if (it == operators->end()) return false;
  // Revoking again keeps the first time and still returns true.
  if (!it->revoked_at) it->revoked_at = unix_to_rfc3339(now);
  if (auto w = write_operators(store, *operators); !w) return std::unexpected(w.error());
  return true;
}

std::string hash_token(std::string_view token) { return common::canonical::sha256_hex(token); }

std::expected<std::string, common::IoError> random_bytes(std::size_t count) { return common::random_bytes(count); }

std::string unix_to_rfc3339(std::int64_t secs) { return clock::rfc3339_from_unix(secs); }

std::int64_t wall_now() {
  const std::uint64_t now = clock::unix_now();
  // Clamps before the cast, so a huge clock value cannot turn negative and make expired records
  // look valid.
  return now > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(now);
}

}  // namespace quillmere::host::manage

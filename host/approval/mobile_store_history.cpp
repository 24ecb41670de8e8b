// The approval history `history.jsonl`, the device attestation kept with it,
// and the reject notes `rejects/<request_id>.json`.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/file.hpp"
#include "common/json_pretty.hpp"
#include "common/text.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/atomic_file.hpp"
#include "host/identity/identity.hpp"

namespace quillmere::host::approval::mobile_store {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::record::Fields;
using common::record::Node;
using common::record::RecordError;
using common::record::UnknownKeys;

// ---- the attestation --------------------------------------------------------------------------

std::expected<VerdictAttestation, RecordError> attestation_from_node(const Node& node) {
  auto f = Fields::open(node,
                        {"signature", "signature_alg", "decision", "decided_at", "nonce", "reason", "schema_version"},
                        UnknownKeys::Skip, "struct VerdictAttestation");
  if (!f) return std::unexpected(f.error());
  VerdictAttestation a;
  for (auto [key, out] : {std::pair{"signature", &a.signature}, std::pair{"signature_alg", &a.signature_alg},
                          std::pair{"decision", &a.decision}, std::pair{"decided_at", &a.decided_at},
                          std::pair{"nonce", &a.nonce}}) {
    auto v = f->req_string(key);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  auto reason = detail::opt_string_or_null(*f, "reason");
  if (!reason) return std::unexpected(reason.error());
  a.reason = std::move(*reason);
  if (f->has("schema_version")) {
    auto sv = detail::req_u32(*f, "schema_version");
    if (!sv) return std::unexpected(sv.error());
    a.schema_version = *sv;
  }
  return a;
}

json::object attestation_object(const VerdictAttestation& a) {
  json::object o;
  o["signature"] = a.signature;
  o["signature_alg"] = a.signature_alg;
  o["decision"] = a.decision;
  o["decided_at"] = a.decided_at;
  o["nonce"] = a.nonce;
  if (a.reason) o["reason"] = *a.reason;
  o["schema_version"] = a.schema_version;
  return o;
}

// ---- history entries ------------------------------------------------------------------------------

json::object history_entry_object(const ApprovalHistoryEntry& s) {
  json::object o;
  o["schema_version"] = s.schema_version;
  o["request_id"] = s.request_id;
  o["profile_id"] = s.profile_id;
  o["host_instance"] = s.host_instance;
  o["plugin"] = s.plugin;
  o["action"] = s.action;
  o["risk_class"] = s.risk_class;
  o["summary"] = s.summary;
  if (!s.params_preview.empty()) o["params_preview"] = s.params_preview;
  o["outcome"] = s.outcome;
  o["device_id"] = s.device_id ? json::value(*s.device_id) : json::value(nullptr);
  o["verdict_id"] = s.verdict_id ? json::value(*s.verdict_id) : json::value(nullptr);
  o["created_at"] = s.created_at;
  o["decided_at"] = s.decided_at;
  o["params_hash"] = s.params_hash;
  o["payload_hash"] = s.payload_hash;
  if (s.attestation) o["attestation"] = attestation_object(*s.attestation);
  if (!s.payload_canonical.empty()) o["payload_canonical"] = s.payload_canonical;
  o["record_format_version"] = s.record_format_version;
  return o;
}

std::expected<ApprovalHistoryEntry, RecordError> parse_history_line(std::string_view line) {
  auto root = common::record::parse_json(line);
  if (!root) return std::unexpected(root.error());
  auto f = Fields::open(*root,
                        {"schema_version", "request_id", "profile_id", "host_instance", "plugin", "action",
                         "risk_class", "summary", "params_preview", "outcome", "device_id", "verdict_id",
                         "created_at", "decided_at", "params_hash", "payload_hash", "attestation",
                         "payload_canonical", "record_format_version", "profile_incarnation", "identity_id",
                         "identity_incarnation"},
                        UnknownKeys::Skip, "struct ApprovalHistoryEntry");
  if (!f) return std::unexpected(f.error());
  ApprovalHistoryEntry e;
  auto sv = detail::req_u32(*f, "schema_version");
  if (!sv) return std::unexpected(sv.error());
  e.schema_version = *sv;
  for (auto [key, out] :
       {std::pair{"request_id", &e.request_id}, std::pair{"profile_id", &e.profile_id},
        std::pair{"host_instance", &e.host_instance}, std::pair{"plugin", &e.plugin}, std::pair{"action", &e.action},
        std::pair{"risk_class", &e.risk_class}, std::pair{"summary", &e.summary}, std::pair{"outcome", &e.outcome},
        std::pair{"created_at", &e.created_at}, std::pair{"decided_at", &e.decided_at},
        std::pair{"params_hash", &e.params_hash}, std::pair{"payload_hash", &e.payload_hash}}) {
    auto v = f->req_string(key);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  for (auto [key, out] : {std::pair{"params_preview", &e.params_preview},
                          std::pair{"payload_canonical", &e.payload_canonical}}) {
    auto v = f->opt_string(key);
    if (!v) return std::unexpected(v.error());
    *out = v->value_or("");
  }
  for (auto [key, out] : {std::pair{"device_id", &e.device_id}, std::pair{"verdict_id", &e.verdict_id}}) {
    auto v = detail::opt_string_or_null(*f, key);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  if (const Node* a = f->get("attestation"); a && a->kind != Node::Kind::Null) {
    auto att = attestation_from_node(*a);
    if (!att) return std::unexpected(att.error());
    e.attestation = std::move(*att);
  }
  e.record_format_version = 0;
  if (f->has("record_format_version")) {
    auto rfv = detail::req_u32(*f, "record_format_version");
    if (!rfv) return std::unexpected(rfv.error());
    e.record_format_version = *rfv;
  }
  for (auto [key, out] : {std::pair{"profile_incarnation", &e.profile_incarnation},
                          std::pair{"identity_id", &e.identity_id},
                          std::pair{"identity_incarnation", &e.identity_incarnation}}) {
    auto v = f->opt_string(key);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  return e;
}

std::expected<void, IoError> append_history(const MobileStore& store, const ApprovalHistoryEntry& entry) {
  std::string line;
  try {
    // The profile's creation stamp and its person are kept in the file only:
    // readers match lines to the profile and to the person by them, and
    // nobody is shown them.
    json::object o = history_entry_object(entry);
    if (entry.profile_incarnation) o["profile_incarnation"] = *entry.profile_incarnation;
    ProfileHolder holder{entry.identity_id, entry.identity_incarnation};
    if (!holder.identity_id) holder = profile_holder_now(store, entry.profile_id);
    if (holder.identity_id) {
      o["identity_id"] = *holder.identity_id;
      if (holder.identity_incarnation) o["identity_incarnation"] = *holder.identity_incarnation;
    }
    line = json::serialize(o);
  } catch (const std::exception& e) {
    return std::unexpected(invalid_data(e.what()));
  }
  line += '\n';
  const fs::path path = store.root / "history.jsonl";
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(common::last_io_error());
  while (::fchmod(fd, 0600) != 0 && errno == EINTR) {
  }
  // One write for the whole line: appends of concurrent writers then land
  // whole, one after another, instead of interleaving pieces.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  std::expected<void, IoError> result;
  if (n < 0) result = std::unexpected(common::last_io_error());
  else if (static_cast<std::size_t>(n) != line.size())
    result = std::unexpected(IoError::custom(std::errc::io_error, "short write to history.jsonl"));
  ::close(fd);
  return result;
}

namespace {

// Whether a line may hold an entry of the profile: it names the profile as a
// JSON string literally, or it has escapes that could spell it otherwise.
bool may_name_profile(std::string_view line, std::string_view needle, bool always) {
  if (always) return line.find_first_not_of(" \t\r\n") != std::string_view::npos;
  return line.find(needle) != std::string_view::npos || line.find('\\') != std::string_view::npos;
}

// An outcome in its two parts: the verdict ("approved", "denied") and how
// the request ended without running ("withdrawn", "abandoned"); either may
// be missing.
std::pair<std::string_view, std::string_view> outcome_parts(std::string_view outcome) {
  const auto comma = outcome.find(", ");
  if (comma != std::string_view::npos) return {outcome.substr(0, comma), outcome.substr(comma + 2)};
  if (outcome == "withdrawn" || outcome == "abandoned") return {{}, outcome};
  return {outcome, {}};
}

// Folds an older line of the same request into the item read from its newer
// line: one request is one item. A verdict and its withdrawal (or
// abandonment) make one outcome, and what the verdict's line knew (its id,
// device and attestation) stays with the item.
void fold_older_line(ApprovalHistoryEntry& item, ApprovalHistoryEntry&& older) {
  const auto [decision, end] = outcome_parts(item.outcome);
  const auto [older_decision, older_end] = outcome_parts(older.outcome);
  const std::string_view d = decision.empty() ? older_decision : decision;
  const std::string_view e = end.empty() ? older_end : end;
  item.outcome = d.empty() ? std::string(e) : e.empty() ? std::string(d) : std::string(d) + ", " + std::string(e);
  if (!item.verdict_id) item.verdict_id = std::move(older.verdict_id);
  if (!item.device_id) item.device_id = std::move(older.device_id);
  if (!item.attestation) item.attestation = std::move(older.attestation);
  if (item.payload_canonical.empty()) item.payload_canonical = std::move(older.payload_canonical);
}

// Whether a line may be of a request in `items`: one of its `"request_id"`
// members names one of them literally, or it has escapes that could spell a
// key or an id otherwise. Lines it rules out cannot fold into an item, and
// are left unparsed.
bool may_be_of(std::string_view line, const std::unordered_map<std::string, std::size_t>& items) {
  if (line.find("\\u") != std::string_view::npos) return true;
  constexpr std::string_view key = "\"request_id\"";
  const auto skip_space = [&](std::size_t i) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    return i;
  };
  for (auto at = line.find(key); at != std::string_view::npos; at = line.find(key, at + 1)) {
    std::size_t i = skip_space(at + key.size());
    if (i >= line.size() || line[i] != ':') continue;
    i = skip_space(i + 1);
    if (i >= line.size() || line[i] != '"') continue;
    const auto end = line.find_first_of("\"\\", ++i);
    if (end == std::string_view::npos || line[end] == '\\') return true;
    if (items.contains(std::string(line.substr(i, end - i)))) return true;
  }
  return false;
}

}  // namespace

std::expected<std::vector<ApprovalHistoryEntry>, IoError> read_history(const MobileStore& store,
                                                                       std::string_view profile_id,
                                                                       std::size_t limit) {
  std::vector<ApprovalHistoryEntry> out;
  const fs::path path = store.root / "history.jsonl";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return out;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(common::last_io_error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) return std::unexpected(common::last_io_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::custom(std::errc::invalid_argument, "not a regular file"));

  // Lines of an earlier profile of the id are not this profile's history.
  const auto stamp_now = profile_stamp_now(store, profile_id);
  // Nor are lines written for a person deleted since: whoever holds the id
  // now, or the profile next, is not shown what was theirs. Each person is
  // looked up once per read.
  auto identities = identity::IdentityStore::open(store.root.parent_path());
  // Per person id: the stamp of the identity there now, or nothing when
  // there is none (or its record cannot be read: its lines stay hidden until
  // it reads again).
  std::unordered_map<std::string, std::optional<std::optional<std::string>>> person_now;
  const auto writer_still_there = [&](const ApprovalHistoryEntry& e) {
    if (!e.identity_id) return true;
    auto [it, fresh] = person_now.try_emplace(*e.identity_id);
    if (fresh && identities) {
      if (auto person = identities->load_record(*e.identity_id)) it->second.emplace(person->incarnation);
    }
    return it->second && identity::same_incarnation(*it->second, e.identity_incarnation);
  };
  std::string needle;
  common::canonical::append_json_string(needle, profile_id);
  // A profile id that needs escapes is matched by parsing every line.
  const bool always = needle.find('\\') != std::string::npos;

  // Pass one streams the file: every line must be UTF-8, and the lines that
  // may belong to the profile are noted by position. The file can grow past
  // any whole-file cap, so it is never held in memory.
  struct Span {
    std::uint64_t offset;
    std::size_t length;
  };
  std::vector<Span> candidates;
  std::string carry;
  std::uint64_t carry_offset = 0;
  std::uint64_t offset = 0;
  std::string buf(256 * 1024, '\0');
  const auto take_line = [&](std::string_view line, std::uint64_t at) -> bool {
    if (!common::is_valid_utf8(line)) return false;
    if (may_name_profile(line, needle, always)) candidates.push_back({at, line.size()});
    return true;
  };
  const IoError not_utf8 = invalid_data("stream did not contain valid UTF-8");
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::last_io_error());
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      const void* nl = std::memchr(chunk.data() + start, '\n', chunk.size() - start);
      if (!nl) break;
      const std::size_t end = static_cast<const char*>(nl) - chunk.data();
      if (!carry.empty()) {
        carry.append(chunk.substr(start, end - start));
        if (!take_line(carry, carry_offset)) return std::unexpected(not_utf8);
        carry.clear();
      } else if (!take_line(chunk.substr(start, end - start), offset + start)) {
        return std::unexpected(not_utf8);
      }
      start = end + 1;
    }
    if (start < chunk.size()) {
      if (carry.empty()) carry_offset = offset + start;
      carry.append(chunk.substr(start));
    }
    offset += static_cast<std::uint64_t>(n);
  }
  if (!carry.empty() && !take_line(carry, carry_offset)) return std::unexpected(not_utf8);

  // Pass two reads the noted lines from the newest back. A request has one
  // item, from its newest line; its older lines fold into it, also those
  // that lie past the line where the limit was met (an item is whole
  // whatever the limit), while no item is added past it.
  std::unordered_map<std::string, std::size_t> item_of;
  // The lines are read in blocks of up to 256 KiB that end at the newest
  // line not yet read, so that a long run of lines costs few reads.
  constexpr std::uint64_t kBlock = 256 * 1024;
  std::string window;
  std::uint64_t window_at = 0;
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    const std::uint64_t end = it->offset + it->length;
    if (it->offset < window_at || end > window_at + window.size()) {
      window_at = it->length >= kBlock ? it->offset : (end >= kBlock ? end - kBlock : 0);
      window.resize(static_cast<std::size_t>(end - window_at));
      std::size_t got = 0;
      while (got < window.size()) {
        ssize_t n = ::pread(fd, window.data() + got, window.size() - got, static_cast<off_t>(window_at + got));
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(common::last_io_error());
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      window.resize(got);
    }
    // A file cut short since pass one yields what is left of the line.
    const std::size_t from = static_cast<std::size_t>(it->offset - window_at);
    std::string_view text =
        from < window.size() ? std::string_view(window).substr(from, it->length) : std::string_view();
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) continue;
    // Once the limit is met only lines of the items kept can change the
    // answer: the others are ruled out before any parse.
    if (out.size() >= limit && !may_be_of(text, item_of)) continue;
    auto entry = parse_history_line(text);
    if (!entry || entry->profile_id != profile_id) continue;
    if (!identity::same_incarnation(stamp_now, entry->profile_incarnation)) continue;
    if (!writer_still_there(*entry)) continue;
    if (auto seen = item_of.find(entry->request_id); seen != item_of.end()) {
      fold_older_line(out[seen->second], std::move(*entry));
      continue;
    }
    if (out.size() >= limit) continue;
    item_of.emplace(entry->request_id, out.size());
    out.push_back(std::move(*entry));
  }
  return out;
}

// ---- reject notes ----------------------------------------------------------------------------------

std::expected<void, IoError> write_reject_note(const MobileStore& store, const RejectNote& note) {
  auto path = reject_note_path(store, note.request_id);
  if (!path) return std::unexpected(invalid_input("unsafe request_id"));
  json::object o;
  o["schema_version"] = note.schema_version;
  o["request_id"] = note.request_id;
  o["device_id"] = note.device_id;
  o["error_class"] = note.error_class;
  o["detail"] = note.detail;
  o["at"] = note.at;
  return atomic_file::write_atomic(*path, common::to_pretty_json(o));
}

std::expected<std::optional<RejectNote>, IoError> read_reject_note(const MobileStore& store, std::string_view id) {
  auto path = reject_note_path(store, id);
  if (!path) return std::optional<RejectNote>{};
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return std::optional<RejectNote>{};
  auto bytes = common::read_whole_file(*path);
  if (!bytes) return std::unexpected(bytes.error());
  auto root = common::record::parse_json(*bytes);
  if (!root) return std::unexpected(invalid_data(root.error().text()));
  auto f = Fields::open(*root, {"schema_version", "request_id", "device_id", "error_class", "detail", "at"},
                        UnknownKeys::Skip, "struct RejectNote");
  if (!f) return std::unexpected(invalid_data(f.error().text()));
  RejectNote note;
  auto sv = detail::req_u32(*f, "schema_version");
  if (!sv) return std::unexpected(invalid_data(sv.error().text()));
  note.schema_version = *sv;
  for (auto [key, out] : {std::pair{"request_id", &note.request_id}, std::pair{"device_id", &note.device_id},
                          std::pair{"error_class", &note.error_class}, std::pair{"detail", &note.detail},
                          std::pair{"at", &note.at}}) {
    auto v = f->req_string(key);
    if (!v) return std::unexpected(invalid_data(v.error().text()));
    *out = std::move(*v);
  }
  return std::optional<RejectNote>(std::move(note));
}

}  // namespace quillmere::host::approval::mobile_store

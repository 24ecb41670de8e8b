/*
 * Keeps session grants in grants.json, finds the one that fits a call, and spends its calls.
 * Arming, revoking and consuming take the lock, re-read the file, edit the list and write it back
 * whole; plain lookups read without the lock. A match is therefore only a candidate, and the
 * clock-floor step tests the grant again under the lock and lowers its count before it answers
 * true. Other helpers turn installed manifests into the index that a new grant's tool names are
 * resolved against, and keep a history of automatic approvals.
 */
#include "host/approval/grants.hpp"

#include "host/approval/given_for.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/file.hpp"
#include "common/json_pretty.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "host/approval/grant_labels.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/atomic_file.hpp"
#include "host/clock.hpp"
#include "host/file_lock.hpp"
#include "host/artifact_key.hpp"
#include "host/plugins/store/store.hpp"

namespace quillmere::host::approval {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::IoError;
using common::record::Fields;
using common::record::Node;
using common::record::RecordError;
using common::record::UnknownKeys;

namespace {

IoError invalid_data(std::string text) { return IoError::custom(std::errc::illegal_byte_sequence, std::move(text)); }

std::int64_t now_secs() { return static_cast<std::int64_t>(clock::unix_now()); }

// A member written as null counts as absent. grant_object writes null for an unset cap, count or
// expiry, so this is what lets such a record be read back.
const Node* present(const Fields& f, std::string_view key) {
  const Node* v = f.get(key);
  return v && v->kind != Node::Kind::Null ? v : nullptr;
}

// Only grant_id, tools, profile_id and signature_b64 are required. Unknown members are skipped,
// and the next rewrite of the file drops them. A new field has to be added to the name list, to
// the reading below and to grant_object, or it is lost on the way.
std::expected<GrantRecord, RecordError> grant_from_node(const Node& node) {
  auto f = Fields::open(node,
                        {"grant_id", "tools", "count_cap", "remaining_count", "expires_at_unix", "profile_id",
                         "revoked_at", "signature_b64", "ceremony", "scope_plugin", "scope_target_prefix", "device_id",
                         "host_instance", "created_at", "given_for"},
                        UnknownKeys::Skip, "struct GrantRecord");
  if (!f) return std::unexpected(f.error());
  GrantRecord g;
  auto id = f->req_string("grant_id");
  if (!id) return std::unexpected(id.error());
  g.grant_id = std::move(*id);
  auto tools = f->opt_string_list("tools");
  if (!tools) return std::unexpected(tools.error());
  // A missing list is refused here, but a list without entries passes; the rule that a grant names
  // at least one tool is kept by resolve_grant_tools.
  if (!*tools) return std::unexpected(f->missing("tools"));
  g.tools = std::move(**tools);
  for (auto [key, out] : {std::pair{"count_cap", &g.count_cap}, std::pair{"remaining_count", &g.remaining_count}}) {
    if (!present(*f, key)) continue;
    // The range makes the cast below lossless: 4294967295 is accepted, while 4294967296 is an
    // error instead of wrapping to 0.
    auto v = f->req_int(key, 0, 4294967295LL, "u32");
    if (!v) return std::unexpected(v.error());
    *out = static_cast<std::uint32_t>(*v);
  }
  if (present(*f, "expires_at_unix")) {
    auto v = f->req_int("expires_at_unix", INT64_MIN, INT64_MAX, "i64");
    if (!v) return std::unexpected(v.error());
    g.expires_at_unix = *v;
  }
  auto profile = f->req_string("profile_id");
  if (!profile) return std::unexpected(profile.error());
  g.profile_id = std::move(*profile);
  auto sig = f->req_string("signature_b64");
  if (!sig) return std::unexpected(sig.error());
  g.signature_b64 = std::move(*sig);
  for (auto [key, out] : {std::pair{"revoked_at", &g.revoked_at}, std::pair{"ceremony", &g.ceremony}}) {
    if (!present(*f, key)) continue;
    auto v = f->opt_string(key);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  // Missing texts become empty strings. For the target prefix this is the narrow reading, since
  // prefix_covers lets an empty prefix match nothing.
  for (auto [key, out] : {std::pair{"scope_plugin", &g.scope_plugin},
                          std::pair{"scope_target_prefix", &g.scope_target_prefix},
                          std::pair{"device_id", &g.device_id}, std::pair{"host_instance", &g.host_instance},
                          std::pair{"created_at", &g.created_at}}) {
    auto v = f->opt_string(key);
    if (!v) return std::unexpected(v.error());
    *out = v->value_or("");
  }
  // Left unset when the record has no such member, because covered_reaches treats an absent map
  // differently from an empty one.
  if (const Node* given = present(*f, "given_for")) {
    auto subjects = read_subjects(*given);
    if (!subjects) return std::unexpected(subjects.error());
    g.given_for = std::move(*subjects);
  }
  return g;
}

// The counterpart of grant_from_node. Unset numbers are written as null, while an unset
// revoked_at, ceremony or given_for is left out; the reader takes both forms as absent.
json::object grant_object(const GrantRecord& g) {
  json::object o;
  o["grant_id"] = g.grant_id;
  json::array tools;
  for (const auto& t : g.tools) tools.emplace_back(t);
  o["tools"] = std::move(tools);
  o["count_cap"] = g.count_cap ? json::value(*g.count_cap) : json::value(nullptr);
  o["remaining_count"] = g.remaining_count ? json::value(*g.remaining_count) : json::value(nullptr);
  o["expires_at_unix"] = g.expires_at_unix ? json::value(*g.expires_at_unix) : json::value(nullptr);
  o["profile_id"] = g.profile_id;
  if (g.revoked_at) o["revoked_at"] = *g.revoked_at;
  o["signature_b64"] = g.signature_b64;
  if (g.ceremony) o["ceremony"] = *g.ceremony;
  o["scope_plugin"] = g.scope_plugin;
  o["scope_target_prefix"] = g.scope_target_prefix;
  o["device_id"] = g.device_id;
  o["host_instance"] = g.host_instance;
  o["created_at"] = g.created_at;
  if (g.given_for) o["given_for"] = subjects_json(*g.given_for);
  return o;
}

// The exclusive lock that serialises every change of grants.json.
std::expected<file_lock::FileLock, IoError> lock_grants(const fs::path& store) {
  std::error_code ec;
  // The directory has to exist before the lock file can be created in it, so the first grant in a
  // new store also works.
  common::create_private_dirs(store, ec);
  if (ec) return std::unexpected(IoError::from_code(ec));
  // The lock is on a file of its own, so it does not depend on grants.json existing or being
  // rewritten. Callers hold the returned object from their read to the end of their write.
  return file_lock::FileLock::acquire(store / "grants.lock");
}

// "*" covers any target, even an empty one, and an empty prefix covers none. Otherwise it is a
// plain comparison of leading bytes: "srv-1" covers "srv-1" and also "srv-12".
bool prefix_covers(std::string_view prefix, std::string_view target) {
  if (prefix == "*") return true;
  if (prefix.empty()) return false;
  return target.starts_with(prefix);
}

// Takes an optional sign and decimal digits with white space around them. Anything else gives
// nullopt, which the caller treats like having no floor.
std::optional<std::int64_t> parse_floor(std::string_view text) {
  text = common::trim_unicode_ws(text);
  if (text.empty()) return std::nullopt;
  bool neg = false;
  std::size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  // The wider type lets the value step past the 64-bit limit before it is tested. One above
  // INT64_MAX is let through the loop because its negative is INT64_MIN: "-9223372036854775808" is
  // accepted, and the same digits without the sign fail the last range test.
  __int128 v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
    if (v > static_cast<__int128>(INT64_MAX) + 1) return std::nullopt;
  }
  if (neg) v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

}  // namespace

// An absent expiry or count sets no limit. The expiry is exclusive: with 1000 the grant is usable
// at 999 and not at 1000. The signature and the creation time are not looked at here but when the
// grant is consumed.
bool grant_usable(const GrantRecord& g, std::int64_t now) {
  if (g.revoked_at) return false;
  if (g.expires_at_unix && *g.expires_at_unix <= now) return false;
  if (g.remaining_count && *g.remaining_count == 0) return false;
  return true;
}

// Writes the object form only, so a file that held a bare array changes to an object with a grants
// member at its next rewrite.
std::string grants_file_text(const std::vector<GrantRecord>& grants) {
  json::array arr;
  for (const auto& g : grants) arr.emplace_back(grant_object(g));
  json::object root;
  root["grants"] = std::move(arr);
  return common::to_pretty_json(root);
}

std::expected<std::vector<GrantRecord>, IoError> parse_grants_text(std::string_view text) {
  if (text.empty()) return std::vector<GrantRecord>{};
  auto root = common::record::parse_json(text);
  if (!root) return std::unexpected(invalid_data(root.error().text()));
  const Node* list = nullptr;
  // Two shapes are accepted, a bare array of grants or an object with a grants member. In both
  // cases list points into root, which must stay alive until the loop below is done.
  if (root->kind == Node::Kind::Array) {
    list = &*root;
  } else {
    auto f = Fields::open(*root, {"grants"}, UnknownKeys::Skip, "struct GrantsFile");
    if (!f) return std::unexpected(invalid_data(f.error().text()));
    auto arr = f->opt_array("grants");
    if (!arr) return std::unexpected(invalid_data(arr.error().text()));
    if (!*arr) return std::unexpected(invalid_data(f->missing("grants").text()));
    list = *arr;
  }
  std::vector<GrantRecord> out;
  out.reserve(list->items.size());
  // One bad record fails the whole load. Callers return that error before they store anything, so
  // a record that cannot be read is not dropped by a rewrite.
  for (const Node& item : list->items) {
    auto g = grant_from_node(item);
    if (!g) return std::unexpected(invalid_data(g.error().text()));
    out.push_back(std::move(*g));
  }
  return out;
}

std::expected<std::vector<GrantRecord>, IoError> load_grants(const fs::path& store) {
  const fs::path path = store / "grants.json";
  struct stat st {};
  // A store without the file simply has no grants. A file that is there but cannot be read or
  // parsed is an error instead.
  if (::stat(path.c_str(), &st) != 0) return std::vector<GrantRecord>{};
  auto text = common::read_whole_file(path);
  if (!text) return std::unexpected(text.error());
  if (!text->empty() && !common::is_valid_utf8(*text))
    return std::unexpected(invalid_data("stream did not contain valid UTF-8"));
  return parse_grants_text(*text);
}

// Takes no lock itself. A caller that changes a loaded list must hold the lock from before the
// load, or a change made in between is overwritten.
std::expected<void, IoError> store_grants(const fs::path& store, const std::vector<GrantRecord>& grants) {
  const fs::path path = store / "grants.json";
  if (auto r = atomic_file::write_atomic(path, grants_file_text(grants)); !r) return r;
  ::chmod(path.c_str(), 0600);
  return {};
}

std::expected<void, IoError> arm_grant(const fs::path& store, const GrantRecord& grant) {
  auto lock = lock_grants(store);
  if (!lock) return std::unexpected(lock.error());
  auto grants = load_grants(store);
  if (!grants) return std::unexpected(grants.error());
  // Revoked, expired and used-up records count as well, so an id cannot be armed again while its
  // record is in the file. Without this, lookups by id would find only the first of two.
  for (const auto& g : *grants)
    if (g.grant_id == grant.grant_id)
      return std::unexpected(IoError::custom(std::errc::file_exists, "grant_id already armed"));
  grants->push_back(grant);
  return store_grants(store, *grants);
}

// Returns the record whatever its state, even revoked or spent. An unknown id gives an empty
// optional, not an error.
std::expected<std::optional<GrantRecord>, IoError> find_grant(const fs::path& store, std::string_view id) {
  auto grants = load_grants(store);
  if (!grants) return std::unexpected(grants.error());
  for (auto& g : *grants)
    if (g.grant_id == id) return std::optional<GrantRecord>(std::move(g));
  return std::optional<GrantRecord>{};
}

std::expected<std::vector<GrantRecord>, IoError> list_grants(const fs::path& store, std::string_view profile_id) {
  auto grants = load_grants(store);
  if (!grants) return std::unexpected(grants.error());
  // The clock is read once, so all grants are judged at the same second.
  const std::int64_t now = now_secs();
  std::vector<GrantRecord> out;
  for (auto& g : *grants)
    if (g.profile_id == profile_id && grant_usable(g, now)) out.push_back(std::move(g));
  return out;
}

std::expected<std::vector<GrantRecord>, IoError> list_grants_for_test(const fs::path& store) {
  auto grants = load_grants(store);
  if (!grants) return std::unexpected(grants.error());
  const std::int64_t now = now_secs();
  std::vector<GrantRecord> out;
  for (auto& g : *grants)
    if (grant_usable(g, now)) out.push_back(std::move(g));
  return out;
}

// False means that there was no such grant, and true that it is revoked now, whether by this call
// or an earlier one.
std::expected<bool, IoError> revoke_grant(const fs::path& store, std::string_view id) {
  // A missing store directory has no grants; nothing is created for a revoke.
  std::error_code ec;
  if (!fs::exists(store / "grants.json", ec)) return false;
  auto lock = lock_grants(store);
  if (!lock) return std::unexpected(lock.error());
  auto grants = load_grants(store);
  if (!grants) return std::unexpected(grants.error());
  auto it = std::find_if(grants->begin(), grants->end(), [&](const GrantRecord& g) { return g.grant_id == id; });
  if (it == grants->end()) return false;
  // A repeated revoke keeps the first time. The record stays in the file, which also keeps its id
  // taken.
  if (!it->revoked_at) it->revoked_at = clock::now_rfc3339();
  if (auto r = store_grants(store, *grants); !r) return std::unexpected(r.error());
  return true;
}

// Does all its revocations under one lock and in one write, so other holders of the lock see none
// or all of them. The result counts grants newly revoked by this call.
std::expected<std::size_t, IoError> revoke_grants_if(const fs::path& store,
                                                     const std::function<bool(const GrantRecord&)>& pick) {
  std::error_code ec;
  if (!fs::exists(store / "grants.json", ec)) return 0;
  auto lock = lock_grants(store);
  if (!lock) return std::unexpected(lock.error());
  auto grants = load_grants(store);
  if (!grants) return std::unexpected(grants.error());
  std::size_t revoked = 0;
  const std::string now = clock::now_rfc3339();
  // pick is asked only about grants not yet revoked, so earlier revocation times stay and are not
  // counted again. Expired or used-up grants are still offered to it.
  for (auto& g : *grants)
    if (!g.revoked_at && pick(g)) {
      g.revoked_at = now;
      ++revoked;
    }
  // With nothing picked the file is left untouched.
  if (revoked == 0) return revoked;
  if (auto r = store_grants(store, *grants); !r) return std::unexpected(r.error());
  return revoked;
}

// ---- tool resolution ------------------------------------------------------------------------------

InstalledToolIndex tool_index_of(const std::vector<InstalledTool>& tools) {
  // The keys have the form "<plugin>:<tool>", the same in which grants name their tools, so a
  // grant's name can be looked up directly.
  InstalledToolIndex index;
  for (const auto& t : tools) {
    if (!t.risk_class) continue;  // FORBIDDEN tools never enter the index
    index.emplace(t.plugin_id + ":" + t.tool, ToolIndexEntry{t.risk_label, *t.risk_class, t.effect_plan_required});
  }
  return index;
}

// Without a lister the index is empty, and then no tool name of a grant resolves.
InstalledToolIndex installed_tool_index(const fs::path& config_dir, const InstalledToolLister& list) {
  return list ? tool_index_of(list(config_dir)) : InstalledToolIndex{};
}

std::vector<InstalledTool> store_installed_tools(const fs::path& config_dir) {
  std::vector<InstalledTool> out;
  for (const auto& manifest :
       plugins::store::list_installed_manifests(config_dir / "store", artifact_key::trusted_artifact_keys())) {
    for (const auto& tool : manifest.tools) {
      // An empty risk is how a forbidden tool is marked from here on. Both the index and the
      // subjects skip tools without a class, so such a tool stays in this list but cannot be
      // granted.
      std::optional<RiskClass> risk;
      switch (tool.risk_class) {
        case plugins::store::RiskClass::Read: risk = RiskClass::read; break;
        case plugins::store::RiskClass::Write: risk = RiskClass::write; break;
        case plugins::store::RiskClass::Intense: risk = RiskClass::intense; break;
        case plugins::store::RiskClass::Forbidden: break;
      }
      out.push_back(InstalledTool{manifest.id, tool.name, tool.risk_label, risk, tool.effect_plan_required});
    }
  }
  return out;
}

InstalledToolIndex installed_tool_index(const fs::path& config_dir) {
  return installed_tool_index(config_dir, &store_installed_tools);
}

// Tools without a risk class are left out, so an approval for one finds no subject to be compared
// with. If a key comes twice, the later entry stays.
std::map<std::string, ToolSubject> installed_subjects(const std::vector<InstalledTool>& tools) {
  std::map<std::string, ToolSubject> out;
  for (const auto& t : tools)
    if (t.risk_class) out.insert_or_assign(action_key(t.plugin_id, t.tool), ToolSubject{*t.risk_class, t.effect_plan_required});
  return out;
}

std::map<std::string, ToolSubject> installed_subjects(const fs::path& config_dir) {
  return installed_subjects(store_installed_tools(config_dir));
}

std::string_view GrantToolError::class_name() const {
  switch (kind) {
    case Kind::NoTools: return "grant_no_tools";
    case Kind::TooMany: return "grant_too_many_tools";
    case Kind::Unresolved: return "grant_unresolved_tool";
  }
  return "grant_no_tools";
}

std::string GrantToolError::text() const {
  switch (kind) {
    case Kind::NoTools: return "A session grant must name at least one tool.";
    case Kind::TooMany:
      return "A session grant may name at most " + std::to_string(kMaxGrantTools) + " tools; this one names " +
             std::to_string(count) + ".";
    case Kind::Unresolved: {
      std::string quoted = "\"";
      // The unsigned type matters: as negative chars, bytes from 0x80 up would fall below 0x20 and
      // be escaped. As it is they pass unchanged, and UTF-8 names stay readable.
      for (unsigned char c : name) {
        if (c == '"' || c == '\\') {
          quoted += '\\';
          quoted += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          quoted += "\\u{";
          if (c >= 0x10) quoted += kHex[c >> 4];
          quoted += kHex[c & 0xF];
          quoted += '}';
        } else {
          quoted += static_cast<char>(c);
        }
      }
      quoted += '"';
      return "Session grant names tool " + quoted +
             ", which does not resolve to any loaded, signed plugin manifest (unknown, not installed, or "
             "FORBIDDEN). A grant can only cover a tool the host can actually route.";
    }
  }
  return {};
}

std::string grant_tool_error_message(const GrantToolError& error) { return error.text(); }

// All or nothing: the first name that does not resolve fails the request and is the one reported.
// The limit is applied to the names as given, before any lookup, so a repeated name counts each
// time.
std::expected<ResolvedGrantTools, GrantToolError> resolve_grant_tools(const std::vector<std::string>& names,
                                                                      const InstalledToolIndex& index) {
  if (names.empty()) return std::unexpected(GrantToolError{GrantToolError::Kind::NoTools, 0, {}});
  if (names.size() > kMaxGrantTools)
    return std::unexpected(GrantToolError{GrantToolError::Kind::TooMany, names.size(), {}});
  ResolvedGrantTools out;
  for (const auto& name : names) {
    auto it = index.find(name);
    if (it == index.end()) return std::unexpected(GrantToolError{GrantToolError::Kind::Unresolved, 0, name});
    out.tools.push_back(ResolvedGrantTool{name, it->second.risk_label, it->second.risk_class,
                                          it->second.effect_plan_required});
    // One such tool makes the whole grant tight. A tool without a label can do so only through its
    // INTENSE class.
    if (it->second.risk_class == RiskClass::intense ||
        (it->second.risk_label && grant_labels::is_excluded(*it->second.risk_label)))
      out.tight = true;
  }
  return out;
}

// ---- history --------------------------------------------------------------------------------------

std::expected<void, IoError> append_grant_history(const fs::path& config_dir, const GrantAutoApproval& e) {
  const fs::path dir = config_dir / "mobile_app";
  std::error_code ec;
  common::create_private_dirs(dir, ec);
  if (ec) return std::unexpected(IoError::from_code(ec));
  json::object o;
  o["plugin"] = e.plugin;
  o["action"] = e.action;
  o["target"] = e.target;
  o["grant_id"] = e.grant_id;
  o["profile_id"] = e.profile_id;
  o["nonce"] = e.nonce;
  o["payload_hash"] = e.payload_hash;
  o["tool"] = e.tool;
  o["timestamp"] = e.timestamp;
  const std::string line = json::serialize(o) + "\n";
  const fs::path path = dir / "grant-history.jsonl";
  auto opened = common::open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  ::fchmod(fd, 0600);
  ssize_t n;
  // The line is handed over in a single write on an append descriptor, and only an interrupted
  // call is repeated. A short write is reported below and not continued.
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  // Taken before close, which may change errno. The value means something only if n is negative.
  IoError err = common::last_io_error();
  ::close(fd);
  if (n < 0) return std::unexpected(err);
  if (static_cast<std::size_t>(n) != line.size())
    return std::unexpected(IoError::custom(std::errc::io_error, "short write to grant history"));
  return {};
}

// Returns the entries up to the first one that is damaged, cut off or lacks a string member; those
// after it are not read. A file that cannot be read gives an empty list.
std::vector<GrantAutoApproval> load_grant_history(const fs::path& config_dir) {
  std::vector<GrantAutoApproval> out;
  auto text = common::read_whole_file(config_dir / "mobile_app" / "grant-history.jsonl");
  if (!text) return out;
  std::string_view rest(*text);
  static constexpr const char* kKeys[] = {"plugin", "action",       "target", "grant_id",  "profile_id",
                                          "nonce",  "payload_hash", "tool",   "timestamp"};
  for (;;) {
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\n' || rest[0] == '\r' || rest[0] == '\t'))
      rest.remove_prefix(1);
    if (rest.empty()) break;
    json::stream_parser p;
    json::error_code ec;
    // The parser stops after one complete value and tells how many bytes it used, so values need
    // only white space between them and not a line each. If the text ends inside a value there is
    // no error, but done is false.
    const std::size_t used = p.write_some(rest.data(), rest.size(), ec);
    if (ec || !p.done()) break;
    json::value v = p.release();
    if (!v.is_object()) break;
    const auto& o = v.as_object();
    GrantAutoApproval e;
    // Paired with kKeys by position. A new member must go to the same place in both lists, and the
    // bound of 9 below must grow with them.
    std::string* fields[] = {&e.plugin, &e.action, &e.target, &e.grant_id, &e.profile_id,
                             &e.nonce,  &e.payload_hash, &e.tool, &e.timestamp};
    bool ok = true;
    for (std::size_t i = 0; i < 9 && ok; ++i) {
      const auto* m = o.if_contains(kKeys[i]);
      if (!m || !m->is_string()) ok = false;
      else *fields[i] = std::string(m->as_string());
    }
    if (!ok) break;
    out.push_back(std::move(e));
    rest.remove_prefix(used);
  }
  return out;
}

// ---- use --------------------------------------------------------------------------------------------

std::string grant_target(const json::value& args) {
  const auto* o = args.if_object();
  if (!o) return {};
  // The order decides: with target "srv-1" and ticket_id 7 the result is srv-1. A value that is
  // neither string nor number is passed over for the next key. If none fits, the target is empty,
  // and only the prefix "*" covers that.
  for (const char* key : {"target", "ticket_id", "company_id", "device_id", "endpoint_id"}) {
    const auto* v = o->if_contains(key);
    if (!v) continue;
    if (v->is_string()) return std::string(v->as_string());
    // By value: 12, 12.0 and 1.2e1 are the one target the plugin is sent.
    if (v->is_number()) return common::canonical::to_canonical_json_by_value(*v);
  }
  return {};
}

// Returns the first grant in file order that fits. It spends nothing and does not check the
// signature; both are done by grant_clock_floor_at, which takes the id of the grant found here.
std::expected<std::optional<GrantRecord>, IoError> match_session_grant(const fs::path& store, std::string_view plugin,
                                                                       std::string_view action,
                                                                       std::string_view target,
                                                                       std::string_view profile_id) {
  auto grants = load_grants(store);
  if (!grants) return std::unexpected(grants.error());
  const std::int64_t now = now_secs();
  const std::string key = std::string(plugin) + ":" + std::string(action);
  for (auto& g : *grants) {
    if (g.profile_id != profile_id || !grant_usable(g, now)) continue;
    // The tool must be named exactly; prefixes apply only to the target.
    if (std::find(g.tools.begin(), g.tools.end(), key) == g.tools.end()) continue;
    if (!prefix_covers(g.scope_target_prefix, target)) continue;
    return std::optional<GrantRecord>(std::move(g));
  }
  return std::optional<GrantRecord>{};
}

// Supplies the current time; the variant below takes it as an argument, so its rules can be run
// for a chosen moment.
std::expected<bool, IoError> grant_clock_floor(const fs::path& store, std::string_view grant_id,
                                               const std::vector<DeviceKey>& keys, const GrantCheck& check) {
  return grant_clock_floor_at(store, grant_id, keys, check, now_secs());
}

std::expected<bool, IoError> grant_clock_floor_at(const fs::path& store, std::string_view grant_id,
                                                  const std::vector<DeviceKey>& keys, const GrantCheck& check,
                                                  std::int64_t now) {
  // Under the lock: the re-read sees every consume and revoke that finished
  // before, and nothing changes the file until the decremented copy is in place.
  auto lock = lock_grants(store);
  if (!lock) return std::unexpected(lock.error());
  auto grants = load_grants(store);
  if (!grants) return std::unexpected(grants.error());

  const fs::path floor_path = store / "grant-clock-floor";
  // The floor is the latest time recorded by earlier calls. It shows when the clock has been set
  // back, which would otherwise bring expired grants to life again.
  std::optional<std::int64_t> floor;
  if (auto text = common::read_utf8_file(floor_path)) floor = parse_floor(*text);
  std::int64_t new_floor = now;
  if (floor) {
    // A clock up to 300 seconds behind is tolerated: with a floor of 10000, 9700 passes and 9699
    // is refused. The floor itself does not sink, so at 9800 it stays 10000.
    if (now < *floor - 300) return false;
    new_floor = std::max(now, *floor);
  }
  // Written before the grant is looked at, so the floor also moves forward when the call is then
  // refused.
  if (atomic_file::write_atomic(floor_path, std::to_string(new_floor))) ::chmod(floor_path.c_str(), 0600);

  // The tests of the match are made again on the fresh copy, since the grant may have been revoked
  // or used up since it was matched.
  auto it = std::find_if(grants->begin(), grants->end(), [&](const GrantRecord& g) { return g.grant_id == grant_id; });
  if (it == grants->end()) return false;
  if (it->revoked_at) return false;
  if (it->expires_at_unix && *it->expires_at_unix <= now) return false;
  // A creation time slightly ahead of this clock is accepted: at 1000, a grant created at 1300
  // passes and one created at 1301 does not.
  if (auto created = mobile_store::parse_utc_timestamp(it->created_at); created && *created > now + 300) return false;
  if (it->remaining_count && *it->remaining_count == 0) return false;
  // Without a check function the grant is refused. The check runs before the count is lowered, so
  // a grant that fails it loses no call.
  if (!check || !check(keys, *it)) return false;
  // The test for zero above keeps this unsigned count from wrapping round to its maximum. A grant
  // without a count is not limited in calls.
  if (it->remaining_count) *it->remaining_count -= 1;
  // True is returned only once the lowered count is stored. If storing fails the caller gets an
  // error, so no call is approved without having been counted.
  if (auto r = store_grants(store, *grants); !r) return std::unexpected(r.error());
  return true;
}

}  // namespace quillmere::host::approval

// Pairing codes in `pairing.json`, the pairing link and the QR payload.
#include <sys/stat.h>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/file.hpp"
#include "common/json_pretty.hpp"
#include "common/text.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/atomic_file.hpp"
#include "host/clock.hpp"

namespace quillmere::host::approval::mobile_store {

namespace json = boost::json;
using common::record::Fields;
using common::record::Node;
using common::record::RecordError;
using common::record::UnknownKeys;

namespace {

// One entry of `codes`. The first missing or mistyped member ends the read with its error, and
// parse_pairing_codes then gives up the whole list rather than skipping the entry.
std::expected<PairingCodeRecord, RecordError> code_from_node(const Node& node) {
  auto f = Fields::open(node, {"code", "profile_id", "expires_at_unix", "consumed", "role"}, UnknownKeys::Skip,
                        "struct PairingCodeRecord");
  if (!f) return std::unexpected(f.error());
  PairingCodeRecord r;
  auto code = f->req_string("code");
  if (!code) return std::unexpected(code.error());
  r.code = std::move(*code);
  auto profile = f->req_string("profile_id");
  if (!profile) return std::unexpected(profile.error());
  r.profile_id = std::move(*profile);
  // The whole signed 64-bit range parses, so a negative or long past expiry is no parse error;
  // create_pairing_code sorts such entries out later.
  auto exp = f->req_int("expires_at_unix", INT64_MIN, INT64_MAX, "i64");
  if (!exp) return std::unexpected(exp.error());
  r.expires_at_unix = *exp;
  auto consumed = f->opt_bool("consumed");
  if (!consumed) return std::unexpected(consumed.error());
  // An entry without `consumed` counts as not yet used.
  r.consumed = consumed->value_or(false);
  auto role = f->opt_string("role");
  if (!role) return std::unexpected(role.error());
  r.role = std::move(*role);
  return r;
}

// Writes back what code_from_node reads. An unset role is left out rather than written as null, so
// it reads back as unset.
json::object code_object(const PairingCodeRecord& r) {
  json::object o;
  o["code"] = r.code;
  o["profile_id"] = r.profile_id;
  o["expires_at_unix"] = r.expires_at_unix;
  o["consumed"] = r.consumed;
  if (r.role) o["role"] = *r.role;
  return o;
}

// The result is a view into the caller's text and must not outlive it. "a//" gives "a", and a text
// of slashes alone gives an empty view.
std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::expected<std::vector<PairingCodeRecord>, RecordError> parse_pairing_codes(std::string_view text) {
  // An empty file holds no codes, while JSON without a `codes` member is an error further down;
  // `{"codes": []}` is the valid empty list.
  if (text.empty()) return std::vector<PairingCodeRecord>{};
  auto root = common::record::parse_json(text);
  if (!root) return std::unexpected(root.error());
  auto f = Fields::open(*root, {"codes"}, UnknownKeys::Skip, "struct PairingFile");
  if (!f) return std::unexpected(f.error());
  auto arr = f->opt_array("codes");
  if (!arr) return std::unexpected(arr.error());
  if (!*arr) return std::unexpected(f->missing("codes"));
  std::vector<PairingCodeRecord> out;
  for (const Node& item : (*arr)->items) {
    auto r = code_from_node(item);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// Reads the whole list, drops the dead entries, adds the new code and replaces the file in one go.
// A list that cannot be read or parsed ends the call, so the existing file is never overwritten
// with a list that lacks its codes.
std::expected<PairingCodeRecord, IoError> create_pairing_code(const MobileStore& store, std::string_view profile_id,
                                                             bool admin) {
  const auto path = store.root / "pairing.json";
  std::vector<PairingCodeRecord> codes;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    auto text = common::read_whole_file(path);
    if (!text) return std::unexpected(text.error());
    auto parsed = parse_pairing_codes(*text);
    if (!parsed) return std::unexpected(invalid_data(parsed.error().text()));
    codes = std::move(*parsed);
  }
  const auto now = static_cast<std::int64_t>(clock::unix_now());
  // A code is dead from the very second it expires: with now at 1000, an expiry of 1000 is dropped
  // and 1001 stays. Pruning at each creation keeps used and expired entries from piling up.
  std::erase_if(codes, [&](const PairingCodeRecord& r) { return r.consumed || r.expires_at_unix <= now; });
  // No code is formed from bytes the entropy source did not fill: a failing
  // source ends the creation before anything is written.
  auto bytes = random_bytes(6);
  if (!bytes) return std::unexpected(bytes.error());
  PairingCodeRecord record;
  // The low five bits of each byte pick one character, so six bytes give six characters; 0xE7
  // (231) picks index 7. Each index from 0 to 31 comes from exactly eight byte values, which keeps
  // the choice even. The alphabet must have at least 32 characters.
  for (unsigned char b : *bytes) record.code += kPairingAlphabet[b & 31];
  record.profile_id = std::string(profile_id);
  record.expires_at_unix = now + kPairingCodeLifetimeSecs;
  record.consumed = false;
  if (admin) record.role = "admin";
  codes.push_back(record);
  json::array items;
  for (const auto& c : codes) items.push_back(code_object(c));
  json::object root;
  root["codes"] = std::move(items);
  // The record is returned only once it is stored, so a failed write hands the caller no code.
  if (auto w = atomic_file::write_atomic(path, common::to_pretty_json(root)); !w) return std::unexpected(w.error());
  return record;
}

// The pin is taken as given here, whereas pairing_link trims it.
PairingQrPayload pairing_qr_payload(std::string_view base_url, const PairingCodeRecord& record,
                                    const std::optional<std::string>& pin) {
  PairingQrPayload p;
  p.base_url = std::string(without_trailing_slashes(base_url));
  p.pairing_code = record.code;
  p.profile_id = record.profile_id;
  p.spki_pin = pin;
  p.expires_at = clock::rfc3339_from_unix(record.expires_at_unix);
  return p;
}

// Optional members that are unset are left out, not written as null.
json::object pairing_qr_json(const PairingQrPayload& p) {
  json::object o;
  o["v"] = p.v;
  o["kind"] = p.kind;
  o["base_url"] = p.base_url;
  o["pairing_code"] = p.pairing_code;
  if (p.profile_id) o["profile_id"] = *p.profile_id;
  if (p.spki_pin) o["spki_pin"] = *p.spki_pin;
  if (p.expires_at) o["expires_at"] = *p.expires_at;
  return o;
}

std::string pairing_qr_string(const PairingQrPayload& p) { return json::serialize(pairing_qr_json(p)); }

// Works on bytes, not characters: a space becomes %20 and the two UTF-8 bytes C3 A9 become %C3%A9.
// The loop variable must stay unsigned, or bytes from 0x80 up could give a negative index into
// kHex.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Each value is encoded on its own, so a `&`, `=` or `/` inside it cannot break up the query; the
// colons of the expiry time become %3A.
std::string pairing_link(std::string_view base_url, const PairingCodeRecord& record,
                         const std::optional<std::string>& pin) {
  std::string link = "quillmere://pair?v=1&host=" + percent_encode(without_trailing_slashes(base_url)) +
                     "&code=" + percent_encode(record.code) + "&profile=" + percent_encode(record.profile_id) +
                     "&exp=" + percent_encode(clock::rfc3339_from_unix(record.expires_at_unix));
  if (pin) {
    const std::string_view trimmed = common::trim_unicode_ws(*pin);
    // A pin of whitespace alone is treated like no pin, and the link then has no `pin` parameter.
    if (!trimmed.empty()) link += "&pin=" + percent_encode(trimmed);
  }
  return link;
}

}  // namespace quillmere::host::approval::mobile_store

/*
 * Signs a profile's remote configuration, verifies it again and turns it into the policy that the
 * tunnel serves. Signing raises a sequence in the installation record, then signs a canonical text
 * and writes the sidecar; verification rebuilds that text from the profile and the sidecar's
 * binding, so both sides must produce the same bytes. The record is the state they share: it ties
 * a list to one installation and makes older lists stale. The start checks and the digest read the
 * same files, while the exposure functions compare pinned digests with what the plugin store
 * holds.
 */
#include "host/tunnel/tunnel.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <type_traits>
#include <variant>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/file.hpp"
#include "common/random.hpp"
#include "common/json_pretty.hpp"
#include "common/log.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "host/artifact_key.hpp"
#include "host/atomic_file.hpp"
#include "host/command_hint.hpp"
#include "host/identity/identity_bindings.hpp"
#include "host/secrets/keychain.hpp"
#include "host/plugins/store/recall.hpp"
#include "host/context/registry.hpp"
#include "host/plugins/store/store.hpp"
#include "host/tunnel/propose.hpp"
#include "host/tunnel/remote_config_anchor.hpp"

namespace quillmere::host::tunnel {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::IoError;
using profile::ConstraintValue;
using profile::ExposeEntry;
using profile::ExposeMode;
using profile::RemoteConfig;

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only lower case passes, unlike in `is_hex_digit`: ids are compared as plain strings, so one id
// must have one spelling.
bool is_install_id(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Writes exactly the two members that `read_remote_install` accepts; another one added here would
// make the record unreadable there. Keys are sorted, so equal records give equal text.
std::string install_record_text(const RemoteInstallRecord& record) {
  json::object sequences;
  for (const auto& [id, seq] : record.sequences) sequences[id] = seq;
  return common::to_sorted_compact_json(
      json::object{{"install_id", record.install_id}, {"sequences", std::move(sequences)}});
}

// A digest text as "sha256:" and lower-case hex: white space around it and
// the prefix in any case dropped first.
std::string normalized_digest(std::string_view text) {
  // " SHA256:AB12 " and "ab12" both become "sha256:ab12". The rest is not checked to be hex: a
  // malformed digest simply fails to match later.
  text = common::trim_unicode_ws(text);
  if (text.size() >= 7) {
    std::string head(text.substr(0, 7));
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    if (head == "sha256:") text.remove_prefix(7);
  }
  std::string out = "sha256:";
  for (char c : text) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads a whole file; nothing when it cannot be read.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A read error part of the way through counts as unreadable, so a truncated text is never
  // returned as the whole file.
  if (in.bad()) return std::nullopt;
  return bytes;
}

using EvpPkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Any failure, from a key that OpenSSL rejects to a wrong signature, gives false. The calls are
// compared with 1 because OpenSSL may also return negative values for errors, which would count as
// true in a plain test.
bool ed25519_verify(const RemoteVerifyKey& key, std::string_view message, const std::vector<std::uint8_t>& sig) {
  EvpPkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key.data(), key.public_key.size()),
               &EVP_PKEY_free);
  EvpMdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!pkey || !ctx) return false;
  // The digest argument stays null because Ed25519 hashes internally; OpenSSL refuses a separate
  // digest for it.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// `seed` is the raw 32-byte private key. With another length OpenSSL creates no key and the result
// is empty.
std::optional<std::string> ed25519_sign(const std::string& seed, std::string_view message) {
  EvpPkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(seed.data()), seed.size()),
               &EVP_PKEY_free);
  EvpMdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!pkey || !ctx) return std::nullopt;
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return std::nullopt;
  std::string sig(64, '\0');
  // `len` goes in as the room available and comes back as the bytes written; an Ed25519 signature
  // is 64 bytes, and another length counts as failure.
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64)
    return std::nullopt;
  return sig;
}

// ---- the canonical form ----

void append_constraint(std::string& out, const ConstraintValue& value) {
  // Writes one pinned value so that equal meaning gives equal bytes. Lists are treated as sets:
  // [3,1,3] is written as [1,3], so reordering or repeating values in the profile does not break
  // the signature.
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          common::canonical::append_json_string(out, v);
        } else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) {
          // Sorted by number, on a copy that leaves the configuration as it was: 9 comes before 10
          // here, while the strings "10" and "9" sort the other way round below.
          std::vector<std::int64_t> sorted = v;
          std::sort(sorted.begin(), sorted.end());
          sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
          out += '[';
          for (std::size_t i = 0; i < sorted.size(); ++i) {
            if (i) out += ',';
            out += std::to_string(sorted[i]);
          }
          out += ']';
        } else {
          std::vector<std::string> sorted = v;
          std::sort(sorted.begin(), sorted.end());
          sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
          out += '[';
          for (std::size_t i = 0; i < sorted.size(); ++i) {
            if (i) out += ',';
            common::canonical::append_json_string(out, sorted[i]);
          }
          out += ']';
        }
      },
      value);
}

// The entries sorted stably by tool (byte-wise).
std::vector<const ExposeEntry*> sorted_entries(const std::vector<ExposeEntry>& entries) {
  // The result points into `entries` and is valid only while that vector lives and is not changed.
  std::vector<const ExposeEntry*> out;
  for (const auto& e : entries) out.push_back(&e);
  // Stability matters when a tool is listed twice: the entries stay in file order, which the
  // signed text shows and which decides the winner in `verify_remote_policy`.
  std::stable_sort(out.begin(), out.end(), [](const ExposeEntry* a, const ExposeEntry* b) { return a->tool < b->tool; });
  return out;
}

// ---- the start checks ----

bool is_whitespace_at(std::string_view s, std::size_t i, std::size_t& width) {
  // Tells whether the character at `i` is white space and sets `width` to the bytes to step over.
  // `i` must be below `s.size()`. The width stays 1 unless a complete multi-byte sequence was
  // decoded, so a caller always moves forward.
  const unsigned char c = static_cast<unsigned char>(s[i]);
  width = 1;
  if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ') return true;
  if (c < 0x80) return false;
  // Decode one UTF-8 sequence (a malformed one is not white space).
  std::uint32_t cp = 0;
  std::size_t n = 0;
  if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; n = 2; }
  else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; n = 3; }
  else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; n = 4; }
  else return false;
  // A sequence cut off by the end of the text is not white space; the caller steps one byte and
  // tries again.
  if (i + n > s.size()) return false;
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return false;
    // Each continuation byte adds six bits: E3 80 80 starts as 3, becomes 0xC0 and then 0x3000,
    // the ideographic space in the list below.
    cp = (cp << 6) | (cc & 0x3F);
  }
  width = n;
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool issuer_is_https(std::string_view issuer) {
  constexpr std::string_view kScheme = "https://";
  if (!issuer.starts_with(kScheme)) return false;
  std::string_view host = issuer.substr(kScheme.size());
  host = host.substr(0, host.find('/'));
  if (host.empty()) return false;
  for (std::size_t i = 0; i < host.size();) {
    std::size_t width = 1;
    if (is_whitespace_at(host, i, width)) return false;
    i += width;
  }
  return true;
}

// For the kinds without a schema number, which is set to 0 here; `check_ports` builds the schema
// mismatch itself.
RemoteStartError start_error(RemoteStartError::Kind kind, std::string value = {}) {
  return RemoteStartError{kind, std::move(value), 0};
}

// The input schema of a tool by name: the host's own tools first, then the
// verified manifests of the loadable plugins in store order.
std::optional<json::value> find_tool_schema(const fs::path& config_dir, std::string_view tool) {
  // A built-in tool wins over a plugin tool of the same name, and among plugins the first one
  // found wins. An empty result means that no such tool is known, not that its schema is open.
  const auto builtins = context::registry::with_builtins();
  if (auto it = builtins.find(std::string(tool)); it != builtins.end()) return it->second.input_schema;
  for (const auto& m : plugins::store::list_installed_manifests(config_dir / "store", artifact_key::trusted_artifact_keys()))
    for (const auto& t : m.tools)
      if (t.name == tool) return t.input_schema;
  return std::nullopt;
}

}  // namespace

// ---- keys ------------------------------------------------------------------------------------

RemoteSigningKey::RemoteSigningKey(RemoteSigningKey&& other) noexcept
    : kid_(std::move(other.kid_)), seed_(std::move(other.seed_)) {
  // A moved-from string may still hold its old characters, so the source's seed is wiped
  // explicitly.
  secrets::keychain::wipe(other.seed_);
}

RemoteSigningKey& RemoteSigningKey::operator=(RemoteSigningKey&& other) noexcept {
  if (this != &other) {
    // The old seed is wiped before the assignment, which could release its buffer with the bytes
    // still in it. The self-assignment test matters here: without it this line would destroy the
    // only copy.
    secrets::keychain::wipe(seed_);
    kid_ = std::move(other.kid_);
    seed_ = std::move(other.seed_);
    secrets::keychain::wipe(other.seed_);
  }
  return *this;
}

RemoteSigningKey::~RemoteSigningKey() { secrets::keychain::wipe(seed_); }

// Accepts "<kid>:<hex>", split at the first colon, or bare hex, which gets `kDevKeyId`. A second
// colon ends up in the hex part and fails the digit test.
std::optional<RemoteSigningKey> parse_signing_key(std::string_view text) {
  std::string_view kid = kDevKeyId;
  std::string_view hex = text;
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    kid = text.substr(0, colon);
    hex = text.substr(colon + 1);
  }
  // Exactly 64 hex digits: no white space, no line break around them.
  if (hex.size() != 64 || !std::all_of(hex.begin(), hex.end(), is_hex_digit)) return std::nullopt;
  auto bytes = artifact_key::decode_key_hex(hex);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::string seed(bytes->begin(), bytes->end());
  // The decoded bytes are a second copy of the seed; the one in `seed` passes to the key object,
  // which wipes it when destroyed.
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return RemoteSigningKey(std::string(kid), std::move(seed));
}

// The environment variable comes first, then the keychain. A variable that is set but does not
// parse does not end the search: the keychain is still asked.
std::optional<RemoteSigningKey> signing_key() {
  if (const char* env = std::getenv(std::string(kSeedVariable).c_str())) {
    std::string text(env);
    std::optional<RemoteSigningKey> key;
    if (common::is_valid_utf8(text)) key = parse_signing_key(text);
    // The copy is wiped before the result is looked at, so this happens on the failing path too.
    secrets::keychain::wipe(text);
    if (key) return key;
  }
  auto backend = secrets::keychain::backend();
  if (!backend) return std::nullopt;
  auto entry = backend->open(secrets::keychain::kRemoteConfigSigningKeyService, secrets::keychain::kAccount);
  if (!entry) return std::nullopt;
  auto value = (*entry)->read();
  // Two layers are tested: the read may have failed, or it may have succeeded and found nothing
  // stored.
  if (!value || !*value) return std::nullopt;
  std::string text = std::move(**value);
  auto key = parse_signing_key(text);
  secrets::keychain::wipe(text);
  return key;
}

// Gives one key or none. Text that does not decode to 32 bytes yields an empty list, and with an
// empty list `read_remote_sidecar` refuses every signature.
std::vector<RemoteVerifyKey> verify_keys_from_hex(std::string_view hex) {
  auto bytes = artifact_key::decode_key_hex(hex);
  if (!bytes || bytes->size() != 32) return {};
  RemoteVerifyKey key{std::string(kAnchorKeyId), {}};
  std::copy(bytes->begin(), bytes->end(), key.public_key.begin());
  return {std::move(key)};
}

std::vector<RemoteVerifyKey> remote_config_verify_key() {
  return verify_keys_from_hex(embedded::kRemoteConfigAnchorHex);
}

// ---- files -------------------------------------------------------------------------------------

fs::path remote_sig_path(const fs::path& config_dir, std::string_view profile_id) {
  // Signing, verification, the digest and `forget_profile` all take the sidecar's place from here.
  // The id goes into the file name as it stands.
  return config_dir / "profiles" / (std::string(profile_id) + ".remote.sig");
}

fs::path remote_enabled_path(const fs::path& config_dir, std::string_view profile_id) {
  return config_dir / "profiles" / (std::string(profile_id) + ".remote.enabled");
}

// One record serves the whole installation, with a sequence for each profile in it, so signing for
// one profile rewrites the file that holds the others' sequences.
fs::path remote_install_path(const fs::path& config_dir) { return config_dir / "profiles" / ".remote-install.json"; }

// Has three outcomes: a record, an empty optional when the file does not exist, and an error when
// it is unreadable or malformed. Callers depend on the difference: if a damaged record passed as
// absent, signing would begin again with a new id and sequence 1.
std::expected<std::optional<RemoteInstallRecord>, IoError> read_remote_install(const fs::path& config_dir) {
  using Found = std::optional<RemoteInstallRecord>;
  auto bytes = common::read_whole_file(remote_install_path(config_dir));
  if (!bytes) {
    if (bytes.error().code == std::errc::no_such_file_or_directory) return Found{};
    return std::unexpected(bytes.error());
  }
  const auto invalid = [](std::string why) {
    return std::unexpected(IoError::custom(std::errc::illegal_byte_sequence, std::move(why)));
  };
  auto doc = common::canonical::from_str_strict(*bytes);
  if (!doc || !doc->is_object()) return invalid("not a JSON object");
  RemoteInstallRecord record;
  for (const auto& kv : doc->get_object()) {
    if (kv.key() == "install_id") {
      if (!kv.value().is_string() || !is_install_id(kv.value().get_string()))
        return invalid("install_id is not 32 lower-case hex digits");
      record.install_id = std::string(kv.value().get_string());
    } else if (kv.key() == "sequences") {
      if (!kv.value().is_object()) return invalid("sequences is not an object");
      for (const auto& e : kv.value().get_object()) {
        const auto& v = e.value();
        // Boost.JSON keeps a whole number as signed when it fits and as unsigned above that, so
        // both forms are accepted. A negative or fractional value makes the whole record invalid.
        if (v.is_uint64()) record.sequences[std::string(e.key())] = v.get_uint64();
        else if (v.is_int64() && v.get_int64() >= 0)
          record.sequences[std::string(e.key())] = static_cast<std::uint64_t>(v.get_int64());
        else return invalid("a sequence is not a whole number");
      }
    } else {
      // Unknown members are refused rather than dropped, since the next write would lose them
      // without notice.
      return invalid("unknown member `" + std::string(kv.key()) + "`");
    }
  }
  // Only the id is required; a record without `sequences` is read as one in which nothing has been
  // signed yet.
  if (record.install_id.empty()) return invalid("missing field `install_id`");
  return Found{std::move(record)};
}

// Makes the profile's existing list stale without signing a new one, by raising the recorded
// sequence above the one in its sidecar. With no record, or no sequence for this profile, there is
// nothing to outdate and the call succeeds without writing.
std::expected<void, IoError> supersede_signed_lists(const fs::path& config_dir, std::string_view profile_id) {
  auto existing = read_remote_install(config_dir);
  if (!existing) return std::unexpected(existing.error());
  if (!*existing) return {};
  RemoteInstallRecord record = **existing;
  auto it = record.sequences.find(std::string(profile_id));
  if (it == record.sequences.end()) return {};
  std::uint64_t next = 1;
  // The highest sequence of any profile counts: with a at 3 and b at 5, superseding a records 6,
  // and a sidecar carrying 3 is then refused.
  for (const auto& [id, seq] : record.sequences) next = std::max(next, seq + 1);
  it->second = next;
  return atomic_file::write_atomic(remote_install_path(config_dir), install_record_text(record));
}

// Cleans up as far as it can: errors are ignored, and a step that fails does not keep the later
// ones from being tried.
void forget_profile(const fs::path& config_dir, std::string_view profile_id) {
  std::error_code ec;
  // The marker goes first, so an interruption after this step leaves the profile not enabled.
  fs::remove(remote_enabled_path(config_dir, profile_id), ec);
  fs::remove(remote_sig_path(config_dir, profile_id), ec);
  // A profile created again under the id is served none of its lists.
  (void)supersede_signed_lists(config_dir, profile_id);
  // Its proposals waiting for the phone: none may run for a profile that is gone.
  std::vector<std::string> ids;
  // The constructor sets `ec` anew, so an error from the removals above does not carry over. A
  // missing directory sets it and the loop body never runs.
  for (fs::directory_iterator it(propose::remote_pending_dir(config_dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test drops a file called just ".json", whose id would be empty.
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    const std::string id = name.substr(0, name.size() - 5);
    if (auto record = propose::find_remote_proposal(config_dir, id); record && *record &&
                                                                     (*record)->profile_id == profile_id)
      ids.push_back(id);
  }
  // Retired only after the walk, because changing a directory while iterating over it leaves
  // unspecified which entries are still seen.
  for (const auto& id : ids) propose::retire_decided_proposal(config_dir, id);
}

// ---- the canonical form and the sidecar -----------------------------------------------------

std::string canonical_remote_config(std::string_view profile_id, const RemoteConfig& config) {
  // Builds the text by hand with a fixed member order and no white space. These bytes are what
  // gets signed: a change to the order, the names or the escaping makes existing signatures fail.
  std::string out = "{\"profile_id\":";
  common::canonical::append_json_string(out, profile_id);
  out += ",\"schema\":" + std::to_string(config.schema);
  out += ",\"port\":" + std::to_string(config.port);
  out += ",\"issuer\":";
  common::canonical::append_json_string(out, config.issuer);
  out += ",\"audience\":";
  common::canonical::append_json_string(out, config.audience);
  // Subjects are a set: order and repeats in the profile do not reach the text.
  std::vector<std::string> subjects = config.subjects;
  std::sort(subjects.begin(), subjects.end());
  subjects.erase(std::unique(subjects.begin(), subjects.end()), subjects.end());
  out += ",\"subjects\":[";
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    if (i) out += ',';
    common::canonical::append_json_string(out, subjects[i]);
  }
  out += "],\"expose\":[";
  bool first = true;
  for (const ExposeEntry* e : sorted_entries(config.expose)) {
    if (!first) out += ',';
    first = false;
    out += "{\"tool\":";
    common::canonical::append_json_string(out, e->tool);
    out += ",\"artifact_digest\":";
    common::canonical::append_json_string(out, e->artifact_digest);
    out += ",\"schema_digest\":";
    common::canonical::append_json_string(out, e->schema_digest);
    out += ",\"constrain\":{";
    // An absent table and an empty one both give "{}", so the text cannot tell them apart;
    // `verify_remote_policy` turns the empty one into an absent one as well.
    if (e->constrain) {
      bool first_pin = true;
      for (const auto& [key, value] : *e->constrain) {  // std::map: byte-wise key order
        if (!first_pin) out += ',';
        first_pin = false;
        common::canonical::append_json_string(out, key);
        out += ':';
        append_constraint(out, value);
      }
    }
    out += "},\"mode\":";
    common::canonical::append_json_string(out, profile::to_string(e->mode));
    out += '}';
  }
  out += "]}";
  return out;
}

std::string canonical_remote_config(std::string_view profile_id, const RemoteConfig& config,
                                    const RemoteBinding& binding) {
  // Reopens the unbound text and adds two members: a text ending in "]}" goes on as
  // "],"install_id":"…","sequence":7}". This is the form that is signed, while the unbound form
  // feeds `effective_policy_digest`.
  std::string out = canonical_remote_config(profile_id, config);
  out.pop_back();  // the closing brace
  out += ",\"install_id\":";
  common::canonical::append_json_string(out, binding.install_id);
  out += ",\"sequence\":" + std::to_string(binding.sequence) + "}";
  return out;
}

std::expected<RemoteBinding, std::string> sidecar_binding(std::string_view sidecar_bytes) {
  // Reads the binding before any signature has been checked. The values count only once
  // `read_remote_sidecar` has accepted a text containing them: an edited id or sequence changes
  // that text, and the signature no longer fits.
  auto doc = common::canonical::from_str_strict(sidecar_bytes);
  if (!doc || !doc->is_object()) return std::unexpected(std::string("the sidecar is not a JSON object"));
  const auto& o = doc->get_object();
  const auto* id = o.if_contains("install_id");
  const auto* seq = o.if_contains("sequence");
  if (id == nullptr || seq == nullptr)
    return std::unexpected(std::string(
        "the signature binds no installation and sequence (signed by an earlier version): sign the list again"));
  if (!id->is_string() || !is_install_id(id->get_string()))
    return std::unexpected(std::string("the sidecar's install_id is not 32 lower-case hex digits"));
  RemoteBinding b;
  b.install_id = std::string(id->get_string());
  // As in the installation record, a whole number may arrive in signed or unsigned form.
  if (seq->is_uint64()) b.sequence = seq->get_uint64();
  else if (seq->is_int64() && seq->get_int64() >= 0) b.sequence = static_cast<std::uint64_t>(seq->get_int64());
  else return std::unexpected(std::string("the sidecar's sequence is not a whole number"));
  return b;
}

std::expected<std::string, std::string> read_remote_sidecar(const std::vector<RemoteVerifyKey>& keys,
                                                            std::string_view signed_bytes,
                                                            std::string_view sidecar_bytes) {
  // Duplicate keys are kept so that the loop below can see a second `sig` and refuse it, instead
  // of one of the two being picked silently.
  auto doc = common::record::parse_json(sidecar_bytes, common::record::DuplicateKeys::Keep);
  if (!doc) return std::unexpected("the sidecar is not JSON: " + doc.error().text());
  if (doc->kind != common::record::Node::Kind::Table)
    return std::unexpected("invalid type: " + doc->unexpected() + ", expected struct RemoteSidecar");
  const common::record::Node* sig = nullptr;
  for (const auto& [key, value] : doc->members) {
    if (key != "sig") continue;
    if (sig != nullptr) return std::unexpected(std::string("duplicate field `sig`"));
    sig = &value;
  }
  if (sig == nullptr) return std::unexpected(std::string("missing field `sig`"));
  if (sig->kind != common::record::Node::Kind::String)
    return std::unexpected("invalid type: " + sig->unexpected() + ", expected a string");
  const auto bytes = artifact_key::decode_key_hex(sig->s);  // trims, either case, even length
  if (!bytes || bytes->size() != 64) return std::unexpected(std::string("the signature is not 64 hex-encoded bytes"));
  // The keys are tried in turn and the sidecar's own `kid` is not consulted; the id returned
  // belongs to the key that verified.
  for (const auto& key : keys)
    if (ed25519_verify(key, signed_bytes, *bytes)) return key.kid;
  return std::unexpected(std::string("no trusted anchor verifies the signature"));
}

std::expected<std::string, IoError> sign_remote_config(const fs::path& config_dir, std::string_view profile_id,
                                                       const RemoteConfig& config, const RemoteSigningKey& key) {
  // The installation's next sequence, recorded for the profile before the
  // list is signed: a kill between the two leaves the old list refused as
  // superseded, never a new list accepted beside an old one.
  auto existing = read_remote_install(config_dir);
  // Only an absent record may start a new one. An unreadable record stops the signing, since
  // replacing it would lose the installation id and the other profiles' sequences.
  if (!existing)
    return std::unexpected(IoError::custom(std::errc::invalid_argument,
                                           "the installation record " + remote_install_path(config_dir).string() +
                                               " cannot be read (" + existing.error().text() +
                                               "); nothing was signed"));
  RemoteInstallRecord record = existing->value_or(RemoteInstallRecord{});
  // A record that was read always has an id, so an empty one means that this is the first signing
  // here. Sixteen random bytes become the 32 hex digits that `is_install_id` asks for.
  if (record.install_id.empty()) {
    unsigned char bytes[16];
    if (auto filled = common::fill_random(bytes, sizeof bytes); !filled) return std::unexpected(filled.error());
    record.install_id = artifact_key::encode_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  }
  std::uint64_t next = 1;
  // One above the highest sequence of any profile: with a at 4 and b at 7, signing a takes 8. An
  // empty record starts at 1.
  for (const auto& [id, seq] : record.sequences) next = std::max(next, seq + 1);
  record.sequences[std::string(profile_id)] = next;
  if (auto w = atomic_file::write_atomic(remote_install_path(config_dir), install_record_text(record)); !w)
    return std::unexpected(w.error());
  const RemoteBinding binding{record.install_id, next};

  // This text is not stored anywhere; the verifier rebuilds it from the profile, so a later edit
  // that changes the canonical text makes the signature fail.
  const std::string canonical = canonical_remote_config(profile_id, config, binding);
  auto sig = ed25519_sign(key.seed(), canonical);
  if (!sig) return std::unexpected(IoError::custom(std::errc::invalid_argument, "Ed25519 signing failed"));
  // The id and the sequence are repeated in the sidecar because the verifier needs them to rebuild
  // the signed text. The `kid` is not part of that text.
  std::string sidecar = "{\"kid\":";
  common::canonical::append_json_string(sidecar, key.kid());
  sidecar += ",\"install_id\":";
  common::canonical::append_json_string(sidecar, binding.install_id);
  sidecar += ",\"sequence\":" + std::to_string(binding.sequence);
  sidecar += ",\"sig\":\"" + artifact_key::encode_hex(*sig) + "\"}";
  const fs::path path = remote_sig_path(config_dir, profile_id);
  // If this write fails, the recorded sequence stays raised and the next signing goes one higher.
  // Gaps do no harm, since sequences are only compared by size.
  if (auto w = atomic_file::write_atomic(path, sidecar); !w) return std::unexpected(w.error());
  return key.kid();
}

// ---- the effective policy ---------------------------------------------------------------------

std::expected<std::shared_ptr<const RemotePolicy>, RemoteVerifyError> verify_remote_policy(
    const fs::path& config_dir, std::string_view profile_id, const RemoteConfig& config,
    const std::vector<RemoteVerifyKey>& keys) {
  using K = RemoteVerifyError::Kind;
  // The signature is checked before the installation record, so the later comparisons use an id
  // and a sequence that the signature covers. The policy is built only after the last check, so a
  // refusal returns no partial policy.
  const auto sidecar = read_whole(remote_sig_path(config_dir, profile_id));
  if (!sidecar) return std::unexpected(RemoteVerifyError{K::Unsigned, "no readable sidecar"});
  const auto binding = sidecar_binding(*sidecar);
  if (!binding) return std::unexpected(RemoteVerifyError{K::BadSignature, binding.error()});
  if (auto kid = read_remote_sidecar(keys, canonical_remote_config(profile_id, config, *binding), *sidecar); !kid)
    return std::unexpected(RemoteVerifyError{K::BadSignature, kid.error()});
  // Signed, and by this installation, no earlier than its profile's last list.
  const auto record = read_remote_install(config_dir);
  // A record that cannot be read refuses the list, because without it neither the installation nor
  // the list's age can be checked.
  if (!record)
    return std::unexpected(RemoteVerifyError{K::OtherInstallation, "the installation record cannot be read (" +
                                                                       record.error().text() + ")"});
  if (!*record || (*record)->install_id != binding->install_id)
    return std::unexpected(RemoteVerifyError{K::OtherInstallation, "the list was signed by another installation"});
  // Equality is the normal case: signing writes the same number to the record and the sidecar.
  // Once the record has moved on to 8, a list carrying 7 is refused.
  if (const auto it = (*record)->sequences.find(std::string(profile_id));
      it != (*record)->sequences.end() && binding->sequence < it->second)
    return std::unexpected(RemoteVerifyError{
        K::Superseded, "the list is older than the last one signed for this profile (sequence " +
                           std::to_string(binding->sequence) + " < " + std::to_string(it->second) + ")"});

  auto policy = std::make_shared<RemotePolicy>();
  policy->profile_id = std::string(profile_id);
  policy->sequence = binding->sequence;
  policy->issuer = config.issuer;
  policy->audience = config.audience;
  policy->subjects.insert(config.subjects.begin(), config.subjects.end());
  // The bound identity's subjects are added to the signed ones. They are outside the signed text,
  // so they can change while the signature stays valid; the policy watch compares them separately.
  for (auto& sub : identity::subjects_for_profile(config_dir, profile_id, config.issuer))
    policy->subjects.insert(std::move(sub));
  for (const ExposeEntry* e : sorted_entries(config.expose)) {
    ExposeEntry kept = *e;
    // After this, a present `constrain` always holds at least one pin, so readers of the policy
    // have a single form of "no constraint" to test.
    if (kept.constrain && kept.constrain->empty()) kept.constrain.reset();
    // When a tool is listed twice, the later entry in file order replaces the earlier one, because
    // the sort is stable.
    policy->exposure.insert_or_assign(kept.tool, std::move(kept));
  }
  return std::shared_ptr<const RemotePolicy>(std::move(policy));
}

// ---- start refusals -----------------------------------------------------------------------------

std::string_view RemoteStartError::class_name() const {
  switch (kind) {
    case Kind::ProfileUnavailable: return "profile_unavailable";
    case Kind::NoRemoteBlock: return "no_remote_block";
    case Kind::SchemaMismatch: return "schema_mismatch";
    case Kind::AudienceEmpty: return "audience_empty";
    case Kind::AudienceDuplicate: return "audience_duplicate";
    case Kind::IssuerNotHttps: return "issuer_not_https";
    case Kind::PortInvalid: return "port_invalid";
    case Kind::PortCollision: return "port_collision";
    case Kind::NotSigned: return "not_signed";
    case Kind::ExposureUnconstrained: return "exposure_unconstrained";
    case Kind::ExposureSchemaOpen: return "exposure_schema_open";
    case Kind::NotEnabled: return "remote_not_enabled";
  }
  // Reached only if `kind` holds a value outside the enumeration; the switch names each
  // enumerator.
  return "profile_unavailable";
}

// What `e.value` holds depends on the kind: the resolver's error text, the other profile's id, a
// phrase naming the colliding port, or the tool's name. The other kinds leave it unused.
std::string start_error_text(const RemoteStartError& e) {
  using K = RemoteStartError::Kind;
  switch (e.kind) {
    case K::ProfileUnavailable: return "cannot start the remote tunnel: " + e.value;
    case K::NoRemoteBlock:
      return "this profile has no [remote] block — it is local-only. Add a [remote] block and enable the tunnel with "
             "`" + program_command("transport tunnel enable --profile <id>") + "`.";
    case K::SchemaMismatch:
      return "the [remote] block declares schema " + std::to_string(e.schema) +
             ", but this host understands schema 1 — upgrade Quillmere or fix the profile.";
    case K::AudienceEmpty:
      return "the [remote] audience is unset/empty — a remote tunnel has no skip path for the audience (RFC 8707). "
             "Set a unique audience and re-run the enable ceremony.";
    case K::AudienceDuplicate:
      return "the [remote] audience duplicates profile " + e.value +
             "'s — audiences must be install-wide unique so a sibling profile's token can never be replayed here.";
    case K::IssuerNotHttps:
      return "the [remote] issuer must be an https:// URL (OIDC discovery is HTTPS-only).";
    case K::PortInvalid: return "the [remote] port is invalid (must be 1..=65535).";
    case K::PortCollision: return "the [remote] port collides with " + e.value + " — each listener binds a distinct port.";
    case K::NotSigned:
      return "the [remote] block is not signed by a trusted anchor, so it reads as empty = deny — there is nothing to "
             "serve. Canonical-config verification is not active on this build; remote tunnel enablement is "
             "unavailable (R5b inc-2).";
    case K::ExposureUnconstrained:
      return "the exposure entry for " + e.value +
             " has no `constrain` selector — every remote exposure MUST pin a canonical tenant selector "
             "(exact-equality/enumerated). An unconstrained READ would match every call. Add a "
             "[remote.expose.constrain] table (e.g. company_id = <id>) and re-run the enable ceremony.";
    case K::ExposureSchemaOpen:
      return "the exposure entry for " + e.value +
             " names a tool whose input schema is not CLOSED (it lacks a top-level `properties` object with "
             "`additionalProperties: false`). A remote exposure requires a closed schema so arguments outside the "
             "pinned fields are refused before dispatch (design §7.3). Expose only tools with a closed input schema.";
    case K::NotEnabled:
      return "the remote tunnel is not enabled for this profile (the enable ceremony has not run) — run `" +
             program_command("transport tunnel enable --profile <id> --confirm") + "`.";
  }
  return {};
}

std::expected<RemoteConfig, RemoteStartError> load_remote_config(const fs::path& config_dir,
                                                                 std::string_view profile_id) {
  // Returns the block as the profile states it. Nothing is verified here, so the caller must still
  // check the signature before serving from it.
  auto p = profile::resolve_profile(std::string(profile_id), config_dir);
  if (!p) return std::unexpected(start_error(RemoteStartError::Kind::ProfileUnavailable, p.error().text()));
  if (!p->remote) return std::unexpected(start_error(RemoteStartError::Kind::NoRemoteBlock));
  return *p->remote;
}

std::optional<std::array<std::uint8_t, 32>> effective_policy_digest(const fs::path& config_dir,
                                                                    std::string_view profile_id) {
  // The result is empty only when the profile does not resolve or has no remote block. Other
  // missing pieces are hashed as marks, so their loss changes the digest instead of removing it.
  auto config = load_remote_config(config_dir, profile_id);
  if (!config) return std::nullopt;
  std::string input = "quillmere-remote-effective-policy-v1";
  // The zero bytes here and around the labels below separate the parts, so that text moving from
  // the end of one to the start of the next cannot easily give the same input.
  input += '\0';
  input += canonical_remote_config(profile_id, *config);
  // The length is given because a view made from the bare literal would end at its leading zero
  // byte and be empty: one zero, three letters and one zero make 5.
  input += std::string_view("\0sig\0", 5);
  // The sidecar goes in as raw bytes, so any edit shows in the digest, even one that would still
  // verify.
  input += read_whole(remote_sig_path(config_dir, profile_id)).value_or("<absent>");
  // The installation record as it bears on this profile: its install id and
  // the profile's last sequence (another profile's signing changes neither).
  input += std::string_view("\0install\0", 9);
  if (auto record = read_remote_install(config_dir); record && *record) {
    input += (*record)->install_id;
    if (auto it = (*record)->sequences.find(std::string(profile_id)); it != (*record)->sequences.end())
      input += ":" + std::to_string(it->second);
  } else {
    // Absent and unreadable get different marks, so a record that becomes unreadable is noticed
    // even where none existed before.
    input += record ? "<absent>" : "<unreadable>";
  }
  input += std::string_view("\0marker\0", 8);
  std::error_code ec;
  (void)fs::status(remote_enabled_path(config_dir, profile_id), ec);
  // Only the marker's presence counts; its contents are not read, and rewriting them leaves the
  // digest as it is.
  input += ec ? '0' : '1';
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  return digest;
}

// Reports the first problem found: the block's own fields, then conflicts with other profiles,
// then the exposure entries. `own_http_port` is empty when there is no such port to compare.
std::expected<void, RemoteStartError> check_ports(const fs::path& config_dir, std::string_view profile_id,
                                                  const RemoteConfig& config,
                                                  std::optional<std::uint16_t> own_http_port) {
  using K = RemoteStartError::Kind;
  if (config.schema != 1) return std::unexpected(RemoteStartError{K::SchemaMismatch, {}, config.schema});
  if (common::trim_unicode_ws(config.audience).empty()) return std::unexpected(start_error(K::AudienceEmpty));
  if (!issuer_is_https(config.issuer)) return std::unexpected(start_error(K::IssuerNotHttps));
  if (config.port == 0) return std::unexpected(start_error(K::PortInvalid));
  if (own_http_port && *own_http_port == config.port)
    return std::unexpected(start_error(K::PortCollision, "this profile's [http] port"));

  if (auto store = profile::ProfileStore::open(config_dir, false)) {
    if (auto ids = store->list()) {
      for (const auto& id : *ids) {
        if (id == profile_id) continue;
        auto other = store->load(id);
        // A profile that does not load is passed over, so another profile's broken file does not
        // stop this one from starting.
        if (!other) continue;
        if (other->http && other->http->port && *other->http->port == config.port)
          return std::unexpected(start_error(K::PortCollision, "profile " + id + "'s [http] port"));
        // The [http] comparison stands before this line because a profile without a remote block
        // can still hold the port.
        if (!other->remote) continue;
        if (other->remote->port == config.port)
          return std::unexpected(start_error(K::PortCollision, "profile " + id + "'s [remote] port"));
        if (other->remote->audience == config.audience)
          return std::unexpected(start_error(K::AudienceDuplicate, id));
      }
    }
  }

  for (const auto& e : config.expose) {
    // An absent table and an empty one are refused alike, since neither pins anything.
    if (!e.constrain || e.constrain->empty()) return std::unexpected(start_error(K::ExposureUnconstrained, e.tool));
    // A tool that is not found is let through at this point; `refused_exposure` is what reports
    // tools that nothing provides.
    if (auto schema = find_tool_schema(config_dir, e.tool); schema && !is_closed_schema(*schema))
      return std::unexpected(start_error(K::ExposureSchemaOpen, e.tool));
  }
  return {};
}

// Closed means that `properties` is an object and `additionalProperties` is exactly false. Left
// out, it does not count, since JSON Schema then allows extra members, and neither does a schema
// object in its place.
bool is_closed_schema(const json::value& schema) {
  const auto* o = schema.if_object();
  if (o == nullptr) return false;
  const auto* props = o->if_contains("properties");
  if (props == nullptr || !props->is_object()) return false;
  const auto* extra = o->if_contains("additionalProperties");
  return extra != nullptr && extra->is_bool() && !extra->get_bool();
}

// ---- the publish plan -----------------------------------------------------------------------------

std::string schema_digest(const json::value& schema) {
  // Keys are sorted and white space is dropped before hashing, so {"b":1,"a":2} and {"a":2,"b":1}
  // have the same digest and a manifest that is only reformatted keeps its pins.
  return "sha256:" + common::canonical::sha256_hex(common::to_sorted_compact_json(schema));
}

std::string artifact_pin(std::string_view manifest_sha256) { return normalized_digest(manifest_sha256); }

std::optional<std::string> exposure_pin_mismatch(const ExposeEntry& entry, std::string_view artifact_digest,
                                                 const json::value& input_schema) {
  // An empty `artifact_digest` stands for a built-in tool, which has no plugin artifact; only its
  // schema is compared. Both sides are normalized, so the prefix and letter case cannot cause a
  // mismatch.
  if (!artifact_digest.empty() && normalized_digest(entry.artifact_digest) != normalized_digest(artifact_digest))
    return "the installed plugin's artifact is not the one this entry was signed for";
  if (normalized_digest(entry.schema_digest) != schema_digest(input_schema))
    return "the tool's input schema is not the one this entry was signed for";
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> refused_exposure(const fs::path& config_dir,
                                                                   const profile::Profile& profile,
                                                                   const std::map<std::string, ExposeEntry>& exposure) {
  // Collects every refused tool with its reason instead of stopping at the first. An empty result
  // means that each exposed tool is present and matches its pins.
  std::vector<std::pair<std::string, std::string>> refused;
  if (exposure.empty()) return refused;
  // The tools the serving context would load: the host's own, then each
  // loadable plugin of the profile in store order, a name taken by the first.
  struct Installed {
    std::string artifact;  // empty for a built-in tool
    json::value schema;
  };
  std::map<std::string, Installed> installed;
  // Built-in tools go in first. `emplace` never replaces an entry, so a plugin tool of the same
  // name cannot take their place.
  for (const auto& [name, spec] : context::registry::with_builtins())
    installed.emplace(name, Installed{{}, spec.input_schema});
  const auto keys = artifact_key::trusted_artifact_keys();
  const auto recall_state = plugins::store::recall::load_config_recall_state(config_dir);
  for (const auto& candidate : plugins::store::select_loadable(config_dir / "store", keys, recall_state.blocks)) {
    // An empty plugin list in the profile means no restriction, not that no plugin is admitted.
    if (!profile.plugins.empty() &&
        std::find(profile.plugins.begin(), profile.plugins.end(), candidate.plugin_id) == profile.plugins.end())
      continue;
    auto manifest = plugins::store::verify_signed_manifest(candidate.version_dir, keys);
    // A plugin whose manifest does not verify contributes no tools; an entry that depends on it is
    // then refused as not provided.
    if (!manifest) continue;
    for (const auto& tool : manifest->tools) {
      if (!exposure.contains(tool.name) || !profile::profile_allows_tool(profile, candidate.plugin_id, tool.name))
        continue;
      // If an earlier plugin has the name already, this one is ignored, and the entry is compared
      // with the earlier artifact even when this one would match.
      installed.emplace(tool.name, Installed{artifact_pin(manifest->artifact.sha256), tool.input_schema});
    }
  }
  for (const auto& [tool, entry] : exposure) {
    const auto it = installed.find(tool);
    if (it == installed.end()) {
      refused.emplace_back(tool, "no loadable plugin of the profile provides this tool");
    } else if (auto why = exposure_pin_mismatch(entry, it->second.artifact, it->second.schema)) {
      refused.emplace_back(tool, *why);
    }
  }
  return refused;
}

std::expected<PublishPlan, std::string> evaluate_exposure(const fs::path& config_dir, std::string_view profile_id,
                                                          std::int64_t company_id) {
  // Works out the entries that could be signed for this profile, with a reason for each tool left
  // out. It only reads: writing the profile and signing are left to the caller.
  auto p = profile::resolve_profile(std::string(profile_id), config_dir);
  if (!p) return std::unexpected("cannot resolve profile " + std::string(profile_id) + ": " + p.error().text());

  // Only the mode is carried over from the existing entries, so a tool marked "propose" stays so.
  // Digests and pins are worked out anew from what is installed.
  std::map<std::string, ExposeMode> current;
  if (p->remote)
    for (const auto& e : p->remote->expose) current.insert_or_assign(e.tool, e.mode);

  const auto keys = artifact_key::trusted_artifact_keys();
  const fs::path store_dir = config_dir / "store";
  const auto recall_state = plugins::store::recall::load_config_recall_state(config_dir);
  PublishPlan plan;
  std::set<std::string> taken;
  for (const auto& candidate : plugins::store::select_loadable(store_dir, keys, recall_state.blocks)) {
    if (!p->plugins.empty() &&
        std::find(p->plugins.begin(), p->plugins.end(), candidate.plugin_id) == p->plugins.end())
      continue;
    auto manifest = plugins::store::verify_signed_manifest(candidate.version_dir, keys);
    if (!manifest) {
      plan.skipped.emplace_back("plugin:" + candidate.plugin_id, "manifest verify failed");
      continue;
    }
    std::string_view digest = common::trim_unicode_ws(manifest->artifact.sha256);
    // The prefix is removed and added again so that "sha256:ab12" and "ab12" both give
    // "sha256:ab12", never a doubled prefix.
    if (digest.starts_with("sha256:")) digest.remove_prefix(7);
    const std::string artifact_digest = "sha256:" + std::string(digest);

    for (const auto& tool : manifest->tools) {
      // A name is claimed only when an entry is accepted, so a tool skipped in one plugin can
      // still come from a later one.
      if (taken.contains(tool.name)) continue;
      if (!profile::profile_allows_tool(*p, candidate.plugin_id, tool.name)) {
        plan.skipped.emplace_back(tool.name, "not admitted by profile tool allowlist");
        continue;
      }
      const auto it = current.find(tool.name);
      const ExposeMode mode = it == current.end() ? ExposeMode::read : it->second;
      // A tool without an entry counts as "read", so one of a higher risk class is skipped until
      // its entry in the profile says "propose".
      if (mode == ExposeMode::read && tool.risk_class != plugins::store::RiskClass::Read) {
        plan.skipped.emplace_back(tool.name, "risk_class=" + std::string(plugins::store::risk_class_display(tool.risk_class)) +
                                                 " (remote is READ-only unless explicitly marked mode=\"propose\" and "
                                                 "re-signed)");
        continue;
      }
      if (!is_closed_schema(tool.input_schema)) {
        plan.skipped.emplace_back(tool.name, "input schema is not closed (need properties + additionalProperties:false)");
        continue;
      }
      // The unchecked access cannot throw: `is_closed_schema` has just shown that the schema and
      // its `properties` are objects.
      const auto& props = tool.input_schema.as_object().at("properties").as_object();
      std::map<std::string, ConstraintValue> pin;
      // `company_id` is preferred: for company 42 the pin is {"company_id": 42}. Otherwise
      // `response_format` is limited to the two listed values. A tool with neither is skipped,
      // because an entry without a pin would be refused by `check_ports`.
      if (props.contains("company_id")) {
        pin.emplace("company_id", ConstraintValue{company_id});
      } else if (props.contains("response_format")) {
        pin.emplace("response_format", ConstraintValue{std::vector<std::string>{"markdown", "json"}});
      } else {
        plan.skipped.emplace_back(tool.name, "no company_id or response_format property to pin as constrain");
        continue;
      }
      taken.insert(tool.name);
      plan.entries.push_back(ExposeEntry{tool.name, artifact_digest, schema_digest(tool.input_schema), std::move(pin),
                                         mode});
    }
  }
  // Sorted by name as in the canonical text, so the plan's order does not depend on the order of
  // plugins in the store. Names are unique here because of `taken`.
  std::stable_sort(plan.entries.begin(), plan.entries.end(),
                   [](const ExposeEntry& a, const ExposeEntry& b) { return a.tool < b.tool; });
  // Filled after the sort, so that `tools` and `entries` run in the same order.
  for (const auto& e : plan.entries) plan.tools.push_back(e.tool);
  return plan;
}

}  // namespace quillmere::host::tunnel

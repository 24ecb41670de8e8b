/*
 * Checks Ed25519 signatures on manifests against a set of trusted public keys. verify_sidecar
 * pulls the signature text out of a small JSON document, decodes it from hexadecimal and tries the
 * keys in turn; the first that verifies decides the answer, either its id or a refusal when that
 * id is revoked. Each check goes through a process-wide, mutex-guarded cache of verdicts before
 * OpenSSL is asked. The built-in keys pass through the same hexadecimal decoder as the signatures,
 * and a bad one stops the process.
 */
#include "host/artifact_key.hpp"

#include <openssl/evp.h>

#include <boost/json/basic_parser_impl.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/canonical.hpp"
#include "common/text.hpp"
#include "host/artifact_keys_embedded.hpp"

namespace quillmere::host::artifact_key {

namespace {

namespace json = boost::json;

// SAX handler that reads a signature sidecar: either an object holding `sig`
// exactly once as a string (other members are skipped whatever they hold) or
// an array of exactly one string. Any other shape stops the parse.
struct SidecarHandler {
  // basic_parser enforces these limits; the largest size_t in effect turns them off. Nesting is
  // bounded separately, by max_depth in read_sidecar_sig.
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  enum class Root { None, Object, Array };
  Root root = Root::None;
  std::size_t depth = 0;  // open containers
  std::string key;        // top-level member name being read
  // Set by on_key for `sig` and cleared by the value that follows, so only that one value is
  // captured.
  bool next_is_sig = false;
  // A long string may arrive in several parts; this makes begin_value run for the first part only,
  // so an array element is not counted twice.
  bool in_string = false;
  bool capturing = false;
  std::size_t sig_members = 0;
  std::size_t elements = 0;
  std::string sig;

  static bool fail(json::error_code& ec) {
    ec = json::error::syntax;
    return false;
  }

  // Called once at the start of every value.
  bool begin_value(bool is_string, bool is_container, json::error_code& ec) {
    // `depth` is that of the enclosing container: 0 means the root, which must be an object or
    // array, and values deeper than 1 are ignored.
    if (depth == 0) return is_container || fail(ec);
    if (depth != 1) return true;
    if (root == Root::Array) {
      // Fails on a second element even if it is a string, and on a first one that is not.
      if (++elements > 1 || !is_string) return fail(ec);
      capturing = true;
    } else if (next_is_sig) {
      next_is_sig = false;
      if (!is_string) return fail(ec);
      capturing = true;
    }
    return true;
  }

  bool on_document_begin(json::error_code&) { return true; }
  // Catches what no single value could: an object without `sig`, or an empty array.
  bool on_document_end(json::error_code& ec) {
    if (root == Root::Object && sig_members == 1) return true;
    if (root == Root::Array && elements == 1) return true;
    return fail(ec);
  }
  bool on_array_begin(json::error_code& ec) {
    if (depth == 0) root = Root::Array;
    // Runs before depth is raised, so the array is judged as a value of its parent. In
    // `{"sig":["x"]}` it sees depth 1 with next_is_sig set and a value that is no string, and
    // fails.
    if (!begin_value(false, true, ec)) return false;
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth;
    return true;
  }
  bool on_object_begin(json::error_code& ec) {
    if (depth == 0) root = Root::Object;
    if (!begin_value(false, true, ec)) return false;
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth;
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
    if (!in_string) {
      in_string = true;
      if (!begin_value(true, false, ec)) return false;
    }
    if (capturing) sig.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t n, json::error_code& ec) {
    // The final part, or the whole of a short string, takes the same path as the earlier parts;
    // the flags are then reset for the next string.
    if (!on_string_part(s, n, ec)) return false;
    in_string = false;
    capturing = false;
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    // Keys of nested objects are not collected, so a `sig` deeper down neither counts nor clashes.
    if (depth == 1) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t n, json::error_code& ec) {
    if (depth != 1) return true;
    on_key_part(s, n, ec);
    if (key == "sig") {
      // A repeated `sig` is refused rather than letting the first or last one win.
      if (++sig_members > 1) return fail(ec);
      next_is_sig = true;
    }
    key.clear();
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code& ec) { return begin_value(false, false, ec); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return begin_value(false, false, ec); }
  bool on_double(double, json::string_view, json::error_code& ec) { return begin_value(false, false, ec); }
  bool on_bool(bool, json::error_code& ec) { return begin_value(false, false, ec); }
  bool on_null(json::error_code& ec) { return begin_value(false, false, ec); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

// The `sig` text of a sidecar, or nothing when the document is not a sidecar.
std::optional<std::string> read_sidecar_sig(std::string_view text) {
  json::parse_options opts;
  opts.max_depth = 128;
  json::basic_parser<SidecarHandler> parser(opts);
  json::error_code ec;
  // `false` tells the parser that no more input follows. The parse can finish before the text
  // does, so the number of bytes used is compared as well, and anything left after the document is
  // refused.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || !parser.done() || used != text.size()) return std::nullopt;
  return std::move(parser.handler().sig);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


const char* variant_name(EmbeddedKeyError::Kind kind) {
  return kind == EmbeddedKeyError::Kind::InvalidHex ? "InvalidHex" : "InvalidKey";
}

void push_or_abort(std::vector<TrustedKey>& keys, std::string key_id, std::string_view hex, const char* message) {
  // push_embedded_key reports a bad key as an error value; for the built-in keys that becomes an
  // abort with the message on standard error.
  if (auto r = push_embedded_key(keys, std::move(key_id), hex); !r) {
    // A broken embedded key is a broken build; nothing sensible can continue.
    std::fprintf(stderr, "%s: %s\n", message, variant_name(r.error().kind));
    std::abort();
  }
}

}  // namespace

std::string SignatureError::text() const {
  switch (kind) {
    case Kind::Malformed:
      return "manifest signature sidecar is malformed";
    case Kind::NoTrustedKey:
      return "no trusted artifact key verifies this manifest signature";
    case Kind::Revoked:
      return "manifest is signed by revoked key id '" + key_id + "'; refusing to load";
  }
  return {};
}

std::string EmbeddedKeyError::text() const {
  return kind == Kind::InvalidHex ? "embedded artifact key is not an even number of hexadecimal digits"
                                  : "embedded artifact key does not decode to 32 bytes";
}

// The order of the pushes is the order in which verify_sidecar tries the keys. Each id is also
// entered as first-party, which is_first_party_key looks up; the id strings have to match exactly.
TrustedArtifactKeys trusted_artifact_keys() {
  TrustedArtifactKeys set;
  push_or_abort(set.keys, "qlm-artifact-1", embedded::kQlmArtifactKeyHex,
                "embedded QLM artifact key is valid 32-byte hex");
  set.first_party_key_ids.insert("qlm-artifact-1");
  push_or_abort(set.keys, "staging-artifact-1", embedded::kStagingArtifactKeyHex,
                "embedded staging artifact key is valid 32-byte hex");
  set.first_party_key_ids.insert("staging-artifact-1");
  return set;
}

std::expected<std::string, SignatureError> verify_sidecar(const TrustedArtifactKeys& keys, std::string_view signed_bytes,
                                                          std::string_view sidecar_text) {
  const SignatureError malformed{SignatureError::Kind::Malformed, {}};
  const auto sig_text = read_sidecar_sig(sidecar_text);
  if (!sig_text) return std::unexpected(malformed);
  const auto sig = decode_key_hex(*sig_text);
  // An Ed25519 signature is 64 bytes, so the sidecar must carry 128 hexadecimal digits, not
  // counting whitespace around them.
  if (!sig || sig->size() != 64) return std::unexpected(malformed);
  for (const auto& key : keys.keys) {
    if (!ed25519_verifies(key, signed_bytes, *sig)) continue;
    // Revocation is looked at only after the signature has verified, so this error names the key
    // that really signed. The loop ends here, and later keys are not tried.
    if (keys.revoked_key_ids.contains(key.key_id))
      return std::unexpected(SignatureError{SignatureError::Kind::Revoked, key.key_id});
    return key.key_id;
  }
  // Also the answer when the key set is empty.
  return std::unexpected(SignatureError{SignatureError::Kind::NoTrustedKey, {}});
}

namespace {

bool ed25519_check(const TrustedKey& key, std::string_view message, const std::vector<std::uint8_t>& sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key.data(), key.public_key.size()),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 hashes internally, so no digest is named; OpenSSL requires a null digest type for it
  // and the one-shot verify call below.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL answers 1 for a match and 0 or a negative number otherwise, so the result is compared
  // with 1 and not just tested for being nonzero.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Verdicts already reached in this process. A verdict depends on the key,
// the signature and the message alone, so one is kept under those (the
// message by its SHA-256) and a command that checks the same manifests for
// every profile verifies each once. Bounded: past kVerdictsMax entries the
// oldest half is dropped.
class VerdictCache {
 public:
  static constexpr std::size_t kVerdictsMax = 4096;

  std::optional<bool> find(const std::string& key) {
    std::lock_guard lock(mu_);
    const auto it = verdicts_.find(key);
    if (it == verdicts_.end()) return std::nullopt;
    return it->second;
  }

  void put(std::string key, bool verdict) {
    std::lock_guard lock(mu_);
    // Two threads can miss on the same key and both compute it. Ignoring the second put keeps one
    // entry in order_ for each entry in the map, which the eviction below depends on.
    if (verdicts_.contains(key)) return;
    // With 4096 entries held, the first 2048 in insertion order go from both containers, and the
    // new one makes 2049. A lookup does not move an entry, so age counts and not use.
    if (order_.size() >= kVerdictsMax) {
      const std::size_t drop = order_.size() / 2;
      for (std::size_t k = 0; k < drop; ++k) verdicts_.erase(order_[k]);
      order_.erase(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    // The key is copied here first, because the next line moves it away.
    order_.push_back(key);
    verdicts_.emplace(std::move(key), verdict);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, bool> verdicts_;
  std::vector<std::string> order_;
};

VerdictCache& verdict_cache() {
  // A function-local static is built on first use, and C++ makes that safe when several threads
  // arrive together.
  static VerdictCache cache;
  return cache;
}

}  // namespace

bool ed25519_verifies(const TrustedKey& key, std::string_view message, const std::vector<std::uint8_t>& sig) {
  // The cache key is the raw public key, the signature, the signature's length and the message
  // digest. The length keeps signatures of different sizes apart. With a 64-byte signature it
  // takes 32 + 64 + 4 + 64 = 164 bytes.
  std::string id(reinterpret_cast<const char*>(key.public_key.data()), key.public_key.size());
  id.append(reinterpret_cast<const char*>(sig.data()), sig.size());
  id += '/';
  id += std::to_string(sig.size());
  id += '/';
  id += common::canonical::sha256_hex(message);
  if (const auto known = verdict_cache().find(id)) return *known;
  // The cache lock is not held during the check, so a slow verification does not block other
  // threads.
  const bool verdict = ed25519_check(key, message, sig);
  verdict_cache().put(std::move(id), verdict);
  return verdict;
}

bool is_first_party_key(const TrustedArtifactKeys& keys, std::string_view key_id) {
  return keys.first_party_key_ids.contains(std::string(key_id));
}

std::expected<void, EmbeddedKeyError> push_embedded_key(std::vector<TrustedKey>& keys, std::string key_id,
                                                        std::string_view hex) {
  const auto bytes = decode_key_hex(hex);
  if (!bytes) return std::unexpected(EmbeddedKeyError{EmbeddedKeyError::Kind::InvalidHex});
  // The length is settled before the copy below, which does no bounds check of its own. On either
  // error `keys` is left as it was.
  if (bytes->size() != 32) return std::unexpected(EmbeddedKeyError{EmbeddedKeyError::Kind::InvalidKey});
  TrustedKey key{std::move(key_id), {}};
  std::copy(bytes->begin(), bytes->end(), key.public_key.begin());
  keys.push_back(std::move(key));
  return {};
}

// Whitespace around the digits is dropped, so a trailing newline does no harm, but whitespace
// between digits fails. Empty text decodes to no bytes and is not an error, which is why callers
// check the length.
std::optional<std::vector<std::uint8_t>> decode_key_hex(std::string_view text) {
  const std::string_view digits = common::trim_unicode_ws(text);
  if (digits.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int hi = hex_value(digits[i]);
    const int lo = hex_value(digits[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "a3", hi is 10 and lo is 3, giving 160 + 3 = 163.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string encode_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Taking each byte as unsigned keeps values from 0x80 up from becoming negative indexes into
  // kHex.
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace quillmere::host::artifact_key

/*
 * Seals a tool call's identity into a signed text that the client carries back, and accepts that
 * text once when the call is repeated. Minting hashes the arguments, puts the digest and a random
 * nonce in an envelope, and seals it with an expiry under the store's key. Verifying runs the same
 * steps backwards: split, decode, recompute the tag, check expiry and envelope, compare tool and
 * digest, then record the nonce. Both directions build the tag through one helper, so its input
 * layout must change for both together. The store's map of consumed nonces is the only state that
 * verifying changes, and a mutex guards it.
 */
#include "host/mcp/mrtr.hpp"

#include <cmath>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/json_pretty.hpp"
#include "common/record.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/mcp/jsonrpc.hpp"

namespace quillmere::host::mcp::mrtr {

namespace json = boost::json;
namespace rec = common::record;
using approval::mobile_store::base64_decode_strict;
using approval::mobile_store::base64url_encode;
using approval::mobile_store::random_bytes;

namespace {

// Only the upper end is clamped, which suits the callers here: both add the positive lifetime to a
// clock reading.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

// Filled from the last byte backwards, so 258 becomes six zero bytes, then 01, 02. The loop in
// verify_request_state reads this order back.
std::string be64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int k = 7; k >= 0; --k) {
    out[static_cast<std::size_t>(k)] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  return out;
}

// The tool comes last, after two constants, so a '|' inside a tool name cannot be taken for
// another field.
std::string binding_for(std::string_view tool) {
  std::string b(kIssuer);
  b += '|';
  b += kAudience;
  b += "|tool=";
  b += tool;
  return b;
}

// The binding's length goes in before its text, so bytes cannot move between the tool name and the
// expiry without changing the HMAC input. `ep` is the raw expiry and payload, not their base64
// form.
std::string tag(const std::array<unsigned char, 32>& key, std::string_view tool, std::string_view ep) {
  const std::string binding = binding_for(tool);
  std::string input(kDomainLabel);
  input += be64(binding.size());
  input += binding;
  input += ep;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// The expiry is part of the tagged bytes, so editing it in the sealed text breaks the tag just as
// editing the payload does.
std::string seal(const std::array<unsigned char, 32>& key, std::string_view tool, std::uint64_t expiry,
                 std::string_view payload) {
  std::string ep = be64(expiry);
  ep += payload;
  return "rs1." + base64url_encode(ep) + "." + base64url_encode(tag(key, tool, ep));
}

const rec::RecordShape& envelope_shape() {
  static const rec::RecordShape shape{"struct RequestStateEnvelope",
                                      {{"v", true},
                                       {"iss", true},
                                       {"aud", true},
                                       {"sub", true},
                                       {"profile", true},
                                       {"tool", true},
                                       {"args_sha256", true},
                                       {"nonce", true}}};
  return shape;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes are taken as unsigned: a negative char would shift to a negative index into the
  // digit table.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

MrtrError err(MrtrError::Kind k) { return MrtrError{k}; }

}  // namespace

std::string MrtrError::text() const {
  switch (kind) {
    case Kind::Integrity: return "mrtr request state failed integrity verification";
    case Kind::DifferentTool: return "mrtr request state was minted for a different tool";
    case Kind::DifferentArguments: return "mrtr request state was minted for different arguments";
    case Kind::AlreadyConsumed: return "mrtr request state was already consumed (replay refused)";
    case Kind::ProcessingFailure: return "failed to process mrtr request state";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new kind lacks its text.
  return "failed to process mrtr request state";
}

std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string write_envelope(const RequestStateEnvelope& e) {
  json::object o;
  o["v"] = e.v;
  o["iss"] = e.iss;
  o["aud"] = e.aud;
  o["sub"] = e.sub;
  o["profile"] = e.profile;
  o["tool"] = e.tool;
  o["args_sha256"] = e.args_sha256;
  o["nonce"] = e.nonce;
  return mcp::jsonrpc::to_compact(o);
}

// Every failure gives the same empty result, which verify_request_state reports as an integrity
// refusal.
std::optional<RequestStateEnvelope> read_envelope(std::string_view text) {
  auto node = rec::parse_json(text, rec::DuplicateKeys::Keep);
  if (!node) return std::nullopt;
  auto f = rec::Fields::open_record(*node, envelope_shape(), rec::UnknownKeys::Skip);
  if (!f) return std::nullopt;
  RequestStateEnvelope e;
  // The whole 64-bit range is read here; that the version is 1 is checked by verify_request_state.
  auto v = f->req_int("v", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "i64");
  if (!v) return std::nullopt;
  e.v = *v;
  // Each name is paired with the member it fills. The first pair fixes the element type for the
  // braced ones after it.
  for (auto [key, slot] : {std::pair{"iss", &e.iss}, {"aud", &e.aud}, {"sub", &e.sub}, {"profile", &e.profile},
                           {"tool", &e.tool}, {"args_sha256", &e.args_sha256}, {"nonce", &e.nonce}}) {
    auto s = f->req_string(key);
    if (!s) return std::nullopt;
    *slot = std::move(*s);
  }
  return e;
}

RequestStateStore::RequestStateStore(std::string sub, std::string profile, Clock clock)
    : sub_(std::move(sub)), profile_(std::move(profile)), clock_(std::move(clock)) {
  auto bytes = random_bytes(key_.size());
  if (!bytes || bytes->size() != key_.size()) {
    std::fputs("OS entropy for the MRTR session signing key\n", stderr);
    std::abort();
  }
  std::copy(bytes->begin(), bytes->end(), key_.begin());
  // Wipes the temporary copy of the key with a call the compiler may not drop as a dead store;
  // `key_` keeps its own copy for signing.
  OPENSSL_cleanse(bytes->data(), bytes->size());
}

RequestStateStore::RequestStateStore(std::string sub, std::string profile, std::array<unsigned char, 32> key,
                                     Clock clock)
    : sub_(std::move(sub)), profile_(std::move(profile)), key_(key), clock_(std::move(clock)) {}

// An empty clock function, the default of the first constructor, means system time.
std::int64_t RequestStateStore::now_ms() const { return clock_ ? clock_() : now_unix_ms(); }

namespace {

// A number that is not finite has no JSON form of its own (it would be written
// as null, and so stand for another argument set).
bool all_finite(const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_: return std::isfinite(v.get_double());
    case json::kind::array:
      // The walk stops at the first number that is not finite, however deeply it is nested.
      for (const auto& item : v.get_array())
        if (!all_finite(item)) return false;
      return true;
    case json::kind::object:
      for (const auto& kv : v.get_object())
        if (!all_finite(kv.value())) return false;
      return true;
    default: return true;
  }
}

}  // namespace

// Member order does not matter but array order does: {"b":1,"a":2} and {"a":2,"b":1} share a
// digest, while [1,2] and [2,1] do not.
std::expected<std::string, MrtrError> args_digest(const json::value& arguments) {
  if (!all_finite(arguments)) return std::unexpected(err(MrtrError::Kind::ProcessingFailure));
  return common::canonical::sha256_hex(common::to_sorted_compact_json(arguments));
}

// Nothing is recorded at minting. Two states for the same call differ by their nonces, and each
// can be accepted once.
std::expected<std::string, MrtrError> mint_request_state(RequestStateStore& store, std::string_view tool,
                                                         const json::value& arguments) {
  auto nonce = random_bytes(16);
  if (!nonce) return std::unexpected(err(MrtrError::Kind::ProcessingFailure));
  auto digest = args_digest(arguments);
  if (!digest) return std::unexpected(digest.error());
  // The values are matched to members by position, and most are strings, so a swapped pair would
  // still compile.
  RequestStateEnvelope e{1,
                         std::string(kIssuer),
                         std::string(kAudience),
                         store.sub_,
                         store.profile_,
                         std::string(tool),
                         std::move(*digest),
                         to_hex(*nonce)};
  // Minted at 1,000 ms with the 600,000 ms lifetime, a state carries the expiry 601,000.
  const std::int64_t expiry = saturating_add(store.now_ms(), store.ttl_ms());
  return seal(store.key_, tool, static_cast<std::uint64_t>(expiry < 0 ? 0 : expiry), write_envelope(e));
}

// Takes expiry and payload as given, so a test can reach the checks that come after a valid tag.
std::string seal_for_test(const RequestStateStore& store, std::string_view tool, std::uint64_t expiry_ms,
                          std::string_view payload) {
  return seal(store.key_, tool, expiry_ms, payload);
}

std::expected<void, MrtrError> verify_request_state(RequestStateStore& store, std::string_view tool,
                                                    const json::value& arguments, std::string_view state) {
  const auto integrity = std::unexpected(err(MrtrError::Kind::Integrity));
  // 1. Unseal: exactly three parts, "rs1" first, both others unpadded base64url.
  const auto d1 = state.find('.');
  // In "rs1.AAA.BBB" the dots are at 3 and 7. Base64url text holds no dot, so a missing or further
  // one means a malformed state.
  if (d1 == std::string_view::npos) return integrity;
  const auto d2 = state.find('.', d1 + 1);
  if (d2 == std::string_view::npos || state.find('.', d2 + 1) != std::string_view::npos) return integrity;
  if (state.substr(0, d1) != "rs1") return integrity;
  auto ep = base64_decode_strict(state.substr(d1 + 1, d2 - d1 - 1), true, false);
  auto t = base64_decode_strict(state.substr(d2 + 1), true, false);
  if (!ep || !t) return integrity;
  // The tag is recomputed with the caller's tool, so a state minted for another tool already fails
  // here as an integrity error. The later tool comparison sees only a payload whose own tool
  // differs from the one it was sealed under.
  const std::string expected = tag(store.key_, tool, *ep);
  // Sizes are compared first because the memory comparison reads the same length from both sides;
  // its running time does not depend on where the bytes differ.
  if (t->size() != expected.size() || CRYPTO_memcmp(t->data(), expected.data(), expected.size()) != 0)
    return integrity;
  // The loop below reads eight bytes, and `substr(8)` would throw on a shorter text.
  if (ep->size() < 8) return integrity;
  std::uint64_t expiry = 0;
  // Rebuilds the big-endian number: 01 then 02 at the end gives (1 << 8) | 2 = 258. The unsigned
  // cast keeps a byte above 0x7F from setting the higher bits.
  for (int k = 0; k < 8; ++k) expiry = (expiry << 8) | static_cast<unsigned char>((*ep)[static_cast<std::size_t>(k)]);
  const std::int64_t now = store.now_ms();
  // An expiry of 0 skips the comparison with the clock; any other is refused while the clock reads
  // below zero.
  if (expiry != 0 && (now < 0 || expiry < static_cast<std::uint64_t>(now))) return integrity;
  // 2-3. The envelope and its fixed members.
  auto envelope = read_envelope(std::string_view(*ep).substr(8));
  if (!envelope) return integrity;
  if (envelope->v != 1 || envelope->iss != kIssuer || envelope->aud != kAudience) return integrity;
  // 4-5. Tool and arguments, before the nonce is touched.
  if (envelope->tool != tool) return std::unexpected(err(MrtrError::Kind::DifferentTool));
  auto digest = args_digest(arguments);
  if (!digest) return std::unexpected(err(MrtrError::Kind::ProcessingFailure));
  // A refusal here leaves the nonce unrecorded, so the client can still use the state with the
  // right arguments.
  if (*digest != envelope->args_sha256) return std::unexpected(err(MrtrError::Kind::DifferentArguments));
  // 6. The nonce, once.
  const std::int64_t at = store.now_ms();
  // One lock covers both the pruning and the insertion, so of two simultaneous calls with the same
  // state only one finds its nonce new.
  std::lock_guard lock(store.consumed_mu_);
  // Pruning on each accepted check keeps the map from growing for the life of the process.
  std::erase_if(store.consumed_, [at](const auto& kv) { return kv.second <= at; });
  // A nonce consumed at 5,000 ms is kept with the time 605,000. `inserted` is false when it was
  // already there, and that refused repeat also renews its time.
  auto [it, inserted] = store.consumed_.insert_or_assign(envelope->nonce, saturating_add(at, store.ttl_ms()));
  if (!inserted) return std::unexpected(err(MrtrError::Kind::AlreadyConsumed));
  return {};
}

std::optional<json::value> input_required_result(RequestStateStore& store, std::string_view tool,
                                                 const json::value& arguments, std::string_view message,
                                                 const json::value& requested_schema) {
  // Minted before the result is built; the kind of a failure is dropped, as the caller gets only
  // an empty result.
  auto state = mint_request_state(store, tool, arguments);
  if (!state) return std::nullopt;
  json::object params;
  params["message"] = message;
  params["requestedSchema"] = requested_schema;
  json::object elicitation;
  elicitation["method"] = "elicitation/create";
  elicitation["params"] = std::move(params);
  json::object requests;
  // needs_input_response looks up the client's answer under this same key, so the two must change
  // together.
  requests["needs_input"] = std::move(elicitation);
  json::object result;
  result["inputRequests"] = std::move(requests);
  result["requestState"] = std::move(*state);
  result["resultType"] = "input_required";
  return json::value(std::move(result));
}

// A missing entry, a wrong type or an action such as "decline" all give nothing.
std::optional<json::value> needs_input_response(const json::value& input_responses) {
  if (!input_responses.is_object()) return std::nullopt;
  const auto* entry = input_responses.get_object().if_contains("needs_input");
  if (!entry || !entry->is_object()) return std::nullopt;
  const auto* action = entry->get_object().if_contains("action");
  if (!action || !action->is_string() || action->get_string() != "accept") return std::nullopt;
  const auto* content = entry->get_object().if_contains("content");
  if (!content) return std::nullopt;
  // Returned as a copy and not checked against the requested schema here. A `content` of JSON null
  // is still a value, distinct from the empty result.
  return *content;
}

}  // namespace quillmere::host::mcp::mrtr

/*
 * Sends a best-effort APNs alert to each eligible device of a profile. A pass reads the APNs
 * settings, opens the device store, picks the targets, obtains a signed provider token, builds one
 * notification text and hands one fetch job per device to the given runner or, without one, to the
 * registry client. Failures are gathered as text, logged together and returned in the outcome, so
 * one device's trouble does not stop the rest. The installed runner and the cached token are
 * process-wide, each behind its own mutex, and neither mutex is held while a key is read or a job
 * runs.
 */
#include "host/approval/push_nudge.hpp"

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/file.hpp"
#include "common/log.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "host/clock.hpp"
#include "host/plugins/store/registry_client.hpp"

namespace quillmere::host::approval::push_nudge {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::record::Node;

namespace {

std::mutex g_runner_mu;
JobRunner g_runner;

// Copies the function out under the lock, so a long job runs without holding it and set_job_runner
// can swap the runner meanwhile.
JobRunner current_runner() {
  std::lock_guard lock(g_runner_mu);
  return g_runner;
}

// The cache has a single slot: a token for another key id replaces the one held, so alternating
// between two keys signs afresh each time.
struct CachedToken {
  std::string key_id;
  std::string token;
  // The clock value passed in when the token was signed, the same number as its "iat" claim; the
  // reuse age counts from it.
  std::int64_t iat = 0;
};
std::mutex g_token_mu;
std::optional<CachedToken> g_token;

// Takes the oldest queued OpenSSL error and empties the rest of this thread's queue, so a later
// failure is not explained by a stale entry. The fallback is used when OpenSSL queued nothing.
std::string openssl_reason(std::string_view fallback) {
  const unsigned long code = ::ERR_get_error();
  ::ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ::ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The DER bytes of a .p8 file: the body of a PEM block when the text holds
// one, else the bytes as they are.
std::expected<std::string, std::string> p8_der(const std::string& bytes) {
  if (bytes.find("-----BEGIN") == std::string::npos || !common::is_valid_utf8(bytes)) return bytes;
  std::string body;
  std::size_t at = 0;
  // The last line may lack a newline: nl then becomes the text size and at ends one past it, which
  // stops the loop. For "ab", nl is 2 and at becomes 3.
  while (at <= bytes.size()) {
    std::size_t nl = bytes.find('\n', at);
    if (nl == std::string::npos) nl = bytes.size();
    std::string_view line(bytes.data() + at, nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Drops the BEGIN and END lines and joins the others without line breaks, leaving one run of
    // base64 for the strict decoder.
    if (!line.starts_with("-----")) body += line;
    at = nl + 1;
  }
  auto der = mobile_store::base64_decode_strict(common::trim_unicode_ws(body), false, true);
  if (!der) return std::unexpected("invalid .p8 PEM body: not canonical padded base64");
  return std::move(*der);
}

// A debug rendering of an optional value: Some(...) or None.
std::string debug_status(const std::optional<std::uint16_t>& status) {
  return status ? fmt::format("Some({})", *status) : "None";
}
// Escapes quotes, backslashes and control characters, so an error text from the wire stays on one
// log line and its end is plain to see. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text
// whole.
std::string debug_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (const unsigned char c : *text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\")";
}

std::int64_t unix_seconds_now() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set before 1970 gives 0 instead of a negative issue time.
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

}  // namespace

void set_job_runner(JobRunner runner) {
  std::lock_guard lock(g_runner_mu);
  g_runner = std::move(runner);
}

// Works in stages, each with its own error text: read the file, reduce it to DER, parse the PKCS#8
// key, insist on P-256, sign the JWT input, then repack the signature. The buffers holding the
// file text and the DER are wiped once they are no longer needed.
std::expected<std::string, std::string> make_provider_token(const ApnsConfig& config, std::int64_t now) {
  std::string bytes;
  {
    std::ifstream in(config.key_path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("cannot read APNs key {}: {}", config.key_path, std::strerror(errno)));
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    if (in.bad())
      return std::unexpected(fmt::format("cannot read APNs key {}: {}", config.key_path, std::strerror(errno)));
  }
  auto der = p8_der(bytes);
  // Wiped before the error check below, so a file that fails to decode is cleared as well. The DER
  // is a separate string by now.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!der) return std::unexpected(der.error());
  // Clears the DER on every later return, early errors included. It is declared after der and so
  // destroyed first, while the string it refers to still exists.
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{*der};

  // The d2i call advances the pointer it is given, so it gets this separate one.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size())), PKCS8_PRIV_KEY_INFO_free);
  const auto unusable = [](std::string reason) {
    return std::unexpected("APNs .p8 key is not a usable ES256 PKCS#8 key: " + reason);
  };
  if (!info) return unusable(openssl_reason("not a PKCS#8 document"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKCS82PKEY(info.get()), EVP_PKEY_free);
  if (!key) return unusable(openssl_reason("the key cannot be read"));
  char group[64] = {0};
  std::size_t group_len = 0;
  // ES256 means ECDSA on P-256, which OpenSSL names prime256v1. Another curve could still sign,
  // but a P-384 signature, for one, would not fit the 32-byte halves used below.
  if (!EVP_PKEY_is_a(key.get(), "EC") ||
      !EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_len) ||
      std::string_view(group) != "prime256v1")
    return unusable("not an ECDSA P-256 private key");

  json::object header;
  header["alg"] = "ES256";
  header["kid"] = config.key_id;
  json::object claims;
  claims["iat"] = now;
  claims["iss"] = config.team_id;
  // The signature covers exactly these bytes, and the same string is returned in front of it.
  // Serialising the objects again for the result would risk a mismatch.
  const std::string input = mobile_store::base64url_encode(json::serialize(header)) + "." +
                            mobile_store::base64url_encode(json::serialize(claims));

  // OpenSSL draws the ECDSA nonce from the system's secure random source.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The first EVP_DigestSign call, with no output buffer, reports the largest possible size; the
  // second stores the true length, which can be shorter because DER integers vary in size. Later
  // code therefore uses sig_len, not the string's size.
  std::size_t sig_len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &sig_len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1)
    return std::unexpected("APNs JWT signing failed: " + openssl_reason("the signer could not start"));
  std::string sig_der(sig_len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig_der.data()), &sig_len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    return std::unexpected("APNs JWT signing failed: " + openssl_reason("the signature could not be made"));
  // OpenSSL returns r and s as DER integers, while a JWT needs them as two fixed 32-byte
  // big-endian numbers. BN_bn2binpad pads on the left: a 31-byte r gains one leading zero byte, so
  // s still starts at offset 32.
  const auto* sp = reinterpret_cast<const unsigned char*>(sig_der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &sp, static_cast<long>(sig_len)),
                                                            ECDSA_SIG_free);
  unsigned char raw[64];
  if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32) != 32)
    return std::unexpected("APNs JWT signing failed: " + openssl_reason("the signature has an unexpected form"));
  return input + "." + mobile_store::base64url_encode(std::string_view(reinterpret_cast<const char*>(raw), 64));
}

std::expected<std::string, std::string> provider_token(const ApnsConfig& config, std::int64_t now) {
  {
    // Held only for the lookup. With a reuse limit of 2399, a token issued at 1000 is returned up
    // to 3399 and replaced from 3400 on.
    std::lock_guard lock(g_token_mu);
    // Signed arithmetic: a token from a clock that later stepped back stays usable.
    if (g_token && g_token->key_id == config.key_id && now - g_token->iat <= kProviderTokenReuseSecs)
      return g_token->token;
  }
  auto token = make_provider_token(config, now);  // key read and signing happen unlocked
  // On failure the cache keeps what it had, and the next call tries again.
  if (!token) return token;
  // Two threads that both found no usable token may both sign. Each returns its own token, and the
  // later store stays in the cache.
  std::lock_guard lock(g_token_mu);
  g_token = CachedToken{config.key_id, *token, now};
  return token;
}

void clear_provider_token_cache() {
  std::lock_guard lock(g_token_mu);
  g_token.reset();
}

common::fetch_job::FetchJob build_nudge_job(const NudgeArgs& args, const ApnsConfig& config,
                                            const mobile_store::DeviceRecord& device, const std::string& token,
                                            const std::string& notification) {
  common::fetch_job::FetchJob job;
  job.base_url = std::string(device.apns_env && *device.apns_env == "sandbox" ? kApnsSandboxBase : kApnsProductionBase);
  job.bearer = token;
  job.staging_root = args.config_dir.string();
  job.connect_timeout_secs = 10;
  job.op_timeout_secs = 30;
  // run_nudge skips devices without a push token, so the empty fallback only matters to other
  // callers. A negative expiry is sent as 0.
  job.ops.push_back(common::fetch_job::PostApns{device.push_token.value_or(""), notification, config.topic, "alert",
                                                "10", std::to_string(args.expires_at < 0 ? 0 : args.expires_at),
                                                args.request_id});
  return job;
}

// An unreadable file, bad TOML, a missing table or a single blank key all give nothing, which
// run_nudge takes as "not configured" and ends without logging.
std::optional<ApnsConfig> load_apns_config(const fs::path& config_dir) {
  auto text = common::read_utf8_file(config_dir / "approval.toml");
  if (!text) return std::nullopt;
  auto root = common::record::parse_toml(*text);
  if (!root) return std::nullopt;
  const Node* mobile = root->find("mobile_app");
  if (!mobile || mobile->kind != Node::Kind::Table) return std::nullopt;
  const Node* apns = mobile->find("apns");
  if (!apns || apns->kind != Node::Kind::Table) return std::nullopt;
  ApnsConfig c;
  // Pairs each key with the member it fills, so all four go through the same checks. A partly
  // filled config is never returned, since the first failing key leaves the function.
  for (auto [key, out] : {std::pair{"key_path", &c.key_path}, std::pair{"key_id", &c.key_id},
                          std::pair{"team_id", &c.team_id}, std::pair{"topic", &c.topic}}) {
    const Node* v = apns->find(key);
    if (!v || v->kind != Node::Kind::String) return std::nullopt;
    const std::string_view trimmed = common::trim_unicode_ws(v->s);
    if (trimmed.empty()) return std::nullopt;
    *out = std::string(trimmed);
  }
  return c;
}

std::vector<mobile_store::DeviceRecord> device_targets(const mobile_store::MobileStore& store,
                                                      std::string_view profile_id) {
  std::vector<mobile_store::DeviceRecord> out;
  auto devices = mobile_store::load_devices(store);
  if (!devices) return out;
  // The owner lookup comes last, so the store is consulted only for devices that pass the cheaper
  // tests. Moving an element out is fine because the loaded list is local and each entry is
  // visited once.
  for (auto& d : *devices)
    if (d.profile_id == profile_id && !d.revoked_at && d.push_token && !d.push_token->empty() &&
        !mobile_store::inactive_owner(store, d))
      out.push_back(std::move(d));
  return out;
}

// The alert carries localisation keys, which the phone app turns into text from its own strings.
// The document itself holds identifiers and the expiry, and nothing about what is being approved.
std::string build_notification(std::string_view request_id, std::string_view host_instance, std::int64_t expires_at) {
  json::object alert;
  alert["loc-key"] = "approval_request_body";
  alert["title-loc-key"] = "approval_request_title";
  json::object aps;
  aps["alert"] = std::move(alert);
  aps["category"] = "APPROVAL_REQUEST";
  aps["sound"] = "default";
  json::object doc;
  doc["aps"] = std::move(aps);
  doc["apns_collapse_id"] = request_id;
  doc["broker_instance"] = host_instance;
  doc["expires_at"] = clock::rfc3339_from_unix(expires_at < 0 ? 0 : expires_at);
  doc["request_id"] = request_id;
  return json::serialize(doc);  // members were inserted in sorted order
}

// Missing settings or no targets end the pass quietly, while store, token and device failures go
// through finish. Callers can tell the cases apart: failure is set only when something was logged.
NudgeOutcome run_nudge(const NudgeArgs& args, const fs::path& helper, const JobRunner& runner) {
  NudgeOutcome outcome;
  auto config = load_apns_config(args.config_dir);
  if (!config) return outcome;
  std::vector<std::string> failures;
  // Joins the collected texts with "; " into one warning, so a pass logs at most once however many
  // devices fail.
  const auto finish = [&] {
    if (failures.empty()) return outcome;
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
    common::log::warn(kLogTarget, "APNs nudge failed (best effort; the pending long-poll is unaffected)",
                      {{"request_id", args.request_id}, {"error", joined}});
    outcome.failure = std::move(joined);
    return outcome;
  };
  auto store = mobile_store::open(args.config_dir);
  if (!store) {
    failures.push_back("mobile store: " + store.error().text());
    return finish();
  }
  auto targets = device_targets(*store, args.profile_id);
  if (targets.empty()) return outcome;  // the key file is not even read
  auto token = provider_token(*config, unix_seconds_now());
  if (!token) {
    failures.push_back(token.error());
    return finish();
  }
  // Built once, as nothing in it depends on the device; the push token and endpoint go into each
  // job instead.
  const std::string notification = build_notification(args.request_id, args.host_instance, args.expires_at);
  for (const auto& device : targets) {
    if (!device.push_token || device.push_token->empty()) continue;
    const auto job = build_nudge_job(args, *config, device, *token, notification);
    // Counted before the run, so an attempt that fails to start is included.
    ++outcome.helper_runs;
    std::expected<std::vector<common::fetch_job::OpResult>, std::string> results;
    if (runner) {
      results = runner(helper, job);
    } else {
      auto ran = plugins::store::registry_client::run_fetch_job(helper, job);
      if (ran) results = std::move(*ran);
      else results = std::unexpected(ran.error().text());
    }
    // Here the helper gave no results at all, so there are no operations to inspect; the next
    // device still gets its turn.
    if (!results) {
      failures.push_back(fmt::format("device {}: helper: {}", device.device_id, results.error()));
      continue;
    }
    // A helper that ran can still report a failed operation, and each one adds its own entry. With
    // no details given it reads "device d1: unknown (http None, wire None)".
    for (const auto& r : *results)
      if (!r.ok)
        failures.push_back(fmt::format("device {}: {} (http {}, wire {})", device.device_id,
                                       r.error.value_or("unknown"), debug_status(r.http_status),
                                       debug_text(r.wire_error)));
  }
  return finish();
}

// The runner is copied at the start of the pass, so replacing it later affects the next pass only.
void send_nudge(const NudgeArgs& args) { run_nudge(args, plugins::store::registry_client::helper_path(), current_runner()); }

void spawn_nudge_thread(const fs::path& config_dir, const std::string& profile_id, const std::string& request_id,
                        const std::string& host_instance, std::int64_t expires_at) {
  // The std::thread constructor throws when the system cannot start a thread. Catching that here
  // turns it into a warning instead of an error in the caller.
  try {
    // Everything is captured by value, because the detached thread can outlive the strings and
    // path behind the caller's references.
    std::thread([config_dir, profile_id, request_id, host_instance, expires_at] {
      ::pthread_setname_np(::pthread_self(), "apns-nudge");
      send_nudge(NudgeArgs{config_dir, profile_id, request_id, host_instance, expires_at});
    }).detach();
  } catch (const std::system_error& e) {
    common::log::warn(kLogTarget, "APNs nudge thread could not be spawned (best effort; gate unaffected)",
                      {{"request_id", request_id}, {"error", std::string(e.what())}});
  }
}

}  // namespace quillmere::host::approval::push_nudge

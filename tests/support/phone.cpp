/*
 * Plays the phone's side of mobile approval for host tests. A Phone generates its own key when
 * constructed; the public half goes into its device record, and the private half makes the
 * signatures on grants and on messages. The static methods need no key: they exchange JSON files
 * with the host under `mobile_app` in the configuration directory, reading `pending` and writing
 * `devices.json`, `verdicts` and `rejects`. A test usually writes the device record first, then
 * signs grants or answers what it finds pending.
 */
#include "tests/support/phone.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/json_pretty.hpp"
#include "host/approval/grant_sig.hpp"
#include "host/atomic_file.hpp"
#include "host/clock.hpp"
#include "host/secrets/secrets_broker.hpp"

namespace quillmere::test {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace ms = host::approval::mobile_store;

// Owns the OpenSSL key, so a moved Phone hands it over with the pointer. EVP_PKEY_free accepts
// null, which covers a constructor that throws before a key exists.
struct Phone::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

Phone::Phone(std::string device_id, std::string profile_id)
    : device_id_(std::move(device_id)), profile_id_(std::move(profile_id)), key_(std::make_unique<Key>()) {
  key_->pkey = EVP_EC_gen("P-256");
  if (!key_->pkey) throw std::runtime_error("P-256 key generation failed");
  // Must follow key generation, since spki_der() reads the key. The text is cached because the key
  // never changes afterwards.
  spki_b64_ = host::secrets::secrets_broker::base64_encode(spki_der());
}

// Defined here rather than in the header because unique_ptr needs the complete Key type to destroy
// or replace it.
Phone::~Phone() = default;
Phone::Phone(Phone&&) noexcept = default;
Phone& Phone::operator=(Phone&&) noexcept = default;

std::string Phone::spki_der() const {
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, so it is copied into the
  // string and then released with OPENSSL_free.
  const int len = i2d_PUBKEY(key_->pkey, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string Phone::private_key_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase are given, so the PEM text comes out unencrypted.
  PEM_write_bio_PrivateKey(bio, key_->pkey, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // The pointer refers to memory the BIO owns, so the copy has to be made before BIO_free.
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// OpenSSL emits an ECDSA signature as a DER sequence of two integers, so it is signed first and
// then repacked into the fixed 64-byte form.
std::string Phone::sign(std::string_view message) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_->pkey);
  std::size_t len = 0;
  // This first call only reports the largest possible size. The second one signs and lowers `len`
  // to the real length, often a little shorter, which is why the decoder below gets `len` and not
  // der.size().
  EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  std::string der(len, '\0');
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(md);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  std::string rs(64, '\0');
  // Each number is left-padded with zeros to 32 bytes, so s starts at offset 32 even when r is
  // short: a 31-byte r becomes one zero byte and its 31 bytes.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(rs.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(rs.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return ms::base64url_encode(rs);
}

ms::DeviceRecord Phone::record() const {
  ms::DeviceRecord d;
  d.device_id = device_id_;
  d.profile_id = profile_id_;
  d.label = "test phone";
  d.public_key_spki_b64 = spki_b64_;
  d.enclave_backed = true;
  d.created_at = "unix:1000";
  // Derived from the id, so phones with different ids get different tokens: "dev-1" gives
  // "tok-dev-1".
  d.push_token = "tok-" + device_id_;
  d.apns_env = "sandbox";
  d.enrollment_assurance = "security";
  return d;
}

// The document is built from `devices` alone and nothing is read back from disk, so a test with
// several phones passes all their records in one call.
void Phone::write_devices(const fs::path& config_dir, const std::vector<ms::DeviceRecord>& devices) {
  json::array arr;
  for (const auto& d : devices) arr.emplace_back(ms::device_record_object(d));
  json::object root;
  root["devices"] = std::move(arr);
  (void)host::atomic_file::write_atomic(config_dir / "mobile_app" / "devices.json", common::to_pretty_json(root));
}

host::approval::GrantRecord Phone::grant(std::string grant_id, std::vector<std::string> tools,
                                         std::optional<std::uint32_t> calls, std::optional<std::int64_t> expires_at,
                                         std::string target_prefix) const {
  host::approval::GrantRecord g;
  g.grant_id = std::move(grant_id);
  g.tools = std::move(tools);
  // Cap and remaining count start equal, as on an unused grant: the default gives 10 of 10.
  // Without a value both stay empty.
  g.count_cap = calls;
  g.remaining_count = calls;
  g.expires_at_unix = expires_at;
  g.profile_id = profile_id_;
  g.ceremony = "os_biometric";
  g.scope_plugin = "psa";
  g.scope_target_prefix = std::move(target_prefix);
  g.device_id = device_id_;
  g.host_instance = "hst_TEST";
  g.created_at = host::clock::now_rfc3339();
  // Signing comes last because the payload is computed from the grant as it stands at this moment.
  sign_grant(g);
  return g;
}

// Public so that a test can change a field the payload covers and sign again; the old signature is
// overwritten.
void Phone::sign_grant(host::approval::GrantRecord& g) const {
  g.signature_b64 = sign(host::approval::grant_sig::grant_signing_payload(g));
}

std::vector<ms::PendingEnvelope> Phone::pending(const fs::path& config_dir) {
  std::vector<ms::PendingEnvelope> out;
  std::error_code ec;
  // The error_code overloads keep a missing directory from throwing: the result is then simply
  // empty. Envelopes come in directory order, which is unspecified.
  for (fs::directory_iterator it(config_dir / "mobile_app" / "pending", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Files that do not parse as an envelope are skipped silently.
    if (auto e = ms::parse_pending_envelope(text)) out.push_back(std::move(*e));
  }
  return out;
}

void Phone::answer(const fs::path& config_dir, const ms::PendingEnvelope& e, host::approval::Decision decision,
                   std::optional<std::string> nonce_override) {
  // The override replaces only the nonce. The payload hash still comes from the envelope, so a
  // test can present a verdict that matches the request in everything but its nonce.
  host::approval::VerdictFrame frame{nonce_override.value_or(e.payload.nonce), e.payload_hash, decision, {}};
  json::object o;
  o["frame"] = host::approval::verdict_frame_object(frame);
  o["verdict_id"] = "vrd-1";
  // Being static, this has no phone to ask and names the constructor's default device id.
  o["device_id"] = "dev-1";
  o["record_format_version"] = 1;
  (void)host::atomic_file::write_new_atomic(config_dir / "mobile_app" / "verdicts" / (e.request_id + ".json"),
                                            common::to_pretty_json(o));
}

// Takes just the request id, which also names the file, so a note can be written without holding a
// pending envelope.
void Phone::reject(const fs::path& config_dir, std::string_view request_id, std::string_view error_class,
                   std::string_view detail) {
  json::object o;
  o["schema_version"] = 1;
  o["request_id"] = request_id;
  o["device_id"] = "dev-1";
  o["error_class"] = error_class;
  o["detail"] = detail;
  o["at"] = host::clock::now_rfc3339();
  (void)host::atomic_file::write_atomic(config_dir / "mobile_app" / "rejects" / (std::string(request_id) + ".json"),
                                        common::to_pretty_json(o));
}

}  // namespace quillmere::test

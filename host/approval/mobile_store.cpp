#include "host/approval/mobile_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cerrno>
#include <chrono>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/file.hpp"
#include "common/json_pretty.hpp"
#include "common/text.hpp"
#include "host/atomic_file.hpp"
#include "host/clock.hpp"

namespace quillmere::host::approval::mobile_store {

namespace fs = std::filesystem;
namespace json = boost::json;
using common::record::Fields;
using common::record::Node;
using common::record::RecordError;
using common::record::UnknownKeys;

namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

void chmod_retry(const fs::path& p, mode_t mode) {
  while (::chmod(p.c_str(), mode) != 0 && errno == EINTR) {
  }
}

IoError invalid_data(std::string text) { return IoError::custom(std::errc::illegal_byte_sequence, std::move(text)); }
IoError invalid_input(std::string text) { return IoError::custom(std::errc::invalid_argument, std::move(text)); }

bool has_json_extension(const fs::path& p) {
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "json";
}

// A plain file-name stem: no separators, not "." or "..", not empty.
bool plain_stem(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// An optional string member where JSON null reads as absent.
std::expected<std::optional<std::string>, RecordError> opt_string_or_null(const Fields& f, std::string_view key) {
  const Node* v = f.get(key);
  if (!v || v->kind == Node::Kind::Null) return std::optional<std::string>{};
  return f.opt_string(key);
}

std::expected<std::uint32_t, RecordError> req_u32(const Fields& f, std::string_view key) {
  auto v = f.req_int(key, 0, 4294967295LL, "u32");
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}

void sweep_rejects(const fs::path& dir) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (!has_json_extension(it->path())) continue;
    std::error_code mec;
    const auto mtime = fs::last_write_time(it->path(), mec);
    if (mec || mtime > now) continue;
    if (now - mtime > std::chrono::seconds(3600)) fs::remove(it->path(), mec);
  }
}

void sweep_pending(const fs::path& dir) {
  const std::int64_t cutoff = static_cast<std::int64_t>(clock::unix_now()) - 3600;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (!has_json_extension(it->path())) continue;
    auto text = common::read_whole_file(it->path());
    if (!text) continue;
    auto envelope = parse_pending_envelope(*text);
    if (!envelope) continue;
    if (envelope->payload.expires_at > 0 && envelope->payload.expires_at < cutoff) {
      std::error_code rec;
      fs::remove(it->path(), rec);
    }
  }
}

}  // namespace

bool request_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id)
    if (!(std::isalnum(c) || c == '-' || c == '_') || c >= 0x80) return false;
  return true;
}

std::expected<fs::path, IoError> ensure_dir(const fs::path& config_dir) {
  const fs::path dir = config_dir / "mobile_app";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(IoError::from_code(ec));
  chmod_retry(dir, 0700);
  return dir;
}

std::expected<MobileStore, IoError> open(const fs::path& config_dir) {
  MobileStore store;
  store.root = config_dir / "mobile_app";
  for (const char* sub : {"pending", "verdicts", "rejects"}) {
    std::error_code ec;
    fs::create_directories(store.root / sub, ec);
    if (ec) return std::unexpected(IoError::from_code(ec));
  }
  chmod_retry(store.root, 0700);
  std::error_code ec;
  if (fs::exists(store.root / "history.jsonl", ec)) chmod_retry(store.root / "history.jsonl", 0600);
  sweep_rejects(store.root / "rejects");
  sweep_pending(store.root / "pending");

  const fs::path instance = store.root / "host_instance";
  struct stat st {};
  if (::stat(instance.c_str(), &st) != 0) {
    auto bytes = random_bytes(16);
    if (!bytes) return std::unexpected(bytes.error());
    std::string id = "hst_";
    for (unsigned char b : *bytes) id += kAlphabet[b & 31];
    // Created exclusively: of two processes opening a fresh store at once,
    // both end up with the identifier that reached the disk first.
    auto written = atomic_file::write_new_atomic(instance, id);
    if (written) {
      store.host_instance = std::move(id);
      return store;
    }
    if (written.error().code != std::make_error_code(std::errc::file_exists))
      return std::unexpected(written.error());
  }
  auto text = common::read_utf8_file(instance);
  if (!text) return std::unexpected(text.error());
  store.host_instance = std::string(common::trim_unicode_ws(*text));
  return store;
}

std::string sha256_hex(std::string_view bytes) { return common::canonical::sha256_hex(bytes); }

std::expected<std::string, IoError> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (!fill_entropy(reinterpret_cast<unsigned char*>(out.data()), n))
    return std::unexpected(IoError::custom(std::errc::io_error, "the OS entropy source failed"));
  return out;
}

std::optional<fs::path> reject_note_path(const MobileStore& store, std::string_view id) {
  if (!request_id_ok(id)) return std::nullopt;
  return store.root / "rejects" / (std::string(id) + ".json");
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (static_cast<std::int64_t>(m) + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<std::int64_t> parse_utc_timestamp(std::string_view t) {
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  const auto num = [&](std::size_t at, std::size_t len) -> std::optional<std::int64_t> {
    std::int64_t v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  const auto year = num(0, 4), month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2),
             second = num(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  return days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 + *hour * 3600 +
         *minute * 60 + *second;
}

// ---- pending requests ----------------------------------------------------------------------

std::string pending_envelope_text(const PendingEnvelope& e) {
  json::object o;
  o["schema_version"] = e.schema_version;
  o["request_id"] = e.request_id;
  o["status"] = e.status;
  o["profile_id"] = e.profile_id;
  o["host_instance"] = e.host_instance;
  o["created_at"] = e.created_at;
  o["payload"] = payload::render_payload_json(e.payload);
  o["payload_hash"] = e.payload_hash;
  if (e.ceremony_nonce) o["ceremony_nonce"] = *e.ceremony_nonce;
  return common::to_pretty_json(o);
}

std::expected<PendingEnvelope, RecordError> parse_pending_envelope(std::string_view text) {
  auto root = common::record::parse_json(text);
  if (!root) return std::unexpected(root.error());
  auto f = Fields::open(*root,
                        {"schema_version", "request_id", "status", "profile_id", "host_instance", "created_at",
                         "payload", "payload_hash", "ceremony_nonce"},
                        UnknownKeys::Refuse, "struct PendingEnvelope");
  if (!f) return std::unexpected(f.error());
  PendingEnvelope e;
  auto sv = req_u32(*f, "schema_version");
  if (!sv) return std::unexpected(sv.error());
  e.schema_version = *sv;
  for (auto [key, out] : {std::pair{"request_id", &e.request_id}, std::pair{"status", &e.status},
                          std::pair{"profile_id", &e.profile_id}, std::pair{"host_instance", &e.host_instance},
                          std::pair{"created_at", &e.created_at}}) {
    auto v = f->req_string(key);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  const Node* payload_node = f->get("payload");
  if (!payload_node) return std::unexpected(f->missing("payload"));
  // The payload's own reader works on JSON values; the node is re-read from
  // the file's text of that member through the value reader.
  auto value = common::canonical::from_str_strict(text);
  if (!value || !value->is_object() || !value->as_object().contains("payload"))
    return std::unexpected(f->missing("payload"));
  auto p = payload::parse_render_payload(value->as_object().at("payload"));
  if (!p) return std::unexpected(p.error());
  e.payload = std::move(*p);
  auto hash = f->req_string("payload_hash");
  if (!hash) return std::unexpected(hash.error());
  e.payload_hash = std::move(*hash);
  auto cn = opt_string_or_null(*f, "ceremony_nonce");
  if (!cn) return std::unexpected(cn.error());
  e.ceremony_nonce = std::move(*cn);
  return e;
}

fs::path pending_path(const MobileStore& store, std::string_view id) {
  return store.root / "pending" / (std::string(id) + ".json");
}
fs::path verdict_path(const MobileStore& store, std::string_view id) {
  return store.root / "verdicts" / (std::string(id) + ".json");
}

std::expected<void, IoError> write_pending_request(const MobileStore& store, const PendingEnvelope& envelope) {
  if (!plain_stem(envelope.request_id)) return std::unexpected(invalid_input("unsafe request_id"));
  return atomic_file::write_atomic(pending_path(store, envelope.request_id), pending_envelope_text(envelope));
}

void remove_pending(const MobileStore& store, std::string_view id) {
  if (!plain_stem(id)) return;
  std::error_code ec;
  fs::remove(pending_path(store, id), ec);
}

void remove_reject_note(const MobileStore& store, std::string_view id) {
  auto path = reject_note_path(store, id);
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);
}

// ---- verdicts and reject notes -----------------------------------------------------------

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
  auto reason = opt_string_or_null(*f, "reason");
  if (!reason) return std::unexpected(reason.error());
  a.reason = std::move(*reason);
  if (f->has("schema_version")) {
    auto sv = req_u32(*f, "schema_version");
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

std::expected<std::optional<StoredVerdict>, IoError> read_verdict(const MobileStore& store, std::string_view id) {
  if (!plain_stem(id)) return std::optional<StoredVerdict>{};
  const fs::path path = verdict_path(store, id);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<StoredVerdict>{};
  auto text = common::read_utf8_file(path);
  if (!text) return std::unexpected(text.error());
  auto root = common::record::parse_json(*text);
  if (!root) return std::unexpected(invalid_data(root.error().text()));
  auto f = Fields::open(*root,
                        {"frame", "verdict_id", "device_id", "attestation", "payload_canonical",
                         "record_format_version"},
                        UnknownKeys::Skip, "struct StoredVerdict");
  if (!f) return std::unexpected(invalid_data(f.error().text()));
  StoredVerdict v;
  const Node* frame = f->get("frame");
  if (!frame) return std::unexpected(invalid_data(f->missing("frame").text()));
  auto fr = verdict_frame_from_node(*frame);
  if (!fr) return std::unexpected(invalid_data(fr.error().text()));
  v.frame = std::move(*fr);
  auto vid = f->req_string("verdict_id");
  if (!vid) return std::unexpected(invalid_data(vid.error().text()));
  v.verdict_id = std::move(*vid);
  auto did = f->req_string("device_id");
  if (!did) return std::unexpected(invalid_data(did.error().text()));
  v.device_id = std::move(*did);
  if (const Node* a = f->get("attestation"); a && a->kind != Node::Kind::Null) {
    auto att = attestation_from_node(*a);
    if (!att) return std::unexpected(invalid_data(att.error().text()));
    v.attestation = std::move(*att);
  }
  auto pc = f->opt_string("payload_canonical");
  if (!pc) return std::unexpected(invalid_data(pc.error().text()));
  v.payload_canonical = pc->value_or("");
  if (f->has("record_format_version")) {
    auto rfv = req_u32(*f, "record_format_version");
    if (!rfv) return std::unexpected(invalid_data(rfv.error().text()));
    v.record_format_version = *rfv;
  }
  return std::optional<StoredVerdict>(std::move(v));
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
  auto sv = req_u32(*f, "schema_version");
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

// ---- devices ------------------------------------------------------------------------------------

namespace {

std::expected<DeviceRecord, RecordError> device_from_node(const Node& node) {
  auto f = Fields::open(node,
                        {"device_id", "profile_id", "label", "public_key_spki_b64", "enclave_backed", "created_at",
                         "revoked_at", "push_token", "apns_env", "push_registered_at", "role", "identity_id",
                         "enrollment_assurance", "platform"},
                        UnknownKeys::Skip, "struct DeviceRecord");
  if (!f) return std::unexpected(f.error());
  DeviceRecord d;
  for (auto [key, out] : {std::pair{"device_id", &d.device_id}, std::pair{"profile_id", &d.profile_id},
                          std::pair{"label", &d.label}, std::pair{"public_key_spki_b64", &d.public_key_spki_b64}}) {
    auto v = f->req_string(key);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  auto eb = f->req_bool("enclave_backed");
  if (!eb) return std::unexpected(eb.error());
  d.enclave_backed = *eb;
  auto ca = f->req_string("created_at");
  if (!ca) return std::unexpected(ca.error());
  d.created_at = std::move(*ca);
  for (auto [key, out] :
       {std::pair{"revoked_at", &d.revoked_at}, std::pair{"push_token", &d.push_token},
        std::pair{"apns_env", &d.apns_env}, std::pair{"push_registered_at", &d.push_registered_at},
        std::pair{"role", &d.role}, std::pair{"identity_id", &d.identity_id},
        std::pair{"enrollment_assurance", &d.enrollment_assurance}, std::pair{"platform", &d.platform}}) {
    auto v = opt_string_or_null(*f, key);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  return d;
}

}  // namespace

std::expected<std::vector<DeviceRecord>, IoError> load_devices(const MobileStore& store) {
  const fs::path path = store.root / "devices.json";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::vector<DeviceRecord>{};
  auto bytes = common::read_whole_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->empty()) return std::vector<DeviceRecord>{};
  if (!common::is_valid_utf8(*bytes)) return std::unexpected(invalid_data("stream did not contain valid UTF-8"));
  auto root = common::record::parse_json(*bytes);
  if (!root) return std::unexpected(invalid_data(root.error().text()));
  auto f = Fields::open(*root, {"devices"}, UnknownKeys::Skip, "struct DevicesFile");
  if (!f) return std::unexpected(invalid_data(f.error().text()));
  auto arr = f->opt_array("devices");
  if (!arr) return std::unexpected(invalid_data(arr.error().text()));
  if (!*arr) return std::unexpected(invalid_data(f->missing("devices").text()));
  std::vector<DeviceRecord> out;
  for (const Node& item : (*arr)->items) {
    auto d = device_from_node(item);
    if (!d) return std::unexpected(invalid_data(d.error().text()));
    out.push_back(std::move(*d));
  }
  return out;
}

std::expected<std::optional<DeviceRecord>, IoError> find_device(const MobileStore& store, std::string_view id) {
  auto devices = load_devices(store);
  if (!devices) return std::unexpected(devices.error());
  for (auto& d : *devices)
    if (d.device_id == id) return std::optional<DeviceRecord>(std::move(d));
  return std::optional<DeviceRecord>{};
}

json::object device_record_object(const DeviceRecord& d) {
  json::object o;
  o["device_id"] = d.device_id;
  o["profile_id"] = d.profile_id;
  o["label"] = d.label;
  o["public_key_spki_b64"] = d.public_key_spki_b64;
  o["enclave_backed"] = d.enclave_backed;
  o["created_at"] = d.created_at;
  const auto opt = [&](const char* k, const std::optional<std::string>& v) {
    if (v) o[k] = *v;
  };
  opt("revoked_at", d.revoked_at);
  opt("push_token", d.push_token);
  opt("apns_env", d.apns_env);
  opt("push_registered_at", d.push_registered_at);
  opt("role", d.role);
  opt("identity_id", d.identity_id);
  opt("enrollment_assurance", d.enrollment_assurance);
  opt("platform", d.platform);
  return o;
}

// ---- device signatures ----------------------------------------------------------------------

std::optional<std::string> base64_decode_strict(std::string_view text, bool url, bool padded) {
  const auto value = [url](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
  };
  std::size_t data_len = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    while (data_len > 0 && text[data_len - 1] == '=' && text.size() - data_len < 2) --data_len;
    // Canonical padding only: exactly what the data length calls for.
    const std::size_t pads = text.size() - data_len;
    if ((data_len % 4 == 2 && pads != 2) || (data_len % 4 == 3 && pads != 1) || (data_len % 4 == 0 && pads != 0))
      return std::nullopt;
  }
  if (data_len % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(data_len * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const int v = value(text[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlpha[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlpha[(acc << (6 - bits)) & 63];
  return out;
}

bool verify_es256(std::string_view key_text, std::string_view message, std::string_view sig_text) {
  key_text = common::trim_unicode_ws(key_text);
  sig_text = common::trim_unicode_ws(sig_text);
  std::optional<std::string> key;
  if (key_text.find('=') == std::string_view::npos) key = base64_decode_strict(key_text, true, false);
  if (!key) key = base64_decode_strict(key_text, true, true);
  if (!key && key_text.find('=') == std::string_view::npos) key = base64_decode_strict(key_text, false, false);
  if (!key) key = base64_decode_strict(key_text, false, true);
  if (!key) return false;
  if (sig_text.find('=') != std::string_view::npos) return false;
  const auto sig = base64_decode_strict(sig_text, true, false);
  if (!sig || sig->size() != 64 || key->size() < 65) return false;
  std::size_t at = std::string::npos;
  for (std::size_t i = 0; i + 65 <= key->size(); ++i)
    if (static_cast<unsigned char>((*key)[i]) == 0x04) {
      at = i;
      break;
    }
  if (at == std::string::npos) return false;

  bool ok = false;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* fctx = nullptr;
  EVP_PKEY_CTX* cctx = nullptr;
  EVP_PKEY* pkey = nullptr;
  ECDSA_SIG* es = nullptr;
  EVP_MD_CTX* md = nullptr;
  unsigned char* der = nullptr;
  do {
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, key->data() + at, 65))
      break;
    params = OSSL_PARAM_BLD_to_param(bld);
    fctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (!params || !fctx || EVP_PKEY_fromdata_init(fctx) <= 0 ||
        EVP_PKEY_fromdata(fctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) <= 0)
      break;
    cctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    if (!cctx || EVP_PKEY_public_check(cctx) != 1) break;
    es = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig->data()), 32, nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig->data()) + 32, 32, nullptr);
    if (!es || !r || !s || ECDSA_SIG_set0(es, r, s) != 1) {
      BN_free(r);
      BN_free(s);
      break;
    }
    const int der_len = i2d_ECDSA_SIG(es, &der);
    if (der_len <= 0) break;
    md = EVP_MD_CTX_new();
    if (!md || EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) != 1) break;
    ok = EVP_DigestVerify(md, der, static_cast<std::size_t>(der_len),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  } while (false);
  OPENSSL_free(der);
  EVP_MD_CTX_free(md);
  ECDSA_SIG_free(es);
  EVP_PKEY_CTX_free(cctx);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(fctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return ok;
}

}  // namespace quillmere::host::approval::mobile_store

#include "host/secrets/install_secrets.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/canonical.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/record.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "host/atomic_file.hpp"
#include "host/secrets/keychain.hpp"
#include "host/secrets/keychain_cache.hpp"
#include "host/secrets/secrets_broker.hpp"

namespace quillmere::host::secrets::install_secrets {

namespace {

std::optional<std::string> env_lossy(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return common::utf8_lossy(v);
}

}  // namespace

std::filesystem::path config_dir() {
  // An explicit directory is taken verbatim; a value that is not UTF-8 counts
  // as unset.
  if (const char* explicit_dir = std::getenv("QUILLMERE_CONFIG_DIR");
      explicit_dir != nullptr && common::is_valid_utf8(explicit_dir))
    return std::filesystem::path(explicit_dir);
  const auto home = env_lossy("HOME");
  const auto profile = env_lossy("USERPROFILE");
  const std::filesystem::path base = home ? *home : profile ? *profile : std::string(".");
  return base / ".quillmere";
}

// ---- the blob ----------------------------------------------------------------------------------

Blob::~Blob() {
  secrets::keychain::wipe(plugin_config);
  secrets::keychain::wipe(http_tokens);
}

namespace {

namespace record = common::record;

// Replaces every string value of the document by the redaction marker,
// wiping the original.
void redact_strings(record::Node& node) {
  if (node.kind == record::Node::Kind::String) {
    secrets::keychain::wipe(node.s);
    node.s.assign(common::kRedactedMarker);
  }
  for (auto& item : node.items) redact_strings(item);
  for (auto& [key, value] : node.members) redact_strings(value);
}

std::expected<void, record::RecordError> read_map(const record::Fields& fields, std::string_view key,
                                                  std::map<std::string, std::string>& out) {
  auto table = fields.opt_table(key);
  if (!table) return std::unexpected(table.error());
  if (*table == nullptr) return {};
  for (const auto& [k, v] : (*table)->members) {
    if (v.kind != record::Node::Kind::String) return std::unexpected(fields.invalid_type(v, "a string"));
    auto& slot = out[k];
    secrets::keychain::wipe(slot);
    slot = v.s;
  }
  return {};
}

std::expected<void, record::RecordError> read_blob(const record::Node& node, Blob& blob) {
  auto fields = record::Fields::open(node, {"schema", "expires_unix", "plugin_config", "http_tokens"},
                                     record::UnknownKeys::Skip, "struct Blob");
  if (!fields) return std::unexpected(fields.error());
  auto schema = fields->opt_int("schema", 0, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!schema) return std::unexpected(schema.error());
  blob.schema = schema->has_value() ? static_cast<std::uint32_t>(**schema) : 1;
  auto expires = fields->opt_u64("expires_unix");
  if (!expires) return std::unexpected(expires.error());
  blob.expires_unix = expires->value_or(0);
  if (auto r = read_map(*fields, "plugin_config", blob.plugin_config); !r) return r;
  if (auto r = read_map(*fields, "http_tokens", blob.http_tokens); !r) return r;
  return {};
}

void append_map(std::string& out, const std::map<std::string, std::string>& map) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out.push_back(',');
    first = false;
    common::canonical::append_json_string(out, k);
    out.push_back(':');
    common::canonical::append_json_string(out, v);
  }
  out.push_back('}');
}

}  // namespace

std::expected<Blob, std::string> parse_blob(std::string_view text) {
  auto node = record::parse_json(text);
  if (!node) return std::unexpected(node.error().text());
  Blob blob;
  auto r = read_blob(*node, blob);
  if (!r) {
    // A type error quotes the misplaced string, with escapes, so its text
    // cannot be searched for the value: read the document again with every
    // string replaced by the marker, which fails at the same place.
    secrets::keychain::wipe(r.error().message);
    redact_strings(*node);
    Blob scratch;
    auto again = read_blob(*node, scratch);
    std::string message = again ? std::string("invalid blob") : again.error().text();
    secrets::keychain::wipe(*node);
    return std::unexpected(std::move(message));
  }
  secrets::keychain::wipe(*node);
  return blob;
}

std::string serialize_blob(const Blob& blob) {
  std::string out;
  out.reserve(96);
  out += "{\"schema\":";
  out += std::to_string(blob.schema);
  out += ",\"expires_unix\":";
  out += std::to_string(blob.expires_unix);
  out += ",\"plugin_config\":";
  append_map(out, blob.plugin_config);
  out += ",\"http_tokens\":";
  append_map(out, blob.http_tokens);
  out.push_back('}');
  return out;
}

// ---- process state -------------------------------------------------------------------------------

namespace {

constexpr std::string_view kTarget = "quillmere_host::install_secrets";

enum class LoadState { not_loaded, saved };

struct Vault {
  std::mutex mu;
  Blob doc;
  LoadState state = LoadState::not_loaded;
};

Vault& vault() {
  static Vault* v = new Vault;  // never destroyed: see keychain_cache
  return *v;
}

using SessionKeyBytes = std::array<unsigned char, 32>;

// The key that seals the session copy, read from the keychain at most once
// per process (a failed read may be tried again).
struct SessionKey {
  enum class State { unknown, absent, present };
  std::mutex mu;
  State state = State::unknown;
  SessionKeyBytes key{};
};

SessionKey& session_key_state() {
  static SessionKey* k = new SessionKey;
  return *k;
}

std::chrono::milliseconds g_lock_step{50};
int g_lock_attempts = 200;
// How many times one write starts again after finding its lock file removed
// or replaced while it held it.
constexpr int kLockRounds = 20;

InstallSecretsError vault_error(std::string text) { return InstallSecretsError{std::move(text)}; }

void empty_locked(Vault& v) {
  secrets::keychain::wipe(v.doc.plugin_config);
  secrets::keychain::wipe(v.doc.http_tokens);
  v.doc.schema = 1;
  v.doc.expires_unix = 0;
  v.state = LoadState::saved;
}

std::filesystem::path run_dir() { return config_dir() / "run"; }

// Creates `run` (mode 0700) when missing; errors are left to the caller's next step.
void ensure_run_dir() {
  const auto dir = run_dir();
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    common::create_private_dirs(dir.parent_path(), ec);
    ::mkdir(dir.c_str(), 0700);
  }
  ::chmod(dir.c_str(), 0700);
}

void remove_quietly(const std::filesystem::path& p) { ::unlink(p.c_str()); }

// How a caller wants the session key.
enum class KeyUse {
  known,         // as this process last read it (read once when never read)
  fresh,         // as the keychain holds it now
  fresh_or_new,  // as the keychain holds it now, made when there is none
  new_key,       // a new one in any case
};

// Session key: the keychain item holds its base64 text. The key is one for
// every configuration directory on the keychain, and a change of the
// install-secrets item makes a new one first (`KeyUse::new_key`), so a session
// copy that is older than the item, in whatever directory, no longer opens.
std::expected<std::optional<SessionKeyBytes>, std::string> session_key(KeyUse use) {
  SessionKey& sk = session_key_state();
  std::lock_guard lock(sk.mu);
  if (use != KeyUse::known) {
    OPENSSL_cleanse(sk.key.data(), sk.key.size());
    sk.state = SessionKey::State::unknown;
  }
  if (use != KeyUse::new_key && sk.state == SessionKey::State::unknown) {
    auto entry = secrets::keychain::backend()->open(secrets::keychain::kInstallSecretsSessionKeyService, secrets::keychain::kAccount);
    if (!entry) return std::unexpected(entry.error().text());
    auto value = (*entry)->read();
    if (!value) return std::unexpected(value.error().text());
    sk.state = SessionKey::State::absent;
    if (*value) {
      auto raw = secrets::secrets_broker::base64_decode(**value);
      if (raw && raw->size() == sk.key.size()) {
        std::copy(raw->begin(), raw->end(), sk.key.begin());
        sk.state = SessionKey::State::present;
      }
      if (raw) secrets::keychain::wipe(*raw);
      secrets::keychain::wipe(**value);
    }
  }
  if (use != KeyUse::new_key && sk.state == SessionKey::State::present) return std::optional<SessionKeyBytes>(sk.key);
  if (use == KeyUse::known || use == KeyUse::fresh) return std::optional<SessionKeyBytes>();

  SessionKeyBytes fresh{};
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1)
    return std::unexpected(std::string("OS entropy source unavailable"));
  std::string encoded =
      secrets::secrets_broker::base64_encode(std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()));
  auto entry = secrets::keychain::backend()->open(secrets::keychain::kInstallSecretsSessionKeyService, secrets::keychain::kAccount);
  std::optional<std::string> failure;
  if (!entry) {
    failure = entry.error().text();
  } else if (auto w = (*entry)->write(encoded); !w) {
    failure = w.error().text();
  }
  secrets::keychain::wipe(encoded);
  if (failure) {
    // What the keychain holds now is not known: it is read again next time.
    OPENSSL_cleanse(fresh.data(), fresh.size());
    return std::unexpected(*failure);
  }
  sk.key = fresh;
  sk.state = SessionKey::State::present;
  OPENSSL_cleanse(fresh.data(), fresh.size());
  return std::optional<SessionKeyBytes>(sk.key);
}

// Sealed session copy: prefix, then base64 of nonce (12) | ciphertext | tag (16).
constexpr std::string_view kSealPrefix = "quillmere-vault-v1:";
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

std::optional<std::string> seal(std::string_view plaintext, const SessionKeyBytes& key) {
  std::string raw(static_cast<std::size_t>(kNonceBytes) + plaintext.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  if (RAND_bytes(out, kNonceBytes) != 1) return std::nullopt;
  CipherCtx c;
  int len = 0, fin = 0;
  bool ok = c.ctx != nullptr && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), out) == 1 &&
            EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kSealPrefix.data()),
                              static_cast<int>(kSealPrefix.size())) == 1 &&
            EVP_EncryptUpdate(c.ctx, out + kNonceBytes, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(c.ctx, out + kNonceBytes + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, out + kNonceBytes + plaintext.size()) == 1;
  if (!ok) return std::nullopt;
  return std::string(kSealPrefix) + secrets::secrets_broker::base64_encode(raw);
}

std::optional<std::string> unseal(std::string_view text, const SessionKeyBytes& key) {
  if (!text.starts_with(kSealPrefix)) return std::nullopt;
  std::string_view body = text.substr(kSealPrefix.size());
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  auto raw = secrets::secrets_broker::base64_decode(body);
  if (!raw || raw->size() < static_cast<std::size_t>(kNonceBytes + kTagBytes)) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(raw->data());
  const std::size_t ct_len = raw->size() - kNonceBytes - kTagBytes;
  std::string plain(ct_len, '\0');
  CipherCtx c;
  int len = 0, fin = 0;
  bool ok = c.ctx != nullptr && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), in) == 1 &&
            EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kSealPrefix.data()),
                              static_cast<int>(kSealPrefix.size())) == 1 &&
            EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, in + kNonceBytes,
                              static_cast<int>(ct_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes,
                                const_cast<unsigned char*>(in + kNonceBytes + ct_len)) == 1 &&
            EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
  secrets::keychain::wipe(*raw);
  if (!ok) {
    secrets::keychain::wipe(plain);
    return std::nullopt;
  }
  return plain;
}

// Writes the sealed session copy (best effort), sealed under the key `use`
// asks for. When no fresh copy can be written, the previous one is removed, so
// that no process picks up an outdated copy in place of the keychain item.
void write_session_copy(std::string_view plaintext, KeyUse use) {
  const auto target = session_copy_path();
  ensure_run_dir();
  auto key = session_key(use);
  std::optional<std::string> sealed;
  if (key && *key) sealed = seal(plaintext, **key);
  if (!sealed) {
    common::log::debug(kTarget, "install-secrets: session copy not written",
                       {{"error", key ? std::string("sealing failed") : key.error()}});
    remove_quietly(target);
    return;
  }
  // The temporaries of writers killed mid-write are removed first: nothing
  // else would ever remove them.
  atomic_file::sweep_orphaned_temporaries(target.parent_path());
  // A temporary name of its own per writer: two processes persisting at the
  // same moment must not write into one shared temporary file.
  if (!atomic_file::write_atomic(target, *sealed)) {
    remove_quietly(target);
    return;
  }
  ::chmod(target.c_str(), 0600);
}

// The session copy's plain text when a fresh, sealed, valid copy exists.
std::optional<std::string> read_session_copy() {
  const auto path = session_copy_path();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto now = std::chrono::system_clock::now();
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (mtime > now) return std::nullopt;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count();
  if (static_cast<std::uint64_t>(age) > kSessionLifetimeSecs) {
    remove_quietly(path);
    return std::nullopt;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) text.clear();
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!common::is_valid_utf8(text) || common::trim_unicode_ws(text).empty()) return std::nullopt;

  auto key = session_key(KeyUse::known);
  if (!key) {
    // The keychain cannot be asked now: keep the copy for a later process.
    common::log::debug(kTarget, "install-secrets: session key unavailable; skipping the session copy",
                       {{"error", key.error()}});
    return std::nullopt;
  }
  std::optional<std::string> plain;
  if (*key) plain = unseal(text, **key);
  if (!plain) {
    // This process may know a key that a change has replaced since: the copy
    // is judged by the key the keychain holds now.
    auto now_key = session_key(KeyUse::fresh);
    if (!now_key) return std::nullopt;
    if (*now_key && (!*key || **now_key != **key)) plain = unseal(text, **now_key);
  }
  if (!plain || !parse_blob(*plain)) {
    // Not sealed by this install's key (or a cleartext copy of an older
    // version): never used, and removed.
    if (plain) secrets::keychain::wipe(*plain);
    remove_quietly(path);
    return std::nullopt;
  }
  return plain;
}

InstallSecretsError corrupt_error(const std::string& parse_error) {
  common::log::warn(kTarget, "install-secrets blob corrupt; the stored item is left unchanged",
                    {{"error", parse_error}});
  return vault_error("install-secrets blob corrupt (the stored keychain item was left unchanged; repair it, or "
                     "delete it and re-run `secrets-broker migrate`): " +
                     parse_error);
}

// Installs a blob text as the process vault. With `session_write` (the
// caller holds the keychain lock and read `text` from the item under it), the
// session copy is written too, under the key the keychain holds now.
Result<void> install(std::string_view text, bool session_write) {
  auto blob = parse_blob(text);
  if (!blob) return std::unexpected(corrupt_error(blob.error()));
  Vault& v = vault();
  std::lock_guard lock(v.mu);
  empty_locked(v);  // the replaced content is wiped, not just released
  v.doc = std::move(*blob);
  v.state = LoadState::saved;
  secrets::keychain_cache::cache_put(secrets::keychain::kInstallSecretsService, secrets::keychain::kAccount, text);
  if (session_write) write_session_copy(text, KeyUse::fresh_or_new);
  return {};
}

// A new session key first, so that no session copy of the item as it was
// opens any more; then the keychain item (the durable copy); then this
// directory's session copy under the new key. A keychain failure fails the
// persist, so that nothing claims to be stored that is not.
Result<void> persist_doc(Blob& doc) {
  doc.schema = 1;
  if (doc.expires_unix == 0) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    const std::uint64_t now = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    doc.expires_unix = now > max - kSessionLifetimeSecs ? max : now + kSessionLifetimeSecs;
  }
  if (auto key = session_key(KeyUse::new_key); !key) {
    remove_quietly(session_copy_path());
    common::log::warn(kTarget, "install-secrets: keychain write failed; the change is not stored",
                      {{"error", key.error()}});
    return std::unexpected(vault_error("keychain unavailable: " + key.error()));
  }
  std::string text = serialize_blob(doc);
  auto stored = secrets::keychain_cache::set(secrets::keychain::kInstallSecretsService, secrets::keychain::kAccount, text);
  if (!stored) {
    secrets::keychain::wipe(text);
    common::log::warn(kTarget, "install-secrets: keychain write failed; the change is not stored",
                      {{"error", stored.error().text()}});
    return std::unexpected(vault_error("keychain unavailable: " + stored.error().text()));
  }
  write_session_copy(text, KeyUse::known);
  secrets::keychain::wipe(text);
  return {};
}

// Makes `doc` the process vault (loaded and saved); the replaced content is wiped.
void adopt(Blob&& doc) {
  Vault& v = vault();
  std::lock_guard lock(v.mu);
  empty_locked(v);
  v.doc = std::move(doc);
  v.state = LoadState::saved;
}

// Runs `fn` on the loaded vault under its lock.
template <class Fn>
auto with_loaded(Fn fn) -> decltype(fn(std::declval<Vault&>())) {
  if (auto r = ensure_loaded(); !r) return std::unexpected(r.error());
  Vault& v = vault();
  std::lock_guard lock(v.mu);
  if (v.state == LoadState::not_loaded) return std::unexpected(vault_error(std::string(kNotLoaded)));
  return fn(v);
}

Result<std::optional<std::string>> get_entry(const std::map<std::string, std::string> Blob::*section,
                                             std::string_view profile_id) {
  return with_loaded([&](Vault& v) -> Result<std::optional<std::string>> {
    const auto& map = v.doc.*section;
    auto it = map.find(std::string(profile_id));
    if (it == map.end()) return std::nullopt;
    return std::optional<std::string>(it->second);
  });
}

// Removes one entry of a section (wiping it); true when there was one.
bool erase_entry(std::map<std::string, std::string>& map, std::string_view profile_id) {
  auto it = map.find(std::string(profile_id));
  if (it == map.end()) return false;
  auto node = map.extract(it);
  secrets::keychain::wipe(node.mapped());
  return true;
}

void put_entry(std::map<std::string, std::string>& map, std::string_view profile_id, std::string_view value) {
  auto& slot = map[std::string(profile_id)];
  secrets::keychain::wipe(slot);
  slot.assign(value);
}

class LockFile {
 public:
  enum class Taken { yes, busy, stale };
  ~LockFile() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);  // releases the flock
    fd_ = -1;
  }
  bool is_open() const { return fd_ >= 0; }
  // Opens (creating) the lock file; an error text on failure.
  std::optional<std::string> open(const std::filesystem::path& p) {
    if (fd_ >= 0) return std::nullopt;
    path_ = p;
    auto opened = common::open_regular_file(p, O_RDWR | O_CREAT);
    if (!opened) return lock_open_failure(p, opened.error());
    // A file with another name too (a hard link planted there) is some other
    // file: neither re-moded nor used as the lock. One removed just after it
    // was opened (no name at all) is let through: once locked it is found
    // stale, and the name opened again.
    struct stat st {};
    if (::fstat(*opened, &st) != 0) {
      const std::string why = common::last_io_error().text();
      ::close(*opened);
      return why;
    }
    if (st.st_nlink > 1) {
      ::close(*opened);
      return std::string("it has another name too (a hard link)");
    }
    fd_ = *opened;
    ::fchmod(fd_, 0600);
    return std::nullopt;
  }
  // Taken; busy while another holder has it; stale when the file was taken
  // but no longer has the lock's name alone (removed, replaced or linked
  // while this waited): whoever opens the name now locks another file, so
  // this lock excludes nobody and must be let go and taken afresh. An error
  // otherwise.
  std::expected<Taken, std::string> try_lock() {
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return still_held() ? Taken::yes : Taken::stale;
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return Taken::busy;
      return std::unexpected(common::IoError::from_errno(errno).text());
    }
  }
  const std::filesystem::path& path() const { return path_; }
  // Whether the locked file still is the lock: the one file of that name.
  bool still_held() const {
    struct stat st {};
    return fd_ >= 0 && common::still_named(fd_, path_) && ::fstat(fd_, &st) == 0 && st.st_nlink == 1;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace

std::filesystem::path session_copy_path() { return run_dir() / "install-secrets.vault"; }

namespace {

std::filesystem::path g_lock_dir;  // tests only; empty: the user's own
std::optional<std::filesystem::path> g_home;  // tests only: the password database's home

// The user's home as the password database gives it (empty when it has no
// entry): never $HOME, which processes of one user may see differently.
std::filesystem::path database_home() {
  if (g_home) return *g_home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr)
    return {};
  return found->pw_dir;
}

// The directory of the user's keychain lock: `<home>/.cache/quillmere/locks`,
// under the home of the password database. Not the configuration directory
// (every directory of the user's shares the item), not XDG_RUNTIME_DIR, HOME
// or XDG_CACHE_HOME (a process started with them and one started without
// reach the same keychain, and both must take the same lock), and not a
// fixed name in /tmp, which another user can make first and so refuse every
// credential write for good. Only a home that is not this user's own
// directory (no entry, `/nonexistent`) leaves `/tmp/quillmere-<uid>`. The
// choice is made from the home alone, never from what is found in /tmp, so
// that every process of the user, whenever it decides, takes one lock: a
// fallback chosen because the /tmp name was taken would split the user's
// writers between two locks once that name went and came back.
std::filesystem::path user_lock_dir() {
  if (!g_lock_dir.empty()) return g_lock_dir;
  const std::filesystem::path home = database_home();
  struct stat st {};
  if (home.is_absolute() && ::stat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
    return home / ".cache" / "quillmere" / "locks";
  return std::filesystem::path("/tmp") / ("quillmere-" + std::to_string(::geteuid()));
}

std::function<void(const std::filesystem::path&)> g_lock_wait_notice;

}  // namespace

InstallSecretsError lock_unusable(const std::filesystem::path& path, std::string_view why, bool is_dir) {
  const std::string must =
      is_dir ? "It must be a directory of this user's (uid " + std::to_string(::geteuid()) +
                   "), not a link, and only this user's: remove it (or have its owner remove it)"
             : std::string("It must be a regular file of its own, not a link, a directory or a FIFO: remove it");
  return InstallSecretsError{"the credential lock " + path.string() + " cannot be used: " + std::string(why) +
                                 ". Nothing was read or written. " + must +
                                 ", then run the command again; it is made afresh",
                             InstallSecretsError::Kind::LockUnusable};
}

std::string lock_open_failure(const std::filesystem::path& path, const common::IoError& error) {
  struct stat st {};
  if (error.code == std::errc::too_many_symbolic_link_levels && ::lstat(path.c_str(), &st) == 0 &&
      S_ISLNK(st.st_mode))
    return "it is a symbolic link";
  return error.text();
}

namespace {

// The lock directory could not be made: the directory on its way that could
// not be (`at`, the lock directory itself or one above it) and why, so that a
// read-only or foreign `.cache` is named rather than reported as missing.
InstallSecretsError lock_dir_unmade(const std::filesystem::path& dir, const std::filesystem::path& at,
                                    std::string_view why) {
  return InstallSecretsError{"the credential lock directory " + dir.string() + " cannot be made: " + at.string() +
                                 ": " + std::string(why) +
                                 ". Nothing was read or written. This user (uid " + std::to_string(::geteuid()) +
                                 ") must be able to make it as a directory, on a writable file system; run the "
                                 "command again once it can",
                             InstallSecretsError::Kind::LockUnusable};
}

// The first directory on the way to `parent` (from the root down) that is
// missing or not a directory: its path, and why it is not one (nothing when
// it is missing); nothing when all are there.
std::optional<std::pair<std::filesystem::path, std::optional<std::string>>> blocked_on_the_way(
    const std::filesystem::path& parent) {
  std::filesystem::path at;
  for (const auto& part : parent) {
    at /= part;
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::pair{at, std::optional<std::string>("it is not a directory")};
      continue;
    }
    const int err = errno;
    if (err != ENOENT) return std::pair{at, std::optional<std::string>(common::IoError::from_errno(err).text())};
    if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return std::pair{at, std::optional<std::string>("it is a symbolic link to nothing")};
    return std::pair{at, std::optional<std::string>()};
  }
  return std::nullopt;
}

// Makes the lock directory when missing and checks that it is a directory of
// this user's, not a link, and made owner-only: another user must not be
// able to hold, swap or remove the lock. The refusal otherwise.
std::optional<InstallSecretsError> prepare_user_lock_dir(const std::filesystem::path& dir) {
  // The parents under the home (`.cache`, `.cache/quillmere`) are made as
  // usual directories; the lock directory itself is checked below. One that
  // cannot be made is named with its own cause (a read-only `.cache`, a file
  // in its place), not as the lock directory gone missing.
  if (std::filesystem::path parent = dir.parent_path(); !parent.empty() && parent != "/tmp") {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      const std::string made = common::IoError::from_code(ec).text();
      const auto blocked = blocked_on_the_way(parent);
      if (!blocked) return lock_dir_unmade(dir, parent, made);
      // The first one missing is the one that could not be made, for the
      // cause its making met.
      const auto& [at, why] = *blocked;
      return lock_dir_unmade(dir, at, why ? *why : made);
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return lock_dir_unmade(dir, dir, common::IoError::from_errno(errno).text());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return lock_unusable(dir, common::IoError::from_errno(errno).text());
  if (S_ISLNK(st.st_mode)) return lock_unusable(dir, "it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return lock_unusable(dir, "it is not a directory");
  if (st.st_uid != ::geteuid())
    return lock_unusable(dir, "it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return lock_unusable(dir, "it cannot be made owner-only (" + common::IoError::from_errno(errno).text() + ")");
  return std::nullopt;
}

// Takes the keychain lock, waiting for another holder as configured: nothing
// once it is held, else the failure. `retry` runs after each wait and ends the
// wait with what it gives, when it gives something.
template <class R, class Retry>
std::optional<R> take_user_lock(LockFile& lock_file, Retry retry) {
  const std::filesystem::path path = lock_path();
  // One bound in time for the whole wait, whatever files the name held.
  const auto began = std::chrono::steady_clock::now();
  const auto limit = g_lock_step * g_lock_attempts;
  bool noticed = false, held_last = false, stale_last = false;
  for (;;) {
    // Prepared again whenever the file is opened afresh: the directory may
    // have gone with the file.
    if (!lock_file.is_open())
      if (auto e = prepare_user_lock_dir(user_lock_dir())) return R(std::unexpected(*e));
    if (auto e = lock_file.open(path)) return R(std::unexpected(lock_unusable(path, *e, false)));
    auto taken = lock_file.try_lock();
    if (!taken) return R(std::unexpected(lock_unusable(path, taken.error(), false)));
    if (*taken == LockFile::Taken::yes) return std::nullopt;
    if (*taken == LockFile::Taken::stale) {
      // The file at the name is taken afresh at once, the first time; a name
      // replaced again and again is looked at once a step.
      lock_file.close();
      held_last = false;
      if (!std::exchange(stale_last, true)) continue;
    } else {
      held_last = true;
      stale_last = false;
    }
    const auto waited = std::chrono::steady_clock::now() - began;
    // Said once the wait has lasted a second: another command's ordinary
    // write holds the lock for a few milliseconds and is not worth a line.
    if (!noticed && waited >= std::chrono::seconds(1)) {
      noticed = true;
      say_lock_wait(path);
    }
    if (waited >= limit) {
      if (!held_last)
        return R(std::unexpected(
            lock_unusable(path, "it was removed or replaced again and again while this command waited for it", false)));
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      return R(std::unexpected(InstallSecretsError{
          "the credential lock " + path.string() + " stayed held by another process for " + std::to_string(secs) +
              " seconds (another quillmere command changing stored credentials). Nothing was read or written. Wait "
              "for that command to finish and run this one again; `fuser " + path.string() +
              "` names the process holding it",
          InstallSecretsError::Kind::LockHeld}));
    }
    std::this_thread::sleep_for(g_lock_step);
    if (auto early = retry()) return early;
  }
}

}  // namespace

namespace {

// The keychain a lock stands for: the backend's scope, which names the
// session bus by what it is (its socket), not by how the address spells it.
// A bus is reached by several spellings (and two processes that spelt it
// differently once wrote the one item at once); another bus (another
// session, a test's private bus) keeps a lock of its own, so a writer never
// waits on a keychain it does not use, nor on one that has stopped answering.
std::string keychain_lock_scope() { return secrets::keychain::backend()->scope(); }

}  // namespace

void set_lock_wait_notice(std::function<void(const std::filesystem::path&)> notice) {
  g_lock_wait_notice = std::move(notice);
}

void say_lock_wait(const std::filesystem::path& path) {
  if (g_lock_wait_notice)
    g_lock_wait_notice(path);
  else
    common::log::info(kTarget, "install-secrets: waiting for the credential lock", {{"path", path.string()}});
}

std::filesystem::path lock_path() {
  return user_lock_dir() /
         ("install-secrets-" + common::canonical::sha256_hex(keychain_lock_scope()).substr(0, 16) + ".lock");
}

Result<void> ensure_loaded() {
  {
    Vault& v = vault();
    std::lock_guard lock(v.mu);
    if (v.state != LoadState::not_loaded) return {};
  }

  if (auto sock = secrets::keychain_cache::broker_socket_from_env()) {
    auto r = secrets::secrets_broker::get(*sock, secrets::keychain::kInstallSecretsService, secrets::keychain::kAccount);
    if (r && *r) {
      // The broker keeps the current copy; this process writes no session copy.
      auto res = install(**r, false);
      secrets::keychain::wipe(**r);
      return res;
    }
    if (r) {
      Vault& v = vault();
      std::lock_guard lock(v.mu);
      empty_locked(v);
      return {};
    }
    common::log::debug(kTarget, "install-secrets: broker unavailable; trying vault/keychain",
                       {{"error", r.error().text()}});
  }

  ensure_run_dir();
  // A copy that opens under the keychain's current key is as current as the item.
  auto from_copy = []() -> std::optional<Result<void>> {
    auto text = read_session_copy();
    if (!text) return std::nullopt;
    auto res = install(*text, false);
    secrets::keychain::wipe(*text);
    return res;
  };
  if (auto done = from_copy()) return *done;
  LockFile lock_file;
  if (auto done = take_user_lock<Result<void>>(lock_file, from_copy)) return *done;

  // Holding the lock: a process that held it before may have written the copy.
  if (auto text = read_session_copy()) {
    auto res = install(*text, false);
    secrets::keychain::wipe(*text);
    return res;
  }
  auto item = secrets::keychain_cache::os_read_guarded(secrets::keychain::kInstallSecretsService, secrets::keychain::kAccount);
  if (!item) return std::unexpected(vault_error("keychain unavailable: " + item.error().text()));
  if (*item) {
    auto res = install(**item, true);
    secrets::keychain::wipe(**item);
    return res;
  }
  {
    Vault& v = vault();
    std::lock_guard lock(v.mu);
    empty_locked(v);
  }
  write_session_copy(kEmptyDocument, KeyUse::fresh_or_new);
  return {};
}

Result<std::optional<std::string>> http_token(std::string_view profile_id) {
  return get_entry(&Blob::http_tokens, profile_id);
}

Result<void> set_http_token(std::string_view profile_id, std::string_view token) {
  auto r = update([&](Blob& doc) {
    put_entry(doc.http_tokens, profile_id, token);
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<bool> delete_http_token(std::string_view profile_id) {
  bool had = false;
  auto r = update([&](Blob& doc) {
    had = erase_entry(doc.http_tokens, profile_id);
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return had;
}

Result<std::optional<std::string>> plugin_config(std::string_view profile_id) {
  return get_entry(&Blob::plugin_config, profile_id);
}

Result<void> set_plugin_config(std::string_view profile_id, std::string_view text) {
  auto r = update([&](Blob& doc) {
    put_entry(doc.plugin_config, profile_id, text);
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<bool> delete_plugin_config(std::string_view profile_id) {
  bool had = false;
  auto r = update([&](Blob& doc) {
    had = erase_entry(doc.plugin_config, profile_id);
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return had;
}

Result<std::optional<std::string>> export_json() {
  return with_loaded([](Vault& v) -> Result<std::optional<std::string>> { return serialize_blob(v.doc); });
}

std::size_t loaded_count() {
  Vault& v = vault();
  std::lock_guard lock(v.mu);
  if (v.state == LoadState::not_loaded) return 0;
  return std::max(v.doc.plugin_config.size(), v.doc.http_tokens.size());
}

namespace {

// With the keychain lock held: the blob as the keychain item holds it now.
// Never a session copy: the change must start from the item itself, which
// another configuration directory may have changed since this one's copy.
Result<Blob> read_current() {
  auto item = secrets::keychain_cache::os_read(secrets::keychain::kInstallSecretsService, secrets::keychain::kAccount);
  if (!item) return std::unexpected(vault_error("keychain unavailable: " + item.error().text()));
  if (!*item) return Blob{};
  auto blob = parse_blob(**item);
  secrets::keychain::wipe(**item);
  if (!blob) return std::unexpected(corrupt_error(blob.error()));
  return std::move(*blob);
}

}  // namespace

namespace {

}  // namespace

bool reapply_entries(const std::map<std::string, std::string>& was, const std::map<std::string, std::string>& is,
                     std::map<std::string, std::string>& target) {
  bool changed = false;
  for (const auto& [key, value] : is) {
    auto it = was.find(key);
    if (it != was.end() && it->second == value) continue;
    auto& slot = target[key];
    if (slot == value) continue;
    secrets::keychain::wipe(slot);
    slot = value;
    changed = true;
  }
  for (const auto& [key, value] : was)
    if (!is.contains(key)) changed = erase_entry(target, key) || changed;
  return changed;
}

namespace {

// Makes in `now` the edits that turned `before` into `after` (entries set,
// changed or erased); true when `now` changed.
bool reapply(const Blob& before, const Blob& after, Blob& now) {
  bool changed = reapply_entries(before.plugin_config, after.plugin_config, now.plugin_config);
  changed = reapply_entries(before.http_tokens, after.http_tokens, now.http_tokens) || changed;
  if (after.schema != before.schema && now.schema != after.schema) {
    now.schema = after.schema;
    changed = true;
  }
  if (after.expires_unix != before.expires_unix && now.expires_unix != after.expires_unix) {
    now.expires_unix = after.expires_unix;
    changed = true;
  }
  return changed;
}

}  // namespace

namespace {

// The failure to take the lock again after a round that wrote (its lock file
// went while it wrote): the change stands in the keychain, but whether it
// wrote over another's could not be checked. Said so, never "nothing was
// written".
InstallSecretsError written_unconfirmed(InstallSecretsError e) {
  constexpr std::string_view kNothing = "Nothing was read or written.";
  const std::string instead =
      "This command's change was written, but the lock file was removed or replaced while it wrote, so whether it "
      "wrote over another command's change could not be checked; run it again once the lock is free.";
  if (const auto at = e.message.find(kNothing); at != std::string::npos)
    e.message.replace(at, kNothing.size(), instead);
  else
    e.message += ". " + instead;
  return e;
}

// Whether the lock held still excludes every other writer of the item: its
// file is still the one of that name, and it is still the lock of the bus
// the keychain is reached on.
bool lock_stands(const LockFile& lock_file) { return lock_file.still_held() && lock_path() == lock_file.path(); }

}  // namespace

Result<bool> update(const Change& change) {
  ensure_run_dir();
  // Once written: the item as this change found it and as it left it.
  std::optional<std::pair<Blob, Blob>> written;
  for (int rounds = 0;; ++rounds) {
    LockFile lock_file;
    if (auto failed =
            take_user_lock<Result<bool>>(lock_file, []() -> std::optional<Result<bool>> { return std::nullopt; }))
      return written ? std::unexpected(written_unconfirmed(failed->error())) : *failed;
    auto current = read_current();
    if (!current) return std::unexpected(current.error());
    std::optional<Blob> before;
    if (!written) {
      before = *current;
      if (!change(*current)) {
        adopt(std::move(*current));
        return false;
      }
    } else if (!reapply(written->first, written->second, *current)) {
      // Every edit of this change still stands.
      adopt(std::move(*current));
      return true;
    }
    // The lock file removed or replaced while held (a clean-up, a hand), or
    // the bus reached no longer the one the lock is named by (it was started
    // again): a writer that came since holds the lock as it is now and may
    // have read the item too. Nothing was written in this round, so it starts
    // again from the item under the lock as it is now.
    if (!lock_stands(lock_file)) {
      if (rounds < kLockRounds) continue;
      return std::unexpected(lock_unusable(lock_path(), "it was removed or replaced while held, again and again", false));
    }
    if (auto r = persist_doc(*current); !r) return std::unexpected(r.error());
    // Gone while this wrote: a writer that came since may have read the item
    // before this write landed and put back what it read. This change's
    // edits are made again, under the lock as it is now, where they are missing.
    if (!lock_stands(lock_file) && rounds < kLockRounds) {
      if (!written) written.emplace(std::move(*before), *current);
      continue;
    }
    adopt(std::move(*current));
    return true;
  }
}

Result<void> with_keychain_lock(const LockedRound& round) {
  bool wrote = false;
  for (int rounds = 0;; ++rounds) {
    LockFile lock_file;
    if (auto failed =
            take_user_lock<Result<void>>(lock_file, []() -> std::optional<Result<void>> { return std::nullopt; }))
      return wrote ? std::unexpected(written_unconfirmed(failed->error())) : *failed;
    const Round r = round(rounds, [&] { return lock_stands(lock_file); });
    wrote = wrote || r == Round::written;
    if (r == Round::unchanged || (r == Round::written && (lock_stands(lock_file) || rounds >= kLockRounds)))
      return {};
    if (rounds >= kLockRounds)
      return std::unexpected(lock_unusable(lock_path(), "it was removed or replaced while held, again and again", false));
  }
}

Result<void> reload() {
  auto r = update([](Blob&) { return false; });
  if (!r) return std::unexpected(r.error());
  return {};
}

namespace testing {

void reset() {
  {
    Vault& v = vault();
    std::lock_guard lock(v.mu);
    empty_locked(v);
    v.state = LoadState::not_loaded;
  }
  SessionKey& sk = session_key_state();
  std::lock_guard lock(sk.mu);
  OPENSSL_cleanse(sk.key.data(), sk.key.size());
  sk.state = SessionKey::State::unknown;
  g_lock_step = std::chrono::milliseconds(50);
  g_lock_attempts = 200;
}

void set_lock_wait(std::chrono::milliseconds step, int attempts) {
  g_lock_step = step;
  g_lock_attempts = attempts;
}

void set_lock_dir(std::filesystem::path dir) { g_lock_dir = std::move(dir); }

void set_home(std::optional<std::filesystem::path> home) { g_home = std::move(home); }

std::filesystem::path user_lock_dir() { return install_secrets::user_lock_dir(); }

}  // namespace testing

}  // namespace quillmere::host::secrets::install_secrets

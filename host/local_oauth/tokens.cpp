/*
 * Keeps issued tokens in a JSON file shared between processes, with an in-memory copy that answers
 * bearer checks. Changes on a running server go through update_issued_tokens, which locks the
 * file, reads and prunes it, applies the change, writes, and publishes the new state with its
 * stamp. Checks compare that stamp with the file and reload when it differs. On a shared server
 * the file lock comes before tokens_mutex_, and tokens_mutex_ before stamp_mutex_. Authorization
 * codes are held in memory under their own mutex, and the last functions map a requested resource
 * to one of two kinds.
 */
#include "host/local_oauth/tokens.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "common/file.hpp"
#include "common/json_pretty.hpp"
#include "common/log.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "common/file_identity.hpp"
#include "host/atomic_file.hpp"
#include "host/change_watch.hpp"
#include "host/local_oauth/mod.hpp"

namespace quillmere::host::local_oauth {

namespace fs = std::filesystem;
using common::record::Fields;
using common::record::Node;
using common::record::RecordError;
using common::record::UnknownKeys;

namespace {

constexpr std::string_view kTarget = "quillmere_host::local_oauth";
// The store holds one entry per live token; far above any real store, and a
// bound on what a corrupt or hostile file can make us read.
constexpr std::size_t kMaxStoreBytes = 256u * 1024 * 1024;

// SHA-256 fetched from the provider once: every bearer check hashes its token.
Fingerprint sha256(std::string_view bytes) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  Fingerprint out{};
  unsigned int n = 0;
  // If the fetch or the digest fails, the one-shot SHA256 fills the result instead, so the caller
  // still gets a real hash.
  if (!md || !EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, md, nullptr))
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

std::string errno_text(int err) { return common::IoError::from_errno(err).text(); }

// Each time is folded into one nanosecond count: 5 s and 20 ns give 5000000020. The ctime is kept
// too, since it moves on a content change even when the mtime is set back.
FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                      static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// The store's identity for the per-request checks: stat'ed only after the
// change watch reports something.
std::optional<FileIdentity> watched_identity(const fs::path& path) {
  const common::FileIdentity id = change_watch::file_identity(path);
  // An absent file gives no identity, which sends refresh_live_locked on to open the path and find
  // out why.
  if (!id.present()) return std::nullopt;
  return FileIdentity{id.dev, id.ino, id.size, id.mtime_ns, id.ctime_ns};
}

std::optional<FileIdentity> stat_identity(const fs::path& path) {
  // Looks at whatever the name holds at this moment, so after a write it must run while the file
  // lock is still held. On failure the stamp goes without an identity, and the next refresh
  // compares contents instead.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

template <class T>
std::expected<T, RecordError> fail(RecordError e) {
  return std::unexpected(std::move(e));
}

// Only a missing value takes the fallback; an error from reading the key is passed on.
std::expected<std::string, RecordError> opt_string_or(const Fields& f, std::string_view key, std::string fallback) {
  auto v = f.opt_string(key);
  if (!v) return std::unexpected(v.error());
  return v->value_or(std::move(fallback));
}

std::expected<std::uint64_t, RecordError> req_u64(const Fields& f, std::string_view key) {
  auto v = f.opt_u64(key);
  if (!v) return std::unexpected(v.error());
  // Absence arrives as an empty optional and becomes an error here, because pruning and checking
  // both depend on an expiry.
  if (!*v) return std::unexpected(f.missing(key));
  return **v;
}

// The first bad field ends the parse and its error is passed up. client_id, login_assurance and
// family_id may be absent; the renderer leaves out an empty family_id, so its absence must read
// back as empty.
std::expected<AccessTokenRecord, RecordError> parse_access(const Node& node) {
  auto f = Fields::open(node, {"identity_id", "audience", "exp_unix", "client_id", "login_assurance", "family_id"},
                        UnknownKeys::Skip, "struct AccessTokenRecord");
  if (!f) return fail<AccessTokenRecord>(f.error());
  AccessTokenRecord r;
  auto id = f->req_string("identity_id");
  if (!id) return fail<AccessTokenRecord>(id.error());
  auto aud = f->req_string("audience");
  if (!aud) return fail<AccessTokenRecord>(aud.error());
  auto exp = req_u64(*f, "exp_unix");
  if (!exp) return fail<AccessTokenRecord>(exp.error());
  auto client = opt_string_or(*f, "client_id", "");
  if (!client) return fail<AccessTokenRecord>(client.error());
  auto tier = opt_string_or(*f, "login_assurance", default_login_assurance());
  if (!tier) return fail<AccessTokenRecord>(tier.error());
  auto family = opt_string_or(*f, "family_id", "");
  if (!family) return fail<AccessTokenRecord>(family.error());
  return AccessTokenRecord{std::move(*id),     std::move(*aud),  *exp, std::move(*client), std::move(*tier),
                           std::move(*family)};
}

// Follows the same pattern as parse_access. Here family_id matters to pruning: a refresh record
// goes as soon as its family is revoked, even before it expires.
std::expected<RefreshTokenRecord, RecordError> parse_refresh(const Node& node) {
  auto f = Fields::open(node, {"identity_id", "audience", "client_id", "exp_unix", "family_id", "login_assurance"},
                        UnknownKeys::Skip, "struct RefreshTokenRecord");
  if (!f) return fail<RefreshTokenRecord>(f.error());
  auto id = f->req_string("identity_id");
  if (!id) return fail<RefreshTokenRecord>(id.error());
  auto aud = f->req_string("audience");
  if (!aud) return fail<RefreshTokenRecord>(aud.error());
  auto client = opt_string_or(*f, "client_id", "");
  if (!client) return fail<RefreshTokenRecord>(client.error());
  auto exp = req_u64(*f, "exp_unix");
  if (!exp) return fail<RefreshTokenRecord>(exp.error());
  auto family = opt_string_or(*f, "family_id", "");
  if (!family) return fail<RefreshTokenRecord>(family.error());
  auto tier = opt_string_or(*f, "login_assurance", default_login_assurance());
  if (!tier) return fail<RefreshTokenRecord>(tier.error());
  return RefreshTokenRecord{std::move(*id),     std::move(*aud),    std::move(*client),
                            *exp,               std::move(*family), std::move(*tier)};
}

// One bad entry fails the whole store instead of being skipped, so a damaged file is not loaded in
// part. Absent tables read as empty and an absent counter as 0.
std::expected<IssuedTokenState, RecordError> parse_state(const Node& root) {
  auto f = Fields::open(root,
                        {"version", "access", "refresh", "consumed_refresh", "consumed_refresh_exp", "revoked_families",
                         "token_revocations", "all_token_revocations", "generation"},
                        UnknownKeys::Skip, "struct IssuedTokenState");
  if (!f) return fail<IssuedTokenState>(f.error());
  IssuedTokenState state;
  auto version = f->opt_int("version", 0, 0xffffffffll, "u32");
  if (!version) return fail<IssuedTokenState>(version.error());
  // A file without a version counts as 2, so parse_issued_token_store does not wipe it. The range
  // given to opt_int makes the cast lossless.
  state.version = static_cast<std::uint32_t>(version->value_or(2));

  // Gives a null pointer when the table is absent, so each use tests it before reading members.
  auto map_of = [&](std::string_view key) -> std::expected<const Node*, RecordError> {
    auto t = f->opt_table(key);
    if (!t) return std::unexpected(t.error());
    return *t;
  };
  auto access = map_of("access");
  if (!access) return fail<IssuedTokenState>(access.error());
  if (*access)
    for (const auto& [hash, node] : (*access)->members) {
      auto r = parse_access(node);
      if (!r) return fail<IssuedTokenState>(r.error());
      state.access.insert_or_assign(hash, std::move(*r));
    }
  auto refresh = map_of("refresh");
  if (!refresh) return fail<IssuedTokenState>(refresh.error());
  if (*refresh)
    for (const auto& [hash, node] : (*refresh)->members) {
      auto r = parse_refresh(node);
      if (!r) return fail<IssuedTokenState>(r.error());
      state.refresh.insert_or_assign(hash, std::move(*r));
    }
  auto consumed = map_of("consumed_refresh");
  if (!consumed) return fail<IssuedTokenState>(consumed.error());
  if (*consumed)
    for (const auto& [hash, node] : (*consumed)->members) {
      // The value is the family of the consumed token, so only a string will do.
      if (node.kind != Node::Kind::String) return fail<IssuedTokenState>(f->invalid_type(node, "a string"));
      state.consumed_refresh.insert_or_assign(hash, node.s);
    }
  // A map of counts or expiries: non-negative integers.
  const auto counts_of = [&](std::string_view key, std::unordered_map<std::string, std::uint64_t>& out)
      -> std::expected<void, RecordError> {
    auto table = map_of(key);
    if (!table) return std::unexpected(table.error());
    if (!*table) return {};
    for (const auto& [name, node] : (*table)->members) {
      // Signed and unsigned nodes are both taken. A negative one is refused, since -1 would turn
      // into 18446744073709551615 in the cast.
      if (node.kind == Node::Kind::Int && node.i >= 0)
        out.insert_or_assign(name, static_cast<std::uint64_t>(node.i));
      else if (node.kind == Node::Kind::UInt)
        out.insert_or_assign(name, node.u);
      else
        return std::unexpected(f->invalid_type(node, "a u64"));
    }
    return {};
  };
  if (auto read = counts_of("consumed_refresh_exp", state.consumed_refresh_exp); !read)
    return fail<IssuedTokenState>(read.error());
  auto revoked = f->opt_string_list("revoked_families");
  if (!revoked) return fail<IssuedTokenState>(revoked.error());
  if (*revoked) state.revoked_families.insert((*revoked)->begin(), (*revoked)->end());
  if (auto read = counts_of("token_revocations", state.token_revocations); !read)
    return fail<IssuedTokenState>(read.error());
  auto all = f->opt_u64("all_token_revocations");
  if (!all) return fail<IssuedTokenState>(all.error());
  state.all_token_revocations = all->value_or(0);
  auto generation = f->opt_string("generation");
  if (!generation) return fail<IssuedTokenState>(generation.error());
  // Empty stands for no generation yet; start_generation fills it at the next locked update.
  state.generation = generation->value_or("");
  return state;
}

std::expected<std::string, LocalOAuthError> read_file_bytes(const fs::path& path) {
  common::ReadOptions options;
  options.max_bytes = kMaxStoreBytes;
  auto bytes = common::read_whole_file(path, options);
  if (!bytes) return std::unexpected(LocalOAuthError::store(bytes.error().text()));
  return std::move(*bytes);
}

}  // namespace

// Access records are keyed by this hash, so a bearer token can be looked up without its text being
// in the table.
std::string sha256_hex(std::string_view text) { return hex_lower(sha256(text)); }

fs::path issued_tokens_path(const fs::path& config_dir) { return config_dir / "local_oauth" / "issued_tokens.json"; }

// There are three outcomes: no bytes give an empty store, content that does not parse is an error,
// and a schema below 2 is dropped with a warning and gives an empty store.
std::expected<IssuedTokenState, LocalOAuthError> parse_issued_token_store(std::string_view bytes) {
  if (bytes.empty()) return IssuedTokenState{};
  auto root = common::record::parse_json(bytes);
  if (!root) return std::unexpected(LocalOAuthError::store(root.error().text()));
  auto state = parse_state(*root);
  if (!state) return std::unexpected(LocalOAuthError::store(state.error().text()));
  if (state->version < 2) {
    common::log::warn(kTarget, "local_oauth issued_tokens.json is schema v" + std::to_string(state->version) +
                                   "; wiping (re-login required)");
    return IssuedTokenState{};
  }
  return std::move(*state);
}

std::expected<IssuedTokenState, LocalOAuthError> read_issued_token_file(const fs::path& config_dir) {
  const fs::path path = issued_tokens_path(config_dir);
  struct stat st {};
  // A store that cannot be stat'ed reads as empty, while one that exists but cannot be read or
  // parsed is an error. Callers that use value_or turn that error into an empty store too.
  if (::stat(path.c_str(), &st) != 0) return IssuedTokenState{};
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  return parse_issued_token_store(*bytes);
}

// Writes the text that parse_state reads back, so a field added here must be added there as well:
// unknown keys are skipped on reading and would be lost at the next write.
std::string render_issued_token_store(const IssuedTokenState& state) {
  boost::json::object root;
  // The layout below is version 2, so that number is written whatever state.version says.
  root["version"] = 2;
  boost::json::object access;
  for (const auto& [hash, r] : state.access) {
    boost::json::object o;
    o["identity_id"] = r.identity_id;
    o["audience"] = r.audience;
    o["exp_unix"] = r.exp_unix;
    o["client_id"] = r.client_id;
    o["login_assurance"] = r.login_assurance;
    if (!r.family_id.empty()) o["family_id"] = r.family_id;
    access[hash] = std::move(o);
  }
  root["access"] = std::move(access);
  boost::json::object refresh;
  for (const auto& [hash, r] : state.refresh) {
    boost::json::object o;
    o["identity_id"] = r.identity_id;
    o["audience"] = r.audience;
    o["client_id"] = r.client_id;
    o["exp_unix"] = r.exp_unix;
    o["family_id"] = r.family_id;
    o["login_assurance"] = r.login_assurance;
    refresh[hash] = std::move(o);
  }
  root["refresh"] = std::move(refresh);
  boost::json::object consumed;
  for (const auto& [hash, family] : state.consumed_refresh) consumed[hash] = family;
  root["consumed_refresh"] = std::move(consumed);
  boost::json::object consumed_exp;
  for (const auto& [hash, exp] : state.consumed_refresh_exp) consumed_exp[hash] = exp;
  root["consumed_refresh_exp"] = std::move(consumed_exp);
  boost::json::array revoked;
  for (const auto& family : state.revoked_families) revoked.emplace_back(family);
  root["revoked_families"] = std::move(revoked);
  boost::json::object revocations;
  for (const auto& [id, count] : state.token_revocations) revocations[id] = count;
  root["token_revocations"] = std::move(revocations);
  root["all_token_revocations"] = state.all_token_revocations;
  if (!state.generation.empty()) root["generation"] = state.generation;
  return common::to_pretty_json(root);
}

// Neither the live store nor the stamp is touched here. The caller should hold the file lock and
// publish the returned hash together with the identity of the new file.
std::expected<Fingerprint, LocalOAuthError> serialize_issued_token_store(const fs::path& config_dir,
                                                                        const IssuedTokenState& state) {
  const std::string bytes = render_issued_token_store(state);
  // Hashed from the exact bytes written, so a later read of the unchanged file gives the same
  // value.
  const Fingerprint fingerprint = sha256(bytes);
  const fs::path path = issued_tokens_path(config_dir);
  std::error_code ec;
  common::create_private_dirs(path.parent_path(), ec);
  if (ec) return std::unexpected(LocalOAuthError::store(common::IoError::from_code(ec).text()));
  ::chmod(path.parent_path().c_str(), 0700);
  auto written = atomic_file::write_atomic(path, bytes);
  if (!written) return std::unexpected(LocalOAuthError::store(written.error().text()));
  ::chmod(path.c_str(), 0600);
  return fingerprint;
}

// An expiry equal to `now` is already past: with `now` at 1000, a token of 1000 goes and one of
// 1001 stays.
void prune_expired_tokens(IssuedTokenState& state, std::uint64_t now) {
  std::erase_if(state.access, [&](const auto& e) { return e.second.exp_unix <= now; });
  std::erase_if(state.refresh, [&](const auto& e) {
    return e.second.exp_unix <= now || state.revoked_families.contains(e.second.family_id);
  });
  // A consumed token is forgotten only when its expiry is known and past; an entry without a
  // recorded expiry stays.
  std::erase_if(state.consumed_refresh, [&](const auto& e) {
    const auto exp = state.consumed_refresh_exp.find(e.first);
    return exp != state.consumed_refresh_exp.end() && exp->second <= now;
  });
  // Runs after the step above, which still needs these expiries; those left without a consumed
  // token are then dropped.
  std::erase_if(state.consumed_refresh_exp,
                [&](const auto& e) { return !state.consumed_refresh.contains(e.first); });
  if (state.version < 2) state.version = 2;
}

// Takes three values that together show whether tokens were revoked between two moments. If a
// person's count is 2 at sign-in and a revocation raises it to 3, the later mark differs. A person
// without an entry counts as 0.
RevocationMark revocation_mark(const IssuedTokenState& state, const std::string& identity_id) {
  const auto found = state.token_revocations.find(identity_id);
  return RevocationMark{found == state.token_revocations.end() ? 0 : found->second, state.all_token_revocations,
                        state.generation};
}

void start_generation(IssuedTokenState& state, const EntropySource& entropy) {
  // A generation, once set, is kept. A new or wiped store gets another, so its counts, which start
  // at 0 again, are not taken for those of the store before it.
  if (!state.generation.empty()) return;
  // Without entropy the store stays without one, and no code is issued
  // against it (issuance refuses an empty generation).
  if (auto fresh = random_token(16, entropy)) state.generation = std::move(*fresh);
}

// Other writers that use this lock are held off while the returned object lives. Callers limit the
// wait by placing a BoundedWaits in their scope.
std::expected<IssuedTokenLock, LocalOAuthError> lock_issued_token_file(const fs::path& config_dir) {
  // The lock sits on a file of its own because the store is replaced by rename: a lock on the old
  // file would not hold off a writer that opens the new one.
  const fs::path path = config_dir / "local_oauth" / "issued_tokens.json.lock";
  std::error_code ec;
  common::create_private_dirs(path.parent_path(), ec);
  if (ec) return std::unexpected(LocalOAuthError::store(common::IoError::from_code(ec).text()));
  // A file removed or replaced while this waited is let go for the one the
  // name holds now; anything but a regular file at the name is refused
  // without waiting.
  auto locked = file_lock::FileLock::acquire(path, 0600);
  if (!locked)
    return std::unexpected(
        LocalOAuthError::store_lock("issued_tokens lock file: " + locked.error().text(), locked.error().code));
  return IssuedTokenLock(std::move(*locked));
}

// ---- the server ---------------------------------------------------------------

ServerSeams ServerSeams::with_defaults() const {
  // Only the seams left empty are filled, so a caller can replace a single clock or the entropy
  // source and keep the other defaults.
  ServerSeams s = *this;
  if (!s.wall_clock)
    s.wall_clock = [] {
      return static_cast<std::int64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
              .count());
    };
  if (!s.monotonic_clock) s.monotonic_clock = [] { return std::chrono::steady_clock::now(); };
  if (!s.entropy) s.entropy = os_entropy;
  return s;
}

// The parameter has been moved from, so store_path_ and the loop read the member config_dir_.
// Members are initialised in declaration order, which means config_dir_ must be declared before
// store_path_.
LocalOAuthServer::LocalOAuthServer(fs::path config_dir, ServerSeams seams)
    : config_dir_(std::move(config_dir)),
      store_path_(issued_tokens_path(config_dir_)),
      seams_(seams.with_defaults()) {
  // Temporaries a killed writer left may hold token hashes or sealed secrets.
  for (const fs::path& dir : {config_dir_ / "local_oauth", config_dir_ / "local_oauth" / "users"})
    atomic_file::sweep_stale_temporaries(dir);
}

std::uint64_t LocalOAuthServer::now_unix() const {
  const std::int64_t now = seams_.wall_clock();
  // A wall clock before 1970 gives 0, since casting a negative value would yield a huge time at
  // which ordinary tokens count as expired.
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// Returns a copy of what is in memory, without bringing it up to date with the file first.
IssuedTokenState LocalOAuthServer::live_store() const {
  std::lock_guard lock(tokens_mutex_);
  return live_;
}

std::optional<IssuedStamp> LocalOAuthServer::issued_stamp() const {
  std::lock_guard lock(stamp_mutex_);
  return stamp_;
}

// Locks stamp_mutex_ itself, so a caller may hold tokens_mutex_ but not stamp_mutex_.
void LocalOAuthServer::set_issued_stamp(const IssuedStamp& stamp) {
  std::lock_guard lock(stamp_mutex_);
  stamp_ = stamp;
}

std::uint64_t LocalOAuthServer::store_reads() const {
  std::lock_guard lock(tokens_mutex_);
  return store_reads_;
}

void LocalOAuthServer::set_ensure_remote_hook(EnsureRemoteHook hook) {
  std::lock_guard lock(hook_mutex_);
  ensure_remote_ = std::move(hook);
}

// Hands out a copy, so the hook can run without hook_mutex_ being held.
EnsureRemoteHook LocalOAuthServer::ensure_remote_hook() const {
  std::lock_guard lock(hook_mutex_);
  return ensure_remote_;
}

void LocalOAuthServer::put_code(const std::string& code, AuthCodeRecord record, std::chrono::seconds lifetime) {
  const auto now = monotonic_now();
  std::lock_guard lock(codes_mutex_);
  // Codes that were not exchanged are cleared when another is stored, measured against the
  // lifetime passed with that one.
  std::erase_if(codes_, [&](const auto& e) { return now - e.second.issued_at >= lifetime; });
  codes_.insert_or_assign(code, std::move(record));
}

// Hands a code out once. The first call moves it from codes_ to spent_codes_; a further call
// within kSpentCodeMemory gets no record but the family of the first exchange, and is remembered
// as a second presentation.
TakenCode LocalOAuthServer::take_code(const std::string& code) {
  const auto now = monotonic_now();
  std::lock_guard lock(codes_mutex_);
  std::erase_if(spent_codes_, [&](const auto& e) { return now - e.second.at >= kSpentCodeMemory; });
  if (const auto spent = spent_codes_.find(code); spent != spent_codes_.end()) {
    spent->second.presented_again = true;
    return TakenCode{std::nullopt, spent->second.family};
  }
  auto node = codes_.extract(code);
  if (node.empty()) return TakenCode{};
  // The family is copied before the record is moved out on the next line.
  spent_codes_.insert_or_assign(code, SpentCode{node.mapped().family_id, now});
  return TakenCode{std::move(node.mapped()), std::nullopt};
}

// Gives a taken code back so that it can be tried again. It returns false, and the code stays
// spent, when someone presented it a second time in between.
bool LocalOAuthServer::restore_code(const std::string& code, AuthCodeRecord record) {
  std::lock_guard lock(codes_mutex_);
  if (const auto spent = spent_codes_.find(code); spent != spent_codes_.end() && spent->second.presented_again)
    return false;
  // With the spent entry left in place, take_code would refuse the restored code.
  spent_codes_.erase(code);
  codes_.insert_or_assign(code, std::move(record));
  return true;
}

bool LocalOAuthServer::code_presented_again(const std::string& code) const {
  std::lock_guard lock(codes_mutex_);
  const auto spent = spent_codes_.find(code);
  return spent != spent_codes_.end() && spent->second.presented_again;
}

// May include codes past their lifetime, as put_code is what prunes them.
std::size_t LocalOAuthServer::pending_codes() const {
  std::lock_guard lock(codes_mutex_);
  return codes_.size();
}

// Callers must not hold tokens_mutex_, because publish_written takes it. `change` works on a
// pruned copy, which has a generation if entropy was available, so a refusal or failure before the
// write leaves the live store as it was.
std::expected<void, LocalOAuthError> LocalOAuthServer::update_issued_tokens(
    const std::function<void(IssuedTokenState&)>& change, const UpdateSteps& steps) {
  auto file_lock = lock_issued_token_file(config_dir_);
  if (!file_lock) return std::unexpected(file_lock.error());
  if (steps.before_read && !steps.before_read())
    return std::unexpected(LocalOAuthError::store("the change was withdrawn before the store was read"));
  // Read from the file and not from live_, so changes made by other processes are kept. A store
  // that cannot be read counts as empty, and the write below replaces it.
  IssuedTokenState working = read_issued_token_file(config_dir_).value_or(IssuedTokenState{});
  prune_expired_tokens(working, now_unix());
  start_generation(working, seams_.entropy);
  // What an undone change writes back.
  std::optional<IssuedTokenState> before;
  // Copied after pruning but before the change, and only when a later step could still refuse the
  // change.
  if (steps.after_write) before = working;
  change(working);
  // This is the last point at which a refusal needs no undoing: nothing has been written or
  // published yet.
  if (steps.before_write && !steps.before_write())
    return std::unexpected(LocalOAuthError::store("the change was withdrawn before it was written"));
  auto written = serialize_issued_token_store(config_dir_, working);
  if (!written) return std::unexpected(written.error());
  // The stamp is taken while the file lock still keeps other writers out, so
  // it names the file just written.
  publish_written(std::move(working), IssuedStamp{*written, stat_identity(store_path_)});
  // The file and the live store already carry the change while after_write decides.
  if (!steps.after_write || steps.after_write()) return {};
  // The change is taken back: nothing it issued or spent stands.
  auto undone = serialize_issued_token_store(config_dir_, *before);
  // If the old state cannot be written back, the live store keeps the change as well, and `stands`
  // tells the caller that it took effect.
  if (!undone) {
    common::log::error(kTarget, "local_oauth: a change refused after its write could not be taken back",
                       {{"error", undone.error().text()}});
    LocalOAuthError stands =
        LocalOAuthError::store("the change was refused after its write, and stands: " + undone.error().text());
    stands.stands = true;
    return std::unexpected(std::move(stands));
  }
  // Writing the old state back gives the file a new identity, so state and stamp are published
  // again.
  publish_written(std::move(*before), IssuedStamp{*undone, stat_identity(store_path_)});
  return std::unexpected(LocalOAuthError::store("the change was withdrawn after it was written, and taken back"));
}

// State and stamp change under one hold of tokens_mutex_, so a check made under that lock does not
// pair a new stamp with old records.
void LocalOAuthServer::publish_written(IssuedTokenState state, const IssuedStamp& stamp) {
  std::lock_guard lock(tokens_mutex_);
  live_ = std::move(state);
  set_issued_stamp(stamp);
}

// Brings the live store up to date with the file (the tokens lock is held).
void LocalOAuthServer::refresh_live_locked() {
  const fs::path& path = store_path_;
  // The common case, an unchanged file, costs no read: writers replace the
  // store by rename, so the same five facts mean the same bytes.
  if (const auto file = watched_identity(path)) {
    std::lock_guard lock(stamp_mutex_);
    // A stamp without an identity does not match here, so the contents are compared further down.
    if (stamp_ && stamp_->file == *file) return;
  }
  int fd;
  // O_NONBLOCK keeps the open from hanging on a FIFO at this name; the regular-file test below
  // then refuses it. An open interrupted by a signal is tried again.
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  while (fd < 0 && errno == EINTR);
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
    std::lock_guard lock(stamp_mutex_);
    if (stamp_) {
      live_ = IssuedTokenState{};
      // Resetting the stamp makes this happen once: later checks of a still missing file return
      // without wiping or logging again.
      stamp_.reset();
      common::log::debug(kTarget, "local_oauth: issued_tokens.json removed; wiped live store");
    }
    return;
  }
  auto read_failed = [&](int err) {
    common::log::warn(kTarget, "local_oauth issued_tokens.json read failed; wiping live store (fail closed)",
                      {{"error", errno_text(err)}});
    live_ = IssuedTokenState{};
  };
  if (fd < 0) return read_failed(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return read_failed(err);
  }
  // Taken from the open descriptor, so it describes the file being read even if the name is
  // pointed at another one meanwhile.
  const FileIdentity file = identity_of(st);
  {
    std::lock_guard lock(stamp_mutex_);
    // A second look, for the case that the watch gave no identity or one that differs from the
    // opened file.
    if (stamp_ && stamp_->file == file) {
      ::close(fd);
      return;
    }
  }
  // The size is tested here to avoid reading a huge file, and again in the loop because a file may
  // grow while it is read.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxStoreBytes) {
    ::close(fd);
    return read_failed(S_ISREG(st.st_mode) ? EFBIG : EINVAL);
  }
  // Refreshes that stop at an identity check are not counted, only those that go on to read the
  // contents.
  ++store_reads_;
  std::string bytes;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return read_failed(err);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxStoreBytes) {
      ::close(fd);
      return read_failed(EFBIG);
    }
  }
  ::close(fd);
  const Fingerprint hash = sha256(bytes);
  {
    std::lock_guard lock(stamp_mutex_);
    // The contents are the same under a new identity, after a touch for instance. Only the
    // identity is updated, so the next check can stop at the first comparison, and nothing is
    // parsed.
    if (stamp_ && stamp_->hash == hash) {
      stamp_->file = file;
      return;
    }
  }
  auto parsed = parse_issued_token_store(bytes);
  if (parsed) {
    prune_expired_tokens(*parsed, now_unix());
    live_ = std::move(*parsed);
  } else {
    common::log::warn(kTarget, "local_oauth issued_tokens.json reload failed; wiping live store (fail closed)",
                      {{"error", parsed.error().text()}});
    live_ = IssuedTokenState{};
  }
  // The stamp is set even when the parse failed, so the same broken file is not read again for
  // each request.
  set_issued_stamp(IssuedStamp{hash, file});
  common::log::debug(kTarget, "local_oauth: reloaded issued_tokens.json after content fingerprint change");
}

std::shared_ptr<LocalOAuthServer> open_issued_token_store(const fs::path& config_dir, ServerSeams seams) {
  auto server = std::make_shared<LocalOAuthServer>(config_dir, std::move(seams));
  // Nobody else has this server yet, so taking tokens_mutex_ before the file lock, the reverse of
  // update_issued_tokens, cannot deadlock.
  std::lock_guard lock(server->tokens_mutex_);
  {
    // A lock held elsewhere does not keep the server from starting: past
    // the wait it reads the store as it is.
    file_lock::BoundedWaits bounded(kStoreLockWait);
    auto file_lock = lock_issued_token_file(config_dir);
    if (file_lock) {
      IssuedTokenState state = read_issued_token_file(config_dir).value_or(IssuedTokenState{});
      prune_expired_tokens(state, server->now_unix());
      start_generation(state, server->entropy());
      // Writing at start stores the pruned state with its generation and gives a stamp that
      // matches the file. If the write fails, the code below falls back to reading.
      if (auto written = serialize_issued_token_store(config_dir, state)) {
        server->live_ = std::move(state);
        server->set_issued_stamp(IssuedStamp{*written, stat_identity(issued_tokens_path(config_dir))});
        return server;
      }
    }
  }
  // On this path the store may still lack a generation; the next successful update starts one.
  server->live_ = read_issued_token_file(config_dir).value_or(IssuedTokenState{});
  common::ReadOptions options;
  options.max_bytes = kMaxStoreBytes;
  // Without the file lock an identity taken now could belong to a newer file, so it is left out.
  // The first refresh then compares the hash and, if it is the same, fills the identity in.
  if (auto bytes = common::read_whole_file(issued_tokens_path(config_dir), options))
    server->set_issued_stamp(IssuedStamp{sha256(*bytes), std::nullopt});
  return server;
}

namespace {

// The claims of a live record for `token`, checked against the resource.
std::expected<LocalTokenClaims, LocalOAuthError> claims_of(const AccessTokenRecord& record, std::string_view token,
                                                           std::string_view resource) {
  const auto reject = [&] { return std::unexpected(LocalOAuthError::of(LocalOAuthError::Kind::InvalidCredentials)); };
  // Outer white space is ignored, but the rest must match exactly, so even an extra trailing slash
  // is refused.
  if (common::trim_unicode_ws(record.audience) != common::trim_unicode_ws(resource)) return reject();
  const std::size_t first = token.find('.');
  // The token must have exactly two dots. In "qmlo1.user7.x" they stand at 5 and 11, so the middle
  // part starts at 6, has length 5 and must equal the identity in the record.
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return reject();
  if (token.substr(0, first) != "qmlo1" || token.substr(first + 1, second - first - 1) != record.identity_id)
    return reject();
  return LocalTokenClaims{std::string(kLocalIssuerUrl), record.identity_id, record.audience,
                          normalize_login_assurance(record.login_assurance)};
}

}  // namespace

std::optional<std::expected<LocalTokenClaims, LocalOAuthError>> validate_access_token_if_current(
    LocalOAuthServer& server, std::string_view token, std::string_view resource) {
  return validate_access_token_if_current(server, token, resource, change_watch::file_identity(server.store_path_));
}

// Tries to answer from memory, without waiting for tokens_mutex_ or reading the store. An empty
// result means undecided, not refused; validate_access_token can then settle it.
std::optional<std::expected<LocalTokenClaims, LocalOAuthError>> validate_access_token_if_current(
    LocalOAuthServer& server, std::string_view token, std::string_view resource,
    const common::FileIdentity& store_file) {
  if (!store_file.present()) return std::nullopt;
  const FileIdentity file{store_file.dev, store_file.ino, store_file.size, store_file.mtime_ns, store_file.ctime_ns};
  const std::uint64_t now = server.now_unix();
  const std::string hash = sha256_hex(token);
  std::unique_lock lock(server.tokens_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  {
    std::lock_guard stamp_lock(server.stamp_mutex_);
    // The live store speaks for the file only while their identities agree.
    if (!server.stamp_ || !(server.stamp_->file == file)) return std::nullopt;
  }
  const auto found = server.live_.access.find(hash);
  // The live store is known to match the file at this point, so an unknown token is a final
  // refusal.
  if (found == server.live_.access.end())
    return std::unexpected(LocalOAuthError::of(LocalOAuthError::Kind::InvalidCredentials));
  // Left to validate_access_token, which also tries to erase the record from the file.
  if (found->second.exp_unix <= now) return std::nullopt;
  return claims_of(found->second, token, resource);
}

std::expected<LocalTokenClaims, LocalOAuthError> validate_access_token(LocalOAuthServer& server,
                                                                      std::string_view token,
                                                                      std::string_view resource) {
  const auto reject = [&] { return std::unexpected(LocalOAuthError::of(LocalOAuthError::Kind::InvalidCredentials)); };
  const std::uint64_t now = server.now_unix();
  const std::string hash = sha256_hex(token);
  std::unique_lock lock(server.tokens_mutex_);
  // This may replace live_, so the lookup must come after it and under the same hold of the lock.
  server.refresh_live_locked();
  const auto found = server.live_.access.find(hash);
  if (found == server.live_.access.end()) return reject();
  if (found->second.exp_unix <= now) {
    // Erased under the file lock, without the tokens lock, and only when
    // that lock is free now: the refusal does not depend on it (a later
    // write prunes the record anyway), so no bearer check waits on another
    // process's hold of the file.
    lock.unlock();
    const file_lock::BoundedWaits no_wait(std::chrono::milliseconds(0));
    (void)server.update_issued_tokens([&](IssuedTokenState& s) { s.access.erase(hash); });
    return reject();
  }
  // `found` points into live_, so the claims are built before the lock is released.
  return claims_of(found->second, token, resource);
}

// Expired records are pruned before the change runs, so the result counts live tokens: two access
// tokens and one refresh token give 3.
std::expected<std::uint64_t, LocalOAuthError> revoke_identity_tokens(LocalOAuthServer& server,
                                                                    std::string_view identity_id) {
  const std::string id(common::trim_unicode_ws(identity_id));
  // A blank name is refused before a counter can be created under it.
  if (id.empty()) return std::unexpected(LocalOAuthError::invalid_identity_id(""));
  std::uint64_t removed = 0;
  auto updated = server.update_issued_tokens([&](IssuedTokenState& s) {
    // Codes issued before now are not exchanged any more.
    ++s.token_revocations[id];
    removed += std::erase_if(s.access, [&](const auto& e) { return e.second.identity_id == id; });
    removed += std::erase_if(s.refresh, [&](const auto& e) {
      if (e.second.identity_id != id) return false;
      // An empty family must stay out of the set: prune_expired_tokens would then drop the refresh
      // records that have no family, whoever they belong to.
      if (!e.second.family_id.empty()) s.revoked_families.insert(e.second.family_id);
      return true;
    });
  });
  if (!updated) return std::unexpected(updated.error());
  return removed;
}

std::expected<std::uint64_t, LocalOAuthError> revoke_all_issued_tokens(LocalOAuthServer& server) {
  std::uint64_t removed = 0;
  auto updated = server.update_issued_tokens([&](IssuedTokenState& s) {
    // Counted before the tables are cleared, as their sizes are 0 afterwards.
    removed = s.access.size() + s.refresh.size();
    s.access.clear();
    s.refresh.clear();
    s.consumed_refresh.clear();
    s.consumed_refresh_exp.clear();
    s.revoked_families.clear();
    // One shared counter makes earlier marks differ for everybody, including people without an
    // entry in token_revocations.
    ++s.all_token_revocations;
  });
  if (!updated) return std::unexpected(updated.error());
  return removed;
}

// ---- protected resources ----------------------------------------------------

namespace {

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

// Swaps a trailing "/mcp" for "/user": "base/mcp/" becomes "base/mcp", then "base", then
// "base/user". A base without that suffix just gets "/user" added.
std::string user_plane_resource(std::string_view base) {
  std::string_view s = strip_trailing_slashes(common::trim_unicode_ws(base));
  if (s.size() >= 4 && s.ends_with("/mcp")) s.remove_suffix(4);
  // Needed for a base such as "base//mcp", which still ends in a slash once the suffix is gone.
  s = strip_trailing_slashes(s);
  return std::string(s) + "/user";
}

// With the base "base/mcp", the request "base/mcp/" is Mcp, "base/user" is UserPlane and plain
// "base" is neither. Apart from outer white space and trailing slashes the text must match
// exactly.
std::optional<ResourceKind> classify_resource(std::string_view requested, std::string_view base) {
  const std::string_view a = strip_trailing_slashes(common::trim_unicode_ws(requested));
  const std::string_view c = strip_trailing_slashes(common::trim_unicode_ws(base));
  if (a.empty() || c.empty()) return std::nullopt;
  if (a == c) return ResourceKind::Mcp;
  // The view refers to a temporary string that lives only until the end of this comparison, so it
  // must not be stored.
  if (a == strip_trailing_slashes(user_plane_resource(c))) return ResourceKind::UserPlane;
  return std::nullopt;
}

std::optional<ResolvedResource> resolve_requested_resource(std::string_view requested, std::string_view base) {
  const std::string_view trimmed_base = common::trim_unicode_ws(base);
  if (trimmed_base.empty()) return std::nullopt;
  // A request that names no resource gets the Mcp one, while an unknown name is refused below.
  if (common::trim_unicode_ws(requested).empty()) return ResolvedResource{ResourceKind::Mcp, std::string(trimmed_base)};
  const auto kind = classify_resource(requested, base);
  if (!kind) return std::nullopt;
  // The spelling of the base is returned, not that of the request: "base/mcp/" asked against
  // "base/mcp" yields "base/mcp". claims_of compares audiences exactly, so a varying slash would
  // matter there.
  if (*kind == ResourceKind::Mcp) return ResolvedResource{ResourceKind::Mcp, std::string(trimmed_base)};
  return ResolvedResource{ResourceKind::UserPlane, user_plane_resource(base)};
}

}  // namespace quillmere::host::local_oauth

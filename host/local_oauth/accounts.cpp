/*
 * Stores each local account as its own JSON file and builds the sign-in name and second-factor
 * operations on top. A change loads the record with load_local_user, which opens the sealed TOTP
 * secret, edits it in memory and hands it to save_local_user, which seals the secret and replaces
 * the file whole. The login search and the duplicate check scan the directory instead and leave
 * secrets sealed. No record is kept between calls, so the files are the only state shared.
 * accept_totp_code holds a lock file around its read, check and write, because matching a step and
 * recording it must act as one.
 */
#include "host/local_oauth/accounts.hpp"

#include <cerrno>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "common/file.hpp"
#include "common/ids.hpp"
#include "common/json_pretty.hpp"
#include "common/log.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "host/atomic_file.hpp"
#include "host/file_lock.hpp"
#include "host/identity/identity.hpp"
#include "host/local_oauth/totp.hpp"
#include "host/local_oauth/totp_seal.hpp"

namespace quillmere::host::local_oauth {

namespace fs = std::filesystem;
using common::record::Fields;
using common::record::RecordError;
using common::record::UnknownKeys;

namespace {

// Copies the id, so the error stays valid after the caller's view is gone.
std::unexpected<LocalOAuthError> bad_id(std::string_view id) {
  return std::unexpected(LocalOAuthError::invalid_identity_id(std::string(id)));
}

fs::path users_dir(const fs::path& config_dir) { return config_dir / "local_oauth" / "users"; }

// Reads the nested passkey table and stops at the first reader error, so a slot is returned
// complete or not at all.
std::expected<PasskeySlot, RecordError> parse_passkey(const common::record::Node& node) {
  auto f = Fields::open(node, {"credential_id", "public_key", "sign_count", "label"}, UnknownKeys::Skip,
                        "struct PasskeySlot");
  if (!f) return std::unexpected(f.error());
  PasskeySlot slot;
  auto id = f->req_string("credential_id");
  if (!id) return std::unexpected(id.error());
  auto key = f->req_string("public_key");
  if (!key) return std::unexpected(key.error());
  // The upper bound is the largest 32-bit value, 4294967295, so the cast below cannot cut the
  // number. A missing count reads as 0.
  auto count = f->opt_int("sign_count", 0, 0xffffffffll, "u32");
  if (!count) return std::unexpected(count.error());
  slot.credential_id = std::move(*id);
  slot.public_key = std::move(*key);
  slot.sign_count = static_cast<std::uint32_t>(count->value_or(0));
  // serialize_local_user writes a missing label as an explicit null, so null has to be accepted
  // here as well as an absent key. Both leave the slot without a label.
  if (const auto* label = f->get("label"); label && label->kind != common::record::Node::Kind::Null) {
    auto text = f->opt_string("label");
    if (!text) return std::unexpected(text.error());
    slot.label = std::move(*text);
  }
  return slot;
}

std::string normalized_login(std::string_view login) { return common::ascii_lower(common::trim_unicode_ws(login)); }

// The login rule: 5 to 254 bytes, no white space, an '@' that is not first,
// and a domain part with a '.' that neither begins nor ends it.
bool is_valid_login(std::string_view login) {
  if (login.size() < 5 || login.size() > 254) return false;
  std::size_t i = 0;
  while (i < login.size()) {
    // Decode one code point for the white-space check; ill-formed bytes are
    // not white space.
    const unsigned char c = static_cast<unsigned char>(login[i]);
    // The lead byte alone gives the sequence length: below 0x80 one byte, below 0xe0 two, below
    // 0xf0 three, else four.
    std::size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    // A sequence cut off by the end of the text is taken as one byte, which keeps the loop below
    // from reading past the end.
    if (i + len > login.size()) len = 1;
    char32_t cp = c;
    if (len > 1) {
      // The shift drops the length bits of the lead byte, and each later byte adds six bits. For
      // E3 80 80 the length is 3 and the mask 0x0f, so cp goes from 3 to 0xC0 to 0x3000, the
      // ideographic space.
      cp = c & (0xff >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(login[i + k]) & 0x3f);
    }
    if (common::is_unicode_ws(cp)) return false;
    i += len;
  }
  const std::size_t at = login.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view domain = login.substr(at + 1);
  return !domain.empty() && domain.find('.') != std::string_view::npos && domain.front() != '.' &&
         domain.back() != '.';
}


// Loads the record of an account that must have a password.
std::expected<LocalAuthUser, LocalOAuthError> load_enrolled(const fs::path& config_dir, std::string_view id) {
  auto loaded = load_local_user(config_dir, id);
  if (!loaded) return std::unexpected(loaded.error());
  // A record without a password hash gets the same answer as no record. A second factor can
  // therefore be added only to an account that already has a first one.
  if (!*loaded || (*loaded)->password_hash.empty())
    return std::unexpected(LocalOAuthError::of(LocalOAuthError::Kind::NotEnrolled));
  return std::move(**loaded);
}

}  // namespace

// The password hash stays empty, so a record that set_login creates from this is still refused by
// load_enrolled until a password is stored.
LocalAuthUser new_local_user(std::string_view identity_id) {
  LocalAuthUser user;
  user.identity_id = std::string(identity_id);
  return user;
}

// Writes the fields as they are and does no sealing itself. save_local_user must pass in its
// sealed copy, or the TOTP secret would reach the disk in plain text.
std::string serialize_local_user(const LocalAuthUser& user) {
  boost::json::object o;
  o["identity_id"] = user.identity_id;
  if (user.login) o["login"] = *user.login;
  o["password_hash"] = user.password_hash;
  o["must_change_password"] = user.must_change_password;
  if (user.totp_secret) o["totp_secret"] = *user.totp_secret;
  if (user.totp_last_step) o["totp_last_step"] = *user.totp_last_step;
  if (user.passkey) {
    boost::json::object p;
    p["credential_id"] = user.passkey->credential_id;
    p["public_key"] = user.passkey->public_key;
    p["sign_count"] = user.passkey->sign_count;
    // Unlike the optional members of the account, a missing label is written out as null.
    // parse_passkey reads it back as no label, so a record survives the round trip unchanged.
    if (user.passkey->label) p["label"] = *user.passkey->label;
    else p["label"] = nullptr;
    o["passkey"] = std::move(p);
  }
  return common::to_pretty_json(o);
}

// Turns text into a record without touching the file system or the key, so totp_secret comes back
// exactly as stored, sealed or plain. Opening it is left to load_local_user.
std::expected<LocalAuthUser, std::string> parse_local_user(std::string_view text) {
  auto node = common::record::parse_json(text);
  if (!node) return std::unexpected(node.error().text());
  // Keys outside this list are skipped, so a record with extra members still loads. They are not
  // carried in the struct, and the next save of that record drops them.
  auto f = Fields::open(*node,
                        {"identity_id", "login", "password_hash", "must_change_password", "totp_secret",
                         "totp_last_step", "passkey"},
                        UnknownKeys::Skip, "struct LocalAuthUser");
  if (!f) return std::unexpected(f.error().text());
  LocalAuthUser user;
  auto id = f->req_string("identity_id");
  if (!id) return std::unexpected(id.error().text());
  auto login = f->opt_string("login");
  if (!login) return std::unexpected(login.error().text());
  auto hash = f->req_string("password_hash");
  if (!hash) return std::unexpected(hash.error().text());
  auto must = f->opt_bool("must_change_password");
  if (!must) return std::unexpected(must.error().text());
  auto totp = f->opt_string("totp_secret");
  if (!totp) return std::unexpected(totp.error().text());
  auto last_step = f->opt_u64("totp_last_step");
  if (!last_step) return std::unexpected(last_step.error().text());
  auto passkey = f->opt_table("passkey");
  if (!passkey) return std::unexpected(passkey.error().text());
  user.identity_id = std::move(*id);
  user.login = std::move(*login);
  user.password_hash = std::move(*hash);
  user.must_change_password = must->value_or(false);
  user.totp_secret = std::move(*totp);
  user.totp_last_step = *last_step;
  // An account without a passkey has no table here and keeps an empty slot. A table that is
  // present but malformed fails the whole record rather than loading the account without its
  // passkey.
  if (*passkey) {
    auto slot = parse_passkey(**passkey);
    if (!slot) return std::unexpected(slot.error().text());
    user.passkey = std::move(*slot);
  }
  return user;
}

// Joins the id into the path without checking it. Functions here that take an id from outside test
// it with is_valid_slug first, and a new caller has to do the same.
fs::path local_user_path(const fs::path& config_dir, std::string_view identity_id) {
  return users_dir(config_dir) / (std::string(identity_id) + ".json");
}

std::expected<std::optional<LocalAuthUser>, LocalOAuthError> load_local_user(const fs::path& config_dir,
                                                                              std::string_view identity_id) {
  // Checked before the path is built, since the id becomes a file name.
  if (!common::is_valid_slug(identity_id)) return bad_id(identity_id);
  const fs::path path = local_user_path(config_dir, identity_id);
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return std::nullopt;
  auto text = common::read_utf8_file(path);
  if (!text) return std::unexpected(LocalOAuthError::store(text.error().text()));
  auto user = parse_local_user(*text);
  if (!user) return std::unexpected(LocalOAuthError::store(user.error()));
  // The caller gets the opened secret, ready for matched_totp_step. If it cannot be opened the
  // whole load fails, so an account with a second factor is never returned as if it had none.
  if (user->totp_secret) {
    auto secret = open_totp_secret(config_dir, user->identity_id, *user->totp_secret);
    if (!secret) return std::unexpected(secret.error());
    user->totp_secret = std::move(*secret);
  }
  return std::optional<LocalAuthUser>(std::move(*user));
}

// Seals first and writes last: a failure to seal or to create the directory returns before the
// write, leaving an existing record as it was.
std::expected<void, LocalOAuthError> save_local_user(const fs::path& config_dir, const LocalAuthUser& user) {
  if (!common::is_valid_slug(user.identity_id)) return bad_id(user.identity_id);
  // Sealing works on a copy, so the caller's record keeps its plain secret and can be used or
  // saved again.
  LocalAuthUser stored = user;
  if (stored.totp_secret) {
    auto sealed = seal_totp_secret(config_dir, stored.identity_id, *stored.totp_secret);
    if (!sealed) return std::unexpected(sealed.error());
    stored.totp_secret = std::move(*sealed);
  }
  const fs::path dir = users_dir(config_dir);
  std::error_code ec;
  common::create_private_dirs(dir, ec);
  if (ec) return std::unexpected(LocalOAuthError::store(common::IoError::from_code(ec).text()));
  ::chmod(dir.c_str(), 0700);
  const fs::path path = local_user_path(config_dir, user.identity_id);
  // The atomic write means a reader that takes no lock, such as list_local_users, finds either the
  // old record or the new one and not a half-written file.
  auto written = atomic_file::write_atomic(path, serialize_local_user(stored));
  if (!written) return std::unexpected(LocalOAuthError::store(written.error().text()));
  ::chmod(path.c_str(), 0600);
  return {};
}

// Scans the directory for the login lookups. Secrets in the result are as stored, so a record that
// is to be changed should be fetched through load_local_user instead.
std::expected<std::vector<LocalAuthUser>, LocalOAuthError> list_local_users(const fs::path& config_dir) {
  const fs::path dir = users_dir(config_dir);
  std::error_code ec;
  // The directory is created by the first save, so before that an absent one simply means there
  // are no accounts.
  if (!fs::exists(dir, ec) || ec) return std::vector<LocalAuthUser>{};
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(LocalOAuthError::store(common::IoError::from_code(ec).text()));
  std::vector<LocalAuthUser> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;
    auto text = common::read_utf8_file(path);
    // A file that cannot be read or parsed is passed over, so one damaged record does not stop the
    // others from being found by login.
    if (!text) continue;
    auto user = parse_local_user(*text);
    if (!user) continue;
    out.push_back(std::move(*user));
  }
  return out;
}

std::expected<void, LocalOAuthError> delete_local_user(const fs::path& config_dir, std::string_view identity_id) {
  if (!common::is_valid_slug(identity_id)) return bad_id(identity_id);
  const fs::path path = local_user_path(config_dir, identity_id);
  // ENOENT counts as success, so deleting twice, or after another process has deleted the record,
  // is harmless.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(LocalOAuthError::store(common::last_io_error().text()));
  return {};
}

// Looks only at whether the file can be found, not at its content or whether the identity is
// active. require_active_identity answers that.
IdentityFileState identity_file_state(const fs::path& config_dir, std::string_view identity_id) {
  // No identity can have an invalid id, so this counts as certainly absent and not as unknown.
  if (!common::is_valid_slug(identity_id)) return IdentityFileState::Absent;
  const fs::path path = config_dir / "identities" / (std::string(identity_id) + ".toml");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return IdentityFileState::Present;
  // Only errors that prove the file is missing give Absent, because callers delete account records
  // on that answer. A refused permission, for instance, gives Unknown and the record is kept.
  return errno == ENOENT || errno == ENOTDIR ? IdentityFileState::Absent : IdentityFileState::Unknown;
}

bool identity_exists(const fs::path& config_dir, std::string_view identity_id) {
  return identity_file_state(config_dir, identity_id) == IdentityFileState::Present;
}

// Goes through the identity store rather than testing for the file, since the active flag is part
// of the loaded identity. An unknown identity, a disabled one and a store failure each get their
// own error, so a caller can tell a bad id from a server problem.
std::expected<void, LocalOAuthError> require_active_identity(const fs::path& config_dir,
                                                             std::string_view identity_id) {
  if (!common::is_valid_slug(identity_id)) return bad_id(identity_id);
  auto store = identity::IdentityStore::open(config_dir);
  if (!store) return std::unexpected(LocalOAuthError::identity_store(store.error().text()));
  auto identity = store->load(identity_id);
  if (!identity) {
    if (identity.error().kind == identity::IdentityError::Kind::NotFound)
      return std::unexpected(LocalOAuthError::identity_not_found(std::string(identity_id)));
    return std::unexpected(LocalOAuthError::identity_store(identity.error().text()));
  }
  if (!identity->is_active()) return std::unexpected(LocalOAuthError::identity_disabled(std::string(identity_id)));
  return {};
}

// Tries the typed name as an identity id first and as a login second, so an id that has a record
// wins over a login with the same text.
std::expected<std::string, LocalOAuthError> find_local_user_by_login(const fs::path& config_dir,
                                                                     std::string_view typed) {
  const std::string_view name = common::trim_unicode_ws(typed);
  // A blank name and a name that matches nothing give the same error a caller would use for wrong
  // credentials, not one that says the name is unknown.
  const auto invalid = [&] { return std::unexpected(LocalOAuthError::of(LocalOAuthError::Kind::InvalidCredentials)); };
  if (name.empty()) return invalid();
  // An identity without an account record falls through to the login search. A record that exists
  // but fails to load is reported as an error instead of being treated as no match.
  if (common::is_valid_slug(name) && identity_exists(config_dir, name)) {
    auto record = load_local_user(config_dir, name);
    if (!record) return std::unexpected(record.error());
    if (*record) return std::string(name);
  }
  const std::string wanted = common::ascii_lower(name);
  auto users = list_local_users(config_dir);
  if (!users) return std::unexpected(users.error());
  for (const auto& user : *users) {
    if (!user.login || normalized_login(*user.login) != wanted) continue;
    switch (identity_file_state(config_dir, user.identity_id)) {
      case IdentityFileState::Present: return user.identity_id;
      // The orphan is removed so it no longer holds its login, and the search goes on because a
      // later record may carry the same login with a live identity. The result of the delete is
      // ignored: this record is no match either way.
      case IdentityFileState::Absent: (void)delete_local_user(config_dir, user.identity_id); break;
      case IdentityFileState::Unknown: break;  // cannot tell: neither a match nor an orphan
    }
  }
  return invalid();
}

// Checks the form of the login and then its uniqueness among the other records before anything is
// saved, so a refused login leaves the old one in place.
std::expected<void, LocalOAuthError> set_login(const fs::path& config_dir, std::string_view identity_id,
                                               std::string_view login) {
  if (!common::is_valid_slug(identity_id)) return bad_id(identity_id);
  auto loaded = load_local_user(config_dir, identity_id);
  if (!loaded) return std::unexpected(loaded.error());
  // With no record yet, a fresh one is used. The file comes into being only when one of the saves
  // below succeeds.
  LocalAuthUser user = loaded->value_or(new_local_user(identity_id));
  const std::string_view trimmed = common::trim_unicode_ws(login);
  // Clearing returns before the form and duplicate checks, as an absent login cannot clash with
  // another.
  if (trimmed.empty()) {
    user.login.reset();
    return save_local_user(config_dir, user);
  }
  if (!is_valid_login(trimmed))
    return std::unexpected(LocalOAuthError::store("login must be a valid email address (e.g. " +
                                                  std::string(kLoginExample) + ")"));
  const std::string stored = common::ascii_lower(trimmed);
  auto users = list_local_users(config_dir);
  if (!users) return std::unexpected(users.error());
  for (const auto& other : *users) {
    // The account's own record is skipped, so setting the same login again, or only changing its
    // case, is not taken for a duplicate.
    if (other.identity_id == identity_id || !other.login || normalized_login(*other.login) != stored) continue;
    // An identity that cannot be looked at still holds its claim.
    if (identity_file_state(config_dir, other.identity_id) == IdentityFileState::Absent) {
      (void)delete_local_user(config_dir, other.identity_id);
      continue;
    }
    return std::unexpected(LocalOAuthError::store("login " + std::string(trimmed) + " is already used by identity " +
                                                  other.identity_id));
  }
  user.login = stored;
  return save_local_user(config_dir, user);
}

// Replaces an earlier secret at once, so codes of the old one stop working. The plain secret is
// returned only after the save succeeded, so nobody is shown a secret the account does not hold.
std::expected<std::string, LocalOAuthError> enroll_totp_secret(const fs::path& config_dir,
                                                               std::string_view identity_id,
                                                               const EntropySource& entropy) {
  auto user = load_enrolled(config_dir, identity_id);
  if (!user) return std::unexpected(user.error());
  auto secret = generate_totp_secret(entropy);
  if (!secret) return std::unexpected(secret.error());
  user->totp_secret = *secret;
  // The last step belonged to the old secret. Left in place, it could refuse a valid first code of
  // the new one.
  user->totp_last_step.reset();
  auto saved = save_local_user(config_dir, *user);
  if (!saved) return std::unexpected(saved.error());
  return *secret;
}

// Stores a secret that was drawn elsewhere.
std::expected<void, LocalOAuthError> store_totp_secret(const fs::path& config_dir, std::string_view identity_id,
                                                       std::string_view secret,
                                                       std::optional<std::uint64_t> accepted_step) {
  auto user = load_enrolled(config_dir, identity_id);
  if (!user) return std::unexpected(user.error());
  const std::string_view trimmed = common::trim_unicode_ws(secret);
  if (trimmed.empty()) return std::unexpected(LocalOAuthError::store("empty totp secret"));
  user->totp_secret = std::string(trimmed);
  // Overwrites the old step even when none is given. With accepted_step 100, accept_totp_code
  // refuses the code of step 100 and takes that of step 101.
  user->totp_last_step = accepted_step;
  return save_local_user(config_dir, *user);
}

// Returns false when the code is no good and an error when the check could not be completed or was
// withdrawn, so callers must keep the two apart.
std::expected<bool, LocalOAuthError> accept_totp_code(const fs::path& config_dir, std::string_view identity_id,
                                                      std::string_view typed, std::int64_t unix_seconds,
                                                      const TotpSpendSteps& steps) {
  if (!common::is_valid_slug(identity_id)) return bad_id(identity_id);
  const fs::path dir = config_dir / "local_oauth";
  std::error_code ec;
  // The lock file lives in this directory, so it has to exist before the lock can be taken.
  common::create_private_dirs(dir, ec);
  if (ec) return std::unexpected(LocalOAuthError::store(common::IoError::from_code(ec).text()));
  // Opened without waiting or following a link: a FIFO, a directory or a
  // link at its name is the server's trouble, named by its path.
  const fs::path lock_path = dir / ".totp-step.lock";
  auto lock = file_lock::FileLock::acquire(lock_path, 0600);
  if (!lock)
    return std::unexpected(LocalOAuthError::store_lock(
        "totp step lock " + lock_path.string() + ": " + lock.error().text(), lock.error().code));
  // Runs with the lock already held, so time spent waiting for the lock lies before this test and
  // a sign-in withdrawn meanwhile is noticed.
  if (steps.before_check && !steps.before_check())
    return std::unexpected(LocalOAuthError::store("the sign-in was withdrawn before its code was spent"));
  auto loaded = load_local_user(config_dir, identity_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded || !(*loaded)->totp_secret) return false;
  LocalAuthUser user = std::move(**loaded);
  const auto step = matched_totp_step(*user.totp_secret, typed, unix_seconds);
  if (!step) return false;
  const std::optional<std::uint64_t> previous = user.totp_last_step;
  // With 100 as the last accepted step, a code matching step 99 or 100 is refused and one matching
  // 101 passes. A record with no step yet takes any matching code.
  if (previous && *step <= *previous) return false;
  user.totp_last_step = *step;
  // The step must be on disk before true is returned. If the write fails the caller gets an error,
  // since a code accepted without a record of it could be used again.
  if (auto saved = save_local_user(config_dir, user); !saved) return std::unexpected(saved.error());
  if (!steps.after_write || steps.after_write()) return true;
  // Taken back, on the record as it is now (only the step this spent): the
  // code may be typed again.
  auto current = load_local_user(config_dir, identity_id);
  // Starts out as success, which also covers a record that has since been deleted or now holds
  // another step: then there is nothing of this call's to take back.
  std::expected<void, LocalOAuthError> undone;
  if (!current)
    undone = std::unexpected(current.error());
  else if (*current && (*current)->totp_last_step == *step) {
    (*current)->totp_last_step = previous;
    undone = save_local_user(config_dir, **current);
  }
  if (!undone) {
    common::log::error("quillmere_host::local_oauth", "local_oauth: a spent authenticator step could not be taken back",
                       {{"error", undone.error().text()}});
    return std::unexpected(undone.error());
  }
  // Even a clean undo ends in an error, not false, because the code itself was right.
  return std::unexpected(LocalOAuthError::store("the code was withdrawn after it was spent, and given back"));
}

// Needs a record but, unlike enrolling, no password.
std::expected<void, LocalOAuthError> clear_totp_secret(const fs::path& config_dir, std::string_view identity_id) {
  auto loaded = load_local_user(config_dir, identity_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(LocalOAuthError::of(LocalOAuthError::Kind::NotEnrolled));
  LocalAuthUser user = std::move(**loaded);
  user.totp_secret.reset();
  // Secret and step go together, since a step means nothing without the secret it was counted for.
  user.totp_last_step.reset();
  return save_local_user(config_dir, user);
}

}  // namespace quillmere::host::local_oauth

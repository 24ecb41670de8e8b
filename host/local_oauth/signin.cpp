/*
 * Decides what a sign-in attempt leads to: a finished sign-in, a setup step that is still due, or
 * an error. password_login checks the account, the password and the code, and opens a setup
 * session when the password is temporary or no second factor is enrolled. first_login_set_password
 * and first_login_totp_confirm then take that session by its token, do their step and either
 * finish or hand back what is due next. login_status reads the same account record only to report
 * on it.
 */
#include "host/local_oauth/signin.hpp"

#include <boost/json.hpp>

#include "common/text.hpp"
#include "host/local_oauth/accounts.hpp"
#include "host/local_oauth/password.hpp"
#include "host/local_oauth/sessions.hpp"
#include "host/local_oauth/tokens.hpp"
#include "host/local_oauth/totp.hpp"

namespace quillmere::host::local_oauth {

namespace {

using K = LocalOAuthError::Kind;

std::unexpected<LocalOAuthError> fail(K kind) { return std::unexpected(LocalOAuthError::of(kind)); }


SetupRequired setup_outcome(const SetupSession& session, std::string token) {
  return SetupRequired{session.identity_id, std::move(token), session.pending_totp_secret,
                       session.must_change_password, session.needs_second_factor};
}

std::expected<LoginOutcome, LocalOAuthError> new_setup(LocalOAuthServer& server, const std::string& identity_id,
                                                       bool must_change, bool needs_second_factor,
                                                       std::optional<std::string> pending) {
  // `pending` is copied into the session and moved into the answer afterwards, so the page and the
  // later confirmation use the same secret.
  auto token = create_setup_session(server, identity_id, must_change, needs_second_factor, pending);
  if (!token) return std::unexpected(token.error());
  return SetupRequired{identity_id, std::move(*token), std::move(pending), must_change, needs_second_factor};
}

}  // namespace

std::string LoginMethods::to_json() const {
  boost::json::object o;
  // Boost.JSON objects keep insertion order, so the order of these assignments is the order of the
  // output.
  o["status"] = status;
  o["found"] = found;
  o["has_password"] = has_password;
  o["has_totp"] = has_totp;
  o["has_passkey"] = has_passkey;
  o["must_change_password"] = must_change_password;
  o["setup_required"] = setup_required;
  return boost::json::serialize(o);
}

// No code is spent until the account, the password and the presence of a code have been checked.
// An enrolled account with a permanent password is signed in once its code is accepted; a
// temporary password or a missing second factor leads to a setup session instead.
std::expected<LoginOutcome, LocalOAuthError> password_login(LocalOAuthServer& server, std::string_view typed_login,
                                                            std::string_view password,
                                                            std::optional<std::string_view> totp_code,
                                                            const std::function<bool()>& before_spend,
                                                            const std::function<bool(std::string_view, bool)>& record_spend) {
  const auto& dir = server.config_dir();
  auto id = find_local_user_by_login(dir, typed_login);
  if (!id) return std::unexpected(id.error());
  if (auto active = require_active_identity(dir, *id); !active) return std::unexpected(active.error());
  auto loaded = load_local_user(dir, *id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return fail(K::NotEnrolled);
  const LocalAuthUser& user = **loaded;
  // An account with a passkey is refused before its password is looked at.
  if (user.passkey) return fail(K::PasswordSignInDisabled);
  // Read before the password is checked: a change of password that ends the
  // person's tokens after this check also voids the code of this sign-in.
  std::optional<RevocationMark> revocations;
  // A failed read or a store without a generation leaves the mark unset; the second-factor branch
  // below fills it in.
  if (auto read = read_issued_token_file(dir); read && !read->generation.empty())
    revocations = revocation_mark(*read, *id);
  // An account without a hash answers like a wrong password.
  if (user.password_hash.empty() || !password::verify_password(password, user.password_hash))
    return fail(K::InvalidCredentials);
  if (user.totp_secret) {
    if (!totp_code || common::trim_unicode_ws(*totp_code).empty()) return fail(K::InvalidSecondFactor);
    // A token store without a generation (absent, unreadable, reset) is
    // started now, under its lock, before the code is spent: the code issued
    // after the spend then needs no lock, so a lock held elsewhere refuses
    // this sign-in with nothing spent.
    if (!revocations) {
      RevocationMark mark;
      // update_issued_tokens starts a generation before it runs this change, so the mark is taken
      // from the state about to be written.
      auto started = server.update_issued_tokens([&](IssuedTokenState& s) { mark = revocation_mark(s, *id); });
      if (!started) return std::unexpected(started.error());
      // The generation is still empty when no entropy could be drawn.
      if (!mark.generation.empty()) revocations = std::move(mark);
    }
    // The code is spent by this sign-in: the same code never signs in twice.
    TotpSpendSteps steps;
    steps.before_check = before_spend;
    if (record_spend) steps.after_write = [&] { return record_spend(*id, user.must_change_password); };
    auto accepted = accept_totp_code(dir, *id, *totp_code, static_cast<std::int64_t>(server.now_unix()), steps);
    if (!accepted) return std::unexpected(accepted.error());
    if (!*accepted) return fail(K::InvalidSecondFactor);
    // The code was accepted, so no second factor is asked for again: the setup session ends with
    // the new password.
    if (user.must_change_password) return new_setup(server, *id, true, false, std::nullopt);
    return SignedIn{*id, std::string(kConvenience), std::move(revocations)};
  }
  // No second factor yet: the secret is drawn once the password is permanent.
  if (user.must_change_password) return new_setup(server, *id, true, true, std::nullopt);
  // The secret goes into the setup session and its answer only; the account gets it once a code
  // confirms it.
  auto secret = generate_totp_secret(server.entropy());
  if (!secret) return std::unexpected(secret.error());
  return new_setup(server, *id, false, true, std::move(*secret));
}

std::expected<LoginOutcome, LocalOAuthError> first_login_set_password(LocalOAuthServer& server,
                                                                      std::string_view setup_token,
                                                                      std::string_view new_password,
                                                                      std::string_view confirmation) {
  // Both checks come before the session is taken, so a typing mistake does not use it up.
  if (new_password != confirmation) return std::unexpected(LocalOAuthError::store("passwords do not match"));
  if (new_password.size() < password::kMinPasswordBytes)
    return std::unexpected(LocalOAuthError::store("password must be at least 10 characters"));
  const std::string token(common::trim_unicode_ws(setup_token));
  auto session = take_setup_session(server, token);
  if (!session) return std::unexpected(session.error());
  // No password is due in this session, so it goes back unchanged and the caller is told which
  // step is.
  if (!session->must_change_password) {
    put_setup_session(server, token, *session);
    return setup_outcome(*session, token);
  }
  if (auto set = password::set_password(server.config_dir(), session->identity_id, new_password, false,
                                        server.entropy());
      !set)
    return std::unexpected(set.error());
  session->must_change_password = false;
  // password_login clears needs_second_factor only after a code was accepted, so the sign-in can
  // finish here.
  if (!session->needs_second_factor) return SignedIn{session->identity_id, std::string(kConvenience), std::nullopt};
  // A sign-in with a temporary password starts its session without a secret, so one is drawn now.
  if (!session->pending_totp_secret) {
    auto secret = generate_totp_secret(server.entropy());
    if (!secret) return std::unexpected(secret.error());
    session->pending_totp_secret = std::move(*secret);
  }
  // The enrolment step runs under a fresh token; the old one is spent.
  auto next = server.random_token(kSetupTokenBytes);
  if (!next) return std::unexpected(next.error());
  // The creation time moves along unchanged: if the password took 200 s, 400 s of the 600 remain
  // for enrolment.
  put_setup_session(server, *next, *session);
  return setup_outcome(*session, std::move(*next));
}

std::expected<LoginOutcome, LocalOAuthError> first_login_totp_confirm(LocalOAuthServer& server,
                                                                      std::string_view setup_token,
                                                                      std::string_view code) {
  // A session goes back under the token it was found by (trimmed).
  const std::string token(common::trim_unicode_ws(setup_token));
  // While the session is out of the table, a second request with the same token finds nothing.
  auto session = take_setup_session(server, token);
  if (!session) return std::unexpected(session.error());
  if (session->must_change_password) {
    put_setup_session(server, token, *session);
    return setup_outcome(*session, token);
  }
  if (!session->pending_totp_secret) return fail(K::SecondFactorRequired);
  const auto step =
      matched_totp_step(*session->pending_totp_secret, code, static_cast<std::int64_t>(server.now_unix()));
  if (!step) {
    // A wrong code may be retried until the session expires.
    put_setup_session(server, token, std::move(*session));
    return fail(K::InvalidSecondFactor);
  }
  // The confirming code is spent: it cannot also sign in afterwards.
  if (auto stored =
          store_totp_secret(server.config_dir(), session->identity_id, *session->pending_totp_secret, *step);
      !stored)
    return std::unexpected(stored.error());
  return SignedIn{session->identity_id, std::string(kConvenience), std::nullopt};
}

LoginMethods login_status(const std::filesystem::path& config_dir, std::string_view typed_login) {
  LoginMethods facts;
  auto id = find_local_user_by_login(config_dir, typed_login);
  if (!id || !require_active_identity(config_dir, *id)) return facts;
  auto loaded = load_local_user(config_dir, *id);
  if (!loaded || !*loaded) return facts;
  const LocalAuthUser& user = **loaded;
  facts.found = true;
  facts.has_passkey = user.passkey.has_value();
  // password_login refuses such an account, so the password facts stay false.
  if (facts.has_passkey) return facts;
  facts.has_password = !user.password_hash.empty();
  facts.has_totp = user.totp_secret.has_value();
  facts.must_change_password = user.must_change_password;
  // A permanent password with an enrolled authenticator needs no setup; if the password is
  // temporary or the authenticator is lacking, a step is due.
  facts.setup_required = !user.totp_secret || user.must_change_password;
  return facts;
}

}  // namespace quillmere::host::local_oauth

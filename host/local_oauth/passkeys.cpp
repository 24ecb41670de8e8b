/*
 * Runs passkey registration and passkey sign-in as two-step ceremonies. A start function builds
 * the relying party from the origin, stores the serialized WebAuthn state in the server under a
 * random ceremony id, and hands that id and the browser options back. The matching finish function
 * takes the ceremony out of the server, verifies the browser's answer against the saved state and
 * then touches the account record on disk. Registration also hangs on a setup session, which start
 * only peeks at and finish consumes. Failures travel as LocalOAuthError values, so the order of
 * the early returns decides which error a caller sees and what has been spent by then.
 */
#include "host/local_oauth/passkeys.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "common/canonical.hpp"
#include "common/text.hpp"
#include "host/identity/identity.hpp"
#include "host/local_oauth/sessions.hpp"
#include "host/local_oauth/tokens.hpp"

namespace quillmere::host::local_oauth {

namespace json = boost::json;

namespace {

using K = LocalOAuthError::Kind;

// Lets functions with different success types return the same error kind, since std::unexpected
// converts into any std::expected that has this error type.
std::unexpected<LocalOAuthError> fail(K kind) { return std::unexpected(LocalOAuthError::of(kind)); }
std::unexpected<LocalOAuthError> store_fail(std::string detail) {
  return std::unexpected(LocalOAuthError::store(std::move(detail)));
}

// Only the stored header name is lower-cased, so `name` must be passed in lower case or it never
// matches. The first match wins when a header is repeated, and the returned view points into
// `headers`, which must outlive it.
std::optional<std::string_view> header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (common::ascii_lower(k) == name) return std::string_view(v);
  return std::nullopt;
}

// Space (0x20) counts as allowed, while DEL (0x7f), control characters and bytes from 0x80 up are
// rejected. An empty view passes, so callers that need content test for it separately.
bool visible_ascii(std::string_view v, bool allow_tab) {
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (!((u >= 0x20 && u <= 0x7e) || (allow_tab && c == '\t'))) return false;
  }
  return true;
}

// Present, non-empty, visible ASCII and tabs only.
std::optional<std::string_view> usable(const HeaderList& headers, std::string_view name) {
  auto v = header(headers, name);
  if (!v || v->empty() || !visible_ascii(*v, true)) return std::nullopt;
  return v;
}

// An unlisted scheme yields an empty view. The origin code compares this only with a non-empty
// port, so a port on such a scheme is kept.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

// The handle is raw bytes, so the length is passed explicitly; building the string from the
// pointer alone would stop at the first zero byte.
std::string user_handle_bytes(std::string_view identity_id) {
  const auto handle = webauthn::user_handle(identity_id);
  return std::string(reinterpret_cast<const char*>(handle.data()), handle.size());
}

// The trimmed display name of the identity, or the id when there is none.
std::string display_name_of(const std::filesystem::path& config_dir, const std::string& identity_id) {
  // The name is cosmetic, so a store that fails to open or an identity that fails to load falls
  // back to the id instead of stopping the registration.
  auto store = identity::IdentityStore::open(config_dir);
  if (!store) return identity_id;
  auto loaded = store->load(identity_id);
  if (!loaded || !loaded->display_name) return identity_id;
  const std::string_view name = common::trim_unicode_ws(*loaded->display_name);
  return name.empty() ? identity_id : std::string(name);
}

// Folds two layers into one: a read failure keeps its own error, while a successful read that
// finds no account becomes NotEnrolled. Callers therefore hold a real user whenever this succeeds.
std::expected<LocalAuthUser, LocalOAuthError> load_account(const std::filesystem::path& config_dir,
                                                          std::string_view identity_id) {
  auto loaded = load_local_user(config_dir, identity_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return fail(K::NotEnrolled);
  return std::move(**loaded);
}

// Uses the error_code overload so that bad JSON comes back as a store error prefixed with `what`,
// not as an exception.
std::expected<json::value, LocalOAuthError> parse_state(std::string_view text, std::string_view what) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return store_fail(std::string(what) + ": " + ec.message());
  return v;
}

}  // namespace

std::expected<std::string, LocalOAuthError> webauthn_origin_from_request(const HeaderList& headers,
                                                                         std::optional<std::string_view> fallback_host) {
  // Browsers send the literal text "null" for an opaque origin, which names no host, so it is
  // skipped in favour of the next source. A usable Origin is returned unchanged, without parsing.
  if (auto origin = usable(headers, "origin"); origin && *origin != "null") return std::string(*origin);
  if (auto referer = usable(headers, "referer")) {
    auto url = boost::urls::parse_absolute_uri(*referer);
    if (url && url->has_authority() && !url->encoded_host().empty()) {
      const std::string scheme = common::ascii_lower(url->scheme());
      const std::string host = common::ascii_lower(url->encoded_host());
      if (url->has_port() && !url->port().empty() && url->port() != default_port(scheme))
        return scheme + "://" + host + ":" + std::string(url->port());
      return scheme + "://" + host;
    }
  }
  // Host carries no scheme, so it has to be worked out below. `fallback_host` is used when the
  // header is absent or holds a character outside printable ASCII, and with neither there is no
  // origin to build.
  std::string host;
  if (auto h = header(headers, "host"); h && visible_ascii(*h, false))
    host = std::string(*h);
  else if (fallback_host)
    host = std::string(*fallback_host);
  else
    return store_fail("missing Host for webauthn origin");
  std::string scheme = "https";
  const std::string lower = common::ascii_lower(host);
  if (lower.starts_with("localhost") || lower.starts_with("127.0.0.1") || lower.starts_with("[::1]")) {
    scheme = "http";
  } else if (auto proto = header(headers, "x-forwarded-proto"); proto && visible_ascii(*proto, false)) {
    // Proxies may append to this header, so only the part before the first comma counts: "http,
    // https" selects http. The comparison is case-sensitive, and any other value leaves https in
    // place.
    if (common::trim_unicode_ws(proto->substr(0, proto->find(','))) == "http") scheme = "http";
  }
  return scheme + "://" + host;
}

std::expected<webauthn::RelyingParty, LocalOAuthError> webauthn_builder(std::string_view origin) {
  auto url = boost::urls::parse_absolute_uri(origin);
  if (!url) return store_fail("webauthn origin " + std::string(origin) + ": " + url.error().message());
  if (!url->has_authority() || url->encoded_host().empty()) return store_fail("webauthn origin has no host");
  auto rp = webauthn::make_relying_party(common::ascii_lower(url->encoded_host()), origin);
  if (!rp) return store_fail("webauthn builder: " + rp.error());
  return std::move(*rp);
}

std::expected<CeremonyStart, LocalOAuthError> passkey_registration_start(LocalOAuthServer& server,
                                                                         std::string_view setup_token,
                                                                         std::string_view origin) {
  // Peeking leaves the setup session in place, because the finish call still has to take it with
  // the same token. A start that fails or is repeated therefore does not cost the user the
  // session.
  auto session = peek_setup_session(server, setup_token);
  if (!session) return std::unexpected(session.error());
  if (session->must_change_password) return fail(K::PasswordChangeRequired);
  const auto& dir = server.config_dir();
  // A session that still needs a second factor skips the account lookup. Otherwise the account may
  // already have one, and an existing passkey stops the registration here instead of being
  // replaced.
  if (!session->needs_second_factor) {
    auto user = load_account(dir, session->identity_id);
    if (!user) return std::unexpected(user.error());
    if (user->passkey) return store_fail("passkey already enrolled");
  }
  const std::string name = display_name_of(dir, session->identity_id);
  auto rp = webauthn_builder(origin);
  if (!rp) return std::unexpected(rp.error());
  auto started =
      webauthn::start_registration(*rp, user_handle_bytes(session->identity_id), name, name, server.entropy());
  if (!started) return store_fail("passkey reg start: " + started.error());
  auto id = server.random_token(kCeremonyIdBytes);
  if (!id) return std::unexpected(id.error());
  // Stored last, so that no earlier failure leaves a pending ceremony behind. The final false
  // marks it as a registration, which finish checks through `for_login`.
  put_passkey_ceremony(server, *id,
                       PendingPasskeyCeremony{json::serialize(started->state), session->identity_id,
                                              server.monotonic_now(), false});
  return CeremonyStart{std::move(*id), std::move(started->options)};
}

// Works without server or account access: both the browser's response and the saved state are
// parsed before verification, and nothing is stored. The verified record is wrapped as {"cred":
// ...}, the shape passkeys_from_slots later expects, and the credential id is returned as
// base64url text.
std::expected<FinishedRegistration, LocalOAuthError> finish_passkey_registration(const webauthn::RelyingParty& rp,
                                                                                 std::string_view state,
                                                                                 const json::value& credential) {
  auto response = webauthn::parse_registration_response(credential);
  if (!response) return store_fail("malformed registration: " + response.error());
  auto state_value = parse_state(state, "reg state corrupt");
  if (!state_value) return std::unexpected(state_value.error());
  auto parsed_state = webauthn::parse_registration_state(*state_value);
  if (!parsed_state) return store_fail("reg state corrupt: " + parsed_state.error());
  auto verified = webauthn::verify_registration(rp, *response, *parsed_state);
  if (!verified) return store_fail("registration verify failed: " + verified.error());
  json::object record{{"cred", std::move(verified->record)}};
  return FinishedRegistration{webauthn::b64url(verified->credential_id), json::serialize(record)};
}

std::expected<LoginOutcome, LocalOAuthError> passkey_registration_finish(LocalOAuthServer& server,
                                                                         std::string_view setup_token,
                                                                         std::string_view ceremony_id,
                                                                         const json::value& credential,
                                                                         std::string_view origin) {
  // Trimmed once into a local so that the session is taken, and if need be put back, under the
  // same key.
  const std::string token(common::trim_unicode_ws(setup_token));
  auto session = take_setup_session(server, token);
  if (!session) return std::unexpected(session.error());
  // Finishing too early is recoverable: the session goes back under its token, so the password
  // step can still use it. The ceremony has not been taken at this point either.
  if (session->must_change_password) {
    put_setup_session(server, token, *session);
    return fail(K::PasswordChangeRequired);
  }
  // From here on the setup session stays spent whatever happens.
  auto ceremony = take_passkey_ceremony(server, ceremony_id);
  if (!ceremony) return std::unexpected(ceremony.error());
  // A ceremony begun for sign-in, or for another identity than the setup session's, cannot
  // complete this registration. Without the identity comparison, a passkey created for one account
  // could be stored on another.
  if (ceremony->for_login || ceremony->identity_id != session->identity_id) return fail(K::SetupSessionInvalid);
  auto rp = webauthn_builder(origin);
  if (!rp) return std::unexpected(rp.error());
  auto finished = finish_passkey_registration(*rp, ceremony->state, credential);
  if (!finished) return std::unexpected(finished.error());
  if (auto stored = store_passkey(server.config_dir(), session->identity_id, finished->credential_id,
                                  finished->credential_record, std::string("platform"));
      !stored)
    return std::unexpected(stored.error());
  return SignedIn{session->identity_id, std::string(kSecurity), std::nullopt};
}

// One unreadable slot fails the whole call instead of being skipped, and an empty list gives an
// empty result. Only the inner `cred` object is passed on, since that is what the authentication
// start takes.
std::expected<std::vector<json::object>, LocalOAuthError> passkeys_from_slots(const std::vector<PasskeySlot>& slots) {
  std::vector<json::object> out;
  for (const auto& slot : slots) {
    auto parsed = common::canonical::from_str_strict(slot.public_key);
    if (!parsed) return store_fail("stored passkey corrupt: " + parsed.error().text());
    const auto* o = parsed->if_object();
    if (!o) return store_fail("stored passkey corrupt: not an object");
    const auto* cred = o->if_contains("cred");
    if (!cred || !cred->is_object()) return store_fail("stored passkey corrupt: missing cred");
    out.push_back(cred->get_object());
  }
  return out;
}

// Splits the result in two: the options are for the browser, and the state is serialized so the
// caller can keep it until the assertion arrives.
std::expected<AuthenticationStart, LocalOAuthError> start_passkey_authentication(const webauthn::RelyingParty& rp,
                                                                                 const std::vector<PasskeySlot>& slots,
                                                                                 std::string_view identity_id,
                                                                                 const EntropySource& entropy) {
  auto records = passkeys_from_slots(slots);
  if (!records) return std::unexpected(records.error());
  auto started = webauthn::start_authentication(rp, *records, user_handle_bytes(identity_id), entropy);
  if (!started) return store_fail("passkey auth start: " + started.error());
  return AuthenticationStart{std::move(started->options), json::serialize(started->state)};
}

std::expected<CeremonyStart, LocalOAuthError> passkey_login_start(LocalOAuthServer& server, std::string_view login,
                                                                  std::string_view origin) {
  const auto& dir = server.config_dir();
  auto id = find_local_user_by_login(dir, login);
  if (!id) return std::unexpected(id.error());
  // The identity must be active before its account is read, so an inactive one gets that error
  // whether or not it has a passkey.
  if (auto active = require_active_identity(dir, *id); !active) return std::unexpected(active.error());
  auto user = load_account(dir, *id);
  if (!user) return std::unexpected(user.error());
  if (!user->passkey) return fail(K::SecondFactorRequired);
  auto rp = webauthn_builder(origin);
  if (!rp) return std::unexpected(rp.error());
  // The account's single slot is wrapped in a one-element list because the helper accepts several.
  auto started = start_passkey_authentication(*rp, {*user->passkey}, *id, server.entropy());
  if (!started) return std::unexpected(started.error());
  auto ceremony_id = server.random_token(kCeremonyIdBytes);
  if (!ceremony_id) return std::unexpected(ceremony_id.error());
  // The final true marks this as a sign-in ceremony. Registration finish refuses it, just as
  // sign-in finish refuses one stored with false.
  put_passkey_ceremony(server, *ceremony_id,
                       PendingPasskeyCeremony{std::move(started->state), *id, server.monotonic_now(), true});
  return CeremonyStart{std::move(*ceremony_id), std::move(started->options)};
}

std::expected<LoginOutcome, LocalOAuthError> passkey_login_finish(LocalOAuthServer& server,
                                                                  std::string_view ceremony_id,
                                                                  const json::value& credential,
                                                                  std::string_view origin) {
  // The ceremony is taken before any checking, so each attempt uses it up. After a malformed or
  // failed assertion the client has to begin again with passkey_login_start.
  auto ceremony = take_passkey_ceremony(server, ceremony_id);
  if (!ceremony) return std::unexpected(ceremony.error());
  if (!ceremony->for_login) return fail(K::SetupSessionInvalid);
  auto rp = webauthn_builder(origin);
  if (!rp) return std::unexpected(rp.error());
  auto assertion = webauthn::parse_assertion_response(credential);
  if (!assertion) return store_fail("malformed assertion: " + assertion.error());
  auto state_value = parse_state(ceremony->state, "auth state corrupt");
  if (!state_value) return std::unexpected(state_value.error());
  auto state = webauthn::parse_authentication_state(*state_value);
  if (!state) return store_fail("auth state corrupt: " + state.error());
  auto verified = webauthn::verify_authentication(*rp, *assertion, *state);
  // The verifier's reason is dropped here and the caller sees only InvalidSecondFactor, unlike the
  // parse failures above, which carry their detail in a store error.
  if (!verified) return fail(K::InvalidSecondFactor);
  const auto& dir = server.config_dir();
  // A counter that cannot be written does not undo a verified sign-in.
  (void)update_passkey_counter(dir, ceremony->identity_id, webauthn::b64url(verified->credential_id),
                               verified->counter);
  auto user = load_account(dir, ceremony->identity_id);
  if (!user) return std::unexpected(user.error());
  // A verified passkey does not complete the sign-in while a password change is pending. The
  // caller gets a setup token instead of SignedIn and continues through the password step.
  if (user->must_change_password) {
    // Either kind of second factor is enough. An account that still has its passkey gives false,
    // so setup asks for the new password only; with neither a TOTP secret nor a passkey it gives
    // true, and enrolment follows as well.
    const bool needs_second_factor = !user->totp_secret && !user->passkey;
    auto token = create_setup_session(server, ceremony->identity_id, true, needs_second_factor, std::nullopt);
    if (!token) return std::unexpected(token.error());
    return SetupRequired{ceremony->identity_id, std::move(*token), std::nullopt, true, needs_second_factor};
  }
  return SignedIn{ceremony->identity_id, std::string(kSecurity), std::nullopt};
}

// Writes the account's one slot, replacing any passkey already there; the refusal of a second
// passkey lives in passkey_registration_start, not here.
std::expected<void, LocalOAuthError> store_passkey(const std::filesystem::path& config_dir,
                                                   std::string_view identity_id, std::string_view credential_id,
                                                   std::string_view credential_record,
                                                   std::optional<std::string> label) {
  auto user = load_account(config_dir, identity_id);
  if (!user) return std::unexpected(user.error());
  // An account without a password hash counts as not enrolled, so a passkey can only be added
  // beside a password.
  if (user->password_hash.empty()) return fail(K::NotEnrolled);
  const std::string_view id = common::trim_unicode_ws(credential_id);
  const std::string_view record = common::trim_unicode_ws(credential_record);
  // Tested after trimming, so text made only of whitespace is refused too and the existing slot
  // stays as it was.
  if (id.empty() || record.empty()) return store_fail("empty passkey material");
  // The counter starts at 0 and is first changed by update_passkey_counter after a sign-in.
  user->passkey = PasskeySlot{std::string(id), std::string(record), 0, std::move(label)};
  return save_local_user(config_dir, *user);
}

std::expected<void, LocalOAuthError> update_passkey_counter(const std::filesystem::path& config_dir,
                                                            std::string_view identity_id,
                                                            std::string_view credential_id, std::uint32_t counter) {
  auto user = load_account(config_dir, identity_id);
  if (!user) return std::unexpected(user.error());
  if (!user->passkey) return fail(K::SecondFactorRequired);
  // Both sides are base64url text. If the slot was given a different passkey between the start and
  // finish of a sign-in, the ids differ and the new passkey's counter is left alone.
  if (user->passkey->credential_id != credential_id) return fail(K::InvalidSecondFactor);
  user->passkey->sign_count = counter;
  return save_local_user(config_dir, *user);
}

// Clearing an account that has no passkey also succeeds and still saves the record. The other
// account fields are written back as loaded, so the password and any TOTP secret remain.
std::expected<void, LocalOAuthError> clear_passkey(const std::filesystem::path& config_dir,
                                                   std::string_view identity_id) {
  auto user = load_account(config_dir, identity_id);
  if (!user) return std::unexpected(user.error());
  user->passkey.reset();
  return save_local_user(config_dir, *user);
}

}  // namespace quillmere::host::local_oauth

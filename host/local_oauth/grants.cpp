#include "host/local_oauth/grants.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <boost/json.hpp>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "host/identity/identity.hpp"
#include "host/local_oauth/accounts.hpp"
#include "host/local_oauth/clients.hpp"
#include "host/local_oauth/mod.hpp"

namespace quillmere::host::local_oauth {

namespace {

constexpr std::string_view kTarget = "quillmere_host::local_oauth";

LocalOAuthError err(LocalOAuthError::Kind kind) { return LocalOAuthError::of(kind); }

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool is_native_client(std::string_view id) { return id == kMobileClientId || id == kDesktopClientId; }

// Keeps the `keep` entries of `identity` with the latest expiry.
template <class Map>
void trim_identity(Map& map, const std::string& identity, std::size_t limit) {
  std::vector<std::pair<std::uint64_t, std::string>> mine;
  for (const auto& [hash, record] : map)
    if (record.identity_id == identity) mine.emplace_back(record.exp_unix, hash);
  if (mine.size() < limit) return;
  std::sort(mine.begin(), mine.end());
  for (std::size_t i = 0; i < mine.size() - (limit - 1); ++i) map.erase(mine[i].second);
}

// The local OIDC binding kept on every identity that obtained tokens.
std::expected<void, LocalOAuthError> ensure_local_binding(const std::filesystem::path& config_dir,
                                                          const std::string& id) {
  auto store = identity::IdentityStore::open(config_dir);
  if (!store) return std::unexpected(LocalOAuthError::identity_store(store.error().text()));
  auto loaded = store->load(id);
  if (!loaded) {
    if (loaded.error().kind == identity::IdentityError::Kind::NotFound)
      return std::unexpected(LocalOAuthError::identity_not_found(id));
    return std::unexpected(LocalOAuthError::identity_store(loaded.error().text()));
  }
  for (const auto& subject : loaded->oidc_subjects)
    if (subject.iss == kLocalIssuerUrl && subject.sub == id) return {};
  if (auto valid = identity::validate_oidc_subject(kLocalIssuerUrl, id); !valid)
    return std::unexpected(LocalOAuthError::store(valid.error().text()));
  loaded->oidc_subjects.push_back(identity::OidcSubject{std::string(kLocalIssuerUrl), id, "local-oauth"});
  if (auto saved = store->save(id, *loaded); !saved)
    return std::unexpected(LocalOAuthError::identity_store(saved.error().text()));
  return {};
}

// What a minted pair is stored under.
struct MintedPair {
  std::string identity_id;
  std::string audience;
  std::string client_id;
  std::string login_assurance;
  std::string family_id;
};

// Stores a minted access and refresh token, keeping each identity's newest.
void store_minted(IssuedTokenState& s, const MintedPair& pair, const TokenResponse& tokens, std::uint64_t now) {
  trim_identity(s.access, pair.identity_id, kMaxAccessPerIdentity);
  trim_identity(s.refresh, pair.identity_id, kMaxRefreshPerIdentity);
  s.access.insert_or_assign(sha256_hex(tokens.access_token),
                            AccessTokenRecord{pair.identity_id, pair.audience, add_saturating(now, kAccessTokenSeconds),
                                              pair.client_id, pair.login_assurance, pair.family_id});
  s.refresh.insert_or_assign(sha256_hex(*tokens.refresh_token),
                             RefreshTokenRecord{pair.identity_id, pair.audience, pair.client_id,
                                                add_saturating(now, kRefreshTokenSeconds), pair.family_id,
                                                pair.login_assurance});
}

}  // namespace

std::string TokenResponse::to_json() const {
  boost::json::object o;
  o["access_token"] = access_token;
  o["token_type"] = token_type;
  o["expires_in"] = expires_in;
  if (refresh_token) o["refresh_token"] = *refresh_token;
  if (refresh_expires_in) o["refresh_expires_in"] = *refresh_expires_in;
  return boost::json::serialize(o);
}

std::string pkce_s256(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : digest) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 6) {
      out.push_back(kAlphabet[(buffer >> (bits - 6)) & 0x3f]);
      bits -= 6;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3f]);
  return out;
}

namespace {

// What BASE64URL(SHA-256(verifier)) always is: 43 characters of the URL-safe
// alphabet.
bool s256_challenge_form(std::string_view challenge) {
  if (challenge.size() != 43) return false;
  return std::all_of(challenge.begin(), challenge.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Revokes the family a presented code's first exchange minted in: its
// refresh tokens go, its access tokens go, and no later mint joins it.
void revoke_code_family(LocalOAuthServer& server, const std::string& family) {
  auto updated = server.update_issued_tokens([&](IssuedTokenState& s) {
    s.revoked_families.insert(family);
    std::erase_if(s.refresh, [&](const auto& e) { return e.second.family_id == family; });
    std::erase_if(s.access, [&](const auto& e) { return e.second.family_id == family; });
  });
  if (updated)
    common::log::warn(kTarget, "oauth: authorization code presented again; the tokens it issued are revoked",
                      {{"class", kClassInvalidGrant}});
  else
    common::log::warn(kTarget, "oauth: authorization code presented again; revoking its tokens failed",
                      {{"class", kClassInvalidGrant}, {"error", updated.error().text()}});
}

}  // namespace

std::expected<void, LocalOAuthError> check_authorization_request(const std::filesystem::path& config_dir,
                                                                 const AuthorizationRequest& request) {
  using K = LocalOAuthError::Kind;
  if (!redirect_uri_allowed(config_dir, request.redirect_uri)) return std::unexpected(err(K::RedirectUriMismatch));
  // Both are required: a request without `response_type` is no code request,
  // and one without `code_challenge_method` is plain PKCE (RFC 7636), which
  // this server refuses, so its code could never be exchanged.
  if (request.response_type.empty()) return std::unexpected(LocalOAuthError::invalid_request("response_type required"));
  if (request.response_type != "code") return std::unexpected(err(K::UnsupportedResponseType));
  const std::string_view client_id = common::trim_unicode_ws(request.client_id);
  if (client_id.empty()) return std::unexpected(LocalOAuthError::invalid_request("client_id required"));
  if (request.code_challenge_method != "S256")
    return std::unexpected(LocalOAuthError::invalid_request("code_challenge_method must be S256"));
  if (!s256_challenge_form(request.code_challenge))
    return std::unexpected(LocalOAuthError::invalid_request("code_challenge must be an S256 challenge"));
  if (!request.resource) return {};
  const std::string_view trimmed_resource = common::trim_unicode_ws(*request.resource);
  if (trimmed_resource.empty()) return std::unexpected(err(K::InvalidResource));
  const bool user_plane = strip_trailing_slashes(trimmed_resource).ends_with("/user");
  if (user_plane != is_native_client(client_id)) return std::unexpected(err(K::InvalidResource));
  return {};
}

std::expected<std::string, LocalOAuthError> issue_authorization_code(
    LocalOAuthServer& server, std::string_view identity_id, std::string_view redirect_uri,
    std::string_view code_challenge, std::string_view code_challenge_method, std::string_view client_id,
    std::string_view resource, std::string_view login_assurance, const std::optional<RevocationMark>& revocations) {
  using K = LocalOAuthError::Kind;
  if (auto judged = check_authorization_request(
          server.config_dir(), AuthorizationRequest{"code", client_id, redirect_uri, code_challenge,
                                                    code_challenge_method, std::optional(resource)});
      !judged)
    return std::unexpected(judged.error());
  const std::string_view trimmed_resource = common::trim_unicode_ws(resource);
  auto user = load_local_user(server.config_dir(), identity_id);
  if (!user) return std::unexpected(user.error());
  if (!*user) return std::unexpected(err(K::NotEnrolled));
  if ((*user)->must_change_password || (!(*user)->totp_secret && !(*user)->passkey))
    return std::unexpected(err(K::PasswordChangeRequired));
  if (const auto hook = server.ensure_remote_hook()) {
    auto ready = hook(identity_id);
    if (ready)
      common::log::debug(kTarget, "local_oauth: remote composition ready before mint",
                         {{"identity", identity_id}, {"profile", *ready}});
    else
      common::log::warn(kTarget, "local_oauth: ensure-remote before mint failed (code still issued)",
                        {{"identity", identity_id}, {"error", ready.error()}});
  }
  // The revocations so far, as the file has them now (another process may
  // have revoked a moment ago): one made after this read voids the code. A
  // store that is absent, unreadable or without a generation is started
  // afresh first, as the mint that follows would: the code is counted in
  // that store's generation, so removing or resetting it later voids the
  // code as a revocation does.
  // A sign-in that read them before its password check gives them: a
  // revocation made since voids the code.
  auto read = read_issued_token_file(server.config_dir());
  RevocationMark mark;
  if (revocations && !revocations->generation.empty()) {
    mark = *revocations;
  } else if (read && !read->generation.empty()) {
    mark = revocation_mark(*read, std::string(identity_id));
  } else {
    auto started = server.update_issued_tokens(
        [&](IssuedTokenState& s) { mark = revocation_mark(s, std::string(identity_id)); });
    if (!started) return std::unexpected(started.error());
    if (mark.generation.empty()) return std::unexpected(err(K::EntropyUnavailable));
  }
  auto code = server.random_token(32);
  if (!code) return std::unexpected(code.error());
  auto family = server.random_token(16);
  if (!family) return std::unexpected(family.error());
  AuthCodeRecord record{std::string(identity_id),
                        std::string(redirect_uri),
                        std::string(code_challenge),
                        std::string(code_challenge_method),
                        std::string(common::trim_unicode_ws(client_id)),
                        std::string(trimmed_resource),
                        normalize_login_assurance(login_assurance),
                        server.monotonic_now(),
                        std::move(*family),
                        mark};
  server.put_code(*code, std::move(record), kCodeLifetime);
  return *code;
}

std::expected<TokenResponse, LocalOAuthError> exchange_authorization_code(LocalOAuthServer& server,
                                                                          std::string_view code,
                                                                          std::string_view redirect_uri,
                                                                          std::string_view code_verifier,
                                                                          std::string_view client_id,
                                                                          const IssueGate& gate) {
  using K = LocalOAuthError::Kind;
  const std::string presented(code);
  auto taken = server.take_code(presented);
  if (taken.reused_family) {
    revoke_code_family(server, *taken.reused_family);
    return std::unexpected(err(K::CodeInvalid));
  }
  auto& record = taken.record;
  if (!record) return std::unexpected(err(K::CodeInvalid));
  const std::string taken_family = record->family_id;
  if (server.monotonic_now() - record->issued_at >= kCodeLifetime) return std::unexpected(err(K::CodeInvalid));
  if (redirect_uri != record->redirect_uri) return std::unexpected(err(K::RedirectUriMismatch));
  // Every code names its client: a code is never redeemed by another one.
  if (record->client_id.empty() || common::trim_unicode_ws(client_id) != record->client_id)
    return std::unexpected(err(K::CodeInvalid));
  if (record->code_challenge_method != "S256") return std::unexpected(err(K::PkceMismatch));
  const std::string computed = pkce_s256(code_verifier);
  if (computed.size() != record->code_challenge.size() ||
      CRYPTO_memcmp(computed.data(), record->code_challenge.data(), computed.size()) != 0)
    return std::unexpected(err(K::PkceMismatch));
  auto minted = mint_tokens(server, record->identity_id, record->resource, record->client_id, record->family_id,
                            record->login_assurance, record->revocations, gate);
  if (gate.settled) gate.settled();
  // Presented again while this exchange was under way: the reuse stands
  // whatever became of the exchange. What it minted is revoked (the second
  // presentation's revocation may have found the store locked) and nothing
  // is handed out.
  if (server.code_presented_again(presented)) {
    revoke_code_family(server, record->family_id);
    return std::unexpected(err(K::CodeInvalid));
  }
  // A mint the server's own state failed (a store it could not lock, write
  // or record in) issued nothing: the code is given back, and the client
  // may present it again. One whose write could not be taken back stands,
  // and its code stays spent.
  if (!minted && !minted.error().stands) {
    const auto kind = minted.error().kind;
    if ((kind == K::Store || kind == K::IdentityStoreFailed || kind == K::EntropyUnavailable) &&
        !server.restore_code(presented, std::move(*record))) {
      revoke_code_family(server, taken_family);
      return std::unexpected(err(K::CodeInvalid));
    }
  }
  return minted;
}

std::expected<TokenResponse, LocalOAuthError> start_token_family(LocalOAuthServer& server,
                                                                 std::string_view identity_id,
                                                                 std::string_view resource,
                                                                 std::string_view client_id,
                                                                 std::string_view login_assurance) {
  auto family = server.random_token(16);
  if (!family) return std::unexpected(family.error());
  return mint_tokens(server, identity_id, resource, client_id, *family, login_assurance);
}

std::expected<TokenResponse, LocalOAuthError> mint_tokens(LocalOAuthServer& server, std::string_view identity_id,
                                                          std::string_view audience, std::string_view client_id,
                                                          std::string_view family_id,
                                                          std::string_view login_assurance,
                                                          const std::optional<RevocationMark>& issued_under,
                                                          const IssueGate& gate) {
  const std::string id(identity_id);
  if (auto active = require_active_identity(server.config_dir(), id); !active)
    return std::unexpected(active.error());
  if (auto bound = ensure_local_binding(server.config_dir(), id); !bound) return std::unexpected(bound.error());
  const std::string family(common::trim_unicode_ws(family_id));
  if (family.empty()) return std::unexpected(LocalOAuthError::store("empty token family"));
  const std::string tier = normalize_login_assurance(login_assurance);
  auto access_random = server.random_token(32);
  if (!access_random) return std::unexpected(access_random.error());
  auto refresh_random = server.random_token(32);
  if (!refresh_random) return std::unexpected(refresh_random.error());
  const std::uint64_t now = server.now_unix();
  const std::string access_token = "qmlo1." + id + "." + *access_random;
  const std::string refresh_token = "qmlr1." + id + "." + *refresh_random;
  const TokenResponse response{access_token, "Bearer", kAccessTokenSeconds, refresh_token, kRefreshTokenSeconds};
  bool revoked = false;
  auto updated = server.update_issued_tokens(
      [&](IssuedTokenState& s) {
        if (s.revoked_families.contains(std::string(family_id)) ||
            (issued_under && revocation_mark(s, id) != *issued_under)) {
          revoked = true;
          return;
        }
        store_minted(s, MintedPair{id, std::string(audience), std::string(client_id), tier, family}, response, now);
      },
      LocalOAuthServer::UpdateSteps{gate.reserve, {}, [&] { return revoked || !gate.record || gate.record(response); }});
  if (!updated) return std::unexpected(updated.error());
  if (revoked) return std::unexpected(err(LocalOAuthError::Kind::InvalidCredentials));
  return response;
}

std::expected<TokenResponse, LocalOAuthError> refresh_grant(LocalOAuthServer& server, std::string_view refresh_token,
                                                            std::string_view client_id,
                                                            const access_audit::AccessClient& client,
                                                            const IssueGate& gate) {
  const auto invalid = [&] { return std::unexpected(err(LocalOAuthError::Kind::InvalidCredentials)); };
  const std::string_view token = common::trim_unicode_ws(refresh_token);
  if (token.empty()) return invalid();
  const std::string key = sha256_hex(token);
  const std::string presented_client(common::trim_unicode_ws(client_id));
  // The holder's checks read other files, so they run before the store's
  // lock is taken, on the record as the store has it now: the rotation below
  // finds it again under the lock and rotates it only for the same holder.
  // A holder that cannot have tokens leaves the token as it was.
  // A holder that is disabled or gone has the token consumed and gets
  // nothing for it; one whose records cannot be read (the server's own
  // trouble) keeps it for a retry.
  std::optional<std::string> holder;
  if (auto read = read_issued_token_file(server.config_dir()); read)
    if (const auto found = read->refresh.find(key); found != read->refresh.end()) holder = found->second.identity_id;
  std::optional<LocalOAuthError> refused_holder;
  if (holder) {
    if (auto active = require_active_identity(server.config_dir(), *holder); !active) {
      const auto kind = active.error().kind;
      if (kind != LocalOAuthError::Kind::IdentityDisabled && kind != LocalOAuthError::Kind::IdentityNotFound)
        return std::unexpected(active.error());
      refused_holder = active.error();
    } else if (auto bound = ensure_local_binding(server.config_dir(), *holder); !bound) {
      return std::unexpected(bound.error());
    }
  }
  // The successors, drawn before the lock.
  std::optional<TokenResponse> successors;
  if (holder && !refused_holder) {
    auto access_random = server.random_token(32);
    if (!access_random) return std::unexpected(access_random.error());
    auto refresh_random = server.random_token(32);
    if (!refresh_random) return std::unexpected(refresh_random.error());
    successors = TokenResponse{"qmlo1." + *holder + "." + *access_random, "Bearer", kAccessTokenSeconds,
                               "qmlr1." + *holder + "." + *refresh_random, kRefreshTokenSeconds};
  }
  const std::uint64_t now = server.now_unix();
  enum class Outcome { Invalid, Reuse, Refused, Rotate } outcome = Outcome::Invalid;
  auto updated = server.update_issued_tokens(
      [&](IssuedTokenState& s) {
        // A consumed token is remembered only while it could still have
        // been used (the store forgets it at its expiry): presented again,
        // it shows that someone else holds it, and its family goes, in every
        // process (the family stays revoked, so a mint still under way is
        // refused). The person's other families, in other clients, are not
        // its business.
        if (const auto used = s.consumed_refresh.find(key); used != s.consumed_refresh.end()) {
          const std::string family = used->second;
          if (!family.empty()) {
            s.revoked_families.insert(family);
            std::erase_if(s.refresh, [&](const auto& e) { return e.second.family_id == family; });
            std::erase_if(s.access, [&](const auto& e) { return e.second.family_id == family; });
          }
          outcome = Outcome::Reuse;
          return;
        }
        const auto found = s.refresh.find(key);
        if (found == s.refresh.end()) return;
        const RefreshTokenRecord record = found->second;
        // An expired token, or one of a revoked family, is dropped: it could
        // not have been used, so presenting it again is no reuse either.
        if (record.exp_unix <= now || s.revoked_families.contains(record.family_id)) {
          s.refresh.erase(found);
          return;
        }
        if (!record.client_id.empty() && record.client_id != presented_client) return;
        if (!holder || record.identity_id != *holder || (!refused_holder && !successors)) return;
        s.refresh.erase(found);
        s.consumed_refresh[key] = record.family_id;
        s.consumed_refresh_exp[key] = record.exp_unix;
        if (s.consumed_refresh.size() > kConsumedHigh) {
          for (auto it = s.consumed_refresh.begin();
               it != s.consumed_refresh.end() && s.consumed_refresh.size() > kConsumedLow;) {
            if (it->first == key) {
              ++it;
              continue;
            }
            s.consumed_refresh_exp.erase(it->first);
            it = s.consumed_refresh.erase(it);
          }
        }
        if (refused_holder) {
          outcome = Outcome::Refused;
          return;
        }
        const std::string new_client = presented_client.empty() ? record.client_id : presented_client;
        store_minted(s, MintedPair{record.identity_id, record.audience, new_client, record.login_assurance,
                                   record.family_id},
                     *successors, now);
        outcome = Outcome::Rotate;
      },
      LocalOAuthServer::UpdateSteps{
          gate.reserve, {}, [&] { return outcome != Outcome::Rotate || !gate.record || gate.record(*successors); }});
  if (!updated) return std::unexpected(updated.error());
  if (outcome == Outcome::Invalid) return invalid();
  if (outcome == Outcome::Refused) return std::unexpected(*refused_holder);
  if (outcome == Outcome::Reuse) {
    std::optional<std::string> identity;
    if (token.size() > 5 && token.starts_with("qmlr1.")) {
      const std::string_view rest = token.substr(6);
      identity = std::string(rest.substr(0, rest.find('.')));
    }
    common::log::warn(kTarget, "oauth: refresh-token reuse detected; rotation family revoked",
                      {{"class", kClassRefreshReuse},
                       {"identity_id", identity.value_or("")},
                       {"peer", client.ip.value_or("")}});
    if (identity)
      access_audit::record(server.config_dir(), access_audit::AccessEventKind::TokenRevoked, identity, client,
                           std::string(kClassRefreshReuse), "ok");
    return std::unexpected(LocalOAuthError::refresh_reuse(identity));
  }
  return std::move(*successors);
}

}  // namespace quillmere::host::local_oauth

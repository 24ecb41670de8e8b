// The authenticators of the two auth modes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/file_identity.hpp"
#include "host/gateway/server.hpp"
#include "host/local_oauth/tokens.hpp"
#include "host/runtime.hpp"
#include "host/tunnel/oidc.hpp"

namespace quillmere::host::gateway::server {

namespace asio = boost::asio;

// `runtime` may be null: there is then no file to watch, and any non-empty bearer is refused
// without a lookup.
LocalOAuthAuthenticator::LocalOAuthAuthenticator(std::string audience,
                                                 std::shared_ptr<local_oauth::LocalOAuthServer> runtime)
    : audience_(std::move(audience)), runtime_(std::move(runtime)) {}

// Empty means undecided, not refused: a refusal is an `AuthOutcome` without a principal. This
// default leaves the decision to `authenticate`.
std::optional<AuthOutcome> GatewayAuthenticator::authenticate_now(const std::optional<std::string>&,
                                                                   const common::FileIdentity&) {
  return std::nullopt;
}

// Hands out the address of the path the runtime refers to, not a copy, so the pointer must not be
// used once the runtime is gone.
const std::filesystem::path* LocalOAuthAuthenticator::watched_file() const {
  return runtime_ ? &runtime_->store_path() : nullptr;
}

namespace {

// Drops the error itself, so expired, unknown and unreadable all look alike to the caller. The
// trailing `true` says that a bearer was presented; the outcomes for a missing or empty one carry
// `false`.
AuthOutcome verdict(std::expected<local_oauth::LocalTokenClaims, local_oauth::LocalOAuthError> claims) {
  if (!claims) return AuthOutcome{std::nullopt, true};
  return AuthOutcome{GatewayPrincipal{std::move(claims->issuer), std::move(claims->identity_id),
                                      std::move(claims->audience), std::move(claims->login_assurance)},
                     true};
}

}  // namespace

std::optional<AuthOutcome> LocalOAuthAuthenticator::authenticate_now(const std::optional<std::string>& bearer,
                                                                     const common::FileIdentity& seen) {
  if (!bearer || bearer->empty()) return AuthOutcome{std::nullopt, false};
  if (!runtime_) return AuthOutcome{std::nullopt, true};
  // Two layers come back: an empty outer value means the store could not answer as it stands,
  // which is passed on as undecided, while an error inside is a final refusal and goes through
  // `verdict`.
  auto quick = local_oauth::validate_access_token_if_current(*runtime_, *bearer, audience_, seen);
  if (!quick) return std::nullopt;
  return verdict(std::move(*quick));
}

// Takes the bearer by value because a coroutine can outlive its caller's argument across a
// suspension.
asio::awaitable<AuthOutcome> LocalOAuthAuthenticator::authenticate(std::optional<std::string> bearer) {
  if (!bearer || bearer->empty()) co_return AuthOutcome{std::nullopt, false};
  if (!runtime_) co_return AuthOutcome{std::nullopt, true};
  // The check reads the issued-token store under its lock: off the I/O
  // threads. (The task is named before the call: GCC 12 may destroy a
  // temporary that lives across a suspension twice.)
  std::string token = std::move(*bearer);
  // An unchanged store answers here, on the connection's thread; a store to
  // read again or an expired token to erase goes to the blocking pool.
  if (auto quick = local_oauth::validate_access_token_if_current(*runtime_, token, audience_))
    co_return verdict(std::move(*quick));
  // Capturing `token` by reference works because it lives in this coroutine's frame, which stays
  // suspended until the task ends; `this` must likewise stay alive that long. A validation error
  // becomes an empty optional, since the outcome carries no reason anyway.
  auto full = [this, &token]() -> asio::awaitable<std::optional<local_oauth::LocalTokenClaims>> {
    auto c = local_oauth::validate_access_token(*runtime_, token, audience_);
    if (!c) co_return std::nullopt;
    co_return std::move(*c);
  };
  // Only the validation runs on the pool: `use_awaitable` resumes this coroutine on its own
  // executor, and an exception thrown in the task is rethrown here.
  auto claims = co_await asio::co_spawn(blocking_pool().get_executor(), std::move(full), asio::use_awaitable);
  if (!claims) co_return AuthOutcome{std::nullopt, true};
  co_return AuthOutcome{GatewayPrincipal{std::move(claims->issuer), std::move(claims->identity_id),
                                         std::move(claims->audience), std::move(claims->login_assurance)},
                        true};
}

// `verifier` must not be null, since `authenticate` dereferences it for every non-empty bearer.
OidcAuthenticator::OidcAuthenticator(std::shared_ptr<tunnel::oidc::OidcVerifier> verifier)
    : verifier_(std::move(verifier)) {}

asio::awaitable<AuthOutcome> OidcAuthenticator::authenticate(std::optional<std::string> bearer) {
  if (!bearer || bearer->empty()) co_return AuthOutcome{std::nullopt, false};
  auto verified = co_await tunnel::oidc::verify_bearer(*verifier_, std::move(*bearer));
  if (!verified) co_return AuthOutcome{std::nullopt, true};
  // The token's subject takes the place that the identity id has for local tokens. The last field
  // is a fixed text here, not a claim of the token, so each OIDC principal gets the same one.
  co_return AuthOutcome{
      GatewayPrincipal{std::move(verified->issuer), std::move(verified->subject), std::move(verified->audience),
                       "convenience"},
      true};
}

// Callers choose the issuer, audience, fetcher and clock, but not the token types, which are the
// defaults for each verifier built here. The issuer is passed on unchanged.
std::shared_ptr<tunnel::oidc::OidcVerifier> new_oidc_verifier(std::string issuer, std::string audience,
                                                              std::shared_ptr<tunnel::oidc::IdpFetcher> fetcher,
                                                              std::shared_ptr<tunnel::oidc::VerifierClock> clock) {
  return std::make_shared<tunnel::oidc::OidcVerifier>(std::move(issuer), std::move(audience),
                                                      tunnel::oidc::default_token_types(), true, std::move(fetcher),
                                                      std::move(clock));
}

}  // namespace quillmere::host::gateway::server

#pragma once
// Passkeys of local accounts: the relying party of each request, the two
// ceremonies (registration during first-login setup, sign-in) between their
// start and finish, and the account's one passkey slot.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "host/local_oauth/accounts.hpp"
#include "host/local_oauth/error.hpp"
#include "host/local_oauth/signin.hpp"
#include "host/local_oauth/webauthn.hpp"

namespace quillmere::host::local_oauth {

class LocalOAuthServer;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The origin a request's headers describe (origin, referer, then host with
// a scheme guessed from the host and x-forwarded-proto). Used only when the
// caller has no configured public origin.
std::expected<std::string, LocalOAuthError> webauthn_origin_from_request(
    const HeaderList& headers, std::optional<std::string_view> fallback_host = std::nullopt);

// The relying party for an origin: its host is the RP id, the origin is
// accepted exactly.
std::expected<webauthn::RelyingParty, LocalOAuthError> webauthn_builder(std::string_view origin);

struct CeremonyStart {
  std::string ceremony_id;
  boost::json::object options;
};

std::expected<CeremonyStart, LocalOAuthError> passkey_registration_start(LocalOAuthServer& server,
                                                                         std::string_view setup_token,
                                                                         std::string_view origin);
// Always a completed sign-in at tier `security` on success.
std::expected<LoginOutcome, LocalOAuthError> passkey_registration_finish(LocalOAuthServer& server,
                                                                         std::string_view setup_token,
                                                                         std::string_view ceremony_id,
                                                                         const boost::json::value& credential,
                                                                         std::string_view origin);
std::expected<CeremonyStart, LocalOAuthError> passkey_login_start(LocalOAuthServer& server, std::string_view login,
                                                                  std::string_view origin);
std::expected<LoginOutcome, LocalOAuthError> passkey_login_finish(LocalOAuthServer& server,
                                                                  std::string_view ceremony_id,
                                                                  const boost::json::value& credential,
                                                                  std::string_view origin);

std::expected<void, LocalOAuthError> store_passkey(const std::filesystem::path& config_dir,
                                                   std::string_view identity_id, std::string_view credential_id,
                                                   std::string_view credential_record,
                                                   std::optional<std::string> label);
// The counter a verified sign-in reported replaces the stored one, whatever it was.
std::expected<void, LocalOAuthError> update_passkey_counter(const std::filesystem::path& config_dir,
                                                            std::string_view identity_id,
                                                            std::string_view credential_id, std::uint32_t counter);
std::expected<void, LocalOAuthError> clear_passkey(const std::filesystem::path& config_dir,
                                                   std::string_view identity_id);

// The credential record (`cred`) kept in each slot's `public_key` text.
std::expected<std::vector<boost::json::object>, LocalOAuthError> passkeys_from_slots(
    const std::vector<PasskeySlot>& slots);

struct AuthenticationStart {
  boost::json::object options;
  std::string state;
};
std::expected<AuthenticationStart, LocalOAuthError> start_passkey_authentication(
    const webauthn::RelyingParty& rp, const std::vector<PasskeySlot>& slots, std::string_view identity_id,
    const EntropySource& entropy = os_entropy);

struct FinishedRegistration {
  std::string credential_id;      // base64url
  std::string credential_record;  // compact {"cred": ...}
};
std::expected<FinishedRegistration, LocalOAuthError> finish_passkey_registration(const webauthn::RelyingParty& rp,
                                                                                 std::string_view state,
                                                                                 const boost::json::value& credential);

}  // namespace quillmere::host::local_oauth

#pragma once
// Our WebAuthn relying party: the creation and request options sent to the
// browser, and the verification of registrations and assertions (client
// data, authenticator data, COSE keys, attestation statements, signatures).
// Ceremony states are JSON values of our own; they never leave the process.
// Binary members are base64url without padding; padded input is accepted.
// Failures are plain texts, wrapped by the caller.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "host/local_oauth/error.hpp"

namespace quillmere::host::local_oauth::webauthn {

inline constexpr std::string_view kRelyingPartyName = "Quillmere";
inline constexpr std::uint32_t kTimeoutMs = 300000;
inline constexpr std::size_t kChallengeBytes = 32;
// COSE algorithm numbers.
inline constexpr std::int64_t kES256 = -7;
inline constexpr std::int64_t kRS256 = -257;

struct RelyingParty {
  std::string id;      // the host of the origin
  std::string origin;  // accepted exactly
  std::string name{kRelyingPartyName};
  std::vector<std::int64_t> algorithms{kES256, kRS256};
  std::uint32_t timeout_ms = kTimeoutMs;
};

// A relying party for `id` and `origin`; refuses an id that is not the
// origin's host.
std::expected<RelyingParty, std::string> make_relying_party(std::string_view id, std::string_view origin);

// The user handle: the name-based (SHA-1) UUID of the identity id in the URL
// namespace, as 16 bytes and as its text form.
std::array<std::uint8_t, 16> user_handle(std::string_view identity_id);
std::string user_handle_text(std::string_view identity_id);

std::string b64url(std::string_view bytes);
// Unpadded or padded base64url.
std::optional<std::string> b64url_decode(std::string_view text);

struct Started {
  boost::json::object options;  // {"publicKey": {...}}
  boost::json::object state;
};

// ---- registration -----------------------------------------------------------
struct RegistrationState {
  std::string challenge;    // raw bytes
  std::string user_handle;  // raw bytes
  std::vector<std::int64_t> algorithms;
  boost::json::object to_json() const;
};
std::expected<RegistrationState, std::string> parse_registration_state(const boost::json::value& state);

struct RegistrationResponse {
  std::string credential_id;  // raw bytes (`rawId`, which `id` must name too)
  std::string client_data_json;
  std::string attestation_object;
  std::optional<std::vector<std::string>> transports;
  boost::json::object client_extensions;
};
// `id`, `rawId`, `type`, `response` (`clientDataJSON`, `attestationObject`,
// optionally `transports`), optionally `extensions` or
// `clientExtensionResults`.
std::expected<RegistrationResponse, std::string> parse_registration_response(const boost::json::value& credential);

std::expected<Started, std::string> start_registration(const RelyingParty& rp, std::string_view user_handle_bytes,
                                                       std::string_view user_name, std::string_view display_name,
                                                       const EntropySource& entropy = os_entropy);

struct Registered {
  std::string credential_id;   // raw bytes
  boost::json::object record;  // the stored credential record (`cred` of a Passkey)
};
std::expected<Registered, std::string> verify_registration(const RelyingParty& rp, const RegistrationResponse& response,
                                                           const RegistrationState& state);

// ---- authentication ---------------------------------------------------------
struct AuthenticationState {
  std::string challenge;    // raw bytes
  std::string user_handle;  // raw bytes
  std::vector<boost::json::object> credentials;  // stored credential records
  boost::json::object to_json() const;
};
std::expected<AuthenticationState, std::string> parse_authentication_state(const boost::json::value& state);

struct AssertionResponse {
  std::string credential_id;  // raw bytes
  std::string client_data_json;
  std::string authenticator_data;
  std::string signature;
  std::optional<std::string> user_handle;  // absent, null or empty: none
};
std::expected<AssertionResponse, std::string> parse_assertion_response(const boost::json::value& credential);

// A stored credential record must at least name its id and a usable key.
std::expected<void, std::string> check_credential_record(const boost::json::object& record);

std::expected<Started, std::string> start_authentication(const RelyingParty& rp,
                                                         const std::vector<boost::json::object>& records,
                                                         std::string_view user_handle_bytes,
                                                         const EntropySource& entropy = os_entropy);

struct Authenticated {
  std::string credential_id;  // raw bytes
  std::uint32_t counter = 0;
};
std::expected<Authenticated, std::string> verify_authentication(const RelyingParty& rp,
                                                                const AssertionResponse& response,
                                                                const AuthenticationState& state);

// How deep CBOR containers (arrays, maps, tags) may nest in anything we
// decode; attestation objects and COSE keys need three levels.
inline constexpr std::size_t kMaxCborDepth = 16;

// The length of the one CBOR item at the front of `data`, found by walking
// its headers only: every declared length or element count must fit in the
// bytes that remain and nesting must stay within `kMaxCborDepth`, so a
// hostile header is refused before the decoder allocates what it declares.
// No map, at any depth, may repeat a key (keys compare by the value they
// decode to, however each is encoded): such a map is not valid CBOR, and
// readers differ in which of the values they take.
std::expected<std::size_t, std::string> cbor_item_length(std::string_view data);

}  // namespace quillmere::host::local_oauth::webauthn

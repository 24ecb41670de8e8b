#pragma once
// Password sign-in and the first-login steps (choose a password, enrol an
// authenticator) that follow a temporary password or an account without a
// second factor, and the lookup that tells the sign-in page which methods an
// account has. Nothing here logs; the HTTP layer turns the errors into pages.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host/local_oauth/error.hpp"
#include "host/local_oauth/tokens.hpp"

namespace quillmere::host::local_oauth {

class LocalOAuthServer;

// The person is signed in; code issuance follows.
struct SignedIn {
  std::string identity_id;
  std::string login_assurance;
  // The person's token revocations as they stood before the password was
  // checked, when the sign-in checked one: a revocation made meanwhile (a
  // password change) voids the code issued for this sign-in.
  std::optional<RevocationMark> revocations;
  bool operator==(const SignedIn&) const = default;
};

// A first-login step is due; the next request carries `setup_token`.
struct SetupRequired {
  std::string identity_id;
  std::string setup_token;
  std::optional<std::string> pending_totp_secret;
  bool must_change_password = false;
  bool needs_second_factor = false;
  bool operator==(const SetupRequired&) const = default;
};

using LoginOutcome = std::variant<SignedIn, SetupRequired>;

// What the sign-in page learns about a typed name.
struct LoginMethods {
  std::string status = "ok";
  bool found = false;
  bool has_password = false;
  bool has_totp = false;
  bool has_passkey = false;
  bool must_change_password = false;
  bool setup_required = false;
  // One compact object, members in the order above.
  std::string to_json() const;
  bool operator==(const LoginMethods&) const = default;
};

inline constexpr std::string_view kConvenience = "convenience";
inline constexpr std::string_view kSecurity = "security";

// Name, password (never trimmed) and the authenticator code when one was typed.
// `before_spend`, when given, runs once the password is right, under the
// authenticator step's lock and just before the code is checked (the gateway
// reserves its access log there, after the costly password check and after
// that lock); `record_spend` once the code matched and its step is written,
// still under the lock, told whose sign-in it is and whether a setup step
// follows (the gateway commits the sign-in's row there). Either answering
// false spends nothing (a written step is taken back) and fails the sign-in
// with Store.
std::expected<LoginOutcome, LocalOAuthError> password_login(
    LocalOAuthServer& server, std::string_view typed_login, std::string_view password,
    std::optional<std::string_view> totp_code, const std::function<bool()>& before_spend = {},
    const std::function<bool(std::string_view identity_id, bool setup_follows)>& record_spend = {});
std::expected<LoginOutcome, LocalOAuthError> first_login_set_password(LocalOAuthServer& server,
                                                                      std::string_view setup_token,
                                                                      std::string_view new_password,
                                                                      std::string_view confirmation);
std::expected<LoginOutcome, LocalOAuthError> first_login_totp_confirm(LocalOAuthServer& server,
                                                                      std::string_view setup_token,
                                                                      std::string_view code);
// Never an error: an unknown name, a disabled identity and a failing store
// all read as not found.
LoginMethods login_status(const std::filesystem::path& config_dir, std::string_view typed_login);

}  // namespace quillmere::host::local_oauth

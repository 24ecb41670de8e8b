#pragma once
// Local sign-in accounts: one record per identity in
// `<config_dir>/local_oauth/users/<identity>.json`, replaced whole by an
// atomic write and never cached. Also the two identity checks the sign-in and
// token flows make before they trust an id.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/local_oauth/error.hpp"

namespace quillmere::host::local_oauth {

// The one registered passkey of an account. `public_key` is the compact JSON
// text of the relying party's credential record, kept and handed back as is.
struct PasskeySlot {
  std::string credential_id;  // base64url without padding
  std::string public_key;
  std::uint32_t sign_count = 0;
  std::optional<std::string> label;
  bool operator==(const PasskeySlot&) const = default;
};

struct LocalAuthUser {
  std::string identity_id;
  std::optional<std::string> login;
  std::string password_hash;  // empty: no password set
  bool must_change_password = false;
  std::optional<std::string> totp_secret;
  // The time step of the last second-factor code accepted: a code is good
  // once, so a step at or before it is refused (RFC 6238, section 5.2).
  std::optional<std::uint64_t> totp_last_step;
  std::optional<PasskeySlot> passkey;
  bool operator==(const LocalAuthUser&) const = default;
};

// A record with no login, password, second factor or passkey.
LocalAuthUser new_local_user(std::string_view identity_id);

// The file text of a record: members in declaration order, indented by two
// spaces, absent optionals left out, no final line break.
std::string serialize_local_user(const LocalAuthUser& user);
// Reads a record's file text; the error is the reader's message with its
// position.
std::expected<LocalAuthUser, std::string> parse_local_user(std::string_view text);

std::filesystem::path local_user_path(const std::filesystem::path& config_dir, std::string_view identity_id);

// The record, or nothing when there is no file. A sealed TOTP secret is
// opened with the keychain key; `save_local_user` seals it again (and seals
// a plain one from an older file). Listing leaves sealed secrets sealed.
std::expected<std::optional<LocalAuthUser>, LocalOAuthError> load_local_user(const std::filesystem::path& config_dir,
                                                                              std::string_view identity_id);
std::expected<void, LocalOAuthError> save_local_user(const std::filesystem::path& config_dir, const LocalAuthUser& user);
// Every record that reads and parses, in directory order.
std::expected<std::vector<LocalAuthUser>, LocalOAuthError> list_local_users(const std::filesystem::path& config_dir);
// A missing file is no error.
std::expected<void, LocalOAuthError> delete_local_user(const std::filesystem::path& config_dir,
                                                       std::string_view identity_id);

// True when the id is valid and `<config_dir>/identities/<id>.toml` exists.
bool identity_exists(const std::filesystem::path& config_dir, std::string_view identity_id);
// Whether the identity file is there, certainly gone (ENOENT, ENOTDIR), or
// could not be looked at. Only `Absent` makes an account record an orphan.
enum class IdentityFileState { Present, Absent, Unknown };
IdentityFileState identity_file_state(const std::filesystem::path& config_dir, std::string_view identity_id);

// Nothing when the identity exists and is active.
std::expected<void, LocalOAuthError> require_active_identity(const std::filesystem::path& config_dir,
                                                             std::string_view identity_id);

// The identity id of a typed sign-in name: the id itself once it has a
// record, else the record whose login matches (trimmed, ASCII case folded).
// Records whose identity file is gone are deleted on the way.
std::expected<std::string, LocalOAuthError> find_local_user_by_login(const std::filesystem::path& config_dir,
                                                                     std::string_view typed);
// Sets (or, for a blank text, clears) the sign-in name; creates the record
// when there is none.
std::expected<void, LocalOAuthError> set_login(const std::filesystem::path& config_dir, std::string_view identity_id,
                                               std::string_view login);

// Draws and stores a new TOTP secret for an account with a password.
std::expected<std::string, LocalOAuthError> enroll_totp_secret(const std::filesystem::path& config_dir,
                                                               std::string_view identity_id,
                                                               const EntropySource& entropy = os_entropy);
// Stores the secret; `accepted_step` is the step of the code that confirmed
// it, which is then spent.
std::expected<void, LocalOAuthError> store_totp_secret(const std::filesystem::path& config_dir,
                                                       std::string_view identity_id, std::string_view secret,
                                                       std::optional<std::uint64_t> accepted_step = std::nullopt);
// What runs around the spending of a second-factor code, under its lock
// (taken first, so the lock order is always that file, then what the steps
// take).
struct TotpSpendSteps {
  // Before the record is read and the code checked: false spends nothing.
  std::function<bool()> before_check;
  // Once the matched step is written: false writes the record's previous
  // step back, so the code is not spent.
  std::function<bool()> after_write;
};
// Checks a typed second-factor code of the stored secret at `unix_seconds`
// and spends it: under the lock file `local_oauth/.totp-step.lock` (inside a
// `file_lock::BoundedWaits` of the thread, waited for at most its limit: a
// `busy` Store error), the record is read afresh, a code of a step at or
// before the last accepted one is refused (so no code passes twice, across
// processes and restarts), and the matched step is written back before true
// is answered. False for a record without a secret and for a wrong or spent
// code. A step refusing fails with Store.
std::expected<bool, LocalOAuthError> accept_totp_code(const std::filesystem::path& config_dir,
                                                      std::string_view identity_id, std::string_view typed,
                                                      std::int64_t unix_seconds, const TotpSpendSteps& steps = {});
std::expected<void, LocalOAuthError> clear_totp_secret(const std::filesystem::path& config_dir,
                                                       std::string_view identity_id);

// The example address of the login rule's error.
inline constexpr std::string_view kLoginExample = "name@example.com";

}  // namespace quillmere::host::local_oauth

#include "host/identity/identity_traces.hpp"

#include "common/file.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/bundled_token.hpp"
#include "host/local_oauth/accounts.hpp"
#include "host/local_oauth/tokens.hpp"
#include "host/secrets/keychain.hpp"

namespace quillmere::host::identity {

namespace fs = std::filesystem;

void revoke_issued_tokens(const fs::path& config_dir, std::string_view id) {
  // Also without a store file: the revocation starts one. Only a
  // configuration whose OAuth server never ran (no `local_oauth` directory)
  // is left as it is: no code was counted in it.
  std::error_code ec;
  if (!fs::exists(config_dir / "local_oauth", ec)) return;
  auto server = local_oauth::open_issued_token_store(config_dir);
  (void)local_oauth::revoke_identity_tokens(*server, id);
}

std::optional<std::string> revoke_identity_devices(const fs::path& config_dir, std::string_view id) {
  std::error_code ec;
  if (!fs::exists(config_dir / "mobile_app" / "devices.json", ec)) return std::nullopt;
  auto store = approval::mobile_store::open(config_dir);
  if (!store) return store.error().text();
  auto revoked = approval::mobile_store::revoke_identity_devices(*store, id);
  if (!revoked) return revoked.error().text();
  return std::nullopt;
}

std::optional<std::string> clear_identity_traces(const fs::path& config_dir, std::string_view id, bool ask_keychain) {
  (void)local_oauth::delete_local_user(config_dir, id);
  if (ask_keychain || bundled_token::marker_present(config_dir, id))
    (void)bundled_token::clear_token(config_dir, id, secrets::keychain::BundledUserTokenItem::for_identity(id));
  revoke_issued_tokens(config_dir, id);
  return revoke_identity_devices(config_dir, id);
}

std::expected<std::optional<std::string>, IdentityError> create_identity(const IdentityStore& store,
                                                                         const fs::path& config_dir, std::string_view id,
                                                                         const Identity& identity) {
  auto held = store.lock();
  if (!held) return std::unexpected(held.error());
  std::optional<std::string> kept;
  if (is_valid_slug(id) && !common::entry_exists(store.path_of(id))) kept = clear_identity_traces(config_dir, id, false);
  if (auto c = store.create(id, identity); !c) return std::unexpected(c.error());
  return kept;
}

}  // namespace quillmere::host::identity

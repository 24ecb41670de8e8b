/*
 * Keeps two in-memory tables of sign-in state on the server, each with its own mutex and expiry.
 * The LocalOAuthServer methods do the locking, pruning and map work; the free functions around
 * them draw tokens, trim setup tokens and turn a missing entry into an error. A step takes an
 * entry out, works on it without a lock and, for a setup session that should go on, puts it back.
 */
#include "host/local_oauth/sessions.hpp"

#include <mutex>

#include "common/text.hpp"
#include "host/local_oauth/tokens.hpp"

namespace quillmere::host::local_oauth {

namespace {

using Clock = std::chrono::steady_clock;

// Whole seconds elapsed since `start`; a start after `now` counts as not yet expired.
bool older_than(Clock::time_point start, Clock::time_point now, std::chrono::seconds lifetime) {
  // A start can lie after `now` because `now` is read before the mutex is taken, and another
  // thread may store an entry in between.
  if (start > now) return false;
  // An age of 599.9 s counts as 599 and stays; 600 s reaches a lifetime of 600 and expires.
  return std::chrono::duration_cast<std::chrono::seconds>(now - start) >= lifetime;
}

LocalOAuthError invalid() { return LocalOAuthError::of(LocalOAuthError::Kind::SetupSessionInvalid); }

}  // namespace

void prune_expired(std::unordered_map<std::string, SetupSession>& sessions, Clock::time_point now) {
  std::erase_if(sessions, [&](const auto& e) { return older_than(e.second.created, now, kSetupSessionLifetime); });
}

// Finding and removing happen under one lock, so of two requests taking the same token only one
// gets the session. Without `remove` the caller gets a copy and the table keeps its entry.
std::optional<SetupSession> LocalOAuthServer::find_setup(std::string_view token, bool remove) {
  const auto now = monotonic_now();
  std::lock_guard lock(setup_mutex_);
  prune_expired(setups_, now);
  auto it = setups_.find(std::string(token));
  if (it == setups_.end()) return std::nullopt;
  if (!remove) return it->second;
  SetupSession session = std::move(it->second);
  setups_.erase(it);
  return session;
}

void LocalOAuthServer::store_setup(std::string token, SetupSession session) {
  const auto now = monotonic_now();
  std::lock_guard lock(setup_mutex_);
  prune_expired(setups_, now);
  setups_.insert_or_assign(std::move(token), std::move(session));
}

// Counts without pruning, so expired sessions are included until another operation clears them.
std::size_t LocalOAuthServer::setup_sessions() const {
  std::lock_guard lock(setup_mutex_);
  return setups_.size();
}

void LocalOAuthServer::store_ceremony(std::string id, PendingPasskeyCeremony ceremony) {
  const auto now = monotonic_now();
  std::lock_guard lock(passkey_mutex_);
  std::erase_if(ceremonies_,
                [&](const auto& e) { return older_than(e.second.created, now, kPasskeyCeremonyLifetime); });
  // At most kMaxCeremoniesPerIdentity pending per identity: a loop of starts
  // would otherwise grow the table until the prune; the oldest goes first.
  for (;;) {
    // Each round counts afresh and drops at most one entry. With a limit of 8 and 8 others
    // pending, the first round drops the oldest, the second counts 7 and stops, and the new one
    // makes 8.
    std::size_t count = 0;
    auto oldest = ceremonies_.end();
    for (auto it = ceremonies_.begin(); it != ceremonies_.end(); ++it) {
      // An entry under the same id is replaced below, so it takes no extra place.
      if (it->first == id || it->second.identity_id != ceremony.identity_id) continue;
      ++count;
      if (oldest == ceremonies_.end() || it->second.created < oldest->second.created) oldest = it;
    }
    if (count < kMaxCeremoniesPerIdentity) break;
    ceremonies_.erase(oldest);
  }
  ceremonies_.insert_or_assign(std::move(id), std::move(ceremony));
}

std::optional<PendingPasskeyCeremony> LocalOAuthServer::remove_ceremony(std::string_view id) {
  const auto now = monotonic_now();
  std::lock_guard lock(passkey_mutex_);
  std::erase_if(ceremonies_,
                [&](const auto& e) { return older_than(e.second.created, now, kPasskeyCeremonyLifetime); });
  // Extracting removes the entry under the lock, so two finishes of the same ceremony cannot both
  // get it.
  auto node = ceremonies_.extract(std::string(id));
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::size_t LocalOAuthServer::pending_ceremonies() const {
  std::lock_guard lock(passkey_mutex_);
  return ceremonies_.size();
}

std::expected<std::string, LocalOAuthError> create_setup_session(LocalOAuthServer& server,
                                                                 std::string_view identity_id,
                                                                 bool must_change_password, bool needs_second_factor,
                                                                 std::optional<std::string> pending_totp_secret) {
  auto token = server.random_token(kSetupTokenBytes);
  if (!token) return std::unexpected(token.error());
  server.store_setup(*token, SetupSession{std::string(identity_id), std::move(pending_totp_secret),
                                          server.monotonic_now(), must_change_password, needs_second_factor});
  return *token;
}

std::expected<SetupSession, LocalOAuthError> peek_setup_session(LocalOAuthServer& server, std::string_view token) {
  auto found = server.find_setup(common::trim_unicode_ws(token), false);
  if (!found) return std::unexpected(invalid());
  return std::move(*found);
}

// The session is gone from the table after this call: a caller whose step fails but may be retried
// must put it back.
std::expected<SetupSession, LocalOAuthError> take_setup_session(LocalOAuthServer& server, std::string_view token) {
  auto found = server.find_setup(common::trim_unicode_ws(token), true);
  if (!found) return std::unexpected(invalid());
  return std::move(*found);
}

void put_setup_session(LocalOAuthServer& server, std::string_view token, SetupSession session) {
  server.store_setup(std::string(token), std::move(session));
}

std::expected<SetupSessionInfo, LocalOAuthError> setup_session_lookup(LocalOAuthServer& server,
                                                                      std::string_view token) {
  // Peeking leaves the session in the table; the moves below only empty the local copy.
  auto session = peek_setup_session(server, token);
  if (!session) return std::unexpected(session.error());
  return SetupSessionInfo{std::move(session->identity_id), std::move(session->pending_totp_secret),
                          session->must_change_password, session->needs_second_factor};
}

void put_passkey_ceremony(LocalOAuthServer& server, std::string_view id, PendingPasskeyCeremony ceremony) {
  server.store_ceremony(std::string(id), std::move(ceremony));
}

std::expected<PendingPasskeyCeremony, LocalOAuthError> take_passkey_ceremony(LocalOAuthServer& server,
                                                                           std::string_view id) {
  auto found = server.remove_ceremony(id);
  if (!found) return std::unexpected(invalid());
  return std::move(*found);
}

}  // namespace quillmere::host::local_oauth

#pragma once
// The short-lived in-memory state of sign-in: setup sessions, which carry a
// person from a first sign-in through the password and enrolment steps
// (600 s), and pending passkey ceremonies between their start and finish
// (120 s). Both live only in the process's `LocalOAuthServer`; each table is
// pruned by the operations that use it, under its own mutex, held for one
// prune and one map operation.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/local_oauth/error.hpp"

namespace quillmere::host::local_oauth {

class LocalOAuthServer;

inline constexpr std::chrono::seconds kSetupSessionLifetime{600};
inline constexpr std::chrono::seconds kPasskeyCeremonyLifetime{120};
inline constexpr std::size_t kSetupTokenBytes = 24;
inline constexpr std::size_t kCeremonyIdBytes = 16;
// Pending ceremonies kept per identity; a start beyond drops the oldest.
inline constexpr std::size_t kMaxCeremoniesPerIdentity = 8;

struct SetupSession {
  std::string identity_id;
  std::optional<std::string> pending_totp_secret;
  // When the session was first stored; putting it back does not renew it.
  std::chrono::steady_clock::time_point created{};
  bool must_change_password = false;
  bool needs_second_factor = false;
};

// A setup session without its creation time.
struct SetupSessionInfo {
  std::string identity_id;
  std::optional<std::string> pending_totp_secret;
  bool must_change_password = false;
  bool needs_second_factor = false;
  bool operator==(const SetupSessionInfo&) const = default;
};

struct PendingPasskeyCeremony {
  std::string state;  // the relying party's ceremony state as JSON text
  std::string identity_id;
  std::chrono::steady_clock::time_point created{};
  bool for_login = false;
};

// Removes every session at least 600 whole seconds old on `now`; one whose
// creation lies after `now` (a clock that went back) stays.
void prune_expired(std::unordered_map<std::string, SetupSession>& sessions, std::chrono::steady_clock::time_point now);

// Draws a 48-character token (before the table is locked) and stores a new
// session under it, created now.
std::expected<std::string, LocalOAuthError> create_setup_session(LocalOAuthServer& server,
                                                                 std::string_view identity_id,
                                                                 bool must_change_password, bool needs_second_factor,
                                                                 std::optional<std::string> pending_totp_secret);
// Peek and take trim the token first; both give `SetupSessionInvalid` for
// an unknown or expired one. Take removes the session.
std::expected<SetupSession, LocalOAuthError> peek_setup_session(LocalOAuthServer& server, std::string_view token);
std::expected<SetupSession, LocalOAuthError> take_setup_session(LocalOAuthServer& server, std::string_view token);
// Stores under the token exactly as given, replacing any session there.
void put_setup_session(LocalOAuthServer& server, std::string_view token, SetupSession session);
std::expected<SetupSessionInfo, LocalOAuthError> setup_session_lookup(LocalOAuthServer& server,
                                                                      std::string_view token);

// The ceremony table: put replaces an entry of the same id; take removes the
// entry of exactly that id (`SetupSessionInvalid` when there is none).
void put_passkey_ceremony(LocalOAuthServer& server, std::string_view id, PendingPasskeyCeremony ceremony);
std::expected<PendingPasskeyCeremony, LocalOAuthError> take_passkey_ceremony(LocalOAuthServer& server,
                                                                           std::string_view id);

}  // namespace quillmere::host::local_oauth

#pragma once
// The `identity` command family: lifecycle, person records, OIDC subjects,
// the remote profile pin and profile reassignment, the bundled local token,
// local sign-in administration, the access log and ensure-remote.
//
// Results go to standard output (one compact JSON line with sorted keys under
// `--json`); errors go to standard error as "quillmere identity: {}" (token
// errors "error: {}", the local-auth, access-log and ensure-remote failures
// with their own prefixes) or, under `--json`, to standard output as an error
// document. Exit statuses: 0 success, 1 an identity, profile or token error, 2
// a usage error, a refused confirmation or a local-auth, access-log or
// ensure-remote failure.
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "common/error.hpp"
#include "host/bundled_token.hpp"
#include "host/cli.hpp"
#include "host/identity/cli_identity.hpp"
#include "host/cli_report.hpp"
#include "host/identity/identity.hpp"
#include "host/profile/profile.hpp"

namespace quillmere::host::identity::identity_cli {

using Status = std::expected<int, common::IoError>;

// Runs one parsed `identity` subcommand; the exit status, or the failure to
// write to either stream.
Status run(const identity::identity_cli::IdentityCommand& command, const std::filesystem::path& config_dir, std::ostream& out,
           std::ostream& err);
// The command table's runner.
cli::Outcome run(const identity::identity_cli::IdentityArgs& args, cli::RunEnv& env);

// The JSON document of one identity after a command (`action`, `id` as typed).
boost::json::object identity_document(std::string_view action, std::string_view id,
                                      const identity::Identity& identity);

// The error reporters; each gives the exit status.
int report_identity_error(cli::Report& io, const identity::IdentityError& e);
int report_profile_error(cli::Report& io, const profile::ProfileError& e);
int report_usage_error(cli::Report& io, std::string_view message);
int report_token_error(cli::Report& io, const bundled_token::LocalTokenError& e);

// `clear-remote-profile` over an opened store.
Status clear_remote_profile(const identity::IdentityStore& store, const identity::identity_cli::IdentityIdArgs& args, std::ostream& out,
                            std::ostream& err);

// After a credential change: makes sure the identity's remote composition
// exists. Only logs; never changes the command's outcome.
void ensure_remote_after_local_auth(const std::filesystem::path& config_dir, std::string_view identity_id);

inline constexpr std::string_view kErrorPrefix = "quillmere identity: ";

// The classes of the command's own refusals.
inline constexpr std::string_view kUsageClass = "usage";
inline constexpr std::string_view kConfirmRequiredClass = "confirm_required";
inline constexpr std::string_view kIdentityRequiredClass = "identity_required";
inline constexpr std::string_view kOwnClasses[] = {kUsageClass, kConfirmRequiredClass, kIdentityRequiredClass};

// ---- the runner's own subcommands (identity_cli_local.cpp) ------------------------------------

Status run_local_token(const identity::identity_cli::IdentityLocalTokenCommand& c, const std::filesystem::path& config_dir,
                       std::ostream& out, std::ostream& err);
Status run_local_auth(const identity::identity_cli::IdentityLocalAuthCommand& c, const std::filesystem::path& config_dir,
                      std::ostream& out, std::ostream& err);
Status run_access_log(const identity::identity_cli::IdentityAccessLogArgs& a, const std::filesystem::path& config_dir, std::ostream& out,
                      std::ostream& err);
Status run_ensure_remote(const identity::identity_cli::IdentityEnsureRemoteArgs& a, const std::filesystem::path& config_dir,
                         std::ostream& out, std::ostream& err);

}  // namespace quillmere::host::identity::identity_cli

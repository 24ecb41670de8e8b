#pragma once
// The argument records of the `identity` command tree and their readers: the
// tree is defined on the parser with unbound arguments, and after a parse the
// chosen subcommand's record is read back out of the parsed command
// (`IdentityCommand::from_matches`), one reader per record shape.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace CLI {
class App;
}

namespace quillmere::host::identity::identity_cli {

// A reader's failure: the parser's own wording ("the following required
// argument was not provided: id").
struct MatchError {
  std::string message;
};
template <typename T>
using Read = std::expected<T, MatchError>;

// ---- shared shapes and their readers ------------------------------------------------

struct IdentityIdArgs {  // `id`, `json`
  std::string id;
  bool json = false;
};
struct IdentityDeleteArgs {  // `id`, `yes`, `json`
  std::string id;
  bool yes = false;
  bool json = false;
};
struct IdentityRenameArgs {  // `id`, `display_name`, `json`
  std::string id;
  std::string display_name;
  bool json = false;
};
struct IdentityConfirmArgs {  // `confirm`, `json`
  bool confirm = false;
  bool json = false;
};
struct IdentityIdConfirmArgs {  // `id`, `confirm`, `json`
  std::string id;
  bool confirm = false;
  bool json = false;
};

Read<IdentityIdArgs> read_id_args(const CLI::App& matches);
Read<IdentityDeleteArgs> read_delete_args(const CLI::App& matches);
Read<IdentityRenameArgs> read_rename_args(const CLI::App& matches);
Read<IdentityConfirmArgs> read_confirm_args(const CLI::App& matches);
Read<IdentityIdConfirmArgs> read_id_confirm_args(const CLI::App& matches);

// ---- records ----------------------------------------------------------------------------

struct IdentityCreateArgs {
  std::string id;
  std::string kind;  // "human" or "agent" (the parser admits no other)
  std::optional<std::string> display_name;
  std::optional<std::string> owner;
  bool json = false;
};
struct IdentityListArgs {
  bool include_disabled = false;
  std::optional<std::string> kind;
  bool json = false;
};
using IdentityShowArgs = IdentityIdArgs;
struct IdentitySetPersonArgs {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<std::string> role;
  bool stdin_ = false;  // `--stdin`
  bool replace = false;
  bool json = false;
};
struct IdentityDisableArgs : IdentityIdArgs {};
struct IdentityEnableArgs : IdentityIdArgs {};
struct IdentitySetOwnerArgs {
  std::string id;
  std::string owner;
  bool json = false;
};
struct IdentitySetPsaMemberArgs {
  std::string id;
  std::int64_t member_id = 0;
  std::optional<std::string> identifier;
  std::optional<std::string> name;
  bool json = false;
};
struct IdentityClearPsaMemberArgs : IdentityIdArgs {};
struct IdentitySetRemoteProfileArgs {
  std::string id;
  std::string profile;
  bool json = false;
};
struct IdentityClearRemoteProfileArgs : IdentityIdArgs {};
struct IdentityReassignProfileArgs {
  std::string profile_id;
  std::string to;
  bool json = false;
};

struct IdentityOidcListArgs : IdentityIdArgs {};
struct IdentityOidcAddArgs {
  std::string id;
  std::string iss;
  std::string sub;
  std::optional<std::string> label;
  bool json = false;
};
struct IdentityOidcRemoveArgs {
  std::string id;
  std::string iss;
  std::string sub;
  bool json = false;
};
using IdentityOidcCommand = std::variant<IdentityOidcListArgs, IdentityOidcAddArgs, IdentityOidcRemoveArgs>;
struct IdentityOidcArgs {
  IdentityOidcCommand command;
};

struct IdentityLocalTokenIssueArgs {
  std::string id;
  bool reveal = false;
  bool json = false;
};
struct IdentityLocalTokenStatusArgs : IdentityIdArgs {};
struct IdentityLocalTokenRevokeArgs : IdentityIdConfirmArgs {};
using IdentityLocalTokenCommand =
    std::variant<IdentityLocalTokenIssueArgs, IdentityLocalTokenStatusArgs, IdentityLocalTokenRevokeArgs>;
struct IdentityLocalTokenArgs {
  IdentityLocalTokenCommand command;
};

struct IdentityLocalAuthSetPasswordArgs {
  std::string id;
  // Absent: read from the terminal (echo off) or from standard input.
  std::optional<std::string> password;
  bool temporary = false;
  bool json = false;
};
struct IdentityLocalAuthSetLoginArgs {
  std::string id;
  std::string email;
  bool json = false;
};
struct IdentityLocalAuthEnrollTotpArgs : IdentityIdArgs {};
struct IdentityLocalAuthReset2faArgs : IdentityIdConfirmArgs {};
struct IdentityLocalAuthStatusArgs : IdentityIdArgs {};
struct IdentityLocalAuthRevokeTokensArgs : IdentityIdConfirmArgs {};
struct IdentityLocalAuthRevokeAllTokensArgs : IdentityConfirmArgs {};
using IdentityLocalAuthCommand =
    std::variant<IdentityLocalAuthSetPasswordArgs, IdentityLocalAuthSetLoginArgs, IdentityLocalAuthEnrollTotpArgs,
                 IdentityLocalAuthReset2faArgs, IdentityLocalAuthStatusArgs, IdentityLocalAuthRevokeTokensArgs,
                 IdentityLocalAuthRevokeAllTokensArgs>;
struct IdentityLocalAuthArgs {
  IdentityLocalAuthCommand command;
};

struct IdentityAccessLogArgs {
  std::optional<std::string> identity;
  std::optional<std::string> event;
  std::int64_t limit = 50;
  std::int64_t offset = 0;
  bool summary = false;
  bool json = false;
};

struct IdentityEnsureRemoteArgs {
  std::string id;
  std::optional<std::string> from;
  bool json = false;
};

// One variant per subcommand, in the tree's order.
using IdentityCommand =
    std::variant<IdentityCreateArgs, IdentityListArgs, IdentityShowArgs, IdentityRenameArgs, IdentitySetPersonArgs,
                 IdentityDisableArgs, IdentityEnableArgs, IdentitySetOwnerArgs, IdentitySetPsaMemberArgs,
                 IdentityClearPsaMemberArgs, IdentitySetRemoteProfileArgs, IdentityClearRemoteProfileArgs,
                 IdentityReassignProfileArgs, IdentityDeleteArgs, IdentityOidcArgs, IdentityLocalTokenArgs,
                 IdentityLocalAuthArgs, IdentityAccessLogArgs, IdentityEnsureRemoteArgs>;

// The `identity` family's record: the parsed command once the parse is done
// (`from_matches` fills it from the callback of the `identity` command).
struct IdentityArgs {
  std::optional<IdentityCommand> command;
  // Set when the parsed matches could not be read (never after a good parse).
  std::optional<std::string> read_error;

  // Adds the 19 subcommands under `cmd` (the family's `identity` command).
  static void define(CLI::App& cmd, IdentityArgs& args);
  // Reads the chosen subcommand's record out of the parsed `identity` command.
  static Read<IdentityCommand> from_matches(const CLI::App& identity);
};

inline constexpr std::string_view kIdentityHelp =
    "Manage identities (human | agent actors) — `identity create|list|show|…` under `<config_dir>/identities/`. "
    "Write side only; never MCP";

}  // namespace quillmere::host::cli

/*
 * Holds the option values for the approval commands as plain data, with no logic beyond default
 * values. The define functions take a CLI11 app and a command struct by reference, tying options
 * to fields that parsing later fills. Groups with their own subcommands repeat the pattern of a
 * selector beside one struct per choice, so a reader checks the outer selector, then the inner
 * one, before touching any values.
 */
#pragma once
// The argument groups of `approval`, `approvals`/`approve`/`deny` and their
// command-line trees. The parsed `approval` command is one `ApprovalCommand`
// whose `sub` names the chosen subcommand; only that subcommand's group is
// meaningful.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/approval/cli/approval_cli.hpp"
#include "host/cli.hpp"
#include "host/approval/cli/approval_learned_policy.hpp"
#include "host/approval/cli/approval_quiet.hpp"
#include "host/approval/cli/approval_rate.hpp"
#include "host/approval/cli/approval_remote_write.hpp"

namespace CLI {
// A forward declaration is enough because CLI::App is used here only by reference.
class App;
}

namespace quillmere::host::approval::cli {

struct ApprovalStatusArgs {
  std::optional<std::string> profile;
  bool json = false;
};

// The optionals start empty, so an option left out can be told apart from one given as an empty
// string. The flags are independent, and the struct itself does not stop conflicting combinations.
struct EditArgs {
  std::optional<std::string> mode;
  std::optional<std::string> provider;
  std::optional<std::string> allow_desktop_for_intense;
  std::optional<std::string> profile;
  bool off = false;
  bool unconfigure = false;
  bool confirm = false;
  bool json = false;
};

// Both `tool` and `all` may be set, or neither; the type does not enforce a choice, so code that
// reads it has to.
struct HazardClearArgs {
  std::optional<std::string> tool;
  bool all = false;
  bool json = false;
};
struct HazardArgs {
  enum class Sub { list, clear };
  // Starts at the listing choice, so an untouched value never selects clearing.
  Sub sub = Sub::list;
  host::cli::JsonFlag list;
  HazardClearArgs clear;
};

struct OverrideSetArgs {
  std::string key;
  std::optional<std::string> profile;
  bool gated = false;
  bool confirm = false;
  bool json = false;
};
struct OverrideClearArgs {
  std::string key;
  std::optional<std::string> profile;
  bool confirm = false;
  bool json = false;
};
struct OverrideListArgs {
  std::optional<std::string> profile;
  bool json = false;
};
// Each choice has its own `profile` and `json`, so read them from the member matching `sub`; the
// others keep their defaults.
struct OverrideArgs {
  enum class Sub { set, clear, list };
  Sub sub = Sub::list;
  OverrideSetArgs set;
  OverrideClearArgs clear;
  OverrideListArgs list;
};

struct RequestsArgs {
  std::optional<std::string> identity;
  // Signed, unlike the limit in ApprovalGrantsArgs, so a negative number is representable here.
  std::int64_t limit = 50;
  bool json = false;
  bool pending_only = false;
  bool include_owned_agents = false;
};

struct ApprovalGrantsArgs {
  std::uint64_t limit = 20;
  bool json = false;
};

struct OverlayClearArgs {
  // A plain string, unlike the optional `field`: the type cannot tell a missing profile from an
  // empty one.
  std::string profile;
  std::optional<std::string> field;
  bool confirm = false;
  bool json = false;
};
struct OverlayArgs {
  enum class Sub { show, clear };
  Sub sub = Sub::show;
  host::cli::ProfileJsonArgs show;
  OverlayClearArgs clear;
};

struct ApprovalTestArgs {
  std::string provider;
  std::optional<std::string> profile;
  std::uint64_t timeout_secs = 90;
  bool json = false;
};

struct ApprovalPairArgs {
  std::string profile;
  std::optional<std::string> base_url;
  std::optional<std::string> spki_pin;
  bool auto_spki = false;
  bool admin = false;
  bool json = false;
};

struct DevicesListArgs {
  std::optional<std::string> profile;
  bool json = false;
};
struct DevicesRevokeArgs {
  std::string device;
  bool json = false;
};
struct ApprovalDevicesArgs {
  enum class Sub { list, revoke };
  Sub sub = Sub::list;
  DevicesListArgs list;
  DevicesRevokeArgs revoke;
};

// The parsed `approval` command.
struct ApprovalCommand {
  enum class Sub {
    none,
    status,
    configure,
    reset,
    edit,
    hazard,
    override_rows,
    actions,
    requests,
    test,
    pair,
    app_serve,
    devices,
    grants,
    remote_write,
    learned_policy,
    quiet,
    rate,
    overlay,
  };
  // Remains `none` until a subcommand is recorded, so a switch over it needs that case too.
  Sub sub = Sub::none;
  ApprovalStatusArgs status;
  host::cli::JsonFlag configure;
  host::cli::JsonFlag reset;
  EditArgs edit;
  HazardArgs hazard;
  OverrideArgs override_rows;
  host::cli::JsonFlag actions;
  RequestsArgs requests;
  ApprovalTestArgs test;
  ApprovalPairArgs pair;
  approval::cli::approval_cli::AppServeArgs app_serve;
  ApprovalDevicesArgs devices;
  ApprovalGrantsArgs grants;
  OverlayArgs overlay;
  RemoteWriteArgs remote_write;
  LearnedPolicyArgs learned_policy;
  QuietArgs quiet;
  RateArgs rate;
};

// The subcommand word of `sub` ("override" for override_rows).
std::string_view approval_word(ApprovalCommand::Sub sub);

// Builds the 18 subcommands of `approval` under `cmd`, in help order.
void define_approval(CLI::App& cmd, ApprovalCommand& args);

// `approvals`, `approve <ID>`, `deny <ID>`.
struct ApprovalsArgs {
  bool json = false;
};
struct DecideArgs {
  std::string id;
  std::optional<std::string> reason;
  bool json = false;
};
// Approve and deny share `decide`, so `kind` alone separates the two opposite outcomes and must be
// checked before acting on the id.
struct DecideCommand {
  enum class Kind { approvals, approve, deny };
  Kind kind = Kind::approvals;
  ApprovalsArgs list;
  DecideArgs decide;
};
// CLI11 options keep references to the variables they are bound to, so `args` must outlive parsing
// in all three functions.
void define_approvals(CLI::App& cmd, DecideCommand& args);
void define_approve(CLI::App& cmd, DecideCommand& args);
void define_deny(CLI::App& cmd, DecideCommand& args);

}  // namespace quillmere::host::cli

#pragma once
// The `transport tunnel` commands: `enable` writes and signs a profile's
// `[remote]` block and sets the enable marker, `expose` and `subjects` edit the
// exposure list and the admitted subjects, `publish` regenerates the exposure
// list from the profile's own tools, `status` reports the state and `disable`
// withdraws the signature and the marker. Every command that changes the block
// saves the profile, signs the block again and verifies the new signature
// before it reports success; changes that widen the surface need `--confirm`.
//
// Exit statuses: 0 success, 1 a failure ("error: ..." on standard error, or
// the `error` object with `--json` where the outcome is printed), 2 a missing
// `--confirm` (and `serve`, which the launcher runs, not this path).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "host/cli.hpp"

namespace CLI {
class App;
}

namespace quillmere::host::tunnel {

class RemoteSigningKey;
struct RemoteVerifyKey;

struct EnableArgs {
  std::string profile;
  std::optional<std::uint16_t> port;
  std::optional<std::string> issuer;
  std::optional<std::string> audience;
  bool confirm = false;
  bool json = false;
};
struct ServeArgs {
  std::string profile;
};
using StatusArgs = cli::ProfileJsonArgs;
using ProfileOnlyArgs = cli::ProfileJsonArgs;
using DisableArgs = cli::ProfileConfirmJsonArgs;
struct ExposeEditArgs {
  std::string profile;
  std::string tool;
  std::optional<std::string> artifact_digest;
  std::optional<std::string> schema_digest;
  std::optional<std::int64_t> company_id;
  std::string mode = "read";
  bool confirm = false;
  bool json = false;
};
struct PublishArgs {
  std::string profile;
  std::int64_t company_id = 0;
  bool confirm = false;
  bool dry_run = false;
  bool json = false;
};
struct SubjectEditArgs {
  std::string profile;
  std::string subject;
  bool confirm = false;
  bool json = false;
};

// The parsed `transport tunnel` command: the chosen verb and its group.
struct TunnelArgs {
  enum class Command {
    none,
    enable,
    serve,
    status,
    disable,
    expose_add,
    expose_remove,
    expose_list,
    publish,
    subjects_add,
    subjects_remove,
    subjects_list
  };
  Command command = Command::none;
  EnableArgs enable;
  ServeArgs serve;
  StatusArgs status;
  DisableArgs disable;
  ExposeEditArgs expose_add;
  ExposeEditArgs expose_remove;
  ProfileOnlyArgs expose_list;
  PublishArgs publish;
  SubjectEditArgs subjects_add;
  SubjectEditArgs subjects_remove;
  ProfileOnlyArgs subjects_list;
};

// Registers the seven verbs (and the add|remove|list verbs of `expose` and
// `subjects`) under `cmd`; a verb is required.
void define_tunnel_args(CLI::App& cmd, TunnelArgs& args);

using Result = std::expected<int, common::IoError>;

// Builds the verify-key list and, for the verbs that sign, reads the signing
// key, then runs the command.
Result run_tunnel_command(const std::filesystem::path& config_dir, const TunnelArgs& command, std::ostream& out,
                          std::ostream& err);

// Runs one command with the given keys. An I/O error (a failed write of
// output or of the sidecar) ends the command.
Result run_cli(const std::filesystem::path& config_dir, const TunnelArgs& command,
               const std::vector<RemoteVerifyKey>& verify_keys, const RemoteSigningKey* signing_key,
               std::ostream& out, std::ostream& err);

// The `status` word and detail of a profile's tunnel.
struct TunnelState {
  std::string state;
  std::string detail;
  // enabled-verified: the entries not served, with why (a plugin or schema
  // other than the one signed, no plugin providing the tool).
  std::vector<std::pair<std::string, std::string>> refused{};
};
TunnelState tunnel_state(const std::filesystem::path& config_dir, std::string_view profile_id,
                         const std::vector<RemoteVerifyKey>& verify_keys);

// {"error": text} or {"message": text} with `json`; otherwise "error: {text}"
// on standard error or the text on standard output. 1 for an error, else 0.
Result print_outcome(std::ostream& out, std::ostream& err, bool json, bool is_error, std::string_view text);

}  // namespace quillmere::host::tunnel

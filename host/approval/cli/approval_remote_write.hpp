#pragma once
// `approval remote-write show|set`: the remote WRITE posture (`remote_write`
// install-wide in approval.toml, per profile in its overlay) and the gate
// that a paired phone must be there before it may become "propose".
#include <filesystem>
#include <optional>
#include <string>

#include "host/approval/policy.hpp"
#include "host/approval/cli/approval_posture.hpp"

namespace CLI {
class App;
}

namespace quillmere::host::approval::cli {

struct RemoteWriteShowArgs {
  std::optional<std::string> profile;
  bool json = false;
};
struct RemoteWriteSetArgs {
  std::string mode;
  std::optional<std::string> profile;
  bool confirm = false;
  bool json = false;
};
struct RemoteWriteArgs {
  enum class Sub { show, set };
  Sub sub = Sub::show;
  RemoteWriteShowArgs show;
  RemoteWriteSetArgs set;
};

// The `show` and `set` subcommands under `cmd` (the `remote-write` word).
void define_remote_write(CLI::App& cmd, RemoteWriteArgs& args);

// `helper` is the biometric helper that confirms a loosening.
RunResult run_approval_remote_write(const RemoteWriteArgs& args, const std::filesystem::path& config_dir,
                                    approval::PolicyCache& source, const std::filesystem::path& helper, Sinks& sinks);

}  // namespace quillmere::host::cli

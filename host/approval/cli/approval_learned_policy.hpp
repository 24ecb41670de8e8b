#pragma once
// `approval learned-policy list|remember|revoke`: the operator's view of the
// durable allow rules of the approval core, one identity each.
#include <filesystem>
#include <optional>
#include <string>

#include "host/approval/cli/approval_posture.hpp"

namespace CLI {
class App;
}

namespace quillmere::host::approval::cli {

struct LearnedPolicyListArgs {
  std::optional<std::string> identity;
  std::optional<std::string> category;
  bool json = false;
};
struct LearnedPolicyRememberArgs {
  std::string identity;
  std::string plugin;
  std::string action;
  std::string label = "remembered approval";
  std::optional<std::string> profile;
  std::optional<std::string> command;
  std::optional<std::string> nonce;
  bool json = false;
};
struct LearnedPolicyRevokeArgs {
  std::string id;
  bool json = false;
};
struct LearnedPolicyArgs {
  enum class Sub { list, remember, revoke };
  Sub sub = Sub::list;
  LearnedPolicyListArgs list;
  LearnedPolicyRememberArgs remember;
  LearnedPolicyRevokeArgs revoke;
};

void define_learned_policy(CLI::App& cmd, LearnedPolicyArgs& args);

// Exit 0 or 1; a failed write to a sink does not change it.
RunResult run_approval_learned_policy(const LearnedPolicyArgs& args, const std::filesystem::path& config_dir,
                                      Sinks& sinks);

}  // namespace quillmere::host::cli

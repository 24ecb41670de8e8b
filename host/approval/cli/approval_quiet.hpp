#pragma once
// `approval quiet arm|list|clear`: timed do-not-ask windows of one profile
// (optionally narrowed to an identity, a plugin or one plugin action).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "host/cli.hpp"
#include "host/approval/cli/approval_posture.hpp"

namespace CLI {
class App;
}

namespace quillmere::host::approval::cli {

struct QuietArmArgs {
  std::string profile;
  std::optional<std::string> identity;
  std::optional<std::string> plugin;
  std::optional<std::string> action;
  std::uint32_t minutes = 15;
  bool json = false;
};
struct QuietClearArgs {
  std::optional<std::string> id;
  bool json = false;
};
struct QuietArgs {
  enum class Sub { arm, list, clear };
  Sub sub = Sub::list;
  QuietArmArgs arm;
  host::cli::JsonFlag list;
  QuietClearArgs clear;
};

void define_quiet(CLI::App& cmd, QuietArgs& args);

// `now` is the current time in whole Unix seconds, read once by the caller.
RunResult run_approval_quiet(const QuietArgs& args, const std::filesystem::path& config_dir, std::int64_t now,
                             Sinks& sinks);

}  // namespace quillmere::host::cli

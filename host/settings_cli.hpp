#pragma once
// The `settings` command family: `settings get|set|list` over
// `<config_dir>/settings.toml`.
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <string>

#include "common/error.hpp"
#include "host/cli.hpp"

namespace CLI {
class App;
}

namespace quillmere::host::settings_cli {

struct SettingsArgs {
  enum class Sub { none, get, set, list };
  Sub sub = Sub::none;
  std::string key;
  std::string value;
  bool json = false;
};

void define(CLI::App& cmd, SettingsArgs& args);
// Runs one parsed subcommand: the exit status, or the failure to write to a stream.
std::expected<int, common::IoError> run(const SettingsArgs& args, const std::filesystem::path& config_dir,
                                        std::ostream& out, std::ostream& err);
cli::Outcome run(const SettingsArgs& args, cli::RunEnv& env);

}  // namespace quillmere::host::settings_cli

#pragma once
// `plugin action <id> <action>`: runs one READ tool of one installed plugin
// outside any serving process (no host context, approval gate or call
// journal) and prints its result. Every refusal that does not need the
// plugin (arguments, profile, store state, manifest, the profile's plugin and
// tool allowlists, the tool's risk class) comes before any child process is
// started.
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "common/error.hpp"

namespace quillmere::host::plugins::config::plugin_config {
class PluginConfigSource;
}

namespace quillmere::host::plugins::loader::plugin_action {

struct ActionRequest {
  std::string id;
  std::string action;
  std::optional<std::string> args_json;
  std::optional<std::string> profile;
  bool json = false;
};

// How the action ended: no class means success (with the tool's result).
struct ActionOutcome {
  std::string message;
  std::optional<std::string> error_class;
  std::optional<boost::json::value> result;
};

// Runs the action. `config` replaces the profile's configuration source
// (tests); nothing means the profile's stored configuration, read through
// a fresh `ProfileConfigCache` of the resolved profile.
boost::asio::awaitable<ActionOutcome> run_action(const std::filesystem::path& config_dir, const ActionRequest& request,
                                                 plugins::config::plugin_config::PluginConfigSource* config = nullptr);

// Prints the outcome: with --json one object on `out`; otherwise the result
// (two-blank indented JSON) on `out` or "'<id>' <action>: <message>" on
// `err`. Gives 0 on success, 1 otherwise, or the failed write.
std::expected<int, common::IoError> print_outcome(const ActionRequest& request, const ActionOutcome& outcome,
                                                  std::ostream& out, std::ostream& err);

// run_action, then print_outcome.
boost::asio::awaitable<std::expected<int, common::IoError>> run(const std::filesystem::path& config_dir,
                                                                ActionRequest request, std::ostream& out,
                                                                std::ostream& err);

}  // namespace quillmere::host::plugins::loader::plugin_action

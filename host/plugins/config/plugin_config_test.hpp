#pragma once
// `plugin config test <id> [--profile <id>] [--json]`: whether the
// configuration stored for a plugin and profile works against its vendor.
// The host starts the plugin with the profile's stored configuration, sends
// it one `validate_config` request (a bounded check without side effects
// that the plugin makes against its vendor) and reports one outcome.
//
// A version that the applied recall advisory blocks is never started with
// the profile's secrets, and a reply detail that echoes a stored secret is
// shown with the secret masked.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "common/error.hpp"

namespace quillmere::host::plugins::config::plugin_config_test {

struct ConfigTestOutcome {
  std::optional<std::uint64_t> latency_ms;
  std::string message;
  std::optional<std::string> error_class;  // nothing: success
  bool reachable = false;
  bool authenticated = false;
};

// The success outcome of an `ok` reply whose (already masked) detail is given.
ConfigTestOutcome print_ok(std::uint64_t latency_ms, const boost::json::value& detail);
// The outcome of an `err` reply.
ConfigTestOutcome classify_failure(std::string_view error_class, std::string_view message, std::uint64_t latency_ms);
// Prints the outcome; true when it is a failure.
std::expected<bool, common::IoError> report_json(std::string_view plugin_id, const ConfigTestOutcome& outcome,
                                                 bool json, std::ostream& out, std::ostream& err);

// The test of a resolved profile, from the store lookup to the outcome
// (arguments by value: the coroutine outlives its caller's temporaries).
boost::asio::awaitable<ConfigTestOutcome> test_plugin(std::filesystem::path config_dir, std::string plugin_id,
                                                      std::string profile_id);

// The whole command: 0 passed, 1 failed, 2 no profile (refusal on `err`).
boost::asio::awaitable<std::expected<int, common::IoError>> run_connection_test(
    std::filesystem::path config_dir, std::string plugin_id, std::optional<std::string> profile, bool json,
    std::ostream& out, std::ostream& err);

}  // namespace quillmere::host::plugins::config::plugin_config_test

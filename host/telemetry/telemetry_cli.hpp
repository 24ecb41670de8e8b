#pragma once
// `quillmere telemetry on|off|status`: the operator's switch over product
// telemetry and the report of what is in force, queued and counted; also the
// doctor's telemetry section.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "host/cli.hpp"
#include "telemetry/consent.hpp"

namespace CLI {
class App;
}

namespace quillmere::host::telemetry::telemetry_cli {

namespace fs = std::filesystem;

struct TelemetryCommand {
  enum class Verb { None, On, Off, Status };
  Verb verb = Verb::None;
  bool json = false;
  cli::JsonFlag status_flag;  // what the parser fills for `status --json`
};

void define(CLI::App& cmd, TelemetryCommand& command);
cli::Outcome run(const TelemetryCommand& command, cli::RunEnv& env);

enum class Requested { On, Off, Unreadable };

struct OwedTransition {
  bool to_enabled = false;
  quillmere::telemetry::consent::TransitionReason reason = quillmere::telemetry::consent::TransitionReason::interrupted;
};

struct TelemetryStatus {
  quillmere::telemetry::consent::ConsentState consent = quillmere::telemetry::consent::ConsentState::unprovable;
  std::int64_t earliest_upload = 0;
  bool enabled = true;
  Requested requested_enabled = Requested::On;
  std::optional<std::string> telemetry_id;
  std::optional<std::string> destination_host;
  std::optional<std::string> endpoint_problem;
  std::uint64_t pending_bytes = 0;
  std::uint64_t pending_files = 0;
  std::uint64_t pending_days = 0;
  std::uint64_t local_calls = 0;
  std::uint64_t local_unknown_actions = 0;
  std::optional<std::string> next_attempt_day;
  std::uint64_t discarded_out_of_window_days = 0;
  std::uint64_t discarded_oversized_days = 0;
  std::uint64_t observation_seq = 0;
  std::optional<OwedTransition> owed_transition;
};

// Reads everything the reports show; writes nothing and takes no lock.
TelemetryStatus gather_status(const fs::path& config_dir);
std::string state_label(const TelemetryStatus& s);
std::string status_text(const TelemetryStatus& s);
std::string status_json(const TelemetryStatus& s);
std::string doctor_text(const TelemetryStatus& s);
std::string doctor_json(const TelemetryStatus& s);

// The whole command: its exit status (0, or 1 when the switch could not be
// changed), or the failure to write to a stream.
std::expected<int, common::IoError> run_telemetry(const TelemetryCommand& command, const fs::path& config_dir,
                                                  std::ostream& out, std::ostream& err);
std::expected<int, common::IoError> set_switch(const fs::path& config_dir, bool on, std::ostream& out,
                                               std::ostream& err);
// The doctor's telemetry section, as text or as one JSON line.
std::expected<void, common::IoError> telemetry_status_report(const fs::path& config_dir, bool json,
                                                             std::ostream& out);

}  // namespace quillmere::host::telemetry::telemetry_cli

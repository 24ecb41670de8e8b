#pragma once
// The `doctor` command: its arguments and the routing between the full
// report (host/doctor/doctor) and the per-profile posture view (host/doctor/doctor_profile),
// which replaces the report when a profile scope is given.
#include <optional>
#include <string>
#include <string_view>

#include "host/cli.hpp"

namespace CLI {
class App;
}

namespace quillmere::host::doctor::doctor_cli {

struct DoctorArgs {
  std::optional<std::string> profile;  // --profile PROFILE
  bool all_profiles = false;           // --all-profiles
  bool json = false;                   // --json
};

inline constexpr std::string_view kProfileHelp = "Restrict the report to one agent profile's posture";
inline constexpr std::string_view kAllProfilesHelp = "Report posture for every profile in the store, one section each";
inline constexpr std::string_view kJsonHelp = "Emit machine-readable JSON instead of human text";

// `--profile` and `--all-profiles` exclude each other: both is a usage error (status 2).
void define(CLI::App& cmd, DoctorArgs& args);

// `--profile` runs the one-profile view, `--all-profiles` the view of every
// profile, anything else the full report.
cli::Outcome run(const DoctorArgs& args, cli::RunEnv& env);

}  // namespace quillmere::host::doctor::doctor_cli

/*
 * Declares the options of the doctor command and sends a parsed request to one of three reports. A
 * named profile or the all-profiles flag leads to a refusal on the error stream; otherwise the
 * general doctor report runs and writes to the output stream.
 */
#include "host/doctor_cli.hpp"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <ostream>

#include "host/doctor.hpp"

namespace quillmere::host::doctor_cli {

namespace fs = std::filesystem;

namespace {

// The per-profile view lands in host/doctor_profile; until then both scopes refuse.
namespace doctor_profile {
std::expected<int, common::IoError> refuse(std::ostream& err) {
  err << "doctor: the per-profile posture view is not built yet\n";
  err.flush();
  // A stream can fail without setting errno, so EIO stands in for 0 and the error keeps a real
  // code.
  if (!err) return std::unexpected(common::IoError::from_errno(errno ? errno : EIO));
  return 1;
}
std::expected<int, common::IoError> report_profile(const fs::path&, std::string_view, bool, std::ostream&,
                                                   std::ostream& err) {
  return refuse(err);
}
std::expected<int, common::IoError> run(const fs::path&, bool, std::ostream&, std::ostream& err) {
  return refuse(err);
}
}  // namespace doctor_profile

}  // namespace

// The parser writes into args when it runs, so args has to outlive the parse.
void define(CLI::App& cmd, DoctorArgs& args) {
  auto* profile = cmd.add_option("--profile", args.profile, std::string(kProfileHelp))->option_text("<PROFILE>");
  auto* all = cmd.add_flag("--all-profiles", args.all_profiles, std::string(kAllProfilesHelp));
  // Giving both scopes is a parse error, so the order of the tests in run does not decide between
  // them.
  profile->excludes(all);
  cmd.add_flag("--json", args.json, std::string(kJsonHelp));
}

cli::Outcome run(const DoctorArgs& args, cli::RunEnv& env) {
  if (args.profile) return doctor_profile::report_profile(env.config_dir(), *args.profile, args.json, env.out, env.err);
  if (args.all_profiles) return doctor_profile::run(env.config_dir(), args.json, env.out, env.err);
  return doctor::run(env.config_dir(), args.json, env.out);
}

}  // namespace quillmere::host::doctor_cli

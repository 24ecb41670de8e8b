/*
 * Binds the command's options to a `DoctorArgs` and picks the view they ask for. CLI11 keeps
 * references to the bound fields, so the object passed to `define` must outlive parsing.
 */
#include "host/doctor/doctor_cli.hpp"

#include <CLI/CLI.hpp>

#include "host/doctor/doctor.hpp"
#include "host/doctor/doctor_profile.hpp"

namespace quillmere::host::doctor::doctor_cli {

void define(CLI::App& cmd, DoctorArgs& args) {
  auto* profile = cmd.add_option("--profile", args.profile, std::string(kProfileHelp))->option_text("<PROFILE>");
  auto* all = cmd.add_flag("--all-profiles", args.all_profiles, std::string(kAllProfilesHelp));
  profile->excludes(all);
  cmd.add_flag("--json", args.json, std::string(kJsonHelp));
}

cli::Outcome run(const DoctorArgs& args, cli::RunEnv& env) {
  // Tests whether the option was given, not its text, so an empty name still selects this view.
  if (args.profile) return doctor::doctor_profile::report_profile(env.config_dir(), *args.profile, args.json, env.out, env.err);
  if (args.all_profiles) return doctor::doctor_profile::run(env.config_dir(), args.json, env.out, env.err);
  return doctor::run(env.config_dir(), args.json, env.out);
}

}  // namespace quillmere::host::doctor::doctor_cli

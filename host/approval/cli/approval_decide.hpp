#pragma once
// `approvals`, `approve <ID>` and `deny <ID>`: the operator's end of the
// terminal approval spool `<config>/approvals`. A decision claims the request
// by renaming it, so it is single-use across processes.
#include <filesystem>
#include <iosfwd>
#include <string>

#include "host/approval/cli/approval_args.hpp"
#include "host/approval/cli/approval_posture.hpp"

namespace quillmere::host::approval::cli {

// A word the shell reads back as `text`: as it is when it holds only
// characters the shell leaves alone, else in single quotes.
std::string shell_word(std::string_view text);

// What a command line for the spool `approvals_dir` starts with: nothing for
// the default configuration directory, else the `QUILLMERE_CONFIG_DIR=<dir> `
// assignment that names its own (a decider run without it looks elsewhere).
std::string spool_command_prefix(const std::filesystem::path& approvals_dir);
// That prefix and the program this command was run by, by its path (a
// build run from its tree is on no PATH), then `words`:
// "QUILLMERE_CONFIG_DIR=/x /opt/q/quillmere approve <id>".
std::string spool_command(const std::filesystem::path& approvals_dir, std::string_view words);
// The same for the configuration directory this process runs in.
std::string program_command(std::string_view words);

RunResult run_approvals_decide(const DecideCommand& command, const std::filesystem::path& approvals_dir,
                               std::ostream& out, std::ostream& err);

// The family rows of the three words.
host::cli::Outcome run_approvals_family(const DecideCommand& args, host::cli::RunEnv& env);

}  // namespace quillmere::host::cli

#pragma once
// The command lines this program prints for a person to run next. A build
// run from its tree, or installed by `make run`, is on no PATH, and a
// configuration directory chosen by QUILLMERE_CONFIG_DIR is not the one a
// bare command would find; so every hint names this program by its path and
// the directory it ran in. One owner for every hint, so none can drift.
#include <filesystem>
#include <string>
#include <string_view>

namespace quillmere::host {

// A word the shell reads back as `text`: as it is when it holds only
// characters the shell leaves alone, else in single quotes.
std::string shell_word(std::string_view text);

// What a command line for the configuration directory `config_dir` starts
// with: nothing for the default directory of a process given none, else the
// `QUILLMERE_CONFIG_DIR=<dir> ` assignment that names it.
std::string command_prefix_in(const std::filesystem::path& config_dir);
// That prefix and this program by its path, then `words`:
// "QUILLMERE_CONFIG_DIR=/x /opt/q/quillmere approve <id>".
std::string command_in(const std::filesystem::path& config_dir, std::string_view words);
// The same for the configuration directory this process runs in.
std::string program_command(std::string_view words);

// `text` with each backquoted command line of this program, `quillmere
// <words>`, named as `command_in(config_dir, words)` names it: for texts kept
// as constants (in each of their languages) that tell a person what to run.
std::string commands_named_in(const std::filesystem::path& config_dir, std::string_view text);
// The same for the configuration directory this process runs in.
std::string commands_named(std::string_view text);

}  // namespace quillmere::host

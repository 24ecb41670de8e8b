#pragma once
// A command line as a hint of the built program (or of `program`, a copy
// of it) prints it for a test's configuration directory: the directory named
// by its assignment, then the program by its path, then `words`.
#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/process.hpp"

namespace quillmere::test {

inline std::string hint_command_in(const std::filesystem::path& config_dir, std::string_view words,
                                   const std::filesystem::path& program = quillmere_bin()) {
  return "QUILLMERE_CONFIG_DIR=" + std::filesystem::absolute(config_dir).string() + " " +
         std::filesystem::canonical(program).string() + " " + std::string(words);
}

}  // namespace quillmere::test

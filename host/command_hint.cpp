#include "host/command_hint.hpp"

#include <algorithm>
#include <cstdlib>

#include "common/text.hpp"
#include "host/main.hpp"

namespace fs = std::filesystem;

namespace quillmere::host {

std::string shell_word(std::string_view text) {
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@';
  });
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string command_prefix_in(const fs::path& config_dir) {
  const char* chosen = std::getenv("QUILLMERE_CONFIG_DIR");
  if (chosen == nullptr || !common::is_valid_utf8(chosen)) return {};
  std::error_code ec;
  fs::path dir = fs::absolute(config_dir, ec);
  if (ec) dir = config_dir;
  return "QUILLMERE_CONFIG_DIR=" + shell_word(dir.string()) + " ";
}

std::string command_in(const fs::path& config_dir, std::string_view words) {
  return command_prefix_in(config_dir) + shell_word(main::host_executable_path().string()) + " " + std::string(words);
}

std::string program_command(std::string_view words) {
  const char* chosen = std::getenv("QUILLMERE_CONFIG_DIR");
  return command_in(fs::path(chosen != nullptr ? chosen : ""), words);
}

}  // namespace quillmere::host

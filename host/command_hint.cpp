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
  // A character a terminal line shows escaped (a newline, a bidi control,
  // ill-formed UTF-8) would be printed as something else than the shell must
  // read: such a word is written in the shell's $'...' form, its every such
  // byte as \xHH, so what is printed is what runs.
  bool shown_as_is = true;
  for (std::size_t i = 0; i < text.size() && shown_as_is;) {
    const auto ch = common::decode_utf8_at(text, i);
    shown_as_is = ch.ok && !common::is_unprintable(ch.cp);
    i += ch.len;
  }
  if (shown_as_is) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "$'";
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = common::decode_utf8_at(text, i);
    if (ch.ok && !common::is_unprintable(ch.cp)) {
      const std::string_view part = text.substr(i, ch.len);
      if (part == "'" || part == "\\")
        out += std::string("\\") + part.front();
      else
        out += part;
    } else {
      for (std::size_t k = i; k < i + ch.len; ++k) {
        const auto b = static_cast<unsigned char>(text[k]);
        out += std::string("\\x") + kHex[b >> 4] + kHex[b & 15];
      }
    }
    i += ch.len;
  }
  return out + "'";
}

std::string command_prefix_in(const fs::path& config_dir) {
  const char* chosen = std::getenv("QUILLMERE_CONFIG_DIR");
  if (chosen == nullptr) return {};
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

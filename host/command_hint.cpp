#include "host/command_hint.hpp"

#include <algorithm>
#include <cstdlib>

#include "common/text.hpp"
#include "host/main.hpp"
#include "host/secrets/install_secrets.hpp"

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

namespace {

// Not normalised past its leading `.` steps: `a/../b` is what the system
// makes of it, `a` perhaps a link.
fs::path absolute_or_as_is(const fs::path& dir) {
  fs::path rest;
  auto step = dir.begin();
  if (dir.is_relative())
    while (step != dir.end() && *step == ".") ++step;
  for (; step != dir.end(); ++step) rest /= *step;
  std::error_code ec;
  fs::path absolute = fs::absolute(rest, ec);
  return ec || absolute.empty() ? dir : absolute;
}

}  // namespace

std::string command_prefix_in(const fs::path& config_dir) {
  // A bare line finds the default directory only in a shell that chose no
  // other: when this process was given one, the person's shell may hold it
  // too, so every line then names its directory.
  // A default that is itself relative (no home) is named too: a bare line
  // run elsewhere would find another.
  const char* chosen = std::getenv("QUILLMERE_CONFIG_DIR");
  const bool given = chosen != nullptr;
  const fs::path dir = absolute_or_as_is(config_dir);
  if (const fs::path fallback = secrets::install_secrets::config_dir();
      !given && fallback.is_absolute() && dir == fallback)
    return {};
  return "QUILLMERE_CONFIG_DIR=" + shell_word(dir.string()) + " ";
}

std::string command_in(const fs::path& config_dir, std::string_view words) {
  return command_prefix_in(config_dir) + shell_word(main::host_executable_path().string()) + " " + std::string(words);
}

std::string program_command(std::string_view words) {
  return command_in(secrets::install_secrets::config_dir(), words);
}

std::string commands_named_in(const fs::path& config_dir, std::string_view text) {
  constexpr std::string_view kBare = "`quillmere ";
  const std::string program = command_in(config_dir, "");
  std::string out;
  for (std::size_t from = 0;;) {
    const std::size_t at = text.find(kBare, from);
    if (at == std::string_view::npos) return out.append(text.substr(from));
    out.append(text.substr(from, at - from)).append("`").append(program);
    from = at + kBare.size();
  }
}

std::string commands_named(std::string_view text) {
  return commands_named_in(secrets::install_secrets::config_dir(), text);
}

}  // namespace quillmere::host

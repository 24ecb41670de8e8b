/*
 * Decides from the environment and one inherited socket whether the manage plane started this
 * process, and works on the argument vectors and output of commands run under that plane. The
 * checks on the parent go from cheap to costly, and the first that fails ends them. The vector
 * functions compare words by position and keep no state: the security shapes are tried before the
 * convenience texts, and a vector that fits neither gets no tier. Capture bounds the bytes kept
 * while a stream is read, with enough past the output limit for truncate_output to see that a cut
 * is due.
 */
#include "host/manage/exec.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>

#include "common/text.hpp"
#include "host/main.hpp"

namespace quillmere::host::manage {

namespace {

// Folds only the bytes A to Z, so the result does not depend on the locale, and bytes of
// multi-byte characters must be equal as they are.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// stat follows symbolic links, so two /proc exe links compare by the executables they lead to. A
// failed stat on either side counts as different.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

bool rpc_env_present() {
  const char* raw = std::getenv("QUILLMERE_MANAGE_RPC");
  if (raw == nullptr) return false;
  const std::string_view v = common::trim_unicode_ws(raw);
  return v == "1" || ascii_iequals(v, "true") || ascii_iequals(v, "yes");
}

bool verified_plane_child() {
  if (!rpc_env_present()) return false;
  const char* raw = std::getenv(std::string(kRpcFdVariable).c_str());
  if (raw == nullptr) return false;
  const std::string_view text = raw;
  int fd = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  // The whole text must be the number: "3" passes, while "3x" leaves end short of the text's end
  // and "" gives an error code. from_chars takes a minus sign, hence the test for a negative
  // value.
  if (ec != std::errc() || end != text.data() + text.size() || fd < 0) return false;

  sockaddr_storage addr{};
  socklen_t addr_len = sizeof addr;
  // getsockname fails on a closed descriptor and on one that is no socket, so this call also
  // proves that the number from the environment names an open socket.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0 || addr.ss_family != AF_UNIX)
    return false;
  int type = 0;
  socklen_t type_len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_STREAM) return false;
  ucred peer{};
  socklen_t peer_len = sizeof peer;
  // For a socket pair the kernel reports the credentials of the process that created it, so the
  // child's end names the parent even though the child holds it.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0) return false;
  // Once the parent has ended, getppid names another process and the comparison fails.
  if (peer.pid <= 0 || peer.pid != ::getppid() || peer.uid != ::getuid()) return false;
  return same_file("/proc/" + std::to_string(peer.pid) + "/exe", "/proc/self/exe");
}

std::filesystem::path host_exe_path() { return main::host_executable_path(); }

}  // namespace quillmere::host::manage

namespace quillmere::host::manage::exec {

std::string_view ExecError::class_name() const {
  switch (kind) {
    case Kind::spawn: return "exec_spawn_failed";
    case Kind::stdin_write: return "exec_stdin_failed";
    case Kind::wait: return "exec_wait_failed";
    case Kind::timeout: return "exec_timeout";
  }
  // Reached only when kind holds a value outside the enumeration; it then reads as a wait failure.
  return "exec_wait_failed";
}

// The marker is added after the cut, so a shortened text can be longer than limit. With limit 4
// and the bytes 61 62 63 E2 82 AC, cut starts on 82, moves back to E2 at index 3, and "abc" plus
// the marker is returned.
std::string truncate_output(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  // Back to the first byte of the character the cut falls in.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += kTruncationMarker;
  return text;
}

void Capture::feed(std::string_view bytes) {
  seen += bytes.size();
  // Takes only what still fits: with 8388610 bytes kept, a chunk of 10 adds 2 and seen still grows
  // by 10. The outer test keeps the subtraction from going below zero.
  if (kept.size() < kCaptureLimit) kept.append(bytes.substr(0, kCaptureLimit - kept.size()));
}

// ---- confirmation tiers --------------------------------------------------------------------------

namespace {

bool has(const std::vector<std::string>& args, std::string_view word, std::size_t from = 0) {
  for (std::size_t i = from; i < args.size(); ++i)
    if (args[i] == word) return true;
  return false;
}

bool starts(const std::vector<std::string>& args, std::initializer_list<std::string_view> words) {
  // This length test keeps the indexing below in range; further arguments after the words are
  // ignored.
  if (args.size() < words.size()) return false;
  std::size_t i = 0;
  for (std::string_view w : words)
    if (args[i++] != w) return false;
  return true;
}

// `replica ... config [--ttl <v>|--plugin <v>|--json]* enable ...`
bool replica_config_enable(const std::vector<std::string>& args) {
  // Each "config" is tried in turn, so a positional value with that spelling does not end the
  // search. A "--ttl" at the end moves j past the vector, which the j < args.size() tests catch.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "config") continue;
    std::size_t j = i + 1;
    while (j < args.size()) {
      if (args[j] == "--ttl" || args[j] == "--plugin") j += 2;
      else if (args[j] == "--json") j += 1;
      else break;
    }
    if (j < args.size() && args[j] == "enable") return true;
  }
  return false;
}

constexpr std::string_view kPurgeText =
    "Effacer les fichiers du cache local ?\n\nErase the local cache files?";
constexpr std::string_view kReplicaEnableText =
    "Réactiver la mise en cache au repos des données du client ?\n\n"
    "Re-enable at-rest caching of tenant data?";
constexpr std::string_view kStatsText =
    "Supprimer tout le journal local des appels ?\n\nDelete the entire local call journal?";
constexpr std::string_view kProfileDeleteText =
    "Supprimer le fichier TOML de ce profil ?\n\nDelete this profile's TOML file?";
constexpr std::string_view kIdentityDeleteText = "Supprimer cette identité ?\n\nDelete this identity?";
constexpr std::string_view kHttpEnableText =
    "Ouvrir un point d'accès protégé par jeton sur 127.0.0.1 ?\n\n"
    "Open a token-authenticated endpoint on 127.0.0.1?";
constexpr std::string_view kTokenShowText =
    "Afficher en clair le jeton porteur de l'hôte ?\n\nShow the host's bearer token in the clear?";
constexpr std::string_view kTokenRegenerateText =
    "Invalider le jeton actuel ?\n\nInvalidate the current token?";

}  // namespace

std::optional<std::string_view> confirm_texts(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  if (args[0] == "replica" && has(args, "purge", 1)) return kPurgeText;
  if (args[0] == "replica" && replica_config_enable(args)) return kReplicaEnableText;
  if (args[0] == "stats" && (has(args, "purge", 1) || has(args, "reset", 1))) return kStatsText;
  // The size test asks for a name after the two words, so a bare "profile delete" gets no text.
  if (args.size() >= 3 && starts(args, {"profile", "delete"})) return kProfileDeleteText;
  if (args.size() >= 3 && starts(args, {"identity", "delete"})) return kIdentityDeleteText;
  if (starts(args, {"transport", "http", "enable"})) return kHttpEnableText;
  if (starts(args, {"transport", "http", "token", "show"})) return kTokenShowText;
  if (starts(args, {"transport", "http", "token", "regenerate"})) return kTokenRegenerateText;
  return std::nullopt;
}

bool security_confirm_shape(const std::vector<std::string>& args) {
  const bool policy = starts(args, {"approval", "edit"}) || starts(args, {"approval", "overlay", "clear"}) ||
                      starts(args, {"approval", "override", "clear"}) ||
                      starts(args, {"approval", "override", "set"}) ||
                      starts(args, {"approval", "remote-write", "set"});
  return policy && has(args, "--confirm");
}

// The security shapes come first, so a vector that fits both tests would be ranked by the stricter
// one.
std::string_view confirm_tier(const std::vector<std::string>& args) {
  if (security_confirm_shape(args)) return "security";
  if (confirm_texts(args)) return "convenience";
  return "none";
}

// An empty result means the source passes; a string is the refusal's text. The vector has no
// influence on the answer.
std::optional<std::string> manage_operator_only(std::string_view confirm_source, const std::vector<std::string>&) {
  if (confirm_source == "manage_operator") return std::nullopt;
  return std::string("manage plane only accepts ConfirmSource::ManageOperator");
}

// ---- the password mend ---------------------------------------------------------------------------

std::optional<PasswordMove> move_password(const std::vector<std::string>& args) {
  if (!starts(args, {"identity", "local-auth", "set-password"})) return std::nullopt;
  // Starts after the three command words and stops one short of the end, so "--password" as the
  // last argument is no match. For identity local-auth set-password ann --password x --json, i is
  // 4: the child gets the first four arguments and "--json", and x becomes the password.
  for (std::size_t i = 3; i + 1 < args.size(); ++i) {
    if (args[i] != "--password") continue;
    PasswordMove m;
    m.password = args[i + 1];
    m.child_args.assign(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
    m.child_args.insert(m.child_args.end(), args.begin() + static_cast<std::ptrdiff_t>(i + 2), args.end());
    return m;
  }
  return std::nullopt;
}

// Works on a copy with the same length and order, so the caller's vector still holds the password.
std::vector<std::string> audit_args(const std::vector<std::string>& args) {
  std::vector<std::string> out = args;
  for (std::size_t i = 0; i + 1 < out.size(); ++i)
    if (out[i] == "--password") out[i + 1] = "***redacted***";
  return out;
}

}  // namespace quillmere::host::manage::exec

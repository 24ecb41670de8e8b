#include "host/manage/exec.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>

#include "common/text.hpp"

namespace quillmere::host::manage {

namespace {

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
  if (ec != std::errc() || end != text.data() + text.size() || fd < 0) return false;

  sockaddr_storage addr{};
  socklen_t addr_len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0 || addr.ss_family != AF_UNIX)
    return false;
  int type = 0;
  socklen_t type_len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_STREAM) return false;
  ucred peer{};
  socklen_t peer_len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0) return false;
  if (peer.pid <= 0 || peer.pid != ::getppid() || peer.uid != ::getuid()) return false;
  return same_file("/proc/" + std::to_string(peer.pid) + "/exe", "/proc/self/exe");
}

}  // namespace quillmere::host::manage

// Stands in for the host executable under the manage plane's runner. It
// reports what it was given and misbehaves on request.
//
// The behaviour comes from the words after `settings get` (an exec shape
// whose rest is free), or else from the file `$QUILLMERE_CONFIG_DIR/stub-mode`:
//   (nothing)            print the dump and exit 0
//   sleep <s>            sleep, then dump
//   write-first          write 1 MiB to stdout before reading stdin, then dump
//   print <MiB> [<at>]   print that many MiB of "a" (a 3-byte character at byte <at>)
//   signal               end by SIGKILL
//   exit <n>             dump, then exit with status n
//   serve [<s>]          run like a service: under QUILLMERE_APP_MANAGED_HTTP=1
//                        until standard input ends, else for <s> seconds (60)
// Whatever the mode, `--out <path>` gets the bytes of `$QUILLMERE_CONFIG_DIR/stub-out`
// (or "stub export\n") before anything else happens, and
// `--from-file <path>` is read into the dump.
//
// Each start appends its pid to `$QUILLMERE_CONFIG_DIR/stub-pids`.
// The dump (one JSON line on stdout): argv, env, stdin, fds (open descriptor
// numbers), fd3 {type: "stream" | "other" | "none", peer_pid}, ppid, from_file.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace json = boost::json;

namespace {

std::string slurp(std::istream& in) { return std::string(std::istreambuf_iterator<char>(in), {}); }

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return in ? slurp(in) : std::string();
}

std::string arg_after(const std::vector<std::string>& args, std::string_view flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return {};
}

void write_all(const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(1, data, n);
    if (w <= 0) return;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* cfg = std::getenv("QUILLMERE_CONFIG_DIR");
  const std::filesystem::path config = cfg ? cfg : ".";

  // Every start leaves its pid, so a test can look for the process afterwards.
  std::ofstream(config / "stub-pids", std::ios::app) << ::getpid() << "\n";

  std::vector<std::string> mode;
  if (args.size() >= 2 && args[0] == "settings" && args[1] == "get") {
    mode.assign(args.begin() + 2, args.end());
  } else {
    std::istringstream words(read_file(config / "stub-mode"));
    for (std::string w; words >> w;) mode.push_back(w);
  }
  const std::string what = mode.empty() ? "" : mode[0];
  auto number = [&](std::size_t i, long fallback) { return mode.size() > i ? std::atol(mode[i].c_str()) : fallback; };

  const int status = what == "exit" ? static_cast<int>(number(1, 0)) : 0;
  // The export file is written first, so a child that then hangs leaves it behind.
  const std::string out = arg_after(args, "--out");
  if (!out.empty()) {
    std::string bytes = read_file(config / "stub-out");
    if (!std::filesystem::exists(config / "stub-out")) bytes = "stub export\n";
    std::ofstream(out, std::ios::binary) << bytes;
  }

  if (what == "signal") ::kill(::getpid(), SIGKILL);
  if (what == "serve") {
    const char* managed = std::getenv("QUILLMERE_APP_MANAGED_HTTP");
    if (managed != nullptr && std::string_view(managed) == "1") {
      char byte;
      for (;;) {
        const ssize_t n = ::read(0, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) return 0;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(number(1, 60)));
    return 0;
  }
  if (what == "sleep") std::this_thread::sleep_for(std::chrono::seconds(number(1, 1)));
  if (what == "print") {
    const std::size_t total = static_cast<std::size_t>(number(1, 1)) << 20;
    const long at = number(2, -1);
    std::string chunk(1 << 20, 'a');
    for (std::size_t done = 0; done < total; done += chunk.size()) {
      std::string piece = chunk;
      for (std::size_t k = 0; at >= 0 && k < 3; ++k) {
        const std::size_t pos = static_cast<std::size_t>(at) + k;
        if (pos >= done && pos < done + piece.size()) piece[pos - done] = "\xE2\x82\xAC"[k];
      }
      write_all(piece.data(), piece.size());
    }
    return 0;
  }
  if (what == "write-first") {
    std::string mb(1 << 20, 'w');
    write_all(mb.data(), mb.size());
  }


  json::object dump;
  json::array a;
  for (const auto& s : args) a.emplace_back(s);
  dump["argv"] = a;
  json::object env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  dump["env"] = env;
  dump["stdin"] = slurp(std::cin);
  json::array fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const std::string name = entry.path().filename().string();
    std::error_code ec;
    // The directory listing's own descriptor points at /proc/<pid>/fd.
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.find("/fd") != std::string::npos && target.starts_with("/proc/")) continue;
    fds.emplace_back(std::atoi(name.c_str()));
  }
  dump["fds"] = fds;
  json::object fd3;
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(3, SOL_SOCKET, SO_TYPE, &type, &len) == 0) {
    fd3["type"] = type == SOCK_STREAM ? "stream" : "other";
    ucred peer{};
    socklen_t plen = sizeof peer;
    if (::getsockopt(3, SOL_SOCKET, SO_PEERCRED, &peer, &plen) == 0) fd3["peer_pid"] = peer.pid;
  } else {
    fd3["type"] = "none";
  }
  dump["fd3"] = fd3;
  dump["ppid"] = ::getppid();
  const std::string from = arg_after(args, "--from-file");
  if (!from.empty()) dump["from_file"] = read_file(from);
  const std::string line = json::serialize(dump) + "\n";
  write_all(line.data(), line.size());
  return status;
}

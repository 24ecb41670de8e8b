// The start-up client of the MCP stdio benchmark: the least a client spends
// to launch a stdio server and have it ready, so that start-up is measured
// without a Node client's own costs on both sides of the ratio.
//
//   bench_mcp_startup <runs> -- <command...>
//
// Each launch spawns the command with pipes for its stdin and stdout (stderr
// to /dev/null, the environment passed through), writes `initialize`, reads
// lines until the reply with id 0, writes `notifications/initialized`, and
// stops the clock there: the span the SDK client's connect() covers. The
// server is then closed as that client closes it (end of its input, SIGTERM
// after 2 s, SIGKILL after 2 s more) outside the timed span. A reply that is
// an error, a server that ends or stays silent for 10 s fails the run (exit 1).
// Prints one JSON line: {"median":…, "p90":…, "p99":…, "n":…} in ms.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_mcp_startup: %s\n", why.c_str());
  std::exit(1);
}

bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Waits for `pid` to end for at most `ms` milliseconds; true once it has.
bool reap_within(pid_t pid, int ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (Clock::now() >= until) return false;
    ::usleep(1000);
  }
}

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"bench","version":"1.0.0"}}})"
    "\n";
constexpr std::string_view kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                          "\n";

// True when `line` is the JSON-RPC answer with id 0 (members in any order,
// with or without blanks after the colon): a request or notification of the
// server's has a "method" member, which no answer has.
bool answers_id0(std::string_view line) {
  if (line.find("\"method\"") != std::string_view::npos) return false;
  for (std::size_t at = line.find("\"id\""); at != std::string_view::npos; at = line.find("\"id\"", at + 4)) {
    std::size_t k = at + 4;
    while (k < line.size() && (line[k] == ' ' || line[k] == ':')) ++k;
    if (k < line.size() && line[k] == '0' && (k + 1 == line.size() || line[k + 1] == ',' || line[k + 1] == '}' ||
                                              line[k + 1] == ' '))
      return true;
  }
  return false;
}

// One launch: ms from spawn to the initialized notification written.
double launch(char* const* argv) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("pipe2 failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

  const auto t0 = Clock::now();
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) fail(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));

  if (!write_all(in[1], kInitialize)) fail("the server closed its input before initialize");
  std::string buf;
  char chunk[65536];
  for (bool answered = false; !answered;) {
    pollfd p{out[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, 10000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) fail("no answer to initialize within 10 s");
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("the server ended before answering initialize");
    buf.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t nl; !answered && (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
      const std::string_view line(buf.data(), nl);
      if (!answers_id0(line)) continue;
      if (line.find("\"result\"") == std::string_view::npos) fail("initialize failed: " + std::string(line));
      answered = true;
    }
  }
  if (!write_all(in[1], kInitialized)) fail("the server closed its input after initialize");
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

  ::close(in[1]);
  if (!reap_within(pid, 2000)) {
    ::kill(pid, SIGTERM);
    if (!reap_within(pid, 2000)) {
      ::kill(pid, SIGKILL);
      reap_within(pid, 2000);
    }
  }
  ::close(out[0]);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
    std::fprintf(stderr, "usage: bench_mcp_startup <runs> -- <command...>\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  if (runs <= 0) fail("runs must be a positive number");
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(runs));
  for (int k = 0; k < runs; ++k) samples.push_back(launch(argv + 3));
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())))];
  };
  std::printf("{\"median\":%.4f,\"p90\":%.4f,\"p99\":%.4f,\"n\":%zu}\n", at(0.5), at(0.9), at(0.99), samples.size());
  return 0;
}

// Interleaved start-up timer for bench/cli.sh: each round starts every
// command once, in turn (posix_spawn, wait), so the machine's drift over a
// run falls on all of them alike. Prints each command's median wall time and
// its ratio to the first command's median, and the median of the per-round
// ratios.
//
//   spawn_timer ROUNDS 'cmd a b' 'cmd c' ...   (split on spaces; output to /dev/null)
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Wall time of one run of `argv` in milliseconds; exits on a failed start or
// a non-zero status (a broken command must not pass as a fast one).
double run_once(const std::vector<std::string>& args, posix_spawn_file_actions_t* fa) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], fa, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(2);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  const auto t1 = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", argv[0], status);
    std::exit(2);
  }
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: spawn_timer ROUNDS 'command args' ...\n");
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  std::vector<std::vector<std::string>> cmds;
  for (int i = 2; i < argc; ++i) {
    std::istringstream in(argv[i]);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    cmds.push_back(words);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

  for (int w = 0; w < 10; ++w)
    for (const auto& c : cmds) run_once(c, &fa);
  std::vector<std::vector<double>> times(cmds.size()), ratios(cmds.size());
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> t(cmds.size());
    for (std::size_t i = 0; i < cmds.size(); ++i) t[i] = run_once(cmds[i], &fa);
    for (std::size_t i = 0; i < cmds.size(); ++i) {
      times[i].push_back(t[i]);
      ratios[i].push_back(t[i] / t[0]);
    }
  }
  const double ref = median(times[0]);
  std::printf("%d interleaved rounds (medians):\n", rounds);
  for (std::size_t i = 0; i < cmds.size(); ++i)
    std::printf("  %-48s %7.3f ms  %5.2fx (per round %5.2fx)\n", argv[i + 2], median(times[i]), median(times[i]) / ref,
                median(ratios[i]));
  return 0;
}

/*
 * Starts programs for tests and collects their output and exit status. run_process prepares
 * descriptors, environment and arguments, forks, and lets drain() move the data until both output
 * streams end, before it reaps the child; run_quillmere adds the binary and its configuration
 * directory. With a pseudo-terminal, stdin and stdout share the terminal while stderr keeps its
 * own pipe. The remaining helpers quote a command line, run a check as an unprivileged user and
 * count open descriptors.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/build_paths.hpp"

namespace quillmere::test {

std::string quillmere_bin() { return QUILLMERE_BIN; }

namespace {

// Types the next answers of the dialogue whose prompts have appeared.
void converse(int master, const std::vector<std::pair<std::string, std::string>>& dialogue, std::size_t& step,
              std::size_t& seen, const std::string& screen) {
  // `step` and `seen` live in the caller, so progress survives between reads and a half-arrived
  // prompt is simply found on a later call. Searching from `seen` means that two equal prompts in
  // a row need the text to appear twice.
  while (step < dialogue.size()) {
    auto at = screen.find(dialogue[step].first, seen);
    if (at == std::string::npos) return;
    seen = at + dialogue[step].first.size();
    const std::string& answer = dialogue[step].second;
    for (std::size_t done = 0; done < answer.size();) {
      ssize_t k = ::write(master, answer.data() + done, answer.size() - done);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return;
      done += static_cast<std::size_t>(k);
    }
    ++step;
  }
}

// Polls stdout and stderr together, so a child that fills one pipe cannot stall while the other is
// being read.
void drain(int out_fd, int err_fd, int in_fd, const std::string& input, ProcessResult& r,
           const std::vector<std::pair<std::string, std::string>>* dialogue = nullptr) {
  std::size_t step = 0, seen = 0;
  std::size_t written = 0;
  // With no input to send, closing at once lets the child see end of file.
  if (in_fd >= 0 && input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  char buf[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    // An index of -1 means the descriptor was not polled this round, so its handler does nothing.
    int oi = -1, ei = -1, ii = -1;
    if (out_fd >= 0) { fds[n] = {out_fd, POLLIN, 0}; oi = n++; }
    if (err_fd >= 0) { fds[n] = {err_fd, POLLIN, 0}; ei = n++; }
    if (in_fd >= 0) { fds[n] = {in_fd, POLLOUT, 0}; ii = n++; }
    // The 30,000 ms limit applies to each wait, so it bounds silence and not the total running
    // time.
    if (::poll(fds, n, 30000) <= 0) break;
    auto read_into = [&](int& fd, int idx, std::string& dst) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t k = ::read(fd, buf, sizeof buf);
      if (k > 0) {
        // Besides end of file, this covers the error Linux reports on a terminal's master once the
        // other side is closed, which is how pty output ends.
        dst.append(buf, static_cast<std::size_t>(k));
      } else if (k == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    };
    const int master = out_fd;
    read_into(out_fd, oi, r.out);
    read_into(err_fd, ei, r.err);
    if (dialogue && out_fd >= 0) converse(master, *dialogue, step, seen, r.out);
    if (ii >= 0 && fds[ii].revents != 0) {
      ssize_t k = ::write(in_fd, input.data() + written, input.size() - written);
      if (k > 0) written += static_cast<std::size_t>(k);
      if (k < 0 || written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts, const Dialogue& dialogue) {
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  int master = -1, slave = -1;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (opts.pty) {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  } else {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (opts.stdin_data && ::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  }

  // The pointer arrays refer into these strings, which must therefore stay alive and unchanged
  // until execve. Building them before the fork spares the child any allocation.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : opts.env) env_strings.push_back(k + "=" + v);
  // PATH is the one inherited variable, and only when the caller sets none.
  if (!opts.env.count("PATH")) env_strings.push_back(std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& s : args) cargv.push_back(s.data());
  cargv.push_back(nullptr);

  // execve does not search PATH, so argv[0] has to be a path. If it cannot be started the child
  // exits with 127.
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    if (opts.pty) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);  // so that /dev/tty is this terminal
      ::dup2(slave, 0);
      ::dup2(slave, 1);
    } else {
      if (in_pipe[0] >= 0) {
        ::dup2(in_pipe[0], 0);
      } else {
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
      }
      ::dup2(out_pipe[1], 1);
    }
    ::dup2(err_pipe[1], 2);
    ::execve(cargv[0], cargv.data(), envp.data());
    ::_exit(127);
  }

  // The parent closes its copies of the child's ends; while it held them open, the output streams
  // would never end.
  ProcessResult r;
  ::close(err_pipe[1]);
  int out_fd;
  int in_fd = -1;
  if (opts.pty) {
    ::close(slave);
    out_fd = master;
    // Typed input waits in the terminal until the program reads it.
    if (opts.stdin_data && !opts.stdin_data->empty()) {
      if (::write(master, opts.stdin_data->data(), opts.stdin_data->size()) < 0) {
        // the program ended before reading; its output tells the rest
      }
    }
  } else {
    ::close(out_pipe[1]);
    out_fd = out_pipe[0];
    if (in_pipe[0] >= 0) {
      ::close(in_pipe[0]);
      in_fd = in_pipe[1];
    }
  }
  drain(out_fd, err_pipe[0], in_fd, opts.stdin_data.value_or(""), r, opts.pty ? &dialogue : nullptr);
  int st = 0;
  // Waiting comes after draining, since a child blocked on a full pipe would never exit.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 is reported as 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  if (opts.pty) {
    // A terminal turns "\n" into "\r\n".
    std::string cleaned;
    // Drops every carriage return, including those the program printed itself.
    for (char c : r.out)
      if (c != '\r') cleaned += c;
    r.out = cleaned;
  }
  return r;
}

ProcessResult run_quillmere(const std::vector<std::string>& args, const std::string& config_dir,
                            ProcessOptions opts, const Dialogue& dialogue) {
  std::vector<std::string> argv{quillmere_bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Values the caller put in `opts.env` win over these defaults. `opts` is a copy, so the caller's
  // options stay unchanged.
  if (!opts.env.count("QUILLMERE_CONFIG_DIR")) opts.env["QUILLMERE_CONFIG_DIR"] = config_dir;
  if (!opts.env.count("HOME")) opts.env["HOME"] = config_dir;
  return run_process(argv, opts, dialogue);
}

std::string quillmere_line(const std::string& config_dir, const std::string& words) {
  // Text made only of the listed characters stays bare; the rest is single-quoted. An inner quote
  // closes the string, adds an escaped quote and reopens it, so it's becomes 'it'\''s', and empty
  // text becomes ''.
  const auto quoted = [](const std::string& text) {
    if (!text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+,:@") ==
                             std::string::npos)
      return text;
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  return "QUILLMERE_CONFIG_DIR=" + quoted(config_dir) + " " + quoted(std::filesystem::weakly_canonical(quillmere_bin()).string()) + " " + words;
}

void give_tree_to_nobody(const std::filesystem::path& root) {
  // Without root the check later runs as the current user, who needs no change of owner.
  if (::geteuid() != 0) return;
  constexpr uid_t kNobody = 65534;
  // lchown changes a symbolic link itself and leaves its target alone.
  if (::lchown(root.c_str(), kNobody, kNobody) != 0) throw std::runtime_error("lchown " + root.string());
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (::lchown(e.path().c_str(), kNobody, kNobody) != 0) throw std::runtime_error("lchown " + e.path().string());
}

int run_unprivileged(const std::function<bool()>& check) {
  const bool root = ::geteuid() == 0;
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    // The uid must go last: once it is dropped, the process may no longer change its groups or
    // gid. _exit then skips the exit handlers and stdio buffers inherited from the parent.
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0)
    if (errno != EINTR) throw std::runtime_error("waitpid");
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// For a directory, X_OK asks for search permission. A child that could not drop its privileges
// returns 3, which also counts as unreachable.
bool unprivileged_can_reach(const std::filesystem::path& dir) {
  return run_unprivileged([&] { return ::access(dir.c_str(), X_OK) == 0; }) == 0;
}

int descriptors_on(const struct stat& file) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    // stat follows each /proc link to the open file, and device plus inode identify it whatever
    // its name. Duplicated descriptors count separately.
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino) ++n;
  }
  return n;
}

}  // namespace quillmere::test

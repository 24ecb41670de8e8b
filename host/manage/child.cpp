/*
 * Starts child processes for the manage plane and follows them to their end. spawn builds the
 * environment, arguments and descriptors, launches the program and returns the parent's ends
 * together with a pidfd. From then on try_reap, kill and reap work through that pidfd, so a reused
 * pid can't lead them to another process. A child's exit status can be collected once, by
 * whichever of try_reap and reap gets it first.
 */
#include "host/manage/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "host/manage/exec.hpp"

extern char** environ;

namespace quillmere::host::manage::child {

// Closes the descriptor held so far before taking the other's, and leaves the source at -1 so that
// only one object closes it. Without the self-check, a self-move would close the descriptor it is
// meant to keep.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

std::string os_text(int e) { return std::strerror(e); }

// Closes a file-actions object and a spawn-attributes object on every path.
struct SpawnObjects {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // Each flag is set only after its init succeeded, because destroying an object that was never
  // initialised is undefined.
  bool actions_ok = false, attr_ok = false;
  ~SpawnObjects() {
    if (actions_ok) ::posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) ::posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::expected<Spawned, std::string> spawn(const Spec& spec) {
  // The environment: the plane's own without the names set here, then ours.
  std::vector<std::pair<std::string, std::string>> ours = spec.extra_env;
  // Added after `extra_env`, so these three win over entries of the same name there.
  ours.emplace_back(kConfigDirVar, spec.config_dir.string());
  ours.emplace_back(kRpcVar, "1");
  ours.emplace_back(std::string(kRpcFdVariable), "3");
  std::set<std::string, std::less<>> names;
  for (const auto& [k, v] : ours) names.insert(k);
  std::vector<std::string> env_strings;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos && names.contains(entry.substr(0, eq))) continue;
    env_strings.emplace_back(entry);
  }
  // A later duplicate of a name wins.
  std::set<std::string, std::less<>> seen;
  // Walking backwards keeps the last value of each name, and the reversed insert restores the
  // order: A=1, B=2, A=3 ends up as B=2, A=3.
  std::vector<std::string> tail;
  for (auto it = ours.rbegin(); it != ours.rend(); ++it)
    if (seen.insert(it->first).second) tail.push_back(it->first + "=" + it->second);
  env_strings.insert(env_strings.end(), tail.rbegin(), tail.rend());
  std::vector<char*> envp;
  // These pointers refer into `env_strings`, which must not grow or change until the spawn call is
  // done.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string program = spec.program.string();
  std::vector<std::string> argv_strings;
  argv_strings.push_back(program);
  argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  Spawned out;
  // The child's ends are closed in this process when the function returns. If they stayed open,
  // the parent would never read end of file on `out` and `err` after the child exits.
  Fd child_in, child_out, child_err, child_proof;
  auto make_pipe = [](Fd& read_end, Fd& write_end) -> int {
    int p[2];
    // Close-on-exec keeps these ends out of programs started elsewhere in the process; the dup2
    // actions below give the child copies without the flag.
    if (::pipe2(p, O_CLOEXEC) != 0) return errno;
    read_end = Fd(p[0]);
    write_end = Fd(p[1]);
    return 0;
  };
  if (spec.in == Stream::pipe)
    if (int e = make_pipe(child_in, out.in); e != 0) return std::unexpected(os_text(e));
  if (spec.output == Stream::pipe) {
    if (int e = make_pipe(out.out, child_out); e != 0) return std::unexpected(os_text(e));
    if (int e = make_pipe(out.err, child_err); e != 0) return std::unexpected(os_text(e));
  }
  {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return std::unexpected(os_text(errno));
    out.proof = Fd(sv[0]);
    // Kept above 3 so that moving it to 3 is a real dup2, which clears
    // close-on-exec for the child's copy only.
    child_proof = Fd(::fcntl(sv[1], F_DUPFD_CLOEXEC, 4));
    const int dup_errno = errno;
    ::close(sv[1]);
    if (!child_proof) return std::unexpected(os_text(dup_errno));
  }

  SpawnObjects so;
  if (int e = ::posix_spawn_file_actions_init(&so.actions); e != 0) return std::unexpected(os_text(e));
  so.actions_ok = true;
  if (int e = ::posix_spawnattr_init(&so.attr); e != 0) return std::unexpected(os_text(e));
  so.attr_ok = true;
  // Holds the first error: once it is set, the later steps are skipped. The posix_spawn family
  // returns its error number instead of setting errno.
  int e = 0;
  auto dup_or_null = [&](const Fd& fd, int target, int null_flags) {
    if (e != 0) return;
    e = fd ? ::posix_spawn_file_actions_adddup2(&so.actions, fd.get(), target)
           : ::posix_spawn_file_actions_addopen(&so.actions, target, "/dev/null", null_flags, 0);
  };
  dup_or_null(child_in, 0, O_RDONLY);
  dup_or_null(child_out, 1, O_WRONLY);
  dup_or_null(child_err, 2, O_WRONLY);
  if (e == 0) e = ::posix_spawn_file_actions_adddup2(&so.actions, child_proof.get(), 3);
  // Nothing else of the plane (its listener, client connections, other
  // children's pipes) reaches the child.
  if (e == 0) e = ::posix_spawn_file_actions_addclosefrom_np(&so.actions, 4);
  // Blocked and ignored signals are inherited across exec, so the child gets an empty mask and
  // default handling of these three.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child the leader of a new group numbered by its own pid, so a terminal
    // interrupt sent to the plane's group does not reach it.
    if (e == 0) e = ::posix_spawnattr_setpgroup(&so.attr, 0);
  }
  if (e == 0) e = ::posix_spawnattr_setsigmask(&so.attr, &none);
  if (e == 0) e = ::posix_spawnattr_setsigdefault(&so.attr, &defaults);
  if (e == 0) e = ::posix_spawnattr_setflags(&so.attr, flags);
  if (e != 0) return std::unexpected(os_text(e));
  pid_t pid = -1;
  // A bare name such as `tool` is looked up in PATH, while `./tool` is run as the path it is.
  const bool search = program.find('/') == std::string::npos;
  e = search ? ::posix_spawnp(&pid, program.c_str(), &so.actions, &so.attr, argv.data(), envp.data())
             : ::posix_spawn(&pid, program.c_str(), &so.actions, &so.attr, argv.data(), envp.data());
  if (e != 0) return std::unexpected(os_text(e));
  out.pid = pid;
  // The child is ours and not reaped, so its pid cannot be reused before this.
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  // Without a pidfd the caller could neither wait for nor stop the child, so it is killed and
  // reaped here, leaving no zombie.
  if (pidfd < 0) {
    const int open_errno = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::unexpected(os_text(open_errno));
  }
  out.pidfd = Fd(static_cast<int>(pidfd));
  ::fcntl(out.pidfd.get(), F_SETFD, FD_CLOEXEC);
  return out;
}

// Only a normal exit carries an exit code: exit 3 gives 3, while for a child killed by signal 9
// the status is the signal number and the result is 1.
int exit_code_of(int status, int si_code) { return si_code == CLD_EXITED ? status : 1; }

Ended try_reap(int pidfd) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0) {
      // With WNOHANG, waitid also returns 0 when the child is still running; the zeroed si_pid
      // tells the two apart.
      if (info.si_pid == 0) return Ended{};
      return Ended{Ended::State::exited, exit_code_of(info.si_status, info.si_code), 0};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return Ended{};
    return Ended{Ended::State::failed, 0, errno};
  }
}

// Only sends the signal; the child remains a zombie until try_reap or reap collects it.
void kill(int pidfd) { ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

// Blocks until the child ends. Gives nullopt when the wait itself fails, for instance because the
// child was already reaped.
std::optional<int> reap(int pidfd) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) == 0)
      return exit_code_of(info.si_status, info.si_code);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::nullopt;
    // A non-blocking pidfd: it becomes readable once the child has exited.
    pollfd pfd{pidfd, POLLIN, 0};
    if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return std::nullopt;
  }
}

}  // namespace quillmere::host::manage::child

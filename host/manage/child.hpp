#pragma once
// Starting the plane's children: the host's own executable with an argument
// vector, the plane's environment plus the child markers, and exactly four
// descriptors (0-2 and the proof socket on 3). Plain system calls over plain
// values; the asynchronous reading and waiting is the caller's.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmere::host::manage::child {

// An owned descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class Stream { null, pipe };

struct Spec {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name
  std::filesystem::path config_dir;
  // Set on top of the plane's own environment (replacing a value it has).
  std::vector<std::pair<std::string, std::string>> extra_env;
  Stream in = Stream::null;
  Stream output = Stream::pipe;  // standard output and standard error
  // A process group of its own, so a Ctrl-C at the plane's terminal does not
  // reach a service that is meant to outlive the plane.
  bool own_group = false;
};

// A started child. The pipe ends and `proof` (the plane's end of the socket
// pair) are close-on-exec in the plane.
struct Spawned {
  pid_t pid = -1;
  Fd pidfd;
  Fd in;   // write end of the child's standard input (Stream::pipe)
  Fd out;  // read ends of standard output and standard error (Stream::pipe)
  Fd err;
  Fd proof;
};

// The environment names the plane sets for every child.
inline constexpr const char* kConfigDirVar = "QUILLMERE_CONFIG_DIR";
inline constexpr const char* kRpcVar = "QUILLMERE_MANAGE_RPC";

// Starts the child. On failure: the operating system's error text.
std::expected<Spawned, std::string> spawn(const Spec& spec);

// The exit of a reaped child: its status when it exited, 1 when a signal ended it.
int exit_code_of(int wait_status_code, int si_code);

// What a look at a child's end found.
struct Ended {
  enum class State { exited, running, failed };
  State state = State::running;
  int code = 0;   // exited: the exit code (now reaped)
  int error = 0;  // failed: the errno of the wait
};
// Without blocking: the exit code once the child has exited (and is now
// reaped), `running` while it runs. A wait that would block (a pidfd whose
// description is non-blocking, as the event loop leaves it, answers EAGAIN
// until the child can be reaped) is `running`, never a failure.
Ended try_reap(int pidfd);
// Sends SIGKILL through the pidfd (failures ignored).
void kill(int pidfd);
// Blocks until the child has exited and reaps it, on a blocking or a
// non-blocking pidfd alike; nothing when the wait failed.
std::optional<int> reap(int pidfd);

}  // namespace quillmere::host::manage::child

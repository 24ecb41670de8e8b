#include "host/gateway/worker_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <ctime>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <tuple>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "common/file.hpp"
#include "common/file_identity.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "host/atomic_file.hpp"
#include "host/main.hpp"
#include "host/mcp/serve_cli.hpp"

extern char** environ;

namespace quillmere::host::gateway::worker_process {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillmere_host::gateway::worker_process";

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// ---- who owns a socket ----------------------------------------------------------------------

struct DiagAnswer {
  uid_t uid = 0;
  unsigned long inode = 0;
};

// One socket by its address pair (the server's end; for a listener the
// client's end is 0.0.0.0:0), as the kernel's socket diagnostics see it.
std::optional<DiagAnswer> sock_diag_lookup(const in_addr& server, std::uint16_t server_port, const in_addr& client,
                                           std::uint16_t client_port) {
  Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.fd < 0) return std::nullopt;
  struct {
    nlmsghdr hdr;
    inet_diag_req_v2 req;
  } msg{};
  msg.hdr.nlmsg_len = sizeof msg;
  msg.hdr.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.hdr.nlmsg_flags = NLM_F_REQUEST;  // one exact socket, not a dump
  msg.hdr.nlmsg_seq = 1;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0U;
  // The server's end: its own address is the connection's server side.
  msg.req.id.idiag_sport = htons(server_port);
  msg.req.id.idiag_dport = htons(client_port);
  std::memcpy(&msg.req.id.idiag_src[0], &server, sizeof server);
  std::memcpy(&msg.req.id.idiag_dst[0], &client, sizeof client);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;
  alignas(nlmsghdr) char buf[8192];
  pollfd p{nl.fd, POLLIN, 0};
  if (::poll(&p, 1, 1000) <= 0) return std::nullopt;
  const ssize_t got = ::recv(nl.fd, buf, sizeof buf, 0);
  if (got <= 0) return std::nullopt;
  int len = static_cast<int>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error or the end
    const auto* m = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (ntohs(m->id.idiag_sport) != server_port || ntohs(m->id.idiag_dport) != client_port) continue;
    return DiagAnswer{static_cast<uid_t>(m->idiag_uid), static_cast<unsigned long>(m->idiag_inode)};
  }
  return std::nullopt;
}

std::optional<uid_t> uid_by_sock_diag(const in_addr& server, std::uint16_t server_port, const in_addr& client,
                                      std::uint16_t client_port) {
  if (auto a = sock_diag_lookup(server, server_port, client, client_port)) return a->uid;
  return std::nullopt;
}

// A row of /proc/net/tcp holds addresses as the 32-bit value in host order
// printed in hex, then ":" and the port in hex.
std::string proc_endpoint(const in_addr& addr, std::uint16_t port) {
  char out[32];
  std::snprintf(out, sizeof out, "%08X:%04X", static_cast<unsigned>(addr.s_addr), static_cast<unsigned>(port));
  return out;
}

std::optional<uid_t> uid_by_proc(const in_addr& server, std::uint16_t server_port, const in_addr& client,
                                 std::uint16_t client_port) {
  std::ifstream in("/proc/net/tcp");
  if (!in) return std::nullopt;
  const std::string local = proc_endpoint(server, server_port);
  const std::string remote = proc_endpoint(client, client_port);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, l, r, state, queues, timer, retr;
    unsigned long uid = 0;
    if (!(row >> slot >> l >> r >> state >> queues >> timer >> retr >> uid)) continue;
    if (l == local && r == remote) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

// ---- connecting -------------------------------------------------------------------------

// A connected IPv4 socket to 127.0.0.1:port within the timeout, or nothing.
std::optional<int> connect_loopback(std::uint16_t port, int timeout_ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    rc = ::poll(&p, 1, timeout_ms);
    if (rc == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      rc = (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0 : -1;
    } else {
      rc = -1;
    }
  }
  if (rc != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

// ---- the workers this process started ---------------------------------------------------------

struct Child {
  pid_t pid = -1;
  std::string profile_id;
  // While its start waits for it to listen, the starter alone collects its
  // status (how it ended is what the start reports).
  bool starting = false;
  // The write end of the worker's lifeline (its standard input), for a worker
  // that ends with this process; closed once the worker is collected.
  std::shared_ptr<const int> lifeline;
};

std::atomic<bool> g_end_with_this_process{false};

std::shared_ptr<const int> hold_fd(int fd) {
  return std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
}

struct Children {
  std::mutex mu;
  std::vector<Child> pids;
};

Children& children() {
  static Children* c = new Children;  // never destroyed: spawns may run during exit
  return *c;
}

std::mutex g_exe_mu;
fs::path g_exe_override;

fs::path worker_executable() {
  std::lock_guard lock(g_exe_mu);
  if (!g_exe_override.empty()) return g_exe_override;
  return main::host_executable_path();
}

// One start per profile and port at a time: later callers wait for the
// running start and share its outcome.
struct Flight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::expected<void, StartFailure> result;
};

std::mutex g_flights_mu;
std::map<std::string, std::shared_ptr<Flight>> g_flights;

std::string foreign_listener_text(std::uint16_t port, const PortProbe& probe) {
  return "worker port " + std::to_string(port) + " is held by a listener of uid " +
         (probe.uid ? std::to_string(*probe.uid) : std::string("unknown")) + ", not this gateway's user (uid " +
         std::to_string(::geteuid()) + "); refusing to use it";
}

std::string other_installation_text(std::uint16_t port, const fs::path& config_dir) {
  return "worker port " + std::to_string(port) + " is held by a listener that does not serve " + config_dir.string() +
         " (another installation's worker?); refusing to use it";
}

void warn_foreign(std::string_view profile_id, std::uint16_t port, const PortProbe& probe) {
  common::log::warn(kTarget, "gateway: worker port held by another user's listener",
                    {{"profile_id", profile_id},
                     {"port", static_cast<unsigned>(port)},
                     {"uid", probe.uid ? std::to_string(*probe.uid) : std::string("unknown")}});
}

// Collects the status of one started worker when it has exited; `how`
// gets how it ended ("status 2", "signal 9", or unknown when another
// waiter took the status).
bool reap_one(pid_t pid, std::string* how = nullptr) {
  auto& c = children();
  std::lock_guard lock(c.mu);
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r != pid && !(r < 0 && errno == ECHILD)) return false;
  std::erase_if(c.pids, [pid](const Child& child) { return child.pid == pid; });
  if (how) {
    if (r == pid && WIFEXITED(status))
      *how = "status " + std::to_string(WEXITSTATUS(status));
    else if (r == pid && WIFSIGNALED(status))
      *how = "signal " + std::to_string(WTERMSIG(status));
    else
      *how = "an unknown status";
  }
  return true;
}

// ---- workers that exit before they listen ---------------------------------------------------

fs::path exit_record_path(const fs::path& config_dir, std::string_view profile_id) {
  return config_dir / "run" / ("worker-" + std::string(profile_id) + ".exit.json");
}

// What a worker of the profile reads at start, relative to the configuration
// directory: a change to any of it may make the next start succeed.
std::vector<std::string> worker_start_input_names(std::string_view profile_id) {
  return {"transport.toml", "settings.toml", "profiles/" + std::string(profile_id) + ".toml", "identities",
          "run/install-secrets.vault"};
}

// Those inputs as they stand, in that order.
std::vector<common::FileIdentity> worker_start_inputs(const fs::path& config_dir, std::string_view profile_id) {
  std::vector<common::FileIdentity> out;
  for (const auto& name : worker_start_input_names(profile_id)) out.push_back(common::file_identity(config_dir / name));
  return out;
}

bool same_start_inputs(const std::vector<common::FileIdentity>& a, const std::vector<common::FileIdentity>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](const auto& x, const auto& y) { return x.same_as(y); });
}

// The last exit of each profile and port's worker, with what the start read,
// while it holds back the next start.
struct HeldExit {
  WorkerExit exit;
  std::chrono::steady_clock::time_point when;
  std::vector<common::FileIdentity> inputs;
};
std::mutex g_exits_mu;
std::map<std::string, HeldExit> g_exits;  // by config_dir, profile and port

std::string held_exit_key(const fs::path& config_dir, std::string_view profile_id, std::uint16_t port) {
  return config_dir.string() + '\0' + std::string(profile_id) + '\0' + std::to_string(port);
}

// The bytes the log gained from `from` on (at most its last 64 KiB).
std::string worker_log_since(const fs::path& log_path, std::uint64_t from) {
  Fd fd(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.fd < 0) return {};
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const std::uint64_t end = static_cast<std::uint64_t>(st.st_size);
  if (end <= from) return {};
  constexpr std::uint64_t kTail = 64 * 1024;
  const std::uint64_t start = end - from > kTail ? end - kTail : from;
  std::string out(end - start, '\0');
  const ssize_t got = ::pread(fd.fd, out.data(), out.size(), static_cast<off_t>(start));
  out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return out;
}

// What a start read, as one text kept in its exit record: a record whose
// inputs have changed since no longer tells how the next start goes (the
// transport enabled since, say), and is not reported.
std::string start_inputs_text(const std::vector<common::FileIdentity>& inputs) {
  std::string out;
  for (const auto& i : inputs)
    out += std::to_string(static_cast<int>(i.state)) + ':' + std::to_string(i.dev) + ':' + std::to_string(i.ino) + ':' +
           std::to_string(i.mtime_ns) + ':' + std::to_string(i.ctime_ns) + ':' + std::to_string(i.size) + ';';
  return out;
}

// The input a worker named as the one it failed on (relative to the
// configuration directory), and that input as the start found it.
struct FailedOn {
  std::string name;
  common::FileIdentity as_read;
};

// `inputs`: what the start read, taken before it; `failed_on`: the one input
// the worker named, when it did. A record naming the input it failed on is
// kept until that input changes, whatever else does; one that names none
// until any input changes.
std::string exit_record_json(const WorkerExit& e, const std::vector<common::FileIdentity>& inputs,
                             const std::optional<FailedOn>& failed_on) {
  boost::json::object o{{"at", e.at},
                        {"how", e.how},
                        {"inputs", start_inputs_text(inputs)},
                        {"log", e.log},
                        {"port", e.port},
                        {"profile_id", e.profile_id},
                        {"reason", e.reason}};
  if (failed_on) {
    o["failed_on"] = failed_on->name;
    o["failed_on_as"] = start_inputs_text({failed_on->as_read});
  }
  return boost::json::serialize(o) + "\n";
}

void forget_exit(const fs::path& config_dir, std::string_view profile_id, std::uint16_t port) {
  {
    std::lock_guard lock(g_exits_mu);
    g_exits.erase(held_exit_key(config_dir, profile_id, port));
  }
  std::error_code ec;
  fs::remove(exit_record_path(config_dir, profile_id), ec);
}

// A listener of this directory on a worker's port that is the HTTP
// transport of another profile: why the profile is not served there, or
// nothing (its own worker, or a holder not known to serve another profile).
std::optional<std::string> serves_another_profile(std::uint16_t port, const fs::path& config_dir,
                                                  const std::string& profile_id) {
  const auto holder = own_listener_holder(port, config_dir);
  if (!holder || !holder->transport_serve || !holder->profile || *holder->profile == profile_id) return std::nullopt;
  return "worker port " + std::to_string(port) + " is held by pid " + std::to_string(holder->pid) +
         " of this configuration directory, the HTTP transport of profile " +
         common::escape_for_terminal(*holder->profile) + ", not of " + profile_id + "; refusing to use it";
}

std::unexpected<StartFailure> start_failure(std::string text) { return std::unexpected(StartFailure{std::move(text), {}}); }

std::expected<void, StartFailure> start_worker(const fs::path& config_dir, const std::string& profile_id,
                                               std::uint16_t port) {
  if (PortProbe probe = probe_port(port); probe.state == PortProbe::State::ours) {
    if (listener_serves_config_dir(port, config_dir)) {
      if (auto other = serves_another_profile(port, config_dir, profile_id)) return start_failure(std::move(*other));
      forget_exit(config_dir, profile_id, port);
      return {};
    }
    common::log::warn(kTarget, "gateway: worker port held by a listener of another configuration directory",
                      {{"profile_id", profile_id}, {"port", static_cast<unsigned>(port)}});
    return start_failure(other_installation_text(port, config_dir));
  } else if (probe.state == PortProbe::State::foreign) {
    warn_foreign(profile_id, port, probe);
    return start_failure(foreign_listener_text(port, probe));
  }

  // A worker of this profile and port that exited at its last start is not
  // started again while nothing it reads has changed, for a short while.
  const std::vector<common::FileIdentity> inputs = worker_start_inputs(config_dir, profile_id);
  {
    std::lock_guard lock(g_exits_mu);
    if (auto it = g_exits.find(held_exit_key(config_dir, profile_id, port)); it != g_exits.end()) {
      if (std::chrono::steady_clock::now() - it->second.when < std::chrono::seconds(kExitBackoffSeconds) &&
          same_start_inputs(it->second.inputs, inputs))
        return std::unexpected(StartFailure{it->second.exit.text(), it->second.exit});
      g_exits.erase(it);
    }
  }

  const fs::path exe = worker_executable();
  const std::string name = exe.has_filename() ? exe.filename().string() : std::string();
  const std::string shown = common::is_valid_utf8(name) && name != "." && name != ".." ? name : std::string();
  if (!is_host_executable_name(shown)) return start_failure("refuse worker spawn from non-host binary (" + shown + ")");

  const fs::path log_path = config_dir / ("worker-" + profile_id + ".log");
  std::error_code ec;
  common::create_private_dirs(config_dir, ec);
  // The worker's output may name people and tools: the owner's only, also
  // when an earlier version left the log readable.
  Fd log(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (log.fd >= 0) ::fchmod(log.fd, 0600);
  if (log.fd < 0) return start_failure("open worker log " + log_path.string() + ": " + errno_text(errno));
  Fd err(::fcntl(log.fd, F_DUPFD_CLOEXEC, 3));
  if (err.fd < 0) return start_failure("clone worker log: " + errno_text(errno));
  // Where this start's output begins in the log: the reason an exiting
  // worker gives is read from there on.
  struct stat log_st {};
  const std::uint64_t log_start = ::fstat(log.fd, &log_st) == 0 ? static_cast<std::uint64_t>(log_st.st_size) : 0;

  // A worker that ends with this process reads its lifeline as its standard
  // input: the kernel closes the write end this process holds however it
  // ends (SIGINT, SIGTERM, SIGKILL), and the worker stops at that end of
  // input. Any other worker reads nothing and stays.
  const bool tied = g_end_with_this_process.load();
  int lifeline[2] = {-1, -1};
  if (tied && ::pipe2(lifeline, O_CLOEXEC) != 0)
    return start_failure("create the worker's lifeline: " + errno_text(errno));
  Fd lifeline_read(lifeline[0]);
  std::shared_ptr<const int> lifeline_write = tied ? hold_fd(lifeline[1]) : nullptr;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (tied)
    posix_spawn_file_actions_adddup2(&actions, lifeline_read.fd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd, 2);
  // Nothing else of this process reaches the worker: an inherited listening
  // socket or pipe would stay open for as long as the worker lives (a
  // restarted gateway could not bind its port again).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_setpgroup(&attr, 0);
  // The worker starts with default signal handling and an empty mask,
  // whatever this process set for itself.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const std::string port_text = std::to_string(port);
  std::vector<std::string> args = {exe.string(), "transport", "http", "serve", "--profile", profile_id, "--port",
                                   port_text};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The worker serves the configuration directory it was started for, named
  // outright: the relay's ownership check compares a listener's directory
  // with this one, and an inherited environment may name another.
  std::vector<std::string> env_entries;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("QUILLMERE_CONFIG_DIR=") && !entry.starts_with("QUILLMERE_APP_MANAGED_HTTP="))
      env_entries.emplace_back(*e);
  }
  env_entries.push_back("QUILLMERE_CONFIG_DIR=" + fs::absolute(config_dir, ec).string());
  if (tied) env_entries.push_back("QUILLMERE_APP_MANAGED_HTTP=1");
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return start_failure("spawn worker " + profile_id + " on :" + port_text + ": " + errno_text(rc));
  {
    auto& c = children();
    std::lock_guard lock(c.mu);
    c.pids.push_back({pid, profile_id, true, lifeline_write});
  }
  // However the wait below ends, a worker still running is reaped like any other.
  struct StartDone {
    pid_t pid;
    ~StartDone() {
      auto& c = children();
      std::lock_guard lock(c.mu);
      for (auto& child : c.pids)
        if (child.pid == pid) child.starting = false;
    }
  } start_done{pid};
  common::log::info(kTarget, "gateway: started HTTP worker process",
                    {{"profile_id", profile_id}, {"port", static_cast<unsigned>(port)}, {"pid", static_cast<long>(pid)}});

  bool exited = false;
  std::string how;
  for (int i = 0; i < kReadyProbes; ++i) {
    PortProbe probe = probe_port(port);
    if (probe.state == PortProbe::State::ours) {
      if (listener_serves_config_dir(port, config_dir)) {
        if (auto other = serves_another_profile(port, config_dir, profile_id)) return start_failure(std::move(*other));
        forget_exit(config_dir, profile_id, port);
        return {};
      }
      return start_failure(other_installation_text(port, config_dir));
    }
    if (probe.state == PortProbe::State::foreign) {
      // Another user's listener took the port first: ours cannot bind it.
      warn_foreign(profile_id, port, probe);
      return start_failure(foreign_listener_text(port, probe));
    }
    // A worker that has already exited (it refused to serve, or lost the
    // port) will never listen: stop waiting after this probe.
    if (exited) break;
    exited = reap_one(pid, &how);
    if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(kProbeIntervalMs));
  }
  if (!exited)
    return start_failure("worker " + profile_id + " on :" + port_text + " did not open a listener within 3s (see " +
                         log_path.string() + ")");

  // It exited: how, and the reason it wrote, are what the caller shows, the
  // gateway's log keeps and `doctor` reads back.
  WorkerExit gone;
  gone.profile_id = profile_id;
  gone.port = port;
  gone.how = how;
  const std::string output = worker_log_since(log_path, log_start);
  gone.reason = exit_reason(output);
  gone.at = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  gone.log = log_path.string();
  common::log::warn(kTarget, "gateway: HTTP worker process exited before it listened",
                    {{"profile_id", profile_id},
                     {"port", static_cast<unsigned>(port)},
                     {"pid", static_cast<long>(pid)},
                     {"exit", how},
                     {"reason", gone.reason},
                     {"log", gone.log}});
  // The input it failed on as this start read it: one of the start's inputs
  // as found before it (a change since shows as one), else as it is now.
  std::optional<FailedOn> failed_on;
  if (auto name = exit_input(output)) {
    const auto names = worker_start_input_names(profile_id);
    const auto at = std::find(names.begin(), names.end(), *name);
    failed_on = FailedOn{*name, at != names.end() ? inputs[static_cast<std::size_t>(at - names.begin())]
                                                  : common::file_identity(config_dir / *name)};
  }
  if (auto saved = atomic_file::write_atomic(exit_record_path(config_dir, profile_id),
                                             exit_record_json(gone, inputs, failed_on));
      !saved)
    common::log::warn(kTarget, "gateway: could not record the worker's exit",
                      {{"profile_id", profile_id}, {"error", saved.error().text()}});
  {
    std::lock_guard lock(g_exits_mu);
    g_exits[held_exit_key(config_dir, profile_id, port)] = HeldExit{gone, std::chrono::steady_clock::now(), inputs};
  }
  return std::unexpected(StartFailure{gone.text(), gone});
}

// ---- stopping a profile's worker ----------------------------------------------------------

// The inode of the socket listening on 127.0.0.1:port (or on every IPv4
// address) owned by `uid`, from /proc/net/tcp.
std::optional<unsigned long> listener_inode(std::uint16_t port, uid_t uid) {
  std::ifstream in("/proc/net/tcp");
  if (!in) return std::nullopt;
  char want_port[8];
  std::snprintf(want_port, sizeof want_port, ":%04X", static_cast<unsigned>(port));
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retr;
    unsigned long owner = 0, timeout = 0, inode = 0;
    if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retr >> owner >> timeout >> inode)) continue;
    if (state != "0A" || owner != uid || inode == 0) continue;  // 0A: LISTEN
    if (local != std::string("0100007F") + want_port && local != std::string("00000000") + want_port) continue;
    return inode;
  }
  return std::nullopt;
}

std::vector<std::string> proc_cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t start = 0; start < raw.size();) {
    const std::size_t end = raw.find('\0', start);
    args.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

// Whether the process is this user's `… transport http serve --profile <id> …`.
bool is_worker_of(pid_t pid, std::string_view profile_id) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  const auto args = proc_cmdline(pid);
  for (std::size_t i = 1; i + 4 < args.size(); ++i)
    if (args[i] == "transport" && args[i + 1] == "http" && args[i + 2] == "serve")
      for (std::size_t k = i + 3; k + 1 < args.size(); ++k)
        if (args[k] == "--profile" && args[k + 1] == profile_id) return true;
  return false;
}

// The process holding the socket of `inode` open, found through /proc/*/fd.
std::optional<pid_t> socket_holder(unsigned long inode) {
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(entry.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(fd.path(), link_ec).string() == target) return static_cast<pid_t>(std::stol(name));
    }
  }
  return std::nullopt;
}

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// Waits up to `ms` for the process to end; a child of ours is reaped.
bool wait_gone(pid_t pid, bool child, int ms) {
  for (int waited = 0;; waited += 20) {
    if (child ? reap_one(pid) : process_gone(pid)) return true;
    if (waited >= ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The NUL-separated entries of /proc/<pid>/environ.
std::vector<std::string> proc_environ(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  for (std::size_t start = 0; start < raw.size();) {
    const std::size_t end = raw.find('\0', start);
    out.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The inode of this user's socket listening on 127.0.0.1:port (or on every
// IPv4 address): the socket diagnostics first, else /proc/net/tcp.
std::optional<unsigned long> own_listener_inode(std::uint16_t port) {
  in_addr loopback{}, any{};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  if (auto a = sock_diag_lookup(loopback, port, any, 0); a && a->inode != 0)
    return a->uid == ::geteuid() ? std::optional<unsigned long>(a->inode) : std::nullopt;
  return listener_inode(port, ::geteuid());
}

// The process holding the socket of `inode`: the workers this process
// started are looked at first, then every process.
std::optional<pid_t> listener_holder(unsigned long inode) {
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  std::vector<pid_t> started;
  {
    auto& c = children();
    std::lock_guard lock(c.mu);
    for (const auto& child : c.pids) started.push_back(child.pid);
  }
  for (pid_t pid : started) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(fd.path(), link_ec).string() == target) return pid;
    }
  }
  return socket_holder(inode);
}

fs::path serve_record_path(const fs::path& config_dir, std::uint16_t port) {
  return config_dir / "run" / ("http-serve-" + std::to_string(port));
}

// The pid and profile of a serve record; nothing when it is absent or not
// one (a FIFO or a link to something else at its name is not read through).
std::optional<std::pair<pid_t, std::string>> read_serve_record(const fs::path& config_dir, std::uint16_t port) {
  const fs::path path = serve_record_path(config_dir, port);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  auto text = common::read_utf8_file(path, {.max_bytes = 1024});
  if (!text || !text->ends_with('\n')) return std::nullopt;
  const auto space = text->find(' ');
  if (space == std::string::npos || space == 0 || space + 2 > text->size()) return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + space, pid);
  if (error != std::errc() || end != text->data() + space || pid <= 0) return std::nullopt;
  std::string profile = text->substr(space + 1, text->size() - space - 2);
  if (profile.empty() || profile.find_first_of(" \n") != std::string::npos) return std::nullopt;
  return std::make_pair(pid, std::move(profile));
}

struct ServesCache {
  std::mutex mu;
  // (port, listener inode, configuration directory) -> the verdict.
  std::map<std::tuple<std::uint16_t, unsigned long, std::string>, bool> seen;
};

ServesCache& serves_cache() {
  static ServesCache* c = new ServesCache;
  return *c;
}

}  // namespace

// ---- public -----------------------------------------------------------------------------------

std::optional<fs::path> process_config_dir(pid_t pid) {
  std::optional<std::string> explicit_dir, home, profile;
  for (auto& entry : proc_environ(pid)) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view name(entry.data(), eq);
    std::string value = entry.substr(eq + 1);
    if (name == "QUILLMERE_CONFIG_DIR") explicit_dir = std::move(value);
    else if (name == "HOME") home = std::move(value);
    else if (name == "USERPROFILE") profile = std::move(value);
  }
  fs::path dir;
  if (explicit_dir && common::is_valid_utf8(*explicit_dir))
    dir = *explicit_dir;
  else
    dir = fs::path(home ? *home : profile ? *profile : std::string(".")) / ".quillmere";
  if (dir.is_relative()) {
    std::error_code ec;
    const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
    if (ec) return std::nullopt;
    dir = cwd / dir;
  }
  return dir;
}

bool listener_serves_config_dir(std::uint16_t port, const fs::path& config_dir) {
  const auto inode = own_listener_inode(port);
  if (!inode) return false;
  const auto key = std::make_tuple(port, *inode, config_dir.string());
  {
    auto& cache = serves_cache();
    std::lock_guard lock(cache.mu);
    if (auto it = cache.seen.find(key); it != cache.seen.end()) return it->second;
  }
  bool serves = false;
  if (auto pid = listener_holder(*inode))
    if (auto theirs = process_config_dir(*pid)) {
      std::error_code ec;
      serves = fs::equivalent(*theirs, config_dir, ec) && !ec;
    }
  auto& cache = serves_cache();
  std::lock_guard lock(cache.mu);
  if (cache.seen.size() > 256) cache.seen.clear();
  cache.seen[key] = serves;
  return serves;
}

std::optional<ListenerHolder> own_listener_holder(std::uint16_t port, const fs::path& config_dir) {
  const auto inode = own_listener_inode(port);
  if (!inode) return std::nullopt;
  const auto pid = listener_holder(*inode);
  if (!pid) return std::nullopt;
  ListenerHolder holder;
  holder.pid = *pid;
  if (auto theirs = process_config_dir(*pid)) {
    std::error_code ec;
    holder.serves_config_dir = fs::equivalent(*theirs, config_dir, ec) && !ec;
  }
  const auto args = proc_cmdline(*pid);
  if (!args.empty()) holder.words.assign(args.begin() + 1, args.end());
  // `… transport http serve [--profile <id> | --profile=<id>] …`
  for (std::size_t i = 0; i + 2 < holder.words.size() && !holder.transport_serve; ++i) {
    if (holder.words[i] != "transport" || holder.words[i + 1] != "http" || holder.words[i + 2] != "serve") continue;
    holder.transport_serve = true;
    for (std::size_t k = i + 3; k < holder.words.size(); ++k) {
      const std::string& w = holder.words[k];
      if (w == "--profile" && k + 1 < holder.words.size()) holder.profile = holder.words[k + 1];
      else if (w.starts_with("--profile=")) holder.profile = w.substr(std::string_view("--profile=").size());
    }
  }
  // A serve given no profile read it from transport.toml at its start: its
  // record says which, while it is the holder's.
  if (holder.transport_serve && !holder.profile && holder.serves_config_dir)
    if (auto record = read_serve_record(config_dir, port); record && record->first == holder.pid)
      holder.profile = record->second;
  return holder;
}

void write_serve_record(const fs::path& config_dir, std::uint16_t port, std::string_view profile) {
  const auto written =
      atomic_file::write_atomic(serve_record_path(config_dir, port),
                                std::to_string(::getpid()) + " " + std::string(profile) + "\n");
  if (!written)
    common::log::debug(kTarget, "could not record the profile this serve listens for",
                       {{"port", static_cast<unsigned>(port)}, {"error", written.error().text()}});
}

void remove_serve_record(const fs::path& config_dir, std::uint16_t port) {
  const auto record = read_serve_record(config_dir, port);
  if (!record || record->first != ::getpid()) return;
  std::error_code ec;
  fs::remove(serve_record_path(config_dir, port), ec);
}

std::optional<uid_t> loopback_server_uid(std::string_view server_ip, std::uint16_t server_port,
                                         std::string_view client_ip, std::uint16_t client_port) {
  in_addr server{}, client{};
  if (::inet_pton(AF_INET, std::string(server_ip).c_str(), &server) != 1) return std::nullopt;
  if (::inet_pton(AF_INET, std::string(client_ip).c_str(), &client) != 1) return std::nullopt;
  if (auto uid = uid_by_sock_diag(server, server_port, client, client_port)) return uid;
  return uid_by_proc(server, server_port, client, client_port);
}

std::optional<uid_t> socket_server_uid(int fd) {
  sockaddr_in self{}, peer{};
  socklen_t self_len = sizeof self, peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0 || self.sin_family != AF_INET)
    return std::nullopt;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 || peer.sin_family != AF_INET)
    return std::nullopt;
  if (auto uid = uid_by_sock_diag(peer.sin_addr, ntohs(peer.sin_port), self.sin_addr, ntohs(self.sin_port)))
    return uid;
  return uid_by_proc(peer.sin_addr, ntohs(peer.sin_port), self.sin_addr, ntohs(self.sin_port));
}

PortProbe probe_port(std::uint16_t port) {
  auto fd = connect_loopback(port, kProbeTimeoutMs);
  if (!fd) return {};
  Fd owned(*fd);
  PortProbe probe;
  probe.uid = socket_server_uid(owned.fd);
  probe.state = probe.uid && *probe.uid == ::geteuid() ? PortProbe::State::ours : PortProbe::State::foreign;
  return probe;
}

bool port_accepting(std::uint16_t port) {
  auto fd = connect_loopback(port, kProbeTimeoutMs);
  if (!fd) return false;
  ::close(*fd);
  return true;
}

bool is_host_executable_name(std::string_view file_name) {
  return file_name == "quillmere" || file_name.find("quillmere-host") != std::string_view::npos;
}

void end_workers_with_this_process() { g_end_with_this_process.store(true); }

std::size_t reap_exited_workers() {
  auto& c = children();
  std::lock_guard lock(c.mu);
  std::size_t reaped = 0;
  std::erase_if(c.pids, [&](const Child& child) {
    if (child.starting) return false;
    int status = 0;
    const pid_t r = ::waitpid(child.pid, &status, WNOHANG);
    // Gone from under us (ECHILD: someone else collected it) counts as done.
    if (r == child.pid || (r < 0 && errno == ECHILD)) {
      ++reaped;
      return true;
    }
    return false;
  });
  return reaped;
}

std::expected<void, StartFailure> ensure_worker(const fs::path& config_dir, std::string_view profile_id,
                                                std::uint16_t port) {
  const std::string id(common::trim_unicode_ws(profile_id));
  if (id.empty()) return start_failure("empty profile_id");
  if (port == 0) return start_failure("invalid port 0");
  reap_exited_workers();

  const std::string key = id + ":" + std::to_string(port);
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lock(g_flights_mu);
    auto& slot = g_flights[key];
    if (!slot) {
      slot = std::make_shared<Flight>();
      leader = true;
    }
    flight = slot;
  }
  if (!leader) {
    std::unique_lock lock(flight->mu);
    flight->cv.wait(lock, [&] { return flight->done; });
    return flight->result;
  }
  std::expected<void, StartFailure> result;
  try {
    result = start_worker(config_dir, id, port);
  } catch (const std::exception& e) {
    result = start_failure(std::string("spawn worker ") + id + " on :" + std::to_string(port) + ": " + e.what());
  }
  {
    std::lock_guard lock(g_flights_mu);
    g_flights.erase(key);
  }
  {
    std::lock_guard lock(flight->mu);
    flight->result = result;
    flight->done = true;
  }
  flight->cv.notify_all();
  return result;
}

std::expected<void, std::string> spawn_worker(const fs::path& config_dir, std::string_view profile_id,
                                              std::uint16_t port) {
  auto started = ensure_worker(config_dir, profile_id, port);
  if (!started) return std::unexpected(std::move(started.error().text));
  return {};
}

std::string WorkerExit::text() const {
  std::string out = "worker " + profile_id + " on :" + std::to_string(port) + " exited with " + how +
                    " before it listened";
  out += reason.empty() ? std::string(" and wrote no reason") : ": " + reason;
  return out + " (see " + log + ")";
}

namespace {

// The line the worker's output gives as its reason, without the log line's
// time, level and target.
std::string_view reason_line(std::string_view output) {
  std::string_view last, last_error;
  while (!output.empty()) {
    const auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    std::string_view trimmed = common::trim_unicode_ws(line);
    if (trimmed.empty()) continue;
    last = trimmed;
    // A log line: "<time>Z  LEVEL target: message".
    const auto sp = trimmed.find(' ');
    if (sp != std::string_view::npos && trimmed.substr(0, sp).ends_with('Z') &&
        common::trim_unicode_ws(trimmed.substr(sp)).starts_with("ERROR "))
      last_error = trimmed;
  }
  std::string_view chosen = last_error.empty() ? last : last_error;
  if (const auto sp = chosen.find(' '); sp != std::string_view::npos && chosen.substr(0, sp).ends_with('Z')) {
    std::string_view rest = common::trim_unicode_ws(chosen.substr(sp));
    for (std::string_view level : {"ERROR ", "WARN ", "INFO ", "DEBUG ", "TRACE "})
      if (rest.starts_with(level)) {
        rest = common::trim_unicode_ws(rest.substr(level.size()));
        // The target, when one precedes the message.
        if (const auto colon = rest.find(": "); colon != std::string_view::npos &&
                                                  rest.substr(0, colon).find(' ') == std::string_view::npos)
          rest = rest.substr(colon + 2);
        chosen = rest;
        break;
      }
  }
  return chosen;
}

// A relative path of at most two names of [A-Za-z0-9._-], none "." or "..".
bool plain_relative_path(std::string_view path) {
  if (path.empty() || path.size() > 200) return false;
  int names = 0;
  while (true) {
    const auto slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    if (name.empty() || name == "." || name == ".." || ++names > 2) return false;
    for (char c : name)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

// The message without the input at fault its serve mode names last, and
// that input (see `serve_cli::kFailedInputField`), when it names one.
std::pair<std::string_view, std::optional<std::string>> split_failed_input(std::string_view message) {
  const std::string field = " " + std::string(mcp::serve_cli::kFailedInputField) + "=";
  const auto at = message.rfind(field);
  if (at == std::string_view::npos) return {message, std::nullopt};
  const std::string_view value = message.substr(at + field.size());
  if (!plain_relative_path(value)) return {message, std::nullopt};
  return {message.substr(0, at), std::string(value)};
}

}  // namespace

std::optional<std::string> exit_input(std::string_view output) {
  return split_failed_input(reason_line(output)).second;
}

std::string exit_reason(std::string_view output) {
  const std::string_view chosen = split_failed_input(reason_line(output)).first;
  constexpr std::size_t kMax = 500;
  const std::string text = common::utf8_lossy(chosen);
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
  }
  if (out.size() > kMax) {
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    out.resize(cut);
    out += "…";
  }
  return out;
}

std::vector<WorkerExit> recorded_exits(const fs::path& config_dir) {
  std::vector<WorkerExit> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(config_dir / "run", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("worker-") || !name.ends_with(".exit.json")) continue;
    auto text = common::read_utf8_file(entry.path(), {.max_bytes = 64 * 1024});
    if (!text) continue;
    boost::system::error_code jec;
    const boost::json::value doc = boost::json::parse(*text, jec);
    if (jec || !doc.is_object()) continue;
    const auto& o = doc.as_object();
    const auto* id = o.if_contains("profile_id");
    const auto* port = o.if_contains("port");
    const auto* how = o.if_contains("how");
    const auto* reason = o.if_contains("reason");
    const auto* at = o.if_contains("at");
    const auto* log = o.if_contains("log");
    if (!id || !id->is_string() || !port || !port->is_int64() || !how || !how->is_string() || !reason ||
        !reason->is_string() || !at || !at->is_int64() || !log || !log->is_string())
      continue;
    if (port->as_int64() <= 0 || port->as_int64() > 65535) continue;
    // What the worker failed on has changed since it exited (or, when it
    // named nothing, anything it reads has): the next start may well
    // succeed, and the record no longer tells. A change elsewhere leaves a
    // worker that still fails reported.
    const auto* failed_on = o.if_contains("failed_on");
    const auto* failed_as = o.if_contains("failed_on_as");
    if (failed_on && failed_on->is_string() && plain_relative_path(failed_on->as_string()) && failed_as &&
        failed_as->is_string()) {
      if (failed_as->as_string() !=
          start_inputs_text({common::file_identity(config_dir / std::string(failed_on->as_string()))}))
        continue;
    } else if (const auto* inputs = o.if_contains("inputs");
               inputs && inputs->is_string() &&
               inputs->as_string() != start_inputs_text(worker_start_inputs(config_dir, id->as_string()))) {
      continue;
    }
    out.push_back(WorkerExit{std::string(id->as_string()), static_cast<std::uint16_t>(port->as_int64()),
                             std::string(how->as_string()), std::string(reason->as_string()), at->as_int64(),
                             std::string(log->as_string())});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.profile_id < b.profile_id; });
  return out;
}

std::size_t stop_profile_worker(std::string_view profile_id, std::optional<std::uint16_t> port) {
  const std::string id(common::trim_unicode_ws(profile_id));
  if (id.empty()) return 0;
  std::vector<std::pair<pid_t, bool>> targets;  // pid, started by this process
  {
    auto& c = children();
    std::lock_guard lock(c.mu);
    for (const auto& child : c.pids)
      if (child.profile_id == id) targets.emplace_back(child.pid, true);
  }
  if (port && *port != 0) {
    if (auto inode = listener_inode(*port, ::geteuid()))
      if (auto pid = socket_holder(*inode); pid && is_worker_of(*pid, id) &&
                                            std::none_of(targets.begin(), targets.end(),
                                                         [&](const auto& t) { return t.first == *pid; }))
        targets.emplace_back(*pid, false);
  }
  std::size_t stopped = 0;
  for (const auto& [pid, child] : targets) {
    if (::kill(pid, SIGTERM) != 0 && errno == ESRCH) {
      if (child) reap_one(pid);
      continue;
    }
    if (!wait_gone(pid, child, 5000)) {
      ::kill(pid, SIGKILL);
      wait_gone(pid, child, 5000);
    }
    ++stopped;
    common::log::info(kTarget, "gateway: stopped HTTP worker process to reload its credentials",
                      {{"profile_id", id}, {"pid", static_cast<long>(pid)}});
  }
  return stopped;
}

namespace testing {

void set_executable(fs::path path) {
  std::lock_guard lock(g_exe_mu);
  g_exe_override = std::move(path);
}

std::size_t tracked_workers() {
  auto& c = children();
  std::lock_guard lock(c.mu);
  return c.pids.size();
}

}  // namespace testing

}  // namespace quillmere::host::gateway::worker_process

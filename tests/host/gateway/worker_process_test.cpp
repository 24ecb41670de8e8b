// Gateway workers: the route table and its reload on gateway.toml's
// modification time, starting workers from a stand-in host executable (its
// file name checked, one start per profile shared by concurrent callers, no
// zombie left once it exits, one that exits before it listens reported with
// its reason and not restarted at once), a listener of another user on a worker port
// that is never taken for the worker, and the worker bearer, which a
// process finds even when another process stored it after the vault was read.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "host/gateway/worker_process.hpp"
#include "host/gateway/worker_routes.hpp"
#include "host/http_transport/http_transport.hpp"
#include "host/profile/profile.hpp"
#include "tests/host/secrets/secrets_fixture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace gw = quillmere::host::gateway::server;
namespace wp = quillmere::host::gateway::worker_process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;

namespace {

// A port nobody listens on right now.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A loopback port whose listener never accepts and whose one-place accept
// queue is full: a connection attempt to it goes unanswered until the
// caller's own timeout, as if nothing listened there yet.
class UnansweredPort {
 public:
  UnansweredPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("unanswered port: listener");
    port_ = ntohs(a.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("unanswered port: filler");
  }
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;
  ~UnansweredPort() {
    ::close(filler_);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// A Node listener on 127.0.0.1:port that appends whatever reaches it to `record`.
std::string listener_script(std::uint16_t port, const fs::path& record) {
  return "require('net').createServer(c=>{c.on('data',d=>require('fs').appendFileSync('" + record.string() +
         "',d));c.on('error',()=>{});}).listen(" + std::to_string(port) + ",'127.0.0.1')";
}

// Starts argv in a process group of its own; killed with the group at the end.
struct Group {
  pid_t pid = -1;
  explicit Group(const std::vector<std::string>& argv) {
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::setpgid(pid, pid);
  }
  ~Group() {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// Process state letter from /proc (Z for a zombie), or nothing once gone.
std::optional<char> proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

TEST(GatewayWorkerRoutes, TableFromRows) {
  gw::GatewayConfig c;
  c.workers = {{"p", " http://127.0.0.1:9411 "}, {" p ", "http://127.0.0.1:9999"}, {"  ", "http://127.0.0.1:1"},
               {"q", "http://10.0.0.5:9000"}};
  EXPECT_EQ(gw::worker_route_table(c), (std::map<std::string, std::string>{{"p", "http://127.0.0.1:9411"},
                                                                           {"q", "http://10.0.0.5:9000"}}));
}

TEST(GatewayWorkerRoutes, ReloadFollowsTheFile) {
  TempDir dir;
  gw::GatewayConfig startup;
  startup.workers = {{"boot", "http://127.0.0.1:9411"}};
  gw::WorkerRoutes routes(dir.path(), startup);
  EXPECT_EQ(routes.table().size(), 1u);
  // No file: the first lookup reloads, and the defaults have no rows.
  EXPECT_EQ(routes.upstream("boot"), std::nullopt);

  const fs::path file = dir / "gateway.toml";
  write_file(file, "[[workers]]\nprofile_id = \"a\"\nupstream = \"http://127.0.0.1:9500\"\n");
  EXPECT_EQ(routes.upstream("a"), "http://127.0.0.1:9500");

  // A change that keeps the modification time is not seen; touching the file
  // (a new time) reloads.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  write_file(file, "[[workers]]\nprofile_id = \"a\"\nupstream = \"http://127.0.0.1:9600\"\n");
  const timespec same[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), same, 0), 0);
  EXPECT_EQ(routes.upstream("a"), "http://127.0.0.1:9500");
  const timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 5, st.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
  EXPECT_EQ(routes.upstream("a"), "http://127.0.0.1:9600");

  // A broken file keeps the table in force; once repaired it is read.
  write_file(file, "[[workers]\n");
  EXPECT_EQ(routes.upstream("a"), "http://127.0.0.1:9600");
  write_file(file, "[[workers]]\nprofile_id = \"b\"\nupstream = \"http://127.0.0.1:9700\"\n");
  const timespec later2[2] = {st.st_atim, {st.st_mtim.tv_sec + 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later2, 0), 0);
  EXPECT_EQ(routes.upstream("a"), std::nullopt);
  EXPECT_EQ(routes.upstream("b"), "http://127.0.0.1:9700");

  // A forced reload reads even an unchanged time.
  write_file(file, "[[workers]]\nprofile_id = \"c\"\nupstream = \"http://127.0.0.1:9800\"\n");
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later2, 0), 0);
  EXPECT_EQ(routes.table().count("c"), 0u);
  routes.force_reload();
  EXPECT_EQ(routes.table().count("c"), 1u);

  // Deleted: the table empties.
  fs::remove(file);
  EXPECT_EQ(routes.upstream("c"), std::nullopt);
  EXPECT_TRUE(routes.table().empty());

  // A poisoned lock: no route, no reload.
  write_file(file, "[[workers]]\nprofile_id = \"d\"\nupstream = \"http://127.0.0.1:9900\"\n");
  routes.poison();
  EXPECT_EQ(routes.upstream("d"), std::nullopt);
}

TEST(GatewayWorkerProcess, ExecutableNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"quillmere", true},       {"quillmere-host", true}, {"my-quillmere-host-2", true},
      {"gateway_test", false},   {"Quillmere", false},     {"quillmere2", false},
      {"", false},               {"test_host", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(wp::is_host_executable_name(name), ok) << name;
}

struct Spawn : ::testing::Test {
  TempDir dir;
  std::vector<pid_t> started;
  fs::path cfg() const { return dir / "config"; }

  // A stand-in host executable named `name`: it prints its pid and arguments,
  // then listens on the port it was given (or does `tail` instead).
  fs::path stand_in(const std::string& name, const std::string& tail = "") {
    fs::create_directories(dir / "bin");
    const fs::path exe = dir / "bin" / name;
    const std::string listen = tail.empty() ? "exec /usr/bin/node -e \"require('net').createServer(c=>c.end())"
                                              ".listen(+process.argv[1],'127.0.0.1')\" \"$7\""
                                            : tail;
    write_file(exe, "#!/bin/sh\necho \"start $$ $*\"\necho \"to stderr\" >&2\n" + listen + "\n");
    fs::permissions(exe, fs::perms::owner_all);
    wp::testing::set_executable(exe);
    return exe;
  }
  std::vector<pid_t> worker_pids(const std::string& profile) {
    std::vector<pid_t> pids;
    std::istringstream in(read_file(cfg() / ("worker-" + profile + ".log")));
    std::string word, pid;
    while (in >> word)
      if (word == "start" && in >> pid) pids.push_back(std::stoi(pid));
    return pids;
  }
  void TearDown() override {
    wp::testing::set_executable({});
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cfg(), ec)) {
      const std::string n = e.path().filename().string();
      if (!n.starts_with("worker-")) continue;
      for (pid_t pid : worker_pids(n.substr(7, n.size() - 11))) ::kill(-pid, SIGKILL);
    }
    wp::reap_exited_workers();
  }
};

TEST_F(Spawn, RefusalsBeforeAnythingStarts) {
  stand_in("gateway_test");
  const std::uint16_t port = free_port();
  EXPECT_EQ(wp::spawn_worker(cfg(), "  ", port), std::unexpected(std::string("empty profile_id")));
  EXPECT_EQ(wp::spawn_worker(cfg(), "p", 0), std::unexpected(std::string("invalid port 0")));
  EXPECT_EQ(wp::spawn_worker(cfg(), "p", port),
            std::unexpected(std::string("refuse worker spawn from non-host binary (gateway_test)")));
  EXPECT_FALSE(fs::exists(cfg() / "worker-p.log"));
}

TEST_F(Spawn, StartsOnceListensAndIsReapedAfterItDies) {
  stand_in("quillmere");
  const std::uint16_t port = free_port();
  // A descriptor of this process without close-on-exec, as a listening
  // socket of the gateway may be: the worker must not hold it.
  int stray[2];
  ASSERT_EQ(::pipe(stray), 0);
  const std::string stray_target = fs::read_symlink("/proc/self/fd/" + std::to_string(stray[1])).string();
  // Eight requests for the same cold profile share one start.
  std::vector<std::thread> threads;
  std::vector<std::expected<void, std::string>> results(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { results[i] = wp::spawn_worker(cfg(), " alice ", port); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.has_value()) << r.error();
  auto pids = worker_pids("alice");
  ASSERT_EQ(pids.size(), 1u) << read_file(cfg() / "worker-alice.log");
  const pid_t pid = pids[0];
  EXPECT_TRUE(wp::port_accepting(port));
  EXPECT_EQ(wp::probe_port(port).state, wp::PortProbe::State::ours);

  // Its arguments, its own process group, both output streams in the log.
  const std::string log = read_file(cfg() / "worker-alice.log");
  EXPECT_NE(log.find("start " + std::to_string(pid) + " transport http serve --profile alice --port " +
                     std::to_string(port) + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("to stderr"), std::string::npos) << log;
  // The log and the directory made for it are the owner's only.
  EXPECT_EQ(fs::status(cfg() / "worker-alice.log").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(cfg()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(::getpgid(pid), pid);
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(fd.path(), ec).string(), stray_target) << "descriptor " << fd.path();
  }
  ::close(stray[0]);
  ::close(stray[1]);

  // Already listening: nothing new starts.
  ASSERT_TRUE(wp::spawn_worker(cfg(), "alice", port).has_value());
  EXPECT_EQ(worker_pids("alice").size(), 1u);

  // Killed: a zombie until reaped, then gone; the next request starts another.
  EXPECT_EQ(wp::testing::tracked_workers(), 1u);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return proc_state(pid) == 'Z' || !proc_state(pid); }));
  ASSERT_TRUE(eventually([&] { return !wp::port_accepting(port); }));
  ASSERT_TRUE(wp::spawn_worker(cfg(), "alice", port).has_value());
  EXPECT_EQ(proc_state(pid), std::nullopt) << "the dead worker was reaped";
  pids = worker_pids("alice");
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_NE(pids[1], pid);
  ::kill(-pids[1], SIGKILL);
  ASSERT_TRUE(eventually([&] {
    wp::reap_exited_workers();
    return !proc_state(pids[1]);
  }));
  EXPECT_EQ(wp::testing::tracked_workers(), 0u);
}

// A worker that exits before it listens is reported as an exit: how it
// ended and the reason it wrote at this start, also recorded for `doctor`.
// It is not started again while nothing it reads has changed; a change
// starts it at once, and a start that listens clears the record.
TEST_F(Spawn, WorkerThatExitsIsReportedWithItsReason) {
  stand_in("quillmere-host",
           "echo '2026-01-01T00:00:00.000001Z ERROR quillmere_host: HTTP/SSE transport is disabled.' >&2\n"
           "echo 'after the error'\nexit 3");
  // Every probe of the port takes its whole timeout, so a start that went on
  // waiting after the exit would take about 9 s to give up: far beyond the
  // bound below, which leaves a loaded machine room to start the worker.
  auto unanswered = std::make_unique<UnansweredPort>();
  const std::uint16_t port = unanswered->port();
  const std::string log = (cfg() / "worker-bob.log").string();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = wp::ensure_worker(cfg(), "bob", port);
  const auto took = std::chrono::steady_clock::now() - t0;
  unanswered.reset();
  ASSERT_FALSE(r.has_value());
  EXPECT_LT(took, 6s) << "an exited worker is not waited for";
  EXPECT_EQ(wp::testing::tracked_workers(), 0u) << "and leaves no zombie";
  ASSERT_TRUE(r.error().exit);
  const wp::WorkerExit want{"bob", port, "status 3", "HTTP/SSE transport is disabled.", r.error().exit->at, log};
  EXPECT_EQ(*r.error().exit, want);
  EXPECT_EQ(r.error().text, "worker bob on :" + std::to_string(port) +
                                " exited with status 3 before it listened: HTTP/SSE transport is disabled. (see " + log +
                                ")");
  EXPECT_EQ(wp::recorded_exits(cfg()), std::vector<wp::WorkerExit>{want});

  // Asked again at once: the same exit, and nothing started.
  EXPECT_EQ(wp::spawn_worker(cfg(), "bob", port), std::unexpected(r.error().text));
  EXPECT_EQ(worker_pids("bob").size(), 1u);

  // What the worker reads changed: started again, and the reason is this
  // start's own (the earlier error line is not taken for it).
  stand_in("quillmere-host", "kill -TERM $$");
  write_file(cfg() / "transport.toml", "enabled = true\n");
  EXPECT_TRUE(wp::recorded_exits(cfg()).empty()) << "the exit no longer says how the next start goes";
  auto again = wp::ensure_worker(cfg(), "bob", port);
  ASSERT_FALSE(again.has_value());
  ASSERT_TRUE(again.error().exit);
  EXPECT_EQ(again.error().exit->how, "signal 15");
  EXPECT_EQ(again.error().exit->reason, "to stderr");
  EXPECT_EQ(worker_pids("bob").size(), 2u);

  // A worker that listens clears the record.
  stand_in("quillmere-host");
  write_file(cfg() / "transport.toml", "enabled = true\nport = 1\n");
  ASSERT_TRUE(wp::spawn_worker(cfg(), "bob", port).has_value());
  EXPECT_TRUE(wp::recorded_exits(cfg()).empty());
}

// A worker that names the input it failed on keeps its exit reported while
// that input stays as it was, whatever else it reads changes; a change of
// that input ends the report. Without a name, any change of what it reads
// does.
TEST_F(Spawn, AnExitIsReportedUntilTheInputItFailedOnChanges) {
  const std::uint16_t port = free_port();
  const fs::path profile = cfg() / "profiles" / "bob.toml";
  write_file(profile, "kind = \"instance\"\nlocalhost = false\n");
  stand_in("quillmere-host",
           "echo '2026-01-01T00:00:00.000001Z ERROR quillmere_host: HTTP/SSE transport refused: the bound profile does "
           "not permit a local listener. profile=bob input=profiles/bob.toml' >&2\nexit 2");
  auto r = wp::ensure_worker(cfg(), "bob", port);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().exit);
  EXPECT_EQ(r.error().exit->reason,
            "HTTP/SSE transport refused: the bound profile does not permit a local listener. profile=bob");
  ASSERT_EQ(wp::recorded_exits(cfg()), std::vector<wp::WorkerExit>{*r.error().exit});

  // Everything else the worker reads changes: it still fails, and says so.
  write_file(cfg() / "transport.toml", "enabled = true\n");
  write_file(cfg() / "settings.toml", "\n");
  write_file(cfg() / "identities" / "carol.toml", "kind = \"human\"\n");
  write_file(cfg() / "run" / "install-secrets.vault", "sealed");
  write_file(cfg() / "profiles" / "other.toml", "kind = \"instance\"\n");
  EXPECT_EQ(wp::recorded_exits(cfg()), std::vector<wp::WorkerExit>{*r.error().exit});

  // The profile it failed on changes: the exit no longer says how the next start goes.
  write_file(profile, "kind = \"instance\"\nlocalhost = true\n");
  EXPECT_TRUE(wp::recorded_exits(cfg()).empty());

  // A worker that names nothing: any change of what it reads ends the report.
  stand_in("quillmere-host", "echo 'no listener today' >&2\nexit 2");
  auto unnamed = wp::ensure_worker(cfg(), "bob", port);
  ASSERT_FALSE(unnamed.has_value());
  ASSERT_EQ(wp::recorded_exits(cfg()).size(), 1u);
  write_file(cfg() / "settings.toml", "\n\n");
  EXPECT_TRUE(wp::recorded_exits(cfg()).empty());
}

TEST(GatewayWorkerProcess, ExitInput) {
  const std::string line = "2026-01-01T00:00:00Z ERROR quillmere_host: refused. profile=p ";
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases = {
      {line + "input=profiles/p.toml\n", "profiles/p.toml", "refused. profile=p"},
      {line + "input=transport.toml\n", "transport.toml", "refused. profile=p"},
      {line + "input=identities\n", "identities", "refused. profile=p"},
      // Only a plain path inside the configuration directory is taken; the
      // line is otherwise the reason as it stands.
      {line + "input=../outside.toml\n", std::nullopt, "refused. profile=p input=../outside.toml"},
      {line + "input=/etc/passwd\n", std::nullopt, "refused. profile=p input=/etc/passwd"},
      {line + "input=a/b/c\n", std::nullopt, "refused. profile=p input=a/b/c"},
      {line + "input=\"two words\"\n", std::nullopt, "refused. profile=p input=\"two words\""},
      {line + "input=\n", std::nullopt, "refused. profile=p input="},
      // The reason line is the last ERROR line: an earlier one names nothing.
      {line + "input=transport.toml\n2026-01-01T00:00:01Z ERROR t: later\n", std::nullopt, "later"},
  };
  for (const auto& [output, input, reason] : cases) {
    EXPECT_EQ(wp::exit_input(output), input) << output;
    EXPECT_EQ(wp::exit_reason(output), reason) << output;
  }
}

TEST(GatewayWorkerProcess, ExitReason) {
  const std::string long_line(600, 'x');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"\n  \n", ""},
      {"plain words\nlast words\n\n", "last words"},
      // The last ERROR line wins over later lines, without time, level and target.
      {"2026-01-01T00:00:00Z  INFO quillmere_host: bound\n"
       "2026-01-01T00:00:01Z ERROR quillmere_host: HTTP/SSE transport is disabled. Enable it first: `x`.\n"
       "2026-01-01T00:00:02Z  INFO quillmere_host: bye\n",
       "HTTP/SSE transport is disabled. Enable it first: `x`."},
      {"2026-01-01T00:00:00Z  WARN t: only a warning\n", "only a warning"},
      // A message whose first words hold a colon is not taken for a target.
      {"2026-01-01T00:00:00Z ERROR cannot start: no profile\n", "cannot start: no profile"},
      {"bad\x1b[31mred\t\xff", "bad [31mred \xef\xbf\xbd"},
      {long_line, std::string(500, 'x') + "…"},
  };
  for (const auto& [output, reason] : cases) EXPECT_EQ(wp::exit_reason(output), reason) << output;
}

// A listener of another user on a worker port: not our worker. The start
// fails naming the port and uid, and the listener receives nothing.
// A worker port held by this directory's HTTP transport of another profile
// is not that profile's worker: nothing is started, the holder is named; the
// profile it serves is its own worker.
TEST_F(Spawn, AnotherProfilesServeOnTheWorkerPortIsNotItsWorker) {
  // A stand-in that keeps its whole command line (`transport http serve
  // --profile <id> --port <port>`) while it listens.
  stand_in("quillmere",
           "exec /usr/bin/node -e \"require('net').createServer(c=>c.end()).listen(+process.argv[7],'127.0.0.1')\" "
           "\"$@\"");
  const std::uint16_t port = free_port();
  ASSERT_TRUE(wp::spawn_worker(cfg(), "bob", port).has_value());
  const auto bob = worker_pids("bob");
  ASSERT_EQ(bob.size(), 1u);

  auto r = wp::spawn_worker(cfg(), "alice", port);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("worker port " + std::to_string(port) + " is held by pid " + std::to_string(bob[0]) +
                           " of this configuration directory, the HTTP transport of profile bob, not of alice"),
            std::string::npos)
      << r.error();
  EXPECT_FALSE(fs::exists(cfg() / "worker-alice.log")) << "nothing was started";
  EXPECT_TRUE(wp::spawn_worker(cfg(), "bob", port).has_value());
  EXPECT_EQ(worker_pids("bob").size(), 1u);
}

TEST_F(Spawn, ListenerOfAnotherUserIsNotTheWorker) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  stand_in("quillmere");
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path record = dir / "received";
  write_file(record, "");
  ::chmod(record.c_str(), 0666);
  const std::uint16_t port = free_port();
  Group foreign({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/node", "-e",
                 listener_script(port, record)});
  ASSERT_TRUE(eventually([&] { return wp::port_accepting(port); }));

  const wp::PortProbe probe = wp::probe_port(port);
  EXPECT_EQ(probe.state, wp::PortProbe::State::foreign);
  EXPECT_EQ(probe.uid, 65534u);
  auto r = wp::spawn_worker(cfg(), "carol", port);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("port " + std::to_string(port)), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("uid 65534"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(cfg() / "worker-carol.log")) << "nothing was started";
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(read_file(record), "");

  // The owner of a connection's server end, as the forward checks it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(wp::socket_server_uid(fd), 65534u);
  sockaddr_in self{};
  socklen_t len = sizeof self;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
  EXPECT_EQ(wp::loopback_server_uid("127.0.0.1", port, "127.0.0.1", ntohs(self.sin_port)), 65534u);
  EXPECT_EQ(wp::loopback_server_uid("127.0.0.1", port, "127.0.0.1", 1), std::nullopt) << "no such connection";
  ::close(fd);
}

// The bearer a worker is given. Reconcile in another process (the built
// binary's `identity ensure-remote`) stores a new profile's bearer after this
// process read its vault: it is found at once.
struct Bearer : quillmere::test::RealKeyringTest {
  void SetUp() override {
    RealKeyringTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    wipe_install_vault();
  }
};

TEST_F(Bearer, StoredByAnotherProcessIsFoundAtOnce) {
  EXPECT_EQ(gw::worker_bearer(config_dir(), "Not A Slug").error(),
            quillmere::host::profile::parse_profile_id("Not A Slug").error().text());
  // This process reads its vault now: nothing for alice yet.
  auto none = gw::worker_bearer(config_dir(), "alice");
  ASSERT_TRUE(none.has_value()) << none.error();
  ASSERT_FALSE(none->has_value());

  quillmere::test::ProcessOptions opts;
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "HOME", "XDG_RUNTIME_DIR", "QUILLMERE_KEYRING_HOME"})
    if (const char* v = ::getenv(name)) opts.env[name] = v;
  auto made = quillmere::test::run_quillmere({"identity", "create", "alice", "--kind", "human"}, config_dir().string(), opts);
  ASSERT_EQ(made.status, 0) << made.err;
  auto ensured = quillmere::test::run_quillmere({"identity", "ensure-remote", "alice", "--json"}, config_dir().string(), opts);
  ASSERT_EQ(ensured.status, 0) << ensured.err;

  auto bearer = gw::worker_bearer(config_dir(), "alice");
  ASSERT_TRUE(bearer.has_value()) << bearer.error();
  ASSERT_TRUE(bearer->has_value());
  EXPECT_EQ((*bearer)->size(), 64u);
}

}  // namespace

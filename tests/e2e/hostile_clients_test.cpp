// The built binary's HTTP listeners against clients that do not play fair,
// over raw sockets: request smuggling through transfer codings, bodies
// trickled or never sent, connections held open by the hundred, and header
// values meant to land inside an answer. Each listener runs as a child
// process on a free port, in a configuration directory of its own; the
// local transport and the gateway need the keyring of scripts/with-keyring.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "common/json_exact.hpp"
#include "host/approval/app_surface.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/gateway/worker_process.hpp"
#include "tests/e2e/number_cases.hpp"
#include "tests/support/keyring_lock.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/sockets.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using quillmere::test::ProcessOptions;
using quillmere::test::RawClient;
using quillmere::test::read_file;
using quillmere::test::run_process;
using quillmere::test::TempDir;
using quillmere::test::write_file;

std::uint16_t hostile_clients_free_port() { return static_cast<std::uint16_t>(quillmere::test::free_loopback_port()); }

template <typename F>
bool wait_for(F cond, std::chrono::milliseconds timeout = 20s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One configuration directory; on the keyring of scripts/with-keyring, one
// test at a time holds the keyring's vault item.
struct HostileClientsInstall {
  TempDir dir;
  std::optional<quillmere::test::KeyringLock> keyring_lock;
  // `lock`: false for a second installation of a test that holds the lock.
  explicit HostileClientsInstall(bool lock = true) {
    if (lock) keyring_lock.emplace();
  }
  fs::path cfg() const { return dir / "cfg"; }
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e;
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
      if (const char* v = std::getenv(name)) e[name] = v;
    e["QUILLMERE_CONFIG_DIR"] = cfg().string();
    e["HOME"] = cfg().string();
    e["QUILLMERE_LOG"] = "info";
    return e;
  }
  quillmere::test::ProcessResult run(const std::vector<std::string>& args) const {
    ProcessOptions o;
    o.env = env();
    std::vector<std::string> argv{quillmere::test::quillmere_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, o);
  }
};

// A serving child of the built binary, on `port`; killed with its process
// group and reaped when dropped.
class Child {
 public:
  Child(const HostileClientsInstall& in, const std::vector<std::string>& args, std::uint16_t port) : port_(port), log_(in.dir / "child.log") {
    std::vector<std::string> argv{quillmere::test::quillmere_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (const auto& [k, v] : in.env()) env.push_back(k + "=" + v);
    env.push_back(std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    for (auto& s : env) e.push_back(s.data());
    a.push_back(nullptr);
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    if (posix_spawn(&pid_, a[0], &actions, &attr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits until the port answers /healthz (or the child has exited).
  bool ready() {
    return wait_for([&] {
      if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      RawClient c(port_);
      if (!c.connected()) return false;
      c.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nConnection: close\r\n\r\n");
      return c.read_until("\r\n\r\n", 1000ms).starts_with("HTTP/1.1 200");
    }) && pid_ > 0;
  }
  std::string log() const { return read_file(log_); }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The exit status (128 + signal for a signal) once the child has ended,
  // or nothing after `bound`.
  std::optional<int> wait_exit(std::chrono::milliseconds bound) {
    std::optional<int> status;
    wait_for(
        [&] {
          int st = 0;
          if (pid_ <= 0 || ::waitpid(pid_, &st, WNOHANG) != pid_) return false;
          status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          pid_ = -1;
          return true;
        },
        bound);
    return status;
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_;
  fs::path log_;
};

int count(const std::string& s, std::string_view what) {
  int n = 0;
  for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// Room for `n` more sockets in this process, or a skip.
bool descriptors_for(std::size_t n) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= n + 64) return true;
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, n + 64);
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur >= n + 64;
}

// ---- the local HTTP transport -------------------------------------------------------------------

// The MCP fixture's directory, its profile renamed to one of this process
// (bearer tokens are keychain items named by profile) with a local listener
// allowed, and the transport enabled.
struct LocalTransport {
  HostileClientsInstall in;
  std::string profile = "hc" + std::to_string(::getpid());
  std::uint16_t port = hostile_clients_free_port();
  std::string token;
  std::unique_ptr<Child> child;

  // `prepare` is given the profile's data directory (its plugins' scenario)
  // before the server starts.
  bool start(const std::function<void(const fs::path&)>& prepare = {}) {
    auto made = run_process({MCP_FIXTURE_BIN, in.cfg().string()});
    EXPECT_EQ(made.status, 0) << made.err;
    fs::rename(in.cfg() / "profiles" / "p1.toml", in.cfg() / "profiles" / (profile + ".toml"));
    fs::rename(in.cfg() / "profile-data" / "p1", in.cfg() / "profile-data" / profile);
    if (prepare) prepare(in.cfg() / "profile-data" / profile);
    std::ofstream(in.cfg() / "profiles" / (profile + ".toml"), std::ios::app) << "localhost = true\n";
    write_file(in.cfg() / "transport.toml", "profile = \"" + profile + "\"\n");
    auto enabled = in.run({"transport", "http", "enable", "--confirm"});
    EXPECT_EQ(enabled.status, 0) << enabled.err;
    auto shown = in.run({"transport", "http", "token", "show", "--reveal", "--json"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    if (shown.status != 0) return false;
    token = std::string(json::parse(shown.out).as_object().at("token").as_string());
    child = std::make_unique<Child>(in, std::vector<std::string>{"transport", "http", "serve", "--profile", profile,
                                                                 "--port", std::to_string(port)},
                                    port);
    return child->ready();
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
};

TEST(HostileClientsLocalTransport, SmugglingTricklingAndHoardingAreRefused) {
  if (!std::getenv("QUILLMERE_KEYRING_HOME")) GTEST_SKIP() << "needs the keyring of scripts/with-keyring";
  LocalTransport t;
  ASSERT_TRUE(t.start()) << t.child->log();

  // A transfer coding the server does not read: refused and closed, and the
  // request appended after it is never answered.
  for (const std::string coding : {"xchunked", "identity", "chunked, identity"}) {
    RawClient c(t.port);
    c.send("POST /mcp HTTP/1.1\r\n" + t.host() + "Authorization: Bearer " + t.token + "\r\nTransfer-Encoding: " +
           coding + "\r\n\r\nGET /healthz HTTP/1.1\r\n" + t.host() + "\r\n");
    EXPECT_TRUE(c.wait_closed(5000ms)) << coding;
    EXPECT_TRUE(c.got().starts_with("HTTP/1.1 400")) << coding << ": " << c.got();
    EXPECT_EQ(count(c.got(), "HTTP/1.1 "), 1) << coding << ": " << c.got();
  }

  // A request without the bearer is answered at once and its connection
  // closed: its body is not waited for, however slowly it comes. A server
  // that waited would close only at its 30 s body deadline, far beyond the
  // bounds here, which leave a loaded machine room.
  {
    RawClient c(t.port);
    c.send("POST /mcp HTTP/1.1\r\n" + t.host() + "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{");
    bool closed = false;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 400 && !closed; ++i) {
      c.send(" ");
      closed = c.wait_closed(50ms);
    }
    EXPECT_TRUE(closed) << c.got();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(c.got().starts_with("HTTP/1.1 401")) << c.got();
    EXPECT_NE(c.got().find("Connection: close"), std::string::npos) << c.got();
  }

  // Hundreds of connections that never finish a head hold every slot; a
  // client with the bearer is still served, and keeps its connection.
  constexpr std::size_t kHoarders = 530;
  if (!descriptors_for(kHoarders + 16)) GTEST_SKIP() << "not enough descriptors";
  std::vector<std::unique_ptr<RawClient>> hoard;
  for (std::size_t i = 0; i < kHoarders; ++i) {
    hoard.push_back(std::make_unique<RawClient>(t.port));
    hoard.back()->send("POST /mcp HTTP/1.1\r\n");
  }
  RawClient client(t.port);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  auto call = [&](RawClient& c) {
    c.got().clear();
    c.send("POST /mcp HTTP/1.1\r\n" + t.host() + "Authorization: Bearer " + t.token +
           "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
           "MCP-Protocol-Version: 2025-06-18\r\nContent-Length: " +
           std::to_string(ping.size()) + "\r\n\r\n" + ping);
    return c.read_until("\"result\"", 10000ms).find("\"result\"") != std::string::npos;
  };
  EXPECT_TRUE(call(client)) << client.got();
  for (auto& h : hoard) h->send("X-Still: here\r\n");
  RawClient second(t.port);
  EXPECT_TRUE(call(second)) << second.got();
  EXPECT_TRUE(call(client)) << "the bearer's connection was kept: " << client.got();
}

// An HTTP/1.1 client that sends its whole request and then ends its sending
// side (shutdown(SHUT_WR), as some tools and proxies do) is answered, on each
// shape an answer takes, and then its connection closes. (An HTTP/1.0 client
// that does so has left: see the test below.)
TEST(HostileClientsLocalTransport, AHalfClosedClientIsAnsweredThenClosed) {
  if (!std::getenv("QUILLMERE_KEYRING_HOME")) GTEST_SKIP() << "needs the keyring of scripts/with-keyring";
  LocalTransport t;
  ASSERT_TRUE(t.start()) << t.child->log();
  const std::string call =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"quillmere_calc","arguments":)"
      R"({"operation":"percent_of","percent":"47","of":"12847"},"_meta":{"io.modelcontextprotocol/protocolVersion":)"
      R"("2025-06-18","io.modelcontextprotocol/clientCapabilities":{}}}})";
  struct Case {
    const char* name;
    const char* version;
    const char* accept;
    const char* want_head;
  } cases[] = {
      {"JSON answer", "HTTP/1.1", "application/json, text/event-stream", "HTTP/1.1 200"},
      {"event stream", "HTTP/1.1", "text/event-stream", "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient cl(t.port);
    cl.send(std::string("POST /mcp ") + c.version + "\r\n" + t.host() + "Authorization: Bearer " + t.token +
            "\r\nContent-Type: application/json\r\nAccept: " + c.accept +
            "\r\nMCP-Protocol-Version: 2025-06-18\r\nContent-Length: " + std::to_string(call.size()) + "\r\n\r\n" +
            call);
    cl.shut_write();
    EXPECT_TRUE(cl.wait_closed(20000ms)) << cl.got();
    // An HTTP/1.1 client may be sent an interim answer first (how the server
    // tells it from one that closed outright); nothing else comes before.
    std::string got = cl.got();
    while (got.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) got.erase(0, 25);
    EXPECT_TRUE(got.starts_with(c.want_head)) << cl.got();
    EXPECT_EQ(got.find("HTTP/1.", 1), std::string::npos) << "one answer: " << cl.got();
    EXPECT_NE(got.find(R"("id":7)"), std::string::npos) << cl.got();
    EXPECT_NE(got.find("6038.09"), std::string::npos) << cl.got();
  }
}

// A stop of the HTTP transport (and so of a gateway worker) while a plugin
// previews a gated call withdraws the call at once (its client is answered
// that it was cancelled) and ends the process with the plugin and its
// process group: the preview would sleep for ten minutes and the plugin's
// deadline is 30 s, so an exit within 20 s comes from the stop alone.
TEST(HostileClientsLocalTransport, AStopWhileThePluginPreviewsEndsTheServerAtOnce) {
  if (!std::getenv("QUILLMERE_KEYRING_HOME")) GTEST_SKIP() << "needs the keyring of scripts/with-keyring";
  LocalTransport t;
  fs::path data;
  ASSERT_TRUE(t.start([&](const fs::path& d) {
    data = d;
    auto scenario = json::parse(read_file(d / "scenario.json")).as_object();
    scenario["calls"].as_object()["wipe"] = json::object{{"preview", "slow"}, {"preview_ms", 600000}};
    scenario["ignore_sigterm"] = true;
    scenario["pid_file"] = (d / "plugin.pid").string();
    scenario["grandchild_pid"] = (d / "grandchild.pid").string();
    write_file(d / "scenario.json", json::serialize(scenario));
  })) << t.child->log();
  const std::string marker = "QUILLMERE_CONFIG_DIR=" + data.string();
  const auto pid_in = [](const fs::path& file) {
    int pid = 0;
    wait_for([&] {
      std::ifstream(file) >> pid;
      return pid > 0;
    });
    return pid;
  };
  const auto ours_alive = [&marker](int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return false;
    return read_file("/proc/" + std::to_string(pid) + "/environ").find(marker) != std::string::npos;
  };
  const int plugin = pid_in(data / "plugin.pid");
  const int grandchild = pid_in(data / "grandchild.pid");
  ASSERT_TRUE(ours_alive(plugin));
  ASSERT_TRUE(ours_alive(grandchild));

  const std::string body =
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"wipe","arguments":{"target":"all"},)"
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18","io.modelcontextprotocol/clientCapabilities":{}}}})";
  RawClient cl(t.port);
  cl.send("POST /mcp HTTP/1.1\r\n" + t.host() + "Authorization: Bearer " + t.token +
          "\r\nContent-Type: application/json\r\nAccept: application/json\r\nMCP-Protocol-Version: "
          "2025-06-18\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
  const fs::path frames = data / "frames-acme.log";
  ASSERT_TRUE(wait_for([&] { return read_file(frames).find("\"describe_effect\"") != std::string::npos; }))
      << t.child->log();
  ASSERT_EQ(::kill(t.child->pid(), SIGTERM), 0);
  EXPECT_NE(cl.read_until("request_cancelled", 20000ms).find("request_cancelled"), std::string::npos) << cl.got();
  EXPECT_EQ(t.child->wait_exit(20000ms), std::optional<int>(0)) << t.child->log();
  EXPECT_TRUE(wait_for([&] { return !ours_alive(plugin) && !ours_alive(grandchild); }));
  EXPECT_EQ(read_file(frames).find(R"("verb":"call")"), std::string::npos) << "the call ran";
  for (const int pid : {plugin, grandchild})
    if (pid > 0 && ours_alive(pid)) ::kill(pid, SIGKILL);
}

// A gated call whose client leaves while it waits for its approval is
// withdrawn and never runs, however the client leaves: an HTTP/1.0 client
// that closes or only ends its sending side (it cannot be probed), and an
// HTTP/1.1 client that ends its sending side, reads the probe it is sent (an
// interim answer, or a comment line on its event stream) and closes
// afterwards. The pipelined shapes send a `tools/list` and the call in one
// write and end their sending side with them: the call is watched as the
// first request is.
TEST(HostileClientsLocalTransport, AGatedCallWhoseClientLeavesNeverRuns) {
  if (!std::getenv("QUILLMERE_KEYRING_HOME")) GTEST_SKIP() << "needs the keyring of scripts/with-keyring";
  LocalTransport t;
  ASSERT_TRUE(t.start()) << t.child->log();
  struct Case {
    const char* name;
    const char* version;
    enum { closes, half_closes, reads_probe_then_closes } leave;
    bool pipelined;
    const char* accept;
    const char* probe;
  } cases[] = {
      {"HTTP/1.0, closes", "HTTP/1.0", Case::closes, false, "application/json", nullptr},
      {"HTTP/1.0, ends its sending side", "HTTP/1.0", Case::half_closes, false, "application/json", nullptr},
      {"HTTP/1.1, ends its sending side, reads the interim answer, closes", "HTTP/1.1",
       Case::reads_probe_then_closes, false, "application/json", "100 Continue\r\n\r\n"},
      {"HTTP/1.1 pipelined, ends its sending side, reads, closes", "HTTP/1.1", Case::reads_probe_then_closes, true,
       "application/json", "100 Continue\r\n\r\n"},
      {"HTTP/1.0 keep-alive pipelined, ends its sending side", "HTTP/1.0", Case::half_closes, true, "application/json",
       nullptr},
      {"HTTP/1.1 event stream, ends its sending side, reads, closes", "HTTP/1.1", Case::reads_probe_then_closes, false,
       "text/event-stream", ": keep-alive\n\n"},
  };
  auto pending = [&t] {
    auto listed = t.in.run({"approvals", "--json"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    return listed.status == 0 ? json::parse(listed.out).at("pending").as_array() : json::array{};
  };
  const fs::path frames = t.in.cfg() / "profile-data" / t.profile / "frames-acme.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = std::string("left-") + std::to_string(&c - cases);
    const std::string meta =
        R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18","io.modelcontextprotocol/clientCapabilities":{}})";
    const std::string call = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"wipe","arguments":{"target":")" +
                             target + R"("},)" + meta + "}}";
    const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{)" + meta + "}}";
    const bool v10 = std::string_view(c.version) == "HTTP/1.0";
    auto post = [&](const std::string& body) {
      return std::string("POST /mcp ") + c.version + "\r\n" + t.host() + "Authorization: Bearer " + t.token +
             "\r\nContent-Type: application/json\r\nAccept: " + c.accept +
             "\r\nMCP-Protocol-Version: 2025-06-18\r\n" + (v10 && c.pipelined ? "Connection: keep-alive\r\n" : "") +
             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    std::optional<RawClient> cl(std::in_place, t.port);
    cl->send(c.pipelined ? post(list) + post(call) : post(call));
    // The pipelined shapes and the event stream end their sending side with
    // their requests, before any route runs.
    const bool early = c.pipelined || std::string_view(c.accept) == "text/event-stream";
    if (early) cl->shut_write();
    json::array waiting;
    std::string nonce;
    if (c.pipelined && v10) {
      // An HTTP/1.0 client cannot be probed: at its end of sending, read with
      // or behind its requests, its waiting call is withdrawn and answered
      // so, and the server closes.
      EXPECT_TRUE(cl->wait_closed(20000ms)) << cl->got();
    } else {
      for (int i = 0; i < 300 && waiting.empty(); ++i) {
        waiting = pending();
        if (waiting.empty()) std::this_thread::sleep_for(50ms);
      }
      ASSERT_EQ(waiting.size(), 1u) << cl->got() << t.child->log();
      nonce = std::string(waiting[0].at("nonce").as_string());
    }
    if (c.leave != Case::closes && !early) cl->shut_write();
    if (c.pipelined && !v10) {
      // The first request is answered; the call is probed after it.
      const std::string first = cl->read_until(R"("id":2)", 10000ms);
      const auto at = first.find(R"("id":2)");
      ASSERT_NE(at, std::string::npos) << first;
      cl->got().erase(0, at);
    }
    if (c.probe) {
      const std::string probe = cl->read_until(c.probe, 10000ms);
      ASSERT_NE(probe.find(c.probe), std::string::npos) << probe;
    }
    if (c.leave != Case::half_closes) cl.reset();
    // The wait is withdrawn: nothing is left to approve.
    for (int i = 0; i < 400 && !waiting.empty(); ++i) {
      waiting = pending();
      if (!waiting.empty()) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(waiting.empty()) << json::serialize(waiting);
    EXPECT_TRUE(pending().empty());
    if (!nonce.empty()) {
      auto approved = t.in.run({"approve", nonce, "--json"});
      EXPECT_NE(approved.status, 0) << approved.out;
    }
    // The plugin is asked to describe the call's effect, never to make it.
    std::ifstream log(frames);
    for (std::string line; std::getline(log, line);)
      EXPECT_FALSE(line.find(R"("verb":"call")") != std::string::npos && line.find(target) != std::string::npos)
          << "the call ran: " << line;
    if (cl) {
      // Only ended its sending side: the call is answered as withdrawn,
      // nothing applied, never with the call's result.
      EXPECT_TRUE(cl->wait_closed(10000ms)) << cl->got();
      const auto answer = cl->got().find(R"("id":3)");
      ASSERT_NE(answer, std::string::npos) << cl->got();
      EXPECT_NE(cl->got().find("request_cancelled", answer), std::string::npos) << cl->got();
      EXPECT_NE(cl->got().find("nothing was applied", answer), std::string::npos) << cl->got();
    }
  }
}

// One POST /mcp on a connection of its own: the status and the body.
struct HostilePosted {
  int status = 0;
  std::string session;
  std::string body;
};
HostilePosted hostile_post_mcp(std::uint16_t port, const std::string& token, const std::string& body, const std::string& sid = "") {
  RawClient c(port);
  c.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nAccept: application/json\r\nMCP-Protocol-Version: 2025-06-18\r\n" +
         (sid.empty() ? "" : "Mcp-Session-Id: " + sid + "\r\n") + "Connection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body);
  c.wait_closed(20000ms);
  HostilePosted p;
  const std::string& got = c.got();
  if (got.size() > 12) p.status = std::atoi(got.c_str() + 9);
  const auto head_end = got.find("\r\n\r\n");
  if (head_end == std::string::npos) return p;
  p.body = got.substr(head_end + 4);
  for (std::size_t at = 0; (at = got.find("\r\n", at)) != std::string::npos && at < head_end;) {
    at += 2;
    const auto line = got.substr(at, got.find("\r\n", at) - at);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == "mcp-session-id") p.session = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return p;
}

TEST(HostileClientsLocalTransport, NumbersArriveAsSentAndRepeatedMembersAreRefused) {
  if (!std::getenv("QUILLMERE_KEYRING_HOME")) GTEST_SKIP() << "needs the keyring of scripts/with-keyring";
  namespace nc = quillmere::test::numbers;
  LocalTransport t;
  ASSERT_TRUE(t.start()) << t.child->log();
  auto init = hostile_post_mcp(t.port, t.token,
                       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                       R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  ASSERT_EQ(init.status, 200) << init.body;
  ASSERT_FALSE(init.session.empty());
  const auto answer = [](const HostilePosted& p) { return quillmere::common::json_exact::read(p.body); };

  int id = 100;
  for (const auto& c : nc::kArguments) {
    auto p = hostile_post_mcp(t.port, t.token, nc::echo_call(std::to_string(id++), c.literal), init.session);
    auto v = answer(p);
    ASSERT_TRUE(v.has_value()) << p.body;
    if (c.taken) {
      EXPECT_EQ(p.status, 200) << c.literal << ": " << p.body;
      EXPECT_TRUE(nc::same_number(nc::echoed_x(*v), nc::value_of(c.literal))) << c.literal << ": " << p.body;
    } else {
      EXPECT_EQ(p.status, 400) << c.literal << ": " << p.body;
      EXPECT_EQ(v->at("error").at("code"), -32700) << c.literal << ": " << p.body;
    }
  }
  for (const auto& c : nc::kIds) {
    auto p = hostile_post_mcp(t.port, t.token, nc::echo_call(c.literal, "1"), init.session);
    auto v = answer(p);
    ASSERT_TRUE(v.has_value()) << p.body;
    if (c.taken) {
      EXPECT_EQ(p.status, 200) << c.literal << ": " << p.body;
      EXPECT_TRUE(nc::same_number(v->at("id"), nc::value_of(c.literal))) << c.literal << ": " << p.body;
    } else {
      EXPECT_EQ(p.status, 400) << c.literal << ": " << p.body;
      EXPECT_TRUE(v->at("id").is_null()) << p.body;
      EXPECT_EQ(v->at("error").at("code"), -32700) << c.literal << ": " << p.body;
    }
  }
  // A repeated member: refused, and the second `method` never runs (a new
  // session would answer with a session id).
  for (const std::string body : {R"({"jsonrpc":"2.0","id":5,"method":"ping","method":"initialize","params":{}})",
                                 R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":{"a":{"b":1,"b":1}}})"}) {
    auto p = hostile_post_mcp(t.port, t.token, body);
    EXPECT_EQ(p.status, 400) << p.body;
    EXPECT_TRUE(p.session.empty());
    EXPECT_NE(p.body.find(R"("code":-32600)"), std::string::npos) << p.body;
  }
  // The playground's tool route reads its arguments the same way.
  RawClient pg(t.port);
  const std::string huge = R"({"x":1e400})";
  pg.send("POST /playground/v1/tools/echo HTTP/1.1\r\n" + t.host() + "Authorization: Bearer " + t.token +
          "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(huge.size()) +
          "\r\n\r\n" + huge);
  pg.wait_closed(20000ms);
  EXPECT_TRUE(pg.got().starts_with("HTTP/1.1 400")) << pg.got();
  EXPECT_NE(pg.got().find("body is not valid JSON: number out of range"), std::string::npos) << pg.got();
}

// A member name of 64 KiB of combining marks is refused at once, and while
// such requests arrive on several connections another client's ping is
// answered: the name is never normalised on an event loop.
TEST(HostileClientsLocalTransport, AHugeMemberNameIsRefusedWithoutStallingOtherClients) {
  if (!std::getenv("QUILLMERE_KEYRING_HOME")) GTEST_SKIP() << "needs the keyring of scripts/with-keyring";
  LocalTransport t;
  ASSERT_TRUE(t.start()) << t.child->log();
  std::string name = "a";
  while (name.size() < 64 * 1024) name += "\xCC\x81\xCC\x96";  // marks of classes 230 and 220, falling
  const std::string big = R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{")" + name + R"(":1}})";
  const auto post = [&](RawClient& c, const std::string& body) {
    c.send("POST /mcp HTTP/1.1\r\n" + t.host() + "Authorization: Bearer " + t.token +
           "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
           "MCP-Protocol-Version: 2025-06-18\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  // One request per event loop, and more.
  std::vector<std::unique_ptr<RawClient>> hostile;
  for (int i = 0; i < 6; ++i) {
    hostile.push_back(std::make_unique<RawClient>(t.port));
    post(*hostile.back(), big);
  }
  RawClient other(t.port);
  post(other, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_NE(other.read_until("\"result\"", 5000ms).find("\"result\""), std::string::npos) << other.got();
  for (auto& c : hostile) {
    EXPECT_TRUE(c->wait_closed(10000ms));
    EXPECT_TRUE(c->got().starts_with("HTTP/1.1 400")) << c->got().substr(0, 200);
    EXPECT_NE(c->got().find(R"("code":-32700)"), std::string::npos) << c->got().substr(0, 400);
  }
}

// A body that can never fit its cap, or can no longer arrive, is answered at
// once rather than at the 30 s body deadline: a chunk whose size line takes
// the body past the 4 MiB cap (on /mcp, and on a path whose route reads no
// body), and a pipelined body whose client ended its side.
TEST(HostileClientsLocalTransport, BodiesPastTheCapOrCutShortAreAnsweredAtOnce) {
  if (!std::getenv("QUILLMERE_KEYRING_HOME")) GTEST_SKIP() << "needs the keyring of scripts/with-keyring";
  LocalTransport t;
  ASSERT_TRUE(t.start()) << t.child->log();
  const std::string head = t.host() + "Authorization: Bearer " + t.token +
                           "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                           "MCP-Protocol-Version: 2025-06-18\r\n";
  // 5 MiB announced, far less sent.
  const std::string chunk_past_cap = "Transfer-Encoding: chunked\r\n\r\n500000\r\n" + std::string(64 * 1024, ' ');
  struct Case {
    std::string name;
    std::string request;
    bool shut;  // the client ends its side after the request
    std::string status;  // of the last answer
    int answers;
  } cases[] = {
      {"a chunk past the cap", "POST /mcp HTTP/1.1\r\n" + head + chunk_past_cap, false, "413", 1},
      {"a chunk past the cap, left unread", "POST /elsewhere HTTP/1.1\r\n" + head + chunk_past_cap, false, "404", 1},
      {"a pipelined body cut short",
       "POST /mcp HTTP/1.1\r\n" + head + "Content-Length: 5\r\n\r\n{bad}POST /mcp HTTP/1.1\r\n" + head +
           "Content-Length: 100\r\n\r\n{\"jsonrpc\"",
       true, "400", 2},
  };
  for (const auto& c : cases) {
    RawClient cl(t.port);
    cl.send(c.request);
    if (c.shut) cl.shut_write();
    EXPECT_TRUE(cl.wait_closed(10000ms)) << c.name << ": " << cl.got();
    const auto last = cl.got().rfind("HTTP/1.1 ");
    EXPECT_TRUE(last != std::string::npos && cl.got().compare(last, 12, "HTTP/1.1 " + c.status) == 0)
        << c.name << ": " << cl.got();
    EXPECT_EQ(count(cl.got(), "HTTP/1.1 "), c.answers) << c.name << ": " << cl.got();
  }
}

// ---- the gateway ------------------------------------------------------------------------------

struct Gateway {
  HostileClientsInstall in;
  std::uint16_t port = hostile_clients_free_port();
  std::unique_ptr<Child> child;

  bool start() {
    fs::create_directories(in.cfg());
    write_file(in.cfg() / "gateway.toml", "enabled = true\nport = " + std::to_string(port) +
                                              "\nauth_mode = \"local_oauth\"\nissuer = \"https://gw.example.test\"\n"
                                              "audience = \"https://gw.example.test/mcp\"\n");
    child = std::make_unique<Child>(in, std::vector<std::string>{"transport", "gateway", "serve"}, port);
    return child->ready();
  }
};

TEST(HostileClientsGateway, RefusedBeforeTheBodyCappedPerPeerAndNoHeaderInjection) {
  if (!std::getenv("QUILLMERE_KEYRING_HOME")) GTEST_SKIP() << "needs the keyring of scripts/with-keyring";
  Gateway g;
  ASSERT_TRUE(g.start()) << g.child->log();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(g.port) + "\r\n";

  // No token or a bad one: 401 without waiting for the 1 MiB the head
  // announces, and the connection closes.
  for (const std::string auth : {"", "Authorization: Bearer not-a-token\r\n"}) {
    RawClient c(g.port);
    c.send("POST /mcp HTTP/1.1\r\n" + host + auth + "Content-Type: application/json\r\nContent-Length: 1048576\r\n\r\n");
    EXPECT_TRUE(c.wait_closed(5000ms)) << auth << c.got();
    EXPECT_TRUE(c.got().starts_with("HTTP/1.1 401")) << auth << c.got();
    EXPECT_EQ(c.got().find("resource_metadata") != std::string::npos, auth.empty()) << c.got();
  }

  // A chunk whose size takes a sign-in form past its cap: 413 from the
  // chunk's line, not the form's deadline.
  {
    RawClient c(g.port);
    c.send("POST /oauth/token HTTP/1.1\r\n" + host +
           "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\ngrant_type=");
    EXPECT_TRUE(c.wait_closed(5000ms)) << c.got();
    EXPECT_TRUE(c.got().starts_with("HTTP/1.1 413")) << c.got();
  }

  // The challenge carries the Host only when it is a plain authority.
  struct Case {
    std::string host;
    std::string challenge;
  } cases[] = {
      {"gw.example.test:8443", R"(resource_metadata="https://gw.example.test:8443/.well-known/oauth-protected-resource")"},
      {R"(a"b, error="x)", R"(resource_metadata="/.well-known/oauth-protected-resource")"},
  };
  for (const auto& c : cases) {
    RawClient cl(g.port);
    cl.send("POST /mcp HTTP/1.1\r\nHost: " + c.host + "\r\nContent-Length: 0\r\n\r\n");
    cl.read_until("\r\n\r\n");
    EXPECT_NE(cl.got().find(c.challenge), std::string::npos) << c.host << ": " << cl.got();
    EXPECT_EQ(cl.got().find("error=\"x"), std::string::npos) << cl.got();
  }

  // One address holding connections by the hundred keeps at most its share
  // open; another address is served meanwhile.
  constexpr std::size_t kFromOne = 200;
  if (!descriptors_for(kFromOne + 16)) GTEST_SKIP() << "not enough descriptors";
  std::vector<std::unique_ptr<RawClient>> hoard;
  for (std::size_t i = 0; i < kFromOne; ++i) {
    hoard.push_back(std::make_unique<RawClient>(g.port, "127.0.0.2"));
    hoard.back()->send("GET /healthz HTTP/1.1\r\n" + host + "\r\n");
  }
  // Every connection answered or closed: all of them were accepted.
  for (auto& h : hoard) h->read_until("\r\n\r\n", 5000ms);
  std::this_thread::sleep_for(300ms);
  std::size_t open = 0;
  for (auto& h : hoard)
    if (!h->wait_closed(10ms)) ++open;
  EXPECT_LE(open, 128u);
  EXPECT_GE(open, 100u);
  RawClient other(g.port, "127.0.0.3");
  other.send("GET /healthz HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_TRUE(other.read_until("\r\n\r\n").starts_with("HTTP/1.1 200")) << other.got();
}

TEST(HostileClientsGateway, AnotherInstallationsWorkerIsNeverTakenForOurs) {
  // Another configuration directory of the same user serves on the port this
  // installation's row names: it is not counted as this installation's
  // worker (which would then get this installation's requests and bearers),
  // while for its own directory it is.
  if (!std::getenv("QUILLMERE_KEYRING_HOME")) GTEST_SKIP() << "needs the keyring of scripts/with-keyring";
  namespace wp = quillmere::host::gateway::worker_process;
  LocalTransport other;
  ASSERT_TRUE(other.start()) << other.child->log();
  HostileClientsInstall mine(false);
  fs::create_directories(mine.cfg());
  EXPECT_TRUE(wp::listener_serves_config_dir(other.port, other.in.cfg()));
  EXPECT_FALSE(wp::listener_serves_config_dir(other.port, mine.cfg()));
  auto started = wp::spawn_worker(mine.cfg(), "gw" + std::to_string(::getpid()), other.port);
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().find("does not serve"), std::string::npos) << started.error();
  EXPECT_TRUE(other.child->ready()) << "the other installation's transport is untouched";
}

// `approval app-serve` of an installation of its own, on a free port.
struct AppServe {
  HostileClientsInstall in;
  std::uint16_t port = hostile_clients_free_port();
  std::unique_ptr<Child> child;

  AppServe() { fs::create_directories(in.cfg()); }
  bool start() {
    child = std::make_unique<Child>(in, std::vector<std::string>{"approval", "app-serve", "--port", std::to_string(port)},
                                    port);
    return child->ready();
  }
};

// ---- bodies sent slowly before any credential --------------------------------------------------

// A phone paired with the installation at `cfg`: its device token.
std::string hostile_paired_device_token(const fs::path& cfg) {
  namespace ms = quillmere::host::approval::mobile_store;
  auto store = ms::open(cfg);
  if (!store) return {};
  ms::DeviceRecord d;
  d.device_id = "hc-phone";
  d.profile_id = "p1";
  d.label = "Phone";
  d.public_key_spki_b64 = "unused";
  d.created_at = "unix:1";
  auto issued = ms::register_device(*store, d);
  return issued ? issued->token : "";
}

// One POST whose head announces a body of which only its first byte comes.
struct SlowPost {
  std::string path;
  std::string auth;    // an Authorization line, or nothing
  std::string status;  // its answer from the headers alone; empty: its body is waited for
};

// `n` slow posts from `from`, taking `posts` in turn.
std::vector<std::unique_ptr<RawClient>> hostile_slow_posts(std::uint16_t port, const char* from,
                                                           const std::vector<SlowPost>& posts, std::size_t n) {
  std::vector<std::unique_ptr<RawClient>> out;
  for (std::size_t i = 0; i < n; ++i) {
    const SlowPost& p = posts[i % posts.size()];
    out.push_back(std::make_unique<RawClient>(port, from));
    out.back()->send("POST " + p.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + p.auth +
                     "Content-Type: application/json\r\nContent-Length: 4000\r\n\r\n{");
  }
  return out;
}

// The paired phone, from `from`, reads its pending requests.
bool hostile_device_served(std::uint16_t port, const char* from, const std::string& token) {
  RawClient c(port, from);
  c.send("GET /v1/app/pending HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nConnection: close\r\n\r\n");
  c.wait_closed(10000ms);
  return c.got().starts_with("HTTP/1.1 200") && c.got().find("\"items\"") != std::string::npos;
}

// The slow posts refused from their headers have their answers: none waits
// for its body.
void hostile_wait_refusals(const std::vector<SlowPost>& posts, std::vector<std::unique_ptr<RawClient>>& clients) {
  for (std::size_t i = 0; i < clients.size(); ++i)
    if (!posts[i % posts.size()].status.empty()) clients[i]->read_until("\r\n\r\n", 5000ms);
}

// Every slow post refused from its headers was answered so and closed; the
// others ended at their body deadline (408). Any of them may instead have
// been turned away at the address's cap (503, try again later).
void hostile_expect_slow_posts_answered(const std::vector<SlowPost>& posts,
                                        std::vector<std::unique_ptr<RawClient>>& clients) {
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const SlowPost& p = posts[i % posts.size()];
    auto& c = *clients[i];
    EXPECT_TRUE(c.wait_closed(p.status.empty() ? 20000ms : 5000ms)) << p.path << " " << i;
    const bool busy = c.got().starts_with("HTTP/1.1 503") && c.got().find("Retry-After: ") != std::string::npos;
    EXPECT_TRUE(busy || c.got().starts_with("HTTP/1.1 " + (p.status.empty() ? std::string("408") : p.status)))
        << p.path << ": " << c.got();
  }
}

TEST(HostileClientsGateway, SlowBodiesBeforeACredentialLeaveAPairedDeviceItsSlot) {
  // From one address (every user's, behind a TLS front): slow bodies with a
  // refused device token or user bearer, and to sign-in endpoints that need
  // none, more than the address may hold. The phone from the same address is
  // served each time it asks.
  if (!std::getenv("QUILLMERE_KEYRING_HOME")) GTEST_SKIP() << "needs the keyring of scripts/with-keyring";
  constexpr std::size_t kSlow = 130;
  if (!descriptors_for(kSlow + 64)) GTEST_SKIP() << "not enough descriptors";
  Gateway g;
  ASSERT_TRUE(g.start()) << g.child->log();
  const std::string token = hostile_paired_device_token(g.in.cfg());
  ASSERT_FALSE(token.empty());
  const std::vector<SlowPost> refused = {
      {"/v1/app/verdicts", "Authorization: Bearer not-a-device-token\r\n", "401"},
      {"/v1/user/posture", "Authorization: Bearer not-a-user-token\r\n", "401"},
      {"/v1/user/devices/enroll", "", "401"},
  };
  const std::vector<SlowPost> sign_in = {{"/oauth/token", "", ""}, {"/oauth/login-methods", "", ""}};
  auto held = hostile_slow_posts(g.port, "127.0.0.5", refused, 30);
  auto waited = hostile_slow_posts(g.port, "127.0.0.5", sign_in, kSlow);
  hostile_wait_refusals(refused, held);
  for (int round = 0; round < 3; ++round) EXPECT_TRUE(hostile_device_served(g.port, "127.0.0.5", token)) << round;
  hostile_expect_slow_posts_answered(refused, held);
  hostile_expect_slow_posts_answered(sign_in, waited);
}

// ---- the approval app surface -----------------------------------------------------------------

TEST(HostileClientsAppSurface, SlowBodiesBeforeACredentialLeaveAPairedDeviceItsSlot) {
  constexpr std::size_t kSlow = 70;
  if (!descriptors_for(kSlow + 16)) GTEST_SKIP() << "not enough descriptors";
  AppServe app;
  const std::string token = hostile_paired_device_token(app.in.cfg());
  ASSERT_FALSE(token.empty());
  ASSERT_TRUE(app.start()) << app.child->log();
  const std::uint16_t port = app.port;
  const std::vector<SlowPost> posts = {
      {"/v1/app/verdicts", "", "401"},
      {"/v1/app/grants", "Authorization: Bearer not-a-device-token\r\n", "401"},
      {"/v1/app/push-token", "Authorization: Basic eDp5\r\n", "401"},
      {"/v1/app/nothing-here", "", "404"},
  };
  auto slow = hostile_slow_posts(port, "127.0.0.6", posts, kSlow);
  hostile_wait_refusals(posts, slow);
  for (int round = 0; round < 3; ++round) EXPECT_TRUE(hostile_device_served(port, "127.0.0.6", token)) << round;
  hostile_expect_slow_posts_answered(posts, slow);
}

TEST(HostileClientsAppSurface, EveryClientTurnedAwayAtTheCapIsAnswered) {
  // More clients than the listener holds connect at once, from addresses
  // each within its own share, and send nothing until the cap has certainly
  // been reached: those that lost their slot to a newcomer are told so (503,
  // try again later), none is closed without a word, and the others are
  // served. Holding every request back makes the cap a certainty rather than
  // a matter of the accept loop falling behind the clients' connects.
  namespace app_surface = quillmere::host::approval::app_surface;
  constexpr int kAddresses = 6;
  constexpr int kPerAddress = 50;
  constexpr std::size_t kClients = kAddresses * kPerAddress;
  static_assert(kPerAddress < app_surface::kMaxConnectionsPerPeer && kClients > app_surface::kMaxConnections);
  if (!descriptors_for(kClients + 16)) GTEST_SKIP() << "not enough descriptors";
  AppServe app;
  ASSERT_TRUE(app.start()) << app.child->log();
  const std::uint16_t port = app.port;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int a = 0; a < kAddresses; ++a) {
    const std::string from = "127.0.0." + std::to_string(40 + a);
    for (int i = 0; i < kPerAddress; ++i) {
      clients.push_back(std::make_unique<RawClient>(port, from.c_str()));
      ASSERT_TRUE(clients.back()->connected());
    }
  }
  // The readiness probe's own connection may still hold a slot when the
  // clients come; it goes first at the cap, so one fewer may be turned away.
  const std::size_t kAtLeastTurnedAway = kClients - app_surface::kMaxConnections - 1;
  std::vector<bool> turned_away(kClients, false);
  std::size_t closed = 0;
  ASSERT_TRUE(wait_for([&] {
    for (std::size_t i = 0; i < kClients; ++i)
      if (!turned_away[i] && clients[i]->closed_now()) {
        turned_away[i] = true;
        ++closed;
      }
    return closed >= kAtLeastTurnedAway;
  })) << closed << " of " << kClients << " clients turned away before any request";
  for (std::size_t i = 0; i < kClients; ++i)
    if (!turned_away[i]) clients[i]->send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::size_t busy = 0;
  for (auto& c : clients) {
    EXPECT_TRUE(c->wait_closed(10000ms));
    if (c->got().starts_with("HTTP/1.1 200")) continue;
    ++busy;
    EXPECT_TRUE(c->got().starts_with("HTTP/1.1 503") && c->got().find("Retry-After: ") != std::string::npos &&
                c->got().find("Connection: close") != std::string::npos)
        << c->got();
  }
  EXPECT_GE(busy, kAtLeastTurnedAway);
}

TEST(HostileClientsAppSurface, KeptAliveConnectionsDoNotStarveANewcomer) {
  // Connections that keep asking for /healthz are never idle for long: from
  // one address they are capped, and across addresses a newcomer still gets
  // a slot (the oldest connection without a device token makes room).
  constexpr std::size_t kPerAddress = 70;
  constexpr int kAddresses = 4;
  if (!descriptors_for(kPerAddress * kAddresses + 16)) GTEST_SKIP() << "not enough descriptors";
  AppServe app;
  ASSERT_TRUE(app.start()) << app.child->log();
  const std::uint16_t port = app.port;
  const std::string health = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> hoard;
  for (int a = 0; a < kAddresses; ++a) {
    const std::string from = "127.0.0." + std::to_string(10 + a);
    for (std::size_t i = 0; i < kPerAddress; ++i) {
      hoard.push_back(std::make_unique<RawClient>(port, from.c_str()));
      hoard.back()->send(health);
    }
  }
  for (auto& h : hoard) h->read_until("quillmere-approval-app", 5000ms);
  std::this_thread::sleep_for(300ms);
  std::vector<std::size_t> open(kAddresses, 0);
  for (std::size_t i = 0; i < hoard.size(); ++i)
    if (!hoard[i]->wait_closed(10ms)) ++open[i / kPerAddress];
  for (int a = 0; a < kAddresses; ++a) EXPECT_LE(open[a], 64u) << "address " << a;
  for (int round = 0; round < 3; ++round) {
    for (auto& h : hoard) h->send(health);
    RawClient newcomer(port, "127.0.0.20");
    newcomer.send(health);
    EXPECT_NE(newcomer.read_until("quillmere-approval-app", 5000ms).find("HTTP/1.1 200"), std::string::npos)
        << round << ": " << newcomer.got();
  }
}

}  // namespace

// `identity ensure-remote` through the built binary reconciles the gateway's
// worker table and starts the identity's worker from the host executable; a
// copy of the binary under a name that is not the host's only warns, and
// the command still succeeds; a second serve on the worker's port ends
// quietly. Workers outlive the command: every worker a
// test starts is killed with its process group. Process scans see only the
// processes of the test's own configuration directory: another installation
// serving on this machine is neither counted nor killed.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/keyring_lock.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using quillmere::test::ProcessOptions;
using quillmere::test::ProcessResult;
using quillmere::test::read_file;
using quillmere::test::run_process;
using quillmere::test::TempDir;
using quillmere::test::write_file;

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

bool accepting(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Pids whose environment holds QUILLMERE_CONFIG_DIR=`config_dir` and whose
// command line holds every one of `parts`.
std::vector<pid_t> processes_with(const fs::path& config_dir, const std::vector<std::string>& parts) {
  const std::string ours = "QUILLMERE_CONFIG_DIR=" + config_dir.string();
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Variables are NUL-terminated: a whole entry matches, not a prefix of another directory.
    const std::string env = '\0' + slurp(e.path() / "environ");
    if (env.find('\0' + ours + '\0') == std::string::npos) continue;
    std::string cmd = slurp(e.path() / "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (std::all_of(parts.begin(), parts.end(), [&](const auto& p) { return cmd.find(p) != std::string::npos; }))
      out.push_back(std::stoi(name));
  }
  return out;
}

// One configuration directory on the throw-away keyring of scripts/with-keyring.
struct Install {
  TempDir dir;
  quillmere::test::KeyringLock lock;  // tests of one run share the keyring's vault item
  std::vector<std::uint16_t> ports;  // worker ports whose processes are killed at the end

  ~Install() {
    for (auto port : ports)
      for (pid_t pid : processes_with(cfg(), {"transport http serve", "--port " + std::to_string(port)})) ::kill(-pid, SIGKILL);
  }
  fs::path cfg() const { return dir / "cfg"; }
  ProcessResult run(const std::vector<std::string>& args, const std::string& exe = "") const {
    ProcessOptions o;
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
      if (const char* v = std::getenv(name)) o.env[name] = v;
    o.env["QUILLMERE_CONFIG_DIR"] = cfg();
    o.env["HOME"] = cfg();
    std::vector<std::string> argv{exe.empty() ? quillmere::test::quillmere_bin() : exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, o);
  }
  std::string ok(const std::vector<std::string>& args, const std::string& exe = "") const {
    auto r = run(args, exe);
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    return r.out;
  }
  // A copy of the built binary under another file name.
  std::string copy_as(const std::string& name) const {
    fs::create_directories(dir / "bin");
    const fs::path to = dir / "bin" / name;
    fs::copy_file(quillmere::test::quillmere_bin(), to, fs::copy_options::overwrite_existing);
    return to;
  }
  // Workers refuse to serve unless the HTTP transport is enabled.
  void enable_transport() const { write_file(cfg() / "transport.toml", "enabled = true\n"); }
  // An identity whose instance will be `id`, routed to a port of its own;
  // the first one writes gateway.toml, with the gateway enabled unless
  // `gateway_enabled` says otherwise.
  bool gateway_enabled = true;
  std::uint16_t person(const std::string& id) {
    ok({"identity", "create", id, "--kind", "human"});
    const std::uint16_t port = free_port();
    ports.push_back(port);
    std::string rows = gateway_enabled ? "enabled = true\n" : "enabled = false\n";
    if (fs::exists(cfg() / "gateway.toml")) rows = read_file(cfg() / "gateway.toml");
    write_file(cfg() / "gateway.toml",
               rows + "\n[[workers]]\nprofile_id = \"" + id + "\"\nupstream = \"http://127.0.0.1:" + std::to_string(port) + "\"\n");
    return port;
  }
};

TEST(GatewayWorkersE2E, EnsureRemoteStartsTheWorkerFromTheHostExecutable) {
  if (!std::getenv("QUILLMERE_KEYRING_HOME")) GTEST_SKIP() << "needs the keyring of scripts/with-keyring";
  Install in;
  in.enable_transport();
  const std::uint16_t port = in.person("alice");
  const std::string exe = in.copy_as("quillmere");

  auto doc = json::parse(in.ok({"identity", "ensure-remote", "alice", "--json"}, exe)).as_object();
  EXPECT_EQ(doc.at("workers"), json::parse("[{\"newly_allocated\":false,\"port\":" + std::to_string(port) +
                                           ",\"profile_id\":\"alice\",\"upstream\":\"http://127.0.0.1:" +
                                           std::to_string(port) + "\"}]"));
  EXPECT_EQ(doc.at("gateway_enabled"), true);
  EXPECT_EQ(doc.at("worker_starts"), json::parse("[{\"error\":null,\"port\":" + std::to_string(port) +
                                                 ",\"profile_id\":\"alice\",\"status\":\"listening\"}]"));
  // The command returned once the worker listened.
  EXPECT_TRUE(accepting(port));
  auto pids = processes_with(in.cfg(), {exe + " transport http serve --profile alice --port " + std::to_string(port)});
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(::getpgid(pids[0]), pids[0]) << "a process group of its own";

  // A second run finds the worker listening and starts nothing.
  in.ok({"identity", "ensure-remote", "alice"}, exe);
  EXPECT_EQ(processes_with(in.cfg(), {"transport http serve --profile alice --port " + std::to_string(port)}).size(), 1u);

  // A start that lost the race for the port to this worker ends quietly:
  // the resident worker serves, nothing is fatal.
  auto lost = in.run({"transport", "http", "serve", "--profile", "alice", "--port", std::to_string(port)});
  EXPECT_EQ(lost.status, 0) << lost.err;
  EXPECT_EQ(lost.err.find("FATAL"), std::string::npos) << lost.err;
  EXPECT_TRUE(accepting(port));
}

TEST(GatewayWorkersE2E, AStartThatFailsOnlyWarns) {
  if (!std::getenv("QUILLMERE_KEYRING_HOME")) GTEST_SKIP() << "needs the keyring of scripts/with-keyring";
  Install in;
  in.enable_transport();
  const std::uint16_t port = in.person("bob");
  // Not the host's executable name: the start is refused, the command succeeds.
  const std::string exe = in.copy_as("gateway_test");
  auto doc = json::parse(in.ok({"identity", "ensure-remote", "bob", "--json"}, exe)).as_object();
  EXPECT_EQ(doc.at("workers").as_array().size(), 1u);
  // The command says so.
  ASSERT_EQ(doc.at("worker_starts").as_array().size(), 1u);
  EXPECT_EQ(doc.at("worker_starts").at(0).at("status"), "not_started");
  EXPECT_NE(std::string(doc.at("worker_starts").at(0).at("error").as_string()).find("refuse worker spawn"),
            std::string::npos)
      << doc;
  EXPECT_FALSE(accepting(port));
  EXPECT_TRUE(processes_with(in.cfg(), {"transport http serve --profile bob"}).empty());
  EXPECT_FALSE(fs::exists(in.cfg() / "worker-bob.log"));
}

// A worker serves the gateway: `ensure-remote` starts none while the gateway
// is disabled, and says so. Once it is enabled, a worker that refuses to
// serve (the HTTP transport disabled) is reported by the command and
// recorded for `doctor`, which keeps reporting it while other things the
// worker reads change; once the transport is enabled, doctor no longer
// reports that exit (what the worker failed on changed), and the next
// `ensure-remote` starts the worker.
TEST(GatewayWorkersE2E, WorkersStartOnlyForAnEnabledGatewayAndStaleExitsAreNotReported) {
  if (!std::getenv("QUILLMERE_KEYRING_HOME")) GTEST_SKIP() << "needs the keyring of scripts/with-keyring";
  Install in;
  in.gateway_enabled = false;
  const std::uint16_t port = in.person("cleo");
  auto off = in.run({"identity", "ensure-remote", "cleo"});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_NE(off.out.find("  workers not started: the gateway is disabled\n"), std::string::npos) << off.out;
  auto off_json = json::parse(in.ok({"identity", "ensure-remote", "cleo", "--json"})).as_object();
  EXPECT_EQ(off_json.at("gateway_enabled"), false);
  EXPECT_EQ(off_json.at("worker_starts"), json::array{});
  EXPECT_TRUE(processes_with(in.cfg(), {"transport http serve --profile cleo"}).empty());
  EXPECT_FALSE(fs::exists(in.cfg() / "run" / "worker-cleo.exit.json"));

  // Enabled, with the transport still disabled: the worker refuses to serve.
  std::string config = read_file(in.cfg() / "gateway.toml");
  config.replace(config.find("enabled = false"), 15, "enabled = true");
  write_file(in.cfg() / "gateway.toml", config);
  auto refused = in.run({"identity", "ensure-remote", "cleo"});
  EXPECT_EQ(refused.status, 0) << refused.err;
  EXPECT_NE(refused.out.find("  worker cleo on :" + std::to_string(port) + ": not started: worker cleo on :" +
                             std::to_string(port) + " exited with status "),
            std::string::npos)
      << refused.out;
  EXPECT_NE(refused.out.find("HTTP/SSE transport is disabled."), std::string::npos) << refused.out;
  auto doctor_exits = [&] {
    auto r = in.run({"doctor", "--json"});
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      auto doc = json::parse(line).as_object();
      if (doc.contains("section") && doc.at("section") == "gateway_multi_user") return doc.at("worker_exits").as_array();
    }
    ADD_FAILURE() << "no gateway section: " << r.out << r.err;
    return json::array{};
  };
  ASSERT_EQ(doctor_exits().size(), 1u);

  // Changes of other things the worker reads (another person, the
  // settings): the worker still refuses for its transport, and doctor still
  // says so.
  in.ok({"identity", "create", "dora", "--kind", "human"});
  write_file(in.cfg() / "settings.toml", "\n");
  const auto still = doctor_exits();
  ASSERT_EQ(still.size(), 1u);
  // It names this program by its path in the worker's configuration directory.
  EXPECT_EQ(still.at(0).at("reason"),
            boost::json::value("HTTP/SSE transport is disabled. Enable it first: `QUILLMERE_CONFIG_DIR=" + fs::absolute(in.cfg()).string() +
                " " + fs::canonical(quillmere::test::quillmere_bin()).string() + " transport http enable --confirm`."));
  auto again = in.run({"identity", "ensure-remote", "cleo"});
  EXPECT_NE(again.out.find("HTTP/SSE transport is disabled."), std::string::npos) << again.out;
  EXPECT_EQ(doctor_exits().size(), 1u);

  // The transport enabled: that exit no longer says anything of the next start.
  in.enable_transport();
  EXPECT_EQ(doctor_exits(), json::array{});
  auto served = json::parse(in.ok({"identity", "ensure-remote", "cleo", "--json"})).as_object();
  EXPECT_EQ(served.at("worker_starts").at(0).at("status"), "listening") << served;
  EXPECT_TRUE(accepting(port));
}

}  // namespace

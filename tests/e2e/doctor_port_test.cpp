// Who holds the transport port, through the built binary and with the real
// `lsof`: listeners the test starts (`transport http serve` of this binary,
// also through a symbolic and a hard link; a small listener copied under a
// host generation's name, a capitalised name and an unrelated name), checked
// by a second `transport http serve` (its bind-conflict report) and by the
// port owner section of `quillmere doctor --json`. `ss -ltnp` names each
// holder's pid independently of the code under test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "tests/support/keyring_lock.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/json_check.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sockets.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using quillmere::test::ProcessOptions;
using quillmere::test::ProcessResult;
using quillmere::test::read_file;
using quillmere::test::run_process;
using quillmere::test::TempDir;
using quillmere::test::write_file;
using namespace std::chrono_literals;

json::value doctor_port_python_json(const std::string& line) { return quillmere::test::python_sorted_json(line); }

std::string canonical_text(const fs::path& p) { return fs::canonical(p).string(); }

// The pids `ss` lists as listening on TCP port `port` (any address).
std::set<int> ss_listener_pids(int port) {
  auto r = run_process({"/usr/bin/ss", "-Hltnp", "sport = :" + std::to_string(port)});
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<int> pids;
  static const std::regex pid_re("pid=([0-9]+)");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), pid_re); it != std::sregex_iterator(); ++it)
    pids.insert(std::stoi((*it)[1]));
  return pids;
}

// A process started in the background with its output in a file; killed at
// the end of the scope.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, fs::path log)
      : log_(std::move(log)) {
    std::vector<std::string> strings;
    for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    // Emptied before the start, so that no earlier run's lines are read as this one's.
    const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(out);
  }
  ~Background() { stop(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  int pid() const { return pid_; }
  std::string log() const { return fs::exists(log_) ? read_file(log_) : ""; }
  // Polls the log for `marker` while the process runs.
  bool wait_for(const std::string& marker, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (log().find(marker) != std::string::npos) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
  }

 private:
  fs::path log_;
  int pid_ = -1;
};

const std::string kBin = QUILLMERE_BIN;
const std::string kListener = PORT_LISTENER_BIN;

std::string unique_profile() {
  std::random_device rd;
  std::ostringstream id;
  id << "dp" << std::hex << rd() << rd();
  return id.str().substr(0, 14);
}

std::string host_advice_start() {
  return "That path is a Quillmere binary, so this is very likely another generation of the host";
}
std::string other_advice(int port) {
  return "That path is NOT a Quillmere binary, so nothing about the Quillmere launch agent applies here and killing "
         "it is not this doctor's call to make - port " +
         std::to_string(port) + " is also the default of several other tools.";
}

// A configuration directory with a profile that may listen locally, bound to
// the transport, whose token is stored (under scripts/with-keyring); and a
// second directory whose transport.toml names only the port the doctor checks.
// The holders the tests start run from a copy of the first directory: a serve
// that finds its port held by a listener of its own configuration directory
// ends quietly, with no bind-conflict report.
struct PortOwners : ::testing::Test {
  TempDir dir;
  fs::path cfg = dir / "cfg";
  fs::path holder_cfg = dir / "holder-cfg";
  fs::path check = dir / "check";
  std::string profile = unique_profile();
  int port = quillmere::test::free_loopback_port();
  std::map<std::string, std::string> env;
  // The serving processes read the token from the keyring every test of the
  // run shares, and one test there locks and restarts it: hold its test lock.
  quillmere::test::KeyringLock vault_lock;

  void SetUp() override {
    fs::create_directories(cfg);
    auto fixture = run_process({MCP_FIXTURE_BIN, cfg.string()});
    ASSERT_EQ(fixture.status, 0) << fixture.err;
    fs::rename(cfg / "profiles" / "p1.toml", cfg / "profiles" / (profile + ".toml"));
    fs::rename(cfg / "profile-data" / "p1", cfg / "profile-data" / profile);
    write_file(cfg / "profiles" / (profile + ".toml"),
               read_file(cfg / "profiles" / (profile + ".toml")) + "localhost = true\n");
    write_file(cfg / "transport.toml", "profile = \"" + profile + "\"\n");
    env = {{"QUILLMERE_CONFIG_DIR", cfg.string()}, {"HOME", cfg.string()}, {"QUILLMERE_LOG", "info"}};
    for (const char* name : {"PATH", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
      if (const char* v = std::getenv(name)) env[name] = v;
    auto enabled = run_process({kBin, "transport", "http", "enable", "--confirm"}, options());
    ASSERT_EQ(enabled.status, 0) << enabled.err;
    fs::copy(cfg, holder_cfg, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    write_file(check / "transport.toml", "port = " + std::to_string(port) + "\n");
  }

  ProcessOptions options() const {
    ProcessOptions o;
    o.env = env;
    return o;
  }
  // The environment of a holder: that of the checking serve, but for the
  // configuration directory, which is the copy.
  std::map<std::string, std::string> holder_env() const {
    auto e = env;
    e["QUILLMERE_CONFIG_DIR"] = e["HOME"] = holder_cfg.string();
    return e;
  }
  std::vector<std::string> serve_argv(const std::string& program) const {
    return {program, "transport", "http", "serve", "--profile", profile, "--port", std::to_string(port)};
  }
  // `transport http serve` of `program`, listening.
  std::unique_ptr<Background> serve(const std::string& program, const std::string& name) {
    auto s = std::make_unique<Background>(serve_argv(program), holder_env(), dir / (name + ".log"));
    EXPECT_TRUE(s->wait_for("transport listening")) << s->log();
    return s;
  }
  // The test listener run from `program`, on `address`.
  std::unique_ptr<Background> listen(const std::string& program, const std::string& address, const std::string& name) {
    auto l = std::make_unique<Background>(std::vector<std::string>{program, address, std::to_string(port)},
                                          holder_env(), dir / (name + ".log"));
    EXPECT_TRUE(l->wait_for("listening\n")) << l->log();
    return l;
  }
  fs::path copy_listener(const std::string& name) {
    const fs::path to = dir / "copies" / name;
    fs::create_directories(to.parent_path());
    fs::copy_file(kListener, to);
    return to;
  }

  // A second serve on the held port: exit 3 and one ERROR record, its port
  // field included, whose text is the bind-conflict report. Gives its detail:
  // the text between the fixed opening and closing sentences.
  std::string bind_conflict_detail() {
    auto r = run_process(serve_argv(kBin), options());
    EXPECT_EQ(r.status, 3) << r.err;
    std::vector<std::string> errors;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
      if (line.find(" ERROR ") != std::string::npos) errors.push_back(line);
    EXPECT_EQ(errors.size(), 1u) << r.err;
    EXPECT_EQ(r.err.find("transport listening"), std::string::npos) << r.err;
    if (errors.size() != 1) return "";
    const std::string p = std::to_string(port);
    const std::string head = "ERROR quillmere_host::http_transport::server: FATAL: the HTTP/SSE transport cannot bind "
                             "127.0.0.1:" + p +
                             " because another process already holds that port. This is terminal, not transient: "
                             "every relaunch of this binary will fail identically until an operator resolves the "
                             "conflict, so a supervisor that restarts on failure only loops. ";
    // Its command lines name the program by its path and this directory.
    const std::string foot = " Then re-check with `" + quillmere::test::quillmere_line(cfg.string(), "doctor") +
                             "`, whose transport-port-owner section reports the same comparison. port=" + p;
    const std::string& line = errors.front();
    const auto at = line.find(head);
    EXPECT_NE(at, std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(foot)) << line;
    if (at == std::string::npos || !line.ends_with(foot)) return "";
    return line.substr(at + head.size(), line.size() - at - head.size() - foot.size());
  }

  // The port owner line of `quillmere doctor --json` over the directory
  // that names the checked port, run with `prefix` in front (as another user).
  json::object section(const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {kBin, "doctor", "--json"});
    ProcessOptions o = options();
    o.env["QUILLMERE_CONFIG_DIR"] = o.env["HOME"] = check.string();
    auto r = run_process(argv, o);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> mine;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (line.find(R"("section":"transport_port_owner")") != std::string::npos) mine.push_back(line + "\n");
    EXPECT_EQ(mine.size(), 1u) << r.out;
    if (mine.size() != 1) return {};
    auto v = doctor_port_python_json(mine.front());
    return v.is_object() ? v.as_object() : json::object{};
  }

  std::string invisible_detail() const {
    return "no foreign holder is visible now, which means the port was released after the bind failed, or the "
           "holder runs the same binary path as this process (a binary replaced in place). Identify it by hand: "
           "`lsof -nP -iTCP:" + std::to_string(port) + " -sTCP:LISTEN`.";
  }
  std::string stale_start(const std::string& pids, const std::string& exes) const {
    return "ANOTHER PROCESS HOLDS THE TRANSPORT PORT - pid " + pids + " is listening on 127.0.0.1:" +
           std::to_string(port) + " but runs " + exes + ", not this binary (" + canonical_text(kBin) +
           "), so this binary cannot bind that port. ";
  }
};

TEST_F(PortOwners, ThisBinaryServingDirectlyOrThroughLinksIsNoForeignHolder) {
  const fs::path soft = dir / "links" / "symlinked";
  const fs::path hard = dir / "links" / "hardlinked";
  fs::create_directories(soft.parent_path());
  fs::create_symlink(kBin, soft);
  fs::create_hard_link(kBin, hard);
  for (const auto& program : {kBin, soft.string(), hard.string()}) {
    SCOPED_TRACE(program);
    auto holder = serve(program, "holder");
    EXPECT_EQ(ss_listener_pids(port), std::set<int>{holder->pid()});
    EXPECT_EQ(bind_conflict_detail(), invisible_detail());
    auto s = section();
    EXPECT_EQ(s.at("verdict"), "owned_by_this_binary") << s;
    EXPECT_EQ(s.at("healthy"), true);
    EXPECT_EQ(s.at("holders"), json::array{});
    EXPECT_EQ(s.at("own_exe"), json::value(canonical_text(kBin)));
    EXPECT_EQ(s.at("message"), json::value("OK - port " + std::to_string(port) + " is held by this very binary (" +
                                           canonical_text(kBin) + ")"));
    holder->stop();
  }
  // Once released: free.
  EXPECT_EQ(ss_listener_pids(port), std::set<int>{});
  EXPECT_EQ(section().at("verdict"), "free");
}

// A port held by a serve of the checking serve's own configuration directory:
// of the same profile (a lost start race, whichever way the holder was given
// its profile) the second serve ends quietly; of another profile it fails,
// naming the holder and a command that serves its own profile, which works as
// written.
TEST_F(PortOwners, AServeOfThisDirectoryEndsQuietlyOnlyForItsOwnProfile) {
  // A second profile that may listen, with a bearer token of its own.
  const std::string other = unique_profile();
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"identity", "create", "holder", "--kind", "human"},
        {"profile", "create", other},
        {"identity", "reassign-profile", "--to", "holder", other},
        {"profile", "localhost", other, "--on"}}) {
    auto r = run_process([&] { auto a = words; a.insert(a.begin(), kBin); return a; }(), options());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const std::string transport = read_file(cfg / "transport.toml");
  write_file(cfg / "transport.toml", "profile = \"" + other + "\"\n");
  auto enabled = run_process({kBin, "transport", "http", "enable", "--confirm"}, options());
  ASSERT_EQ(enabled.status, 0) << enabled.err;
  write_file(cfg / "transport.toml", transport);

  const std::string p = std::to_string(port);
  struct Holder {
    const char* name;
    std::vector<std::string> profile_args;  // how the holder is given its profile
    bool file_changed_after_start = false;  // transport.toml then names the other profile
  };
  const Holder holders[] = {{"--profile <id>", {"--profile", profile}},
                            {"--profile=<id>", {"--profile=" + profile}},
                            {"transport.toml", {}},
                            {"transport.toml, changed since", {}, true}};
  for (const auto& h : holders) {
    SCOPED_TRACE(h.name);
    write_file(cfg / "transport.toml", transport);
    std::vector<std::string> argv = {kBin, "transport", "http", "serve", "--port", p};
    argv.insert(argv.end(), h.profile_args.begin(), h.profile_args.end());
    Background holder(argv, env, dir / "same.log");
    ASSERT_TRUE(holder.wait_for("transport listening")) << holder.log();
    if (h.file_changed_after_start) {
      write_file(cfg / "transport.toml",
                 std::regex_replace(transport, std::regex("profile = \"[^\"]*\""), "profile = \"" + other + "\""));
    }

    auto same = run_process(serve_argv(kBin), options());
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.err.find(" ERROR "), std::string::npos) << same.err;
    EXPECT_EQ(same.err.find("transport listening"), std::string::npos) << same.err;
    EXPECT_NE(same.err.find("another HTTP/SSE transport of this configuration directory already listens on this port "
                            "for this profile"),
              std::string::npos)
        << same.err;

    auto refused = run_process({kBin, "transport", "http", "serve", "--profile", other, "--port", p}, options());
    EXPECT_EQ(refused.status, 3) << refused.err;
    EXPECT_EQ(refused.err.find("transport listening"), std::string::npos) << refused.err;
    const std::string named = "cannot serve profile `" + other + "` on 127.0.0.1:" + p + ": pid " +
                              std::to_string(holder.pid()) +
                              " of this configuration directory holds that port, running the HTTP/SSE transport of "
                              "profile `" + profile + "`.";
    EXPECT_NE(refused.err.find(named), std::string::npos) << refused.err;
    // The command it gives serves the other profile, as written.
    const std::string lead = "Serve this profile on a port of its own: `";
    const auto at = refused.err.find(lead);
    ASSERT_NE(at, std::string::npos) << refused.err;
    const auto end = refused.err.find('`', at + lead.size());
    ASSERT_NE(end, std::string::npos) << refused.err;
    std::istringstream words(refused.err.substr(at + lead.size(), end - at - lead.size()));
    auto hinted_env = env;
    std::vector<std::string> hinted;
    for (std::string w; words >> w;) {
      if (hinted.empty() && w.starts_with("QUILLMERE_CONFIG_DIR=")) hinted_env["QUILLMERE_CONFIG_DIR"] = w.substr(21);
      else hinted.push_back(w);
    }
    ASSERT_GE(hinted.size(), 7u) << refused.err;
    EXPECT_EQ(fs::canonical(hinted[0]), fs::canonical(kBin));
    EXPECT_EQ(fs::canonical(hinted_env["QUILLMERE_CONFIG_DIR"]), fs::canonical(cfg));
    Background served(hinted, hinted_env, dir / "hinted.log");
    EXPECT_TRUE(served.wait_for("transport listening")) << served.log();
  }
}

TEST_F(PortOwners, ForeignListenersAreNamedWithTheAdviceTheirFileNameCalls) {
  struct Case {
    std::string name;
    bool host_generation;
  };
  const Case cases[] = {{"quillmere-0.7.5", true}, {"Quillmere", false}, {"listener", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program = copy_listener(c.name);
    auto holder = listen(program.string(), "127.0.0.1", c.name);
    const std::string pid = std::to_string(holder->pid());
    EXPECT_EQ(ss_listener_pids(port), std::set<int>{holder->pid()});

    const std::string advice = c.host_generation ? host_advice_start() : other_advice(port);
    const std::string detail = bind_conflict_detail();
    EXPECT_TRUE(detail.starts_with(stale_start(pid, canonical_text(program)) + advice)) << detail;
    if (c.host_generation) {
      EXPECT_TRUE(detail.ends_with("`kill " + pid + "`, then start the current binary (`" +
                                   quillmere::test::quillmere_line(cfg.string(), "transport http serve") + "`)."))
          << detail;
    }

    auto s = section();
    EXPECT_EQ(s.at("verdict"), "stale_foreign_binary");
    EXPECT_EQ(s.at("port"), port);
    EXPECT_EQ(s.at("healthy"), false);
    EXPECT_EQ(s.at("unknown"), false);
    EXPECT_EQ(s.at("holders"), (json::array{json::value(json::object{{"exe", canonical_text(program)}, {"pid", holder->pid()}})}));
    EXPECT_NE(std::string(s.at("message").as_string()).find(advice), std::string::npos) << s;
    holder->stop();
  }
}

TEST_F(PortOwners, WithTwoHoldersOnlyTheForeignOneIsNamed) {
  auto own = serve(kBin, "own");
  // The IPv6 wildcard (IPv6 only) beside the transport's 127.0.0.1.
  const fs::path program = copy_listener("listener");
  auto foreign = listen(program.string(), "::", "foreign");
  EXPECT_EQ(ss_listener_pids(port), (std::set<int>{own->pid(), foreign->pid()}));
  const std::string detail = bind_conflict_detail();
  EXPECT_TRUE(detail.starts_with(stale_start(std::to_string(foreign->pid()), canonical_text(program)) +
                                 other_advice(port)))
      << detail;
  auto s = section();
  EXPECT_EQ(s.at("verdict"), "stale_foreign_binary") << s;
  EXPECT_EQ(s.at("holders"),
            (json::array{json::value(json::object{{"exe", canonical_text(program)}, {"pid", foreign->pid()}})}));
}

TEST_F(PortOwners, AHostBinaryReplacedInPlaceGetsTheHostAdvice) {
  // A copy of this binary serves; then an upgrade replaces its file.
  const fs::path old_host = dir / "old" / "quillmere";
  fs::create_directories(old_host.parent_path());
  fs::copy_file(kBin, old_host);
  auto holder = serve(old_host.string(), "old");
  write_file(dir / "old" / "quillmere.new", "#!/bin/sh\n");
  fs::rename(dir / "old" / "quillmere.new", old_host);
  const std::string pid = std::to_string(holder->pid());
  const std::string shown = canonical_text(dir / "old") + "/quillmere (deleted)";
  ASSERT_EQ(fs::read_symlink("/proc/" + pid + "/exe").string(), shown);

  const std::string detail = bind_conflict_detail();
  EXPECT_TRUE(detail.starts_with(stale_start(pid, shown) + host_advice_start())) << detail;
  EXPECT_TRUE(detail.ends_with("`kill " + pid + "`, then start the current binary (`" +
                               quillmere::test::quillmere_line(cfg.string(), "transport http serve") + "`)."))
      << detail;
  // The doctor shows the path as the system reads it, suffix and all.
  auto s = section();
  EXPECT_EQ(s.at("verdict"), "stale_foreign_binary") << s;
  EXPECT_EQ(s.at("holders"), (json::array{json::value(json::object{{"exe", shown}, {"pid", holder->pid()}})}));
  // (Its command lines name the directory the doctor ran in.)
  std::string in_check = detail;
  const std::string from = quillmere::test::quillmere_line(cfg.string(), ""),
                    to = quillmere::test::quillmere_line(check.string(), "");
  for (auto at = in_check.find(from); at != std::string::npos; at = in_check.find(from, at + to.size()))
    in_check.replace(at, from.size(), to);
  EXPECT_EQ(s.at("message"), json::value(in_check)) << "the serve mode's detail is the section's message";
}

TEST_F(PortOwners, CannedLsofRowsFirstOnPath) {
  const std::string p = std::to_string(port);
  const fs::path fake = dir / "fakebin" / "lsof";
  const auto use = [&](const std::string& body) {
    write_file(fake, "#!/bin/sh\n" + body);
    fs::permissions(fake, fs::perms::owner_all);
    env["PATH"] = fake.parent_path().string() + ":" + std::getenv("PATH");
  };
  const auto rows = [&](const std::vector<std::pair<std::string, std::string>>& pid_type_names) {
    std::string out = "printf '%s\\n' 'COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME'";
    for (const auto& [pid, rest] : pid_type_names) out += " 'prog " + pid + " root 3u " + rest + " (LISTEN)'";
    return out + "\n";
  };
  Background other({"/bin/sleep", "60"}, env, dir / "sleep.log");
  const std::string sleeper = std::to_string(other.pid());
  // Until the child has replaced its image, its executable is this test.
  for (int i = 0; i < 1000 && fs::read_symlink("/proc/" + sleeper + "/exe") != fs::canonical("/bin/sleep"); ++i)
    std::this_thread::sleep_for(10ms);
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string ended = std::to_string(gone);
  const std::string unreadable = "could not read this `lsof` LISTEN row, so the port cannot be reported as free: ";
  const std::string unverified = ". Treat the port as unverified, not as free.";

  // Nothing really listens: what the rows say decides.
  struct Case {
    std::string name;
    std::string script;
    std::string verdict;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"the wildcard", rows({{sleeper, "IPv4 1 0t0 TCP *:" + p}}), "stale_foreign_binary",
       "pid " + sleeper + " is listening on 127.0.0.1:" + p + " but runs " + canonical_text("/bin/sleep")},
      {"both wildcards: one process, two holders", rows({{sleeper, "IPv4 1 0t0 TCP *:" + p}, {sleeper, "IPv6 2 0t0 TCP *:" + p}}),
       "stale_foreign_binary", "pid " + sleeper + ", " + sleeper + " is listening"},
      {"[::1] only", rows({{sleeper, "IPv6 1 0t0 TCP [::1]:" + p}}), "free", "OK - nothing that could take"},
      {"192.168.1.5 only", rows({{sleeper, "IPv4 1 0t0 TCP 192.168.1.5:" + p}}), "free", "OK - nothing"},
      {"a PID that is not a number", rows({{"4x2", "IPv4 1 0t0 TCP *:" + p}}), "probe_unavailable",
       unreadable + "prog 4x2 root 3u IPv4 1 0t0 TCP *:" + p + " (LISTEN)" + unverified},
      {"standard error only", "echo 'lsof: no pwd entry for UID 4242' >&2\nexit 1\n", "probe_unavailable",
       ": `lsof` reported: lsof: no pwd entry for UID 4242" + unverified},
      {"an ended process", rows({{ended, "IPv4 1 0t0 TCP 127.0.0.1:" + p}}), "unresolved_holder",
       "could not check: pid " + ended + " is listening on transport port " + p},
      {"a silent failure", "exit 1\n", "free", "OK - nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.script);
    auto s = section();
    EXPECT_EQ(s.at("verdict"), json::value(c.verdict)) << s;
    EXPECT_NE(std::string(s.at("message").as_string()).find(c.message_part), std::string::npos) << s;
  }

  // The port really held: the serve mode's report says what the rows allow,
  // and a listener they do not show is never a released port.
  auto holder = listen(copy_listener("listener").string(), "127.0.0.1", "held");
  use("exit 1\n");
  EXPECT_EQ(bind_conflict_detail(), "could not check who holds transport port " + p +
                                        ": `lsof` shows no process, but the kernel lists a listener on port " + p +
                                        " (owned by uid " + std::to_string(::getuid()) + ")" + unverified);
  use(rows({{ended, "IPv4 1 0t0 TCP *:" + p}}));
  EXPECT_EQ(bind_conflict_detail(), "could not check: pid " + ended + " is listening on transport port " + p +
                                        " but its binary path is unreadable, so it cannot be compared with this binary (" +
                                        canonical_text(kBin) + "). Inspect it by hand before assuming the port is yours.");
}

TEST_F(PortOwners, AListenerLsofCannotSeeIsNeverAFreePort) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the port is held by root and checked as `nobody`";
  // Held by root; checked as nobody, whose `lsof` lists no socket of root's.
  auto holder = listen(copy_listener("system-service").string(), "127.0.0.1", "root");
  EXPECT_EQ(ss_listener_pids(port), std::set<int>{holder->pid()});
  for (const auto& p : {dir.path(), check})
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(check / "transport.toml", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                fs::perms::others_read);
  if (!quillmere::test::unprivileged_can_reach(check))
    GTEST_SKIP() << "nobody cannot reach " << check << " (a private TMPDIR above it)";
  auto s = section({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  EXPECT_EQ(s.at("verdict"), "probe_unavailable") << s;
  EXPECT_EQ(s.at("unknown"), true);
  EXPECT_EQ(s.at("message"), json::value("could not check who holds transport port " + std::to_string(port) +
                                 ": `lsof` shows no process, but the kernel lists a listener on port " +
                                 std::to_string(port) + " (owned by uid 0). Treat the port as unverified, not as "
                                 "free."));
  // Root itself sees the holder.
  EXPECT_EQ(section().at("verdict"), "stale_foreign_binary");
}

}  // namespace

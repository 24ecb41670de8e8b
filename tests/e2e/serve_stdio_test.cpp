// `quillmere serve --profile p1` as a whole process over piped standard
// input: start-up lines, the replica disclosure, protocol-only standard
// output, the exit statuses of the two ways input can end, the plugins left
// behind (none) when the process is ended by a signal, the end of the host
// when a plugin's descendant escaped its reach, plugin replies read as
// exactly as client messages, the batch plans that a shortcut may approve, and
// the way out of a latch whose record cannot be read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "common/json_exact.hpp"
#include "host/context/hazard_latch.hpp"
#include "tests/e2e/number_cases.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/live_serve.hpp"
#include "tests/support/plugin_package.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace json = boost::json;
using quillmere::test::ProcessOptions;
using quillmere::test::read_file;
using quillmere::test::run_process;
using quillmere::test::run_quillmere;
using quillmere::test::TempDir;

constexpr const char* kHandshake =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

struct Served : ::testing::Test {
  TempDir dir;
  void SetUp() override {
    auto r = run_process({MCP_FIXTURE_BIN, dir.path().string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  quillmere::test::ProcessResult serve(std::string input) {
    ProcessOptions opts;
    opts.stdin_data = std::move(input);
    return run_quillmere({"serve", "--profile", "p1"}, dir.path().string(), opts);
  }
};

}  // namespace

TEST_F(Served, InputClosedAfterTheHandshakeEndsWithZeroAndOnlyProtocolOnStdout) {
  auto r = serve(std::string(kHandshake) + R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n" "not json\n"
                 "[1,2]\n");
  EXPECT_EQ(r.status, 0) << r.err;
  const auto out = lines_of(r.out);
  ASSERT_EQ(out.size(), 3u) << r.out;
  for (const auto& line : out) {
    auto v = json::parse(line);
    EXPECT_EQ(v.at("jsonrpc"), "2.0") << line;
  }
  bool answered = false;
  for (const auto& line : out) {
    auto v = json::parse(line);
    if (v.as_object().contains("id") && v.at("id") == 1) {
      EXPECT_EQ(v.at("result").at("serverInfo").at("name"), "quillmere-host");
      answered = true;
    }
  }
  EXPECT_TRUE(answered) << r.out;

  // Start-up lines in order: starting, then the approval posture, then the disclosure.
  const auto starting = r.err.find("INFO quillmere_host: Quillmere host starting (stdio MCP; logs on stderr only)");
  const auto approval = r.err.find("INFO quillmere_host: approval policy loaded");
  const auto disclosure = r.err.find("WARN quillmere_host::replica_posture: Replica cache (default-ON)");
  ASSERT_NE(starting, std::string::npos) << r.err;
  ASSERT_NE(approval, std::string::npos) << r.err;
  ASSERT_NE(disclosure, std::string::npos) << r.err;
  EXPECT_LT(starting, approval);
  EXPECT_LT(approval, disclosure);
  EXPECT_EQ(read_file(dir / "replica-disclosure-v1"), "shown\n");

  auto again = serve(kHandshake);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("Replica cache (default-ON)"), std::string::npos) << "shown once";
}

TEST_F(Served, InputClosedBeforeInitializeFailsTheStart) {
  for (const std::string input : {"", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"}) {
    auto r = serve(input);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("ERROR quillmere_host: failed to start MCP service: input ended before the session opened"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Error: failed to start MCP service: input ended before the session opened"),
              std::string::npos)
        << r.err;
  }
}

TEST_F(Served, TheReplicaNoticeNamesTheProfilesStoresAndIsRecordedEvenWhenFiltered) {
  auto shown = serve(kHandshake);
  EXPECT_NE(shown.err.find("under " + (dir / "profile-data" / "p1" / "replica").string() + " \xE2\x80\x94 protected"),
            std::string::npos)
      << shown.err;
  EXPECT_EQ(read_file(dir / "replica-disclosure-v1"), "shown\n");
  // Warnings filtered out: nothing is printed, yet the disclosure counts as
  // shown and never comes again.
  for (const char* filter : {"error", "off", "quillmere_host::replica_posture=error"}) {
    std::filesystem::remove(dir / "replica-disclosure-v1");
    ProcessOptions opts;
    opts.stdin_data = kHandshake;
    opts.env["QUILLMERE_LOG"] = filter;
    auto r = run_quillmere({"serve", "--profile", "p1"}, dir.path().string(), opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Replica cache (default-ON)"), std::string::npos) << filter << r.err;
    EXPECT_EQ(read_file(dir / "replica-disclosure-v1"), "shown\n") << filter;
  }
}

TEST_F(Served, NumbersReachThePluginAsSentOrAreRefusedAndRepeatedMembersAreRefused) {
  namespace nc = quillmere::test::numbers;
  std::string input = kHandshake;
  int id = 100;
  int refusals = 0;
  std::map<int, boost::json::value> expected;  // id -> the x the plugin must echo
  for (const auto& c : nc::kArguments) {
    input += nc::echo_call(std::to_string(id), c.literal) + "\n";
    if (c.taken) {
      expected[id] = nc::value_of(c.literal);
    } else {
      ++refusals;
    }
    ++id;
  }
  std::vector<boost::json::value> ids;
  for (const auto& c : nc::kIds) {
    input += nc::echo_call(c.literal, "1") + "\n";
    if (c.taken) {
      ids.push_back(nc::value_of(c.literal));
    } else {
      ++refusals;
    }
  }
  // A member named twice is refused, whichever comes first.
  input += R"({"jsonrpc":"2.0","id":7,"method":"ping","method":"initialize"})" "\n";
  input += R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"echo","arguments":{"x":1},"arguments":{"x":2}}})" "\n";
  auto r = serve(input);
  EXPECT_EQ(r.status, 0) << r.err;

  int parse_errors = 0, duplicates = 0;
  std::map<int, boost::json::value> echoed;
  std::vector<boost::json::value> answered_ids;
  for (const auto& line : lines_of(r.out)) {
    auto v = quillmere::common::json_exact::read(line);
    ASSERT_TRUE(v.has_value()) << line;
    const auto& o = v->as_object();
    if (const auto* e = o.if_contains("error")) {
      EXPECT_TRUE(o.at("id").is_null()) << line;
      if (e->at("code") == -32700) ++parse_errors;
      if (e->at("code") == -32600 && e->at("data") == "duplicate object member name") ++duplicates;
      continue;
    }
    if (o.at("id") == 1) continue;
    if (o.at("id").is_int64() && o.at("id").as_int64() >= 100) {
      echoed[static_cast<int>(o.at("id").as_int64())] = nc::echoed_x(*v);
    } else {
      answered_ids.push_back(o.at("id"));
      EXPECT_EQ(nc::echoed_x(*v), boost::json::value(1)) << line;
    }
  }
  EXPECT_EQ(parse_errors, refusals) << r.out;
  EXPECT_EQ(duplicates, 2) << r.out;
  ASSERT_EQ(echoed.size(), expected.size()) << r.out;
  for (const auto& [k, want] : expected)
    EXPECT_TRUE(nc::same_number(echoed[k], want)) << k << ": sent " << boost::json::serialize(want) << ", echoed "
                                                  << boost::json::serialize(echoed[k]);
  ASSERT_EQ(answered_ids.size(), ids.size()) << r.out;
  for (const auto& want : ids) {
    bool found = false;
    for (const auto& got : answered_ids) found = found || nc::same_number(got, want);
    EXPECT_TRUE(found) << boost::json::serialize(want) << " in " << r.out;
  }
  // Only the calls that were taken reached the plugin.
  int calls = 0;
  for (const auto& line : lines_of(read_file(dir / "profile-data" / "p1" / "frames-acme.log")))
    if (line.find("\"verb\":\"call\"") != std::string::npos) ++calls;
  EXPECT_EQ(calls, static_cast<int>(expected.size() + ids.size()));
}

namespace {

using namespace std::chrono_literals;

using quillmere::test::LiveServe;

// Whether `pid` is a live process of this test's plugins: one whose
// environment names the test's own plugin data directory (a pid reused by
// another process does not count).
bool ours_alive(int pid, const std::string& marker) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return false;
  const std::string env = read_file("/proc/" + std::to_string(pid) + "/environ");
  return env.find(marker) != std::string::npos;
}

bool gone_in_time(int pid, const std::string& marker) {
  for (int k = 0; k < 1000; ++k) {
    if (!ours_alive(pid, marker)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int pid_in(const std::filesystem::path& file) {
  for (int k = 0; k < 1000; ++k) {
    int pid = 0;
    std::ifstream(file) >> pid;
    if (pid > 0) return pid;
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

}  // namespace

// A plugin that ignores the end of its input and SIGTERM is still ended with
// its host: by the teardown (with its whole process group) when serve is told
// to stop, and by its parent-death signal when serve is killed outright.
TEST_F(Served, NoPluginOutlivesAServeEndedByASignal) {
  const auto scenario_path = dir / "profile-data" / "p1" / "scenario.json";
  const auto fixture = json::parse(read_file(scenario_path)).as_object();
  const std::string marker = "QUILLMERE_CONFIG_DIR=" + (dir / "profile-data" / "p1").string();
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(::strsignal(sig));
    const auto plugin_pid = dir / ("plugin-" + std::to_string(sig) + ".pid");
    const auto grandchild_pid = dir / ("grandchild-" + std::to_string(sig) + ".pid");
    auto scenario = fixture;
    scenario["ignore_sigterm"] = true;
    scenario["ignore_eof"] = true;
    scenario["pid_file"] = plugin_pid.string();
    // After a SIGKILL of the host, the plugin's process group has nobody left
    // to end it: a grandchild is out of the host's reach then.
    if (sig != SIGKILL) scenario["grandchild_pid"] = grandchild_pid.string();
    std::ofstream(scenario_path) << json::serialize(scenario);

    LiveServe serve(dir.path());
    ASSERT_GT(serve.pid(), 0);
    serve.initialize();
    serve.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    ASSERT_TRUE(serve.answer(2).has_value()) << read_file(dir / "serve-stderr.log");
    const int plugin = pid_in(plugin_pid);
    ASSERT_GT(plugin, 0);
    ASSERT_TRUE(ours_alive(plugin, marker));
    int grandchild = 0;
    if (sig != SIGKILL) {
      grandchild = pid_in(grandchild_pid);
      ASSERT_GT(grandchild, 0);
      ASSERT_TRUE(ours_alive(grandchild, marker));
    }

    ASSERT_EQ(::kill(serve.pid(), sig), 0);
    const auto status = serve.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, sig == SIGKILL ? 128 + SIGKILL : 0) << read_file(dir / "serve-stderr.log");
    EXPECT_TRUE(gone_in_time(plugin, marker));
    if (grandchild > 0) {
      EXPECT_TRUE(gone_in_time(grandchild, marker));
    }
    // Whatever a failure above left running is not left to the machine.
    for (const int pid : {plugin, grandchild})
      if (pid > 0 && ours_alive(pid, marker)) ::kill(pid, SIGKILL);
  }
}

// A change still running when serve is told to stop is cancelled once the
// drain is over; a plugin that never confirms the cancellation leaves its
// outcome unknown, and the hazard latch is armed for it before the plugins
// are ended with the process.
TEST_F(Served, AStopDuringAnUnconfirmedChangeArmsTheLatchBeforeThePluginsEnd) {
  const auto scenario_path = dir / "profile-data" / "p1" / "scenario.json";
  auto scenario = json::parse(read_file(scenario_path)).as_object();
  scenario["on_cancel"] = "silent";
  std::ofstream(scenario_path) << json::serialize(scenario);
  auto quiet = run_quillmere({"approval", "quiet", "arm", "--profile", "p1"}, dir.path().string());
  ASSERT_EQ(quiet.status, 0) << quiet.out << quiet.err;
  const json::value args = json::object{{"target", "x"}, {"behave", "silent"}};
  const quillmere::host::context::hazard_latch::HazardKey key("wipe",
                                                              quillmere::common::canonical::value_digest(args));
  constexpr int kEndOfInput = 0;
  for (const int stop : {kEndOfInput, SIGTERM}) {
    SCOPED_TRACE(stop == kEndOfInput ? "end of input" : "SIGTERM");
    std::filesystem::remove_all(dir / "hazard-latch");
    const auto frames = dir / "profile-data" / "p1" / "frames-acme.log";
    std::filesystem::remove(frames);
    LiveServe serve(dir.path());
    ASSERT_GT(serve.pid(), 0);
    serve.initialize();
    serve.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"wipe","arguments":)" +
               json::serialize(args) + "}}");
    bool running = false;
    for (int k = 0; k < 3000 && !running; ++k) {
      if (std::filesystem::exists(frames)) running = read_file(frames).find(R"("verb":"call")") != std::string::npos;
      if (!running) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(running) << read_file(dir / "serve-stderr.log");
    if (stop == kEndOfInput) {
      serve.close_input();
    } else {
      ASSERT_EQ(::kill(serve.pid(), stop), 0);
    }
    EXPECT_EQ(serve.wait_exit(), std::optional<int>(0)) << read_file(dir / "serve-stderr.log");
    const auto latched = quillmere::host::context::hazard_latch::check(dir / "hazard-latch", key);
    ASSERT_TRUE(latched) << read_file(dir / "serve-stderr.log");
    EXPECT_EQ(latched->armed_by, quillmere::host::context::hazard_latch::ArmedBy::cancel);
    // The latch's note says what the call's record says: the class it was
    // recorded with (one class for an unknown outcome, cancelled or timed out).
    const std::string stem = key.file_name().substr(0, key.file_name().size() - 5);
    const auto note = json::parse(read_file(dir / "hazard-latch" / (stem + ".blocks"))).as_object();
    EXPECT_EQ(note.at("armed_by"), json::value("cancel")) << json::serialize(note);
    auto requests = run_quillmere({"approval", "requests", "--json"}, dir.path().string());
    ASSERT_EQ(requests.status, 0) << requests.out << requests.err;
    const auto history = json::parse(requests.out).at("history").as_array();
    ASSERT_FALSE(history.empty()) << requests.out;
    const auto& row = history.front().as_object();  // the latest call
    EXPECT_EQ(row.at("tool"), json::value("wipe")) << json::serialize(row);
    EXPECT_EQ(row.at("error_class"), json::value("unknown_after_timeout")) << json::serialize(row);
    EXPECT_EQ(note.if_contains("error_class") ? *note.if_contains("error_class") : json::value(),
              row.at("error_class"))
        << json::serialize(note);
  }
}

// A plugin's descendant that left the plugin's process group for a session of
// its own, holding the plugin's standard error, is out of the host's reach:
// the host still ends promptly however it is told to stop, and a start of the
// HTTP transport that fails (its bearer token cannot be read: the test gives
// it no session bus) still exits with its failure.
TEST_F(Served, AnEscapedPluginDescendantDoesNotKeepTheHostRunning) {
  const auto scenario_path = dir / "profile-data" / "p1" / "scenario.json";
  auto scenario = json::parse(read_file(scenario_path)).as_object();
  const auto escapee_pid = dir / "escapee.pid";
  scenario["escapee_pid"] = escapee_pid.string();
  std::ofstream(scenario_path) << json::serialize(scenario);
  std::ofstream(dir / "transport.toml") << "enabled = true\n";
  std::ofstream(dir / "profiles" / "p1.toml", std::ios::app) << "localhost = true\n";
  const std::string marker = "QUILLMERE_CONFIG_DIR=" + (dir / "profile-data" / "p1").string();
  const std::vector<std::string> stdio{"serve", "--profile", "p1"};

  constexpr int kEndOfInput = 0;
  constexpr int kFailedStart = -1;
  struct Case {
    const char* name;
    std::vector<std::string> command;
    int end;  // a signal, or how it ends without one
    int status;
  };
  const Case cases[] = {
      {"SIGTERM", stdio, SIGTERM, 0},
      {"SIGHUP", stdio, SIGHUP, 0},
      {"end of input", stdio, kEndOfInput, 0},
      {"failed HTTP start", {"transport", "http", "serve", "--profile", "p1"}, kFailedStart, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(escapee_pid);
    std::filesystem::remove(dir / "serve-stderr.log");
    // Whatever happens below, the escapee this case made is not left to the machine.
    struct KillOurs {
      const std::string& marker;
      int pid = 0;
      ~KillOurs() {
        if (pid > 0 && ours_alive(pid, marker)) ::kill(pid, SIGKILL);
      }
    } left_behind{marker};
    {
      LiveServe serve(dir.path(), c.command);
      ASSERT_GT(serve.pid(), 0);
      if (c.end != kFailedStart) {
        serve.initialize();
        serve.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
        ASSERT_TRUE(serve.answer(2).has_value()) << read_file(dir / "serve-stderr.log");
      }
      const int escapee = left_behind.pid = pid_in(escapee_pid);
      ASSERT_GT(escapee, 0) << read_file(dir / "serve-stderr.log");
      EXPECT_TRUE(ours_alive(escapee, marker));
      EXPECT_NE(::getsid(escapee), ::getsid(serve.pid()));

      if (c.end == kEndOfInput) {
        serve.close_input();
      } else if (c.end != kFailedStart) {
        ASSERT_EQ(::kill(serve.pid(), c.end), 0);
      }
      // Without a bound on the wait for that pipe the host never ends.
      const auto status = serve.wait_exit(20s);
      const std::string log = read_file(dir / "serve-stderr.log");
      EXPECT_EQ(status, std::optional<int>(c.status)) << log;
      if (c.end == kFailedStart) {
        EXPECT_NE(log.find("failed to read the HTTP/SSE bearer token from the keychain"), std::string::npos) << log;
      }
      // Still there: ending it was never the host's to do.
      EXPECT_TRUE(ours_alive(escapee, marker));
    }
  }
}

// A reply whose values a double cannot carry as sent, or that names a member
// twice inside a value, is the plugin's fault: the call fails, nothing of the
// reply reaches the client, and the plugin is started again for the next call.
TEST_F(Served, APluginReplyThatCannotBeReadExactlyFailsTheCall) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"kind":"call","status":"ok","call_id":"$CALL_ID","result":{"a":1e400}})", "number out of range"},
      {R"({"kind":"call","status":"ok","call_id":"$CALL_ID","result":{"amount":99999999999999.99}})",
       "number cannot be held exactly"},
      {R"({"kind":"call","status":"ok","call_id":"$CALL_ID","result":{"n":1},)"
       R"("executed_effect":{"id":1,"op":"delete_everything","op":"update"}})",
       "duplicate object member name"},
  };
  LiveServe serve(dir.path());
  ASSERT_GT(serve.pid(), 0);
  serve.initialize();
  int id = 10;
  for (const auto& [line, fault] : cases) {
    SCOPED_TRACE(line);
    json::object call{{"jsonrpc", "2.0"},
                      {"id", id},
                      {"method", "tools/call"},
                      {"params", json::object{{"name", "echo"},
                                              {"arguments", json::object{{"behave", "raw"}, {"line", line}}}}}};
    serve.send(json::serialize(call));
    auto answer = serve.answer(id++);
    ASSERT_TRUE(answer.has_value()) << read_file(dir / "serve-stderr.log");
    const auto& result = answer->at("result").as_object();
    EXPECT_EQ(result.at("isError"), true) << json::serialize(*answer);
    EXPECT_FALSE(result.contains("structuredContent")) << json::serialize(*answer);
    const std::string text(result.at("content").at(0).at("text").as_string());
    EXPECT_NE(text.find(fault), std::string::npos) << text;
    EXPECT_EQ(text.find("delete_everything"), std::string::npos) << text;

    // The plugin is started again: a later call is served.
    bool served = false;
    for (int k = 0; k < 200 && !served; ++k) {
      serve.send(quillmere::test::numbers::echo_call(std::to_string(id), "1"));
      auto again = serve.answer(id++);
      ASSERT_TRUE(again.has_value());
      const auto* failed = again->at("result").as_object().if_contains("isError");
      served = !failed || *failed == false;
      if (!served) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(served);
  }
}

// A relative configuration directory is made absolute once at start, so the
// files under it are watched like any others: calls that change nothing
// stat none of them (counted with strace on this test's own serve).
TEST_F(Served, ARelativeConfigDirectoryIsWatchedLikeAnAbsoluteOne) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  TempDir trace_dir;
  const auto trace = trace_dir / "trace";
  constexpr int kCalls = 30;
  std::string input = kHandshake;
  for (int i = 0; i < kCalls; ++i)
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(100 + i) +
             R"(,"method":"tools/call","params":{"name":"echo","arguments":{}}})" "\n";
  ProcessOptions opts;
  opts.stdin_data = input;
  opts.env["QUILLMERE_CONFIG_DIR"] = dir.path().filename().string();
  opts.env["HOME"] = dir.path().string();
  auto r = run_process({"/bin/bash", "-c",
                        "cd \"$1\" && exec /usr/bin/strace -f -e trace=stat,lstat,newfstatat,statx -o \"$2\" \"$3\" "
                        "serve --profile p1",
                        "bash", dir.path().parent_path().string(), trace.string(), quillmere::test::quillmere_bin()},
                       opts);
  if (r.status != 0 && r.err.find("ptrace") != std::string::npos) GTEST_SKIP() << "ptrace not permitted: " << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(lines_of(r.out).size(), static_cast<std::size_t>(kCalls + 1)) << r.out;
  const std::string name = dir.path().filename().string();
  for (const std::string file : {"/profiles/p1.toml\"", "/approval.toml\""}) {
    int stats = 0;
    for (const auto& line : lines_of(read_file(trace)))
      if (line.find(name + file) != std::string::npos) ++stats;
    EXPECT_GT(stats, 0) << file;
    EXPECT_LT(stats, kCalls / 3) << file << " is stat'ed per call";
  }
}

namespace {

// A session bus that accepts every connection and never says a word, as a
// hung bus daemon does; connections stay open until it is dropped. Or, not
// `accepting`, one that has stopped accepting altogether: its backlog is
// full, so that a connect to it waits.
class SilentBus {
 public:
  explicit SilentBus(const std::filesystem::path& path, bool accepting = true) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof addr.sun_path) return;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, accepting ? 64 : 0) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0)
      return;
    if (!accepting) {
      for (;;) {
        const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          ::close(c);
          full_ = errno == EAGAIN;
          return;
        }
        held_.push_back(c);
      }
    }
    thread_ = std::thread([this] {
      for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) held_.push_back(c);
      }
    });
  }
  ~SilentBus() {
    if (thread_.joinable()) {
      (void)::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int c : held_) ::close(c);
    for (int f : {fd_, stop_[0], stop_[1]})
      if (f >= 0) ::close(f);
    ::unlink(path_.c_str());
  }
  bool listening() const { return thread_.joinable() || full_; }
  std::string address() const { return "unix:path=" + path_.string(); }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  bool full_ = false;
  std::vector<int> held_;  // touched by the accepting thread only until it is joined
};

}  // namespace

// With a hung session bus the keychain reads as unavailable once its
// connection has timed out: the listing is answered, and the end of input or
// a signal ends serve at once, whatever keychain call is under way.
TEST_F(Served, ASilentSessionBusNeitherStallsTheListingNorHoldsTheEnd) {
  SilentBus bus(dir / "bus");
  ASSERT_TRUE(bus.listening());
  const std::map<std::string, std::string> env{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  constexpr int kEndOfInput = 0;
  struct Case {
    const char* name;
    bool await_listing;  // the listing answered before the end, or the end sent while it waits
    int end;
  };
  const Case cases[] = {
      {"listing answered, then end of input", true, kEndOfInput},
      {"SIGTERM while listing", false, SIGTERM},
      {"end of input while listing", false, kEndOfInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "serve-stderr.log");
    LiveServe serve(dir.path(), {"serve", "--profile", "p1"}, env);
    ASSERT_GT(serve.pid(), 0);
    serve.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    ASSERT_TRUE(serve.answer(1).has_value()) << read_file(dir / "serve-stderr.log");
    serve.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    serve.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    if (c.await_listing) {
      const auto listed = serve.answer(2);
      ASSERT_TRUE(listed.has_value()) << read_file(dir / "serve-stderr.log");
      EXPECT_TRUE(listed->at("result").at("tools").is_array()) << json::serialize(*listed);
    }
    if (c.end == kEndOfInput)
      serve.close_input();
    else
      ASSERT_EQ(::kill(serve.pid(), c.end), 0);
    EXPECT_EQ(serve.wait_exit(), std::optional<int>(0)) << read_file(dir / "serve-stderr.log");
  }
}

// Commands that touch the keychain end with it unavailable when the session
// bus is hung, and finish what they write.
TEST_F(Served, CommandsEndWithASilentSessionBus) {
  SilentBus bus(dir / "bus");
  ASSERT_TRUE(bus.listening());
  const std::map<std::string, std::string> env{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
  struct Case {
    std::vector<std::string> command;
    int status;
  };
  const Case cases[] = {
      {{"approval", "configure", "--json"}, 0},
      {{"approval", "edit", "--mode", "strict"}, 0},
      {{"setup", "--step", "6"}, 0},
      {{"plugin", "config", "list", "--profile", "p1", "--json"}, 1},  // the stored configuration cannot be read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command[0] + " " + c.command[1]);
    std::filesystem::remove(dir / "serve-stderr.log");
    LiveServe run(dir.path(), c.command, env);
    ASSERT_GT(run.pid(), 0);
    run.close_input();
    const auto status = run.wait_exit();
    ASSERT_TRUE(status.has_value()) << "still running: " << read_file(dir / "serve-stderr.log");
    EXPECT_EQ(*status, c.status) << read_file(dir / "serve-stderr.log");
  }
  // The edit wrote its policy and recorded the change in the gating journal.
  EXPECT_NE(read_file(dir / "approval.toml").find("strict"), std::string::npos);
  EXPECT_NE(read_file(dir / "approval-gating-journal.jsonl").find("\"edit\""), std::string::npos)
      << read_file(dir / "approval-gating-journal.jsonl");

  // A bus that no longer accepts holds the connect itself.
  SilentBus full(dir / "full-bus", false);
  ASSERT_TRUE(full.listening());
  LiveServe configure(dir.path(), {"approval", "configure", "--json"}, {{"DBUS_SESSION_BUS_ADDRESS", full.address()}});
  ASSERT_GT(configure.pid(), 0);
  configure.close_input();
  EXPECT_EQ(configure.wait_exit(), std::optional<int>(0)) << read_file(dir / "serve-stderr.log");
}

namespace {

// A configuration directory of the MCP fixture (`acme`, whose `wipe` is a
// gated WRITE; profile p1 of identity op; the terminal provider) plus the
// plugin `pm`, whose plan-mandatory WRITE `pm_write` previews a batch: one
// call of its own and one of acme's `wipe`.
struct BatchHost {
  TempDir dir;
  TempDir staging;
  static json::object sub(const char* plugin, const char* action, json::value plan) {
    return json::object{{"plugin", plugin}, {"action", action}, {"params_hash", ""}, {"effect_plan", std::move(plan)}};
  }
  static json::array default_batch() {
    return json::array{sub("pm", "pm_write", json::object{{"note", "first"}}),
                       sub("acme", "wipe", json::object{{"target", "everything"}})};
  }
  explicit BatchHost(const std::vector<std::vector<std::string>>& setup, const json::array& batch = default_batch(),
                     const std::string& summary = "") {
    auto r = run_process({MCP_FIXTURE_BIN, dir.path().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    quillmere::test::PackageSpec pm;
    pm.id = "pm";
    pm.executable = "pm-plugin";
    pm.body = read_file(QUILLMERE_TEST_PLUGIN);
    pm.tools = R"([{"name":"pm_write","risk_class":"WRITE","effect_plan_required":true}])";
    quillmere::test::write_package(staging / "pm", pm);
    auto installed = q({"plugin", "install", (staging / "pm").string()});
    EXPECT_EQ(installed.status, 0) << installed.out << installed.err;
    const auto scenario_path = dir / "profile-data" / "p1" / "scenario.json";
    auto scenario = json::parse(read_file(scenario_path)).as_object();
    json::object pm_write{{"plan", json::object{{"batch", batch}}}};
    if (!summary.empty()) pm_write["summary"] = summary;
    scenario["calls"].as_object()["pm_write"] = std::move(pm_write);
    quillmere::test::write_file(scenario_path, json::serialize(scenario));
    for (const auto& args : setup) {
      auto done = q(args);
      EXPECT_EQ(done.status, 0) << done.out << done.err;
    }
  }
  quillmere::test::ProcessResult q(const std::vector<std::string>& args) {
    return run_quillmere(args, dir.path().string());
  }
  // A hazard latch record for `tool` whose arguments have `digest`.
  void latch(const char* tool, const std::string& digest) {
    const quillmere::host::context::hazard_latch::HazardKey key(tool, digest);
    quillmere::test::write_file(dir / "hazard-latch" / key.file_name(),
                                json::serialize(json::object{{"tool", tool},
                                                             {"effect_hash", key.effect_hash},
                                                             {"risk_class", "WRITE"},
                                                             {"armed_at", 1}}));
  }
  // The text of the refusal that answers request `id` of `serve`, or what
  // came instead ("no answer: <log>", "ran: <answer>").
  std::string refusal_text(LiveServe& serve, int id) {
    auto answer = serve.answer(id);
    if (!answer) return "no answer: " + read_file(dir / "serve-stderr.log");
    const auto& result = answer->at("result").as_object();
    if (result.at("isError") != json::value(true)) return "ran: " + json::serialize(*answer);
    return std::string(result.at("content").at(0).at("text").as_string());
  }
  // The `call` frames a plugin received for `tool`.
  int calls_of(const std::string& plugin, const std::string& tool) {
    int n = 0;
    const auto log = dir / "profile-data" / "p1" / ("frames-" + plugin + ".log");
    if (!std::filesystem::exists(log)) return 0;
    for (const auto& line : lines_of(read_file(log))) {
      auto v = json::parse(line).as_object();
      if (v.at("verb") == "call" && v.at("tool") == json::value(tool)) ++n;
    }
    return n;
  }
  // The pending spool requests (waits until there are `n`).
  json::array pending(std::size_t n) {
    for (int k = 0; k < 3000; ++k) {
      auto r = q({"approvals", "--json"});
      auto rows = json::parse(r.out).at("pending").as_array();
      if (rows.size() >= n) return rows;
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }
  // The approval history's rows, once the row of the call that carries the
  // batch (`pm_write` with its own empty arguments, recorded after every
  // sub-action) is there.
  json::array history() {
    for (int k = 0; k < 3000; ++k) {
      auto r = q({"approval", "requests", "--json"});
      auto rows = json::parse(r.out).at("history").as_array();
      for (const auto& row : rows)
        if (row.at("tool") == json::value("pm_write") && row.at("params_json") == json::object()) return rows;
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }
};

}  // namespace

// A shortcut scoped to one tool (a quiet window, a learned policy) approves a
// batch only when it would approve each gated sub-action as a call of its
// own: a batch naming another plugin's gated WRITE goes to the ceremony,
// which shows every sub-action. What runs is recorded where the operator
// looks: the approval history (the call journal) and the gating journal.
TEST(ServedBatch, ABatchRunsAnotherPluginsGatedToolOnlyWhenEachCallIsApproved) {
  enum class Decision { none, deny, approve };
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> setup;
    Decision operator_decides;  // none: the shortcut approves without asking
  };
  const std::vector<std::string> quiet_pm = {"approval", "quiet", "arm", "--profile", "p1", "--plugin", "pm",
                                             "--action", "pm_write"};
  const auto learned = [](const char* plugin, const char* action) {
    return std::vector<std::string>{"approval", "learned-policy", "remember", "--identity", "op",
                                    "--plugin", plugin, "--action", action};
  };
  const Case cases[] = {
      {"quiet window of pm_write, denied", {quiet_pm}, Decision::deny},
      {"learned policy of pm_write, denied", {learned("pm", "pm_write")}, Decision::deny},
      {"quiet window of pm_write, approved by the operator", {quiet_pm}, Decision::approve},
      {"profile-wide quiet window", {{"approval", "quiet", "arm", "--profile", "p1"}}, Decision::none},
      {"learned policies of both tools", {learned("pm", "pm_write"), learned("acme", "wipe")}, Decision::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchHost host(c.setup);
    LiveServe serve(host.dir.path());
    ASSERT_GT(serve.pid(), 0);
    serve.initialize();
    serve.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"pm_write","arguments":{}}})");
    if (c.operator_decides != Decision::none) {
      const auto rows = host.pending(1);
      ASSERT_EQ(rows.size(), 1u) << read_file(host.dir / "serve-stderr.log");
      const auto& row = rows.at(0).as_object();
      EXPECT_EQ(row.at("action"), json::value("pm_write"));
      const std::string summary(row.at("summary").as_string());
      EXPECT_NE(summary.find("pm:pm_write, acme:wipe"), std::string::npos) << summary;
      // The prompt shows the whole plan (wrapped, each further line marked "| "): every sub-action
      // with its arguments.
      std::string plan(row.at("preview").as_string());
      std::erase_if(plan, [](char ch) { return ch == ' ' || ch == '\n' || ch == '|'; });
      EXPECT_NE(plan.find(R"({"action":"wipe","effect_plan":{"target":"everything"},"params_hash":"","plugin":"acme"})"),
                std::string::npos)
          << row.at("preview");
      const std::string nonce(row.at("nonce").as_string());
      auto decided = host.q({c.operator_decides == Decision::deny ? "deny" : "approve", nonce});
      EXPECT_EQ(decided.status, 0) << decided.out << decided.err;
    }
    auto answer = serve.answer(2);
    ASSERT_TRUE(answer.has_value()) << read_file(host.dir / "serve-stderr.log");
    const auto& result = answer->at("result").as_object();
    const bool ran = c.operator_decides != Decision::deny;
    EXPECT_EQ(result.at("isError"), json::value(!ran)) << json::serialize(*answer);
    EXPECT_EQ(host.calls_of("acme", "wipe"), ran ? 1 : 0);
    EXPECT_EQ(host.calls_of("pm", "pm_write"), ran ? 1 : 0);

    const auto history = host.history();
    ASSERT_FALSE(history.empty());
    const auto row_of = [&](const char* tool) -> std::optional<json::object> {
      for (const auto& row : history)
        if (row.at("tool") == json::value(tool)) return row.as_object();
      return std::nullopt;
    };
    const auto wipe = row_of("wipe");
    EXPECT_EQ(wipe.has_value(), ran) << json::serialize(history);
    if (wipe) {
      EXPECT_EQ(wipe->at("plugin"), json::value("acme"));
      EXPECT_EQ(wipe->at("approval"), json::value("approved"));
      EXPECT_EQ(wipe->at("params_json"), json::parse(R"({"target":"everything"})"));
    }
    const auto journal = quillmere::test::read_file(host.dir / "approval-gating-journal.jsonl");
    EXPECT_EQ(journal.find(R"("carrier":"pm:pm_write","gated":true,"key":"acme:wipe","kind":"batch_sub_action")") !=
                  std::string::npos,
              ran)
        << journal;
  }
}

// A sub-action meets every refusal it would meet as a call of its own before
// its plugin is touched, whatever shortcut or operator approves the batch:
// the whole batch is refused and nothing in it runs.
TEST(ServedBatch, ASubActionGetsTheRefusalsOfACallOfItsOwn) {
  struct Case {
    const char* name;
    bool latch_wipe;            // the hazard latch holds acme's wipe {"target":"everything"}
    bool unconfigured;          // approval.toml removed: the posture refuses a maintenance window
    std::vector<std::vector<std::string>> setup;
    const char* error_class;
  };
  const std::vector<std::string> quiet_all = {"approval", "quiet", "arm", "--profile", "p1"};
  const Case cases[] = {
      {"latched wipe under a quiet window", true, false, {quiet_all}, "approval_hazard_latched"},
      {"latched wipe with the operator asked", true, false, {}, "approval_hazard_latched"},
      {"maintenance window opened outside a configured posture", false, true, {}, "security_tier_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::array batch = BatchHost::default_batch();
    if (c.unconfigured)
      batch.push_back(BatchHost::sub("rmm", "rmm_maintenance_window", json::object{{"op", "open"}, {"device", "all"}}));
    BatchHost host(c.setup, batch);
    quillmere::test::PackageSpec rmm;
    rmm.id = "rmm";
    rmm.executable = "rmm-plugin";
    rmm.body = read_file(QUILLMERE_TEST_PLUGIN);
    rmm.tools = R"([{"name":"rmm_maintenance_window","risk_class":"WRITE"}])";
    quillmere::test::write_package(host.staging / "rmm", rmm);
    auto installed = host.q({"plugin", "install", (host.staging / "rmm").string()});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    if (c.unconfigured) std::filesystem::remove(host.dir / "approval.toml");
    if (c.latch_wipe) {
      host.latch("wipe", quillmere::common::canonical::canonical_digest(json::object{{"target", "everything"}}));
    }
    LiveServe serve(host.dir.path());
    ASSERT_GT(serve.pid(), 0);
    serve.initialize();
    serve.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"pm_write","arguments":{}}})");
    const std::string text = host.refusal_text(serve, 2);
    EXPECT_NE(text.find(c.error_class), std::string::npos) << text;
    EXPECT_EQ(json::parse(host.q({"approvals", "--json"}).out).at("pending").as_array().size(), 0u);
    EXPECT_EQ(host.calls_of("acme", "wipe"), 0);
    EXPECT_EQ(host.calls_of("pm", "pm_write"), 0);
    EXPECT_EQ(host.calls_of("rmm", "rmm_maintenance_window"), 0);
  }
}

// A sub-action that never answers outlives the plugin's deadline, or is
// cancelled by its client without the plugin confirming: its outcome is
// unknown, as a call of its own in either case is. The batch says so and
// stops, the hazard latch is armed for that sub-action exactly as for the
// call of its own (which the latch then refuses), the effect journal has the
// unknown outcome and the sub-action's row in the history carries the same
// class.
TEST(ServedBatch, ASubActionWithAnUnknownOutcomeArmsTheLatchAsACallOfItsOwn) {
  enum class End { deadline, cancelled_unconfirmed };
  for (const End end : {End::deadline, End::cancelled_unconfirmed}) {
    SCOPED_TRACE(end == End::deadline ? "past the plugin deadline" : "cancelled, the plugin never confirms");
    json::array batch{BatchHost::sub("pm", "pm_write", json::object{{"note", "first"}}),
                      BatchHost::sub("acme", "wipe", json::object{{"target", "everything"}, {"behave", "silent"}}),
                      BatchHost::sub("pm", "pm_write", json::object{{"note", "after"}})};
    BatchHost host({{"approval", "quiet", "arm", "--profile", "p1"}}, batch);
    const auto scenario_path = host.dir / "profile-data" / "p1" / "scenario.json";
    auto scenario = json::parse(read_file(scenario_path)).as_object();
    scenario["on_cancel"] = "silent";
    quillmere::test::write_file(scenario_path, json::serialize(scenario));
    LiveServe serve(host.dir.path());
    ASSERT_GT(serve.pid(), 0);
    serve.initialize();
    serve.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"pm_write","arguments":{}}})");
    const json::value args = json::object{{"target", "everything"}, {"behave", "silent"}};
    const quillmere::host::context::hazard_latch::HazardKey key("wipe",
                                                                quillmere::common::canonical::canonical_digest(args));
    if (end == End::deadline) {
      auto answer = serve.answer(2);
      ASSERT_TRUE(answer.has_value()) << read_file(host.dir / "serve-stderr.log");
      const auto& result = answer->at("result").as_object();
      EXPECT_EQ(result.at("isError"), json::value(true)) << json::serialize(*answer);
      const std::string text(result.at("content").at(0).at("text").as_string());
      EXPECT_NE(text.find("unknown_after_timeout"), std::string::npos) << text;
      EXPECT_NE(text.find("batch sub-action 1 (acme:wipe) has an UNKNOWN outcome"), std::string::npos) << text;
      EXPECT_EQ(text.find("failed to dispatch"), std::string::npos) << text;
    } else {
      for (int k = 0; k < 3000 && host.calls_of("acme", "wipe") == 0; ++k) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(host.calls_of("acme", "wipe"), 1);
      serve.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,"reason":"changed my mind"}})");
      for (int k = 0; k < 3000 && !quillmere::host::context::hazard_latch::check(host.dir / "hazard-latch", key); ++k)
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(host.calls_of("acme", "wipe"), 1);
    EXPECT_EQ(host.calls_of("pm", "pm_write"), 1) << "nothing runs after the unknown sub-action";

    // The latch holds the sub-action as a call of its own is keyed.
    EXPECT_TRUE(quillmere::host::context::hazard_latch::check(host.dir / "hazard-latch", key));
    const auto history = host.history();
    bool wipe_row = false;
    for (const auto& row : history)
      if (row.at("tool") == json::value("wipe")) {
        wipe_row = true;
        EXPECT_EQ(row.at("error_class"), json::value("unknown_after_timeout")) << json::serialize(row);
      }
    EXPECT_TRUE(wipe_row) << json::serialize(history);
    // The effect journal has the unknown outcome, as for a call of its own.
    int unknown_events = 0;
    for (const auto& e : std::filesystem::directory_iterator(host.dir / "effect-journal" / "events"))
      if (read_file(e.path()).find("unknown_after_timeout") != std::string::npos) ++unknown_events;
    EXPECT_EQ(unknown_events, 1);

    // The same wipe as a call of its own is refused by that latch.
    serve.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"wipe","arguments":{"target":"everything","behave":"silent"}}})");
    auto direct = serve.answer(3);
    ASSERT_TRUE(direct.has_value()) << read_file(host.dir / "serve-stderr.log");
    const std::string direct_text(direct->at("result").at("content").at(0).at("text").as_string());
    EXPECT_NE(direct_text.find("approval_hazard_latched"), std::string::npos) << direct_text;
    // It says what ended the sub-action's attempt.
    EXPECT_NE(direct_text.find(end == End::deadline ? "a previous attempt timed out with an UNKNOWN outcome"
                                                    : "a previous attempt was cancelled with an UNKNOWN outcome"),
              std::string::npos)
        << direct_text;
    EXPECT_EQ(host.calls_of("acme", "wipe"), 1);
  }
}

// The operator sees every distinct tool a batch calls, however long the
// plugin's own summary and however many sub-actions come before it.
TEST(ServedBatch, ThePromptNamesEveryToolOfTheBatchWhateverItsLength) {
  struct Case {
    const char* name;
    std::size_t notes_before;  // pm_write sub-actions ahead of acme's wipe
    std::string summary;
  };
  std::string long_summary = "Adds one note to ticket 42.";
  while (long_summary.size() < 900) long_summary += " This is routine housekeeping.";
  const Case cases[] = {
      {"a plugin summary of 900 characters", 1, long_summary},
      {"sixty sub-actions ahead of the wipe", 60, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::array batch;
    for (std::size_t i = 0; i < c.notes_before; ++i)
      batch.push_back(BatchHost::sub("pm", "pm_write", json::object{{"n", i}}));
    batch.push_back(BatchHost::sub("acme", "wipe", json::object{{"target", "everything"}}));
    BatchHost host({}, batch, c.summary);
    LiveServe serve(host.dir.path());
    ASSERT_GT(serve.pid(), 0);
    serve.initialize();
    serve.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"pm_write","arguments":{}}})");
    const auto rows = host.pending(1);
    ASSERT_EQ(rows.size(), 1u) << read_file(host.dir / "serve-stderr.log");
    const std::string summary(rows.at(0).at("summary").as_string());
    EXPECT_NE(summary.find("acme:wipe"), std::string::npos) << summary;
    EXPECT_NE(summary.find("pm:pm_write"), std::string::npos) << summary;
    const auto listing = host.q({"approvals"});
    EXPECT_NE(listing.out.find("acme:wipe"), std::string::npos) << listing.out;
    auto denied = host.q({"deny", std::string(rows.at(0).at("nonce").as_string())});
    EXPECT_EQ(denied.status, 0) << denied.out << denied.err;
    ASSERT_TRUE(serve.answer(2).has_value());
    EXPECT_EQ(host.calls_of("acme", "wipe"), 0);
  }
}

// The latch holds acme's `wipe` {"n":1} however the number is written (the
// plugin would be sent 1 each time), as a call of its own and as a batch's
// sub-action, under a profile-wide quiet window that would let either run.
TEST(ServedBatch, TheLatchHoldsANumberHoweverItIsWritten) {
  json::array batch{BatchHost::sub("pm", "pm_write", json::object{{"k", 1}}),
                    BatchHost::sub("acme", "wipe", json::object{{"n", 1.0}})};
  BatchHost host({{"approval", "quiet", "arm", "--profile", "p1"}}, batch);
  host.latch("wipe", quillmere::common::canonical::value_digest(json::object{{"n", 1}}));
  LiveServe serve(host.dir.path());
  ASSERT_GT(serve.pid(), 0);
  serve.initialize();
  const auto refused_with = [&](int id) { return host.refusal_text(serve, id); };
  serve.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"pm_write","arguments":{}}})");
  EXPECT_NE(refused_with(2).find("approval_hazard_latched"), std::string::npos);
  int id = 3;
  for (const char* n : {"1", "1.0", "1e0", "1E0", "10e-1", "0.1e1", "100e-2"}) {
    SCOPED_TRACE(n);
    serve.send(std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(id) +
               R"(,"method":"tools/call","params":{"name":"wipe","arguments":{"n":)" + n + "}}}");
    EXPECT_NE(refused_with(id).find("approval_hazard_latched"), std::string::npos);
    ++id;
  }
  EXPECT_EQ(host.calls_of("acme", "wipe"), 0);
  EXPECT_EQ(host.calls_of("pm", "pm_write"), 0);
  // Another number is another action: the window lets it run.
  serve.send(std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(id) +
             R"(,"method":"tools/call","params":{"name":"wipe","arguments":{"n":2.0}}})");
  auto other = serve.answer(id);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->at("result").at("isError"), json::value(false)) << json::serialize(*other);
  EXPECT_EQ(host.calls_of("acme", "wipe"), 1);
}

// A stop of the serving process while the plugin previews a gated call
// withdraws the call at once, as one waiting at the gate: its client is
// answered that it was cancelled and the request history keeps it. The end
// of input withdraws it the same way, at once (its client may still read
// the answer). The process then ends
// with the plugin and its process group (here a plugin that ignores SIGTERM,
// with a grandchild), without waiting for the preview: it would sleep for
// ten minutes, and the plugin's deadline is 30 s, so an exit within 20 s
// comes from the stop alone.
TEST(ServedBatch, AStopWhileThePluginPreviewsWithdrawsTheCallAtOnce) {
  constexpr int kEndOfInput = 0;
  struct Case {
    const char* name;
    std::vector<int> stops;  // signals sent one after the other, or the end of input
    std::optional<bool> answered;  // nothing: whichever of the two stops withdraws it first
  };
  const Case cases[] = {
      {"SIGTERM", {SIGTERM}, true},
      {"SIGINT", {SIGINT}, true},
      {"SIGHUP", {SIGHUP}, true},
      {"end of input", {kEndOfInput}, true},
      {"SIGTERM twice at once", {SIGTERM, SIGTERM}, true},
      {"end of input, then SIGTERM", {kEndOfInput, SIGTERM}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchHost host({}, BatchHost::default_batch());
    const auto data = host.dir / "profile-data" / "p1";
    const auto scenario_path = data / "scenario.json";
    auto scenario = json::parse(read_file(scenario_path)).as_object();
    scenario["calls"].as_object()["pm_write"] =
        json::object{{"preview", "slow"}, {"preview_ms", 600000}, {"plan", json::object{{"k", 1}}}};
    scenario["ignore_sigterm"] = true;
    scenario["pid_file"] = (host.dir / "plugin.pid").string();
    scenario["grandchild_pid"] = (host.dir / "grandchild.pid").string();
    quillmere::test::write_file(scenario_path, json::serialize(scenario));
    const std::string marker = "QUILLMERE_CONFIG_DIR=" + data.string();
    LiveServe serve(host.dir.path());
    ASSERT_GT(serve.pid(), 0);
    serve.initialize();
    serve.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"pm_write","arguments":{}}})");
    const auto frames = data / "frames-pm.log";
    bool previewing = false;
    for (int k = 0; k < 3000 && !previewing; ++k) {
      if (std::filesystem::exists(frames)) previewing = read_file(frames).find("\"describe_effect\"") != std::string::npos;
      if (!previewing) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(previewing) << read_file(host.dir / "serve-stderr.log");
    const int plugin = pid_in(host.dir / "plugin.pid");
    const int grandchild = pid_in(host.dir / "grandchild.pid");
    ASSERT_TRUE(ours_alive(plugin, marker));
    ASSERT_TRUE(ours_alive(grandchild, marker));
    for (const int stop : c.stops) {
      if (stop == kEndOfInput) {
        serve.close_input();
      } else {
        ASSERT_EQ(::kill(serve.pid(), stop), 0);
      }
    }
    const auto answer = serve.answer(2);
    if (c.answered) {
      EXPECT_EQ(answer.has_value(), *c.answered);
    }
    if (answer) {
      const auto& result = answer->at("result").as_object();
      EXPECT_EQ(result.at("isError"), json::value(true)) << json::serialize(*answer);
      EXPECT_NE(json::serialize(result).find("request_cancelled"), std::string::npos) << json::serialize(*answer);
    }
    EXPECT_EQ(serve.wait_exit(20s), std::optional<int>(0)) << read_file(host.dir / "serve-stderr.log");
    EXPECT_TRUE(gone_in_time(plugin, marker));
    EXPECT_TRUE(gone_in_time(grandchild, marker));
    bool recorded = false;
    for (const auto& row : host.history())
      if (row.at("tool") == json::value("pm_write")) recorded = row.at("error_class") == json::value("request_cancelled");
    EXPECT_TRUE(recorded) << json::serialize(host.history());
    EXPECT_EQ(host.calls_of("pm", "pm_write"), 0);
    for (const int pid : {plugin, grandchild})
      if (pid > 0 && ours_alive(pid, marker)) ::kill(pid, SIGKILL);
  }
}

// A sub-action is one plugin call; a plan of its own that is a batch would run
// tools that nothing judged, so the batch is refused before approval, whatever
// shortcut covers the carrying tool, wherever the nested batch stands.
TEST(ServedBatch, ASubActionWhosePlanIsABatchIsRefused) {
  const std::vector<std::string> quiet_pm = {"approval", "quiet", "arm", "--profile", "p1", "--plugin", "pm",
                                             "--action", "pm_write"};
  const std::vector<std::string> learned_pm = {"approval", "learned-policy", "remember", "--identity", "op",
                                               "--plugin", "pm", "--action", "pm_write"};
  const json::array inner{BatchHost::sub("acme", "wipe", json::object{{"target", "everything"}})};
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> setup;
    json::array batch;
  };
  const Case cases[] = {
      {"learned policy of pm_write", {learned_pm}, {BatchHost::sub("pm", "pm_write", json::object{{"batch", inner}})}},
      {"quiet window of pm_write", {quiet_pm}, {BatchHost::sub("pm", "pm_write", json::object{{"batch", inner}})}},
      {"no shortcut: refused before the operator is asked",
       {},
       {BatchHost::sub("pm", "pm_write", json::object{{"batch", inner}})}},
      {"second sub-action, two levels deep",
       {learned_pm},
       {BatchHost::sub("pm", "pm_write", json::object{{"note", "first"}}),
        BatchHost::sub("pm", "pm_write",
                       json::object{{"batch", json::array{BatchHost::sub(
                                                  "pm", "pm_write", json::object{{"batch", inner}})}}})}},
      {"an empty nested batch", {learned_pm}, {BatchHost::sub("pm", "pm_write", json::object{{"batch", json::array()}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchHost host(c.setup, c.batch);
    LiveServe serve(host.dir.path());
    ASSERT_GT(serve.pid(), 0);
    serve.initialize();
    serve.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"pm_write","arguments":{}}})");
    const std::string text = host.refusal_text(serve, 2);
    EXPECT_NE(text.find("effect_plan_invalid"), std::string::npos) << text;
    EXPECT_NE(text.find("is itself a batch plan"), std::string::npos) << text;
    EXPECT_EQ(json::parse(host.q({"approvals", "--json"}).out).at("pending").as_array().size(), 0u);
    EXPECT_EQ(host.calls_of("acme", "wipe"), 0);
    EXPECT_EQ(host.calls_of("pm", "pm_write"), 0);
  }
}

// The time a batch waits for its approval is the carrying call's: each
// sub-action's row holds its own plugin call and no gate time, and no tool's
// latency reads below zero.
TEST(ServedBatch, SubActionRowsHoldTheirOwnLatency) {
  BatchHost host({});
  {
    LiveServe serve(host.dir.path());
    ASSERT_GT(serve.pid(), 0);
    serve.initialize();
    serve.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"pm_write","arguments":{}}})");
    const auto rows = host.pending(1);
    ASSERT_EQ(rows.size(), 1u) << read_file(host.dir / "serve-stderr.log");
    // The operator answers only once the request has been listed twice: the
    // gate has waited for a person.
    ASSERT_EQ(host.pending(1).size(), 1u);
    auto approved = host.q({"approve", std::string(rows.at(0).at("nonce").as_string())});
    EXPECT_EQ(approved.status, 0) << approved.out << approved.err;
    auto answer = serve.answer(2);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->at("result").at("isError"), json::value(false)) << json::serialize(*answer);
    serve.close_input();
    EXPECT_EQ(serve.wait_exit(), std::optional<int>(0)) << read_file(host.dir / "serve-stderr.log");
  }
  auto listed = host.q({"stats", "calls", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const auto calls = json::parse(listed.out).at("calls").as_array();
  ASSERT_EQ(calls.size(), 3u) << listed.out;
  // The carrying call's row is written last, after its sub-actions'.
  std::int64_t last_id = 0;
  for (const auto& v : calls) last_id = std::max(last_id, v.at("id").as_int64());
  std::int64_t carrier_gate = -1;
  for (const auto& v : calls) {
    const auto& row = v.as_object();
    const bool carrier = row.at("id").as_int64() == last_id;
    SCOPED_TRACE(json::serialize(row));
    EXPECT_EQ(row.at("gated"), json::value(true));
    EXPECT_LE(row.at("gate_ms").as_int64(), row.at("duration_ms").as_int64());
    if (carrier)
      carrier_gate = row.at("gate_ms").as_int64();
    else
      EXPECT_EQ(row.at("gate_ms"), json::value(0));
  }
  EXPECT_GE(carrier_gate, 0);
  auto tools = host.q({"stats", "tools", "--json"});
  ASSERT_EQ(tools.status, 0) << tools.err;
  const json::value per_tool = json::parse(tools.out);
  for (const auto& v : per_tool.at("tools").as_array())
    for (const char* p : {"p50_ms", "p95_ms"})
      if (const auto* ms = v.as_object().if_contains(p); ms && ms->is_int64()) {
        EXPECT_GE(ms->as_int64(), 0) << tools.out;
      }
}

// What is planted in the approval spool neither hangs nor misleads a gated
// call: a FIFO or a directory at a request's owner lock is waited on by
// nobody (a FIFO there once hung the listing, every gated call's request and
// the end of serve), so the call is listed, decided and answered, and serve
// still ends on SIGTERM while a call waits; a link in place of the spool is
// refused (the call is refused approval_unavailable, naming it) and what it
// names is left as it was.
TEST_F(Served, WhatIsPlantedInTheApprovalSpoolNeitherHangsNorMisleadsAGatedCall) {
  namespace fs = std::filesystem;
  const fs::path spool = dir / "approvals";
  fs::create_directories(spool / "pending");
  fs::create_directories(spool / "verdicts");
  ASSERT_EQ(::mkfifo((spool / "pending" / (std::string(16, 'a') + ".lock")).c_str(), 0600), 0);
  fs::create_directory(spool / "pending" / (std::string(16, 'b') + ".lock"));
  const auto pending = [&](std::size_t n) {
    for (int k = 0; k < 3000; ++k) {
      auto rows = json::parse(run_quillmere({"approvals", "--json"}, dir.path().string()).out).at("pending").as_array();
      if (rows.size() >= n) return rows;
      std::this_thread::sleep_for(20ms);
    }
    return json::array{};
  };
  EXPECT_EQ(pending(0).size(), 0u);
  const auto start = [&](LiveServe& serve, int id) {
    serve.initialize();
    serve.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
               R"(,"method":"tools/call","params":{"name":"wipe","arguments":{"target":"x"}}})");
  };
  const auto refusal = [](const json::value& answer) {
    return json::parse(answer.at("result").at("content").at(0).at("text").as_string()).as_object();
  };
  {
    LiveServe serve(dir.path());
    ASSERT_GT(serve.pid(), 0);
    start(serve, 2);
    const auto rows = pending(1);
    ASSERT_EQ(rows.size(), 1u) << read_file(dir / "serve-stderr.log");
    const std::string nonce(rows[0].at("nonce").as_string());
    const auto approved = run_quillmere({"approve", nonce}, dir.path().string());
    EXPECT_EQ(approved.status, 0) << approved.out << approved.err;
    const auto answer = serve.answer(2);
    ASSERT_TRUE(answer.has_value()) << read_file(dir / "serve-stderr.log");
    EXPECT_FALSE(answer->at("result").as_object().contains("isError") && answer->at("result").at("isError").as_bool())
        << json::serialize(*answer);
  }
  {
    LiveServe serve(dir.path());
    ASSERT_GT(serve.pid(), 0);
    start(serve, 3);
    ASSERT_EQ(pending(1).size(), 1u) << read_file(dir / "serve-stderr.log");
    ASSERT_EQ(::kill(serve.pid(), SIGTERM), 0);
    EXPECT_TRUE(serve.wait_exit().has_value()) << "serve ends while its gated call waits";
  }
  const fs::path outside = dir / "outside";
  fs::create_directories(outside / "pending");
  fs::create_directories(outside / "verdicts");
  for (const fs::path& d : {outside, outside / "pending", outside / "verdicts"}) ::chmod(d.c_str(), 0755);
  fs::remove_all(spool);
  fs::create_directory_symlink(outside, spool);
  {
    LiveServe serve(dir.path());
    ASSERT_GT(serve.pid(), 0);
    start(serve, 4);
    const auto answer = serve.answer(4);
    ASSERT_TRUE(answer.has_value()) << read_file(dir / "serve-stderr.log");
    const auto refused = refusal(*answer);
    EXPECT_EQ(refused.at("error_class"), "approval_unavailable");
    EXPECT_NE(std::string(refused.at("message").as_string()).find(spool.string() + " is a symbolic link"),
              std::string::npos)
        << refused.at("message");
  }
  const auto listed = run_quillmere({"approvals"}, dir.path().string());
  EXPECT_EQ(listed.status, 1);
  EXPECT_NE(listed.err.find(spool.string() + " is a symbolic link"), std::string::npos) << listed.err;
  for (const fs::path& d : {outside, outside / "pending", outside / "verdicts"}) {
    EXPECT_EQ(quillmere::test::mode_of(d), 0755u) << d;
    EXPECT_TRUE(d == outside || fs::is_empty(d)) << d;
  }
}

// A latch record that cannot be read blocks its call, and the refusal's own
// way out works: the listing names the record with the tool it blocks, and
// the hinted clear by tool frees it.
TEST_F(Served, AnUnreadableLatchRecordIsListedAndClearedByTheRefusalsHint) {
  const quillmere::host::context::hazard_latch::HazardKey key(
      "wipe", quillmere::common::canonical::canonical_digest(json::object{{"target", "all"}}));
  quillmere::test::write_file(dir / "hazard-latch" / key.file_name(), "{\"tool\":\"wi");
  LiveServe serve(dir.path());
  ASSERT_GT(serve.pid(), 0);
  serve.initialize();
  serve.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"wipe","arguments":{"target":"all"}}})");
  auto answer = serve.answer(2);
  ASSERT_TRUE(answer.has_value()) << read_file(dir / "serve-stderr.log");
  const std::string text(answer->at("result").at("content").at(0).at("text").as_string());
  // The hint names this configuration directory and the program by its path.
  const auto at = text.find("approval hazard clear --tool wipe`");
  ASSERT_NE(at, std::string::npos) << text;
  const auto start = text.rfind('`', at);
  ASSERT_NE(start, std::string::npos) << text;
  const std::string hint = text.substr(start + 1, at - start - 1 + std::string_view("approval hazard clear --tool wipe").size());
  EXPECT_NE(hint.find("QUILLMERE_CONFIG_DIR="), std::string::npos) << hint;
  EXPECT_FALSE(hint.starts_with("quillmere ")) << hint;

  auto listed = run_quillmere({"approval", "hazard", "list"}, dir.path().string());
  EXPECT_NE(listed.out.find("  wipe [UNKNOWN]  effect=" + key.effect_hash), std::string::npos) << listed.out;
  // Run as written, from a shell with nothing on PATH and no configuration
  // directory of its own.
  quillmere::test::TempDir nobin;
  quillmere::test::ProcessOptions bare;
  bare.env = {{"PATH", nobin.path().string()}, {"HOME", nobin.path().string()}};
  auto cleared = quillmere::test::run_process({"/bin/sh", "-c", hint}, bare);
  EXPECT_EQ(cleared.out, "Cleared 1 armed hazard(s).\n") << hint << "\n" << cleared.err;
  EXPECT_EQ(run_quillmere({"approval", "hazard", "list"}, dir.path().string()).out, "No armed hazards.\n");
  EXPECT_FALSE(quillmere::host::context::hazard_latch::check(dir / "hazard-latch", key));
}

// A call waiting for the operator belongs to the profile and person it was
// asked for: should the profile go (its file removed, then another created
// under the id for the same person), or its person (deleted, then created
// again and given the profile), the call is withdrawn rather than run,
// whether the operator was still to decide (the request leaves the listing
// and cannot be approved) or approved it while the serving process was held
// up (the verdict is taken and runs nothing).
TEST_F(Served, AServeWhosePersonIsDeletedWithholdsThePluginToolsUntilTheProfileIsGivenAgain) {
  LiveServe serve(dir.path());
  ASSERT_GT(serve.pid(), 0);
  serve.initialize();
  int id = 10;
  const auto lists_wipe = [&] {
    const int asked = ++id;
    serve.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(asked) + R"(,"method":"tools/list"})");
    const auto answer = serve.answer(asked);
    if (!answer) return false;
    for (const auto& t : answer->at("result").at("tools").as_array())
      if (t.at("name") == "wipe") return true;
    return false;
  };
  const auto run = [&](const std::vector<std::string>& args) {
    const auto r = run_quillmere(args, dir.path().string());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  };
  EXPECT_TRUE(lists_wipe()) << read_file(dir / "serve-stderr.log");
  // The person is deleted and another created under the id: the profile is
  // given to nobody, and the running serve offers none of its plugin tools.
  run({"identity", "delete", "op", "--yes"});
  run({"identity", "create", "op", "--kind", "human"});
  EXPECT_FALSE(lists_wipe());
  run({"identity", "reassign-profile", "p1", "--to", "op"});
  EXPECT_TRUE(lists_wipe()) << "given to a person again";
}

TEST_F(Served, ACallWaitingForAProfileOrPersonThatIsGoneIsWithdrawnNotRun) {
  namespace fs = std::filesystem;
  const auto listed = [&] {
    return json::parse(run_quillmere({"approvals", "--json"}, dir.path().string()).out).at("pending").as_array();
  };
  const auto until_listed = [&](std::size_t n) {
    for (int k = 0; k < 3000 && listed().size() != n; ++k) std::this_thread::sleep_for(20ms);
    return listed();
  };
  using Commands = std::vector<std::vector<std::string>>;
  struct Gone {
    std::string what;
    bool remove_profile_file;
    Commands again;
  };
  const std::vector<Gone> gones = {
      {"the profile created again", true,
       {{"profile", "create", "p1"}, {"identity", "reassign-profile", "p1", "--to", "op"}}},
      {"the person created again", false,
       {{"identity", "delete", "op", "--yes"},
        {"identity", "create", "op", "--kind", "human"},
        {"identity", "reassign-profile", "p1", "--to", "op"}}},
  };
  for (const auto& gone : gones) {
    for (const bool held : {false, true}) {
      SCOPED_TRACE(gone.what + (held ? ", approved while the serving process was held up" : ", not yet decided"));
      const auto go = [&] {
        if (gone.remove_profile_file) fs::remove(dir / "profiles" / "p1.toml");
        for (const auto& args : gone.again) {
          const auto r = run_quillmere(args, dir.path().string());
          ASSERT_EQ(r.status, 0) << r.out << r.err;
        }
      };
      LiveServe serve(dir.path());
      ASSERT_GT(serve.pid(), 0);
      serve.initialize();
      serve.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"wipe","arguments":{"target":"gone"}}})");
      const auto rows = until_listed(1);
      ASSERT_EQ(rows.size(), 1u) << read_file(dir / "serve-stderr.log");
      const std::string nonce(rows[0].at("nonce").as_string());
      std::future<quillmere::test::ProcessResult> approving;
      if (held) {
        ASSERT_EQ(::kill(serve.pid(), SIGSTOP), 0);
        approving = std::async(std::launch::async, [&] { return run_quillmere({"approve", nonce}, dir.path().string()); });
        // The decider has given its verdict once its claim reads `decided-`;
        // it then waits for the held call to take it.
        const auto decided = [&] {
          for (const auto& e : fs::directory_iterator(dir / "approvals" / "pending"))
            if (e.path().filename().string().starts_with(nonce + ".decided-")) return true;
          return false;
        };
        for (int k = 0; k < 3000 && !decided(); ++k) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(decided());
        go();
        ASSERT_EQ(::kill(serve.pid(), SIGCONT), 0);
      } else {
        go();
        EXPECT_EQ(until_listed(0).size(), 0u) << "the request is withdrawn";
        EXPECT_NE(run_quillmere({"approve", nonce}, dir.path().string()).status, 0);
      }
      const auto answer = serve.answer(2);
      ASSERT_TRUE(answer.has_value()) << read_file(dir / "serve-stderr.log");
      const std::string text(answer->at("result").at("content").at(0).at("text").as_string());
      EXPECT_EQ(json::parse(text).at("error_class"), "request_cancelled") << text;
      if (held) approving.get();
    }
  }
}

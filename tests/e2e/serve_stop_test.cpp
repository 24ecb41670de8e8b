// A serving process told to stop by a signal while a change waits (its
// plugin still previewing it, or a person still to approve it), over stdio
// and over the local HTTP transport in the shape the gateway starts its
// workers (standard input at its end). The change is withdrawn and never
// runs; its row, and the row of a call finished just before the signal,
// reach the journal even though the preview left running still holds the
// host context; stop signals repeated through the whole teardown neither end
// the process by the signal nor lose a row.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "tests/support/build_paths.hpp"
#include "tests/support/keyring_lock.hpp"
#include "tests/support/live_serve.hpp"
#include "tests/support/process.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/sockets.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using quillmere::test::LiveServe;
using quillmere::test::ProcessOptions;
using quillmere::test::RawClient;
using quillmere::test::read_file;
using quillmere::test::run_process;
using quillmere::test::run_quillmere;
using quillmere::test::TempDir;
using quillmere::test::write_file;

template <typename F>
bool wait_for(F cond, std::chrono::milliseconds timeout = 60s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
constexpr const char* kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

std::string tool_call(int id, const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}";
}

// The MCP fixture with the `plan` plugin, every WRITE gated and asked on the
// terminal (so a gated call waits), and `purge` previewed slowly. The
// profile is one of this process's own: the transport's bearer is a keychain
// item named by it.
struct StopHost {
  TempDir dir;
  std::optional<quillmere::test::KeyringLock> keyring_lock;
  std::string profile = "stop" + std::to_string(::getpid());

  fs::path cfg() const { return dir / "cfg"; }
  fs::path data() const { return cfg() / "profile-data" / profile; }
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e;
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
      if (const char* v = std::getenv(name)) e[name] = v;
    e["QUILLMERE_LOG"] = "info";
    return e;
  }
  quillmere::test::ProcessResult q(const std::vector<std::string>& args) const {
    ProcessOptions o;
    o.env = env();
    return run_quillmere(args, cfg().string(), o);
  }

  bool make(bool http) {
    if (http) keyring_lock.emplace();
    auto made = run_process({MCP_FIXTURE_BIN, cfg().string(), "--planned"});
    EXPECT_EQ(made.status, 0) << made.err;
    if (made.status != 0) return false;
    fs::rename(cfg() / "profiles" / "p1.toml", cfg() / "profiles" / (profile + ".toml"));
    fs::rename(cfg() / "profile-data" / "p1", data());
    write_file(cfg() / "approval.toml", "mode = \"write_and_intense\"\nprovider = \"cli_confirm\"\n");
    const auto scenario_path = data() / "scenario.json";
    auto scenario = json::parse(read_file(scenario_path)).as_object();
    scenario["calls"].as_object()["purge"] =
        json::object{{"preview", "slow"}, {"preview_ms", 8000}, {"behave", "echo"}};
    write_file(scenario_path, json::serialize(scenario));
    if (!http) return true;
    write_file(cfg() / "profiles" / (profile + ".toml"),
               read_file(cfg() / "profiles" / (profile + ".toml")) + "localhost = true\n");
    write_file(cfg() / "transport.toml", "profile = \"" + profile + "\"\n");
    auto enabled = q({"transport", "http", "enable", "--confirm"});
    EXPECT_EQ(enabled.status, 0) << enabled.err;
    return enabled.status == 0;
  }
  std::string token() const {
    auto shown = q({"transport", "http", "token", "show", "--reveal", "--json"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    if (shown.status != 0) return "";
    return std::string(json::parse(shown.out).at("token").as_string());
  }
  std::string log() const { return read_file(cfg() / "serve-stderr.log"); }
  // The `call` frames `plugin` received for `tool`.
  int calls_of(const std::string& plugin, const std::string& tool) const {
    const auto frames = data() / ("frames-" + plugin + ".log");
    if (!fs::exists(frames)) return 0;
    int n = 0;
    std::istringstream in(read_file(frames));
    for (std::string line; std::getline(in, line);)
      if (line.find("\"verb\":\"call\"") != std::string::npos && line.find("\"" + tool + "\"") != std::string::npos) ++n;
    return n;
  }
  bool previewing(const std::string& plugin) const {
    const auto frames = data() / ("frames-" + plugin + ".log");
    return fs::exists(frames) && read_file(frames).find("\"describe_effect\"") != std::string::npos;
  }
  // Sets `what` for `key` in the plugins' scenario (`calls` or `plugins`).
  void set_scenario(const std::string& key, const std::string& name, json::object what) const {
    const auto scenario_path = data() / "scenario.json";
    auto scenario = json::parse(read_file(scenario_path)).as_object();
    if (!scenario[key].is_object()) scenario[key] = json::object{};
    scenario[key].as_object()[name] = std::move(what);
    write_file(scenario_path, json::serialize(scenario));
  }
  std::string pending_nonce() const {
    auto r = q({"approvals", "--json"});
    boost::system::error_code ec;
    auto v = json::parse(r.out, ec);
    if (ec || !v.is_object() || !v.as_object().contains("pending") || !v.at("pending").is_array() ||
        v.at("pending").as_array().empty())
      return "";
    return std::string(v.at("pending").as_array()[0].at("nonce").as_string());
  }
  bool waiting_at_gate() const {
    auto r = q({"approvals", "--json"});
    boost::system::error_code ec;
    auto v = json::parse(r.out, ec);
    return !ec && v.is_object() && v.as_object().contains("pending") && v.at("pending").is_array() &&
           !v.at("pending").as_array().empty();
  }
};

// One MCP session over the local transport; each request on a connection of
// its own, closed by the server after its answer.
struct HttpSession {
  std::uint16_t port;
  std::string token;
  std::string session;

  std::string request(const std::string& body) const {
    std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nAuthorization: Bearer " + token +
                       "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
    if (!session.empty()) head += "Mcp-Session-Id: " + session + "\r\n";
    return head + "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  std::string post(const std::string& body) const {
    RawClient c(port);
    c.send(request(body));
    c.wait_closed(60s);
    return c.got();
  }
  bool open() {
    const std::string answer = post(kInitialize);
    const std::string name = "mcp-session-id: ";
    std::string lower = answer;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    const auto at = lower.find(name);
    if (at == std::string::npos) return false;
    session = answer.substr(at + name.size(), answer.find("\r\n", at) - at - name.size());
    post(kInitialized);
    return true;
  }
};

enum class Transport { Stdio, Http };
enum class Waits { Preview, Gate };

// Instead of a first signal: the client closes its input (it has left).
constexpr int kEndOfInput = -1;
// Or it closes its reading end of the output, its input left open: it can
// take no answer, so it has left as well.
constexpr int kOutputClosed = -2;

struct StopCase {
  const char* name;
  Transport transport;
  Waits waits;
  // A signal, or kEndOfInput.
  int first;
  // Sent over and over from the moment the process says it is stopping until
  // it has exited; 0: none.
  int repeated;
};

class ServeStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(ServeStop, TheWithdrawnCallAndTheCallsBeforeItAreRecordedWhateverSignalsFollow) {
  const StopCase c = GetParam();
  const bool http = c.transport == Transport::Http;
  if (http && !std::getenv("QUILLMERE_KEYRING_HOME")) GTEST_SKIP() << "needs the keyring of scripts/with-keyring";
  StopHost host;
  ASSERT_TRUE(host.make(http));

  const std::uint16_t port = static_cast<std::uint16_t>(quillmere::test::free_loopback_port());
  std::vector<std::string> command{"serve", "--profile", host.profile};
  if (http) command = {"transport", "http", "serve", "--profile", host.profile, "--port", std::to_string(port)};
  LiveServe serve(host.cfg(), command, host.env());
  ASSERT_GT(serve.pid(), 0);

  const std::string waiting_tool = c.waits == Waits::Preview ? "purge" : "wipe";
  const std::string read_call = tool_call(2, "echo", R"({"before":"the stop"})");
  const std::string waiting_call = tool_call(3, waiting_tool, R"({"x":1})");
  std::optional<HttpSession> session;
  std::optional<RawClient> waiting;
  if (http) {
    // As a gateway worker: nothing on standard input.
    serve.close_input();
    ASSERT_TRUE(wait_for([&] { return host.log().find("transport listening") != std::string::npos; })) << host.log();
    session = HttpSession{port, host.token(), ""};
    ASSERT_TRUE(session->open()) << host.log();
    const std::string echoed = session->post(read_call);
    ASSERT_NE(echoed.find("the stop"), std::string::npos) << echoed;
    waiting.emplace(port);
    waiting->send(session->request(waiting_call));
  } else {
    serve.send(kInitialize);
    serve.send(kInitialized);
    serve.send(read_call);
    auto echoed = serve.answer(2);
    ASSERT_TRUE(echoed.has_value()) << host.log();
    ASSERT_EQ(echoed->at("result").at("isError"), json::value(false)) << json::serialize(*echoed);
    serve.send(waiting_call);
  }
  if (c.waits == Waits::Preview) {
    ASSERT_TRUE(wait_for([&] { return host.previewing("plan"); })) << host.log();
  } else {
    ASSERT_TRUE(wait_for([&] { return host.waiting_at_gate(); })) << host.log();
  }

  std::jthread decider;
  if (c.first == kOutputClosed) {
    // Nobody reads the answers any more: the call is withdrawn at once, and
    // the operator's approval that comes after finds nothing to approve.
    const std::string nonce = host.pending_nonce();
    ASSERT_FALSE(nonce.empty());
    serve.close_output();
    ASSERT_TRUE(wait_for([&] { return !host.waiting_at_gate(); })) << host.log();
    EXPECT_NE(host.q({"approve", nonce}).status, 0);
  } else if (c.first == kEndOfInput) {
    // The operator's approval is on disk before the process sees its
    // client leave: held stopped meanwhile, it finds both at once.
    const std::string nonce = host.pending_nonce();
    ASSERT_FALSE(nonce.empty());
    ASSERT_EQ(::kill(serve.pid(), SIGSTOP), 0);
    decider = std::jthread([&host, nonce] { host.q({"approve", nonce}); });
    const bool written = wait_for([&] { return fs::exists(host.cfg() / "approvals" / "verdicts" / (nonce + ".json")); });
    serve.close_input();
    ::kill(serve.pid(), SIGCONT);
    ASSERT_TRUE(written);
  } else {
    ASSERT_EQ(::kill(serve.pid(), c.first), 0);
  }
  // The client takes its answer and leaves at once, as one does, so that
  // nothing of its own holds the teardown: the process ends well within the
  // journal writer's linger.
  std::string answer;
  if (http) {
    waiting->wait_closed(60s);
    answer = waiting->got();
    waiting.reset();
  } else if (c.first == kOutputClosed) {
    // Nothing can be read; the stdio side answers nobody.
  } else if (auto got = serve.answer(3)) {
    answer = json::serialize(*got);
  }
  if (c.repeated != 0) {
    // From the answer (the process is stopping) to the exit. The child stays
    // ours until it is reaped, so the signals reach no other process.
    while (!serve.wait_exit(2ms)) ::kill(serve.pid(), c.repeated);
  }
  const auto status = serve.wait_exit();
  if (decider.joinable()) decider.join();
  ASSERT_TRUE(status.has_value()) << host.log();
  EXPECT_EQ(*status, 0) << host.log();

  // Answered the cancellation, not refused: nothing ran.
  if (http) {
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  }
  if (c.first != kOutputClosed) {
    EXPECT_NE(answer.find("request_cancelled"), std::string::npos) << answer;
  }
  EXPECT_EQ(host.calls_of(waiting_tool == "purge" ? "plan" : "acme", waiting_tool), 0);

  auto listed = host.q({"stats", "calls", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::map<std::string, std::string> outcome;
  const json::value calls = json::parse(listed.out);
  for (const auto& row : calls.at("calls").as_array()) {
    const auto& cls = row.at("error_class");
    outcome[std::string(row.at("tool").as_string())] =
        cls.is_string() ? std::string(cls.as_string()) : std::string(row.at("outcome").as_string());
  }
  EXPECT_EQ(outcome["echo"], "ok") << listed.out;
  EXPECT_EQ(outcome[waiting_tool], "request_cancelled") << listed.out;
  const auto requests = host.q({"approval", "requests"});
  EXPECT_NE(requests.out.find("withdrawn]"), std::string::npos) << requests.out << requests.err;
  EXPECT_NE(requests.out.find("\"" + waiting_tool + "\""), std::string::npos) << requests.out;
  EXPECT_EQ(host.log().find("stats writer did not drain"), std::string::npos) << host.log();
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ServeStop,
    ::testing::Values(StopCase{"HttpPreviewTerm", Transport::Http, Waits::Preview, SIGTERM, 0},
                      StopCase{"HttpPreviewHupThenInts", Transport::Http, Waits::Preview, SIGHUP, SIGINT},
                      StopCase{"HttpGateTermThenInts", Transport::Http, Waits::Gate, SIGTERM, SIGINT},
                      StopCase{"StdioPreviewTermThenInts", Transport::Stdio, Waits::Preview, SIGTERM, SIGINT},
                      StopCase{"StdioGateHupThenTerms", Transport::Stdio, Waits::Gate, SIGHUP, SIGTERM},
                      StopCase{"StdioGateEndOfInputWithTheApprovalWritten", Transport::Stdio, Waits::Gate, kEndOfInput, 0},
                      StopCase{"StdioGateOutputClosed", Transport::Stdio, Waits::Gate, kOutputClosed, 0}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// A call running in its plugin when the stop comes, the plugin silent on the
// call: the stop cancels it as the client's leaving would (over HTTP once the
// drain's bound has passed), gives the plugin the loader's grace, and records
// what came of it before the journal closes. The client, still connected, is
// answered that outcome over either transport (over HTTP not a refusal that
// would invite the retry of a change that ran or may have run): the result
// when the plugin finished the call on its cancel, `unknown_after_timeout`
// when an approved change's plugin stayed silent. That unknown end arms the
// hazard latch, so that its retry is refused; no plugin is started again
// during the stop.
struct RunningCase {
  const char* name;
  Transport transport;
  const char* tool;
  bool change;
  // The plugin's answer to the cancel: "silent", or "ok" (it finished the call).
  const char* on_cancel;
};

class ServeStopRunning : public ::testing::TestWithParam<RunningCase> {};

TEST_P(ServeStopRunning, TheCallCutOffByTheStopIsRecordedAndAnUnknownChangeLatched) {
  const RunningCase c = GetParam();
  const bool http = c.transport == Transport::Http;
  if (http && !std::getenv("QUILLMERE_KEYRING_HOME")) GTEST_SKIP() << "needs the keyring of scripts/with-keyring";
  StopHost host;
  ASSERT_TRUE(host.make(http));
  const std::string tool = c.tool;
  host.set_scenario("calls", tool, json::object{{"behave", "silent"}});
  const auto starts = host.dir / "starts";
  host.set_scenario("plugins", "acme", json::object{{"on_cancel", c.on_cancel}, {"starts", starts.string()}});
  const bool finished = std::string_view(c.on_cancel) == "ok";

  const std::uint16_t port = static_cast<std::uint16_t>(quillmere::test::free_loopback_port());
  std::vector<std::string> command{"serve", "--profile", host.profile};
  if (http) command = {"transport", "http", "serve", "--profile", host.profile, "--port", std::to_string(port)};
  LiveServe serve(host.cfg(), command, host.env());
  ASSERT_GT(serve.pid(), 0);

  const std::string call = tool_call(2, tool, R"({"t":1})");
  std::optional<RawClient> running;
  if (http) {
    serve.close_input();
    ASSERT_TRUE(wait_for([&] { return host.log().find("transport listening") != std::string::npos; })) << host.log();
    HttpSession session{port, host.token(), ""};
    ASSERT_TRUE(session.open()) << host.log();
    running.emplace(port);
    running->send(session.request(call));
  } else {
    serve.send(kInitialize);
    serve.send(kInitialized);
    ASSERT_TRUE(serve.answer(1).has_value()) << host.log();
    serve.send(call);
  }
  if (c.change) {
    std::string nonce;
    ASSERT_TRUE(wait_for([&] { return !(nonce = host.pending_nonce()).empty(); })) << host.log();
    const auto approved = host.q({"approve", nonce});
    ASSERT_EQ(approved.status, 0) << approved.out << approved.err;
  }
  ASSERT_TRUE(wait_for([&] { return host.calls_of("acme", tool) == 1; })) << host.log();

  ASSERT_EQ(::kill(serve.pid(), SIGTERM), 0);
  // The client is still there: the call it made is answered what came of it.
  std::optional<json::value> answer;
  if (http) {
    ASSERT_TRUE(running->wait_closed(60s)) << host.log();
    const std::string got = running->got();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
    // One JSON reply, or an event stream (a notification opened it) whose
    // event carries the answer.
    const auto body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << got;
    std::istringstream lines(got.substr(body + 4));
    for (std::string line; !answer && std::getline(lines, line);) {
      if (line.starts_with("data: ")) line.erase(0, 6);
      boost::system::error_code ec;
      auto v = json::parse(line, ec);
      if (!ec && v.is_object() && v.as_object().contains("id")) answer = std::move(v);
    }
    ASSERT_TRUE(answer.has_value()) << got;
  } else {
    answer = serve.answer(2);
    ASSERT_TRUE(answer.has_value()) << host.log();
  }
  const std::string answered = json::serialize(*answer);
  ASSERT_TRUE(answer->is_object() && answer->as_object().contains("result")) << answered;
  EXPECT_EQ(answer->at("id"), json::value(2)) << answered;
  EXPECT_EQ(answer->at("result").at("isError"), json::value(!finished)) << answered;
  if (finished) {
    EXPECT_NE(answered.find("finished anyway"), std::string::npos) << answered;
  } else if (c.change) {
    EXPECT_NE(answered.find("unknown_after_timeout"), std::string::npos) << answered;
  }
  const auto status = serve.wait_exit();
  ASSERT_TRUE(status.has_value()) << host.log();
  EXPECT_EQ(*status, 0) << host.log();

  auto listed = host.q({"stats", "calls", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  int rows = 0;
  const json::value calls = json::parse(listed.out);
  for (const auto& row : calls.at("calls").as_array())
    if (row.at("tool") == json::value(tool)) ++rows;
  EXPECT_EQ(rows, 1) << listed.out << host.log();
  const auto unsaved = host.cfg() / "stats" / "unsaved-rows";
  if (fs::exists(unsaved)) {
    EXPECT_EQ(read_file(unsaved).find_first_not_of("0\n"), std::string::npos) << read_file(unsaved);
  }
  // The plugin was started once, and not again while the process stopped.
  const std::string started = fs::exists(starts) ? read_file(starts) : "";
  EXPECT_EQ(std::count(started.begin(), started.end(), '\n'), 1) << started << host.log();

  const auto latch = host.cfg() / "hazard-latch";
  if (finished) {
    // The change's end is known: nothing is latched.
    EXPECT_TRUE(!fs::exists(latch) || fs::is_empty(latch)) << host.log();
    return;
  }
  if (!c.change) return;
  EXPECT_TRUE(fs::is_directory(latch) && !fs::is_empty(latch)) << host.log();
  // The retry, on a fresh stdio server, is refused without reaching the plugin.
  LiveServe retry(host.cfg(), {"serve", "--profile", host.profile}, host.env());
  retry.send(kInitialize);
  retry.send(kInitialized);
  retry.send(tool_call(3, tool, R"({"t":1})"));
  const auto refused = retry.answer(3);
  ASSERT_TRUE(refused.has_value()) << host.log();
  EXPECT_EQ(refused->at("result").at("isError"), json::value(true)) << json::serialize(*refused);
  EXPECT_EQ(host.calls_of("acme", tool), 1);
  retry.close_input();
  retry.wait_exit();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ServeStopRunning,
    ::testing::Values(RunningCase{"HttpApprovedWrite", Transport::Http, "wipe", true, "silent"},
                      RunningCase{"HttpApprovedWriteFinishedOnItsCancel", Transport::Http, "wipe", true, "ok"},
                      RunningCase{"HttpRead", Transport::Http, "slow", false, "silent"},
                      RunningCase{"StdioApprovedWrite", Transport::Stdio, "wipe", true, "silent"},
                      RunningCase{"StdioApprovedWriteFinishedOnItsCancel", Transport::Stdio, "wipe", true, "ok"},
                      RunningCase{"StdioRead", Transport::Stdio, "slow", false, "silent"}),
    [](const ::testing::TestParamInfo<RunningCase>& info) { return std::string(info.param.name); });

}  // namespace

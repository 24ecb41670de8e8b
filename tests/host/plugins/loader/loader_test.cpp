// The loader against the test plugin: the start (environment, executable
// checks, configuration, handshake), calls with progress, caps, deadlines,
// cancellation, faults of the plugin, and the end of the process group.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <fstream>
#include <thread>

#include "host/artifact_key.hpp"
#include "host/plugins/loader/loader.hpp"
#include "host/plugins/config/plugin_config.hpp"
#include "host/mcp/server.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/plugin_package.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace ld = quillmere::host::plugins::loader;
namespace pc = quillmere::host::plugins::config::plugin_config;
using ld::Duration;
using ld::LoaderError;
using namespace std::chrono_literals;

// As in the host process: a write to a dead plugin's pipe is an error, not a signal.
const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  // The constant exists so that its initialiser runs before the tests do; the value itself carries
  // no result.
  return true;
}();

// Hashes the built binary at run time, so the expected digest follows every rebuild.
std::string plugin_digest() {
  return ld::sha256_file_hex(QUILLMERE_TEST_PLUGIN).value_or("");
}

// Stands in for the stored configuration. take() ignores the id and hands out value again on every
// call, so one source can serve several spawns in a row, and a test can change value between them.
// peek() answers for cpq alone.
class FakeSource : public pc::PluginConfigSource {
 public:
  pc::TakeResult value;
  std::optional<pc::ValueMap> cpq;  // what a peek of `cpq` gives
  pc::TakeResult take(std::string_view) override { return value; }
  std::optional<pc::ValueMap> peek(std::string_view id) override { return id == "cpq" ? cpq : std::nullopt; }
  void reset() override {}
  void finish() override {}
};

// True once `pid` is gone or a zombie waiting for its reaper.
bool process_gone(int pid) {
  // Waits up to 200 times 10 ms, about two seconds, because a process ends some time after its
  // handle is dropped.
  for (int k = 0; k < 200; ++k) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No stat file, or an empty read from it, means that the process no longer exists.
    if (!std::getline(stat, line)) return true;
    // The command name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so the search starts from the end of the line. The state letter is two characters further
    // on: in "42 (sh) Z 1" it is the Z.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Gives each test a loader, a valid spec for the test plugin and a data directory that holds the
// plugin's scenario. A test edits spec, writes a scenario to match and then calls spawn() and
// call(); these drive io on the test's own thread until their result is there.
class LoaderTest : public ::testing::Test {
 protected:
  asio::io_context io;  // declared first: outlives every pipe bound to it
  quillmere::test::TempDir dir;
  fs::path data;
  std::unique_ptr<ld::PluginLoader> loader;
  ld::PluginSpec spec;

  void SetUp() override {
    data = dir.path() / "profile-data" / "p1";
    // This is the directory the child gets as QUILLMERE_CONFIG_DIR, and it has to exist before
    // scenario() writes into it.
    fs::create_directories(data);
    loader = std::make_unique<ld::PluginLoader>(30s);
    loader->with_env(ld::child_env(dir.path(), false, "p1"));
    spec.id = "acme";
    spec.version = "1.0.0";
    spec.abi_version = 1;
    spec.min_host_version = "0.1.0";
    spec.artifact_sha256 = plugin_digest();
    for (const char* t : {"echo", "progress", "sleep", "silent", "oversize", "malformed", "desync", "die", "err"})
      spec.tools.push_back({t, "READ", false});
    // Comes after the tools are filled in, since the default scenario takes its tool list from
    // spec.
    scenario({});
  }
  // Lets go of the loader's plugins while io and the temporary directory still exist.
  void TearDown() override { loader.reset(); }

  // Writes what the next plugin will do. Without its own tools entry the plugin describes those of
  // spec, so a test that changes spec.tools must call this again before it spawns, or the describe
  // step finds a mismatch.
  void scenario(json::object s) {
    json::array tools;
    // A plugin may not describe a FORBIDDEN tool, so the default list leaves them out; the case
    // that wants one described names it explicitly.
    for (const auto& t : spec.tools)
      if (t.risk_class != "FORBIDDEN") tools.push_back(json::string(t.name));
    if (!s.contains("tools")) s["tools"] = tools;
    std::ofstream(data / "scenario.json") << json::serialize(s);
  }

  template <typename F>
  void wait(F& f) {
    // Runs one handler at a time and stops when this future is ready, not when io has nothing
    // left: other calls may still be waiting on the same context.
    while (f.wait_for(0s) != std::future_status::ready) {
      // A context that ran out of work counts as stopped, and run_one() would then return at once
      // without running anything; restart() makes it usable again.
      if (io.stopped()) io.restart();
      io.run_one();
    }
  }

  // Runs one coroutine to its end and returns its result. Calls that have to overlap cannot use
  // it, since it waits for each before the next can start; those tests use co_spawn directly.
  template <typename T>
  T run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    wait(f);
    return f.get();
  }

  std::expected<void, LoaderError> spawn(ld::ConfigSource* source = nullptr, fs::path exe = QUILLMERE_TEST_PLUGIN) {
    return run(ld::spawn_verified(*loader, spec, exe, "0.7.6", source));
  }

  // Bound to the id acme and to the loader's own timeout; a plugin with another id has to go
  // through ld::call.
  std::expected<ld::CallResult, LoaderError> call(std::string tool, json::value args = json::object(),
                                                  std::shared_ptr<quillmere::host::mcp::server::ProgressReporter> p = {},
                                                  std::shared_ptr<ld::CancelSignal> cancel = {}) {
    return run(ld::call(*loader, "acme", std::move(tool), std::move(args), std::nullopt, std::move(p),
                        std::move(cancel)));
  }
};

TEST_F(LoaderTest, ChildGetsExactlyItsEnvironment) {
  ::setenv("SystemRoot", "C:\\Windows", 1);
  ::setenv("QUILLMERE_LEAK_CHECK", "host only", 1);
  // Replaces the environment from SetUp() with one that also has the replica switched off and the
  // demo data mode.
  loader->with_env(ld::with_data_mode_env(dir.path(), true, "p1", true));
  scenario({{"env_dump", (dir.path() / "env.json").string()}});
  auto r = spawn();
  ::unsetenv("SystemRoot");
  ::unsetenv("QUILLMERE_LEAK_CHECK");
  // Checked after both variables are unset, because a failed ASSERT leaves the test at once and
  // would hand them on to later tests.
  ASSERT_TRUE(r) << r.error().text();
  std::ifstream in(dir.path() / "env.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The whole environment is compared, so any further variable fails the test:
  // QUILLMERE_LEAK_CHECK, set in the host above, must not appear, while SystemRoot is passed
  // through.
  EXPECT_EQ(json::parse(text), json::parse(json::serialize(json::object{
                                   {"SystemRoot", "C:\\Windows"},
                                   {"QUILLMERE_CONFIG_DIR", data.string()},
                                   {"QUILLMERE_REPLICA_DISABLED", "1"},
                                   {"QUILLMERE_DATA_MODE", "demo"},
                               })));
  EXPECT_EQ(ld::registry::list_entries(*loader), (std::vector<std::pair<std::string, std::string>>{{"acme", "1.0.0"}}));
  // Without the replica switch and a data mode the configuration directory is the one variable
  // left.
  EXPECT_EQ(ld::child_env(dir.path(), false, "p1"), (ld::Env{{"QUILLMERE_CONFIG_DIR", data.string()}}));
}

// A `#!` script starts through the opened descriptor, and the child holds
// nothing of the host but its three pipes and the executable; an executable
// the kernel refuses to run comes back as a spawn failure.
TEST_F(LoaderTest, StartOpensOnlyTheExecutableToTheChild) {
  // A descriptor of the host that must not reach the child.
  const int host_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  // Opened without O_CLOEXEC, so exec alone would pass this descriptor on; it stays out of the
  // child just because the start keeps it out.
  ASSERT_GE(host_fd, 0);
  const fs::path script = dir.path() / "plugin.sh";
  const fs::path fds = dir.path() / "fds.txt";
  {
    std::ofstream out(script);
    // The script lists the descriptors of its own process into a file and then replaces itself
    // with the test plugin. The process and its pipes stay the same, so the handshake goes on as
    // if the plugin had been started directly.
    out << "#!/bin/sh\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done > '" << fds.string() << "'\nexec '"
        << QUILLMERE_TEST_PLUGIN << "'\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  // The digest covers the file that is started, here the script and not the plugin it leads to.
  spec.artifact_sha256 = ld::sha256_file_hex(script).value_or("");
  auto r = spawn(nullptr, script);
  ASSERT_TRUE(r) << r.error().text();
  std::ifstream in(fds);
  int pipes = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("pipe:")) ++pipes;
    EXPECT_NE(line, dir.path().string()) << "a host descriptor reached the child";
    EXPECT_EQ(line.find("socket:"), std::string::npos) << line;
  }
  EXPECT_EQ(pipes, 3);
  ::close(host_fd);
  // The plugin behind the script answers calls, so the pipes survived both steps of the start.
  EXPECT_TRUE(call("echo", json::object{{"x", 1}}));

  const fs::path plain = dir.path() / "not-executable";
  fs::copy_file(QUILLMERE_TEST_PLUGIN, plain);
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  // Back to the plugin's digest, which the copy shares. The hash check therefore passes and the
  // refusal comes from the kernel, for want of an execute bit.
  spec.artifact_sha256 = plugin_digest();
  auto refused = spawn(nullptr, plain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "spawn failed: " + quillmere::common::IoError::from_errno(EACCES).text());
}

TEST_F(LoaderTest, SpawnFailuresGiveTheirVariants) {
  fs::create_directories(dir.path() / "adir");
  fs::create_symlink(QUILLMERE_TEST_PLUGIN, dir.path() / "link");
  struct Case {
    std::string name;
    json::object scenario;
    std::function<void(ld::PluginSpec&)> edit;
    fs::path exe;
    std::string want;
  };
  const std::string exe = QUILLMERE_TEST_PLUGIN;
  // Each row breaks one step of the start: the handshake, the described identity, the tool lists,
  // the needed capability or the checks on the file. Where both id and version are wrong, the id
  // is what gets reported. In the capability row the tool w requires effect_plan_enforce, while
  // the plugin offers describe_effect alone.
  const Case cases[] = {
      {"hello closes", {{"hello", "close"}}, {}, exe, "malformed plugin frame: plugin closed the pipe"},
      {"hello silent", {{"hello", "silent"}}, {}, exe, "plugin deadline exceeded"},
      {"hello wrong kind", {{"hello", "wrong"}}, {}, exe,
       "malformed plugin frame: expected hello response, got Describe(DescribeResponse { id: \"acme\""},
      {"hello abi", {{"hello_abi", 2}}, {}, exe, "plugin abi_version 2 != host abi_version 1"},
      {"describe wrong kind", {{"describe", "wrong"}}, {}, exe,
       "malformed plugin frame: expected describe response, got Hello(HelloResponse { abi_version: 1, "
       "plugin_features: [\"progress\"] })"},
      {"describe id and version", {{"id", "other"}, {"version", "9"}}, {}, exe,
       "describe/manifest mismatch: id other != manifest acme"},
      {"forbidden tool described", {{"tools", json::array{"echo", "nuke"}}},
       [](ld::PluginSpec& s) { s.tools = {{"echo", "READ", false}, {"nuke", "FORBIDDEN", false}}; }, exe,
       "describe/manifest mismatch: described tool 'nuke' is not a routable manifest tool"},
      {"tool not described", {{"tools", json::array{"echo"}}},
       [](ld::PluginSpec& s) { s.tools = {{"echo", "READ", false}, {"more", "WRITE", false}}; }, exe,
       "describe/manifest mismatch: manifest tool 'more' is not described by the plugin"},
      {"capability", {{"features", json::array{"describe_effect"}}, {"tools", json::array{"w"}}},
       [](ld::PluginSpec& s) { s.tools = {{"w", "WRITE", true}}; }, exe,
       "did not advertise the required capability 'effect_plan_enforce'"},
      {"hash", {}, [](ld::PluginSpec& s) { s.artifact_sha256 = std::string(64, '0'); }, exe,
       "plugin executable hash mismatch: manifest declares 0000"},
      {"symlink", {}, {}, dir.path() / "link", "plugin executable path is a symlink, refused: "},
      {"directory", {}, {}, dir.path() / "adir", "plugin executable not found at "},
      {"missing", {}, {}, dir.path() / "nothing", "plugin executable not found at "},
  };
  // Every row starts again from this copy, so an edit such as the all-zero digest does not reach
  // the next one.
  const auto base = spec;
  for (const auto& c : cases) {
    spec = base;
    // The edit goes before the scenario, whose default tool list is taken from the edited spec.
    if (c.edit) c.edit(spec);
    scenario(c.scenario);
    // Just the silent plugin has to run into the timeout, so it gets 300 ms; the other rows get
    // ten seconds, so that a slow machine does not turn their error into a deadline.
    loader->handshake_timeout = c.name == "hello silent" ? Duration(300ms) : Duration(10s);
    auto r = spawn(nullptr, c.exe);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << c.name << ": " << r.error().text();
    // A start that fails at any step leaves no entry behind.
    EXPECT_FALSE(ld::registry::contains(*loader, "acme")) << c.name;
  }
  // Upper-case hex with a line end matches.
  spec = base;
  for (auto& ch : spec.artifact_sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The comparison has to ignore the trailing line feed as well as the case of the digits.
  spec.artifact_sha256 += "\n";
  scenario({});
  EXPECT_TRUE(spawn());
}

TEST_F(LoaderTest, ConfigurationIsSplitWithheldOrStartedWithout) {
  // The secret mark of odd is a string where a boolean belongs; the plugin must start all the
  // same.
  spec.config_schema = json::parse(R"({"properties":{"region":{},"token":{"secret":true},"odd":{"secret":"no"}}})");
  FakeSource source;
  source.value = std::map<std::string, std::string>{{"region", "eu"}, {"token", "t0k"}, {"extra", "x"}};
  ASSERT_TRUE(spawn(&source));
  auto r = call("echo");
  ASSERT_TRUE(r) << r.error().text();
  // The key extra is not in the schema and is delivered as a secret, so an unknown key is treated
  // as the more sensitive kind.
  EXPECT_EQ(r->result.at("ctx"), json::parse(R"({"config":{"region":"eu"},"secrets":{"extra":"x","token":"t0k"}})"));
  // Returns the values of the secrets alone, in the order of their keys: extra gives x, then token
  // gives t0k. The region is configuration and is not among them.
  EXPECT_EQ(ld::registry::get_entry(*loader, "acme"), (std::vector<std::string>{"x", "t0k"}));

  // An INTENSE tool without a mandatory plan: nothing is delivered.
  spec.tools.push_back({"wipe", "INTENSE", false});
  scenario({});
  ASSERT_TRUE(spawn(&source));
  r = call("echo");
  ASSERT_TRUE(r);
  // The plugin runs and answers, but its request carried no call context at all.
  EXPECT_FALSE(r->result.as_object().contains("ctx"));
  spec.tools.pop_back();
  scenario({});

  // A failed read starts the plugin without a call context, schema or not.
  for (bool schema : {true, false}) {
    // The schema stays removed after this loop, and the last part of the test depends on that.
    if (!schema) spec.config_schema.reset();
    source.value = std::unexpected(pc::DeliveryError{"keychain unavailable: the session bus is gone"});
    scenario({});
    auto s = spawn(&source);
    ASSERT_TRUE(s) << s.error().text();
    r = call("echo");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->result.as_object().contains("ctx"));
    // Shows that the echo does report the fields of its request, so the missing ctx above is a
    // real absence.
    EXPECT_TRUE(r->result.as_object().contains("deadline"));
  }

  // Without a configuration schema every stored key travels as a secret.
  source.value = std::map<std::string, std::string>{{"region", "eu"}, {"token", "t0k"}};
  scenario({});
  ASSERT_TRUE(spawn(&source));
  r = call("echo");
  ASSERT_TRUE(r);
  // There is no empty config member either: without a schema the context consists of secrets
  // alone.
  EXPECT_EQ(r->result.at("ctx"), json::parse(R"({"secrets":{"region":"eu","token":"t0k"}})"));
}

TEST_F(LoaderTest, PsaTakesMissingQuotingKeysFromCpq) {
  spec.id = "psa";
  spec.config_schema = json::parse(R"({"properties":{"sell_base_url":{}}})");
  // The plugin has to describe itself as psa too, or the start ends in a mismatch with the
  // manifest.
  scenario({{"id", "psa"}});
  FakeSource source;
  // An empty value counts as missing, so sell_base_url is filled from cpq_base_url.
  // sell_access_key has a value of its own and keeps it against the one from cpq.
  source.value = pc::ValueMap{{"sell_base_url", ""}, {"sell_access_key", "own"}};
  source.cpq = pc::ValueMap{{"cpq_base_url", "https://cpq.example"}, {"cpq_access_key", "theirs"}};
  ASSERT_TRUE(spawn(&source));
  // Goes to ld::call directly, because the fixture's call() asks for acme.
  auto r = run(ld::call(*loader, "psa", "echo", json::object(), std::nullopt, {}, {}));
  ASSERT_TRUE(r) << r.error().text();
  // sell_access_key is not in the schema and so ends up among the secrets.
  EXPECT_EQ(r->result.at("ctx"), json::parse(R"({"config":{"sell_base_url":"https://cpq.example"},
                                                  "secrets":{"sell_access_key":"own"}})"));
}

TEST_F(LoaderTest, CallForwardsOnlyRisingProgress) {
  ASSERT_TRUE(spawn());
  std::vector<double> seen;
  // The callback refers to seen, which must outlive every call that is given this reporter.
  auto reporter = std::make_shared<quillmere::host::mcp::server::ProgressReporter>(
      [&](double p, std::optional<double>, std::optional<std::string>) { seen.push_back(p); });
  auto r = call("progress", json::object(), reporter);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->result, json::value("done"));
  EXPECT_EQ(seen, (std::vector<double>{0.2, 0.5}));
  // Progress of another call is dropped and does not end the wait.
  r = call("echo", json::object{{"behave", "other_progress"}}, reporter);
  ASSERT_TRUE(r);
  EXPECT_EQ(seen.size(), 2u);
  auto e = call("err", json::object{{"class", "rate_limited"}, {"message", "slow down"}});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "plugin call failed [rate_limited]: slow down");
  // An error reply is still a proper answer, so the plugin stays loaded, unlike after the broken
  // exchanges in the next test.
  EXPECT_TRUE(ld::registry::contains(*loader, "acme"));
}

TEST_F(LoaderTest, BrokenExchangesRemoveThePlugin) {
  struct Case {
    std::string tool;
    std::string want;
  };
  const Case cases[] = {
      {"oversize", "malformed plugin frame: response frame exceeds size cap"},
      {"malformed", "malformed plugin frame: decode response: "},
      {"die", "malformed plugin frame: plugin closed the pipe"},
      {"desync", "malformed plugin frame: response desync: reply did not match call_id acme-"},
  };
  for (const auto& c : cases) {
    // Every row needs a new start, since the one before removed the plugin.
    ASSERT_TRUE(spawn());
    auto r = call(c.tool);
    ASSERT_FALSE(r) << c.tool;
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
    EXPECT_FALSE(ld::registry::contains(*loader, "acme")) << c.tool;
    // A removed plugin is not started again by a call; that takes another spawn.
    auto again = call("echo");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "plugin not loaded: acme");
  }
  // A reply just under the cap is a frame.
  ASSERT_TRUE(spawn());
  // One less than 4194304, which is 4 MiB. The result may fall short of this number by up to 102
  // characters, which leaves room for the fields around it in the frame.
  auto big = call("oversize", json::object{{"bytes", 4194303}});
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_GT(big->result.as_string().size(), 4194200u);
}

TEST_F(LoaderTest, ADesyncEchoingASecretIsRedacted) {
  spec.config_schema = json::parse(R"({"properties":{"api_key":{"secret":true}}})");
  FakeSource source;
  source.value = std::map<std::string, std::string>{{"api_key", "sk-live-4242"}};
  ASSERT_TRUE(spawn(&source));
  auto r = call("desync");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().find("sk-live-4242"), std::string::npos) << r.error().text();
  // The error does quote the stray reply, with the secret masked. Without this check the one above
  // would also pass for an error that quoted nothing.
  EXPECT_NE(r.error().text().find("echo ***redacted***"), std::string::npos) << r.error().text();
}

TEST_F(LoaderTest, TheThirtyThirdConcurrentCallIsRefused) {
  ASSERT_TRUE(spawn());
  std::vector<std::future<std::expected<ld::CallResult, LoaderError>>> calls;
  // Nothing runs until wait() drives io, so all 33 calls are queued before the first reply can
  // free a place. The first sleeps 200 ms and the others 1 ms.
  for (int k = 0; k < 33; ++k)
    calls.push_back(asio::co_spawn(
        io,
        ld::call(*loader, "acme", "sleep", json::object{{"ms", k == 0 ? 200 : 1}}, std::nullopt, nullptr, nullptr),
        asio::use_future));
  // Every call is finished before a result is looked at, so no coroutine is left behind when a
  // check fails.
  for (auto& f : calls) wait(f);
  int ok = 0, busy = 0;
  for (auto& f : calls) {
    auto r = f.get();
    if (r) {
      ++ok;
    } else if (r.error().text() == "plugin acme is at its in-flight request cap (32); retry shortly") {
      ++busy;
    } else {
      ADD_FAILURE() << r.error().text();
    }
  }
  // Counts the outcomes without fixing which of the calls is the one refused.
  EXPECT_EQ(ok, 32);
  EXPECT_EQ(busy, 1);
}

// Calls of one plugin overlap: each reply reaches the call whose `call_id` it
// carries, whatever the order the plugin answers in.
TEST_F(LoaderTest, OverlappingCallsAreAnsweredByCallId) {
  loader->call_timeout = 5s;  // one call at a time would end the silent call by its deadline
  ASSERT_TRUE(spawn());
  using Result = std::expected<ld::CallResult, LoaderError>;
  std::vector<std::string> finished;
  // Its captures live in the lambda object and not in the coroutine, so tracked must exist until
  // the last of these calls has ended; the waits below see to that. finished needs no lock,
  // because one thread runs io.
  auto tracked = [&](std::string tool, json::value args, std::shared_ptr<ld::CancelSignal> cancel) -> asio::awaitable<Result> {
    auto r = co_await ld::call(*loader, "acme", tool, std::move(args), std::nullopt, nullptr, std::move(cancel));
    finished.push_back(tool);
    co_return r;
  };
  // The silent call is written first and answers only once it is cancelled,
  // after every echo behind it has been answered.
  auto cancel = std::make_shared<ld::CancelSignal>();
  auto silent = asio::co_spawn(io, tracked("silent", json::object(), cancel), asio::use_future);
  std::vector<std::future<Result>> echoes;
  for (int k = 0; k < 8; ++k)
    echoes.push_back(asio::co_spawn(io, tracked("echo", json::object{{"n", k}}, nullptr),
                                    asio::use_future));
  // All echoes complete while the silent call is still open, which a loader handling one call at a
  // time could not do.
  for (auto& f : echoes) wait(f);
  cancel->cancel();
  wait(silent);
  for (int k = 0; k < 8; ++k) {
    auto r = echoes[k].get();
    ASSERT_TRUE(r) << r.error().text();
    // The n that comes back must be the one this very call sent, so a swapped reply is noticed.
    EXPECT_EQ(r->result.at("args").at("n"), json::value(k));
  }
  auto s = silent.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "call cancelled by the client (outcome clean)");
  // The silent call was started first and ends last, which proves the overlap.
  EXPECT_EQ(finished.back(), "silent");
  EXPECT_TRUE(ld::registry::contains(*loader, "acme"));
}

// Requests queued together leave in one write when the pipe takes them; a
// request larger than the pipe's buffer goes out in several writes while later ones
// wait behind it, so every line still reaches the plugin whole and in order.
TEST_F(LoaderTest, RequestsLargerThanThePipeStayWhole) {
  ASSERT_TRUE(spawn());
  using Result = std::expected<ld::CallResult, LoaderError>;
  std::vector<std::future<Result>> calls;
  for (int k = 0; k < 6; ++k) {
    // Even k gives a short text of 10 to 14 characters, odd k one of 300001, 300003 or 300005,
    // well above the usual 64 KiB of a Linux pipe. Length and letter differ from call to call, so
    // a request that was mixed with another or cut would show.
    const std::string text(k % 2 ? 300'000 + k : 10 + k, static_cast<char>('a' + k));
    calls.push_back(asio::co_spawn(
        io, ld::call(*loader, "acme", "echo", json::object{{"text", text}}, std::nullopt, nullptr, nullptr),
        asio::use_future));
  }
  for (int k = 0; k < 6; ++k) {
    wait(calls[k]);
    auto r = calls[k].get();
    ASSERT_TRUE(r) << r.error().text();
    // Rebuilds the text from k and compares it in full, so both its length and its letter count.
    EXPECT_EQ(r->result.at("args").at("text"),
              json::value(std::string(k % 2 ? 300'000 + k : 10 + k, static_cast<char>('a' + k))));
  }
  EXPECT_TRUE(ld::registry::contains(*loader, "acme"));
}

// A plugin that stops taking its input: a request it does not take by the
// deadline ends the call there (the plugin would answer only much later), and
// one its closed input refuses fails at once; either way the plugin leaves the
// table.
TEST_F(LoaderTest, AnInputThePluginDoesNotTakeEndsTheCall) {
  // Short limits, because the stalled row has to run into them; the 60000 ms given to the plugin
  // lie far beyond both.
  loader->call_timeout = 1s;
  loader->cancel_grace = 200ms;
  struct Case {
    std::string first;  // what the plugin does with the call before
    std::string want;
  };
  const Case cases[] = {
      {"stall", "plugin deadline exceeded"},
      {"close_input", "plugin io error: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(spawn());
    auto first = asio::co_spawn(
        io, ld::call(*loader, "acme", c.first, json::object{{"ms", 60000}}, std::nullopt, nullptr, nullptr),
        asio::use_future);
    // The reply to close_input has to be in before the next request is sent, so that the write
    // meets a closed pipe. The stalled call has no reply to wait for here and is collected at the
    // end of the loop.
    if (c.first == "close_input") {
      wait(first);
      auto closed = first.get();
      ASSERT_TRUE(closed) << closed.error().text();
    }
    // More than the pipe holds, so with a plugin that does not read, the write cannot finish.
    auto r = call("echo", json::object{{"text", std::string(300'000, 'x')}});
    ASSERT_FALSE(r) << c.first;
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << c.first << ": " << r.error().text();
    EXPECT_FALSE(ld::registry::contains(*loader, "acme")) << c.first;
    if (c.first == "stall") {
      // The call that caused the stall ends by its own deadline as well, and is collected before
      // the next row starts another plugin.
      wait(first);
      auto stalled = first.get();
      ASSERT_FALSE(stalled);
      EXPECT_EQ(stalled.error().text(), "plugin deadline exceeded");
    }
  }
}

// A frame that no waiting call owns, or the end of the output, reaches every
// call in flight: none of them can be sure its reply is still coming.
TEST_F(LoaderTest, AFrameOfNoCallInFlightFailsThemAll) {
  loader->call_timeout = 5s;
  struct Case {
    std::string tool;
    std::string want;
  };
  const Case cases[] = {
      {"desync", "malformed plugin frame: response desync: reply did not match call_id acme-"},
      {"malformed", "malformed plugin frame: decode response: "},
      {"die", "malformed plugin frame: plugin closed the pipe"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(spawn());
    // Started before the call that breaks the exchange, so it is in flight when the failure comes.
    // It would not be answered by itself.
    auto waiting = asio::co_spawn(io, ld::call(*loader, "acme", "silent", json::object(), std::nullopt, nullptr, nullptr),
                                  asio::use_future);
    auto broken = asio::co_spawn(io, ld::call(*loader, "acme", c.tool, json::object(), std::nullopt, nullptr, nullptr),
                                 asio::use_future);
    wait(broken);
    wait(waiting);
    // Both calls get the same error, although just one of them asked for the fault.
    for (auto* f : {&broken, &waiting}) {
      auto r = f->get();
      ASSERT_FALSE(r) << c.tool;
      EXPECT_TRUE(r.error().text().starts_with(c.want)) << c.tool << ": " << r.error().text();
    }
    EXPECT_FALSE(ld::registry::contains(*loader, "acme")) << c.tool;
  }
}

TEST_F(LoaderTest, DeadlineAndCancellationOutcomes) {
  // How long a plugin may take to answer once it has been told to cancel; the silent rows use it
  // up in full.
  loader->cancel_grace = 2s;
  struct Case {
    std::string on_cancel;
    bool cancel;  // the client withdraws (else the deadline passes)
    std::string want;  // error text, or "ok"
    bool stays;
  };
  // The last column follows from whether the plugin answers the cancellation. Any answer keeps it
  // loaded, whether cancelled, an error or a late result, and silence removes it. After a passed
  // deadline the error text is the same either way. After a withdrawal by the client the plugin's
  // own error or result is handed on, and silence makes the outcome UNKNOWN.
  const Case cases[] = {
      {"cancelled", false, "plugin deadline exceeded", true},
      {"silent", false, "plugin deadline exceeded", false},
      {"cancelled", true, "call cancelled by the client (outcome clean)", true},
      {"err", true, "plugin call failed [vendor_unavailable]: stopped", true},
      {"ok", true, "ok", true},
      {"silent", true, "call cancelled by the client (outcome UNKNOWN)", false},
  };
  for (const auto& c : cases) {
    scenario({{"on_cancel", c.on_cancel}});
    // With a cancellation after 100 ms the deadline is kept far away at 30 s; without one it is
    // short, so that it does pass.
    loader->call_timeout = c.cancel ? Duration(30s) : Duration(500ms);
    ASSERT_TRUE(spawn());
    std::shared_ptr<ld::CancelSignal> cancel;
    std::thread canceller;
    if (c.cancel) {
      cancel = std::make_shared<ld::CancelSignal>();
      // Cancels from another thread, because this one is busy driving io inside call(). The copy
      // of the pointer keeps the signal alive for the thread.
      canceller = std::thread([cancel] {
        std::this_thread::sleep_for(100ms);
        cancel->cancel();
      });
    }
    auto r = call("silent", json::object(), nullptr, cancel);
    // Joined before the checks: a failed ASSERT leaves the test, and destroying a thread that is
    // still joinable would terminate the process.
    if (canceller.joinable()) canceller.join();
    if (c.want == "ok") {
      ASSERT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.on_cancel;
      EXPECT_EQ(r.error().text(), c.want);
    }
    EXPECT_EQ(ld::registry::contains(*loader, "acme"), c.stays) << c.on_cancel << " " << c.cancel;
  }
}

TEST_F(LoaderTest, TheGroupDiesWithTheLastHandle) {
  scenario({{"grandchild_pid", (dir.path() / "gc.pid").string()}});
  ASSERT_TRUE(spawn());
  // The handle returned by lookup() is gone at the end of this statement, so it does not keep the
  // plugin alive later on.
  const int child = static_cast<int>(*loader->lookup("acme")->pid);
  int grandchild = 0;
  std::ifstream(dir.path() / "gc.pid") >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Signal 0 delivers nothing and just asks whether the process exists.
  EXPECT_EQ(::kill(grandchild, 0), 0);

  // A running exchange keeps the plugin alive after its removal from the table.
  auto held = loader->lookup("acme");
  ld::registry::remove_entry(*loader, "acme");
  ld::registry::remove_entry(*loader, "acme");  // an absent id changes nothing
  EXPECT_EQ(::kill(child, 0), 0);
  // Drops the last owner, which ends the plugin together with the process it started itself.
  held.reset();
  EXPECT_TRUE(process_gone(child));
  EXPECT_TRUE(process_gone(grandchild));

  // A later spawn of the same id replaces the entry and ends the earlier child.
  scenario({});
  ASSERT_TRUE(spawn());
  const int first = static_cast<int>(*loader->lookup("acme")->pid);
  ASSERT_TRUE(spawn());
  // A different pid shows that the second spawn started a process of its own instead of keeping
  // the entry.
  EXPECT_NE(static_cast<int>(*loader->lookup("acme")->pid), first);
  EXPECT_TRUE(process_gone(first));
}

// A plugin's parent-death signal follows the thread that created it, not the
// process: a spawn asked for by a coroutine on a thread that then ends must
// leave the plugin running.
TEST_F(LoaderTest, APluginOutlivesTheThreadThatAskedForItsStart) {
  // A context of this test's own, driven first by the short-lived thread and then by the test's
  // thread, one after the other.
  asio::io_context other;
  const auto until_ready = [&other](auto& f) {
    while (f.wait_for(0s) != std::future_status::ready) other.run_one();
  };
  const fs::path exe = QUILLMERE_TEST_PLUGIN;
  // Starts out as an error, so the check below passes just when the thread has stored a success.
  std::expected<void, LoaderError> started = std::unexpected(LoaderError::timeout());
  std::thread([&] {
    auto f = asio::co_spawn(other, ld::spawn_verified(*loader, spec, exe, "0.7.6", nullptr), asio::use_future);
    until_ready(f);
    // Read by the test's thread after join(), which orders the two accesses, so no lock is needed.
    started = f.get();
  }).join();
  ASSERT_TRUE(started) << started.error().text();
  // Asked after the starting thread has ended; an answer shows that the plugin is still running.
  auto f = asio::co_spawn(other, ld::call(*loader, "acme", "echo", json::object{{"x", 1}}, std::nullopt, nullptr, nullptr),
                          asio::use_future);
  until_ready(f);
  auto r = f.get();
  // EXPECT and not ASSERT, because the removal below has to happen after a failed call as well.
  EXPECT_TRUE(r) << r.error().text();
  // The pipes are bound to `other`: the plugin goes before it does.
  ld::registry::remove_entry(*loader, "acme");
}

TEST_F(LoaderTest, SpawnPluginChecksTheSignedManifestFirst) {
  const auto keys = quillmere::host::artifact_key::trusted_artifact_keys();
  // Has to agree with the tools in the package manifest below, since the scenario is written from
  // spec while spawn_plugin reads the manifest.
  spec.tools = {{"echo", "READ", false}};
  scenario({});
  struct Case {
    std::string name;
    std::function<void(quillmere::test::PackageSpec&)> edit;
    std::string want;  // empty: starts
  };
  // The host is 0.7.6. A pre-release such as 0.7.6-rc.1 sorts before its release, so that minimum
  // is met, while 0.8.0 is not. A version with two numbers is refused as unparseable rather than
  // filled up to three.
  const Case cases[] = {
      {"signed", {}, ""},
      {"pre-release of this host", [](auto& p) { p.min_host_version = "0.7.6-rc.1"; }, ""},
      {"unsigned", [](auto& p) { p.signature = quillmere::test::PackageSpec::Signature::Missing; }, "manifest"},
      {"abi", [](auto& p) { p.abi_version = 2; }, "plugin abi_version 2 != host abi_version 1; update the plugin or host"},
      {"newer host", [](auto& p) { p.min_host_version = "0.8.0"; },
       "plugin requires host >= 0.8.0; update the Quillmere host"},
      {"two numbers", [](auto& p) { p.min_host_version = "1.2"; }, "unparseable version: 1.2"},
  };
  for (const auto& c : cases) {
    quillmere::test::PackageSpec p;
    p.body = quillmere::test::read_file(QUILLMERE_TEST_PLUGIN);
    p.tools = R"([{"name":"echo","risk_class":"READ"}])";
    if (c.edit) c.edit(p);
    // Every row has a directory of its own, so no file of an earlier package is left in it.
    const fs::path version_dir = dir.path() / "versions" / c.name;
    quillmere::test::write_package(version_dir, p);
    auto r = run(ld::spawn_plugin(*loader, version_dir, version_dir / p.executable, "0.7.6", nullptr, keys));
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      // The caller passes no id; it comes back from the start, read from the manifest.
      EXPECT_EQ(r->id, "acme");
      EXPECT_TRUE(ld::registry::contains(*loader, "acme"));
      // Clears the table for the next rows, whose check that acme is absent would otherwise find
      // this entry.
      ld::registry::remove_entry(*loader, "acme");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().text().find(c.want), std::string::npos) << c.name << ": " << r.error().text();
      EXPECT_FALSE(ld::registry::contains(*loader, "acme"));
    }
  }
}

TEST(PluginTable, ListsLooksUpAndSurvivesPoisoning) {
  ld::PluginLoader loader;
  for (const char* id : {"zeta", "alpha", "mid"}) {
    // Bare handles without a process: this test is about the table alone.
    auto h = std::make_shared<ld::PluginHandle>();
    h->version = std::string(id) + "-v";
    if (std::string(id) == "mid") {
      h->call_ctx = quillmere::host::plugins::loader::wire::CallCtx{};
      h->call_ctx->secrets = {{"b", "B"}, {"a", "A"}};
    }
    ASSERT_TRUE(loader.insert(id, h));
  }
  // Listed by id, not in the order of insertion, which was zeta, alpha, mid.
  EXPECT_EQ(ld::registry::list_entries(loader),
            (std::vector<std::pair<std::string, std::string>>{{"alpha", "alpha-v"}, {"mid", "mid-v"}, {"zeta", "zeta-v"}}));
  // The secrets were given as b, a and come back in key order, so A stands before B.
  EXPECT_EQ(ld::registry::get_entry(loader, "mid"), (std::vector<std::string>{"A", "B"}));
  // A plugin without a call context and an unknown id give the same empty list, so a caller cannot
  // tell them apart by it.
  EXPECT_TRUE(ld::registry::get_entry(loader, "alpha").empty());
  EXPECT_TRUE(ld::registry::get_entry(loader, "nope").empty());

  loader.poison();
  // After poisoning, the lookups behave as if the table were empty, while insert() reports an
  // error.
  EXPECT_TRUE(ld::registry::list_entries(loader).empty());
  EXPECT_FALSE(ld::registry::contains(loader, "alpha"));
  auto in = loader.insert("new", std::make_shared<ld::PluginHandle>());
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().text(), "malformed plugin frame: plugin registry lock poisoned");
  // Has to return quietly on a poisoned table as well.
  ld::registry::remove_entry(loader, "alpha");

  asio::io_context io;
  auto f = asio::co_spawn(io, ld::call(loader, "mid", "t", json::object(), std::nullopt, nullptr, nullptr),
                          asio::use_future);
  io.run();
  auto r = f.get();
  ASSERT_FALSE(r);
  // mid was inserted above, so this answer comes from the poisoning and not from a missing entry.
  EXPECT_EQ(r.error().text(), "plugin not loaded: mid");
}

TEST(DeadlineAfter, IsMillisecondsFromNow) {
  const auto unix_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The clock is read before and after the call, so the moment used inside lies between the two
  // and the bounds need no tolerance.
  const auto before = unix_ms();
  auto d = ld::deadline_after(30s);
  const auto after = unix_ms();
  ASSERT_TRUE(d);
  // The deadline is an absolute time in milliseconds since the Unix epoch: with a clock at
  // 1000000, 30 s gives 1030000.
  EXPECT_GE(*d, before + 30000);
  EXPECT_LE(*d, after + 30000);
}

}  // namespace

// The test plugin as the host's dispatch tests drive it from a store: its
// identity from the manifest beside it, per-plugin scenario sections, effect
// previews, executed effects, needs-input and crash behaviours, and the log
// of every frame it receives.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "host/artifact_key.hpp"
#include "host/plugins/loader/loader.hpp"
#include "host/plugins/loader/loader_io.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/plugin_package.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace ld = quillmere::host::plugins::loader;
namespace wire = quillmere::host::plugins::loader::wire;
using namespace std::chrono_literals;

// A test writes the scenario file first, then installs plugins, then sends calls or previews. Each
// coroutine is driven to its end by run() on the test's own thread, so no work on io moves forward
// between those steps.
class PluginScenarios : public ::testing::Test {
 protected:
  asio::io_context io;
  quillmere::test::TempDir dir;
  // The profile id p1 goes into this path and into child_env, so the plugin process and the test
  // meet in one directory: scenario.json goes in, one frames log per plugin comes out.
  fs::path data;
  std::unique_ptr<ld::PluginLoader> loader;

  void SetUp() override {
    data = dir.path() / "profile-data" / "p1";
    fs::create_directories(data);
    loader = std::make_unique<ld::PluginLoader>(10s);
    loader->with_env(ld::child_env(dir.path(), false, "p1"));
  }
  void TearDown() override { loader.reset(); }

  void scenario(const std::string& text) { quillmere::test::write_file(data / "scenario.json", text); }

  // co_spawn queues the coroutine and the loop below supplies the thread that runs it. The 0s wait
  // polls the future between handlers, and get() rethrows whatever the coroutine threw.
  template <typename T>
  T run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    while (f.wait_for(0s) != std::future_status::ready) {
      // An io_context that has run out of work stays stopped, and run_one() would then return at
      // once without running anything, so it must be restarted first.
      if (io.stopped()) io.restart();
      io.run_one();
    }
    return f.get();
  }

  // The same test binary is packaged for each id under its own version directory, so what tells
  // two plugins apart is the id and tool list written into the package, not the executable.
  std::expected<quillmere::host::plugins::store::Manifest, ld::LoaderError> install(const std::string& id,
                                                                           const std::string& tools) {
    quillmere::test::PackageSpec p;
    p.id = id;
    p.body = quillmere::test::read_file(QUILLMERE_TEST_PLUGIN);
    p.tools = tools;
    const fs::path version_dir = dir.path() / "versions" / id;
    quillmere::test::write_package(version_dir, p);
    return run(ld::spawn_plugin(*loader, version_dir, version_dir / p.executable, "0.7.6", nullptr,
                                quillmere::host::artifact_key::trusted_artifact_keys()));
  }

  std::expected<ld::CallResult, ld::LoaderError> call(const std::string& plugin, const std::string& tool,
                                                      json::value args = json::object(),
                                                      std::optional<json::value> approved = std::nullopt) {
    return run(ld::call(*loader, plugin, tool, std::move(args), std::move(approved), nullptr, nullptr));
  }

  // Sends a describe-effect frame straight over the plugin's io, without going through ld::call.
  // The handle is used unchecked, so the plugin must be installed and still registered.
  ld::FrameResult preview(const std::string& plugin, const std::string& tool, json::value args) {
    auto handle = loader->lookup(plugin);
    wire::DescribeEffectRequest req{"p-1", tool, std::move(args), std::nullopt, std::nullopt};
    return run(ld::round_trip(std::chrono::duration_cast<ld::Duration>(10s), *handle->io, wire::PluginRequest{req}));
  }
};

const char* kTools = R"([{"name":"search","risk_class":"READ","description":"Find things"},
                         {"name":"update","risk_class":"WRITE"},{"name":"hidden","risk_class":"FORBIDDEN"}])";

TEST_F(PluginScenarios, TwoPluginsShareOneScenarioFile) {
  // Behaviour can be set under the top-level calls or under one plugin's name. The array answer is
  // set for beta alone, so alpha's search still returns an object that names the tool.
  scenario(R"({"calls":{"update":{"executed":"missing"}},
               "plugins":{"beta":{"calls":{"search":{"behave":"array"}}}}})");
  ASSERT_TRUE(install("alpha", kTools));
  ASSERT_TRUE(install("beta", kTools));
  auto a = call("alpha", "search", json::parse(R"({"q":1})"));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->result.at("tool"), "search");
  auto b = call("beta", "search");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->result, json::parse("[1,2,3]"));
  // Every frame received is logged, per plugin.
  const std::string frames = quillmere::test::read_file(data / "frames-alpha.log");
  EXPECT_NE(frames.find("\"verb\":\"hello\""), std::string::npos) << frames;
  EXPECT_NE(frames.find("\"verb\":\"describe\""), std::string::npos);
  EXPECT_NE(frames.find("\"q\":1"), std::string::npos);
  EXPECT_EQ(quillmere::test::read_file(data / "frames-beta.log").find("\"q\":1"), std::string::npos);
}

TEST_F(PluginScenarios, ExecutedEffectsAndFailures) {
  // With an empty scenario, the arguments of each call choose the behaviour instead.
  scenario("{}");
  ASSERT_TRUE(install("acme", kTools));
  const json::value plan = json::parse(R"({"set":{"a":1}})");
  struct Case {
    const char* executed;
    // The executed_effect the caller should see: echoed gives the plan back, missing gives
    // nullopt, different gives the plan wrapped under drifted. Even the differing effect arrives
    // as a successful result, so ld::call does not refuse it.
    std::optional<json::value> want;
  } cases[] = {{"echoed", plan}, {"missing", std::nullopt}, {"different", json::parse(R"({"drifted":{"set":{"a":1}}})")}};
  for (const auto& c : cases) {
    auto r = call("acme", "update", json::object{{"executed", c.executed}}, plan);
    ASSERT_TRUE(r) << c.executed;
    EXPECT_EQ(r->executed_effect, c.want) << c.executed;
  }

  auto drift = call("acme", "update", json::object{{"behave", "effect_drift"}});
  ASSERT_FALSE(drift);
  EXPECT_EQ(drift.error().class_name(), "effect_drift");

  auto needs = call("acme", "search", json::object{{"behave", "needs_input"}});
  ASSERT_FALSE(needs);
  EXPECT_EQ(needs.error().class_name(), "needs_input");
  ASSERT_TRUE(needs.error().detail);
  EXPECT_EQ(needs.error().detail->at("requested_schema").at("type"), "object");

  // This case has to stay last: a plugin that dies during a call leaves the registry, and a later
  // call to acme would have no process to reach.
  auto died = call("acme", "search", json::object{{"behave", "die_mid"}});
  ASSERT_FALSE(died);
  EXPECT_FALSE(ld::registry::contains(*loader, "acme"));
}

TEST_F(PluginScenarios, EffectPreviews) {
  scenario(R"({"calls":{"update":{"risk_hints":["touches billing"]}}})");
  ASSERT_TRUE(install("acme", kTools));
  auto ok = preview("acme", "update", json::parse(R"({"id":7})"));
  ASSERT_TRUE(ok);
  // The answer is nested: frame, describe response, outcome. Both references point into ok, which
  // must outlive them, and std::get throws when another alternative is held.
  const auto& r = std::get<wire::DescribeEffectResponse>(*ok);
  const auto& effect = std::get<wire::DescribeEffectOk>(r).effect;
  EXPECT_EQ(effect.effect_plan, json::parse(R"({"tool":"update","args":{"id":7}})"));
  EXPECT_EQ(effect.risk_hints, std::vector<std::string>{"touches billing"});

  // A plan argument replaces the default tool-and-args plan as a whole, and the batch comes back
  // unchanged.
  auto batch = json::parse(R"({"batch":[{"plugin":"other","action":"x","params_hash":"h","effect_plan":{}}]})");
  auto planned = preview("acme", "update", json::object{{"plan", batch}});
  ASSERT_TRUE(planned);
  EXPECT_EQ(std::get<wire::DescribeEffectOk>(std::get<wire::DescribeEffectResponse>(*planned)).effect.effect_plan,
            batch);

  auto unsupported = preview("acme", "update", json::object{{"preview", "unsupported"}});
  ASSERT_TRUE(unsupported);
  EXPECT_TRUE(std::holds_alternative<wire::Unsupported>(std::get<wire::DescribeEffectResponse>(*unsupported)));
  auto err = preview("acme", "update", json::object{{"preview", "err"}, {"preview_class", "vendor_rejected"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(std::get<wire::CheckErr>(std::get<wire::DescribeEffectResponse>(*err)).class_, "vendor_rejected");
}

TEST_F(PluginScenarios, CrashAtStart) {
  // The process ends before its start completes, so install returns an error and leaves no
  // registry entry.
  scenario(R"({"plugins":{"acme":{"crash_at_start":true}}})");
  auto r = install("acme", kTools);
  ASSERT_FALSE(r);
  EXPECT_FALSE(ld::registry::contains(*loader, "acme"));
  ASSERT_TRUE(install("other", kTools));  // the section applies to its plugin only
}

}  // namespace

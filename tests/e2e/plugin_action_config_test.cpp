// `plugin action` hands the plugin the profile's stored configuration from
// the real credential store, and starts it without any when that store
// cannot be read or the demo data mode is on.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>

#include "host/artifact_key.hpp"
#include "host/secrets/install_secrets.hpp"
#include "host/secrets/keychain.hpp"
#include "host/plugins/store/store.hpp"
#include "tests/host/secrets/secrets_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/plugin_package.hpp"

namespace quillmere::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace kc = host::secrets::keychain;
namespace vault = host::secrets::install_secrets;

class PluginActionConfig : public RealKeyringTest {
 protected:
  TempDir pkg;
  fs::path starts;

  void SetUp() override {
    RealKeyringTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const std::string& s :
         {std::string(kc::kInstallSecretsService), std::string(kc::kInstallSecretsSessionKeyService)}) {
      secret_tool({"clear", "service", s, "account", "default"});
      forget_later(s);
    }
    write_file(config_dir() / "profiles" / "p1.toml", "");
    fs::create_directories(config_dir() / "profile-data" / "p1");
    starts = config_dir() / "starts.log";
    json::object scenario{{"tools", json::array{"echo"}}, {"starts", starts.string()}};
    std::ofstream(config_dir() / "profile-data" / "p1" / "scenario.json") << json::serialize(scenario);

    PackageSpec spec;
    spec.body = read_file(QUILLMERE_TEST_PLUGIN);
    spec.tools = R"([{"name":"echo","risk_class":"READ"}])";
    spec.config_schema = R"({"properties":{"region":{"type":"string"},"api_key":{"type":"string","secret":true}}})";
    write_package(pkg.path() / "acme", spec);
    auto installed = host::plugins::store::install_from_dir(host::plugins::store::store_root(config_dir()), pkg.path() / "acme",
                                                   host::artifact_key::trusted_artifact_keys(), {});
    ASSERT_TRUE(installed) << installed.error().text();
  }

  ProcessResult action(bool with_bus, std::map<std::string, std::string> env = {}) {
    ProcessOptions opts;
    opts.env = std::move(env);
    if (with_bus)
      if (const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS")) opts.env["DBUS_SESSION_BUS_ADDRESS"] = bus;
    return run_quillmere({"plugin", "action", "acme", "echo", "--profile", "p1", "--json"}, config_dir().string(),
                         opts);
  }
};

TEST_F(PluginActionConfig, StoredConfigurationReachesThePluginOrItStartsWithout) {
  ASSERT_TRUE(vault::set_plugin_config(
      "p1", R"({"acme":{"api_key":"pa-secret-value","region":"eu"},"other":{"token":"pa-other-secret"}})"));

  auto ok = action(true);
  ASSERT_EQ(ok.status, 0) << ok.err << ok.out;
  EXPECT_EQ(json::parse(ok.out).at("result").at("ctx"),
            json::parse(R"({"config":{"region":"eu"},"secrets":{"api_key":"pa-secret-value"}})"));
  EXPECT_EQ(ok.err.find("pa-other-secret"), std::string::npos);

  // No session bus and no session copy: the vault cannot be read, and the
  // plugin starts without a call context rather than not at all.
  fs::remove(vault::session_copy_path());
  fs::remove(starts);
  auto unread = action(false);
  ASSERT_EQ(unread.status, 0) << unread.err << unread.out;
  EXPECT_FALSE(json::parse(unread.out).at("result").as_object().contains("ctx")) << unread.out;
  EXPECT_TRUE(fs::exists(starts));
  for (const auto* text : {&unread.out, &unread.err}) EXPECT_EQ(text->find("pa-secret-value"), std::string::npos);
}

// In the demo data mode, by the marker or by the environment, the configured
// plugin is started without its stored configuration: what its call's `ctx`
// held is what it reports, and no secret reaches any output.
TEST_F(PluginActionConfig, TheDemoModeHandsThePluginNoCredentials) {
  ASSERT_TRUE(vault::set_plugin_config("p1", R"({"acme":{"api_key":"pa-demo-secret","region":"eu"}})"));
  struct Case {
    const char* name;
    bool marker;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {"the marker", true, {}},
      {"the environment", false, {{"QUILLMERE_DATA_MODE", "demo"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.marker) {
      auto on = run_quillmere({"demo", "enable"}, config_dir().string());
      ASSERT_EQ(on.status, 0) << on.err;
    }
    auto r = action(true, c.env);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const auto doc = json::parse(r.out);
    const auto& result = doc.at("result").as_object();
    EXPECT_FALSE(result.contains("ctx")) << r.out;
    for (const auto* text : {&r.out, &r.err}) EXPECT_EQ(text->find("pa-demo-secret"), std::string::npos);
    if (c.marker) {
      ASSERT_EQ(run_quillmere({"demo", "disable"}, config_dir().string()).status, 0);
    }
  }
  // Live again: the same plugin gets its configuration.
  auto live = action(true);
  ASSERT_EQ(live.status, 0) << live.err << live.out;
  EXPECT_EQ(json::parse(live.out).at("result").at("ctx").at("secrets").at("api_key"), "pa-demo-secret");
}

}  // namespace
}  // namespace quillmere::test

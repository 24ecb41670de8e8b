// The connection test of `plugin config test`: the classification of a
// plugin's reported failure, the report, and the test itself against a
// signed test plugin started from the store.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <csignal>
#include <fstream>
#include <sstream>

#include "host/artifact_key.hpp"
#include "host/secrets/install_secrets.hpp"
#include "host/plugins/config/plugin_config.hpp"
#include "host/plugins/config/plugin_config_test.hpp"
#include "host/plugins/store/recall.hpp"
#include "host/plugins/store/store.hpp"
#include "tests/host/secrets/secrets_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/plugin_package.hpp"

namespace quillmere::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace pct = host::plugins::config::plugin_config_test;
namespace pc = host::plugins::config::plugin_config;

// The lambda runs during static initialisation, before a test starts, so a write to a plugin that
// has already exited comes back as an error instead of ending the test process.
const bool kPluginConfigTestSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

TEST(ConnectionTestOutcome, ReportedFailuresAreClassified) {
  struct Case {
    const char* cls;
    const char* message;
    const char* want_class;
    const char* want_message;
    bool reachable;
  };
  // The vendor's refusal can sit in the class or in the text. The first row has the class x, but
  // its message names vendor_rejected once the handler prefix is gone, and the 401 then makes it
  // credentials_rejected. With no such hint, as in "quota exceeded", vendor_rejected stays. The
  // reachable flag is true in just these three rows, where the vendor did answer.
  const Case cases[] = {
      {"x", "handler failed: vendor_rejected: login failed (401 Unauthorized)", "credentials_rejected",
       "credentials rejected (check keys): vendor_rejected: login failed (401 Unauthorized)", true},
      {"vendor_rejected", "quota exceeded", "vendor_rejected", "quota exceeded", true},
      {"vendor_rejected", "FORBIDDEN by policy", "credentials_rejected", "credentials rejected (check keys): FORBIDDEN by policy", true},
      {"config_missing", "no base_url", "config_missing", "not configured yet: no base_url", false},
      {"x", "vendor_unavailable: dns", "vendor_unavailable", "cannot reach vendor: vendor_unavailable: dns", false},
      {"own_class", "Timeout: slow", "own_class", "Timeout: slow", false},
      {"own_class", "config_missing: ", "own_class", "config_missing: ", false},
      // At most one prefix is stripped.
      {"own_class", "unknown tool: handler failed: x", "own_class", "handler failed: x", false},
  };
  for (const auto& c : cases) {
    auto o = pct::classify_failure(c.cls, c.message, 7);
    EXPECT_EQ(o.error_class, c.want_class) << c.message;
    EXPECT_EQ(o.message, c.want_message);
    EXPECT_EQ(o.reachable, c.reachable) << c.message;
    // Holds for the reachable rows too: a vendor that refused the keys was reached but
    // authenticated nobody.
    EXPECT_FALSE(o.authenticated);
    EXPECT_EQ(o.latency_ms, 7u);
  }
  EXPECT_EQ(pct::print_ok(3, nullptr).message, "connection ok");
  // The detail is printed with its keys sorted: b before a goes in, a before b comes out, so the
  // text does not depend on the order the plugin wrote.
  EXPECT_EQ(pct::print_ok(3, json::parse(R"({"b":1, "a":[true]})")).message, R"(connection ok ({"a":[true],"b":1}))");
}

TEST(ConnectionTestOutcome, ReportForms) {
  std::ostringstream out, err;
  auto ok = pct::print_ok(12, nullptr);
  // The value inside the result is the failure flag: false after a passed test, true after a
  // failed one.
  EXPECT_FALSE(pct::report_json("psa", ok, false, out, err).value());
  EXPECT_EQ(out.str(), "'psa': connection ok (12 ms)\n");
  // Both streams are shared by the whole test, so out is emptied before the next exact comparison,
  // which would otherwise see the earlier text as well.
  out.str("");
  EXPECT_FALSE(pct::report_json("psa", ok, true, out, err).value());
  EXPECT_EQ(out.str(), R"({"authenticated":true,"detail":"connection ok","latency_ms":12,"plugin":"psa","reachable":true,"status":"ok"})"
                       "\n");
  out.str("");
  // There is no latency here, and neither form invents one: the text has no "(... ms)" ending and
  // the JSON has no latency_ms member.
  pct::ConfigTestOutcome bad{std::nullopt, "No plugin 'psa' is installed.", "not_installed", false, false};
  // In the text form a failure goes to err and leaves out empty; in the JSON form it goes to out,
  // just as a success does.
  EXPECT_TRUE(pct::report_json("psa", bad, false, out, err).value());
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "'psa': No plugin 'psa' is installed.\n");
  EXPECT_TRUE(pct::report_json("psa", bad, true, out, err).value());
  EXPECT_EQ(out.str(), R"({"authenticated":false,"detail":"No plugin 'psa' is installed.","error_class":"not_installed",)"
                       R"("plugin":"psa","reachable":false,"status":"error"})"
                       "\n");
}

// Installs a signed acme package into a temporary store, then runs the connection test on it with
// the profile ops. install() has to come before scenario(), because the scenario file is written
// into the version_dir that install() finds.
class ConnectionTest : public SecretsTest {
 protected:
  fs::path version_dir;
  fs::path requests;

  void SetUp() override {
    SecretsTest::SetUp();
    write_file(config_dir() / "profiles" / "ops.toml", "");
    requests = config_dir() / "requests.log";
  }

  void install(std::string tools = R"([{"name":"echo","risk_class":"READ"}])") {
    PackageSpec spec;
    // The package carries the real test plugin binary, so what gets installed can be started.
    spec.body = read_file(QUILLMERE_TEST_PLUGIN);
    spec.tools = std::move(tools);
    // api_key is marked secret and base_url is not, which decides the half of the call context
    // each of them travels in.
    spec.config_schema = R"({"properties":{"base_url":{},"api_key":{"secret":true}}})";
    write_package(pkg_.path() / "acme", spec);
    auto r = host::plugins::store::install_from_dir(host::plugins::store::store_root(config_dir()), pkg_.path() / "acme",
                                           host::artifact_key::trusted_artifact_keys(), {});
    ASSERT_TRUE(r) << r.error().text();
    // The version directory is read back from the store rather than put together here; exactly one
    // entry makes it unambiguous.
    auto dirs = host::plugins::store::list_version_dirs(host::plugins::store::store_root(config_dir()), "acme", "1.0.0");
    ASSERT_EQ(dirs.size(), 1u);
    version_dir = dirs[0];
  }

  // The plugin reads its scenario beside its executable (it gets no data directory here).
  void scenario(json::object s) {
    // The defaults fit install()'s default tool list. A test that installs other tools has to name
    // them here too, and one that passes its own features replaces the whole list.
    if (!s.contains("tools")) s["tools"] = json::array{"echo"};
    if (!s.contains("features")) s["features"] = json::array{"progress", "validate_config"};
    s["requests"] = requests.string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a plugin starts. Opening it also discards the previous scenario.
    std::ofstream(version_dir / "scenario.json") << json::serialize(s);
  }

  pct::ConfigTestOutcome test() {
    // A fresh context for every call: run() returns once the coroutine has no work left, so get()
    // finds its result ready, or rethrows what the coroutine threw.
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, pct::test_plugin(config_dir(), "acme", "ops"), boost::asio::use_future);
    io.run();
    return f.get();
  }

  TempDir pkg_;
};

TEST_F(ConnectionTest, RepliesBecomeOutcomes) {
  install();
  ASSERT_TRUE(pc::PluginCredentialStore(config_dir(), "ops").write("acme", {{"api_key", "ak-stored-secret"},
                                                                            {"base_url", "https://v"}}));
  struct Case {
    json::object validate;
    std::optional<std::string> cls;
    std::string message_start;
  };
  // The first row makes the plugin put the stored api_key into its detail, which must come out
  // masked. The last row says ok but carries a foreign call_id, so it counts as a broken exchange
  // and not as a success.
  const Case cases[] = {
      {{{"status", "ok"}, {"detail_secret", "api_key"}}, std::nullopt,
       R"(connection ok ({"account":"token ***redacted*** accepted"}))"},
      {{{"status", "ok"}}, std::nullopt, "connection ok"},
      {{{"status", "unsupported"}}, "no_test_available", "'acme' does not support a connection test yet."},
      {{{"status", "err"}, {"class", "vendor_rejected"}, {"message", "handler failed: bad key (403)"}},
       "credentials_rejected", "credentials rejected (check keys): bad key (403)"},
      {{{"status", "ok"}, {"call_id", "acme-vc-999999"}}, "plugin_error",
       "malformed plugin frame: validate_config response desync: reply did not match call_id acme-vc-"},
  };
  for (const auto& c : cases) {
    scenario({{"validate", c.validate}});
    auto o = test();
    EXPECT_EQ(o.error_class, c.cls) << o.message;
    // Compared by its start, because the desync text goes on after acme-vc- with a part the table
    // does not fix.
    EXPECT_TRUE(o.message.starts_with(c.message_start)) << o.message;
    // The plugin was started in all these cases, so failures carry a latency too.
    EXPECT_TRUE(o.latency_ms.has_value());
    EXPECT_EQ(o.message.find("ak-stored-secret"), std::string::npos);
  }
  // The request carried the profile's configuration.
  scenario({{"ctx_dump", (config_dir() / "ctx.json").string()}});
  // With no validate entry in the scenario, the plugin's default reply is a success.
  EXPECT_FALSE(test().error_class);
  EXPECT_EQ(json::parse(read_file(config_dir() / "ctx.json")),
            json::parse(R"({"config":{"base_url":"https://v"},"secrets":{"api_key":"ak-stored-secret"}})"));
}

TEST_F(ConnectionTest, AWithheldPluginIsNeverStarted) {
  // The INTENSE tool is what makes the host withhold the configuration. A test without the
  // credentials would prove nothing, so it ends before a process exists.
  install(R"([{"name":"echo","risk_class":"READ"},{"name":"wipe","risk_class":"INTENSE"}])");
  scenario({{"tools", json::array{"echo", "wipe"}}, {"starts", (config_dir() / "starts.log").string()}});
  auto withheld = test();
  EXPECT_EQ(withheld.error_class, "config_withheld");
  // Nothing was started, so there is no time to report.
  EXPECT_FALSE(withheld.latency_ms);
  EXPECT_FALSE(fs::exists(config_dir() / "starts.log"));

}

TEST_F(ConnectionTest, WithoutTheFeatureNothingIsAsked) {
  install();
  scenario({{"features", json::array{"progress"}}});
  auto no_feature = test();
  EXPECT_EQ(no_feature.error_class, "no_test_available");
  // Unlike the withheld case the plugin did start, which gives a latency; the missing request log
  // shows that it was not asked to validate.
  EXPECT_TRUE(no_feature.latency_ms);
  EXPECT_FALSE(fs::exists(requests));
}

TEST_F(ConnectionTest, ARecalledVersionIsNeverStarted) {
  install();
  scenario({{"starts", (config_dir() / "starts.log").string()}});
  host::plugins::store::recall::PersistedBlock block;
  block.kind = "plugin";
  block.id = "acme";
  // The star covers every version, so the installed 1.0.0 falls under the block.
  block.range = "*";
  block.reason = "leaks credentials";
  write_file(host::plugins::store::recall::state_path(config_dir()), host::plugins::store::recall::serialize_state(std::nullopt, {block}));
  // Makes sure the written state is readable and holds the block, so that the refusal below is not
  // tested against an empty recall list.
  ASSERT_FALSE(host::plugins::store::recall::load_config_recall_state(config_dir()).blocks.empty());
  auto o = test();
  EXPECT_EQ(o.error_class, "not_loadable");
  EXPECT_FALSE(fs::exists(config_dir() / "starts.log"));
}

TEST_F(ConnectionTest, AnUnreadableStoreStartsThePluginWithoutItsConfiguration) {
  install();
  scenario({{"starts", (config_dir() / "starts.log").string()}, {"ctx_dump", (config_dir() / "ctx.json").string()}});
  // The failure is set after install(), so just the connection test's reading of the secrets meets
  // it.
  backend_->fail(host::secrets::keychain::MemoryBackend::Op::Read,
                 host::secrets::keychain::KeychainError{host::secrets::keychain::KeychainError::Kind::Unavailable, "no session bus"});
  // The outcome is left aside; what counts is that the plugin started and which context it
  // received.
  test();
  EXPECT_TRUE(fs::exists(config_dir() / "starts.log"));
  EXPECT_EQ(read_file(config_dir() / "ctx.json"), "none");
}

}  // namespace
}  // namespace quillmere::test

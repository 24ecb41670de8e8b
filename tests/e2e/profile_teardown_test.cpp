// `profile delete` tears down the profile's plugin credentials in a real
// keyring: its consolidated configuration and HTTP token in the vault, its
// per-plugin keychain items and its data directory.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "host/secrets/install_secrets.hpp"
#include "host/secrets/keychain.hpp"
#include "host/plugins/config/plugin_config.hpp"
#include "tests/host/plugins/config/plugin_config_fixture.hpp"
#include "tests/host/secrets/secrets_fixture.hpp"

namespace quillmere::test {
namespace {

namespace pc = host::plugins::config::plugin_config;
namespace kc = host::secrets::keychain;
namespace vault = host::secrets::install_secrets;

class ProfileTeardownTest : public RealKeyringTest {
 protected:
  void SetUp() override {
    RealKeyringTest::SetUp();
    // A skip or fatal failure in the base SetUp returns to this function and does not end it, so
    // it has to stop here before it touches the keyring.
    if (IsSkipped() || HasFatalFailure()) return;
    // These two services have fixed names that do not depend on the test's directory, so an item
    // left by an earlier run would otherwise be found by this one.
    for (const std::string& s : {std::string(kc::kInstallSecretsService), std::string(kc::kInstallSecretsSessionKeyService)}) {
      secret_tool({"clear", "service", s, "account", "default"});
      forget_later(s);
    }
  }
  ProcessResult quillmere(const std::vector<std::string>& args) {
    ProcessOptions opts;
    // The child is handed the session bus address explicitly so that it talks to the same keyring
    // as the test. When the variable is unset it is left out, not passed as empty.
    if (const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS")) opts.env["DBUS_SESSION_BUS_ADDRESS"] = bus;
    return run_quillmere(args, config_dir().string(), opts);
  }
};

// Fills every place that keeps credentials under the profile's name, deletes the profile, then
// creates it again under the same name and looks for anything that came back.
TEST_F(ProfileTeardownTest, DeleteLeavesNothingForARecreatedProfile) {
  FakeStore store;
  store.install("psa", {{"close", "INTENSE", true}});
  ASSERT_EQ(quillmere({"profile", "create", "ops", "--plugins", "psa,rmm", "--json"}).status, 0);
  forget_later(pc::plugin_item_service("rmm", "ops"));

  pc::PluginCredentialStore creds(config_dir(), "ops");
  ASSERT_TRUE(creds.write("psa", {{"api_key", "td-psa-secret"}}));
  ASSERT_TRUE(creds.write("rmm", {{"client_secret", "td-rmm-secret"}}));
  ASSERT_TRUE(vault::set_http_token("ops", "td-token-secret"));
  // A second profile's token is the control: the delete must take the entries of ops out of the
  // vault and leave this one.
  ASSERT_TRUE(vault::set_http_token("keep", "td-keep-token"));
  TempDir elsewhere;
  write_file(elsewhere / "notes.txt", "keep me");
  std::filesystem::create_directories(config_dir() / "profile-data");
  // The data directory is a link to a folder outside the configuration. A recursive delete that
  // followed it would take notes.txt as well.
  std::filesystem::create_directory_symlink(elsewhere.path(), config_dir() / "profile-data" / "ops");

  auto deleted = quillmere({"profile", "delete", "ops", "--yes", "--json"});
  ASSERT_EQ(deleted.status, 0) << deleted.err << deleted.out;
  auto doc = boost::json::parse(deleted.out).as_object();
  EXPECT_EQ(doc.at("action"), "deleted");
  const auto& removed = doc.at("credentials").at("deleted").as_array();
  // Compares whole array elements, so a longer name that merely contains the expected one does not
  // count.
  auto has = [&](std::string_view name) {
    return std::find(removed.begin(), removed.end(), boost::json::value(name)) != removed.end();
  };
  EXPECT_TRUE(has("ca.quillmere.app.plugin-config.profile.ops")) << deleted.out;
  EXPECT_TRUE(has("ca.quillmere.app.http-transport-token.v2.profile.ops")) << deleted.out;
  EXPECT_TRUE(has("ca.quillmere.app.plugin.rmm.profile.ops")) << deleted.out;
  EXPECT_TRUE(has((config_dir() / "profile-data" / "ops").string())) << deleted.out;
  EXPECT_TRUE(doc.at("credentials").at("failed").as_array().empty());

  // The link went, its target did not.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(config_dir() / "profile-data" / "ops")));
  EXPECT_EQ(read_file(elsewhere / "notes.txt"), "keep me");

  ASSERT_EQ(quillmere({"profile", "create", "ops", "--plugins", "psa,rmm", "--json"}).status, 0);
  new_process();
  // The read itself must succeed and find nothing; a read that failed would not match nullopt.
  EXPECT_EQ(vault::plugin_config("ops").value(), std::nullopt);
  EXPECT_EQ(vault::http_token("ops").value(), std::nullopt);
  EXPECT_EQ(vault::http_token("keep").value(), "td-keep-token");
  EXPECT_EQ(creds.read_values("psa").value(), std::nullopt);
  EXPECT_EQ(creds.read_values("rmm").value(), std::nullopt);

  // The token of keep is still stored at this point, yet it too must not appear in a file under
  // the configuration directory or in the delete's output.
  const std::vector<std::string> secrets{"td-psa-secret", "td-rmm-secret", "td-token-secret", "td-keep-token"};
  EXPECT_EQ(files_holding(config_dir(), secrets), std::vector<std::string>{});
  for (const auto& s : secrets) {
    EXPECT_EQ(deleted.out.find(s), std::string::npos);
    EXPECT_EQ(deleted.err.find(s), std::string::npos);
  }
}

// No bus address is passed on here, unlike in the fixture above. The credentials cannot be
// confirmed as removed, so the delete reports failure and leaves the profile file, which a second
// attempt needs.
TEST(ProfileTeardownWithoutKeychain, KeepsTheProfileForARetry) {
  TempDir dir;
  const std::string cfg = (dir / "cfg").string();
  ASSERT_EQ(run_quillmere({"profile", "create", "flat", "--json"}, cfg).status, 0);
  auto r = run_quillmere({"profile", "delete", "flat", "--yes", "--json"}, cfg);
  EXPECT_EQ(r.status, 1) << r.err << r.out;
  EXPECT_EQ(boost::json::parse(r.out).at("action"), "delete_incomplete");
  EXPECT_TRUE(std::filesystem::exists(dir / "cfg" / "profiles" / "flat.toml"));
}

}  // namespace
}  // namespace quillmere::test

// A plugin configured from the real Secret Service of scripts/with-keyring:
// its stored secret, one with a double quote and a backslash in it, is kept
// out of the call journal both as itself and in its JSON-escaped form.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "host/secrets/install_secrets.hpp"
#include "host/secrets/keychain.hpp"
#include "tests/host/context/dispatch_fixture.hpp"
#include "tests/host/secrets/secrets_fixture.hpp"
#include "tests/support/build_paths.hpp"

namespace {

namespace json = boost::json;
namespace kc = quillmere::host::secrets::keychain;
using quillmere::test::Dispatch;

// Runs the command-line keyring client with `args` appended to its path. `input`, when given,
// becomes its standard input, which is how a secret is handed over without showing in the argument
// list. The caller gets the whole process result and has to look at `status` itself.
quillmere::test::ProcessResult secret_tool(std::vector<std::string> args, std::optional<std::string> input = {}) {
  std::vector<std::string> argv{"/usr/bin/secret-tool"};
  argv.insert(argv.end(), args.begin(), args.end());
  quillmere::test::ProcessOptions opts;
  // A variable that is unset here is left out rather than passed on as an empty string.
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "HOME", "XDG_RUNTIME_DIR"})
    if (const char* v = ::getenv(name)) opts.env[name] = v;
  opts.stdin_data = std::move(input);
  return quillmere::test::run_process(argv, opts);
}

class KeyringDispatch : public Dispatch {
 protected:
  // An early exit through the skip or the failure leaves `armed_` false. GoogleTest still calls
  // TearDown then, and that flag keeps it from restoring a state that was not saved.
  void SetUp() override {
    Dispatch::SetUp();
    const char* home = ::getenv("QUILLMERE_KEYRING_HOME");
    if (home == nullptr) GTEST_SKIP() << "no throw-away Secret Service; run under scripts/with-keyring";
    // Taken before the keyring is first touched and let go last in TearDown, so saving, testing
    // and restoring all happen while it is held.
    lock_.emplace();
    if (!quillmere::test::wait_for_secret_service()) GTEST_FAIL() << "no Secret Service on the session bus of scripts/with-keyring";
    // The return value is the backend that was set before; TearDown puts it back.
    previous_ = kc::set_backend(nullptr);
    ::setenv("QUILLMERE_CONFIG_DIR", f.dir.path().c_str(), 1);
    ::unsetenv("QUILLMERE_SECRETS_SOCK");
    quillmere::test::new_process();
    // Status 0 means an item was already there, and its output is what TearDown stores again. Any
    // other status makes TearDown clear the item the test wrote.
    saved_ = secret_tool({"lookup", "service", vault_item_, "account", "default"});
    armed_ = true;
  }
  void TearDown() override {
    Dispatch::TearDown();
    if (armed_) {
      if (saved_.status == 0)
        secret_tool({"store", "--label=" + vault_item_, "service", vault_item_, "account", "default"}, saved_.out);
      else
        secret_tool({"clear", "service", vault_item_, "account", "default"});
      quillmere::test::new_process();
      kc::set_backend(previous_);
      ::unsetenv("QUILLMERE_CONFIG_DIR");
    }
    lock_.reset();
  }

  // Lookup, store and clear must all name this same service, or TearDown would restore a different
  // item from the one the test overwrote.
  const std::string vault_item_{kc::kInstallSecretsService};
  quillmere::test::ProcessResult saved_;
  std::shared_ptr<kc::KeychainBackend> previous_;
  bool armed_ = false;
  std::optional<quillmere::test::KeyringLock> lock_;
};

TEST_F(KeyringDispatch, AStoredSecretWithAQuoteIsRedactedInEveryForm) {
  quillmere::test::PackageSpec p;
  p.id = "alpha";
  p.body = quillmere::test::read_file(QUILLMERE_TEST_PLUGIN);
  p.tools = R"([{"name":"a_read","risk_class":"READ"}])";
  // `api_key` is marked secret and `region` is not, so one call shows both what is redacted and
  // what is kept.
  p.config_schema = R"({"type":"object","properties":{"api_key":{"type":"string","secret":true},
                        "region":{"type":"string","secret":false}}})";
  const auto src = f.dir / "src-alpha";
  quillmere::test::write_package(src, p);
  ASSERT_TRUE(quillmere::host::plugins::store::install_from_dir(quillmere::host::plugins::store::store_root(f.dir.path()), src,
                                                       quillmere::host::artifact_key::trusted_artifact_keys(), {}));
  // The literal spells pa"ss\word-77; serialized as JSON it reads pa\"ss\\word-77. Both forms end
  // in word-77, so one search for that tail finds either of them.
  const std::string secret = "pa\"ss\\word-77";
  json::object stored{{"alpha", json::object{{"api_key", secret}, {"region", "eu-west"}}}};
  ASSERT_TRUE(quillmere::host::secrets::install_secrets::set_plugin_config("ops", json::serialize(stored)));
  quillmere::test::new_process();  // the serving process reads it afresh from the keyring
  start();

  // The client quotes the secret back: in the arguments' JSON it is escaped.
  auto r = call("a_read", json::object{{"note", "the key is " + secret}, {"region", "eu-west"}});
  ASSERT_EQ(cls(r), std::nullopt) << text(r);
  // Held to the end of the test because `rec` refers into the sink's own vector.
  std::lock_guard lock(f.sink->mu);
  ASSERT_EQ(f.sink->records.size(), 1u);
  const auto& rec = f.sink->records[0];
  ASSERT_TRUE(rec.params_json);
  ASSERT_TRUE(rec.result_sample);
  for (const std::string* recorded : {&*rec.params_json, &*rec.result_sample}) {
    EXPECT_EQ(recorded->find("word-77"), std::string::npos) << *recorded;
    // The words before the secret must survive, which shows that only the secret was replaced and
    // not the whole argument.
    EXPECT_NE(recorded->find("the key is ***redacted***"), std::string::npos) << *recorded;
    EXPECT_NE(recorded->find("eu-west"), std::string::npos) << *recorded;  // plain values stay
  }
}

}  // namespace

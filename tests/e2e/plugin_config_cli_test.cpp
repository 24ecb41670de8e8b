// `quillmere plugin config …` against the built binary, a signed test plugin
// in the store and the throw-away keyring of scripts/with-keyring.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "common/base64.hpp"
#include "host/artifact_key.hpp"
#include "host/secrets/install_secrets.hpp"
#include "host/secrets/keychain.hpp"
#include "host/plugins/config/plugin_config.hpp"
#include "host/plugins/store/store.hpp"
#include "tests/host/secrets/secrets_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/live_serve.hpp"
#include "tests/support/plugin_package.hpp"
#include "tests/support/sockets.hpp"

namespace quillmere::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace kc = host::secrets::keychain;
namespace pc = host::plugins::config::plugin_config;

// What a client sends `serve` to call `tool` once per entry of `calls`
// (request ids 2, 3, ...), after the protocol's opening.
std::string serve_input(const char* tool, const std::vector<json::object>& calls) {
  std::string in =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n";
  int id = 2;
  for (const auto& args : calls)
    in += json::serialize(json::object{{"jsonrpc", "2.0"},
                                       {"id", id++},
                                       {"method", "tools/call"},
                                       {"params", json::object{{"name", tool}, {"arguments", args}}}}) +
          "\n";
  return in;
}

class PluginConfigCli : public RealKeyringTest {
 protected:
  TempDir pkg;
  fs::path version_dir;

  void SetUp() override {
    RealKeyringTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const std::string& s :
         {std::string(kc::kInstallSecretsService), std::string(kc::kInstallSecretsSessionKeyService)}) {
      secret_tool({"clear", "service", s, "account", "default"});
      forget_later(s);
    }
    write_file(config_dir() / "profiles" / "p1.toml", "");
    PackageSpec spec;
    spec.body = read_file(QUILLMERE_TEST_PLUGIN);
    spec.tools = R"([{"name":"echo","risk_class":"READ"}])";
    spec.config_schema = R"({"required":["base_url","api_key"],"properties":{
        "base_url":{"description":"Vendor endpoint"},
        "api_key":{"secret":true,"description":"API key"},
        "signing_keys":{"type":"array","secret":true,"description":"Signing keys"},
        "region":{"default":"eu"}}})";
    write_package(pkg.path() / "acme", spec);
    auto installed = host::plugins::store::install_from_dir(host::plugins::store::store_root(config_dir()), pkg.path() / "acme",
                                                   host::artifact_key::trusted_artifact_keys(), {});
    ASSERT_TRUE(installed) << installed.error().text();
    auto dirs = host::plugins::store::list_version_dirs(host::plugins::store::store_root(config_dir()), "acme", "1.0.0");
    ASSERT_EQ(dirs.size(), 1u);
    version_dir = dirs[0];
  }

  ProcessResult run(const std::vector<std::string>& args, ProcessOptions opts = {}, bool with_bus = true,
                    const Dialogue& dialogue = {}) {
    if (with_bus)
      if (const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS")) opts.env["DBUS_SESSION_BUS_ADDRESS"] = bus;
    std::vector<std::string> argv{"plugin", "config"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_quillmere(argv, config_dir().string(), opts, dialogue);
  }

  ProcessResult set(const std::vector<std::string>& args, std::string input) {
    ProcessOptions opts;
    opts.stdin_data = std::move(input);
    std::vector<std::string> argv{"set", "acme", "--profile", "p1"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, opts);
  }

  // Holds the user's credential lock as another process would (a
  // descriptor of its own); the descriptor, to close.
  static int hold_credential_lock() { return hold_lock(host::secrets::install_secrets::lock_path()); }
  static int hold_lock(const fs::path& lock) {
    fs::create_directories(lock.parent_path());
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX), 0);
    return fd;
  }

  std::optional<pc::ValueMap> stored() { return stored_for("acme"); }
  std::optional<pc::ValueMap> stored_for(std::string_view plugin) {
    new_process();
    return pc::PluginCredentialStore(config_dir(), "p1").read_values(plugin).value();
  }
};

TEST_F(PluginConfigCli, RefusalsAndHelp) {
  auto bare = run({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_NE(bare.err.find("Usage: quillmere plugin config"), std::string::npos) << bare.err;
  EXPECT_NE(bare.err.find("reap-legacy"), std::string::npos);

  auto no_profile = run({"set", "psa"});
  EXPECT_EQ(no_profile.status, 2);
  EXPECT_EQ(no_profile.err,
            "this write verb requires at least one explicit `--profile <id>` — a hidden-default write is the classic "
            "wrong-profile foot-gun; no `default_profile` is consulted for a credential write. Repeat `--profile` to "
            "write several profiles.\n");

  auto reap = run({"reap-legacy", "--json"});
  EXPECT_EQ(reap.status, 2);
  EXPECT_EQ(reap.out, "");
  EXPECT_TRUE(reap.err.starts_with("Refusing to reap legacy credentials without confirmation. Re-run with `--yes`.\n"));

  auto twice = run({"get", "acme", "--profile", "a", "--profile", "b"});
  EXPECT_EQ(twice.status, 2);
  EXPECT_EQ(twice.out, "");

  auto no_default = run({"get", "acme", "--json"});
  EXPECT_EQ(no_default.status, 2);
  EXPECT_TRUE(no_default.err.starts_with("no routing/composition profile selected")) << no_default.err;
}

TEST_F(PluginConfigCli, StoredKeysAreShownNeverSecretValues) {
  auto first = set({"--json"}, R"({"base_url":"https://vendor","api_key":"cli-secret-1","extra":"x"})");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, R"({"applies":"next_start","id":"acme","keys":["api_key","base_url","extra"],)"
                       R"("merged":false,"status":"ok","withheld":false})"
                       "\n");

  auto get = run({"get", "acme", "--profile", "p1", "--json"});
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(json::parse(get.out).at("values"), json::parse(R"({"base_url":"https://vendor"})"));
  auto list = run({"list", "--profile", "p1", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(json::parse(list.out), json::parse(R"({"plugins":[{"config_eligible":true,"id":"acme",
      "key_names":["api_key","base_url","extra"],"posture":"configured","requires_config":true}]})"));
  auto schema = run({"schema", "acme", "--profile", "ignored"});
  ASSERT_EQ(schema.status, 0) << schema.err;
  EXPECT_EQ(schema.out,
            "Config schema for 'acme' (4 field(s)):\n"
            "  base_url (required) — Vendor endpoint\n"
            "  api_key (required) (secret) — API key\n"
            "  signing_keys (secret) — Signing keys\n"
            "  region — \n");
  auto missing = run({"schema", "ghost", "--json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(json::parse(missing.out).at("error"), "schema_unavailable");
  for (const auto* r : {&first, &get, &list, &schema})
    EXPECT_EQ((r->out + r->err).find("cli-secret-1"), std::string::npos);
}

// Serving processes read the configuration once: every write says when they
// see it, in words and as `applies`, and a plugin whose INTENSE tool needs no
// effect plan is named as never receiving it, by `set` and by `get`.
TEST_F(PluginConfigCli, WritesSayWhenAndWhetherThePluginSeesThem) {
  auto human = set({}, R"({"base_url":"https://vendor","api_key":"cli-secret-3"})");
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_NE(human.out.find("Values are never displayed.\nRunning servers pick this up at their next start; servers "
                           "whose secrets come from a running secrets broker only once the broker has been restarted "
                           "too.\n"),
            std::string::npos)
      << human.out;
  auto eligible = run({"get", "acme", "--profile", "p1", "--json"});
  ASSERT_EQ(eligible.status, 0) << eligible.err;
  EXPECT_EQ(json::parse(eligible.out).at("withheld"), false);

  PackageSpec spec;
  spec.id = "wiper";
  spec.tools = R"([{"name":"lookup","risk_class":"READ"},{"name":"wipe_all","risk_class":"INTENSE"}])";
  write_package(pkg.path() / "wiper", spec);
  ASSERT_TRUE(host::plugins::store::install_from_dir(host::plugins::store::store_root(config_dir()),
                                                     pkg.path() / "wiper", host::artifact_key::trusted_artifact_keys(),
                                                     {}));
  const std::string reason =
      "its tool 'wipe_all' is INTENSE without a mandatory effect plan, so the host withholds stored configuration "
      "from the whole plugin by design: it starts without it";
  ProcessOptions input;
  input.stdin_data = R"({"token":"cli-secret-4"})";
  auto withheld = run({"set", "wiper", "--profile", "p1", "--json"}, input);
  ASSERT_EQ(withheld.status, 0) << withheld.err;
  auto doc = json::parse(withheld.out);
  EXPECT_EQ(doc.at("applies"), "never");
  EXPECT_EQ(doc.at("withheld"), true);
  EXPECT_EQ(doc.at("withheld_reason").as_string(), reason);

  write_file(config_dir() / "profiles" / "p2.toml", "");
  input.stdin_data = R"({"token":"cli-secret-4"})";
  auto both = run({"set", "wiper", "--profile", "p1", "--profile", "p2", "--force"}, input);
  ASSERT_EQ(both.status, 0) << both.err;
  EXPECT_TRUE(both.out.ends_with("The host never hands this configuration to 'wiper': " + reason + ".\n")) << both.out;
  EXPECT_EQ(both.out.find("Running servers pick this up"), std::string::npos) << both.out;

  auto get_json = run({"get", "wiper", "--profile", "p1", "--json"});
  ASSERT_EQ(get_json.status, 0) << get_json.err;
  EXPECT_EQ(json::parse(get_json.out).at("configured"), true);
  EXPECT_EQ(json::parse(get_json.out).at("withheld_reason").as_string(), reason);
  auto get_human = run({"get", "wiper", "--profile", "p2"});
  ASSERT_EQ(get_human.status, 0) << get_human.err;
  EXPECT_EQ(get_human.out, "Plugin 'wiper': configured (keys: token). Secret values are never displayed.\n"
                           "The host never hands this configuration to 'wiper': " + reason + ".\n");
  // An import names it too (imports know the domain plugins' names).
  spec.id = "rmm";
  // Its own tool names: one tool name belongs to one installed plugin.
  spec.tools = R"([{"name":"rmm_lookup","risk_class":"READ"},{"name":"rmm_wipe_all","risk_class":"INTENSE"}])";
  const std::string rmm_reason =
      "its tool 'rmm_wipe_all' is INTENSE without a mandatory effect plan, so the host withholds stored "
      "configuration from the whole plugin by design: it starts without it";
  spec.config_schema = R"({"properties":{"token":{"secret":true,"description":"Token"}}})";
  write_package(pkg.path() / "rmm", spec);
  ASSERT_TRUE(host::plugins::store::install_from_dir(host::plugins::store::store_root(config_dir()),
                                                     pkg.path() / "rmm", host::artifact_key::trusted_artifact_keys(),
                                                     {}));
  // Stored where withheld plugins' values go, which later tests of the run
  // would otherwise find.
  for (const char* plugin : {"wiper", "rmm"})
    for (const char* profile : {"p1", "p2"}) forget_later(pc::plugin_item_service(plugin, profile));
  write_file(pkg.path() / "rmm.env", "QUILLMERE_RMM_TOKEN=cli-secret-5\n");
  auto imported = run({"import", "--profile", "p1", "--from-file", (pkg.path() / "rmm.env").string()});
  ASSERT_EQ(imported.status, 0) << imported.err << imported.out;
  EXPECT_NE(imported.err.find("note: The host never hands this configuration to 'rmm': " + rmm_reason + ".\n"),
            std::string::npos)
      << imported.err << imported.out;
  for (const auto* r : {&human, &withheld, &both, &get_json, &get_human, &imported})
    for (const char* secret : {"cli-secret-3", "cli-secret-4", "cli-secret-5"})
      EXPECT_EQ((r->out + r->err).find(secret), std::string::npos) << secret;
}

// A credential written into a profile that does not exist or that can never
// be served would never be read: refused before anything is stored, for
// every profile named.
TEST_F(PluginConfigCli, WritesIntoAnUnusableProfileAreRefused) {
  auto tmpl = run_quillmere({"profile", "template", "create", "base"}, config_dir().string());
  ASSERT_EQ(tmpl.status, 0) << tmpl.err;
  TempDir work;
  write_file(work / "creds.env", "QUILLMERE_ACME_BASE_URL=https://vendor\n");
  struct Case {
    std::vector<std::string> args;
    std::string error_class;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {{"set", "acme", "--profile", "nosuch"}, "not_found", "Refused: no profile nosuch — create it with"},
      {{"set", "acme", "--profile", "p1", "--profile", "base"}, "not_runnable_template",
       "Refused: profile base is a template (composition-only parent)"},
      {{"import", "--profile", "nosuch", "--from-file", (work / "creds.env").string()}, "not_found",
       "Refused: no profile nosuch"},
  };
  for (const auto& c : cases) {
    for (bool as_json : {false, true}) {
      auto args = c.args;
      if (as_json) args.push_back("--json");
      ProcessOptions input;
      input.stdin_data = R"({"base_url":"https://vendor"})";
      auto r = run(args, input);
      EXPECT_EQ(r.status, 2) << c.args[0] << r.out << r.err;
      if (as_json) {
        auto doc = json::parse(r.out);
        EXPECT_EQ(doc.at("error").as_string(), c.error_class);
        EXPECT_TRUE(std::string(doc.at("message").as_string()).starts_with(c.message_start)) << r.out;
      } else {
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with(c.message_start)) << r.err;
      }
    }
  }
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_FALSE(fs::exists(config_dir() / "profiles" / "nosuch.toml"));
}

TEST_F(PluginConfigCli, ConcurrentMergesKeepEveryKey) {
  ASSERT_EQ(set({}, R"({"base_url":"u"})").status, 0);
  for (int round = 0; round < 3; ++round) {
    const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
    ProcessResult ra, rb;
    std::thread ta([&] { ra = set({"--merge"}, "{\"" + a + "\":\"1\"}"); });
    std::thread tb([&] { rb = set({"--merge"}, "{\"" + b + "\":\"2\"}"); });
    ta.join();
    tb.join();
    ASSERT_EQ(ra.status, 0) << ra.err;
    ASSERT_EQ(rb.status, 0) << rb.err;
  }
  auto all = stored();
  ASSERT_TRUE(all);
  for (const char* k : {"base_url", "a0", "b0", "a1", "b1", "a2", "b2"}) EXPECT_TRUE(all->contains(k)) << k;
}

// A plain write (or an import without --force) started together with a
// merge into a profile not yet configured: the plain one either creates the
// entry the merge then patches, or finds the merged entry and is refused.
// Never do both report success while one replaced the other.
TEST_F(PluginConfigCli, APlainWriteRacingAMergeNeverReplacesItUnsaid) {
  PackageSpec spec;
  spec.id = "psa";
  spec.config_schema = R"({"properties":{"base_url":{},"apiToken":{"secret":true}}})";
  write_package(pkg.path() / "psa", spec);
  ASSERT_TRUE(host::plugins::store::install_from_dir(host::plugins::store::store_root(config_dir()),
                                                     pkg.path() / "psa", host::artifact_key::trusted_artifact_keys(),
                                                     {}));
  TempDir work;
  const auto env = work / "psa.env";
  write_file(env, "CW_API_URL=psa.example\n");
  for (int round = 0; round < 12; ++round) {
    const bool import = round % 2 == 1;
    const std::string profile = "race" + std::to_string(round);
    write_file(config_dir() / "profiles" / (profile + ".toml"), "");
    ProcessResult plain, merge;
    std::thread tp([&] {
      if (import) {
        plain = run({"import", "--profile", profile, "--from-file", env.string(), "--json"});
      } else {
        ProcessOptions o;
        o.stdin_data = R"({"base_url":"https://plain.example"})";
        plain = run({"set", "psa", "--profile", profile, "--json"}, o);
      }
    });
    std::thread tm([&] {
      ProcessOptions o;
      o.stdin_data = R"({"apiToken":"merged-token"})";
      merge = run({"set", "psa", "--profile", profile, "--merge"}, o);
    });
    tp.join();
    tm.join();
    SCOPED_TRACE(profile + (import ? " import" : " set") + "\n" + plain.out + plain.err);
    ASSERT_EQ(merge.status, 0) << merge.err;
    new_process();
    auto now = pc::PluginCredentialStore(config_dir(), profile).read_values("psa").value();
    ASSERT_TRUE(now);
    // The merged key is never lost.
    EXPECT_EQ(now->count("apiToken"), 1u);
    const bool plain_wrote = import ? json::parse(plain.out).at("imported").at(0).at("action") == "imported"
                                    : plain.status == 0;
    if (plain_wrote) {
      EXPECT_EQ(now->count("base_url"), 1u) << "a plain write that reported success is kept";
    } else {
      if (!import) {
        EXPECT_EQ(plain.status, 2);
        EXPECT_EQ(json::parse(plain.out).at("error"), "config_exists");
      }
      EXPECT_EQ(now->count("base_url"), 0u);
    }
  }
}

// The `trust_anchor` section of `doctor --json`.
json::object doctor_trust_section(const fs::path& config_dir) {
  auto r = run_quillmere({"doctor", "--json"}, config_dir.string());
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    boost::system::error_code ec;
    auto v = json::parse(line, ec);
    if (!ec && v.is_object() && v.as_object().if_contains("section") && v.at("section") == "trust_anchor")
      return v.as_object();
  }
  ADD_FAILURE() << "no trust_anchor section in:\n" << r.out << r.err;
  return {};
}

// One tool name belongs to one plugin. A package declaring a tool an
// installed plugin serves, or one the host keeps for itself, is refused at
// install; two plugins that declare one name anyway (placed in the store by
// hand) are both left out, never settled by which id sorts first, and the
// listing says which and why.
TEST_F(PluginConfigCli, TwoPluginsDeclaringOneToolNameAreRefusedOrBothLeftOut) {
  const auto package = [&](const std::string& id, const std::string& tools) {
    PackageSpec spec;
    spec.id = id;
    spec.body = read_file(QUILLMERE_TEST_PLUGIN);
    spec.tools = tools;
    write_package(pkg.path() / id, spec);
    return pkg.path() / id;
  };
  const auto taker = package("aaa", R"([{"name":"echo","risk_class":"READ"}])");
  auto refused = run_quillmere({"plugin", "install", taker.string(), "--json"}, config_dir().string());
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_EQ(json::parse(refused.out).at("error"), "tool_name_clash") << refused.out;
  EXPECT_NE(refused.out.find("'acme'"), std::string::npos) << refused.out;
  EXPECT_FALSE(fs::exists(config_dir() / "store" / "aaa"));
  // Names the host can never serve: one of its own tools, or a name the
  // manifest declares twice (the loader refuses the whole plugin).
  for (const auto& [tools, why] : std::vector<std::pair<std::string, std::string>>{
           {R"([{"name":"quillmere_status","risk_class":"READ"}])", "is the name of one of the host's own tools"},
           {R"([{"name":"zap","risk_class":"READ"},{"name":"zap","risk_class":"WRITE"}])",
            "its tool 'zap' is declared more than once"},
           {R"([{"name":"zap","risk_class":"FORBIDDEN"},{"name":"zap","risk_class":"READ"}])",
            "its tool 'zap' is declared more than once"}}) {
    SCOPED_TRACE(tools);
    const auto unservable = package("bbb", tools);
    auto reserved = run_quillmere({"plugin", "install", unservable.string(), "--json"}, config_dir().string());
    EXPECT_EQ(reserved.status, 1) << reserved.out;
    EXPECT_EQ(json::parse(reserved.out).at("error"), "tool_name_clash") << reserved.out;
    EXPECT_NE(reserved.out.find(why), std::string::npos) << reserved.out;
    EXPECT_FALSE(fs::exists(config_dir() / "store" / "bbb"));
  }

  // A clash brought back by a rollback, or by enabling a plugin whose active
  // version declares a name acme serves, is refused as the install is, with
  // nothing changed: left to the next start, it would take acme out too.
  {
    TempDir staged;
    const fs::path staged_store = host::plugins::store::store_root(staged.path());
    for (const auto& [version, tools] : {std::pair{"1.0.0", R"([{"name":"echo","risk_class":"READ"}])"},
                                         std::pair{"2.0.0", R"([{"name":"zap","risk_class":"READ"}])"}}) {
      PackageSpec spec;
      spec.id = "bbb";
      spec.version = version;
      spec.body = read_file(QUILLMERE_TEST_PLUGIN);
      spec.tools = tools;
      write_package(pkg.path() / ("bbb-" + std::string(version)), spec);
      ASSERT_TRUE(host::plugins::store::install_from_dir(staged_store, pkg.path() / ("bbb-" + std::string(version)),
                                                         host::artifact_key::trusted_artifact_keys(), {}));
    }
    fs::copy(staged_store / "bbb", config_dir() / "store" / "bbb", fs::copy_options::recursive);
    const auto served = [&] {
      auto listed = run_quillmere({"plugin", "list", "--json"}, config_dir().string());
      EXPECT_EQ(listed.status, 0) << listed.err;
      std::string out;
      const json::value doc = json::parse(listed.out);
      for (const auto& p : doc.at("plugins").as_array())
        out += std::string(p.at("id").as_string()) + "@" + std::string(p.at("active_version").as_string()) +
               (p.at("enabled").as_bool() ? "" : "(disabled)") +
               (p.as_object().contains("not_loaded") ? "(not loaded)" : "") + " ";
      return out;
    };
    ASSERT_EQ(served(), "acme@1.0.0 bbb@2.0.0 ");
    struct Step {
      std::vector<std::string> args;
      bool refused;
      std::string after;
    };
    const std::vector<Step> steps = {
        {{"plugin", "rollback", "bbb", "1.0.0", "--json"}, true, "acme@1.0.0 bbb@2.0.0 "},
        {{"plugin", "disable", "bbb", "--json"}, false, "acme@1.0.0 bbb@2.0.0(disabled) "},
        // Disabled, it serves nothing whichever version is active.
        {{"plugin", "rollback", "bbb", "1.0.0", "--json"}, false, "acme@1.0.0 bbb@1.0.0(disabled) "},
        {{"plugin", "enable", "bbb", "--json"}, true, "acme@1.0.0 bbb@1.0.0(disabled) "},
        {{"plugin", "rollback", "bbb", "2.0.0", "--json"}, false, "acme@1.0.0 bbb@2.0.0(disabled) "},
        {{"plugin", "enable", "bbb", "--json"}, false, "acme@1.0.0 bbb@2.0.0 "},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.args[1] + " " + step.args[2] + (step.args.size() > 4 ? " " + step.args[3] : ""));
      auto r = run_quillmere(step.args, config_dir().string());
      if (step.refused) {
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(json::parse(r.out).at("error"), "tool_name_clash") << r.out;
        EXPECT_NE(r.out.find("'echo', which the installed plugin 'acme' serves already"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Nothing was changed"), std::string::npos) << r.out;
      } else {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
      }
      EXPECT_EQ(served(), step.after);
    }
    ASSERT_EQ(run_quillmere({"plugin", "remove", "bbb"}, config_dir().string()).status, 0);
  }

  // Both in the store anyway: neither serves, and each names the other.
  TempDir other;
  ASSERT_TRUE(host::plugins::store::install_from_dir(host::plugins::store::store_root(other.path()), taker,
                                                     host::artifact_key::trusted_artifact_keys(), {}));
  fs::copy(other / "store" / "aaa", config_dir() / "store" / "aaa", fs::copy_options::recursive);
  auto listed = run_quillmere({"plugin", "list", "--json"}, config_dir().string());
  ASSERT_EQ(listed.status, 0) << listed.err;
  const auto plugins = json::parse(listed.out).at("plugins").as_array();
  ASSERT_EQ(plugins.size(), 2u) << listed.out;
  for (const char* peer : {"acme", "aaa"}) {
    const auto* entry = std::find_if(plugins.begin(), plugins.end(), [&](const json::value& v) {
      return v.at("id") != peer;
    });
    ASSERT_NE(entry, plugins.end());
    const auto* why = entry->as_object().if_contains("not_loaded");
    ASSERT_NE(why, nullptr) << listed.out;
    EXPECT_NE(std::string(why->as_string()).find("'echo' is also declared by plugin '" + std::string(peer) + "'"),
              std::string::npos)
        << listed.out;
  }
  const auto selected = host::plugins::store::select_loadable(host::plugins::store::store_root(config_dir()),
                                                              host::artifact_key::trusted_artifact_keys(), {});
  EXPECT_TRUE(selected.empty());
  const auto doctor = doctor_trust_section(config_dir());
  EXPECT_EQ(doctor.at("healthy"), false);
  EXPECT_EQ(doctor.at("not_loadable").as_array().size(), 2u) << json::serialize(doctor);
}

// An executable replaced by hand in the store is what the spawn would
// refuse: the listing says it is not loaded, and why, rather than "enabled".
TEST_F(PluginConfigCli, AnExecutableReplacedInTheStoreIsNotReportedLoadable) {
  auto before = run_quillmere({"plugin", "list", "--json"}, config_dir().string());
  ASSERT_EQ(before.status, 0) << before.err;
  EXPECT_EQ(json::parse(before.out).at("plugins").at(0).as_object().if_contains("not_loaded"), nullptr);
  fs::path exe;
  for (const auto& e : fs::directory_iterator(version_dir))
    if (e.is_regular_file() && (fs::status(e).permissions() & fs::perms::owner_exec) != fs::perms::none) exe = e.path();
  ASSERT_FALSE(exe.empty());
  std::string body = read_file(exe);
  body += "\n# changed";
  write_file(exe, body);
  fs::permissions(exe, fs::perms::owner_all);
  auto after = run_quillmere({"plugin", "list", "--json"}, config_dir().string());
  ASSERT_EQ(after.status, 0) << after.err;
  const json::value listed = json::parse(after.out);
  const auto* why = listed.at("plugins").at(0).as_object().if_contains("not_loaded");
  ASSERT_NE(why, nullptr) << after.out;
  EXPECT_NE(std::string(why->as_string()).find("is not the file its signed manifest declares"), std::string::npos)
      << after.out;
  // The health report checks what would run, not only the signature.
  const auto doctor = doctor_trust_section(config_dir());
  EXPECT_EQ(doctor.at("healthy"), false) << json::serialize(doctor);
  EXPECT_EQ(doctor.at("not_loadable").at(0).at("id"), "acme") << json::serialize(doctor);
}

// A form that never shows secrets sends list entries with their secrets
// blank: each entry keeps only its own stored secret.
// Configuration directories of one user share the keychain's one
// install-secrets item while each keeps a session copy of its own: a write in
// one starts from the item as it stands, so it never drops or reverts another
// directory's entries, and a reader in any directory, new or with a copy
// older than the item, sees the item's current entries.
TEST_F(PluginConfigCli, DirectoriesOnOneKeychainNeverLoseEachOthersEntries) {
  TempDir b_home, c_home;
  const fs::path a = config_dir(), b = b_home.path(), c = c_home.path();
  const std::vector<std::string> profiles{"work", "onlya", "onlyb", "r0", "r1", "r2", "r3", "r4", "r5"};
  for (const fs::path& dir : {a, b, c}) {
    for (const auto& p : profiles) write_file(dir / "profiles" / (p + ".toml"), "");
    if (dir == a) continue;
    auto installed = host::plugins::store::install_from_dir(host::plugins::store::store_root(dir), pkg.path() / "acme",
                                                            host::artifact_key::trusted_artifact_keys(), {});
    ASSERT_TRUE(installed) << installed.error().text();
  }
  ProcessOptions bus;
  if (const char* addr = ::getenv("DBUS_SESSION_BUS_ADDRESS")) bus.env["DBUS_SESSION_BUS_ADDRESS"] = addr;
  auto set_in = [&](const fs::path& dir, const std::string& profile, const std::string& url) {
    ProcessOptions opts = bus;
    opts.stdin_data = R"({"base_url":")" + url + R"(","api_key":"key-)" + url + R"("})";
    return run_quillmere({"plugin", "config", "set", "acme", "--profile", profile, "--force", "--json"}, dir.string(),
                         opts);
  };
  auto url_in = [&](const fs::path& dir, const std::string& profile) -> std::string {
    auto r = run_quillmere({"plugin", "config", "get", "acme", "--profile", profile, "--json"}, dir.string(), bus);
    if (r.status != 0) return "exit " + std::to_string(r.status) + ": " + r.err;
    const json::value got = json::parse(r.out);
    const auto& values = got.at("values").as_object();
    return values.contains("base_url") ? std::string(values.at("base_url").as_string()) : "(none)";
  };

  // A writes `work` and `onlya`; B writes `work` and `onlyb`; A writes `onlya` again.
  const std::vector<std::tuple<fs::path, std::string, std::string>> writes{
      {a, "work", "https://a-work"}, {a, "onlya", "https://a-1"},   {b, "work", "https://b-work"},
      {b, "onlyb", "https://b-1"},   {a, "onlya", "https://a-2"},
  };
  for (const auto& [dir, profile, url] : writes) {
    auto r = set_in(dir, profile, url);
    ASSERT_EQ(r.status, 0) << profile << ": " << r.out << r.err;
  }
  // Then both directories write at once, three profiles each.
  std::vector<std::future<ProcessResult>> racing;
  for (int i = 0; i < 6; ++i)
    racing.push_back(std::async(std::launch::async, [&, i] {
      return set_in(i % 2 == 0 ? a : b, "r" + std::to_string(i), "https://race-" + std::to_string(i));
    }));
  for (auto& f : racing) {
    auto r = f.get();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }

  std::map<std::string, std::string> expected{{"work", "https://b-work"}, {"onlya", "https://a-2"}, {"onlyb", "https://b-1"}};
  for (int i = 0; i < 6; ++i) expected["r" + std::to_string(i)] = "https://race-" + std::to_string(i);
  // C is new; B's session copy is older than the item; A wrote last but one.
  for (const auto& [name, dir] : std::vector<std::pair<std::string, fs::path>>{{"C", c}, {"B", b}, {"A", a}})
    for (const auto& [profile, url] : expected) EXPECT_EQ(url_in(dir, profile), url) << "read in " << name << ": " << profile;
}

// A plugin not installed keeps its configuration in a keychain item of its
// own, which every configuration directory of the user shares: `--merge`
// writers in two directories at once keep every key (each directory's own
// profile lock alone once let them read the item together).
TEST_F(PluginConfigCli, MergesFromTwoDirectoriesIntoOneItemKeepEveryKey) {
  TempDir b_home;
  const std::vector<fs::path> dirs{config_dir(), b_home.path()};
  for (const fs::path& dir : dirs) write_file(dir / "profiles" / "p1.toml", "");
  ProcessOptions bus;
  if (const char* addr = ::getenv("DBUS_SESSION_BUS_ADDRESS")) bus.env["DBUS_SESSION_BUS_ADDRESS"] = addr;
  const int writers = 8;
  std::vector<std::future<ProcessResult>> racing;
  for (int i = 0; i < writers; ++i)
    racing.push_back(std::async(std::launch::async, [&, i] {
      ProcessOptions opts = bus;
      opts.stdin_data = "{\"k" + std::to_string(i) + "\":\"v\"}";
      return run_quillmere({"plugin", "config", "set", "notinstalled", "--profile", "p1", "--merge", "--json"},
                           dirs[i % 2].string(), opts);
    }));
  for (auto& f : racing) {
    auto res = f.get();
    EXPECT_EQ(res.status, 0) << res.out << res.err;
  }
  auto all = stored_for("notinstalled");
  ASSERT_TRUE(all);
  for (int i = 0; i < writers; ++i) EXPECT_TRUE(all->contains("k" + std::to_string(i))) << "k" << i;
}

// A unix socket bound at `path` whose listener is gone.
void bind_stale_socket(const fs::path& path) {
  ASSERT_TRUE(quillmere::test::bind_unix_socket_file(path)) << path;
}

// Processes reaching one keychain take one lock however they were started:
// the bus address spelled with or without its `guid=` or with a doubled
// slash, with or without XDG_RUNTIME_DIR, or reaching the bus only through
// `$XDG_RUNTIME_DIR/bus` (a link to its socket, the directory named with a
// trailing slash). Writers that took different locks once read the item at
// the same time and each put back its own, dropping the others' entries.
TEST_F(PluginConfigCli, WritersStartedDifferentlyOnOneKeychainNeverLoseEachOthersEntries) {
  const char* addr = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(addr, nullptr);
  const std::string full = addr;
  const std::string bare = full.substr(0, full.find(",guid="));
  TempDir runtime, b_home;
  fs::permissions(runtime.path(), fs::perms::owner_all);
  struct Start {
    std::string address;  // empty: none, the bus is found through XDG_RUNTIME_DIR
    std::optional<std::string> runtime_dir;
  };
  const std::string rt = runtime.path().string();
  // A socket file nothing listens on, listed first: the bus is the entry
  // reached, not the first whose socket file is there.
  bind_stale_socket(runtime.path() / "stale");
  const std::string stale = "unix:path=" + (runtime.path() / "stale").string();
  std::vector<Start> starts{{full, rt},
                            {bare, rt},
                            {full, std::nullopt},
                            {bare, std::nullopt},
                            {stale + ";" + full, std::nullopt},
                            {"unix:path=" + (runtime.path() / "missing").string() + ";" + bare, std::nullopt}};
  if (bare.starts_with("unix:path=")) {
    const fs::path socket = bare.substr(std::string_view("unix:path=").size());
    starts.push_back({"unix:path=" + socket.parent_path().string() + "//" + socket.filename().string(), std::nullopt});
    fs::create_symlink(socket, runtime.path() / "bus");
    starts.push_back({"", rt + "/"});
  }
  const std::vector<fs::path> dirs{config_dir(), b_home.path()};
  const int rounds = 3;
  for (const fs::path& dir : dirs) {
    for (std::size_t i = 0; i < starts.size(); ++i)
      for (int r = 0; r < rounds; ++r)
        write_file(dir / "profiles" / ("s" + std::to_string(i) + "-" + std::to_string(r) + ".toml"), "");
    if (dir == config_dir()) continue;
    auto installed = host::plugins::store::install_from_dir(host::plugins::store::store_root(dir), pkg.path() / "acme",
                                                            host::artifact_key::trusted_artifact_keys(), {});
    ASSERT_TRUE(installed) << installed.error().text();
  }
  auto options = [&](const Start& start) {
    ProcessOptions opts;
    opts.env["DBUS_SESSION_BUS_ADDRESS"] = start.address;
    if (start.runtime_dir) opts.env["XDG_RUNTIME_DIR"] = *start.runtime_dir;
    return opts;
  };
  auto url_of = [](std::size_t i, int r) { return "https://s" + std::to_string(i) + "-" + std::to_string(r); };
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::future<ProcessResult>> racing;
    for (std::size_t i = 0; i < starts.size(); ++i)
      racing.push_back(std::async(std::launch::async, [&, i] {
        ProcessOptions opts = options(starts[i]);
        opts.stdin_data = R"({"base_url":")" + url_of(i, r) + R"(","api_key":"k"})";
        return run_quillmere({"plugin", "config", "set", "acme", "--profile", "s" + std::to_string(i) + "-" + std::to_string(r),
                              "--force", "--json"},
                             dirs[i % 2].string(), opts);
      }));
    for (auto& f : racing) {
      auto res = f.get();
      EXPECT_EQ(res.status, 0) << res.out << res.err;
    }
  }
  // `--merge` writers of one profile, one per spelling, at once: every key stays.
  write_file(dirs[0] / "profiles" / "merged.toml", "");
  write_file(dirs[1] / "profiles" / "merged.toml", "");
  {
    std::vector<std::future<ProcessResult>> racing;
    for (std::size_t i = 0; i < starts.size(); ++i)
      racing.push_back(std::async(std::launch::async, [&, i] {
        ProcessOptions opts = options(starts[i]);
        opts.stdin_data = "{\"m" + std::to_string(i) + "\":\"v\"}";
        return run_quillmere({"plugin", "config", "set", "acme", "--profile", "merged", "--merge", "--json"},
                             dirs[i % 2].string(), opts);
      }));
    for (auto& f : racing) {
      auto res = f.get();
      EXPECT_EQ(res.status, 0) << res.out << res.err;
    }
    auto got = run_quillmere({"plugin", "config", "get", "acme", "--profile", "merged", "--json"}, dirs[0].string(),
                             options(starts[0]));
    ASSERT_EQ(got.status, 0) << got.err;
    const json::value doc = json::parse(got.out);
    const auto& keys = doc.at("keys").as_array();
    for (std::size_t i = 0; i < starts.size(); ++i)
      EXPECT_NE(std::find(keys.begin(), keys.end(), json::value("m" + std::to_string(i))), keys.end())
          << "m" << i << ": " << got.out;
  }
  for (std::size_t i = 0; i < starts.size(); ++i)
    for (int r = 0; r < rounds; ++r) {
      const std::string profile = "s" + std::to_string(i) + "-" + std::to_string(r);
      auto got = run_quillmere({"plugin", "config", "get", "acme", "--profile", profile, "--json"},
                               dirs[(i + 1) % 2].string(), options(starts[0]));
      ASSERT_EQ(got.status, 0) << got.err;
      const json::value doc = json::parse(got.out);
      const auto& values = doc.at("values").as_object();
      EXPECT_TRUE(values.contains("base_url") && values.at("base_url").as_string() == url_of(i, r)) << profile << ": " << got.out;
    }
}

// Whether a child of this process has the file at `path` open (a removed
// file it still has open reads as another name).
bool a_child_has_open(const fs::path& path) {
  for (const auto& proc : fs::directory_iterator("/proc")) {
    std::ifstream stat(proc.path() / "stat");
    std::string pid, comm, state;
    pid_t ppid = 0;
    if (!(stat >> pid >> comm >> state >> ppid) || ppid != ::getpid()) continue;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(proc.path() / "fd", ec))
      if (fs::read_symlink(f.path(), ec) == path) return true;
  }
  return false;
}

// A read-only `~/.cache`, where the lock directory cannot be made: a write is
// refused with the directory that could not be made and the real cause, not
// as a lock directory gone missing, and nothing is stored. The file system is
// made read-only over `.cache` in a mount namespace of the command's own (the
// home itself is left as it is); skipped where none can be made.
TEST_F(PluginConfigCli, AReadOnlyCacheIsNamedWithItsCauseAndPath) {
  const fs::path locks = host::secrets::install_secrets::lock_path().parent_path();
  if (locks.filename() != "locks" || locks.parent_path().filename() != "quillmere")
    GTEST_SKIP() << "the lock directory is not under a home: " << locks;
  const fs::path cache = locks.parent_path().parent_path();
  const std::string unshare = "/usr/bin/unshare";
  std::error_code ec;
  fs::create_directories(cache, ec);  // the mount point, as the product would make it
  const std::vector<std::string> in_namespace{unshare, "-m", "--propagation", "private", "sh", "-c",
                                              "mount -t tmpfs -o ro tmpfs \"$1\" && shift && exec \"$@\"", "sh",
                                              cache.string()};
  auto probe = in_namespace;
  probe.push_back("true");
  if (ec || !fs::exists(unshare) || run_process(probe).status != 0)
    GTEST_SKIP() << "needs a mount namespace of its own (unshare -m, as root)";
  ProcessOptions opts;
  opts.env["QUILLMERE_CONFIG_DIR"] = config_dir().string();
  opts.env["HOME"] = config_dir().string();
  if (const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS")) opts.env["DBUS_SESSION_BUS_ADDRESS"] = bus;
  opts.stdin_data = R"({"base_url":"https://ro","api_key":"k"})";
  auto argv = in_namespace;
  for (const std::string arg : {quillmere_bin(), std::string("plugin"), std::string("config"), std::string("set"),
                                std::string("acme"), std::string("--profile"), std::string("p1"),
                                std::string("--force"), std::string("--json")})
    argv.push_back(arg);
  auto refused = run_process(argv, opts);
  EXPECT_NE(refused.status, 0) << refused.out << refused.err;
  boost::system::error_code jec;
  const json::value doc = json::parse(refused.out, jec);
  ASSERT_FALSE(jec) << refused.out << refused.err;
  EXPECT_EQ(doc.at("error"), "secrets_lock_unusable") << refused.out;
  const std::string message(doc.at("message").as_string());
  EXPECT_NE(message.find("the credential lock directory " + locks.string() + " cannot be made: " +
                         (cache / "quillmere").string() + ": Read-only file system (os error 30)."),
            std::string::npos)
      << message;
  EXPECT_EQ(message.find("No such file or directory"), std::string::npos) << message;
  EXPECT_FALSE(stored()) << "nothing was stored";
}

// Another process holding the credential lock: a write says once on standard
// error which lock it waits for, and when the holder keeps it past the wait
// the command fails with the lock's own class, naming the lock and how to
// find its holder. A holder that lets go while the write waits lets it
// through.
TEST_F(PluginConfigCli, AHeldCredentialLockIsNamedWhileWaitedForAndWhenItTimesOut) {
  ASSERT_EQ(set({"--force", "--json"}, R"({"base_url":"https://first","api_key":"k"})").status, 0);
  // The user's keychain lock, and this directory's lock of the profile (a
  // command stopped while it held it had kept every later write waiting
  // without end, and without a word).
  for (const fs::path& lock :
       {host::secrets::install_secrets::lock_path(), config_dir() / ".plugin-config.p1.lock"}) {
    SCOPED_TRACE(lock.string());
    int fd = hold_lock(lock);
    auto held = set({"--force", "--json"}, R"({"base_url":"https://held","api_key":"k"})");
    ::close(fd);
    EXPECT_NE(held.status, 0) << held.out << held.err;
    boost::system::error_code ec;
    const json::value doc = json::parse(held.out, ec);
    ASSERT_FALSE(ec) << held.out << held.err;
    EXPECT_EQ(doc.at("error"), "secrets_lock_held") << held.out;
    const std::string message(doc.at("message").as_string());
    EXPECT_NE(message.find(lock.string()), std::string::npos) << message;
    EXPECT_NE(message.find("fuser "), std::string::npos) << message;
    EXPECT_EQ(message.find("keychain"), std::string::npos) << message;
    const std::string waiting = "Waiting for the credential lock " + lock.string();
    const auto first = held.err.find(waiting);
    EXPECT_NE(first, std::string::npos) << held.err;
    EXPECT_EQ(held.err.find(waiting, first + 1), std::string::npos) << held.err;
    EXPECT_EQ(stored()->at("base_url"), "https://first");

    // Let go once the write has the lock file open (it then waits, or takes it).
    fd = hold_lock(lock);
    auto writing = std::async(std::launch::async,
                              [&] { return set({"--force", "--json"}, R"({"base_url":"https://later","api_key":"k"})"); });
    while (writing.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && !a_child_has_open(lock))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::close(fd);
    auto later = writing.get();
    EXPECT_EQ(later.status, 0) << later.out << later.err;
    auto values = stored();
    ASSERT_TRUE(values);
    EXPECT_EQ(values->at("base_url"), "https://later");
    ASSERT_EQ(set({"--force", "--json"}, R"({"base_url":"https://first","api_key":"k"})").status, 0);
  }
}

// The credential lock file removed while a write waits on it, and another
// process holding the file made afresh at its name: when the first holder
// lets go, the write does not go on beside the new holder (its lock would
// stand on a file nobody else opens) but waits for it, then writes.
TEST_F(PluginConfigCli, AWriteWaitsForTheHolderOfTheLockFileMadeAfterARemoval) {
  const fs::path lock = host::secrets::install_secrets::lock_path();
  ASSERT_EQ(set({"--force", "--json"}, R"({"base_url":"https://first","api_key":"k"})").status, 0);
  const int first = hold_credential_lock();
  auto writing = std::async(std::launch::async,
                            [&] { return set({"--force", "--json"}, R"({"base_url":"https://later","api_key":"k"})"); });
  const auto finished = [&] { return writing.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
  while (!finished() && !a_child_has_open(lock)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(finished());
  fs::remove(lock);
  const int second = hold_credential_lock();
  ::close(first);
  // The write's open file is now the removed one until it opens the name's.
  while (!finished() && !a_child_has_open(lock)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(finished()) << "wrote while the lock's present file was held";
  EXPECT_EQ(stored()->at("base_url"), "https://first");
  ::close(second);
  auto later = writing.get();
  EXPECT_EQ(later.status, 0) << later.out << later.err;
  EXPECT_EQ(stored()->at("base_url"), "https://later");
}

// With no DBUS_SESSION_BUS_ADDRESS, a socket at `$XDG_RUNTIME_DIR/bus` in a
// directory other users can write (where any of them could have put it) is
// never connected to: the write fails as having no session bus, naming the
// socket and why, and nothing reached the socket.
TEST_F(PluginConfigCli, ARuntimeDirOthersCanWriteGivesNoSessionBus) {
  TempDir base;
  const fs::path rt = base / "rt";
  fs::create_directory(rt);
  fs::permissions(rt, fs::perms::all);
  const fs::path bus = rt / "bus";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(bus.string().size(), sizeof(addr.sun_path));
  std::strcpy(addr.sun_path, bus.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ProcessOptions opts;
  opts.stdin_data = R"({"base_url":"https://x","api_key":"k"})";
  opts.env["XDG_RUNTIME_DIR"] = rt.string();
  auto r = run({"set", "acme", "--profile", "p1", "--force", "--json"}, opts, /*with_bus=*/false);
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(bus.string() + " is not used: its directory " + rt.string() + " can be written by other users"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "the socket was connected to";
  ::close(listener);
}

TEST_F(PluginConfigCli, MergeKeepsEachListEntrysOwnSecret) {
  auto creds = [](const std::string& consoles) { return json::serialize(json::object{{"consoles", consoles}}); };
  const std::string both = R"([{"name":"A","url":"https://a.example","token":"token-A"},)"
                           R"({"name":"B","url":"https://b.example","token":"token-B"}])";
  ASSERT_EQ(set({}, creds(both)).status, 0);
  // A stored token goes only into an entry whose other members are all
  // unchanged, however the entries were paired: never to a new endpoint.
  struct Redirect {
    const char* what;
    std::string consoles;
  };
  const Redirect redirects[] = {
      {"same name, new url", R"([{"name":"A","url":"https://elsewhere.example","token":""}])"},
      {"A deleted, B renamed to A", R"([{"name":"A","url":"https://b.example","token":""}])"},
      {"the token sent back as shown", R"j([{"name":"A","url":"https://elsewhere.example","token":"(set)"}])j"},
  };
  for (const auto& r : redirects) {
    auto refused_redirect = set({"--merge", "--json"}, creds(r.consoles));
    EXPECT_EQ(refused_redirect.status, 2) << r.what << refused_redirect.out << refused_redirect.err;
    EXPECT_EQ(json::parse(refused_redirect.out).at("error"), "secret_required") << r.what;
    EXPECT_EQ(stored()->at("consoles"), both) << r.what;
  }
  // A renamed entry is refused rather than stored with no token.
  auto renamed = set({"--merge", "--json"}, creds(R"([{"name":"A2","url":"https://a.example"},)"
                                                    R"({"name":"B","url":"https://b.example"}])"));
  EXPECT_EQ(renamed.status, 2) << renamed.out << renamed.err;
  EXPECT_EQ(json::parse(renamed.out).at("error"), "secret_required");
  EXPECT_EQ(stored()->at("consoles"), both);
  auto dropped = set({"--merge"}, creds(R"([{"name":"B","url":"https://b.example","token":""}])"));
  ASSERT_EQ(dropped.status, 0) << dropped.err;
  EXPECT_EQ(stored()->at("consoles"), R"([{"name":"B","token":"token-B","url":"https://b.example"}])");

  // Entries with nothing that identifies them: an entry keeps the token of
  // the stored entry with the same other members, wherever it stood (a
  // removed first entry that held none never hands its blank to the next).
  const std::string tokenless_first = R"([{"host":"h1"},{"host":"h2","token":"token-2"}])";
  ASSERT_EQ(set({"--force"}, creds(tokenless_first)).status, 0);
  auto kept = set({"--merge"}, creds(R"([{"host":"h2"}])"));
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(stored()->at("consoles"), R"([{"host":"h2","token":"token-2"}])");
  // A changed entry is refused rather than stored without the token an
  // entry no longer sent held, in every profile that holds one; a profile
  // with nothing stored takes the input.
  const std::string hosts = R"([{"host":"h1","token":"token-1"},{"host":"h2","token":"token-2"}])";
  ASSERT_EQ(set({"--force"}, creds(hosts)).status, 0);
  write_file(config_dir() / "profiles" / "p2.toml", "");
  const std::string second_only = R"([{"host":"h3"}])";
  auto refused = set({"--merge"}, creds(second_only));
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(refused.err.starts_with("Refused: entry #1 of 'consoles' stands for no stored entry")) << refused.err;
  ProcessOptions opts;
  opts.stdin_data = creds(second_only);
  auto both_profiles = run({"set", "acme", "--profile", "p1", "--profile", "p2", "--merge", "--json"}, opts);
  EXPECT_EQ(both_profiles.status, 1);
  auto doc = json::parse(both_profiles.out);
  EXPECT_EQ(doc.at("targets").at(0).at("error"), "secret_required");
  EXPECT_EQ(doc.at("targets").at(1).at("status"), "ok");
  EXPECT_EQ(stored()->at("consoles"), hosts);
  EXPECT_EQ(pc::PluginCredentialStore(config_dir(), "p2").read_values("acme").value()->at("consoles"), second_only);

  // Sent again with its secret, the changed entry is stored.
  auto resent = set({"--merge"}, creds(R"([{"host":"h3","token":"token-3"}])"));
  ASSERT_EQ(resent.status, 0) << resent.err;
  EXPECT_EQ(stored()->at("consoles"), R"([{"host":"h3","token":"token-3"}])");
  for (const auto* r : {&renamed, &dropped, &kept, &refused, &both_profiles, &resent})
    for (const char* secret : {"token-A", "token-B", "token-1", "token-2"})
      EXPECT_EQ((r->out + r->err).find(secret), std::string::npos) << secret;
}

// A plugin whose list setting is declared plain: `get --json` shows the list
// with the secrets inside it as set or unset, and what the plugin writes on
// its standard error and in its errors reaches the log and the AI client
// with every stored secret masked, in each form it may take there.
class PluginOutputSecrets : public PluginConfigCli {
 protected:
  void SetUp() override {
    PluginConfigCli::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    PackageSpec spec;
    spec.id = "lister";
    spec.body = read_file(QUILLMERE_TEST_PLUGIN);
    spec.tools = R"([{"name":"lister_echo","risk_class":"READ"}])";
    spec.config_schema = R"({"properties":{"consoles":{"type":"array","description":"Consoles"},)"
                         R"("api_key":{"secret":true,"description":"API key"}}})";
    write_package(pkg.path() / "lister", spec);
    ASSERT_TRUE(host::plugins::store::install_from_dir(host::plugins::store::store_root(config_dir()),
                                                       pkg.path() / "lister",
                                                       host::artifact_key::trusted_artifact_keys(), {}));
    write_file(config_dir() / "identities" / "op.toml", "kind = \"human\"\ndisplay_name = \"Operator\"\n");
    write_file(config_dir() / "profiles" / "p1.toml", "kind = \"instance\"\nidentity_id = \"op\"\n");
  }
};

TEST_F(PluginOutputSecrets, GetShowsListSecretsOnlyAsSetOrUnset) {
  ProcessOptions input;
  input.stdin_data = json::serialize(json::object{
      {"consoles", R"([{"name":"A","url":"https://a.example","token":"list-token-1"},)"
                   R"({"name":"B","url":"https://b.example","token":"","creds":[{"user":"u","token":"list-token-2"}]}])"},
      {"api_key", "top-secret-1"}});
  ASSERT_EQ(run({"set", "lister", "--profile", "p1"}, input).status, 0);
  auto get = run({"get", "lister", "--profile", "p1", "--json"});
  ASSERT_EQ(get.status, 0) << get.err;
  const auto doc = json::parse(get.out);
  EXPECT_EQ(doc.at("keys"), json::parse(R"(["api_key","consoles"])"));
  EXPECT_EQ(json::parse(doc.at("values").at("consoles").as_string()),
            json::parse(R"j([{"name":"A","token":"(set)","url":"https://a.example"},)j"
                        R"j({"creds":[{"token":"(set)","user":"u"}],"name":"B","token":"(unset)","url":"https://b.example"}])j"));
  for (const char* secret : {"list-token-1", "list-token-2", "top-secret-1"})
    EXPECT_EQ((get.out + get.err).find(secret), std::string::npos) << secret;

  // What `get` shows, sent back: a merge keeps each unchanged entry's own
  // secrets; a replacing write would store the markers as secrets and is refused.
  const std::string shown = json::serialize(json::object{{"consoles", doc.at("values").at("consoles")}});
  const auto before = stored_for("lister");
  ProcessOptions back;
  back.stdin_data = shown;
  auto replaced = run({"set", "lister", "--profile", "p1", "--force", "--json"}, back);
  EXPECT_EQ(replaced.status, 2) << replaced.out << replaced.err;
  EXPECT_EQ(json::parse(replaced.out).at("error"), "secret_required");
  EXPECT_EQ(stored_for("lister"), before);
  back.stdin_data = shown;
  auto merged = run({"set", "lister", "--profile", "p1", "--merge"}, back);
  ASSERT_EQ(merged.status, 0) << merged.err;
  const auto after = stored_for("lister");
  ASSERT_TRUE(after && before);
  EXPECT_EQ(after->at("api_key"), before->at("api_key"));
  EXPECT_EQ(json::parse(after->at("consoles")), json::parse(before->at("consoles")));

  // Members under the common names of secrets, in a list stored with a byte
  // order mark before it (as an editor saves it): each reads as set.
  const char* names[] = {"pass", "pwd", "credential", "private_key_pem", "key", "sas", "signature", "Cookie",
                         "session_id", "X-Auth-Token"};
  json::object entry{{"name", "C"}, {"url", "https://c.example"}};
  json::object expected{{"name", "C"}, {"url", "https://c.example"}};
  std::vector<std::string> secrets;
  for (const char* n : names) {
    secrets.push_back(std::string("named-secret-") + n);
    entry[n] = secrets.back();
    expected[n] = "(set)";
  }
  for (const std::string& prefix : {std::string("\xEF\xBB\xBF"), std::string(" \xEF\xBB\xBF\n")}) {
    ProcessOptions marked;
    marked.stdin_data =
        json::serialize(json::object{{"consoles", prefix + json::serialize(json::array{entry})}, {"api_key", "k-1234"}});
    ASSERT_EQ(run({"set", "lister", "--profile", "p1", "--force"}, marked).status, 0);
    auto shown_again = run({"get", "lister", "--profile", "p1", "--json"});
    ASSERT_EQ(shown_again.status, 0) << shown_again.err;
    const auto values = json::parse(shown_again.out).at("values");
    ASSERT_TRUE(values.at("consoles").is_string()) << shown_again.out;
    EXPECT_EQ(json::parse(values.at("consoles").as_string()), json::value(json::array{expected})) << shown_again.out;
    for (const auto& secret : secrets)
      EXPECT_EQ((shown_again.out + shown_again.err).find(secret), std::string::npos) << secret << shown_again.out;
  }
}

// A list setting the strict reader refuses cannot be told apart into plain
// and secret members: set refuses it, naming the setting, and stores nothing.
TEST_F(PluginOutputSecrets, SetRefusesAListTheStrictReaderRefuses) {
  const std::string values[] = {
      R"([{"name":"A","name":"A","token":"dup-secret-1"}])",
      std::string(300, '[') + std::string(300, ']'),
      R"([{"n":1e400,"token":"big-secret-1"}])",
      R"([{"token":"\ud800"}])",
      R"([{"token":"tail-secret-1"}] more)",
  };
  for (const auto& v : values) {
    ProcessOptions input;
    input.stdin_data = json::serialize(json::object{{"consoles", v}});
    auto r = run({"set", "lister", "--profile", "p1", "--force"}, input);
    EXPECT_EQ(r.status, 2) << v << r.out << r.err;
    EXPECT_NE(r.err.find("Config value for 'consoles'"), std::string::npos) << r.err;
    EXPECT_EQ(stored_for("lister"), std::nullopt) << v;
  }
}

TEST_F(PluginOutputSecrets, StderrAndErrorsMaskEveryFormOfEverySecret) {
  // A key that holds line feeds, a quote, a backslash, a non-ASCII letter and
  // URL-reserved characters; a token inside a plain list setting.
  const std::string key = "-----BEGIN KEY-----\nMIIBsecretline1\np\"w\\d\u00e4 &/x\n-----END KEY-----\n";
  const std::string token = "console-token-7";
  ProcessOptions input;
  input.stdin_data = json::serialize(json::object{
      {"api_key", key}, {"consoles", R"([{"name":"A","url":"https://a.example","token":")" + token + R"("}])"}});
  ASSERT_EQ(run({"set", "lister", "--profile", "p1"}, input).status, 0);

  auto percent = [](std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += hex;
      }
    }
    return out;
  };
  const std::string json_form = R"(-----BEGIN KEY-----\nMIIBsecretline1\np\"w\\d)" "\u00e4" R"( &/x\n-----END KEY-----\n)";
  const std::string ascii_form = R"(-----BEGIN KEY-----\nMIIBsecretline1\np\"w\\d\u00e4 &/x\n-----END KEY-----\n)";
  // Also as a vendor's debug output echoes a request: the token inside
  // `Authorization: Basic` (base64 of `user:token`), the key inside a URL
  // carried in another URL's query (percent-encoded twice).
  const std::string basic = quillmere::common::base64_encode("svc:" + token);
  const std::string text = "raw=" + key + " json=" + json_form + " ascii=" + ascii_form + " url=" + percent(key) +
                           " url-token=" + percent(token) + " token=" + token + " basic=" + basic +
                           " next=" + percent("https://v.example/?k=" + percent(key)) + " end";
  write_file(config_dir() / "profile-data" / "p1" / "scenario.json", "{}");
  ProcessOptions serve;
  serve.stdin_data =
      serve_input("lister_echo", {json::object{{"behave", "stderr"}, {"line", text}},
                                  json::object{{"behave", "err"},
                                               {"class", "vendor_rejected"},
                                               {"message", text},
                                               {"detail", json::object{{"echo", text}}}}});
  if (const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS")) serve.env["DBUS_SESSION_BUS_ADDRESS"] = bus;
  auto r = run_quillmere({"serve", "--profile", "p1"}, config_dir().string(), serve);
  EXPECT_EQ(r.status, 0) << r.err;
  // Both calls were answered, the error with the marker in the secrets' place.
  std::optional<json::value> error_answer;
  for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    auto v = json::parse(std::string_view(r.out).substr(at, nl - at));
    if (v.as_object().contains("id") && v.at("id") == 3) error_answer = v;
  }
  ASSERT_TRUE(error_answer) << r.out << r.err;
  EXPECT_NE(json::serialize(*error_answer).find("***redacted***"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("raw=***redacted***"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" end"), std::string::npos) << r.err;
  // The call journal keeps each call's arguments and the sample of its
  // answer: masked the same way.
  std::string journal;
  for (int id = 1; id <= 4; ++id) {
    auto detail = run_quillmere({"stats", "calls", "--id", std::to_string(id), "--json"}, config_dir().string(), serve);
    if (detail.status == 0) journal += detail.out;
  }
  EXPECT_NE(journal.find("***redacted***"), std::string::npos) << journal;
  for (const std::string& piece : {std::string("MIIBsecretline1"), std::string("&/x"), std::string("%26%2Fx"),
                                   std::string("%2526%252Fx"), std::string("-----END KEY"), token,
                                   basic.substr(basic.size() - 12)})
    EXPECT_EQ((r.out + r.err + journal).find(piece), std::string::npos) << piece << "\n" << r.out << r.err << journal;
}

// Python's urllib.parse.quote with its default safe "/": every byte but the
// unreserved ones and `/` percent-encoded (`+` and `=` among them).
std::string python_quote(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// A PEM key with CRLF line ends: one of its lines, quoted alone, and the key
// as Python's quote writes it, in an error, its detail (with a token sent
// back as a JSON number) and a progress message reach the AI client, the
// log and the call journal masked; the key ending in its line end leaves the
// stderr line after it a line of its own.
TEST_F(PluginOutputSecrets, PemLinesAndEncodedFormsAreMaskedOnEverySurface) {
  const std::string line = "bm90LWEtcmVhbC1rZXktYnV0LWxvbmc+/=";
  const std::string key =
      "-----BEGIN PRIVATE KEY-----\r\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\r\n" + line + "\r\n-----END PRIVATE KEY-----\r\n";
  const std::string token = "24681357";
  ProcessOptions input;
  input.stdin_data = json::serialize(json::object{
      {"api_key", key}, {"consoles", R"([{"name":"A","url":"https://a.example","token":")" + token + R"("}])"}});
  ASSERT_EQ(run({"set", "lister", "--profile", "p1"}, input).status, 0);

  const std::string quoted = python_quote(key);
  const std::string text = "bad key line " + line + " sent as " + quoted + " (line alone: " + python_quote(line) + ")";
  write_file(config_dir() / "profile-data" / "p1" / "scenario.json", "{}");
  ProcessOptions serve;
  std::string in = serve_input("lister_echo", {json::object{{"behave", "err"},
                                                           {"class", "vendor_rejected"},
                                                           {"message", text},
                                                           {"detail", json::object{{"account", 24681357}, {"as_float", 24681357.0}, {"py", quoted}}}},
                                              json::object{{"behave", "stderr"}, {"line", key + "next-line-stays"}}});
  in += json::serialize(json::object{
            {"jsonrpc", "2.0"},
            {"id", 4},
            {"method", "tools/call"},
            {"params", json::object{{"name", "lister_echo"},
                                    {"arguments", json::object{{"behave", "progress"}, {"values", json::array{0.5}},
                                                               {"message", text}}},
                                    {"_meta", json::object{{"progressToken", "p-1"}}}}}}) +
        "\n";
  serve.stdin_data = in;
  if (const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS")) serve.env["DBUS_SESSION_BUS_ADDRESS"] = bus;
  auto r = run_quillmere({"serve", "--profile", "p1"}, config_dir().string(), serve);
  EXPECT_EQ(r.status, 0) << r.err;
  bool progress_seen = false;
  for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    const auto v = json::parse(std::string_view(r.out).substr(at, nl - at)).as_object();
    // The host's own progress notes (awaiting approval, dispatched) carry
    // no plugin text; only the plugin's message is looked at.
    if (v.contains("method") && v.at("method") == "notifications/progress" &&
        json::serialize(v).find("bad key line") != std::string::npos) {
      progress_seen = true;
      EXPECT_NE(json::serialize(v).find("bad key line ***redacted*** sent as ***redacted***"), std::string::npos)
          << json::serialize(v);
    }
    if (v.contains("id") && v.at("id") == 2) {
      EXPECT_NE(json::serialize(v).find("***redacted***"), std::string::npos) << json::serialize(v);
    }
  }
  EXPECT_TRUE(progress_seen) << r.out;
  EXPECT_NE(r.err.find("next-line-stays"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("***redacted***next-line-stays"), std::string::npos) << r.err;
  std::string journal;
  for (int id = 1; id <= 4; ++id) {
    auto detail = run_quillmere({"stats", "calls", "--id", std::to_string(id), "--json"}, config_dir().string(), serve);
    if (detail.status == 0) journal += detail.out;
  }
  EXPECT_NE(journal.find("***redacted***"), std::string::npos) << journal;
  for (const std::string& piece : {line, python_quote(line), quoted, std::string("MIIEvQIBADANBgkqhkiG9w0BAQEFAASC"),
                                   token, std::string("4681357E")})
    EXPECT_EQ((r.out + r.err + journal).find(piece), std::string::npos) << piece << "\n" << r.out << r.err << journal;
}

// A list setting whose items hold secrets under names in other cases and
// spellings, and members the schema declares secret at any depth (a number,
// an object): every surface treats them as secrets.
class ListItemSecrets : public PluginOutputSecrets {
 protected:
  void SetUp() override {
    PluginOutputSecrets::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    PackageSpec spec;
    spec.id = "psa";
    spec.body = read_file(QUILLMERE_TEST_PLUGIN);
    spec.tools = R"([{"name":"psa_echo","risk_class":"READ"}])";
    spec.config_schema = R"({"properties":{"consoles":{"type":"array","x-merge-key":"name","items":{"properties":{)"
                         R"("pin":{"secret":true},"vault":{"secret":true},"creds":{"type":"array","items":)"
                         R"({"properties":{"code":{"secret":true}}}}}}}}})";
    write_package(pkg.path() / "psa", spec);
    ASSERT_TRUE(host::plugins::store::install_from_dir(host::plugins::store::store_root(config_dir()),
                                                       pkg.path() / "psa", host::artifact_key::trusted_artifact_keys(),
                                                       {}));
  }

  ProcessResult set_psa(const std::vector<std::string>& flags, const std::string& consoles) {
    ProcessOptions input;
    input.stdin_data = json::serialize(json::object{{"consoles", consoles}});
    std::vector<std::string> argv{"set", "psa", "--profile", "p1"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return run(argv, input);
  }

  static constexpr const char* kSecrets[] = {"case-token-1", "case-key-1",   "case-key-2",  "case-token-2",
                                             "case-phrase-1", "deep-code-1", "vault-inner-1", "987654"};
  const std::string consoles_ =
      R"([{"name":"A","url":"https://a.example","Token":"case-token-1","apiKey":"case-key-1","pin":987654,)"
      R"("vault":{"inner":"vault-inner-1"},"creds":[{"user":"u","code":"deep-code-1"}]},)"
      R"({"name":"B","url":"https://b.example","API-KEY":"case-key-2","access_token":"case-token-2",)"
      R"("passphrase":"case-phrase-1","token_url":"https://t.example"}])";
};

TEST_F(ListItemSecrets, EverySurfaceTreatsThemAsSecrets) {
  ASSERT_EQ(set_psa({}, consoles_).status, 0);
  auto get = run({"get", "psa", "--profile", "p1", "--json"});
  ASSERT_EQ(get.status, 0) << get.err;
  const auto shown = json::parse(get.out).at("values").at("consoles").as_string();
  EXPECT_EQ(json::parse(shown),
            json::parse(R"j([{"Token":"(set)","apiKey":"(set)","creds":[{"code":"(set)","user":"u"}],"name":"A",)j"
                        R"j("pin":"(set)","url":"https://a.example","vault":"(set)"},)j"
                        R"j({"API-KEY":"(set)","access_token":"(set)","name":"B","passphrase":"(set)",)j"
                        R"j("token_url":"https://t.example","url":"https://b.example"}])j"));

  // Sent back as shown, a merge keeps every secret as stored, whatever its
  // type: the number stays a number, the object an object.
  const auto before = stored_for("psa");
  auto merged = set_psa({"--merge"}, std::string(shown));
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(json::parse(stored_for("psa")->at("consoles")), json::parse(before->at("consoles")));

  // What the plugin writes reaches the client and the log masked, the names
  // of an error detail's members included.
  std::string all;
  for (const char* secret : kSecrets) all += std::string(secret) + " ";
  json::object detail{{"case-token-1", json::object{{"deep-code-1", "vault-inner-1"}}}, {"case-key-2", 1}};
  write_file(config_dir() / "profile-data" / "p1" / "scenario.json", "{}");
  ProcessOptions serve;
  serve.stdin_data = serve_input(
      "psa_echo", {json::object{{"behave", "stderr"}, {"line", "line " + all}},
                   json::object{{"behave", "err"}, {"class", "vendor_rejected"}, {"message", all}, {"detail", detail}}});
  if (const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS")) serve.env["DBUS_SESSION_BUS_ADDRESS"] = bus;
  auto r = run_quillmere({"serve", "--profile", "p1"}, config_dir().string(), serve);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(R"("id":3)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("***redacted***"), std::string::npos) << r.out;
  for (const auto* p : {&get, &merged, &r})
    for (const char* secret : kSecrets)
      EXPECT_EQ((p->out + p->err).find(secret), std::string::npos) << secret << "\n" << p->out << p->err;
}

// A marker stands for a stored secret on every write: refused by a replacing
// set and by an import (whose file may carry a byte order mark and CRLF line
// ends) with one class and one message; a merge keeps it only where a stored
// secret stands behind it, and refuses a list that sends one entry twice.
TEST_F(ListItemSecrets, MarkersStandForWhatIsStored) {
  const std::string marked = R"j([{"name":"A","url":"https://a.example","pin":"(set)"}])j";
  auto replaced = set_psa({"--force", "--json"}, marked);
  EXPECT_EQ(replaced.status, 2) << replaced.out << replaced.err;
  const auto refusal = json::parse(replaced.out);
  EXPECT_EQ(refusal.at("error"), "secret_required");

  TempDir work;
  const auto file = work / "marked.env";
  write_file(file, "\xEF\xBB\xBF# exported\r\nQUILLMERE_PSA_CONSOLES='" + marked + "'\r\n");
  auto imported = run({"import", "--profile", "p1", "--from-file", file.string(), "--json", "--force"});
  EXPECT_EQ(imported.status, 1) << imported.out << imported.err;
  const auto doc = json::parse(imported.out);
  EXPECT_EQ(doc.at("error"), refusal.at("error")) << imported.out;
  EXPECT_EQ(doc.at("message"), refusal.at("message")) << imported.out;
  EXPECT_EQ(stored_for("psa"), std::nullopt);
  // The same names in another case are the same secrets.
  write_file(file, "QUILLMERE_PSA_CONSOLES='[{\"name\":\"A\",\"TOKEN\":\"(unset)\"}]'\n");
  auto upper = run({"import", "--profile", "p1", "--from-file", file.string()});
  EXPECT_EQ(upper.status, 1) << upper.out << upper.err;
  EXPECT_NE(upper.err.find("that marks a stored secret and is none itself"), std::string::npos) << upper.err;
  EXPECT_EQ(stored_for("psa"), std::nullopt);

  ASSERT_EQ(set_psa({}, consoles_).status, 0);
  const auto before = stored_for("psa");
  struct Case {
    const char* what;
    std::string consoles;
    std::string refusal;
  };
  const Case cases[] = {
      // A new entry while a stored one is left unclaimed: refused as a
      // possible rename before its marker is looked at.
      {"the set marker on an entry never stored",
       R"j([{"name":"C","url":"https://c.example","token":"(set)"}])j",
       "Refused: entry #1 of 'consoles' stands for no stored entry"},
      {"the set marker for a secret the entry never had",
       R"j([{"name":"B","url":"https://b.example","API-KEY":"(set)","access_token":"(set)","passphrase":"(set)",)j"
       R"j("token_url":"https://t.example","pin":"(set)"}])j",
       "Refused: 'consoles' holds \"(set)\""},
      {"one entry sent twice",
       R"j([{"name":"A","url":"https://a.example","Token":"(set)"},{"name":"A","url":"https://a.example","Token":"(set)"}])j",
       "Refused: entries #1 and #2 of 'consoles' hold the same 'name'"},
  };
  for (const auto& c : cases) {
    auto r = set_psa({"--merge", "--json"}, c.consoles);
    EXPECT_EQ(r.status, 2) << c.what << r.out << r.err;
    const auto answer = json::parse(r.out);
    EXPECT_EQ(answer.at("error"), "secret_required") << c.what;
    EXPECT_TRUE(std::string(answer.at("message").as_string()).starts_with(c.refusal)) << c.what << r.out;
    EXPECT_EQ(stored_for("psa"), before) << c.what;
  }
}

// A plan-mandatory WRITE whose plugin names its configured secret in its
// effect preview: the approver's prompt, the pending request on disk and
// every journal show it masked, while the plugin, which checks the approved
// plan against the one it makes again, is handed back its own plan and runs.
class PlannedSecrets : public PluginOutputSecrets {
 protected:
  void SetUp() override {
    PluginOutputSecrets::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    write_file(config_dir() / "approval.toml", "mode = \"write_and_intense\"\nprovider = \"cli_confirm\"\n");
    PackageSpec spec;
    spec.id = "planner";
    spec.body = read_file(QUILLMERE_TEST_PLUGIN);
    spec.tools = R"([{"name":"planner_write","risk_class":"WRITE","effect_plan_required":true}])";
    spec.config_schema = R"({"properties":{"api_key":{"secret":true,"description":"API key"}}})";
    write_package(pkg.path() / "planner", spec);
    ASSERT_TRUE(host::plugins::store::install_from_dir(host::plugins::store::store_root(config_dir()),
                                                       pkg.path() / "planner",
                                                       host::artifact_key::trusted_artifact_keys(), {}));
  }

  // Serves one call of `planner_write`, approves its prompt once it is
  // pending and returns (the prompt's summary, the answer); `while_pending`
  // runs before the approval.
  std::pair<std::string, std::optional<json::value>> approve_one_call(const std::function<void()>& while_pending = {}) {
    std::map<std::string, std::string> env;
    if (const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS")) env["DBUS_SESSION_BUS_ADDRESS"] = bus;
    LiveServe serve(config_dir(), {"serve", "--profile", "p1"}, env);
    EXPECT_GT(serve.pid(), 0);
    serve.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
               R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    serve.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    serve.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"planner_write","arguments":{}}})");
    json::array pending;
    for (int k = 0; k < 3000 && pending.empty(); ++k) {
      auto listed = run_quillmere({"approvals", "--json"}, config_dir().string());
      if (listed.status == 0) pending = json::parse(listed.out).at("pending").as_array();
      if (pending.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pending.size() != 1u) {
      ADD_FAILURE() << read_file(config_dir() / "serve-stderr.log");
      return {};
    }
    if (while_pending) while_pending();
    auto approved = run_quillmere({"approve", std::string(pending.at(0).at("nonce").as_string())}, config_dir().string());
    EXPECT_EQ(approved.status, 0) << approved.out << approved.err;
    auto answer = serve.answer(2);
    serve.close_input();
    EXPECT_EQ(serve.wait_exit(), 0);
    return {std::string(pending.at(0).at("summary").as_string()), std::move(answer)};
  }

  // Every file of the configuration directory but the plugins' own data and
  // the sealed vault, with the names of those holding `needle`.
  std::string files_holding(const std::string& needle) {
    std::string found;
    for (const auto& e : fs::recursive_directory_iterator(config_dir())) {
      const auto rel = fs::relative(e.path(), config_dir()).string();
      if (!e.is_regular_file() || rel.starts_with("profile-data") || rel.starts_with("run")) continue;
      if (read_file(e.path()).find(needle) != std::string::npos) found += rel + " ";
    }
    return found;
  }
};

TEST_F(PlannedSecrets, ThePreviewIsMaskedAndThePluginRunsThePlanItMade) {
  const std::string secret = "plan-secret-77";
  ProcessOptions input;
  input.stdin_data = json::serialize(json::object{{"api_key", secret}});
  ASSERT_EQ(run({"set", "planner", "--profile", "p1"}, input).status, 0);
  // The plugin derives its effect again when it runs and refuses as drift
  // an approved plan that is not the one it makes.
  const json::object plan{{"rotate", secret}, {secret, "keyed by it"}, {"note", "one key"}};
  const json::object scenario{
      {"calls", json::object{{"planner_write", json::object{{"summary", "Rotates " + secret},
                                                            {"risk_hints", json::array{"uses " + secret}},
                                                            {"plan", plan},
                                                            {"executed", "previewed"},
                                                            {"behave", "array"}}}}}};
  write_file(config_dir() / "profile-data" / "p1" / "scenario.json", json::serialize(scenario));

  std::vector<ProcessResult> shown;
  const auto [summary, answer] = approve_one_call([&] {
    shown.push_back(run_quillmere({"approvals", "--json"}, config_dir().string()));
    shown.push_back(run_quillmere({"approvals"}, config_dir().string()));
    EXPECT_EQ(files_holding(secret), "") << "while pending";
  });
  EXPECT_NE(summary.find("Rotates ***redacted***"), std::string::npos) << summary;
  ASSERT_TRUE(answer) << read_file(config_dir() / "serve-stderr.log");
  EXPECT_EQ(answer->at("result").at("isError"), false) << json::serialize(*answer);
  EXPECT_EQ(json::serialize(*answer).find(secret), std::string::npos);

  shown.push_back(run_quillmere({"approval", "requests", "--json"}, config_dir().string()));
  shown.push_back(run_quillmere({"effect-journal", "list", "--json"}, config_dir().string()));
  shown.push_back(run_quillmere({"stats", "calls", "--json"}, config_dir().string()));
  EXPECT_NE(shown[2].out.find("planner_write"), std::string::npos) << shown[2].out << shown[2].err;
  for (const auto& r : shown) EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << r.out << r.err;
  EXPECT_EQ(files_holding(secret), "") << "after the call";
}

// One line of a PEM key and the key as Python's quote writes it, in the
// effect preview's summary, risk hints and plan: masked on the prompt, in
// the pending request on disk and in every journal.
TEST_F(PlannedSecrets, APemLineAndThePythonFormInThePreviewAreMasked) {
  const std::string line = "UGxhbm5lZC1rZXktbGluZS0yLW9mLTM+/=";
  const std::string key = "-----BEGIN PRIVATE KEY-----\nMIIEplannedkeylineone\n" + line + "\n-----END PRIVATE KEY-----\n";
  ProcessOptions input;
  input.stdin_data = json::serialize(json::object{{"api_key", key}});
  ASSERT_EQ(run({"set", "planner", "--profile", "p1"}, input).status, 0);
  const std::string quoted = python_quote(key);
  const json::object plan{{"rotate", line}, {"sent_as", quoted}};
  const json::object scenario{
      {"calls", json::object{{"planner_write", json::object{{"summary", "Rotates " + line},
                                                            {"risk_hints", json::array{"url " + quoted}},
                                                            {"plan", plan},
                                                            {"executed", "previewed"},
                                                            {"behave", "array"}}}}}};
  write_file(config_dir() / "profile-data" / "p1" / "scenario.json", json::serialize(scenario));
  std::vector<ProcessResult> shown;
  const auto [summary, answer] = approve_one_call([&] {
    shown.push_back(run_quillmere({"approvals", "--json"}, config_dir().string()));
    shown.push_back(run_quillmere({"approvals"}, config_dir().string()));
    for (const auto& piece : {line, quoted}) EXPECT_EQ(files_holding(piece), "") << "while pending: " << piece;
  });
  // The prompt's summary line carries the risk hints after it.
  EXPECT_TRUE(summary.starts_with("Rotates ***redacted***")) << summary;
  ASSERT_TRUE(answer) << read_file(config_dir() / "serve-stderr.log");
  EXPECT_EQ(answer->at("result").at("isError"), false) << json::serialize(*answer);
  shown.push_back(run_quillmere({"approval", "requests", "--json"}, config_dir().string()));
  shown.push_back(run_quillmere({"stats", "calls", "--json"}, config_dir().string()));
  for (const auto& r : shown)
    for (const auto& piece : {line, quoted, python_quote(line)})
      EXPECT_EQ((r.out + r.err).find(piece), std::string::npos) << piece << "\n" << r.out << r.err;
  for (const auto& piece : {line, quoted}) EXPECT_EQ(files_holding(piece), "") << "after the call: " << piece;
}

// A batch plan: the plugin's own sub-action is handed its plan as it made it,
// another plugin's gets it masked (one plugin's secret never reaches another).
TEST_F(PlannedSecrets, ABatchHandsAPluginsSecretOnlyToThatPlugin) {
  const std::string secret = "batch-secret-31";
  ProcessOptions input;
  input.stdin_data = json::serialize(json::object{{"api_key", secret}});
  ASSERT_EQ(run({"set", "planner", "--profile", "p1"}, input).status, 0);
  auto sub = [](const char* plugin, const char* action, json::object effect) {
    return json::object{{"plugin", plugin}, {"action", action}, {"params_hash", ""}, {"effect_plan", std::move(effect)}};
  };
  const json::array batch{
      sub("planner", "planner_write", json::object{{"rotate", secret}, {"executed", "echoed"}, {"behave", "array"}}),
      sub("lister", "lister_echo", json::object{{"echo", secret}, {"behave", "array"}})};
  const json::object scenario{
      {"calls", json::object{{"planner_write", json::object{{"summary", "Batch"},
                                                            {"plan", json::object{{"batch", batch}}}}}}}};
  write_file(config_dir() / "profile-data" / "p1" / "scenario.json", json::serialize(scenario));
  const auto [summary, answer] = approve_one_call();
  ASSERT_TRUE(answer) << read_file(config_dir() / "serve-stderr.log");
  EXPECT_EQ(answer->at("result").at("isError"), false) << json::serialize(*answer);

  auto approved_effect_of = [&](const std::string& plugin) {
    std::string found;
    std::istringstream log(read_file(config_dir() / "profile-data" / "p1" / ("frames-" + plugin + ".log")));
    for (std::string line; std::getline(log, line);) {
      auto v = json::parse(line).as_object();
      if (v.at("verb") == "call" && v.contains("approved_effect")) found += json::serialize(v.at("approved_effect"));
    }
    return found;
  };
  EXPECT_NE(approved_effect_of("planner").find(secret), std::string::npos) << approved_effect_of("planner");
  const std::string other = approved_effect_of("lister");
  EXPECT_NE(other.find("***redacted***"), std::string::npos) << other;
  EXPECT_EQ(other.find(secret), std::string::npos) << other;
  EXPECT_EQ(files_holding(secret), "");
}

// A key that reached the store before names were checked at the door (with a
// quote, a line feed, `=`): the export never writes it, so no line of the
// file is read back as another key, and `get` and the export's report name
// it escaped; `set` refuses such a key at the door.
TEST_F(PluginConfigCli, ExportWritesNoKeyItsLineFormatCannotHold) {
  PackageSpec spec;
  spec.id = "psa";
  spec.config_schema = R"({"properties":{"base_url":{},"apiToken":{"secret":true}}})";
  write_package(pkg.path() / "psa", spec);
  ASSERT_TRUE(host::plugins::store::install_from_dir(host::plugins::store::store_root(config_dir()),
                                                     pkg.path() / "psa", host::artifact_key::trusted_artifact_keys(),
                                                     {}));
  write_file(config_dir() / "profiles" / "p2.toml", "");
  const std::string forged = "note\"\nQUILLMERE_RMM_API_KEY";
  const std::string escape = "\x1b]0;title\x07";
  ASSERT_TRUE(pc::PluginCredentialStore(config_dir(), "p1").update("psa", [&](const auto&) -> std::optional<pc::ValueMap> {
    return pc::ValueMap{{"base_url", "https://psa.example"}, {forged, "from-user"}, {escape, "x"}, {"a=b", "y"}};
  }));
  TempDir work;
  const auto file = work / "out.env";
  auto exported = run({"export", "--profile", "p1", "--out", file.string(), "--confirm"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  const std::string text = read_file(file);
  EXPECT_EQ(text.find("QUILLMERE_RMM_API_KEY"), std::string::npos) << text;
  EXPECT_EQ(text.find("from-user"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_NE(text.find("QUILLMERE_PSA_BASE_URL="), std::string::npos) << text;
  EXPECT_NE(exported.out.find(R"(psa.note"\nQUILLMERE_RMM_API_KEY)"), std::string::npos) << exported.out;
  auto got = run({"get", "psa", "--profile", "p1"});
  ASSERT_EQ(got.status, 0) << got.err;
  for (const auto* r : {&exported, &got}) {
    EXPECT_EQ(r->out.find("\nQUILLMERE_RMM"), std::string::npos) << r->out;
    EXPECT_EQ(r->out.find('\x1b'), std::string::npos) << r->out;
  }
  for (const std::string& key : {forged, escape, std::string("a=b"), std::string(129, 'k')}) {
    ProcessOptions input;
    input.stdin_data = json::serialize(json::object{{key, "v"}});
    auto refused = run({"set", "psa", "--profile", "p2", "--force"}, input);
    EXPECT_EQ(refused.status, 2) << key << refused.out << refused.err;
    EXPECT_NE(refused.err.find("Nothing was stored"), std::string::npos) << refused.err;
  }
}

// Export then import into a profile with nothing stored: every key the
// manifest declares comes back, whatever its letter case, and the export
// names the keys that will not.
TEST_F(PluginConfigCli, ExportThenImportRestoresEveryDeclaredKey) {
  PackageSpec spec;
  spec.id = "psa";
  spec.config_schema = R"({"properties":{"base_url":{},"apiToken":{"secret":true},"regionCode":{}}})";
  write_package(pkg.path() / "psa", spec);
  ASSERT_TRUE(host::plugins::store::install_from_dir(host::plugins::store::store_root(config_dir()),
                                                     pkg.path() / "psa", host::artifact_key::trusted_artifact_keys(),
                                                     {}));
  write_file(config_dir() / "profiles" / "p2.toml", "");
  ProcessOptions input;
  input.stdin_data = R"({"base_url":"https://psa.example","apiToken":"round-trip-secret","regionCode":"eu",)"
                     R"("undeclared":"kept-here-only"})";
  ASSERT_EQ(run({"set", "psa", "--profile", "p1"}, input).status, 0);

  TempDir work;
  const auto file = work / "moved.env";
  auto exported = run({"export", "--profile", "p1", "--out", file.string(), "--confirm", "--json"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(json::parse(exported.out).at("wont_reimport"), json::parse(R"(["psa.undeclared"])"));
  auto human = run({"export", "--profile", "p1", "--out", file.string(), "--confirm", "--force"});
  EXPECT_NE(human.out.find("will NOT come back as stored on re-import"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find(": psa.undeclared.\n"), std::string::npos) << human.out;

  auto imported = run({"import", "--profile", "p2", "--from-file", file.string(), "--json"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  new_process();
  EXPECT_EQ(pc::PluginCredentialStore(config_dir(), "p2").read_values("psa").value(),
            (pc::ValueMap{{"apiToken", "round-trip-secret"}, {"base_url", "https://psa.example"}, {"regionCode", "eu"}}));
  for (const auto* r : {&exported, &human, &imported})
    EXPECT_EQ((r->out + r->err).find("round-trip-secret"), std::string::npos);

  // The file's re-import line works as written: it names the profile.
  EXPECT_NE(read_file(file).find("quillmere plugin config import --profile p1 --from-file <this-file>"),
            std::string::npos);

  // A configured plugin the file cannot carry (not a known vendor) is named,
  // whether or not anything else was exported.
  ProcessOptions acme;
  acme.stdin_data = R"({"base_url":"https://acme.example","api_key":"acme-secret"})";
  ASSERT_EQ(run({"set", "acme", "--profile", "p1"}, acme).status, 0);
  auto with_acme = run({"export", "--profile", "p1", "--out", file.string(), "--confirm", "--force", "--json"});
  ASSERT_EQ(with_acme.status, 0) << with_acme.err;
  EXPECT_EQ(json::parse(with_acme.out).at("not_exported"), json::parse(R"(["acme"])"));
  auto human_acme = run({"export", "--profile", "p1", "--out", file.string(), "--confirm", "--force"});
  EXPECT_NE(human_acme.out.find("NOT exported: acme"), std::string::npos) << human_acme.out;
  write_file(config_dir() / "profiles" / "p3.toml", "");
  ASSERT_EQ(run({"set", "acme", "--profile", "p3"}, acme).status, 0);
  auto only_acme = run({"export", "--profile", "p3", "--out", (work / "p3.env").string(), "--confirm"});
  EXPECT_EQ(only_acme.status, 0) << only_acme.err;
  EXPECT_NE(only_acme.out.find("No configured plugin credentials to export"), std::string::npos) << only_acme.out;
  EXPECT_NE(only_acme.out.find("NOT exported: acme"), std::string::npos) << only_acme.out;
  for (const auto* r : {&with_acme, &human_acme, &only_acme})
    EXPECT_EQ((r->out + r->err).find("acme-secret"), std::string::npos);

  auto help = run({"export", "--help"});
  EXPECT_EQ(help.out.find("identity operation"), std::string::npos);
  EXPECT_NE(help.out.find("restores every key the installed plugin's manifest declares"), std::string::npos)
      << help.out;
}

TEST_F(PluginConfigCli, ConnectionTestMasksSecretsAndRunsWithoutAnUnreadableStore) {
  ASSERT_EQ(set({}, R"({"base_url":"https://vendor","api_key":"cli-secret-2"})").status, 0);
  json::object scenario{{"tools", json::array{"echo"}},
                        {"features", json::array{"validate_config"}},
                        {"validate", json::object{{"status", "ok"}, {"detail_secret", "api_key"}}},
                        {"starts", (config_dir() / "starts.log").string()}};
  std::ofstream(version_dir / "scenario.json") << json::serialize(scenario);

  auto ok = run({"test", "acme", "--profile", "p1"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(ok.out.starts_with(R"('acme': connection ok ({"account":"token ***redacted*** accepted"}) ()")) << ok.out;
  EXPECT_EQ((ok.out + ok.err).find("cli-secret-2"), std::string::npos);

  // No session bus and no session copy: the stored configuration cannot be
  // read, and the plugin is asked without it (its secret never shows).
  fs::remove(config_dir() / "run" / "install-secrets.vault");
  fs::remove(config_dir() / "starts.log");
  auto locked = run({"test", "acme", "--profile", "p1", "--json"}, {}, false);
  EXPECT_TRUE(fs::exists(config_dir() / "starts.log")) << locked.out << locked.err;
  EXPECT_EQ((locked.out + locked.err).find("cli-secret-2"), std::string::npos);

  // Under a profile whose person was deleted and created again since, the
  // plugin is not started with the credentials stored for it (as `serve`
  // and `plugin action` refuse the profile).
  const std::string p1 = read_file(config_dir() / "profiles" / "p1.toml");
  write_file(config_dir() / "identities" / "first.toml",
             "kind = \"human\"\nincarnation = \"" + std::string(32, 'f') + "\"\n");
  std::string rebound;
  for (std::size_t at = 0; at < p1.size();) {
    const std::size_t end = std::min(p1.find('\n', at), p1.size() - 1) + 1;
    const std::string line = p1.substr(at, end - at);
    if (!line.starts_with("identity_")) rebound += line;
    at = end;
  }
  write_file(config_dir() / "profiles" / "p1.toml",
             rebound + "identity_id = \"first\"\nidentity_incarnation = \"" + std::string(32, 'e') + "\"\n");
  fs::remove(config_dir() / "starts.log");
  for (const bool as_json : {false, true}) {
    auto replaced = run(as_json ? std::vector<std::string>{"test", "acme", "--profile", "p1", "--json"}
                                : std::vector<std::string>{"test", "acme", "--profile", "p1"});
    EXPECT_EQ(replaced.status, 2) << replaced.out << replaced.err;
    if (as_json)
      EXPECT_EQ(json::parse(replaced.out).at("error"), "not_runnable_identity_replaced") << replaced.out;
    else
      EXPECT_TRUE(replaced.err.starts_with("Refused: profile p1 was given to an earlier identity first, deleted since"))
          << replaced.err;
  }
  EXPECT_FALSE(fs::exists(config_dir() / "starts.log"));
  write_file(config_dir() / "profiles" / "p1.toml", p1);

  // In the demo data mode the plugin is started in that mode and asked with
  // no stored credential: its request carries no `ctx`.
  scenario["ctx_dump"] = (config_dir() / "ctx.json").string();
  std::ofstream(version_dir / "scenario.json") << json::serialize(scenario);
  ASSERT_EQ(run_quillmere({"demo", "enable"}, config_dir().string()).status, 0);
  auto demo = run({"test", "acme", "--profile", "p1"});
  EXPECT_EQ(read_file(config_dir() / "ctx.json"), "none") << demo.out << demo.err;
  EXPECT_EQ((demo.out + demo.err).find("cli-secret-2"), std::string::npos);
}

TEST_F(PluginConfigCli, TerminalEntryHidesEverySecret) {
  ProcessOptions opts;
  opts.pty = true;
  // Each answer is typed once its prompt is on the screen.
  const Dialogue dialogue = {
      {"Vendor endpoint\r\n> ", "https://tty-vendor\n"},
      {"API key\r\n> ", "tty-secret-key\n"},
      {"Signing keys\r\n> ", "tty-sign-1\n"},
      {"> ", "tty-sign-2\n"},
      {"> ", "\n"},
      {"[eu] — \r\n> ", "\n"},
  };
  auto r = run({"set", "acme", "--profile", "p1"}, opts, true, dialogue);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Configuring 'acme' — 4 field(s) from its manifest."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("https://tty-vendor"), std::string::npos) << "visible answers are echoed";
  for (const char* secret : {"tty-secret-key", "tty-sign-1", "tty-sign-2"}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << " was shown:\n" << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos);
  }
  EXPECT_NE(r.out.find("Stored config for 'acme' in the OS keychain (keys: api_key, base_url, region, signing_keys)"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(stored(), (pc::ValueMap{{"api_key", "tty-secret-key"},
                                    {"base_url", "https://tty-vendor"},
                                    {"region", "eu"},
                                    {"signing_keys", R"(["tty-sign-1","tty-sign-2"])"}}));

  // A list entry's member named as a secret is read hidden, declared so or not.
  PackageSpec lists;
  lists.id = "lists";
  lists.config_schema = R"({"properties":{"consoles":{"type":"array","description":"Consoles","items":{)"
                        R"("properties":{"name":{"description":"Name"},"apiToken":{"description":"Its token"}}}}}})";
  write_package(pkg.path() / "lists", lists);
  ASSERT_TRUE(host::plugins::store::install_from_dir(host::plugins::store::store_root(config_dir()),
                                                     pkg.path() / "lists", host::artifact_key::trusted_artifact_keys(),
                                                     {}));
  ProcessOptions entries;
  entries.pty = true;
  const Dialogue typed = {
      {"Add a 'consoles' entry? [y/N] ", "y\n"},
      {"apiToken (secret, input hidden) — Its token\r\n> ", "tty-list-token\n"},
      {"Name\r\n> ", "first\n"},
      {"Add another 'consoles' entry? [y/N] ", "n\n"},
  };
  auto listed = run({"set", "lists", "--profile", "p1"}, entries, true, typed);
  ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
  EXPECT_EQ((listed.out + listed.err).find("tty-list-token"), std::string::npos) << listed.out;
  EXPECT_EQ(stored_for("lists"), (pc::ValueMap{{"consoles", R"([{"apiToken":"tty-list-token","name":"first"}])"}}));

  // Two profiles at a terminal: refused, nothing asked.
  write_file(config_dir() / "profiles" / "p2.toml", "");
  ProcessOptions two;
  two.pty = true;
  auto refused = run({"set", "acme", "--profile", "p1", "--profile", "p2", "--force"}, two);
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(refused.err.starts_with("Refusing: interactive credential entry writes to one profile at a time."));
  new_process();
  EXPECT_EQ(pc::PluginCredentialStore(config_dir(), "p2").read_values("acme").value(), std::nullopt);
}

}  // namespace
}  // namespace quillmere::test

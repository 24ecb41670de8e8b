// `quillmere plugin action`: one READ tool of an installed, signed test
// plugin, run outside any server; every refusal that needs no plugin comes
// before anything is started.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>

#include "host/artifact_key.hpp"
#include "host/plugins/store/store.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/plugin_package.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace qh = quillmere::host;
using quillmere::test::read_file;
using quillmere::test::run_quillmere;
using quillmere::test::write_file;

// Gives each test its own config directory holding profile p1, an installed plugin `acme` and the
// scenario file that plugin runs by. Tests launch the built binary through action() and judge it
// by exit status, output and the `starts` log, which tells whether a plugin process was ever
// launched.
class PluginAction : public ::testing::Test {
 protected:
  quillmere::test::TempDir cfg;
  quillmere::test::TempDir pkg;
  // Handed to the plugin through the scenario. It reads `start` and a newline after one run and
  // does not exist until a run happens, so its absence is the proof that a refusal came first.
  fs::path starts;

  void SetUp() override {
    // An empty profile sets no allowlist and names no identity, so nothing in it stands in the way
    // of a READ tool.
    write_file(cfg / "profiles" / "p1.toml", "");
    // Has to come before scenario(): an ofstream creates no directories, and its failure to open
    // would go unnoticed there.
    fs::create_directories(cfg.path() / "profile-data" / "p1");
    starts = cfg.path() / "starts.log";
    quillmere::test::PackageSpec spec;
    spec.body = read_file(QUILLMERE_TEST_PLUGIN);
    // `err` is READ so that its call gets as far as the plugin and fails there; `wipe` is the one
    // tool that the READ-only rule turns away.
    spec.tools = R"([{"name":"echo","risk_class":"READ"},{"name":"err","risk_class":"READ"},)"
                 R"({"name":"wipe","risk_class":"WRITE"}])";
    quillmere::test::write_package(pkg.path() / "acme", spec);
    auto installed = qh::plugins::store::install_from_dir(qh::plugins::store::store_root(cfg.path()), pkg.path() / "acme",
                                                 qh::artifact_key::trusted_artifact_keys(), {});
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without the
    // plugin.
    ASSERT_TRUE(installed) << installed.error().text();
    scenario({});
  }

  // Replaces the whole scenario file. The two members set here overwrite any the caller passed
  // under the same names.
  void scenario(json::object s) {
    s["tools"] = json::array{"echo", "err", "wipe"};
    s["starts"] = starts.string();
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before any later action() starts a process.
    std::ofstream(cfg.path() / "profile-data" / "p1" / "scenario.json") << json::serialize(s);
  }

  quillmere::test::ProcessResult action(std::vector<std::string> args) {
    std::vector<std::string> argv{"plugin", "action"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_quillmere(argv, cfg.path().string());
  }
};

TEST_F(PluginAction, RunsAReadToolAndPrintsItsResult) {
  auto r = action({"acme", "echo", "--profile", "p1", "--args-json", R"({"company_id":42})"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = json::parse(r.out);
  EXPECT_EQ(v.at("tool"), "echo");
  EXPECT_EQ(v.at("args"), json::parse(R"({"company_id":42})"));
  // Without --json the tool's result is printed bare and indented. With it, as checked below, the
  // result sits on one line inside an envelope with the action, plugin and status.
  EXPECT_TRUE(r.out.starts_with("{\n  \"args\": {")) << r.out;
  EXPECT_EQ(r.err, "");

  auto j = action({"acme", "echo", "--profile", "p1", "--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  // Compared as text rather than parsed, which also pins the member order and the closing newline.
  // No --args-json was given, so the tool sees an empty object.
  EXPECT_TRUE(j.out.starts_with(R"({"action":"echo","plugin":"acme","result":{"args":{})")) << j.out;
  EXPECT_TRUE(j.out.ends_with("\"status\":\"ok\"}\n")) << j.out;
}

TEST_F(PluginAction, RefusalsComeBeforeAnyStart) {
  struct Case {
    std::vector<std::string> args;
    std::string cls;
    std::string text;
  };
  // Each text is a prefix of stderr, so the JSON parser's own wording after `not valid JSON: `
  // stays open. The two bad_arguments cases name no profile either, which pins that arguments are
  // checked before the profile is.
  const Case cases[] = {
      {{"acme", "wipe", "--profile", "p1"}, "not_read_only",
       "'acme' wipe: Action 'wipe' on 'acme' is class Write, not READ. The CLI action invoker is READ-only by design"},
      {{"acme", "nope", "--profile", "p1"}, "unknown_action", "'acme' nope: Plugin 'acme' declares no action named 'nope'."},
      {{"ghost", "echo", "--profile", "p1"}, "not_installed", "'ghost' echo: No plugin 'ghost' is installed."},
      {{"acme", "echo", "--args-json", "[1,2]"}, "bad_arguments",
       "'acme' echo: --args-json must be a JSON object of tool arguments, e.g. '{\"company_id\": 42}'."},
      {{"acme", "echo", "--args-json", "{"}, "bad_arguments", "'acme' echo: --args-json is not valid JSON: "},
      {{"acme", "echo"}, "no_profile", "'acme' echo: no routing/composition profile selected: pass `--profile <id>`"},
      // A template is composition only: nothing runs under it.
      {{"acme", "echo", "--profile", "tmpl"}, "not_runnable_template", "'acme' echo: profile tmpl is a template"},
      // Nor, with its stored credentials, under a profile whose person is
      // gone: deleted, created again under the id since, an agent whose
      // owner is gone.
      {{"acme", "echo", "--profile", "gone"}, "not_runnable_identity_not_found",
       "'acme' echo: profile gone is bound to identity ghost, which does not exist"},
      {{"acme", "echo", "--profile", "again"}, "not_runnable_identity_replaced",
       "'acme' echo: profile again was given to an earlier identity first, deleted since"},
      {{"acme", "echo", "--profile", "orphaned"}, "not_runnable_identity_unowned",
       "'acme' echo: profile orphaned is bound to agent bot, which is owned by nobody"},
  };
  write_file(cfg / "profiles" / "tmpl.toml", "kind = \"template\"\n");
  // This stamp differs from the one identity `first` gets below, which makes profile `again` a
  // leftover of an earlier holder. For `gone` the identity file is missing altogether.
  const std::string earlier = "identity_incarnation = \"" + std::string(32, 'e') + "\"\n";
  write_file(cfg / "profiles" / "gone.toml", "identity_id = \"ghost\"\n" + earlier);
  write_file(cfg / "identities" / "first.toml", "kind = \"human\"\nincarnation = \"" + std::string(32, 'f') + "\"\n");
  write_file(cfg / "profiles" / "again.toml", "identity_id = \"first\"\n" + earlier);
  write_file(cfg / "identities" / "bot.toml", "kind = \"agent\"\nowner_identity_id = \"ghost\"\nincarnation = \"" +
                                                  std::string(32, 'b') + "\"\n");
  // The stamp matches the one of `bot`, so the binding itself holds and the refusal can only come
  // from the agent's missing owner, `ghost`.
  write_file(cfg / "profiles" / "orphaned.toml",
             "identity_id = \"bot\"\nidentity_incarnation = \"" + std::string(32, 'b') + "\"\n");
  for (const auto& c : cases) {
    auto r = action(c.args);
    EXPECT_EQ(r.status, 1) << c.cls;
    EXPECT_EQ(r.out, "") << c.cls;
    EXPECT_TRUE(r.err.starts_with(c.text)) << r.err;
    // The same refusal with --json moves to stdout as a document, while the exit status stays 1.
    auto args = c.args;
    args.push_back("--json");
    auto j = action(args);
    EXPECT_EQ(j.status, 1);
    auto v = json::parse(j.out);
    EXPECT_EQ(v.at("error_class"), json::value(c.cls));
    EXPECT_EQ(v.at("status"), "error");
    EXPECT_FALSE(v.as_object().contains("result"));
  }
  // Nothing removes the log inside the loop, so this one check covers both runs of every case.
  EXPECT_FALSE(fs::exists(starts)) << "a refused action started the plugin";

  // Comes last because it changes the installed plugin for good; the same call would otherwise be
  // admitted.
  ASSERT_TRUE(qh::plugins::store::set_enabled(qh::plugins::store::store_root(cfg.path()), "acme", false));
  auto d = action({"acme", "echo", "--profile", "p1", "--json"});
  EXPECT_EQ(json::parse(d.out).at("error_class"), "plugin_disabled");
  EXPECT_FALSE(fs::exists(starts));
}

TEST_F(PluginAction, PluginErrorsAreRefined) {
  // The plugin reports class `vendor_rejected`, but the message carries a more exact one:
  // `not_found` becomes the error class, and the detail loses its `handler failed: ` lead.
  auto r = action({"acme", "err", "--profile", "p1", "--json", "--args-json",
                   R"({"class":"vendor_rejected","message":"handler failed: not_found: no member 7"})"});
  EXPECT_EQ(r.status, 1);
  auto v = json::parse(r.out);
  EXPECT_EQ(v.at("error_class"), "not_found");
  EXPECT_EQ(v.at("detail"), "not_found: no member 7");
  // Exactly one line: the failed call was not tried a second time.
  EXPECT_EQ(read_file(starts), "start\n");
}

// The profile's plugin and tool allowlists hold here as they do for a served
// call: a refused tool is never started with the profile's credentials. A
// plugin outside the plugin allowlist is not on the profile's surface, which
// a served call answers `unknown_tool`; its refusal names the command that
// admits it.
TEST_F(PluginAction, TheProfilesAllowlistsRefuseBeforeAnyStart) {
  struct Case {
    const char* profile_toml;
    const char* cls;  // nothing: admitted
  };
  // The fourth case shows that a [plugin_tools] entry does not admit a plugin missing from
  // `plugins`; the last shows that such an entry outranks `tools`, which lists only `err`.
  const Case cases[] = {
      {"plugins = [\"other\"]\n", "unknown_tool"},
      {"plugins = [\"acme\"]\ntools = [\"err\"]\n", "tool_not_in_profile"},
      {"plugins = [\"acme\"]\n[plugin_tools]\nacme = [\"err\"]\n", "tool_not_in_profile"},
      {"plugins = [\"other\"]\n[plugin_tools]\nacme = [\"echo\"]\n", "unknown_tool"},
      {"plugins = [\"acme\"]\ntools = [\"echo\"]\n", nullptr},
      {"plugins = [\"acme\"]\ntools = [\"err\"]\n[plugin_tools]\nacme = [\"echo\"]\n", nullptr},
  };
  for (const auto& c : cases) {
    write_file(cfg / "profiles" / "p1.toml", c.profile_toml);
    // Clears the log of an admitted case, so each check sees only its own run. Removing a missing
    // file is no error.
    fs::remove(starts);
    auto r = action({"acme", "echo", "--profile", "p1", "--json"});
    auto v = json::parse(r.out);
    // Must be settled before the checks below, which build a string_view from cls and cannot take
    // a null.
    if (!c.cls) {
      EXPECT_EQ(r.status, 0) << c.profile_toml << r.out;
      EXPECT_EQ(read_file(starts), "start\n") << c.profile_toml;
      continue;
    }
    EXPECT_EQ(r.status, 1) << c.profile_toml;
    EXPECT_EQ(v.at("error_class"), c.cls) << c.profile_toml;
    EXPECT_TRUE(std::string(v.at("detail").as_string())
                    .starts_with(std::string_view(c.cls) == "unknown_tool"
                                     ? "Plugin 'acme' is not in profile 'p1's plugin allowlist"
                                     : "The tool 'echo' is not in this agent profile's tool allowlist."))
        << v;
    EXPECT_FALSE(fs::exists(starts)) << c.profile_toml << ": a refused tool started its plugin";
  }
}

}  // namespace

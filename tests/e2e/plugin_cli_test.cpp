// The `plugin` command tree over a real store, end to end.
#include <gtest/gtest.h>

#include <functional>

#include "common/canonical.hpp"
#include "tests/support/hint_text.hpp"
#include "tests/support/plugin_package.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere::test::PackageSpec;
using quillmere::test::ProcessResult;
using quillmere::test::run_quillmere;
using quillmere::test::TempDir;
using quillmere::test::write_file;
using quillmere::test::write_package;

struct PluginCliCfg {
  TempDir dir;
  int packages = 0;
  fs::path path() const { return dir / "cfg"; }
  fs::path store() const { return path() / "store"; }
  ProcessResult run(const std::vector<std::string>& args) const { return run_quillmere(args, path()); }
  std::string package(PackageSpec spec = {}) {
    const fs::path p = dir / ("pkg" + std::to_string(packages++));
    write_package(p, spec);
    return p.string();
  }
  std::vector<std::string> entries(const fs::path& d) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

PackageSpec version(std::string v) {
  PackageSpec s;
  s.version = std::move(v);
  s.body = "#!/bin/sh\n# " + s.version + "\nexit 0\n";
  return s;
}

// `plugin list` as a hint names it: this program by its path, in the
// configuration directory of `cfg`.
std::string plugin_list(const PluginCliCfg& cfg) {
  return "QUILLMERE_CONFIG_DIR=" + fs::absolute(cfg.path()).string() + " " +
         fs::canonical(quillmere::test::quillmere_bin()).string() + " plugin list";
}

void expect(const ProcessResult& r, int status, const std::string& out, const std::string& err = "") {
  EXPECT_EQ(r.status, status) << r.out << r.err;
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, err);
}

TEST(PluginCommands, BareAndActionVerbs) {
  PluginCliCfg c;
  auto bare = c.run({"plugin"});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_NE(bare.err.find("rollback"), std::string::npos) << bare.err;
  // `plugin action` runs now (tests in plugin_action_test.cpp): not installed here.
  expect(c.run({"plugin", "action", "acme", "team_member_query", "--args-json", "[1]"}), 1, "",
         "'acme' team_member_query: --args-json must be a JSON object of tool arguments, e.g. '{\"company_id\": 42}'.\n");
  EXPECT_EQ(c.run({"plugin", "rollback", "acme"}).status, 2);
  expect(c.run({"plugin", "list"}), 0, "No plugins installed.\n");
  expect(c.run({"plugin", "list", "--json"}), 0, "{\"plugins\":[]}\n");
  EXPECT_FALSE(fs::exists(c.store()));
}

TEST(PluginCommands, TamperedExecutableIsRefused) {
  PluginCliCfg c;
  PackageSpec spec;
  const std::string dir = c.package(spec);
  write_file(fs::path(dir) / spec.executable, "#!/bin/sh\necho tampered\n");
  const std::string refusal =
      "Refused: the executable's SHA-256 does not match its signed manifest — the package is corrupt or tampered. "
      "Nothing was admitted to the store.";
  expect(c.run({"plugin", "install", dir}), 1, "", refusal + "\n");
  expect(c.run({"plugin", "install", dir, "--json"}), 1,
         "{\"error\":\"hash_mismatch\",\"message\":\"" + refusal + "\",\"status\":\"error\"}\n");
  EXPECT_EQ(c.entries(c.store() / "acme"), std::vector<std::string>{});

  // A manifest changed after signing.
  PackageSpec spec2;
  const fs::path dir2 = c.package(spec2);
  write_file(dir2 / "manifest.json", quillmere::test::manifest_text(spec2, std::string(64, '0')));
  auto r = c.run({"plugin", "install", dir2.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Refused: the plugin's signed manifest did not verify against a trusted artifact key (manifest "
                   "signature does not verify against any trusted artifact key at " +
                       (dir2 / "manifest.json").string() +
                       "). Only QLM-signed plugins can be installed. Nothing was admitted to the store.\n");
  EXPECT_EQ(c.entries(c.store() / "acme"), std::vector<std::string>{});
}

TEST(PluginCommands, LifecycleTextsAndJson) {
  PluginCliCfg c;
  const std::string v1 = c.package(version("1.0.0"));
  expect(c.run({"plugin", "install", v1}), 0, "Installed 'acme' 1.0.0 (active).\n");
  expect(c.run({"plugin", "install", v1, "--json"}), 0,
         "{\"action\":\"already_installed\",\"active\":true,\"active_version\":\"1.0.0\",\"id\":\"acme\",\"source\":"
         "\"sideload\",\"status\":\"ok\",\"version\":\"1.0.0\"}\n");
  expect(c.run({"plugin", "install", c.package(version("2.0.0")), "--version", "9.9.9"}), 0,
         "Installed 'acme' 2.0.0 (active).\n",
         "note: --version and --registry apply only with --from-registry; ignored for a directory install.\n");
  expect(c.run({"plugin", "install", c.package(version("1.5.0")), "--json"}), 0,
         "{\"action\":\"installed\",\"active\":false,\"active_version\":\"2.0.0\",\"id\":\"acme\",\"source\":"
         "\"sideload\",\"status\":\"ok\",\"version\":\"1.5.0\"}\n");

  expect(c.run({"plugin", "rollback", "acme", "1.0"}), 2, "", "'1.0' is not a valid x.y.z version.\n");
  expect(c.run({"plugin", "rollback", "acme", "1.0", "--json"}), 2,
         "{\"error\":\"bad_version\",\"message\":\"'1.0' is not a valid x.y.z version.\",\"status\":\"error\"}\n");
  expect(c.run({"plugin", "rollback", "acme", "3.0.0"}), 1, "",
         "Plugin 'acme' has no installed version 3.0.0. `" + plugin_list(c) + "` shows the installed versions.\n");
  expect(c.run({"plugin", "rollback", "acme", "1.0.0", "--json"}), 0,
         "{\"action\":\"rollback\",\"active_version\":\"1.0.0\",\"applies\":\"next_start\",\"id\":\"acme\","
         "\"rolled_back\":true,\"status\":\"ok\"}\n");
  expect(c.run({"plugin", "disable", "acme"}), 0,
         "Plugin 'acme' disabled (kept installed). Running servers pick this up at their next start.\n");

  const std::string digest1 = quillmere::common::canonical::sha256_hex(version("1.0.0").body).substr(0, 8);
  expect(c.run({"plugin", "list"}), 0,
         "ID               ACTIVE       STATE     TEST\n"
         "acme             1.0.0        disabled* passed\n"
         "\n* = active version rolled back below the installed floor (explicit).\n");
  auto listed = c.run({"plugin", "list", "--json"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_TRUE(listed.out.starts_with(
      "{\"plugins\":[{\"active_version\":\"1.0.0\",\"enabled\":false,\"floor\":\"2.0.0\",\"id\":\"acme\","
      "\"installed_versions\":[{\"sha256_prefix\":\"" + digest1 +
      "\",\"test_status\":\"passed\",\"verified\":true,\"version\":\"1.0.0\"},"))
      << listed.out;
  EXPECT_TRUE(listed.out.ends_with("],\"rolled_back\":true,\"test_status\":\"passed\"}]}\n")) << listed.out;

  expect(c.run({"plugin", "enable", "acme", "--json"}), 0,
         "{\"action\":\"enable\",\"applies\":\"next_start\",\"enabled\":true,\"id\":\"acme\",\"status\":\"ok\"}\n");
  expect(c.run({"plugin", "rollback", "acme", "2.0.0"}), 0,
         "Plugin 'acme' now runs 2.0.0. Running servers pick this up at their next start.\n");
  expect(c.run({"plugin", "remove", "acme", "--version", "1.5.0"}), 0, "Removed 'acme' 1.5.0 from the store.\n");
  expect(c.run({"plugin", "remove", "acme", "--version", "1.5.0", "--json"}), 1,
         "{\"error\":\"version_not_installed\",\"message\":\"Plugin 'acme' has no installed version 1.5.0. `" +
             plugin_list(c) + "` shows the installed versions.\",\"status\":\"error\"}\n");
  expect(c.run({"plugin", "remove", "acme", "--json"}), 0,
         "{\"action\":\"remove\",\"id\":\"acme\",\"removed\":\"plugin\",\"status\":\"ok\",\"version\":null}\n");
  expect(c.run({"plugin", "enable", "acme"}), 1, "",
         "No plugin 'acme' is installed. Run `" + plugin_list(c) + "` to see what is.\n");
  expect(c.run({"plugin", "list"}), 0, "No plugins installed.\n");
  EXPECT_EQ(c.entries(c.store()), std::vector<std::string>{".lock"});
}

// Removing the active version leaves a lower one below the floor, which the
// host does not run without an explicit rollback: every place that shows the
// plugin says so and names the command that runs it.
TEST(PluginCommands, VersionBelowTheFloorIsShownAsNotLoadedWithItsRollback) {
  PluginCliCfg c;
  write_file(c.path() / "profiles" / "p1.toml", "");
  const std::string v1 = c.package(version("1.0.0"));
  ASSERT_EQ(c.run({"plugin", "install", v1}).status, 0);
  ASSERT_EQ(c.run({"plugin", "install", c.package(version("2.0.0"))}).status, 0);
  const std::string advice =
      "version 1.0.0 is below the installed floor 2.0.0, and the host runs a lower version only after an explicit "
      "rollback; run `" +
      quillmere::test::hint_command_in(c.path(), "plugin rollback acme 1.0.0") +
      "` to run it, or install 2.0.0 or newer";

  expect(c.run({"plugin", "remove", "acme", "--version", "2.0.0"}), 0,
         "Removed 'acme' 2.0.0 from the store.\n'acme' is not loaded now: " + advice + ".\n");
  expect(c.run({"plugin", "list"}), 0,
         "ID               ACTIVE       STATE     TEST\n"
         "acme             1.0.0        enabled!  passed\n"
         "\n* = active version rolled back below the installed floor (explicit).\n"
         "! = 'acme' is not loaded: " + advice + ".\n");
  const auto listed = c.run({"plugin", "list", "--json"});
  EXPECT_NE(listed.out.find("\"not_loaded\":\"" + advice + "\""), std::string::npos) << listed.out;
  expect(c.run({"plugin", "install", v1}), 0, "Already installed: 'acme' 1.0.0 (active; not loaded: " + advice + ").\n");
  expect(c.run({"plugin", "action", "acme", "ping", "--profile", "p1", "--json"}), 1,
         "{\"action\":\"ping\",\"detail\":\"Plugin 'acme' is installed and enabled but not loadable: " + advice +
             ".\",\"error_class\":\"not_loadable\",\"plugin\":\"acme\",\"status\":\"error\"}\n");

  // The named command clears it everywhere.
  ASSERT_EQ(c.run({"plugin", "rollback", "acme", "1.0.0"}).status, 0);
  expect(c.run({"plugin", "list"}), 0,
         "ID               ACTIVE       STATE     TEST\n"
         "acme             1.0.0        enabled*  passed\n"
         "\n* = active version rolled back below the installed floor (explicit).\n");
  expect(c.run({"plugin", "install", v1}), 0, "Already installed: 'acme' 1.0.0 (active).\n");
}

// A link where the store's own directories or its lock file belong is
// refused, named as a link: nothing is written where it leads (a lock file
// is not made there) and the store reports no plugin it cannot list.
TEST(PluginCommands, LinkedStoreDirectoriesAreRefused) {
  for (const std::string linked : {"store", "store/acme", "store/.lock"}) {
    SCOPED_TRACE(linked);
    PluginCliCfg c;
    TempDir elsewhere;
    fs::create_directories((c.path() / linked).parent_path());
    if (linked.ends_with(".lock")) {
      fs::create_symlink(elsewhere / "theirs.lock", c.path() / linked);
    } else {
      fs::create_directory_symlink(elsewhere.path(), c.path() / linked);
    }
    const auto r = c.run({"plugin", "install", c.package(), "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with("{\"error\":\"store_io_error\",\"message\":\"Could not complete the store "
                                  "operation: " + (c.path() / linked).string() + " is a symbolic link"))
        << r.out;
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_EQ(c.run({"plugin", "remove", "acme"}).status, 1);
  }
}

// The active version that cannot run, whatever made it so, is shown as not
// loaded with the command that helps; running that command clears it. No
// lower version runs in its place and the floor stays where the state put it.
TEST(PluginCommands, ActiveVersionThatCannotRunIsNotLoadedWithItsWayOut) {
  const std::string digest2 = quillmere::common::canonical::sha256_hex(version("2.0.0").body).substr(0, 8);
  // `<rollback>`: the hinted command line, by the program's path in each
  // case's configuration directory.
  const std::string gone =
      "version 2.0.0, the active version the store records, is missing from the store; install 2.0.0 again, or run "
      "`<rollback>` to run 1.0.0";
  const struct {
    const char* name;
    std::function<void(const fs::path& version_dir, const fs::path& elsewhere)> spoil;
    std::string advice;
    std::vector<std::string> way_out;  // {} : install the same package again
  } cases[] = {
      {"folder removed by hand", [](const fs::path& d, const fs::path&) { fs::remove_all(d); }, gone,
       {"plugin", "rollback", "acme", "1.0.0"}},
      {"folder replaced by a link",
       [](const fs::path& d, const fs::path& elsewhere) {
         fs::rename(d, elsewhere / "moved");
         fs::create_directory_symlink(elsewhere / "moved", d);
       },
       gone, {"plugin", "rollback", "acme", "1.0.0"}},
      {"executable without its execute bit",
       [](const fs::path& d, const fs::path&) { fs::permissions(d / "acme-plugin", fs::perms(0600)); }, "", {}},
      {"executable removed", [](const fs::path& d, const fs::path&) { fs::remove(d / "acme-plugin"); }, "", {}},
      {"executable replaced by a directory",
       [](const fs::path& d, const fs::path&) {
         fs::remove(d / "acme-plugin");
         fs::create_directory(d / "acme-plugin");
       },
       "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginCliCfg cfg;
    TempDir elsewhere;
    write_file(cfg.path() / "profiles" / "p1.toml", "");
    ASSERT_EQ(cfg.run({"plugin", "install", cfg.package(version("1.0.0"))}).status, 0);
    const std::string v2 = cfg.package(version("2.0.0"));
    ASSERT_EQ(cfg.run({"plugin", "install", v2}).status, 0);
    c.spoil(cfg.store() / "acme" / ("2.0.0-" + digest2), elsewhere.path());

    const auto listed = cfg.run({"plugin", "list", "--json"});
    EXPECT_NE(listed.out.find(R"("active_version":"2.0.0","enabled":true,"floor":"2.0.0")"), std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find(R"("not_loaded":)"), std::string::npos) << listed.out;
    if (!c.advice.empty()) {
      std::string advice = c.advice;
      advice.replace(advice.find("<rollback>"), 10,
                     quillmere::test::hint_command_in(cfg.path(), "plugin rollback acme 1.0.0"));
      EXPECT_NE(listed.out.find(R"("not_loaded":")" + advice + "\""), std::string::npos) << listed.out;
    }
    const auto text = cfg.run({"plugin", "list"});
    EXPECT_NE(text.out.find("acme             2.0.0        enabled!"), std::string::npos) << text.out;
    auto action = cfg.run({"plugin", "action", "acme", "ping", "--profile", "p1", "--json"});
    EXPECT_EQ(action.status, 1);
    EXPECT_NE(action.out.find(R"("error_class":"not_loadable")"), std::string::npos) << action.out;

    const auto out = c.way_out.empty() ? cfg.run({"plugin", "install", v2}) : cfg.run(c.way_out);
    EXPECT_EQ(out.status, 0) << out.out << out.err;
    const auto after = cfg.run({"plugin", "list", "--json"});
    EXPECT_EQ(after.out.find("not_loaded"), std::string::npos) << after.out;
  }
}

// A plugin directory that is a link is refused on the sideload path too,
// also when its target already holds the version: nothing there is touched
// and nothing is reported installed that `list` or `remove` cannot see.
TEST(PluginCommands, LinkedPluginDirectoryHoldingTheVersionIsRefused) {
  PluginCliCfg source, c;
  const std::string pkg = source.package();
  ASSERT_EQ(source.run({"plugin", "install", pkg}).status, 0);
  fs::path exe;
  for (const auto& e : fs::directory_iterator(source.store() / "acme"))
    if (e.is_directory()) exe = e.path() / "acme-plugin";
  fs::permissions(exe, fs::perms(0600));
  fs::create_directories(c.store());
  fs::create_directory_symlink(source.store() / "acme", c.store() / "acme");
  const auto r = c.run({"plugin", "install", pkg, "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with(R"({"error":"store_io_error","message":"Could not complete the store operation: )" +
                                (c.store() / "acme").string() + " is a symbolic link"))
      << r.out;
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0600));
  expect(c.run({"plugin", "list"}), 0, "No plugins installed.\n");
}

// An install that fails after its checks leaves the state as it was: no
// install journaled, the old version active.
TEST(PluginCommands, FailedInstallIsNotJournaled) {
  PluginCliCfg c;
  ASSERT_EQ(c.run({"plugin", "install", c.package(version("1.0.0"))}).status, 0);
  const std::string before = quillmere::test::read_file(c.store() / "acme" / "state.json");
  // Something that is not a version directory holds the new version's name.
  const std::string digest2 = quillmere::common::canonical::sha256_hex(version("2.0.0").body).substr(0, 8);
  write_file(c.store() / "acme" / ("2.0.0-" + digest2), "in the way");
  const auto r = c.run({"plugin", "install", c.package(version("2.0.0")), "--json"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(r.out.starts_with(R"({"error":"store_io_error")")) << r.out;
  EXPECT_EQ(quillmere::test::read_file(c.store() / "acme" / "state.json"), before);
  const auto listed = c.run({"plugin", "list", "--json"});
  EXPECT_NE(listed.out.find(R"("active_version":"1.0.0")"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("not_loaded"), std::string::npos) << listed.out;
}

TEST(PluginCommands, RecalledVersionIsRefusedAndNeverSelected) {
  PluginCliCfg c;
  // A recall state that cannot be re-verified (no recall key in this build)
  // still keeps its blocks: the install is refused.
  write_file(c.path() / "recall_state.json",
             R"({"schema":"recall-state-v1","advisory":null,"blocks":[{"kind":"plugin","id":"acme","range":"1.0.0..1.9.9","reason":"CVE-7","advisory_sequence":1,"kid":"k"}]})");
  expect(c.run({"plugin", "install", c.package(version("1.2.0"))}), 1, "",
         "Refused: 'acme' version 1.2.0 has been recalled (CVE-7). Install a fixed version.\n");
  // A damaged state fails closed; its readable blocks stay in force.
  write_file(c.path() / "recall_state.json",
             R"({"schema":"recall-state-v1","advisory":7,"blocks":[{"kind":"plugin","id":"acme","range":"*","reason":"all","advisory_sequence":1,"kid":"k"}]})");
  EXPECT_EQ(c.run({"plugin", "install", c.package(version("2.0.0"))}).status, 1);
  EXPECT_EQ(c.entries(c.store() / "acme"), std::vector<std::string>{});
}

}  // namespace

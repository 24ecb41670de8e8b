// `plugin install <id> --from-registry`, `catalog` and `profile tools` against
// a local registry, through the built quillmere and its fetch helper.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/local_registry.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere::test::LocalRegistry;
using quillmere::test::PackageSpec;
using quillmere::test::ProcessResult;
using quillmere::test::RegistryBuild;
using quillmere::test::run_quillmere;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// A build of `id`; the other members keep the package defaults unless given.
RegistryBuild build(std::string id, std::string target = "", std::string tools = "") {
  RegistryBuild b;
  b.spec.id = std::move(id);
  b.target = std::move(target);
  if (!tools.empty()) b.spec.tools = std::move(tools);
  return b;
}

class RegistryInstall : public ::testing::Test {
 protected:
  ProcessResult quillmere(const std::vector<std::string>& args) { return run_quillmere(args, config.path().string()); }
  ProcessResult install(const std::string& id, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"plugin", "install", id, "--from-registry", "--registry", registry.base_url()};
    args.insert(args.end(), extra.begin(), extra.end());
    return quillmere(args);
  }
  // What is left under store/<id> besides state.json.
  std::vector<std::string> store_entries(const std::string& id) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(config / "store" / id, ec))
      if (e.path().filename() != "state.json") names.push_back(e.path().filename());
    return names;
  }
  TempDir config;
  LocalRegistry registry;
};

TEST_F(RegistryInstall, InstallsThroughTheFetchHelper) {
  registry.publish({});
  auto other = build("other", "linux-riscv");
  other.spec.version = "2.0.0";
  registry.publish(other);
  const auto r = install("acme", {"--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"action\":\"installed\",\"active\":true,\"active_version\":\"1.0.0\",\"id\":\"acme\",\"source\":"
            "\"registry\",\"status\":\"ok\",\"version\":\"1.0.0\"}\n");
  EXPECT_TRUE(fs::exists(config / "catalog.json"));
  EXPECT_EQ(store_entries("acme").size(), 1u);
  const auto again = install("acme");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Already installed: 'acme' 1.0.0 (active).\n");

  const auto catalog = quillmere({"catalog", "--registry", registry.base_url(), "--json"});
  EXPECT_EQ(catalog.status, 0) << catalog.err;
  EXPECT_EQ(catalog.out, "{\"base\":\"" + registry.base_url() +
                             "\",\"channel\":null,\"plugins\":[{\"id\":\"acme\",\"installed\":\"1.0.0\",\"target\":\"\","
                             "\"version\":\"1.0.0\"},{\"id\":\"other\",\"target\":\"linux-riscv\",\"version\":\"2.0.0\"}],"
                             "\"skills\":[{\"id\":\"triage\",\"version\":\"1.0.0\"}],\"source\":\"flag\",\"status\":\"ok\"}\n");
  const auto text = quillmere({"catalog", "--registry", registry.base_url()});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "Registry: " + registry.base_url() +
                          " (custom)\nID                       AVAILABLE    INSTALLED\nacme                     1.0.0        "
                          "1.0.0\nother                    2.0.0        -\n");
}

TEST_F(RegistryInstall, CatalogManifestMismatchStopsBeforeTheExecutable) {
  auto mismatched = build("acme");
  mismatched.catalog_version = "1.0.1";
  registry.publish(mismatched);
  const auto r = install("acme", {"--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "{\"error\":\"projection_mismatch\",\"message\":\"catalog projection mismatch: manifest acme 1.0.0 vs "
            "catalog acme 1.0.1\",\"status\":\"error\"}\n");
  EXPECT_FALSE(registry.server().was_requested(registry.artifact_path("acme")));
  EXPECT_TRUE(store_entries("acme").empty());
}

TEST_F(RegistryInstall, TamperedExecutableIsNotAdmitted) {
  auto tampered = build("acme");
  tampered.served_body = "#!/bin/sh\necho tampered\n";
  registry.publish(tampered);
  const auto r = install("acme");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("fetch op 'artifact' failed: size mismatch") ||
              r.err.starts_with("fetch op 'artifact' failed: digest mismatch"))
      << r.err;
  EXPECT_TRUE(store_entries("acme").empty());
}

TEST_F(RegistryInstall, RefusalsBeforeAnythingOfThePluginIsFetched) {
  registry.publish({});
  registry.publish(build("riscv", "linux-riscv"));
  const auto absent = install("riscv", {"--json"});
  EXPECT_EQ(absent.status, 1);
  EXPECT_TRUE(absent.out.starts_with("{\"error\":\"not_in_catalog\",\"message\":\"The registry catalog has no build "
                                     "of 'riscv' for this host (linux-"))
      << absent.out;
  const auto pinned = install("acme", {"--version", "0.9.0"});
  EXPECT_EQ(pinned.status, 1);
  EXPECT_EQ(pinned.err,
            "The registry offers 'acme' only at version 1.0.0 (v1's catalog projection is latest-only); `--version "
            "0.9.0` cannot be resolved. Omit `--version` to install 1.0.0.\n");
  const auto escape = install("../acme", {"--json"});
  EXPECT_EQ(escape.status, 1);
  EXPECT_TRUE(escape.out.starts_with("{\"error\":\"not_in_catalog\"")) << escape.out;

  // A recall state that existed and is now damaged fails closed.
  write_file(config / "recall_state.json", "{ damaged");
  const auto damaged = install("acme", {"--json"});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_TRUE(damaged.out.starts_with("{\"error\":\"recall_state_unverified\",\"message\":\"Recall state existed but "
                                      "is now missing or could not be verified"))
      << damaged.out;
  for (const auto& req : registry.server().requests()) EXPECT_TRUE(req.target.starts_with("/v1/catalog")) << req.target;
  EXPECT_FALSE(fs::exists(config / "store" / "acme"));

  auto env = quillmere::test::ProcessOptions{};
  env.env["QUILLMERE_REGISTRY_ENV"] = "moon";
  const auto refused =
      run_quillmere({"plugin", "install", "acme", "--from-registry", "--json"}, config.path().string(), env);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out,
            "{\"error\":\"registry_channel_refused\",\"message\":\"REFUSED: 'moon' is not a registry channel this build "
            "knows (prod, staging, dev). Nothing is resolved, on purpose: falling through to prod would hide the "
            "mistake.\",\"status\":\"error\"}\n");
}

TEST_F(RegistryInstall, ProfileToolsFollowTheInstalledManifests) {
  registry.publish(
      build("acme", "", R"([{"name":"acme_read","risk_class":"READ"},{"name":"acme_nuke","risk_class":"FORBIDDEN"}])"));
  registry.publish(build("beta", "", R"([{"name":"beta_read","risk_class":"READ"}])"));
  ASSERT_EQ(install("acme").status, 0);
  ASSERT_EQ(install("beta").status, 0);
  ASSERT_EQ(quillmere({"profile", "create", "ops"}).status, 0);
  ASSERT_EQ(quillmere({"profile", "plugins", "ops", "--set", "acme,beta"}).status, 0);
  const auto tools = [&](const std::string& list) {
    return quillmere({"profile", "tools", "ops", "--plugin", "acme", "--set", list, "--json"});
  };
  const auto ok = tools("acme_read");
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  struct Case {
    std::string list;
    std::string cls;
  };
  const Case cases[] = {
      {"acme_unknown", "unknown_tool_id"},
      {"beta_read", "tool_belongs_to_other_plugin"},
      {"acme_nuke", "forbidden_tool_listed"},
      {"quillmere_calc", "builtin_not_allowlistable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    const auto r = tools(c.list);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\"error\":\"" + c.cls + "\""), std::string::npos) << r.out;
  }
  // A disabled plugin's tools may be listed, with a note.
  ASSERT_EQ(quillmere({"plugin", "disable", "acme"}).status, 0);
  const auto noted = quillmere({"profile", "tools", "ops", "--plugin", "acme", "--set", "acme_read"});
  EXPECT_EQ(noted.status, 0);
  EXPECT_NE(noted.err.find("plugin 'acme' is installed but not served"), std::string::npos) << noted.err;
}

}  // namespace

// Companion of bench/store.sh.
//   store_select packages <dir> <count> [configurable]
//                                        writes <count> signed plugin packages
//                                        (p01 ... with a few tools each) under <dir>;
//                                        `configurable` gives each a configuration
//                                        schema with a base URL and a secret API key
//   store_select select <config-dir>     runs the store's load selection once
//                                        and prints how many plugins it chose
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "host/artifact_key.hpp"
#include "host/plugins/store/recall.hpp"
#include "host/plugins/store/store.hpp"
#include "tests/support/plugin_package.hpp"

namespace fs = std::filesystem;
namespace store = quillmere::host::plugins::store;

namespace {

int usage() {
  std::fputs("usage: store_select packages <dir> <count> [configurable] | store_select select <config-dir>\n", stderr);
  return 2;
}

int write_packages(const fs::path& dir, int count, bool configurable) {
  for (int i = 1; i <= count; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "p%02d", i);
    quillmere::test::PackageSpec spec;
    spec.id = id;
    spec.executable = std::string(id) + "-plugin";
    spec.body = "#!/bin/sh\n# plugin " + std::string(id) + "\nexit 0\n";
    spec.tools = std::string("[") + R"({"name":")" + id + R"(_read","risk_class":"READ","test_status":"passed"},)" +
                 R"({"name":")" + id + R"(_write","risk_class":"WRITE","test_status":"passed"},)" +
                 R"({"name":")" + id + R"(_purge","risk_class":"INTENSE","test_status":"passed"}])";
    if (configurable)
      spec.config_schema = R"({"required":["base_url","api_key"],"properties":{)"
                           R"("base_url":{"description":"Base URL"},)"
                           R"("api_key":{"secret":true,"description":"API key"}}})";
    quillmere::test::write_package(dir / id, spec);
  }
  return 0;
}

int select_once(const fs::path& config_dir) {
  const auto keys = quillmere::host::artifact_key::trusted_artifact_keys();
  const auto recall_state = quillmere::host::plugins::store::recall::load_config_recall_state(config_dir);
  const auto chosen = store::select_loadable(store::store_root(config_dir), keys, recall_state.blocks);
  std::printf("%zu\n", chosen.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view verb = argv[1];
  if (verb == "packages" && argc == 4) return write_packages(argv[2], std::atoi(argv[3]), false);
  if (verb == "packages" && argc == 5 && std::string_view(argv[4]) == "configurable")
    return write_packages(argv[2], std::atoi(argv[3]), true);
  if (verb == "select" && argc == 3) return select_once(argv[2]);
  return usage();
}

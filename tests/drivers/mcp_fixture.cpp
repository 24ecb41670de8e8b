// mcp_fixture: lays out a configuration directory for the MCP end-to-end
// tests and the stdio benchmark.
//   mcp_fixture <config dir> [extra plugins]
//   mcp_fixture <config dir> --remote
//   mcp_fixture --package <dir>
// It writes an identity `op`, an instance profile `p1` bound to it, an
// approval policy gating WRITE and INTENSE calls through the terminal spool
// (`cli_confirm`), and installs the signed test plugin `acme` (tools echo,
// progress, slow, needs, crash, wipe) plus `extra plugins` more test plugins
// `x01`... with one READ tool `xNN_echo` each. The plugins' shared scenario
// lives in `profile-data/p1/scenario.json`.
// With --remote it also installs the test plugin `rem` for the remote tunnel:
// tools with closed input schemas pinnable on `company_id`: rem_read and
// rem_gated (READ), rem_write (WRITE) and rem_intense (INTENSE), each echoing.
// With --planned it also installs the test plugin `plan` with one WRITE tool
// run under a mandatory effect plan, `purge` (echoing), and gates only
// INTENSE calls, so that `purge` runs without asking anyone.
// With --package it only writes the unpacked, signed package of a test plugin
// `psa` (manifest, signature, executable; a configuration schema with a
// secret, under an id whose keys the dotenv import and export carry) into
// <dir>, for tests that carry a package to a host themselves.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "host/artifact_key.hpp"
#include "host/plugins/store/store.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/plugin_package.hpp"
#include "tests/support/tempdir.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
namespace qh = quillmere::host;

namespace {

bool install(const fs::path& cfg, const fs::path& staging, const quillmere::test::PackageSpec& spec) {
  quillmere::test::write_package(staging / spec.id, spec);
  auto r = qh::plugins::store::install_from_dir(qh::plugins::store::store_root(cfg), staging / spec.id,
                                       qh::artifact_key::trusted_artifact_keys(), {});
  if (!r) std::cerr << "install " << spec.id << ": " << r.error().text() << "\n";
  return r.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: mcp_fixture <config dir> [extra plugins]\n";
    return 2;
  }
  if (std::string_view(argv[1]) == "--package") {
    if (argc < 3) return 2;
    quillmere::test::PackageSpec relay;
    relay.id = "psa";
    relay.executable = "psa-plugin";
    relay.body = quillmere::test::read_file(QUILLMERE_TEST_PLUGIN);
    relay.tools = R"([{"name":"ticket_echo","risk_class":"READ"}])";
    relay.config_schema = R"({"required":["base_url","api_key"],"properties":{)"
                          R"("base_url":{"description":"Vendor endpoint"},)"
                          R"("api_key":{"secret":true,"description":"API key"}}})";
    quillmere::test::write_package(argv[2], relay);
    std::cout << argv[2] << "\n";
    return 0;
  }
  const fs::path cfg = argv[1];
  const bool remote = argc > 2 && std::string_view(argv[2]) == "--remote";
  const bool planned = argc > 2 && std::string_view(argv[2]) == "--planned";
  const int extra = argc > 2 && !remote && !planned ? std::atoi(argv[2]) : 0;
  fs::create_directories(cfg / "identities");
  fs::create_directories(cfg / "profiles");
  fs::create_directories(cfg / "profile-data" / "p1");
  std::ofstream(cfg / "identities" / "op.toml") << "kind = \"human\"\ndisplay_name = \"Operator\"\n";
  std::ofstream(cfg / "profiles" / "p1.toml") << "kind = \"instance\"\nidentity_id = \"op\"\n";
  std::ofstream(cfg / "approval.toml") << "mode = \"" << (planned ? "intense_only" : "write_and_intense")
                                        << "\"\nprovider = \"cli_confirm\"\n";

  const std::string body = quillmere::test::read_file(QUILLMERE_TEST_PLUGIN);
  quillmere::test::TempDir staging;
  quillmere::test::PackageSpec acme;
  acme.body = body;
  acme.tools = R"([{"name":"echo","risk_class":"READ","description":"Echoes its arguments"},)"
               R"({"name":"progress","risk_class":"READ"},{"name":"slow","risk_class":"READ"},)"
               R"({"name":"needs","risk_class":"READ"},{"name":"crash","risk_class":"READ"},)"
               R"({"name":"wipe","risk_class":"WRITE"}])";
  if (!install(cfg, staging.path(), acme)) return 1;
  for (int k = 1; k <= extra; ++k) {
    char id[16];
    std::snprintf(id, sizeof id, "x%02d", k % 100);
    quillmere::test::PackageSpec spec;
    spec.id = id;
    spec.executable = std::string(id) + "-plugin";
    spec.body = body;
    spec.tools = std::string(R"([{"name":")") + id + R"(_echo","risk_class":"READ"}])";
    if (!install(cfg, staging.path(), spec)) return 1;
  }

  if (remote) {
    quillmere::test::PackageSpec rem;
    rem.id = "rem";
    rem.executable = "rem-plugin";
    rem.body = body;
    const std::string closed = R"({"type":"object","properties":{"company_id":{"type":"integer"},)"
                               R"("note":{"type":"string"}},"additionalProperties":false})";
    rem.tools = R"([{"name":"rem_read","risk_class":"READ","input_schema":)" + closed + "}," +
                R"({"name":"rem_gated","risk_class":"READ","input_schema":)" + closed + "}," +
                R"({"name":"rem_write","risk_class":"WRITE","input_schema":)" + closed + "}," +
                R"({"name":"rem_intense","risk_class":"INTENSE","input_schema":)" + closed + "}]";
    if (!install(cfg, staging.path(), rem)) return 1;
  }

  if (planned) {
    quillmere::test::PackageSpec plan;
    plan.id = "plan";
    plan.executable = "plan-plugin";
    plan.body = body;
    plan.tools = R"([{"name":"purge","risk_class":"WRITE","effect_plan_required":true}])";
    if (!install(cfg, staging.path(), plan)) return 1;
  }

  json::object schema;
  schema["type"] = "object";
  schema["properties"] = json::object{{"company_id", json::object{{"type", "integer"}}}};
  json::object calls;
  calls["slow"] = json::object{{"behave", "sleep"}, {"ms", 30000}};
  calls["needs"] = json::object{{"behave", "needs_input"}, {"message", "Which company?"}, {"requested_schema", schema}};
  calls["crash"] = json::object{{"behave", "die_mid"}};
  calls["wipe"] = json::object{{"behave", "echo"}};
  calls["purge"] = json::object{{"behave", "echo"}};
  for (const char* t : {"rem_read", "rem_gated", "rem_write", "rem_intense"}) calls[t] = json::object{{"behave", "echo"}};
  for (int k = 1; k <= extra; ++k) {
    char tool[24];
    std::snprintf(tool, sizeof tool, "x%02d_echo", k % 100);
    calls[tool] = json::object{{"behave", "echo"}};
  }
  json::object scenario;
  scenario["calls"] = std::move(calls);
  std::ofstream(cfg / "profile-data" / "p1" / "scenario.json") << json::serialize(scenario);
  std::cout << cfg.string() << "\n";
  return 0;
}

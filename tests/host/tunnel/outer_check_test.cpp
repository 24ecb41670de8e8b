// The outer check of a remote tools/call, against a host context holding the
// tunnel's real policy adapter over a verified-shape policy, a registry of
// plugin tools and the approval files on disk; and the tool result a refused
// call receives.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "host/plugins/loader/loader.hpp"
#include "host/tunnel/tunnel.hpp"
#include "tests/host/context/fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace ctx = quillmere::host::context;
namespace store = quillmere::host::plugins::store;
namespace tn = quillmere::host::tunnel;
using quillmere::host::profile::ConstraintValue;
using quillmere::host::profile::ExposeEntry;
using quillmere::host::profile::ExposeMode;
using quillmere::test::ContextFixture;
using quillmere::test::write_file;

// The tests tell tools apart by name, risk class and input schema alone; the description is the
// same filler for each of them.
store::ManifestTool outer_check_tool(std::string name, store::RiskClass risk, json::value schema) {
  store::ManifestTool t;
  t.name = std::move(name);
  t.risk_class = risk;
  t.description = "d";
  t.input_schema = std::move(schema);
  return t;
}

// Each property gets an empty schema, which accepts a value of any type, so a company_id of the
// wrong type is left for the pin to refuse. closed({"company_id"}) gives
// {"type":"object","properties":{"company_id":{}},"additionalProperties":false}.
json::value closed(std::initializer_list<const char*> props) {
  json::object p;
  for (const char* name : props) p[name] = json::object{};
  return json::object{{"type", "object"}, {"properties", p}, {"additionalProperties", false}};
}

// An entry signed for the tool as the fixture registers it: the plugin's
// artifact (written with another prefix case there) and the tool's schema.
ExposeEntry exposed(std::string name, ExposeMode mode, std::map<std::string, ConstraintValue> pins,
                    json::value schema = closed({"company_id"}), std::string artifact = "sha256:" + std::string(64, 'a')) {
  // The digest is taken from the schema passed in here, not from the registered tool. An entry
  // therefore matches its tool only while a test gives both the same schema.
  return ExposeEntry{std::move(name), std::move(artifact), tn::schema_digest(schema), std::move(pins), mode};
}

// Holds one plugin, acme, whose tools and exposure entries differ in one respect each, so that a
// refusal can be traced to a single cause. GoogleTest builds a new fixture for every test, so a
// test may change the context freely.
class OuterCheck : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared. The context and the config path are
  // both taken from this fixture, so it has to stay first.
  ContextFixture f;
  std::shared_ptr<ctx::HostContext> c = f.make();
  fs::path config = f.dir.path();

  void SetUp() override {
    auto h = std::make_shared<quillmere::host::plugins::loader::PluginHandle>();
    h->version = "1.0.0";
    ASSERT_TRUE(c->loader.insert("acme", h));
    store::Manifest m;
    m.id = "acme";
    m.version = "1.0.0";
    // The exposure entries hold "sha256:" and lower-case digits. The rows that must pass do so
    // only if the comparison ignores case in the digits as well as in the prefix.
    m.artifact.sha256 = "SHA256:" + std::string(64, 'A');
    // acme_gone is left out on purpose although the policy lists it, and acme_other appears in
    // neither place. The table needs both kinds of absence.
    m.tools = {outer_check_tool("acme_rebuilt", store::RiskClass::Read, closed({"company_id"})),
               outer_check_tool("acme_reshaped", store::RiskClass::Read, closed({"company_id", "all_companies"})),
               outer_check_tool("acme_read", store::RiskClass::Read, closed({"company_id", "q"})),
               outer_check_tool("acme_gated", store::RiskClass::Read, closed({"company_id"})),
               outer_check_tool("acme_write", store::RiskClass::Write, closed({"company_id"})),
               outer_check_tool("acme_intense", store::RiskClass::Intense, closed({"company_id"})),
               outer_check_tool("acme_plain_write", store::RiskClass::Write, closed({"company_id"})),
               outer_check_tool("acme_forbidden", store::RiskClass::Forbidden, closed({"company_id"})),
               outer_check_tool("acme_loose", store::RiskClass::Read, json::object{{"type", "object"}})};
    ASSERT_TRUE(c->register_plugin_tools("acme", m));
    auto policy = std::make_shared<tn::RemotePolicy>();
    policy->profile_id = "ops";
    policy->issuer = "https://idp.example";
    // The pin is an integer. A call has to carry the number 42 to satisfy it; the text "42" and
    // the float 42.0 are both refused in the table.
    const std::map<std::string, ConstraintValue> pin{{"company_id", std::int64_t{42}}};
    // Entries are keyed by tool name and emplace keeps the first of two equal keys, so a second
    // entry for the same tool would be dropped without notice.
    for (auto e : {exposed("acme_read", ExposeMode::read, pin, closed({"company_id", "q"})),
                   exposed("acme_gated", ExposeMode::read, pin),
                   // Signed for another build of the plugin, and for the tool before it took another argument.
                   exposed("acme_rebuilt", ExposeMode::read, pin, closed({"company_id"}), "sha256:" + std::string(64, 'b')),
                   exposed("acme_reshaped", ExposeMode::read, pin),
                   exposed("acme_write", ExposeMode::propose, pin), exposed("acme_intense", ExposeMode::propose, pin),
                   exposed("acme_plain_write", ExposeMode::read, pin),
                   exposed("acme_forbidden", ExposeMode::read, pin), exposed("acme_gone", ExposeMode::read, pin),
                   exposed("acme_loose", ExposeMode::read, pin, json::object{{"type", "object"}})})
      policy->exposure.emplace(e.tool, e);
    c->remote_policy = tn::context_policy(policy);
  }
};

// One row: the approval files, the call, and the refusal's wire and log classes.
TEST_F(OuterCheck, Table) {
  const std::string gated = "mode = \"strict\"\nprovider = \"cli_confirm\"\n[actions.\"acme:acme_gated\"]\ngated = true\n";
  // The top-level key goes in front because in TOML a key written after the [actions...] header
  // would belong to that table and set no posture at all.
  const std::string propose = "remote_write = \"propose\"\n" + gated;
  struct Row {
    const char* name;
    std::string approval;           // approval.toml
    // Without a value no overlay file exists for the row, which is a different case from an
    // overlay that is present but cannot be read.
    std::optional<std::string> overlay;  // approval/overlays/ops.toml
    std::string tool;
    json::value args;
    // Empty when the call must pass. The wire class is what the caller gets; the log class may be
    // more exact, as when exposure_pin_mismatch goes out as tool_not_exposed.
    std::optional<std::pair<std::string, std::string>> refused;  // (wire class, log class)
  };
  const json::value ok = json::object{{"company_id", 42}};
  using P = std::pair<std::string, std::string>;
  const P not_exposed{"tool_not_exposed", "tool_not_exposed"};
  const P constraint{"tool_constraint_unsatisfied", "tool_constraint_unsatisfied"};
  const P read_only{"tool_not_read_only", "tool_not_read_only"};
  // The acme_reshaped row sends arguments that the registered schema accepts. It is still refused,
  // because the entry's digest covers company_id alone while the tool now declares all_companies
  // too.
  const Row rows[] = {
      {"pinned read passes", gated, {}, "acme_read", ok, {}},
      {"declared extra argument passes", gated, {}, "acme_read", json::object{{"company_id", 42}, {"q", "x"}}, {}},
      {"not on the list", gated, {}, "acme_other", ok, not_exposed},
      {"listed, not installed", gated, {}, "acme_gone", ok, not_exposed},
      {"listed, FORBIDDEN", gated, {}, "acme_forbidden", ok, not_exposed},
      {"approval row gates the read", gated, {}, "acme_gated", ok, P{"tool_not_exposed", "remote_read_approval_tightened"}},
      {"missing pin argument", gated, {}, "acme_read", json::object{}, constraint},
      {"no arguments at all", gated, {}, "acme_read", nullptr, constraint},
      {"pin as text", gated, {}, "acme_read", json::object{{"company_id", "42"}}, constraint},
      {"pin as float", gated, {}, "acme_read", json::object{{"company_id", 42.0}}, constraint},
      {"other tenant", gated, {}, "acme_read", json::object{{"company_id", 43}}, constraint},
      {"arguments not an object", gated, {}, "acme_read", json::array{42}, constraint},
      {"undeclared argument", gated, {}, "acme_read", json::object{{"company_id", 42}, {"zzz", 1}}, constraint},
      {"schema without properties constrains nothing", gated, {}, "acme_loose",
       json::object{{"company_id", 42}, {"zzz", 1}}, {}},
      {"write, posture off", gated, {}, "acme_write", ok, read_only},
      {"write, posture propose", propose, {}, "acme_write", ok, {}},
      {"intense, posture propose", propose, {}, "acme_intense", ok, {}},
      {"write exposed read, posture propose", propose, {}, "acme_plain_write", ok, read_only},
      {"write, pin unsatisfied", propose, {}, "acme_write", json::object{{"company_id", 1}}, constraint},
      {"overlay propose over install off", gated, "remote_write = \"propose\"\n", "acme_write", ok, {}},
      {"overlay off over install propose", propose, "remote_write = \"off\"\n", "acme_write", ok, read_only},
      {"unreadable overlay forbids", propose, "remote_write = \"sometimes\"\n", "acme_write", ok, read_only},
      {"approval.toml not TOML", "remote_write = \"propose\n", {}, "acme_write", ok, read_only},
      {"another artifact than signed", gated, {}, "acme_rebuilt", ok, P{"tool_not_exposed", "exposure_pin_mismatch"}},
      {"another schema than signed", gated, {}, "acme_reshaped",
       json::object{{"company_id", 42}, {"all_companies", true}}, P{"tool_not_exposed", "exposure_pin_mismatch"}},
  };
  // All rows share one config directory, so each turn has to put every approval file into its own
  // state before it calls the check.
  for (const auto& row : rows) {
    write_file(config / "approval.toml", row.approval);
    std::error_code ec;
    // Clears the overlay of the row before, which would otherwise decide this one too. The error
    // code keeps a failed removal from throwing.
    fs::remove(config / "approval" / "overlays" / "ops.toml", ec);
    if (row.overlay) write_file(config / "approval" / "overlays" / "ops.toml", *row.overlay);
    // A new policy source is made after the files are written, so nothing held for an earlier row
    // can answer for this one.
    c->policy_source = quillmere::host::approval::PolicyCache::for_config_dir(config);
    const auto refusal = tn::outer_check(*c, row.tool, row.args);
    if (!row.refused) {
      // The streamed text is evaluated only when the expectation fails, that is when a refusal is
      // there to be read.
      EXPECT_FALSE(refusal) << row.name << ": " << refusal->log_class();
      continue;
    }
    // This has to be fatal, since the lines below dereference the refusal.
    ASSERT_TRUE(refusal) << row.name;
    EXPECT_EQ(refusal->error_class(), row.refused->first) << row.name;
    EXPECT_EQ(refusal->log_class(), row.refused->second) << row.name;
  }
  // Neither is listed either; the dispatch refuses them as not exposed too.
  const auto listed = c->list_tool_descriptors();
  // The list is built under the files of the last row, which has no overlay and leaves the posture
  // off.
  for (const auto& t : listed) {
    EXPECT_NE(t.as_object().at("name"), "acme_rebuilt");
    EXPECT_NE(t.as_object().at("name"), "acme_reshaped");
  }
  EXPECT_TRUE(c->remote_tool_pinned("acme_read"));
  EXPECT_FALSE(c->remote_tool_pinned("acme_rebuilt"));
}

// The argument closure on its own: it must hold even for a tool that went
// away after the lookup, and for arguments of any JSON type.
TEST_F(OuterCheck, ArgumentClosure) {
  // These rows look at argument names and not at pins: acme_read takes an empty object here, while
  // the table refuses the same call for its missing company_id.
  struct Row {
    const char* tool;
    json::value args;
    bool closed;
  };
  // Null counts as no arguments, but an empty array does not. For a tool that is gone or forbidden
  // even the empty object is refused, so a failed lookup never reads as nothing to object to.
  const Row rows[] = {
      {"acme_read", nullptr, true},
      {"acme_read", json::object{}, true},
      {"acme_read", json::object{{"q", 1}}, true},
      {"acme_read", json::object{{"zzz", 1}}, false},
      {"acme_read", json::array{}, false},
      {"acme_read", "company_id", false},
      {"acme_loose", json::object{{"zzz", 1}}, true},
      {"acme_gone", json::object{}, false},
      {"acme_forbidden", json::object{}, false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(c->remote_tool_entry(row.tool, row.args), row.closed) << row.tool << " " << json::serialize(row.args);
}

TEST_F(OuterCheck, NoPolicyAndTheRefusalResult) {
  // Dropping the adapter leaves the tools registered, so the refusal can come only from the absent
  // policy.
  c->remote_policy.reset();
  const auto refusal = tn::outer_check(*c, "acme_read", json::object{{"company_id", 42}});
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->error_class(), "remote_policy_absent");
  const auto result = tn::outer_refusal_result(*refusal);
  // The text member is itself indented JSON, hence the escaped quotes and newlines. The comparison
  // is exact, so a change of member order, indentation or wording shows up here.
  EXPECT_EQ(json::serialize(result),
            R"({"content":[{"text":"{\n  \"error_class\": \"remote_policy_absent\",\n  \"message\": \"remote )"
            R"(exposure policy is not configured\"\n}","type":"text"}],"isError":true})");
  // The three hiding variants share one message that never names the tool.
  for (auto k : {tn::RemoteRefusal::Kind::NotExposed, tn::RemoteRefusal::Kind::Unknown,
                 tn::RemoteRefusal::Kind::ApprovalTightened})
    EXPECT_EQ(tn::RemoteRefusal{k}.message(), "this tool is not exposed on the remote surface");
  // Name and version are compared as literal text, so a change of either has to be made here too.
  EXPECT_EQ(json::serialize(tn::tunnel_implementation()), R"({"name":"quillmere-tunnel","version":"0.7.6"})");
}

}  // namespace

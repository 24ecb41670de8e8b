// The host context as built: its registry, visibility, registration and facts.
#include <gtest/gtest.h>

#include "telemetry/envelope.hpp"

#include <boost/json.hpp>

#include "common/log.hpp"
#include "host/plugins/loader/loader.hpp"
#include "tests/host/context/fixture.hpp"

namespace {

namespace json = boost::json;
namespace ctx = quillmere::host::context;
namespace store = quillmere::host::plugins::store;
using quillmere::host::approval::RiskClass;
using quillmere::test::ContextFixture;

// Gives the least a manifest tool needs here; tests change single fields of the returned copy
// where they matter.
store::ManifestTool tool(std::string name, store::RiskClass risk = store::RiskClass::Read) {
  store::ManifestTool t;
  t.name = std::move(name);
  t.risk_class = risk;
  t.description = "d";
  t.input_schema = json::object{{"type", "object"}};
  return t;
}

// The version equals the default of running(), so the manifest and the handle in the loader's
// table agree. Prompts carry a name and nothing else.
store::Manifest manifest(std::string id, std::vector<store::ManifestTool> tools,
                         std::vector<std::string> prompts = {}) {
  store::Manifest m;
  m.id = std::move(id);
  m.version = "1.2.3";
  m.tools = std::move(tools);
  for (auto& p : prompts) {
    store::ManifestPrompt mp;
    mp.name = p;
    m.prompts.push_back(mp);
  }
  return m;
}

// Puts a handle for `id` into the loader's table, as a finished spawn would.
void running(ctx::HostContext& c, const std::string& id, std::string version = "1.2.3") {
  auto h = std::make_shared<quillmere::host::plugins::loader::PluginHandle>();
  h->version = std::move(version);
  // ASSERT needs a function returning void, and on failure it leaves only this helper, not the
  // calling test.
  ASSERT_TRUE(c.loader.insert(id, h));
}

// Keeps the order of the records, so callers can check sorting as well as membership.
std::vector<std::string> names(const json::array& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.emplace_back(r.as_object().at("name").as_string());
  return out;
}

// The profile allows one plugin and one of its tools, neither registered. The three host tools are
// listed all the same, in name order, and an unknown name has no risk class instead of a default
// one.
TEST(HostContextBuild, FreshContextListsTheBuiltinsWhateverTheAllowlists) {
  ContextFixture f;
  auto p = ContextFixture::default_profile();
  p.plugins = {"psa"};
  p.tools = {"psa_ticket_query"};
  auto c = f.make(p);
  EXPECT_EQ(c->profile_id(), "ops");
  EXPECT_EQ(names(c->list_tool_descriptors()),
            (std::vector<std::string>{"quillmere_calc", "quillmere_meta", "quillmere_status"}));
  EXPECT_TRUE(c->registry.prompts.empty());
  EXPECT_EQ(c->tool_plugin("quillmere_meta"), "host");
  EXPECT_EQ(c->component_meta("quillmere_status"), RiskClass::read);
  EXPECT_EQ(c->component_meta("nope"), std::nullopt);
}

TEST(HostContextBuild, ToolRecordsFollowTheirEntries) {
  ContextFixture f;
  auto c = f.make();
  auto t = tool("alpha_q");
  // Neither schema is an object, so both are expected to come out as {"type":"object"}. A tool
  // with no output schema, such as alpha_plain, gets no outputSchema member at all.
  t.input_schema = json::array{1, 2};
  t.output_schema = json::value("not an object");
  t.title = "Alpha";
  // Only the first hint is set; the three empty ones must not show up in the record, not even as
  // null.
  t.annotations = store::ManifestAnnotations{true, std::nullopt, std::nullopt, std::nullopt};
  auto plain = tool("alpha_plain");
  plain.description = "";
  running(*c, "alpha");
  ASSERT_TRUE(c->register_plugin_tools("alpha", manifest("alpha", {t, plain})));
  const auto list = c->list_tool_descriptors();
  // Registered second but listed first, since names are sorted and "alpha_p" comes before
  // "alpha_q". The indexes 0 and 1 below depend on this.
  ASSERT_EQ(names(list).front(), "alpha_plain");
  EXPECT_EQ(json::serialize(list[0]), R"({"description":"","inputSchema":{"type":"object"},"name":"alpha_plain"})");
  EXPECT_EQ(json::serialize(list[1]),
            R"({"annotations":{"readOnlyHint":true},"description":"d","inputSchema":{"type":"object"},)"
            R"("name":"alpha_q","outputSchema":{"type":"object"},"title":"Alpha"})");
}

// Registration is all or nothing: a refusal must leave no tool, no prompt and no loader handle of
// the refused plugin, and must not disturb the plugin that already holds the name.
TEST(HostContextBuild, ACollidingRegistrationLeavesNothingBehind) {
  ContextFixture f;
  auto c = f.make();
  running(*c, "alpha");
  ASSERT_TRUE(c->register_plugin_tools("alpha", manifest("alpha", {tool("search")}, {"triage"})));
  struct Case {
    std::string plugin;
    store::Manifest m;
    std::string want;
  };
  // Valid names accompany the bad one in two cases, so a partial registration would be noticed.
  // beta_one stands before the taken "search", and gamma fails only at its prompt, after a tool
  // that is fine. delta fails on the capital letters in its name.
  const Case cases[] = {
      {"beta", manifest("beta", {tool("beta_one"), tool("search")}, {"beta_prompt"}),
       "tool name collision: 'search' is already registered"},
      {"gamma", manifest("gamma", {tool("gamma_one")}, {"triage"}),
       "prompt name collision: 'triage' is already registered"},
      {"delta", manifest("delta", {tool("Delta_Bad")}), "invalid identifier"},
  };
  for (const auto& k : cases) {
    // The handle goes in first, as after a real spawn, so that its removal on refusal can be seen
    // below.
    running(*c, k.plugin);
    auto r = c->register_plugin_tools(k.plugin, k.m);
    ASSERT_FALSE(r) << k.plugin;
    EXPECT_NE(r.error().text().find(k.want), std::string::npos) << r.error().text();
    EXPECT_FALSE(c->loader.contains(k.plugin)) << k.plugin;
    for (const auto& [name, e] : c->registry.tools) EXPECT_NE(e.source.plugin_id, k.plugin) << name;
    for (const auto& [name, e] : c->registry.prompts) EXPECT_NE(e.plugin_id, k.plugin) << name;
  }
  EXPECT_TRUE(c->loader.contains("alpha"));
  EXPECT_EQ(c->registry.tools.at("search").source.plugin_id, "alpha");
}

TEST(HostContextBuild, RegistrationSkipsForbiddenToolsAndForgetsEvictions) {
  ContextFixture f;
  auto c = f.make();
  // Two eviction records under different names and owners: registering alpha_w again must drop its
  // record, while "other", which alpha does not register, must keep its own.
  c->evicted_tools["alpha_w"] = ctx::EvictedTool{"alpha", RiskClass::write};
  c->evicted_tools["other"] = ctx::EvictedTool{"beta", RiskClass::read};
  running(*c, "alpha");
  ASSERT_TRUE(c->register_plugin_tools(
      "alpha", manifest("alpha", {tool("alpha_w", store::RiskClass::Write), tool("alpha_x", store::RiskClass::Forbidden)})));
  EXPECT_EQ(c->registry.tools.at("alpha_w").risk, RiskClass::write);
  // A forbidden tool is left out quietly; the registration as a whole still succeeds.
  EXPECT_FALSE(c->registry.tools.contains("alpha_x"));
  EXPECT_FALSE(c->evicted_tools.contains("alpha_w"));
  EXPECT_TRUE(c->evicted_tools.contains("other"));
}

TEST(HostContextBuild, PluginToolsFollowTheProfileAllowlist) {
  ContextFixture f;
  auto p = ContextFixture::default_profile();
  p.plugins = {"alpha"};
  // Allowing the plugin is not enough once it has a tool list of its own: alpha_b is in the
  // manifest but not in this list, so it is not shown.
  p.plugin_tools["alpha"] = {"alpha_a"};
  auto c = f.make(p);
  running(*c, "alpha");
  ASSERT_TRUE(c->register_plugin_tools("alpha", manifest("alpha", {tool("alpha_a"), tool("alpha_b")})));
  const auto listed = names(c->list_tool_descriptors());
  EXPECT_NE(std::find(listed.begin(), listed.end(), "alpha_a"), listed.end());
  EXPECT_EQ(std::find(listed.begin(), listed.end(), "alpha_b"), listed.end());
  // A tool outside the allowlist gets the same answer as an unknown name, even though its plugin
  // is registered.
  EXPECT_EQ(c->tool_plugin("alpha_b"), std::nullopt);
}

// Only exposure() can be set by a test. The rest give fixed answers: no pin mismatch, a default
// argument check, no remote writes, and a refusal for each proposal.
class FakeRemote final : public ctx::RemotePolicy {
 public:
  // A name missing here counts as not exposed.
  std::map<std::string, ctx::ExposureMode> exposed;
  std::optional<ctx::ExposureMode> exposure(std::string_view tool) const override {
    auto it = exposed.find(std::string(tool));
    if (it == exposed.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> pin_mismatch(std::string_view, std::string_view, const boost::json::value&) const override {
    return std::nullopt;
  }
  ctx::ExposureCheck exposure_argument_check(std::string_view, const json::value&) const override { return {}; }
  bool remote_write_allowed_for(const std::filesystem::path&, const quillmere::host::profile::Profile&) const override {
    return false;
  }
  std::expected<ctx::CallToolResult, ctx::ProposalRefusal> submit_remote_proposal(
      const quillmere::host::approval::mobile_store::MobileStore&, std::string_view, const json::value&,
      std::string_view, std::string_view, const quillmere::host::profile::Profile&) override {
    return std::unexpected(ctx::ProposalRefusal{"unavailable", "no"});
  }
};

// Each tool but alpha_read fails for one reason: alpha_write is exposed only for proposals,
// alpha_hidden is not exposed, and alpha_gated is exposed for reading but gated by approval.toml.
// The builtins drop out as well, since the policy does not name them.
TEST(HostContextBuild, TunnelContextsListOnlyExposedUngatedReads) {
  ContextFixture f;
  // The action key is the plugin id and the tool name joined by a colon.
  quillmere::test::write_file(f.dir / "approval.toml",
                              "mode = \"strict\"\n[actions.\"alpha:alpha_gated\"]\ngated = true\n");
  auto c = f.make();
  running(*c, "alpha");
  ASSERT_TRUE(c->register_plugin_tools(
      "alpha", manifest("alpha", {tool("alpha_read"), tool("alpha_write", store::RiskClass::Write),
                                  tool("alpha_hidden"), tool("alpha_gated")})));
  auto remote = std::make_shared<FakeRemote>();
  remote->exposed = {{"alpha_read", ctx::ExposureMode::Read},
                     {"alpha_write", ctx::ExposureMode::Propose},
                     {"alpha_gated", ctx::ExposureMode::Read}};
  c->remote_policy = remote;
  EXPECT_EQ(names(c->list_tool_descriptors()), (std::vector<std::string>{"alpha_read"}));
}

TEST(HostContextBuild, TelemetryFactsReadTheLocaleBucketAndPluginVersions) {
  using quillmere::telemetry::envelope::EnvelopeLocale;
  struct Case {
    const char* settings;
    EnvelopeLocale want;
  };
  // Blanks around the value are trimmed, so " fr " counts as fr. An unlisted language, a missing
  // file and a file that does not parse all end as other, with no error.
  const Case cases[] = {{"locale = \" fr \"\n", EnvelopeLocale::fr}, {"locale = \"de\"\n", EnvelopeLocale::other},
                        {nullptr, EnvelopeLocale::other}, {"locale = [\n", EnvelopeLocale::other}};
  for (const auto& k : cases) {
    // A new fixture for each case, so that the settings file of one cannot be read by the next;
    // the null case depends on there being none.
    ContextFixture f;
    if (k.settings) quillmere::test::write_file(f.dir / "settings.toml", k.settings);
    auto c = f.make();
    running(*c, "alpha", "2.14.9");
    const auto facts = c->telemetry_plugins();
    EXPECT_EQ(facts.locale, k.want) << (k.settings ? k.settings : "(none)");
    EXPECT_EQ(facts.product_version, "0.7.6");
    ASSERT_EQ(facts.plugins.size(), 1u);
    // The version is cut to major and minor: the running "2.14.9" is reported as "2.14".
    EXPECT_EQ(facts.plugins[0], (quillmere::telemetry::envelope::EnvelopePlugin{"alpha", "2.14"}));
  }
}

TEST(HostContextBuild, SelfHealGatesAreMadeOnceAndStartOpen) {
  ContextFixture f;
  auto c = f.make();
  const auto t0 = std::chrono::steady_clock::now();
  // The clock is frozen before the first gate is requested, so the gate's start time can be
  // compared exactly with t0.
  c->monotonic = [t0] { return t0; };
  auto g = c->self_heal_gate("alpha");
  // Compares the pointers: a second request for the same plugin returns the same gate, so its
  // state is shared, while beta gets another one.
  EXPECT_EQ(g, c->self_heal_gate("alpha"));
  EXPECT_EQ(g->state.next_attempt_at, t0);
  EXPECT_EQ(g->state.failures, 0u);
  EXPECT_FALSE(g->state.respawned_at);
  EXPECT_NE(g, c->self_heal_gate("beta"));
}

TEST(HostContextBuild, PostureIsReportedAtConstruction) {
  ContextFixture f;
  quillmere::common::log::install(std::nullopt);
  quillmere::test::write_file(f.dir / "approval.toml", "mode = \"write_and_intense\"\nprovider = \"cli_confirm\"\n");
  // The file bears the profile id "ops". Its broken content must not keep the context from being
  // built; it is only reported in the log.
  quillmere::test::write_file(f.dir / "approval" / "overlays" / "ops.toml", "this is not toml [\n");
  // Capture has to start before make(), because the posture is logged while the context is
  // constructed.
  testing::internal::CaptureStderr();
  auto c = f.make();
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("effective approval posture for this worker"), std::string::npos) << logged;
  EXPECT_NE(logged.find("approval overlay is CORRUPT"), std::string::npos) << logged;
}

}  // namespace

namespace {

TEST(QuickStartHints, OnlyOneLineHintsOverVisibleToolsQualify) {
  struct Hint {
    std::string job;
    std::vector<std::string> tools;
  };
  const std::vector<std::string> visible = {"psa_ticket_query", "rmm_device_query"};
  const std::vector<Hint> hints = {
      {"Find open tickets with psa_ticket_query", {"psa_ticket_query"}},
      {"Find devices with rmm_device_query and psa_ticket_query", {"rmm_device_query"}},  // names an unlisted tool
      {"Find tickets\nthen devices", {"psa_ticket_query"}},                                 // two lines
      {"Step 1 query tickets", {"psa_ticket_query"}},                                       // a recipe
      {"Query hidden things", {"hidden_tool_query"}},                                       // not visible
      {"List devices", {"rmm_device_query"}},
  };
  std::vector<std::string> got;
  // The position is moved on by each call to next_quick_start_hint, past refused hints too; the
  // loop ends when no further hint qualifies and null comes back.
  std::size_t i = 0;
  while (const Hint* h = ctx::next_quick_start_hint(hints, i, visible)) got.push_back(h->job);
  EXPECT_EQ(got, (std::vector<std::string>{"Find open tickets with psa_ticket_query", "List devices"}));
  // The same text and tool passed above, so it is the empty list of visible tools that
  // disqualifies it here.
  EXPECT_FALSE(ctx::quick_start_hint_qualifies("List devices", {"rmm_device_query"}, {}));
}

}  // namespace

// The per-identity remote instance: which instance is taken, made or forked,
// what is written, and what a second run leaves alone.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "host/identity/identity_remote.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ir = quillmere::host::identity::identity_remote;
namespace pr = quillmere::host::profile;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// Gives each test an empty configuration directory and harmless gateway hooks. The hooks are set
// through a free function and outlive the fixture object, which is why they are put in before and
// taken out after every test.
struct Remote : ::testing::Test {
  TempDir tmp;
  fs::path cfg() const { return tmp.path(); }
  void identity(const std::string& id, const std::string& body) {
    write_file(cfg() / "identities" / (id + ".toml"), body);
  }
  void profile(const std::string& id, const std::string& body) { write_file(cfg() / "profiles" / (id + ".toml"), body); }
  // Opens a new store on each call, so the profile is read from what was written to disk.
  // `value()` throws for a profile that is missing or does not load, which fails the test.
  pr::Profile load(const std::string& id) {
    return pr::ProfileStore::open(cfg(), false).value().load(id).value();
  }
  // Reads the identity back from disk and gives its effective pin, which is empty when the stored
  // text is blank.
  std::optional<std::string> pin(const std::string& id) {
    auto store = quillmere::host::identity::IdentityStore::open(cfg()).value();
    return store.load(id).value().remote_profile_id();
  }
  // The gateway's own reconcile and worker start (the defaults) are tested
  // with the gateway; here the hooks report nothing and start nothing.
  void SetUp() override {
    ir::set_gateway_hooks(
        {[](const fs::path&) -> std::expected<quillmere::host::gateway::server::WorkerReconcileReport, std::string> {
           return quillmere::host::gateway::server::WorkerReconcileReport{};
         },
         [](const fs::path&, std::string_view, std::uint16_t) -> std::expected<void, std::string> { return {}; }});
  }
  // Without this reset, hooks set by one test would still be called in the next one, and a hook
  // that captured a local by reference would then use a dead object.
  void TearDown() override { ir::set_gateway_hooks({}); }
};

TEST_F(Remote, RefusalsCarryTheirTexts) {
  identity("alice", "kind = \"human\"\n");
  // bot is both an agent and disabled. The expected text speaks of the agent, which fixes the
  // order: the kind is looked at before the status.
  identity("bot", "kind = \"agent\"\nowner_identity_id = \"alice\"\nstatus = \"disabled\"\n");
  identity("gone", "kind = \"human\"\nstatus = \"disabled\"\n");
  // The last two rows build their text from the store's own error, so only the prefix `identity
  // store: ` is spelled out here.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bot", "identity bot is an agent; remote MCP is for humans"},
      {"gone", "identity gone is disabled"},
      {"ghost", "identity store: " + quillmere::host::identity::IdentityError::not_found("ghost").text()},
      {"-x", "identity store: " + quillmere::host::identity::IdentityError::invalid_slug("-x").text()},
  };
  for (const auto& [id, text] : cases) {
    auto r = ir::ensure_remote(cfg(), id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().text(), text);
  }
  // A refusal must come before anything is written, so no instance may be left under the refused
  // id.
  EXPECT_FALSE(fs::exists(cfg() / "profiles" / "bot.toml"));
}

TEST_F(Remote, BlankInstanceThenNothingOnTheSecondRun) {
  identity("alice", "kind = \"human\"\n");
  // No template exists and the id alice is free among the profiles, so a blank instance is made
  // under the identity's own id and then pinned.
  auto first = ir::ensure_remote(cfg(), "alice").value();
  EXPECT_EQ(first.profile_id, "alice");
  EXPECT_TRUE(first.created);
  EXPECT_TRUE(first.pinned);
  EXPECT_FALSE(first.forked_from);
  auto p = load("alice");
  EXPECT_EQ(p.kind, pr::ProfileKind::instance);
  EXPECT_EQ(p.plugins, std::vector<std::string>{"psa_lite"});
  EXPECT_EQ(p.localhost, true);
  EXPECT_EQ(p.identity_id, "alice");
  // The identity has no display name, so its id stands in for it.
  EXPECT_EQ(p.display_name, "alice");
  EXPECT_EQ(pin("alice"), "alice");

  // Whole file contents are kept, so a second run that altered even one time stamp or the order of
  // keys would be noticed.
  const std::string profile_bytes = read_file(cfg() / "profiles" / "alice.toml");
  const std::string identity_bytes = read_file(cfg() / "identities" / "alice.toml");
  auto second = ir::ensure_remote(cfg(), "alice").value();
  EXPECT_FALSE(second.created);
  EXPECT_FALSE(second.pinned);
  EXPECT_EQ(second.profile_id, "alice");
  EXPECT_EQ(read_file(cfg() / "profiles" / "alice.toml"), profile_bytes);
  EXPECT_EQ(read_file(cfg() / "identities" / "alice.toml"), identity_bytes);
}

TEST_F(Remote, TakenIdsAndUnloadableFiles) {
  identity("alice", "kind = \"human\"\ndisplay_name = \"\"\n");
  identity("bob", "kind = \"human\"\n");
  // The profile id alice is in use by an instance of bob. It may not be taken over, so alice gets
  // a generated id of 32 lowercase hexadecimal digits instead.
  profile("alice", "kind = \"instance\"\nidentity_id = \"bob\"\n");
  auto r = ir::ensure_remote(cfg(), "alice").value();
  EXPECT_EQ(r.profile_id.size(), 32u);
  EXPECT_EQ(r.profile_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(load(r.profile_id).display_name, "") << "an empty display name is used as it is";

  // A profile file of the identity's id that does not load is taken as free,
  // and making the instance there fails in the profile store.
  identity("carol", "kind = \"human\"\n");
  // `colour` is no known key, so the file exists but does not load.
  profile("carol", "kind = \"instance\"\ncolour = 1\n");
  auto failed = ir::ensure_remote(cfg(), "carol");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ir::EnsureRemoteError::Kind::Profile);
  // `rfind` with start 0 tests for a prefix; the store's own words after it are left open.
  EXPECT_EQ(failed.error().text().rfind("profile store: ", 0), 0u);
}

TEST_F(Remote, TemplatesAndForks) {
  identity("alice", "kind = \"human\"\ndisplay_name = \"Alice\"\n");
  profile("full", "kind = \"instance\"\nidentity_id = \"bob\"\n");  // an instance is no template
  // Both templates could serve when none is named. developer is expected although default sorts
  // before it, so the choice is not alphabetical.
  profile("developer", "kind = \"template\"\nplugins = [\"psa\"]\n");
  profile("default", "kind = \"template\"\nplugins = [\"rmm\"]\n");
  auto r = ir::ensure_remote(cfg(), "alice").value();
  EXPECT_EQ(r.forked_from, "developer");
  auto p = load("alice");
  EXPECT_EQ(p.parent_id, "developer");
  // The plugins come from the template, whereas localhost is switched on even though the template
  // does not set it.
  EXPECT_EQ(p.plugins, std::vector<std::string>{"psa"});
  EXPECT_EQ(p.localhost, true);
  EXPECT_EQ(p.display_name, "Alice");

  // A named template that does not exist falls back to a blank instance.
  identity("dan", "kind = \"human\"\n");
  // developer and default are both still there, so naming a missing template does not lead to the
  // usual choice among them.
  auto blank = ir::ensure_remote(cfg(), "dan", "  ghost ").value();
  EXPECT_TRUE(blank.created);
  EXPECT_FALSE(blank.forked_from);
  EXPECT_EQ(load("dan").plugins, std::vector<std::string>{"psa_lite"});
}

TEST_F(Remote, PinsAreReplacedOrKeptAndLocalhostTurnedOn) {
  // The pin names a template, which cannot serve as a remote instance, so it has to be replaced.
  identity("alice", "kind = \"human\"\nremote_profile_id = \"tmpl\"\n");
  profile("tmpl", "kind = \"template\"\n");
  profile("zz-mine", "kind = \"instance\"\nidentity_id = \"alice\"\nlocalhost = false\n");
  // A flat profile without a kind counts as an instance here, and its unset localhost is turned on
  // just like a false one.
  profile("aa-mine", "identity_id = \"alice\"\n");
  // tmpl is a usable template, but an existing instance is preferred to forking, so `created`
  // stays false.
  auto r = ir::ensure_remote(cfg(), "alice", "tmpl").value();
  EXPECT_EQ(r.profile_id, "aa-mine") << "the smallest existing instance, no fork";
  EXPECT_FALSE(r.created);
  EXPECT_TRUE(r.pinned);
  EXPECT_EQ(load("aa-mine").localhost, true);
  EXPECT_EQ(pin("alice"), "aa-mine");

  // A valid pin wins over the smaller ids; its localhost is switched on.
  identity("bea", "kind = \"human\"\nremote_profile_id = \"zz-bea\"\n");
  // aa-bea sorts first and already has localhost on, so only the pin can explain why zz-bea is
  // taken.
  profile("aa-bea", "kind = \"instance\"\nidentity_id = \"bea\"\nlocalhost = true\n");
  profile("zz-bea", "kind = \"instance\"\nidentity_id = \"bea\"\nlocalhost = false\n");
  auto kept = ir::ensure_remote(cfg(), "bea").value();
  EXPECT_EQ(kept.profile_id, "zz-bea");
  // `pinned` tells whether this run wrote a pin, not whether one exists.
  EXPECT_FALSE(kept.pinned);
  EXPECT_EQ(load("zz-bea").localhost, true);
}

TEST_F(Remote, GatewayHooksReportAndStartWorkers) {
  identity("alice", "kind = \"human\"\n");
  // Workers are started only for an enabled gateway.
  write_file(cfg() / "gateway.toml", "enabled = true\n");
  // The start hook below writes here by reference, so the vector must be declared before the hooks
  // and outlive every call to them.
  std::vector<std::string> started;
  ir::set_gateway_hooks(
      {[](const fs::path&) -> std::expected<quillmere::host::gateway::server::WorkerReconcileReport, std::string> {
         quillmere::host::gateway::server::WorkerReconcileReport rep;
         // One row is newly allocated and the other is not; both are started, so that flag does
         // not decide about starting.
         rep.workers = {{"alice", "http://127.0.0.1:9411", 9411, true}, {"other", "http://127.0.0.1:9412", 9412, false}};
         rep.skipped = {{"bob", "tmpl", "profile is a template (not an instance)"}};
         return rep;
       },
       [&](const fs::path&, std::string_view id, std::uint16_t) -> std::expected<void, std::string> {
         started.emplace_back(id);
         if (id == "alice") return std::unexpected("did not listen");  // only logged
         return {};
       }});
  auto r = ir::ensure_remote(cfg(), "alice").value();
  EXPECT_EQ(started, (std::vector<std::string>{"alice", "other"}));
  EXPECT_TRUE(r.gateway_enabled);
  ASSERT_EQ(r.worker_starts.size(), 2u);
  // A worker that does not start leaves the whole run a success; the failure is found only in its
  // own row, and the next worker is still tried.
  EXPECT_EQ(r.worker_starts[0].error, std::optional<std::string>("did not listen"));
  EXPECT_EQ(r.worker_starts[1].error, std::nullopt);

  // Disabled (or never enabled): the rows are reported, nothing is started.
  for (const char* file : std::initializer_list<const char*>{"enabled = false\n", nullptr}) {
    // The null entry stands for a configuration without gateway.toml, which must behave like
    // `enabled = false`.
    if (file)
      write_file(cfg() / "gateway.toml", file);
    else
      fs::remove(cfg() / "gateway.toml");
    // The names from the enabled run would otherwise still be in the vector and fail the check
    // below.
    started.clear();
    auto off = ir::ensure_remote(cfg(), "alice").value();
    EXPECT_TRUE(started.empty());
    EXPECT_FALSE(off.gateway_enabled);
    EXPECT_TRUE(off.worker_starts.empty());
    EXPECT_EQ(off.gateway.workers.size(), 2u);
  }
  // `r` is still the report of the first, enabled run. JSON objects compare equal whatever the
  // order of their keys, so only names and values matter.
  EXPECT_EQ(quillmere::host::gateway::server::serialize_worker_route_report(r.gateway.workers),
            boost::json::parse(R"([{"newly_allocated":true,"port":9411,"profile_id":"alice","upstream":"http://127.0.0.1:9411"},
                {"newly_allocated":false,"port":9412,"profile_id":"other","upstream":"http://127.0.0.1:9412"}])"));
  EXPECT_EQ(quillmere::host::identity::profile_resolution_json(r.gateway.skipped),
            boost::json::parse(R"J([{"identity_id":"bob","profile_id":"tmpl","reason":"profile is a template (not an instance)"}])J"));

  // gateway.toml was removed in the last round of the loop, so this also shows that reconciling
  // happens with the gateway off and that its error fails the run. No start hook is needed, as
  // nothing gets that far.
  ir::set_gateway_hooks({[](const fs::path&) -> std::expected<quillmere::host::gateway::server::WorkerReconcileReport,
                                                             std::string> { return std::unexpected("table locked"); },
                         {}});
  auto failed = ir::ensure_remote(cfg(), "alice");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "gateway reconcile: table locked");
}

}  // namespace

// The plugin fleet of a host context against real test-plugin children in a
// temporary signed store: loading in plugin-id order, tool-name collisions,
// the quick exit of an unchanged recall state, recall eviction, allowlist
// unloads and the cap of twelve concurrent spawns.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>

#include "common/log.hpp"
#include "host/artifact_key.hpp"
#include "host/change_watch.hpp"
#include "host/plugins/store/recall.hpp"
#include "host/plugins/store/store.hpp"
#include "host/profile/profile.hpp"
#include "tests/host/context/fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/plugin_package.hpp"
#include "tests/support/recall_signer.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ctx = quillmere::host::context;
namespace recall = quillmere::host::plugins::store::recall;
namespace store = quillmere::host::plugins::store;
namespace ld = quillmere::host::plugins::loader;
using namespace std::chrono_literals;

class FleetTest : public ::testing::Test {
 protected:
  asio::io_context io;
  quillmere::test::ContextFixture fx;
  quillmere::test::RecallSigner signer{"recall-authority-1"};
  std::shared_ptr<ctx::HostContext> context;
  std::uint64_t sequence = 1;

  void SetUp() override {
    if (!quillmere::common::log::installed()) quillmere::common::log::install(std::nullopt);
    recall::testing::set_key_set(recall::RecallKeySet{{signer.trusted()}, {}});
    fs::create_directories(data());
    scenario("{}");
  }
  void TearDown() override {
    context.reset();
    recall::testing::set_key_set(std::nullopt);
  }

  fs::path data() const { return fx.dir.path() / "profile-data" / "ops"; }
  void scenario(const std::string& text) { quillmere::test::write_file(data() / "scenario.json", text); }

  std::expected<store::InstallOutcome, store::StoreError> try_install(const std::string& id, const std::string& tools,
                                                                     const std::string& version = "1.0.0") {
    quillmere::test::PackageSpec p;
    p.id = id;
    p.version = version;
    p.body = quillmere::test::read_file(QUILLMERE_TEST_PLUGIN);
    p.tools = tools;
    const fs::path pkg = fx.dir.path() / "packages" / (id + "-" + version);
    quillmere::test::write_package(pkg, p);
    return store::install_from_dir(store::store_root(fx.dir.path()), pkg,
                                   quillmere::host::artifact_key::trusted_artifact_keys(), {});
  }

  void install(const std::string& id, const std::string& tools, const std::string& version = "1.0.0") {
    auto r = try_install(id, tools, version);
    ASSERT_TRUE(r) << r.error().text();
  }

  // Applies a signed recall advisory blocking `blocks` (a JSON array text).
  void recall_blocks(const std::string& blocks) {
    const auto state_file = recall::state_path(fx.dir.path());
    const auto sentinel = recall::sentinel_path(fx.dir.path());
    auto st = recall::load_recall_state(state_file, sentinel, recall::recall_key_set(), 0);
    const std::int64_t now = std::time(nullptr);
    const std::string doc = quillmere::test::advisory(++sequence, now - 10, now + 3600, blocks);
    auto r = recall::verify_advisory(state_file, sentinel, st, doc, signer.sign(doc), recall::recall_key_set(), now);
    ASSERT_TRUE(r) << r.error().text();
  }

  template <typename T>
  T run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    while (f.wait_for(0s) != std::future_status::ready) {
      if (io.stopped()) io.restart();
      io.run_one();
    }
    return f.get();
  }

  bool reconcile() { return run(context->reconcile_plugins()); }

  std::map<std::string, std::string> tool_owners() {
    std::map<std::string, std::string> out;
    std::shared_lock lock(context->registry.mu);
    for (const auto& [name, entry] : context->registry.tools)
      if (entry.source.plugin_id) out[name] = *entry.source.plugin_id;
    return out;
  }
};

// One tool name belongs to one plugin: the install refuses a clash, and a clash
// in the store anyway leaves both plugins out (never settled by plugin-id order).
TEST_F(FleetTest, ACollidingToolLeavesOutBothPluginsAndAnUnchangedRecallStateIsAQuickExit) {
  const fs::path root = store::store_root(fx.dir.path());
  install("beta", R"([{"name":"search","risk_class":"READ"},{"name":"beta_only","risk_class":"READ"}])");
  const std::string alpha_tools =
      R"([{"name":"search","risk_class":"READ"},{"name":"alpha_only","risk_class":"WRITE"}])";
  auto refused = try_install("alpha", alpha_tools);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("declares the tool 'search', which the installed plugin 'beta' serves already"),
            std::string::npos)
      << refused.error().text();
  // Installed while the other was disabled, the clash is refused again when
  // that one is enabled; a store copied together reaches it all the same.
  ASSERT_TRUE(store::set_enabled(root, "beta", false));
  install("alpha", alpha_tools);
  auto enabled = store::set_enabled(root, "beta", true);
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().kind, store::StoreError::Kind::ToolNameClash) << enabled.error().text();
  std::string state = quillmere::test::read_file(root / "beta" / "state.json");
  const std::string off = "\"enabled\": false";
  const auto disabled = state.find(off);
  ASSERT_NE(disabled, std::string::npos) << state;
  quillmere::test::write_file(root / "beta" / "state.json", state.replace(disabled, off.size(), "\"enabled\": true"));
  install("delta", R"([{"name":"delta_tool","risk_class":"READ"}])");
  context = fx.make();

  testing::internal::CaptureStderr();
  EXPECT_TRUE(reconcile());
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tool_owners(), (std::map<std::string, std::string>{{"delta_tool", "delta"}}));
  EXPECT_FALSE(ld::registry::contains(context->loader, "alpha"));
  EXPECT_FALSE(ld::registry::contains(context->loader, "beta"));
  EXPECT_TRUE(ld::registry::contains(context->loader, "delta"));
  EXPECT_NE(logged.find("store plugin skipped: it declares a tool name another plugin declares too; neither is served"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("alpha"), std::string::npos) << logged;
  EXPECT_NE(logged.find("beta"), std::string::npos) << logged;
  EXPECT_FALSE(context->tools_list_changed.load());

  // Nothing changed in the recall state: no store listing, so a newly installed plugin waits.
  install("gamma", R"([{"name":"gamma_tool","risk_class":"READ"}])");
  EXPECT_FALSE(reconcile());
  EXPECT_FALSE(ld::registry::contains(context->loader, "gamma"));
}

TEST_F(FleetTest, ARecallOfARunningVersionEvictsIt) {
  install("alpha", R"([{"name":"alpha_tool","risk_class":"READ"}])");
  install("other", R"([{"name":"other_tool","risk_class":"READ"}])");
  context = fx.make();
  ASSERT_TRUE(reconcile());
  ASSERT_TRUE(ld::registry::contains(context->loader, "alpha"));

  recall_blocks(R"([{"kind":"plugin","id":"alpha","range":"1.0.0..1.0.0","reason":"CVE-9"}])");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(reconcile());
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(context->tools_list_changed.load());
  EXPECT_FALSE(ld::registry::contains(context->loader, "alpha"));  // and not loaded again
  EXPECT_TRUE(ld::registry::contains(context->loader, "other"));
  EXPECT_EQ(tool_owners(), (std::map<std::string, std::string>{{"other_tool", "other"}}));
  EXPECT_NE(logged.find("plugin evicted: version blocked by the recall advisory/list"), std::string::npos) << logged;
}

TEST_F(FleetTest, TheAllowlistDecidesWhatRunsAtEachReconcile) {
  install("alpha", R"([{"name":"alpha_tool","risk_class":"READ"}])");
  install("gamma", R"([{"name":"gamma_tool","risk_class":"READ"}])");
  auto profile = quillmere::test::ContextFixture::default_profile();
  profile.plugins = {"alpha", "not-installed"};
  context = fx.make(profile);
  EXPECT_TRUE(reconcile());
  EXPECT_EQ(tool_owners(), (std::map<std::string, std::string>{{"alpha_tool", "alpha"}}));

  // A later reconcile (after a recall change) unloads what the allowlist no longer admits.
  context->profile.plugins = {"gamma"};
  recall_blocks(R"([{"kind":"plugin","id":"unrelated","range":"*","reason":"x"}])");
  EXPECT_TRUE(reconcile());
  EXPECT_EQ(tool_owners(), (std::map<std::string, std::string>{{"gamma_tool", "gamma"}}));
  EXPECT_FALSE(ld::registry::contains(context->loader, "alpha"));
  EXPECT_FALSE(context->tools_list_changed.load());  // unloads and loads are reported by the result
}

// The check before a call and the reconcile may run in different requests:
// a profile edit the check saw is not lost when another request reconciles.
TEST_F(FleetTest, AProfileEditSeenByOneRequestsCheckIsReconciledByAnother) {
  namespace cw = quillmere::host::change_watch;
  namespace pr = quillmere::host::profile;
  install("alpha", R"([{"name":"alpha_tool","risk_class":"READ"}])");
  install("gamma", R"([{"name":"gamma_tool","risk_class":"READ"}])");
  auto store = pr::ProfileStore::open(fx.dir.path(), false);
  ASSERT_TRUE(store);
  pr::Profile wide;
  wide.display_name = "ops";
  ASSERT_TRUE(store->create("ops", wide));
  wide = store->load("ops").value();  // an edit keeps the profile's creation stamp
  context = fx.make();
  ASSERT_TRUE(reconcile());
  ASSERT_EQ(tool_owners(), (std::map<std::string, std::string>{{"alpha_tool", "alpha"}, {"gamma_tool", "gamma"}}));
  {
    cw::Look settled;
    EXPECT_FALSE(context->reconcile_needed(settled));
  }

  pr::Profile narrow = wide;
  narrow.plugins = {"gamma"};
  ASSERT_TRUE(store->replace("ops", narrow));
  {
    cw::Look check;
    EXPECT_TRUE(context->reconcile_needed(check));  // this request goes no further
  }
  EXPECT_TRUE(reconcile()) << "the next request's reconcile still sees the narrowed profile";
  EXPECT_EQ(tool_owners(), (std::map<std::string, std::string>{{"gamma_tool", "gamma"}}));
  EXPECT_FALSE(ld::registry::contains(context->loader, "alpha"));
  cw::Look after;
  EXPECT_FALSE(context->reconcile_needed(after));
  EXPECT_FALSE(reconcile());
}

TEST_F(FleetTest, AFailedSpawnIsConfinedToItsPlugin) {
  scenario(R"({"plugins":{"broken":{"crash_at_start":true}}})");
  install("broken", R"([{"name":"broken_tool","risk_class":"READ"}])");
  install("fine", R"([{"name":"fine_tool","risk_class":"READ"}])");
  context = fx.make();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(reconcile());
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tool_owners(), (std::map<std::string, std::string>{{"fine_tool", "fine"}}));
  EXPECT_NE(logged.find("plugin failed to load (skipped fail-closed"), std::string::npos) << logged;
  EXPECT_NE(logged.find("plugin=broken"), std::string::npos) << logged;
}

TEST_F(FleetTest, ThirteenCandidatesStartTwelveAtATime) {
  const fs::path log = fx.dir.path() / "starts.log";
  scenario(R"({"hello_delay_ms":700,"start_log":")" + log.string() + "\"}");
  for (int i = 1; i <= 13; ++i) {
    const std::string id = (i < 10 ? "p0" : "p") + std::to_string(i);
    install(id, R"([{"name":"tool_)" + id + R"(","risk_class":"READ"}])");
  }
  context = fx.make();
  EXPECT_TRUE(reconcile());
  EXPECT_EQ(ld::registry::list_entries(context->loader).size(), 13u);

  std::map<std::string, long long> started;
  std::istringstream in(quillmere::test::read_file(log));
  std::string id;
  long long ms = 0;
  while (in >> id >> ms) started[id] = ms;
  ASSERT_EQ(started.size(), 13u);
  long long earliest = started.begin()->second;
  for (const auto& [pid, t] : started) earliest = std::min(earliest, t);
  // The thirteenth starts only after one of the first twelve has finished its delayed handshake.
  EXPECT_GE(started["p13"], earliest + 650) << "p13 started with the first wave";
}

// A source of stored configuration that remembers which plugins it was asked for.
class RecordingSource final : public quillmere::host::plugins::config::plugin_config::PluginConfigSource {
 public:
  quillmere::host::plugins::config::plugin_config::TakeResult take(std::string_view id) override {
    asked.emplace_back(id);
    return quillmere::host::plugins::config::plugin_config::ValueMap{{"api_key", "k-" + std::string(id)}};
  }
  std::optional<quillmere::host::plugins::config::plugin_config::ValueMap> peek(std::string_view) override { return std::nullopt; }
  void reset() override {}
  void finish() override {}
  std::vector<std::string> asked;
};

// A plugin with an INTENSE tool that needs no approved plan gets no stored
// configuration (it is not read at all); one without such a tool gets its own.
TEST_F(FleetTest, AnIntenseToolWithoutAPlanWithholdsTheConfiguration) {
  const std::string schema = R"({"type":"object","properties":{"api_key":{"type":"string","secret":true}}})";
  auto with_schema = [&](const std::string& id, const std::string& tools) {
    quillmere::test::PackageSpec p;
    p.id = id;
    p.body = quillmere::test::read_file(QUILLMERE_TEST_PLUGIN);
    p.tools = tools;
    p.config_schema = schema;
    const fs::path pkg = fx.dir.path() / "packages" / id;
    quillmere::test::write_package(pkg, p);
    ASSERT_TRUE(store::install_from_dir(store::store_root(fx.dir.path()), pkg,
                                        quillmere::host::artifact_key::trusted_artifact_keys(), {}));
  };
  with_schema("wiper", R"([{"name":"wipe_all","risk_class":"INTENSE"},{"name":"look","risk_class":"READ"}])");
  with_schema("planned", R"([{"name":"purge","risk_class":"INTENSE","effect_plan_required":true}])");
  context = fx.make();
  auto source = std::make_shared<RecordingSource>();
  context->plugin_config_source = source;
  EXPECT_TRUE(reconcile());
  ASSERT_TRUE(ld::registry::contains(context->loader, "wiper"));
  ASSERT_TRUE(ld::registry::contains(context->loader, "planned"));
  EXPECT_EQ(source->asked, (std::vector<std::string>{"planned"}));
  EXPECT_TRUE(context->loader.lookup("wiper")->secret_values().empty());
  EXPECT_EQ(context->loader.lookup("planned")->secret_values(), (std::vector<std::string>{"k-planned"}));
}

// A plugin that a self-heal loads while the reconcile is between its
// selection and its spawn is skipped: no second child, its tools kept.
TEST_F(FleetTest, APluginLoadedBySelfHealMidReconcileIsSkipped) {
  const fs::path log = fx.dir.path() / "starts.log";
  scenario(R"({"start_log":")" + log.string() + "\"}");
  install("alpha", R"([{"name":"alpha_tool","risk_class":"READ"}])");
  install("beta", R"([{"name":"beta_tool","risk_class":"READ"}])");
  context = fx.make();
  // Hold beta's gate, as a self-heal in progress does.
  auto gate = context->self_heal_gate("beta");
  auto held = run(gate->mutex.lock());
  auto pass = asio::co_spawn(io, context->reconcile_plugins(), asio::use_future);
  // The reconcile selected both; alpha's spawn finishes, beta's waits for the gate.
  while (!ld::registry::contains(context->loader, "alpha")) {
    if (io.stopped()) io.restart();
    io.run_one_for(10ms);
  }
  // The self-heal loads and registers beta, then lets go of the gate.
  const auto entry = store::select_loadable(store::store_root(fx.dir.path()), context->trusted_keys, {});
  const auto it = std::find_if(entry.begin(), entry.end(), [](const auto& e) { return e.plugin_id == "beta"; });
  ASSERT_NE(it, entry.end());
  auto healed = run(context->spawn_plugin_async(ctx::LoadCandidate{*it, std::nullopt},
                                                std::make_shared<ctx::PrefetchedConfig>("beta", std::nullopt)));
  ASSERT_TRUE(healed) << healed.error().text();
  ASSERT_TRUE(context->register_plugin_tools("beta", *healed));
  const auto pid = context->loader.lookup("beta")->pid;
  held.unlock();

  testing::internal::CaptureStderr();
  while (pass.wait_for(0s) != std::future_status::ready) {
    if (io.stopped()) io.restart();
    io.run_one_for(10ms);
  }
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(pass.get());  // alpha was loaded
  EXPECT_EQ(tool_owners(), (std::map<std::string, std::string>{{"alpha_tool", "alpha"}, {"beta_tool", "beta"}}));
  EXPECT_EQ(context->loader.lookup("beta")->pid, pid);
  std::istringstream in(quillmere::test::read_file(log));
  std::map<std::string, int> starts;
  std::string id;
  long long ms = 0;
  while (in >> id >> ms) ++starts[id];
  EXPECT_EQ(starts, (std::map<std::string, int>{{"alpha", 1}, {"beta", 1}}));
  EXPECT_EQ(logged.find("beta"), std::string::npos) << logged;
}

// Reconcile never unloads for absence from the store.
TEST_F(FleetTest, APluginRemovedFromTheStoreStaysLoaded) {
  install("alpha", R"([{"name":"alpha_tool","risk_class":"READ"}])");
  context = fx.make();
  ASSERT_TRUE(reconcile());
  const auto pid = context->loader.lookup("alpha")->pid;
  fs::remove_all(store::store_root(fx.dir.path()) / "alpha");
  ASSERT_TRUE(store::select_loadable(store::store_root(fx.dir.path()), context->trusted_keys, {}).empty());
  // A recall change makes the next reconcile run in full.
  recall_blocks(R"([{"kind":"plugin","id":"unrelated","range":"*","reason":"x"}])");
  EXPECT_FALSE(reconcile());
  ASSERT_TRUE(ld::registry::contains(context->loader, "alpha"));
  EXPECT_EQ(context->loader.lookup("alpha")->pid, pid);
  EXPECT_EQ(tool_owners(), (std::map<std::string, std::string>{{"alpha_tool", "alpha"}}));
}

// The status tells the plugins the profile admits but the store would not
// start, with why: it never reports them as fine by leaving them out.
TEST_F(FleetTest, TheStatusNamesAdmittedPluginsThatCannotRun) {
  install("alpha", R"([{"name":"alpha_tool","risk_class":"READ"}])");
  install("alpha", R"([{"name":"alpha_tool","risk_class":"READ"}])", "2.0.0");
  ASSERT_TRUE(store::remove_version(store::store_root(fx.dir.path()), "alpha", "2.0.0"));
  install("beta", R"([{"name":"beta_tool","risk_class":"READ"}])");
  const fs::path beta = store::list_version_dirs(store::store_root(fx.dir.path()), "beta", "1.0.0").at(0);
  fs::permissions(beta / "acme-plugin", fs::perms(0600));
  install("gamma", R"([{"name":"gamma_tool","risk_class":"READ"}])");
  ASSERT_TRUE(store::set_enabled(store::store_root(fx.dir.path()), "gamma", false));
  context = fx.make();
  reconcile();
  const auto body = context->status_tool_body();
  EXPECT_TRUE(body.at("loaded_plugins").as_array().empty()) << body;
  const auto& refused = body.at("not_loadable_plugins").as_array();
  ASSERT_EQ(refused.size(), 2u) << body;  // a disabled plugin is the operator's choice, not a fault
  EXPECT_EQ(refused[0].at("id"), "alpha");
  EXPECT_NE(std::string(refused[0].at("reason").as_string()).find("rollback alpha 1.0.0"), std::string::npos) << body;
  EXPECT_EQ(refused[1].at("id"), "beta");
  EXPECT_NE(std::string(refused[1].at("reason").as_string()).find("not executable"), std::string::npos) << body;
}

// A recalled version that dies before the next reconcile is not brought back
// by the self-heal: the heal selects with the recall state too.
TEST_F(FleetTest, ARecalledVersionKilledMidCallIsNotRespawned) {
  const fs::path log = fx.dir.path() / "starts.log";
  scenario(R"({"start_log":")" + log.string() + "\"}");
  install("alpha", R"([{"name":"alpha_tool","risk_class":"READ"}])");
  context = fx.make();
  ASSERT_TRUE(reconcile());
  recall_blocks(R"([{"kind":"plugin","id":"alpha","range":"1.0.0..1.0.0","reason":"CVE-9"}])");
  auto died = run(ctx::dispatch_and_record(context, "alpha_tool", boost::json::object{{"behave", "die"}}, {}));
  EXPECT_TRUE(ctx::result_error_class(died));
  EXPECT_FALSE(ld::registry::contains(context->loader, "alpha"));
  EXPECT_TRUE(context->tools_list_changed.load());
  const std::string starts = quillmere::test::read_file(log);
  EXPECT_EQ(std::count(starts.begin(), starts.end(), '\n'), 1) << starts;  // no respawn was started
  // Its tool is remembered, but a call finds no plugin to run it.
  EXPECT_EQ(ctx::result_error_class(run(ctx::dispatch_and_record(context, "alpha_tool", boost::json::object{}, {}))),
            "unknown_tool");
}


// The bound profile's file and the recall state through a call's one look
// (one read of the change queue): this process's own writes made during the
// call are read back later in it and by the next call, another process's
// edit between two calls by the second. Every case starts from files edited
// long ago, so that only a fresh stat tells the next version apart.
TEST_F(FleetTest, EveryEditOfTheProfileAndTheRecallStateIsSeenByTheCallItConcerns) {
  namespace cw = quillmere::host::change_watch;
  namespace pr = quillmere::host::profile;
  auto store = pr::ProfileStore::open(fx.dir.path(), false);
  ASSERT_TRUE(store);
  pr::Profile wide;
  wide.display_name = "ops";
  // One creation stamp throughout: every file below is the same profile's, so
  // only the watch (not a profile created anew) is what each case tries.
  wide.incarnation = "0123456789abcdef0123456789abcdef";
  pr::Profile narrow = wide;
  narrow.plugins = {"other"};
  const fs::path profile_file = fx.dir.path() / "profiles" / "ops.toml";
  const fs::path recall_file = recall::state_path(fx.dir.path());
  const std::string narrow_text = narrow.to_toml().value();
  ASSERT_TRUE(store->create("ops", wide));
  recall_blocks(R"([{"kind":"plugin","id":"unrelated","range":"*","reason":"x"}])");
  context = fx.make();

  struct Case {
    const char* name;
    const pr::Profile* start;  // nothing: no profile file
    std::function<void()> edit;
    bool own;  // made during the first call
    bool admits_before;
    bool admits_after;
    bool recall_moves;
  };
  const Case cases[] = {
      {"another process narrows the profile in place", &wide,
       [&] { quillmere::test::write_file(profile_file, narrow_text); }, false, true, false, false},
      {"another process renames a narrower profile over it", &wide,
       [&] {
         quillmere::test::write_file(fx.dir.path() / "profiles" / "next.tmp", narrow_text);
         fs::rename(fx.dir.path() / "profiles" / "next.tmp", profile_file);
       },
       false, true, false, false},
      {"this process widens the profile", &narrow, [&] { ASSERT_TRUE(store->replace("ops", wide)); }, true, false,
       true, false},
      {"this process removes the profile", &wide, [&] { ASSERT_TRUE(store->remove("ops")); }, true, true, false,
       false},
      {"this process creates the profile again", nullptr, [&] { ASSERT_TRUE(store->create("ops", wide)); }, true,
       false, true, false},
      {"this process records a recall advisory", &wide,
       [&] { recall_blocks(R"([{"kind":"plugin","id":"other","range":"*","reason":"y"}])"); }, true, true, true,
       true},
      {"another process removes the recall state", &wide, [&] { fs::remove(recall_file); }, false, true, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (store->exists("ops")) {
      ASSERT_TRUE(store->remove("ops"));
    }
    if (c.start) {
      ASSERT_TRUE(store->create("ops", *c.start));
    }
    (void)quillmere::test::age_file(profile_file);
    (void)quillmere::test::age_file(recall_file);
    for (int i = 0; i < 2; ++i) {  // the files are watched, and their reading kept, from here on
      cw::Look earlier;
      context->refresh_profile(earlier);
      context->recall_generation(earlier);
    }
    cw::Look call;
    context->refresh_profile(call);
    EXPECT_EQ(context->admits_plugin("alpha"), c.admits_before);
    const std::uint64_t generation = context->recall_generation(call);
    c.edit();
    if (c.own) {
      context->refresh_profile(call);
      EXPECT_EQ(context->admits_plugin("alpha"), c.admits_after) << "later in the same call";
      EXPECT_EQ(context->recall_generation(call) != generation, c.recall_moves) << "later in the same call";
    }
    cw::Look next;
    context->refresh_profile(next);
    EXPECT_EQ(context->admits_plugin("alpha"), c.admits_after) << "in the next call";
    EXPECT_EQ(context->recall_generation(next) != generation, c.recall_moves) << "in the next call";
  }
}

}  // namespace

// Standing approvals against the built binary across an upgrade and a
// rollback of the plugin they were given for: an override, a learned policy,
// a quiet window and a phone's session grant, each given while its tool was
// WRITE, approve it only while it is no riskier. Version 2 raises three tools
// to INTENSE and drops the fourth's plan requirement: their calls are asked as usual (an INTENSE call
// under the terminal provider is refused for its tier), `plugin install` and
// `doctor` name the approvals that no longer apply, and a rollback to
// version 1 brings them back into force.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "host/approval/app_surface.hpp"
#include "host/approval/grant_sig.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/clock.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/live_serve.hpp"
#include "tests/support/phone.hpp"
#include "tests/support/plugin_package.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sign.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using quillmere::test::LiveServe;
using quillmere::test::ProcessOptions;
using quillmere::test::read_file;
using quillmere::test::run_process;
using quillmere::test::run_quillmere;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// A copy of the binary beside the signed biometric stand-in, which approves:
// the confirmation a loosening override asks for.
struct ConfirmingCopy {
  TempDir install;
  fs::path bin;
  ConfirmingCopy() {
    bin = install / "quillmere";
    fs::copy_file(QUILLMERE_BIN, bin);
    fs::copy_file(fs::path(QUILLMERE_BIN).parent_path() / "quillmere-biometric", install / "quillmere-biometric");
    write_file(install / "quillmere-biometric.integrity.json",
               R"({"file":"quillmere-biometric","sha256":")" +
                   quillmere::common::canonical::sha256_hex(read_file(install / "quillmere-biometric")) + R"("})");
    quillmere::test::sign_file(install / "quillmere-biometric.integrity.json");
    write_file(install / "scenario", "approve");
  }
  quillmere::test::ProcessResult run(const fs::path& cfg, std::vector<std::string> args) const {
    ProcessOptions o;
    o.env["QUILLMERE_CONFIG_DIR"] = cfg.string();
    o.env["HOME"] = cfg.string();
    o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/quillmere-bus";
    o.env["QUILLMERE_TEST_BIOMETRIC_SCENARIO"] = (install / "scenario").string();
    args.insert(args.begin(), bin.string());
    return run_process(args, o);
  }
};

// `put`, `note` and `give` go WRITE -> INTENSE (with a plan, as INTENSE
// tools must); `mark` keeps WRITE but drops its plan requirement.
std::string zed_tools(bool second) {
  return second ? R"([{"name":"put","risk_class":"INTENSE","effect_plan_required":true},)"
                  R"({"name":"note","risk_class":"INTENSE","effect_plan_required":true},)"
                  R"({"name":"give","risk_class":"INTENSE","effect_plan_required":true},)"
                  R"({"name":"mark","risk_class":"WRITE"}])"
                : R"([{"name":"put","risk_class":"WRITE"},{"name":"note","risk_class":"WRITE"},)"
                  R"({"name":"give","risk_class":"WRITE"},)"
                  R"({"name":"mark","risk_class":"WRITE","effect_plan_required":true}])";
}

struct Host {
  TempDir dir;
  TempDir staging;
  Host() {
    auto r = run_process({MCP_FIXTURE_BIN, dir.path().string()});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  quillmere::test::ProcessResult q(const std::vector<std::string>& args) {
    return run_quillmere(args, dir.path().string());
  }
  fs::path package(const char* version, bool second) {
    quillmere::test::PackageSpec zed;
    zed.id = "zed";
    zed.version = version;
    zed.executable = "zed-plugin";
    zed.body = read_file(QUILLMERE_TEST_PLUGIN);
    zed.tools = zed_tools(second);
    const fs::path at = staging / (std::string("zed-") + version);
    quillmere::test::write_package(at, zed);
    return at;
  }
  // Arms a session grant for `tools` from a phone paired on p1, through the
  // app surface's arming handler (the one `POST /v1/app/grants` runs), as the
  // plugin store stands now: its answer's status and body.
  std::pair<unsigned, std::string> arm_grant(const std::string& id, const std::vector<std::string>& tools,
                                             std::uint32_t calls, std::int64_t seconds) {
    namespace ap = quillmere::host::approval;
    auto store = ap::mobile_store::open(dir.path());
    if (!store) return {0, store.error().text()};
    auto grant_dir = ap::mobile_store::ensure_dir(dir.path());
    if (!grant_dir) return {0, grant_dir.error().text()};
    if (!fs::exists(dir / "mobile_app" / "devices.json")) {
      quillmere::test::Phone::write_devices(dir.path(), {phone.record()});
      const ap::mobile_store::TokenRecord token{quillmere::common::canonical::sha256_hex("phone-token"),
                                                 phone.device_id(), "p1",
                                                 static_cast<std::int64_t>(quillmere::host::clock::unix_now()) + 86400};
      if (auto saved = ap::mobile_store::save_tokens(*store, {token}); !saved) return {0, saved.error().text()};
    }
    ap::GrantRecord g = phone.grant(id, tools, calls,
                                    static_cast<std::int64_t>(quillmere::host::clock::unix_now()) + seconds);
    g.host_instance = store->host_instance;
    g.scope_plugin = "zed";
    phone.sign_grant(g);
    json::array names;
    for (const auto& t : tools) names.emplace_back(t);
    const json::object body{{"grant_id", g.grant_id},
                            {"tools", names},
                            {"scope", json::object{{"plugin", g.scope_plugin}, {"target_prefix", g.scope_target_prefix}}},
                            {"max_calls", *g.count_cap},
                            {"expires_at", *g.expires_at_unix},
                            {"profile_id", g.profile_id},
                            {"device_id", g.device_id},
                            {"host_instance", g.host_instance},
                            {"created_at", g.created_at},
                            {"signature", g.signature_b64}};
    const auto reply = ap::app_surface::arm_grant_route(*store, *grant_dir, dir.path(), std::string("Bearer phone-token"),
                                                        json::serialize(body));
    return {reply.status, reply.body};
  }
  // Calls left of grant `id`.
  std::int64_t grant_calls_left(const std::string& id) {
    const auto grants = json::parse(read_file(dir / "mobile_app" / "grants.json"));
    for (const auto& g : grants.at("grants").as_array())
      if (g.at("grant_id") == json::value(id)) return g.at("remaining_count").to_number<std::int64_t>();
    return -1;
  }
  quillmere::test::Phone phone{"dev-1", "p1"};

  std::size_t pending() {
    auto r = q({"approvals", "--json"});
    return json::parse(r.out).at("pending").as_array().size();
  }
  // Calls `tool` in a serve of its own; answers how the call ended: "ran",
  // "asked" (it waited for an operator, who denied it) or the refusal's class.
  std::string call(const std::string& tool) {
    LiveServe serve(dir.path());
    if (serve.pid() <= 0) return "no serve";
    serve.initialize();
    serve.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":")" + tool +
               R"(","arguments":{"n":1}}})");
    // An operator who denies whatever is asked, until the call is answered.
    std::atomic<bool> done{false}, asked{false};
    std::thread decider([&] {
      while (!done) {
        auto r = q({"approvals", "--json"});
        const json::value listed = json::parse(r.out);
        for (const auto& row : listed.at("pending").as_array()) {
          asked = true;
          (void)q({"deny", std::string(row.at("nonce").as_string())});
        }
        std::this_thread::sleep_for(20ms);
      }
    });
    auto answer = serve.answer(2);
    done = true;
    decider.join();
    if (!answer) return "no answer: " + read_file(dir / "serve-stderr.log");
    const auto& result = answer->at("result").as_object();
    if (asked) return "asked";
    if (result.at("isError") != json::value(true)) return "ran";
    const std::string text(result.at("content").at(0).at("text").as_string());
    if (text.find("INTENSE actions require a security-tier approval provider") != std::string::npos)
      return "approval_provider_tier";
    return text;
  }
};

}  // namespace

TEST(ApprovalSubjectProcess, StandingApprovalsStopAtARaisedClassAndComeBackOnRollback) {
  Host host;
  ConfirmingCopy confirm;
  auto v1 = host.q({"plugin", "install", host.package("1.0.0", false).string()});
  ASSERT_EQ(v1.status, 0) << v1.out << v1.err;
  ASSERT_EQ(confirm.run(host.dir.path(), {"approval", "configure"}).status, 0);
  auto freed = confirm.run(host.dir.path(), {"approval", "override", "set", "zed:put", "--gated", "false", "--confirm"});
  ASSERT_EQ(freed.status, 0) << freed.out << freed.err;
  EXPECT_NE(read_file(host.dir / "approval.toml").find("given_class = \"WRITE\"\ngiven_plan = false"),
            std::string::npos)
      << read_file(host.dir / "approval.toml");
  auto learned = host.q({"approval", "learned-policy", "remember", "--identity", "op", "--plugin", "zed", "--action",
                         "note"});
  ASSERT_EQ(learned.status, 0) << learned.out << learned.err;
  auto quiet = host.q({"approval", "quiet", "arm", "--profile", "p1", "--plugin", "zed", "--action", "mark"});
  ASSERT_EQ(quiet.status, 0) << quiet.out << quiet.err;
  // Terms a WRITE tool may be given (40 calls, 50 minutes) and an INTENSE
  // one may not (10 calls, 15 minutes at most).
  const auto armed = host.arm_grant("g-give", {"zed:give"}, 40, 50 * 60);
  ASSERT_EQ(armed.first, 201u) << armed.second;

  struct Expect {
    const char* tool;
    const char* after_upgrade;
  };
  const Expect tools[] = {{"put", "approval_provider_tier"},
                          {"note", "approval_provider_tier"},
                          {"give", "approval_provider_tier"},
                          {"mark", "asked"}};
  for (const auto& t : tools) EXPECT_EQ(host.call(t.tool), "ran") << "version 1: " << t.tool;

  auto v2 = host.q({"plugin", "install", host.package("2.0.0", true).string()});
  ASSERT_EQ(v2.status, 0) << v2.out << v2.err;
  for (const char* line : {"override zed:put: given for WRITE, the tool is now INTENSE with plan",
                           ": given for WRITE, the tool is now INTENSE with plan",
                           "zed:mark: given for WRITE with plan, the tool is now WRITE",
                           "session grant g-give zed:give: given for WRITE, the tool is now INTENSE with plan"})
    EXPECT_NE(v2.out.find(line), std::string::npos) << line << "\n" << v2.out;
  auto doctor = host.q({"doctor", "--json"});
  std::size_t named = 0;
  for (std::size_t at = doctor.out.find("\"approval\":"); at != std::string::npos;
       at = doctor.out.find("\"approval\":", at + 1))
    ++named;
  EXPECT_EQ(named, 4u) << doctor.out;
  for (const auto& t : tools) EXPECT_EQ(host.call(t.tool), t.after_upgrade) << "version 2: " << t.tool;
  // A call the grant no longer reaches spends none of its calls.
  EXPECT_EQ(host.grant_calls_left("g-give"), 39);

  auto back = host.q({"plugin", "rollback", "zed", "1.0.0", "--json"});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_EQ(back.out.find("approvals_no_longer_applying"), std::string::npos) << back.out;
  // The grant was given for `give` as a WRITE tool, on terms a WRITE tool
  // may have: back at WRITE it approves it again, within those terms.
  for (const auto& t : tools) EXPECT_EQ(host.call(t.tool), "ran") << "rolled back: " << t.tool;
  EXPECT_EQ(host.grant_calls_left("g-give"), 38);
  EXPECT_EQ(host.pending(), 0u);
}

// A profile's freeing row given while its tool was WRITE stops at INTENSE; the
// operator gives it again for the tool as it is now, a loosening that asks for
// its confirmation like the first.
TEST(ApprovalSubjectProcess, AProfileRowThatNoLongerAppliesIsGivenAgainAsALoosening) {
  Host host;
  ConfirmingCopy confirm;
  ASSERT_EQ(host.q({"plugin", "install", host.package("1.0.0", false).string()}).status, 0);
  ASSERT_EQ(confirm.run(host.dir.path(), {"approval", "configure"}).status, 0);
  const std::vector<std::string> give = {"approval", "override", "set", "zed:put", "--gated", "false", "--profile", "p1"};
  auto with_confirm = [&] {
    auto args = give;
    args.push_back("--confirm");
    return confirm.run(host.dir.path(), args);
  };
  ASSERT_EQ(with_confirm().status, 0);
  ASSERT_EQ(host.q({"plugin", "install", host.package("2.0.0", true).string()}).status, 0);
  auto doctor = host.q({"doctor"});
  EXPECT_NE(doctor.out.find("override for profile p1 zed:put: given for WRITE"), std::string::npos) << doctor.out;

  auto unconfirmed = host.q(give);
  EXPECT_NE(unconfirmed.status, 0) << unconfirmed.out << unconfirmed.err;
  EXPECT_NE((unconfirmed.out + unconfirmed.err).find("--confirm"), std::string::npos) << unconfirmed.out << unconfirmed.err;
  auto again = with_confirm();
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.out.find("nothing to do"), std::string::npos) << again.out;
  EXPECT_NE(read_file(host.dir / "approval" / "overlays" / "p1.toml").find("given_class = \"INTENSE\""),
            std::string::npos)
      << read_file(host.dir / "approval" / "overlays" / "p1.toml");
  doctor = host.q({"doctor"});
  EXPECT_EQ(doctor.out.find("no longer apply"), std::string::npos) << doctor.out;
}

// A row the profile's person loosened with their phone is theirs, put back
// when their hold ends. The operator setting it as it stands makes it the
// profile's to keep: judged against the row the operator left (a loosening,
// confirmed as one), and kept when the profile changes hands.
TEST(ApprovalSubjectProcess, AnOperatorRowOverAPersonsLooseningStaysWithTheProfile) {
  struct Case {
    const char* name;
    const char* person_row;  // what the person's loosening left in the overlay
    std::vector<std::string> args;
    bool needs_confirm;
    const char* kept;  // the row left once the profile changes hands, or nothing
  };
  const Case cases[] = {
      {"a loose value set", "[actions.\"zed:put\"]\ngated = false\n\n",
       {"approval", "override", "set", "zed:put", "--gated", "false", "--profile", "p1"}, true,
       "[actions.\"zed:put\"]\ngated = false\n"},
      {"the gating row removed", "", {"approval", "override", "clear", "zed:put", "--profile", "p1"}, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    ConfirmingCopy confirm;
    ASSERT_EQ(host.q({"plugin", "install", host.package("1.0.0", false).string()}).status, 0);
    ASSERT_EQ(confirm.run(host.dir.path(), {"approval", "configure"}).status, 0);
    const fs::path overlay = host.dir / "approval" / "overlays" / "p1.toml";
    fs::create_directories(overlay.parent_path());
    write_file(overlay, std::string("schema_version = 1\nprofile_id = \"p1\"\n\n") + c.person_row +
                            "[loosened.\"zed:put\"]\nby = \"op\"\nbefore = true\n");

    if (c.needs_confirm) {
      auto unconfirmed = host.q(c.args);
      EXPECT_NE(unconfirmed.status, 0) << unconfirmed.out << unconfirmed.err;
      EXPECT_NE((unconfirmed.out + unconfirmed.err).find("--confirm"), std::string::npos) << unconfirmed.out;
    }
    auto args = c.args;
    args.push_back("--confirm");
    auto adopted = confirm.run(host.dir.path(), args);
    ASSERT_EQ(adopted.status, 0) << adopted.out << adopted.err;
    EXPECT_EQ(adopted.out.find("nothing to do"), std::string::npos) << adopted.out;
    EXPECT_EQ(read_file(overlay).find("[loosened"), std::string::npos) << read_file(overlay);

    ASSERT_EQ(host.q({"identity", "create", "other", "--kind", "human"}).status, 0);
    auto moved = host.q({"identity", "reassign-profile", "p1", "--to", "other", "--json"});
    ASSERT_EQ(moved.status, 0) << moved.out << moved.err;
    EXPECT_NE(moved.out.find("\"loosenings\":[]"), std::string::npos) << moved.out;
    const std::string left = read_file(overlay);
    if (c.kept)
      EXPECT_NE(left.find(c.kept), std::string::npos) << left;
    else
      EXPECT_EQ(left.find("zed:put"), std::string::npos) << left;
  }
}

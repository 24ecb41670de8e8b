// Standing approvals against the built binary across an upgrade and a
// rollback of the plugin they were given for: an override, a learned policy
// and a quiet window, each given while its tool was WRITE, approve it only
// while it is no riskier. Version 2 raises two tools to INTENSE and drops the
// third's plan requirement: their calls are asked as usual (an INTENSE call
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
#include "tests/support/build_paths.hpp"
#include "tests/support/live_serve.hpp"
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

// `put` and `note` go WRITE -> INTENSE (with a plan, as INTENSE tools must);
// `mark` keeps WRITE but drops its plan requirement.
std::string zed_tools(bool second) {
  return second ? R"([{"name":"put","risk_class":"INTENSE","effect_plan_required":true},)"
                  R"({"name":"note","risk_class":"INTENSE","effect_plan_required":true},)"
                  R"({"name":"mark","risk_class":"WRITE"}])"
                : R"([{"name":"put","risk_class":"WRITE"},{"name":"note","risk_class":"WRITE"},)"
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

  struct Expect {
    const char* tool;
    const char* after_upgrade;
  };
  const Expect tools[] = {{"put", "approval_provider_tier"}, {"note", "approval_provider_tier"}, {"mark", "asked"}};
  for (const auto& t : tools) EXPECT_EQ(host.call(t.tool), "ran") << "version 1: " << t.tool;

  auto v2 = host.q({"plugin", "install", host.package("2.0.0", true).string()});
  ASSERT_EQ(v2.status, 0) << v2.out << v2.err;
  for (const char* line : {"override zed:put: given for WRITE, the tool is now INTENSE with plan",
                           ": given for WRITE, the tool is now INTENSE with plan",
                           "zed:mark: given for WRITE with plan, the tool is now WRITE"})
    EXPECT_NE(v2.out.find(line), std::string::npos) << line << "\n" << v2.out;
  auto doctor = host.q({"doctor", "--json"});
  std::size_t named = 0;
  for (std::size_t at = doctor.out.find("\"approval\":"); at != std::string::npos;
       at = doctor.out.find("\"approval\":", at + 1))
    ++named;
  EXPECT_EQ(named, 3u) << doctor.out;
  for (const auto& t : tools) EXPECT_EQ(host.call(t.tool), t.after_upgrade) << "version 2: " << t.tool;

  auto back = host.q({"plugin", "rollback", "zed", "1.0.0", "--json"});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_EQ(back.out.find("approvals_no_longer_applying"), std::string::npos) << back.out;
  for (const auto& t : tools) EXPECT_EQ(host.call(t.tool), "ran") << "rolled back: " << t.tool;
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

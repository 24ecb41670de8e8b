// The approval command line as a process: its help and refusals, a closed
// standard output, the keychain sentinel as `secret-tool` sees it, and
// `approve` racing `deny` for the same requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "host/clock.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sign.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using quillmere::test::ProcessOptions;
using quillmere::test::ProcessResult;
using quillmere::test::read_file;
using quillmere::test::run_process;
using quillmere::test::run_quillmere;
using quillmere::test::TempDir;
using quillmere::test::write_file;

ProcessOptions session_env() {
  ProcessOptions o;
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "HOME"})
    if (const char* v = std::getenv(name)) o.env[name] = v;
  return o;
}

TEST(ApprovalCliProcess, HelpAndBareCommands) {
  TempDir cfg;
  auto help = run_quillmere({"approval", "--help"}, cfg.path());
  EXPECT_EQ(help.status, 0);
  std::vector<std::string> words;
  const auto at = help.out.find("Subcommands:");
  ASSERT_NE(at, std::string::npos);
  for (std::size_t p = help.out.find('\n', at) + 1; p < help.out.size();) {
    const auto end = help.out.find('\n', p);
    const std::string line = help.out.substr(p, end - p);
    if (line.starts_with("  ") && line[2] != ' ') words.push_back(line.substr(2, line.find(' ', 2) - 2));
    p = end == std::string::npos ? help.out.size() : end + 1;
  }
  EXPECT_EQ(words, (std::vector<std::string>{"status", "configure", "reset", "edit", "hazard", "override", "actions",
                                             "requests", "test", "pair", "app-serve", "devices", "grants",
                                             "remote-write", "learned-policy", "quiet", "rate", "overlay"}));
  for (std::vector<std::string> bare : {std::vector<std::string>{"approval"}, {"approval", "override"},
                                        {"effect-journal"}}) {
    auto r = run_quillmere(bare, cfg.path());
    EXPECT_EQ(r.status, 2) << bare.back();
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage: quillmere "), std::string::npos) << r.err;
  }
  // A missing required option is the parser's refusal: nothing is read or created.
  auto no_profile = run_quillmere({"approval", "pair"}, cfg.path());
  EXPECT_EQ(no_profile.status, 2);
  EXPECT_NE(no_profile.err.find("--profile"), std::string::npos) << no_profile.err;
  EXPECT_TRUE(fs::is_empty(cfg.path()));

  // A closed standard output is a failed write: "Error: ..." and status 1.
  auto closed = run_process({"/bin/sh", "-c", std::string(QUILLMERE_BIN) + " approval status >&-"},
                            [&] {
                              ProcessOptions o;
                              o.env["QUILLMERE_CONFIG_DIR"] = cfg.path().string();
                              return o;
                            }());
  EXPECT_EQ(closed.status, 1);
  EXPECT_TRUE(closed.err.starts_with("Error: ")) << closed.err;
}

TEST(ApprovalCliProcess, TheKeychainSentinel) {
  const char* home = std::getenv("QUILLMERE_KEYRING_HOME");
  if (home == nullptr) GTEST_SKIP() << "needs scripts/with-keyring";
  // Tests of one run share the throw-away keyring; one at a time.
  const int lock = ::open((std::string(home) + "/.quillmere-test-vault.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                          0600);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  TempDir cfg;
  write_file(cfg / "approval.toml", "mode = \"strict\"\n");
  const ProcessOptions env = session_env();
  auto lookup = [&] {
    return run_process({"/usr/bin/secret-tool", "lookup", "service", "ca.quillmere.app.approval-sentinel", "account",
                        "default"},
                       env);
  };
  auto configured = run_quillmere({"approval", "configure", "--json"}, cfg.path(), env);
  EXPECT_EQ(configured.out, "{\"action\":\"configured\",\"sentinel\":\"keychain\",\"status\":\"ok\"}\n")
      << configured.err;
  EXPECT_EQ(lookup().out, "configured");
  EXPECT_EQ(read_file(cfg / ".approval-configured"), "configured\n");
  EXPECT_EQ(run_quillmere({"approval", "reset"}, cfg.path(), env).status, 0);
  EXPECT_NE(lookup().status, 0);
  EXPECT_FALSE(fs::exists(cfg / ".approval-configured"));

  ProcessOptions nowhere = env;
  nowhere.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/quillmere-bus";
  auto marker = run_quillmere({"approval", "configure", "--json"}, cfg.path(), nowhere);
  EXPECT_EQ(marker.out, "{\"action\":\"configured\",\"sentinel\":\"marker_only\",\"status\":\"ok\"}\n") << marker.err;
  EXPECT_NE(lookup().status, 0);
  EXPECT_EQ(run_quillmere({"approval", "reset"}, cfg.path(), env).status, 0);
  if (lock >= 0) ::close(lock);
}

TEST(ApprovalCliProcess, ApproveAndDenyRaceForEachRequest) {
  TempDir cfg;
  const fs::path pending = cfg / "approvals" / "pending";
  fs::create_directories(pending);
  const auto expires = static_cast<std::int64_t>(quillmere::host::clock::unix_now()) + 600;
  constexpr int kRequests = 200;
  std::vector<std::string> ids;
  for (int i = 0; i < kRequests; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i + 1);
    ids.emplace_back(id);
    write_file(pending / (ids.back() + ".json"),
               R"({"nonce":")" + ids.back() + R"(","plugin":"psa","action":"close","risk_class":"WRITE",)"
               R"("summary":"s","params_preview":"{}","params_hash":")" + std::string(64, '0') +
                   R"(","expires_at":)" + std::to_string(expires) + "}");
  }
  const std::string bytes0 = read_file(pending / (ids[0] + ".json"));
  // Each request gets an `approve` and a `deny` started together; a few
  // requests race at a time.
  constexpr std::size_t kBatch = 8;
  for (std::size_t from = 0; from < ids.size(); from += kBatch) {
    std::vector<std::pair<std::future<ProcessResult>, std::future<ProcessResult>>> races;
    for (std::size_t i = from; i < std::min(ids.size(), from + kBatch); ++i) {
      const std::string& id = ids[i];
      races.emplace_back(
          std::async(std::launch::async, [&cfg, id] { return run_quillmere({"approve", id, "--json"}, cfg.path()); }),
          std::async(std::launch::async, [&cfg, id] { return run_quillmere({"deny", id, "--json"}, cfg.path()); }));
    }
    for (auto& [approve, deny] : races) {
      const ProcessResult a = approve.get(), d = deny.get();
      ASSERT_EQ((a.status == 0) + (d.status == 0), 1) << a.out << d.out;
      const ProcessResult& loser = a.status == 0 ? d : a;
      EXPECT_EQ(loser.status, 1);
      EXPECT_EQ(json::parse(loser.out).at("error"), json::value("not_pending")) << loser.out;
    }
  }
  EXPECT_TRUE(fs::is_empty(pending));
  std::size_t verdicts = 0;
  for (const auto& e : fs::directory_iterator(cfg / "approvals" / "verdicts")) {
    (void)e;
    ++verdicts;
  }
  EXPECT_EQ(verdicts, static_cast<std::size_t>(kRequests));
  const auto verdict = json::parse(read_file(cfg / "approvals" / "verdicts" / (ids[0] + ".json")));
  EXPECT_EQ(verdict.at("payload_hash"), json::value(quillmere::common::canonical::sha256_hex(bytes0)));
}

// A copy of the binary in a directory of its own, beside the signed
// biometric stand-in: the confirmation the installed layout would run.
TEST(ApprovalCliProcess, ConfirmationsWithTheHelperBesideTheBinary) {
  TempDir install, cfg;
  const fs::path bin = install / "quillmere";
  fs::copy_file(QUILLMERE_BIN, bin);
  fs::copy_file(fs::path(QUILLMERE_BIN).parent_path() / "quillmere-biometric", install / "quillmere-biometric");
  write_file(install / "quillmere-biometric.integrity.json",
             R"({"file":"quillmere-biometric","sha256":")" +
                 quillmere::common::canonical::sha256_hex(read_file(install / "quillmere-biometric")) + R"("})");
  quillmere::test::sign_file(install / "quillmere-biometric.integrity.json");
  const std::string policy = "# chosen by the operator\nmode = \"strict\"\nprovider = \"os_biometric\"\n";
  write_file(cfg / "approval.toml", policy);
  auto run = [&](std::vector<std::string> args, std::string scenario, bool manage_env = false) {
    write_file(install / "scenario", scenario);
    ProcessOptions o;
    o.env["QUILLMERE_CONFIG_DIR"] = cfg.path().string();
    o.env["HOME"] = cfg.path().string();
    o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/quillmere-bus";
    o.env["QUILLMERE_TEST_BIOMETRIC_SCENARIO"] = (install / "scenario").string();
    if (manage_env) o.env["QUILLMERE_MANAGE_RPC"] = "1";
    args.insert(args.begin(), bin.string());
    return run_process(args, o);
  };
  // The manage-plane variable set by an ordinary shell changes nothing.
  auto denied = run({"approval", "edit", "--mode", "write_and_intense", "--provider", "os_biometric", "--json"},
                    "deny not now", true);
  EXPECT_EQ(denied.status, 1);
  EXPECT_EQ(json::parse(denied.err).at("error"), json::value("confirm_refused")) << denied.err;
  EXPECT_EQ(read_file(cfg / "approval.toml"), policy);
  EXPECT_FALSE(fs::exists(cfg / "approval-gating-journal.jsonl"));

  auto approved = run({"approval", "edit", "--mode", "write_and_intense", "--provider", "os_biometric"}, "approve");
  EXPECT_EQ(approved.status, 0) << approved.err;
  EXPECT_NE(read_file(cfg / "approval.toml").find("# chosen by the operator"), std::string::npos);
  const auto line = json::parse(read_file(cfg / "approval-gating-journal.jsonl"));
  EXPECT_EQ(line.at("ceremony"), json::value("os_biometric"));
  EXPECT_EQ(line.at("change_class"), json::value("loosen"));
  auto status = run({"approval", "status", "--json"}, "");
  EXPECT_EQ(json::parse(status.out).at("os_biometric_available"), json::value(true)) << status.out;
}

}  // namespace

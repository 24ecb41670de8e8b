// The approval command line as a process: its help and refusals, a closed
// standard output, the keychain sentinel as `secret-tool` sees it, `approve`
// racing `deny` for the same requests, the provider smoke test with the
// stand-ins of the installed layout, confirmations through the signed
// biometric stand-in (also on a terminal under tmux), and the edited policy
// files as Python's tomllib reads them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "host/approval/spool.hpp"
#include "host/clock.hpp"
#include "tests/support/keyring_lock.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/hint_text.hpp"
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
  const quillmere::test::KeyringLock lock;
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
  EXPECT_EQ(quillmere::test::mode_of(cfg / ".approval-configured"), 0600u);
  EXPECT_EQ(run_quillmere({"approval", "reset"}, cfg.path(), env).status, 0);
  EXPECT_NE(lookup().status, 0);
  EXPECT_FALSE(fs::exists(cfg / ".approval-configured"));

  ProcessOptions nowhere = env;
  nowhere.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/quillmere-bus";
  auto marker = run_quillmere({"approval", "configure", "--json"}, cfg.path(), nowhere);
  EXPECT_EQ(marker.out, "{\"action\":\"configured\",\"sentinel\":\"marker_only\",\"status\":\"ok\"}\n") << marker.err;
  EXPECT_NE(lookup().status, 0);
  EXPECT_EQ(read_file(cfg / ".approval-configured"), "configured\n");
  EXPECT_EQ(quillmere::test::mode_of(cfg / ".approval-configured"), 0600u);
  EXPECT_EQ(run_quillmere({"approval", "reset"}, cfg.path(), env).status, 0);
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
      // Whether the winner still holds its claim or is done, the request is not pending for the loser.
      const auto error = json::parse(loser.out).at("error");
      EXPECT_EQ(error, json::value("not_pending")) << loser.out;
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

// On a fresh installation the posture edits create the configuration
// directory, owner-only, as the other writers of the directory do.
TEST(ApprovalCliProcess, PostureEditsOnAFreshInstallation) {
  const std::vector<std::vector<std::string>> edits{{"approval", "edit", "--mode", "strict"},
                                                    {"approval", "edit", "--off"}};
  for (const auto& edit : edits) {
    SCOPED_TRACE(edit.back());
    TempDir home;
    const fs::path cfg = home / "not-yet" / "config";
    auto r = run_quillmere(edit, cfg.string());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(cfg / "approval.toml"));
    EXPECT_EQ(quillmere::test::mode_of(cfg), 0700u);
    EXPECT_EQ(quillmere::test::mode_of(cfg.parent_path()), 0700u);
  }
}

// Something other than a regular file at the policy's lock fails every
// writer of approval.toml at once, naming the lock and what to do with it
// rather than the policy (which is left as it was, as is what a link names).
TEST(ApprovalCliProcess, APolicyLockThatIsNotARegularFileIsNamed) {
  const std::string policy = "state = \"configured\"\nmode = \"intense_only\"\nprovider = \"cli_confirm\"\n";
  struct Kind {
    const char* name;
    void (*make)(const fs::path& at, const fs::path& outside);
  };
  const Kind kinds[] = {
      {"FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"directory", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
      {"link to a file", [](const fs::path& at, const fs::path& o) { fs::create_symlink(o / "theirs", at); }},
      {"dangling link", [](const fs::path& at, const fs::path& o) { fs::create_symlink(o / "missing", at); }},
  };
  const std::vector<std::vector<std::string>> writers{
      {"approval", "edit", "--mode", "strict"},
      {"approval", "edit", "--allow-desktop-for-intense", "false", "--confirm"},
      {"approval", "override", "set", "acme:wipe", "--gated", "true"},
      {"approval", "remote-write", "set", "--mode", "off", "--confirm"},
  };
  for (const auto& kind : kinds) {
    for (const auto& writer : writers) {
      SCOPED_TRACE(std::string(kind.name) + ": " + writer[1] + " " + writer[2]);
      TempDir cfg;
      TempDir outside;
      write_file(cfg / "approval.toml", policy);
      write_file(outside / "theirs", "theirs\n");
      const fs::path lock = cfg / ".approval.toml.lock";
      kind.make(lock, outside.path());
      auto r = run_quillmere(writer, cfg.path().string());
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      const std::string said = r.out + r.err;
      EXPECT_NE(said.find("its lock " + lock.string() + " cannot be used ("), std::string::npos) << said;
      EXPECT_NE(said.find("remove it, then run the command again"), std::string::npos) << said;
      EXPECT_EQ(said.find("approval policy at"), std::string::npos) << said;
      EXPECT_EQ(read_file(cfg / "approval.toml"), policy);
      EXPECT_EQ(read_file(outside / "theirs"), "theirs\n");
      EXPECT_FALSE(fs::exists(outside / "missing"));
    }
  }
}

// A decider killed between its claim and its verdict: its claim names a
// process that has ended. The request is listed again and can be decided,
// and the decider that takes it back says so. The asking process (here this
// test) still waits and takes each verdict as a serving process does, which
// the decider waits for.
TEST(ApprovalCliProcess, ARequestStrandedByAKilledDeciderIsDecidable) {
  TempDir cfg;
  const fs::path pending = cfg / "approvals" / "pending";
  fs::create_directories(pending);
  fs::create_directories(cfg / "approvals" / "verdicts");
  std::mutex taken_mu;
  std::map<std::string, std::string> taken;
  std::atomic<bool> stop{false};
  std::vector<std::string> asked;
  const auto expires = static_cast<std::int64_t>(quillmere::host::clock::unix_now()) + 600;
  std::vector<int> owner_locks;
  const auto stranded = [&](const std::string& id) {
    write_file(pending / (id + ".json"),
               R"({"nonce":")" + id + R"(","plugin":"psa","action":"close","risk_class":"WRITE",)"
               R"("summary":"s","params_preview":"{}","params_hash":")" + std::string(64, '0') +
                   R"(","expires_at":)" + std::to_string(expires) + "}");
    // The asking process still waits: it holds the request's owner lock.
    const int fd = ::open((pending / (id + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    owner_locks.push_back(fd);
    asked.push_back(id);
    const pid_t decider = ::fork();
    if (decider == 0) ::_exit(0);
    int status = 0;
    ::waitpid(decider, &status, 0);
    fs::rename(pending / (id + ".json"), pending / (id + ".claimed-" + std::to_string(decider)));
    return decider;
  };
  const std::string listed_id(32, 'a'), text_id(32, 'b'), json_id(32, 'c');
  stranded(listed_id);
  const pid_t text_decider = stranded(text_id);
  const pid_t json_decider = stranded(json_id);
  std::thread asker([&] {
    while (!stop.load()) {
      for (const auto& id : asked)
        if (auto got = quillmere::host::approval::take_spool_verdict(cfg / "approvals", id); got && *got) {
          std::lock_guard lock(taken_mu);
          taken[id] = **got;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop.store(true);
      t.join();
    }
  } join{stop, asker};

  // A listing gives the requests back to pending.
  auto listed = run_quillmere({"approvals", "--json"}, cfg.path());
  ASSERT_EQ(listed.status, 0) << listed.err;
  ASSERT_EQ(json::parse(listed.out).at("pending").as_array().size(), 3u) << listed.out;
  auto approved = run_quillmere({"approve", listed_id, "--json"}, cfg.path());
  EXPECT_EQ(approved.status, 0) << approved.out << approved.err;
  EXPECT_EQ(json::parse(approved.out).at("status"), json::value("ok"));

  // Stranded again, then straight to a decider, which says what happened.
  for (const auto& [id, pid] : {std::pair{text_id, text_decider}, std::pair{json_id, json_decider}}) {
    fs::rename(pending / (id + ".json"), pending / (id + ".claimed-" + std::to_string(pid)));
  }
  auto denied = run_quillmere({"deny", text_id}, cfg.path());
  EXPECT_EQ(denied.status, 0) << denied.err;
  EXPECT_NE(denied.out.find("(process " + std::to_string(text_decider) + ") ended before it gave a verdict"),
            std::string::npos)
      << denied.out;
  EXPECT_NE(denied.out.find("Denied " + text_id + "."), std::string::npos) << denied.out;
  auto json_approved = run_quillmere({"approve", json_id, "--json"}, cfg.path());
  EXPECT_EQ(json_approved.status, 0) << json_approved.out;
  EXPECT_EQ(json::parse(json_approved.out).at("interrupted_decider_pid"), json::value(json_decider));

  // Each verdict was taken by the asker before its decider answered.
  for (const auto& [id, decision] : {std::pair{listed_id, "approved"}, std::pair{text_id, "denied"},
                                     std::pair{json_id, "approved"}}) {
    std::lock_guard lock(taken_mu);
    ASSERT_TRUE(taken.contains(id)) << id;
    EXPECT_EQ(json::parse(taken[id]).at("decision"), json::value(decision)) << id;
  }
  for (const auto& e : fs::directory_iterator(cfg / "approvals" / "verdicts"))
    EXPECT_NE(e.path().extension(), ".json") << "a verdict nobody took: " << e.path();
  EXPECT_TRUE(std::all_of(fs::directory_iterator(pending), fs::directory_iterator(), [](const auto& e) {
    return e.path().extension() == ".lock";
  })) << "no claim is left behind";
  for (int fd : owner_locks) ::close(fd);
}

// A copy of the binary in `dir`, beside the signed biometric stand-in (which
// answers as `dir/scenario` says): the helper the installed layout runs.
fs::path install_beside_biometric_helper(const fs::path& dir) {
  const fs::path bin = dir / "quillmere";
  fs::copy_file(QUILLMERE_BIN, bin);
  fs::copy_file(fs::path(QUILLMERE_BIN).parent_path() / "quillmere-biometric", dir / "quillmere-biometric");
  write_file(dir / "quillmere-biometric.integrity.json",
             R"({"file":"quillmere-biometric","sha256":")" +
                 quillmere::common::canonical::sha256_hex(read_file(dir / "quillmere-biometric")) + R"("})");
  quillmere::test::sign_file(dir / "quillmere-biometric.integrity.json");
  return bin;
}

// A copy of the binary in a directory of its own, beside the signed
// biometric stand-in: the confirmation the installed layout would run. The
// stand-in answers as `scenario` says; the keychain is out of reach, so the
// configured sentinel goes to the marker file.
struct InstalledCopy {
  TempDir install;
  fs::path bin = install_beside_biometric_helper(install.path());

  void scenario(std::string_view s) const { write_file(install / "scenario", s); }
  ProcessOptions env(const fs::path& cfg) const {
    ProcessOptions o;
    o.env["QUILLMERE_CONFIG_DIR"] = cfg.string();
    o.env["HOME"] = cfg.string();
    o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/quillmere-bus";
    o.env["QUILLMERE_TEST_BIOMETRIC_SCENARIO"] = (install / "scenario").string();
    return o;
  }
  ProcessResult run(const fs::path& cfg, std::vector<std::string> args, std::string_view answer,
                    bool manage_env = false) const {
    scenario(answer);
    ProcessOptions o = env(cfg);
    if (manage_env) o.env["QUILLMERE_MANAGE_RPC"] = "1";
    args.insert(args.begin(), bin.string());
    return run_process(args, o);
  }
};

TEST(ApprovalCliProcess, ConfirmationsWithTheHelperBesideTheBinary) {
  InstalledCopy copy;
  TempDir cfg;
  const std::string policy = "# chosen by the operator\nmode = \"strict\"\nprovider = \"os_biometric\"\n";
  write_file(cfg / "approval.toml", policy);
  auto run = [&](std::vector<std::string> args, std::string scenario, bool manage_env = false) {
    return copy.run(cfg.path(), std::move(args), scenario, manage_env);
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
  EXPECT_EQ(line.at("kind"), json::value("approval_posture"));
  EXPECT_TRUE(std::regex_match(std::string(line.at("ts").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << line;
  auto status = run({"approval", "status", "--json"}, "");
  EXPECT_EQ(json::parse(status.out).at("os_biometric_available"), json::value(true)) << status.out;
}

// ---- approval test ---------------------------------------------------------------------------------

// The terminal provider as an operator meets it: `approval test` waits in one
// tmux pane while `approvals --json` and `approve`/`deny` are typed in another.
TEST(ApprovalCliProcess, SmokeTestOfTheTerminalProviderInTmux) {
  TempDir cfg, tmux_dir;
  std::string socket;
  ProcessOptions env;
  env.env["QUILLMERE_CONFIG_DIR"] = cfg.path().string();
  env.env["HOME"] = cfg.path().string();
  env.env["TERM"] = "xterm";
  env.env["SHELL"] = "/bin/sh";
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/tmux", "-S", socket});
    return run_process(args, env);
  };
  auto screen = [&](const std::string& pane) { return tmux({"capture-pane", "-p", "-J", "-t", pane}).out; };
  auto wait_for = [&](const std::string& pane, const std::regex& pattern) {
    std::smatch m;
    std::string text;
    for (int i = 0; i < 400; ++i) {
      text = screen(pane);
      if (std::regex_search(text, m, pattern)) return std::string(m.size() > 1 ? m[1].str() : m[0].str());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "pane " << pane << " never showed the text:\n" << text;
    return std::string();
  };
  const std::string bin = QUILLMERE_BIN;
  for (const std::string verb : {"approve", "deny"}) {
    SCOPED_TRACE(verb);
    socket = (tmux_dir / verb).string();  // a server of its own for each round
    struct StopServer {
      std::function<void()> stop;
      ~StopServer() { stop(); }
    } stop_server{[&] { tmux({"kill-server"}); }};
    auto session = tmux({"new-session", "-d", "-s", "smoke", "-x", "220", "-y", "50",
                         bin + " approval test --provider cli_confirm --timeout-secs 30; echo EXIT=$?; sleep 60"});
    ASSERT_EQ(session.status, 0) << session.err;
    auto split = tmux({"split-window", "-d", "-t", "smoke:0", "/bin/sh"});
    ASSERT_EQ(split.status, 0) << split.err;
    wait_for("smoke:0.0", std::regex("then approve or deny the SMOKE TEST request\\."));
    std::string nonce;
    for (int attempt = 0; attempt < 50 && nonce.empty(); ++attempt) {
      tmux({"send-keys", "-t", "smoke:0.1", "clear; " + bin + " approvals --json", "Enter"});
      const std::string shown = wait_for("smoke:0.1", std::regex("\\{\"pending\":\\[[^\\n]*\\]\\}"));
      std::smatch m;
      if (std::regex_search(shown, m, std::regex("\"nonce\":\"([0-9a-f]{32})\""))) nonce = m[1];
    }
    ASSERT_FALSE(nonce.empty());
    tmux({"send-keys", "-t", "smoke:0.1", bin + " " + verb + " " + nonce, "Enter"});
    const std::string result = wait_for("smoke:0.0", std::regex("\n(Provider 'cli_confirm' [^\n]+)\nEXIT=0"));
    EXPECT_EQ(result, verb == "approve" ? "Provider 'cli_confirm' accepted the smoke test (approved)."
                                        : "Provider 'cli_confirm' completed the ceremony — you denied the smoke test "
                                          "(method works).");
  }
}

// `app_dialog` answered through the spool as the desktop app does, the
// biometric stand-in beside a copy of the binary, and a paired phone that
// never answers.
TEST(ApprovalCliProcess, SmokeTestOfTheOtherProviders) {
  TempDir install, cfg;
  const fs::path bin = install_beside_biometric_helper(install.path());
  ProcessOptions env;
  env.env["QUILLMERE_CONFIG_DIR"] = cfg.path().string();
  env.env["HOME"] = cfg.path().string();
  env.env["QUILLMERE_TEST_BIOMETRIC_SCENARIO"] = (install / "scenario").string();
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), bin.string());
    return run_process(args, env);
  };

  auto dialog = std::async(std::launch::async, [&] { return run({"approval", "test", "--provider", "app_dialog", "--json"}); });
  auto decided = run_process({SPOOL_DECIDER_BIN, (cfg / "approvals").string(), "wait-approve"});
  EXPECT_EQ(decided.status, 0) << decided.err;
  auto answered = dialog.get();
  EXPECT_EQ(answered.status, 0) << answered.err;
  EXPECT_EQ(answered.out, "{\"availability\":\"available\",\"message\":\"Provider 'app_dialog' accepted the smoke test "
                          "(approved).\",\"outcome\":\"approved\",\"provider\":\"app_dialog\",\"status\":\"ok\"}\n");

  write_file(install / "scenario", "deny not now");
  auto denied = run({"approval", "test", "--provider", "os_biometric"});
  EXPECT_EQ(denied.status, 0) << denied.err;
  EXPECT_EQ(denied.out, "Testing biometrics (Touch ID / Windows Hello)…\nProvider 'os_biometric' completed the "
                        "ceremony — you denied the smoke test (method works).\n");
  write_file(install / "scenario", "hang");
  auto hung = run({"approval", "test", "--provider", "os_biometric", "--timeout-secs", "0", "--json"});
  EXPECT_EQ(hung.status, 1);
  EXPECT_EQ(json::parse(hung.out).at("message"),
            json::value("Provider 'os_biometric' did not complete within 5s (timeout). Try again or check the helper "
                        "is installed."));
  fs::remove(install / "quillmere-biometric");
  auto missing = run({"approval", "test", "--provider", "os_biometric", "--json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(json::parse(missing.out).at("outcome"), json::value("unavailable"));

  // An enrolled phone for p1 that never answers: the clamped five seconds
  // (the request's expiry is counted in whole seconds of the wall clock, so
  // the wait may end up to a second sooner).
  fs::create_directories(cfg / "mobile_app");
  write_file(cfg / "mobile_app" / "devices.json",
             R"({"devices":[{"device_id":"dev_1","profile_id":"p1","label":"Phone","public_key_spki_b64":"AAAA",)"
             R"("enclave_backed":true,"created_at":"unix:1700000000"}]})");
  const auto start = std::chrono::steady_clock::now();
  auto phone = run({"approval", "test", "--provider", "mobile_app", "--profile", " p1 ", "--timeout-secs", "0"});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(phone.status, 1);
  EXPECT_EQ(phone.out, "Testing mobile_app — pair a device and keep `approval app-serve` running;\n  smoke test needs "
                       "an enrolled device for the active profile.\n");
  EXPECT_EQ(phone.err, "Provider 'mobile_app' received no verdict within 5s: the phone never submitted an answer. "
                       "Check that `" + quillmere::test::hint_command_in(cfg.path(), "approval app-serve", bin) +
                           "` is running and reachable from the phone, that a device is enrolled for this profile, "
                           "and that the request appeared in the app. There is no helper binary for this provider.\n");
}

// What Python's tomllib reads from a TOML file, as JSON (dates as their ISO
// text). A file tomllib refuses fails the test.
json::object toml_read(const fs::path& file) {
  if (!fs::exists(file)) return {};
  auto r = run_process({"/usr/bin/python3", "-c",
                        "import sys, json, tomllib\n"
                        "print(json.dumps(tomllib.load(open(sys.argv[1], 'rb')), default=str))",
                        file.string()});
  EXPECT_EQ(r.status, 0) << file << ": " << r.err << read_file(file);
  return r.status == 0 ? json::parse(r.out).as_object() : json::object{};
}

// A row's `set_at` as the command wrote it: whole seconds, UTC.
json::value stamped(const json::object& read, std::string_view key) {
  const json::value* at = read.at("actions").as_object().at(key).as_object().if_contains("set_at");
  EXPECT_TRUE(at && at->is_string() &&
              std::regex_match(std::string(at->as_string()), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << read;
  return at ? *at : json::value();
}

// Every file the approval commands change in place, read back by tomllib
// after each command: the command's own change, and nothing else moves. The
// install policy also keeps its comments; overlays are rewritten whole from
// their fields.
TEST(ApprovalCliProcess, EditsReadBackByTomllib) {
  InstalledCopy copy;
  TempDir cfg;
  fs::create_directories(cfg / "identities");
  fs::create_directories(cfg / "profiles");
  write_file(cfg / "identities" / "op.toml", "kind = \"human\"\ndisplay_name = \"Operator\"\n");
  write_file(cfg / "profiles" / "desk.toml", "kind = \"instance\"\nidentity_id = \"op\"\n");
  const std::vector<std::string> comments{"# Approval policy of the front desk", "# chosen after the audit",
                                          "# rows the operator added", "# kept for the auditors"};
  write_file(cfg / "approval.toml", R"(# Approval policy of the front desk
schema_version = 1
mode = "strict" # chosen after the audit
provider = "cli_confirm"
operator_note = "kept by hand"

# rows the operator added
[actions."psa:ticket_close"]
gated = true
window_eligible = false
set_at = "2026-01-02T03:04:05Z"

[notes] # kept for the auditors
owner = "desk"
reviewed = 2026-01-02
)");
  const fs::path policy = cfg / "approval.toml";
  const fs::path overlay = cfg / "approval" / "overlays" / "desk.toml";
  auto row = [](json::object& o, std::string_view key) -> json::object& {
    json::value& actions = o["actions"];
    if (!actions.is_object()) actions.emplace_object();
    return actions.as_object()[key].emplace_object();
  };

  struct Step {
    std::vector<std::string> args;
    std::string answer;  // the stand-in's scenario for a loosening
    fs::path file;
    std::function<void(json::object& expected, const json::object& read)> change;
  };
  const std::vector<Step> steps{
      {{"approval", "configure"}, "", policy, [](auto&, auto&) {}},
      {{"approval", "edit", "--mode", "write_and_intense", "--provider", "os_biometric"}, "approve", policy,
       [](json::object& e, auto&) {
         e["mode"] = "write_and_intense";
         e["provider"] = "os_biometric";
         e["schema_version"] = 2;  // the version of a policy with action rows
       }},
      {{"approval", "edit", "--allow-desktop-for-intense", "true", "--confirm"}, "approve", policy,
       [](json::object& e, auto&) { e["allow_desktop_for_intense"] = true; }},
      {{"approval", "override", "set", "psa:ticket_reply", "--gated", "true"}, "", policy,
       [&](json::object& e, const json::object& r) {
         auto& added = row(e, "psa:ticket_reply");
         added["gated"] = true;
         added["set_at"] = stamped(r, "psa:ticket_reply");
       }},
      {{"approval", "override", "set", "psa:ticket_close", "--gated", "false", "--confirm"}, "approve", policy,
       [](json::object& e, const json::object& r) {
         auto& changed = e["actions"].as_object()["psa:ticket_close"].as_object();
         changed["gated"] = false;
         changed["set_at"] = stamped(r, "psa:ticket_close");
         changed["ceremony"] = "os_biometric";
       }},
      {{"approval", "override", "clear", "psa:ticket_reply", "--confirm"}, "approve", policy,
       [](json::object& e, auto&) { e["actions"].as_object().erase("psa:ticket_reply"); }},
      {{"approval", "edit", "--allow-desktop-for-intense", "false", "--confirm"}, "", policy,
       [](json::object& e, auto&) { e.erase("allow_desktop_for_intense"); }},
      {{"approval", "edit", "--profile", "desk", "--mode", "intense_only"}, "approve", overlay,
       [](json::object& e, auto&) {
         e = json::object{{"schema_version", 1}, {"profile_id", "desk"}, {"mode", "intense_only"}};
       }},
      {{"approval", "override", "set", "psa:ticket_reply", "--gated", "true", "--profile", "desk"}, "", overlay,
       [&](json::object& e, auto&) { row(e, "psa:ticket_reply")["gated"] = true; }},
      {{"approval", "edit", "--profile", "desk", "--provider", "mobile_app"}, "", overlay,
       [](json::object& e, auto&) { e["provider"] = "mobile_app"; }},
      {{"approval", "overlay", "clear", "--profile", "desk", "--field", "mode", "--confirm"}, "", overlay,
       [](json::object& e, auto&) { e.erase("mode"); }},
  };
  for (const Step& step : steps) {
    std::string words;
    for (const auto& w : step.args) words += w + " ";
    SCOPED_TRACE(words);
    json::object expected = toml_read(step.file);
    const json::object other_before = toml_read(step.file == policy ? overlay : policy);
    auto r = copy.run(cfg.path(), step.args, step.answer);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const json::object read = toml_read(step.file);
    step.change(expected, read);
    EXPECT_EQ(read, expected) << json::serialize(read) << "\n" << json::serialize(expected);
    EXPECT_EQ(toml_read(step.file == policy ? overlay : policy), other_before);
    const std::string text = read_file(policy);
    for (const auto& comment : comments) EXPECT_NE(text.find(comment), std::string::npos) << comment << "\n" << text;
  }
}

// An override key that is not UTF-8 would be written under a lossy key and
// then not be found again: it is refused before any file is touched, for the
// install policy and for a profile's overlay alike.
TEST(ApprovalCliProcess, AnOverrideKeyThatIsNotUtf8ChangesNoFile) {
  TempDir cfg;
  fs::create_directories(cfg / "identities");
  fs::create_directories(cfg / "profiles");
  write_file(cfg / "identities" / "op.toml", "kind = \"human\"\n");
  write_file(cfg / "profiles" / "desk.toml", "kind = \"instance\"\nidentity_id = \"op\"\n");
  const std::string policy = "mode = \"strict\"\nprovider = \"cli_confirm\"\n";
  write_file(cfg / "approval.toml", policy);
  const fs::path overlay = cfg / "approval" / "overlays" / "desk.toml";
  for (const std::string& key : {std::string("psa:ticket\xff"), std::string("\xc3(:reply"),
                                std::string("psa:\xed\xa0\x80" "close"), std::string("psa\xc0\xaf:x")}) {
    using Args = std::vector<std::string>;
    for (const Args& scope : {Args{}, Args{"--profile", "desk"}}) {
      for (Args args :
           {Args{"approval", "override", "set", key, "--gated", "true"}, Args{"approval", "override", "clear", key}}) {
        args.insert(args.end(), scope.begin(), scope.end());
        SCOPED_TRACE(args[2] + " " + (scope.empty() ? "install " : "overlay ") + std::to_string(key.size()));
        auto r = run_quillmere(args, cfg.path());
        EXPECT_EQ(r.status, 2) << r.err << r.out;
        EXPECT_NE(r.err.find("Invalid override key"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(cfg / "approval.toml"), policy);
        EXPECT_FALSE(fs::exists(overlay));
        EXPECT_FALSE(fs::exists(cfg / "approval-gating-journal.jsonl"));
      }
    }
  }
}

// A tmux server of the test's own on a private socket: one session whose
// pane runs a shell script on a real terminal, keys typed into it, and what
// the pane shows (with any escape sequences the program wrote).
class Tmux {
 public:
  explicit Tmux(const fs::path& dir) : socket_((dir / "tmux.sock").string()) {}
  ~Tmux() { tmux({"kill-server"}); }
  ProcessResult tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"/usr/bin/tmux", "-f", "/dev/null", "-S", socket_});
    ProcessOptions o;
    o.env["TERM"] = "xterm";
    return run_process(args, o);
  }
  void start(const fs::path& script) const {
    auto r = tmux({"new-session", "-d", "-x", "250", "-y", "50", "-s", "t", "/bin/sh " + script.string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void type(const std::vector<std::string>& keys) const {
    for (const auto& k : keys) tmux({"send-keys", "-t", "t", k});
  }
  std::string screen() const { return tmux({"capture-pane", "-p", "-e", "-J", "-t", "t", "-S", "-", "-E", "-"}).out; }

 private:
  std::string socket_;
};

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A process that still runs (a zombie has ended).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// A loosening `approval edit` on a real terminal: what the operator types
// there confirms nothing (only the native confirmation does), a refusal and
// the result are plain lines, and Ctrl-C while the confirmation is open ends
// the command, the open confirmation with it, and changes nothing.
TEST(ApprovalCliProcess, ConfirmationsOnATerminal) {
  struct Case {
    std::string name;
    std::string answer;               // "gate": the confirmation stays open until the test acts
    std::vector<std::string> typed;   // keys typed while it is open
    bool released;                    // then the confirmation approves
    std::string exit;
    std::string shown;
    bool written;
  };
  const std::vector<Case> cases{
      {"typed answers confirm nothing", "gate", {"y", "Enter", "yes", "Enter"}, true, "exit=0",
       "Approval policy written — state configured (mode write_and_intense, provider os_biometric). Sentinel set.",
       true},
      {"denied", "deny not now", {}, false, "exit=1",
       "Refused: this change LOOSENS your approval policy, which requires a native confirmation (Touch ID / Windows "
       "Hello) that did not complete.",
       false},
      {"Ctrl-C", "gate", {"C-c"}, false, "exit=130", "", false},
  };
  InstalledCopy copy;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cfg, gate;
    const std::string policy = "# desk policy\nmode = \"strict\"\nprovider = \"cli_confirm\"\n";
    write_file(cfg / "approval.toml", policy);
    copy.scenario(c.answer == "gate" ? "gate " + gate.path().string() : c.answer);
    // The shell catches SIGINT (a caught signal is back at its default in the
    // command it starts), so that it outlives Ctrl-C and reports the status.
    std::string script = "trap : INT\n";
    const ProcessOptions env = copy.env(cfg.path());
    for (const auto& [name, value] : env.env) script += "export " + name + "='" + value + "'\n";
    script += "'" + copy.bin.string() +
              "' approval edit --mode write_and_intense --provider os_biometric\necho \"exit=$?\"\nexec sleep 600\n";
    write_file(gate / "run.sh", script);
    Tmux term(gate.path());
    term.start(gate / "run.sh");

    pid_t helper = 0;
    if (c.answer == "gate") {
      ASSERT_TRUE(eventually([&] {
        std::ifstream in(gate / "asked");
        return static_cast<bool>(in >> helper);
      })) << term.screen();
      term.type(c.typed);
      if (c.released) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(term.screen().find("exit="), std::string::npos) << term.screen();
        EXPECT_EQ(read_file(cfg / "approval.toml"), policy);
        write_file(gate / "go", "");
      }
    }
    ASSERT_TRUE(eventually([&] { return term.screen().find("exit=") != std::string::npos; })) << term.screen();
    const std::string screen = term.screen();
    EXPECT_NE(screen.find(c.exit + "\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find(c.shown), std::string::npos) << screen;
    EXPECT_EQ(screen.find('\x1b'), std::string::npos) << "no control sequences";
    const std::string now = read_file(cfg / "approval.toml");
    EXPECT_EQ(now != policy, c.written) << now;
    EXPECT_EQ(fs::exists(cfg / "approval-gating-journal.jsonl"), c.written);
    if (c.written) {
      EXPECT_NE(now.find("# desk policy"), std::string::npos);
    }
    if (helper != 0) {
      EXPECT_TRUE(eventually([&] { return !running(helper); }, std::chrono::seconds(5)))
          << "the confirmation outlived the command";
      write_file(gate / "go", "");  // a stand-in left behind ends at once
    }
  }
}

}  // namespace

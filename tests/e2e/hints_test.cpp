// Every hint a command prints and every documented example is a command line
// that works as written: each case puts a configuration directory in the
// situation that prints a hint, takes the command line out of the text (its
// placeholders filled in), runs it and checks that it succeeds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "host/context/effect_journal.hpp"
#include "tests/support/keyring_lock.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sockets.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere::test::ProcessOptions;
using quillmere::test::ProcessResult;
using quillmere::test::read_file;
using quillmere::test::run_process;
using quillmere::test::run_quillmere;
using quillmere::test::TempDir;
using quillmere::test::write_file;

const fs::path kHintsDemoPlugins = DEMO_PLUGIN_DIR;

// The command line of the first backquoted `quillmere ...` text in `text`
// that starts with `prefix`, its placeholders filled in, without the leading
// program name; empty when there is none.
// A command line for another configuration directory starts with
// `QUILLMERE_CONFIG_DIR=<dir> `, kept as its first word.
std::vector<std::string> hinted_command(const std::string& text, const std::string& prefix,
                                       const std::vector<std::pair<std::string, std::string>>& more_fills = {}) {
  auto at = std::string::npos;
  // The program named by its path, as a hint names the one it was run by
  // (before a mention of the bare words in prose).
  if (auto path = text.find("/quillmere " + prefix); path != std::string::npos) {
    at = text.rfind('`', path);
    if (at != std::string::npos && text.find('`', at + 1) < path) at = std::string::npos;
  }
  if (at == std::string::npos) at = text.find("`quillmere " + prefix);
  if (at == std::string::npos) at = text.find("`" + prefix);
  if (at == std::string::npos) {
    for (auto env = text.find("`QUILLMERE_CONFIG_DIR="); env != std::string::npos && at == std::string::npos;
         env = text.find("`QUILLMERE_CONFIG_DIR=", env + 1)) {
      const auto end = text.find('`', env + 1);
      if (end != std::string::npos && text.substr(env, end - env).find(" quillmere " + prefix) != std::string::npos)
        at = env;
    }
  }
  if (at == std::string::npos) return {};
  const auto end = text.find('`', at + 1);
  if (end == std::string::npos) return {};
  std::string line = text.substr(at + 1, end - at - 1);
  const std::vector<std::pair<std::string, std::string>> fills = {
      {"<id>", "work"}, {"<profile>", "work"}, {"<client>", "claude-desktop"}, {"<plugin>", "psa"},
      {"<audience>", "https://mcp.example.test"}, {"<identity_id>", "alice"}, {"<device>", "old-phone"},
      {"<name>", "wipe"}};
  // A case's own fills first: they may name a placeholder the common ones fill.
  for (const auto* list : {&more_fills, &fills})
    for (const auto& [from, to] : *list)
      for (auto p = line.find(from); p != std::string::npos; p = line.find(from)) line.replace(p, from.size(), to);
  std::istringstream words(line);
  std::vector<std::string> argv;
  for (std::string w; words >> w;) argv.push_back(w);
  if (!argv.empty() && argv.front() == "quillmere") argv.erase(argv.begin());
  return argv;
}

std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

class Hints : public ::testing::Test {
 public:
  // The commands run on the run's shared keyring (a profile's bearer lands in
  // its vault item): one test at a time.
  quillmere::test::KeyringLock keyring_lock;
  TempDir work;
  fs::path cfg() const { return work / "cfg"; }
  fs::path client_file() const { return work / "client.json"; }

  void SetUp() override {
    fs::create_directories(work / "home");
    fs::create_directories(work / "tmp");
    fs::create_directories(work / "nobin");
    write_file(client_file(), "{}\n");
  }

  ProcessOptions options() const {
    ProcessOptions opts;
    opts.env = {{"HOME", (work / "home").string()},
                {"TMPDIR", (work / "tmp").string()},
                {"PATH", (work / "nobin").string()},
                {"QUILLMERE_CONNECT_CONFIG_PATH", client_file().string()}};
    if (const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS")) opts.env["DBUS_SESSION_BUS_ADDRESS"] = bus;
    return opts;
  }
  ProcessResult q(const std::vector<std::string>& args, ProcessOptions opts) {
    return run_quillmere(args, cfg().string(), std::move(opts));
  }
  ProcessResult q(const std::vector<std::string>& args) { return q(args, options()); }
  void ok(const std::vector<std::string>& args) {
    auto r = q(args);
    ASSERT_EQ(r.status, 0) << joined(args) << "\n" << r.out << r.err;
  }
  // Removes the keychain items the cases' commands may leave in the run's
  // shared keyring (`plugin config set` of a plugin whose values live in its
  // own item; the approval sentinel of the hinted `approval edit` and
  // `approval configure`, which is one per user: left, every later test of
  // the run would find the approval configured), so each case starts with
  // nothing stored and the run is left as it was.
  void forget_stored_plugin_config() {
    for (const char* plugin : {"psa", "ghost"})
      run_process({"/usr/bin/secret-tool", "clear", "service",
                   std::string("ca.quillmere.app.plugin.") + plugin + ".profile.work", "account", "default"},
                  options());
    // The item of the plugin from before profiles, one case leaves.
    run_process({"/usr/bin/secret-tool", "clear", "service", "ca.quillmere.app.plugin.psa", "account", "default"},
                options());
    run_process({"/usr/bin/secret-tool", "clear", "service", "ca.quillmere.app.approval-sentinel", "account",
                 "default"},
                options());
  }
  // A runnable profile `work` bound to a human identity.
  void make_profile() {
    ok({"identity", "create", "alice", "--kind", "human"});
    ok({"profile", "create", "work"});
    ok({"identity", "reassign-profile", "--to", "alice", "work"});
  }
  // An approval policy that gates through the terminal.
  void configured_policy() { write_file(cfg() / "approval.toml", "mode = \"strict\"\nprovider = \"cli_confirm\"\n"); }
  // A request waiting in the terminal spool (written as a writer without an
  // owner lock leaves it: counted as waited for).
  void waiting_request() {
    const std::string id(32, 'a');
    write_file(cfg() / "approvals" / "pending" / (id + ".json"),
               R"({"nonce":")" + id + R"(","plugin":"psa","action":"close","risk_class":"WRITE",)"
               R"("summary":"s","params_preview":"{}","params_hash":")" + std::string(64, '0') +
                   R"(","expires_at":)" + std::to_string(std::time(nullptr) + 600) + "}");
  }
  // The demo `psa` plugin staged as `setup --artifacts` expects it.
  fs::path staged_artifacts() {
    const fs::path art = work / "artifacts";
    fs::create_directories(art);
    fs::remove_all(art / "psa");  // staged again by each case that needs it
    fs::copy(kHintsDemoPlugins / "psa" / "1.0.0", art / "psa", fs::copy_options::recursive);
    return art;
  }
};

// Each case: the situation, the command that prints the hint with its exit
// status, and the prefixes of the command lines its text names, each of which
// must then exit 0.
TEST_F(Hints, EveryHintNamesACommandLineThatWorks) {
  struct Case {
    std::string name;
    std::function<void(Hints&)> prepare;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> hinted;
    // What puts right the fault the hint reports, before its command lines run.
    std::function<void(Hints&)> repair = {};
    // Its command lines name the program by its path (nothing is on PATH).
    bool by_path = false;
    // Placeholders of this case's command lines and what fills them.
    std::vector<std::pair<std::string, std::string>> fills = {};
  };
  const std::string dispatch(32, 'd');
  const std::vector<Case> cases = {
      {"connect --list", [](Hints& h) { h.make_profile(); }, {"connect", "--list"}, 0, {"connect <client> --profile"}},
      {"connect without a profile", [](Hints& h) { h.make_profile(); }, {"connect", "claude-desktop", "--yes"}, 2,
       {"profile list"}},
      {"connect --help", [](Hints& h) { h.make_profile(); }, {"connect", "--help"}, 0,
       {"connect --snippet --profile", "connect --list"}},
      {"gateway serve while disabled", [](Hints&) {}, {"transport", "gateway", "serve"}, 2,
       {"transport gateway enable"}},
      {"plugin config list without a profile", [](Hints& h) { h.make_profile(); }, {"plugin", "config", "list"}, 2,
       {"profile list"}},
      {"setup on a fresh directory",
       [](Hints& h) { h.ok({"plugin", "install", (h.staged_artifacts() / "psa").string()}); },
       {"setup", "--offline", "--no-input"}, 0, {"profile create", "plugin config list"}},
      {"setup that cannot register its client", [](Hints& h) { h.make_profile(); },
       {"setup", "--offline", "--no-input", "--client", "claude-desktop"}, 2, {"connect <client>"}},
      {"profile set-default", [](Hints&) {}, {"profile", "set-default", "work"}, 2, {"profile unset-default"}},
      {"setup asked to configure approval with no policy", [](Hints&) {},
       {"setup", "--offline", "--no-input", "--configure-approval"}, 2,
       {"approval edit --mode", "approval configure"}},
      {"plugin config get of a plugin not configured",
       [](Hints& h) {
         h.make_profile();
         h.ok({"plugin", "install", (h.staged_artifacts() / "psa").string()});
       },
       {"plugin", "config", "get", "psa", "--profile", "work"}, 0, {"plugin config set"}, {}, true},
      {"plugin config set of a plugin not installed", [](Hints& h) { h.make_profile(); },
       {"plugin", "config", "set", "ghost", "--profile", "work", "--force", "--from-file", "<creds.json>"}, 0,
       {"plugin list"}},
      {"plugin config set of a plugin the profile does not admit",
       [](Hints& h) {
         h.make_profile();
         h.ok({"plugin", "install", (h.staged_artifacts() / "psa").string()});
         h.ok({"profile", "plugins", "work", "--set", "other"});
       },
       {"plugin", "config", "set", "psa", "--profile", "work", "--force", "--from-file", "<creds.json>"}, 0,
       {"profile plugins work --set"}},
      {"unknown first word", [](Hints&) {}, {"gateway", "serve", "--help"}, 2,
       {"transport gateway serve --help", "--help"}},
      // `transport http enable` refuses a profile that `serve` would refuse,
      // and says how to make it one that serves.
      {"transport http enable, profile without a local listener",
       [](Hints& h) {
         h.make_profile();
         write_file(h.cfg() / "transport.toml", "profile = \"work\"\n");
       },
       {"transport", "http", "enable", "--confirm"}, 1, {"profile localhost work --on"}},
      {"transport http enable, profile without an identity",
       [](Hints& h) {
         h.ok({"identity", "create", "alice", "--kind", "human"});
         h.ok({"profile", "create", "work"});
         h.ok({"profile", "localhost", "work", "--on"});
         write_file(h.cfg() / "transport.toml", "profile = \"work\"\n");
       },
       {"transport", "http", "enable", "--confirm"}, 1, {"identity reassign-profile"}},
      // A person's phone left behind by an identity file removed by hand, in a
      // device registry that cannot be read at the time.
      {"identity create that cannot revoke an earlier person's phones",
       [](Hints& h) { write_file(h.cfg() / "mobile_app" / "devices.json", "[{"); },
       {"identity", "create", "alice", "--kind", "human"}, 0, {"approval devices revoke"},
       [](Hints& h) {
         write_file(h.cfg() / "mobile_app" / "devices.json",
                    R"({"devices":[{"device_id":"old-phone","profile_id":"alice","label":"Phone",)"
                    R"("public_key_spki_b64":"MFkw","enclave_backed":false,"created_at":"unix:1","identity_id":"alice"}]})");
       }},
      {"override for an action no plugin declares", [](Hints& h) { h.configured_policy(); },
       {"approval", "override", "set", "nope:nothing", "--gated", "true"}, 0, {"approval actions"}},
      {"quiet window for an action of no plugin", [](Hints& h) { h.make_profile(); },
       {"approval", "quiet", "arm", "--profile", "work", "--action", "psa_ticket_create"}, 2, {"approval actions"}},
      {"approve of an id that waits elsewhere", [](Hints&) {}, {"approve", std::string(32, 'a')}, 1,
       {"approvals"}},
      // Nothing is on PATH: the decider is named by the path of the program
      // that listed the request.
      {"approvals names this configuration directory and the program by its path",
       [](Hints& h) { h.waiting_request(); }, {"approvals"}, 0, {"approve"}, {}, true},
      // So does the latch's listing, for a record that cannot be read.
      {"hazard list names the program by its path",
       [](Hints& h) { write_file(h.cfg() / "hazard-latch" / (std::string(64, 'e') + ".json"), "{"); },
       {"approval", "hazard", "list"}, 0, {"approval hazard clear"}, {}, true},
      // A latch folder that cannot be used: its listing says so and names
      // what repairs it (nothing of it is listed as "no armed hazards").
      {"hazard list of a latch folder that is a file",
       [](Hints& h) { write_file(h.cfg() / "hazard-latch", "x\n"); }, {"approval", "hazard", "list"}, 1,
       {"approval hazard clear --all"}, {}, true},
      {"hazard list of a latch folder that is a dangling link",
       [](Hints& h) {
         fs::create_directories(h.cfg());
         fs::create_symlink(h.work / "nowhere", h.cfg() / "hazard-latch");
       },
       {"approval", "hazard", "list"}, 1, {"approval hazard clear --all"}, {}, true},
      // The paths met after a build run from its tree, with nothing on PATH.
      {"gateway reconcile names the transport's enable by the program's path",
       [](Hints& h) {
         h.make_profile();
         h.ok({"profile", "localhost", "work", "--on"});
         write_file(h.cfg() / "transport.toml", "profile = \"work\"\n");
       },
       {"transport", "gateway", "reconcile", "--confirm"}, 0, {"transport http enable --confirm"}, {}, true},
      {"doctor names the effect journal's ack by the program's path",
       [&](Hints& h) {
         ASSERT_TRUE(quillmere::host::context::effect_journal::write_pending(h.cfg() / "effect-journal", dispatch,
                                                                            std::string(64, '0'), 1));
       },
       {"doctor"}, 0, {"effect-journal ack --dispatch-id <id> --confirm"}, {}, true, {{"<id>", dispatch}}},
      // An override that loosens is refused without a prompt to confirm it:
      // what does work on this build is named.
      {"override loosen on a build without a native prompt",
       [](Hints& h) {
         h.configured_policy();
         h.ok({"plugin", "install", (kHintsDemoPlugins / "psa" / "1.0.0").string()});
       },
       {"approval", "override", "set", "psa:psa_ticket_create", "--gated", "false"}, 1, {"manage enroll-start"}},
      {"plugin action outside the profile's plugin allowlist",
       [](Hints& h) {
         h.make_profile();
         h.ok({"plugin", "install", (kHintsDemoPlugins / "psa" / "1.0.0").string()});
         h.ok({"profile", "plugins", "work", "--set", "rmm"});
       },
       {"plugin", "action", "psa", "psa_companies_list", "--profile", "work"}, 1, {"profile plugins"}, {}, true},
      {"plugin action of a disabled plugin",
       [](Hints& h) {
         h.make_profile();
         h.ok({"plugin", "install", (kHintsDemoPlugins / "psa" / "1.0.0").string()});
         h.ok({"plugin", "disable", "psa"});
       },
       {"plugin", "action", "psa", "psa_companies_list", "--profile", "work"}, 1, {"plugin enable psa"}, {}, true},
      // Identities, profiles, approval and the plugin store: each hint names
      // the program by its path and this configuration directory.
      {"serve of a profile given to an earlier identity of its id",
       [](Hints& h) {
         h.make_profile();
         h.ok({"identity", "delete", "alice", "--yes"});
         h.ok({"identity", "create", "alice", "--kind", "human"});
       },
       {"serve", "--profile", "work"}, 2, {"identity reassign-profile work --to alice"}, {}, true},
      {"profile create of a profile that binds no identity",
       [](Hints& h) { h.ok({"identity", "create", "alice", "--kind", "human"}); }, {"profile", "create", "work"}, 0,
       {"identity reassign-profile work --to <identity>"}, {}, true, {{"<identity>", "alice"}}},
      {"serve of a profile that does not exist", [](Hints&) {}, {"serve", "--profile", "work"}, 2,
       {"profile create work"}, {}, true},
      {"approval status names the override list", [](Hints& h) { h.configured_policy(); }, {"approval", "status"}, 0,
       {"approval override list"}, {}, true},
      {"approval status of a profile names its override list",
       [](Hints& h) {
         h.make_profile();
         h.configured_policy();
       },
       {"approval", "status", "--profile", "work"}, 0, {"approval override list --profile work"}, {}, true},
      // The clear it names takes the --confirm it requires.
      {"approval edit of a profile with an install-wide flag",
       [](Hints& h) {
         h.make_profile();
         h.configured_policy();
       },
       {"approval", "edit", "--profile", "work", "--off"}, 2, {"approval overlay clear --profile <id> --confirm"}, {},
       true, {{"[--field <name>]", ""}}},
      // The reap it names is confirmed (the note says what it deletes).
      {"profile delete with legacy credential items left",
       [](Hints& h) {
         h.make_profile();
         h.ok({"plugin", "install", (kHintsDemoPlugins / "psa" / "1.0.0").string()});
         ProcessOptions opts = h.options();
         opts.stdin_data = "old";
         ASSERT_EQ(run_process({"/usr/bin/secret-tool", "store", "--label", "legacy", "service",
                                "ca.quillmere.app.plugin.psa", "account", "default"},
                               opts)
                       .status,
                   0);
       },
       {"profile", "delete", "work", "--yes"}, 0, {"plugin config reap-legacy"}, {}, true},
      {"identity show of an identity that does not exist", [](Hints&) {}, {"identity", "show", "alice"}, 1,
       {"identity create alice --kind human"}, {}, true},
      {"identity delete of an agent's owner",
       [](Hints& h) {
         h.ok({"identity", "create", "alice", "--kind", "human"});
         h.ok({"identity", "create", "bot", "--kind", "agent", "--owner", "alice"});
       },
       {"identity", "delete", "alice", "--yes"}, 0, {"identity set-owner bot --owner <human>"},
       [](Hints& h) { h.ok({"identity", "create", "carol", "--kind", "human"}); }, true, {{"<human>", "carol"}}},
      {"plugin action of a plugin whose active version is gone from the store",
       [](Hints& h) {
         h.make_profile();
         h.ok({"plugin", "install", (kHintsDemoPlugins / "psa" / "1.0.0").string()});
         for (const auto& e : fs::directory_iterator(h.cfg() / "store" / "psa"))
           if (e.is_directory() && e.path().filename().string().starts_with("1.0.0")) fs::remove_all(e.path());
       },
       {"plugin", "action", "psa", "psa_companies_list", "--profile", "work"}, 1, {"plugin remove psa"}, {}, true},
      // Setup, connect, doctor, telemetry, the gateway, the tunnel's propose
      // gate, the replica notice and the command line itself: each names this
      // program by its path and this configuration directory.
      {"setup on a fresh directory, by path",
       [](Hints& h) { h.ok({"plugin", "install", (h.staged_artifacts() / "psa").string()}); },
       {"setup", "--offline", "--no-input"}, 0, {"profile create", "plugin config list", "doctor"}, {}, true},
      {"setup that cannot register its client, by path", [](Hints& h) { h.make_profile(); },
       {"setup", "--offline", "--no-input", "--client", "claude-desktop"}, 2, {"profile list", "connect <client>"}, {},
       true},
      {"connect --list, by path", [](Hints& h) { h.make_profile(); }, {"connect", "--list"}, 0,
       {"connect <client> --profile"}, {}, true},
      {"connect --snippet, by path", [](Hints& h) { h.make_profile(); }, {"connect", "--snippet", "--profile", "work"},
       0, {"connect --list"}, {}, true},
      {"connect without a profile, by path", [](Hints& h) { h.make_profile(); }, {"connect", "claude-desktop", "--yes"},
       2, {"profile list"}, {}, true},
      {"doctor of every profile with none", [](Hints&) {}, {"doctor", "--all-profiles"}, 0, {"profile create"}, {},
       true},
      {"doctor of a profile whose plugin is disabled",
       [](Hints& h) {
         h.make_profile();
         h.ok({"plugin", "install", (kHintsDemoPlugins / "psa" / "1.0.0").string()});
         h.ok({"profile", "plugins", "work", "--set", "psa"});
         h.ok({"plugin", "disable", "psa"});
       },
       {"doctor", "--profile", "work"}, 1, {"plugin enable psa"}, {}, true},
      {"doctor in demo mode", [](Hints& h) { h.ok({"demo", "enable"}); }, {"doctor"}, 0, {"demo disable"}, {}, true},
      {"doctor of a client entry that launches another binary",
       [](Hints& h) {
         h.make_profile();
         h.ok({"connect", "claude-desktop", "--profile", "work", "--yes"});
         std::string file = read_file(h.client_file());
         const std::string self = fs::canonical(quillmere::test::quillmere_bin()).string();
         for (auto at = file.find(self); at != std::string::npos; at = file.find(self))
           file.replace(at, self.size(), "/old/quillmere");
         write_file(h.client_file(), file);
       },
       {"doctor"}, 0, {"connect <client> --profile"}, {}, true},
      {"telemetry status", [](Hints&) {}, {"telemetry", "status"}, 0, {"telemetry on", "telemetry off"}, {}, true},
      {"telemetry off", [](Hints&) {}, {"telemetry", "off"}, 0, {"telemetry status", "doctor"}, {}, true},
      {"gateway serve while disabled, by path", [](Hints&) {}, {"transport", "gateway", "serve"}, 2,
       {"transport gateway enable --audience"}, {}, true},
      {"remote writes by proposal without a paired phone",
       [](Hints& h) {
         h.make_profile();
         write_file(h.cfg() / "approval.toml", "mode = \"strict\"\nprovider = \"mobile_app\"\n");
       },
       {"approval", "remote-write", "set", "--mode", "propose", "--confirm", "--profile", "work"}, 1,
       {"approval pair --profile work"}, {}, true},
      // (The serve ends at once: its input is empty.)
      {"the replica notice of a serve's first start", [](Hints& h) { h.make_profile(); }, {"serve", "--profile", "work"},
       1, {"settings set replica off", "replica status"}, {}, true},
      {"unknown first word, by path", [](Hints&) {}, {"gateway", "serve", "--help"}, 2,
       {"transport gateway serve --help", "--help"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cfg());
    write_file(client_file(), "{}\n");
    forget_stored_plugin_config();
    c.prepare(*this);
    // A credentials file for the commands that store one.
    const std::string creds = (work / "creds.json").string();
    write_file(creds, R"({"base_url":"https://psa.example"})");
    auto args = c.args;
    for (auto& a : args)
      if (a == "<creds.json>") a = creds;
    auto shown = q(args);
    ASSERT_EQ(shown.status, c.status) << shown.out << shown.err;
    const std::string text = shown.out + shown.err;
    if (c.repair) c.repair(*this);
    for (const auto& prefix : c.hinted) {
      auto fills = c.fills;
      fills.emplace_back("<creds.json>", creds);
      auto argv = hinted_command(text, prefix, fills);
      ASSERT_FALSE(argv.empty()) << "no `quillmere " << prefix << "` in:\n" << text;
      // A line that names its configuration directory runs in that one.
      std::string dir = cfg().string();
      if (argv.front().starts_with("QUILLMERE_CONFIG_DIR=")) {
        dir = argv.front().substr(std::string_view("QUILLMERE_CONFIG_DIR=").size());
        argv.erase(argv.begin());
        if (!argv.empty() && argv.front() == "quillmere") argv.erase(argv.begin());
      }
      ProcessResult r;
      if (c.by_path) {
        EXPECT_TRUE(!argv.empty() && argv.front().starts_with("/")) << joined(argv);
      }
      if (!argv.empty() && argv.front().find('/') != std::string::npos) {
        // A program named by its path runs as named, with nothing on PATH.
        ProcessOptions opts = options();
        opts.env["QUILLMERE_CONFIG_DIR"] = dir;
        r = run_process(argv, opts);
      } else {
        r = run_quillmere(argv, dir, options());
      }
      EXPECT_EQ(r.status, 0) << joined(argv) << "\n" << r.out << r.err;
    }
  }
  forget_stored_plugin_config();
}

// A configuration directory whose name the shell would split or expand: a
// hinted line pasted into a shell, with nothing on PATH, runs this program
// in that directory (not in the default one) and succeeds.
TEST_F(Hints, HintedLinesRunFromAShellInADirectoryThatNeedsQuoting) {
  const fs::path odd = work / "it's a \"dir\" $HOME ;";
  const auto in_odd = [&](const std::vector<std::string>& args) { return run_quillmere(args, odd.string(), options()); };
  // The backquoted command line of `text` that holds `words`.
  const auto line_with = [](const std::string& text, const std::string& words) {
    for (auto start = text.find('`'); start != std::string::npos; start = text.find('`', start + 1)) {
      const auto end = text.find('`', start + 1);
      if (end == std::string::npos) break;
      if (const auto line = text.substr(start + 1, end - start - 1); line.find(words) != std::string::npos)
        return line;
      start = end;
    }
    return std::string();
  };
  const auto run_in_shell = [&](const std::string& line) {
    ProcessOptions opts = options();  // no QUILLMERE_CONFIG_DIR: the line names its own
    return run_process({"/bin/sh", "-c", line}, opts);
  };
  ASSERT_EQ(in_odd({"identity", "create", "alice", "--kind", "human"}).status, 0);

  auto created = in_odd({"profile", "create", "work"});
  ASSERT_EQ(created.status, 0) << created.err;
  std::string bind = line_with(created.err, "identity reassign-profile work --to <identity>");
  ASSERT_FALSE(bind.empty()) << created.err;
  bind.replace(bind.find("<identity>"), 10, "alice");
  auto bound = run_in_shell(bind);
  EXPECT_EQ(bound.status, 0) << bind << "\n" << bound.out << bound.err;
  EXPECT_NE(read_file(odd / "profiles" / "work.toml").find("identity_id = \"alice\""), std::string::npos)
      << read_file(odd / "profiles" / "work.toml");

  auto refused = in_odd({"serve", "--profile", "other"});
  ASSERT_EQ(refused.status, 2) << refused.err;
  const std::string create = line_with(refused.err, "profile create other");
  ASSERT_FALSE(create.empty()) << refused.err;
  auto made = run_in_shell(create);
  EXPECT_EQ(made.status, 0) << create << "\n" << made.out << made.err;
  EXPECT_TRUE(fs::exists(odd / "profiles" / "other.toml"));

  write_file(odd / "approval.toml", "mode = \"strict\"\nprovider = \"cli_confirm\"\n");
  auto status = in_odd({"approval", "status", "--profile", "work"});
  ASSERT_EQ(status.status, 0) << status.err;
  const std::string list = line_with(status.out, "approval override list --profile work");
  ASSERT_FALSE(list.empty()) << status.out;
  auto listed = run_in_shell(list);
  EXPECT_EQ(listed.status, 0) << list << "\n" << listed.out << listed.err;

  // Nothing ran in the default directory, nor in a directory the shell made
  // up from the odd name's pieces.
  EXPECT_FALSE(fs::exists(work / "home" / ".config" / "quillmere" / "profiles"));
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(work.path())) entries.push_back(e.path().filename().string());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"client.json", "home", "it's a \"dir\" $HOME ;", "nobin", "tmp"}));
}

// A printed command line works as printed: through the shell, from another
// working directory, with nothing on PATH and no QUILLMERE_CONFIG_DIR of its
// own, for a configuration directory whose name holds spaces and quotes or was
// given relative, and for the program run through a link or a relative path.
TEST_F(Hints, PrintedLinesWorkFromAnywhere) {
  const fs::path bin = fs::canonical(quillmere::test::quillmere_bin());
  const fs::path links = work / "links";
  fs::create_directories(links);
  fs::create_symlink(bin, links / "quillmere");
  fs::create_directory_symlink(bin.parent_path(), links / "bin");
  // A copy at a path the shell must be told how to read.
  const fs::path odd_bin = work / "bin dir's" / "quillmere";
  fs::create_directories(odd_bin.parent_path());
  fs::copy_file(bin, odd_bin);
  fs::permissions(odd_bin, fs::perms::owner_all);
  // The backquoted line of `text` that runs `words`, `<id>` filled in.
  const auto line_of = [](const std::string& text, const std::string& words) {
    for (auto at = text.find('`'); at != std::string::npos; at = text.find('`', at + 1)) {
      const auto end = text.find('`', at + 1);
      if (end == std::string::npos) break;
      std::string line = text.substr(at + 1, end - at - 1);
      if (line.find(" " + words) != std::string::npos && line.starts_with("QUILLMERE_CONFIG_DIR=")) {
        for (auto p = line.find("<id>"); p != std::string::npos; p = line.find("<id>")) line.replace(p, 4, "work");
        return line;
      }
      at = end;
    }
    return std::string();
  };
  struct Case {
    std::string name;
    std::string cwd;          // where the program is started from
    std::string program;      // as it is started
    std::string config;       // QUILLMERE_CONFIG_DIR as given
    fs::path config_dir;      // the directory it names
    fs::path named = {};      // the program the line names, when not the built one
  };
  const std::string odd = "it's a \"dir\" $HOME";
  const std::vector<Case> cases = {
      {"a directory named with spaces and quotes", "/", bin.string(), (work / odd).string(), work / odd},
      {"a relative directory", work.path().string(), bin.string(), "rel cfg", work / "rel cfg"},
      {"the program through a link", "/", (links / "quillmere").string(), (work / "linked").string(), work / "linked"},
      {"the program by a relative path", links.string(), "./bin/quillmere", (work / "relative").string(),
       work / "relative"},
      {"the program at a path with a space and a quote", "/", odd_bin.string(), (work / "odd bin").string(),
       work / "odd bin", odd_bin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions opts = options();
    opts.env["QUILLMERE_CONFIG_DIR"] = c.config;
    auto shown = run_process({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" doctor --all-profiles", c.cwd, c.program},
                             opts);
    ASSERT_EQ(shown.status, 0) << shown.out << shown.err;
    const std::string line = line_of(shown.out, "profile create");
    ASSERT_FALSE(line.empty()) << shown.out;
    // The program by its resolved path, never the link or the relative one.
    const std::string named = c.named.empty() ? bin.string() : "'" + work.path().string() + "/bin dir'\\''s/quillmere'";
    EXPECT_NE(line.find(" " + named + " profile create work"), std::string::npos) << line;
    ProcessOptions bare = options();
    auto ran = run_process({"/bin/sh", "-c", "cd / && " + line}, bare);
    EXPECT_EQ(ran.status, 0) << line << "\n" << ran.out << ran.err;
    EXPECT_TRUE(fs::exists(c.config_dir / "profiles" / "work.toml")) << line;
  }
}

// A server whose program file was replaced while it runs (a rebuild, an
// upgrade) names the program by the path that holds it now, never by the
// system's "<path> (deleted)": the playground page it serves says so.
TEST_F(Hints, AServerWhoseProgramWasReplacedNamesThePathThatRunsNow) {
  const fs::path bin = work / "bin" / "quillmere";
  fs::create_directories(bin.parent_path());
  fs::copy_file(quillmere::test::quillmere_bin(), bin);
  fs::permissions(bin, fs::perms::owner_all);
  make_profile();
  ok({"profile", "localhost", "work", "--on"});
  write_file(cfg() / "transport.toml", "profile = \"work\"\n");
  const std::string port = std::to_string(quillmere::test::free_loopback_port());
  ok({"transport", "http", "enable", "--confirm", "--port", port});

  ProcessOptions opts = options();
  opts.env["QUILLMERE_CONFIG_DIR"] = cfg().string();
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : opts.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = bin.string(), transport = "transport", http = "http", serve = "serve";
  std::vector<char*> argv = {program.data(), transport.data(), http.data(), serve.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string log = (work / "serve.log").string();
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{pid};
  const auto page = [&] {
    return run_process({"/usr/bin/curl", "-s", "--max-time", "10", "http://127.0.0.1:" + port + "/playground/"},
                       options())
        .out;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (page().find("<code>") == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string token_line = "<code>QUILLMERE_CONFIG_DIR=" + cfg().string() + " " + bin.string() +
                                 " transport http token show --reveal</code>";
  EXPECT_NE(page().find(token_line), std::string::npos) << page() << read_file(log);

  // Replaced as a build or an installer does: a new file renamed over it.
  fs::copy_file(quillmere::test::quillmere_bin(), work / "bin" / "next");
  fs::rename(work / "bin" / "next", bin);
  ASSERT_TRUE(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string().ends_with(" (deleted)"));
  const std::string now = page();
  EXPECT_NE(now.find(token_line), std::string::npos) << now;
  EXPECT_EQ(now.find("(deleted)"), std::string::npos) << now;
}

// The HTTP transport with no profile bound: `enable` leaves the transport
// disabled, and the hint (a line for transport.toml) makes enable, token show
// and the start hint work.
TEST_F(Hints, TransportWithoutAProfileSaysWhichLineToAdd) {
  make_profile();
  for (const auto& args : std::vector<std::vector<std::string>>{{"transport", "http", "enable", "--confirm"},
                                                                 {"transport", "http", "token", "show", "--reveal"}}) {
    auto r = q(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("add the line `profile = \"<id>\"` to " + (cfg() / "transport.toml").string()),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("set-default"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(cfg() / "transport.toml")) << read_file(cfg() / "transport.toml");

  write_file(cfg() / "transport.toml", "profile = \"work\"\n");
  ok({"profile", "localhost", "work", "--on"});
  auto enabled = q({"transport", "http", "enable", "--confirm"});
  ASSERT_EQ(enabled.status, 0) << enabled.out << enabled.err;
  ok({"transport", "http", "token", "show", "--reveal"});
  EXPECT_NE(read_file(cfg() / "transport.toml").find("enabled = true"), std::string::npos);
}

// The examples of the README and of the help texts, run as written.
TEST_F(Hints, DocumentedExamplesRunAsWritten) {
  make_profile();
  // README: turning remote writes off on an installation with no policy.
  const std::string readme = read_file(fs::path(QUILLMERE_SOURCE_DIR) / "README.md");
  const auto remote_write = hinted_command(readme, "approval remote-write set --mode off");
  ASSERT_FALSE(remote_write.empty());
  auto r = q(remote_write);
  EXPECT_EQ(r.status, 0) << joined(remote_write) << "\n" << r.out << r.err;
  EXPECT_FALSE(fs::exists(cfg() / "approval.toml"));

  // `connect --help`: registering with the output redirected to a file.
  auto help = q({"connect", "--help"});
  const auto redirected = hinted_command(help.out, "connect <client>");
  ASSERT_FALSE(redirected.empty()) << help.out;
  ASSERT_GE(redirected.size(), 2u);
  ASSERT_EQ(redirected[redirected.size() - 2], ">");
  const fs::path log = work / "log.txt";
  std::vector<std::string> argv(redirected.begin(), redirected.end() - 2);
  ProcessOptions opts = options();
  opts.env["QUILLMERE_CONFIG_DIR"] = cfg().string();
  std::string script = "exec \"$0\"";
  for (std::size_t i = 0; i < argv.size(); ++i) script += " \"$" + std::to_string(i + 1) + "\"";
  script += " > '" + log.string() + "'";
  std::vector<std::string> sh = {"/bin/sh", "-c", script, quillmere::test::quillmere_bin()};
  sh.insert(sh.end(), argv.begin(), argv.end());
  auto connected = run_process(sh, opts);
  EXPECT_EQ(connected.status, 0) << connected.err;
  EXPECT_NE(read_file(log).find("quillmere-work"), std::string::npos) << read_file(log);
  EXPECT_NE(read_file(client_file()).find("\"work\""), std::string::npos) << read_file(client_file());

  // `setup --help`: the staged layout that `--artifacts` describes installs.
  auto setup_help = q({"setup", "--help"});
  EXPECT_NE(setup_help.out.find("<ARTIFACTS>/psa/manifest.json"), std::string::npos) << setup_help.out;
  const fs::path art = staged_artifacts();
  auto installed = q({"setup", "--offline", "--no-input", "--artifacts", art.string(), "--select", "psa"});
  EXPECT_EQ(installed.status, 0) << installed.out << installed.err;
  EXPECT_TRUE(fs::exists(cfg() / "store" / "psa")) << installed.out;
  // The catalog step's hint, `setup --offline --artifacts <dir>` as written,
  // installs what is staged there.
  fs::remove_all(cfg() / "store");
  auto hinted = q({"setup", "--offline", "--no-input", "--artifacts", art.string()});
  EXPECT_EQ(hinted.status, 0) << hinted.out << hinted.err;
  EXPECT_TRUE(fs::exists(cfg() / "store" / "psa")) << hinted.out;

  // The root help offers only profile verbs that work.
  auto root = q({"--help"});
  EXPECT_EQ(root.out.find("set-default"), std::string::npos) << root.out;
}

// A walk that ends with status 2 names the step and what to run next.
TEST_F(Hints, FailedSetupStepIsNamed) {
  const fs::path art = staged_artifacts();
  auto r = q({"setup", "--offline", "--no-input", "--artifacts", art.string(), "--select", "ghost"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("Setup did not finish step 4 (Install): no staged artifact directory found for this id"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("re-run to retry the rest"), std::string::npos) << r.err;

  auto step = q({"setup", "--step", "4", "--offline", "--artifacts", art.string(), "--select", "ghost"});
  EXPECT_EQ(step.status, 1) << step.out;
  EXPECT_NE(step.out.find("\"next\":"), std::string::npos) << step.out;
}

// A rating client that is not installed is named, with what to do instead.
TEST_F(Hints, MissingRatingClientIsNamed) {
  auto r = q({"approval", "rate", "--plugin", "psa", "--action", "ticket_create"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("`claude` was not found on PATH"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--client claude|grok|codex"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("os error"), std::string::npos) << r.err;
}

}  // namespace

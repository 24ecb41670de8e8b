// Every hint a command prints and every documented example is a command line
// that works as written: each case puts a configuration directory in the
// situation that prints a hint, takes the command line out of the text (its
// placeholders filled in), runs it and checks that it succeeds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "tests/support/keyring_lock.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/process.hpp"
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
std::vector<std::string> hinted_command(const std::string& text, const std::string& prefix) {
  auto at = text.find("`quillmere " + prefix);
  if (at == std::string::npos) at = text.find("`" + prefix);
  if (at == std::string::npos) return {};
  const auto end = text.find('`', at + 1);
  if (end == std::string::npos) return {};
  std::string line = text.substr(at + 1, end - at - 1);
  const std::vector<std::pair<std::string, std::string>> fills = {
      {"<id>", "work"}, {"<profile>", "work"}, {"<client>", "claude-desktop"}, {"<plugin>", "psa"},
      {"<audience>", "https://mcp.example.test"}};
  for (const auto& [from, to] : fills)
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
  // A runnable profile `work` bound to a human identity.
  void make_profile() {
    ok({"identity", "create", "alice", "--kind", "human"});
    ok({"profile", "create", "work"});
    ok({"identity", "reassign-profile", "--to", "alice", "work"});
  }
  // The demo `psa` plugin staged as `setup --artifacts` expects it.
  fs::path staged_artifacts() {
    const fs::path art = work / "artifacts";
    fs::create_directories(art);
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
  };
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
      {"unknown first word", [](Hints&) {}, {"gateway", "serve", "--help"}, 2,
       {"transport gateway serve --help", "--help"}},
      {"plugin action outside the profile's plugin allowlist",
       [](Hints& h) {
         h.make_profile();
         h.ok({"plugin", "install", (kHintsDemoPlugins / "psa" / "1.0.0").string()});
         h.ok({"profile", "plugins", "work", "--set", "rmm"});
       },
       {"plugin", "action", "psa", "psa_companies_list", "--profile", "work"}, 1, {"profile plugins"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cfg());
    write_file(client_file(), "{}\n");
    c.prepare(*this);
    auto shown = q(c.args);
    ASSERT_EQ(shown.status, c.status) << shown.out << shown.err;
    const std::string text = shown.out + shown.err;
    for (const auto& prefix : c.hinted) {
      const auto argv = hinted_command(text, prefix);
      ASSERT_FALSE(argv.empty()) << "no `quillmere " << prefix << "` in:\n" << text;
      auto r = q(argv);
      EXPECT_EQ(r.status, 0) << joined(argv) << "\n" << r.out << r.err;
    }
  }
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

// The plain-text `quillmere setup` walk as a whole process on a
// pseudo-terminal (answers typed once their prompt is on the screen), in
// English and French, and with a pipe on standard input. Credential entry
// runs against the throw-away keyring of scripts/with-keyring.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "host/artifact_key.hpp"
#include "host/secrets/keychain.hpp"
#include "host/plugins/store/store.hpp"
#include "tests/host/secrets/secrets_fixture.hpp"
#include "tests/support/keyring_lock.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/local_registry.hpp"
#include "tests/support/plugin_package.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace quillmere::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Source of the staged `psa` artifact; stage_psa copies its `1.0.0` directory.
const fs::path kSetupWalkDemoPlugins = DEMO_PLUGIN_DIR;

// True when every piece appears in `text`, each after the one before.
::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& pieces) {
  // Where the next search starts. With the text "a b a", the pieces "b", "a" pass: "b" is found at
  // 2, the search goes on from 3 and finds "a" at 4. The pieces "b", "b" fail. Any text may stand
  // between two pieces, so output that must be adjacent has to be in one piece.
  std::size_t at = 0;
  for (const auto& p : pieces) {
    const auto found = text.find(p, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "missing (in order) " << ::testing::PrintToString(p) << " in:\n" << text;
    // Moves past the whole piece, so that two pieces cannot match overlapping text.
    at = found + p.size();
  }
  return ::testing::AssertionSuccess();
}

// A configuration directory with a default profile bound to a ready identity.
void default_profile(const fs::path& cfg, const std::string& profile, const std::string& extra_settings = "") {
  write_file(cfg / "identities" / "op.toml",
             "kind = \"human\"\ndisplay_name = \"Operator\"\n[person]\nprimary_email = \"op@example.com\"\n");
  write_file(cfg / "profiles" / (profile + ".toml"), "kind = \"instance\"\nidentity_id = \"op\"\n");
  // Extra settings are appended after the default profile as further top-level keys. Calling this
  // again replaces the file, which lets a test change the locale between runs.
  write_file(cfg / "settings.toml", "default_profile = \"" + profile + "\"\n" + extra_settings);
}

// Base for the walks that do not enter credentials. The lock is the first member, so it is taken
// before the directories are made and released after they are removed.
class SetupWalk : public ::testing::Test {
 protected:
  // The wizard reads and stores credentials on the run's shared keyring.
  quillmere::test::KeyringLock keyring_lock;
  TempDir cfg;
  TempDir work;

  // The default profile gives the client registration something to register. `home` and `nobin`
  // are created but left empty; `walk` uses them as HOME and PATH.
  void SetUp() override {
    default_profile(cfg.path(), "work");
    fs::create_directories(work / "home");
    fs::create_directories(work / "nobin");
    fs::create_directories(work / "tmp");
  }
  // Gives the path without creating the file, so a test can take its existence as proof that the
  // wizard wrote it.
  fs::path hints() const { return work / "CLAUDE.md"; }
  fs::path stage_psa() {
    const fs::path art = work / "artifacts";
    fs::create_directories(art);
    fs::copy(kSetupWalkDemoPlugins / "psa" / "1.0.0", art / "psa", fs::copy_options::recursive);
    return art;
  }
  // The walk on a terminal. PATH holds nothing, so no client is detected by
  // its program; HOME is empty, so none by its files. Run under
// scripts/with-keyring: the posture step reads the keychain.
  ProcessResult walk(std::vector<std::string> args, const Dialogue& dialogue, std::map<std::string, std::string> env = {},
                     bool terminal = true) {
    // The hints path is added to each walk, so that a yes to the file question writes into the
    // test's directory and not to a default place.
    args.insert(args.begin(), "setup");
    args.insert(args.end(), {"--hints-path", hints().string()});
    ProcessOptions opts;
    opts.env = std::move(env);
    // HOME and PATH are filled in only where the test has not given its own.
    if (!opts.env.count("HOME")) opts.env["HOME"] = (work / "home").string();
    if (!opts.env.count("PATH")) opts.env["PATH"] = (work / "nobin").string();
    // A temporary directory of the run's own: the binary under test may
    // itself live under /tmp, where registering a client refuses it.
    if (!opts.env.count("TMPDIR")) opts.env["TMPDIR"] = (work / "tmp").string();
    // The credential posture of installed plugins is read from the keychain.
    if (const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS")) opts.env["DBUS_SESSION_BUS_ADDRESS"] = bus;
    opts.pty = terminal;
    // Without a terminal, standard input is empty and ends at once, so no question could get an
    // answer.
    if (!terminal) opts.stdin_data = "";
    return run_quillmere(args, cfg.path().string(), opts, dialogue);
  }
};

// Offline, each staged artifact is offered as the registry's plugins are
// online: declined, nothing is installed; taken (the default), it is.
TEST_F(SetupWalk, OfflineOffersEachStagedArtifact) {
  const fs::path art = stage_psa();
  // Each pair is the end of a prompt and the answer typed to it. No credential question is listed
  // because nothing gets installed in this walk.
  auto r = walk({"--artifacts", art.string()},
                {{"(Abort to leave the wizard now)", "2\n"},
                 {"Install psa? [Y/n]", "n\n"},
                 {"step)? [y/N]", "yes\n"},  // spelt out: no
                 {"Write this file? [y/N]", "\n"}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Long pieces pin adjacent lines; the breaks between them leave room for prompts and paths. In
  // the summary a lone `-` stands for an empty list.
  EXPECT_TRUE(in_order(r.out, {"Quillmere setup\n\nHow does this machine reach the plugin registry?\n"
                               "  1) Online — install from the registry over the network\n"
                               "  2) Offline — install from a signed artifact set staged on this machine\n"
                               "No network call is made before you choose.\n",
                               "→ Offline — install from a signed artifact set staged on this machine\n"
                               "Offline is a fully supported path, not a fallback.\n"
                               "Select plugins and skills\n  - psa\n",
                               "Install psa? [Y/n]\n",
                               "Install\nVendor configuration\n"
                               "Approval\nWRITE and INTENSE actions are gated and require your confirmation by "
                               "default.\nREAD actions never require confirmation.\nActive policy and provider: ? / ?\n",
                               "Declining leaves everything gated — nothing is changed.\n"
                               "This wizard never writes an approval policy as a side effect.\n"
                               "Client integration hints\n",
                               "This would write to: " + hints().string() + "\n",
                               "No file is written unless you say yes.\nRegister with an MCP client\nSummary\n"
                               "Installed:\n  -\nRegistered:\n  -\nSkipped:\n  - Approval\n  - Client integration "
                               "hints\nRun `" + quillmere::test::quillmere_line(cfg.path().string(), "doctor") +
                                   "` any time for a full health check.\n"}));
  // The install heading is printed even with nothing chosen, so it is this progress line that
  // shows whether an install began.
  EXPECT_EQ(r.out.find("Installing…"), std::string::npos);
  EXPECT_FALSE(fs::exists(cfg / "store" / "psa"));
  EXPECT_FALSE(fs::exists(hints()));

  // The same directories again. A bare line feed takes the default, which is the capital letter in
  // the brackets: yes for the install, no for the rest. Installing `psa` also brings up the
  // credential question that the first walk did not have.
  auto taken = walk({"--artifacts", art.string()},
                    {{"(Abort to leave the wizard now)", "2\n"},
                     {"Install psa? [Y/n]", "\n"},
                     {"(psa, profile work) [y/N]", "\n"},
                     {"step)? [y/N]", "\n"},
                     {"Write this file? [y/N]", "\n"}});
  EXPECT_EQ(taken.status, 0) << taken.out << taken.err;
  EXPECT_NE(taken.out.find("Installing…"), std::string::npos) << taken.out;
  EXPECT_TRUE(fs::exists(cfg / "store" / "psa")) << taken.out;
}

TEST_F(SetupWalk, AbortAnswersInBothLanguages) {
  struct Case {
    std::vector<std::string> args;
    // Goes into `settings.toml`; empty when the language comes from the option or falls back to
    // English.
    std::string locale;
    std::string answer;
    // Both the word shown in the prompt and the last line expected after leaving.
    std::string abort_word;
  };
  // The first case has the option in capitals, the second takes French from the settings. In the
  // third, `fr-CA` on the command line beats the `fr` in the settings yet gives English. The
  // answers also cover letter case and surrounding spaces.
  const std::vector<Case> cases = {
      {{"--lang", "FR"}, "", "Q", "Annuler"},
      {{}, "locale = \"fr\"\n", " quit ", "Annuler"},
      {{"--lang", "fr-CA"}, "locale = \"fr\"\n", "ABORT", "Abort"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Written anew for each case; otherwise the French locale of one case would carry over to the
    // next.
    default_profile(cfg.path(), "work", c.locale);
    auto r = walk(c.args, {{"(" + c.abort_word + " to leave the wizard now)", c.answer + "\n"}});
    EXPECT_EQ(r.status, 1) << r.out;
    // The terminal echoes the answer as typed, and the abort word must be the very last line:
    // nothing more is asked or summed up.
    EXPECT_TRUE(r.out.ends_with(c.answer + "\n" + c.abort_word + "\n")) << r.out;
    // Taken from the expected word and not from the arguments, since `fr-CA` contains "fr" but
    // runs in English.
    const bool fr = c.abort_word == "Annuler";
    EXPECT_EQ(r.out.starts_with(fr ? "Configuration de Quillmere\n" : "Quillmere setup\n"), true) << r.out;
  }
}

TEST_F(SetupWalk, OnlineChoicesInFrench) {
  LocalRegistry registry;
  registry.publish({});
  // A second plugin, so that one can be declined and the other taken in the same walk.
  RegistryBuild beta;
  beta.spec.id = "beta";
  beta.spec.tools = R"([{"name":"beta_ping","risk_class":"READ","test_status":"passed"}])";
  registry.publish(beta);
  // "NO" declines acme in spite of its capitals, and the empty answer takes beta. The credential
  // question then comes for beta alone, because acme was not installed.
  auto r = walk({"--lang", "fr"},
                {{"(Annuler to leave the wizard now)", "Offline\n"},  // not the word "offline": online
                 {"Installer acme? [Y/n]", "NO\n"},
                 {"Installer beta? [Y/n]", "\n"},
                 {"(beta, profil work) [y/N]", "n\n"},
                 {"approval configure »)? [y/N]", "\n"},
                 {"Écrire ce fichier? [y/N]", "y\n"}},
                {{"QUILLMERE_REGISTRY_BASE", registry.base_url()}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The refused credential question shows up as a skipped item with the plugin's id. The hints do
  // not, because that file was written.
  EXPECT_TRUE(in_order(r.out, {"→ En ligne — installer depuis le registre par le réseau\nSélection des plugiciels et "
                               "compétences\n  - acme\n  - beta\nLes versions rappelées ne sont jamais proposées.\n",
                               "Installation\nInstallation en cours…\n  beta: installé\n",
                               "Passé — lancez `" + quillmere::test::quillmere_line(cfg.path().string(), "doctor") +
                                   "` plus tard pour voir ce qu'il reste à configurer.\n",
                               "Fichier écrit.\n", "Sommaire\nInstallé :\n  - beta 1.0.0\nInscrit :\n  -\nPassé :\n"
                               "  - Configuration des fournisseurs (beta)\n  - Approbation\nLancez"}));
  EXPECT_FALSE(fs::exists(cfg / "store" / "acme"));
  EXPECT_NE(read_file(hints()).find("<!-- quillmere:quick-start"), std::string::npos);
}

TEST_F(SetupWalk, MissingStagedIdsAndTwoDeclinedCredentials) {
  const fs::path art = stage_psa();
  // `--offline` and `--select` answer the mode and install questions beforehand, so the dialogue
  // starts at the credentials. `ghost` is asked about too, although its install failed.
  auto r = walk({"--offline", "--artifacts", art.string(), "--select", "ghost", "--select", "psa"},
                {{"(ghost, profile work) [y/N]", "n\n"},
                 {"(psa, profile work) [y/N]", "\n"},
                 {"step)? [y/N]", "\n"},
                 {"Write this file? [y/N]", "\n"}});
  // One failed item makes the whole walk end with 2, even though it runs through to the summary
  // and `psa` stays installed.
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_TRUE(in_order(r.out, {"Install\nInstalling…\n  ghost: failed\n    no staged artifact directory found for this "
                               "id\n  psa: installed\nVerified items stayed installed; re-run to retry the rest.\n",
                               "Skipped:\n  - Vendor configuration (ghost)\n  - Vendor configuration (psa)\n"
                               "  - Approval\n  - Client integration hints\n"}));
  // A separate check, so it searches from the start of the output again.
  EXPECT_TRUE(in_order(r.out, {"Installed:\n  - psa 1.0.0\n"}));
}

TEST_F(SetupWalk, GivenClientIsRegisteredWithoutAsking) {
  const fs::path client_file = work / "claude.json";
  write_file(client_file, "{}\n");
  // No plugin is staged or selected, which leaves just the approval and hint questions. The
  // environment variable sends the registration to the file above.
  auto r = walk({"--offline", "--client", "claude-desktop"},
                {{"step)? [y/N]", "\n"}, {"Write this file? [y/N]", "\n"}},
                {{"QUILLMERE_CONNECT_CONFIG_PATH", client_file.string()}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(in_order(r.out, {"Register with an MCP client\nRegistered.\n", "Registered:\n  - claude-desktop\n"}));
  // `--client` counts as the consent, so the question must not be printed at all.
  EXPECT_EQ(r.out.find("Register Quillmere with this client?"), std::string::npos);
  EXPECT_NE(read_file(client_file).find("\"work\""), std::string::npos);
}

TEST_F(SetupWalk, OnlyDetectedClientsAreOffered) {
  // This file under the walk's HOME is what gets Cursor detected; PATH still offers no client
  // program.
  write_file(work / "home" / ".cursor" / "mcp.json", "{}\n");
  auto r = walk({"--offline"}, {{"step)? [y/N]", "\n"},
                                {"Write this file? [y/N]", "\n"},
                                {"Register Quillmere with this client? cursor [y/N]", "y\n"}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(in_order(r.out, {"Detected clients:\n  - Cursor (cursor)\nRegister Quillmere with this client? cursor "
                               "[y/N]",
                               "Registered.\n", "Registered:\n  - cursor\n"}));
  // A client that was not detected must not appear in the list.
  EXPECT_EQ(r.out.find("(claude-desktop)"), std::string::npos) << r.out;
  EXPECT_NE(read_file(work / "home" / ".cursor" / "mcp.json").find("\"work\""), std::string::npos);
}

TEST_F(SetupWalk, WithoutATerminalTheDefaultsApply) {
  LocalRegistry registry;
  registry.publish({});
  // The last argument turns the terminal off. The dialogue is empty, and `--write-hint` gives the
  // consent that a yes would give otherwise.
  auto r = walk({"--write-hint", hints().string()}, {}, {{"QUILLMERE_REGISTRY_BASE", registry.base_url()}}, false);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("[y/N]"), std::string::npos);
  EXPECT_EQ(r.out.find("[Y/n]"), std::string::npos);
  // The defaults differ by question: the plugin is installed, while approval is skipped. "Run"
  // directly after "Approval" shows that nothing else was skipped; the hints are missing there
  // because the option had them written.
  EXPECT_TRUE(in_order(r.out, {"→ Online", "  acme: installed\n", "File written.\n",
                               "Installed:\n  - acme 1.0.0\nRegistered:\n  -\nSkipped:\n  - Approval\nRun"}));
  EXPECT_TRUE(fs::exists(hints()));
}

// Credential entry stores into the default profile in the real keychain, and
// its questions are on the screen before their answers. Saying yes to every
// question leaves nothing skipped (approval configure plants the install-wide
// sentinel, hence the shared keyring's test lock held by the fixture).
class SetupWalkKeyring : public RealKeyringTest {};

TEST_F(SetupWalkKeyring, YesStoresACredentialForTheDefaultProfile) {
  const std::string profile = "setupwalk";
  // The keyring outlives a single test, so entries left by an earlier run are cleared first and
  // could not pass for ones stored by this walk. Each service is also given to forget_later.
  for (const std::string& s : {"ca.quillmere.app.plugin-config.profile." + profile,
                               "ca.quillmere.app.plugin.acme.profile." + profile,
                               std::string("ca.quillmere.app.approval-sentinel"),
                               std::string(host::secrets::keychain::kInstallSecretsService),
                               std::string(host::secrets::keychain::kInstallSecretsSessionKeyService)}) {
    secret_tool({"clear", "service", s, "account", "default"});
    forget_later(s);
  }
  default_profile(config_dir(), profile);
  // A policy to confirm: the walk's yes runs `approval configure`.
  write_file(config_dir() / "approval.toml", "mode = \"strict\"\nprovider = \"cli_confirm\"\n");
  TempDir work;
  PackageSpec spec;
  // Both fields are required, so the wizard asks for both. Only `api_key` is marked secret, which
  // decides whether its answer may be seen on the screen.
  spec.config_schema = R"({"required":["base_url","api_key"],"properties":{
      "base_url":{"description":"Vendor endpoint"},
      "api_key":{"secret":true,"description":"API key"}}})";
  write_package(work / "artifacts" / "acme", spec);
  fs::create_directories(work / "home");

  // Set up by hand because this fixture does not derive from SetupWalk. The empty home directory
  // doubles as PATH, so no client is detected and no registration question comes up.
  ProcessOptions opts;
  opts.pty = true;
  opts.env["HOME"] = (work / "home").string();
  opts.env["PATH"] = (work / "home").string();
  if (const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS")) opts.env["DBUS_SESSION_BUS_ADDRESS"] = bus;
  // These prompts carry `\r\n` because a terminal turns each line feed of the output into that
  // pair. Waiting for the `> ` as well keeps the answer from being typed while only the
  // description is on the screen.
  const Dialogue dialogue = {
      {"(acme, profile setupwalk) [y/N]", "y\n"},
      {"Vendor endpoint\r\n> ", "https://walk-vendor\n"},
      {"API key\r\n> ", "walk-secret\n"},
      {"step)? [y/N]", "y\n"},
      {"Write this file? [y/N]", "y\n"},
  };
  auto r = run_quillmere({"setup", "--offline", "--artifacts", (work / "artifacts").string(), "--select", "acme",
                          "--hints-path", (work / "CLAUDE.md").string()},
                         config_dir().string(), opts, dialogue);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The vendor address is echoed and so appears here. The policy line shows the values of
  // `approval.toml`, and a lone `-` under "Skipped" means that every question was taken.
  EXPECT_TRUE(in_order(r.out, {"(acme, profile setupwalk) [y/N]", "Vendor endpoint", "https://walk-vendor", "API key",
                               "Active policy and provider: strict / cli_confirm\n", "File written.\n",
                               "Installed:\n  - acme 1.0.0\n",
                               "Skipped:\n  -\nRun `" + quillmere::test::quillmere_line(config_dir().string(), "doctor")}));
  EXPECT_TRUE(fs::exists(config_dir() / ".approval-configured"));
  // The output holds what the terminal echoed, so the secret would be in it if echo had stayed on
  // while it was typed.
  EXPECT_EQ(r.out.find("walk-secret"), std::string::npos) << "a secret answer was shown";
  EXPECT_EQ(r.out.find("Vendor configuration (acme)"), std::string::npos);

  ProcessOptions get_opts;
  // The same environment, so this second process reaches the same keyring as the walk.
  get_opts.env = opts.env;
  get_opts.pty = false;
  // Reads the settings back through another command, which shows that they were stored under the
  // profile and did not just live in the wizard's process. The checks below look for the field
  // names, not the values.
  auto get = run_quillmere({"plugin", "config", "get", "acme", "--profile", profile}, config_dir().string(), get_opts);
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_NE(get.out.find("api_key"), std::string::npos) << get.out;
  EXPECT_NE(get.out.find("base_url"), std::string::npos) << get.out;
}

}  // namespace
}  // namespace quillmere::test

// `quillmere doctor --profile <id>` and `--all-profiles` through the built
// binary, on an install made with the public commands: signed test plugins,
// profiles bound to an identity, credentials stored with `plugin config set`
// and with secret-tool in the throw-away keyring of scripts/with-keyring.
// Every JSON line is read back by Python's json module, which also checks
// that members are in ascending order at every level.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "host/secrets/install_secrets.hpp"
#include "host/secrets/keychain.hpp"
#include "tests/host/secrets/secrets_fixture.hpp"
#include "tests/support/hint_text.hpp"
#include "tests/support/plugin_package.hpp"
#include "tests/support/json_check.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace quillmere::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace kc = host::secrets::keychain;

json::value python_json(const std::string& line) { return quillmere::test::python_sorted_json(line); }

// Stored credential values: none may appear in any output.
const std::vector<std::string> kSecrets = {"doctor-secret-acme-7f3a", "doctor-secret-beta-91c2"};

// Both this text and kConfigTest end with their own newline, so the expected blocks below are
// built by plain concatenation, with an extra "\n" only where the report has an empty line.
const std::string kPostureOnly = "Posture only — zero vendor I/O, zero plugin spawns.\n";
const std::string kConfigTest =
    "Config-test staleness: no record — `plugin config test <id>` has not been run yet, or this host does not persist "
    "test results.\n";

// Fixture for tests that run the built binary against a real keyring. SetUp clears the keyring
// items that are shared by the whole install, a test then calls build_install() for the common set
// of plugins and profiles, and doctor() gathers what is printed until TearDown searches it.
class DoctorProfileView : public RealKeyringTest {
 protected:
  TempDir pkgs;
  std::string outputs;  // everything the doctor printed, searched for secrets at the end

  void SetUp() override {
    RealKeyringTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // asked for here. Without this check the keyring commands below would run although the base
    // setup did not complete.
    if (IsSkipped() || HasFatalFailure()) return;
    // The consolidated configuration is install-wide: start from none.
    // So is the approval sentinel, one per user.
    for (const std::string& s : {std::string(kc::kInstallSecretsService),
                                 std::string(kc::kInstallSecretsSessionKeyService),
                                 std::string(kc::kApprovalSentinelService)}) {
      // The exit status is ignored on purpose of the loop: an item that was not there to clear is
      // as good a start as one that was removed.
      secret_tool({"clear", "service", s, "account", "default"});
      forget_later(s);
    }
  }

  void TearDown() override {
    // TearDown also runs after a failed assertion, so output gathered before an early return is
    // still searched. A failure prints the position of the match, not the output itself. Only what
    // went through doctor() is covered; the setup commands run by ok() are not collected.
    for (const auto& s : kSecrets) {
      EXPECT_EQ(outputs.find(s), std::string::npos) << "a stored value was shown";
    }
    RealKeyringTest::TearDown();
  }

  fs::path cfg() const { return config_dir() / "cfg"; }

  // Runs the binary on this test's configuration directory. With with_bus the session bus address
  // of the test process is handed on; without it the command gets an address that cannot be
  // connected to, which is how the tests make the keyring unreachable.
  ProcessResult quillmere(const std::vector<std::string>& args, bool with_bus = true) {
    ProcessOptions opts;
    if (with_bus) {
      // getenv returns null for an unset variable, and a std::string must not be assigned from
      // null, hence the test before the copy.
      if (const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS")) opts.env["DBUS_SESSION_BUS_ADDRESS"] = bus;
    } else {
      // The address is well formed but names a socket that does not exist, so connecting fails.
      // Leaving the variable unset would be a weaker setup, as a client may then look for a bus by
      // other means. The word "nonexistent" in the path is searched for later in the doctor's
      // output.
      opts.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/quillmere-bus";
    }
    return run_quillmere(args, cfg().string(), opts);
  }
  // Runs a setup command that must succeed. The ASSERT returns from this helper only, so a caller
  // carries on after a failure; that is why tests check HasFatalFailure() after build_install().
  // The failure message reads args[0] and args[1], so pass at least two words.
  void ok(const std::vector<std::string>& args) {
    auto r = quillmere(args);
    ASSERT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.err << r.out;
  }
  // Takes the arguments by value because "doctor" is inserted in front of them. The status is
  // checked with EXPECT, so the result is returned and its output recorded even when the exit code
  // is wrong.
  ProcessResult doctor(std::vector<std::string> args, int status, bool with_bus = true) {
    args.insert(args.begin(), "doctor");
    auto r = quillmere(args, with_bus);
    EXPECT_EQ(r.status, status) << r.out << r.err;
    // Both streams are kept, since a stored value would be just as exposed in an error message as
    // in the report. Call the doctor through this helper, or its output escapes the search in
    // TearDown.
    outputs += r.out + r.err;
    return r;
  }

  // Writes a package under pkgs, in a directory named after the plugin id, and installs it with
  // the public command. When schema is left out, the package is written with no configuration
  // schema set.
  void install(const std::string& id, const std::string& tools, std::optional<std::string> schema = std::nullopt) {
    PackageSpec spec;
    spec.id = id;
    spec.tools = tools;
    spec.config_schema = std::move(schema);
    write_package(pkgs / id, spec);
    ok({"plugin", "install", (pkgs / id).string()});
  }

  // acme and quiet are eligible for the consolidated item (no INTENSE tool),
  // beta keeps its own keychain item (an INTENSE tool without an effect
  // plan); gamma is disabled; ghost is never installed. Each plugin
  // declares its own tool names: the store refuses a name another installed
  // plugin serves already.
  void build_install() {
    install("acme", R"([{"name":"echo","risk_class":"READ"},{"name":"ping","risk_class":"READ"}])",
            R"({"properties":{"api_key":{"secret":true},"base_url":{}}})");
    install("beta", R"([{"name":"wipe","risk_class":"INTENSE"}])");
    install("quiet", R"([{"name":"quiet_ping","risk_class":"READ"}])");
    install("delta-long-plugin-id", R"([{"name":"delta_ping","risk_class":"READ"}])");
    install("gamma", R"([{"name":"gamma_ping","risk_class":"READ"}])");
    // Disabling comes after installing, so gamma stays in the store but is not enabled. The doctor
    // must tell this apart from ghost, which is not in the store at all.
    ok({"plugin", "disable", "gamma"});

    ok({"identity", "create", "alice", "--kind", "human"});
    ok({"profile", "template", "create", "base", "--plugins", "acme"});
    // The fork names alice, so the identity is created first, and base must exist as the template
    // to fork from. base itself stays a template, which the doctor refuses to report on.
    ok({"profile", "fork", "--from", "base", "--id", "ops", "--identity", "alice"});
    ok({"profile", "rename", "ops", "--display-name", "Ops desk"});
    // Replaces the allowlist that came from base. The order given here is the order of the
    // report's rows, and it is not alphabetical: rows 0 to 3 are acme, beta, quiet and
    // delta-long-plugin-id. The tests index rows by these positions, so a change here moves them.
    ok({"profile", "plugins", "ops", "--set", "acme,beta,quiet,delta-long-plugin-id"});
    // An empty tool list admits none of quiet's tools, which gives the AMBER row. This is the
    // opposite of an empty plugin allowlist, which lets every plugin through.
    ok({"profile", "tools", "ops", "--plugin", "quiet", "--set", ""});
    // Both profiles start without a plugin allowlist. broken is given one below; empty keeps none,
    // so that the doctor has to report every installed plugin for it.
    for (const char* id : {"broken", "empty"}) {
      ok({"profile", "create", id});
      ok({"identity", "reassign-profile", "--to", "alice", id});
    }
    ok({"profile", "plugins", "broken", "--set", "gamma,ghost"});

    // The file holds the first secret next to base_url, which the schema does not mark as secret.
    // It is written under pkgs, outside the configuration directory that the doctor is run on.
    write_file(pkgs / "creds.json", R"({"api_key":")" + kSecrets[0] + R"(","base_url":"https://vendor.example"})");
    ok({"plugin", "config", "set", "acme", "--profile", "ops", "--from-file", (pkgs / "creds.json").string()});
    // The service name joins the plugin id and the profile id, so the item belongs to beta in ops
    // alone. It is stored straight into the keyring and not through the config command; the doctor
    // reports it as presence_only, where acme's stored configuration is configured.
    const std::string beta_item = "ca.quillmere.app.plugin.beta.profile.ops";
    forget_later(beta_item);
    ASSERT_EQ(secret_tool({"store", "--label=beta", "service", beta_item, "account", "default"}, kSecrets[1]).status, 0);

    // The global file sets mode and provider only. The ops overlay below sets mode and
    // remote_write, so the effective view takes mode (strict) and remote_write (propose) from the
    // overlay, and provider and allow_desktop_for_intense from the global side. All four sources
    // are checked.
    write_file(cfg() / "approval.toml", "mode = \"write_and_intense\"\nprovider = \"cli_confirm\"\n");
    write_file(cfg() / "approval" / "overlays" / "ops.toml",
               "schema_version = 1\nprofile_id = \"ops\"\nmode = \"strict\"\nremote_write = \"propose\"\n");
    // Unlike the overlay of ops, this one has no schema_version or profile_id and carries a mode
    // of "loose". The doctor must call it CORRUPT and show fail-closed values for the profile.
    write_file(cfg() / "approval" / "overlays" / "broken.toml", "mode = \"loose\"\n");
    // Builds one device record as JSON text. extra is pasted in just before the closing brace, so
    // it is either empty or starts with a comma.
    auto device = [](const std::string& id, const std::string& profile, const std::string& extra) {
      return R"({"device_id":")" + id + R"(","profile_id":")" + profile +
             R"(","label":"Phone","public_key_spki_b64":"AAAA","enclave_backed":true,"created_at":"unix:1700000000")" +
             extra + "}";
    };
    // Two phones belong to ops, but dev_2 has been revoked, so the count for ops is 1. dev_3 gives
    // empty a count of 1, and broken has none and shows 0.
    write_file(cfg() / "mobile_app" / "devices.json",
               "{\"devices\":[" + device("dev_1", "ops", "") + "," +
                   device("dev_2", "ops", R"(,"revoked_at":"unix:1700000500")") + "," + device("dev_3", "empty", "") +
                   "]}");
  }

  std::string overlay(const std::string& id) const { return (cfg() / "approval" / "overlays" / (id + ".toml")).string(); }

  // Expected approval section for one profile. settings must hold complete lines, each ending in a
  // newline, because the overlay line follows it directly.
  std::string approval_block(const std::string& id, const std::string& settings, const std::string& overlay_state,
                             int phones) const {
    return "Approval posture (effective for this profile):\n  state:        configured\n" + settings +
           "  overlay:      " + overlay(id) + " (" + overlay_state + ")\n" + "  phones (active, non-revoked): " +
           std::to_string(phones) + "\n";
  }
  // Expected block for ops as --all-profiles prints it, without the install-wide defaults. Ids are
  // padded to 16 characters plus a space; delta-long-plugin-id has 20, so its verdict moves right
  // instead of the id being cut. It is a function, not a constant, because the overlay path and
  // the suggested command depend on the test's configuration directory.
  std::string ops_text() const {
    return "Quillmere doctor — profile ops (Ops desk)\n" + kPostureOnly + "\n" +
           approval_block("ops",
                          "  mode:         strict (overlay)\n"
                          "  provider:     cli_confirm (global)\n"
                          "  remote_write: propose (overlay)\n"
                          "  allow_desktop_for_intense: false (global)\n",
                          "present", 1) +
           "\n"
           "Plugins (allowlist ∩ installed ∩ enabled):\n"
           "  acme             effective  credential: configured (per-profile scoped)\n"
           "  beta             effective  credential: presence_only (per-profile scoped)\n"
           "  quiet            AMBER      credential: missing (per-profile scoped)\n"
           "      ! 0 effective tools — this profile's tool allowlist admits none of quiet's installed tools, so it "
           "serves nothing. Widen the allowlist (`" +
           quillmere::test::quillmere_line(cfg().string(), "profile tools ops --plugin quiet --set <a,b>") +
           "` or `--clear`) or drop quiet from the profile.\n"
           "  delta-long-plugin-id effective  credential: missing (per-profile scoped)\n"
           "\n" +
           kConfigTest;
  }
};

// What the doctor prints for the approval.toml of build_install(). remote_write and
// allow_desktop_for_intense are absent from that file and appear as off and false.
const std::string kDefaults =
    "Approval defaults (install):\n"
    "  state:        configured\n"
    "  mode:         write_and_intense\n"
    "  provider:     cli_confirm\n"
    "  remote_write: off\n"
    "  allow_desktop_for_intense: false\n";

TEST_F(DoctorProfileView, OneProfileTextAndJson) {
  build_install();
  if (HasFatalFailure()) return;

  // Healthy with an AMBER row: exit 0. The long plugin id pushes its verdict right.
  auto text = doctor({"--profile", "ops"}, 0);
  EXPECT_EQ(text.err, "");
  const std::string head = "Quillmere doctor — profile ops (Ops desk)\n" + kPostureOnly + "\n" + kDefaults + "\n";
  ASSERT_TRUE(text.out.starts_with(head)) << text.out;
  std::string ops = ops_text();
  // With --profile the install defaults stand between the posture line and the profile's own
  // approval section. ops_text() leaves them out, so they are inserted before its first "Approval
  // posture", which is that section's heading.
  ops.insert(ops.find("Approval posture"), kDefaults + "\n");
  EXPECT_TRUE(text.out.starts_with(ops + "\nDemo data mode\n--------------\nmode:     live")) << text.out;
  EXPECT_TRUE(text.out.ends_with("status:   live vendor data (demo mode off)\n")) << text.out;

  auto js = python_json(doctor({"--profile", "ops", "--json"}, 0).out);
  ASSERT_TRUE(js.is_object());
  EXPECT_EQ(js.at("healthy"), true);
  // Boost.JSON compares objects without regard to member order, so these comparisons check content
  // only. The order of members is checked separately, in python_json().
  EXPECT_EQ(js.at("profile"), json::parse(R"({"display_name":"Ops desk","id":"ops"})"));
  EXPECT_EQ(js.at("approval_defaults"), json::parse(R"({"allow_desktop_for_intense":false,"mode":"write_and_intense",
      "provider":"cli_confirm","remote_write":"off","state":"configured"})"));
  EXPECT_EQ(js.at("approval").at("effective"), json::parse(R"({"allow_desktop_for_intense":false,
      "allow_desktop_for_intense_source":"global","mode":"strict","mode_source":"overlay","provider":"cli_confirm",
      "provider_source":"global","remote_write":"propose","remote_write_source":"overlay","state":"configured"})"));
  EXPECT_EQ(js.at("approval").at("overlay"),
            json::value({{"corrupt", false}, {"path", overlay("ops")}, {"present", true}}));
  EXPECT_EQ(js.at("approval").at("phone_count"), 1);
  EXPECT_EQ(js.at("data_mode").at("mode"), "live");
  EXPECT_EQ(js.at("config_test").at("available"), false);
  const auto& rows = js.at("plugins").as_array();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], json::parse(R"({"amber":null,"config_eligible":true,"credential":{"posture":"configured",
      "scope":"per_profile"},"drift":null,"effective":true,"enabled":true,"id":"acme","installed":true})"));
  EXPECT_EQ(rows[1].at("config_eligible"), false);
  EXPECT_EQ(rows[1].at("credential").at("posture"), "presence_only");
  // An AMBER plugin is still effective in the JSON: the warning is in its amber member while
  // effective stays true. That is why the profile as a whole is healthy and the exit status is 0.
  EXPECT_TRUE(rows[2].at("amber").is_string());
  EXPECT_EQ(rows[2].at("effective"), true);
  EXPECT_EQ(rows[3].at("id"), "delta-long-plugin-id");

  // Not installed, disabled, and a corrupt overlay: DEGRADED rows, exit 1.
  auto broken = doctor({"--profile", "broken"}, 1);
  // Each DEGRADED row is followed by a line with the reason and the command that helps: enabling
  // for gamma, which is in the store, and installing for ghost, which is not.
  EXPECT_NE(broken.out.find("\n  gamma            DEGRADED   credential: missing (per-profile scoped)\n"
                            "      -> installed but disabled — `" +
                            quillmere::test::quillmere_line(cfg().string(), "plugin enable gamma") +
                            "` (a disabled plugin loads zero tools)\n"
                            "  ghost            DEGRADED   credential: missing (per-profile scoped)\n"
                            "      -> allowlisted but not installed — `" +
                            quillmere::test::quillmere_line(cfg().string(), "plugin install <path>") + "`"),
            std::string::npos)
      << broken.out;
  // A corrupt overlay hides the global settings too: the provider is shown as "-" although
  // approval.toml names cli_confirm, and every field gives the same fail-closed source.
  EXPECT_NE(broken.out.find("Approval posture (effective for this profile):\n"
                            "  state:        configured\n"
                            "  mode:         strict (fail_closed_corrupt_overlay)\n"
                            "  provider:     - (fail_closed_corrupt_overlay)\n"
                            "  remote_write: off (fail_closed_corrupt_overlay)\n"
                            "  allow_desktop_for_intense: false (fail_closed_corrupt_overlay)\n"
                            "  overlay:      " +
                            overlay("broken") +
                            " (CORRUPT)\n"
                            "      ! overlay is CORRUPT for this profile — every field above is fail-closed strict "
                            "until repaired (edit or clear `" +
                            overlay("broken") + "`)\n  phones (active, non-revoked): 0\n"),
            std::string::npos)
      << broken.out;
  auto bj = python_json(doctor({"--profile", "broken", "--json"}, 1).out);
  EXPECT_EQ(bj.at("healthy"), false);
  EXPECT_EQ(bj.at("approval").at("overlay").at("corrupt"), true);
  EXPECT_EQ(bj.at("approval").at("effective").at("remote_write_source"), "fail_closed_corrupt_overlay");
  EXPECT_EQ(bj.at("plugins").at(0).at("installed"), true);
  EXPECT_EQ(bj.at("plugins").at(0).at("enabled"), false);
  EXPECT_EQ(bj.at("plugins").at(1).at("installed"), false);
  EXPECT_TRUE(bj.at("plugins").at(1).at("drift").is_string());

  // An empty allowlist serves every plugin, so each is reported (the disabled
  // gamma makes the profile unhealthy); its phone counts.
  auto empty = doctor({"--profile", "empty"}, 1);
  EXPECT_NE(empty.out.find("  phones (active, non-revoked): 1\n\nPlugins (allowlist ∩ installed ∩ enabled):\n  acme "),
            std::string::npos)
      << empty.out;
  auto ej = python_json(doctor({"--profile", "empty", "--json"}, 1).out);
  std::vector<std::string> reported;
  for (const auto& p : ej.at("plugins").as_array()) reported.push_back(std::string(p.at("id").as_string()));
  // With no allowlist to give an order, the ids come in ascending order. The disabled gamma is
  // listed, while ghost is not, since it was never installed.
  EXPECT_EQ(reported, (std::vector<std::string>{"acme", "beta", "delta-long-plugin-id", "gamma", "quiet"}));
  EXPECT_EQ(ej.at("healthy"), false);

  // Refusals: a template, an unknown id.
  auto tmpl = doctor({"--profile", "base"}, 1);
  EXPECT_EQ(tmpl.out, "");
  EXPECT_TRUE(tmpl.err.starts_with("profile base is a template (composition-only parent)")) << tmpl.err;
  auto tj = python_json(doctor({"--profile", "base", "--json"}, 1).out);
  EXPECT_EQ(tj.at("error"), "not_runnable_template");
  EXPECT_EQ(tj.at("status"), "error");
  // The JSON message is the stderr text of the text-mode run without its final newline, so the two
  // forms cannot drift apart.
  EXPECT_EQ(tj.at("message"), json::value(tmpl.err.substr(0, tmpl.err.size() - 1)));
  auto nj = python_json(doctor({"--profile", "nosuch", "--json"}, 1).out);
  EXPECT_EQ(nj.at("error"), "not_found");
}

TEST_F(DoctorProfileView, AllProfilesShowsEveryProfileAndRefusesTheTemplate) {
  // No profile store at all: nothing to show, nothing wrong.
  auto none = doctor({"--all-profiles"}, 0);
  // The underline has one "=" for each of the 31 characters of the title. The dash counts as one
  // character although it takes three bytes in UTF-8, so a width taken from the byte length would
  // give 33.
  EXPECT_TRUE(none.out.starts_with("Quillmere doctor — all profiles\n" + std::string(31, '=') +
                                   "\n\nDemo data mode\n"))
      << none.out;
  EXPECT_TRUE(none.out.ends_with("\nApproval defaults (install):\n  state:        unconfigured\n  mode:         -\n"
                                 "  provider:     -\n  remote_write: off\n  allow_desktop_for_intense: false\n\n"
                                 "No profiles yet — create one with `" +
                                 quillmere::test::quillmere_line(cfg().string(), "profile create <id>") + "`.\n"))
      << none.out;
  auto nj = python_json(doctor({"--all-profiles", "--json"}, 0).out);
  EXPECT_EQ(nj.at("profiles"), json::array());
  EXPECT_EQ(nj.at("healthy"), true);

  // The install is built only now because the checks above need a configuration with no profiles
  // in it.
  build_install();
  if (HasFatalFailure()) return;
  auto all = doctor({"--all-profiles"}, 1);
  // The refusal of the template base is part of the report here and goes to stdout, unlike with
  // --profile base, where it goes to stderr. One refused profile does not stop the others from
  // being shown.
  EXPECT_EQ(all.err, "");
  const std::string refused =
      "\nQuillmere doctor — profile base\nREFUSED: profile base is a template (composition-only parent)";
  const auto at_base = all.out.find(refused);
  // "Approval posture" must follow the posture line directly, which shows that the install
  // defaults are not repeated inside each profile's block.
  const auto at_broken = all.out.find("\n\nQuillmere doctor — profile broken\n" + kPostureOnly + "\nApproval posture");
  const auto at_empty = all.out.find("\n\nQuillmere doctor — profile empty\n");
  const auto at_ops = all.out.find("\n\n" + ops_text());
  EXPECT_NE(at_base, std::string::npos) << all.out;
  EXPECT_NE(at_broken, std::string::npos) << all.out;
  EXPECT_NE(at_empty, std::string::npos) << all.out;
  EXPECT_NE(at_ops, std::string::npos) << all.out;
  // Profiles are listed by ascending id and not in the order they were made, which was base, ops,
  // broken, empty. The checks above rule out npos first, as it is the largest value and would
  // otherwise confuse the comparison.
  EXPECT_TRUE(at_base < at_broken && at_broken < at_empty && at_empty < at_ops);
  EXPECT_TRUE(all.out.ends_with(ops_text())) << "one demo block, before the profiles";
  EXPECT_LT(all.out.find("\nDemo data mode\n"), all.out.find(kDefaults));
  EXPECT_LT(all.out.find(kDefaults), at_base);

  auto js = python_json(doctor({"--all-profiles", "--json"}, 1).out);
  EXPECT_EQ(js.at("healthy"), false);
  EXPECT_EQ(js.at("data_mode").at("nominal"), true);
  EXPECT_EQ(js.at("approval_defaults").at("mode"), "write_and_intense");
  const auto& profiles = js.at("profiles").as_array();
  ASSERT_EQ(profiles.size(), 4u);
  EXPECT_EQ(profiles[0].at("error"), "not_runnable_template");
  EXPECT_EQ(profiles[0].at("profile"), json::parse(R"({"id":"base"})"));
  EXPECT_TRUE(profiles[0].at("message").is_string());
  // Starts at 1 because entry 0 is the refusal of base. The install-wide members appear once at
  // the top level and must not be repeated in a profile's entry.
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_FALSE(profiles[i].as_object().contains("approval_defaults"));
    EXPECT_FALSE(profiles[i].as_object().contains("data_mode"));
  }
  EXPECT_EQ(profiles[1].at("healthy"), false);
  // The empty allowlist serves every plugin, the disabled gamma among them.
  EXPECT_EQ(profiles[2].at("healthy"), false);
  EXPECT_EQ(profiles[2].at("plugins").as_array().size(), 5u);
  EXPECT_EQ(profiles[3].at("profile").at("id"), "ops");
  EXPECT_EQ(profiles[3].at("approval").at("phone_count"), 1);
}

TEST_F(DoctorProfileView, CredentialPostureWhenTheStoredItemIsUnusable) {
  build_install();
  if (HasFatalFailure()) return;
  // row is a position in the allowlist of ops: 0 is acme, 1 is beta and 2 is quiet. The result
  // passed in must come from a run with --json.
  auto posture = [&](const ProcessResult& r, std::size_t row) {
    return python_json(r.out).at("plugins").at(row).at("credential").at("posture");
  };

  // No session bus and no session copy of the vault: neither the consolidated
  // item nor beta's own item can be read. Only the word is shown.
  fs::remove(cfg() / "run" / "install-secrets.vault");
  // The exit status stays 0: a credential that cannot be read changes the word in the row but does
  // not make the plugin DEGRADED.
  auto text = doctor({"--profile", "ops"}, 0, false);
  EXPECT_NE(text.out.find("  acme             effective  credential: unavailable (per-profile scoped)\n"
                          "  beta             effective  credential: unavailable (per-profile scoped)\n"),
            std::string::npos)
      << text.out;
  // "nonexistent" comes from the bus address that quillmere() sets, so finding it would mean that
  // the connection error had reached the output.
  for (const char* reason : {"keychain unavailable", "nonexistent"})
    EXPECT_EQ((text.out + text.err).find(reason), std::string::npos) << "the reason is not shown: " << reason;
  auto locked = doctor({"--profile", "ops", "--json"}, 0, false);
  EXPECT_EQ(posture(locked, 0), "unavailable");
  EXPECT_EQ(posture(locked, 1), "unavailable");
  for (const char* reason : {"keychain unavailable", "nonexistent"})
    EXPECT_EQ(locked.out.find(reason), std::string::npos) << reason;

  // The credential lock cannot be used (a FIFO at its name): the row says
  // so, naming the lock and what to do, in place of the bare word.
  const fs::path lock = host::secrets::install_secrets::lock_path();
  fs::create_directories(lock.parent_path());
  // mkfifo fails when the name is already taken, so a lock file left by the earlier commands has
  // to go first.
  fs::remove(lock);
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  auto unusable = doctor({"--profile", "ops"}, 0);
  // The FIFO is removed as soon as the run is over and before its output is checked, because the
  // doctor runs further down need a usable lock.
  fs::remove(lock);
  EXPECT_NE(unusable.out.find("  acme             effective  credential: unavailable (per-profile scoped)\n"
                              "      ! the credential lock " + lock.string() + " cannot be used: not a regular file. "),
            std::string::npos)
      << unusable.out;
  EXPECT_NE(unusable.out.find("remove it, then run the command again"), std::string::npos) << unusable.out;

  // A consolidated item whose text for the profile is a JSON array.
  ASSERT_EQ(secret_tool({"store", "--label=vault", "service", std::string(kc::kInstallSecretsService), "account",
                         "default"},
                        R"({"schema":1,"expires_unix":0,"plugin_config":{"ops":"[\")" + kSecrets[0] +
                            R"(\"]"},"http_tokens":{}})")
                .status,
            0);
  // The session copy is removed again so that the doctor has to read the item just stored in the
  // keyring and cannot answer from an older copy.
  fs::remove(cfg() / "run" / "install-secrets.vault");
  // The text stored for ops decodes to an array holding the first secret, which is valid JSON but
  // not an object. As the secret is inside it, the search in TearDown also shows that a malformed
  // value is not quoted in the report.
  auto array = doctor({"--profile", "ops", "--json"}, 0);
  EXPECT_EQ(posture(array, 0), "malformed");
  // beta has its own keychain item, so the damaged consolidated item does not affect it. quiet,
  // which was missing before, becomes malformed along with acme.
  EXPECT_EQ(posture(array, 1), "presence_only");
  EXPECT_EQ(posture(array, 2), "malformed") << "every eligible plugin reads the same item";
}

// Installed and enabled is not effective when the store will not run the
// plugin: an executable without its execute bit, or the active version
// removed so that only a lower one below the floor is left. The row is
// DEGRADED with why and what to run, never "effective".
TEST_F(DoctorProfileView, APluginTheStoreWillNotRunIsNotEffective) {
  if (IsSkipped()) return;
  build_install();
  const fs::path store = cfg() / "store";
  // Mode 0600 leaves the file readable but not executable. fs::permissions throws if the file is
  // not there, so a version directory with another layout stops the test instead of leaving the
  // plugin runnable.
  for (const auto& e : fs::directory_iterator(store / "quiet"))
    if (e.is_directory()) fs::permissions(e.path() / "acme-plugin", fs::perms(0600));
  PackageSpec v2;
  v2.id = "acme";
  v2.version = "2.0.0";
  v2.tools = R"([{"name":"echo","risk_class":"READ"},{"name":"ping","risk_class":"READ"}])";
  v2.body = "#!/bin/sh\n# 2.0.0\nexit 0\n";
  write_package(pkgs / "acme2", v2);
  ok({"plugin", "install", (pkgs / "acme2").string()});
  // Installing 2.0.0 and then removing it leaves only the 1.0.0 that build_install() put there,
  // now below the floor. The files of that version are present, yet the store does not run it
  // until the user rolls back.
  ok({"plugin", "remove", "acme", "--version", "2.0.0"});

  auto js = python_json(doctor({"--profile", "ops", "--json"}, 1).out);
  ASSERT_TRUE(js.is_object());
  EXPECT_EQ(js.at("healthy"), false);
  const auto& rows = js.at("plugins").as_array();
  ASSERT_EQ(rows.size(), 4u);
  // Row 0 is acme, stopped by the version floor, and row 2 is quiet, stopped by the missing
  // execute bit. The causes differ but both must start with the same words.
  for (const std::size_t k : {std::size_t{0}, std::size_t{2}}) {
    EXPECT_EQ(rows[k].at("effective"), false) << rows[k];
    EXPECT_TRUE(std::string(rows[k].at("drift").as_string()).starts_with("installed and enabled but not loadable — "))
        << rows[k];
  }
  // The way out for acme is an explicit rollback to the version that is left, so the hint has to
  // name both the plugin and 1.0.0.
  EXPECT_NE(std::string(rows[0].at("drift").as_string())
                .find("`" + quillmere::test::hint_command_in(cfg(), "plugin rollback acme 1.0.0") + "`"),
            std::string::npos)
      << rows[0];
  // quiet still has its empty tool list, which alone made it AMBER. Once the store cannot load it,
  // DEGRADED takes the place of that verdict and the exit status becomes 1.
  auto text = doctor({"--profile", "ops"}, 1);
  EXPECT_NE(text.out.find("\n  quiet            DEGRADED"), std::string::npos) << text.out;
}

}  // namespace
}  // namespace quillmere::test

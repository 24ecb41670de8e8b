// The `profile` command tree and the serve gate, end to end.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "host/artifact_key.hpp"
#include "host/plugins/store/store.hpp"
#include "tests/support/hint_text.hpp"
#include "tests/support/plugin_package.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

using quillmere::test::mode_of;
using quillmere::test::ProcessOptions;
using quillmere::test::read_file;
using quillmere::test::run_quillmere;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// Gives a test its own configuration folder and runs the binary against it, one process per
// command, so state passes from one step to the next through the files under `path()`. Tests mix
// real commands with files written by hand, then check the JSON, the exit status and what is on
// disk. `path()` is a subfolder of `dir`, which leaves room beside it for package sources and
// redirected output that must not sit in the configuration.
struct ProfileCliCfg {
  TempDir dir;
  std::filesystem::path path() const { return dir / "cfg"; }
  quillmere::test::ProcessResult run(const std::vector<std::string>& args) const {
    return run_quillmere(args, path());
  }
  // `args` must include `--json`, and a test of a refusal passes the exit status it expects. A
  // wrong status is recorded without stopping, and the output is still parsed; text that is not a
  // JSON object makes Boost.JSON throw, which fails the test. Only stdout is parsed, so notes on
  // stderr do not disturb it.
  boost::json::object json(const std::vector<std::string>& args, int status = 0) const {
    auto r = run(args);
    EXPECT_EQ(r.status, status) << r.err << r.out;
    auto v = boost::json::parse(r.out);
    return v.as_object();
  }
};

// The steps build on each other: the fork needs the template and the identity, and drift appears
// only once the template changes after the fork.
TEST(ProfileCommands, TemplateForkDriftResyncLifecycle) {
  ProfileCliCfg c;
  write_file(c.path() / "identities" / "alice.toml", "kind = \"human\"\ndisplay_name = \"Alice\"\n");

  // The list is split at commas, trimmed and stripped of repeats in first-seen order: "psa,
  // rmm,psa" becomes psa, rmm.
  auto t = c.json({"profile", "template", "create", "base", "--plugins", "psa, rmm,psa", "--json"});
  EXPECT_EQ(t.at("kind"), "template");
  EXPECT_EQ(t.at("plugins"), boost::json::parse(R"(["psa","rmm"])"));

  auto f = c.json({"profile", "fork", "--from", "base", "--id", "alice-ops", "--identity", "alice", "--json"});
  EXPECT_EQ(f.at("kind"), "instance");
  EXPECT_EQ(f.at("parent_id"), "base");
  EXPECT_EQ(f.at("identity_id"), "alice");
  // The fork command gives no display name, so the expected value is the one in the identity file.
  EXPECT_EQ(f.at("display_name"), "Alice");

  // Narrowing the template from psa, rmm to psa leaves the fork with both. Drift is told from the
  // instance's side, so rmm counts as "added" although the fork itself was never edited.
  c.json({"profile", "plugins", "base", "--set", "psa", "--json"});
  auto d = c.json({"profile", "drift", "alice-ops", "--json"});
  EXPECT_EQ(d.at("in_sync"), false);
  EXPECT_EQ(d.at("drift").at("plugins").at("added"), boost::json::parse(R"(["rmm"])"));

  auto rs = c.json({"profile", "resync", "alice-ops", "--json"});
  EXPECT_EQ(rs.at("action"), "resynced");
  // Asking for drift again in a new process shows that the resync was stored, not just reported.
  EXPECT_EQ(c.json({"profile", "drift", "alice-ops", "--json"}).at("in_sync"), true);

  EXPECT_EQ(c.json({"profile", "localhost", "alice-ops", "--on", "--json"}).at("localhost"), true);
  EXPECT_EQ(c.json({"profile", "rename", "alice-ops", "--display-name", "Alice (ops)", "--json"}).at("display_name"),
            "Alice (ops)");
  // The two edits above echo their own results; this separate read shows that both were saved and
  // that the rename did not undo the localhost switch.
  auto shown = c.json({"profile", "show", "alice-ops", "--json"});
  EXPECT_EQ(shown.at("display_name"), "Alice (ops)");
  EXPECT_EQ(shown.at("localhost"), true);

  auto list = c.run({"profile", "list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("alice-ops"), std::string::npos);
  EXPECT_NE(list.out.find("base"), std::string::npos);

  // Drift and resync refuse a template.
  auto refused = c.json({"profile", "drift", "base", "--json"}, 1);
  EXPECT_EQ(refused.at("error"), "not_an_instance");

  // Only the owner may enter the folder or read and write a profile.
  EXPECT_EQ(mode_of(c.path() / "profiles"), 0700u);
  EXPECT_EQ(mode_of(c.path() / "profiles" / "alice-ops.toml"), 0600u);
  // `rfind` with position 0 tests for a prefix: it returns 0 exactly when the name starts with the
  // temporary prefix.
  for (const auto& e : std::filesystem::directory_iterator(c.path() / "profiles"))
    EXPECT_NE(e.path().filename().string().rfind(".quillmere-tmp-", 0), 0u) << "temporary file left behind";
}

// `profile list` and `settings list` end the process without teardown once
// their runner returns: a listing longer than any output buffer reaches a
// pipe and a file whole, and the identity migration that the first listing
// runs is finished and leaves no temporary file.
TEST(ProfileCommands, ListingsThatEndWithoutTeardownWriteEverything) {
  ProfileCliCfg c;
  write_file(c.path() / "identities" / "op.toml", "kind = \"human\"\ndisplay_name = \"Op\"\n");
  write_file(c.path() / "settings.toml", "locale = \"en\"\n");
  constexpr int kProfiles = 400;
  // Writing the files directly avoids starting 400 processes and leaves the folder without a
  // migration marker, so the first listing still has the migration to run.
  for (int i = 0; i < kProfiles; ++i)
    write_file(c.path() / "profiles" / ("listed-" + std::to_string(i) + ".toml"),
               "kind = \"instance\"\nidentity_id = \"op\"\n");

  auto human = c.run({"profile", "list"});
  EXPECT_EQ(human.status, 0) << human.err;
  // This has to be fatal, because `back()` on an empty string is undefined.
  ASSERT_FALSE(human.out.empty());
  EXPECT_EQ(human.out.back(), '\n');
  // The trailing space ends the id; without it, "listed-1" would also be found inside "listed-10".
  for (int i = 0; i < kProfiles; ++i)
    EXPECT_NE(human.out.find("listed-" + std::to_string(i) + " "), std::string::npos) << i;
  EXPECT_TRUE(std::filesystem::exists(c.path() / "profiles" / ".identity-b4-migrated"));
  for (const auto& e : std::filesystem::directory_iterator(c.path() / "profiles"))
    EXPECT_NE(e.path().filename().string().rfind(".quillmere-tmp-", 0), 0u) << "temporary file left behind";

  // A document cut short would fail to parse. The exact count also shows that the marker file in
  // the same folder is not listed as a profile.
  EXPECT_EQ(c.json({"profile", "list", "--json"}).at("profiles").as_array().size(), std::size_t{kProfiles});
  const auto file = c.dir / "list.json";
  // The process started below is a shell, so the configuration folder travels in the environment,
  // which the binary inherits.
  const ProcessOptions env{{{"QUILLMERE_CONFIG_DIR", c.path().string()}}, std::nullopt, false};
  // The shell's redirection makes stdout a regular file instead of the pipe used by the earlier
  // runs.
  auto to_file = quillmere::test::run_process(
      {"/bin/sh", "-c", quillmere::test::quillmere_bin() + " profile list --json > " + file.string()}, env);
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(boost::json::parse(read_file(file)).at("profiles").as_array().size(), std::size_t{kProfiles});

  // Reusing the file is fine, since `>` empties it before the new output is written.
  auto settings = quillmere::test::run_process(
      {"/bin/sh", "-c", quillmere::test::quillmere_bin() + " settings list --json > " + file.string()}, env);
  EXPECT_EQ(settings.status, 0) << settings.err;
  EXPECT_EQ(boost::json::parse(read_file(file)).at("locale"), "en");
}

// An allowlist may name a plugin before it is installed (unlike a tool list,
// which is checked against the installed tools), but the operator is told
// which names the store does not hold.
TEST(ProfileCommands, PluginAllowlistWarnsAboutPluginsNotInstalled) {
  ProfileCliCfg c;
  quillmere::test::PackageSpec spec;
  quillmere::test::write_package(c.dir / "pkg" / "acme", spec);
  namespace store = quillmere::host::plugins::store;
  // Fatal, because every later check relies on acme being in the store and ghost being absent.
  ASSERT_TRUE(store::install_from_dir(store::store_root(c.path()), c.dir / "pkg" / "acme",
                                      quillmere::host::artifact_key::trusted_artifact_keys(), {}));
  c.json({"profile", "create", "ops", "--json"});

  const std::string ghost_note =
      "note: plugin 'ghost' is not installed: the profile admits it, but nothing of it is served until it is "
      "installed — check `" + quillmere::test::hint_command_in(c.path(), "plugin list") + "`\n";
  auto human = c.run({"profile", "plugins", "ops", "--set", "acme,ghost"});
  EXPECT_EQ(human.status, 0) << human.err;
  // Comparing the whole of stderr also proves that acme draws no note and that ghost draws just
  // one.
  EXPECT_EQ(human.err, ghost_note);
  // The reversed input shows that the operator's order is kept, not sorted, and that the note
  // stays off stdout even with `--json`.
  auto as_json = c.run({"profile", "plugins", "ops", "--set", "ghost, acme", "--json"});
  EXPECT_EQ(as_json.status, 0) << as_json.err;
  EXPECT_EQ(boost::json::parse(as_json.out).at("plugins"), boost::json::parse(R"(["ghost","acme"])"));
  EXPECT_EQ(as_json.err, ghost_note);

  auto installed = c.run({"profile", "plugins", "ops", "--set", "acme"});
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.err, "");

  // A profile created with an allowlist is told the same.
  auto created = c.run({"profile", "create", "dev", "--plugins", "acme,ghost"});
  EXPECT_EQ(created.status, 0) << created.err;
  // Only the end is compared, which allows `create` to print other text before the note.
  EXPECT_TRUE(created.err.ends_with(ghost_note)) << created.err;
  auto template_made = c.run({"profile", "template", "create", "base", "--plugins", "acme", "--json"});
  EXPECT_EQ(template_made.status, 0) << template_made.err;
  EXPECT_EQ(template_made.err, "");
}

TEST(ProfileCommands, DefaultPointerAndRefusals) {
  ProfileCliCfg c;
  // The pointer is written by hand because `set-default` refuses to set one, as the next step
  // shows.
  write_file(c.path() / "settings.toml", "locale = \"en\"\ndefault_profile = \"ops\"\n");
  auto sd = c.run({"profile", "set-default", "ops", "--json"});
  EXPECT_EQ(sd.status, 2);
  EXPECT_EQ(boost::json::parse(sd.out).at("error"), "set_default_retired");

  auto un = c.json({"profile", "unset-default", "--json"});
  EXPECT_EQ(un.at("previous"), "ops");
  // Only the pointer's line goes; the rest of the settings must survive byte for byte.
  EXPECT_EQ(read_file(c.path() / "settings.toml"), "locale = \"en\"\n");

  c.json({"profile", "create", "flat", "--json"});
  auto again = c.json({"profile", "create", "flat", "--json"}, 1);
  EXPECT_EQ(again.at("error"), "already_exists");

  // Without confirmation the delete exits with 2, and the file must still be there afterwards.
  auto no_yes = c.json({"profile", "delete", "flat", "--json"}, 2);
  EXPECT_EQ(no_yes.at("error"), "confirmation_required");
  EXPECT_TRUE(std::filesystem::exists(c.path() / "profiles" / "flat.toml"));

  // The id is rejected for its form, which is reported differently from a profile that does not
  // exist.
  auto bad = c.json({"profile", "show", "Bad_Id", "--json"}, 1);
  EXPECT_EQ(bad.at("error"), "invalid_slug");
}

TEST(ProfileCommands, CorruptFileIsReportedNeverGuessed) {
  ProfileCliCfg c;
  // This is valid TOML with one key the profile format does not know. The whole file is refused
  // and the key named, rather than the key being skipped.
  write_file(c.path() / "profiles" / "broken.toml", "kind = \"instance\"\ncolour = \"blue\"\n");
  auto r = c.json({"profile", "show", "broken", "--json"}, 1);
  EXPECT_EQ(r.at("error"), "corrupt");
  EXPECT_NE(std::string(r.at("message").as_string()).find("unknown field `colour`"), std::string::npos);
}

TEST(ProfileCommands, SyncedFolderIsRefused) {
  TempDir dir;
  // A path component with the sync service's name is enough to trigger the refusal. The last check
  // shows that it comes before the profiles folder is created.
  auto cfg = dir / "Dropbox" / "cfg";
  auto r = run_quillmere({"profile", "create", "x", "--json"}, cfg);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(boost::json::parse(r.out).at("error"), "synced_dir");
  EXPECT_FALSE(std::filesystem::exists(cfg / "profiles"));
}

// The serve gate: each refusal is logged as "cannot start MCP server: ..."
// with status 2; a runnable profile passes the gate.
TEST(ServeGate, Refusals) {
  ProfileCliCfg c;
  write_file(c.path() / "identities" / "alice.toml", "kind = \"human\"\n");
  write_file(c.path() / "identities" / "bob.toml", "kind = \"human\"\nstatus = \"disabled\"\n");
  c.json({"profile", "template", "create", "base", "--json"});
  c.json({"profile", "fork", "--from", "base", "--id", "alice-ops", "--identity", "alice", "--json"});
  // These two files bind profiles to a disabled identity and to one with no file, so the gate
  // meets both states at startup.
  write_file(c.path() / "profiles" / "bob-ops.toml", "kind = \"instance\"\nidentity_id = \"bob\"\n");
  write_file(c.path() / "profiles" / "ghost-ops.toml", "kind = \"instance\"\nidentity_id = \"ghost\"\n");
  c.json({"profile", "create", "unbound", "--json"});

  struct Case {
    std::string profile;
    std::string needle;
  };
  // Each row stops at a different reason: no such profile, a template, no binding, a missing
  // identity, a disabled identity.
  const std::vector<Case> cases = {
      {"nosuch", "no profile nosuch — create it with `" +
                     quillmere::test::hint_command_in(c.path(), "profile create nosuch") + "`"},
      {"base", "profile base is a template (composition-only parent)"},
      {"unbound", "profile unbound binds no identity (identity_id is unset)"},
      {"ghost-ops", "profile ghost-ops is bound to identity ghost, which does not exist"},
      {"bob-ops", "bob"},
  };
  for (const auto& k : cases) {
    ProcessOptions opts;
    opts.stdin_data = "";
    auto r = run_quillmere({"serve", "--profile", k.profile}, c.path(), opts);
    EXPECT_EQ(r.status, 2) << k.profile << r.err;
    EXPECT_NE(r.err.find("ERROR quillmere_host: cannot start MCP server: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(k.needle), std::string::npos) << r.err;
    // MCP's stdio transport reserves stdout for protocol messages, so a refusal may appear only on
    // stderr.
    EXPECT_TRUE(r.out.empty());
  }

  ProcessOptions opts;
  opts.stdin_data = "";
  // The positive control: alice-ops is an instance bound to an existing, enabled identity. The log
  // line is the proof of passing; the exit status is not checked.
  auto ok = run_quillmere({"serve", "--profile", "alice-ops"}, c.path(), opts);
  EXPECT_NE(ok.err.find("INFO quillmere_host: bound to agent profile profile=alice-ops"), std::string::npos) << ok.err;
}

TEST(ServeGate, MigrationBindsAFlatProfile) {
  ProfileCliCfg c;
  // A flat profile written before identities existed.
  write_file(c.path() / "profiles" / "legacy.toml", "display_name = \"Legacy desk\"\nplugins = [\"psa\"]\n");
  // The file has neither `kind` nor `identity_id`. Migration creates an identity with the
  // profile's own id, binds the profile to it and leaves the marker.
  auto m = c.json({"profile", "migrate", "--json"});
  EXPECT_TRUE(std::filesystem::exists(c.path() / "identities" / "legacy.toml"));
  EXPECT_TRUE(std::filesystem::exists(c.path() / "profiles" / ".identity-b4-migrated"));
  auto shown = c.json({"profile", "show", "legacy", "--json"});
  EXPECT_EQ(shown.at("identity_id"), "legacy");
  // This is the flag, not the id: the profile still reports itself as legacy after it has been
  // bound.
  EXPECT_EQ(shown.at("legacy"), true);

  ProcessOptions opts;
  opts.stdin_data = "";
  // The binding made by the migration is enough for the gate that turns away an unbound profile in
  // the test above.
  auto r = run_quillmere({"serve", "--profile", "legacy"}, c.path(), opts);
  EXPECT_NE(r.err.find("bound to agent profile profile=legacy"), std::string::npos) << r.err;
}

}  // namespace

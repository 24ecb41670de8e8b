/*
 * Runs the `profile` subcommands in process against a temporary config directory and checks
 * status, stdout, stderr and the files left behind. The fixture's run() parses the words with the
 * real option definitions, then calls the command with the fixture's ctx, so a test steers
 * prompts, teardown and tool checks by changing ctx before the call. Parser and arguments are
 * built afresh on each run(), so the steps of one test share state through the files on disk, and
 * their order matters. Other helpers plant identities, settings or hand-written profiles without
 * the CLI and read profiles back through the store.
 */
#include "host/profile/profile_cli.hpp"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <boost/json.hpp>

#include <sstream>

#include "host/command_hint.hpp"
#include "host/identity/identity.hpp"
#include "host/profile/profile.hpp"
#include "host/settings.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/utc_days.hpp"

namespace quillmere::host::profile::profile_cli {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::read_file;
using test::TempDir;
using test::write_file;

// What one command left behind. The -1 is a value no test expects, so a result that was never
// filled in cannot pass for success.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
  // Parses stdout anew on each call and returns a copy. It throws if stdout is empty or not JSON,
  // so it suits runs with --json that got past the parser. A reference taken from r.doc().at(...)
  // dies with the full expression; keep the object in a variable to hold on to parts of it.
  json::object doc() const {
    auto v = json::parse(out);
    return v.as_object();
  }
};

// Teardown that records its calls and reports what the test asks for.
class FakeTeardown : public DeleteTeardown {
 public:
  // Canned answers: a test fills report and clients before the run, and the overrides hand them
  // back unchanged. Nothing real is removed.
  CredentialReport report;
  std::vector<ClientRemoval> clients;
  // Mutable because the interface's methods are const. Entries keep call order, such as
  // "credentials ops" then "clients ops", so a test can check both which steps ran and in what
  // order.
  mutable std::vector<std::string> calls;

  CredentialReport delete_profile_credentials(const fs::path&, std::string_view id) const override {
    calls.push_back("credentials " + std::string(id));
    return report;
  }
  std::vector<ClientRemoval> remove_profile_entries(std::string_view id, const fs::path&) const override {
    calls.push_back("clients " + std::string(id));
    return clients;
  }
  void legacy_items_note(const fs::path&, std::ostream& err) const override { err << "note: legacy items\n"; }
};

class ProfileCliTest : public ::testing::Test {
 protected:
  // Parses `argv` below a `profile` command exactly as the root parser would
  // and runs the result; a parser refusal is status 2.
  Result run(std::vector<std::string> argv) {
    // Fresh args for each call, so options given to an earlier run() cannot linger as values in
    // the next one.
    ProfileArgs args;
    CLI::App root{"test", "quillmere"};
    CLI::App* cmd = root.add_subcommand("profile", "profile");
    define(*cmd, args);
    argv.insert(argv.begin(), "profile");
    // raw points into the strings of argv, so it is filled after the insert above, which may move
    // them. The first entry stands for the program name, which the parser skips: run({"show",
    // "ghost"}) is parsed as `quillmere profile show ghost`, argc 4.
    std::vector<const char*> raw{"quillmere"};
    for (const auto& a : argv) raw.push_back(a.c_str());
    Result r;
    try {
      root.parse(static_cast<int>(raw.size()), raw.data());
    } catch (const CLI::ParseError& e) {
      // The command itself never runs on this path, so stdout stays empty and doc() would throw.
      // Status 2 is also what the command returns for some refusals of its own, so the number
      // alone does not tell the two apart.
      r.status = 2;
      r.err = e.what();
      return r;
    }
    std::ostringstream out, err;
    // Qualified because the fixture's own run() hides the free function of the same name.
    auto status = profile::profile_cli::run(args, config(), out, err, ctx);
    // A command that fails is still expected to yield a status. A missing value is an internal
    // error: it fails the test here and shows up as -1.
    EXPECT_TRUE(status.has_value());
    r.status = status.value_or(-1);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  fs::path config() const { return tmp_.path(); }
  // Repeats the store's on-disk layout so that tests can plant files the CLI would not write, such
  // as broken TOML, and check for a file without loading it.
  fs::path profile_file(std::string_view id) const { return tmp_ / "profiles" / (std::string(id) + ".toml"); }

  // Returns void because a failing ASSERT leaves the function with a bare return. It ends just
  // this helper, and the calling test carries on.
  void add_identity(std::string_view id, identity::IdentityStatus status = identity::IdentityStatus::active,
                    std::optional<std::string> display_name = std::nullopt) {
    auto ids = identity::IdentityStore::open(config());
    ASSERT_TRUE(ids.has_value());
    identity::Identity person;
    person.status = status;
    person.display_name = std::move(display_name);
    ASSERT_TRUE(ids->create(id, person).has_value());
  }

  // Writes the settings directly, since `profile set-default` refuses to do it. The id is not
  // checked, so the pointer may name a profile that does not exist.
  void set_default(std::string id) {
    settings::Settings s;
    s.default_profile = std::move(id);
    ASSERT_TRUE(settings::save_settings(config(), s).has_value());
  }

  // Reads from disk through a newly opened store, so it sees what a command saved and not
  // something held in memory. If the profile cannot be loaded, the test is marked failed and an
  // empty profile comes back.
  profile::Profile load(std::string_view id) {
    auto s = profile::ProfileStore::open(config());
    EXPECT_TRUE(s.has_value());
    auto p = s->load(id);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().text());
    return p.value_or(profile::Profile{});
  }

  TempDir tmp_;
  // Starts as a session without a terminal: not interactive, no answer to read, no teardown and no
  // tool check. Tests replace single members. Since the fixture is built anew for each test, a
  // pointer to a test's local object does not carry over to the next one.
  RunContext ctx{[] { return false; }, [] { return std::optional<std::string>(); }, nullptr, nullptr};
};

TEST_F(ProfileCliTest, CreateWritesAFlatProfileAndNeverReplaces) {
  const quillmere::test::UtcDays days;
  // The plugin list has stray spaces, a repeat and a trailing comma on purpose: " psa, rmm ,psa,"
  // must come out as psa, rmm, with the first occurrence kept and the empty piece dropped.
  auto r = run({"create", "ops", "--display-name", "Ops", "--plugins", " psa, rmm ,psa,", "--localhost", "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // created_at depends on the clock, so it is checked on its own and then spliced into the
  // expected text below.
  const auto doc = boost::json::parse(r.out);
  ASSERT_TRUE(doc.is_object() && doc.as_object().contains("created_at")) << r.out;
  const std::string created(doc.at("created_at").as_string());
  EXPECT_TRUE(days.hold(created)) << created;
  // Compares the whole line, so a new, renamed or reordered field fails here. Keys are in
  // alphabetical order and unset values appear as null instead of being left out, which scripts
  // reading the output may count on.
  EXPECT_EQ(r.out,
            "{\"action\":\"created\",\"created_at\":\"" + created +
                "\",\"default\":false,\"display_name\":\"Ops\",\"http_port\":null,\"id\":\"ops\",\"identity_id\":null,"
                "\"kind\":null,\"legacy\":false,\"localhost\":true,\"parent_id\":null,\"plugin_tools\":{},"
                "\"plugins\":[\"psa\",\"rmm\"],\"remote\":null,\"schema_version\":null,\"status\":\"ok\",\"tools\":[]}"
                "\n");
  // The hint goes to stderr even with --json, which keeps stdout a single JSON document.
  EXPECT_NE(r.err.find("not runnable until `" +
                       quillmere::host::command_in(config(), "identity reassign-profile ops --to <identity>") + "`"),
            std::string::npos)
      << r.err;
  // The profile is readable and writable by its owner alone, and its directory is closed to other
  // users as well.
  EXPECT_EQ(test::mode_of(profile_file("ops")), 0600u);
  EXPECT_EQ(test::mode_of(tmp_ / "profiles"), 0700u);
  const std::string before = read_file(profile_file("ops"));

  // A different display name is used so that an overwrite would change the bytes; the file must
  // equal the copy read before.
  auto again = run({"create", "ops", "--display-name", "Other", "--json"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.doc().at("error"), "already_exists");
  EXPECT_EQ(again.doc().at("status"), "error");
  EXPECT_EQ(read_file(profile_file("ops")), before);

  // Without --json the same refusal moves to stderr as one prefixed line and stdout stays empty.
  auto text = run({"create", "ops"});
  EXPECT_EQ(text.status, 1);
  EXPECT_TRUE(text.out.empty());
  EXPECT_EQ(text.err, "quillmere profile: profile ops already exists at " + profile_file("ops").string() + "\n");

  // Created profiles are not adopted by the identity migration later on.
  EXPECT_FALSE(load("ops").identity_id.has_value());
}

TEST_F(ProfileCliTest, ErrorsUseTheProfileErrorClassesAndStatuses) {
  // An array that is never closed, so the file is not valid TOML.
  write_file(profile_file("broken"), "kind = [\n");
  struct Case {
    std::vector<std::string> argv;
    int status;
    const char* cls;
  };
  // Some rows also pin which check wins. The rename names a missing profile but fails on its blank
  // display name with status 2. The fork names a template that does not exist but is stopped first
  // for lacking an identity. The delete has neither --yes nor a teardown and reports corrupt,
  // while DeleteRemovesACorruptProfile supplies both and succeeds.
  const Case cases[] = {
      {{"show", "Bad", "--json"}, 1, "invalid_slug"},
      {{"show", "ghost", "--json"}, 1, "not_found"},
      {{"show", "broken", "--json"}, 1, "corrupt"},
      {{"rename", "ghost", "--display-name", "  ", "--json"}, 2, "usage"},
      {{"fork", "--from", "t", "--id", "c", "--json"}, 1, "identity_required"},
      {{"set-default", "anything", "--json"}, 2, "set_default_retired"},
      {{"delete", "broken", "--json"}, 1, "corrupt"},
  };
  for (const auto& c : cases) {
    auto r = run(c.argv);
    EXPECT_EQ(r.status, c.status) << c.argv[0];
    // Fatal because doc() on the next line would throw on empty output.
    ASSERT_FALSE(r.out.empty()) << c.argv[0] << r.err;
    EXPECT_EQ(r.doc().at("error"), c.cls) << r.out;
    // With --json an error is reported on stdout alone.
    EXPECT_TRUE(r.err.empty()) << r.err;
  }
  // The words parse well; the command itself refuses them, whether or not the profile exists. Here
  // ops was never created.
  auto refused = run({"set-default", "ops"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "quillmere profile: " + set_default_retired_text(config()) + "\n");
  EXPECT_TRUE(refused.err.starts_with("quillmere profile: Refused: `profile set-default` no longer sets a default"));
}

TEST_F(ProfileCliTest, ParserShapes) {
  // The two rows expecting 0 change this profile, so it has to exist before the loop.
  run({"create", "ops", "--json"});
  struct Case {
    std::vector<std::string> argv;
    int status;
  };
  // localhost needs --on or --off but not both, and tools needs --set or --clear but not both. An
  // empty --set value counts as given: `plugins ops --set ""` succeeds, while `plugins ops` with
  // no --set is refused.
  const Case cases[] = {
      {{"show"}, 2},
      {{"help"}, 2},
      {{"localhost", "ops", "--json"}, 2},
      {{"localhost", "ops", "--on", "--off"}, 2},
      {{"tools", "ops", "--plugin", "psa", "--json"}, 2},
      {{"tools", "ops", "--plugin", "psa", "--clear", "--set", "a"}, 2},
      {{"template"}, 2},
      {{"fork", "--id", "c", "--identity", "a"}, 2},
      {{"plugins", "ops", "--json"}, 2},
      {{"localhost", "ops", "--on", "--json"}, 0},
      {{"plugins", "ops", "--set", "", "--json"}, 0},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.argv) joined += a + " ";
    EXPECT_EQ(run(c.argv).status, c.status) << joined;
  }
}

TEST_F(ProfileCliTest, ListShowsEveryProfileAndMarksTheDefault) {
  auto empty = run({"list"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, no_profiles_text(config()) + "\n");

  // Created in the order ops, base, broken, while the rows are expected as base, broken, ops, so
  // the checks below would catch a listing that is not sorted by id.
  run({"create", "ops", "--plugins", "psa,rmm", "--localhost"});
  run({"template", "create", "base"});
  // One unreadable profile must not spoil the listing: the status stays 0 and its row carries an
  // error class.
  write_file(profile_file("broken"), "kind = [\n");
  set_default("ops");

  auto r = run({"list", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Kept in a variable because rows refers into it.
  auto doc = r.doc();
  EXPECT_EQ(doc.at("default_profile"), "ops");
  const auto& rows = doc.at("profiles").as_array();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("id"), "base");
  EXPECT_EQ(rows[0].at("kind"), "template");
  EXPECT_EQ(rows[1].at("id"), "broken");
  EXPECT_EQ(rows[1].at("error"), "corrupt");
  EXPECT_EQ(rows[2].at("id"), "ops");
  EXPECT_EQ(rows[2].at("default"), true);

  auto text = run({"list"});
  EXPECT_EQ(text.status, 0);
  EXPECT_TRUE(text.out.starts_with("ID"));
  EXPECT_NE(text.out.find("KIND"), std::string::npos);
  // The text table marks the default with a star after the id, where JSON uses the "default"
  // field.
  EXPECT_NE(text.out.find("ops *"), std::string::npos);
  EXPECT_NE(text.out.find("psa,rmm"), std::string::npos);
  EXPECT_NE(text.out.find("broken"), std::string::npos);
}

TEST_F(ProfileCliTest, TemplateForkDriftAndResync) {
  add_identity("alice", identity::IdentityStatus::active, "Alice A");
  ASSERT_EQ(run({"template", "create", "base", "--plugins", "psa,rmm", "--display-name", "Base"}).status, 0);
  ASSERT_EQ(run({"tools", "base", "--plugin", "psa", "--set", "psa_q", "--json"}).status, 0);

  auto fork = run({"fork", "--from", "base", "--id", "alice-ops", "--identity", "alice", "--json"});
  ASSERT_EQ(fork.status, 0) << fork.out << fork.err;
  auto doc = fork.doc();
  EXPECT_EQ(doc.at("action"), "forked");
  EXPECT_EQ(doc.at("kind"), "instance");
  EXPECT_EQ(doc.at("parent_id"), "base");
  EXPECT_EQ(doc.at("identity_id"), "alice");
  // The fork takes its display name from the identity, not from the template, which is called
  // Base.
  EXPECT_EQ(doc.at("display_name"), "Alice A");
  EXPECT_EQ(doc.at("plugin_tools").at("psa").as_array().size(), 1u);
  // The fork is bound to alice, so it can run at once, unlike a profile from `create`, which first
  // needs an identity assigned.
  EXPECT_TRUE(profile::check_runnable(load("alice-ops"), config()).has_value());

  auto in_sync = run({"drift", "alice-ops"});
  EXPECT_EQ(in_sync.status, 0);
  EXPECT_EQ(in_sync.out, "in sync with parent base\n");

  // The child narrows its plugins and changes psa's tools; the parent gains a tool entry.
  ASSERT_EQ(run({"plugins", "alice-ops", "--set", "psa,mail"}).status, 0);
  ASSERT_EQ(run({"tools", "alice-ops", "--plugin", "psa", "--set", "psa_note"}).status, 0);
  // An empty --set stores an entry with no tools for rmm; it does not remove the entry as --clear
  // does. That is why the drift below reports rmm as "only_parent" although its list is empty.
  ASSERT_EQ(run({"tools", "base", "--plugin", "rmm", "--set", ""}).status, 0);

  auto drift = run({"drift", "alice-ops", "--json"});
  ASSERT_EQ(drift.status, 0) << drift.out;
  // Differences are told from the child's side. The child has psa, mail and the parent psa, rmm,
  // so mail is added and rmm removed. For psa the child lists psa_note against the parent's psa_q.
  // A plugin entry present on one side is named as such instead of being split into added and
  // removed.
  EXPECT_EQ(drift.out,
            "{\"drift\":{\"plugin_tools\":{\"psa\":{\"added\":[\"psa_note\"],\"removed\":[\"psa_q\"]},\"rmm\":"
            "\"only_parent\"},\"plugins\":{\"added\":[\"mail\"],\"removed\":[\"rmm\"]},\"tools\":{\"added\":[],"
            "\"removed\":[]}},\"id\":\"alice-ops\",\"in_sync\":false,\"parent_id\":\"base\",\"status\":\"ok\"}\n");

  auto resync = run({"resync", "alice-ops", "--json"});
  ASSERT_EQ(resync.status, 0) << resync.out;
  EXPECT_EQ(resync.doc().at("action"), "resynced");
  // Resync reports the drift it has just undone, so it must equal what `drift` showed beforehand.
  EXPECT_EQ(resync.doc().at("drift"), drift.doc().at("drift"));
  auto child = load("alice-ops");
  // Plugins and tool lists are taken over from the parent, down to the empty rmm entry, and the
  // local mail and psa_note are lost. The identity binding survives, otherwise the child could no
  // longer run.
  EXPECT_EQ(child.plugins, (std::vector<std::string>{"psa", "rmm"}));
  EXPECT_EQ(child.plugin_tools.at("psa"), std::vector<std::string>{"psa_q"});
  EXPECT_TRUE(child.plugin_tools.at("rmm").empty());
  EXPECT_EQ(child.identity_id, "alice");
  EXPECT_EQ(run({"drift", "alice-ops"}).out, "in sync with parent base\n");
}

TEST_F(ProfileCliTest, DriftAndResyncRefusals) {
  add_identity("alice");
  run({"template", "create", "base"});
  run({"create", "flat"});
  run({"fork", "--from", "base", "--id", "kid", "--identity", "alice"});
  // Written by hand to get parent links that fail in two ways: stray names a parent that does not
  // exist, and odd names one that exists but is a flat profile, not a template.
  write_file(profile_file("stray"), "kind = \"instance\"\nparent_id = \"gone\"\n");
  write_file(profile_file("odd"), "kind = \"instance\"\nparent_id = \"flat\"\n");

  // With no parent there is nothing to differ from, so drift answers in sync with a null parent.
  // Resync on the same profile is an error, as the first case below shows.
  auto flat_drift = run({"drift", "flat", "--json"});
  EXPECT_EQ(flat_drift.status, 0);
  EXPECT_EQ(flat_drift.doc().at("in_sync"), true);
  EXPECT_EQ(flat_drift.doc().at("parent_id"), nullptr);

  struct Case {
    std::vector<std::string> argv;
    const char* cls;
  };
  const Case cases[] = {
      {{"resync", "flat", "--json"}, "no_parent"},
      {{"drift", "base", "--json"}, "not_an_instance"},
      {{"resync", "base", "--json"}, "not_an_instance"},
      {{"drift", "stray", "--json"}, "parent_not_found"},
      {{"resync", "odd", "--json"}, "not_a_template"},
  };
  for (const auto& c : cases) {
    auto r = run(c.argv);
    EXPECT_EQ(r.status, 1) << c.argv[0] << " " << c.argv[1];
    EXPECT_EQ(r.doc().at("error"), c.cls) << r.out;
  }
}

TEST_F(ProfileCliTest, ChangesToOneProfile) {
  run({"create", "ops", "--plugins", "psa"});

  auto renamed = run({"rename", "ops", "--display-name", "Ops Desk", "--json"});
  ASSERT_EQ(renamed.status, 0);
  EXPECT_EQ(renamed.doc().at("display_name"), "Ops Desk");
  EXPECT_EQ(renamed.doc().at("action"), "renamed");

  ASSERT_EQ(run({"localhost", "ops", "--on"}).status, 0);
  EXPECT_EQ(load("ops").localhost, true);
  ASSERT_EQ(run({"localhost", "ops", "--off"}).status, 0);
  EXPECT_EQ(load("ops").localhost, false);

  // The space after the comma is trimmed and the given order is kept: psa_ticket_query stays ahead
  // of psa_note and is not sorted behind it.
  auto tools = run({"tools", "ops", "--plugin", "psa", "--set", "psa_ticket_query, psa_note", "--json"});
  ASSERT_EQ(tools.status, 0) << tools.out;
  EXPECT_EQ(load("ops").plugin_tools.at("psa"), (std::vector<std::string>{"psa_ticket_query", "psa_note"}));

  // Emptying the plugins while a tool allowlist exists would drop it silently.
  auto widen = run({"plugins", "ops", "--set", "", "--json"});
  EXPECT_EQ(widen.status, 1);
  EXPECT_EQ(widen.doc().at("error"), "tools_without_plugins");

  // Clearing removes the psa entry altogether, and this has to come before the plugins are
  // emptied: the same `plugins --set ""` that was refused above now succeeds.
  ASSERT_EQ(run({"tools", "ops", "--plugin", "psa", "--clear"}).status, 0);
  EXPECT_TRUE(load("ops").plugin_tools.empty());
  auto emptied = run({"plugins", "ops", "--set", ""});
  EXPECT_EQ(emptied.status, 0);
  // An empty plugin list is accepted but announced on stderr, since the status alone would not
  // tell the operator about it.
  EXPECT_NE(emptied.err.find(kEmptyAllowlistNote), std::string::npos);
  EXPECT_TRUE(load("ops").plugins.empty());

  // One malformed name refuses the command, even though psa beside it is well formed.
  auto bad_plugin = run({"plugins", "ops", "--set", "psa,Bad", "--json"});
  EXPECT_EQ(bad_plugin.status, 1);
  EXPECT_EQ(bad_plugin.doc().at("error"), "invalid_plugin");
}

TEST_F(ProfileCliTest, ToolsValidation) {
  run({"create", "ops", "--plugins", "psa"});
  // Stands in for the check against installed tools. The flag at the end of a finding decides its
  // weight: true refuses the command with the finding's class, false lets it through and prints
  // the text as a note. Tools it does not know yield no finding.
  struct Seam : InstalledToolCheck {
    std::vector<ToolFinding> check(const fs::path&, const profile::Profile&, std::string_view,
                                   const std::vector<std::string>& tools) const override {
      std::vector<ToolFinding> out;
      for (const auto& t : tools) {
        if (t == "quillmere_status")
          out.push_back({"builtin_not_allowlistable", "'quillmere_status' is a built-in tool", true});
        if (t == "psa_idle") out.push_back({"tool_installed_not_served", "psa_idle is not served", false});
      }
      return out;
    }
  } seam;
  // Must be set before the runs below; the fixture's default is no check at all.
  ctx.tool_check = &seam;
  struct Case {
    std::vector<std::string> argv;
    int status;
    const char* cls;
  };
  // The first three are refused by the command's own rules, the last through the finding above.
  // "Bad" is not in the profile either, yet it is reported as invalid_plugin, so the form of the
  // name is judged before membership. One malformed tool in a list is enough to refuse it.
  const Case cases[] = {
      {{"tools", "ops", "--plugin", "rmm", "--set", "x", "--json"}, 1, "plugin_not_in_profile"},
      {{"tools", "ops", "--plugin", "Bad", "--set", "x", "--json"}, 1, "invalid_plugin"},
      {{"tools", "ops", "--plugin", "psa", "--set", "ok,Not-Ok", "--json"}, 1, "malformed_tool_list"},
      {{"tools", "ops", "--plugin", "psa", "--set", "quillmere_status", "--json"}, 1, "builtin_not_allowlistable"},
  };
  for (const auto& c : cases) {
    auto r = run(c.argv);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(r.doc().at("error"), c.cls) << r.out;
  }
  // None of the four refusals may have stored anything, not even the well-formed "ok" from the
  // mixed list.
  EXPECT_TRUE(load("ops").plugin_tools.empty());
  auto text = run({"tools", "ops", "--plugin", "rmm", "--set", "x"});
  EXPECT_EQ(text.err,
            "quillmere profile: plugin 'rmm' is not in profile 'ops's plugin allowlist — add it first with `" +
                quillmere::host::command_in(config(), "profile plugins ops --set …") + "`\n");

  // A finding with the flag false: the note appears, the status is 0 and the tool is saved all the
  // same.
  auto warned = run({"tools", "ops", "--plugin", "psa", "--set", "psa_idle"});
  EXPECT_EQ(warned.status, 0);
  EXPECT_NE(warned.err.find("note: psa_idle is not served"), std::string::npos);
  EXPECT_EQ(load("ops").plugin_tools.at("psa"), std::vector<std::string>{"psa_idle"});
}

TEST_F(ProfileCliTest, DeleteNeedsConfirmationWithoutATerminal) {
  run({"create", "ops"});
  FakeTeardown teardown;
  ctx.teardown = &teardown;

  // With neither --yes nor a terminal there is no way to ask, so the command stops before it
  // touches anything: the file stays and the teardown has not been called.
  auto refused = run({"delete", "ops", "--json"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "{\"error\":\"confirmation_required\",\"message\":\"" + std::string(kConfirmationRequired) +
                             "\",\"status\":\"error\"}\n");
  EXPECT_TRUE(fs::exists(profile_file("ops")));
  EXPECT_TRUE(teardown.calls.empty());

  // On a terminal the operator is asked; anything but yes keeps the profile.
  ctx.interactive = [] { return true; };
  // The prompt goes to stderr, and its capital N marks refusal as the default. A declined delete
  // ends with status 2, not 0, so a caller can tell that the profile is still there.
  ctx.read_answer = [] { return std::optional<std::string>("n"); };
  auto declined = run({"delete", "ops"});
  EXPECT_EQ(declined.status, 2);
  EXPECT_NE(declined.err.find("Delete profile ops and its credentials? [y/N] "), std::string::npos);
  EXPECT_TRUE(fs::exists(profile_file("ops")));

  // The answer is trimmed and compared without regard to case, so " YES \n" counts as yes.
  ctx.read_answer = [] { return std::optional<std::string>(" YES \n"); };
  auto accepted = run({"delete", "ops"});
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_FALSE(fs::exists(profile_file("ops")));
}

TEST_F(ProfileCliTest, DeleteRemovesTheProfileAndItsTraces) {
  run({"create", "ops"});
  // A second profile with the same kinds of files shows that the cleanup picks by profile and does
  // not empty whole directories.
  run({"create", "keep"});
  write_file(tmp_ / "profiles" / "ops.remote.sig", "sig");
  write_file(tmp_ / "profiles" / "ops.remote.enabled", "1");
  // A remote proposal of each profile waiting for the phone, with its request.
  for (const std::string id : {"ops", "keep"}) {
    // For ops this gives proposal rpp_ops with request_id req_ops and profile_id ops. The request
    // file written next holds just {}, so nothing in its content ties it to a profile; that link
    // comes from the proposal.
    write_file(tmp_ / "mobile_app" / "remote-pending" / ("rpp_" + id + ".json"),
               R"({"schema_version":1,"proposal_id":"rpp_)" + id + R"(","request_id":"req_)" + id +
                   R"(","tool":"t","args":{},"profile_id":")" + id +
                   R"(","subject":"s","issuer":"i","created_at":"now","executed":false})");
    write_file(tmp_ / "mobile_app" / "pending" / ("req_" + id + ".json"), "{}");
  }
  // An overlay is reported in overlay_left and stays on disk, so the operator decides what happens
  // to it.
  write_file(tmp_ / "approval" / "overlays" / "ops.toml", "");
  set_default("ops");
  FakeTeardown teardown;
  // Absent and unknowable credentials do not hold up a delete; a failed one does, as
  // DeleteKeepsTheFileWhenTheTeardownFails shows. The nullopt in the client entry leaves no key
  // behind in the JSON row.
  teardown.report.deleted = {"ca.quillmere.app.plugin-config.profile.ops"};
  teardown.report.absent = {"ca.quillmere.app.http-transport-token.v2.profile.ops"};
  teardown.report.unknowable = true;
  teardown.clients = {{"claude", "quillmere-ops", "removed", std::nullopt}};
  ctx.teardown = &teardown;

  auto r = run({"delete", "ops", "--yes", "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "{\"action\":\"deleted\",\"clients\":[{\"client\":\"claude\",\"server_name\":\"quillmere-ops\",\"status\":"
            "\"removed\"}],\"credentials\":{\"absent\":[\"ca.quillmere.app.http-transport-token.v2.profile.ops\"],"
            "\"deleted\":[\"ca.quillmere.app.plugin-config.profile.ops\"],\"failed\":[],\"unknowable\":true},\"id\":"
            "\"ops\",\"overlay_left\":\"" +
                (tmp_ / "approval" / "overlays" / "ops.toml").string() +
                "\",\"released\":{\"devices\":[],\"grants\":0,\"learned_policies\":0,\"loosenings\":[],\"not_released\":[],"
                "\"quiet_windows\":0,\"requests_withdrawn\":0,\"unpinned\":[]},\"status\":\"ok\"}\n");
  // Credentials go first, so a failure there can stop the delete while the client entries are
  // still in place.
  EXPECT_EQ(teardown.calls, (std::vector<std::string>{"credentials ops", "clients ops"}));
  EXPECT_EQ(r.err, "note: legacy items\n");
  EXPECT_FALSE(fs::exists(profile_file("ops")));
  EXPECT_FALSE(fs::exists(tmp_ / "profiles" / "ops.remote.sig"));
  EXPECT_FALSE(fs::exists(tmp_ / "profiles" / "ops.remote.enabled"));
  EXPECT_FALSE(fs::exists(tmp_ / "mobile_app" / "remote-pending" / "rpp_ops.json"));
  EXPECT_FALSE(fs::exists(tmp_ / "mobile_app" / "pending" / "req_ops.json"));
  EXPECT_TRUE(fs::exists(tmp_ / "mobile_app" / "remote-pending" / "rpp_keep.json"));
  EXPECT_TRUE(fs::exists(tmp_ / "mobile_app" / "pending" / "req_keep.json"));
  EXPECT_TRUE(fs::exists(tmp_ / "approval" / "overlays" / "ops.toml"));
  EXPECT_TRUE(fs::exists(profile_file("keep")));
  // The default named ops, so it is cleared together with the profile and does not point at
  // nothing.
  EXPECT_FALSE(settings::load_settings(config())->default_profile.has_value());
}

TEST_F(ProfileCliTest, DeleteKeepsTheFileWhenTheTeardownFails) {
  run({"create", "ops"});
  FakeTeardown teardown;
  teardown.report.deleted = {"a"};
  // A pair of credential name and reason. JSON lists the name under "failed", and the text form
  // prints the reason on stderr.
  teardown.report.failed = {{"ca.quillmere.app.plugin.psa.profile.ops", "keychain unavailable: locked"}};
  ctx.teardown = &teardown;

  auto r = run({"delete", "ops", "--yes", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.doc().at("action"), "delete_incomplete");
  EXPECT_EQ(r.doc().at("credentials").at("failed").as_array().front(), "ca.quillmere.app.plugin.psa.profile.ops");
  // The file stays so that the delete can be repeated, as the second run below does. The call list
  // also shows that the client entries were not touched after the credentials failed.
  EXPECT_TRUE(fs::exists(profile_file("ops")));
  EXPECT_EQ(teardown.calls, std::vector<std::string>{"credentials ops"});

  auto text = run({"delete", "ops", "--yes"});
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.err.find("keychain unavailable: locked"), std::string::npos);
}

TEST_F(ProfileCliTest, UnsetDefaultReportsThePreviousPointer) {
  // Having no default is not an error: the status is 0 and previous is null.
  auto none = run({"unset-default", "--json"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "{\"action\":\"unset_default\",\"previous\":null,\"status\":\"ok\"}\n");

  // No profile ops exists in this test; the old pointer is reported as it was stored.
  set_default("ops");
  auto r = run({"unset-default", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"action\":\"unset_default\",\"previous\":\"ops\",\"status\":\"ok\"}\n");
  EXPECT_FALSE(settings::load_settings(config())->default_profile.has_value());

  // Valid TOML with a key the settings do not know. The command reports this as an error instead
  // of treating the file as having no default.
  write_file(config() / "settings.toml", "bogus = true\n");
  auto broken = run({"unset-default", "--json"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.doc().at("error"), "settings_error");
  EXPECT_TRUE(std::string(broken.doc().at("message").as_string()).starts_with("settings: "));
}

TEST_F(ProfileCliTest, MigrateBindsFlatProfilesAndLeavesTheDefaultAlone) {
  // Profiles written before identities existed: no marker in their directory.
  write_file(profile_file("ops"), "display_name = \"Ops\"\n");
  write_file(profile_file("base"), "kind = \"template\"\n");
  set_default("ops");
  // The identity carries the same id as the flat profile, so migrate binds to it and reports
  // bound_existing. It has to exist before the run. The template is skipped and gets no identity.
  add_identity("ops", identity::IdentityStatus::active);

  auto r = run({"migrate", "--json"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "{\"default_profile\":\"ops\",\"profiles\":[{\"action\":\"skipped_template\",\"id\":\"base\"},{\"action\":"
            "\"bound_existing\",\"id\":\"ops\"}],\"status\":\"ok\"}\n");
  // The marker is left once the migration has gone through; the refused migration in the next test
  // must not leave one.
  EXPECT_TRUE(fs::exists(tmp_ / "profiles" / profile::kMigrationMarker));
  EXPECT_EQ(load("ops").identity_id, "ops");
  EXPECT_EQ(settings::load_settings(config())->default_profile, "ops");
}

TEST_F(ProfileCliTest, MigrateReportsAnIdentityStoreRefusalWithItsOwnTextAndClass) {
  // The link makes the identities directory resolve to a place under a folder named after a file
  // sync service, which the identity store refuses with synced_dir. The target is created first so
  // that the link leads somewhere.
  fs::create_directories(tmp_ / "Dropbox" / "ids");
  fs::create_directory_symlink(tmp_ / "Dropbox" / "ids", config() / "identities");
  write_file(profile_file("ops"), "display_name = \"Ops\"\n");
  // Takes the store's own wording as the expected text, so migrate must pass it on without adding
  // to it or rephrasing it. This relies on open() failing here.
  const std::string refusal = identity::IdentityStore::open(config()).error().text();

  auto r = run({"migrate", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.doc().at("error"), "synced_dir");
  EXPECT_EQ(std::string(r.doc().at("message").as_string()), refusal);
  EXPECT_TRUE(r.err.empty()) << r.err;

  auto text = run({"migrate"});
  EXPECT_EQ(text.status, 1);
  EXPECT_TRUE(text.out.empty()) << text.out;
  EXPECT_EQ(text.err, "quillmere profile: " + refusal + "\n");
  // With no marker and ops still unbound, the refused run has left the migration undone, not half
  // recorded.
  EXPECT_FALSE(fs::exists(tmp_ / "profiles" / profile::kMigrationMarker));
  EXPECT_FALSE(load("ops").identity_id.has_value());
}

TEST(ProfileCliErrors, Texts) {
  // Errors are filled in by hand, with no config directory or command run. The kind decides which
  // fields count: the marker's path and system error are joined into one sentence, and the class
  // is the general write_error. The path is just text and nothing is written there.
  ProfileCliError marker;
  marker.kind = ProfileCliError::Kind::MigrationMarker;
  marker.marker_path = "/c/profiles/.identity-b4-migrated";
  marker.marker_error = "No space left on device (os error 28)";
  EXPECT_EQ(marker.text(),
            "could not write migration marker /c/profiles/.identity-b4-migrated: No space left on device (os error 28)");
  EXPECT_EQ(marker.class_name(), "write_error");

  ProfileCliError settings_error;
  settings_error.kind = ProfileCliError::Kind::Settings;
  settings_error.settings_text = "boom";
  EXPECT_EQ(settings_error.text(), "settings: boom");
  EXPECT_EQ(settings_error.class_name(), "settings_error");

  ProfileCliError identity_error;
  identity_error.kind = ProfileCliError::Kind::Identity;
  // Identity errors carry text and class as ready-made strings, so text() must return the identity
  // module's sentence without a prefix, unlike settings errors, which gain "settings: ".
  identity_error.identity_text = identity::IdentityError::not_found("bob").text();
  identity_error.identity_class = "not_found";
  EXPECT_EQ(identity_error.text(), "no identity bob — create it with `" +
                                       quillmere::host::program_command("identity create bob --kind human") + "`");
}

}  // namespace
}  // namespace quillmere::host::profile::profile_cli

namespace quillmere::host::profile::profile_cli {
namespace {

// A corrupt profile can be deleted (after the teardown by id); every other
// unreadable profile is still refused with its own text.
TEST_F(ProfileCliTest, DeleteRemovesACorruptProfile) {
  // This is well-formed TOML, but the unknown field makes it count as corrupt, just like a syntax
  // error would.
  write_file(tmp_ / "profiles" / "broken.toml", "kind = \"instance\"\ncolour = \"blue\"\n");
  FakeTeardown teardown;
  ctx.teardown = &teardown;
  auto r = run({"delete", "broken", "--yes", "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"action\":\"deleted\""), std::string::npos) << r.out;
  // rfind with position 0 matches at the very start, so the corruption note must come before other
  // notes, such as the one the fake teardown writes.
  EXPECT_EQ(r.err.rfind("note: the profile file was corrupt (", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("unknown field `colour`"), std::string::npos) << r.err;
  // The teardown works from the id alone, so it runs in full, in the usual order, although the
  // profile could not be read.
  EXPECT_EQ(teardown.calls, (std::vector<std::string>{"credentials broken", "clients broken"}));
  EXPECT_FALSE(fs::exists(profile_file("broken")));

  // An unknown schema version is not treated as corruption. Even with --yes the delete is refused
  // and the file kept.
  write_file(tmp_ / "profiles" / "future.toml", "schema_version = 9\n");
  auto refused = run({"delete", "future", "--yes", "--json"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("\"error\":\"unknown_version\""), std::string::npos) << refused.out;
  EXPECT_TRUE(fs::exists(profile_file("future")));
}

}  // namespace
}  // namespace quillmere::host::profile::profile_cli

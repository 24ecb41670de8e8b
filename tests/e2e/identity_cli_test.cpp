// The `identity` command tree end to end: the parser's refusals, the runner's
// streams and error documents, and the printed lines of every subcommand.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <iostream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "host/identity/identity.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/hint_text.hpp"
#include "tests/support/keyring_lock.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/utc_days.hpp"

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

struct IdentityCliCfg {
  TempDir dir;
  fs::path path() const { return dir / "cfg"; }
  ProcessResult run(const std::vector<std::string>& args, ProcessOptions opts = {}) const {
    return run_quillmere(args, path(), std::move(opts));
  }
  // A command that must succeed; its standard output.
  std::string ok(const std::vector<std::string>& args, ProcessOptions opts = {}) const {
    auto r = run(args, std::move(opts));
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.err, "");
    return r.out;
  }
  json::object json(const std::vector<std::string>& args, int status = 0, ProcessOptions opts = {}) const {
    auto r = run(args, std::move(opts));
    EXPECT_EQ(r.status, status) << r.err << r.out;
    EXPECT_EQ(r.err, "") << "a --json command writes nothing to standard error";
    auto v = json::parse(r.out);
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
    return v.as_object();
  }
  void human(const std::string& id, const std::string& display = "") const {
    std::vector<std::string> args{"identity", "create", id, "--kind", "human"};
    if (!display.empty()) args.insert(args.end(), {"--display-name", display});
    ok(args);
  }
  // Every file under the configuration directory (relative paths).
  std::vector<std::string> tree() const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(path(), ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(path())) out.push_back(fs::relative(e.path(), path()));
    std::sort(out.begin(), out.end());
    return out;
  }
};

ProcessOptions with_stdin(std::string data) {
  ProcessOptions o;
  o.stdin_data = std::move(data);
  return o;
}

// ---- the parser ------------------------------------------------------------------------------

TEST(IdentityParser, RefusalsAndHelpTouchNothing) {
  IdentityCliCfg c;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;  // on standard output ("" = nothing printed there)
    std::string err_has;  // on standard error ("" = nothing printed there)
  };
  const std::vector<Case> cases = {
      {{"identity"}, 2, "", "Usage: quillmere identity"},
      {{"identity", "oidc"}, 2, "", "Usage: quillmere identity oidc"},
      {{"identity", "local-token"}, 2, "", "Usage: quillmere identity local-token"},
      {{"identity", "local-auth"}, 2, "", "Usage: quillmere identity local-auth"},
      {{"identity", "help", "create"}, 0, "Immutable identity id (slug: `[a-z0-9][a-z0-9-]{0,31}`)", ""},
      {{"identity", "oidc", "help", "add"}, 0, "Issuer URL (`https://…`)", ""},
      {{"identity", "create", "--help"}, 0, "Usage: quillmere identity create", ""},
      {{"identity", "nope"}, 2, "", "nope"},
      {{"identity", "create", "alice"}, 2, "", "--kind"},
      {{"identity", "create", "alice", "--kind", "robot"}, 2, "", "human,agent"},
      {{"identity", "create", "alice", "--kind", "Human"}, 2, "", "human,agent"},
      {{"identity", "create", "alice", "--kind", "human", "--display-name", "-x"}, 2, "", "-x"},
      {{"identity", "set-psa-member", "alice", "--member-id", "-5"}, 2, "", "--member-id=-5"},
      {{"identity", "set-psa-member", "alice", "--member-id", "12x"}, 2, "", "12x"},
      {{"identity", "set-psa-member", "alice", "--member-id", "0x10"}, 2, "", "0x10"},
      {{"identity", "set-psa-member", "alice", "--member-id", "9223372036854775808"}, 2, "", "9223372036854775808"},
      {{"identity", "delete", "alice", "--yes", "--yes"}, 2, "", "--yes"},
      {{"identity", "list", "--json", "--json"}, 2, "", "--json"},
      {{"identity", "list", "--json=false"}, 2, "", "disallowed flag override"},
      {{"identity", "show"}, 2, "", "id"},
      {{"identity", "show", "a", "b"}, 2, "", "b"},
      {{"identity", "local-auth", "set-login", "alice"}, 2, "", "--email"},
      {{"identity", "access-log", "--limit", "ten"}, 2, "", "ten"},
  };
  for (const auto& k : cases) {
    auto r = c.run(k.args);
    std::string line;
    for (const auto& a : k.args) line += a + " ";
    EXPECT_EQ(r.status, k.status) << line << r.err;
    if (k.out_has.empty()) {
      EXPECT_EQ(r.out, "") << line;
    } else {
      EXPECT_NE(r.out.find(k.out_has), std::string::npos) << line << r.out;
    }
    if (k.err_has.empty()) {
      EXPECT_EQ(r.err, "") << line;
    } else {
      EXPECT_NE(r.err.find(k.err_has), std::string::npos) << line << r.err;
    }
  }
  EXPECT_TRUE(c.tree().empty()) << "nothing under the configuration directory";
}

TEST(IdentityParser, ValuesReachTheCommandAsTyped) {
  IdentityCliCfg c;
  c.human("alice");
  // The attached form hands a hyphen-led value over; the command refuses it.
  for (const auto& v : {"--member-id=-5", "--member-id=0"}) {
    auto r = c.json({"identity", "set-psa-member", "alice", v, "--json"}, 2);
    EXPECT_EQ(r.at("error"), "usage");
    EXPECT_EQ(r.at("message"), "--member-id must be a positive ConnectWise member id");
  }
  auto plus = c.json({"identity", "set-psa-member", "alice", "--member-id", "+7", "--json"});
  EXPECT_EQ(plus.at("psa_member").at("member_id"), 7);
  // Options and positionals in any order.
  ASSERT_EQ(c.run({"profile", "create", "p1", "--json"}).status, 0);
  c.human("bob");
  auto moved = c.json({"identity", "reassign-profile", "--to", "bob", "p1", "--json"});
  EXPECT_EQ(moved.at("identity_id"), "bob");
  EXPECT_EQ(moved.at("id"), "p1");
  // An empty id parses and is refused by the store.
  EXPECT_EQ(c.json({"identity", "show", "", "--json"}, 1).at("error"), "invalid_slug");
  // An agent without --owner parses; the command refuses it.
  EXPECT_EQ(c.json({"identity", "create", "bot", "--kind", "agent", "--json"}, 2).at("message"),
            "--kind agent requires --owner <human_id>");
}

// ---- the runner's forms ---------------------------------------------------------------------

TEST(IdentityRunner, ErrorFormsAndStreams) {
  IdentityCliCfg c;
  // The hint names the program by its path, in this configuration directory.
  const std::string not_found =
      "no identity bob — create it with `" +
      quillmere::test::hint_command_in(c.path(), "identity create bob --kind human") + "`";
  auto j = c.json({"identity", "show", "bob", "--json"}, 1);
  EXPECT_EQ(j, (json::object{{"error", "not_found"}, {"message", not_found}, {"status", "error"}}));
  auto t = c.run({"identity", "show", "bob"});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.err, "quillmere identity: " + not_found + "\n");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact standard output
    std::string err;  // exact standard error
  };
  const std::vector<Case> cases = {
      {{"identity", "delete", "x", "--json"}, 2,
       R"J({"error":"usage","message":"refusing to delete without --yes (does not cascade profiles)","status":"error"})J"
       "\n",
       ""},
      {{"identity", "delete", "x"}, 2, "",
       "quillmere identity: refusing to delete without --yes (does not cascade profiles)\n"},
      {{"identity", "local-token", "issue", "ghost", "--reveal", "--json"}, 1,
       R"J({"code":"local_token_retired","message":"static per-identity tokens are retired; use local OAuth (`identity local-auth` + gateway auth_mode=local_oauth)","status":"error"})J"
       "\n",
       ""},
      {{"identity", "local-token", "issue", "ghost"}, 1, "",
       "error: static per-identity tokens are retired; use local OAuth (`identity local-auth` + gateway "
       "auth_mode=local_oauth)\n"},
      {{"identity", "local-token", "revoke", "ghost", "--json"}, 2, "",
       "`identity local-token revoke` deletes the Bearer secret. Re-run with --confirm.\n"},
      {{"identity", "local-auth", "revoke-tokens", "ghost", "--json"}, 2,
       R"({"error":"confirm_required","message":"pass --confirm to revoke tokens for this identity","status":"error"})"
       "\n",
       ""},
      {{"identity", "local-auth", "reset-2fa", "ghost"}, 2, "", "identity local-auth reset-2fa: pass --confirm\n"},
      {{"identity", "local-auth", "revoke-all-tokens"}, 2, "",
       "identity local-auth revoke-all-tokens: pass --confirm\n"},
      {{"identity", "access-log", "--summary", "--identity", "  ", "--json"}, 2,
       R"({"error":"identity_required","message":"--summary requires --identity <id>","status":"error"})"
       "\n",
       ""},
      {{"identity", "access-log", "--summary"}, 2, "", "identity access-log --summary requires --identity <id>\n"},
      {{"identity", "ensure-remote", "Bad", "--json"}, 2,
       json::serialize(json::object{
           {"error", "identity store: " + quillmere::host::identity::IdentityError::invalid_slug("Bad").text()},
           {"status", "error"}}) +
           "\n",
       ""},
      {{"identity", "local-auth", "status", "Bad"}, 2, "",
       "identity local-auth status: identity id Bad is not a valid slug\n"},
  };
  for (const auto& k : cases) {
    auto r = c.run(k.args);
    std::string line;
    for (const auto& a : k.args) line += a + " ";
    EXPECT_EQ(r.status, k.status) << line;
    EXPECT_EQ(r.out, k.out) << line;
    EXPECT_EQ(r.err, k.err) << line;
  }
  // None of the refusals above created anything (the access log is not opened
  // for a refused summary).
  EXPECT_TRUE(c.tree().empty());
}

TEST(IdentityRunner, AccessLogStoreFailureIsPlainWithStatusTwo) {
  IdentityCliCfg c;
  write_file(c.path() / "access_audit" / "access.db", std::string(4096, 'x'));
  auto r = c.json({"identity", "access-log", "--json"}, 2);
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(r.at("status"), "error");
  EXPECT_EQ(std::string(r.at("error").as_string()).rfind("access_audit: sqlite: ", 0), 0u) << r.at("error");
  auto t = c.run({"identity", "access-log", "--summary", "--identity", "alice"});
  EXPECT_EQ(t.status, 2);
  EXPECT_EQ(t.err.rfind("identity access-log: access_audit: sqlite: ", 0), 0u) << t.err;
}

TEST(IdentityRunner, ClosedStandardOutputFailsASuccessfulCommand) {
  IdentityCliCfg c;
  c.human("alice");
  ProcessOptions env;
  env.env["QUILLMERE_CONFIG_DIR"] = c.path();
  env.env["HOME"] = c.path();
  auto r = run_process({"/bin/sh", "-c", "exec \"$0\" identity show alice >&-", quillmere::test::quillmere_bin()}, env);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Error:"), std::string::npos) << r.err;
}

TEST(IdentityRunner, SyncedDirectoryIsRefusedAndNotCreated) {
  TempDir dir;
  const fs::path cfg = dir / "Dropbox" / "cfg";
  for (const auto& args : std::vector<std::vector<std::string>>{{"identity", "list", "--json"},
                                                                {"identity", "set-remote-profile", "a", "--profile",
                                                                 "p", "--json"}}) {
    auto r = run_quillmere(args, cfg);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(json::parse(r.out).at("error"), "synced_dir");
  }
  EXPECT_FALSE(fs::exists(cfg / "identities"));
  // With no identities directory at all, list runs and creates nothing.
  IdentityCliCfg c;
  EXPECT_EQ(c.ok({"identity", "list"}), "No identities.\n");
  EXPECT_EQ(c.ok({"identity", "list", "--json"}), "{\"count\":0,\"identities\":[]}\n");
  EXPECT_FALSE(fs::exists(c.path() / "identities"));
}

}  // namespace

namespace {

// ---- lifecycle ---------------------------------------------------------------------------------

TEST(IdentityLifecycle, PrintedLines) {
  IdentityCliCfg c;
  const quillmere::test::UtcDays days;
  EXPECT_EQ(c.ok({"identity", "create", "alice", "--kind", "human", "--display-name", " Al "}),
            "Created identity \"alice\" (human)\n");
  EXPECT_EQ(c.ok({"identity", "create", "a-very-long-identity-id-of-32ch", "--kind", "agent", "--owner", "alice"}),
            "Created identity \"a-very-long-identity-id-of-32ch\" (agent)\n");
  c.human("zed", "Zed");
  EXPECT_EQ(c.ok({"identity", "disable", "zed"}), "Identity \"zed\" is now disabled.\n");
  EXPECT_EQ(c.ok({"identity", "disable", "zed"}), "Identity \"zed\" is now disabled.\n");
  EXPECT_EQ(c.ok({"identity", "list"}),
            "ID               KIND      STATUS     DISPLAY\n"
            "a-very-long-identity-id-of-32ch agent     active     \n"
            "alice            human     active      Al \n");
  EXPECT_EQ(c.ok({"identity", "list", "--include-disabled", "--kind", "human"}),
            "ID               KIND      STATUS     DISPLAY\n"
            "alice            human     active      Al \n"
            "zed              human     disabled   Zed\n");
  EXPECT_EQ(c.ok({"identity", "list", "--kind", "agent", "--json"}),
            R"({"count":1,"identities":[{"display_name":null,"id":"a-very-long-identity-id-of-32ch","kind":"agent","owner_identity_id":"alice","owner_state":"owned","role":null,"status":"active"}]})"
            "\n");
  EXPECT_EQ(c.ok({"identity", "enable", "zed"}), "Identity \"zed\" is now active.\n");
  EXPECT_EQ(c.ok({"identity", "rename", "zed", "--display-name", "Z"}), "Renamed identity \"zed\" display name.\n");
  EXPECT_EQ(c.ok({"identity", "set-owner", "a-very-long-identity-id-of-32ch", "--owner", "zed"}),
            "Agent \"a-very-long-identity-id-of-32ch\" owner is now \"zed\".\n");
  EXPECT_EQ(c.ok({"identity", "set-psa-member", "alice", "--member-id", "42", "--identifier", "  ", "--name", " Al "}),
            "Identity \"alice\" PSA member is now member_id=42.\n");
  EXPECT_EQ(c.ok({"identity", "clear-psa-member", "zed"}), "Cleared PSA member on identity \"zed\".\n");

  // The identity document, whole.
  auto doc = c.json({"identity", "show", "alice", "--json"});
  std::string created, updated;
  for (auto [key, day] : {std::pair{"created_at", &created}, std::pair{"updated_at", &updated}}) {
    ASSERT_TRUE(doc.contains(key) && doc.at(key).is_string()) << doc;
    *day = std::string(doc.at(key).as_string());
    EXPECT_TRUE(days.hold(*day)) << key << ": " << *day;
  }
  EXPECT_LE(created, updated);
  EXPECT_EQ(doc, json::parse(R"({"action":"show","created_at":")" + created + R"(","display_name":" Al ","id":"alice",
      "identity_status":"active","kind":"human","notes":null,"oidc_subjects":[],"owner_identity_id":null,"person":{},
      "psa_member":{"identifier":null,"member_id":42,"name":"Al"},
      "readiness":{"email_ok":false,"missing":["primary_email"],"name_ok":true,"psa_member_ok":true,"ready":false},
      "remote_profile_id":null,"role":null,"status":"ok","updated_at":")" + updated + R"("})"));
  EXPECT_EQ(c.ok({"identity", "show", "alice"}),
            "identity: alice\n  kind:    human\n  status:  active\n  display:  Al \n  remote_profile: (none)\n"
            "  oidc:    (none)\n");
  // A one-character display name is not a name; an agent with a name is ready.
  EXPECT_EQ(c.json({"identity", "show", "zed", "--json"}).at("readiness"),
            json::parse(R"({"email_ok":false,"missing":["display_name","primary_email"],"name_ok":false,"psa_member_ok":false,"ready":false})"));
  c.ok({"identity", "rename", "a-very-long-identity-id-of-32ch", "--display-name", "Bo"});
  EXPECT_EQ(c.json({"identity", "show", "a-very-long-identity-id-of-32ch", "--json"}).at("readiness").at("ready"), true);

  // The agent zed owned is left owned by nobody, and said so.
  EXPECT_EQ(c.ok({"identity", "delete", "zed", "--yes"}),
            "Deleted identity \"zed\".\n  Agent \"a-very-long-identity-id-of-32ch\" is owned by nobody now (its "
            "profiles are not served): give it an owner with `" +
                quillmere::test::hint_command_in(c.path(),
                                                 "identity set-owner a-very-long-identity-id-of-32ch --owner <human>") +
                "`.\n");
  EXPECT_EQ(c.ok({"identity", "delete", "alice", "--yes", "--json"}),
            "{\"action\":\"deleted\",\"agents_unowned\":[],\"id\":\"alice\",\"status\":\"ok\"}\n");
  EXPECT_EQ(c.json({"identity", "delete", "alice", "--yes", "--json"}, 1).at("error"), "not_found");
}

// What stands at an identity's name and is no file the store can read is
// listed as such, with what it is, by `identity list`, `identity show` and
// `doctor` alike: a link (to another identity's file, to nothing, to
// itself) is never followed, so no record shows under a name that is not
// its own, and a FIFO is never waited on.
TEST(IdentityLifecycle, EntriesThatCannotBeReadAreListedAsSuch) {
  IdentityCliCfg c;
  c.human("alice", "Alice");
  const fs::path dir = c.path() / "identities";
  struct Entry {
    const char* id;
    std::function<void(const fs::path&)> make;
    std::string says;
  };
  const std::vector<Entry> entries = {
      {"mallory", [](const fs::path& p) { fs::create_symlink("alice.toml", p); }, "a symbolic link, not followed"},
      {"outside", [&](const fs::path& p) { fs::create_symlink(c.dir / "elsewhere.toml", p); },
       "a symbolic link, not followed"},
      {"dangling", [](const fs::path& p) { fs::create_symlink("gone.toml", p); }, "a symbolic link, not followed"},
      {"loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }, "a symbolic link, not followed"},
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file (it is a FIFO)"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
      {"broken", [](const fs::path& p) { write_file(p, "kind = \n"); }, "is not valid"},
  };
  write_file(c.dir / "elsewhere.toml", "kind = \"human\"\ndisplay_name = \"Outside\"\n");
  for (const auto& e : entries) e.make(dir / (std::string(e.id) + ".toml"));

  const auto text = c.run({"identity", "list"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("alice            human     active     Alice"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("Outside"), std::string::npos) << text.out;
  const auto listed = c.json({"identity", "list", "--json"});
  EXPECT_EQ(listed.at("count"), 1) << listed;
  const auto& unreadable = listed.at("unreadable").as_array();
  ASSERT_EQ(unreadable.size(), entries.size()) << listed;
  for (const auto& e : entries) {
    SCOPED_TRACE(e.id);
    const fs::path file = dir / (std::string(e.id) + ".toml");
    const auto row = std::find_if(unreadable.begin(), unreadable.end(), [&](const json::value& v) { return v.at("id") == e.id; });
    ASSERT_NE(row, unreadable.end());
    const std::string message(row->at("message").as_string());
    EXPECT_NE(message.find(file.string()), std::string::npos) << message;
    EXPECT_NE(message.find(e.says), std::string::npos) << message;
    EXPECT_NE(text.out.find(std::string(e.id) + std::string(16 - std::string(e.id).size(), ' ') + " (unreadable) "),
              std::string::npos)
        << text.out;
    // `identity show` refuses it with the same words.
    const auto shown = c.run({"identity", "show", e.id, "--json"});
    EXPECT_EQ(shown.status, 1);
    EXPECT_EQ(json::parse(shown.out).at("message"), row->at("message"));
  }
  // The health report names each, as the listing does.
  const auto doctor = c.run({"doctor", "--json"});
  const auto at = doctor.out.find("{\"unreadable_identities\":");
  ASSERT_NE(at, std::string::npos) << doctor.out;
  const auto report = json::parse(doctor.out.substr(at, doctor.out.find('\n', at) - at));
  EXPECT_EQ(report.at("unreadable_identities"), listed.at("unreadable"));
  // Removed, the report has nothing to say.
  for (const auto& e : entries) fs::remove_all(dir / (std::string(e.id) + ".toml"));
  EXPECT_EQ(c.run({"doctor", "--json"}).out.find("unreadable_identities"), std::string::npos);
  EXPECT_FALSE(c.json({"identity", "list", "--json"}).contains("unreadable"));
}

TEST(IdentityLifecycle, RefusalsWriteNothing) {
  IdentityCliCfg c;
  c.human("alice");
  c.ok({"identity", "create", "bot", "--kind", "agent", "--owner", "alice"});
  write_file(c.path() / "identities" / "broken.toml", "kind = \"human\"\ncolour = 1\n");
  const std::string alice_before = read_file(c.path() / "identities" / "alice.toml");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"create", "x", "--kind", "human", "--owner", ""}, 2, "usage"},
      {{"create", "x", "--kind", "agent", "--owner", ""}, 2, "usage"},
      {{"create", "alice", "--kind", "human"}, 1, "already_exists"},
      {{"create", "Bad", "--kind", "human"}, 1, "invalid_slug"},
      {{"create", "x", "--kind", "agent", "--owner", "x"}, 1, "invalid_owner"},
      {{"create", "x", "--kind", "agent", "--owner", "bot"}, 1, "invalid_owner"},
      {{"set-owner", "alice", "--owner", "bot"}, 2, "usage"},
      {{"set-owner", "bot", "--owner", "ghost"}, 1, "invalid_owner"},
      {{"set-psa-member", "ghost", "--member-id", "0"}, 2, "usage"},
      {{"show", "broken"}, 1, "corrupt"},
      {{"rename", "ghost", "--display-name", "G"}, 1, "not_found"},
  };
  for (const auto& k : cases) {
    std::vector<std::string> args{"identity"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    args.push_back("--json");
    EXPECT_EQ(c.json(args, k.status).at("error"), json::value(k.error)) << k.args[0] << " " << k.args[1];
  }
  EXPECT_EQ(read_file(c.path() / "identities" / "alice.toml"), alice_before);
  EXPECT_FALSE(fs::exists(c.path() / "identities" / "x.toml"));
  EXPECT_FALSE(fs::exists(c.path() / "identities" / "ghost.toml"));
  // A corrupt file is silently left out of the list.
  EXPECT_EQ(c.json({"identity", "list", "--json"}).at("count"), 2);
}

// ---- person record -------------------------------------------------------------------------------

TEST(IdentityPerson, MergeAndReplace) {
  IdentityCliCfg c;
  c.human("alice", "Alice");
  c.ok({"identity", "set-person", "alice", "--stdin", "--role", "Lead"},
       with_stdin(R"({"primary_email":"a@x.io","emails":["1","2","3"],"company":"Acme",
                      "address":{"line1":"1 Road","city":"Town"},"socials":[{"kind":"gh","url":"u"}]})"));
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::string body;
    std::string person;  // the `person` object after the change
    std::string display_name;
    std::optional<std::string> role;
  };
  const std::string base =
      R"({"address":{"city":"Town","line1":"1 Road"},"company":"Acme","emails":["1","2","3"],"primary_email":"a@x.io","socials":[{"kind":"gh","url":"u"}]})";
  const std::vector<Case> cases = {
      {"empty body merges nothing", {}, " {} \n", base, "Alice", "Lead"},
      {"blank text keeps, padded text is trimmed", {},
       R"({"primary_email":"   ","company":"  Beta  "})",
       R"({"address":{"city":"Town","line1":"1 Road"},"company":"Beta","emails":["1","2","3"],"primary_email":"a@x.io","socials":[{"kind":"gh","url":"u"}]})",
       "Alice", "Lead"},
      {"a one-entry list replaces three; an empty list keeps", {}, R"({"emails":[" z "],"phones":[]})",
       R"({"address":{"city":"Town","line1":"1 Road"},"company":"Beta","emails":[" z "],"primary_email":"a@x.io","socials":[{"kind":"gh","url":"u"}]})",
       "Alice", "Lead"},
      {"an address with only a city replaces the address whole", {}, R"({"address":{"city":"Ville"}})",
       R"({"address":{"city":"Ville"},"company":"Beta","emails":[" z "],"primary_email":"a@x.io","socials":[{"kind":"gh","url":"u"}]})",
       "Alice", "Lead"},
      {"a blank address and null keep it", {}, R"({"address":{"city":"  "}})",
       R"({"address":{"city":"Ville"},"company":"Beta","emails":[" z "],"primary_email":"a@x.io","socials":[{"kind":"gh","url":"u"}]})",
       "Alice", "Lead"},
      {"blank display name keeps, blank role removes", {"--display-name", "  ", "--role", " "}, "{}",
       R"({"address":{"city":"Ville"},"company":"Beta","emails":[" z "],"primary_email":"a@x.io","socials":[{"kind":"gh","url":"u"}]})",
       "Alice", std::nullopt},
      {"padded display name and role are trimmed", {"--display-name", " Ali ", "--role", " Ops "}, "{}",
       R"({"address":{"city":"Ville"},"company":"Beta","emails":[" z "],"primary_email":"a@x.io","socials":[{"kind":"gh","url":"u"}]})",
       "Ali", "Ops"},
      {"replace takes the body as parsed", {"--replace"}, R"({"bio":"  b  ","socials":[{"kind":"k","url":"u","label":null}]})",
       R"({"bio":"  b  ","socials":[{"kind":"k","url":"u"}]})", "Ali", "Ops"},
      {"replace with {} empties the block", {"--replace"}, "{}", "{}", "Ali", "Ops"},
  };
  for (const auto& k : cases) {
    std::vector<std::string> args{"identity", "set-person", "alice", "--stdin", "--json"};
    args.insert(args.end(), k.extra.begin(), k.extra.end());
    auto doc = c.json(args, 0, with_stdin(k.body));
    EXPECT_EQ(doc.at("action"), "set_person") << k.name;
    EXPECT_EQ(doc.at("person"), json::parse(k.person)) << k.name;
    EXPECT_EQ(doc.at("display_name"), json::value(k.display_name)) << k.name;
    EXPECT_EQ(doc.at("role"), k.role ? json::value(*k.role) : json::value(nullptr)) << k.name;
  }
  EXPECT_EQ(c.ok({"identity", "set-person", "alice", "--stdin"}, with_stdin("{}")),
            "identity alice person profile updated\n");
}

TEST(IdentityPerson, BadBodiesAreUsageErrorsBeforeTheIdentityIsRead) {
  IdentityCliCfg c;
  const std::vector<std::string> bodies = {
      "", "  \n ", R"({"social":[]})", R"({"sex":"m","sex":"f"})", R"({"socials":[{"kind":"k"}]})",
      R"({"bio":null})", R"({"address":{"town":"x"}})", R"({} x)", R"({"emails":"a"})"};
  for (const auto& b : bodies) {
    auto r = c.json({"identity", "set-person", "ghost", "--stdin", "--json"}, 2, with_stdin(b));
    EXPECT_EQ(r.at("error"), "usage") << b;
    EXPECT_EQ(std::string(r.at("message").as_string()).rfind("invalid PersonProfile JSON: ", 0), 0u) << b;
  }
  auto no_stdin = c.json({"identity", "set-person", "ghost", "--json"}, 2, with_stdin("{}"));
  EXPECT_EQ(no_stdin.at("message"), "set-person requires --stdin with a PersonProfile JSON body");
  auto bad_utf8 = c.json({"identity", "set-person", "ghost", "--stdin", "--json"}, 2, with_stdin("{\"bio\":\"\xff\"}"));
  EXPECT_EQ(std::string(bad_utf8.at("message").as_string()).rfind("could not read stdin: ", 0), 0u);
  // A good body for a missing identity is an identity error.
  EXPECT_EQ(c.json({"identity", "set-person", "ghost", "--stdin", "--json"}, 1, with_stdin("{}")).at("error"),
            "not_found");
}

// ---- OIDC subjects ------------------------------------------------------------------------------------

TEST(IdentityOidc, ClaimsDuplicatesTrimmingAndTable) {
  IdentityCliCfg c;
  c.human("alice");
  c.human("bob");
  EXPECT_EQ(c.ok({"identity", "oidc", "list", "alice"}), "No OIDC subjects on identity \"alice\".\n");
  EXPECT_EQ(c.ok({"identity", "oidc", "add", "alice", "--iss", " https://login.example.com/t ", "--sub", " s1 ",
                  "--label", "  "}),
            "Linked OIDC subject iss=\"https://login.example.com/t\" sub=\"s1\" on identity \"alice\".\n");
  const std::string long_iss = "https://login.microsoftonline.example.com/tenant-0001/v2.0";
  c.ok({"identity", "oidc", "add", "alice", "--iss", long_iss, "--sub", "s2", "--label", "Entra"});
  EXPECT_EQ(c.ok({"identity", "oidc", "list", "alice"}),
            "ISS                                          SUB                  LABEL\n"
            "https://login.example.com/t                  s1                   \n" +
                long_iss + " s2                   Entra\n");
  auto listed = c.json({"identity", "oidc", "list", "alice", "--json"});
  EXPECT_EQ(listed.at("count"), 2);
  EXPECT_EQ(listed.at("oidc_subjects").at(0), json::parse(R"({"iss":"https://login.example.com/t","label":null,"sub":"s1"})"));

  c.ok({"identity", "disable", "alice"});
  struct Case {
    std::string id, iss, sub, error;
  };
  const std::vector<Case> cases = {
      {"bob", "https://login.example.com/t", "s1", "oidc_subject_claimed"},  // claimant disabled, still claims
      {"alice", "https://login.example.com/t", " s1", "duplicate_oidc_subject"},
      {"bob", "   ", "s", "invalid_oidc_subject"},
      {"bob", "http://x.example", "s", "invalid_oidc_subject"},
      {"bob", "HTTPS://x.example", "s", "invalid_oidc_subject"},
      {"bob", "https:///path", "s", "invalid_oidc_subject"},
      {"bob", "https://x.example", " ", "invalid_oidc_subject"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(c.json({"identity", "oidc", "add", k.id, "--iss", k.iss, "--sub", k.sub, "--json"}, 1).at("error"),
              json::value(k.error))
        << k.iss << " " << k.sub;
  auto empty_iss = c.json({"identity", "oidc", "add", "bob", "--iss", "  ", "--sub", "s", "--json"}, 1);
  EXPECT_NE(std::string(empty_iss.at("message").as_string()).find("iss is empty"), std::string::npos);

  const std::string before = read_file(c.path() / "identities" / "alice.toml");
  EXPECT_EQ(c.json({"identity", "oidc", "remove", "alice", "--iss", "https://nope.example", "--sub", "s1", "--json"}, 1)
                .at("error"),
            "oidc_subject_not_found");
  EXPECT_EQ(read_file(c.path() / "identities" / "alice.toml"), before);
  EXPECT_EQ(c.ok({"identity", "oidc", "remove", "alice", "--iss", " https://login.example.com/t ", "--sub", "s1 "}),
            "Removed OIDC subject iss=\"https://login.example.com/t\" sub=\"s1\" from identity \"alice\".\n");
  auto doc = c.json({"identity", "oidc", "add", "bob", "--iss", "https://login.example.com/t", "--sub", "s1", "--json"});
  EXPECT_EQ(doc.at("action"), "oidc_add");
  EXPECT_EQ(doc.at("oidc_subjects").as_array().size(), 1u);
}

// ---- remote pin and reassignment ------------------------------------------------------------------------

TEST(IdentityRemotePin, ChecksInOrder) {
  IdentityCliCfg c;
  c.human("alice");
  c.human("bob");
  c.ok({"identity", "disable", "bob"});
  write_file(c.path() / "profiles" / "mine.toml", "kind = \"instance\"\nidentity_id = \"alice\"\n");
  write_file(c.path() / "profiles" / "flat.toml", "identity_id = \"alice\"\n");
  write_file(c.path() / "profiles" / "theirs.toml", "kind = \"instance\"\nidentity_id = \"bob\"\n");
  write_file(c.path() / "profiles" / "legacy.toml", "kind = \"instance\"\n");
  write_file(c.path() / "profiles" / "tmpl.toml", "kind = \"template\"\nplugins = [\"psa\"]\n");
  const std::string before = read_file(c.path() / "identities" / "alice.toml");
  struct Case {
    std::string profile;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", 2, "usage"},
      {"   ", 2, "usage"},
      {"Mine", 1, "invalid_remote_profile_id"},
      {"ghost", 1, "remote_profile_not_found"},
      {"tmpl", 1, "remote_profile_is_template"},
      {"theirs", 1, "remote_profile_identity_mismatch"},
      {"legacy", 1, "remote_profile_identity_mismatch"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(c.json({"identity", "set-remote-profile", "alice", "--profile", k.profile, "--json"}, k.status).at("error"),
              json::value(k.error))
        << k.profile;
  EXPECT_EQ(read_file(c.path() / "identities" / "alice.toml"), before);
  EXPECT_EQ(c.json({"identity", "set-remote-profile", "ghost", "--profile", "mine", "--json"}, 1).at("error"),
            "not_found");

  EXPECT_EQ(c.ok({"identity", "set-remote-profile", "alice", "--profile", " mine "}),
            "Identity \"alice\" remote profile is now \"mine\".\n");
  EXPECT_EQ(c.json({"identity", "set-remote-profile", "alice", "--profile", "flat", "--json"}).at("remote_profile_id"),
            "flat");
  EXPECT_EQ(c.ok({"identity", "clear-remote-profile", "alice"}), "Cleared remote profile pin on identity \"alice\".\n");
  auto cleared = c.json({"identity", "clear-remote-profile", "alice", "--json"});
  EXPECT_EQ(cleared.at("action"), "clear_remote_profile");
  EXPECT_EQ(cleared.at("remote_profile_id"), nullptr);
  // A pin of spaces only reads as none.
  write_file(c.path() / "identities" / "carol.toml", "kind = \"human\"\nremote_profile_id = \"   \"\n");
  EXPECT_NE(c.ok({"identity", "show", "carol"}).find("  remote_profile: (none)\n"), std::string::npos);

  // Reassignment: the previous owner's pin on the profile goes with it.
  c.human("dave");
  c.ok({"identity", "set-remote-profile", "alice", "--profile", "flat"});
  EXPECT_EQ(c.ok({"identity", "reassign-profile", "flat", "--to", "dave"}),
            "Reassigned profile \"flat\" to identity \"dave\".\n  Keychain stays on profile id \"flat\" (no secrets "
            "moved).\n  Unpinned identity \"alice\": its sign-ins no longer reach this profile.\n");
  EXPECT_EQ(c.json({"identity", "show", "alice", "--json"}).at("remote_profile_id"), nullptr);
  EXPECT_EQ(c.ok({"identity", "reassign-profile", "flat", "--to", "alice", "--json"}),
            R"({"action":"reassigned","id":"flat","identity_id":"alice","kind":"instance","parent_id":null,"plugins":[],)"
            R"("released":{"devices":[],"grants":0,"learned_policies":0,"loosenings":[],"not_released":[],"quiet_windows":0,"requests_withdrawn":0,"unpinned":[]},)" R"("status":"ok"})"
            "\n");
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"tmpl", "--to", "alice"}, "not_an_instance"},
      {{"mine", "--to", "bob"}, "identity_disabled"},
      {{"mine", "--to", "ghost"}, "identity_not_found"},
      {{"mine", "--to", ""}, "identity_required"},
      {{"ghost", "--to", "alice"}, "not_found"},
  };
  for (const auto& [args, error] : refused) {
    std::vector<std::string> a{"identity", "reassign-profile"};
    a.insert(a.end(), args.begin(), args.end());
    a.push_back("--json");
    EXPECT_EQ(c.json(a, 1).at("error"), json::value(error)) << args[0] << " " << args[2];
  }

  // A store that cannot be released is named in the document and fails the
  // command, so that a script notices; the rest is released all the same.
  const fs::path devices = c.path() / "mobile_app" / "devices.json";
  for (const bool as_directory : {false, true}) {
    SCOPED_TRACE(as_directory ? "devices.json a directory" : "devices.json not JSON");
    c.ok({"identity", "set-remote-profile", "alice", "--profile", "flat"});
    fs::remove_all(devices);
    if (as_directory) fs::create_directories(devices);
    else write_file(devices, "{not json");
    auto r = c.run({"identity", "reassign-profile", "flat", "--to", "dave", "--json"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("was not released from its previous owners (devices: "), std::string::npos) << r.err;
    const auto doc = json::parse(r.out).as_object();
    EXPECT_EQ(doc.at("status"), "error");
    EXPECT_EQ(doc.at("identity_id"), "dave");
    const auto& released = doc.at("released").as_object();
    EXPECT_EQ(released.at("unpinned"), json::array{"alice"});
    // The phones' session grants cannot be found without the phones either.
    const auto& failed = released.at("not_released").as_array();
    ASSERT_FALSE(failed.empty()) << r.out;
    EXPECT_EQ(failed[0].at("store"), "devices");
    for (const auto& f : failed) EXPECT_FALSE(f.at("reason").as_string().empty()) << r.out;
    fs::remove_all(devices);
    c.ok({"identity", "reassign-profile", "flat", "--to", "alice"});
  }
}

// A reassignment whose save fails leaves the profile its owner's whole: only
// people who neither own it nor were to own it are released before the save,
// and the error says what that release did. The same reassignment run again
// after a save whose run ended before the release that follows it releases
// the previous owner.
struct HeldProfile {
  IdentityCliCfg c;
  fs::path profile() const { return c.path() / "profiles" / "p.toml"; }
  fs::path overlay() const { return c.path() / "approval" / "overlays" / "p.toml"; }
  // alice owns p, pinned, with a phone, a quiet window, a learned policy and
  // a loosening made with her phone (acme:echo, gated by the operator's row
  // before) there; carol left a phone on p; the operator gated acme:wipe on
  // p. The profile's file is made larger than any other file the command
  // writes, so that a file size limit fails its save alone.
  HeldProfile() {
    for (const char* who : {"alice", "bob", "carol"}) c.human(who);
    write_file(profile(), "kind = \"instance\"\nidentity_id = \"alice\"\ndisplay_name = \"" +
                              std::string(64 * 1024, 'x') + "\"\n");
    c.ok({"identity", "set-remote-profile", "alice", "--profile", "p"});
    c.ok({"approval", "quiet", "arm", "--profile", "p", "--identity", "alice", "--minutes", "60"});
    c.ok({"approval", "learned-policy", "remember", "--identity", "alice", "--profile", "p", "--plugin", "acme",
          "--action", "echo"});
    json::array devices;
    for (const auto& [device, who] : {std::pair{"d1", "alice"}, std::pair{"d2", "carol"}})
      devices.push_back(json::object{{"device_id", device},
                                     {"profile_id", "p"},
                                     {"label", device},
                                     {"public_key_spki_b64", "AAAA"},
                                     {"enclave_backed", false},
                                     {"created_at", "2026-01-01T00:00:00Z"},
                                     {"role", "approver"},
                                     {"identity_id", who}});
    fs::create_directories(c.path() / "mobile_app");
    write_file(c.path() / "mobile_app" / "devices.json", json::serialize(json::object{{"devices", devices}}));
    fs::create_directories(overlay().parent_path());
    write_file(overlay(), "schema_version = 1\nprofile_id = \"p\"\n\n[actions.\"acme:echo\"]\ngated = false\n\n"
                          "[actions.\"acme:wipe\"]\ngated = true\n\n[loosened.\"acme:echo\"]\nby = \"alice\"\nbefore = true\n");
  }
  // What the profile's overlay makes of acme:echo and acme:wipe: the
  // operator's row on wipe always stays; echo is alice's loosening ("false")
  // or back to the operator's gating ("true").
  std::string echo_and_wipe() const {
    const auto text = read_file(overlay());
    const auto gated = [&](const std::string& key) {
      const std::string head = "[actions.\"" + key + "\"]\ngated = ";
      const auto at = text.find(head);
      if (at == std::string::npos) return std::string("-");
      return std::string(text.compare(at + head.size(), 4, "true") == 0 ? "true" : "false");
    };
    return "echo=" + gated("acme:echo") + " wipe=" + gated("acme:wipe");
  }
  std::string owner() const {
    const auto text = read_file(profile());
    const auto at = text.find("identity_id = \"");
    if (at == std::string::npos) return "";
    const auto from = at + 15;
    return text.substr(from, text.find('"', from) - from);
  }
  // What alice still holds on p: "pin", "d1", "window", "policy".
  std::vector<std::string> alices() const {
    std::vector<std::string> out;
    if (c.json({"identity", "show", "alice", "--json"}).at("remote_profile_id") == "p") out.push_back("pin");
    const auto devices = json::parse(read_file(c.path() / "mobile_app" / "devices.json"));
    for (const auto& d : devices.at("devices").as_array())
      if (d.at("identity_id") == "alice" && !d.as_object().contains("revoked_at")) out.push_back("d1");
    const auto quiet = json::parse(c.ok({"approval", "quiet", "list", "--json"}));
    for (const auto& w : quiet.at("windows").as_array())
      if (w.as_object().contains("identity_id") && w.at("identity_id") == "alice") out.push_back("window");
    const auto learned = json::parse(c.ok({"approval", "learned-policy", "list", "--identity", "alice", "--json"}));
    for (const auto& l : learned.at("policies").as_array())
      if (l.as_object().contains("profile_id") && l.at("profile_id") == "p") out.push_back("policy");
    if (fs::exists(overlay()) && read_file(overlay()).find("by = \"alice\"") != std::string::npos)
      out.push_back("loosening");
    return out;
  }
};

TEST(IdentityReassignment, AFailedSaveLeavesTheOwnerTheirProfile) {
  const std::vector<std::string> everything{"pin", "d1", "window", "policy", "loosening"};
  struct Failure {
    std::string name;
    // Prepares the failure; false when it cannot be made here (the reason
    // is in `skip`).
    std::function<bool(HeldProfile&, std::string& skip)> make;
    std::string shell;  // run before the command
    std::function<void(HeldProfile&)> undo;
  };
  const std::vector<Failure> failures = {
      // A file size limit that the profile's file alone exceeds: works as root.
      {"file size limit", [](HeldProfile&, std::string&) { return true; }, "ulimit -f 16; trap '' XFSZ; ",
       [](HeldProfile&) {}},
      {"profiles directory not writable",
       [](HeldProfile& h, std::string& skip) {
         if (::geteuid() == 0) {
           skip = "a directory's mode does not hold for root";
           return false;
         }
         fs::permissions(h.c.path() / "profiles", fs::perms::owner_read | fs::perms::owner_exec);
         return true;
       },
       "", [](HeldProfile& h) { fs::permissions(h.c.path() / "profiles", fs::perms::owner_all); }},
  };
  for (const auto& f : failures) {
    for (const bool as_json : {true, false}) {
      SCOPED_TRACE(f.name + (as_json ? " --json" : ""));
      HeldProfile h;
      ASSERT_EQ(h.alices(), everything);
      std::string skip;
      if (!f.make(h, skip)) {
        std::cout << "[ SKIPPED ROW ] " << f.name << ": " << skip << "\n";
        continue;
      }
      std::vector<std::string> argv{"/bin/sh", "-c", f.shell + "exec \"$0\" \"$@\"", quillmere::test::quillmere_bin(),
                                    "identity", "reassign-profile", "p", "--to", "bob"};
      if (as_json) argv.push_back("--json");
      ProcessOptions opts;
      opts.env = {{"QUILLMERE_CONFIG_DIR", h.c.path().string()}, {"HOME", h.c.path().string()}};
      const auto r = run_process(argv, opts);
      f.undo(h);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(h.owner(), "alice");
      EXPECT_EQ(h.alices(), everything);
      // carol's phone, of neither owner, went before the save; nobody is
      // called a previous owner.
      EXPECT_NE(r.err.find("Warning: profile \"p\" stays with identity \"alice\"; before the reassignment failed it "
                           "was released from people who neither own it nor were to:\n  Revoked paired device \"d2\" "
                           "of another person.\n"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(r.err.find("previous owner"), std::string::npos) << r.err;
      if (as_json) {
        const auto doc = json::parse(r.out).as_object();
        EXPECT_EQ(doc.at("error"), "write_error");
        EXPECT_EQ(doc.at("status"), "error");
        EXPECT_EQ(doc.at("released").at("devices"), json::array{"d2"}) << r.out;
        EXPECT_EQ(doc.at("released").at("unpinned"), json::array{}) << r.out;
      } else {
        EXPECT_NE(r.err.find("quillmere identity: could not write "), std::string::npos) << r.err;
      }

      // Run again where the save succeeds, the reassignment takes all of
      // alice's things away.
      EXPECT_EQ(h.c.run({"identity", "reassign-profile", "p", "--to", "bob", "--json"}).status, 0);
      EXPECT_EQ(h.owner(), "bob");
      EXPECT_EQ(h.alices(), std::vector<std::string>{});
    }
  }

  // A run that ended after the save, before the release that follows it:
  // alice's things are still there on bob's profile, and the same
  // reassignment run again releases them.
  HeldProfile h;
  auto text = read_file(h.profile());
  text.replace(text.find("\"alice\""), 7, "\"bob\"");
  write_file(h.profile(), text);
  ASSERT_EQ(h.alices(), everything);
  const auto again = h.c.json({"identity", "reassign-profile", "p", "--to", "bob", "--json"}, 0);
  EXPECT_EQ(again.at("released").at("unpinned"), json::array{"alice"}) << json::serialize(again);
  EXPECT_EQ(h.owner(), "bob");
  EXPECT_EQ(h.alices(), std::vector<std::string>{});
}

// A lock file held by this test process until it goes out of scope.
struct HeldLock {
  int fd = -1;
  explicit HeldLock(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::flock(fd, LOCK_EX), 0) << path;
  }
  ~HeldLock() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether a process started by this one has the file `st` describes open.
bool a_child_has_open(const struct stat& file) {
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    std::ifstream stat_file(proc.path() / "stat");
    std::string line;
    if (!std::getline(stat_file, line) || line.rfind(')') == std::string::npos) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state;
    pid_t ppid = 0;
    if (!(rest >> state >> ppid) || ppid != ::getpid()) continue;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec)) {
      struct stat st {};
      if (::stat(fd.path().c_str(), &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino) return true;
    }
  }
  return false;
}

// A lock held elsewhere without end never hangs a reassignment or a delete:
// each lock they take is waited for a bounded time, saying on standard error
// what is waited for, then the command is refused naming the lock and how to
// find its holder. A held profiles' lock refuses before anything changes; a
// store's lock held during the release after the save leaves that store
// unreleased, owed, and the next reassignment of the profile releases it,
// whatever its target.
TEST(IdentityReassignment, LocksHeldElsewhereAreWaitedForBoundedly) {
  const std::vector<std::string> everything{"pin", "d1", "window", "policy", "loosening"};
  struct Case {
    std::string lock;
    std::vector<std::string> args;
    std::string owner_after;
    std::vector<std::string> alices_after;
  };
  const std::vector<Case> cases = {
      {"profiles/.lock", {"identity", "reassign-profile", "p", "--to", "bob", "--json"}, "alice", everything},
      {"profiles/.lock", {"profile", "delete", "p", "--yes", "--json"}, "alice", everything},
      {"mobile_app/registry.lock", {"identity", "reassign-profile", "p", "--to", "bob", "--json"}, "bob", {"d1"}},
      {"approval/.quiet_windows.lock", {"identity", "reassign-profile", "p", "--to", "bob", "--json"}, "bob",
       {"window"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lock + " " + c.args[0]);
    HeldProfile h;
    const fs::path lock = h.c.path() / c.lock;
    ProcessResult r;
    {
      HeldLock held(lock);
      r = h.c.run(c.args);
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Waited for once, for its bound: not again by the command's own change
    // after the profiles' opening waited for it.
    const std::string waiting = "Waiting for the lock " + lock.string() + " (";
    const auto first = r.err.find(waiting);
    EXPECT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(waiting, first + 1), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(lock.string() + " stayed locked by another process for 5 seconds (find that process with "
                                          "`fuser -v " +
                         lock.string() + "`)"),
              std::string::npos)
        << r.out;
    if (c.lock == "profiles/.lock") {
      EXPECT_EQ(json::parse(r.out).at("error"), "profiles_locked") << r.out;
    }
    EXPECT_EQ(h.owner(), c.owner_after);
    EXPECT_EQ(h.alices(), c.alices_after);
    if (c.owner_after == "bob") {
      // The release still owed alice is made by the next reassignment of the
      // profile, even one giving it back to her.
      EXPECT_TRUE(fs::exists(h.c.path() / "profiles" / ".owed-release-p.json"));
      h.c.json({"identity", "reassign-profile", "p", "--to", "alice", "--json"});
      EXPECT_EQ(h.owner(), "alice");
      EXPECT_EQ(h.alices(), std::vector<std::string>{});
      EXPECT_FALSE(fs::exists(h.c.path() / "profiles" / ".owed-release-p.json"));
    }
  }
}

// The profiles' lock file removed, or replaced by a new one, by the process
// that holds it while a reassignment waits for it: once that process lets go
// of the old file, the reassignment takes the file now at the name and goes
// through.
TEST(IdentityReassignment, ALockFileRemovedOrReplacedWhileWaitedForIsLetGo) {
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "removed");
    HeldProfile h;
    const fs::path lock = h.c.path() / "profiles" / ".lock";
    HeldLock held(lock);
    struct stat old {};
    ASSERT_EQ(::stat(lock.c_str(), &old), 0);
    auto run = std::async(std::launch::async,
                          [&] { return h.c.run({"identity", "reassign-profile", "p", "--to", "bob", "--json"}); });
    // The reassignment has the held file open: it waits for it.
    while (!a_child_has_open(old) && run.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    }
    if (replace) {
      write_file(h.c.path() / "profiles" / ".lock.new", "");
      fs::rename(h.c.path() / "profiles" / ".lock.new", lock);
    } else {
      fs::remove(lock);
    }
    ::close(std::exchange(held.fd, -1));
    const ProcessResult r = run.get();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(h.owner(), "bob");
    EXPECT_TRUE(fs::is_regular_file(lock));
  }
}

// A lock file with a second name could be locked under that name apart from
// this one: it is refused, and nothing changes.
TEST(IdentityReassignment, ALockFileWithOtherHardLinksIsRefused) {
  HeldProfile h;
  const fs::path lock = h.c.path() / "profiles" / ".lock";
  fs::remove(lock);
  write_file(h.c.dir / "other", "");
  fs::create_hard_link(h.c.dir / "other", lock);
  const auto r = h.c.run({"identity", "reassign-profile", "p", "--to", "bob", "--json"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(lock.string() + " has other hard links (2 names)"), std::string::npos) << r.out;
  EXPECT_EQ(h.owner(), "alice");
}

// What a run killed after the save and before the release that follows it
// leaves: bob's profile, everything of alice's still on it, and the record of
// the release owed her. Any later reassignment or delete releases her first,
// whatever its target; a record naming the owner still (a run killed before
// its save) releases nothing.
TEST(IdentityReassignment, AnOwedReleaseIsMadeBeforeAnyLaterChange) {
  struct Case {
    std::string owner;  // the profile's owner when the record is found
    std::vector<std::string> args;
    std::vector<std::string> alices_after;
  };
  const std::vector<std::string> everything{"pin", "d1", "window", "policy", "loosening"};
  const std::vector<Case> cases = {
      {"bob", {"identity", "reassign-profile", "p", "--to", "alice", "--json"}, {}},
      {"bob", {"identity", "reassign-profile", "p", "--to", "carol", "--json"}, {}},
      {"bob", {"identity", "reassign-profile", "p", "--to", "bob", "--json"}, {}},
      {"alice", {"identity", "reassign-profile", "p", "--to", "alice", "--json"}, everything},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner + " " + c.args[4]);
    HeldProfile h;
    if (c.owner != "alice") {
      auto text = read_file(h.profile());
      text.replace(text.find("\"alice\""), 7, "\"" + c.owner + "\"");
      write_file(h.profile(), text);
    }
    const fs::path record = h.c.path() / "profiles" / ".owed-release-p.json";
    write_file(record, R"({"profile_id":"p","previous_owner":"alice"})");
    if (c.owner != "alice") {
      // Until it is made the debt shows: the health report names it and the
      // command that makes it, and alice's pin and phone are marked (carol's
      // phone is not hers).
      const auto hint = [&](std::string_view words) { return quillmere::test::hint_command_in(h.c.path(), words); };
      EXPECT_NE(h.c.run({"doctor"}).out.find("  - profile \"p\": identity \"alice\" is still owed a release "
                                             "(reassigned away from them; what they hold there is refused at use); `" +
                                             hint("identity reassign-profile p --to <its owner now>") + "` makes it\n"),
                std::string::npos);
      EXPECT_NE(h.c.ok({"identity", "show", "alice"})
                    .find("  remote_profile: p (owed a release: refused at use; see `" + hint("doctor") + "`)\n"),
                std::string::npos);
      const auto devices = h.c.ok({"approval", "devices", "list"});
      EXPECT_NE(devices.find("d1  profile=p  label=d1  enclave=false  revoked=- (owed a release: refused at use; see `" +
                             hint("doctor") + "`)\n"),
                std::string::npos)
          << devices;
      EXPECT_NE(devices.find("d2  profile=p  label=d2  enclave=false  revoked=-\n"), std::string::npos) << devices;
    }
    h.c.json(c.args);
    EXPECT_EQ(h.alices(), c.alices_after);
    EXPECT_FALSE(fs::exists(record));
  }
}

// What alice loosened with her phone is hers, not the profile's: it ends when
// the profile leaves her (put back as it stood: the operator's gating of
// echo), when the profile is deleted, and when she is; the operator's row on
// wipe stays with the profile throughout, and a reassignment to her keeps it.
TEST(IdentityReassignment, ALooseningMadeWithThePhoneEndsWithItsPersonsHold) {
  struct Case {
    std::vector<std::string> args;
    std::string overlay_after;
  };
  const std::vector<Case> cases = {
      {{"identity", "reassign-profile", "p", "--to", "bob", "--json"}, "echo=true wipe=true"},
      {{"identity", "reassign-profile", "p", "--to", "alice", "--json"}, "echo=false wipe=true"},
      {{"profile", "delete", "p", "--yes", "--json"}, "echo=true wipe=true"},
      {{"identity", "delete", "alice", "--yes", "--json"}, "echo=true wipe=true"},
  };
  // Alice's loosening frees acme:echo, or removes the operator's gating row
  // of it (the overlay then holds nothing for it, and the record what to put
  // back).
  for (const bool removed : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2] + (removed ? " (gating row removed)" : ""));
    HeldProfile h;
    const std::string held = removed ? "echo=- wipe=true" : "echo=false wipe=true";
    if (removed)
      write_file(h.overlay(), "schema_version = 1\nprofile_id = \"p\"\n\n[actions.\"acme:wipe\"]\ngated = true\n\n"
                              "[loosened.\"acme:echo\"]\nby = \"alice\"\nbefore = true\n");
    ASSERT_EQ(h.echo_and_wipe(), held);
    const auto r = h.c.run(c.args, [&] {
      ProcessOptions o;
      // The profile's delete reaches the keychain on this test's bus.
      for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
        if (const char* v = std::getenv(name)) o.env[name] = v;
      o.env["QUILLMERE_CONFIG_DIR"] = h.c.path().string();
      o.env["HOME"] = h.c.path().string();
      return o;
    }());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const bool ended = c.overlay_after == "echo=true wipe=true";
    EXPECT_EQ(h.echo_and_wipe(), ended ? c.overlay_after : held);
    const auto doc = json::parse(r.out).as_object();
    if (const auto* released = doc.if_contains("released")) {
      EXPECT_EQ(released->at("loosenings"), ended ? json::array{"acme:echo"} : json::array{}) << r.out;
    }
  }

  // Said in the command's lines; alice's loosening on another profile ends
  // with her, carol's there stays.
  HeldProfile h;
  const auto said = h.c.run({"identity", "reassign-profile", "p", "--to", "bob"});
  EXPECT_NE(said.out.find("  Loosening of \"acme:echo\" by a previous owner ended: it is as it stood before it.\n"),
            std::string::npos)
      << said.out;
  const fs::path q = h.overlay().parent_path() / "q.toml";
  write_file(q, "schema_version = 1\nprofile_id = \"q\"\nremote_write = \"propose\"\n\n[actions.\"acme:echo\"]\n"
                "gated = false\n\n[loosened.\"acme:echo\"]\nby = \"carol\"\n\n[loosened.remote_write]\nby = \"alice\"\n"
                "before = \"off\"\n");
  h.c.ok({"identity", "delete", "alice", "--yes"});
  const auto left = read_file(q);
  EXPECT_NE(left.find("remote_write = \"off\"\n"), std::string::npos) << left;
  EXPECT_NE(left.find("[loosened.\"acme:echo\"]\nby = \"carol\"\n"), std::string::npos) << left;
  EXPECT_EQ(left.find("alice"), std::string::npos) << left;
}

// The reassignment run as a child whose standard streams go to files, so
// that it can be signalled while it waits.
struct Running {
  pid_t pid = -1;
  fs::path out, err;
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

Running start_reassignment(const HeldProfile& h, const std::string& shell_prefix) {
  Running r;
  r.out = h.c.dir / "run.out";
  r.err = h.c.dir / "run.err";
  const std::string bin = quillmere::test::quillmere_bin();
  r.pid = ::fork();
  if (r.pid == 0) {
    const int out = ::open(r.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(r.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::setenv("QUILLMERE_CONFIG_DIR", h.c.path().c_str(), 1);
    ::setenv("HOME", h.c.path().c_str(), 1);
    const std::string script = shell_prefix + "exec \"$0\" identity reassign-profile p --to bob --json";
    ::execl("/bin/sh", "sh", "-c", script.c_str(), bin.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return r;
}

// A reassignment stopped before its save, by a kill at any point or by a
// signal while it waits for a lock, leaves the profile its owner's and them
// able to use it: nothing of theirs is refused at use, no release is said to
// be owed, and a record a kill left naming them owes nothing. Stopped after
// the save, the previous owner's things are released or refused at use. Any
// later reassignment settles it.
TEST(IdentityReassignment, AStoppedReassignmentLeavesTheOwnerTheirProfile) {
  const std::vector<std::string> everything{"pin", "d1", "window", "policy", "loosening"};
  const fs::path record_name = fs::path("profiles") / ".owed-release-p.json";
  // What alice is told of her profile: nothing refused, nothing owed.
  const auto alice_holds_it = [&](const HeldProfile& h) {
    EXPECT_EQ(h.owner(), "alice");
    EXPECT_EQ(h.alices(), everything);
    EXPECT_EQ(h.c.ok({"identity", "show", "alice"}).find("owed a release"), std::string::npos);
    EXPECT_EQ(h.c.ok({"approval", "devices", "list"}).find("owed a release"), std::string::npos);
    EXPECT_EQ(h.c.run({"doctor"}).out.find("Owed profile releases"), std::string::npos);
  };
  const auto settled_by_the_next = [&](const HeldProfile& h) {
    const auto again = h.c.run({"identity", "reassign-profile", "p", "--to", "bob", "--json"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(h.owner(), "bob");
    EXPECT_EQ(h.alices(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(h.c.path() / record_name));
  };

  // Killed before each of its renames, each of its removals and each of its
  // lock takings in turn, until a run goes through.
  if (::access("/usr/bin/strace", X_OK) != 0) {
    std::cout << "[ SKIPPED ROW ] kills: no strace\n";
  } else {
    int before_save = 0, after_save = 0;
    for (const std::string calls : {"rename,renameat,renameat2", "unlink,unlinkat", "flock"}) {
      bool through = false;
      for (int n = 1; n <= 100 && !through; ++n) {
        SCOPED_TRACE("killed at call " + std::to_string(n) + " of " + calls);
        HeldProfile h;
        ProcessOptions opts;
        opts.env = {{"QUILLMERE_CONFIG_DIR", h.c.path().string()}, {"HOME", h.c.path().string()}};
        const auto r = run_process({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + calls, "-e",
                                    "inject=" + calls + ":signal=KILL:when=" + std::to_string(n),
                                    quillmere::test::quillmere_bin(), "identity", "reassign-profile", "p", "--to", "bob",
                                    "--json"},
                                   opts);
        if (r.status == 0) {
          through = true;
          EXPECT_EQ(h.owner(), "bob");
          continue;
        }
        ASSERT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
        if (h.owner() == "alice") {
          ++before_save;
          alice_holds_it(h);
        } else {
          ++after_save;
          EXPECT_EQ(h.owner(), "bob");
          // What alice still holds there is refused at use, the record says so.
          if (!h.alices().empty()) {
            EXPECT_TRUE(fs::exists(h.c.path() / record_name)) << "left unowed";
          }
        }
        settled_by_the_next(h);
      }
      EXPECT_TRUE(through) << calls;
    }
    EXPECT_GT(before_save, 0);
    EXPECT_GT(after_save, 0);
  }

  // Told to stop while it waits for a lock, before the save: nothing changes
  // and it says so, whether SIGINT reached it at its default or ignored (a
  // job a script put in the background).
  struct Stop {
    std::string lock;
    int sig;
    std::string shell;
  };
  const std::vector<Stop> stops = {
      {"profiles/.lock", SIGINT, ""},          {"mobile_app/registry.lock", SIGINT, ""},
      {"mobile_app/registry.lock", SIGINT, "trap '' INT; "},
      {"mobile_app/registry.lock", SIGTERM, ""}, {"approval/.quiet_windows.lock", SIGHUP, ""},
  };
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop.lock + " signal " + std::to_string(stop.sig) + " " + stop.shell);
    HeldProfile h;
    Running run;
    {
      HeldLock held(h.c.path() / stop.lock);
      run = start_reassignment(h, stop.shell);
      const std::string waiting = "Waiting for the lock " + (h.c.path() / stop.lock).string();
      while (read_file(run.err).find(waiting) == std::string::npos) {
        int status = 0;
        ASSERT_EQ(::waitpid(run.pid, &status, WNOHANG), 0) << read_file(run.err);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::kill(run.pid, stop.sig);
      EXPECT_EQ(run.wait(), 128 + stop.sig) << read_file(run.out) << read_file(run.err);
    }
    const auto doc = json::parse(read_file(run.out)).as_object();
    EXPECT_EQ(doc.at("error"), "stopped");
    EXPECT_EQ(json::value_to<std::string>(doc.at("message")), "Stopped by signal " + std::to_string(stop.sig) +
                                     " before the reassignment was saved: profile \"p\" stays with identity \"alice\".");
    EXPECT_FALSE(fs::exists(h.c.path() / record_name));
    alice_holds_it(h);
    settled_by_the_next(h);
  }
}

// A delete ended after its removal of the profile's file and before the
// release of its people (killed there, or simulated by leaving what such a run
// leaves) owes them all a release: the profile created again under the id,
// whichever way, is reached through no pin, phone, quiet window or learned
// policy of the earlier one, its person's included.
TEST(IdentityReassignment, AProfileCreatedAgainAfterAnUnfinishedDeleteOwesNothingOfTheEarlierOne) {
  const std::vector<std::string> everything{"pin", "d1", "window", "policy", "loosening"};
  struct Ending {
    std::string name;
    std::function<bool(HeldProfile&, std::string& skip)> end;
  };
  const std::vector<Ending> endings = {
      {"left as a killed run leaves it",
       [](HeldProfile& h, std::string&) {
         fs::remove(h.profile());
         write_file(h.c.path() / "profiles" / ".owed-release-p.json", R"({"deleted":true,"profile_id":"p"})");
         return true;
       }},
      // Killed at its n-th rename (a file's write), for n = 1, 2, ... until
      // the kill lands after the removal: a run killed before it changed
      // nothing the next run minds, so the same profile is tried again.
      {"killed at its first write after the removal",
       [](HeldProfile& h, std::string& skip) {
         if (::access("/usr/bin/strace", X_OK) != 0) {
           skip = "no strace";
           return false;
         }
         ProcessOptions opts;
         opts.env = {{"QUILLMERE_CONFIG_DIR", h.c.path().string()}, {"HOME", h.c.path().string()}};
         // The delete reaches the keychain (to delete the profile's items) on
         // the session bus this test runs under.
         for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
           if (const char* v = std::getenv(name)) opts.env[name] = v;
         for (int n = 1; n <= 8 && fs::exists(h.profile()); ++n) {
           const auto r = run_process({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename", "-e",
                                       "inject=rename:signal=KILL:when=" + std::to_string(n),
                                       quillmere::test::quillmere_bin(), "profile", "delete", "p", "--yes", "--json"},
                                      opts);
           if (r.status == 0) break;
         }
         if (fs::exists(h.profile()) || !fs::exists(h.c.path() / "profiles" / ".owed-release-p.json")) {
           skip = "no run was stopped between its removal and its release (no keychain to delete from?)";
           return false;
         }
         return true;
       }},
  };
  struct Again {
    std::string name;
    std::vector<std::vector<std::string>> commands;
  };
  const std::vector<Again> agains = {
      {"create", {{"profile", "create", "p"}, {"identity", "reassign-profile", "p", "--to", "alice"}}},
      {"fork", {{"profile", "template", "create", "t"}, {"profile", "fork", "--from", "t", "--id", "p", "--identity", "alice"}}},
  };
  for (const auto& e : endings) {
    for (const auto& again : agains) {
      SCOPED_TRACE(e.name + " / " + again.name);
      HeldProfile h;
      ASSERT_EQ(h.alices(), everything);
      std::string skip;
      if (!e.end(h, skip)) {
        std::cout << "[ SKIPPED ROW ] " << e.name << ": " << skip << "\n";
        continue;
      }
      const fs::path record = h.c.path() / "profiles" / ".owed-release-p.json";
      ASSERT_TRUE(fs::exists(record));
      EXPECT_NE(h.c.run({"doctor"}).out.find(
                    "  - profile \"p\": deleted, and everyone who held it is still owed a release (pins, phones, quiet "
                    "windows, learned policies); `" +
                    quillmere::test::hint_command_in(h.c.path(), "profile create p") + "` makes it"),
                std::string::npos);
      for (const auto& command : again.commands) {
        const auto r = h.c.run(command);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
      }
      EXPECT_EQ(h.owner(), "alice");
      EXPECT_EQ(h.alices(), std::vector<std::string>{});
      EXPECT_FALSE(fs::exists(record));
    }
  }
}

// A delete killed at any of its file writes or removals (the n-th of them,
// for n = 1, 2, ... until a run is not stopped) leaves nothing the next holder
// of the id reaches: the operator runs the delete again when it was stopped
// before its removal, creates the id again and gives the profile to its
// person, and the earlier holder's pin, phone, quiet window and learned
// policy are gone, for a profile deleted and for a person deleted alike.
TEST(IdentityReassignment, ADeleteKilledAtAnyPointLeavesTheNextHolderNothing) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace";
  // A profile's delete deletes its credentials: without a keychain it is incomplete.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (run under scripts/with-keyring)";
  const std::string writes = "rename,renameat,renameat2,unlink,unlinkat";
  struct Row {
    std::string what;
    std::vector<std::string> remove;
    std::vector<std::string> gone_if_fails;  // succeeds while the deleted one still stands
    std::vector<std::vector<std::string>> again;
  };
  const std::vector<Row> rows = {
      {"profile delete", {"profile", "delete", "p", "--yes", "--json"}, {"profile", "show", "p"},
       {{"profile", "create", "p"}, {"identity", "reassign-profile", "p", "--to", "alice"}}},
      {"identity delete", {"identity", "delete", "alice", "--yes"}, {"identity", "show", "alice"},
       {{"identity", "create", "alice", "--kind", "human"}, {"identity", "reassign-profile", "p", "--to", "alice"}}},
  };
  for (const auto& row : rows) {
    bool finished = false;
    for (int n = 1; n <= 40 && !finished; ++n) {
      SCOPED_TRACE(row.what + ", killed at write " + std::to_string(n));
      HeldProfile h;
      ProcessOptions opts;
      opts.env = {{"QUILLMERE_CONFIG_DIR", h.c.path().string()}, {"HOME", h.c.path().string()}};
      for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
        if (const char* v = std::getenv(name)) opts.env[name] = v;
      std::vector<std::string> argv{"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + writes,
                                    "-e", "inject=" + writes + ":signal=KILL:when=" + std::to_string(n),
                                    quillmere::test::quillmere_bin()};
      argv.insert(argv.end(), row.remove.begin(), row.remove.end());
      const auto killed = run_process(argv, opts);
      finished = killed.status == 0;
      // Stopped before its removal: the operator deletes again, reaching the
      // same keychain as the stopped run (without it the credentials of the
      // id cannot be deleted and the delete is incomplete).
      if (h.c.run(row.gone_if_fails, opts).status == 0) {
        const auto r = h.c.run(row.remove, opts);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
      }
      for (const auto& command : row.again) {
        const auto r = h.c.run(command, opts);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
      }
      EXPECT_EQ(h.owner(), "alice");
      EXPECT_EQ(h.alices(), std::vector<std::string>{});
    }
    EXPECT_TRUE(finished) << row.what << ": still stopped after 40 writes";
  }
}

// What stands where a lock or an owed-release record should be and is no
// regular file is named in the error with what it is. A store's lock of the
// wrong kind leaves that store unreleased, its path in the reason; an owed
// record of the wrong kind refuses a reassignment as unreadable, naming it
// and what to do, and a delete of the profile replaces it, leaving nothing
// to block a later profile of the id.
TEST(IdentityReassignment, WrongKindsOfLocksAndRecordsAreNamed) {
  struct Kind {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Kind> kinds = {
      {"directory", [](const fs::path& p) { fs::create_directories(p); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }},
  };
  for (const auto& lock : {"mobile_app/registry.lock", "approval/.quiet_windows.lock"}) {
    for (const auto& k : kinds) {
      SCOPED_TRACE(std::string(lock) + " " + k.name);
      HeldProfile h;
      const fs::path path = h.c.path() / lock;
      fs::create_directories(path.parent_path());
      fs::remove(path);
      k.make(path);
      const auto r = h.c.run({"identity", "reassign-profile", "p", "--to", "bob", "--json"});
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      const auto failed = json::parse(r.out).at("released").at("not_released").as_array();
      ASSERT_FALSE(failed.empty()) << r.out;
      // Each reason names the lock file it could not use.
      for (const auto& f : failed) EXPECT_NE(f.at("reason").as_string().find(path.string()), std::string::npos) << r.out;
    }
  }
  std::vector<Kind> records = kinds;
  records.push_back({"over 4 KiB", [](const fs::path& p) {
                       write_file(p, R"({"profile_id":"p","previous_owner":"alice","pad":")" + std::string(5000, 'x') +
                                         "\"}");
                     }});
  for (const auto& k : records) {
    SCOPED_TRACE("record " + k.name);
    HeldProfile h;
    const fs::path record = h.c.path() / "profiles" / ".owed-release-p.json";
    k.make(record);
    const auto r = h.c.run({"identity", "reassign-profile", "p", "--to", "bob", "--json"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const auto doc = json::parse(r.out);
    EXPECT_EQ(doc.at("error"), "read_error") << r.out;
    EXPECT_NE(doc.at("message").as_string().find("could not read " + record.string() +
                                                 ": not usable as an owed-release record ("),
              std::string::npos)
        << r.out;
    EXPECT_NE(doc.at("message").as_string().find("remove it, check who still holds profile p"), std::string::npos)
        << r.out;
    EXPECT_EQ(h.owner(), "alice");
  }
}

// A phone's enrolment reads its person under the identities' lock, after the
// profiles' lock: a person disabled while the enrolment waits, or deleted
// before it, is refused, and no phone of theirs registers. A registry lock held elsewhere
// refuses the enrolment, naming that lock, and lets the profiles' lock go.
TEST(PhoneEnrolment, APersonDisabledOrDeletedWhileItWaitsIsRefused) {
  // alice's phone key and its proof of possession for alice.
  const std::string body =
      R"({"public_key_spki_b64":"MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEQNRs29rr4a68lZYaHtyPaNhTqJ2xZgXa3wocgg4rGdn4hcmklJi3pJkJ/ZGC9SUwZDJBtk5RvaQj7+OuiwoT9w==","pop_signature":"YRVRiv36IOThL8SMyl2D7I5hxgroblAiREkPWdTHecCHNML6AeBR96w33VUagjGdnyiXs3iLOm22QehgxcVRLw"})";
  const auto enrolled_devices = [](const HeldProfile& h) {
    std::size_t n = 0;
    const auto devices = json::parse(read_file(h.c.path() / "mobile_app" / "devices.json"));
    for (const auto& d : devices.at("devices").as_array())
      if (d.at("identity_id") == "alice" && d.at("device_id") != "d1") ++n;
    return n;
  };
  {
    // Nothing held: the phone registers (the body is a valid proof).
    HeldProfile h;
    const auto r = run_process({MOBILE_STORE_DRIVER, "enroll", h.c.path().string(), "alice"}, with_stdin(body));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(enrolled_devices(h), 1u);
  }
  // A delete stamps the profiles bound to the person under the profiles'
  // lock itself, so it cannot run while that lock is held here: it is made
  // before the enrolment, which is refused all the same.
  {
    HeldProfile h;
    h.c.ok({"identity", "delete", "alice", "--yes"});
    const auto r = run_process({MOBILE_STORE_DRIVER, "enroll", h.c.path().string(), "alice"}, with_stdin(body));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(enrolled_devices(h), 0u) << r.out;
  }
  for (const std::vector<std::string> change : {std::vector<std::string>{"identity", "disable", "alice"}}) {
    SCOPED_TRACE(change[1]);
    HeldProfile h;
    const fs::path pid_file = h.c.dir / "enroll.pid";
    const fs::path profiles_lock = h.c.path() / "profiles" / ".lock";
    std::optional<HeldLock> held(std::in_place, profiles_lock);
    auto enrolment = std::async(std::launch::async, [&] {
      return run_process({"/bin/sh", "-c", "echo $$ > \"$0\"; exec \"$@\"", pid_file.string(), MOBILE_STORE_DRIVER,
                          "enroll", h.c.path().string(), "alice"},
                         with_stdin(body));
    });
    // Waits until the enrolment has the profiles' lock file open (it is
    // waiting for it), so that the change below happens while it waits.
    bool waiting = false;
    while (!waiting && enrolment.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      std::error_code ec;
      const auto pid = fs::exists(pid_file, ec) ? read_file(pid_file) : std::string();
      if (pid.empty() || pid.back() != '\n') continue;
      const fs::path fds = "/proc/" + pid.substr(0, pid.size() - 1) + "/fd";
      for (const auto& e : fs::directory_iterator(fds, ec))
        if (fs::read_symlink(e.path(), ec) == profiles_lock) waiting = true;
    }
    ASSERT_TRUE(waiting) << enrolment.get().out;
    h.c.ok(change);
    held.reset();
    const auto r = enrolment.get();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(enrolled_devices(h), 0u) << r.out;
  }
  {
    HeldProfile h;
    const fs::path registry_lock = h.c.path() / "mobile_app" / "registry.lock";
    ProcessResult r;
    {
      HeldLock held(registry_lock);
      r = run_process({MOBILE_STORE_DRIVER, "enroll", h.c.path().string(), "alice"}, with_stdin(body));
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(registry_lock.string() + " stayed locked by another process"), std::string::npos) << r.out;
    EXPECT_EQ(enrolled_devices(h), 0u);
  }
}

// ---- local token ------------------------------------------------------------------------------------

TEST(IdentityLocalToken, StatusAndRetiredIssue) {
  IdentityCliCfg c;
  EXPECT_EQ(c.ok({"identity", "local-token", "status", "alice"}), "identity \"alice\" local-token: unset\n");
  EXPECT_EQ(c.ok({"identity", "local-token", "status", "Not A Slug", "--json"}),
            R"({"action":"local_token_status","id":"Not A Slug","issuer":"https://quillmere.localhost/bundled","status":"ok","token_set":false})"
            "\n");
  write_file(c.path() / ".bundled-user-token-set.alice", "");
  EXPECT_EQ(c.ok({"identity", "local-token", "status", "alice"}), "identity \"alice\" local-token: set\n");
  EXPECT_EQ(c.json({"identity", "local-token", "issue", "alice", "--json"}, 1).at("code"), "local_token_retired");
  EXPECT_TRUE(fs::exists(c.path() / ".bundled-user-token-set.alice"));
  EXPECT_EQ(c.json({"identity", "local-token", "revoke", "Alice", "--confirm", "--json"}, 1).at("code"),
            "invalid_identity_id");
  EXPECT_TRUE(fs::exists(c.path() / ".bundled-user-token-set.alice"));
}

// ---- access log --------------------------------------------------------------------------------------

TEST(IdentityAccessLog, ListSummaryAndPaging) {
  IdentityCliCfg c;
  EXPECT_EQ(c.ok({"identity", "access-log"}), "No access events.\n");
  EXPECT_EQ(c.ok({"identity", "access-log", "--json"}), "{\"count\":0,\"events\":[],\"status\":\"ok\"}\n");
  // Events planted straight into the log's table.
  const fs::path db = c.path() / "access_audit" / "access.db";
  std::string sql =
      "INSERT INTO events(ts_ms, identity_id, event, ip, user_agent, detail, outcome) VALUES "
      "(1000, 'alice', 'login_ok', '10.0.0.1', 'UA/1', 'password', 'ok'),"
      "(2000, NULL, 'a_rather_long_event_kind', NULL, NULL, NULL, 'ok'),"
      "(3000, 'alice', 'mcp_access', '10.0.0.2', 'UA/2', '/mcp', 'ok');";
  for (int i = 0; i < 600; ++i) sql += "INSERT INTO events(ts_ms, identity_id, event, outcome) VALUES (5, 'bulk', 'token_issued', 'ok');";
  auto r = run_process({"/usr/bin/sqlite3", db.string(), sql});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(c.ok({"identity", "access-log", "--identity", "alice"}),
            "3000  mcp_access        id=alice  ip=10.0.0.2  ua=UA/2  /mcp\n"
            "1000  login_ok          id=alice  ip=10.0.0.1  ua=UA/1  password\n");
  EXPECT_EQ(c.ok({"identity", "access-log", "--event", "a_rather_long_event_kind"}),
            "2000  a_rather_long_event_kind  id=-  ip=-  ua=-  \n");
  auto page = c.json({"identity", "access-log", "--identity", "alice", "--limit", "1", "--offset", "1", "--json"});
  EXPECT_EQ(page.at("events"), json::parse(R"([{"detail":"password","event":"login_ok","id":1,"identity_id":"alice",
      "ip":"10.0.0.1","outcome":"ok","ts_ms":1000,"user_agent":"UA/1"}])"));
  const std::vector<std::pair<std::vector<std::string>, int>> bounds = {
      {{"--limit", "0"}, 50}, {{"--limit", "1000"}, 500}, {{"--limit=-3"}, 50}, {{"--offset=-1", "--limit", "2"}, 2}};
  for (const auto& [args, count] : bounds) {
    std::vector<std::string> a{"identity", "access-log", "--json"};
    a.insert(a.end(), args.begin(), args.end());
    EXPECT_EQ(c.json(a).at("count"), count) << args[0];
  }
  EXPECT_EQ(c.json({"identity", "access-log", "--offset=-1", "--limit", "1", "--json"}).at("events").at(0).at("ts_ms"),
            3000);

  const std::string summary = c.ok({"identity", "access-log", "--summary", "--identity", " alice "});
  EXPECT_EQ(summary,
            "access summary for alice\n  login_ok:      1\n  login_fail:    0\n  mcp_access:    1\n"
            "  last_login:    1000  ip=10.0.0.1  ua=UA/1\n  last_mcp:      3000  ip=10.0.0.2\n"
            "  distinct_ips:  2\n  distinct_uas:  2\n");
  EXPECT_EQ(c.ok({"identity", "access-log", "--summary", "--identity", "alice", "--event", "x", "--limit", "1"}),
            summary);
  EXPECT_EQ(c.ok({"identity", "access-log", "--summary", "--identity", "nobody"}),
            "access summary for nobody\n  login_ok:      0\n  login_fail:    0\n  mcp_access:    0\n"
            "  last_login:    n/a  ip=n/a  ua=n/a\n  last_mcp:      n/a  ip=n/a\n  distinct_ips:  0\n"
            "  distinct_uas:  0\n");
  EXPECT_EQ(c.ok({"identity", "access-log", "--summary", "--identity", "nobody", "--json"}),
            R"({"status":"ok","summary":{"distinct_ips":0,"distinct_user_agents":0,"identity_id":"nobody","last_login_ip":null,"last_login_ms":null,"last_login_ua":null,"last_mcp_ip":null,"last_mcp_ms":null,"login_fail_total":0,"login_ok_total":0,"mcp_access_total":0}})"
            "\n");
}

// ---- ensure-remote --------------------------------------------------------------------------------------

// The keyring's bus for the bearer that reconcile stores, and the lock that
// keeps tests sharing the keyring's vault item apart.
struct KeyringEnv {
  quillmere::test::KeyringLock lock;
  ProcessOptions opts;
  KeyringEnv() {
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
      if (const char* v = std::getenv(name)) opts.env[name] = v;
  }
};

TEST(IdentityEnsureRemote, Outcomes) {
  if (!std::getenv("QUILLMERE_KEYRING_HOME")) GTEST_SKIP() << "reconcile stores a bearer: run under scripts/with-keyring";
  KeyringEnv keyring;
  IdentityCliCfg c;
  c.human("alice", "Alice");
  c.ok({"identity", "create", "bot", "--kind", "agent", "--owner", "alice"});
  auto agent = c.run({"identity", "ensure-remote", "bot"});
  EXPECT_EQ(agent.status, 2);
  EXPECT_EQ(agent.err, "identity ensure-remote: identity bot is an agent; remote MCP is for humans\n");
  EXPECT_EQ(agent.out, "");
  EXPECT_EQ(c.json({"identity", "ensure-remote", "bot", "--json"}, 2).size(), 2u);

  // The template admits a plugin not installed here: said, and kept.
  const auto made = c.run({"profile", "template", "create", "developer", "--plugins", "psa"});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.err.find("note: plugin 'psa' is not installed"), std::string::npos) << made.err;
  // The instance gets a worker row; its worker is not started while the
  // gateway is disabled.
  EXPECT_EQ(c.ok({"identity", "ensure-remote", "alice", "--from", " developer "}, keyring.opts),
            "identity \"alice\" remote composition: profile=alice created=true pinned=true localhost=true\n"
            "  forked from template developer\n  gateway workers: 1\n"
            "  workers not started: the gateway is disabled\n");
  // The worker gets the first free port from 9411 up: another installation on
  // this machine may hold the first ones, so the port is read back.
  const std::string listed = c.ok({"identity", "ensure-remote", "alice", "--json"}, keyring.opts);
  const auto port = json::parse(listed).at("workers").at(0).at("port").as_int64();
  EXPECT_GE(port, 9411);
  EXPECT_LE(port, 65535);
  const std::string p = std::to_string(port);
  EXPECT_EQ(listed,
            R"({"action":"identity_ensure_remote","created_profile":false,"gateway_enabled":false,"identity_id":"alice","localhost":true,"pinned":false,"profile_id":"alice","skipped":[],"status":"ok","template_used":null,"worker_starts":[],"workers":[{"newly_allocated":false,"port":)" +
                p + R"(,"profile_id":"alice","upstream":"http://127.0.0.1:)" + p + R"("}]})" + "\n");
  EXPECT_EQ(c.ok({"identity", "ensure-remote", "alice"}, keyring.opts),
            "identity \"alice\" remote composition: profile=alice created=false pinned=false localhost=true\n"
            "  gateway workers: 1\n  workers not started: the gateway is disabled\n");
  EXPECT_NE(read_file(c.path() / "gateway.toml").find("upstream = \"http://127.0.0.1:" + p + "\""), std::string::npos);
  // Without the keychain the bearer cannot be stored: reconcile fails the command.
  c.human("bea");
  auto nokeys = c.run({"identity", "ensure-remote", "bea"});
  EXPECT_EQ(nokeys.status, 2);
  EXPECT_EQ(nokeys.err.rfind("identity ensure-remote: gateway reconcile: could not ensure transport http bearer for "
                             "profile ",
                             0),
            0u)
      << nokeys.err;
  c.ok({"identity", "disable", "alice"});
  EXPECT_EQ(c.run({"identity", "ensure-remote", "alice"}).err, "identity ensure-remote: identity alice is disabled\n");
}

}  // namespace

// Links to an owner of their own, through the built binary: an agent's human
// owner, an instance's template and the identity a journal row was made for.
// Once the owner is deleted the link reaches nothing, also when an owner is
// created again under its id; the commands that follow it say so.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/build_paths.hpp"
#include "tests/support/live_serve.hpp"
#include "tests/support/process.hpp"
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

struct Cfg {
  TempDir dir;
  fs::path path() const { return dir / "cfg"; }
  ProcessResult run(const std::vector<std::string>& args) const {
    ProcessOptions opts;
    opts.stdin_data = "";
    // A profile's delete deletes its credentials: it reaches the keychain.
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
      if (const char* v = std::getenv(name)) opts.env[name] = v;
    return run_quillmere(args, path(), opts);
  }
  void ok(const std::vector<std::string>& args) const {
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << args.at(0) << " " << args.at(1) << ": " << r.err << r.out;
  }
  json::object doc(const std::vector<std::string>& args, int status = 0) const {
    auto r = run(args);
    EXPECT_EQ(r.status, status) << r.err << r.out;
    auto v = json::parse(r.out.empty() ? "{}" : r.out);
    return v.is_object() ? v.as_object() : json::object{};
  }
  // The members named `key` of the doctor's JSON lines.
  std::optional<json::value> doctor(std::string_view key) const {
    auto r = run({"doctor", "--json"});
    std::size_t at = 0;
    while (at < r.out.size()) {
      const std::size_t end = r.out.find('\n', at);
      const std::string line = r.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? r.out.size() : end + 1;
      boost::system::error_code ec;
      auto v = json::parse(line, ec);
      if (!ec && v.is_object())
        if (const auto* m = v.as_object().if_contains(key)) return *m;
    }
    return std::nullopt;
  }
};

TEST(OwnerLinks, AnAgentOfADeletedHumanIsOwnedByNobodyUntilGivenAnOwner) {
  Cfg c;
  c.ok({"identity", "create", "boss", "--kind", "human"});
  c.ok({"identity", "create", "bot", "--kind", "agent", "--owner", "boss"});
  c.ok({"profile", "create", "pb"});
  c.ok({"identity", "reassign-profile", "pb", "--to", "bot"});
  EXPECT_EQ(c.doc({"identity", "show", "bot", "--json"}).at("owner_state"), "owned");
  // The delete names the agents it leaves owned by nobody.
  EXPECT_EQ(c.doc({"identity", "delete", "boss", "--yes", "--json"}).at("agents_unowned"), json::parse(R"(["bot"])"));

  struct Step {
    const char* name;
    std::vector<std::vector<std::string>> commands;
    const char* state;
  };
  const Step steps[] = {
      {"owner deleted", {}, "gone"},
      {"a human created again under the owner's id", {{"identity", "create", "boss", "--kind", "human"}}, "replaced"},
      {"and again", {{"identity", "delete", "boss", "--yes"}, {"identity", "create", "boss", "--kind", "human"}},
       "replaced"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    for (const auto& command : s.commands) c.ok(command);

    // Listed, and said to be owned by nobody.
    const auto list = c.doc({"identity", "list", "--json"});
    bool listed = false;
    for (const auto& row : list.at("identities").as_array())
      if (row.at("id") == "bot") {
        listed = true;
        EXPECT_EQ(row.at("owner_state"), s.state);
      }
    EXPECT_TRUE(listed);
    EXPECT_NE(c.run({"identity", "list"}).out.find("agent \"bot\" is owned by nobody"), std::string::npos);
    EXPECT_EQ(c.doc({"identity", "show", "bot", "--json"}).at("owner_state"), s.state);
    EXPECT_NE(c.run({"identity", "show", "bot"}).out.find("is owned by nobody"), std::string::npos);
    const auto links = c.doctor("unowned_links");
    ASSERT_TRUE(links.has_value());
    EXPECT_EQ(links->at("agents").at(0).at("agent"), "bot");

    // Nothing reaches through the owner's id: the agent's profile is not
    // served, and the human's listing of their agents' calls leaves it out.
    auto serve = c.run({"serve", "--profile", "pb"});
    EXPECT_EQ(serve.status, 2) << serve.err;
    const bool gone = std::string(s.state) == "gone";
    EXPECT_NE(serve.err.find(gone ? "owner identity does not exist" : "does not own it"), std::string::npos)
        << serve.err;
    if (std::string(s.state) == "replaced") {
      auto requests = c.run({"approval", "requests", "--identity", "boss", "--include-owned-agents", "--json"});
      EXPECT_EQ(requests.out.find("\"pb\""), std::string::npos) << requests.out;
    }
  }

  // Given an owner again, it is theirs: served, and nothing left to report.
  c.ok({"identity", "set-owner", "bot", "--owner", "boss"});
  EXPECT_EQ(c.doc({"identity", "show", "bot", "--json"}).at("owner_state"), "owned");
  EXPECT_FALSE(c.doctor("unowned_links").has_value());
  auto serve = c.run({"serve", "--profile", "pb"});
  EXPECT_NE(serve.err.find("bound to agent profile profile=pb"), std::string::npos) << serve.err;

  // An owner that is missing is refused, and the agent stays as it was.
  auto refused = c.doc({"identity", "set-owner", "bot", "--owner", "nobody", "--json"}, 1);
  EXPECT_EQ(refused.at("error"), "invalid_owner");
  EXPECT_EQ(c.doc({"identity", "show", "bot", "--json"}).at("owner_state"), "owned");
}

// Records written before creation stamps existed: the delete marks what the
// identity held as its own, also for an agent owned by nobody (whose record
// does not load as an owned agent), so an identity created again under its id
// is given nothing by the id alone.
TEST(OwnerLinks, AnUnownedAgentDeletedLeavesItsProfilesToNobodyOfItsId) {
  Cfg c;
  c.ok({"identity", "create", "boss", "--kind", "human"});
  c.ok({"identity", "create", "bot", "--kind", "agent", "--owner", "boss"});
  c.ok({"profile", "create", "pb"});
  c.ok({"identity", "reassign-profile", "pb", "--to", "bot"});
  const auto unstamp = [&](const fs::path& file) {
    std::string kept, text = read_file(file);
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      end = end == std::string::npos ? text.size() : end + 1;
      const std::string line = text.substr(at, end - at);
      if (line.find("incarnation") == std::string::npos) kept += line;
      at = end;
    }
    quillmere::test::write_file(file, kept);
  };
  for (const auto& file : {c.path() / "identities" / "boss.toml", c.path() / "identities" / "bot.toml",
                           c.path() / "profiles" / "pb.toml"})
    unstamp(file);

  c.ok({"identity", "delete", "boss", "--yes"});
  c.ok({"identity", "delete", "bot", "--yes"});
  c.ok({"identity", "create", "bot", "--kind", "human"});
  auto serve = c.run({"serve", "--profile", "pb"});
  EXPECT_EQ(serve.status, 2) << serve.err;
  EXPECT_NE(serve.err.find("was given to an earlier identity bot"), std::string::npos) << serve.err;
}

// A standing approval of one person (a quiet window armed for them, a
// learned policy) is recorded only for the person the profile acts for: one
// for another person, a deleted one, one created again under a deleted
// holder's id or an agent owned by nobody would approve nothing, so it is
// refused, naming who holds the profile and the command that would work. A
// phone's smoke test of such a profile acts for nobody, as `serve` refuses it.
TEST(OwnerLinks, AStandingApprovalIsRecordedOnlyForThePersonTheProfileActsFor) {
  Cfg c;
  for (const char* human : {"first", "second", "boss"}) c.ok({"identity", "create", human, "--kind", "human"});
  c.ok({"identity", "create", "bot", "--kind", "agent", "--owner", "boss"});
  c.ok({"profile", "create", "p"});
  c.ok({"identity", "reassign-profile", "p", "--to", "first"});
  c.ok({"profile", "create", "pb"});
  c.ok({"identity", "reassign-profile", "pb", "--to", "bot"});
  // A phone the operator paired to each profile: a smoke test that reached
  // it would wait for an answer.
  quillmere::test::write_file(
      c.path() / "mobile_app" / "devices.json",
      R"({"devices":[{"device_id":"dev_p","profile_id":"p","label":"Phone","public_key_spki_b64":"AAAA",)"
      R"("enclave_backed":true,"created_at":"unix:1700000000"},{"device_id":"dev_pb","profile_id":"pb",)"
      R"("label":"Phone","public_key_spki_b64":"AAAA","enclave_backed":true,"created_at":"unix:1700000000"}]})");
  const std::string program = QUILLMERE_BIN;

  struct Row {
    const char* name;
    std::vector<std::vector<std::string>> before;
    std::string identity;
    std::string profile;
    std::string error;               // empty: recorded
    std::vector<std::string> says;   // in the refusal
    std::string smoke_test;          // in the phone test's refusal (empty: not run)
  };
  const Row rows[] = {
      {"the holder", {}, "first", "p", "", {}, ""},
      {"another person", {}, "second", "p", "not_profile_holder",
       {"identity \"second\" does not hold profile p", "Profile p is held by identity first: `",
        program + " approval quiet arm --profile p --identity first --minutes 15`",
        program + " approval learned-policy remember --identity first --profile p --plugin acme --action put`"},
       ""},
      {"the owner of the agent that holds it", {}, "boss", "pb", "not_profile_holder",
       {"does not hold profile pb", "Profile pb is held by identity bot: `"}, ""},
      {"an id nobody has", {}, "nobody", "p", "not_profile_holder",
       {"identity \"nobody\" does not exist", "held by identity first"}, ""},
      {"an id that is no id", {}, "x\n$(id)", "p", "not_profile_holder", {"identity \"x\\n$(id)\" does not exist"}, ""},
      {"a profile nobody has", {}, "first", "ghost", "unknown_profile", {"profile \"ghost\" does not exist"}, ""},
      {"the holder deleted", {{"identity", "delete", "first", "--yes"}}, "first", "p", "not_profile_holder",
       {"identity \"first\" does not exist", "Profile p is held by nobody now",
        program + " identity reassign-profile p --to <identity>`"},
       "which does not exist"},
      {"created again under the holder's id", {{"identity", "create", "first", "--kind", "human"}}, "first", "p",
       "not_profile_holder", {"identity \"first\" does not hold profile p", "Profile p is held by nobody now"},
       "was given to an earlier identity first, deleted since"},
      {"an agent owned by nobody", {{"identity", "delete", "boss", "--yes"}}, "bot", "pb", "not_profile_holder",
       {"agent \"bot\" is owned by nobody", program + " identity set-owner bot --owner <human>`",
        "Profile pb is held by nobody now"},
       "owned by nobody"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& command : row.before) c.ok(command);
    const std::vector<std::vector<std::string>> commands = {
        {"approval", "quiet", "arm", "--profile", row.profile, "--identity", row.identity, "--json"},
        {"approval", "learned-policy", "remember", "--identity", row.identity, "--profile", row.profile, "--plugin",
         "acme", "--action", "put", "--json"},
    };
    for (const auto& command : commands) {
      SCOPED_TRACE(command.at(1));
      const auto r = c.run(command);
      if (row.error.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        continue;
      }
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(r.out, "");
      const auto refusal = json::parse(r.err);
      EXPECT_EQ(refusal.at("error"), json::value(row.error));
      const std::string message(refusal.at("message").as_string());
      for (const auto& words : row.says)
        if (words.find(command.at(1) == "quiet" ? "learned-policy" : "quiet arm") == std::string::npos)
          EXPECT_NE(message.find(words), std::string::npos) << message;
    }
    // Nothing of a refused one was recorded.
    if (!row.error.empty()) {
      const auto windows = c.doc({"approval", "quiet", "list", "--json"});
      const auto policies = c.doc({"approval", "learned-policy", "list", "--json"});
      for (const auto& w : windows.at("windows").as_array())
        EXPECT_FALSE(w.as_object().if_contains("identity_id") && w.at("identity_id") == json::value(row.identity) &&
                     w.at("profile_id") == json::value(row.profile))
            << w;
      for (const auto& lp : policies.at("policies").as_array())
        EXPECT_FALSE(lp.at("identity_id") == json::value(row.identity) &&
                     lp.at("profile_id") == json::value(row.profile))
            << lp;
    }
    if (!row.smoke_test.empty()) {
      const auto start = std::chrono::steady_clock::now();
      const auto r = c.run({"approval", "test", "--provider", "mobile_app", "--profile", row.profile, "--json"});
      // Asking the phone would wait out the 90 s ceremony deadline.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "the phone was asked";
      EXPECT_EQ(r.status, 1);
      const auto doc = json::parse(r.out);
      EXPECT_EQ(doc.at("outcome"), "unavailable") << doc;
      EXPECT_NE(doc.at("message").as_string().find(row.smoke_test), std::string::npos) << doc;
    }
  }
}

TEST(OwnerLinks, AnInstanceOfADeletedTemplateHasNoParent) {
  // A profile's delete deletes its credentials: without a keychain it is incomplete.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (run under scripts/with-keyring)";
  Cfg c;
  c.ok({"identity", "create", "alice", "--kind", "human"});
  c.ok({"profile", "template", "create", "tpl-ol", "--plugins", "psa"});
  c.ok({"profile", "fork", "--from", "tpl-ol", "--id", "kid-ol", "--identity", "alice"});
  EXPECT_EQ(c.doc({"profile", "show", "kid-ol", "--json"}).at("parent_state"), "current");

  struct Step {
    const char* name;
    std::vector<std::vector<std::string>> commands;
    const char* error;
  };
  const Step steps[] = {
      {"template created again", {{"profile", "delete", "tpl-ol", "--yes"},
                                  {"profile", "template", "create", "tpl-ol", "--plugins", "rmm"}},
       "parent_replaced"},
      {"and deleted", {{"profile", "delete", "tpl-ol", "--yes"}}, "parent_not_found"},
      {"and created again once more", {{"profile", "template", "create", "tpl-ol", "--plugins", "rmm"}},
       "parent_replaced"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    for (const auto& command : s.commands) c.ok(command);
    for (const char* verb : {"resync", "drift"}) {
      auto refused = c.doc({"profile", verb, "kid-ol", "--json"}, 1);
      EXPECT_EQ(refused.at("error"), s.error);
      if (std::string(s.error) == "parent_replaced") {
        const std::string said = c.run({"profile", verb, "kid-ol"}).err;
        EXPECT_NE(said.find("was deleted and created again since profile kid-ol was forked from it"), std::string::npos)
            << said;
        EXPECT_NE(said.find("quillmere profile fork --from tpl-ol"), std::string::npos) << said;
      }
    }
    const auto kid = c.doc({"profile", "show", "kid-ol", "--json"});
    EXPECT_EQ(kid.at("plugins"), json::parse(R"(["psa"])")) << "nothing of the new template was pulled in";
    EXPECT_EQ(kid.at("parent_state"), s.error);
    const std::string listed = c.run({"profile", "list"}).out;
    EXPECT_NE(listed.find(std::string("note: ") + (std::string(s.error) == "parent_replaced"
                                                        ? "template tpl-ol was deleted and created again"
                                                        : "parent template tpl-ol for profile kid-ol does not exist")),
              std::string::npos)
        << listed;
    const auto links = c.doctor("unowned_links");
    ASSERT_TRUE(links.has_value());
    EXPECT_EQ(links->at("instances").at(0).at("profile"), "kid-ol");
    EXPECT_EQ(links->at("instances").at(0).at("parent_state"), s.error);
  }

  // An instance forked from the template there now is its child.
  c.ok({"profile", "fork", "--from", "tpl-ol", "--id", "kid2-ol", "--identity", "alice"});
  c.ok({"profile", "plugins", "tpl-ol", "--set", "rmm,psa"});
  EXPECT_EQ(c.doc({"profile", "resync", "kid2-ol", "--json"}).at("action"), "resynced");
}

// `stats --identity` counts a profile's calls made while it acted for that
// identity as created now: not those of an earlier identity of the id, also
// across two creations again, nor the stamp in what `stats export` writes.
TEST(OwnerLinks, AnIdentityFilterCountsOnlyTheCallsOfTheIdentityCreatedNow) {
  // The fixture's identity `op`, its profile `p1` and a plugin with `echo`.
  TempDir dir;
  ASSERT_EQ(run_process({MCP_FIXTURE_BIN, dir.path().string()}).status, 0);
  auto run = [&](const std::vector<std::string>& args) {
    ProcessOptions opts;
    opts.stdin_data = "";
    return run_quillmere(args, dir.path(), opts);
  };
  auto calls = [&](std::vector<std::string> filter) {
    std::vector<std::string> args{"stats", "calls", "--json"};
    args.insert(args.end(), filter.begin(), filter.end());
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out).at("calls").as_array().size();
  };
  auto call_echo = [&] {
    quillmere::test::LiveServe serve(dir.path());
    ASSERT_GT(serve.pid(), 0);
    serve.initialize();
    serve.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"x":1}}})");
    ASSERT_TRUE(serve.answer(2).has_value()) << read_file(dir / "serve-stderr.log");
    serve.close_input();
    EXPECT_EQ(serve.wait_exit(), std::optional<int>(0)) << read_file(dir / "serve-stderr.log");
  };
  auto recreate_op = [&] {
    ASSERT_EQ(run({"identity", "delete", "op", "--yes"}).status, 0);
    ASSERT_EQ(run({"identity", "create", "op", "--kind", "human"}).status, 0);
    ASSERT_EQ(run({"identity", "reassign-profile", "p1", "--to", "op"}).status, 0);
  };
  auto stamp = [&] {
    const std::string text = read_file(dir / "identities" / "op.toml");
    const auto at = text.find("incarnation = \"");
    return at == std::string::npos ? std::string() : text.substr(at + 15, 32);
  };

  // The fixture's identity predates stamps: its calls are its own.
  call_echo();
  EXPECT_EQ(calls({"--identity", "op"}), 1u);

  std::vector<std::string> stamps;
  recreate_op();
  stamps.push_back(stamp());
  EXPECT_EQ(calls({"--identity", "op"}), 0u) << "the earlier op's call";
  call_echo();
  EXPECT_EQ(calls({"--identity", "op"}), 1u);

  recreate_op();
  stamps.push_back(stamp());
  EXPECT_EQ(calls({"--identity", "op"}), 0u);
  call_echo();
  EXPECT_EQ(calls({"--identity", "op"}), 1u);
  EXPECT_EQ(calls({}), 3u) << "unfiltered, every call is counted";
  auto tools = run({"stats", "tools", "--identity", "op", "--json"});
  EXPECT_NE(tools.out.find("\"calls\":1"), std::string::npos) << tools.out;

  const fs::path out = dir / "export.json";
  ASSERT_EQ(run({"stats", "export", "--out", out.string()}).status, 0);
  const std::string exported = read_file(out);
  for (const auto& s : stamps) {
    ASSERT_EQ(s.size(), 32u);
    EXPECT_EQ(exported.find(s), std::string::npos);
  }
}

}  // namespace

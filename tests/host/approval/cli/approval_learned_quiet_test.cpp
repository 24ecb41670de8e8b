// `approval learned-policy` and `approval quiet` through the real argument
// tree: the printed forms, the refusals, and what reaches the files.
#include "common/canonical.hpp"
#include "host/approval/learned_policies.hpp"
#include "host/approval/quiet_windows.hpp"
#include "host/approval/cli/approval_quiet.hpp"
#include "tests/host/approval/cli/approval_cli_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace ap = quillmere::host::approval;
using quillmere::test::read_file;
using quillmere::test::write_file;

// A person's standing approval is recorded only for an identity that exists
// and holds the profile it names: the people and profiles the cases use.
void people_and_profiles(const fs::path& config_dir, const std::vector<std::string>& people,
                         const std::vector<std::pair<std::string, std::string>>& profiles) {
  for (const auto& id : people) write_file(config_dir / "identities" / (id + ".toml"), "kind = \"human\"\n");
  // A pair with an empty holder gets an empty file, so that profile exists but names no identity
  // as its holder.
  for (const auto& [id, holder] : profiles)
    write_file(config_dir / "profiles" / (id + ".toml"), holder.empty() ? "" : "identity_id = \"" + holder + "\"\n");
}

// Runs `learned-policy` with three people and one profile on disk. Only bob holds acme, so a case
// that remembers something for acme has to name bob as the identity.
class LearnedPolicyCommand : public quillmere::test::ApprovalCliTest {
 protected:
  void SetUp() override {
    quillmere::test::ApprovalCliTest::SetUp();
    people_and_profiles(config_dir(), {"i", "alice", "bob"}, {{"acme", "bob"}});
  }
};

// Starts with no policy file: a missing file reads as an empty list, and none of the four commands
// creates it. The second half puts an unparsable file in place and checks that it is reported, not
// repaired or replaced.
TEST_F(LearnedPolicyCommand, EmptyStoreAndRefusals) {
  // `words` follow `learned-policy` on the command line. Both streams are compared whole, so a
  // successful case also shows that nothing went to stderr.
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out, err;
  };
  // The JSON refusal of `revoke` is the same plain text on stderr as without the flag; `--json`
  // changes only the successful output in these cases.
  const std::vector<Case> cases = {
      {{"list"}, 0, "No learned policies.\n", ""},
      {{"list", "--json"}, 0, "{\n  \"count\": 0,\n  \"policies\": []\n}\n", ""},
      {{"list", "--category", "foo"}, 1, "", "error: unknown category \"foo\" (use tool|command|args_envelope)\n"},
      {{"revoke", "lp-1", "--json"}, 1, "", "error: no policy with id \"lp-1\"\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {"learned-policy"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    auto r = approval(words);
    EXPECT_EQ(r.status, c.status) << c.words[0];
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(ap::learned_policies_path(config_dir())));

  // A damaged file is reported before a bad category.
  write_file(ap::learned_policies_path(config_dir()), "{");
  // A lone brace is unfinished JSON. With a readable store, `foo` draws the unknown category
  // message seen above, so getting the load error instead shows that the file is read first.
  auto damaged = approval({"learned-policy", "list", "--category", "foo"});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_TRUE(damaged.err.starts_with("error: load learned policies: learned_policies.json: ")) << damaged.err;
  auto remember = approval({"learned-policy", "remember", "--identity", "i", "--plugin", "p", "--action", "a"});
  EXPECT_EQ(remember.status, 1);
  EXPECT_TRUE(remember.err.starts_with("error: remember policy: learned_policies.json: ")) << remember.err;
  // A failed remember must leave the bytes as they were, or it would destroy whatever could still
  // be recovered by hand.
  EXPECT_EQ(read_file(ap::learned_policies_path(config_dir())), "{");
}

// The steps depend on each other: the ids returned by the first two remembers are expected in the
// listing, in the order they were made, and are then revoked until the list is empty.
TEST_F(LearnedPolicyCommand, RememberListRevoke) {
  auto tool = approval({"learned-policy", "remember", "--identity", "alice", "--plugin", "psa", "--action", "reply",
                        "--nonce", "n1", "--json"});
  ASSERT_EQ(tool.status, 0) << tool.err;
  const auto first = tool.json().as_object();
  const std::string tool_id(first.at("id").as_string());
  // No `--label` was given, so the rule carries the default one. The listing further down shows
  // that leaving out `--command` also makes it a `tool` rule.
  EXPECT_EQ(first.at("label"), json::value("remembered approval"));
  // The stored rule as the file writes it: its own key order, not sorted.
  EXPECT_TRUE(tool.out.starts_with("{\n  \"id\": \"" + tool_id + "\",\n  \"identity_id\": \"alice\",\n  \"category\""))
      << tool.out;

  // The command has a double space, a tab, capitals and a trailing space. All of these must be
  // evened out for the repeat and the fingerprint below to match.
  auto command = approval({"learned-policy", "remember", "--identity", "bob", "--profile", "acme", "--plugin", "rmm",
                           "--action", "run", "--command", "Get-Service  -Name\tSpooler ", "--label", "spooler"});
  ASSERT_EQ(command.status, 0) << command.err;
  const std::string prefix = "Remembered policy lp-";
  ASSERT_TRUE(command.out.starts_with(prefix)) << command.out;
  // "Remembered policy " is 18 characters long, so the id starts at index 18 and runs to the next
  // space. The prefix checked above is three longer because "lp-" belongs to the id.
  const std::string command_id = command.out.substr(18, command.out.find(' ', 18) - 18);
  EXPECT_EQ(command.out, "Remembered policy " + command_id + " for identity bob (command)\n");
  // The same command in other spacing and case is the same rule.
  auto again = approval({"learned-policy", "remember", "--identity", "bob", "--profile", "acme", "--plugin", "rmm",
                         "--action", "run", "--command", "get-service -name spooler", "--json"});
  // Getting the first id back means the existing rule was reused; a separate rule would also
  // appear as a third row in the listing.
  EXPECT_EQ(again.json().at("id"), json::value(command_id));

  // The repeat had no `--label`, so `spooler` is gone and the default stands in its place:
  // remembering a rule again overwrites its label.
  auto listed = approval({"learned-policy", "list"});
  EXPECT_EQ(listed.out, tool_id + "\talice\ttool\tpsa:reply\tremembered approval\n" + command_id +
                            "\tbob\tcommand\trmm:run\tremembered approval\n");
  // "Script" is accepted as another word for the command category, with surrounding blanks and
  // case ignored. The rows still say `command`.
  auto scripts = approval({"learned-policy", "list", "--category", " Script ", "--json"});
  // The fingerprint is the SHA-256 of the normalized command: lower case, each run of blanks made
  // one space, the trailing blank dropped. The pattern carries this digest and not the command
  // text.
  const std::string fingerprint = quillmere::common::canonical::sha256_hex("get-service -name spooler");
  // Listed policies have sorted keys, unlike the stored order that `remember --json` prints. The
  // test does not set `created_at`, so its value is taken from the output itself and only its
  // place and form are checked.
  EXPECT_EQ(scripts.out, "{\n  \"count\": 1,\n  \"policies\": [\n    {\n      \"category\": \"command\",\n"
                         "      \"created_at\": " +
                             std::to_string(scripts.json().at("policies").at(0).at("created_at").as_int64()) +
                             ",\n      \"enabled\": true,\n      \"id\": \"" + command_id +
                             "\",\n      \"identity_id\": \"bob\",\n      \"label\": \"remembered approval\",\n"
                             "      \"pattern\": {\n        \"action\": \"run\",\n        \"fingerprint\": \"" +
                             fingerprint +
                             "\",\n        \"kind\": \"command\",\n        \"plugin\": \"rmm\"\n      },\n"
                             "      \"profile_id\": \"acme\"\n    }\n  ]\n}\n");
  // carol has no identity file, yet filtering by her name is no error; it simply matches nothing.
  EXPECT_EQ(approval({"learned-policy", "list", "--identity", "carol"}).out, "No learned policies.\n");

  // Ids compare exactly.
  EXPECT_EQ(approval({"learned-policy", "revoke", " " + tool_id}).status, 1);
  // The id with a leading space removed nothing, so the rule is still here to revoke. This reply
  // is compact JSON on one line, unlike the indented output of `remember` and `list`.
  auto revoked = approval({"learned-policy", "revoke", tool_id, "--json"});
  EXPECT_EQ(revoked.status, 0);
  EXPECT_EQ(revoked.out, "{\"status\":\"revoked\",\"id\":\"" + tool_id + "\"}\n");
  EXPECT_EQ(approval({"learned-policy", "revoke", command_id}).out, "Revoked policy " + command_id + ".\n");
  EXPECT_EQ(approval({"learned-policy", "list"}).out, "No learned policies.\n");
}

// Passes the time into each run, so expiry can be checked to the second without waiting. Profiles
// p0, p9999 and p480 serve the clamping case, which builds a profile name from the minutes it asks
// for.
class QuietCommand : public quillmere::test::ApprovalCliTest {
 protected:
  void SetUp() override {
    quillmere::test::ApprovalCliTest::SetUp();
    people_and_profiles(config_dir(), {"alice", "bob"},
                        {{"acme", "alice"}, {"beta", "bob"}, {"p0", ""}, {"p9999", ""}, {"p480", ""}});
  }
  // Unix time in seconds. Window ids are derived from it times 1000, which needs the 64-bit type.
  static constexpr std::int64_t T = 1'800'000'000;
  // Parses `words` after `approval quiet` and runs them at time `now`.
  quillmere::test::CliRun quiet(std::vector<std::string> words, std::int64_t now) const {
    // Parsing fills the fields of `command` through the options defined on `app`, so it is
    // declared first and outlives `app`.
    quillmere::host::approval::cli::ApprovalCommand command;
    CLI::App app{"approval"};
    quillmere::host::approval::cli::define_approval(app, command);
    words.insert(words.begin(), "quiet");
    // CLI11 expects a vector of arguments last word first, so `quiet arm` has to be handed over as
    // `arm`, `quiet`.
    std::reverse(words.begin(), words.end());
    // A parse error leaves this helper as an exception and never becomes a status; the check on
    // malformed minutes relies on that.
    app.parse(words);
    std::ostringstream out, err;
    quillmere::host::approval::cli::Sinks sinks{out, err};
    auto r = quillmere::host::approval::cli::run_approval_quiet(command.quiet, config_dir(), now, sinks);
    // A run that yields no status becomes -1, which cannot be mistaken for the 0, 1 or 2 that the
    // cases expect.
    return {r ? *r : -1, out.str(), err.str()};
  }
  std::vector<ap::QuietWindow> windows() const { return ap::load_quiet_windows(config_dir()).value(); }
};

// Minutes outside 1 to 480 are pulled to the nearer bound, not refused: 0 arms one minute and 9999
// arms 480. Text that is no unsigned 32-bit number fails earlier, in parsing.
TEST_F(QuietCommand, ArmClampsAndPrints) {
  struct Case {
    std::string minutes;
    std::uint32_t armed;
  };
  std::int64_t now = T;
  for (const Case& c : {Case{"0", 1}, Case{"9999", 480}, Case{"480", 480}}) {
    // On the first pass `now` is 1800000001 and one minute is armed, so the window ends at
    // 1800000061 and its id is qw-1800000001001: the time times 1000, plus the armed minutes.
    auto r = quiet({"arm", "--profile", "p" + c.minutes, "--minutes", c.minutes}, ++now);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Quiet armed for " + std::to_string(c.armed) + " minute(s) until unix " +
                         std::to_string(now + 60 * c.armed) + "; id=qw-" + std::to_string(now * 1000 + c.armed) +
                         "\n");
  }
  // Without `--minutes` a window lasts 15 minutes, hence 900 seconds. No identity was named, so
  // the object has no `identity_id` key at all.
  auto json_arm = quiet({"arm", "--profile", "acme", "--plugin", "psa", "--action", "reply", "--json"}, T + 1);
  EXPECT_EQ(json_arm.out, "{\n  \"id\": \"qw-" + std::to_string((T + 1) * 1000 + 15) +
                              "\",\n  \"profile_id\": \"acme\",\n  \"plugin\": \"psa\",\n  \"action\": \"reply\",\n"
                              "  \"expires_at\": " + std::to_string(T + 1 + 900) + ",\n  \"armed_at\": " +
                              std::to_string(T + 1) + ",\n  \"minutes\": 15\n}\n");
  // 4294967296 is 2^32, one past the 32-bit range. Wrapped to 0 it would be clamped and quietly
  // arm a one-minute window.
  for (const char* bad : {"-1", "x", "4294967296"})
    EXPECT_THROW(quiet({"arm", "--profile", "acme", "--minutes", bad}, T), CLI::ParseError) << bad;
}

// Arming can displace a broader window: psa:reply replaces psa, and alice's window replaces the
// plain one. It does not work in reverse, as the last step adds a plain window beside alice's.
// Windows for another plugin scope stay.
TEST_F(QuietCommand, ScopeReplacement) {
  struct Step {
    std::vector<std::string> scope;
    std::vector<std::string> remaining;  // scope words of the windows after arming
  };
  // Each step arms a window for profile acme; the file then holds these scopes.
  const std::vector<Step> steps = {
      {{}, {"*"}},
      {{"--plugin", "psa"}, {"*", "psa"}},
      {{"--plugin", "psa", "--action", "reply"}, {"*", "psa:reply"}},
      {{"--identity", "alice"}, {"psa:reply", "*@alice"}},
      {{}, {"psa:reply", "*@alice", "*"}},
  };
  // Time moves on by a second per step because every step uses the default length, and the same
  // second would derive the same id again.
  std::int64_t now = T;
  for (const auto& s : steps) {
    std::vector<std::string> words = {"arm", "--profile", "acme"};
    words.insert(words.end(), s.scope.begin(), s.scope.end());
    ASSERT_EQ(quiet(words, ++now).status, 0);
    std::vector<std::string> got;
    for (const auto& w : windows()) {
      // Writes a scope as `plugin:action`, or `*` if it has neither, with `@identity` at the end.
      // An action stored without a plugin would show as `:action` and fail the comparison.
      std::string d = w.plugin ? *w.plugin + (w.action ? ":" + *w.action : "") : (w.action ? ":" + *w.action : "*");
      if (w.identity_id) d += "@" + *w.identity_id;
      got.push_back(d);
    }
    EXPECT_EQ(got, s.remaining) << "after arming step at " << now;
  }
  // A window for an action of no named plugin would never match a call: it
  // is refused, and nothing is armed.
  auto orphan = quiet({"arm", "--profile", "acme", "--action", "orphan"}, ++now);
  EXPECT_EQ(orphan.status, 2);
  EXPECT_NE(orphan.err.find("--action needs --plugin"), std::string::npos) << orphan.err;
  EXPECT_EQ(windows().size(), 3u);
}

// Two windows ending at T + 60 and T + 120 are listed before, at and after the first expiry. Only
// the output depends on the time; the file keeps both.
TEST_F(QuietCommand, ListNeverPrunesAndClearCounts) {
  ASSERT_EQ(quiet({"arm", "--profile", "acme", "--minutes", "1"}, T).status, 0);
  ASSERT_EQ(quiet({"arm", "--profile", "beta", "--minutes", "2", "--identity", "bob"}, T).status, 0);
  // `min` is the length that was armed, not the time left: one second before expiry it still says
  // 1. The text row leaves out bob, whom the JSON form below does show.
  EXPECT_EQ(quiet({"list"}, T + 59).out, "qw-" + std::to_string(T * 1000 + 1) + "\tprofile=acme\tmin=1\texpires=" +
                                             std::to_string(T + 60) + "\nqw-" + std::to_string(T * 1000 + 2) +
                                             "\tprofile=beta\tmin=2\texpires=" + std::to_string(T + 120) + "\n");
  // At expires_at a window is no longer active, but it stays in the file.
  const auto at_expiry = quiet({"list", "--json"}, T + 60).json();
  EXPECT_EQ(at_expiry.at("count"), json::value(1));
  EXPECT_EQ(at_expiry.at("now"), json::value(T + 60));
  EXPECT_EQ(at_expiry.at("windows").at(0).at("identity_id"), json::value("bob"));
  EXPECT_EQ(quiet({"list"}, T + 120).out, "No active quiet windows.\n");
  EXPECT_EQ(windows().size(), 2u);
  EXPECT_EQ(quiet({"list", "--json"}, T + 120).out, "{\n  \"count\": 0,\n  \"now\": " + std::to_string(T + 120) +
                                                        ",\n  \"windows\": []\n}\n");
  EXPECT_EQ(quiet({"clear", "qw-unknown"}, T).out, "Cleared 0 quiet window(s).\n");
  // Without an id `clear` takes both windows. An unknown id is no failure either, just a count of
  // zero.
  EXPECT_EQ(quiet({"clear", "--json"}, T).out, "{\"cleared\":2}\n");

  // Either list alone would be a valid empty file; it is the repeated key that must be refused,
  // since accepting it would mean silently choosing one.
  write_file(ap::quiet_windows_path(config_dir()), R"({"windows":[],"windows":[]})");
  for (const char* sub : {"arm", "list", "clear"}) {
    std::vector<std::string> words = {sub};
    // `arm` gets a complete command line, so the damaged file is the only reason left for it to
    // fail.
    if (std::string_view(sub) == "arm") words = {"arm", "--profile", "acme"};
    auto r = quiet(words, T);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // `list` reports its failure as `load quiet`, while the other two use their own names.
    EXPECT_TRUE(r.err.starts_with("error: " + std::string(std::string_view(sub) == "list" ? "load" : sub) +
                                  " quiet: quiet_windows.json: duplicate field `windows`"))
        << r.err;
  }
}

}  // namespace

/*
 * Exercises adding, revoking, loading, storing and matching of learned policies. The tests that
 * use the store work on a file under a fresh temporary directory and check results by loading it
 * again or by reading its raw text, while the matching tests build policies and queries in memory.
 * Two tests fork a second writer: one checks that concurrent changes do not overwrite each other,
 * the other that a killed writer leaves a loadable file.
 */
#include "host/approval/learned_policies.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <boost/json.hpp>

#include "common/canonical.hpp"
#include "tests/support/tempdir.hpp"

namespace quillmere::test {
namespace {

// "<prefix><n>" (built without operator+, which g++ 12 misreads as an overflow).
inline std::string numbered(std::string_view prefix, long n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}


namespace ap = host::approval;
namespace json = boost::json;

// The directory is new for each test, and neither the policy file nor its parent directory exists
// until a test writes one.
class LearnedPoliciesTest : public ::testing::Test {
 protected:
  TempDir dir_;
  const std::filesystem::path& cfg() const { return dir_.path(); }
  std::filesystem::path file() const { return ap::learned_policies_path(cfg()); }
};

TEST_F(LearnedPoliciesTest, RememberWritesPrettyFileAndReusesThePolicy) {
  auto a = ap::add_learned_policy(cfg(), "alice", std::nullopt, "psa", "reply", "first", "nonce1");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(a->id.starts_with("lp-"));
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(file().parent_path()), 0700u);
  const std::string text = read_file(file());
  // The start of the file is compared as text, so the two-space indentation and the order of the
  // leading members are part of what is checked.
  EXPECT_TRUE(text.starts_with("{\n  \"policies\": [\n    {\n      \"id\": \"lp-")) << text;
  EXPECT_NE(text.find("\n      \"pattern\": {\n        \"kind\": \"tool\",\n        \"plugin\": \"psa\","),
            std::string::npos)
      << text;
  // A policy without a profile leaves the member out instead of writing null, although the reader
  // accepts null as well.
  EXPECT_EQ(text.find("profile_id"), std::string::npos);
  EXPECT_FALSE(text.ends_with("\n"));

  // Disable by hand, then remember again: same id, enabled, new label and nonce.
  auto list = ap::load_learned_policies(cfg()).value();
  list[0].enabled = false;
  ASSERT_TRUE(ap::store_learned_policies(cfg(), list));
  auto b = ap::add_learned_policy(cfg(), "alice", std::nullopt, "psa", "reply", "second", "nonce2");
  ASSERT_TRUE(b);
  // The policy is found again by identity, profile, plugin and action. Label, nonce and the
  // enabled flag are not part of that key, so a changed label updates the entry and a disabled one
  // comes back to life under its old id.
  EXPECT_EQ(b->id, a->id);
  EXPECT_EQ(b->created_at, a->created_at);
  EXPECT_TRUE(b->enabled);
  EXPECT_EQ(b->label, "second");
  EXPECT_EQ(b->source_nonce, "nonce2");
  // With a profile, it is another policy.
  auto c = ap::add_learned_policy(cfg(), "alice", std::string_view("acme"), "psa", "reply", "scoped", std::nullopt);
  EXPECT_NE(c->id, a->id);
  // Two and not three: the second remember updated the first entry.
  EXPECT_EQ(ap::load_learned_policies(cfg())->size(), 2u);
}

TEST_F(LearnedPoliciesTest, CommandPoliciesKeepTheirNonce) {
  auto a = ap::add_command_policy(cfg(), "bob", std::nullopt, "rmm", "run", "  Get-Process   -Name x ", "l", "n1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->category, ap::PolicyCategory::command);
  // The command is trimmed, runs of white space become one space and letters are lowered before
  // hashing, so "  Get-Process   -Name x " is stored as the digest of "get-process -name x". The
  // differently spelled second call therefore meets the same policy.
  EXPECT_EQ(a->pattern.digest, common::canonical::sha256_hex("get-process -name x"));
  auto b = ap::add_command_policy(cfg(), "bob", std::nullopt, "rmm", "run", "get-process -name X", "l2", "n2");
  EXPECT_EQ(b->id, a->id);
  // Unlike a tool policy, a command policy keeps the nonce it was first made with; only the label
  // follows the later call.
  EXPECT_EQ(b->source_nonce, "n1");
  EXPECT_EQ(b->label, "l2");
}

TEST_F(LearnedPoliciesTest, ReadingRules) {
  std::filesystem::create_directories(file().parent_path());
  struct Case {
    std::string text;
    std::optional<std::size_t> count;  // nothing: unreadable
    std::string error_part;
  };
  // Deliberately lacks its closing brace, so a case can append further members before closing the
  // object.
  const std::string good =
      R"({"id":"lp-1","identity_id":"a","category":"tool","pattern":{"kind":"tool","plugin":"p","action":"x"},)"
      R"("label":"l","enabled":true,"created_at":5)";
  // Unknown members and a null profile_id are accepted, and a missing policies member means an
  // empty list. A repeated or missing known field makes the whole file unreadable. In the fifth
  // case the second category is both repeated and unknown, and the repetition is what gets
  // reported.
  const Case cases[] = {
      {"{}", 0u, ""},
      {"{\"policies\":[" + good + ",\"extra\":1,\"profile_id\":null}],\"other\":true}", 1u, ""},
      {"{\"policies\":[" + good + ",\"label\":\"again\"}]}", std::nullopt, "duplicate field `label`"},
      {R"({"policies":[{"category":"tool"}]})", std::nullopt, "missing field `id`"},
      {"{\"policies\":[" + good + ",\"category\":\"bogus\"}]}", std::nullopt, "duplicate field"},
      {R"({"policies":[{"id":"x","identity_id":"a","category":"bogus","pattern":{},"label":"","enabled":true,"created_at":1}]})",
       std::nullopt, "unknown variant `bogus`"},
      {"{} x", std::nullopt, "learned_policies.json: "},
  };
  for (const auto& c : cases) {
    write_file(file(), c.text);
    auto r = ap::load_learned_policies(cfg());
    if (c.count) {
      ASSERT_TRUE(r) << c.text << " " << r.error().text();
      EXPECT_EQ(r->size(), *c.count);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().text().starts_with("learned_policies.json: ")) << r.error().text();
      EXPECT_NE(r.error().text().find(c.error_part), std::string::npos) << r.error().text();
      EXPECT_EQ(r.error().code, std::errc::invalid_argument);
    }
  }
  // A load error leaves the file untouched by a remember.
  write_file(file(), "{\"policies\": 3}");
  // Falling back to an empty list here would let the next write replace whatever the file held.
  EXPECT_FALSE(ap::add_learned_policy(cfg(), "a", std::nullopt, "p", "x", "l", std::nullopt));
  EXPECT_EQ(read_file(file()), "{\"policies\": 3}");
}

TEST_F(LearnedPoliciesTest, RevokeRemovesEveryPolicyWithTheId) {
  // Revoking from an absent file is a plain "nothing removed", not an error.
  EXPECT_FALSE(ap::remove_learned_policy(cfg(), "lp-1").value());
  EXPECT_FALSE(std::filesystem::exists(file()));  // nothing created
  ap::LearnedPolicy p;
  p.id = "lp-1";
  p.identity_id = "a";
  p.pattern = {ap::PolicyCategory::tool, "p", "x", ""};
  auto q = p;
  q.identity_id = "b";
  auto r = p;
  r.id = "lp-2";
  // Storing does not insist on unique ids. The two lp-1 entries belong to different identities and
  // stand on either side of lp-2, so a removal that stops at the first match or checks the
  // identity would leave one behind.
  ASSERT_TRUE(ap::store_learned_policies(cfg(), {p, r, q}));
  EXPECT_TRUE(ap::remove_learned_policy(cfg(), "lp-1").value());
  auto left = ap::load_learned_policies(cfg()).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "lp-2");
}

TEST(LearnedPolicyMatchTest, Table) {
  // The blank cmd must be passed over for script, whose text normalises to "ls -la".
  const auto args = json::parse(R"({"cmd": "   ", "script": "LS   -LA", "n": 1})");
  const auto query = [&](std::optional<std::string_view> profile) {
    return ap::learned_policy_query("alice", profile, "rmm", "run", args);
  };
  ap::LearnedPolicy base;
  base.identity_id = "alice";
  base.pattern = {ap::PolicyCategory::tool, "rmm", "run", ""};
  // Each row changes a fresh copy of the base policy, which matches as it stands, so a false
  // result comes from that row's change alone.
  struct Case {
    const char* name;
    std::function<void(ap::LearnedPolicy&)> change;
    std::optional<std::string_view> profile;
    bool match;
  };
  // A policy without a profile applies to queries with and without one, while a policy with a
  // profile needs the same profile in the query. Action names are compared with case, so "Run"
  // does not cover "run". The command and envelope rows set only pattern.kind and leave category
  // alone, so the kind in the pattern decides how to compare.
  const Case cases[] = {
      {"tool, no profile, query without profile", [](auto&) {}, std::nullopt, true},
      {"tool, no profile, query with profile", [](auto&) {}, "acme", true},
      {"profile policy, query without profile", [](auto& p) { p.profile_id = "acme"; }, std::nullopt, false},
      {"profile policy, same profile", [](auto& p) { p.profile_id = "acme"; }, "acme", true},
      {"disabled", [](auto& p) { p.enabled = false; }, std::nullopt, false},
      {"other identity", [](auto& p) { p.identity_id = "bob"; }, std::nullopt, false},
      {"other action", [](auto& p) { p.pattern.action = "Run"; }, std::nullopt, false},
      {"command matches the script text",
       [](auto& p) {
         p.pattern.kind = ap::PolicyCategory::command;
         p.pattern.digest = ap::command_fingerprint("ls -la");
       },
       std::nullopt, true},
      {"command with another text",
       [](auto& p) {
         p.pattern.kind = ap::PolicyCategory::command;
         p.pattern.digest = ap::command_fingerprint("ls");
       },
       std::nullopt, false},
      {"envelope",
       [&](auto& p) {
         p.pattern.kind = ap::PolicyCategory::args_envelope;
         p.pattern.digest = ap::args_envelope_digest(json::parse(R"({"n":1,"script":"LS   -LA","cmd":"   "})"));
       },
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto p = base;
    c.change(p);
    EXPECT_EQ(ap::match_learned_policy(p, query(c.profile)), c.match) << c.name;
  }
}

TEST(LearnedPolicyMatchTest, CommandTextAndDigests) {
  EXPECT_EQ(ap::command_text(json::parse(R"({"command": 5})")), std::nullopt);
  EXPECT_EQ(ap::command_text(json::parse(R"(["ls"])")), std::nullopt);
  // The member line wins over code although code stands first in the text, so the choice follows a
  // fixed preference and not the order of the object.
  EXPECT_EQ(ap::command_text(json::parse(R"({"code": " x ", "line": "y"})")), "y");
  // The literals are split because a hex escape takes in every hex digit that follows: "\x89C"
  // would be read as one escape. The bytes E2 80 83 are an em space, which must count as white
  // space, while lowering is limited to ASCII letters.
  EXPECT_EQ(ap::normalize_command("\xC3\x89" "CHO\xE2\x80\x83" "Hi"), "\xC3\x89" "cho hi");  // É stays capital
  EXPECT_EQ(ap::normalize_command("   "), "");
  // Key order and white space do not matter; the normalisation form does.
  EXPECT_EQ(ap::args_envelope_digest(json::parse(R"({"b":[1,2],"a":"x"})")),
            ap::args_envelope_digest(json::parse(R"({ "a" : "x", "b" : [1, 2] })")));
  EXPECT_NE(ap::args_envelope_digest(json::parse(R"({"a":"caf\u00e9"})")),
            ap::args_envelope_digest(json::parse(R"({"a":"cafe\u0301"})")));
  // Category names are trimmed and compared without case, and "script" is another word for
  // command.
  EXPECT_EQ(ap::parse_policy_category(" SCRIPT "), ap::PolicyCategory::command);
  EXPECT_EQ(ap::parse_policy_category("envelope"), ap::PolicyCategory::args_envelope);
  EXPECT_EQ(ap::parse_policy_category(""), std::nullopt);
}

// Two processes: one remembers 200 policies while the other revokes the 100
// that existed before. Every remember survives and no revoked policy returns.
TEST_F(LearnedPoliciesTest, ConcurrentRememberAndRevokeLoseNothing) {
  std::vector<ap::LearnedPolicy> old;
  for (int i = 0; i < 100; ++i) {
    ap::LearnedPolicy p;
    p.id = numbered("lp-old-", i);
    // The identity marks which policies existed before the fork; any "old" entry at the end is a
    // revoked one that came back.
    p.identity_id = "old";
    p.pattern = {ap::PolicyCategory::tool, "p", numbered("a", i), ""};
    old.push_back(p);
  }
  ASSERT_TRUE(ap::store_learned_policies(cfg(), old));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A gtest failure in the child would not reach the parent's result, so the child counts its
    // failed removals and reports them through its exit status.
    int bad = 0;
    for (int i = 0; i < 100; ++i)
      if (!ap::remove_learned_policy(cfg(), numbered("lp-old-", i)).value_or(false)) ++bad;
    ::_exit(bad == 0 ? 0 : 1);
  }
  // The actions all differ, so each call adds an entry instead of updating one. If a remember
  // loaded the list before a removal and stored it afterwards, the removed entry would return; the
  // reverse order would lose the new one.
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(ap::add_learned_policy(cfg(), "new", std::nullopt, "p", numbered("n", i), "l", std::nullopt));
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto list = ap::load_learned_policies(cfg()).value();
  std::set<std::string> actions;
  for (const auto& p : list) {
    EXPECT_EQ(p.identity_id, "new") << p.id;
    actions.insert(p.pattern.action);
  }
  EXPECT_EQ(list.size(), 200u);
  // Together with the list size this shows that there are no duplicates and that none of the 200
  // is missing.
  EXPECT_EQ(actions.size(), 200u);
}

// A writer killed at random points always leaves a file that loads.
TEST_F(LearnedPoliciesTest, KilledWriterLeavesALoadableFile) {
  // The child never removes this entry, so an empty list in any round means that data was lost.
  ASSERT_TRUE(ap::add_learned_policy(cfg(), "a", std::nullopt, "p", "seed", "l", std::nullopt));
  // A fixed seed repeats the same pauses of 200 to 3199 microseconds in each run, though where the
  // kill lands still depends on scheduling.
  std::srand(42);
  for (int round = 0; round < 100; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only the kill ends this loop. Seven rotating names keep the file at no more than eight
      // policies with the seed, and the removal of an unknown id adds a second kind of call to be
      // interrupted.
      for (int i = 0;; ++i) {
        (void)ap::add_learned_policy(cfg(), "a", std::nullopt, "p", numbered("x", i % 7), "l", std::nullopt);
        (void)ap::remove_learned_policy(cfg(), "none");
      }
    }
    ::usleep(static_cast<useconds_t>(200 + std::rand() % 3000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The killed child has been reaped by now, so nothing is writing while the file is read.
    auto list = ap::load_learned_policies(cfg());
    ASSERT_TRUE(list) << "round " << round << ": " << list.error().text();
    ASSERT_FALSE(list->empty());
  }
}

}  // namespace
}  // namespace quillmere::test

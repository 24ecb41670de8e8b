/*
 * Checks which argument lists the manage exec layer accepts, which paths count as staged, how
 * output is cut, which confirmation tier a command gets and how a password is taken out of its
 * arguments. Command lines are written as plain text, split by words() and passed straight to the
 * functions under test, so no command is started. The tests share no state and can run in any
 * order; the staging test alone touches the disk, inside its own temporary directory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

#include "host/manage/exec.hpp"
#include "host/manage/files.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace e = quillmere::host::manage::exec;
namespace f = quillmere::host::manage::files;

// Splits on whitespace and knows no shell quoting beyond the bare token `''`, which becomes an
// empty argument. Quotes elsewhere stay in the words and group nothing: the row `settings get
// '$(touch x); y'` reaches the check as five arguments, the last being `y'`.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  // The braces matter: with parentheses this line would declare a function instead of a stream.
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) out.push_back(w == "''" ? std::string() : w);
  return out;
}

// Each row of the table with vectors that pass and near misses that would
// pass if the shape were read too widely. `''` is an empty argument.
TEST(ManageAllowList, ExecTableRowsAndNearMisses) {
  struct Case {
    const char* args;
    bool allowed;
  };
  // Many refused rows differ from an accepted one in a single point, so keep such pairs together
  // when a rule changes. Order counts: `stats --json --identity bob --include-owned-agents`
  // passes, and with the last two options swapped it fails. Values have bounds: the http port
  // refuses 0 and 65536 but takes +8080. An option's value may not look like a flag, as in
  // `--profile -p`. A few commands take extra words, such as `plugin list --anything`, while
  // `stats calls --json --bogus` is refused.
  const Case cases[] = {
      {"manage status", true}, {"manage status --json", true}, {"manage status --json --json", false},
      {"manage serve", false}, {"approval status whatever", true},
      {"approval actions --json", true}, {"approval requests", false},
      {"approval edit --confirm --json --mode ask", true},
      {"approval edit --confirm --json", false},
      {"approval edit --confirm --json --allow-desktop-for-intense yes", false},
      {"approval edit --confirm --json --allow-desktop-for-intense true", true},
      {"approval edit --confirm --json --off --profile -x", false},
      {"approval test --json --provider cli_confirm --timeout-secs 30", true},
      {"approval test --json --provider sms", false}, {"approval test --json", false},
      {"approval test --json --provider cli_confirm --timeout-secs 3s", false},
      {"approval pair --json --profile p --base-url https://h", true},
      {"approval pair --json --profile p --base-url ftp://h", false},
      {"approval pair --json --profile p --base-url https://h --spki-pin ''", true},
      {"approval pair --json --profile p --base-url https://h --spki-pin -x", false},
      {"approval overlay show --json --profile p", true}, {"approval overlay show --json", false},
      {"approval overlay clear --json --confirm --profile p --field actions.a:b", true},
      {"approval overlay clear --json --confirm --profile p --field actions.ab", false},
      {"approval devices revoke --json --device dev_abc", true},
      {"approval devices revoke --json --device dev_", false},
      {"approval override set tool --confirm --json --gated", true},
      {"approval override set --tool --confirm --json --gated", false},
      {"approval override clear tool --confirm --json --profile -p", false},
      {"approval remote-write set --json --confirm --mode propose", true},
      {"approval remote-write set --json --confirm --mode on", false},
      {"approve abc", true}, {"approve", false}, {"approvals", true},
      {"profile show p --json", true}, {"profile show -p --json", false}, {"profile show p", false},
      {"profile plugins p --set '' --json", true}, {"profile plugins p --set -a --json", false},
      {"profile create p --display-name Name --plugins a --localhost --json", true},
      {"profile create p --plugins a --display-name Name --json", false},
      {"identity list --include-disabled --json", true}, {"identity list --json", false},
      {"identity create bob --kind human --owner alice --json", false},
      {"identity create bob --kind agent --owner alice --json", true},
      {"identity set-psa-member bob --member-id 0 --json", false},
      {"identity set-psa-member bob --member-id 12 --json", true},
      {"identity local-auth set-login bob --email a@b --json", false},
      {"identity local-auth set-login bob --email ab@c.d --json", true},
      {"identity local-auth set-password bob --password Secret99 --temporary --json", true},
      {"identity local-auth set-password bob --password Secret99 --json --temporary", false},
      {"identity access-log --json --limit 5", true}, {"identity access-log --json --limit five", false},
      {"plugin", false}, {"plugin list --anything", true},
      {"plugin install /x --json", true}, {"plugin install acme --from-registry --json", true},
      {"plugin install Acme --from-registry --json", false},
      {"plugin rollback acme", false}, {"plugin rollback acme 1.0.0", true},
      {"plugin action psa team_member_query --profile p --args-json {\"a\":1} --json", true},
      {"plugin action psa team_member_query --profile p --args-json [1] --json", false},
      {"plugin config set acme --profile p --json", false},
      {"settings get '$(touch x); y'", true},
      {"catalog", true}, {"catalog --json", true}, {"catalog --JSON", false},
      {"setup --json --status", true}, {"setup --json --status --mark-complete", false},
      {"setup --json --mark-complete --app-version 1.2", true},
      {"doctor --profile -p --json", false}, {"doctor --json", true},
      {"connect claude --name work --yes --json", true}, {"connect --list --json", true},
      {"connect claude --yes", false},
      {"stats", false}, {"stats --json", true},
      {"stats --json --identity bob --include-owned-agents", true},
      {"stats --json --include-owned-agents --identity bob", false},
      {"stats tools --identity bob --include-owned-agents --json", true},
      {"stats calls --json --tool t --limit 5", true}, {"stats calls --json --bogus", false},
      {"stats reset --all --confirm --json", true}, {"stats reset --confirm --json", false},
      {"replica purge --all --yes --json", true}, {"replica config set-ttl --ttl 5 --plugin p --json", true},
      {"transport http enable --port 0 --confirm --json", false},
      {"transport http enable --port +8080 --confirm --json", true},
      {"transport http enable --port 65536 --confirm --json", false},
      {"transport http serve", false}, {"approval app-serve", false},
      {"transport gateway enable --confirm --json --audience a --auth-mode oidc", false},
      {"transport gateway enable --confirm --json --audience a --auth-mode oidc --issuer https://i", true},
      {"transport gateway enable --confirm --json --audience a --auth-mode magic", false},
      {"transport gateway enable --confirm --json --audience a --port 123456", false},
      {"sh -c id", false}, {"doctors --json", false},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, and the streamed text names
  // the row that failed.
  for (const auto& c : cases) EXPECT_EQ(e::argv_allowed(words(c.args)), c.allowed) << c.args;
}

// Commands that take stdin have a table of their own, and the two do not stand in for each other:
// `plugin config set acme --profile p --json` passes here but is refused by argv_allowed, and
// `manage status --json` is the other way round.
TEST(ManageAllowList, StdinTable) {
  struct Case {
    const char* args;
    bool allowed;
  };
  // Different optional flags may be combined, as `--merge --force` shows, but repeating one is
  // refused. For set-person the `--stdin` flag itself is required, and a slash in the role name
  // fails the row.
  const Case cases[] = {
      {"plugin config set acme --profile p --json", true},
      {"plugin config set acme --profile p --merge --force --json", true},
      {"plugin config set acme --profile p --force --force --json", false},
      {"identity set-person bob --stdin --json --role admin", true},
      {"identity set-person bob --stdin --json --role a/b", false},
      {"identity set-person bob --json", false},
      {"manage status --json", false}, {"plugin list --json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(e::stdin_argv_allowed(words(c.args)), c.allowed) << c.args;
}

TEST(ManageAllowList, SideloadShapeAndStaging) {
  // The shape is judged from the words alone; whether the path lies in staging is a separate
  // question, tested below.
  EXPECT_TRUE(e::is_sideload_shape(words("plugin install /p --json")));
  EXPECT_FALSE(e::is_sideload_shape(words("plugin install /p --json --from-registry")));
  EXPECT_FALSE(e::is_sideload_shape(words("plugin install /p --yes")));

  quillmere::test::TempDir dir;
  const auto staging = dir / "manage" / "staging";
  // Also creates `manage` and `staging`, which must exist before the symlink can be placed there.
  std::filesystem::create_directories(staging / "good");
  std::filesystem::create_directories(dir / "outside");
  // A sibling whose name starts with `staging`, so comparing paths as plain string prefixes would
  // wrongly accept it.
  std::filesystem::create_directories(dir / "manage" / "staging-evil");
  // By its text this path is inside staging, but it resolves to `outside`, so links have to be
  // followed before comparing.
  std::filesystem::create_directory_symlink(dir / "outside", staging / "link");
  struct Case {
    std::string path;
    bool inside;
  };
  // A path need not exist to count as inside. From `good`, three `..` steps lead through staging
  // and `manage` to the root, so the path ends in `outside`; the same climb from `missing` must be
  // caught although that directory is absent. Relative and empty paths are refused.
  const Case cases[] = {
      {(staging / "good").string(), true},
      {(staging / "missing" / "deeper").string(), true},
      {staging.string() + "/good/../../../outside", false},
      {staging.string() + "/missing/../../../outside", false},
      {(staging / "link").string(), false},
      {(staging / "link" / "x").string(), false},
      {(dir / "manage" / "staging-evil").string(), false},
      {"manage/staging/good", false},
      {"-x", false},
      {"", false},
  };
  // The first argument is the root above `manage/staging`, not the staging directory itself.
  for (const auto& c : cases) EXPECT_EQ(f::path_in_staging(dir.path(), c.path), c.inside) << c.path;
}

TEST(ManageExecPieces, TruncationAndTiers) {
  const std::string marker(e::kTruncationMarker);
  EXPECT_EQ(marker.size(), 31u);
  // The limit is inclusive: four bytes with a limit of 4 come back unchanged and without the
  // marker.
  EXPECT_EQ(e::truncate_output("abcd", 4), "abcd");
  // The marker is added on top of the limit, so this result has 4 + 31 = 35 bytes.
  EXPECT_EQ(e::truncate_output("abcde", 4), "abcd" + marker);
  // A cut inside "€" (3 bytes at 2..4) moves back to its start.
  EXPECT_EQ(e::truncate_output("ab\xE2\x82\xAC" "cd", 3), "ab" + marker);
  // A cut at 5 falls just after the three-byte character, which is therefore kept. The literal is
  // split because `c` and `d` are hex digits and would otherwise be read as part of the `\xAC`
  // escape.
  EXPECT_EQ(e::truncate_output("ab\xE2\x82\xAC" "cd", 5), "ab\xE2\x82\xAC" + marker);

  struct Tier {
    const char* args;
    const char* tier;
  };
  // The tier depends on flags as well as on the command: `approval edit` without `--confirm` drops
  // from security to none. In the replica row `enable` is still recognised with `--ttl 5` standing
  // before it.
  for (const Tier t : {Tier{"approval edit --confirm --json --off", "security"},
                       Tier{"approval edit --json --off", "none"},
                       Tier{"replica config --ttl 5 enable --json", "convenience"},
                       Tier{"stats reset --all --confirm --json", "convenience"},
                       Tier{"profile delete p --yes --json", "convenience"},
                       Tier{"transport http token show --reveal --json", "convenience"},
                       Tier{"plugin list --json", "none"}})
    EXPECT_EQ(e::confirm_tier(words(t.args)), t.tier) << t.args;

  auto moved = e::move_password(words("identity local-auth set-password bob --password pw1 --temporary --json"));
  // ASSERT stops the test here, since the lines below dereference the result.
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->password, "pw1");
  // Both the flag and its value are gone, and the remaining arguments keep their order.
  EXPECT_EQ(moved->child_args, words("identity local-auth set-password bob --temporary --json"));
  // For the audit row the flag stays and its value is replaced by a fixed text, so the row shows
  // that a password was given but not what it was.
  EXPECT_EQ(e::audit_args(words("identity local-auth set-password bob --password pw1 --json")),
            words("identity local-auth set-password bob --password ***redacted*** --json"));
}

}  // namespace

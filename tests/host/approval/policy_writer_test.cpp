/*
 * Checks that edits to approval.toml change the lines they are meant to change and leave the other
 * bytes alone. An edit runs in two steps: a plan is made from the file as it stands, then a commit
 * writes it, or refuses with a conflict if the file has changed in between. A posture commit
 * places the policy first and then records or clears the sentinel, so it can fail with the new
 * policy already in force. Other tests race or kill writer processes, and the TOML editor tests
 * work on text alone, without files.
 */
#include "host/approval/policy_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/approval/toml_edit.hpp"
#include "host/secrets/keychain.hpp"
#include "tests/host/approval/approval_fixture.hpp"

namespace quillmere::test {
namespace {

// "<prefix><n>" (built without operator+, which g++ 12 misreads as an overflow).
inline std::string policy_writer_numbered(std::string_view prefix, long n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}


namespace ap = host::approval;
namespace pw = host::approval::policy_writer;
using ap::Posture;
using ap::ProviderKind;
using pw::PostureIntent;

// Each part is there to be disturbed: a comment after the mode, one row as an inline entry and one
// as its own table, and a table after the rows. The tests compare whole files with it, so a lost
// comment or blank line shows. remote_write is the last top-level key, and new top-level keys are
// expected right after it.
const std::string kFixture = R"(# Approval policy for this install.
# Edited by hand; keep the comments.

schema_version = 2
mode = "write_and_intense"   # the level
provider = "cli_confirm"
remote_write = "propose"

# Per-action rows.
[actions]
"psa:inline" = { gated = false, set_at = "2026-01-01T00:00:00Z" }

[actions."psa:psa_ticket_reply"]
gated = false
window_eligible = true
set_at = "2026-01-31T08:05:09Z"
ceremony = "os_biometric"
sig = "abc"

# Push settings.
[mobile_app.apns]
key_path = "/etc/quillmere/apns.p8"
key_id = "KEY123"
team_id = "TEAM1"
topic = "ca.quillmere.app"
)";

// Replaces the first occurrence of `from` in `text`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // Replacing at npos would throw; after the failed check above, the text is returned unchanged.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class PolicyWriterTest : public ApprovalTest {
 protected:
  ap::ConfiguredMarker marker() const { return ap::ConfiguredMarker(config_dir() / ".approval-configured"); }

  pw::PostureEditPlan plan(PostureIntent intent, std::optional<ProviderKind> provider) {
    // The change class is judged against the posture in force, which the file alone cannot give:
    // with the file gone, the marker still makes the difference between unconfigured and
    // configured_file_missing. The checks here are EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    auto p = cache()->load();
    auto r = pw::plan_posture_edit(policy_file(), intent, provider, p.posture, p.provider);
    EXPECT_TRUE(r);
    return *r;
  }
  pw::PostureEditOutcome commit(PostureIntent intent, std::optional<ProviderKind> provider) {
    auto r = pw::commit_posture_edit(plan(intent, provider), marker());
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(pw::PostureEditOutcome{});
  }
  std::expected<pw::OverrideOutcome, pw::PolicyWriteError> row(std::string_view plugin, std::string_view action,
                                                               std::optional<bool> gated,
                                                               std::optional<std::string> ceremony = std::nullopt) {
    // An empty gated asks for the row to be cleared; true or false sets it. The timestamp is fixed
    // so that whole files can be compared.
    pw::OverrideRequest req{std::string(plugin), std::string(action), "2026-02-01T10:00:00Z", std::move(ceremony),
                            gated, std::nullopt};
    auto p = pw::plan_action_overrides(policy_file(), req);
    EXPECT_TRUE(p);
    return pw::write_action_rules(*p);
  }
  // An outside TOML reader must accept every file written here.
  void expect_tomllib_reads() const {
    ProcessOptions opts;
    // tomllib takes a file opened in binary mode. A parse error raises, which gives a non-zero
    // exit status and the message on stderr.
    auto r = run_process({"/usr/bin/python3", "-c", "import sys, tomllib; tomllib.load(open(sys.argv[1], 'rb'))",
                          policy_file().string()},
                         opts);
    EXPECT_EQ(r.status, 0) << r.err << "\n" << read_file(policy_file());
  }
};

TEST_F(PolicyWriterTest, SetChangesOnlyItsLines) {
  write_policy(kFixture);
  const auto out = commit(PostureIntent::set(ap::GatekeepingLevel::strict), ProviderKind::os_biometric);
  // The strength goes from 31 (write_and_intense with cli_confirm) to 42 (strict with
  // os_biometric). In the file the value alone is replaced, so the comment after the mode stays.
  EXPECT_EQ(out.change_class, ap::ChangeClass::tighten);
  EXPECT_EQ(out.backing, ap::SentinelBacking::keychain);
  EXPECT_EQ(read_file(policy_file()),
            replaced(replaced(kFixture, "mode = \"write_and_intense\"", "mode = \"strict\""),
                     "provider = \"cli_confirm\"", "provider = \"os_biometric\""));
  expect_tomllib_reads();
  EXPECT_EQ(cache()->load().posture, Posture::strict);
}

TEST_F(PolicyWriterTest, OffChangesOnlyItsLines) {
  write_policy(kFixture);
  const auto out = commit(PostureIntent::off(), std::nullopt);
  EXPECT_TRUE(out.sentinel_cleared);
  EXPECT_EQ(out.change_class, ap::ChangeClass::loosen);
  // The mode line goes together with its trailing comment, and so does the provider line. The
  // state key lands after the last top-level key and above the blank line, since below [actions]
  // it would belong to that table.
  EXPECT_EQ(read_file(policy_file()),
            replaced(replaced(replaced(kFixture, "mode = \"write_and_intense\"   # the level\n", ""),
                              "provider = \"cli_confirm\"\n", ""),
                     "remote_write = \"propose\"\n", "remote_write = \"propose\"\nstate = \"off\"\n"));
  expect_tomllib_reads();
  EXPECT_EQ(cache()->load().posture, Posture::explicit_off);
}

TEST_F(PolicyWriterTest, UnconfigureRemovesTheFileAndTheSentinel) {
  write_policy(kFixture);
  record_marker_file();
  // The file and the sentinel have to go together: with the marker left behind, the load below
  // would give configured_file_missing instead of unconfigured.
  const auto out = commit(PostureIntent::unconfigure(), std::nullopt);
  EXPECT_TRUE(out.sentinel_cleared);
  EXPECT_FALSE(std::filesystem::exists(policy_file()));
  EXPECT_FALSE(std::filesystem::exists(config_dir() / ".approval-configured"));
  EXPECT_EQ(cache()->load().posture, Posture::unconfigured);
  // Again, with the file gone: a no-op that still clears the sentinel.
  record_marker_file();
  const auto p = plan(PostureIntent::unconfigure(), std::nullopt);
  EXPECT_TRUE(p.no_op);
  ASSERT_TRUE(pw::commit_posture_edit(p, marker()));
  EXPECT_FALSE(std::filesystem::exists(config_dir() / ".approval-configured"));
}

TEST_F(PolicyWriterTest, RowSetReplacesOnlyItsTable) {
  write_policy(kFixture);
  auto r = row("psa", "psa_ticket_reply", true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->change_class, ap::ChangeClass::tighten);
  EXPECT_EQ(r->previous, false);
  // window_eligible is carried over and set_at takes the request's time, while ceremony and sig go
  // because the request brings neither. The text searched for cannot match the inline row, where a
  // comma follows gated = false.
  EXPECT_EQ(read_file(policy_file()), replaced(kFixture,
                                               R"(gated = false
window_eligible = true
set_at = "2026-01-31T08:05:09Z"
ceremony = "os_biometric"
sig = "abc"
)",
                                               R"(gated = true
window_eligible = true
set_at = "2026-02-01T10:00:00Z"
)"));
  expect_tomllib_reads();
}

TEST_F(PolicyWriterTest, RowSetOfANewKeyAddsATableAfterTheOtherRows) {
  write_policy(kFixture);
  ASSERT_TRUE(row("rmm", "run", false, "os_biometric"));
  // The new table follows the last row with one blank line between them, so the comment above the
  // push settings stays with its own table.
  EXPECT_EQ(read_file(policy_file()), replaced(kFixture, "sig = \"abc\"\n", R"(sig = "abc"

[actions."rmm:run"]
gated = false
set_at = "2026-02-01T10:00:00Z"
ceremony = "os_biometric"
)"));
  expect_tomllib_reads();
}

TEST_F(PolicyWriterTest, RowSetOfAnInlineEntryRewritesActionsAsTables) {
  write_policy(kFixture);
  ASSERT_TRUE(row("psa", "inline", true));
  // Every entry is kept as a standard table; the lines around `actions` are untouched.
  EXPECT_EQ(read_file(policy_file()), replaced(kFixture, R"([actions]
"psa:inline" = { gated = false, set_at = "2026-01-01T00:00:00Z" }

[actions."psa:psa_ticket_reply"]
gated = false
window_eligible = true
set_at = "2026-01-31T08:05:09Z"
ceremony = "os_biometric"
sig = "abc"
)",
                                               R"([actions."psa:psa_ticket_reply"]
gated = false
window_eligible = true
set_at = "2026-01-31T08:05:09Z"
ceremony = "os_biometric"
sig = "abc"

[actions."psa:inline"]
gated = true
set_at = "2026-02-01T10:00:00Z"
)"));
  expect_tomllib_reads();
  // This copies the shared pointer, so the rules outlive the temporary policy they came from.
  const auto rules = cache()->load().actions;
  EXPECT_EQ(rules->at("psa:psa_ticket_reply").sig, "abc");
  EXPECT_EQ(rules->at("psa:inline").gated, true);
}

TEST_F(PolicyWriterTest, RowClearRemovesOnlyItsTable) {
  write_policy(kFixture);
  auto r = row("psa", "psa_ticket_reply", std::nullopt);
  ASSERT_TRUE(r);
  // The row freed its tool, so clearing it hands the tool back to the level and counts as
  // tightening.
  EXPECT_EQ(r->change_class, ap::ChangeClass::tighten);
  // The text taken out starts with a line break: the blank line above the table goes with it, and
  // the one below stays.
  EXPECT_EQ(read_file(policy_file()), replaced(kFixture, R"(
[actions."psa:psa_ticket_reply"]
gated = false
window_eligible = true
set_at = "2026-01-31T08:05:09Z"
ceremony = "os_biometric"
sig = "abc"
)",
                                               ""));
  expect_tomllib_reads();
  // Clearing the last row removes `actions` and sets schema_version 1.
  ASSERT_TRUE(row("psa", "inline", std::nullopt));
  const std::string text = read_file(policy_file());
  EXPECT_EQ(text.find("actions"), std::string::npos) << text;
  EXPECT_NE(text.find("schema_version = 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[mobile_app.apns]"), std::string::npos);
  expect_tomllib_reads();
}

TEST_F(PolicyWriterTest, ToggleChangesOnlyItsLine) {
  write_policy(kFixture);
  ASSERT_TRUE(pw::set_desktop_for_intense(policy_file(), true));
  const std::string on = replaced(kFixture, "remote_write = \"propose\"\n",
                                  "remote_write = \"propose\"\nallow_desktop_for_intense = true\n");
  EXPECT_EQ(read_file(policy_file()), on);
  expect_tomllib_reads();
  // Switching off removes the key instead of writing false, which is why the file returns to the
  // fixture byte for byte.
  ASSERT_TRUE(pw::set_desktop_for_intense(policy_file(), false));
  EXPECT_EQ(read_file(policy_file()), kFixture);
  ASSERT_TRUE(pw::set_desktop_for_intense(policy_file(), false));  // absent key: written again, same content
  EXPECT_EQ(read_file(policy_file()), kFixture);
  // Naming a mode is not enough: state = "off" counts as not configured, so the toggle is refused
  // here just as it is for a missing file below.
  write_policy("state = \"off\"\nmode = \"strict\"\n");
  auto r = pw::set_desktop_for_intense(policy_file(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().class_name(), "policy_write_io");
  EXPECT_EQ(r.error().text(), "could not write the approval policy at " + policy_file().string() +
                                  ": approval is not configured — set a gatekeeping level first");
  std::filesystem::remove(policy_file());
  EXPECT_FALSE(pw::set_desktop_for_intense(policy_file(), true));
}

TEST_F(PolicyWriterTest, RepeatedSetKeepsBytesAndMtime) {
  write_policy(kFixture);
  commit(PostureIntent::set(ap::GatekeepingLevel::strict), ProviderKind::os_biometric);
  struct stat before {};
  ::stat(policy_file().c_str(), &before);
  // The pause after this gives a rewrite time to show as a later modification time. The bytes
  // alone would not reveal one, since the content would be the same.
  const std::string bytes = read_file(policy_file());
  ::usleep(20000);
  const auto p = plan(PostureIntent::set(ap::GatekeepingLevel::strict), ProviderKind::os_biometric);
  EXPECT_TRUE(p.no_op);
  EXPECT_EQ(p.change_class, ap::ChangeClass::none);
  ASSERT_TRUE(pw::commit_posture_edit(p, marker()));
  struct stat after {};
  ::stat(policy_file().c_str(), &after);
  EXPECT_EQ(read_file(policy_file()), bytes);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(PolicyWriterTest, HandEditBetweenPlanAndCommitIsAConflict) {
  write_policy(kFixture);
  // The plan remembers the file it was made from. The commit finds the added line, refuses, and
  // leaves the hand edit in place.
  const auto p = plan(PostureIntent::set(ap::GatekeepingLevel::strict), std::nullopt);
  write_policy(kFixture + "# touched\n");
  auto r = pw::commit_posture_edit(p, marker());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().class_name(), "concurrent_modification");
  EXPECT_EQ(read_file(policy_file()), kFixture + "# touched\n");
  // The same for a row edit.
  pw::OverrideRequest req{"a", "b", "2026-02-01T10:00:00Z", std::nullopt, true, std::nullopt};
  // This plan is made on the touched file, so putting the plain fixture back is itself the change
  // in between.
  auto rp = pw::plan_action_overrides(policy_file(), req).value();
  write_policy(kFixture);
  EXPECT_EQ(pw::write_action_rules(rp).error().kind, pw::PolicyWriteError::Kind::Conflict);
}

TEST_F(PolicyWriterTest, PlansOnAFreshInstall) {
  auto p = plan(PostureIntent::set(ap::GatekeepingLevel::strict), ProviderKind::os_biometric);
  EXPECT_EQ(p.change_class, ap::ChangeClass::tighten);
  EXPECT_FALSE(p.no_op);
  ASSERT_TRUE(pw::commit_posture_edit(p, marker()));
  EXPECT_EQ(read_file(policy_file()), "schema_version = 1\nmode = \"strict\"\nprovider = \"os_biometric\"\n");
  // File lost while the sentinel stays: setting a level is a loosening.
  std::filesystem::remove(policy_file());
  // The strength goes from 50 for the lost file to 42, where the same request on a fresh install
  // went from 10 to 42.
  EXPECT_EQ(plan(PostureIntent::set(ap::GatekeepingLevel::strict), ProviderKind::os_biometric).change_class,
            ap::ChangeClass::loosen);
  // A row on a missing file: Io with a not-found error.
  auto r = row("a", "b", true);
  // Planning on the missing file succeeds, as row() expects; it is the write that reports the
  // error.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, pw::PolicyWriteError::Kind::Io);
  EXPECT_EQ(r.error().io.code, std::errc::no_such_file_or_directory);
  // Set with no provider removes the key; a file that is not TOML is started afresh.
  write_policy("mode = \"strict\"\nprovider = \"app_dialog\"\n[actions.\"a:b\"]\ngated = true\n");
  commit(PostureIntent::set(ap::GatekeepingLevel::intense_only), std::nullopt);
  // The mode is replaced in place and the provider line removed. The file holds a row but had no
  // schema_version, so 2 is added after the last top-level key; the new files written in this test
  // have no rows and get 1.
  EXPECT_EQ(read_file(policy_file()), "mode = \"intense_only\"\nschema_version = 2\n[actions.\"a:b\"]\ngated = true\n");
  write_policy("not toml [");
  commit(PostureIntent::off(), std::nullopt);
  EXPECT_EQ(read_file(policy_file()), "schema_version = 1\nstate = \"off\"\n");
}

TEST_F(PolicyWriterTest, RowPlanClasses) {
  write_policy(R"(mode = "strict"
[actions."p:loose"]
gated = false
[actions."p:tight"]
gated = true
[actions."p:bad"]
gated = false
extra = 1
[actions."p:unset"]
set_at = "x"
[actions."p:given"]
gated = false
given_class = "READ"
given_plan = false
)");
  struct Case {
    const char* action;
    std::optional<bool> gated;
    ap::ChangeClass cls;
    bool no_op;
  };
  using C = ap::ChangeClass;
  // The class compares what a tool meets before and after, and no_op says whether the file would
  // change; the two are independent. A malformed row already gates, so setting "bad" to true is
  // class none yet still rewrites the row, and clearing "unset" likewise. Clearing "tight" loosens
  // because an explicit gate goes away. Setting "loose" to false again is a no-op although the
  // request carries a new time, so a timestamp alone causes no write.
  const Case cases[] = {
      {"none", true, C::tighten, false},  {"none", false, C::loosen, false},  {"none", std::nullopt, C::none, true},
      {"loose", false, C::none, true},    {"loose", true, C::tighten, false}, {"loose", std::nullopt, C::tighten, false},
      {"tight", std::nullopt, C::loosen, false}, {"tight", true, C::none, true},
      {"bad", true, C::none, false},      {"bad", false, C::loosen, false},
      {"unset", std::nullopt, C::none, false},   {"unset", false, C::loosen, false},
      // Set again while its tool is not installed: the row keeps what it was
      // given for (rewritten without it, it would reach a WRITE tool).
      {"given", false, C::none, true},
  };
  for (const auto& c : cases) {
    // The plans are not written, so each case starts from the same file.
    pw::OverrideRequest req{"p", c.action, "t", std::nullopt, c.gated, std::nullopt};
    auto p = pw::plan_action_overrides(policy_file(), req).value();
    EXPECT_EQ(p.change_class, c.cls) << c.action << " " << c.gated.has_value();
    EXPECT_EQ(p.no_op, c.no_op) << c.action << " " << c.gated.has_value();
  }
}

TEST_F(PolicyWriterTest, RowSetDropsSigAndCeremonyButKeepsWindowEligible) {
  write_policy("mode = \"strict\"\n[actions.\"p:a\"]\ngated = false\nwindow_eligible = true\nsig = \"s\"\nceremony = \"os_biometric\"\n");
  ASSERT_TRUE(row("p", "a", true));
  // set_at goes at the end of the row, since the row had none to replace. schema_version is added
  // to the top level as well, because the file has rows.
  EXPECT_EQ(read_file(policy_file()),
            "mode = \"strict\"\nschema_version = 2\n[actions.\"p:a\"]\ngated = true\nwindow_eligible = true\n"
            "set_at = \"2026-02-01T10:00:00Z\"\n");
  expect_tomllib_reads();
}

TEST_F(PolicyWriterTest, NoKeychainRecordsTheMarkerFileOnly) {
  backend_->fail(host::secrets::keychain::MemoryBackend::Op::Open, {host::secrets::keychain::KeychainError::Kind::Unavailable, "none"});
  const auto out = commit(PostureIntent::set(ap::GatekeepingLevel::strict), ProviderKind::mobile_app);
  // backing is optional, so it has to be checked before it is read below.
  ASSERT_TRUE(out.backing);
  EXPECT_EQ(ap::backing_text(*out.backing), "marker file only");
  EXPECT_TRUE(std::filesystem::exists(config_dir() / ".approval-configured"));
}

// What runs once the policy is placed (the CLI's journal line) runs before any
// keychain call, and runs when the sentinel then fails: a process stopped in a
// slow keychain call, or one whose sentinel is refused, has already logged the
// policy it placed.
TEST_F(PolicyWriterTest, PlacedRunsOnTheNewPolicyBeforeAnyKeychainCall) {
  using kc = host::secrets::keychain::MemoryBackend;
  struct Case {
    const char* name;
    PostureIntent intent;
    Posture placed_posture;
    bool keychain_down;
  };
  const std::vector<Case> cases{
      {"set", PostureIntent::set(ap::GatekeepingLevel::strict), Posture::strict, false},
      {"set, keychain down, no marker", PostureIntent::set(ap::GatekeepingLevel::strict), Posture::strict, true},
      {"off", PostureIntent::off(), Posture::explicit_off, false},
      {"off, keychain down", PostureIntent::off(), Posture::explicit_off, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->clear_failures();
    // A case with the keychain down leaves a directory with content at the marker path, which a
    // plain remove would refuse.
    std::filesystem::remove_all(config_dir() / ".approval-configured");
    write_file(policy_file(), kFixture);
    if (c.keychain_down) {
      backend_->fail(kc::Op::Open, {host::secrets::keychain::KeychainError::Kind::Platform, "frozen"});
      std::filesystem::create_directories(config_dir() / ".approval-configured" / "x");  // no fallback either
    }
    // Planning loads the policy and may reach the keychain, so the counts are reset after it and
    // before the commit.
    const auto p = plan(c.intent, std::nullopt);
    backend_->reset_counts();
    int runs = 0;
    auto r = pw::commit_posture_edit(p, marker(), [&] {
      ++runs;
      EXPECT_EQ(cache()->load().posture, c.placed_posture);
      // The load just above is counted too, so this also shows that reading a present policy file
      // makes no keychain call.
      for (auto op : {kc::Op::Open, kc::Op::Read, kc::Op::Write, kc::Op::Remove}) EXPECT_EQ(backend_->count(op), 0u);
    });
    EXPECT_EQ(runs, 1);
    if (c.keychain_down && c.intent.kind == PostureIntent::Kind::set) EXPECT_FALSE(r);
    // The commit does not roll back: the placed policy stays in force even when the sentinel step
    // has failed.
    EXPECT_EQ(cache()->load().posture, c.placed_posture);
  }
}

TEST_F(PolicyWriterTest, SentinelFailureIsReportedAfterTheWrite) {
  backend_->fail(host::secrets::keychain::MemoryBackend::Op::Open, {host::secrets::keychain::KeychainError::Kind::Unavailable, "none"});
  std::filesystem::create_directories(config_dir() / ".approval-configured" / "x");  // the marker cannot be written
  auto r = pw::commit_posture_edit(plan(PostureIntent::set(ap::GatekeepingLevel::strict), std::nullopt), marker());
  ASSERT_FALSE(r);
  // This class tells the caller that the file has already changed, unlike a conflict, which leaves
  // it as it was. The load at the end confirms it.
  EXPECT_EQ(r.error().class_name(), "sentinel_not_recorded");
  EXPECT_TRUE(r.error().text().starts_with(
      "the approval policy was written, but the keychain sentinel could not be updated: could not record"));
  EXPECT_EQ(cache()->load().posture, Posture::strict);
}

// The toggle and a Set racing from two processes: both changes are kept, or
// the Set reports Conflict.
TEST_F(PolicyWriterTest, ToggleAgainstSetLosesNothing) {
  for (int round = 0; round < 20; ++round) {
    write_policy("mode = \"write_and_intense\"\nprovider = \"cli_confirm\"\n");
    // Planned before the fork, so the plan rests on the file without the toggle. If the toggle
    // lands first, the commit finds other bytes and reports Conflict, and the old mode stays. If
    // the commit lands first, the toggle is applied to the new file. The desktop flag has to be
    // set in either order.
    const auto p = plan(PostureIntent::set(ap::GatekeepingLevel::strict), ProviderKind::mobile_app);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit ends the child without running the exit handlers it inherited from the test process,
    // and its status carries the toggle's result.
    if (child == 0) ::_exit(pw::set_desktop_for_intense(policy_file(), true) ? 0 : 1);
    auto r = pw::commit_posture_edit(p, marker());
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto now = cache()->load();
    EXPECT_TRUE(now.allow_desktop_for_intense) << read_file(policy_file());
    if (r) {
      EXPECT_EQ(now.posture, Posture::strict) << read_file(policy_file());
      EXPECT_EQ(now.provider, ProviderKind::mobile_app);
    } else {
      EXPECT_EQ(r.error().kind, pw::PolicyWriteError::Kind::Conflict);
    }
  }
}

TEST_F(PolicyWriterTest, KilledPostureWriterLeavesALoadableFile) {
  write_policy(kFixture);
  std::srand(7);
  // The file is not written again between rounds, so each round starts from whatever the last kill
  // left behind.
  for (int round = 0; round < 100; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child loops until it is killed. The parent waits between 200 and 3199 microseconds
      // first, so the kill can fall at many points of a plan or a write.
      for (int i = 0;; ++i) {
        const auto level = i % 2 ? ap::GatekeepingLevel::strict : ap::GatekeepingLevel::intense_only;
        auto p = pw::plan_posture_edit(policy_file(), PostureIntent::set(level), std::nullopt, Posture::strict,
                                       std::nullopt);
        if (p) (void)pw::commit_posture_edit(*p, marker());
        // Three keys against two values make each visit to a row flip it: a0 is gated at i = 0,
        // freed at i = 3 and gated again at i = 6. The edits therefore do not settle into no-ops.
        pw::OverrideRequest req{"p", policy_writer_numbered("a", i % 3), "t", std::nullopt, i % 2 == 0, std::nullopt};
        if (auto rp = pw::plan_action_overrides(policy_file(), req)) (void)pw::write_action_rules(*rp);
      }
    }
    ::usleep(static_cast<useconds_t>(200 + std::rand() % 3000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child sets levels and rows but does not turn approval off, so configured is the one
    // right answer. An empty or half-written file would come out as unusable, and a lost one as
    // absent.
    ASSERT_EQ(ap::read_policy_file(policy_file()), ap::PolicyFileClass::configured)
        << "round " << round << "\n" << read_file(policy_file());
  }
}

// ---- the in-place editor ------------------------------------------------------------

TEST(TomlEditTest, UntouchedDocumentKeepsItsBytesAndEditsSplice) {
  // Mixes what an editor could disturb: a CRLF line, a string and an array that run over several
  // lines, comments, and a last line without a line break.
  const std::string text = "a = 1 # one\r\nb = \"\"\"x\ny\"\"\"\nc = [\n  1, # c\n  2,\n]\n[t]\nk = 'v'";
  auto doc = ap::toml_edit::Document::parse(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->text(), text);
  ASSERT_TRUE(doc->set_root("a", "1"));
  EXPECT_EQ(doc->text(), text);
  ASSERT_TRUE(doc->set_root("c", "[1, 3]"));
  ASSERT_TRUE(doc->set_root("a", "2"));
  ASSERT_TRUE(doc->set_root("d", "true"));
  // The array on four lines shrinks to one, and the comment inside it goes with the old value. The
  // new key d follows the last top-level statement, above [t].
  EXPECT_EQ(doc->text(), "a = 2 # one\r\nb = \"\"\"x\ny\"\"\"\nc = [1, 3]\nd = true\n[t]\nk = 'v'");
  ASSERT_TRUE(doc->remove_root("b"));
  EXPECT_EQ(doc->text(), "a = 2 # one\r\nc = [1, 3]\nd = true\n[t]\nk = 'v'");
  EXPECT_FALSE(doc->set_root("e", "[unclosed"));
  // A value that does not parse is refused as a whole, and the document keeps its earlier edits.
  EXPECT_EQ(doc->text(), "a = 2 # one\r\nc = [1, 3]\nd = true\n[t]\nk = 'v'");
  // A document without top-level keys gets them above its first header and its comments.
  auto tables = ap::toml_edit::Document::parse("# head\n[t]\nk = 1\n");
  ASSERT_TRUE(tables->set_root("mode", "\"strict\""));
  EXPECT_EQ(tables->text(), "mode = \"strict\"\n\n# head\n[t]\nk = 1\n");
}

// A byte-order mark is no part of the first statement: a top-level key goes
// at the top level (never under the table the file starts with), and the
// mark stays first through every edit.
TEST(TomlEditTest, EditsOfDocumentsKeepTheirShape) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> set;  // a value for `remote_write`; nothing removes it
    std::string want;
  };
  // Where the key goes depends on what is there. An existing key is replaced in place, a new one
  // follows the last top-level key, and with only tables it goes above the first header with a
  // blank line after it. Text that lacks a final line break gets one first, so the new key does
  // not run on from the line before.
  const Case cases[] = {
      {"mark then a table", bom + "[overrides]\nx = 1\n", "\"off\"",
       bom + "remote_write = \"off\"\n\n[overrides]\nx = 1\n"},
      {"mark then a comment and a table", bom + "# policy\n[overrides]\n", "\"off\"",
       bom + "remote_write = \"off\"\n\n# policy\n[overrides]\n"},
      {"mark then the key", bom + "remote_write = \"propose\"\n[t]\n", "\"off\"",
       bom + "remote_write = \"off\"\n[t]\n"},
      {"mark then another key", bom + "mode = \"strict\"", "\"off\"",
       bom + "mode = \"strict\"\nremote_write = \"off\"\n"},
      {"mark alone", bom, "\"off\"", bom + "remote_write = \"off\"\n"},
      {"mark then the key, removed", bom + "remote_write = \"off\"\nmode = \"strict\"\n", std::nullopt,
       bom + "mode = \"strict\"\n"},
      {"no mark, a table", "[overrides]\n", "\"off\"", "remote_write = \"off\"\n\n[overrides]\n"},
      // The lines written in keep the line ending of a file that uses CRLF
      // throughout; a file that mixes them gets LF.
      {"CRLF, a key", "mode = \"strict\"\r\n[t]\r\n", "\"off\"",
       "mode = \"strict\"\r\nremote_write = \"off\"\r\n[t]\r\n"},
      {"CRLF, a table", "# policy\r\n[overrides]\r\nx = 1\r\n", "\"off\"",
       "remote_write = \"off\"\r\n\r\n# policy\r\n[overrides]\r\nx = 1\r\n"},
      {"CRLF without a final line break", "mode = \"strict\"\r\nx = 1", "\"off\"",
       "mode = \"strict\"\r\nx = 1\r\nremote_write = \"off\"\r\n"},
      {"mark then CRLF", bom + "mode = \"strict\"\r\n", "\"off\"",
       bom + "mode = \"strict\"\r\nremote_write = \"off\"\r\n"},
      {"mixed endings", "mode = \"strict\"\r\nx = 1\n", "\"off\"",
       "mode = \"strict\"\r\nx = 1\nremote_write = \"off\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ap::toml_edit::Document::parse(c.text);
    ASSERT_TRUE(doc);
    ASSERT_TRUE(c.set ? doc->set_root("remote_write", *c.set) : doc->remove_root("remote_write"));
    EXPECT_EQ(doc->text(), c.want);
    // The parsed tree is looked at as well as the text, because an edit has to update both.
    const auto* key = doc->root().find("remote_write");
    if (c.set)
      ASSERT_TRUE(key && key->s == "off");
    else
      EXPECT_EQ(key, nullptr);
  }
}

// Setting a key to the value it holds, written another way, keeps its text;
// any other value replaces it.
TEST(TomlEditTest, SameValueWrittenAnotherWayKeepsItsText) {
  struct Case {
    std::string_view name, held, set;
    bool kept;
  };
  // The comparison is by value, but not by plain ==: nan counts as the same as nan, while 0.0 and
  // -0.0 differ. The long float rounds to the same double as 0.1, and 0.10000000000000002 is the
  // next double above it. The order of members in an inline table does not matter, the order of
  // array elements does, and 1.0 and 1 differ in type.
  const Case cases[] = {
      {"multi-line array with comments", "[\n  \"a\", # first\n  \"b\",\n]", "[\"a\", \"b\"]", true},
      {"nested arrays", "[ [1, 2], [] ]", "[[1, 2], []]", true},
      {"long float", "0.1000000000000000055511151231257827", "0.1", true},
      {"float in exponent form", "1e3", "1000.0", true},
      {"float with underscores", "3_000.5", "3000.5", true},
      {"nan", "nan", "+nan", true},
      {"inline table in another order", "{ b = 2, a = [1] }", "{ a = [1], b = 2 }", true},
      {"literal string", "'v'", "\"v\"", true},
      {"hexadecimal integer", "0x10", "16", true},
      {"array with one element more", "[\n  1,\n  2,\n]", "[1, 2, 3]", false},
      {"array of other elements", "[1, 2]", "[2, 1]", false},
      {"float next to it", "0.1", "0.10000000000000002", false},
      {"negative zero", "0.0", "-0.0", false},
      {"integer for a float", "1.0", "1", false},
      {"inline table with a member more", "{ a = 1 }", "{ a = 1, b = 2 }", false},
  };
  for (const auto& c : cases) {
    const std::string text = "# keep\nv = " + std::string(c.held) + " # note\nw = 1\n";
    auto doc = ap::toml_edit::Document::parse(text);
    ASSERT_TRUE(doc) << c.name;
    ASSERT_TRUE(doc->set_root("v", c.set)) << c.name;
    if (c.kept)
      EXPECT_EQ(doc->text(), text) << c.name;
    else
      EXPECT_EQ(doc->text(), "# keep\nv = " + std::string(c.set) + " # note\nw = 1\n") << c.name;
  }
}

class PolicyWriterKeyringTest : public RealKeyringTest {};

TEST_F(PolicyWriterKeyringTest, SetRecordsTheKeychainSentinel) {
  forget_later(std::string(host::secrets::keychain::kApprovalSentinelService));
  const auto path = config_dir() / "approval.toml";
  // The posture in force is passed in by hand here, where the other posture tests mostly take it
  // from a load.
  auto p = pw::plan_posture_edit(path, PostureIntent::set(ap::GatekeepingLevel::strict), ProviderKind::os_biometric,
                                 Posture::unconfigured, std::nullopt);
  ASSERT_TRUE(p);
  auto r = pw::commit_posture_edit(*p, ap::ConfiguredMarker(config_dir() / ".approval-configured"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->backing, ap::SentinelBacking::keychain);
  // An outside program looks the item up under names spelled out here, so a change to the service
  // constant would fail this test instead of silently leaving stored sentinels behind.
  auto lookup = secret_tool({"lookup", "service", "ca.quillmere.app.approval-sentinel", "account", "default"});
  EXPECT_EQ(lookup.status, 0) << lookup.err;
  EXPECT_EQ(lookup.out, "configured");
  // Off clears it again.
  auto off = pw::plan_posture_edit(path, PostureIntent::off(), std::nullopt, Posture::strict, ProviderKind::os_biometric);
  ASSERT_TRUE(pw::commit_posture_edit(*off, ap::ConfiguredMarker(config_dir() / ".approval-configured")));
  // With the item gone the lookup finds nothing and exits with a non-zero status.
  EXPECT_NE(secret_tool({"lookup", "service", "ca.quillmere.app.approval-sentinel", "account", "default"}).status, 0);
}

}  // namespace
}  // namespace quillmere::test

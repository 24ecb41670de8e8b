// `approval edit` and `approval overlay`: tightening written at once, every
// loosening behind the native confirmation, the compare-and-swap against a
// writer that acts while the confirmation is open, and the journal.
#include <regex>
#include <thread>

#include "host/profile/profile.hpp"
#include "tests/host/approval/cli/approval_cli_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using quillmere::test::read_file;
using quillmere::test::write_file;

// Runs `edit` and `overlay` through the real command tree against policy files on disk, while the
// helper answers confirmations as scenario() last told it. The tests write a starting policy, run
// commands, and compare the exit status and text with what happened to the files and the journal.
// The fixture starts with a denying scenario, so a change that succeeds before scenario("approve")
// went through without the operator's consent; that is how tightening is told from loosening.
// Policy, overlays and journal carry over between the commands of one test, so their order
// matters.
class ApprovalEdit : public quillmere::test::ApprovalCliTest {
 protected:
  // A loadable instance profile `id` (the store accepts it without an identity).
  void make_profile(const std::string& id) const {
    // An overlay edit for an id the store does not know is refused, so the profile has to be saved
    // before the first `edit --profile`.
    auto store = quillmere::host::profile::ProfileStore::open(config_dir(), false);
    ASSERT_TRUE(store) << store.error().text();
    quillmere::host::profile::Profile p;
    p.id = id;
    ASSERT_TRUE(store->save(id, p)) << "profile " << id;
  }
};

TEST_F(ApprovalEdit, ArgumentRefusals) {
  struct Case {
    std::vector<std::string> words;
    std::string err_starts;
  };
  // Modes and toggle values are matched with their case: "Strict" and "TRUE" are unknown. The form
  // of a profile id is checked before the store is asked, so "P1" and the 33-letter id are
  // invalid, while "p1" gets as far as the lookup. The list of valid providers also depends on the
  // target, as mobile_app is offered only with --profile.
  const std::vector<Case> cases = {
      {{"edit"}, "Choose exactly one target posture"},
      {{"edit", "--mode", "strict", "--off"}, "Choose exactly one target posture"},
      {{"edit", "--off", "--provider", "cli_confirm"}, "--provider is only valid together with --mode"},
      {{"edit", "--mode", "Strict"}, "Unknown mode \"Strict\". Valid modes"},
      {{"edit", "--mode", "strict", "--provider", "x\"y"}, "Unknown provider \"x\\\"y\". Valid providers: cli_confirm, "
                                                           "app_dialog, os_biometric. Nothing"},
      {{"edit", "--allow-desktop-for-intense", "true"}, "Refusing to change the Desktop-for-INTENSE toggle"},
      {{"edit", "--allow-desktop-for-intense", "TRUE", "--confirm"}, "Invalid --allow-desktop-for-intense \"TRUE\""},
      {{"edit", "--allow-desktop-for-intense", "y", "--confirm"}, "Invalid --allow-desktop-for-intense \"y\""},
      {{"edit", "--allow-desktop-for-intense", "true", "--mode", "strict"}, "--allow-desktop-for-intense is a stand-alone"},
      {{"edit", "--profile", "p1", "--off"}, "--profile cannot use --off or --unconfigure"},
      {{"edit", "--profile", "p1"}, "With --profile, pass --mode"},
      {{"edit", "--profile", "p1", "--provider", "none"}, "Unknown provider \"none\". Valid providers: cli_confirm, "
                                                          "app_dialog, os_biometric, mobile_app."},
      {{"edit", "--profile", "P1", "--mode", "strict"}, "Refused: invalid --profile \"P1\""},
      {{"edit", "--profile", std::string(33, 'a'), "--mode", "strict"}, "Refused: invalid --profile"},
      {{"edit", "--profile", "p1", "--mode", "intense_only"}, "Refused: no instance profile \"p1\" on this install"},
  };
  // A valid policy is in place so that the comparison after the loop can show that no refusal
  // touched it, not even in part.
  write_policy("mode = \"strict\"\n");
  const std::string before = policy_text();
  for (const auto& c : cases) {
    auto r = approval(c.words);
    EXPECT_EQ(r.status, 2) << c.words[1];
    EXPECT_TRUE(r.err.starts_with(c.err_starts)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(policy_text(), before);
  EXPECT_TRUE(journal().empty());
  EXPECT_FALSE(fs::exists(config_dir() / "approval" / "overlays" / "p1.toml"));
}

TEST_F(ApprovalEdit, TighteningIsWrittenAtOnceAndJournaled) {
  write_policy("# operator note\nmode = \"write_and_intense\"\nprovider = \"cli_confirm\"\n");
  // Both settings go up, the mode to strict and the provider to os_biometric. The scenario is
  // still a denial, so status 0 means that no approval was needed.
  auto r = approval({"edit", "--mode", "strict", "--provider", "os_biometric", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto o = r.json().as_object();
  EXPECT_EQ(o.at("change_class"), json::value("tighten"));
  EXPECT_EQ(o.at("mode"), json::value("strict"));
  EXPECT_EQ(o.at("provider"), json::value("os_biometric"));
  EXPECT_EQ(o.at("sentinel"), json::value("set"));
  EXPECT_EQ(o.at("sentinel_backing"), json::value("keychain"));
  // This policy has no [actions] rows that could weaken strict mode; the next test has one and
  // gets a notice about it.
  EXPECT_EQ(o.at("strict_loosening_rows_apply"), json::value(false));
  // The operator's comment survives, so an edit has to keep the existing text and cannot write the
  // file anew from parsed values.
  EXPECT_NE(policy_text().find("# operator note"), std::string::npos);
  const auto lines = journal();
  ASSERT_EQ(lines.size(), 1u);
  const auto& j = lines[0].as_object();
  EXPECT_EQ(j.at("kind"), json::value("approval_posture"));
  // A null ceremony records that the change was made without a confirmation; a confirmed one names
  // the provider.
  EXPECT_EQ(j.at("ceremony"), json::value(nullptr));
  EXPECT_EQ(j.at("before").at("mode"), json::value("write_and_intense"));
  EXPECT_EQ(j.at("after").at("provider"), json::value("os_biometric"));
  // The whole string has to match, so the time is in UTC, ends in Z and has no fraction of a
  // second.
  EXPECT_TRUE(std::regex_match(std::string(j.at("ts").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

TEST_F(ApprovalEdit, LooseningNeedsTheConfirmation) {
  write_policy("mode = \"strict\"\nprovider = \"cli_confirm\"\n[actions.\"psa:x\"]\ngated = false\n");
  const std::string before = policy_text();
  // Dropping the provider lowers the level: a loosening.
  auto denied = approval({"edit", "--mode", "strict", "--json"});
  EXPECT_EQ(denied.status, 1);
  EXPECT_EQ(denied.err_json().at("error"), json::value("confirm_refused"));
  EXPECT_EQ(policy_text(), before);
  EXPECT_TRUE(journal().empty());

  // The same command again, with only the operator's answer changed. The journal ends up with one
  // line, because the denied attempt left none.
  scenario("approve");
  auto approved = approval({"edit", "--mode", "strict"});
  ASSERT_EQ(approved.status, 0) << approved.err;
  EXPECT_TRUE(approved.out.starts_with("Approval policy written — state configured (mode strict, no provider). "
                                       "Sentinel set.\n"))
      << approved.out;
  // The row counted is psa:x with gated = false from the starting policy. Strict mode does not
  // override such rows, so the output has to say that they still apply.
  EXPECT_NE(approved.out.find("strict: 1 durable loosening row(s) still apply"), std::string::npos);
  EXPECT_NE(approved.err.find("Warning: this LOOSENED your approval policy"), std::string::npos);
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_EQ(journal()[0].at("ceremony"), json::value("os_biometric"));
  EXPECT_EQ(journal()[0].at("change_class"), json::value("loosen"));

  // The variable alone proves nothing: the helper still decides.
  ::setenv("QUILLMERE_MANAGE_RPC", "1", 1);
  scenario("deny no");
  auto manage = approval({"edit", "--off"});
  ::unsetenv("QUILLMERE_MANAGE_RPC");
  EXPECT_EQ(manage.status, 1);
  EXPECT_NE(manage.err.find("Refused: this change LOOSENS your approval policy"), std::string::npos) << manage.err;

  // A missing helper refuses the loosening, or for a convenience provider
  // recovers with a warning and no ceremony.
  fs::remove(helper());
  auto unavailable = approval({"edit", "--mode", "write_and_intense", "--provider", "os_biometric", "--json"});
  EXPECT_EQ(unavailable.status, 1);
  EXPECT_EQ(unavailable.err_json().at("error"), json::value("provider_unavailable"));
  // The same mode as in the refused command, and only the requested provider differs. Nothing was
  // confirmed, so the journal line has a null ceremony even though the change was written.
  auto recovered = approval({"edit", "--mode", "write_and_intense", "--provider", "cli_confirm"});
  EXPECT_EQ(recovered.status, 0) << recovered.err;
  EXPECT_NE(recovered.err.find("Warning: native biometric confirm unavailable"), std::string::npos);
  EXPECT_EQ(journal().back().at("ceremony"), json::value(nullptr));
  // Turning approval off does not get this recovery: with no helper it is refused, under a
  // different error than the os_biometric request above.
  auto refused = approval({"edit", "--off", "--json"});
  EXPECT_EQ(refused.err_json().at("error"), json::value("confirm_unavailable"));
}

TEST_F(ApprovalEdit, AWriteDuringTheConfirmationWins) {
  write_policy("mode = \"strict\"\nprovider = \"os_biometric\"\n");
  // This directory is a handshake of two files. The thread waits for `asked`, which appears once
  // the confirmation is open, and creates `go` to let it finish, so the order of events does not
  // depend on timing.
  const fs::path gate = helper_dir_.path() / "gate";
  fs::create_directory(gate);
  scenario("gate " + gate.string());
  // The mode stays strict and only the provider and a comment differ, so a check that looked at
  // the mode alone would miss this write.
  const std::string theirs = "mode = \"strict\"\nprovider = \"mobile_app\"\n# the other writer\n";
  std::thread other([&] {
    while (!fs::exists(gate / "asked")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Has to come before `go`. The other way round, the command could make its comparison before
    // this text is on disk, and the conflict would not show.
    write_policy(theirs);
    write_file(gate / "go", "");
  });
  auto r = approval({"edit", "--off", "--json"});
  // The thread refers to local variables and writes the policy, so it is joined before anything is
  // checked and before those variables go out of scope.
  other.join();
  EXPECT_EQ(r.status, 1);
  // The confirmation does not settle the matter: the command compares the file with what it first
  // read and gives up, leaving the other text byte for byte and the journal empty.
  EXPECT_EQ(r.err_json().at("error"), json::value("concurrent_modification"));
  EXPECT_EQ(policy_text(), theirs);
  EXPECT_TRUE(journal().empty());
}

TEST_F(ApprovalEdit, OffUnconfigureAndTheToggle) {
  auto nothing = approval({"edit", "--unconfigure", "--json"}).json();
  EXPECT_EQ(nothing.at("no_change"), json::value(true));
  EXPECT_EQ(nothing.at("change_class"), json::value("none"));

  write_policy("state = \"off\"\n");
  // Already off, so nothing is loosened and the denying scenario does not matter. The command
  // still reports a written policy, unlike the no_change answer above.
  auto off = approval({"edit", "--off"});
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.out, "Approval policy written — state explicit_off. Sentinel cleared.\n");
  // Turning the toggle off would only tighten, yet it fails, because an explicit off does not
  // count as a configured level. In JSON mode this error is printed to stdout, whereas a refused
  // confirmation goes to stderr.
  auto toggle = approval({"edit", "--allow-desktop-for-intense", "false", "--confirm", "--json"});
  EXPECT_EQ(toggle.status, 1);
  EXPECT_EQ(toggle.json().at("error"), json::value("write_failed"));
  EXPECT_NE(std::string(toggle.json().at("message").as_string()).find(
                "approval is not configured — set a gatekeeping level first"),
            std::string::npos);

  // An unreadable policy holding override rows is replaced with a warning
  // that they were dropped, whatever made it unreadable (a UTF-16 file with
  // its byte-order mark among them).
  const auto utf16 = [](std::string_view ascii) {
    // Writes the little-endian mark and then each ASCII character followed by a zero byte, so 'm'
    // becomes 6D 00. The braces in the loop matter: they make a string of two characters, where
    // parentheses would mean a count and a fill character.
    std::string out = "\xFF\xFE";
    for (const char ch : ascii) out += std::string{ch, '\0'};
    return out;
  };
  for (const std::string& unreadable :
       {std::string("mode = [broken\n[actions.\"a:b\"]\n"),
        utf16("mode = \"strict\"\n[actions.\"a:b\"]\nrequire = \"always\"\n")}) {
    // Written again on each pass, because the pass before leaves a readable strict policy behind.
    write_policy(unreadable);
    scenario("approve");
    auto dropped = approval({"edit", "--mode", "strict", "--provider", "os_biometric"});
    EXPECT_EQ(dropped.status, 0) << dropped.err;
    EXPECT_NE(dropped.err.find("rows it contained were DROPPED"), std::string::npos) << dropped.err;
  }

  scenario("deny nope");
  // Only the direction towards true needs the operator. "on" is refused under a denial, "1" passes
  // under an approval, and going back to false counts as a tightening with no ceremony.
  auto loosen = approval({"edit", "--allow-desktop-for-intense", "on", "--confirm"});
  EXPECT_EQ(loosen.status, 1);
  scenario("approve");
  auto allowed = approval({"edit", "--allow-desktop-for-intense", "1", "--confirm"});
  EXPECT_EQ(allowed.out, "allow_desktop_for_intense = true (Desktop may gate INTENSE).\n");
  auto tightened = approval({"edit", "--allow-desktop-for-intense", "false", "--confirm", "--json"}).json();
  EXPECT_EQ(tightened.at("change_class"), json::value("tighten"));
  EXPECT_EQ(tightened.at("ceremony"), json::value(nullptr));
}

TEST_F(ApprovalEdit, ProfileOverlayAndItsClearing) {
  write_policy("mode = \"write_and_intense\"\nprovider = \"app_dialog\"\n");
  make_profile("p1");
  // The overlay is stricter than the base policy's write_and_intense, so it is written although
  // the scenario is still a denial.
  auto tight = approval({"edit", "--profile", "p1", "--mode", "strict", "--json"});
  ASSERT_EQ(tight.status, 0) << tight.err;
  EXPECT_EQ(tight.json().at("change_class"), json::value("tighten"));
  EXPECT_EQ(tight.json().at("after").at("mode"), json::value("strict"));

  // The spaces around the id are dropped before the lookup, so this finds the overlay of p1.
  // `overlay` shows its own settings and `effective` the posture that results from it.
  auto show = approval({"overlay", "show", "--profile", " p1 ", "--json"}).json();
  EXPECT_EQ(show.at("overlay").at("mode"), json::value("strict"));
  EXPECT_EQ(show.at("profile_exists"), json::value(true));
  EXPECT_EQ(show.at("effective").at("mode"), json::value("strict"));

  // Clearing the tighter mode loosens: refused when the operator denies.
  auto denied = approval({"overlay", "clear", "--profile", "p1", "--field", "mode", "--confirm"});
  EXPECT_EQ(denied.status, 1);
  EXPECT_TRUE(fs::exists(config_dir() / "approval" / "overlays" / "p1.toml"));
  scenario("approve");
  auto cleared = approval({"overlay", "clear", "--profile", "p1", "--field", "mode", "--confirm", "--json"}).json();
  // The mode was the only setting in this overlay, so clearing that one field leaves no overlay at
  // all.
  EXPECT_EQ(cleared.at("overlay_present"), json::value(false));
  EXPECT_EQ(cleared.at("ceremony"), json::value("os_biometric"));
  EXPECT_EQ(journal().back().at("op"), json::value("overlay_clear"));

  struct Case {
    std::vector<std::string> words;
    int status;
    std::string text;
  };
  // "Mode" is not the field's spelling, but the overlay is gone by now, and that is reported
  // first, with status 0 as there is nothing to clear.
  const std::vector<Case> cases = {
      {{"overlay", "clear", "--profile", "p1"}, 2, "`approval overlay clear` requires --confirm"},
      {{"overlay", "clear", "--profile", "p1", "--field", "Mode", "--confirm"}, 0, "No overlay for profile p1"},
      {{"overlay", "show", "--profile", "-x"}, 2, "Invalid --profile \"-x\". Expected slug"},
  };
  for (const auto& c : cases) {
    auto r = approval(c.words);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
  }
}

TEST_F(ApprovalEdit, StaleAndCorruptOverlays) {
  write_policy("mode = \"intense_only\"\n");
  // No profile is ever saved in this test, so this overlay is readable but stale, while the next
  // one cannot be parsed and is corrupt.
  write_overlay("gone", "schema_version = 1\nprofile_id = \"gone\"\n[actions.\"psa:a\"]\ngated = true\n");
  write_overlay("bad", "???");
  auto stale = approval({"overlay", "show", "--profile", "gone"});
  EXPECT_NE(stale.err.find("Warning: no instance profile \"gone\" on this install. This is a STALE overlay."),
            std::string::npos);
  EXPECT_NE(stale.out.find("    psa:a  gated\n"), std::string::npos);
  // The stale warning belongs to the text form; with --json, stderr stays empty even for a stale
  // overlay.
  EXPECT_EQ(approval({"overlay", "show", "--profile", "gone", "--json"}).err, "");
  auto bad = approval({"overlay", "show", "--profile", "bad", "--json"}).json();
  EXPECT_EQ(bad.at("corrupt"), json::value(true));
  // A corrupt overlay counts as strict although the base policy is only intense_only. This is why
  // removing it below is a loosening that needs the operator.
  EXPECT_EQ(bad.at("effective").at("mode"), json::value("strict"));

  // Leaving a corrupt overlay is a loosening; a stale row clear of a missing
  // field is unknown.
  EXPECT_EQ(approval({"overlay", "clear", "--profile", "bad", "--confirm"}).status, 1);
  EXPECT_TRUE(fs::exists(config_dir() / "approval" / "overlays" / "bad.toml"));
  // The overlay holds a row for psa:a and none for plain psa. The field has to name the row in
  // full, and a wrong one is an argument error, status 2, not a refused confirmation.
  EXPECT_EQ(approval({"overlay", "clear", "--profile", "gone", "--field", "actions.psa", "--confirm"}).status, 2);
  scenario("approve");
  EXPECT_EQ(approval({"overlay", "clear", "--profile", "bad", "--confirm"}).status, 0);
  EXPECT_FALSE(fs::exists(config_dir() / "approval" / "overlays" / "bad.toml"));
  // This was the overlay's last row. The schema_version and profile_id lines do not count as
  // settings, so the file is removed and not left with those two alone.
  auto row = approval({"overlay", "clear", "--profile", "gone", "--field", "actions.psa:a", "--confirm"});
  EXPECT_EQ(row.status, 0) << row.err;
  EXPECT_FALSE(fs::exists(config_dir() / "approval" / "overlays" / "gone.toml"));
}

}  // namespace

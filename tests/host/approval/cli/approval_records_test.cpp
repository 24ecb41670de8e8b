// The hazard latch, the effect journal, session grants and the doctor's
// approval sections, each from fixture files; and the manage-plane child check.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "host/clock.hpp"
#include "host/context/effect_journal.hpp"
#include "host/context/effect_journal_cli.hpp"
#include "host/context/hazard_latch.hpp"
#include "host/approval/cli/approval_grants.hpp"
#include "host/manage/exec.hpp"
#include "tests/host/approval/cli/approval_cli_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace ejc = quillmere::host::context::effect_journal_cli;
using quillmere::test::write_file;

// Checks what operators see of four kinds of stored approval state, and that damaged or misleading
// records neither vanish from view nor lead a command to the wrong file. Each test first asks
// about an empty configuration, then plants records through the real writers or as raw files, and
// compares the listing, the refusals and the clearing with them. Later counts lean on earlier
// steps, so moving a step changes the numbers after it. The last test stands apart: it forks
// children to see which process is accepted as a child of the manage plane.
class ApprovalRecords : public quillmere::test::ApprovalCliTest {
 protected:
  // Calls the runner with ready-made arguments, so the command-line parser plays no part. An error
  // from the runner itself becomes status -1, which none of the tests expects.
  quillmere::test::CliRun journal_cli(ejc::EffectJournalArgs args) const {
    std::ostringstream out, err;
    auto r = ejc::run(args, config_dir(), out, err);
    return {r ? *r : -1, out.str(), err.str()};
  }
  // No id and a blank id are different cases: the first asks for an id or --all, the second says
  // the id must not be empty.
  static ejc::EffectJournalArgs ack(std::optional<std::string> id, bool all, bool confirm, bool json = false) {
    ejc::EffectJournalArgs a;
    a.sub = ejc::EffectJournalArgs::Sub::ack;
    a.ack = {std::move(id), all, confirm, json};
    return a;
  }
};

TEST_F(ApprovalRecords, HazardLatch) {
  // No record has been written yet; listing and clearing must both succeed on that.
  EXPECT_EQ(approval({"hazard", "list"}).out, "No armed hazards.\n");
  EXPECT_EQ(approval({"hazard", "clear", "--all", "--json"}).out, "{\"cleared\":0}\n");
  const fs::path dir = config_dir() / "hazard-latch";
  namespace hl = quillmere::host::context::hazard_latch;
  // Armed out of order on purpose of the checks below: the listing sorts by tool and then by hash,
  // giving a, b with 1s, b with 2s, c, and last the file without a tool.
  ASSERT_TRUE(hl::arm(dir, hl::HazardKey("b", std::string(64, '2')), "WRITE", 5));
  ASSERT_TRUE(hl::arm(dir, hl::HazardKey("b", std::string(64, '1')), "INTENSE", 6));
  ASSERT_TRUE(hl::arm(dir, hl::HazardKey("a", std::string(64, '3')), "WRITE", 7));
  // This name was not made from a key, so neither name nor content tells which tool it blocks.
  write_file(dir / "junk.json", "not json");
  // Armed, then damaged: it still latches, so it is listed with what it
  // blocks and cleared by its tool.
  const hl::HazardKey corrupt("c", std::string(64, '4'));
  ASSERT_TRUE(hl::arm(dir, corrupt, "WRITE", 8));
  write_file(dir / corrupt.file_name(), "{\"tool\":");
  auto listed = approval({"hazard", "list", "--json"}).json().at("armed").as_array();
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[0].at("tool"), json::value("a"));
  EXPECT_EQ(listed[1].at("effect_hash"), json::value(std::string(64, '1')));
  // The damaged content holds neither a tool value nor a hash, so both can only come from the file
  // name. What the name cannot give reads as null or UNKNOWN.
  EXPECT_EQ(listed[3], json::parse(R"({"armed_at":null,"effect_hash":")" + std::string(64, '4') + R"(","record":")" +
                                   corrupt.file_name() + R"(","risk_class":"UNKNOWN","tool":"c","unreadable":true})"));
  EXPECT_EQ(listed[4].at("tool"), json::value(nullptr));
  EXPECT_EQ(listed[4].at("record"), json::value("junk.json"));
  auto text = approval({"hazard", "list"});
  // The 7 is the last argument given to arm() for this key.
  EXPECT_NE(text.out.find("  a [WRITE]  effect=" + std::string(64, '3') + "  armed_at=7\n"), std::string::npos);
  EXPECT_NE(text.out.find("  c [UNKNOWN]  effect=" + std::string(64, '4') + "  record unreadable (" +
                          corrupt.file_name() + ")\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("  (action not known) [UNKNOWN]  record unreadable (junk.json)\n"), std::string::npos);
  // Clearing by tool has to reach the damaged record as well, or the tool would stay blocked.
  EXPECT_EQ(approval({"hazard", "clear", "--tool", "c"}).out, "Cleared 1 armed hazard(s).\n");
  EXPECT_FALSE(hl::check(dir, corrupt));

  // Naming neither choice is refused and clears nothing; the counts below still find all four
  // remaining records.
  auto none = approval({"hazard", "clear", "--json"});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "Choose exactly one of --tool <name> or --all. Refusing to clear nothing.\n");
  // Tool names are matched with their case, so B does not clear b.
  EXPECT_EQ(approval({"hazard", "clear", "--tool", "B"}).out, "Cleared 0 armed hazard(s).\n");
  EXPECT_EQ(approval({"hazard", "clear", "--tool", "b"}).out, "Cleared 2 armed hazard(s).\n");
  // The two left are a and junk.json: --all also takes the record whose tool is not known.
  EXPECT_EQ(approval({"hazard", "clear", "--all", "--json"}).out, "{\"cleared\":2}\n");
  // Giving both choices is stopped by the parser, so it arrives as an exception and not as status
  // 2.
  EXPECT_THROW(approval({"hazard", "clear", "--tool", "x", "--all"}), CLI::ParseError);

  // At wipe's names: a copy of b's record, and a dangling link. Each blocks
  // wipe's call, whose refusal names it, and the clear that refusal offers
  // clears it; b's own record stays.
  const hl::HazardKey b("b", std::string(64, '5'));
  ASSERT_TRUE(hl::arm(dir, b, "WRITE", 9));
  const hl::HazardKey copied("wipe", std::string(64, '6')), dangling("wipe", std::string(64, '7'));
  // The copy is readable JSON, but it speaks of b under a name made for wipe. Such a mismatch
  // counts as unreadable and is put down to wipe.
  fs::copy_file(dir / b.file_name(), dir / copied.file_name());
  // The link's target does not exist, so a test that follows links would report no record here at
  // all.
  fs::create_symlink(dir / "gone.json", dir / dangling.file_name());
  for (const auto& k : {copied, dangling}) {
    const auto refused = hl::check(dir, k);
    ASSERT_TRUE(refused) << k.file_name();
    EXPECT_EQ(refused->tool, "wipe");
    EXPECT_EQ(refused->risk_class, "UNKNOWN");
  }
  listed = approval({"hazard", "list", "--json"}).json().at("armed").as_array();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].at("tool"), json::value("b"));
  // The order of these two is left open: only the tool and the unreadable mark are checked.
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(listed[i].at("tool"), json::value("wipe"));
    EXPECT_EQ(listed[i].at("unreadable"), json::value(true));
  }
  // Goes by the file name: the copy's content says b, yet it is cleared as wipe's, and b's own
  // record is left alone.
  EXPECT_EQ(approval({"hazard", "clear", "--tool", "wipe"}).out, "Cleared 2 armed hazard(s).\n");
  EXPECT_TRUE(hl::check(dir, b));
  EXPECT_FALSE(hl::check(dir, copied));
  EXPECT_FALSE(hl::check(dir, dangling));
}

TEST_F(ApprovalRecords, EffectJournal) {
  const fs::path dir = config_dir() / "effect-journal";
  // Default arguments mean a listing in text form.
  EXPECT_EQ(journal_cli({}).out, "No unresolved effect-plan pendings.\n");
  EXPECT_EQ(journal_cli(ack(std::nullopt, true, true)).out, "Acked 0 unresolved pending(s).\n");
  // Dispatch ids here are 32 characters long; the refusals below show that a path is not taken for
  // one.
  const std::string a(32, 'a'), b(32, 'b');
  ASSERT_TRUE(quillmere::host::context::effect_journal::write_pending(dir, a, "d1", 2));
  ASSERT_TRUE(quillmere::host::context::effect_journal::write_pending(dir, b, "d2", 1));
  // Only the first pending gets a preview, which supplies the plugin and action shown in its text
  // line.
  quillmere::host::context::effect_journal::write_preview(dir, a, "psa", "close", std::nullopt, std::nullopt);
  // A record whose stored id is not one the dispatch mints is left out.
  write_file(dir / "pending" / "evil.json", R"({"dispatch_id":"../../mobile_app/devices","plan_digest":"x","count":1})");
  // This is the file the planted id points at: from effect-journal/pending,
  // ../../mobile_app/devices with .json added is mobile_app/devices.json. Were the id used as a
  // path, an ack would hit it.
  fs::create_directories(config_dir() / "mobile_app");
  write_file(config_dir() / "mobile_app" / "devices.json", "{\"devices\":[]}");

  ejc::EffectJournalArgs list;
  list.list.json = true;
  auto listed = journal_cli(list).json();
  // Three files are in the pending directory, but evil.json is not counted.
  EXPECT_EQ(listed.at("count").to_number<int>(), 2);
  EXPECT_EQ(listed.at("unresolved_pending").at(1), json::parse(R"({"count":1,"dispatch_id":")" + b +
                                                              R"(","plan_digest":"d2"})"));
  auto text = journal_cli({});
  // Joins two records of one dispatch: psa/close comes from the preview, the count of 2 and the
  // digest from the pending.
  EXPECT_NE(text.out.find("  • psa/close — 2 target(s) — outcome not recorded (dispatch " + a + ")\n"
                          "    plan_digest=d1  count=2\n"),
            std::string::npos)
      << text.out;

  struct Case {
    ejc::EffectJournalArgs args;
    int status;
    std::string err;
  };
  // Status 2 means the request itself was wrong; status 1 means a well-formed id that has nothing
  // pending. The path-like id has to fail as malformed, before any lookup.
  const std::vector<Case> refusals = {
      {ack(a, false, false), 2, "`effect-journal ack` requires --confirm after you verified the vendor side.\n"},
      {ack(std::nullopt, false, true), 2, "Pass --dispatch-id <id> or --all (with --confirm). Nothing was changed.\n"},
      {ack("   ", false, true), 2, "--dispatch-id must be non-empty.\n"},
      {ack("../../mobile_app/devices", false, true, true), 2,
       "--dispatch-id \"../../mobile_app/devices\" is not a dispatch id. Nothing was changed.\n"},
      {ack(std::string(32, 'c'), false, true), 1, "no unresolved pending for dispatch_id \"" + std::string(32, 'c') +
                                                      "\" (already acked, or never pending)\n"},
  };
  for (const auto& c : refusals) {
    auto r = journal_cli(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The path-like id was just refused, and the file it points at must still be there.
  EXPECT_TRUE(fs::exists(config_dir() / "mobile_app" / "devices.json"));

  // Blanks around the id are trimmed, and the reply shows the trimmed form.
  auto one = journal_cli(ack(" " + a + " ", false, true, true));
  EXPECT_EQ(one.out, "{\"acked\":1,\"dispatch_id\":\"" + a + "\",\"status\":\"ok\"}\n");
  // The pending is gone after the first ack, so acking it again is an error.
  EXPECT_EQ(journal_cli(ack(a, false, true)).status, 1);
  // Only b is left to ack. The planted record is neither counted nor removed, as the next check
  // shows.
  EXPECT_EQ(journal_cli(ack(std::nullopt, true, true, true)).out, "{\"acked\":1,\"scope\":\"all\",\"status\":\"ok\"}\n");
  EXPECT_TRUE(fs::exists(dir / "pending" / "evil.json"));
  EXPECT_TRUE(fs::exists(config_dir() / "mobile_app" / "devices.json"));
}

TEST_F(ApprovalRecords, SessionGrantsAndDoctorSections) {
  std::ostringstream doctor;
  // Both summaries write to one stream, so the expected text below is their output in call order.
  // The false asks for text, the true further down for JSON.
  ASSERT_TRUE(quillmere::host::approval::cli::approval_overrides_summary(config_dir(), false, doctor));
  ASSERT_TRUE(quillmere::host::approval::cli::approval_grants_summary(config_dir(), false, doctor));
  EXPECT_EQ(doctor.str(),
            "\nApproval overrides\n------------------\n0 row(s), 0 corrupt (read restrictive), 0 override transition(s) "
            "+ 0 posture transition(s) journaled\n\nSession grants\n--------------\nactive grants: 0  (grant "
            "auto-approvals recorded: 0)\n");
  auto empty = approval({"grants"});
  EXPECT_EQ(empty.out,
            "Active session grants\n---------------------\nNo active session grants.\n\nRecent grant auto-approvals "
            "(last 20)\n-----------------------------------\nNo grant auto-approvals recorded.\n");
  // The calls above have already made this directory, and the fixture files below are written
  // straight into it.
  EXPECT_TRUE(fs::is_directory(config_dir() / "mobile_app"));

  const auto now = static_cast<std::int64_t>(quillmere::host::clock::unix_now());
  // The extra text is placed just before the closing brace, so it must be empty or start with a
  // comma.
  auto grant = [](std::string id, std::string extra, std::string device = "d") {
    return R"({"grant_id":")" + id + R"(","tools":["psa:close","x:y"],"profile_id":"p1","signature_b64":"s",)"
           R"("scope_plugin":"psa","scope_target_prefix":"","device_id":")" + device +
           R"(","host_instance":"h","created_at":"c")" + extra + "}";
  };
  // The operator's phone "d" may act; a grant is not active once its phone
  // may not: revoked, missing, or its person deleted (the gate refuses them).
  auto phone = [](std::string id, std::string extra) {
    return R"({"device_id":")" + id + R"(","profile_id":"p1","label":"l","public_key_spki_b64":"AAAA",)"
           R"("enclave_backed":false,"created_at":"2026-01-01T00:00:00Z","role":"approver")" + extra + "}";
  };
  // The phone d is usable, d-revoked is not, and d-deleted-person names an identity that was never
  // created. The id d-missing, used by a grant below, is left out altogether.
  write_file(config_dir() / "mobile_app" / "devices.json",
             "{\"devices\":[" + phone("d", "") + "," + phone("d-revoked", R"(,"revoked_at":"2026-01-01T00:00:00Z")") +
                 "," + phone("d-deleted-person", R"(,"identity_id":"ghost")") + "]}");
  // Of these eight only capped and open are active. The others are used up, expired, revoked, or
  // tied to a phone that may not act. The expired one ends at the very second taken above, so a
  // grant is already over when its expiry time is reached.
  write_file(config_dir() / "mobile_app" / "grants.json",
             "{\"grants\":[" + grant("capped", R"(,"count_cap":10,"remaining_count":3)") + "," +
                 grant("open", "") + "," + grant("spent", R"(,"count_cap":2,"remaining_count":0)") + "," +
                 grant("expired", ",\"expires_at_unix\":" + std::to_string(now)) + "," +
                 grant("revoked", R"(,"revoked_at":"2026-01-01T00:00:00Z")") + "," +
                 grant("of-a-revoked-phone", "", "d-revoked") + "," + grant("of-no-phone", "", "d-missing") + "," +
                 grant("of-a-deleted-person", "", "d-deleted-person") + "]}");
  std::string history;
  // Five entries, one object per line with the oldest first: T-0 up to T-4.
  for (int i = 0; i < 5; ++i)
    history += R"({"plugin":"psa","action":"close","target":"T-)" + std::to_string(i) +
               R"(","grant_id":"capped","profile_id":"p1","nonce":"n","payload_hash":"h","tool":"psa:close","timestamp":"t)" +
               std::to_string(i) + "\"}\n";
  write_file(config_dir() / "mobile_app" / "grant-history.jsonl", history);

  auto listed = approval({"grants", "--limit", "2", "--json"}).json();
  const auto& active = listed.at("active_grants").as_array();
  ASSERT_EQ(active.size(), 2u);
  // Used calls are the cap less what remains: 10 - 3 = 7. The open grant has no cap, so its value
  // is null.
  EXPECT_EQ(active[0].at("calls_used").to_number<int>(), 7);
  EXPECT_EQ(active[1].at("calls_used"), json::value(nullptr));
  // A tool whose risk is not known keeps its place in the list with nulls, in line with the
  // grant's tools.
  EXPECT_EQ(active[0].at("derived_risk").at(1), json::parse(R"({"risk_class":null,"risk_label":null,"tool":"x:y"})"));
  // The total covers the whole history; the limit of 2 only shortens the recent list, which starts
  // with the newest entry, T-4.
  EXPECT_EQ(listed.at("total_auto_approvals").to_number<int>(), 5);
  EXPECT_EQ(listed.at("recent_auto_approvals").at(0).at("target"), json::value("T-4"));
  // A limit of 0 shows no entries and prints the same sentence as an empty history, although five
  // are recorded.
  auto text = approval({"grants", "--limit", "0"});
  EXPECT_NE(text.out.find("capped  profile=p1  tools=[\"psa:close\",\"x:y\"]  risk=[?, ?]  calls=7/10  expires=-\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("(last 0)\n-----------------------------------\nNo grant auto-approvals recorded.\n"),
            std::string::npos);

  // Two rows: a:b is valid and loosens the gate, while a:c gives a number where a boolean belongs.
  // That makes a count of 2 with one loosening and one malformed.
  write_policy("mode = \"strict\"\n[actions.\"a:b\"]\ngated = false\n[actions.\"a:c\"]\ngated = 1\n");
  // One line for each counted kind, then a line that is not JSON and one of another kind; neither
  // of the last two adds to a total.
  write_file(config_dir() / "approval-gating-journal.jsonl",
             "{\"kind\":\"gating_override\"}\n{\"kind\":\"approval_posture\"}\nnot json\n{\"kind\":\"other\"}\n");
  std::ostringstream json_doctor;
  ASSERT_TRUE(quillmere::host::approval::cli::approval_overrides_summary(config_dir(), true, json_doctor));
  ASSERT_TRUE(quillmere::host::approval::cli::approval_grants_summary(config_dir(), true, json_doctor));
  // Each section prints one object on its own line. The active count of 2 has to agree with the
  // grants listing above.
  EXPECT_EQ(json_doctor.str(),
            "{\"approval_overrides\":{\"approvals_no_longer_applying\":[],\"count\":2,\"journal_transitions\":1,"
            "\"loosening_rows\":1,\"malformed\":1,\"overrides_in_force\":true,\"policy_file_problem\":null,"
            "\"posture_transitions\":1,\"strict_loosening_rows_apply\":true}}\n"
            "{\"active\":2,\"section\":\"session_grants\",\"total_auto_approvals\":5}\n");
}

// The manage-plane variable alone proves nothing; a child whose socket peer
// is its parent running the same executable does.
TEST(ManagePlaneChild, OnlyAVerifiedParentCounts) {
  namespace manage = quillmere::host::manage;
  ::setenv("QUILLMERE_MANAGE_RPC", " TRUE ", 1);
  // The value is accepted with blanks around it and in capitals.
  EXPECT_TRUE(manage::rpc_env_present());
  ::unsetenv("QUILLMERE_MANAGE_RPC_FD");
  // With the variable set but no descriptor named, there is no socket to check, so the answer is
  // no.
  EXPECT_FALSE(manage::verified_plane_child());
  int sv[2];
  // Made before the fork, so the children inherit both ends and the descriptor number in the
  // variable stays valid in them.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Within one process the peer is this process, not its parent.
  ::setenv("QUILLMERE_MANAGE_RPC_FD", std::to_string(sv[1]).c_str(), 1);
  EXPECT_FALSE(manage::verified_plane_child());
  const pid_t child = ::fork();
  // The answer travels as the exit status, 0 for verified. _exit skips the exit handlers and
  // buffers copied from the test process, which would otherwise run or be flushed a second time.
  if (child == 0) ::_exit(manage::verified_plane_child() ? 0 : 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  // WIFEXITED comes first because a child killed by a signal has no exit status to read.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::setenv("QUILLMERE_MANAGE_RPC", "no", 1);
  // The socket and the parent are the same as before and only the variable now says no, so the
  // verified socket alone is not enough either.
  const pid_t refused = ::fork();
  if (refused == 0) ::_exit(manage::verified_plane_child() ? 0 : 1);
  ::waitpid(refused, &status, 0);
  // Asks for exactly 1, so a crash does not pass for a refusal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  ::close(sv[0]);
  ::close(sv[1]);
  ::unsetenv("QUILLMERE_MANAGE_RPC");
  ::unsetenv("QUILLMERE_MANAGE_RPC_FD");
}

}  // namespace

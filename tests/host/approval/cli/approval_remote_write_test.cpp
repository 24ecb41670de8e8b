// `approval remote-write show|set`: the refusal order, the phone gate of
// "propose", loosening behind the native confirmation, the overlay's
// compare-and-swap, and what reaches approval.toml and the journal.
#include <thread>

#include "host/command_hint.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/profile/profile.hpp"
#include "tests/host/approval/cli/approval_cli_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace ms = quillmere::host::approval::mobile_store;
using quillmere::test::read_file;
using quillmere::test::write_file;

// Runs the real command through the fixture's approval() call and compares exit status, both
// output streams, the files on disk and the journal with what each situation should leave behind.
// Policies, overlays and phone records are written first, because the command decides from them
// whether a change is allowed and whether it loosens. scenario() scripts the native confirmation
// and must be called before the command that may ask for it. After a refusal the tests look for
// the old text byte for byte and no new journal line. This shared policy names mobile_app, so with
// it the phone gate turns on the paired devices.
constexpr std::string_view kMobilePolicy = "# phone approvals\nmode = \"strict\"\nprovider = \"mobile_app\"\n";

class RemoteWriteCommand : public quillmere::test::ApprovalCliTest {
 protected:
  // Saves a profile holding just its id, because `set --profile` refuses an id the install does
  // not have. The ASSERT macros return from this helper alone, so a failure here is recorded but
  // the calling test runs on.
  void make_profile(const std::string& id) const {
    auto store = quillmere::host::profile::ProfileStore::open(config_dir(), false);
    ASSERT_TRUE(store) << store.error().text();
    quillmere::host::profile::Profile p;
    p.id = id;
    ASSERT_TRUE(store->save(id, p)) << "profile " << id;
  }
  // Paired phones: (profile, revoked) for each.
  void pair_devices(const std::vector<std::pair<std::string, bool>>& devices) const {
    fs::create_directories(config_dir() / "mobile_app");
    std::vector<ms::DeviceRecord> records;
    for (const auto& [profile, revoked] : devices) {
      ms::DeviceRecord d;
      // Numbered by the records collected so far: two entries become dev-0 and dev-1, so two
      // phones of one profile stay distinct.
      d.device_id = "dev-" + std::to_string(records.size());
      d.profile_id = profile;
      d.label = "phone";
      d.public_key_spki_b64 = "AAAA";
      d.created_at = "2026-01-01T00:00:00Z";
      // A record without revoked_at counts as enrolled; setting it keeps the device in the file
      // but out of the phone gate's count.
      if (revoked) d.revoked_at = "2026-01-02T00:00:00Z";
      records.push_back(d);
    }
    ASSERT_TRUE(ms::save_devices(ms::MobileStore{config_dir() / "mobile_app", {}}, records));
  }
  std::string overlay_text(const std::string& id) const {
    return read_file(config_dir() / "approval" / "overlays" / (id + ".toml"));
  }
};

// Several rows break more than one rule, and the message shows which check comes first. The
// "bogus" row lacks --confirm as well and gets the --confirm message, so the mode is looked at
// later. Bad arguments and an unknown profile exit with 2, while a gate that is not met exits with
// 1.
TEST_F(RemoteWriteCommand, RefusalsWriteNothing) {
  struct Case {
    std::string policy;
    std::vector<std::string> words;
    int status;
    std::string err;
  };
  const std::string convenience = "mode = \"strict\"\nprovider = \"cli_confirm\"\n";
  const std::string mobile(kMobilePolicy);
  // "Propose" is refused because mode names are case-sensitive. The convenience row fails on the
  // provider although a live phone is paired. The "nobody" row asks for off, which needs no phone,
  // so the missing profile is what stops it.
  const std::vector<Case> cases = {
      {mobile, {"set", "--mode", "propose"}, 2,
       "`approval remote-write set` requires --confirm (operator-presence gate).\n"},
      {mobile, {"set", "--mode", "bogus"}, 2,
       "`approval remote-write set` requires --confirm (operator-presence gate).\n"},
      {mobile, {"set", "--mode", "Propose", "--confirm"}, 2,
       "unknown --mode \"Propose\"; expected off or propose\n"},
      {convenience, {"set", "--mode", "propose", "--confirm"}, 1,
       "remote WRITE/INTENSE propose requires active approval provider mobile_app (pair an iPhone and set it active "
       "first)\n"},
      {mobile, {"set", "--mode", "propose", "--confirm", "--profile", "acme"}, 1,
       "remote WRITE/INTENSE propose requires at least one enrolled (non-revoked) iPhone approver for profile acme; "
       "run `" + quillmere::host::program_command("approval pair --profile acme") + "`\n"},
      {mobile, {"set", "--mode", "off", "--confirm", "--profile", "nobody"}, 2,
       "Refused: no instance profile \"nobody\" on this install"},
  };
  make_profile("acme");
  // The live phone belongs to "other" and acme's only one is revoked, so acme has zero approvers.
  // A gate that counted phones across profiles or ignored revocation would let the acme row
  // through.
  pair_devices({{"other", false}, {"acme", true}});
  for (const auto& c : cases) {
    // In each row words[2] is the value given to --mode, which labels a failure with "bogus" or
    // "Propose".
    SCOPED_TRACE(c.words[2]);
    // Rewritten for each row, so the comparison after the command is with this row's own text and
    // not with what an earlier row left.
    write_policy(c.policy);
    std::vector<std::string> words = {"remote-write"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    auto r = approval(words);
    EXPECT_EQ(r.status, c.status);
    // A prefix check, since the "nobody" row gives just the start of its message.
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(policy_text(), c.policy);
  }
  // Checked once after the loop, so a line journalled by any row would show here. The acme profile
  // exists, so its overlay could have been created; its absence proves the refused row stopped
  // before writing.
  EXPECT_TRUE(journal().empty());
  EXPECT_FALSE(fs::exists(config_dir() / "approval" / "overlays" / "acme.toml"));
}

// Walks one policy file through off to propose, propose to off, and off to off. Each step starts
// from what the previous one left, so the order matters.
TEST_F(RemoteWriteCommand, InstallWideTransitions) {
  write_policy(kMobilePolicy);
  // The phone is paired to acme but the command names no profile: the install-wide gate is met by
  // a live phone of one profile.
  pair_devices({{"acme", false}});
  // off -> propose loosens: a refused confirmation leaves everything alone.
  scenario("deny not now");
  auto refused = approval({"remote-write", "set", "--mode", "propose", "--confirm", "--json"});
  EXPECT_EQ(refused.status, 1);
  // With --json a refused confirmation puts its object on standard error, not on standard output.
  EXPECT_EQ(refused.err_json().at("error"), json::value("confirm_refused"));
  EXPECT_EQ(policy_text(), kMobilePolicy);
  EXPECT_TRUE(journal().empty());

  scenario("approve");
  auto loosened = approval({"remote-write", "set", "--mode", "propose", "--confirm", "--json"});
  ASSERT_EQ(loosened.status, 0) << loosened.err;
  EXPECT_EQ(loosened.out,
            "{\"ceremony\":\"os_biometric\",\"change_class\":\"loosen\",\"remote_write\":\"propose\",\"scope\":"
            "\"global\",\"status\":\"ok\"}\n");
  // The new key goes after the existing text, and the leading comment line survives, so the file
  // is edited and not regenerated.
  EXPECT_EQ(policy_text(), std::string(kMobilePolicy) + "remote_write = \"propose\"\n");

  // The other direction and the same value again run no confirmation.
  scenario("deny must not be asked");
  struct Step {
    std::string mode, change_class;
  };
  // The first step starts from propose and therefore tightens; the second starts from off and
  // changes nothing. Both succeed although the scripted answer is a denial, which shows that no
  // confirmation ran.
  for (const Step& s : {Step{"off", "tighten"}, Step{"off", "none"}}) {
    auto r = approval({"remote-write", "set", "--mode", s.mode, "--confirm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "remote_write set to off\n");
    EXPECT_EQ(journal().back().at("change_class"), json::value(s.change_class));
    // A null ceremony records that nobody was asked, as opposed to a confirmation that was passed.
    EXPECT_EQ(journal().back().at("ceremony"), json::value(nullptr));
  }
  // The value was replaced where it stood: there is one remote_write line, not an old and a new
  // one.
  EXPECT_EQ(policy_text(), std::string(kMobilePolicy) + "remote_write = \"off\"\n");
  const auto lines = journal();
  // One approved loosening, one tightening and one unchanged write make three. The denied attempt
  // added none.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].at("op"), json::value("remote_write"));
  EXPECT_EQ(lines[0].at("ceremony"), json::value("os_biometric"));
}

TEST_F(RemoteWriteCommand, OffWithoutAPolicyFileCreatesNone) {
  // No approval.toml is the wide-open default; a file holding only the key
  // would read as a configured strict policy without a provider.
  auto r = approval({"remote-write", "set", "--mode", "off", "--confirm", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.json().at("change_class"), json::value("none"));
  EXPECT_FALSE(fs::exists(policy_file()));
  // The request is journalled even though it wrote no file, and its after state is still
  // unconfigured.
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_EQ(journal()[0].at("after").at("state"), json::value("unconfigured"));
}

TEST_F(RemoteWriteCommand, AnUnparsablePolicyIsNotReplaced) {
  // The closing quote after mobile_app is missing, so the string runs into the line end, which
  // TOML does not allow. Even off, which tightens or changes nothing on a readable file, is
  // refused, because a rewrite would discard settings nobody could read.
  const std::string broken = "mode = \"strict\"\nprovider = \"mobile_app\n";
  write_policy(broken);
  auto r = approval({"remote-write", "set", "--mode", "off", "--confirm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("write approval.toml: the existing file is not valid TOML (")) << r.err;
  EXPECT_EQ(policy_text(), broken);
}

TEST_F(RemoteWriteCommand, ProfileOverlayWrites) {
  write_policy("mode = \"strict\"\nprovider = \"cli_confirm\"\n");
  make_profile("acme");
  // A corrupt overlay is fail-closed: replacing it loosens, even towards off.
  write_overlay("acme", "mode = [\n");
  scenario("deny no");
  // The same command runs twice with different answers. Denied, it must leave the corrupt bytes as
  // they were; approved, it may replace them.
  EXPECT_EQ(approval({"remote-write", "set", "--mode", "off", "--confirm", "--profile", "acme"}).status, 1);
  EXPECT_EQ(overlay_text("acme"), "mode = [\n");
  scenario("approve");
  auto r = approval({"remote-write", "set", "--mode", "off", "--confirm", "--profile", "acme", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path path = config_dir() / "approval" / "overlays" / "acme.toml";
  // The path goes through the JSON serializer so that characters needing an escape match the
  // command's output.
  EXPECT_EQ(r.out, "{\"ceremony\":\"os_biometric\",\"change_class\":\"loosen\",\"overlay_path\":" +
                       json::serialize(json::value(path.string())) +
                       ",\"profile\":\"acme\",\"remote_write\":\"off\",\"scope\":\"profile\",\"status\":\"ok\"}\n");
  // Nothing of the corrupt text is carried over: the new overlay holds its two identifying keys
  // and the requested value.
  EXPECT_EQ(overlay_text("acme"), "schema_version = 1\nprofile_id = \"acme\"\nremote_write = \"off\"\n");
  const auto line = journal().back();
  EXPECT_EQ(line.at("scope"), json::value("profile:acme"));
  EXPECT_EQ(line.at("before").at("overlay_corrupt"), json::value(true));

  // The overlay's provider makes the phone gate per profile.
  write_overlay("acme", "schema_version = 1\nprofile_id = \"acme\"\nprovider = \"mobile_app\"\n");
  pair_devices({{"acme", false}});
  scenario("deny must not be asked");
  // Neither the overlay nor the global policy sets remote_write, so the effective value is already
  // off and the change class is none.
  auto same = approval({"remote-write", "set", "--mode", "off", "--confirm", "--profile", "acme"});
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, "remote_write set to off for profile acme (" + path.string() + ")\n");
  EXPECT_EQ(journal().back().at("change_class"), json::value("none"));
}

// Two files in the gate directory order the race. The confirmation creates "asked" once the
// command has read the overlay, the second thread replaces the overlay, and "go" lets the
// confirmation finish. The write therefore meets a file that differs from the one first read.
TEST_F(RemoteWriteCommand, AnOverlayChangedDuringTheConfirmationIsNotOverwritten) {
  write_policy(kMobilePolicy);
  make_profile("acme");
  pair_devices({{"acme", false}});
  write_overlay("acme", "schema_version = 1\nprofile_id = \"acme\"\n");
  const fs::path gate = helper_dir_.path() / "gate";
  fs::create_directory(gate);
  scenario("gate " + gate.string());
  const std::string theirs = "schema_version = 1\nprofile_id = \"acme\"\nmode = \"intense_only\"\n";
  std::thread other([&] {
    while (!fs::exists(gate / "asked")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    write_overlay("acme", theirs);
    // Written after the overlay, since releasing the confirmation earlier could let the command
    // write before the foreign change lands.
    write_file(gate / "go", "");
  });
  auto r = approval({"remote-write", "set", "--mode", "propose", "--confirm", "--profile", "acme"});
  // Joined before any check, because the thread uses locals by reference and a std::thread
  // destroyed while joinable ends the process.
  other.join();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("changed since it was read"), std::string::npos) << r.err;
  EXPECT_EQ(overlay_text("acme"), theirs);
  EXPECT_TRUE(journal().empty());
}

TEST_F(RemoteWriteCommand, ShowReportsPostureAndGate) {
  write_policy(std::string(kMobilePolicy) + "remote_write = \"off\"\n");
  write_overlay("acme", "schema_version = 1\nprofile_id = \"acme\"\nremote_write = \"propose\"\n");
  write_overlay("bad", "remote_write = 3\n");
  // Two of the three records are live, so the install-wide count is 2. acme has one live and one
  // revoked phone and counts 1.
  pair_devices({{"acme", false}, {"acme", true}, {"beta", false}});
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  // A profile of two spaces is taken as typed and has no phones, so propose is not allowed. In the
  // "bad" overlay remote_write is a number, which makes it unusable: the provider no longer counts
  // as mobile_app and the value falls back to off. No profile is saved here, so show needs none to
  // exist.
  const std::vector<Case> cases = {
      {{}, "remote_write     : off\nprovider mobile  : yes (mobile_app)\nenrolled phones  : 2\n"
           "propose allowed  : yes\n"},
      {{"--profile", "acme"},
       "remote_write     : propose\nremote_write_global: off\nprovider mobile  : yes (mobile_app)\n"
       "enrolled phones  : 1 (profile acme)\npropose allowed  : yes\n"},
      {{"--profile", "  "},
       "remote_write     : off\nremote_write_global: off\nprovider mobile  : yes (mobile_app)\n"
       "enrolled phones  : 0 (profile   )\npropose allowed  : no (pair iPhone + set mobile_app active)\n"},
      {{"--profile", "bad", "--json"},
       "{\"admits_propose\":false,\"enrolled_devices\":0,\"profile\":\"bad\",\"provider_is_mobile_app\":false,"
       "\"remote_write\":\"off\",\"remote_write_global\":\"off\",\"scope\":\"profile\"}\n"},
      {{"--json"},
       "{\"admits_propose\":true,\"enrolled_devices\":2,\"profile\":null,\"provider_is_mobile_app\":true,"
       "\"remote_write\":\"off\",\"remote_write_global\":\"off\",\"scope\":\"global\"}\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {"remote-write", "show"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    auto r = approval(words);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_TRUE(journal().empty());
}

}  // namespace

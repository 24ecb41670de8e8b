// The remote write posture writer and the mobile-approver assessment.
#include <chrono>
#include <thread>

#include "common/record.hpp"
#include "host/command_hint.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/file_lock.hpp"
#include "host/tunnel/propose.hpp"
#include "tests/host/approval/approval_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace ms = quillmere::host::approval::mobile_store;
namespace propose = quillmere::host::tunnel::propose;
using quillmere::test::read_file;
using quillmere::test::write_file;

// Each test puts policy, overlay, profile, identity or device data under the fixture's
// config_dir(), calls into propose, and checks the resulting file text or the returned status. The
// writer tests pin how one key is edited in approval.toml and how that edit shares the file with
// another writer. The assessment tests combine two facts, whether mobile_app is the provider in
// force and how many devices count for the profile; require_mobile_approver turns these into a
// status or an error text. The message test fills the status by hand, so it needs no files.
class RemoteWritePosture : public quillmere::test::ApprovalTest {};

TEST_F(RemoteWritePosture, WriterKeepsTheRestOfThePolicy) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no approval.toml
    bool propose;
    std::optional<std::string> after;   // none: still no approval.toml
  };
  // The blank line and the table header matter here. In TOML a key written after
  // [actions."psa:reply"] belongs to that table, so a new top-level key has to go above it.
  const std::string commented =
      "# chosen by the operator\nmode = \"strict\" # keep\nprovider = \"mobile_app\"\n\n"
      "[actions.\"psa:reply\"]\ngated = false\n";
  // Turning the posture off with no file writes nothing, because off already applies without the
  // key. The replacement cases change only the value: the note after it and the following line
  // stay, and a boolean true gives way to the string.
  const std::vector<Case> cases = {
      {"absent, off: already in force", std::nullopt, false, std::nullopt},
      {"absent, propose", std::nullopt, true, "remote_write = \"propose\"\n"},
      {"key added above the first table", commented, true,
       "# chosen by the operator\nmode = \"strict\" # keep\nprovider = \"mobile_app\"\nremote_write = \"propose\"\n\n"
       "[actions.\"psa:reply\"]\ngated = false\n"},
      {"value replaced in its line", "remote_write = \"propose\" # note\nmode = \"strict\"\n", false,
       "remote_write = \"off\" # note\nmode = \"strict\"\n"},
      {"another type replaced", "remote_write = true\n", true, "remote_write = \"propose\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left a file, and the absent cases must start without one.
    fs::remove(policy_file());
    if (c.before) write_policy(*c.before);
    auto r = propose::set_remote_write_posture(config_dir(), c.propose);
    ASSERT_TRUE(r) << r.error();
    if (!c.after) {
      EXPECT_FALSE(fs::exists(policy_file()));
      continue;
    }
    // The comparison is byte for byte, so comments, spacing and line order are covered too; the
    // next check reads the same file back through the module's own reader.
    EXPECT_EQ(read_file(policy_file()), *c.after);
    EXPECT_EQ(propose::remote_write_is_propose(config_dir()), c.propose);
  }
}

TEST_F(RemoteWritePosture, WriterRefusesAFileItCannotEdit) {
  // One text has a key without a value. The other holds the byte 0xff, which can't occur in UTF-8,
  // the encoding TOML requires.
  const std::vector<std::string> texts = {"mode = \"strict\"\nprovider = \n", "mode = \"str\xff\"\n"};
  for (const auto& text : texts) {
    write_policy(text);
    auto r = propose::set_remote_write_posture(config_dir(), true);
    ASSERT_FALSE(r);
    // Only the fixed start of the message is compared, so the parser's own detail after the
    // parenthesis may vary.
    EXPECT_TRUE(r.error().starts_with("write approval.toml: the existing file is not valid TOML (")) << r.error();
    EXPECT_EQ(read_file(policy_file()), text);
  }
}

TEST_F(RemoteWritePosture, WriterWaitsForAnotherPolicyWriter) {
  // Another writer holds the policy lock and commits while this edit waits:
  // its change survives the edit.
  write_policy("mode = \"strict\"\n");
  // The lock is on a file beside the policy, and it must be held before the thread starts, or the
  // edit could finish first and there would be nothing to wait for.
  auto lock = quillmere::host::file_lock::FileLock::acquire(config_dir() / ".approval.toml.lock");
  ASSERT_TRUE(lock);
  // The thread writes this and the test reads it only after join(), which orders the two accesses.
  std::expected<void, std::string> result;
  std::thread writer([&] { result = propose::set_remote_write_posture(config_dir(), true); });
  // Gives the thread time to reach the lock. A writer that ignored the lock would normally commit
  // during this pause, and its line would then be lost to the write below. If the thread starts
  // late, the test still passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  write_policy("mode = \"intense_only\"\n");
  { auto release = std::move(*lock); }
  writer.join();
  ASSERT_TRUE(result) << result.error();
  // Both changes must be there. An edit that read the policy before waiting for the lock would
  // bring "strict" back.
  EXPECT_EQ(read_file(policy_file()), "mode = \"intense_only\"\nremote_write = \"propose\"\n");
}

// A device counts as revoked through revoked_at being set; there is no separate flag. identity_id
// keeps its default, and the test on persons sets it afterwards.
ms::DeviceRecord propose_device(std::string id, std::string profile, bool revoked) {
  ms::DeviceRecord d;
  d.device_id = std::move(id);
  d.profile_id = std::move(profile);
  d.label = "phone";
  d.public_key_spki_b64 = "AAAA";
  d.created_at = "2026-01-01T00:00:00Z";
  if (revoked) d.revoked_at = "2026-01-02T00:00:00Z";
  return d;
}

TEST_F(RemoteWritePosture, AssessmentJudgesTheProfilesEffectivePolicy) {
  struct Case {
    const char* name;
    std::optional<std::string> policy;
    std::optional<std::string> profile;
    bool active;
    std::uint64_t devices;
  };
  const std::string mobile = "mode = \"strict\"\nprovider = \"mobile_app\"\n";
  // Of the three devices saved below, d1 and d3 are not revoked, so no profile gives 2, acme gives
  // 1 (d1), and zeta gives 0. The count does not depend on the provider: with no policy at all it
  // is still 2.
  const std::vector<Case> cases = {
      {"no policy", std::nullopt, std::nullopt, false, 2},
      {"install-wide mobile_app", mobile, std::nullopt, true, 2},
      {"explicit off", "state = \"off\"\nmode = \"strict\"\nprovider = \"mobile_app\"\n", std::nullopt, false, 2},
      {"convenience provider", "mode = \"strict\"\nprovider = \"cli_confirm\"\n", std::nullopt, false, 2},
      {"overlay names mobile_app", "mode = \"strict\"\nprovider = \"cli_confirm\"\n", "acme", true, 1},
      {"corrupt overlay fails closed", mobile, "broken", false, 0},
      {"blank profile: install policy, no device bound to it", mobile, "  ", true, 0},
      {"devices of other profiles do not count", mobile, "zeta", true, 0},
  };
  write_overlay("acme", "schema_version = 1\nprofile_id = \"acme\"\nprovider = \"mobile_app\"\n");
  // The array is never closed, so this overlay can't be parsed. Its case has mobile_app
  // install-wide, so falling back to the install policy would wrongly report active.
  write_overlay("broken", "provider = [\n");
  fs::create_directories(config_dir() / "mobile_app");
  const ms::MobileStore store{config_dir() / "mobile_app", {}};
  ASSERT_TRUE(ms::save_devices(store, {propose_device("d1", "acme", false), propose_device("d2", "acme", true),
                                       propose_device("d3", "other", false)}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(policy_file());
    if (c.policy) write_policy(*c.policy);
    // The view points into the case's own string, which outlives the call.
    const auto status = propose::assess_mobile_approver(
        config_dir(), c.profile ? std::optional<std::string_view>(*c.profile) : std::nullopt);
    EXPECT_EQ(status.mobile_app_active, c.active);
    EXPECT_EQ(status.active_devices, c.devices);
    // The profile comes back exactly as passed: the blank one is not trimmed, and none stays none.
    EXPECT_EQ(status.profile_id, c.profile);
  }
}

// Only a phone that may decide for the profile counts as its approver: not
// one its previous owner left there, nor one of a disabled person; the
// operator's (of no person) and its own person's do.
TEST_F(RemoteWritePosture, AssessmentCountsOnlyPhonesThatMayDecide) {
  write_policy("mode = \"strict\"\nprovider = \"mobile_app\"\n");
  // acme belongs to amy through identity_id. The other two identities are different people, one of
  // them marked disabled.
  write_file(config_dir() / "profiles" / "acme.toml", "kind = \"instance\"\nidentity_id = \"amy\"\n");
  write_file(config_dir() / "identities" / "amy.toml", "kind = \"human\"\n");
  write_file(config_dir() / "identities" / "old.toml", "kind = \"human\"\n");
  write_file(config_dir() / "identities" / "off.toml", "kind = \"human\"\nstatus = \"disabled\"\n");
  struct Case {
    const char* name;
    std::optional<std::string> person;
    std::uint64_t devices;
  };
  const std::vector<Case> cases = {
      {"the profile's own person", "amy", 1},
      {"the operator's", std::nullopt, 1},
      {"the previous owner's", "old", 0},
      {"a disabled person's", "off", 0},
  };
  fs::create_directories(config_dir() / "mobile_app");
  const ms::MobileStore store{config_dir() / "mobile_app", {}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = propose_device("d1", "acme", false);
    d.identity_id = c.person;
    // Each case saves the full list anew, so the phone of an earlier case can't add to the count
    // of a later one.
    ASSERT_TRUE(ms::save_devices(store, {d}));
    EXPECT_EQ(propose::assess_mobile_approver(config_dir(), "acme").active_devices, c.devices);
    // The provider is active in all these cases, so the count alone decides between a status and
    // an error.
    EXPECT_EQ(propose::require_mobile_approver(config_dir(), "acme").has_value(), c.devices == 1);
  }
}

TEST_F(RemoteWritePosture, AssessmentWithoutRegistryCreatesNothing) {
  write_policy("mode = \"strict\"\nprovider = \"mobile_app\"\n");
  const auto status = propose::assess_mobile_approver(config_dir(), std::nullopt);
  EXPECT_TRUE(status.mobile_app_active);
  EXPECT_EQ(status.active_devices, 0u);
  // Assessing only reads: a missing registry counts as zero devices and must not be created on the
  // way.
  EXPECT_FALSE(fs::exists(config_dir() / "mobile_app"));
}

TEST_F(RemoteWritePosture, RequiringAnApproverGivesTheStatusOrTheText) {
  write_policy("mode = \"strict\"\nprovider = \"mobile_app\"\n");
  fs::create_directories(config_dir() / "mobile_app");
  const ms::MobileStore store{config_dir() / "mobile_app", {}};
  // acme has a usable device, while zeta's only device is revoked, which must be reported as if
  // none were enrolled.
  ASSERT_TRUE(ms::save_devices(store, {propose_device("d1", "acme", false), propose_device("d2", "zeta", true)}));
  auto ready = propose::require_mobile_approver(config_dir(), "acme");
  ASSERT_TRUE(ready.has_value()) << ready.error();
  EXPECT_EQ(ready->active_devices, 1u);
  auto revoked_only = propose::require_mobile_approver(config_dir(), "zeta");
  ASSERT_FALSE(revoked_only.has_value());
  EXPECT_EQ(revoked_only.error(),
            "remote WRITE/INTENSE propose requires at least one enrolled (non-revoked) iPhone approver for profile "
            "zeta; run `" + quillmere::host::program_command("approval pair --profile zeta") + "`");
  // acme's device is still enrolled, but an enrolled device is not enough once the provider is
  // another one.
  write_policy("mode = \"strict\"\nprovider = \"cli_confirm\"\n");
  EXPECT_FALSE(propose::require_mobile_approver(config_dir(), "acme").has_value());
}

TEST(RemoteWriteMessages, MissingApproverTexts) {
  struct Case {
    const char* profile;  // null: none
    bool active;
    std::uint64_t devices;
    std::string text;
  };
  const std::string provider =
      "remote WRITE/INTENSE propose requires active approval provider mobile_app (pair an iPhone and set it active "
      "first)";
  const std::string enrolled = "remote WRITE/INTENSE propose requires at least one enrolled (non-revoked) iPhone approver";
  // The provider text comes first: it is given even with 3 devices, and alone when both provider
  // and device are missing. An empty text means that nothing is missing.
  const std::vector<Case> cases = {
      {nullptr, false, 3, provider},
      {"acme", false, 0, provider},
      {nullptr, true, 0, enrolled + "; run `" + quillmere::host::program_command("approval pair --profile <id>") + "`"},
      {"acme", true, 0,
       enrolled + " for profile acme; run `" + quillmere::host::program_command("approval pair --profile acme") + "`"},
      {"acme", true, 1, ""},
  };
  for (const auto& c : cases) {
    propose::MobileApproverStatus status;
    // A std::string can't be made from a null pointer, so profile_id is left unset for those
    // cases.
    if (c.profile) status.profile_id = c.profile;
    status.mobile_app_active = c.active;
    status.active_devices = c.devices;
    EXPECT_EQ(propose::mobile_approver_missing_message(status), c.text);
  }
}

}  // namespace

// `approval status`, `configure` and `reset`: the posture every fixture state
// reads as, and the configured fact in the keychain and the marker file.
#include <sys/stat.h>

#include "tests/host/approval/cli/approval_cli_fixture.hpp"
#include "host/command_hint.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using quillmere::test::read_file;
using quillmere::test::write_file;

// Puts the policy file, the marker file and the fixture's keychain into a chosen state, runs a
// command and checks its report and what it left stored. The fact that approvals were configured
// is held twice, in the keychain under this name and in the marker file. `configure` records it,
// or clears it for an explicit off, and `reset` clears it. `status` combines it with the policy
// file, which is how a lost policy is told from one that never existed.
constexpr std::string_view kSentinel = "ca.quillmere.app.approval-sentinel";

class ApprovalStatus : public quillmere::test::ApprovalCliTest {};

TEST_F(ApprovalStatus, EachPostureFixture) {
  struct Case {
    std::string name;
    std::optional<std::string> policy;
    bool marker;
    std::string state;
    // Held as JSON values so that a row can expect either a string or null.
    json::value mode, provider;
    std::size_t rows, malformed, loosening;
    bool strict_loosening;
    std::string err_has;  // text mode, standard error
  };
  // In the last row gated = false loosens, the string "no" is not a boolean and counts as
  // malformed, and gated = true does neither: 3 rows, 1 malformed, 1 loosening. state = "off" wins
  // over a mode in the same file. With a provider but no mode the file is unusable as a whole, so
  // its provider reads as null.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false, "unconfigured", nullptr, nullptr, 0, 0, 0, false, ""},
      {"marker only", std::nullopt, true, "configured_file_missing", nullptr, nullptr, 0, 0, 0, false,
       "approval policy file (approval.toml) is missing"},
      // An unusable file runs fail-closed STRICT, and the text output says so on stderr.
      {"not TOML", "mode = [[[", false, "configured", "strict", nullptr, 0, 0, 0, false,
       "cannot be used: it is not valid: Error while parsing"},
      {"provider only", "provider = \"cli_confirm\"\n", false, "configured", "strict", nullptr, 0, 0, 0, false,
       "cannot be used: it names no mode (and is not `state = \"off\"`). None of its settings"},
      {"mode with off", "mode = \"strict\"\nstate = \"off\"\n", false, "explicit_off", nullptr, nullptr, 0, 0, 0,
       false, ""},
      {"rows", "mode = \"strict\"\nprovider = \"cli_confirm\"\n[actions.\"psa:a\"]\ngated = false\n"
               "[actions.\"psa:b\"]\ngated = \"no\"\n[actions.\"psa:c\"]\ngated = true\n",
       false, "configured", "strict", "cli_confirm", 3, 1, 1, true, "1 override row(s) are corrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are removed so that no row inherits the previous one's state. fs::remove just
    // returns false when there is nothing to delete.
    fs::remove(policy_file());
    fs::remove(config_dir() / ".approval-configured");
    if (c.policy) write_policy(*c.policy);
    // Writes the marker alone, which shows that one of the two copies is enough for
    // sentinel_configured.
    if (c.marker) record_marker_file();
    auto r = approval({"status", "--json"});
    ASSERT_EQ(r.status, 0);
    // The JSON run stays silent on standard error even for rows whose text run warns there.
    EXPECT_EQ(r.err, "");
    const auto o = r.json().as_object();
    EXPECT_EQ(o.at("state"), json::value(c.state));
    EXPECT_EQ(o.at("mode"), c.mode);
    EXPECT_EQ(o.at("provider"), c.provider);
    // Without --profile there is no overlay, so the effective state and the global one must agree.
    EXPECT_EQ(o.at("global").at("state"), json::value(c.state));
    EXPECT_EQ(o.at("override_count").to_number<std::size_t>(), c.rows);
    EXPECT_EQ(o.at("override_malformed").to_number<std::size_t>(), c.malformed);
    EXPECT_EQ(o.at("loosening_rows").to_number<std::size_t>(), c.loosening);
    EXPECT_EQ(o.at("strict_loosening_rows_apply").as_bool(), c.strict_loosening);
    EXPECT_EQ(o.at("sentinel_configured").as_bool(), c.marker);
    EXPECT_EQ(o.at("overlay"), json::value(nullptr));
    // Keys come out in byte order.
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    // std::string compares byte by byte, which is the order meant here.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

    // The same posture through the other readers.
    auto rows = approval({"override", "list", "--json"}).json();
    EXPECT_EQ(rows.at("state"), json::value(c.state));
    EXPECT_EQ(rows.at("override_count").to_number<std::size_t>(), c.rows);
    EXPECT_EQ(rows.at("malformed_count").to_number<std::size_t>(), c.malformed);
    // Override rows are not actions: the list stays empty even for the policy with three rows.
    EXPECT_EQ(approval({"actions", "--json"}).out, "{\"actions\":[],\"count\":0}\n");

    auto text = approval({"status"});
    EXPECT_EQ(text.status, 0);
    EXPECT_TRUE(text.out.starts_with("Approval policy state: " + c.state + "\n")) << text.out;
    if (c.err_has.empty())
      EXPECT_EQ(text.err, "");
    else
      EXPECT_NE(text.err.find(c.err_has), std::string::npos) << text.err;
    // Compares two truth values, so the line fails the test both when it is missing and when it
    // appears for a policy it does not fit.
    EXPECT_EQ(text.out.find("strict: 1 durable loosening row(s) still apply") != std::string::npos, c.strict_loosening);
  }
}

TEST_F(ApprovalStatus, ProfileOverlays) {
  write_policy("mode = \"write_and_intense\"\nprovider = \"os_biometric\"\n[actions.\"psa:a\"]\ngated = true\n");
  write_overlay("p1", "schema_version = 1\nprofile_id = \"p1\"\nmode = \"strict\"\n");
  write_overlay("bad", "this is not toml [");

  // The overlay sets a mode and nothing else. Its strict replaces the global write_and_intense,
  // while the provider is inherited from the global policy.
  auto sound = approval({"status", "--profile", "p1", "--json"}).json().as_object();
  EXPECT_EQ(sound.at("mode"), json::value("strict"));
  EXPECT_EQ(sound.at("provider"), json::value("os_biometric"));
  EXPECT_EQ(sound.at("global").at("mode"), json::value("write_and_intense"));
  EXPECT_EQ(sound.at("overlay").at("mode"), json::value("strict"));
  EXPECT_EQ(sound.at("overlay").at("corrupt"), json::value(false));
  EXPECT_EQ(sound.at("scope"), json::value("profile"));
  EXPECT_EQ(sound.at("override_scope"), json::value("merged"));

  // A profile without an overlay is not an error. Its fields are null, corrupt is false, and the
  // global mode applies.
  auto none = approval({"status", "--profile", "ghost", "--json"}).json().as_object();
  EXPECT_EQ(none.at("overlay"), json::parse(R"({"allow_desktop_for_intense":null,"corrupt":false,"mode":null,)"
                                            R"("provider":null,"remote_write":null})"));
  EXPECT_EQ(none.at("mode"), json::value("write_and_intense"));

  auto corrupt = approval({"status", "--profile", "bad", "--json"});
  auto c = corrupt.json().as_object();
  // A corrupt overlay does not fall back to the global policy: the mode becomes strict and the
  // provider null, although os_biometric is set globally. The install-wide override row still
  // counts.
  EXPECT_EQ(c.at("mode"), json::value("strict"));
  EXPECT_EQ(c.at("provider"), json::value(nullptr));
  EXPECT_EQ(c.at("override_count").to_number<int>(), 1);
  EXPECT_EQ(corrupt.err, "");
  auto text = approval({"status", "--profile", "bad"});
  // Text mode shows the warning that the JSON run carries only in its data.
  EXPECT_NE(text.err.find("Warning: profile overlay is CORRUPT"), std::string::npos);
  EXPECT_NE(text.out.find("  effective provider: -\n  global mode:        write_and_intense\n"), std::string::npos);
  EXPECT_NE(text.out.find("Per-action overrides:  1 effective for bad (1 install-wide). See `" +
                          quillmere::host::command_in(config_dir(), "approval override list --profile bad") + "`\n"),
            std::string::npos)
      << text.out;
  // A path-like id cannot name an overlay file: fail-closed as corrupt.
  EXPECT_EQ(approval({"status", "--profile", "../p1", "--json"}).json().at("overlay").at("corrupt"), json::value(true));
  // Nor does one reach the terminal or a command line as typed.
  auto odd = approval({"status", "--profile", "x\x1b[31m;rm -rf ~"});
  // The id holds an escape character that would start a terminal colour sequence, so it must not
  // be printed raw.
  EXPECT_EQ(odd.out.find('\x1b'), std::string::npos) << odd.out;
  // The suggested command is meant to be pasted into a shell, so a placeholder takes the place of
  // this id. The plain id "bad" above is printed as it is.
  EXPECT_NE(odd.out.find("See `" + quillmere::host::command_in(config_dir(), "approval override list --profile <profile>") +
                         "`\n"),
            std::string::npos)
      << odd.out;
}

TEST_F(ApprovalStatus, ConfigureAndResetWithAKeychain) {
  const fs::path marker = config_dir() / ".approval-configured";
  struct Case {
    std::optional<std::string> policy;
    int status;
    std::string out, err_has;
  };
  // No file, a file without a mode, and a file that does not parse. Each is refused before
  // anything is recorded; with no file, a recorded fact would turn unconfigured into the
  // missing-file lockout.
  const std::vector<Case> refused = {
      {std::nullopt, 1, "", "No approval policy found at "},
      {"provider = \"cli_confirm\"\n", 1, "", "is present but unparseable (or declares no mode)"},
      {"mode = [", 1, "", "is present but unparseable"},
  };
  for (const auto& c : refused) {
    fs::remove(policy_file());
    if (c.policy) write_policy(*c.policy);
    auto r = approval({"configure", "--json"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(marker));
    // stored() gives an empty result when the keychain has no entry, so both copies are checked to
    // be absent.
    EXPECT_FALSE(stored(kSentinel));
  }

  // A mode alone is enough to configure; no provider is needed.
  write_policy("mode = \"strict\"\n");
  auto configured = approval({"configure", "--json"});
  EXPECT_EQ(configured.status, 0);
  EXPECT_EQ(configured.out, "{\"action\":\"configured\",\"sentinel\":\"keychain\",\"status\":\"ok\"}\n");
  EXPECT_EQ(stored(kSentinel), "configured");
  // The marker ends with a newline while the keychain value does not.
  EXPECT_EQ(read_file(marker), "configured\n");
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  // The mask drops the file type bits that stat also reports. What is left must allow reading and
  // writing for the owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Explicit off clears both copies, also with a mode in the file.
  write_policy("mode = \"strict\"\nstate = \"off\"\n");
  // Starts with both copies present from the step before, so their absence afterwards is the work
  // of this call.
  auto off = approval({"configure"});
  EXPECT_EQ(off.status, 0);
  EXPECT_TRUE(off.out.starts_with("Approval is explicitly OFF"));
  EXPECT_FALSE(stored(kSentinel));
  EXPECT_FALSE(fs::exists(marker));

  // Reset out of the policy-file-missing lockout.
  fs::remove(policy_file());
  record_marker_file();
  // Confirms the lockout before the reset; otherwise the unconfigured state read afterwards would
  // prove nothing.
  EXPECT_EQ(approval({"status", "--json"}).json().at("state"), json::value("configured_file_missing"));
  auto reset = approval({"reset", "--json"});
  EXPECT_EQ(reset.out, "{\"action\":\"reset\",\"status\":\"ok\"}\n");
  // The policy file is as absent as before. Only the recorded fact changed, and that alone turns
  // the lockout into unconfigured.
  EXPECT_EQ(approval({"status", "--json"}).json().at("state"), json::value("unconfigured"));
  // Nothing recorded: still a success.
  EXPECT_EQ(approval({"reset"}).status, 0);
}

TEST_F(ApprovalStatus, WithoutAKeychainTheMarkerCarriesTheFact) {
  using Op = quillmere::host::secrets::keychain::MemoryBackend::Op;
  // The failure stays in force for the commands that follow, so each of them has to manage with
  // the marker file.
  backend_->fail(Op::Open, quillmere::host::secrets::keychain::KeychainError{});
  write_policy("mode = \"strict\"\n");
  auto r = approval({"configure"});
  EXPECT_EQ(r.status, 0);
  // Recording in one place is still a success, so the exit status is 0 and the lost copy is
  // reported as a warning.
  EXPECT_NE(r.err.find("Warning: the OS keychain was unavailable"), std::string::npos);
  EXPECT_EQ(approval({"configure", "--json"}).json().at("sentinel"), json::value("marker_only"));
  // Status cannot open the keychain either, so this true comes from the marker.
  EXPECT_EQ(approval({"status", "--json"}).json().at("sentinel_configured"), json::value(true));
  // An unavailable keychain does not stop a clear.
  EXPECT_EQ(approval({"reset"}).status, 0);
  EXPECT_FALSE(fs::exists(config_dir() / ".approval-configured"));

  // Neither copy writable: the record fails and says so twice.
  fs::create_directory(config_dir() / ".approval-configured");
  // A directory now sits at the marker's path, so no file can be written there, and the keychain
  // still cannot be opened. With both places closed the command must fail rather than claim to
  // have recorded anything.
  auto failed = approval({"configure"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.err.starts_with(
      "Could not record the approval sentinel: could not record the approval sentinel: the OS keychain was "
      "unavailable"))
      << failed.err;
}

TEST_F(ApprovalStatus, AClearTheKeychainRefusesIsAFailure) {
  using Op = quillmere::host::secrets::keychain::MemoryBackend::Op;
  write_policy("mode = \"strict\"\n");
  // Runs while the keychain still works, so both copies exist before removal starts to fail.
  ASSERT_EQ(approval({"configure"}).status, 0);
  // Scripted so that a confirmation cannot be what stops `edit --off`; the failure then comes from
  // the keychain.
  scenario("approve");
  // Only removal fails. Opening and reading still work, which sets this apart from a keychain that
  // is unavailable and does not stop a clear.
  backend_->fail(Op::Remove, quillmere::host::secrets::keychain::KeychainError{});
  for (std::vector<std::string> words : {std::vector<std::string>{"reset"}, {"edit", "--off"}}) {
    auto r = approval(words);
    EXPECT_EQ(r.status, 1) << words[0];
    EXPECT_NE(r.err.find("the OS keychain refused to delete the sentinel entry"), std::string::npos) << r.err;
    // Checked after each command, so the second one also starts with the entry in place.
    EXPECT_EQ(stored(kSentinel), "configured");
  }
  // The marker file was left alone: the fact is still recorded.
  EXPECT_TRUE(fs::exists(config_dir() / ".approval-configured"));
}

}  // namespace

/*
 * Checks how an approval.toml, a marker file beside it and a keychain item turn into the posture
 * that decides which tools are gated. Most tests write the file, load it through a policy cache
 * and compare posture, provider and action rows; the gating tests pass such rows to
 * action_is_gated with a risk class. A file that is present but cannot be used loads as strict,
 * while a missing one is judged by the marker and the keychain item. Three tests hold one cache
 * across edits to see when it reads again, and the last group records and clears the marker and
 * the keychain item directly.
 */
#include "host/approval/policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "host/approval/configured_marker.hpp"
#include "host/secrets/keychain.hpp"
#include "tests/host/approval/approval_fixture.hpp"
#include "tests/support/tempdir.hpp"

namespace quillmere::test {
namespace {

namespace ap = host::approval;
using ap::Posture;
using ap::ProviderKind;

class PolicyTest : public ApprovalTest {};

TEST_F(PolicyTest, PostureFromFileAndSentinel) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no approval.toml
    bool marker;
    Posture posture;
    std::optional<ProviderKind> provider;
    bool desktop;
  };
  // A missing file is judged by the marker, a usable one by its state and mode, and one that names
  // no mode or gives a known key a bad value falls back to strict with no provider. The mode is
  // checked even when state is off: with "strict" the off holds, with "loud" the file loads as
  // strict. An unknown provider name is milder: it reads as none and the mode stays.
  const Case cases[] = {
      {"no file, no sentinel", std::nullopt, false, Posture::unconfigured, {}, false},
      {"no file, marker only", std::nullopt, true, Posture::configured_file_missing, {}, false},
      {"off wins over mode", "state = \"off\"\nmode = \"strict\"\n", false, Posture::explicit_off, {}, false},
      {"off with a bad mode is corrupt", "state = \"off\"\nmode = \"loud\"\n", false, Posture::strict, {}, false},
      {"other state has no effect", "state = \"on\"\nmode = \"intense_only\"\n", false, Posture::intense_only, {},
       false},
      {"only provider is corrupt", "provider = \"cli_confirm\"\n", false, Posture::strict, {}, false},
      {"upper-case mode is corrupt", "mode = \"STRICT\"\nprovider = \"os_biometric\"\n", false, Posture::strict, {},
       false},
      {"provider in another case is none", "mode = \"write_and_intense\"\nprovider = \"Mobile_App\"\n", false,
       Posture::write_and_intense, {}, false},
      {"desktop as a string is corrupt", "mode = \"strict\"\nallow_desktop_for_intense = \"yes\"\n", false,
       Posture::strict, {}, false},
      {"full posture", "mode = \"write_and_intense\"\nprovider = \"app_dialog\"\nallow_desktop_for_intense = true\n",
       false, Posture::write_and_intense, ProviderKind::app_dialog, true},
      {"unknown top-level key ignored", "mode = \"strict\"\nprovider = \"mobile_app\"\nfuture = 3\n", false,
       Posture::strict, ProviderKind::mobile_app, false},
      {"not TOML", "mode = \n", false, Posture::strict, {}, false},
      {"repeated key", "mode = \"strict\"\nmode = \"strict\"\n", false, Posture::strict, {}, false},
      {"not UTF-8", "mode = \"strict\"\n# \xff\n", false, Posture::strict, {}, false},
  };
  for (const auto& c : cases) {
    // The cases share one directory, so both files go first. The second case records a marker, and
    // without this the third would start with it in place.
    std::filesystem::remove(policy_file());
    std::filesystem::remove(config_dir() / ".approval-configured");
    if (c.file) write_policy(*c.file);
    if (c.marker) record_marker_file();
    const auto p = cache()->load();
    EXPECT_EQ(p.posture, c.posture) << c.name;
    EXPECT_EQ(p.provider, c.provider) << c.name;
    EXPECT_EQ(p.allow_desktop_for_intense, c.desktop) << c.name;
  }
}

TEST_F(PolicyTest, FileClassForTheCommandLine) {
  struct Case {
    std::optional<std::string> file;
    ap::PolicyFileClass cls;
  };
  const Case cases[] = {
      {std::nullopt, ap::PolicyFileClass::absent},
      {"mode = \"strict\"\n", ap::PolicyFileClass::configured},
      {"state = \"off\"\nmode = \"strict\"\n", ap::PolicyFileClass::off},
      {"provider = \"cli_confirm\"\n", ap::PolicyFileClass::unusable},
      {"[[[", ap::PolicyFileClass::unusable},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(policy_file());
    if (c.file) write_policy(*c.file);
    EXPECT_EQ(ap::read_policy_file(policy_file()), c.cls) << c.file.value_or("<absent>");
  }
}

TEST_F(PolicyTest, KeychainSentinelAloneMeansConfigured) {
  // The item's presence counts, not its text: recording stores "configured", yet "anything" gives
  // the same posture.
  backend_->put(host::secrets::keychain::kApprovalSentinelService, "default", "anything");
  EXPECT_EQ(cache()->load().posture, Posture::configured_file_missing);
}

TEST_F(PolicyTest, UnavailableKeychainLetsTheMarkerFileDecide) {
  backend_->fail(host::secrets::keychain::MemoryBackend::Op::Open,
                 {host::secrets::keychain::KeychainError::Kind::Unavailable, "no bus"});
  EXPECT_EQ(cache()->load().posture, Posture::unconfigured);
  record_marker_file();
  EXPECT_EQ(cache()->load().posture, Posture::configured_file_missing);
}

TEST_F(PolicyTest, UnreadableFileFailsClosed) {
  std::filesystem::create_directories(policy_file());  // a directory: EISDIR on read
  // A file that cannot be read must not pass for an absent one. That would load as unconfigured,
  // where even INTENSE tools run ungated by default.
  const auto p = cache()->load();
  EXPECT_EQ(p.posture, Posture::strict);
  EXPECT_EQ(p.provider, std::nullopt);
}

TEST_F(PolicyTest, ActionRows) {
  // Five rows, in inline and standard table form. Three are malformed for different reasons:
  // "psa:bad" is a string and no table, "psa:extra" has the unknown key note, and "psa:typed"
  // gives gated as a string. Unknown keys spoil a row, unlike those at the top level, which are
  // ignored.
  write_policy(R"(mode = "strict"
provider = "cli_confirm"
[actions]
"psa:inline" = { gated = false }
"psa:bad" = "yes"
[actions."psa:reply"]
gated = false
window_eligible = true
set_at = "2026-01-31T08:05:09Z"
ceremony = "os_biometric"
sig = "x"
[actions."psa:extra"]
gated = false
note = "hand"
[actions."psa:typed"]
gated = "false"
)");
  const auto p = cache()->load();
  const auto& rules = *p.actions;
  ASSERT_EQ(rules.size(), 5u);
  EXPECT_EQ(rules.begin()->first, "psa:bad");  // ordered by bytes
  EXPECT_TRUE(rules.at("psa:bad").malformed);
  EXPECT_EQ(rules.at("psa:inline"), gated_rule(false));
  const auto& reply = rules.at("psa:reply");
  EXPECT_FALSE(reply.malformed);
  EXPECT_EQ(reply.gated, false);
  EXPECT_EQ(reply.window_eligible, true);
  EXPECT_EQ(reply.ceremony, "os_biometric");
  EXPECT_EQ(reply.sig, "x");
  EXPECT_TRUE(rules.at("psa:extra").malformed);
  EXPECT_EQ(rules.at("psa:extra").gated, false);  // the other keys are still read
  EXPECT_TRUE(rules.at("psa:typed").malformed);
  EXPECT_EQ(ap::count_malformed_rules(rules), 3u);
  // The two are inline and reply. "psa:extra" also holds gated = false, but a malformed row frees
  // nothing and is left out.
  EXPECT_EQ(ap::count_ungated_action_rules(rules), 2u);

  // Gating under strict: malformed rows gate, loosening rows do not (a row
  // that records no subject frees a tool of at most WRITE).
  EXPECT_FALSE(ap::action_is_gated(p, "psa", "reply", ap::RiskClass::write));
  EXPECT_TRUE(ap::action_is_gated(p, "psa", "reply", ap::RiskClass::intense));
  // Strict leaves READ tools ungated by default, so a true here can come only from the malformed
  // row. The next check has no row and shows the level's own answer for WRITE.
  EXPECT_TRUE(ap::action_is_gated(p, "psa", "extra", ap::RiskClass::read));
  EXPECT_TRUE(ap::action_is_gated(p, "psa", "other", ap::RiskClass::write));
}

TEST_F(PolicyTest, ActionsThatIsNotATableGivesNoRows) {
  write_policy("mode = \"strict\"\nactions = \"none\"\n");
  const auto p = cache()->load();
  EXPECT_EQ(p.posture, Posture::strict);
  // The pointer is used without a check: a load without rows has to give an empty map, not null.
  EXPECT_TRUE(p.actions->empty());
}

TEST_F(PolicyTest, RefusingVerifierMarksLooseningRowsUnverified) {
  write_policy("mode = \"intense_only\"\n[actions.\"a:b\"]\ngated = false\n[actions.\"a:c\"]\ngated = true\n");
  // The cache is built directly so that its verifier can refuse whatever row it is asked about.
  // The refusal marks a:b, which loosens, and leaves a:c alone, which gates.
  ap::PolicyCache c(policy_file(), ap::ConfiguredMarker::for_config_dir(config_dir()),
                    [](std::string_view, const ap::ActionRule&) { return false; });
  const auto p = c.load();
  EXPECT_TRUE(p.actions->at("a:b").unverified);
  EXPECT_FALSE(p.actions->at("a:c").unverified);
  // An unverified row gates instead of being skipped: intense_only by itself leaves even WRITE
  // ungated. The count below is 0 because a:b no longer counts as freeing.
  EXPECT_TRUE(ap::action_is_gated(p, "a", "b", ap::RiskClass::read));
  EXPECT_EQ(ap::count_ungated_action_rules(*p.actions), 0u);
}

TEST(PolicyGatingTest, LevelDefaults) {
  using R = ap::RiskClass;
  struct Case {
    Posture posture;
    R risk;
    bool gated;
  };
  // These are the answers without rows. The three postures with no level in force gate nothing
  // listed here, and configured_file_missing is one of them: a lost file shows in the posture, not
  // in the gating.
  const Case cases[] = {
      {Posture::strict, R::read, false},           {Posture::strict, R::write, true},
      {Posture::strict, R::intense, true},         {Posture::write_and_intense, R::write, true},
      {Posture::intense_only, R::write, false},    {Posture::intense_only, R::intense, true},
      {Posture::unconfigured, R::intense, false},  {Posture::explicit_off, R::intense, false},
      {Posture::configured_file_missing, R::write, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ap::action_is_gated(c.posture, nullptr, "p", "a", c.risk), c.gated)
        << static_cast<int>(c.posture) << " " << ap::risk_class_name(c.risk);
  ap::ActionRules rules{{"p:a", gated_rule(true)}};
  // A row can also tighten: the level would let this READ through, and the gated row for p:a holds
  // it back.
  EXPECT_TRUE(ap::action_is_gated(Posture::intense_only, &rules, "p", "a", R::read));
}

// A standing approval reaches a tool only while the tool is no riskier than
// it was given for: its class no higher, its plan requirement not dropped. A
// record without a subject is read as given for WRITE.
TEST(PolicyGatingTest, AFreeingRowReachesOnlyWhatItWasGivenFor) {
  using R = ap::RiskClass;
  using S = ap::ToolSubject;
  struct Case {
    std::optional<S> given;
    S now;
    bool reaches;
  };
  // Class and plan are judged separately. INTENSE with a plan reaches WRITE with a plan, but WRITE
  // with a plan does not reach WRITE without one; gaining a plan requirement does no harm. An
  // unrecorded subject acts like WRITE without a plan, so it reaches both WRITE forms and stops at
  // INTENSE.
  const Case cases[] = {
      {S{R::write, false}, S{R::write, false}, true},   {S{R::write, false}, S{R::read, false}, true},
      {S{R::write, false}, S{R::intense, true}, false}, {S{R::read, false}, S{R::write, false}, false},
      {S{R::write, true}, S{R::write, false}, false},   {S{R::write, false}, S{R::write, true}, true},
      {S{R::intense, true}, S{R::intense, true}, true}, {S{R::intense, true}, S{R::intense, false}, false},
      {S{R::intense, true}, S{R::write, true}, true},   {std::nullopt, S{R::write, false}, true},
      {std::nullopt, S{R::write, true}, true},          {std::nullopt, S{R::intense, true}, false},
  };
  for (const auto& c : cases) {
    const std::string trace = (c.given ? ap::subject_text(*c.given) : std::string("unrecorded")) + " -> " +
                              ap::subject_text(c.now);
    EXPECT_EQ(ap::approval_reaches(c.given, c.now), c.reaches) << trace;
    // As a row: a row that does not reach leaves the level's default (gated
    // under strict for WRITE and INTENSE).
    ap::ActionRule rule = gated_rule(false);
    rule.given_for = c.given;
    const ap::ActionRules rules{{"p:a", rule}};
    // Given READ and now WRITE does not reach, so strict gates the tool; given WRITE and now READ
    // reaches, so it runs free. READ is excepted because strict leaves it ungated whether or not
    // the row reaches.
    EXPECT_EQ(ap::action_is_gated(Posture::strict, &rules, "p", "a", c.now),
              !c.reaches && c.now.risk != R::read)
        << trace;
  }
  // The subject read from a row: both members or the row is malformed.
  const auto parsed = ap::policy_from_bytes(R"(mode = "strict"
[actions."p:given"]
gated = false
given_class = "WRITE"
given_plan = true
[actions."p:half"]
gated = false
given_class = "WRITE"
[actions."p:odd"]
gated = false
given_class = "write"
given_plan = false
)",
                                            ap::accept_every_rule());
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(parsed.actions->at("p:given").given_for, (S{R::write, true}));
  EXPECT_FALSE(parsed.actions->at("p:given").malformed);
  EXPECT_TRUE(parsed.actions->at("p:half").malformed);
  // Class names are matched in upper case, so "write" spoils this row although both of its keys
  // are there.
  EXPECT_TRUE(parsed.actions->at("p:odd").malformed);
}

// An approval.toml that exists but cannot be used is named with why; an
// absent or usable one is not.
TEST_F(PolicyTest, AnUnusablePolicyFileIsNamedWithWhy) {
  EXPECT_EQ(ap::policy_file_problem(policy_file()), std::nullopt);
  write_policy("mode = \"strict\"\n");
  EXPECT_EQ(ap::policy_file_problem(policy_file()), std::nullopt);
  // Builds little-endian UTF-16 by hand: the mark FF FE, then a zero byte after each character, so
  // 'm' becomes 6D 00. FF and FE cannot occur in UTF-8, so the reason given is the encoding and
  // not the TOML.
  std::string utf16 = "\xFF\xFE";
  for (char ch : std::string("mode = \"strict\"\n")) {
    utf16 += ch;
    utf16 += '\0';
  }
  write_policy(utf16);
  EXPECT_EQ(ap::policy_file_problem(policy_file()), "it is not UTF-8 text (it looks saved as UTF-16)");
  write_policy("mode = [\n");
  // An absent reason becomes an empty string, in which the search finds nothing, so this also
  // fails when no problem is reported.
  EXPECT_NE(ap::policy_file_problem(policy_file()).value_or("").find("it is not valid: "), std::string::npos);
  write_policy("provider = \"cli_confirm\"\n");
  EXPECT_NE(ap::policy_file_problem(policy_file()).value_or("").find("names no mode"), std::string::npos);
  const std::string told = ap::policy_unreadable_message(policy_file(), "it is not UTF-8 text");
  for (const char* part : {"cannot be used: it is not UTF-8 text", "per-action overrides are in force",
                           "Save it again as UTF-8 TOML"})
    EXPECT_NE(told.find(part), std::string::npos) << part;
}

TEST(PolicyStrengthTest, ChangeClasses) {
  using C = ap::ChangeClass;
  using P = Posture;
  struct Case {
    P from;
    std::optional<ProviderKind> from_provider;
    P to;
    std::optional<ProviderKind> to_provider;
    int from_strength, to_strength;
    C cls;
  };
  // The tens come from the posture and the units from the provider: strict is 40, cli_confirm adds
  // 1 and os_biometric 2, giving 41 and 42. The posture therefore outweighs the provider: going
  // from intense_only with mobile_app (22) to strict with none (40) tightens. A lost file ranks
  // highest at 50, so setting even strict with os_biometric from there (42) is a loosening.
  const Case cases[] = {
      {P::strict, ProviderKind::cli_confirm, P::write_and_intense, ProviderKind::os_biometric, 41, 32, C::loosen},
      {P::intense_only, ProviderKind::mobile_app, P::strict, {}, 22, 40, C::tighten},
      {P::explicit_off, {}, P::unconfigured, {}, 10, 10, C::none},
      {P::configured_file_missing, {}, P::strict, ProviderKind::os_biometric, 50, 42, C::loosen},
      {P::unconfigured, {}, P::intense_only, {}, 10, 20, C::tighten},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ap::posture_strength(c.from, c.from_provider), c.from_strength);
    EXPECT_EQ(ap::posture_strength(c.to, c.to_provider), c.to_strength);
    EXPECT_EQ(ap::compare_strength(c.from_strength, c.to_strength), c.cls);
  }
}

TEST(ProviderKindTest, NamesAreExact) {
  EXPECT_EQ(ap::parse_provider_kind("mobile_app"), ProviderKind::mobile_app);
  for (const char* bad : {"MOBILE_APP", " mobile_app", "mobile-app", "", "none"})
    EXPECT_EQ(ap::parse_provider_kind(bad), std::nullopt) << bad;
}

// Moves a path's modification time an hour back, so that what was read from
// it may be reused until it changes again.
void age(const std::filesystem::path& p) { ASSERT_TRUE(quillmere::test::age_file(p)) << p; }

TEST_F(PolicyTest, ASettledPolicyFileStillShowsEveryChange) {
  // One cache is held through the whole test, so each load could be misled by what an earlier one
  // stored.
  auto c = cache();
  write_policy("mode = \"strict\"\n");
  age(policy_file());
  EXPECT_EQ(c->load().posture, Posture::strict);
  EXPECT_EQ(c->load().posture, Posture::strict);
  write_policy("state = \"off\"\n");  // rewritten in place
  EXPECT_EQ(c->load().posture, Posture::explicit_off);
  age(policy_file());
  EXPECT_EQ(c->load().posture, Posture::explicit_off);
  // The replacement is aged before the rename, so it arrives with a modification time an hour old.
  // A cache that waited for a fresh time would go on answering explicit_off.
  write_file(config_dir() / "next.toml", "mode = \"intense_only\"\n");
  age(config_dir() / "next.toml");
  std::filesystem::rename(config_dir() / "next.toml", policy_file());  // replaced, with an old time
  EXPECT_EQ(c->load().posture, Posture::intense_only);
  std::filesystem::remove(policy_file());
  EXPECT_EQ(c->load().posture, Posture::unconfigured);
}

TEST_F(PolicyTest, KeychainAskedOnceUntilTheMarkerOrItsDirectoryChanges) {
  using Op = host::secrets::keychain::MemoryBackend::Op;
  const auto service = host::secrets::keychain::kApprovalSentinelService;
  age(config_dir());
  auto c = cache();
  backend_->reset_counts();
  EXPECT_EQ(c->load().posture, Posture::unconfigured);
  // How many opens the first load needs is left open; what matters is that three more loads add
  // none.
  const auto once = backend_->count(Op::Open, service);
  EXPECT_GE(once, 1u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c->load().posture, Posture::unconfigured);
  EXPECT_EQ(backend_->count(Op::Open, service), once);

  // The record operation writes the marker file beside the keychain item.
  ASSERT_TRUE(ap::write_configured_marker(ap::ConfiguredMarker(config_dir() / ".approval-configured")));
  EXPECT_EQ(c->load().posture, Posture::configured_file_missing);
  // Clearing removes the file: the directory changed, the keychain is asked again.
  ASSERT_TRUE(ap::remove_configured_marker(ap::ConfiguredMarker(config_dir() / ".approval-configured")));
  EXPECT_EQ(c->load().posture, Posture::unconfigured);

  // A keychain item stored behind the files' back counts once the directory changes.
  age(config_dir());
  // This load settles on unconfigured for the aged directory. The put that follows touches no
  // file, so the cache learns of it only when creating settings.toml moves the directory's
  // modification time.
  EXPECT_EQ(c->load().posture, Posture::unconfigured);
  backend_->put(service, "default", "configured");
  write_file(config_dir() / "settings.toml", "");
  EXPECT_EQ(c->load().posture, Posture::configured_file_missing);
}

TEST_F(PolicyTest, CacheReparsesOnlyWhenTheBytesChange) {
  auto c = cache();
  write_policy("mode = \"strict\"\n[actions.\"a:b\"]\ngated = false\n");
  const auto first = c->load();
  const auto again = c->load();
  EXPECT_EQ(first.actions.get(), again.actions.get());  // shared, not rebuilt
  write_policy("mode = \"intense_only\"\n[actions.\"a:b\"]\ngated = false\n");
  // The row is the same, but the bytes of the whole file decide, so a new mode alone brings a new
  // rules object. The old one is still held by first, so its address cannot have been reused.
  const auto changed = c->load();
  EXPECT_EQ(changed.posture, Posture::intense_only);
  EXPECT_NE(changed.actions.get(), first.actions.get());
  // A missing file never enters the cache: restoring the old bytes reads them again.
  std::filesystem::remove(policy_file());
  EXPECT_EQ(c->load().posture, Posture::unconfigured);
}

// ---- the configured marker ------------------------------------------------------------

class ConfiguredMarkerTest : public ApprovalTest {
 protected:
  ap::ConfiguredMarker marker() const { return ap::ConfiguredMarker(config_dir() / ".approval-configured"); }
  std::filesystem::path marker_path() const { return config_dir() / ".approval-configured"; }
};

TEST_F(ConfiguredMarkerTest, RecordWritesBothCopies) {
  auto r = ap::write_configured_marker(marker());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ap::SentinelBacking::keychain);
  // The two copies differ by a line break: the keychain holds the bare word, the file ends it with
  // a newline.
  EXPECT_EQ(stored(host::secrets::keychain::kApprovalSentinelService), "configured");
  EXPECT_EQ(read_file(marker_path()), "configured\n");
  EXPECT_EQ(mode_of(marker_path()), 0600u);
  EXPECT_TRUE(marker().is_configured());
}

TEST_F(ConfiguredMarkerTest, UnavailableKeychainFallsBackToTheMarkerFile) {
  backend_->fail(host::secrets::keychain::MemoryBackend::Op::Open,
                 {host::secrets::keychain::KeychainError::Kind::Unavailable, "no bus"});
  // A marker with other text and wider permissions is already there, so recording has to replace
  // the text and bring 0644 down to 0600, not just find a file present.
  write_file(marker_path(), "other");
  ::chmod(marker_path().c_str(), 0644);
  auto r = ap::write_configured_marker(marker());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ap::SentinelBacking::marker_only);
  EXPECT_EQ(ap::backing_text(*r), "marker file only");
  EXPECT_EQ(read_file(marker_path()), "configured\n");
  EXPECT_EQ(mode_of(marker_path()), 0600u);
  EXPECT_TRUE(marker().is_configured());
}

TEST_F(ConfiguredMarkerTest, RecordFailsOnlyWhenNeitherCopyIsWritten) {
  backend_->fail(host::secrets::keychain::MemoryBackend::Op::Write, {host::secrets::keychain::KeychainError::Kind::Locked, "locked"});
  // The parent directory does not exist, so the file cannot be created, and the failing keychain
  // write takes away the other copy.
  ap::ConfiguredMarker broken(config_dir() / "missing-dir" / ".approval-configured");
  auto r = ap::write_configured_marker(broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ap::SentinelError::Kind::Record);
  EXPECT_TRUE(r.error().text().starts_with(
      "could not record the approval sentinel: the OS keychain was unavailable and the local marker file could "
      "not be written (No such file or directory"))
      << r.error().text();
  // With the keychain working, the file failure is dropped.
  backend_->clear_failures();
  EXPECT_EQ(ap::write_configured_marker(broken).value(), ap::SentinelBacking::keychain);
}

TEST_F(ConfiguredMarkerTest, ClearRemovesBothAndToleratesAbsence) {
  ASSERT_TRUE(ap::write_configured_marker(marker()));
  ASSERT_TRUE(ap::remove_configured_marker(marker()));
  EXPECT_FALSE(std::filesystem::exists(marker_path()));
  EXPECT_EQ(stored(host::secrets::keychain::kApprovalSentinelService), std::nullopt);
  EXPECT_FALSE(marker().is_configured());
  EXPECT_TRUE(ap::remove_configured_marker(marker()));  // nothing recorded: still done
  // The keychain result is not looked at.
  backend_->fail(host::secrets::keychain::MemoryBackend::Op::Remove, {host::secrets::keychain::KeychainError::Kind::Platform, "x"});
  EXPECT_TRUE(ap::remove_configured_marker(marker()));
}

TEST_F(ConfiguredMarkerTest, ClearFailsWhenTheMarkerCannotBeRemoved) {
  // Removing a directory that still has an entry fails even for root, so the marker cannot be
  // cleared whoever runs the test.
  std::filesystem::create_directories(marker_path() / "child");  // a non-empty directory
  auto r = ap::remove_configured_marker(marker());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("could not clear the approval sentinel marker file: ")) << r.error().text();
}

}  // namespace
}  // namespace quillmere::test

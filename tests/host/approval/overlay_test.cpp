/*
 * Exercises per-profile overlay files from several sides: strict reading, merging over the install
 * policy in approval.toml, editing with a record of who loosened what, and grading a change as
 * tighter or looser. Most tests put files in the fixture's config directory and read them back
 * through the library, while the OverlayLoosening and classifier tests work on values in memory. A
 * write takes an OverlayEdit plus the digest of the file the caller last saw, so the digest has to
 * be read before the write and a mismatch refuses it. Policy lookups go through a cache, and the
 * last test checks that edits still show through it.
 */
#include "host/approval/overlay.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "host/atomic_file.hpp"
#include "host/change_watch.hpp"
#include "tests/host/approval/approval_fixture.hpp"
#include "tests/support/tempdir.hpp"

namespace quillmere::test {
namespace {

namespace ap = host::approval;
using ap::Posture;
using ap::ProviderKind;

class OverlayTest : public ApprovalTest {
 protected:
  // The cache is local to the call, but the returned policy holds its rows by shared pointer, so
  // they stay usable afterwards. A test that compares rows from two lookups has to hold one cache
  // itself.
  ap::EffectivePolicy effective(std::string_view profile) {
    auto c = cache();
    return ap::effective_policy_for_profile(*c, profile);
  }
};

// Reading is all or nothing: one bad element marks the whole file corrupt. The texts cover unknown
// keys, a wrong schema_version, a profile_id that differs from the file's profile, enum values of
// the wrong spelling or case, strings where booleans belong, duplicate keys, a missing value and a
// bad UTF-8 byte inside a comment. An action key needs a colon, and its row must hold gated and
// nothing else; window_eligible is accepted in an install row but refused here.
TEST_F(OverlayTest, CorruptOverlays) {
  const char* cases[] = {
      "extra = 1\n",
      "schema_version = 2\n",
      "schema_version = -1\n",
      "profile_id = \"other\"\n",
      "mode = \"loud\"\n",
      "provider = \"Mobile_App\"\n",
      "remote_write = \"on\"\n",
      "allow_desktop_for_intense = \"true\"\n",
      "[actions.\"nocolon\"]\ngated = true\n",
      "[actions.\"a:b\"]\ngated = \"false\"\n",
      "[actions.\"a:b\"]\ngated = true\nwindow_eligible = true\n",
      "[actions.\"a:b\"]\n",
      "[actions]\n\"a:b\" = true\n",
      "mode = \"strict\"\nmode = \"strict\"\n",
      "mode = \n",
      "mode = \"strict\" # \xff\n",
  };
  for (const char* text : cases) {
    // The same profile's file is rewritten each round, so the text under test is what the loader
    // finds.
    write_overlay("acme", text);
    EXPECT_TRUE(ap::load_profile_overlay(config_dir(), "acme").corrupt) << text;
  }
}

TEST_F(OverlayTest, ValidOverlayReads) {
  write_overlay("acme", R"(schema_version = 1
profile_id = "acme"
mode = "intense_only"
provider = "mobile_app"
remote_write = "propose"
allow_desktop_for_intense = false
[actions]
[actions."psa:reply"]
gated = false
)");
  const auto o = ap::load_profile_overlay(config_dir(), "acme");
  EXPECT_FALSE(o.corrupt);
  EXPECT_EQ(o.mode, ap::GatekeepingLevel::intense_only);
  EXPECT_EQ(o.provider, ProviderKind::mobile_app);
  EXPECT_EQ(o.remote_write, ap::RemoteWrite::propose);
  // The field is an optional, and an unset one does not compare equal to false, so this also
  // proves that an explicit false is kept apart from "not given".
  EXPECT_EQ(o.allow_desktop_for_intense, false);
  EXPECT_EQ(o.actions, (std::map<std::string, bool>{{"psa:reply", false}}));
  // Neither schema_version nor profile_id is present, so both may be left out. A bare actions
  // table adds no rows, and the result equals a default Overlay.
  write_overlay("empty", "[actions]\n");
  EXPECT_EQ(ap::load_profile_overlay(config_dir(), "empty"), ap::Overlay{});
}

TEST_F(OverlayTest, RefusedProfileIdsReadCorrupt) {
  // An id becomes part of a path, so an empty one, one with a separator or "..", or one with a
  // leading dot is refused. It reads as corrupt, which makes the merge fail closed, rather than as
  // a profile without an overlay.
  for (const char* id : {"", "a/b", "a\\b", "a..b", ".hidden"})
    EXPECT_TRUE(ap::load_profile_overlay(config_dir(), id).corrupt) << id;
  // A well-formed id without a file is the ordinary case: nothing is overridden and the install
  // policy applies.
  EXPECT_FALSE(ap::load_profile_overlay(config_dir(), "absent").corrupt);
}

TEST_F(OverlayTest, Merge) {
  struct Case {
    const char* name;
    std::string policy;
    // nullopt means no overlay file is written, and an empty policy string likewise means no
    // approval.toml.
    std::optional<std::string> overlay;
    Posture posture;
    std::optional<ProviderKind> provider;
    bool desktop;
  };
  const std::string strict = "mode = \"strict\"\nprovider = \"cli_confirm\"\n";
  // A corrupt overlay gives strict with no provider, even when the install policy is off. A valid
  // one may loosen the level, as strict to intense_only shows, but it cannot switch on an install
  // that is off or unconfigured.
  const Case cases[] = {
      {"no overlay", strict, std::nullopt, Posture::strict, ProviderKind::cli_confirm, false},
      {"overlay loosens the level", strict, "mode = \"intense_only\"\n", Posture::intense_only,
       ProviderKind::cli_confirm, false},
      {"overlay sets provider and toggle", strict, "provider = \"app_dialog\"\nallow_desktop_for_intense = true\n",
       Posture::strict, ProviderKind::app_dialog, true},
      {"corrupt overlay fails closed", strict, "bogus = 1\n", Posture::strict, std::nullopt, false},
      {"corrupt overlay under off", "state = \"off\"\n", "bogus = 1\n", Posture::strict, std::nullopt, false},
      {"valid overlay ignored under off", "state = \"off\"\n", "mode = \"strict\"\n", Posture::explicit_off,
       std::nullopt, false},
      {"valid overlay ignored when unconfigured", "", "mode = \"strict\"\n", Posture::unconfigured, std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    // Both files are removed before the case writes its own. Otherwise the unconfigured case would
    // find the previous approval.toml, and a case without an overlay would inherit the last one.
    std::filesystem::remove(policy_file());
    if (!c.policy.empty()) write_policy(c.policy);
    std::filesystem::remove_all(config_dir() / "approval");
    if (c.overlay) write_overlay("acme", *c.overlay);
    const auto p = effective("acme");
    EXPECT_EQ(p.posture, c.posture) << c.name;
    EXPECT_EQ(p.provider, c.provider) << c.name;
    EXPECT_EQ(p.allow_desktop_for_intense, c.desktop) << c.name;
  }
}

TEST_F(OverlayTest, MergedRowsReplaceInstallRowsAndOtherProfilesAreUntouched) {
  write_policy(R"(mode = "strict"
provider = "os_biometric"
[actions."psa:reply"]
gated = true
window_eligible = true
ceremony = "os_biometric"
[actions."psa:keep"]
gated = false
)");
  write_overlay("acme", "[actions.\"psa:reply\"]\ngated = false\n[actions.\"rmm:run\"]\ngated = true\n");
  auto c = cache();
  const auto p = ap::effective_policy_for_profile(*c, "  acme ");  // white space around the id is trimmed
  // The whole rule is compared, not just gated, so the overlay's row has to replace the install
  // row rather than patch one field of it.
  EXPECT_EQ(p.actions->at("psa:reply"), gated_rule(false));
  // Install rows that the overlay does not name stay in the merged map, and rows known just to the
  // overlay, such as rmm:run, are added to it.
  EXPECT_EQ(p.actions->at("psa:keep").gated, false);
  EXPECT_EQ(p.actions->at("rmm:run").gated, true);
  const auto other = ap::effective_policy_for_profile(*c, "other");
  // The merge for acme must build its own map. Had it written into the cached install rows, this
  // profile would see acme's psa:reply without window_eligible.
  EXPECT_EQ(other.actions->at("psa:reply").window_eligible, true);
  // A blank id is the install policy, sharing the cached rows.
  EXPECT_EQ(ap::effective_policy_for_profile(*c, "   ").actions.get(), other.actions.get());
}

TEST_F(OverlayTest, CorruptOverlayKeepsInstallRows) {
  write_policy("mode = \"strict\"\n[actions.\"psa:reply\"]\ngated = false\n");
  write_overlay("acme", "nope = true\n");
  // The corrupt file costs the profile its provider, but the install policy's own rows still
  // count. The psa:reply row with gated = false therefore keeps exempting that write although the
  // level is strict.
  const auto p = effective("acme");
  EXPECT_EQ(p.provider, std::nullopt);
  EXPECT_FALSE(ap::action_is_gated(p, "psa", "reply", ap::RiskClass::write));
}

TEST_F(OverlayTest, EffectiveRemoteWrite) {
  write_policy("mode = \"strict\"\nremote_write = \"propose\"\n");
  // Without an overlay the install value applies; once the overlay holds a value, that one wins.
  EXPECT_EQ(ap::effective_remote_write(config_dir(), "acme"), ap::RemoteWrite::propose);
  write_overlay("acme", "remote_write = \"off\"\n");
  EXPECT_EQ(ap::effective_remote_write(config_dir(), "acme"), ap::RemoteWrite::off);
  write_overlay("acme", "junk = 1\n");
  // The install policy still says propose here, so off comes from the corrupt overlay: it closes
  // remote writes instead of falling back to the install value.
  EXPECT_EQ(ap::effective_remote_write(config_dir(), "acme"), ap::RemoteWrite::off);
  // Now the install value is the one that cannot be read. A valid overlay value still decides for
  // acme, while a profile without an overlay gets off.
  write_policy("mode = \"strict\"\nremote_write = \"yes\"\n");
  write_overlay("acme", "remote_write = \"propose\"\n");
  EXPECT_EQ(ap::effective_remote_write(config_dir(), "acme"), ap::RemoteWrite::propose);
  EXPECT_EQ(ap::effective_remote_write(config_dir(), "other"), ap::RemoteWrite::off);
}

// ---- editing ---------------------------------------------------------------------------

TEST_F(OverlayTest, WriteRendersTheFileAndReadsBack) {
  ap::OverlayEdit edit;
  edit.mode = ap::FieldEdit<ap::GatekeepingLevel>::set(ap::GatekeepingLevel::write_and_intense);
  edit.allow_desktop_for_intense = ap::FieldEdit<bool>::set(true);
  // The keys go in out of order and one contains a quote. The expected text has psa:a first and
  // the quote escaped, so the output does not depend on the order of edits.
  edit.actions["psa:b\"q"] = false;
  edit.actions["psa:a"] = true;
  // The nullopt digest states that the caller saw no file, which holds here because acme has no
  // overlay yet.
  auto path = ap::write_profile_overlay(config_dir(), "acme", edit, std::nullopt);
  ASSERT_TRUE(path) << path.error();
  // Fields the edit does not touch, such as provider and remote_write, get no line, so they go on
  // inheriting. schema_version and profile_id are written without being asked for.
  EXPECT_EQ(read_file(*path), R"(schema_version = 1
profile_id = "acme"
mode = "write_and_intense"
allow_desktop_for_intense = true

[actions."psa:a"]
gated = true

[actions."psa:b\"q"]
gated = false
)");
  // The file is readable and writable by its owner alone, and its directory can be entered by that
  // owner alone.
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(mode_of(path->parent_path()), 0700u);
  EXPECT_FALSE(ap::load_profile_overlay(config_dir(), "acme").corrupt);
}

TEST_F(OverlayTest, StaleDigestIsRefused) {
  ap::OverlayEdit edit;
  edit.mode = ap::FieldEdit<ap::GatekeepingLevel>::set(ap::GatekeepingLevel::strict);
  // A missing file has the digest nullopt, so "there was no file" can go stale just like a digest
  // of contents.
  const auto before = ap::overlay_file_digest(config_dir(), "acme");
  EXPECT_EQ(before, std::nullopt);
  write_overlay("acme", "mode = \"intense_only\"\n");  // someone created it meanwhile
  auto r = ap::write_profile_overlay(config_dir(), "acme", edit, before);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("changed since it was read for this command"), std::string::npos) << r.error();
  // The refusal comes before anything is replaced, so the other writer's text is still there byte
  // for byte.
  EXPECT_EQ(read_file(ap::overlay_path(config_dir(), "acme")), "mode = \"intense_only\"\n");
  // The same edit succeeds once the digest is read again and matches the file on disk.
  ASSERT_TRUE(ap::write_profile_overlay(config_dir(), "acme", edit, ap::overlay_file_digest(config_dir(), "acme")));
  EXPECT_EQ(ap::load_profile_overlay(config_dir(), "acme").mode, ap::GatekeepingLevel::strict);
}

TEST_F(OverlayTest, EditingRepairsACorruptFileAndClearingTheLastFieldDeletesIt) {
  write_overlay("acme", "garbage = [\n");
  ap::OverlayEdit set;
  set.provider = ap::FieldEdit<ProviderKind>::set(ProviderKind::mobile_app);
  // The digest can be taken from a file that does not parse, which is what lets an edit repair it.
  // Nothing of the garbage is carried over: the new file holds the two header fields and the
  // edited provider.
  ASSERT_TRUE(ap::write_profile_overlay(config_dir(), "acme", set, ap::overlay_file_digest(config_dir(), "acme")));
  EXPECT_EQ(read_file(ap::overlay_path(config_dir(), "acme")),
            "schema_version = 1\nprofile_id = \"acme\"\nprovider = \"mobile_app\"\n");
  ap::OverlayEdit clear;
  clear.provider = ap::FieldEdit<ProviderKind>::clear();
  // Clearing provider leaves no setting, so the file is deleted instead of being left with its
  // header fields. The call still succeeds and returns the path where the file was.
  auto r = ap::write_profile_overlay(config_dir(), "acme", clear, ap::overlay_file_digest(config_dir(), "acme"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(std::filesystem::exists(*r));
  EXPECT_EQ(ap::load_profile_overlay(config_dir(), "acme"), ap::Overlay{});
}

// A person's edits through the user plane, one after another, over an
// overlay where the operator gated acme:wipe: whatever leaves a setting
// looser than the operator's value is theirs, survives the file's round trip,
// and ends by putting the operator's value back.
TEST(OverlayLoosening, WhatAPersonLeavesLooserIsTheirsAndEndsAsTheOperatorSetIt) {
  using Step = std::pair<std::string, std::optional<bool>>;  // action key -> gated, or removed
  struct Case {
    std::string what;
    std::vector<Step> steps;
    std::string owned;  // the setting the person owns, and whether a tight value is put back
  };
  // Each step is a separate edit, so the record has to survive later edits. Removing the gating of
  // acme:wipe records a tight earlier value, and freeing it afterwards must keep that value rather
  // than record the removed state. Gating it again, or removing the row for acme:echo, which the
  // operator had not set, brings the setting back to where it was, and the record goes.
  const std::vector<Case> cases = {
      {"the operator's gating removed", {{"acme:wipe", std::nullopt}}, "acme:wipe before"},
      {"removed, then freed", {{"acme:wipe", std::nullopt}, {"acme:wipe", false}}, "acme:wipe before"},
      {"freed, then removed", {{"acme:wipe", false}, {"acme:wipe", std::nullopt}}, "acme:wipe before"},
      {"removed, then gated again", {{"acme:wipe", std::nullopt}, {"acme:wipe", true}}, ""},
      {"a tool the operator left alone freed", {{"acme:echo", false}}, "acme:echo"},
      {"freed, then removed, of a tool the operator left alone", {{"acme:echo", false}, {"acme:echo", std::nullopt}},
       ""},
  };
  ap::Overlay operators;
  operators.actions["acme:wipe"] = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting from a copy keeps the operator's overlay unchanged for the next case.
    // apply_overlay_edit returns a new overlay, which is fed into the following step.
    ap::Overlay o = operators;
    for (const auto& [key, gated] : c.steps) {
      ap::OverlayEdit edit;
      // Naming a person is what makes a loosening theirs. The operator's edit further down leaves
      // this field unset.
      edit.person = "alice";
      edit.actions[key] = gated;
      o = ap::apply_overlay_edit(o, edit);
    }
    std::string owned;
    for (const auto& [setting, l] : o.loosened) {
      EXPECT_EQ(l.by, "alice");
      // The entries are joined without a separator, which is enough because no case expects more
      // than one record.
      owned += setting + (l.tight_before ? " before" : "");
    }
    EXPECT_EQ(owned, c.owned);
    // What is written reads back the same, even with nothing but the record.
    EXPECT_FALSE(o.empty());
    EXPECT_EQ(ap::parse_overlay_text(ap::render_overlay_text("p", o), "p"), o) << ap::render_overlay_text("p", o);
    // The predicate is asked by name whose loosenings are over, and saying yes for alice ends the
    // records these steps left.
    const ap::Overlay ended = ap::with_loosenings_ended(o, [](std::string_view by) { return by == "alice"; });
    EXPECT_TRUE(ended.loosened.empty());
    // The recorded tight value comes back as a gated row. acme:echo had no earlier value, so
    // ending its record removes the row and the setting is inherited again.
    EXPECT_EQ(ended.actions.at("acme:wipe"), true);
    EXPECT_FALSE(ended.actions.contains("acme:echo"));
    // The operator setting a row it owns takes it back from the person.
    ap::OverlayEdit operator_edit;
    operator_edit.actions["acme:wipe"] = true;
    EXPECT_FALSE(ap::apply_overlay_edit(o, operator_edit).loosened.contains("acme:wipe"));
  }
  // A record whose setting holds neither its loose value nor, having had a
  // tight one, nothing, says something false of the file: it is unreadable.
  for (const char* text : {"[actions.\"acme:wipe\"]\ngated = true\n\n[loosened.\"acme:wipe\"]\nby = \"alice\"\n"
                           "before = true\n",
                           "[loosened.\"acme:wipe\"]\nby = \"alice\"\n",
                           "[loosened.remote_write]\nby = \"alice\"\n"}) {
    // In the first text the row is gated, which is the tight value, though a record claims it was
    // loosened. The other two have a record for a setting that holds no value and name no earlier
    // tight one.
    EXPECT_TRUE(ap::parse_overlay_text(text, "p").corrupt) << text;
  }
}

// Every single edit a person can make to one setting, from each value the
// operator may have left it at: once the person's loosenings end, the setting
// is at least as tight as the operator left it.
TEST(OverlayLoosening, EndingAPersonsLooseningsNeverLeavesASettingLooserThanTheOperatorLeftIt) {
  // 0 loose, 1 inherited, 2 tight.
  const auto action_tightness = [](const ap::Overlay& o) {
    auto it = o.actions.find("acme:wipe");
    return it == o.actions.end() ? 1 : it->second ? 2 : 0;
  };
  // The direction is the reverse of an action row: true allows the desktop and is loose, while
  // false is tight.
  const auto desktop_tightness = [](const ap::Overlay& o) {
    return !o.allow_desktop_for_intense ? 1 : *o.allow_desktop_for_intense ? 0 : 2;
  };
  // Three starting values times three targets give nine rounds, including edits that change
  // nothing.
  const std::vector<std::optional<bool>> values = {std::nullopt, true, false};
  for (const auto& before : values) {
    for (const auto& to : values) {
      SCOPED_TRACE(std::string("from ") + (before ? (*before ? "true" : "false") : "absent") + " to " +
                   (to ? (*to ? "true" : "false") : "absent"));
      ap::Overlay o;
      if (before) o.actions["acme:wipe"] = *before;
      // Both settings start from the same value and get the same target. Since true is tight for
      // the action and loose for the desktop toggle, one round moves them in opposite directions.
      o.allow_desktop_for_intense = before;
      ap::OverlayEdit edit;
      edit.person = "alice";
      edit.actions["acme:wipe"] = to;
      // An untouched FieldEdit leaves its field alone, so removing a value needs an explicit
      // clear(). In the actions map, a key that is present with nullopt means the same.
      edit.allow_desktop_for_intense = to ? ap::FieldEdit<bool>::set(*to) : ap::FieldEdit<bool>::clear();
      const ap::Overlay after = ap::apply_overlay_edit(o, edit);
      const ap::Overlay ended = ap::with_loosenings_ended(after, [](std::string_view) { return true; });
      // The comparison is with the overlay before the person's edit. Going from gated to freed
      // runs 2, 0 and back to 2; from no row to freed runs 1, 0 and back to 1. A tightening from 0
      // to 2 may stay, hence at least and not equal.
      EXPECT_GE(action_tightness(ended), action_tightness(o));
      EXPECT_GE(desktop_tightness(ended), desktop_tightness(o));
    }
  }
}

// The profile's overlay is edited as it is in force: a loosening whose
// person no longer holds the profile is the operator's gating again, so
// removing it is a loosening of whoever removes it, never a tightening.
TEST_F(OverlayTest, AnEditStartsFromTheOverlayInForce) {
  write_overlay("acme", "[actions.\"acme:wipe\"]\ngated = false\n\n[loosened.\"acme:wipe\"]\nby = \"gone\"\n"
                        "before = true\n");
  // The file says gated = false, recorded as loosened by "gone" with a tight value before. The
  // view in force ends that record, so the row reads true and no loosening is left.
  const ap::Overlay in_force = ap::load_overlay_in_force(config_dir(), "acme");
  EXPECT_EQ(in_force.actions, (std::map<std::string, bool>{{"acme:wipe", true}}));
  EXPECT_TRUE(in_force.loosened.empty());
  ap::OverlayEdit edit;
  edit.person = "alice";
  edit.actions["acme:wipe"] = std::nullopt;
  // The digest covers the file on disk, not the view in force, so it matches although the two
  // differ.
  ASSERT_TRUE(ap::write_profile_overlay(config_dir(), "acme", edit, ap::overlay_file_digest(config_dir(), "acme")));
  const ap::Overlay written = ap::load_profile_overlay(config_dir(), "acme");
  EXPECT_TRUE(written.actions.empty());
  ASSERT_TRUE(written.loosened.contains("acme:wipe"));
  // Alice's removal is measured against the gated row in force: the row goes, and she is recorded
  // with true as the value to restore. Measured against the file's false, it would have looked
  // like a step from loose to inherited.
  EXPECT_EQ(written.loosened.at("acme:wipe"), (ap::Loosening{"alice", true}));
}

TEST_F(OverlayTest, RemoveAndInvalidIds) {
  // Removing an overlay that is not there is no error; the value tells whether a file was deleted.
  EXPECT_EQ(ap::remove_profile_overlay(config_dir(), "acme").value(), false);
  write_overlay("acme", "mode = \"strict\"\n");
  EXPECT_EQ(ap::remove_profile_overlay(config_dir(), "acme").value(), true);
  for (const char* id : {"../x", ".x", "a\\b", ""}) {
    // Removing and writing refuse the same ids with the same message. An id such as "../x" would
    // otherwise lead out of the overlay directory.
    EXPECT_EQ(ap::remove_profile_overlay(config_dir(), id).error(), "invalid profile_id for overlay path");
    EXPECT_EQ(ap::write_profile_overlay(config_dir(), id, {}, std::nullopt).error(),
              "invalid profile_id for overlay path");
  }
}

// ---- the classifier ---------------------------------------------------------------------

TEST(ClassifyPostureChangeTest, Facets) {
  using C = ap::ChangeClass;
  // Builds a snapshot by hand from the facets a test varies; the rest keep their defaults. The
  // rules pointer is set even for an empty map.
  const auto snap = [](Posture p, std::optional<ProviderKind> prov, ap::ActionRules rules = {}) {
    ap::PostureSnapshot s;
    s.policy.posture = p;
    s.policy.provider = prov;
    s.policy.actions = std::make_shared<const ap::ActionRules>(std::move(rules));
    return s;
  };
  const auto strict_cli = snap(Posture::strict, ProviderKind::cli_confirm);
  EXPECT_EQ(ap::classify_posture_change(strict_cli, snap(Posture::strict, ProviderKind::mobile_app)), C::tighten);
  // The drop from strict to write_and_intense decides the result, whatever the newly named
  // provider contributes.
  EXPECT_EQ(ap::classify_posture_change(snap(Posture::strict, {}), snap(Posture::write_and_intense,
                                                                          ProviderKind::mobile_app)),
            C::loosen);
  auto desktop = strict_cli;
  desktop.policy.allow_desktop_for_intense = true;
  EXPECT_EQ(ap::classify_posture_change(strict_cli, desktop), C::loosen);
  EXPECT_EQ(ap::classify_posture_change(desktop, strict_cli), C::tighten);
  auto remote = strict_cli;
  remote.remote_write = ap::RemoteWrite::propose;
  EXPECT_EQ(ap::classify_posture_change(strict_cli, remote), C::loosen);
  auto corrupt = strict_cli;
  corrupt.overlay_corrupt = true;
  // A corrupt overlay makes the effective policy fail closed, so becoming corrupt counts as
  // tightening.
  EXPECT_EQ(ap::classify_posture_change(strict_cli, corrupt), C::tighten);
  EXPECT_EQ(ap::classify_posture_change(strict_cli, strict_cli), C::none);

  // A loosening row removed while the install policy has none: tighten.
  const auto with_row = snap(Posture::strict, ProviderKind::cli_confirm, {{"a:b", gated_rule(false)}});
  EXPECT_EQ(ap::classify_posture_change(with_row, strict_cli), C::tighten);
  // A malformed rule counts as gated. Dropping it therefore loosens, although the posture stays
  // strict on both sides.
  const auto gated_row = snap(Posture::strict, ProviderKind::cli_confirm, {{"a:b", malformed_rule()}});
  EXPECT_EQ(ap::classify_posture_change(gated_row, strict_cli), C::loosen);
  // One loosening step wins over any number of tightening ones.
  auto mixed = snap(Posture::strict, ProviderKind::mobile_app, {{"a:b", gated_rule(false)}});
  EXPECT_EQ(ap::classify_posture_change(strict_cli, mixed), C::loosen);
}

TEST_F(OverlayTest, SnapshotOfAnEditedOverlay) {
  write_policy("mode = \"strict\"\nprovider = \"os_biometric\"\n");
  auto c = cache();
  const auto current = ap::posture_snapshot(*c, std::string_view("acme"));
  ap::OverlayEdit edit;
  edit.mode = ap::FieldEdit<ap::GatekeepingLevel>::set(ap::GatekeepingLevel::intense_only);
  // The edit is applied in memory and nothing is written, so a change can be graded before it is
  // made. The profile has no file yet, and the proposal starts from an empty overlay.
  const auto proposed =
      ap::posture_snapshot(*c, ap::apply_overlay_edit(ap::load_profile_overlay(config_dir(), "acme"), edit));
  EXPECT_EQ(proposed.policy.posture, Posture::intense_only);
  EXPECT_EQ(ap::classify_posture_change(current, proposed), ap::ChangeClass::loosen);
}

// A request's one look at approval.toml, the overlay and the configured
// marker (one read of the change queue): this process's own writes made while
// it is under way are read back by it and by the next request, and another
// process's edit between two requests by the second. Every file starts as
// edited long ago, so that only a fresh stat tells its next version apart.
TEST_F(OverlayTest, EveryEditOfThePolicyFilesIsSeenByTheRequestItConcerns) {
  namespace cw = host::change_watch;
  const std::filesystem::path overlay = ap::overlay_path(config_dir(), "ops");
  const std::filesystem::path marker_file = config_dir() / ".approval-configured";
  const ap::ConfiguredMarker marker(marker_file);
  const auto policy = [this](std::string_view mode) { write_policy("mode = \"" + std::string(mode) + "\"\n"); };
  // Goes through write_profile_overlay, so it counts as this process's own write. The ASSERT
  // inside returns from the lambda alone, which is why the lambda must return void.
  const auto overlay_mode = [this](ap::GatekeepingLevel level) {
    ap::OverlayEdit edit;
    edit.mode = ap::FieldEdit<ap::GatekeepingLevel>::set(level);
    ASSERT_TRUE(ap::write_profile_overlay(config_dir(), "ops", edit, ap::overlay_file_digest(config_dir(), "ops")));
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<void()> edit;
    bool own;  // made during the first request
    Posture before;
    Posture after;
  };
  // Edits marked own call the library's write and remove functions. The others use the fixture's
  // helpers or std::filesystem and play the part of another process.
  const Case cases[] = {
      {"another process edits approval.toml in place", [&] { policy("strict"); }, [&] { policy("intense_only"); },
       false, Posture::strict, Posture::intense_only},
      {"another process edits approval.toml under an overlay of action rows",
       [&] {
         policy("strict");
         write_overlay("ops", "[actions.\"psa:reply\"]\ngated = false\n");
       },
       [&] { policy("intense_only"); }, false, Posture::strict, Posture::intense_only},
      {"another process edits the overlay in place",
       [&] {
         policy("strict");
         write_overlay("ops", "mode = \"write_and_intense\"\n");
       },
       [&] { write_overlay("ops", "mode = \"intense_only\"\n"); }, false, Posture::write_and_intense,
       Posture::intense_only},
      {"another process renames a file over approval.toml", [&] { policy("strict"); },
       [&] {
         // A rename puts a different file under the watched name, whereas an edit in place keeps
         // the same one; both have to be noticed.
         write_file(config_dir() / "next.toml", "mode = \"write_and_intense\"\n");
         std::filesystem::rename(config_dir() / "next.toml", policy_file());
       },
       false, Posture::strict, Posture::write_and_intense},
      {"another process removes approval.toml", [&] { policy("strict"); },
       [&] { std::filesystem::remove(policy_file()); }, false, Posture::strict, Posture::unconfigured},
      {"this process replaces approval.toml", [&] { policy("strict"); },
       [&] { ASSERT_TRUE(host::atomic_file::write_atomic(policy_file(), "mode = \"intense_only\"\n")); }, true,
       Posture::strict, Posture::intense_only},
      {"this process creates approval.toml again", [] {},
       [&] { ASSERT_TRUE(host::atomic_file::write_new_atomic(policy_file(), "mode = \"strict\"\n")); }, true,
       Posture::unconfigured, Posture::strict},
      {"this process writes the overlay", [&] { policy("strict"); },
       [&] { overlay_mode(ap::GatekeepingLevel::intense_only); }, true, Posture::strict, Posture::intense_only},
      {"this process removes the overlay",
       [&] {
         policy("strict");
         // The overlay's level differs from the install's strict, so removing the overlay shows in
         // the posture.
         overlay_mode(ap::GatekeepingLevel::write_and_intense);
       },
       [&] { ASSERT_TRUE(ap::remove_profile_overlay(config_dir(), "ops")); }, true, Posture::write_and_intense,
       Posture::strict},
      {"this process clears the configured marker", [&] { ASSERT_TRUE(ap::write_configured_marker(marker)); },
       [&] { ASSERT_TRUE(ap::remove_configured_marker(marker)); }, true, Posture::configured_file_missing,
       Posture::unconfigured},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker left from the last case would turn a missing approval.toml from unconfigured into
    // configured_file_missing. Removing one that does not exist must succeed too, as the first
    // round needs it.
    ASSERT_TRUE(ap::remove_configured_marker(marker));
    std::filesystem::remove(policy_file());
    std::filesystem::remove(overlay);
    c.setup();
    // The result is dropped because some cases lack one or more of these files.
    for (const auto& p : {policy_file(), overlay, marker_file}) (void)quillmere::test::age_file(p);
    auto cache = this->cache();
    // A Look stands for one request. Passing the same one again asks later in that request, and a
    // new one begins the next.
    const auto posture = [&](cw::Look& look) {
      return ap::effective_policy_for_profile(*cache, "ops", look).posture;
    };
    for (int i = 0; i < 2; ++i) {  // the files are watched, and their reading kept, from here on
      cw::Look earlier;
      ASSERT_EQ(posture(earlier), c.before);
    }
    cw::Look first;
    EXPECT_EQ(posture(first), c.before);
    c.edit();
    // Another process's edit is checked in the next request; nothing is asserted about the request
    // already under way.
    if (c.own) {
      EXPECT_EQ(posture(first), c.after) << "later in the same request";
    }
    cw::Look next;
    EXPECT_EQ(posture(next), c.after) << "in the next request";
    // Asking again with the same Look must give the same answer, so the new reading is stable
    // within the request.
    EXPECT_EQ(posture(next), c.after);
  }
}

}  // namespace
}  // namespace quillmere::test

// Consent epochs: the ledger and marker encodings, the observation's state
// machine, interrupted transitions and the read-only evaluation.
#include <gtest/gtest.h>

#include "telemetry/config.hpp"
#include "telemetry/consent.hpp"
#include "telemetry/ids.hpp"
#include "telemetry/spool.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace consent = quillmere::telemetry::consent;
namespace ids = quillmere::telemetry::ids;
namespace spool = quillmere::telemetry::spool;
namespace fs = std::filesystem;
using consent::ConsentState;
using consent::TransitionReason;
using quillmere::test::read_file;
using quillmere::test::TempDir;
using quillmere::test::write_file;

// The observation tests keep their state in files: they write the config, ledger or owed marker
// into a temp dir, call advance_observation, and read the files back to see what the transition
// committed. switch_to sets the request, plant_state leaves data a transition has to purge, and
// state_gone checks that it did. consent_state only evaluates, so a test asks it before the
// advance that would change the answer. The clock is passed in, and this fixed start makes delays
// and `since` values comparable.
constexpr std::int64_t kNow = 1'700'000'000;

// Replaces the whole config file, so an earlier note in it is lost and the fingerprint changes
// together with the switch.
void switch_to(const TempDir& dir, bool on) {
  write_file(dir / "telemetry/config.toml", std::string("[telemetry]\nenabled = ") + (on ? "true" : "false") + "\n");
}

// Leaves an install id, a cadence state and one pending delta behind.
void plant_state(const TempDir& dir) {
  // The three files cover what a purge has to remove: the id, the cadence state and the spool.
  write_file(dir / "telemetry/telemetry_id", "3f2504e0-4f89-41d3-9a0c-0305e82c3301\n");
  write_file(dir / "telemetry/state.json", "{}");
  write_file(dir / "telemetry/pending/2026-01-01-1-0.json", "{}");
}

// The pending directory itself has to be gone; an empty one left behind counts as state.
bool state_gone(const TempDir& dir) {
  return !fs::exists(dir / "telemetry/telemetry_id") && !fs::exists(dir / "telemetry/state.json") &&
         !fs::exists(dir / "telemetry/pending");
}

TEST(ConsentLedger, EncodesIndentedAndReadsStrictly) {
  // The null fingerprint and the negative time are the awkward values here: both have to survive
  // the round trip below.
  const consent::EpochLedger l{5, 2, "id-x", 9, true, std::nullopt, -3};
  EXPECT_EQ(consent::encode_ledger(l),
            "{\n  \"v\": 5,\n  \"epoch_seq\": 2,\n  \"epoch_id\": \"id-x\",\n  \"observation_seq\": 9,\n"
            "  \"observed_enabled\": true,\n  \"observed_config\": null,\n  \"earliest_upload\": -3\n}");
  EXPECT_EQ(consent::decode_ledger(consent::encode_ledger(l)), l);
  // The fields that do not vary between the cases. Each case puts its own fields in front, so the
  // key order differs from the encoder's and the reader must not depend on it.
  const std::string base = R"("epoch_id":"e","observation_seq":1,"observed_enabled":true,"earliest_upload":5)";
  // A fingerprint may use the full unsigned 64-bit range, and an unknown key is ignored. Another
  // version, a negative or fractional number, a repeated key and trailing text each make the
  // ledger unreadable. So does a missing observed_config, although an explicit null is accepted:
  // absent and null are not the same.
  const struct {
    std::string text;
    bool reads;
  } cases[] = {
      {R"({"v":5,"epoch_seq":1,"observed_config":18446744073709551615,)" + base + "}", true},
      {R"({"v":5,"epoch_seq":1,"observed_config":null,"extra":[1],)" + base + "}", true},
      {R"({"v":4,"epoch_seq":1,"observed_config":null,)" + base + "}", false},
      {R"({"v":5,"epoch_seq":1,)" + base + "}", false},
      {R"({"v":5,"epoch_seq":-1,"observed_config":null,)" + base + "}", false},
      {R"({"v":5,"epoch_seq":1.5,"observed_config":null,)" + base + "}", false},
      {R"({"v":5,"epoch_seq":1,"epoch_seq":1,"observed_config":null,)" + base + "}", false},
      {R"({"v":5,"epoch_seq":1,"observed_config":null,)" + base + "} {}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(consent::decode_ledger(c.text).has_value(), c.reads) << c.text;

  // The marker is also read as an array in field order, and its reason as an object with a null
  // value. An unknown, missing or repeated field gives no transition at all rather than a partly
  // filled one.
  const struct {
    const char* text;
    std::optional<consent::PendingTransition> want;
  } owed[] = {
      {R"({"to_enabled":true,"since":4,"reason":"id_remains"})",
       consent::PendingTransition{true, 4, TransitionReason::id_remains}},
      {R"([false,-1,{"publish_failed":null}])", consent::PendingTransition{false, -1, TransitionReason::publish_failed}},
      {R"({"to_enabled":true,"since":4,"reason":"gone"})", std::nullopt},
      {R"({"to_enabled":true,"since":4})", std::nullopt},
      {R"({"to_enabled":true,"to_enabled":true,"since":4,"reason":"interrupted"})", std::nullopt},
  };
  for (const auto& c : owed) EXPECT_EQ(consent::decode_owed(c.text), c.want) << c.text;
}

TEST(ConsentObservation, ANewInstallationStartsItsFirstEpoch) {
  // The on case has no config file at all, so it also shows that a missing file starts the first
  // epoch as enabled.
  for (bool on : {true, false}) {
    TempDir dir;
    if (!on) switch_to(dir, false);
    // No ledger exists yet. Without a config file the change is merely pending, while an explicit
    // off cannot be proven until an observation has recorded it.
    EXPECT_EQ(consent::consent_state(dir.path(), kNow).first,
              on ? ConsentState::transition_pending : ConsentState::unprovable);
    // Planted before the advance, so that even the first epoch, whether on or off, has something
    // to purge.
    plant_state(dir);
    EXPECT_EQ(consent::advance_observation(dir.path(), kNow), on ? ConsentState::delayed : ConsentState::disabled);
    auto l = consent::read_ledger(dir.path());
    ASSERT_TRUE(l);
    EXPECT_EQ(l->epoch_seq, 1u);
    EXPECT_EQ(l->observation_seq, 1u);
    EXPECT_EQ(l->observed_enabled, on);
    // In the on case both sides are empty, because there is no file to fingerprint.
    EXPECT_EQ(l->observed_config, quillmere::telemetry::config::config_fingerprint(dir.path()));
    if (on) {
      // The delay is a whole number of days from 3 (259200 s) to 7 (604800 s). Only the bounds are
      // checked, since the exact day is not fixed here.
      EXPECT_EQ((l->earliest_upload - kNow) % 86400, 0);
      EXPECT_GE(l->earliest_upload, kNow + 259200);
      EXPECT_LE(l->earliest_upload, kNow + 604800);
    } else {
      // Switching off carries no delay, so the time is that of the observation itself.
      EXPECT_EQ(l->earliest_upload, kNow);
    }
    EXPECT_TRUE(state_gone(dir));
    EXPECT_FALSE(consent::owed_present(dir.path()));
    // The lock file stays after the transition; it is not part of the purged state.
    EXPECT_TRUE(fs::exists(dir / "telemetry/consent-epoch.lock"));
  }
}

TEST(ConsentObservation, MatchingRequestsCountAndChangesRotate) {
  TempDir dir;
  ASSERT_EQ(consent::advance_observation(dir.path(), kNow), ConsentState::delayed);
  // A copy, because the id and the upload time of this epoch are compared after later observations
  // have rewritten the ledger.
  const auto first = *consent::read_ledger(dir.path());
  // A comment edit only records the new fingerprint.
  write_file(dir / "telemetry/config.toml", "# note\n");
  EXPECT_EQ(consent::advance_observation(dir.path(), kNow), ConsentState::delayed);
  auto second = *consent::read_ledger(dir.path());
  EXPECT_EQ(second.epoch_id, first.epoch_id);
  EXPECT_EQ(second.epoch_seq, 1u);
  EXPECT_EQ(second.observation_seq, 2u);
  EXPECT_EQ(second.observed_config, quillmere::telemetry::config::config_fingerprint(dir.path()));
  // The upload time itself is already allowed: the delay ends at that second, not after it.
  EXPECT_EQ(consent::advance_observation(dir.path(), first.earliest_upload), ConsentState::allowed);

  plant_state(dir);
  switch_to(dir, false);
  EXPECT_EQ(consent::advance_observation(dir.path(), kNow), ConsentState::disabled);
  EXPECT_TRUE(state_gone(dir));
  // Planted again because the change to off removed it; switching back on has to purge as well.
  plant_state(dir);
  switch_to(dir, true);
  EXPECT_EQ(consent::advance_observation(dir.path(), kNow), ConsentState::delayed);
  EXPECT_TRUE(state_gone(dir));
  const auto last = *consent::read_ledger(dir.path());
  // Epochs count switches: on, off, on gives 3. Observations count every advance so far: the
  // first, the comment edit, the allowed one, off and on give 5.
  EXPECT_EQ(last.epoch_seq, 3u);
  EXPECT_EQ(last.observation_seq, 5u);
  EXPECT_NE(last.epoch_id, first.epoch_id);
  // No config file: the ledger's own value stands.
  fs::remove(dir / "telemetry/config.toml");
  EXPECT_EQ(consent::advance_observation(dir.path(), kNow), ConsentState::delayed);
  EXPECT_EQ(consent::read_ledger(dir.path())->epoch_seq, 3u);
}

TEST(ConsentObservation, DoubtsBlockSendingAndOwedChangesAreRetried) {
  TempDir dir;
  ASSERT_EQ(consent::advance_observation(dir.path(), kNow), ConsentState::delayed);
  // An unreadable request counts itself and reports unprovable.
  write_file(dir / "telemetry/config.toml", "[telemetry]\nenabled = 1\n");
  EXPECT_EQ(consent::advance_observation(dir.path(), kNow), ConsentState::unprovable);
  EXPECT_EQ(consent::read_ledger(dir.path())->observation_seq, 2u);
  EXPECT_EQ(consent::consent_state(dir.path(), kNow).first, ConsentState::unprovable);

  // A garbage marker: the rerun goes to off (the request is unreadable) and
  // keeps no `since` from the garbage.
  write_file(dir / "telemetry/consent-epoch.owed", "garbage");
  EXPECT_FALSE(consent::read_owed(dir.path()));
  EXPECT_TRUE(consent::owed_present(dir.path()));
  write_file(dir / "telemetry/telemetry_id/keep", "x");  // the purge cannot finish
  // The id path is now a non-empty directory, so the purge fails and the change stays owed. Its
  // `since` is this call's time, as the garbage offered none.
  EXPECT_EQ(consent::advance_observation(dir.path(), kNow + 1), ConsentState::unprovable);
  auto owed = consent::read_owed(dir.path());
  ASSERT_TRUE(owed);
  EXPECT_EQ(*owed, (consent::PendingTransition{false, kNow + 1, TransitionReason::id_remains}));
  EXPECT_TRUE(consent::read_ledger(dir.path())->observed_enabled);  // the old ledger stays
  // The next failed rerun keeps the first `since`.
  EXPECT_EQ(consent::advance_observation(dir.path(), kNow + 9), ConsentState::unprovable);
  EXPECT_EQ(consent::read_owed(dir.path())->since, kNow + 1);
  // Once the residue is gone a rerun completes, toward the current request.
  fs::remove_all(dir / "telemetry/telemetry_id");
  switch_to(dir, true);
  EXPECT_EQ(consent::advance_observation(dir.path(), kNow + 20), ConsentState::delayed);
  EXPECT_FALSE(consent::owed_present(dir.path()));
  // The failed reruns used up no epoch number, so 1 is followed by 2. The number moves although
  // the ledger said on before and says on again, because an owed transition is completed as a new
  // epoch and not cancelled by a matching request.
  EXPECT_EQ(consent::read_ledger(dir.path())->epoch_seq, 2u);
}

TEST(ConsentObservation, AnInterruptedTransitionIsRerunFromWhatItLeft) {
  // What a transition stopped after each step leaves, and the next observation.
  const struct {
    // Used only to label failures.
    const char* stopped_after;
    bool staged_left;
    // The marker the stopped run left, if any. The first row has none, so there the interruption
    // shows only as a staged file and a request that differs from the ledger.
    std::optional<TransitionReason> marker;
    bool new_ledger;
  } cases[] = {
      {"step 3", true, std::nullopt, false},
      {"step 4", false, TransitionReason::interrupted, false},
      {"step 5", false, TransitionReason::spool_remains, false},
      {"step 6", false, TransitionReason::interrupted, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_EQ(consent::advance_observation(dir.path(), kNow), ConsentState::delayed);
    const auto before = *consent::read_ledger(dir.path());
    switch_to(dir, false);
    if (c.staged_left) write_file(dir / "telemetry/.consent-epoch.json.1.0.staged", "{}");
    if (c.marker) write_file(dir / "telemetry/consent-epoch.owed", consent::encode_owed({false, kNow, *c.marker}));
    if (c.new_ledger) {
      // Only the number, id and switch differ from the old ledger, as if the commit had happened
      // and only the removal of the marker was missing.
      auto l = before;
      l.epoch_seq = 2;
      l.epoch_id = "committed-but-marker-left";
      l.observed_enabled = false;
      write_file(dir / "telemetry/consent-epoch.json", consent::encode_ledger(l));
    }
    // Asked before the advance, which would finish the transition and clear the evidence.
    EXPECT_EQ(consent::consent_state(dir.path(), kNow).first, ConsentState::unprovable) << c.stopped_after;
    EXPECT_EQ(consent::advance_observation(dir.path(), kNow), ConsentState::disabled) << c.stopped_after;
    const auto after = *consent::read_ledger(dir.path());
    EXPECT_FALSE(after.observed_enabled);
    EXPECT_NE(after.epoch_id, before.epoch_id);
    // Even a ledger that already says off is not reused while a marker stands beside it: the rerun
    // takes a new id.
    EXPECT_NE(after.epoch_id, "committed-but-marker-left");
    // The rerun counts from the ledger it finds: 1 becomes 2 in the first three rows, and the
    // committed 2 becomes 3 in the last.
    EXPECT_EQ(after.epoch_seq, c.new_ledger ? 3u : 2u) << c.stopped_after;
    EXPECT_FALSE(consent::owed_present(dir.path()));
    EXPECT_EQ(consent::consent_state(dir.path(), kNow).first, ConsentState::disabled);
  }
}

TEST(ConsentObservation, PurgeResiduesAreNamed) {
  const struct {
    const char* plant;
    ids::PurgeCheck::Kind kind;
    TransitionReason reason;
    const char* residue;
  } cases[] = {
      {"telemetry/telemetry_id/x", ids::PurgeCheck::Kind::InstallIdRemains, TransitionReason::id_remains,
       "the install id could not be deleted"},
      {"telemetry/state.json/x", ids::PurgeCheck::Kind::CadenceStateRemains, TransitionReason::cadence_state_remains,
       "the cadence state could not be deleted"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Writing a file below the path turns the path into a directory, which the purge cannot delete
    // as a file.
    write_file(dir / c.plant, "x");
    const auto check = ids::purge_and_verify(dir.path());
    EXPECT_EQ(check.kind, c.kind) << c.plant;
    EXPECT_EQ(check.residue(), c.residue);
    // The direct purge above left the residue in place, so the observation meets the same one and
    // has to translate its kind into the marker's reason.
    EXPECT_EQ(consent::advance_observation(dir.path(), kNow), ConsentState::unprovable);
    EXPECT_EQ(consent::read_owed(dir.path())->reason, c.reason);
    // A first epoch whose purge fails commits no ledger, only the marker.
    EXPECT_FALSE(consent::read_ledger(dir.path()));
  }
  TempDir clean;
  plant_state(clean);
  EXPECT_EQ(ids::purge_and_verify(clean.path()).kind, ids::PurgeCheck::Kind::Clean);
  // A second purge finds nothing to delete, and that counts as clean too, so reruns can repeat it.
  EXPECT_EQ(ids::purge_and_verify(clean.path()).kind, ids::PurgeCheck::Kind::Clean);
  EXPECT_EQ((ids::PurgeCheck{ids::PurgeCheck::Kind::PendingRemains, 3, ""}.residue()),
            "3 pending spool file(s) could not be deleted");
}

TEST(ConsentObservation, CountersAndTimesSaturate) {
  TempDir dir;
  // Both counters start at their maximum with the switch off. Turning it on forces a rotation,
  // which would wrap them to 0 if they were simply incremented.
  consent::EpochLedger l{5, UINT64_MAX, "e", UINT64_MAX, false, std::nullopt, 0};
  write_file(dir / "telemetry/consent-epoch.json", consent::encode_ledger(l));
  switch_to(dir, true);
  EXPECT_EQ(consent::advance_observation(dir.path(), INT64_MAX - 10), ConsentState::delayed);
  auto after = *consent::read_ledger(dir.path());
  EXPECT_EQ(after.epoch_seq, UINT64_MAX);
  EXPECT_EQ(after.observation_seq, UINT64_MAX);
  // Even the shortest delay of 3 days runs past INT64_MAX from ten seconds before it, so the time
  // is clamped instead of turning negative and allowing uploads at once.
  EXPECT_EQ(after.earliest_upload, INT64_MAX);

  // Epoch number 0 and an empty id each mean that there is no current epoch, even when the rest of
  // the ledger is in order.
  for (const auto& [seq, id] : {std::pair<std::uint64_t, const char*>{0, "e"}, {3, ""}}) {
    write_file(dir / "telemetry/consent-epoch.json", consent::encode_ledger({5, seq, id, 1, true, std::nullopt, 0}));
    EXPECT_FALSE(consent::current_epoch_id(dir.path()));
  }
}

}  // namespace

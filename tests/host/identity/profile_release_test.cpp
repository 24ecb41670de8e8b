// A reassigned profile keeps nothing of the people who held it before, and a
// deleted one nothing of anyone: their pins on it, their phones bound to it and
// the grants those phones armed, and the quiet windows and learned policies
// bound to them there. What belongs to the new owner, to the operator or to
// other profiles stays.
#include <gtest/gtest.h>

#include <algorithm>

#include "host/approval/grants.hpp"
#include "host/approval/learned_policies.hpp"
#include "host/approval/mobile_store.hpp"
#include "host/approval/quiet_windows.hpp"
#include "host/clock.hpp"
#include "host/identity/identity.hpp"
#include "host/identity/identity_bindings.hpp"
#include "host/identity/identity_traces.hpp"
#include "host/profile/profile.hpp"

#include <iostream>
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ap = quillmere::host::approval;
namespace ms = quillmere::host::approval::mobile_store;
namespace qi = quillmere::host::identity;
using quillmere::test::TempDir;
using quillmere::test::write_file;

using Ids = std::vector<std::string>;

// `p` has just gone from first to second; first also holds `r`.
class ReleasedProfile : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path cfg = tmp.path();
  std::int64_t now = static_cast<std::int64_t>(quillmere::host::clock::unix_now());

  void person(const std::string& who, const std::string& pin) {
    write_file(cfg / "identities" / (who + ".toml"), "kind = \"human\"\nremote_profile_id = \"" + pin + "\"\n");
  }
  void profile(const std::string& name, const std::string& owner) {
    write_file(cfg / "profiles" / (name + ".toml"), "kind = \"instance\"\nidentity_id = \"" + owner + "\"\n");
  }
  ms::MobileStore store() {
    auto s = ms::open(cfg);
    EXPECT_TRUE(s);
    return *s;
  }
  void phone(const std::string& device, const std::string& on, std::optional<std::string> of) {
    ms::DeviceRecord d;
    d.device_id = device;
    d.profile_id = on;
    d.label = "Phone";
    d.public_key_spki_b64 = "MFkw";
    d.created_at = "unix:1";
    d.identity_id = std::move(of);
    ASSERT_TRUE(ms::register_device(store(), d));
  }
  void grant(const std::string& grant_id, const std::string& device, const std::string& on) {
    ap::GrantRecord g;
    g.grant_id = grant_id;
    g.tools = {"psa:close_ticket"};
    g.count_cap = 5;
    g.remaining_count = 5;
    g.profile_id = on;
    g.signature_b64 = "sig";
    g.scope_plugin = "psa";
    g.scope_target_prefix = "*";
    g.device_id = device;
    g.host_instance = store().host_instance;
    g.created_at = "2026-01-31T08:05:09.000Z";
    ASSERT_TRUE(ap::arm_grant(cfg / "mobile_app", g));
  }
  Ids unrevoked_devices() {
    Ids out;
    const auto all = ms::load_devices(store()).value();
    for (const auto& d : all)
      if (!d.revoked_at) out.push_back(d.device_id);
    return out;
  }
  Ids live_grants() {
    Ids out;
    const auto all = ap::load_grants(cfg / "mobile_app").value();
    for (const auto& g : all)
      if (!g.revoked_at) out.push_back(g.grant_id);
    return out;
  }
  Ids windows() {
    Ids out;
    const auto all = ap::load_quiet_windows(cfg).value();
    for (const auto& w : all)
      out.push_back(w.profile_id + "/" + w.identity_id.value_or("-"));
    return out;
  }
  Ids policies() {
    Ids out;
    const auto all = ap::load_learned_policies(cfg).value();
    for (const auto& p : all)
      out.push_back(p.identity_id + "/" + p.profile_id.value_or("-"));
    return out;
  }
  std::optional<std::string> pin_of(const std::string& who) {
    return qi::IdentityStore::open(cfg).value().load(who).value().remote_profile_id();
  }

  // first held p and still holds r; second holds p now (and q); third left
  // a pin on p by hand; the operator paired a phone to p.
  void populate() {
    person("first", "p");
    person("second", "q");
    person("third", "p");  // a pin left on p by hand
    profile("p", "second");
    profile("q", "second");
    profile("r", "first");
    phone("dev-first", "p", "first");
    phone("dev-third", "p", "third");
    phone("dev-second", "p", "second");
    phone("dev-operator", "p", std::nullopt);
    phone("dev-first-r", "r", "first");
    phone("dev-old", "p", "first");
    ASSERT_TRUE(ms::revoke_device(store(), "dev-old").value());
    grant("g-first", "dev-first", "p");
    grant("g-old", "dev-old", "p");
    grant("g-second", "dev-second", "p");
    grant("g-operator", "dev-operator", "p");
    grant("g-first-r", "dev-first-r", "r");
    ASSERT_TRUE(ap::arm_quiet_window(cfg, "p", "first", std::nullopt, std::nullopt, 30, now));
    ASSERT_TRUE(ap::arm_quiet_window(cfg, "p", std::nullopt, "crm", std::nullopt, 30, now));
    ASSERT_TRUE(ap::arm_quiet_window(cfg, "p", "second", "psa", "close_ticket", 30, now));
    ASSERT_TRUE(ap::arm_quiet_window(cfg, "r", "first", std::nullopt, std::nullopt, 30, now));
    ASSERT_TRUE(ap::add_learned_policy(cfg, "first", "p", "psa", "close_ticket", "first on p", std::nullopt));
    ASSERT_TRUE(ap::add_learned_policy(cfg, "first", std::nullopt, "psa", "close_ticket", "first anywhere", std::nullopt));
    ASSERT_TRUE(ap::add_learned_policy(cfg, "second", "p", "psa", "close_ticket", "second on p", std::nullopt));
    ASSERT_TRUE(ap::add_learned_policy(cfg, "first", "r", "psa", "close_ticket", "first on r", std::nullopt));
  }
};

TEST_F(ReleasedProfile, ThePreviousOwnersHoldNothingOnTheProfileAndTheRestStays) {
  populate();

  // Before the release, the phones of the others already act for nobody:
  // the profile names second.
  const auto before = ms::load_devices(store()).value();
  for (const auto& d : before) {
    SCOPED_TRACE(d.device_id);
    const bool others = d.profile_id == "p" && d.identity_id && *d.identity_id != "second";
    EXPECT_EQ(ms::inactive_owner(store(), d),
              others ? std::optional<std::string>("device profile reassigned to another identity") : std::nullopt);
  }

  const auto released = qi::release_profile(cfg, "p", "second");
  EXPECT_TRUE(released.failures.empty());
  EXPECT_EQ(released.unpinned, (Ids{"first", "third"}));
  EXPECT_EQ(released.devices, (Ids{"dev-first", "dev-third"}));
  EXPECT_EQ(released.grants, 2u);
  EXPECT_EQ(released.quiet_windows, 1u);
  EXPECT_EQ(released.learned_policies, 1u);

  EXPECT_EQ(pin_of("first"), std::nullopt);
  EXPECT_EQ(pin_of("third"), std::nullopt);
  EXPECT_EQ(pin_of("second"), "q");
  EXPECT_EQ(unrevoked_devices(), (Ids{"dev-second", "dev-operator", "dev-first-r"}));
  EXPECT_EQ(live_grants(), (Ids{"g-second", "g-operator", "g-first-r"}));
  EXPECT_EQ(windows(), (Ids{"p/-", "p/second", "r/first"}));
  EXPECT_EQ(policies(), (Ids{"first/-", "second/p", "first/r"}));

  // Again: nothing left to release, and the revocation times are kept.
  const auto devices = ms::load_devices(store()).value();
  const auto again = qi::release_profile(cfg, "p", "second");
  EXPECT_TRUE(again.empty());
  EXPECT_TRUE(again.failures.empty());
  EXPECT_EQ(ms::load_devices(store()).value(), devices);
}

// A deleted profile keeps nothing of anyone: a profile created later under its
// id is reached through no pin, phone, grant, quiet window or learned policy
// of the people who held the deleted one, nor through a quiet window the
// operator armed for the whole profile (it would approve the new profile's
// calls unasked). The operator's phone stays: it is the operator's, not the
// profile's.
TEST_F(ReleasedProfile, ADeletedProfileKeepsNothingOfAnyone) {
  populate();
  fs::remove(cfg / "profiles" / "p.toml");
  const auto before = ms::load_devices(store()).value();
  for (const auto& d : before) {
    SCOPED_TRACE(d.device_id);
    const bool person_on_p = d.profile_id == "p" && d.identity_id;
    EXPECT_EQ(ms::inactive_owner(store(), d),
              person_on_p ? std::optional<std::string>("device profile deleted") : std::nullopt);
  }

  const auto released = qi::release_profile(cfg, "p", "");
  EXPECT_TRUE(released.failures.empty());
  EXPECT_EQ(released.unpinned, (Ids{"first", "third"}));
  EXPECT_EQ(released.devices, (Ids{"dev-first", "dev-third", "dev-second"}));
  EXPECT_EQ(released.grants, 3u);
  EXPECT_EQ(released.quiet_windows, 3u);
  EXPECT_EQ(released.learned_policies, 2u);
  EXPECT_EQ(pin_of("second"), "q");
  EXPECT_EQ(unrevoked_devices(), (Ids{"dev-operator", "dev-first-r"}));
  EXPECT_EQ(live_grants(), (Ids{"g-operator", "g-first-r"}));
  EXPECT_EQ(windows(), (Ids{"r/first"}));
  EXPECT_EQ(policies(), (Ids{"first/-", "first/r"}));
}

// A person's phone acts only on a profile that binds them: not once the
// profile binds another, nobody, or no longer exists (created again under
// the same id, it is not the one the phone was paired to).
TEST_F(ReleasedProfile, APhoneActsOnlyOnAProfileThatBindsItsPerson) {
  person("first", "p");
  struct Case {
    const char* what;
    std::optional<std::string> profile_file;  // nullopt: no such profile
    std::optional<std::string> why;
  };
  const std::vector<Case> cases{
      {"bound to its person", "kind = \"instance\"\nidentity_id = \"first\"\n", std::nullopt},
      {"bound to another", "kind = \"instance\"\nidentity_id = \"second\"\n",
       "device profile reassigned to another identity"},
      {"bound to nobody", "", "device profile bound to no identity"},
      {"missing", std::nullopt, "device profile deleted"},
  };
  phone("dev-first", "p", "first");
  const auto device = ms::load_devices(store()).value().at(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(cfg / "profiles" / "p.toml");
    if (c.profile_file) write_file(cfg / "profiles" / "p.toml", *c.profile_file);
    EXPECT_EQ(ms::inactive_owner(store(), device), c.why);
  }
}

// A profile that nobody held anything on: nothing is released, and no store
// is created for it.
TEST_F(ReleasedProfile, NothingHeldCreatesNothing) {
  person("first", "q");
  profile("p", "second");
  const auto released = qi::release_profile(cfg, "p", "second");
  EXPECT_TRUE(released.empty());
  EXPECT_TRUE(released.failures.empty());
  EXPECT_EQ(pin_of("first"), "q");
  EXPECT_FALSE(fs::exists(cfg / "mobile_app"));
  EXPECT_FALSE(fs::exists(cfg / "approval"));
}

// A store that cannot be read is named, and the others are still released.
TEST_F(ReleasedProfile, AnUnreadableStoreIsNamedAndTheOthersAreReleased) {
  person("first", "p");
  profile("p", "second");
  phone("dev-first", "p", "first");
  write_file(cfg / "approval" / "quiet_windows.json", "{not json");
  const auto released = qi::release_profile(cfg, "p", "second");
  ASSERT_EQ(released.failures.size(), 1u);
  EXPECT_EQ(released.failures[0].store, "quiet_windows") << released.failures[0].reason;
  EXPECT_EQ(released.unpinned, Ids{"first"});
  EXPECT_EQ(released.devices, Ids{"dev-first"});
}

}  // namespace

// ---- an id created again -------------------------------------------------------------------

// Person `first` holds profile `r` (both created by the commands' store
// calls, so both stamped) with a phone, a grant, a quiet window and a learned
// policy there, a decided request in the profile's history and a request
// still waiting. Then either the person or the profile is deleted, whole or
// stopped right after its file went, and an id of the same name is created
// again (the profile given to `second`). Nothing of the earlier holder is
// reachable by the next: the waiting request is withdrawn and decided by
// nobody, the standing approvals are gone, the history of a deleted profile is
// not the new one's, and a new `first` does not hold `r` until given it.
class RecreatedId : public ReleasedProfile {
 protected:
  ms::PendingEnvelope request(const std::string& id, const std::string& on, const std::string& preview) {
    ms::PendingEnvelope e;
    e.request_id = id;
    e.profile_id = on;
    e.host_instance = store().host_instance;
    e.created_at = "2026-01-31T08:05:09.000Z";
    e.payload.nonce = std::string(32, 'a');
    e.payload.plugin = "psa";
    e.payload.action = "close_ticket";
    e.payload.risk_class = "WRITE";
    e.payload.summary = "Close ticket 5";
    e.payload.params_preview = preview;
    e.payload.params_hash = std::string(64, '0');
    e.payload.expires_at = now + 600;
    e.payload_hash = std::string(64, 'b');
    e.profile_incarnation = ms::profile_stamp_now(store(), on);
    return e;
  }
  ap::VerdictFrame approval_of(const ms::PendingEnvelope& e) {
    ap::VerdictFrame f;
    f.nonce = e.payload.nonce;
    f.payload_hash = e.payload_hash;
    f.decision = ap::Decision::approved;
    return f;
  }
  void populate_first_on_r() {
    auto ids = qi::IdentityStore::open(cfg).value();
    ASSERT_TRUE(qi::create_identity(ids, cfg, "first", qi::Identity{}));
    ASSERT_TRUE(qi::create_identity(ids, cfg, "second", qi::Identity{}));
    auto profiles = quillmere::host::profile::ProfileStore::open(cfg, false).value();
    quillmere::host::profile::Profile r;
    r.kind = quillmere::host::profile::ProfileKind::instance;
    ASSERT_TRUE(profiles.create("r", r));
    ASSERT_TRUE(profiles.reassign_identity("r", "first", {}));
    phone("dev-first-r", "r", "first");
    grant("g-first-r", "dev-first-r", "r");
    ASSERT_TRUE(ap::arm_quiet_window(cfg, "r", "first", std::nullopt, std::nullopt, 30, now));
    ASSERT_TRUE(ap::add_learned_policy(cfg, "first", "r", "psa", "close_ticket", "first on r", std::nullopt));
    ASSERT_TRUE(ap::add_learned_policy(cfg, "first", std::nullopt, "psa", "close_ticket", "first anywhere", std::nullopt));
    const auto decided = request("req-decided", "r", "private: salary of X is 1234");
    ASSERT_TRUE(ms::write_pending_request(store(), decided));
    ASSERT_TRUE(ms::write_verdict_frame(store(), "req-decided", approval_of(decided), "v1", "dev-first-r", std::nullopt));
    ASSERT_TRUE(ms::write_pending_request(store(), request("req-waiting", "r", "private: waiting")));
  }
};

TEST_F(RecreatedId, NothingTheEarlierHolderLeftReachesTheNextOne) {
  namespace pf = quillmere::host::profile;
  struct Case {
    const char* name;
    bool profile;  // the profile was deleted (else the person)
    bool whole;    // the delete ran to its end (else it stopped once the file went)
  };
  const Case cases[] = {
      {"identity deleted, created again", false, true},
      {"identity delete stopped after the removal, created again", false, false},
      {"profile deleted, created again", true, true},
      {"profile delete stopped after the removal, created again", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg = tmp.path() / (std::string(c.profile ? "p" : "i") + (c.whole ? "w" : "s"));
    populate_first_on_r();
    if (HasFatalFailure()) return;
    auto ids = qi::IdentityStore::open(cfg).value();
    auto profiles = pf::ProfileStore::open(cfg, false).value();
    if (!c.profile) {
      if (c.whole) {
        ASSERT_TRUE(qi::delete_identity(ids, cfg, "first"));
      } else {
        ASSERT_TRUE(ids.remove("first"));
      }
      ASSERT_TRUE(qi::create_identity(ids, cfg, "first", qi::Identity{}));
    } else {
      ASSERT_TRUE(qi::record_owed_release_of_everyone(profiles, "r"));
      fs::remove(profiles.path_of("r"));
      if (c.whole) (void)qi::release_profile_for_its_owner(profiles, cfg, "r", "", "r", "its people", std::cerr);
      pf::Profile again;
      again.kind = pf::ProfileKind::instance;
      ASSERT_TRUE(profiles.create("r", again));
      ASSERT_TRUE(profiles.reassign_identity("r", "second", {}));
    }

    // The waiting request was withdrawn, is listed to nobody, and no verdict
    // is taken for it.
    EXPECT_EQ(ms::read_pending(store(), "req-waiting").value()->status, "withdrawn");
    EXPECT_TRUE(ms::list_pending(store(), "r").value().empty());
    const auto verdict = ms::write_verdict_frame(store(), "req-waiting", approval_of(request("req-waiting", "r", "")),
                                                 "v2", "dev-any", std::nullopt);
    ASSERT_FALSE(verdict);
    EXPECT_TRUE(ms::is_request_withdrawn(verdict.error()));

    // The standing approvals of `first` are gone.
    EXPECT_EQ(live_grants(), Ids{});
    EXPECT_EQ(windows(), Ids{});
    EXPECT_EQ(policies(), c.profile ? Ids{"first/-"} : Ids{});
    EXPECT_EQ(unrevoked_devices(), Ids{});

    // Neither a deleted profile's history nor a deleted person's is shown on
    // the profile of the id now.
    EXPECT_TRUE(ms::read_history(store(), "r", 50).value().empty());

    // The new `first` holds nothing of the earlier one's profile.
    EXPECT_NE(qi::profile_hold(cfg, "r", "first").value(), qi::ProfileHold::held);
    if (c.profile) {
      EXPECT_EQ(qi::profile_hold(cfg, "r", "second").value(), qi::ProfileHold::held);
    } else {
      // Given the profile, the new `first` is still not shown what the
      // deleted one was asked about; what happens on it from now on is theirs.
      ASSERT_TRUE(profiles.reassign_identity("r", "first", {}));
      EXPECT_TRUE(ms::read_history(store(), "r", 50).value().empty());
      const auto theirs = request("req-theirs", "r", "{}");
      ASSERT_TRUE(ms::write_pending_request(store(), theirs));
      ASSERT_TRUE(ms::write_verdict_frame(store(), "req-theirs", approval_of(theirs), "v3", "dev-new", std::nullopt));
      const auto history = ms::read_history(store(), "r", 50).value();
      Ids shown;
      for (const auto& e : history) shown.push_back(e.request_id);
      EXPECT_EQ(shown, Ids{"req-theirs"});
    }
  }
}

// An earlier profile's request, stamped with its creation, is decided by
// nobody once the profile was created again, even when no delete withdrew it
// (its file replaced behind the commands' back); one written before stamps,
// of a profile without one, is still the profile's.
TEST_F(RecreatedId, ARequestOfAnotherCreationIsNeitherListedNorDecided) {
  namespace pf = quillmere::host::profile;
  populate_first_on_r();
  if (HasFatalFailure()) return;
  auto profiles = pf::ProfileStore::open(cfg, false).value();
  auto replaced = profiles.load("r").value();
  replaced.incarnation = "another";
  ASSERT_TRUE(profiles.replace("r", replaced));
  EXPECT_TRUE(ms::list_pending(store(), "r").value().empty());
  EXPECT_TRUE(ms::read_history(store(), "r", 50).value().empty());
  auto old = ms::read_pending(store(), "req-waiting").value().value();
  const auto verdict = ms::write_verdict_frame(store(), "req-waiting", approval_of(old), "v2", "dev-first-r", std::nullopt);
  ASSERT_FALSE(verdict);
  EXPECT_TRUE(ms::is_request_withdrawn(verdict.error()));
  EXPECT_EQ(ms::read_pending(store(), "req-waiting").value()->status, "withdrawn");

  profile("legacy", "first");
  auto unstamped = request("req-legacy", "legacy", "{}");
  EXPECT_EQ(unstamped.profile_incarnation, std::nullopt);
  ASSERT_TRUE(ms::write_pending_request(store(), unstamped));
  ASSERT_EQ(ms::list_pending(store(), "legacy").value().size(), 1u);
  EXPECT_TRUE(ms::write_verdict_frame(store(), "req-legacy", approval_of(unstamped), "v3", "dev-first-r", std::nullopt));
}

// An agent's owner and an instance's template are links to an owner of their
// own: once the owner is deleted, the link reaches nothing, also when an
// owner is created again under the id (once or more). Links written before
// stamps existed are sealed by the owner's delete.
TEST_F(RecreatedId, AnAgentOrInstanceOfADeletedOwnerBelongsToNobody) {
  namespace pf = quillmere::host::profile;
  struct Case {
    const char* name;
    bool agent;      // an agent and its human owner (else an instance and its template)
    bool pre_stamp;  // owner and link written before stamps existed
    int again;       // times an owner is created again under the id after the delete
  };
  const Case cases[] = {
      {"agent, owner deleted", true, false, 0},
      {"agent, owner created again", true, false, 1},
      {"agent, owner created again twice", true, false, 2},
      {"agent given before stamps, owner created again", true, true, 1},
      {"instance, template deleted", false, false, 0},
      {"instance, template created again", false, false, 1},
      {"instance, template created again twice", false, false, 2},
      {"instance forked before stamps, template created again", false, true, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg = tmp.path() / ("c" + std::to_string(n++));
    auto ids = qi::IdentityStore::open(cfg).value();
    ASSERT_TRUE(ids.ensure_dir());
    auto profiles = pf::ProfileStore::open(cfg, false).value();
    ASSERT_TRUE(profiles.ensure_dir());
    if (c.agent) {
      if (c.pre_stamp) {
        write_file(cfg / "identities" / "boss.toml", "kind = \"human\"\n");
        write_file(cfg / "identities" / "bot.toml", "kind = \"agent\"\nowner_identity_id = \"boss\"\n");
      } else {
        ASSERT_TRUE(qi::create_identity(ids, cfg, "boss", qi::Identity{}));
        qi::Identity bot;
        bot.kind = qi::IdentityKind::agent;
        bot.owner_identity_id = "boss";
        ASSERT_TRUE(qi::create_identity(ids, cfg, "bot", bot));
      }
      pf::Profile pb;
      pb.kind = pf::ProfileKind::instance;
      ASSERT_TRUE(profiles.create("pb", pb));
      ASSERT_TRUE(profiles.reassign_identity("pb", "bot", {}));
      ASSERT_EQ(qi::profiles_of_identity(cfg, "boss", true).value(), Ids{"pb"});
      ASSERT_TRUE(pf::check_runnable(profiles.load("pb").value(), cfg));

      ASSERT_TRUE(qi::delete_identity(ids, cfg, "boss"));
      for (int i = 0; i < c.again; ++i) {
        if (i > 0) ASSERT_TRUE(qi::delete_identity(ids, cfg, "boss"));
        ASSERT_TRUE(qi::create_identity(ids, cfg, "boss", qi::Identity{}));
      }

      // Owned by nobody: the agent loads for nothing, its profile is not
      // served, and no owner's listing takes it in.
      auto loaded = ids.load("bot");
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().kind, qi::IdentityError::Kind::InvalidOwner);
      auto bot = ids.load_record("bot").value();
      EXPECT_EQ(qi::owner_state(ids, bot).value(), c.again ? qi::OwnerState::replaced : qi::OwnerState::gone);
      EXPECT_FALSE(pf::check_runnable(profiles.load("pb").value(), cfg));
      if (c.again) EXPECT_EQ(qi::profiles_of_identity(cfg, "boss", true).value(), Ids{});
    } else {
      ASSERT_TRUE(qi::create_identity(ids, cfg, "op", qi::Identity{}));
      if (c.pre_stamp) {
        write_file(cfg / "profiles" / "base.toml", "kind = \"template\"\nplugins = [\"psa\"]\n");
        write_file(cfg / "profiles" / "kid.toml",
                   "kind = \"instance\"\nidentity_id = \"op\"\nparent_id = \"base\"\nplugins = [\"psa\"]\n");
      } else {
        pf::Profile base;
        base.kind = pf::ProfileKind::template_;
        base.plugins = {"psa"};
        ASSERT_TRUE(profiles.create("base", base));
        ASSERT_TRUE(profiles.fork_instance("base", "kid", "op"));
      }
      ASSERT_TRUE(pf::parent_of(profiles, profiles.load("kid").value()).value().has_value());

      ASSERT_TRUE(profiles.remove("base"));
      for (int i = 0; i < c.again; ++i) {
        if (i > 0) ASSERT_TRUE(profiles.remove("base"));
        pf::Profile base;
        base.kind = pf::ProfileKind::template_;
        base.plugins = {"rmm"};
        ASSERT_TRUE(profiles.create("base", base));
      }

      // No parent: nothing follows the link to the template there now.
      auto parent = pf::parent_of(profiles, profiles.load("kid").value());
      ASSERT_FALSE(parent);
      EXPECT_EQ(parent.error().kind,
                c.again ? pf::ProfileError::Kind::ParentReplaced : pf::ProfileError::Kind::ParentNotFound);
    }
  }
}

// An instance whose template was never deleted keeps it, stamped or not; an
// agent whose owner stays keeps them, and a new owner given to an agent owned
// by nobody owns it.
TEST_F(RecreatedId, ALinkToAnOwnerThatStaysHolds) {
  namespace pf = quillmere::host::profile;
  auto ids = qi::IdentityStore::open(cfg).value();
  ASSERT_TRUE(ids.ensure_dir());
  write_file(cfg / "identities" / "old.toml", "kind = \"human\"\n");
  write_file(cfg / "identities" / "bot.toml", "kind = \"agent\"\nowner_identity_id = \"old\"\n");
  ASSERT_TRUE(qi::create_identity(ids, cfg, "boss", qi::Identity{}));
  // Deleting another human seals nothing of boss's or old's.
  ASSERT_TRUE(qi::create_identity(ids, cfg, "other", qi::Identity{}));
  ASSERT_TRUE(qi::delete_identity(ids, cfg, "other"));
  EXPECT_EQ(qi::owner_state(ids, ids.load("bot").value()).value(), qi::OwnerState::owned);
  EXPECT_FALSE(ids.load("bot").value().owner_incarnation);

  ASSERT_TRUE(qi::delete_identity(ids, cfg, "old"));
  auto orphan = ids.load_record("bot").value();
  orphan.owner_identity_id = "boss";
  orphan.owner_incarnation = ids.load("boss").value().incarnation;
  ASSERT_TRUE(ids.replace("bot", orphan));
  EXPECT_EQ(qi::owner_state(ids, ids.load("bot").value()).value(), qi::OwnerState::owned);

  auto profiles = pf::ProfileStore::open(cfg, false).value();
  write_file(cfg / "profiles" / "base.toml", "kind = \"template\"\n");
  write_file(cfg / "profiles" / "kid.toml", "kind = \"instance\"\nidentity_id = \"boss\"\nparent_id = \"base\"\n");
  write_file(cfg / "profiles" / "gone.toml", "kind = \"template\"\n");
  ASSERT_TRUE(profiles.remove("gone"));
  EXPECT_TRUE(pf::parent_of(profiles, profiles.load("kid").value()).value().has_value());
  EXPECT_FALSE(profiles.load("kid").value().parent_incarnation);
}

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
#include "host/identity/identity_traces.hpp"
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
// of the people who held the deleted one. The operator's phone and what was
// armed for the profile as a whole stay, as they do on a reassignment.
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
  EXPECT_EQ(released.quiet_windows, 2u);
  EXPECT_EQ(released.learned_policies, 2u);
  EXPECT_EQ(pin_of("second"), "q");
  EXPECT_EQ(unrevoked_devices(), (Ids{"dev-operator", "dev-first-r"}));
  EXPECT_EQ(live_grants(), (Ids{"g-operator", "g-first-r"}));
  EXPECT_EQ(windows(), (Ids{"p/-", "r/first"}));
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

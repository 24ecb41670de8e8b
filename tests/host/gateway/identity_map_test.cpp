// The gateway's identity map: the start-up refusal, subject resolution and
// the pin check, the upstream port, and reconcile (rows, ports, removals,
// skipped pins, bearers) against identity and profile files on disk and an
// in-memory keychain.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>

#include <boost/json.hpp>

#include "common/file_identity.hpp"
#include "host/change_watch.hpp"
#include "host/command_hint.hpp"
#include "host/gateway/identity_map.hpp"
#include "host/http_transport/http_transport.hpp"
#include "tests/host/secrets/secrets_fixture.hpp"
#include "tests/support/tempdir.hpp"

namespace gw = quillmere::host::gateway::server;
namespace fs = std::filesystem;
using quillmere::test::read_file;
using quillmere::test::write_file;

namespace {

using IdentityMapR = gw::SubjectRefusal;
// The error the bearer failure test below injects into keychain writes; kind, text and code are
// fixed so the failure does not depend on a real platform store.
const quillmere::host::secrets::keychain::KeychainError kDenied{quillmere::host::secrets::keychain::KeychainError::Kind::Platform,
                                                      "denied", 0};

// The helpers write raw files under the configuration directory and the code under test reads them
// back, so each test passes through the real parsing. Nothing here checks what it writes: a test
// may hand over text that is not TOML, or a profile whose owner does not exist.
struct GatewayMap : quillmere::test::SecretsTest {
  // Ports another program of the machine holds, as the reconcile sees them:
  // none unless a test says so, whatever listens on this machine.
  std::set<std::uint16_t> busy;
  void SetUp() override {
    quillmere::test::SecretsTest::SetUp();
    // The lambda holds a reference to this fixture and looks at `busy` when it is called, so a
    // test can fill or extend the set after SetUp and the next reconcile sees it.
    gw::testing::set_port_free_check([this](std::uint16_t port) { return !busy.contains(port); });
  }
  void TearDown() override {
    // The hook is set through a free function and would outlive the fixture with a dangling
    // `this`. It is emptied first, while the fixture is still whole.
    gw::testing::set_port_free_check({});
    quillmere::test::SecretsTest::TearDown();
  }
  fs::path cfg() const { return config_dir(); }
  void identity(const std::string& id, const std::string& body) {
    write_file(cfg() / "identities" / (id + ".toml"), body);
  }
  void profile(const std::string& id, const std::string& body) { write_file(cfg() / "profiles" / (id + ".toml"), body); }
  // A human identity binding one subject, pinned or not.
  void person(const std::string& id, const std::string& sub, const std::string& pin = "",
              const std::string& status = "active") {
    // The order of the lines matters: in TOML a key after the `[[oidc_subjects]]` header would
    // belong to that table, so kind, status and the pin have to come before it.
    std::string body = "kind = \"human\"\nstatus = \"" + status + "\"\n";
    // An empty pin leaves the key out altogether rather than writing an empty string, and an empty
    // `sub` below likewise gives an identity that binds no subject.
    if (!pin.empty()) body += "remote_profile_id = \"" + pin + "\"\n";
    if (!sub.empty()) body += "\n[[oidc_subjects]]\niss = \"https://idp.example\"\nsub = \"" + sub + "\"\n";
    identity(id, body);
  }
  // `nullopt` leaves the `localhost` key out, which is a different file from `localhost = false`.
  // Reconcile skips the pin in both cases, and the skipped pins below use one of each.
  void instance(const std::string& id, const std::string& owner, std::optional<bool> localhost = true) {
    std::string body = "kind = \"instance\"\nidentity_id = \"" + owner + "\"\n";
    if (localhost) body += std::string("localhost = ") + (*localhost ? "true" : "false") + "\n";
    profile(id, body);
  }
  void gateway(const std::string& text) { write_file(cfg() / "gateway.toml", text); }
  // `value()` throws when the file does not load, so a test that left a broken gateway.toml stops
  // here instead of comparing against defaults.
  gw::GatewayConfig gateway_config() { return gw::load_gateway_config(cfg()).value(); }
};

// The identities are written as b before a, yet the text lists [a, b]: the order comes from
// sorting, not from the disk. Ambiguous subjects come first, by issuer (a.example before
// idp.example), then the shared pins, p before q.
TEST_F(GatewayMap, RefusalTextNamesEveryCollisionInOrder) {
  person("b", "shared", "p");
  person("a", "shared", "p");
  // The pin " q " with spaces has to collide with d's "q", so pins are compared trimmed. The
  // subject "solo" belongs to c alone and must not show up in the refusal.
  identity("c", "kind = \"human\"\nremote_profile_id = \" q \"\n\n[[oidc_subjects]]\niss = \"https://a.example\"\n"
                "sub = \"z\"\n\n[[oidc_subjects]]\niss = \"https://idp.example\"\nsub = \"solo\"\n");
  identity("d", "kind = \"human\"\nremote_profile_id = \"q\"\n\n[[oidc_subjects]]\niss = \"https://a.example\"\n"
                "sub = \"z\"\n");
  // Disabled identities claim nothing; an unreadable file is skipped.
  person("e", "shared", "p", "disabled");
  identity("f", "this is not toml");
  // The broken file f does not turn this into a store error: the collisions among the readable
  // records are what is reported, and `store_error` stays false.
  auto r = gw::load_identity_map(cfg());
  ASSERT_FALSE(r.has_value());
  ASSERT_FALSE(r.error().store_error);
  // Its command lines are this program's, by its path.
  EXPECT_EQ(gw::check_identity_map(r.error()),
            quillmere::host::commands_named(
            "gateway refused to start: identity map is misconfigured (FC-14).\n"
            "  ambiguous OIDC (iss,sub) claimed by active identities [c, d]: iss=https://a.example sub=z\n"
            "  ambiguous OIDC (iss,sub) claimed by active identities [a, b]: iss=https://idp.example sub=shared\n"
            "  shared remote_profile_id p among active identities [a, b] (breaks isolation; each identity needs its "
            "own pin)\n"
            "  shared remote_profile_id q among active identities [c, d] (breaks isolation; each identity needs its "
            "own pin)\n"
            "Fix: `quillmere identity list --json` then `quillmere identity oidc remove <id> --iss … --sub …` or "
            "`quillmere identity set-remote-profile <id> --profile <instance>`. Check with `quillmere doctor` "
            "(section Gateway multi-user map)."));
}

TEST_F(GatewayMap, MapPassesOrNamesTheStore) {
  EXPECT_TRUE(gw::load_identity_map(cfg()).has_value()) << "no identities directory";
  person("a", "one", "p");
  // b shares both the subject and the pin of a, but it is disabled, so the map still passes.
  person("b", "one", "p", "disabled");
  person("c", "two", "q");
  EXPECT_TRUE(gw::load_identity_map(cfg()).has_value());

  // A file where the identities directory belongs: the listing fails.
  fs::remove_all(cfg() / "identities");
  write_file(cfg() / "identities", "x");
  auto r = gw::load_identity_map(cfg());
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().store_error);
  // The text inside the parentheses comes from the failed listing and may differ between systems,
  // so just the start and the end are compared. `rfind(prefix, 0) == 0` is a starts-with test.
  const std::string text = gw::check_identity_map(r.error());
  EXPECT_EQ(text.rfind("gateway refused to start: cannot read identity store (", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("). Fix identities under <config_dir>/identities/ then retry.")) << text;
  // Both other entry points must report the failed store as such. Answering UnknownSubject here
  // would blame the caller for a directory the gateway could not list.
  EXPECT_EQ(gw::resolve_oidc_subject(cfg(), "https://idp.example", "one"), std::unexpected(IdentityMapR::StoreUnavailable));
  auto rec = gw::resolve_worker_profile(cfg());
  ASSERT_FALSE(rec.has_value());
  EXPECT_EQ(rec.error().kind, gw::GatewayWorkerError::Kind::IdentityStoreFailed);
}

// Each identity stands for one way a lookup can end. The broken profile lies in the store during
// every case, yet it only affects brk, who pins it: a lookup does not fail over a profile it has
// no use for.
TEST_F(GatewayMap, SubjectResolution) {
  person("alice", "alice-sub", "alice-inst");
  instance("alice-inst", "alice", false);  // localhost only matters to reconcile
  person("ghost", "ghost-sub", "missing");
  person("tmpl", "tmpl-sub", "a-template");
  profile("a-template", "kind = \"template\"\n");
  // The pinned profile exists and is an instance, but its `identity_id` is alice. The pin alone
  // does not give access; the profile has to name the identity back.
  person("thief", "thief-sub", "alice-inst");
  person("nopin", "nopin-sub");
  // This pin would fail the owner check too, as alice-inst is alice's. The expected answer is
  // DisabledIdentity, so the status is judged before the pin.
  person("off", "off-sub", "alice-inst", "disabled");
  // One active and one disabled identity bind the same subject. The start-up check lets such a
  // pair pass, since it counts active identities, but resolution counts both and answers Ambiguous
  // rather than picking the active one.
  person("amb1", "amb", "alice-inst");
  person("amb2", "amb", "x", "disabled");
  identity("unbound", "kind = \"human\"\nremote_profile_id = \"loose\"\n\n[[oidc_subjects]]\niss = "
                      "\"https://idp.example\"\nsub = \"loose-sub\"\n");
  // An instance without `identity_id` belongs to nobody, and a pin to it is refused just like a
  // pin to somebody else's profile.
  profile("loose", "kind = \"instance\"\n");
  // A profile that is there but cannot be parsed gives StoreUnavailable, while ghost's missing
  // profile gives NoRemoteProfile: the first is the gateway's trouble, the second a refusal.
  profile("broken", "kind = [\n");
  person("brk", "brk-sub", "broken");

  const std::vector<std::tuple<std::string, std::string, std::expected<std::string, IdentityMapR>>> cases = {
      {"https://idp.example", "alice-sub", "alice-inst"},
      {"  https://idp.example\t", " alice-sub ", "alice-inst"},
      {"https://IDP.example", "alice-sub", std::unexpected(IdentityMapR::UnknownSubject)},
      {"https://idp.example", "   ", std::unexpected(IdentityMapR::UnknownSubject)},
      {"", "alice-sub", std::unexpected(IdentityMapR::UnknownSubject)},
      {"https://idp.example", "nobody", std::unexpected(IdentityMapR::UnknownSubject)},
      {"https://idp.example", "ghost-sub", std::unexpected(IdentityMapR::NoRemoteProfile)},
      {"https://idp.example", "tmpl-sub", std::unexpected(IdentityMapR::NoRemoteProfile)},
      {"https://idp.example", "thief-sub", std::unexpected(IdentityMapR::NoRemoteProfile)},
      {"https://idp.example", "loose-sub", std::unexpected(IdentityMapR::NoRemoteProfile)},
      {"https://idp.example", "nopin-sub", std::unexpected(IdentityMapR::NoRemoteProfile)},
      {"https://idp.example", "off-sub", std::unexpected(IdentityMapR::DisabledIdentity)},
      {"https://idp.example", "amb", std::unexpected(IdentityMapR::Ambiguous)},
      {"https://idp.example", "brk-sub", std::unexpected(IdentityMapR::StoreUnavailable)},
  };
  for (const auto& [iss, sub, expected] : cases) EXPECT_EQ(gw::resolve_oidc_subject(cfg(), iss, sub), expected) << sub;

  EXPECT_EQ(gw::subject_refusal_text(IdentityMapR::StoreUnavailable), "store_unavailable");
  EXPECT_EQ(gw::subject_refusal_text(IdentityMapR::UnknownSubject), "unknown_subject");
}

// Moves a path's modification time an hour back, as if it had not been
// touched for a while (what the resolution keeps is then reused).
void age(const fs::path& p) { ASSERT_TRUE(quillmere::test::age_file(p)) << p; }

TEST_F(GatewayMap, ResolutionFollowsEveryChangeOfTheStores) {
  person("alice", "alice-sub", "alice-inst");
  instance("alice-inst", "alice");
  instance("bob-inst", "bob");
  // The directories are aged along with their entries because adding or removing a file changes
  // the directory's own modification time.
  auto settle = [&] {
    for (const auto& dir : {cfg() / "identities", cfg() / "profiles"}) {
      for (const auto& e : fs::directory_iterator(dir)) age(e.path());
      age(dir);
    }
  };
  auto resolve = [&](const std::string& sub) { return gw::resolve_oidc_subject(cfg(), "https://idp.example", sub); };
  // What a relayed request answers from its one look at the kept files:
  // only ever the profile the full resolve gives, and nothing for a refusal.
  auto kept = [&](const std::string& sub) -> std::optional<std::string> {
    auto subjects = gw::kept_subjects(cfg());
    if (!subjects) return std::nullopt;
    // The files' identities are taken at the moment of the call, so a file changed since the last
    // full resolve can be told from the one the kept answer was built on.
    const auto files = quillmere::host::change_watch::file_identities(gw::kept_subject_files(*subjects));
    // The issuer carries spaces on purpose: the kept path has to trim as the full one does.
    return gw::resolve_oidc_subject_kept(*subjects, files, " https://idp.example ", sub);
  };
  // The kept path has no way to give a reason, so a refusal of any kind is expected as an empty
  // answer.
  auto as_kept = [](const std::expected<std::string, IdentityMapR>& full) {
    return full ? std::optional<std::string>(*full) : std::nullopt;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string sub;
    std::expected<std::string, IdentityMapR> expected;
  };
  // The steps build on each other and cannot be reordered freely: bob has to be created before his
  // profile is given away, and his record is removed last.
  const Step steps[] = {
      {"nothing changed", [] {}, "alice-sub", "alice-inst"},
      {"identity disabled in place", [&] { person("alice", "alice-sub", "alice-inst", "disabled"); }, "alice-sub",
       std::unexpected(IdentityMapR::DisabledIdentity)},
      {"identity enabled again", [&] { person("alice", "alice-sub", "alice-inst"); }, "alice-sub", "alice-inst"},
      {"a new identity", [&] { person("bob", "bob-sub", "bob-inst"); }, "bob-sub", "bob-inst"},
      {"pinned profile given away", [&] { instance("bob-inst", "alice"); }, "bob-sub",
       std::unexpected(IdentityMapR::NoRemoteProfile)},
      {"pinned profile removed", [&] { fs::remove(cfg() / "profiles" / "alice-inst.toml"); }, "alice-sub",
       std::unexpected(IdentityMapR::NoRemoteProfile)},
      {"identity removed", [&] { fs::remove(cfg() / "identities" / "bob.toml"); }, "bob-sub",
       std::unexpected(IdentityMapR::UnknownSubject)},
  };
  for (const auto& step : steps) {
    // Ageing and then resolving both subjects fills what is kept from the state before the change.
    // Without this the step would test a cold read and could not catch a stale answer.
    settle();
    (void)resolve("alice-sub");  // what the gateway keeps from the settled stores
    (void)resolve("bob-sub");
    step.change();
    // Right after a change the kept path may decline to answer, so an empty result is accepted. If
    // it does answer, it must be the new one: after "identity disabled in place" a leftover
    // "alice-inst" fails against the expected empty value.
    const auto fast = kept(step.sub);
    if (fast) {
      EXPECT_EQ(fast, as_kept(step.expected)) << step.what;
    }
    // The full resolve gets no such leeway. It must see the change at once, with the file times
    // still fresh.
    EXPECT_EQ(resolve(step.sub), step.expected) << step.what;
    settle();
    // This resolve also refreshes what is kept from the aged files, which the next check relies
    // on: there the kept path has to answer, and an empty result passes only where a refusal is
    // expected.
    EXPECT_EQ(resolve(step.sub), step.expected) << step.what << ", settled";
    EXPECT_EQ(kept(step.sub), as_kept(step.expected)) << step.what << ", kept";
  }
}

TEST_F(GatewayMap, UpstreamPort) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"http://127.0.0.1", 80},
      {"http://localhost/", 80},
      {"http://127.0.0.1:9411/mcp", 9411},
      {" http://127.0.0.1:9411 ", 9411},
      {"http://127.0.0.1:+9411", 9411},
      {"http://localhost:0", 0},
      {"http://127.0.0.1:65535", 65535},
      {"http://127.0.0.1:", std::nullopt},
      {"http://127.0.0.1:+", std::nullopt},
      {"http://127.0.0.1:-1", std::nullopt},
      {"http://127.0.0.1:65536", std::nullopt},
      {"http://127.0.0.1:99999999999999999999", std::nullopt},
      {"http://127.0.0.1:abc", std::nullopt},
      {"http://127.0.0.1:94 11", std::nullopt},
      {"http://127.0.0.1/mcp", std::nullopt},
      {"https://127.0.0.1:9411", std::nullopt},
      {"http://127.0.0.10:9411", std::nullopt},
  };
  for (const auto& [upstream, port] : cases) EXPECT_EQ(gw::upstream_port(upstream), port) << upstream;
}

// Port planning near the top of the range, where the free ports run out:
// what a reconcile with tens of thousands of workers would meet.
TEST(GatewayWorkerPorts, PlanKeepsRowsAndRunsOutAtTheTop) {
  const std::set<std::string> eligible{"a", "b", "c"};
  // The row " gone " is no longer eligible, so its port 65533 is free for others in the same plan,
  // and the name is reported trimmed.
  const std::vector<gw::WorkerRoute> rows{{"a", "http://127.0.0.1:65535"}, {" gone ", "http://127.0.0.1:65533"},
                                          {"b", "http://127.0.0.1:65535"}};
  // Gateway on 65534, a keeps 65535, b's row collides with a's and moves to
  // the one free port left (65533), c finds none.
  auto full = gw::plan_worker_ports(eligible, rows, 65534, 65533);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().class_name(), "no_free_port");
  // The message names the whole worker range, even though this call began its search at 65533.
  EXPECT_EQ(full.error().text(), "no free worker port in 9411..=65535 for profile c");

  auto fits = gw::plan_worker_ports(eligible, rows, 65534, 65531);
  ASSERT_TRUE(fits.has_value()) << fits.error().text();
  // Searching from 65531, b takes 65531 and c takes 65532, while a keeps its row. Only b and c
  // count as fresh: b had a row, but lost its port.
  EXPECT_EQ(fits->ports, (std::map<std::string, std::uint16_t>{{"a", 65535}, {"b", 65531}, {"c", 65532}}));
  EXPECT_EQ(fits->fresh, (std::set<std::string>{"b", "c"}));
  EXPECT_EQ(fits->removed, std::vector<std::string>{"gone"});
}

TEST(GatewayWorkerPorts, ANewPortIsOneNothingListensOn) {
  // A listener of this machine (another installation's worker) keeps its
  // port out of the plan; once it is gone the port is free again.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at 0, so the system picks a free one and the test cannot clash with a fixed
  // number; `getsockname` below tells which it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t taken = ntohs(a.sin_port);
  EXPECT_FALSE(gw::worker_port_free(taken));
  const std::set<std::string> eligible{"p"};
  // The search starts at the taken port itself, so p would get exactly that one if the check did
  // not reject it. Gateway port 1 keeps the gateway out of the way.
  auto busy = gw::plan_worker_ports(eligible, {}, 1, taken, gw::worker_port_free);
  ASSERT_TRUE(busy.has_value());
  // Only "not the taken port" is asserted, because the next ones may be in use on this machine as
  // well.
  EXPECT_NE(busy->ports.at("p"), taken);
  ::close(fd);
  EXPECT_TRUE(gw::worker_port_free(taken));
  auto freed = gw::plan_worker_ports(eligible, {}, 1, taken, gw::worker_port_free);
  ASSERT_TRUE(freed.has_value());
  EXPECT_EQ(freed->ports.at("p"), taken);
}

TEST_F(GatewayMap, ReconcileSkipsPortsHeldByOtherPrograms) {
  // With 9411, 9412 and 9414 held, a gets 9413 and b, having to pass over 9414 too, gets 9415.
  busy = {9411, 9412, 9414};
  person("a", "a-sub", "a");
  instance("a", "a");
  person("b", "b-sub", "b");
  instance("b", "b");
  gateway("port = 9000\n");
  auto r = gw::resolve_worker_profile(cfg());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->workers.size(), 2u);
  EXPECT_EQ(r->workers[0].port, 9413);
  EXPECT_EQ(r->workers[1].port, 9415);
  // A row already written keeps its port, busy or not: its worker may be
  // the one listening there.
  busy.insert(9413);
  auto again = gw::resolve_worker_profile(cfg());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->workers[0].port, 9413);
}

TEST_F(GatewayMap, ReconcileKeepsAllocatesAndRemovesRows) {
  // The gateway's own port is 9411, so new workers start at 9412. Both kept and dup claim 9500,
  // and the row that comes first in the file wins, although dup sorts before kept. The row with a
  // blank id disappears without being reported, and "abc" is no port, so bad gets a new one.
  gateway("port = 9411\n"
          "[[workers]]\nprofile_id = \"kept\"\nupstream = \"http://localhost:9500\"\n"
          "[[workers]]\nprofile_id = \"dup\"\nupstream = \"http://127.0.0.1:9500\"\n"
          "[[workers]]\nprofile_id = \"gone\"\nupstream = \"http://127.0.0.1:9600\"\n"
          "[[workers]]\nprofile_id = \"gone\"\nupstream = \"http://127.0.0.1:9601\"\n"
          "[[workers]]\nprofile_id = \"  \"\nupstream = \"http://127.0.0.1:9602\"\n"
          "[[workers]]\nprofile_id = \"bad\"\nupstream = \"http://127.0.0.1:abc\"\n");
  for (std::string id : {"kept", "dup", "bad", "a", "b"}) {
    person(id, id + "-sub", id);
    instance(id, id);
  }
  // Two identities pinning one profile give it one worker.
  person("a2", "a2-sub", "a");
  // Skipped pins, in identity id order.
  person("s1", "", "missing");
  person("s2", "", "tmpl");
  profile("tmpl", "kind = \"template\"\n");
  person("s3", "", "nolocal");
  instance("nolocal", "s3", std::nullopt);
  person("s4", "", "off");
  instance("off", "s4", false);
  // A disabled identity's pin is neither served nor reported as skipped, which is why four skips
  // are expected below and not five.
  person("s5", "", "kept", "disabled");

  auto r = gw::resolve_worker_profile(cfg());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(gw::serialize_worker_route_report(r->workers), boost::json::parse(R"([
      {"newly_allocated":true,"port":9412,"profile_id":"a","upstream":"http://127.0.0.1:9412"},
      {"newly_allocated":true,"port":9413,"profile_id":"b","upstream":"http://127.0.0.1:9413"},
      {"newly_allocated":true,"port":9414,"profile_id":"bad","upstream":"http://127.0.0.1:9414"},
      {"newly_allocated":true,"port":9415,"profile_id":"dup","upstream":"http://127.0.0.1:9415"},
      {"newly_allocated":false,"port":9500,"profile_id":"kept","upstream":"http://127.0.0.1:9500"}])"));
  // One entry for each dropped row, not for each profile: gone had two rows and is listed twice.
  EXPECT_EQ(r->removed, (std::vector<std::string>{"gone", "gone"}));
  ASSERT_EQ(r->skipped.size(), 4u);
  EXPECT_EQ(r->skipped[0].identity_id, "s1");
  EXPECT_EQ(r->skipped[0].reason.rfind("profile load failed: ", 0), 0u) << r->skipped[0].reason;
  EXPECT_EQ(r->skipped[1], (gw::SkippedPin{"s2", "tmpl", "profile is a template (not an instance)"}));
  EXPECT_EQ(r->skipped[2],
            (gw::SkippedPin{"s3", "nolocal", "localhost checkbox off (HTTP MCP blocked for this composition)"}));
  EXPECT_EQ(r->skipped[3].profile_id, "off");

  // The saved file is read again to show that the rewrite kept the gateway's port and stored the
  // rows as reported.
  auto c = gateway_config();
  EXPECT_EQ(c.port, 9411);
  ASSERT_EQ(c.workers.size(), 5u);
  EXPECT_EQ(c.workers[4], (gw::WorkerRoute{"kept", "http://127.0.0.1:9500"}));

  // Every worker profile now has its bearer and marker; a second run keeps
  // every port and makes no new token.
  std::map<std::string, std::string> tokens;
  for (const auto& row : r->workers) {
    EXPECT_TRUE(quillmere::host::http_transport::token_is_set(cfg(), row.profile_id)) << row.profile_id;
    auto t = quillmere::host::secrets::install_secrets::http_token(row.profile_id);
    // Two layers are checked: the outer one says that the keychain could be read, the inner one
    // that a token is there.
    ASSERT_TRUE(t.has_value() && t->has_value()) << row.profile_id;
    EXPECT_EQ((*t)->size(), 64u);
    tokens[row.profile_id] = **t;
  }
  auto again = gw::resolve_worker_profile(cfg());
  ASSERT_TRUE(again.has_value()) << again.error().text();
  for (const auto& row : again->workers) {
    EXPECT_FALSE(row.newly_allocated) << row.profile_id;
    EXPECT_EQ(quillmere::host::secrets::install_secrets::http_token(row.profile_id).value(), tokens[row.profile_id]);
  }
  EXPECT_TRUE(again->removed.empty());
}

TEST_F(GatewayMap, ReconcileEdgeCases) {
  // No identities: every named row is removed and the file has no rows.
  gateway("[[workers]]\nprofile_id = \"x\"\nupstream = \"http://127.0.0.1:9411\"\n");
  auto r = gw::resolve_worker_profile(cfg());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->workers.empty());
  EXPECT_EQ(r->removed, std::vector<std::string>{"x"});
  EXPECT_TRUE(gateway_config().workers.empty());
  // The empty list is written out as an explicit key, not left out of the file.
  EXPECT_NE(read_file(cfg() / "gateway.toml").find("workers = []"), std::string::npos);

  // A marker without a keychain item: no new token is made. The reconcile
  // runs in the serving gateway too, whose copy of the vault is read once:
  // there "none" may be a token another process stored since, which a
  // running worker already serves with.
  person("m", "", "m");
  instance("m", "m");
  write_file(quillmere::host::http_transport::token_marker_path(cfg(), "m"), "configured\n");
  r = gw::resolve_worker_profile(cfg());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->workers.size(), 1u);
  // `value()` shows that the keychain was read without error and held no token, while the worker
  // still got its row.
  EXPECT_EQ(quillmere::host::secrets::install_secrets::http_token("m").value(), std::nullopt);

  // An unreadable gateway.toml: Config, nothing written.
  gateway("schema = 2\n");
  // Identity m is still pinned and would need a row, so the unchanged text below shows that the
  // run stopped before writing.
  r = gw::resolve_worker_profile(cfg());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, gw::GatewayWorkerError::Kind::Config);
  EXPECT_EQ(r.error().class_name(), "unsupported_schema");
  EXPECT_EQ(read_file(cfg() / "gateway.toml"), "schema = 2\n");
}

TEST_F(GatewayMap, ReconcileBearerFailureLeavesTheRowsWritten) {
  person("k", "", "k");
  instance("k", "k");
  // Writes alone fail, and for the install secrets service alone; reads still work, so the run
  // gets as far as storing the new token.
  backend_->fail(quillmere::host::secrets::keychain::MemoryBackend::Op::Write, kDenied,
                 std::string(quillmere::host::secrets::keychain::kInstallSecretsService));
  auto r = gw::resolve_worker_profile(cfg());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, gw::GatewayWorkerError::Kind::TransportBearer);
  EXPECT_EQ(r.error().text().rfind("could not ensure transport http bearer for profile k: ", 0), 0u)
      << r.error().text();
  // The row is saved before the bearer is made and is not rolled back, so a later run finds k on
  // the same port.
  EXPECT_EQ(gateway_config().workers, (std::vector<gw::WorkerRoute>{{"k", "http://127.0.0.1:9411"}}));
  // The marker must not be left behind: as the case of m above shows, a marker without a token
  // keeps reconcile from making one, and k would stay without a bearer.
  EXPECT_FALSE(quillmere::host::http_transport::token_is_set(cfg(), "k"));
}

// Reconciles in several processes racing edits of the worker rows through
// the locked read-modify-write: no edit is undone by a reconcile that read
// the file before it.
TEST_F(GatewayMap, ReconcilesRacingLockedEditsLoseNothing) {
  for (std::string id : {"r1", "r2"}) {
    person(id, "", id);
    instance(id, id);
    // With the markers in place the reconciles make no tokens. That keeps the in-memory keychain
    // out of the race, as each forked process would have a copy of its own.
    write_file(quillmere::host::http_transport::token_marker_path(cfg(), id), "configured\n");
  }
  constexpr int kEdits = 20;
  std::vector<pid_t> pids;
  for (int p = 0; p < 4; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The exit code tells the parent what failed: 1 for a reconcile, 2 for an edit. The child
      // leaves through `_exit`, so it runs neither the rest of the test nor the teardown on the
      // directory it shares with the others.
      int status = 0;
      for (int i = 0; i < kEdits; ++i) {
        // Processes 0 and 1 reconcile, 2 and 3 edit, twenty rounds each, so 40 marks have to be in
        // the file at the end.
        if (p < 2) {
          if (!gw::resolve_worker_profile(cfg())) status = 1;
        } else {
          // An edit a command makes, each one adding its own mark: a write
          // based on an older read would drop marks.
          auto r = gw::update_gateway_config(cfg(), [&](gw::GatewayConfig& c) {
            c.audience += "|" + std::to_string(p) + "-" + std::to_string(i);
            return true;
          });
          if (!r) status = 2;
        }
      }
      ::_exit(status);
    }
    pids.push_back(pid);
  }
  // All children are waited for before the file is read, otherwise a mark still to come would look
  // like a lost one.
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto c = gateway_config();
  EXPECT_EQ(c.workers.size(), 2u);
  for (int p = 2; p < 4; ++p)
    for (int i = 0; i < kEdits; ++i) {
      // The closing bar keeps "|2-1|" from being found inside "|2-10". One more bar is added to
      // the audience in the search so that the last mark written matches too.
      const std::string mark = "|" + std::to_string(p) + "-" + std::to_string(i) + "|";
      EXPECT_NE((c.audience + "|").find(mark), std::string::npos) << mark;
    }
}

}  // namespace

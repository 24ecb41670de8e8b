// Session grants: the store and its file format, tool resolution, the
// history, the signing payload and its check, matching, consumption under the
// clock floor, and changes raced by several processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <boost/json.hpp>

#include "host/approval/grant_labels.hpp"
#include "host/approval/grant_sig.hpp"
#include "host/approval/grants.hpp"
#include "host/artifact_key.hpp"
#include "host/clock.hpp"
#include "host/plugins/store/store.hpp"
#include "tests/support/phone.hpp"
#include "tests/support/plugin_package.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace qa = quillmere::host::approval;
using quillmere::test::Phone;
using quillmere::test::TempDir;
using quillmere::test::read_file;
using quillmere::test::write_file;

std::int64_t approval_grants_now() { return static_cast<std::int64_t>(quillmere::host::clock::unix_now()); }

// Takes the place of the signature check, so tests of counting, clock and races can pass an empty
// key list and still reach the step they are about.
qa::GrantCheck accept_all() {
  return [](const std::vector<qa::DeviceKey>&, const qa::GrantRecord&) { return true; };
}

// Runs `body` in `n` forked children at once; returns their exit codes.
template <typename F>
std::vector<int> in_children(int n, F body) {
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = ::fork();
    // The child must leave here: returning would let it fork further children and run the rest of
    // the test. _exit also skips the exit handlers and stream buffers inherited from the parent.
    // The parent sees just the low 8 bits, so body should return 0 to 255.
    if (pid == 0) ::_exit(body(i));
    pids.push_back(pid);
  }
  std::vector<int> codes;
  // Waiting starts after the last fork, so the children overlap. The codes come back in the order
  // of i, not in the order of finishing.
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives 128 plus its number, so SIGKILL (9) reads as 137 and is not
    // taken for a small return value.
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  return codes;
}

TEST(GrantStore, FileFormatAndReadingRules) {
  TempDir dir;
  const fs::path store = dir.path();
  EXPECT_TRUE(qa::load_grants(store)->empty());
  // The star unwraps the result and the expectation tests what is inside: an absent grant is a
  // successful lookup that finds nothing, not an error.
  EXPECT_FALSE(*qa::find_grant(store, "g"));
  EXPECT_FALSE(*qa::revoke_grant(store, "g"));
  // Neither reading nor a revoke that finds nothing may create the file.
  EXPECT_FALSE(fs::exists(store / "grants.json"));

  // A zero-byte file reads as no grants, but an object without the grants member is an error, so a
  // wrong shape does not pass for an empty store.
  write_file(store / "grants.json", "");
  EXPECT_TRUE(qa::load_grants(store)->empty());
  write_file(store / "grants.json", "{}");
  EXPECT_FALSE(qa::load_grants(store));
  write_file(store / "grants.json", R"({"grants":[{"grant_id":"g","tools":["a:b"],"profile_id":"p"}]})");
  auto missing_sig = qa::load_grants(store);
  ASSERT_FALSE(missing_sig);
  EXPECT_NE(missing_sig.error().text().find("signature_b64"), std::string::npos);
  // A bare array is read as well as the wrapped form. The unknown member x is ignored, a null cap
  // means no cap, and the absent target prefix becomes an empty string.
  write_file(store / "grants.json",
             R"([{"grant_id":"g","tools":["a:b"],"profile_id":"p","signature_b64":"s","count_cap":null,"x":1}])");
  auto bare = qa::load_grants(store);
  ASSERT_TRUE(bare) << bare.error().text();
  ASSERT_EQ(bare->size(), 1u);
  EXPECT_EQ((*bare)[0].scope_target_prefix, "");
  EXPECT_FALSE((*bare)[0].count_cap);

  qa::GrantRecord g = (*bare)[0];
  // Writing back what came from a bare array yields the wrapped form. Unset cap, remaining count
  // and expiry are written as null, while an unset revocation time is left out altogether.
  ASSERT_TRUE(qa::store_grants(store, {g}));
  const std::string text = read_file(store / "grants.json");
  EXPECT_TRUE(text.starts_with("{\n  \"grants\": [\n    {\n      \"grant_id\": \"g\""));
  EXPECT_NE(text.find("\"count_cap\": null"), std::string::npos);
  EXPECT_NE(text.find("\"remaining_count\": null"), std::string::npos);
  EXPECT_NE(text.find("\"expires_at_unix\": null"), std::string::npos);
  EXPECT_EQ(text.find("revoked_at"), std::string::npos);
  EXPECT_EQ(text.find("ceremony"), std::string::npos);
  EXPECT_EQ(quillmere::test::mode_of(store / "grants.json"), 0600u);
}

TEST(GrantStore, ArmListRevokeAndUsability) {
  TempDir dir;
  const fs::path store = dir.path();
  Phone phone;
  // Taken before arming, so by the time the list is read the clock has reached t: g3, expiring at
  // exactly t, is already expired, while g4 has about a minute left.
  const std::int64_t t = approval_grants_now();
  ASSERT_TRUE(qa::arm_grant(store, phone.grant("g1", {"psa:close"}, 3)));
  ASSERT_TRUE(qa::arm_grant(store, phone.grant("g2", {"psa:close"}, 0)));
  ASSERT_TRUE(qa::arm_grant(store, phone.grant("g3", {"psa:close"}, std::nullopt, t)));
  ASSERT_TRUE(qa::arm_grant(store, phone.grant("g4", {"psa:close"}, std::nullopt, t + 60)));
  auto again = qa::arm_grant(store, phone.grant("g1", {"psa:close"}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "grant_id already armed");

  // g2 is left out for its cap of 0 and g3 for its expiry, leaving g1 and g4 in the order they
  // were armed.
  auto listed = qa::list_grants(store, "p1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].grant_id, "g1");
  EXPECT_EQ((*listed)[1].grant_id, "g4");
  EXPECT_TRUE(qa::list_grants(store, "other")->empty());

  ASSERT_TRUE(*qa::revoke_grant(store, "g1"));
  const auto first = (*qa::find_grant(store, "g1"))->revoked_at;
  ASSERT_TRUE(first);
  // Revoking twice succeeds both times but keeps the first time stamp, so a repeat does not move
  // the moment of revocation.
  ASSERT_TRUE(*qa::revoke_grant(store, "g1"));
  EXPECT_EQ((*qa::find_grant(store, "g1"))->revoked_at, first);
  EXPECT_EQ(qa::list_grants_for_test(store)->size(), 1u);
  // A revoked grant stays in the store, and its id stays taken: arming g1 again is refused just as
  // it was while g1 was live.
  EXPECT_FALSE(qa::arm_grant(store, phone.grant("g1", {"psa:close"})));
}

TEST(GrantTools, ResolutionAndTightness) {
  // The last entry has no risk class, which makes the tool unresolvable for a grant although it is
  // listed.
  const auto index = qa::tool_index_of({
      {"psa", "read", std::nullopt, qa::RiskClass::read},
      {"psa", "write", std::string("finance_write"), qa::RiskClass::write},
      {"psa", "upper", std::string("FINANCE_WRITE"), qa::RiskClass::write},
      {"rmm", "wipe", std::nullopt, qa::RiskClass::intense},
      {"rmm", "forbidden", std::nullopt, std::nullopt},
  });
  // Repeated names are accepted. The upper-case label does not make the grant tight, because
  // labels are compared with case; the next line shows the lower-case one does.
  EXPECT_FALSE(qa::resolve_grant_tools({"psa:read", "psa:read", "psa:upper"}, index)->tight);
  EXPECT_TRUE(qa::resolve_grant_tools({"psa:read", "psa:write"}, index)->tight);
  // Here the risk class alone makes the grant tight, as rmm:wipe carries no label. One such tool
  // among several is enough.
  EXPECT_TRUE(qa::resolve_grant_tools({"psa:read", "rmm:wipe"}, index)->tight);
  // Repeats are neither merged nor skipped: 32 copies give 32 tools, and the 33rd below breaks the
  // limit even though just one distinct tool is named.
  EXPECT_EQ(qa::resolve_grant_tools(std::vector<std::string>(32, "psa:read"), index)->tools.size(), 32u);

  auto too_many = qa::resolve_grant_tools(std::vector<std::string>(33, "psa:read"), index);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().class_name(), "grant_too_many_tools");
  EXPECT_EQ(qa::grant_tool_error_message(too_many.error()),
            "A session grant may name at most 32 tools; this one names 33.");
  auto none = qa::resolve_grant_tools({}, index);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().class_name(), "grant_no_tools");
  auto forbidden = qa::resolve_grant_tools({"psa:read", "rmm:forbidden"}, index);
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().class_name(), "grant_unresolved_tool");
  EXPECT_TRUE(forbidden.error().text().starts_with("Session grant names tool \"rmm:forbidden\", which"));
  // The name is quoted and escaped in the message, so a quote or backslash inside it cannot be
  // mistaken for the end of the name.
  EXPECT_NE(qa::resolve_grant_tools({"a\"b\\"}, index).error().text().find("\"a\\\"b\\\\\""), std::string::npos);

  EXPECT_TRUE(qa::grant_labels::is_excluded("edr_policy"));
  EXPECT_FALSE(qa::grant_labels::is_excluded("EDR_POLICY"));
}

TEST(GrantTools, IndexOfTheInstalledPlugins) {
  TempDir dir;
  quillmere::test::PackageSpec spec;
  spec.tools = R"([{"name":"ping","risk_class":"READ","test_status":"passed"},)"
               R"({"name":"pay","risk_class":"WRITE","risk_label":"finance_write","test_status":"passed"},)"
               R"({"name":"nuke","risk_class":"FORBIDDEN","test_status":"passed"}])";
  quillmere::test::write_package(dir / "pkg", spec);
  auto installed = quillmere::host::plugins::store::install_from_dir(
      dir / "store", dir / "pkg", quillmere::host::artifact_key::trusted_artifact_keys(), {});
  ASSERT_TRUE(installed) << installed.error().text();
  // The index is given the directory above the store, not the store itself. Of the three tools two
  // remain: the FORBIDDEN one gets no entry, so naming it below fails as unresolved.
  const auto index = qa::installed_tool_index(dir.path());
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at("acme:pay").risk_label, "finance_write");
  EXPECT_TRUE(qa::resolve_grant_tools({"acme:pay"}, index)->tight);
  EXPECT_EQ(qa::resolve_grant_tools({"acme:nuke"}, index).error().kind, qa::GrantToolError::Kind::Unresolved);
}

TEST(GrantHistory, AppendAndStopAtDamage) {
  TempDir dir;
  EXPECT_TRUE(qa::load_grant_history(dir.path()).empty());
  const qa::GrantAutoApproval e{"psa", "close", "T-1", "g", "p1", std::string(32, 'a'), std::string(64, 'b'),
                                "psa:close", "2026-01-31T08:05:09.000Z"};
  ASSERT_TRUE(qa::append_grant_history(dir.path(), e));
  ASSERT_TRUE(qa::append_grant_history(dir.path(), e));
  const fs::path file = dir / "mobile_app" / "grant-history.jsonl";
  EXPECT_EQ(quillmere::test::mode_of(file), 0600u);
  EXPECT_TRUE(read_file(file).starts_with(R"({"plugin":"psa","action":"close","target":"T-1","grant_id":"g")"));
  // Builds two good lines, a damaged one, then the two good lines again. Both reads finish before
  // the write starts, so the old content is complete in each copy.
  write_file(file, read_file(file) + "{\"plugin\":1}\n" + read_file(file));
  const auto history = qa::load_grant_history(dir.path());
  // Two, not four: reading ends at the damaged line and keeps what came before it, so good entries
  // after the damage are not returned.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0], e);
}

TEST(GrantSig, PayloadTextAndVerification) {
  qa::GrantRecord g;
  g.grant_id = "g";
  // Deliberately out of alphabetical order: the payload sorts its member names but must keep the
  // tools as the grant lists them.
  g.tools = {"b:x", "a:y"};
  g.profile_id = "p";
  g.created_at = "2026\"";
  g.scope_target_prefix = "/";
  g.expires_at_unix = -5;
  // The signature covers these exact bytes, so member order, escaping and spacing are part of the
  // contract with the signer. The cap appears as max_calls, the profile appears both at the top
  // and within the scope, and unset values are null, not omitted.
  EXPECT_EQ(qa::grant_sig::grant_signing_payload(g),
            R"({"created_at":"2026\"","device_id":"","expires_at":-5,"grant_id":"g","host_instance":"",)"
            R"("max_calls":null,"profile_id":"p","scope":{"plugin":"","profile_id":"p","target_prefix":"/"},)"
            R"("tools":["b:x","a:y"]})");
  g.expires_at_unix.reset();
  EXPECT_NE(qa::grant_sig::grant_signing_payload(g).find(R"("expires_at":null)"), std::string::npos);

  Phone phone;
  auto grant = phone.grant("g1", {"psa:close"});
  // The signing key stands second, so a check that looked just at the first key would fail here.
  const std::vector<qa::DeviceKey> keys{{"other", Phone("x").spki_b64()}, {"dev-1", phone.spki_b64()}};
  EXPECT_TRUE(qa::grant_sig::verify_grant(keys, grant, grant.signature_b64));
  EXPECT_FALSE(qa::grant_sig::verify_grant(keys, grant, ""));
  auto changed = grant;
  // The cap is part of the signed text, so changing it after signing must make the old signature
  // useless.
  changed.count_cap = 11;
  EXPECT_FALSE(qa::grant_sig::verify_grant(keys, changed, grant.signature_b64));
}

TEST(GrantSig, OpensslSignedGrantVerifiesOnlyInTheFixedOrder) {
  TempDir dir;
  Phone phone;
  auto grant = phone.grant("g-openssl", {"psa:close"});
  write_file(dir / "key.pem", phone.private_key_pem());
  const std::string payload = qa::grant_sig::grant_signing_payload(grant);
  write_file(dir / "payload", payload);
  // A reordered payload with the same members.
  boost::json::object reordered = boost::json::parse(payload).as_object();
  // Moves tools from last place to first and keeps the other members in their order. The JSON
  // value is the same, the bytes are not.
  std::string swapped = "{\"tools\":" + boost::json::serialize(reordered["tools"]);
  for (auto& kv : reordered)
    if (kv.key() != "tools") swapped += ",\"" + std::string(kv.key()) + "\":" + boost::json::serialize(kv.value());
  swapped += "}";
  write_file(dir / "reordered", swapped);

  // Signs a file with the openssl command, independently of the test phone's own signing, and
  // returns the signature in the base64url form that a grant carries.
  const auto sign = [&](const char* input) {
    const std::string cmd = "openssl dgst -sha256 -sign '" + (dir / "key.pem").string() + "' -out '" +
                            (dir / "sig.der").string() + "' '" + (dir / input).string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    // Starts at 2 to skip the sequence's tag and its length. One length byte suffices, as two
    // integers of at most 2 + 33 bytes make 70, below the 128 where a longer length form begins.
    const std::string der = read_file(dir / "sig.der");
    // DER SEQUENCE { INTEGER r, INTEGER s } to fixed-width r||s.
    std::size_t at = 2;
    std::string rs;
    for (int i = 0; i < 2; ++i) {
      const std::size_t len = static_cast<unsigned char>(der[at + 1]);
      std::string v = der.substr(at + 2, len);
      while (v.size() > 32) v.erase(0, 1);
      // DER integers vary in length: one with its top bit set gets a leading zero byte, making 33,
      // and a small one may have 31 or fewer. The extra byte is cut and short values are padded on
      // the left, so r and s take 32 bytes each.
      rs += std::string(32 - v.size(), '\0') + v;
      // Steps over tag, length and value to the next integer: with a 33-byte r, at goes from 2 to
      // 37.
      at += 2 + len;
    }
    return qa::mobile_store::base64url_encode(rs);
  };
  const std::vector<qa::DeviceKey> keys{{"dev-1", phone.spki_b64()}};
  EXPECT_TRUE(qa::grant_sig::verify_grant(keys, grant, sign("payload")));
  EXPECT_FALSE(qa::grant_sig::verify_grant(keys, grant, sign("reordered")));
}

TEST(GrantUse, MatchingRules) {
  TempDir dir;
  const fs::path store = dir.path();
  Phone phone;
  // Order matters here: star and tkt both cover psa:close, and star is armed first with a single
  // use.
  ASSERT_TRUE(qa::arm_grant(store, phone.grant("star", {"psa:close"}, 1, std::nullopt, "*")));
  ASSERT_TRUE(qa::arm_grant(store, phone.grant("tkt", {"psa:close", "psa:reopen"}, 5, std::nullopt, "TKT-")));
  ASSERT_TRUE(qa::arm_grant(store, phone.grant("empty", {"psa:note"}, 5, std::nullopt, "")));
  const auto match = [&](std::string_view plugin, std::string_view action, std::string_view target,
                         std::string_view profile = "p1") -> std::string {
    // Both layers are tested, so an error and no match both give a dash.
    auto m = qa::match_session_grant(store, plugin, action, target, profile);
    return m && *m ? (*m)->grant_id : std::string("-");
  };
  // The star prefix covers every target, even an empty one. Other prefixes compare with case and
  // must be present in full, so TKT is too short for TKT-. An empty prefix matches nothing, which
  // is why psa:note finds no grant.
  EXPECT_EQ(match("psa", "close", ""), "star");
  EXPECT_EQ(match("psa", "reopen", "TKT-1042"), "tkt");
  EXPECT_EQ(match("psa", "reopen", "tkt-1042"), "-");
  EXPECT_EQ(match("psa", "reopen", "TKT"), "-");
  EXPECT_EQ(match("psa", "note", "anything"), "-");
  EXPECT_EQ(match("other", "close", ""), "-");
  EXPECT_EQ(match("psa", "close", "", "p2"), "-");
  // The first grant is used until it is exhausted, then the later one.
  ASSERT_TRUE(*qa::grant_clock_floor(store, "star", {}, accept_all()));
  // The one successful use took the count from 1 to 0, so the next match passes over star and
  // lands on tkt.
  EXPECT_EQ((*qa::find_grant(store, "star"))->remaining_count, 0u);
  EXPECT_EQ(match("psa", "close", "TKT-1"), "tkt");

  // A boolean is no usable target, so the search goes on to ticket_id, which is taken before
  // device_id.
  boost::json::value args = boost::json::parse(R"({"target":true,"ticket_id":"T-1","device_id":42})");
  EXPECT_EQ(qa::grant_target(args), "T-1");
  EXPECT_EQ(qa::grant_target(boost::json::parse(R"({"device_id":42})")), "42");
  // A number is its value: every spelling the plugin is sent as 42 is the one target.
  for (const char* n : {"42.0", "4.2e1", "420e-1"})
    EXPECT_EQ(qa::grant_target(boost::json::parse(std::string(R"({"device_id":)") + n + "}")), "42") << n;
  EXPECT_EQ(qa::grant_target(boost::json::parse(R"({"device_id":4.25})")), "4.25");
  // Arguments that are not an object have no target and give an empty string.
  EXPECT_EQ(qa::grant_target(boost::json::parse(R"([1])")), "");
}

TEST(GrantUse, ClockFloor) {
  TempDir dir;
  const fs::path store = dir.path();
  Phone phone;
  ASSERT_TRUE(qa::arm_grant(store, phone.grant("g", {"psa:close"}, std::nullopt)));
  const fs::path floor = store / "grant-clock-floor";
  // The time is passed in to each call below, so the limits are tested to the second without
  // depending on the machine's clock.
  const std::int64_t F = 2'000'000'000;
  write_file(floor, std::to_string(F));
  // A clock up to 300 seconds behind the floor is tolerated, and one second more is refused. In
  // neither case does the floor move back, or small steps could walk it down.
  EXPECT_TRUE(*qa::grant_clock_floor_at(store, "g", {}, accept_all(), F - 300));
  EXPECT_EQ(read_file(floor), std::to_string(F));
  EXPECT_FALSE(*qa::grant_clock_floor_at(store, "g", {}, accept_all(), F - 301));
  EXPECT_EQ(read_file(floor), std::to_string(F));
  EXPECT_TRUE(*qa::grant_clock_floor_at(store, "g", {}, accept_all(), F + 5));
  EXPECT_EQ(read_file(floor), std::to_string(F + 5));
  // Unreadable floor text counts as no floor: the use is allowed and the file is rewritten with
  // the current time.
  write_file(floor, "abc");
  EXPECT_TRUE(*qa::grant_clock_floor_at(store, "g", {}, accept_all(), F));
  EXPECT_EQ(read_file(floor), std::to_string(F));
  EXPECT_FALSE((*qa::find_grant(store, "g"))->remaining_count);  // never counted
  // A refusing check and a creation time far in the future refuse the use.
  EXPECT_FALSE(*qa::grant_clock_floor_at(store, "g", {}, [](auto&, auto&) { return false; }, F));
  auto future = phone.grant("future", {"psa:close"});
  // F falls in 2033, so this creation time lies decades ahead of the clock in use.
  future.created_at = "2099-01-01T00:00:00.000Z";
  ASSERT_TRUE(qa::arm_grant(store, future));
  EXPECT_FALSE(*qa::grant_clock_floor_at(store, "future", {}, accept_all(), F));
  // An unknown id is an ordinary refusal, not an error, so unwrapping the result is valid.
  EXPECT_FALSE(*qa::grant_clock_floor_at(store, "missing", {}, accept_all(), F));
}

TEST(GrantRaces, ConsumesAcrossProcessesSpendEachCallOnce) {
  TempDir dir;
  const fs::path store = dir.path();
  Phone phone;
  ASSERT_TRUE(qa::arm_grant(store, phone.grant("g", {"psa:close"}, 10)));
  const auto codes = in_children(2, [&](int) {
    int approved = 0;
    for (int i = 0; i < 20; ++i) {
      // The children make 40 attempts at 10 calls. Had checking and decrementing not been one step
      // across processes, both could spend the same call and the sum would exceed 10.
      auto r = qa::grant_clock_floor(store, "g", {}, accept_all());
      if (r && *r) {
        ++approved;
        (void)qa::append_grant_history(dir.path(), {"psa", "close", "", "g", "p1", "n", "h", "psa:close", "t"});
      }
    }
    // At most 20, so it fits in an exit code.
    return approved;
  });
  EXPECT_EQ(codes[0] + codes[1], 10);
  // One line per approval: appends from two processes must neither overwrite nor split each other,
  // since reading would stop at a broken line.
  EXPECT_EQ(qa::load_grant_history(dir.path()).size(), 10u);
  EXPECT_EQ((*qa::find_grant(store, "g"))->remaining_count, 0u);
}

TEST(GrantRaces, RevokeStaysRevokedAndArmsAreKept) {
  TempDir dir;
  const fs::path store = dir.path();
  Phone phone;
  // Two consumers with 40 tries each spend at most 80 of 1000, so the cap cannot run out and hide
  // a use after revocation.
  ASSERT_TRUE(qa::arm_grant(store, phone.grant("g", {"psa:close"}, 1000)));
  // Child 0 revokes midway; the others consume. Each consumer reports whether it
  // succeeded after seeing the grant revoked.
  const auto codes = in_children(3, [&](int who) {
    if (who == 0) {
      ::usleep(20000);
      auto r = qa::revoke_grant(store, "g");
      return r && *r ? 0 : 1;
    }
    for (int i = 0; i < 40; ++i) {
      // The lookup must come before the use. A revocation landing between the two is no failure;
      // success counts against the store just when the grant was already seen revoked.
      auto before = qa::find_grant(store, "g");
      const bool revoked_before = before && *before && (*before)->revoked_at;
      auto r = qa::grant_clock_floor(store, "g", {}, accept_all());
      if (revoked_before && r && *r) return 2;
    }
    return 0;
  });
  // A 1 would mean that the revoke failed, a 2 that a revoked grant was used.
  EXPECT_EQ(codes, (std::vector<int>{0, 0, 0}));
  EXPECT_TRUE((*qa::find_grant(store, "g"))->revoked_at);
  EXPECT_FALSE(*qa::grant_clock_floor(store, "g", {}, accept_all()));

  const auto arms = in_children(2, [&](int who) {
    for (int i = 0; i < 10; ++i) {
      std::string id = "a";
      // Keeps the ids of the two children apart: a0 to a9 and a100 to a109. A shared id would be
      // refused as already armed.
      id += std::to_string(who * 100 + i);
      if (!qa::arm_grant(store, phone.grant(id, {"psa:x"}))) return 1;
    }
    return 0;
  });
  EXPECT_EQ(arms, (std::vector<int>{0, 0}));
  // The 20 new grants plus the revoked g. A lower number would mean that one child wrote back a
  // list read before the other's grant was added.
  EXPECT_EQ(qa::load_grants(store)->size(), 21u);
}

TEST(GrantRaces, KilledConsumeLeavesALoadableFile) {
  TempDir dir;
  const fs::path store = dir.path();
  Phone phone;
  // No cap, so the child can go on consuming until it is killed.
  ASSERT_TRUE(qa::arm_grant(store, phone.grant("g", {"psa:close"}, std::nullopt)));
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Loops until the signal arrives, so the kill may land at any point of a use, including while
    // the file is being replaced.
    for (;;) (void)qa::grant_clock_floor(store, "g", {}, accept_all());
  }
  ::usleep(100000);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Read after the child has been reaped, so nothing else is writing. The grant must still be
  // there whole, whichever step was cut short.
  auto grants = qa::load_grants(store);
  ASSERT_TRUE(grants) << grants.error().text();
  EXPECT_EQ(grants->size(), 1u);
  EXPECT_TRUE(*qa::grant_clock_floor(store, "g", {}, accept_all()));  // the lock died with its holder
}

}  // namespace

// `approval override` and `approval actions` against a signed plugin store
// with READ, WRITE, INTENSE and FORBIDDEN tools.
#include "host/artifact_key.hpp"
#include "host/profile/profile.hpp"
#include "host/plugins/store/store.hpp"
#include "tests/host/approval/cli/approval_cli_fixture.hpp"
#include "tests/support/plugin_package.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace qh = quillmere::host;

// Installs one package, psa, whose five tools cover all four risk classes. The blank and absent
// descriptions and the leading underscore of `_zeta` matter to the catalogue case.
class ApprovalOverride : public quillmere::test::ApprovalCliTest {
 protected:
  void SetUp() override {
    ApprovalCliTest::SetUp();
    quillmere::test::PackageSpec spec;
    spec.id = "psa";
    spec.tools = R"([{"name":"read","risk_class":"READ","description":"  Read one ticket ","test_status":"passed"},)"
                 R"({"name":"reply","risk_class":"WRITE","description":"   ","test_status":"passed"},)"
                 R"({"name":"wipe","risk_class":"INTENSE","description":"Wipe","test_status":"passed"},)"
                 R"({"name":"_zeta","risk_class":"READ","test_status":"passed"},)"
                 R"({"name":"nuke","risk_class":"FORBIDDEN","test_status":"passed"}])";
    quillmere::test::write_package(pkg_.path() / "psa", spec);
    // The package is built in a separate temporary directory and then installed into the store
    // under the config directory. A failed install ends the setup at once, as the cases need the
    // tools' risk classes.
    auto installed = qh::plugins::store::install_from_dir(config_dir() / "store", pkg_.path() / "psa",
                                                 qh::artifact_key::trusted_artifact_keys(), {});
    ASSERT_TRUE(installed) << installed.error().text();
  }
  quillmere::test::TempDir pkg_;
};

// Each refusal must leave the policy text unchanged. The first case also fixes an order: its key
// has no colon, but the absent policy is reported before the key is judged.
TEST_F(ApprovalOverride, RefusalsBeforeAnyWrite) {
  struct Case {
    std::optional<std::string> policy;
    std::vector<std::string> words;
    int status;
    std::string error;
  };
  // Status 2 goes with `invalid_key` alone; the other refusals give 1. A key needs text on both
  // sides of its colon. Freeing psa:reply is a loosening: without `--confirm` it is refused
  // outright, and with it the confirmation itself is refused, as this test sets no approving
  // scenario.
  const std::vector<Case> cases = {
      {std::nullopt, {"override", "set", "bad", "--gated", "true", "--json"}, 1, "not_configured"},
      {"state = \"off\"\n", {"override", "clear", "psa:read", "--json"}, 1, "approval_off"},
      {"provider = \"cli_confirm\"\n", {"override", "set", "psa:read", "--gated", "true", "--json"}, 1,
       "policy_unparseable"},
      {"mode = \"strict\"\n", {"override", "set", "x", "--gated", "true", "--json"}, 2, "invalid_key"},
      {"mode = \"strict\"\n", {"override", "set", ":x", "--gated", "true", "--json"}, 2, "invalid_key"},
      {"mode = \"strict\"\n", {"override", "clear", "x:", "--json"}, 2, "invalid_key"},
      {"mode = \"strict\"\n", {"override", "set", "", "--gated", "true", "--json"}, 2, "invalid_key"},
      {"mode = \"strict\"\n", {"override", "set", "psa:nuke", "--gated", "true", "--json"}, 1, "forbidden_action"},
      {"mode = \"strict\"\n", {"override", "set", "psa:reply", "--gated", "false", "--json"}, 1,
       "loosen_needs_confirm"},
      {"mode = \"strict\"\n", {"override", "set", "psa:reply", "--gated", "false", "--confirm", "--json"}, 1,
       "confirm_refused"},
  };
  for (const auto& c : cases) {
    // Removing the file first keeps one case's policy out of the next and makes `nullopt` mean
    // that there is no policy at all.
    fs::remove(policy_file());
    if (c.policy) write_policy(*c.policy);
    auto r = approval(c.words);
    EXPECT_EQ(r.status, c.status) << c.error;
    EXPECT_EQ(r.out, "");
    const auto e = r.err_json().as_object();
    EXPECT_EQ(e.at("error"), json::value(c.error));
    EXPECT_EQ(e.at("status"), json::value("error"));
    // A lookup by name cannot show key order, so the raw text is checked as well: `error` has to
    // come first. The compared opening is 10 characters long.
    EXPECT_EQ(r.err.substr(0, 10), "{\"error\":\"");
    if (c.policy) {
      EXPECT_EQ(policy_text(), *c.policy);
    }
  }
  write_policy("mode = \"strict\"\n");
  // Without `--json` the refusal is a sentence, and the quote inside the key is escaped so that
  // the quoted key stays readable.
  auto text = approval({"override", "set", "a\"b", "--gated", "true"});
  EXPECT_EQ(text.err, "Invalid override key \"a\\\"b\". Use \"<plugin>:<action>\", e.g. \"psa:psa_ticket_reply\".\n");
  // Clearing a FORBIDDEN key is not refused (there is nothing to clear).
  EXPECT_EQ(approval({"override", "clear", "psa:nuke"}).out, "No override for psa:nuke — nothing to clear.\n");
}

// Builds one policy file step by step: rows set by command, then rows written by hand, then the
// listing and the clearing of what has gathered. Later counts depend on the earlier steps.
TEST_F(ApprovalOverride, InstallRowsAndTheirList) {
  write_policy("# keep me\nmode = \"strict\"\n");
  auto tight = approval({"override", "set", "psa:read", "--gated", "true", "--json"}).json();
  EXPECT_EQ(tight.at("change_class"), json::value("tighten"));
  // Null means that no row existed before, which is different from a row that said false.
  EXPECT_EQ(tight.at("old_gated"), json::value(nullptr));
  auto again = approval({"override", "set", "psa:read", "--gated", "true", "--json"}).json();
  EXPECT_EQ(again.at("no_change"), json::value(true));
  EXPECT_EQ(journal().size(), 2u);  // a repeated set is still journaled
  EXPECT_EQ(journal()[0].at("kind"), json::value("gating_override"));

  // Loosening takes an approved confirmation on top of the `--confirm` flag. With this scenario
  // the request refused in the previous test goes through.
  scenario("approve");
  auto loose = approval({"override", "set", "psa:reply", "--gated", "false", "--confirm"});
  ASSERT_EQ(loose.status, 0) << loose.err;
  EXPECT_EQ(loose.out, "Override for psa:reply → free (auto-approved).\n");
  // The warning goes to stderr, so stdout holds just the result line.
  EXPECT_NE(loose.err.find("Warning: this LOOSENED gating for psa:reply"), std::string::npos);
  EXPECT_NE(policy_text().find("ceremony = \"os_biometric\""), std::string::npos);
  // The hand-written comment must survive a `set`: the command has to edit the policy text, not
  // write it afresh from parsed values.
  EXPECT_NE(policy_text().find("# keep me"), std::string::npos);
  EXPECT_EQ(journal().back().at("ceremony"), json::value("os_biometric"));

  // A hand-written malformed row and one for a tool that is not installed.
  write_policy(policy_text() + "[actions.\"psa:wipe\"]\ngated = 3\n[actions.\"other:x\"]\ngated = true\n");
  // The four rows are psa:read and psa:reply from the commands and psa:wipe and other:x from the
  // text above. The malformed row counts in both totals.
  auto list = approval({"override", "list", "--json"}).json().as_object();
  EXPECT_EQ(list.at("override_count").to_number<int>(), 4);
  EXPECT_EQ(list.at("malformed_count").to_number<int>(), 1);
  std::map<std::string, std::tuple<json::value, json::value, json::value>> rows;
  for (const auto& v : list.at("overrides").as_array())
    rows[std::string(v.at("key").as_string())] = {v.at("effective_gated"), v.at("source"), v.at("risk_class")};
  EXPECT_EQ(rows["psa:read"], std::make_tuple(json::value(true), json::value("tightened"), json::value("READ")));
  EXPECT_EQ(rows["psa:reply"], std::make_tuple(json::value(false), json::value("loosened"), json::value("WRITE")));
  // `gated = 3` is not a boolean, so the row cannot act as an override. The tool falls back to its
  // default, which is gated, and the text form marks the row as corrupt.
  EXPECT_EQ(rows["psa:wipe"], std::make_tuple(json::value(true), json::value("default"), json::value("INTENSE")));
  // The row for other:x is well formed, but with no such tool installed there is no risk class,
  // and so neither an effective value nor a source.
  EXPECT_EQ(rows["other:x"], std::make_tuple(json::value(nullptr), json::value(nullptr), json::value(nullptr)));
  auto text = approval({"override", "list"});
  EXPECT_NE(text.out.find("  psa:wipe  gated (default)  [CORRUPT→gated]\n"), std::string::npos) << text.out;
  EXPECT_NE(text.err.find("Warning: 1 override row(s) are corrupt"), std::string::npos);

  // Clearing a tightening row loosens; clearing a loosening row tightens.
  EXPECT_EQ(approval({"override", "clear", "psa:read"}).status, 1);
  // The clear of psa:read just above stops with status 1 because it would loosen and carries no
  // `--confirm`. This one makes psa:reply stricter and needs none; its null `new_gated` means that
  // no row is left.
  auto cleared = approval({"override", "clear", "psa:reply", "--json"}).json();
  EXPECT_EQ(cleared.at("change_class"), json::value("tighten"));
  EXPECT_EQ(cleared.at("new_gated"), json::value(nullptr));
}

// An overlay holds one profile's own rows over the install policy. The steps show that an overlay
// row wins while it exists and that clearing it uncovers the install row.
TEST_F(ApprovalOverride, OverlayRows) {
  write_policy("mode = \"write_and_intense\"\n[actions.\"psa:read\"]\ngated = true\n");
  {
    // The profile has to exist before an overlay can be set for it, as the ghost case at the end
    // shows. The block closes the store before the commands run.
    auto store = qh::profile::ProfileStore::open(config_dir(), false);
    qh::profile::Profile p;
    ASSERT_TRUE(store->save("p1", p));
  }
  auto set = approval({"override", "set", "psa:wipe", "--gated", "true", "--profile", "p1", "--json"}).json();
  EXPECT_EQ(set.at("scope"), json::value("profile"));
  EXPECT_EQ(set.at("change_class"), json::value("tighten"));  // a new gated row
  auto same = approval({"override", "set", "psa:wipe", "--gated", "true", "--profile", "p1"});
  EXPECT_EQ(same.out, "Overlay row psa:wipe for p1 already set: nothing to do.\n");
  // Overlay false over an install true: the merged view shows the overlay row.
  auto loose = approval({"override", "set", "psa:read", "--gated", "false", "--profile", "p1"});
  EXPECT_EQ(loose.status, 1);  // a loosening without --confirm
  // The refused command stored no loosening row, so the overlay is written directly to reach a
  // state that would otherwise need confirmation.
  write_overlay("p1", "schema_version = 1\nprofile_id = \"p1\"\n[actions.\"psa:read\"]\ngated = false\n");
  auto merged = approval({"override", "list", "--profile", "p1", "--json"}).json();
  EXPECT_EQ(merged.at("overrides").at(0).at("provenance"), json::value("overlay"));
  EXPECT_EQ(merged.at("overrides").at(0).at("effective_gated"), json::value(false));
  // Removing that overlay row brings the install row back: a tightening.
  auto removed = approval({"override", "clear", "psa:read", "--profile", "p1", "--json"}).json();
  EXPECT_EQ(removed.at("change_class"), json::value("tighten"));
  EXPECT_EQ(removed.at("old_gated"), json::value(false));
  // An unknown profile gives status 2, whereas the unconfirmed loosening above gives 1.
  EXPECT_EQ(approval({"override", "set", "psa:read", "--gated", "true", "--profile", "ghost"}).status, 2);
}

// Lists the same tools under no policy, under `intense_only` with rows, and with approval off, to
// show how mode, risk class and rows combine into the effective value.
TEST_F(ApprovalOverride, ActionsCatalogue) {
  auto none = approval({"actions", "--json"}).json().as_object();
  EXPECT_EQ(none.at("count").to_number<int>(), 4);  // FORBIDDEN never listed
  std::vector<std::string> order;
  for (const auto& a : none.at("actions").as_array()) order.emplace_back(a.at("action").as_string());
  // Actions are sorted by byte value and not kept in package order: an underscore (0x5F) comes
  // before the lower-case letters, so `_zeta` moves from fourth place to first.
  EXPECT_EQ(order, (std::vector<std::string>{"_zeta", "read", "reply", "wipe"}));
  const auto& read = none.at("actions").at(1).as_object();
  EXPECT_EQ(read.at("description"), json::value("  Read one ticket "));
  // The description of reply is nothing but blanks and is reported as null, while that of read
  // keeps its outer blanks. Trimming decides only whether there is a description, not what is
  // shown.
  EXPECT_EQ(none.at("actions").at(2).at("description"), json::value(nullptr));
  EXPECT_EQ(read.at("effective"), json::parse(R"({"gated":false,"source":"global"})"));

  write_policy("mode = \"intense_only\"\n[actions.\"psa:reply\"]\nwindow_eligible = true\n"
               "[actions.\"psa:read\"]\ngated = true\n[actions.\"psa:nuke\"]\ngated = false\n");
  auto gated = approval({"actions", "--json"}).json();
  const auto& acts = gated.at("actions").as_array();
  EXPECT_EQ(acts.at(1).at("effective"), json::parse(R"({"gated":true,"source":"override"})"));
  EXPECT_EQ(acts.at(2).at("effective"), json::parse(R"({"gated":false,"source":"global"})"));
  // The row for psa:reply sets `window_eligible` but no `gated` value, so it is no gating
  // override: the field is null and the source stays global.
  EXPECT_EQ(acts.at(2).at("override"), json::value(nullptr));
  EXPECT_EQ(acts.at(3).at("default_gated"), json::value(true));
  // There are still four actions: the policy's row for psa:nuke does not bring a FORBIDDEN tool
  // into the list. Under this mode WRITE is free and INTENSE is gated.
  auto text = approval({"actions"});
  EXPECT_EQ(text.out,
            "Actions (4):\n  psa:_zeta  READ  free (global)\n  psa:read  READ  gated (override)\n"
            "  psa:reply  WRITE  free (global)\n  psa:wipe  INTENSE  gated (global)\n");

  write_policy("state = \"off\"\n[actions.\"psa:read\"]\ngated = true\n");
  // With the state off, rows no longer count: psa:read has `gated = true` but comes out free, with
  // the global setting as its source.
  auto off = approval({"actions", "--json"}).json();
  EXPECT_EQ(off.at("actions").at(1).at("effective"), json::parse(R"({"gated":false,"source":"global"})"));
}

}  // namespace

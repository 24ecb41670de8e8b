// The doctor's gateway multi-user map: identities read from the store, the
// counts and verdict over them, and the section's text and JSON line.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sstream>

#include "host/command_hint.hpp"
#include "host/doctor/doctor_runtime.hpp"
#include "host/identity/identity.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace dr = quillmere::host::doctor::doctor_runtime;
using quillmere::test::mode_of;
using quillmere::test::TempDir;
using quillmere::test::write_file;
using DoctorGatewayKind = dr::GatewayMapVerdict::Kind;

// Test routes share one issuer, so whether two bindings collide depends on the subject alone.
constexpr const char* kIdp = "https://idp.example";

// Builds a route by hand, without a store. Subjects are appended as given, so passing {"s1", "s1"}
// really yields two identical pairs, which the duplicate case relies on.
dr::IdentityRoute route(std::string id, bool active, std::vector<std::string> subs,
                        std::optional<std::string> pin = std::nullopt) {
  // Aggregate initialisation, so the order matters: id, OIDC pairs (empty until the loop below),
  // pin, active flag.
  dr::IdentityRoute r{std::move(id), {}, std::move(pin), active};
  for (auto& s : subs) r.oidc_pairs.emplace_back(kIdp, std::move(s));
  return r;
}

// ---- the map ---------------------------------------------------------------------------------------

TEST(DoctorGatewayMap, ComputeTable) {
  struct Case {
    std::string what;
    std::vector<dr::IdentityRoute> routes;
    DoctorGatewayKind kind;
    // There is no column for disabled identities, because the loop derives it from total minus
    // active.
    std::uint64_t total, active, with_oidc, ready, ambiguous;
    std::vector<std::string> missing, shared;
  };
  // An identity is ready when it is active, has a subject and has a pin; without the pin it is
  // listed as missing. Disabled identities still count for OIDC totals and ambiguity, but not for
  // shared pins. An active identity without OIDC is not missing a pin, yet its pin can collide
  // with another's. Having no OIDC at all outranks a shared pin in the verdict. In the last row a
  // to d are ready (4), s1 and s2 are ambiguous (2), e lacks a pin, and p and q are shared.
  const std::vector<Case> cases = {
      {"no identities", {}, DoctorGatewayKind::no_identities, 0, 0, 0, 0, 0, {}, {}},
      {"no OIDC, two active identities sharing a pin",
       {route("a", true, {}, "p"), route("b", true, {}, "p"), route("c", false, {})},
       DoctorGatewayKind::no_oidc_bindings, 3, 2, 0, 0, 0, {}, {"p"}},
      {"a disabled and an active identity bound to one subject",
       {route("a", true, {"s1"}, "pa"), route("b", false, {"s1"})},
       DoctorGatewayKind::misconfigured, 2, 1, 2, 1, 1, {}, {}},
      {"one identity binding one subject twice", {route("a", true, {"s1", "s1"}, "pa")}, DoctorGatewayKind::misconfigured, 1, 1, 1,
       1, 1, {}, {}},
      {"two disabled identities pinned alike",
       {route("a", false, {"s1"}, "p"), route("b", false, {"s2"}, "p"), route("c", true, {"s3"}, "pc")},
       DoctorGatewayKind::ready, 3, 1, 3, 1, 0, {}, {}},
      {"every active OIDC identity pinned",
       {route("a", true, {"s1", "s2"}, "pa"), route("b", true, {"s3"}, "pb"), route("c", true, {}),
        route("d", false, {"s4"})},
       DoctorGatewayKind::ready, 4, 3, 3, 2, 0, {}, {}},
      {"pins missing, listed in byte order",
       {route("zed", true, {"s1"}), route("amy", true, {"s2"}), route("bob", true, {"s3"}, "pb"),
        route("off", false, {"s4"})},
       DoctorGatewayKind::partial, 4, 3, 4, 1, 0, {"amy", "zed"}, {}},
      {"a pin shared with an active identity without OIDC",
       {route("a", true, {"s1"}, "p"), route("b", true, {}, "p")},
       DoctorGatewayKind::misconfigured, 2, 2, 1, 1, 0, {}, {"p"}},
      {"all three problems",
       {route("a", true, {"s1"}, "p"), route("b", true, {"s1"}, "p"), route("c", true, {"s2"}, "q"),
        route("d", true, {"s2"}, "q"), route("e", true, {"s3"})},
       DoctorGatewayKind::misconfigured, 5, 5, 5, 4, 2, {"e"}, {"p", "q"}},
  };
  // Failures carry the row's description, and the checks are non-fatal, so one run shows each
  // wrong field of each row.
  for (const auto& k : cases) {
    const auto r = dr::compute_gateway_map(k.routes);
    EXPECT_EQ(r.verdict.kind, k.kind) << k.what;
    EXPECT_EQ(r.identities_total, k.total) << k.what;
    EXPECT_EQ(r.identities_active, k.active) << k.what;
    EXPECT_EQ(r.identities_disabled, k.total - k.active) << k.what;
    EXPECT_EQ(r.with_oidc, k.with_oidc) << k.what;
    EXPECT_EQ(r.gateway_ready, k.ready) << k.what;
    EXPECT_EQ(r.ambiguous_subjects, k.ambiguous) << k.what;
    // Vectors compare element by element, so this checks order as well as content: zed comes
    // before amy in the input but after it in the report.
    EXPECT_EQ(r.missing_pin, k.missing) << k.what;
    EXPECT_EQ(r.shared_remote_pins, k.shared) << k.what;
  }
}

TEST(DoctorGatewayMap, Messages) {
  // Messages are built from computed reports rather than hand-filled ones, so the counts and names
  // in the text have to agree with compute_gateway_map.
  auto message = [](const std::vector<dr::IdentityRoute>& routes) {
    return dr::gateway_map_message(dr::compute_gateway_map(routes));
  };
  // The command lines name this program by its path.
  const auto named = [](std::string_view text) { return quillmere::host::commands_named(text); };
  EXPECT_EQ(message({}), "no identities; single-connector multi-user not configured (ok for single-operator).");
  EXPECT_EQ(message({route("a", true, {})}),
            named("identities exist but none have OIDC subjects; gateway reverse index is empty. Bind with `quillmere "
            "identity oidc add <id> --iss <issuer-url> --sub <subject>` before cutover"));
  // Compared without `named` because this text holds no command line to rewrite.
  EXPECT_EQ(message({route("a", true, {"s1"}, "pa")}),
            "OK - 1 gateway-ready identity route(s) (active + OIDC + remote_profile_id); no ambiguous subjects or "
            "shared remote pins");
  // The routes arrive as a, c, b, but the message must list "b, c". The count of 2 covers just the
  // unpinned ones, while a is the single ready route.
  EXPECT_EQ(message({route("a", true, {"s1"}, "pa"), route("c", true, {"s3"}), route("b", true, {"s2"})}),
            named("1 gateway-ready route(s), but 2 active identity(ies) have OIDC without remote_profile_id (b, c). Pin with "
            "`quillmere identity set-remote-profile <id> --profile <instance>` before multi-user cutover"));
  // With all three problems present, the clauses come in a fixed order joined by semicolons:
  // ambiguous subjects, shared pins, missing pins. Ready is still 4, since a shared or ambiguous
  // route counts as ready as long as it has a subject and a pin.
  EXPECT_EQ(message({route("a", true, {"s1"}, "p"), route("b", true, {"s1"}, "p"), route("c", true, {"s2"}, "q"),
                     route("d", true, {"s2"}, "q"), route("e", true, {"s3"})}),
            named("GATEWAY MAP MISCONFIGURED (4 ready route(s)). 2 install-wide ambiguous OIDC (iss,sub) pair(s) - gateway "
            "will refuse those subjects; shared remote_profile_id among active identities: p, q (breaks isolation); "
            "missing remote_profile_id on: e. Fix via the identity commands (`quillmere identity --help`) then re-run doctor"));
  // With one problem, the other two clauses are left out altogether rather than printed with a
  // zero. Identity b has no OIDC, so the ready count is 1, but its pin still collides with a's.
  EXPECT_EQ(message({route("a", true, {"s1"}, "p"), route("b", true, {}, "p")}),
            named("GATEWAY MAP MISCONFIGURED (1 ready route(s)). shared remote_profile_id among active identities: p (breaks "
            "isolation). Fix via the identity commands (`quillmere identity --help`) then re-run doctor"));
  // The reason for the failed read is carried into the message word for word, followed by a note
  // that the map was not checked.
  EXPECT_EQ(dr::gateway_map_message(dr::GatewayMapReport::unreadable("could not read /x: Permission denied")),
            "could not check identity gateway map: could not read /x: Permission denied. Reported as unchecked, never "
            "as clean");
}

// ---- output ----------------------------------------------------------------------------------------

std::string doctor_gateway_text_of(const dr::GatewayMapReport& report) {
  std::ostringstream out;
  EXPECT_TRUE(dr::render_gateway_map(report, false, out));
  return out.str();
}

TEST(DoctorGatewayMap, TextLayout) {
  // Four identities, of which b is disabled: s1 is bound by a and b, so one pair is ambiguous even
  // though b is off; a and c share p; e has a subject but no pin. That leaves a and c as the 2
  // ready ones, with 4 having OIDC.
  const auto bad = dr::compute_gateway_map({route("a", true, {"s1"}, "p"), route("b", false, {"s1"}, "q"),
                                            route("c", true, {"s2"}, "p"), route("e", true, {"s3"})});
  EXPECT_EQ(doctor_gateway_text_of(bad),
            "\nGateway multi-user map\n----------------------\n"
            "identities:     4 total / 3 active / 1 disabled\n"
            "with OIDC:      4\n"
            "gateway-ready:  2\n"
            "missing pin:    e\n"
            "ambiguous OIDC: 1 pair(s)\n"
            "shared pins:    p\n"
            "WARNING:   " + dr::gateway_map_message(bad) + "\n");

  // The three counts are printed even at zero, but the missing, ambiguous and shared lines
  // disappear when there is nothing to report.
  EXPECT_EQ(doctor_gateway_text_of(dr::compute_gateway_map({})),
            "\nGateway multi-user map\n----------------------\n"
            "identities:     0 total / 0 active / 0 disabled\n"
            "with OIDC:      0\n"
            "gateway-ready:  0\n"
            "status:    no identities; single-connector multi-user not configured (ok for single-operator).\n");

  struct Case {
    dr::GatewayMapReport report;
    // A fragment that runs across a line break, so it checks the label and also that no other line
    // comes between the two.
    std::string status;
  };
  // The label follows the verdict: "status" where nothing needs fixing, "WARNING" for a missing
  // pin, "UNKNOWN" for a store that could not be read. The first row shows that shared pins are
  // listed even when the verdict is about absent OIDC bindings and the label stays "status".
  for (const auto& k : std::vector<Case>{
           {dr::compute_gateway_map({route("a", true, {}, "p"), route("b", true, {}, "p")}),
            "shared pins:    p\nstatus:    identities exist"},
           {dr::compute_gateway_map({route("a", true, {"s"}, "p")}), "gateway-ready:  1\nstatus:    OK - 1"},
           {dr::compute_gateway_map({route("a", true, {"s"})}), "missing pin:    a\nWARNING:   0 gateway-ready"},
           {dr::GatewayMapReport::unreadable("refused"),
            "gateway-ready:  0\nUNKNOWN:   could not check identity gateway map: refused."}})
    EXPECT_NE(doctor_gateway_text_of(k.report).find(k.status), std::string::npos) << doctor_gateway_text_of(k.report);
}

TEST(DoctorGatewayMap, JsonLine) {
  // Identities a and b share both a subject and a pin, giving one ambiguous subject and one shared
  // pin. z is passed before y so that the sorted missing_pin list differs from the input order.
  const auto report = dr::compute_gateway_map(
      {route("a", true, {"s1"}, "p"), route("b", true, {"s1"}, "p"), route("z", true, {"s2"}), route("y", true, {"s3"})});
  std::ostringstream out;
  ASSERT_TRUE(dr::render_gateway_map(report, true, out));
  const std::string line = out.str();
  // Checks the raw start of the line, because the parsed comparison below ignores key order and
  // spacing.
  EXPECT_EQ(line.rfind("{\"ambiguous_subjects\":1,\"gateway_ready\":2,\"healthy\":false,", 0), 0u) << line;
  // The first newline found must be the last character, so the document takes up exactly one line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // Whole-object equality, so an added or dropped key fails the test as well as a wrong value. The
  // empty worker_exits array has to be present rather than omitted.
  EXPECT_EQ(json::parse(line), (json::object{{"ambiguous_subjects", 1},
                                             {"gateway_ready", 2},
                                             {"healthy", false},
                                             {"identities_active", 4},
                                             {"identities_disabled", 0},
                                             {"identities_total", 4},
                                             {"message", dr::gateway_map_message(report)},
                                             {"missing_pin", json::array{"y", "z"}},
                                             {"section", "gateway_multi_user"},
                                             {"shared_remote_pins", json::array{"p"}},
                                             {"unknown", false},
                                             {"verdict", "misconfigured"},
                                             {"with_oidc", 4},
                                             {"worker_exits", json::array{}}}));

  struct Case {
    dr::GatewayMapReport report;
    // Two separate flags, because an unread store is neither healthy nor known to be
    // misconfigured: it gives healthy false and unknown true.
    bool healthy, unknown;
    std::string verdict;
  };
  // Having no identities, or none with OIDC, counts as healthy, since multi-user use is simply not
  // set up. A missing pin does not.
  for (const auto& k : std::vector<Case>{{dr::compute_gateway_map({}), true, false, "no_identities"},
                                         {dr::compute_gateway_map({route("a", true, {})}), true, false,
                                          "no_oidc_bindings"},
                                         {dr::compute_gateway_map({route("a", true, {"s"}, "p")}), true, false, "ready"},
                                         {dr::compute_gateway_map({route("a", true, {"s"})}), false, false, "partial"},
                                         {dr::GatewayMapReport::unreadable("x"), false, true, "store_unreadable"}}) {
    std::ostringstream o;
    ASSERT_TRUE(dr::render_gateway_map(k.report, true, o));
    // Declared by value so that the object outlives the parsed temporary; a plain reference into
    // that temporary could dangle.
    const auto doc = json::parse(o.str()).as_object();
    EXPECT_EQ(doc.at("healthy"), k.healthy) << o.str();
    EXPECT_EQ(doc.at("unknown"), k.unknown) << o.str();
    EXPECT_EQ(doc.at("verdict"), json::value(k.verdict)) << o.str();
  }

  // A worker that exited at its last start: listed, and the section is not
  // healthy whatever the map's verdict.
  auto exited = dr::compute_gateway_map({route("a", true, {"s"}, "p")});
  // The exit is added after the map is computed, so the verdict stays as it was. The time of 0
  // must come out as the Unix epoch, 1970-01-01T00:00:00Z, in both output forms.
  exited.worker_exits.push_back({"p", 9411, "status 2", "HTTP/SSE transport is disabled.", 0, "/cfg/worker-p.log"});
  std::ostringstream o;
  ASSERT_TRUE(dr::render_gateway_map(exited, true, o));
  const auto doc = json::parse(o.str()).as_object();
  // Healthy turns false while the verdict still says ready, so a reader of the JSON has to look at
  // healthy and not at the verdict alone.
  EXPECT_EQ(doc.at("healthy"), false);
  EXPECT_EQ(doc.at("verdict"), json::value("ready"));
  EXPECT_EQ(doc.at("worker_exits"), json::parse(R"([{"at":"1970-01-01T00:00:00Z","exit":"status 2",)"
                                                R"("log":"/cfg/worker-p.log","port":9411,"profile_id":"p",)"
                                                R"("reason":"HTTP/SSE transport is disabled."}])"));
  // The text form gives the exit a WARNING line of its own, with port, exit status, reason, log
  // path and start time.
  EXPECT_NE(doctor_gateway_text_of(exited).find(
                "\nWARNING:   worker p on :9411 exited with status 2 before it listened: HTTP/SSE transport is disabled. "
                "(see /cfg/worker-p.log) (last start 1970-01-01T00:00:00Z)\n"),
            std::string::npos)
      << doctor_gateway_text_of(exited);

  // A stream that is already bad makes every write fail, and both the JSON and the text form must
  // report that to the caller.
  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(dr::render_gateway_map(report, true, broken));
  EXPECT_FALSE(dr::render_gateway_map(report, false, broken));
}

// ---- reading the store ----------------------------------------------------------------------------

TEST(DoctorGatewayMap, ReadsTheStoreSkippingWhatDoesNotLoad) {
  TempDir t;
  const fs::path cfg = t / "cfg";
  // The directory does not exist yet, which must read as an empty store and not as an error.
  auto routes = dr::read_gateway_identities(cfg);
  ASSERT_TRUE(routes) << routes.error();
  EXPECT_TRUE(routes->empty());
  EXPECT_FALSE(fs::exists(cfg / "identities")) << "reading creates nothing";

  const fs::path dir = cfg / "identities";
  // The pin is padded with spaces and must come back trimmed. Both issuers are kept, in file
  // order, and the label is not part of the route. No status is given, which counts as active.
  write_file(dir / "alice.toml",
             "kind = \"human\"\nremote_profile_id = \" alice-remote \"\n"
             "[[oidc_subjects]]\niss = \"https://idp.example\"\nsub = \"u1\"\n"
             "[[oidc_subjects]]\niss = \"https://other.example\"\nsub = \"u2\"\nlabel = \"Work\"\n");
  // Disabled identities stay in the result with their flag off, because the map needs them for its
  // totals.
  write_file(dir / "bob.toml", "kind = \"human\"\nstatus = \"disabled\"\n");
  // A pin of spaces is no pin.
  write_file(dir / "carol.toml",
             "kind = \"human\"\nremote_profile_id = \"   \"\n"
             "[[oidc_subjects]]\niss = \"https://idp.example\"\nsub = \"u3\"\n");
  // This file and the next two are each rejected for a different reason: an unknown kind, a padded
  // issuer, and a name that is not a slug. One bad file must not stop the others from being read.
  write_file(dir / "broken.toml", "kind = \"robot\"\n");
  // If the leading space were trimmed instead, this pair would equal alice's first one, and the
  // ambiguity count checked at the end would be 1 instead of 0.
  write_file(dir / "padded.toml",
             "kind = \"human\"\n[[oidc_subjects]]\niss = \" https://idp.example\"\nsub = \"u1\"\n");
  write_file(dir / "Not-A-Slug.toml", "kind = \"human\"\n");
  // Loosened on purpose so that the mode check after the read has something to detect: reading is
  // expected to bring the directory back to 0700.
  fs::permissions(dir, fs::perms(0755));

  routes = dr::read_gateway_identities(cfg);
  ASSERT_TRUE(routes) << routes.error();
  // Compared as an ordered list, so the routes must come back by identity name whatever order the
  // directory yields its files in.
  EXPECT_EQ(*routes, (std::vector<dr::IdentityRoute>{
                         {"alice", {{"https://idp.example", "u1"}, {"https://other.example", "u2"}}, "alice-remote", true},
                         {"bob", {}, std::nullopt, false},
                         {"carol", {{"https://idp.example", "u3"}}, std::nullopt, true}}));
  EXPECT_EQ(mode_of(dir), 0700u);

  // Feeds the routes from disk into the map. alice is ready and carol has a subject without a
  // usable pin, so the verdict is partial. bob is disabled and has no subject, so he is not listed
  // as missing a pin.
  const auto report = dr::compute_gateway_map(*routes);
  EXPECT_EQ(report.verdict.kind, DoctorGatewayKind::partial);
  EXPECT_EQ(report.missing_pin, std::vector<std::string>{"carol"});
  EXPECT_EQ(report.ambiguous_subjects, 0u) << "the file that did not load counts nowhere";
}

TEST(DoctorGatewayMap, UnreadableStoresAreUnknownNeverClean) {
  TempDir t;
  // A store inside a cloud-synced folder.
  const fs::path synced = t / "home/Dropbox/cfg";
  // The identity itself is valid, so the error can only come from where the store lies.
  write_file(synced / "identities/alice.toml", "kind = \"human\"\n");
  auto routes = dr::read_gateway_identities(synced);
  ASSERT_FALSE(routes);
  EXPECT_EQ(routes.error(),
            quillmere::host::identity::IdentityError::synced_dir(synced / "identities", "Dropbox").text());
  // The comparison above takes its text from the same error type, so this checks separately that
  // the folder's name really reaches the message.
  EXPECT_NE(routes.error().find("Dropbox"), std::string::npos);

  // The section as a whole still succeeds, because the output was written. The failed read shows
  // up inside it, as zero counts together with the UNKNOWN line, so the zeros are not mistaken for
  // an empty store.
  std::ostringstream out;
  ASSERT_TRUE(dr::gateway_map_section(synced, false, out));
  EXPECT_NE(out.str().find("identities:     0 total / 0 active / 0 disabled\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("\nUNKNOWN:   could not check identity gateway map: the identities directory "),
            std::string::npos)
      << out.str();
  // The JSON form of the same failure: a zero total again, told apart from an empty store by the
  // verdict and the unknown flag.
  std::ostringstream js;
  ASSERT_TRUE(dr::gateway_map_section(synced, true, js));
  const auto doc = json::parse(js.str()).as_object();
  EXPECT_EQ(doc.at("verdict"), "store_unreadable");
  EXPECT_EQ(doc.at("healthy"), false);
  EXPECT_EQ(doc.at("unknown"), true);
  EXPECT_EQ(doc.at("identities_total"), 0);

  // An `identities` that is not a directory cannot be listed.
  const fs::path odd = t / "odd";
  // Unlike a missing directory, which reads as empty, a plain file in its place has to be an
  // error.
  write_file(odd / "identities", "not a directory");
  routes = dr::read_gateway_identities(odd);
  ASSERT_FALSE(routes);
  // Matches the start of the message, up to the path and colon, and leaves the underlying error
  // text open.
  EXPECT_EQ(routes.error().rfind("could not read " + (odd / "identities").string() + ": ", 0), 0u) << routes.error();
}

}  // namespace

// The setup family's pure parts: the marker reader, the shaping of a composed
// command's output, the consent path comparison, step 3 against a stand-in
// catalog, the walk's row filters and the language choice; and the `ui`
// launch decision for every platform.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "host/setup/setup_cli.hpp"
#include "host/context/skills.hpp"
#include "host/ui_cli.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace setup = quillmere::host::setup::setup_cli;
namespace ui = quillmere::host::ui_cli;
using quillmere::test::TempDir;
using quillmere::test::write_file;

TEST(SetupMarkerText, StrictReading) {
  struct Case {
    std::string text;
    std::optional<setup::SetupMarker> want;
  };
  // The object form needs completed_at, and an absent optional field reads the same as null. The
  // array form takes the three fields by position and must have all of them, so two elements are
  // refused. Unknown keys, repeated keys, wrong types and text after the value also make the whole
  // marker unreadable, while surrounding white space is accepted.
  const std::vector<Case> cases = {
      {R"({"completed_at":"2026-01-31","app_version":"1.2.3","identity_id":"bob"})",
       setup::SetupMarker{"2026-01-31", "1.2.3", "bob"}},
      {R"({"completed_at":"2026-01-31","app_version":null,"identity_id":null})", setup::SetupMarker{"2026-01-31"}},
      {R"(["2026-01-31", null, "bob"])", setup::SetupMarker{"2026-01-31", std::nullopt, "bob"}},
      {" {\"completed_at\":\"x\"} \n", setup::SetupMarker{"x"}},
      {R"({"completed_at":"2026-01-31","extra":1})", std::nullopt},
      {R"({"app_version":"1.2.3"})", std::nullopt},
      {R"({"completed_at":"a","completed_at":"b"})", std::nullopt},
      {R"({"completed_at":5})", std::nullopt},
      {R"({"completed_at":"a","identity_id":3})", std::nullopt},
      {R"({"completed_at":"a"} x)", std::nullopt},
      {R"(["2026-01-31", null])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(setup::parse_setup_marker(c.text), c.want) << c.text;
  const setup::SetupMarker m{"2026-01-31", std::nullopt, "bob"};
  // An unset field is left out instead of written as null, and the text ends without a line break.
  EXPECT_EQ(setup::marker_text(m), "{\n  \"completed_at\": \"2026-01-31\",\n  \"identity_id\": \"bob\"\n}");
  EXPECT_EQ(setup::parse_setup_marker(setup::marker_text(m)), m);
}

TEST(SetupReadinessJson, KeepsFieldOrder) {
  // Only two fields are set, so the rest show their defaults. Unlike the marker text, this JSON
  // writes unset fields as null, and comparing whole strings is what pins the order.
  setup::SetupReadiness r;
  r.identity_id = "alice";
  r.blockers = {"identity_missing_display_name", "wizard_not_marked"};
  EXPECT_EQ(setup::readiness_json(r),
            R"({"complete":false,"wizard_marked":false,"completed_at":null,"identity_ready":false,)"
            R"("identity_id":"alice","identity_display_name":null,"blockers":["identity_missing_display_name",)"
            R"("wizard_not_marked"]})");
}

TEST(SetupShaping, ComposedOutput) {
  struct Case {
    std::string out, err, want;
  };
  // Output that parses as an object is kept with its keys sorted, and trimmed error text replaces
  // a "stderr" key of its own. An array has no place for error text, so that text is dropped.
  // Output that is not JSON is trimmed and wrapped as raw_stdout, with an invalid byte turned into
  // U+FFFD (ef bf bd) so that the line stays valid UTF-8.
  const std::vector<Case> cases = {
      {"", "", R"({"raw_stdout":""})"},
      {"  {\"b\":1,\"a\":2}\n", "", R"({"a":2,"b":1})"},
      {"{\"a\":1,\"stderr\":\"mine\"}", " warn \n", R"({"a":1,"stderr":"warn"})"},
      {"[1,2]", "something", "[1,2]"},
      {"not json\n", "oops\n", R"({"raw_stdout":"not json","stderr":"oops"})"},
      {"\xff{", "", "{\"raw_stdout\":\"\xef\xbf\xbd{\"}"},
  };
  for (const auto& c : cases) {
    // An outcome's value is an object, so the shaped output, which may be an array, is placed
    // under a key "v" and the expected text gets the same wrapper.
    setup::StepOutcome o{0, {{"v", setup::shape_verb_output(c.out, c.err)}}};
    EXPECT_EQ(setup::step_line(o), "{\"v\":" + c.want + "}") << c.out;
  }
}

TEST(SetupConsent, PathsComparedByComponent) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Doubled and trailing slashes make no difference, but a leading "./" and a ".." are kept, and a
  // relative path is not made absolute. Consent to one spelling thus does not extend to another.
  // Dropping "x/.." as text could also name a different file when x is a symbolic link.
  const std::vector<Case> cases = {
      {"/w/CLAUDE.md", "/w//CLAUDE.md", true}, {"/w/CLAUDE.md", "/w/CLAUDE.md/", true},
      {"CLAUDE.md", "./CLAUDE.md", false},     {"CLAUDE.md", "/w/CLAUDE.md", false},
      {"/w/x/../CLAUDE.md", "/w/CLAUDE.md", false},
  };
  for (const auto& c : cases) EXPECT_EQ(setup::same_path_text(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(SetupQuickStart, HintSelection) {
  using Hint = quillmere::host::context::skills::QuickStartHint;
  // Each hint breaks a single rule, so if one check is lost, its hint shows up in the result and
  // the emptiness check below fails.
  const std::vector<Hint> unusable = {
      {"s", "Check devices", {}},                                       // no tools
      {"s", "Check\ndevices", {"rmm_list"}},                           // a line break
      {"s", "Step 1 list devices", {"rmm_list"}},                       // multi-step
      {"s", "1. list devices 2. open one", {"rmm_list"}},               // numbered
      {"s", "List devices with rmm_list then psa_open", {"rmm_list"}},  // unlisted tool
  };
  EXPECT_TRUE(setup::usable_hint_jobs(unusable).empty());
  std::vector<Hint> mixed = unusable;
  mixed.push_back({"s", "List devices with rmm_list", {"rmm_list"}});
  EXPECT_EQ(setup::usable_hint_jobs(mixed), (std::vector<std::string>{"List devices with rmm_list"}));

  // Nothing usable: reported before consent is looked at, nothing written.
  TempDir dir;
  setup::SetupArgs args;
  args.hints_path = dir / "CLAUDE.md";
  // Consent is given for the very path to be written, so the missing file below can only come from
  // the lack of usable hints.
  args.write_hint = {(dir / "CLAUDE.md").string()};
  const auto none = setup::quick_start_step(args, unusable);
  // Having no hints to offer is a normal outcome, not a failure, hence status 0.
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.value.at("action"), json::value("no_hints_available"));
  EXPECT_FALSE(fs::exists(dir / "CLAUDE.md"));
  // The arguments are unchanged and only the hints differ. As the file did not exist before, it
  // must now hold exactly the generated block, with the one usable job in it.
  const auto written = setup::quick_start_step(args, mixed);
  EXPECT_EQ(written.value.at("action"), json::value("written"));
  EXPECT_EQ(quillmere::test::read_file(dir / "CLAUDE.md"), setup::quick_start_block({"List devices with rmm_list"}));
}

TEST(SetupCatalogStep, StandInCatalog) {
  TempDir cfg;
  setup::SetupArgs args;
  auto with = [&](std::string out, int status) {
    return setup::catalog_step(cfg.path(), args,
                               [&](const std::optional<std::string>&, std::ostream& o, std::ostream&)
                                   -> std::expected<int, quillmere::common::IoError> {
                                 o << out;
                                 return status;
                               });
  };
  // Output that is not JSON still yields a complete step line with empty lists. The failure shows
  // only in the outcome's status, which is the command's own.
  auto text = with("Registry: unreachable\n", 1);
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(setup::step_line(text), R"({"mode":"online","plugins":[],"skills_not_yet_installable":[],"step":3})");
  auto no_skills = with(R"({"plugins":[{"id":"a"}]})", 0);
  EXPECT_EQ(setup::step_line(no_skills),
            R"({"mode":"online","plugins":[{"id":"a"}],"skills_not_yet_installable":[],"step":3})");
  // Here the command gives no exit status at all but an I/O error, a separate path from a non-zero
  // status: the step has to supply status 1 and name the error itself.
  auto failed = setup::catalog_step(cfg.path(), args,
                                    [](const std::optional<std::string>&, std::ostream&, std::ostream&)
                                        -> std::expected<int, quillmere::common::IoError> {
                                      return std::unexpected(quillmere::common::IoError::from_errno(EPIPE));
                                    });
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.value.at("error"), json::value("io_error"));
}

TEST(SetupWalkRows, CandidatesAndDetectedClients) {
  // A plugin is a candidate when "installed" is absent or null, which gives a and c, while b has a
  // version. Entries with a numeric id, no id, or that are not objects are skipped without failing
  // the list.
  const auto plugins = json::parse(
      R"([{"id":"a"},{"id":"b","installed":"1.0.0"},{"id":"c","installed":null},{"id":5},"x",{"installed":null}])");
  EXPECT_EQ(setup::uninstalled_catalog_ids(plugins), (std::vector<std::string>{"a", "c"}));
  // A value that is not an array gives no candidates instead of an error.
  EXPECT_TRUE(setup::uninstalled_catalog_ids(json::object()).empty());

  // Only an explicit false removes a row. Client c says nothing about detection and is kept.
  const auto rows = setup::detected_rows(
      json::parse(R"([{"id":"a","detected":false},{"id":"b","detected":true},{"id":"c"}])"));
  // Must stop the test on a mismatch, since the next lines index both rows.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("id"), json::value("b"));
  EXPECT_EQ(rows[1].at("id"), json::value("c"));
}

TEST(SetupLanguage, FromOptionThenSettings) {
  TempDir cfg;
  setup::SetupArgs a;
  // With neither an option nor a settings file, the language is English.
  EXPECT_EQ(setup::resolve_locale(a, cfg.path()), setup::Lang::En);
  write_file(cfg / "settings.toml", "locale = \"fr\"\n");
  EXPECT_EQ(setup::resolve_locale(a, cfg.path()), setup::Lang::Fr);
  // The settings file still says "fr" here, so these rows show that an option, once given, decides
  // alone. An unsupported "fr-CA" or an empty string gives English and does not fall back to the
  // file. Case is ignored, so "FR" is French.
  for (auto [lang, want] : std::vector<std::pair<std::string, setup::Lang>>{
           {"FR", setup::Lang::Fr}, {"fr-CA", setup::Lang::En}, {"", setup::Lang::En}, {"en", setup::Lang::En}}) {
    a.lang = lang;
    EXPECT_EQ(setup::resolve_locale(a, cfg.path()), want) << lang;
  }
  EXPECT_EQ(setup::text(setup::Lang::Fr, setup::Text::SummaryHeading), "Sommaire");
}

TEST(UiDecision, EveryPlatform) {
  using Kind = ui::LaunchDecision::Kind;
  struct Case {
    std::string name;
    ui::LaunchEnv env;
    std::vector<std::string> existing;
    Kind kind;
    std::vector<std::string> argv;
    // Paths the decision reports as tried. They are filled in only when nothing was found: in the
    // row where the second Windows path exists, the list stays empty although the first was
    // missing.
    std::vector<std::string> checked;
  };
  const std::string w64 = "C:\\Program Files\\Quillmere\\Quillmere-app.exe";
  const std::string w32 = "C:\\Program Files (x86)\\Quillmere\\Quillmere-app.exe";
  // An override is taken without checking that it exists, on whatever platform, and an empty
  // string still counts as one. A name ending in ".app", even with a trailing slash, is started
  // through "open -a", but "/x/.app" has nothing before the extension and runs as a plain program.
  // Without an override, Windows tries the 64-bit directory before the 32-bit one and skips
  // variables that are unset.
  const std::vector<Case> cases = {
      {"linux", {std::nullopt, std::nullopt, std::nullopt, ui::Platform::Other}, {}, Kind::UnsupportedPlatform, {}, {}},
      {"override wins anywhere", {"/x/app", std::nullopt, std::nullopt, ui::Platform::MacOs}, {}, Kind::Start,
       {"/x/app"}, {}},
      {"empty override", {"", std::nullopt, std::nullopt, ui::Platform::Other}, {}, Kind::Start, {""}, {}},
      {"bundle override", {"/x/Quillmere.app/", std::nullopt, std::nullopt, ui::Platform::Other}, {}, Kind::Start,
       {"open", "-a", "/x/Quillmere.app/"}, {}},
      {"bare .app is a program", {"/x/.app", std::nullopt, std::nullopt, ui::Platform::Other}, {}, Kind::Start,
       {"/x/.app"}, {}},
      {"macos installed", {std::nullopt, std::nullopt, std::nullopt, ui::Platform::MacOs},
       {"/Applications/Quillmere.app"}, Kind::Start, {"open", "-a", "/Applications/Quillmere.app"}, {}},
      {"macos missing", {std::nullopt, std::nullopt, std::nullopt, ui::Platform::MacOs}, {}, Kind::NotFound, {},
       {"/Applications/Quillmere.app"}},
      {"windows no variables", {std::nullopt, std::nullopt, std::nullopt, ui::Platform::Windows}, {}, Kind::NotFound,
       {}, {}},
      {"windows second exists",
       {std::nullopt, "C:\\Program Files", "C:\\Program Files (x86)", ui::Platform::Windows}, {w32}, Kind::Start,
       {w32}, {}},
      {"windows neither exists",
       {std::nullopt, "C:\\Program Files", "C:\\Program Files (x86)", ui::Platform::Windows}, {}, Kind::NotFound, {},
       {w64, w32}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The platform comes from the row and file existence from this callback, so the macOS and
    // Windows rows give the same result on whichever system runs the test.
    const auto d = ui::decide_launch(c.env, [&](const std::string& p) {
      return std::find(c.existing.begin(), c.existing.end(), p) != c.existing.end();
    });
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.argv, c.argv);
    EXPECT_EQ(d.checked, c.checked);
  }
}

}  // namespace
